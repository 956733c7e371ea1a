// Soft tokens made, imported, found and deleted by name over our module,
// in a local configuration of the test; the module (re-initialised by the
// helpers) and the files say what happened.
#include "client/SoftTokens.h"
#include "client/TokenDataObject.h"
#include "client/TokenHelpers.h"
#include "foundation/config/CConfig.h"
#include "foundation/helper/SoftTokenPosition.h"
#include "support/RecordingModule.h"
#include "support/SoftTokenModule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr uint32_t kNone = kSoftTokenRuleNotGiven;

std::string Label(CK_SLOT_ID slot)
{
    CK_TOKEN_INFO info{};
    if (WrapperPkcs11().C_GetTokenInfo(slot, &info) != CKR_OK)
        return "(no token)";
    std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
    return label.substr(0, label.find_last_not_of(' ') + 1);
}

unsigned Mode(const std::string& path)
{
    struct stat status
    {
    };
    return stat(path.c_str(), &status) == 0 ? status.st_mode & 0777 : 0;
}

// The file registered at a position of the local configuration.
std::string Position(int position)
{
    CConfig config;
    char path[260];
    if (config.OpenLocal(0, false) != CKR_OK ||
        !HelperGetSoftTokenPosition(config, position, path, sizeof path))
        return "";
    return path;
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

} // namespace

TEST(SoftTokenLabel, CharactersAFileNameOrALineCannotHoldBecomeUnderscores)
{
    const struct
    {
        std::string label;
        std::string cleaned;
    } cases[] = {
        {"a/b:c", "a_b_c"},
        {"\"q\"*<>?\\|", "_q_______"},
        {"line\nbreak\r[x]", "line_break_[x]"},
        {std::string("tab\tdel\x7F", 8), "tab_del_"},
        {"caf\xC3\xA9 ok", "caf\xC3\xA9 ok"},
    };
    for (const auto& c : cases)
    {
        std::string label = c.label;
        HelperPkcs11CheckTokenLabel(label.data());
        EXPECT_EQ(label, c.cleaned);
    }
}

class SoftTokens : public SoftTokenModule
{
protected:
    CK_SLOT_ID Create(const std::string& label, uint32_t mode = 0, CK_RV expected = CKR_OK)
    {
        CK_SLOT_ID slot = 0;
        EXPECT_EQ(HelperPkcs11CreateSoftToken(mode, label.c_str(), kNone, kNone, kNone, &slot), expected)
            << m_trace.All();
        return slot;
    }
    void Mark(CK_SLOT_ID slot, const char* value)
    {
        char* list = HelperPkcs11PairListSet(nullptr, "mark", value);
        EXPECT_TRUE(HelperPkcs11WriteDataObject(slot, false, list));
        std::free(list);
    }
    std::string MarkOf(CK_SLOT_ID slot)
    {
        char* list = nullptr;
        if (!HelperPkcs11ReadDataObject(slot, false, &list))
            return "(none)";
        const char* value = HelperPkcs11PairListFind(list, "mark");
        const std::string mark = value ? value : "(none)";
        std::free(list);
        return mark;
    }
};

TEST_F(SoftTokens, CreatedFoundAndDeleted)
{
    Start();
    ASSERT_EQ(Create("a/b:c"), 100u);
    EXPECT_EQ(Label(100), "a_b_c");
    EXPECT_EQ(Position(1), Token("a_b_c"));
    EXPECT_EQ(Mode(Token("a_b_c")), 0600u);
    CK_SLOT_ID slot = 0;
    char path[260];
    ASSERT_TRUE(HelperPkcs11FindToken("A_B_C", &slot, path));
    EXPECT_EQ(slot, 100u);
    EXPECT_EQ(Token("a_b_c"), path);
    EXPECT_TRUE(HelperPkcs11FindNewToken(Token("a_b_c").c_str(), &slot));
    EXPECT_FALSE(HelperPkcs11FindToken("other", &slot, nullptr));
    EXPECT_EQ(slot, 0xFFFFFFFFu);

    // 33 characters: the first 32 name the token.
    const std::string long33 = std::string(32, 'L') + "x";
    ASSERT_EQ(Create(long33), 101u);
    EXPECT_EQ(Label(101), std::string(32, 'L'));
    EXPECT_TRUE(m_trace.Contains("HelperPkcs11 - Maximum 32 characters for TokenLabel"));

    ASSERT_EQ(HelperPkcs11DeleteSoftToken(100), CKR_OK) << m_trace.All();
    EXPECT_FALSE(std::filesystem::exists(Token("a_b_c")));
    EXPECT_EQ(Position(1), Token(std::string(32, 'L')));
    EXPECT_EQ(Position(2), "");
    EXPECT_FALSE(HelperPkcs11FindToken("a_b_c", &slot, nullptr));
    EXPECT_EQ(Label(100), "(no token)");
    // The module keeps the slot of a token it still serves.
    EXPECT_EQ(Label(101), std::string(32, 'L'));
}

