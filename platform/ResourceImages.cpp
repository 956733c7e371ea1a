#include "platform/ResourceImages.h"

#include <atomic>
#include <cstddef>
#include <mutex>

namespace
{

// The images of the module: runs of consecutive ids of one type.
struct Run
{
    uint32_t type;
    uint32_t first;
    uint32_t last;
};
constexpr Run kRuns[] = {
    {RESOURCE_TYPE_BITMAP, 161, 161},     {RESOURCE_TYPE_GROUP_ICON, 110, 110},
    {RESOURCE_TYPE_GROUP_ICON, 116, 116}, {RESOURCE_TYPE_GROUP_ICON, 127, 128},
    {RESOURCE_TYPE_GROUP_ICON, 140, 147}, {RESOURCE_TYPE_GROUP_ICON, 150, 157},
    {RESOURCE_TYPE_GROUP_ICON, 173, 180},
};
constexpr uint32_t kIconSizes[] = {16, 32, 48, 64};
constexpr size_t kIconSizeCount = sizeof kIconSizes / sizeof kIconSizes[0];

constexpr size_t ImagesPerId(uint32_t type)
{
    return type == RESOURCE_TYPE_BITMAP ? 1 : kIconSizeCount;
}

constexpr size_t PixelsPerId(uint32_t type)
{
    if (type == RESOURCE_TYPE_BITMAP)
        return RESOURCE_BITMAP_WIDTH * RESOURCE_BITMAP_HEIGHT;
    size_t pixels = 0;
    for (uint32_t size : kIconSizes)
        pixels += size * size;
    return pixels;
}

constexpr size_t CountImages()
{
    size_t count = 0;
    for (const Run& run : kRuns)
        count += (run.last - run.first + 1) * ImagesPerId(run.type);
    return count;
}

constexpr size_t CountPixels()
{
    size_t count = 0;
    for (const Run& run : kRuns)
        count += (run.last - run.first + 1) * PixelsPerId(run.type);
    return count;
}

constexpr size_t kImageCount = CountImages();
constexpr size_t kPixelCount = CountPixels();

// Drawn on first use, never changed afterwards.  Static storage: nothing to
// free, and only the pages of images that were asked for are touched.
uint32_t g_pixels[kPixelCount];
ResourceImage g_images[kImageCount];
std::atomic<bool> g_drawn[kImageCount];
std::mutex g_drawLock;

// The colour of an id: the red part alone differs for every id below 256.
uint32_t FaceColour(uint32_t id)
{
    const uint32_t red = (id * 37u) & 0xFF;
    const uint32_t green = (id * 101u + 80u) & 0xFF;
    const uint32_t blue = (id * 59u + 160u) & 0xFF;
    return 0xFF000000u | red << 16 | green << 8 | blue;
}

// Eight horizontal bands, the top one for bit 7 of the id: a set bit's band
// is drawn in white (black on a light face).  Icons keep a round face on a
// transparent square.
void Draw(uint32_t type, uint32_t id, uint32_t width, uint32_t height, uint32_t* out)
{
    const uint32_t face = FaceColour(id);
    const uint32_t light = ((face >> 16) & 0xFF) + ((face >> 8) & 0xFF) + (face & 0xFF);
    const uint32_t mark = light > 384 ? 0xFF000000u : 0xFFFFFFFFu;
    for (uint32_t y = 0; y < height; ++y)
    {
        const uint32_t bit = 7 - y * 8 / height;
        const uint32_t colour = (id >> bit) & 1 ? mark : face;
        for (uint32_t x = 0; x < width; ++x)
        {
            uint32_t pixel = colour;
            if (type == RESOURCE_TYPE_GROUP_ICON)
            {
                // Centre and radius doubled, so that the test stays in integers.
                const int64_t dx = 2 * int64_t(x) + 1 - width;
                const int64_t dy = 2 * int64_t(y) + 1 - height;
                if (dx * dx + dy * dy > int64_t(width) * width)
                    pixel = 0;
            }
            out[size_t(y) * width + x] = pixel;
        }
    }
}

} // namespace

const ResourceImage* ResourceImageFind(uint32_t type, uint32_t id, uint32_t size)
{
    size_t slot = 0;
    size_t offset = 0;
    for (const Run& run : kRuns)
    {
        const size_t ids = run.last - run.first + 1;
        if (run.type != type || id < run.first || id > run.last)
        {
            slot += ids * ImagesPerId(run.type);
            offset += ids * PixelsPerId(run.type);
            continue;
        }
        slot += (id - run.first) * ImagesPerId(type);
        offset += (id - run.first) * PixelsPerId(type);
        uint32_t width = RESOURCE_BITMAP_WIDTH;
        uint32_t height = RESOURCE_BITMAP_HEIGHT;
        if (type == RESOURCE_TYPE_BITMAP)
        {
            if (size != 0)
                return nullptr;
        }
        else
        {
            size_t index = 0;
            while (index < kIconSizeCount && kIconSizes[index] != size)
            {
                offset += kIconSizes[index] * kIconSizes[index];
                ++index;
            }
            if (index == kIconSizeCount)
                return nullptr;
            slot += index;
            width = height = size;
        }
        try
        {
            if (!g_drawn[slot].load(std::memory_order_acquire))
            {
                std::lock_guard<std::mutex> lock(g_drawLock);
                if (!g_drawn[slot].load(std::memory_order_relaxed))
                {
                    Draw(type, id, width, height, g_pixels + offset);
                    g_images[slot] = {type, id, width, height, g_pixels + offset};
                    g_drawn[slot].store(true, std::memory_order_release);
                }
            }
        }
        catch (...)
        {
            return nullptr;
        }
        return &g_images[slot];
    }
    return nullptr;
}
