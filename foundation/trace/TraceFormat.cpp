/*
 * Turns a printf-style format and an array of argument words into one bounded, terminated line. A
 * local copy of the format, cut to length and given a line feed, is walked from percent sign to
 * percent sign, and the text between is copied unchanged. Each conversion is parsed and checked
 * against the word budget before its words are read in the order width, precision, value. snprintf
 * does the layout, from a spec rebuilt with the stars resolved. The output position and the word
 * position carry over between conversions, so these must be handled in format order.
 */
#include "foundation/trace/TraceFormat.h"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>

namespace
{

// A width or precision larger than any trace line changes nothing but the
// time snprintf spends padding, so both are bounded to this.
constexpr int kMaxField = 10240;

const char kTooManyArguments[] = "INTERNAL PROBLEM, TOO MANY ARGUMENTS";

enum class Length
{
    None,
    Char,
    Short,
    Long,
    LongLong,
    Size,
    Max,
    Diff,
    LongDouble,
    Int32,
    Int64
};

// One conversion as written in the format, from the percent sign to its end.
struct Conversion
{
    // Room for the five distinct flags and a terminator. The zero fill keeps the array a valid
    // string while flags are added.
    char flags[6] = {};
    bool widthStar = false;
    int width = -1; // -1: none given
    bool precisionStar = false;
    int precision = -1; // -1: none given
    Length length = Length::None;
    char type = 0;      // 0: not a conversion this formatter knows
    bool plain = false; // the percent sign directly followed by the type
    const char* end = nullptr;

    // An unknown conversion counts as 0 words even with stars, because it is printed as written
    // and reads nothing; "%*.*d" counts as 3.
    size_t Words() const { return type ? 1 + (widthStar ? 1 : 0) + (precisionStar ? 1 : 0) : 0; }
};

// Leaves p on the first character that is not a digit. Without any digit the result is 0, so "%.s"
// has precision 0 rather than none.
int ParseNumber(const char*& p)
{
    int value = 0;
    while (*p >= '0' && *p <= '9')
    {
        // Digits stop counting once the value exceeds the bound, so it peaks at 102409 and cannot
        // overflow an int. The remaining digits are still skipped, or they would be taken for the
        // length or type.
        if (value <= kMaxField)
            value = value * 10 + (*p - '0');
        ++p;
    }
    return value > kMaxField ? kMaxField : value;
}

Length ParseLength(const char*& p)
{
    switch (*p)
    {
    case 'h':
        ++p;
        if (*p == 'h')
        {
            ++p;
            return Length::Char;
        }
        return Length::Short;
    case 'l':
        ++p;
        if (*p == 'l')
        {
            ++p;
            return Length::LongLong;
        }
        return Length::Long;
    case 'z':
        ++p;
        return Length::Size;
    case 'j':
        ++p;
        return Length::Max;
    case 't':
        ++p;
        return Length::Diff;
    case 'L':
        ++p;
        return Length::LongDouble;
    case 'I':
        // The tests run left to right and stop at the first mismatch, so a format ending after the
        // "I" is not read past its terminator. A bare "I" means pointer size.
        if (p[1] == '6' && p[2] == '4')
        {
            p += 3;
            return Length::Int64;
        }
        if (p[1] == '3' && p[2] == '2')
        {
            p += 3;
            return Length::Int32;
        }
        ++p;
        return Length::Size;
    default:
        return Length::None;
    }
}

// Parses the conversion whose percent sign is at percent.
Conversion ParseConversion(const char* percent)
{
    Conversion c;
    const char* p = percent + 1;
    size_t flagCount = 0;
    while (*p && std::strchr("-+ #0", *p))
    {
        // Repeated flags are stored once, which keeps the array within its five places however
        // many the format has.
        if (!std::strchr(c.flags, *p))
            c.flags[flagCount++] = *p;
        ++p;
    }
    if (*p == '*')
    {
        c.widthStar = true;
        ++p;
    }
    else if (*p >= '0' && *p <= '9')
        c.width = ParseNumber(p);
    if (*p == '.')
    {
        ++p;
        if (*p == '*')
        {
            c.precisionStar = true;
            ++p;
        }
        else
            c.precision = ParseNumber(p);
    }
    c.length = ParseLength(p);
    if (*p && std::strchr("diuoxXcCsSpfFeEgGaA", *p))
        c.type = *p;
    c.plain = c.type && p == percent + 1;
    // An unknown character is included in the conversion, but the terminator is not. For the
    // format "50%" the percent sign is followed by the added line feed, and both are then copied
    // out as they stand.
    c.end = *p ? p + 1 : p;
    return c;
}

// Bounded output: everything past the capacity is dropped and remembered.
class Output
{
public:
    Output(char* out, size_t size) : m_out(out), m_size(size) {}

