// Numbers read from and written to text: decimal and "0x" hexadecimal
// parsing as configuration values, command lines and card data give them,
// fixed-width hex, decimal digits into small buffers, the length-prefixed BCD
// fields of card data and big decimal numbers as packed binary.
//
// A "0x" prefix is recognised in either case ("0x" or "0X").
#pragma once

#include <cstddef>
#include <cstdint>

// A text of three or more characters beginning with "0x": the hex digits up
// to the first other character (an odd count reads as if led by a 0), the
// low 32 bits kept.  Otherwise an optional '-' and the decimal digits up to
// the first other character, wrapping around in 32 bits.  0 for null.
int32_t StrToInt(const char* text);

// Within the first length characters (or up to the terminator): an optional
// "0x" selects hexadecimal; the digits are accumulated and every other
// character skipped; wraps around in 64 bits.
uint64_t StrToIntN(const char* text, size_t length);

// Within the first length characters: an optional '-', an optional "0x",
// then decimal (or hex) digits up to the first other character; wraps around
// in 64 bits.
int64_t StrToIntSigned(const char* text, size_t length);

// The decimal value of the digits among the count characters from start
// (other characters skipped); 0 when the text is shorter than start + count.
uint64_t StrDigitsValue(const char* text, size_t start, size_t count);

// True when each of the count characters is a decimal digit 0 to 9.
bool AllDecimalDigits(const char* text, size_t count);

// The value of count decimal digits, checked beforehand by AllDecimalDigits
// (count small enough for an int).
int DecimalDigitsValue(const char* text, size_t count);

// The decimal digits of the number into out, terminated.  A buffer that is
// too short receives the lowest size - 1 digits and the result is false:
// true only when the whole number was written.
bool UIntToDecimal(uint64_t number, char* out, size_t size);

// The 8 upper-case hex digits of the number and a terminator into out.
void HexFromUint32(uint32_t number, char out[9]);

// An optional "0x", then up to 16 hex digits up to the first other
// character, as a 64-bit number.  0 for null.
uint64_t HexToUint64(const char* text);

// Length-prefixed BCD field: byte 0 holds the digit count n (at most 99) as
// two BCD digits, the n digits follow two a byte, high nibble first, an odd
// count padded with a 0xF (or 0x0) nibble, and every byte after the digits is
// 0xFF (or 0x00).

// 1 when the field is a valid length-prefixed BCD field whose digits all lie
// inside the field and are 0 to 9, else 0.
int BcdDigitCount(const uint8_t* field, size_t fieldLength);

// The field's digits as ASCII into out, terminated, and their count; -1 when
// the field is not valid or the count is not below size.
int64_t BcdToString(const uint8_t* field, size_t fieldLength, char* out, size_t size);

// Writes count digits as a length-prefixed BCD field into field (first filled
// with 0xFF); 0, or -1 when count >= 100, fieldSize < (count + 1) / 2 + 1 or
// a character is not a digit (the field is then untouched).
int BcdFromString(const char* digits, size_t count, uint8_t* field, size_t fieldSize);

// The big-endian binary value of a decimal number of any length as a new
// malloc block (leading zero bytes removed; zero is one 0x00 byte) and its
// length in *length.  Null (and 0) for null, an empty text, a character that
// is not a digit, or a failed allocation.
uint8_t* DecimalToPacked(const char* text, size_t* length);
