// The test tool's reporter against the exact console bytes and its files,
// the selection names and groups, the time lines, and the pieces of the
// PKCS#11 families that decide a variant's result without a token.
#include "agent/ConsoleInput.h"
#include "agent/TestPkcs11.h"
#include "agent/TestTool.h"
#include "agent/TestToolReport.h"
#include "pkcs11/types/Pkcs11Mechanisms.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace
{

// Consumed from the front by ScriptedKey. A test fills it after TestToolResetState and just before
// the report that should see the key.
std::string g_keys;

// The keys of the test, one a poll; the end of the input when "\x04" comes.
int ScriptedKey(char* key)
{
    // The reader has three answers: 0 when no key is waiting, 1 with a key stored, and -1 at the
    // end of the input.
    if (g_keys.empty())
        return 0;
    *key = g_keys.front();
    g_keys.erase(0, 1);
    return *key == '\x04' ? -1 : 1;
}

// A missing file gives an empty text, so comparing with the expected content fails instead of
// stopping the test.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sends the tool's console to a temporary stream and its files to a temporary cache folder, so
// both can be compared exactly. The console, key reader and counters are global to the process, so
// SetUp and TearDown have to set and release them around each test.
class TestToolReportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char folder[] = "/tmp/testtool-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_folder = folder;
        const char* old = std::getenv("XDG_CACHE_HOME");
        m_hadCache = old != nullptr;
        // Copied at once, because the pointer from getenv may no longer be valid after the setenv
        // below. m_hadCache keeps an unset variable apart from an empty one, so TearDown can
        // restore either.
        m_oldCache = old ? old : "";
        setenv("XDG_CACHE_HOME", m_folder.c_str(), 1);
        m_output = std::tmpfile();
        // Both output streams are the same file, so everything the tool prints lands in one text
        // in its real order.
        CommandSetConsole(-1, m_output, m_output);
        TestToolSetKeyReader(&ScriptedKey);
        g_keys.clear();
        TestToolResetState(true);
    }
    void TearDown() override
    {
        TestToolSetKeyReader(nullptr);
        // The tool must let go of the stream before it is closed, or a later print would use a
        // closed file.
        CommandSetConsole(-1, nullptr, nullptr);
        std::fclose(m_output);
        if (m_hadCache)
            setenv("XDG_CACHE_HOME", m_oldCache.c_str(), 1);
        else
            unsetenv("XDG_CACHE_HOME");
        std::system(("rm -rf '" + m_folder + "'").c_str());
    }
    // Returns everything printed since SetUp, not just the latest part. The flush is required
    // between writing and reading the same stream, and reading up to the end leaves the position
    // where further output is appended.
    std::string Console()
    {
        std::fflush(m_output);
        std::rewind(m_output);
        std::string text;
        for (int c; (c = std::fgetc(m_output)) != EOF;)
            text += static_cast<char>(c);
        return text;
    }
    std::string TestFolder() const { return m_folder + "/uvn/test/"; }

    std::string m_folder;
    FILE* m_output = nullptr;
    bool m_hadCache = false;
    std::string m_oldCache;
};

