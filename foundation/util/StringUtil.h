// Small text primitives used throughout the code base: bounded copies,
// comparisons with and without letter case, searches, and the in-place
// editing helpers for NUL-terminated 8-bit texts in caller buffers.
//
// Letter-case folding here is A to Z only; no other characters are folded,
// so the results do not depend on the process locale.  Every helper that
// writes into a buffer of a given size never writes past it.
#pragma once

#include <cstddef>
#include <cstdint>

// Copies src (null counts as empty) into dst and returns dst.  No bound: the
// caller guarantees the room.
char* StrCopy(char* dst, const char* src);
// Copies at most n characters and always terminates: dst holds n + 1 bytes.
char* StrCopyN(char* dst, const char* src, size_t n);

// Byte-wise comparisons; a null text counts as empty and on a common prefix
// the shorter text is smaller.  Result negative, 0 or positive.
int StrCompare(const char* a, const char* b);
int StrCompareN(const char* a, const char* b, size_t n);
// As above with A-Z folded to a-z: the difference of the first differing
// folded characters, else -1, 0 or 1 by length.
int StrCompareNoCase(const char* a, const char* b);
int StrCompareNoCaseN(const char* a, const char* b, size_t n);

// Last occurrence of a character, or null.
const char* StrFindLastChar(const char* text, char c);
char* StrFindLastChar(char* text, char c);
// First occurrence of a pattern (exact bytes), or null; an empty pattern
// matches at the start.
const char* StrFind(const char* text, const char* pattern);
char* StrFind(char* text, const char* pattern);
// First occurrence of a pattern with A-Z folded, or null.
const char* StrFindNoCase(const char* text, const char* pattern);
char* StrFindNoCase(char* text, const char* pattern);

// Encloses a text that holds a blank and no quote in double quotes when the
// result fits in size bytes.  False only when quoting was needed and did not fit.
bool StrQuoteIfNeeded(char* text, size_t size);
// Replaces every occurrence of oldText by newText (null = empty), exact bytes.
// Replacing stops once one more replacement would not fit in size bytes; the
// search goes on after each inserted text, so a newText holding oldText does
// not loop.  An empty oldText replaces nothing.
void StrReplaceAll(char* text, size_t size, const char* oldText, const char* newText);
// The same with A-Z folded when searching.
void StrReplaceNoCase(char* text, size_t size, const char* oldText, const char* newText);
// Removes in place every character that occurs in set.
void StrRemoveChars(char* text, const char* set);

// Copies the n-th field (from 0) of a text split at separator into buffer,
// at most size - 1 characters.  Returns the number of characters copied: 0
// past the last field or for an empty field (the buffer is then empty).
size_t StrGetField(const char* text, char separator, size_t n, char* buffer, size_t size);
// The n-th ";"-field of a UTF-16 text; size counts char16_t units.
size_t WideStrGetField(const char16_t* text, size_t n, char16_t* buffer, size_t size);

// True when text matches pattern, "*" standing for any run of characters
// (case-sensitive).  "*" alone matches everything.
bool StrMatchWildcard(const char* text, const char* pattern);

// Makes the text end in a path separator.  Paths on Linux use "/", so "/" is
// appended; a text that already ends in "/" or "\" (separators read from
// configuration) counts as having one.  True when the text ends in a
// separator afterwards, false when the "/" did not fit.
bool StrAddBackslash(char* text, size_t size);
// Appends addition when the whole result fits in size bytes; true when appended.
bool StrAppend(char* text, size_t size, const char* addition);
// Appends 8 upper-case hexadecimal digits of value when size > 8 and they
// fit; true when appended.
bool StrAppendHex32(char* text, size_t size, uint32_t value);

// Reverses the byte order of n bytes in place (little- to big-endian numbers
// and back); returns buffer.
void* ReverseBytes(void* buffer, size_t n);
