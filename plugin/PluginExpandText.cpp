// The expansion of text templates and the values of their variables.
#include "plugin/PluginExpandText.h"

#include "foundation/helper/MachineId.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/SystemInfo.h"
#include "foundation/helper/Version.h"
#include "foundation/language/Language.h"
#include "foundation/util/StringUtil.h"
#include "platform/Security.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr size_t kMostCharacters = kPluginExpandSize - 1;

// A GUID in braces: {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}.
bool IsGuidBlock(const std::string& block)
{
    return block.size() == 38 && block[9] == '-' && block[14] == '-' && block[19] == '-' && block[24] == '-';
}

// Names that begin (exact case) with these belong to the certificate and
// session templates, which are expanded elsewhere.
bool IsOtherTemplateName(const char* name)
{
    static const char* const kOtherTemplates[] = {"session", "slot", "token",  "certificate", "issuer",
                                                  "subject", "upn",  "expire", "valid",       "keyusage"};
    for (const char* start : kOtherTemplates)
        if (std::strncmp(name, start, std::strlen(start)) == 0)
            return true;
    return false;
}

// Occurrences of a block in the text, left to right without overlap.
size_t CountOccurrences(const char* text, const std::string& block)
{
    size_t count = 0;
    for (const char* hit = std::strstr(text, block.c_str()); hit;
         hit = std::strstr(hit + block.size(), block.c_str()))
        ++count;
    return count;
}

// Replaces every occurrence of the block by the value when the whole result
// fits into the buffer; false (the text unchanged) when it would not.
bool ReplaceEveryFitting(char* buffer, const std::string& block, const char* value)
{
    const size_t count = CountOccurrences(buffer, block);
    const size_t valueLength = std::strlen(value);
    const size_t length = std::strlen(buffer);
    if (valueLength > block.size() && length + count * (valueLength - block.size()) > kMostCharacters)
        return false;
    StrReplaceAll(buffer, kPluginExpandSize, block.c_str(), value);
    return true;
}

bool IsBlankOrComma(char c)
{
    return c == ' ' || c == ',';
}

// Removes what empty values leave behind: empty brackets, doubled commas,
// and blanks and commas at both ends (at least one character stays).
void TidyText(char* text)
{
    StrReplaceAll(text, kPluginExpandSize, "()", "");
    StrReplaceAll(text, kPluginExpandSize, "[]", "");
    StrReplaceAll(text, kPluginExpandSize, ",,", ",");
    StrReplaceAll(text, kPluginExpandSize, ", ,", ",");
    size_t length = std::strlen(text);
    while (length > 1 && IsBlankOrComma(text[length - 1]))
        text[--length] = 0;
    size_t start = 0;
    while (length - start > 1 && IsBlankOrComma(text[start]))
        ++start;
    std::memmove(text, text + start, length - start + 1);
    if (std::strcmp(text, ",") == 0)
        text[0] = 0;
}

// The SID in its textual form: "S-", revision, identifier authority (decimal
// when its two high bytes are 0, else "0x" and twelve hex digits) and each
// sub-authority, joined by "-".
std::string SidText(const SecuritySid& sid)
{
    char part[32];
    std::snprintf(part, sizeof part, "S-%u-", sid.revision);
    std::string text = part;
    const uint8_t* a = sid.authority;
    if (a[0] == 0 && a[1] == 0)
    {
        const uint32_t value = static_cast<uint32_t>(a[2]) << 24 | static_cast<uint32_t>(a[3]) << 16 |
                               static_cast<uint32_t>(a[4]) << 8 | a[5];
        std::snprintf(part, sizeof part, "%" PRIu32, value);
    }
    else
        std::snprintf(part, sizeof part, "0x%02X%02X%02X%02X%02X%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
    text += part;
    for (unsigned i = 0; i < sid.subAuthorityCount && i < SECURITY_MAX_SUB_AUTHORITIES; ++i)
    {
        std::snprintf(part, sizeof part, "-%" PRIu32, sid.subAuthority[i]);
        text += part;
    }
    return text;
}

bool SidOfAccount(const char* account, char* out)
{
    size_t size = kPluginExpandSize;
    return PluginGetAccountSid(account, out, &size);
}

bool CurrentUserSid(char* out)
{
    char principal[kPluginExpandSize];
    return PluginGetUserPrincipal(principal, sizeof principal) && SidOfAccount(principal, out);
}

bool VersionText(bool dotted, char* out)
{
    HelperGetFileVersion(nullptr, 4, false, dotted, false, out, kPluginExpandSize);
    return true;
}

bool SystemIdPart(bool second, char* out)
{
    char system[kPluginExpandSize];
    char id[kPluginExpandSize];
    if (!HelperGetSystemId(system, sizeof system, id, sizeof id))
        return false;
    return PluginCopyShortText(out, second ? id : system);
}

// The value of a name of the variable table; false for other names.
bool TableValue(const char* name, char* out)
{
    char text[kPluginExpandSize] = {};
    if (StrCompareNoCase(name, "product-name") == 0)
        return PluginCopyShortText(out, GetProductName(text, sizeof text));
    if (StrCompareNoCase(name, "language") == 0)
        return LanguageGetName(text, sizeof text) && PluginCopyShortText(out, text);
    if (StrCompareNoCase(name, "time") == 0)
        return HelperUtcTimeStamp(out, kPluginExpandSize);
    if (StrCompareNoCase(name, "system") == 0)
        return SystemIdPart(false, out);
    if (StrCompareNoCase(name, "uniqueid") == 0)
        return SystemIdPart(true, out);
    if (StrCompareNoCase(name, "username") == 0)
        return PluginGetUserPrincipal(out, kPluginExpandSize);
    if (StrCompareNoCaseN(name, "userid:", 7) == 0)
        return SidOfAccount(name + 7, out);
    if (StrCompareNoCase(name, "userid") == 0)
        return CurrentUserSid(out);
    if (StrCompareNoCase(name, "version-number") == 0)
        return VersionText(false, out);
    if (StrCompareNoCase(name, "version-string") == 0)
        return VersionText(true, out);
    if (StrCompareNoCase(name, "space") == 0)
        return PluginCopyShortText(out, " ");
    if (StrCompareNoCase(name, "empty") == 0)
        return PluginCopyShortText(out, "");
    return false;
}

} // namespace

