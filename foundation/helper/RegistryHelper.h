// Traced helpers over the registry (platform/Registry.h): root names in
// textual key paths, values set from the text notation of registry export
// files, string and number reads, deletion of keys with their subtrees, and
// the import of registry export (".reg") files.
//
// Key paths use "\" between keys.  A key path with root name is a root
// name, "\", the key path and, where a value is meant, "\" and the value
// name.  Root names (case-insensitive, at the start of the path):
// "HKEY_CLASSES_ROOT" or "HKCR", "HKEY_CURRENT_USER" or "HKCU",
// "HKEY_LOCAL_MACHINE" or "HKLM", "HKEY_USERS" or "HKU"; anything else
// means HKEY_LOCAL_MACHINE.
//
// Results are Windows registry error codes (0 success), or -1 where noted.
// Texts are the system's text (UTF-8, which is also the ANSI code page here).
#pragma once

#include "platform/Registry.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Longest key path the deleting helpers accept, without terminator.
#define REGISTRY_KEY_PATH_MAX 255

// The root key of a path's root name.
HKEY RegistryRootFromPath(const char* path);
// The key path after the root name and its "\"; null when there is no "\".
const char* RegistrySkipRootName(const char* path);

// Creates or opens the key with full access and sets the value.  A REG_SZ
// of 0 bytes with an empty (or null) name removes the default value instead.
int32_t RegistryWrite(HKEY root, const char* keyPath, const char* valueName, uint32_t type, const void* data,
                      uint32_t size);
// Traced "Registry - Set '<key>\<name>' <count> bytes of data"; REG_BINARY.
int32_t RegistrySetBinary(HKEY root, const char* keyPath, const char* name, const void* bytes,
                          uint32_t count);
// Traced "Registry - Set '<key>\<name>' = <number>"; REG_DWORD.
int32_t RegistrySetDword(HKEY root, const char* keyPath, const char* name, uint32_t number);
// Sets a value from its text notation (null text = empty): "dword:" and up
// to 13 hex digits is a REG_DWORD, "hex:" and hex byte pairs (commas
// allowed) a REG_BINARY, any other text a REG_SZ with its terminator.  The
// name "@" is the default value; "@" with an empty text removes it.  A
// "dword:" text with more than 13 characters after the prefix sets nothing
// and gives ERROR_INVALID_PARAMETER.
int32_t RegistrySetValue(HKEY root, const char* keyPath, const char* name, const char* text);
// Sets a REG_SZ from text as it is (traced like RegistrySetValue, "@" for
// the default value), without reading any notation into it.
int32_t RegistrySetString(HKEY root, const char* keyPath, const char* name, const char* text);

// Reads a value into the buffer (*size bytes in, bytes returned out).  The
// buffer always ends up terminated: ERROR_MORE_DATA when the value and a
// terminator do not fit.  A REG_EXPAND_SZ value is expanded in place when the
// expansion fits; *size is then the buffer size.
int32_t RegistryGetString(HKEY root, const char* keyPath, const char* valueName, char* buffer,
                          uint32_t* size);
// Reads a REG_DWORD (at most 8 bytes are read); a value of another type
// gives 0 and -1.
int32_t RegistryGetNumber(HKEY root, const char* keyPath, const char* valueName, uint64_t* out);
// RegistryGetNumber of the value "Type" of the key below HKEY_LOCAL_MACHINE.
int32_t RegistryReadType(const char* keyPath, uint64_t* out);

// Deletes every subkey of the key (with their subtrees); the key and its
// values stay.  Stops at the first error.  A predefined root with an empty
// key path is refused with -1: that would empty the whole hive.
int32_t RegistryDeleteSubkeys(HKEY key, const char* keyPath);
// With a value name (empty: the default value) deletes that value of the
// key; without one (null) deletes the key with its subtree.  -1 for a key
// path of 256 characters or more, or an empty one without value name.
// Nothing is created on the way: a missing key gives ERROR_FILE_NOT_FOUND.
int32_t RegistryDelete(HKEY root, const char* keyPath, const char* valueName);
// A path with root name ending in "\" deletes that key with its subtree;
// otherwise the last component is a value name and that value is deleted.
// -1 when the path has no key after the root name or, for a value, no "\"
// between key and value name.
int32_t RegistryDeletePath(const char* path);

// Opens a key for enumerating and querying; false (and null) when it cannot.
bool RegistryOpenKeyForEnum(HKEY root, const char* keyPath, HKEY* key);
// The subkey name at *index (size bytes of room); the index is raised by one
// in every case.  True when a name was copied.
bool RegistryEnumKey(HKEY key, char* name, uint32_t size, uint32_t* index);
// True when the key exists and has neither subkeys nor values.
bool RegistryKeyIsEmpty(HKEY key, const char* keyPath);

// Imports a registry export file (REGEDIT4 or "Windows Registry Editor
// Version 5.00"; UTF-8, ANSI or UTF-16 LE).  The whole file is read and
// checked first, so a file with a syntax error changes nothing; then its
// keys are created, values set and deletions made in file order.  True when
// every step succeeded; the first failing step stops the import.
bool RegistryImportFile(const char* path);

// A REG_SZ (or REG_EXPAND_SZ, expanded) value of a key below
// HKEY_LOCAL_MACHINE; true when found.  The file and folder helpers read
// the registry through it (HelperSeams.h).
bool RegistryReadMachineString(const char* key, const char* name, std::string& value);
