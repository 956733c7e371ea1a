// The Proton / Prisma EP driver (see CCardProton.h).
#include "pkcs11/cards/proton/CCardProton.h"

#include "der/crypto/RsaPadding.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CBuffer.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/CCardTlvReader.h"
#include "pkcs11/cards/CardStatusWords.h"
#include "pkcs11/cards/CardTypes.h"

#include <algorithm>
#include <cstring>
#include <new>

// Drives an RSA-1024 card with short commands built on the shared card base. SelectFile leaves the
// size of the selected file in fileSize, and the reads and updates that follow work from it. File
// access verifies the PIN before it selects, as VerifyPin selects the application again. A key
// operation verifies the PIN, sends the RSA command through Compute and then collects the result
// with GET RESPONSE, whose length comes from the status word. The card does raw RSA, so PKCS#1
// padding is added and removed here in software.
const CardAtrEntry kProtonAtrs[] = {
    {"3B670000A52040101F----;3B6700007D2040343B----", nullptr, nullptr, 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

namespace
{

// Private-key computation is slow on a card, so it gets 3000 where the other commands here pass
// 500.
constexpr uint32_t kRsaTimeout = 3000;
constexpr uint64_t kAnswerRoom = 256;
// The block the card signs: PKCS#1 type 1 to the size of its 1024-bit keys.
constexpr uint64_t kSignBlock = 128;
// One control byte and seven bytes of value. Seven bytes hold 14 digits at two a byte, which is
// also the upper limit given to the PIN pad.
constexpr uint8_t kPinBlockLength = 8;
// The PIN pad's verification: ISO 9564 format 2 with 4 to 14 digits.
constexpr uint8_t kPinPadMode = READER_PINPAD_VERIFY | READER_PINPAD_FORMAT2;
// The minimum sits in the high byte and the maximum in the low byte: 4 << 8 | 14 is 0x040E. The
// shift binds tighter than the or.
constexpr uint16_t kPinPadDigits = 4 << 8 | 14;

// The length a GET RESPONSE asks for after an answer of 61xx / 9Fxx.
uint64_t Expected(uint16_t sw)
{
    // The low byte is the count, and zero stands for 256: 0x6180 gives 128 and 0x6100 gives 256. A
    // plain 0x9000 also gives 256, the full room.
    const uint64_t n = sw & 0xFF;
    return n == 0 ? kAnswerRoom : n;
}

} // namespace

CCardProton::CCardProton(CReader* cardReader, const uint8_t*, uint64_t) : CCard(cardReader)
{
    typeCode = CARD_TYPE_PROTON;
    manufacturer = "Proton";
    model = "Prisma EP";
    versionMajor = 0;
    versionMinor = 0;
    // The class of the card's own commands. VERIFY and GET RESPONSE pass class 00 themselves, and
    // SelectAID switches to 00 for its one command.
    classByte = 0x80;
    const uint64_t transfer = reader != nullptr && reader->maxTransfer != 0 ? reader->maxTransfer : 255;
    // The limit is applied before the cast, because 256 cut to one byte would be a chunk of 0. A
    // reader that takes 128 gives 128 for both chunks; one that names no size gives 255 and 192.
    readChunk = static_cast<uint8_t>(std::min<uint64_t>(transfer, 255));
    writeChunk = static_cast<uint8_t>(std::min<uint64_t>(transfer, 192));
}

CCardProton::~CCardProton() = default;

std::unique_ptr<CCard> CreateCardProton(CReader* reader, const uint8_t* atr, uint64_t atrLength)
{
    // The non-throwing new makes a failed allocation an empty pointer, so the caller has to test
    // the result.
    return std::unique_ptr<CCard>(new (std::nothrow) CCardProton(reader, atr, atrLength));
}

// ---- Commands ----------------------------------------------------------------------

CK_RV CCardProton::CheckStatusWord(uint16_t statusWord)
{
    return CardMapStatusWord(CardProtonStatusWords(), statusWord);
}

// ---- Mechanisms ------------------------------------------------------------------------

CK_RV CCardProton::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count)
{
    static const CK_MECHANISM_TYPE kRaw[] = {CKM_RSA_X_509};
    return ListAcceptedMechanisms(kRaw, 1, list, count);
}

CK_RV CCardProton::GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info)
{
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (mechanism != CKM_RSA_X_509)
        return CKR_MECHANISM_INVALID;
    *info = {1024, 1024, 0x67B01};
    return CKR_OK;
}

