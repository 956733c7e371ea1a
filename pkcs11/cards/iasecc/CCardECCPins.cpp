// The PINs and the administrator key of the IAS ECC family: VERIFY, the
// SO's challenge and response (EXTERNAL AUTHENTICATE under the triple-DES
// administrator key), the default response of a challenge, CHANGE
// REFERENCE DATA, the SO key written with PUT DATA, and RESET RETRY
// COUNTER.
#include "der/crypto/Protect.h"
#include "foundation/helper/Encoding.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/iasecc/CCardECC.h"

#include <algorithm>
#include <cstring>

namespace
{

// Returned when there is no PIN record to ask about, and stored by UnlockPin once a counter may
// have changed. A 63Cx status word reports 15 tries at most, so 255 can't be taken for a real
// count.
constexpr uint64_t kEccUnknownTries = 255;
// The setting of the default administrator key: 24 bytes as 48 hex digits
// (an optional "0x" first).  It has no built-in value.
const char kEccSection[] = "SmartCard IASECC";
const char kEccAdminKeyName[] = "DefaultAdminKey";

bool EccAllDigits(const uint8_t* value, uint64_t length)
{
    return std::all_of(value, value + length, [](uint8_t c) { return c >= '0' && c <= '9'; });
}

bool EccAllZero(const uint8_t* value, uint64_t length)
{
    return std::all_of(value, value + length, [](uint8_t c) { return c == 0; });
}

// A triple-DES key of 8, 16 or 24 bytes as the 16 bytes the card's key
// holds: an 8-byte key doubled, a longer one cut to its first 16 bytes.
void EccTwoKeyForm(const uint8_t* key, uint64_t length, uint8_t out[16])
{
    std::memcpy(out, key, 8);
    // For 8 bytes both halves are equal, which makes triple DES act as single DES under that key.
    // Any other length must be at least 16, because bytes 8 to 15 are read here.
    std::memcpy(out + 8, length == 8 ? key : key + 8, 8);
}

} // namespace

// On true the caller holds a live key and must wipe it; on false the buffer has already been
// wiped, so a partly decoded key can't remain in it.
bool CCardECC::DefaultAdminKey(uint8_t key[24])
{
    char text[80] = {};
    bool found = false;
    if (GetCardConfigString(kEccSection, kEccAdminKeyName, 0, text, sizeof text) && text[0] != '\0')
    {
        const char* digits = text;
        if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
            digits += 2;
        // The length is tested first, so the decoder is never given fewer than the 48 characters
        // it is told to read.
        found = std::strlen(digits) == 48 && HexDecodeStrict(digits, 48, key, 24) == 24;
        if (!found)
            // The value is a secret: only its name is traced.
            TraceWrite("CardECC - Bad setting %s, 24 bytes in hex needed", kEccAdminKeyName);
    }
    SecureWipe(text, sizeof text);
    if (!found)
        SecureWipe(key, 24);
    return found;
}

// Only an 8-byte request is treated as a challenge for the administrator key. It also prepares the
// default response that VerifyPin may use later; other sizes go straight to the base class.
CK_RV CCardECC::GenerateRandom(uint8_t flag, CardSpan* output)
{
    if (output == nullptr || output->length != 8)
        return CCard::GenerateRandom(flag, output);
    static const uint8_t kEnvironment[] = {0x80, 0x01, 0x9C, 0x83, 0x01, 0x01};
    // A failure here is traced but doesn't stop the request: the challenge is still fetched.
    if (Command(classByte, 0x22, 0x81, 0xA4, kEnvironment, sizeof kEnvironment, nullptr, nullptr, nullptr) !=
        CKR_OK)
        TraceWrite("CardECC - Failed to set security environment");
    const CK_RV rv = CCard::GenerateRandom(flag, output);
    if (rv != CKR_OK)
        return rv;
    // The stored response belongs to the previous challenge, so it is dropped as soon as a new one
    // has arrived, even if no default key is configured.
    hasDefaultResponse = 0;
    SecureWipe(defaultResponse, sizeof defaultResponse);
    uint8_t key[24];
    if (DefaultAdminKey(key))
    {
        // The response is the challenge encrypted in place as a single 8-byte block. The flag is
        // set only if that succeeds.
        std::memcpy(defaultResponse, output->data, 8);
        if (HelperTripleDesCbc(defaultResponse, 8, key, sizeof key, true, false, nullptr) == CKR_OK)
            hasDefaultResponse = 1;
        else
            SecureWipe(defaultResponse, sizeof defaultResponse);
        SecureWipe(key, sizeof key);
    }
    // From here on VerifyPin may take an 8-byte value as the answer to this challenge instead of
    // as a key.
    SetChallengeValid(true);
    return CKR_OK;
}

CK_RV CCardECC::AuthenticateAdmin(const CardSpan* response)
{
    if (response == nullptr || (response->data == nullptr && response->length != 0))
        return CKR_ARGUMENTS_BAD;
    return SensitiveCommand(classByte, 0x82, 0x00, 0x00, response->data, response->length);
}

