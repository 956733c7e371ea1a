// Text templates of the engine: a page reads "ExpandText|" followed by a
// template and gets the template with every variable (a name in braces)
// replaced by its value from the machine, the user or the product.
//
// The template and its expansion live in a working buffer of
// kPluginExpandSize bytes, so both hold at most 255 characters; so does
// every value.  Variable names are compared ignoring ASCII letter case.
// Every failure gives no text: a template is never handed back unexpanded.
#pragma once

#include <cstddef>
#include <string>

// The working buffer of an expansion, terminator included.
constexpr size_t kPluginExpandSize = 256;

// The expansion of a template as a new text (free()), or null: for a
// template without '{', one longer than 255 characters, or any failure.
char* PluginExpandTextProperty(const char* templateText);
// Expands the variables of the text in the buffer (kPluginExpandSize bytes)
// in place, from the first block on, and tidies the text.  A block that is
// a GUID in braces ends the expansion: it and the text behind it stay.
// False when a name is empty or unknown, a value does not fit, or a
// replacement would pass the end of the buffer (which ends the expansion
// there).
bool PluginExpandAll(char* buffer);
// The first block of the text: from its first '{' to the '}' that closes it
// (nested braces counted).  Empty when there is none.
std::string PluginFindVariable(const char* text);
// The value of a name into out (kPluginExpandSize bytes); the names of the
// certificate and session templates are refused here.
bool PluginExpandVariable(const char* name, char* out);
// The value of a name of the variable table into out (kPluginExpandSize
// bytes); false for a name the table does not hold or a value that does
// not fit.
bool PluginExpandText(const char* name, char* out);
// The current user's name from the password database into buffer; a
// machine account ("$@" in the name) reads as "SYSTEM".  False when it is
// empty or does not fit.
bool PluginGetUserPrincipal(char* buffer, size_t size);
// The textual SID ("S-1-22-1-<uid>" for a user) of an account into out,
// copied only when shorter than *size, which then becomes its length.
// False for an empty or unknown account or when nothing was copied.
bool PluginGetAccountSid(const char* account, char* out, size_t* size);
// A new copy of the text (free()), or null for null or a failed
// allocation.
char* PluginCopyText(const char* text);
// Copies a text of at most 255 characters into out (kPluginExpandSize
// bytes); false (out untouched) for null or longer texts.
bool PluginCopyShortText(char* out, const char* text);
