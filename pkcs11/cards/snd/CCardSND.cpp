// The SND (CosmopolIC) driver (see CCardSND.h).
#include "pkcs11/cards/snd/CCardSND.h"

#include "der/crypto/CachedCardClient.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CBuffer.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/CCardTlvReader.h"
#include "pkcs11/cards/CardSettings.h"
#include "pkcs11/cards/CardStatusWords.h"
#include "pkcs11/cards/CardTypes.h"

#include <algorithm>
#include <cstring>
#include <new>

// Drives the card by selecting a file, verifying a PIN where one is given, and then reading,
// writing or running an RSA operation. SelectFile records the file's size in fileSize, which the
// read and update calls depend on, so it has to come first. A successfully verified PIN 1 is kept
// in rememberedPin and presented again before PIN 2. Status words are mapped by the driver's own
// table ahead of the common one. Reading the key directory yields a PKCS#15 replacement built from
// a template and the card's own identifiers.
const CardAtrEntry kSndAtrs[] = {
    {"806952D904000000000106829000;806952D90400000000010A829000;"
     "3B1E96806977E303--------0-0A--9000;3B1E968069084851--------0-0A--9000",
     nullptr, nullptr, 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

namespace
{

// The RSA commands get this longer limit; the other commands here pass 500.
constexpr uint32_t kRsaTimeout = 3000;
constexpr uint64_t kAnswerRoom = 256;
constexpr uint64_t kLargestBlock = 256;
// A short command carries at most 255 data bytes, so a 256-byte block is sent as 255 and 1.
constexpr uint64_t kFirstPart = 255;
// The PIN value of the cache the driver takes: 1 to 63 bytes.
constexpr size_t kCachedPinMax = 63;

// Where the card answers otherwise than the ISO table of the card base.
// 9x00 is success but for 9400; 9Fxx only with SW2 00.
constexpr CardStatusWordRow kSndStatusWords[] = {
    {0x9400, 0xFFFF, CKR_DEVICE_ERROR, "No EF selected"},
    {0x9000, 0xF0FF, CKR_OK, "Success"},
    {0x9F00, 0xFF00, CKR_DEVICE_ERROR, "Response bytes available"},
    {0x63C0, 0xFFFF, CKR_PIN_LOCKED, "No tries left"},
    {0x6981, 0xFFFF, CARD_RV_OBJECT_EXISTS, "Command incompatible with the file structure"},
};

// The PKCS#15 private-key directory of the card's two RSA-1024 keys: "key
// aut + enc" (PIN 1, decipher and sign, key file 4B01) and "key sign"
// (user consent, non-repudiation, key file 4B02).  The identifiers are
// filled in from the card's own directory.
const uint8_t kPrkdfTemplate[SND_PRKDF_SIZE] = {
    0x30, 0x46, 0x30, 0x16, 0x0C, 0x0D, 0x6B, 0x65, 0x79, 0x20, 0x61, 0x75, 0x74, 0x20, 0x2B, 0x20,
    0x65, 0x6E, 0x63, 0x03, 0x02, 0x07, 0x80, 0x04, 0x01, 0x01, 0x30, 0x1E, 0x04, 0x14, 0x11, 0x11,
    0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
    0x11, 0x11, 0x03, 0x02, 0x02, 0x74, 0x03, 0x02, 0x03, 0xB8, 0xA1, 0x0C, 0x30, 0x0A, 0x30, 0x04,
    0x04, 0x02, 0x4B, 0x01, 0x02, 0x02, 0x04, 0x00, 0x30, 0x55, 0x30, 0x24, 0x0C, 0x08, 0x6B, 0x65,
    0x79, 0x20, 0x73, 0x69, 0x67, 0x6E, 0x03, 0x02, 0x07, 0x80, 0x02, 0x01, 0x01, 0x30, 0x11, 0x30,
    0x0F, 0x03, 0x02, 0x05, 0x20, 0xA2, 0x09, 0x04, 0x01, 0x02, 0x04, 0x01, 0x04, 0x04, 0x01, 0x05,
    0x30, 0x1F, 0x04, 0x14, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22,
    0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x03, 0x03, 0x06, 0x00, 0x40, 0x03, 0x02, 0x03,
    0xB8, 0xA1, 0x0C, 0x30, 0x0A, 0x30, 0x04, 0x04, 0x02, 0x4B, 0x02, 0x02, 0x02, 0x04, 0x00,
};
// Where the identifiers lie: in the template, and in the card's directory.
constexpr uint64_t kFirstIdAt = 30;
// The first identifier lies at offset 30 in both layouts, the second at 116 in the template but at
// 121 in the card's file. A change to the template must keep these offsets in step.
constexpr uint64_t kSecondIdAt = 116;
constexpr uint64_t kCardFirstIdAt = 30;
constexpr uint64_t kCardSecondIdAt = 121;

// Rounds down to a multiple of four: 255 becomes 252, 192 stays. The argument must fit a byte,
// which the callers ensure by their limits.
uint8_t WholeWords(uint64_t n)
{
    return static_cast<uint8_t>(n & ~static_cast<uint64_t>(3));
}

} // namespace

CCardSND::CCardSND(CReader* cardReader, const uint8_t*, uint64_t) : CCard(cardReader)
{
    typeCode = CARD_TYPE_SND;
    manufacturer = "Oberthur";
    model = "CosmopolIC";
    versionMajor = 2;
    versionMinor = 40;
    classByte = 0x00;
    // Without a reader, or with one that states no limit, 255 is assumed, which gives chunks of
    // 252 for reading and 192 for writing.
    const uint64_t transfer = reader != nullptr && reader->maxTransfer != 0 ? reader->maxTransfer : 255;
    readChunk = WholeWords(std::min<uint64_t>(transfer, 252));
    writeChunk = WholeWords(std::min<uint64_t>(transfer, 192));
}

CCardSND::~CCardSND()
{
    ForgetPin();
}

std::unique_ptr<CCard> CreateCardSND(CReader* reader, const uint8_t* atr, uint64_t atrLength)
{
    // Yields an empty pointer when there is no memory.
    return std::unique_ptr<CCard>(new (std::nothrow) CCardSND(reader, atr, atrLength));
}

// ---- Commands ----------------------------------------------------------------------

CK_RV CCardSND::CheckStatusWord(uint16_t statusWord)
{
    // In the table, 9400 has to stand before the 9x00 row, since 9400 masked with F0FF is 9000 and
    // would count as success.
    return CardMapStatusWord(kSndStatusWords, statusWord);
}

// Sends one or two PIN values as a single data field. When memory runs out nothing is sent and sw
// stays as it was, so callers that look at it set it to 0 first.
CK_RV CCardSND::PinCommand(uint8_t cla, uint8_t ins, uint8_t p2, const PinRecord* first,
                           const PinRecord* second, uint16_t* sw)
{
    const uint64_t firstLength = std::min<uint64_t>(first->length, CARD_PIN_VALUE_MAX);
    const uint64_t secondLength =
        second != nullptr ? std::min<uint64_t>(second->length, CARD_PIN_VALUE_MAX) : 0;
    CBuffer block;
    // Room for both values is reserved before either is appended; this is the one step whose
    // failure is checked.
    if (block.Reserve(firstLength + secondLength) != CKR_OK)
        return CKR_HOST_MEMORY;
    block.Append(first->value, firstLength);
    if (second != nullptr)
        block.Append(second->value, secondLength);
    sensitiveCommand = 1;
    const CK_RV rv = SendMapped(cla, ins, 0x00, p2, block.data, block.length, nullptr, nullptr, sw, 500);
    sensitiveCommand = 0;
    return rv;
}

// ---- Mechanisms ------------------------------------------------------------------------

CK_RV CCardSND::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count)
{
    static const CK_MECHANISM_TYPE kRaw[] = {CKM_RSA_X_509};
    return ListAcceptedMechanisms(kRaw, 1, list, count);
}

CK_RV CCardSND::GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info)
{
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Raw RSA alone is offered, from 1024 to 2048 bits; the upper bound matches the 256-byte limit
    // in Decrypt.
    if (mechanism != CKM_RSA_X_509)
        return CKR_MECHANISM_INVALID;
    *info = {1024, 2048, 0x67B01};
    return CKR_OK;
}

