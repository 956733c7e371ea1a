/*
 * Converts string tables between JSON or CSV text and a list of key/value entries.
 * StringTableReadFile picks the parser from the file extension, removes leading high bytes,
 * parses, sorts the list and finally turns the caller's path into the name of the counterpart in
 * the other format. The two writers turn a list back into text and pass over entries marked as
 * dropped, which is how StringTableDiff hides unchanged ones. Escaping and unescaping are paired
 * for each format, so a change to one side needs the matching change on the other. Sorting ignores
 * ASCII case, while the comparison of two lists matches keys exactly.
 */
#include "foundation/language/StringTableFile.h"

#include "foundation/helper/Encoding.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/util/StringUtil.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace
{

// Only the space counts. The JSON parser has removed tabs and line breaks before it asks, and in
// CSV a raw tab belongs to the text.
bool IsBlank(char c)
{
    return c == ' ';
}

// Does not check its argument: the caller must pass a code point up to 0x10FFFF that is not a
// surrogate. JsonUnescape ensures this by replacing unpaired surrogates first.
void AppendUtf8(std::string& out, uint32_t code)
{
    if (code < 0x80)
        out += static_cast<char>(code);
    else if (code < 0x800)
    {
        // Five bits go in the lead byte and six in the next: U+00E9 gives C3 A9.
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
    else if (code < 0x10000)
    {
        // Four, six and six bits: U+20AC gives E2 82 AC.
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
    else
    {
        // Three bits and then three times six: U+1F600 gives F0 9F 98 80.
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Four hex digits at text[at]; -1 when they are not.
int32_t Hex4(const std::string& text, size_t at)
{
    // Checked before any read, so callers may pass a position near or at the end of the text.
    if (at + 4 > text.size())
        return -1;
    int32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
    {
        const int digit = HexDigitValue(text[at + i]);
        if (digit < 0)
            return -1;
        // Each digit shifts the earlier ones up by four bits: "00e9" runs through 0, 0, 14 and
        // 233. Four digits give at most 0xFFFF, so a valid result can't be mistaken for -1.
        value = value << 4 | digit;
    }
    return value;
}

// The text of a JSON string body with its escapes undone; an escape JSON
// does not define is kept as written, an unpaired surrogate becomes U+FFFD.
std::string JsonUnescape(const std::string& text)
{
    std::string out;
    // The input size is enough, since no escape grows: two characters become one byte, six become
    // at most three, and a surrogate pair of twelve becomes four.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        // A backslash that ends the text has nothing to escape and is copied like an ordinary
        // character.
        if (c != '\\' || i + 1 == text.size())
        {
            out += c;
            continue;
        }
        const char e = text[i + 1];
        const char* simple = nullptr;
        switch (e)
        {
        case '"':
            simple = "\"";
            break;
        case '\\':
            simple = "\\";
            break;
        case '/':
            simple = "/";
            break;
        case 'b':
            simple = "\b";
            break;
        case 'f':
            simple = "\f";
            break;
        case 'n':
            simple = "\n";
            break;
        case 'r':
            simple = "\r";
            break;
        case 't':
            simple = "\t";
            break;
        default:
            break;
        }
        if (simple)
        {
            out += simple;
            ++i;
            continue;
        }
        const int32_t unit = e == 'u' ? Hex4(text, i + 2) : -1;
        if (unit < 0)
        {
            // Only the backslash is copied here. The character after it is handled by the next
            // pass, and as it can't be another backslash, it starts no new escape.
            out += c;
            continue;
        }
        // Moves to the last hex digit; the loop's own increment then leaves the escape. The
        // look-ahead below counts from this position.
        i += 5;
        uint32_t code = static_cast<uint32_t>(unit);
        if (code >= 0xD800 && code < 0xDC00)
        {
            const int32_t low =
                i + 2 < text.size() && text[i + 1] == '\\' && text[i + 2] == 'u' ? Hex4(text, i + 3) : -1;
            if (low >= 0xDC00 && low < 0xE000)
            {
                // Each half carries ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200
                // = 0x1F600.
                code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
                // Consumes the second escape only when the pair is valid. Otherwise it stays in
                // the input and is decoded by itself in the next pass.
                i += 6;
            }
            else
                code = 0xFFFD;
        }
        else if (code >= 0xDC00 && code < 0xE000)
            code = 0xFFFD;
        AppendUtf8(out, code);
    }
    return out;
}

// A JSON string of the text: the double quote, the backslash and the control
// characters escaped; other bytes, UTF-8 included, as they are.
std::string JsonQuote(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text)
    {
        switch (c)
        {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative
            // there and be taken for control characters.
            if (static_cast<unsigned char>(c) < 0x20)
            {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
                out += escape;
            }
            else
                out += c;
        }
    }
    return out + "\"";
}

// Values that stay JSON literals when written bare: a number of digits
// (JSON allows no leading zero) and the two truth values.
bool WrittenBare(const std::string& value)
{
    // The list doesn't record whether a value was quoted in its source, so the text alone decides:
    // a quoted "12" is written back as 12. Both forms read back as the same entry.
    if (value == "true" || value == "false")
        return true;
    // "0" may stay bare, but "007" and the empty string need quotes. Signs and decimal points fail
    // the digit test below, so -5 and 1.5 are quoted too.
    if (value.empty() || (value.size() > 1 && value[0] == '0'))
        return false;
    return std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The end of a delimited value that starts after text[from - 1]: the first
// closing character that is not escaped by a backslash; npos when none.
size_t FindClosing(const std::string& text, size_t from, char closing)
{
    for (size_t i = from; i < text.size(); ++i)
    {
        // Steps over the escaped character, so in a\"b" the last quote is found, not the one after
        // the backslash. A backslash at the very end runs the index past the text and ends the
        // search.
        if (text[i] == '\\')
            ++i;
        else if (text[i] == closing)
            return i;
    }
    return std::string::npos;
}

// Returns the text's size when only blanks are left, so a caller must compare the result with the
// size before it reads a character there.
size_t SkipBlanks(const std::string& text, size_t at)
{
    while (at < text.size() && IsBlank(text[at]))
        ++at;
    return at;
}

// The key flag controls the semicolon. The reader splits a line at the first unescaped one, so a
// semicolon in a key must be escaped, while in a value it can stand as it is. Line feeds and
// carriage returns must be escaped in both, because the reader ends a line at the first and
// removes the second.
std::string CsvEscape(const std::string& text, bool key)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        // Doubled so that a backslash at the end of a key doesn't escape the separator written
        // after it.
        if (c == '\\')
            out += "\\\\";
        else if (c == ';' && key)
            out += "\\;";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (static_cast<unsigned char>(c) < 0x20 || (i == 0 && c == ' '))
        {
            // A leading blank would be skipped by the reader.
            char escape[8];
            // Four characters and the terminator. The text " x" becomes \x20x; blanks further on
            // are written unchanged.
            std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(c));
            out += escape;
        }
        else
            out += c;
    }
    return out;
}

// Reverses CsvEscape for keys and values alike. It must run after the line has been split, because
// an escaped semicolon can't be told from a separator once its backslash is gone.
std::string CsvUnescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        // Zero stands for "no next character", so a final backslash is copied as it is.
        const char e = i + 1 < text.size() ? text[i + 1] : 0;
        if (c != '\\' || !e)
        {
            out += c;
            continue;
        }
        const char* simple = e == '\\'  ? "\\"
                             : e == ';' ? ";"
                             : e == 'n' ? "\n"
                             : e == 'r' ? "\r"
                             : e == 't' ? "\t"
                                        : nullptr;
        if (simple)
        {
            out += simple;
            ++i;
        }
        else if (e == 'x' && i + 3 < text.size() && HexDigitValue(text[i + 2]) >= 0 &&
                 HexDigitValue(text[i + 3]) >= 0)
        {
            // Builds one byte, not a code point: \x41 gives 4 << 4 | 1 = 0x41, the letter A. A
            // non-ASCII character therefore takes one such escape for each of its UTF-8 bytes.
            out += static_cast<char>(HexDigitValue(text[i + 2]) << 4 | HexDigitValue(text[i + 3]));
            // Leaves the index on the second digit, from where the loop moves on.
            i += 3;
        }
        else
            out += c; // not one of ours: kept as written
    }
    return out;
}

