/*
 * Keeps configuration sections and entries as registry subkeys and values. Open sets up what the
 * rest relies on: the item's key, an optional policy key for read-only use, and whether writing is
 * allowed; the methods that read, list or write values refuse to work without an open key. Section
 * names pass through one mapping to subkey paths. Reads try the policy key before the normal one,
 * while writes touch the normal key only. The listing methods keep no cursor: the position lives
 * in the caller's index, which starts at 0 and must be passed back unchanged.
 */
#include "foundation/config/CConfigReg.h"

#include "platform/CRegKey.h"

#include "foundation/helper/RegistryHelper.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
constexpr int32_t kFailed = -1;
// Section names this long or longer are used as they are.
constexpr size_t kMaxMappedSection = 64;
constexpr char kDataKey[] = "_DATA";
// Room for the longest key and value names of the registry.
constexpr size_t kKeyNameRoom = 256;
constexpr size_t kValueNameRoom = 16384;
constexpr char kSoftware[] = "SOFTWARE\\";
constexpr char kPolicies[] = "SOFTWARE\\Policies\\";

// Index fields of EnumAll: value index, section index, second-level subkey
// index plus one.
constexpr uint32_t kValueMask = 0xFFFF;
// One below the mask: reading the value at 0xFFFE raises the index to 0xFFFF, which still fits its
// 16 bits and makes the next call report the end instead of wrapping to 0.
constexpr uint32_t kLastValueIndex = 0xFFFE;
constexpr uint32_t kLastSection = 254;
// Levels 1 to 254 stand for the subkeys at positions 0 to 253; 255 ends the section.
constexpr uint32_t kSecondLevelDone = 255;
// EnumEntries: the values of the policy key are being listed.
constexpr uint32_t kPolicyPhase = 0x10000;

// The step through uint32_t keeps -1 at 0xFFFFFFFF, equal to CONFIG_REG_FAILED. Converted
// directly, it would be sign-extended wherever CK_RV is 64 bits wide and no longer match.
CK_RV Result(int32_t rc)
{
    return static_cast<CK_RV>(static_cast<uint32_t>(rc));
}

// Runs a method body that returns a registry code. The strings and vectors used there may throw
// when memory runs out; caught here, that becomes -1 and does not reach the caller.
template <typename Body> CK_RV Guarded(Body body)
{
    try
    {
        return Result(body());
    }
    catch (...)
    {
        TraceWrite("ConfigReg - Exception");
        return CONFIG_REG_FAILED;
    }
}

// size must be at least 1, since size - 1 would wrap around for 0. With size 4, "Timeout" becomes
// "Tim".
void CopyCut(const char* text, char* out, size_t size)
{
    const size_t length = std::min(std::strlen(text), size - 1);
    std::memcpy(out, text, length);
    out[length] = '\0';
}

// Reads the whole value; its type and bytes.
int32_t QueryWhole(HKEY key, const char* name, uint32_t& type, std::vector<uint8_t>& data)
{
    // The first call asks for the size, the second fetches the bytes. If the value grew in
    // between, both are repeated, at most four times, so a value that keeps changing cannot hold
    // the caller forever.
    for (int attempt = 0; attempt < 4; ++attempt)
    {
        uint32_t size = 0;
        int32_t rc = RegQueryValueExA(key, name, nullptr, &type, nullptr, &size);
        if (rc != 0)
            return rc;
        data.resize(size);
        rc = RegQueryValueExA(key, name, nullptr, &type, data.data(), &size);
        if (rc != ERROR_MORE_DATA) // changed by another process in between: read again
        {
            data.resize(size);
            return rc;
        }
    }
    return ERROR_MORE_DATA;
}
} // namespace

CConfigReg::CConfigReg() : m_keyPath{}, m_key(nullptr), m_policyKey(nullptr), m_writable(false) {}

CConfigReg::~CConfigReg()
{
    Close(true);
}

// Leaves null handles behind, so a second call closes nothing, and withdraws the write permission
// together with the key.
void CConfigReg::CloseKeys()
{
    if (m_key)
        RegCloseKey(m_key);
    if (m_policyKey)
        RegCloseKey(m_policyKey);
    m_key = nullptr;
    m_policyKey = nullptr;
    m_writable = false;
}

