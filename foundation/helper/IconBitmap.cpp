/*
 * Loads product icons and turns them into 32-bit bitmaps with premultiplied alpha. A loaded
 * HelperIcon only borrows the pixels of its module image; HelperIconToBitmap draws them, scaled,
 * into a new bitmap that the caller owns. Icons with alpha are finished after that drawing, while
 * classic icons get their alpha from a mask in a second step. Icon rows run top first and bitmap
 * rows bottom first, so colour and mask must both go through BitmapRow to stay aligned.
 */
#include "foundation/helper/IconBitmap.h"

#include "foundation/helper/ApplicationPath.h"
#include "foundation/helper/PathText.h"
#include "foundation/helper/ProductIdentity.h"

#include <cstdlib>
#include <new>

namespace
{

constexpr uint32_t kAlpha = 0xFF000000u;

bool HasAlpha(const uint32_t* pixels, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (pixels[i] & kAlpha)
            return true;
    return false;
}

// A colour channel multiplied by its alpha, rounded.
uint32_t Premultiply(uint32_t pixel)
{
    const uint32_t alpha = pixel >> 24;
    // Adding 127 before the division rounds to the nearest value: channel 200 at alpha 128 gives
    // (25600 + 127) / 255 = 100.
    auto channel = [&](unsigned shift) { return ((((pixel >> shift) & 0xFF) * alpha + 127) / 255) << shift; };
    return alpha << 24 | channel(16) | channel(8) | channel(0);
}

// The source index of a target position when an icon of iconSize pixels is
// drawn at size pixels.
size_t SourceIndex(uint32_t iconSize, int32_t size, int32_t x, int32_t y)
{
    // Picks a single source pixel without smoothing: a 32-pixel icon drawn at 16 takes column 10
    // for x = 5. As x stays below size, the result stays below iconSize.
    const size_t sx = size_t(x) * iconSize / size_t(size);
    const size_t sy = size_t(y) * iconSize / size_t(size);
    return sy * iconSize + sx;
}

// The bitmap row of a top-first row y.
size_t BitmapRow(int32_t size, int32_t y)
{
    // At size 16 the top row 0 lands in row 15 and row 15 in row 0.
    return size_t(size - 1 - y);
}

} // namespace

void BitmapInfoHeaderInit(BitmapInfoHeader* header, int32_t width, int32_t height)
{
    if (!header)
        return;
    *header = BitmapInfoHeader{};
    header->size = sizeof(BitmapInfoHeader);
    header->width = width;
    header->height = height;
    header->planes = 1;
    header->bitCount = 32;
    header->compression = 0;
}

HRESULT HelperCreateDib32(void*, const HelperSize& size, std::unique_ptr<HelperBitmap>& bitmap)
{
    // Cleared first, so after a failure the caller holds null and not an earlier bitmap.
    bitmap.reset();
    if (size.cx <= 0 || size.cy <= 0)
        return E_INVALIDARG;
    // Allocation failures become a result code here, and the out pointer is set only once the
    // bitmap is complete.
    try
    {
        auto created = std::make_unique<HelperBitmap>();
        BitmapInfoHeaderInit(&created->header, size.cx, size.cy);
        created->pixels.assign(size_t(size.cx) * size_t(size.cy), 0);
        bitmap = std::move(created);
        return S_OK;
    }
    catch (...)
    {
        return E_OUTOFMEMORY;
    }
}

HRESULT HelperApplyIconMask(void*, uint32_t* pixels, const HelperBitmap* mask, const HelperSize& size,
                            int32_t stride)
{
    // The stride counts pixels, not bytes, and may exceed the width; the words between the rows
    // are left alone.
    if (!pixels || !mask || size.cx <= 0 || size.cy <= 0 || stride < size.cx)
        return E_INVALIDARG;
    const int32_t maskWidth = mask->header.width;
    // A negative height marks top-first rows, so only its magnitude says how many there are.
    const int32_t maskHeight = mask->header.height < 0 ? -mask->header.height : mask->header.height;
    // Every row of the size must be there to be read.
    if (maskWidth < size.cx || maskHeight < size.cy ||
        mask->pixels.size() < size_t(maskWidth) * size_t(maskHeight))
        return E_UNEXPECTED;
    // The needed part of the mask is first packed to size.cx words a row. This allocation comes
    // before any write, so running out of memory leaves the target pixels unchanged.
    std::vector<uint32_t> rows;
    try
    {
        rows.resize(size_t(size.cx) * size_t(size.cy));
    }
    catch (...)
    {
        return E_OUTOFMEMORY;
    }
    for (int32_t y = 0; y < size.cy; ++y)
        for (int32_t x = 0; x < size.cx; ++x)
            rows[size_t(y) * size.cx + x] = mask->pixels[size_t(y) * maskWidth + x];
    uint32_t* row = pixels;
    for (int32_t y = 0; y < size.cy; ++y, row += stride)
        for (int32_t x = 0; x < size.cx; ++x)
            row[x] = rows[size_t(y) * size.cx + x] ? 0 : (row[x] | kAlpha);
    return S_OK;
}

