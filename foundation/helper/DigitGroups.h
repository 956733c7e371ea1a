// Long numbers for display: card and serial numbers grouped with blanks, and
// random numbers carrying a Luhn check digit.
#pragma once

#include <cstddef>
#include <cstdint>

// Inserts blanks into a number text in place, by its length L and the
// buffer size S: L 7 to 9 (S >= 10) in threes from the right; L 15 (S >= 18)
// in fives; L 19 (S >= 24) as 4, 4, 3, 4, 4; otherwise, when L + L/4 < S, a
// blank after every fourth character.  Texts that do not fit stay unchanged.
void HelperGroupDigits(char* text, size_t size);

// The Luhn check digit ('0' to '9') of count ASCII digits; 0 when a
// character is not a digit.
char LuhnCheckDigit(const char* digits, size_t count);
// True when the last of count digits is the Luhn check digit of the others.
bool LuhnIsValid(const char* digits, size_t count);

// Writes 15 random digits and their Luhn check digit into 16 bytes (no
// terminator).  Random bytes are drawn 8 at a time and the ASCII digits among
// them kept.  False when the random source fails (the buffer is then unusable).
bool GenerateRandomLuhnNumber(char* buffer);

// The random source of GenerateRandomLuhnNumber; default: the system's
// generator.  Tests install their own; null restores it.
typedef bool (*LuhnRandomFunction)(uint8_t* out, size_t length);
void HelperSetLuhnRandomFunction(LuhnRandomFunction function);
