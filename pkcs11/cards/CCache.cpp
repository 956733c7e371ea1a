// The card-data cache; see CCache.h.
#include "pkcs11/cards/CCache.h"

#include "der/crypto/CachedCardClient.h"
#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CriticalHold.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/CacheSettingRows.h"
#include "pkcs11/cards/ConfigFilesState.h"
#include "platform/DataProtection.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// Longest path of a card file, terminator excluded.
constexpr size_t kPathMax = 259;
// Longest item key in bytes (its hex is a value name).
constexpr size_t kKeyMax = 127;
// Seconds the service is left alone after it did not answer.
constexpr uint64_t kServicePause = 10;
// The mark of a sealed value text after the time stamp.
constexpr char kSealedMark = '!';

using Hold = CriticalHold<CCritical>;

uint64_t SystemNow()
{
    return static_cast<uint64_t>(std::time(nullptr));
}

// Card ids are used as section names and in file names: a control
// character or a bracket would change the file's structure.
bool UsableId(const void* cardId, size_t length, std::string& id)
{
    // An id has 1 to 255 bytes. On false, id is left untouched, so callers test the result before
    // they use it.
    if (!cardId || length == 0 || length > 255)
        return false;
    // Compared as unsigned bytes: those from 0x80 up pass, where a signed char would be below 0x20
    // and be refused.
    const auto* bytes = static_cast<const uint8_t*>(cardId);
    for (size_t i = 0; i < length; ++i)
        if (bytes[i] < 0x20 || bytes[i] == 0x7F || bytes[i] == '[' || bytes[i] == ']')
            return false;
    id.assign(static_cast<const char*>(cardId), length);
    return true;
}

bool IsHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Expects a digit that IsHex accepted; other characters would fall through to the capital letters
// and give a meaningless number. 'b' gives 1 + 10 = 11.
uint8_t HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<uint8_t>(c - 'a' + 10);
    return static_cast<uint8_t>(c - 'A' + 10);
}

// The length of the DER object whose first bytes (up to five) are head, or
// 0 when the head cannot be read from them.
uint64_t DerObjectLength(const uint8_t* head, size_t available)
{
    // A tag whose low five bits are all set continues in further bytes, so the length is not at
    // head[1] and the head is refused.
    if (available < 2 || (head[0] & 0x1F) == 0x1F)
        return 0;
    // Below 0x80 the byte is the length itself: 30 03 starts an object of 2 + 3 = 5 bytes.
    const uint8_t first = head[1];
    if (first < 0x80)
        return 2u + first;
    // In the long form the low seven bits count the length bytes that follow, high byte first. 30
    // 82 01 0A has count 2 and length 0x010A = 266, so the object takes 2 + 2 + 266 = 270 bytes.
    // Count 0 (indefinite length) is refused, and so are more than 3, as a head of five bytes
    // holds no more.
    const size_t count = first & 0x7F;
    if (count == 0 || count > 3 || available < 2 + count)
        return 0;
    uint64_t length = 0;
    for (size_t i = 0; i < count; ++i)
        length = (length << 8) | head[2 + i];
    return 2 + count + length;
}

// A folder the cache may use: a folder of the effective user that no one
// else may write.  With repair, a folder of the user that others may write
// is made owner-only first (the user's own default folder).
bool PrivateFolder(const std::string& folder, bool repair)
{
    struct stat info
    {
    };
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid())
        return false;
    // 022 are the write bits of group and others: 0755 passes as it is, while 0775 leaves 020 and
    // is either repaired to 0700 or refused.
    if ((info.st_mode & 022) != 0)
    {
        if (!repair || chmod(folder.c_str(), 0700) != 0)
            return false;
    }
    return true;
}

