/*
 * Seals and opens byte blocks with AES-256-GCM under a key kept in a file of the current user.
 * Both public calls take the same path: check the arguments and the output size, get the cipher
 * functions through RequireCrypto, fetch the key through UserKey, run RunGcm, then wipe the key.
 * The bound library is shared by all threads behind g_cryptoLock, while the error text belongs to
 * each thread. The key is read from its file on each call and isn't cached.
 */
#include "platform/DataProtection.h"

#include "platform/KnownFolders.h"
#include "platform/LastError.h"
#include "platform/SystemRandom.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Windows error numbers, so that callers can compare the last error with the values they know.
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidData = 13;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorInsufficientBuffer = 122;
constexpr uint32_t kErrorModNotFound = 126;

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// Serves twice: as the marker at the front of a block and as the additional authenticated data in
// RunGcm. Changing it makes existing blocks unreadable.
constexpr uint8_t kMagic[4] = {'U', 'V', 'P', '1'};
// 4 + 12 + 16 = 32, the overhead that the header promises to callers for sizing their buffers.
static_assert(sizeof kMagic + kNonceSize + kTagSize == DATA_PROTECTION_OVERHEAD);

constexpr const char* kDefaultLibrary = "libcrypto.so.3";
constexpr const char* kKeyFileName = "protect.key";

// EVP control codes of AES-GCM (openssl/evp.h).
constexpr int kCtrlGcmGetTag = 0x10;
constexpr int kCtrlGcmSetTag = 0x11;

thread_local std::string t_errorText;

// Returns false so that a caller can record the error and leave in one statement.
bool Fail(uint32_t error, std::string text)
{
    SetLastError(error);
    t_errorText = std::move(text);
    return false;
}

// ---- libcrypto, bound by name -------------------------------------------

struct CryptoApi
{
    void* handle = nullptr;
    void* (*cipherCtxNew)() = nullptr;
    void (*cipherCtxFree)(void*) = nullptr;
    const void* (*aes256Gcm)() = nullptr;
    int (*encryptInit)(void*, const void*, void*, const unsigned char*, const unsigned char*) = nullptr;
    int (*encryptUpdate)(void*, unsigned char*, int*, const unsigned char*, int) = nullptr;
    int (*encryptFinal)(void*, unsigned char*, int*) = nullptr;
    int (*decryptInit)(void*, const void*, void*, const unsigned char*, const unsigned char*) = nullptr;
    int (*decryptUpdate)(void*, unsigned char*, int*, const unsigned char*, int) = nullptr;
    int (*decryptFinal)(void*, unsigned char*, int*) = nullptr;
    int (*cipherCtxCtrl)(void*, int, int, void*) = nullptr;
};

// Guards the four variables below it, and the loading itself, so two threads can't bind the
// library at once.
std::mutex g_cryptoLock;
CryptoApi g_crypto;
bool g_cryptoTried = false;
std::string g_libraryName = kDefaultLibrary;
std::string g_loadError;

template <typename T> bool Bind(void* handle, const char* name, T& function)
{
    function = reinterpret_cast<T>(dlsym(handle, name));
    return function != nullptr;
}

// The bound functions, or null with the reason in g_loadError.  Loaded once
// (until the library name changes); the library stays loaded.
const CryptoApi* LoadCrypto()
{
    std::lock_guard<std::mutex> lock(g_cryptoLock);
    // The flag is set before the attempt, so a failure is also remembered. Later calls then find a
    // null handle and return null, with g_loadError still holding the reason.
    if (g_cryptoTried)
        return g_crypto.handle ? &g_crypto : nullptr;
    g_cryptoTried = true;
    // Filled locally and copied to g_crypto only when each name was found. A non-null
    // g_crypto.handle therefore means that the whole table is usable.
    CryptoApi api;
    api.handle = dlopen(g_libraryName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!api.handle)
    {
        // dlerror clears its message when read, so the result is kept in a variable and read just
        // once.
        const char* reason = dlerror();
        g_loadError = "OpenSSL " + g_libraryName + " could not be loaded (" + (reason ? reason : "unknown") +
                      "); data protection needs it";
        return nullptr;
    }
    const bool bound = Bind(api.handle, "EVP_CIPHER_CTX_new", api.cipherCtxNew) &&
                       Bind(api.handle, "EVP_CIPHER_CTX_free", api.cipherCtxFree) &&
                       Bind(api.handle, "EVP_aes_256_gcm", api.aes256Gcm) &&
                       Bind(api.handle, "EVP_EncryptInit_ex", api.encryptInit) &&
                       Bind(api.handle, "EVP_EncryptUpdate", api.encryptUpdate) &&
                       Bind(api.handle, "EVP_EncryptFinal_ex", api.encryptFinal) &&
                       Bind(api.handle, "EVP_DecryptInit_ex", api.decryptInit) &&
                       Bind(api.handle, "EVP_DecryptUpdate", api.decryptUpdate) &&
                       Bind(api.handle, "EVP_DecryptFinal_ex", api.decryptFinal) &&
                       Bind(api.handle, "EVP_CIPHER_CTX_ctrl", api.cipherCtxCtrl);
    if (!bound)
    {
        g_loadError = "OpenSSL " + g_libraryName + " lacks the AES-GCM functions data protection needs";
        dlclose(api.handle);
        return nullptr;
    }
    g_crypto = api;
    return &g_crypto;
}

