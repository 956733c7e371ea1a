// The SetCOS PIN operations: status, verification (the administrator key
// by challenge-response), change, unblocking with the blocking the card may
// ask for first, and the derivation of secure-messaging keys from the
// serial number (see CCardSetec.h).
#include "der/crypto/Protect.h"
#include "foundation/helper/Encoding.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/CardTypes.h"
#include "pkcs11/cards/setcos/CCardSetec.h"

#include <algorithm>
#include <cstring>

namespace
{

// Turns PIN records into card commands. Verifying, changing and unblocking go through PinCommand,
// which joins one or two values into a single data field; the administrator key instead enciphers
// a card challenge and answers through AuthenticateAdmin. UnlockPin may call VerifyPin and LockPin
// before it repeats its reset. ChangePin and UnlockPin store 255, unknown, as the try count, so
// that GetPinStatus asks the card again. The key derivation stands apart and works from the serial
// number and a configured master key.
constexpr uint64_t kUnknownTries = 255;
constexpr uint64_t kPinFlagPacked = 0x200;
// Bounds the second phase of LockPin, so that it ends even if the card never reports the PIN as
// blocked.
constexpr int kLockTries = 11;
const char kSetecSection[] = "SmartCard SetCOS";
const char kMasterKeyName[] = "SecureMessagingMasterKey";

// A block that holds PIN or key bytes, wiped when it goes.
template <size_t N> struct Secret
{
    uint8_t bytes[N] = {};
    ~Secret() { SecureWipe(bytes, sizeof bytes); }
};

} // namespace

uint8_t CCardSetec::PinReference(const PinRecord* pin) const
{
    // A local PIN on this card type carries bit 0x80 in its reference: 0x01 is sent as 0x81.
    if (typeCode == CARD_TYPE_SETEC44 && pin->local != 0)
        return static_cast<uint8_t>(pin->reference | 0x80);
    return pin->reference;
}

// Needs a non-null first and sw; the callers check their records. The raw status word goes back
// through sw because UnlockPin decides on it.
CK_RV CCardSetec::PinCommand(uint8_t ins, uint8_t p2, const PinRecord* first, const PinRecord* second,
                             uint16_t* sw)
{
    Secret<2 * CARD_PIN_VALUE_MAX> joined;
    // Both lengths are cut to CARD_PIN_VALUE_MAX, so the two copies together fit the joined block.
    const uint64_t firstLength = std::min<uint64_t>(first->length, CARD_PIN_VALUE_MAX);
    const uint64_t secondLength =
        second != nullptr ? std::min<uint64_t>(second->length, CARD_PIN_VALUE_MAX) : 0;
    std::memcpy(joined.bytes, first->value, firstLength);
    if (secondLength != 0)
        std::memcpy(joined.bytes + firstLength, second->value, secondLength);
    // The flag covers just this command and is cleared on success and failure alike.
    sensitiveCommand = 1;
    const CK_RV rv =
        Command(classByte, ins, 0x00, p2, joined.bytes, firstLength + secondLength, nullptr, nullptr, sw);
    sensitiveCommand = 0;
    return *sw == 0x6A80 ? CKR_PIN_INVALID : rv;
}

uint64_t CCardSetec::GetPinStatus(const PinRecord* pin, bool askCard)
{
    // References with a zero low nibble or any high bit set name no PIN
    // whose counter VERIFY can ask (the local form 8x included).
    if (pin == nullptr || (pin->reference & 0x0F) == 0 || (pin->reference & 0xF0) != 0)
        return kUnknownTries;
    const uint64_t cached = CCard::GetPinStatus(pin, false);
    if (!askCard && cached != kUnknownTries)
        return cached;
    if (pin->keyPath.length != 0)
    {
        CardPath directory(pin->keyPath);
        SelectFile(&directory, nullptr, nullptr);
    }
    uint16_t sw = 0;
    // The count that stands if the card's answer carries none: the cached one, or 3.
    uint64_t tries = cached != kUnknownTries ? cached : 3;
    if (SendCommand(classByte, 0x20, 0x00, pin->reference, nullptr, 0, nullptr, nullptr, &sw, 500) == CKR_OK)
    {
        // 63C2 yields 2 tries left; 6983, blocked, yields 0.
        if ((sw & 0xFFF0) == 0x63C0)
            tries = sw & 0x0F;
        else if (sw == 0x6983)
            tries = 0;
    }
    lastStatusWord = sw;
    SetPinStatus(pin, tries);
    return tries;
}

