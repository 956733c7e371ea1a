// Soft-token registration in the local configuration: the numbered positions
// of the soft-token section as CToken::AddSoftToken and
// CToken::DeleteSoftToken keep them.
#include "pkcs11/tokens/CToken.h"

#include "foundation/config/CConfig.h"
#include "pkcs11/frontend/ModuleFixture.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{

// Each test drives the static CToken calls and then checks three things they leave behind: the
// return code, the stored positions and the trace text. The private configuration supplies both
// the configuration files and the folder that token paths are built from.
class SoftRegistration : public ::testing::Test
{
protected:
    // Only builds the string and creates nothing. The name keeps the case it is given, which
    // matters where a trace message is compared.
    std::string TokenPath(const std::string& name, const std::string& extension = ".tkn") const
    {
        return m_config.Path("tokens/" + name + extension);
    }

    // The stored texts of positions 1, 2, ... up to the first empty one,
    // read afresh from the file.
    std::vector<std::string> Positions() const
    {
        CConfig config;
        // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void.
        EXPECT_EQ(config.Open(0, m_config.Path("local.cfg").c_str()), CKR_OK);
        std::vector<std::string> positions;
        char value[1024];
        // The bound lies above the limit of 100 so that a 101st entry would be seen and counted.
        for (int position = 1; position <= 120; ++position)
        {
            // A gap ends the list: with only 1 and 3 filled, the result holds one entry.
            if (config.GetString("SoftToken", std::to_string(position).c_str(), value, sizeof value, false) !=
                    CKR_OK ||
                !value[0])
                break;
            positions.emplace_back(value);
        }
        return positions;
    }

    void MakeFile(const std::string& path, const std::string& text = "old token") const
    {
        // An output stream does not create missing folders, so they must exist first. The
        // temporary stream closes at the end of its statement, so the text is on disk when the
        // call returns.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    PrivateConfiguration m_config;
    TraceCapture m_trace;
};

TEST_F(SoftRegistration, AddAppendsAndRefusesANameRegisteredInAnyCase)
{
    for (const char* name : {"alpha", "beta", "gamma"})
        EXPECT_EQ(CToken::AddSoftToken(name), CKR_OK) << name;
    // Files of the soft-token folder are registered by their bare names.
    const std::vector<std::string> three{"alpha.tkn", "beta.tkn", "gamma.tkn"};
    EXPECT_EQ(Positions(), three);
    EXPECT_TRUE(m_trace.Contains("Token - Added soft token '" + TokenPath("beta") + "'"));

    EXPECT_EQ(CToken::AddSoftToken("BETA"), CKR_FUNCTION_FAILED);
    // The message carries the name as passed in, not the stored spelling "beta".
    EXPECT_TRUE(m_trace.Contains("Token - Soft token '" + TokenPath("BETA") + "' already available"));
    EXPECT_EQ(Positions(), three);
}

TEST_F(SoftRegistration, AddDeletesAnOldFileOfTheNewName)
{
    const std::string path = TokenPath("left");
    MakeFile(path);
    ASSERT_EQ(CToken::AddSoftToken("left"), CKR_OK);
    // Registration writes only the configuration entry; no new token file takes the place of the
    // deleted one.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(m_trace.Contains("Token - Delete old soft token file"));
    EXPECT_EQ(Positions(), std::vector<std::string>{"left.tkn"});
}

TEST_F(SoftRegistration, AddFillsTheFirstEmptyPositionAndStopsAtOneHundred)
{
    m_config.Local("[SoftToken]\n1=/elsewhere/one.tkn\n3=/elsewhere/three.tkn\n");
    ASSERT_EQ(CToken::AddSoftToken("two"), CKR_OK);
    // Seeing all three proves that position 2 was filled, since a remaining gap would have cut the
    // list after the first entry.
    EXPECT_EQ(Positions(),
              (std::vector<std::string>{"/elsewhere/one.tkn", "two.tkn", "/elsewhere/three.tkn"}));

    std::string full = "[SoftToken]\n";
    for (int position = 1; position <= 100; ++position)
        full += std::to_string(position) + "=/t/f" + std::to_string(position) + ".tkn\n";
    m_config.Local(full);
    EXPECT_EQ(CToken::AddSoftToken("extra"), CKR_FUNCTION_FAILED);
    EXPECT_EQ(Positions().size(), 100u);
}

TEST_F(SoftRegistration, DeleteMovesTheLaterPositionsDownAndRemovesTheFile)
{
    // A bare file name stays a bare name when it moves.
    m_config.Local("[SoftToken]\n1=a.tkn\n2=" + TokenPath("b") + "\n3=c.tkn\n");
    // Position 2 is stored as a full path and its neighbours as bare names, so "B" has to match
    // through the path and regardless of case.
    MakeFile(TokenPath("b"));
    ASSERT_EQ(CToken::DeleteSoftToken("B"), CKR_OK);
    EXPECT_TRUE(m_trace.Contains("Token - Soft token '" + TokenPath("B") + "' found"));
    // The entry from position 3 now stands at 2.
    EXPECT_EQ(Positions(), (std::vector<std::string>{"a.tkn", "c.tkn"}));
    EXPECT_FALSE(std::filesystem::exists(TokenPath("b")));

    EXPECT_EQ(CToken::DeleteSoftToken("b"), CKR_FUNCTION_FAILED);
    // No file was made for "a" or "c"; deleting their entries still succeeds.
    ASSERT_EQ(CToken::DeleteSoftToken("a"), CKR_OK);
    EXPECT_EQ(Positions(), (std::vector<std::string>{"c.tkn"}));
    ASSERT_EQ(CToken::DeleteSoftToken("c"), CKR_OK);
    EXPECT_TRUE(Positions().empty());
}

TEST_F(SoftRegistration, NamesThatLeaveTheSoftTokenFolderAreRefused)
{
    // This file sits one level above the token folder, exactly where "../victim" plus the
    // extension would lead.
    MakeFile(m_config.Path("victim.tkn"));
    for (const char* name : {"", "../victim", "sub/name", "sub\\name"})
    {
        EXPECT_EQ(CToken::AddSoftToken(name), CKR_FUNCTION_FAILED) << name;
        EXPECT_EQ(CToken::DeleteSoftToken(name), CKR_FUNCTION_FAILED) << name;
    }
    EXPECT_EQ(CToken::AddSoftToken(nullptr), CKR_FUNCTION_FAILED);
    EXPECT_EQ(CToken::DeleteSoftToken(nullptr), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(std::filesystem::exists(m_config.Path("victim.tkn")));
    EXPECT_TRUE(Positions().empty());
}

TEST_F(SoftRegistration, TheConfiguredExtensionNamesTheFile)
{
    // The extension must be set before the add, which puts it into the stored name.
    m_config.Global("[SoftToken]\nFileExtension=.soft\n");
    ASSERT_EQ(CToken::AddSoftToken("ext"), CKR_OK);
    EXPECT_EQ(Positions(), std::vector<std::string>{"ext.soft"});
}

} // namespace
