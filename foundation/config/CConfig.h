// The configuration view through which every component reads and writes its
// settings.  A view holds at most two configuration stores (CConfigItem):
// item 0, opened first (normally the user's local configuration), and item 1
// (normally the global configuration of the installation).  Reads look in
// item 0 and then in item 1, so local values override global ones; writes go
// to item 0 only.
//
// A view is built on the stack for each use: open, read or write, close (the
// destructor closes whatever is still open, writing changed writable files).
// Files are therefore read afresh at every use.
//
// Values are UTF-8 text; the getters convert to the ANSI code page or to wide
// text (UTF-16) when asked.  Every getter returns a CK_RV: 0 when the value
// was found, non-zero when it was not.  String outputs are emptied on
// failure; numeric outputs are written only on success.
//
// A value may carry alternatives with conditions ("a|prog1||b"): a read
// resolves it to the alternative that applies to the calling program, unless
// SetNoConditions was called on the view (copies keep the stored text).
//
// The "which" argument of the *From and Enum* operations selects item 0
// (true) or item 1 (false).  A missing item makes every operation return 6
// (or false).  No operation throws.
#pragma once

#include "foundation/config/CConfigItem.h"
#include "pkcs11/types/Pkcs11Base.h"

#include <cstddef>
#include <cstdint>

// Scratch size of getters with unbounded values.
#define CONFIG_VALUE_SIZE 0x28100u
// Longest named-condition text, without terminator.
#define CONFIG_CONDITIONS_MAX 255u
// Longest name handled in enumerations and copies, without terminator.
#define CONFIG_NAME_MAX 255u

class CConfig
{
public:
    CConfig();
    // Closes with release.
    virtual ~CConfig();

    CConfig(const CConfig&) = delete;
    CConfig& operator=(const CConfig&) = delete;

    // ---- Opening and closing ------------------------------------------------

    // Open with a wide (UTF-16) path.
    virtual CK_RV OpenW(uint8_t flags, const char16_t* path);
    // Opens a source into the next free item: a path beginning with "HK" is
    // a registry key, any other a configuration file.  Item 0 is writable
    // when flags is non-zero; item 1 is always read-only.  6 when both items
    // are in use (both stay as they are).
    virtual CK_RV Open(uint8_t flags, const char* path);
    // Closes, then opens the local (with flags) and the global (read-only)
    // configuration.  The result is that of the last open attempted; with no
    // local path the global configuration becomes item 0.
    virtual CK_RV OpenLocalGlobal(uint8_t flags);
    // A configuration text given as hex digits; 6 when empty, of odd length
    // or when nothing decodes.
    virtual CK_RV OpenHex(const char* hex);
    // Closes, then holds the bytes as a read-only configuration text in item 0.
    virtual CK_RV OpenMemory(const void* bytes, size_t count);
    // OpenLocalGlobal(0).
    virtual CK_RV OpenDefault();
    // The local configuration; with virtualized its protected-mode copy,
    // which must exist.
    virtual CK_RV OpenLocal(uint8_t flags, bool virtualized);
    // The global configuration.
    virtual CK_RV OpenGlobal(uint8_t flags);
    // Closes both items (writing changed writable files); with release the
    // items are destroyed and the view can be opened again.  0, or the first
    // error of an item that could not write its changes.
    virtual CK_RV Close(bool release);
    // Path of item 0, or null.
    virtual const char* GetPath();
    // True when item 0 exists.
    virtual bool IsOpen();
    // Flags of the last Open.
    virtual uint8_t GetOpenFlags();
    // From now on values are returned as stored, conditions unresolved.
    virtual void SetNoConditions();
    // Copies every value and data entry of the other view's item 0 whose
    // section passes the filter (";"-list of section-name prefixes, or null)
    // into this view.  The first error, or 0.
    virtual CK_RV CopyFrom(CConfig* other, const char* sectionFilter);
    // Opens "global", "local" or a path read-only and copies it into this
    // view with conditions kept; the error of the open or of the copy, or 0.
    virtual CK_RV MergeFrom(const char* source, const char* sectionFilter);

