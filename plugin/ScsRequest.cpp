/*
 * Takes a raw HTTP request apart and checks what it asks for before anything is signed. Header
 * lookups share one line walker, which the framing and origin functions use to find the body
 * length, the connection's fate and the calling page. Further functions compare the origin with
 * the allowed protocols, match the content's length to the named hash, and turn the certificate
 * filters into properties of the signing engine. Two constant tables translate between names, OIDs
 * and mechanisms. The functions keep no state of their own, but the request text must be
 * terminated, since some scans stop at a line end or the terminator.
 */
#include "plugin/ScsRequest.h"

#include "der/crypto/DigestContext.h"
#include "der/x509/CDerCert.h"
#include "foundation/helper/Encoding.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"
#include "pkcs11/types/Pkcs11Mechanisms.h"
#include "plugin/CWrapperWeb.h"

#include <cstdlib>
#include <cstring>

namespace
{

// Longest Content-Length value, in characters.
constexpr size_t kLengthTextMost = 32;
// Longest protocol of the allowed list, in characters.
constexpr size_t kProtocolMost = 15;
// Room of a Name as text.
constexpr size_t kNameTextRoom = 1024;

// Ties a hash's request name to its OID and its PKCS #11 mechanism, so that a name, an OID and a
// digest length can be checked against each other.
struct HashRow
{
    const char* name;
    const char* oid;
    CK_MECHANISM_TYPE mechanism;
};

const HashRow kHashes[] = {
    {"SHA1", "1.3.14.3.2.26", CKM_SHA_1},
    {"SHA224", "2.16.840.1.101.3.4.2.4", CKM_SHA224},
    {"SHA256", "2.16.840.1.101.3.4.2.1", CKM_SHA256},
    {"SHA384", "2.16.840.1.101.3.4.2.2", CKM_SHA384},
    {"SHA512", "2.16.840.1.101.3.4.2.3", CKM_SHA512},
};
// Chosen by position: SHA256 is row 2, so a row inserted before it would change the default.
constexpr const HashRow& kDefaultHash = kHashes[2];

struct AlgorithmRow
{
    const char* oid;
    const char* name;
};

// Signature OIDs, RSA and ECDSA, with the names ScsAlgorithmName gives for them.
const AlgorithmRow kAlgorithms[] = {
    {"1.2.840.113549.1.1.5", "SHA1withRSA"},    {"1.2.840.113549.1.1.11", "SHA256withRSA"},
    {"1.2.840.113549.1.1.12", "SHA384withRSA"}, {"1.2.840.113549.1.1.13", "SHA512withRSA"},
    {"1.2.840.113549.1.1.14", "SHA224withRSA"}, {"1.2.840.10045.4.1", "SHA1withECDSA"},
    {"1.2.840.10045.4.3.1", "SHA224withECDSA"}, {"1.2.840.10045.4.3.2", "SHA256withECDSA"},
    {"1.2.840.10045.4.3.3", "SHA384withECDSA"}, {"1.2.840.10045.4.3.4", "SHA512withECDSA"},
};

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Calls found(rest, lineEnd) for each line of the head after the first
// whose name is the name, compared without case (blanks before it and
// blanks or a colon after it allowed), rest being what follows the name;
// stops when found returns false.
template <typename Found>
void ForEachHeaderLine(const char* request, const char* end, const char* name, Found found)
{
    const size_t nameLength = std::strlen(name);
    // Jumping to the first line feed skips the request line, so a path or query can't pass for a
    // header.
    const char* line =
        static_cast<const char*>(std::memchr(request, '\n', static_cast<size_t>(end - request)));
    while (line && ++line < end)
    {
        const char* lineEnd = line;
        while (lineEnd < end && *lineEnd != '\r' && *lineEnd != '\n')
            ++lineEnd;
        const char* p = line;
        while (p < lineEnd && IsBlank(*p))
            ++p;
        // The line must be longer than the name, which keeps p[nameLength] inside it. The colon or
        // blank after the name stops "Content-Length" from matching a line that begins
        // "Content-Lengths:".
        if (static_cast<size_t>(lineEnd - p) > nameLength && StrCompareNoCaseN(p, name, nameLength) == 0 &&
            (p[nameLength] == ':' || IsBlank(p[nameLength])) && !found(p + nameLength, lineEnd))
            return;
        line = static_cast<const char*>(std::memchr(lineEnd, '\n', static_cast<size_t>(end - lineEnd)));
    }
}

// Checks the alphabet alone, not the grouping or where '=' stands; an empty text fails.
bool IsBase64(const std::string& text)
{
    if (text.empty())
        return false;
    for (const char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '/' || c == '='))
            return false;
    return true;
}

