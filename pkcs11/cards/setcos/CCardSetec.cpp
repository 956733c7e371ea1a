// The SetCOS driver: construction and version, mechanisms, serial number,
// selection, files, public keys, signing, decryption and the directory
// listing (see CCardSetec.h).  The PIN operations are in CCardSetecPins.cpp.
#include "pkcs11/cards/setcos/CCardSetec.h"

#include "der/crypto/RsaPadding.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/CCardTlvReader.h"
#include "pkcs11/cards/CardSettings.h"
#include "pkcs11/cards/CardStatusWords.h"
#include "pkcs11/cards/CardTlv.h"
#include "pkcs11/cards/CardTypes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

// Drives several generations of SetCOS cards, with typeCode and classByte, set at construction,
// choosing the commands. The two older types use one proprietary RSA command; the others set a
// security environment and then run a security operation, chained when the data is long.
// SelectFile comes before file and key work and leaves fileSize, lifeCycle and lastStatusWord for
// the steps after it. Unlike a driver that verifies first, this one selects the file and then
// verifies the PIN, so the verification has to leave that file selected. Long results are
// collected with GET RESPONSE, and the directory listing walks the tree recursively on a shared
// budget.
const CardAtrEntry kSetcosAtrs[] = {
    {"3B1F11806A80--464953455394--F-07----;"
     "3B6E00000067214346495345125266FF----;"
     "3B9F94401E00671-4346495345105266FF81----;"
     "3B9F9-801FC-0068----050-4649534531C8--------;"
     "3B7D--000080318065B0-3------8300----;"
     "3B7B940000806212515646696E454944",
     nullptr, nullptr, 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

namespace
{

constexpr uint32_t kRsaTimeout = 3000;
constexpr uint64_t kAnswerRoom = 256;
constexpr uint64_t kKeyComponentMax = 513;
// Six characters copied as they are and four bytes written as two digits each: 6 + 8 = 14.
constexpr uint64_t kSerialLength = 14;
// The directories one listing visits at most.
constexpr uint64_t kListBudget = 64;
const uint8_t kCardManagerAid[] = {0xA0, 0x00, 0x00, 0x00, 0x18, 0x43, 0x4D, 0x00};

// Where the card answers otherwise than the ISO table of the card base.
constexpr CardStatusWordRow kSetecStatusWords[] = {
    {0x63C0, 0xFFFF, CKR_PIN_LOCKED, "No tries left"},
    {0x6981, 0xFFFF, CARD_RV_OBJECT_EXISTS, "Command incompatible with the file structure"},
};

// The pieces of a chained RSA command: while more than this is left, a
// part of kChainPart bytes goes ahead.
constexpr uint64_t kChainLimit = 256;
constexpr uint64_t kChainPart = 192;

// These two types do RSA by command 8C. The answer steers the mechanism list, the serial number,
// key reading and both RSA operations; a card of the plain type counts with the newer ones.
bool RawOnly(uint32_t type)
{
    return type == CARD_TYPE_SETEC || type == CARD_TYPE_SETEC43;
}

// An answer of the card: the bytes of a stack buffer that held key
// material are wiped when it goes.
struct Answer
{
    // Room for 512 bytes of data and a few in front: ProprietaryRsa puts two bytes before its
    // input, the chained commands at most one.
    uint8_t bytes[2 * kAnswerRoom + 8] = {};
    uint64_t length = 0;
    ~Answer() { SecureWipe(bytes, sizeof bytes); }
};

CK_RV CopyOut(const uint8_t* data, uint64_t length, CardSpan* output, const char* message)
{
    // A result that does not fit leaves the output and its length untouched, so the caller does
    // not learn the size needed from here.
    if (length > output->length)
    {
        TraceWrite("%s", message);
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(output->data, data, length);
    output->length = length;
    return CKR_OK;
}

} // namespace

// ---- BER length --------------------------------------------------------------------

const uint8_t* CardBerLength(const uint8_t* buffer, uint64_t* remaining, const uint8_t** value,
                             uint64_t* valueLength, const uint8_t* pos)
{
    // The buffer start serves as a lower bound for pos. The remaining count is measured from pos,
    // not from the buffer start.
    if (buffer == nullptr || remaining == nullptr || pos == nullptr || pos < buffer)
        return nullptr;
    CCardTlvReader cursor(pos, *remaining);
    uint64_t length = 0;
    if (!cursor.Length(&length))
        return nullptr;
    const uint64_t header = cursor.Offset();
    const uint8_t* start = nullptr;
    // A value that would run past the remaining bytes ends here, before any output is written. On
    // success, with 10 bytes remaining and a length byte 05, header and value use 6, so 4 remain
    // and the result points just after the value.
    if (!cursor.Take(length, &start))
        return nullptr;
    if (value != nullptr)
        *value = start;
    if (valueLength != nullptr)
        *valueLength = length;
    *remaining -= header + length;
    return start + length;
}

// ---- Construction ------------------------------------------------------------------------

void CCardSetec::VersionFromAtr(const uint8_t* bytes, uint64_t length, uint8_t* major, uint8_t* minor)
{
    *major = 0;
    *minor = 0;
    // Shorter input keeps version 0.0, which means unknown. The test also keeps the unsigned
    // length - 7 below from wrapping round.
    if (bytes == nullptr || length < 8)
        return;
    for (uint64_t i = 0; i < length - 7; ++i)
    {
        // The version follows the first pair in which a byte with low nibble 0 stands before a
        // byte 6x. The search ends at that pair even if another one comes later.
        if ((bytes[i] & 0x0F) != 0 || (bytes[i + 1] & 0xF0) != 0x60)
            continue;
        // The high nibble is the major version and the low nibble the tens of the minor one. From
        // 0x40 on, the high nibble of the byte before gives the units: 1x 43 is 4.31, while 1x 34
        // is 3.40.
        const uint8_t c = bytes[i + 3];
        *major = c >> 4;
        *minor = static_cast<uint8_t>((c & 0x0F) * 10 + (c >= 0x40 ? bytes[i + 2] >> 4 : 0));
        return;
    }
}

CCardSetec::CCardSetec(CReader* cardReader, const uint8_t* atrBytes, uint64_t atrLength) : CCard(cardReader)
{
    manufacturer = "Setec";
    model = "SetCOS";
    uint8_t major = 0;
    uint8_t minor = 0;
    VersionFromAtr(atrBytes, atrLength, &major, &minor);
    versionMajor = major;
    versionMinor = minor;
    // Type and class follow from the two version fields, so this has to come after they are set.
    TypeFromVersion();
    const uint64_t transfer = reader != nullptr && reader->maxTransfer != 0 ? reader->maxTransfer : 255;
    // Clamped before the cast, since a transfer size of 256 would otherwise become 0. A missing
    // reader or a size of 0 counts as 255.
    readChunk = static_cast<uint8_t>(std::min<uint64_t>(transfer, 255));
    writeChunk = static_cast<uint8_t>(std::min<uint64_t>(transfer, 192));
}

CCardSetec::~CCardSetec() = default;

void CCardSetec::TypeFromVersion()
{
    // The defaults stay for versions not named below, including 0.0 when the ATR told nothing.
    typeCode = CARD_TYPE_PLAIN;
    classByte = 0x00;
    if (versionMajor == 3)
    {
        typeCode = CARD_TYPE_SETEC;
        classByte = 0xA0;
    }
    else if (versionMajor == 4 && versionMinor < 40)
    {
        typeCode = CARD_TYPE_SETEC43;
        classByte = 0x80;
    }
    else if (versionMajor == 4)
        typeCode = CARD_TYPE_SETEC44;
    else if (versionMajor == 5)
        typeCode = CARD_TYPE_SETEC50;
}

namespace
{
// A version class: its version when the ATR names none, then type and
// class byte from it.
void DefaultVersion(CCardSetec* card, uint8_t major, uint8_t minor)
{
    // A version found in the ATR is kept, even when it belongs to another generation than the
    // class being built.
    if (card->versionMajor == 0 && card->versionMinor == 0)
    {
        card->versionMajor = major;
        card->versionMinor = minor;
    }
}
} // namespace

CCardSetec34::CCardSetec34(CReader* r, const uint8_t* a, uint64_t n) : CCardSetec(r, a, n)
{
    DefaultVersion(this, 3, 40);
    // The base constructor chose type and class before the default version was filled in, and
    // perhaps from another version in the ATR. Setting both here makes the class decide; the
    // sibling constructors do the same.
    typeCode = CARD_TYPE_SETEC;
    classByte = 0xA0;
}

CCardSetec43::CCardSetec43(CReader* r, const uint8_t* a, uint64_t n) : CCardSetec(r, a, n)
{
    DefaultVersion(this, 4, 31);
    typeCode = CARD_TYPE_SETEC43;
    classByte = 0x80;
}

CCardSetec44::CCardSetec44(CReader* r, const uint8_t* a, uint64_t n) : CCardSetec(r, a, n)
{
    DefaultVersion(this, 4, 41);
    typeCode = CARD_TYPE_SETEC44;
    classByte = 0x00;
}

CCardSetec50::CCardSetec50(CReader* r, const uint8_t* a, uint64_t n) : CCardSetec(r, a, n)
{
    DefaultVersion(this, 5, 1);
    typeCode = CARD_TYPE_SETEC50;
    classByte = 0x00;
}

CCardSetecXpresso::CCardSetecXpresso(CReader* r, const uint8_t* a, uint64_t n) : CCardSetec44(r, a, n)
{
    // GetMechanismInfo compares this text to allow 2048-bit keys, so a change here has to be made
    // there as well.
    model = "SetCosXpresso";
    // Replaces whatever the ATR or the 4.41 default gave. Type and class byte stay those of the
    // 4.4 cards, because TypeFromVersion is not run again.
    versionMajor = 2;
    versionMinor = 10;
}

namespace
{
template <typename T> std::unique_ptr<CCard> Make(CReader* reader, const uint8_t* atr, uint64_t atrLength)
{
    // A failed allocation gives an empty pointer instead of an exception, so the callers of the
    // create functions have to test for it.
    return std::unique_ptr<CCard>(new (std::nothrow) T(reader, atr, atrLength));
}
} // namespace

std::unique_ptr<CCard> CreateCardSetec(CReader* reader, const uint8_t* atr, uint64_t atrLength)
{
    uint8_t major = 0;
    uint8_t minor = 0;
    // The version is read before any object exists because it decides which class to build; the
    // constructor then reads it from the ATR again.
    CCardSetec::VersionFromAtr(atr, atrLength, &major, &minor);
    if (major == 5)
        return Make<CCardSetec50>(reader, atr, atrLength);
    // The border at minor 40 has to agree with the one in TypeFromVersion.
    if (major == 4)
        return minor >= 40 ? Make<CCardSetec44>(reader, atr, atrLength)
                           : Make<CCardSetec43>(reader, atr, atrLength);
    if (major == 3)
        return Make<CCardSetec34>(reader, atr, atrLength);
    // Takes every other major version, including 0 for an ATR without a version mark.
    return Make<CCardSetecXpresso>(reader, atr, atrLength);
}

// The configured creators fix the class whatever the ATR says. The ATR still goes to the
// constructor, which takes the version from it where it can.
std::unique_ptr<CCard> CreateCardSetec34Configured(CReader* r, const uint8_t* a, uint64_t n)
{
    return Make<CCardSetec34>(r, a, n);
}
std::unique_ptr<CCard> CreateCardSetec43Configured(CReader* r, const uint8_t* a, uint64_t n)
{
    return Make<CCardSetec43>(r, a, n);
}
std::unique_ptr<CCard> CreateCardSetec44Configured(CReader* r, const uint8_t* a, uint64_t n)
{
    return Make<CCardSetec44>(r, a, n);
}
std::unique_ptr<CCard> CreateCardSetec50Configured(CReader* r, const uint8_t* a, uint64_t n)
{
    return Make<CCardSetec50>(r, a, n);
}
std::unique_ptr<CCard> CreateCardSetecPlainConfigured(CReader* r, const uint8_t* a, uint64_t n)
{
    // The base class has no type of its own to set, so here the type still follows the version in
    // the ATR.
    return Make<CCardSetec>(r, a, n);
}
std::unique_ptr<CCard> CreateCardSetecXpressoConfigured(CReader* r, const uint8_t* a, uint64_t n)
{
    return Make<CCardSetecXpresso>(r, a, n);
}

// ---- Command helpers --------------------------------------------------------------------

CK_RV CCardSetec::Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                          uint64_t dataLength, uint8_t* output, uint64_t* outputLength, uint16_t* sw,
                          uint32_t timeout)
{
    return SendMapped(cla, ins, p1, p2, data, dataLength, output, outputLength, sw, timeout);
}

CK_RV CCardSetec::CheckStatusWord(uint16_t statusWord)
{
    return CardMapStatusWord(kSetecStatusWords, statusWord);
}

// ---- Mechanisms and serial number ---------------------------------------------------------

CK_RV CCardSetec::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count)
{
    if (count == nullptr)
        return CKR_ARGUMENTS_BAD;
    constexpr CK_ULONG kRoom = 2;
    // A size query answers 2 for every card, although the list may turn out shorter. The count is
    // an upper bound for the buffer, and the second call returns the true number.
    if (list == nullptr)
    {
        *count = kRoom;
        return CKR_OK;
    }
    if (*count < kRoom)
    {
        *count = kRoom;
        return CKR_BUFFER_TOO_SMALL;
    }
    CK_ULONG listed = 0;
    if (RawOnly(typeCode))
        list[listed++] = CKM_RSA_X_509;
    else
    {
        // The setting is loaded at each call, so a change shows in the next list. With raw RSA
        // blocked, CKM_RSA_PKCS is the one entry.
        if (!CardGlobalSettings().blockRawAlgorithm.load())
            list[listed++] = CKM_RSA_X_509;
        list[listed++] = CKM_RSA_PKCS;
    }
    *count = listed;
    return CKR_OK;
}

CK_RV CCardSetec::GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info)
{
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_MECHANISM_TYPE list[2];
    // Two entries match the room GetMechanismList asks for, so the call cannot fail for lack of
    // space.
    CK_ULONG count = 2;
    GetMechanismList(list, &count);
    // Checking against the live list means that raw RSA blocked by the setting is refused here
    // too.
    if (std::find(list, list + count, mechanism) == list + count)
        return CKR_MECHANISM_INVALID;
    const bool xpresso = model != nullptr && std::strcmp(model, "SetCosXpresso") == 0;
    *info = {1024, xpresso ? 2048ul : 1024ul, 0x67B01};
    return CKR_OK;
}

