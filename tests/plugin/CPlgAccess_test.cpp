// The access control of the engine: requests judged by their table rows,
// their values and the page's mode (calling program, origin, the user's
// own entries, the question), the site's overrides, the fail mode, the
// origin patterns, and the audit file.
#include "dialogs/CDlgInfoLink.h"
#include "foundation/helper/ApplicationPath.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/TempState.h"
#include "platform/UiDialogScript.h"
#include "platform/support/TestEnvironment.h"
#include "plugin/CPlg.h"
#include "plugin/support/PlgFixture.h"

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace
{

// The engine, its requests checked one at a time.
class PageEngine : public CPlg
{
public:
    // The signer's "Dialog" flag: the PIN is asked for every signature.
    bool DialogKept() const { return (m_flags & kPlgFlagDialog) != 0; }
    // One request of a kind, through its entry check.
    bool Check(int kind, const char* name, const char* value)
    {
        // A null enumeration index is checked as "0", while a null value of a write is passed on
        // as null, which some set types accept. PLG_ACCESS_INVOKE has no label of its own and
        // takes the default branch. The methods called here only judge the request: checking
        // "Dialog" with "1" leaves the signer's flag as it was.
        switch (kind)
        {
        case PLG_ACCESS_GET:
            return CheckGetProperty(name);
        case PLG_ACCESS_SET:
            return CheckSetProperty(name, value);
        case PLG_ACCESS_ENUM:
            return CheckEnumProperty(name, value ? value : "0");
        default:
            return CheckInvoke(name);
        }
    }
};

// The engine's own lines ("Plg - ..."), without their line feeds.
std::vector<std::string> EngineLines()
{
    std::vector<std::string> lines;
    for (std::string line : HostTrace::Starting("Plg - "))
    {
        // The loop takes each line by value, so cutting its last character changes a copy and not
        // the recorded trace. The cut is unconditional and relies on the line ending in its line
        // feed.
        line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The path comes from the environment at each call. An unset variable gives an empty path, and
// then a read finds nothing.
std::string LocalFile()
{
    const char* path = std::getenv("uvnconfiglocal");
    return path ? path : "";
}

void WriteLocal(const std::string& text)
{
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // the next engine looks at the file. Truncation drops what an earlier case left, also when the
    // text is empty.
    std::ofstream(LocalFile(), std::ios::binary | std::ios::trunc) << text;
}

// A missing file reads as an empty string, the same as an empty one. The audit test relies on this
// for the setting that makes no file.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const int GET = PLG_ACCESS_GET, SET = PLG_ACCESS_SET, ENUM = PLG_ACCESS_ENUM, INVOKE = PLG_ACCESS_INVOKE;

} // namespace

// The common ground of the access tests: settings installed, the mover state reset and the host
// trace recording, all before the test body runs. A test fills m_settings first, then builds an
// engine, and reads the decision from the return value and from the trace.
class PlgAccess : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_settings.Install(true);
        HelperResetMoverState();
        HostTrace::Start();
    }
    void TearDown() override
    {
        HostTrace::Stop();
        // Some cases write a "MoverActive" entry to the local configuration, so the mover state is
        // reset at the end too and does not reach the next test.
        HelperResetMoverState();
    }

    // Entries are addressed as "Section/Name" or as a pair of section and name. Both forms are
    // used below for [AllowedServers], whose names are origin patterns with slashes of their own.
    GlobalSettings m_settings;
};

