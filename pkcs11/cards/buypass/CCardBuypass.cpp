// Construction, status words, mechanisms, serial number, selection, files
// and the card status and request files of the Buypass cards (see
// CCardBuypass.h).
#include "pkcs11/cards/buypass/CCardBuypass.h"

#include "foundation/trace/Trace.h"
#include "pkcs11/cards/CCardTlvReader.h"
#include "pkcs11/cards/CardStatusWords.h"
#include "pkcs11/cards/CardTlv.h"
#include "pkcs11/cards/CardTypes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace
{

constexpr uint64_t kBuypassAnswerRoom = 256;

// Where the card answers otherwise than the ISO table of the card base.
constexpr CardStatusWordRow kBuypassStatusWords[] = {
    {0x63C0, 0xFFFF, CKR_PIN_LOCKED, "No tries left"},
    {0x6984, 0xFFFF, CKR_PIN_LOCKED, "Reference data not usable"},
    {0x6981, 0xFFFF, CARD_RV_OBJECT_EXISTS, "Command incompatible with the file structure"},
};

const uint8_t kBuypassMasterFile[] = {0x3F, 0x00};
const uint8_t kBuypassDirFile[] = {0x2F, 0x00};
const uint8_t kBuypassCardStatusFile[] = {0x30, 0x20};
constexpr uint64_t kBuypassCardStatusRoom = 26;

// Indexed by the two low bits of the card type byte in ReadCardStatus, so it needs an entry for
// each value from 0 to 3.
const char kBuypassCardTypeLetters[] = {'u', 'o', 't', 'T'};

uint64_t BuypassAnnounced(uint16_t sw)
{
    // Only the low byte counts, so 6110, 6C10 and 9F10 all announce 16 bytes. A plain 9000 reads
    // as 256, which makes a fetch after it ask for as much as the caller has room for.
    return (sw & 0xFF) == 0 ? 256 : (sw & 0xFF);
}

bool BuypassIsLetterOrDigit(uint8_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

} // namespace

// ---- Construction ------------------------------------------------------------------

CCardBuypass::CCardBuypass(CReader* cardReader) : CCard(cardReader)
{
    typeCode = CARD_TYPE_BUYPASS;
    manufacturer = "Buypass";
    // Five bytes take in the terminator. Index 4 is later overwritten with the card type's letter,
    // and GetMechanismList takes a text longer than 4 as the sign that the type is known.
    std::memcpy(modelText, "BeID", 5);
    model = modelText;
    versionMajor = 1;
    versionMinor = 0;
    classByte = kBuypassIsoClass;
    // A reader that states no limit (0) is treated like no reader. The cap at 255 matters because
    // the chunk fields are one byte wide: 256 would be cut to 0.
    const uint64_t transfer = reader != nullptr && reader->maxTransfer != 0 ? reader->maxTransfer : 255;
    readChunk = static_cast<uint8_t>(std::min<uint64_t>(transfer, 255));
    writeChunk = readChunk;
}

std::unique_ptr<CCard> CreateCardBuypass(CReader* reader, const uint8_t*, uint64_t)
{
    return std::unique_ptr<CCard>(new (std::nothrow) CCardBuypass(reader));
}

// ---- Command helpers -------------------------------------------------------------------

CK_RV CCardBuypass::Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                            uint64_t dataLength, uint8_t* output, uint64_t* outputLength, uint16_t* sw,
                            uint32_t timeout)
{
    *sw = 0;
    const CK_RV rv = SendCommand(cla, ins, p1, p2, data, dataLength, output, outputLength, sw, timeout);
    if (rv != CKR_OK)
        return rv;
    // Callers that must see a particular word before it becomes an error, such as ReadBinary and
    // WriteFile, call SendCommand directly instead.
    return CheckStatusWord(*sw);
}

CK_RV CCardBuypass::FetchAnnounced(uint16_t* sw, uint8_t* output, uint64_t capacity, uint64_t* got)
{
    *got = std::min(BuypassAnnounced(*sw), capacity);
    // The new status word replaces the one that announced the data, so a caller can loop on *sw
    // until nothing more is announced.
    return Command(kBuypassIsoClass, 0xC0, 0x00, 0x00, nullptr, 0, output, got, sw);
}

