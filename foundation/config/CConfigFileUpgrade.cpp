// CConfigFile: renaming sections, the upgrade of legacy section names,
// sorting the sections and stripping comments.
#include "foundation/config/CConfigFile.h"

#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace
{

// Matches the malloc calls below, whose blocks must go back through free().
struct FreeDeleter
{
    void operator()(void* block) const { free(block); }
};
using Scratch = std::unique_ptr<char, FreeDeleter>;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool IsLineEnd(char c)
{
    return c == '\r' || c == '\n';
}

// Legacy section names and the names that replaced them, in the order in
// which they are renamed.
const char* const kRenames[][2] = {
    {"Soft Tokens", "SoftToken"},
    {"Admin Utility", "General"},
    {"CallTrace", "Trace Call"},
    {"CardBitmap", "Dialog Image"},
    {"Compress", "SmartCard Compress"},
    {"Custom Links", "Links Custom"},
    {"Dynamic Strings", "DynamicStrings"},
    {"Default Certificate", "DefaultCertificate"},
    {"File Extensions", "Encryption FileExtension"},
    {"InstallOptions", "Install Option"},
    {"PCSC", "SmartCardReader PCSC"},
    {"Credential Provider", "CredentialProvider"},
    {"Certificate Provider", "CredentialProvider Certificate"},
    {"Enroll Provider", "CredentialProvider Enroll"},
    {"PIN Provider", "CredentialProvider Pin"},
    {"Unlock Provider", "CredentialProvider Unlock"},
    {"Password Provider", "CredentialProvider Password"},
    {"Change Credential Provider", "CredentialProvider Change"},
    {"Packages", "Install Packages"},
    {"Shortcuts", "Install Shortcuts"},
    {"Smart Card", "SmartCard"},
    {"Smart Card Reader", "SmartCardReader"},
    {"InitProfiles", "SmartCardProfile"},
};

// Scratch of the sort's line reader.
constexpr size_t kSortLineSize = 0x190100;

} // namespace

// Gives every header line "[old]" (letter case aside, at the start of a
// line) the new name.  The text is unchanged when memory runs out.
CK_RV CConfigFile::RenameHeaders(const char* oldName, const char* newName)
{
    const size_t oldLength = strlen(oldName);
    const size_t newLength = strlen(newName);
    std::vector<size_t> places;
    try
    {
        // Only the places are collected in this pass, and the text stays untouched. If the vector
        // runs out of memory, nothing has been renamed yet.
        size_t at = 0;
        while (at < m_length)
        {
            size_t start = at;
            while (start < m_length && IsBlank(m_text[start]))
                ++start;
            // The bounds test keeps the access to the "]" inside the text. The offset stored is
            // that of the name behind the "[", so the brackets survive the replacement.
            if (start + oldLength + 1 < m_length && m_text[start] == '[' &&
                m_text[start + 1 + oldLength] == ']' &&
                StrCompareNoCaseN(m_text + start + 1, oldName, oldLength) == 0)
                places.push_back(start + 1);
            while (start < m_length && !IsLineEnd(m_text[start]))
                ++start;
            at = start + 1;
        }
    }
    catch (const std::bad_alloc&)
    {
        return CKR_HOST_MEMORY;
    }
    if (places.empty())
        return CKR_OK;
    if (newLength > oldLength)
    {
        // The growth of all headers together is reserved at once, so that the splices below find
        // their room. Renaming "PCSC" (4) to "SmartCardReader PCSC" (20) in two headers needs 16 *
        // 2 = 32.
        const size_t growth = (newLength - oldLength) * places.size();
        if (m_capacity - m_length < growth)
        {
            TraceWrite("Config - Increase for rename (%d)", static_cast<int>(newLength - oldLength));
            const CK_RV rc = Grow(growth);
            if (rc != CKR_OK)
                return rc;
        }
    }
    // From the back, so that the offsets found stay valid.
    for (size_t i = places.size(); i-- > 0;)
        Splice(places[i], oldLength, newName, newLength, nullptr);
    return CKR_OK;
}

