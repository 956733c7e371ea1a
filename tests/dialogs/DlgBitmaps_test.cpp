// Card pictures: BMP files written by ImageMagick from pixels we chose
// (palette forms, run-length coded, 24 and 32 bits, the longer headers)
// read back to the same pixels; damaged files refused; the magenta mask;
// painting with the background left out.
#include "dialogs/DlgHelpers.h"
#include "platform/UiDialogScript.h"
#include "platform/support/TestEnvironment.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

// At 24 bits a row is 21 bytes and is padded to 24; at 8 bits it is 7 bytes padded to 8. A decoder
// that ignored the padding would shift the rows after the first.
constexpr int32_t kWidth = 7; // odd, so that rows are padded
constexpr int32_t kHeight = 5;

// The test picture with at most colours distinct colours (0xRRGGBB):
// magenta on one diagonal, other colours spread over the rest.
uint32_t PixelOf(int32_t x, int32_t y, uint32_t colours)
{
    // With 7 by 5 pixels the sums 0, 4 and 8 hit 1, 5 and 3 pixels, so 9 pixels are magenta.
    if ((x + y) % 4 == 0)
        return kDlgTransparentColour;
    // n runs from 0 to colours - 2, which leaves one colour for the magenta. colours must be at
    // least 2, or this divides by zero; with 2, n is 0 throughout.
    const uint32_t n = uint32_t(x * kHeight + y) % (colours - 1);
    // Three different multipliers make the channels differ, so swapped channels show up: n = 1
    // gives 0x255BF2.
    return (n * 37 % 256) << 16 | (n * 91 % 256) << 8 | (255 - n * 13 % 256);
}

std::vector<uint8_t> ReadAll(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes)
{
    // The temporary stream is closed at the end of the statement, so the file is complete when the
    // function returns.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

uint32_t Le32(const std::vector<uint8_t>& b, size_t at)
{
    // Reads a little-endian number, as BMP stores them. There is no length check here: the caller
    // makes sure that at + 3 lies inside the bytes.
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Fixture that draws the test picture, has ImageMagick turn it into a BMP form and compares a
// decoded bitmap with the same pixel function.
class DlgBitmaps : public ::testing::Test
{
protected:
    // The test picture written by ImageMagick with the options in the format
    // ("BMP3:" for the 40-byte header); its path.
    std::string ConvertTo(uint32_t colours, const std::string& options, const std::string& format)
    {
        // The counter gives a new name on each call, so a test can hold several pictures side by
        // side.
        const std::string out = m_folder / ("picture" + std::to_string(++m_count) + ".bmp");
        const std::string command =
            "convert " + Ppm(colours) + " " + options + " " + format + out + " 2>/dev/null";
        // Warnings of the program are hidden by the redirection, but its exit status is still
        // checked here.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return out;
    }
    std::string Ppm(uint32_t colours)
    {
        // The header of a binary PPM: the format mark, width and height, then 255 as the largest
        // channel value. The pixels follow as three bytes in the order red, green, blue.
        std::string ppm = "P6\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n255\n";
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x)
            {
                const uint32_t rgb = PixelOf(x, y, colours);
                ppm += {char(rgb >> 16), char(rgb >> 8), char(rgb)};
            }
        const std::string path = m_folder / "in.ppm";
        std::ofstream(path, std::ios::binary) << ppm;
        return path;
    }
    static void ExpectPicture(const DlgBitmap& bitmap, uint32_t colours)
    {
        ASSERT_EQ(bitmap.width, kWidth);
        ASSERT_EQ(bitmap.height, kHeight);
        // Decoded pixels carry an opaque alpha of 0xFF above the colour. The first wrong pixel
        // ends the comparison, so one fault does not print 35 messages.
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x)
                ASSERT_EQ(bitmap.At(x, y), 0xFF000000u | PixelOf(x, y, colours)) << x << "," << y;
    }

    ScopedTempFolder m_folder;
    int m_count = 0;
};

} // namespace