CK_RV CCardSetec::GetSerialNumber(char* text, uint64_t* length)
{
    if (text == nullptr || length == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Refused before the card manager is selected, so the older cards see no command at all.
    if (RawOnly(typeCode))
        return CKR_FUNCTION_NOT_SUPPORTED;
    if (*length < kSerialLength)
        return CKR_BUFFER_TOO_SMALL;
    // The card manager is selected for the serial; the application the
    // driver remembers stays the one file selections go back to.
    CBuffer remembered;
    CK_RV rv = remembered.Assign(currentAid.data, currentAid.length);
    if (rv != CKR_OK)
        return rv;
    rv = SelectAID(kCardManagerAid, sizeof kCardManagerAid, nullptr);
    // Restored before the result is looked at, so that a failed selection cannot leave the card
    // manager as the remembered application.
    currentAid.Assign(remembered.data, remembered.length);
    if (rv != CKR_OK)
        return rv;
    uint8_t answer[kAnswerRoom];
    uint64_t got = 10;
    uint16_t sw = 0;
    rv = Command(classByte, 0xCA, 0x00, 0xCF, nullptr, 0, answer, &got, &sw);
    if (rv != CKR_OK)
        return rv;
    CCardTlvReader cursor(answer, got);
    const uint8_t* bytes = nullptr;
    // Ten bytes are needed for the whole number; a shorter answer is an error and not a partial
    // serial.
    if (!cursor.Take(10, &bytes))
        return CKR_DEVICE_ERROR;
    std::memcpy(text, bytes, 6);
    for (int i = 0; i < 4; ++i)
    {
        // Each nibble becomes one character by adding 0x30: 0x12 gives "1" and "2". No terminating
        // zero is written, so the text ends by its length alone.
        text[6 + 2 * i] = static_cast<char>((bytes[6 + i] >> 4) + 0x30);
        text[7 + 2 * i] = static_cast<char>((bytes[6 + i] & 0x0F) + 0x30);
    }
    *length = kSerialLength;
    return CKR_OK;
}

// ---- Selection ---------------------------------------------------------------------------

CK_RV CCardSetec::SelectAID(const uint8_t* aid, uint64_t length, CardSpan* response)
{
    return SelectRememberedAid(aid, length, response, 500);
}

CK_RV CCardSetec::SelectFile(CardPath* path, CardSpan* response, CardSpan*)
{
    if (path == nullptr || (path->length != 0 && path->path == nullptr))
        return CKR_ARGUMENTS_BAD;
    const uint8_t* p = path->path;
    const uint64_t n = path->length;
    const SelectForm form = SelectFormOfPath(*path);
    const uint8_t p1 = form.p1;
    const uint8_t* data = form.data;
    const uint64_t dataLength = form.length;
    // When the reader has a PIN pad, the application is not selected again ahead of a file inside
    // it. The result is not examined, as the file selection that follows gives the answer of this
    // method.
    if (form.inApplication && (reader == nullptr || reader->pinPadPresent == 0))
        SelectAID(nullptr, 0, nullptr);
    Answer answer;
    uint64_t got = kAnswerRoom;
    uint16_t sw = 0;
    CK_RV rv = SendCommand(classByte, 0xA4, p1, 0x00, data, dataLength, answer.bytes, &got, &sw, 500);
    // 6Cxx means the requested length was wrong. The repeat sends the two-byte id itself, also
    // where the first form had no data, as for 3F00 alone, and it restores the full answer room.
    if (rv == CKR_OK && p1 == 0x00 && (sw >> 8) == 0x6C && n == 2)
    {
        got = kAnswerRoom;
        rv = SendCommand(classByte, 0xA4, 0x00, 0x00, p, 2, answer.bytes, &got, &sw, 500);
    }
    lastStatusWord = sw;
    if (rv != CKR_OK)
        return rv;
    rv = CheckStatusWord(sw);
    if (rv != CKR_OK)
        return rv;
    // The card may announce its file data by 61xx or 9Fxx instead of sending it. The data is then
    // fetched here, and sw takes the word of that second command.
    if (got == 0 && ((sw >> 8) == 0x61 || (sw >> 8) == 0x9F))
    {
        got = sw & 0xFF;
        rv = Command(classByte, 0xC0, 0x00, 0x00, nullptr, 0, answer.bytes, &got, &sw);
    }
    // More than six bytes guarantees the six taken at the head and keeps the three-byte tail
    // inside the answer.
    if (got > 6)
    {
        // The file size at bytes 2-3 of the 3.4 card's FCI, 4-5 of the
        // others' (62/6F L 80 02 <size>); a life-cycle entry 8A 01 <lcs> at
        // the end gives its low nibble.
        CCardTlvReader fci(answer.bytes, got);
        const uint8_t* head = nullptr;
        fci.Take(6, &head);
        const uint64_t at = typeCode == CARD_TYPE_SETEC ? 2 : 4;
        // Big-endian: 04 00 is 1024. ReadFile, UpdateBinary and the directory listing take their
        // limit from this value.
        fileSize = static_cast<uint64_t>(head[at]) << 8 | head[at + 1];
        // An ending 8A 01 05 gives life cycle 5. An answer without that entry at its very end
        // gives 0.
        const uint8_t* tail = answer.bytes + got - 3;
        lifeCycle = tail[0] == 0x8A && tail[1] == 0x01 ? (tail[2] & 0x0F) : 0;
    }
    if (response != nullptr && response->data != nullptr)
    {
        response->length = std::min(response->length, got);
        std::memcpy(response->data, answer.bytes, response->length);
    }
    return rv;
}

// ---- Files ---------------------------------------------------------------------------------

CK_RV CCardSetec::ReadFile(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t tlvCount)
{
    if (path == nullptr || output == nullptr || (output->length != 0 && output->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    // The file is selected first and the PIN verified with it selected. The read addresses the
    // current file, so nothing between the two may select another one.
    CK_RV rv = SelectFile(path, nullptr, nullptr);
    if (rv != CKR_OK)
        return rv;
    if (pin != nullptr && pin->pinType != CARD_PIN_NONE && (rv = VerifyPinWithStatus(pin)) != CKR_OK)
        return rv;
    return ReadBinaryInPieces(classByte, path->reference, fileSize, readChunk, output, tlvCount, 500);
}

CK_RV CCardSetec::UpdateBinary(uint64_t offset, const uint8_t* data, uint64_t length)
{
    // The limit is the size from the last SelectFile, so the target has to be selected before this
    // is called.
    return UpdateBinaryInPieces(classByte, offset, data, length, fileSize, writeChunk, 500);
}

CK_RV CCardSetec::WriteFile(CardPath* path, const CardSpan* data, PinRecord* pin)
{
    if (path == nullptr || data == nullptr || (data->length != 0 && data->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = SelectFile(path, nullptr, nullptr);
    if (rv != CKR_OK)
    {
        TraceWrite("CardSetec - Failed to select file");
        return rv;
    }
    if (pin != nullptr && (rv = VerifyPinWithStatus(pin)) != CKR_OK)
    {
        TraceWrite("CardSetec - Failed to verify pin");
        return rv;
    }
    // The reference of the path is the start offset in the file.
    rv = UpdateBinary(path->reference, data->data, data->length);
    if (rv != CKR_OK)
        TraceWrite("CardSetec - Failed to write %u bytes at position %u", static_cast<unsigned>(data->length),
                   static_cast<unsigned>(path->reference));
    return rv;
}

// ---- Public keys ---------------------------------------------------------------------------

CK_RV CCardSetec::AlignBits(uint32_t mode, const uint8_t* data, uint64_t length, uint8_t* out,
                            uint64_t* outLength, const uint8_t* shift)
{
    if (data == nullptr || length == 0 || out == nullptr || outLength == nullptr)
        return CKR_DEVICE_ERROR;
    if (mode != 0)
    {
        // Encoding adds one byte in front for the shift. Here out must not overlap data, as the
        // shift byte is written before the first data byte is read.
        if (*outLength < length + 1)
            return CKR_BUFFER_TOO_SMALL;
        uint8_t s = 8;
        if (shift != nullptr)
            s = *shift;
        else
            for (uint8_t bits = data[0]; bits != 0; bits >>= 1)
                --s;
        s &= 7;
        out[0] = s;
        for (uint64_t i = 0; i < length; ++i)
        {
            const uint8_t next = i + 1 < length ? data[i + 1] : 0;
            // Each byte is filled up with the high bits of the next one. With a shift of 3, 1F 80
            // becomes FC 00, stored as 03 FC 00.
            out[i + 1] = static_cast<uint8_t>(data[i] << s | (s != 0 ? next >> (8 - s) : 0));
        }
        *outLength = length + 1;
        return CKR_OK;
    }
    if (*outLength < length - 1)
        return CKR_BUFFER_TOO_SMALL;
    // The first byte tells how far the rest was shifted left.
    const uint8_t s = data[0] & 7;
    // Decoded front to back into a copy: out may be data itself.
    uint8_t previous = 0;
    for (uint64_t i = 1; i < length; ++i)
    {
        const uint8_t current = data[i];
        // The bits that fell out of the byte before come back at the top: 03 FC 00 gives 1F 80
        // again. Each write lands behind the read position, which is what permits decoding in
        // place.
        out[i - 1] = static_cast<uint8_t>((s != 0 ? previous << (8 - s) : 0) | current >> s);
        previous = current;
    }
    *outLength = length - 1;
    return CKR_OK;
}

CK_RV CCardSetec::ReadKeyComponent(uint8_t number, uint8_t* out, uint64_t* length, uint64_t maximum)
{
    if (out == nullptr || length == nullptr)
        return CKR_ARGUMENTS_BAD;
    *length = 0;
    uint16_t sw = 0;
    if (RawOnly(typeCode))
    {
        // No answer is asked for yet. The word has to be 61xx with the length to fetch; even a
        // plain 9000 counts as an error here.
        CK_RV rv = SendCommand(classByte, 0x8C, 0x01, number, nullptr, 0, nullptr, nullptr, &sw, 500);
        lastStatusWord = sw;
        if (rv != CKR_OK || (sw >> 8) != 0x61)
        {
            TraceWrite("CardSetec - Illegal response when reading key component");
            return rv != CKR_OK ? rv : CKR_DEVICE_ERROR;
        }
        // A low byte of 0 stands for 256, and the caller's maximum caps the length so that the
        // fetch stays inside out.
        uint64_t got = std::min<uint64_t>((sw & 0xFF) == 0 ? 256 : (sw & 0xFF), maximum);
        rv = Command(classByte, 0xC0, 0x00, 0x00, nullptr, 0, out, &got, &sw);
        if (rv != CKR_OK)
        {
            TraceWrite("CardSetec - Failed to read key component");
            return rv;
        }
        *length = got;
        if (got >= 3)
        {
            uint64_t decoded = got;
            // The first byte is skipped, the second is the shift and the rest the shifted
            // component. A 1024-bit modulus arrives as 130 bytes and leaves as 128, decoded in
            // place.
            rv = AlignBits(0, out + 1, got - 1, out, &decoded, nullptr);
            if (rv != CKR_OK)
                return rv;
            *length = got - 2;
        }
        return CKR_OK;
    }
    uint64_t got = std::min<uint64_t>(maximum, kAnswerRoom);
    CK_RV rv = Command(classByte, 0xCA, 0x01, number, nullptr, 0, out, &got, &sw);
    if (rv != CKR_OK)
    {
        TraceWrite("CardSetec - Failed to read key component");
        return CKR_DEVICE_ERROR;
    }
    // The newer cards may deliver a component in parts. Each part is appended after the last and
    // capped to the room left, until the card announces no more or the maximum is reached.
    while ((sw >> 8) == 0x61 && got < maximum)
    {
        uint64_t more = std::min<uint64_t>(sw & 0xFF ? sw & 0xFF : 256, maximum - got);
        rv = Command(classByte, 0xC0, 0x00, 0x00, nullptr, 0, out + got, &more, &sw);
        if (rv != CKR_OK)
        {
            TraceWrite("CardSetec - Failed to read extra key component");
            return rv;
        }
        got += more;
    }
    *length = got;
    // The answer: a two-byte bit count, then the component.
    CCardTlvReader answer(out, got);
    const uint8_t* count = nullptr;
    // An answer too short for a bit count is handed back as it came.
    if (!answer.Take(2, &count))
        return CKR_OK;
    const uint64_t bits = static_cast<uint64_t>(count[0]) << 8 | count[1];
    // The count is removed where it agrees with the length: 1024 bits need 128 bytes, and with the
    // count that makes 130. Otherwise the first two bytes are taken as part of the component.
    // Number 0, the key information, loses its first two bytes in any case.
    if (number == 0 || ((bits + 7) >> 3) + 2 == got)
    {
        // Source and target overlap, hence memmove.
        std::memmove(out, out + answer.Offset(), answer.Remaining());
        *length = answer.Remaining();
    }
    return CKR_OK;
}

CK_RV CCardSetec::ReadPublicKey(CardPath* keyPath, CardKeyRecord* key)
{
    if (keyPath == nullptr || key == nullptr)
        return CKR_ARGUMENTS_BAD;
    key->keyType = CARD_KEY_RSA;
    CK_RV rv = SelectFile(keyPath, nullptr, nullptr);
    if (rv != CKR_OK)
    {
        TraceWrite("CardSetec - Key object not found");
        return rv;
    }
    uint8_t info[8] = {};
    uint64_t infoLength = 0;
    // Six bytes are two of framing and two 16-bit lengths, for modulus and exponent;
    // ReadKeyComponent strips the framing and leaves four.
    rv = ReadKeyComponent(0, info, &infoLength, 6);
    if (rv != CKR_OK)
    {
        TraceWrite("CardSetec - Failed to read key info");
        return rv;
    }
    // Used when the card's key information is too short to tell the lengths.
    uint64_t modulusLength = 256;
    uint64_t exponentLength = 256;
    if (infoLength >= 4)
    {
        // Bits rounded up to bytes, plus the two framing bytes: 1024 bits give 130, and a 17-bit
        // exponent gives 3 + 2 = 5.
        modulusLength = ((static_cast<uint64_t>(info[0] << 8 | info[1]) + 7) >> 3) + 2;
        exponentLength = ((static_cast<uint64_t>(info[2] << 8 | info[3]) + 7) >> 3) + 2;
    }
    // The lengths come from the card and are checked before they serve as the maximum for reading
    // into the key record. 4088 bits give exactly 513 and pass; 4096 give 514 and are refused.
    if (modulusLength > kKeyComponentMax || exponentLength > kKeyComponentMax)
    {
        TraceWrite("CardSetec - Key component too big");
        return CKR_GENERAL_ERROR;
    }
    rv = ReadKeyComponent(1, key->modulus, &key->modulusLength, modulusLength);
    if (rv != CKR_OK)
    {
        TraceWrite("CardSetec - Failed to read modulus");
        return rv;
    }
    rv = ReadKeyComponent(2, key->publicExponent, &key->publicExponentLength, exponentLength);
    if (rv != CKR_OK)
    {
        TraceWrite("CardSetec - Failed to read public exponent");
        return rv;
    }
    // Computed from the bytes received, so the size is a multiple of 8: 128 bytes are 1024 bits.
    key->keySize = key->modulusLength * 8;
    return CKR_OK;
}

// ---- RSA --------------------------------------------------------------------------------------

CK_RV CCardSetec::FetchResponse(uint16_t sw, uint8_t* result, uint64_t* resultLength, uint64_t room,
                                const char* message)
{
    // With 9000 nothing is waiting, and result and *resultLength stay as the caller left them.
    if (sw == 0x9000)
        return CKR_OK;
    // 0x6180 asks for 128 bytes and 0x6100 for 256, capped to the room in result.
    uint64_t got = std::min<uint64_t>((sw & 0xFF) == 0 ? 256 : (sw & 0xFF), room);
    const CK_RV rv = Command(classByte, 0xC0, 0x00, 0x00, nullptr, 0, result, &got, &sw);
    if (rv != CKR_OK)
    {
        TraceWrite("%s", message);
        return rv;
    }
    *resultLength = got;
    return CKR_OK;
}

CK_RV CCardSetec::ProprietaryRsa(const CardSpan* input, uint8_t* result, uint64_t* resultLength)
{
    // The limit keeps the input and the two bytes before it inside the Answer buffer.
    if (input->length + 1 > 2 * kAnswerRoom)
        return CKR_DATA_LEN_RANGE;
    Answer data;
    // The first byte counts the zero byte and the input: 128 bytes of input give 81 00 and then
    // the data, 130 bytes in all.
    data.bytes[0] = static_cast<uint8_t>(input->length + 1);
    data.bytes[1] = 0x00;
    std::memcpy(data.bytes + 2, input->data, input->length);
    uint16_t sw = 0;
    *resultLength = 0;
    CK_RV rv = Command(classByte, 0x8C, 0x00, 0x00, data.bytes, input->length + 2, nullptr, nullptr, &sw,
                       kRsaTimeout);
    if (rv != CKR_OK)
    {
        TraceWrite("CardSetec - Failed to compute RSA");
        return rv;
    }
    rv = FetchResponse(sw, result, resultLength, 2 * kAnswerRoom, "CardSetec - Failed to get data");
    if (rv != CKR_OK)
        return rv;
    // The answer begins with two bytes of its own.
    CCardTlvReader answer(result, *resultLength);
    // If the card announced no data, *resultLength is still 0 from above and this turns it into a
    // device error.
    if (!answer.Take(2))
        return CKR_DEVICE_ERROR;
    std::memmove(result, result + answer.Offset(), answer.Remaining());
    *resultLength = answer.Remaining();
    return CKR_OK;
}

CK_RV CCardSetec::SetEnvironment(uint8_t p2, uint8_t algorithm, const CardPath* key, const char* message)
{
    // The last two bytes of the path are the id of the key file, so a shorter path cannot name a
    // key.
    const uint8_t* fid = key->length >= 2 ? key->path + key->length - 2 : nullptr;
    if (fid == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Two entries: the algorithm under 80 and the key file under 81. Algorithm 02 with a path
    // ending in 4B 01 gives 80 01 02 81 02 4B 01. The callers choose by p2: B6 for signing, B8 for
    // decryption.
    const uint8_t data[] = {0x80, 0x01, algorithm, 0x81, 0x02, fid[0], fid[1]};
    uint16_t sw = 0;
    const CK_RV rv = Command(classByte, 0x22, 0x41, p2, data, sizeof data, nullptr, nullptr, &sw);
    if (rv != CKR_OK)
        TraceWrite("%s", message);
    return rv;
}

CK_RV CCardSetec::ChainedRsa(uint8_t p1, uint8_t p2, const uint8_t* data, uint64_t dataLength,
                             uint64_t expected, uint8_t* result, uint64_t* resultLength,
                             const char* partMessage, const char* lastMessage)
{
    uint64_t at = 0;
    uint16_t sw = 0;
    // 257 bytes go as 192 and then 65, while 256 still go in one command. What is left for the
    // last command is therefore never empty when chaining took place.
    while (dataLength - at > kChainLimit)
    {
        // Class 10 tells the card that more follows, and the last part goes in class 00. The
        // computation starts with that last part, which is why it alone has the RSA timeout.
        const CK_RV rv = Command(0x10, 0x2A, p1, p2, data + at, kChainPart, nullptr, nullptr, &sw);
        if (rv != CKR_OK)
        {
            TraceWrite("%s", partMessage);
            return rv;
        }
        at += kChainPart;
    }
    uint64_t got = std::min<uint64_t>(expected, 2 * kAnswerRoom);
    CK_RV rv = Command(0x00, 0x2A, p1, p2, data + at, dataLength - at, result, &got, &sw, kRsaTimeout);
    if (rv != CKR_OK)
    {
        TraceWrite("%s", lastMessage);
        return rv;
    }
    *resultLength = got;
    if (sw == 0x9000)
        return CKR_OK;
    // Data still waiting on the card is fetched to the start of result, and its length replaces
    // the one set above.
    return FetchResponse(sw, result, resultLength, 2 * kAnswerRoom, "CardSetec - Failed to get data");
}

CK_RV CCardSetec::PrepareKeyOperation(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin)
{
    // The key file is selected before the PIN, and the RSA command that follows relies on this
    // selection.
    CK_RV rv = SelectFile(key, nullptr, nullptr);
    if (rv != CKR_OK)
    {
        TraceWrite("CardSetec - Failed to select key file");
        return rv;
    }
    if (pin != nullptr && (rv = VerifyPinWithStatus(pin)) != CKR_OK)
    {
        TraceWrite("CardSetec - Failed to verify pin");
        return rv;
    }
    if (mechanism != CKM_RSA_X_509 && mechanism != CKM_RSA_PKCS)
    {
        TraceWrite("CardSetec - Unsupported mechanism 0x%x", static_cast<unsigned>(mechanism));
        return CKR_MECHANISM_INVALID;
    }
    return CKR_OK;
}

CK_RV CCardSetec::Decrypt(CK_MECHANISM_TYPE mechanism, uint64_t, CardPath* key, PinRecord* pin,
                          const CardSpan* input, CardSpan* output)
{
    if (key == nullptr || input == nullptr || output == nullptr || input->data == nullptr ||
        (output->length != 0 && output->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = PrepareKeyOperation(mechanism, key, pin);
    if (rv != CKR_OK)
        return rv;
    // One byte may go in front of the input, so the two together have to stay within 512.
    if (input->length + 1 > 2 * kAnswerRoom)
        return CKR_DATA_LEN_RANGE;
    Answer result;
    // The mark spans every command of the operation. It is cleared in one place below, and no
    // return may be added in between.
    sensitiveCommand = 1;
    if (RawOnly(typeCode))
        rv = ProprietaryRsa(input, result.bytes, &result.length);
    else if ((rv = SetEnvironment(0xB8, 0x00, key, "CardSetec - Failed to set security environment")) ==
             CKR_OK)
    {
        Answer data;
        // A zero byte precedes the cryptogram. A 256-byte input therefore becomes 257 bytes and is
        // sent in two parts, while 128 bytes fit in one command.
        data.bytes[0] = 0x00;
        std::memcpy(data.bytes + 1, input->data, input->length);
        rv = ChainedRsa(0x80, 0x86, data.bytes, input->length + 1, input->length, result.bytes,
                        &result.length, "CardSetec - Failed to perform security operation part",
                        "CardSetec - Failed to perform security operation");
    }
    sensitiveCommand = 0;
    if (rv != CKR_OK)
        return rv;
    if (mechanism == CKM_RSA_PKCS)
    {
        CBuffer block;
        rv = block.Assign(result.bytes, result.length);
        if (rv == CKR_OK)
            rv = Pkcs1Decode(block, kPkcs1BlockEncryption);
        if (rv != CKR_OK)
        {
            TraceWrite("CardSetec - Failed to remove PKCS1 padding");
            return rv;
        }
        // The plain text is shorter than the padded block, so the buffer is wiped before it is
        // copied back and no rest of the block stays behind it.
        SecureWipe(result.bytes, sizeof result.bytes);
        std::memcpy(result.bytes, block.data, block.length);
        result.length = block.length;
    }
    return CopyOut(result.bytes, result.length, output, "CardSetec - Response buffer to small");
}

CK_RV CCardSetec::Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
                       CardSpan* output)
{
    if (key == nullptr || input == nullptr || output == nullptr || input->data == nullptr ||
        output->data == nullptr || output->length == 0)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = PrepareKeyOperation(mechanism, key, pin);
    if (rv != CKR_OK)
        return rv;
    // The output length also sets the size of the padded block below, so the caller has to pass
    // the key's length in bytes, 128 for a 1024-bit key.
    const uint64_t room = std::min<uint64_t>(output->length, 2 * kAnswerRoom);
    Answer block;
    const uint8_t* data = input->data;
    uint64_t dataLength = input->length;
    // The share of the room the input takes, rounded to the nearest percent.
    const uint64_t percent = (input->length * 100 + room / 2) / room;
    // From 40 percent on, the padding is done here; shorter input is left to the card. For a room
    // of 128, 35 bytes are 27 percent and go unpadded, while 51 bytes are 40 percent and are
    // padded.
    if (mechanism == CKM_RSA_PKCS && percent >= 40)
    {
        // PKCS#1 needs at least 11 bytes besides the data, so a room of 128 takes 117 at most.
        if (input->length + 11 > room)
        {
            TraceWrite("CardSetec - Failed to pad data, data too big");
            return CKR_DATA_LEN_RANGE;
        }
        block.bytes[0] = 0x00;
        block.bytes[1] = 0x01;
        // For 51 bytes in 128 this writes 74 bytes FF at 2 to 75, the zero goes to 76 and the data
        // fills 77 to 127.
        std::memset(block.bytes + 2, 0xFF, room - input->length - 3);
        block.bytes[room - input->length - 1] = 0x00;
        std::memcpy(block.bytes + room - input->length, input->data, input->length);
        data = block.bytes;
        dataLength = room;
        // The block is complete now, so the code below treats it as raw input and the card does
        // not pad it a second time.
        mechanism = CKM_RSA_X_509;
    }
    Answer result;
    if (mechanism == CKM_RSA_X_509 && RawOnly(typeCode))
    {
        // CardSpan holds a pointer to writable bytes, hence the cast. ProprietaryRsa copies the
        // input and does not write to it.
        const CardSpan raw{dataLength, const_cast<uint8_t*>(data)};
        rv = ProprietaryRsa(&raw, result.bytes, &result.length);
    }
    else if (mechanism == CKM_RSA_X_509)
    {
        rv = SetEnvironment(0xB6, 0x00, key, "CardSetec - Failed to set security environment");
        if (rv != CKR_OK)
            return rv;
        Answer chained;
        uint64_t length = 0;
        // Data that does not begin with zero gets a zero byte in front, so a raw block of 128 goes
        // out as 129. A block padded above begins with zero and is sent as it is. The expected
        // result length does not count the extra byte.
        if (dataLength != 0 && data[0] != 0)
            chained.bytes[length++] = 0x00;
        std::memcpy(chained.bytes + length, data, dataLength);
        length += dataLength;
        rv = ChainedRsa(0x9E, 0x9A, chained.bytes, length, dataLength, result.bytes, &result.length,
                        "CardSetec - Failed to perform security operation part",
                        "CardSetec - Failed to perform security operation");
    }
    else
    {
        // The card pads: the signature comes back whole or by GET RESPONSE
        // of the length it announces.
        rv = SetEnvironment(0xB6, 0x02, key, "CardSetec - Failed to set security environment");
        if (rv != CKR_OK)
            return rv;
        uint16_t sw = 0;
        uint64_t got = kAnswerRoom;
        rv = Command(classByte, 0x2A, 0x9E, 0x9A, data, dataLength, result.bytes, &got, &sw, kRsaTimeout);
        if (rv != CKR_OK)
            return rv;
        if ((sw >> 8) == 0x61)
        {
            const uint64_t announced = (sw & 0xFF) == 0 ? 256 : (sw & 0xFF);
            // Checked before the fetch, because the signature is written directly to the caller's
            // buffer.
            if (announced > output->length)
            {
                TraceWrite("CardSetec - Signature buffer too small");
                return CKR_BUFFER_TOO_SMALL;
            }
            got = announced;
            rv = Command(classByte, 0xC0, 0x00, 0x00, nullptr, 0, output->data, &got, &sw);
            if (rv != CKR_OK)
            {
                TraceWrite("CardSetec - Failed to get signature");
                return rv;
            }
            output->length = got;
            return CKR_OK;
        }
        return CopyOut(result.bytes, got, output, "CardSetec - Signature buffer too small");
    }
    if (rv != CKR_OK)
        return rv;
    return CopyOut(result.bytes, result.length, output, "CardSetec - Response buffer to small");
}

// ---- Directory listing ----------------------------------------------------------------------

CK_RV CCardSetec::ListOf(uint8_t p2, uint8_t* answer, uint64_t* got)
{
    uint16_t sw = 0;
    *got = kAnswerRoom;
    // The class is 80 whatever classByte holds. P2 chooses the kind of entry: ListDirectory passes
    // 02 for files and 01 for directories.
    CK_RV rv = SendCommand(0x80, 0xAA, 0x00, p2, nullptr, 0, answer, got, &sw, 500);
    if (rv == CKR_OK && (sw >> 8) == 0x61)
    {
        *got = sw & 0xFF ? sw & 0xFF : 256;
        rv = SendCommand(0x00, 0xC0, 0x00, 0x00, nullptr, 0, answer, got, &sw, 500);
    }
    else if (rv == CKR_OK && (sw >> 8) == 0x6C)
    {
        *got = sw & 0xFF ? sw & 0xFF : 256;
        rv = SendCommand(0x80, 0xAA, 0x00, p2, nullptr, 0, answer, got, &sw, 500);
    }
    lastStatusWord = sw;
    return rv != CKR_OK ? rv : CheckStatusWord(sw);
}

uint64_t CCardSetec::ListDirectory(const uint8_t* path, uint64_t pathLength, std::string* text, bool read,
                                   uint64_t* budget)
{
    // Every directory visited costs one unit of the walk's budget: a card
    // that lists a directory inside itself cannot keep the walk going.
    if (*budget == 0)
        return 0;
    --*budget;
    CardPath directory;
    if (!directory.SetPath(path, pathLength) || SelectFile(&directory, nullptr, nullptr) != CKR_OK)
        return 0;
    uint8_t files[kAnswerRoom];
    uint64_t fileCount = 0;
    // A failed file list counts as an empty one, so the walk still goes on to the directories
    // below.
    if (ListOf(0x02, files, &fileCount) != CKR_OK)
        fileCount = 0;
    uint64_t count = 0;
    uint8_t entry[CARD_PATH_INLINE + 2];
    // Every level adds two bytes to the path, so the size of entry also limits how deep the walk
    // can go.
    if (pathLength + 2 > sizeof entry)
        return 0;
    std::memcpy(entry, path, pathLength);
    CCardTlvReader ids(files, fileCount);
    const uint8_t* id = nullptr;
    // Ids are two bytes each; a single byte left at the end stops the loop and is ignored.
    while (ids.Take(2, &id))
    {
        // Each id overwrites the one before in the last two bytes, while the directory's own path
        // in front stays.
        std::memcpy(entry + pathLength, id, 2);
        CardPath file;
        // A file that cannot be selected is left out of both the text and the count.
        if (!file.SetPath(entry, pathLength + 2) || SelectFile(&file, nullptr, nullptr) != CKR_OK)
            continue;
        char hex[3];
        for (uint64_t i = 0; i < pathLength + 2; ++i)
        {
            // Three characters hold two digits and the terminating zero. The file 5015 under the
            // root is listed as 3F005015 with a semicolon after it.
            std::snprintf(hex, sizeof hex, "%.2X", entry[i]);
            text->append(hex);
        }
        text->append(";");
        if (read)
        {
            uint8_t piece[256];
            // The limit is the size of the file just selected. The bytes read are not kept or
            // returned, and the buffer is wiped after the loop.
            for (uint64_t offset = 0; offset < fileSize;)
            {
                // A read chunk is at most 255 bytes, so it fits the 256-byte piece.
                uint64_t got = std::min<uint64_t>(readChunk, fileSize - offset);
                uint16_t sw = 0;
                // The offset goes in P1 and P2, high byte first: 0x0123 is sent as 01 and 23. An
                // empty answer ends the loop, as the offset would otherwise stand still.
                if (Command(classByte, 0xB0, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset),
                            nullptr, 0, piece, &got, &sw) != CKR_OK ||
                    got == 0)
                    break;
                offset += got;
            }
            SecureWipe(piece, sizeof piece);
        }
        ++count;
    }
    // The directories: selected again, as the file selections moved away.
    uint8_t directories[kAnswerRoom];
    uint64_t directoryCount = 0;
    if (SelectFile(&directory, nullptr, nullptr) != CKR_OK ||
        ListOf(0x01, directories, &directoryCount) != CKR_OK)
        return count;
    CCardTlvReader dirs(directories, directoryCount);
    while (dirs.Take(2, &id))
    {
        std::memcpy(entry + pathLength, id, 2);
        // The called walk moves the card's selection, which does no harm here: each call selects
        // by full path, and the ids still to come are in this call's own array.
        count += ListDirectory(entry, pathLength + 2, text, read, budget);
    }
    return count;
}

CK_RV CCardSetec::ListFiles(CardSpan* output)
{
    const uint8_t root[] = {0x3F, 0x00};
    std::string text;
    uint64_t budget = kListBudget;
    const uint64_t count = ListDirectory(root, sizeof root, &text, false, &budget);
    TraceWrite("CardSetec - %u files found", static_cast<unsigned>(count));
    // Without an output the walk still runs, and its count goes to the trace.
    if (output == nullptr)
        return CKR_OK;
    // A null data pointer is a size query and succeeds; a buffer too small gets the same length
    // with an error. Both run the whole walk again on the next call. The text carries no
    // terminating zero.
    if (output->data == nullptr || output->length < text.size())
    {
        output->length = text.size();
        return output->data == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(output->data, text.data(), text.size());
    output->length = text.size();
    return CKR_OK;
}
