/*
 * Offers services around the user's session: SID texts, program starts, shared security
 * attributes, the lock state, session and power actions, a registry report and network
 * connections. One mutex guards the security attributes, while the session status and the retry
 * pause are atomics. Locking first consults the recorded status, in memory and then in the local
 * configuration, and tries the desktop only when that status is unknown. The registry report uses
 * the SID look-up to find the key of the user it names.
 */
#include "foundation/helper/Workstation.h"

#include "foundation/config/CConfig.h"
#include "foundation/helper/CommandLine.h"
#include "foundation/helper/Components.h"
#include "foundation/helper/ErrorText.h"
#include "foundation/helper/HelperSettingRows.h"
#include "foundation/helper/ProcessHelper.h"
#include "foundation/helper/Programs.h"
#include "foundation/helper/RegistryHelper.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"
#include "platform/LastError.h"
#include "platform/Registry.h"
#include "platform/SystemActions.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Generic all for Local Service, the administrators and interactive users.
constexpr const char* kSharedSddl = "D:(A;;GA;;;LS)(A;;GA;;;BA)(A;;GA;;;IU)";
constexpr const char* kTempSection = helper_settings::kWorkstationStatus.section;
constexpr const char* kStatusKey = helper_settings::kWorkstationStatus.key;
constexpr const char* kDesktopName = "Default";
constexpr uint32_t kErrorNoneMapped = 1332;
constexpr uint32_t kExitReasonUnknown = 0xFFFFFFFFu;

// ---- SIDs ----

bool CopyShorter(const char* text, char* buffer, size_t size)
{
    // The terminating null needs room as well, so 5 characters take a size of at least 6;
    // otherwise the buffer stays unchanged.
    const size_t length = std::strlen(text);
    if (!buffer || length >= size)
        return false;
    std::memcpy(buffer, text, length + 1);
    return true;
}

// ---- Programs ----

// The Windows error of a failed start, for the trace and the last error.
uint32_t StartError(int error)
{
    // Several errno values share one code, so a path through something that is no folder (ENOTDIR)
    // is reported like a missing file.
    switch (error)
    {
    case ENOENT:
    case ENOTDIR:
        return 2;
    case EACCES:
    case EPERM:
        return 5;
    case ENOMEM:
        return 8;
    case EINVAL:
        return 87;
    default:
        return 0x80090020;
    }
}

// ---- Shared security attributes ----

enum class AttributesState
{
    // Failed is kept apart from NotBuilt so that a descriptor text that cannot be converted is
    // tried and traced once and not again at each call.
    NotBuilt,
    Built,
    Failed
};

// Guards the attribute variables that follow, down to g_testSddl.
std::mutex g_attributesLock;
AttributesState g_attributesState = AttributesState::NotBuilt;
SecurityDescriptor g_descriptor{};
// Holds a pointer to g_descriptor once built, so the two are set and cleared together under the
// lock.
SECURITY_ATTRIBUTES g_attributes{};
const char* g_attributesSddl = kSharedSddl;
// Owns the text that g_attributesSddl points to after a reset with a text of its own.
std::string g_testSddl;

// ---- Workstation ----

std::atomic<int32_t> g_status{-1};
// Milliseconds between two tries in HelperLockWorkstation.
std::atomic<unsigned> g_retryPause{999};

void Pause()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(g_retryPause.load()));
}

} // namespace

// ---- SIDs ----------------------------------------------------------------------

