// Small pieces shared by the source files of the configuration view.
#pragma once

#include "foundation/config/CConfigItem.h"

#include <cstddef>
#include <cstdlib>

namespace config_internal
{

// A malloc scratch buffer, emptied on allocation and freed with the scope.
class Scratch
{
public:
    explicit Scratch(size_t size) : m_data(static_cast<char*>(std::calloc(size ? size : 1, 1))) {}
    ~Scratch() { std::free(m_data); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    char* get() const { return m_data; }
    explicit operator bool() const { return m_data != nullptr; }

private:
    char* m_data;
};

// A new store for the path: a registry item for paths beginning with "HK",
// a configuration file item otherwise.  Null when memory runs out.
CConfigItem* NewItemForPath(const char* path);

// True when the path names a registry configuration.
inline bool IsRegistryPath(const char* path)
{
    return path && path[0] == 'H' && path[1] == 'K';
}

} // namespace config_internal