TEST_F(SoftTokens, TheModesForALabelThatExists)
{
    Start();
    ASSERT_EQ(Create("same"), 100u);
    Mark(100, "first");
    const std::string firstBytes = ReadText(Token("same"));

    // Mode 1 keeps the token and the configuration.
    const std::string before = Local();
    EXPECT_EQ(Create("same", SOFT_TOKEN_MODE_KEEP), 100u);
    EXPECT_EQ(Local(), before);
    EXPECT_EQ(MarkOf(100), "first");

    // Mode 2 copies the file aside (.001, then .002) and makes it anew (the
    // module gives the new token a slot of its own).
    CK_SLOT_ID slot = Create("same", SOFT_TOKEN_MODE_BACKUP);
    EXPECT_EQ(MarkOf(slot), "(none)");
    EXPECT_EQ(ReadText(Token("same") + ".001"), firstBytes);
    EXPECT_EQ(Mode(Token("same") + ".001"), 0600u);
    Mark(slot, "second");
    const std::string secondBytes = ReadText(Token("same"));
    slot = Create("same", SOFT_TOKEN_MODE_BACKUP);
    EXPECT_EQ(ReadText(Token("same") + ".002"), secondBytes);

    // Mode 3 deletes without a copy.
    Mark(slot, "third");
    slot = Create("same", SOFT_TOKEN_MODE_REPLACE);
    EXPECT_EQ(Label(slot), "same");
    EXPECT_EQ(MarkOf(slot), "(none)");
    EXPECT_FALSE(std::filesystem::exists(Token("same") + ".003"));
    EXPECT_EQ(Position(1), Token("same"));
    EXPECT_EQ(Position(2), "");
}

TEST_F(SoftTokens, AFileTheModuleDoesNotServeIsCopiedAsideNotLost)
{
    // A file at the path that no position names (or that the module refuses
    // as damaged) may be somebody's token: mode 0 copies it aside first.
    std::filesystem::create_directories(m_folder / "tokens");
    WriteFile(Token("stray"), "not registered");
    // A planted link at the first backup name is not written through.
    WriteFile(m_folder / "victim", "victim");
    ASSERT_EQ(symlink((m_folder / "victim").c_str(), (Token("stray") + ".001").c_str()), 0);
    Start();
    ASSERT_EQ(Create("stray"), 100u);
    EXPECT_EQ(ReadText(m_folder / "victim"), "victim");
    EXPECT_EQ(ReadText(Token("stray") + ".002"), "not registered");
    EXPECT_EQ(Mode(Token("stray") + ".002"), 0600u);
    EXPECT_EQ(Label(100), "stray");

    // The backup helper itself: no name of 256 characters or more.
    EXPECT_EQ(HelperPkcs11BackupFile((m_folder / std::string(256, 'x')).c_str()), CKR_FUNCTION_FAILED);
    EXPECT_EQ(HelperPkcs11BackupFile((m_folder / "missing").c_str()), CKR_FUNCTION_FAILED);
}

TEST_F(SoftTokens, DeletingMovesTheLaterPositionsUp)
{
    Start();
    ASSERT_EQ(Create("one"), 100u);
    ASSERT_EQ(Create("two"), 101u);
    ASSERT_EQ(Create("three"), 102u);
    ASSERT_EQ(HelperPkcs11DeleteSoftToken(101), CKR_OK);
    EXPECT_EQ(Position(1), Token("one"));
    EXPECT_EQ(Position(2), Token("three"));
    EXPECT_EQ(Position(3), "");
    EXPECT_EQ(Label(101), "(no token)");
    EXPECT_EQ(Label(102), "three");

    // A card slot, and a slot without a soft token: refused, nothing changed.
    const std::string before = Local();
    EXPECT_EQ(HelperPkcs11DeleteSoftToken(5), CKR_FUNCTION_FAILED);
    EXPECT_EQ(HelperPkcs11DeleteSoftToken(150), CKR_FUNCTION_FAILED);
    EXPECT_EQ(Local(), before);
    EXPECT_TRUE(m_trace.Contains("HelperPkcs11 - Not possible to delete smart cards"));
}

