// Our reader of BMP files (the card pictures of [Dialog Image]).  Every field
// is read through bounds-checked little-endian reads of the file's bytes,
// and every size is checked before anything is allocated, so a cut or
// crafted file is refused, never read past.
#include "dialogs/DlgHelpers.h"

#include <algorithm>
#include <bit>
#include <span>

namespace
{

constexpr uint32_t kFileHeaderSize = 14;
constexpr uint32_t kInfoHeaderSize = 40;
constexpr uint32_t kRgb = 0;       // BI_RGB: uncompressed
constexpr uint32_t kRle8 = 1;      // BI_RLE8: runs of 8-bit indexes, rows bottom-up
constexpr uint32_t kBitFields = 3; // BI_BITFIELDS: uncompressed, channel masks given

class BmpBytes
{
public:
    explicit BmpBytes(std::span<const uint8_t> bytes) : m_bytes(bytes) {}

    bool Has(uint64_t offset, uint64_t count) const
    {
        return offset <= m_bytes.size() && count <= m_bytes.size() - offset;
    }
    bool U16(uint64_t offset, uint32_t& value) const
    {
        if (!Has(offset, 2))
            return false;
        value = uint32_t(m_bytes[offset]) | uint32_t(m_bytes[offset + 1]) << 8;
        return true;
    }
    bool U32(uint64_t offset, uint32_t& value) const
    {
        if (!Has(offset, 4))
            return false;
        value = uint32_t(m_bytes[offset]) | uint32_t(m_bytes[offset + 1]) << 8 |
                uint32_t(m_bytes[offset + 2]) << 16 | uint32_t(m_bytes[offset + 3]) << 24;
        return true;
    }
    const uint8_t* At(uint64_t offset) const { return m_bytes.data() + offset; }

private:
    std::span<const uint8_t> m_bytes;
};

// One colour channel of a packed pixel: its mask, where it starts and how
// many bits it has.
struct BmpChannel
{
    uint32_t mask = 0;
    int shift = 0;
    int bits = 0;

