// Icons into 32-bit bitmaps with alpha: the header, the mask arithmetic,
// alpha and classic icons drawn and scaled, and the icons of the modules.
#include "foundation/helper/IconBitmap.h"

#include "foundation/helper/ApplicationPath.h"
#include "foundation/helper/ProductIdentity.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using Pixels = std::vector<uint32_t>;

// The bitmap's pixels with the rows top first (the bitmap keeps them
// bottom-up).
Pixels TopFirst(const HelperBitmap& bitmap)
{
    const size_t width = size_t(bitmap.header.width);
    const size_t height = size_t(bitmap.header.height);
    Pixels rows;
    // Because y is unsigned, the test-and-decrement form lets the loop handle row 0 and then stop.
    // A plain y >= 0 condition would always hold.
    for (size_t y = height; y-- > 0;)
        rows.insert(rows.end(), bitmap.pixels.begin() + y * width, bitmap.pixels.begin() + (y + 1) * width);
    return rows;
}

TEST(IconBitmapHeader, ThirtyTwoBitHeaderAndEmptyBitmap)
{
    BitmapInfoHeader header;
    // The filler byte proves that the initialiser writes the whole structure: a field it skipped
    // would keep 0xAB and fail the comparison.
    std::memset(&header, 0xAB, sizeof header);
    BitmapInfoHeaderInit(&header, 24, -16);
    // The height -16 appears as F0 FF FF FF, its little-endian two's complement form, so a
    // negative height must pass through unchanged. The 24 bytes not listed are zero by array
    // initialisation, which makes the remaining header fields part of the check.
    const uint8_t expected[40] = {40, 0, 0, 0, 24, 0, 0, 0, 0xF0, 0xFF, 0xFF, 0xFF, 1, 0, 32, 0};
    EXPECT_EQ(std::memcmp(&header, expected, sizeof expected), 0);

    std::unique_ptr<HelperBitmap> bitmap;
    ASSERT_EQ(HelperCreateDib32(nullptr, HelperSize{3, 2}, bitmap), S_OK);
    EXPECT_EQ(bitmap->header.width, 3);
    EXPECT_EQ(bitmap->header.height, 2);
    EXPECT_EQ(bitmap->header.bitCount, 32);
    EXPECT_EQ(bitmap->pixels, Pixels(6, 0));
    // The pointer still holds the 3 by 2 bitmap here, so the refused call must also release it and
    // leave null. A caller can therefore never mistake an earlier bitmap for the result.
    EXPECT_EQ(HelperCreateDib32(nullptr, HelperSize{0, 2}, bitmap), E_INVALIDARG);
    EXPECT_EQ(bitmap, nullptr);
    EXPECT_EQ(HelperCreateDib32(nullptr, HelperSize{2, -1}, bitmap), E_INVALIDARG);
}

TEST(IconBitmapMask, SetMaskPixelsBecomeTransparentOthersOpaque)
{
    std::unique_ptr<HelperBitmap> mask;
    ASSERT_EQ(HelperCreateDib32(nullptr, HelperSize{2, 2}, mask), S_OK);
    // A mask entry counts as set when it is anything but zero: both 0x00FFFFFF and the bare 1 make
    // their pixel transparent.
    mask->pixels = {0, 0x00FFFFFF, 0, 1};
    // Rows of three pixels: the third column lies outside the size.
    Pixels pixels = {0x00112233, 0x00445566, 0x7E000001, 0x00778899, 0x00AABBCC, 0x7E000002};
    // The last argument is the row length in pixels, which may exceed the width. With 3, the
    // second row starts at index 3, so indexes 2 and 5 are padding and must keep their 0x7E
    // values.
    ASSERT_EQ(HelperApplyIconMask(nullptr, pixels.data(), mask.get(), HelperSize{2, 2}, 3), S_OK);
    // A clear mask entry only sets the alpha to FF, turning 0x00112233 into 0xFF112233. A set
    // entry clears the whole pixel, colour included, as premultiplied alpha requires.
    EXPECT_EQ(pixels, (Pixels{0xFF112233, 0, 0x7E000001, 0xFF778899, 0, 0x7E000002}));

    const Pixels before = pixels;
    EXPECT_EQ(HelperApplyIconMask(nullptr, pixels.data(), mask.get(), HelperSize{2, 3}, 3), E_UNEXPECTED)
        << "the mask lacks a row";
    EXPECT_EQ(HelperApplyIconMask(nullptr, pixels.data(), mask.get(), HelperSize{3, 2}, 3), E_UNEXPECTED)
        << "the mask lacks a column";
    // A row length of 1 is less than the width of 2, so rows would overlap.
    EXPECT_EQ(HelperApplyIconMask(nullptr, pixels.data(), mask.get(), HelperSize{2, 2}, 1), E_INVALIDARG);
    EXPECT_EQ(HelperApplyIconMask(nullptr, pixels.data(), nullptr, HelperSize{2, 2}, 2), E_INVALIDARG);
    // The refusals have to come before the first write, otherwise a failed call would leave the
    // pixels half converted.
    EXPECT_EQ(pixels, before);
}

