// Stand-in for the Windows registry (the RegXxx functions of advapi32): a
// tree of keys holding named, typed values, kept in one file per root
// ("hive") so that every process of the machine sees the same data.
//
// Roots and their files ("<root>/<name>.hive"):
//   HKEY_LOCAL_MACHINE  HKLM.hive  system folder
//   HKEY_CLASSES_ROOT   HKCR.hive  system folder (a hive of its own here, not
//                                  a merged view of HKLM and HKCU classes)
//   HKEY_USERS          HKU.hive   system folder
//   HKEY_CURRENT_USER   HKCU.hive  user folder
// The system folder is /etc/uvn/registry, the user folder uvn/registry in
// the user's configuration folder (~/.config by default).  When the
// environment variable UVN_REGISTRY names a folder, all four hives live in
// it instead.  The variable is read at every call.
//
// Key and value names compare case-insensitively (A-Z only) and keep the
// case they were created with; subkeys enumerate in name order, values in
// the order they were first set.  Names and text values are the system's
// text, UTF-8, so the "A" functions take them as they are.  Value data are
// stored byte for byte, whatever they hold.
//
// Readers never lock: a hive file is never changed in place.  Every change
// takes an advisory lock on "<hive>.lock", reads the current hive, writes the
// new one to "<hive>.new", flushes it and renames it over the hive.  Changes
// of several threads and processes thus never lose one another, and a
// writer that dies at any point leaves the previous hive intact.  A hive
// file that is damaged is reported (ERROR_BADDB) and never overwritten.
//
// The functions have the Windows parameter lists, with DWORD as uint32_t and
// LONG results as int32_t; reserved, class and security arguments are
// accepted and ignored.  Results are Windows error codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

struct RegistryKeyObject;
typedef RegistryKeyObject* HKEY;

// The predefined root keys, as their Windows handle values.
#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000003u)))

#ifndef ERROR_SUCCESS
#define ERROR_SUCCESS 0L
#endif
#ifndef ERROR_FILE_NOT_FOUND
#define ERROR_FILE_NOT_FOUND 2L
#endif
#ifndef ERROR_ACCESS_DENIED
#define ERROR_ACCESS_DENIED 5L
#endif
#ifndef ERROR_INVALID_HANDLE
#define ERROR_INVALID_HANDLE 6L
#endif
#ifndef ERROR_OUTOFMEMORY
#define ERROR_OUTOFMEMORY 14L
#endif
#ifndef ERROR_INVALID_PARAMETER
#define ERROR_INVALID_PARAMETER 87L
#endif
#ifndef ERROR_MORE_DATA
#define ERROR_MORE_DATA 234L
#endif
#ifndef ERROR_NO_MORE_ITEMS
#define ERROR_NO_MORE_ITEMS 259L
#endif
#ifndef ERROR_BADDB
#define ERROR_BADDB 1009L
#endif
#ifndef ERROR_REGISTRY_IO_FAILED
#define ERROR_REGISTRY_IO_FAILED 1016L
#endif
#ifndef ERROR_KEY_DELETED
#define ERROR_KEY_DELETED 1018L
#endif

// Value types.
#ifndef REG_NONE
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_DWORD_BIG_ENDIAN 5u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u
#endif

// Access rights of a key handle.  Predefined roots have them all.
#ifndef KEY_QUERY_VALUE
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_ALL_ACCESS 0xF003Fu
#endif

// Options and dispositions of RegCreateKeyExA.
#ifndef REG_OPTION_NON_VOLATILE
#define REG_OPTION_NON_VOLATILE 0u
#define REG_OPTION_VOLATILE 1u
#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u
#endif

// Opens a subkey (null or empty: the key itself) for the access asked;
// ERROR_FILE_NOT_FOUND when it does not exist, ERROR_ACCESS_DENIED when a
// right to change is asked and the hive cannot be written.
int32_t RegOpenKeyExA(HKEY key, const char* subKey, uint32_t options, uint32_t access, HKEY* result);
// Opens the subkey, creating it and every missing key on its way.  The
// disposition (may be null) tells which of the two happened.  Creating needs
// KEY_CREATE_SUB_KEY on the key.
int32_t RegCreateKeyExA(HKEY key, const char* subKey, uint32_t reserved, char* keyClass, uint32_t options,
                        uint32_t access, const void* security, HKEY* result, uint32_t* disposition);
// Closing a predefined root does nothing.  ERROR_INVALID_HANDLE for a handle
// that is not open.
int32_t RegCloseKey(HKEY key);

// Reads a value (null or empty name: the default value).  Null data with a
// size asks for the size; a size smaller than the data gives ERROR_MORE_DATA
// with the size needed.  Text values come back as they were stored, with
// whatever terminator they were given.
int32_t RegQueryValueExA(HKEY key, const char* name, uint32_t* reserved, uint32_t* type, uint8_t* data,
                         uint32_t* size);
// Sets a value, replacing one of the same name (its type too).
int32_t RegSetValueExA(HKEY key, const char* name, uint32_t reserved, uint32_t type, const uint8_t* data,
                       uint32_t size);
int32_t RegDeleteValueA(HKEY key, const char* name);
// Deletes a subkey that has no subkeys of its own (ERROR_ACCESS_DENIED
// otherwise), with its values.
int32_t RegDeleteKeyA(HKEY key, const char* subKey);
// Deletes a subkey with everything below it, in one step; with a null or
// empty subKey the values and subkeys of the key itself (the key stays).
int32_t RegDeleteTreeA(HKEY key, const char* subKey);

// The name of the index-th subkey (in name order).  nameSize holds the
// buffer size in characters and receives the name's length without
// terminator.  ERROR_NO_MORE_ITEMS past the last one, ERROR_MORE_DATA when
// the name does not fit.
int32_t RegEnumKeyExA(HKEY key, uint32_t index, char* name, uint32_t* nameSize, uint32_t* reserved,
                      char* keyClass, uint32_t* classSize, void* lastWriteTime);
// The name, type and data of the index-th value; the data part behaves as in
// RegQueryValueExA.
int32_t RegEnumValueA(HKEY key, uint32_t index, char* name, uint32_t* nameSize, uint32_t* reserved,
                      uint32_t* type, uint8_t* data, uint32_t* dataSize);
// Counts and longest lengths of the key's subkeys and values (names in
// characters without terminator, data in bytes).  Classes, security
// descriptors and write times are not kept: they read as 0.
int32_t RegQueryInfoKeyA(HKEY key, char* keyClass, uint32_t* classSize, uint32_t* reserved, uint32_t* subKeys,
                         uint32_t* maxSubKeyLength, uint32_t* maxClassLength, uint32_t* values,
                         uint32_t* maxValueNameLength, uint32_t* maxValueLength, uint32_t* securityDescriptor,
                         void* lastWriteTime);

// The file that holds the hive of a predefined root; false for any other
// handle or when the user's folder is unknown.
bool RegistryHiveFile(HKEY root, std::string& path);

// The primitive the hive writer writes with, as write(2).  Tests install one
// that stops part-way to check what a writer that dies leaves behind; null
// restores write(2).
typedef ssize_t (*RegistryWriteFunction)(int fd, const void* data, size_t size);
void RegistrySetWriteFunction(RegistryWriteFunction function);
