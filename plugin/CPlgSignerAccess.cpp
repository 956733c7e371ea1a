// The page's access mode: decided once per engine from the calling program
// ([Plugin] Allowed, or the install folder for the system's own programs
// on local pages) and the page's origin ([AllowedServers] of the global
// configuration, then the user's own [AllowedServers] entries or a yes/no
// question), and kept for the engine's life.  While the certificate mover
// is not running every page is paused, and that is decided anew each time.
#include "plugin/CPlgSigner.h"

#include "dialogs/MessageBox.h"
#include "foundation/config/CConfig.h"
#include "foundation/helper/ApplicationPath.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/NumberParse.h"
#include "foundation/helper/PathText.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/SystemInfo.h"
#include "foundation/helper/TempState.h"
#include "foundation/language/Language.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace
{

const char kServersSection[] = "AllowedServers";
// Room of [Plugin] Allowed, terminator included.
constexpr size_t kAllowedRoom = 0x28100;
// Longest [AllowedServers] key that counts, in characters.
constexpr size_t kServerKeyMax = 63;
// The question: "Site %s would like to use %s. ..."
constexpr uintptr_t kQuestionText = 2211;
constexpr int kAnswerYes = 6;

bool IsFilePage(const char* origin)
{
    return StrCompareNoCaseN(origin, "file://", 7) == 0;
}

// A configuration value that is a number as a whole: decimal with an
// optional '-', or "0x" and hex digits.
bool ReadsAsNumber(const char* text, int* number)
{
    const char* p = text;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && p[2])
    {
        for (p += 2; *p; ++p)
            if (!std::isxdigit(static_cast<unsigned char>(*p)))
                return false;
    }
    else
    {
        if (*p == '-')
            ++p;
        if (!*p)
            return false;
        for (; *p; ++p)
            if (*p < '0' || *p > '9')
                return false;
    }
    *number = StrToInt(text);
    return true;
}

bool ReadNumber(CConfig& config, const char* section, const char* key, int* number)
{
    char value[64] = {};
    return config.GetString(section, key, value, sizeof value, false) == CKR_OK &&
           ReadsAsNumber(value, number);
}

// The language text with its "%s" replaced in turn by the arguments; no
// other conversion is made, so neither text can act as a format.
std::string FormatText(const char* format, const char* first, const char* second)
{
    std::string text;
    const char* arguments[2] = {first, second};
    int next = 0;
    for (const char* p = format; *p; ++p)
    {
        if (p[0] == '%' && p[1] == 's' && next < 2)
        {
            text += arguments[next++];
            ++p;
        }
        else if (p[0] == '%' && p[1] == '%')
        {
            text += '%';
            ++p;
        }
        else
            text += *p;
    }
    return text;
}

// An origin that can be stored as a key of its own in a configuration
// file: no control bytes, and no '=' that would move the key's end.
bool IsStorableOrigin(const char* origin)
{
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(origin); *p; ++p)
        if (*p < 0x20 || *p == '=')
            return false;
    return *origin != 0;
}

} // namespace

int CPlgSigner::CombineAccessModes(int a, int b, bool restrictive)
{
    static const int kPermissive[] = {PLG_MODE_ALL, PLG_MODE_USE, PLG_MODE_LOCAL, PLG_MODE_ASK,
                                      PLG_MODE_BLOCKED};
    static const int kRestrictive[] = {PLG_MODE_BLOCKED, PLG_MODE_ASK, PLG_MODE_LOCAL, PLG_MODE_USE,
                                       PLG_MODE_ALL};
    for (int mode : restrictive ? kRestrictive : kPermissive)
        if (mode == a || mode == b)
            return mode;
    return PLG_MODE_UNDECIDED;
}

bool CPlgSigner::MatchAllowedServer(const char* origin, const char* pattern)
{
    if (!origin || !pattern)
        return false;
    const char* patternHost = std::strstr(pattern, "://");
    const char* originHost = std::strstr(origin, "://");
    if (!patternHost || !originHost)
        return false;
    patternHost += 3;
    originHost += 3;
    // The scheme parts, "://" included.
    const size_t scheme = static_cast<size_t>(originHost - origin);
    if (static_cast<size_t>(patternHost - pattern) != scheme ||
        StrCompareNoCaseN(origin, pattern, scheme) != 0)
        return false;
    std::string host = originHost;
    // A pattern without a port matches the origin on every port.
    if (!std::strchr(patternHost, ':'))
        host = host.substr(0, host.find(':'));
    const std::string full = host;
    std::string text = patternHost;
    if (!text.empty() && text[0] == '*')
    {
        text.erase(0, 1);
        if (host.size() >= text.size())
            host = host.substr(host.size() - text.size());
    }
    if (StrCompareNoCase(host.c_str(), text.c_str()) == 0)
        return true;
    // "*.domain" names the domain itself too.
    return !text.empty() && text[0] == '.' && full.size() + 1 == text.size() &&
           StrCompareNoCase(full.c_str(), text.c_str() + 1) == 0;
}

