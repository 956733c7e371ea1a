// Names of the certificate coder: rendering, building from text, rule
// matching, attribute lookups, the display name and the e-mail or UPN.
#include "der/x509/CDerCert.h"

#include "foundation/helper/TextList.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"

#include <cstring>
#include <string>
#include <vector>

namespace
{

constexpr uint8_t kTagPrintable = 0x13;
constexpr uint8_t kTagUtf8 = 0x0C;
// Keeps the value length under 0x80, which lets EncodeAttribute write it as a single short-form
// length byte without going through AppendHead.
constexpr uint64_t kMaxValue = 125;

// Appends element bytes to a growing DER run.
void Append(std::vector<uint8_t>& out, const uint8_t* bytes, uint64_t length)
{
    out.insert(out.end(), bytes, bytes + length);
}

// Appends tag and definite length (short or long form) for contents.
void AppendHead(std::vector<uint8_t>& out, uint8_t tag, uint64_t length)
{
    out.push_back(tag);
    // Picks the shortest form that holds the length, as DER demands: 100 becomes 64, 200 becomes
    // 81 C8 and 300 becomes 82 01 2C. The last form has two length bytes, so it covers contents up
    // to 65535 bytes.
    if (length < 0x80)
        out.push_back(static_cast<uint8_t>(length));
    else if (length < 0x100)
    {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(length));
    }
    else
    {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(length >> 8));
        out.push_back(static_cast<uint8_t>(length));
    }
}

// One AttributeTypeAndValue from "key=value"; -4 for a value too long.
int32_t EncodeAttribute(const std::string& attribute, std::vector<uint8_t>& out)
{
    // Only the first '=' separates, so a value may contain further ones. Without any '=' the whole
    // text is the key and the value is empty.
    const size_t equals = attribute.find('=');
    const std::string key = attribute.substr(0, equals);
    const std::string value = equals == std::string::npos ? std::string() : attribute.substr(equals + 1);
    uint8_t oid[160];
    // Goes in as the room in oid and is then used as the number of bytes to append. Those bytes
    // enter the sequence as they are, so DerOidFromText has to deliver the whole element, tag and
    // length included.
    uint64_t oidLength = sizeof(oid);
    if (DerOidFromText(key.c_str(), oid, &oidLength) != kDerOk)
        return kDerBufferTooSmall;
    if (value.size() > kMaxValue)
    {
        TraceWrite("DerCertificate - Invalid length for encoding text");
        return kDerBadLength;
    }
    bool ascii = true;
    for (unsigned char c : value)
        if (c >= 0x80)
            ascii = false;
    // The system's text is UTF-8, and the tag says so when it is not ASCII.
    std::vector<uint8_t> sequence;
    Append(sequence, oid, oidLength);
    sequence.push_back(ascii ? kTagPrintable : kTagUtf8);
    sequence.push_back(static_cast<uint8_t>(value.size()));
    Append(sequence, reinterpret_cast<const uint8_t*>(value.data()), value.size());
    AppendHead(out, kDerTagSequence, sequence.size());
    Append(out, sequence.data(), sequence.size());
    return kDerOk;
}

// Splits at every separator, no escapes.
std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;)
    {
        const size_t at = text.find(separator, start);
        // Empty parts are kept: "a,,b" gives three parts and an empty text gives one empty part.
        // Callers therefore see at least one part.
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

// The value after key in text: from the next '=' up to ',' or '+' or the
// end, one trailing blank dropped.  False when key or '=' is missing.
bool ValueAfter(const char* text, const char* key, std::string& value)
{
    const char* at = StrFind(text, key);
    if (!at)
        return false;
    const char* equals = std::strchr(at + std::strlen(key), '=');
    if (!equals)
        return false;
    const char* end = equals + 1;
    while (*end && *end != ',' && *end != '+')
        ++end;
    value.assign(equals + 1, end);
    if (!value.empty() && value.back() == ' ')
        value.pop_back();
    return true;
}

// Copies at most capacity - 1 bytes and terminates.
void CopyCut(const std::string& text, char* buffer, uint64_t capacity)
{
    // The capacity must be at least 1, since 0 would wrap around in the subtraction; the callers
    // turn that away first. With capacity 4, "abcdef" is stored as "abc" and the terminator.
    const uint64_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = 0;
}

} // namespace

int32_t CDerCert::GetNameText(bool subject, char* buffer, uint64_t capacity, bool shortNames)
{
    const DerValue& name = subject ? m_subject : m_issuer;
    return DerNameToText(name.data, name.length, buffer, capacity, shortNames);
}

