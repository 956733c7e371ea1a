/*
 * Looks up a numbered text by language and id in the current module. An atomic pointer holds the
 * installed module; while it is null, lookups use the built-in one, assembled once from the
 * neutral, English and translated sets. A lookup picks the set of exactly that language and then
 * halves its entries, so these must be sorted by id. The returned text still belongs to the
 * module.
 */
#include "foundation/language/StringTable.h"

#include <atomic>
#include <vector>

namespace
{

// Not owned: an installed module must outlive its use here and the texts handed out from it.
std::atomic<const StringTableModule*> g_module{nullptr};

} // namespace

const StringTableModule* StringTableBuiltIn()
{
    // Assembled at first use, when every set of the other sources exists.
    static const std::vector<StringTableSet> sets = []
    {
        std::vector<StringTableSet> all;
        all.push_back(kStringTableNeutral);
        all.push_back(kStringTableEnglish);
        for (size_t i = 0; i < kStringTableTranslatedCount; ++i)
            all.push_back(kStringTableTranslated[i]);
        return all;
    }();
    static const StringTableModule module = {sets.data(), sets.size()};
    return &module;
}

void StringTableSetModule(const StringTableModule* module)
{
    g_module.store(module);
}

const StringTableModule* StringTableGetModule()
{
    // Loaded once, so the pointer tested is the one returned even if another thread installs a
    // module meanwhile.
    const StringTableModule* module = g_module.load();
    return module ? module : StringTableBuiltIn();
}

const StringTableSet* StringTableFindSet(const StringTableModule* module, uint16_t language)
{
    if (!module)
        return nullptr;
    for (size_t i = 0; i < module->count; ++i)
        if (module->sets[i].language == language)
            return &module->sets[i];
    return nullptr;
}

const char16_t* StringTableFind(uint16_t language, uintptr_t id, size_t* length)
{
    if (length)
        *length = 0;
    if (id > 0xFFFF)
        return nullptr;
    const StringTableSet* set = StringTableFindSet(StringTableGetModule(), language);
    if (!set || !set->entries)
        return nullptr;
    // Binary search over the sorted entries.
    size_t low = 0;
    size_t high = set->count;
    while (low < high)
    {
        // For id 12 among 5, 9, 12 the first middle is 1 (9), low becomes 2, and the next middle
        // hits.
        const size_t middle = low + (high - low) / 2;
        const StringTableEntry& entry = set->entries[middle];
        if (entry.id == id)
        {
            if (entry.length == 0 || !entry.text)
                return nullptr;
            if (length)
                *length = entry.length;
            return entry.text;
        }
        if (entry.id < id)
            low = middle + 1;
        else
            high = middle;
    }
    return nullptr;
}