CK_RV CCardSetec::VerifyPin(PinRecord* pin)
{
    if (pin == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (pin->pinType == CARD_PIN_NONE)
        return CKR_OK;
    if (pin->pinType == CARD_PIN_SO)
    {
        // The administrator key: the card's challenge enciphered under it.
        Secret<8> challenge;
        // The span points into the challenge block, so the cipher below works in place and
        // AuthenticateAdmin then sends the enciphered bytes.
        CardSpan span{sizeof challenge.bytes, challenge.bytes};
        CK_RV rv = GenerateRandom(0, &span);
        if (rv != CKR_OK)
        {
            TraceWrite("CardSetec - Failed to get random data");
            return rv;
        }
        rv = HelperTripleDesCbc(challenge.bytes, sizeof challenge.bytes, pin->value, pin->length, true, false,
                                nullptr);
        if (rv != CKR_OK)
        {
            TraceWrite("CardSetec - Failed to encrypt random data");
            return rv;
        }
        rv = AuthenticateAdmin(&span);
        if (rv != CKR_OK)
            TraceWrite("CardSetec - Failed to verify challenge");
        return rv;
    }
    uint16_t sw = 0;
    return PinCommand(0x20, PinReference(pin), pin, nullptr, &sw);
}

CK_RV CCardSetec::AuthenticateAdmin(const CardSpan* response)
{
    if (response == nullptr || response->data == nullptr || response->length > 2 * CARD_PIN_VALUE_MAX)
        return CKR_ARGUMENTS_BAD;
    // One byte more than the longest response accepted above, for the leading zero.
    Secret<2 * CARD_PIN_VALUE_MAX + 1> data;
    uint64_t length = 0;
    const bool type4 = typeCode == CARD_TYPE_SETEC44;
    // An 8-byte response goes out as 9 bytes with a leading 00 and P2 00, but on SETEC44 as the
    // bare 8 bytes with P2 01.
    if (!type4)
        data.bytes[length++] = 0x00;
    std::memcpy(data.bytes + length, response->data, response->length);
    length += response->length;
    uint16_t sw = 0;
    sensitiveCommand = 1;
    const CK_RV rv =
        Command(classByte, 0x82, 0x00, type4 ? 0x01 : 0x00, data.bytes, length, nullptr, nullptr, &sw);
    sensitiveCommand = 0;
    return rv;
}

CK_RV CCardSetec::ChangePin(PinRecord* oldPin, PinRecord* newPin)
{
    if (oldPin == nullptr || newPin == nullptr)
        return CKR_ARGUMENTS_BAD;
    uint16_t sw = 0;
    const CK_RV rv = PinCommand(0x24, PinReference(oldPin), oldPin, newPin, &sw);
    // Forgotten whatever the result, since a wrong old PIN costs a try and a right one restores
    // the counter.
    SetPinStatus(oldPin, kUnknownTries);
    return rv;
}

// Sends the unblocking value followed by the new one, under the reference of the PIN being reset.
// The fallback uses up the tries of that PIN on purpose, so it runs only on status 6985.
CK_RV CCardSetec::UnlockPin(PinRecord* unblock, PinRecord* newPin)
{
    if (unblock == nullptr || newPin == nullptr)
        return CKR_ARGUMENTS_BAD;
    uint16_t sw = 0;
    CK_RV rv = PinCommand(0x2C, PinReference(newPin), unblock, newPin, &sw);
    if (sw == 0x6985)
    {
        // The PIN is not blocked: either it has the new value already, or
        // it must be blocked before the card resets it.
        if (VerifyPin(newPin) == CKR_OK)
            rv = CKR_OK;
        else if (LockPin(newPin) != CKR_OK)
            rv = CKR_FUNCTION_FAILED;
        else
            rv = PinCommand(0x2C, PinReference(newPin), unblock, newPin, &sw);
    }
    SetPinStatus(newPin, kUnknownTries);
    return rv;
}

CK_RV CCardSetec::LockPin(PinRecord* pin)
{
    if (pin == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The guesses are written into a copy; the caller's record keeps the new value for the reset
    // that follows.
    PinRecord trial(*pin);
    const uint64_t length = std::min<uint64_t>(trial.length, CARD_PIN_VALUE_MAX);
    std::memset(trial.value, trial.pinInfo != nullptr ? trial.pinInfo->padByte : 0x00, length);
    const bool packed = trial.pinInfo != nullptr && (trial.pinInfo->flags & kPinFlagPacked) != 0;
    // A packed value holds two digits per byte, so 4 bytes give 8 positions.
    const uint64_t positions = packed ? 2 * length : length;
    // Phase one: a wrong value, found position by position.
    CK_RV rv = CKR_FUNCTION_FAILED;
    // Digits are placed from the left over the padding. An accepted guess moves on to the next
    // digit, any other refusal than CKR_PIN_INCORRECT to the next position with the digits so far
    // kept. A value too short for the card thus grows until it is refused as wrong.
    for (uint64_t position = 0; position < positions && rv != CKR_PIN_INCORRECT; ++position)
        for (uint8_t digit = 1; digit <= 9; ++digit)
        {
            if (packed)
            {
                uint8_t& byte = trial.value[position / 2];
                // Even positions fill the high nibble: over a pad byte FF, digit 1 gives 1F, then
                // 11.
                byte = position % 2 == 0 ? static_cast<uint8_t>((byte & 0x0F) | digit << 4)
                                         : static_cast<uint8_t>((byte & 0xF0) | digit);
            }
            else
                trial.value[position] = static_cast<uint8_t>('0' + digit);
            rv = VerifyPin(&trial);
            if (rv != CKR_OK)
                break;
        }
    // Phase two: the same wrong value until the PIN is blocked.
    for (int i = 0; rv == CKR_PIN_INCORRECT && i < kLockTries; ++i)
        rv = VerifyPin(&trial);
    if (rv == CKR_PIN_LOCKED)
        return CKR_OK;
    TraceWrite("CardSetec - Failed to lock PIN");
    return CKR_FUNCTION_FAILED;
}

// Each output takes 16 bytes. CKR_OK does not mean that keys were written: without a usable master
// key, or with a serial number of another prefix, the outputs stay untouched.
CK_RV CCardSetec::DeriveSecureMessagingKeys(uint8_t* key1, uint8_t* key2, uint8_t* key3)
{
    if (key1 == nullptr || key2 == nullptr || key3 == nullptr)
        return CKR_ARGUMENTS_BAD;
    char serial[16] = {};
    uint64_t serialLength = sizeof serial;
    CK_RV rv = GetSerialNumber(serial, &serialLength);
    if (rv != CKR_OK)
        return rv;
    // The deployment's master key: "<prefix hex>:<key hex>".
    Secret<128> text;
    char* setting = reinterpret_cast<char*>(text.bytes);
    Secret<22> master; // the 6-byte prefix, then the 16-byte key
    if (!GetCardConfigString(kSetecSection, kMasterKeyName, 0, setting, sizeof text.bytes) ||
        std::strlen(setting) != 12 + 1 + 32 || setting[12] != ':' ||
        HexDecodeStrict(setting, 12, master.bytes, 6) != 6 ||
        HexDecodeStrict(setting + 13, 32, master.bytes + 6, 16) != 16)
    {
        TraceWrite("CardSetec - No secure messaging master key set");
        return CKR_OK;
    }
    // The decoded prefix is compared with the raw characters, so hex 313233343536 matches a serial
    // number starting "123456". The 14 characters are that prefix and the eight digits packed
    // below.
    if (serialLength < 14 || std::memcmp(serial, master.bytes, 6) != 0)
        return CKR_OK;
    Secret<16> block;
    block.bytes[0] = master.bytes[4];
    block.bytes[1] = master.bytes[5];
    // Packs two ASCII digits into one byte. For "12", (0x31 + 0x0D) << 4 is 0x3E0, plus 0x32 is
    // 0x412, cut to 0x12; the 0x0D makes up for the 0x30 in the second character.
    for (int i = 0; i < 4; ++i)
        block.bytes[2 + i] = static_cast<uint8_t>(((serial[6 + 2 * i] + 0x0D) << 4) + serial[7 + 2 * i]);
    block.bytes[6] = 0xF0;
    block.bytes[7] = 0x00;
    std::memcpy(block.bytes + 8, block.bytes, 6);
    block.bytes[14] = 0x0F;
    block.bytes[15] = 0x00;
    uint8_t* keys[] = {key1, key2, key3};
    for (int k = 0; k < 3; ++k)
    {
        std::memcpy(keys[k], block.bytes, 16);
        // Bytes 7 and 15 take the key number 1, 2 or 3, the sole difference between the three
        // blocks before encryption.
        keys[k][7] = static_cast<uint8_t>(k + 1);
        keys[k][15] = static_cast<uint8_t>(k + 1);
        // Enciphers in place under the 16 key bytes behind the prefix. A failure here leaves the
        // keys of earlier rounds already written.
        rv = HelperTripleDesCbc(keys[k], 16, master.bytes + 6, 16, true, false, nullptr);
        if (rv != CKR_OK)
            return rv;
    }
    TraceWrite("CardSetec - Secure messaging keys derived");
    return CKR_OK;
}
