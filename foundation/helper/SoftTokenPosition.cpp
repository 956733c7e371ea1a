/*
 * Works out where soft-token files live and keeps the numbered list of them in a configuration. A
 * path is made of a root beside the configuration file, a name and the configured extension; the
 * list's section is named after the product id, which is kept in one process-wide cache. Writing a
 * position shortens a path to a bare file name where the root allows it and reading completes it
 * again, so both directions must derive the root in the same way, through SoftTokenRoot.
 */
#include "foundation/helper/SoftTokenPosition.h"

#include "foundation/config/CConfig.h"
#include "foundation/config/ConfigLocation.h"
#include "foundation/config/ConfigValue.h"
#include "foundation/helper/CCachedText.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/HelperSeams.h"
#include "foundation/helper/HelperSettingRows.h"
#include "foundation/helper/PathText.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"
#include "platform/Environment.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
constexpr char kSectionBase[] = "SoftToken";
// Room a product id needs in the section buffer beyond its own length:
// "SoftToken ", the terminator and one to spare.
constexpr size_t kSectionRoom = 12;
// The section buffer of the position reads and writes.
constexpr size_t kPositionSectionSize = 128;
// Position keys have at most three digits.
constexpr int kLastPosition = 999;
// A product id is shorter than this.
constexpr size_t kProductIdSize = 256;
// The kept product id when none is set: one character, which counts as none.
constexpr char kNoProductId[] = "-";
constexpr char kKeychainExtension[] = ".keychain";
constexpr char kKeychainFolder[] = "Library/Keychains/";
constexpr char kTokensFolder[] = "tokens/";

// Also holds the answer that there is no product id, so a search without result is not repeated
// until the cache is reset.
CCachedText g_productId;

bool IsProductIdCharacter(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.';
}

// The environment's product id when it is one: not empty, shorter than 256
// characters and made of the characters above only.
bool EnvironmentProductId(std::string& id)
{
    const std::string variable = std::string(HelperProductPrefix()) + "productid";
    const char* value = std::getenv(variable.c_str());
    if (!value || !*value || std::strlen(value) >= kProductIdSize)
        return false;
    for (const char* c = value; *c; ++c)
        if (!IsProductIdCharacter(*c))
            return false;
    id = value;
    return true;
}

// The product id, read once; empty when there is none.
std::string ProductId()
{
    std::string kept;
    if (!g_productId.Get(kept))
    {
        std::string id;
        // The configuration is asked when the environment gives no acceptable id. Its value is
        // checked for length alone, so it may hold characters such as ';' that the environment's
        // may not.
        if (!EnvironmentProductId(id) && (!ConfigReadGlobalValue(helper_settings::kProductId.section,
                                                                 helper_settings::kProductId.key, id) ||
                                          id.size() >= kProductIdSize))
            id.clear();
        g_productId.Store(id.empty() ? std::string(kNoProductId) : id, kept);
    }
    // One character counts as none, which covers the "-" marker as well as a configured id such as
    // "7"; "AB" is returned as it is.
    return kept.size() > 1 ? kept : std::string();
}

bool IsKeychain(const char* extension)
{
    // Compares the first nine characters, so ".KEYCHAIN" and ".keychain-db" both count as
    // keychains.
    return extension && StrCompareNoCaseN(extension, kKeychainExtension, sizeof kKeychainExtension - 1) == 0;
}

