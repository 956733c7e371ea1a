// The length rule of every output the module hands to a caller, byte
// strings and lists alike (results of the cryptographic calls, attribute
// values, operation states, slot and mechanism lists, the card list):
//
//   - a null output asks for the length: the number needed, CKR_OK;
//   - room for fewer elements than needed: the number needed,
//     CKR_BUFFER_TOO_SMALL;
//   - else CKR_OK with the number needed, and the caller writes the output.
//
// Elements are whatever the output is made of (bytes, handles, mechanism
// types, characters).
#pragma once

#include "pkcs11/types/Pkcs11Base.h"

#include <cstdint>

// The rule for an output of needed elements into the caller's output,
// which has room for *length of them; *length becomes needed.
template <typename Length> CK_RV LengthRule(const void* output, Length* length, uint64_t needed)
{
    const bool fits = output && static_cast<uint64_t>(*length) >= needed;
    *length = static_cast<Length>(needed);
    return !output || fits ? CKR_OK : CKR_BUFFER_TOO_SMALL;
}

// The same for an output that is known not to fit the room offered (the
// operation that makes it found the room short).
template <typename Length> CK_RV LengthRuleShort(const void* output, Length* length, uint64_t needed)
{
    *length = static_cast<Length>(needed);
    return output ? CKR_BUFFER_TOO_SMALL : CKR_OK;
}
