/*
 * Reads the upgrade-required switch from the local configuration; if that cannot be opened the
 * answer is false, which stops no login.
 */
#include "pkcs11/frontend/UpdateCheck.h"

#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "pkcs11/frontend/Pkcs11SettingRows.h"

#include <cstdint>

bool UpdateIsRequired()
{
    CConfig config;
    if (config.OpenLocal(0, false) != CKR_OK)
        return false;
    const bool required = CSettingsReader(&config).Switch(pkcs11_settings::kUpgradeRequired);
    config.Close(true);
    return required;
}
