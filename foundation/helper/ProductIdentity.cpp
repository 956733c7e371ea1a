#include "foundation/helper/ProductIdentity.h"

#include "foundation/config/CConfigTree.h"
#include "foundation/config/ConfigLocations.h"
#include "foundation/config/ConfigValue.h"
#include "foundation/helper/ApplicationPath.h"
#include "foundation/helper/CCachedText.h"
#include "foundation/helper/CodePage.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/HelperSeams.h"
#include "foundation/helper/HelperSettingRows.h"
#include "foundation/helper/PathText.h"
#include "foundation/helper/Version.h"
#include "foundation/language/StringTable.h"
#include "foundation/util/StringUtil.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace
{

// Names are short: a prefix of at most 7 characters and fixed words; the
// MIME type may grow to 127 characters with the configured one.
constexpr size_t kNameSize = 128;
// Configured names are used only when they stay under these lengths.
constexpr size_t kMaxAgentName = 32;
constexpr size_t kMaxConfigFileName = 32;
constexpr size_t kMaxMimeType = 128;

// The images the identity holds, in the order they are read.  Icon 110 is
// also wanted as a small bitmap where the menu-button width is above 18
// pixels; the headless desktop's menu buttons are 16 pixels wide, so that
// form is not loaded.
struct ImageSlot
{
    unsigned type;
    unsigned id;
    unsigned size;
};
constexpr size_t kImageCount = 30;
constexpr std::array<ImageSlot, kImageCount> kImageSlots = []
{
    std::array<ImageSlot, kImageCount> slots{};
    size_t n = 0;
    slots[n++] = {RESOURCE_TYPE_BITMAP, PRODUCT_BITMAP_BANNER, 0};
    slots[n++] = {RESOURCE_TYPE_GROUP_ICON, PRODUCT_ICON_MAIN, PRODUCT_SMALL_ICON_SIZE};
    slots[n++] = {RESOURCE_TYPE_GROUP_ICON, PRODUCT_ICON_MAIN, 2 * PRODUCT_SMALL_ICON_SIZE};
    for (unsigned id : {127u, unsigned(PRODUCT_ICON_PAUSE), 128u})
        slots[n++] = {RESOURCE_TYPE_GROUP_ICON, id, PRODUCT_SMALL_ICON_SIZE};
    for (unsigned first : {140u, 150u, 173u})
        for (unsigned i = 0; i < 8; ++i)
            slots[n++] = {RESOURCE_TYPE_GROUP_ICON, first + i, PRODUCT_SMALL_ICON_SIZE};
    return slots;
}();

struct Identity
{
    char prefix[PRODUCT_PREFIX_MAX + 1];
    char agentName[32];
    char companyName[64];
    char names[PRODUCT_NAME_COUNT][kNameSize];
    // Records of static storage (the module's own or the reader's).
    const ResourceImage* images[kImageCount];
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
thread_local bool t_building = false;
// The identity is published in stages, each buffer written before it is
// published and never after, so a reader never sees a text change: the
// prefix and names, then the resource names, then the configured values.
Identity g_stages[3];
std::atomic<const Identity*> g_current{nullptr};
std::atomic<ProductResourceReader> g_resourceReader{nullptr};
std::atomic<ProductImageReader> g_imageReader{nullptr};
CCachedText g_versionProductName;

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

void ProductResourceCandidates(const char* programPath, const char* moduleFolder, const char* installFolder,
                               const char* prefix, char candidates[3][260], size_t* count)
{
    *count = 0;
    auto add = [&](const std::string& folder, const char* file)
    {
        const std::string path = folder + file;
        if (!file || !*file || path.size() >= 260)
            return;
        std::memcpy(candidates[*count], path.c_str(), path.size() + 1);
        ++*count;
    };
    const std::string launcher = prefix ? prefix : "";
    const std::string program = programPath ? programPath : "";
    const std::string file(PathFileNameOf(program));
    const size_t prefixLength = launcher.size();
    const bool companion = prefixLength && file.compare(0, prefixLength, launcher) == 0 &&
                           file.size() > prefixLength && file[prefixLength] == 'x';
    if (!file.empty() && (companion || StrFindNoCase(file.c_str(), "setup")))
        add("", program.c_str());
    else if (moduleFolder && *moduleFolder)
    {
        std::string folder(moduleFolder);
        PathAddSeparator(folder);
        add(folder, launcher.c_str());
    }
    if (installFolder && *installFolder)
    {
        std::string folder(installFolder);
        PathAddSeparator(folder);
        add(folder, launcher.c_str());
        add(folder, (launcher + ".so").c_str());
    }
}

namespace
{

// A name read from a module: at most limit - 1 characters, trailing blanks
// removed; true when something remains.
bool ReadName(ProductResourceReader reader, const char* module, unsigned id, char* out, size_t limit,
              int* result)
{
    char text[256] = {};
    *result = reader(module, id, text, limit);
    if (*result != PRODUCT_RESOURCE_FOUND)
        return false;
    text[limit - 1] = 0;
    StrTrimTrailingBlanks(text);
    if (!text[0])
        return false;
    StrCopy(out, text);
    return true;
}

// The built-in reader: the own module's string tables are compiled in; the
// resources of other module files are not read.
int OwnModuleStrings(const char* module, unsigned id, char* out, size_t size)
{
    if (module)
        return PRODUCT_RESOURCE_NO_MODULE;
    size_t length = 0;
    const char16_t* text = StringTableFind(0, id, &length);
    if (!text || size == 0)
        return PRODUCT_RESOURCE_MISSING;
    std::u16string wide(text, length);
    char* utf8 = nullptr;
    if (WideToMultiByte(CP_UTF8, wide.c_str(), &utf8) < 0 || !utf8)
        return PRODUCT_RESOURCE_MISSING;
    StrCopyN(out, utf8, size - 1);
    std::free(utf8);
    return PRODUCT_RESOURCE_FOUND;
}

// The built-in image reader: the own module's images are compiled in; the
// resources of other module files are not read.
int OwnModuleImages(const char* module, unsigned type, unsigned id, unsigned size,
                    const ResourceImage** image)
{
    if (module)
        return PRODUCT_RESOURCE_NO_MODULE;
    *image = ResourceImageFind(type, id, size);
    return *image ? PRODUCT_RESOURCE_FOUND : PRODUCT_RESOURCE_MISSING;
}

// Reads the images still missing from a module; an image is taken only
// with the type, id and size asked for.  False when the module cannot be
// loaded.
bool ReadImages(ProductImageReader reader, const char* module, const ResourceImage* images[kImageCount])
{
    for (size_t i = 0; i < kImageCount; ++i)
    {
        if (images[i])
            continue;
        const ImageSlot& slot = kImageSlots[i];
        const ResourceImage* image = nullptr;
        const int result = reader(module, slot.type, slot.id, slot.size, &image);
        if (result == PRODUCT_RESOURCE_NO_MODULE)
            return false;
        if (result != PRODUCT_RESOURCE_FOUND || !image || !image->pixels || image->type != slot.type ||
            image->id != slot.id || !image->width || !image->height)
            continue;
        if (slot.type == RESOURCE_TYPE_GROUP_ICON &&
            (image->width != slot.size || image->height != slot.size))
            continue;
        images[i] = image;
    }
    return true;
}

void ReadResources(Identity& identity, const char* modulePath)
{
    ProductResourceReader reader = g_resourceReader.load();
    if (!reader)
        reader = OwnModuleStrings;
    ProductImageReader imageReader = g_imageReader.load();
    if (!imageReader)
        imageReader = OwnModuleImages;
    char agent[kMaxAgentName] = {};
    char company[sizeof identity.companyName] = {};
    char program[kHelperMaxPath] = {};
    HelperGetApplicationPath(program, sizeof program);
    const std::string moduleFolder = PathFolderOf(modulePath ? modulePath : "");
    // The install directory is asked only when the first candidate fails.
    char candidates[3][260];
    size_t count = 0;
    ProductResourceCandidates(program, moduleFolder.c_str(), "", identity.prefix, candidates, &count);
    // The first candidate that loads is the resource module, for the names
    // and the images alike.
    bool loaded = false;
    int result = PRODUCT_RESOURCE_NO_MODULE;
    for (int round = 0; round < 2 && !loaded; ++round)
    {
        if (round == 1)
        {
            char install[kHelperMaxPath] = {};
            if (!GetInstallDirectory(install, sizeof install))
                break;
            ProductResourceCandidates("", "", install, identity.prefix, candidates, &count);
        }
        for (size_t i = 0; i < count && !loaded; ++i)
        {
            ReadName(reader, candidates[i], PRODUCT_STRING_AGENT_NAME, agent, sizeof agent, &result);
            if (result != PRODUCT_RESOURCE_NO_MODULE)
                ReadName(reader, candidates[i], PRODUCT_STRING_COMPANY_NAME, company, sizeof company,
                         &result);
            const bool imagesLoaded = ReadImages(imageReader, candidates[i], identity.images);
            loaded = result != PRODUCT_RESOURCE_NO_MODULE || imagesLoaded;
        }
    }
    // What the resource module lacks comes from the own module.
    ReadImages(imageReader, nullptr, identity.images);
    if (!agent[0])
        ReadName(reader, nullptr, PRODUCT_STRING_AGENT_NAME, agent, sizeof agent, &result);
    if (!company[0])
        ReadName(reader, nullptr, PRODUCT_STRING_COMPANY_NAME, company, sizeof company, &result);
    if (agent[0])
        StrCopy(identity.agentName, agent);
    if (company[0])
        StrCopy(identity.companyName, company);
}

// A configured value; an empty one counts as missing.
bool ReadConfigured(const SettingRow& row, std::string& value)
{
    return ConfigReadGlobalValue(row.section, row.key, value) && !value.empty();
}

void ApplyConfiguration(Identity& identity)
{
    std::string value;
    if (ReadConfigured(helper_settings::kPluginMimeType, value))
    {
        const std::string mime = std::string(identity.names[PRODUCT_MIME_TYPE]) + ";" + value;
        if (mime.size() < kMaxMimeType)
            StrCopy(identity.names[PRODUCT_MIME_TYPE], mime.c_str());
    }
    if (ReadConfigured(helper_settings::kProductType, value))
    {
        const std::string agent = std::string(identity.agentName) + " " + value;
        if (agent.size() < kMaxAgentName)
            StrCopy(identity.agentName, agent.c_str());
    }
    // A configuration file name stays a name: no folder may slip in.
    if (ReadConfigured(helper_settings::kConfigId, value) && value.find_first_of("/\\") == std::string::npos)
    {
        const std::string file = value + ".cfg";
        if (file.size() < kMaxConfigFileName)
            StrCopy(identity.names[PRODUCT_CONFIG_FILE], file.c_str());
    }
}

void Publish(Identity& stage, const Identity& from)
{
    stage = from;
    g_current.store(&stage, std::memory_order_release);
}

} // namespace

void ProductIdentitySetResourceReader(ProductResourceReader reader)
{
    g_resourceReader.store(reader);
}

void ProductIdentitySetImageReader(ProductImageReader reader)
{
    g_imageReader.store(reader);
}

int ProductReadImage(const char* module, unsigned type, unsigned id, unsigned size,
                     const ResourceImage** image)
{
    if (!image)
        return PRODUCT_RESOURCE_MISSING;
    *image = nullptr;
    ProductImageReader reader = g_imageReader.load();
    return (reader ? reader : OwnModuleImages)(module, type, id, size, image);
}

void ProductIdentityInitFrom(const char* modulePath)
{
    if (t_building)
        return;
    std::lock_guard<std::mutex> lock(g_initLock);
    if (g_initialised)
        return;
    t_building = true;
    try
    {
        char prefix[PRODUCT_PREFIX_MAX + 1];
        ProductPrefixFromFileName(modulePath, prefix, sizeof prefix);
        Identity built;
        Fill(built, prefix);
        // Finding the resource module and reading the configuration use the
        // prefix and the names already.
        Publish(g_stages[0], built);
        // The configuration is found and cached as this product's: every
        // deliverable starts here, before it opens any configuration.
        ConfigLocationsInstall();
        ConfigTreeInstall();
        ReadResources(built, modulePath);
        Publish(g_stages[1], built);
        ApplyConfiguration(built);
        Publish(g_stages[2], built);
    }
    catch (...)
    {
        // What was published so far stays; the defaults fill the rest.
    }
    g_initialised = true;
    t_building = false;
}

void ProductIdentityInit()
{
    if (t_building)
        return;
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

char* GetProductName(char* buffer, size_t size)
{
    if (!buffer || !size)
        return buffer;
    try
    {
        std::string name;
        if (!g_versionProductName.Get(name))
        {
            char text[64] = {};
            if (HelperGetVersionValue(nullptr, "ProductName", text, sizeof text))
                g_versionProductName.Store(text, name);
        }
        if (name.empty())
            name = ProductIdentityAgentName();
        if (name.size() < size)
            std::memcpy(buffer, name.c_str(), name.size() + 1);
    }
    catch (...)
    {
    }
    return buffer;
}

size_t MakePrefixedName(const char* name, char* buffer)
{
    return MakePrefixedNameN(name, buffer, 32);
}

size_t MakePrefixedNameN(const char* name, char* buffer, size_t size)
{
    if (!buffer || !size)
        return 0;
    buffer[0] = 0;
    const char* prefix = ProductIdentityPrefix();
    const size_t length = std::strlen(prefix) + (name ? std::strlen(name) : 0);
    if (length >= size)
        return 0;
    std::snprintf(buffer, size, "%s%s", prefix, name ? name : "");
    return length;
}

void StrTrimTrailingBlanks(char* text)
{
    if (!text)
        return;
    size_t length = std::strlen(text);
    while (length && text[length - 1] == ' ')
        text[--length] = 0;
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

const ResourceImage* ProductIdentityImage(unsigned id, unsigned size)
{
    for (size_t i = 0; i < kImageCount; ++i)
        if (kImageSlots[i].id == id && kImageSlots[i].size == size)
            return Current().images[i];
    return nullptr;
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
    g_versionProductName.Reset();
}
