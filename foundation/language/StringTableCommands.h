// The administration commands on string-table files, reached through the
// option "-json " of the command entry.  Each reads its files with
// StringTableReadFile, writes through HelperWriteFile (a new file renamed
// into place) and ends with result 0; a file that cannot be read or a
// missing option ends the command without action.
#pragma once

// The code page of the translators' 8-bit files: Windows-1252, the ANSI
// code page of the Western European Windows systems they are exchanged with.
#define STRING_TABLE_8BIT_CODE_PAGE 1252u

// Dispatches the text after "-json " (sub-commands as case-insensitive
// prefixes):
//   "strings encode <path>"                      the file in the other format
//   "strings merge -read <path> -write <path>"   translated values into a file
//   "strings diff -base <p> -read <p> -write <p> [-keep]"
//   "strings utf8 <path>"                        8-bit text to UTF-8, in place
//   "strings latin1 <path>"                      UTF-8 to 8-bit text, in place
// Always 0.
int LanguageStringsCommand(const char* text);

// Writes the file's entries in the other format beside it (a.json gives
// a.csv and back), sorted.
void StringTableEncodeCommand(const char* path);
// For every entry of the -write file, the value of the -read file's entry
// with the same key (case-sensitive) replaces its value; keys only in the
// -read file are not added.  The -write file is rewritten in its own format,
// sorted.
void StringTableMergeCommand(const char* options);
// Writes the entries of -read that changed against -base (and with -keep
// those whose key is new) to -write: JSON when its name ends in ".json"
// (any letter case), else CSV.
void StringTableDiffCommand(const char* options);
// Re-encodes the whole file in place: from STRING_TABLE_8BIT_CODE_PAGE to
// UTF-8 (toUtf8) or back.  Characters the 8-bit code page lacks become '?'.
void StringTableRecodeCommand(const char* path, bool toUtf8);
