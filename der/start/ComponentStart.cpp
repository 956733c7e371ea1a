#include "der/start/ComponentStart.h"

#include "der/crypto/Protect.h"
#include "foundation/config/ConfigStatic.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/Version.h"
#include "foundation/language/Language.h"
#include "foundation/trace/Trace.h"

namespace
{

// The static configuration is protected without the installation value, so
// that a program patched on one machine reads the same on every other.
bool StaticConfigurationProtector(bool protect, const void* name, size_t nameLength, void* data, size_t size)
{
    return HelperProtectBuffer(protect, name, nameLength, static_cast<uint8_t*>(data), size, false);
}

} // namespace

void ComponentStart(const ComponentIdentity& identity)
{
    if (identity.modulePath)
        ProductIdentityInitFrom(identity.modulePath);
    else
        ProductIdentityInit();
    HelperProtectInstall();
    ConfigStaticSetProtector(StaticConfigurationProtector);
    LanguageInstallHooks();
    for (size_t i = 0; identity.hooks && i < identity.hookCount; ++i)
    {
        if (identity.hooks[i].install)
            identity.hooks[i].install();
    }
    TraceStart(identity.name);
    HelperLogVersion(nullptr, 0);
}
