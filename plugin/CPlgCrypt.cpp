// The encrypted-drive part: the component's loading and table, the drive's
// properties, the configured drives and the format through the companion
// program.
#include "plugin/CPlgCrypt.h"

#include "client/CertificateIds.h"
#include "der/crypto/Random.h"
#include "foundation/config/CConfig.h"
#include "foundation/config/ConfigValue.h"
#include "foundation/helper/CLibrary.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/FileServices.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/SystemInfo.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "foundation/util/StringUtil.h"
#include "platform/LogicalDrives.h"
#include "platform/Process.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

// The companion is polled every 999 ms, at most 600 times.
constexpr int kCompanionWaitMilliseconds = 600 * 999;
// Configured drives are numbered from 1; at most 99 of them.
constexpr int kMaxDriveEntries = 100;
// Room of a configured drive's entry.
constexpr size_t kDriveEntrySize = 1024;
// Letters 'A' + 0 to 'A' + 25.
constexpr int32_t kLastDrive = 25;

// Field n (from 0) of a ';'-separated entry.
std::string Field(const std::string& entry, size_t n)
{
    // Skips n separators, then takes the text up to the next one. With "E;x;/p" and n = 2, start
    // moves 0, 2, 4 and the result is "/p". Too few separators give an empty string. For the last
    // field find returns npos, so the count runs past the end and substr cuts it to the rest.
    size_t start = 0;
    for (size_t i = 0; i < n; ++i)
    {
        start = entry.find(';', start);
        if (start == std::string::npos)
            return std::string();
        ++start;
    }
    return entry.substr(start, entry.find(';', start) - start);
}

// The [Crypt] entry of the index (key index + 1), local then global.
bool ReadDriveEntry(int index, std::string& entry)
{
    // Index 98 reads key "99", the last one; index 99 is refused.
    if (index < 0 || index >= kMaxDriveEntries - 1)
        return false;
    char key[8];
    std::snprintf(key, sizeof key, "%d", index + 1);
    char buffer[kDriveEntrySize] = {};
    // An empty value counts as missing, so a true result promises at least one character, which
    // GetDriveEntry needs before it touches entry[0]. On failure entry keeps its former content.
    if (ConfigGetString("Crypt", key, buffer, sizeof buffer) != 0 || !buffer[0])
        return false;
    entry = buffer;
    return true;
}

// Plain function that can be registered as a callback; context is the CPlgCrypt given to
// LogicalDrivesAddSource.
uint32_t MountedDrivesSource(void* context)
{
    return static_cast<CPlgCrypt*>(context)->MountedDrives();
}

} // namespace

CPlgCrypt::CPlgCrypt() = default;

CPlgCrypt::~CPlgCrypt()
{
    // Must run while the object is still whole: it withdraws the drive source that holds this
    // pointer.
    UnloadComponent();
    SecureWipeText(m_cryptPassword);
}

// ---- The component ---------------------------------------------------------------

bool CPlgCrypt::LoadComponent()
{
    // One attempt per object. The flag is set before any check, so a failed load is not repeated,
    // and it stays set after UnloadComponent, so later calls then return false.
    if (m_loadAttempted)
        return m_module != nullptr;
    m_loadAttempted = true;
    {
        // The inner scope ends the configuration object before the library is loaded. Without a
        // [Crypt] section the component is not looked for.
        CConfig config;
        if (config.OpenGlobal(0) != 0 || !config.HasSection("Crypt"))
            return false;
    }
    const std::string library = std::string(ProductIdentityPrefix()) + "xcrypt.so";
    char path[260] = {};
    m_module = HelperLoadComponent("crypt", path, sizeof path);
    if (!m_module)
    {
        TraceWrite("PlgCrypt - Library not available (%s)", library.c_str());
        return false;
    }
    auto exportTable =
        reinterpret_cast<PlgCryptExportFunction>(HelperGetProcAddress(m_module, "CryptExport"));
    // Filled locally and copied to m_table only once the information call has succeeded, so a
    // rejected library leaves no pointers behind in the member.
    PlgCryptTable table{};
    if (!exportTable || exportTable(&table) != 0)
    {
        TraceWrite("PlgCrypt - Library not available (%s)", path);
        HelperFreeLibrary(m_module);
        m_module = nullptr;
        return false;
    }
    char name[256] = {};
    uint32_t version = 0;
    if (!table.information || !table.information(name, sizeof name, &version))
    {
        TraceWrite("PlgCrypt - Crypt driver for %s not available", path);
        HelperFreeLibrary(m_module);
        m_module = nullptr;
        return false;
    }
    // Ends the text even if the component filled the whole buffer.
    name[sizeof name - 1] = 0;
    m_table = table;
    m_componentName = name;
    // Four bytes of two hex digits each plus the terminator make 9 characters: 0x01020A00 becomes
    // "01020a00".
    char text[9];
    std::snprintf(text, sizeof text, "%.2x%.2x%.2x%.2x", (version >> 24) & 0xFF, (version >> 16) & 0xFF,
                  (version >> 8) & 0xFF, version & 0xFF);
    m_componentVersion = text;
    // Comes last, when m_table is ready for the callback. The same function and context pair must
    // be removed before this object or the library goes away.
    LogicalDrivesAddSource(&MountedDrivesSource, this);
    return true;
}