CK_RV CCardBuypass::CheckStatusWord(uint16_t statusWord)
{
    return CardMapStatusWord(kBuypassStatusWords, statusWord);
}

// ---- Mechanisms -------------------------------------------------------------------------

CK_RV CCardBuypass::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count)
{
    if (count == nullptr)
        return CKR_ARGUMENTS_BAD;
    constexpr CK_ULONG kRoom = 2;
    // A null list is the PKCS #11 size query and succeeds; a short list fails but also learns the
    // count. Both answer 2 even while the card type is unknown, when the filled list then holds a
    // single entry.
    if (list == nullptr || *count < kRoom)
    {
        const CK_RV rv = list == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
        *count = kRoom;
        return rv;
    }
    CK_ULONG listed = 0;
    list[listed++] = CKM_RSA_X_509;
    // The card's 3DES key is known once the card status gave the card type.
    if (std::strlen(modelText) > 4)
        list[listed++] = CKM_DES3_CBC_PAD;
    *count = listed;
    return CKR_OK;
}

CK_RV CCardBuypass::GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info)
{
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (mechanism != CKM_RSA_X_509)
        return CKR_MECHANISM_INVALID;
    *info = {1024, 2048, 0x67B01};
    return CKR_OK;
}

// ---- Serial number ------------------------------------------------------------------------

CK_RV CCardBuypass::GetSerialNumber(char* text, uint64_t* length)
{
    if (text == nullptr || length == nullptr)
        return CKR_ARGUMENTS_BAD;
    // serialText doubles as the cache. It is filled only after a complete answer, so after a
    // failure the next call asks the card again.
    if (serialText[0] == '\0')
    {
        uint16_t sw = 0;
        CK_RV rv = Command(kBuypassIsoClass, 0xA4, 0x00, 0x00, kBuypassMasterFile, sizeof kBuypassMasterFile,
                           nullptr, nullptr, &sw);
        uint8_t answer[24] = {};
        uint64_t got = sizeof answer;
        if (rv == CKR_OK)
            rv = Command(0x80, 0x00, 0x00, 0x00, nullptr, 0, answer, &got, &sw);
        if (rv != CKR_OK)
        {
            TraceWrite("CardBuypass - Failed to read serial number");
            return rv;
        }
        CCardTlvReader reader(answer, got);
        const uint8_t* serial = nullptr;
        // The answer must be exactly 24 bytes: 16 are skipped and the last 8 are the serial
        // number.
        if (got != sizeof answer || !reader.Take(16) || !reader.Take(8, &serial))
        {
            TraceWrite("CardBuypass - Bad serial number answer");
            return CKR_DEVICE_ERROR;
        }
        // The bytes of "AB12CD34" are copied as they stand, 8 characters. If a single byte is
        // neither letter nor digit, all 8 become hex, so 00 9F ... gives "009F...". Each snprintf
        // writes two digits and a terminator that the next one overwrites; the last falls on index
        // 16, the final element of serialText.
        const bool readable = std::all_of(serial, serial + 8, BuypassIsLetterOrDigit);
        if (readable)
            std::memcpy(serialText, serial, 8);
        else
            for (int i = 0; i < 8; ++i)
                std::snprintf(serialText + 2 * i, 3, "%02X", serial[i]);
    }
    const uint64_t textLength = std::strlen(serialText);
    // The text alone has to fit. The terminator is added only if there is a byte left over, so a
    // 16-byte buffer receives 16 hex digits without one, and callers must go by *length.
    if (*length < textLength)
    {
        TraceWrite("CardBuypass - Buffer too small");
        return CKR_DEVICE_ERROR;
    }
    std::memcpy(text, serialText, textLength);
    if (*length > textLength)
        text[textLength] = '\0';
    *length = textLength;
    return CKR_OK;
}

// ---- Selection ------------------------------------------------------------------------------

CK_RV CCardBuypass::SelectAID(const uint8_t* aid, uint64_t length, CardSpan*)
{
    // A null or empty aid means the application remembered from before. The pointer comparison
    // keeps currentAid from being assigned from its own buffer. A new aid is stored before the
    // SELECT and stays stored if the card refuses it.
    if (aid != nullptr && length != 0 && aid != currentAid.data)
    {
        const CK_RV rv = currentAid.Assign(aid, length);
        if (rv != CKR_OK)
            return rv;
    }
    // With no application remembered there is nothing to select, and this counts as success
    // without a command.
    if (currentAid.length == 0)
        return CKR_OK;
    uint8_t answer[kBuypassAnswerRoom];
    uint64_t got = sizeof answer;
    uint16_t sw = 0;
    return Command(kBuypassIsoClass, 0xA4, 0x04, 0x00, currentAid.data, currentAid.length, answer, &got, &sw);
}

