// Code-page conversions between the ANSI code page, UTF-8, Latin-1 and wide
// text.  Wide text is UTF-16 in char16_t.  The ANSI code page is UTF-8 on
// this platform, so conversions between the two are copies; other code pages
// (Windows-1252 card data, ISO 8859 and the like) go through iconv.
//
// New results are malloc blocks that the caller releases with free().
#pragma once

#include <cstddef>
#include <cstdint>

// Code-page numbers as the system's callers pass them.
#ifndef CP_ACP
#define CP_ACP 0u
#endif
#ifndef CP_OEMCP
#define CP_OEMCP 1u
#endif
#ifndef CP_THREAD_ACP
#define CP_THREAD_ACP 3u
#endif
#ifndef CP_UTF8
#define CP_UTF8 65001u
#endif
#ifndef CP_LATIN1
#define CP_LATIN1 28591u
#endif

// A new copy of the text in *out and its length; 0 and null for a null text
// or a failed allocation.
int64_t StrDup(const char* text, char** out);

// Copies the text into the caller's buffer, which must hold it, and
// terminates it; the length.  A null text gives an empty buffer.
int64_t CopyToBuffer(char* buffer, const char* text);

// The text of the code page as new wide text in *out; the count of UTF-16
// units.  Bytes the code page does not define become U+FFFD.  0 and null for
// a null text, an unknown code page or a failed allocation.
int64_t MultiByteToWide(uint32_t codePage, const char* text, char16_t** out);

// The wide text in the code page as a new text in *out; the byte count.  The
// result is sized from the converted text itself, so no text is lost however
// much longer it grows.  Characters the code page cannot represent become
// '?' (U+FFFD for unpaired surrogates in UTF-8).  0 and null for a null text,
// an unknown code page or a failed allocation.
int64_t WideToMultiByte(uint32_t codePage, const char16_t* text, char** out);

// Conversions between the ANSI code page and UTF-8 into a new text; the byte
// count (0 and null for null or a failed allocation).
int64_t AnsiToUtf8(const char* text, char** out);
int64_t Utf8ToAnsi(const char* text, char** out);

// The same into the caller's buffer, which must hold the result; the length.
int64_t AnsiToUtf8Buffer(char* buffer, const char* text);
int64_t Utf8ToAnsiBuffer(char* buffer, const char* text);

// The ANSI form of a UTF-8 text when it holds bytes of 0x80 and above and
// converting it to ANSI and back reproduces it exactly; otherwise an
// unchanged copy.  The length; 0 and null for null or a failed allocation.
int64_t Utf8ToAnsiIfValid(const char* text, char** out);

// A fixed-length, blank-padded UTF-8 field (a token label, a serial number)
// as ANSI text in out: trailing blanks dropped, at most size - 1 bytes, never
// ending inside a multi-byte character.  The length written.
int64_t PaddedUtf8ToAnsi(const char* field, size_t fieldLength, char* out, size_t size);

// Latin-1 (ISO 8859-1) to UTF-8 into out of size bytes.  At most the first
// 255 Latin-1 bytes are read; stops before a character that would not fit
// with the terminator.  The length written.
int64_t Latin1ToUtf8(const char* text, char* out, size_t size);

// UTF-8 to Latin-1 into out of size bytes, at most 255 bytes written.
// Characters beyond U+00FF become '?'; bytes that do not form a UTF-8
// sequence are copied as they are (so Latin-1 input passes unchanged).  The
// length written.
int64_t Utf8ToLatin1(const char* text, char* out, size_t size);