void CPlgCrypt::UnloadComponent()
{
    if (!m_module)
        return;
    // The order matters: the source goes first because its callback calls into the library, then
    // release runs while its code is still loaded, and only then is the library freed. Emptying
    // the table afterwards makes the null checks elsewhere refuse calls through stale pointers.
    LogicalDrivesRemoveSource(&MountedDrivesSource, this);
    if (m_table.release)
        m_table.release();
    HelperFreeLibrary(m_module);
    m_module = nullptr;
    m_table = PlgCryptTable{};
}

// ---- Properties ------------------------------------------------------------------

void CPlgCrypt::SetProperty(const char* name, const char* value)
{
    // The properties are kept whether or not there is a component: the
    // component is loaded by the reads and methods that use it.
    if (!name)
        return;
    // From here a null value acts as an empty one: it clears the texts, sets the size to 0 and
    // turns quick off.
    if (!value)
        value = "";
    if (StrCompareNoCase(name, "Password") == 0)
    {
        // The old password is wiped before the assignment, which could otherwise release its
        // buffer with the text still in it.
        SecureWipeText(m_cryptPassword);
        m_cryptPassword = value;
    }
    else if (StrCompareNoCase(name, "Path") == 0)
        m_path = value;
    else if (StrCompareNoCase(name, "Name") == 0)
        m_name = value;
    else if (StrCompareNoCase(name, "KeyId") == 0)
        m_keyIds = value;
    else if (StrCompareNoCase(name, "Drive") == 0)
    {
        // Takes a number or a letter of either case: "3", "D" and "d:" all give 3. A number above
        // 25 is traced and the former drive kept; a value starting with any other character is
        // ignored without a trace.
        if (value[0] >= '0' && value[0] <= '9')
        {
            const unsigned long drive = std::strtoul(value, nullptr, 10);
            if (drive <= static_cast<unsigned long>(kLastDrive))
                m_drive = static_cast<int32_t>(drive);
            else
                TraceWrite("PlgCrypt - Bad drive '%s'", value);
        }
        else if (value[0] >= 'A' && value[0] <= 'Z')
            m_drive = value[0] - 'A';
        else if (value[0] >= 'a' && value[0] <= 'z')
            m_drive = value[0] - 'a';
    }
    else if (StrCompareNoCase(name, "Size") == 0)
        m_size = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
    else if (StrCompareNoCase(name, "Quick") == 0)
        m_quick = std::strtol(value, nullptr, 10) != 0;
    else if (StrCompareNoCase(name, "Certificate") == 0)
        SetCertificates(value);
}

// Replaces m_keyIds with the subject key ids of the certificates, in hex and each followed by ';'.
// The input is a comma-separated Base64 list, of which anything up to the last ';' is skipped.
void CPlgCrypt::SetCertificates(const char* value)
{
    const char* last = std::strrchr(value, ';');
    const std::string list = last ? last + 1 : value;
    std::string ids;
    size_t certificates = 0;
    // The last item sets end to the list's size and start one past it, which ends the loop. An
    // empty list makes one pass and leaves no ids.
    for (size_t start = 0; start <= list.size();)
    {
        size_t end = list.find(',', start);
        if (end == std::string::npos)
            end = list.size();
        const std::string base64 = list.substr(start, end - start);
        start = end + 1;
        if (base64.empty())
            continue;
        // Counts accepted certificates only; empty items and those that fail to decode use up no
        // place.
        if (certificates == kPlgCryptMaxCertificates)
        {
            TraceWrite("PlgCrypt - More than %d certificates, the rest left out",
                       static_cast<int>(kPlgCryptMaxCertificates));
            break;
        }
        // Four characters give three bytes, and the extra 3 cover an incomplete group: 10
        // characters reserve 2 * 3 + 3 = 9 bytes.
        std::vector<uint8_t> der(base64.size() / 4 * 3 + 3);
        const int64_t length = Base64Decode(der.data(), der.size(), base64.data(), base64.size());
        uint8_t id[64];
        // Passed in as the room in id, then used as the length of the key id.
        uint64_t size = sizeof id;
        if (length <= 0 || !CertificateGetSubjectKeyId(der.data(), static_cast<uint64_t>(length), id, &size))
        {
            TraceWrite("PlgCrypt - Certificate not decoded, left out");
            continue;
        }
        char hex[2 * sizeof id + 1];
        HexEncode(id, static_cast<size_t>(size), hex, sizeof hex);
        // The 1 is for the ';' added below. The first id that does not fit ends the list, even if
        // a later one were shorter.
        if (ids.size() + std::strlen(hex) + 1 > kPlgCryptMaxKeyIds)
        {
            TraceWrite("PlgCrypt - Key ids longer than %d characters, the rest left out",
                       static_cast<int>(kPlgCryptMaxKeyIds));
            break;
        }
        TraceWrite("PlgCrypt - Certificate subject key id: '%s'", hex);
        ids += hex;
        ids += ';';
        ++certificates;
    }
    // Assigned even when nothing was accepted, so earlier key ids never survive a new value.
    m_keyIds = std::move(ids);
}