const CryptoApi* RequireCrypto()
{
    const CryptoApi* api = LoadCrypto();
    if (!api)
    {
        // LoadCrypto has already released this lock, which isn't recursive. It is taken again
        // because g_loadError is shared and is copied into the thread's own text here.
        std::lock_guard<std::mutex> lock(g_cryptoLock);
        Fail(kErrorModNotFound, g_loadError);
    }
    return api;
}

// ---- The user's key -----------------------------------------------------

bool KeyFolder(std::string& folder)
{
    // A configured folder is used exactly as given, without the "uvn" part; an empty value counts
    // as not set.
    const char* configured = std::getenv(DATA_PROTECTION_FOLDER_VARIABLE);
    if (configured && *configured)
    {
        folder = configured;
        return true;
    }
    if (!KnownFolderPath(CSIDL_APPDATA, folder))
        return false;
    // Adds a slash only where one is missing: "/home/u/.config" becomes "/home/u/.config/uvn".
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    folder += "uvn";
    return true;
}

// Creates each missing folder of the path, owner-only.
bool MakeFolders(const std::string& folder)
{
    // Starts at 1 so that a leading slash isn't taken for a folder, and runs up to the full size
    // so that the last part is made too. For "/a/b" it makes "/a" at 2 and "/a/b" at 4. Folders
    // that exist already keep their mode.
    for (size_t at = 1; at <= folder.size(); ++at)
    {
        if (at != folder.size() && folder[at] != '/')
            continue;
        const std::string part = folder.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    // EEXIST is also the answer when the name belongs to a plain file, so the end result must be
    // checked to be a directory.
    struct stat info;
    return stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Reads the key file when it exists: 1 read, 0 missing, -1 refused (the
// reason is set).
int ReadKeyFile(const std::string& path, uint8_t key[kKeySize])
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
    {
        // Only a missing file may lead to a new key. Other errors, including the one O_NOFOLLOW
        // gives for a symbolic link, are refusals.
        if (errno == ENOENT)
            return 0;
        Fail(kErrorAccessDenied, "key file " + path + " cannot be opened: " + std::strerror(errno));
        return -1;
    }
    // The checks use the open descriptor rather than the path, so they hold for the very file that
    // is read below, even if the name is changed meanwhile.
    struct stat info;
    std::string refusal;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        refusal = "is not a regular file";
    else if (info.st_uid != geteuid())
        refusal = "is not owned by the user";
    else if (info.st_mode & (S_IRWXG | S_IRWXO))
        refusal = "is accessible to other users";
    else if (info.st_size != static_cast<off_t>(kKeySize))
        refusal = "has the wrong size";
    size_t got = 0;
    // Skipped when a check has refused the file. Short reads continue where they stopped and
    // interrupted ones are repeated; an early end of file sets the refusal, which ends the loop.
    while (refusal.empty() && got < kKeySize)
    {
        const ssize_t n = read(fd, key + got, kKeySize - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            refusal = "cannot be read";
        else
            got += static_cast<size_t>(n);
    }
    close(fd);
    if (refusal.empty())
        return 1;
    // A read that failed midway may have left part of the key in the caller's buffer.
    explicit_bzero(key, kKeySize);
    Fail(kErrorAccessDenied, "key file " + path + " " + refusal + "; it is not used");
    return -1;
}

// Writes a new key under a temporary name and links it into place; false
// only when neither this process nor a racing one made the file.
bool CreateKeyFile(const std::string& folder, const std::string& path)
{
    uint8_t key[kKeySize];
    uint8_t tag[8];
    if (!SystemRandomFill(key, sizeof key) || !SystemRandomFill(tag, sizeof tag))
        return Fail(kErrorAccessDenied, "no random bytes for a new key");
    // Eight bytes give 16 hex digits plus the terminator. Each snprintf writes three characters,
    // and the next one overwrites the previous terminator.
    char suffix[17];
    for (size_t i = 0; i < sizeof tag; ++i)
        std::snprintf(suffix + 2 * i, 3, "%02x", tag[i]);
    // The temporary file lies in the same folder because a hard link can't cross file systems.
    const std::string temporary = folder + "/." + kKeyFileName + "." + suffix;
    // O_EXCL refuses a name that exists. Mode 0600 leaves no group or other bits, which
    // ReadKeyFile would refuse.
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        explicit_bzero(key, sizeof key);
        return Fail(kErrorAccessDenied,
                    "key file cannot be created in " + folder + ": " + std::strerror(errno));
    }
    size_t written = 0;
    bool ok = true;
    while (ok && written < sizeof key)
    {
        const ssize_t n = write(fd, key + written, sizeof key - written);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            written += static_cast<size_t>(n);
    }
    // The key isn't handed back: UserKey reads it from the file, so that it gets the winner's key
    // after a race.
    explicit_bzero(key, sizeof key);
    // The bytes must be on disk before the final name appears, or a crash could leave a key file
    // without its contents.
    ok = ok && fsync(fd) == 0;
    // close stands first in the expression so that the descriptor is closed even when ok is
    // already false.
    ok = close(fd) == 0 && ok;
    // link() never replaces: a key made meanwhile by another process stays.
    const bool linked = ok && (link(temporary.c_str(), path.c_str()) == 0 || errno == EEXIST);
    // Removes only the temporary name; after a successful link the file lives on under path.
    unlink(temporary.c_str());
    if (!linked)
        return Fail(kErrorAccessDenied, "key file " + path + " cannot be written");
    return true;
}

// The current user's key, made on first use.
bool UserKey(uint8_t key[kKeySize])
{
    std::string folder;
    if (!KeyFolder(folder))
        return Fail(kErrorAccessDenied, "the user's configuration folder is unknown");
    if (!MakeFolders(folder))
        return Fail(kErrorAccessDenied, "key folder " + folder + " cannot be created");
    const std::string path = folder + "/" + kKeyFileName;
    // On first use the first round finds nothing and creates the file, and the second reads it. A
    // refused file ends the loop at once with its reason set, and is never replaced by a new key.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        const int found = ReadKeyFile(path, key);
        if (found != 0)
            return found > 0;
        if (!CreateKeyFile(folder, path))
            return false;
    }
    return Fail(kErrorAccessDenied, "key file " + path + " vanished");
}

// One AES-256-GCM pass over data: sealing writes cipher text and the tag,
// opening reads the tag and checks it.
bool RunGcm(const CryptoApi& api, bool seal, const uint8_t key[kKeySize], const uint8_t* nonce,
            const uint8_t* in, size_t length, uint8_t* out, uint8_t* tag)
{
    // Lengths are cast to int below, which callers make valid by checking kMaxData. GCM output is
    // as long as its input, so out needs exactly length bytes.
    void* context = api.cipherCtxNew();
    if (!context)
        return false;
    int n = 0;
    bool ok;
    if (seal)
    {
        // The update without an output buffer feeds kMagic as authenticated data and must come
        // before the data itself. The data step is skipped for length 0, where the input may be
        // null. The tag exists only after encryptFinal.
        ok = api.encryptInit(context, api.aes256Gcm(), nullptr, key, nonce) == 1 &&
             api.encryptUpdate(context, nullptr, &n, kMagic, sizeof kMagic) == 1 &&
             (length == 0 || api.encryptUpdate(context, out, &n, in, static_cast<int>(length)) == 1) &&
             api.encryptFinal(context, out + length, &n) == 1 &&
             api.cipherCtxCtrl(context, kCtrlGcmGetTag, kTagSize, tag) == 1;
    }
    else
    {
        // The expected tag must be set before decryptFinal, which does the comparison. By then
        // plain text has already been written to out, so the caller must wipe it when this returns
        // false.
        ok = api.decryptInit(context, api.aes256Gcm(), nullptr, key, nonce) == 1 &&
             api.decryptUpdate(context, nullptr, &n, kMagic, sizeof kMagic) == 1 &&
             (length == 0 || api.decryptUpdate(context, out, &n, in, static_cast<int>(length)) == 1) &&
             api.cipherCtxCtrl(context, kCtrlGcmSetTag, kTagSize, tag) == 1 &&
             api.decryptFinal(context, out + length, &n) == 1;
    }
    api.cipherCtxFree(context);
    return ok;
}

// The largest data handled in one call (the cipher takes int lengths).
constexpr size_t kMaxData = 0x7FFFFFFF - DATA_PROTECTION_OVERHEAD;

} // namespace

