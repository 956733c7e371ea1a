#include "client/SoftTokens.h"

#include "client/CWrapperPkcs11.h"
#include "client/SlotHelpers.h"
#include "client/SoftTokenInfo.h"
#include "client/TokenHelpers.h"
#include "client/TokenTexts.h"
#include "foundation/config/CConfig.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/Programs.h"
#include "foundation/helper/ProtectedMode.h"
#include "foundation/helper/SoftTokenPosition.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
constexpr CK_SLOT_ID kFirstSoftSlot = 100;
constexpr CK_SLOT_ID kSlotOfPosition = 99;
constexpr CK_SLOT_ID kNoSlot = 0xFFFFFFFF;
constexpr size_t kTokenPathSize = sizeof(SoftTokenInfo::path);
// A backup name must leave room for ".nnn".
constexpr size_t kBackupPathMax = 256;
constexpr char kImportSection[] = "SoftToken";
constexpr char kRuleSection[] = "SoftToken";
constexpr char kNotInLabel[] = "\"*/:<>?\\|";
constexpr char kTokenExtension[] = ".tkn";
// The agents' command that lets go of the tokens, and its waits.
constexpr uint32_t kReleaseTokens = 25;
constexpr int kWaitBeforeSteps = 180;
constexpr int kWaitAfterSteps = 60;
constexpr auto kWaitStep = std::chrono::milliseconds(333);
constexpr auto kProtectedModeWait = std::chrono::milliseconds(999);

// The agents are asked to let go for as long as the object lives.
class CAgentsReleased
{
public:
    CAgentsReleased() { HelperPkcs11WaitForAgents(); }
    ~CAgentsReleased() { HelperPkcs11WaitForAgentsDone(); }
    CAgentsReleased(const CAgentsReleased&) = delete;
    CAgentsReleased& operator=(const CAgentsReleased&) = delete;
};

void WaitWhileAgentsAnswer(int steps)
{
    for (int step = 0; step < steps && HelperRefresh(kReleaseTokens) != 0; ++step)
        std::this_thread::sleep_for(kWaitStep);
}

// True when something (a file, a folder, a link, dangling or not) lies at
// the path.
bool Occupied(const char* path)
{
    struct stat status
    {
    };
    return lstat(path, &status) == 0;
}

// Makes the path free for a new token file.  In modes 2 and 3 what lies
// there goes; in the others it may be a token the module does not serve (a
// damaged file, or one no position names), so it is copied aside first and
// stays where it is when that fails.
bool ClearTokenPath(uint32_t mode, const char* path)
{
    if (!Occupied(path))
        return true;
    if (mode != SOFT_TOKEN_MODE_BACKUP && mode != SOFT_TOKEN_MODE_REPLACE)
    {
        TraceWrite("HelperPkcs11 - Existing file '%s' saved", path);
        if (HelperPkcs11BackupFile(path) != CKR_OK)
            return false;
    }
    return unlink(path) == 0 || errno == ENOENT;
}

// Writes the bytes as a new file of the owner only; a file or link that
// appeared at the path meanwhile is not written through.
bool WriteNewTokenFile(const char* path, const uint8_t* data, size_t length)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < length)
    {
        const ssize_t n = write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    const bool written = done == length && fsync(fd) == 0;
    if (close(fd) != 0 || !written)
    {
        unlink(path);
        return false;
    }
    return true;
}

bool HasTokenExtension(const char* path)
{
    const char* dot = std::strrchr(path, '.');
    return dot && StrCompareNoCase(dot, kTokenExtension) == 0;
}

// Writes the new slot's information object (path and label, flag 0).
bool WriteTokenInfo(CK_SLOT_ID slot, const char* path, const char* label)
{
    SoftTokenInfo info{};
    std::snprintf(info.path, sizeof info.path, "%s", path);
    std::snprintf(info.name, sizeof info.name, "%s", label);
    return VscSetTokenInfo(slot, &info);
}

