/*
 * Gives the answers of a store that supports nothing: reads, writes and enumerations fail with
 * CKR_FUNCTION_FAILED, while Close, SortSections and UpgradeSections succeed because there is
 * nothing to do. The state kept here for derived stores is the path and the raw-name flag, which
 * starts at 0 and which no method here clears again.
 */
#include "foundation/config/CConfigItem.h"

#include <cstring>

CConfigItem::CConfigItem() : m_path{}, m_rawNames(0) {}

CConfigItem::~CConfigItem() = default;

CK_RV CConfigItem::Open(bool, const char*, bool)
{
    return CKR_FUNCTION_FAILED;
}

CK_RV CConfigItem::SetContent(const void*, size_t)
{
    return CKR_FUNCTION_FAILED;
}

CK_RV CConfigItem::Close(bool)
{
    return CKR_OK;
}

uint32_t CConfigItem::GetKind()
{
    return CONFIG_KIND_NONE;
}

const char* CConfigItem::GetPath()
{
    return m_path;
}

bool CConfigItem::IsForeignName()
{
    return false;
}

void CConfigItem::SetRawNames()
{
    m_rawNames = 1;
}

CK_RV CConfigItem::EnumAll(char*, size_t, char*, size_t, uint32_t*)
{
    return CKR_FUNCTION_FAILED;
}

CK_RV CConfigItem::EnumEntries(const char*, char*, size_t, uint32_t*)
{
    return CKR_FUNCTION_FAILED;
}

CK_RV CConfigItem::EnumDataNames(char*, size_t, uint32_t*)
{
    return CKR_FUNCTION_FAILED;
}

CK_RV CConfigItem::GetData(const char*, uint8_t** bytes, size_t* count)
{
    // Both outputs are cleared before failing, so a caller that frees the block regardless passes
    // null to free().
    if (bytes)
        *bytes = nullptr;
    if (count)
        *count = 0;
    return CKR_FUNCTION_FAILED;
}

CK_RV CConfigItem::GetValue(const char*, const char*, char* out, size_t size, bool)
{
    if (out && size)
        *out = 0;
    return CKR_FUNCTION_FAILED;
}

CK_RV CConfigItem::GetContent(void*, size_t*)
{
    return CKR_FUNCTION_FAILED;
}

CK_RV CConfigItem::SetData(const char*, const void*, size_t)
{
    return CKR_FUNCTION_FAILED;
}

CK_RV CConfigItem::SetValue(const char*, const char*, const char*, bool)
{
    return CKR_FUNCTION_FAILED;
}

CK_RV CConfigItem::AddEntry(const char*, const char*, const char*)
{
    return CKR_FUNCTION_FAILED;
}

CK_RV CConfigItem::DeleteData(const char*)
{
    return CKR_FUNCTION_FAILED;
}

CK_RV CConfigItem::Delete(const char*, const char*)
{
    return CKR_FUNCTION_FAILED;
}

// Asks for the first key through the virtual EnumEntries, so a section without keys counts as
// missing unless the store overrides this.
bool CConfigItem::HasSection(const char* section)
{
    char key[256];
    uint32_t index = 0;
    return EnumEntries(section, key, sizeof(key), &index) == CKR_OK;
}

CK_RV CConfigItem::SortSections()
{
    return CKR_OK;
}

CK_RV CConfigItem::UpgradeSections(bool)
{
    return CKR_OK;
}

void CConfigItem::NarrowToOwner() {}

void CConfigItem::StorePath(const char* path)
{
    // A path that is too long is dropped whole, since a cut one would name something else: 259
    // characters put the terminator at index 259, 260 leave the field empty.
    const size_t length = path ? strlen(path) : 0;
    if (length > CONFIG_PATH_MAX)
        m_path[0] = 0;
    else
    {
        if (length)
            memcpy(m_path, path, length);
        m_path[length] = 0;
    }
}

void CConfigItem::ClearPath()
{
    m_path[0] = 0;
}