// Merges into the old section and renames it last. With [old] a=1, b=2 and [new] b=3, the old
// section first becomes a=1, b=3, then [new] is deleted, and the header [old] turns into [new]. A
// missing old section is a success without any change.
CK_RV CConfigFile::RenameSection(const char* oldName, const char* newName)
{
    if (!oldName || !*oldName || !newName || !*newName || strpbrk(newName, "\r\n[]"))
        return CKR_ARGUMENTS_BAD;
    if (!HasSection(oldName))
        return CKR_OK;
    Scratch key(static_cast<char*>(malloc(CONFIG_LINE_SIZE)));
    Scratch value(static_cast<char*>(malloc(CONFIG_LINE_SIZE)));
    if (!key || !value)
        return CKR_HOST_MEMORY;
    // Entries of a section that already has the new name win over those of
    // the old section.
    uint32_t index = 0;
    bool copied = false;
    // The loop writes only to the old section, so the numbering of the entries in the new one
    // stays valid while it runs.
    while (EnumEntries(newName, key.get(), CONFIG_LINE_SIZE, &index) == CKR_OK)
    {
        copied = true;
        // Lines without "=" are listed as keys but have no value to find; they are not carried
        // over. For a repeated key the first value is the one kept.
        if (FindLinear(newName, key.get(), value.get(), CONFIG_LINE_SIZE) != CKR_OK)
            continue;
        // The unchecked form is needed because the enumeration also returns lines beginning with
        // "//", which SetValue would refuse.
        const CK_RV rc = SetValueUnchecked(oldName, key.get(), value.get());
        if (rc != CKR_OK)
            return rc;
    }
    if (copied)
    {
        // Must come before the headers are renamed, because afterwards both sections would have
        // the same name and could not be told apart.
        const CK_RV rc = Delete(newName, nullptr);
        if (rc != CKR_OK)
            return rc;
    }
    const CK_RV rc = RenameHeaders(oldName, newName);
    if (rc != CKR_OK)
        return rc;
    m_changed = 1;
    return CKR_OK;
}

// Profile sections: [SmartCardProfile] 1 to 9 name sections that become
// "SmartCardProfile <name>".
CK_RV CConfigFile::UpgradeProfiles()
{
    for (char n = '1'; n <= '9'; ++n)
    {
        const char key[2] = {n, 0};
        char value[256];
        // The numbers must be consecutive: with keys 1, 2 and 4 the loop ends at 3 and the section
        // named by 4 keeps its name.
        if (Find("SmartCardProfile", key, value, sizeof(value)) != CKR_OK)
            break;
        // The prefix has 17 characters and the value at most 255, so with the terminator 273 of
        // the 276 bytes are used.
        char newName[sizeof(value) + 20];
        snprintf(newName, sizeof(newName), "SmartCardProfile %s", value);
        const CK_RV rc = RenameSection(value, newName);
        if (rc != CKR_OK)
            return rc;
    }
    return CKR_OK;
}

// Picture entries (keys beginning with BMP or IMAGE) move from
// [CredentialProvider] to [Dialog Presentation] unless that section holds
// another value for them.
CK_RV CConfigFile::UpgradePictures()
{
    Scratch value(static_cast<char*>(malloc(CONFIG_LINE_SIZE)));
    Scratch other(static_cast<char*>(malloc(CONFIG_LINE_SIZE)));
    if (!value || !other)
        return CKR_HOST_MEMORY;
    char section[256];
    char key[256];
    uint32_t index = 0;
    while (EnumAll(section, sizeof(section), key, sizeof(key), &index) == CKR_OK)
    {
        if (StrCompareNoCase(section, "CredentialProvider") != 0)
            continue;
        if (StrCompareNoCaseN(key, "BMP", 3) != 0 && StrCompareNoCaseN(key, "IMAGE", 5) != 0)
            continue;
        if (Find("CredentialProvider", key, value.get(), CONFIG_LINE_SIZE) != CKR_OK)
            continue;
        bool remove = false;
        if (Find("Dialog Presentation", key, other.get(), CONFIG_LINE_SIZE) != CKR_OK)
        {
            // The entry is written to its new place before the old one is deleted, so a failure
            // here loses no value.
            const CK_RV rc = SetValueUnchecked("Dialog Presentation", key, value.get());
            if (rc != CKR_OK)
                return rc;
            remove = true;
        }
        else
            remove = StrCompareNoCase(value.get(), other.get()) == 0;
        if (!remove)
            continue;
        // The enumeration steps back only when a line went away; otherwise
        // it would meet the same entry again and again.
        const uint64_t before = m_length;
        const CK_RV rc = Delete("CredentialProvider", key);
        if (rc != CKR_OK)
            return rc;
        if (m_length < before)
            --index;
    }
    return CKR_OK;
}

CK_RV CConfigFile::UpgradeSections(bool force)
{
    if (!m_text || !m_length)
        return CKR_OK;
    if (!force)
    {
        // A plain search of the whole text, case-sensitive and not limited to headers: the old
        // name must occur somewhere and the new one nowhere. Without force, one of these two pairs
        // decides whether any renaming happens.
        const bool softTokens = strstr(m_text, "Soft Tokens") && !strstr(m_text, "SoftToken");
        const bool adminUtility = strstr(m_text, "Admin Utility") && !strstr(m_text, "General");
        if (!softTokens && !adminUtility)
            return CKR_OK;
    }
    // While a cache node is set, Find answers from the cache. It is released before the first
    // change, so that the lookups below see the renamed text.
    ReleaseCacheNode();
    for (const auto& rename : kRenames)
    {
        const CK_RV rc = RenameSection(rename[0], rename[1]);
        if (rc != CKR_OK)
            return rc;
    }
    // The order matters: the table first turns [InitProfiles] into [SmartCardProfile] and
    // [Credential Provider] into [CredentialProvider], the names that the next two steps look for.
    // An error ends the upgrade, and renames already done remain.
    const CK_RV rc = UpgradeProfiles();
    if (rc != CKR_OK)
        return rc;
    return UpgradePictures();
}