// ---- Selection ---------------------------------------------------------------------------

CK_RV CCardSND::SelectAID(const uint8_t* aid, uint64_t length, CardSpan* response)
{
    // SelectFile passes a null identifier of length 0 to have the application selected again.
    return SelectRememberedAid(aid, length, response, 500);
}

// On success the answer is copied out as far as the caller's buffer reaches, and fileSize
// describes the selected file.
CK_RV CCardSND::SelectFile(CardPath* path, CardSpan* response, CardSpan*)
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
    // The unmapped call is used because CompleteSelect needs the raw status word to finish the
    // selection.
    CK_RV rv = SendCommand(classByte, 0xA4, form.p1, 0x00, form.data, form.length, answer, &got, &sw, 500);
    lastStatusWord = sw;
    if (rv != CKR_OK || (rv = CompleteSelect(classByte, form, sw, answer, &got)) != CKR_OK)
        return rv;
    // Cleared first, so that an answer without a size does not leave the size of the file selected
    // before.
    fileSize = 0;
    CCardTlvReader fci(answer, got);
    const uint8_t* head = nullptr;
    // The size is expected as tag 80, length 02, right after a two-byte outer header: 80 02 01 F4
    // gives 500.
    if (got > 5 && fci.Take(6, &head) && head[2] == 0x80 && head[3] == 0x02)
        fileSize = static_cast<uint64_t>(head[4]) << 8 | head[5];
    if (response != nullptr && response->data != nullptr)
    {
        // A short buffer receives a truncated answer and is not an error.
        response->length = std::min(response->length, got);
        std::memcpy(response->data, answer, response->length);
    }
    return CKR_OK;
}

