// One configuration store held by a configuration view: a configuration text
// file (CConfigFile) or a registry key (CConfigReg).  The view calls these
// operations without knowing which store it talks to.  The base answers as a
// store that supports nothing (6, "failed or not supported"); each store
// overrides what it supports.
//
// Results are CK_RV numbers: 0 success, 2 out of memory, 6 failed / not
// found / not supported, 7 an argument that the store refuses (for example a
// value holding a line end), 336 (0x150) buffer too small.  Value lookups may
// also give a store-specific non-zero code; every caller treats any non-zero
// result as "not found".
//
// Texts are UTF-8 unless an operation's to-ANSI / from-ANSI flag says
// otherwise.  Output texts go into caller buffers of the given size and are
// always terminated (cut to size - 1 bytes).  Blocks handed out (GetData)
// are malloc blocks that the caller releases with free().
//
// No operation throws.
#pragma once

#include "pkcs11/types/Pkcs11Base.h"

#include <cstddef>
#include <cstdint>

// Result codes of the configuration stores beyond the common CK_RV ones.
#define CONFIG_SECTION_MISSING 0x80001001UL
#define CONFIG_KEY_MISSING 0x80001002UL

// Kinds given by CConfigItem::GetKind.
#define CONFIG_KIND_NONE 0u
#define CONFIG_KIND_FILE 1u
#define CONFIG_KIND_REGISTRY 2u

// Longest path kept in the path field, without terminator.
#define CONFIG_PATH_MAX 259

class CConfigItem
{
public:
    CConfigItem();
    // Releases nothing; each store's destructor closes with release.
    virtual ~CConfigItem();

    CConfigItem(const CConfigItem&) = delete;
    CConfigItem& operator=(const CConfigItem&) = delete;

    // Opens the store at path (a file path or a registry path); writable
    // keeps it open for changes until Close, quiet suppresses the open trace.
    virtual CK_RV Open(bool writable, const char* path, bool quiet);
    // Takes the configuration text from memory instead of a store.
    virtual CK_RV SetContent(const void* bytes, size_t count);
    // Writes back what changed (when the store is writable) and closes; with
    // release the content is freed as well.  0, or 6 when a change could not
    // be written (the store then keeps what it held before).
    virtual CK_RV Close(bool release);
    // CONFIG_KIND_NONE here, CONFIG_KIND_FILE or CONFIG_KIND_REGISTRY.
    virtual uint32_t GetKind();
    // The path given to Open, empty when it was too long to keep.
    virtual const char* GetPath();
    // True when the store's name is not one of the product's own files.
    virtual bool IsForeignName();
    // From now on section and value names are used exactly as given.
    virtual void SetRawNames();
    // The index-th entry of the whole store as section name and key; the
    // index is raised by one on every call.  6 past the end.
    virtual CK_RV EnumAll(char* section, size_t sectionSize, char* key, size_t keySize, uint32_t* index);
    // The index-th key of one section; 0 and the index raised by one, or 6
    // past the end (index unchanged).
    virtual CK_RV EnumEntries(const char* section, char* key, size_t keySize, uint32_t* index);
    // The index-th data entry name; 0 and the index raised by one, or 6.
    virtual CK_RV EnumDataNames(char* name, size_t size, uint32_t* index);
    // The bytes of a data entry in a new block (free()); 6 with null and 0
    // when absent.
    virtual CK_RV GetData(const char* name, uint8_t** bytes, size_t* count);
    // The value of section/key into out (emptied on failure); with toAnsi the
    // value is converted from UTF-8 to the ANSI code page.
    virtual CK_RV GetValue(const char* section, const char* key, char* out, size_t size, bool toAnsi);
    // The whole content: null buffer stores its length in *size; otherwise
    // 336 when *size is below the length, else the bytes (no terminator) and
    // their count in *size.
    virtual CK_RV GetContent(void* buffer, size_t* size);
    // Replaces the data entry of that name (a null name replaces the whole
    // content with the bytes).
    virtual CK_RV SetData(const char* name, const void* bytes, size_t count);
    // Sets a value (null counts as empty), creating section and entry as
    // needed; with fromAnsi the value is converted from the ANSI code page.
    virtual CK_RV SetValue(const char* section, const char* key, const char* value, bool fromAnsi);
    // Adds an entry even when the key exists already.
    virtual CK_RV AddEntry(const char* section, const char* key, const char* value);
    // Removes a data entry; 0 also when it is absent.
    virtual CK_RV DeleteData(const char* name);
    // Removes one entry, or with a null key the whole section.
    virtual CK_RV Delete(const char* section, const char* key);
    // True when the section exists.  Here: when it has an entry.
    virtual bool HasSection(const char* section);
    // Puts the sections in name order.  Nothing here.
    virtual CK_RV SortSections();
    // Renames legacy sections to their current names; without force only
    // when the content looks like a legacy configuration.  Nothing here.
    virtual CK_RV UpgradeSections(bool force);
    // The store is about to hold a protected value: a file that others may
    // read is made readable by its owner alone.  Nothing here.
    virtual void NarrowToOwner();

protected:
    // Keeps the path when it has at most CONFIG_PATH_MAX characters, else
    // empties the field.
    void StorePath(const char* path);
    void ClearPath();
    bool RawNames() const { return m_rawNames != 0; }

private:
    char m_path[CONFIG_PATH_MAX + 1];
    uint8_t m_rawNames;
};
