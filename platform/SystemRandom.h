// Random bytes straight from the operating system's generator.
#pragma once

#include <cstddef>
#include <cstdint>

// Fills length bytes from getrandom; false when the system gives none.
bool SystemRandomFill(uint8_t* out, size_t length);
