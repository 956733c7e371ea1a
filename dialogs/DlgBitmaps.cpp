// Card pictures: loading a BMP file, its palette, the mask of its magenta
// background, and painting it with that background left out.
#include "dialogs/DlgHelpers.h"
#include "foundation/trace/Trace.h"

#include <algorithm>
#include <fstream>

namespace
{

// Written into the palette of each bitmap that is not empty, whatever its depth.
constexpr uint16_t kPaletteVersion = 0x300;
constexpr size_t kPaletteEntries = 256;

// The screen's halftone palette: a 6x6x6 colour cube, then 40 greys
// between black and white.
std::vector<uint32_t> HalftoneEntries()
{
    std::vector<uint32_t> entries;
    entries.reserve(kPaletteEntries);
    // Six levels 51 apart run from 0 to 255. Blue changes fastest, so a colour sits at index 36r +
    // 6g + b: r = 1, g = 0, b = 2 is entry 38, 0x330066.
    for (uint32_t r = 0; r < 6; ++r)
        for (uint32_t g = 0; g < 6; ++g)
            for (uint32_t b = 0; b < 6; ++b)
                entries.push_back((r * 51) << 16 | (g * 51) << 8 | b * 51);
    // The cube fills 216 entries and already holds black and white, so i starts at 1 and ends at
    // 40: the greys run from 255 / 41 = 6 to 40 * 255 / 41 = 248.
    for (uint32_t i = 1; entries.size() < kPaletteEntries; ++i)
    {
        const uint32_t grey = i * 255 / 41;
        entries.push_back(grey << 16 | grey << 8 | grey);
    }
    return entries;
}

bool ReadPictureFile(const char* path, std::vector<uint8_t>& bytes)
{
    // Opened at its end, so that tellg gives the size; the seek below goes back before reading.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file)
        return false;
    const std::streamoff size = file.tellg();
    // A negative size means tellg failed. The limit is tested before the resize, so an oversized
    // file costs no memory.
    if (size < 0 || uint64_t(size) > kDlgBitmapMaxFileSize)
        return false;
    bytes.resize(size_t(size));
    file.seekg(0);
    return bool(file.read(reinterpret_cast<char*>(bytes.data()), size));
}

} // namespace

bool DlgCreateBitmapPalette(const DlgBitmap& bitmap, DlgPalette& palette, UiRect& rectangle)
{
    // A refused bitmap leaves an empty palette, while the rectangle keeps its old value.
    palette = DlgPalette{};
    if (bitmap.Empty())
        return false;
    rectangle = {0, 0, bitmap.width, bitmap.height};
    palette.version = kPaletteVersion;
    if (bitmap.bitsPerPixel > 8)
    {
        palette.halftone = true;
        palette.entries = HalftoneEntries();
    }
    else
    {
        // The colour table, the rest of the 256 entries black.
        palette.entries.assign(kPaletteEntries, 0);
        // A table of 16 colours fills entries 0 to 15; the minimum keeps a table of more than 256
        // from running past the palette.
        std::copy_n(bitmap.colours.begin(), std::min(bitmap.colours.size(), kPaletteEntries),
                    palette.entries.begin());
    }
    return true;
}

void DlgCreateBitmapMask(DlgBitmap& bitmap, DlgBitmapMask& mask)
{
    mask.width = bitmap.width;
    mask.height = bitmap.height;
    mask.transparent.assign(bitmap.pixels.size(), 0);
    // Only the low 24 bits are compared, so the top byte has no influence. Matching pixels turn
    // black in the bitmap itself, so a second call finds no background and clears the mask: call
    // it once for each loaded picture.
    for (size_t i = 0; i < bitmap.pixels.size(); ++i)
        if ((bitmap.pixels[i] & 0xFFFFFF) == kDlgTransparentColour)
        {
            mask.transparent[i] = 1;
            bitmap.pixels[i] &= 0xFF000000u;
        }
}

bool DlgDrawTransparentBitmap(UiWindow window, const DlgBitmap& bitmap, const DlgBitmapMask& mask,
                              const UiRect& rectangle, uintptr_t brush)
{
    // The brush is a colour plus one, so that 0 can mean no fill; brush 1 fills with colour 0.
    if (brush && !UiPaintFillRect(window, rectangle, uint32_t(brush - 1)))
        return false;
    // The picture is cut, not scaled: 300 columns in a rectangle 200 wide show the left 200.
    const int32_t width = std::min(bitmap.width, rectangle.right - rectangle.left);
    const int32_t height = std::min(bitmap.height, rectangle.bottom - rectangle.top);
    if (bitmap.Empty() || width <= 0 || height <= 0)
        return UiIsDialog(window);
    // A mask of another size is ignored, because At would pair its entries with the wrong pixels.
    const bool masked = !mask.Empty() && mask.width == bitmap.width && mask.height == bitmap.height;
    std::vector<uint32_t> pixels;
    pixels.reserve(size_t(width) * size_t(height));
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            pixels.push_back(masked && mask.At(x, y) ? 0u : bitmap.At(x, y));
    return UiPaintImage(window, rectangle.left, rectangle.top, width, height, pixels.data());
}

bool DlgPaintTransparentBitmap(UiWindow window, const DlgBitmap& bitmap, const DlgBitmapMask& mask,
                               const DlgPalette&, const UiRect& rectangle, uintptr_t brush)
{
    if (!UiBeginPaint(window))
        return false;
    // The result is kept so that UiEndPaint runs even after failed drawing.
    const bool drawn = DlgDrawTransparentBitmap(window, bitmap, mask, rectangle, brush);
    return UiEndPaint(window) && drawn;
}

bool DlgLoadBitmapFile(const char* path, DlgBitmap& bitmap, DlgPalette& palette, UiRect& rectangle)
{
    const char* shown = path ? path : "";
    TraceWrite("Dlg - Load bitmap %s", shown);
    std::vector<uint8_t> bytes;
    DlgBitmap loaded;
    DlgPalette made;
    UiRect area{};
    // The steps fill local objects, so the caller's bitmap, palette and rectangle change only when
    // all of them succeed.
    const bool ok = path && ReadPictureFile(path, bytes) &&
                    DlgDecodeBmp(bytes.data(), bytes.size(), loaded) &&
                    DlgCreateBitmapPalette(loaded, made, area);
    if (ok)
    {
        bitmap = std::move(loaded);
        palette = std::move(made);
        rectangle = area;
    }
    TraceWrite("Dlg - Load bitmap %s", ok ? "OK" : "FAILED");
    return ok;
}
