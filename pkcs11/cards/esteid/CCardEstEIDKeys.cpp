// The PINs of the EstEID card (tries from the retry counter file, VERIFY,
// CHANGE REFERENCE DATA, RESET RETRY COUNTER) and its key operations:
// decryption in the restored environment 6 with the key chosen by its file
// id, signatures in the restored environment 1.
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/esteid/CCardEstEID.h"

#include <algorithm>
#include <cstring>

namespace
{

// Returned for a null PIN record; it lies outside the 0 to 15 that a 63Cx status word can carry.
constexpr uint64_t kEstEidUnknownTries = 255;
constexpr uint64_t kEstEidFullTries = 3;
// Replaces the 500 that Command takes by default, since SecurityOperation waits for a computation
// with the private key.
constexpr uint32_t kEstEidKeyTimeout = 3000;

} // namespace

// ---- PINs ------------------------------------------------------------------------------

uint64_t CCardEstEID::GetPinStatus(const PinRecord* pin, bool askCard)
{
    if (pin == nullptr)
        return kEstEidUnknownTries;
    if (askCard)
    {
        // Record 1 counts PIN 1, record 2 the other PINs; a record holds
        // 90 01 <tries left> at its bytes 4 to 6.
        CardPath file;
        // The file id is split high byte first: 0x0016 becomes 00 16, so the path is 3F 00 00 16.
        const uint8_t path[] = {0x3F, 0x00, ESTEID_RETRY_FILE >> 8, ESTEID_RETRY_FILE & 0xFF};
        file.SetPath(path, sizeof path);
        uint8_t record[256] = {};
        CardSpan span{sizeof record, record};
        // ReadRecords counts from zero, so 0 reads record 1. A single record comes without the 81
        // L wrapper, so the offsets count from its own first byte, and the length test makes sure
        // that record[5] was really read. Afterwards the retry file is the selected file, and the
        // size and record fields describe it.
        if (SelectFile(&file, nullptr, nullptr) == CKR_OK &&
            ReadRecords(pin->pinType == CARD_PIN_USER1 ? 0 : 1, &span, 1) == CKR_OK && span.length > 5 &&
            record[3] == 0x90 && record[4] == 0x01)
            SetPinStatus(pin, record[5]);
    }
    // A failed read falls through to here with the stored count unchanged. Passing false keeps the
    // base class from asking the card.
    return CCard::GetPinStatus(pin, false);
}