    // False for an empty mask or one with a gap.
    bool Set(uint32_t value)
    {
        if (value == 0)
            return false;
        mask = value;
        shift = std::countr_zero(value);
        bits = std::popcount(value);
        return bits == 32 || (value >> shift) == (uint32_t(1) << bits) - 1;
    }
    // The channel's value scaled to 8 bits.
    uint32_t Value(uint32_t pixel) const
    {
        const uint32_t raw = (pixel & mask) >> shift;
        if (bits >= 8)
            return (raw >> (bits - 8)) & 0xFF;
        return raw * 255 / ((uint32_t(1) << bits) - 1);
    }
};

struct BmpHeader
{
    int32_t width = 0;
    int32_t height = 0; // rows, whatever their order
    bool topDown = false;
    uint32_t bitsPerPixel = 0;
    uint32_t compression = 0;
    uint32_t colourCount = 0; // entries of the colour table that are read
    uint64_t tableOffset = 0;
    uint64_t pixelOffset = 0;
    BmpChannel red, green, blue;
};

bool ReadBmpHeader(const BmpBytes& file, BmpHeader& h)
{
    uint32_t magic = 0, pixelOffset = 0, infoSize = 0;
    if (!file.U16(0, magic) || magic != 0x4D42 || !file.U32(10, pixelOffset) ||
        !file.U32(kFileHeaderSize, infoSize))
        return false;
    // BITMAPINFOHEADER and its longer successors (masks, V4, V5); the core
    // and OS/2 headers are not read.
    if (infoSize != 40 && infoSize != 52 && infoSize != 56 && infoSize != 108 && infoSize != 124)
        return false;
    const uint64_t info = kFileHeaderSize;
    uint32_t width = 0, height = 0, planes = 0, used = 0;
    if (!file.U32(info + 4, width) || !file.U32(info + 8, height) || !file.U16(info + 12, planes) ||
        !file.U16(info + 14, h.bitsPerPixel) || !file.U32(info + 16, h.compression) ||
        !file.U32(info + 32, used) || !file.Has(info, infoSize))
        return false;
    h.width = int32_t(width);
    const int32_t signedHeight = int32_t(height);
    h.topDown = signedHeight < 0;
    h.height = h.topDown ? (signedHeight == INT32_MIN ? 0 : -signedHeight) : signedHeight;
    if (planes != 1 || h.width < 1 || h.width > kDlgBitmapMaxSide || h.height < 1 ||
        h.height > kDlgBitmapMaxSide)
        return false;

    uint64_t afterHeader = info + infoSize;
    switch (h.bitsPerPixel)
    {
    case 1:
    case 4:
    case 8:
    {
        if (h.compression != kRgb && !(h.compression == kRle8 && h.bitsPerPixel == 8 && !h.topDown))
            return false;
        const uint32_t most = uint32_t(1) << h.bitsPerPixel;
        h.colourCount = used == 0 || used > most ? most : used;
        break;
    }
    case 16:
    case 24:
    case 32:
        if (h.compression == kRgb && h.bitsPerPixel == 16)
            h.red.Set(0x7C00), h.green.Set(0x03E0), h.blue.Set(0x001F);
        else if (h.compression == kRgb)
            h.red.Set(0xFF0000), h.green.Set(0x00FF00), h.blue.Set(0x0000FF);
        else if (h.compression == kBitFields && h.bitsPerPixel != 24)
        {
            // The masks follow a 40-byte header and lie inside the longer ones.
            uint32_t r = 0, g = 0, b = 0;
            if (!file.U32(info + 40, r) || !file.U32(info + 44, g) || !file.U32(info + 48, b) ||
                !h.red.Set(r) || !h.green.Set(g) || !h.blue.Set(b))
                return false;
            if (infoSize == kInfoHeaderSize)
                afterHeader += 12;
        }
        else
            return false;
        break;
    default:
        return false;
    }
    h.tableOffset = afterHeader;
    h.pixelOffset = pixelOffset;
    if (h.compression == kRle8)
        return file.Has(h.tableOffset, uint64_t(h.colourCount) * 4) && file.Has(h.pixelOffset, 2);
    const uint64_t stride = (uint64_t(h.width) * h.bitsPerPixel + 31) / 32 * 4;
    return file.Has(h.tableOffset, uint64_t(h.colourCount) * 4) &&
           file.Has(h.pixelOffset, stride * uint64_t(h.height));
}

// The pixel at column x of a row, as a colour-table index or packed value.
uint32_t BmpPixelValue(const uint8_t* row, int32_t x, uint32_t bitsPerPixel)
{
    switch (bitsPerPixel)
    {
    case 1:
        return (row[x / 8] >> (7 - x % 8)) & 1;
    case 4:
        return (row[x / 2] >> (x % 2 ? 0 : 4)) & 0xF;
    case 8:
        return row[x];
    case 16:
        return uint32_t(row[2 * x]) | uint32_t(row[2 * x + 1]) << 8;
    case 24:
        return uint32_t(row[3 * x]) | uint32_t(row[3 * x + 1]) << 8 | uint32_t(row[3 * x + 2]) << 16;
    default:
        return uint32_t(row[4 * x]) | uint32_t(row[4 * x + 1]) << 8 | uint32_t(row[4 * x + 2]) << 16 |
               uint32_t(row[4 * x + 3]) << 24;
    }
}

// The colour-table indexes of an 8-bit run-length picture, rows top first.
// Pixels the runs do not reach keep index 0; runs past a row's end or the
// last row are cut off.  False when the data ends before its end mark.
bool DecodeRle8(const BmpBytes& file, const BmpHeader& h, std::vector<uint8_t>& indexes)
{
    indexes.assign(size_t(h.width) * size_t(h.height), 0);
    uint64_t at = h.pixelOffset;
    int64_t x = 0, row = 0; // row counts from the bottom
    // count indexes at x of the row, given by index(i); x moves on by count
    // whether or not they fit.
    auto put = [&](uint32_t count, auto index)
    {
        const int64_t room = row < h.height && x < h.width ? h.width - x : 0;
        uint8_t* out = indexes.data() + (room ? size_t(h.height - 1 - row) * size_t(h.width) + size_t(x) : 0);
        for (int64_t i = 0; i < std::min<int64_t>(count, room); ++i)
            out[i] = index(uint32_t(i));
        x += count;
    };
    for (;;)
    {
        uint32_t pair = 0;
        if (!file.U16(at, pair))
            return false;
        at += 2;
        const uint32_t count = pair & 0xFF, value = pair >> 8;
        if (count > 0)
        {
            put(count, [&](uint32_t) { return uint8_t(value); });
            continue;
        }
        switch (value)
        {
        case 0: // end of the row
            x = 0;
            ++row;
            break;
        case 1: // end of the picture
            return true;
        case 2: // move right and up
        {
            uint32_t delta = 0;
            if (!file.U16(at, delta))
                return false;
            at += 2;
            x += delta & 0xFF;
            row += delta >> 8;
            break;
        }
        default: // that many indexes as they are, padded to a word
            if (!file.Has(at, value))
                return false;
            put(value, [&](uint32_t i) { return *file.At(at + i); });
            at += (value + 1) & ~uint64_t(1);
            break;
        }
        if (row >= h.height)
            return true;
    }
}

} // namespace

