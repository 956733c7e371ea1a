/*
 * Records the path of a running setup program in a per-user registry key; the message-filter call
 * has nothing to do on this platform.
 */
#include "foundation/helper/WindowHelpers.h"

#include "foundation/helper/PathText.h"
#include "foundation/helper/ProcessHelper.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/RegistryHelper.h"

#include <string>

namespace
{

constexpr const char kPersistedKey[] = "Software\\Microsoft\\Windows NT\\CurrentVersion\\"
                                       "AppCompatFlags\\Compatibility Assistant\\Persisted";

} // namespace

void HelperAllowCommandMessage()
{
    // Windows only (the message filter of user32); nothing to let through
    // here.
}

bool HelperSetCompatibilityPersisted()
{
    const std::string setup = std::string(ProductIdentityPrefix()) + "setup";
    const uint32_t id = HelperFindProcess(setup.c_str());
    char path[kHelperMaxPath] = {};
    // An id of 0 means that no such process was found. The path is needed first because it becomes
    // the value's name, not its data.
    if (id == 0 || !HelperGetProcessPath(id, path, sizeof path))
        return false;
    return RegistrySetDword(HKEY_CURRENT_USER, kPersistedKey, path, 1) == ERROR_SUCCESS;
}