    // ---- Enumerations ---------------------------------------------------------

    virtual CK_RV EnumAll(bool which, char* section, size_t sectionSize, char* key, size_t keySize,
                          uint32_t* index);
    // The value of the key named by the decimal digits of n (n below 100);
    // true when found and not empty.
    virtual bool GetIndexedEntry(const char* section, uint32_t n, char* out, size_t size);
    virtual CK_RV EnumEntries(bool which, const char* section, char* key, size_t keySize, uint32_t* index);
    virtual CK_RV EnumDataNames(bool which, char* name, size_t size, uint32_t* index);
    // With a text: true when the value is found and equal to it
    // (case-sensitive); without: true when found and not empty.
    virtual bool IsValue(const char* section, const char* key, const char* text);
    virtual bool HasSection(const char* section);

    // ---- Reads ----------------------------------------------------------------

    // The data entry's bytes in a new malloc block (free()).
    virtual CK_RV GetDataFrom(bool which, const char* name, uint8_t** bytes, size_t* count);
    virtual CK_RV GetBoolFrom(bool which, const char* section, const char* key, bool* out);
    // Signed decimal (leading digits only, no hex).
    virtual CK_RV GetIntFrom(bool which, const char* section, const char* key, int64_t* out);
    // count is in char16_t units, terminator included.
    virtual CK_RV GetStringWFrom(bool which, const char* section, const char* key, char16_t* out,
                                 size_t count);
    // The one read primitive: the item's value, conditions resolved.
    virtual CK_RV GetValueFrom(bool which, const char* section, const char* key, char* out, size_t size,
                               bool toAnsi);
    // Item 0, else item 1.
    virtual CK_RV GetData(const char* name, uint8_t** bytes, size_t* count);
    // The key prefix + "_" + key first, then the key.
    virtual CK_RV GetStringWLang(const char* section, const char* key, const char* prefix, char16_t* out,
                                 size_t count);
    virtual CK_RV GetStringLang(const char* section, const char* key, const char* prefix, char* out,
                                size_t size, bool toAnsi);
    virtual CK_RV GetBool(const char* section, const char* key, bool* out);
    // Decimal or "0x" hex text as a 32-bit number, zero-extended.
    virtual CK_RV GetUInt(const char* section, const char* key, uint64_t* out);
    // The same, sign-extended.
    virtual CK_RV GetInt(const char* section, const char* key, int64_t* out);
    virtual CK_RV GetStringW(const char* section, const char* key, char16_t* out, size_t count);
    virtual CK_RV ReadString(const char* section, const char* key, char* out, size_t size, bool toAnsi);
    // Item 0, and when that does not hold the key, item 1: the first item
    // that holds the key decides, even with an empty value.
    virtual CK_RV GetString(const char* section, const char* key, char* out, size_t size, bool toAnsi);
    // The whole text of item 0 as upper-case hex in a new malloc text (free()).
    virtual CK_RV GetContentHex(char** out);
    // The whole text of item 0 (CConfigItem::GetContent).
    virtual CK_RV GetContent(void* buffer, size_t* size);
    // Looks name up in a list value "value,name;value,name;...": 0 and the
    // answer in out, else 6.
    virtual CK_RV IsListed(const char* section, const char* key, const char* name, char* out, size_t size);
    virtual CK_RV GetIntVersioned(const char* section, const char* key, int64_t* out);
    virtual CK_RV GetStringWVersioned(const char* section, const char* key, char16_t* out, size_t count);
    // The key with the operating-system version suffix ("_v100") first,
    // then the key.
    virtual CK_RV GetStringVersioned(const char* section, const char* key, char* out, size_t size);

    // ---- Writes (item 0 only) ------------------------------------------------

