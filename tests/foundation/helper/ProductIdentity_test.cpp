/*
 * Checks how the product identity derives its names from the file name of a module and then
 * refines them. The prefix comes first, and file names, variable names and the MIME type are built
 * around it; agent and company names come from a resource module, then the own module, then
 * defaults, and configuration values are applied on top. The identity is global state that is
 * built once, so tests reset it before building another. In ProductIdentitySources, FakeResources
 * and g_config supply the inputs and must be filled before the identity is built.
 */
#include "foundation/helper/ProductIdentity.h"
#include "foundation/language/StringTable.h"

#include "foundation/helper/HelperSeams.h"
#include "foundation/trace/TraceHooks.h"
#include "support/GlobalSettings.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>

namespace
{

// The folder, the extension and known endings are left out, and the letter case of the file name
// is kept. The rows fit a cut at the first "x": "uvnxadm" gives "uvn" and "xyz" gives nothing.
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
        // Filled beforehand, so that an empty result has to be written and cannot be mistaken for
        // an untouched buffer.
        char prefix[PRODUCT_PREFIX_MAX + 1] = "junk";
        ProductPrefixFromFileName(c.file, prefix, sizeof prefix);
        EXPECT_STREQ(prefix, c.prefix) << (c.file ? c.file : "(null)");
    }
    // Three bytes hold two characters and the terminator. A prefix that does not fit is cut, not
    // refused.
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
    // Other tests in the same program may have built an identity already, so the defaults are
    // visible only after a reset.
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
    // The second call must change nothing: "abc" stays until a reset.
    ProductIdentityInitFrom("/opt/other/otherp11.so"); // built once
    EXPECT_STREQ(ProductIdentityPrefix(), "abc");
    // The prefix can stand at the front, after a "~" or at the end, as in the MIME type, so the
    // names are not all the prefix plus an ending.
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
    // These helpers belong to other components. Checking them here ensures that they follow the
    // built identity and do not keep a prefix of their own.
    EXPECT_EQ(HelperConfigFileName(), "abc.cfg");
    EXPECT_STREQ(TraceHookProductPrefix(), "abc");
}

TEST_F(ProductIdentityTest, EmptyPrefixFallsBackToTheDefault)
{
    // This file name yields an empty prefix, which would otherwise produce names such as ".cfg".
    ProductIdentityInitFrom("/opt/x/xyz.so");
    EXPECT_STREQ(ProductIdentityPrefix(), "uvn");
    EXPECT_STREQ(ProductIdentityName(PRODUCT_CONFIG_FILE), "uvn.cfg");
}

TEST_F(ProductIdentityTest, InitTakesTheOwnModule)
{
    // Linked into this test program, the own module is the program itself.
    char path[PATH_MAX];
    // readlink does not write a terminator, so one byte is kept free for it.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    ASSERT_GT(length, 0);
    path[length] = 0;
    const std::string file = std::string(path).substr(std::string(path).rfind('/') + 1);
    // The prefix expected below depends on the name of the test program. If the program is
    // renamed, this assertion stops the test and shows the reason.
    ASSERT_EQ(file, "foundation_tests");
    ProductIdentityInit();
    // "foundation_tests" is cut to the 7 characters a prefix may have.
    EXPECT_STREQ(ProductIdentityPrefix(), "foundat");
}

TEST(ProductNames, PrefixedNamesAndTrimming)
{
    ProductIdentityReset();
    char buffer[32] = "junk";
    const std::string name28(28, 'n');
    // The result is the length without the terminator: 3 + 28 = 31, which just fits into 32 bytes.
    // One more character makes it fail, and failure means 0 and an emptied buffer, not a shortened
    // name.
    EXPECT_EQ(MakePrefixedName(name28.c_str(), buffer), 31u);
    EXPECT_EQ(std::string(buffer), "uvn" + name28);
    const std::string name29(29, 'n');
    EXPECT_EQ(MakePrefixedName(name29.c_str(), buffer), 0u); // 32 characters: too long
    EXPECT_STREQ(buffer, "");
    const std::string name30(30, 'n');
    EXPECT_EQ(MakePrefixedName(name30.c_str(), buffer), 0u);
    EXPECT_STREQ(buffer, "");
    char small[8];
    // "uvntrace" has 8 characters and would need 9 bytes, while the 7 of "uvnxadm" fit into 8.
    EXPECT_EQ(MakePrefixedNameN("trace", small, sizeof small), 0u);
    EXPECT_EQ(MakePrefixedNameN("xadm", small, sizeof small), 7u);
    EXPECT_STREQ(small, "uvnxadm");

    struct Case
    {
        const char* text;
        const char* trimmed;
    } cases[] = {{"Acme   ", "Acme"}, {"  Acme", "  Acme"}, {"   ", ""}, {"", ""}, {"a b ", "a b"}};
    for (const Case& c : cases)
    {
        char text[16];
        // Trimming works in place, so the literal is copied into a writable array first. Leading
        // and inner blanks stay.
        std::strcpy(text, c.text);
        StrTrimTrailingBlanks(text);
        EXPECT_STREQ(text, c.trimmed) << '"' << c.text << '"';
    }
}

