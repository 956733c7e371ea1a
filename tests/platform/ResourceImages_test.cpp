/*
 * Checks the icon and banner images that ResourceImageFind hands out, reading their pixels as
 * 32-bit values with alpha in the top byte. IconIds and kSizes span 28 icon groups in four sizes,
 * and AllImages turns them, plus the banner, into one list of 113 pointers. The thread, band and
 * uniqueness tests walk that list, while the others look images up themselves. A repeated lookup
 * must return the same object, so results are compared by address.
 */
#include "platform/ResourceImages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace
{

const uint32_t kSizes[] = {16, 32, 48, 64};

std::vector<uint32_t> IconIds()
{
    std::vector<uint32_t> ids = {110, 116, 127, 128};
    // Each start value opens a run of eight: 140 to 147, 150 to 157 and 173 to 180. The lookup
    // test further down uses 148, 172 and 181 as misses just outside these runs, so a change here
    // must be matched there.
    for (uint32_t first : {140u, 150u, 173u})
        for (uint32_t i = 0; i < 8; ++i)
            ids.push_back(first + i);
    return ids;
}

// Every image the module has, icons first, the banner last.
std::vector<const ResourceImage*> AllImages()
{
    // The order is the same on every call, so two lists can be compared element by element. A
    // failed lookup stays in the list as a null pointer; users that read pixels check for it
    // first.
    std::vector<const ResourceImage*> images;
    for (uint32_t id : IconIds())
        for (uint32_t size : kSizes)
            images.push_back(ResourceImageFind(RESOURCE_TYPE_GROUP_ICON, id, size));
    images.push_back(ResourceImageFind(RESOURCE_TYPE_BITMAP, 161, 0));
    return images;
}

uint32_t Alpha(uint32_t pixel)
{
    return pixel >> 24;
}

// Runs first: the images are drawn while eight threads ask for them at once.
TEST(ResourceImages, DrawnOnceForAllThreads)
{
    std::vector<std::vector<const ResourceImage*>> seen(8);
    std::vector<std::thread> threads;
    // Each thread writes only its own element of a vector that already has its full size, so no
    // lock is needed and the captured references stay valid.
    for (auto& images : seen)
        threads.emplace_back([&images] { images = AllImages(); });
    for (std::thread& thread : threads)
        thread.join();
    // The elements are pointers, so a second drawing of the same image would count as a difference
    // even if its pixels were equal.
    for (const auto& images : seen)
        EXPECT_EQ(images, seen.front());
}

TEST(ResourceImages, IconGroupsHoldFourRoundSizes)
{
    for (uint32_t id : IconIds())
        for (uint32_t size : kSizes)
        {
            const ResourceImage* image = ResourceImageFind(RESOURCE_TYPE_GROUP_ICON, id, size);
            ASSERT_NE(image, nullptr) << id << " " << size;
            EXPECT_EQ(image->type, uint32_t(RESOURCE_TYPE_GROUP_ICON));
            EXPECT_EQ(image->id, id);
            EXPECT_EQ(image->width, size);
            EXPECT_EQ(image->height, size);
            const uint32_t* p = image->pixels;
            // Pixels lie row by row, so (x, y) is at y * size + x. For size 16 the corners are 0,
            // 15, 240 and 255, the centre is 136 and the middle of the left edge is 128.
            const uint32_t last = size - 1;
            // A round face on a transparent square.
            EXPECT_EQ(Alpha(p[0]), 0u);
            EXPECT_EQ(Alpha(p[last]), 0u);
            EXPECT_EQ(Alpha(p[last * size]), 0u);
            EXPECT_EQ(Alpha(p[last * size + last]), 0u);
            EXPECT_EQ(Alpha(p[(size / 2) * size + size / 2]), 0xFFu);
            EXPECT_EQ(Alpha(p[(size / 2) * size]), 0xFFu); // the face reaches the edge
            EXPECT_EQ(ResourceImageFind(RESOURCE_TYPE_GROUP_ICON, id, size), image) << "found again";
        }
}

TEST(ResourceImages, BannerBitmapIsOpaque)
{
    const ResourceImage* image = ResourceImageFind(RESOURCE_TYPE_BITMAP, 161, 0);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->type, uint32_t(RESOURCE_TYPE_BITMAP));
    EXPECT_EQ(image->id, 161u);
    // A wrong size ends the test here, before the loop below relies on width times height pixels.
    ASSERT_EQ(image->width, uint32_t(RESOURCE_BITMAP_WIDTH));
    ASSERT_EQ(image->height, uint32_t(RESOURCE_BITMAP_HEIGHT));
    for (uint32_t i = 0; i < image->width * image->height; ++i)
        ASSERT_EQ(Alpha(image->pixels[i]), 0xFFu) << i;
}