TEST_F(DlgBitmaps, FilesOfImageMagickReadBackToTheirPixels)
{
    struct Case
    {
        const char* what;
        uint32_t colours;
        const char* options;
        const char* format;
        uint16_t bitsPerPixel;
        // In the file 0 means uncompressed, 1 run-length coded at 8 bits and 3 channel masks.
        uint32_t compression; // as the file says, to show which form was made
        // The full table for the depth, however few colours the picture uses: 40 colours at 8 bits
        // still give 256 entries. Without a palette it is 0.
        size_t tableSize;
    };
    const Case cases[] = {
        {"8-bit palette", 40, "-type palette -compress none", "BMP3:", 8, 0, 256},
        {"8-bit palette, run-length coded", 40, "-type palette", "BMP3:", 8, 1, 256},
        {"8-bit palette, version 5 header", 40, "-type palette -compress none", "BMP:", 8, 0, 256},
        {"4-bit palette", 12, "-type palette", "BMP3:", 4, 0, 16},
        {"1-bit palette", 2, "-type palette", "BMP3:", 1, 0, 2},
        {"24 bits", 40, "-type truecolor", "BMP3:", 24, 0, 0},
        {"24 bits, version 5 header", 40, "-type truecolor", "BMP:", 24, 0, 0},
        {"32 bits with channel masks", 40, "-type truecoloralpha", "BMP:", 32, 3, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> file = ReadAll(ConvertTo(c.colours, c.options, c.format));
        // 54 bytes are the 14-byte file header plus the smallest information header used here, 40
        // bytes; the read at offset 30 needs them.
        ASSERT_GT(file.size(), 54u);
        // Makes sure that ImageMagick really wrote the intended form; otherwise a case could pass
        // without testing the decoder path it names.
        ASSERT_EQ(Le32(file, 30), c.compression);
        DlgBitmap bitmap;
        ASSERT_TRUE(DlgDecodeBmp(file.data(), file.size(), bitmap));
        EXPECT_EQ(bitmap.bitsPerPixel, c.bitsPerPixel);
        EXPECT_EQ(bitmap.colours.size(), c.tableSize);
        ExpectPicture(bitmap, c.colours);
    }
}

TEST_F(DlgBitmaps, TopDownRowsReadInTheirOrder)
{
    // The 24-bit file turned top-down: rows reversed, the height negative.
    std::vector<uint8_t> file = ReadAll(ConvertTo(40, "-type truecolor", "BMP3:"));
    // The number at offset 10 is where the pixels start. The stride rounds 21 bytes up to a
    // multiple of four: (21 + 3) / 4 * 4 = 24.
    const size_t offset = Le32(file, 10), stride = (kWidth * 3 + 3) / 4 * 4;
    std::vector<uint8_t> flipped(file.begin(), file.begin() + offset);
    // BMP rows normally run from bottom to top, so copying them last to first, padding included,
    // gives the top-down order.
    for (int32_t row = kHeight - 1; row >= 0; --row)
        flipped.insert(flipped.end(), file.begin() + offset + row * stride,
                       file.begin() + offset + (row + 1) * stride);
    // As an unsigned number -5 is 0xFFFFFFFB; the loop below writes it in little-endian order over
    // the height at offset 22.
    const uint32_t height = uint32_t(-kHeight);
    for (int i = 0; i < 4; ++i)
        flipped[22 + i] = uint8_t(height >> (8 * i));
    DlgBitmap bitmap;
    ASSERT_TRUE(DlgDecodeBmp(flipped.data(), flipped.size(), bitmap));
    ExpectPicture(bitmap, 40);
}

TEST_F(DlgBitmaps, DamagedFilesAreRefused)
{
    const std::vector<uint8_t> good = ReadAll(ConvertTo(40, "-type palette -compress none", "BMP3:"));
    const std::vector<uint8_t> rle = ReadAll(ConvertTo(40, "-type palette", "BMP3:"));
    // Takes the bytes by value, so the source file stays intact and a case differs from it only in
    // the bytes named.
    auto with = [](std::vector<uint8_t> bytes, size_t at, std::initializer_list<uint8_t> values)
    {
        std::copy(values.begin(), values.end(), bytes.begin() + at);
        return bytes;
    };
    struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // The offsets patched are those of the header fields: 10 pixel start, 14 header size, 18
    // width, 22 height, 26 planes, 28 bits per pixel. The bytes 01 10 make 0x1001 = 4097, one
    // above the limit of 4096. A height of INT32_MIN has no positive counterpart in 32 bits, so it
    // cannot simply be negated.
    const Case cases[] = {
        {"empty", {}},
        {"cut in the header", {good.begin(), good.begin() + 30}},
        {"cut in the colour table", {good.begin(), good.begin() + 300}},
        {"last pixel row cut short", {good.begin(), good.end() - 1}},
        {"run-length data cut short", {rle.begin(), rle.end() - 6}},
        {"no BM", with(good, 0, {'M', 'B'})},
        {"unknown header size", with(good, 14, {64})},
        {"two planes", with(good, 26, {2})},
        {"width 0", with(good, 18, {0, 0, 0, 0})},
        // Run-length data can stand for any size: only the limit refuses these.
        {"width past the limit", with(rle, 18, {0x01, 0x10, 0, 0})},
        {"height past the limit", with(rle, 22, {0x01, 0x10, 0, 0})},
        {"height of INT32_MIN", with(good, 22, {0, 0, 0, 0x80})},
        {"pixels past the end", with(good, 10, {0xF0, 0xFF, 0, 0})},
        {"12 bits per pixel", with(good, 28, {12})},
        {"run-length coding top-down", with(rle, 22, {0xFB, 0xFF, 0xFF, 0xFF})},
        {"garbage", std::vector<uint8_t>(600, 0xA5)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        DlgBitmap bitmap;
        // Set beforehand to show that a refused file clears the bitmap and does not leave old
        // values in it.
        bitmap.width = 3;
        EXPECT_FALSE(DlgDecodeBmp(c.bytes.data(), c.bytes.size(), bitmap));
        EXPECT_TRUE(bitmap.Empty());
        EXPECT_EQ(bitmap.width, 0);
    }
    DlgBitmap bitmap;
    // The unpatched file is still read, so the refusals above come from the damage and not from
    // the file itself.
    EXPECT_TRUE(DlgDecodeBmp(good.data(), good.size(), bitmap));
    // At the limit the run-length picture is read, the rest of it index 0.
    const std::vector<uint8_t> widest = with(rle, 18, {0x00, 0x10, 0, 0});
    ASSERT_TRUE(DlgDecodeBmp(widest.data(), widest.size(), bitmap));
    EXPECT_EQ(bitmap.width, 4096);
    // Far right of the seven coded pixels, where the data says nothing: the pixel takes colour 0
    // of the table.
    EXPECT_EQ(bitmap.At(4095, 0), 0xFF000000u | bitmap.colours[0]);
}

TEST_F(DlgBitmaps, LoadingAFileTracesAndMakesThePaletteAndRectangle)
{
    const std::string palette8 = ConvertTo(40, "-type palette -compress none", "BMP3:");
    const std::string truecolor = ConvertTo(40, "-type truecolor", "BMP3:");
    DlgBitmap bitmap;
    DlgPalette palette;
    UiRect rect{};
    {
        // The inner block limits the capture to this one load.
        TraceCapture trace;
        ASSERT_TRUE(DlgLoadBitmapFile(palette8.c_str(), bitmap, palette, rect));
        EXPECT_TRUE(trace.Contains("Dlg - Load bitmap " + palette8));
        EXPECT_TRUE(trace.Contains("Dlg - Load bitmap OK"));
    }
    ExpectPicture(bitmap, 40);
    EXPECT_EQ(rect.left, 0);
    EXPECT_EQ(rect.top, 0);
    EXPECT_EQ(rect.right, kWidth);
    EXPECT_EQ(rect.bottom, kHeight);
    // A logical palette of the colour table.
    EXPECT_EQ(palette.version, 0x300);
    EXPECT_FALSE(palette.halftone);
    // Fatal, because the comparison below walks the entries alongside the colour table and does
    // not check their length itself.
    ASSERT_EQ(palette.entries.size(), 256u);
    EXPECT_TRUE(std::equal(bitmap.colours.begin(), bitmap.colours.end(), palette.entries.begin()));

    // The same objects are used again, so the second load must replace the palette of the first
    // completely.
    ASSERT_TRUE(DlgLoadBitmapFile(truecolor.c_str(), bitmap, palette, rect));
    // A 24-bit picture has no colour table, so a halftone palette of 256 entries stands in for it.
    EXPECT_TRUE(palette.halftone);
    EXPECT_EQ(palette.entries.size(), 256u);

    // A missing or damaged file changes nothing.
    std::vector<uint8_t> cut = ReadAll(truecolor);
    // Half of the file still contains the whole header, so it is the missing pixels that make it
    // fail.
    cut.resize(cut.size() / 2);
    WriteAll(m_folder / "cut.bmp", cut);
    for (const std::string& path : {m_folder / "missing.bmp", m_folder / "cut.bmp"})
    {
        TraceCapture trace;
        EXPECT_FALSE(DlgLoadBitmapFile(path.c_str(), bitmap, palette, rect));
        EXPECT_TRUE(trace.Contains("Dlg - Load bitmap FAILED"));
    }
    // Still the values of the 24-bit picture. Unlike DlgDecodeBmp, which empties its output on
    // failure, the loader leaves the caller's objects alone.
    EXPECT_EQ(bitmap.bitsPerPixel, 24);
    EXPECT_TRUE(palette.halftone);
}

TEST_F(DlgBitmaps, MaskTakesTheMagentaPixelsWhichTurnBlack)
{
    DlgBitmap bitmap;
    const std::vector<uint8_t> file = ReadAll(ConvertTo(40, "-type truecolor", "BMP3:"));
    ASSERT_TRUE(DlgDecodeBmp(file.data(), file.size(), bitmap));
    DlgBitmapMask mask;
    // Changes both arguments: the mask is filled, and the masked pixels of the bitmap itself turn
    // black. The original magenta is gone from the bitmap afterwards.
    DlgCreateBitmapMask(bitmap, mask);
    ASSERT_EQ(mask.width, kWidth);
    ASSERT_EQ(mask.height, kHeight);
    int masked = 0;
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x)
        {
            const bool magenta = PixelOf(x, y, 40) == kDlgTransparentColour;
            EXPECT_EQ(mask.At(x, y), magenta) << x << "," << y;
            // Black but still opaque: the transparency is held by the mask alone, not by the alpha
            // of the bitmap.
            EXPECT_EQ(bitmap.At(x, y), magenta ? 0xFF000000u : 0xFF000000u | PixelOf(x, y, 40));
            masked += magenta;
        }
    // Counts the magenta pixels, so an empty mask or a test picture without magenta could not pass
    // unnoticed.
    EXPECT_EQ(masked, 9);
}

TEST_F(DlgBitmaps, PaintingLeavesTheMaskedPixelsOutAndCutsToTheRectangle)
{
    // Static, so that the tables stay valid for as long as the window made from them.
    static const UiControlTemplate controls[] = {
        {IDOK, UiControlKind::DefaultButton, 10, 40, 50, 14, "&OK", 0}};
    static const UiDialogTemplate templates[] = {{530, "Picture", 120, 60, "", 0, 0, controls, 1}};
    static const UiTemplateTable module = {templates, 1};
    UiScriptUseHeadless(true);
    // Painting needs a real window of the headless backend. Its procedure handles nothing, so all
    // that is recorded comes from the paint function.
    const UiWindow window = UiCreateDialogParam(
        &module, 530, 0, [](UiWindow, uint32_t, uintptr_t, intptr_t) -> intptr_t { return 0; }, 0);
    ASSERT_NE(window, 0u);

    DlgBitmap bitmap;
    DlgPalette palette;
    UiRect rect{};
    ASSERT_TRUE(DlgLoadBitmapFile(ConvertTo(40, "-type truecolor", "BMP3:").c_str(), bitmap, palette, rect));
    DlgBitmapMask mask;
    DlgCreateBitmapMask(bitmap, mask);
    // A rectangle one column narrower than the picture, with a brush.
    const UiRect area{20, 10, 20 + kWidth - 1, 10 + kHeight + 4};
    // The brush is passed as the colour plus one, so that 0 can mean no brush and black can still
    // be asked for.
    ASSERT_TRUE(DlgPaintTransparentBitmap(window, bitmap, mask, palette, area, 0x00336699 + 1));
    const std::vector<UiPaintOp> painted = UiGetPainted(window);
    // The order matters: the background is filled first and the picture goes over it, or the fill
    // would cover the picture.
    ASSERT_EQ(painted.size(), 2u);
    EXPECT_EQ(painted[0].kind, UiPaintKind::FillRect);
    EXPECT_EQ(painted[0].colour, 0x00336699u);
    EXPECT_EQ(painted[0].rect.left, 20);
    // The fill covers the whole rectangle down to 19, although the picture ends at 15.
    EXPECT_EQ(painted[0].rect.bottom, 10 + kHeight + 4);
    const UiPaintOp& image = painted[1];
    ASSERT_EQ(image.kind, UiPaintKind::Image);
    EXPECT_EQ(image.rect.left, 20);
    EXPECT_EQ(image.rect.top, 10);
    const int32_t width = kWidth - 1;
    EXPECT_EQ(image.rect.right - image.rect.left, width);
    // The picture is cut where the rectangle is too small but not stretched where it is larger, so
    // the height stays 5.
    EXPECT_EQ(image.rect.bottom - image.rect.top, kHeight);
    ASSERT_EQ(image.pixels.size(), size_t(width * kHeight));
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < width; ++x)
        {
            const uint32_t source = PixelOf(x, y, 40);
            // Rows are packed at the cut width of 6, not at the 7 of the source. A masked pixel is
            // 0 with alpha 0 too, so the background shows through; the others are opaque.
            EXPECT_EQ(image.pixels[y * width + x],
                      source == kDlgTransparentColour ? 0u : 0xFF000000u | source);
        }

    // No brush, no mask: the picture alone, opaque.
    ASSERT_TRUE(DlgPaintTransparentBitmap(window, bitmap, DlgBitmapMask{}, palette, rect, 0));
    const std::vector<UiPaintOp> plain = UiGetPainted(window);
    // One operation, not three: the list holds the last painting only, and without a brush there
    // is no fill.
    ASSERT_EQ(plain.size(), 1u);
    // The pixel at 0,0 was magenta and is left out in the masked painting above; without a mask it
    // is painted as opaque black.
    EXPECT_EQ(plain[0].pixels.front() >> 24, 0xFFu);
    // A value that belongs to no window is refused with false.
    EXPECT_FALSE(DlgPaintTransparentBitmap(0x7777, bitmap, mask, palette, rect, 0));
    // The window belongs to the headless backend, so it is destroyed before that backend is
    // switched off.
    UiDestroyWindow(window);
    UiScriptUseHeadless(false);
}
