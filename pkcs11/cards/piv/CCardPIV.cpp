// The PIV driver's application commands: SELECT, GET DATA, PUT DATA, the
// PIN and PUK commands, the management key and the CPLC serial number.  The
// key operations are in CCardPIVKeys.cpp.
#include "pkcs11/cards/piv/CCardPIV.h"

#include "der/crypto/Des.h"
#include "foundation/helper/Encoding.h"
#include "foundation/trace/Trace.h"
#include "pkcs11/cards/CardFactory.h"
#include "pkcs11/cards/CardStatusWords.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace
{

// Passed to each SendCommand in this file, the GET RESPONSE and chained ones included, so a change
// here moves them together.
constexpr uint32_t kTimeout = 500;
constexpr uint8_t kCardManagerAid[] = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00};
// GetSerialNumber reads the CPLC answer up to offset 20, so this minimum must stay above 20 or the
// serial would be taken from bytes the card did not send.
constexpr size_t kCplcMinimum = 29;
// Two hex digits for each of the ten CPLC bytes that make up the serial number.
constexpr size_t kSerialDigits = 20;

// The PIV answers that the ISO table of the card base does not give, tried
// before it: an exhausted PIN is locked, not merely incorrect.
constexpr CardStatusWordRow kPivStatusWords[] = {
    {0x63C0, 0xFFFF, CKR_PIN_LOCKED, "Verification failed, no tries left"},
    {0x6A89, 0xFFFF, CARD_RV_OBJECT_EXISTS, "Data object already exists"},
    {0x6C00, 0xFF00, CKR_OK, "Wrong expected length, the exact length given"},
};

// The bytes of a one- to three-byte BER length in front of n bytes.
uint64_t BerLength(uint64_t n, uint8_t* out)
{
    // Takes the shortest form that holds n: 0x7F gives 7F, 200 gives 81 C8 and 300 gives 82 01 2C.
    // The output needs room for three bytes and n must not exceed 0xFFFF, since higher bits would
    // be dropped; PutData checks that before calling.
    if (n < 0x80)
    {
        out[0] = static_cast<uint8_t>(n);
        return 1;
    }
    if (n <= 0xFF)
    {
        out[0] = 0x81;
        out[1] = static_cast<uint8_t>(n);
        return 2;
    }
    out[0] = 0x82;
    out[1] = static_cast<uint8_t>(n >> 8);
    out[2] = static_cast<uint8_t>(n);
    return 3;
}

// Keeps the sensitive-command flag set while it lives.
class Sensitive
{
public:
    // The previous value is kept rather than assumed to be 0, so nested holders put back what they
    // found. The card must outlive this object because the destructor writes to it.
    explicit Sensitive(CCard& card) : m_card(card), m_old(card.sensitiveCommand)
    {
        card.sensitiveCommand = 1;
    }
    ~Sensitive() { m_card.sensitiveCommand = m_old; }
    // A copy would restore the flag a second time, possibly while the first holder still needs it
    // set.
    Sensitive(const Sensitive&) = delete;
    Sensitive& operator=(const Sensitive&) = delete;

private:
    CCard& m_card;
    uint8_t m_old;
};

} // namespace