// Runs one request per case on a new engine and compares the answer, the complete list of engine
// lines and the PIN dialog flag. The lines show how far the judgement went: a mode line appears
// when the page's mode had to be decided, so a case without one was settled by the name, the row
// or the value alone.
TEST_F(PlgAccess, RequestsAreJudgedByTheirRowTheirValueAndThePagesMode)
{
    // 253 + 2 = 255 characters, which is below 256 and also no multiple of four. The next string
    // has 254 + 2 = 256 characters, 64 full groups, and is accepted.
    const std::string base64Of255 = std::string(253, 'A') + "==";
    const std::string base64Of256 = std::string(254, 'A') + "==";
    // 512 digits are 256 bytes and pass; 510 digits are 255 bytes and are refused. The "0x" prefix
    // marks the text as hex and is not one of the digits counted here.
    const std::string hexOf512 = "0x" + std::string(512, 'a');
    const std::string hexOf510 = "0x" + std::string(510, 'a');
    // 64 characters.
    const std::string longOrigin = "https://" + std::string(44, 'h') + ".example.org";
    struct Case
    {
        const char* title;
        int kind;
        const char* name;
        // Held as a string, so a case cannot pass a null value. Reads and invocations use "" here,
        // which Check does not hand on for those kinds.
        std::string value;
        const char* program; // [Plugin] Allowed
        // Null means that "Server" is never written, so the program's entry alone decides the
        // mode.
        const char* origin;
        std::vector<std::pair<std::string, std::string>> servers; // [AllowedServers]
        const char* local;                                        // the local configuration
        bool allowed;
        // The exact engine lines in their order. An empty list demands that the request leaves
        // none, which is as strict as a filled one.
        std::vector<std::string> trace;
    };
    // The line that a mode decision leaves. In the cases below the program entry "plugin_tests,0"
    // leads to 'blocked', "plugin_tests,1" to 'all' and "plugin_tests,2" to 'use', unless an
    // origin or the mover changes the result.
    const std::string blocked = "Plg - Access mode 'blocked'";
    const std::string all = "Plg - Access mode 'all'";
    const std::string use = "Plg - Access mode 'use'";
    // The position of the mode line shows the order of the checks. A malformed value, such as "on"
    // for a flag, is refused before a mode is decided, so no mode line precedes it. "Dialog" with
    // "false" is well formed, and its refusal depends on the mode, so there the 'use' line comes
    // first. A flag set to the value it already has passes with DEFAULT and needs no mode.
    const Case cases[] = {
        {"an earlier prefix row wins",
         GET,
         "CryptoEngine",
         "",
         "plugin_tests,2",
         nullptr,
         {},
         "",
         false,
         {use, "Plg - GetProperty 'CryptoEngine' BLOCKED"}},
        {"the same for a page of all",
         GET,
         "CryptoEngine",
         "",
         "plugin_tests,1",
         nullptr,
         {},
         "",
         true,
         {all}},
        {"[Temp] for pages of use",
         SET,
         "ConfigLocal:Temp:x",
         "1",
         "plugin_tests,2",
         nullptr,
         {},
         "",
         true,
         {use}},
        {"[Temp] not for blocked pages",
         SET,
         "ConfigLocal:Temp:MoverActive",
         "2",
         "plugin_tests,0",
         nullptr,
         {},
         "",
         false,
         {blocked, "Plg - SetProperty 'ConfigLocal:Temp:MoverActive' BLOCKED"}},
        {"[Reset] for pages of use",
         SET,
         "ConfigLocal:Reset:x",
         "1",
         "plugin_tests,2",
         nullptr,
         {},
         "",
         true,
         {use}},
        {"other local sections for all only",
         SET,
         "ConfigLocal:Pkcs11:Library",
         "/tmp/x.so",
         "plugin_tests,2",
         nullptr,
         {},
         "",
         false,
         {use, "Plg - SetProperty 'ConfigLocal:Pkcs11:Library' BLOCKED"}},
        {"the module's folder for all only",
         SET,
         "WorkingDirectory",
         "/tmp",
         "plugin_tests,2",
         nullptr,
         {},
         "",
         false,
         {use, "Plg - SetProperty 'WorkingDirectory' BLOCKED"}},
        {"Base64 of 255",
         SET,
         "Signature",
         base64Of255,
         "plugin_tests,1",
         nullptr,
         {},
         "",
         false,
         {"Plg - Parameter value BLOCKED", "Plg - SetProperty 'Signature' BLOCKED"}},
        {"Base64 of 256", SET, "Signature", base64Of256, "plugin_tests,2", nullptr, {}, "", true, {use}},
        {"outside the alphabet",
         SET,
         "Signature",
         std::string(254, 'A') + "!=",
         "plugin_tests,1",
         nullptr,
         {},
         "",
         false,
         {"Plg - Parameter value BLOCKED", "Plg - SetProperty 'Signature' BLOCKED"}},
        {"512 hex digits", SET, "Signature", hexOf512, "plugin_tests,2", nullptr, {}, "", true, {use}},
        {"510 hex digits",
         SET,
         "Signature",
         hexOf510,
         "plugin_tests,2",
         nullptr,
         {},
         "",
         false,
         {"Plg - Parameter value BLOCKED", "Plg - SetProperty 'Signature' BLOCKED"}},
        {"a dotted version",
         SET,
         "ExpectedVersion",
         "10.2.3;4.123456789012345",
         "",
         nullptr,
         {},
         "",
         true,
         {}},
        {"a version with a letter",
         SET,
         "ExpectedVersion",
         "1.2a",
         "",
         nullptr,
         {},
         "",
         false,
         {"Plg - Parameter value BLOCKED", "Plg - SetProperty 'ExpectedVersion' BLOCKED"}},
        {"a flag left as it is",
         SET,
         "AllowExternalCert",
         "false",
         "plugin_tests,2",
         nullptr,
         {},
         "",
         true,
         {"Plg - Parameter value DEFAULT"}},
        {"a flag switched",
         SET,
         "AllowExternalCert",
         "true",
         "plugin_tests,2",
         nullptr,
         {},
         "",
         false,
         {use, "Plg - SetProperty 'AllowExternalCert' BLOCKED"}},
        {"a flag value that is no boolean",
         SET,
         "AllowExternalCert",
         "on",
         "plugin_tests,1",
         nullptr,
         {},
         "",
         false,
         {"Plg - Parameter value BLOCKED", "Plg - SetProperty 'AllowExternalCert' BLOCKED"}},
        {"the PIN dialog kept by a page of use",
         SET,
         "Dialog",
         "false",
         "plugin_tests,2",
         nullptr,
         {},
         "",
         false,
         {use, "Plg - Parameter value BLOCKED", "Plg - SetProperty 'Dialog' BLOCKED"}},
        {"the PIN dialog switched off by a page of all",
         SET,
         "Dialog",
         "0",
         "plugin_tests,1",
         nullptr,
         {},
         "",
         true,
         {all}},
        {"the PIN dialog switched on by any page", SET, "Dialog", "1", "", nullptr, {}, "", true, {}},
        {"a name no table lists",
         GET,
         "NoSuchName",
         "",
         "plugin_tests,1",
         nullptr,
         {},
         "",
         false,
         {"Plg - Parameter type BLOCKED (unknown)", "Plg - GetProperty 'NoSuchName' BLOCKED"}},
        {"an enumeration", ENUM, "SlotCard", "100", "plugin_tests,2", nullptr, {}, "", true, {use}},
        {"an enumeration index past 100",
         ENUM,
         "SlotCard",
         "101",
         "plugin_tests,1",
         nullptr,
         {},
         "",
         false,
         {}},
        {"a level-1 read needs no mode", GET, "Version", "", "", nullptr, {}, "", true, {}},
        {"a program not listed",
         GET,
         "Certificate",
         "",
         "",
         nullptr,
         {},
         "",
         false,
         {blocked, "Plg - GetProperty 'Certificate' BLOCKED"}},
        {"signing from a blocked page",
         INVOKE,
         "Sign",
         "",
         "plugin_tests,0",
         nullptr,
         {},
         "",
         false,
         {blocked, "Plg - Invoke 'Sign' BLOCKED"}},
        {"signing from a page of use", INVOKE, "Sign", "", "plugin_tests,2", nullptr, {}, "", true, {use}},
        {"a listed origin",
         GET,
         "Certificate",
         "",
         "plugin_tests,1",
         "https://a.example.org",
         {{"https://a.example.org", "2"}},
         "",
         true,
         {use}},
        {"an origin not listed",
         GET,
         "Certificate",
         "",
         "plugin_tests,1",
         "https://b.example.org",
         {{"https://a.example.org", "2"}},
         "",
         false,
         {blocked, "Plg - GetProperty 'Certificate' BLOCKED"}},
        {"server entries combine permissively",
         GET,
         "Allowed",
         "",
         "plugin_tests,1",
         "https://a.example.org",
         {{"https://*.example.org", "2"}, {"https://a.example.org", "1"}},
         "",
         true,
         {all}},
        {"and restrictively with the program",
         GET,
         "Allowed",
         "",
         "plugin_tests,2",
         "https://a.example.org",
         {{"https://*.example.org", "2"}, {"https://a.example.org", "1"}},
         "",
         false,
         {use, "Plg - GetProperty 'Allowed' BLOCKED"}},
        {"a value that is no number counts for nothing",
         GET,
         "Certificate",
         "",
         "plugin_tests,1",
         "https://a.example.org",
         {{"https://a.example.org", "2 (use)"}},
         "",
         false,
         {blocked, "Plg - GetProperty 'Certificate' BLOCKED"}},
        {"a key longer than 63 characters counts for nothing",
         GET,
         "Certificate",
         "",
         "plugin_tests,1",
         longOrigin.c_str(),
         {{longOrigin, "2"}},
         "",
         false,
         {blocked, "Plg - GetProperty 'Certificate' BLOCKED"}},
        {"a local page has the program's mode",
         GET,
         "Certificate",
         "",
         "plugin_tests,2",
         "file:///tmp/page.html",
         {},
         "",
         true,
         {use}},
        {"the user's own entry under local lookup",
         GET,
         "Certificate",
         "",
         "plugin_tests,1",
         "https://a.example.org",
         {{"https://*.example.org", "3"}},
         "[AllowedServers]\nhttps://a.example.org=1\n",
         true,
         {use}},
        {"paused while the mover is not running",
         GET,
         "Certificate",
         "",
         "plugin_tests,1",
         nullptr,
         {},
         "[Temp]\nMoverActive=2\n",
         false,
         {"Plg - Access mode 'pause'", "Plg - GetProperty 'Certificate' BLOCKED"}},
        {"a paused page signs with its PIN",
         INVOKE,
         "Sign",
         "",
         "plugin_tests,1",
         nullptr,
         {},
         "[Temp]\nMoverActive=2\n",
         true,
         {"Plg - Access mode 'pause'"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.title);
        // The map outlives the case, so without this an [AllowedServers] entry of one case would
        // still count in the next.
        m_settings.clear();
        // An empty program text leaves the key out altogether, which is the "program not listed"
        // situation, instead of storing an empty value.
        if (*c.program)
            m_settings["Plugin/Allowed"] = c.program;
        for (const auto& [pattern, mode] : c.servers)
            m_settings[{"AllowedServers", pattern}] = mode;
        // Written for each case, also with empty text: otherwise the user's own entry or the
        // "MoverActive=2" of an earlier case would stay in the file.
        WriteLocal(c.local);
        HelperResetMoverState();
        // A new engine for each case, because an engine keeps the mode it has decided and would
        // answer the next case with it.
        PageEngine engine;
        // The qualified call goes to the signer's SetProperty directly, so the origin is in place
        // without a checked request of the engine before the one under test.
        if (c.origin)
            engine.CPlgSigner::SetProperty("Server", c.origin);
        // Cleared after the origin is written, so that the lines compared below are those of the
        // one request.
        HostTrace::Clear();
        EXPECT_EQ(engine.Check(c.kind, c.name, c.value.c_str()), c.allowed);
        EXPECT_EQ(EngineLines(), c.trace);
        // Every page but one of "all" that a decision reached signs with
        // its PIN asked.
        const bool decided = engine.AccessCachedMode() != -1 || HostTrace::Has("'pause'");
        // A pause is recognised by its trace line, so the expectation does not depend on what the
        // cached mode holds then. Traced: "Version" decides nothing and the flag stays off;
        // "Certificate" under 'use' turns it on; "CryptoEngine" under 'all' decides a mode but
        // leaves it off.
        EXPECT_EQ(engine.DialogKept(), decided && !HostTrace::Has(all));
    }
}

// No "Plugin/Allowed" entry is set, so whatever access the engine gets here stems from the test
// program lying in the install folder. The name read is "Allowed", which a page of 'use' is
// refused, so a pass means the mode 'all'.
TEST_F(PlgAccess, ProgramsOfTheInstallFolderHaveAllForLocalPagesOnly)
{
    char program[260] = {};
    ASSERT_TRUE(HelperGetApplicationPath(program, sizeof program));
    std::string folder = program;
    // Keeps everything up to and including the last slash: "/build/bin/plugin_tests" becomes
    // "/build/bin/".
    folder.resize(folder.rfind('/') + 1);
    m_settings["Install/Directory"] = folder;
    struct Case
    {
        const char* origin;
        bool allowed;
    };
    // The upper-case "FILE:" shows that the scheme of a local page is compared without regard to
    // case. The https origin is refused although the program is the same.
    for (const Case& c :
         {Case{nullptr, true}, Case{"FILE:///tmp/a.html", true}, Case{"https://a.example.org", false}})
    {
        SCOPED_TRACE(c.origin ? c.origin : "no origin");
        // The install folder is taken from the settings of this test, so a folder cached earlier
        // must go before the engine asks for it.
        HelperResetFolderCaches();
        PageEngine engine;
        if (c.origin)
            engine.CPlgSigner::SetProperty("Server", c.origin);
        EXPECT_EQ(engine.CheckGetProperty("Allowed"), c.allowed);
    }
    // The folder set above is valid for this test only, and a cached copy of it would give later
    // tests the mode 'all'.
    HelperResetFolderCaches();
}

// Checks overrides twice: first through an engine, by their effect on requests, then by calling
// the merge directly and looking at the rows. An entry reads pattern, level, set type, minimum,
// maximum; entries are separated by semicolons, and trailing numbers may be left out.
TEST_F(PlgAccess, OverridesChangeRowsInPlaceOrAddThemAfterTheBuiltInOnes)
{
    const std::string pattern127(127, 'P');
    const std::string pattern128(128, 'Q');
    m_settings["Plugin/Allowed"] = "plugin_tests,2";
    // Written in lower case, it still changes the built-in "Sign" row. Level 0 closes the row, so
    // signing is refused though the page's mode 'use' would allow it.
    m_settings["Plugin/AccessInvoke"] = "sign,0";
    m_settings["Plugin/AccessGetProperty"] =
        "Certificate,1;CryptoNew,1;NewName,1;" + pattern127.substr(0, 120) + ",1;" + pattern128 + ",1";
    // "Label" becomes level 1, set type 6 with 0 to 4 characters: "four" passes and "fives" does
    // not. "Fresh*" is a new prefix row of level 2, set type 2 from 10 to 20: "FreshOne" takes 15
    // and refuses 21. The empty entry ends the list, so "Late" is never added and stays unknown.
    m_settings["Plugin/AccessSetProperty"] = "Label,1,6,0,4;Fresh*,2,2,10,20;;Late,1";
    struct Case
    {
        int kind;
        const char* name;
        const char* value;
        bool allowed;
        // Null means the line is not compared, not that there must be none.
        const char* line; // the engine's first line
    };
    const Case cases[] = {
        {INVOKE, "Sign", nullptr, false, "Plg - Parameter type BLOCKED"},
        {GET, "Certificate", nullptr, true, nullptr}, // level 1 now: no mode decided
        {GET, "CryptoNew", nullptr, false, nullptr},  // "Crypt*" comes first
        {GET, "NewName", nullptr, true, nullptr},     // added
        {GET, pattern128.c_str(), nullptr, false, "Plg - Parameter type BLOCKED (unknown)"},
        {SET, "Label", "four", true, nullptr}, // bounds changed
        {SET, "Label", "fives", false, "Plg - Parameter value BLOCKED"},
        {SET, "FreshOne", "15", true, nullptr}, // a prefix row added
        {SET, "FreshOne", "21", false, "Plg - Parameter value BLOCKED"},
        {SET, "Late", "x", false, "Plg - Parameter type BLOCKED (unknown)"}, // after an empty entry
    };
    // One engine serves all the cases, so a mode decided in one holds for the rest. This works
    // because no fail mode is set in this test: a refusal does not block the requests that follow
    // it.
    PageEngine engine;
    for (const Case& c : cases)
    {
        // Shortened to 20 characters, so the name of 128 does not flood the failure message.
        SCOPED_TRACE(std::string(c.name).substr(0, 20) + (c.value ? std::string("=") + c.value : ""));
        HostTrace::Clear();
        EXPECT_EQ(engine.Check(c.kind, c.name, c.value), c.allowed);
        const std::vector<std::string> lines = EngineLines();
        if (c.line)
        {
            // An assertion that ends the test, since front() on an empty list is undefined.
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.front(), c.line);
        }
    }

    // The merge itself: rows in place keep their position, new ones follow
    // the built-in rows in the order written, patterns of 128 characters
    // are left out.
    // (An entry, numbers included, has at most 127 characters too.)
    const std::string text = "Sign,0;Zz*,1,2,3,4;" + pattern127.substr(0, 120) + ",3;" + pattern127 + ";" +
                             pattern128 + ";" + pattern127.substr(0, 126) + ",3;SIGN,1,0,0,7;;Late,1";
    // The entries in turn: "Sign,0" changes a row; "Zz*", the 120 characters with level 3 and the
    // 127 characters without numbers are added; the 128 characters are left out, and so is 126 + 2
    // = 128 with its ",3"; "SIGN" changes the first row again; the empty entry stops before
    // "Late". That makes three new rows. The table returned has to be released with
    // PlgFreeAccessTable.
    PlgAccessRule* table = PlgMergeAccessTable(text.c_str(), kPlgAccessInvoke);
    ASSERT_NE(table, nullptr);
    const size_t builtIn = PlgAccessTableSize(kPlgAccessInvoke);
    ASSERT_EQ(builtIn, 59u);
    // Must hold before the rows at builtIn to builtIn + 3 are read below, so a wrong size ends the
    // test here.
    ASSERT_EQ(PlgAccessTableSize(table), builtIn + 3);
    // Finds the row by its exact built-in spelling. The search has no end check: the table must
    // contain "Sign". Rows changed in place keep their position, so the index found in the
    // built-in table is valid in the merged one.
    size_t sign = 0;
    while (std::string(kPlgAccessInvoke[sign].pattern) != "Sign")
        ++sign;
    EXPECT_STREQ(table[sign].pattern, "Sign");
    // "Sign,0" came first and "SIGN,1,0,0,7" later, so the later entry decides: level 1 and
    // maximum 7. The pattern keeps the built-in spelling.
    EXPECT_EQ(table[sign].level, 1u);
    EXPECT_EQ(table[sign].maximum, 7u);
    EXPECT_FALSE(table[sign].owned);
    EXPECT_STREQ(table[builtIn].pattern, "Zz*");
    EXPECT_EQ((std::vector<uint32_t>{table[builtIn].level, table[builtIn].setType, table[builtIn].minimum,
                                     table[builtIn].maximum}),
              (std::vector<uint32_t>{1, 2, 3, 4}));
    // An added row is marked as owned, while a built-in row changed in place, checked above, is
    // not.
    EXPECT_TRUE(table[builtIn].owned);
    EXPECT_EQ(table[builtIn + 1].pattern, pattern127.substr(0, 120));
    EXPECT_EQ(table[builtIn + 1].level, 3u);
    EXPECT_EQ(table[builtIn + 2].pattern, pattern127);
    // An entry without numbers gets level 0. At exactly 127 characters it is the longest that is
    // still taken.
    EXPECT_EQ(table[builtIn + 2].level, 0u);
    // A null pattern closes the merged table, directly after the third added row.
    EXPECT_EQ(table[builtIn + 3].pattern, nullptr);
    PlgFreeAccessTable(table);
}