// ---- PINs ------------------------------------------------------------------------------------

uint64_t CCardSND::GetPinStatus(const PinRecord* pin, bool askCard)
{
    if (pin == nullptr)
        return 255;
    const uint64_t cached = CCard::GetPinStatus(pin, false);
    if (cached != 255 && !askCard)
        return cached;
    uint16_t sw = 0;
    // VERIFY without data asks for the counter and presents no PIN.
    SendMapped(classByte, 0x20, 0x00, pin->reference, nullptr, 0, nullptr, nullptr, &sw, 500);
    // 63C2 gives 2 and 63C0 gives 0; an answer without a count is stored as 3.
    const uint64_t tries = (sw & 0xFFF0) == 0x63C0 ? (sw & 0x0F) : 3;
    SetPinStatus(pin, tries);
    return tries;
}

void CCardSND::ForgetPin()
{
    rememberedPin.SetValue(nullptr, 0);
    rememberedPin.pinType = CARD_PIN_NONE;
    rememberedPin.reference = 0;
}

// Fills rememberedPin from the cache, looked up by serial number, if single sign-on caching is
// enabled. On a miss rememberedPin stays as it was.
void CCardSND::LoadCachedPin()
{
    if (!CardGlobalSettings().singleSignOnPinCache.load() || serialNumber.length == 0)
        return;
    uint8_t* data = nullptr;
    size_t size = 0;
    if (!HelperCachedCardRequest(reinterpret_cast<const char*>(serialNumber.data), serialNumber.length,
                                 CACHED_CARD_PIN, &data, &size))
        return;
    // An empty value or one above 63 bytes is ignored, but its buffer is still wiped and released
    // below.
    if (data != nullptr && size >= 1 && size <= kCachedPinMax)
    {
        rememberedPin.pinType = CARD_PIN_USER1;
        rememberedPin.reference = 1;
        rememberedPin.SetValue(data, size);
        TraceWrite("CardSND - PIN 1 taken from the cache");
    }
    if (data != nullptr)
        SecureWipe(data, size);
    delete[] data;
}

