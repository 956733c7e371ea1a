// Module string tables: the numbered texts of a module, one set per
// language, compiled into the module as data.
//
// A text is found by language and string id; an entry of length 0 is
// absent.  Ids are 16 bit as in the system's string resources; larger ids
// have no text.  Texts are UTF-16 counted strings; a lookup copies them out.
#pragma once

#include <cstddef>
#include <cstdint>

// One counted text of a set.
struct StringTableEntry
{
    uint16_t id;
    uint16_t length; // UTF-16 units, 0 = absent
    const char16_t* text;
};

// The texts of one language (LANGID; 0 is the language-neutral set), sorted
// by ascending id without duplicates.
struct StringTableSet
{
    uint16_t language;
    const StringTableEntry* entries;
    size_t count;
};

// All string tables of a module.
struct StringTableModule
{
    const StringTableSet* sets;
    size_t count;
};

// An entry of a table: the id, the literal and its length in UTF-16 units.
#define STRING_ENTRY(id, text)                                                                               \
    {                                                                                                        \
        static_cast<uint16_t>(id), static_cast<uint16_t>(sizeof(text) / sizeof(char16_t) - 1), text          \
    }

// The tables compiled into this library.
const StringTableModule* StringTableBuiltIn();

// The module whose tables the language functions read: the built-in one
// until another is installed (a program with its own texts, or a test);
// null restores the built-in tables.
void StringTableSetModule(const StringTableModule* module);
const StringTableModule* StringTableGetModule();

// The set of a language in a module, or null.
const StringTableSet* StringTableFindSet(const StringTableModule* module, uint16_t language);

// The text of an id in exactly that language of the current module (no
// fallback to another language): its first unit and its length in *length,
// or null (and 0) when the language has no set or the entry is absent.
const char16_t* StringTableFind(uint16_t language, uintptr_t id, size_t* length);

// The built-in sets, defined beside their data.
extern const StringTableSet kStringTableEnglish;
extern const StringTableSet kStringTableNeutral;
extern const StringTableSet kStringTableTranslated[];
extern const size_t kStringTableTranslatedCount;