// ---- Selection ---------------------------------------------------------------------------

CK_RV CCardProton::SelectAID(const uint8_t* aid, uint64_t length, CardSpan* response)
{
    // The application is selected in the interindustry class, whatever the
    // class of the card's own commands.
    const uint8_t own = classByte;
    // SelectRememberedAid takes no class argument, so the member itself is changed for the call.
    // It is put back before the result is returned, on failure too, because later commands send
    // classByte.
    classByte = 0x00;
    const CK_RV rv = SelectRememberedAid(aid, length, response, 500);
    classByte = own;
    return rv;
}

CK_RV CCardProton::SelectFile(CardPath* path, CardSpan* response, CardSpan*)
{
    if (path == nullptr || (path->length != 0 && path->path == nullptr))
        return CKR_ARGUMENTS_BAD;
    // On these cards the application is selected again whatever the
    // reader.
    const SelectForm form = SelectFormOfPath(*path);
    if (form.inApplication)
        SelectAID(nullptr, 0, nullptr);
    uint8_t answer[kAnswerRoom + 2];
    uint64_t got = kAnswerRoom;
    uint16_t sw = 0;
    // SendCommand hands back the bare status word, so 6D00 can be recognised and retried before
    // any word is turned into an error.
    CK_RV rv = SendCommand(classByte, 0xA4, form.p1, 0x00, form.data, form.length, answer, &got, &sw, 500);
    if (rv == CKR_OK && sw == 0x6D00)
    {
        // The card forgot its application (after a reset by another
        // program): select it again and repeat once.
        SelectAID(nullptr, 0, nullptr);
        // The length is both room and result. The first attempt may have changed it, so the full
        // room is set again before the repeat.
        got = kAnswerRoom;
        rv = SendCommand(classByte, 0xA4, form.p1, 0x00, form.data, form.length, answer, &got, &sw, 500);
    }
    lastStatusWord = sw;
    // CompleteSelect gets the answer and its length by address and can still change both, so the
    // size below is read after it.
    if (rv != CKR_OK || (rv = CompleteSelect(0x00, form, sw, answer, &got)) != CKR_OK)
        return rv;
    if (got > 5)
    {
        CCardTlvReader fci(answer, got);
        const uint8_t* head = nullptr;
        fci.Take(6, &head);
        // The size is big-endian: bytes 01 40 give 320. More than five bytes of answer means the
        // six taken here are present.
        fileSize = static_cast<uint64_t>(head[4]) << 8 | head[5];
    }
    if (response != nullptr && response->data != nullptr)
    {
        // The caller's length is the room on entry and the copied count on return; a longer answer
        // is cut to fit.
        response->length = std::min(response->length, got);
        std::memcpy(response->data, answer, response->length);
    }
    return CKR_OK;
}

// ---- PIN -----------------------------------------------------------------------------------

uint8_t CCardProton::DigitCount(const uint8_t* value, uint64_t length)
{
    // The low nibble holds the later digit, so it is tested first. For 12 34 5F FF the last byte
    // adds two, 5F adds one and stops the loop: 8 - 3 = 5 digits. An empty value gives 0.
    uint64_t padding = 0;
    for (uint64_t i = length; i > 0; --i)
    {
        const uint8_t byte = value[i - 1];
        if ((byte & 0x0F) != 0x0F)
            break;
        ++padding;
        if ((byte & 0xF0) != 0xF0)
            break;
        ++padding;
    }
    return static_cast<uint8_t>(2 * length - padding);
}

