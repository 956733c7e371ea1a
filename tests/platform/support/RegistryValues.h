// Reads the registry store directly, for tests that check what was written.
#pragma once

#include "platform/Registry.h"

#include <cstdint>
#include <string>
#include <utility>

// A value's type and bytes; type 0xFFFF when the value (data "") or the key
// (data "<no key>") is missing.
inline std::pair<uint32_t, std::string> RegistryRawValue(HKEY root, const char* key, const char* name)
{
    HKEY opened = nullptr;
    if (RegOpenKeyExA(root, key, 0, KEY_READ, &opened) != 0)
        return {0xFFFF, "<no key>"};
    uint32_t type = 0;
    uint32_t size = 0;
    std::string data;
    if (RegQueryValueExA(opened, name, nullptr, &type, nullptr, &size) == 0)
    {
        data.resize(size);
        RegQueryValueExA(opened, name, nullptr, &type, reinterpret_cast<uint8_t*>(data.data()), &size);
    }
    else
        type = 0xFFFF;
    RegCloseKey(opened);
    return {type, data};
}

inline bool RegistryKeyExists(HKEY root, const char* key)
{
    HKEY opened = nullptr;
    if (RegOpenKeyExA(root, key, 0, KEY_READ, &opened) != 0)
        return false;
    RegCloseKey(opened);
    return true;
}