// The candidates are listed in the order in which they are to be tried. The first is either the
// program itself or the launcher in the module folder; the installation folder follows with the
// launcher and then the main library.
TEST(ProductResource, CandidateModules)
{
    struct Case
    {
        const char* program;
        std::vector<std::string> candidates;
    } cases[] = {
        // A companion program holds the resources itself.
        {"/opt/v/uvnxadm", {"/opt/v/uvnxadm", "/inst/uvn", "/inst/uvn.so"}},
        {"/tmp/MySetup64", {"/tmp/MySetup64", "/inst/uvn", "/inst/uvn.so"}},
        // Other programs: the launcher beside the own module.
        {"/usr/bin/firefox", {"/mod/uvn", "/inst/uvn", "/inst/uvn.so"}},
        {"/opt/v/UVNxadm", {"/mod/uvn", "/inst/uvn", "/inst/uvn.so"}}, // exact letters
        {"/opt/v/uvn", {"/mod/uvn", "/inst/uvn", "/inst/uvn.so"}},
    };
    for (const Case& c : cases)
    {
        char candidates[3][260];
        // A starting value that no row expects, so the function has to set the count itself.
        size_t count = 9;
        ProductResourceCandidates(c.program, "/mod", "/inst/", "uvn", candidates, &count);
        // Each row of the array is a terminated path and becomes one string; rows beyond count are
        // not read.
        std::vector<std::string> got(candidates, candidates + count);
        EXPECT_EQ(got, c.candidates) << c.program;
    }
}

// Module strings for the identity tests: module path (empty: own module) ->
// strings; modules not listed cannot be loaded.
std::map<std::string, std::map<unsigned, std::string>> g_modules;
// Every request in order, including those for the own module, which appear as an empty string.
std::vector<std::string> g_asked;

int FakeResources(const char* module, unsigned id, char* out, size_t size)
{
    // A null pointer means the own module and is mapped to the empty key, because a std::string
    // cannot be built from null.
    const std::string key = module ? module : "";
    g_asked.push_back(key);
    const auto found = g_modules.find(key);
    // An unknown module and a known module without the string give different results, as a reader
    // of real files would report them.
    if (found == g_modules.end())
        return PRODUCT_RESOURCE_NO_MODULE;
    const auto text = found->second.find(id);
    if (text == found->second.end())
        return PRODUCT_RESOURCE_MISSING;
    // Text that is too long is cut to the caller's buffer and still counts as found.
    std::snprintf(out, size, "%s", text->second.c_str());
    return PRODUCT_RESOURCE_FOUND;
}

GlobalSettings g_config;

class ProductIdentitySources : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The reset comes before the sources are installed, and no test has built an identity at
        // that point. Each test can therefore still fill g_modules and g_config before its own
        // call of ProductIdentityInitFrom.
        ProductIdentityReset();
        g_modules.clear();
        g_asked.clear();
        g_config.Install();
        ProductIdentitySetResourceReader(FakeResources);
    }
    void TearDown() override
    {
        // Taken down in the same pattern: reader first, then configuration, then the identity
        // built from them, so that no later test sees names from this one.
        ProductIdentitySetResourceReader(nullptr);
        g_config.Remove();
        ProductIdentityReset();
    }
};

TEST_F(ProductIdentitySources, NamesFromTheLauncherBesideTheModule)
{
    // The test program is no companion program: the launcher beside the
    // module is the resource module.
    g_modules["/opt/abc/abc"] = {{100, "Acme Card Suite     "}, {102, "Acme Incorporated  "}};
    ProductIdentityInitFrom("/opt/abc/abcp11.so");
    EXPECT_STREQ(ProductIdentityAgentName(), "Acme Card Suite");
    EXPECT_STREQ(ProductIdentityCompanyName(), "Acme Incorporated");
    ASSERT_FALSE(g_asked.empty());
    EXPECT_EQ(g_asked.front(), "/opt/abc/abc");
}

TEST_F(ProductIdentitySources, MissingNamesFromTheOwnModuleThenDefaults)
{
    const std::string longName(40, 'a');
    // The launcher has only the agent name, so the company name has to come from the own module.
    // Sources are combined name by name and not chosen as a whole. Both texts are too long and are
    // cut, to 31 and 63 characters.
    g_modules["/opt/abc/abc"] = {{100, longName}};
    g_modules[""] = {{102, std::string(70, 'c')}};
    ProductIdentityInitFrom("/opt/abc/abcp11.so");
    EXPECT_EQ(std::string(ProductIdentityAgentName()), std::string(31, 'a'));
    EXPECT_EQ(std::string(ProductIdentityCompanyName()), std::string(63, 'c'));

    // Without this reset the next call would keep the names built above, and the defaults could
    // not be seen.
    ProductIdentityReset();
    g_modules.clear();
    ProductIdentityInitFrom("/opt/abc/abcp11.so");
    EXPECT_STREQ(ProductIdentityAgentName(), "Vexlo");
    EXPECT_STREQ(ProductIdentityCompanyName(), "Mavrosk AB");
}