bool DataProtect(const void* data, size_t length, uint8_t* out, uint64_t* outLength)
{
    // Null data is allowed when length is 0; the result is then a block of 32 bytes.
    if ((!data && length) || !outLength || length > kMaxData)
        return Fail(kErrorInvalidParameter, "invalid parameter");
    // 100 bytes of data need 132. The size is settled before the library and the key are touched,
    // so a call that only asks for the size creates no key file.
    const uint64_t needed = length + DATA_PROTECTION_OVERHEAD;
    if (!out || *outLength < needed)
    {
        *outLength = needed;
        return Fail(kErrorInsufficientBuffer, "output buffer too small");
    }
    const CryptoApi* api = RequireCrypto();
    if (!api)
        return false;
    uint8_t key[kKeySize];
    if (!UserKey(key))
        return false;
    std::memcpy(out, kMagic, sizeof kMagic);
    uint8_t* nonce = out + sizeof kMagic;
    // Each call draws a new nonce. Using one twice under the same key would break both the secrecy
    // and the authentication of GCM.
    bool ok = SystemRandomFill(nonce, kNonceSize);
    ok = ok && RunGcm(*api, true, key, nonce, static_cast<const uint8_t*>(data), length, nonce + kNonceSize,
                      nonce + kNonceSize + length);
    explicit_bzero(key, sizeof key);
    if (!ok)
    {
        explicit_bzero(out, needed);
        return Fail(kErrorInvalidData, "sealing failed");
    }
    *outLength = needed;
    t_errorText.clear();
    return true;
}