std::vector<uint8_t> DecodeBase64(const std::string& text)
{
    // Three bytes for every four characters, and three more for an incomplete group: 10 characters
    // give room for 9. A failed decode comes back as an empty vector, which callers treat as
    // invalid.
    std::vector<uint8_t> bytes(text.size() / 4 * 3 + 3);
    const int64_t count = Base64Decode(bytes.data(), bytes.size(), text.c_str(), text.size());
    bytes.resize(count > 0 ? static_cast<size_t>(count) : 0);
    return bytes;
}

std::string Joined(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items)
        text += (text.empty() ? "" : ";") + item;
    return text;
}

} // namespace

size_t ScsHeadLength(const char* request, size_t length)
{
    // Adding to i, rather than subtracting from length, keeps requests shorter than four bytes
    // from wrapping around. A result of 0 tells that the blank line has not arrived yet.
    for (size_t i = 0; i + 4 <= length; ++i)
        if (std::memcmp(request + i, "\r\n\r\n", 4) == 0)
            return i + 4;
    return 0;
}

// The first line of that name decides, even if its value is empty, because the callback stops the
// walk. A missing header and an empty one both return false. Without a complete head the whole
// text is searched.
bool ScsGetHeader(const char* request, size_t length, const char* name, std::string& value)
{
    value.clear();
    const size_t head = ScsHeadLength(request, length);
    const char* const end = request + (head ? head : length);
    ForEachHeaderLine(request, end, name,
                      [&](const char* p, const char* lineEnd)
                      {
                          while (p < lineEnd && IsBlank(*p))
                              ++p;
                          if (p < lineEnd && *p == ':')
                              ++p;
                          while (p < lineEnd && IsBlank(*p))
                              ++p;
                          const char* last = lineEnd;
                          while (last > p && IsBlank(last[-1]))
                              --last;
                          value.assign(p, last);
                          // Returning false ends the walk, so a later line of the same name cannot
                          // replace this value.
                          return false;
                      });
    return !value.empty();
}

int64_t ScsContentLength(const char* request, size_t headLength)
{
    std::string value;
    if (!ScsGetHeader(request, headLength, "Content-Length", value))
        return 0;
    // Eighteen digits are the most that surely fit in an int64_t, so strtoll cannot overflow. A
    // sign or a blank inside the value gives -1 too, while a missing header gives 0.
    if (value.size() > kLengthTextMost || value.find_first_not_of("0123456789") != std::string::npos ||
        value.size() > 18)
        return -1;
    return std::strtoll(value.c_str(), nullptr, 10);
}

namespace
{

// Every value of the head lines of the name (as ScsGetHeader compares
// names), in order.
std::vector<std::string> HeaderValues(const char* request, size_t headLength, const char* name)
{
    std::vector<std::string> values;
    ForEachHeaderLine(request, request + headLength, name,
                      [&](const char* p, const char* lineEnd)
                      {
                          while (p < lineEnd && (IsBlank(*p) || *p == ':'))
                              ++p;
                          const char* last = lineEnd;
                          while (last > p && IsBlank(last[-1]))
                              --last;
                          // Empty values are kept, so that a bare "Transfer-Encoding:" line still
                          // counts as present.
                          values.emplace_back(p, last);
                          return true;
                      });
    return values;
}

// The comma-separated items of header values, blanks cut, empty ones left
// out.
std::vector<std::string> Items(const std::vector<std::string>& values)
{
    std::vector<std::string> items;
    // "a, ,b" gives a and b: the blank middle item has its first non-blank at or after the next
    // comma and is skipped. At the last item comma equals the size, so start moves past it and the
    // loop ends.
    for (const std::string& value : values)
        for (size_t start = 0; start <= value.size();)
        {
            size_t comma = value.find(',', start);
            if (comma == std::string::npos)
                comma = value.size();
            const size_t first = value.find_first_not_of(" \t", start);
            if (first != std::string::npos && first < comma)
            {
                size_t last = comma;
                while (last > first && IsBlank(value[last - 1]))
                    --last;
                items.push_back(value.substr(first, last - first));
            }
            start = comma + 1;
        }
    return items;
}

bool HasToken(const std::vector<std::string>& items, const char* token)
{
    for (const std::string& item : items)
        if (StrCompareNoCase(item.c_str(), token) == 0)
            return true;
    return false;
}

} // namespace

