// Product icons and their conversion into 32-bit bitmaps with alpha, the
// form menus take.  Icons come from the module images (platform/
// ResourceImages.h, read through the product identity's image reader).
// There is no device-context drawing here: an icon is drawn into a bitmap
// by the arithmetic the system's buffered paint does (source-over blending
// with per-pixel alpha onto an erased, transparent buffer), so the device
// context arguments are accepted and not used.
#pragma once

#include "foundation/util/HResult.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// The 40-byte header of a device-independent bitmap.
#pragma pack(push, 1)
struct BitmapInfoHeader
{
    uint32_t size;
    int32_t width;
    int32_t height; // positive: rows bottom-up
    uint16_t planes;
    uint16_t bitCount;
    uint32_t compression;
    uint32_t sizeImage;
    int32_t xPelsPerMeter;
    int32_t yPelsPerMeter;
    uint32_t clrUsed;
    uint32_t clrImportant;
};
#pragma pack(pop)
static_assert(sizeof(BitmapInfoHeader) == 40, "BitmapInfoHeader layout");

struct HelperSize
{
    int32_t cx;
    int32_t cy;
};

// A 32-bit bitmap: its header and the pixels as 0xAARRGGBB words in the
// header's row order (bottom-up for a positive height), width pixels a row.
struct HelperBitmap
{
    BitmapInfoHeader header;
    std::vector<uint32_t> pixels;
};

// An icon: size x size pixels, rows top first, 0xAARRGGBB words.  An icon
// whose pixels carry no alpha at all is a classic icon, made transparent by
// its mask (one word a pixel, rows top first, non-zero = transparent); the
// mask may be null (nothing transparent).  The pixel memory belongs to the
// image that the icon was loaded from.
struct HelperIcon
{
    uint32_t size = 0;
    const uint32_t* pixels = nullptr;
    const uint32_t* mask = nullptr;

    bool IsValid() const { return size != 0 && pixels != nullptr; }
};

// Fills a header for a 32-bit bitmap: size 40, the width and height as
// given, 1 plane, 32 bits a pixel, no compression, everything else 0.
void BitmapInfoHeaderInit(BitmapInfoHeader* header, int32_t width, int32_t height);

// A new 32-bit bitmap of the size (positive width and height), all pixels 0
// (transparent).  0, E_INVALIDARG for an empty size or no out pointer, or
// E_OUTOFMEMORY.
HRESULT HelperCreateDib32(void* deviceContext, const HelperSize& size, std::unique_ptr<HelperBitmap>& bitmap);

// Applies an icon mask to pixels without alpha: every pixel whose mask pixel
// is set becomes 0 (fully transparent), every other one gets alpha 255.  The
// mask's rows are read as 32-bit pixels, in the same row order as the
// pixels; the target advances by stride pixels a row.  0; E_UNEXPECTED when
// the mask does not hold all rows and columns of the size; E_INVALIDARG for
// null pixels or mask or a stride below the width.
HRESULT HelperApplyIconMask(void* deviceContext, uint32_t* pixels, const HelperBitmap* mask,
                            const HelperSize& size, int32_t stride);

// An icon of a module (null: the own module) at the small-icon size, or at
// twice it when small is false; an invalid icon when there is none.
HelperIcon HelperLoadIcon(const char* module, unsigned id, bool small);
// Icon 110 of the calling program's file, else of the own module.
HelperIcon HelperLoadProductIcon(bool small);

// The icon drawn into a new 32-bit bitmap of size x size pixels with alpha:
// scaled to the size, colours premultiplied by their alpha as menus take
// them; a classic icon gets alpha 255 where its mask is clear and becomes
// transparent where it is set.  Null for an invalid icon or size.
std::unique_ptr<HelperBitmap> HelperIconToBitmap(const HelperIcon& icon, int32_t size);
// The small icon of a module converted into such a bitmap, or null.
std::unique_ptr<HelperBitmap> HelperLoadSmallIcon(const char* module, unsigned id);
