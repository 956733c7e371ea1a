/*
 * Converts zero-terminated text between code pages, UTF-8, Latin-1 and UTF-16. MultiByteToWide and
 * WideToMultiByte choose between the hand-written UTF-8 coder and iconv by the code-page number;
 * both routes build the result in a string first and then copy it to a block of the exact size for
 * the caller. Broken input is replaced or passed on, not treated as an error, so a conversion
 * fails only for reasons such as a null text, an unknown code page or lack of memory. The
 * fixed-buffer functions at the end allocate nothing and cut the text to fit.
 */
#include "foundation/helper/CodePage.h"

#include "foundation/helper/TextBlock.h"

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <string>

namespace
{
constexpr char16_t kReplacement = 0xFFFD;

// The iconv name of the wide side: UTF-16 in the machine's own byte order.
constexpr const char* kWideName = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";

bool IsUtf8CodePage(uint32_t codePage)
{
    // These numbers bypass iconv altogether and use the UTF-8 coder below.
    return codePage == CP_ACP || codePage == CP_OEMCP || codePage == CP_THREAD_ACP || codePage == CP_UTF8;
}

// The iconv name of a Windows code-page number; the numbered Windows and DOS
// code pages are known to iconv as "CP" and the number.
std::string IconvName(uint32_t codePage)
{
    struct Name
    {
        uint32_t codePage;
        const char* name;
    };
    static const Name kNames[] = {
        {1200, "UTF-16LE"},     {1201, "UTF-16BE"},     {12000, "UTF-32LE"},   {12001, "UTF-32BE"},
        {20127, "ASCII"},       {20866, "KOI8-R"},      {21866, "KOI8-U"},     {28591, "ISO-8859-1"},
        {28592, "ISO-8859-2"},  {28593, "ISO-8859-3"},  {28594, "ISO-8859-4"}, {28595, "ISO-8859-5"},
        {28596, "ISO-8859-6"},  {28597, "ISO-8859-7"},  {28598, "ISO-8859-8"}, {28599, "ISO-8859-9"},
        {28603, "ISO-8859-13"}, {28605, "ISO-8859-15"}, {65000, "UTF-7"},      {10000, "MACINTOSH"},
    };
    // The table goes first, for numbers whose iconv name is not "CP" and the number: 28591 gives
    // "ISO-8859-1", while 1252 falls through to "CP1252". An unknown number also gets a name,
    // which iconv_open then refuses.
    for (const Name& entry : kNames)
        if (entry.codePage == codePage)
            return entry.name;
    // Large enough for any number: "CP", up to ten digits and the terminator take 13 bytes.
    char name[16];
    snprintf(name, sizeof(name), "CP%u", codePage);
    return name;
}

// One UTF-8 sequence at p (n bytes available): the code point and in *used
// its length, or -1 with *used the length of the broken part (at least 1).
// Overlong forms, surrogates and values above U+10FFFF are broken.
int32_t DecodeUtf8(const unsigned char* p, size_t n, size_t* used)
{
    unsigned char lead = p[0];
    *used = 1;
    if (lead < 0x80)
        return lead;
    size_t length;
    int32_t value;
    unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
    // C0 and C1 could only start overlong forms, so two-byte leads begin at C2. A stray
    // continuation byte (80 to BF) matches no branch and counts as broken.
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2, value = lead & 0x1F;
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        length = 3, value = lead & 0x0F;
        // The narrowed second byte shuts out bad values before they are built: E0 below A0 would
        // be overlong, ED above 9F a surrogate; further down, F0 below 90 is overlong and F4 above
        // 8F exceeds U+10FFFF.
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        length = 4, value = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    }
    else
        return -1;
    for (size_t i = 1; i < length; ++i)
    {
        // The length test must come before p[i] is read. The offending byte is not counted as
        // used, so it can start the next sequence: E2 82 41 reports 2 used bytes, and 41 is then
        // decoded as "A".
        if (i >= n || p[i] < low || p[i] > high)
        {
            *used = i;
            return -1;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
        value = (value << 6) | (p[i] & 0x3F);
        // Only the second byte has a narrowed range; later ones may be anything from 80 to BF.
        low = 0x80, high = 0xBF;
    }
    *used = length;
    return value;
}

// Does not test for surrogates or values above U+10FFFF; WideToUtf8 replaces unpaired surrogates
// before calling it.
void AppendUtf8(std::string& out, uint32_t value)
{
    if (value < 0x80)
        out += static_cast<char>(value);
    else if (value < 0x800)
    {
        // U+00E9 becomes C3 A9: the upper bits 3 go into the lead byte, the lower six bits 0x29
        // into the second.
        out += static_cast<char>(0xC0 | (value >> 6));
        out += static_cast<char>(0x80 | (value & 0x3F));
    }
    else if (value < 0x10000)
    {
        out += static_cast<char>(0xE0 | (value >> 12));
        out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (value & 0x3F));
    }
    else
    {
        out += static_cast<char>(0xF0 | (value >> 18));
        out += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (value & 0x3F));
    }
}

