/*
 * Fills one process-wide settings record by walking a table whose rows pair a configuration key
 * and its fallback with the offset, size and storage form of the field it lands in. A refresh
 * builds a new record in a local variable and copies it over the shared one under a mutex, and
 * readers copy it out under the same mutex. When the configuration cannot be opened, the shared
 * record stays as it was. Static initialisation hands the refresh function to the dialog layer, so
 * a refresh can start from there too.
 */
#include "agent/AdminSettings.h"

#include "dialogs/ShowDialog.h"
#include "foundation/config/CConfigLang.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/config/ConfigLocations.h"
#include "foundation/config/SettingRow.h"
#include "foundation/helper/ApplicationPath.h"
#include "foundation/helper/PathText.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/language/Language.h"
#include "foundation/trace/Trace.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>

namespace
{

// How a row's value lands in its field.
enum class Field : uint8_t
{
    Flag,   // 1 byte: present and not 0 = 1, present and 0 = 0
    Int32,  // a 32-bit number
    Int64,  // a 64-bit number
    Text,   // the text, cut to the field
    OnlyOne // 1 byte: 1 when absent or exactly 1, else 0
};

// Offset and size come from the struct itself, so moving a field or resizing a text needs no
// change here. Changing a field's integer width does need the matching Field value, because Fill
// writes the width that Field names and looks at size for texts alone.
struct AdminRow
{
    SettingRow row;
    Field field;
    size_t offset;
    size_t size;
};

// Expands to two initialisers, so offset and size are taken from one field name and cannot
// disagree.
#define ADMIN_FIELD(name) offsetof(AdminSettings, name), sizeof(AdminSettings::name)

// Shares its name with Field::Flag without a clash, since Field is a scoped enum.
constexpr SettingRow Flag(const char* section, const char* key, bool fallback)
{
    return SettingSwitch(section, key, fallback);
}
constexpr SettingRow Number(const char* section, const char* key, int64_t fallback)
{
    return SettingNumber(section, key, fallback);
}
constexpr SettingRow Text(const char* section, const char* key, const char* fallback, size_t room)
{
    return SettingText(section, key, fallback, room);
}

// The record's fields in their order, each with the key it is read from and
// its value when the key is absent.
constexpr AdminRow kRows[] = {
    {Flag("CSP", "InitChangePin", false), Field::Flag, ADMIN_FIELD(InitChangePin)},
    {Flag("CSP", "DisableNonRep", true), Field::Flag, ADMIN_FIELD(DisableNonRep)},
    {Flag("CSP", "DisableSilent", false), Field::Flag, ADMIN_FIELD(DisableSilent)},
    {Flag("CSP", "InstallCaCert", true), Field::Flag, ADMIN_FIELD(InstallCaCert)},
    {Number("General", "TaskbarMenuMode", 0xFFFF), Field::Int32, ADMIN_FIELD(TaskbarMenuMode)},
    {Number("General", "TaskbarAccessMode", 3), Field::Int32, ADMIN_FIELD(TaskbarAccessMode)},
    {Flag("CSP", "OverwriteCertificate", true), Field::Flag, ADMIN_FIELD(OverwriteCertificate)},
    {Flag("CSP", "UseSimpleKeySpec", false), Field::Flag, ADMIN_FIELD(UseSimpleKeySpec)},
    {Flag("SingleSignOn", "UseCache", false), Field::Flag, ADMIN_FIELD(UseCache)},
    {Flag("General", "TaskbarIcon", true), Field::Flag, ADMIN_FIELD(TaskbarIcon)},
    {Number("General", "TaskbarMoveColor", 0), Field::Int32, ADMIN_FIELD(TaskbarMoveColor)},
    {Text("Links", "Help", "", 256), Field::Text, ADMIN_FIELD(Help)},
    {Text("Links", "Support", "", 256), Field::Text, ADMIN_FIELD(Support)},
    {Text("Links", "Update", "", 256), Field::Text, ADMIN_FIELD(Update)},
    {Flag("NetControl", "Enable", true), Field::Flag, ADMIN_FIELD(NetControlEnable)},
    {Flag("NetControl", "Ask", true), Field::Flag, ADMIN_FIELD(NetControlAsk)},
    {Flag("Dialog", "Advanced", false), Field::Flag, ADMIN_FIELD(Advanced)},
    {Text("General", "CheckCardExpire", "", 1024), Field::Text, ADMIN_FIELD(CheckCardExpire)},
    {Text("General", "CheckSoftExpire", "", 1024), Field::Text, ADMIN_FIELD(CheckSoftExpire)},
    {Text("General", "CheckCaExpire", "", 1024), Field::Text, ADMIN_FIELD(CheckCaExpire)},
    {Text("General", "CheckEnroll", "", 1024), Field::Text, ADMIN_FIELD(CheckEnroll)},
    {Text("CSP", "AcceptIssuers", "", 1024), Field::Text, ADMIN_FIELD(AcceptIssuers)},
    {Text("CSP", "DenyIssuers", "", 1024), Field::Text, ADMIN_FIELD(DenyIssuers)},
    {Flag("CSP", "VerifyCertificate", false), Field::Flag, ADMIN_FIELD(VerifyCertificate)},
    {Text("CSP", "AllowedDuplicateUsage", "", 256), Field::Text, ADMIN_FIELD(AllowedDuplicateUsage)},
    {Text("CSP", "FriendlyName", "1", 256), Field::Text, ADMIN_FIELD(FriendlyName)},
    {Text("CSP", "Name", "", 256), Field::Text, ADMIN_FIELD(Name)},
    {Text("CSP", "NameRemove", "", 256), Field::Text, ADMIN_FIELD(NameRemove)},
    {Flag("CSP", "PublishMachineStore", true), Field::Flag, ADMIN_FIELD(PublishMachineStore)},
    {Number("CSP", "StoreContainerName", 1), Field::OnlyOne, ADMIN_FIELD(StoreContainerName)},
    {Text("General", "EventList", "", 100), Field::Text, ADMIN_FIELD(EventList)},
    {Number("CSP", "ClearUserPinCache", 2), Field::Int64, ADMIN_FIELD(ClearUserPinCache)},
    {Number("General", "CompareTokenDigits", 15), Field::Int64, ADMIN_FIELD(CompareTokenDigits)},
};

#undef ADMIN_FIELD

// Kept out of kRows because it steers the refresh itself and has no field in the record.
constexpr SettingRow kLoadMyself = SettingSwitch("General", "LoadMyself", false);

// Guards g_settings alone.
std::mutex g_lock;
AdminSettings g_settings{};
// Set by the first call of LoadMyself and never cleared, so the extra load is tried once per
// process, even if it fails.
std::atomic<bool> g_loadedMyself{false};

void Fill(const CSettingsReader& settings, AdminSettings& record)
{
    // offsetof counts in bytes, so the base has to be a byte pointer.
    auto* base = reinterpret_cast<unsigned char*>(&record);
    for (const AdminRow& row : kRows)
    {
        unsigned char* field = base + row.offset;
        switch (row.field)
        {
        // Values such as 5 or -1 are stored as 1, so a reader may compare with 1.
        case Field::Flag:
            *field = settings.Number(row.row) != 0 ? 1 : 0;
            break;
        // Differs from Flag for numbers above 1: a 2 gives 0 here. The row's fallback of 1 is what
        // turns an absent key into 1.
        case Field::OnlyOne:
            *field = settings.Number(row.row) == 1 ? 1 : 0;
            break;
        case Field::Int32:
        {
            // Keeps the low 32 bits, so -1 is stored as 0xFFFFFFFF.
            const uint32_t value = static_cast<uint32_t>(settings.Number(row.row));
            std::memcpy(field, &value, sizeof value);
            break;
        }
        case Field::Int64:
        {
            const uint64_t value = static_cast<uint64_t>(settings.Number(row.row));
            std::memcpy(field, &value, sizeof value);
            break;
        }
        case Field::Text:
            // row.size is the sizeof of the array, for example 100 for EventList, so the reader is
            // told the field's real room.
            settings.Text(row.row, reinterpret_cast<char*>(field), row.size);
            break;
        }
    }
}

// Loads the own file once more and never releases it, so that the library
// stays in the process whatever its loader does.
void LoadMyself()
{
    // exchange sets and tests in one step, so two threads that refresh at once cannot both go on
    // to the load.
    if (g_loadedMyself.exchange(true))
        return;
    char path[kHelperMaxPath] = {};
    // RTLD_NODELETE keeps the library mapped even after a dlclose, so the handle need not be kept.
    if (OsGetModulePath(path, sizeof path) && dlopen(path, RTLD_NOW | RTLD_NODELETE))
        TraceWrite("Admin - Load myself enabled (will not get unloaded)");
}

// The global configuration opens: a view opens any file path, so a file
// that is not there counts as no configuration (a registry path counts).
bool OpenGlobalConfiguration(CConfig& config)
{
    char path[kHelperMaxPath] = {};
    if (ConfigGetGlobalPath(path, sizeof path) != CKR_OK)
        return false;
    struct stat status
    {
    };
    // A path starting with "HK" skips stat, which looks only in the file system. The test of
    // present comes first, so a missing file is never handed to OpenGlobal.
    const bool present = std::strncmp(path, "HK", 2) == 0 || stat(path, &status) == 0;
    return present && config.OpenGlobal(0) == CKR_OK;
}

// ShowDialogEx of the dialogs' layer refreshes the record through this
// layer's refresh.
[[maybe_unused]] const bool g_refreshInstalled = (ShowDialogSetRefresh(&AdminInitialize), true);

} // namespace