bool DataUnprotect(const void* block, size_t length, uint8_t* out, uint64_t* outLength)
{
    if (!block || !outLength)
        return Fail(kErrorInvalidParameter, "invalid parameter");
    const auto* bytes = static_cast<const uint8_t*>(block);
    // The length test comes first: it keeps the subtraction from wrapping around and memcmp within
    // the block. A block of exactly 32 bytes passes and holds empty data.
    if (length < DATA_PROTECTION_OVERHEAD || length - DATA_PROTECTION_OVERHEAD > kMaxData ||
        std::memcmp(bytes, kMagic, sizeof kMagic) != 0)
        return Fail(kErrorInvalidData, "not a protected block");
    const size_t dataLength = length - DATA_PROTECTION_OVERHEAD;
    // A null out is answered with the needed size even when that is 0, so opening an empty block
    // still takes a non-null buffer.
    if (!out || *outLength < dataLength)
    {
        *outLength = dataLength;
        return Fail(kErrorInsufficientBuffer, "output buffer too small");
    }
    const CryptoApi* api = RequireCrypto();
    if (!api)
        return false;
    uint8_t key[kKeySize];
    if (!UserKey(key))
        return false;
    const uint8_t* nonce = bytes + sizeof kMagic;
    uint8_t tag[kTagSize];
    // Copied because RunGcm takes a writable tag pointer, while the block is const.
    std::memcpy(tag, bytes + length - kTagSize, kTagSize);
    const bool ok = RunGcm(*api, false, key, nonce, nonce + kNonceSize, dataLength, out, tag);
    explicit_bzero(key, sizeof key);
    if (!ok)
    {
        // Removes the unauthenticated plain text that RunGcm wrote before the tag check failed.
        explicit_bzero(out, dataLength);
        return Fail(kErrorInvalidData, "the block is damaged or was protected by another user");
    }
    *outLength = dataLength;
    t_errorText.clear();
    return true;
}

const char* DataProtectionErrorText()
{
    // The pointer refers to the thread's own string, so it is good only until that thread's next
    // call here changes the text.
    return t_errorText.c_str();
}

void DataProtectionSetLibraryName(const char* name)
{
    // Clearing the flag makes the next LoadCrypto try again under the new name.
    std::lock_guard<std::mutex> lock(g_cryptoLock);
    g_libraryName = name && *name ? name : kDefaultLibrary;
    g_cryptoTried = false;
    g_crypto = CryptoApi();
    g_loadError.clear();
}
