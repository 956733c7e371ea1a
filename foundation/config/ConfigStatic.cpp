#include "foundation/config/ConfigStatic.h"

#include "foundation/helper/FileUtil.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

// The marker 5A1E93C7 D20B6F48 as its two halves, each complemented: neither
// the marker nor a half of it stands in the program as a constant.
constexpr uint32_t kMarkerHighInverse = 0xA5E16C38u;
constexpr uint32_t kMarkerLowInverse = 0x2DF490B7u;

// The same halves for the code that needs the marker at run time, read
// through volatile so the compiler cannot put the marker together as one
// immediate value in the code.
const volatile uint32_t g_markerHalves[2] = {kMarkerHighInverse, kMarkerLowInverse};

struct StaticImage
{
    uint8_t marker[CONFIG_STATIC_MARKER_SIZE];
    uint8_t area[CONFIG_STATIC_AREA_SIZE];
};

constexpr StaticImage MakeImage()
{
    StaticImage image{};
    const uint32_t high = ~kMarkerHighInverse;
    const uint32_t low = ~kMarkerLowInverse;
    for (int i = 0; i < 4; ++i)
    {
        image.marker[i] = static_cast<uint8_t>(high >> (24 - 8 * i));
        image.marker[4 + i] = static_cast<uint8_t>(low >> (24 - 8 * i));
    }
    return image;
}

// The area of this program, in a section of its own.  It is filled in the
// program file, never in memory; volatile makes every read come from the
// loaded file image instead of the empty initial value the compiler knows.
__attribute__((used, section(".uvn_static_config"),
               aligned(16))) constinit const volatile StaticImage g_staticImage = MakeImage();

std::atomic<ConfigStaticProtector> g_protector{nullptr};

size_t Padded(size_t length)
{
    return (length + 7) & ~static_cast<size_t>(7);
}

// Offset of the only marker with a whole area behind it; the search goes on
// behind each area found.
ConfigStaticPatchResult FindArea(const uint8_t* data, size_t size, size_t* offset)
{
    uint8_t marker[CONFIG_STATIC_MARKER_SIZE];
    ConfigStaticMarker(marker);
    size_t found = 0;
    size_t at = 0;
    const uint8_t* p = data;
    const uint8_t* const end = data + size;
    while (p < end)
    {
        const void* hit = memmem(p, static_cast<size_t>(end - p), marker, sizeof marker);
        if (!hit)
            break;
        const size_t position = static_cast<size_t>(static_cast<const uint8_t*>(hit) - data);
        ++found;
        at = position;
        const size_t behind = position + CONFIG_STATIC_MARKER_SIZE + CONFIG_STATIC_AREA_SIZE;
        p = behind < size ? data + behind : end;
    }
    if (found > 1)
        return CONFIG_STATIC_SEVERAL_MARKERS;
    if (found == 0 || at + CONFIG_STATIC_MARKER_SIZE + CONFIG_STATIC_AREA_SIZE > size)
        return CONFIG_STATIC_NO_MARKER;
    *offset = at + CONFIG_STATIC_MARKER_SIZE;
    return CONFIG_STATIC_PATCHED;
}

} // namespace

void ConfigStaticMarker(uint8_t out[CONFIG_STATIC_MARKER_SIZE])
{
    const uint32_t high = ~g_markerHalves[0];
    const uint32_t low = ~g_markerHalves[1];
    for (int i = 0; i < 4; ++i)
    {
        out[i] = static_cast<uint8_t>(high >> (24 - 8 * i));
        out[4 + i] = static_cast<uint8_t>(low >> (24 - 8 * i));
    }
}

void ConfigStaticSetProtector(ConfigStaticProtector protector)
{
    g_protector.store(protector);
}

