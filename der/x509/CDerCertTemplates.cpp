// Text templates filled with certificate values: %SUBJECT.<oid>%,
// %ISSUER%, %UPN%, %SERIALNUMBER%, %THUMBPRINT%, %CERTIFICATEVALUE% and the
// display templates of FormatText (%subject.<key>% alternatives).
#include "der/x509/CDerCert.h"

#include "foundation/helper/CodePage.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/TextList.h"
#include "foundation/util/StringUtil.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// ExpandNameTemplate leaves the text alone when the word has this many characters or more.
constexpr size_t kMaxWord = 224;
constexpr size_t kMaxAttributeValue = 255;

// The name text in the ANSI code page (a copy where that is UTF-8).
std::string ToAnsi(const char* text)
{
    char* ansi = nullptr;
    // The converted text is a separate allocation that has to be released with free. If none comes
    // back, the result is an empty string.
    Utf8ToAnsi(text, &ansi);
    std::string result = ansi ? ansi : "";
    std::free(ansi);
    return result;
}

// Replaces a placeholder that may occur many times.
void Replace(char* text, uint64_t capacity, const std::string& placeholder, const std::string& value)
{
    StrReplaceNoCase(text, static_cast<size_t>(capacity), placeholder.c_str(), value.c_str());
}

// Removes every "<prefix>...%" left in the text (prefix without case).
void RemoveLeftovers(char* text, const std::string& prefix)
{
    char* at = StrFindNoCase(text, prefix.c_str());
    while (at)
    {
        // Starts behind the prefix so that the prefix's own '%' is not taken for the closing one.
        // Without a closing '%' the rest of the text stays as it is.
        char* close = std::strchr(at + prefix.size(), '%');
        if (!close)
            return;
        // The extra byte moves the terminator along. The tail now begins at the same position, so
        // the next search resumes there and not behind it.
        std::memmove(at, close + 1, std::strlen(close + 1) + 1);
        at = StrFindNoCase(at, prefix.c_str());
    }
}

// Finds the traces of placeholders that were filled with nothing: "(%subject.2.5.4.11%)" turns
// into "()" when the name lacks that attribute. FormatText uses this to judge an alternative.
bool HasLeftovers(const char* text)
{
    return StrFind(text, "()") || StrFind(text, "[]") || StrFind(text, ",,") || StrFind(text, ", ,");
}

// "()" and "[]" removed, ",," and ", ," made ",", blanks and commas
// trimmed at both ends.
std::string Tidy(std::string text)
{
    // Each search begins at the start again, so pairs that close up after a removal go too: "(())"
    // becomes "()" and then nothing. Every round shortens the text, which ends the loops.
    for (const char* gone : {"()", "[]"})
        for (size_t at; (at = text.find(gone)) != std::string::npos;)
            text.erase(at, 2);
    for (const char* pair : {",,", ", ,"})
        for (size_t at; (at = text.find(pair)) != std::string::npos;)
            text.replace(at, std::strlen(pair), ",");
    const size_t start = text.find_first_not_of(" ,");
    // A text of nothing but blanks and commas becomes empty, which makes FormatText fall back to
    // the display name.
    if (start == std::string::npos)
        return std::string();
    const size_t end = text.find_last_not_of(" ,");
    return text.substr(start, end - start + 1);
}

} // namespace

void CDerCert::ExpandNameAttributes(const char* word, const char* nameText, char* text, uint64_t capacity)
{
    const char* p = nameText;
    while (*p)
    {
        while (*p == ' ' || *p == ',' || *p == '+')
            ++p;
        const char* equals = std::strchr(p, '=');
        if (!*p || !equals)
            return;
        const std::string key(p, equals);
        const char* end = equals + 1;
        while (*end && *end != ',' && *end != '+')
            ++end;
        std::string value(equals + 1, end);
        if (!value.empty() && value.back() == ' ')
            value.pop_back();
        if (value.size() > kMaxAttributeValue)
            value.resize(kMaxAttributeValue);
        Replace(text, capacity, "%" + std::string(word) + "." + key + "%", value);
        // Stops on the separator or the terminator; the next round skips the one and returns on
        // the other.
        p = end;
    }
}

