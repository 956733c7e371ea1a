#include "pkcs11/frontend/UpdateCheck.h"

#include "foundation/config/CConfig.h"

#include <cstdint>

bool UpdateIsRequired()
{
    CConfig config;
    if (config.OpenLocal(0, false) != CKR_OK)
        return false;
    int64_t value = 0;
    const bool required = config.GetInt("Temp", "UpgradeRequired", &value) == CKR_OK && value != 0;
    config.Close(true);
    return required;
}
