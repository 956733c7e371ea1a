// The engine's configuration names (local and global values, the component
// libraries' own configuration, the protected cache store), the product,
// support and machine information texts, error and version texts, and the
// trace control.
//
// A page never writes the global configuration itself: its changes are
// kept in a side file beside the local configuration ("<local>.g") and
// handed to the companion program by ApplyConfig.  The side file and the
// cache store are written owner-only, through a new file renamed into
// place, never through a link.
#include "plugin/CPlg.h"

#include "client/CertificateLists.h"
#include "der/crypto/Protect.h"
#include "der/identity/InstallationCheck.h"
#include "der/x509/CCertificate.h"
#include "der/x509/CertificateQueries.h"
#include "dialogs/MessageBox.h"
#include "foundation/config/CConfig.h"
#include "foundation/config/CConfigLang.h"
#include "foundation/config/ConfigLocations.h"
#include "foundation/helper/CLibrary.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/MachineId.h"
#include "foundation/helper/NumberParse.h"
#include "foundation/helper/PathText.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/ProductInfo.h"
#include "foundation/helper/Programs.h"
#include "foundation/helper/ProtectedMode.h"
#include "foundation/helper/SystemInfo.h"
#include "foundation/helper/Version.h"
#include "foundation/language/Language.h"
#include "foundation/trace/Trace.h"
#include "foundation/trace/TraceControl.h"
#include "foundation/util/StringUtil.h"
#include "pkcs11/types/Pkcs11Names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

// The component libraries' configuration entry and its commands.
typedef int (*ConfigProcFunction)(int command, const char* section, const char* key, char* value,
                                  size_t* size);
// These numbers are the contract with each component library's ConfigProc, so they cannot be
// renumbered here alone.
constexpr int kConfigRead = 1;
constexpr int kConfigWrite = 2;
constexpr int kConfigApply = 17;
constexpr int kConfigRestore = 18;

// The most of a trace file that GetTraceFile returns, in bytes before encoding. Base64 turns the
// full 1048576 bytes into 1398104 characters.
constexpr size_t kTraceDataMax = 1048576;

// This one value needs care on both sides: a read replaces "auto" by the language in use, and a
// write switches the language at once.
bool IsLanguageCurrent(const std::string& section, const std::string& key)
{
    return StrCompareNoCase(section.c_str(), "Language") == 0 &&
           StrCompareNoCase(key.c_str(), "Current") == 0;
}

// "section:key" (the text after a configuration prefix); false without the
// second ':'.
bool SplitConfigName(const char* argument, std::string& section, std::string& key)
{
    // Splits at the first ':' only, so later ones belong to the key: "Temp:a:b" gives the section
    // "Temp" and the key "a:b". An empty key is accepted, and SetConfigValue takes it to mean the
    // whole section.
    const char* colon = std::strchr(argument, ':');
    if (!colon)
        return false;
    section.assign(argument, static_cast<size_t>(colon - argument));
    key = colon + 1;
    return true;
}

// Returns an empty string when there is no local configuration path; WritePrivateFile refuses such
// a path.
std::string SideFilePath()
{
    char local[kHelperMaxPath] = {};
    if (ConfigGetLocalPath(local, sizeof local) != CKR_OK || !local[0])
        return std::string();
    return std::string(local) + ".g";
}

// Replaces the extension of the local configuration file: "/a/name.ini" becomes "/a/name.db". The
// dot must stand in the last path part, so "/a.b/name" gives an empty string, as does an extension
// shorter than two characters. Both cache methods take an empty path as "no store".
std::string CacheStorePath()
{
    char local[kHelperMaxPath] = {};
    if (ConfigGetLocalPath(local, sizeof local) != CKR_OK || !local[0])
        return std::string();
    std::string path = local;
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || path.size() - dot - 1 < 2)
        return std::string();
    return path.substr(0, dot + 1) + "db";
}

