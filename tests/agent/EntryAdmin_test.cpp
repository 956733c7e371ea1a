// EntryAdmin through the export of the built main library: which row a
// command line runs, in which group, with what result, and the client's
// initialisation count around it; the filter, the redirects, the routes
// that re-enter the entry, and the masked trace.
#include "agent/support/EntryAdminFixture.h"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{

constexpr const char kInitialised[] = "WrapperPkcs11 - Initialize count 1 at initialize";
constexpr const char kFinalised[] = "WrapperPkcs11 - Initialize count 0 at finalize";
constexpr const char kNotAvailable[] = "Admin - Command not available";

} // namespace

TEST_F(EntryAdminTest, EachCommandRunsTheFirstMatchingRowInItsGroup)
{
    // A file for the rows that work on one, and a trace file to split.
    const std::string text = m_folder / "text.txt";
    const std::string split = m_folder / "split.log";
    const std::string help = m_folder / "help.txt";
    m_settings["Links/Help"] = help;
    struct Case
    {
        std::string line;
        bool secondGroup;  // ran inside an initialisation of the client
        bool notAvailable; // a row whose handler this system lacks
        int result;
        std::string evidence;    // a file the row leaves behind, or ""
        std::string traced = {}; // a trace line the row's handler writes, or ""
    };
    const Case cases[] = {
        // The whole-line row comes first, in any letter case; a longer line
        // is the script host's.
        {"-plugin stdio", false, false, 0, "", "Plugin - Process file started"},
        {"-PLUGIN STDIO", false, false, 0, "", "Plugin - Process file started"},
        {"-plugin stdio2", false, false, 0, "", "Plg - Executed 0 lines"},
        // Without a server running the stop finds none; the server of a
        // process without the single-sign-on marker binds the module
        // directly and ends at once.
        {"-ssoserver stop", false, false, 0, ""},
        {"-ssoserver", false, false, 0, "", "WrapperPkcs11 - Run SSO server ... done"},
        {"-tracesplit thread " + split, false, false, 0, m_folder / "split_0012_1a2b.txt"},
        {"-tracesplit " + split, false, false, 0, m_folder / "split_0012.txt"},
        // An option word that only begins like a row's text runs that row.
        {"-helpme", false, false, 0, m_folder / "shell.txt"},
        {"-setstrings x", false, false, 0, ""},
        {"-SETSTRINGS", true, false, 0, ""}, // the row needs its blank: no row
        {"-view", true, false, 0, ""},       // likewise
        // "-stop": no agent window to close, no service installed.
        {"-stopper", false, false, 0, "", "Service - Stop ... done"},
        // Letter case ignored; no service of that name is recorded.
        {"servicemain -a", false, false, 0, "", "Service - Failed to start service"},
        {"-csp x", false, true, 0, ""}, // a result row without a handler
        // The PIN helper binds the client itself; no token in slot 0 and
        // no dialog: cancelled.
        {"-getpin x", true, false, 2, ""},
        {"-event other", false, true, 0, ""}, // no agent takes the event
        {"-crlf windows " + text, false, false, 0, ""},
        {"-ascii " + text, false, false, 0, ""},
        {"-nosuchthing", true, false, 0, ""},
        {"-enterpin 1", true, false, 2, ""}, // no token in slot 1: cancelled
        // With both PINs the module's answer: no slot 1 (CKR_SLOT_ID_INVALID).
        {"-changepin 1 -oldpin 1 -newpin 2", true, false, 3, ""},
        {"-unlockpin 1 -puk 1 -pin 2", true, false, 3, ""},
        {"-selectcert -path " + text + ".cer", true, false, -1, ""},
        {"-insertcard nothing", true, false, 0, ""},
        // Refused before the module is asked: no PIN for the reset, a SO PIN
        // of no hex digits (CKR_ATTRIBUTE_VALUE_INVALID).
        {"-resettoken -slotid 1", true, false, 6, ""},
        {"-inittoken -slotid 1 -profile P -sopin 0xZZ", true, false, 19, ""},
        {"-about", true, false, 0, ""}, // no user interface: no box
        // The console tool finds no token: no action ran, its result 6.
        {"-command list", true, false, 6, ""},
        {"-report x -database", true, false, 0, ""}, // no data source: no row
        {"-report x", true, false, 0, ""},
        {"-event INTERNAL -nosuchthing", true, true, 0, ""},
    };
    // The stdio host reads the standard input to its end: give it none.
    ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.line);
        WriteFile(text, "a\xc3\xa9\tb\nc\n");
        WriteFile(split, "[0012:1a2b] 00.00.01.000 Test - line\n");
        std::filesystem::remove(m_folder / "shell.txt");
        if (!c.evidence.empty())
            std::filesystem::remove(c.evidence);

        EXPECT_EQ(Run(c.line.c_str()), c.result) << m_trace;
        EXPECT_EQ(Lines(kInitialised), c.secondGroup ? 1u : 0u) << m_trace;
        EXPECT_EQ(Lines(kFinalised), c.secondGroup ? 1u : 0u) << m_trace;
        EXPECT_EQ(Lines(kNotAvailable) > 0, c.notAvailable) << m_trace;
        EXPECT_EQ(Lines("Admin - done"), c.line.rfind("-event INTERNAL ", 0) == 0 ? 2u : 1u) << m_trace;
        if (!c.evidence.empty())
        {
            EXPECT_TRUE(std::filesystem::exists(c.evidence));
        }
        if (!c.traced.empty())
        {
            EXPECT_EQ(Lines(c.traced), 1u) << m_trace;
        }
    }
    // The file rows worked on the file of the last case.
    Run(("-crlf windows " + text).c_str());
    EXPECT_EQ(ReadFile(text), "a\xc3\xa9\tb\r\nc\r\n");
    Run(("-ascii " + text).c_str());
    EXPECT_EQ(ReadFile(text), "a???b\r\nc\r\n");
    Run("-helpme");
    EXPECT_NE(ReadFile(m_folder / "shell.txt").find(help), std::string::npos);
}

