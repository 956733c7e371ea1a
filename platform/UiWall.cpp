/*
 * Opens, grabs and closes the wall through whichever backend UiActiveBackend returns, and supplies
 * the headless operations that take the place of a real screen. UiCaptureScreen, UiWallOpen and
 * UiWallClose look the backend up on each call and check an operation for null before using it.
 * The headless open and close append to one shared event list under its lock; UiScriptWallEvents
 * copies that list out and UiScriptWallReset empties it. A handle from UiWallOpen goes back to
 * UiWallClose, which ignores 0.
 */
#include "platform/UiWall.h"

#include "platform/UiBackend.h"
#include "platform/UiDialogState.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace
{

struct WallRecord
{
    std::mutex lock;
    std::vector<std::string> events;
    // Starts at 1 because 0 means no wall. A reset clears only the events, so handle numbers are
    // not reused.
    uintptr_t next = 1;
};

WallRecord& Record()
{
    static WallRecord* record = new WallRecord;
    return *record;
}

} // namespace

// The headless backend's operations (UiHeadless.cpp takes them).
bool UiHeadlessCaptureScreen(uint32_t** pixels, int32_t* width, int32_t* height)
{
    static const uint32_t kPicture[8] = {0xFFFFFFFF, 0xFF000000, 0xFFC86407, 0xFF808080,
                                         0xFF808080, 0xFF808080, 0xFF808080, 0xFF808080};
    *pixels = static_cast<uint32_t*>(std::malloc(sizeof kPicture));
    if (!*pixels)
        return false;
    std::memcpy(*pixels, kPicture, sizeof kPicture);
    *width = 4;
    *height = 2;
    return true;
}

uintptr_t UiHeadlessWallOpen(const uint32_t* pixels, int32_t width, int32_t height)
{
    WallRecord& record = Record();
    std::lock_guard<std::mutex> hold(record.lock);
    record.events.push_back(pixels ? "open " + std::to_string(width) + "x" + std::to_string(height)
                                   : std::string("open plain"));
    return record.next++;
}

bool UiHeadlessWallGrab(uintptr_t wall)
{
    return wall != 0;
}

void UiHeadlessWallClose(uintptr_t)
{
    WallRecord& record = Record();
    std::lock_guard<std::mutex> hold(record.lock);
    record.events.push_back("close");
}

bool UiCaptureScreen(std::vector<uint32_t>& pixels, int32_t& width, int32_t& height)
{
    pixels.clear();
    width = height = 0;
    const UiBackend* backend = UiActiveBackend();
    uint32_t* block = nullptr;
    // The block comes from malloc in the backend and is freed on both paths; free accepts the null
    // of a backend that wrote nothing.
    if (!backend || !backend->captureScreen || !backend->captureScreen(&block, &width, &height) || !block ||
        width <= 0 || height <= 0)
    {
        std::free(block);
        return false;
    }
    pixels.assign(block, block + size_t(width) * size_t(height));
    std::free(block);
    return true;
}

uintptr_t UiWallOpen(const std::vector<uint32_t>& pixels, int32_t width, int32_t height, bool grab)
{
    const UiBackend* backend = UiActiveBackend();
    if (!backend || !backend->wallOpen || !backend->wallClose)
        return 0;
    // A size that does not match the pixel count gives a plain wall: 4 x 2 needs exactly 8 pixels.
    const bool picture = !pixels.empty() && size_t(width) * size_t(height) == pixels.size();
    const uintptr_t wall = backend->wallOpen(picture ? pixels.data() : nullptr, width, height);
    if (!wall)
        return 0;
    // wallClose was required above because a refused grab must take the wall down again.
    if (grab && !(backend->wallGrab && backend->wallGrab(wall)))
    {
        backend->wallClose(wall);
        return 0;
    }
    return wall;
}

void UiWallClose(uintptr_t wall)
{
    const UiBackend* backend = UiActiveBackend();
    if (wall && backend && backend->wallClose)
        backend->wallClose(wall);
}

std::vector<std::string> UiScriptWallEvents()
{
    WallRecord& record = Record();
    std::lock_guard<std::mutex> hold(record.lock);
    return record.events;
}

void UiScriptWallReset()
{
    WallRecord& record = Record();
    std::lock_guard<std::mutex> hold(record.lock);
    record.events.clear();
}