// A null section gives the empty path, which the registry takes as the item's key itself. Only the
// first blank becomes a separator: "A B C" turns into "A\B C".
std::string CConfigReg::MapSection(const char* section) const
{
    std::string mapped = section ? section : "";
    if (!RawNames() && mapped.size() < kMaxMappedSection)
        if (const size_t blank = mapped.find(' '); blank != std::string::npos)
            mapped[blank] = '\\';
    return mapped;
}

CK_RV CConfigReg::Open(bool writable, const char* path, bool /*quiet*/)
{
    return Guarded(
        [&]() -> int32_t
        {
            // Without this, reopening would overwrite and leak the open handles. A path refused
            // below leaves the item closed, not on its former key.
            Close(true);
            ClearPath(); // registry items report no file path
            const char* keyPath = RegistrySkipRootName(path);
            if (!path || std::strlen(path) > CONFIG_PATH_MAX || !keyPath || !*keyPath)
                return kFailed;
            const HKEY root = RegistryRootFromPath(path);
            std::memcpy(m_keyPath, path, std::strlen(path) + 1);
            if (writable)
            {
                const int32_t rc = RegCreateKeyExA(root, keyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                                   KEY_ALL_ACCESS, nullptr, &m_key, nullptr);
                m_writable = rc == 0;
                return rc;
            }
            if (const int32_t rc = RegOpenKeyExA(root, keyPath, 0, KEY_READ, &m_key); rc != 0)
                return rc;
            // The prefix is compared without regard to case, then replaced: "Software\A\B" leads
            // to "SOFTWARE\Policies\A\B". A missing policy key does not fail Open. A writable item
            // has returned before this point, so its reads see only the normal values.
            if (StrCompareNoCaseN(keyPath, kSoftware, std::strlen(kSoftware)) == 0)
            {
                const std::string policy = std::string(kPolicies) + (keyPath + std::strlen(kSoftware));
                if (RegOpenKeyExA(root, policy.c_str(), 0, KEY_READ, &m_policyKey) != 0)
                    m_policyKey = nullptr;
            }
            return 0;
        });
}

CK_RV CConfigReg::SetContent(const void*, size_t)
{
    return CKR_FUNCTION_FAILED;
}

CK_RV CConfigReg::Close(bool release)
{
    if (release)
    {
        CloseKeys();
        m_keyPath[0] = '\0';
    }
    return CKR_OK;
}

uint32_t CConfigReg::GetKind()
{
    return CONFIG_KIND_REGISTRY;
}

bool CConfigReg::IsForeignName()
{
    return false;
}

CK_RV CConfigReg::GetContent(void*, size_t*)
{
    return CKR_FUNCTION_FAILED;
}

int32_t CConfigReg::ReadValue(HKEY key, const char* subKey, const char* name, char* out, size_t size) const
{
    CRegKey section;
    int32_t rc = RegOpenKeyExA(key, subKey, 0, KEY_QUERY_VALUE, section.Out());
    if (rc != 0)
        return rc;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if ((rc = QueryWhole(section.Get(), name, type, data)) != 0)
        return rc;
    if (type != REG_SZ)
        return kFailed;
    // A longer value is cut to the room, as a file item cuts it: a policy
    // value never loses against the normal one for being long.
    const size_t length = std::min(data.size(), size - 1);
    // Stored text need not end in a terminator, so one is added. "abc" stored as 4 bytes, read
    // with size 3, gives min(4, 2) = 2 bytes: "ab".
    std::memcpy(out, data.data(), length);
    out[length] = '\0';
    return 0;
}

CK_RV CConfigReg::GetValue(const char* section, const char* key, char* out, size_t size, bool /*toAnsi*/)
{
    if (!out || !size)
        return Result(ERROR_INVALID_PARAMETER);
    out[0] = '\0';
    return Guarded(
        [&]() -> int32_t
        {
            if (!m_key)
                return ERROR_INVALID_HANDLE;
            const std::string subKey = MapSection(section);
            int32_t last = ERROR_FILE_NOT_FOUND;
            for (HKEY from : {m_policyKey, m_key})
            {
                if (!from)
                    continue;
                last = ReadValue(from, subKey.c_str(), key, out, size);
                // Success or a value of the wrong type ends the search, so a policy value that is
                // not REG_SZ hides the normal one and gives -1. After any other code, such as a
                // missing section or value, the next key is tried.
                if (last == 0 || last == kFailed)
                {
                    if (last != 0)
                        out[0] = '\0';
                    return last;
                }
            }
            return last;
        });
}

