/*
 * Answers questions about the machine and the running process: which list item applies to a
 * program, whether dialogs can be shown, which versions of crypto providers and browsers are
 * present, and how much time has passed. The functions largely stand alone and read their settings
 * anew at each call. State that outlasts a call is the replaceable desktop check, which
 * HelperCanShowUserInterface consults, the OpenSSL library name and the mark that the virtualized
 * locations were logged.
 */
#include "foundation/helper/SystemInfo.h"

#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/helper/ApplicationPath.h"
#include "foundation/helper/BrowserFolders.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/HelperSettingRows.h"
#include "foundation/helper/OsVersion.h"
#include "foundation/helper/PathText.h"
#include "foundation/helper/Pattern.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/ProtectedMode.h"
#include "foundation/helper/RegistryHelper.h"
#include "foundation/trace/Trace.h"
#include "platform/CryptoApi.h"
#include "platform/Security.h"
#include "platform/UiDialog.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace
{
constexpr size_t kPath = 260;
// Null stands for DefaultDesktopVisible. It is atomic, so one thread may replace it while another
// asks.
std::atomic<DesktopVisibleFunction> g_desktop{nullptr};

char Fold(char c)
{
    // Folds ASCII letters alone, so the result does not depend on the locale, and other bytes must
    // match exactly.
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool StartsNoCase(const std::string& text, const std::string& start)
{
    if (text.size() < start.size())
        return false;
    for (size_t i = 0; i < start.size(); ++i)
        if (Fold(text[i]) != Fold(start[i]))
            return false;
    return true;
}

bool EqualsNoCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && StartsNoCase(a, b);
}

// Reads a decimal or "0x" hex number; false when it has no digits.
bool ReadNumber(const std::string& text, uint32_t* number)
{
    // The base is fixed here, so "010" is ten and not octal, and "0x1F" is 31. Reading stops at
    // the first character that is no digit: "5abc" gives 5, while "0xzz" has no digits and fails.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* digits = text.c_str() + (hex ? 2 : 0);
    char* end = nullptr;
    const unsigned long value = std::strtoul(digits, &end, hex ? 16 : 10);
    if (end == digits)
        return false;
    *number = uint32_t(value);
    return true;
}

// A display is present and the dialogs' GTK backend loads for it; or the
// process shows its dialogs on the headless backend, whose scripted person
// sees every one.
bool DefaultDesktopVisible()
{
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const bool displayPresent = (display && *display) || (wayland && *wayland);
    const char* backend = UiDialogBackendName();
    return std::strcmp(backend, "headless") == 0 || (displayPresent && std::strcmp(backend, "gtk") == 0);
}

bool FileExists(const char* path)
{
    struct stat info;
    // stat follows symbolic links, so a link to a regular file counts, while a folder does not.
    return stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

// A text value below HKEY_LOCAL_MACHINE; empty when missing.
std::string MachineString(const char* key, const char* name)
{
    char value[kPath] = "";
    uint32_t size = sizeof value;
    if (RegistryGetString(HKEY_LOCAL_MACHINE, key, name, value, &size) != ERROR_SUCCESS)
        value[0] = 0;
    return value;
}

// The name of the last folder of a path that ends in a separator.
std::string LastFolderName(const std::string& folder)
{
    // Trailing separators are skipped before the last remaining one is searched:
    // "/opt/chrome/120/" gives "120".
    size_t end = folder.size();
    while (end > 0 && (folder[end - 1] == '/' || folder[end - 1] == '\\'))
        --end;
    const size_t start = folder.find_last_of("/\\", end ? end - 1 : 0);
    return folder.substr(start == std::string::npos ? 0 : start + 1,
                         end - (start == std::string::npos ? 0 : start + 1));
}

void LogBrowsers()
{
    const std::string explorer =
        MachineString("SOFTWARE\\Microsoft\\Internet Explorer", "Version") + " (" +
        MachineString("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", "MinorVersion") +
        ")";
    TraceWrite("Info - Internet Explorer %s", explorer.c_str());
    // Indexed by browser number, so the order must follow that numbering; a null line leaves the
    // browser out of the log. The texts take the version first and the folder second.
    static const char* const kLines[kNetscapeBrowserCount] = {
        "Info - Netscape %s '%s'",    "Info - Netscape %s '%s'", "Info - Netscape %s '%s'",
        "Info - Mozilla %s '%s'",     "Info - FireFox %s '%s'",  nullptr,
        "Info - Thunderbird %s '%s'",
    };
    char folder[kPath];
    for (int browser = 0; browser < kNetscapeBrowserCount; ++browser)
    {
        if (!kLines[browser] || !NetscapeGetInstallDirectory(browser, folder, sizeof folder))
            continue;
        const std::string version = MachineString(NetscapeBrowserKey(browser), "CurrentVersion");
        TraceWrite(kLines[browser], version.c_str(), folder);
    }
    for (bool perUser : {false, true})
        if (NetscapeGetChromeDirectory(perUser, folder, sizeof folder))
            TraceWrite("Info - Chrome %s '%s'", LastFolderName(folder).c_str(), folder);
}
} // namespace

bool HelperMatchApplication(const char* programPath, const char* list, uint32_t* number)
{
    if (!list)
        return false;
    try
    {
        std::string program;
        if (programPath && *programPath)
            program = programPath;
        else
        {
            char own[kPath] = "";
            if (!HelperGetApplicationPath(own, sizeof own))
                return false;
            program = own;
        }
        const size_t slash = program.find_last_of('/');
        const std::string file = slash == std::string::npos ? program : program.substr(slash + 1);
        const std::string items(list);
        size_t begin = 0;
        // Items have the form pattern,number and are separated by ';'. For the program
        // "/opt/x/tool" the list "app,1;/opt/x/,0x2;*,3" gives 2: the first item differs from the
        // file name, the second is the start of the path, and the third is not reached.
        while (begin < items.size())
        {
            size_t end = items.find(';', begin);
            if (end == std::string::npos)
                end = items.size();
            const std::string item = items.substr(begin, end - begin);
            begin = end + 1;
            const size_t comma = item.find(',');
            // An item without a comma, or with a pattern too long for the buffer, is passed over
            // and the search goes on.
            if (comma == std::string::npos || comma >= kPath)
                continue;
            char pattern[kPath];
            std::memcpy(pattern, item.data(), comma);
            pattern[comma] = 0;
            HelperExpandPath(pattern, sizeof pattern, false);
            const std::string expanded(pattern);
            bool match;
            // The kind of pattern is decided after expansion, which may bring in a folder. With a
            // separator it is compared with the start of the full path, without one with the whole
            // file name; neither comparison heeds the case of ASCII letters.
            if (expanded.find_first_of("/\\") != std::string::npos)
                match = StartsNoCase(program, expanded);
            else if (expanded == "*")
                match = true;
            else
                match = EqualsNoCase(file, expanded);
            if (!match)
                continue;
            uint32_t value = 0;
            // A matching item without a readable number does not end the search. The caller's
            // number is set just before true is returned, so it keeps its value otherwise.
            if (!ReadNumber(item.substr(comma + 1), &value))
                continue;
            if (number)
                *number = value;
            return true;
        }
    }
    catch (...)
    {
    }
    return false;
}

bool HelperCanShowUserInterface()
{
    bool show = true;
    {
        char list[helper_settings::kNoUserInterface.room] = "";
        CConfig config;
        // When the global configuration cannot be opened no list is consulted, not even the
        // built-in text, and the desktop check alone decides.
        if (config.OpenGlobal(0) == CKR_OK)
        {
            using helper_settings::kNoUserInterface;
            if (config.GetString(kNoUserInterface.section, kNoUserInterface.key, list, sizeof list, false) !=
                    CKR_OK ||
                !list[0])
                std::snprintf(list, sizeof list, "%s", kNoUserInterface.text);
            if (HelperMatchProcessList(nullptr, list))
                show = false;
        }
    }
    if (show)
    {
        // Loaded once, so that a change by another thread between the test and the call cannot
        // leave a null pointer to call.
        DesktopVisibleFunction visible = g_desktop.load();
        if (!(visible ? visible() : DefaultDesktopVisible()))
        {
            TraceWrite("Helper - Not able to show user interface");
            show = false;
        }
    }
    TraceWrite("Helper - User interface %s", show ? "ON" : "OFF");
    return show;
}

void HelperSetDesktopVisibleFunction(DesktopVisibleFunction function)
{
    // The function must stay callable until it is replaced; null brings the built-in check back.
    g_desktop.store(function);
}

bool HelperGetCompanionProgramPath(char* buffer, size_t size)
{
    if (!buffer || !size)
        return false;
    buffer[0] = 0;
    char folder[kPath] = "";
    CConfig config;
    if (config.OpenLocalGlobal(0) != CKR_OK ||
        !CSettingsReader(&config).Text(helper_settings::kInstallDirectory, folder, sizeof folder))
        return false;
    std::string path(folder);
    if (path.back() != '/' && path.back() != '\\')
        path += '/';
    path += ProductIdentityPrefix();
    path += "xcmt";
    // The path is handed out when it fits with its terminator and names an existing regular file;
    // otherwise the buffer stays empty.
    if (path.size() >= size || !FileExists(path.c_str()))
        return false;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return true;
}

bool HelperOpenSslGeneratorInfo(uint32_t* version, char* text, size_t size)
{
    static std::once_flag once;
    static char library[kPath] = "";
    // The library name is read once per process, so a later change of the setting has no effect.
    // call_once also makes other threads wait until the name is complete.
    std::call_once(once,
                   []
                   {
                       CConfig config;
                       const bool open = config.OpenLocalGlobal(0) == CKR_OK;
                       CSettingsReader(open ? &config : nullptr)
                           .Text(helper_settings::kOpenSslLibrary, library, sizeof library);
                   });
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return false;
    // The 1.0 names first, then the names of OpenSSL 1.1 and later.
    typedef unsigned long (*NumberFunction)();
    typedef const char* (*TextFunction)(int);
    auto number = reinterpret_cast<NumberFunction>(dlsym(handle, "SSLeay"));
    auto versionText = reinterpret_cast<TextFunction>(dlsym(handle, "SSLeay_version"));
    // The two functions are taken as a pair: if one of the older names is missing, both are looked
    // up anew, so number and text come from the same naming.
    if (!number || !versionText)
    {
        number = reinterpret_cast<NumberFunction>(dlsym(handle, "OpenSSL_version_num"));
        versionText = reinterpret_cast<TextFunction>(dlsym(handle, "OpenSSL_version"));
    }
    bool ok = false;
    if (number && versionText)
    {
        const uint32_t value = uint32_t(number());
        // 0 asks for the version text under both namings. The answer lies in the library's memory,
        // so it is traced and copied before dlclose.
        const char* answer = versionText(0);
        if (!answer)
            answer = "";
        TraceWrite("Helper - OpenSSL generator '%s' 0x%.8X", answer, value);
        if (version)
            *version = value;
        // At most 63 characters and the terminator are written, even into a larger buffer.
        if (text && size)
            std::snprintf(text, size < 64 ? size : 64, "%s", answer);
        ok = true;
    }
    dlclose(handle);
    return ok;
}

bool HelperCryptoApiGeneratorInfo(uint32_t* version, char* text, size_t size)
{
    const char* container = ProductIdentityPrefix();
    HCRYPTPROV provider = 0;
    // A key container left under this name would make the creation below fail, so it is deleted
    // first. The result is ignored, because a missing container is just as good.
    CryptAcquireContextA(&provider, container, nullptr, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
    if (!CryptAcquireContextA(&provider, container, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET))
        return false;
    uint32_t number = 0;
    uint32_t length = sizeof number;
    char name[65] = "";
    // One byte less than the buffer holds is offered, which leaves the last one for the terminator
    // set below.
    uint32_t nameLength = 64;
    const bool ok =
        CryptGetProvParam(provider, PP_VERSION, reinterpret_cast<uint8_t*>(&number), &length, 0) &&
        CryptGetProvParam(provider, PP_NAME, reinterpret_cast<uint8_t*>(name), &nameLength, 0);
    // Released before the result is looked at, so a failed query gives the provider back too.
    CryptReleaseContext(provider, 0);
    if (!ok)
        return false;
    name[64] = 0;
    TraceWrite("Helper - CryptoAPI generator '%s' 0x%.4X", name, number);
    if (version)
        *version = number;
    if (text && size)
        std::snprintf(text, size < 65 ? size : 65, "%s", name);
    return true;
}

void HelperLogSystemInfo()
{
    char name[192] = "";
    if (HelperGetWindowsName(name, sizeof name))
        TraceWrite("Info - %s", name);
    {
        char build[256] = "";
        CConfig config;
        if (config.OpenGlobal(0) == CKR_OK &&
            CSettingsReader(&config).Text(helper_settings::kInstallBuild, build, sizeof build))
        {
            char product[128] = "";
            TraceWrite("Info - '%s' package '%s'", GetProductName(product, sizeof product), build);
        }
    }
    try
    {
        LogBrowsers();
    }
    catch (...)
    {
    }
    static std::once_flag once;
    // The lines above are written at each call, these once per process, and on the NT platform
    // from version 6 on.
    std::call_once(
        once,
        []
        {
            OsVersionInfo version;
            if (!HelperGetOsVersion(version) || version.platformId != kOsPlatformNt || version.major < 6)
                return;
            const std::string sid = SecurityCurrentUserSid();
            TraceWrite("Helper - Virtualized 'HKEY_USERS\\%s'", (sid + "_Classes\\VirtualStore").c_str());
            char folder[kHelperMaxPath * 2];
            size_t rootLength = 0;
            if (HelperGetVirtualizedPath("", folder, sizeof folder, &rootLength) &&
                rootLength < sizeof folder)
            {
                // Cuts the path back to its root part; the check above keeps this write inside the
                // buffer.
                folder[rootLength] = 0;
                TraceWrite("Helper - Virtualized '%s'", folder);
            }
        });
}

bool HelperFormatUtcTimeStamp(time_t when, char* buffer, size_t size)
{
    // Fourteen digits, the 'Z' and the terminator make 16 bytes: time 0 gives "19700101000000Z".
    if (!buffer || size < 16)
        return false;
    tm utc{};
    if (!gmtime_r(&when, &utc))
        return false;
    std::snprintf(buffer, size, "%.4u%.2u%.2u%.2u%.2u%.2uZ", unsigned(utc.tm_year + 1900) % 10000,
                  unsigned(utc.tm_mon + 1), unsigned(utc.tm_mday), unsigned(utc.tm_hour),
                  unsigned(utc.tm_min), unsigned(utc.tm_sec));
    return true;
}

bool HelperUtcTimeStamp(char* buffer, size_t size)
{
    return HelperFormatUtcTimeStamp(std::time(nullptr), buffer, size);
}

uint32_t HelperMillisecondsSinceAt(uint32_t start, uint64_t nowMilliseconds)
{
    // The milliseconds since midnight UTC. start must be on the same scale, below 86400000.
    const uint32_t now = uint32_t(nowMilliseconds / 1000 % 86400 * 1000 + nowMilliseconds % 1000);
    // A now below start means that midnight has passed: start 86399000 and now 1000 give 2000.
    // Whole days are not seen, so a span of 25 hours comes out as one hour.
    return now >= start ? now - start : now + 86400000u - start;
}

uint32_t HelperMillisecondsSince(uint32_t start)
{
    using namespace std::chrono;
    // The wall clock is needed because start is a time of day; setting the clock in between shifts
    // the result.
    const auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return HelperMillisecondsSinceAt(start, uint64_t(now));
}

void StrStripDevicePrefix(char* text, bool onlyWithParenthesis)
{
    if (!text || std::strncmp(text, "\\\\.\\", 4) != 0)
        return;
    const size_t length = std::strlen(text);
    // The prefix found above means at least four characters, so there is a last one to read.
    if (onlyWithParenthesis && text[length - 1] != ')')
        return;
    // The part between the prefix and the next backslash goes as well: "\\.\pipe\Reader (1)"
    // becomes "Reader (1)". If that part is empty, or no text follows it, nothing is changed.
    const char* separator = std::strchr(text + 4, '\\');
    if (!separator || separator == text + 4 || separator[1] == 0)
        return;
    std::memmove(text, separator + 1, std::strlen(separator + 1) + 1);
}
