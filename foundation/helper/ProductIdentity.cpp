#include "foundation/helper/ProductIdentity.h"

#include "foundation/helper/ApplicationPath.h"
#include "foundation/util/StringUtil.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace
{

// Names are short: a prefix of at most 7 characters and fixed words.
constexpr size_t kNameSize = 64;

struct Identity
{
    char prefix[PRODUCT_PREFIX_MAX + 1];
    char agentName[32];
    char companyName[64];
    char names[PRODUCT_NAME_COUNT][kNameSize];
};

void ComposeNames(Identity& identity)
{
    struct Form
    {
        const char* before;
        const char* after;
    };
    static const Form forms[PRODUCT_NAME_COUNT] = {
        {"", ".so"},         {"", "p11.so"},   {"", "xp11_u32.so"}, {"", "lang.so"},
        {"", "csp.so"},      {"", "plg.so"},   {"", "xgina.so"},    {"", ""},
        {"", "xadm"},        {"", "xcmt"},     {"", ".cfg"},        {"~", ""},
        {"", "configlocal"}, {"", "resource"}, {"", "guid"},        {"application/x-", ""},
    };
    for (size_t i = 0; i < PRODUCT_NAME_COUNT; ++i)
        std::snprintf(identity.names[i], kNameSize, "%s%s%s", forms[i].before, identity.prefix,
                      forms[i].after);
}

void Fill(Identity& identity, const char* prefix)
{
    std::memset(&identity, 0, sizeof identity);
    StrCopyN(identity.prefix, (prefix && *prefix) ? prefix : PRODUCT_DEFAULT_PREFIX, PRODUCT_PREFIX_MAX);
    // Without a resource module of the product the built-in names apply.
    StrCopyN(identity.agentName, PRODUCT_DEFAULT_AGENT_NAME, sizeof identity.agentName - 1);
    StrCopyN(identity.companyName, PRODUCT_DEFAULT_COMPANY_NAME, sizeof identity.companyName - 1);
    ComposeNames(identity);
}

const Identity& Defaults()
{
    static const Identity identity = []
    {
        Identity built;
        Fill(built, PRODUCT_DEFAULT_PREFIX);
        return built;
    }();
    return identity;
}

std::mutex g_initLock;
bool g_initialised = false;
Identity g_built;
std::atomic<const Identity*> g_current{nullptr};

const Identity& Current()
{
    const Identity* identity = g_current.load(std::memory_order_acquire);
    return identity ? *identity : Defaults();
}

// Removes the first occurrence of word (A-Z folded) from text.
void RemoveFirstNoCase(char* text, const char* word)
{
    char* found = StrFindNoCase(text, word);
    if (found)
        std::memmove(found, found + std::strlen(word), std::strlen(found + std::strlen(word)) + 1);
}

} // namespace

void ProductPrefixFromFileName(const char* fileName, char* prefix, size_t size)
{
    if (!prefix || size == 0)
        return;
    prefix[0] = 0;
    if (!fileName)
        return;
    const char* slash = StrFindLastChar(fileName, '/');
    if (slash)
        fileName = slash + 1;
    char name[256];
    StrCopyN(name, fileName, sizeof name - 1);

    // The browser plug-in's copy is named "np" + prefix + "plg".
    char* text = name;
    if ((text[0] == 'n' || text[0] == 'N') && (text[1] == 'p' || text[1] == 'P'))
        text += 2;
    RemoveFirstNoCase(text, "plg");
    RemoveFirstNoCase(text, "csp");
    RemoveFirstNoCase(text, "ksp");
    RemoveFirstNoCase(text, "p11");
    char* x = text;
    while (*x && *x != 'x' && *x != 'X')
        ++x;
    if (*x)
    {
        const char* dot = std::strchr(x, '.');
        const char* rest = dot ? dot : x + std::strlen(x);
        std::memmove(x, rest, std::strlen(rest) + 1);
    }
    char* dot = std::strchr(text, '.');
    if (dot)
        *dot = 0;
    size_t length = std::strlen(text);
    if (length > PRODUCT_PREFIX_MAX)
        length = PRODUCT_PREFIX_MAX;
    if (length >= size)
        length = size - 1;
    std::memcpy(prefix, text, length);
    prefix[length] = 0;
}

void ProductIdentityInitFrom(const char* modulePath)
{
    std::lock_guard<std::mutex> lock(g_initLock);
    if (g_initialised)
        return;
    char prefix[PRODUCT_PREFIX_MAX + 1];
    ProductPrefixFromFileName(modulePath, prefix, sizeof prefix);
    Fill(g_built, prefix);
    g_initialised = true;
    g_current.store(&g_built, std::memory_order_release);
}

void ProductIdentityInit()
{
    {
        std::lock_guard<std::mutex> lock(g_initLock);
        if (g_initialised)
            return;
    }
    char path[4096];
    if (!OsGetModulePath(path, sizeof path))
        path[0] = 0;
    ProductIdentityInitFrom(path);
}

const char* ProductIdentityPrefix()
{
    return Current().prefix;
}

const char* ProductIdentityAgentName()
{
    return Current().agentName;
}

const char* ProductIdentityCompanyName()
{
    return Current().companyName;
}

const char* ProductIdentityName(ProductName which)
{
    if (which < 0 || which >= PRODUCT_NAME_COUNT)
        return "";
    return Current().names[which];
}

void ProductIdentityReset()
{
    std::lock_guard<std::mutex> lock(g_initLock);
    g_current.store(nullptr, std::memory_order_release);
    g_initialised = false;
}
