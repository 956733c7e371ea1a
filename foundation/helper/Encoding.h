// Hexadecimal text, Base64 (RFC 4648 alphabet, '=' padding, plain and in
// 64-character CR LF lines) and percent-encoding for URLs and forms.
//
// Functions write into caller buffers (with their size in bytes) or hand out
// new malloc blocks that the caller releases with free().
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Hexadecimal --------------------------------------------------------

// The value of one hex digit (either case), or -1.
int HexDigitValue(char c);

// The byte that two hex digits denote; a character that is no hex digit
// counts as 0.
uint8_t HexPairToByte(char high, char low);

// Upper-case hex of the bytes into out: -1 when size < 2 * count, else the
// digits, terminated when there is room; 2 * count.
int64_t HexEncode(const void* bytes, size_t count, char* out, size_t size);

// Decodes hex text of the given length into out: a leading "0x" is skipped
// (when the length exceeds 2), every character that is no hex digit is
// dropped (so "0a:1b" and "0a 1b" read as 0A 1B), an odd last digit is
// ignored.  -1 when out is too small, else the byte count.
int64_t HexDecode(const char* text, size_t length, void* out, size_t size);

// Decodes exactly count characters of hex text (no prefix, no separators)
// into out, front to back: -1 when count is odd or size < count / 2 (before
// anything is written) or at the first character that is no hex digit (the
// bytes before it are written); else count / 2.
int64_t HexDecodeStrict(const char* text, size_t count, void* out, size_t size);

// A new text of 2 * count upper-case hex digits; null when the allocation
// fails.
char* HexFromBytes(const void* bytes, size_t count);

// Decodes "0x"-prefixed hex text, or any other text as Base64, into a new
// block (terminated by an extra zero byte behind *count bytes).  False, with
// null and 0, for a null text, a text that gives no bytes, or a failed
// allocation.
bool DecodeHexOrBase64(const char* text, uint8_t** out, size_t* count);

// ---- Base64 -------------------------------------------------------------

// Length of the Base64 text of count bytes, without terminator.
constexpr size_t Base64EncodedLength(size_t count)
{
    return (count + 2) / 3 * 4;
}

// The Base64 text into out: -1 when size <= Base64EncodedLength(count), else
// the text, terminated; its length.
int64_t Base64Encode(char* out, size_t size, const void* bytes, size_t count);

// The Base64 text in a new block in *out; its length, or -1 (and null) when
// the allocation fails.
int64_t Base64EncodeAlloc(char** out, const void* bytes, size_t count);

// The Base64 text as a new block; null for 0 bytes or a failed allocation.
char* Base64EncodeToString(const void* bytes, size_t count);

// The Base64 text in a new block with CR LF after every 64 characters and at
// its end (no bytes give an empty text); its length, or -1 (and null).
int64_t Base64EncodeLines(char** out, const void* bytes, size_t count);

// Tolerant decoding of Base64 text of the given length into out.  A text that
// begins with '-' is taken as PEM armour: the first line is skipped and the
// data end at the next '-'.  Characters outside the alphabet (line ends,
// blanks, padding) are dropped and leftover bits at the end ignored.  The
// byte count, or -1 when out is too small.
int64_t Base64Decode(void* out, size_t size, const char* text, size_t length);

// Decodes into *block, which the caller allocated (malloc) with length + 1
// bytes, and terminates the bytes.  The count; on failure *block is freed,
// set to null and the result is -1.
int64_t Base64DecodeString(char** block, const char* text, size_t length);

// ---- Percent-encoding ---------------------------------------------------

// A new text in which every byte other than 0-9, A-Z, a-z and '_' is '%' and
// two upper-case hex digits; its length, or -1 (and null) when the
// allocation fails.
int64_t PercentEncode(char** out, const void* bytes, size_t count);

// The same with only the bytes of 0x80 and above encoded.
int64_t PercentEncodeHigh(char** out, const void* bytes, size_t count);

// The text converted to UTF-8 and percent-encoded, written back when it is
// shorter than size; true when it was written back.
bool PercentEncodeInPlace(char* text, size_t size);

// Decodes percent escapes: '%' and two hex digits give that byte, '+' gives a
// blank, every other character (a lone '%' too) is copied.  The result goes
// into buffer when one is given (it needs strlen(text) + 1 bytes, and may be
// the text itself), else into a new block; *out points at it.  The length, or
// -1 (and null) when the allocation fails.
int64_t PercentDecode(char** out, const char* text, char* buffer);

// The same into a new block, with only the escapes decoded: a '+' stays a
// '+' (values that are no form text, such as Base64, keep theirs).
int64_t PercentDecodeEscapes(char** out, const char* text);

// Decodes the text's escapes from its UTF-8 form and back to the ANSI code
// page, written over the text when shorter than size; the text's length.
int64_t PercentDecodeInPlace(char* text, size_t size);
