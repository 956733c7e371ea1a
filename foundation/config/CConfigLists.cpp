// The configuration view's list values, pattern deletion, copies and merges,
// the static configuration's install directory, mirrored writes and the
// reference file.
#include "foundation/config/CConfig.h"

#include "foundation/config/CConfigFile.h"
#include "foundation/config/CConfigInternal.h"
#include "foundation/config/CConfigReg.h"
#include "foundation/config/ConfigRegistryPath.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/HelperSettingRows.h"
#include "foundation/helper/Pattern.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CCritical.h"
#include "foundation/util/StringUtil.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

using config_internal::Scratch;
using helper_settings::kInstallConfiguration;
using helper_settings::kInstallDirectory;

namespace
{

// One more than CONFIG_PATH_MAX, so a buffer holds the longest kept path and its terminator.
constexpr size_t kPathSize = 260;
constexpr size_t kNameSize = CONFIG_NAME_MAX + 1;
constexpr uint32_t kDefaultListMaximum = 65535;

// The connected configuration of a static configuration is being merged on
// this thread: a connected configuration that leads back to the static one
// must not connect again.
thread_local bool t_connecting = false;

// Splits a list element "value,name" at its first ",".
bool SplitElement(std::string_view element, std::string_view& before, std::string_view& after)
{
    // Both results are views into the element's own text and stay untouched when there is no
    // comma; "a,b,c" gives "a" and "b,c".
    const size_t comma = element.find(',');
    if (comma == std::string_view::npos)
        return false;
    before = element.substr(0, comma);
    after = element.substr(comma + 1);
    return true;
}

bool StartsWith(std::string_view text, std::string_view start)
{
    // substr clips when the text is shorter than start, so "ab" against "abc" compares unequal
    // without reading past the end.
    return text.substr(0, start.size()) == start;
}

// True when the registry key or the file of a connected configuration exists.
bool SourceExists(const char* path)
{
    return config_internal::IsRegistryPath(path) ? RegistryKeyPathExists(path) : HelperFileExists(path);
}

} // namespace

// The path only selects the kind of store; the caller must still call Open with it, and owns the
// item. A null path gives a file item.
CConfigItem* config_internal::NewItemForPath(const char* path)
{
    if (IsRegistryPath(path))
        return new (std::nothrow) CConfigReg();
    return new (std::nothrow) CConfigFile();
}

// ---- List values ------------------------------------------------------------------

