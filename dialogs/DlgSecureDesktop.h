// The dimmed screen behind a dialog that asks for secrets: the value that
// callers configure, the darkening of a captured screen picture, and the
// begin and end of the wall.  Linux has no private input desktop: the wall
// (CDlgWall) is a full-screen window with the dimmed picture that holds the
// keyboard and pointer for this process while the dialog, made above it,
// asks; other programs of the display are not kept out by it, so the trace
// never calls it secure.
//
// Only the low 16 bits of a value count: 0xFF00 or more means no dimmed
// background; otherwise bits 8-15 are the darkening in percent, 67 when
// they are 0.  The picture is 32-bit pixels in blue, green, red, fourth
// byte order; each colour byte becomes byte x (100 - p) / 100 and the
// fourth byte 0.
#pragma once

#include "dialogs/CDlgWall.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The darkening of a value in percent into *percent (at most 100); false
// when the value asks for no dimmed background.
bool DlgSecureDesktopDimPercent(uint32_t value, uint32_t* percent);

// Darkens count pixels (4 bytes each) in place by percent (more than 100
// counts as 100).
void DlgDimPixels(uint8_t* pixels, size_t count, uint32_t percent);

// A copy of the screen darkened by percent (at most 100): BGRA pixels;
// false when the screen cannot be read.
bool DlgCaptureScreenDimmed(uint32_t percent, std::vector<uint32_t>& pixels, int32_t& width, int32_t& height);

// What lies between begin and end.
struct DlgSecureDesktopRecord
{
    std::vector<uint32_t> picture;
    int32_t width = 0, height = 0;
    CDlgWall wall;
};

// Shows the wall for the value (with the dimmed picture unless the value
// asks for none) and grabs the input: true with *record set.  False, with
// *record null and the picture freed, when the wall or the grab could not
// be made; the caller then shows its dialog without the wall.  Traces
// "Helper - Begin dimmed screen (no private desktop) OK" or "FAILED".
bool HelperBeginSecureDesktop(DlgSecureDesktopRecord** record, uint32_t value);
// Closes the wall and frees the record; *record becomes null.
void HelperEndSecureDesktop(DlgSecureDesktopRecord** record);

// The environment variable that hands a secure-desktop value to a dialog
// command in a new process, whose dialog then shows over the wall.
#define DLG_WALL_VARIABLE "UVN_UI_WALL"
// The value of that variable in this process; 0 when unset.
uint32_t DlgSecureDesktopFromEnvironment();