CK_RV CConfigReg::GetData(const char* name, uint8_t** bytes, size_t* count)
{
    if (!bytes || !count)
        return Result(ERROR_INVALID_PARAMETER);
    *bytes = nullptr;
    *count = 0;
    return Guarded(
        [&]() -> int32_t
        {
            if (!m_key)
                return ERROR_INVALID_HANDLE;
            int32_t last = ERROR_FILE_NOT_FOUND;
            // Unlike in GetValue, a value of the wrong type does not end the search: a policy
            // value that is not REG_BINARY is passed over for the normal key's one.
            for (HKEY from : {m_policyKey, m_key})
            {
                CRegKey data;
                if (!from || (last = RegOpenKeyExA(from, kDataKey, 0, KEY_QUERY_VALUE, data.Out())) != 0)
                    continue;
                uint32_t type = 0;
                std::vector<uint8_t> value;
                if ((last = QueryWhole(data.Get(), name, type, value)) != 0)
                    continue;
                if (type != REG_BINARY)
                {
                    last = kFailed;
                    continue;
                }
                // The caller owns the block and releases it with free. The extra byte keeps the
                // request above zero, so an empty value still gives a block, with count 0; that
                // byte is neither set nor counted.
                auto* block = static_cast<uint8_t*>(std::malloc(value.size() + 1));
                if (!block)
                    return ERROR_OUTOFMEMORY;
                if (!value.empty())
                    std::memcpy(block, value.data(), value.size());
                *bytes = block;
                *count = value.size();
                return 0;
            }
            return last;
        });
}

// Walks the values by position and returns one name per call, leaving valueIndex one past it. With
// a REG_DWORD at 0 and a REG_SZ at 1, a search for REG_SZ from 0 returns the second name and
// leaves 2.
int32_t CConfigReg::NextValue(HKEY key, const char* subKey, uint32_t type, char* name, size_t size,
                              uint32_t& valueIndex) const
{
    CRegKey opened;
    int32_t rc = RegOpenKeyExA(key, subKey, 0, KEY_QUERY_VALUE, opened.Out());
    if (rc != 0)
        return rc;
    std::vector<char> found(kValueNameRoom);
    while (valueIndex <= kLastValueIndex)
    {
        // RegEnumValueA overwrites length with the length of the name, so the full room must be
        // set again for each value.
        uint32_t length = static_cast<uint32_t>(found.size());
        uint32_t valueType = 0;
        rc = RegEnumValueA(opened.Get(), valueIndex++, found.data(), &length, nullptr, &valueType, nullptr,
                           nullptr);
        if (rc == ERROR_NO_MORE_ITEMS)
            return rc;
        if (rc == 0 && valueType == type)
        {
            CopyCut(found.data(), name, size);
            return 0;
        }
    }
    return ERROR_NO_MORE_ITEMS;
}

