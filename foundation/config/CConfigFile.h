// The configuration text file: sections "[name]", entries "key=value",
// comment lines (";" or "#") and Base64 data blocks "<name = ... />".  The
// whole file is held in memory as one text; every operation works on that
// text, and a writable item writes it back (UTF-8, CR LF line ends) when it
// is closed after a change.
//
// A writable item holds an exclusive advisory lock on its file from Open to
// Close, and reads the file under that lock, so writers in other processes
// (and other threads) wait for each other instead of losing changes.  The
// file is replaced through a temporary file and a rename, so a crash never
// leaves a half-written file; readers take no lock.
//
// Entries and data blocks are written only when they cannot break the file:
// a value holding a line end, a key holding a line end or "=" (or beginning
// like a header, data block or comment), a section name holding a line end,
// "[" or "]", and a data name holding blanks, "=", "<", ">" or a line end are
// refused with CKR_ARGUMENTS_BAD (7).
#pragma once

#include "foundation/config/CConfigItem.h"

#include <cstddef>
#include <cstdint>

// Scratch size for one line, and the step in which the text grows.
#define CONFIG_LINE_SIZE 0x28100u
// Largest text that SetContent takes.
#define CONFIG_CONTENT_MAX 0x100000u

class CConfigFile : public CConfigItem
{
public:
    CConfigFile();
    ~CConfigFile() override;

    CK_RV Open(bool writable, const char* path, bool quiet) override;
    CK_RV SetContent(const void* bytes, size_t count) override;
    CK_RV Close(bool release) override;
    uint32_t GetKind() override;
    bool IsForeignName() override;
    CK_RV EnumAll(char* section, size_t sectionSize, char* key, size_t keySize, uint32_t* index) override;
    CK_RV EnumEntries(const char* section, char* key, size_t keySize, uint32_t* index) override;
    CK_RV EnumDataNames(char* name, size_t size, uint32_t* index) override;
    CK_RV GetData(const char* name, uint8_t** bytes, size_t* count) override;
    CK_RV GetValue(const char* section, const char* key, char* out, size_t size, bool toAnsi) override;
    CK_RV GetContent(void* buffer, size_t* size) override;
    CK_RV SetData(const char* name, const void* bytes, size_t count) override;
    CK_RV SetValue(const char* section, const char* key, const char* value, bool fromAnsi) override;
    CK_RV AddEntry(const char* section, const char* key, const char* value) override;
    CK_RV DeleteData(const char* name) override;
    CK_RV Delete(const char* section, const char* key) override;
    // True when a line is exactly "[" section "]" (letter case aside).
    bool HasSection(const char* section) override;
    CK_RV SortSections() override;
    CK_RV UpgradeSections(bool force) override;
    void NarrowToOwner() override;

    // True while the file is open (a writable item from Open to Close).
    virtual bool IsFileOpen();
    // Encoding clean-up of a text just read (byte-order marks, UTF-16), then
    // the legacy-section upgrade without force.
    virtual void Normalize();
    // Removes comment lines (";" and "//") and blank lines.
    virtual void StripComments();
    // The value lookup of GetValue: the parse-tree reader for read-only file
    // items, the line reader otherwise.
    virtual CK_RV Find(const char* section, const char* key, char* out, size_t size);
    // Line-by-line lookup; leaves the cursor behind the entry found or at the
    // place where the entry belongs.  0, CONFIG_SECTION_MISSING,
    // CONFIG_KEY_MISSING (0 when no key is given and the section exists), 2.
    virtual CK_RV FindLinear(const char* section, const char* key, char* out, size_t size);
    // Lookup with the parse-tree rules: the last section of the name and in
    // it the last entry of the key; 6 when absent.
    virtual CK_RV FindInTree(const char* section, const char* key, char* out, size_t size);
    // Renames a section; a section of the new name gives its entries to it
    // first.  0 also when the old section is absent; 2 when memory runs out.
    virtual CK_RV RenameSection(const char* oldName, const char* newName);
    // The next non-empty line from the cursor into destination (at most
    // size - 1 characters); the number of characters stored.
    virtual size_t ReadLine(char* destination, size_t size);
    // Enlarges the capacity by n, at least by CONFIG_LINE_SIZE; 0 or 2.
    virtual CK_RV Grow(size_t n);
    // Protects (true) or unprotects (false) the text of a ".edb" file in
    // place; true at once for every other file.
    virtual bool Protect(bool protect);

private:
    bool IsProtectedName() const;
    CK_RV ReadStream();
    void TextModeTranslate();
    bool ConvertUtf16();
    void ReleaseCacheNode();
    void ResetText();
    void NormalizeLineEnds();
    CK_RV WriteBack();
    CK_RV EnsureRoom(size_t needed, const char* growTrace, size_t traceValue);
    CK_RV Splice(size_t at, size_t removeCount, const char* insert, size_t insertLength,
                 const char* growTrace);
    CK_RV ReplaceText(const char* text, size_t length, size_t extra);
    CK_RV SetValueUnchecked(const char* section, const char* key, const char* value);
    bool FindHeaderLine(const char* section, bool exact, size_t* lineStart) const;
    bool FindDataBlock(const char* name, size_t* blockStart, size_t* dataStart, size_t* dataEnd) const;
    CK_RV RenameHeaders(const char* oldName, const char* newName);
    CK_RV UpgradeProfiles();
    CK_RV UpgradePictures();

    int m_file;                // open file descriptor, or -1
    uint8_t m_writable;        // writable flag given to Open
    uint64_t m_openedTime;     // modification time (seconds) at open, 0 when unknown
    char* m_text;              // content, NUL-terminated, zero bytes up to the capacity
    uint64_t m_length;         // text bytes
    uint64_t m_capacity;       // text bytes the block holds (allocated: capacity + 2)
    uint64_t m_cursor;         // where ReadLine continues
    uint64_t m_lastLineLength; // characters of the last line read, with one line end
    void* m_cacheNode;         // parse tree of this content in the shared cache, or null
    uint8_t m_changed;         // set by every operation that alters the text
    // Beyond the text model: the full path for writing back (the path field
    // keeps at most CONFIG_PATH_MAX characters), whether the lock is held,
    // whether the content could not be read (then it is never written over),
    // and whether lookups follow the parse-tree rules (read-only file items).
    char* m_filePath;
    uint8_t m_locked;
    uint8_t m_unreadable;
    uint8_t m_treeLookups;
};

// ---- Seams for services that other components provide --------------------

// Protection of ".edb" files: protects (true) or unprotects (false) the
// NUL-terminated text in place; size is the room of the block in bytes, the
// name text is ".edb".  True on success.  Until one is installed, protected
// files cannot be read or written (they read as empty and are never
// written).  Null restores that default.
typedef bool (*ConfigFileProtector)(bool protect, const char* nameText, char* text, size_t size);
void ConfigFileSetProtector(ConfigFileProtector protector);

// The shared parse cache of read-only items.  acquire gives the cached tree
// of (path, text) or null, release gives it back, find looks a value up in
// it (0, or non-zero when absent; value cut to size - 1 bytes).  Without a
// cache, read-only items apply the same rules to their own text.
struct ConfigTreeCache
{
    void* (*acquire)(const char* path, const char* text, size_t length);
    void (*release)(void* node);
    CK_RV (*find)(void* node, const char* section, const char* key, char* out, size_t size);
};
// Installs the cache (copied); null removes it.
void ConfigFileSetTreeCache(const ConfigTreeCache* cache);
// The installed cache, or null.
const ConfigTreeCache* ConfigFileGetTreeCache();
