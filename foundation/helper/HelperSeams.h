// Services that the file, folder and version helpers take from other
// components: the product identity and the registry.  Each default asks the
// real service (product identity, registry); tests install fixed answers.
// Passing null restores the default.  Settings are read through the
// configuration (CConfig, ConfigReadGlobalValue).
#pragma once

#include <string>

// Product identity: the prefix of the component file names ("uvn") and the
// product name ("Vexlo").
const char* HelperProductPrefix();
const char* HelperProductName();
// The configuration file name: prefix + ".cfg".
std::string HelperConfigFileName();

// Reads a string value of a key below HKEY_LOCAL_MACHINE (key path with "\"
// separators); true when found.  Default: the registry.
typedef bool (*HelperRegistryReader)(const char* key, const char* name, std::string& value);
void HelperSetRegistryReader(HelperRegistryReader reader);
bool HelperReadRegistryString(const char* key, const char* name, std::string& value);
