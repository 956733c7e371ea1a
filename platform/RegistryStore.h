// The hive files behind the registry layer (platform/Registry.h): the key
// tree held in memory, its file form, and the locked read-modify-write that
// replaces a hive file as a whole.
//
// File form, all numbers 32-bit little-endian:
//   "UVNREG1\n"                                    the mark
//   key   := name-length name value-count value* subkey-count key*
//   value := name-length name type data-length data
// The root key has an empty name.  Names and data are bytes of any value;
// lengths say where they end, so nothing a value holds can break the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

enum class RegistryHive
{
    ClassesRoot,
    CurrentUser,
    LocalMachine,
    Users
};

// Windows' limits on names and nesting.
constexpr size_t kRegistryMaxKeyName = 255;
constexpr size_t kRegistryMaxValueName = 16383;
constexpr size_t kRegistryMaxDepth = 512;

// A-Z folded equality, as the registry compares names.
bool RegistryNamesEqual(std::string_view a, std::string_view b);

struct RegistryValueNode
{
    std::string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

struct RegistryKeyNode
{
    std::string name;
    std::vector<RegistryValueNode> values;                 // in the order first set
    std::vector<std::unique_ptr<RegistryKeyNode>> subkeys; // in folded name order

    RegistryKeyNode* FindSubkey(std::string_view subName) const;
    // The subkey of that name, added when missing.
    RegistryKeyNode* AddSubkey(std::string_view subName);
    bool RemoveSubkey(std::string_view subName);
    RegistryValueNode* FindValue(std::string_view valueName);
    const RegistryValueNode* FindValue(std::string_view valueName) const;
    bool RemoveValue(std::string_view valueName);
    // The key reached through the path below this one, or null.
    const RegistryKeyNode* Find(const std::vector<std::string>& path) const;
    RegistryKeyNode* Find(const std::vector<std::string>& path);
};

// The file form of a tree, and the tree of a file form.  Parsing checks
// every length and name and fails on anything else than a complete tree.
bool RegistrySerialize(const RegistryKeyNode& root, std::string& out);
bool RegistryParse(const char* data, size_t size, RegistryKeyNode& root);

// The hive file of a root; false when its folder is unknown.
bool RegistryHivePath(RegistryHive hive, std::string& path);
// True when the process may change the hive (its folder is writable or can
// be created).
bool RegistryHiveWritable(RegistryHive hive);

// The current tree of a hive, to read from; a missing file is an empty hive.
// The tree is shared with other readers and stays valid as long as it is
// held.  0, ERROR_BADDB for a damaged file, or another registry error.
int32_t RegistryLoadHive(RegistryHive hive, std::shared_ptr<const RegistryKeyNode>& root);

// Applies a change to the hive under its lock: the change gets the current
// tree and sets changed when it altered it; a result other than 0 or an
// unchanged tree writes nothing.  The result is the change's, or the error
// of locking, reading or writing.
typedef std::function<int32_t(RegistryKeyNode& root, bool& changed)> RegistryChange;
int32_t RegistryChangeHive(RegistryHive hive, const RegistryChange& change);