// Resumes a walk over two levels of subkeys from the packed index. Level 0 lists a section's own
// values, level n those of its subkey at position n - 1. After value 0 of the first subkey of
// section 2, the index is 1 | 2 << 16 | 1 << 24 = 0x01020001. Values directly under the item's key
// are not listed, nor is the policy key.
int32_t CConfigReg::NextEntry(char* section, size_t sectionSize, char* key, size_t keySize,
                              uint32_t& index) const
{
    uint32_t valueIndex = index & kValueMask;
    uint32_t sectionIndex = (index >> 16) & 0xFF;
    uint32_t level = index >> 24;
    char name[kKeyNameRoom];
    char sub[kKeyNameRoom];
    auto nextSection = [&]
    {
        ++sectionIndex;
        level = 0;
        valueIndex = 0;
    };
    for (;;)
    {
        if (sectionIndex > kLastSection)
            return ERROR_NO_MORE_ITEMS;
        uint32_t length = sizeof(name);
        int32_t rc = RegEnumKeyExA(m_key, sectionIndex, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (rc != 0)
            return rc;
        // A name the caller has no room for is passed over rather than
        // ending the whole enumeration.
        if (std::strcmp(name, kDataKey) == 0 || length >= sectionSize)
        {
            // length leaves out the terminator, so a name of exactly sectionSize characters no
            // longer fits.
            nextSection();
            continue;
        }
        std::string reported = name;
        // No handle survives between calls, so the subkey's name is fetched again from its
        // position each time. Any failure here is taken as the end of the section's subkeys.
        if (level >= 1 && level < kSecondLevelDone)
        {
            CRegKey opened;
            length = sizeof(sub);
            if (RegOpenKeyExA(m_key, name, 0, KEY_ENUMERATE_SUB_KEYS, opened.Out()) != 0 ||
                RegEnumKeyExA(opened.Get(), level - 1, sub, &length, nullptr, nullptr, nullptr, nullptr) != 0)
                level = kSecondLevelDone;
            else if ((reported + "\\" + sub).size() >= sectionSize)
            {
                ++level;
                valueIndex = 0;
                continue;
            }
            else
                reported += std::string("\\") + sub;
        }
        if (level >= kSecondLevelDone)
        {
            nextSection();
            continue;
        }
        if (NextValue(m_key, reported.c_str(), REG_SZ, key, keySize, valueIndex) == 0)
        {
            CopyCut(reported.c_str(), section, sectionSize);
            index = valueIndex | sectionIndex << 16 | level << 24;
            return 0;
        }
        // From the section's own values to its first subkey, then from one
        // subkey to the next.
        ++level;
        valueIndex = 0;
    }
}

CK_RV CConfigReg::EnumAll(char* section, size_t sectionSize, char* key, size_t keySize, uint32_t* index)
{
    if (!section || !sectionSize || !key || !keySize || !index)
        return Result(ERROR_INVALID_PARAMETER);
    section[0] = '\0';
    key[0] = '\0';
    return Guarded(
        [&]() -> int32_t
        {
            if (!m_key)
                return ERROR_INVALID_HANDLE;
            const int32_t rc = NextEntry(section, sectionSize, key, keySize, *index);
            // Reverses MapSection, so the subkey "A\B" is shown as "A B". There is at most one
            // backslash to replace: the walk goes two levels deep and key names cannot contain
            // one.
            if (rc == 0 && !RawNames())
                if (char* slash = std::strchr(section, '\\'))
                    *slash = ' ';
            return rc;
        });
}

CK_RV CConfigReg::EnumEntries(const char* section, char* key, size_t keySize, uint32_t* index)
{
    if (!key || !keySize || !index)
        return Result(ERROR_INVALID_PARAMETER);
    key[0] = '\0';
    return Guarded(
        [&]() -> int32_t
        {
            if (!m_key)
                return ERROR_INVALID_HANDLE;
            const std::string subKey = MapSection(section);
            uint32_t valueIndex = *index & kValueMask;
            int32_t rc = ERROR_NO_MORE_ITEMS;
            // The normal key is listed first, then the policy key from position 0, with
            // kPolicyPhase telling the next call where to resume: after policy value 0 the index
            // is 0x10001. A name present in both keys is returned twice.
            if (!(*index & kPolicyPhase))
            {
                rc = NextValue(m_key, subKey.c_str(), REG_SZ, key, keySize, valueIndex);
                if (rc == 0 || !m_policyKey)
                {
                    if (rc == 0)
                        *index = valueIndex;
                    return rc;
                }
                valueIndex = 0;
            }
            if (!m_policyKey)
                return rc;
            rc = NextValue(m_policyKey, subKey.c_str(), REG_SZ, key, keySize, valueIndex);
            if (rc == 0)
                *index = kPolicyPhase | valueIndex;
            return rc;
        });
}

CK_RV CConfigReg::EnumDataNames(char* name, size_t size, uint32_t* index)
{
    if (!name || !size || !index)
        return Result(ERROR_INVALID_PARAMETER);
    name[0] = '\0';
    return Guarded(
        [&]() -> int32_t
        {
            if (!m_key)
                return ERROR_INVALID_HANDLE;
            uint32_t valueIndex = *index & kValueMask;
            const int32_t rc = NextValue(m_key, kDataKey, REG_BINARY, name, size, valueIndex);
            if (rc == 0)
                *index = valueIndex;
            return rc;
        });
}

CK_RV CConfigReg::SetValue(const char* section, const char* key, const char* value, bool /*fromAnsi*/)
{
    return Guarded(
        [&]() -> int32_t
        {
            if (!m_key)
                return ERROR_INVALID_HANDLE;
            if (!m_writable)
                return ERROR_ACCESS_DENIED;
            if (!key)
                return ERROR_INVALID_PARAMETER;
            const char* text = value ? value : "";
            CRegKey sub;
            int32_t rc =
                RegCreateKeyExA(m_key, MapSection(section).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_ALL_ACCESS, nullptr, sub.Out(), nullptr);
            // The length counts the terminator, which belongs to REG_SZ data; a null value is thus
            // stored as an empty string of one byte.
            if (rc == 0)
                rc = RegSetValueExA(sub.Get(), key, 0, REG_SZ, reinterpret_cast<const uint8_t*>(text),
                                    static_cast<uint32_t>(std::strlen(text) + 1));
            return rc;
        });
}

CK_RV CConfigReg::AddEntry(const char* section, const char* key, const char* value)
{
    return SetValue(section, key, value, false);
}

CK_RV CConfigReg::SetData(const char* name, const void* bytes, size_t count)
{
    return Guarded(
        [&]() -> int32_t
        {
            if (!m_key)
                return ERROR_INVALID_HANDLE;
            if (!name)
                return static_cast<int32_t>(
                    CKR_FUNCTION_FAILED); // no whole-content replacement in the registry
            if (!m_writable)
                return ERROR_ACCESS_DENIED;
            // The registry takes a 32-bit length; without this test, 0x100000001 bytes would be
            // cut to 1. Null bytes with count 0 pass and store an empty value.
            if ((!bytes && count) || count > UINT32_MAX)
                return ERROR_INVALID_PARAMETER;
            CRegKey data;
            int32_t rc = RegCreateKeyExA(m_key, kDataKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                         nullptr, data.Out(), nullptr);
            if (rc == 0)
                rc = RegSetValueExA(data.Get(), name, 0, REG_BINARY, static_cast<const uint8_t*>(bytes),
                                    static_cast<uint32_t>(count));
            return rc;
        });
}

CK_RV CConfigReg::DeleteData(const char* name)
{
    if (!name)
        return Result(ERROR_INVALID_PARAMETER);
    // The data key is no section name to map.
    return Guarded(
        [&]() -> int32_t
        {
            if (!m_key)
                return ERROR_INVALID_HANDLE;
            if (!m_writable)
                return ERROR_ACCESS_DENIED;
            CRegKey data;
            // Opened rather than created, so deleting from a missing data subkey fails and leaves
            // no empty subkey behind.
            int32_t rc = RegOpenKeyExA(m_key, kDataKey, 0, KEY_SET_VALUE, data.Out());
            return rc == 0 ? RegDeleteValueA(data.Get(), name) : rc;
        });
}

CK_RV CConfigReg::Delete(const char* section, const char* key)
{
    return Guarded(
        [&]() -> int32_t
        {
            if (!m_key)
                return ERROR_INVALID_HANDLE;
            if (!m_writable)
                return ERROR_ACCESS_DENIED;
            const std::string subKey = MapSection(section);
            // RegDeleteKeyA refuses a key that has subkeys, so "A" cannot be deleted while the
            // section "A B", stored as "A\B", exists.
            if (!key)
                return RegDeleteKeyA(m_key, subKey.c_str());
            CRegKey sub;
            int32_t rc = RegOpenKeyExA(m_key, subKey.c_str(), 0, KEY_SET_VALUE, sub.Out());
            return rc == 0 ? RegDeleteValueA(sub.Get(), key) : rc;
        });
}

bool CConfigReg::HasSection(const char* section)
{
    try
    {
        // An empty path would open the item's own key and so report a section that is none.
        // Running out of memory in the mapping counts as absent, since a bool has no room for an
        // error code.
        if (!m_key || !section || !*section)
            return false;
        CRegKey sub;
        return RegOpenKeyExA(m_key, MapSection(section).c_str(), 0, KEY_READ, sub.Out()) == 0;
    }
    catch (...)
    {
        return false;
    }
}
