/*
 * Turns bytes into hex, Base64 or percent-escaped text and back. The allocating hex and Base64
 * functions work out a sufficient size first, take a malloc block and pass it to the core that
 * also serves caller buffers, such as Base64Write or Base64Decode. Both percent encoders differ
 * only in the test they give PercentEncodeIf, and the decoders share DecodePercent. The in-place
 * percent functions work on a UTF-8 copy and write back only a result that fits with its
 * terminator. Apart from constant tables nothing is kept between calls, so they need no order.
 */
#include "foundation/helper/Encoding.h"

#include "foundation/helper/CodePage.h"
#include "foundation/helper/TextBlock.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
const char kHexDigits[] = "0123456789ABCDEF";
const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool HasHexPrefix(const char* text, size_t length)
{
    return length >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

int Base64Value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    // Padding and line ends land here too; Base64Decode drops whatever gives -1.
    return -1;
}

// Writes the Base64 text of the bytes to out (room for the whole text).
void Base64Write(char* out, const uint8_t* bytes, size_t count)
{
    size_t i = 0;
    for (; i + 3 <= count; i += 3)
    {
        uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        *out++ = kBase64Alphabet[group >> 18];
        *out++ = kBase64Alphabet[(group >> 12) & 0x3F];
        *out++ = kBase64Alphabet[(group >> 6) & 0x3F];
        *out++ = kBase64Alphabet[group & 0x3F];
    }
    // One or two bytes are left over. They fill the high end of the group, the missing bits stay 0
    // and '=' replaces the characters that carry no data: the single byte 0x4D gives indexes 19
    // and 16, hence "TQ==".
    if (i < count)
    {
        uint32_t group = uint32_t{bytes[i]} << 16;
        if (i + 1 < count)
            group |= uint32_t{bytes[i + 1]} << 8;
        *out++ = kBase64Alphabet[group >> 18];
        *out++ = kBase64Alphabet[(group >> 12) & 0x3F];
        *out++ = i + 1 < count ? kBase64Alphabet[(group >> 6) & 0x3F] : '=';
        *out++ = '=';
    }
}

bool IsUnreserved(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// Collects the text in a std::string, then copies it into a block from TextBlockNew; a null block
// becomes -1. The bytes are read as unsigned, so the shift yields an index of 0 to 15 even from
// 0x80 up: 0xE4 becomes "%E4".
template <typename NeedsEscape>
int64_t PercentEncodeIf(char** out, const void* bytes, size_t count, NeedsEscape needsEscape)
{
    const uint8_t* data = static_cast<const uint8_t*>(bytes);
    std::string text;
    text.reserve(count * 3);
    for (size_t i = 0; i < count; ++i)
    {
        if (needsEscape(data[i]))
        {
            text += '%';
            text += kHexDigits[data[i] >> 4];
            text += kHexDigits[data[i] & 0x0F];
        }
        else
            text += static_cast<char>(data[i]);
    }
    *out = TextBlockNew(text.data(), text.size());
    return *out ? static_cast<int64_t>(text.size()) : -1;
}
} // namespace

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

uint8_t HexPairToByte(char high, char low)
{
    int h = HexDigitValue(high), l = HexDigitValue(low);
    // A negative digit value must become 0 before the shift, or its sign bits would spoil the
    // other half: 'x' and '7' give 0x07.
    return static_cast<uint8_t>(((h < 0 ? 0 : h) << 4) | (l < 0 ? 0 : l));
}

int64_t HexEncode(const void* bytes, size_t count, char* out, size_t size)
{
    if (size < 2 * count)
        return -1;
    const uint8_t* data = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < count; ++i)
    {
        out[2 * i] = kHexDigits[data[i] >> 4];
        out[2 * i + 1] = kHexDigits[data[i] & 0x0F];
    }
    // A buffer of exactly 2 * count bytes is accepted and stays unterminated; HexFile relies on
    // this to get no extra byte.
    if (size > 2 * count)
        out[2 * count] = 0;
    return static_cast<int64_t>(2 * count);
}

int64_t HexDecode(const char* text, size_t length, void* out, size_t size)
{
    if (!text)
        return 0;
    if (length > 2 && HasHexPrefix(text, length))
        text += 2, length -= 2;
    // Counting the digits first lets a short buffer be refused before anything is written.
    size_t digits = 0;
    for (size_t i = 0; i < length; ++i)
        digits += HexDigitValue(text[i]) >= 0;
    size_t count = digits / 2;
    if (size < count)
        return -1;
    uint8_t* data = static_cast<uint8_t*>(out);
    size_t written = 0;
    int high = -1;
    // Stopping at count drops an odd last digit: "0a:1b:2" has 5 digits, so count is 2 and the
    // result is 0A 1B.
    for (size_t i = 0; i < length && written < count; ++i)
    {
        int value = HexDigitValue(text[i]);
        if (value < 0)
            continue;
        if (high < 0)
            high = value;
        else
        {
            data[written++] = static_cast<uint8_t>((high << 4) | value);
            high = -1;
        }
    }
    return static_cast<int64_t>(count);
}

