#include "platform/CryptoApi.h"

#include "platform/LastError.h"
#include "platform/SystemRandom.h"

#include <cstring>
#include <new>

namespace
{

// One open context; the handle is its address, checked by the tag.
struct ProviderContext
{
    uint32_t tag;
};

constexpr uint32_t kContextTag = 0x50525631; // "PRV1"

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

} // namespace

bool CryptAcquireContextA(HCRYPTPROV* provider, const char* container, const char* providerName,
                          uint32_t providerType, uint32_t flags)
{
    if (!provider)
        return Fail(ERROR_INVALID_PARAMETER);
    *provider = 0;
    if (providerType != PROV_RSA_FULL)
        return Fail(NTE_BAD_PROV_TYPE);
    if (providerName && std::strcmp(providerName, MS_ENHANCED_PROV_A) != 0 &&
        std::strcmp(providerName, MS_DEF_PROV_A) != 0)
        return Fail(NTE_KEYSET_NOT_DEF);
    if (flags != CRYPT_VERIFYCONTEXT)
        return Fail(NTE_BAD_FLAGS);
    if (container && *container)
        return Fail(NTE_BAD_UID);
    auto* context = new (std::nothrow) ProviderContext{kContextTag};
    if (!context)
        return Fail(NTE_FAIL);
    *provider = reinterpret_cast<HCRYPTPROV>(context);
    return true;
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
