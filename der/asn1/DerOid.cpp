// Object identifiers: DER to dotted text and back, AlgorithmIdentifiers,
// and the short names of distinguished-name attributes.
#include "der/asn1/Der.h"

#include "foundation/trace/Trace.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace
{

// Most contents bytes an OBJECT IDENTIFIER written here may have (one
// short-form length byte).
constexpr uint64_t kMaxOidContents = 127;

// Appends text to out (capacity bytes, used so far) with its terminator;
// false when it does not fit.
bool AppendPiece(char* out, uint64_t capacity, uint64_t* used, const char* piece)
{
    const uint64_t n = std::strlen(piece);
    // The first test keeps the subtraction from wrapping. The second uses >= to reserve the
    // terminator: with 60 of 64 bytes used, three characters fit and four do not. A refused piece
    // leaves out unchanged.
    if (*used >= capacity || n >= capacity - *used)
        return false;
    std::memcpy(out + *used, piece, n + 1);
    *used += n;
    return true;
}

// One attribute in two exact spellings: "ou" and "OU" match, "Ou" does not.
struct ShortName
{
    const char* lower;
    const char* upper;
    const char* oid;
};

// Short names DerOidFromText accepts in exactly these two spellings.
const ShortName kOidShortNames[] = {
    {"cn", "CN", "2.5.4.3"},  {"s", "S", "2.5.4.4"},  {"c", "C", "2.5.4.6"},  {"o", "O", "2.5.4.10"},
    {"ou", "OU", "2.5.4.11"}, {"t", "T", "2.5.4.12"}, {"g", "G", "2.5.4.42"},
};

// Only serialNumber is compared without regard to case. Null tells DerOidFromText to treat the
// text as a dotted OID.
const char* ShortNameOid(const char* text)
{
    if (strcasecmp(text, "serialNumber") == 0)
        return "2.5.4.5";
    for (const ShortName& name : kOidShortNames)
        if (std::strcmp(text, name.lower) == 0 || std::strcmp(text, name.upper) == 0)
            return name.oid;
    return nullptr;
}

// The two failures end differently in DerOidFromText: Bad still produces an empty OID element and
// kDerOk, while TooLong is returned as kDerBufferTooSmall.
enum class ArcText
{
    Good,
    Bad,     // anything but digits separated by single dots, or an arc above 32 bits
    TooLong, // more arcs than one short-form element can hold
};

// Splits dotted text into arcs.
ArcText ParseArcs(const char* text, uint64_t* arcs, size_t maxArcs, size_t* count)
{
    size_t n = 0;
    const char* p = text;
    for (;;)
    {
        // Each round must start on a digit, which rejects empty text, a leading or trailing dot
        // and "1..2" in one place.
        if (*p < '0' || *p > '9')
            return ArcText::Bad;
        uint64_t arc = 0;
        while (*p >= '0' && *p <= '9')
        {
            arc = arc * 10 + static_cast<uint64_t>(*p - '0');
            // Checked after every digit, so arc is at most 32 bits before the next multiplication
            // and cannot overflow, however long the digit run.
            if (arc > UINT32_MAX)
                return ArcText::Bad;
            ++p;
        }
        // Tested before the store, so arcs is never written past maxArcs. The count is handed out
        // only on success.
        if (n == maxArcs)
            return ArcText::TooLong;
        arcs[n++] = arc;
        if (*p == '\0')
            break;
        if (*p != '.')
            return ArcText::Bad;
        ++p;
    }
    *count = n;
    return ArcText::Good;
}

// Base-128 digits of value, most significant first; returns the count.
size_t Base128(uint64_t value, uint8_t* out)
{
    // Ten digits of 7 bits cover all 64 bits of value.
    uint8_t digits[10];
    size_t n = 0;
    // The loop runs at least once, so 0 yields one digit instead of none.
    do
    {
        digits[n++] = static_cast<uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value);
    // Digits were collected lowest first and are reversed here; all but the last get the
    // continuation bit. For example, 113549 has the digits 06 77 0D and becomes 86 F7 0D.
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(digits[n - 1 - i] | (i + 1 < n ? 0x80 : 0));
    return n;
}

// Returns kDerOk for text that names no OID, so a caller can recognise that case only by the 06 00
// in the output.
int32_t WriteEmptyOid(uint8_t* output, uint64_t* length)
{
    if (*length < 2)
        return kDerBufferTooSmall;
    output[0] = kDerTagOid;
    output[1] = 0;
    *length = 2;
    return kDerOk;
}

// One row serves both directions: DerNameKeyToOid searches by key, DerOidToNameKey by oid. A null
// shortName excludes the row from the second.
struct NameKey
{
    const char* key;
    const char* shortName;
    const char* oid;
};

// Attribute keys of distinguished names.  serialNumber has no short name
// towards text.
const NameKey kNameKeys[] = {
    {"c", "C", "2.5.4.6"},
    {"cn", "CN", "2.5.4.3"},
    {"o", "O", "2.5.4.10"},
    {"ou", "OU", "2.5.4.11"},
    {"t", "T", "2.5.4.12"},
    {"sn", "SN", "2.5.4.4"},
    {"g", "G", "2.5.4.42"},
    {"e", "E", "1.2.840.113549.1.9.1"},
    {"serialnumber", nullptr, "2.5.4.5"},
    {"l", "L", "2.5.4.7"},
    {"dc", "DC", "0.9.2342.19200300.100.1.25"},
};

} // namespace