// Opens a card file without following a link, and only when it is a
// regular file of the effective user.
int OpenCardFile(const char* path, bool write)
{
    // Truncation is not asked for here: it would empty the file before WriteCardFile holds its
    // lock.
    const int flags = write ? O_WRONLY | O_CREAT : O_RDONLY;
    // O_NONBLOCK keeps the call from waiting for the other end when a pipe has this name; the open
    // then fails or the check below turns the pipe away.
    const int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        return -1;
    struct stat info
    {
    };
    // Checked on the open descriptor, not on the path, so that the file tested is the file used.
    // Mode 0644 leaves 044: a reader refuses such a file, a writer first narrows it to 0600.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
        ((info.st_mode & 077) != 0 && (!write || fchmod(fd, 0600) != 0)))
    {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads at most CACHE_FILE_MAX bytes under a shared lock, the counterpart of the exclusive one in
// WriteCardFile. The bytes are gathered in a string of their own and swapped in at the end, so
// text keeps its content after a failure.
bool ReadCardFile(const char* path, std::string& text)
{
    const int fd = OpenCardFile(path, false);
    if (fd < 0)
        return false;
    flock(fd, LOCK_SH);
    std::string read;
    bool ok = true;
    struct stat info
    {
    };
    try
    {
        // One byte more than the file holds, so that its end is seen; a
        // file that grew meanwhile is still read up to the limit.
        const size_t expected =
            fstat(fd, &info) == 0 ? static_cast<size_t>(info.st_size) + 1 : CACHE_FILE_MAX;
        // For a file of 100 bytes the buffer has 101: after 100 bytes there is still room for one,
        // and the next read returns 0 and ends the loop.
        read.resize(expected < CACHE_FILE_MAX ? expected : CACHE_FILE_MAX);
        size_t used = 0;
        while (used < read.size())
        {
            const ssize_t n = ::read(fd, &read[used], read.size() - used);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
            {
                ok = n == 0;
                break;
            }
            used += static_cast<size_t>(n);
        }
        read.resize(used);
    }
    catch (...)
    {
        // The exception must not leave the function, or the descriptor would stay open and the
        // lock with it.
        ok = false;
    }
    flock(fd, LOCK_UN);
    close(fd);
    if (ok)
        text.swap(read);
    return ok;
}

bool WriteCardFile(const char* path, const std::string& text)
{
    const int fd = OpenCardFile(path, true);
    if (fd < 0)
        return false;
    // Readers in other processes take the shared lock, so they never see
    // the file between the truncation and the end of the write.
    flock(fd, LOCK_EX);
    bool ok = ftruncate(fd, 0) == 0;
    size_t done = 0;
    while (ok && done < text.size())
    {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that takes nothing ends the loop as a failure instead of repeating for ever;
        // after a short write the loop goes on from done.
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    flock(fd, LOCK_UN);
    // close stands first in the test, so the descriptor is closed even when writing failed, and an
    // error that is reported only at close counts too.
    return close(fd) == 0 && ok;
}

// A stored value split into its time and its hex text (unsealed).  False
// when it does not have the form of a cached value or does not unseal.
bool SplitValue(const char* value, size_t length, uint32_t* time, std::string& hex, bool* sealed)
{
    // The stamp has the fixed width of ten digits that WriteData prints, so the colon is at index
    // 10. "0000001000:3003" gives the time 1000 and the hex 3003. Eleven characters with nothing
    // after the colon are a valid, empty value.
    if (length < 11 || value[10] != ':')
        return false;
    uint64_t stamp = 0;
    for (size_t i = 0; i < 10; ++i)
    {
        if (value[i] < '0' || value[i] > '9')
            return false;
        stamp = stamp * 10 + static_cast<uint64_t>(value[i] - '0');
    }
    // Ten digits reach 9999999999, more than the 4294967295 that the 32-bit time can hold.
    if (stamp > 0xFFFFFFFFu)
        return false;
    *time = static_cast<uint32_t>(stamp);
    *sealed = length > 11 && value[11] == kSealedMark;
    if (!*sealed)
    {
        hex.assign(value + 11, length - 11);
        return true;
    }
    // The hex of the protected block starts at index 12, after stamp, colon and mark. A block
    // shorter than the protection overhead cannot come from WriteData.
    const size_t sealedHex = length - 12;
    if (sealedHex % 2 != 0 || sealedHex / 2 < DATA_PROTECTION_OVERHEAD)
        return false;
    std::vector<uint8_t> block(sealedHex / 2);
    uint64_t blockLength = block.size();
    if (!CacheHexDecode(value + 12, sealedHex, block.data(), &blockLength, false) ||
        blockLength != block.size())
        return false;
    std::vector<uint8_t> plain(block.size());
    uint64_t plainLength = plain.size();
    if (!DataUnprotect(block.data(), block.size(), plain.data(), &plainLength))
        return false;
    hex.assign(reinterpret_cast<const char*>(plain.data()), plainLength);
    // Only this working copy is wiped; hex now holds the clear text and is left to the caller.
    SecureWipe(plain.data(), plain.size());
    return true;
}

bool SameNoCase(const char* a, const char* b, size_t length)
{
    return strncasecmp(a, b, length) == 0;
}

// The value of section and key in a configuration text, found as the
// configuration files find it (lines without leading blanks, names without
// regard to case, the section ending at a line that begins with "[" or
// "<", trailing blanks not part of the value), but without copying each
// line: reads look up one value of a whole card file, and a read must stay
// cheap.  False when the value is not there.
bool FindValue(const std::string& text, const std::string& section, const std::string& key,
               const char** value, size_t* length)
{
    // The value found is a pointer into text, not a copy, so text must stay alive and unchanged
    // while the caller uses it.
    const char* at = text.data();
    const char* end = at + text.size();
    bool inSection = false;
    while (at < end)
    {
        while (at < end && (*at == '\r' || *at == '\n' || *at == ' ' || *at == '\t'))
            ++at;
        if (at == end)
            break;
        const void* newline = std::memchr(at, '\n', static_cast<size_t>(end - at));
        const char* lineEnd = newline ? static_cast<const char*>(newline) : end;
        if (const void* cr = std::memchr(at, '\r', static_cast<size_t>(lineEnd - at)))
            lineEnd = static_cast<const char*>(cr);
        const size_t lineLength = static_cast<size_t>(lineEnd - at);
        // The length test comes first, so that the closing bracket is looked for inside the line:
        // for a section "AB" the line needs at least 4 characters and ']' at index 3.
        if (!inSection)
            inSection = at[0] == '[' && lineLength >= section.size() + 2 &&
                        SameNoCase(at + 1, section.data(), section.size()) && at[1 + section.size()] == ']';
        else if (at[0] == '[' || at[0] == '<')
            return false;
        else if (lineLength > key.size() && SameNoCase(at, key.data(), key.size()) && at[key.size()] == '=')
        {
            const char* found = at + key.size() + 1;
            size_t foundLength = static_cast<size_t>(lineEnd - found);
            while (foundLength && (found[foundLength - 1] == ' ' || found[foundLength - 1] == '\t'))
                --foundLength;
            *value = found;
            *length = foundLength < CACHE_VALUE_MAX ? foundLength : CACHE_VALUE_MAX - 1;
            return true;
        }
        // The line break itself is skipped together with the leading blanks of the next round.
        at = lineEnd;
    }
    return false;
}

} // namespace

// Empty when no cache folder is known, which GetCacheFolder treats as having no folder.
std::string CacheUserFolder()
{
    char cache[kPathMax + 1];
    if (!OsGetInternetCacheFolder(cache, sizeof(cache)))
        return std::string();
    return std::string(cache) + ProductIdentityPrefix();
}

// Appends to text without clearing it. WriteData relies on this to put the sealed block behind
// stamp and mark; a caller that wants the hex alone clears text first, as Item does.
void CacheHexEncode(const uint8_t* bytes, size_t length, std::string& text)
{
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < length; ++i)
    {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
}

// Decodes until the room is used up or the text ends. *length is the room on entry and the number
// of decoded bytes on return, also after a bad digit or a lone last digit. Text beyond the room is
// not looked at, which lets ReadData take a part of a longer value. A null buffer is accepted only
// with no room.
bool CacheHexDecode(const char* text, size_t textLength, uint8_t* buffer, uint64_t* length, bool der)
{
    if (!text || !length || (*length && !buffer))
        return false;
    uint64_t room = *length;
    uint64_t done = 0;
    bool cut = false;
    size_t at = 0;
    while (done < room && at < textLength)
    {
        if (at + 1 >= textLength || !IsHex(text[at]) || !IsHex(text[at + 1]))
        {
            *length = done;
            return false;
        }
        buffer[done++] = static_cast<uint8_t>(HexValue(text[at]) << 4 | HexValue(text[at + 1]));
        at += 2;
        // Five bytes are the longest head DerObjectLength reads: tag, length byte and up to three
        // bytes of length. With room for 1000 bytes and an object of 270, the room drops to 270
        // and what follows the object is not decoded.
        if (der && !cut && done == 5)
        {
            cut = true;
            const uint64_t object = DerObjectLength(buffer, 5);
            if (object == 0)
            {
                TraceWrite("Der - Invalid encoding");
                *length = done;
                return false;
            }
            if (object < room)
                room = object;
        }
    }
    *length = done;
    return true;
}

CCache::CCache()
{
    // m_lock must let its owner enter again: methods that hold it call others that take it, as
    // Reset does with ClearLoadedFile.
    Hold hold(m_lock);
    ReadSettings();
}

CCache::~CCache()
{
    Reset();
    m_resetDays.Free();
    m_loadedCardId.Free();
    m_loadedContent.Free();
}

// Stamps, expiry, the service pause and the day of a reset all take their time here, so a clock
// given to SetClock moves them together. A null clock goes back to the system's.
uint64_t CCache::Now() const
{
    return m_clock ? m_clock() : SystemNow();
}

void CCache::SetClock(CacheClock clock)
{
    Hold hold(m_lock);
    m_clock = clock;
}

bool CacheRunsAsSystem()
{
    return geteuid() == 0;
}

// For a root process a system validity of 0 or more replaces the general one; a negative one
// counts as not set. A result of 0 turns the cache off: ReadData, WriteData and CheckUpdateCounter
// then refuse at once.
uint64_t CacheValidityMinutes(const CSettingsReader& settings, bool system)
{
    const int64_t systemValidity = settings.Number(cache_settings::kSystemValidity);
    if (system && systemValidity >= 0)
        return static_cast<uint64_t>(systemValidity);
    return static_cast<uint64_t>(settings.Number(cache_settings::kValidity));
}

namespace
{

// The settings of the last cache made, kept while the configuration files
// stay as they were and the process runs as the same user: every reader's
// cache reads the same values.
struct KeptSettings
{
    // State of the files the values were read from; any difference makes ReadSettings read them
    // again.
    ConfigFilesState state;
    // Part of the key, because CacheValidityMinutes chooses by it and a process can change its
    // effective user.
    bool system = false;
    uint64_t validityMinutes = 0;
};

// The kept values belong to the whole process, so each cache's own m_lock cannot guard them. This
// lock is not held while the configuration is read: two caches may read at the same time, and the
// later one replaces what the earlier one kept.
std::mutex g_keptLock;
bool g_kept = false;
KeptSettings g_keptKey;

} // namespace

// Takes the settings from the kept values or from the configuration. Both ways forget the cache
// folder, so that GetCacheFolder works it out again from the path now in force. The caller holds
// m_lock.
void CCache::ReadSettings()
{
    ConfigFilesState state;
    const bool steady = ConfigFilesSteadyState(&state);
    const bool system = CacheRunsAsSystem();
    // The values kept with g_keptKey, under g_keptLock.
    static Settings s_keptSettings;
    {
        std::lock_guard<std::mutex> hold(g_keptLock);
        if (steady && g_kept && g_keptKey.state == state && g_keptKey.system == system)
        {
            m_validityMinutes = g_keptKey.validityMinutes;
            m_settings = s_keptSettings;
            m_folderDone = false;
            m_folder.clear();
            return;
        }
    }
    {
        CConfig config;
        // A configuration that does not open is no failure here: the settings are still asked for,
        // through a reader without a configuration.
        const bool opened = config.OpenDefault() == CKR_OK;
        const CSettingsReader settings(opened ? &config : nullptr);
        m_validityMinutes = CacheValidityMinutes(settings, system);
        const uint64_t accept = static_cast<uint64_t>(settings.Number(cache_settings::kAcceptUnknown));
        // The time for accepting an unknown status is capped at the validity: 60 minutes with a
        // validity of 30 become 30.
        m_settings.acceptUnknownMinutes = accept < m_validityMinutes ? accept : m_validityMinutes;
        m_settings.cachePrivate = settings.Switch(cache_settings::kPrivate);
        m_settings.validateCounter = settings.Switch(cache_settings::kValidateCounter);
        m_settings.useService =
            settings.Switch(cache_settings::kUseService) && !settings.Switch(cache_settings::kServiceDisable);
        m_settings.noDiskCache = settings.Switch(cache_settings::kNoDiskCache);
        m_settings.path = settings.Text(cache_settings::kPath);
    }
    m_folderDone = false;
    m_folder.clear();
    ConfigFilesState after;
    std::lock_guard<std::mutex> hold(g_keptLock);
    // Kept only when the files did not change while they were read.
    g_kept = steady && ConfigFilesSteadyState(&after) && after == state;
    if (g_kept)
    {
        g_keptKey = KeptSettings{state, system, m_validityMinutes};
        s_keptSettings = m_settings;
    }
}

// Forgets the last counter, the resets of the day and the copy in memory, and reads the settings
// anew. What the service and the disk hold stays, and so does a running service pause.
void CCache::Reset()
{
    Hold hold(m_lock);
    m_lastUpdateCounter = CACHE_COUNTER_UNKNOWN;
    ReadSettings();
    m_resetDays.Clear();
    ClearLoadedFile();
}

// Drops only the copy in memory; the next load can still find the card in the service or on disk.
void CCache::ClearLoadedFile()
{
    Hold hold(m_lock);
    m_loadedCardId.Clear();
    m_loadedContent.Clear();
}

// More than a query: it also ends a pause that has run out. Zero in m_servicePausedUntil means
// that there is no pause.
bool CCache::IsServiceAvailable()
{
    Hold hold(m_lock);
    if (m_validityMinutes == 0 || !m_settings.useService)
        return false;
    if (m_servicePausedUntil)
    {
        if (Now() < m_servicePausedUntil)
            return false;
        m_servicePausedUntil = 0;
    }
    return true;
}

// Called when a request got no answer, so that the next loads go straight to the file instead of
// trying the service again. Paused at 1000, it is asked again from 1010 on.
void CCache::PauseService()
{
    Hold hold(m_lock);
    m_servicePausedUntil = Now() + kServicePause;
}

// Asking can create the folder, as the first call of GetCacheFolder does, so a true answer stands
// for a folder that passed its checks.
bool CCache::DiskCacheOn()
{
    char folder[kPathMax + 1];
    return !m_settings.noDiskCache && GetCacheFolder(folder, sizeof(folder));
}

// Works the folder out once and keeps the answer, a refusal too, until ReadSettings clears
// m_folderDone. The path handed out ends in a slash; a buffer without room for it and its
// terminator gives false.
bool CCache::GetCacheFolder(char* buffer, size_t size)
{
    Hold hold(m_lock);
    if (!m_folderDone)
    {
        m_folderDone = true;
        m_folder.clear();
        std::string folder;
        // Also decides about the repair below: only the default folder may have its mode changed,
        // a configured one is used as it is or refused.
        bool configured = !m_settings.path.empty();
        if (configured)
        {
            char expanded[kPathMax + 1];
            std::snprintf(expanded, sizeof(expanded), "%s", m_settings.path.c_str());
            HelperExpandPath(expanded, sizeof(expanded), false);
            folder = expanded;
        }
        else
        {
            // The user's own cache folder, not the shared temporary one:
            // file names there are predictable.
            folder = CacheUserFolder();
        }
        // "/a/b//" becomes "/a/b", so that the one slash added below ends the path.
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        if (!folder.empty())
        {
            HelperCreatePrivatePath((folder + "/").c_str());
            // A configured folder that another user owns or may write is
            // not used: files there could be read, replaced or planted.
            if (PrivateFolder(folder, !configured))
                m_folder = folder + "/";
            else
                TraceWrite("Cache - Cache folder '%s' not used (not private)", folder.c_str());
        }
    }
    if (m_folder.empty() || m_folder.size() >= size || !buffer)
        return false;
    std::memcpy(buffer, m_folder.c_str(), m_folder.size() + 1);
    return true;
}

bool CCache::GetCacheFileName(const void* cardId, size_t cardIdLength, char* buffer, size_t size)
{
    Hold hold(m_lock);
    std::string id;
    char folder[kPathMax + 1];
    if (!buffer || !UsableId(cardId, cardIdLength, id) || !GetCacheFolder(folder, sizeof(folder)))
        return false;
    // A slash in the id would lead into another folder, so "A/B" becomes "A_B". "A:B" ends up in
    // the same file, but its values stay apart, as the section in the file carries the unchanged
    // id. UsableId lets no zero byte through, so strchr cannot match its own terminator.
    for (char& c : id)
        if (std::strchr("\"*/:<>?\\|", c))
            c = '_';
    const std::string path = std::string(folder) + "~" + ProductIdentityPrefix() + id + ".txt";
    if (path.size() > kPathMax || path.size() >= size)
        return false;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return true;
}

// There are two kinds of key. With a name, the name is the key, and offset and length select a
// part of that item. Without one, the offset is the number of the item: 0x3F00 gives the key 00 00
// 3F 00, high byte first, and the range is set to 0 and 0, which stands for the whole item.
CK_RV CCache::MakeKey(const CacheKeyDescriptor& descriptor, uint8_t* key, uint64_t* keyLength,
                      uint64_t* offset, uint64_t* length)
{
    if (!key || !keyLength || !offset || !length)
        return CKR_ARGUMENTS_BAD;
    if (*keyLength < 4)
        return CKR_BUFFER_TOO_SMALL;
    if (descriptor.name && descriptor.nameLength)
    {
        if (descriptor.nameLength > *keyLength)
            return CKR_BUFFER_TOO_SMALL;
        std::memcpy(key, descriptor.name, descriptor.nameLength);
        *keyLength = descriptor.nameLength;
        *offset = descriptor.offset;
        *length = descriptor.length;
        return CKR_OK;
    }
    const uint32_t number = static_cast<uint32_t>(descriptor.offset);
    key[0] = static_cast<uint8_t>(number >> 24);
    key[1] = static_cast<uint8_t>(number >> 16);
    key[2] = static_cast<uint8_t>(number >> 8);
    key[3] = static_cast<uint8_t>(number);
    *keyLength = 4;
    *offset = 0;
    *length = 0;
    return CKR_OK;
}

// Turns a descriptor into the name its value has in the card's section, "00003F00" for the number
// 0x3F00, and into the range within the value. Names of more than kKeyMax bytes fail in MakeKey.
bool CCache::Item(const CacheKeyDescriptor& descriptor, std::string& keyHex, uint64_t* offset,
                  uint64_t* length)
{
    uint8_t key[kKeyMax];
    uint64_t keyLength = sizeof(key);
    if (MakeKey(descriptor, key, &keyLength, offset, length) != CKR_OK)
        return false;
    // Offsets beyond any value a file can hold cannot be cached.
    if (*offset > CACHE_VALUE_MAX || *length > CACHE_VALUE_MAX)
        return false;
    keyHex.clear();
    CacheHexEncode(key, keyLength, keyHex);
    return true;
}

// Asks the service, then the file, then the copy of the card saved last; a failure in one place
// just leads to the next. A card found nowhere gives an empty text and true, so that a first write
// has something to start from.
bool CCache::LoadText(const std::string& id, std::string& text)
{
    text.clear();
    if (IsServiceAvailable())
    {
        // Without memory for the service's answer the file is still tried, hence nothrow.
        std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[CACHE_FILE_MAX]);
        uint64_t length = CACHE_FILE_MAX;
        if (buffer &&
            GetServiceValue(id.data(), id.size(), CACHE_SERVICE_FILE, buffer.get(), &length) == CKR_OK)
        {
            text.assign(reinterpret_cast<const char*>(buffer.get()), length);
            return true;
        }
    }
    char path[kPathMax + 1];
    if (!m_settings.noDiskCache && GetCacheFileName(id.data(), id.size(), path, sizeof(path)) &&
        ReadCardFile(path, text))
        return true;
    // The copy holds a single card, so the id must match, or the values of another card would be
    // taken.
    if (m_loadedCardId.length == id.size() && std::memcmp(m_loadedCardId.data, id.data(), id.size()) == 0 &&
        m_loadedContent.length <= CACHE_FILE_MAX)
        text.assign(reinterpret_cast<const char*>(m_loadedContent.data), m_loadedContent.length);
    return true;
}

