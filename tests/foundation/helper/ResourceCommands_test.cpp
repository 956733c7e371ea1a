// Re-branding and pre-configuring module files: the resource commands write
// into a module's resource block over what our modules carry compiled in,
// and a re-branded module reports its new names and images.
#include "foundation/helper/AdminDispatch.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/ResourceCommands.h"
#include "foundation/helper/Resources.h"
#include "platform/ResourceImages.h"
#include "platform/support/TestEnvironment.h"
#include "platform/support/VersionFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

namespace
{

int Admin(const std::string& command)
{
    return AdminDispatch(command.c_str(), ADMIN_SOURCE_COMMAND_LINE);
}

class ResourceCommandsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // One of our modules (it carries our version record) and a file that
        // is not (a plain copy of /bin/true).
        m_module = m_folder / "uvnxmod";
        ASSERT_TRUE(MakeModuleWithRecord(MakeVersionRecord({{"ProductName", "Vexlo"}}), m_module));
        m_foreign = m_folder / "foreign";
        ASSERT_TRUE(WriteBytes(m_foreign, ReadBytes("/bin/true")));
        chmod(m_foreign.c_str(), 0755);
        for (const char* name : {"ico16.bin", "ico32.bin", "ico48.bin", "ico64.bin", "bmp.bin", "pause.bin"})
            ASSERT_TRUE(WriteBytes(m_folder / name, std::string("image ") + name));
    }

    std::string Resource(const std::string& module, uint32_t type, uint32_t id, uint32_t size = 0)
    {
        std::string data;
        if (!HelperFindResource(module.c_str(), type, ResourceName::Number(id), size, data,
                                RESOURCE_LANGUAGE_DEFAULT))
            return "<none>";
        return data;
    }
    std::string String(const std::string& module, uint32_t id)
    {
        std::string text;
        return HelperFindString(module.c_str(), id, text) ? text : "<none>";
    }
    std::string BrandOptions()
    {
        std::string options;
        for (const char* size : {"16", "32", "48", "64"})
            options += std::string(" -ico") + size + " " + (m_folder / (std::string("ico") + size + ".bin"));
        return options + " -bmp " + (m_folder / "bmp.bin");
    }

    ScopedTempFolder m_folder;
    std::string m_module;
    std::string m_foreign;
};

TEST_F(ResourceCommandsTest, AFreshModuleShowsItsCompiledInResources)
{
    EXPECT_EQ("Vexlo", String(m_module, 100));
    EXPECT_EQ("Mavrosk AB", String(m_module, 102));
    const ResourceImage* image = ResourceImageFind(RESOURCE_TYPE_GROUP_ICON, 110, 32);
    ASSERT_NE(nullptr, image);
    const std::string bytes = Resource(m_module, RESOURCE_TYPE_GROUP_ICON, 110, 32);
    ASSERT_EQ(8u + 32 * 32 * 4, bytes.size());
    EXPECT_EQ(0, std::memcmp(bytes.data() + 8, image->pixels, 32 * 32 * 4));
    // The best image for 40 pixels is the 48-pixel one, for 100 the largest.
    EXPECT_EQ(Resource(m_module, RESOURCE_TYPE_GROUP_ICON, 110, 48),
              Resource(m_module, RESOURCE_TYPE_GROUP_ICON, 110, 40));
    EXPECT_EQ(Resource(m_module, RESOURCE_TYPE_GROUP_ICON, 110, 64),
              Resource(m_module, RESOURCE_TYPE_GROUP_ICON, 110, 100));
    // A file that is not one of our modules has none of them.
    EXPECT_EQ("<none>", String(m_foreign, 100));
    EXPECT_EQ("<none>", Resource(m_foreign, RESOURCE_TYPE_GROUP_ICON, 110, 16));
    EXPECT_FALSE(HelperReplaceString(m_foreign.c_str(), 100, "x"));
}

