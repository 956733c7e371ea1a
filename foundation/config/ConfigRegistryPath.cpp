/*
 * Builds, tests and deletes registry keys written as one text with the root name in front. Each
 * function splits the path into a root handle and the key below it with the RegistryHelper
 * functions. ConfigGetRegistryGlobalPath composes the product's key and passes it to
 * RegistryKeyPathExists for its result.
 */
#include "foundation/config/ConfigRegistryPath.h"

#include "foundation/helper/HelperSeams.h"
#include "foundation/helper/RegistryHelper.h"
#include "foundation/helper/Version.h"
#include "foundation/util/StringUtil.h"

#include <cstring>
#include <string>

namespace
{
constexpr size_t kPathRoom = 260;
constexpr size_t kCompanyRoom = 65;
} // namespace

bool ConfigGetRegistryGlobalPath(char* out, size_t size)
{
    if (!out || !size)
        return false;
    out[0] = '\0';
    try
    {
        char company[kCompanyRoom] = {};
        if (!HelperGetVersionValue(nullptr, "CompanyName", company, sizeof(company)))
            company[0] = '\0';
        // Cuts the name at the first blank: "Sample Works Ltd" becomes "Sample".
        if (char* blank = std::strchr(company, ' '))
            *blank = '\0';
        const std::string path = std::string("HKLM\\SOFTWARE\\") + company + "\\" + HelperProductName();
        if (path.size() >= size)
            return false;
        // Written before the key is tested, so out holds the path even when the result is false;
        // callers must go by the result.
        std::memcpy(out, path.c_str(), path.size() + 1);
        return RegistryKeyPathExists(out);
    }
    catch (...)
    {
        return false;
    }
}

bool RegistryKeyPathExists(const char* path)
{
    if (!path || std::strlen(path) >= kPathRoom)
        return false;
    const char* keyPath = RegistrySkipRootName(path);
    const char* last = keyPath ? StrFindLastChar(keyPath, '\\') : nullptr;
    // Needs a parent and a last component: "SOFTWARE" alone and "SOFTWARE\Sample\" are both
    // refused.
    if (!last || last == keyPath || !last[1])
        return false;
    try
    {
        const std::string parent(keyPath, last);
        HKEY key = nullptr;
        if (!RegistryOpenKeyForEnum(RegistryRootFromPath(path), parent.c_str(), &key))
            return false;
        bool found = false;
        char name[256];
        // For "SOFTWARE\Sample\Tool" this lists the subkeys of "SOFTWARE\Sample" and compares each
        // with "Tool". The loop has no step of its own: RegistryEnumKey gets the address of index.
        for (uint32_t index = 0; !found && RegistryEnumKey(key, name, sizeof(name), &index);)
            found = StrCompareNoCase(name, last + 1) == 0;
        RegCloseKey(key);
        return found;
    }
    catch (...)
    {
        return false;
    }
}

bool RegistryDeleteKeyPath(const char* path)
{
    const char* keyPath = RegistrySkipRootName(path);
    if (!keyPath || !*keyPath || std::strlen(path) >= kPathRoom)
        return false;
    try
    {
        const HKEY root = RegistryRootFromPath(path);
        std::string key(keyPath);
        // With a trailing "\" left in place, the first parent worked out below would be the
        // deleted key itself.
        while (!key.empty() && key.back() == '\\')
            key.pop_back();
        if (key.empty() || RegDeleteTreeA(root, key.c_str()) != 0)
            return false;
        // After "SOFTWARE\Sample\Tool" this tries "SOFTWARE\Sample", then "SOFTWARE", and stops at
        // the first key that is not empty or cannot be deleted. The result stays true, as the
        // requested key is gone.
        for (size_t slash = key.rfind('\\'); slash != std::string::npos && slash > 0; slash = key.rfind('\\'))
        {
            key.resize(slash);
            if (!RegistryKeyIsEmpty(root, key.c_str()) || RegDeleteKeyA(root, key.c_str()) != 0)
                break;
        }
        return true;
    }
    catch (...)
    {
        return false;
    }
}