// The eight bands down the middle column carry the low byte of the id, top
// band first, in a colour other than the face's.
TEST(ResourceImages, BandsCarryTheId)
{
    for (const ResourceImage* image : AllImages())
    {
        ASSERT_NE(image, nullptr);
        const uint32_t* column = image->pixels + image->width / 2;
        const uint32_t bandHeight = image->height / 8;
        // A clear bit shows the face; find it from a band whose bit is clear
        // (every id here has one).
        uint32_t face = 0;
        // Each band is sampled in its middle row. Id 110 is 01101110 in binary, so bands 0, 3 and
        // 7 show the face; the last of them sets the colour.
        for (uint32_t band = 0; band < 8; ++band)
            if (!((image->id >> (7 - band)) & 1))
                face = column[(band * bandHeight + bandHeight / 2) * image->width];
        uint32_t decoded = 0;
        for (uint32_t band = 0; band < 8; ++band)
        {
            const uint32_t pixel = column[(band * bandHeight + bandHeight / 2) * image->width];
            // The top band is the highest bit. For id 110 the value grows 0, 1, 3, 6, 13, 27, 55,
            // 110.
            decoded = decoded << 1 | (pixel != face ? 1 : 0);
        }
        EXPECT_EQ(decoded, image->id & 0xFF) << image->id << " " << image->width;
    }
}

TEST(ResourceImages, EveryIdLooksDifferent)
{
    const std::vector<const ResourceImage*> images = AllImages();
    for (size_t i = 0; i < images.size(); ++i)
        for (size_t j = i + 1; j < images.size(); ++j)
        {
            const ResourceImage* a = images[i];
            const ResourceImage* b = images[j];
            // Only images of equal size are compared, since the byte count below is taken from the
            // first one and must fit both.
            if (a->width != b->width || a->height != b->height)
                continue;
            EXPECT_NE(std::memcmp(a->pixels, b->pixels, a->width * a->height * sizeof(uint32_t)), 0)
                << a->id << " and " << b->id << " at " << a->width;
        }
}

TEST(ResourceImages, UnknownLookupsGiveNone)
{
    // The rows cover sizes that icons lack, ids next to the valid runs, ids asked for under the
    // wrong type, and other types. The banner is found only with size 0; even its own width gives
    // nothing.
    struct Case
    {
        uint32_t type;
        uint32_t id;
        uint32_t size;
    } cases[] = {
        {RESOURCE_TYPE_GROUP_ICON, 110, 0},
        {RESOURCE_TYPE_GROUP_ICON, 110, 24},
        {RESOURCE_TYPE_GROUP_ICON, 110, 128},
        {RESOURCE_TYPE_GROUP_ICON, 111, 16},
        {RESOURCE_TYPE_GROUP_ICON, 139, 16},
        {RESOURCE_TYPE_GROUP_ICON, 148, 16},
        {RESOURCE_TYPE_GROUP_ICON, 172, 16},
        {RESOURCE_TYPE_GROUP_ICON, 181, 16},
        {RESOURCE_TYPE_GROUP_ICON, 161, 16},
        {RESOURCE_TYPE_BITMAP, 161, 16},
        {RESOURCE_TYPE_BITMAP, 161, RESOURCE_BITMAP_WIDTH},
        {RESOURCE_TYPE_BITMAP, 110, 0},
        {3, 110, 16}, // single icon images are reached through their group
        {6, 100, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ResourceImageFind(c.type, c.id, c.size), nullptr) << c.type << " " << c.id << " " << c.size;
}

} // namespace