TEST_F(EntryAdminTest, TheFilterAllowsOnlyTheListedWordsWithTheirLetterCase)
{
    m_settings["General/AllowedCommands"] = "taskbar;enterpin";
    struct Case
    {
        std::string line;
        std::string blockedWord; // empty: allowed
    };
    const Case cases[] = {
        {"-enterpin 1", ""},
        {"-changepin 1", "changepin"},
        {"-Taskbar -name x", "Taskbar"},
        {"-enterpinx 1", "enterpinx"},
        {"-" + std::string(255, 'w'), std::string(255, 'w')},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.line.substr(0, 20));
        const bool blocked = !c.blockedWord.empty();
        EXPECT_EQ(Run(c.line.c_str()), blocked ? 0 : 2) << m_trace;
        EXPECT_EQ(Lines("Admin - Command '" + c.blockedWord + "' BLOCKED"), blocked ? 1u : 0u) << m_trace;
        EXPECT_EQ(Lines("Admin - Command: "), blocked ? 0u : 1u) << m_trace;
        EXPECT_EQ(Lines(kInitialised), blocked ? 0u : 1u);
        EXPECT_EQ(Lines("Admin - done"), 1u);
    }
    // Too long a word, too long a line: refused, the line without a trace.
    Run(("-" + std::string(256, 'w')).c_str());
    EXPECT_EQ(Lines("' BLOCKED"), 1u);
    EXPECT_EQ(Lines("Admin - Command: "), 0u);
    Run(("-enterpin " + std::string(65536 - 10, '1')).c_str());
    EXPECT_EQ(Lines("BLOCKED"), 0u);
    EXPECT_EQ(Lines("Admin - Command: "), 0u);
    EXPECT_EQ(Lines("Admin - done"), 1u);
    Run(("-enterpin " + std::string(65536 - 11, '1')).c_str());
    EXPECT_EQ(Lines("Admin - Command: "), 1u);
}

TEST_F(EntryAdminTest, CommandsThatReEnterPassTheFilterWithTheInnerCommand)
{
    m_settings["General/AllowedCommands"] = "event;action;nosuchthing";
    m_settings["Links Action/Pin"] = "-enterpin 1";
    m_settings["Links Action/Other"] = "-nosuchthing";
    m_settings["Links Action/External"] = "-callexternal /nonexistent/lib.so,Entry x";
    struct Case
    {
        const char* line;
        const char* expected;
    };
    const Case cases[] = {
        // The event has no agent to go to: its command runs here, filtered.
        {"-event INTERNAL -enterpin 1", "Admin - Command 'enterpin' BLOCKED"},
        {"-event INTERNAL -nosuchthing", kInitialised},
        // A links action runs its command through HelperCallEntryAdmin.
        {"-action Pin", "Admin - Command 'enterpin' BLOCKED"},
        {"-action Other", kInitialised},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.line);
        Run(c.line);
        EXPECT_EQ(Lines(c.expected), 1u) << m_trace;
    }
    // The system's own route never reaches an external call.
    m_settings["General/AllowedCommands"] = "";
    Run("-action External");
    EXPECT_EQ(Lines("Admin - Call external refused (source 2)"), 1u) << m_trace;
    EXPECT_EQ(Lines("Helper - Call external"), 0u) << m_trace;
}

