/*
 * Keeps registry trees in hive files, reading them through shared snapshots and changing them by
 * replacing the file whole. A load opens the hive, compares it with the cached copy under
 * g_cacheLock, and parses it only when the file differs. A change takes a lock file, parses the
 * hive into a private tree, runs the caller's function on it, then writes a second file and
 * renames it over the first. Loads take no file lock, because the rename gives them either the old
 * or the new file. Lookup, writer and reader all depend on subkeys staying in folded order.
 */
#include "platform/RegistryStore.h"

#include "platform/HeldLockFiles.h"
#include "platform/KnownFolders.h"
#include "platform/Registry.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
constexpr char kMark[] = "UVNREG1\n";
constexpr size_t kMarkLength = sizeof(kMark) - 1;
// A hive larger than this is taken as damaged rather than read into memory.
constexpr size_t kMaxHiveSize = 256u * 1024 * 1024;

// Null means the system's write; WriteAll looks at this on each call.
RegistryWriteFunction g_writeFunction = nullptr;

// Folds A-Z only and ignores the locale, so bytes of UTF-8 sequences pass unchanged and the order
// stays the same on every machine.
char Fold(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Folded byte order; the order of subkeys.
bool FoldedLess(std::string_view a, std::string_view b)
{
    // Folding to lower case is part of the file form: '_' (0x5F) sorts before 'a' (0x61) but after
    // 'A' (0x41). Folding to upper case instead would make the reader reject hives already written
    // with such names. When one name begins the other, the shorter comes first.
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
    {
        const auto x = static_cast<unsigned char>(Fold(a[i]));
        const auto y = static_cast<unsigned char>(Fold(b[i]));
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

// ---- File form ----------------------------------------------------------

void PutNumber(std::string& out, uint32_t n)
{
    // Low byte first whatever the machine's own order: 0x01020304 is written as 04 03 02 01.
    const char bytes[4] = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                           static_cast<char>(n >> 24)};
    out.append(bytes, 4);
}

bool PutBytes(std::string& out, const void* data, size_t size)
{
    // The length field has 32 bits; a longer item is refused, as a cut length would make the
    // reader lose its place.
    if (size > UINT32_MAX)
        return false;
    PutNumber(out, static_cast<uint32_t>(size));
    out.append(static_cast<const char*>(data), size);
    return true;
}

// Writes a key and, by recursion, all below it. The root has depth 0, so kRegistryMaxDepth levels
// may lie under it, the same limit the reader applies. On failure out holds a partial tree that
// must be thrown away.
bool PutKey(std::string& out, const RegistryKeyNode& key, size_t depth)
{
    if (depth > kRegistryMaxDepth || !PutBytes(out, key.name.data(), key.name.size()))
        return false;
    PutNumber(out, static_cast<uint32_t>(key.values.size()));
    for (const RegistryValueNode& value : key.values)
    {
        if (!PutBytes(out, value.name.data(), value.name.size()))
            return false;
        PutNumber(out, value.type);
        if (!PutBytes(out, value.data.data(), value.data.size()))
            return false;
    }
    PutNumber(out, static_cast<uint32_t>(key.subkeys.size()));
    for (const auto& subkey : key.subkeys)
        if (!PutKey(out, *subkey, depth + 1))
            return false;
    return true;
}

// Reads the file form; every length is checked against what is left.
class HiveReader
{
public:
    HiveReader(const char* data, size_t size) : m_data(data), m_left(size) {}

    // Mirrors PutKey field by field, so the two must change together. A false result leaves the
    // key partly filled; RegistryParse therefore reads into a tree of its own.
    bool Key(RegistryKeyNode& key, size_t depth)
    {
        uint32_t count = 0;
        if (depth > kRegistryMaxDepth || !Name(key.name, kRegistryMaxKeyName) || !Number(count))
            return false;
        // Only the root may be nameless. A backslash separates the keys of a registry path, so a
        // name holding one could not be reached by path.
        if (depth > 0 && (key.name.empty() || key.name.find('\\') != std::string::npos))
            return false;
        // Each value takes at least 12 bytes: a count beyond that is damage.
        if (count > m_left / 12)
            return false;
        // The count was bounded first, so a damaged number cannot ask for a huge allocation: with
        // 24 bytes left, at most 2 values pass.
        key.values.resize(count);
        for (RegistryValueNode& value : key.values)
        {
            uint32_t length = 0;
            if (!Name(value.name, kRegistryMaxValueName) || !Number(value.type) || !Number(length) ||
                length > m_left)
                return false;
            value.data.assign(m_data, m_data + length);
            Skip(length);
        }
        // Values keep the order they were set in, so equal names need not be neighbours and each
        // pair is compared. With a name held twice, FindValue and RemoveValue would reach just the
        // first.
        for (size_t i = 0; i < key.values.size(); ++i)
            for (size_t j = 0; j < i; ++j)
                if (RegistryNamesEqual(key.values[i].name, key.values[j].name))
                    return false;
        // An empty key also takes 12 bytes: its name length, value count and subkey count.
        if (!Number(count) || count > m_left / 12)
            return false;
        key.subkeys.reserve(count);
        for (uint32_t i = 0; i < count; ++i)
        {
            auto subkey = std::make_unique<RegistryKeyNode>();
            // The depth check at the top of Key ends this recursion before a deeply nested file
            // can use up the stack.
            if (!Key(*subkey, depth + 1))
                return false;
            // Subkeys are written in order; anything else (or a name twice)
            // is not a file this layer wrote.
            if (!key.subkeys.empty() && !FoldedLess(key.subkeys.back()->name, subkey->name))
                return false;
            key.subkeys.push_back(std::move(subkey));
        }
        return true;
    }

    // RegistryParse asks this after the root key, so that bytes following a complete tree count as
    // damage.
    bool AtEnd() const { return m_left == 0; }

private:
    bool Number(uint32_t& n)
    {
        if (m_left < 4)
            return false;
        // Read as unsigned: a plain char of 0xFF may be negative and would set the higher bits
        // when widened.
        const auto* p = reinterpret_cast<const unsigned char*>(m_data);
        n = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
            static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
        Skip(4);
        return true;
    }
    // Checks the length against both the limit and the bytes left before it copies. A zero byte
    // inside the name makes the whole file invalid.
    bool Name(std::string& name, size_t maxLength)
    {
        uint32_t length = 0;
        if (!Number(length) || length > maxLength || length > m_left)
            return false;
        name.assign(m_data, length);
        Skip(length);
        return name.find('\0') == std::string::npos;
    }
    // Callers must have checked n against m_left, which would wrap round otherwise.
    void Skip(size_t n)
    {
        m_data += n;
        m_left -= n;
    }

    const char* m_data;
    size_t m_left;
};

// ---- Folders and files --------------------------------------------------

struct HiveLocation
{
    const char* fileName;
    bool perUser;
};

// A value outside the enumeration falls through to the LocalMachine file.
HiveLocation LocationOf(RegistryHive hive)
{
    switch (hive)
    {
    case RegistryHive::ClassesRoot:
        return {"HKCR.hive", false};
    case RegistryHive::CurrentUser:
        return {"HKCU.hive", true};
    case RegistryHive::Users:
        return {"HKU.hive", false};
    case RegistryHive::LocalMachine:
    default:
        return {"HKLM.hive", false};
    }
}

// A non-empty UVN_REGISTRY takes the place of the folder for every hive, the per-user one
// included; the differing file names keep them apart there.
bool HiveFolder(RegistryHive hive, std::string& folder)
{
    if (const char* root = std::getenv("UVN_REGISTRY"); root && *root)
        folder = root;
    else if (!LocationOf(hive).perUser)
        folder = "/etc/uvn/registry";
    else
    {
        std::string config;
        if (!KnownFolderPath(CSIDL_APPDATA, config))
            return false;
        folder = config + "/uvn/registry";
    }
    // CreateFolder and RegistryHiveWritable cut the path at its last slash, so trailing ones must
    // go: "/tmp/reg//" becomes "/tmp/reg", while "/" stays as it is.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return true;
}

// The mode for a new hive and its lock file; a hive that exists keeps the mode it has.
mode_t FileModeOf(RegistryHive hive)
{
    return LocationOf(hive).perUser ? 0600 : 0644;
}

mode_t FolderModeOf(RegistryHive hive)
{
    return LocationOf(hive).perUser ? 0700 : 0755;
}

int32_t ErrorOfErrno(int error)
{
    switch (error)
    {
    case EACCES:
    case EPERM:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case ENOMEM:
        return ERROR_OUTOFMEMORY;
    default:
        return ERROR_REGISTRY_IO_FAILED;
    }
}

// Creates the folder and every missing folder above it.
int32_t CreateFolder(const std::string& folder, mode_t mode)
{
    struct stat info
    {
    };
    if (stat(folder.c_str(), &info) == 0)
        return S_ISDIR(info.st_mode) ? 0 : ERROR_REGISTRY_IO_FAILED;
    // Parents come first: with only "/etc" present, "/etc/uvn/registry" makes "/etc/uvn" and then
    // itself. A slash at position 0 ends the climb at the root folder.
    const size_t slash = folder.find_last_of('/');
    if (slash != std::string::npos && slash > 0)
        if (const int32_t rc = CreateFolder(folder.substr(0, slash), mode); rc != 0)
            return rc;
    // EEXIST counts as success because another process may have made the folder since the stat
    // above.
    if (mkdir(folder.c_str(), mode) != 0 && errno != EEXIST)
        return ErrorOfErrno(errno);
    return 0;
}

// Sole owner of a descriptor, closed on every way out of a function. It cannot be copied, since
// two owners would close the same number twice, and by then it might belong to another file.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd = -1) : m_fd(fd) {}
    ~FileDescriptor() { Reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int Get() const { return m_fd; }
    // Hands the descriptor to the caller, who must close it from now on.
    int Release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void Reset(int fd = -1)
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// Reads at explicit offsets until size bytes are in, so short reads and interrupted calls are
// simply continued. The size is checked before the buffer is allocated.
int32_t ReadAll(int fd, size_t size, std::string& content)
{
    if (size > kMaxHiveSize)
        return ERROR_BADDB;
    content.resize(size);
    size_t done = 0;
    while (done < size)
    {
        const ssize_t n = pread(fd, content.data() + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return ErrorOfErrno(errno);
        if (n == 0)
            break; // shorter than stat said: what is there is parsed (and fails when cut)
        done += static_cast<size_t>(n);
    }
    content.resize(done);
    return 0;
}

// Leaves root untouched for empty content, so callers must pass in a fresh tree.
int32_t ParseContent(const std::string& content, RegistryKeyNode& root)
{
    if (content.empty())
        return 0; // an empty file is an empty hive (for example one cut to zero by hand)
    return RegistryParse(content.data(), content.size(), root) ? 0 : ERROR_BADDB;
}

// A write may take only part of the data, so the loop goes on from where it stopped. A result of 0
// counts as failure; retrying it could loop for ever.
bool WriteAll(int fd, const std::string& content)
{
    const RegistryWriteFunction writeFunction = g_writeFunction ? g_writeFunction : ::write;
    size_t done = 0;
    while (done < content.size())
    {
        const ssize_t n = writeFunction(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A rename is an entry in the folder, so the folder itself has to reach the disk for the new file
// to survive a power loss. This is best effort: the change is already in place and no error is
// reported.
void SyncFolder(const std::string& folder)
{
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
    {
        fsync(fd);
        close(fd);
    }
}

// ---- Snapshot cache -----------------------------------------------------
//
// The tree last read from each hive file, with that file held open: while
// it is open its inode cannot be given to another file, so a hive path that
// still leads to the same inode (and size and time) still holds the same
// content, as hive files are only ever replaced, never rewritten.

struct CachedHive
{
    // The cache owns this descriptor; -1 means that nothing has been read for the path yet.
    int fd = -1;
    struct stat info
    {
    };
    std::shared_ptr<const RegistryKeyNode> root;
};

// Guards the map and its entries, descriptors included. Cache() does no locking itself, so its
// callers must hold this.
std::mutex g_cacheLock;
// Held across fork, so that a forked child never finds the lock taken by a
// thread that does not exist there.
void CacheForkPrepare()
{
    g_cacheLock.lock();
}
// Serves as both the parent and the child handler, since each process comes out of the fork with
// its own locked copy of the mutex.
void CacheForkRelease()
{
    g_cacheLock.unlock();
}
// The initialiser does the work: it registers the handlers while the program's static objects are
// set up.
const bool g_cacheForkSafe = pthread_atfork(&CacheForkPrepare, &CacheForkRelease, &CacheForkRelease) == 0;
std::map<std::string, CachedHive>& Cache()
{
    static auto* cache = new std::map<std::string, CachedHive>(); // lives to the end of the process
    return *cache;
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// One tree shared by every load of a missing hive. It is handed out as const and must stay empty.
const std::shared_ptr<const RegistryKeyNode>& EmptyHive()
{
    static const auto* empty =
        new std::shared_ptr<const RegistryKeyNode>(std::make_shared<RegistryKeyNode>());
    return *empty;
}
} // namespace

// Replaces the function WriteAll writes with; null brings back the system's write.
void RegistrySetWriteFunction(RegistryWriteFunction function)
{
    g_writeFunction = function;
}

// Must agree with FoldedLess: two names are equal exactly when neither sorts before the other.
// Folding keeps the length, so differing sizes settle it early.
bool RegistryNamesEqual(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Fold(a[i]) != Fold(b[i]))
            return false;
    return true;
}

// ---- Key tree -----------------------------------------------------------

RegistryKeyNode* RegistryKeyNode::FindSubkey(std::string_view subName) const
{
    // The search stops at the first subkey not below the name, which need not be the one sought:
    // among "Alpha" and "Gamma", "beta" lands on "Gamma". Hence the test for equality.
    const auto it =
        std::lower_bound(subkeys.begin(), subkeys.end(), subName,
                         [](const auto& key, std::string_view n) { return FoldedLess(key->name, n); });
    return it != subkeys.end() && RegistryNamesEqual((*it)->name, subName) ? it->get() : nullptr;
}

// A key that exists is returned with its old spelling. A new one goes in at the sorted position,
// which both the search and the file reader rely on. Pointers to other subkeys stay valid, as the
// vector moves only the owning pointers.
RegistryKeyNode* RegistryKeyNode::AddSubkey(std::string_view subName)
{
    const auto it =
        std::lower_bound(subkeys.begin(), subkeys.end(), subName,
                         [](const auto& key, std::string_view n) { return FoldedLess(key->name, n); });
    if (it != subkeys.end() && RegistryNamesEqual((*it)->name, subName))
        return it->get();
    auto key = std::make_unique<RegistryKeyNode>();
    key->name = subName;
    return subkeys.insert(it, std::move(key))->get();
}

// Frees the whole branch below the key, so pointers into it must no longer be used.
bool RegistryKeyNode::RemoveSubkey(std::string_view subName)
{
    for (auto it = subkeys.begin(); it != subkeys.end(); ++it)
        if (RegistryNamesEqual((*it)->name, subName))
        {
            subkeys.erase(it);
            return true;
        }
    return false;
}

// Values are unsorted, hence the linear search. They lie directly in the vector, so adding or
// removing one can invalidate the pointer returned.
RegistryValueNode* RegistryKeyNode::FindValue(std::string_view valueName)
{
    for (RegistryValueNode& value : values)
        if (RegistryNamesEqual(value.name, valueName))
            return &value;
    return nullptr;
}

const RegistryValueNode* RegistryKeyNode::FindValue(std::string_view valueName) const
{
    return const_cast<RegistryKeyNode*>(this)->FindValue(valueName);
}

bool RegistryKeyNode::RemoveValue(std::string_view valueName)
{
    for (auto it = values.begin(); it != values.end(); ++it)
        if (RegistryNamesEqual(it->name, valueName))
        {
            values.erase(it);
            return true;
        }
    return false;
}

// Each part is looked up below the key found before it. An empty path gives this key itself.
const RegistryKeyNode* RegistryKeyNode::Find(const std::vector<std::string>& path) const
{
    const RegistryKeyNode* key = this;
    for (const std::string& part : path)
        if (!(key = key->FindSubkey(part)))
            return nullptr;
    return key;
}

// Shares the const version's walk; casting const away is fine because this object was not const to
// begin with.
RegistryKeyNode* RegistryKeyNode::Find(const std::vector<std::string>& path)
{
    return const_cast<RegistryKeyNode*>(static_cast<const RegistryKeyNode*>(this)->Find(path));
}

// Replaces what out held. On false, out contains an unfinished file form.
bool RegistrySerialize(const RegistryKeyNode& root, std::string& out)
{
    out.assign(kMark, kMarkLength);
    return PutKey(out, root, 0);
}

bool RegistryParse(const char* data, size_t size, RegistryKeyNode& root)
{
    if (!data || size < kMarkLength || std::memcmp(data, kMark, kMarkLength) != 0)
        return false;
    HiveReader reader(data + kMarkLength, size - kMarkLength);
    // Parsed into a separate tree and moved over at the end, so a failure leaves the caller's root
    // as it was.
    RegistryKeyNode parsed;
    if (!reader.Key(parsed, 0) || !reader.AtEnd() || !parsed.name.empty())
        return false;
    root = std::move(parsed);
    return true;
}

// ---- Hives --------------------------------------------------------------

bool RegistryHivePath(RegistryHive hive, std::string& path)
{
    std::string folder;
    if (!HiveFolder(hive, folder))
        return false;
    path = folder + "/" + LocationOf(hive).fileName;
    return true;
}

bool RegistryHiveWritable(RegistryHive hive)
{
    std::string folder;
    if (!HiveFolder(hive, folder))
        return false;
    // The nearest folder that exists decides: a missing hive folder is made
    // on the first change.
    for (;;)
    {
        struct stat info
        {
        };
        if (stat(folder.c_str(), &info) == 0)
            return S_ISDIR(info.st_mode) && access(folder.c_str(), W_OK) == 0;
        // Goes up one level: if "/etc/uvn/registry" and "/etc/uvn" are both missing, "/etc" gives
        // the answer.
        const size_t slash = folder.find_last_of('/');
        if (slash == std::string::npos || slash == 0)
            return false;
        folder.resize(slash);
    }
}

int32_t RegistryLoadHive(RegistryHive hive, std::shared_ptr<const RegistryKeyNode>& root)
{
    std::string path;
    if (!RegistryHivePath(hive, path))
        return ERROR_FILE_NOT_FOUND;
    // Opened first and examined through the descriptor, so that size, inode and content belong to
    // one file even if a writer renames a new one into place meanwhile.
    FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0)
    {
        // A missing folder or file means that nothing was stored yet; other errors are passed on,
        // so an unreadable hive is not mistaken for an empty one.
        if (errno != ENOENT && errno != ENOTDIR)
            return ErrorOfErrno(errno);
        root = EmptyHive();
        return 0;
    }
    struct stat info
    {
    };
    if (fstat(file.Get(), &info) != 0)
        return ErrorOfErrno(errno);

    // Held through reading and parsing too, so threads that miss the cache together do not parse
    // the same file twice.
    std::lock_guard<std::mutex> guard(g_cacheLock);
    CachedHive& cached = Cache()[path];
    if (cached.root && SameFile(cached.info, info))
    {
        root = cached.root;
        return 0;
    }
    std::string content;
    auto tree = std::make_shared<RegistryKeyNode>();
    // A failure here or in parsing leaves both the cached entry and the caller's root unchanged.
    if (const int32_t rc = ReadAll(file.Get(), static_cast<size_t>(info.st_size), content); rc != 0)
        return rc;
    if (const int32_t rc = ParseContent(content, *tree); rc != 0)
        return rc;
    // The old file is let go only once the new tree is complete. Readers still holding the old
    // tree keep it through their shared pointer.
    if (cached.fd >= 0)
        close(cached.fd);
    // Released rather than read with Get, or the destructor would close the descriptor the cache
    // needs to pin the inode.
    cached.fd = file.Release();
    cached.info = info;
    cached.root = tree;
    root = std::move(tree);
    return 0;
}

// The change function must not call this again for the same hive: the second flock would come from
// a separate open and wait for the first without end.
int32_t RegistryChangeHive(RegistryHive hive, const RegistryChange& change)
{
    std::string folder;
    std::string path;
    if (!HiveFolder(hive, folder) || !RegistryHivePath(hive, path))
        return ERROR_ACCESS_DENIED;
    if (const int32_t rc = CreateFolder(folder, FolderModeOf(hive)); rc != 0)
        return rc;

    const mode_t mode = FileModeOf(hive);
    // The lock has a file of its own because the hive is replaced by rename: a lock on the hive
    // would stay with the old inode, and the next writer could lock the new one at the same time.
    FileDescriptor lock(open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
    if (lock.Get() < 0)
        return ErrorOfErrno(errno);
    HeldLockFileAdd(lock.Get());
    // Destroyed before the descriptor closes.
    struct HeldEntry
    {
        int fd;
        ~HeldEntry() { HeldLockFileRemove(fd); }
    } held{lock.Get()};
    while (flock(lock.Get(), LOCK_EX) != 0)
        if (errno != EINTR)
            return ErrorOfErrno(errno);
    // The lock goes with the descriptor: closing it (or the death of this
    // process) releases it.

    // Read the hive afresh under the lock; the change works on a tree of
    // its own.
    RegistryKeyNode root;
    mode_t fileMode = mode;
    {
        FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (file.Get() >= 0)
        {
            struct stat info
            {
            };
            std::string content;
            if (fstat(file.Get(), &info) != 0)
                return ErrorOfErrno(errno);
            // The replacement is a new file, so the mode is carried over: a hive set to 0640 by
            // hand stays 0640.
            fileMode = info.st_mode & 07777;
            if (const int32_t rc = ReadAll(file.Get(), static_cast<size_t>(info.st_size), content); rc != 0)
                return rc;
            if (const int32_t rc = ParseContent(content, root); rc != 0)
                return rc; // a damaged hive is left for a person to look at
        }
        else if (errno != ENOENT)
            return ErrorOfErrno(errno);
    }

    bool changed = false;
    // An error discards the altered tree even if changed was set.
    if (const int32_t rc = change(root, changed); rc != 0 || !changed)
        return rc;
    std::string content;
    if (!RegistrySerialize(root, content))
        return ERROR_INVALID_PARAMETER;

    // Only the holder of the lock writes the new file, so its name is fixed;
    // one left by a writer that died is simply written over.
    const std::string next = path + ".new";
    FileDescriptor file(open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, fileMode));
    if (file.Get() < 0)
        return ErrorOfErrno(errno);
    // The mode given to open is cut by the umask and ignored for a leftover file, so it is set
    // again here. The fsync must come before the rename, or a crash could leave the hive's name on
    // incomplete data.
    if (fchmod(file.Get(), fileMode) != 0 || !WriteAll(file.Get(), content) || fsync(file.Get()) != 0)
    {
        // Saved first, as close and unlink may overwrite errno.
        const int32_t rc = ErrorOfErrno(errno);
        file.Reset();
        unlink(next.c_str());
        return rc;
    }
    file.Reset();
    // Both names lie in one folder, so the rename is atomic: a reader opens the old hive or the
    // new one, and the old stays intact until then.
    if (rename(next.c_str(), path.c_str()) != 0)
    {
        const int32_t rc = ErrorOfErrno(errno);
        unlink(next.c_str());
        return rc;
    }
    SyncFolder(folder);
    return 0;
}