bool CPlgCrypt::GetProperty(const char* name, std::string& text)
{
    // The result is ignored on purpose: the drive letters can be listed without a component, and
    // the name and version are then whatever the members hold.
    LoadComponent();
    if (!name)
        return false;
    if (StrCompareNoCase(name, "CryptName") == 0)
        text = m_componentName;
    else if (StrCompareNoCase(name, "CryptVersion") == 0)
        text = m_componentVersion;
    else if (StrCompareNoCase(name, "CryptAvailableDrives") == 0)
    {
        // Bit 0 stands for A, so a letter is free when its bit is clear. With bit 3 set and bit 4
        // clear, D is left out and "E;" is added. The list starts at D.
        const uint32_t present = GetLogicalDrives();
        m_availableDrives.clear();
        for (char letter = 'D'; letter <= 'Z'; ++letter)
            if (!(present & (1u << (letter - 'A'))))
            {
                m_availableDrives += letter;
                m_availableDrives += ';';
            }
        text = m_availableDrives;
    }
    else
        return false;
    return true;
}

// ---- Configured drives ----------------------------------------------------------------

bool CPlgCrypt::GetDriveEntry(int index, std::string& entry)
{
    LoadComponent();
    // Without a driveStatus function no entry is returned, even if one is configured.
    if (!m_table.driveStatus || !ReadDriveEntry(index, entry))
        return false;
    const std::string path = Field(entry, 2);
    int32_t drive = 0;
    // The case of the first letter tells the state: upper case for mounted, lower case for not.
    // "E;x;/p" mounted as drive 5 is returned as "F;x;/p", and as "e;x;/p" when not mounted.
    if (!path.empty() && m_table.driveStatus(path.c_str(), &drive) && drive >= 0 && drive <= kLastDrive)
        entry[0] = static_cast<char>('A' + drive);
    else if (entry[0] >= 'A' && entry[0] <= 'Z')
        entry[0] = static_cast<char>(entry[0] - 'A' + 'a');
    return true;
}

uint32_t CPlgCrypt::MountedDrives()
{
    // Does not load the component itself; without one it reports no drives.
    if (!m_table.driveStatus)
        return 0;
    uint32_t drives = 0;
    std::string entry;
    // Stops at the first missing or empty key: with 1, 2 and 4 configured, entry 4 is not seen.
    for (int index = 0; ReadDriveEntry(index, entry); ++index)
    {
        const std::string path = Field(entry, 2);
        int32_t drive = 0;
        // The range check keeps the shift within 32 bits. Drives 3 and 5 give 0x28.
        if (!path.empty() && m_table.driveStatus(path.c_str(), &drive) && drive >= 0 && drive <= kLastDrive)
            drives |= 1u << drive;
    }
    return drives;
}

// ---- Methods ---------------------------------------------------------------------

int CPlgCrypt::Command(const char* method)
{
    // 6 is the failure result for a missing component, a missing table function or an unknown
    // method; otherwise the component's own result is passed on.
    if (!LoadComponent() || !method)
        return 6;
    // Unset texts go to the component as null, not as empty strings. The pointers borrow from the
    // members and hold only while those are unchanged.
    const char* name = m_name.empty() ? nullptr : m_name.c_str();
    const char* path = m_path.empty() ? nullptr : m_path.c_str();
    if (StrCompareNoCase(method, "CryptFormat") == 0)
        return Format();
    // Both methods share one table function, with 1 to add and 0 to delete. It takes the name
    // before the path, while mount takes the path first.
    if (StrCompareNoCase(method, "CryptConfigAdd") == 0 || StrCompareNoCase(method, "CryptConfigDelete") == 0)
        return m_table.configure ? m_table.configure(StrCompareNoCase(method, "CryptConfigAdd") == 0 ? 1 : 0,
                                                     m_drive, name, path)
                                 : 6;
    if (StrCompareNoCase(method, "CryptMount") == 0)
        return m_table.mount ? m_table.mount(nullptr, m_drive, path, name, nullptr) : 6;
    if (StrCompareNoCase(method, "CryptMountAll") == 0)
        return m_table.mountAll ? m_table.mountAll(nullptr) : 6;
    if (StrCompareNoCase(method, "CryptUnmount") == 0)
        return m_table.unmount ? m_table.unmount(m_drive, 1) : 6;
    if (StrCompareNoCase(method, "CryptUnmountAll") == 0)
        return m_table.unmountAll ? m_table.unmountAll(1) : 6;
    return 6;
}