// Builds the name from the inside out: ',' separates the SETs, '+' separates attributes that share
// one SET, and a SEQUENCE encloses them all. The member is assigned last, so a bad attribute or a
// full area leaves the current name in place.
int32_t CDerCert::SetName(bool subject, const char* text)
{
    std::vector<uint8_t> rdns;
    try
    {
        // Null or empty text is not an error: no SET is written and the name becomes the empty
        // SEQUENCE 30 00.
        if (text && text[0])
            for (const std::string& rdn : Split(text, ','))
            {
                std::vector<uint8_t> set;
                // The attributes of one SET follow each other in the order of the text, so
                // "a=1+b=2,c=3" gives a SET of two attributes and then a SET of one.
                for (const std::string& attribute : Split(rdn, '+'))
                {
                    const int32_t rc = EncodeAttribute(attribute, set);
                    if (rc != kDerOk)
                        return rc;
                }
                AppendHead(rdns, kDerTagSet, set.size());
                Append(rdns, set.data(), set.size());
            }
        std::vector<uint8_t> name;
        AppendHead(name, kDerTagSequence, rdns.size());
        Append(name, rdns.data(), rdns.size());
        // The local vector ends with this block, so the member has to refer to the bytes in the
        // area instead.
        uint8_t* at = AreaAppend(name.data(), name.size());
        if (!at)
        {
            TraceWrite("DerCertificate - Internal buffer too small");
            return kDerFailed;
        }
        (subject ? m_subject : m_issuer) = {at, name.size()};
        return kDerOk;
    }
    catch (...)
    {
        return kDerNoMemory;
    }
}

// The rules are alternatives separated by ';' and one match is enough, while MatchName wants every
// pair within an alternative to match. Null or empty rules accept any name.
bool CDerCert::MatchRules(bool subject, const char* rules)
{
    if (!rules || !rules[0])
        return true;
    if (StrCompareNoCaseN(rules, "subject|", 8) == 0)
    {
        subject = true;
        rules += 8;
    }
    else if (StrCompareNoCaseN(rules, "issuer|", 7) == 0)
    {
        subject = false;
        rules += 7;
    }
    while (*rules == ' ')
        ++rules;
    try
    {
        // An empty alternative, such as the one after a trailing ';', counts as a match because
        // MatchName accepts an empty pattern.
        for (const std::string& alternative : Split(rules, ';'))
            if (MatchName(subject, alternative.c_str()))
                return true;
    }
    catch (...)
    {
    }
    // Also reached after an exception, so running out of memory means no match.
    return false;
}

bool CDerCert::MatchName(bool subject, const char* pattern)
{
    if (!pattern || !pattern[0])
        return true;
    try
    {
        std::string name = NameText(subject);
        std::string wanted = pattern;
        // With '+' turned into ',' on both sides, attributes that share a SET are compared like
        // separate ones, and a pattern need not know how the name groups them. The changes are
        // made on copies.
        for (char& c : name)
            if (c == '+')
                c = ',';
        for (char& c : wanted)
            if (c == '+')
                c = ',';
        for (std::string pair : Split(wanted, ','))
        {
            // Blanks after a comma belong to the next part, so "a=1, b=2" would otherwise look for
            // the key " b".
            size_t start = 0;
            while (start < pair.size() && pair[start] == ' ')
                ++start;
            pair.erase(0, start);
            const size_t equals = pair.find('=');
            const std::string key = pair.substr(0, equals);
            const std::string value = equals == std::string::npos ? std::string() : pair.substr(equals + 1);
            if (!DerNameMatchAttribute(key.c_str(), value.c_str(), name.c_str()))
                return false;
        }
        return true;
    }
    catch (...)
    {
        return false;
    }
}

bool CDerCert::IsSameName(bool subject, CDerCert& other)
{
    // Compares the encoded bytes, not the text: the same words in another string type or in other
    // letter case count as different. Two empty names are equal, and the length test keeps memcmp
    // away from their data pointers.
    const DerValue& mine = subject ? m_subject : m_issuer;
    const DerValue& theirs = subject ? other.m_subject : other.m_issuer;
    return mine.length == theirs.length &&
           (mine.length == 0 || std::memcmp(mine.data, theirs.data, mine.length) == 0);
}

int32_t CDerCert::GetNameAttribute(bool subject, const char* key, char* buffer, uint64_t capacity)
{
    // A capacity of 1 would hold just the terminator, so it is refused as well. On this path and
    // when the attribute is missing, the buffer is not touched; a value that is too long is cut
    // and still returns kDerOk.
    if (!key || !buffer || capacity <= 1)
        return kDerFailed;
    try
    {
        std::string value;
        if (!ValueAfter(NameText(subject), key, value))
            return kDerFailed;
        CopyCut(value, buffer, capacity);
        return kDerOk;
    }
    catch (...)
    {
        return kDerNoMemory;
    }
}