// Pins the row counts, so that adding or losing a built-in row shows at once. The count of
// kPlgAccessInvoke is also asserted in the merge test, and both places have to change together.
TEST_F(PlgAccess, TheBuiltInTablesHaveTheirRows)
{
    EXPECT_EQ(PlgAccessTableSize(kPlgAccessGet), 59u);
    EXPECT_EQ(PlgAccessTableSize(kPlgAccessSet), 120u);
    EXPECT_EQ(PlgAccessTableSize(kPlgAccessEnum), 19u);
    EXPECT_EQ(PlgAccessTableSize(kPlgAccessInvoke), 59u);
}

// "Version" is asked before and after a refused name. It needs no mode, so a refusal the second
// time can only come from the page being blocked as a whole.
TEST_F(PlgAccess, FailModeZeroBlocksThePageAfterItsFirstRefusal)
{
    m_settings["Plugin/Allowed"] = "plugin_tests,1";
    for (const char* failMode : std::initializer_list<const char*>{"0", "1", nullptr})
    {
        SCOPED_TRACE(failMode ? failMode : "missing");
        if (failMode)
            m_settings["Plugin/AccessFailMode"] = failMode;
        PageEngine engine;
        EXPECT_TRUE(engine.CheckGetProperty("Version"));
        EXPECT_FALSE(engine.CheckGetProperty("NoSuchName"));
        // The value "0" alone makes the first refusal final.
        const bool blocksForGood = failMode && std::string(failMode) == "0";
        EXPECT_EQ(engine.CheckGetProperty("Version"), !blocksForGood);
        EXPECT_EQ(engine.CheckInvoke("Reset"), !blocksForGood);
        // Mode 0 is 'blocked' and mode 1 is 'all'. Without the block, the mode comes from the
        // "Reset" check: neither "Version" nor an unknown name leads to a mode decision, as the
        // first test shows.
        EXPECT_EQ(engine.AccessCachedMode(), blocksForGood ? 0 : 1);
    }
}