int32_t CDerCert::ExpandNameTemplate(const char* word, const char* nameText, char* text, uint64_t capacity)
{
    // Unusable arguments leave the text unchanged and still report kDerOk, as does an exception
    // further down.
    if (!word || !text || capacity == 0 || std::strlen(word) >= kMaxWord)
        return kDerOk;
    const char* name = nameText ? nameText : "";
    try
    {
        // The order matters: the whole name and the single attributes are filled in before the
        // leftovers go, because RemoveLeftovers would delete attribute placeholders that are still
        // waiting for their value. A null name counts as empty, so its placeholders disappear.
        Replace(text, capacity, "%" + std::string(word) + "%", ToAnsi(name));
        ExpandNameAttributes(word, name, text, capacity);
        RemoveLeftovers(text, "%" + std::string(word) + ".");
    }
    catch (...)
    {
    }
    return kDerOk;
}

int32_t CDerCert::ExpandNames(char* text, uint64_t capacity)
{
    ExpandNameTemplate("SUBJECT", SubjectText(), text, capacity);
    ExpandNameTemplate("ISSUER", IssuerText(), text, capacity);
    return kDerOk;
}

int32_t CDerCert::ExpandUpn(char* text, uint64_t capacity)
{
    if (!text || capacity == 0)
        return kDerOk;
    // Spares the walk through the alternative names when the text uses none of the three
    // placeholders.
    if (!StrFindNoCase(text, "%UPN%") && !StrFindNoCase(text, "%USERNAME%") &&
        !StrFindNoCase(text, "%DOMAIN%"))
        return kDerOk;
    try
    {
        char upn[256];
        const std::string value = GetEmail(upn, sizeof(upn), false) == kDerOk ? ToAnsi(upn) : std::string();
        Replace(text, capacity, "%UPN%", value);
        // The first '@' divides the value: "user@realm" gives "user" and "realm". Without an '@'
        // only %UPN% receives a value.
        const size_t at = value.find('@');
        if (at != std::string::npos)
        {
            Replace(text, capacity, "%USERNAME%", value.substr(0, at));
            Replace(text, capacity, "%DOMAIN%", value.substr(at + 1));
        }
        // Whatever had no value is blanked, so a certificate without a user principal name leaves
        // no placeholder in the text.
        for (const char* placeholder : {"%UPN%", "%USERNAME%", "%DOMAIN%"})
            Replace(text, capacity, placeholder, "");
    }
    catch (...)
    {
    }
    return kDerOk;
}

int32_t CDerCert::ExpandSerialNumber(char* text, uint64_t capacity)
{
    // A length of 2 is a tag and a length byte without contents. In that case the placeholder
    // stays in the text, unlike those of ExpandUpn.
    if (!text || capacity == 0 || m_serial.length <= 2 || m_serial.data[0] != kDerTagInteger)
        return kDerOk;
    const uint8_t* contents = nullptr;
    uint64_t length = 0;
    // Strips tag and length so that only the number's own bytes are shown: 02 02 01 23 is rendered
    // from 01 23. A leading zero byte in the encoding is kept.
    if (DerGetValue(m_serial.data, m_serial.length, &contents, &length) != kDerOk)
        return kDerOk;
    if (char* hex = HexFromBytes(contents, length))
    {
        StrReplaceNoCase(text, capacity, "%SERIALNUMBER%", hex);
        std::free(hex);
    }
    return kDerOk;
}

int32_t CDerCert::ExpandThumbprint(char* text, uint64_t capacity)
{
    if (!text || capacity == 0 || !StrFindNoCase(text, "%THUMBPRINT%"))
        return kDerOk;
    // Room for 40 characters and the terminator. If the thumbprint cannot be had, the placeholder
    // stays.
    char hex[41];
    if (GetThumbprintText(hex, sizeof(hex)) == kDerOk)
        StrReplaceNoCase(text, capacity, "%THUMBPRINT%", hex);
    return kDerOk;
}