// What modes 2 and 3 do to the token found under the label: 0 when done
// (or nothing to do), else the failure.
CK_RV RemoveFoundToken(uint32_t mode, CK_SLOT_ID found, const char* foundPath)
{
    if (mode == SOFT_TOKEN_MODE_BACKUP)
    {
        const CK_RV rv = HelperPkcs11BackupFile(foundPath);
        if (rv != CKR_OK)
            return rv;
    }
    if (mode == SOFT_TOKEN_MODE_BACKUP || mode == SOFT_TOKEN_MODE_REPLACE)
        return HelperPkcs11DeleteSoftToken(found);
    return CKR_OK;
}

// The label as a token name: cut to 32 bytes (never inside a character)
// when asked, then cleaned.
std::string TokenName(const char* label, bool cut)
{
    std::string name = label;
    if (cut && name.size() > kSoftTokenLabelMax)
    {
        TraceWrite("HelperPkcs11 - Maximum 32 characters for TokenLabel");
        char shortened[kSoftTokenLabelMax + 1];
        HelperPkcs11ApplicationText(label, shortened, sizeof shortened);
        name = shortened;
    }
    HelperPkcs11CheckTokenLabel(name.data());
    return name;
}

// Clears a created token's position and its file, after the module did not
// show it.
void RollBackCreated(int position, const char* path)
{
    CConfig config;
    if (config.OpenLocal(1, false) == CKR_OK)
    {
        HelperSetSoftTokenPosition(config, position, nullptr);
        config.Close(true);
    }
    unlink(path);
}

// The creation's steps after the agents were asked to wait.
CK_RV CreateSoftToken(uint32_t mode, const char* label, const uint32_t rules[3], CK_SLOT_ID* slot)
{
    const std::string name = TokenName(label, true);
    CK_SLOT_ID found = kNoSlot;
    char foundPath[kTokenPathSize] = {};
    if (HelperPkcs11FindToken(name.c_str(), &found, foundPath))
    {
        if (mode == SOFT_TOKEN_MODE_KEEP)
        {
            *slot = found;
            return CKR_OK;
        }
        const CK_RV rv = RemoveFoundToken(mode, found, foundPath);
        if (rv != CKR_OK)
            return rv;
    }

    CConfig config;
    if (config.OpenLocal(1, false) != CKR_OK)
        return CKR_FUNCTION_FAILED;
    char taken[kTokenPathSize];
    int position = 1;
    for (; position <= kSoftTokenCreatePositions; ++position)
    {
        if (!HelperGetSoftTokenPosition(config, position, taken, sizeof taken))
            break;
        TraceWrite("HelperPkcs11 - Position %d '%s'", position, taken);
    }
    if (position > kSoftTokenCreatePositions)
        return CKR_FUNCTION_FAILED;
    TraceWrite("HelperPkcs11 - Position %d free", position);
    char path[kTokenPathSize];
    if (!HelperGetSoftTokenPath(config, name.c_str(), path, sizeof path))
    {
        TraceWrite("HelperPkcs11 - Failed to get soft token path");
        return CKR_FUNCTION_FAILED;
    }
    if (!ClearTokenPath(mode, path))
        return CKR_FUNCTION_FAILED;
    TraceWrite("HelperPkcs11 - Add %d '%s'", position, path);
    if (HelperSetSoftTokenPosition(config, position, path) != 0)
        return CKR_FUNCTION_FAILED;
    static const char* const kRuleKeys[3] = {"PinMinLen", "PinMaxLen", "PinType"};
    for (int i = 0; i < 3; ++i)
        if (rules[i] != kSoftTokenRuleNotGiven)
            config.SetUInt(kRuleSection, kRuleKeys[i], rules[i]);
    if (config.Close(true) != CKR_OK)
        return CKR_FUNCTION_FAILED;

    WrapperPkcs11().C_Reinitialize(0);
    CK_SLOT_ID created = kNoSlot;
    bool shown = HelperPkcs11FindNewToken(path, &created);
    if (shown && HasTokenExtension(path))
        shown = WriteTokenInfo(created, path, name.c_str());
    CK_RV rv = CKR_OK;
    if (shown)
    {
        TraceWrite("HelperPkcs11 - New slot %u", static_cast<unsigned>(created));
        *slot = created;
    }
    else
    {
        RollBackCreated(position, path);
        rv = CKR_FUNCTION_FAILED;
    }
    HelperRefresh(0);
    return rv;
}