// The extension of a path: from its last '.' within the file name.
std::string ExtensionOf(std::string_view path)
{
    // Without a separator find_last_of gives npos, and adding one wraps to 0, which keeps the
    // whole text. Cutting the folders off first stops a dot there from counting: "/a.b/user" has
    // no extension, "/a.b/user.tkn" has ".tkn".
    const std::string_view name = path.substr(path.find_last_of("/\\") + 1);
    const size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

// The path of the configuration's file, or of the local configuration.
bool ConfigurationPath(CConfig* config, std::string& path)
{
    if (config)
    {
        const char* own = config->GetPath();
        if (!own)
            return false;
        path = own;
        return true;
    }
    std::vector<char> local(4096);
    if (ConfigLocationLocalPath(local.data(), local.size()) != CKR_OK)
        return false;
    path = local.data();
    return true;
}

// The soft-token root for the extension, with its trailing '/'.  Only the
// callers that hand the root out or name a new file create it: turning
// entries into paths and back never makes a folder.
bool SoftTokenRoot(CConfig* config, const char* extension, bool create, std::string& root)
{
    std::string path;
    if (!ConfigurationPath(config, path))
        return false;
    PathToNativeSeparators(path);
    // A registry store or a relative path has no folder of its own.
    if (path.empty() || path[0] != '/')
        return false;
    const std::string folder = PathFolderOf(path);
    // A folder of one character is the root folder "/", which is refused.
    if (folder.size() < 2 || folder.size() >= kHelperMaxPath)
        return false;
    if (IsKeychain(extension))
    {
        // The trailing slash is dropped first, or the folder itself would come back instead of its
        // parent: "/home/u/.app/" leads to "/home/u/" and so to "/home/u/Library/Keychains/".
        const std::string parent = PathFolderOf(std::string_view(folder).substr(0, folder.size() - 1));
        if (parent.empty())
            return false;
        root = parent + kKeychainFolder;
    }
    else
    {
        root = folder + kTokensFolder;
        // The outcome of the creation does not enter the result, which tells that the path is
        // known and short enough, not that the folder exists.
        if (create && root.size() < kHelperMaxPath)
            HelperCreatePrivatePath(root.c_str());
    }
    return root.size() < kHelperMaxPath;
}

// The configured extension, with its leading '.'.
std::string ConfiguredExtension()
{
    using helper_settings::kSoftTokenExtension;
    std::string extension;
    CConfig config;
    if (config.OpenGlobal(0) == CKR_OK)
    {
        std::vector<char> text(CONFIG_VALUE_SIZE);
        if (config.GetStringVersioned(kSoftTokenExtension.section, kSoftTokenExtension.key, text.data(),
                                      text.size()) == CKR_OK)
            extension = text.data();
    }
    // The dot is added before the length is checked and counts towards it: "tkn" becomes ".tkn",
    // while 15 characters without a dot grow to 16 and give way to the default.
    if (!extension.empty() && extension[0] != '.')
        extension.insert(0, 1, '.');
    if (extension.empty() || extension.size() > static_cast<size_t>(kSoftTokenExtension.maximum))
        extension = kSoftTokenExtension.text;
    return extension;
}

bool SoftTokenPath(CConfig* config, const char* name, char* path, size_t size)
{
    if (path && size)
        path[0] = 0;
    if (!name || !*name || std::strpbrk(name, "/\\"))
        return false;
    try
    {
        // One extension both picks the root and ends the file name, so a configured ".keychain"
        // puts the file in the keychain folder.
        const std::string extension = ConfiguredExtension();
        std::string root;
        if (!SoftTokenRoot(config, extension.c_str(), true, root))
            return false;
        const std::string full = root + name + extension;
        return full.size() < kHelperMaxPath && PathCopyIfFits(full, path, size);
    }
    catch (...)
    {
        return false;
    }
}

bool PositionSection(std::string& name)
{
    // HelperSoftTokenSection asks for 12 bytes beyond the id, so product ids of up to 116
    // characters fit here; with a longer one the position functions fail.
    char section[kPositionSectionSize];
    if (!HelperSoftTokenSection(section, sizeof section, nullptr, 0))
        return false;
    name = section;
    return true;
}

bool IsPosition(int position)
{
    return position >= 1 && position <= kLastPosition;
}

// The registered path of a position, completed; false when the position is
// empty or its entry cannot be completed.
bool ReadPosition(CConfig& config, const std::string& section, int position, std::string& path)
{
    // This check also ends a walk that finds all 999 positions filled.
    if (!IsPosition(position))
        return false;
    std::vector<char> text(CONFIG_VALUE_SIZE);
    if (config.GetString(section.c_str(), std::to_string(position).c_str(), text.data(), text.size(),
                         false) != CKR_OK ||
        !text[0])
        return false;
    // Expanded, a stored text longer than a path is no path.
    char expanded[kHelperMaxPath];
    const uint32_t needed = ExpandEnvironmentStrings(text.data(), expanded, sizeof expanded);
    if (!needed || needed > sizeof expanded)
        return false;
    path = expanded;
    PathToNativeSeparators(path);
    std::vector<char> entry(path.begin(), path.end());
    // A bare name grows by the root, which is shorter than kHelperMaxPath, so the completed path
    // fits this room.
    entry.resize(path.size() + kHelperMaxPath + 1, 0);
    // Text that expanded to nothing is refused here, so such a position reads as empty.
    if (!HelperSoftTokenEntryToPath(&config, entry.data(), entry.size()))
        return false;
    path = entry.data();
    return true;
}
} // namespace

bool HelperGetProductId(char* buffer, size_t size)
{
    if (buffer && size)
        buffer[0] = 0;
    try
    {
        const std::string id = ProductId();
        return !id.empty() && PathCopyIfFits(id, buffer, size);
    }
    catch (...)
    {
        return false;
    }
}

void HelperResetProductIdCache()
{
    g_productId.Reset();
}

bool HelperSoftTokenSection(char* section, size_t sectionSize, char* productId, size_t productIdSize)
{
    if (section && sectionSize)
        section[0] = 0;
    if (productId && productIdSize)
        productId[0] = 0;
    try
    {
        const std::string id = ProductId();
        if (section)
        {
            // An id "AB1" needs a buffer of 15 bytes, though "SoftToken AB1" and its terminator
            // take 14.
            if (id.size() + kSectionRoom > sectionSize)
                return false;
            const std::string name = id.empty() ? std::string(kSectionBase) : kSectionBase + (" " + id);
            if (!PathCopyIfFits(name, section, sectionSize))
                return false;
        }
        if (productId)
        {
            // For an id "X1;77" the section is named after the whole id, "SoftToken X1;77", and
            // the part is "77".
            const size_t semicolon = id.find(';');
            if (!PathCopyIfFits(semicolon == std::string::npos ? id : id.substr(semicolon + 1), productId,
                                productIdSize))
                return false;
        }
        return true;
    }
    catch (...)
    {
        return false;
    }
}