bool CCache::LoadConfig(const std::string& id, CConfig& out)
{
    std::string text;
    if (!LoadText(id, text))
        return false;
    if (out.OpenMemory(text.c_str(), text.size()) != CKR_OK)
        return false;
    out.SetNoConditions();
    return true;
}

bool CCache::LoadCardFile(const void* cardId, size_t cardIdLength, CConfig& out)
{
    Hold hold(m_lock);
    std::string id;
    return UsableId(cardId, cardIdLength, id) && LoadConfig(id, out);
}

// Writes the whole text to each place LoadText looks in. Service and disk do not decide the
// result: true means that the text was made and is held in memory, not that it reached the disk.
bool CCache::SaveConfig(const std::string& id, CConfig& config)
{
    size_t length = 0;
    // This first call only asks for the size. A text above CACHE_FILE_MAX is refused before
    // anything is replaced, as LoadText could not read it back.
    if (config.GetContent(nullptr, &length) != CKR_OK || length > CACHE_FILE_MAX)
        return false;
    std::string text(length, '\0');
    if (length && config.GetContent(&text[0], &length) != CKR_OK)
        return false;
    text.resize(length);
    if (IsServiceAvailable())
        SetServiceValue(id.data(), id.size(), CACHE_SERVICE_FILE,
                        reinterpret_cast<const uint8_t*>(text.data()), text.size());
    char path[kPathMax + 1];
    if (!m_settings.noDiskCache && GetCacheFileName(id.data(), id.size(), path, sizeof(path)))
        WriteCardFile(path, text);
    m_loadedCardId.Assign(id.data(), id.size());
    m_loadedContent.Assign(text.data(), text.size());
    return true;
}

