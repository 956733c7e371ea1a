/*
 * Turns a driver's card commands into bytes for the reader, takes the answers apart, and packs or
 * unpacks compressed card data. A command goes through SendCommand, which cuts long data into
 * chained blocks, then BuildAndTransmit, which lays out the bytes and splits off the status word,
 * then Transmit, which hands them to the reader with tracing and timing. The blocks share
 * lastStatusWord, which each new one clears first. CompressData and UncompressData work in place
 * on the caller's buffer and agree on the marker through typeCode, so that must be set before
 * either runs.
 */
#include "pkcs11/cards/CCard.h"
#include "pkcs11/cards/CardInflate.h"

#include "der/crypto/DigestContext.h"
#include "foundation/helper/Encoding.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/CardCommandTime.h"
#include "pkcs11/cards/CardSettings.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

namespace
{

// Holds a work buffer and wipes it before release: it may have carried a
// PIN, key parts or decrypted data.  A size that fits the given local room
// uses it and allocates nothing.
class WipedBlock
{
public:
    explicit WipedBlock(uint64_t size, uint8_t* local = nullptr, uint64_t localSize = 0) : m_size(size)
    {
        if (local != nullptr && size <= localSize)
            m_block = local;
        else
        {
            // A failed allocation leaves a null block instead of throwing, so callers test get()
            // before use.
            m_data.reset(new (std::nothrow) uint8_t[size]);
            m_block = m_data.get();
        }
    }
    ~WipedBlock()
    {
        // Runs before m_data frees its memory, and covers the caller's local room as well, which
        // nothing else would wipe.
        if (m_block)
            SecureWipe(m_block, m_size);
    }
    WipedBlock(const WipedBlock&) = delete;
    WipedBlock& operator=(const WipedBlock&) = delete;
    uint8_t* get() const { return m_block; }

private:
    std::unique_ptr<uint8_t[]> m_data;
    uint8_t* m_block = nullptr;
    uint64_t m_size;
};

// Room of the command path's work buffer on the stack: short commands and
// answers (the most of them) need no allocation.
constexpr uint64_t kLocalWorkRoom = 512;

// Bytes of a command shown in its trace line, and of an answer.
constexpr uint64_t kTracedCommandBytes = 272;
// A full short answer: 256 data bytes and the two status bytes.
constexpr uint64_t kTracedAnswerBytes = 258;

// Appends at position at and moves it on by two characters per byte, or three with blank. The
// closing null is not counted, so the next call writes over it. There is no bounds check: the
// caller's array must hold everything plus the null.
void AppendHex(char* out, size_t& at, const uint8_t* bytes, uint64_t count, bool blank)
{
    static const char kDigits[] = "0123456789ABCDEF";
    for (uint64_t i = 0; i < count; ++i)
    {
        out[at++] = kDigits[bytes[i] >> 4];
        out[at++] = kDigits[bytes[i] & 0x0F];
        if (blank)
            out[at++] = ' ';
    }
    out[at] = '\0';
}

} // namespace

// Inflates a complete stream in one call; windowBits 15 reads a zlib stream and 31 a gzip one. A
// stream that is cut short or needs more than capacity gives false.
bool CardInflate(const uint8_t* input, uint64_t inputLength, uint8_t* output, uint64_t capacity,
                 int windowBits, uint64_t* produced)
{
    // zlib counts both sizes in 32 bits, so a larger value would be cut by the casts below.
    if (inputLength > UINT32_MAX || capacity > UINT32_MAX)
        return false;
    z_stream stream{};
    if (inflateInit2(&stream, windowBits) != Z_OK)
        return false;
    stream.next_in = const_cast<Bytef*>(input);
    stream.avail_in = static_cast<uInt>(inputLength);
    stream.next_out = output;
    stream.avail_out = static_cast<uInt>(capacity);
    const int rc = inflate(&stream, Z_FINISH);
    *produced = stream.total_out;
    inflateEnd(&stream);
    // Z_FINISH reports Z_STREAM_END only when the whole stream was read and its output fitted;
    // output that is merely partial counts as failure.
    return rc == Z_STREAM_END;
}

// The reader may be null; the methods here that use it test for that. While both names are still
// the placeholder, GetLabelText finds the same start and writes it once.
CCard::CCard(CReader* cardReader) : manufacturer("<Unknown>"), model("<Unknown>"), reader(cardReader)
{
    std::memset(pinStatusCache, 0xFF, sizeof pinStatusCache);
}

