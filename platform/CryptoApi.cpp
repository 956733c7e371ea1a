#include "platform/CryptoApi.h"

#include "platform/LastError.h"
#include "platform/Registry.h"
#include "platform/SystemRandom.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

namespace
{

// One open context; the handle is its address, checked by the tag.
struct ProviderContext
{
    uint32_t tag;
    const char* name;      // the provider's name
    std::string container; // empty for a verify context
};

constexpr uint32_t kContextTag = 0x50525631; // "PRV1"
constexpr size_t kContainerMax = 260;
constexpr uint32_t kProviderVersion = 0x0200;

ProviderContext* FromHandle(HCRYPTPROV provider)
{
    auto* context = reinterpret_cast<ProviderContext*>(provider);
    return context && context->tag == kContextTag ? context : nullptr;
}

bool Fail(uint32_t error)
{
    SetLastError(error);
    return false;
}

// The provider's own spelling of a name it answers to; null for none.
const char* ProviderName(const char* requested)
{
    if (!requested)
        return MS_STRONG_PROV_A;
    for (const char* known : {MS_ENHANCED_PROV_A, MS_DEF_PROV_A, MS_STRONG_PROV_A})
        if (std::strcmp(requested, known) == 0)
            return known;
    return nullptr;
}

// Creates the folder and its missing parents, owner-only.
bool MakeFolders(const std::string& folder)
{
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1))
    {
        const std::string part = folder.substr(0, slash);
        if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            return true;
    }
}

// The marker file of a container.  The name goes into the file name as
// hexadecimal, so that no container name can reach outside the folder.
bool ContainerFile(const std::string& container, std::string& path, bool create)
{
    std::string hive;
    if (!RegistryHiveFile(HKEY_CURRENT_USER, hive))
        return false;
    const size_t slash = hive.find_last_of('/');
    std::string folder =
        (slash == std::string::npos ? std::string(".") : hive.substr(0, slash)) + "/CryptoAPI";
    if (create && !MakeFolders(folder))
        return false;
    static const char kHex[] = "0123456789abcdef";
    path = folder + "/";
    for (unsigned char c : container)
    {
        path += kHex[c >> 4];
        path += kHex[c & 15];
    }
    path += ".key";
    return true;
}

bool ContainerExists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Copies a value under the CryptGetProvParam size rules.
bool GiveParameter(const void* value, uint32_t length, uint8_t* data, uint32_t* dataLength)
{
    const uint32_t room = *dataLength;
    *dataLength = length;
    if (!data)
        return true;
    if (room < length)
        return Fail(ERROR_MORE_DATA);
    std::memcpy(data, value, length);
    return true;
}

} // namespace

bool CryptAcquireContextA(HCRYPTPROV* provider, const char* container, const char* providerName,
                          uint32_t providerType, uint32_t flags)
{
    if (!provider)
        return Fail(ERROR_INVALID_PARAMETER);
    *provider = 0;
    if (providerType != PROV_RSA_FULL)
        return Fail(NTE_BAD_PROV_TYPE);
    const char* name = ProviderName(providerName);
    if (!name)
        return Fail(NTE_KEYSET_NOT_DEF);
    const bool named = container && *container;
    if (flags == CRYPT_VERIFYCONTEXT && named)
        return Fail(NTE_BAD_UID);
    if (flags != CRYPT_VERIFYCONTEXT &&
        (!named || (flags != 0 && flags != CRYPT_NEWKEYSET && flags != CRYPT_DELETEKEYSET)))
        return Fail(NTE_BAD_FLAGS);
    try
    {
        std::string containerName;
        if (named)
        {
            containerName = container;
            if (containerName.size() > kContainerMax)
                return Fail(NTE_BAD_KEYSET);
            std::string path;
            if (!ContainerFile(containerName, path, flags == CRYPT_NEWKEYSET))
                return Fail(NTE_FAIL);
            if (flags == CRYPT_DELETEKEYSET)
            {
                if (unlink(path.c_str()) != 0)
                    return Fail(errno == ENOENT ? NTE_BAD_KEYSET : NTE_FAIL);
                SetLastError(0);
                return true;
            }
            if (flags == CRYPT_NEWKEYSET)
            {
                const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if (fd < 0)
                    return Fail(errno == EEXIST ? NTE_EXISTS : NTE_FAIL);
                close(fd);
            }
            else if (!ContainerExists(path))
                return Fail(NTE_BAD_KEYSET);
        }
        auto* context = new (std::nothrow) ProviderContext{kContextTag, name, containerName};
        if (!context)
            return Fail(NTE_FAIL);
        *provider = reinterpret_cast<HCRYPTPROV>(context);
        return true;
    }
    catch (...)
    {
        return Fail(NTE_FAIL);
    }
}

bool CryptReleaseContext(HCRYPTPROV provider, uint32_t flags)
{
    ProviderContext* context = FromHandle(provider);
    if (!context)
        return Fail(ERROR_INVALID_PARAMETER);
    if (flags != 0)
        return Fail(NTE_BAD_FLAGS);
    context->tag = 0;
    delete context;
    return true;
}

bool CryptGenRandom(HCRYPTPROV provider, uint32_t length, uint8_t* buffer)
{
    if (!FromHandle(provider) || (length && !buffer))
        return Fail(ERROR_INVALID_PARAMETER);
    return SystemRandomFill(buffer, length) || Fail(NTE_FAIL);
}

bool CryptGetProvParam(HCRYPTPROV provider, uint32_t parameter, uint8_t* data, uint32_t* dataLength,
                       uint32_t flags)
{
    const ProviderContext* context = FromHandle(provider);
    if (!context || !dataLength)
        return Fail(ERROR_INVALID_PARAMETER);
    if (flags != 0)
        return Fail(NTE_BAD_FLAGS);
    switch (parameter)
    {
    case PP_NAME:
        return GiveParameter(context->name, uint32_t(std::strlen(context->name) + 1), data, dataLength);
    case PP_VERSION:
        return GiveParameter(&kProviderVersion, sizeof kProviderVersion, data, dataLength);
    case PP_CONTAINER:
        if (context->container.empty())
            return Fail(NTE_BAD_KEYSET);
        return GiveParameter(context->container.c_str(), uint32_t(context->container.size() + 1), data,
                             dataLength);
    default:
        return Fail(NTE_BAD_TYPE);
    }
}
