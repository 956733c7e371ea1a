/*
 * Calls the helpers that start programs, open files and links, check dialog resources, expand text
 * references, refresh the agent, record SSL sessions and use the clipboard, and compares what they
 * leave behind. Outside effects are redirected: shell opens and mails become tab-separated lines
 * in files of the test folder, while the calling program, the resource validator and the agent are
 * functions supplied by the tests. A test usually writes its settings to a configuration file
 * first, then calls the helper and reads the record or the trace. The supplied functions are
 * registered outside the fixture, so it clears them after each test.
 */
#include "foundation/helper/Programs.h"

#include "foundation/config/CConfig.h"
#include "foundation/config/ConfigLocation.h"
#include "foundation/helper/FileServices.h"
#include "foundation/helper/HelperTestFolder.h"
#include "foundation/language/Language.h"
#include "platform/Mail.h"
#include "platform/Process.h"
#include "platform/Ui.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
// A file that does not exist gives no lines, so a record that was never written counts as zero
// opens.
std::vector<std::string> Lines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Empty fields between tabs are kept, so "open\t/d/a.txt\t\t1" gives four fields with an empty
// third. An empty field after the last tab would be dropped.
std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> fields;
    std::stringstream in(line);
    for (std::string field; std::getline(in, field, '\t');)
        fields.push_back(field);
    return fields;
}

// The answer FakeProgram gives as the calling program's path. It is a global because a plain
// function is registered and has no access to the fixture; tests set it before the call that asks
// for it.
std::string g_program;
bool FakeProgram(char* buffer, size_t size)
{
    return CopyAnswer(g_program, buffer, size);
}

// A private global and local configuration, shell-open record, mail outbox
// and temp folder per test.
class ProgramsTest : public HelperFolderTest
{
protected:
    void SetUp() override
    {
        HelperFolderTest::SetUp();
        m_record = m_dir + "/shell.txt";
        // With this variable set, shell opens are written to the record file, where the tests read
        // them back.
        SetVariable(PROCESS_SHELL_RECORD_VARIABLE, m_record);
        UiResetScript();
    }
    void TearDown() override
    {
        HelperSetCallingProgramFunction(nullptr);
        HelperSetResourceValidator(nullptr);
        // The refresh test registers a struct from its own stack, so later tests must not run with
        // those services.
        HelperSetAgentServices(nullptr);
        UiResetScript();
        HelperFolderTest::TearDown();
    }
    // Opens, changes and closes the file in one go, so the value is on disk before the helper
    // under test reads it. A failing ASSERT leaves only this function; the calling test goes on.
    void Write(const char* section, const char* key, const char* value, bool local = false)
    {
        CConfig config;
        ASSERT_EQ(config.Open(1, (local ? m_local : m_global).c_str()), 0u);
        ASSERT_EQ(config.SetString(section, key, value, false), 0u);
        ASSERT_EQ(config.Close(true), 0u);
    }
    // A file that cannot be opened and a key that is not there both give "<missing>", which
    // differs from a key with an empty value.
    std::string ReadLocal(const char* section, const char* key)
    {
        CConfig config;
        char value[512] = "";
        if (config.Open(0, m_local.c_str()) != 0 ||
            config.GetString(section, key, value, sizeof value, false) != 0)
            return "<missing>";
        return value;
    }
    std::string Script(const char* name, const std::string& body)
    {
        const std::string path = m_dir + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        // A newly created file has no execute permission, and the script could not be started
        // without it.
        chmod(path.c_str(), 0755);
        return path;
    }
    std::string m_record;
};

// ---- Programs --------------------------------------------------------------------------

