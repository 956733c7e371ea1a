// The trace server's collector: re-stamping, the commands and the rollover,
// on a server without flush thread (each line is written at once) under a
// fixed clock and a configuration of the test.
#include "foundation/trace/Trace.h"
#include "foundation/trace/TraceHooks.h"
#include "foundation/trace/TraceTestSupport.h"
#include "support/GlobalSettings.h"
#include "traceserver/CTraceServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{

// 12:45:07.123 UTC, 13:45:07.123 local.
void FixedClock(TraceTime* now)
{
    *now = TraceTime{};
    now->utcMsOfDay = ((12 * 3600 + 45 * 60 + 7) * 1000) + 123;
    now->hour = 13;
    now->minute = 45;
    now->second = 7;
    now->millisecond = 123;
}

// Writes every line at once, so that the file shows each append.
class DirectServer : public CTraceServer
{
public:
    // With no thread to write later, Append itself writes, and the tests can read the file right
    // after it without waiting.
    bool StartFlushThread() override { return false; }
};

// Each test gets a folder tree of its own, a fixed clock and its own settings. Open() has to come
// before Append() and Command(), since both go straight to m_server.
class TraceServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_base = tracetest::MakeTempDir();
        ASSERT_FALSE(m_base.empty());
        // The commands accept files in "tmp" and "TEMP"; "data" is the folder where they must be
        // refused.
        fs::create_directories(m_base / "tmp");
        fs::create_directories(m_base / "TEMP");
        fs::create_directories(m_base / "data");
        m_file = m_base / "tmp" / "all.txt";
        TraceHooksSetClock(FixedClock);
        m_settings.Install();
        m_settings["Trace/Server"] = m_file.string();
    }
    void TearDown() override
    {
        // The server goes first, while the clock, the settings and the folder it was working with
        // are still in place.
        m_server.reset();
        TraceHooksSetClock(nullptr);
        m_settings.Remove();
        fs::remove_all(m_base);
    }
    // Settings that a server is to start with are set before this call. A later change is picked
    // up through ReadConfig, as the local time case does.
    CTraceServer& Open()
    {
        m_server = std::make_unique<DirectServer>();
        EXPECT_TRUE(m_server->Open());
        return *m_server;
    }
    // Appends a line from a buffer of exactly its length, so that a read
    // past it shows in the instrumented tree.
    void Append(const std::string& line)
    {
        // The copy carries no terminating zero, so the server has to go by the length alone.
        std::unique_ptr<char[]> exact(new char[line.size()]);
        std::memcpy(exact.get(), line.data(), line.size());
        m_server->Append(exact.get(), line.size());
    }
    std::string Command(const std::string& command)
    {
        // The buffer starts full of 'x', so the text ends where the server put a terminating zero
        // itself. The returned count must be the length without that zero.
        std::vector<char> reply(300, 'x');
        const size_t n = m_server->Command(command.data(), command.size(), reply.data(), reply.size());
        EXPECT_EQ(std::strlen(reply.data()), n);
        return reply.data();
    }

    fs::path m_base;
    fs::path m_file;
    GlobalSettings m_settings;
    std::unique_ptr<CTraceServer> m_server;
};