const CardAtrEntry kPivAtrs[] = {
    {"3B7A180000736674652-63643-----", "ActivIdentity", "SP 800-73 [PIV]", 0, 0, 0},
    {"3BDF96FF8131FE455A018048494443313158587300011B09", "ActivID", "SP 800-73 [PIV]", 0, 0, 0},
    {"3B8880017661756C746974325C", "NIST", "SP 800-73 [PIV]", 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

// The PIV defaults are set before the ATR table is consulted, and they stand when no ATR is given.
CCardPIV::CCardPIV(CReader* reader, const uint8_t* atr, uint64_t atrLength) : CCard(reader)
{
    typeCode = CARD_TYPE_PIV;
    manufacturer = "NIST";
    model = "SP 800-73 [PIV]";
    versionMajor = 1;
    versionMinor = 0;
    if (atr != nullptr && atrLength != 0)
        ApplyAtrTableEntry(kPivAtrs, atr, atrLength);
}

CCardPIV::~CCardPIV()
{
    // The driver owns the kept public key; deleting null is harmless when no key was ever stored.
    delete generatedKey;
}

// The rows above turn 6Cxx into CKR_OK, so a caller that must tell a wrong expected length from
// success has to look at the status word itself, as GetSerialNumber does.
CK_RV CCardPIV::CheckStatusWord(uint16_t sw)
{
    return CardMapStatusWord(kPivStatusWords, sw);
}

// The common path for commands with an answer. The status word of the latest command drives the
// loop: while it is 61xx, another GET RESPONSE is sent and its block appended. *length is set to 0
// at the start and gets the total only on success, so after a failure it reads 0 even if part of
// the buffer has been written.
CK_RV CCardPIV::Exchange(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                         uint64_t dataLength, uint8_t* buffer, uint64_t* length, uint64_t firstRoom,
                         CK_RV overflow, const char* failure, const char* responseFailure)
{
    // The capacity has to be saved before *length is cleared, because the same variable carries
    // the room in and the count out. A missing buffer or length counts as no room.
    const uint64_t capacity = buffer != nullptr && length != nullptr ? *length : 0;
    if (length != nullptr)
        *length = 0;
    // The first answer is cut to the capacity; what GET RESPONSE brings
    // must fit behind it.
    uint8_t first[258];
    // At most 256 bytes are asked for in one answer, which keeps the answer within the local
    // buffer whatever room the caller names. With 0 the command is sent without an answer buffer.
    uint64_t firstLength = std::min<uint64_t>(firstRoom, 256);
    uint16_t sw = 0;
    CK_RV rv = SendCommand(cla, ins, p1, p2, data, dataLength, firstLength != 0 ? first : nullptr,
                           firstLength != 0 ? &firstLength : nullptr, &sw, kTimeout);
    // CheckStatusWord has to give CKR_OK for 61xx, otherwise the GET RESPONSE loop below would
    // never be reached.
    if (rv == CKR_OK)
        rv = CheckStatusWord(sw);
    if (rv != CKR_OK)
    {
        SecureWipe(first, sizeof first);
        TraceWrite(failure);
        return rv;
    }
    // From here on got never exceeds capacity, which keeps the subtraction capacity - got in the
    // loop from wrapping around.
    uint64_t got = firstRoom == 0 ? 0 : std::min(firstLength, capacity);
    if (got != 0)
        std::memcpy(buffer, first, got);
    SecureWipe(first, sizeof first);
    while ((sw >> 8) == 0x61)
    {
        // SW2 is the number of bytes waiting, with 0 standing for 256: 61 10 asks for 16 bytes and
        // 61 00 for 256.
        const uint64_t announced = (sw & 0xFF) == 0 ? 256 : (sw & 0xFF);
        uint8_t block[258];
        uint64_t blockLength = announced;
        rv = SendCommand(0x00, 0xC0, 0x00, 0x00, nullptr, 0, block, &blockLength, &sw, kTimeout);
        if (rv == CKR_OK)
            rv = CheckStatusWord(sw);
        if (rv != CKR_OK)
        {
            TraceWrite(responseFailure);
            return rv;
        }
        // Tested before the copy. With a capacity of 512 and two blocks of 256 received, a further
        // 61 10 brings 16 bytes for which no room is left, and the caller's overflow code is
        // returned.
        if (blockLength > capacity - got)
        {
            SecureWipe(block, sizeof block);
            TraceWrite("CardPIV - Response too long (%u bytes)", got + blockLength);
            return overflow;
        }
        std::memcpy(buffer + got, block, blockLength);
        SecureWipe(block, sizeof block);
        got += blockLength;
    }
    if (length != nullptr)
        *length = got;
    return CKR_OK;
}

// Splits the data by ISO command chaining. The card acts on the whole only when the last piece
// arrives with CLA 00, so a failure in an earlier piece ends the command there and nothing more is
// sent.
CK_RV CCardPIV::SendChained(uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, uint64_t dataLength,
                            uint8_t* buffer, uint64_t* length, uint64_t firstRoom, CK_RV overflow,
                            const char* failure, const char* responseFailure)
{
    uint64_t offset = 0;
    // The test is for more than 255, so a last piece is always left for Exchange: 255 bytes go out
    // as one plain command, 510 as one chained piece and one last piece of 255, and 309 as 255 and
    // then 54.
    while (dataLength - offset > 255)
    {
        uint16_t sw = 0;
        CK_RV rv = SendCommand(0x10, ins, p1, p2, data + offset, 255, nullptr, nullptr, &sw, kTimeout);
        if (rv == CKR_OK)
            rv = CheckStatusWord(sw);
        if (rv != CKR_OK)
        {
            TraceWrite(failure);
            return rv;
        }
        offset += 255;
    }
    return Exchange(0x00, ins, p1, p2, data + offset, dataLength - offset, buffer, length, firstRoom,
                    overflow, failure, responseFailure);
}

// ---- SELECT, GET DATA, PUT DATA ----------------------------------------------------

CK_RV CCardPIV::SelectApplication(const uint8_t* aid, uint64_t length, uint8_t* response,
                                  uint64_t* responseLength)
{
    // The answer is collected here and not in the caller's buffer, so a small caller buffer only
    // shortens the copy and does not make the SELECT fail. An answer whose later blocks pass 512
    // bytes ends with CKR_DEVICE_ERROR.
    uint8_t answer[512];
    uint64_t answerLength = sizeof answer;
    const CK_RV rv =
        Exchange(0x00, 0xA4, 0x04, 0x00, aid, length, answer, &answerLength, 256, CKR_DEVICE_ERROR,
                 "CardPIV - Failed to select aid", "CardPIV - Failed to get select aid response");
    if (rv != CKR_OK)
        return rv;
    if (response != nullptr && responseLength != nullptr)
    {
        const uint64_t n = std::min(answerLength, *responseLength);
        std::memcpy(response, answer, n);
        *responseLength = n;
    }
    return CKR_OK;
}

CK_RV CCardPIV::SelectAID(const uint8_t* aid, uint64_t length, CardSpan*)
{
    return SelectApplication(aid, length, nullptr, nullptr);
}

// Sends the tag in a 5C tag list and lets Exchange gather the object directly in the caller's
// span. On entry output->length is the capacity; on return it is the bytes received, or 0 after a
// failed exchange.
CK_RV CCardPIV::GetData(uint32_t tag, CardSpan* output)
{
    if (output == nullptr || (output->data == nullptr && output->length != 0))
        return CKR_ARGUMENTS_BAD;
    // A tag up to 0xFF takes one byte, so 0x7E is sent as 5C 01 7E. A larger tag takes three, so
    // 0x5FC105 is sent as 5C 03 5F C1 05.
    uint8_t list[5] = {0x5C, 0x01, static_cast<uint8_t>(tag)};
    uint64_t listLength = 3;
    if (tag > 0xFF)
    {
        list[1] = 0x03;
        list[2] = static_cast<uint8_t>(tag >> 16);
        list[3] = static_cast<uint8_t>(tag >> 8);
        list[4] = static_cast<uint8_t>(tag);
        listLength = 5;
    }
    uint64_t length = output->length;
    const CK_RV rv =
        Exchange(0x00, 0xCB, 0x3F, 0xFF, list, listLength, output->data, &length, 256, CKR_BUFFER_TOO_SMALL,
                 "CardPIV - Failed to get data block", "CardPIV - Failed to get data block");
    output->length = rv == CKR_OK ? length : 0;
    return rv;
}

// Builds the whole command field in memory and sends it with SendChained, as an object is often
// longer than one command can carry. A three-byte tag goes out as 5C 03 tag 53 length value, a
// one-byte tag directly as tag length value.
CK_RV CCardPIV::PutData(uint32_t tag, const CardSpan* value)
{
    if (value == nullptr || (value->data == nullptr && value->length != 0))
        return CKR_ARGUMENTS_BAD;
    const uint64_t n = value->length;
    // The one-byte-tag form below has a single length byte, so a longer value cannot be expressed
    // in it.
    if (tag <= 0xFF && n > 0xFF)
    {
        TraceWrite("CardPIV - Failed to put data");
        return CKR_DATA_LEN_RANGE;
    }
    // The limit of BerLength, whose longest form has two length bytes.
    if (n > 0xFFFF)
        return CKR_DATA_LEN_RANGE;
    CBuffer field;
    // The longest header is six bytes of tag list and 53 plus three of length, nine in all, so n +
    // 10 covers both forms. A value of 300 bytes uses 6 + 3 + 300 = 309.
    if (field.Resize(n + 10) != CKR_OK)
        return CKR_HOST_MEMORY;
    uint8_t* out = field.data;
    uint64_t used = 0;
    if (tag > 0xFF)
    {
        const uint8_t head[] = {0x5C,
                                0x03,
                                static_cast<uint8_t>(tag >> 16),
                                static_cast<uint8_t>(tag >> 8),
                                static_cast<uint8_t>(tag),
                                0x53};
        std::memcpy(out, head, sizeof head);
        used = sizeof head;
        used += BerLength(n, out + used);
    }
    else
    {
        out[used++] = static_cast<uint8_t>(tag);
        out[used++] = static_cast<uint8_t>(n);
    }
    // An empty value is allowed and may come with a null pointer, hence the guard; for a
    // three-byte tag the field then ends with 53 00.
    if (n != 0)
        std::memcpy(out + used, value->data, n);
    used += n;
    return SendChained(0xDB, 0x3F, 0xFF, out, used, nullptr, nullptr, 0, CKR_DEVICE_ERROR,
                       "CardPIV - Failed to put data", "CardPIV - Failed to put data");
}

CK_RV CCardPIV::ReadFile(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t)
{
    if (path == nullptr)
        return CKR_ARGUMENTS_BAD;
    // A PIN record is optional: null or type CARD_PIN_NONE reads without verification. Otherwise
    // the PIN is presented first, and if that fails no GET DATA is sent.
    if (pin != nullptr && pin->pinType != CARD_PIN_NONE)
    {
        const CK_RV rv = VerifyPinWithStatus(pin);
        if (rv != CKR_OK)
        {
            TraceWrite("CardPIV - Failed to verify pin for get data");
            return rv;
        }
    }
    const CK_RV rv = GetData(static_cast<uint32_t>(path->reference), output);
    if (rv != CKR_OK)
        TraceWrite("CardPIV - Failed to get data");
    return rv;
}

CK_RV CCardPIV::WriteFile(CardPath* path, const CardSpan* data, PinRecord* pin)
{
    if (path == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Same rule as in ReadFile. A record of the management-key type makes VerifyPin run the
    // challenge-response instead of a VERIFY command.
    if (pin != nullptr && pin->pinType != CARD_PIN_NONE)
    {
        const CK_RV rv = VerifyPinWithStatus(pin);
        if (rv != CKR_OK)
        {
            TraceWrite("CardPIV - Failed to verify pin for put data");
            return rv;
        }
    }
    const CK_RV rv = PutData(static_cast<uint32_t>(path->reference), data);
    if (rv != CKR_OK)
        TraceWrite("CardPIV - Failed to put data");
    return rv;
}

bool CCardPIV::IsObjectWritable(uint32_t)
{
    // The driver itself holds back no tag; a refusal can only come from the card's status word.
    return true;
}

bool CCardPIV::IsFipsMode(bool)
{
    return false;
}

// ---- PINs and the management key --------------------------------------------------

void CCardPIV::RecordTries(const PinRecord* pin, CK_RV rv)
{
    // Success is recorded as three tries left. 6983 means blocked and gives 0, and the low digit
    // of 63Cx is the count, so 63C2 gives 2. Any other word says nothing about the tries and
    // leaves the recorded count alone. Call this before another command replaces lastStatusWord.
    if (rv == CKR_OK)
        SetPinStatus(pin, 3);
    else if (lastStatusWord == 0x6983)
        SetPinStatus(pin, 0);
    else if ((lastStatusWord & 0xFFF0) == 0x63C0)
        SetPinStatus(pin, lastStatusWord & 0x0F);
}

CK_RV CCardPIV::VerifyPin(PinRecord* pin)
{
    if (pin == nullptr)
        return CKR_ARGUMENTS_BAD;
    // PIV has no command that only checks the PUK, so it is changed to itself: the card compares
    // the old value and stores the same one again. ChangePin also records the tries.
    if (pin->pinType & CARD_PIN_UNBLOCK)
        return ChangePin(pin, pin);
    if (pin->pinType == CARD_PIN_SO)
        return AuthenticateManagementKey(pin);
    uint16_t sw = 0;
    CK_RV rv = SendCommand(0x00, 0x20, 0x00, pin->reference, pin->value, pin->length, nullptr, nullptr, &sw,
                           kTimeout);
    if (rv == CKR_OK)
        rv = CheckStatusWord(sw);
    if (rv != CKR_OK)
        TraceWrite("CardPIV - Failed to verify pin");
    RecordTries(pin, rv);
    return rv;
}

// Two GENERAL AUTHENTICATE commands that belong together: the first fetches an eight-byte
// challenge, the second returns it transformed under the management key. Send nothing between
// them, as the answer is good only for the challenge just issued. No tries are recorded for this
// key.
CK_RV CCardPIV::AuthenticateManagementKey(PinRecord* key)
{
    const uint8_t request[] = {0x7C, 0x02, 0x81, 0x00};
    uint8_t challenge[12];
    uint64_t length = sizeof challenge;
    CK_RV rv = Exchange(0x00, 0x87, 0x00, key->reference, request, sizeof request, challenge, &length,
                        sizeof challenge, CKR_DEVICE_ERROR, "CardPIV - Failed to get challenge",
                        "CardPIV - Failed to get challenge response");
    if (rv != CKR_OK)
        return rv;
    // Four template bytes and one DES block of eight; the steps below work at these fixed offsets,
    // so no other length is accepted.
    if (length != sizeof challenge)
    {
        TraceWrite("CardPIV - Bad challenge response");
        return CKR_DEVICE_ERROR;
    }
    // One, two or three DES keys of eight bytes; another length is refused before the key
    // schedules are built.
    if (key->length != 8 && key->length != 16 && key->length != 24)
    {
        TraceWrite("CardPIV - Failed to encrypt challenge");
        return CKR_DEVICE_ERROR;
    }
    DesKeySchedule k1, k2, k3;
    Des3SetKey(k1, k2, k3, key->value, key->length);
    Des3CryptBlock(k1, k2, k3, 0, challenge + 4, challenge + 4);
    // The card's template is reused as the reply: the block at offset 4 has been replaced in
    // place, and changing tag 81 to 82 marks it as the response. The two length bytes stay valid
    // because the size is the same.
    challenge[2] = 0x82;
    // Covers only the command that carries the response; the flag returns to its old value on
    // leaving the method.
    Sensitive hold(*this);
    uint16_t sw = 0;
    rv = SendCommand(0x00, 0x87, 0x00, key->reference, challenge, sizeof challenge, nullptr, nullptr, &sw,
                     kTimeout);
    if (rv == CKR_OK)
        rv = CheckStatusWord(sw);
    if (rv != CKR_OK)
        TraceWrite("CardPIV - Failed to verify challenge");
    return rv;
}

CK_RV CCardPIV::ChangePin(PinRecord* oldPin, PinRecord* newPin)
{
    if (oldPin == nullptr || newPin == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The management key is not changed by CHANGE REFERENCE DATA. This call is virtual, so the
    // vendor drivers supply their own command while the plain PIV driver answers that it is not
    // supported.
    if (oldPin->pinType == CARD_PIN_SO)
        return SetManagementKey(oldPin, newPin);
    uint8_t data[2 * CARD_PIN_VALUE_MAX];
    // Old and new value follow each other with no separator and no padding added here, so both
    // must already have the length the card expects.
    std::memcpy(data, oldPin->value, oldPin->length);
    std::memcpy(data + oldPin->length, newPin->value, newPin->length);
    uint16_t sw = 0;
    CK_RV rv = SendCommand(0x00, 0x24, 0x00, oldPin->reference, data, oldPin->length + newPin->length,
                           nullptr, nullptr, &sw, kTimeout);
    // Both values are in clear in this buffer, so it is wiped straight after sending, before any
    // return.
    SecureWipe(data, sizeof data);
    if (rv == CKR_OK)
        rv = CheckStatusWord(sw);
    if (rv != CKR_OK)
        TraceWrite("CardPIV - Failed to change pin");
    // The count belongs to the old value, since that is the one the card checks.
    RecordTries(oldPin, rv);
    // 6A80 rejects the form of the data, so it is reported as an unacceptable new PIN and not as a
    // wrong old one.
    if (rv != CKR_OK && lastStatusWord == 0x6A80)
        return CKR_PIN_INVALID;
    return rv;
}

CK_RV CCardPIV::UnlockPin(PinRecord* unblock, PinRecord* newPin)
{
    if (unblock == nullptr || newPin == nullptr)
        return CKR_ARGUMENTS_BAD;
    // RESET RETRY COUNTER works on a PIN; the management key has no counterpart, so nothing is
    // sent.
    if (newPin->pinType == CARD_PIN_SO)
        return CKR_FUNCTION_FAILED;
    uint8_t data[2 * CARD_PIN_VALUE_MAX];
    std::memcpy(data, unblock->value, unblock->length);
    std::memcpy(data + unblock->length, newPin->value, newPin->length);
    uint16_t sw = 0;
    // P2 names the PIN being reset, not the PUK, while the data starts with the PUK value.
    CK_RV rv = SendCommand(0x00, 0x2C, 0x00, newPin->reference, data, unblock->length + newPin->length,
                           nullptr, nullptr, &sw, kTimeout);
    SecureWipe(data, sizeof data);
    if (rv == CKR_OK)
        rv = CheckStatusWord(sw);
    if (rv != CKR_OK)
    {
        TraceWrite("CardPIV - Failed to unlock pin");
        // Unlike ChangePin, no tries are recorded on failure: a count in the status word would be
        // that of the PUK, not of newPin.
        return lastStatusWord == 0x6A80 ? CKR_PIN_INVALID : rv;
    }
    SetPinStatus(newPin, 3);
    return CKR_OK;
}

CK_RV CCardPIV::SetManagementKey(PinRecord*, PinRecord*)
{
    // Overridden by the YubiKey and Feitian drivers, whose ChangePin arrives here through the
    // virtual call.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CCardPIV::BlockPin(uint8_t pinType, uint8_t pinReference)
{
    PinRecord dummy;
    dummy.pinType = pinType;
    dummy.reference = pinReference;
    uint8_t value[8];
    // Gives the digits 30741852, a fixed value of the usual PIN length.
    for (size_t i = 0; i < sizeof value; ++i)
        value[i] = static_cast<uint8_t>('0' + (7 * i + 3) % 10);
    dummy.SetValue(value, sizeof value);
    CK_RV rv = VerifyPinWithStatus(&dummy);
    // The dummy may happen to be the real value. Its first digit is then changed, here from 3 to
    // 0, so that the following attempts are wrong ones.
    if (rv == CKR_OK)
    {
        dummy.value[0] = static_cast<uint8_t>(dummy.value[0] == '0' ? '1' : '0');
        rv = VerifyPinWithStatus(&dummy);
    }
    // Goes on only while the answer is a plain wrong PIN; a locked PIN or any other error ends it.
    // The bound of 32 keeps a card that never blocks from holding the driver here forever.
    for (int i = 0; i < 32 && rv == CKR_PIN_INCORRECT; ++i)
        rv = VerifyPinWithStatus(&dummy);
    return rv;
}

// ---- Serial number ---------------------------------------------------------------

CK_RV CCardPIV::GetSerialNumber(char* text, uint64_t* length)
{
    if (length == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Room for what the card manager answers (its FCI), which is not used.
    uint8_t fci[256];
    uint64_t fciLength = sizeof fci;
    uint16_t sw = 0;
    // This makes the card manager the selected application and it stays so on return, so the PIV
    // application has to be selected again before further PIV commands.
    CK_RV rv = SendCommand(0x00, 0xA4, 0x04, 0x00, kCardManagerAid, sizeof kCardManagerAid, fci, &fciLength,
                           &sw, kTimeout);
    if (rv == CKR_OK)
        rv = CheckStatusWord(sw);
    if (rv != CKR_OK)
    {
        TraceWrite("CardPIV - Failed to select card manager");
        return rv;
    }
    uint8_t cplc[256];
    uint64_t cplcLength = sizeof cplc;
    rv = SendCommand(0x00, 0xCA, 0x9F, 0x7F, nullptr, 0, cplc, &cplcLength, &sw, kTimeout);
    // The card may refuse the open length and name the exact one: 6C 2D means repeat with 45
    // bytes, and 6C 00 means 256. The command is repeated once only.
    if (rv == CKR_OK && (sw >> 8) == 0x6C)
    {
        cplcLength = (sw & 0xFF) == 0 ? 256 : (sw & 0xFF);
        rv = SendCommand(0x00, 0xCA, 0x9F, 0x7F, nullptr, 0, cplc, &cplcLength, &sw, kTimeout);
    }
    if (rv == CKR_OK)
        rv = CheckStatusWord(sw);
    // A second 6Cxx would pass CheckStatusWord as CKR_OK although no data came with it, so it is
    // caught here and given its own error.
    if (rv != CKR_OK || (sw >> 8) == 0x6C)
    {
        TraceWrite("CardPIV - Failed to read CPLC");
        return rv != CKR_OK ? rv : CKR_DEVICE_ERROR;
    }
    if (cplcLength < kCplcMinimum)
    {
        TraceWrite("CardPIV - Bad CPLC data");
        return CKR_FUNCTION_FAILED;
    }
    if (text == nullptr || *length < kSerialDigits)
    {
        TraceWrite("CardPIV - Buffer too small, need %u bytes", static_cast<unsigned>(kSerialDigits));
        return CKR_BUFFER_TOO_SMALL;
    }
    // The order differs from the CPLC's: bytes 19 and 20 come before 15 to 18. Callers may have
    // stored the resulting text to recognise a card, so the order has to stay as it is.
    const uint8_t serial[10] = {cplc[3],  cplc[4],  cplc[5],  cplc[6],  cplc[19],
                                cplc[20], cplc[15], cplc[16], cplc[17], cplc[18]};
    HexEncode(serial, sizeof serial, text, static_cast<size_t>(*length));
    *length = kSerialDigits;
    return CKR_OK;
}

// ---- The card factory's constructors ------------------------------------------------

std::unique_ptr<CCard> CreateCardPIV(CReader* reader, const uint8_t* atr, uint64_t length)
{
    // With std::nothrow a lack of memory gives an empty pointer instead of an exception, so the
    // caller must test the result. The same holds for the two constructors below.
    return std::unique_ptr<CCard>(new (std::nothrow) CCardPIV(reader, atr, length));
}

std::unique_ptr<CCard> CreateCardYubiKey(CReader* reader, const uint8_t* atr, uint64_t length)
{
    return std::unique_ptr<CCard>(new (std::nothrow) CCardYubiKey(reader, atr, length));
}

std::unique_ptr<CCard> CreateCardFeitian(CReader* reader, const uint8_t* atr, uint64_t length)
{
    return std::unique_ptr<CCard>(new (std::nothrow) CCardFeitian(reader, atr, length));
}
