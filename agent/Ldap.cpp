// The LDAP binding, connections and the directory list (agent/Ldap.h).  The
// library's types are declared here as far as the calls need them: its
// handles stay opaque, and a value is OpenLDAP's struct berval (a length of
// the platform's unsigned long and the bytes).
#include "agent/Ldap.h"

#include "agent/LdapInternal.h"
#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/config/SettingRow.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace
{

// The library is named by a setting, so that another soname can be used.
constexpr SettingRow kLibraryName = SettingText("Directory Library", "Name", "libldap-2.5.so.0", 260, 259, 1);
constexpr const char* kDirectorySection = "Directory";
// Keys of up to 31 characters, values of up to 511.
constexpr size_t kKeyRoom = 32;
constexpr size_t kValueRoom = 512;
// OpenLDAP's option number of the protocol version.
constexpr int kOptionProtocolVersion = 0x0011;
constexpr int kProtocolVersion3 = 3;
// TLS options of the library: the CA file and folder, the check of the
// server's certificate (demand: a connection without a valid one fails) and
// a new TLS context with the options set before it.
constexpr int kOptionTlsCaFile = 0x6002;
constexpr int kOptionTlsCaFolder = 0x6003;
constexpr int kOptionTlsRequireCertificate = 0x6006;
constexpr int kOptionTlsNewContext = 0x600F;
constexpr int kTlsDemand = 2;

// The entry points in their binding order, all required.
constexpr const char* kEntryNames[] = {
    "ldap_open",          "ldap_unbind",          "ldap_set_option",     "ldap_search",
    "ldap_result",        "ldap_msgfree",         "ldap_first_entry",    "ldap_next_entry",
    "ldap_count_entries", "ldap_first_attribute", "ldap_next_attribute", "ldap_get_values_len",
    "ldap_value_free_len"};
static_assert(sizeof kEntryNames / sizeof kEntryNames[0] == 13);

struct Binding
{
    std::mutex lock;
    void* library = nullptr;
    uint32_t references = 0;
    LdapEntries entries;
};

Binding& TheBinding()
{
    static Binding binding;
    return binding;
}

// The list and its lock.
struct DirectoryList
{
    std::mutex lock;
    LdapDirectory* head = nullptr;
};

DirectoryList& TheList()
{
    static DirectoryList list;
    return list;
}

std::string LibraryName()
{
    CConfig config;
    const bool open = config.OpenGlobal(0) == CKR_OK;
    std::string name = CSettingsReader(open ? &config : nullptr).Text(kLibraryName);
    if (open)
        config.Close(true);
    return name;
}

void Unload(Binding& binding)
{
    if (binding.library)
        dlclose(binding.library);
    binding.library = nullptr;
    binding.references = 0;
    binding.entries = LdapEntries{};
}

// Binds the entry points; false when one is missing.
bool BindEntries(void* library, LdapEntries& entries)
{
    void** slots[] = {
        reinterpret_cast<void**>(&entries.open),          reinterpret_cast<void**>(&entries.unbind),
        reinterpret_cast<void**>(&entries.setOption),     reinterpret_cast<void**>(&entries.search),
        reinterpret_cast<void**>(&entries.result),        reinterpret_cast<void**>(&entries.msgFree),
        reinterpret_cast<void**>(&entries.firstEntry),    reinterpret_cast<void**>(&entries.nextEntry),
        reinterpret_cast<void**>(&entries.countEntries),  reinterpret_cast<void**>(&entries.firstAttribute),
        reinterpret_cast<void**>(&entries.nextAttribute), reinterpret_cast<void**>(&entries.getValuesLen),
        reinterpret_cast<void**>(&entries.valueFreeLen)};
    static_assert(sizeof slots / sizeof slots[0] == sizeof kEntryNames / sizeof kEntryNames[0]);
    for (size_t i = 0; i < sizeof slots / sizeof slots[0]; ++i)
    {
        *slots[i] = dlsym(library, kEntryNames[i]);
        if (!*slots[i])
            return false;
    }
    // The attribute names and the attribute walk's state are the library's
    // allocations; freed when it offers the calls to free them.
    *reinterpret_cast<void**>(&entries.memFree) = dlsym(library, "ldap_memfree");
    *reinterpret_cast<void**>(&entries.berFree) = dlsym(library, "ber_free");
    *reinterpret_cast<void**>(&entries.initialize) = dlsym(library, "ldap_initialize");
    return true;
}

// Copies at most room - 1 characters of [begin, end).
void CopyField(char* out, const char* begin, const char* end)
{
    size_t length = static_cast<size_t>(end - begin);
    if (length > kLdapFieldRoom - 1)
        length = kLdapFieldRoom - 1;
    std::memcpy(out, begin, length);
    out[length] = 0;
}

void FreeList(LdapDirectory* head)
{
    while (head)
    {
        LdapDirectory* next = head->next;
        LdapClose(head->connection);
        delete head;
        head = next;
    }
}

// The list of the global configuration's [Directory] entries that open.
LdapDirectory* BuildList()
{
    CConfig config;
    if (config.OpenGlobal(0) != CKR_OK)
        return nullptr;
    // The values hold '|', which must not be read as alternatives.
    config.SetNoConditions();
    LdapDirectory* head = nullptr;
    LdapDirectory** tail = &head;
    char key[kKeyRoom];
    char value[kValueRoom];
    uint32_t index = 0;
    for (uint32_t keys = 0; keys < kLdapMaxDirectories; ++keys)
    {
        if (config.EnumEntries(true, kDirectorySection, key, sizeof key, &index) != CKR_OK)
            break;
        if (config.GetString(kDirectorySection, key, value, sizeof value, false) != CKR_OK)
            continue;
        LdapDirectory* directory = new (std::nothrow) LdapDirectory;
        if (!directory)
        {
            TraceWrite("Ldap - Out of memory");
            break;
        }
        if (!LdapParseDirectory(value, *directory) || !(directory->connection = LdapOpenServer(*directory)))
        {
            delete directory;
            continue;
        }
        TraceWrite("Ldap - Added '%s':'%s'", directory->server, directory->base);
        *tail = directory;
        tail = &directory->next;
    }
    config.Close(true);
    return head;
}

} // namespace

