// Reading options from command lines and masking the secrets in them before
// a command line is traced.
//
// A command line is words separated by blanks; an option is a word that
// begins with "-", followed by its value: a text in double quotes or the
// next word.
#pragma once

#include <cstddef>

// Looks for option (for example "-pin") in the command line; it counts only
// when followed by a blank or the end of the line.  Returns 1 when present,
// 0 otherwise (also for a null line or option).  With a buffer, the value is
// copied, at most size - 1 characters: a quoted value without its quotes
// (blanks kept), else the next word; an unquoted value that begins with "-"
// is the next option, and the buffer then gets an empty text.
int HelperGetOption(const char* commandLine, const char* option, char* buffer, size_t size);

// A copy of the command line in UTF-8 with the values of the options whose
// word begins with -pin, -sopin, -puk, -pwd, -password, -oldpin or -newpin
// (any letter case, so -pinpad counts too) replaced by one "*" per
// character: a quoted value up to its closing quote (the quotes stay), else
// up to the next blank.  The
// length of the line is kept.  An unquoted value that begins with "-" is the
// next option and is not masked, so "-pinpad -pin 1234" hides 1234.
// Null for a null line or when memory runs out.  The copy is allocated with
// malloc; the caller releases it with free().
char* HelperMaskSecrets(const char* commandLine);