CCard::~CCard()
{
    if (reader == nullptr)
        return;
    // The reader may already point to another card object, whose registration must stay.
    if (reader->Card() == this)
        reader->SetCard(nullptr);
    // Close runs inside a session; when none can be entered the reader is left as it is.
    if (reader->EnterSession() == CKR_OK)
    {
        reader->Close();
        reader->LeaveSession();
    }
}

CK_RV CCard::Initialize(const uint8_t* answer, uint64_t answerLength)
{
    return atr.Assign(answer, answerLength);
}

// ---- Command path -------------------------------------------------------------

CK_RV CCard::SendHexCommand(const char* text)
{
    if (text == nullptr)
        return CKR_FUNCTION_FAILED;
    const size_t textLength = std::strlen(text);
    // Two digits make one byte and blanks only lower the count, so half the text length is enough;
    // the extra one keeps the size above zero for an empty text.
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[textLength / 2 + 1]);
    if (!bytes)
        return CKR_FUNCTION_FAILED;
    uint64_t count = 0;
    // The first digit of a pair waits here, -1 meaning none. For "A4", 10 waits and 4 completes
    // the byte 0xA4. Blanks are skipped even inside a pair.
    int high = -1;
    for (size_t i = 0; i < textLength; ++i)
    {
        const char c = text[i];
        if (c == ' ' || c == '\t')
            continue;
        const int value = HexDigitValue(c);
        if (value < 0)
            return CKR_FUNCTION_FAILED;
        if (high < 0)
            high = value;
        else
        {
            bytes[count++] = static_cast<uint8_t>(high << 4 | value);
            high = -1;
        }
    }
    // A digit left without its partner, or fewer than the four header bytes, is refused before
    // anything is sent.
    if (high >= 0 || count < 4)
        return CKR_FUNCTION_FAILED;
    uint16_t statusWord = 0;
    // The bytes after the header are data only, without a length byte: "00 A4 00 00 3F 00" gives
    // the data 3F 00, and BuildAndTransmit puts the 02 in front.
    const CK_RV rv =
        SendCommand(bytes[0], bytes[1], bytes[2], bytes[3], count > 4 ? bytes.get() + 4 : nullptr, count - 4,
                    nullptr, nullptr, &statusWord, 500);
    if (rv != CKR_OK)
        return rv;
    return CheckStatusWord(statusWord);
}

// Sends data longer than the chaining threshold as several commands with the same header. With a
// threshold of 255, 600 bytes go as 255, 255 and 90; only the last block asks for output, and
// statusWord ends up with the word of the last block sent.
CK_RV CCard::SendCommand(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                         uint64_t dataLength, uint8_t* output, uint64_t* outputLength, uint16_t* statusWord,
                         uint32_t timeout)
{
    // Read once, so that a change of the setting cannot alter the block size within a chain. Zero
    // turns chaining off.
    const uint64_t threshold = CardGlobalSettings().commandChaining.load();
    uint64_t offset = 0;
    for (;;)
    {
        const uint64_t remaining = dataLength - offset;
        // Data of exactly the threshold's length still goes as one plain command.
        if (noChaining == 0 && threshold != 0 && data != nullptr && remaining > threshold)
        {
            // Class bit 0x10 tells the card that more blocks follow; the final block goes out with
            // the caller's class unchanged.
            const CK_RV rv = BuildAndTransmit(static_cast<uint8_t>(cla | 0x10), ins, p1, p2, data + offset,
                                              threshold, nullptr, nullptr, statusWord, timeout);
            if (rv != CKR_OK)
                return rv;
            offset += threshold;
            continue;
        }
        return BuildAndTransmit(cla, ins, p1, p2, data != nullptr ? data + offset : nullptr,
                                data != nullptr ? remaining : 0, output, outputLength, statusWord, timeout);
    }
}

