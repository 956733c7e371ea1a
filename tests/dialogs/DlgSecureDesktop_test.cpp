// The dim rule of the secure-desktop value and the darkening of a captured
// picture, on pixel buffers.
#include "dialogs/DlgSecureDesktop.h"

#include <gtest/gtest.h>

#include <vector>

TEST(DlgSecureDesktop, TheValueGivesTheDarkeningAndThePixelsFollowIt)
{
    const struct
    {
        uint32_t value;
        bool dimmed;
        uint32_t percent;
        // A white pixel and a (200, 100, 7) pixel after the darkening.
        uint8_t white;
        uint8_t colours[3];
    } cases[] = {
        {0x3200, true, 50, 127, {100, 50, 3}},
        {1, true, 67, 84, {66, 33, 2}},
        {0, true, 67, 84, {66, 33, 2}},
        {0xFF, true, 67, 84, {66, 33, 2}},
        {0x9600, true, 100, 0, {0, 0, 0}}, // 150 percent is black
        {0x6400, true, 100, 0, {0, 0, 0}},
        {0x0A00, true, 10, 229, {180, 90, 6}},
        {0xFEFF, true, 100, 0, {0, 0, 0}},
        {0xFF00, false, 0, 0, {0, 0, 0}},
        {0xFFFF, false, 0, 0, {0, 0, 0}},
        {0x12343200, true, 50, 127, {100, 50, 3}}, // only the low 16 bits count
        {0x1234FF00, false, 0, 0, {0, 0, 0}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.value);
        uint32_t percent = 999;
        ASSERT_EQ(DlgSecureDesktopDimPercent(c.value, &percent), c.dimmed);
        if (!c.dimmed)
            continue;
        EXPECT_EQ(percent, c.percent);
        std::vector<uint8_t> pixels = {255, 255, 255, 255, 200, 100, 7, 0x80};
        DlgDimPixels(pixels.data(), 2, percent);
        EXPECT_EQ(pixels, (std::vector<uint8_t>{c.white, c.white, c.white, 0, c.colours[0], c.colours[1],
                                                c.colours[2], 0}));
    }
    // More than 100 percent handed straight in is black too.
    std::vector<uint8_t> pixel = {9, 99, 255, 1};
    DlgDimPixels(pixel.data(), 1, 150);
    EXPECT_EQ(pixel, (std::vector<uint8_t>{0, 0, 0, 0}));
}