TEST_F(ProgramsTest, StartApplicationPassesWordsWithoutAShell)
{
    const std::string out = m_dir + "/args.txt";
    const std::string program =
        Script("args.sh", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out + "'");
    // The quotes only group "two words" into one argument. A shell would run the touch command and
    // split at the semicolon; here both must reach the script as literal words, seven arguments in
    // all.
    const std::string parameters = "one \"two words\" $(touch " + m_dir + "/pwned) ;rm -pin 1234";
    TraceCapture trace;
    // The wait count lets the script finish, so its output file is complete when it is read next.
    ASSERT_NE(HelperStartApplication(nullptr, program.c_str(), parameters.c_str(), 60, true, false), 0);
    EXPECT_EQ(ReadWholeFile(out), "one\ntwo words\n$(touch\n" + m_dir + "/pwned)\n;rm\n-pin\n1234\n");
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/pwned"));
    // The traced parameters hide the PIN.
    EXPECT_TRUE(trace.Contains("-pin ****"));
    EXPECT_FALSE(trace.Contains("1234"));
}

TEST_F(ProgramsTest, StartApplicationWaitBounds)
{
    using Clock = std::chrono::steady_clock;
    // The time bounds leave room for a slow machine but stay below the sleep times. For count 1,
    // 10 polls of 99 ms make 0.99 s, inside 0.8 to 1.8 and well before the 3 seconds of sleep are
    // over.
    const struct
    {
        const char* program;
        const char* parameters;
        uint32_t waitCount;
        double atLeast, atMost; // seconds
    } cases[] = {
        {"/bin/sleep", "3", 1, 0.8, 1.8}, // 10 polls of 99 ms
        {"/bin/sleep", "4", 2, 1.8, 3.0}, // 2 polls of 999 ms
        {"/bin/true", "", 60, 0.0, 1.5},  // ends early: no waiting past the end
        {"/bin/false", "", 60, 0.0, 1.5}, // a failing program was still started
        {"/bin/sleep", "3", 0, 0.0, 0.5}, // no waiting at all
    };
    for (const auto& c : cases)
    {
        // The steady clock does not jump when the system time is changed, which would spoil the
        // measured time.
        const auto start = Clock::now();
        EXPECT_NE(HelperStartApplication(nullptr, c.program, c.parameters, c.waitCount, false, false), 0)
            << c.program << " " << c.parameters;
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // The lower bound shows that the call waited at all, the upper one that it gave up, or
        // noticed the end of the program, in time.
        EXPECT_GE(seconds, c.atLeast) << c.program << " " << c.waitCount;
        EXPECT_LE(seconds, c.atMost) << c.program << " " << c.waitCount;
    }
}

TEST_F(ProgramsTest, StartApplicationFailuresAndElevation)
{
    {
        TraceCapture trace;
        EXPECT_EQ(HelperStartApplication(nullptr, "/nonexistent/program", "", 0, true, false), 0);
        EXPECT_TRUE(trace.Contains("Helper - Failed to start application"));
    }
    // Elevation goes to the shell's "runas" request with the parameter words.
    EXPECT_NE(HelperStartApplication(nullptr, "/opt/uvn/setup", "-install -silent", 0, true, true), 0);
    // The setup program is not created by this test; the call succeeds because the request is
    // recorded rather than run.
    const std::vector<std::string> lines = Lines(m_record);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "runas\t/opt/uvn/setup\t-install -silent\t1");
}

TEST_F(ProgramsTest, ProcessRunningStates)
{
    EXPECT_TRUE(HelperIsProcessRunning(uint32_t(getpid())));
    // Zero needs its own answer: for kill() it means the caller's process group, so a plain signal
    // probe would report it as running.
    EXPECT_FALSE(HelperIsProcessRunning(0));
    // A child that ended but was not reaped yet has ended.
    const pid_t zombie = ProcessStart("/bin/true", {});
    ASSERT_GT(zombie, 0);
    // Gives the child time to end. Until ProcessWait collects it, its id stays in the process
    // table and still accepts signal 0, so the id's existence alone does not mean running.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(HelperIsProcessRunning(uint32_t(zombie)));
    int code = -1;
    ASSERT_TRUE(ProcessWait(zombie, 5000, &code));
    EXPECT_FALSE(HelperIsProcessRunning(uint32_t(zombie)));
    const pid_t sleeper = ProcessStart("/bin/sleep", {"5"});
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(HelperIsProcessRunning(uint32_t(sleeper)));
    // Killing the sleeper saves the rest of its 5 seconds, and the wait that follows collects it
    // so that no zombie is left.
    kill(sleeper, SIGKILL);
    ProcessWait(sleeper, 5000, &code);
}