int32_t CDerCert::ExpandCertificateValue(char* text, uint64_t capacity)
{
    // Looking for the placeholder first avoids turning the whole encoding into hex for texts that
    // do not ask for it.
    if (!text || capacity == 0 || !StrFindNoCase(text, "%CERTIFICATEVALUE%"))
        return kDerOk;
    if (char* hex = HexFromBytes(m_encoding.data, m_encoding.length))
    {
        StrReplaceNoCase(text, capacity, "%CERTIFICATEVALUE%", hex);
        std::free(hex);
    }
    return kDerOk;
}

// All steps edit the same buffer in turn. Their results are not looked at, as each one returns
// kDerOk even when its value is missing.
int32_t CDerCert::ExpandTemplates(char* text, uint64_t capacity)
{
    ExpandNames(text, capacity);
    ExpandUpn(text, capacity);
    ExpandSerialNumber(text, capacity);
    ExpandThumbprint(text, capacity);
    ExpandCertificateValue(text, capacity);
    return kDerOk;
}

// Copies the text between placeholders and fills in each "%...%". One that is unknown or has no
// value adds nothing, which leaves the gaps HasLeftovers looks for. The capacity must be at least
// 1, as FormatText ensures.
void CDerCert::FillTemplate(const char* alternative, char* out, uint64_t capacity)
{
    std::string result;
    std::vector<char> value(capacity);
    const char* p = alternative;
    while (*p)
    {
        const char* open = std::strchr(p, '%');
        const char* close = open ? std::strchr(open + 1, '%') : nullptr;
        // Without a pair of '%' ahead, the rest is plain text, a single '%' included.
        if (!close)
        {
            result += p;
            break;
        }
        result.append(p, open);
        const std::string placeholder(open, close + 1);
        const char* name = nullptr;
        std::string key;
        if (StrCompareNoCaseN(placeholder.c_str(), "%subject.", 9) == 0)
        {
            name = SubjectText();
            // Cuts off the 9 characters of the prefix and the closing '%': "%subject.2.5.4.3%" has
            // 17 characters, which leaves the 7 of the key.
            key = placeholder.substr(9, placeholder.size() - 10);
        }
        else if (StrCompareNoCaseN(placeholder.c_str(), "%issuer.", 8) == 0)
        {
            name = IssuerText();
            key = placeholder.substr(8, placeholder.size() - 9);
        }
        if (name && !key.empty() && DnGetAttributeValues(name, key.c_str(), value.data(), capacity))
            result += value.data();
        p = close + 1;
    }
    // A result that does not fit becomes empty, not cut. FormatText sees no leftovers in it, stops
    // there and turns to the display name.
    if (result.size() >= capacity)
        result.clear();
    std::memcpy(out, result.c_str(), result.size() + 1);
}

// Takes the first alternative that fills without gaps. Null templates, "0" or an empty outcome
// lead to the subject's display name.
bool CDerCert::FormatText(const char* templates, char* buffer, uint64_t capacity)
{
    if (!buffer || capacity == 0)
        return false;
    buffer[0] = 0;
    try
    {
        std::string output;
        if (templates && std::strcmp(templates, "0") != 0)
        {
            // As long as the whole template list, so any single field fits.
            std::vector<char> alternative(std::strlen(templates) + 1);
            std::vector<char> filled(capacity);
            for (size_t n = 0; StrGetField(templates, ';', n, alternative.data(), alternative.size()) > 0;
                 ++n)
            {
                FillTemplate(alternative.data(), filled.data(), capacity);
                const bool clean = !HasLeftovers(filled.data());
                if (n == 0 || clean)
                    output = filled.data();
                if (clean)
                    break;
            }
            output = Tidy(output);
        }
        if (output.empty())
            return GetDisplayName(true, buffer, capacity);
        if (output.size() >= capacity)
            return false;
        std::memcpy(buffer, output.c_str(), output.size() + 1);
        return true;
    }
    catch (...)
    {
        return false;
    }
}