int64_t HexDecodeStrict(const char* text, size_t count, void* out, size_t size)
{
    // An even count also guarantees that text[i + 1] below stays within the given characters.
    if (count % 2 != 0 || count / 2 > size)
        return -1;
    uint8_t* data = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < count; i += 2)
    {
        const int high = HexDigitValue(text[i]);
        const int low = HexDigitValue(text[i + 1]);
        if (high < 0 || low < 0)
            return -1;
        data[i / 2] = static_cast<uint8_t>(high << 4 | low);
    }
    return static_cast<int64_t>(count / 2);
}

char* HexFromBytes(const void* bytes, size_t count)
{
    char* text = static_cast<char*>(malloc(2 * count + 1));
    if (text)
        HexEncode(bytes, count, text, 2 * count + 1);
    return text;
}

bool DecodeHexOrBase64(const char* text, uint8_t** out, size_t* count)
{
    *out = nullptr;
    *count = 0;
    if (!text)
        return false;
    size_t length = strlen(text);
    // Base64 gives at most 3 bytes for 4 characters and hex 1 for 2, so this covers both: 7
    // characters give at most 5 bytes and size is 6. The malloc adds one byte for the terminator.
    size_t size = length / 4 * 3 + 3; // enough for either form
    uint8_t* block = static_cast<uint8_t*>(malloc(size + 1));
    if (!block)
        return false;
    int64_t decoded = HasHexPrefix(text, length) ? HexDecode(text, length, block, size)
                                                 : Base64Decode(block, size, text, length);
    // Zero decoded bytes count as failure too, so a successful caller gets at least one byte and
    // owns the block.
    if (decoded <= 0)
    {
        free(block);
        return false;
    }
    block[decoded] = 0;
    *out = block;
    *count = static_cast<size_t>(decoded);
    return true;
}

int64_t Base64Encode(char* out, size_t size, const void* bytes, size_t count)
{
    size_t length = Base64EncodedLength(count);
    // Equality is refused as well because the terminator needs one byte beyond the text.
    if (size <= length)
        return -1;
    Base64Write(out, static_cast<const uint8_t*>(bytes), count);
    out[length] = 0;
    return static_cast<int64_t>(length);
}

int64_t Base64EncodeAlloc(char** out, const void* bytes, size_t count)
{
    size_t length = Base64EncodedLength(count);
    *out = static_cast<char*>(malloc(length + 1));
    if (!*out)
        return -1;
    // The block has exactly the size Base64Encode demands, so its size check cannot fail here.
    return Base64Encode(*out, length + 1, bytes, count);
}

char* Base64EncodeToString(const void* bytes, size_t count)
{
    if (count == 0)
        return nullptr;
    char* text;
    return Base64EncodeAlloc(&text, bytes, count) < 0 ? nullptr : text;
}

int64_t Base64EncodeLines(char** out, const void* bytes, size_t count)
{
    constexpr size_t kLine = 64;
    size_t plain = Base64EncodedLength(count);
    // Rounds up so that a short last line gets its CR LF too: 100 bytes give 136 characters, 3
    // lines and a length of 136 + 6 = 142.
    size_t lines = (plain + kLine - 1) / kLine;
    size_t length = plain + 2 * lines;
    char* text = static_cast<char*>(malloc(length + 1));
    *out = text;
    if (!text)
        return -1;
    // Encode at the end of the block, then move the lines forward into place.
    char* encoded = text + 2 * lines;
    Base64Write(encoded, static_cast<const uint8_t*>(bytes), count);
    char* dst = text;
    for (size_t done = 0; done < plain; done += kLine)
    {
        size_t n = plain - done < kLine ? plain - done : kLine;
        // The source starts 2 * lines bytes ahead and each line end uses up 2 of them, so the
        // writing never reaches characters still to be moved. The gap is smaller than a full line
        // for short texts, hence memmove and not memcpy.
        memmove(dst, encoded + done, n);
        dst += n;
        *dst++ = '\r';
        *dst++ = '\n';
    }
    text[length] = 0;
    return static_cast<int64_t>(length);
}