CK_RV CCard::BuildAndTransmit(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                              uint64_t dataLength, uint8_t* output, uint64_t* outputLength,
                              uint16_t* statusWord, uint32_t timeout)
{
    // Cleared first, so that a failure before any answer does not leave the previous command's
    // word behind.
    lastStatusWord = 0;
    if (data == nullptr)
        dataLength = 0;
    // The extended length field has two bytes, so 0xFFFF is the most it can state.
    if (dataLength > 0xFFFF)
    {
        TraceWrite("Card - Too much data (%d bytes)", dataLength);
        return CKR_DEVICE_ERROR;
    }
    const bool withOutput = output != nullptr && outputLength != nullptr;
    const uint64_t expected = withOutput ? *outputLength : 0;
    // One buffer carries the command and then the answer, so it takes the larger need. For 300
    // data bytes the command has at most 4 + 3 + 300 + 2 = 309 bytes, within the 315 reserved; the
    // answer needs two bytes more than the expected data for its status word.
    const uint64_t size = std::max<uint64_t>({258, dataLength + 15, expected + 2});
    uint8_t local[kLocalWorkRoom];
    WipedBlock work(size, local, sizeof local);
    uint8_t* buffer = work.get();
    if (buffer == nullptr)
        return CKR_HOST_MEMORY;

    uint64_t length = 0;
    buffer[length++] = cla;
    buffer[length++] = ins;
    buffer[length++] = p1;
    buffer[length++] = p2;
    // One length byte reaches 255. Above that a zero byte announces two more: 300 is 0x012C and
    // goes as 00 01 2C.
    const bool extended = dataLength > 255;
    if (dataLength != 0)
    {
        if (extended)
        {
            buffer[length++] = 0x00;
            buffer[length++] = static_cast<uint8_t>(dataLength >> 8);
        }
        buffer[length++] = static_cast<uint8_t>(dataLength);
        std::memcpy(buffer + length, data, dataLength);
        length += dataLength;
    }
    if (withOutput)
    {
        // An expected length of 256 becomes 00 in the cast, which is how a short command asks for
        // 256 bytes.
        if (dataLength == 0)
            buffer[length++] = static_cast<uint8_t>(expected);
        else if (reader != nullptr && reader->protocol == 1)
        {
            // The expected length takes two bytes after an extended data length, since both fields
            // must have the same form.
            if (extended)
                buffer[length++] = static_cast<uint8_t>(expected >> 8);
            buffer[length++] = static_cast<uint8_t>(expected);
        }
        // On T=0 a command with data goes without Le; the driver fetches the
        // answer of a 61xx with GET RESPONSE.
    }

    uint64_t responseLength = expected + 2;
    const CK_RV rv = Transmit(buffer, length, buffer, &responseLength, timeout);
    if (rv != CKR_OK)
        return rv;
    if (responseLength < 2)
    {
        TraceWrite("Card - Illegal response from card");
        return CKR_DEVICE_ERROR;
    }
    // The status word is the last two bytes of the answer, high byte first: 90 00 gives 0x9000.
    const uint16_t word = static_cast<uint16_t>(buffer[responseLength - 2] << 8 | buffer[responseLength - 1]);
    lastStatusWord = word;
    if (statusWord != nullptr)
        *statusWord = word;
    if (withOutput)
    {
        // Limits the copy to the room the caller gave; the status word is not part of the output.
        const uint64_t received = std::min(expected, responseLength - 2);
        std::memcpy(output, buffer, received);
        *outputLength = received;
    }
    return CKR_OK;
}

CK_RV CCard::Transmit(const uint8_t* command, uint64_t commandLength, uint8_t* response,
                      uint64_t* responseLength, uint32_t timeout)
{
    if (command == nullptr)
        commandLength = 0;
    const bool tracing = TraceIsOn() || CardCallTraceOn();
    // The header is kept for the answer's line: drivers may receive the
    // answer into the command's own buffer.
    uint8_t header[3] = {0, 0, 0};
    if (command != nullptr)
        std::memcpy(header, command, std::min<uint64_t>(commandLength, sizeof header));
    if (tracing)
        TraceCommand(command, commandLength);
    // Read once, so that start and elapsed belong together even if the setting changes while the
    // command runs. Without timing the trace shows 0 ms.
    const bool timing = CardGlobalSettings().calculateUsedTime.load();
    const auto start = timing ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();

    // Stays the result when there is no reader.
    CK_RV rv = CKR_DEVICE_ERROR;
    if (reader != nullptr)
        rv = reader->SessionTransmit(command, commandLength, response, responseLength, timeout);

    uint64_t elapsed = 0;
    if (timing)
    {
        elapsed = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count());
        CardCommandTimeAdd(elapsed);
    }
    if (tracing)
        TraceAnswer(header, commandLength, rv, response, rv == CKR_OK ? *responseLength : 0, elapsed);
    // Done after each command, failed ones included, so a driver that marks a challenge as valid
    // must do so after its own command has returned.
    SetChallengeValid(false);
    return rv;
}

