// Services that the file, folder and version helpers take from components
// that are built later: the product identity, the configuration and the
// registry.  Each default asks the real service (product identity,
// configuration view, registry); tests install fixed answers.  Passing null
// restores the default.
#pragma once

#include "foundation/helper/CConfigSeam.h"

#include <memory>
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

// Opens a configuration file for reading and writing; null when it cannot be
// opened.  Default: a writable configuration view of that file.
typedef std::unique_ptr<CConfigSeam> (*HelperConfigOpener)(const char* path);
void HelperSetConfigOpener(HelperConfigOpener opener);
std::unique_ptr<CConfigSeam> HelperOpenConfig(const char* path);

// Reads a string value of a key below HKEY_LOCAL_MACHINE (key path with "\"
// separators); true when found.  Default: the registry.
typedef bool (*HelperRegistryReader)(const char* key, const char* name, std::string& value);
void HelperSetRegistryReader(HelperRegistryReader reader);
bool HelperReadRegistryString(const char* key, const char* name, std::string& value);
