#include "foundation/helper/HelperSeams.h"

#include <atomic>

namespace
{
std::atomic<HelperGlobalConfigReader> g_globalConfigReader{nullptr};
std::atomic<HelperConfigOpener> g_configOpener{nullptr};
std::atomic<HelperRegistryReader> g_registryReader{nullptr};
} // namespace

const char* HelperProductPrefix()
{
    return "uvn";
}

const char* HelperProductName()
{
    return "Vexlo";
}

std::string HelperConfigFileName()
{
    return std::string(HelperProductPrefix()) + ".cfg";
}

void HelperSetGlobalConfigReader(HelperGlobalConfigReader reader)
{
    g_globalConfigReader.store(reader);
}

bool HelperReadGlobalConfig(const char* section, const char* key, std::string& value)
{
    const HelperGlobalConfigReader reader = g_globalConfigReader.load();
    return reader && reader(section, key, value);
}

void HelperSetConfigOpener(HelperConfigOpener opener)
{
    g_configOpener.store(opener);
}

std::unique_ptr<CConfigSeam> HelperOpenConfig(const char* path)
{
    const HelperConfigOpener opener = g_configOpener.load();
    return opener ? opener(path) : nullptr;
}

void HelperSetRegistryReader(HelperRegistryReader reader)
{
    g_registryReader.store(reader);
}

bool HelperReadRegistryString(const char* key, const char* name, std::string& value)
{
    const HelperRegistryReader reader = g_registryReader.load();
    return reader && reader(key, name, value);
}