    void Put(const char* text, size_t n)
    {
        // The position never passes m_size - 1, which keeps one byte for the terminator. The
        // subtraction needs a size of at least 1, which TraceFormatMessage checks before it
        // creates the object.
        const size_t room = m_size - 1 - m_pos;
        if (n > room)
        {
            n = room;
            m_cut = true;
        }
        std::memcpy(m_out + m_pos, text, n);
        m_pos += n;
    }

    template <typename T> void Format(const char* spec, T value)
    {
        // Unlike in Put, the room here includes the terminator, since snprintf writes one itself.
        // With size 10 and position 7, the text "abcd" returns 4 against a room of 3: "ab" is
        // stored, the position becomes 9 and the line counts as cut.
        const size_t room = m_size - m_pos;
        const int n = std::snprintf(m_out + m_pos, room, spec, value);
        if (n < 0)
            return;
        if (static_cast<size_t>(n) >= room)
        {
            m_pos = m_size - 1;
            m_cut = true;
        }
        else
            m_pos += static_cast<size_t>(n);
    }

    void Reset()
    {
        m_pos = 0;
        m_cut = false;
    }

    size_t Room() const { return m_size - 1 - m_pos; }

    size_t Finish()
    {
        m_out[m_pos] = 0;
        // A cut line still ends its line.
        if (m_cut && m_pos > 0)
            m_out[m_pos - 1] = '\n';
        return m_pos;
    }

private:
    char* m_out;
    size_t m_size;
    size_t m_pos = 0;
    bool m_cut = false;
};

// Reads the argument words in order; words not given read as 0.
class Words
{
public:
    Words(const TraceArg* args, size_t count) : m_args(args), m_count(count) {}