TEST_F(ResourceCommandsTest, ARebrandedModuleReportsItsNewNamesAndImages)
{
    const std::string name = "Företagskort Säker Inloggning";
    EXPECT_EQ(0, Admin("-loadbrand -file " + m_module + " -name \"" + name + "\"" + BrandOptions()));

    // Later strings of the block stay when the new text is longer.
    EXPECT_EQ(name, String(m_module, 100));
    EXPECT_EQ(" ", String(m_module, 101));
    EXPECT_EQ("Mavrosk AB", String(m_module, 102));
    char out[128] = {};
    EXPECT_EQ(PRODUCT_RESOURCE_FOUND, HelperModuleStringReader(m_module.c_str(), 100, out, sizeof out));
    EXPECT_EQ(name, out);
    EXPECT_EQ(PRODUCT_RESOURCE_NO_MODULE,
              HelperModuleStringReader((m_folder / "none").c_str(), 100, out, sizeof out));

    EXPECT_EQ("image ico16.bin", Resource(m_module, RESOURCE_TYPE_GROUP_ICON, 110, 16));
    EXPECT_EQ("image ico64.bin", Resource(m_module, RESOURCE_TYPE_GROUP_ICON, 110, 64));
    EXPECT_EQ("image bmp.bin", Resource(m_module, RESOURCE_TYPE_BITMAP, 161));
    // Without -icopause the pause icon keeps its compiled-in image.
    EXPECT_EQ(8u + 16 * 16 * 4, Resource(m_module, RESOURCE_TYPE_GROUP_ICON, 116, 16).size());
    // The old file is kept beside it and the new one still runs.
    EXPECT_TRUE(std::filesystem::exists(m_folder / BRAND_OLD_COPY));
    EXPECT_EQ("Vexlo", String(m_folder / BRAND_OLD_COPY, 100));
    EXPECT_EQ(0, std::system(("'" + m_module + "'").c_str()));

    // The copyright, the pause icon, and a missing 64-pixel file: that image
    // is removed and the command goes on.
    std::filesystem::remove(m_folder / "ico64.bin");
    Admin("-loadbrand -file " + m_module + " -copyright \"(c) Kortbolaget\" -icopause " +
          (m_folder / "pause.bin") + BrandOptions());
    EXPECT_EQ("<none>", Resource(m_module, RESOURCE_TYPE_GROUP_ICON, 110, 64));
    EXPECT_EQ("image pause.bin", Resource(m_module, RESOURCE_TYPE_GROUP_ICON, 116, 16));
    EXPECT_EQ("(c) Kortbolaget", String(m_module, 102));
    EXPECT_EQ(name, String(m_module, 100));

    // Extracting writes the images back out.
    const std::string out16 = m_folder / "out16.bin";
    const std::string outBmp = m_folder / "outbmp.bin";
    Admin("-extractbrand -file " + m_module + " -ico16 " + out16 + " -ico32 " + (m_folder / "o32") +
          " -ico48 " + (m_folder / "o48") + " -ico64 " + (m_folder / "o64") + " -icopause " +
          (m_folder / "op") + " -bmp " + outBmp);
    EXPECT_EQ("image ico16.bin", ReadBytes(out16));
    EXPECT_EQ("image pause.bin", ReadBytes(m_folder / "op"));
    EXPECT_EQ("image bmp.bin", ReadBytes(outBmp));
    EXPECT_FALSE(std::filesystem::exists(m_folder / "o64"));

    // A file without the icon group gives nothing.
    Admin("-extractbrand -file " + m_foreign + " -ico16 " + (m_folder / "f16") + " -bmp " +
          (m_folder / "fbmp"));
    EXPECT_FALSE(std::filesystem::exists(m_folder / "f16"));
    EXPECT_FALSE(std::filesystem::exists(m_folder / "fbmp"));
}

TEST_F(ResourceCommandsTest, ManifestsAndBinaryDataGoInAndOut)
{
    const std::string manifest = "<?xml version=\"1.0\"?><assembly manifestVersion=\"1.0\"/>";
    ASSERT_TRUE(WriteBytes(m_folder / "app.manifest", manifest));
    Admin("-loadmanifest -file " + m_foreign + " -manifest " + (m_folder / "app.manifest"));
    Admin("-extractmanifest -file " + m_foreign + " -manifest " + (m_folder / "back.manifest"));
    EXPECT_EQ(manifest, ReadBytes(m_folder / "back.manifest"));
    // Without -manifest nothing happens.
    const std::string before = ReadBytes(m_foreign);
    Admin("-loadmanifest -file " + m_foreign);
    EXPECT_EQ(before, ReadBytes(m_foreign));

    // A text of five letters is stored with its NUL; an absolute path of an
    // existing file stores the file's bytes.
    Admin("-loadresource -file " + m_foreign + " -id 0x20 -content hello");
    EXPECT_TRUE(std::filesystem::exists(m_foreign + ".bak"));
    EXPECT_EQ(std::string("hello", 6), Resource(m_foreign, RESOURCE_TYPE_RCDATA, 32));
    const std::string payload("\x01\x02\x00\x03", 4);
    ASSERT_TRUE(WriteBytes(m_folder / "payload.bin", payload));
    Admin("-loadresource -file " + m_foreign + " -id 33 -content " + (m_folder / "payload.bin"));
    Admin("-extractresource -resource " + m_foreign + " -number 33 -file " + (m_folder / "out.bin"));
    EXPECT_EQ(payload, ReadBytes(m_folder / "out.bin"));
    EXPECT_EQ(0, std::system(("'" + m_foreign + "'").c_str()));

    // Binary data named by the target's file name.
    ASSERT_TRUE(HelperUpdateRcData(m_foreign.c_str(), "cfg bytes", 9, ResourceName::Text("uvn.cfg")));
    EXPECT_TRUE(
        HelperExtractRcData(m_foreign.c_str(), (m_folder / "uvn.cfg").c_str(), ResourceName::Number(0)));
    EXPECT_EQ("cfg bytes", ReadBytes(m_folder / "uvn.cfg"));
    EXPECT_FALSE(
        HelperExtractRcData(m_foreign.c_str(), (m_folder / "other.cfg").c_str(), ResourceName::Number(0)));
}

} // namespace