bool HelperFormatSid(const SecuritySid* sid, char* buffer, size_t size)
{
    if (!buffer || size == 0 || SecuritySidLength(sid) == 0)
        return false;
    // The text is built in a local array of full size first, so a caller's buffer that is too
    // small is left unchanged.
    char text[HELPER_SID_TEXT_SIZE];
    int length = std::snprintf(text, sizeof text, "S-%lu-", static_cast<unsigned long>(sid->revision));
    const uint8_t* a = sid->authority;
    // The six authority bytes form one number, highest byte first. With the top two zero the rest
    // fits into 32 bits and is written in decimal: revision 1 and the bytes 0 0 0 0 0 5 give
    // "S-1-5". Otherwise all six are written as one hexadecimal number.
    if (a[0] == 0 && a[1] == 0)
        length += std::snprintf(text + length, sizeof text - size_t(length), "%lu",
                                static_cast<unsigned long>(uint32_t(a[2]) << 24 | uint32_t(a[3]) << 16 |
                                                           uint32_t(a[4]) << 8 | uint32_t(a[5])));
    else
        length +=
            std::snprintf(text + length, sizeof text - size_t(length), "0x%02hx%02hx%02hx%02hx%02hx%02hx",
                          static_cast<unsigned short>(a[0]), static_cast<unsigned short>(a[1]),
                          static_cast<unsigned short>(a[2]), static_cast<unsigned short>(a[3]),
                          static_cast<unsigned short>(a[4]), static_cast<unsigned short>(a[5]));
    // Each sub-authority brings its own "-": a single 18 turns "S-1-5" into "S-1-5-18".
    for (unsigned i = 0; i < sid->subAuthorityCount; ++i)
        length += std::snprintf(text + length, sizeof text - size_t(length), "-%lu",
                                static_cast<unsigned long>(sid->subAuthority[i]));
    return CopyShorter(text, buffer, size);
}

// On success the caller owns *sid and releases it with std::free, as HelperGetProcessUserSid does.
// When memory runs out *sid is null; with a null argument nothing is written.
bool HelperGetTokenUserSid(const SecurityToken* token, SecuritySid** sid)
{
    if (!token || !sid)
        return false;
    *sid = static_cast<SecuritySid*>(std::calloc(1, sizeof(SecuritySid)));
    if (!*sid)
        return false;
    **sid = SecurityUserSidOf(token->uid);
    return true;
}

// No size is passed, so the buffer must hold HELPER_SID_TEXT_SIZE bytes.
bool HelperGetProcessUserSid(char* buffer)
{
    const SecurityToken token = SecurityOwnToken();
    SecuritySid* sid = nullptr;
    if (!HelperGetTokenUserSid(&token, &sid))
        return false;
    const bool formatted = HelperFormatSid(sid, buffer, HELPER_SID_TEXT_SIZE);
    std::free(sid);
    return formatted;
}

bool HelperGetUserSid(const char* account, char* buffer, size_t size)
{
    if (!account)
        return false;
    TraceWrite("Helper - User '%s'", account);
    SecuritySid sid{};
    if (!SecurityLookupAccountName(account, sid))
    {
        // Set before the trace line, whose text is made from the last error.
        SetLastError(kErrorNoneMapped);
        TraceWrite("HelperWin32 - Failed to lookup account name (%s)", HelperLastErrorText(false));
        return false;
    }
    char text[HELPER_SID_TEXT_SIZE];
    return HelperFormatSid(&sid, text, sizeof text) && CopyShorter(text, buffer, size);
}

// ---- Programs in the user's session --------------------------------------------

SecurityToken* HelperGetDesktopUserToken()
{
    // The owner of the process explorer.exe is taken as the desktop user; an id of 0 means that no
    // such process runs.
    const uint32_t id = HelperFindProcess("explorer.exe");
    SecurityToken token{};
    if (id == 0 || !SecurityProcessToken(pid_t(id), token))
    {
        TraceWrite("Helper - Unable to open process token");
        return nullptr;
    }
    // The copy belongs to the caller, who gives it back through HelperCloseToken. The nothrow form
    // turns a lack of memory into null, which callers have to test anyway.
    SecurityToken* copy = new (std::nothrow) SecurityToken(token);
    if (!copy)
        TraceWrite("Helper - Unable to duplicate process token");
    return copy;
}

void HelperCloseToken(SecurityToken* token)
{
    delete token;
}