// A component name is letters and digits only (at most 15): it becomes part
// of a library file name.
bool IsComponentName(const std::string& name)
{
    if (name.empty() || name.size() > 15)
        return false;
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

// Loads the component's library and finds its ConfigProc; null (library
// released) when either is missing or the name is refused.
void* LoadComponentConfig(const std::string& component, ConfigProcFunction* proc)
{
    *proc = nullptr;
    if (!IsComponentName(component))
    {
        TraceWrite("Plg - Bad component name");
        return nullptr;
    }
    void* module = HelperLoadComponent(component.c_str());
    if (!module)
        return nullptr;
    *proc = reinterpret_cast<ConfigProcFunction>(HelperGetProcAddress(module, "ConfigProc"));
    // On success the caller gets the library handle and must release it, but only after its last
    // call of proc, whose code lies in that library.
    if (!*proc)
    {
        HelperFreeLibrary(module);
        return nullptr;
    }
    return module;
}

// "component:section:key"; false when a part is missing or too long.
bool SplitComponentName(const char* argument, std::string& component, std::string& section, std::string& key)
{
    // Only the first two colons separate, so "abc:Sec:a:b" has the key "a:b". The lengths are
    // checked here, the characters of the component name later in LoadComponentConfig.
    const char* first = std::strchr(argument, ':');
    const char* second = first ? std::strchr(first + 1, ':') : nullptr;
    if (!second)
        return false;
    component.assign(argument, static_cast<size_t>(first - argument));
    section.assign(first + 1, static_cast<size_t>(second - first - 1));
    key = second + 1;
    return component.size() <= 15 && section.size() <= 63 && key.size() <= 63;
}

} // namespace

// ---- Private files --------------------------------------------------------------

