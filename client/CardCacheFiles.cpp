/*
 * Keeps one small configuration file per key container in a private folder of the user and finds
 * certificates in these files again. A write fills a temporary file in that folder and renames it
 * over the target, so readers do not meet a half-written entry. A look-up by container goes
 * straight to the file named after it, while look-ups by reader or thumbprint walk the folder
 * until a file matches. Certificate bytes handed out by a look-up belong to the caller, who
 * releases them with free.
 */
#include "client/CardCacheFiles.h"

#include "client/TokenHelpers.h"
#include "der/x509/CertificateQueries.h"
#include "foundation/config/CConfig.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/SystemInfo.h"
#include "foundation/helper/TextList.h"
#include "foundation/trace/Trace.h"
#include "platform/KnownFolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// The terminator counts too: a path of 259 characters passes, one of 260 is refused.
constexpr size_t kPathMax = 260;
constexpr char kSection[] = "Info";
constexpr char kSignature[] = "Signature";
constexpr char kKeyExchange[] = "KeyExchange";
// The characters a file name may not hold.
constexpr char kUnsafe[] = "\"*/:<>?\\|";
// Room of the provider name, the reader and the texts read from a slot.
constexpr size_t kProviderRoom = 65;
constexpr size_t kReaderRoom = 256;
constexpr size_t kSlotTextRoom = 65;
constexpr size_t kNumberRoom = 41;
// HelperGetCacheInfoByContainer compares this many leading characters, so providers that differ
// only after them accept each other's entries.
constexpr size_t kProviderCompared = 6;

// Sets apart the temporary files made by threads of one process; the process id in the name sets
// apart the processes.
std::atomic<unsigned> g_tempCounter{0};

// The folder, owner-only: made when missing (with create), and refused when
// it is a link, not a folder or another user's.
bool CacheFolder(bool create, std::string& folder)
{
    std::string base;
    if (!KnownFolderPath(FOLDERID_InternetCache, base) || base.empty())
        return false;
    folder = base + "/" + ProductIdentityPrefix() + "/cache/";
    if (folder.size() >= kPathMax)
        return false;
    if (create && !HelperCreatePrivatePath(folder.c_str()))
        return false;
    struct stat status
    {
    };
    // With the closing slash lstat would follow a link and report its target; without it the link
    // itself is seen and refused.
    const std::string bare = folder.substr(0, folder.size() - 1);
    // When only reading, a missing folder is no error here: the steps that follow simply find no
    // file.
    if (lstat(bare.c_str(), &status) != 0)
        return !create;
    if (!S_ISDIR(status.st_mode) || status.st_uid != geteuid())
    {
        TraceWrite("Helper - Cache folder '%s' refused", bare.c_str());
        return false;
    }
    // An existing folder with mode 0755 gives 055 here and is narrowed to 0700.
    if (create && (status.st_mode & 077) != 0)
        chmod(bare.c_str(), 0700);
    return true;
}

// Slashes become '_' as well, so the container name cannot lead out of the folder. If "Card:1" is
// what remains after the stripping, the file is "Card_1.cfg".
std::string FileNameOf(const char* container)
{
    std::string name(container);
    std::vector<char> stripped(name.begin(), name.end());
    stripped.push_back(0);
    StrStripDevicePrefix(stripped.data(), false);
    name = stripped.data();
    // strchr would match a zero character too, but name was taken from a C string and holds none.
    for (char& c : name)
        if (std::strchr(kUnsafe, c))
            c = '_';
    return name + ".cfg";
}

// A regular file of the folder (no link).
bool IsPlainFile(const char* path)
{
    struct stat status
    {
    };
    return lstat(path, &status) == 0 && S_ISREG(status.st_mode);
}

// A new empty owner-only file beside the target; empty when none could be
// made.
std::string NewTempFile(const std::string& folder)
{
    // O_EXCL makes open fail on a name already taken, even by a link, and the next number is
    // tried; other errors end the loop at once. Names such as ".~4711.0" do not end in .cfg, so
    // ForEachCacheFile does not pick up unfinished files.
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        const std::string temp =
            folder + ".~" + std::to_string(getpid()) + "." + std::to_string(g_tempCounter.fetch_add(1));
        const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
        {
            close(fd);
            return temp;
        }
        if (errno != EEXIST)
            break;
    }
    return {};
}