TEST_F(PlgAccess, APageGetsTheModeOfTheOriginThatStaysAndNoOther)
{
    // Writes of "Server" and reads of the levels "use" (String) and "all"
    // (Allowed) through the exports, in order, as a host and its page make
    // them.
    struct Step
    {
        const char* server; // a write of "Server", else a read
        const char* read;
        // Counts for reads only; a write ignores it, and its effect shows in the reads that
        // follow.
        bool allowed;
    };
    struct Case
    {
        const char* title;
        const char* failMode;
        std::vector<Step> steps;
    };
    // The two reads tell the modes apart: both pass under 'all', only the first under 'use', and
    // neither when blocked.
    const Step readUse{nullptr, "String1001", true}, refusedUse{nullptr, "String1001", false};
    const Step readAll{nullptr, "Allowed", true}, refusedAll{nullptr, "Allowed", false};
    const Case cases[] = {
        {"the host's own mode is no page's",
         "1",
         {readAll, {"https://evil.example.org/x", nullptr, false}, refusedUse, refusedAll}},
        {"nor is the placeholder's",
         "1",
         {{"file:///blank", nullptr, false},
          readAll,
          {"https://use.example.org", nullptr, false},
          readUse,
          refusedAll}},
        {"a page's origin stays once it is set",
         "1",
         {{"https://use.example.org", nullptr, false},
          readUse,
          {"file:///blank", nullptr, false},
          {"https://all.example.org", nullptr, false},
          refusedAll,
          readUse}},
        {"also before its mode is decided",
         "1",
         {{"https://evil.example.org", nullptr, false},
          {"https://all.example.org", nullptr, false},
          refusedUse}},
        {"a page blocked for good cannot write another origin",
         "0",
         {{"file:///blank", nullptr, false},
          {nullptr, "NoSuchName", false},
          {"https://all.example.org", nullptr, false},
          refusedUse}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.title);
        // ConfigureModule fills the settings anew after the clearing, so its entries have to come
        // before the case's own, which are added on top.
        m_settings.clear();
        ConfigureModule(m_settings);
        m_settings["Plugin/AccessFailMode"] = c.failMode;
        m_settings[{"AllowedServers", "https://use.example.org"}] = "2";
        m_settings[{"AllowedServers", "https://all.example.org"}] = "1";
        void* handle = nullptr;
        ASSERT_EQ(PlgInitialize(nullptr, nullptr, nullptr, nullptr, &handle), 1);
        // Numbers the steps from 1 in failure messages, since the same read can occur more than
        // once in a case.
        size_t number = 0;
        for (const Step& step : c.steps)
        {
            SCOPED_TRACE(++number);
            if (step.server)
            {
                // The result is not checked. A second origin is ignored without failing the step,
                // and the next reads show which origin counts.
                PlgSetProperty(handle, "Server", step.server);
                continue;
            }
            // Without this, a BLOCKED line for the same name from an earlier step would be taken
            // for this one.
            HostTrace::Clear();
            PlgGetProperty(handle, step.read);
            EXPECT_EQ(HostTrace::Has(std::string("Plg - GetProperty '") + step.read + "' BLOCKED"),
                      !step.allowed);
        }
        PlgFinalize(handle);
    }
}