LdapEntries LdapBoundEntries()
{
    Binding& binding = TheBinding();
    std::lock_guard<std::mutex> hold(binding.lock);
    return binding.entries;
}

int LdapLoad()
{
    Binding& binding = TheBinding();
    std::lock_guard<std::mutex> hold(binding.lock);
    if (binding.library)
    {
        ++binding.references;
        return 0;
    }
    binding.references = 0;
    const std::string name = LibraryName();
    // The library stays mapped after its last release: its process-wide
    // state (and that of the TLS library below it) is made once per process
    // and not for unloading and loading again.  The binding still forgets
    // it at zero and binds it afresh at the next load.
    void* library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!library)
    {
        const char* why = dlerror();
        TraceWrite("Ldap - Failed to load ldap library");
        TraceWrite("Ldap - '%s': %s", name.c_str(), why ? why : "");
        return 1;
    }
    binding.library = library;
    if (!BindEntries(library, binding.entries))
    {
        TraceWrite("Ldap - Failed to load all functions");
        Unload(binding);
        return 2;
    }
    binding.references = 1;
    return 0;
}

void LdapRelease()
{
    Binding& binding = TheBinding();
    std::lock_guard<std::mutex> hold(binding.lock);
    if (binding.references > 1)
    {
        --binding.references;
        return;
    }
    Unload(binding);
}

uint32_t LdapReferences()
{
    Binding& binding = TheBinding();
    std::lock_guard<std::mutex> hold(binding.lock);
    return binding.references;
}

LdapConnection* LdapOpen(const char* host, int port)
{
    if (!host || LdapLoad() != 0)
        return nullptr;
    const LdapEntries entries = LdapBoundEntries();
    if (!entries.open)
    {
        LdapRelease();
        return nullptr;
    }
    std::string hostCopy;
    try
    {
        hostCopy = host;
    }
    catch (const std::bad_alloc&)
    {
        TraceWrite("Ldap - Out of memory");
        LdapRelease();
        return nullptr;
    }
    LdapConnection* connection = entries.open(hostCopy.c_str(), port);
    if (!connection)
    {
        TraceWrite("Ldap - Failed to open %s:%d", hostCopy.c_str(), port);
        // A failed connection keeps no reference: nobody would give it back.
        LdapRelease();
        return nullptr;
    }
    // The library starts at protocol version 2, which directory servers
    // refuse today.
    entries.setOption(connection, kOptionProtocolVersion, &kProtocolVersion3);
    TraceWrite("Ldap - Connected to %s:%d", hostCopy.c_str(), port);
    return connection;
}

