/*
 * Parses configuration texts into trees of sections and entries and shares them between readers
 * through a small cache. Acquire compares the given text with the one the path's slot was built
 * from, reuses or rebuilds the tree, and counts the user; Release takes that count back, and each
 * Acquire that gave a tree needs one. The lock covers the slots only: Find walks a tree without
 * it, relying on the caller's count to keep the tree alive. The functions at the end offer the
 * same steps on one process-wide cache, which answers with null once it is destroyed.
 */
#include "foundation/config/CConfigTree.h"
#include "foundation/util/CriticalHold.h"

#include "foundation/config/CConfigFile.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace
{

bool IsLineEnd(char c)
{
    return c == '\r' || c == '\n';
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The zeroed memory matters: child and next start as null, which ends the lists. The name is not
// copied, so the text it points into must outlive the node.
ConfigTreeNode* NewNode(uint8_t kind, const char* name, size_t nameLength)
{
    ConfigTreeNode* node = static_cast<ConfigTreeNode*>(std::calloc(1, sizeof(ConfigTreeNode)));
    if (node)
    {
        node->kind = kind;
        node->name = name;
        node->nameLength = nameLength;
    }
    return node;
}

// The lengths are compared first because the text comparison stops after length characters;
// without that, "Port" would match "PortMax".
bool SameName(const ConfigTreeNode* node, const char* name, size_t length)
{
    return node->nameLength == length && StrCompareNoCaseN(node->name, name, length) == 0;
}

// Never 0, even when the clock fails, because an acquisition time of 0 marks a slot as free.
uint64_t Now()
{
    const time_t now = std::time(nullptr);
    return now > 0 ? static_cast<uint64_t>(now) : 1;
}

} // namespace

CConfigTree::CConfigTree() : m_slots{} {}

CConfigTree::~CConfigTree()
{
    CriticalHold lock(m_lock);
    for (Slot& slot : m_slots)
    {
        // Freeing a tree in use would leave its readers with dangling pointers, so its memory is
        // given up instead.
        if (slot.root && slot.useCount)
            TraceWrite("Config - WARNING Tree cache in use");
        else
            FreeTree(slot.root);
        slot = Slot{};
    }
}

// Two passes are needed: taking the first free slot at once could give a path a second slot while
// its own stands further on.
CConfigTree::Slot* CConfigTree::SlotFor(const char* path)
{
    for (Slot& slot : m_slots)
    {
        if (slot.path[0] && std::strcmp(slot.path, path) == 0)
            return &slot;
    }
    for (Slot& slot : m_slots)
    {
        if (slot.acquired == 0)
            return &slot;
    }
    return nullptr;
}

ConfigTreeNode* CConfigTree::Acquire(const char* path, const char* text, size_t length)
{
    if (!path || !*path || !text || std::strlen(path) > CONFIG_TREE_PATH_MAX)
        return nullptr;
    CriticalHold lock(m_lock);
    if (!lock.IsHeld())
        return nullptr;
    Slot* slot = SlotFor(path);
    if (!slot)
        return nullptr;
    ConfigTreeNode* root = slot->root;
    if (root && (root->dataLength != length || std::memcmp(root->data, text, length) != 0))
    {
        // Another content: an unused tree is replaced; one still in use stays
        // and the new content is not cached.
        if (slot->useCount)
            return nullptr;
        FreeTree(root);
        root = nullptr;
        slot->root = nullptr;
    }
    if (!root)
    {
        // When parsing fails, the slot keeps the path but its time stays 0, so it still counts as
        // free and another path may take it. The length test at the top ensures that the path
        // fits.
        root = Parse(text, length);
        slot->root = root;
        slot->useCount = 0;
        slot->acquired = 0;
        std::strcpy(slot->path, path);
    }
    if (!root)
        return nullptr;
    slot->acquired = Now();
    ++slot->useCount;
    return root;
}

void CConfigTree::Release(const ConfigTreeNode* root)
{
    if (!root)
        return;
    CriticalHold lock(m_lock);
    if (!lock.IsHeld())
        return;
    for (Slot& slot : m_slots)
    {
        // Slots are matched by the tree's address, so a pointer the cache does not hold changes
        // nothing.
        if (slot.root == root)
        {
            if (slot.useCount)
                --slot.useCount;
            return;
        }
    }
}

uint64_t CConfigTree::UseCount(const char* path)
{
    if (!path)
        return 0;
    CriticalHold lock(m_lock);
    for (const Slot& slot : m_slots)
    {
        if (slot.path[0] && std::strcmp(slot.path, path) == 0)
            return slot.useCount;
    }
    return 0;
}

ConfigTreeNode* CConfigTree::Parse(const char* text, size_t length)
{
    if (!text)
        return nullptr;
    char* copy = static_cast<char*>(std::malloc(length + 1));
    ConfigTreeNode* root = copy ? NewNode(CONFIG_TREE_ROOT, nullptr, 0) : nullptr;
    if (!root)
    {
        std::free(copy);
        return nullptr;
    }
    std::memcpy(copy, text, length);
    copy[length] = 0;
    root->data = copy;
    root->dataLength = length;

    ConfigTreeNode* section = nullptr; // the section added last
    const char* p = copy;
    const char* const end = copy + length;
    while (p < end)
    {
        while (p < end && IsLineEnd(*p))
            ++p;
        if (p >= end)
            break;
        const char* lineEnd = p;
        while (lineEnd < end && !IsLineEnd(*lineEnd))
            ++lineEnd;
        bool failed = false;
        if (IsBlank(*p) || *p == ';' || (*p == '/' && p + 1 < lineEnd && p[1] == '/'))
        {
        }
        else if (*p == '[')
        {
            const char* close = static_cast<const char*>(std::memchr(p + 1, ']', lineEnd - p - 1));
            const char* nameEnd = close ? close : lineEnd;
            ConfigTreeNode* node = NewNode(CONFIG_TREE_SECTION, p + 1, static_cast<size_t>(nameEnd - p - 1));
            failed = !node;
            if (node)
            {
                node->next = root->child;
                root->child = node;
                section = node;
            }
        }
        else if (*p == '<')
        {
            // The search runs to the end of the text, not of the line; a block without ">"
            // therefore swallows everything after it.
            const char* close = static_cast<const char*>(std::memchr(p, '>', end - p));
            lineEnd = close ? close : end;
            while (lineEnd < end && !IsLineEnd(*lineEnd))
                ++lineEnd;
        }
        else if (section)
        {
            // Lines before the first section and lines without "=" add nothing.
            const char* equals = static_cast<const char*>(std::memchr(p, '=', lineEnd - p));
            ConfigTreeNode* node =
                equals ? NewNode(CONFIG_TREE_ENTRY, p, static_cast<size_t>(equals - p)) : nullptr;
            failed = equals && !node;
            if (node)
            {
                // The value starts at equals + 1, so equals[valueLength] is its last character.
                // For "K=ab" with two trailing blanks the length goes from 4 to 2, leaving "ab".
                size_t valueLength = static_cast<size_t>(lineEnd - equals - 1);
                while (valueLength && IsBlank(equals[valueLength]))
                    --valueLength;
                node->data = equals + 1;
                node->dataLength = valueLength;
                // Adding at the front makes the later of two equal keys the one found. Equal
                // section names are not merged: after "[A]" with x and a second "[A]" with y,
                // looking up x in A fails.
                node->next = section->child;
                section->child = node;
            }
        }
        if (failed)
        {
            // The root already owns the copy and every finished node, so this one call releases
            // all of it.
            FreeTree(root);
            return nullptr;
        }
        p = lineEnd;
    }
    return root;
}

// Names and values point into the root's copy of the text, so only the nodes and that single copy
// are freed. Each next pointer is read before its node goes.
void CConfigTree::FreeTree(ConfigTreeNode* root)
{
    if (!root)
        return;
    ConfigTreeNode* section = root->child;
    while (section)
    {
        ConfigTreeNode* entry = section->child;
        while (entry)
        {
            ConfigTreeNode* nextEntry = entry->next;
            std::free(entry);
            entry = nextEntry;
        }
        ConfigTreeNode* nextSection = section->next;
        std::free(section);
        section = nextSection;
    }
    std::free(const_cast<char*>(root->data));
    std::free(root);
}

CK_RV CConfigTree::Find(const ConfigTreeNode* root, const char* section, const char* key, char* out,
                        size_t size)
{
    // With a null out or a size of 0 the call only tells whether the entry exists.
    if (out && size)
        *out = 0;
    if (!root || !section || !key)
        return CKR_FUNCTION_FAILED;
    const size_t sectionLength = std::strlen(section);
    const size_t keyLength = std::strlen(key);
    const ConfigTreeNode* node = root->child;
    while (node && !SameName(node, section, sectionLength))
        node = node->next;
    if (!node)
        return CKR_FUNCTION_FAILED;
    const ConfigTreeNode* entry = node->child;
    while (entry && !SameName(entry, key, keyLength))
        entry = entry->next;
    if (!entry)
        return CKR_FUNCTION_FAILED;
    if (out && size)
    {
        const size_t count = entry->dataLength < size - 1 ? entry->dataLength : size - 1;
        std::memcpy(out, entry->data, count);
        out[count] = 0;
    }
    return CKR_OK;
}

// ---- The process-wide cache -------------------------------------------------

namespace
{

// Set once the cache of the process is destroyed, so that items released
// later in the process's end find no cache instead of a destroyed one.
std::atomic<bool> g_treeGone{false};

class GlobalTree : public CConfigTree
{
public:
    // Runs before the base destructor, so the flag is already set when the trees are freed.
    ~GlobalTree() override { g_treeGone.store(true); }
};

} // namespace

CConfigTree* ConfigTreeGlobal()
{
    if (g_treeGone.load())
        return nullptr;
    static GlobalTree tree;
    return &tree;
}

void* ConfigTreeAcquire(const char* path, const char* text, size_t length)
{
    CConfigTree* tree = ConfigTreeGlobal();
    return tree ? tree->Acquire(path, text, length) : nullptr;
}

void ConfigTreeRelease(void* node)
{
    CConfigTree* tree = ConfigTreeGlobal();
    if (tree)
        tree->Release(static_cast<const ConfigTreeNode*>(node));
}

CK_RV ConfigTreeFind(void* node, const char* section, const char* key, char* out, size_t size)
{
    // Needs no cache object, so a tree still held can be searched even after the cache is
    // destroyed.
    return CConfigTree::Find(static_cast<const ConfigTreeNode*>(node), section, key, out, size);
}

void ConfigTreeInstall()
{
    const ConfigTreeCache cache{ConfigTreeAcquire, ConfigTreeRelease, ConfigTreeFind};
    ConfigFileSetTreeCache(&cache);
}
