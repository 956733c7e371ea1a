/*
 * Works out the emulation value for a program and writes or deletes it in the registry under the
 * program's bare file name. The value comes from the caller's version, else from the installed
 * engine's version text, else from a fixed lowest entry.
 */
#include "foundation/helper/BrowserEmulation.h"

#include "foundation/helper/PathText.h"
#include "foundation/helper/RegistryHelper.h"
#include "foundation/trace/Trace.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace
{

constexpr const char kEngineKey[] = "SOFTWARE\\Microsoft\\Internet Explorer";
constexpr const char kEmulationKey[] =
    "SOFTWARE\\Microsoft\\Internet Explorer\\MAIN\\FeatureControl\\FEATURE_BROWSER_EMULATION";
constexpr uint32_t kLowestEntry = 7000;

// The entry of the program in a root; 0 when there is none.
uint32_t Entry(HKEY root, const char* name)
{
    uint64_t value = 0;
    return RegistryGetNumber(root, kEmulationKey, name, &value) == ERROR_SUCCESS
               ? static_cast<uint32_t>(value)
               : 0;
}

} // namespace

uint32_t HelperIeVersionFromText(const char* text)
{
    // "9.11.0" is moved on by two characters to "11.0" and gives 11000; "9.0.8" has its second dot
    // at index 3, stays as it is and gives 9000.
    if (!text)
        return 0;
    // "9.10.x" and "9.11.x" are the versions 10 and 11 in their old form.
    if (std::strncmp(text, "9.", 2) == 0 && std::strlen(text) >= 5 && text[3] != '.' && text[4] == '.')
        text += 2;
    uint32_t major = 0;
    for (; *text >= '0' && *text <= '9' && major < 1000000; ++text)
        major = major * 10 + uint32_t(*text - '0');
    return major * 1000;
}

uint32_t HelperGetIeVersion()
{
    char version[32] = {};
    uint32_t size = sizeof version;
    if (RegistryGetString(HKEY_LOCAL_MACHINE, kEngineKey, "Version", version, &size) != ERROR_SUCCESS)
        return 0;
    return HelperIeVersionFromText(version);
}

void HelperSetBrowserEmulation(bool set, bool perUser, const char* programPath, uint32_t version)
{
    if (!programPath || !*programPath)
        return;
    const std::string name(PathFileNameOf(programPath));
    if (name.empty())
        return;
    HKEY root = perUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    if (!set)
    {
        // Entry gives 0 for a missing entry too, so the delete and its trace line are reached only
        // when there is something to remove.
        if (Entry(root, name.c_str()) != 0 &&
            RegistryDelete(root, kEmulationKey, name.c_str()) == ERROR_SUCCESS)
            TraceWrite("Helper - Removed browser emulation entry");
        return;
    }
    // Keeps version * 1000 within 32 bits: the largest version let through is 4294967.
    if (version > UINT32_MAX / 1000)
        return;
    uint32_t value = version ? version * 1000 : HelperGetIeVersion();
    // Comes before the lower bound is tested, so an unknown engine is written as 7000, while an
    // explicit version 6 gives 6000 and is dropped below.
    if (value == 0)
        value = kLowestEntry;
    if (perUser && Entry(HKEY_LOCAL_MACHINE, name.c_str()) == value)
        return;
    if (value < kLowestEntry)
        return;
    if (RegistrySetDword(root, kEmulationKey, name.c_str(), value) == ERROR_SUCCESS)
        TraceWrite("Helper - Updated browser emulation entry (%u.0)", value / 1000);
}