TEST(IconBitmapDraw, AlphaIconsKeepAlphaAndClassicIconsTakeTheirMask)
{
    // Whether an icon is an alpha icon depends on its pixels: the classic cases have zero alpha
    // throughout, while one nonzero alpha is enough for the other path. Alpha icons get
    // premultiplied colours, so 0x80FF0000 becomes 0x80800000 (FF * 80 / FF = 80), and a pixel
    // with alpha 0 loses its colour too.
    const struct
    {
        const char* name;
        Pixels icon;
        Pixels mask; // empty: none
        // Edge length of the bitmap asked for; the source icons are 2 by 2. At 4, each source
        // pixel fills a 2 by 2 block. At 1, the top left pixel is the one taken, and since its
        // mask entry is set the result is 0, so the mask is sampled at the same place as the
        // colour.
        int32_t size;
        Pixels expected; // top first
    } cases[] = {
        {"alpha, premultiplied",
         {0x80FF0000, 0xFF00FF00, 0x00FFFFFF, 0x400000FF},
         {},
         2,
         {0x80800000, 0xFF00FF00, 0x00000000, 0x40000040}},
        {"alpha icons ignore the mask",
         {0xFF102030, 0x01FFFFFF, 0xFF000000, 0xFF000000},
         {1, 1, 1, 1},
         2,
         {0xFF102030, 0x01010101, 0xFF000000, 0xFF000000}},
        {"classic icon",
         {0x00112233, 0x00445566, 0x00778899, 0x00AABBCC},
         {0, 1, 0xFFFFFF, 0},
         2,
         {0xFF112233, 0, 0, 0xFFAABBCC}},
        {"classic icon without mask is opaque",
         {0x00010203, 0x00040506, 0, 0},
         {},
         2,
         {0xFF010203, 0xFF040506, 0xFF000000, 0xFF000000}},
        {"scaled up",
         {0xFF000001, 0xFF000002, 0xFF000003, 0xFF000004},
         {},
         4,
         {0xFF000001, 0xFF000001, 0xFF000002, 0xFF000002, 0xFF000001, 0xFF000001, 0xFF000002, 0xFF000002,
          0xFF000003, 0xFF000003, 0xFF000004, 0xFF000004, 0xFF000003, 0xFF000003, 0xFF000004, 0xFF000004}},
        {"classic icon scaled down", {0x00000011, 0x00000022, 0x00000033, 0x00000044}, {1, 0, 0, 0}, 1, {0}},
    };
    for (const auto& c : cases)
    {
        HelperIcon icon;
        icon.size = 2;
        // The icon only borrows these pointers; the vectors in the case table own the memory and
        // outlive the call.
        icon.pixels = c.icon.data();
        icon.mask = c.mask.empty() ? nullptr : c.mask.data();
        const auto bitmap = HelperIconToBitmap(icon, c.size);
        ASSERT_NE(bitmap, nullptr) << c.name;
        EXPECT_EQ(bitmap->header.width, c.size);
        EXPECT_EQ(bitmap->header.height, c.size) << "bottom-up rows";
        EXPECT_EQ(TopFirst(*bitmap), c.expected) << c.name;
    }
    EXPECT_EQ(HelperIconToBitmap(HelperIcon{}, 16), nullptr);
    const Pixels one = {0xFF000000};
    EXPECT_EQ(HelperIconToBitmap(HelperIcon{1, one.data(), nullptr}, 0), nullptr);
}