std::u16string Utf8ToWide(const unsigned char* text, size_t length)
{
    std::u16string wide;
    // Enough without regrowth: a sequence never gives more UTF-16 units than it has bytes, and a
    // broken part of at least one byte gives one unit.
    wide.reserve(length);
    for (size_t i = 0; i < length;)
    {
        size_t used;
        int32_t value = DecodeUtf8(text + i, length - i, &used);
        i += used;
        if (value < 0)
            wide += kReplacement;
        else if (value < 0x10000)
            wide += static_cast<char16_t>(value);
        else
        {
            // U+1F600 leaves 0xF600, whose upper ten bits 0x3D give D83D and whose lower ten bits
            // 0x200 give DE00.
            value -= 0x10000;
            wide += static_cast<char16_t>(0xD800 | (value >> 10));
            wide += static_cast<char16_t>(0xDC00 | (value & 0x3FF));
        }
    }
    return wide;
}

std::string WideToUtf8(const char16_t* text, size_t length)
{
    std::string out;
    // One unit gives at most three bytes; a surrogate pair gives four for its two units.
    out.reserve(length * 3);
    for (size_t i = 0; i < length; ++i)
    {
        uint32_t unit = text[i];
        // A high half counts only with a low half right after it. The ++i inside the call consumes
        // that low half, so the loop does not meet it again: D83D DE00 gives 0x10000 + 0xF400 +
        // 0x200 = 0x1F600.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF)
            AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[++i] - 0xDC00));
        else if (unit >= 0xD800 && unit <= 0xDFFF)
            AppendUtf8(out, kReplacement);
        else
            AppendUtf8(out, unit);
    }
    return out;
}

// Runs iconv over the whole input into out, growing it as needed.  At input
// that cannot be converted, onBad(position, out) appends a replacement and
// returns how many input bytes to skip.
template <typename OnBad>
bool IconvAll(iconv_t cd, const char* input, size_t length, std::string& out, OnBad onBad)
{
    char* in = const_cast<char*>(input);
    size_t inLeft = length;
    size_t done = 0;
    bool flushing = false; // input consumed; only the shift state is left
    // A first guess only; it is never zero, so the doubling below makes progress even for empty
    // input.
    out.assign(length * 2 + 16, 0);
    for (;;)
    {
        // Taken anew in each round, since a resize may have moved the buffer.
        char* dst = out.data() + done;
        size_t dstLeft = out.size() - done;
        // The call without input writes whatever a stateful encoding needs to return to its
        // initial state. It can run out of room too, so it goes through the same loop.
        size_t rc =
            flushing ? iconv(cd, nullptr, nullptr, &dst, &dstLeft) : iconv(cd, &in, &inLeft, &dst, &dstLeft);
        // Saved at once, before another library call can change errno.
        int error = errno;
        done = out.size() - dstLeft;
        if (rc != static_cast<size_t>(-1))
        {
            if (flushing)
                break;
            flushing = true;
            continue;
        }
        // iconv has already moved in and inLeft past what it converted, so after growing the loop
        // resumes there and repeats nothing.
        if (error == E2BIG)
        {
            out.resize(out.size() * 2);
            continue;
        }
        // EILSEQ is input that is invalid or has no counterpart in the target, EINVAL a character
        // cut off at the end of the input. Both get a replacement; other errors end the
        // conversion.
        if (error != EILSEQ && error != EINVAL)
            return false;
        // Cut to the bytes really written, so that onBad appends directly behind them and not
        // after the unused zeros.
        out.resize(done);
        size_t skip = onBad(static_cast<size_t>(in - input), out);
        done = out.size();
        out.resize(done + 16 + inLeft * 2);
        // A skip that reaches the end, as for a truncated last character, must not let inLeft wrap
        // below zero; only the flush remains.
        if (skip == 0 || skip >= inLeft)
        {
            inLeft = 0;
            flushing = true;
        }
        else
        {
            in += skip;
            inLeft -= skip;
        }
    }
    out.resize(done);
    return true;
}