    uint64_t Next()
    {
        // The position moves on even when the words have run out, so a short argument list gives
        // zeros and does not disturb the order.
        const uint64_t word = m_next < m_count ? m_args[m_next].word : 0;
        ++m_next;
        return word;
    }

private:
    const TraceArg* m_args;
    size_t m_count;
    size_t m_next = 0;
};

// Takes the low 32 bits as a signed number and ignores the upper half, so the word 0xFFFFFFFB
// reads as -5.
int WordToInt(uint64_t word)
{
    return static_cast<int32_t>(static_cast<uint32_t>(word));
}

// "%" flags width .precision length type, with the stars already resolved.
void BuildSpec(char* spec, const char* flags, bool leftJustify, int width, int precision, const char* length,
               char type)
{
    // The caller's 48 bytes are enough because the flags are distinct and width and precision have
    // at most five digits. A star width of -8 with precision 3 and type d gives "%-8.3lld".
    char* p = spec;
    *p++ = '%';
    for (const char* f = flags; *f; ++f)
        *p++ = *f;
    if (leftJustify && !std::strchr(flags, '-'))
        *p++ = '-';
    if (width >= 0)
        p += std::sprintf(p, "%d", width);
    if (precision >= 0)
        p += std::sprintf(p, ".%d", precision);
    while (*length)
        *p++ = *length++;
    *p++ = type;
    *p = 0;
}

// Narrows the word to the size the format names, then widens it with its sign, so one "ll" spec
// serves every length. "%hhd" with the word 0x1FF prints -1.
long long SignedValue(uint64_t word, Length length)
{
    switch (length)
    {
    case Length::Char:
        return static_cast<signed char>(word);
    case Length::Short:
        return static_cast<short>(word);
    case Length::Long:
        return static_cast<long>(word);
    case Length::LongLong:
    case Length::LongDouble:
    case Length::Int64:
        return static_cast<long long>(word);
    case Length::Size:
        return static_cast<ssize_t>(word);
    case Length::Max:
        return static_cast<intmax_t>(word);
    case Length::Diff:
        return static_cast<ptrdiff_t>(word);
    default:
        return WordToInt(word);
    }
}

// The unsigned counterpart: bits above the named size are dropped and the rest is zero-extended.
// "%x" with a word of all ones prints ffffffff, not sixteen digits.
unsigned long long UnsignedValue(uint64_t word, Length length)
{
    switch (length)
    {
    case Length::Char:
        return static_cast<unsigned char>(word);
    case Length::Short:
        return static_cast<unsigned short>(word);
    case Length::Long:
        return static_cast<unsigned long>(word);
    case Length::LongLong:
    case Length::LongDouble:
    case Length::Int64:
        return static_cast<unsigned long long>(word);
    case Length::Size:
        return static_cast<size_t>(word);
    case Length::Max:
        return static_cast<uintmax_t>(word);
    case Length::Diff:
        return static_cast<size_t>(static_cast<ptrdiff_t>(word));
    default:
        return static_cast<uint32_t>(word);
    }
}

// Writes 1 to 4 bytes without a terminator, so out needs room for 4. U+20AC becomes E2 82 AC.
// Surrogates must be resolved before the call.
size_t EncodeUtf8(uint32_t cp, char* out)
{
    if (cp < 0x80)
    {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800)
    {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000)
    {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// UTF-16 text (up to its terminator, or units when given) as UTF-8 in out
// (size bytes, terminated), whole characters only and at most limit bytes.
// An unpaired surrogate becomes U+FFFD.
void WideToUtf8(const char16_t* text, size_t units, size_t limit, char* out, size_t size)
{
    size_t written = 0;
    for (size_t i = 0; i < units && text[i];)
    {
        uint32_t cp = text[i++];
        // The index is checked before the second unit is read, so a high surrogate at the end of
        // the allowed units does not read past them. D83D DE00 combines to U+1F600.
        if (cp >= 0xD800 && cp <= 0xDBFF && i < units && text[i] >= 0xDC00 && text[i] <= 0xDFFF)
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i++] - 0xDC00);
        else if (cp >= 0xD800 && cp <= 0xDFFF)
            cp = 0xFFFD;
        char bytes[4];
        const size_t n = EncodeUtf8(cp, bytes);
        // Stops before a character that does not fit whole: with a limit of 4, two three-byte
        // characters yield just the first.
        if (written + n > limit || written + n > size - 1)
            break;
        std::memcpy(out + written, bytes, n);
        written += n;
    }
    out[written] = 0;
}

// Formats one known conversion with its words.
void FormatConversion(Output& output, const Conversion& c, Words& words)
{
    bool leftJustify = false;
    int width = c.width;
    int precision = c.precision;
    if (c.widthStar)
    {
        // Held as long long because negating the smallest int would overflow an int. As in C, a
        // negative star width means left-justified with the positive width.
        const long long w = WordToInt(words.Next());
        leftJustify = w < 0;
        width = static_cast<int>(w < 0 ? (-w > kMaxField ? kMaxField : -w) : (w > kMaxField ? kMaxField : w));
    }
    if (c.precisionStar)
    {
        const int p = WordToInt(words.Next());
        // A negative star precision counts as no precision at all, as in C.
        precision = p < 0 ? -1 : (p > kMaxField ? kMaxField : p);
    }
    const uint64_t word = words.Next();
    char spec[48];

    switch (c.type)
    {
    case 'd':
    case 'i':
        BuildSpec(spec, c.flags, leftJustify, width, precision, "ll", c.type);
        output.Format(spec, SignedValue(word, c.length));
        return;
    case 'u':
    case 'o':
    case 'x':
    case 'X':
        BuildSpec(spec, c.flags, leftJustify, width, precision, "ll", c.type);
        output.Format(spec, UnsignedValue(word, c.length));
        return;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
        BuildSpec(spec, c.flags, leftJustify, width, precision, "", c.type);
        // The word holds the bit pattern of a double, so it is reinterpreted, not converted. The
        // length modifier has no influence here.
        output.Format(spec, std::bit_cast<double>(word));
        return;
    case 'p':
        BuildSpec(spec, c.flags, leftJustify, width, -1, "", 'p');
        output.Format(spec, reinterpret_cast<void*>(static_cast<uintptr_t>(word)));
        return;
    default:
        break;
    }

    // Upper-case C and S are wide unless marked "h"; lower-case c and s are wide only with a
    // single "l".
    const bool wide = (c.type == 'C' || c.type == 'S') ? c.length != Length::Short : c.length == Length::Long;
    if (c.type == 'c' || c.type == 'C')
    {
        if (!wide)
        {
            BuildSpec(spec, c.flags, leftJustify, width, -1, "", 'c');
            output.Format(spec, static_cast<int>(static_cast<unsigned char>(word)));
            return;
        }
        const char16_t unit[2] = {static_cast<char16_t>(word), 0};
        // One unit gives at most three bytes and a terminator. It is printed as a string because
        // %c writes a single byte; a zero unit gives an empty string.
        char text[8];
        WideToUtf8(unit, 1, sizeof(text), text, sizeof(text));
        BuildSpec(spec, c.flags, leftJustify, width, -1, "", 's');
        output.Format(spec, static_cast<const char*>(text));
        return;
    }

    // Texts.  A null pointer never reaches snprintf.
    if (!word && c.plain && c.type == 's')
    {
        output.Put("[null]", 6);
        return;
    }
    if (!wide || !word)
    {
        // The substitute text obeys width and precision like any other: "%.3s" with a null word
        // prints "(nu".
        const char* text = word ? reinterpret_cast<const char*>(static_cast<uintptr_t>(word)) : "(null)";
        BuildSpec(spec, c.flags, leftJustify, width, precision, "", 's');
        output.Format(spec, text);
        return;
    }
    // UTF-16 text: the precision bounds the UTF-8 bytes, as it bounds the
    // bytes written for a wide text in C.  Nothing past the room is needed.
    const size_t room = output.Room() + 1;
    // If the allocation fails the conversion prints nothing, but its words are already consumed,
    // so later conversions still get the right ones.
    char* text = static_cast<char*>(std::malloc(room));
    if (!text)
        return;
    const auto* source = reinterpret_cast<const char16_t*>(static_cast<uintptr_t>(word));
    const size_t limit = precision >= 0 ? static_cast<size_t>(precision) : room;
    // The precision also bounds the units read, so a text without a terminator is not read beyond
    // it. That loses no output, since every unit yields at least one byte.
    WideToUtf8(source, precision >= 0 ? static_cast<size_t>(precision) : SIZE_MAX, limit, text, room);
    // The precision is left out because the conversion to UTF-8 has already applied it. The width
    // still pads, counted in bytes.
    BuildSpec(spec, c.flags, leftJustify, width, -1, "", 's');
    output.Format(spec, static_cast<const char*>(text));
    std::free(text);
}

} // namespace

