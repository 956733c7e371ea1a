#include "foundation/config/CConfigLang.h"

#include "foundation/helper/FileUtil.h"
#include "platform/support/TestEnvironment.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace
{

class ConfigLangTest : public ::testing::Test
{
protected:
    void TearDown() override { ConfigSetLanguageCodeFunction(nullptr); }

    // A view over a file with the text, opened read-only.
    std::string Write(const std::string& name, const std::string& text)
    {
        const std::string path = m_folder / name;
        EXPECT_EQ(HelperWriteFile(text.data(), text.size(), path.c_str()), 1);
        return path;
    }

    ScopedTempFolder m_folder;
};

TEST_F(ConfigLangTest, PrefixComesFromTheCurrentLanguage)
{
    EXPECT_STREQ(CConfigLang().GetPrefix(), "en") << "default language";

    ConfigSetLanguageCodeFunction([](char* buffer, size_t size)
                                  { return std::snprintf(buffer, size, "de") > 0; });
    EXPECT_STREQ(CConfigLang().GetPrefix(), "de");

    ConfigSetLanguageCodeFunction([](char*, size_t) { return false; });
    EXPECT_STREQ(CConfigLang().GetPrefix(), "");

    CConfigLang view;
    view.SetPrefix("abcdefghijklmnopqrstuvwxyz");
    EXPECT_STREQ(view.GetPrefix(), "abcdefghijklmno");
    // Cut before a character of two bytes that would not fit whole.
    view.SetPrefix("abcdefghijklmn\xc3\xa9");
    EXPECT_STREQ(view.GetPrefix(), "abcdefghijklmn");
}

TEST_F(ConfigLangTest, LanguageKeyIsReadBeforeThePlainKey)
{
    const std::string both = Write("both.cfg", "[S]\nX=plain\nsv_X=svenska\nN=1\nsv_N=7\nB=0\nsv_B=1\n");
    const std::string plain = Write("plain.cfg", "[S]\nX=plain\nN=0x10\n");

    CConfigLang view;
    view.SetPrefix("sv");
    ASSERT_EQ(view.Open(0, both.c_str()), CKR_OK);
    char out[32];
    EXPECT_EQ(view.GetString("S", "X", out, sizeof out, false), CKR_OK);
    EXPECT_STREQ(out, "svenska");
    int64_t number = 0;
    EXPECT_EQ(view.GetInt("S", "N", &number), CKR_OK);
    EXPECT_EQ(number, 7);
    bool flag = false;
    EXPECT_EQ(view.GetBool("S", "B", &flag), CKR_OK);
    EXPECT_TRUE(flag);
    EXPECT_TRUE(view.IsValue("S", "X", "svenska"));
    char16_t wide[16];
    EXPECT_EQ(view.GetStringW("S", "X", wide, 16), CKR_OK);
    EXPECT_EQ(std::u16string(wide), u"svenska");
    // The getters built on GetValueFrom read the plain key only.
    EXPECT_EQ(view.GetIntFrom(true, "S", "N", &number), CKR_OK);
    EXPECT_EQ(number, 1);
    // The plain view reads the plain key.
    CConfig base;
    ASSERT_EQ(base.Open(0, both.c_str()), CKR_OK);
    EXPECT_EQ(base.GetString("S", "X", out, sizeof out, false), CKR_OK);
    EXPECT_STREQ(out, "plain");

    CConfigLang fallback;
    fallback.SetPrefix("sv");
    ASSERT_EQ(fallback.Open(0, plain.c_str()), CKR_OK);
    EXPECT_EQ(fallback.GetString("S", "X", out, sizeof out, false), CKR_OK);
    EXPECT_STREQ(out, "plain");
    EXPECT_EQ(fallback.GetInt("S", "N", &number), CKR_OK);
    EXPECT_EQ(number, 16);
    EXPECT_NE(fallback.GetString("S", "missing", out, sizeof out, false), CKR_OK);
    EXPECT_STREQ(out, "");
}

// The language key of the second source wins over the plain key of the
// first: each key is looked up in both sources before the next one.
TEST_F(ConfigLangTest, LanguageKeyOfEitherSourceWins)
{
    const std::string local = Write("local.cfg", "[S]\nX=local\n");
    const std::string global = Write("global.cfg", "[S]\nen_X=english\nX=global\n");
    CConfigLang view;
    ASSERT_EQ(view.Open(0, local.c_str()), CKR_OK);
    ASSERT_EQ(view.Open(0, global.c_str()), CKR_OK);
    char out[32];
    EXPECT_EQ(view.GetString("S", "X", out, sizeof out, false), CKR_OK);
    EXPECT_STREQ(out, "english");

    // An empty prefix reads plain keys only (no "_X").
    const std::string underscore = Write("underscore.cfg", "[S]\n_X=wrong\nX=right\n");
    CConfigLang bare;
    bare.SetPrefix("");
    ASSERT_EQ(bare.Open(0, underscore.c_str()), CKR_OK);
    EXPECT_EQ(bare.GetString("S", "X", out, sizeof out, false), CKR_OK);
    EXPECT_STREQ(out, "right");
}

} // namespace