char* PluginExpandTextProperty(const char* templateText)
{
    if (!templateText || !std::strchr(templateText, '{'))
        return nullptr;
    char buffer[kPluginExpandSize];
    if (!PluginCopyShortText(buffer, templateText))
        return nullptr;
    if (!PluginExpandAll(buffer))
        return nullptr;
    return PluginCopyText(buffer);
}

bool PluginExpandAll(char* buffer)
{
    bool expanded = true;
    for (;;)
    {
        const std::string block = PluginFindVariable(buffer);
        if (block.empty() || IsGuidBlock(block))
            break;
        const std::string name = block.substr(1, block.size() - 2);
        char value[kPluginExpandSize] = {};
        // A value that holds its own block would meet it again at once; one
        // that makes the text pass the buffer's end cannot be put in place,
        // and taking the block up again would never end.
        if (name.empty() || !PluginExpandVariable(name.c_str(), value) || std::strstr(value, block.c_str()) ||
            !ReplaceEveryFitting(buffer, block, value))
        {
            expanded = false;
            break;
        }
    }
    TidyText(buffer);
    return expanded;
}

std::string PluginFindVariable(const char* text)
{
    const char* open = text ? std::strchr(text, '{') : nullptr;
    if (!open)
        return std::string();
    size_t depth = 0;
    for (const char* p = open; *p; ++p)
    {
        if (*p == '{')
            ++depth;
        else if (*p == '}' && --depth == 0)
            return std::string(open, static_cast<size_t>(p - open + 1));
    }
    return std::string();
}

bool PluginExpandVariable(const char* name, char* out)
{
    if (!name || IsOtherTemplateName(name))
        return false;
    return PluginExpandText(name, out);
}

bool PluginExpandText(const char* name, char* out)
{
    char value[kPluginExpandSize] = {};
    if (!name || !TableValue(name, value))
        return false;
    return PluginCopyShortText(out, value);
}

bool PluginGetUserPrincipal(char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return false;
    buffer[0] = 0;
    std::string name;
    if (!SecurityCurrentUserName(name))
        return false;
    if (name.find("$@") != std::string::npos && size > 6)
        name = "SYSTEM";
    if (name.size() >= size)
        return false;
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    return buffer[0] != 0;
}

bool PluginGetAccountSid(const char* account, char* out, size_t* size)
{
    if (!account || !*account || !out || !size)
        return false;
    SecuritySid sid{};
    if (!SecurityLookupAccountName(account, sid))
        return false;
    const std::string text = SidText(sid);
    if (text.size() >= *size)
        return false;
    std::memcpy(out, text.c_str(), text.size() + 1);
    *size = text.size();
    return out[0] != 0;
}

char* PluginCopyText(const char* text)
{
    if (!text)
        return nullptr;
    const size_t length = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy)
        std::memcpy(copy, text, length + 1);
    return copy;
}

bool PluginCopyShortText(char* out, const char* text)
{
    if (!out || !text || strnlen(text, kPluginExpandSize) > kMostCharacters)
        return false;
    std::strcpy(out, text);
    return true;
}