bool CPlg::WritePrivateFile(const std::string& path, const void* data, size_t length, bool keepOther)
{
    struct stat status
    {
    };
    // lstat looks at a link itself instead of following it, so a link at this path counts as "not
    // regular". A path that does not exist yet passes.
    if (path.empty() || (keepOther && lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)))
        return false;
    // In the same folder as the target, because rename cannot move a file to another file system.
    std::string temp = path + ".XXXXXX";
    // mkstemp replaces the X characters in place, so temp holds the real name for the rename and
    // unlink below.
    const int fd = mkstemp(temp.data());
    if (fd < 0)
        return false;
    // The data is flushed before the rename; otherwise a crash could leave the final name on a
    // file whose content never reached the disk.
    bool written = fchmod(fd, 0600) == 0 && HelperWriteAll(fd, data, length) && fsync(fd) == 0;
    // close stands first in the condition so that the descriptor is closed even when writing has
    // failed.
    written = close(fd) == 0 && written;
    if (!written || rename(temp.c_str(), path.c_str()) != 0)
    {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

// Loads a private file into a configuration held in memory; changes reach the disk only through
// SavePrivateConfig. A file that does not exist is no error and gives an empty configuration,
// which is how the side file and the cache store begin.
bool CPlg::OpenPrivateConfig(const std::string& path, CConfig& config)
{
    struct stat status
    {
    };
    char* content = nullptr;
    size_t length = 0;
    if (lstat(path.c_str(), &status) == 0)
    {
        if (!S_ISREG(status.st_mode))
            return false;
        length = HelperReadFile(&content, path.c_str());
    }
    const CK_RV rc = config.OpenMemory(content ? content : "", length);
    std::free(content);
    return rc == CKR_OK;
}

// Asks GetContent twice, first for the size and then for the text. The extra byte keeps the text
// terminated, and strlen below keeps the unused rest of the buffer out of the file.
bool CPlg::SavePrivateConfig(const std::string& path, CConfig& config)
{
    size_t size = 0;
    if (config.GetContent(nullptr, &size) != CKR_OK)
        return false;
    std::vector<char> text(size + 1);
    size = text.size();
    if (config.GetContent(text.data(), &size) != CKR_OK)
        return false;
    return WritePrivateFile(path, text.data(), std::strlen(text.data()), true);
}

// ---- Configuration values ---------------------------------------------------------

bool CPlg::GetConfigValue(int kind, const char* argument, std::string& text)
{
    std::string section, key;
    if (!SplitConfigName(argument, section, key))
        return false;
    CConfigLang config;
    if (kind == kPlgConfigLocal)
        config.OpenLocal(0, false);
    else if (kind == kPlgConfigGlobal)
        config.OpenGlobal(0);
    else
        config.OpenLocalGlobal(0);
    // The results of the three open calls are not looked at; this one test stands for all of them.
    if (!config.IsOpen())
        return false;
    std::vector<char> value(CONFIG_VALUE_SIZE);
    if (config.GetString(section.c_str(), key.c_str(), value.data(), value.size(), true) != CKR_OK)
        return false;
    char language[64] = {};
    // "auto" is a setting, not a language, so the caller gets the name of the language in use. If
    // that name cannot be found, "auto" itself is returned.
    if (IsLanguageCurrent(section, key) && StrCompareNoCase(value.data(), "auto") == 0 &&
        LanguageGetName(language, sizeof language))
        std::strcpy(value.data(), language);
    if (!value[0])
        return false;
    text = value.data();
    return true;
}

// Local changes are written at once. Global ones gather in m_pendingGlobal and its side file until
// ApplyConfig hands them over. The value must not be null; an empty one deletes a local key.
void CPlg::SetConfigValue(int kind, const char* argument, const char* value)
{
    std::string section, key;
    if (!SplitConfigName(argument, section, key))
        return;
    // kPlgConfigAny takes this path too: such a name reads from both files but writes only to the
    // local one.
    if (kind != kPlgConfigGlobal)
    {
        CConfig config;
        if (config.OpenLocal(1, false) == CKR_OK)
        {
            // An empty key, as in "Links:", removes the whole section.
            if (key.empty())
                config.Delete(section.c_str(), nullptr);
            else if (*value)
                config.SetString(section.c_str(), key.c_str(), value, false);
            else
                config.Delete(section.c_str(), key.c_str());
            config.Close(true);
        }
    }
    else
    {
        CConfig current;
        current.OpenLocalGlobal(0);
        // A value that already holds in the combined configuration creates no pending change, so
        // ApplyConfig does not start the companion program for nothing.
        if (!(current.IsOpen() && current.IsValue(section.c_str(), key.c_str(), value)))
        {
            const std::string side = SideFilePath();
            // Opened at the first global write and kept for the following ones. It begins with the
            // content of the side file, so changes left from a start that failed are carried
            // along.
            if (!m_pendingGlobal)
            {
                m_pendingGlobal = std::make_unique<CConfig>();
                if (!OpenPrivateConfig(side, *m_pendingGlobal))
                {
                    TraceWrite("Plg - Pending global configuration not written");
                    m_pendingGlobal.reset();
                }
            }
            // The side file is saved after every change, because it is what the companion program
            // gets to read. If that fails, the pending configuration is dropped, and ApplyConfig
            // will find nothing to apply.
            if (m_pendingGlobal &&
                (m_pendingGlobal->SetString(section.c_str(), key.c_str(), value, false) != CKR_OK ||
                 !SavePrivateConfig(side, *m_pendingGlobal)))
            {
                TraceWrite("Plg - Pending global configuration not written");
                m_pendingGlobal.reset();
            }
        }
    }
    // Applies to local and global writes alike and does not wait for ApplyConfig.
    if (IsLanguageCurrent(section, key))
        LanguageSet(value);
}

// Returns 0 when there was nothing to apply or no start failed, and 6 when the companion program
// could not be started. Refresh(2) follows in each case.
int CPlg::ApplyConfig()
{
    if (!m_pendingGlobal)
    {
        TraceWrite("Plg - Global configuration NOT updated");
        Refresh(2);
        return 0;
    }
    TraceWrite("Plg - Global configuration updated");
    // Only the copy in memory goes here; the side file must outlive it, since its path is passed
    // to the companion program.
    m_pendingGlobal.reset();
    const std::string side = SideFilePath();
    int result = 0;
    char program[kHelperMaxPath] = {};
    if (HelperGetCompanionProgramPath(program, sizeof program))
    {
        // The path is quoted because it may contain spaces.
        const std::string parameters = "-applyconfig dual \"" + side + "\"";
        // A plain start: the companion program itself asks for the rights
        // it needs.
        if (!HelperStartApplication(reinterpret_cast<void*>(m_parent), program, parameters.c_str(), 60, false,
                                    false))
        {
            TraceWrite("Plg - Failed to start apply application");
            result = 6;
        }
    }
    // A change the companion program never saw stays in the side file, where
    // the next global write finds it again.
    if (result == 0)
        HelperRemoveFile(side.c_str());
    Refresh(2);
    return result;
}

void CPlg::DiscardPendingConfig()
{
    // The changes this engine kept go with it; a side file it holds no
    // changes of (a failed start before) stays.
    if (m_pendingGlobal)
        HelperRemoveFile(SideFilePath().c_str());
    m_pendingGlobal.reset();
}

// ---- Component configuration ---------------------------------------------------------

bool CPlg::GetComponentConfig(const char* argument, std::string& text)
{
    std::string component, section, key;
    ConfigProcFunction proc = nullptr;
    if (!SplitComponentName(argument, component, section, key))
        return false;
    void* module = LoadComponentConfig(component, &proc);
    if (!module)
        return false;
    bool found = false;
    // An exception must not leave this method, because the library would then never be released.
    try
    {
        size_t size = 0;
        if (proc(kConfigRead, section.c_str(), key.c_str(), nullptr, &size) == 0 && size)
        {
            // One zeroed byte more than the reported size, so the text ends even if the library
            // writes no terminator.
            std::vector<char> value(size + 1);
            if (proc(kConfigRead, section.c_str(), key.c_str(), value.data(), &size) == 0)
            {
                text = value.data();
                found = true;
            }
        }
    }
    catch (...)
    {
        TraceWrite("Plg - Component config extension exception");
        found = false;
    }
    HelperFreeLibrary(module);
    return found;
}

void CPlg::SetComponentConfig(const char* argument, const char* value)
{
    std::string component, section, key;
    ConfigProcFunction proc = nullptr;
    if (!SplitComponentName(argument, component, section, key))
        return;
    void* module = LoadComponentConfig(component, &proc);
    if (!module)
        return;
    // ConfigProc takes a writable pointer, so the library gets a copy instead of the caller's
    // constant text.
    std::string copy = value;
    try
    {
        proc(kConfigWrite, section.c_str(), key.c_str(), copy.data(), nullptr);
    }
    catch (...)
    {
        TraceWrite("Plg - Component config extension exception");
    }
    HelperFreeLibrary(module);
}

// Sends a command that concerns the component as a whole, hence the null section, key and value. A
// library that cannot be loaded counts as 0, an exception as 6; otherwise the library's own result
// is passed on.
int CPlg::CallComponentConfig(const char* component, int command)
{
    ConfigProcFunction proc = nullptr;
    void* module = LoadComponentConfig(component, &proc);
    if (!module)
        return 0;
    int result = 0;
    try
    {
        result = proc(command, nullptr, nullptr, nullptr, nullptr);
    }
    catch (...)
    {
        TraceWrite("Plg - Component config extension exception");
        result = 6;
    }
    HelperFreeLibrary(module);
    return result;
}

// ---- The cache store ------------------------------------------------------------------

void CPlg::SetCacheValue(const char* name, const char* value)
{
    const std::string path = CacheStorePath();
    const size_t length = std::strlen(value);
    // HelperProtectString writes its longer result over the plain value, so the buffer needs spare
    // room: 100 characters get 133 + 33 = 166 bytes. The vector starts zeroed, which also
    // terminates the copied value.
    std::vector<char> buffer(length * 4 / 3 + 32 + 1);
    std::memcpy(buffer.data(), value, length);
    char* bytes = nullptr;
    CConfig store;
    if (*name && !path.empty() && HelperProtectString(true, "cache", buffer.data(), buffer.size()))
    {
        const size_t protectedLength = std::strlen(buffer.data());
        // Decoded Base64 is shorter than its text, so the text's length is enough.
        bytes = static_cast<char*>(std::malloc(protectedLength + 1));
        const int64_t count = bytes ? Base64DecodeString(&bytes, buffer.data(), protectedLength) : -1;
        // The store is read again for every write, so that the other names in it survive when the
        // file is replaced.
        if (count > 0 && OpenPrivateConfig(path, store) &&
            store.SetData(name, bytes, static_cast<size_t>(count)) == CKR_OK)
            SavePrivateConfig(path, store);
    }
    std::free(bytes);
    std::fill(buffer.begin(), buffer.end(), '\0');
}

// False when the name is empty, the store has no such entry, or the stored bytes cannot be turned
// back; text is set only on success.
bool CPlg::GetCacheValue(const char* name, std::string& text)
{
    const std::string path = CacheStorePath();
    CConfig store;
    uint8_t* bytes = nullptr;
    size_t count = 0;
    if (path.empty() || !*name || !OpenPrivateConfig(path, store) ||
        store.GetData(name, &bytes, &count) != CKR_OK || !bytes)
        return false;
    char* base64 = nullptr;
    const int64_t length = Base64EncodeAlloc(&base64, bytes, count);
    std::free(bytes);
    if (length < 0)
        return false;
    // The extra byte stays zero and terminates the Base64 text, which is then converted back in
    // place.
    std::vector<char> buffer(static_cast<size_t>(length) + 1);
    std::memcpy(buffer.data(), base64, static_cast<size_t>(length));
    std::free(base64);
    const bool ok = HelperProtectString(false, "cache", buffer.data(), buffer.size());
    if (ok)
        text = buffer.data();
    std::fill(buffer.begin(), buffer.end(), '\0');
    return ok;
}

// Answers for the name "Password" only, and with the protected form, not with the password as it
// was entered. An empty password counts as missing.
bool CPlg::GetProtectedValue(const char* name, std::string& text)
{
    if (StrCompareNoCase(name, "Password") != 0 || m_password.empty())
        return false;
    // Room for the longer protected text that replaces the password in this buffer: 8 characters
    // get 18 / 3 * 4 + 1 = 25 bytes.
    std::vector<char> buffer((m_password.size() + 10) / 3 * 4 + 1);
    std::memcpy(buffer.data(), m_password.data(), std::min(m_password.size(), buffer.size() - 1));
    std::string keyName;
    char hex[3];
    // The bytes of m_key become the key name as two upper-case hex digits each, so 0A and FF give
    // "0AFF". Without any bytes a null name is passed.
    for (const uint8_t byte : m_key)
    {
        std::snprintf(hex, sizeof hex, "%.2X", byte);
        keyName += hex;
    }
    const bool ok =
        HelperProtectString(true, keyName.empty() ? nullptr : keyName.c_str(), buffer.data(), buffer.size());
    if (ok)
        text = buffer.data();
    std::fill(buffer.begin(), buffer.end(), '\0');
    return ok;
}

// ---- Error, version and information texts ------------------------------------------------

bool CPlg::GetErrorText(const char* argument, std::string& text)
{
    while (*argument == ' ')
        ++argument;
    // Cut to 32 bits before it is widened to CK_RV. A page may hold a code with the top bit set as
    // a negative number: "-2147483647" becomes 0x80000001 and not a 64-bit value with all upper
    // bits set.
    const CK_RV code = static_cast<CK_RV>(static_cast<uint32_t>(StrToInt(argument)));
    // Only the codes that have a name (others come back as hex numbers).
    const char* name = Pkcs11ReturnCodeName(code);
    if (!name || std::strncmp(name, "CKR_", 4) != 0)
        return false;
    char message[256] = {};
    // Code 0 is no error and has no message, so its text ends right behind the ';'. The same
    // happens for a named code without a message text.
    if (code)
        if (const uint32_t id = MessageBoxErrorTextId(code))
            LanguageGetString(id, message, sizeof message);
    text = std::string(name) + ";" + message;
    return true;
}

// Without an argument the version is asked for a null file name; with one, for that file in the
// module's folder or else in the installation directory. A version that cannot be read still
// returns true, with whatever text the buffer then holds.
bool CPlg::GetVersionText(const char* argument, std::string& text)
{
    while (*argument == ' ')
        ++argument;
    std::string file;
    if (*argument)
    {
        const char* prefix = ProductIdentityPrefix();
        // Only a file of our own, by its bare name: no folder part, no "..".
        if (StrCompareNoCaseN(argument, prefix, std::strlen(prefix)) != 0 || std::strchr(argument, '\\') ||
            std::strchr(argument, '/') || std::strstr(argument, ".."))
            return false;
        char folder[kHelperMaxPath] = {};
        OsGetModuleFolder(folder, sizeof folder);
        // Joined without a separator, so the folder has to end with its slash; the same goes for
        // the installation directory below.
        file = std::string(folder) + argument;
        if (!HelperFileExists(file.c_str()) && GetInstallDirectory(folder, sizeof folder))
            file = std::string(folder) + argument;
    }
    char version[64] = {};
    HelperGetFileVersion(file.empty() ? nullptr : file.c_str(), 4, false, false, false, version,
                         sizeof version);
    text = version;
    return true;
}

// Answers the information names that need no argument of their own; the name of the request itself
// arrives as the argument. An unknown name gives false. Several helpers return memory from malloc,
// which each branch frees after copying it into text.
bool CPlg::GetInfoText(const char* argument, std::string& text)
{
    if (StrCompareNoCase(argument, "ProductInfo") == 0)
    {
        char* info = HelperGetProductInfo(nullptr);
        if (!info)
            return false;
        text = info;
        std::free(info);
        return true;
    }
    if (StrCompareNoCase(argument, "SupportInfo") == 0)
    {
        CConfig config;
        if (config.OpenGlobal(0) != CKR_OK)
            return false;
        CConfigLang lang;
        // Percent-encoding happens in place and can triple a text. The 255 characters kept of each
        // value need at most 765 bytes and a terminator, which fits into 768.
        char fields[4][768] = {};
        const char* keys[] = {"Support", "Mail", "Phone"};
        for (int i = 0; i < 3; ++i)
        {
            config.GetStringLang("Links", keys[i], lang.GetPrefix(), fields[i], 256, true);
            fields[i][255] = '\0';
        }
        char trace[kHelperMaxPath] = {};
        // The fourth field is no configuration value: it tells whether there is a trace file at
        // present.
        std::strcpy(fields[3], TraceGetFile(trace, sizeof trace, false, nullptr) ? "true" : "false");
        text.clear();
        for (int i = 0; i < 4; ++i)
        {
            PercentEncodeInPlace(fields[i], sizeof fields[i]);
            text += (i ? ";" : "") + std::string(fields[i]);
        }
        return true;
    }
    if (StrCompareNoCase(argument, "MachineInfo") == 0)
    {
        // The same factor of 3 as above, for encoding in place.
        char system[256 * 3] = {}, id[256 * 3] = {};
        if (!HelperGetSystemId(system, 256, id, 256))
            return false;
        PercentEncodeInPlace(system, sizeof system);
        PercentEncodeInPlace(id, sizeof id);
        text = std::string(system) + ";" + id;
        return true;
    }
    if (StrCompareNoCase(argument, "DeviceID") == 0)
    {
        char* id = HelperGetDeviceId();
        if (!id)
            return false;
        text = id;
        std::free(id);
        return true;
    }
    if (StrCompareNoCase(argument, "InstalledInfo") == 0)
        return GetInstalledInfo(text);
    if (StrCompareNoCase(argument, "ClipboardInfo") == 0)
    {
        const uint8_t* der = nullptr;
        uint64_t length = 0;
        // With a certificate at hand the answer is that certificate as encoded PEM; without one it
        // is the general report of GetInstalledInfo.
        if (m_certificate && m_certificate->GetEncoding(&der, &length))
        {
            char* pem = CertificateToPem(m_certificate);
            if (!pem)
                return false;
            char* encoded = nullptr;
            const int64_t count = PercentEncode(&encoded, pem, std::strlen(pem));
            std::free(pem);
            if (count < 0)
                return false;
            text = encoded;
            std::free(encoded);
            return true;
        }
        return GetInstalledInfo(text);
    }
    if (StrCompareNoCase(argument, "CryptoEngine") == 0)
    {
        uint32_t number = 0;
        char name[128] = {};
        if (!HelperOpenSslGeneratorInfo(&number, name, 64) &&
            !HelperCryptoApiGeneratorInfo(&number, name, 65))
        {
            TraceWrite("Helper - No external crypto engine");
            GetProductName(name, sizeof name);
            char version[64] = {};
            HelperGetFileVersion(nullptr, 4, false, false, false, version, sizeof version);
            // strtoul stops at the first character that is no hex digit, so a version "10.2"
            // yields 0x10, which is printed below as "00000010".
            number = static_cast<uint32_t>(std::strtoul(version, nullptr, 16));
        }
        char line[192];
        std::snprintf(line, sizeof line, "%s;%.8X;", name, number);
        text = line;
        return true;
    }
    if (StrCompareNoCase(argument, "ConfigFileLocal") == 0 ||
        StrCompareNoCase(argument, "ConfigFileGlobal") == 0)
    {
        char path[kHelperMaxPath] = {};
        const CK_RV rc = StrCompareNoCase(argument, "ConfigFileLocal") == 0
                             ? ConfigGetLocalPath(path, sizeof path)
                             : ConfigGetGlobalPath(path, sizeof path);
        if (rc != CKR_OK)
            return false;
        text = path;
        return true;
    }
    if (StrCompareNoCase(argument, "ClipboardText") == 0)
    {
        char* clip = nullptr;
        if (!HelperGetClipboardText(&clip) || !clip)
            return false;
        text = clip;
        std::free(clip);
        return true;
    }
    if (StrCompareNoCase(argument, "Allowed") == 0)
    {
        text = HelperIsResourceAllowed(m_fileName.c_str()) ? "true" : "false";
        return true;
    }
    if (StrCompareNoCase(argument, "ProtectedMode") == 0)
    {
        text = HelperIsProtectedMode() ? "true" : "false";
        return true;
    }
    return false;
}

// Puts together a report of three parts, encoded as a whole at the end: the product's name and
// version, the token in the active slot, and the certificates as PEM. The certificates are
// collected first but appended last. Without an active slot the token part is left out and
// certificates of all slots are taken.
bool CPlg::GetInstalledInfo(std::string& text)
{
    // The entries start as null, which is how the loop below finds the end of a list shorter than
    // 32.
    std::unique_ptr<CCertificate*[]> list(new CCertificate*[32]());
    CertificateListCollect(list.get(), 32, 0, nullptr, nullptr, false, false, false);
    std::string pems;
    for (size_t i = 0; i < 32 && list[i]; ++i)
    {
        if (!m_activeSlot || list[i]->slotId == m_activeSlot)
            if (char* pem = CertificateToPem(list[i]))
            {
                pems += std::string(pem) + "\r\n";
                std::free(pem);
            }
        // Every collected certificate is released, including those skipped because they belong to
        // another slot.
        CertificateFree(list[i]);
    }
    std::string report;
    if (char* info = HelperGetProductInfo(nullptr))
    {
        std::vector<std::string> fields;
        std::string field;
        for (const char* c = info;; ++c)
        {
            // The terminator closes a field just as ';' does. The last field is therefore kept
            // without a ';' behind it, and there is always a fields[0], even for an empty text.
            if (!*c || *c == ';')
            {
                fields.push_back(field);
                field.clear();
                if (!*c)
                    break;
            }
            else
                field += *c;
        }
        std::free(info);
        // The third field holds the version. A comma at its end is dropped, so "1.2," is shown as
        // "1.2".
        std::string version = fields.size() > 2 ? fields[2] : "";
        if (!version.empty() && version.back() == ',')
            version.pop_back();
        report = fields[0].substr(0, 63) + " " + version;
    }
    report += "\r\n\r\n";
    std::string token;
    if (m_activeSlot && GetTokenInfo(static_cast<int64_t>(m_activeSlot), token))
    {
        std::vector<std::string> fields;
        size_t start = 0;
        for (size_t end; (end = token.find(';', start)) != std::string::npos; start = end + 1)
            fields.push_back(token.substr(start, end - start));
        // Adds what follows the last ';'. The lines below use fixed positions up to 11, so they
        // depend on GetTokenInfo giving at least twelve fields; a change of its layout must be
        // followed here.
        fields.push_back(token.substr(start));
        std::string label = fields[1];
        // Drops an addition in brackets from the label: "Card (PIN)" becomes "Card".
        const size_t cut = label.find(" (");
        if (cut != std::string::npos)
            label.resize(cut);
        report += label + "\r\n";
        for (const size_t i : {2, 3, 4, 11})
            report += fields[i] + "\r\n";
        report += "\r\n\r\n";
    }
    report += pems;
    char* encoded = nullptr;
    if (PercentEncode(&encoded, report.data(), report.size()) < 0)
        return false;
    text = encoded;
    std::free(encoded);
    return true;
}

void CPlg::SetClipboardProperty(const char*, const char* value)
{
    HelperSetClipboardText(value);
}

// ---- Trace control -----------------------------------------------------------------------

bool CPlg::GetTraceFile(bool content, std::string& text)
{
    char path[kHelperMaxPath] = {};
    if (!TraceGetFile(path, sizeof path, false, nullptr) || !path[0])
        return false;
    if (!content)
    {
        text = path;
        return true;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status
    {
    };
    std::vector<uint8_t> data;
    // Only a regular file is read. For anything else data stays empty, and the method goes on to
    // return the encoding of nothing.
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode))
    {
        const off_t size = status.st_size;
        // Keeps the end of a long file, where the newest lines are: of 1500000 bytes, reading
        // starts at 451424 and takes 1048576.
        const off_t start =
            size > static_cast<off_t>(kTraceDataMax) ? size - static_cast<off_t>(kTraceDataMax) : 0;
        data.resize(static_cast<size_t>(size - start));
        size_t got = 0;
        // pread may return less than asked for, so it is repeated from the place reached. An error
        // or an early end, for instance when the file was cut in the meantime, stops the loop, and
        // data is then shortened to what was read.
        while (got < data.size())
        {
            const ssize_t n =
                pread(fd, data.data() + got, data.size() - got, start + static_cast<off_t>(got));
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        data.resize(got);
    }
    close(fd);
    char* base64 = nullptr;
    if (Base64EncodeAlloc(&base64, data.data(), data.size()) < 0)
        return false;
    text = base64;
    std::free(base64);
    return true;
}

int CPlg::SwitchTrace(bool on)
{
    char path[kHelperMaxPath] = {};
    // TraceFilesCommand is not told which state is wanted, so it is called only when the present
    // state differs from it. Switching on a trace that is already on does nothing.
    const bool active = TraceGetFile(path, sizeof path, false, nullptr);
    if (active != on)
        TraceFilesCommand();
    return 0;
}

// Two checks in a row: the helper's own, whose non-zero result is returned as it is, and then a
// count of the component files against the number the helper expects. A difference gives -1.
int CPlg::ValidateInstallation()
{
    int expected = 0;
    const int result = HelperValidateInstallation(&expected);
    if (result != 0)
        return result;
    // The count starts at 1, so an expected number of 5 is met by four listed components.
    int counted = 1;
    std::string item;
    for (int i = 0; EnumComponent(i, item); ++i)
    {
        // A component's text starts with its path, up to the first ';'.
        const std::string path = item.substr(0, item.find(';'));
        TraceWrite("Plg - Found %s", path.substr(0, 63).c_str());
        const size_t slash = path.rfind('/');
        // Only the file name is searched, so a folder with ".so" in its name does not make a file
        // count.
        const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
        // ".so" may stand anywhere in the name, which lets "libx.so.1" count as well. The break
        // keeps a name that contains it twice from being counted twice.
        for (size_t p = 0; p + 3 <= file.size(); ++p)
            if (StrCompareNoCaseN(file.c_str() + p, ".so", 3) == 0)
            {
                ++counted;
                break;
            }
    }
    if (counted == expected)
        return 0;
    TraceWrite("Plg - BAD NUMBER OF COMPONENTS (%d != %d)", expected, counted);
    return -1;
}

// ---- Dispatch handlers -----------------------------------------------------------------------

bool CPlg::GetConfigProperty(const char* argument, std::string& text)
{
    return GetConfigValue(kPlgConfigAny, argument, text);
}

bool CPlg::GetLocalConfigProperty(const char* argument, std::string& text)
{
    return GetConfigValue(kPlgConfigLocal, argument, text);
}

bool CPlg::GetGlobalConfigProperty(const char* argument, std::string& text)
{
    return GetConfigValue(kPlgConfigGlobal, argument, text);
}

void CPlg::SetConfigProperty(const char* argument, const char* value)
{
    SetConfigValue(kPlgConfigAny, argument, value);
}

void CPlg::SetLocalConfigProperty(const char* argument, const char* value)
{
    SetConfigValue(kPlgConfigLocal, argument, value);
}

void CPlg::SetGlobalConfigProperty(const char* argument, const char* value)
{
    SetConfigValue(kPlgConfigGlobal, argument, value);
}

bool CPlg::GetCacheProperty(const char* argument, std::string& text)
{
    return GetCacheValue(argument, text);
}

void CPlg::SetCacheProperty(const char* argument, const char* value)
{
    SetCacheValue(argument, value);
}

bool CPlg::GetProtectedProperty(const char* argument, std::string& text)
{
    return GetProtectedValue(argument, text);
}

bool CPlg::GetTraceFileProperty(const char* argument, std::string& text)
{
    // One handler serves two names and tells them apart by the argument: "TraceData" gets the
    // content, any other name the path.
    return GetTraceFile(StrCompareNoCase(argument, "TraceData") == 0, text);
}

int CPlg::InvokeApplyConfig(const char*)
{
    return ApplyConfig();
}

int CPlg::InvokeApplyComponentConfig(const char* argument)
{
    // The argument is the bare component name, which LoadComponentConfig checks before it loads
    // anything.
    return CallComponentConfig(argument, kConfigApply);
}

int CPlg::InvokeRestoreComponentConfig(const char* argument)
{
    return CallComponentConfig(argument, kConfigRestore);
}

int CPlg::InvokeTraceControl(const char* argument)
{
    if (StrCompareNoCase(argument, "OpenTrace") == 0)
    {
        TraceViewFile();
        return 0;
    }
    // Any name other than "OpenTrace" and "EnableTrace" switches the trace off, so a further trace
    // command needs a test of its own above this line.
    return SwitchTrace(StrCompareNoCase(argument, "EnableTrace") == 0);
}

int CPlg::InvokeValidateInstallation(const char*)
{
    return ValidateInstallation();
}

int CPlg::InvokeService(const char* argument)
{
    // 1 in both cases: pages poll the agent's state afterwards.
    if (StrCompareNoCase(argument, "StartService") == 0)
        HelperAgentStart(10);
    else
        HelperAgentStop();
    return 1;
}
