// The Bull TBC80 driver (see CCardBull.h).
#include "pkcs11/cards/bull/CCardBull.h"

#include "foundation/trace/Trace.h"
#include "pkcs11/cards/CCardTlvReader.h"
#include "pkcs11/cards/CardTypes.h"
#include "pkcs11/readers/CReader.h"

#include <algorithm>
#include <new>

namespace
{

constexpr uint32_t kBullTimeout = 500;
constexpr uint8_t kRsaClass = 0xBA;
constexpr uint64_t kFileInformation = 12;
constexpr uint64_t kHeader = 8;

// The card's own rows; the rest as the ISO table.  Every 9x00 but 9400
// means success; any other 9Fxx does not.
constexpr CardStatusWordRow kBullStatusWords[] = {
    {0x9400, 0xFFFF, CKR_DEVICE_ERROR, "No file selected"},
    {0x9000, 0xF0FF, CKR_OK, "Success"},
    {0x9F00, 0xFF00, CKR_DEVICE_ERROR, "Unexpected response bytes"},
    {0x6981, 0xFFFF, CARD_RV_OBJECT_EXISTS, "File already exists"},
};

} // namespace

const CardAtrEntry kBullAtrs[] = {
    {"3B680000432000CF0C7A----", nullptr, nullptr, 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

std::span<const CardStatusWordRow> CardBullStatusWords()
{
    return kBullStatusWords;
}

CCardBull::CCardBull(CReader* cardReader) : CCardCryptoflex(cardReader)
{
    typeCode = CARD_TYPE_BULL;
    classByte = 0xBC;
    manufacturer = "Bull";
    model = "TBC80";
    traceWord = "CardBull";
    pinReference = 0x00;
    followPinTries = false;
    readShift = 2;
    // Without a reader the transfer counts as 255, which gives 252 for reads and 192 for writes; a
    // reader limit of 250 gives 248 and 192. Clearing the low two bits keeps each chunk a whole
    // number of 4-byte words, so the next read again starts on a word the card can address.
    const uint64_t transfer = cardReader != nullptr ? cardReader->maxTransfer : 255;
    readSize = static_cast<uint8_t>(std::min<uint64_t>(transfer, 252) & ~uint64_t{3});
    writeSize = static_cast<uint8_t>(std::min<uint64_t>(transfer, 192) & ~uint64_t{3});
}

std::unique_ptr<CCard> CreateCardBull(CReader* reader, const uint8_t*, uint64_t)
{
    // A failed allocation gives an empty pointer instead of an exception, so the caller has to
    // test the result.
    return std::unique_ptr<CCard>(new (std::nothrow) CCardBull(reader));
}

CK_RV CCardBull::CheckStatusWord(uint16_t statusWord)
{
    // 0x9400 fits two rows of the table, its own and the success row (0x9400 & 0xF0FF is 0x9000),
    // so its row must stay ahead of that one.
    return CardMapStatusWord(kBullStatusWords, statusWord);
}

uint64_t CCardBull::FileInformationLength(uint16_t)
{
    return kFileInformation;
}

void CCardBull::TakeFileSize(const uint8_t* answer, uint64_t length)
{
    // The size in words after the header, in bytes 2 and 3.
    CCardTlvReader in(answer, length);
    const uint8_t* words = nullptr;
    // Size bytes 01 00 give 256 * 4 + 8 = 1032. An answer of 4 bytes or fewer leaves fileSize as
    // it was.
    if (length > 4 && in.Take(2) && in.Take(2, &words))
        fileSize = (static_cast<uint64_t>(words[0]) << 8 | words[1]) * 4 + kHeader;
}

CK_RV CCardBull::ChangePin(PinRecord* oldPin, PinRecord* newPin)
{
    if (oldPin == nullptr || newPin == nullptr)
        return CKR_ARGUMENTS_BAD;
    // A wrong old PIN ends here with the error of the verification, and the change command is not
    // sent.
    const CK_RV rv = VerifyPinWithStatus(oldPin);
    if (rv != CKR_OK)
        return rv;
    return SendPins(classByte, 0x24, 0x00, oldPin, oldPin, newPin, "CardBull - Failed to change pin", false);
}

CK_RV CCardBull::Decrypt(CK_MECHANISM_TYPE, uint64_t, CardPath* key, PinRecord* pin, const CardSpan* input,
                         CardSpan* output)
{
    if (key == nullptr || pin == nullptr || input == nullptr || input->data == nullptr || output == nullptr ||
        output->data == nullptr || input->length == 0 || input->length > 256)
        return CKR_ARGUMENTS_BAD;
    // A raw RSA result is as long as its input block, so the input length is the room required.
    // This refusal leaves output->length untouched, unlike the later failures, which set it to 0.
    if (output->length < input->length)
    {
        TraceWrite("CardBull - Response buffer to small");
        return CKR_BUFFER_TOO_SMALL;
    }
    // From here the length is the room offered to GET RESPONSE: a 128-byte input with a 256-byte
    // buffer asks for 128 bytes.
    output->length = input->length;
    CK_RV rv = CKR_OK;
    // A PIN with a path of its own (more than 2 bytes) is verified in that directory, and the key
    // path is then not selected. Otherwise the PIN is verified where the card stands and the key's
    // path is selected afterwards.
    if (pin->keyPath.length > 2)
    {
        rv = SelectFile(&pin->keyPath, nullptr, nullptr);
        if (rv == CKR_OK)
            rv = VerifyPinWithStatus(pin);
    }
    else
    {
        rv = VerifyPinWithStatus(pin);
        if (rv == CKR_OK)
            rv = SelectFile(key, nullptr, nullptr);
    }
    if (rv != CKR_OK)
    {
        TraceWrite("CardBull - Failed to verify pin");
        output->length = 0;
        return rv;
    }
    uint16_t sw = 0;
    uint8_t keyAnswer[4];
    uint64_t keyAnswerLength = sizeof keyAnswer;
    rv = Command(kRsaClass, 0xA8, 0x1C, pin->pinType == CARD_PIN_USER2 ? 0x11 : 0x01, nullptr, 0, keyAnswer,
                 &keyAnswerLength, &sw, kBullTimeout);
    if (rv != CKR_OK)
    {
        TraceWrite("CardBull - Failed to select private key");
        output->length = 0;
        return rv;
    }
    // The result is the private-key operation's: it reaches no trace line.
    sensitiveCommand = 1;
    rv =
        Command(kRsaClass, 0xAC, 0x00, 0x00, input->data, input->length, nullptr, nullptr, &sw, kBullTimeout);
    if (rv != CKR_OK)
        TraceWrite("CardBull - Failed to compute RSA");
    else
    {
        rv = Command(kRsaClass, 0xC0, 0x00, 0x00, nullptr, 0, output->data, &output->length, &sw,
                     kBullTimeout);
        if (rv != CKR_OK)
            TraceWrite("CardBull - Failed to get computed data");
    }
    // Every outcome of the two commands above must pass this line; a return put between them would
    // leave the flag set for later commands.
    sensitiveCommand = 0;
    if (rv != CKR_OK)
        output->length = 0;
    return rv;
}
