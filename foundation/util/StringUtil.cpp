/*
 * Implements the text helpers on a few shared templates that take the character mapping or the
 * character type as a parameter. The exact and case-blind comparisons and searches differ only in
 * whether Plain or Fold maps each byte, and both replacement calls run through ReplaceEvery.
 * Helpers that take a buffer size count the terminator in it, while StrCopyN takes a character
 * count and needs one byte more. Editing is done in place with overlapping moves, so no memory is
 * allocated.
 */
#include "foundation/util/StringUtil.h"

#include <cstring>

namespace
{

inline unsigned char Fold(char c)
{
    // Going through unsigned char makes bytes from 0x80 up compare above ASCII, whether or not
    // plain char is signed.
    const unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

inline unsigned char Plain(char c)
{
    return static_cast<unsigned char>(c);
}

// Shared walk of the four comparisons: up to limit characters of each text,
// each character mapped by map before it is compared.
template <unsigned char (*Map)(char)> int CompareBounded(const char* a, const char* b, size_t limit)
{
    if (!a)
        a = "";
    if (!b)
        b = "";
    for (size_t i = 0; i < limit; ++i)
    {
        const unsigned char ca = Map(a[i]);
        const unsigned char cb = Map(b[i]);
        if (ca != cb)
        {
            // A text that ends first gives -1 or 1 instead of a character difference: "ab" against
            // "abc" gives -1, while "abd" against "abc" gives 1 as 'd' - 'c'.
            if (ca == 0)
                return -1;
            if (cb == 0)
                return 1;
            return static_cast<int>(ca) - static_cast<int>(cb);
        }
        // Both characters are equal here, so a zero means both texts ended together; going on
        // would read past their terminators.
        if (ca == 0)
            return 0;
    }
    return 0;
}

template <unsigned char (*Map)(char)> const char* FindPattern(const char* text, const char* pattern)
{
    if (!text)
        return nullptr;
    if (!pattern || !*pattern)
        return text;
    for (const char* start = text; *start; ++start)
    {
        size_t i = 0;
        // Cannot run past the end of text: its terminator differs from the nonzero pattern
        // character and stops the loop.
        while (pattern[i] && Map(start[i]) == Map(pattern[i]))
            ++i;
        if (!pattern[i])
            return start;
    }
    return nullptr;
}

// Common body of the two replacement helpers.  Every replacement changes the
// length by the same amount, so "stop when the next one would not fit" and
// "replace only when it fits" are the same rule.
void ReplaceEvery(char* text, size_t size, const char* oldText, const char* newText, bool fold)
{
    if (!text || size == 0 || !oldText || !*oldText)
        return;
    if (!newText)
        newText = "";
    // An exact comparison even when fold is set, so replacing "ABC" by "abc" without regard to
    // case still changes the text.
    if (std::strcmp(oldText, newText) == 0)
        return;
    size_t length = strnlen(text, size);
    if (length >= size)
        return; // not a terminated text within its buffer
    const size_t oldLength = std::strlen(oldText);
    const size_t newLength = std::strlen(newText);
    char* position = text;
    for (;;)
    {
        // Written as sums because newLength - oldLength could go below zero in unsigned
        // arithmetic. With size 10, replacing "b" by "xyz" in "abcabc" passes at first (6 + 3 + 1
        // = 10, limit 11) and gives "axyzcabc"; the next check (8 + 3 + 1 = 12) stops the loop.
        if (length + newLength + 1 > size + oldLength)
            break;
        char* hit = fold ? StrFindNoCase(position, oldText) : StrFind(position, oldText);
        if (!hit)
            break;
        const size_t tail = length - static_cast<size_t>(hit - text) - oldLength;
        // The tail moves before newText is written, since a longer newText would overwrite it. The
        // extra byte carries the terminator along.
        std::memmove(hit + newLength, hit + oldLength, tail + 1);
        std::memcpy(hit, newText, newLength);
        length = length + newLength - oldLength;
        position = hit + newLength;
    }
}

// Finds the n-th field [begin, end) of a text split at separator; false when
// the text has fewer fields.
template <typename Char>
bool LocateField(const Char* text, Char separator, size_t n, const Char*& begin, const Char*& end)
{
    if (!text)
        return false;
    const Char* p = text;
    // Skips n separators. In "a;;b" field 1 is empty, field 2 is "b" and field 3 does not exist; a
    // text ending in a separator has an empty last field.
    for (size_t field = 0; field < n; ++field)
    {
        while (*p && *p != separator)
            ++p;
        if (!*p)
            return false;
        ++p;
    }
    begin = p;
    while (*p && *p != separator)
        ++p;
    end = p;
    return true;
}

template <typename Char>
size_t CopyField(const Char* text, Char separator, size_t n, Char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return 0;
    // Emptied first, so a missing field leaves a terminated, empty buffer.
    buffer[0] = 0;
    const Char* begin = nullptr;
    const Char* end = nullptr;
    if (!LocateField(text, separator, n, begin, end))
        return 0;
    size_t length = static_cast<size_t>(end - begin);
    // A field that is too long is cut without notice; the returned length is that of the cut text.
    if (length > size - 1)
        length = size - 1;
    for (size_t i = 0; i < length; ++i)
        buffer[i] = begin[i];
    buffer[length] = 0;
    return length;
}

} // namespace

char* StrCopy(char* dst, const char* src)
{
    if (!dst)
        return dst;
    if (!src)
        src = "";
    // The length is taken before anything moves, and memmove allows src and dst to overlap.
    std::memmove(dst, src, std::strlen(src) + 1);
    return dst;
}

char* StrCopyN(char* dst, const char* src, size_t n)
{
    if (!dst)
        return dst;
    // Reads at most n characters, so src needs no terminator within that bound. The terminator
    // below lands at dst[n] at the latest.
    const size_t length = src ? strnlen(src, n) : 0;
    if (length)
        std::memmove(dst, src, length);
    dst[length] = 0;
    return dst;
}

int StrCompare(const char* a, const char* b)
{
    return CompareBounded<Plain>(a, b, SIZE_MAX);
}

int StrCompareN(const char* a, const char* b, size_t n)
{
    return CompareBounded<Plain>(a, b, n);
}

int StrCompareNoCase(const char* a, const char* b)
{
    return CompareBounded<Fold>(a, b, SIZE_MAX);
}

int StrCompareNoCaseN(const char* a, const char* b, size_t n)
{
    return CompareBounded<Fold>(a, b, n);
}

const char* StrFindLastChar(const char* text, char c)
{
    if (!text)
        return nullptr;
    const char* found = nullptr;
    for (const char* p = text;; ++p)
    {
        // Tested before the end check, so searching for the zero character finds the terminator.
        if (*p == c)
            found = p;
        if (!*p)
            break;
    }
    return found;
}

char* StrFindLastChar(char* text, char c)
{
    return const_cast<char*>(StrFindLastChar(static_cast<const char*>(text), c));
}

const char* StrFind(const char* text, const char* pattern)
{
    return FindPattern<Plain>(text, pattern);
}

char* StrFind(char* text, const char* pattern)
{
    return const_cast<char*>(FindPattern<Plain>(text, pattern));
}

const char* StrFindNoCase(const char* text, const char* pattern)
{
    return FindPattern<Fold>(text, pattern);
}

char* StrFindNoCase(char* text, const char* pattern)
{
    return const_cast<char*>(FindPattern<Fold>(text, pattern));
}

bool StrQuoteIfNeeded(char* text, size_t size)
{
    if (!text)
        return true;
    if (!std::strchr(text, ' ') || std::strchr(text, '"'))
        return true;
    const size_t length = std::strlen(text);
    // The result needs length + 3 bytes: two quotes and the terminator. "a b" fits in 6 bytes but
    // not in 5.
    if (length + 2 >= size)
        return false;
    // Shifts the text right by one before the opening quote is written, or its first character
    // would be lost.
    std::memmove(text + 1, text, length);
    text[0] = '"';
    text[length + 1] = '"';
    text[length + 2] = 0;
    return true;
}

void StrReplaceAll(char* text, size_t size, const char* oldText, const char* newText)
{
    ReplaceEvery(text, size, oldText, newText, false);
}

void StrReplaceNoCase(char* text, size_t size, const char* oldText, const char* newText)
{
    ReplaceEvery(text, size, oldText, newText, true);
}

void StrRemoveChars(char* text, const char* set)
{
    if (!text || !set || !*set)
        return;
    char* out = text;
    // The write position never passes the read position, so editing in place loses nothing unread.
    // The loop stops before the terminator, which strchr would otherwise find in any set.
    for (const char* in = text; *in; ++in)
        if (!std::strchr(set, *in))
            *out++ = *in;
    *out = 0;
}

size_t StrGetField(const char* text, char separator, size_t n, char* buffer, size_t size)
{
    return CopyField<char>(text, separator, n, buffer, size);
}

size_t WideStrGetField(const char16_t* text, size_t n, char16_t* buffer, size_t size)
{
    return CopyField<char16_t>(text, u';', n, buffer, size);
}

bool StrMatchWildcard(const char* text, const char* pattern)
{
    if (!text || !pattern)
        return false;
    // Greedy walk with one backtrack point: on a mismatch the last star takes
    // one more character.  This gives the prefix, suffix and substring rules
    // for stars at the ends and lets every inner star match any run.
    const char* t = text;
    const char* p = pattern;
    const char* afterStar = nullptr;
    const char* starText = nullptr;
    // For "xabab" against "*ab" the first "ab" matches but text is left over, so the star takes
    // more characters until the final "ab" ends both.
    while (*t)
    {
        // The star is tested before plain equality, so a '*' in the text cannot use up the
        // pattern's star as an ordinary character.
        if (*p == '*')
        {
            afterStar = ++p;
            starText = t;
        }
        else if (*p == *t)
        {
            ++p;
            ++t;
        }
        else if (afterStar)
        {
            p = afterStar;
            t = ++starText;
        }
        else
            return false;
    }
    // Stars left over at the end match an empty run; anything else left in the pattern means no
    // match.
    while (*p == '*')
        ++p;
    return *p == 0;
}

bool StrAddBackslash(char* text, size_t size)
{
    if (!text || size == 0)
        return false;
    const size_t length = strnlen(text, size);
    if (length >= size)
        return false;
    // Checked before the room, so a full buffer that already ends in a separator succeeds. An
    // empty text becomes "/".
    if (length > 0 && (text[length - 1] == '/' || text[length - 1] == '\\'))
        return true;
    if (length + 2 > size)
        return false;
    text[length] = '/';
    text[length + 1] = 0;
    return true;
}

bool StrAppend(char* text, size_t size, const char* addition)
{
    if (!text || size == 0)
        return false;
    const size_t length = strnlen(text, size);
    if (length >= size)
        return false;
    const size_t extra = addition ? std::strlen(addition) : 0;
    // Equality is refused too, because the terminator needs a byte: with size 8, "abcd" takes 3
    // more characters but not 4.
    if (length + extra >= size)
        return false;
    if (extra)
        std::memmove(text + length, addition, extra);
    text[length + extra] = 0;
    return true;
}

bool StrAppendHex32(char* text, size_t size, uint32_t value)
{
    static const char digits[] = "0123456789ABCDEF";
    if (size <= 8)
        return false;
    char hex[9];
    // Fills from the last digit backwards, since the low four bits come off first; leading zeros
    // stay, so 0x1A2B gives "00001A2B".
    for (int i = 7; i >= 0; --i)
    {
        hex[i] = digits[value & 0xF];
        value >>= 4;
    }
    hex[8] = 0;
    return StrAppend(text, size, hex);
}

void* ReverseBytes(void* buffer, size_t n)
{
    // Fewer than two bytes need no swap, and returning here keeps n - 1 from wrapping when n is 0.
    if (!buffer || n < 2)
        return buffer;
    unsigned char* low = static_cast<unsigned char*>(buffer);
    unsigned char* high = low + n - 1;
    // The ends swap and move inwards until they meet; with an odd n the middle byte stays where it
    // is.
    while (low < high)
    {
        const unsigned char t = *low;
        *low++ = *high;
        *high-- = t;
    }
    return buffer;
}
