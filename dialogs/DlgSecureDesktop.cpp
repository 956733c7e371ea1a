/*
 * Darkens a picture of the screen and shows it as a wall behind a PIN dialog.
 * HelperBeginSecureDesktop decodes the value, captures and dims the screen and opens the wall;
 * HelperEndSecureDesktop takes it down. The record made by the first belongs to the caller until
 * it is passed to the second.
 */
#include "dialogs/DlgSecureDesktop.h"

#include "foundation/trace/Trace.h"
#include "platform/UiWall.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr uint32_t kNoBackground = 0xFF00;
constexpr uint32_t kDefaultPercent = 67;

} // namespace

// 0x3200 gives 50, 0xC800 (200) is capped to 100, and 0x0032 gives 67, since its bits 8-15 are 0.
bool DlgSecureDesktopDimPercent(uint32_t value, uint32_t* percent)
{
    const uint32_t low = value & 0xFFFF;
    if (low >= kNoBackground)
        return false;
    const uint32_t bits = low >> 8;
    if (percent)
        *percent = std::min<uint32_t>(bits ? bits : kDefaultPercent, 100);
    return true;
}

void DlgDimPixels(uint8_t* pixels, size_t count, uint32_t percent)
{
    if (!pixels)
        return;
    // At 67 percent keep is 33, so a colour byte of 200 becomes 200 * 33 / 100 = 66, rounded down.
    const uint32_t keep = 100 - std::min<uint32_t>(percent, 100);
    for (size_t i = 0; i < count; ++i)
    {
        uint8_t* pixel = pixels + 4 * i;
        for (int colour = 0; colour < 3; ++colour)
            pixel[colour] = static_cast<uint8_t>(pixel[colour] * keep / 100);
        pixel[3] = 0;
    }
}

bool DlgCaptureScreenDimmed(uint32_t percent, std::vector<uint32_t>& pixels, int32_t& width, int32_t& height)
{
    if (!UiCaptureScreen(pixels, width, height))
        return false;
    DlgDimPixels(reinterpret_cast<uint8_t*>(pixels.data()), pixels.size(), percent);
    return true;
}

bool HelperBeginSecureDesktop(DlgSecureDesktopRecord** record, uint32_t value)
{
    if (!record)
        return false;
    *record = nullptr;
    DlgSecureDesktopRecord* begun = nullptr;
    try
    {
        begun = new DlgSecureDesktopRecord;
        uint32_t percent = 0;
        // A failed capture is only traced, as the wall can do without the picture; only a failed
        // Open gives up.
        if (DlgSecureDesktopDimPercent(value, &percent) &&
            !DlgCaptureScreenDimmed(percent, begun->picture, begun->width, begun->height))
            TraceWrite("Helper - Screen not captured, plain wall");
        const bool shown = begun->wall.Open(begun->picture, begun->width, begun->height);
        // The window holds its own copy of the picture.
        begun->picture.clear();
        begun->picture.shrink_to_fit();
        TraceWrite("Helper - Begin dimmed screen (no private desktop) %s", shown ? "OK" : "FAILED");
        if (!shown)
        {
            delete begun;
            return false;
        }
    }
    catch (...)
    {
        TraceWrite("Helper - Begin dimmed screen (no private desktop) FAILED");
        delete begun;
        return false;
    }
    *record = begun;
    return true;
}

void HelperEndSecureDesktop(DlgSecureDesktopRecord** record)
{
    if (!record || !*record)
        return;
    // The wall is part of the record, so it has to quit before the record is deleted.
    DlgWallQuit(&(*record)->wall);
    delete *record;
    *record = nullptr;
    TraceWrite("Helper - End dimmed screen done");
}

uint32_t DlgSecureDesktopFromEnvironment()
{
    const char* text = std::getenv(DLG_WALL_VARIABLE);
    return text && *text ? static_cast<uint32_t>(std::strtoul(text, nullptr, 0)) : 0;
}
