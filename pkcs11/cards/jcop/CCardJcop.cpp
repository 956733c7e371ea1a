// The JCOP driver: construction, version, mechanisms, selection, PINs,
// files and the status words (see CCardJcop.h).  Keys and the RSA
// operations are in CCardJcopKeys.cpp.
#include "pkcs11/cards/jcop/CCardJcop.h"

#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/CCardTlvReader.h"
#include "pkcs11/cards/CardSettings.h"
#include "pkcs11/cards/CardStatusWords.h"
#include "pkcs11/cards/CardTlv.h"
#include "pkcs11/cards/CardTypes.h"

#include <algorithm>
#include <cstring>
#include <new>

// Drives a JCOP card through plain ISO 7816-4 commands. SelectFile is the hub: it picks the form
// of SELECT from the shape of the path and, through TakeFileControl, records the file size that
// reading, writing and the key check then rely on, so a selection has to come before each of them.
// PIN operations go through PinCommand, which joins the values, marks the command as sensitive and
// wipes its copy. Status words pass through a small table of this card's exceptions, and the last
// one of a PIN operation is kept in lastStatusWord.
const CardAtrEntry kJcopAtrs[] = {
    {"3BDF18FF8131FE458059018048494443373030----------;"
     "3BF81300008131FE454A434F5076------B7;"
     "3BE800008131FE450073C8400000900088",
     nullptr, nullptr, 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

namespace
{

constexpr uint32_t kJcopTimeout = 500;
constexpr uint64_t kSelectRoom = 256;

// Where the card answers otherwise than the ISO table of the card base:
// 6981 is the vendor result, and the GSM-style 9Fxx is no success here.
constexpr CardStatusWordRow kJcopStatusWords[] = {
    {0x63C0, 0xFFFF, CKR_PIN_LOCKED, "No tries left"},
    {0x6981, 0xFFFF, CARD_RV_OBJECT_EXISTS, "Command incompatible with the file structure"},
    {0x9F00, 0xFF00, CKR_DEVICE_ERROR, "Not a status of this card"},
};

constexpr CK_ULONG kJcopMechanismCount = 2;

// A SELECT answer into the caller's response, cut to its room.
void CopySelectAnswer(const uint8_t* answer, uint64_t got, CardSpan* response)
{
    if (response == nullptr || response->data == nullptr)
        return;
    // The length is the room on entry and the bytes copied on return: with room for 10 and an
    // answer of 24, ten are copied.
    response->length = std::min(response->length, got);
    std::memcpy(response->data, answer, response->length);
}

} // namespace

// ---- Construction -----------------------------------------------------------------

CCardJcop::CCardJcop(CReader* cardReader, const uint8_t* atrBytes, uint64_t atrLength) : CCard(cardReader)
{
    typeCode = CARD_TYPE_JCOP;
    manufacturer = "IBM";
    model = "JCOP";
    classByte = 0x00;
    // Version 2.31 stands unless ParseVersion below finds another one in the ATR, so these lines
    // must come before that call.
    versionMajor = 2;
    versionMinor = 31;
    if (reader != nullptr)
    {
        // The limit is held in one byte, so it is capped first; a reader limit of 256 would
        // otherwise turn into 0.
        maxReceive = static_cast<uint8_t>(std::min<uint64_t>(reader->maxTransfer, 255));
        maxSend = maxReceive;
    }
    // Covers a missing reader as well as one that reports a limit of zero, so that the piecewise
    // reads and writes never work with an empty piece.
    if (maxReceive == 0)
        maxReceive = maxSend = 255;
    ParseVersion(atrBytes, atrLength);
}

CCardJcop::~CCardJcop() = default;

std::unique_ptr<CCard> CreateCardJcop(CReader* reader, const uint8_t* atr, uint64_t atrLength)
{
    return std::unique_ptr<CCard>(new (std::nothrow) CCardJcop(reader, atr, atrLength));
}

// Searches for the text JCOP and then for a V or v followed by three digits, the first being the
// major version and the other two the minor. JCOPv241 gives 2 and 41. Without a match the version
// stays as it was.
void CCardJcop::ParseVersion(const uint8_t* bytes, uint64_t length)
{
    if (bytes == nullptr || length < 4)
        return;
    for (uint64_t at = 0; at + 4 <= length; ++at)
    {
        if (std::memcmp(bytes + at, "JCOP", 4) != 0)
            continue;
        // The version letter and its three digits must lie within the bytes.
        for (uint64_t v = at + 4; v + 3 < length; ++v)
        {
            if (bytes[v] != 'V' && bytes[v] != 'v')
                continue;
            const uint8_t* d = bytes + v + 1;
            // A V without three digits behind it is passed over and the search goes on to the next
            // one.
            if (d[0] >= '0' && d[0] <= '9' && d[1] >= '0' && d[1] <= '9' && d[2] >= '0' && d[2] <= '9')
            {
                SetVersion(static_cast<uint8_t>(d[0] - '0'),
                           static_cast<uint8_t>((d[1] - '0') * 10 + (d[2] - '0')));
                break;
            }
        }
    }
}

// ---- Command helpers ------------------------------------------------------------------

CK_RV CCardJcop::Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                         uint64_t dataLength, uint8_t* output, uint64_t* outputLength, uint16_t* sw)
{
    *sw = 0;
    // The status word is cleared beforehand, so callers that look at it after a failed exchange do
    // not see an old value; the pointer must not be null. Only a completed exchange has its status
    // word translated into a result.
    const CK_RV rv = SendCommand(cla, ins, p1, p2, data, dataLength, output, outputLength, sw, kJcopTimeout);
    if (rv != CKR_OK)
        return rv;
    return CheckStatusWord(*sw);
}

// Sends one or two PIN values back to back, without separator or padding. The order is that of the
// ISO commands: the old or unblocking value first, the new one second.
CK_RV CCardJcop::PinCommand(uint8_t ins, uint8_t p1, uint8_t p2, const PinRecord* first,
                            const PinRecord* second, uint16_t* sw)
{
    uint8_t joined[2 * CARD_PIN_VALUE_MAX];
    // Each value is limited to the largest PIN size, so the two together always fit the joined
    // buffer.
    const uint64_t firstLength = std::min<uint64_t>(first->length, CARD_PIN_VALUE_MAX);
    const uint64_t secondLength =
        second != nullptr ? std::min<uint64_t>(second->length, CARD_PIN_VALUE_MAX) : 0;
    std::memcpy(joined, first->value, firstLength);
    if (secondLength != 0)
        std::memcpy(joined + firstLength, second->value, secondLength);
    // The mark is set just around this one command, and the joined copy is wiped whether the card
    // accepted it or not.
    sensitiveCommand = 1;
    const CK_RV rv =
        Command(classByte, ins, p1, p2, joined, firstLength + secondLength, nullptr, nullptr, sw);
    sensitiveCommand = 0;
    SecureWipe(joined, sizeof joined);
    return rv;
}

CK_RV CCardJcop::CheckStatusWord(uint16_t statusWord)
{
    return CardMapStatusWord(kJcopStatusWords, statusWord);
}

// ---- Mechanisms -------------------------------------------------------------------------

CK_RV CCardJcop::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count)
{
    if (count == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (list == nullptr)
    {
        *count = kJcopMechanismCount;
        return CKR_OK;
    }
    // Room for both mechanisms is required even when raw RSA is blocked and one entry is written;
    // the count is then lowered to what was listed.
    if (*count < kJcopMechanismCount)
    {
        *count = kJcopMechanismCount;
        return CKR_BUFFER_TOO_SMALL;
    }
    // With raw RSA blocked the first entry would name CKM_RSA_PKCS twice:
    // it is listed once.
    CK_ULONG listed = 0;
    if (!CardGlobalSettings().blockRawAlgorithm.load())
        list[listed++] = CKM_RSA_X_509;
    list[listed++] = CKM_RSA_PKCS;
    *count = listed;
    return CKR_OK;
}

CK_RV CCardJcop::GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info)
{
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (mechanism != CKM_RSA_X_509 && mechanism != CKM_RSA_PKCS)
        return CKR_MECHANISM_INVALID;
    *info = {1024, 2048, 0x67B01};
    return CKR_OK;
}

