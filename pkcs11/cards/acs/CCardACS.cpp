// The ACS driver: construction, mechanisms, serial number, selection, PIN
// commands, reads and the RSA computations (see CCardACS.h).
#include "pkcs11/cards/acs/CCardACS.h"

#include "der/crypto/RsaPadding.h"
#include "foundation/helper/Encoding.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CBuffer.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/CCardTlvReader.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace
{

constexpr uint32_t kTimeout = 500;
constexpr uint32_t kSelectTimeout = 1000;
constexpr uint32_t kRsaTimeout = 3000;
constexpr uint8_t kOwnClass = 0xC0;
constexpr uint64_t kCplcLength = 0x2D;
// The chip identity within the CPLC answer (after 9F 7F and its length).
constexpr uint64_t kCplcSerialAt = 15;
constexpr uint64_t kCplcSerialLength = 8;
constexpr uint64_t kSerialCharacters = 16;
constexpr uint64_t kReadPiece = 255;
// The room in output from which Decrypt sends the cryptogram in two commands: a 256-byte block
// exceeds the 255 bytes of data that a short APDU carries.
constexpr uint64_t kHalvesFrom = 256;

// The family's rows; everything else as the ISO table of the card base.
constexpr CardStatusWordRow kAcsStatusWords[] = {
    {0x6981, 0xFFFF, CARD_RV_OBJECT_EXISTS, "File already exists"},
};

constexpr CK_MECHANISM_TYPE kMechanisms[] = {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS, CKM_RSA_X_509};
constexpr CK_ULONG kMechanismCount = sizeof kMechanisms / sizeof kMechanisms[0];

// The two bytes of a key reference: R0 the key number, R1 the size class.
uint8_t KeyNumber(const CardPath* key)
{
    // A reference of 0x0281 gives key number 0x81 here and size class 0x02 below.
    return static_cast<uint8_t>(key->reference & 0xFF);
}

uint8_t SizeClass(const CardPath* key)
{
    return static_cast<uint8_t>(key->reference >> 8 & 0xFF);
}

} // namespace

const CardAtrEntry kAcsAtrs[] = {
    {"3B959540FFAE01030000", nullptr, nullptr, 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

std::span<const CardStatusWordRow> CardAcsStatusWords()
{
    return kAcsStatusWords;
}

CCardACS::CCardACS(CReader* cardReader) : CCard(cardReader)
{
    typeCode = CARD_TYPE_ACS;
    manufacturer = "Axalto";
    model = "ACS";
    versionMajor = 1;
    versionMinor = 0;
}

std::unique_ptr<CCard> CreateCardACS(CReader* reader, const uint8_t*, uint64_t)
{
    return std::unique_ptr<CCard>(new (std::nothrow) CCardACS(reader));
}

CK_RV CCardACS::CheckStatusWord(uint16_t statusWord)
{
    return CardMapStatusWord(kAcsStatusWords, statusWord);
}

// Sends one command through SendCommand and turns its status word into a return code. A failed
// exchange is returned before any mapping. Callers that need the raw word, such as 61xx with its
// count of waiting bytes, read it from *sw after CKR_OK, so sw must not be null.
CK_RV CCardACS::Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                        uint64_t dataLength, uint8_t* output, uint64_t* outputLength, uint16_t* sw,
                        uint32_t timeout)
{
    *sw = 0;
    const CK_RV rv = SendCommand(cla, ins, p1, p2, data, dataLength, output, outputLength, sw, timeout);
    if (rv != CKR_OK)
        return rv;
    return CheckStatusWord(*sw);
}

// ---- Mechanisms and identity ----------------------------------------------------------

CK_RV CCardACS::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count)
{
    if (count == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (list == nullptr)
    {
        *count = kMechanismCount;
        return CKR_OK;
    }
    if (*count < kMechanismCount)
    {
        *count = kMechanismCount;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(kMechanisms, kMechanisms + kMechanismCount, list);
    *count = kMechanismCount;
    return CKR_OK;
}

CK_RV CCardACS::GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info)
{
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN)
        *info = {512, 2048, CKF_HW | CKF_GENERATE_KEY_PAIR};
    else if (mechanism == CKM_RSA_PKCS)
        *info = {512, 2048, 0x67B01};
    else
        return CKR_MECHANISM_INVALID;
    return CKR_OK;
}