    virtual CK_RV SetData(const char* name, const void* bytes, size_t count);
    virtual CK_RV SetUInt(const char* section, const char* key, uint32_t number);
    virtual CK_RV SetInt(const char* section, const char* key, int32_t number);
    virtual CK_RV SetStringW(const char* section, const char* key, const char16_t* value);
    virtual CK_RV WriteString(const char* section, const char* key, const char* value, bool fromAnsi);
    // The one write primitive.  Nothing is written when the stored value
    // (item 0, else item 1) is already exactly this value.  A null value
    // counts as empty.
    virtual CK_RV SetString(const char* section, const char* key, const char* value, bool fromAnsi);
    // SetString of a protected value (one the data protection made): a file
    // of item 0 that others may read is first made readable by its owner
    // alone, so the value never reaches such a file.
    CK_RV SetProtectedString(const char* section, const char* key, const char* value, bool fromAnsi);
    // Puts "value,name" at the front of the list value, dropping the old
    // elements whose name part is a prefix of name, at most maximum elements
    // (0: 65,535).  A null value only drops.
    virtual CK_RV AddToList(const char* section, const char* key, const char* name, const char* value,
                            uint32_t maximum);
    virtual CK_RV AddEntryW(const char* section, const char* key, const char16_t* value);
    virtual CK_RV AddEntry(const char* section, const char* key, const char* value);
    virtual CK_RV DeleteData(const char* name);
    // Deletes a key, or with a null key the section.  A section pattern (null
    // key) or a key pattern with "*" deletes every match ("*x": ending in x,
    // "x*": beginning with x); 0 when something was deleted, 6 when nothing
    // matched, or the first deletion error.
    virtual CK_RV Delete(const char* section, const char* key);
    // Flush, then puts the sections of item 0 in name order; the file itself
    // is written by Close.
    virtual CK_RV Save();
    // Adds the key to the reference file named by the environment variable
    // "uvnconfigref" when a registry store is in use.
    virtual void RecordReference(const char* section, const char* key);
    virtual bool AlwaysTrue();
    // Upgrades legacy section names of both items.
    virtual CK_RV Flush();
    // Static configuration: records the own module's folder as [Install]
    // Directory in the item and merges a connected configuration.
    virtual void SetInstallDirectory(CConfigItem* item);
    // Repeats a write in the configuration named by [Install] Configuration
    // of the item; errors are ignored.
    virtual void MirrorWrite(CConfigItem* item, const char* section, const char* key, const char* value,
                             bool fromAnsi);

    // ---- Conditional values -------------------------------------------------

    // Replaces a conditional value in place (within size) by the first
    // alternative whose conditions hold; anything else is left as it is.
    virtual void ResolveConditional(char* value, size_t size);
    // A ","-list: true when every condition holds.
    virtual bool CheckConditionList(const char* list);
    // One condition: "" or "*", a version, "{name}", "mode:word" or a
    // program list.
    virtual bool CheckCondition(const char* condition);
    // True when the named condition ("{name}") is active.
    virtual bool CheckNamedCondition(const char* token);
    // "64-bit", "32-bit", "sandbox"; every other word never holds.
    virtual bool CheckMode(const char* mode);

    // The store in item 0 (true) or 1 (false), or null; for the configuration
    // helpers that need the store itself.
    CConfigItem* GetItem(bool which) { return m_items[which ? 0 : 1]; }

private:
    CK_RV DeleteSectionPattern(const char* pattern);
    CK_RV DeleteKeyPattern(const char* section, const char* pattern);
    bool StoredValueEquals(const char* section, const char* key, const char* value);
    void BuildNamedConditions();

    CConfigItem* m_items[2];
    uint8_t m_openFlags;
    char* m_namedConditions; // built on first use, CONFIG_CONDITIONS_MAX + 1 bytes
    uint8_t m_namedTraced;
    uint8_t m_namedBuilding; // [Condition] is being read
    uint8_t m_noConditions;
};

// The configuration text of a version condition ("6.1+", "10"): true when it
// has that form (up to three digits, optionally "." and up to three digits,
// optionally "+" or "-", nothing more).  Such conditions never hold.
bool ConfigParseVersionCondition(const char* text, uint32_t* major, uint32_t* minor, char* relation);