bool CCache::SaveCardFile(const void* cardId, size_t cardIdLength, CConfig& config)
{
    Hold hold(m_lock);
    std::string id;
    return UsableId(cardId, cardIdLength, id) && SaveConfig(id, config);
}

// Loading succeeds for a card that was never stored too, so the section has to decide.
bool CCache::HasCard(const void* cardId, size_t cardIdLength)
{
    Hold hold(m_lock);
    std::string id;
    CConfig config;
    return UsableId(cardId, cardIdLength, id) && LoadConfig(id, config) && config.HasSection(id.c_str());
}

// Looks the item up in the raw text, checks its age and decodes the part asked for. *length is the
// room on entry and changes only on success; after a failure output may already hold some bytes.
CK_RV CCache::ReadData(const void* cardId, size_t cardIdLength, const CacheKeyDescriptor& key,
                       uint8_t* output, uint64_t* length, bool der)
{
    Hold hold(m_lock);
    std::string id;
    std::string keyHex;
    uint64_t offset = 0;
    uint64_t range = 0;
    std::string text;
    if (!length || m_validityMinutes == 0 || !UsableId(cardId, cardIdLength, id) ||
        !Item(key, keyHex, &offset, &range) || !LoadText(id, text))
        return CKR_FUNCTION_FAILED;
    const char* value = nullptr;
    size_t valueLength = 0;
    if (!FindValue(text, id, keyHex, &value, &valueLength))
        return CKR_FUNCTION_FAILED;
    uint32_t stamp = 0;
    std::string hex;
    bool sealed = false;
    if (!SplitValue(value, valueLength, &stamp, hex, &sealed))
        return CKR_FUNCTION_FAILED;
    const uint64_t now = Now();
    // The age in whole minutes, rounded up; a time stamp from the future
    // counts as expired.
    const uint64_t age = now >= stamp ? (now - stamp + 59) / 60 : UINT64_MAX;
    // An age of 61 seconds gives (61 + 59) / 60 = 2 minutes and is expired with a validity of 1;
    // 60 seconds give 1 and still pass.
    if (age > m_validityMinutes)
    {
        TraceWrite("Cache - Data '%s' expired", keyHex.c_str());
        CConfig config;
        // Only this item is removed, since the others have stamps of their own. The caller gets
        // the same failure as for an item that was never stored.
        if (config.OpenMemory(text.c_str(), text.size()) == CKR_OK)
        {
            config.Delete(id.c_str(), keyHex.c_str());
            SaveConfig(id, config);
        }
        return CKR_FUNCTION_FAILED;
    }
    // Offset 4 and range 2 need 2 * 6 = 12 digits. With range 0 only the offset has to be covered.
    if (hex.size() < 2 * (offset + range))
    {
        TraceWrite("Cache - Data '%s' missing", keyHex.c_str());
        return CKR_FUNCTION_FAILED;
    }
    uint64_t room = *length;
    // With range 0 the caller's room is the limit, and the end of the value if that comes first.
    if (range && range < room)
        room = range;
    // The '?' that WriteData puts into gaps is no hex digit, so reading a part that was not
    // written fails instead of giving invented bytes.
    const bool decoded = CacheHexDecode(hex.data() + 2 * offset, hex.size() - 2 * offset, output, &room, der);
    if (sealed)
        SecureWipe(&hex[0], hex.size());
    if (!decoded)
        return CKR_FUNCTION_FAILED;
    *length = room;
    return CKR_OK;
}