bool CPlgSigner::GetApplicationAccessMode(CConfig& config, const char* origin, int* mode)
{
    std::unique_ptr<char[]> allowed(new (std::nothrow) char[kAllowedRoom]);
    if (!allowed)
        return false;
    if (config.GetString("Plugin", "Allowed", allowed.get(), kAllowedRoom, false) != CKR_OK)
        allowed[0] = 0;
    uint32_t number = 0;
    if (HelperMatchApplication(nullptr, allowed.get(), &number) && number <= PLG_MODE_USE)
    {
        *mode = static_cast<int>(number);
        return true;
    }
    if (origin && !IsFilePage(origin))
        return false;
    // Local pages (and hosts without a page) in the system's own programs.
    char program[kHelperMaxPath] = {};
    char folder[kHelperMaxPath] = {};
    if (!HelperGetApplicationPath(program, sizeof program) || !GetInstallDirectory(folder, sizeof folder))
        return false;
    const size_t length = std::strlen(folder);
    if (std::strlen(program) > length && StrCompareNoCaseN(program, folder, length) == 0)
    {
        *mode = PLG_MODE_ALL;
        return true;
    }
    return false;
}

int CPlgSigner::GetPageAccessMode(const char* origin)
{
    int mode = PLG_MODE_BLOCKED;
    if (!HelperIsMoverActive())
        mode = PLG_MODE_PAUSE;
    else if (AccessCachedMode() != PLG_MODE_UNDECIDED)
        return AccessCachedMode();
    else
    {
        CConfig global;
        if (global.OpenGlobal(0) == CKR_OK)
        {
            if (!GetApplicationAccessMode(global, origin, &mode))
                mode = PLG_MODE_BLOCKED;
            if (origin && !IsFilePage(origin))
            {
                int server = PLG_MODE_BLOCKED;
                char key[CONFIG_NAME_MAX + 1];
                uint32_t index = 0;
                while (global.EnumEntries(true, kServersSection, key, sizeof key, &index) == CKR_OK)
                {
                    int value = 0;
                    // A longer key is left out: it would be read cut, and name
                    // another origin than the one written.
                    if (std::strlen(key) <= kServerKeyMax && MatchAllowedServer(origin, key) &&
                        ReadNumber(global, kServersSection, key, &value))
                        server = CombineAccessModes(value, server, false);
                }
                mode = CombineAccessModes(mode, server, true);
            }
            if (mode == PLG_MODE_LOCAL)
            {
                CConfig local;
                int value = 0;
                if (origin && local.OpenLocal(0, false) == CKR_OK &&
                    ReadNumber(local, kServersSection, origin, &value) && value != 0)
                    mode = PLG_MODE_USE;
            }
            if (mode == PLG_MODE_LOCAL || mode == PLG_MODE_ASK)
            {
                const bool remember = mode == PLG_MODE_LOCAL;
                char format[512] = {};
                char product[128] = {};
                LanguageGetString(kQuestionText, format, sizeof format);
                GetProductName(product, sizeof product);
                const std::string question = FormatText(format, origin ? origin : "", product);
                if (MessageBoxQuestion(question.c_str()) == kAnswerYes)
                {
                    mode = PLG_MODE_USE;
                    CConfig local;
                    if (remember && origin && IsStorableOrigin(origin) && local.OpenLocal(1, false) == CKR_OK)
                    {
                        local.SetUInt(kServersSection, origin, PLG_MODE_USE);
                        local.Close(true);
                    }
                }
                else
                    mode = PLG_MODE_BLOCKED;
            }
            global.Close(true);
            AccessCacheMode(mode);
        }
    }
    switch (mode)
    {
    case PLG_MODE_BLOCKED:
    case PLG_MODE_ALL:
    case PLG_MODE_USE:
    case PLG_MODE_PAUSE:
        break;
    case PLG_MODE_UNDECIDED:
        TraceWrite("Plg - Access type not available");
        mode = PLG_MODE_BLOCKED;
        break;
    default:
        TraceWrite("Plg - Bad access type 0x%.8X", static_cast<unsigned>(mode));
        mode = PLG_MODE_BLOCKED;
        break;
    }
    static const char* const kWords[] = {"blocked", "all", "use", nullptr, nullptr, "pause"};
    TraceWrite("Plg - Access mode '%s'", kWords[mode]);
    return mode;
}

bool CPlgSigner::IsPageAllowed(int* mode)
{
    const int decided = GetPageAccessMode(AccessOrigin());
    if (mode)
        *mode = decided;
    // Every page not allowed everything has its PIN asked for every
    // signature: a session that another program logged in is not its to
    // use.
    if (decided != PLG_MODE_ALL)
        m_flags |= kPlgFlagDialog;
    return decided == PLG_MODE_ALL || decided == PLG_MODE_USE;
}

bool CPlgSigner::IsFlagRowAllowed(const PlgAccessRule& rule, const char* name, const char* value)
{
    return rule.setType == 1 && IsFlagUnchanged(name, value);
}
