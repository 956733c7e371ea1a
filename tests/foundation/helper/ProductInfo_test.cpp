// The product information text: its fields in their order, read from the
// global or a given configuration.
#include "foundation/helper/ProductInfo.h"

#include "foundation/config/CConfig.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/HelperTestFolder.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/Version.h"
#include "foundation/language/Language.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace
{

// Empty pieces are kept, so "a;b;" gives "a", "b" and a last empty part, and an empty text gives
// one empty part. The field counts below depend on this.
std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
        parts.push_back(text.substr(start, at - start));
    parts.push_back(text.substr(start));
    return parts;
}

class ProductInfoTest : public HelperFolderTest
{
protected:
    void TearDown() override
    {
        // The next test has its own folder, so folder paths cached during this one must not
        // survive it.
        HelperResetFolderCaches();
        HelperFolderTest::TearDown();
    }
    std::string Info(CConfig* config = nullptr)
    {
        // The returned text belongs to the caller and is released with free, which the deleter
        // does even when an assertion ends the test early.
        std::unique_ptr<char, decltype(&std::free)> text(HelperGetProductInfo(config), &std::free);
        return text ? std::string(text.get()) : std::string("<null>");
    }
    std::string Language()
    {
        char name[128] = {};
        LanguageGetName(name, sizeof name);
        return name;
    }
};

TEST_F(ProductInfoTest, FieldsInTheirOrder)
{
    const std::string install = m_dir + "/install/";
    std::filesystem::create_directory(install);
    std::ofstream(install + ProductIdentityName(PRODUCT_MAIN_LIBRARY)) << "library";
    // The Custom value contains the field separator itself and is expected back unescaped, so it
    // spans fields 4 and 5.
    std::ofstream(m_global) << "[Install]\nDirectory=" << install << "\nBuild=4711\nCustom=site;7\n"
                            << "[Install Option]\nSpecialBuild=SB-2\n";
    HelperResetFolderCaches();

    const std::string text = Info();
    const auto fields = Split(text, ';');
    ASSERT_EQ(fields.size(), 7u) << text; // five fields with ";", the Custom value holds one more
    EXPECT_EQ(fields[0], ProductIdentityAgentName());
    EXPECT_EQ(fields[1], ProductIdentityCompanyName());
    const auto third = Split(fields[2], ',');
    ASSERT_EQ(third.size(), 4u) << fields[2];
    EXPECT_TRUE(third[0].empty() ||
                (third[0].size() == 8 && third[0].find_first_not_of("0123456789") == std::string::npos))
        << third[0];
    char version[32] = {};
    // A null file name must give the same version that the product text shows, whether that is
    // eight digits or empty.
    HelperGetFileVersion(nullptr, 4, false, false, false, version, sizeof version);
    EXPECT_EQ(third[0], version);
    EXPECT_EQ(third[1], "SB-2");
    EXPECT_EQ(third[2], "4711");
    // This flag is true while the configured Directory holds the library file, and false in the
    // next test, where that folder does not exist.
    EXPECT_EQ(third[3], "true");
    EXPECT_EQ(fields[3], Language());
    EXPECT_EQ(fields[4] + ";" + fields[5], "site;7");
    // The text ends with a separator, which leaves an empty seventh part.
    EXPECT_EQ(fields[6], "");
}

TEST_F(ProductInfoTest, MissingValuesLeaveEmptyFields)
{
    std::ofstream(m_global) << "[Install]\nDirectory=" << m_dir << "/nothing-here/\n";
    HelperResetFolderCaches();
    const std::string text = Info();
    const std::string prefix =
        std::string(ProductIdentityAgentName()) + ";" + ProductIdentityCompanyName() + ";";
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
    EXPECT_NE(text.find(",,,false;"), std::string::npos) << text;
    // The tail is the language plus three separators; nothing between the last two means an empty
    // custom field.
    EXPECT_EQ(text.substr(text.size() - Language().size() - 3), ";" + Language() + ";;") << text;
}

TEST_F(ProductInfoTest, AGivenConfigurationIsRead)
{
    const std::string other = m_dir + "/other.cfg";
    std::ofstream(other) << "[Install]\nCustom=from other\nBuild=1\n";
    CConfig config;
    ASSERT_EQ(config.Open(0, other.c_str()), CKR_OK);
    const std::string text = Info(&config);
    EXPECT_NE(text.find(",1,"), std::string::npos) << text;
    // The ten characters of the value and its two separators make the 12 compared here.
    EXPECT_EQ(text.substr(text.size() - 12), ";from other;") << text;

    // The custom text is cut at 199 characters.
    std::ofstream(m_global) << "[Install]\nCustom=" << std::string(300, 'c') << "\n";
    const std::string global = Info();
    // 199 kept characters and two separators make 201.
    EXPECT_EQ(global.substr(global.size() - 201), ";" + std::string(199, 'c') + ";");
}

} // namespace