bool HelperCreateProcessAsUser(bool asDesktopUser, const char* commandLine)
{
    try
    {
        // Only the masked text goes to the trace; the command line that is split and started below
        // is the unmasked one.
        std::unique_ptr<char, decltype(&std::free)> masked(HelperMaskSecrets(commandLine), &std::free);
        TraceWrite("Helper - Create '%s' '%s'", "[null]", masked ? masked.get() : "[null]");
        std::vector<std::string> words = HelperSplitCommandLine(commandLine);
        if (words.empty() || words[0].empty())
        {
            SetLastError(StartError(EINVAL));
            TraceWrite("Helper - Unable to create process (%s)", HelperLastErrorText(false));
            return false;
        }
        // Copied before the erase, which destroys the first word; afterwards words holds just the
        // arguments.
        const std::string program = words[0];
        words.erase(words.begin());
        // The change of user applies only when this process runs as the system user. In other
        // cases a request for the desktop user takes the plain start below, under the process's
        // own account.
        if (asDesktopUser && HelperIsSystemUser(nullptr, 0))
        {
            // A program meant for the user's session runs as that user or not
            // at all: started as the service itself, the user would work with
            // a program holding the service's rights.
            std::unique_ptr<SecurityToken, decltype(&HelperCloseToken)> token(HelperGetDesktopUserToken(),
                                                                              &HelperCloseToken);
            if (!token)
            {
                TraceWrite("Helper - Failed to get user token");
                return false;
            }
            if (SecurityStartProcess(token.get(), program.c_str(), words))
                return true;
            // errno is turned into the last error at once, before the trace calls can change it.
            SetLastError(StartError(errno));
            TraceWrite("Helper - Unable to create user process (%s)", HelperLastErrorText(false));
            return false;
        }
        if (SecurityStartProcess(nullptr, program.c_str(), words))
            return true;
        SetLastError(StartError(errno));
        TraceWrite("Helper - Unable to create process (%s)", HelperLastErrorText(false));
        return false;
    }
    catch (...)
    {
        TraceWrite("Helper - Exception");
        return false;
    }
}

// ---- Shared security attributes ------------------------------------------------

SECURITY_ATTRIBUTES* HelperSecurityAttributes()
{
    // Held during the whole build, so that threads calling at the same time build the attributes
    // once and see them complete.
    std::lock_guard<std::mutex> hold(g_attributesLock);
    if (g_attributesState == AttributesState::NotBuilt)
    {
        SecurityDescriptor descriptor{};
        if (SecurityDescriptorFromSddl(g_attributesSddl, 1, descriptor))
        {
            // The descriptor moves into static storage before the attributes point to it. The
            // pointer handed out therefore stays valid after the call, but
            // HelperResetSecurityAttributes clears what it points to.
            g_descriptor = descriptor;
            g_attributes.nLength = sizeof(SECURITY_ATTRIBUTES);
            g_attributes.lpSecurityDescriptor = &g_descriptor;
            // Lets child processes inherit the handles that are created with these attributes.
            g_attributes.bInheritHandle = 1;
            g_attributesState = AttributesState::Built;
        }
        else
        {
            SetLastError(87);
            TraceWrite("Helper - Failed to create security descriptor (%s)", HelperLastErrorText(false));
            // Later calls return null without a new attempt until HelperResetSecurityAttributes is
            // called.
            g_attributesState = AttributesState::Failed;
        }
    }
    return g_attributesState == AttributesState::Built ? &g_attributes : nullptr;
}

void HelperResetSecurityAttributes(const char* sddl)
{
    std::lock_guard<std::mutex> hold(g_attributesLock);
    g_attributesState = AttributesState::NotBuilt;
    g_attributes = SECURITY_ATTRIBUTES{};
    g_descriptor = SecurityDescriptor{};
    // The text is copied so that it does not depend on the caller's memory, and g_attributesSddl
    // is set only after the copy because the assignment may move the string. Null brings
    // kSharedSddl back. The next call of HelperSecurityAttributes builds from the chosen text.
    g_testSddl = sddl ? sddl : "";
    g_attributesSddl = sddl ? g_testSddl.c_str() : kSharedSddl;
}

// ---- Workstation state -----------------------------------------------------------

void HelperSetWorkstationStatus(int32_t code)
{
    // Memory comes first, so this process knows the status even when the configuration cannot be
    // opened for writing.
    g_status.store(code);
    CConfig config;
    if (config.OpenLocal(1, false) == CKR_OK)
    {
        config.SetUInt(kTempSection, kStatusKey, static_cast<uint32_t>(code));
        config.Close(true);
    }
}

int32_t HelperGetWorkstationStatus()
{
    const int32_t status = g_status.load();
    // -1 stands for unknown: no status was set in this process, or it was reset, and the stored
    // one is asked for instead.
    if (status != -1)
        return status;
    CConfig config;
    uint64_t stored = 0;
    if (config.OpenLocal(0, false) != CKR_OK || config.GetUInt(kTempSection, kStatusKey, &stored) != CKR_OK)
        return -1;
    // The way back through uint32_t restores the sign: a code of -1 is stored as 4294967295 and
    // read as -1 again.
    return static_cast<int32_t>(static_cast<uint32_t>(stored));
}

