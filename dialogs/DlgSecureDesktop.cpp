#include "dialogs/DlgSecureDesktop.h"

#include <algorithm>

namespace
{

constexpr uint32_t kNoBackground = 0xFF00;
constexpr uint32_t kDefaultPercent = 67;

} // namespace

bool DlgSecureDesktopDimPercent(uint32_t value, uint32_t* percent)
{
    const uint32_t low = value & 0xFFFF;
    if (low >= kNoBackground)
        return false;
    const uint32_t bits = low >> 8;
    if (percent)
        *percent = std::min<uint32_t>(bits ? bits : kDefaultPercent, 100);
    return true;
}

void DlgDimPixels(uint8_t* pixels, size_t count, uint32_t percent)
{
    if (!pixels)
        return;
    const uint32_t keep = 100 - std::min<uint32_t>(percent, 100);
    for (size_t i = 0; i < count; ++i)
    {
        uint8_t* pixel = pixels + 4 * i;
        for (int colour = 0; colour < 3; ++colour)
            pixel[colour] = static_cast<uint8_t>(pixel[colour] * keep / 100);
        pixel[3] = 0;
    }
}