// For PIN 2 this first verifies PIN 1, if one is remembered or cached; with neither, PIN 2 is sent
// directly. The nested call cannot nest further, because a remembered record has type
// CARD_PIN_USER1.
CK_RV CCardSND::VerifyPin(PinRecord* pin)
{
    if (pin == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = CKR_OK;
    if (pin->pinType == CARD_PIN_USER2)
    {
        if (!HasRememberedPin())
            LoadCachedPin();
        if (HasRememberedPin())
        {
            // The card takes PIN 2 only after PIN 1.
            PinRecord first = rememberedPin;
            // A copy is verified because a refusal runs ForgetPin, which would otherwise clear the
            // very record in use.
            rv = VerifyPin(&first);
        }
    }
    // If PIN 1 was refused, PIN 2 is not sent and loses no try; the caller gets the result of PIN
    // 1.
    if (rv == CKR_OK && pin->pinType != CARD_PIN_NONE)
    {
        uint16_t sw = 0;
        rv = PinCommand(classByte, 0x20, pin->reference, pin, nullptr, &sw);
        // A PIN 1 that the card refuses is dropped, or every later PIN 2 verification would
        // present it again and cost another try.
        if (pin->pinType == CARD_PIN_USER1)
        {
            if (rv == CKR_OK)
            {
                if (&rememberedPin != pin)
                    rememberedPin = *pin;
            }
            else
                ForgetPin();
        }
    }
    // The card's counter may have moved either way, so the stored count goes back to unknown.
    SetPinStatus(pin, 255);
    return rv;
}

CK_RV CCardSND::ChangePin(PinRecord* oldPin, PinRecord* newPin)
{
    if (oldPin == nullptr || newPin == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The old PIN is verified on its own first; if that fails, the change command is not sent.
    CK_RV rv = VerifyPinWithStatus(oldPin);
    if (rv != CKR_OK)
        return rv;
    uint16_t sw = 0;
    rv = PinCommand(0x80, 0x24, oldPin->reference, oldPin, newPin, &sw);
    // The remembered value is the old PIN and would be refused at the next PIN 2 verification.
    if (rv == CKR_OK && oldPin->pinType == CARD_PIN_USER1)
        ForgetPin();
    return rv;
}

CK_RV CCardSND::UnlockPin(PinRecord* unblock, PinRecord* newPin)
{
    if (unblock == nullptr || newPin == nullptr)
        return CKR_ARGUMENTS_BAD;
    uint16_t sw = 0;
    CK_RV rv = PinCommand(0x80, 0x22, newPin->reference, unblock, newPin, &sw);
    // These two status words override the mapped result; other answers keep what PinCommand
    // returned.
    if (sw == 0x6A80)
        rv = CKR_PIN_INVALID;
    else if (sw == 0x6985)
        rv = CKR_FUNCTION_FAILED;
    SetPinStatus(newPin, 255);
    return rv;
}

// ---- Files ---------------------------------------------------------------------------------

bool CCardSND::ReplaceKeyDirectory(uint8_t* data, uint64_t* length)
{
    // The exact size is the test for the card's own layout. With any other length the data stays
    // untouched and false is returned.
    if (data == nullptr || length == nullptr || *length != SND_KEY_DIRECTORY_SIZE)
        return false;
    uint8_t first[SND_KEY_ID_SIZE];
    uint8_t second[SND_KEY_ID_SIZE];
    // Both identifiers are saved before the template overwrites the buffer they lie in.
    std::memcpy(first, data + kCardFirstIdAt, sizeof first);
    std::memcpy(second, data + kCardSecondIdAt, sizeof second);
    std::memcpy(data, kPrkdfTemplate, sizeof kPrkdfTemplate);
    std::memcpy(data + kFirstIdAt, first, sizeof first);
    std::memcpy(data + kSecondIdAt, second, sizeof second);
    // The template is shorter than the card's directory, so the rest is zeroed and the length
    // reduced to match.
    std::memset(data + SND_PRKDF_SIZE, 0, SND_KEY_DIRECTORY_SIZE - SND_PRKDF_SIZE);
    *length = SND_PRKDF_SIZE;
    return true;
}

CK_RV CCardSND::ReadFile(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t tlvCount)
{
    if (path == nullptr || output == nullptr || (output->length != 0 && output->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = SelectFile(path, nullptr, nullptr);
    if (rv != CKR_OK)
        return rv;
    // Verification follows selection and precedes the first read; a record of type CARD_PIN_NONE
    // is passed over.
    if (pin != nullptr && pin->pinType != CARD_PIN_NONE && (rv = VerifyPinWithStatus(pin)) != CKR_OK)
        return rv;
    rv = ReadBinaryInPieces(classByte, path->reference, fileSize, readChunk, output, tlvCount, 500);
    // Applies to file 4401 alone, and only when the read returned the whole directory.
    if (rv == CKR_OK && path->length == 2 && path->path[0] == 0x44 && path->path[1] == 0x01 &&
        ReplaceKeyDirectory(output->data, &output->length))
        TraceWrite("CardSND - Key directory replaced by its PKCS#15 form");
    return rv;
}

CK_RV CCardSND::ReadPublicKey(CardPath*, CardKeyRecord*)
{
    return CKR_FUNCTION_FAILED;
}

CK_RV CCardSND::UpdateBinary(uint64_t offset, const uint8_t* data, uint64_t length)
{
    // Relies on fileSize from the last SelectFile, so the target file must already be selected.
    return UpdateBinaryInPieces(classByte, offset, data, length, fileSize, writeChunk, 500);
}

CK_RV CCardSND::WriteFile(CardPath* path, const CardSpan* data, PinRecord* pin)
{
    if (path == nullptr || data == nullptr || (data->length != 0 && data->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = SelectFile(path, nullptr, nullptr);
    if (rv != CKR_OK)
    {
        TraceWrite("CardSND - Failed to select file");
        return rv;
    }
    if (pin != nullptr && (rv = VerifyPinWithStatus(pin)) != CKR_OK)
    {
        TraceWrite("CardSND - Failed to verify pin");
        return rv;
    }
    // The path's reference serves as the byte offset at which writing starts.
    rv = UpdateBinary(path->reference, data->data, data->length);
    if (rv != CKR_OK)
        TraceWrite("CardSND - Failed to write");
    return rv;
}

// ---- Keys ------------------------------------------------------------------------------------

CK_RV CCardSND::Decrypt(CK_MECHANISM_TYPE, uint64_t, CardPath* key, PinRecord* pin, const CardSpan* input,
                        CardSpan* output)
{
    if (key == nullptr || input == nullptr || output == nullptr ||
        (input->length != 0 && input->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    // The result may be as long as the input, so that much room is required before anything is
    // sent to the card.
    if (output->length < input->length)
    {
        TraceWrite("CardSND - Response buffer to small");
        return CKR_BUFFER_TOO_SMALL;
    }
    output->length = input->length;
    CK_RV rv = SelectFile(key, nullptr, nullptr);
    if (rv != CKR_OK)
    {
        TraceWrite("CardSND - Failed to select file");
        return rv;
    }
    if (pin != nullptr && (rv = VerifyPinWithStatus(pin)) != CKR_OK)
    {
        TraceWrite("CardSND - Failed to verify pin");
        return rv;
    }
    if (input->length > kLargestBlock)
    {
        TraceWrite("CardSND - Key length not supported");
        return CKR_FUNCTION_FAILED;
    }
    uint16_t sw = 0;
    // P2 tells the card which part it gets: 01 for the first 255 bytes, 02 for the last byte, and
    // 00 for a smaller block sent whole, such as 128 bytes.
    if (input->length == kLargestBlock)
    {
        rv = SendMapped(0x80, 0xDA, 0x01, 0x01, input->data, kFirstPart, nullptr, nullptr, &sw, kRsaTimeout);
        if (rv != CKR_OK)
        {
            TraceWrite("CardSND - Failed to compute RSA (first)");
            return rv;
        }
        rv = SendMapped(0x80, 0xDA, 0x01, 0x02, input->data + kFirstPart, input->length - kFirstPart, nullptr,
                        nullptr, &sw, kRsaTimeout);
        if (rv != CKR_OK)
        {
            TraceWrite("CardSND - Failed to compute RSA (second)");
            return rv;
        }
    }
    else if ((rv = SendMapped(0x80, 0xDA, 0x01, 0x00, input->data, input->length, nullptr, nullptr, &sw,
                              kRsaTimeout)) != CKR_OK)
    {
        TraceWrite("CardSND - Failed to compute RSA");
        return rv;
    }
    // The RSA commands return no data themselves; the result is fetched here. It may be decrypted
    // plaintext, so this command is marked sensitive.
    uint64_t got = output->length;
    sensitiveCommand = 1;
    rv = SendMapped(classByte, 0xC0, 0x00, 0x00, nullptr, 0, output->data, &got, &sw, 500);
    sensitiveCommand = 0;
    if (rv != CKR_OK)
    {
        TraceWrite("CardSND - Failed to get computed data");
        return rv;
    }
    // Set to the count received, which may be below the input length stored earlier.
    output->length = got;
    return CKR_OK;
}

CK_RV CCardSND::Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
                     CardSpan* output)
{
    // Signing uses the same raw private-key operation. No padding is added here, so the input must
    // already be the complete block.
    return Decrypt(mechanism, 0, key, pin, input, output);
}
