/*
 * Forwards the identity questions to the product identity and registry reads to a replaceable
 * function. The pointer is atomic and loaded once per read, so a concurrent
 * HelperSetRegistryReader cannot turn it null between the test and the call.
 */
#include "foundation/helper/HelperSeams.h"

#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/RegistryHelper.h"

#include <atomic>

namespace
{
std::atomic<HelperRegistryReader> g_registryReader{nullptr};
} // namespace

const char* HelperProductPrefix()
{
    return ProductIdentityPrefix();
}

const char* HelperProductName()
{
    return ProductIdentityAgentName();
}

std::string HelperConfigFileName()
{
    return ProductIdentityName(PRODUCT_CONFIG_FILE);
}

void HelperSetRegistryReader(HelperRegistryReader reader)
{
    g_registryReader.store(reader);
}

bool HelperReadRegistryString(const char* key, const char* name, std::string& value)
{
    const HelperRegistryReader reader = g_registryReader.load();
    return reader ? reader(key, name, value) : RegistryReadMachineString(key, name, value);
}