// ---- Icons of the modules ---------------------------------------------------------

const uint32_t kProgramPixels[16 * 16] = {0xFF00FF00};
// The tests recognise this icon by the address of its pixels, not by their colours.
const ResourceImage kProgramIcon = {RESOURCE_TYPE_GROUP_ICON, 110, 16, 16, kProgramPixels};

// The calling program carries its own icon 110 at 16 pixels; other modules
// cannot be read; the own module is the compiled-in one.
int ProgramImages(const char* module, unsigned type, unsigned id, unsigned size, const ResourceImage** image)
{
    // A null module means the own one, and the answer comes from the compiled-in images, so they
    // remain reachable while this reader is installed.
    if (!module)
    {
        *image = ResourceImageFind(type, id, size);
        return *image ? PRODUCT_RESOURCE_FOUND : PRODUCT_RESOURCE_MISSING;
    }
    char program[260] = {};
    if (!HelperGetApplicationPath(program, sizeof program) || std::strcmp(module, program) != 0)
        return PRODUCT_RESOURCE_NO_MODULE;
    // Size 32 is reported as missing although the module itself is readable. That is what drives
    // the fallback checked for the large product icon.
    if (type != RESOURCE_TYPE_GROUP_ICON || id != 110 || size != 16)
        return PRODUCT_RESOURCE_MISSING;
    *image = &kProgramIcon;
    return PRODUCT_RESOURCE_FOUND;
}

TEST(IconBitmapModules, IconsOfTheOwnModuleAndTheProgram)
{
    const ResourceImage* own16 = ResourceImageFind(RESOURCE_TYPE_GROUP_ICON, 110, 16);
    ASSERT_NE(own16, nullptr);
    const HelperIcon small = HelperLoadIcon(nullptr, 110, true);
    EXPECT_EQ(small.size, 16u);
    // The addresses are compared, not the contents: the loaded icon points straight at the
    // compiled-in pixels.
    EXPECT_EQ(small.pixels, own16->pixels);
    EXPECT_EQ(HelperLoadIcon(nullptr, 110, false).size, 32u);
    EXPECT_FALSE(HelperLoadIcon(nullptr, 999, true).IsValid());
    EXPECT_FALSE(HelperLoadIcon("/no/such/module.so", 110, true).IsValid());
    EXPECT_EQ(HelperLoadSmallIcon(nullptr, 999), nullptr);

    // The product icon of a program without resources of its own.
    EXPECT_EQ(HelperLoadProductIcon(true).pixels, own16->pixels);

    // The small icon keeps the alpha of every pixel.
    const auto bitmap = HelperLoadSmallIcon(nullptr, 110);
    ASSERT_NE(bitmap, nullptr);
    // The resource pixels are stored top first, so the bitmap has to be turned before the two can
    // be compared index by index.
    const Pixels drawn = TopFirst(*bitmap);
    ASSERT_EQ(drawn.size(), 256u);
    size_t transparent = 0;
    for (size_t i = 0; i < drawn.size(); ++i)
    {
        // Only the top byte is compared, because premultiplying may change the colour bytes of
        // partly transparent pixels.
        EXPECT_EQ(drawn[i] >> 24, own16->pixels[i] >> 24) << i;
        transparent += (drawn[i] >> 24) == 0;
    }
    EXPECT_GT(transparent, 0u) << "the icon is transparent around its face";

    ProductIdentitySetImageReader(ProgramImages);
    EXPECT_EQ(HelperLoadProductIcon(true).pixels, kProgramPixels) << "the program's own icon comes first";
    // The program has no icon 110 at 32 pixels, so the lookup falls back to the compiled-in one of
    // that size rather than scaling the program's small icon.
    EXPECT_EQ(HelperLoadProductIcon(false).pixels,
              ResourceImageFind(RESOURCE_TYPE_GROUP_ICON, 110, 32)->pixels);
    // The reader outlives this test, so it is taken out again for the tests that follow. The
    // checks since its installation are EXPECTs, which do not leave the function when they fail.
    ProductIdentitySetImageReader(nullptr);
}

} // namespace
