// The process-wide cache of parsed configuration texts.  A configuration view
// is built, and its files reread, at every use; read-only file items look
// their values up in a parse tree that is built once per file content and
// shared by every later open of the same unchanged file.
//
// The cache has three slots.  A slot is free until its first acquisition and
// then belongs to its path for the rest of the process; the first three
// distinct paths are served, later paths get no tree (their items read line
// by line).  A slot's tree is replaced when the file's content changes and
// no item uses the old tree any more; while a tree is in use (use count
// above 0) it is never freed or replaced, so readers walk it without a lock.
//
// Parsing rules (line ends are CR or LF):
//   - lines beginning with a blank, ";" or "//" are skipped;
//   - "[" starts a section named by the text up to "]" (or to the end of the
//     line when it has none);
//   - "<" starts a data block, skipped through its first ">" (across lines)
//     and the rest of that line;
//   - any other line holding "=" behind a section header is an entry: key
//     before the first "=", value after it with trailing blanks cut.
// Sections and entries are kept in reverse text order, so a lookup finds the
// last section of a name and, in it, the last entry of a key.
#pragma once

#include "foundation/util/CCritical.h"
#include "pkcs11/types/Pkcs11Base.h"

#include <cstddef>
#include <cstdint>

// Number of cached paths, and the longest path a slot keeps.
#define CONFIG_TREE_SLOTS 3
#define CONFIG_TREE_PATH_MAX 263

// Kinds of parse-tree nodes.
#define CONFIG_TREE_ROOT 0u
#define CONFIG_TREE_SECTION 1u
#define CONFIG_TREE_ENTRY 2u

struct ConfigTreeNode
{
    uint8_t kind;
    // Section name or key, pointing into the root's copy of the text.
    const char* name;
    size_t nameLength;
    // Root: its own copy of the whole text (NUL-terminated, owned by the
    // root); entry: the value inside that copy.
    const char* data;
    size_t dataLength;
    // Root: first section; section: first entry.
    ConfigTreeNode* child;
    ConfigTreeNode* next;
};

class CConfigTree
{
public:
    CConfigTree();
    // Frees the trees nobody uses; a tree still in use is left as it is
    // (traced "Config - WARNING Tree cache in use"), since its readers may
    // still walk it.
    virtual ~CConfigTree();

    CConfigTree(const CConfigTree&) = delete;
    CConfigTree& operator=(const CConfigTree&) = delete;

    // The tree of this text for the path, built when the slot holds none or
    // an unused tree of another text; the use count is raised.  Null when no
    // slot is left for the path, the path is too long, the slot's tree of
    // another text is still in use, or memory runs out.
    ConfigTreeNode* Acquire(const char* path, const char* text, size_t length);
    // Lowers the use count of the slot holding the tree (not below 0); the
    // tree stays cached.
    void Release(const ConfigTreeNode* root);
    // Use count of the path's slot; 0 when the path has none.
    uint64_t UseCount(const char* path);

    // A new tree over a copy of the text, or null when memory runs out.
    static ConfigTreeNode* Parse(const char* text, size_t length);
    // Frees a tree built by Parse.
    static void FreeTree(ConfigTreeNode* root);
    // The value of the key in the first section of the name (the last one in
    // the text), names compared over their full length without regard to
    // letter case; copied into out, cut to size - 1 bytes.  0, or 6 when the
    // section or the key in it is absent (out is emptied).
    static CK_RV Find(const ConfigTreeNode* root, const char* section, const char* key, char* out,
                      size_t size);

private:
    struct Slot
    {
        char path[CONFIG_TREE_PATH_MAX + 1];
        uint64_t useCount;
        uint64_t acquired; // seconds of the last acquisition, 0 while free
        ConfigTreeNode* root;
    };

    Slot* SlotFor(const char* path);

    Slot m_slots[CONFIG_TREE_SLOTS];
    CCritical m_lock;
};

// ---- The process-wide cache -------------------------------------------------

// The cache of the process, built on first use; null once it has been
// destroyed at process end.
CConfigTree* ConfigTreeGlobal();
// Acquire, Release and Find on the process-wide cache, in the form that
// configuration file items call (ConfigFileSetTreeCache).
void* ConfigTreeAcquire(const char* path, const char* text, size_t length);
void ConfigTreeRelease(void* node);
CK_RV ConfigTreeFind(void* node, const char* section, const char* key, char* out, size_t size);
// Makes read-only configuration file items use the process-wide cache.
void ConfigTreeInstall();