// ---- Selection ----------------------------------------------------------------------------

CK_RV CCardJcop::SelectAID(const uint8_t* aid, uint64_t length, CardSpan* response)
{
    return SelectRememberedAid(aid, length, response, kJcopTimeout);
}

// Reads the two objects at fixed places. In 62 07 81 02 04 00 82 01 01 the size is 04 00, that is
// 1024, and the descriptor is 01. A field whose tag or length differs keeps its earlier value.
void CCardJcop::TakeFileControl(const uint8_t* answer, uint64_t length)
{
    // The card's answer: 62 L, then 81 02 <size> and 82 01 <descriptor>.
    CCardTlvReader fcp(answer, length);
    const uint8_t* bytes = nullptr;
    if (length > 5 && fcp.Take(6, &bytes) && bytes[2] == 0x81 && bytes[3] == 0x02)
        fileSize = static_cast<uint64_t>(bytes[4]) << 8 | bytes[5];
    if (length > 8 && fcp.Take(3, &bytes) && bytes[0] == 0x82 && bytes[1] == 0x01)
        fileDescriptor = bytes[2];
}

// The first bytes of the path choose P1: 3F 00 50 15 goes as 50 15 with P1 08, a path from the
// master file; 3F FF 44 01 goes as 44 01 with P1 02, a file under the current directory; a bare
// two-byte identifier goes with P1 00. Other paths are sent whole with P1 08.
CK_RV CCardJcop::SelectFile(CardPath* path, CardSpan* response, CardSpan*)
{
    if (path == nullptr || (path->length != 0 && path->path == nullptr))
        return CKR_ARGUMENTS_BAD;
    const uint8_t* p = path->path;
    const uint64_t n = path->length;
    uint8_t p1 = 0x08;
    const uint8_t* data = p;
    uint64_t dataLength = n;
    if (n >= 3 && p[0] == 0x3F && p[1] == 0x00)
    {
        data = p + 2;
        dataLength = n - 2;
    }
    else if (n == 2)
    {
        // A bare identifier is looked up from the current directory, so the application is
        // selected first, except for the master file itself.
        if (!(p[0] == 0x3F && p[1] == 0x00))
            SelectAID(nullptr, 0, nullptr);
        p1 = 0x00;
    }
    else if (n > 2 && p[0] == 0x3F && p[1] == 0xFF)
    {
        p1 = 0x02;
        data = p + 2;
        dataLength = n - 2;
    }
    uint8_t answer[kSelectRoom];
    uint64_t got = sizeof answer;
    uint16_t sw = 0;
    CK_RV rv = SendCommand(classByte, 0xA4, p1, 0x00, data, dataLength, answer, &got, &sw, kJcopTimeout);
    // One more try after selecting the application again, if one is remembered. The answer length
    // has to be reset, because the first exchange overwrote it.
    if (rv == CKR_OK && sw == 0x6A86 && currentAid.length != 0)
    {
        SelectAID(nullptr, 0, nullptr);
        got = sizeof answer;
        rv = SendCommand(classByte, 0xA4, p1, 0x00, data, dataLength, answer, &got, &sw, kJcopTimeout);
    }
    if (rv != CKR_OK)
        return rv;
    rv = CheckStatusWord(sw);
    if (rv != CKR_OK)
        return rv;
    if (got == 0 && ((sw >> 8) == 0x9F || (sw >> 8) == 0x61))
    {
        // The card kept its answer back and announced its length; 00 means 256, which is exactly
        // the size of the answer buffer.
        got = (sw & 0xFF) == 0 ? 256 : (sw & 0xFF);
        rv = Command(classByte, 0xC0, 0x00, 0x00, nullptr, 0, answer, &got, &sw);
        if (rv != CKR_OK)
            return rv;
    }
    TakeFileControl(answer, got);
    CopySelectAnswer(answer, got, response);
    return CKR_OK;
}