// ---- Viewers and links ----------------------------------------------------------------

TEST_F(ProgramsTest, ExtensionOrScheme)
{
    const struct
    {
        const char* text;
        const char* kind; // null: not found
    } cases[] = {
        {"/d/a.txt", ".txt"},
        {"https://example.org/x.exe", "https"},
        {"\"https://example.org/x\"", "https"},
        {"\"/d/evil.sh\" a.txt", ".sh"}, // parameters are no extension
        {"\"/d/a.txt\" evil.sh", ".txt"},
        {"/d/noextension", nullptr},
        {"/d/a.verylongextension", nullptr},
        {"averyveryverylongscheme://x", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases)
    {
        // Starts with other content so that a failed lookup must be seen to clear the buffer.
        char kind[16] = "junk";
        EXPECT_EQ(HelperGetExtensionOrScheme(c.text, kind), c.kind != nullptr) << c.text;
        EXPECT_STREQ(kind, c.kind ? c.kind : "") << c.text;
    }
}

TEST_F(ProgramsTest, ViewFileOpensOnlyAllowedTargets)
{
    // No View list is configured here, so the built-in kinds decide. The comparison ignores case,
    // as A.TXT shows, and for a web address the scheme counts, not the ending: the http link to
    // x.exe is opened.
    const struct
    {
        const char* file;
        const char* target; // what is opened; null: blocked
        const char* parameters;
    } cases[] = {
        {"/d/a.txt", "/d/a.txt", ""},
        {"/d/A.TXT", "/d/A.TXT", ""},
        {"/d/x.crt", "/d/x.crt", ""},
        {"/d/x.exe", nullptr, nullptr},
        {"https://example.org/page", "https://example.org/page", ""},
        {"http://example.org/x.exe", "http://example.org/x.exe", ""},
        // The quoted file is what is checked and opened.
        {"\"/d/a.txt\" evil.sh", "/d/a.txt", "evil.sh"},
        {"\"/d/evil.sh\" a.txt", nullptr, nullptr},
        {"\"/d/evil.sh", nullptr, nullptr},
        // Kinds are whole list items: ".h" is not ".htm", "ttp" not "http".
        {"/d/x.h", nullptr, nullptr},
        {"/d/x.t", nullptr, nullptr},
        {"ttp://example.org/", nullptr, nullptr},
        {"file:///d/a.txt", nullptr, nullptr},
    };
    // The record grows over the whole loop, so this counts the opens expected so far; a blocked
    // case must leave the number of lines as it was.
    size_t opened = 0;
    for (const auto& c : cases)
    {
        TraceCapture trace;
        // The result is 0 for opened and blocked targets alike, so only the record and the trace
        // tell them apart.
        EXPECT_EQ(HelperViewFile(nullptr, c.file, false, true), 0);
        const std::vector<std::string> lines = Lines(m_record);
        if (!c.target)
        {
            EXPECT_EQ(lines.size(), opened) << c.file;
            EXPECT_TRUE(trace.Contains(std::string("Helper - View BLOCKED of '") + c.file + "'")) << c.file;
            continue;
        }
        ASSERT_EQ(lines.size(), ++opened) << c.file;
        const std::vector<std::string> fields = Fields(lines.back());
        ASSERT_EQ(fields.size(), 4u) << lines.back();
        EXPECT_EQ(fields[0], "open");
        EXPECT_EQ(fields[1], c.target) << c.file;
        EXPECT_EQ(fields[2], c.parameters) << c.file;
    }
}

TEST_F(ProgramsTest, ViewListOfTheCallingProgram)
{
    g_program = "/opt/tools/viewer";
    HelperSetCallingProgramFunction(FakeProgram);
    Write("View", "FileExtension", ".log");
    // A key named after the full path of the calling program replaces the FileExtension list and
    // does not add to it. The viewer may open .exe but not .log, although .log is in the general
    // list.
    Write("View", "/opt/tools/viewer", ".exe;.sh");
    HelperViewFile(nullptr, "/d/x.exe", false, true);
    HelperViewFile(nullptr, "/d/x.txt", false, true);
    HelperViewFile(nullptr, "/d/x.log", false, true);
    std::vector<std::string> lines = Lines(m_record);
    // Of the three calls only x.exe leaves a line. The .txt file is blocked too, although it opens
    // when no list is configured.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Fields(lines[0])[1], "/d/x.exe");

    // Another program gets the FileExtension list.
    g_program = "/usr/bin/other";
    HelperViewFile(nullptr, "/d/x.exe", false, true);
    HelperViewFile(nullptr, "/d/x.log", false, true);
    lines = Lines(m_record);
    // The record still holds the viewer's line, so one new line means that only one of the two
    // calls opened something.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Fields(lines[1])[1], "/d/x.log");
}

TEST_F(ProgramsTest, ViewFileDeletesTheShownFile)
{
    const std::string file = m_dir + "/shown.txt";
    std::ofstream(file) << "temporary";
    // The first flag asks for the file to be deleted after it was shown. The path was recorded, so
    // the open request came through as well.
    HelperViewFile(nullptr, file.c_str(), true, true);
    EXPECT_FALSE(std::filesystem::exists(file));
    ASSERT_EQ(Lines(m_record).size(), 1u);
    // A blocked file is neither opened nor deleted.
    const std::string blocked = m_dir + "/kept.sh";
    std::ofstream(blocked) << "echo";
    HelperViewFile(nullptr, blocked.c_str(), true, true);
    EXPECT_TRUE(std::filesystem::exists(blocked));
}

TEST_F(ProgramsTest, ShellOpenSplitsQuotedTargets)
{
    // Only quotes separate a target from its parameters. Without them the whole text is the
    // target, so "/d/plain name.txt" keeps its space and has no parameters. The last recorded
    // field follows the last argument, 0 for false and 1 for true.
    HelperShellOpen(nullptr, "\"/d/my file.pdf\" -page 3", false, false);
    HelperShellOpen(nullptr, "/d/plain name.txt", false, true);
    const std::vector<std::string> lines = Lines(m_record);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "open\t/d/my file.pdf\t-page 3\t0");
    EXPECT_EQ(lines[1], "open\t/d/plain name.txt\t\t1");
}