uint64_t CCardECC::GetPinStatus(const PinRecord* pin, bool askCard)
{
    if (pin == nullptr)
        return kEccUnknownTries;
    if (askCard && (pin->pinType == CARD_PIN_USER1 || pin->pinType == CARD_PIN_USER2))
    {
        uint16_t sw = 0;
        // VERIFY without data asks for the state of the PIN without presenting a value. The return
        // code is ignored because the status word carries the answer.
        Command(classByte, 0x20, 0x00, pin->reference, nullptr, 0, nullptr, nullptr, &sw);
        // The low four bits are the tries left: 0x63C2 gives 2. Status words handled by neither
        // branch leave the recorded count as it was.
        if ((sw & 0xFFF0) == 0x63C0)
            SetPinStatus(pin, sw & 0x0F);
        else if (sw == 0x6983 || sw == 0x6984)
            SetPinStatus(pin, 0);
    }
    return CCard::GetPinStatus(pin, false);
}

CK_RV CCardECC::VerifyPlain(PinRecord* pin)
{
    const CK_RV rv = SensitiveCommand(classByte, 0x20, 0x00, pin->reference, pin->value, pin->length);
    if (rv != CKR_OK)
        return rv;
    // The reference is recorded only after the card has accepted the value. The types are compared
    // exactly, so a record of any other type changes none of the three fields.
    if (pin->pinType == CARD_PIN_SO)
        verifiedSo = pin->reference;
    else if (pin->pinType == CARD_PIN_USER1)
        verifiedPin1 = pin->reference;
    else if (pin->pinType == CARD_PIN_USER2)
        verifiedPin2 = pin->reference;
    return CKR_OK;
}

CK_RV CCardECC::VerifyPin(PinRecord* pin)
{
    if (pin == nullptr || pin->length > sizeof pin->value)
        return CKR_ARGUMENTS_BAD;
    if (pin->pinType == CARD_PIN_NONE)
        return CKR_OK;
    const bool byValue = pin->pinType == CARD_PIN_SO || (pin->pinType & CARD_PIN_UNBLOCK) != 0;
    const uint64_t length = pin->length;
    // User PINs go to VERIFY as they are. For the SO or an unblocking PIN the value decides:
    // "12345678" is a plain PIN even while a challenge is pending, 16 bytes are a key, and 8 bytes
    // that aren't all digits are a response or a key, depending on the challenge. A length such as
    // 6 is a plain PIN too.
    if (!byValue || (length == 8 && EccAllDigits(pin->value, 8)) ||
        (length != 8 && length != 16 && length != 24))
        return VerifyPlain(pin);
    uint8_t response[8] = {};
    CK_RV rv = CKR_OK;
    if (length == 8 && IsChallengeValid())
    {
        // The value answers the challenge fetched last; all zeros stand for
        // the default response, when a default key is configured.
        std::memcpy(response, pin->value, 8);
        // Without a default response the zeros are sent to the card unchanged.
        if (EccAllZero(response, 8) && hasDefaultResponse != 0)
            std::memcpy(response, defaultResponse, 8);
        if (hasDefaultResponse != 0 && std::memcmp(response, defaultResponse, 8) == 0)
            TraceWrite("CardECC - WARNING: Default SO key is used");
        const CardSpan span{8, response};
        rv = AuthenticateAdmin(&span);
        SecureWipe(response, sizeof response);
        if (rv != CKR_OK)
        {
            TraceWrite("CardECC - Failed to verify challenge");
            return rv;
        }
    }
    else
    {
        uint8_t key[16];
        EccTwoKeyForm(pin->value, length, key);
        CardSpan challenge{8, response};
        // This calls the override above, so the security environment is set before the challenge
        // is fetched. The challenge lands in response and is then encrypted in place.
        rv = GenerateRandom(0, &challenge);
        if (rv != CKR_OK)
        {
            SecureWipe(key, sizeof key);
            TraceWrite("CardECC - Failed to get random data");
            return rv;
        }
        rv = HelperTripleDesCbc(response, 8, key, sizeof key, true, false, nullptr);
        SecureWipe(key, sizeof key);
        if (rv != CKR_OK)
        {
            SecureWipe(response, sizeof response);
            TraceWrite("CardECC - Failed to encrypt random data");
            return rv;
        }
        const CardSpan span{8, response};
        rv = AuthenticateAdmin(&span);
        SecureWipe(response, sizeof response);
        if (rv != CKR_OK)
            return rv;
    }
    // An unblocking PIN that passes leaves no mark here; only the SO's reference is kept.
    if (pin->pinType == CARD_PIN_SO)
        verifiedSo = pin->reference;
    return CKR_OK;
}