// Puts data at the item's offset in the stored hex and saves the whole card file with a new stamp
// for the item, so writing one part renews the age of the others too. The length in the key is not
// used; the length of data counts.
CK_RV CCache::WriteData(const void* cardId, size_t cardIdLength, const CacheKeyDescriptor& key,
                        const uint8_t* data, uint64_t length, bool isPrivate)
{
    Hold hold(m_lock);
    std::string id;
    std::string keyHex;
    uint64_t offset = 0;
    uint64_t range = 0;
    // Each byte takes two hex digits, hence half of CACHE_VALUE_MAX. Private data is refused
    // unless the settings let it be cached.
    if (m_validityMinutes == 0 || (isPrivate && !m_settings.cachePrivate) || (length && !data) ||
        length > CACHE_VALUE_MAX / 2 || !UsableId(cardId, cardIdLength, id) ||
        !Item(key, keyHex, &offset, &range))
        return CKR_FUNCTION_FAILED;
    std::string text;
    CConfig config;
    // Loaded here and not through LoadConfig, because FindValue below needs the raw text beside
    // the parsed one.
    if (!LoadText(id, text) || config.OpenMemory(text.c_str(), text.size()) != CKR_OK)
        return CKR_FUNCTION_FAILED;
    config.SetNoConditions();
    std::string hex;
    bool sealed = isPrivate;
    const char* current = nullptr;
    size_t currentLength = 0;
    if (FindValue(text, id, keyHex, &current, &currentLength))
    {
        uint32_t stamp = 0;
        bool wasSealed = false;
        // Once sealed, an item stays sealed even when the new part is public, as the old part may
        // be private. A value that cannot be split or unsealed is given up, and the item starts
        // empty.
        if (SplitValue(current, currentLength, &stamp, hex, &wasSealed))
            sealed = sealed || wasSealed;
        else
            hex.clear();
    }
    // The part before the item that no one wrote yet holds '?'.
    if (hex.size() < 2 * offset)
        hex.append(2 * offset - hex.size(), '?');
    std::string written;
    CacheHexEncode(data, length, written);
    if (hex.size() < 2 * offset + written.size())
        hex.resize(2 * offset + written.size());
    hex.replace(2 * offset, written.size(), written);
    char stamp[16];
    // Ten digits even for small numbers, as SplitValue expects the colon at index 10. With colon
    // and terminator this takes 12 of the 16 bytes.
    std::snprintf(stamp, sizeof(stamp), "%.10u:", static_cast<uint32_t>(Now()));
    std::string value = stamp;
    if (sealed)
    {
        // A private item is sealed with the user's data-protection key, so
        // that the file and the service copy never hold it in clear.
        std::vector<uint8_t> block(hex.size() + DATA_PROTECTION_OVERHEAD);
        uint64_t blockLength = block.size();
        const bool ok = DataProtect(hex.data(), hex.size(), block.data(), &blockLength);
        // Both strings hold the private digits in clear, so they are wiped before the result is
        // looked at, on failure as well.
        SecureWipe(&hex[0], hex.size());
        SecureWipe(&written[0], written.size());
        if (!ok)
            return CKR_FUNCTION_FAILED;
        value += kSealedMark;
        CacheHexEncode(block.data(), blockLength, value);
    }
    else
        value += hex;
    // A failure up to here leaves the stored card as it was: the change is made in the local
    // config and goes out only through SaveConfig.
    if (value.size() >= CONFIG_VALUE_SIZE ||
        config.SetString(id.c_str(), keyHex.c_str(), value.c_str(), false) != CKR_OK)
        return CKR_FUNCTION_FAILED;
    return SaveConfig(id, config) ? CKR_OK : CKR_FUNCTION_FAILED;
}