TEST_F(EntryAdminTest, AConfiguredRedirectReEntersWithItsCommandFiltered)
{
    m_settings["Command Redirect/1"] = "no comma here";
    m_settings["Command Redirect/2"] = "-old*,-nosuchthing";
    m_settings["Command Redirect/3"] = "-pin*,-enterpin 1";
    m_settings["Command Redirect/4"] = "-loop*,-loop again";
    m_settings["General/AllowedCommands"] = "old;OLD;pin;loop";
    struct Case
    {
        const char* line;
        const char* expected;
        size_t count;
    };
    const Case cases[] = {
        {"-old command", "Admin - Redirect from configuration", 1},
        {"-old command", "Admin - Command 'nosuchthing' BLOCKED", 1},
        {"-pin x", "Admin - Command 'enterpin' BLOCKED", 1},
        // Case is kept in the pattern (and in the filter): no redirect, and
        // no row.
        {"-OLD command", "Admin - Redirect from configuration", 0},
        {"-OLD command", kInitialised, 1},
        // A redirect onto itself ends after a few levels.
        {"-loop", "Admin - Command nested too deeply", 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(Run(c.line), 0);
        EXPECT_EQ(Lines(c.expected), c.count) << m_trace;
    }
    m_settings["General/AllowedCommands"] = "";
    Run("-old command");
    EXPECT_EQ(Lines(kInitialised), 1u) << m_trace;
    EXPECT_EQ(Lines("Admin - Command: '-nosuchthing'"), 1u) << m_trace;
}

TEST_F(EntryAdminTest, TheTraceNeverHoldsTheValuesOfSecretOptions)
{
    struct Case
    {
        const char* line;
        const char* secret;
        const char* traced;
    };
    const Case cases[] = {
        {"-nosuchthing -pin 1234", "1234", "-nosuchthing -pin ****"},
        {"-nosuchthing -PIN2 x7q", "x7q", "-nosuchthing -PIN2 ***"},
        {"-nosuchthing -password \"a b\"", "a b", "-nosuchthing -password \"***\""},
        {"-nosuchthing -oldpin 4711 -newpin 0815", "4711", "-oldpin **** -newpin ****"},
        {"-unlockpin 1 -puk 97531 -pin 2", "97531", "-unlockpin 1 -puk ***** -pin *"},
        {"-decrypt -f x -p s3cr3t", "s3cr3t", "-decrypt -f x -p ******"},
        {"-decrypt -p \"s3 cr3t\" -f x", "cr3t", "-decrypt -p \"*******\" -f x"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.line);
        Run(c.line);
        EXPECT_EQ(Lines(c.traced), 1u) << m_trace;
        EXPECT_EQ(m_trace.find(c.secret), std::string::npos) << m_trace;
    }
    // The values of other options stay readable.
    Run("-nosuchthing -p 1234");
    EXPECT_EQ(Lines("Admin - Command: '-nosuchthing -p 1234'"), 1u) << m_trace;
}

namespace
{

struct LauncherRun
{
    int code = -1;
    std::string out;
    std::string err;
};

} // namespace

// The launcher's exit code and messages follow what EntryAdmin did with the
// command: its result, a failed row, an unknown, refused or unavailable
// command, and the usage for -help, --help and no command.
TEST_F(EntryAdminTest, TheLauncherExitCodeTellsWhatBecameOfTheCommand)
{
    const std::string text = m_folder / "text.txt";
    WriteFile(text, "a\n");
    const auto launch = [&](const std::string& arguments)
    {
        LauncherRun run;
        const std::string command = std::string(UVN_BIN_DIR) + "/uvn " + arguments + " </dev/null >" +
                                    (m_folder / "out.txt") + " 2>" + (m_folder / "err.txt");
        const int status = std::system(command.c_str());
        run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = ReadFile(m_folder / "out.txt");
        run.err = ReadFile(m_folder / "err.txt");
        return run;
    };
    struct Case
    {
        std::string arguments;
        int code;
        std::string said; // on standard error, or "" for nothing
    };
    const Case cases[] = {
        {"-crlf windows " + text, 0, ""},
        {"-nosuchthing -x 1", 2, "unknown command '-nosuchthing'"},
        {"-SETSTRINGS", 2, "unknown command '-SETSTRINGS'"},
        // A row without a result whose work failed.
        {"-registry import " + (m_folder / "none.reg"), 1, "command '-registry' failed"},
        // A result row: the module's answer (CKR_SLOT_ID_INVALID).
        {"-changepin 1 -oldpin 1 -newpin 2", 3, ""},
        {"-csp x", 1, "command '-csp' is not available"},
        {"", 2, "usage: "},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.arguments);
        const LauncherRun run = launch(c.arguments);
        EXPECT_EQ(run.code, c.code) << run.err;
        if (c.said.empty())
            EXPECT_EQ(run.err, "");
        else
            EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    }
    // The usage lists the rows that run something, and none that does not.
    for (const char* help : {"-help", "--help"})
    {
        const LauncherRun run = launch(help);
        EXPECT_EQ(run.code, 0) << help;
        EXPECT_EQ(run.out.rfind("usage: ", 0), 0u) << run.out;
        for (const char* listed :
             {" -changepin", " -about", " -signsrv run", " -registry import", " -getpin"})
            EXPECT_NE(run.out.find(listed), std::string::npos) << listed << "\n" << run.out;
        for (const char* absent : {" -csp", " -notify", " -download"})
            EXPECT_EQ(run.out.find(absent), std::string::npos) << absent << "\n" << run.out;
    }
    // A command the filter refuses.
    m_settings["General/AllowedCommands"] = "crlf";
    const LauncherRun refused = launch("-ascii " + text);
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("command '-ascii' refused"), std::string::npos) << refused.err;
    EXPECT_EQ(launch("-crlf unix " + text).code, 0);
}
