/*
 * Finds browser install folders by following registry values from a browser's key to its folder.
 * The Netscape family is read through a version subkey, Chrome by searching its updater's subkeys
 * for an uninstall path. Both clear the caller's buffer first and fill it only with a folder that
 * fits whole, so a failure leaves an empty text.
 */
#include "foundation/helper/BrowserFolders.h"

#include "foundation/helper/FileServices.h"
#include "foundation/helper/RegistryHelper.h"
#include "platform/CRegKey.h"
#include "platform/Registry.h"

#include <cstring>
#include <string>

namespace
{
constexpr size_t kPath = 260;

// Indexed by NetscapeBrowser, so the order must follow that enum.
const char* const kBrowserKeys[kNetscapeBrowserCount] = {
    "SOFTWARE\\Netscape\\Netscape Navigator", "SOFTWARE\\Netscape\\Netscape",
    "SOFTWARE\\Netscape\\Netscape Browser",   "SOFTWARE\\mozilla.org\\Mozilla",
    "SOFTWARE\\Mozilla\\Mozilla Firefox",     "SOFTWARE\\Mozilla\\Mozilla Firefox ESR",
    "SOFTWARE\\Mozilla\\Mozilla Thunderbird",
};

bool ReadString(HKEY root, const std::string& key, const char* name, std::string& value)
{
    char buffer[kPath];
    uint32_t size = sizeof buffer;
    // An empty value counts as missing, so on success the text has at least one character;
    // NetscapeGetInstallDirectory relies on this when it looks at the last one.
    if (RegistryGetString(root, key.c_str(), name, buffer, &size) != ERROR_SUCCESS || !buffer[0])
        return false;
    value = buffer;
    return true;
}

bool CopyOut(const std::string& text, char* out, size_t size)
{
    // The size includes the terminator: a folder of 259 characters fits a buffer of 260, one of
    // 260 does not.
    if (text.size() >= size)
        return false;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}

// The text up to and including the separator before an "Installer" folder
// ("\Installer\" as registered on the system this came from, or with "/").
bool CutBeforeInstaller(const std::string& path, std::string& folder)
{
    // Goes on after a match that is not a whole folder name, such as "InstallerTool".
    // "C:\App\120.0\Installer\setup.exe" gives "C:\App\120.0\".
    for (size_t at = path.find("Installer"); at != std::string::npos; at = path.find("Installer", at + 1))
    {
        // 9 is the length of "Installer".
        const size_t end = at + 9;
        if (at > 0 && IsSeparator(path[at - 1]) && end < path.size() && IsSeparator(path[end]))
        {
            folder = path.substr(0, at);
            return true;
        }
    }
    return false;
}
} // namespace

const char* NetscapeBrowserKey(int browser)
{
    return browser >= 0 && browser < kNetscapeBrowserCount ? kBrowserKeys[browser] : nullptr;
}

bool NetscapeGetInstallDirectory(int browser, char* folder, size_t size)
{
    if (!folder || !size)
        return false;
    folder[0] = 0;
    const char* key = NetscapeBrowserKey(browser);
    if (!key)
        return false;
    try
    {
        std::string version;
        if (!ReadString(HKEY_LOCAL_MACHINE, key, "CurrentVersion", version))
            return false;
        // "78.0 ESR" becomes "78.0", so the key read next ends in "Mozilla Firefox ESR\78.0\Main".
        if (browser == kFirefoxEsr)
        {
            const size_t esr = version.find(" ESR");
            if (esr != std::string::npos)
                version.erase(esr, 4);
        }
        const std::string main = std::string(key) + "\\" + version + "\\Main";
        std::string program, directory;
        // The order matters: program has to be read before its binary type can be tested. The
        // program only serves as this test; the result comes from directory.
        if (!ReadString(HKEY_LOCAL_MACHINE, main, "PathToExe", program) ||
            !ReadString(HKEY_LOCAL_MACHINE, main, "Install Directory", directory) ||
            !HelperGetBinaryType(program.c_str()))
            return false;
        if (!IsSeparator(directory.back()))
            directory += '/';
        return CopyOut(directory, folder, size);
    }
    catch (...)
    {
        folder[0] = 0;
        return false;
    }
}

bool NetscapeGetChromeDirectory(bool perUser, char* folder, size_t size)
{
    if (!folder || !size)
        return false;
    folder[0] = 0;
    try
    {
        char program[kPath];
        // When the calling program's path cannot be found, the search goes on.
        if (HelperCallingProgramPath(program, sizeof program) && HelperGetBinaryType(program))
            return false;
        const HKEY root = perUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
        const std::string base = "SOFTWARE\\Google\\Update\\ClientState";
        CRegKey state;
        if (RegOpenKeyExA(root, base.c_str(), 0, KEY_READ, state.Out()) != ERROR_SUCCESS)
            return false;
        for (uint32_t index = 0;; ++index)
        {
            char name[kPath];
            // Set anew on each pass, because RegEnumKeyExA replaces it with the length of the name
            // it returned.
            uint32_t length = sizeof name;
            const int32_t rc =
                RegEnumKeyExA(state.Get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
            if (rc == ERROR_NO_MORE_ITEMS)
                return false;
            if (rc != ERROR_SUCCESS)
                continue;
            std::string uninstall, found;
            // The first subkey with a usable path decides: if its folder does not fit, the result
            // is false and later subkeys are not tried.
            if (ReadString(root, base + "\\" + name, "UninstallString", uninstall) &&
                CutBeforeInstaller(uninstall, found))
                return CopyOut(found, folder, size);
        }
    }
    catch (...)
    {
        folder[0] = 0;
        return false;
    }
}