HelperIcon HelperLoadIcon(const char* module, unsigned id, bool small)
{
    const unsigned size = small ? PRODUCT_SMALL_ICON_SIZE : 2 * PRODUCT_SMALL_ICON_SIZE;
    const ResourceImage* image = nullptr;
    HelperIcon icon;
    // Only an image of exactly the wanted size is accepted; scaling is left to HelperIconToBitmap.
    if (ProductReadImage(module, RESOURCE_TYPE_GROUP_ICON, id, size, &image) != PRODUCT_RESOURCE_FOUND ||
        !image || !image->pixels || image->width != size || image->height != size)
        return icon;
    // The mask stays null, so a loaded icon without alpha becomes opaque throughout when
    // converted.
    icon.size = size;
    icon.pixels = image->pixels;
    return icon;
}

HelperIcon HelperLoadProductIcon(bool small)
{
    char program[kHelperMaxPath] = {};
    if (HelperGetApplicationPath(program, sizeof program))
    {
        // The program's own icon takes precedence; the module's is used when the path or the icon
        // cannot be had.
        const HelperIcon icon = HelperLoadIcon(program, PRODUCT_ICON_MAIN, small);
        if (icon.IsValid())
            return icon;
    }
    return HelperLoadIcon(nullptr, PRODUCT_ICON_MAIN, small);
}

std::unique_ptr<HelperBitmap> HelperIconToBitmap(const HelperIcon& icon, int32_t size)
{
    if (!icon.IsValid() || size <= 0)
        return nullptr;
    std::unique_ptr<HelperBitmap> bitmap;
    if (HelperCreateDib32(nullptr, HelperSize{size, size}, bitmap) != S_OK)
        return nullptr;
    // Drawing onto the erased buffer: an icon with alpha is blended
    // source-over (premultiplied), a classic icon leaves the masked pixels
    // untouched and copies the colour of the others without alpha.
    const bool alphaIcon = HasAlpha(icon.pixels, size_t(icon.size) * icon.size);
    for (int32_t y = 0; y < size; ++y)
        for (int32_t x = 0; x < size; ++x)
        {
            const size_t source = SourceIndex(icon.size, size, x, y);
            uint32_t& target = bitmap->pixels[BitmapRow(size, y) * size + x];
            if (alphaIcon)
                target = Premultiply(icon.pixels[source]);
            else if (!icon.mask || !icon.mask[source])
                target = icon.pixels[source] & ~kAlpha;
        }
    // A classic icon was stored with its alpha bits cleared, so it does not return here and goes
    // on to the mask.
    if (HasAlpha(bitmap->pixels.data(), bitmap->pixels.size()))
        return bitmap;
    // No alpha channel: the mask decides.
    std::unique_ptr<HelperBitmap> mask;
    if (HelperCreateDib32(nullptr, HelperSize{size, size}, mask) != S_OK)
        return nullptr;
    // The new mask bitmap is all zero, which means nothing is masked; without an icon mask it is
    // used as it is. Otherwise it is sampled with the same SourceIndex as the colours, so each
    // mask word meets its own pixel.
    if (icon.mask)
        for (int32_t y = 0; y < size; ++y)
            for (int32_t x = 0; x < size; ++x)
                mask->pixels[BitmapRow(size, y) * size + x] = icon.mask[SourceIndex(icon.size, size, x, y)];
    if (HelperApplyIconMask(nullptr, bitmap->pixels.data(), mask.get(), HelperSize{size, size}, size) != S_OK)
        return nullptr;
    return bitmap;
}

std::unique_ptr<HelperBitmap> HelperLoadSmallIcon(const char* module, unsigned id)
{
    return HelperIconToBitmap(HelperLoadIcon(module, id, true), PRODUCT_SMALL_ICON_SIZE);
}