TEST_F(TraceServerTest, LinesGetTheServersTimeWhenTheirTimeFieldIsWhereItBelongs)
{
    struct Case
    {
        std::string line;
        std::string written;
    };
    // The time field lies between the first blank and a second one exactly 13 characters on: in
    // the first case the blanks are at index 11 and 24. The LF at the end becomes CR LF whether or
    // not the line was stamped, and a line without LF gets no line end.
    const Case cases[] = {
        {"[1234:5678] 10.11.12.123 text\n", "[1234:5678] 12.45.07.123 text\r\n"},
        // The second blank 14 characters on: not a time field.
        {"[1234:5678] 10.11.12.1234 text\n", "[1234:5678] 10.11.12.1234 text\r\n"},
        {"[1:2]", "[1:2]"},
        {"[nobla", "[nobla"},
        // Cut short just before the blank that would close the field.
        {"[1234:5678] 10.11.12.123", "[1234:5678] 10.11.12.123"},
        {"[1234:5678] 10.11", "[1234:5678] 10.11"},
    };
    Open();
    for (const Case& c : cases)
    {
        // Each case starts without a file, so that what is read back is this one line; the server
        // creates the file anew.
        fs::remove(m_file);
        Append(c.line);
        EXPECT_EQ(tracetest::ReadFile(m_file), c.written) << c.line;
    }
    // Local time when the configuration asks for it.
    m_settings["Trace/UseLocalTime"] = "1";
    // The running server takes over the changed setting here; the stamp then shows hour 13 instead
    // of 12.
    m_server->ReadConfig(true);
    fs::remove(m_file);
    Append("[1:1] 00.00.00.000 local\n");
    EXPECT_EQ(tracetest::ReadFile(m_file), "[1:1] 13.45.07.123 local\r\n");
    struct stat info
    {
    };
    ASSERT_EQ(stat(m_file.c_str(), &info), 0);
    // Read and write for the owner, nothing for group and others, on the file the server has just
    // created.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(TraceServerTest, CommandsSwitchCopyAndNameTheFileOnlyWhereTheRulesAllow)
{
    Open();
    Append("[1:1] 00.00.00.000 first\n");
    const std::string victim = (m_base / "data" / "victim.txt").string();
    // The target of both links does not exist. Were a link followed for writing, victim.txt would
    // appear, which the checks on it further down would show.
    fs::create_symlink(victim, m_base / "tmp" / "link.txt");
    fs::create_symlink(victim, m_base / "tmp" / "planted.txt");
    // Mode 01777, as /tmp has it: other users may create files here, which the next step uses.
    fs::permissions(m_base / "tmp", fs::perms::all | fs::perms::sticky_bit);
    // A file of another user in the folder.
    const std::string foreign = (m_base / "tmp" / "foreign.txt").string();
    // Only root can switch to another user, so elsewhere the checks on this file are left out. It
    // is made by touch and therefore empty, which the size check after -copy relies on.
    const bool haveForeign = getuid() == 0 &&
                             std::system(("setpriv --reuid=nobody --regid=nogroup --clear-groups touch " +
                                          foreign + " 2>/dev/null")
                                             .c_str()) == 0 &&
                             fs::exists(foreign);

    struct Case
    {
        std::string file;
        bool accepted;
    };
    // The accepted files are in an existing tmp or TEMP folder and end in .txt or .LOG. Each of
    // the others breaks one rule: the folder data, the ending .doc, a symbolic link, a folder that
    // does not exist.
    const Case enables[] = {
        {(m_base / "tmp" / "t.txt").string(), true},
        {(m_base / "TEMP" / "t.LOG").string(), true},
        {(m_base / "data" / "t.txt").string(), false},
        {(m_base / "tmp" / "t.doc").string(), false},
        {(m_base / "tmp" / "link.txt").string(), false},
        {(m_base / "missing" / "tmp" / "t.txt").string(), false},
    };
    // Follows the file the server should be using. A refused -enable must leave the previous one
    // active, so after the loop this is still TEMP/t.LOG, the second case.
    std::string current = m_file.string();
    for (const Case& c : enables)
    {
        EXPECT_EQ(Command("-enable " + c.file), "");
        if (c.accepted)
            current = c.file;
        EXPECT_EQ(m_server->Path(), current) << c.file;
        EXPECT_EQ(Command("-active"), current) << c.file;
    }
    if (haveForeign)
    {
        Command("-enable " + foreign);
        EXPECT_EQ(m_server->Path(), current);
    }
    EXPECT_FALSE(fs::exists(victim));

    // The configuration keeps the accepted file.
    m_server->ReadConfig(false);
    // Trace/Server still names all.txt, yet re-reading the configuration does not switch back to
    // it.
    EXPECT_EQ(m_server->Path(), current);

    Command("-enable " + m_file.string());
    Append("[1:1] 00.00.00.000 second\n");
    const std::string copy = (m_base / "tmp" / "copy.txt").string();
    {
        // An existing target shows that -copy replaces the content instead of adding to it.
        std::ofstream(copy) << "old content";
    }
    EXPECT_EQ(Command("-copy " + copy), "");
    EXPECT_EQ(tracetest::ReadFile(copy), tracetest::ReadFile(m_file));
    EXPECT_NE(tracetest::ReadFile(copy).find("second"), std::string::npos);
    struct stat info
    {
    };
    ASSERT_EQ(stat(copy.c_str(), &info), 0);
    // The stream above created copy.txt with the default mode, so the copy has to end up with 0600
    // all the same.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    Command("-copy " + (m_base / "data" / "copy.txt").string());
    EXPECT_FALSE(fs::exists(m_base / "data" / "copy.txt"));
    Command("-copy " + (m_base / "tmp" / "planted.txt").string());
    EXPECT_FALSE(fs::exists(victim));
    // The link is neither followed nor replaced by a regular file.
    EXPECT_TRUE(fs::is_symlink(m_base / "tmp" / "planted.txt"));
    if (haveForeign)
    {
        Command("-copy " + foreign);
        EXPECT_EQ(fs::file_size(foreign), 0u);
    }

    EXPECT_EQ(Command("-script x"), "FAILED");
    EXPECT_EQ(Command("-tpm -name card"), "FAILED");
    EXPECT_EQ(Command("-script"), "");
    EXPECT_EQ(Command("-unknown"), "");

    EXPECT_EQ(Command("-clear"), "");
    EXPECT_FALSE(fs::exists(m_file));
    // After -clear the file is gone but still the active one, so the next line creates it again
    // and is alone in it.
    Append("[1:1] 00.00.00.000 after clear\n");
    EXPECT_EQ(tracetest::ReadFile(m_file), "[1:1] 12.45.07.123 after clear\r\n");

    EXPECT_EQ(Command("-disable"), "");
    EXPECT_FALSE(fs::exists(m_file));
    EXPECT_EQ(Command("-active"), "");
    // Unlike after -clear, a line does not bring the file back once the server is disabled.
    Append("[1:1] 00.00.00.000 dropped\n");
    EXPECT_FALSE(fs::exists(m_file));
    m_server->ReadConfig(false);
    EXPECT_EQ(m_server->Path(), "");
}

TEST_F(TraceServerTest, TheFileRollsOverPastMaxSizeAndAFailedMoveIsTriedAgain)
{
    // The setting counts in MiB: 1 gives the 1048576 bytes checked below.
    m_settings["Trace/MaxSize"] = "1";
    Open();
    EXPECT_EQ(m_server->MaxSize(), 1048576u);
    // 19 characters of prefix, 1000 of filler and the LF make 1020, written as 1021 bytes with CR
    // LF. 1027 such lines are 1048567 bytes, just under the limit, and the next one passes it, so
    // 1200 lines roll over once.
    const std::string line = "[1:1] 00.00.00.000 " + std::string(1000, 'r') + "\n";
    const size_t count = 1200; // about 1.2 MiB
    for (size_t i = 0; i < count; ++i)
        Append(line);
    const fs::path backup = m_file.string() + ".bak";
    ASSERT_TRUE(fs::exists(backup));
    EXPECT_GT(fs::file_size(backup), 1048576u);
    ASSERT_TRUE(fs::exists(m_file));
    EXPECT_LT(fs::file_size(m_file), 1048576u);
    // Every line is in one of the two files (each written with CR LF).
    EXPECT_EQ(fs::file_size(backup) + fs::file_size(m_file), count * (line.size() + 1));

    // A backup name that cannot be replaced (a folder with a file in it):
    // the move fails, the file grows, and the counter keeps counting.
    fs::remove(backup);
    fs::create_directories(backup / "in");
    for (size_t i = 0; i < count; ++i)
        Append(line);
    EXPECT_GT(m_server->SizeCounter(), 1048576u);
    EXPECT_GT(fs::file_size(m_file), 1048576u);
    fs::remove_all(backup);
    // One more line is enough to have the move tried again, now that the name is free.
    Append(line);
    EXPECT_TRUE(fs::is_regular_file(backup));
    EXPECT_GT(fs::file_size(backup), 1048576u);
    // The line is written before the move, so it went into the backup, and no new file exists
    // until the next append.
    EXPECT_FALSE(fs::exists(m_file));
    EXPECT_EQ(m_server->SizeCounter(), 0u);
}

TEST_F(TraceServerTest, WithoutAFileLinesAreDroppedUntilOneIsEnabled)
{
    m_settings["Trace/Server"] = "";
    Open();
    Append("[1:1] 00.00.00.000 nowhere\n");
    // Lines without a file are not kept for later: the file enabled below holds just the line
    // appended after it.
    EXPECT_EQ(m_server->Buffered(), 0u);
    EXPECT_EQ(Command("-active"), "");
    Command("-enable " + m_file.string());
    Append("[1:1] 00.00.00.000 here\n");
    EXPECT_EQ(tracetest::ReadFile(m_file), "[1:1] 12.45.07.123 here\r\n");
}

} // namespace