// Removes the whole item; the offset and length of a named key do not matter. An item that is not
// there is no failure.
CK_RV CCache::RemoveData(const void* cardId, size_t cardIdLength, const CacheKeyDescriptor& key)
{
    Hold hold(m_lock);
    std::string id;
    std::string keyHex;
    uint64_t offset = 0;
    uint64_t range = 0;
    CConfig config;
    if (!UsableId(cardId, cardIdLength, id) || !Item(key, keyHex, &offset, &range) || !LoadConfig(id, config))
        return CKR_FUNCTION_FAILED;
    config.Delete(id.c_str(), keyHex.c_str());
    return SaveConfig(id, config) ? CKR_OK : CKR_FUNCTION_FAILED;
}

// With keepIfUnknown and a time set for it, the first drop still takes place and opens the window:
// AcceptUnknown notes the time in a section of its own, which outlives the card's section and is
// saved with the rest. Drops within the window then keep the card.
bool CCache::DropCard(const std::string& id, CConfig& config, bool keepIfUnknown)
{
    if (keepIfUnknown && AcceptUnknown(config))
        return SaveConfig(id, config);
    // The store is asked directly: the view would take a "*" in the id as
    // a pattern of sections.
    if (CConfigItem* item = config.GetItem(true))
        item->Delete(id.c_str(), nullptr);
    return SaveConfig(id, config);
}

