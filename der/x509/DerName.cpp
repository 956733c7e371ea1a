// X.501 Names as text and the attribute matching of name rules.
#include "der/x509/CDerCert.h"

#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace
{

// Values with these two tags are converted to UTF-8 in DerStringToText; contents under other tags
// are copied byte for byte, less four separator characters.
constexpr uint8_t kTagTeletex = 0x14;
constexpr uint8_t kTagBmp = 0x1E;

// UTF-8 of one code point; returns the bytes written (at most 4).
size_t PutUtf8(uint32_t c, uint8_t* out)
{
    // The callers pass single Latin-1 bytes or code points built from UTF-16, so c stays at or
    // below 0x10FFFF and four bytes are enough. For example 0xE9 takes the two-byte form C3 A9,
    // and 0x20AC the three-byte form E2 82 AC.
    if (c < 0x80)
    {
        out[0] = static_cast<uint8_t>(c);
        return 1;
    }
    if (c < 0x800)
    {
        out[0] = static_cast<uint8_t>(0xC0 | (c >> 6));
        out[1] = static_cast<uint8_t>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000)
    {
        out[0] = static_cast<uint8_t>(0xE0 | (c >> 12));
        out[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<uint8_t>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<uint8_t>(0xF0 | (c >> 18));
    out[1] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    return 4;
}

// UTF-16 big-endian to UTF-8; unpaired surrogates become U+FFFD.  The
// output holds at least 3 bytes for every 2 input bytes.
size_t Utf16BeToUtf8(const uint8_t* in, uint64_t length, uint8_t* out)
{
    size_t used = 0;
    // The bound i + 1 < length drops an odd last byte instead of reading past the input.
    for (uint64_t i = 0; i + 1 < length; i += 2)
    {
        uint32_t c = (uint32_t(in[i]) << 8) | in[i + 1];
        if (c >= 0xD800 && c < 0xDC00 && i + 3 < length)
        {
            const uint32_t low = (uint32_t(in[i + 2]) << 8) | in[i + 3];
            if (low >= 0xDC00 && low < 0xE000)
            {
                // The two surrogates carry ten bits each above 0x10000: D83D DE00 gives 0x10000 +
                // (0x3D << 10) + 0x200 = 0x1F600. The extra step of i skips the low half. When the
                // second unit is no low surrogate, i is not moved, so that unit is decoded by
                // itself in the next pass.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
            else
                c = 0xFFFD;
        }
        else if (c >= 0xD800 && c < 0xE000)
            c = 0xFFFD;
        used += PutUtf8(c, out + used);
    }
    return used;
}

// Output of the name text with its capacity (terminating zero included).
struct TextOut
{
    char* buffer;
    uint64_t capacity;
    uint64_t used = 0;

    // The strict comparison keeps a byte for the terminating zero: with capacity 10 and 6 used, 3
    // more bytes fit and 4 do not. Put does not check again, so Room must be asked for the full
    // amount first.
    bool Room(uint64_t n) const { return used + n < capacity; }
    void Put(const void* bytes, uint64_t n)
    {
        std::memcpy(buffer + used, bytes, n);
        used += n;
        buffer[used] = 0;
    }
};

// Renders the members of one RDN (contents of its SET).
int32_t RenderRdn(const uint8_t* p, uint64_t remaining, TextOut& out, bool shortNames, uint8_t* work,
                  uint64_t workSize, bool& anyWritten)
{
    bool inRdn = false;
    while (remaining > 0)
    {
        DerValue member;
        uint64_t header = 0;
        const int32_t memberLength = DerGetLength(p, remaining, &header);
        // The loop condition guarantees a byte at p, so the tag can be read even when the length
        // failed to decode.
        if (p[0] != kDerTagSequence || memberLength < 0)
        {
            TraceWrite("DerCertificate - Failed to decode RDN, not SEQUENCE");
            return kDerBadEncoding;
        }
        member = {p + header, static_cast<uint64_t>(memberLength)};
        // Moving on before the member is examined lets the continue below skip an attribute
        // without repeating its bytes. It relies on header plus length staying within remaining,
        // since the count is unsigned.
        p += header + member.length;
        remaining -= header + member.length;

        uint64_t oidHeader = 0;
        const int32_t oidLength =
            member.length >= 2 ? DerGetLength(member.data, member.length, &oidHeader) : -1;
        // A member shorter than two bytes has set oidLength to -1, so the test stops before it
        // reads member.data[0].
        if (oidLength < 0 || member.data[0] != kDerTagOid)
        {
            TraceWrite("DerCertificate - Failed to decode RDN, not OID");
            return kDerBadEncoding;
        }
        // The size includes the OID's own head, because DerOidToText gets the whole element and
        // the value starts right behind it.
        const uint64_t oidSize = oidHeader + static_cast<uint64_t>(oidLength);
        const uint8_t* value = member.data + oidSize;
        const uint64_t valueAvailable = member.length - oidSize;
        uint64_t valueHeader = 0;
        // With fewer than two bytes left there is no room for a head; that counts as an empty
        // value, not as bad encoding.
        const int32_t valueLength =
            valueAvailable >= 2 ? DerGetLength(value, valueAvailable, &valueHeader) : 0;
        if (valueLength < 0)
            return kDerBadEncoding;
        if (valueLength == 0)
            continue; // attributes without a value are left out

        // In: the room in work. Out: the bytes of text, which are not zero-terminated, so the
        // length must be carried along.
        uint64_t converted = workSize;
        if (DerStringToText(value, valueHeader + static_cast<uint64_t>(valueLength), work, &converted) !=
            kDerOk)
            return kDerBufferTooSmall;
        char oidText[512] = {};
        if (DerOidToText(member.data, oidSize, oidText, sizeof(oidText)) != kDerOk)
            return kDerBadEncoding;
        // The OID text stands as the key when short names are not wanted or DerOidToNameKey has
        // none for it.
        const char* key = oidText;
        if (shortNames)
            if (const char* name = DerOidToNameKey(oidText))
                key = name;

        // A set with CN=A and OU=B followed by one with O=C reads "CN=A + OU=B, O=C". anyWritten
        // lives in the caller across the sets, so a first set whose values are all empty leaves no
        // comma at the front.
        const char* separator = inRdn ? " + " : (anyWritten ? ", " : "");
        const uint64_t keyLength = std::strlen(key);
        const uint64_t sepLength = std::strlen(separator);
        // The whole piece is measured before its first byte is written, so a short buffer ends
        // after a complete attribute and not in the middle of one. The 1 is the equals sign.
        if (!out.Room(sepLength + keyLength + 1 + converted))
            return kDerBufferTooSmall;
        out.Put(separator, sepLength);
        out.Put(key, keyLength);
        out.Put("=", 1);
        out.Put(work, converted);
        inRdn = true;
        anyWritten = true;
    }
    return kDerOk;
}

// Strips leading and trailing blanks.
std::string Trimmed(const char* begin, const char* end)
{
    // Blanks here are spaces; tabs stay. Text of blanks alone ends with begin equal to end and
    // gives an empty string.
    while (begin < end && *begin == ' ')
        ++begin;
    while (end > begin && end[-1] == ' ')
        --end;
    return std::string(begin, end);
}

// Compares a name value with a pattern value: '*' at the end of either is
// a prefix match, '?' on either side matches any byte; case matters.
bool ValuesMatch(std::string a, std::string b)
{
    // The strings are taken by value because they are cut here. The longer side is shortened to
    // the prefix: "Acme Corp" against "Acme*" becomes "Acme" against "Acme". A side shorter than
    // the prefix is left alone and fails the size test below. A lone "*" matches whatever the
    // other side holds.
    if (!a.empty() && a.back() == '*')
    {
        a.pop_back();
        if (b.size() > a.size())
            b.resize(a.size());
    }
    else if (!b.empty() && b.back() == '*')
    {
        b.pop_back();
        if (a.size() > b.size())
            a.resize(b.size());
    }
    // Equal sizes are required after the cut, so '?' stands for exactly one byte and never for a
    // missing one.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && a[i] != '?' && b[i] != '?')
            return false;
    return true;
}

} // namespace

// Takes a complete element, head included, and writes its text without a terminating zero.
// outputLength is the capacity on entry and the text length on success; on failure both it and
// output stay as they were.
int32_t DerStringToText(const uint8_t* element, uint64_t length, uint8_t* output, uint64_t* outputLength)
{
    if (!element || !output || !outputLength)
        return kDerFailed;
    const uint8_t* contents = nullptr;
    uint64_t contentsLength = 0;
    // The length test comes first, so element[1] exists when it is read. A second byte of 0x80 is
    // the indefinite length form, which DER does not allow.
    if (length < 2 || DerGetValue(element, length, &contents, &contentsLength) != kDerOk ||
        element[1] == 0x80)
    {
        TraceWrite("DerCertificate - Invalid length for decoding text");
        return kDerBadLength;
    }
    const uint64_t capacity = *outputLength;
    // Every input byte gives at most 2 output bytes (UTF-16: 3 for 2).
    std::unique_ptr<uint8_t[]> text(new (std::nothrow) uint8_t[2 * contentsLength + 4]);
    if (!text)
    {
        TraceWrite("DerCertificate - Out of memory");
        return kDerNoMemory;
    }
    uint64_t used = 0;
    // The tag picks the conversion. BMP strings are UTF-16 big-endian, and teletex bytes from 0x80
    // up become two bytes each.
    if (element[0] == kTagBmp)
        used = Utf16BeToUtf8(contents, contentsLength, text.get());
    else if (element[0] == kTagTeletex)
    {
        // T.61 strings in certificates carry Latin-1 in practice.
        for (uint64_t i = 0; i < contentsLength; ++i)
            used += PutUtf8(contents[i], text.get() + used);
    }
    else
        for (uint64_t i = 0; i < contentsLength; ++i)
        {
            // The name text uses plus, comma and equals as its own separators, and
            // DerNameMatchAttribute cuts at commas and equals signs. Dropping them from these
            // values keeps "Acme, Inc" in one piece as "Acme Inc"; a pattern has to be written
            // without the comma too.
            const uint8_t c = contents[i];
            if (c != '+' && c != ',' && c != ';' && c != '=')
                text[used++] = c;
        }
    // Text that would exactly fill the output is refused as well, so a byte stays free behind it.
    if (used >= capacity)
    {
        TraceWrite("DerCertificate - Buffer too small");
        return kDerBufferTooSmall;
    }
    if (used)
        std::memcpy(output, text.get(), used);
    *outputLength = used;
    return kDerOk;
}

// Walks the SETs of the name's SEQUENCE and lets RenderRdn append each one to the same output. A
// missing or empty name is a success with empty text. The buffer is terminated from the start, so
// after an error it still holds a valid string, perhaps with the attributes rendered so far.
int32_t DerNameToText(const uint8_t* name, uint64_t length, char* buffer, uint64_t capacity, bool shortNames)
{
    if (!buffer || capacity == 0)
        return kDerBufferTooSmall;
    buffer[0] = 0;
    if (!name || length == 0)
        return kDerOk;
    // One scratch buffer serves all values: a value's text is at most twice its contents, and
    // those are shorter than the name, so DerStringToText finds room here.
    const uint64_t workSize = 2 * length + 4;
    std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[workSize]);
    if (!work)
    {
        TraceWrite("DerCertificate - Out of memory");
        return kDerNoMemory;
    }
    const uint8_t* p = nullptr;
    uint64_t remaining = 0;
    if (name[0] != kDerTagSequence || DerGetValue(name, length, &p, &remaining) != kDerOk)
    {
        TraceWrite("DerCertificate - Failed to decode RDN top sequence");
        return kDerBadEncoding;
    }
    TextOut out{buffer, capacity};
    bool anyWritten = false;
    while (remaining > 0)
    {
        uint64_t header = 0;
        const int32_t rdnLength = DerGetLength(p, remaining, &header);
        if (p[0] != kDerTagSet || rdnLength < 0)
        {
            TraceWrite("DerCertificate - Failed to decode RDN, not SET");
            return kDerBadEncoding;
        }
        const int32_t rc = RenderRdn(p + header, static_cast<uint64_t>(rdnLength), out, shortNames,
                                     work.get(), workSize, anyWritten);
        if (rc != kDerOk)
            return rc;
        p += header + static_cast<uint64_t>(rdnLength);
        remaining -= header + static_cast<uint64_t>(rdnLength);
    }
    return kDerOk;
}

// Looks for one attribute in text of the form DerNameToText writes and is true at the first piece
// whose key and value both fit. Key "OU" with "Dev*" against "CN=Web1, OU=Sales, OU=Devel" passes
// over the first two pieces and matches the third, so a repeated key gets a try for each
// occurrence.
bool DerNameMatchAttribute(const char* key, const char* value, const char* nameText)
{
    if (!key || !value || !nameText)
        return false;
    char keyOid[kDerNameKeyOidSize];
    // The wanted key and the keys in the text go through the same mapping, so they are compared as
    // OIDs and not by their spelling.
    DerNameKeyToOid(Trimmed(key, key + std::strlen(key)).c_str(), keyOid);
    const std::string wanted = Trimmed(value, value + std::strlen(value));
    const char* p = nameText;
    while (*p)
    {
        while (*p == ' ' || *p == ',')
            ++p;
        const char* end = p;
        while (*end && *end != ',')
            ++end;
        // The first equals sign divides key from value; a piece without one is skipped.
        const char* equals = static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(end - p)));
        if (equals)
        {
            char nameOid[kDerNameKeyOidSize];
            DerNameKeyToOid(Trimmed(p, equals).c_str(), nameOid);
            if (std::strcmp(nameOid, keyOid) == 0 && ValuesMatch(Trimmed(equals + 1, end), wanted))
                return true;
        }
        // end is at a comma or at the terminating zero. The comma is skipped at the top of the
        // next pass, and the zero ends the loop.
        p = end;
    }
    return false;
}
