// The .NET profile's storage formats as bytes: key identifiers in container
// names, the labels object, the update counter of "cardcf".
#include "pkcs11/cards/CCardTlvReader.h"
#include "pkcs11/profiles/dotnet/CProfileDotNet.h"

#include <cstring>

namespace dotnet_storage
{

// Strict UTF-8 to UTF-16: false for a malformed, overlong or surrogate
// sequence.
bool Utf8ToUtf16(const std::string& text, std::vector<uint16_t>* out)
{
    // The output is cleared first but not on failure: after false it may still hold the units
    // converted before the bad byte, so a caller must test the result before using it.
    out->clear();
    size_t i = 0;
    while (i < text.size())
    {
        const uint8_t b = static_cast<uint8_t>(text[i]);
        uint32_t cp;
        size_t more;
        // The lead byte's high bits give the number of continuation bytes in more, and its low
        // bits start the code point. A stray continuation byte (0x80 to 0xBF) or 0xF8 and above
        // matches no case and fails.
        if (b < 0x80)
            cp = b, more = 0;
        else if ((b & 0xE0) == 0xC0)
            cp = b & 0x1F, more = 1;
        else if ((b & 0xF0) == 0xE0)
            cp = b & 0x0F, more = 2;
        else if ((b & 0xF8) == 0xF0)
            cp = b & 0x07, more = 3;
        else
            return false;
        // Checked before the inner loop so that a sequence cut off at the end of the text is
        // refused and not read past it. With more at 0 the test cannot fail, as i is already below
        // the size.
        if (i + more >= text.size())
            return false;
        for (size_t k = 1; k <= more; ++k)
        {
            const uint8_t c = static_cast<uint8_t>(text[i + k]);
            if ((c & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits: E2 82 AC starts as 0x02, becomes 0x82, then
            // 0x20AC.
            cp = cp << 6 | (c & 0x3F);
        }
        // Indexed by more, the least code point that needs that many continuation bytes. C0 80
        // decodes to 0 with more at 1, below 0x80, and is refused as overlong.
        static const uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kLeast[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        if (cp >= 0x10000)
        {
            // Code points above 0xFFFF need a surrogate pair: 0x1F600 leaves 0xF600, whose upper
            // ten bits give 0xD83D and lower ten 0xDE00.
            cp -= 0x10000;
            out->push_back(static_cast<uint16_t>(0xD800 | cp >> 10));
            out->push_back(static_cast<uint16_t>(0xDC00 | (cp & 0x3FF)));
        }
        else
            out->push_back(static_cast<uint16_t>(cp));
        i += more + 1;
    }
    return true;
}

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(const uint16_t* units, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; ++i)
    {
        uint32_t cp = units[i];
        // The low surrogate is looked at only when another unit exists, and ++i consumes it so
        // that the loop does not convert it a second time.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF)
            cp = 0x10000 + ((cp - 0xD800) << 10 | (units[++i] - 0xDC00));
        else if (cp >= 0xD800 && cp <= 0xDFFF)
            cp = 0xFFFD;
        if (cp < 0x80)
            out += static_cast<char>(cp);
        else if (cp < 0x800)
            out += static_cast<char>(0xC0 | cp >> 6), out += static_cast<char>(0x80 | (cp & 0x3F));
        else if (cp < 0x10000)
            out += static_cast<char>(0xE0 | cp >> 12), out += static_cast<char>(0x80 | (cp >> 6 & 0x3F)),
                out += static_cast<char>(0x80 | (cp & 0x3F));
        else
            out += static_cast<char>(0xF0 | cp >> 18), out += static_cast<char>(0x80 | (cp >> 12 & 0x3F)),
                out += static_cast<char>(0x80 | (cp >> 6 & 0x3F)),
                out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// Lower-case digits are left out to match what DotNetNameFromKeyId writes, so a name such as
// "0xab" stays plain text of four bytes.
bool IsCapitalHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

} // namespace dotnet_storage

using namespace dotnet_storage;

bool DotNetKeyIdFromName(const uint16_t name[kContainerNameChars], bool bothKeys, std::vector<uint8_t>* id,
                         bool* utf8, std::string* raw)
{
    id->clear();
    if (utf8 != nullptr)
        *utf8 = false;
    if (name[0] == 0)
        return false;
    std::string text;
    // Tells the two storage forms apart. ASCII text in UTF-16 has a zero high byte in each unit,
    // while packed UTF-8 fills both bytes, so four leading units above 255 are taken as packed
    // bytes.
    if ((name[0] >> 8) != 0 && name[1] > 255 && name[2] > 255 && name[3] > 255)
    {
        // The field's bytes, little endian, up to the first zero byte.
        for (size_t i = 0; i < kContainerNameChars * 2; ++i)
        {
            const char c = static_cast<char>(i % 2 == 0 ? name[i / 2] & 0xFF : name[i / 2] >> 8);
            if (c == '\0')
                break;
            text += c;
        }
        if (utf8 != nullptr)
            *utf8 = true;
    }
    else
    {
        size_t n = 0;
        while (n < kContainerNameChars && name[n] != 0)
            ++n;
        text = Utf16ToUtf8(name, n);
    }
    // Set before the length check, so the caller gets the text even when it is too long to give an
    // identifier.
    if (raw != nullptr)
        *raw = text;
    // The limit applies to the stored text, not to the decoded bytes: 64 characters of "0x" form
    // pass and give 31 bytes.
    if (text.size() > (bothKeys ? kDotNetKeyIdMax - 2 : kDotNetKeyIdMax))
        return false;
    // At least one full byte must follow "0x"; the bare prefix is kept as text.
    bool hex = text.size() >= 4 && text.size() % 2 == 0 && text[0] == '0' && text[1] == 'x';
    for (size_t i = 2; hex && i < text.size(); ++i)
        hex = IsCapitalHex(text[i]);
    if (hex)
    {
        for (size_t i = 2; i < text.size(); i += 2)
        {
            const auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
            // Two digits make one byte: "0x1F" gives 1 << 4 | 15, which is 0x1F.
            id->push_back(static_cast<uint8_t>(digit(text[i]) << 4 | digit(text[i + 1])));
        }
    }
    else
        id->assign(text.begin(), text.end());
    return true;
}

bool DotNetNameFromKeyId(const uint8_t* id, uint64_t length, uint16_t name[kContainerNameChars])
{
    if (id == nullptr || length == 0)
        return false;
    std::string text;
    // Short identifiers may be any binary bytes, so they are written as hex, which is plain ASCII
    // and passes the text checks below. Bytes 01 AB become "0x01AB".
    if (length <= 20)
    {
        static const char kDigits[] = "0123456789ABCDEF";
        text = "0x";
        for (uint64_t i = 0; i < length; ++i)
            text += kDigits[id[i] >> 4], text += kDigits[id[i] & 0x0F];
    }
    else
        text.assign(reinterpret_cast<const char*>(id), static_cast<size_t>(length));
    std::vector<uint16_t> units;
    // A zero byte inside the text is refused because reading the name back stops at the first zero
    // and would return a shortened identifier.
    if (!Utf8ToUtf16(text, &units) || Utf16ToUtf8(units.data(), units.size()) != text ||
        std::memchr(text.data(), 0, text.size()) != nullptr)
        return false;
    const size_t bytes = kContainerNameChars * 2;
    // The one extra unit is the terminator. Zeroing the whole field provides it and also removes
    // the rest of a longer earlier name.
    if ((units.size() + 1) * 2 <= bytes)
    {
        std::memset(name, 0, bytes);
        std::copy(units.begin(), units.end(), name);
        return true;
    }
    if (text.size() + 1 <= bytes)
    {
        std::memset(name, 0, bytes);
        for (size_t i = 0; i < text.size(); ++i)
        {
            const uint16_t b = static_cast<uint8_t>(text[i]);
            // Even positions go to the low byte and odd ones to the high byte, the order
            // DotNetKeyIdFromName reads: "ab" becomes the unit 0x6261.
            name[i / 2] = static_cast<uint16_t>(i % 2 == 0 ? (name[i / 2] & 0xFF00) | b
                                                           : (name[i / 2] & 0xFF) | b << 8);
        }
        return true;
    }
    return false;
}

DotNetLabels ParseDotNetLabels(const uint8_t* bytes, uint64_t length)
{
    DotNetLabels labels;
    if (bytes == nullptr)
        return labels;
    CCardTlvReader cursor(bytes, length);
    while (cursor.Remaining() >= 2)
    {
        const uint8_t* head = nullptr;
        if (!cursor.Take(2, &head))
            break;
        const uint8_t tag = head[0], size = head[1];
        const bool known = tag == 0x8F || tag == 0x8E || (tag >= 0x80 && tag <= 0x87);
        const uint8_t* value = nullptr;
        // The order matters: Take runs only for a known tag with an accepted size. Labels parsed
        // before the bad item are kept.
        if (!known || size >= 32 || !cursor.Take(size, &value))
            break;
        std::string text(reinterpret_cast<const char*>(value), size);
        // Cuts the text at an embedded zero; without one, find gives npos and the whole text
        // stays.
        text = text.substr(0, text.find('\0'));
        if (tag == 0x8F)
            labels.token = text;
        else if (tag == 0x8E)
            labels.manufacturer = text;
        else
            labels.roles[tag & 0x0F] = text;
    }
    return labels;
}

std::vector<uint8_t> EncodeDotNetLabels(const DotNetLabels& labels)
{
    std::vector<uint8_t> out;
    const auto put = [&out](uint8_t tag, const std::string& text)
    {
        if (text.empty())
            return;
        // Cut to 31 bytes because ParseDotNetLabels stops at an item of 32 or more, which would
        // also lose the items after it.
        const size_t n = std::min<size_t>(text.size(), 31);
        out.push_back(tag);
        out.push_back(static_cast<uint8_t>(n));
        out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
    };
    put(0x8F, labels.token);
    put(0x8E, labels.manufacturer);
    for (size_t i = 0; i < kDotNetRoles; ++i)
        put(static_cast<uint8_t>(0x80 + i), labels.roles[i]);
    return out;
}

uint32_t DotNetUpdateCounter(const CardCacheFile& file)
{
    // The masks keep a freshness above 12 bits from spilling into the next field. PIN 2,
    // containers 3 and files 0x1005 give 0x02003005.
    return static_cast<uint32_t>(file.pinFreshness) << 24 |
           static_cast<uint32_t>(file.containersFreshness & 0xFFF) << 12 | (file.filesFreshness & 0xFFFu);
}