bool MultiToWideIconv(uint32_t codePage, const char* text, size_t length, std::u16string& wide)
{
    // iconv_open takes the target first and the source second.
    iconv_t cd = iconv_open(kWideName, IconvName(codePage).c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    std::string bytes;
    bool ok = IconvAll(cd, text, length, bytes,
                       [](size_t, std::string& out)
                       {
                           // The two bytes are in the machine's own order, which is also the order
                           // of kWideName, so they fit the surrounding output. Skipping a single
                           // byte lets decoding pick up again as early as possible.
                           out.append(reinterpret_cast<const char*>(&kReplacement), sizeof(kReplacement));
                           return size_t{1};
                       });
    iconv_close(cd);
    if (!ok)
        return false;
    wide.assign(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / sizeof(char16_t));
    return true;
}

bool WideToMultiIconv(uint32_t codePage, const char16_t* text, size_t length, std::string& out)
{
    iconv_t cd = iconv_open(IconvName(codePage).c_str(), kWideName);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    const char* input = reinterpret_cast<const char*>(text);
    bool ok = IconvAll(cd, input, length * sizeof(char16_t), out,
                       [&](size_t position, std::string& result)
                       {
                           // The default character, in the target's own form.
                           char16_t question = u'?';
                           char* in = reinterpret_cast<char*>(&question);
                           size_t inLeft = sizeof(question);
                           char buffer[16];
                           char* dst = buffer;
                           size_t dstLeft = sizeof(buffer);
                           // Uses the same descriptor as the main conversion, so a stateful target
                           // stays in step. If even the question mark cannot be converted, nothing
                           // is appended.
                           if (iconv(cd, &in, &inLeft, &dst, &dstLeft) != static_cast<size_t>(-1))
                               result.append(buffer, sizeof(buffer) - dstLeft);
                           size_t unit = position / sizeof(char16_t);
                           // A surrogate pair is one character: it gets one question mark and four
                           // bytes are skipped. Skipping only two would leave the low half to be
                           // replaced a second time.
                           bool pair = unit + 1 < length && text[unit] >= 0xD800 && text[unit] <= 0xDBFF &&
                                       text[unit + 1] >= 0xDC00 && text[unit + 1] <= 0xDFFF;
                           return (pair ? 2 : 1) * sizeof(char16_t);
                       });
    iconv_close(cd);
    return ok;
}

int64_t HandOut(const std::string& text, char** out)
{
    *out = TextBlockNew(text.data(), text.size());
    return *out ? static_cast<int64_t>(text.size()) : 0;
}

// The ANSI code page is UTF-8 here: a conversion between the two is a copy.
int64_t CopyText(const char* text, char** out)
{
    return StrDup(text, out);
}
} // namespace

// Overwrites *out without releasing what it pointed to; a caller reusing the variable must free
// the old block first.
int64_t StrDup(const char* text, char** out)
{
    *out = nullptr;
    if (!text)
        return 0;
    size_t length = strlen(text);
    *out = TextBlockNew(text, length);
    return *out ? static_cast<int64_t>(length) : 0;
}

int64_t CopyToBuffer(char* buffer, const char* text)
{
    size_t length = text ? strlen(text) : 0;
    // memmove allows buffer and text to overlap, so a text may be converted in place. The buffer
    // needs the text's length plus one byte.
    if (length)
        memmove(buffer, text, length);
    buffer[length] = 0;
    return static_cast<int64_t>(length);
}

int64_t MultiByteToWide(uint32_t codePage, const char* text, char16_t** out)
{
    *out = nullptr;
    if (!text)
        return 0;
    size_t length = strlen(text);
    std::u16string wide;
    if (IsUtf8CodePage(codePage))
        wide = Utf8ToWide(reinterpret_cast<const unsigned char*>(text), length);
    else if (!MultiToWideIconv(codePage, text, length, wide))
        return 0;
    // An empty text still gets a block for its terminator: the result is 0, but *out is not null
    // and has to be freed.
    char16_t* block = static_cast<char16_t*>(malloc((wide.size() + 1) * sizeof(char16_t)));
    if (!block)
        return 0;
    std::char_traits<char16_t>::copy(block, wide.data(), wide.size());
    block[wide.size()] = 0;
    *out = block;
    return static_cast<int64_t>(wide.size());
}