bool DlgDecodeBmp(const uint8_t* data, size_t size, DlgBitmap& bitmap)
{
    bitmap = DlgBitmap{};
    if (!data || size > kDlgBitmapMaxFileSize)
        return false;
    const BmpBytes file({data, size});
    BmpHeader h;
    if (!ReadBmpHeader(file, h))
        return false;

    DlgBitmap result;
    result.width = h.width;
    result.height = h.height;
    result.bitsPerPixel = uint16_t(h.bitsPerPixel);
    result.colours.resize(h.colourCount);
    for (uint32_t i = 0; i < h.colourCount; ++i)
    {
        uint32_t entry = 0;
        file.U32(h.tableOffset + 4 * uint64_t(i), entry);
        result.colours[i] = entry & 0xFFFFFF; // blue, green, red, reserved
    }
    result.pixels.resize(size_t(h.width) * size_t(h.height));
    if (h.compression == kRle8)
    {
        std::vector<uint8_t> indexes;
        if (!DecodeRle8(file, h, indexes))
            return false;
        for (size_t i = 0; i < indexes.size(); ++i)
            result.pixels[i] = 0xFF000000u | (indexes[i] < h.colourCount ? result.colours[indexes[i]] : 0);
        bitmap = std::move(result);
        return true;
    }
    const uint64_t stride = (uint64_t(h.width) * h.bitsPerPixel + 31) / 32 * 4;
    for (int32_t y = 0; y < h.height; ++y)
    {
        const int32_t fileRow = h.topDown ? y : h.height - 1 - y;
        const uint8_t* row = file.At(h.pixelOffset + uint64_t(fileRow) * stride);
        uint32_t* out = result.pixels.data() + size_t(y) * size_t(h.width);
        for (int32_t x = 0; x < h.width; ++x)
        {
            const uint32_t value = BmpPixelValue(row, x, h.bitsPerPixel);
            uint32_t rgb = 0;
            if (h.bitsPerPixel <= 8)
                // An index past the table is black, as the display draws it.
                rgb = value < h.colourCount ? result.colours[value] : 0;
            else
                rgb = h.red.Value(value) << 16 | h.green.Value(value) << 8 | h.blue.Value(value);
            // The fourth byte of a 32-bit pixel is not an alpha channel the
            // system's pictures use: every pixel is opaque.
            out[x] = 0xFF000000u | rgb;
        }
    }
    bitmap = std::move(result);
    return true;
}