CK_RV CCardBuypass::SelectFile(CardPath* path, CardSpan* response, CardSpan*)
{
    if (path == nullptr || path->path == nullptr || path->length == 0)
        return CKR_ARGUMENTS_BAD;
    const uint8_t* bytes = path->path;
    const uint64_t length = path->length;
    // The MF prefix is not sent with a longer path: 3F00 5015 4401 goes out as 5015 4401, while a
    // path without the prefix goes out whole.
    const bool fromMf = length >= 2 && bytes[0] == 0x3F && bytes[1] == 0x00;
    uint8_t answer[kBuypassAnswerRoom + 2] = {};
    uint64_t got = kBuypassAnswerRoom;
    uint16_t sw = 0;
    CK_RV rv;
    if (fromMf && length == 2)
        rv = Command(kBuypassIsoClass, 0xA4, 0x00, 0x00, kBuypassMasterFile, 2, answer, &got, &sw);
    else if (fromMf && length == 4 && std::memcmp(bytes + 2, kBuypassDirFile, 2) == 0)
        rv = Command(kBuypassIsoClass, 0xA4, 0x08, 0x00, kBuypassDirFile, 2, answer, &got, &sw);
    else if (fromMf)
        rv = Command(kBuypassOwnClass, 0xA4, 0x02, 0x04, bytes + 2, length - 2, answer, &got, &sw);
    else
    {
        // A path without the MF prefix is resolved from the application, so the application is
        // selected again first, whatever file was selected before.
        rv = SelectAID(nullptr, 0, nullptr);
        if (rv == CKR_OK)
            rv = Command(kBuypassOwnClass, 0xA4, 0x02, 0x04, bytes, length, answer, &got, &sw);
    }
    if (rv != CKR_OK)
        return rv;
    const uint8_t sw1 = static_cast<uint8_t>(sw >> 8);
    // These words announce data still to be collected. When the answer already came with the
    // command, got is not 0 and no second fetch is made.
    if (got == 0 && (sw1 == 0x61 || sw1 == 0x6C || sw1 == 0x9F))
    {
        rv = FetchAnnounced(&sw, answer, kBuypassAnswerRoom, &got);
        if (rv != CKR_OK)
            return rv;
    }
    // The size of the file stands in bytes 7 and 8 of the answer.
    fileSize = 0;
    CCardTlvReader reader(answer, got);
    const uint8_t* size = nullptr;
    // Size bytes 01 02 give 258. Because fileSize was cleared first, an answer too short to hold a
    // size leaves 0, not the previous file's size, and ReadFile takes 0 to mean a record file.
    if (reader.Take(7) && reader.Take(2, &size))
        fileSize = static_cast<uint64_t>(size[0]) << 8 | size[1];
    if (response != nullptr && response->data != nullptr)
    {
        // An answer longer than the caller's room is cut without an error.
        const uint64_t copied = std::min(response->length, got);
        std::memcpy(response->data, answer, copied);
        response->length = copied;
    }
    return CKR_OK;
}

// ---- Files ------------------------------------------------------------------------------------

