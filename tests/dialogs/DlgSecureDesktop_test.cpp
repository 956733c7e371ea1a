// The dim rule of the secure-desktop value and the darkening of a captured
// picture, on pixel buffers; the begin and end of the wall on the headless
// backend, and without any backend.
#include "dialogs/DlgSecureDesktop.h"
#include "platform/UiDialogScript.h"
#include "platform/UiWall.h"
#include "platform/support/TestEnvironment.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <string>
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

// The wall on the headless backend, whose capture is a 4 x 2 test picture.
TEST(DlgSecureDesktop, BeginShowsTheDimmedWallAndEndClosesIt)
{
    UiScriptUseHeadless(true);
    UiScriptWallReset();
    std::vector<uint32_t> pixels;
    int32_t width = 0, height = 0;
    ASSERT_TRUE(DlgCaptureScreenDimmed(50, pixels, width, height));
    ASSERT_EQ(pixels.size(), 8u);
    EXPECT_EQ(width, 4);
    // White and (200, 100, 7) at half; the fourth byte 0.
    EXPECT_EQ(pixels[0], 0x007F7F7Fu);
    EXPECT_EQ(pixels[1], 0x00000000u);
    EXPECT_EQ(pixels[2], 0x00643203u);

    TraceCapture trace;
    DlgSecureDesktopRecord* record = nullptr;
    ASSERT_TRUE(HelperBeginSecureDesktop(&record, 0x3200));
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(record->wall.IsOpen());
    EXPECT_TRUE(record->picture.empty()) << "the picture is freed once the wall holds it";
    HelperEndSecureDesktop(&record);
    EXPECT_EQ(record, nullptr);
    HelperEndSecureDesktop(&record);
    ASSERT_TRUE(HelperBeginSecureDesktop(&record, 0xFF00));
    HelperEndSecureDesktop(&record);
    EXPECT_EQ(UiScriptWallEvents(), (std::vector<std::string>{"open 4x2", "close", "open plain", "close"}));
    EXPECT_TRUE(trace.Contains("Helper - Begin dimmed screen (no private desktop) OK"));
    EXPECT_TRUE(trace.Contains("Helper - End dimmed screen done"));
    EXPECT_FALSE(trace.Contains("secure desktop"));
    UiScriptWallReset();
    UiScriptUseHeadless(false);
}

TEST(DlgSecureDesktop, WithoutABackendBeginFailsAndSaysSo)
{
    ScopedEnvironment environment;
    environment.Set("UVN_UI", "none");
    UiScriptUseHeadless(false);
    if (UiDialogsAvailable())
        GTEST_SKIP() << "this process already shows dialogs on a display";
    TraceCapture trace;
    DlgSecureDesktopRecord* record = reinterpret_cast<DlgSecureDesktopRecord*>(1);
    EXPECT_FALSE(HelperBeginSecureDesktop(&record, 1));
    EXPECT_EQ(record, nullptr);
    EXPECT_TRUE(trace.Contains("Helper - Begin dimmed screen (no private desktop) FAILED"));
}