// The check compares sizes alone: the answer is 1 when the file could be selected and is exactly
// as long as the given length.
CK_RV CCardJcop::SelectAndCheckKey(CardPath* key, uint64_t length, uint64_t* answer)
{
    const CK_RV rv = SelectFile(key, nullptr, nullptr);
    if (answer != nullptr)
        *answer = rv == CKR_OK && length == fileSize ? 1 : 0;
    return rv;
}

// ---- PINs ------------------------------------------------------------------------------------

CK_RV CCardJcop::VerifyPin(PinRecord* pin)
{
    if (pin == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (pin->pinType == CARD_PIN_SO)
        return CKR_FUNCTION_NOT_SUPPORTED;
    // Nothing has to be proved for this type, so no command is sent.
    if (pin->pinType == CARD_PIN_NONE)
        return CKR_OK;
    uint16_t sw = 0;
    const CK_RV rv = PinCommand(0x20, 0x00, pin->reference, pin, nullptr, &sw);
    lastStatusWord = sw;
    // This card's 6A80 on a PIN check is reported as a wrong PIN. The test looks at the status
    // word itself, ahead of the general mapping.
    if (sw == 0x6A80)
        return CKR_PIN_INCORRECT;
    return rv;
}

CK_RV CCardJcop::ChangePin(PinRecord* oldPin, PinRecord* newPin)
{
    if (oldPin == nullptr || newPin == nullptr)
        return CKR_ARGUMENTS_BAD;
    uint16_t sw = 0;
    const CK_RV rv = PinCommand(0x24, 0x00, oldPin->reference, oldPin, newPin, &sw);
    lastStatusWord = sw;
    return rv;
}

// Works in two ways. With the same reference the card's RESET RETRY COUNTER does the job; with
// different references the unblocking PIN is verified first and then the new value is set.
CK_RV CCardJcop::UnlockPin(PinRecord* unblock, PinRecord* newPin)
{
    if (unblock == nullptr || newPin == nullptr)
        return CKR_ARGUMENTS_BAD;
    uint16_t sw = 0;
    if (unblock->reference == newPin->reference)
    {
        const bool pinPad = newPin->usePinPad != 0;
        // With a PIN pad only the unblocking value is sent, and P1 01 tells the card that no new
        // value follows; otherwise both values go with P1 00.
        CK_RV rv = PinCommand(0x2C, pinPad ? 0x01 : 0x00, newPin->reference, unblock,
                              pinPad ? nullptr : newPin, &sw);
        lastStatusWord = sw;
        // Conditions not satisfied is taken to mean that the PIN was not blocked. The call then
        // succeeds if the new value already verifies.
        if (sw == 0x6985)
        {
            TraceWrite("CardJcop - Pin probably not locked, will try to verify specified instead");
            return VerifyPin(newPin) == CKR_OK ? CKR_OK : CKR_FUNCTION_FAILED;
        }
        return rv;
    }
    CK_RV rv = PinCommand(0x20, 0x00, unblock->reference, unblock, nullptr, &sw);
    lastStatusWord = sw;
    if (rv != CKR_OK)
        return rv;
    // P1 01 sends the new value without the old one, so it depends on the verification just above.
    rv = PinCommand(0x24, 0x01, newPin->reference, newPin, nullptr, &sw);
    lastStatusWord = sw;
    return rv;
}

// ---- Files ---------------------------------------------------------------------------------

CK_RV CCardJcop::DeleteFile(CardPath*, PinRecord*)
{
    TraceWrite("CardJcop - File delete not supported");
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CCardJcop::ReadFile(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t tlvCount)
{
    if (path == nullptr || output == nullptr || (output->length != 0 && output->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = SelectFile(path, nullptr, nullptr);
    if (rv != CKR_OK)
        return rv;
    // Follows the selection, which may itself select the application again. A null PIN or one of
    // type none skips the check.
    if (pin != nullptr && pin->pinType != CARD_PIN_NONE && (rv = VerifyPinWithStatus(pin)) != CKR_OK)
        return rv;
    // The low byte of the reference is the start offset, and the size learned by the selection
    // above bounds the read.
    return ReadBinaryInPieces(classByte, path->reference & 0xFF, fileSize, maxReceive, output, tlvCount,
                              kJcopTimeout);
}

// Writes into the file selected last and uses its recorded size, so callers select first, as
// WriteFile does.
CK_RV CCardJcop::WriteBinary(uint64_t offset, const uint8_t* data, uint64_t length)
{
    return UpdateBinaryInPieces(classByte, offset, data, length, fileSize, maxSend, kJcopTimeout);
}

CK_RV CCardJcop::WriteFile(CardPath* path, const CardSpan* data, PinRecord* pin)
{
    if (path == nullptr || data == nullptr || (data->length != 0 && data->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = SelectFile(path, nullptr, nullptr);
    if (rv != CKR_OK)
    {
        TraceWrite("CardJcop - Failed to select file");
        return rv;
    }
    // A failed PIN check stops here, before any byte is written.
    if (pin != nullptr && (rv = VerifyPinWithStatus(pin)) != CKR_OK)
    {
        TraceWrite("CardJcop - Failed to verify pin");
        return rv;
    }
    // As in ReadFile, the low byte of the reference is the offset to start at.
    rv = WriteBinary(path->reference & 0xFF, data->data, data->length);
    if (rv != CKR_OK)
        TraceWrite("CardJcop - Failed to write");
    return rv;
}
