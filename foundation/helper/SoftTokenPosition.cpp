#include "foundation/helper/SoftTokenPosition.h"

#include "foundation/config/CConfig.h"
#include "foundation/config/ConfigValue.h"
#include "foundation/helper/HelperSeams.h"
#include "foundation/helper/HelperSettingRows.h"
#include "foundation/helper/PathText.h"
#include "platform/Environment.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
constexpr char kSectionBase[] = "SoftToken";
constexpr size_t kSectionSpare = 12;

bool SectionName(std::string& name)
{
    char section[kHelperMaxPath];
    if (!HelperSoftTokenSection(section, sizeof section, nullptr, 0))
        return false;
    name = section;
    return true;
}

// The text of a position key; false when it is missing.
bool ReadValue(CConfig& config, const std::string& section, int position, std::string& value)
{
    std::vector<char> text(CONFIG_VALUE_SIZE);
    if (config.GetString(section.c_str(), std::to_string(position).c_str(), text.data(), text.size(),
                         false) != CKR_OK)
        return false;
    value = text.data();
    return true;
}

bool ReadPosition(CConfig& config, const std::string& section, int position, std::string& path)
{
    if (position < 1 || !ReadValue(config, section, position, path) || path.empty())
        return false;
    char expanded[kHelperMaxPath];
    const uint32_t needed = ExpandEnvironmentStrings(path.c_str(), expanded, sizeof expanded);
    if (!needed || needed > sizeof expanded)
        return false;
    path = expanded;
    PathToNativeSeparators(path);
    if (path.find('/') == std::string::npos)
    {
        char root[kHelperMaxPath];
        if (!HelperGetSoftTokenRoot(config, root, sizeof root))
            return false;
        path = root + path;
    }
    return true;
}
} // namespace

bool HelperSoftTokenSection(char* section, size_t sectionSize, char* productId, size_t productIdSize)
{
    try
    {
        std::string text;
        const std::string variable = std::string(HelperProductPrefix()) + "productid";
        if (const char* value = std::getenv(variable.c_str()))
            text = value;
        else
            ConfigReadGlobalValue(helper_settings::kProductId.section, helper_settings::kProductId.key, text);
        if (section)
        {
            const std::string name = text.empty() ? std::string(kSectionBase) : kSectionBase + (" " + text);
            if (name.size() + kSectionSpare >= sectionSize || !PathCopyIfFits(name, section, sectionSize))
                return false;
        }
        if (productId)
        {
            const size_t semicolon = text.find(';');
            const std::string id = semicolon == std::string::npos ? text : text.substr(semicolon + 1);
            if (!PathCopyIfFits(id, productId, productIdSize))
                return false;
        }
        return true;
    }
    catch (...)
    {
        return false;
    }
}

bool HelperGetSoftTokenRoot(CConfig& config, char* folder, size_t size)
{
    try
    {
        const char* own = config.GetPath();
        if (!own || !*own)
            return false;
        std::string path = own;
        PathToNativeSeparators(path);
        const std::string parent = PathFolderOf(path);
        return !parent.empty() && PathCopyIfFits(parent + "tokens/", folder, size);
    }
    catch (...)
    {
        return false;
    }
}

bool HelperGetSoftTokenExtension(char* buffer, size_t size)
{
    try
    {
        std::string extension;
        using helper_settings::kSoftTokenExtension;
        if (!ConfigReadGlobalValue(kSoftTokenExtension.section, kSoftTokenExtension.key, extension) ||
            extension.empty())
            extension = kSoftTokenExtension.text;
        return PathCopyIfFits(extension, buffer, size);
    }
    catch (...)
    {
        return false;
    }
}

bool HelperGetSoftTokenPath(CConfig& config, const char* name, char* path, size_t size)
{
    if (path && size)
        path[0] = 0;
    if (!name || !*name || std::strpbrk(name, "/\\"))
        return false;
    try
    {
        char root[kHelperMaxPath];
        char extension[kHelperMaxPath];
        if (!HelperGetSoftTokenRoot(config, root, sizeof root) ||
            !HelperGetSoftTokenExtension(extension, sizeof extension))
            return false;
        const std::string full = std::string(root) + name + extension;
        return full.size() < kHelperMaxPath && PathCopyIfFits(full, path, size);
    }
    catch (...)
    {
        return false;
    }
}

bool HelperGetSoftTokenPosition(CConfig& config, int position, char* buffer, size_t size)
{
    try
    {
        std::string section, path;
        return SectionName(section) && ReadPosition(config, section, position, path) &&
               PathCopyIfFits(path, buffer, size);
    }
    catch (...)
    {
        return false;
    }
}

int HelperSetSoftTokenPosition(CConfig& config, int position, const char* path)
{
    try
    {
        std::string section;
        if (!SectionName(section))
            return -1;
        const std::string key = std::to_string(position);
        const CK_RV rv = path ? config.SetString(section.c_str(), key.c_str(), path, false)
                              : config.Delete(section.c_str(), key.c_str());
        return rv == CKR_OK ? 0 : static_cast<int>(rv);
    }
    catch (...)
    {
        return -1;
    }
}

bool HelperFindSoftTokenPosition(CConfig& config, const char* path, char* buffer, size_t size)
{
    if (buffer && size)
        buffer[0] = 0;
    if (!path)
        return false;
    try
    {
        std::string wanted(path);
        PathToNativeSeparators(wanted);
        const std::string_view name = PathFileNameOf(wanted);
        std::string section, registered;
        if (!SectionName(section))
            return false;
        for (int position = 1; ReadPosition(config, section, position, registered); ++position)
            if (PathFileNameOf(registered) == name)
                return PathCopyIfFits(registered, buffer, size);
        return false;
    }
    catch (...)
    {
        return false;
    }
}