void CCard::TraceCommand(const uint8_t* command, uint64_t commandLength)
{
    const uint64_t shown = std::min(commandLength, kTracedCommandBytes);
    // Up to five bytes are always shown: the header and the length byte. What follows may hold a
    // PIN and depends on IsTraceableCommand.
    const uint64_t header = std::min<uint64_t>(shown, 5);
    char text[5 * 3 + (kTracedCommandBytes - 5) * 2 + 1];
    size_t at = 0;
    text[0] = '\0';
    AppendHex(text, at, command, header, true);
    if (shown > header && IsTraceableCommand(command[0], command[1]))
        AppendHex(text, at, command + header, shown - header, false);
    TraceExchangeLine("   %s", text);
}

void CCard::TraceAnswer(const uint8_t* header, uint64_t commandLength, CK_RV rv, const uint8_t* response,
                        uint64_t responseLength, uint64_t elapsed)
{
    char text[kTracedAnswerBytes * 2 + 16];
    if (rv != CKR_OK)
    {
        TraceExchangeLine("     -> %s (%d ms)", "reader error", elapsed);
        return;
    }
    // The answer's data is shown under the rule of the command's data, and
    // never the plain text of PERFORM SECURITY OPERATION DECIPHER (P1 80):
    // a hidden answer shows its status word only.
    bool showData = commandLength >= 2 && IsTraceableCommand(header[0], header[1]);
    if (commandLength >= 3 && header[1] == 0x2A && header[2] == 0x80)
        showData = false;
    size_t at = 0;
    text[0] = '\0';
    // An answer of two bytes or fewer has no data to hide.
    if (showData || responseLength <= 2)
        AppendHex(text, at, response, std::min(responseLength, kTracedAnswerBytes), false);
    else
        AppendHex(text, at, response + responseLength - 2, 2, false);
    TraceExchangeLine("     -> %s (0x%.2X) (%d ms)", text, responseLength, elapsed);
}

template <typename... Args> void CCard::TraceExchangeLine(const char* format, Args... args)
{
    TraceWrite(format, args...);
    // The copy into the call-trace file switches the process's trace target
    // for the one line, under a lock of its own so that two cards never
    // restore each other's target.  A host callback takes every line
    // already.
    if (!CardCallTraceOn() || TraceHasCallback())
        return;
    static std::mutex switchLock;
    std::lock_guard<std::mutex> hold(switchLock);
    const std::string file = CardCallTraceFile();
    if (file.empty())
        return;
    char saved[260];
    // Must be read before the switch below, because it is what gets restored afterwards.
    const int mode = TraceGetTarget(saved, sizeof saved);
    TraceSetFile(file.c_str(), 1);
    TraceWrite(format, args...);
    if (saved[0] != '\0')
        TraceSetFile(saved, mode == 1 ? 1 : 0);
    else
        TraceSetFile(nullptr, 0);
}

bool CCard::IsDetailedTrace()
{
    return CardGlobalSettings().traceApduData.load();
}

// The order of the tests decides. A set sensitiveCommand hides even a SELECT, and the PIN commands
// are refused before the detailed-trace setting is asked, so that setting cannot reveal them.
bool CCard::IsTraceableCommand(uint8_t cla, uint8_t ins)
{
    if (sensitiveCommand != 0)
        return false;
    if (ins == 0xA4)
        return true;
    // MANAGE SECURITY ENVIRONMENT and PERFORM SECURITY OPERATION, in the standard classes only;
    // with class bit 0x80 set these codes fall through to the setting.
    if ((cla & 0x80) == 0 && (ins == 0x22 || ins == 0x2A))
        return true;
    // VERIFY, CHANGE REFERENCE DATA and RESET RETRY COUNTER carry PINs or unblocking codes.
    if (ins == 0x20 || ins == 0x24 || ins == 0x2C)
        return false;
    return IsDetailedTrace();
}