// The first ';' of a CSV line that is not escaped; npos when none.
size_t FindSeparator(const std::string& line)
{
    // For a\;b;c the result is 4, since the semicolon at index 2 is stepped over together with its
    // backslash.
    for (size_t i = 0; i < line.size(); ++i)
    {
        if (line[i] == '\\')
            ++i;
        else if (line[i] == ';')
            return i;
    }
    return std::string::npos;
}

// Independent of the locale. Bytes outside A to Z, those of UTF-8 sequences included, are returned
// unchanged, so the order of a file is the same on each system.
char FoldAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Keys that differ only in ASCII case are equivalent here, and a key that is a prefix of another
// comes first: "Id" before "ID10". Folding to lower case puts the underscore (0x5F) before the
// letters, so "a_b" sorts before "aab".
bool KeyLess(const StringTableFileEntry& a, const StringTableFileEntry& b)
{
    const size_t shorter = std::min(a.key.size(), b.key.size());
    for (size_t i = 0; i < shorter; ++i)
    {
        // Compared as unsigned, so non-ASCII bytes sort after ASCII even where char is signed.
        const unsigned char x = static_cast<unsigned char>(FoldAscii(a.key[i]));
        const unsigned char y = static_cast<unsigned char>(FoldAscii(b.key[i]));
        if (x != y)
            return x < y;
    }
    return a.key.size() < b.key.size();
}

} // namespace