size_t TraceFormatMessage(char* out, size_t size, const char* format, const TraceArg* args, size_t count)
{
    if (!out || size == 0)
        return 0;
    // Two bytes beyond the cut, for the line feed and the terminator.
    char text[kTraceFormatCut + 2];
    // A null format is treated as an empty one and gives a line with just the line feed.
    const size_t cut = format ? strnlen(format, kTraceFormatCut) : 0;
    if (cut)
        std::memcpy(text, format, cut);
    text[cut] = '\n';
    text[cut + 1] = 0;

    Output output(out, size);
    Words words(args, count > kTraceMaxArgs ? kTraceMaxArgs : count);
    size_t used = 0;
    const char* p = text;
    while (*p)
    {
        const char* percent = std::strchr(p, '%');
        if (!percent)
        {
            output.Put(p, std::strlen(p));
            break;
        }
        output.Put(p, static_cast<size_t>(percent - p));
        const Conversion c = ParseConversion(percent);
        // Once the words are used up, any further percent sign means the
        // format asks for more than the call may pass.
        if (used >= kTraceMaxArgs || used + c.Words() > kTraceMaxArgs)
        {
            // Text already formatted is thrown away, so the error message stands alone on its
            // line.
            output.Reset();
            output.Put(kTooManyArguments, sizeof(kTooManyArguments) - 1);
            output.Put("\n", 1);
            return output.Finish();
        }
        if (percent[1] == '%')
        {
            output.Put("%", 1);
            p = percent + 2;
            continue;
        }
        if (c.type)
        {
            used += c.Words();
            FormatConversion(output, c, words);
        }
        else
            output.Put(percent, static_cast<size_t>(c.end - percent));
        p = c.end;
    }
    return output.Finish();
}
