// PINs, key generation, the key operations and the card challenge of the
// Buypass cards (see CCardBuypass.h).
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/buypass/CCardBuypass.h"

#include <algorithm>
#include <cstring>

namespace
{

// A change or unlock whose PIN record carries this reference goes through ChangeThroughBid instead
// of the two-part block of SendPinBlock.
constexpr uint8_t kBuypassBidPin = 0x82;
constexpr uint64_t kBuypassPinBlockHalf = 8;
constexpr uint32_t kBuypassKeyTimeout = 3000;
constexpr uint32_t kBuypassGenerateTimeout = 60000;
constexpr uint64_t kBuypassChallengeLength = 8;

// The card's second application, which holds the BID PIN.
const uint8_t kBuypassBidApplication[] = {0xA0, 0x00, 0x00, 0x00, 0x88, 0x10, 0x20, 0x01};

// P1 of GENERATE: the modulus length in bytes, modulo 256.
bool BuypassGenerateSizeCode(uint64_t bits, uint8_t* code)
{
    // The cast keeps the low byte of the length: 1024 bits give 128 (0x80), 2032 give 254 (0xFE),
    // and 2048 give 256, which wraps to 0x00. A zero code is therefore valid, and failure shows in
    // the return value alone.
    switch (bits)
    {
    case 1024:
    case 1536:
    case 1808:
    case 2032:
    case 2048:
        *code = static_cast<uint8_t>(bits / 8);
        return true;
    default:
        return false;
    }
}

// Sets sensitiveCommand for the commands of a scope.
struct BuypassSensitiveScope
{
    // The earlier value is kept and put back, so a scope opened inside another one does not lower
    // the flag for the outer one.
    explicit BuypassSensitiveScope(uint8_t& flag) : m_flag(flag), m_before(flag) { m_flag = 1; }
    ~BuypassSensitiveScope() { m_flag = m_before; }
    BuypassSensitiveScope(const BuypassSensitiveScope&) = delete;
    BuypassSensitiveScope& operator=(const BuypassSensitiveScope&) = delete;

private:
    uint8_t& m_flag;
    uint8_t m_before;
};

} // namespace

// ---- PINs -----------------------------------------------------------------------------------------

void CCardBuypass::RecordTries(const PinRecord* pin, uint16_t sw)
{
    // The low nibble of 63Cx is the number of tries left: 63C2 stores 2. A status word that is
    // neither this nor 9000 leaves the stored count as it was.
    if ((sw & 0xFFF0) == 0x63C0)
        SetPinStatus(pin, sw & 0x0F);
    else if (sw == 0x9000)
        SetPinStatus(pin, 3);
}

// With askCard set, a VERIFY without data asks the card for the tries left, and no PIN value is
// presented. If the card cannot be asked, the count already recorded is what the base class
// reports.
uint64_t CCardBuypass::GetPinStatus(const PinRecord* pin, bool askCard)
{
    if (askCard && pin != nullptr && SelectAID(nullptr, 0, nullptr) == CKR_OK)
    {
        uint16_t sw = 0;
        if (SendCommand(kBuypassOwnClass, 0x20, 0x00, pin->reference, nullptr, 0, nullptr, nullptr, &sw,
                        500) == CKR_OK)
        {
            // A 9000 answer changes nothing here, since it carries no count. 6983 and 6984 say
            // that the PIN is blocked or unusable, which is stored as zero tries.
            if ((sw & 0xFFF0) == 0x63C0)
                SetPinStatus(pin, sw & 0x0F);
            else if (sw == 0x6983 || sw == 0x6984)
                SetPinStatus(pin, 0);
        }
    }
    return CCard::GetPinStatus(pin, false);
}