void HelperResetWorkstationStatus()
{
    g_status.store(-1);
}

bool HelperIsWorkstationLocked(bool forceDesktopTest)
{
    // A forced test skips the recorded status and asks the desktop directly.
    if (!forceDesktopTest)
    {
        switch (HelperGetWorkstationStatus())
        {
        case HELPER_SESSION_CONSOLE_DISCONNECT:
        case HELPER_SESSION_REMOTE_DISCONNECT:
        case HELPER_SESSION_LOCK:
            return true;
        // No status is known, so the desktop test below decides. Any other status that is not
        // listed counts as unlocked without that test.
        case -1:
            break;
        default:
            return false;
        }
    }
    // A desktop that cannot be opened counts as not locked, so HelperLockWorkstation goes on and
    // repeats the opening itself.
    if (!SystemOpenDesktop(kDesktopName))
        return false;
    // Another desktop (the secure logon desktop) has the input while the
    // workstation is locked, so the switch fails.
    return !SystemSwitchDesktop(kDesktopName);
}

// ---- Actions ---------------------------------------------------------------------

bool HelperLockWorkstation()
{
    TraceWrite("Helper - Lock workstation ...");
    if (HelperIsWorkstationLocked(false))
    {
        TraceWrite("Helper - Workstation already locked");
        // False here as well: true is returned only when this call itself started the lock.
        return false;
    }
    // 29 tries to open have 28 pauses between them, and the 31 tries to lock have 30. At the
    // default of 999 ms the pauses add up to about 28 and 30 seconds, so a caller may be blocked
    // for nearly a minute.
    constexpr int kOpenAttempts = 29;
    constexpr int kLockRetries = 30;
    bool opened = false;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt)
    {
        if (SystemOpenDesktop(kDesktopName))
        {
            opened = true;
            break;
        }
        TraceWrite("Helper - No desktop to lock");
        if (attempt + 1 < kOpenAttempts)
            Pause();
    }
    TraceWrite("Helper - Current status is %s", opened ? "open" : "unknown");
    bool locked = false;
    if (opened)
        for (int attempt = 0; attempt <= kLockRetries; ++attempt)
        {
            if (SystemLockWorkstation())
            {
                locked = true;
                break;
            }
            TraceWrite("Helper - Failed to initiate lock workstation");
            if (attempt < kLockRetries)
                Pause();
        }
    TraceWrite("Helper - Lock workstation ... %s", locked ? "OK" : "FAILED");
    return locked;
}

bool HelperDisconnectWorkstation()
{
    TraceWrite("Helper - Disconnect workstation ...");
    const bool done = SystemDisconnectSession();
    TraceWrite("Helper - Disconnect workstation ... %s", done ? "OK" : "FAILED");
    return done;
}

bool HelperExitWindows(uint32_t flags, bool force)
{
    TraceWrite("Helper - Exit windows ...");
    // Ending the own session needs no privilege; everything else does.
    if ((flags & ~HELPER_EXIT_FORCE) != HELPER_EXIT_LOGOFF && !SystemEnableShutdownPrivilege())
        TraceWrite("Helper - Failed to adjust privileges");
    // Tried even when the privilege was not granted, so the result of this call decides. The force
    // argument only adds its flag and does not clear one that the caller put into flags.
    const bool done = SystemExitWindows(flags | (force ? HELPER_EXIT_FORCE : 0u), kExitReasonUnknown);
    TraceWrite("Helper - Exit windows ... %s", done ? "SUCCESS" : "FAILED");
    return done;
}

bool HelperSuspendWindows(bool hibernate, bool force)
{
    TraceWrite("Helper - Suspend windows ...");
    const bool done = SystemSuspend(hibernate, force, false);
    TraceWrite("Helper - Suspend windows ... %s", done ? "SUCCESS" : "FAILED");
    return done;
}

void HelperSetWorkstationRetryPause(unsigned milliseconds)
{
    // Read again at each pause, so a new value also affects a lock attempt already under way; 0
    // lets the tries follow each other without waiting.
    g_retryPause.store(milliseconds);
}

// ---- Registry report and network connections -------------------------------------