CK_RV CCache::RemoveCard(const void* cardId, size_t cardIdLength, bool keepIfUnknown)
{
    Hold hold(m_lock);
    std::string id;
    CConfig config;
    if (!UsableId(cardId, cardIdLength, id) || !LoadConfig(id, config))
        return CKR_FUNCTION_FAILED;
    return DropCard(id, config, keepIfUnknown) ? CKR_OK : CKR_FUNCTION_FAILED;
}

// Without a noted time it writes the current one into loaded and answers false. The caller has to
// save loaded, or the window would not be known at the next load.
bool CCache::AcceptUnknown(CConfig& loaded)
{
    const uint64_t minutes = m_settings.acceptUnknownMinutes;
    if (minutes == 0)
        return false;
    const uint64_t now = Now();
    uint64_t first = 0;
    if (loaded.GetUInt("UnknownStatus", "time", &first) != CKR_OK)
    {
        char text[24];
        std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(now));
        loaded.SetString("UnknownStatus", "time", text, false);
        return false;
    }
    // With first 1000 and 5 minutes, until is 1300: at 1240 the answer is true with 1 minute left,
    // at 1300 it is false.
    const uint64_t until = first + minutes * 60;
    if (now >= until)
        return false;
    TraceWrite("Cache - Ignore reset (will accept unknown status for %u min)",
               static_cast<uint32_t>((until - now) / 60));
    return true;
}

bool CCache::AcceptUnknownStatus(CConfig& loaded)
{
    Hold hold(m_lock);
    return AcceptUnknown(loaded);
}

// Tells whether the id was noted on this day already and, if not, notes it, so asking twice gives
// false and then true. The list is the date followed by the ids, and lives in memory only.
bool CCache::ResetToday(const std::string& id)
{
    time_t now = static_cast<time_t>(Now());
    struct tm day
    {
    };
    // The day changes at midnight UTC, whatever the time zone of the process.
    gmtime_r(&now, &day);
    char today[16];
    std::snprintf(today, sizeof(today), "%.4u%.2u%.2u;", static_cast<unsigned>(day.tm_year + 1900),
                  static_cast<unsigned>(day.tm_mon + 1), static_cast<unsigned>(day.tm_mday));
    const size_t todayLength = std::strlen(today);
    std::string list(reinterpret_cast<const char*>(m_resetDays.data), m_resetDays.length);
    if (list.compare(0, todayLength, today) != 0)
        list = today;
    // Whole entries only: the date ends in ';', so every entry is found as
    // ";" id ";".
    const std::string entry = ";" + id + ";";
    // The search starts at the ';' that ends the date, so the first id has one in front of it too.
    // The id "1" is not found in ";12;".
    if (list.find(entry, todayLength - 1) != std::string::npos)
        return true;
    list += id + ";";
    m_resetDays.Assign(list.data(), list.size());
    return false;
}

// Asking counts as a reset: the id is noted in the same list that CheckUpdateCounter uses, which
// then does not reset the card again that day.
bool CCache::IsResetToday(const void* cardId, size_t cardIdLength)
{
    Hold hold(m_lock);
    std::string id;
    return UsableId(cardId, cardIdLength, id) && ResetToday(id);
}

// Compares the card's counter with the one saved in its section, so that items read before a
// change of the card are not used after it. True means that the counter led to a reset; false also
// covers bad ids and a cache that is off.
bool CCache::CheckUpdateCounter(const void* cardId, size_t cardIdLength, uint32_t counter)
{
    Hold hold(m_lock);
    std::string id;
    if (m_validityMinutes == 0 || !UsableId(cardId, cardIdLength, id))
        return false;
    // An unknown counter is replaced by the last one given. A known one is remembered even when
    // the settings switch the comparison off below.
    if (counter == CACHE_COUNTER_UNKNOWN)
        counter = m_lastUpdateCounter;
    else
        m_lastUpdateCounter = counter;
    if (!m_settings.validateCounter)
        return false;
    if (counter == CACHE_COUNTER_UNKNOWN)
    {
        TraceWrite("Cache - Unknown or unused update counter");
        // Without a counter a change cannot be seen, so the card is dropped once a day instead.
        // The first call of the day notes the id and goes on to the drop.
        if (ResetToday(id))
            return false;
        TraceWrite("Cache - Update counter will be reset");
        CConfig config;
        if (LoadConfig(id, config))
            DropCard(id, config, false);
        return true;
    }
    CConfig config;
    if (!LoadConfig(id, config))
        return false;
    uint64_t stored = 0;
    // The counter lies among the items in the card's section; their names consist of hex digits,
    // so none can be "UpdateCount".
    const bool known = config.GetUInt(id.c_str(), "UpdateCount", &stored) == CKR_OK;
    bool dropped = false;
    // A card without a saved counter keeps its items and just gets one. With 5 saved and 6 given,
    // the section is removed, old counter included, and 6 is written into a new one, so the next
    // call with 6 finds them equal.
    if (!known)
        TraceWrite("Cache - Update counter will be set");
    else if (stored == counter)
        return false;
    else
    {
        TraceWrite("Cache - Card updated (%.8X != %.8X)", static_cast<uint32_t>(stored), counter);
        if (CConfigItem* item = config.GetItem(true))
            item->Delete(id.c_str(), nullptr);
        dropped = true;
    }
    char text[16];
    std::snprintf(text, sizeof(text), "%u", counter);
    config.SetString(id.c_str(), "UpdateCount", text, false);
    SaveConfig(id, config);
    return dropped;
}