bool ImportAllowed()
{
    CConfig global;
    int64_t allowed = 0;
    return global.OpenGlobal(0) == CKR_OK && global.GetInt("SoftToken", "AllowImport", &allowed) == CKR_OK &&
           allowed != 0;
}

// The first key of 1 to 666 of the import section that is missing or
// empty; 0 when none.
int FreeImportKey(CConfig& config)
{
    char value[kTokenPathSize];
    for (int n = 1; n <= kSoftTokenImportPositions; ++n)
    {
        const std::string key = std::to_string(n);
        if (config.GetString(kImportSection, key.c_str(), value, sizeof value, false) != CKR_OK || !value[0])
            return n;
    }
    return 0;
}

// The key of the import section that registers the file; 0 when none.
int KeyOfFile(CConfig& config, const char* file)
{
    char value[kTokenPathSize];
    for (int n = 1; n <= kSoftTokenImportPositions; ++n)
    {
        const std::string key = std::to_string(n);
        if (config.GetString(kImportSection, key.c_str(), value, sizeof value, false) == CKR_OK && value[0] &&
            HelperSoftTokenEntryToPath(&config, value, sizeof value) && StrCompareNoCase(value, file) == 0)
            return n;
    }
    return 0;
}

void ClearImportKey(int key)
{
    CConfig config;
    if (key == 0 || config.OpenLocal(1, false) != CKR_OK)
        return;
    config.SetString(kImportSection, std::to_string(key).c_str(), "", false);
    config.Close(true);
}

// The import's steps after the agents were asked to wait.
CK_RV AddSoftToken(uint32_t mode, const char* label, CK_SLOT_ID* slot, const uint8_t* data, size_t length)
{
    const std::string name = TokenName(label, false);
    CK_SLOT_ID found = kNoSlot;
    char foundPath[kTokenPathSize] = {};
    const bool exists = HelperPkcs11FindToken(name.c_str(), &found, foundPath);
    if (exists && mode == SOFT_TOKEN_MODE_KEEP)
    {
        const bool written = HelperWriteFile(data, length, foundPath) == 1;
        HelperRefresh(0);
        if (!written)
            return CKR_FUNCTION_FAILED;
        *slot = found;
        return CKR_OK;
    }
    if (exists)
    {
        const CK_RV rv = RemoveFoundToken(mode, found, foundPath);
        if (rv != CKR_OK)
            return rv;
    }
    const bool deleted = exists && (mode == SOFT_TOKEN_MODE_BACKUP || mode == SOFT_TOKEN_MODE_REPLACE);

    CConfig config;
    config.OpenLocalGlobal(1);
    char path[kTokenPathSize];
    if (!HelperGetSoftTokenPath(config, name.c_str(), path, sizeof path))
    {
        TraceWrite("HelperPkcs11 - Failed to get soft token path");
        return CKR_FUNCTION_FAILED;
    }
    // A token kept beside whose file is the new one's keeps its key.  Its
    // slot id does not tell the key (the module keeps the slot ids of the
    // tokens it serves over a re-initialisation), and a deleted token's key
    // went to the token after it when the keys moved up: every other case
    // takes a free key, so that no other registration is overwritten.
    int key = 0;
    if (exists && !deleted && StrCompareNoCase(foundPath, path) == 0)
        key = KeyOfFile(config, foundPath);
    if (key == 0)
        key = FreeImportKey(config);
    *slot = kSlotOfPosition + static_cast<CK_SLOT_ID>(key);
    if (!ClearTokenPath(mode, path))
        return CKR_FUNCTION_FAILED;
    TraceWrite("HelperPkcs11 - Add '%s'", path);
    if (key != 0 && config.SetString(kImportSection, std::to_string(key).c_str(), path, false) != CKR_OK)
        key = 0;
    if (config.Close(true) != CKR_OK)
        return CKR_FUNCTION_FAILED;

    if (!WriteNewTokenFile(path, data, length))
    {
        ClearImportKey(key);
        return CKR_FUNCTION_FAILED;
    }
    WrapperPkcs11().C_Reinitialize(0);
    CK_RV rv = CKR_OK;
    if (HasTokenExtension(path))
    {
        CK_SLOT_ID imported = kNoSlot;
        if (HelperPkcs11FindNewToken(path, &imported) && WriteTokenInfo(imported, path, name.c_str()))
            *slot = imported;
        else
        {
            ClearImportKey(key);
            unlink(path);
            rv = CKR_FUNCTION_FAILED;
        }
    }
    HelperRefresh(0);
    return rv;
}