TEST_F(ProgramsTest, SupportLinkAndMail)
{
    HelperOpenSupportLink("https://support.example.org/case");
    HelperOpenSupportLink("ftp://support.example.org/x");
    const std::vector<std::string> lines = Lines(m_record);
    // The ftp link leaves no line; only the https link is passed on.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Fields(lines[0])[1], "https://support.example.org/case");

    const std::string outbox = m_dir + "/outbox.txt";
    const std::string traceFile = m_dir + "/trace.txt";
    std::ofstream(traceFile) << "trace";
    // Mails are written to this file as one line each, with the fields separated by tabs.
    SetVariable(MAIL_OUTBOX_VARIABLE, outbox);
    // The configured trace file goes out with the mail and appears as the fourth field; the Mail
    // entry of Links supplies the recipient in the first.
    Write("Trace", "File", traceFile.c_str());
    Write("Links", "Mail", "support@example.org");
    ASSERT_TRUE(HelperSendSupportMail());
    const std::vector<std::string> mails = Lines(outbox);
    ASSERT_EQ(mails.size(), 1u);
    const std::vector<std::string> fields = Fields(mails[0]);
    ASSERT_GE(fields.size(), 4u);
    EXPECT_EQ(fields[0], "support@example.org");
    EXPECT_EQ(fields[3], traceFile);
}