// Decodes one sub-identifier per round and appends it as text. The text is terminated after each
// piece, so after an error it may hold a valid but shortened OID; the result code must be checked.
int32_t DerOidToText(const uint8_t* oid, uint64_t available, char* text, uint64_t capacity)
{
    if (!text)
        return kDerFailed;
    if (!oid || available < 2)
        return kDerBadLength;
    // The tag is tested here because DerGetValue accepts any.
    if (oid[0] != kDerTagOid)
        return kDerBadEncoding;
    const uint8_t* contents = nullptr;
    uint64_t length = 0;
    const int32_t rc = DerGetValue(oid, available, &contents, &length);
    if (rc != kDerOk)
        return rc;
    if (length == 0)
    {
        if (capacity)
            text[0] = '\0';
        return kDerOk;
    }
    uint64_t used = 0;
    uint64_t position = 0;
    bool first = true;
    while (position < length)
    {
        // One sub-identifier; 63 bits at most, so it cannot overflow.
        uint64_t value = 0;
        bool complete = false;
        while (position < length)
        {
            const uint8_t b = contents[position++];
            // A value above this limit would lose its top bits in the shift by 7, so it is refused
            // beforehand.
            if (value > (UINT64_MAX >> 7))
                return kDerBadLength;
            value = (value << 7) | (b & 0x7F);
            if (!(b & 0x80))
            {
                complete = true;
                break;
            }
        }
        if (!complete)
        {
            TraceWrite("Der - Invalid encoding");
            return kDerBadEncoding; // the last sub-identifier is cut off
        }
        char piece[48];
        if (first)
        {
            // The first sub-identifier packs two arcs as 40 * first + second. 42 gives "1.2" and
            // 85 gives "2.5". Under first arc 2 the second may exceed 39, hence the other branch:
            // 1079 becomes "2.999".
            if (value < 120)
                std::snprintf(piece, sizeof(piece), "%u.%u", static_cast<unsigned>(value / 40),
                              static_cast<unsigned>(value % 40));
            else
                std::snprintf(piece, sizeof(piece), "2.%llu", static_cast<unsigned long long>(value - 80));
            first = false;
        }
        else
            std::snprintf(piece, sizeof(piece), ".%llu", static_cast<unsigned long long>(value));
        if (!AppendPiece(text, capacity, &used, piece))
            return kDerBufferTooSmall;
    }
    return kDerOk;
}

// Resolves a short name or takes the text as it is, then encodes into a local array, so output is
// written only once the whole OID is known to fit. Leading spaces are skipped; trailing ones make
// the text bad.
int32_t DerOidFromText(const char* text, uint8_t* output, uint64_t* length)
{
    if (!text || !output || !length)
        return kDerFailed;
    while (*text == ' ')
        ++text;
    const char* dotted = ShortNameOid(text);
    if (!dotted)
    {
        if (!std::strchr(text, '.'))
        {
            TraceWrite("Der - Bad oid: '%s'", text);
            return WriteEmptyOid(output, length);
        }
        dotted = text;
    }
    // The first two arcs share one sub-identifier, so 128 arcs can still fit into 127 contents
    // bytes; one more never can.
    uint64_t arcs[kMaxOidContents + 1];
    size_t count = 0;
    const ArcText parsed = ParseArcs(dotted, arcs, sizeof(arcs) / sizeof(arcs[0]), &count);
    if (parsed == ArcText::TooLong)
        return kDerBufferTooSmall;
    if (parsed == ArcText::Bad)
    {
        TraceWrite("Der - Bad oid: '%s'", text);
        return WriteEmptyOid(output, length);
    }
    // The limit is checked after Base128 has written, so the array has room for ten more bytes,
    // the longest single result.
    uint8_t contents[kMaxOidContents + 10];
    uint64_t used = 0;
    for (size_t i = 1; i < count; ++i)
    {
        // The first sub-identifier joins the first two arcs.
        const uint64_t value = (i == 1) ? arcs[0] * 40 + arcs[1] : arcs[i];
        used += Base128(value, contents + used);
        if (used > kMaxOidContents)
            return kDerBufferTooSmall;
    }
    if (*length < used + 2)
        return kDerBufferTooSmall;
    output[0] = kDerTagOid;
    output[1] = static_cast<uint8_t>(used);
    std::memcpy(output + 2, contents, used);
    *length = used + 2;
    return kDerOk;
}