// Takes the file out of the positions 1 to 99, the later ones moving up:
// true when it was registered.
bool Unregister(CConfig& config, const char* file)
{
    std::string paths[kSoftTokenRenumberPositions + 1];
    int count = 0;
    char path[kTokenPathSize];
    while (count < kSoftTokenRenumberPositions &&
           HelperGetSoftTokenPosition(config, count + 1, path, sizeof path))
        paths[++count] = path;
    int at = 1;
    while (at <= count && StrCompareNoCase(paths[at].c_str(), file) != 0)
        ++at;
    if (at > count)
        return false;
    for (int n = at; n < count; ++n)
        HelperSetSoftTokenPosition(config, n, paths[n + 1].c_str());
    HelperSetSoftTokenPosition(config, count, nullptr);
    return true;
}
} // namespace

void HelperPkcs11CheckTokenLabel(char* label)
{
    if (!label)
        return;
    for (char* at = label; *at; ++at)
    {
        const unsigned char c = static_cast<unsigned char>(*at);
        // A control character would end the configuration line that names
        // the file.
        if (c < 0x20 || c == 0x7F)
            TraceWrite("HelperPkcs11 - Character 0x%02X not allowed in TokenLabel", c);
        else if (std::strchr(kNotInLabel, c))
            TraceWrite("HelperPkcs11 - Character %c not allowed in TokenLabel", c);
        else
            continue;
        *at = '_';
    }
}

CK_RV HelperPkcs11BackupFile(const char* path)
{
    if (!path || std::strlen(path) >= kBackupPathMax)
        return CKR_FUNCTION_FAILED;
    char* content = nullptr;
    const size_t length = HelperReadFile(&content, path);
    if (!content)
        return CKR_FUNCTION_FAILED;
    CK_RV rv = CKR_FUNCTION_FAILED;
    char name[kBackupPathMax + 8];
    for (unsigned i = 1; i <= 1000; ++i)
    {
        std::snprintf(name, sizeof name, "%s.%03u", path, i % 1000);
        if (Occupied(name))
            continue;
        if (WriteNewTokenFile(name, reinterpret_cast<const uint8_t*>(content), length))
        {
            TraceWrite("HelperPkcs11 - Backup '%s'", name);
            rv = CKR_OK;
            break;
        }
        // Only a name taken meanwhile lets the search go on.
        if (!Occupied(name))
            break;
    }
    std::free(content);
    return rv;
}

bool HelperPkcs11FindToken(const char* label, CK_SLOT_ID* slot, char* path)
{
    TraceWrite("HelperPkcs11 - Find token");
    if (slot)
        *slot = kNoSlot;
    if (!label || !*label)
    {
        TraceWrite("HelperPkcs11 - Token label not specified");
        return false;
    }
    CK_SLOT_ID* slots = nullptr;
    const CK_ULONG count = HelperPkcs11GetSlotList(true, &slots);
    if (count == 0)
    {
        TraceWrite("HelperPkcs11 - Failed to get token list");
        return false;
    }
    char computed[kTokenPathSize];
    if (!HelperGetSoftTokenPath(label, computed, sizeof computed))
        computed[0] = 0;
    bool found = false;
    for (CK_ULONG i = 0; i < count && !found; ++i)
    {
        SoftTokenInfo info{};
        if (!VscGetTokenInfo(slots[i], &info))
            continue;
        StrTrimTrailingBlanks(info.name);
        found = StrCompareNoCase(label, info.name) == 0 ||
                (computed[0] && StrCompareNoCase(computed, info.path) == 0);
        if (!found)
            continue;
        if (slot)
            *slot = slots[i];
        if (path)
            std::memcpy(path, info.path, kTokenPathSize);
    }
    delete[] slots;
    TraceWrite(found ? "HelperPkcs11 - Token found" : "HelperPkcs11 - Token not found");
    return found;
}