// ---- Dialog resources -------------------------------------------------------------------

TEST_F(ProgramsTest, NormalizedUrls)
{
    // Escapes are decoded and backslashes turned into slashes before dot segments are resolved:
    // "/allowed%2F..%2Fetc%2Fx" becomes "/allowed/../etc/x" and then "/etc/x". Surplus ".." steps
    // stop at the root, and a query is left as it is. Encoded control characters and broken
    // escapes give an empty result, which stands for a refused address.
    const struct
    {
        const char* url;
        const char* normalized;
    } cases[] = {
        {"file:///allowed/x.html", "file:///allowed/x.html"},
        {"file:///allowed/../etc/x", "file:///etc/x"},
        {"file:///allowed/%2e%2e/etc/x", "file:///etc/x"},
        {"file:///allowed%2F..%2Fetc%2Fx", "file:///etc/x"},
        {"file:///allowed\\..\\etc\\x", "file:///etc/x"},
        {"file:///a/./b/../../../../c", "file:///c"},
        {"file:///a/b/..", "file:///a/"},
        {"https://host/a/../b?q=../x#f", "https://host/b?q=../x#f"},
        {"https://host", "https://host"},
        {"file:///a/%00/x", ""},
        {"file:///a/%0a", ""},
        {"file:///a/%zz", ""},
        {"file:///a/%4", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HelperNormalizeUrl(c.url), c.normalized) << c.url;
}

std::string g_validated;
// Keeps the folder it was asked about for a later check and rejects folders with "tampered" in
// their path, so that a listed resource can still fail.
bool RecordValidation(const char* folder)
{
    g_validated = folder;
    return g_validated.find("tampered") == std::string::npos;
}

TEST_F(ProgramsTest, ResourceListBlocksTraversal)
{
    EXPECT_TRUE(HelperIsResourceAllowed("file:///anywhere/x.html")); // no list: everything
    Write("Dialog", "AllowedResource", "file:///allowed/;https://site.example/app/");
    // Without a folder validator a listed resource is not taken as valid.
    EXPECT_FALSE(HelperIsResourceAllowed("file:///allowed/x.html"));
    HelperSetResourceValidator(RecordValidation);
    // The list is compared with the normalized address, so "/allowed/%2e%2e/etc/passwd" is judged
    // as "/etc/passwd". The listed folder ends with a slash, which keeps "/allowedx/" from
    // matching it.
    const struct
    {
        const char* url;
        bool allowed;
    } cases[] = {
        {"file:///allowed/x.html", true},
        {"file:///allowed/sub/./y.html", true},
        {"file:///allowed/tampered/y.html", false}, // the folder fails validation
        {"file:///other/x.html", false},
        {"file:///allowedx/y.html", false},
        {"file:///allowed/../etc/passwd", false},
        {"file:///allowed/%2e%2e/etc/passwd", false},
        {"file:///allowed/%2E%2E%2Fetc/passwd", false},
        {"file:///allowed/..%5Cetc/passwd", false},
        {"file:///allowed\\..\\etc\\passwd", false},
        {"file:///allowed/%00.html", false},
        {"https://site.example/app/page.html", true},
        {"https://site.example/app/../admin/page.html", false},
        {"https://site.example/other/page.html", false},
    };
    for (const auto& c : cases)
    {
        // A fresh capture for each address, so a line traced for an earlier one cannot satisfy the
        // check. The trace quotes the address as given, not its normalized form.
        TraceCapture trace;
        EXPECT_EQ(HelperIsResourceAllowed(c.url), c.allowed) << c.url;
        EXPECT_TRUE(trace.Contains(std::string("Helper - Access '") + c.url + "' ... " +
                                   (c.allowed ? "OK" : "BLOCKED")))
            << c.url;
    }
    // The validator sees the resource's local folder.
    EXPECT_TRUE(HelperIsResourceAllowed("file:///allowed/sub/z.html"));
    EXPECT_EQ(g_validated, "/allowed/sub/");
}

// ---- Texts ------------------------------------------------------------------------------------

TEST_F(ProgramsTest, StringReferences)
{
    char expected[256];
    ASSERT_TRUE(LanguageGetString(1506, expected, sizeof expected));
    std::string clean(expected);
    // An expanded reference carries the text without its "&" marks, so they are removed from the
    // expected text too.
    clean.erase(std::remove(clean.begin(), clean.end(), '&'), clean.end());
    EXPECT_EQ(clean, "Certificate (*.cer;*.crt;*.p7s;*.p12;*.pfx)");

    // The name of a reference is matched in any case, and two in a row are both replaced. In the
    // last case 230 characters plus the 43 of the text would need 273, too many for the buffer,
    // while the 12 characters of the reference itself still fit.
    const struct
    {
        std::string text, result;
    } cases[] = {
        {"Pick %STRING1506% now", "Pick " + clean + " now"},
        {"%string1506%%String1506%", clean + clean},
        {"50% of %string12% and %string%", "50% of %string12% and %string%"},
        {"%string1506", "%string1506"},
        // A replacement that would not fit the 256 bytes stays a reference.
        {std::string(230, 'x') + "%string1506%", std::string(230, 'x') + "%string1506%"},
    };
    for (const auto& c : cases)
    {
        char text[256];
        ASSERT_LT(c.text.size(), sizeof text);
        // The expansion works in place, so the text is copied with its terminator into a writable
        // buffer of 256 bytes.
        std::memcpy(text, c.text.c_str(), c.text.size() + 1);
        HelperExpandStringReferences(text);
        EXPECT_EQ(std::string(text), c.result) << c.text;
    }
}

// ---- Agent refresh ------------------------------------------------------------------------

std::vector<uint32_t> g_sent;
int g_starts = 0;
bool g_agentRunning = false;

TEST_F(ProgramsTest, RefreshReachesTheAgentUnlessSkipped)
{
    // These globals outlive the test body, so a repeated run in the same process would otherwise
    // start with old entries.
    g_sent.clear();
    g_starts = 0;
    // The three callbacks capture nothing, so what they report and record is kept in the globals
    // above: whether the agent runs, the commands sent to it and the number of starts.
    HelperAgentServices agent{[] { return g_agentRunning; },
                              [](uint32_t command) -> intptr_t
                              {
                                  g_sent.push_back(command);
                                  return 42;
                              },
                              [](uint32_t steps)
                              {
                                  ++g_starts;
                                  // Only a start with ten steps is answered with 0; another number
                                  // gets -1.
                                  return steps == 10 ? 0 : -1;
                              }};
    HelperSetAgentServices(&agent);

    g_agentRunning = true;
    EXPECT_EQ(HelperRefresh(0), 42);
    EXPECT_EQ(HelperRefresh(25), 42);
    // Command 0 reaches the agent as 9, other commands unchanged. The result is the agent's own
    // answer, 42.
    EXPECT_EQ(g_sent, (std::vector<uint32_t>{9, 25}));

    g_agentRunning = false;
    // With no agent running, a command other than 0 is dropped with result 0; only command 0
    // starts the agent.
    EXPECT_EQ(HelperRefresh(5), 0); // other commands start nothing
    EXPECT_EQ(g_starts, 0);
    EXPECT_EQ(HelperRefresh(0), 1); // the test program is a 64-bit program
    EXPECT_EQ(g_starts, 1);

    g_agentRunning = true;
    // The agent runs again, so the 0 returned below comes from the setting and not from a missing
    // agent.
    Write("CSP", "SkipRefresh", "1");
    {
        TraceCapture trace;
        EXPECT_EQ(HelperRefresh(0), 0);
        EXPECT_TRUE(trace.Contains("Helper - Refresh ... FALSE"));
    }
    // A list skips the programs named in it.
    g_program = "/usr/bin/skipper-tool";
    HelperSetCallingProgramFunction(FakeProgram);
    // An entry needs to match only part of the program path: "skipper" also covers
    // "/usr/bin/skipper-tool".
    Write("CSP", "SkipRefresh", "other;skipper");
    EXPECT_EQ(HelperRefresh(0), 0);
    Write("CSP", "SkipRefresh", "0");
    EXPECT_EQ(HelperRefresh(0), 42);
    // Three commands were sent in all: 9, 25 and the last refresh. The skipped calls and those
    // without a running agent added none.
    EXPECT_EQ(g_sent.size(), 3u);
}

// ---- Users and sessions -------------------------------------------------------------------

TEST_F(ProgramsTest, SslSessionKeepsOneEntryPerProcess)
{
    const uint32_t own = uint32_t(getpid());
    // An id of a process that ended is dropped.
    const pid_t ended = ProcessStart("/bin/true", {});
    ASSERT_GT(ended, 0);
    int code = -1;
    // After this wait the id no longer names a process, which is the state the stale entry needs.
    ASSERT_TRUE(ProcessWait(ended, 5000, &code));
    // The stored form is each process id followed by a semicolon, kept in the local configuration.
    Write("SSL Sessions", "slot3", (std::to_string(ended) + ";").c_str(), true);

    HelperRecordSslSession(3, own);
    HelperRecordSslSession(3, own);
    // The stale id is gone, and recording the same process twice left one entry.
    EXPECT_EQ(ReadLocal("SSL Sessions", "slot3"), std::to_string(own) + ";");
    // Slot 0 is not recorded, even for a running process.
    HelperRecordSslSession(0, own);
    EXPECT_EQ(ReadLocal("SSL Sessions", "slot0"), "<missing>");
    // The id of an ended process is not stored in the first place, so the key is not created.
    HelperRecordSslSession(4, uint32_t(ended));
    EXPECT_EQ(ReadLocal("SSL Sessions", "slot4"), "<missing>");
}

TEST_F(ProgramsTest, SystemUserName)
{
    char name[64] = "";
    const bool system = HelperIsSystemUser(name, sizeof name);
    // The result must agree with the reported name, whichever user runs the test; only the first
    // six letters count, in any case.
    EXPECT_EQ(system, strncasecmp(name, "SYSTEM", 6) == 0);
    EXPECT_NE(name[0], 0);
    // Three bytes hold two characters and the terminator, so a longer name is cut rather than
    // written past the end.
    char tiny[3] = "xx";
    HelperIsSystemUser(tiny, sizeof tiny);
    EXPECT_EQ(std::strlen(tiny), std::min<size_t>(2, std::strlen(name)));
}

// ---- Clipboard ------------------------------------------------------------------------------

TEST_F(ProgramsTest, ClipboardRoundTrip)
{
    char* text = nullptr;
    EXPECT_FALSE(HelperGetClipboardText(&text)); // nothing placed yet
    EXPECT_EQ(text, nullptr);
    // The umlauts are UTF-8 byte pairs and must come back unchanged.
    const char* value = "Zertifikat \xC3\xA4\xC3\xB6\xC3\xBC 1234";
    ASSERT_TRUE(HelperSetClipboardText(value));
    ASSERT_TRUE(UiClipboardOpen()); // the caller opens, the read closes
    ASSERT_TRUE(HelperGetClipboardText(&text));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, value);
    // The text is a copy owned by the caller, released with free.
    std::free(text);
    EXPECT_TRUE(UiClipboardOpen());            // closed again by the read
    // The open clipboard from the line before is what makes this call fail; it must be closed
    // before the next text can be placed.
    EXPECT_FALSE(HelperSetClipboardText("x")); // held by someone else
    UiClipboardClose();
    ASSERT_TRUE(HelperSetClipboardText(""));
    // This read works without opening the clipboard first. An empty text is still a success and
    // still gives a string to free.
    ASSERT_TRUE(HelperGetClipboardText(&text));
    EXPECT_STREQ(text, "");
    std::free(text);
}
} // namespace
