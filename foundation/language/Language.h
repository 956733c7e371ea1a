// The language functions the system's own code uses.  They reach the
// language operations through the process-wide LanguageBinding, which
// LanguageInit fills with this library's own exports on first use and
// which LanguageRelease empties again (the next use sets it up anew).
//
// Texts are in the ANSI code page (UTF-8 here).
#pragma once

#include <cstddef>
#include <cstdint>

class CConfig;

typedef char* (*LanguageGetStringByIdFunction)(uintptr_t id, char* buffer, size_t size);
typedef char* (*LanguageGetStringByNameFunction)(const char* name, char* buffer, size_t size);
typedef bool (*LanguageEnumFunction)(char* buffer, size_t size, size_t* index);
typedef bool (*LanguageSetFunction)(const char* text);
typedef uint16_t (*LanguageGetIdFunction)();

// Library handle of a binding whose operations are this library's own.
#define LANGUAGE_OWN_FUNCTIONS (reinterpret_cast<void*>(~static_cast<uintptr_t>(0)))
// Buffer of LanguageGetTitle.
#define LANGUAGE_TITLE_SIZE 256

struct LanguageBinding
{
    bool initialised;
    void* library; // LANGUAGE_OWN_FUNCTIONS, a loaded library, or null
    LanguageGetStringByIdFunction getStringById;
    LanguageGetStringByNameFunction getStringByName;
    LanguageEnumFunction enumerate;
    LanguageSetFunction set;
    LanguageGetIdFunction getId;
    char name[64];       // native name of the current language
    char timeLocale[64]; // run-time time locale; "-" none found, "" not yet determined
};

// The process-wide binding.
LanguageBinding* LanguageGetBinding();

// Fills the binding (null: the process-wide one) with the own operations
// and applies [Language] Current, read from config when given, else from
// the local and then the global configuration.  "auto" stands for the
// user's locale name.  True.
bool LanguageInit(LanguageBinding* binding, CConfig* config);
// The text of an id in the current language, trailing blanks removed; error
// texts (2000-2099) get " (E<n>)" and result texts (2100-2199) " (M<n>)"
// appended when the buffer has room.  True when the text is not empty.
bool LanguageGetString(uintptr_t id, char* buffer, size_t size);
// The dynamic string of a name, trailing blanks removed.
bool LanguageGetStringByName(const char* name, char* buffer, size_t size);
// The text of an id, " - " and the product name (buffer of
// LANGUAGE_TITLE_SIZE bytes).
bool LanguageGetTitle(uintptr_t id, char* buffer);
// The next installed language's native name from *index (start 0).
bool LanguageEnum(char* buffer, size_t size, size_t* index);
// Selects a language by native or locale name; true when selected.
bool LanguageSet(const char* name);
// The native name of the current language as set through LanguageSet.
bool LanguageGetName(char* buffer, size_t size);
// Empties the binding (freeing a loaded language library).
void LanguageRelease();

// The user's locale name in the system's form ("sv-SE"), from the
// process's locale variables (LC_ALL, LC_MESSAGES, LANG); empty when none
// names a language and region.
void LanguageUserLocaleName(char* buffer, size_t size);
// The run-time locale name of the current language ("sv_SE"), or null.
const char* LanguageGetLocaleName();
// Sets the LC_TIME locale of the current language, as configured by
// [Language] Locale-<locale name> (";"-list, "default" = the user's
// default); true when one was set.  Used before local dates are formatted.
bool LanguageApplyTimeLocale();

// Connects the language to the helpers that need it: the language code of
// the language-aware configuration view and the time locale of the date
// texts.  Runs at the first language call; idempotent.
void LanguageInstallHooks();

// The export files of the administration commands "-strings <folder>" and
// "-codes": per installed language strings_<name>.txt in the folder (the
// texts of 1000-2998 as [Dynamic Strings] entries) and codes_<name>.txt in
// the current folder (the error and result texts).  The last language
// written stays current.
void LanguageWriteStrings(const char* folder);
void LanguageWriteCodes();
