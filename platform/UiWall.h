// The dimmed wall behind a dialog that asks for secrets, on the active
// dialog backend: a capture of the screen, a full-screen window showing a
// picture with a keyboard and pointer grab, and its end.  Linux has no
// private input desktop: the wall keeps input to this process's dialogs
// while it shows, but it is no isolation from other programs of the
// display.
//
// The headless backend records each open and close and captures a test
// picture of 4 x 2 pixels: white, black, (200, 100, 7), and the rest grey
// 0x808080.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// BGRA pixels of the whole screen; false when there is no backend or it
// cannot read the screen.
bool UiCaptureScreen(std::vector<uint32_t>& pixels, int32_t& width, int32_t& height);

// Opens the wall with the picture (empty: a plain wall) and, with grab,
// grabs the input; 0 when the wall or the grab could not be made (nothing
// is left open then).
uintptr_t UiWallOpen(const std::vector<uint32_t>& pixels, int32_t width, int32_t height, bool grab);
void UiWallClose(uintptr_t wall);

// The headless record: "open WxH" / "open plain", "close".
std::vector<std::string> UiScriptWallEvents();
void UiScriptWallReset();
