// The JSON of the signing service: a writer of flat objects and string
// arrays in the service's own layout (CR LF line ends, two blanks of
// indentation) and a minimal reader of request objects (no library: the
// service reads six known fields and one nested object of string arrays).
//
// The writer writes a value bare when it is an array text (begins with
// '['), a non-empty run of the digits 0-9, or exactly "true" or "false";
// any other value goes between double quotes with '"', '\' and the control
// characters escaped.
//
// The reader takes an object as pairs of a quoted name (at most 31
// characters), a colon and a value: a string up to the next double quote
// (no escape sequences), an array up to the first ']', an object up to the
// first '}' (one level of nesting), or a bare token up to a blank, a comma
// or '}'.  A name longer than 31 characters, a string, array or object left
// open, a missing colon or a missing end of the object make it invalid, and
// so does a wanted name that appears twice.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

using ScsJsonPairs = std::vector<std::pair<std::string, std::string>>;

// Longest name the reader accepts, in characters.
constexpr size_t kScsJsonNameMost = 31;

// "{", a line per pair ("  \"name\": value" and a comma but after the last),
// "}" without a line end.
std::string ScsJsonWriteObject(const ScsJsonPairs& pairs);
// "[", a line per item ("    \"item\"" and a comma but after the last),
// "  ]"; an empty list gives the empty text (no array).
std::string ScsJsonWriteArray(const std::vector<std::string>& items);
// The text between double quotes, escaped as JSON strings are.
std::string ScsJsonQuote(const std::string& value);

// One field the reader looks for: its value text is kept when found.
struct ScsJsonField
{
    const char* name;
    std::string value;
    bool found = false;
};

// Reads the object of the text; names are matched ignoring ASCII letter
// case, unknown names skipped.  False for an invalid object (the fields
// then hold what was read up to the fault).
bool ScsJsonReadObject(const char* text, size_t length, ScsJsonField* fields, size_t count);
// Every text between a pair of double quotes, in order (the items of an
// array text).
std::vector<std::string> ScsJsonReadStrings(const std::string& text);
