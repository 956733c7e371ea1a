// A configuration kept under a registry key instead of a text file.  The
// configuration view makes one for every source path beginning with "HK"
// (for example HKLM\SOFTWARE\Mavrosk\Vexlo).
//
// Mapping of the configuration model:
//   section     a subkey of the item's key; a name shorter than 64
//               characters holding a blank is two key levels, its first
//               blank standing for "\" ("SmartCardReader PCSC" is the subkey
//               SmartCardReader\PCSC), and enumerations show it that way
//   entry       a REG_SZ value of the section's subkey (other types are no
//               entries: enumerations skip them, reads give -1)
//   data entry  a REG_BINARY value of the subkey "_DATA"
// Opened read-only on a key path beginning with "SOFTWARE\", the item also
// opens "SOFTWARE\Policies\" + the rest of the path under the same root,
// when it exists; reads look there first, so an administrator's policy
// value wins over the normal one.  Writes never go to the policy key.
//
// After SetRawNames section names are used exactly as given (no blank
// mapping).  Names and values are the system's text on both sides (the
// registry's ANSI code page is UTF-8 here), so no conversion takes place.
//
// Results are Windows registry error codes (0 success), or -1 (0xFFFFFFFF)
// where noted.  Writes take effect at once; Close without release changes
// nothing.  An item has no lock and belongs to one thread.
#pragma once

#include "foundation/config/CConfigItem.h"
#include "platform/Registry.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The result of the failures the item itself detects.
#define CONFIG_REG_FAILED 0xFFFFFFFFUL

class CConfigReg : public CConfigItem
{
public:
    CConfigReg();
    // Close with release.
    ~CConfigReg() override;

    // -1 when the path has 260 characters or more or no key after the root
    // name.  Writable: creates or opens the key with full access.  Read-only:
    // opens it for reading, and the policy key when there is one.
    CK_RV Open(bool writable, const char* path, bool quiet) override;
    // Not supported: 6.
    CK_RV SetContent(const void* bytes, size_t count) override;
    // With release forgets the path and closes the keys; without, nothing.
    CK_RV Close(bool release) override;
    uint32_t GetKind() override;
    bool IsForeignName() override;
    CK_RV EnumAll(char* section, size_t sectionSize, char* key, size_t keySize, uint32_t* index) override;
    CK_RV EnumEntries(const char* section, char* key, size_t keySize, uint32_t* index) override;
    CK_RV EnumDataNames(char* name, size_t size, uint32_t* index) override;
    CK_RV GetData(const char* name, uint8_t** bytes, size_t* count) override;
    CK_RV GetValue(const char* section, const char* key, char* out, size_t size, bool toAnsi) override;
    // Not supported: 6.
    CK_RV GetContent(void* buffer, size_t* size) override;
    CK_RV SetData(const char* name, const void* bytes, size_t count) override;
    CK_RV SetValue(const char* section, const char* key, const char* value, bool fromAnsi) override;
    CK_RV AddEntry(const char* section, const char* key, const char* value) override;
    CK_RV DeleteData(const char* name) override;
    // Without key deletes the section's subkey, only when it has no subkeys
    // of its own; with key deletes that value.
    CK_RV Delete(const char* section, const char* key) override;
    // True when the section's subkey exists under the item's key (the policy
    // key is not looked at).
    bool HasSection(const char* section) override;

private:
    // The subkey path of a section.
    std::string MapSection(const char* section) const;
    // Reads one value of a section under one key.
    int32_t ReadValue(HKEY key, const char* subKey, const char* name, char* out, size_t size) const;
    // The name of the next value of the type in a subkey of one key, from
    // the index on; the index is raised past every value seen.
    int32_t NextValue(HKEY key, const char* subKey, uint32_t type, char* name, size_t size,
                      uint32_t& valueIndex) const;
    int32_t NextEntry(char* section, size_t sectionSize, char* key, size_t keySize, uint32_t& index) const;
    void CloseKeys();

    char m_keyPath[CONFIG_PATH_MAX + 1];
    HKEY m_key;
    HKEY m_policyKey;
    bool m_writable;
};