// Decides how the request's body is bounded and whether the connection closes after it. A refusal
// carries the HTTP status to answer with, and bodyLength is then not filled in. The close flag is
// set before any refusal, so it holds in those cases as well.
ScsFraming ScsReadFraming(const char* request, size_t headLength)
{
    ScsFraming framing;
    const std::string line(request, std::strcspn(request, "\r\n"));
    const size_t method = line.find(' ');
    // "POST" is four characters long, so the first blank must be at index 4.
    const bool post = method == 4 && StrCompareNoCaseN(line.c_str(), "POST", 4) == 0;
    const size_t version = line.rfind(' ');
    // With a single blank in the line both searches find the same one, so there is no version and
    // the request counts as older than 1.1.
    const bool http11 = version != std::string::npos && version > method &&
                        (line.compare(version + 1, std::string::npos, "HTTP/1.1") == 0);
    const std::vector<std::string> connection = Items(HeaderValues(request, headLength, "Connection"));
    // HTTP/1.1 keeps the connection open unless told to close; other versions close unless
    // "keep-alive" is given. "close" wins when both appear.
    framing.close = HasToken(connection, "close") || (!http11 && !HasToken(connection, "keep-alive"));
    // A body framed by Transfer-Encoding is not read here; guessing its end
    // would read the rest as the next request.
    if (!HeaderValues(request, headLength, "Transfer-Encoding").empty())
    {
        TraceWrite("SCS - Transfer-Encoding refused");
        framing.refusal = 400;
        return framing;
    }
    const std::vector<std::string> lengths = Items(HeaderValues(request, headLength, "Content-Length"));
    if (lengths.empty())
    {
        // Requests with other methods may come without a length; a POST must state one.
        if (post)
        {
            TraceWrite("SCS - Content-Length missing");
            framing.refusal = 411;
        }
        return framing;
    }
    // Repeated lengths are accepted when their texts are identical: "5, 5" reads as 5, while "5,
    // 6" or "5, 05" is refused, since the body's end would be in doubt.
    for (const std::string& length : lengths)
        if (length != lengths.front() || length.size() > 18 ||
            length.find_first_not_of("0123456789") != std::string::npos)
        {
            TraceWrite("SCS - Content-Length not valid");
            framing.refusal = 400;
            return framing;
        }
    framing.bodyLength = std::strtoull(lengths.front().c_str(), nullptr, 10);
    return framing;
}

bool ScsGetQueryParameter(const char* request, const char* name, std::string& value)
{
    value.clear();
    const char* lineEnd = request + std::strcspn(request, "\r\n");
    const char* p =
        static_cast<const char*>(std::memchr(request, '?', static_cast<size_t>(lineEnd - request)));
    if (!p)
        return false;
    const size_t nameLength = std::strlen(name);
    // At the top of each round p stands on '?' or '&', which is stepped over. In
    // "/sign?a=1&b=x%20y HTTP/1.1" the pair b ends at the blank before the version, and its value
    // decodes to "x y".
    while (p && p < lineEnd && *p != ' ')
    {
        ++p;
        const char* pairEnd = p;
        while (pairEnd < lineEnd && *pairEnd != '&' && *pairEnd != ' ')
            ++pairEnd;
        const char* equals = static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(pairEnd - p)));
        // Names are compared as sent, without percent decoding, and the first match is returned.
        // "b=" counts as found with an empty value, while "b" without '=' does not.
        if (equals && static_cast<size_t>(equals - p) == nameLength &&
            StrCompareNoCaseN(p, name, nameLength) == 0)
        {
            std::string raw(equals + 1, pairEnd);
            std::vector<char> buffer(raw.size() + 1);
            char* decoded = nullptr;
            const int64_t count = PercentDecode(&decoded, raw.c_str(), buffer.data());
            value.assign(buffer.data(), count > 0 ? static_cast<size_t>(count) : 0);
            return true;
        }
        p = pairEnd < lineEnd && *pairEnd == '&' ? pairEnd : nullptr;
    }
    return false;
}

std::string ScsGetOrigin(const char* request, size_t length)
{
    std::string origin;
    // Referer stands in when Origin is missing or empty. It may carry a path, which is cut off
    // below.
    if (!ScsGetHeader(request, length, "Origin", origin))
        ScsGetHeader(request, length, "Referer", origin);
    // Browsers send "null" for pages without a usable origin, such as local files; these get a
    // fixed origin whose protocol is "file".
    if (origin.empty() || StrCompareNoCase(origin.c_str(), "null") == 0)
        return "file://unknown";
    const size_t scheme = origin.find("://");
    if (scheme != std::string::npos)
    {
        const size_t path = origin.find('/', scheme + 3);
        if (path != std::string::npos)
            origin.resize(path);
    }
    return origin;
}

// The list is separated by ';', as in "https;http". A null or empty list allows no origin, and an
// entry longer than kProtocolMost is passed over.
bool ScsCheckOrigin(const std::string& origin, const char* protocols)
{
    const char* p = protocols ? protocols : "";
    while (*p)
    {
        const size_t length = std::strcspn(p, ";");
        if (length && length <= kProtocolMost && origin.size() > length &&
            StrCompareNoCaseN(origin.c_str(), p, length) == 0 && origin[length] == ':')
            return true;
        p += length;
        if (*p == ';')
            ++p;
    }
    TraceWrite("SCS - Origin '%s' not allowed (%s)", origin.c_str(), protocols ? protocols : "");
    return false;
}