// These requests fail on the form of the name or index, before any table row is looked up, and so
// differ from an unknown name, which is traced. The refused inputs are an empty name, a tab in a
// name, 257 characters, a negative index and an index of 16 digits.
TEST_F(PlgAccess, RefusedNamesAndIndexesOfTheEntryChecksLeaveNoTrace)
{
    m_settings["Plugin/Allowed"] = "plugin_tests,1";
    PageEngine engine;
    HostTrace::Clear();
    EXPECT_FALSE(engine.CheckGetProperty(""));
    EXPECT_FALSE(engine.CheckInvoke("Re\tset"));
    EXPECT_FALSE(engine.CheckSetProperty(std::string(257, 'a').c_str(), "v"));
    EXPECT_FALSE(engine.CheckEnumProperty("Slot", "-1"));
    EXPECT_FALSE(engine.CheckEnumProperty("Slot", "1234567890123456"));
    // Looks at the whole host trace and not just the engine's lines, so nothing may be written by
    // any other source either.
    EXPECT_TRUE(HostTrace::All().empty()) << HostTrace::Text();
    // Hex is accepted for an index. 0x64 is 100, the highest index allowed; 101 is refused in the
    // first test.
    EXPECT_TRUE(engine.CheckEnumProperty("Slot", "0x64"));
}

