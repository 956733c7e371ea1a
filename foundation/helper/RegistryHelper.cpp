/*
 * Opens a key for an operation on the platform registry, carries it out and hands back the
 * registry's error code. The textual setter works out the type from the text's prefix and passes
 * the value on to a typed setter, which traces it and ends in RegistryWrite, where missing keys
 * are created. Deletion by full path splits off the root name and goes on to RegistryDelete. No
 * state is kept between calls, so a caller may use the functions in whatever order it likes.
 */
#include "foundation/helper/RegistryHelper.h"

#include "platform/CRegKey.h"

#include "foundation/helper/Encoding.h"
#include "foundation/helper/HelperSeams.h"
#include "foundation/helper/NumberParse.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"
#include "platform/Environment.h"

#include <cstring>
#include <string>
#include <vector>

namespace
{
constexpr int32_t kFailed = -1;

struct RootName
{
    const char* name;
    HKEY root;
};

// Lets RegistryDeleteSubkeys tell a whole hive from an opened key; with an opened key an empty
// path is legitimate and means that key itself.
bool IsPredefinedRoot(HKEY key)
{
    return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE ||
           key == HKEY_USERS;
}

const char* OrEmpty(const char* text)
{
    return text ? text : "";
}

// A null name is not "@": it reaches RegSetValueExA as null, which the registry also takes as the
// default value.
bool IsDefaultName(const char* name)
{
    return name && StrCompareNoCase(name, "@") == 0;
}

void TraceDeleteResult(const char* parent, const char* name, int32_t rc)
{
    if (name)
    {
        if (rc == 0)
            TraceWrite("Registry - Delete value success '%s' > '%s'", parent, name);
        else
            TraceWrite("Registry - Delete value failed '%s' > '%s' (0x%.8X)", parent, name, rc);
    }
    else if (rc == 0)
        TraceWrite("Registry - Delete key success '%s'", parent);
    else
        TraceWrite("Registry - Delete key failed '%s' (0x%.8X)", parent, rc);
}
} // namespace