TEST_F(SoftTokens, ThePinRulesGoIntoTheLocalConfiguration)
{
    Start();
    CK_SLOT_ID slot = 0;
    ASSERT_EQ(HelperPkcs11CreateSoftToken(0, "ruled", 6, kNone, 2, &slot), CKR_OK);
    CConfig config;
    ASSERT_EQ(config.OpenLocal(0, false), CKR_OK);
    int64_t value = 0;
    EXPECT_EQ(config.GetInt("SoftToken", "PinMinLen", &value), CKR_OK);
    EXPECT_EQ(value, 6);
    EXPECT_NE(config.GetInt("SoftToken", "PinMaxLen", &value), CKR_OK);
    EXPECT_EQ(config.GetInt("SoftToken", "PinType", &value), CKR_OK);
    EXPECT_EQ(value, 2);
}

TEST_F(SoftTokens, AllPositionsTakenGivesSix)
{
    std::string local = "[SoftToken]\n";
    for (int n = 1; n <= kSoftTokenCreatePositions; ++n)
        local += std::to_string(n) + "=t" + std::to_string(n) + ".tkn\n";
    SetLocal(local);
    // The module is not started: 667 tokens are not needed to fill 667
    // positions.
    Create("more", 0, CKR_FUNCTION_FAILED);
    EXPECT_EQ(Local(), local);
}

TEST_F(SoftTokens, AModuleThatDoesNotShowTheSlotRollsBack)
{
    Configure(RecordingLibrary(), "");
    Start();
    Create("lost", 0, CKR_FUNCTION_FAILED);
    EXPECT_EQ(Position(1), "");
    EXPECT_FALSE(std::filesystem::exists(Token("lost")));
}

TEST_F(SoftTokens, ImportOnlyWhereAllowed)
{
    Start();
    ASSERT_EQ(Create("source"), 100u);
    Mark(100, "imported");
    const std::string bytes = ReadText(Token("source"));
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(HelperPkcs11AddSoftToken(0, "copy", &slot, data, bytes.size()), CKR_FUNCTION_NOT_SUPPORTED);
    Stop();
    Configure(ModulePath(), "[SoftToken]\nAllowImport=0\n");
    Start();
    EXPECT_EQ(HelperPkcs11AddSoftToken(0, "copy", &slot, data, bytes.size()), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_TRUE(m_trace.Contains("HelperPkcs11 - Import soft token not allowed"));
    EXPECT_FALSE(std::filesystem::exists(Token("copy")));
    Stop();

    Configure(ModulePath(), "[SoftToken]\nAllowImport=1\n");
    Start();
    ASSERT_EQ(HelperPkcs11AddSoftToken(0, "co:py", &slot, data, bytes.size()), CKR_OK) << m_trace.All();
    EXPECT_EQ(slot, 101u);
    EXPECT_EQ(Label(101), "co_py");
    EXPECT_EQ(MarkOf(101), "imported");
    EXPECT_EQ(Mode(Token("co_py")), 0600u);
    EXPECT_EQ(Position(2), Token("co_py"));

    // Imported again over a deleted one (mode 3): the token after it, which
    // moved up into its key, keeps its registration.
    ASSERT_EQ(Create("after"), 102u);
    ASSERT_EQ(HelperPkcs11AddSoftToken(SOFT_TOKEN_MODE_REPLACE, "co_py", &slot, data, bytes.size()), CKR_OK)
        << m_trace.All();
    CK_SLOT_ID after = 0;
    EXPECT_TRUE(HelperPkcs11FindToken("after", &after, nullptr));
    EXPECT_TRUE(HelperPkcs11FindToken("co_py", &slot, nullptr));
    EXPECT_NE(after, slot);
    EXPECT_EQ(MarkOf(slot), "imported");
}