// Calls the static value check directly, so no engine, table row or page mode takes part.
TEST_F(PlgAccess, ValueChecksOfEachSetType)
{
    struct Case
    {
        uint32_t type, minimum, maximum;
        const char* value;
        bool passes;
    };
    // Zero for both bounds does not mean the same everywhere. For types 2 and 6 it sets no limit:
    // "-5" and a four-byte text pass. For type 3 it is a real limit of no bytes: "" passes and
    // "0a" does not. Type 3 counts bytes, so "0x0a0B" is 2 and fits 1 to 2, while "0a0b0c" is 3
    // and fails; the prefix must be a lower-case "0x". Null passes for types 0, 6 and 7, and an
    // unknown type such as 8 refuses its value.
    const Case cases[] = {
        {0, 0, 0, nullptr, true},
        {6, 1, 5, nullptr, true},
        {7, 0, 0, nullptr, true},
        {1, 0, 0, nullptr, false},
        {2, 0, 0, nullptr, false},
        {5, 0, 0, nullptr, false},
        {1, 0, 0, "YES", true},
        {1, 0, 0, "No", true},
        {1, 0, 0, "2", false},
        {1, 0, 0, "", false},
        {2, 0, 0, "-5", true},
        {2, 1, 10, "-5", false},
        {2, 1, 10, "0xA", true},
        {2, 1, 10, "11", false},
        {2, 0, 0, "1234567890123456", false},
        {3, 1, 2, "0x0a0B", true},
        {3, 1, 2, "0X0a", false},
        {3, 1, 2, "0a0b0c", false},
        {3, 0, 0, "", true},
        {3, 0, 0, "0a", false},
        {3, 1, 1, "0x", false},
        {4, 0, 0, "QUJD", true},
        {4, 0, 0, "QUJ", false},
        {4, 4, 4, "QU-D", false},
        {4, 1, 1, "0x0a", true},
        {4, 8, 12, "QUJD", false},
        {5, 0, 0, "", true},
        {5, 0, 0, "1.2;3", true},
        {5, 0, 0, "1 2", false},
        {6, 0, 3, "abc", true},
        {6, 0, 3, "abcd", false},
        {6, 0, 0, "a\x7f\xc3\xa9", true},
        {6, 0, 0, "a\x1f", false},
        {7, 0, 0, "a b", false},
        {7, 0, 0, "ab", true},
        {8, 0, 0, "x", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.type) + ": " + (c.value ? c.value : "null"));
        EXPECT_EQ(CPlg::CheckValue(c.type, c.minimum, c.maximum, c.value), c.passes);
    }
}

// Needs neither settings nor an engine, since both functions under test are static, and so does
// without the fixture.
TEST(PlgAccessServers, OriginsAgainstPatterns)
{
    struct Case
    {
        const char* origin;
        const char* pattern;
        bool matches;
    };
    // A pattern without a port accepts any port, but one with a port needs the same port written
    // in the origin. "*." covers the domain itself and any depth below it, yet keeps the dot as a
    // boundary, so "badexample.org" fails; "*example.org" has no such boundary and accepts it.
    // Scheme and host ignore case, and an origin without a scheme matches nothing here.
    const Case cases[] = {
        {"https://a.example.org", "HTTPS://a.example.org", true},
        {"https://a.example.org", "http://a.example.org", false},
        {"https://a.example.org", "https:/a.example.org", false},
        {"https://A.Example.org:8443", "https://a.example.org", true}, // no port in the pattern
        {"https://a.example.org:8443", "https://a.example.org:8443", true},
        {"https://a.example.org:8443", "https://a.example.org:443", false},
        {"https://a.example.org", "https://a.example.org:8443", false},
        {"https://example.org", "https://*.example.org", true},
        {"https://a.example.org", "https://*.example.org", true},
        {"https://x.a.example.org:9", "https://*.example.org", true},
        {"https://badexample.org", "https://*.example.org", false},
        {"https://example.org.evil.com", "https://*.example.org", false},
        {"https://badexample.org", "https://*example.org", true},
        {"https://a.example.org", "https://*", true},
        {"a.example.org", "https://a.example.org", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.origin) + " ~ " + c.pattern);
        EXPECT_EQ(CPlgSigner::MatchAllowedServer(c.origin, c.pattern), c.matches);
    }
    // The modes: the most permissive of the servers, the stricter of
    // program and server.
    EXPECT_EQ(CPlgSigner::CombineAccessModes(2, 1, false), 1);
    // The last argument selects the rule: false takes the more permissive of two server entries,
    // true the stricter of program and server.
    EXPECT_EQ(CPlgSigner::CombineAccessModes(4, 0, false), 4);
    // 9 is no mode and drops out, so the other value is the result.
    EXPECT_EQ(CPlgSigner::CombineAccessModes(9, 0, false), 0);
    // Strictness does not follow the numbers upward: 1 is the most open mode and 0 the closed one,
    // so 3 is stricter than 1 while 0 is stricter than 2.
    EXPECT_EQ(CPlgSigner::CombineAccessModes(1, 3, true), 3);
    EXPECT_EQ(CPlgSigner::CombineAccessModes(2, 0, true), 0);
    // With no valid mode on either side the result is -1, the value that also marks an engine
    // whose mode is not yet decided.
    EXPECT_EQ(CPlgSigner::CombineAccessModes(5, 9, true), -1);
}