CK_RV CConfigFile::SortSections()
{
    if (!m_text || !m_length)
        return CKR_OK;
    Scratch line(static_cast<char*>(malloc(kSortLineSize)));
    if (!line)
        return CKR_HOST_MEMORY;
    try
    {
        std::vector<std::pair<std::string, std::string>> sections;
        // Lines before the first header are dropped, except data blocks:
        // they belong to no section and are kept behind the sections.
        std::string blocks;
        bool inBlock = false;
        m_cursor = 0;
        // ReadLine drops empty lines and indentation, so the text is rebuilt without them and with
        // CRLF line ends.
        while (ReadLine(line.get(), kSortLineSize) > 0)
        {
            const char* text = line.get();
            if (text[0] == '[' && !inBlock)
            {
                const char* close = strrchr(text, ']');
                sections.emplace_back(std::string(text + 1, close ? close : text + strlen(text)),
                                      std::string());
                continue;
            }
            // Everything behind a header travels with its section, including comments and data
            // blocks.
            if (!sections.empty())
            {
                sections.back().second.append(text).append("\r\n");
                continue;
            }
            if (inBlock || text[0] == '<')
            {
                blocks.append(text).append("\r\n");
                // A block stays open until a line holds ">". While it is open, a line beginning
                // with "[" is kept as data and does not start a section.
                inBlock = strchr(text, '>') == nullptr;
            }
        }
        // The stable sort keeps sections of the same name in their order in the text, which
        // matters because lookups choose the first or the last of them.
        std::stable_sort(sections.begin(), sections.end(),
                         [](const auto& a, const auto& b)
                         { return StrCompareNoCase(a.first.c_str(), b.first.c_str()) < 0; });
        std::string sorted;
        // Each section is followed by an empty line: "[b]\nx=1\n[A]\ny=2\n" becomes
        // "[A]\r\ny=2\r\n\r\n[b]\r\nx=1\r\n\r\n".
        for (const auto& section : sections)
            sorted.append("[").append(section.first).append("]\r\n").append(section.second).append("\r\n");
        if (!blocks.empty())
            sorted.append("\r\n").append(blocks);
        // Text that is already in this form is left alone, and m_changed keeps its value.
        if (StrCompareNoCase(sorted.c_str(), m_text) == 0)
            return CKR_OK;
        const CK_RV rc = ReplaceText(sorted.c_str(), sorted.size(), 1024);
        if (rc == CKR_OK)
            m_changed = 1;
        return rc;
    }
    catch (const std::bad_alloc&)
    {
        return CKR_HOST_MEMORY;
    }
}

// Works in place with two offsets: at reads, out writes and never passes at, so no memory is
// needed and the step cannot fail. Lines beginning with "#" are kept.
void CConfigFile::StripComments()
{
    if (!m_text || !m_length)
        return;
    size_t out = 0;
    size_t at = 0;
    while (at < m_length)
    {
        size_t content = at;
        while (content < m_length && IsBlank(m_text[content]))
            ++content;
        size_t end = content;
        while (end < m_length && !IsLineEnd(m_text[end]))
            ++end;
        const bool blank = content == end;
        const bool comment =
            !blank && (m_text[content] == ';' ||
                       (m_text[content] == '/' && content + 1 < end && m_text[content + 1] == '/'));
        if (blank || comment)
        {
            // The line with the line ends and blanks that follow it.
            at = end;
            // Also takes the indentation of the next line. In "; c\n\n  x=1\n" at moves from 0 to
            // 7, so "x=1\n" is kept without its blanks and the new length is 4.
            while (at < m_length && (IsLineEnd(m_text[at]) || IsBlank(m_text[at])))
                ++at;
            continue;
        }
        if (end < m_length)
            end += (m_text[end] == '\r' && end + 1 < m_length && m_text[end + 1] == '\n') ? 2 : 1;
        // Source and target can overlap when little has been removed so far, hence memmove and not
        // memcpy.
        memmove(m_text + out, m_text + at, end - at);
        out += end - at;
        at = end;
    }
    if (out != m_length)
    {
        // Clears the tail left by the move, so that the text is terminated at its new length for
        // the string functions that search it.
        memset(m_text + out, 0, m_length - out);
        m_length = out;
        m_changed = 1;
    }
}