HKEY RegistryRootFromPath(const char* path)
{
    // The start of the path is compared without looking at what follows the name. No name here is
    // a prefix of another, so the order of the rows does not matter.
    static const RootName kRoots[] = {
        {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
        {"HKCR", HKEY_CLASSES_ROOT},
        {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {"HKCU", HKEY_CURRENT_USER},
        {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
        {"HKLM", HKEY_LOCAL_MACHINE},
        {"HKEY_USERS", HKEY_USERS},
        {"HKU", HKEY_USERS},
    };
    for (const RootName& root : kRoots)
        if (path && StrCompareNoCaseN(path, root.name, std::strlen(root.name)) == 0)
            return root.root;
    return HKEY_LOCAL_MACHINE;
}

const char* RegistrySkipRootName(const char* path)
{
    // The result points into path and lives as long as it does. "HKLM\A\B" gives "A\B"; "HKLM\"
    // gives an empty text rather than null, so callers that need a key must test for both.
    const char* slash = path ? std::strchr(path, '\\') : nullptr;
    return slash ? slash + 1 : nullptr;
}

int32_t RegistryWrite(HKEY root, const char* keyPath, const char* valueName, uint32_t type, const void* data,
                      uint32_t size)
{
    CRegKey key;
    int32_t rc = RegCreateKeyExA(root, OrEmpty(keyPath), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                 nullptr, key.Out(), nullptr);
    if (rc != 0)
        return rc;
    // The value is written even when it is about to be removed. That way the delete below finds
    // something, and removing a default value that was not set still succeeds instead of giving
    // ERROR_FILE_NOT_FOUND.
    rc = RegSetValueExA(key.Get(), valueName, 0, type, static_cast<const uint8_t*>(data), size);
    if (rc == 0 && type == REG_SZ && size == 0 && !*OrEmpty(valueName))
        rc = RegistryDelete(root, keyPath, "");
    return rc;
}

int32_t RegistrySetBinary(HKEY root, const char* keyPath, const char* name, const void* bytes, uint32_t count)
{
    TraceWrite("Registry - Set '%s\\%s' %d bytes of data", OrEmpty(keyPath), OrEmpty(name), count);
    return RegistryWrite(root, keyPath, name, REG_BINARY, bytes, count);
}

int32_t RegistrySetDword(HKEY root, const char* keyPath, const char* name, uint32_t number)
{
    TraceWrite("Registry - Set '%s\\%s' = %d", OrEmpty(keyPath), OrEmpty(name), number);
    return RegistryWrite(root, keyPath, name, REG_DWORD, &number, sizeof(number));
}

int32_t RegistrySetString(HKEY root, const char* keyPath, const char* name, const char* text)
{
    text = OrEmpty(text);
    TraceWrite("Registry - Set '%s\\%s' = '%s'", OrEmpty(keyPath), OrEmpty(name), text);
    if (IsDefaultName(name))
    {
        // Size 0 is the signal for RegistryWrite to remove the default value. An empty text under
        // another name takes the last line instead and is stored as one terminator byte.
        if (!*text)
            return RegistryWrite(root, keyPath, "", REG_SZ, "", 0);
        name = "";
    }
    // The terminator is part of the stored value: "abc" is written as 4 bytes.
    return RegistryWrite(root, keyPath, name, REG_SZ, text, static_cast<uint32_t>(std::strlen(text) + 1));
}

int32_t RegistrySetValue(HKEY root, const char* keyPath, const char* name, const char* text)
{
    text = OrEmpty(text);
    // RegistrySetDword and RegistrySetBinary do not know "@", so it is translated for them here.
    // The text case at the end passes the original name, because RegistrySetString needs to see
    // "@" to remove the default value on an empty text; with "" it would store an empty string.
    const char* valueName = IsDefaultName(name) ? "" : name;
    if (StrCompareN(text, "dword:", 6) == 0)
    {
        TraceWrite("Registry - Set '%s\\%s' = '%s'", OrEmpty(keyPath), OrEmpty(name), text);
        const char* digits = text + 6;
        if (std::strlen(digits) > 13)
            return ERROR_INVALID_PARAMETER;
        // The notation has no radix mark of its own; the prefix makes the digits read as hex, so
        // "dword:10" becomes "0x10" and sets 16.
        const std::string hex = std::string("0x") + digits;
        return RegistrySetDword(root, keyPath, valueName, static_cast<uint32_t>(StrToInt(hex.c_str())));
    }
    if (StrCompareN(text, "hex:", 4) == 0)
    {
        TraceWrite("Registry - Set '%s\\%s' = '%s'", OrEmpty(keyPath), OrEmpty(name), text);
        std::string digits(text + 4);
        std::erase(digits, ',');
        // "hex:01,02,ff" leaves "0102ff", 6 digits for 3 bytes, in a buffer of 4. The extra byte
        // keeps the vector from being empty for a bare "hex:", so data() can be passed on.
        std::vector<uint8_t> bytes(digits.size() / 2 + 1);
        const int64_t count = HexDecode(digits.c_str(), digits.size(), bytes.data(), bytes.size());
        if (count < 0)
            return ERROR_INVALID_PARAMETER;
        return RegistrySetBinary(root, keyPath, valueName, bytes.data(), static_cast<uint32_t>(count));
    }
    return RegistrySetString(root, keyPath, name, text);
}

int32_t RegistryGetString(HKEY root, const char* keyPath, const char* valueName, char* buffer, uint32_t* size)
{
    if (!buffer || !size || *size == 0)
        return ERROR_INVALID_PARAMETER;
    const uint32_t capacity = *size;
    buffer[0] = '\0';
    CRegKey key;
    int32_t rc = RegOpenKeyExA(root, OrEmpty(keyPath), 0, KEY_QUERY_VALUE, key.Out());
    if (rc != 0)
        return rc;
    uint32_t type = 0;
    uint32_t length = capacity;
    // The type is not checked against the text types, so the bytes of a value of another type land
    // in the buffer as they are.
    rc = RegQueryValueExA(key.Get(), valueName, nullptr, &type, reinterpret_cast<uint8_t*>(buffer), &length);
    if (rc != 0)
    {
        // A failed query may have left something in the buffer. The length it reported is handed
        // on, so that after ERROR_MORE_DATA the caller knows how much room to bring.
        buffer[0] = '\0';
        *size = length;
        return rc;
    }
    // The value need not end in a terminator; one must fit behind it.
    if (length > 0 && buffer[length - 1] == '\0')
        *size = length;
    else if (length < capacity)
    {
        // The added terminator is not counted: "abc" stored as 3 bytes returns 3, while "abc"
        // stored with its terminator returns 4.
        buffer[length] = '\0';
        *size = length;
    }
    else
    {
        // Reached when an unterminated value fills the buffer exactly, such as 8 bytes in a buffer
        // of 8. The size returned is then 9, enough for a second try.
        buffer[0] = '\0';
        *size = length + 1;
        return ERROR_MORE_DATA;
    }
    if (type == REG_EXPAND_SZ)
    {
        // Expansion needs a target apart from its source. When the result is too long for the
        // caller's buffer, the text stays there with its references unexpanded and the call still
        // succeeds.
        std::vector<char> expanded(capacity);
        if (ExpandEnvironmentStrings(buffer, expanded.data(), capacity) <= capacity)
        {
            std::memcpy(buffer, expanded.data(), capacity);
            *size = capacity;
        }
    }
    return 0;
}

int32_t RegistryGetNumber(HKEY root, const char* keyPath, const char* valueName, uint64_t* out)
{
    if (!out)
        return ERROR_INVALID_PARAMETER;
    *out = 0;
    CRegKey key;
    int32_t rc = RegOpenKeyExA(root, OrEmpty(keyPath), 0, KEY_QUERY_VALUE, key.Out());
    if (rc != 0)
        return rc;
    uint8_t bytes[8] = {};
    uint32_t type = 0;
    uint32_t length = sizeof(bytes);
    rc = RegQueryValueExA(key.Get(), valueName, nullptr, &type, bytes, &length);
    if (rc != 0)
        return rc;
    // A value longer than 8 bytes has already failed in the query with the registry's own error,
    // so -1 is left for shorter values of another type.
    if (type != REG_DWORD)
        return kFailed;
    // The bytes are put together lowest first: 01 02 00 00 gives 0x0201, or 513.
    uint64_t number = 0;
    for (uint32_t i = 0; i < length; ++i)
        number |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    *out = number;
    return 0;
}

int32_t RegistryReadType(const char* keyPath, uint64_t* out)
{
    return RegistryGetNumber(HKEY_LOCAL_MACHINE, keyPath, "Type", out);
}

int32_t RegistryDeleteSubkeys(HKEY key, const char* keyPath)
{
    if (IsPredefinedRoot(key) && !*OrEmpty(keyPath))
        return kFailed;
    CRegKey parent;
    int32_t rc = RegOpenKeyExA(key, OrEmpty(keyPath), 0, KEY_ALL_ACCESS, parent.Out());
    if (rc != 0)
        return rc;
    // Each subkey goes with its whole subtree in one step; the first is
    // always at index 0 of what is left.
    char name[REGISTRY_KEY_PATH_MAX + 1];
    for (;;)
    {
        // The enumeration overwrites size with the length of the name it found, so the full room
        // has to be set again on each round.
        uint32_t size = sizeof(name);
        rc = RegEnumKeyExA(parent.Get(), 0, name, &size, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS)
            return 0;
        if (rc != 0)
            return rc;
        // Stopping at an error is what ends the loop here: the subkey that could not be deleted
        // would stay at index 0 and be found again forever.
        if ((rc = RegDeleteTreeA(parent.Get(), name)) != 0)
            return rc;
    }
}

int32_t RegistryDelete(HKEY root, const char* keyPath, const char* valueName)
{
    keyPath = OrEmpty(keyPath);
    if (std::strlen(keyPath) > REGISTRY_KEY_PATH_MAX || (!valueName && !*keyPath))
        return kFailed;
    int32_t rc = 0;
    // Null and empty differ sharply: "" deletes just the default value, null goes on to delete the
    // key and all below it.
    if (valueName)
    {
        CRegKey key;
        rc = RegOpenKeyExA(root, keyPath, 0, KEY_ALL_ACCESS, key.Out());
        if (rc == 0)
            rc = RegDeleteValueA(key.Get(), valueName);
        TraceDeleteResult(keyPath, valueName, rc);
        return rc;
    }
    // The key with its subtree goes in one step, so no reader ever sees it
    // half deleted.
    const char* slash = StrFindLastChar(keyPath, '\\');
    if (!slash)
    {
        rc = RegDeleteTreeA(root, keyPath);
        TraceDeleteResult(keyPath, nullptr, rc);
        return rc;
    }
    // The parent is opened and the last component deleted from it: "A\B\C" opens "A\B" and removes
    // "C". A path without "\" is deleted straight from the root above.
    const std::string parentPath(keyPath, slash);
    CRegKey parent;
    rc = RegOpenKeyExA(root, parentPath.c_str(), 0, KEY_ALL_ACCESS, parent.Out());
    if (rc == 0)
        rc = RegDeleteTreeA(parent.Get(), slash + 1);
    TraceDeleteResult(parentPath.c_str(), slash + 1, rc);
    return rc;
}

int32_t RegistryDeletePath(const char* path)
{
    const char* keyPath = RegistrySkipRootName(path);
    // Refuses a path with nothing, or with another "\", after the root name. The key path passed
    // on below therefore starts with a real character and cannot become empty when its final "\"
    // is cut off.
    if (!keyPath || !*keyPath || *keyPath == '\\')
        return kFailed;
    const HKEY root = RegistryRootFromPath(path);
    const std::string rest(keyPath);
    // "HKLM\A\B\" deletes the key "A\B", while "HKLM\A\B" deletes the value "B" of the key "A".
    // "HKLM\A" has no key to hold a value and is refused.
    if (rest.back() == '\\')
        return RegistryDelete(root, rest.substr(0, rest.size() - 1).c_str(), nullptr);
    const size_t slash = rest.rfind('\\');
    if (slash == std::string::npos)
        return kFailed;
    return RegistryDelete(root, rest.substr(0, slash).c_str(), rest.c_str() + slash + 1);
}

// On success the caller owns the key and has to close it.
bool RegistryOpenKeyForEnum(HKEY root, const char* keyPath, HKEY* key)
{
    if (!key)
        return false;
    if (RegOpenKeyExA(root, OrEmpty(keyPath), 0, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, key) != 0)
    {
        *key = nullptr;
        return false;
    }
    return true;
}

// Start with the index at 0 and call until false. False covers both the end of the list and a real
// error, and the index has moved on in either case.
bool RegistryEnumKey(HKEY key, char* name, uint32_t size, uint32_t* index)
{
    if (!index)
        return false;
    uint32_t length = size;
    const int32_t rc = RegEnumKeyExA(key, (*index)++, name, &length, nullptr, nullptr, nullptr, nullptr);
    return rc == 0;
}

// A key that cannot be opened or queried also gives false, so false does not prove that the key
// has contents.
bool RegistryKeyIsEmpty(HKEY key, const char* keyPath)
{
    CRegKey opened;
    if (RegOpenKeyExA(key, OrEmpty(keyPath), 0, KEY_READ, opened.Out()) != 0)
        return false;
    uint32_t subKeys = 0;
    uint32_t values = 0;
    return RegQueryInfoKeyA(opened.Get(), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values,
                            nullptr, nullptr, nullptr, nullptr) == 0 &&
           subKeys == 0 && values == 0;
}

bool RegistryReadMachineString(const char* key, const char* name, std::string& value)
{
    // The strings and vectors below can throw when memory runs out; callers get false instead of
    // an exception.
    try
    {
        CRegKey opened;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, OrEmpty(key), 0, KEY_QUERY_VALUE, opened.Out()) != 0)
            return false;
        uint32_t type = 0;
        uint32_t size = 0;
        // The first query has no buffer and fetches the type and size alone, so that other types
        // are turned away before anything is allocated.
        if (RegQueryValueExA(opened.Get(), name, nullptr, &type, nullptr, &size) != 0 ||
            (type != REG_SZ && type != REG_EXPAND_SZ))
            return false;
        // The spare byte is kept out of the size given to the second query. Even a value stored
        // without a terminator then leaves room for the one written at text[size].
        std::vector<char> text(size + 1);
        if (RegQueryValueExA(opened.Get(), name, nullptr, &type, reinterpret_cast<uint8_t*>(text.data()),
                             &size) != 0)
            return false;
        text[size] = '\0';
        value = text.data();
        if (type == REG_EXPAND_SZ)
        {
            // Expansion also takes two passes, the first for the size. If the second pass reports
            // another size, the unexpanded text is kept and the read still counts as found.
            const uint32_t needed = ExpandEnvironmentStrings(value.c_str(), nullptr, 0);
            std::vector<char> expanded(needed ? needed : 1);
            if (ExpandEnvironmentStrings(value.c_str(), expanded.data(),
                                         static_cast<uint32_t>(expanded.size())) == needed)
                value = expanded.data();
        }
        return true;
    }
    catch (...)
    {
        return false;
    }
}