CK_RV CCardBuypass::ReadFile(CardPath* path, CardSpan* output, PinRecord*, uint8_t tlvCount)
{
    if (path == nullptr || output == nullptr || (output->length != 0 && output->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    const CK_RV rv = SelectFile(path, nullptr, nullptr);
    if (rv != CKR_OK)
        return rv;
    // fileSize was just set by SelectFile. The path's reference serves as a byte offset here and
    // as a count of records to skip below.
    if (fileSize != 0)
        return ReadBinary(path->reference, output, tlvCount);
    return ReadRecords(path->reference, output);
}

CK_RV CCardBuypass::ReadBinary(uint64_t offset, CardSpan* output, uint8_t tlvCount)
{
    if (output == nullptr || (output->length != 0 && output->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    // The offset is not subtracted from the file size, so a read that starts inside the file ends
    // through 6A86 or an empty answer, not by reaching this amount.
    const uint64_t amount = std::min(fileSize, output->length);
    uint64_t read = 0;
    while (read < amount)
    {
        const uint64_t at = offset + read;
        // The offset travels in P1 and P2, 16 bits in all. Past 0xFFFF the read stops and returns
        // what it has as a success.
        if (at > 0xFFFF)
            break;
        uint64_t got = std::min<uint64_t>(readChunk, amount - read);
        uint16_t sw = 0;
        // SendCommand is used, not Command, because 6A86 has to be recognised as the end of the
        // data before the status table can turn it into an error.
        CK_RV rv = SendCommand(kBuypassOwnClass, 0xB0, static_cast<uint8_t>(at >> 8),
                               static_cast<uint8_t>(at), nullptr, 0, output->data + read, &got, &sw, 500);
        if (rv != CKR_OK)
        {
            output->length = read;
            return rv;
        }
        // The card's answer to an offset past its data.
        if (sw == 0x6A86)
            break;
        if ((sw >> 8) == 0x61)
        {
            uint64_t more = 0;
            // The fetched bytes are placed behind those that came with the command, and only the
            // room still left is offered.
            rv = FetchAnnounced(&sw, output->data + read + got, amount - read - got, &more);
            got += more;
        }
        else
            rv = CheckStatusWord(sw);
        if (rv != CKR_OK)
        {
            // On an error the length covers the chunks completed before it, not the bytes of the
            // failed one.
            output->length = read;
            return rv;
        }
        // Without this stop, a successful but empty answer would repeat the same read forever.
        if (got == 0)
            break;
        read += got;
        if (tlvCount != 0)
        {
            // The total can exceed what has been read so far. With a count of 1 and a file
            // starting 30 82 01 00 the object takes 4 + 256 = 260 bytes: after a first chunk of
            // 255 the loop goes on, and after the next the result is cut to 260. A total of 0
            // means the data could not be decoded.
            const uint64_t objects = CardTlvTotalLength(output->data, read, tlvCount);
            if (objects == 0)
            {
                read = 0;
                break;
            }
            if (objects <= read)
            {
                read = objects;
                break;
            }
        }
    }
    output->length = read;
    return CKR_OK;
}

CK_RV CCardBuypass::ReadRecords(uint64_t start, CardSpan* output)
{
    if (output == nullptr || (output->length != 0 && output->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    const uint64_t capacity = output->length;
    uint64_t used = 0;
    bool anyRead = false;
    CK_RV failure = CKR_OK;
    // Record numbers start at 1, so a start of 0 reads from the first record. A start of 0xFE or
    // more sends no command and returns success with length 0.
    for (uint64_t number = start + 1; number <= 0xFE; ++number)
    {
        uint16_t sw = 0;
        // READ RECORD is sent without an output buffer; the record itself is then collected by GET
        // RESPONSE, straight behind the earlier ones.
        CK_RV rv = Command(kBuypassIsoClass, 0xB2, static_cast<uint8_t>(number), 0x04, nullptr, 0, nullptr,
                           nullptr, &sw);
        uint64_t got = 0;
        if (rv == CKR_OK)
            rv = FetchAnnounced(&sw, output->data + used, capacity - used, &got);
        if (rv != CKR_OK)
        {
            // The number of records is not known beforehand, so the loop runs until a command
            // fails. After at least one record that failure is dropped as the end of the file; on
            // the first record it becomes the result.
            failure = rv;
            break;
        }
        anyRead = true;
        used += got;
        if (used == capacity)
            break;
    }
    output->length = used;
    return anyRead ? CKR_OK : failure;
}

CK_RV CCardBuypass::GetResponseData(uint16_t statusWord, CardSpan* output)
{
    if (output == nullptr || (output->length != 0 && output->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    const uint64_t capacity = output->length;
    uint64_t used = 0;
    uint16_t sw = statusWord;
    // Each fetch renews sw: 6100 followed by 6120 collects 256 + 32 = 288 bytes. A starting word
    // other than 61xx sends nothing and returns length 0 with success.
    while ((sw >> 8) == 0x61 && used < capacity)
    {
        uint64_t got = 0;
        const CK_RV rv = FetchAnnounced(&sw, output->data + used, capacity - used, &got);
        if (rv != CKR_OK)
        {
            output->length = used;
            return rv;
        }
        used += got;
    }
    output->length = used;
    return CKR_OK;
}

CK_RV CCardBuypass::WriteFile(CardPath* path, const CardSpan* data, PinRecord* pin)
{
    if (path == nullptr || path->path == nullptr || data == nullptr ||
        (data->length != 0 && data->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    uint64_t done = 0;
    // The test stands at the end so that empty data still sends its one command.
    do
    {
        const uint64_t chunk = std::min<uint64_t>(writeChunk, data->length - done);
        // Verification comes before the selection, so the file to be written is the one selected
        // last when the update goes out.
        CK_RV rv = VerifyBeforeUse(pin);
        if (rv != CKR_OK)
            return rv;
        uint16_t sw = 0;
        // Selecting by Command directly, not through SelectFile, leaves fileSize with the value of
        // the last SelectFile.
        rv = Command(kBuypassOwnClass, 0xA4, 0x02, 0x00, path->path, path->length, nullptr, nullptr, &sw);
        if (rv != CKR_OK)
            return rv;
        const uint64_t at = path->reference + done;
        // The check is made for each chunk, so chunks below offset 0x10000 are already on the card
        // when this error is returned. The same holds for a card error in a later chunk.
        if (at > 0xFFFF)
            return CKR_DATA_LEN_RANGE;
        rv = SendCommand(kBuypassOwnClass, 0xD0, static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at),
                         data->length != 0 ? data->data + done : nullptr, chunk, nullptr, nullptr, &sw, 500);
        if (rv != CKR_OK)
            return rv;
        // 6985 is accepted only as the answer to an empty write; with data it goes through the
        // status table like any other word.
        if (!(data->length == 0 && sw == 0x6985))
        {
            rv = CheckStatusWord(sw);
            if (rv != CKR_OK)
                return rv;
        }
        done += chunk;
    } while (done < data->length);
    return CKR_OK;
}

CK_RV CCardBuypass::ReadPublicKey(CardPath* keyPath, CardKeyRecord* key)
{
    if (keyPath == nullptr || key == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = SelectFile(keyPath, nullptr, nullptr);
    if (rv != CKR_OK)
        return rv;
    // The key file holds the modulus and the five halves of the private key;
    // only the modulus is read.
    const uint64_t modulusLength = fileSize > 2 ? (fileSize - 2) / 5 * 2 : 0;
    // A fileSize of 322 gives 320 / 5 * 2 = 128 bytes, and 642 gives 256. A size of 2 or less
    // gives 0, so ReadBinary sends no command and the method ends with CKR_DEVICE_ERROR.
    CardSpan modulus{std::min<uint64_t>(modulusLength, sizeof key->modulus), key->modulus};
    rv = ReadBinary(0, &modulus, 0);
    if (rv != CKR_OK)
        return rv;
    key->keyType = CARD_KEY_RSA;
    key->modulusLength = modulus.length;
    // Taken from the bytes really read, not from the expected length, so 128 bytes make a 1024-bit
    // key.
    key->keySize = modulus.length * 8;
    key->publicExponentLength = 3;
    key->publicExponent[0] = 0x01;
    key->publicExponent[1] = 0x00;
    key->publicExponent[2] = 0x01;
    key->valid = modulus.length != 0 ? 1 : 0;
    return modulus.length != 0 ? CKR_OK : CKR_DEVICE_ERROR;
}

// ---- Card status and requests ------------------------------------------------------------------

bool CCardBuypass::ReadCardStatus(uint8_t* cardType, uint8_t* unlockBits, uint8_t* requestStatus,
                                  uint8_t freshness[BUYPASS_FRESHNESS_LENGTH])
{
    CardPath file;
    // The path has no MF prefix, so SelectFile selects the application first, and the status file
    // becomes the current file afterwards.
    file.SetPath(kBuypassCardStatusFile, sizeof kBuypassCardStatusFile);
    uint8_t content[kBuypassCardStatusRoom] = {};
    CardSpan span{sizeof content, content};
    if (ReadFile(&file, &span, nullptr, 0) != CKR_OK)
        return false;
    CCardTlvReader reader(content, span.length);
    const uint8_t* head = nullptr;
    if (!reader.Take(2, &head))
    {
        TraceWrite("CardBuypass - Bad card status file");
        return false;
    }
    const uint8_t type = head[1] & 0x03;
    if (requestStatus != nullptr)
        *requestStatus = head[0] & 0x0F;
    if (cardType != nullptr)
        *cardType = type;
    if (unlockBits != nullptr)
        *unlockBits = head[1] & 0x0C;
    if (freshness != nullptr)
    {
        std::memset(freshness, 0, BUYPASS_FRESHNESS_LENGTH);
        // Byte 2, then the 16-bit numbers of bytes 3-4 and 5-6 low byte
        // first.
        const uint8_t* counters = nullptr;
        // Two bytes are already taken, so five more need a file of at least 7. Bytes 2 to 6 of 05
        // 01 02 03 04 give the block 00 05 02 01 04 03: each pair is swapped to put the high byte
        // first.
        if (span.length > 6 && reader.Take(5, &counters))
        {
            freshness[1] = counters[0];
            freshness[2] = counters[2];
            freshness[3] = counters[1];
            freshness[4] = counters[4];
            freshness[5] = counters[3];
        }
    }
    // This happens on every successful read, even if the caller passed null for all results. Type
    // 2 makes the model "BeIDt", and from then on GetMechanismList also offers the 3DES mechanism.
    modelText[4] = kBuypassCardTypeLetters[type];
    modelText[5] = '\0';
    return true;
}

CK_RV CCardBuypass::SetRequestStatus(uint8_t p1, const CardSpan* data)
{
    if (data == nullptr || data->data == nullptr || data->length == 0 ||
        data->length > BUYPASS_REQUEST_LENGTH)
    {
        TraceWrite("CardBuypass - Bad request status value");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    const uint8_t first = data->data[0];
    // The value 12 34 56 goes out as P2 = 12 with data 34 56. For F1 34 only P2 = F1 is sent and
    // the second byte is dropped.
    const bool withData = first < 0xF0 && data->length > 1;
    uint16_t sw = 0;
    const CK_RV rv = Command(kBuypassOwnClass, 0x50, p1, first, withData ? data->data + 1 : nullptr,
                             withData ? data->length - 1 : 0, nullptr, nullptr, &sw);
    if (rv != CKR_OK)
        TraceWrite("CardBuypass - Failed to set request status");
    return rv;
}

CK_RV CCardBuypass::GetRequestResponse(uint8_t p1, CardSpan* output)
{
    // Room for the full padded length is required even if the card's answer turns out shorter.
    if (output == nullptr || output->data == nullptr || output->length < BUYPASS_REQUEST_LENGTH)
    {
        TraceWrite("CardBuypass - Buffer too small");
        return CKR_BUFFER_TOO_SMALL;
    }
    CK_RV rv = SelectAID(nullptr, 0, nullptr);
    if (rv != CKR_OK)
    {
        TraceWrite("CardBuypass - Failed to select AID");
        return rv;
    }
    uint8_t answer[kBuypassAnswerRoom] = {};
    uint64_t got = sizeof answer;
    uint16_t sw = 0;
    rv = Command(kBuypassOwnClass, 0x52, p1, 0x00, nullptr, 0, answer, &got, &sw);
    if (rv != CKR_OK)
    {
        TraceWrite("CardBuypass - Failed to get request status");
        return rv;
    }
    if ((sw >> 8) == 0x61)
    {
        // The fetch is limited to 9 bytes, so the length test below can find too many only in an
        // answer that came with the command itself.
        rv = FetchAnnounced(&sw, answer, BUYPASS_REQUEST_LENGTH, &got);
        if (rv != CKR_OK)
        {
            TraceWrite("CardBuypass - Failed to get request response");
            return rv;
        }
    }
    // Tested before the copy, since the answer buffer holds 256 bytes but the caller is only known
    // to have room for 9.
    if (got == 0 || got > BUYPASS_REQUEST_LENGTH)
    {
        TraceWrite("CardBuypass - Bad request status value");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // A 3-byte answer is followed by six zeros. The length returned is 9 in any case, so the
    // caller cannot tell how many bytes the card sent.
    std::memset(output->data, 0, BUYPASS_REQUEST_LENGTH);
    std::memcpy(output->data, answer, got);
    output->length = BUYPASS_REQUEST_LENGTH;
    return CKR_OK;
}
