// The token initialisation and reset commands ("-inittoken", "-resettoken"
// of EntryAdmin) and the helpers behind them.
//
// Both run the module's vendor operations through the process-wide client
// and hand it what standard PKCS#11 has no argument for through two side
// channels: the PUK and the new label as "Puk" and "Label" of the section
// "SmartCardProfile <profile>" of the local configuration, present only
// around C_InitToken; and the reset data as the module's process variable
// <prefix>reset, set only around C_ResetToken.  PINs, the PUK and the reset
// data are never traced and are wiped after use.
//
// -inittoken [-slotid N] -profile P [-sopin PIN|0xHEX] [-puk PUK] [-label L]
// -resettoken -slotid N [-blob BASE64] (-pin PIN | -sopin PIN)
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <cstddef>

// Initialises the token with the card profile of the section (slot 0: the
// first slot with a token).  An SO PIN of "0x" and hex digits is those
// bytes (an odd last digit ignored; a character that is no hex digit gives
// CKR_ATTRIBUTE_VALUE_INVALID); any other text its bytes.  A card that has
// no serial number afterwards gets a new card serial number.  0 or the
// CK_RV; CKR_HOST_MEMORY when the SO PIN finds no room.  "Puk" and "Label"
// are removed from the local configuration on every path.
CK_RV HelperPkcs11InitToken(CK_SLOT_ID slot, const char* profile, const char* soPin, const char* puk,
                            const char* label);

// The result of C_ResetToken with the PIN (null: none), traced "HelperPkcs11
// - Reset token failed" on failure; the agents are refreshed either way.
CK_RV HelperPkcs11ResetToken(CK_SLOT_ID slot, const char* pin);

// The command lines: the options read, then the helpers above.
// -resettoken gives 6 without -slotid, without -pin and -sopin, or when the
// SO login fails (the token is then untouched).
CK_RV HelperPkcs11CommandInitToken(const char* commandLine);
CK_RV HelperPkcs11CommandResetToken(const char* commandLine);