bool HelperPkcs11FindNewToken(const char* path, CK_SLOT_ID* slot)
{
    if (!path || !slot)
        return false;
    TraceWrite("HelperPkcs11 - Find new token ...");
    CK_SLOT_ID* slots = nullptr;
    const CK_ULONG count = HelperPkcs11GetSlotList(true, &slots);
    bool found = false;
    char file[kTokenPathSize];
    for (CK_ULONG i = count; i > 0 && !found; --i)
    {
        const CK_SLOT_ID candidate = slots[i - 1];
        if (candidate < kFirstSoftSlot ||
            HelperPkcs11GetSoftTokenFile(candidate, file, sizeof file) != CKR_OK)
            continue;
        found = StrCompareNoCase(file, path) == 0;
        if (found)
            *slot = candidate;
    }
    delete[] slots;
    TraceWrite("HelperPkcs11 - Find new token ... %s", found ? "OK" : "FAILED");
    return found;
}

CK_RV HelperPkcs11CreateSoftToken(uint32_t mode, const char* label, uint32_t pinMinLength,
                                  uint32_t pinMaxLength, uint32_t pinType, CK_SLOT_ID* slot)
{
    if (!label || !slot)
        return CKR_FUNCTION_FAILED;
    CAgentsReleased agents;
    const uint32_t rules[3] = {pinMinLength, pinMaxLength, pinType};
    return CreateSoftToken(mode, label, rules, slot);
}

CK_RV HelperPkcs11AddSoftToken(uint32_t mode, const char* label, CK_SLOT_ID* slot, const uint8_t* data,
                               size_t length)
{
    if (!ImportAllowed())
    {
        TraceWrite("HelperPkcs11 - Import soft token not allowed");
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    if (!label || !slot || (!data && length))
        return CKR_FUNCTION_FAILED;
    CAgentsReleased agents;
    return AddSoftToken(mode, label, slot, data, length);
}

CK_RV HelperPkcs11DeleteSoftToken(CK_SLOT_ID slot)
{
    if (slot < kFirstSoftSlot)
    {
        TraceWrite("HelperPkcs11 - Not possible to delete smart cards");
        return CKR_FUNCTION_FAILED;
    }
    SoftTokenInfo info{};
    if (!VscGetTokenInfo(slot, &info))
    {
        TraceWrite("HelperPkcs11 - Failed to get soft token info");
        return CKR_FUNCTION_FAILED;
    }
    CAgentsReleased agents;
    CConfig config;
    if (config.OpenLocal(1, false) != CKR_OK)
        return CKR_FUNCTION_FAILED;
    const bool registered = Unregister(config, info.path);
    config.Close(true);

    CK_RV rv = CKR_FUNCTION_FAILED;
    if (registered)
    {
        if (WrapperPkcs11().C_InitToken(slot, nullptr, 0, nullptr) != CKR_OK)
            TraceWrite("HelperPkcs11 - Initialize token for delete failed");
        if (Occupied(info.path))
            unlink(info.path);
        rv = Occupied(info.path) ? CKR_FUNCTION_FAILED : CKR_OK;
    }
    WrapperPkcs11().C_Reinitialize(0);
    HelperRefresh(0);
    return rv;
}

void HelperPkcs11WaitForAgents()
{
    if (HelperIsSystemUser(nullptr, 0))
        return;
    if (HelperHasProtectedModeFiles())
    {
        HelperRefresh(0);
        std::this_thread::sleep_for(kProtectedModeWait);
    }
    WaitWhileAgentsAnswer(kWaitBeforeSteps);
}

void HelperPkcs11WaitForAgentsDone()
{
    if (HelperIsSystemUser(nullptr, 0))
        return;
    WaitWhileAgentsAnswer(kWaitAfterSteps);
}