StringTableKind StringTableKindOf(const std::string& path)
{
    // The last dot of the whole path counts, folders included: "a.b.CSV" is CSV, while
    // "dir.v1/name" yields the extension "v1/name" and so no kind.
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos)
        return STRING_TABLE_NONE;
    const char* extension = path.c_str() + dot + 1;
    if (StrCompareNoCase(extension, "json") == 0)
        return STRING_TABLE_JSON;
    if (StrCompareNoCase(extension, "csv") == 0)
        return STRING_TABLE_CSV;
    return STRING_TABLE_NONE;
}

// Scans for "key": value pairs of one object and isn't a validating parser. On false the list may
// hold the entries read so far; StringTableReadFile clears it in that case. Repeated keys are all
// kept, in file order.
bool StringTableParseJson(const std::string& source, StringTableList& list)
{
    list.clear();
    // The brace must be the very first byte, with no white space or byte-order mark before it.
    if (source.empty() || source[0] != '{')
        return false;
    std::string text;
    text.reserve(source.size());
    // Drops raw tabs and line breaks everywhere, strings included. JSON allows them in strings
    // only as escapes, and the two-character form \n survives this pass. After it, the space is
    // the only white space left to handle.
    for (size_t i = 1; i < source.size(); ++i)
        if (source[i] != '\t' && source[i] != '\n' && source[i] != '\r')
            text += source[i];
    // Cuts off whatever follows the last closing brace. Without one the text becomes empty, and
    // the result is true with an empty list.
    const size_t last = text.rfind('}');
    text.resize(last == std::string::npos ? 0 : last + 1);

    size_t at = 0;
    while (at < text.size())
    {
        const size_t open = text.find('"', at);
        if (open == std::string::npos)
            break;
        const size_t close = FindClosing(text, open + 1, '"');
        if (close == std::string::npos)
            return false;
        std::string key = JsonUnescape(text.substr(open + 1, close - open - 1));
        // Measured in bytes after unescaping. One key over the limit rejects the whole source.
        if (key.size() > STRING_TABLE_KEY_MAX)
            return false;
        at = SkipBlanks(text, close + 1);
        // A string with no colon after it isn't a key; the search for the next quote goes on
        // behind it.
        if (at >= text.size() || text[at] != ':')
            continue;
        at = SkipBlanks(text, at + 1);
        if (at >= text.size())
            return false;
        std::string value;
        const char first = text[at];
        if (first == '"' || first == '[' || first == '{')
        {
            const char closing = first == '"' ? '"' : first == '[' ? ']' : '}';
            const size_t end = FindClosing(text, at + 1, closing);
            if (end == std::string::npos)
                return false;
            // The delimiters are left out, so [1, 2] is stored as the text "1, 2". Only a quoted
            // string has its escapes undone.
            value = text.substr(at + 1, end - at - 1);
            if (first == '"')
                value = JsonUnescape(value);
            at = end + 1;
        }
        else
        {
            // A bare value ends at a blank, a comma or the closing brace and is stored as text:
            // 12, gives "12".
            const size_t end = text.find_first_of(" ,}", at);
            value = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? text.size() : end;
        }
        list.push_back(StringTableFileEntry{std::move(key), std::move(value), false});
        at = SkipBlanks(text, at);
        if (at < text.size() && text[at] == ',')
            at = SkipBlanks(text, at + 1);
        // The closing brace ends the object, and what follows it is ignored.
        if (at < text.size() && text[at] == '}')
            break;
    }
    return true;
}