CK_RV CCard::GetReaderAttribute(uint32_t id, uint8_t* buffer, uint64_t* length)
{
    if (reader == nullptr)
        return CKR_FUNCTION_NOT_SUPPORTED;
    return reader->GetAttribute(id, buffer, length);
}

void CCard::ClearSecureMessaging(bool) {}

// Answers any word, 0x9000 included, with failure, so SendHexCommand can succeed only where a
// driver supplies its own mapping.
CK_RV CCard::CheckStatusWord(uint16_t)
{
    return CKR_FUNCTION_FAILED;
}

// ---- Helpers of every driver ---------------------------------------------------

namespace
{

// Fills a fixed-width PKCS#11 text field: blanks after the text and no closing null. Longer text
// is cut, and a null text leaves only blanks.
void CopyPadded(const char* text, char* field, uint64_t width)
{
    std::memset(field, ' ', width);
    if (text != nullptr)
        std::memcpy(field, text, std::min<uint64_t>(std::strlen(text), width));
}

} // namespace

CK_RV CCard::GetModelPadded(char* field, uint64_t width) const
{
    CopyPadded(model, field, width);
    return CKR_OK;
}

CK_RV CCard::GetManufacturerPadded(char* field, uint64_t width) const
{
    CopyPadded(manufacturer, field, width);
    return CKR_OK;
}

// Writes maker, blank and name, or the name alone when it seems to begin with the maker. "Abcd"
// and "Token" give "Abcd Token"; for "Abcd" and "AbcdCard" the first 8 / 2 = 4 characters match,
// so only "AbcdCard" is written. The field has no closing null.
void CCard::GetLabelText(char field[32]) const
{
    const char* maker = manufacturer != nullptr ? manufacturer : "";
    const char* name = model != nullptr ? model : "";
    const size_t makerLength = std::strlen(maker);
    const size_t nameLength = std::strlen(name);
    const size_t m = nameLength / 2;
    const size_t n = makerLength / 2;
    const bool sameStart = m >= n && std::strncmp(name, maker, m) == 0;
    std::memset(field, ' ', 32);
    // Maker, blank and name may take 31 characters together; from 32 on the maker is dropped, and
    // a long name is cut to the field.
    if (sameStart || makerLength + 1 + nameLength >= 32)
    {
        std::memcpy(field, name, std::min<size_t>(nameLength, 32));
        return;
    }
    std::memcpy(field, maker, makerLength);
    std::memcpy(field + makerLength + 1, name, nameLength);
}

void CCard::SetVersion(uint8_t major, uint8_t minor)
{
    if (major == versionMajor && minor == versionMinor)
        return;
    versionMajor = major;
    versionMinor = minor;
    // The minor number holds two decimal digits: major 4 and minor 25 are shown as 4.2.5.
    TraceWrite("Card - Updated version %u.%u.%u", major, minor / 10, minor % 10);
}

CK_RV CCard::GetAtrHex(char buffer[64]) const
{
    if (atr.length == 0)
        return CKR_FUNCTION_FAILED;
    // 31 bytes make 62 digits and leave room for a closing null; 32 bytes would fill all 64 places
    // with digits.
    if (atr.length >= 32)
        return CKR_BUFFER_TOO_SMALL;
    HexEncode(atr.data, atr.length, buffer, 64);
    return CKR_OK;
}

// ---- Compression --------------------------------------------------------------

bool CCard::InitCompression()
{
    // The marker form is fixed at first use, so a later change of typeCode would not reach
    // CompressData.
    if (compressionSetUp == 0)
    {
        compressionSetUp = 1;
        markerWithLength = typeCode != CARD_TYPE_ACTIVID ? 1 : 0;
        if (CardGlobalSettings().uncompressOnly.load())
            TraceWrite("Card - Compressing available, used ONLY for uncompress");
        else
            TraceWrite("Card - Compressing available");
    }
    return true;
}

