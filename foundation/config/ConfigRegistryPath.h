// Registry paths of the configuration: the key of the global registry
// configuration, and the test for and deletion of a key given as a path
// with root name (RegistryHelper.h).
#pragma once

#include <cstddef>

// Writes "HKLM\SOFTWARE\", the first word of the own module's company name
// (its version information, at most 64 characters), "\" and the product
// name into out (size bytes, normally 260).  True when that key exists.
bool ConfigGetRegistryGlobalPath(char* out, size_t size);
// True when the key exists: the path is shorter than 260 characters and has
// a root name, a key and at least one more "\"; the last component is
// looked for, without regard to case, among the subkeys of its parent.
bool RegistryKeyPathExists(const char* path);
// Deletes the key with everything below it, then each parent key that is
// left empty, going up until one is not empty (the root stays).  True when
// the key itself was deleted.
bool RegistryDeleteKeyPath(const char* path);