// Selects the application, presents the value and records the tries before the status word is
// turned into a return code, so a wrong PIN updates the count even though the call fails.
CK_RV CCardBuypass::VerifyPin(PinRecord* pin)
{
    if (pin == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (pin->pinType == CARD_PIN_NONE)
        return CKR_OK;
    CK_RV rv = SelectAID(nullptr, 0, nullptr);
    if (rv != CKR_OK)
        return rv;
    uint16_t sw = 0;
    {
        // The inner block ends the scope right after the command that carries the PIN, so the flag
        // has its former value again before the answer is looked at.
        BuypassSensitiveScope secret(sensitiveCommand);
        rv = SendCommand(kBuypassOwnClass, 0x20, 0x00, pin->reference, pin->value, pin->length, nullptr,
                         nullptr, &sw, 500);
    }
    if (rv != CKR_OK)
        return rv;
    // This answer is taken out before RecordTries and CheckStatusWord, so that a PIN still to be
    // set gets its own trace and return code.
    if (sw == 0x6996)
    {
        TraceWrite("CardBuypass - PIN not set, must be changed before use");
        return CKR_FUNCTION_FAILED;
    }
    RecordTries(pin, sw);
    return CheckStatusWord(sw);
}

// Sends both values in one 16-byte block, the first at bytes 0 to 7 and the second at 8 to 15,
// each filled up with zeros: "1234" becomes 31 32 33 34 00 00 00 00. Callers select the
// application first and refuse values over 8 bytes.
CK_RV CCardBuypass::SendPinBlock(uint8_t ins, uint8_t reference, const PinRecord* first,
                                 const PinRecord* second)
{
    uint8_t block[2 * kBuypassPinBlockHalf] = {};
    std::memcpy(block, first->value, std::min<uint64_t>(first->length, kBuypassPinBlockHalf));
    std::memcpy(block + kBuypassPinBlockHalf, second->value,
                std::min<uint64_t>(second->length, kBuypassPinBlockHalf));
    uint16_t sw = 0;
    CK_RV rv;
    {
        BuypassSensitiveScope secret(sensitiveCommand);
        rv = Command(kBuypassOwnClass, ins, 0x00, reference, block, sizeof block, nullptr, nullptr, &sw);
    }
    // The wipe comes before the return code is looked at, so neither PIN stays on the stack after
    // a refused command.
    SecureWipe(block, sizeof block);
    // After 9000 this puts three tries on the old PIN's record for a change (0x24) and on the new
    // PIN's record for an unblock. If no status word came back, sw is still 0 and RecordTries does
    // nothing.
    RecordTries(ins == 0x24 ? first : second, sw);
    return rv;
}

// Selects the BID application, verifies the check value under the given reference and then writes
// the new PIN. ChangePin passes 0x80 with the old PIN, UnlockPin 0x90 with the unblocking value.
// The BID application is still selected on return.
CK_RV CCardBuypass::ChangeThroughBid(uint8_t checkReference, const PinRecord* check, const PinRecord* newPin)
{
    uint8_t answer[256];
    uint64_t got = sizeof answer;
    uint16_t sw = 0;
    CK_RV rv = Command(kBuypassIsoClass, 0xA4, 0x04, 0x00, kBuypassBidApplication,
                       sizeof kBuypassBidApplication, answer, &got, &sw);
    if (rv != CKR_OK)
        return rv;
    // This scope lasts to the end of the method because both remaining commands carry a PIN value.
    BuypassSensitiveScope secret(sensitiveCommand);
    rv = Command(kBuypassIsoClass, 0x20, 0x00, checkReference, check->value, check->length, nullptr, nullptr,
                 &sw);
    // Tries are recorded for the PIN itself, not for the unblocking value sent under 0x90.
    if (checkReference == 0x80)
        RecordTries(check, sw);
    if (rv != CKR_OK)
        return rv;
    rv = Command(0x80, 0xD0, 0x9A, 0x00, newPin->value, newPin->length, nullptr, nullptr, &sw);
    if (rv == CKR_OK)
        SetPinStatus(newPin, 3);
    return rv;
}

CK_RV CCardBuypass::ChangePin(PinRecord* oldPin, PinRecord* newPin)
{
    if (oldPin == nullptr || newPin == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (oldPin->pinType == CARD_PIN_NONE)
        return CKR_OK;
    // The route is chosen before the length check, because the 8-byte limit belongs to the block
    // of SendPinBlock and ChangeThroughBid sends the values at their full length.
    if (oldPin->reference == kBuypassBidPin)
        return ChangeThroughBid(0x80, oldPin, newPin);
    // The card takes 8 bytes of each value: a longer one is refused rather
    // than cut to another PIN.
    if (oldPin->length > kBuypassPinBlockHalf || newPin->length > kBuypassPinBlockHalf)
    {
        TraceWrite("CardBuypass - PIN longer than 8 bytes");
        return CKR_PIN_LEN_RANGE;
    }
    const CK_RV rv = SelectAID(nullptr, 0, nullptr);
    if (rv != CKR_OK)
        return rv;
    return SendPinBlock(0x24, oldPin->reference, oldPin, newPin);
}

CK_RV CCardBuypass::UnlockPin(PinRecord* unblock, PinRecord* newPin)
{
    if (unblock == nullptr || newPin == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (newPin->pinType == CARD_PIN_NONE)
        return CKR_OK;
    // The challenge route comes before the other two: once GenerateRandom has obtained a
    // challenge, the unblocking value is treated as the answer to it, whatever the reference of
    // the new PIN.
    if (IsChallengeValid())
    {
        // The unblocking value is the answer to the card's challenge.
        if (unblock->length + newPin->length > 2 * kBuypassPinBlockHalf)
        {
            TraceWrite("CardBuypass - Bad response value");
            return CKR_PIN_INCORRECT;
        }
        // The two values are packed without a gap or padding, so an 8-byte answer and a 4-digit
        // PIN are sent as 12 bytes. The check on the sum above is what keeps both copies inside
        // the 16-byte block.
        uint8_t block[2 * kBuypassPinBlockHalf] = {};
        std::memcpy(block, unblock->value, unblock->length);
        std::memcpy(block + unblock->length, newPin->value, newPin->length);
        uint16_t sw = 0;
        CK_RV rv;
        {
            BuypassSensitiveScope secret(sensitiveCommand);
            rv = Command(kBuypassOwnClass, 0x34, 0x00, 0x00, block, unblock->length + newPin->length, nullptr,
                         nullptr, &sw);
        }
        SecureWipe(block, sizeof block);
        if (sw == 0x9000)
            SetPinStatus(newPin, 3);
        return rv;
    }
    if (newPin->reference == kBuypassBidPin)
        return ChangeThroughBid(0x90, unblock, newPin);
    if (unblock->length > kBuypassPinBlockHalf || newPin->length > kBuypassPinBlockHalf)
    {
        TraceWrite("CardBuypass - PIN longer than 8 bytes");
        return CKR_PIN_LEN_RANGE;
    }
    const CK_RV rv = SelectAID(nullptr, 0, nullptr);
    if (rv != CKR_OK)
        return rv;
    return SendPinBlock(0x2C, newPin->reference, unblock, newPin);
}

CK_RV CCardBuypass::VerifyBeforeUse(PinRecord* pin)
{
    // A null PIN stands for a key that needs none and counts as success, so callers need no check
    // of their own.
    const CK_RV rv = pin != nullptr ? VerifyPinWithStatus(pin) : CKR_OK;
    if (rv != CKR_OK)
        TraceWrite("CardBuypass - Failed to verify pin");
    return rv;
}

CK_RV CCardBuypass::VerifyForMechanism(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_TYPE offered, PinRecord* pin)
{
    // The mechanism is compared before the PIN is used, so a request with the wrong one costs no
    // verification.
    if (mechanism != offered)
    {
        TraceWrite("CardBuypass - Mechanism invalid");
        return CKR_MECHANISM_INVALID;
    }
    return VerifyBeforeUse(pin);
}

// ---- Keys ---------------------------------------------------------------------------------------------

CK_RV CCardBuypass::CreateKey(CardKeyRecord* key, const CardAccessList*, PinRecord* pin, CardPath* keyPath)
{
    // The path needs at least two bytes because its second byte is sent as P2 of the generate
    // command.
    if (key == nullptr || keyPath == nullptr || keyPath->path == nullptr || keyPath->length < 2)
        return CKR_ARGUMENTS_BAD;
    // Size and kind are checked before anything is sent: a request the card
    // cannot carry out spends no PIN verification.
    uint8_t sizeCode = 0;
    if (!BuypassGenerateSizeCode(key->keySize, &sizeCode))
    {
        TraceWrite("CardBuypass - Unsupported key length %d, only 1024/1536/1808/2032/2048 available",
                   static_cast<int>(key->keySize));
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (key->generateOnCard == 0)
    {
        TraceWrite("CardBuypass - Write of key value not supported");
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV rv = VerifyBeforeUse(pin);
    if (rv != CKR_OK)
        return rv;
    uint16_t sw = 0;
    rv = Command(kBuypassOwnClass, 0xA4, 0x02, 0x00, keyPath->path, keyPath->length, nullptr, nullptr, &sw);
    if (rv != CKR_OK)
        return rv;
    // For a 2048-bit key P1 is 0x00. Generation gets 60000 as its timeout, against 3000 for an
    // operation with an existing key. The public key is not returned here.
    return Command(kBuypassOwnClass, 0x46, sizeCode, keyPath->path[1], nullptr, 0, nullptr, nullptr, &sw,
                   kBuypassGenerateTimeout);
}

// Common path of Decrypt and Sign, which differ in P1, P2 and the trace text. It checks the
// mechanism, verifies the PIN, selects the key file and runs the operation. The output length is
// the capacity on entry and the result size on success; a failure leaves it unchanged.
CK_RV CCardBuypass::KeyOperation(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, uint8_t p1,
                                 uint8_t p2, const CardSpan* input, CardSpan* output,
                                 const char* fetchFailure)
{
    if (key == nullptr || key->path == nullptr || input == nullptr || output == nullptr ||
        (output->length != 0 && output->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = VerifyForMechanism(mechanism, CKM_RSA_X_509, pin);
    if (rv != CKR_OK)
        return rv;
    uint16_t sw = 0;
    rv = Command(kBuypassOwnClass, 0xA4, 0x02, 0x00, key->path, key->length, nullptr, nullptr, &sw);
    if (rv != CKR_OK)
    {
        TraceWrite("CardBuypass - Failed to select key file");
        return rv;
    }
    const uint64_t capacity = output->length;
    uint64_t got = capacity;
    {
        // The scope also covers the fetch of a pending answer, since that may bring the decrypted
        // data.
        BuypassSensitiveScope secret(sensitiveCommand);
        rv = Command(kBuypassOwnClass, 0x2A, p1, p2, input->data, input->length, output->data, &got, &sw,
                     kBuypassKeyTimeout);
        if (rv == CKR_OK && (sw >> 8) == 0x61)
        {
            // The fetch starts again at the front of the output with the full capacity, because
            // got was already overwritten by the first command.
            CardSpan rest{capacity, output->data};
            rv = GetResponseData(sw, &rest);
            got = rest.length;
            if (rv != CKR_OK)
            {
                TraceWrite("%s", fetchFailure);
                return rv;
            }
        }
    }
    if (rv != CKR_OK)
    {
        TraceWrite("CardBuypass - Failed to perform security operation");
        return rv;
    }
    output->length = got;
    return CKR_OK;
}

CK_RV CCardBuypass::Decrypt(CK_MECHANISM_TYPE mechanism, uint64_t, CardPath* key, PinRecord* pin,
                            const CardSpan* input, CardSpan* output)
{
    // P2 0x84 announces a bare cryptogram, so the input goes out as it is, with no padding
    // indicator in front.
    return KeyOperation(mechanism, key, pin, 0x80, 0x84, input, output, "CardBuypass - Failed to get data");
}

CK_RV CCardBuypass::Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
                         CardSpan* output)
{
    return KeyOperation(mechanism, key, pin, 0x9E, 0x9A, input, output,
                        "CardBuypass - Failed to get signature");
}

CK_RV CCardBuypass::Encrypt(CK_MECHANISM_TYPE mechanism, CardPath*, PinRecord* pin, const CardSpan* input,
                            CardSpan* output)
{
    if (input == nullptr || output == nullptr || (output->length != 0 && output->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    // The key path is ignored and no key file is selected; verifying the PIN is the only
    // preparation before the command.
    CK_RV rv = VerifyForMechanism(mechanism, CKM_DES3_CBC_PAD, pin);
    if (rv != CKR_OK)
        return rv;
    uint16_t sw = 0;
    rv = Command(kBuypassOwnClass, 0x4A, 0x00, 0x00, input->data, input->length, nullptr, nullptr, &sw);
    if (rv != CKR_OK)
    {
        TraceWrite("CardBuypass - Failed to perform security operation");
        return rv;
    }
    // The command was sent without an output buffer, so the result is fetched here, guided by the
    // status word it left.
    rv = GetResponseData(sw, output);
    if (rv != CKR_OK)
        TraceWrite("CardBuypass - Failed to get data");
    return rv;
}

// ---- Random -----------------------------------------------------------------------------------------------

CK_RV CCardBuypass::GenerateRandom(uint8_t, CardSpan* output)
{
    if (output == nullptr || output->data == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The card's challenge is the only source of random bytes here, so a request for any length
    // but 8 is refused.
    if (output->length != kBuypassChallengeLength)
    {
        TraceWrite("CardBuypass - Generate random not supported");
        return CKR_FUNCTION_FAILED;
    }
    CK_RV rv = SelectAID(nullptr, 0, nullptr);
    if (rv != CKR_OK)
    {
        TraceWrite("CardBuypass - Select AID failed");
        return rv;
    }
    uint8_t answer[256] = {};
    uint64_t got = sizeof answer;
    uint16_t sw = 0;
    rv = SendCommand(kBuypassOwnClass, 0x30, 0x00, 0x00, nullptr, 0, answer, &got, &sw, 500);
    // 6D00 means the instruction is unknown. The application is selected once more and the command
    // repeated a single time, with got reset because the first call may have changed it.
    if (rv == CKR_OK && sw == 0x6D00)
    {
        rv = SelectAID(nullptr, 0, nullptr);
        got = sizeof answer;
        if (rv == CKR_OK)
            rv = SendCommand(kBuypassOwnClass, 0x30, 0x00, 0x00, nullptr, 0, answer, &got, &sw, 500);
    }
    if (rv == CKR_OK && (sw >> 8) == 0x61)
    {
        // The low byte of 61xx is the number of bytes waiting, and 00 stands for 256: 6108 asks
        // for 8 bytes.
        got = (sw & 0xFF) == 0 ? 256 : (sw & 0xFF);
        rv = SendCommand(kBuypassIsoClass, 0xC0, 0x00, 0x00, nullptr, 0, answer, &got, &sw, 500);
    }
    if (rv != CKR_OK)
        return rv;
    // A refused challenge is a failure: no value stands in for it, and no
    // challenge is left valid for an unblocking answer.
    if (sw != 0x9000 || got == 0)
    {
        TraceWrite("CardBuypass - Generate challenge failed");
        SetChallengeValid(false);
        return CKR_DEVICE_ERROR;
    }
    // A longer answer is cut to 8 bytes. A shorter one is passed on as it is, with the output
    // length telling how much arrived.
    const uint64_t copied = std::min<uint64_t>(got, kBuypassChallengeLength);
    std::memcpy(output->data, answer, copied);
    output->length = copied;
    // From here on UnlockPin takes its unblocking value as the answer to this challenge.
    SetChallengeValid(true);
    return CKR_OK;
}