TEST_F(TestToolReportTest, GridCountersAndSummaryFollowTheScript)
{
    struct Step
    {
        uint64_t id;
        const char* name;
        const char* first;
        const char* second;
        char result;
    };
    // Traced: '#' prints nothing, '0' and '1' share their first text and stand together as "01",
    // and the 2048-bit pair follows after a blank as "-?". The second test has three different
    // first texts, hence "_ X 7".
    const Step script[] = {
        {1, "CSP Generate Key", "RSA_SIGN (1024 bits)", "SHA1", '#'},
        {1, "CSP Generate Key", "RSA_SIGN (1024 bits)", "SHA1", '0'},
        {1, "CSP Generate Key", "RSA_SIGN (1024 bits)", "SHA256", '1'},
        {1, "CSP Generate Key", "RSA_SIGN (2048 bits)", "SHA1", '-'},
        {1, "CSP Generate Key", "RSA_SIGN (2048 bits)", "SHA256", '?'},
        {2, "CSP Import Key", "A", "x", '_'},
        {2, "CSP Import Key", "B", "x", 'X'},
        {2, "CSP Import Key", "C", "x", '7'},
    };
    for (const Step& step : script)
        EXPECT_FALSE(TestToolReport(step.id, step.name, step.first, step.second, step.result));
    // Same first text side by side, a blank before a new one, a blank line
    // and an indent before a new test.
    EXPECT_EQ(Console(), "\n\n   01 -?\n\n   _ X 7");
    const TestToolStateRecord& state = TestToolState();
    // Six of the eight steps are counted, 1 + 3 + 1 + 1. '#' and '?' appear neither in the
    // counters nor in the summary file.
    EXPECT_EQ(state.success, 1u);
    EXPECT_EQ(state.failed, 3u); // '1', 'X' and an unknown character
    EXPECT_EQ(state.unsupported, 1u);
    EXPECT_EQ(state.skipped, 1u);
    const std::string summary = ReadAll(TestFolder() + "_summary.txt");
    // 'X' and '7' get words of their own here, CANCEL and UNKNOWN, although the counters treat
    // both as failed. The number has four digits in this file but eight in the folder name checked
    // below.
    EXPECT_EQ(summary, "SUCCESS - 0001 'CSP Generate Key' 'RSA_SIGN (1024 bits)' 'SHA1'\n"
                       "FAILED - 0001 'CSP Generate Key' 'RSA_SIGN (1024 bits)' 'SHA256'\n"
                       "UNSUPPORTED - 0001 'CSP Generate Key' 'RSA_SIGN (2048 bits)' 'SHA1'\n"
                       "SKIPPED - 0002 'CSP Import Key' 'A' 'x'\n"
                       "CANCEL - 0002 'CSP Import Key' 'B' 'x'\n"
                       "UNKNOWN - 0002 'CSP Import Key' 'C' 'x'\n");
    // The variant's folder and the owner-only files.
    struct stat info
    {
    };
    ASSERT_EQ(stat((TestFolder() + "00000001 CSP Generate Key/RSA_SIGN (1024 bits)/SHA1").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((TestFolder() + "_summary.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The JUnit summary: a suite per test, the failed ones as failures.
    ASSERT_TRUE(TestToolWriteJUnit());
    const std::string xml = ReadAll(TestFolder() + "_summary.xml");
    // The three tests are '0', '1' and '-': an unsupported variant counts as skipped here, while
    // TestToolState keeps the two apart.
    EXPECT_NE(xml.find("<testsuite name=\"0001\" tests=\"3\" failures=\"1\" skipped=\"1\">"),
              std::string::npos);
    EXPECT_NE(xml.find("<testsuite name=\"0002\" tests=\"3\" failures=\"2\" skipped=\"1\">"),
              std::string::npos);
}

TEST_F(TestToolReportTest, WrapsAfterSixtyFourColumns)
{
    // Each number is a new first text, so every result after the first takes two columns. 32
    // results fill 1 + 31 * 2 = 63 columns; the next pair would reach 65.
    for (int i = 0; i < 40; ++i)
        TestToolReport(5, "Wide", std::to_string(i).c_str(), "", '0');
    // 1 + 39 groups of a blank and a character: the 33rd group starts after
    // 64 columns on a new indented line.
    std::string expected = "\n\n   0";
    // Index 32 is the 33rd result. It opens the new line right after the indent, so its separating
    // blank is dropped.
    for (int i = 1; i < 40; ++i)
        expected += i == 32 ? "\n   0" : " 0";
    EXPECT_EQ(Console(), expected);
}

TEST_F(TestToolReportTest, LayoutMarksCountNothingAndLongTextsAreRefused)
{
    // The flag is combined with the test number. The character is printed, but neither a counter
    // nor the summary file changes.
    EXPECT_FALSE(TestToolReport(kTestToolLayout | 3, "Layout", "a", "b", '?'));
    const std::string long64(64, 'x');
    // True is also the answer that tells a caller to stop. A text of 64 characters, in either
    // place, and a null name are refused before anything is printed, so the console still shows
    // just the '?'.
    EXPECT_TRUE(TestToolReport(3, "Layout", long64.c_str(), "b", '0'));
    EXPECT_TRUE(TestToolReport(3, long64.c_str(), "a", "b", '0'));
    EXPECT_TRUE(TestToolReport(3, nullptr, "a", "b", '0'));
    EXPECT_EQ(Console(), "\n\n   ?");
    const TestToolStateRecord& state = TestToolState();
    EXPECT_EQ(state.success + state.failed + state.skipped + state.unsupported, 0u);
    EXPECT_FALSE(std::ifstream(TestFolder() + "_summary.txt").good());
    // 63 characters still fit.
    EXPECT_FALSE(TestToolReport(3, "Layout", std::string(63, 'y').c_str(), "b", '0'));
}

TEST_F(TestToolReportTest, UpperCaseQOrXCancelsOtherKeysDoNot)
{
    struct Case
    {
        const char* keys;
        bool stop;
        bool cancelled;
    };
    const Case cases[] = {{"q", false, false}, {"Q", true, true},      {"X", true, true},
                          {"x", false, false}, {"\x04", false, false}, {"", false, false}};
    for (const Case& c : cases)
    {
        // Clears the cancel flag of the row before; without it every row after the first "Q" would
        // report a stop.
        TestToolResetState(true);
        g_keys = c.keys;
        // The end of the input, "\x04", is not a cancellation, so a run without a terminal goes on
        // to its end.
        EXPECT_EQ(TestToolReport(9, "Keys", "a", "b", '0'), c.stop) << c.keys;
        EXPECT_EQ(TestToolState().cancel, c.cancelled) << c.keys;
    }
    // Once set, the flag stays for the run without another key.
    TestToolResetState(true);
    g_keys = "Q";
    EXPECT_TRUE(TestToolReport(9, "Keys", "a", "b", '0'));
    EXPECT_TRUE(TestToolIsCancelled());
    // The "Q" has already been consumed and no key is waiting, so this true can come only from the
    // stored flag.
    EXPECT_TRUE(TestToolReport(9, "Keys", "a", "c", 'X'));
}

TEST(TestToolSelection, NamesGroupsAndHexSets)
{
    struct Case
    {
        const char* text;
        uint64_t flags;
        bool selected;
    };
    // The card and soft sets share no bit and together give "all": 0x783E | 0x7C0 = 0x7FFE for csp
    // and 0x150000 | 0x2A0000 = 0x3F0000 for pkcs11. Hex values are taken as signed 32-bit numbers
    // and widened, so 0x80000000 becomes 0xFFFFFFFF80000000. Names must match in case, and a
    // refused text leaves the flags untouched.
    const Case cases[] = {
        {"all", 0x3F7FFE, true},
        {"all card", 0x783E | 0x150000, true},
        {"all soft", 0x7C0 | 0x2A0000, true},
        {"all csp", 0x783E | 0x7C0, true},
        {"all pkcs11", 0x3F0000, true},
        {"csp application md", 0x8000, true},
        {"pkcs11 sign soft", 0x80000, true},
        {"0x8000", 0x8000, true},
        {"0xFFFFFFFF", 0xFFFFFFFFFFFFFFFFull, true},
        {"0x80000000", 0xFFFFFFFF80000000ull, true},
        {"Pkcs11 sign", 0, false},
        {"fly", 0, false},
        {"", 0, false},
    };
    for (const Case& c : cases)
    {
        // Starts from 0 for each row because a name only adds bits to what is already there.
        uint64_t flags = 0;
        EXPECT_EQ(TestToolParseSelection(c.text, &flags), c.selected) << c.text;
        EXPECT_EQ(flags, c.flags) << c.text;
    }
    // "all" holds no minidriver application test.
    EXPECT_EQ(kTestToolAll & 0x8000, 0u);
    // A name adds to the set, a hex value replaces it.
    uint64_t flags = 0x2;
    TestToolParseSelection("pkcs11 derive", &flags);
    // "pkcs11 derive" is 0x10000, added to the 0x2 that was set before.
    EXPECT_EQ(flags, 0x10002u);
    TestToolParseSelection("0x4", &flags);
    EXPECT_EQ(flags, 0x4u);
}

TEST(TestToolSelection, TestOptionRunsOnceUnknownNameFallsToTheMenu)
{
    uint64_t flags = 0;
    bool once = false;
    EXPECT_TRUE(TestToolSelectTests("-testtool -test \"all soft\"", &flags, &once));
    EXPECT_TRUE(once);
    // 0x7C0 | 0x2A0000, the same set that the table above expects for this name.
    EXPECT_EQ(flags, 0x2A07C0u);
    // An unknown name shows the menu; the input at its end quits.
    int pipes[2];
    // With the writing end closed, reading the pipe reports the end of the input at once, so the
    // menu finishes instead of waiting for a choice.
    ASSERT_EQ(pipe(pipes), 0);
    close(pipes[1]);
    FILE* output = std::tmpfile();
    CommandSetConsole(pipes[0], output, output);
    EXPECT_FALSE(TestToolSelectTests("-testtool -test fly", &flags, &once));
    // Detached before the stream and the pipe are closed, so no later test prints to or reads from
    // them.
    CommandSetConsole(-1, nullptr, nullptr);
    std::rewind(output);
    std::string shown;
    for (int c; (c = std::fgetc(output)) != EOF;)
        shown += static_cast<char>(c);
    std::fclose(output);
    close(pipes[0]);
    EXPECT_NE(shown.find("    [0] quit                 - Quit\n"), std::string::npos);
    EXPECT_NE(shown.find("   [25] csp derive md        - Derive with CSP (using MD)\n"), std::string::npos);
    EXPECT_NE(shown.find("Select:"), std::string::npos);
}

TEST(TestToolTime, RoundsToSecondsAndShowsOnlyTheNeededParts)
{
    struct Case
    {
        uint32_t elapsed;
        const char* text;
    };
    // The milliseconds are rounded before they are split: 59600 becomes 60 seconds and therefore 1
    // minute 0 seconds, never "60 seconds". 7384000 is 7384 seconds, or 7200 + 180 + 4. Once a
    // larger unit is shown, the smaller ones follow even when zero, and the plural is used for 1
    // too.
    const Case cases[] = {
        {0, " 0 seconds"},
        {59400, " 59 seconds"},
        {59600, " 1 minutes 0 seconds"},
        {3599400, " 59 minutes 59 seconds"},
        {3599600, " 1 hours 0 minutes 0 seconds"},
        {7384000, " 2 hours 3 minutes 4 seconds"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TestToolTimeText(c.elapsed), c.text) << c.elapsed;
}

TEST(TestPkcs11Pieces, MechanismNeedsSizeAndTheFlagsOfItsUse)
{
    // The two arrays belong together by index: infos[i] describes types[i]. A new entry must go
    // into both, and the count 3 in the call below must follow.
    const CK_MECHANISM_TYPE types[] = {CKM_ECDH1_DERIVE, CKM_RSA_PKCS_OAEP, CKM_RSA_PKCS};
    const CK_MECHANISM_INFO infos[] = {
        {256, 521, CKF_DERIVE},
        {1024, 4096, CKF_ENCRYPT | CKF_DECRYPT | CKF_HW},
        {1024, 2048, CKF_SIGN | CKF_VERIFY | CKF_ENCRYPT | CKF_DECRYPT | CKF_HW}};
    struct Case
    {
        CK_MECHANISM_TYPE mechanism;
        CK_ULONG bits;
        CK_FLAGS flags;
        bool usable;
    };
    // The mechanism must be listed, the size must lie within its range, and all requested flags
    // must be present. 384 lies within 256 to 521 and 1024 does not; CKM_RSA_X_509 is not listed
    // at all. Extra flags of the slot do no harm: OAEP offers CKF_HW although the row does not ask
    // for it.
    const Case cases[] = {
        {CKM_ECDH1_DERIVE, 256, CKF_DERIVE, true},           // a soft-token slot
        {CKM_ECDH1_DERIVE, 256, CKF_DERIVE | CKF_HW, false}, // a card slot wants CKF_HW
        {CKM_ECDH1_DERIVE, 384, CKF_DERIVE, true},
        {CKM_ECDH1_DERIVE, 1024, CKF_DERIVE, false},
        {CKM_RSA_PKCS_OAEP, 2048, CKF_ENCRYPT | CKF_DECRYPT, true},
        {CKM_RSA_PKCS_OAEP, 2048, CKF_SIGN | CKF_VERIFY, false}, // encryption only
        {CKM_RSA_PKCS, 2048, CKF_SIGN | CKF_VERIFY, true},
        {CKM_RSA_PKCS, 4096, CKF_SIGN | CKF_VERIFY, false},
        {CKM_RSA_X_509, 1024, CKF_SIGN | CKF_VERIFY, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TestPkcs11MechanismUsable(3, types, infos, c.mechanism, c.bits, c.flags), c.usable)
            << c.mechanism << " " << c.bits;
}

TEST(TestPkcs11Pieces, DerivedTemplatesAndOaepRoom)
{
    // CK_ATTRIBUTE refers to its value by pointer, so the values live in the variables passed in
    // beside the array, and a caller must keep them alive for as long as it uses the template.
    CK_ATTRIBUTE attributes[5];
    CK_OBJECT_CLASS keyClass;
    CK_BBOOL no, yes;
    CK_KEY_TYPE type;
    CK_ULONG length;
    EXPECT_EQ(TestPkcs11DerivedTemplate(CKK_DES, 0, attributes, &keyClass, &no, &yes, &type, &length), 4u);
    EXPECT_EQ(TestPkcs11DerivedTemplate(CKK_DES3, 0, attributes, &keyClass, &no, &yes, &type, &length), 4u);
    // DES and DES3 keys have a fixed length and need four attributes. AES needs a fifth with the
    // length in bytes: 192 bits / 8 = 24.
    EXPECT_EQ(TestPkcs11DerivedTemplate(CKK_AES, 192, attributes, &keyClass, &no, &yes, &type, &length), 5u);
    EXPECT_EQ(attributes[4].type, static_cast<CK_ATTRIBUTE_TYPE>(CKA_VALUE_LEN));
    EXPECT_EQ(length, 24u);
    EXPECT_EQ(keyClass, static_cast<CK_OBJECT_CLASS>(CKO_SECRET_KEY));
    EXPECT_EQ(no, CK_FALSE); // not a token object
    // 16 bytes with SHA-512 need 146 bytes of modulus: not in 1024 bits.
    EXPECT_FALSE(TestPkcs11OaepFits(1024, CKM_SHA512, 16));
    // OAEP needs the data plus two hash lengths plus 2 bytes. SHA-384 takes 16 + 2 * 48 + 2 = 114,
    // within the 128 bytes of a 1024-bit modulus, while SHA-512 takes 16 + 2 * 64 + 2 = 146 and
    // needs the larger key.
    EXPECT_TRUE(TestPkcs11OaepFits(1024, CKM_SHA384, 16));
    EXPECT_TRUE(TestPkcs11OaepFits(2048, CKM_SHA512, 16));
    // The names come without their CKM_ prefix, for key mechanisms and hashes alike.
    EXPECT_STREQ(TestPkcs11MechanismName(CKM_RSA_PKCS_OAEP), "RSA_PKCS_OAEP");
    EXPECT_STREQ(TestPkcs11MechanismName(CKM_SHA_1), "SHA_1");
}

} // namespace