int64_t Base64Decode(void* out, size_t size, const char* text, size_t length)
{
    if (!text)
        return 0;
    size_t begin = 0, end = length;
    if (length && text[0] == '-')
    {
        // PEM armour: skip the first line, stop at the closing armour line.
        const void* lf = memchr(text, '\n', length);
        // Without a line feed the whole text is armour: begin becomes length and nothing is
        // decoded.
        begin = lf ? static_cast<size_t>(static_cast<const char*>(lf) - text) + 1 : length;
        const void* dash = memchr(text + begin, '-', length - begin);
        end = dash ? static_cast<size_t>(static_cast<const char*>(dash) - text) : length;
    }
    uint8_t* data = static_cast<uint8_t*>(out);
    size_t written = 0;
    uint32_t bits = 0;
    int held = 0;
    for (size_t i = begin; i < end; ++i)
    {
        int value = Base64Value(static_cast<unsigned char>(text[i]));
        if (value < 0)
            continue;
        bits = (bits << 6) | static_cast<uint32_t>(value);
        // bits holds the held lowest bits not yet written. For "TWFu", 'T' gives 6 bits and 'W'
        // makes 12; the upper 8 are 0x4D and 4 stay for the next character.
        held += 6;
        if (held >= 8)
        {
            held -= 8;
            // Checked only when a byte is due, so a buffer that is too small has already been
            // filled when -1 is returned.
            if (written >= size)
                return -1;
            data[written++] = static_cast<uint8_t>(bits >> held);
            // Removes the bits just written; at most 6 remain, so the next shift cannot overflow.
            bits &= (1u << held) - 1;
        }
    }
    return static_cast<int64_t>(written);
}

int64_t Base64DecodeString(char** block, const char* text, size_t length)
{
    // The decoded bytes are never more than the characters, so length is a sufficient size and the
    // terminator fits into the one byte beyond it. A null block or text takes the same failure
    // path as a decoding error.
    int64_t count = *block && text ? Base64Decode(*block, length, text, length) : -1;
    if (count < 0)
    {
        free(*block);
        *block = nullptr;
        return -1;
    }
    (*block)[count] = 0;
    return count;
}

int64_t PercentEncode(char** out, const void* bytes, size_t count)
{
    return PercentEncodeIf(out, bytes, count, [](uint8_t c) { return !IsUnreserved(c); });
}

int64_t PercentEncodeHigh(char** out, const void* bytes, size_t count)
{
    return PercentEncodeIf(out, bytes, count, [](uint8_t c) { return c >= 0x80; });
}

bool PercentEncodeInPlace(char* text, size_t size)
{
    if (!text)
        return false;
    char* utf8;
    int64_t utf8Length = AnsiToUtf8(text, &utf8);
    if (!utf8)
        return false;
    char* encoded;
    int64_t length = PercentEncode(&encoded, utf8, static_cast<size_t>(utf8Length));
    free(utf8);
    // The length must be below size, not equal to it, since the copy includes the terminator.
    // Otherwise the text stays as it was.
    bool done = length >= 0 && static_cast<size_t>(length) < size;
    if (done)
        memcpy(text, encoded, static_cast<size_t>(length) + 1);
    free(encoded);
    return done;
}

namespace
{

int64_t DecodePercent(char** out, const char* text, char* buffer, bool plusIsBlank)
{
    *out = nullptr;
    // A null text is decoded like an empty one and gives a terminated result of length 0.
    size_t length = text ? strlen(text) : 0;
    char* result = buffer ? buffer : static_cast<char*>(malloc(length + 1));
    if (!result)
        return -1;
    // Each output byte consumes at least one input byte, so decoding over the
    // text itself never overtakes the reading.
    size_t written = 0;
    for (size_t i = 0; i < length; ++i)
    {
        char c = text[i];
        // Both digits must lie inside the text; otherwise the '%' is copied as it is, so "5%" and
        // "%zz" stay unchanged. With plusIsBlank "a%20b+c" gives "a b c", without it "a b+c".
        if (c == '%' && i + 2 < length && HexDigitValue(text[i + 1]) >= 0 && HexDigitValue(text[i + 2]) >= 0)
        {
            result[written++] = static_cast<char>(HexPairToByte(text[i + 1], text[i + 2]));
            i += 2;
        }
        else
            result[written++] = plusIsBlank && c == '+' ? ' ' : c;
    }
    result[written] = 0;
    *out = result;
    return static_cast<int64_t>(written);
}

} // namespace

int64_t PercentDecode(char** out, const char* text, char* buffer)
{
    return DecodePercent(out, text, buffer, true);
}

int64_t PercentDecodeEscapes(char** out, const char* text)
{
    return DecodePercent(out, text, nullptr, false);
}

int64_t PercentDecodeInPlace(char* text, size_t size)
{
    if (!text)
        return 0;
    char* utf8;
    AnsiToUtf8(text, &utf8);
    if (!utf8)
        return static_cast<int64_t>(strlen(text));
    char* decoded;
    // Decodes over the UTF-8 copy itself, so decoded points into utf8 and gets no free of its own.
    // The way back to ANSI comes after decoding because several escapes can form one character:
    // "%C3%A4" is a single letter in UTF-8.
    PercentDecode(&decoded, utf8, utf8);
    char* ansi;
    int64_t length = Utf8ToAnsi(decoded, &ansi);
    free(utf8);
    if (!ansi)
        return static_cast<int64_t>(strlen(text));
    // A result that does not fit leaves the text alone, and the length of the unchanged text is
    // returned.
    if (static_cast<size_t>(length) < size)
        memcpy(text, ansi, static_cast<size_t>(length) + 1);
    else
        length = static_cast<int64_t>(strlen(text));
    free(ansi);
    return length;
}
