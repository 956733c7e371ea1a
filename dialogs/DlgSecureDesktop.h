// The dimmed screen behind a dialog that asks for secrets: the value that
// callers configure, and the darkening of a captured screen picture.
//
// Only the low 16 bits of a value count: 0xFF00 or more means no dimmed
// background; otherwise bits 8-15 are the darkening in percent, 67 when
// they are 0.  The picture is 32-bit pixels in blue, green, red, fourth
// byte order; each colour byte becomes byte x (100 - p) / 100 and the
// fourth byte 0.
#pragma once

#include <cstddef>
#include <cstdint>

// The darkening of a value in percent into *percent (at most 100); false
// when the value asks for no dimmed background.
bool DlgSecureDesktopDimPercent(uint32_t value, uint32_t* percent);

// Darkens count pixels (4 bytes each) in place by percent (more than 100
// counts as 100).
void DlgDimPixels(uint8_t* pixels, size_t count, uint32_t percent);