// The signer's operations on the data: a page not listed may use none of
// them, a page of "use" all but compression and expansion; each refusal
// is traced and audited.
TEST_F(PlgAccess, TheSignersDataOperationsNeedThePagesMode)
{
    // The audit file lies in a folder of its own, which is removed with its content when the test
    // ends, also after a failed assertion.
    ScopedTempFolder folder;
    const std::string audit = folder / "audit.txt";
    struct Case
    {
        const char* origin;
        // Each method with whether the page's mode allows it. They run in this order on one
        // engine, and a refusal must not affect those after it.
        std::vector<std::pair<const char*, bool>> methods;
    };
    const Case cases[] = {
        {"https://b.example.org", {{"Decrypt", false}, {"DeriveKey", false}, {"Encrypt", false}}},
        {"https://a.example.org",
         {{"Expand", false},
          {"Compress", false},
          {"Verify", true},
          {"Encrypt", true},
          {"Decrypt", true},
          {"Digest", true},
          {"DeriveKey", true},
          {"ViewCertificate", true}}},
        {"https://all.example.org", {{"Expand", true}, {"Compress", true}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.origin);
        m_settings.clear();
        m_settings["Plugin/Allowed"] = "plugin_tests,1";
        m_settings["Plugin/Audit"] = audit;
        m_settings["AllowedServers/https://a.example.org"] = "2";
        m_settings["AllowedServers/https://all.example.org"] = "1";
        // Starts each origin with no audit file, so the lines found below were written by this
        // engine.
        std::remove(audit.c_str());
        PageEngine engine;
        // Unlike the tests that only judge requests, those reading the audit file run the engine
        // through Initialize and Finalize.
        ASSERT_EQ(engine.Initialize(nullptr, nullptr, nullptr, nullptr), 1);
        engine.CPlgSigner::SetProperty("Server", c.origin);
        // Once per origin is enough here, because each method name occurs once in a case and its
        // BLOCKED line carries that name.
        HostTrace::Clear();
        for (const auto& [method, allowed] : c.methods)
        {
            SCOPED_TRACE(method);
            EXPECT_EQ(engine.CheckInvoke(method), allowed);
            EXPECT_EQ(HostTrace::Has(std::string("Plg - Invoke '") + method + "' BLOCKED"), !allowed);
        }
        engine.Finalize();
        // The audit file holds the refusals (allowed requests only with
        // the setting's flag).
        const std::string lines = ReadFile(audit);
        for (const auto& [method, allowed] : c.methods)
            EXPECT_EQ(lines.find(std::string(" ") + c.origin + ",Invoke," + method + ",BLOCKED") !=
                          std::string::npos,
                      !allowed)
                << method << "\n"
                << lines;
    }
}

// The same five requests run under four forms of the setting, and the file is compared line by
// line. A bare path records refusals; "1," before it adds the allowed requests; "3," also adds the
// values that were written. In the expected lines a password value appears as eight asterisks.
TEST_F(PlgAccess, TheAuditFileHoldsTheDecisionsAsTheSettingAsks)
{
    ScopedTempFolder folder;
    const std::string path = folder / "audit.txt";
    m_settings["Plugin/Allowed"] = "plugin_tests,1";
    m_settings["AllowedServers/https://a.example.org"] = "2";
    // 8 + 30 = 38 characters. The file keeps the first 32, "Bad?Name" and 24 of the x, and then
    // "...". The comma becomes "?", as it separates the fields of a line.
    const std::string longName = "Bad,Name" + std::string(30, 'x');
    struct Case
    {
        std::string setting;
        std::vector<std::string> lines; // after the time stamp
    };
    // Begins with the space that follows the time stamp, because the comparison below starts right
    // there.
    const std::string page = " https://a.example.org,";
    // The lines follow the order of the requests made below. In values, the tab becomes one "?",
    // and the accented letter two, one for each of its UTF-8 bytes.
    const Case cases[] = {
        {path,
         {page + "SetProperty,Label,BLOCKED",
          page + "GetProperty,Bad?Name" + std::string(24, 'x') + "...,BLOCKED"}},
        {"1," + path,
         {page + "SetProperty,Password,ALLOWED", page + "SetProperty,Label,BLOCKED",
          page + "SetProperty,Data,ALLOWED",
          page + "GetProperty,Bad?Name" + std::string(24, 'x') + "...,BLOCKED",
          page + "Invoke,Reset,ALLOWED"}},
        {"3," + path,
         {page + "SetProperty,Password,ALLOWED ********", page + "SetProperty,Label,BLOCKED a?b",
          page + "SetProperty,Data,ALLOWED caf??",
          page + "GetProperty,Bad?Name" + std::string(24, 'x') + "...,BLOCKED",
          page + "Invoke,Reset,ALLOWED"}},
        {"1", {}}, // too short to name a file
    };
    // Process and thread id have at least four digits, and the time is given to the millisecond.
    const std::regex stamp(R"(^\[(\d{4,}):(\d{4,})\] \d\d\.\d\d\.\d\d\.\d\d\d$)");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.setting);
        // The lines are counted, so those of the previous setting must not remain in the file.
        std::remove(path.c_str());
        m_settings["Plugin/Audit"] = c.setting;
        PageEngine engine;
        ASSERT_EQ(engine.Initialize(nullptr, nullptr, nullptr, nullptr), 1);
        engine.CPlgSigner::SetProperty("Server", "https://a.example.org");
        // The five requests are chosen to give each kind of line: a password, a refused value with
        // a control character, an allowed value beyond ASCII, a refused name that has to be
        // altered, and an invocation.
        EXPECT_TRUE(engine.CheckSetProperty("Password", "1234"));
        EXPECT_FALSE(engine.CheckSetProperty("Label", "a\tb"));
        EXPECT_TRUE(engine.CheckSetProperty("Data", "caf\xc3\xa9"));
        EXPECT_FALSE(engine.CheckGetProperty(longName.c_str()));
        EXPECT_TRUE(engine.CheckInvoke("Reset"));
        engine.Finalize();

        std::string expected;
        std::string requests;
        std::istringstream file(ReadFile(path));
        size_t count = 0;
        for (std::string line; std::getline(file, line); ++count)
        {
            // Stops at a surplus line before c.lines is read past its end. Too few lines are
            // caught by the count after the loop.
            ASSERT_LT(count, c.lines.size()) << line;
            // "[pid:tid] hh.mm.ss.mmm" and then the request, byte for byte.
            const size_t end = line.find(' ', line.find(' ') + 1);
            std::smatch match;
            // The bracketed ids hold no space, so the second space of the line ends the time, and
            // the head is "[pid:tid] hh.mm.ss.mmm".
            const std::string head = line.substr(0, end);
            ASSERT_TRUE(std::regex_match(head, match, stamp)) << line;
            EXPECT_EQ(std::stoul(match[1]), static_cast<unsigned long>(getpid()));
            EXPECT_EQ(line.substr(end), c.lines[count]);
            requests += line.substr(end);
        }
        EXPECT_EQ(count, c.lines.size());
        const std::string text = ReadFile(path);
        // getline accepts a last line without its line feed, so the end of the file is checked
        // separately. No file at all reads as empty text and is fine.
        EXPECT_TRUE(text.empty() || text.back() == '\n');
        // Looked for in the requests: the stamp's process id may hold the digits.
        EXPECT_EQ(requests.find("1234"), std::string::npos) << "a PIN in the audit file";
    }
}