// The certificate of an open file: "KeyExchange", else "Signature"; with a
// thumbprint only one whose thumbprint begins with it.
bool ReadCertificate(CConfig& config, uint8_t** certificate, uint64_t* length,
                     const char* thumbprint = nullptr)
{
    // The thumbprint is tested per entry, so a KeyExchange certificate that does not match still
    // lets Signature be tried. When either output is null the bytes are freed and only the answer
    // remains.
    for (const char* name : {kKeyExchange, kSignature})
    {
        uint8_t* bytes = nullptr;
        size_t count = 0;
        if (config.GetData(name, &bytes, &count) == CKR_OK && bytes && count &&
            (!thumbprint || CertificateIsThumbprint(bytes, count, thumbprint)))
        {
            if (certificate && length)
            {
                *certificate = bytes;
                *length = count;
            }
            else
                std::free(bytes);
            return true;
        }
        std::free(bytes);
    }
    return false;
}

void TraceResult(bool found)
{
    TraceWrite("Helper - Get cache info ... %s", found ? "OK" : "FAILED");
}

// Calls visit with each readable cache file of the folder, in directory
// order, until it answers true; true when one did.
template <typename Visit> bool ForEachCacheFile(Visit visit)
{
    std::string folder;
    if (!CacheFolder(false, folder))
        return false;
    char** list = nullptr;
    HelperFindFiles(folder.c_str(), "*.cfg", &list);
    bool done = false;
    for (char** at = list; at && *at && !done; ++at)
    {
        if (!IsPlainFile(*at))
            continue;
        CConfig config;
        if (config.Open(0, *at) != CKR_OK || !config.HasSection(kSection))
            continue;
        done = visit(config);
    }
    StrListFree(&list);
    return done;
}

// Runs before the search, so a failed look-up leaves null and 0 rather than the caller's old
// values.
void ClearOutputs(uint8_t** certificate, uint64_t* length)
{
    if (certificate)
        *certificate = nullptr;
    if (length)
        *length = 0;
}

// A look-up over the folder's files by a non-empty value, traced with its
// name ("Reader", "Thumbprint").
template <typename Visit>
bool LookUp(const char* what, const char* value, uint8_t** certificate, uint64_t* length, Visit visit)
{
    ClearOutputs(certificate, length);
    TraceWrite("Helper - Get cache info ...");
    TraceWrite("Helper - %s '%s'", what, value ? value : "");
    // The walk starts only for a non-empty value, which lets the reader's visitor call strcmp
    // without a null check.
    const bool found = value && *value && ForEachCacheFile(visit);
    TraceResult(found);
    return found;
}

} // namespace

// A null container yields the folder itself, with its closing slash. With create the folder is
// made but the file is not; without it the file must already exist. path is emptied before the
// work starts, so it holds an empty string after a failure.
bool HelperGetCacheFilePath(bool create, const char* container, char* path, size_t size)
{
    if (!path || size == 0)
        return false;
    *path = 0;
    std::string folder;
    if (!CacheFolder(create, folder))
        return false;
    std::string full = folder;
    if (container)
        full += FileNameOf(container);
    if (full.size() >= kPathMax || full.size() >= size)
        return false;
    if (container && !create && !IsPlainFile(full.c_str()))
    {
        TraceWrite("Helper - Cache '%s' missing", full.c_str());
        return false;
    }
    std::memcpy(path, full.c_str(), full.size() + 1);
    return true;
}

bool HelperWriteCacheFile(const char* provider, const char* container, const char* reader, uint32_t keySpec,
                          const char* label, const char* number, uint32_t flags, const uint8_t* certificate,
                          uint64_t length)
{
    if (!provider || !*provider || !container || !*container)
        return false;
    char path[kPathMax];
    if (!HelperGetCacheFilePath(true, container, path, sizeof path))
        return false;
    std::string folder(path);
    // FileNameOf leaves no slash in the name, so the last one ends the folder. Staying in that
    // folder keeps the rename within one file system, where it replaces the target in one step.
    folder.erase(folder.rfind('/') + 1);
    const std::string temp = NewTempFile(folder);
    if (temp.empty())
        return false;
    bool written = false;
    {
        CConfig config;
        if (config.Open(1, temp.c_str()) == CKR_OK)
        {
            written = config.SetString(kSection, "CSP", provider, false) == CKR_OK;
            // The call stands before "&& written" so that it runs even after an earlier failure,
            // while written stays false once an entry has failed.
            written = config.SetString(kSection, "Container", container, false) == CKR_OK && written;
            if (reader)
                written = config.SetString(kSection, "Reader", reader, false) == CKR_OK && written;
            if (label)
                written = config.SetString(kSection, "Label", label, false) == CKR_OK && written;
            if (number)
                written = config.SetString(kSection, "Number", number, false) == CKR_OK && written;
            if (flags != CACHE_FILE_NO_FLAGS)
                written = config.SetUInt(kSection, "Flags", flags) == CKR_OK && written;
            if (certificate && length)
            {
                const bool signature =
                    keySpec >= CACHE_FILE_SIGNATURE_FIRST && keySpec <= CACHE_FILE_SIGNATURE_LAST;
                written =
                    config.SetData(signature ? kSignature : kKeyExchange, certificate, length) == CKR_OK &&
                    written;
            }
            // Closing counts as part of the write: if it fails, the temporary file is not renamed
            // over the target.
            written = config.Close(true) == CKR_OK && written;
        }
    }
    if (written && rename(temp.c_str(), path) == 0)
        return true;
    TraceWrite("Helper - Failed to write cache '%s'", path);
    unlink(temp.c_str());
    // The target goes too: after a failed write the container is left without an entry, not with
    // its previous one.
    unlink(path);
    return false;
}

