/*
 * Serves the registry functions on top of a store that loads and rewrites whole hives. A handle is
 * only a remembered hive, path and set of rights, so calls first copy it out of the shared handle
 * set, then walk the path again in the tree as it is now. Reading calls work on a loaded tree held
 * by a shared pointer, while changing calls pass a callback to RegistryChangeHive, which hands it
 * a tree to modify and a flag to report whether it did. Handles come from opening or creating a
 * key and stay valid until RegCloseKey; the predefined roots need neither step. Exceptions from
 * the tree work are turned into error codes before they reach the caller.
 */
#include "platform/Registry.h"

#include "platform/RegistryStore.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

// An open key: the hive and the path of the key in it (in the case stored
// when it was opened), and the rights it was opened with.  Keys are found
// again by their path at every call, so a handle of a key that another
// process deleted reports ERROR_KEY_DELETED.
struct RegistryKeyObject
{
    RegistryHive hive;
    // One entry per level below the root, so an empty path stands for the root of the hive itself.
    std::vector<std::string> path;
    // Stored exactly as the caller asked when opening, not reduced to the rights of the handle it
    // was opened through. ReadKey, ChangeKey and OpenOrCreate test it later.
    uint32_t access;
};

namespace
{
// Rights that change the hive: KEY_SET_VALUE, KEY_CREATE_SUB_KEY,
// KEY_CREATE_LINK, DELETE, WRITE_DAC and WRITE_OWNER.
constexpr uint32_t kChangeRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | 0x000D0000u;

// Guards the handle set and with it the lifetime of the key objects: RegCloseKey deletes an object
// only while holding it. It is not held while a hive is loaded or changed.
std::mutex g_handleLock;
// The set of open handles, used to tell a live handle from a stale or made-up one by its pointer
// value alone. Call it with g_handleLock held.
std::unordered_set<RegistryKeyObject*>& Handles()
{
    static auto* handles = new std::unordered_set<RegistryKeyObject*>(); // lives to the end of the process
    return *handles;
}

// Compares the handle with the four root constants without ever dereferencing it, since those are
// numbers and not addresses of objects. On false, hive is left untouched.
bool PredefinedHive(HKEY key, RegistryHive& hive)
{
    if (key == HKEY_CLASSES_ROOT)
        hive = RegistryHive::ClassesRoot;
    else if (key == HKEY_CURRENT_USER)
        hive = RegistryHive::CurrentUser;
    else if (key == HKEY_LOCAL_MACHINE)
        hive = RegistryHive::LocalMachine;
    else if (key == HKEY_USERS)
        hive = RegistryHive::Users;
    else
        return false;
    return true;
}

// A copy of what a handle stands for, so that a concurrent close cannot pull
// it away during a call.
int32_t Resolve(HKEY key, RegistryKeyObject& target)
{
    if (PredefinedHive(key, target.hive))
    {
        // The target may be a reused object, so the path is emptied explicitly to mean the root.
        target.path.clear();
        target.access = KEY_ALL_ACCESS;
        return 0;
    }
    std::lock_guard<std::mutex> guard(g_handleLock);
    // Membership must be tested before the copy below: a closed handle points to freed memory, and
    // only its pointer value may be looked at.
    if (!key || !Handles().count(key))
        return ERROR_INVALID_HANDLE;
    target = *key;
    return 0;
}

// Splits a subkey path at "\".  One final "\" is allowed; a leading one,
// empty parts and over-long names are not.
int32_t SplitPath(const char* subKey, std::vector<std::string>& parts)
{
    parts.clear();
    // No parts and no error: the caller means the key itself.
    if (!subKey || !*subKey)
        return 0;
    std::string_view rest(subKey);
    // "A\B\" is read as "A\B". A lone "\" becomes empty here and is then refused by the check for
    // empty parts.
    if (rest.back() == '\\')
        rest.remove_suffix(1);
    while (true)
    {
        const size_t slash = rest.find('\\');
        // Without a further "\", slash is npos and substr takes all that is left. For "A\B" the
        // first round gives "A" and leaves "B", the second gives "B" and ends.
        const std::string_view part = rest.substr(0, slash);
        if (part.empty() || part.size() > kRegistryMaxKeyName)
            return ERROR_INVALID_PARAMETER;
        parts.emplace_back(part);
        if (slash == std::string_view::npos)
            return 0;
        rest.remove_prefix(slash + 1);
    }
}

// Makes the object for an opened key and enters it in the handle set, from where Resolve accepts
// it. The object belongs to the set until RegCloseKey removes and deletes it.
int32_t NewHandle(RegistryHive hive, std::vector<std::string> path, uint32_t access, HKEY* result)
{
    auto* key = new RegistryKeyObject{hive, std::move(path), access};
    std::lock_guard<std::mutex> guard(g_handleLock);
    Handles().insert(key);
    *result = key;
    return 0;
}

// The key of the handle's path plus parts in the loaded tree, its path in
// stored spelling, or the error: ERROR_KEY_DELETED when the handle's own key
// is gone, ERROR_FILE_NOT_FOUND when a part below it is missing.
int32_t FindKey(const RegistryKeyNode& root, const RegistryKeyObject& base,
                const std::vector<std::string>& parts, const RegistryKeyNode*& found,
                std::vector<std::string>* spelled)
{
    const RegistryKeyNode* key = root.Find(base.path);
    if (!key)
        return ERROR_KEY_DELETED;
    // The handle's own path already has the stored spelling from when it was opened, so only the
    // parts below it need to be collected from the tree.
    if (spelled)
        *spelled = base.path;
    for (const std::string& part : parts)
    {
        if (!(key = key->FindSubkey(part)))
            return ERROR_FILE_NOT_FOUND;
        // Takes the name from the tree, not from the caller: opening "software" where the key is
        // stored as "Software" records "Software".
        if (spelled)
            spelled->push_back(key->name);
    }
    found = key;
    return 0;
}

// Loads the handle's hive and finds its key, checking the rights first.
int32_t ReadKey(HKEY handle, uint32_t needed, RegistryKeyObject& target,
                std::shared_ptr<const RegistryKeyNode>& root, const RegistryKeyNode*& key)
{
    if (const int32_t rc = Resolve(handle, target); rc != 0)
        return rc;
    if ((target.access & needed) != needed)
        return ERROR_ACCESS_DENIED;
    if (const int32_t rc = RegistryLoadHive(target.hive, root); rc != 0)
        return rc;
    return FindKey(*root, target, {}, key, nullptr);
}

// Copies data into a caller's buffer by the RegQueryValueEx rules.
int32_t CopyData(const std::vector<uint8_t>& source, uint8_t* data, uint32_t* size)
{
    // Null data with a size only asks for the size, and both null is a plain test that the value
    // exists. Data without a size cannot be bounded and is refused.
    if (data && !size)
        return ERROR_INVALID_PARAMETER;
    if (!size)
        return 0;
    // The size is reported in 32 bits, so larger data could not be described correctly and is
    // refused before the cast.
    if (source.size() > UINT32_MAX)
        return ERROR_MORE_DATA;
    const auto needed = static_cast<uint32_t>(source.size());
    // Nothing is copied in part. With 10 bytes stored and a buffer of 4, the size becomes 10, the
    // buffer stays as it was and the result is ERROR_MORE_DATA.
    if (data && *size < needed)
    {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    if (data && needed)
        std::memcpy(data, source.data(), needed);
    *size = needed;
    return 0;
}

// Copies a name by the RegEnum rules: size in, length out.
int32_t CopyName(const std::string& source, char* name, uint32_t* size)
{
    if (!name || !size)
        return ERROR_INVALID_PARAMETER;
    // The terminator needs room too: "abc" has length 3 and needs a size of at least 4. Unlike
    // CopyData, a failure leaves the size unchanged, so the caller does not learn the length
    // needed.
    if (source.size() >= *size)
        return ERROR_MORE_DATA;
    std::memcpy(name, source.c_str(), source.size() + 1);
    *size = static_cast<uint32_t>(source.size());
    return 0;
}

// Runs the body of a registry call and turns exceptions into error codes, as callers expect a
// result and not a throw. Bodies that mix int32_t results with the ERROR_ constants, which are of
// type long, must name int32_t as their return type.
template <typename Body> int32_t Guarded(Body body)
{
    try
    {
        return body();
    }
    catch (const std::bad_alloc&)
    {
        return ERROR_OUTOFMEMORY;
    }
    catch (...)
    {
        return ERROR_REGISTRY_IO_FAILED;
    }
}

// Common path of opening and creating. It first looks for the key in a loaded tree, and only when
// a part is missing and create is set does it go through RegistryChangeHive. Result is nulled at
// the start, so it holds no handle after a later error.
int32_t OpenOrCreate(HKEY key, const char* subKey, uint32_t access, bool create, HKEY* result,
                     uint32_t* disposition)
{
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    RegistryKeyObject base{};
    std::vector<std::string> parts;
    if (const int32_t rc = Resolve(key, base); rc != 0)
        return rc;
    if (const int32_t rc = SplitPath(subKey, parts); rc != 0)
        return rc;
    // Counts the whole depth from the root: a handle three levels deep with a two-part subkey
    // counts as five. Testing before the lookup keeps creation from going below the limit.
    if (base.path.size() + parts.size() > kRegistryMaxDepth)
        return ERROR_INVALID_PARAMETER;
    // Refuses at opening time, so a caller learns at once that the hive cannot be written and not
    // at its first change.
    if ((access & kChangeRights) && !RegistryHiveWritable(base.hive))
        return ERROR_ACCESS_DENIED;

    std::shared_ptr<const RegistryKeyNode> root;
    if (const int32_t rc = RegistryLoadHive(base.hive, root); rc != 0)
        return rc;
    const RegistryKeyNode* found = nullptr;
    std::vector<std::string> spelled;
    int32_t rc = FindKey(*root, base, parts, found, &spelled);
    uint32_t how = REG_OPENED_EXISTING_KEY;
    // Only a missing part leads to creation. When the handle's own key is gone, the error is
    // ERROR_KEY_DELETED and the key is not brought back.
    if (rc == ERROR_FILE_NOT_FOUND && create)
    {
        // Tested only when something has to be created, so a handle without this right can still
        // reach an existing key through RegCreateKeyExA.
        if (!(base.access & KEY_CREATE_SUB_KEY))
            return ERROR_ACCESS_DENIED;
        rc = RegistryChangeHive(base.hive,
                                [&](RegistryKeyNode& tree, bool& changed)
                                {
                                    // The walk starts over in this tree, because found belongs to
                                    // the tree loaded earlier and another process may have changed
                                    // the hive since.
                                    RegistryKeyNode* at = tree.Find(base.path);
                                    if (!at)
                                        return static_cast<int32_t>(ERROR_KEY_DELETED);
                                    // Drops what FindKey collected before it met the missing part;
                                    // otherwise those names would appear twice.
                                    spelled = base.path;
                                    for (const std::string& part : parts)
                                    {
                                        RegistryKeyNode* next = at->FindSubkey(part);
                                        if (!next)
                                        {
                                            // For "A\B\C" with only "A" present, this runs for "B"
                                            // and "C". If another process has created them all in
                                            // the meantime, it never runs and the disposition
                                            // stays REG_OPENED_EXISTING_KEY.
                                            next = at->AddSubkey(part);
                                            changed = true;
                                            how = REG_CREATED_NEW_KEY;
                                        }
                                        spelled.push_back(next->name);
                                        at = next;
                                    }
                                    return static_cast<int32_t>(0);
                                });
    }
    if (rc != 0)
        return rc;
    if (disposition)
        *disposition = how;
    return NewHandle(base.hive, std::move(spelled), access, result);
}

// Runs a change on the key of a handle (after the rights check) in its hive.
int32_t ChangeKey(HKEY handle, uint32_t needed, const std::function<int32_t(RegistryKeyNode&, bool&)>& change)
{
    RegistryKeyObject target{};
    if (const int32_t rc = Resolve(handle, target); rc != 0)
        return rc;
    // A handle's rights alone do not suffice, as predefined roots have them all even when their
    // hive cannot be written. With needed 0, only the hive decides.
    if ((target.access & needed) != needed || !RegistryHiveWritable(target.hive))
        return ERROR_ACCESS_DENIED;
    return RegistryChangeHive(target.hive,
                              [&](RegistryKeyNode& root, bool& changed)
                              {
                                  // The key is looked up inside the callback, so change works on
                                  // the tree being modified. Its reference must not be kept after
                                  // change returns.
                                  RegistryKeyNode* key = root.Find(target.path);
                                  return key ? change(*key, changed)
                                             : static_cast<int32_t>(ERROR_KEY_DELETED);
                              });
}

// Maps a null name to the empty one, so both mean the default value; building a string from null
// directly is not allowed.
std::string ValueName(const char* name)
{
    return name ? std::string(name) : std::string();
}
} // namespace

int32_t RegOpenKeyExA(HKEY key, const char* subKey, uint32_t /*options*/, uint32_t access, HKEY* result)
{
    return Guarded([&] { return OpenOrCreate(key, subKey, access, false, result, nullptr); });
}

int32_t RegCreateKeyExA(HKEY key, const char* subKey, uint32_t /*reserved*/, char* /*keyClass*/,
                        uint32_t /*options*/, uint32_t access, const void* /*security*/, HKEY* result,
                        uint32_t* disposition)
{
    // Creating insists on a subkey argument, whereas RegOpenKeyExA accepts null. An empty string
    // passes and opens the key itself.
    if (!subKey)
        return ERROR_INVALID_PARAMETER;
    return Guarded([&] { return OpenOrCreate(key, subKey, access, true, result, disposition); });
}

int32_t RegCloseKey(HKEY key)
{
    RegistryHive hive;
    if (PredefinedHive(key, hive))
        return 0;
    std::lock_guard<std::mutex> guard(g_handleLock);
    // Erasing and testing are one step under the lock: when two threads close the same handle, one
    // deletes the object and the other gets ERROR_INVALID_HANDLE. Calls already running have their
    // own copy from Resolve.
    if (!key || !Handles().erase(key))
        return ERROR_INVALID_HANDLE;
    delete key;
    return 0;
}

int32_t RegQueryValueExA(HKEY key, const char* name, uint32_t* /*reserved*/, uint32_t* type, uint8_t* data,
                         uint32_t* size)
{
    return Guarded(
        [&]() -> int32_t
        {
            RegistryKeyObject target{};
            std::shared_ptr<const RegistryKeyNode> root;
            const RegistryKeyNode* node = nullptr;
            if (const int32_t rc = ReadKey(key, KEY_QUERY_VALUE, target, root, node); rc != 0)
                return rc;
            // CopyData makes the same test, but doing it here reports the bad argument even when
            // the value does not exist, and before type is written.
            if (data && !size)
                return ERROR_INVALID_PARAMETER;
            const RegistryValueNode* value = node->FindValue(ValueName(name));
            if (!value)
                return ERROR_FILE_NOT_FOUND;
            // Written before the data is copied, so a size query or a buffer that is too small
            // still yields the type.
            if (type)
                *type = value->type;
            return CopyData(value->data, data, size);
        });
}

int32_t RegSetValueExA(HKEY key, const char* name, uint32_t /*reserved*/, uint32_t type, const uint8_t* data,
                       uint32_t size)
{
    return Guarded(
        [&]() -> int32_t
        {
            const std::string valueName = ValueName(name);
            // Null data is fine with size 0 and stores an empty value. These checks come before
            // the handle is looked at, so a bad argument wins over a bad handle.
            if ((!data && size) || valueName.size() > kRegistryMaxValueName)
                return ERROR_INVALID_PARAMETER;
            return ChangeKey(key, KEY_SET_VALUE,
                             [&](RegistryKeyNode& node, bool& changed)
                             {
                                 RegistryValueNode* value = node.FindValue(valueName);
                                 if (!value)
                                 {
                                     // Appending keeps the values in the order they were first
                                     // set. A value that exists keeps its place and the spelling
                                     // of its name; only type and data are replaced.
                                     node.values.emplace_back();
                                     value = &node.values.back();
                                     value->name = valueName;
                                 }
                                 value->type = type;
                                 value->data.assign(data, data + size);
                                 // Set even when type and data equal the old ones, as no
                                 // comparison is made.
                                 changed = true;
                                 return static_cast<int32_t>(0);
                             });
        });
}

int32_t RegDeleteValueA(HKEY key, const char* name)
{
    return Guarded(
        [&]
        {
            return ChangeKey(key, KEY_SET_VALUE,
                             [&](RegistryKeyNode& node, bool& changed)
                             {
                                 // A missing value leaves the tree as it was, so the change flag
                                 // and the result both follow from whether something was removed.
                                 changed = node.RemoveValue(ValueName(name));
                                 return changed ? static_cast<int32_t>(0)
                                                : static_cast<int32_t>(ERROR_FILE_NOT_FOUND);
                             });
        });
}

int32_t RegDeleteKeyA(HKEY key, const char* subKey)
{
    return Guarded(
        [&]() -> int32_t
        {
            std::vector<std::string> parents;
            // An empty path is refused here, since a handle's own key cannot be deleted through
            // it.
            if (const int32_t rc = SplitPath(subKey, parents); rc != 0 || parents.empty())
                return ERROR_INVALID_PARAMETER;
            const std::string last = parents.back();
            parents.pop_back();
            // No right is asked of the handle itself, so one opened for reading will do as long as
            // the hive can be written.
            return ChangeKey(key, 0,
                             [&](RegistryKeyNode& node, bool& changed)
                             {
                                 // For "A\B\C" the parent is found by "A\B" and the last part is
                                 // "C". With a single part the list is empty and the parent is
                                 // node itself.
                                 RegistryKeyNode* parent = node.Find(parents);
                                 RegistryKeyNode* target = parent ? parent->FindSubkey(last) : nullptr;
                                 if (!target)
                                     return static_cast<int32_t>(ERROR_FILE_NOT_FOUND);
                                 if (!target->subkeys.empty())
                                     return static_cast<int32_t>(ERROR_ACCESS_DENIED);
                                 changed = parent->RemoveSubkey(last);
                                 return static_cast<int32_t>(0);
                             });
        });
}

int32_t RegDeleteTreeA(HKEY key, const char* subKey)
{
    return Guarded(
        [&]() -> int32_t
        {
            std::vector<std::string> parents;
            if (const int32_t rc = SplitPath(subKey, parents); rc != 0)
                return rc;
            // Without a subkey the key is emptied but stays, which counts as a change of its
            // content and so needs KEY_SET_VALUE, unlike the deletion of a named subkey below.
            if (parents.empty())
                return ChangeKey(key, KEY_SET_VALUE,
                                 [&](RegistryKeyNode& node, bool& changed)
                                 {
                                     // Must be worked out before the two clears, after which both
                                     // lists are always empty.
                                     changed = !node.values.empty() || !node.subkeys.empty();
                                     node.values.clear();
                                     node.subkeys.clear();
                                     return static_cast<int32_t>(0);
                                 });
            const std::string last = parents.back();
            parents.pop_back();
            return ChangeKey(key, 0,
                             [&](RegistryKeyNode& node, bool& changed)
                             {
                                 RegistryKeyNode* parent = node.Find(parents);
                                 // Removing the subkey from its parent takes all below it along,
                                 // so no test for children is made as in RegDeleteKeyA.
                                 if (!parent || !parent->RemoveSubkey(last))
                                     return static_cast<int32_t>(ERROR_FILE_NOT_FOUND);
                                 changed = true;
                                 return static_cast<int32_t>(0);
                             });
        });
}

int32_t RegEnumKeyExA(HKEY key, uint32_t index, char* name, uint32_t* nameSize, uint32_t* /*reserved*/,
                      char* keyClass, uint32_t* classSize, void* lastWriteTime)
{
    return Guarded(
        [&]() -> int32_t
        {
            RegistryKeyObject target{};
            std::shared_ptr<const RegistryKeyNode> root;
            const RegistryKeyNode* node = nullptr;
            if (const int32_t rc = ReadKey(key, KEY_ENUMERATE_SUB_KEYS, target, root, node); rc != 0)
                return rc;
            // The index counts in the tree as loaded for this call. When a caller deletes subkeys
            // while enumerating, the later ones move down, so it should ask for the same index
            // again.
            if (index >= node->subkeys.size())
                return ERROR_NO_MORE_ITEMS;
            if (const int32_t rc = CopyName(node->subkeys[index]->name, name, nameSize); rc != 0)
                return rc;
            if (keyClass && classSize && *classSize)
                keyClass[0] = '\0';
            if (classSize)
                *classSize = 0;
            // The caller's buffer must hold 8 bytes, the size of a Windows FILETIME.
            if (lastWriteTime)
                std::memset(lastWriteTime, 0, 8);
            return 0;
        });
}

int32_t RegEnumValueA(HKEY key, uint32_t index, char* name, uint32_t* nameSize, uint32_t* /*reserved*/,
                      uint32_t* type, uint8_t* data, uint32_t* dataSize)
{
    return Guarded(
        [&]() -> int32_t
        {
            RegistryKeyObject target{};
            std::shared_ptr<const RegistryKeyNode> root;
            const RegistryKeyNode* node = nullptr;
            if (const int32_t rc = ReadKey(key, KEY_QUERY_VALUE, target, root, node); rc != 0)
                return rc;
            if (data && !dataSize)
                return ERROR_INVALID_PARAMETER;
            if (index >= node->values.size())
                return ERROR_NO_MORE_ITEMS;
            const RegistryValueNode& value = node->values[index];
            // The name goes first, so ERROR_MORE_DATA from the data part leaves nameSize already
            // changed to the length. After "Path" it is 4, and a retry must set it back to the
            // buffer size, as 4 is too small for the terminator.
            if (const int32_t rc = CopyName(value.name, name, nameSize); rc != 0)
                return rc;
            if (type)
                *type = value.type;
            return CopyData(value.data, data, dataSize);
        });
}

int32_t RegQueryInfoKeyA(HKEY key, char* keyClass, uint32_t* classSize, uint32_t* /*reserved*/,
                         uint32_t* subKeys, uint32_t* maxSubKeyLength, uint32_t* maxClassLength,
                         uint32_t* values, uint32_t* maxValueNameLength, uint32_t* maxValueLength,
                         uint32_t* securityDescriptor, void* lastWriteTime)
{
    return Guarded(
        [&]() -> int32_t
        {
            RegistryKeyObject target{};
            std::shared_ptr<const RegistryKeyNode> root;
            const RegistryKeyNode* node = nullptr;
            if (const int32_t rc = ReadKey(key, KEY_QUERY_VALUE, target, root, node); rc != 0)
                return rc;
            // These start at 0, which is also the answer for a key without subkeys or values. The
            // name lengths exclude the terminator, so a buffer for RegEnumKeyExA or RegEnumValueA
            // needs one more.
            size_t longestKey = 0;
            size_t longestName = 0;
            size_t longestData = 0;
            for (const auto& subkey : node->subkeys)
                longestKey = std::max(longestKey, subkey->name.size());
            for (const RegistryValueNode& value : node->values)
            {
                longestName = std::max(longestName, value.name.size());
                longestData = std::max(longestData, value.data.size());
            }
            if (keyClass && classSize && *classSize)
                keyClass[0] = '\0';
            if (classSize)
                *classSize = 0;
            if (subKeys)
                *subKeys = static_cast<uint32_t>(node->subkeys.size());
            if (maxSubKeyLength)
                *maxSubKeyLength = static_cast<uint32_t>(longestKey);
            if (maxClassLength)
                *maxClassLength = 0;
            if (values)
                *values = static_cast<uint32_t>(node->values.size());
            if (maxValueNameLength)
                *maxValueNameLength = static_cast<uint32_t>(longestName);
            // Capped rather than cut to 32 bits, so data that is too long does not show up as a
            // small number.
            if (maxValueLength)
                *maxValueLength = static_cast<uint32_t>(std::min<size_t>(longestData, UINT32_MAX));
            if (securityDescriptor)
                *securityDescriptor = 0;
            if (lastWriteTime)
                std::memset(lastWriteTime, 0, 8);
            return 0;
        });
}

bool RegistryHiveFile(HKEY root, std::string& path)
{
    RegistryHive hive;
    try
    {
        // The root is tested first, so path is not touched for a handle that is not predefined.
        return PredefinedHive(root, hive) && RegistryHivePath(hive, path);
    }
    catch (...)
    {
        return false;
    }
}