CK_RV CCardEstEID::VerifyPin(PinRecord* pin)
{
    if (pin == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (pin->pinType == CARD_PIN_NONE)
        return CKR_OK;
    uint16_t sw = 0;
    sensitiveCommand = 1;
    const CK_RV rv = Command(0x20, 0x00, pin->reference, pin->value, pin->length, nullptr, nullptr, &sw);
    sensitiveCommand = 0;
    // Done on failure too, because a refused PIN is what brings the 63Cx word with the new count.
    RecordTries(pin);
    return rv;
}

// Works from lastStatusWord, so it must run before another command replaces that word. 63C2 masked
// with FFF0 gives 63C0, and its low digit records 2 tries; a word that is neither 63Cx nor 9000
// leaves the count alone.
void CCardEstEID::RecordTries(const PinRecord* pin)
{
    if ((lastStatusWord & 0xFFF0) == 0x63C0)
        SetPinStatus(pin, lastStatusWord & 0x0F);
    else if (lastStatusWord == 0x9000)
        SetPinStatus(pin, kEstEidFullTries);
}

// Joins the values with no separator or padding: lengths 4 and 5 give 9 data bytes. Both records
// must be non-null, which ChangePin and UnlockPin check. The lengths are capped so that two values
// fit the block, and the block is wiped whatever the card answered.
CK_RV CCardEstEID::SendPinPair(uint8_t ins, uint8_t reference, const PinRecord* first,
                               const PinRecord* second)
{
    const uint64_t firstLength = std::min<uint64_t>(first->length, CARD_PIN_VALUE_MAX);
    const uint64_t secondLength = std::min<uint64_t>(second->length, CARD_PIN_VALUE_MAX);
    uint8_t block[2 * CARD_PIN_VALUE_MAX];
    std::memcpy(block, first->value, firstLength);
    std::memcpy(block + firstLength, second->value, secondLength);
    uint16_t sw = 0;
    sensitiveCommand = 1;
    const CK_RV rv = Command(ins, 0x00, reference, block, firstLength + secondLength, nullptr, nullptr, &sw);
    sensitiveCommand = 0;
    SecureWipe(block, sizeof block);
    return rv;
}

CK_RV CCardEstEID::ChangePin(PinRecord* oldPin, PinRecord* newPin)
{
    if (oldPin == nullptr || newPin == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (oldPin->pinType == CARD_PIN_NONE)
        return CKR_OK;
    // The current value goes first and the new one second. The tries are then booked on oldPin, as
    // a wrong current value is what costs one.
    const CK_RV rv = SendPinPair(0x24, oldPin->reference, oldPin, newPin);
    RecordTries(oldPin);
    return rv;
}

CK_RV CCardEstEID::UnlockPin(PinRecord* unblock, PinRecord* newPin)
{
    if (unblock == nullptr || newPin == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (newPin->pinType == CARD_PIN_NONE)
        return CKR_OK;
    // The reference is that of the blocked PIN, while the unblocking value goes first in the data.
    // A 63Cx answer is not recorded on newPin; just 9000 resets its count to 3.
    const CK_RV rv = SendPinPair(0x2C, newPin->reference, unblock, newPin);
    if (lastStatusWord == 0x6985)
    {
        TraceWrite("CardEstEID - PIN not locked (must be locked before unlock)");
        return CKR_FUNCTION_FAILED;
    }
    if (lastStatusWord == 0x9000)
        SetPinStatus(newPin, kEstEidFullTries);
    return rv;
}

// ---- Key operations ---------------------------------------------------------------

CK_RV CCardEstEID::SelectKeyDirectory(const CardPath* key)
{
    uint16_t sw = 0;
    if (versionMajor == 1)
        SendCommand(classByte, 0xA4, 0x00, 0x0C, nullptr, 0, nullptr, nullptr, &sw, 500);
    CK_RV rv = CKR_ARGUMENTS_BAD;
    if (key != nullptr && key->path != nullptr && key->length >= 4)
        rv = Command(0xA4, 0x01, 0x0C, key->path + 2, 2, nullptr, nullptr, &sw);
    if (rv != CKR_OK)
        TraceWrite("CardEstEID - Failed to select key directory");
    return rv;
}

// On entry output->length is the room, on return the bytes received, and 0 after a failure. A 61xx
// word means that the answer still waits in the card, so FetchAnnounced gets the full capacity and
// not the 256 at most that the first command offered. sensitiveCommand stays set across both
// commands because either may carry the result.
CK_RV CCardEstEID::SecurityOperation(uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                                     uint64_t length, CardSpan* output, const char* fetchFailure)
{
    const uint64_t capacity = output->length;
    uint64_t got = std::min<uint64_t>(capacity, 256);
    uint16_t sw = 0;
    sensitiveCommand = 1;
    CK_RV rv = Command(ins, p1, p2, data, length, output->data, &got, &sw, kEstEidKeyTimeout);
    if (rv != CKR_OK)
    {
        sensitiveCommand = 0;
        TraceWrite("CardEstEID - Failed to perform security operation");
        output->length = 0;
        return rv;
    }
    if ((sw >> 8) == 0x61)
    {
        rv = FetchAnnounced(&sw, output->data, capacity, &got);
        if (rv != CKR_OK)
        {
            sensitiveCommand = 0;
            TraceWrite(fetchFailure);
            output->length = 0;
            return rv;
        }
    }
    sensitiveCommand = 0;
    output->length = got;
    return CKR_OK;
}

CK_RV CCardEstEID::Decrypt(CK_MECHANISM_TYPE, uint64_t, CardPath* key, PinRecord* pin, const CardSpan* input,
                           CardSpan* output)
{
    if (key == nullptr || pin == nullptr || input == nullptr || output == nullptr ||
        (input->length != 0 && input->data == nullptr) || output->data == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Leaves room for the padding indicator: 0xFFFE bytes and one more make 0xFFFF.
    if (input->length > 0xFFFE)
        return CKR_DATA_LEN_RANGE;
    CK_RV rv = SelectKeyDirectory(key);
    if (rv != CKR_OK)
        return rv;
    uint16_t sw = 0;
    rv = Command(0x22, 0xF3, 0x06, nullptr, 0, nullptr, nullptr, &sw);
    if (rv != CKR_OK)
    {
        TraceWrite("CardEstEID - Failed to set security enviroment");
        return rv;
    }
    // An empty key reference, written to the templates A4 and B6 so that the restored environment
    // keeps no key there before the decryption key goes into B8.
    const uint8_t noKey[] = {0x83, 0x00};
    for (const uint8_t crt : {0xA4, 0xB6})
    {
        rv = Command(0x22, 0x41, crt, noKey, sizeof noKey, nullptr, nullptr, &sw);
        if (rv != CKR_OK)
        {
            TraceWrite("CardEstEID - Failed to remove old security enviroment key");
            return rv;
        }
    }
    // The file id goes high byte first: reference 0x1234 gives 83 03 80 12 34.
    const uint8_t keyFile[] = {0x83, 0x03, 0x80, static_cast<uint8_t>(key->reference >> 8),
                               static_cast<uint8_t>(key->reference)};
    rv = Command(0x22, 0x41, 0xB8, keyFile, sizeof keyFile, nullptr, nullptr, &sw);
    if (rv != CKR_OK)
    {
        TraceWrite("CardEstEID - Failed to set new security enviroment key");
        return rv;
    }
    // Verified after the directory and environment steps, so a failure in those costs no PIN try.
    rv = VerifyPinWithStatus(pin);
    if (rv != CKR_OK)
    {
        TraceWrite("CardEstEID - Failed to verify pin");
        return rv;
    }
    // The padding indicator 00, then the cryptogram.
    CBuffer block;
    rv = block.Resize(input->length + 1);
    if (rv != CKR_OK)
        return CKR_HOST_MEMORY;
    block.data[0] = 0x00;
    if (input->length != 0)
        std::memcpy(block.data + 1, input->data, input->length);
    return SecurityOperation(0x2A, 0x80, 0x86, block.data, block.length, output,
                             "CardEstEID - Failed to get decrypted data");
}

// Unlike Decrypt, this sets no key file id: the key comes from the directory, environment 1 and
// the command chosen by the PIN type.
CK_RV CCardEstEID::Sign(CK_MECHANISM_TYPE, CardPath* key, PinRecord* pin, const CardSpan* input,
                        CardSpan* output)
{
    if (key == nullptr || pin == nullptr || input == nullptr || output == nullptr ||
        (input->length != 0 && input->data == nullptr) || output->data == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = SelectKeyDirectory(key);
    if (rv != CKR_OK)
        return rv;
    uint16_t sw = 0;
    rv = Command(0x22, 0xF3, 0x01, nullptr, 0, nullptr, nullptr, &sw);
    if (rv != CKR_OK)
    {
        TraceWrite("CardEstEID - Failed to set security enviroment");
        return rv;
    }
    rv = VerifyPinWithStatus(pin);
    if (rv != CKR_OK)
    {
        TraceWrite("CardEstEID - Failed to verify pin");
        return rv;
    }
    // The authentication key answers INTERNAL AUTHENTICATE, the signature
    // key PSO COMPUTE DIGITAL SIGNATURE.
    if (pin->pinType == CARD_PIN_USER1)
        return SecurityOperation(0x88, 0x00, 0x00, input->data, input->length, output,
                                 "CardEstEID - Failed to get signature");
    return SecurityOperation(0x2A, 0x9E, 0x9A, input->data, input->length, output,
                             "CardEstEID - Failed to get signature");
}