CK_RV CCardACS::GetAppletVersion(uint8_t* version)
{
    uint8_t answer[2] = {};
    uint64_t got = sizeof answer;
    uint16_t sw = 0;
    const CK_RV rv = Command(kOwnClass, 0xE6, 0x00, 0x00, nullptr, 0, answer, &got, &sw, kTimeout);
    const uint8_t* bytes = nullptr;
    CCardTlvReader in(answer, got);
    if (rv != CKR_OK || !in.Take(2, &bytes))
    {
        TraceWrite("CardACS - Failed to get version");
        return rv != CKR_OK ? rv : CKR_DEVICE_ERROR;
    }
    SetVersion(bytes[0], bytes[1]);
    if (version != nullptr)
        std::memcpy(version, bytes, 2);
    return CKR_OK;
}

CK_RV CCardACS::GetSerialNumber(char* text, uint64_t* length)
{
    if (text == nullptr || length == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (*length < kSerialCharacters)
        return CKR_OK;
    uint8_t cplc[kCplcLength] = {};
    uint64_t got = sizeof cplc;
    uint16_t sw = 0;
    const CK_RV rv = Command(0x80, 0xCA, 0x9F, 0x7F, nullptr, 0, cplc, &got, &sw, kTimeout);
    CCardTlvReader in(cplc, got);
    const uint8_t* serial = nullptr;
    // Needs at least 23 bytes, 15 skipped and 8 taken; a shorter answer with a good status becomes
    // CKR_DEVICE_ERROR.
    if (rv != CKR_OK || !in.Take(kCplcSerialAt) || !in.Take(kCplcSerialLength, &serial))
    {
        TraceWrite("CardACS - Failed to get CPLC data");
        return rv != CKR_OK ? rv : CKR_DEVICE_ERROR;
    }
    HexEncode(serial, kCplcSerialLength, text, static_cast<size_t>(*length));
    *length = kSerialCharacters;
    return CKR_OK;
}

// ---- Selection ------------------------------------------------------------------------

CK_RV CCardACS::SelectAID(const uint8_t* aid, uint64_t length, CardSpan* response)
{
    uint8_t answer[256];
    uint64_t got = sizeof answer;
    uint16_t sw = 0;
    const CK_RV rv = Command(0x00, 0xA4, 0x04, 0x00, aid, length, answer, &got, &sw, kTimeout);
    if (rv != CKR_OK)
    {
        TraceWrite("CardACS - Failed to select AID");
        return rv;
    }
    if (response != nullptr && response->data != nullptr)
    {
        // On entry response->length is the room, on return the bytes copied; a longer answer is
        // cut without an error.
        const uint64_t copied = std::min(got, response->length);
        std::memcpy(response->data, answer, copied);
        response->length = copied;
    }
    return CKR_OK;
}

// Selects a file by its two-byte id and notes its size. The card either answers with the file
// information at once or announces it with 9Fxx or 61xx, and then a second command fetches it.
// Both ways end in the same parsing, so fileSize and response are filled alike.
CK_RV CCardACS::SelectFile(CardPath* path, CardSpan* response, CardSpan*)
{
    // Cleared first, so that a failed selection does not leave the size of the file selected
    // before.
    fileSize = 0;
    if (path == nullptr || path->path == nullptr)
        return CKR_ARGUMENTS_BAD;
    const uint8_t* id = path->path;
    uint64_t idLength = path->length;
    // 3F 00 50 15 becomes 50 15; a path of just 3F 00 is sent as it is, and whatever is then not
    // two bytes long is refused.
    if (idLength == 4 && id[0] == 0x3F && id[1] == 0x00)
    {
        id += 2;
        idLength = 2;
    }
    if (idLength != 2)
    {
        TraceWrite("CardACS - Bad file path (not 2 bytes)");
        return CKR_DEVICE_ERROR;
    }
    uint8_t answer[256];
    uint64_t got = sizeof answer;
    uint16_t sw = 0;
    CK_RV rv = Command(kOwnClass, 0xA4, 0x00, 0x00, id, 2, answer, &got, &sw, kSelectTimeout);
    if (rv != CKR_OK)
    {
        TraceWrite("CardACS - Failed to select file");
        return rv;
    }
    if ((sw >> 8) == 0x9F || (sw >> 8) == 0x61)
    {
        // The low byte counts the bytes waiting: 9F 1C asks for 28. Zero stands for 256, which is
        // just the size of answer.
        got = (sw & 0xFF) != 0 ? (sw & 0xFF) : 256;
        rv = Command(0x00, 0xC0, 0x00, 0x00, nullptr, 0, answer, &got, &sw, kTimeout);
        if (rv != CKR_OK)
        {
            TraceWrite("CardACS - Failed to get response");
            return rv;
        }
    }
    // The file information: its size big-endian in bytes 2 and 3.
    CCardTlvReader in(answer, got);
    const uint8_t* size = nullptr;
    // Bytes 01 F4 give 500. An answer of five bytes or fewer leaves fileSize at 0, though the
    // selection succeeds.
    if (got > 5 && in.Take(2) && in.Take(2, &size))
        fileSize = static_cast<uint64_t>(size[0]) << 8 | size[1];
    if (response != nullptr && response->data != nullptr)
    {
        const uint64_t copied = std::min(got, response->length);
        std::memcpy(response->data, answer, copied);
        response->length = copied;
    }
    return CKR_OK;
}

// ---- PINs -------------------------------------------------------------------------------

namespace
{

// The tries left that a PIN command's result tells; false when it tells
// none.
bool TriesAfter(CK_RV rv, uint16_t statusWord, uint64_t* tries)
{
    // 63C2 means two tries left. Success is taken as a full counter of 3, and a result outside
    // these cases leaves *tries alone, so that the caller keeps the status it had.
    if (rv == CKR_OK)
        *tries = 3;
    else if (rv == CKR_PIN_LOCKED)
        *tries = 0;
    else if ((statusWord & 0xFFF0) == 0x63C0)
        *tries = statusWord & 0x0F;
    else
        return false;
    return true;
}

} // namespace

CK_RV CCardACS::SendPins(uint8_t cla, uint8_t ins, const PinRecord* owner, const PinRecord* first,
                         const PinRecord* second, const char* failure, bool followTries)
{
    return SendPins(cla, ins, owner->reference, owner, first, second, failure, followTries);
}

// Sends one or two PIN values in a single command, the second directly behind the first with no
// padding or separator: 4 and 6 digits make 10 data bytes. A null second sends one value. owner is
// the PIN whose stored tries are updated when followTries is set; it need not be the PIN whose
// value is sent first.
CK_RV CCardACS::SendPins(uint8_t cla, uint8_t ins, uint8_t p2, const PinRecord* owner, const PinRecord* first,
                         const PinRecord* second, const char* failure, bool followTries)
{
    uint8_t joined[2 * CARD_PIN_VALUE_MAX];
    // Each length is capped at half the size of joined, so both copies stay inside it.
    const uint64_t firstLength = std::min<uint64_t>(first->length, CARD_PIN_VALUE_MAX);
    const uint64_t secondLength =
        second != nullptr ? std::min<uint64_t>(second->length, CARD_PIN_VALUE_MAX) : 0;
    std::memcpy(joined, first->value, firstLength);
    if (secondLength != 0)
        std::memcpy(joined + firstLength, second->value, secondLength);
    uint16_t sw = 0;
    sensitiveCommand = 1;
    const CK_RV rv =
        Command(cla, ins, 0x00, p2, joined, firstLength + secondLength, nullptr, nullptr, &sw, kTimeout);
    sensitiveCommand = 0;
    SecureWipe(joined, sizeof joined);
    uint64_t tries = 0;
    if (followTries && TriesAfter(rv, lastStatusWord, &tries))
        SetPinStatus(owner, tries);
    if (rv != CKR_OK)
        TraceWrite(failure);
    return rv;
}

CK_RV CCardACS::VerifyPin(PinRecord* pin)
{
    if (pin == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Other PIN types are refused before a command goes out, so no try is spent.
    if (pin->pinType != CARD_PIN_USER1)
        return CKR_FUNCTION_NOT_SUPPORTED;
    return SendPins(kOwnClass, 0x20, pin, pin, nullptr, "CardACS - Failed to verify pin", true);
}

CK_RV CCardACS::ChangePin(PinRecord* oldPin, PinRecord* newPin)
{
    if (oldPin == nullptr || newPin == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (oldPin->pinType != CARD_PIN_USER1)
        return CKR_FUNCTION_NOT_SUPPORTED;
    return SendPins(0x00, 0x24, oldPin, oldPin, newPin, "CardACS - Failed to change pin", true);
}

CK_RV CCardACS::UnlockPin(PinRecord* unblock, PinRecord* newPin)
{
    if (unblock == nullptr || newPin == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (newPin->pinType != CARD_PIN_USER1)
        return CKR_FUNCTION_NOT_SUPPORTED;
    // The same command as in ChangePin, with the unblocking value in place of the old PIN but the
    // reference of newPin. followTries is off because a failure here concerns the unblocking
    // value, not the tries of newPin; success sets those to 3.
    const CK_RV rv = SendPins(0x00, 0x24, newPin, unblock, newPin, "CardACS - Failed to unlock pin", false);
    if (rv == CKR_OK)
        SetPinStatus(newPin, 3);
    return rv;
}

// ---- Reads ------------------------------------------------------------------------------

CK_RV CCardACS::ReadBinary(uint64_t offset, uint8_t* buffer, uint64_t* length)
{
    if (buffer == nullptr || length == nullptr)
        return CKR_ARGUMENTS_BAD;
    const uint64_t wanted = *length;
    uint64_t done = 0;
    // Reads in pieces of at most 255 bytes: 600 bytes take 255, 255 and 90. Each piece starts
    // where the last answer ended, so a shorter answer just leads to another command.
    while (done < wanted)
    {
        const uint64_t at = offset + done;
        // P1 and P2 carry a 16-bit offset, so nothing beyond 0xFFFF can be addressed. What was
        // read up to there counts as success; a read that starts beyond it fails.
        if (at > 0xFFFF)
        {
            TraceWrite("CardACS - Failed to read file");
            *length = done;
            return done != 0 ? CKR_OK : CKR_DEVICE_ERROR;
        }
        uint64_t got = std::min(wanted - done, kReadPiece);
        uint16_t sw = 0;
        const CK_RV rv = Command(kOwnClass, 0xB0, static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at),
                                 nullptr, 0, buffer + done, &got, &sw, kTimeout);
        // Unlike the other two early ends, this one returns an error even if bytes were read;
        // *length still tells how many arrived.
        if (rv != CKR_OK)
        {
            TraceWrite("CardACS - Failed to read file");
            *length = done;
            return rv;
        }
        // An answer without data would be asked again for ever: it ends the
        // read here.
        if (got == 0)
        {
            TraceWrite("CardACS - Failed to read file");
            *length = done;
            return done != 0 ? CKR_OK : CKR_DEVICE_ERROR;
        }
        done += got;
    }
    *length = done;
    return CKR_OK;
}

CK_RV CCardACS::ReadFile(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t)
{
    if (path == nullptr || output == nullptr || output->data == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = SelectFile(path, nullptr, nullptr);
    if (rv != CKR_OK)
    {
        TraceWrite("CardACS - Failed to select file");
        return rv;
    }
    if (pin != nullptr && pin->pinType != CARD_PIN_NONE)
    {
        rv = VerifyPinWithStatus(pin);
        if (rv != CKR_OK)
        {
            TraceWrite("CardACS - Failed to verify pin");
            return rv;
        }
    }
    uint64_t length = output->length;
    // path->reference serves as the start offset, and output->length changes from room to bytes
    // read, also after a failed read.
    rv = ReadBinary(path->reference, output->data, &length);
    output->length = length;
    return rv;
}

// ---- RSA ---------------------------------------------------------------------------------

CK_RV CCardACS::FetchResult(uint16_t sw, CardSpan* output, const char* failure)
{
    // 61 80 announces 128 bytes, 61 00 means 256. The room is checked before the fetch, so a
    // result that does not fit is not requested at all.
    uint64_t got = (sw & 0xFF) != 0 ? (sw & 0xFF) : 256;
    if (got > output->length)
    {
        TraceWrite("CardACS - Bad response from compute RSA");
        return CKR_BUFFER_TOO_SMALL;
    }
    uint16_t fetched = 0;
    const CK_RV rv = Command(kOwnClass, 0xC0, 0x00, 0x00, nullptr, 0, output->data, &got, &fetched, kTimeout);
    if (rv != CKR_OK)
    {
        TraceWrite(failure);
        return rv;
    }
    output->length = got;
    return CKR_OK;
}

// Checks the PIN, sends the cryptogram, fetches the plain block with FetchResult and, for
// CKM_RSA_PKCS, removes the padding on the host. output->length is the room on entry and the
// length of the result on success. The unnamed second argument is ignored.
CK_RV CCardACS::Decrypt(CK_MECHANISM_TYPE mechanism, uint64_t, CardPath* key, PinRecord* pin,
                        const CardSpan* input, CardSpan* output)
{
    if (key == nullptr || input == nullptr || output == nullptr || output->data == nullptr ||
        (input->data == nullptr && input->length != 0))
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = VerifyPinWithStatus(pin);
    if (rv != CKR_OK)
    {
        TraceWrite("CardACS - Failed to verify pin");
        return rv;
    }
    const uint8_t r0 = KeyNumber(key);
    const uint8_t r1 = SizeClass(key);
    uint16_t sw = 0;
    // The plain text comes back in the answer: nothing of it is traced.
    sensitiveCommand = 1;
    if (output->length >= kHalvesFrom)
    {
        // A 256-byte cryptogram goes as 128 and 128. Bit 0x80 in P1 tells the first part from the
        // second, which goes without it and gets the long timeout, as the result is due only then.
        // With an odd length the extra byte is in the second part.
        const uint64_t half = input->length / 2;
        rv = Command(kOwnClass, 0x88, static_cast<uint8_t>(r0 | 0x80), r1, input->data, half, nullptr,
                     nullptr, &sw, kTimeout);
        if (rv != CKR_OK)
            TraceWrite("CardACS - Failed to send compute RSA data");
        else
            rv = Command(kOwnClass, 0x88, r0, r1, input->data + half, input->length - half, nullptr, nullptr,
                         &sw, kRsaTimeout);
    }
    else
        rv = Command(kOwnClass, 0x88, r0, r1, input->data, input->length, nullptr, nullptr, &sw, kRsaTimeout);
    // Success must come with 61xx, since FetchResult takes the length of the result from its low
    // byte.
    if (rv == CKR_OK && (sw >> 8) != 0x61)
    {
        TraceWrite("CardACS - Bad response from compute RSA");
        rv = CKR_FUNCTION_FAILED;
    }
    else if (rv != CKR_OK)
        TraceWrite("CardACS - Failed to compute RSA");
    if (rv == CKR_OK)
        rv = FetchResult(sw, output, "CardACS - Failed to get data");
    // No return lies between setting and clearing the flag, so it does not stay set for later
    // commands; it covers the fetch too.
    sensitiveCommand = 0;
    // Padding is removed only from a block as long as the cryptogram; an answer of another length
    // is handed back as the card gave it.
    if (rv != CKR_OK || mechanism != CKM_RSA_PKCS || output->length != input->length)
        return rv;
    CBuffer block;
    rv = block.Assign(output->data, output->length);
    if (rv == CKR_OK)
        rv = Pkcs1Decode(block, kPkcs1BlockEncryption);
    if (rv != CKR_OK)
        TraceWrite("CardACS - Failed to remove PKCS1 padding");
    else if (block.length <= output->length)
    {
        // The decoded text is shorter than the padded block; wiping the whole first leaves no rest
        // of that block behind it.
        SecureWipe(output->data, output->length);
        std::memcpy(output->data, block.data, block.length);
        output->length = block.length;
    }
    SecureWipe(block.data, block.length);
    return rv;
}

// Has the card compute on the input as given: the mechanism is ignored and no padding is added
// here. Unlike in Decrypt, the data goes out in one command.
CK_RV CCardACS::Sign(CK_MECHANISM_TYPE, CardPath* key, PinRecord* pin, const CardSpan* input,
                     CardSpan* output)
{
    if (key == nullptr || input == nullptr || output == nullptr || output->data == nullptr ||
        (input->data == nullptr && input->length != 0))
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = VerifyPinWithStatus(pin);
    if (rv != CKR_OK)
    {
        TraceWrite("CardACS - Failed to verify pin");
        return rv;
    }
    uint16_t sw = 0;
    // P1 is the size class and P2 the key number here, the reverse of the 0x88 command in Decrypt.
    rv = Command(kOwnClass, 0x8A, SizeClass(key), KeyNumber(key), input->data, input->length, nullptr,
                 nullptr, &sw, kRsaTimeout);
    if (rv != CKR_OK)
    {
        TraceWrite("CardACS - Failed to compute RSA");
        return rv;
    }
    if ((sw >> 8) != 0x61)
    {
        TraceWrite("CardACS - Bad response from compute RSA");
        return CKR_FUNCTION_FAILED;
    }
    return FetchResult(sw, output, "CardACS - Failed to get signature");
}
