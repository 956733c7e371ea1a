// The language of the user interface: the table of the system's languages,
// the current language of the process, and the lookup of the numbered texts
// in the module's string tables, with administrator overrides from the
// configuration ([DynamicStrings], "dynamic strings").
//
// The exported functions below are the system's external language
// interface.  Wide texts are UTF-16 (char16_t); "A" texts are in the ANSI
// code page (UTF-8 here).  Sizes are counts of characters of the buffer,
// terminator included.  No function fails loudly: a missing text gives an
// empty buffer, and nothing is written to a null buffer or one of size 0.
#pragma once

#include "pkcs11/types/Export.h"

#include <cstddef>
#include <cstdint>

// Language ids of the table that the functions treat specially.
#define LANGUAGE_ENGLISH 1033
#define LANGUAGE_SWEDISH 1053
#define LANGUAGE_SWEDISH_TOLBRA 1050
#define LANGUAGE_BLIND 0xFFFF
// Rows of the table, the end row included.
#define LANGUAGE_TABLE_ROWS 14
// Longest native name, in bytes, without terminator.
#define LANGUAGE_NAME_MAX 63
// The string whose presence marks a language as installed.
#define LANGUAGE_PRESENCE_ID 1540

// A row of the language table.
struct LanguageEntry
{
    uint16_t id;    // LANGID; 0 ends the table; 0xFFFF is the Blind row
    char code[4];   // two upper-case letters
    char name[64];  // native name
    uint8_t hidden; // left out of the enumeration ([Language] Allowed)
};

extern "C"
{

    // The current language id; 1050 is reported as 1053.  0 until the table
    // has been set up by one of the other functions.
    UVN_EXPORT uint16_t GetLanguageID();
    // The native name of the next installed language from *index (start 0),
    // and *index moved past it.  False at the end of the table.
    UVN_EXPORT bool EnumLanguageW(char16_t* buffer, size_t size, size_t* index);
    // The same in the ANSI code page; the buffer stays empty when the name does
    // not fit.
    UVN_EXPORT bool EnumLanguageA(char* buffer, size_t size, size_t* index);
    // Selects a language by its native name (ASCII letters compared without
    // case) or by a locale name of five characters ("sv-SE"); true when one was
    // selected.  A bare code ("en") selects nothing.
    UVN_EXPORT bool SetLanguageW(const char16_t* text);
    UVN_EXPORT bool SetLanguageA(const char* text);
    // The text of a string id in the current language into the buffer (cut to
    // size - 1 characters); the buffer.
    UVN_EXPORT char16_t* GetStringByIdW(uintptr_t id, char16_t* buffer, size_t size);
    // The same converted to the ANSI code page, cut to size - 1 bytes at a
    // character boundary.
    UVN_EXPORT char* GetStringByIdA(uintptr_t id, char* buffer, size_t size);
    // The dynamic string of a name ([DynamicStrings] code_name, else name);
    // the buffer, empty when there is none.
    UVN_EXPORT char16_t* GetStringByNameW(const char16_t* name, char16_t* buffer, size_t size);
    // The same in the ANSI code page; empty when the converted text does not fit.
    UVN_EXPORT char* GetStringByNameA(const char* name, char* buffer, size_t size);

} // extern "C"

// Sets the table up once the product identity is known: reads [Language]
// Allowed and Check and [DynamicStrings] Enable, keeps the dynamic-strings
// configuration open, runs the missing-string report and applies the
// allowed list.  Every exported function but GetLanguageID calls it.
void LanguageTableInit();
// True when the language has a text of its own for the presence string
// (dynamic strings count; English is not used as a fallback).
bool LanguageHasStrings(uint16_t language);
// With [Language] Check set: traces every id of 1000-2999 that some
// languages have and others lack.
void LanguageReportMissing();
// The dynamic string of a name, escapes undone (\\ \r \n \t); true when
// found.
bool LanguageGetDynamicString(const char16_t* name, char16_t* buffer, size_t size);
// The dynamic string of a string id (named by its four digits, "0042").
bool LanguageGetDynamicStringById(uintptr_t id, char16_t* buffer, size_t size);
// The row of the language table (LANGUAGE_TABLE_ROWS rows), or null.
const LanguageEntry* LanguageTableRow(size_t row);
// The index of the current row.
size_t LanguageCurrentRow();

// Forgets the table set-up, the current language and the dynamic-strings
// configuration (tests only): the next call sets the table up anew.
void LanguageTableReset();
