// The Bull TBC80 driver (see CCardBull.h).
#include "pkcs11/cards/bull/CCardBull.h"

#include "foundation/trace/Trace.h"
#include "pkcs11/cards/CCardTlvReader.h"
#include "pkcs11/cards/CardTypes.h"
#include "pkcs11/readers/CReader.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace
{

constexpr uint32_t kBullTimeout = 500;
constexpr uint8_t kRsaClass = 0xBA;
constexpr uint64_t kFileInformation = 12;
constexpr uint64_t kHeader = 8;
constexpr unsigned kWordShift = 2;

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
    const uint64_t transfer = cardReader != nullptr ? cardReader->maxTransfer : 255;
    readSize = static_cast<uint8_t>(std::min<uint64_t>(transfer, 252) & ~uint64_t{3});
    writeSize = static_cast<uint8_t>(std::min<uint64_t>(transfer, 192) & ~uint64_t{3});
}

std::unique_ptr<CCard> CreateCardBull(CReader* reader, const uint8_t*, uint64_t)
{
    return std::unique_ptr<CCard>(new (std::nothrow) CCardBull(reader));
}

CK_RV CCardBull::CheckStatusWord(uint16_t statusWord)
{
    return CardMapStatusWord(kBullStatusWords, statusWord);
}

CK_RV CCardBull::SelectFile(CardPath* path, CardSpan* response, CardSpan*)
{
    fileSize = 0;
    if (path == nullptr || path->path == nullptr || path->length < 2)
        return CKR_ARGUMENTS_BAD;
    if (path->length == 2)
        SelectRootPath();
    uint8_t answer[256];
    uint64_t got = 0;
    uint16_t sw = 0;
    for (uint64_t at = 0; at + 2 <= path->length; at += 2)
    {
        const CK_RV rv = SelectId(path->path + at, answer, &got, &sw);
        if (rv != CKR_OK)
        {
            TraceWrite("CardBull - Failed to select file");
            return rv;
        }
    }
    if (got == 0)
    {
        got = kFileInformation;
        const CK_RV rv = Command(classByte, 0xC0, 0x00, 0x00, nullptr, 0, answer, &got, &sw, kBullTimeout);
        if (rv != CKR_OK)
        {
            TraceWrite("CardBull - Failed to get response");
            return rv;
        }
    }
    // The size in words after the header, in bytes 2 and 3.
    CCardTlvReader in(answer, got);
    const uint8_t* words = nullptr;
    if (got > 4 && in.Take(2) && in.Take(2, &words))
        fileSize = (static_cast<uint64_t>(words[0]) << 8 | words[1]) * 4 + kHeader;
    if (response != nullptr && response->data != nullptr)
    {
        const uint64_t copied = std::min(got, response->length);
        std::memcpy(response->data, answer, copied);
        response->length = copied;
    }
    return CKR_OK;
}

CK_RV CCardBull::VerifyPin(PinRecord* pin)
{
    if (pin == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (pin->pinType == CARD_PIN_SO)
        return CKR_FUNCTION_NOT_SUPPORTED;
    if (pin->pinType == CARD_PIN_NONE)
        return CKR_OK;
    return SendPins(classByte, 0x20, 0x00, pin, pin, nullptr, "CardBull - Failed to verify pin", false);
}

CK_RV CCardBull::ChangePin(PinRecord* oldPin, PinRecord* newPin)
{
    if (oldPin == nullptr || newPin == nullptr)
        return CKR_ARGUMENTS_BAD;
    const CK_RV rv = VerifyPinWithStatus(oldPin);
    if (rv != CKR_OK)
        return rv;
    return SendPins(classByte, 0x24, 0x00, oldPin, oldPin, newPin, "CardBull - Failed to change pin", false);
}

CK_RV CCardBull::ReadFile(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t tlvCount)
{
    if (path == nullptr || output == nullptr || (output->length != 0 && output->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = SelectFile(path, nullptr, nullptr);
    if (rv != CKR_OK)
        return rv;
    if (pin != nullptr && pin->pinType != CARD_PIN_NONE && (rv = VerifyPinWithStatus(pin)) != CKR_OK)
        return rv;
    return ReadBinaryInPieces(classByte, path->reference & 0x3FFFF, fileSize, readSize, output, tlvCount,
                              kBullTimeout, kWordShift);
}

CK_RV CCardBull::WriteFile(CardPath* path, const CardSpan* data, PinRecord* pin)
{
    if (path == nullptr || data == nullptr || (data->length != 0 && data->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = SelectFile(path, nullptr, nullptr);
    if (rv != CKR_OK)
    {
        TraceWrite("CardBull - Failed to select file");
        return rv;
    }
    if ((rv = VerifyPinWithStatus(pin)) != CKR_OK)
    {
        TraceWrite("CardBull - Failed to verify pin");
        return rv;
    }
    rv = UpdateBinary(path->reference & 0xFFFF, data->data, data->length);
    if (rv != CKR_OK)
        TraceWrite("CardBull - Failed to write");
    return rv;
}

CK_RV CCardBull::Decrypt(CK_MECHANISM_TYPE, uint64_t, CardPath* key, PinRecord* pin, const CardSpan* input,
                         CardSpan* output)
{
    if (key == nullptr || pin == nullptr || input == nullptr || input->data == nullptr || output == nullptr ||
        output->data == nullptr || input->length == 0 || input->length > 256)
        return CKR_ARGUMENTS_BAD;
    if (output->length < input->length)
    {
        TraceWrite("CardBull - Response buffer to small");
        return CKR_BUFFER_TOO_SMALL;
    }
    output->length = input->length;
    CK_RV rv = CKR_OK;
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
    sensitiveCommand = 0;
    if (rv != CKR_OK)
        output->length = 0;
    return rv;
}
