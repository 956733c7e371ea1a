/*
 * Traces through the public calls and compares the exact bytes that reach a file, a callback and a
 * fake server, with the clock and configuration fixed so that whole lines can be predicted. The
 * fixture resets the process-wide trace state, installs the hooks and makes a temporary folder
 * before a test body runs, and undoes this afterwards. The hooks are plain functions without a
 * context argument, so they leave what they receive in globals that the tests read. Later tests
 * check the dump files, their permissions, the size limit, the choice of target from the settings
 * and concurrent writers.
 */
#include "TraceTestSupport.h"

#include "platform/LastError.h"
#include "platform/support/TestEnvironment.h"

#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace tracetest;

namespace
{

// The recording globals are emptied in SetUp, since a line left by an earlier test would upset the
// counts and indexes checked here.
std::vector<std::string> g_callbackLines;
std::vector<std::string> g_serverLines;
// The fake server's answer. False means the line was not taken, which sends it to the fallback
// file if the target names one.
bool g_serverUp = false;
// When set, FakeServer traces this text in the middle of a send. Only the pointer is kept, so the
// text must live until the send is over.
const char* g_traceWhileSending = nullptr;

void RecordCallback(const char* line, int32_t length)
{
    // The length is taken from the argument and not from a terminator, so a wrong length shows up
    // as a wrong line.
    g_callbackLines.emplace_back(line, static_cast<size_t>(length));
}

// Records the message before it answers, so a test sees even the lines that the server refuses.
// Trace lines are expected to be sent without asking for a reply.
bool FakeServer(const char* message, size_t length, bool wantReply)
{
    EXPECT_FALSE(wantReply);
    g_serverLines.emplace_back(message, length);
    // The text goes in as an argument and not as the format, so a percent sign in it would stay as
    // it is.
    if (g_traceWhileSending)
        TraceWrite("%s", g_traceWhileSending);
    return g_serverUp;
}

class TraceTest : public ::testing::Test
{
protected:
    // ResetAll has to come first, because it also removes the server hook and the settings that
    // the following lines install. The globals are cleared last among the trace steps, so nothing
    // recorded during the setup reaches a test.
    void SetUp() override
    {
        ResetAll();
        InstallHooks();
        TraceHooksSetServerSend(FakeServer);
        g_callbackLines.clear();
        g_serverLines.clear();
        g_serverUp = false;
        g_traceWhileSending = nullptr;
        m_dir = MakeTempDir();
        // An empty folder name would make Path return names in the root folder. The failed
        // assertion keeps the test body from running.
        ASSERT_FALSE(m_dir.empty());
    }

    void TearDown() override
    {
        // Tracing is closed before the folder goes, so that no later line is aimed at a file in
        // it.
        ResetAll();
        std::filesystem::remove_all(m_dir);
    }

    std::string Path(const std::string& name) const { return m_dir + "/" + name; }

    // Builds the line that an open writes first, in its file form with a header and CR LF. The
    // target is quoted as the trace keeps it, which for a server with a fallback is the whole
    // "server,..." text. Tests with a callback installed spell the line out instead, because the
    // header is then left out.
    static std::string DateLine(const std::string& target)
    {
        return Header() + "Trace - Date 2024-03-05 13:45:07, '" + target + "'\r\n";
    }

