/*
 * Checks which images the product identity hands out, before and after it is built. Building it
 * asks an image reader for the images of a resource module and fills the gaps with the compiled-in
 * ones. FakeImages takes the reader's place in some tests, answering from g_modules and noting the
 * requested paths in g_asked. Results are compared by address, so a test can tell exactly which
 * source an image came from. Reader and g_modules must be set up before ProductIdentityInitFrom
 * runs.
 */
#include "foundation/helper/ProductIdentity.h"

#include "foundation/helper/HelperSeams.h"
#include "support/GlobalSettings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace
{

struct Wanted
{
    unsigned type;
    unsigned id;
    unsigned size; // 0: the bitmap
};

// Every image the identity holds.
std::vector<Wanted> WantedImages()
{
    std::vector<Wanted> wanted = {{RESOURCE_TYPE_BITMAP, 161, 0},      {RESOURCE_TYPE_GROUP_ICON, 110, 16},
                                  {RESOURCE_TYPE_GROUP_ICON, 110, 32}, {RESOURCE_TYPE_GROUP_ICON, 127, 16},
                                  {RESOURCE_TYPE_GROUP_ICON, 116, 16}, {RESOURCE_TYPE_GROUP_ICON, 128, 16}};
    // Three series of eight icons each: 140 to 147, 150 to 157 and 173 to 180. With the six
    // entries above that makes 30 images.
    for (unsigned first : {140u, 150u, 173u})
        for (unsigned i = 0; i < 8; ++i)
            wanted.push_back({RESOURCE_TYPE_GROUP_ICON, first + i, 16});
    return wanted;
}

// Images of other module files: module path -> (type, id, size) -> image;
// modules not listed cannot be loaded, the own module (null) is the
// compiled-in one.
using ImageKey = std::tuple<unsigned, unsigned, unsigned>;
std::map<std::string, std::map<ImageKey, const ResourceImage*>> g_modules;
// Paths in the order they were requested. Requests for the own module are not recorded.
std::vector<std::string> g_asked;

int FakeImages(const char* module, unsigned type, unsigned id, unsigned size, const ResourceImage** image)
{
    // A null module means the own one, so the answer comes from the compiled-in table and the
    // tests can expect real images as the fallback.
    if (!module)
    {
        *image = ResourceImageFind(type, id, size);
        return *image ? PRODUCT_RESOURCE_FOUND : PRODUCT_RESOURCE_MISSING;
    }
    // Noted before the lookup, so that modules which cannot be loaded are seen as well.
    g_asked.push_back(module);
    const auto found = g_modules.find(module);
    if (found == g_modules.end())
        return PRODUCT_RESOURCE_NO_MODULE;
    // Only the requested key is compared, not the fields of the stored image. That lets a test
    // hand out an image whose own id or size differs from the request.
    const auto entry = found->second.find({type, id, size});
    if (entry == found->second.end())
        return PRODUCT_RESOURCE_MISSING;
    *image = entry->second;
    return PRODUCT_RESOURCE_FOUND;
}

// A global configuration without settings.
GlobalSettings g_config;

// A brand's images: plain tiles unlike the module's own.
const uint32_t kBrandPixels[64 * 64] = {};
// The images can share one array of zero pixels because the tests compare the addresses of the
// ResourceImage objects. Its 4096 pixels cover the largest of them, 64 by 20.
const ResourceImage kBrandBanner = {RESOURCE_TYPE_BITMAP, 161, 64, 20, kBrandPixels};
const ResourceImage kBrandMain16 = {RESOURCE_TYPE_GROUP_ICON, 110, 16, 16, kBrandPixels};
const ResourceImage kBrandSeries = {RESOURCE_TYPE_GROUP_ICON, 150, 16, 16, kBrandPixels};
// Images a reader hands out for the wrong request.
const ResourceImage kWrongSize = {RESOURCE_TYPE_GROUP_ICON, 110, 16, 16, kBrandPixels};
// Stored under id 140 in the test below, while the image itself says 141.
const ResourceImage kWrongId = {RESOURCE_TYPE_GROUP_ICON, 141, 16, 16, kBrandPixels};
const ResourceImage kNoPixels = {RESOURCE_TYPE_GROUP_ICON, 127, 16, 16, nullptr};

class ProductIdentityImages : public ::testing::Test
{
protected:
    // The identity and both records are emptied first, so that nothing from an earlier test is
    // found or counted.
    void SetUp() override
    {
        ProductIdentityReset();
        g_modules.clear();
        g_asked.clear();
        g_config.Install();
    }
    void TearDown() override
    {
        // The fake reader is taken out before the configuration is removed and the identity is
        // reset, so later tests do not start with it.
        ProductIdentitySetImageReader(nullptr);
        g_config.Remove();
        ProductIdentityReset();
    }
};

TEST_F(ProductIdentityImages, OwnImagesAfterInit)
{
    for (const Wanted& w : WantedImages())
        EXPECT_EQ(ProductIdentityImage(w.id, w.size), nullptr) << "before init " << w.id;
    // The built-in reader: no other module file is read.
    ProductIdentityInitFrom("/opt/abc/abcp11.so");
    for (const Wanted& w : WantedImages())
    {
        const ResourceImage* image = ProductIdentityImage(w.id, w.size);
        ASSERT_NE(image, nullptr) << w.id << " " << w.size;
        // Equal addresses mean that the identity hands out the compiled-in image itself and not a
        // copy.
        EXPECT_EQ(image, ResourceImageFind(w.type, w.id, w.size)) << w.id << " " << w.size;
        EXPECT_EQ(image->type, w.type);
        EXPECT_EQ(image->width, w.size ? w.size : unsigned(RESOURCE_BITMAP_WIDTH));
        EXPECT_EQ(image->height, w.size ? w.size : unsigned(RESOURCE_BITMAP_HEIGHT));
    }
}

TEST_F(ProductIdentityImages, ResourceModuleImagesWinOwnOnesFillTheRest)
{
    ProductIdentitySetImageReader(FakeImages);
    // The test program is no companion program: the launcher beside the
    // module is the resource module.
    g_modules["/opt/abc/abc"] = {
        {{RESOURCE_TYPE_BITMAP, 161, 0}, &kBrandBanner},
        {{RESOURCE_TYPE_GROUP_ICON, 110, 16}, &kBrandMain16},
        {{RESOURCE_TYPE_GROUP_ICON, 150, 16}, &kBrandSeries},
        {{RESOURCE_TYPE_GROUP_ICON, 110, 32}, &kWrongSize},
        {{RESOURCE_TYPE_GROUP_ICON, 140, 16}, &kWrongId},
        {{RESOURCE_TYPE_GROUP_ICON, 127, 16}, &kNoPixels},
    };
    ProductIdentityInitFrom("/opt/abc/abcp11.so");
    ASSERT_FALSE(g_asked.empty());
    EXPECT_EQ(g_asked.front(), "/opt/abc/abc");
    // Only three of the six images offered by the launcher are accepted. Those with a wrong size,
    // a wrong id or no pixels are refused, and the own image is expected in their place.
    const std::map<unsigned, const ResourceImage*> brand = {
        {161, &kBrandBanner}, {110, &kBrandMain16}, {150, &kBrandSeries}};
    for (const Wanted& w : WantedImages())
    {
        // This map is keyed by id alone. Without the test for 32, the large icon of 110 would be
        // expected to be kBrandMain16, although its offered image is refused.
        const auto found = w.size == 32 ? brand.end() : brand.find(w.id);
        const ResourceImage* expected =
            found != brand.end() ? found->second : ResourceImageFind(w.type, w.id, w.size);
        EXPECT_EQ(ProductIdentityImage(w.id, w.size), expected) << w.id << " " << w.size;
    }
}

TEST_F(ProductIdentityImages, UnloadableModulesLeaveTheOwnImages)
{
    ProductIdentitySetImageReader(FakeImages);
    ProductIdentityInitFrom("/opt/abc/abcp11.so");
    // g_modules is empty, so each module file asked for counts as not loadable. This check proves
    // that the fake was asked at all and that the own images below are a real fallback.
    EXPECT_FALSE(g_asked.empty());
    for (const Wanted& w : WantedImages())
        EXPECT_EQ(ProductIdentityImage(w.id, w.size), ResourceImageFind(w.type, w.id, w.size)) << w.id;
}

TEST_F(ProductIdentityImages, OtherIdsAndSizesGiveNone)
{
    ProductIdentityInitFrom("/opt/abc/abcp11.so");
    // Several ids lie directly beside a series, such as 139 and 148 around 140 to 147. Others are
    // known ids with a size that is not kept: the bitmap 161 is stored under size 0, so asking for
    // 16 finds nothing.
    struct Case
    {
        unsigned id;
        unsigned size;
    } cases[] = {
        {110, 0},  {110, 48}, {110, 64}, // the group has these, the identity does not keep them
        {161, 16}, {127, 32}, {116, 32}, {140, 32}, {111, 16},
        {139, 16}, {148, 16}, {158, 16}, {172, 16}, {181, 16},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ProductIdentityImage(c.id, c.size), nullptr) << c.id << " " << c.size;
}

} // namespace
