// Environment strings in the Windows manner: "%NAME%" stands for the value of
// the environment variable NAME.
#pragma once

#include <cstdint>

// Copies source into destination with every "%NAME%" of a set variable
// replaced by its value; names of unset variables, empty names and a lone
// "%" are kept as they are.  Returns the size of the result with its
// terminator; the result is stored only when that fits in size (otherwise
// destination holds an empty text when size > 0).  0 for a null source.
uint32_t ExpandEnvironmentStrings(const char* source, char* destination, uint32_t size);