const StringTableEntry kBrandEntries[] = {STRING_ENTRY(100, u"Brand Name  "),
                                          STRING_ENTRY(102, u"Brand Maker")};
// The 2 is the number of entries in kBrandEntries and has to follow it when entries are added; the
// 1 in kBrandModule likewise counts the sets.
const StringTableSet kBrandSets[] = {{0, kBrandEntries, 2}};
const StringTableModule kBrandModule = {kBrandSets, 1};

TEST_F(ProductIdentitySources, BuiltInReaderTakesTheOwnStringTables)
{
    // SetUp installed the fake reader; null brings back the built-in one, which is the subject of
    // this test.
    ProductIdentitySetResourceReader(nullptr);
    StringTableSetModule(&kBrandModule);
    ProductIdentityInitFrom("/opt/abc/abcp11.so");
    // Taken out before the names are compared, so a failed expectation cannot leave the table set
    // for other tests. The names have to remain available without it.
    StringTableSetModule(nullptr);
    EXPECT_STREQ(ProductIdentityAgentName(), "Brand Name");
    EXPECT_STREQ(ProductIdentityCompanyName(), "Brand Maker");
}

// The three settings act differently: the product type is added to the agent name after a blank,
// the configuration id replaces the prefix in the file name, and the MIME type is added to the
// built one after a semicolon.
TEST_F(ProductIdentitySources, ConfigurationRefinesTheNames)
{
    g_config["Plugin/MimeType"] = "application/x-other";
    g_config["Install/ProductType"] = "Enterprise";
    g_config["Install/ConfigID"] = "site42";
    ProductIdentityInitFrom("/opt/abc/abcp11.so");
    EXPECT_STREQ(ProductIdentityAgentName(), "Vexlo Enterprise");
    EXPECT_STREQ(ProductIdentityName(PRODUCT_CONFIG_FILE), "site42.cfg");
    EXPECT_STREQ(ProductIdentityName(PRODUCT_MIME_TYPE), "application/x-abc;application/x-other");
    EXPECT_EQ(HelperConfigFileName(), "site42.cfg");
}

// A value is taken whole or not at all. The agent name holds 31 characters, 6 + 25; the
// configuration file name also 31, 27 + 4; the MIME types 127, 18 + 109. One character more leaves
// the name as it was without the setting. An empty value is ignored too, and so is a configuration
// id with a path in it, although it would fit.
TEST_F(ProductIdentitySources, ConfiguredValuesThatDoNotFitAreIgnored)
{
    struct Case
    {
        const char* key;
        std::string value;
        ProductName which; // PRODUCT_NAME_COUNT: the agent name
        std::string expected;
    } cases[] = {
        {"Install/ProductType", std::string(25, 't'), PRODUCT_NAME_COUNT, "Vexlo " + std::string(25, 't')},
        {"Install/ProductType", std::string(26, 't'), PRODUCT_NAME_COUNT, "Vexlo"},
        {"Install/ProductType", "", PRODUCT_NAME_COUNT, "Vexlo"},
        {"Install/ConfigID", std::string(27, 'c'), PRODUCT_CONFIG_FILE, std::string(27, 'c') + ".cfg"},
        {"Install/ConfigID", std::string(28, 'c'), PRODUCT_CONFIG_FILE, "abc.cfg"},
        {"Install/ConfigID", "", PRODUCT_CONFIG_FILE, "abc.cfg"},
        {"Install/ConfigID", "../etc/evil", PRODUCT_CONFIG_FILE, "abc.cfg"},
        {"Plugin/MimeType", std::string(109, 'm'), PRODUCT_MIME_TYPE,
         "application/x-abc;" + std::string(109, 'm')},
        {"Plugin/MimeType", std::string(110, 'm'), PRODUCT_MIME_TYPE, "application/x-abc"},
    };
    for (const Case& c : cases)
    {
        // Each row needs a fresh identity and a single setting. Otherwise the first row's names
        // would stay, or a setting from an earlier row would still apply.
        ProductIdentityReset();
        g_config.clear();
        g_config[c.key] = c.value;
        ProductIdentityInitFrom("/opt/abc/abcp11.so");
        const char* got =
            c.which == PRODUCT_NAME_COUNT ? ProductIdentityAgentName() : ProductIdentityName(c.which);
        EXPECT_EQ(std::string(got), c.expected) << c.key << " " << c.value.size();
    }
}

TEST_F(ProductIdentitySources, ProductNameFromTheVersionRecord)
{
    ProductIdentityInitFrom("/opt/abc/abcp11.so");
    char name[64] = "junk";
    GetProductName(name, sizeof name);
    EXPECT_STREQ(name, "Vexlo"); // the product name compiled into the version record
    // The name needs 6 bytes. With 3 the buffer must keep its old content, so a caller has to fill
    // it beforehand to notice that nothing was copied.
    char small[3] = "xy";
    GetProductName(small, sizeof small);
    EXPECT_STREQ(small, "xy"); // copied only when it fits
}

} // namespace