LdapConnection* LdapOpenTls(const char* host, int port, const char* caFile)
{
    if (!host || LdapLoad() != 0)
        return nullptr;
    const LdapEntries entries = LdapBoundEntries();
    if (!entries.initialize)
    {
        TraceWrite("Ldap - No TLS connections in this library");
        LdapRelease();
        return nullptr;
    }
    LdapConnection* connection = nullptr;
    try
    {
        const std::string uri = "ldaps://" + std::string(host) + ":" + std::to_string(port);
        if (entries.initialize(&connection, uri.c_str()) != 0)
            connection = nullptr;
    }
    catch (const std::bad_alloc&)
    {
        connection = nullptr;
    }
    if (!connection)
    {
        TraceWrite("Ldap - Failed to open %s:%d", host, port);
        LdapRelease();
        return nullptr;
    }
    entries.setOption(connection, kOptionProtocolVersion, &kProtocolVersion3);
    // The server's certificate is always checked; a configured CA file
    // joins the system's folder of CA certificates.
    entries.setOption(connection, kOptionTlsRequireCertificate, &kTlsDemand);
    if (caFile && *caFile)
    {
        entries.setOption(connection, kOptionTlsCaFile, caFile);
        entries.setOption(connection, kOptionTlsCaFolder, "/etc/ssl/certs");
    }
    static const int kNewServerContext = 0;
    entries.setOption(connection, kOptionTlsNewContext, &kNewServerContext);
    TraceWrite("Ldap - Connecting over TLS to %s:%d", host, port);
    return connection;
}

bool LdapParseServer(const char* server, char* host, size_t hostSize, int* port)
{
    if (!server || !host || hostSize == 0 || !port)
        return false;
    host[0] = 0;
    const char* text = server;
    if (LdapBeginsNoCase(text, "ldap://"))
        text += 7;
    size_t end = std::strcspn(text, "/");
    // Any other scheme ("ldaps://" ...) is refused.
    const char* scheme = std::strstr(text, "://");
    if (scheme && scheme < text + end)
        return false;
    const char* colon = static_cast<const char*>(std::memchr(text, ':', end));
    int number = kLdapDefaultPort;
    if (colon)
    {
        const char* digits = colon + 1;
        if (*digits >= '0' && *digits <= '9')
        {
            long value = 0;
            for (; *digits >= '0' && *digits <= '9'; ++digits)
            {
                value = value * 10 + (*digits - '0');
                if (value > 65535)
                    return false;
            }
            number = static_cast<int>(value);
        }
        end = static_cast<size_t>(colon - text);
    }
    if (end == 0 || end >= hostSize)
        return false;
    std::memcpy(host, text, end);
    host[end] = 0;
    *port = number;
    return true;
}

LdapConnection* LdapOpenServer(const LdapDirectory& directory)
{
    char host[kLdapFieldRoom];
    int port = 0;
    if (!LdapParseServer(directory.server, host, sizeof host, &port))
    {
        // Only plain "ldap://" is understood; anything else would reach a
        // host named after the scheme, in plain text.
        TraceWrite("Ldap - Server '%s' not supported", directory.server);
        return nullptr;
    }
    return LdapOpen(host, port);
}

void LdapClose(LdapConnection* connection)
{
    if (!connection)
        return;
    const LdapEntries entries = LdapBoundEntries();
    if (!entries.unbind || entries.unbind(connection) != 0)
        TraceWrite("Ldap - Failed to close");
    LdapRelease();
}

bool LdapParseDirectory(const char* value, LdapDirectory& directory)
{
    if (!value)
        return false;
    // Description, server, base; the filter is the rest of the value, so
    // that a filter may hold '|' itself ("(|(a=1)(b=2))").
    const char* server = std::strchr(value, '|');
    const char* base = server ? std::strchr(server + 1, '|') : nullptr;
    const char* filter = base ? std::strchr(base + 1, '|') : nullptr;
    if (!filter)
        return false;
    CopyField(directory.server, server + 1, base);
    CopyField(directory.base, base + 1, filter);
    CopyField(directory.filter, filter + 1, filter + 1 + std::strlen(filter + 1));
    return directory.server[0] && directory.base[0] && directory.filter[0];
}

void LdapLoadDirectories()
{
    DirectoryList& list = TheList();
    std::lock_guard<std::mutex> hold(list.lock);
    FreeList(list.head);
    list.head = BuildList();
}

void LdapCloseDirectories()
{
    DirectoryList& list = TheList();
    std::lock_guard<std::mutex> hold(list.lock);
    FreeList(list.head);
    list.head = nullptr;
}

void LdapForEachDirectory(void (*visit)(const LdapDirectory& directory, void* data), void* data)
{
    if (!visit)
        return;
    DirectoryList& list = TheList();
    std::lock_guard<std::mutex> hold(list.lock);
    for (const LdapDirectory* directory = list.head; directory; directory = directory->next)
        visit(*directory, data);
}