bool HelperGetSoftTokenExtension(char* buffer, size_t size)
{
    if (buffer && size)
        buffer[0] = 0;
    try
    {
        return PathCopyIfFits(ConfiguredExtension(), buffer, size);
    }
    catch (...)
    {
        return false;
    }
}

bool HelperGetSoftTokenRoot(CConfig* config, const char* extension, char* folder, size_t size)
{
    if (folder && size)
        folder[0] = 0;
    try
    {
        // The configured text sits in a local of the whole block, because extension points into it
        // until the root is built.
        const std::string configured = extension ? std::string() : ConfiguredExtension();
        if (!extension)
            extension = configured.c_str();
        std::string root;
        if (!SoftTokenRoot(config, extension, true, root) || !PathCopyIfFits(root, folder, size))
        {
            TraceWrite("Helper - Failed to get app data root");
            return false;
        }
        TraceWrite("Helper - Soft token root '%s'", root.c_str());
        return true;
    }
    catch (...)
    {
        return false;
    }
}

bool HelperGetSoftTokenPath(const char* name, char* path, size_t size)
{
    return SoftTokenPath(nullptr, name, path, size);
}

bool HelperGetSoftTokenPath(CConfig& config, const char* name, char* path, size_t size)
{
    return SoftTokenPath(&config, name, path, size);
}

void HelperSoftTokenPathToEntry(CConfig* config, char* path)
{
    if (!path || !*path)
        return;
    try
    {
        const std::string_view text(path);
        std::string root;
        // The root follows from the path's own extension, so a keychain file is compared with the
        // keychain folder and other files with "tokens/". A path no longer than the root has no
        // file name to store.
        if (!SoftTokenRoot(config, ExtensionOf(text).c_str(), false, root) || root.size() >= text.size() ||
            text.compare(0, root.size(), root) != 0)
            return;
        const std::string_view rest = text.substr(root.size());
        // With the root "/h/u/.app/tokens/", the path "/h/u/.app/tokens/a.tkn" becomes "a.tkn",
        // but "/h/u/.app/tokens/x/a.tkn" stays whole, because an entry with a separator is not
        // completed when read.
        if (rest.find_first_of("/\\") != std::string_view::npos)
            return;
        std::memmove(path, path + root.size(), rest.size() + 1);
    }
    catch (...)
    {
    }
}

bool HelperSoftTokenEntryToPath(CConfig* config, char* entry, size_t capacity)
{
    if (!entry || !*entry)
        return false;
    // Text with a folder part is taken as a complete path and left unchanged, even when it is
    // relative.
    if (std::strpbrk(entry, "/\\"))
        return true;
    try
    {
        std::string root;
        const size_t length = std::strlen(entry);
        // The strict limit leaves a byte for the terminator: a root of 17 characters and "a.tkn"
        // need a capacity of 23.
        if (!SoftTokenRoot(config, ExtensionOf(entry).c_str(), false, root) ||
            root.size() + length >= capacity)
            return false;
        // The name moves up with its terminator before the root is copied over its old place; the
        // other order would overwrite it.
        std::memmove(entry + root.size(), entry, length + 1);
        std::memcpy(entry, root.data(), root.size());
        return true;
    }
    catch (...)
    {
        return false;
    }
}

bool HelperGetSoftTokenPosition(CConfig& config, int position, char* buffer, size_t size)
{
    if (buffer && size)
        buffer[0] = 0;
    try
    {
        std::string section, path;
        return PositionSection(section) && ReadPosition(config, section, position, path) &&
               PathCopyIfFits(path, buffer, size);
    }
    catch (...)
    {
        return false;
    }
}

int HelperSetSoftTokenPosition(CConfig& config, int position, const char* path)
{
    if (!IsPosition(position))
        return static_cast<int>(CKR_ARGUMENTS_BAD);
    try
    {
        std::string section;
        if (!PositionSection(section))
            return static_cast<int>(CKR_FUNCTION_FAILED);
        // An empty value ends a walk at this position: later ones stay stored, but
        // HelperFindSoftTokenPosition does not reach them until it is filled again.
        const std::string value = path ? path : "";
        // The conversion works in place and shortens the text or leaves it, so a copy of the same
        // length is enough.
        std::vector<char> entry(value.c_str(), value.c_str() + value.size() + 1);
        HelperSoftTokenPathToEntry(&config, entry.data());
        return static_cast<int>(
            config.SetString(section.c_str(), std::to_string(position).c_str(), entry.data(), false));
    }
    catch (...)
    {
        return static_cast<int>(CKR_FUNCTION_FAILED);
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
        // A view into wanted, which therefore must not change while the walk runs.
        const std::string_view name = PathFileNameOf(wanted);
        std::string section, registered;
        if (!PositionSection(section))
            return false;
        // The walk ends at the first position that cannot be read, whether empty or not
        // completable. The first equal file name decides: "/a/user.tkn" finds a registered
        // "/b/user.tkn", and the result is false if that path does not fit.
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