// The question, on the headless backend.
class PlgAccessQuestion : public PlgAccess
{
protected:
    // The base comes first, since it installs the settings that the last line adds to. The program
    // is given the mode 'all', so in the combination with the server's entry the latter decides.
    void SetUp() override
    {
        PlgAccess::SetUp();
        UiScriptUseHeadless(true);
        UiScriptReset();
        UiScriptSetStallTime(2000);
        m_settings["Plugin/Allowed"] = "plugin_tests,1";
    }
    void TearDown() override
    {
        // A step still pending means that a question the test expected was never asked. Steps and
        // errors must be read before the reset below.
        EXPECT_EQ(UiScriptPendingSteps(), 0u);
        // The streamed message is evaluated only when the expectation fails, so front() is not
        // called on an empty list.
        EXPECT_TRUE(UiScriptErrors().empty()) << UiScriptErrors().front();
        UiScriptReset();
        UiScriptUseHeadless(false);
        PlgAccess::TearDown();
    }
    // Whether the question for the origin was shown (its text is the
    // box's trace line).
    static bool AskedFor(const std::string& origin)
    {
        char product[128] = {};
        GetProductName(product, sizeof product);
        // The size is compared first, so the access to the first dialog is valid. Exactly one
        // dialog must have been shown since the last UiScriptReset, which is why the tests reset
        // between engines.
        return UiScriptShownDialogs().size() == 1 &&
               UiScriptShownDialogs()[0].templateId == DLG_INFO_LINK_TEMPLATE &&
               HostTrace::Has("MessageBox - 'Site " + origin + " would like to use " + product +
                              ".\n\nDo you want to continue?'");
    }
};

TEST_F(PlgAccessQuestion, AskModeAsksEveryEngineAndStoresNothing)
{
    // Mode 4 puts the question to the user. The pattern covers the "shop" host used below.
    m_settings["AllowedServers/https://*.example.org"] = "4";
    struct Case
    {
        int answer;
        bool allowed;
    };
    for (const Case& c : {Case{IDYES, true}, Case{IDNO, false}})
    {
        SCOPED_TRACE(c.answer);
        UiScriptReset();
        // The answer is scripted before the request, because the question opens and closes inside
        // the check itself.
        UiScriptPress(DLG_INFO_LINK_TEMPLATE, static_cast<uint32_t>(c.answer));
        PageEngine engine;
        engine.CPlgSigner::SetProperty("Server", "https://shop.example.org");
        EXPECT_EQ(engine.CheckGetProperty("Certificate"), c.allowed);
        EXPECT_TRUE(AskedFor("https://shop.example.org"));
        EXPECT_TRUE(HostTrace::Has(c.allowed ? "Plg - Access mode 'use'" : "Plg - Access mode 'blocked'"));
        // Decided once: the next request asks nothing.
        EXPECT_EQ(engine.CheckGetProperty("Certificate"), c.allowed);
        // Still one dialog after two requests, so the second was answered from the mode the engine
        // kept.
        EXPECT_EQ(UiScriptShownDialogs().size(), 1u);
        // The file is read after a Yes as well as after a No: in this mode neither answer is
        // stored.
        EXPECT_EQ(ReadFile(LocalFile()).find("shop.example.org"), std::string::npos);
    }
}

// Three engines in a row stand for three visits to the page: a No, then a Yes, then a visit that
// finds the stored entry. The blocks end the first two engines before the file is examined or the
// next one starts.
TEST_F(PlgAccessQuestion, LocalLookupRemembersAYes)
{
    // Mode 3 looks for the user's own entry in the local configuration and asks when there is
    // none.
    m_settings["AllowedServers/https://*.example.org"] = "3";
    UiScriptPress(DLG_INFO_LINK_TEMPLATE, IDNO);
    {
        PageEngine engine;
        engine.CPlgSigner::SetProperty("Server", "https://shop.example.org");
        EXPECT_FALSE(engine.CheckInvoke("Sign"));
        EXPECT_TRUE(AskedFor("https://shop.example.org"));
    }
    EXPECT_EQ(ReadFile(LocalFile()).find("shop.example.org"), std::string::npos) << "a No is not kept";
    UiScriptReset();
    UiScriptPress(DLG_INFO_LINK_TEMPLATE, IDYES);
    {
        PageEngine engine;
        engine.CPlgSigner::SetProperty("Server", "https://shop.example.org");
        EXPECT_TRUE(engine.CheckInvoke("Sign"));
        EXPECT_TRUE(engine.DialogKept()) << "the PIN is asked";
    }
    // The Yes is kept under the full origin and not under the site's pattern, with the value 2,
    // the mode 'use'.
    EXPECT_NE(ReadFile(LocalFile()).find("https://shop.example.org=2"), std::string::npos)
        << ReadFile(LocalFile());
    // A later engine finds the user's entry and asks nothing.
    UiScriptReset();
    // No answer is scripted for this engine, so the mode has to come from the entry just written.
    PageEngine engine;
    engine.CPlgSigner::SetProperty("Server", "https://shop.example.org");
    EXPECT_TRUE(engine.CheckGetProperty("Certificate"));
    EXPECT_TRUE(UiScriptShownDialogs().empty());
}
