#include "foundation/helper/ProductIdentity.h"

#include "foundation/helper/HelperSeams.h"
#include "foundation/trace/TraceHooks.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <unistd.h>

namespace
{

TEST(ProductPrefix, FromModuleFileNames)
{
    struct Case
    {
        const char* file;
        const char* prefix;
    } cases[] = {
        {"uvnp11.so", "uvn"},
        {"/usr/lib/uvn/uvnp11.so", "uvn"},
        {"uvnxtrace.so", "uvn"},
        {"uvnplg.so", "uvn"},
        {"npuvnplg.so", "uvn"}, // the browser plug-in's copy
        {"NPUVNPLG.SO", "UVN"},
        {"uvncsp.so", "uvn"},
        {"uvnksp.so", "uvn"},
        {"uvn", "uvn"},
        {"uvnxadm", "uvn"},
        {"abcp11.dll", "abc"},
        {"ABCXTRACE.DLL", "ABC"},
        {"longprefix.dll", "longpre"},  // 7 characters at most
        {"/opt/xdir/abcp11.so", "abc"}, // the folder does not count
        {"abcP11xp11_u32.so", "abc"},   // only the first "p11" is removed
        {"xyz.so", ""},
        {"", ""},
        {nullptr, ""},
    };
    for (const Case& c : cases)
    {
        char prefix[PRODUCT_PREFIX_MAX + 1] = "junk";
        ProductPrefixFromFileName(c.file, prefix, sizeof prefix);
        EXPECT_STREQ(prefix, c.prefix) << (c.file ? c.file : "(null)");
    }
    char small[3];
    ProductPrefixFromFileName("uvnp11.so", small, sizeof small);
    EXPECT_STREQ(small, "uv");
}

class ProductIdentityTest : public ::testing::Test
{
protected:
    void TearDown() override { ProductIdentityReset(); }
};

TEST_F(ProductIdentityTest, DefaultsBeforeInit)
{
    ProductIdentityReset();
    EXPECT_STREQ(ProductIdentityPrefix(), "uvn");
    EXPECT_STREQ(ProductIdentityAgentName(), "Vexlo");
    EXPECT_STREQ(ProductIdentityCompanyName(), "Mavrosk AB");
    EXPECT_STREQ(ProductIdentityName(PRODUCT_PKCS11_MODULE), "uvnp11.so");
    EXPECT_STREQ(HelperProductPrefix(), "uvn");
    EXPECT_STREQ(HelperProductName(), "Vexlo");
}

TEST_F(ProductIdentityTest, NamesFollowThePrefixOnce)
{
    ProductIdentityInitFrom("/opt/abc/abcp11.so");
    ProductIdentityInitFrom("/opt/other/otherp11.so"); // built once
    EXPECT_STREQ(ProductIdentityPrefix(), "abc");
    struct Case
    {
        ProductName which;
        const char* name;
    } cases[] = {
        {PRODUCT_MAIN_LIBRARY, "abc.so"},
        {PRODUCT_PKCS11_MODULE, "abcp11.so"},
        {PRODUCT_PKCS11_32, "abcxp11_u32.so"},
        {PRODUCT_LANGUAGE, "abclang.so"},
        {PRODUCT_CSP, "abccsp.so"},
        {PRODUCT_PLUGIN_HOST, "abcplg.so"},
        {PRODUCT_LOGON, "abcxgina.so"},
        {PRODUCT_LAUNCHER, "abc"},
        {PRODUCT_ADMIN, "abcxadm"},
        {PRODUCT_CUSTOMISE, "abcxcmt"},
        {PRODUCT_CONFIG_FILE, "abc.cfg"},
        {PRODUCT_TEMP_PREFIX, "~abc"},
        {PRODUCT_VAR_CONFIGLOCAL, "abcconfiglocal"},
        {PRODUCT_VAR_RESOURCE, "abcresource"},
        {PRODUCT_VAR_GUID, "abcguid"},
        {PRODUCT_MIME_TYPE, "application/x-abc"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(ProductIdentityName(c.which), c.name) << c.which;
    // Every component that names files takes the same prefix.
    EXPECT_STREQ(HelperProductPrefix(), "abc");
    EXPECT_EQ(HelperConfigFileName(), "abc.cfg");
    EXPECT_STREQ(TraceHookProductPrefix(), "abc");
}

TEST_F(ProductIdentityTest, EmptyPrefixFallsBackToTheDefault)
{
    ProductIdentityInitFrom("/opt/x/xyz.so");
    EXPECT_STREQ(ProductIdentityPrefix(), "uvn");
    EXPECT_STREQ(ProductIdentityName(PRODUCT_CONFIG_FILE), "uvn.cfg");
}

TEST_F(ProductIdentityTest, InitTakesTheOwnModule)
{
    // Linked into this test program, the own module is the program itself.
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    ASSERT_GT(length, 0);
    path[length] = 0;
    const std::string file = std::string(path).substr(std::string(path).rfind('/') + 1);
    ASSERT_EQ(file, "foundation_ProductIdentity_test");
    ProductIdentityInit();
    EXPECT_STREQ(ProductIdentityPrefix(), "foundat");
}

} // namespace