size_t ConfigStaticProtect(const char* text, size_t length, uint8_t* block, size_t size)
{
    const ConfigStaticProtector protector = g_protector.load();
    if (!protector || !text || !block || length == 0 || length > CONFIG_STATIC_TEXT_MAX)
        return 0;
    const size_t padded = Padded(length);
    if (size < 2 + padded)
        return 0;
    block[0] = static_cast<uint8_t>(length >> 8);
    block[1] = static_cast<uint8_t>(length);
    std::memcpy(block + 2, text, length);
    std::memset(block + 2 + length, 0, padded - length);
    uint8_t marker[CONFIG_STATIC_MARKER_SIZE];
    ConfigStaticMarker(marker);
    if (!protector(true, marker, sizeof marker, block + 2, padded))
    {
        std::memset(block, 0, 2 + padded);
        return 0;
    }
    return 2 + padded;
}

char* ConfigStaticDecode(const uint8_t* area, size_t size, size_t* length)
{
    if (length)
        *length = 0;
    const ConfigStaticProtector protector = g_protector.load();
    if (!protector || !area || size < 2)
        return nullptr;
    const size_t count = static_cast<size_t>(area[0]) << 8 | area[1];
    if (count == 0 || count > CONFIG_STATIC_TEXT_MAX)
        return nullptr;
    const size_t padded = Padded(count);
    if (2 + padded > size)
        return nullptr;
    char* text = static_cast<char*>(std::malloc(padded + 1));
    if (!text)
        return nullptr;
    std::memcpy(text, area + 2, padded);
    uint8_t marker[CONFIG_STATIC_MARKER_SIZE];
    ConfigStaticMarker(marker);
    if (!protector(false, marker, sizeof marker, text, padded))
    {
        std::free(text);
        return nullptr;
    }
    text[count] = 0;
    if (length)
        *length = count;
    return text;
}

char* ConfigStaticRead(size_t* length)
{
    if (length)
        *length = 0;
    if (g_staticImage.area[0] == 0 && g_staticImage.area[1] == 0)
        return nullptr;
    std::vector<uint8_t> copy(CONFIG_STATIC_AREA_SIZE);
    for (size_t i = 0; i < CONFIG_STATIC_AREA_SIZE; ++i)
        copy[i] = g_staticImage.area[i];
    return ConfigStaticDecode(copy.data(), copy.size(), length);
}

bool ConfigStaticPresent()
{
    const size_t count = static_cast<size_t>(g_staticImage.area[0]) << 8 | g_staticImage.area[1];
    return count != 0 && count <= CONFIG_STATIC_TEXT_MAX && g_protector.load() != nullptr;
}

ConfigStaticPatchResult ConfigStaticPatchFile(const char* programFile, const uint8_t* block,
                                              size_t blockLength)
{
    // The block and at least one zero byte behind it fill the area.
    if (!block || blockLength < 2 || blockLength >= CONFIG_STATIC_AREA_SIZE)
        return CONFIG_STATIC_BAD_BLOCK;
    char* content = nullptr;
    const size_t size = programFile ? HelperReadFile(&content, programFile) : 0;
    if (!content || size == 0)
    {
        std::free(content);
        return CONFIG_STATIC_UNREADABLE;
    }
    uint8_t* data = reinterpret_cast<uint8_t*>(content);
    size_t offset = 0;
    ConfigStaticPatchResult result = FindArea(data, size, &offset);
    if (result == CONFIG_STATIC_PATCHED)
    {
        std::memcpy(data + offset, block, blockLength);
        std::memset(data + offset + blockLength, 0, CONFIG_STATIC_AREA_SIZE - blockLength);
        if (!HelperWriteFile(data, size, programFile))
            result = CONFIG_STATIC_WRITE_FAILED;
    }
    std::free(content);
    return result;
}

char* ConfigStaticReadFile(const char* programFile, size_t* length)
{
    if (length)
        *length = 0;
    char* content = nullptr;
    const size_t size = programFile ? HelperReadFile(&content, programFile) : 0;
    char* text = nullptr;
    size_t offset = 0;
    if (content && FindArea(reinterpret_cast<uint8_t*>(content), size, &offset) == CONFIG_STATIC_PATCHED)
        text =
            ConfigStaticDecode(reinterpret_cast<uint8_t*>(content) + offset, CONFIG_STATIC_AREA_SIZE, length);
    std::free(content);
    return text;
}