    std::string m_dir;
};

// A line break inside a message is turned into CR LF as well, but the text after it gets no header
// of its own: "Two\nlines" becomes one header, "Two", CR LF, "lines", CR LF.
TEST_F(TraceTest, LineHasIdsTimeAndCrLf)
{
    const std::string file = Path("a.txt");
    TraceOpen(file.c_str());
    TraceWrite("Pkcs11 - C_Initialize %s %d", "x", 5);
    TraceWrite("Two\nlines");
    EXPECT_EQ(ReadFile(file),
              DateLine(file) + Header() + "Pkcs11 - C_Initialize x 5\r\n" + Header() + "Two\r\nlines\r\n");

    // Closed tracing writes nothing more.
    TraceOpen(nullptr);
    TraceWrite("after close");
    EXPECT_EQ(ReadFile(file).find("after close"), std::string::npos);
}

// With local time off, the time field counts from a start moment the test cannot know. It works
// the start out from one clock reading and then places the fixed clock relative to it.
TEST_F(TraceTest, ElapsedClockWithoutLocalTime)
{
    Settings()[{"Trace", "UseLocalTime"}] = "0";
    char target[260];
    // Only this call makes the trace take up the changed setting; the target it returns is not
    // used. The next test's SetUp switches local time on again.
    TraceReadSettings(nullptr, target, sizeof(target), nullptr);

    const uint32_t day = 86400000;
    const uint32_t base = Now().utcMsOfDay;
    const uint32_t first = TraceClockMilliseconds();
    // The start is the present time of day minus the elapsed time. Adding a day first keeps the
    // unsigned subtraction from going below zero: with base 45,907,123 and an elapsed time of
    // 50,000,000 the result is 82,307,123, a time on the day before.
    const uint32_t start = (base + day - first) % day;
    Now().utcMsOfDay = (base + 1500) % day;
    EXPECT_EQ(TraceClockMilliseconds(), (first + 1500) % day);
    // Past midnight the elapsed time still counts on.
    Now().utcMsOfDay = (start + day - 250) % day;
    // The clock stands 250 ms before the start's time of day, so nearly a whole day has passed,
    // whichever side of midnight the start lies on.
    EXPECT_EQ(TraceClockMilliseconds(), day - 250);

    const std::string file = Path("elapsed.txt");
    Now().utcMsOfDay = (start + 3723004) % day; // 1 h 2 min 3 s 4 ms after the start
    TraceOpen(file.c_str());
    EXPECT_EQ(ReadFile(file),
              Header("01.02.03.004") + "Trace - Date 2024-03-05 13:45:07, '" + file + "'\r\n");
}

// Two separate limits are checked: a format is cut to 127 characters, while text that comes in
// through an argument is cut only where the line buffer ends. The final short line shows that a
// cut line does not spill into the next one.
TEST_F(TraceTest, LongFormatsAndLongLinesAreCut)
{
    const std::string file = Path("cut.txt");
    TraceOpen(file.c_str());
    const std::string format(200, 'f');
    TraceWrite(format.c_str());
    const std::string text(20000, 't');
    TraceWrite("%s", text.c_str());
    TraceWrite("next");

    const std::string content = ReadFile(file).substr(DateLine(file).size());
    const std::string formatLine = Header() + std::string(127, 'f') + "\r\n";
    ASSERT_EQ(content.substr(0, formatLine.size()), formatLine);
    // The long line fills the 10,240-byte line buffer with its terminator
    // and still ends its line; a CR is added in the file.
    const std::string longLine = content.substr(formatLine.size(), 10239 + 1);
    // The buffer holds 10,239 characters and a terminator, header and line feed included. With a
    // 25-character header that leaves 10,239 - 25 - 1 = 10,213 letters, and the CR brings the line
    // in the file to 10,240 bytes.
    EXPECT_EQ(longLine, Header() + std::string(10239 - Header().size() - 1, 't') + "\r\n");
    EXPECT_EQ(content.substr(formatLine.size() + longLine.size()), Header() + "next\r\n");
}

// Ten arguments are the most a message may have. With eleven the whole text is replaced, not cut,
// and the line still gets its header; the second call shows that ten go through and that the
// refusal has no lasting effect.
TEST_F(TraceTest, TooManyArgumentsReplacesTheMessage)
{
    const std::string file = Path("args.txt");
    TraceOpen(file.c_str());
    TraceWrite("%d %d %d %d %d %d %d %d %d %d %d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11);
    TraceWrite("%d %d %d %d %d %d %d %d %d %d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
    EXPECT_EQ(ReadFile(file), DateLine(file) + Header() + "INTERNAL PROBLEM, TOO MANY ARGUMENTS\r\n" +
                                  Header() + "1 2 3 4 5 6 7 8 9 10\r\n");
}

// Which target an open leaves in place, seen from where the next line goes.
TEST_F(TraceTest, OpenAcceptsTextFilesAndServerTargets)
{
    // Base means the file opened before stays the target, Candidate that the tried file takes
    // over, Server that lines go to the server alone, and Fallback that they are offered to the
    // server and then land in f.txt.
    enum Where
    {
        Base,
        Candidate,
        Server,
        Fallback
    };
    struct Case
    {
        std::string target;
        Where where;
    };
    // The name ends in .txt, so nothing but its length can get it refused.
    const std::string longName = Path(std::string(260, 'n') + ".txt");
    // The extension and the word "server" are compared without regard to case, and a file merely
    // called "txt" has no extension. A server target with an unacceptable fallback is refused as a
    // whole: the server gets nothing either and the base file stays.
    const std::vector<Case> cases = {
        {Path("x.doc"), Base},
        {Path("x.LOG"), Candidate},
        {Path("x.Txt"), Candidate},
        {Path("txt"), Base},
        {"server", Server},
        {"SERVER," + Path("f.doc"), Base},
        {"server," + Path("f.txt"), Fallback},
        {longName, Base},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.target);
        const std::string base = Path("base.txt");
        TraceOpen(base.c_str());
        // Drops anything recorded before the tried open, so that the count of two below covers
        // just its date line and the probe.
        g_serverLines.clear();
        TraceOpen(c.target.c_str());
        TraceWrite("probe");

        const bool inBase = ReadFile(base).find("probe") != std::string::npos;
        EXPECT_EQ(inBase, c.where == Base);
        if (c.where == Candidate)
        {
            EXPECT_EQ(ReadFile(c.target), DateLine(c.target) + Header() + "probe\r\n");
        }
        if (c.where == Server || c.where == Fallback)
        {
            // The server is down here, yet it is offered the date line and the probe. Its copy of
            // a line ends in a bare line feed, whereas the file gets CR LF.
            ASSERT_EQ(g_serverLines.size(), 2u);
            EXPECT_EQ(g_serverLines[1], Header() + "probe\n");
        }
        if (c.where == Fallback)
        {
            EXPECT_EQ(ReadFile(Path("f.txt")), DateLine(c.target) + Header() + "probe\r\n");
        }
        if (c.where == Base)
        {
            // A rejected target still writes the date line, naming the
            // target that stays; an overlong one is not looked at.
            const std::string dates = c.target == longName ? DateLine(base) : DateLine(base) + DateLine(base);
            EXPECT_EQ(ReadFile(base), dates + Header() + "probe\r\n");
        }
        // Each case starts without these files, as the comparisons cover the whole content.
        // Removing one that was never made is no error.
        TraceOpen(nullptr);
        std::filesystem::remove(base);
        std::filesystem::remove(Path("f.txt"));
    }
}

// The variable is removed before the line is written, so the test also shows that the name is
// expanded at the open and kept in that form. The date line quotes the expanded name.
TEST_F(TraceTest, TargetEnvironmentStringsAreExpanded)
{
    setenv("TEMP", m_dir.c_str(), 1);
    TraceOpen("%TEMP%/expanded.txt");
    unsetenv("TEMP");
    TraceWrite("line");
    const std::string file = Path("expanded.txt");
    EXPECT_EQ(ReadFile(file), DateLine(file) + Header() + "line\r\n");
}

// While a callback is installed the file loses its line headers too. The callback's text ends in a
// single line feed, and the date line of the open counts as its first line.
TEST_F(TraceTest, CallbackGetsTheBareMessageAndSoDoesTheFile)
{
    const std::string file = Path("cb.txt");
    TraceSetCallback(RecordCallback);
    TraceOpen(file.c_str());
    TraceWrite("Msg %d", 1);
    EXPECT_EQ(ReadFile(file), "Trace - Date 2024-03-05 13:45:07, '" + file + "'\r\nMsg 1\r\n");
    ASSERT_EQ(g_callbackLines.size(), 2u);
    EXPECT_EQ(g_callbackLines[1], "Msg 1\n");

    // A callback alone is a target.
    TraceOpen(nullptr);
    // Installed anew after the close, so this part holds whether or not closing keeps a callback.
    TraceSetCallback(RecordCallback);
    TraceWrite("Only %s", "callback");
    EXPECT_EQ(g_callbackLines.back(), "Only callback\n");
}

// Follows one target through a server that takes lines, one that refuses them, and the removal of
// the callback. The server's copy has the header throughout, while the fallback file gets it back
// only when the callback is gone.
TEST_F(TraceTest, ServerLinesKeepTheirHeaderWithACallback)
{
    TraceSetCallback(RecordCallback);
    // Must be set before the open. Otherwise the date line would be refused, land in the fallback
    // file and create it, and the check that the file does not exist would fail.
    g_serverUp = true;
    const std::string fallback = Path("fb.txt");
    const std::string target = "server," + fallback;
    TraceOpen(target.c_str());
    TraceWrite("Sent");
    ASSERT_EQ(g_serverLines.size(), 2u);
    EXPECT_EQ(g_serverLines[1], Header() + "Sent\n");
    EXPECT_EQ(g_callbackLines.back(), "Sent\n");
    EXPECT_FALSE(std::filesystem::exists(fallback));

    // A server that does not take the line leaves it to the fallback file,
    // bare as for any file while a callback is installed.
    g_serverUp = false;
    TraceWrite("Kept");
    EXPECT_EQ(g_serverLines.back(), Header() + "Kept\n");
    // The date line went to the server while it was up, so the fallback file starts with the first
    // refused line.
    EXPECT_EQ(ReadFile(fallback), "Kept\r\n");

    TraceSetCallback(nullptr);
    TraceWrite("Whole");
    EXPECT_EQ(ReadFile(fallback), "Kept\r\n" + Header() + "Whole\r\n");
}

// FakeServer traces "Inner" during the send of "Outer 7". If that line were sent as well,
// FakeServer would be entered again and trace again without end; the single recorded message shows
// that it is not.
TEST_F(TraceTest, LinesTracedWhileSendingGoOnlyToTheCallback)
{
    TraceSetCallback(RecordCallback);
    const std::string fallback = Path("fb.txt");
    const std::string target = "server," + fallback;
    TraceOpen(target.c_str());
    // The date line of the open has been recorded already and is dropped, so only the lines of the
    // write below are compared.
    g_serverLines.clear();
    g_callbackLines.clear();

    g_traceWhileSending = "Inner";
    TraceWrite("Outer %d", 7);
    g_traceWhileSending = nullptr;
    ASSERT_EQ(g_serverLines.size(), 1u);
    EXPECT_EQ(g_serverLines[0], Header() + "Outer 7\n");
    EXPECT_EQ(ReadFile(fallback), "Trace - Date 2024-03-05 13:45:07, '" + target + "'\r\nOuter 7\r\n");
    // The inner line comes first, because the callback gets the outer line only after the server
    // has been tried.
    EXPECT_EQ(g_callbackLines, (std::vector<std::string>{"Inner\n", "Outer 7\n"}));
}

// Ends the recursion: the nested TraceWrite calls TracingCallback again, which then only records
// its line.
bool g_inCallback = false;

// Traces a line of its own before it looks at the one it was given.
void TracingCallback(const char* line, int32_t length)
{
    if (!g_inCallback)
    {
        g_inCallback = true;
        TraceWrite("Nested %d", 2);
        g_inCallback = false;
    }
    // Reading the line only after the nested write is the point of the test: if both lines shared
    // one buffer, the outer text would be overwritten by now.
    g_callbackLines.emplace_back(line, static_cast<size_t>(length));
}

// The nested call records its line before the outer one gets to record its own, hence the order.
TEST_F(TraceTest, CallbackThatTracesKeepsItsLine)
{
    TraceSetCallback(TracingCallback);
    TraceWrite("Outer %d", 1);
    EXPECT_EQ(g_callbackLines, (std::vector<std::string>{"Nested 2\n", "Outer 1\n"}));
}

// Gives two upper-case digits for each byte without separators, the form the trace uses, so 512
// bytes make 1,024 characters. The range from..from + count must lie within the bytes, as it is
// not checked.
std::string Hex(const std::vector<unsigned char>& bytes, size_t from, size_t count)
{
    std::string hex;
    char digits[3];
    for (size_t i = from; i < from + count; ++i)
    {
        std::snprintf(digits, sizeof(digits), "%02X", bytes[i]);
        hex += digits;
    }
    return hex;
}

// A short block follows its label on the same line as 0x and digits; a longer one goes below the
// label in rows of 512 bytes. The 2,000 bytes therefore make three full rows and one of 464. The
// label is not a format: "%d" comes out unchanged.
TEST_F(TraceTest, DataLines)
{
    TraceSetCallback(RecordCallback);
    const std::vector<unsigned char> small = {0xA1, 0xB2, 0x0C};
    TraceData("Dump %d", small.data(), small.size());
    EXPECT_EQ(g_callbackLines.back(), "Dump %d 0xA1B20C\n");

    std::vector<unsigned char> block(2000);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<unsigned char>(i * 7 + 3);
    TraceData("Block", block.data(), block.size());
    EXPECT_EQ(g_callbackLines.back(), "Block\n" + Hex(block, 0, 512) + "\n" + Hex(block, 512, 512) + "\n" +
                                          Hex(block, 1024, 512) + "\n" + Hex(block, 1536, 464) + "\n");

    // The inline form ends at 1,023 bytes.
    TraceData("B", block.data(), 1023);
    EXPECT_EQ(g_callbackLines.back(), "B 0x" + Hex(block, 0, 1023) + "\n");
    // One byte more than the inline limit switches to rows, and 1,024 bytes fill exactly two of
    // them with no empty row after.
    TraceData("B", block.data(), 1024);
    EXPECT_EQ(g_callbackLines.back(), "B\n" + Hex(block, 0, 512) + "\n" + Hex(block, 512, 512) + "\n");

    // Large blocks are cut at the line buffer and still end their line.
    std::vector<unsigned char> large(100000, 0x5A);
    TraceData("Large", large.data(), large.size());
    const std::string& line = g_callbackLines.back();
    EXPECT_LT(line.size(), 10240u);
    EXPECT_GT(line.size(), 10000u);
    EXPECT_EQ(line.back(), '\n');

    // Without data or with a length of zero not even the label is traced, so the number of lines
    // stays the same.
    const size_t lines = g_callbackLines.size();
    TraceData("None", nullptr, 5);
    TraceData("None", block.data(), 0);
    EXPECT_EQ(g_callbackLines.size(), lines);
}

// Takes the place of the default "uvn" in dump names, so that apdu.bin is written as ~abcapdu.bin.
const char* OtherPrefix()
{
    return "abc";
}

// What TestDataFolder reports. The tests set it with a trailing slash; SetUp does not reset it, so
// a test that installs the hook sets it first.
std::string g_dataFolder;

bool TestDataFolder(char* path, size_t size)
{
    // The extra byte is for the terminator. This check has to stay ahead of strcpy, which knows
    // nothing of the size.
    if (g_dataFolder.size() + 1 > size)
        return false;
    std::strcpy(path, g_dataFolder.c_str());
    return true;
}

// lstat looks at a link itself and not at what it points to. A missing file gives 0, which can't
// be mistaken for the 0600 or 0700 the tests expect.
unsigned Mode(const std::string& path)
{
    struct stat info
    {
    };
    return lstat(path.c_str(), &info) == 0 ? static_cast<unsigned>(info.st_mode & 07777) : 0u;
}

// Sets the process's umask for one test and restores it.
class ScopedUmask
{
public:
    // umask sets the new mask and returns the previous one. The destructor puts that back even
    // when a failed assertion leaves the test early.
    explicit ScopedUmask(mode_t mask) : m_old(umask(mask)) {}
    ~ScopedUmask() { umask(m_old); }

private:
    mode_t m_old;
};

// A dump is the raw bytes: the block holds zeros and a line feed to show that it neither stops at
// a zero nor gains a CR. Its name is a tilde, the product prefix and the given name, put in the
// data folder.
TEST_F(TraceTest, DataFilesGoToTheUsersDataFolderWhereverTheTraceFileIs)
{
    const std::vector<unsigned char> block = {0, 1, 2, 0xFF, '\n', 0};
    const std::string bytes(block.begin(), block.end());
    std::filesystem::create_directory(Path("data"));
    g_dataFolder = Path("data/");
    TraceHooksSetDataFolder(TestDataFolder);

    // No target: nothing is written.
    TraceWriteDataFile("none.bin", block.data(), block.size());
    EXPECT_FALSE(std::filesystem::exists(Path("data/~uvnnone.bin")));

    // A trace file in a folder of its own (a home folder that others may
    // read, say) keeps no dump beside it.
    const std::string file = Path("t.txt");
    TraceOpen(file.c_str());
    TraceWriteDataFile("apdu.bin", block.data(), block.size());
    EXPECT_EQ(ReadFile(Path("data/~uvnapdu.bin")), bytes);
    EXPECT_FALSE(std::filesystem::exists(Path("~uvnapdu.bin")));
    TraceHooksSetProductPrefix(OtherPrefix);
    TraceWriteDataFile("apdu.bin", block.data(), 2);
    EXPECT_EQ(ReadFile(Path("data/~abcapdu.bin")), bytes.substr(0, 2));
    TraceHooksSetProductPrefix(nullptr);

    // Nor does the fallback file of a server target; a bare server target
    // writes them too.
    std::filesystem::create_directory(Path("sub"));
    const std::string withFallback = "server," + Path("sub/f.txt");
    TraceOpen(withFallback.c_str());
    TraceWriteDataFile("s.bin", block.data(), block.size());
    EXPECT_EQ(ReadFile(Path("data/~uvns.bin")), bytes);
    EXPECT_FALSE(std::filesystem::exists(Path("sub/~uvns.bin")));
    TraceOpen("server");
    TraceWriteDataFile("t.bin", block.data(), block.size());
    EXPECT_EQ(ReadFile(Path("data/~uvnt.bin")), bytes);

    // Without a data folder there is no dump.
    g_dataFolder.clear();
    // Tracing is on when the dump is tried, so only the refusing hook can be what prevents the
    // file.
    TraceHooksSetDataFolder([](char*, size_t) { return false; });
    TraceOpen(file.c_str());
    TraceWriteDataFile("lost.bin", block.data(), block.size());
    EXPECT_FALSE(std::filesystem::exists(Path("~uvnlost.bin")));
}

// With a umask of 0 nothing is taken away from the requested mode, so 0600 must come from the
// trace code itself.
TEST_F(TraceTest, TraceAndDumpFilesAreTheOwnersAlone)
{
    // Whatever the umask allows, the files are created for the owner only.
    ScopedUmask open(0);
    g_dataFolder = Path("");
    TraceHooksSetDataFolder(TestDataFolder);
    const std::string file = Path("t.txt");
    TraceOpen(file.c_str());
    TraceWrite("A line");
    EXPECT_EQ(Mode(file), 0600u);
    const unsigned char block[] = {1, 2, 3};
    TraceWriteDataFile("d.bin", block, sizeof block);
    EXPECT_EQ(Mode(Path("~uvnd.bin")), 0600u);

    // Own files that others could read are made private at the next write.
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    ASSERT_EQ(chmod(Path("~uvnd.bin").c_str(), 0666), 0);
    TraceWrite("Another line");
    // The second dump is shorter than the first; finding just two bytes shows that the old content
    // is replaced, not partly overwritten.
    TraceWriteDataFile("d.bin", block, 2);
    EXPECT_EQ(Mode(file), 0600u);
    EXPECT_EQ(Mode(Path("~uvnd.bin")), 0600u);
    EXPECT_EQ(ReadFile(Path("~uvnd.bin")), std::string("\x01\x02"));
}

// The victim's content tells whether anything was written through one of its other names. The
// links must also still be there, so replacing them with new files would fail too.
TEST_F(TraceTest, LinksAndForeignFilesAtATargetAreLeftAlone)
{
    const std::string victim = Path("victim");
    std::ofstream(victim) << "keep";
    const unsigned char block[] = {'s', 'e', 'c', 'r', 'e', 't'};
    g_dataFolder = Path("");
    TraceHooksSetDataFolder(TestDataFolder);

    // A symbolic link where the trace file or a dump goes.
    ASSERT_EQ(symlink(victim.c_str(), Path("link.txt").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), Path("~uvnlinked.bin").c_str()), 0);
    // A second name of another file.
    ASSERT_EQ(link(victim.c_str(), Path("~uvnhard.bin").c_str()), 0);
    const std::string target = Path("link.txt");
    TraceOpen(target.c_str());
    TraceWrite("A line");
    TraceWriteDataFile("linked.bin", block, sizeof block);
    TraceWriteDataFile("hard.bin", block, sizeof block);
    EXPECT_EQ(ReadFile(victim), "keep");
    EXPECT_TRUE(std::filesystem::is_symlink(Path("link.txt")));
    EXPECT_TRUE(std::filesystem::is_symlink(Path("~uvnlinked.bin")));

    // A file that another user made where this user's dump goes.
    if (geteuid() == 0)
    {
        const std::string foreign = Path("~uvnforeign.bin");
        std::ofstream(foreign) << "theirs";
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        const std::string file = Path("t.txt");
        TraceOpen(file.c_str());
        TraceWriteDataFile("foreign.bin", block, sizeof block);
        EXPECT_EQ(ReadFile(foreign), "theirs");
        // The same for the trace file.
        ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
        const std::string before = ReadFile(file);
        TraceWrite("Not for them");
        EXPECT_EQ(ReadFile(file), before);
    }
}

// Neither cache/deep nor the uvn folder in it exists at first, so the dump has to create the whole
// path. With a umask of 0 the 0700 of the folder is the trace code's own choice.
TEST_F(TraceTest, DumpsWithoutAFolderGoToTheUsersCacheFolder)
{
    ScopedEnvironment environment;
    environment.Set("UVN_FOLDER_INTERNET_CACHE", Path("cache/deep"));
    TraceHooksSetDataFolder(nullptr);
    ScopedUmask open(0);
    const unsigned char block[] = {7, 8, 9};
    TraceOpen("server");
    TraceWriteDataFile("t.bin", block, sizeof block);
    EXPECT_EQ(ReadFile(Path("cache/deep/uvn/~uvnt.bin")), std::string("\x07\x08\x09"));
    EXPECT_EQ(Mode(Path("cache/deep/uvn")), 0700u);
    EXPECT_EQ(Mode(Path("cache/deep/uvn/~uvnt.bin")), 0600u);

    // An own folder that others may open is made private first.
    ASSERT_EQ(chmod(Path("cache/deep/uvn").c_str(), 0777), 0);
    TraceWriteDataFile("u.bin", block, sizeof block);
    EXPECT_EQ(Mode(Path("cache/deep/uvn")), 0700u);
    EXPECT_TRUE(std::filesystem::exists(Path("cache/deep/uvn/~uvnu.bin")));

    // A product folder that is a link elsewhere is not used.
    std::filesystem::create_directories(Path("cache/other"));
    std::filesystem::create_directories(Path("elsewhere"));
    ASSERT_EQ(symlink(Path("elsewhere").c_str(), Path("cache/other/uvn").c_str()), 0);
    // Tracing is not reopened after the change, so the folder must be looked up again for the next
    // dump.
    environment.Set("UVN_FOLDER_INTERNET_CACHE", Path("cache/other"));
    TraceWriteDataFile("t.bin", block, sizeof block);
    EXPECT_TRUE(std::filesystem::is_empty(Path("elsewhere")));
}

// The fake server hook is installed all along, yet tracing starts out off: a way to send is not a
// target. A file or a callback is enough on its own.
TEST_F(TraceTest, IsOnFollowsTheTargetCallbackAndBudget)
{
    EXPECT_FALSE(TraceIsOn());
    const std::string file = Path("a.txt");
    TraceOpen(file.c_str());
    EXPECT_TRUE(TraceIsOn());
    TraceOpen(nullptr);
    EXPECT_FALSE(TraceIsOn());
    TraceSetCallback(RecordCallback);
    EXPECT_TRUE(TraceIsOn());
    TraceSetCallback(nullptr);
    EXPECT_FALSE(TraceIsOn());
}

// Sizes are checked only when more than an hour has passed since the last check, so the file may
// outgrow the limit in between. The clock is moved through epochSeconds alone, which leaves the
// time in the line headers unchanged.
TEST_F(TraceTest, FileOver100MiBIsEmptiedAtTheHourlyCheck)
{
    const off_t limit = 104857600;
    // Far beyond any earlier check of this process.
    Now().epochSeconds += 100 * 86400;
    const std::string file = Path("big.txt");
    TraceOpen(file.c_str());
    ASSERT_EQ(ReadFile(file), DateLine(file)); // the check ran on a small file

    ASSERT_EQ(truncate(file.c_str(), limit + 1), 0);
    TraceWrite("A");
    // truncate lengthens the file with zeros, and the line is added after them: the header, the
    // letter and CR LF, hence the 3.
    EXPECT_EQ(std::filesystem::file_size(file), static_cast<uintmax_t>(limit + 1) + Header().size() + 3);
    // Exactly 3,600 seconds are not enough, so this line is still added to the oversized file. The
    // one second more below makes the check due.
    Now().epochSeconds += 3600;
    TraceWrite("A");
    EXPECT_GT(std::filesystem::file_size(file), static_cast<uintmax_t>(limit));

    Now().epochSeconds += 1;
    TraceWrite("B");
    // The file is emptied before the line is written, so the line survives, and no new date line
    // is put in front of it.
    EXPECT_EQ(ReadFile(file), Header() + "B\r\n");

    // Exactly 100 MiB is kept.
    ASSERT_EQ(truncate(file.c_str(), limit), 0);
    Now().epochSeconds += 3601;
    TraceWrite("C");
    EXPECT_EQ(std::filesystem::file_size(file), static_cast<uintmax_t>(limit) + Header().size() + 3);
}

// Spoils both error values from inside the trace call, so they can be right afterwards only if the
// trace saves and restores them.
void ErrorChangingCallback(const char*, int32_t)
{
    SetLastError(5);
    errno = ENOENT;
}

// The target lies in a folder that does not exist, so the file write fails as well as the callback
// changing the errors. The values are set after the open, which means that only the three writing
// calls are checked.
TEST_F(TraceTest, LastErrorAndErrnoAreKept)
{
    TraceSetCallback(ErrorChangingCallback);
    const std::string unwritable = Path("missing/t.txt");
    TraceOpen(unwritable.c_str());
    SetLastError(1234);
    errno = EBADF;
    TraceWrite("Line %d", 1);
    TraceData("Data", "ab", 2);
    TraceWriteDataFile("x.bin", "ab", 2);
    EXPECT_EQ(GetLastError(), 1234u);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(TraceTest, SettingsChooseTheTarget)
{
    struct Case
    {
        std::map<std::pair<std::string, std::string>, std::string> settings;
        const char* component;
        // Says whether a place for the call-trace answer is passed. Without one the "Trace Call"
        // settings are not used at all.
        bool askCallTrace;
        bool found;
        std::string target;
        bool callTrace;
    };
    // The order is the component's entry under "Trace", then "File", and the component's entry
    // under "Trace Call" only if neither is there. An unknown component falls through to "File", a
    // null one has no entry of its own, and an empty value counts as none.
    const std::vector<Case> cases = {
        {{{{"Trace", "pkcs11"}, "a.txt"}, {{"Trace", "File"}, "f.txt"}},
         "pkcs11",
         true,
         true,
         "a.txt",
         false},
        {{{{"Trace", "pkcs11"}, "a.txt"}, {{"Trace", "File"}, "f.txt"}}, nullptr, true, true, "f.txt", false},
        {{{{"Trace", "pkcs11"}, "a.txt"}, {{"Trace", "File"}, "f.txt"}}, "CSP", true, true, "f.txt", false},
        {{{{"Trace Call", "pkcs11"}, "c.txt"}}, "pkcs11", true, true, "c.txt", true},
        {{{{"Trace Call", "pkcs11"}, "c.txt"}}, "pkcs11", false, false, "", false},
        {{{{"Trace Call", "pkcs11"}, "c.txt"}}, nullptr, true, false, "", false},
        {{{{"Trace Call", "pkcs11"}, ""}}, "pkcs11", true, false, "", false},
        {{{{"Trace Call", "pkcs11"}, "c.txt"}, {{"Trace", "File"}, "f.txt"}},
         "pkcs11",
         true,
         true,
         "f.txt",
         false},
        {{}, "pkcs11", true, false, "", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << (c.component ? c.component : "(null)") << " " << c.target);
        Settings() = c.settings;
        // Both results start out with wrong values, so a call that finds nothing must still empty
        // the target and clear the flag.
        char target[260] = "garbage";
        bool callTrace = true;
        EXPECT_EQ(
            TraceReadSettings(c.component, target, sizeof(target), c.askCallTrace ? &callTrace : nullptr),
            c.found);
        EXPECT_EQ(std::string(target), c.target);
        if (c.askCallTrace)
        {
            EXPECT_EQ(callTrace, c.callTrace);
        }
    }

    // A configured component target wins over call tracing and opens
    // tracing normally, with its date line.
    const std::string file = Path("start.txt");
    Settings() = {{{"Trace", "Admin"}, file}, {{"Trace Call", "Admin"}, Path("call.txt")}};
    TraceStart("Admin");
    TraceWrite("started");
    EXPECT_EQ(ReadFile(file), DateLine(file) + Header() + "started\r\n");
    // Nothing configured leaves tracing as it is (reading the configuration
    // traces its own lines, which are left out here).
    Settings().clear();
    TraceStart("Admin");
    TraceWrite("still");
    std::string written;
    std::istringstream lines(ReadFile(file));
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, Header().size() + 9, Header() + "Config - ") != 0)
            written += line + "\n";
    EXPECT_EQ(written, DateLine(file) + Header() + "started\r\n" + Header() + "still\r\n");
}