bool StringTableParseCsv(const std::string& source, StringTableList& list)
{
    list.clear();
    std::string text;
    text.reserve(source.size());
    // Makes CRLF and LF files look alike. A carriage return that belongs to a value survives
    // because it is written as the escape \r.
    for (const char c : source)
        if (c != '\r')
            text += c;
    size_t at = 0;
    while (at < text.size())
    {
        at = SkipBlanks(text, at);
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        // The line has been copied, so the position can move over its line feed and any empty or
        // blank lines after it. This also guarantees progress when the line itself was empty.
        at = end;
        while (at < text.size() && (text[at] == '\n' || IsBlank(text[at])))
            ++at;
        const size_t separator = FindSeparator(line);
        if (separator == std::string::npos)
            continue; // a line without a key
        // A line that starts with the separator gives an empty key, which is accepted.
        std::string key = CsvUnescape(line.substr(0, separator));
        if (key.size() > STRING_TABLE_KEY_MAX)
            return false;
        // Blanks are skipped before unescaping, so "t; Open" gives "Open" while "t;\x20Open" keeps
        // its leading blank. With nothing after the separator the value is empty.
        const size_t valueStart = SkipBlanks(line, separator + 1);
        list.push_back(StringTableFileEntry{std::move(key), CsvUnescape(line.substr(valueStart)), false});
    }
    return true;
}

// The path is both input and output: on success it names the file in the other format, so a caller
// that still needs the source name must copy it first. On failure the path is unchanged and the
// list is empty. The kind describes the file that was read, not the new name.
bool StringTableReadFile(std::string& path, StringTableList& list, StringTableKind& kind)
{
    list.clear();
    kind = StringTableKindOf(path);
    if (kind == STRING_TABLE_NONE)
        return false;
    char* data = nullptr;
    const size_t size = HelperReadFile(&data, path.c_str());
    if (!data)
        return false;
    // Built with the explicit size, so a zero byte in the file doesn't cut the text short.
    std::string text(data, size);
    // The buffer belongs to this function once the read has succeeded, and the string now holds
    // its own copy.
    std::free(data);
    // A byte-order mark (or any leading byte with the high bit set) goes.
    size_t skip = 0;
    // The UTF-8 mark EF BB BF has the high bit set in all three bytes. It must go before parsing,
    // since the JSON parser expects the brace at index 0.
    while (skip < text.size() && (static_cast<unsigned char>(text[skip]) & 0x80))
        ++skip;
    text.erase(0, skip);
    if (text.empty())
        return false;
    const bool parsed =
        kind == STRING_TABLE_JSON ? StringTableParseJson(text, list) : StringTableParseCsv(text, list);
    if (!parsed)
    {
        list.clear();
        return false;
    }
    StringTableSort(list);
    // Keeps the dot, so "texts/a.json" becomes "texts/a." and then "texts/a.csv". A dot is sure to
    // exist, because the kind was found from it.
    path.resize(path.rfind('.') + 1);
    path += kind == STRING_TABLE_JSON ? "csv" : "json";
    return true;
}

