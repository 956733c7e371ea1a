// Fuzz target of the BMP reader of the card pictures: whatever the bytes,
// the reader stays inside them, and an accepted picture has the size its
// header gave, opaque pixels and a palette; the mask and the painted
// pixels cover it exactly.
#include "dialogs/DlgHelpers.h"
#include "tests/fuzz/FuzzTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    DlgBitmap bitmap;
    if (!DlgDecodeBmp(data, size, bitmap))
    {
        FUZZ_CHECK(bitmap.Empty() && bitmap.width == 0 && bitmap.height == 0);
        return 0;
    }
    FUZZ_CHECK(bitmap.width >= 1 && bitmap.width <= kDlgBitmapMaxSide);
    FUZZ_CHECK(bitmap.height >= 1 && bitmap.height <= kDlgBitmapMaxSide);
    FUZZ_CHECK(bitmap.pixels.size() == size_t(bitmap.width) * size_t(bitmap.height));
    FUZZ_CHECK(bitmap.colours.size() <= 256);
    for (uint32_t pixel : bitmap.pixels)
        FUZZ_CHECK(pixel >> 24 == 0xFF);
    DlgPalette palette;
    UiRect rect{};
    FUZZ_CHECK(DlgCreateBitmapPalette(bitmap, palette, rect));
    FUZZ_CHECK(palette.entries.size() == 256 && rect.right == bitmap.width && rect.bottom == bitmap.height);
    DlgBitmapMask mask;
    DlgCreateBitmapMask(bitmap, mask);
    FUZZ_CHECK(mask.transparent.size() == bitmap.pixels.size());
    for (size_t i = 0; i < bitmap.pixels.size(); ++i)
        FUZZ_CHECK(!mask.transparent[i] || bitmap.pixels[i] == 0xFF000000u);
    return 0;
}