void AdminInitialize()
{
    try
    {
        ProductIdentityInit();
        TraceStart("Admin");
        TraceWrite("Admin - Initialize ...");
        // The language module follows the configuration as it is now.
        LanguageRelease();
        char text[64];
        // The text is not used; asking for a string right after the release brings the language
        // module back here.
        LanguageGetString(1, text, sizeof text);

        CConfigLang config;
        if (OpenGlobalConfiguration(config))
        {
            const CSettingsReader settings(&config);
            // Filled apart from g_settings, so the slow reading happens without the lock.
            AdminSettings record{};
            Fill(settings, record);
            // Read before Close because settings reads through config; the load itself waits until
            // the configuration is closed.
            const bool loadMyself = settings.Number(kLoadMyself) != 0;
            config.Close(true);
            if (loadMyself)
                LoadMyself();
            // Reached only after everything is read, so an exception on the way leaves the old
            // record in force.
            std::lock_guard<std::mutex> hold(g_lock);
            g_settings = record;
        }
        TraceWrite("Admin - Initialize ... done");
    }
    catch (...)
    {
        TraceWrite("Admin - Exception");
    }
}

// The copy is finished before the lock is released. It is about 8 KB, and two calls may straddle a
// refresh, so a caller that needs several matching fields should take one copy and read them all
// from it.
AdminSettings AdminGetSettings()
{
    std::lock_guard<std::mutex> hold(g_lock);
    return g_settings;
}

// Leaves g_loadedMyself set, so a later refresh does not load the library again.
void AdminResetSettings()
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_settings = AdminSettings{};
}