void HelperRegistryReportCommand(const char* commandLine)
{
    if (!commandLine)
        return;
    try
    {
        char location[256] = "";
        HelperGetOption(commandLine, "-registry", location, sizeof location);
        // Gives the key path behind the root name; null ends the command before anything is
        // written.
        const char* keyPath = RegistrySkipRootName(location);
        if (!keyPath)
            return;
        HKEY root = RegistryRootFromPath(location);

        // "-info" ends in "..., <user name>)": the name follows the first
        // blank after the last comma.
        char info[256] = "";
        HelperGetOption(commandLine, "-info", info, sizeof info);
        std::string userName;
        // "card 7, Anna Smith)" gives "Anna Smith". Without the ")" the rest of the text is taken;
        // without a comma or a blank after it the name stays empty.
        if (const char* comma = std::strrchr(info, ','))
            if (const char* blank = std::strchr(comma, ' '))
            {
                const char* start = blank + 1;
                const char* end = std::strchr(start, ')');
                userName.assign(start, end ? size_t(end - start) : std::strlen(start));
            }

        std::string key = keyPath;
        // The current-user root would lead to the hive of the process's own user. The key of a
        // named user is therefore addressed as HKEY_USERS, the SID and the path. If no SID is
        // found for the name, root and key stay as they are.
        if (root == HKEY_CURRENT_USER && !userName.empty())
        {
            char sid[HELPER_SID_TEXT_SIZE];
            if (HelperGetUserSid(userName.c_str(), sid, sizeof sid))
            {
                // The SID is looked up again in binary form, because the permission check takes
                // the structure and not the text.
                SecuritySid binary{};
                // Another user's hive is that user's own data: only a caller
                // that may act for that user writes into it.
                if (!SecurityLookupAccountName(userName.c_str(), binary) || !SecurityMayActFor(binary))
                {
                    TraceWrite("Helper - Open '%s' failed: '%s'", (std::string(sid) + "\\" + key).c_str(),
                               HelperFormatError(ERROR_ACCESS_DENIED));
                    return;
                }
                root = HKEY_USERS;
                key = std::string(sid) + "\\" + key;
            }
        }

        HKEY opened = nullptr;
        // Opens the key or creates it when it does not exist, asking for no more than the right to
        // set values.
        const int32_t result = RegCreateKeyExA(root, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                               KEY_SET_VALUE, nullptr, &opened, nullptr);
        if (result != ERROR_SUCCESS)
        {
            TraceWrite("Helper - Open '%s' failed: '%s'", key.c_str(), HelperFormatError(uint32_t(result)));
            return;
        }
        char event[256] = "";
        char number[256] = "";
        HelperGetOption(commandLine, "-report", event, sizeof event);
        HelperGetOption(commandLine, "-number", number, sizeof number);
        // The option buffers start out empty, so an option that fills in nothing is written as an
        // empty text and not left out.
        const struct
        {
            const char* name;
            const char* value;
        } values[] = {{"UserName", userName.c_str()}, {"Event", event}, {"CardNumber", number}};
        for (const auto& value : values)
            RegSetValueExA(opened, value.name, 0, REG_SZ, reinterpret_cast<const uint8_t*>(value.value),
                           uint32_t(std::strlen(value.value) + 1));
        RegCloseKey(opened);
    }
    catch (...)
    {
        TraceWrite("Helper - Exception");
    }
}

bool HelperSetConnection(const char* name, bool connect)
{
    try
    {
        // A null name, an empty one or one of blanks only selects every connection.
        const char* wanted = name ? name : "";
        while (*wanted == ' ')
            ++wanted;
        std::vector<SystemConnection> connections;
        if (!SystemListConnections(connections))
            return false;
        bool changed = false;
        for (const SystemConnection& connection : connections)
        {
            TraceWrite("Helper - Connection: '%s', status 0x%.4X", connection.name.c_str(),
                       connection.status);
            // A part of the name is enough, in either letter case: "vpn" selects "Office VPN".
            if (*wanted && !StrFindNoCase(connection.name.c_str(), wanted))
                continue;
            const bool done = SystemSetConnection(connection.name.c_str(), connect);
            TraceWrite("Helper - %s %s", connect ? "Connect" : "Disconnect", done ? "OK" : "FAILED");
            // One success is enough for true. A failure does not stop the loop, and false is also
            // the result when no connection matched.
            changed = changed || done;
        }
        return changed;
    }
    catch (...)
    {
        TraceWrite("Helper - Exception");
        return false;
    }
}