// Fills a local result and copies it out at the end, so a failure leaves *algorithm untouched.
// Apart from the text, the values point into element and are valid only as long as those bytes.
int32_t DerDecodeAlgorithm(const uint8_t* element, uint64_t available, DerAlgorithm* algorithm)
{
    if (!algorithm)
        return kDerFailed;
    if (!element || available < 2)
        return kDerBadLength;
    if (element[0] != kDerTagSequence)
        return kDerBadEncoding;
    const uint8_t* contents = nullptr;
    uint64_t contentsLength = 0;
    uint64_t header = 0;
    int32_t rc = DerGetValue(element, available, &contents, &contentsLength, &header);
    if (rc != kDerOk)
    {
        TraceWrite("Der - Failed to get algorithm info");
        return rc;
    }
    uint64_t oidHeader = 0;
    // Only the sizes are needed to split the contents. A negative return is an error code and must
    // be tested before the cast to unsigned. The OID tag itself is checked later by DerOidToText.
    const int32_t oidLength = DerGetLength(contents, contentsLength, &oidHeader);
    if (oidLength < 0)
    {
        TraceWrite("Der - Failed to get oid");
        return oidLength;
    }
    DerAlgorithm result;
    result.element = {element, header + contentsLength};
    const uint64_t oidTotal = oidHeader + static_cast<uint64_t>(oidLength);
    result.oid = {contents, oidTotal};
    if (contentsLength > oidTotal)
        result.parameters = {contents + oidTotal, contentsLength - oidTotal};
    // An OID whose text needs more than 63 characters fails here, and with it the whole
    // identifier.
    rc = DerOidToText(result.oid.data, result.oid.length, result.oidText, sizeof(result.oidText));
    if (rc != kDerOk)
    {
        TraceWrite("Der - Failed to print oid");
        return rc;
    }
    *algorithm = result;
    return kDerOk;
}

// Writes OID and parameters at the start of output, then inserts the SEQUENCE head in front, so
// the buffer needs spare room for that head. *length changes only on success.
int32_t DerEncodeAlgorithm(const DerAlgorithm& algorithm, uint8_t* output, uint64_t* length)
{
    if (!output || !length)
        return kDerFailed;
    const uint64_t capacity = *length;
    // The text is used up to its terminator or the end of the field.
    char text[kDerOidTextSize + 1];
    // oidText may fill its field without a terminator; the extra byte guarantees one before the
    // text is read as a string.
    std::memcpy(text, algorithm.oidText, kDerOidTextSize);
    text[kDerOidTextSize] = '\0';
    uint64_t used = capacity;
    int32_t rc = DerOidFromText(text, output, &used);
    if (rc != kDerOk)
    {
        TraceWrite("Der - Failed to encode oid");
        return rc;
    }
    if (!algorithm.parameters.Empty())
    {
        if (algorithm.parameters.length > capacity - used)
        {
            TraceWrite("Der - Failed to encode parameter value");
            return kDerBufferTooSmall;
        }
        std::memmove(output + used, algorithm.parameters.data, algorithm.parameters.length);
        used += algorithm.parameters.length;
    }
    else
    {
        if (capacity - used < 2)
        {
            TraceWrite("Der - Failed to encode empty value");
            return kDerBufferTooSmall;
        }
        // Absent parameters are written as an explicit NULL. For 1.2.840.113549.1.1.1 the 11-byte
        // OID element and 05 00 give 13 bytes, so the SEQUENCE starts 30 0D.
        output[used++] = kDerTagNull;
        output[used++] = 0x00;
    }
    rc = DerWrapHead(kDerTagSequence, output, &used, capacity);
    if (rc != kDerOk)
    {
        TraceWrite("Der - Failed to encode algorithm top sequence");
        return rc;
    }
    *length = used;
    return kDerOk;
}

// Tries the table, then the "OID." prefix, then any key with a dot; the last two are not checked
// for being a real OID. Without a buffer the result may point into key itself and then lives only
// as long as key.
const char* DerNameKeyToOid(const char* key, char* buffer)
{
    const char* oid = nullptr;
    if (key)
    {
        for (const NameKey& entry : kNameKeys)
            if (strcasecmp(key, entry.key) == 0)
            {
                oid = entry.oid;
                break;
            }
        if (!oid && strncasecmp(key, "OID.", 4) == 0)
            oid = key + 4;
        else if (!oid && std::strchr(key, '.'))
            oid = key;
    }
    if (!buffer)
        return oid;
    const char* source = oid ? oid : "";
    size_t n = std::strlen(source);
    // Keeps at most 31 characters plus the terminator. A longer OID is cut without any sign to the
    // caller.
    if (n > kDerNameKeyOidSize - 1)
        n = kDerNameKeyOidSize - 1;
    // memmove permits buffer to overlap key, for instance when "OID.1.2.3" is converted in place.
    std::memmove(buffer, source, n);
    buffer[n] = '\0';
    return buffer;
}

const char* DerOidToNameKey(const char* oid)
{
    if (!oid)
        return nullptr;
    for (const NameKey& entry : kNameKeys)
        if (entry.shortName && strcasecmp(oid, entry.oid) == 0)
            return entry.shortName;
    return nullptr;
}