CK_RV CConfig::IsListed(const char* section, const char* key, const char* name, char* out, size_t size)
{
    // Cleared first, so that every failure below leaves an empty text.
    if (out && size)
        out[0] = 0;
    Scratch list(CONFIG_VALUE_SIZE);
    if (!list)
        return CKR_HOST_MEMORY;
    if (GetString(section, key, list.get(), CONFIG_VALUE_SIZE, false) != CKR_OK)
        return CKR_FUNCTION_FAILED;
    const std::string_view wanted(name ? name : "");
    std::string_view rest(list.get());
    std::string_view answer;
    bool found = false;
    // A value without any comma is one answer for every name: "5" gives "5", and an empty value
    // succeeds with an empty text.
    if (rest.find(',') == std::string_view::npos)
    {
        answer = rest;
        found = true;
    }
    // The first matching element decides, so a "*" element hides whatever follows it. An empty
    // element ends the search.
    while (!found && !rest.empty())
    {
        const size_t end = rest.find(';');
        const std::string_view element = rest.substr(0, end);
        if (element.empty())
            break;
        std::string_view before, after;
        if (SplitElement(element, before, after))
        {
            // An element works in both directions. With "3,abc;7,*" the name "abcd" gives "3"
            // because it begins with "abc", "xyz" gives "7" through "*", and "3" gives "abc"
            // because it equals the first half.
            if (after == "*" || StartsWith(wanted, after))
            {
                answer = before;
                found = true;
            }
            else if (before == wanted)
            {
                answer = after;
                found = true;
            }
        }
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    // An answer that does not fit is refused rather than cut: "abc" needs a size of at least 4.
    if (!found || !out || answer.size() >= size)
        return CKR_FUNCTION_FAILED;
    std::memcpy(out, answer.data(), answer.size());
    out[answer.size()] = 0;
    return CKR_OK;
}

CK_RV CConfig::AddToList(const char* section, const char* key, const char* name, const char* value,
                         uint32_t maximum)
{
    if (!name)
        return CKR_FUNCTION_FAILED;
    if (maximum == 0)
        maximum = kDefaultListMaximum;
    Scratch old(CONFIG_VALUE_SIZE);
    if (!old)
        return CKR_HOST_MEMORY;
    // A list that cannot be read counts as empty, so the first addition creates it.
    if (GetString(section, key, old.get(), CONFIG_VALUE_SIZE, false) != CKR_OK)
        old.get()[0] = 0;
    try
    {
        const std::string_view wanted(name);
        std::string list;
        uint32_t count = 0;
        // The new element goes first and counts towards maximum, so the elements at the end are
        // the ones that fall off. With a null value nothing is added and the loop below only
        // removes or trims.
        if (value)
        {
            list.append(value).append(",").append(name);
            ++count;
        }
        std::string_view rest(old.get());
        while (!rest.empty() && count < maximum)
        {
            const size_t end = rest.find(';');
            const std::string_view element = rest.substr(0, end);
            std::string_view before, after;
            // Drops old elements whose second half is the beginning of the name; elements without
            // a comma stay. Adding value "9" for the name "abx" to "1,ab;2,cd" gives "9,abx;2,cd".
            if (!element.empty() && !(SplitElement(element, before, after) && StartsWith(wanted, after)))
            {
                if (!list.empty())
                    list.append(";");
                list.append(element);
                ++count;
            }
            if (end == std::string_view::npos)
                break;
            rest.remove_prefix(end + 1);
        }
        // The key is written even when no element is left; it then gets an empty text instead of
        // being deleted.
        return SetString(section, key, list.c_str(), false);
    }
    catch (...)
    {
        return CKR_HOST_MEMORY;
    }
}

// ---- Deleting with patterns -----------------------------------------------------

// Each effective deletion removes at least one entry, so a store with n
// entries needs at most n deletions; the bound ends the restarts when a
// deletion leaves its entry in place (a name cut in the enumeration, for
// example) instead of restarting for ever.
CK_RV CConfig::DeleteSectionPattern(const char* pattern)
{
    // Delete has already checked that m_items[0] is set. Raw names let the item take the
    // enumerated names exactly as given, and the flag stays set on the item afterwards.
    CConfigItem* item = m_items[0];
    item->SetRawNames();
    char section[kNameSize];
    char key[kNameSize];
    uint32_t index = 0;
    // Starts at one, so three entries give a budget of four.
    uint64_t budget = 1;
    while (item->EnumAll(section, sizeof section, key, sizeof key, &index) == CKR_OK)
        ++budget;
    bool deleted = false;
    index = 0;
    while (budget > 0 && item->EnumAll(section, sizeof section, key, sizeof key, &index) == CKR_OK)
    {
        if (!StrMatchPattern(section, pattern))
            continue;
        --budget;
        const CK_RV rc = item->Delete(section, nullptr);
        // An error ends the run at once; sections deleted before it are not restored.
        if (rc != CKR_OK)
            return rc;
        deleted = true;
        // A deletion moves the entries behind it forward, so going on from the old index could
        // pass over some. The scan starts again from the front.
        index = 0;
    }
    return deleted ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV CConfig::DeleteKeyPattern(const char* section, const char* pattern)
{
    // Uses the same counting and restarting as DeleteSectionPattern, within one section, but
    // leaves the raw-name setting alone.
    CConfigItem* item = m_items[0];
    char key[kNameSize];
    uint32_t index = 0;
    uint64_t budget = 1;
    while (item->EnumEntries(section, key, sizeof key, &index) == CKR_OK)
        ++budget;
    bool deleted = false;
    index = 0;
    while (budget > 0 && item->EnumEntries(section, key, sizeof key, &index) == CKR_OK)
    {
        if (!StrMatchPattern(key, pattern))
            continue;
        --budget;
        const CK_RV rc = item->Delete(section, key);
        if (rc != CKR_OK)
            return rc;
        deleted = true;
        index = 0;
    }
    // A pattern that matched nothing is reported as a failure, so callers can tell it from a
    // deletion.
    return deleted ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV CConfig::Delete(const char* section, const char* key)
{
    if (!m_items[0])
        return CKR_FUNCTION_FAILED;
    // A "*" in section is a pattern only when key is null; with a key given, section is passed on
    // as it stands.
    if (!key && section && std::strchr(section, '*'))
        return DeleteSectionPattern(section);
    if (key && std::strchr(key, '*'))
        return DeleteKeyPattern(section, key);
    return m_items[0]->Delete(section, key);
}

// ---- Copies and merges ------------------------------------------------------------

CK_RV CConfig::CopyFrom(CConfig* other, const char* sectionFilter)
{
    // Copying a view onto itself is refused, since it would write to the very store it is
    // enumerating.
    if (!other || !other->m_items[0] || other == this)
        return CKR_FUNCTION_FAILED;
    Flush();
    other->Flush();
    Scratch value(CONFIG_VALUE_SIZE);
    if (!value)
        return CKR_HOST_MEMORY;
    char section[kNameSize];
    char key[kNameSize];
    uint32_t index = 0;
    while (other->EnumAll(true, section, sizeof section, key, sizeof key, &index) == CKR_OK)
    {
        // An empty section is listed with an empty key: nothing to copy.
        if (!key[0] || (sectionFilter && !StrMatchListPrefix(section, sectionFilter)))
            continue;
        // An entry that cannot be read is skipped, whereas a failed write ends the copy and leaves
        // the entries copied so far in place.
        if (other->GetString(section, key, value.get(), CONFIG_VALUE_SIZE, false) != CKR_OK)
            continue;
        const CK_RV rc = SetString(section, key, value.get(), false);
        if (rc != CKR_OK)
            return rc;
    }
    // sectionFilter does not apply to data entries; they are copied whatever it says.
    char name[kNameSize];
    index = 0;
    while (other->EnumDataNames(true, name, sizeof name, &index) == CKR_OK)
    {
        uint8_t* bytes = nullptr;
        size_t count = 0;
        if (other->GetData(name, &bytes, &count) != CKR_OK)
            continue;
        const CK_RV rc = SetData(name, bytes, count);
        // Freed before rc is tested, so the error return does not lose the block.
        std::free(bytes);
        if (rc != CKR_OK)
            return rc;
    }
    return CKR_OK;
}

CK_RV CConfig::MergeFrom(const char* source, const char* sectionFilter)
{
    if (!source || !*source)
        return CKR_FUNCTION_FAILED;
    CConfig from;
    CK_RV rc;
    // The two names are matched without regard to case; any other source is opened as a path.
    if (StrCompareNoCase(source, "global") == 0)
        rc = from.OpenGlobal(0);
    else if (StrCompareNoCase(source, "local") == 0)
        rc = from.OpenLocal(0, false);
    else
        rc = from.Open(0, source);
    if (rc != CKR_OK)
        return rc;
    // Conditions are turned off on both views so that texts are copied as stored. This view keeps
    // that setting after the return, which is why SetInstallDirectory puts its own back.
    from.SetNoConditions();
    SetNoConditions();
    rc = CopyFrom(&from, sectionFilter);
    from.Close(true);
    return rc;
}

// ---- Static configuration and mirrored writes -----------------------------------

void CConfig::SetInstallDirectory(CConfigItem* item)
{
    if (!item)
        return;
    char folder[kPathSize];
    if (!OsGetModuleFolder(folder, sizeof folder))
        folder[0] = 0;
    // A missing folder or a failed write is only traced; the merge below is still tried.
    if (!folder[0] ||
        item->SetValue(kInstallDirectory.section, kInstallDirectory.key, folder, false) != CKR_OK)
        TraceWrite("Config - Failed to set install directory '%s'", static_cast<const char*>(folder));

    char connected[kPathSize];
    bool merged = false;
    // On a nested call in the same thread the flag stops the test before the connected path is
    // read, so that call only sets the install directory.
    if (!t_connecting &&
        item->GetValue(kInstallConfiguration.section, kInstallConfiguration.key, connected, sizeof connected,
                       false) == CKR_OK &&
        connected[0])
    {
        StrExpandEnvironment(connected, sizeof connected);
        if (SourceExists(connected))
        {
            // The merge copies stored texts; this view itself keeps resolving
            // conditions afterwards.
            const uint8_t noConditions = m_noConditions;
            t_connecting = true;
            merged = MergeFrom(connected, nullptr) == CKR_OK;
            t_connecting = false;
            m_noConditions = noConditions;
        }
    }
    if (merged)
        TraceWrite("Config - Global uses static with connected '%s'", static_cast<const char*>(connected));
    else
        TraceWrite("Config - Global uses static");
}

void CConfig::MirrorWrite(CConfigItem* item, const char* section, const char* key, const char* value,
                          bool fromAnsi)
{
    char target[kPathSize];
    if (!item ||
        item->GetValue(kInstallConfiguration.section, kInstallConfiguration.key, target, sizeof target,
                       false) != CKR_OK ||
        !target[0])
        return;
    // A registry path is used as stored; only file paths have environment variables expanded.
    if (!config_internal::IsRegistryPath(target))
        StrExpandEnvironment(target, sizeof target);
    CConfigItem* mirror = config_internal::NewItemForPath(target);
    if (!mirror)
        return;
    // The mirror is best effort: no result is passed on to the caller.
    if (mirror->Open(true, target, false) == CKR_OK)
        mirror->SetValue(section, key, value, fromAnsi);
    // Writes the changed value back to the target and is reached after a failed Open too.
    mirror->Close(true);
    delete mirror;
}

// ---- Reference file -----------------------------------------------------------------

void CConfig::RecordReference(const char* section, const char* key)
{
    static std::once_flag once;
    static char path[kPathSize];
    // The variable is read once per process, so later changes to it have no effect. A path of 259
    // bytes still fits; an unset or longer one becomes "0".
    std::call_once(once,
                   []
                   {
                       const char* variable = std::getenv("uvnconfigref");
                       if (variable && std::strlen(variable) < kPathSize)
                           std::strcpy(path, variable);
                       else
                           std::strcpy(path, "0");
                   });
    // A length of 0 or 1 means that no reference file is wanted, which covers the "0" stored
    // above. Keys containing "_" are passed over, and the prefixed keys built by CConfigLang have
    // this form.
    if (std::strlen(path) <= 1 || !section || !*section || !key || !*key || std::strchr(key, '_'))
        return;
    // Either of the two items being a registry store is enough for the key to be recorded.
    const bool registry = (m_items[0] && m_items[0]->GetKind() == CONFIG_KIND_REGISTRY) ||
                          (m_items[1] && m_items[1]->GetKind() == CONFIG_KIND_REGISTRY);
    if (!registry)
        return;

    // Created on first use, shared by all callers and never deleted. It is held from the lookup to
    // the final Close, so two threads cannot both find an entry missing and write the file at
    // once.
    static CCritical* lock = new (std::nothrow) CCritical();
    if (!lock || lock->Lock() != CKR_OK)
        return;
    CConfigFile file;
    // Only the result of the lookup matters, so two bytes are enough: a longer value is cut and
    // still counts as found.
    char found[2];
    if (file.Open(false, path, true) == CKR_OK &&
        file.GetValue(section, key, found, sizeof found, false) != CKR_OK)
    {
        // The file is reopened for writing only when the entry is missing, so keys already
        // recorded cause no write.
        file.Close(true);
        if (file.Open(true, path, true) == CKR_OK)
            file.SetValue(section, key, "", false);
    }
    file.Close(true);
    lock->Unlock();
}