CK_RV CCardECC::ChangeSoKey(PinRecord* oldKey, PinRecord* newKey)
{
    const uint64_t length = newKey->length;
    if (length != 8 && length != 16 && length != 24)
    {
        TraceWrite("CardECC - Bad SO key size");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    static const uint8_t kMf[] = {0x3F, 0x00};
    CK_RV rv = Command(classByte, 0xA4, 0x00, 0x04, kMf, sizeof kMf, nullptr, nullptr, nullptr);
    if (rv != CKR_OK)
    {
        TraceWrite("CardECC - Failed to select MF");
        return rv;
    }
    // The old key must be accepted before anything is written; a failure leaves the key on the
    // card untouched.
    rv = VerifyPinWithStatus(oldKey);
    if (rv != CKR_OK)
        return rv;
    // K1 K2 K3 of the stretched key: 8 bytes K1 K1 K1, 16 bytes K1 K2 K1.
    uint8_t k[24];
    const uint8_t* v = newKey->value;
    std::memcpy(k, v, 8);
    std::memcpy(k + 8, length == 8 ? v : v + 8, 8);
    std::memcpy(k + 16, length == 24 ? v + 16 : v, 8);
    // The lengths are fixed for this layout: 10 header bytes, 16 of key, 2 more header bytes and
    // 16 of key make 44. 0x2A, 0x26 and 0x24 count the 42, 38 and 36 bytes that follow them, so a
    // change of key size must change them too.
    uint8_t data[44] = {0x70, 0x2A, 0xBF, 0x8A, 0x01, 0x26, 0xA2, 0x24, 0x91, 0x10};
    std::memcpy(data + 10, k, 16);
    data[26] = 0x90;
    data[27] = 0x10;
    // A 24-byte key is written as K1 K2, then K3 K1. Shorter keys repeat K1 K2; the first form
    // would give K1 K1 as the second half of a 16-byte key.
    if (length == 24)
    {
        std::memcpy(data + 28, k + 16, 8);
        std::memcpy(data + 36, k, 8);
    }
    else
        std::memcpy(data + 28, k, 16);
    rv = SensitiveCommand(classByte, 0xDB, 0x3F, 0xFF, data, sizeof data);
    SecureWipe(k, sizeof k);
    SecureWipe(data, sizeof data);
    if (rv != CKR_OK)
        TraceWrite("CardECC - Failed to update key data");
    return rv;
}

CK_RV CCardECC::ChangePin(PinRecord* oldPin, PinRecord* newPin)
{
    if (oldPin == nullptr || newPin == nullptr || oldPin->length > sizeof oldPin->value ||
        newPin->length > sizeof newPin->value)
        return CKR_ARGUMENTS_BAD;
    // Old and new value together may take at most 244 bytes. The SO key passes this check as well.
    if (oldPin->length + newPin->length + 12 > 256)
    {
        TraceWrite("CardECC - Bad pin data");
        return CKR_PIN_LEN_RANGE;
    }
    if (newPin->pinType == CARD_PIN_SO)
        return ChangeSoKey(oldPin, newPin);
    uint8_t data[2 * CARD_PIN_VALUE_MAX];
    std::memcpy(data, oldPin->value, oldPin->length);
    std::memcpy(data + oldPin->length, newPin->value, newPin->length);
    // The card gets the old value directly followed by the new one, without a separator: "1234"
    // and "5678" go out as 8 bytes. The old value travels in the command itself, so no VERIFY
    // comes first, and the reference is taken from newPin.
    const CK_RV rv =
        SensitiveCommand(classByte, 0x24, 0x00, newPin->reference, data, oldPin->length + newPin->length);
    SecureWipe(data, sizeof data);
    if (rv != CKR_OK)
        TraceWrite("CardECC - Failed to update pin data");
    return rv;
}

CK_RV CCardECC::UnlockPin(PinRecord* unblock, PinRecord* newPin)
{
    if (unblock == nullptr || newPin == nullptr || newPin->length > sizeof newPin->value)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = VerifyPin(unblock);
    if (rv != CKR_OK)
    {
        TraceWrite("CardECC - Failed to verify puk");
        return rv;
    }
    // The unblocking value was presented in the step before, so the data holds the new PIN alone.
    rv = SensitiveCommand(classByte, 0x2C, 0x02, newPin->reference, newPin->value, newPin->length);
    // The count is set to unknown even if the command failed, so an outdated number isn't
    // reported.
    SetPinStatus(newPin, kEccUnknownTries);
    if (rv != CKR_OK)
        TraceWrite("CardECC - Failed to set new pin");
    return rv;
}

// A missing record or one of type CARD_PIN_NONE means that no PIN is needed, which counts as
// success without asking the card.
CK_RV CCardECC::VerifyFor(PinRecord* pin)
{
    if (pin == nullptr || pin->pinType == CARD_PIN_NONE)
        return CKR_OK;
    const CK_RV rv = VerifyPinWithStatus(pin);
    if (rv != CKR_OK)
        TraceWrite("CardECC - Failed to verify pin");
    return rv;
}