int CPlgCrypt::Format()
{
    if (!LoadComponent())
        return 6;
    // A drawn password is kept in the member, so a later format uses it again until it is replaced
    // or cleared.
    if (m_cryptPassword.empty())
    {
        // Printable ASCII only, drawn 8 random bytes at a time.
        std::string password;
        uint8_t random[8];
        while (password.size() < kPlgCryptPasswordLength)
        {
            if (RandomGenerate(random, sizeof random) != 0)
            {
                SecureWipe(random, sizeof random);
                SecureWipeText(password);
                TraceWrite("PlgCrypt - No random password");
                return 6;
            }
            // Bytes outside 32 to 126 are dropped instead of being folded into the range, which
            // keeps all 95 characters equally likely. About three of eight bytes pass, so several
            // draws are usual.
            for (const uint8_t byte : random)
                if (byte >= 32 && byte <= 126 && password.size() < kPlgCryptPasswordLength)
                    password += static_cast<char>(byte);
        }
        SecureWipe(random, sizeof random);
        m_cryptPassword = std::move(password);
    }
    // From version 6.0 on the companion does the format; below that the component does it in this
    // process.
    if (IsWindowsVersionAtLeast(6, 0))
        return FormatWithCompanion();
    if (!m_table.format)
        return 6;
    return m_table.format(m_drive, m_name.empty() ? nullptr : m_name.c_str(),
                          m_path.empty() ? nullptr : m_path.c_str(), m_cryptPassword.c_str(), m_size,
                          m_keyIds.empty() ? nullptr : m_keyIds.c_str(), m_quick ? 1 : 0, nullptr);
}

int CPlgCrypt::FormatWithCompanion()
{
    char program[260] = {};
    if (!HelperGetCompanionProgramPath(program, sizeof program))
    {
        TraceWrite("PlgCrypt - Companion program not available");
        return 6;
    }
    // The drive and size are always passed; the options below only when set, so the companion sees
    // an unset text as an absent option.
    std::vector<std::string> arguments = {
        "-call", "crypt", "-format", "-drive", std::to_string(m_drive), "-size", std::to_string(m_size)};
    if (m_quick)
        arguments.push_back("-quick");
    if (!m_name.empty())
        arguments.insert(arguments.end(), {"-name", m_name});
    if (!m_path.empty())
        arguments.insert(arguments.end(), {"-path", m_path});
    if (!m_keyIds.empty())
        arguments.insert(arguments.end(), {"-keyid", m_keyIds});
    // The password goes on the companion's standard input, which only this
    // process writes: never on its command line.
    arguments.insert(arguments.end(), {"-passwordinput", "stdin"});
    // A separate copy, so that it can be wiped right after the start, whether that succeeded or
    // not, while the member keeps the password.
    std::string input = m_cryptPassword;
    const pid_t pid = ProcessStartWith(program, arguments, {}, &input);
    SecureWipeText(input);
    if (pid < 0)
    {
        TraceWrite("PlgCrypt - Failed to start application");
        return 6;
    }
    int code = 0;
    // The limit is 600 * 999 = 599400 ms, just under ten minutes.
    if (!ProcessWait(pid, kCompanionWaitMilliseconds, &code))
    {
        TraceWrite("PlgCrypt - Application did not end");
        return 6;
    }
    // A companion that reports a failure has not formatted the container,
    // even when a file lies at the path.
    if (code != 0)
    {
        TraceWrite("PlgCrypt - Application failed (%d)", code);
        return 6;
    }
    // Exit code 0 is not enough: the container must also exist at the path. With an empty path the
    // result is therefore 6.
    if (m_path.empty() || !HelperFileExists(m_path.c_str()))
    {
        TraceWrite("PlgCrypt - Path not created");
        return 6;
    }
    return 0;
}

// Resets the properties to drive 0, size 0 and quick on. The component stays loaded and its drive
// source registered.
void CPlgCrypt::Clear()
{
    TraceWrite("PlgCrypt - Clear ...");
    SecureWipeText(m_cryptPassword);
    m_path.clear();
    m_name.clear();
    m_keyIds.clear();
    m_drive = 0;
    m_size = 0;
    m_quick = true;
    TraceWrite("PlgCrypt - Clear ... done");
}
