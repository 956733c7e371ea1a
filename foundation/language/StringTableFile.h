// String-table files: the flat key/value files in which translators receive
// and return the system's texts, as JSON (one flat object) or CSV (one
// "key;value" line per entry).
//
// Keys and values are byte strings (UTF-8 unless a file was re-encoded).
// Both formats carry every byte: the JSON writer escapes the double quote,
// the backslash and the control characters as JSON requires and the reader
// undoes JSON's escapes; the CSV writer escapes the backslash, the control
// characters, a leading blank and, in keys, the ';' with backslash
// sequences ("\\", "\n", "\r", "\t", "\;", "\xHH") that its reader undoes.
// A CSV backslash followed by anything else is kept as written, so older
// files with plain backslashes read unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Longest key, in bytes, as read (after escapes are undone).
#define STRING_TABLE_KEY_MAX 127

// One key and its value.  An entry whose value was dropped (by a diff) is
// left out by the writers.
struct StringTableFileEntry
{
    std::string key;
    std::string value;
    bool dropped = false;
};

typedef std::vector<StringTableFileEntry> StringTableList;

// The format of a file, told by the text after the last "." of its path
// ("json" or "csv", any letter case).
enum StringTableKind
{
    STRING_TABLE_NONE = 0,
    STRING_TABLE_JSON = 1,
    STRING_TABLE_CSV = 2,
};

// The kind a path names; STRING_TABLE_NONE for any other extension.
StringTableKind StringTableKindOf(const std::string& path);

// Reads a string-table file into a sorted list and reports its kind; path
// gets the other kind's extension (a.json becomes a.csv and back).  False,
// with path unchanged, when the file cannot be read, is empty, has another
// extension, is not a JSON object, has an unterminated value or a key longer
// than STRING_TABLE_KEY_MAX.
bool StringTableReadFile(std::string& path, StringTableList& list, StringTableKind& kind);

// The parsers behind StringTableReadFile (the text without byte-order mark);
// the list in file order.  False as above.
bool StringTableParseJson(const std::string& text, StringTableList& list);
bool StringTableParseCsv(const std::string& text, StringTableList& list);

// The file texts (CR LF line ends) of the entries that are not dropped.
// JSON: "{", one line per entry (two blanks, the quoted key, ":", a blank,
// blanks padding the key to the longest key's length, the value, "," but
// after the last), "}".  Values that are JSON numbers without sign,
// fraction or exponent and the values "true" and "false" are written bare,
// every other value as a JSON string.
std::string StringTableWriteJson(const StringTableList& list);
std::string StringTableWriteCsv(const StringTableList& list);

// Sorts by key: ASCII letters compared without case over the shorter key,
// the shorter key first when one begins with the other.
void StringTableSort(StringTableList& list);

// Drops from list every entry that is not a change against base: kept are
// the entries whose key is in base with another value (case-sensitive), and
// with keep also those whose key is not in base.
void StringTableDiff(const StringTableList& base, StringTableList& list, bool keep);