int64_t WideToMultiByte(uint32_t codePage, const char16_t* text, char** out)
{
    *out = nullptr;
    if (!text)
        return 0;
    // The text ends at its first zero unit; that terminator is not converted.
    size_t length = std::char_traits<char16_t>::length(text);
    std::string result;
    if (IsUtf8CodePage(codePage))
        result = WideToUtf8(text, length);
    else if (!WideToMultiIconv(codePage, text, length, result))
        return 0;
    return HandOut(result, out);
}

int64_t AnsiToUtf8(const char* text, char** out)
{
    return CopyText(text, out);
}

int64_t Utf8ToAnsi(const char* text, char** out)
{
    return CopyText(text, out);
}

int64_t AnsiToUtf8Buffer(char* buffer, const char* text)
{
    return CopyToBuffer(buffer, text);
}

int64_t Utf8ToAnsiBuffer(char* buffer, const char* text)
{
    return CopyToBuffer(buffer, text);
}

int64_t Utf8ToAnsiIfValid(const char* text, char** out)
{
    // With UTF-8 as the ANSI code page every round trip reproduces the text,
    // and the ANSI form is the text itself.
    return CopyText(text, out);
}

int64_t PaddedUtf8ToAnsi(const char* field, size_t fieldLength, char* out, size_t size)
{
    if (!out || size == 0)
        return 0;
    // The field may fill its whole length without a terminator, so the search for one is bounded.
    size_t length = field ? strnlen(field, fieldLength) : 0;
    while (length && field[length - 1] == ' ')
        --length;
    if (length > size - 1)
    {
        // Cut before the character that no longer fits whole.
        length = size - 1;
        // If the first byte left out is a continuation byte, the cut is inside a character and
        // moves back to its lead. With "ab" C3 A9 and size 4, length goes from 3 to 2 and "ab" is
        // written.
        while (length && (static_cast<unsigned char>(field[length]) & 0xC0) == 0x80)
            --length;
    }
    if (length)
        memcpy(out, field, length);
    out[length] = 0;
    return static_cast<int64_t>(length);
}

int64_t Latin1ToUtf8(const char* text, char* out, size_t size)
{
    if (!out || size == 0)
        return 0;
    size_t written = 0;
    // The limit counts bytes read, so the output can reach 510 bytes when each one doubles.
    for (size_t i = 0; text && text[i] && i < 255; ++i)
    {
        unsigned char byte = static_cast<unsigned char>(text[i]);
        size_t need = byte < 0x80 ? 1 : 2;
        // The extra 1 keeps room for the terminator: a lone E9 needs a size of 3.
        if (written + need + 1 > size)
            break;
        if (byte < 0x80)
            out[written++] = static_cast<char>(byte);
        else
        {
            // For bytes from 80 up the shift gives 2 or 3, so the lead is C2 or C3: E9 becomes C3
            // A9.
            out[written++] = static_cast<char>(0xC0 | (byte >> 6));
            out[written++] = static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    out[written] = 0;
    return static_cast<int64_t>(written);
}

int64_t Utf8ToLatin1(const char* text, char* out, size_t size)
{
    if (!out || size == 0)
        return 0;
    // One byte is set aside for the terminator; with size 1 the limit is 0 and the result is an
    // empty text.
    size_t limit = size - 1 < 255 ? size - 1 : 255;
    size_t length = text ? strlen(text) : 0;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t written = 0;
    for (size_t i = 0; i < length && written < limit;)
    {
        size_t used;
        int32_t value = DecodeUtf8(bytes + i, length - i, &used);
        // Moves on by one byte, not by used, so each byte of a broken part is looked at afresh: E2
        // 82 41 comes out as the same three bytes.
        if (value < 0)
        {
            // Not UTF-8: the byte is taken as Latin-1 already.
            out[written++] = static_cast<char>(bytes[i++]);
            continue;
        }
        // A character gives one byte however long its sequence: C3 A9 becomes E9, and E2 82 AC
        // becomes a single question mark.
        out[written++] = value <= 0xFF ? static_cast<char>(value) : '?';
        i += used;
    }
    out[written] = 0;
    return static_cast<int64_t>(written);
}
