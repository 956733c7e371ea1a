// Services that the file, folder and version helpers take from other
// components: the product identity, single values of the global
// configuration and the registry.  Each default asks the real service
// (product identity, configuration view, registry); tests install fixed
// answers.  Passing null restores the default.  A helper that reads or
// writes a whole configuration takes a CConfig view.
#pragma once

#include <string>

// Product identity: the prefix of the component file names ("uvn") and the
// product name ("Vexlo").
const char* HelperProductPrefix();
const char* HelperProductName();
// The configuration file name: prefix + ".cfg".
std::string HelperConfigFileName();

// Reads a value of the global configuration; true when found.  Default: the
// global configuration view.
typedef bool (*HelperGlobalConfigReader)(const char* section, const char* key, std::string& value);
void HelperSetGlobalConfigReader(HelperGlobalConfigReader reader);
bool HelperReadGlobalConfig(const char* section, const char* key, std::string& value);

// Reads a string value of a key below HKEY_LOCAL_MACHINE (key path with "\"
// separators); true when found.  Default: the registry.
typedef bool (*HelperRegistryReader)(const char* key, const char* name, std::string& value);
void HelperSetRegistryReader(HelperRegistryReader reader);
bool HelperReadRegistryString(const char* key, const char* name, std::string& value);