// Takes serial number, reader and label from the slot and hands them to HelperWriteCacheFile; if
// either query fails, nothing is written and an existing file stays. A flags value of 0 asks for
// the token's own flags.
bool HelperWriteCacheFileFromSlot(const char* provider, const char* container, uint32_t keySpec,
                                  CK_SLOT_ID slot, uint32_t flags, const uint8_t* certificate,
                                  uint64_t length)
{
    char reader[kSlotTextRoom] = {};
    char number[kNumberRoom] = {};
    if (HelperGetCardSerialNumber(slot, number, sizeof number, reader, sizeof reader, nullptr, 0) != CKR_OK)
        return false;
    char label[kSlotTextRoom] = {};
    CK_FLAGS tokenFlags = 0;
    if (!HelperGetTokenLabel(slot, label, sizeof label, flags == 0 ? &tokenFlags : nullptr))
        return false;
    if (flags == 0)
        flags = static_cast<uint32_t>(tokenFlags);
    return HelperWriteCacheFile(provider, container, reader, keySpec, label, number, flags, certificate,
                                length);
}

bool HelperGetCacheInfoByContainer(const char* provider, const char* container, uint8_t** certificate,
                                   uint64_t* length)
{
    ClearOutputs(certificate, length);
    TraceWrite("Helper - Get cache info ...");
    TraceWrite("Helper - CSP '%s'", provider ? provider : "");
    TraceWrite("Helper - Container '%s'", container ? container : "");
    bool found = false;
    char path[kPathMax];
    if (provider && *provider && container && *container &&
        HelperGetCacheFilePath(false, container, path, sizeof path))
    {
        CConfig config;
        char stored[kProviderRoom] = {};
        if (config.Open(0, path) == CKR_OK &&
            config.GetString(kSection, "CSP", stored, sizeof stored, false) == CKR_OK &&
            std::strncmp(stored, provider, kProviderCompared) == 0)
        {
            if (std::strcmp(stored, provider) != 0)
                TraceWrite("Helper - Accepted '%s'", stored);
            // Unless both outputs are given, a matching provider is enough; with them the file
            // must also hold a certificate.
            found = !certificate || !length || ReadCertificate(config, certificate, length);
        }
    }
    TraceResult(found);
    return found;
}

bool HelperGetCacheInfoByReader(const char* reader, uint8_t** certificate, uint64_t* length)
{
    return LookUp("Reader", reader, certificate, length,
                  [&](CConfig& config)
                  {
                      char stored[kReaderRoom] = {};
                      if (config.GetString(kSection, "Reader", stored, sizeof stored, false) != CKR_OK ||
                          std::strcmp(stored, reader) != 0)
                          return false;
                      // A matching reader counts as found even when its file holds no certificate.
                      // The output then stays null, so callers must check it besides the result.
                      ReadCertificate(config, certificate, length);
                      return true;
                  });
}

bool HelperGetCacheInfoByThumbprint(const char* thumbprint, uint8_t** certificate, uint64_t* length)
{
    return LookUp("Thumbprint", thumbprint, certificate, length,
                  [&](CConfig& config) { return ReadCertificate(config, certificate, length, thumbprint); });
}

// The caller frees the returned string. Null stands for no match, no memory and a failed encoding
// alike.
char* HelperGetCachedCertificateHex(const char* thumbprint)
{
    uint8_t* der = nullptr;
    uint64_t length = 0;
    if (!HelperGetCacheInfoByThumbprint(thumbprint, &der, &length) || !der)
        return nullptr;
    // Two digits per byte and the terminator: 3 bytes need 7.
    const size_t room = static_cast<size_t>(length) * 2 + 1;
    char* hex = static_cast<char*>(std::malloc(room));
    if (hex && HexEncode(der, static_cast<size_t>(length), hex, room) < 0)
    {
        std::free(hex);
        hex = nullptr;
    }
    std::free(der);
    return hex;
}
