// The configured CT-API terminals ([SmartCardReader CTAPI]), the parsing of
// one entry and the names of the CT-API results.
#include "foundation/config/CSettingsReader.h"
#include "foundation/helper/CodePage.h"
#include "foundation/helper/EnvironmentList.h"
#include "foundation/trace/Trace.h"
#include "pkcs11/readers/CReaderCTAPI.h"
#include "pkcs11/readers/PcscService.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

// The rows have a namespace of their own: the layer is compiled in batches
// (one translation unit of several sources), in which the PC/SC rows'
// names are visible too.
namespace ctapi_settings
{

constexpr const char* kSection = "SmartCardReader CTAPI";
constexpr SettingRow kEnable = SettingNumber(kSection, "Enable", 1);
constexpr SettingRow kDebug = SettingNumber(kSection, "Debug", 0);
// Entries "1" to "10", each "terminal,port,library".
constexpr SettingRow kEntries[] = {SettingText(kSection, "1", "", 260), SettingText(kSection, "2", "", 260),
                                   SettingText(kSection, "3", "", 260), SettingText(kSection, "4", "", 260),
                                   SettingText(kSection, "5", "", 260), SettingText(kSection, "6", "", 260),
                                   SettingText(kSection, "7", "", 260), SettingText(kSection, "8", "", 260),
                                   SettingText(kSection, "9", "", 260), SettingText(kSection, "10", "", 260)};

} // namespace ctapi_settings

namespace
{

// The room of the entry list, its final NUL included.
constexpr size_t kListRoom = 2600;

// Guards both the pointer and the bytes of g_list. Loading, freeing and reading all take it, so a
// reader cannot copy from a buffer that another thread is replacing.
std::mutex g_listLock;
// The entries stand one after the other, each with its own NUL, and an empty entry ends the list.
// Null before the first load and after CtapiFreeConfiguration.
std::unique_ptr<char[]> g_list;

} // namespace

// Builds the new list in a buffer of its own and swaps it in at the end, so readers get either the
// old list or the whole new one. With Enable 0 an empty list replaces the old one.
void CtapiLoadConfiguration(CConfig* config)
{
    PcscLoadConfiguration(config);
    CSettingsReader settings(config);
    auto list = std::make_unique<char[]>(kListRoom);
    // The zeros supply the final NUL of the list: the loop below copies only the entries and their
    // own NULs.
    std::memset(list.get(), 0, kListRoom);
    if (settings.Number(ctapi_settings::kEnable) != 0)
    {
        if (settings.Number(ctapi_settings::kDebug) != 0)
            HelperSetEnvironment("CTAPI_DEBUG", "1");
        size_t used = 0;
        for (const SettingRow& row : ctapi_settings::kEntries)
        {
            char entry[260] = {};
            // The first missing or empty entry ends the list: with "1" and "3" set but "2" empty,
            // only "1" is taken.
            if (!settings.Text(row, entry, sizeof entry) || !*entry)
                break;
            // Nine entries of 259 characters use 9 x 260 = 2340 bytes, so a tenth may then have at
            // most 258 characters (2340 + 258 + 2 = 2600).
            const size_t length = std::strlen(entry);
            // The entry, its NUL and the list's final NUL must fit.
            if (used + length + 2 > kListRoom)
                break;
            TraceWrite("CTAPI - Configured: '%s'", entry);
            std::memcpy(list.get() + used, entry, length + 1);
            used += length + 1;
        }
    }
    std::lock_guard<std::mutex> hold(g_listLock);
    g_list = std::move(list);
}

void CtapiFreeConfiguration()
{
    std::lock_guard<std::mutex> hold(g_listLock);
    g_list.reset();
}

// Answers a copy that stays valid after a later load or free; an empty string when nothing is
// loaded or configured.
std::string CtapiReaderEntries()
{
    std::lock_guard<std::mutex> hold(g_listLock);
    if (!g_list)
        return std::string();
    size_t length = 0;
    // Each step skips one entry and its NUL until it stands on the final NUL. "1,1,a" and "2,1,b"
    // give 6 + 6 = 12.
    while (g_list[length])
        length += std::strlen(g_list.get() + length) + 1;
    // The explicit length keeps the NULs between the entries; from the pointer alone the string
    // would end after the first entry.
    return std::string(g_list.get(), length);
}

// Splits at the first two commas only, so a library path may itself contain commas. Each output
// may be null and is then skipped. Without two commas the answer is false and no output is
// touched.
bool CtapiParseReaderEntry(const char* entry, char* library, size_t librarySize, uint16_t* terminal,
                           uint16_t* port)
{
    if (!entry)
        return false;
    const char* first = std::strchr(entry, ',');
    const char* second = first ? std::strchr(first + 1, ',') : nullptr;
    if (!second)
        return false;
    // The conversion stops at the comma by itself; a field without digits gives 0.
    if (terminal)
        *terminal = static_cast<uint16_t>(std::strtoul(entry, nullptr, 10));
    if (port)
        *port = static_cast<uint16_t>(std::strtoul(first + 1, nullptr, 10));
    if (library && librarySize)
    {
        char* converted = nullptr;
        const int64_t length = Utf8ToAnsi(second + 1, &converted);
        // The length does not count the NUL, so it must be strictly below the size: 259 bytes fit
        // a buffer of 260. A negative length turns into a huge unsigned value and is refused as
        // well.
        if (converted && static_cast<uint64_t>(length) < librarySize)
            std::memcpy(library, converted, static_cast<size_t>(length) + 1);
        std::free(converted);
    }
    return true;
}

// Answers the caller's buffer, so that the call can stand directly among the arguments of a trace
// line; without a buffer it answers "", never null. -8 gives "-8, CT_ERR_CT", while a code outside
// the table, such as -5, gives just "-5".
const char* CtapiErrorName(int result, char* buffer, size_t size)
{
    struct Name
    {
        int code;
        const char* text;
    };
    static const Name kNames[] = {{0, "CT_OK"},          {-1, "CT_ERR_INVALID"}, {-8, "CT_ERR_CT"},
                                  {-10, "CT_ERR_TRANS"}, {-11, "CT_ERR_MEMORY"}, {-127, "CT_ERR_HOST"},
                                  {-128, "CT_ERR_HTSI"}};
    if (!buffer || !size)
        return "";
    const char* text = nullptr;
    for (const Name& name : kNames)
        if (name.code == result)
            text = name.text;
    if (text)
        std::snprintf(buffer, size, "%d, %s", result, text);
    else
        std::snprintf(buffer, size, "%d", result);
    return buffer;
}