// Four threads write 200 lines each, and each line must parse from its first to its last
// character, so two lines mixed together would be caught.
TEST_F(TraceTest, LinesOfConcurrentThreadsStayWhole)
{
    const std::string file = Path("threads.txt");
    TraceOpen(file.c_str());
    const int threads = 4;
    const int lines = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back(
            [t]
            {
                for (int i = 0; i < lines; ++i)
                    TraceWrite("Worker %d line %d %s", t, i, "payload");
            });
    for (std::thread& worker : workers)
        worker.join();

    std::set<std::pair<int, int>> seen;
    std::istringstream content(ReadFile(file).substr(DateLine(file).size()));
    std::string line;
    while (std::getline(content, line))
    {
        unsigned pid = 0, tid = 0;
        int t = -1, i = -1, used = 0;
        // %n is not counted in the result, so four is a full match of the numbers. It is stored
        // only if the text after them matched too; otherwise used stays 0 and differs from the
        // line's length.
        ASSERT_EQ(std::sscanf(line.c_str(), "[%u:%u] 13.45.07.123 Worker %d line %d payload\r%n", &pid, &tid,
                              &t, &i, &used),
                  4)
            << line;
        EXPECT_EQ(static_cast<size_t>(used), line.size()) << line;
        EXPECT_EQ(pid, static_cast<unsigned>(getpid()));
        seen.insert({t, i});
    }
    // The 800 pairs of worker and line number are all different, so a lost line leaves the set too
    // small. The file order is left open.
    EXPECT_EQ(seen.size(), static_cast<size_t>(threads * lines));
}

} // namespace
