// One-call helpers for single configuration values: each builds a view,
// opens it, reads or writes one value, closes it (a write reaches the file
// at that close) and returns the CK_RV of the first step that failed, or 0.
#pragma once

#include "pkcs11/types/Pkcs11Base.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Room of the text that ConfigGetData fills, terminator included.
#define CONFIG_DATA_TEXT_SIZE 256u

// The value from the local, else the global configuration, converted to the
// ANSI code page.
CK_RV ConfigGetString(const char* section, const char* key, char* buffer, size_t size);
// The value as a number (decimal or "0x" hex), sign-extended; out is written
// only when found.
CK_RV ConfigGetInt(const char* section, const char* key, int64_t* out);
// The value as a number; out = number != 0, written only when found.
CK_RV ConfigGetBool(const char* section, const char* key, bool* out);
// The bytes of a data entry taken as text into out (size bytes, normally
// CONFIG_DATA_TEXT_SIZE); 0x150 (buffer too small) when they do not fit,
// out then empty.
CK_RV ConfigGetData(const char* name, char* out, size_t size);
// Writes the value (UTF-8, as it is) into the local configuration.
CK_RV ConfigSetLocalString(const char* section, const char* key, const char* value);
// A value of the global configuration (CConfig::OpenGlobal), as it is
// stored; true when found.
bool ConfigReadGlobalValue(const char* section, const char* key, std::string& value);