// Saves the counter without comparing it and without dropping items, unlike CheckUpdateCounter, so
// the items stay valid under the new number.
CK_RV CCache::SetUpdateCounter(const void* cardId, size_t cardIdLength, uint32_t counter)
{
    Hold hold(m_lock);
    std::string id;
    CConfig config;
    if (!UsableId(cardId, cardIdLength, id))
        return CKR_FUNCTION_FAILED;
    // Set before the load, so the counter is remembered even if the card file cannot be opened.
    m_lastUpdateCounter = counter;
    if (!LoadConfig(id, config))
        return CKR_FUNCTION_FAILED;
    char text[16];
    std::snprintf(text, sizeof(text), "%u", counter);
    if (config.SetString(id.c_str(), "UpdateCount", text, false) != CKR_OK)
        return CKR_FUNCTION_FAILED;
    return SaveConfig(id, config) ? CKR_OK : CKR_FUNCTION_FAILED;
}

// Fetches one value, with the room in *length on entry. An answer without data or too large for
// the room fails without a pause; only a request that itself fails pauses the service.
CK_RV CCache::GetServiceValue(const void* cardId, size_t cardIdLength, uint32_t key, uint8_t* buffer,
                              uint64_t* length)
{
    Hold hold(m_lock);
    char itemId[CACHED_CARD_ID_ROOM];
    std::string id;
    // The item id is built just to see that it can be; the request below takes the card id and key
    // themselves.
    if (!length || !IsServiceAvailable() || !UsableId(cardId, cardIdLength, id) ||
        !HelperCachedCardItemId(id.data(), id.size(), key, itemId, sizeof(itemId)))
        return CKR_FUNCTION_FAILED;
    uint8_t* data = nullptr;
    size_t size = 0;
    if (!HelperCachedCardRequest(id.data(), id.size(), key, &data, &size))
    {
        TraceWrite("Cache - Service not responding");
        PauseService();
        return CKR_FUNCTION_FAILED;
    }
    CK_RV rv = CKR_FUNCTION_FAILED;
    if (data && size <= *length)
    {
        if (size)
            std::memcpy(buffer, data, size);
        *length = size;
        rv = CKR_OK;
    }
    // The answer belongs to this method and may be card data, so it is wiped and freed even when
    // it was too large to hand on.
    if (data)
    {
        SecureWipe(data, size);
        delete[] data;
    }
    return rv;
}

// The size tested is rounded to the next higher multiple of 8, with at least one byte added: 5
// counts as 8, and 8 counts as 16.
CK_RV CCache::SetServiceValue(const void* cardId, size_t cardIdLength, uint32_t key, const uint8_t* data,
                              uint64_t length)
{
    Hold hold(m_lock);
    char itemId[CACHED_CARD_ID_ROOM];
    std::string id;
    if (!IsServiceAvailable() || !UsableId(cardId, cardIdLength, id) ||
        !HelperCachedCardItemId(id.data(), id.size(), key, itemId, sizeof(itemId)))
        return CKR_FUNCTION_FAILED;
    // A value the service cannot take is not a sign of a silent service.
    if (((length + 8) & ~uint64_t{7}) > CACHED_CARD_DATA_MAX)
        return CKR_FUNCTION_FAILED;
    if (!HelperCachedCardSend(id.data(), id.size(), key, data, length))
    {
        TraceWrite("Cache - Service not responding");
        PauseService();
        return CKR_FUNCTION_FAILED;
    }
    return CKR_OK;
}

CK_RV CCache::GetServiceNumber(const void* cardId, size_t cardIdLength, uint32_t key, uint32_t* number)
{
    Hold hold(m_lock);
    uint8_t bytes[4];
    uint64_t length = sizeof(bytes);
    // GetServiceValue limits only the upper size, so a shorter answer has to be refused here. The
    // bytes come high byte first: 00 00 01 02 is 258.
    if (!number || GetServiceValue(cardId, cardIdLength, key, bytes, &length) != CKR_OK || length != 4)
        return CKR_FUNCTION_FAILED;
    *number = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
              static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
    return CKR_OK;
}

CK_RV CCache::SetServiceNumber(const void* cardId, size_t cardIdLength, uint32_t key, uint32_t number)
{
    Hold hold(m_lock);
    // The byte order GetServiceNumber reads; the two must change together.
    const uint8_t bytes[4] = {static_cast<uint8_t>(number >> 24), static_cast<uint8_t>(number >> 16),
                              static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number)};
    return SetServiceValue(cardId, cardIdLength, key, bytes, sizeof(bytes));
}