CK_RV CCardProton::VerifyPin(PinRecord* pin)
{
    if (pin == nullptr)
        return CKR_ARGUMENTS_BAD;
    // These two types count as verified without a command, so callers can pass such a record and
    // carry on.
    if (pin->pinType == CARD_PIN_NONE || pin->pinType == CARD_PIN_SO)
        return CKR_OK;
    uint8_t block[kPinBlockLength] = {};
    if (reader != nullptr && reader->pinPadPresent != 0)
    {
        // The pad mode is cleared while the application is selected and set after it, so that it
        // applies to the VERIFY and not to the SELECT.
        reader->pinPadFlags = 0;
        SelectAID(nullptr, 0, nullptr);
        reader->pinPadFlags = kPinPadMode;
        reader->pinDigits = kPinPadDigits;
        block[0] = 0x20;
    }
    else
    {
        SelectAID(nullptr, 0, nullptr);
        // A value 12 34 followed by FF bytes has four digits and gives 0x24. The cap of 64 bytes
        // keeps the count at 128 or less, so the sum fits one byte.
        block[0] = static_cast<uint8_t>(0x20 + DigitCount(pin->value, std::min<uint64_t>(pin->length, 64)));
    }
    std::memcpy(block + 1, pin->value, kPinBlockLength - 1);
    uint16_t sw = 0;
    // The mark covers this one command. No return lies between setting and clearing it, and the
    // block is wiped whether the card accepts the PIN or not.
    sensitiveCommand = 1;
    const CK_RV rv =
        SendMapped(0x00, 0x20, 0x00, pin->reference, block, sizeof block, nullptr, nullptr, &sw, 500);
    sensitiveCommand = 0;
    SecureWipe(block, sizeof block);
    return rv;
}