// Takes two passes, because the column width and the last written entry must be known before the
// first line goes out. An empty list still gives a valid empty object.
std::string StringTableWriteJson(const StringTableList& list)
{
    std::vector<std::string> keys(list.size());
    size_t longest = 0;
    // Starts as an index no entry has. The last element of the list may be dropped, so its
    // position can't decide where the commas stop.
    size_t lastWritten = list.size();
    for (size_t i = 0; i < list.size(); ++i)
    {
        if (list[i].dropped)
            continue;
        keys[i] = JsonQuote(list[i].key);
        longest = std::max(longest, keys[i].size());
        lastWritten = i;
    }
    std::string out = "{\r\n";
    for (size_t i = 0; i < list.size(); ++i)
    {
        if (list[i].dropped)
            continue;
        const std::string& value = list[i].value;
        out += "  ";
        out += keys[i];
        out += ": ";
        // Aligns the values by the byte length of the quoted keys: next to "long" with 6 bytes,
        // "a" with 3 gets three extra blanks. The difference can't go below zero, as the longest
        // key was taken from the same entries.
        out.append(longest - keys[i].size(), ' ');
        out += WrittenBare(value) ? value : JsonQuote(value);
        // JSON allows no comma after the last member.
        if (i != lastWritten)
            out += ',';
        out += "\r\n";
    }
    return out + "}\r\n";
}

std::string StringTableWriteCsv(const StringTableList& list)
{
    std::string out;
    for (const StringTableFileEntry& entry : list)
    {
        if (entry.dropped)
            continue;
        // Key "a;b" with value "x;y" gives the line a\;b;x;y, which the reader splits at the
        // second semicolon.
        out += CsvEscape(entry.key, true);
        out += ';';
        out += CsvEscape(entry.value, false);
        out += "\r\n";
    }
    return out;
}

void StringTableSort(StringTableList& list)
{
    // Stability matters for keys that are equal or differ only in ASCII case: they keep their file
    // order, so repeated runs give the same output.
    std::stable_sort(list.begin(), list.end(), KeyLess);
}

// Marks entries instead of erasing them, so the list keeps its size and order and the writers do
// the filtering. Keys found only in the base leave no trace in the result.
void StringTableDiff(const StringTableList& base, StringTableList& list, bool keep)
{
    for (StringTableFileEntry& entry : list)
    {
        // Searches the base from its start for each entry, so the cost grows with the product of
        // both sizes. The match is case-sensitive, and with repeated keys in the base the first
        // one decides.
        const auto found = std::find_if(base.begin(), base.end(),
                                        [&](const StringTableFileEntry& b) { return b.key == entry.key; });
        // A known key stays only if its value differs; an unknown key stays only with keep. With
        // base a=1, b=2 and list a=1, b=3, c=4, entry a is dropped, b stays, and c depends on
        // keep.
        const bool changed = found != base.end() ? found->value != entry.value : keep;
        if (!changed)
        {
            // The key is left in place and only the value is emptied. An entry that was already
            // dropped isn't brought back here.
            entry.dropped = true;
            entry.value.clear();
        }
    }
}