// Replaces the data by its compressed form and updates the length. On false both are untouched,
// because the buffer is written only after the compression has succeeded.
bool CCard::CompressData(uint8_t* buffer, uint64_t* length, int mode)
{
    const uint64_t n = *length;
    // The upper limit comes from the marker, which has two bytes for the original length.
    if (n < 256 || n > 0xFFFF || CardGlobalSettings().uncompressOnly.load() || !InitCompression())
        return false;
    // Four bytes less than the input, so the longest marker plus the stream never outgrows the
    // original. Data that do not shrink enough make the compression fail and stay as they are.
    const uint64_t room = n - 4;
    WipedBlock work(room);
    if (work.get() == nullptr)
        return false;
    uint64_t produced = 0;
    if (mode == CARD_COMPRESS_ZLIB)
    {
        uLongf streamLength = static_cast<uLongf>(room);
        if (compress2(work.get(), &streamLength, buffer, static_cast<uLong>(n), 9) != Z_OK)
            return false;
        uint64_t header = 1;
        buffer[0] = 0x01;
        // The length goes low byte first: 1000 is 0x03E8, so the marker is 01 00 E8 03. Otherwise
        // the marker is the single byte 01.
        if (markerWithLength != 0)
        {
            buffer[1] = 0x00;
            buffer[2] = static_cast<uint8_t>(n);
            buffer[3] = static_cast<uint8_t>(n >> 8);
            header = 4;
        }
        std::memcpy(buffer + header, work.get(), streamLength);
        *length = header + streamLength;
        return true;
    }
    if (mode != CARD_COMPRESS_GZIP)
        return false;
    // The gzip image is made in memory (windowBits 31: gzip wrapper).
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    stream.next_in = buffer;
    stream.avail_in = static_cast<uInt>(n);
    stream.next_out = work.get();
    stream.avail_out = static_cast<uInt>(room);
    const int rc = deflate(&stream, Z_FINISH);
    produced = stream.total_out;
    deflateEnd(&stream);
    if (rc != Z_STREAM_END)
        return false;
    // No marker is added; UncompressData knows this form by gzip's own first bytes, 1F 8B.
    std::memcpy(buffer, work.get(), produced);
    *length = produced;
    return true;
}

// Recognizes the form by its first bytes and replaces the data in place; capacity is the full room
// of the buffer. On false the buffer and length are unchanged.
bool CCard::UncompressData(uint8_t* buffer, uint64_t* length, uint64_t capacity)
{
    const uint64_t n = *length;
    if (n <= 4)
        return false;
    enum class Form
    {
        WithLength,
        WithoutLength,
        Zlib,
        Gzip
    } form;
    // Both marker forms begin with 01, so typeCode has to tell them apart: after 01 00, one form
    // has two length bytes and the other goes straight on with its stream.
    if (buffer[0] == 0x01 && buffer[1] == 0x00 && typeCode != CARD_TYPE_ACTIVID)
        form = Form::WithLength;
    else if (buffer[0] == 0x01 && typeCode == CARD_TYPE_ACTIVID)
        form = Form::WithoutLength;
    else if (buffer[0] == 0x78 && (buffer[1] == 0x5E || buffer[1] == 0x9C || buffer[1] == 0xDA))
        form = Form::Zlib;
    else if (buffer[0] == 0x1F && buffer[1] == 0x8B)
        form = Form::Gzip;
    else
        return false;
    if (!InitCompression())
        return false;

    uint64_t limit = capacity;
    const uint8_t* stream = buffer;
    uint64_t streamLength = n;
    int windowBits = 15;
    switch (form)
    {
    case Form::WithLength:
        // The stored length bounds the output: E8 03 reads as 1000. One above the caller's room is
        // refused before anything is inflated, while a stream that yields less is accepted.
        limit = static_cast<uint64_t>(buffer[3]) << 8 | buffer[2];
        if (limit > capacity)
            return false;
        stream += 4;
        streamLength -= 4;
        break;
    case Form::WithoutLength:
        stream += 1;
        streamLength -= 1;
        break;
    case Form::Zlib:
        break;
    case Form::Gzip:
        windowBits = 31;
        break;
    }
    // A stored length of zero still gets a block of one byte. The output needs a block of its own
    // because the input lies in the caller's buffer.
    WipedBlock work(std::max<uint64_t>(limit, 1));
    if (work.get() == nullptr)
        return false;
    uint64_t produced = 0;
    if (!CardInflate(stream, streamLength, work.get(), limit, windowBits, &produced))
        return false;
    // At most limit bytes were produced, and limit never exceeds capacity, so the copy fits.
    std::memcpy(buffer, work.get(), produced);
    *length = produced;
    return true;
}