CK_RV CCardProton::ChangePin(PinRecord*, PinRecord*)
{
    TraceWrite("CardProton - Change pin not supported");
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CCardProton::UnlockPin(PinRecord*, PinRecord*)
{
    TraceWrite("CardProton - Unlock pin not supported");
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// ---- Files ---------------------------------------------------------------------------------

CK_RV CCardProton::ReadFile(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t tlvCount)
{
    if (path == nullptr || output == nullptr || (output->length != 0 && output->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    // The PIN goes first: its VERIFY selects the application again, which
    // leaves no file selected.
    CK_RV rv = CKR_OK;
    if (pin != nullptr && pin->pinType != CARD_PIN_NONE && (rv = VerifyPinWithStatus(pin)) != CKR_OK)
        return rv;
    // Besides choosing the file, this sets the fileSize that the read below is given.
    if ((rv = SelectFile(path, nullptr, nullptr)) != CKR_OK)
        return rv;
    return ReadBinaryInPieces(classByte, path->reference, fileSize, readChunk, output, tlvCount, 500);
}

CK_RV CCardProton::UpdateBinary(uint64_t offset, const uint8_t* data, uint64_t length)
{
    return UpdateBinaryInPieces(classByte, offset, data, length, fileSize, writeChunk, 500);
}

CK_RV CCardProton::WriteFile(CardPath* path, const CardSpan* data, PinRecord* pin)
{
    if (path == nullptr || data == nullptr || (data->length != 0 && data->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    // The PIN goes first: its VERIFY selects the application again, which
    // would leave no file selected for the update.
    CK_RV rv = CKR_OK;
    if (pin != nullptr && (rv = VerifyPinWithStatus(pin)) != CKR_OK)
    {
        TraceWrite("CardProton - Failed to verify pin");
        return rv;
    }
    if ((rv = SelectFile(path, nullptr, nullptr)) != CKR_OK)
    {
        TraceWrite("CardProton - Failed to select file");
        return rv;
    }
    // The path's reference serves as the offset in the file at which writing starts.
    rv = UpdateBinary(path->reference, data->data, data->length);
    if (rv != CKR_OK)
        TraceWrite("CardProton - Failed to write");
    return rv;
}

// ---- Keys ------------------------------------------------------------------------------------

uint8_t CCardProton::GetKeyReference(const CardPath* key)
{
    // For the path 3F 00 50 15 4B 01 the reference is 01. Without path bytes the base class
    // decides.
    if (key != nullptr && key->length != 0 && key->path != nullptr)
        return key->path[key->length - 1];
    return CCard::GetKeyReference(key);
}

CK_RV CCardProton::Compute(const CardPath* key, const uint8_t* data, uint64_t length, uint16_t* sw)
{
    // No output is requested; the card keeps the result and *sw tells its length. GET RESPONSE has
    // to be the next command, as another one in between would lose the result.
    const CK_RV rv = SendMapped(classByte, 0x54, 0x00, GetKeyReference(key), data, length, nullptr, nullptr,
                                sw, kRsaTimeout);
    if (rv != CKR_OK)
        TraceWrite("CardProton - Failed to perform security operation");
    return rv;
}

CK_RV CCardProton::Decrypt(CK_MECHANISM_TYPE mechanism, uint64_t, CardPath* key, PinRecord* pin,
                           const CardSpan* input, CardSpan* output)
{
    if (key == nullptr || input == nullptr || output == nullptr ||
        (input->length != 0 && input->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = pin != nullptr ? VerifyPinWithStatus(pin) : CKR_OK;
    if (rv != CKR_OK)
    {
        TraceWrite("CardProton - Failed to verify pin");
        return rv;
    }
    uint16_t sw = 0;
    if ((rv = Compute(key, input->data, input->length, &sw)) != CKR_OK)
        return rv;
    CBuffer result;
    if ((rv = result.Reserve(kAnswerRoom)) != CKR_OK)
        return rv;
    uint64_t got = Expected(sw);
    // The answer is the decrypted text, so this fetch is marked as sensitive too.
    sensitiveCommand = 1;
    rv = SendMapped(0x00, 0xC0, 0x00, 0x00, nullptr, 0, result.data, &got, &sw, 500);
    sensitiveCommand = 0;
    if (rv != CKR_OK)
    {
        TraceWrite("CardProton - Failed to get data");
        return rv;
    }
    result.length = std::min<uint64_t>(got, result.capacity);
    if (mechanism == CKM_RSA_PKCS && (rv = Pkcs1Decode(result, kPkcs1BlockEncryption)) != CKR_OK)
    {
        TraceWrite("CardProton - Failed to remove PKCS1 padding");
        return rv;
    }
    // The room is checked after the padding is gone, so the output has to hold the plain text and
    // not the whole 128-byte block.
    if (result.length > output->length)
    {
        TraceWrite("CardProton - Data buffer too small");
        return CKR_BUFFER_TOO_SMALL;
    }
    if (result.length != 0)
        std::memcpy(output->data, result.data, result.length);
    output->length = result.length;
    return CKR_OK;
}

CK_RV CCardProton::Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
                        CardSpan* output)
{
    if (key == nullptr || input == nullptr || output == nullptr ||
        (input->length != 0 && input->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    CBuffer block;
    // Padding works on a copy, which leaves the caller's input unchanged.
    CK_RV rv = block.Assign(input->data, input->length);
    if (rv != CKR_OK)
        return rv;
    // An input of 35 bytes becomes 00 01, 90 bytes FF, 00 and the input, 128 in all. The longest
    // input that fits is 117 bytes. Under other mechanisms the input goes to the card as it is.
    if (mechanism == CKM_RSA_PKCS && (rv = Pkcs1Encode(block, kSignBlock, kPkcs1BlockSignature)) != CKR_OK)
    {
        // Input that does not fit the block is refused: signing it
        // unpadded would give a value that is no PKCS#1 signature.
        TraceWrite("CardProton - Failed to add padding");
        return rv == CKR_HOST_MEMORY ? rv : CKR_DATA_LEN_RANGE;
    }
    if (pin != nullptr && (rv = VerifyPinWithStatus(pin)) != CKR_OK)
    {
        TraceWrite("CardProton - Failed to verify pin");
        return rv;
    }
    uint16_t sw = 0;
    if ((rv = Compute(key, block.data, block.length, &sw)) != CKR_OK)
        return rv;
    uint64_t got = Expected(sw);
    // The announced length is checked first because the signature is fetched straight into the
    // caller's buffer.
    if (got > output->length)
    {
        TraceWrite("CardProton - Signature buffer too small");
        return CKR_BUFFER_TOO_SMALL;
    }
    rv = SendMapped(0x00, 0xC0, 0x00, 0x00, nullptr, 0, output->data, &got, &sw, 500);
    if (rv != CKR_OK)
    {
        TraceWrite("CardProton - Failed to get signature");
        return rv;
    }
    output->length = got;
    return CKR_OK;
}