bool ScsCheckDigest(const char* hashOid, const std::string& content)
{
    if (!IsBase64(content))
    {
        TraceWrite("SCS - Content not base64 encoded");
        return false;
    }
    // A digest does not say how it was made, so its byte count has to show the algorithm, which is
    // then compared with the one the request named.
    const CK_MECHANISM_TYPE found = DigestMechanismFromLength(DecodeBase64(content).size());
    const HashRow* wanted = nullptr;
    for (const HashRow& row : kHashes)
        if (std::strcmp(row.oid, hashOid) == 0)
            wanted = &row;
    // The length lookup may know mechanisms that this service does not offer, so the result is
    // limited to those in kHashes. An OID outside the table is refused here too.
    if (!found || !wanted ||
        (found != CKM_SHA_1 && found != CKM_SHA224 && found != CKM_SHA256 && found != CKM_SHA384 &&
         found != CKM_SHA512))
    {
        TraceWrite("SCS - Content not digested or unknown/unsupported digest algorithm");
        return false;
    }
    if (found != wanted->mechanism)
    {
        TraceWrite("SCS - Digest algorithm not matching data content");
        return false;
    }
    return true;
}

bool ScsJoinNames(const std::vector<std::string>& items, std::string& text)
{
    std::vector<std::string> names;
    for (const std::string& item : items)
    {
        // An item with this prefix holds a DER name in base64 and is converted to text; others are
        // taken as they are. One bad item fails the whole list and leaves text untouched.
        if (StrCompareNoCaseN(item.c_str(), "base64:", 7) != 0)
        {
            names.push_back(item);
            continue;
        }
        const std::vector<uint8_t> der = DecodeBase64(item.substr(7));
        char name[kNameTextRoom] = {};
        if (der.empty() || DerNameToText(der.data(), der.size(), name, sizeof name, true) < 0)
            return false;
        names.push_back(name);
    }
    text = Joined(names);
    return true;
}

// Empty lists leave the properties Issuers, Subjects and AuthorityKeyId as they are, but
// Authentication is written on each call that gets that far. The properties are set step by step,
// so a false return can leave earlier ones already changed.
bool ScsApplySelector(CWrapperWeb& engine, const std::vector<std::string>& issuers,
                      const std::vector<std::string>& subjects, const std::vector<std::string>& akis,
                      const std::vector<std::string>& keyUsages)
{
    std::string text;
    if (!ScsJoinNames(issuers, text))
        return false;
    if (!text.empty())
        engine.SetProperty("Issuers", text.c_str());
    if (!ScsJoinNames(subjects, text))
        return false;
    if (!text.empty())
        engine.SetProperty("Subjects", text.c_str());
    bool nonRepudiation = false;
    for (const std::string& usage : keyUsages)
        nonRepudiation = nonRepudiation || StrCompareNoCase(usage.c_str(), "nonrepudiation") == 0;
    // True when usages are given and none is nonrepudiation: {"digitalSignature"} gives "true",
    // while adding "nonRepudiation" or sending no usages gives "false".
    engine.SetProperty("Authentication", !keyUsages.empty() && !nonRepudiation ? "true" : "false");
    if (akis.empty())
        return true;
    std::vector<std::string> hex;
    for (const std::string& aki : akis)
    {
        const std::vector<uint8_t> bytes = DecodeBase64(aki);
        if (bytes.empty() || !IsBase64(aki))
            return false;
        std::string digits;
        for (const uint8_t byte : bytes)
        {
            static const char kDigits[] = "0123456789ABCDEF";
            // High half first: the byte 0x3F becomes "3F".
            digits += kDigits[byte >> 4];
            digits += kDigits[byte & 15];
        }
        hex.push_back(digits);
    }
    engine.SetProperty("AuthorityKeyId", Joined(hex).c_str());
    return true;
}

const char* ScsHashOid(const std::string& name)
{
    // The name must match exactly, case included. "sha1" falls through to the SHA256 OID, and
    // ScsCheckDigest would then measure the content against SHA256.
    for (const HashRow& row : kHashes)
        if (name == row.name)
            return row.oid;
    return kDefaultHash.oid;
}

const char* ScsAlgorithmName(const char* oid)
{
    // A null or unlisted OID yields nullptr, which the caller must test before using the name as
    // text.
    for (const AlgorithmRow& row : kAlgorithms)
        if (oid && std::strcmp(row.oid, oid) == 0)
            return row.name;
    return nullptr;
}