bool CDerCert::GetDisplayName(bool subject, char* buffer, uint64_t capacity)
{
    if (!buffer || capacity == 0)
        return false;
    buffer[0] = 0;
    const char* text = NameText(subject);
    // Once this attribute is found the result is settled: an empty value gives false and the other
    // attributes are not tried.
    if (DnGetAttributeValues(text, "2.5.4.41", buffer, capacity))
        return buffer[0] != 0;
    std::string all;
    std::vector<char> one(capacity);
    for (const char* key : {"2.5.4.3", "2.5.4.5", "2.5.4.11", "2.5.4.10"})
        if (DnGetAttributeValues(text, key, one.data(), capacity))
        {
            all += one.data();
            all += ", ";
        }
    // Drops the ", " behind the last value. The size test matters when none of the four was found,
    // as the subtraction would then wrap.
    if (all.size() >= 2)
        all.resize(all.size() - 2);
    // A joined text that does not fit is refused, not cut.
    if (all.size() >= capacity)
        return false;
    std::memcpy(buffer, all.c_str(), all.size() + 1);
    return buffer[0] != 0;
}

// Unwraps the extension in two steps, the OCTET STRING and then the SEQUENCE inside it, and hands
// out the contents of the list. Nothing is copied here, so the pointer depends on the
// certificate's bytes staying in place. The outputs are set only on success.
bool CDerCert::GetAltNames(const uint8_t** names, uint64_t* length)
{
    const uint8_t* value = nullptr;
    uint64_t valueLength = 0;
    if (GetExtension(kOidSubjectAltName, &value, &valueLength) != kDerOk)
        return false;
    DerValue octets;
    DerValue list;
    if (DerGetTaggedValue(value, valueLength, &octets, kDerTagOctetString) != kDerOk || octets.Empty() ||
        DerGetTaggedValue(octets.data, octets.length, &list, kDerTagSequence) != kDerOk || list.Empty())
        return false;
    *names = list.data;
    *length = list.length;
    return true;
}

namespace
{

// The UTF8String of an otherName ([0] { type OID, [0] { value } }) of the
// user principal name type.
bool UpnOf(const uint8_t* contents, uint64_t length, std::string& upn)
{
    uint64_t header = 0;
    const int32_t oidLength =
        length >= 2 && contents[0] == kDerTagOid ? DerGetLength(contents, length, &header) : -1;
    if (oidLength < 0)
        return false;
    // Covers tag, length and contents of the OID, so the [0] wrapper starts right behind it. An
    // OID with 10 content bytes has a header of 2, which puts the wrapper at contents + 12.
    const uint64_t oidSize = header + static_cast<uint64_t>(oidLength);
    char type[kDerOidTextSize] = {};
    if (DerOidToText(contents, oidSize, type, sizeof(type)) != kDerOk ||
        std::strcmp(type, kOidUserPrincipalName) != 0)
        return false;
    DerValue wrapped;
    DerValue text;
    if (DerGetTaggedValue(contents + oidSize, length - oidSize, &wrapped, 0xA0) != kDerOk ||
        wrapped.Empty() || DerGetTaggedValue(wrapped.data, wrapped.length, &text, 0x0C) != kDerOk ||
        text.Empty())
        return false;
    upn.assign(reinterpret_cast<const char*>(text.data), text.length);
    return true;
}

} // namespace

// With email set, the subject's e-mail attribute comes first and the alternative names are the
// fallback; without it, only a user principal name from the alternative names counts. On failure
// the buffer holds an empty string.
int32_t CDerCert::GetEmail(char* buffer, uint64_t capacity, bool email)
{
    if (!buffer || capacity == 0)
        return kDerFailed;
    buffer[0] = 0;
    try
    {
        std::string found;
        if (email)
        {
            std::string key(kOidEmailAddress);
            // With '=' as part of the key, the value begins directly behind the match.
            key += '=';
            if (const char* at = StrFind(SubjectText(), key.c_str()))
            {
                const char* value = at + key.size();
                const char* end = value;
                while (*end && *end != ',' && *end != '+')
                    ++end;
                found.assign(value, end);
                if (!found.empty() && found.back() == ' ')
                    found.pop_back();
            }
        }
        const uint8_t* p = nullptr;
        uint64_t remaining = 0;
        // Walks the names one element at a time until a value is found or fewer than 2 bytes
        // remain, too few for a tag and a length.
        if (found.empty() && GetAltNames(&p, &remaining))
            while (remaining >= 2 && found.empty())
            {
                uint64_t header = 0;
                const int32_t contents = DerGetLength(p, remaining, &header);
                if (contents < 0)
                    break;
                // The whole element, and so the step to the next one: 81 05 and five letters has
                // header 2 and contents 5, so p moves on by 7.
                const uint64_t size = header + static_cast<uint64_t>(contents);
                // 0x81 is the e-mail form of a general name and 0xA0 the otherName form. An empty
                // e-mail entry leaves found empty, so the walk continues.
                if (email && p[0] == 0x81)
                    found.assign(reinterpret_cast<const char*>(p + header), static_cast<size_t>(contents));
                else if (!email && p[0] == 0xA0 && !UpnOf(p + header, static_cast<uint64_t>(contents), found))
                    found.clear(); // an otherName of another type (a GUID, say): the walk goes on
                p += size;
                remaining -= size;
            }
        if (found.empty())
            return kDerFailed;
        CopyCut(found, buffer, capacity);
        return kDerOk;
    }
    catch (...)
    {
        return kDerNoMemory;
    }
}
