// The trace server's channel in this process: a receive thread and a flush
// thread behind the named channel of the trace library, fed by client
// threads, raw messages and the launcher's commands (EntryAdmin).
#include "foundation/trace/ChannelServerSupport.h"
#include "foundation/trace/Trace.h"
#include "foundation/trace/TraceChannel.h"
#include "foundation/trace/TraceTestSupport.h"
#include "platform/NamedEvent.h"
#include "platform/SharedMemory.h"
#include "support/GlobalSettings.h"
#include "traceserver/CTraceServer.h"
#include "traceserver/TraceServerChannel.h"
#include "traceserver/TraceServerEntry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{

// Writes the length field in front of a message, high byte first: 0x40001 becomes 00 04 00 01. The
// caller provides room for four bytes.
void WriteLength(unsigned char* at, uint32_t length)
{
    at[0] = static_cast<unsigned char>(length >> 24);
    at[1] = static_cast<unsigned char>(length >> 16);
    at[2] = static_cast<unsigned char>(length >> 8);
    at[3] = static_cast<unsigned char>(length);
}

// Runs the server's real threads on a channel that belongs to this test process. A test starts the
// server itself, and TearDown stops the one in m_record and clears away what is left of the
// channel.
class TraceServerThreads : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_base = tracetest::MakeTempDir();
        ASSERT_FALSE(m_base.empty());
        fs::create_directories(m_base / "tmp");
        m_file = m_base / "tmp" / "all.txt";
        // The process id keeps the named objects apart from those of other test processes running
        // at the same time.
        m_prefix = "TS" + std::to_string(getpid());
        m_channel = m_prefix + "-Trace";
        m_settings.Install();
        m_settings = {{{"Trace", "Server"}, m_file.string()}, {{"SingleSignOn", "SharedPrefix"}, m_prefix}};
        // Comes after the settings name the new prefix, and is repeated in TearDown once they are
        // removed, so that no prefix is carried over from one test to the next.
        HelperResetSharedPrefix();
        TraceServerSetChannelName(m_channel.c_str());
    }
    void TearDown() override
    {
        // Also runs when a test has started no server, with m_record still null, as in the
        // EntryAdmin test.
        TraceServerStop(&m_record);
        RemoveChannelObjects(m_channel);
        TraceServerSetChannelName(nullptr);
        m_settings.Remove();
        HelperResetSharedPrefix();
        fs::remove_all(m_base);
    }
    // Waits until the file holds the text (the flush thread writes about
    // once a second).
    bool WaitFor(const std::string& text, const fs::path& file)
    {
        // 100 rounds with a pause of 50 ms give at least 5 seconds, several times the flush
        // interval.
        for (int i = 0; i < 100; ++i)
        {
            if (tracetest::ReadFile(file).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // One raw message with a length field of its own.
    bool Raw(uint32_t lengthField, const std::string& text)
    {
        // Goes past TraceServerSend, so that the length field can say something other than the
        // size of the text behind it.
        SharedChannel channel;
        if (!TraceServerOpenChannel(&channel))
            return false;
        const bool locked = SharedChannelLock(&channel, 2000);
        auto* block = static_cast<unsigned char*>(SharedMemoryData(channel.memory));
        WriteLength(block, lengthField);
        std::memcpy(block + 4, text.data(), text.size());
        // The reply event is cleared before the request is signalled. A signal left from an
        // earlier exchange would otherwise end the wait before the server had answered.
        NamedEventReset(channel.reply);
        NamedEventSet(channel.request);
        const bool answered = NamedEventWait(channel.reply, 2000);
        // Leaves the event clear for the next client, and does so while the channel is still
        // locked.
        NamedEventReset(channel.reply);
        if (locked)
            SharedChannelUnlock(&channel);
        TraceServerCloseChannel(&channel);
        return locked && answered;
    }

    fs::path m_base;
    fs::path m_file;
    std::string m_prefix;
    std::string m_channel;
    GlobalSettings m_settings;
    // Filled in by TraceServerStart and handed back to TraceServerStop.
    TraceServerRecord* m_record = nullptr;
};

// Four clients send 200 lines each at the same time. Lines that were torn, merged or lost would
// show in the line ends or in the total of 800.
TEST_F(TraceServerThreads, LinesOfManyThreadsArriveWholeAndCommandsAreAnswered)
{
    ASSERT_TRUE(TraceServerStart(&m_record));
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t)
        clients.emplace_back(
            [t]
            {
                for (int i = 0; i < kLines; ++i)
                {
                    // The filler differs by thread, 'a' for thread 0 up to 'd' for thread 3, so
                    // text from two clients in one line can be told apart in a failure message.
                    const std::string line = "[9:" + std::to_string(t) + "] 00.00.00.000 line " +
                                             std::to_string(t) + " " + std::to_string(i) + " " +
                                             std::string(100, 'a' + t) + " end\n";
                    TraceServerSend(line.data(), line.size(), nullptr, 0);
                }
            });
    char reply[512] = "x";
    // Sent while the clients are still busy, so the answer has to reach this caller in the middle
    // of their lines. 7 is the length of "-active" without its zero.
    EXPECT_TRUE(TraceServerSend("-active", 7, reply, sizeof reply));
    EXPECT_EQ(std::string(reply), m_file.string());
    for (std::thread& client : clients)
        client.join();
    ASSERT_TRUE(WaitFor("line 3 199 ", m_file));
    ASSERT_TRUE(WaitFor("line 0 199 ", m_file));
    std::istringstream lines(tracetest::ReadFile(m_file));
    std::string line;
    int count = 0;
    while (std::getline(lines, line))
    {
        ++count;
        // getline takes off the LF and leaves the CR, so a whole line ends in these five
        // characters.
        EXPECT_EQ(line.substr(line.size() - 5), " end\r") << line;
        EXPECT_NE(line.substr(0, 19), "[9:0] 00.00.00.000 ") << "not re-stamped: " << line;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(TraceServerThreads, EmptyAndOverlongMessagesAreAnsweredAndChangeNothing)
{
    ASSERT_TRUE(TraceServerStart(&m_record));
    EXPECT_TRUE(Raw(0, ""));
    // A length field past the block reads as an empty message, even with a
    // command behind it.
    EXPECT_TRUE(Raw(0x40001, "-disable"));
    // The largest value the field can hold; adding the 4 bytes of the field to it in 32 bits would
    // wrap round to 3.
    EXPECT_TRUE(Raw(0xFFFFFFFF, "[1:1] 00.00.00.000 bogus\n"));
    // Here the length is right, but the text starts neither like a line nor like a command. It is
    // answered and not written.
    EXPECT_TRUE(Raw(6, "ignore"));
    char reply[512] = "";
    ASSERT_TRUE(TraceServerSend("-active", 7, reply, sizeof reply));
    EXPECT_EQ(std::string(reply), m_file.string());
    const std::string line = "[1:1] 00.00.00.000 real\n";
    ASSERT_TRUE(TraceServerSend(line.data(), line.size(), nullptr, 0));
    // The real line was sent last, so once it is in the file, anything accepted from the earlier
    // messages would be there too.
    ASSERT_TRUE(WaitFor(" real", m_file));
    const std::string written = tracetest::ReadFile(m_file);
    EXPECT_EQ(written.find("bogus"), std::string::npos);
    EXPECT_EQ(written.find("ignore"), std::string::npos);
}

// Takes the channel through a handover from one server to another, a full stop and a restart, and
// checks at both stops that no named objects remain.
TEST_F(TraceServerThreads, StopRemovesTheObjectsAndASecondServerOpensThem)
{
    ASSERT_TRUE(TraceServerStart(&m_record));
    // A second server opens the existing objects and stands by.
    TraceServerRecord* second = nullptr;
    // Starting succeeds although the first server is still serving.
    ASSERT_TRUE(TraceServerStart(&second));
    const std::string first = "[1:1] 00.00.00.000 to the first\n";
    ASSERT_TRUE(TraceServerSend(first.data(), first.size(), nullptr, 0));
    TraceServerStop(&m_record);
    // The second takes over (within one wait for the serving mutex): the
    // channel answers again.
    const std::string then = "[1:1] 00.00.00.000 to the second\n";
    bool answered = false;
    // Up to 40 tries with pauses of 50 ms, about 2 seconds in pauses alone. The loop ends at the
    // first answered send.
    for (int i = 0; i < 40 && !answered; ++i)
    {
        answered = TraceServerSend(then.data(), then.size(), nullptr, 0);
        if (!answered)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(answered);
    EXPECT_FALSE(TraceServerIsDead());
    TraceServerStop(&second);
    // Read without WaitFor: by the time TraceServerStop returns, the lines a server had taken must
    // be in the file.
    const std::string written = tracetest::ReadFile(m_file);
    EXPECT_NE(written.find("to the first"), std::string::npos);
    EXPECT_NE(written.find("to the second"), std::string::npos);
    // Each line once.
    EXPECT_EQ(written.find("to the first"), written.rfind("to the first"));

    // A client that kept the channel for its lines lets it go at its next
    // line, which finds no server; then nothing is left.
    EXPECT_FALSE(TraceServerSend(first.data(), first.size(), nullptr, 0));
    EXPECT_TRUE(NamedObjectTestFiles(m_prefix).empty());
    // A restart works on fresh objects.
    ASSERT_TRUE(TraceServerStart(&m_record));
    // The same client was told just before that there is no server, and must reach the new one
    // without any reset.
    EXPECT_TRUE(TraceServerSend(then.data(), then.size(), nullptr, 0));
    TraceServerStop(&m_record);
    EXPECT_FALSE(TraceServerSend(then.data(), then.size(), nullptr, 0));
    EXPECT_TRUE(NamedObjectTestFiles(m_prefix).empty());
}

// The launcher's commands through EntryAdmin reach a server as the lines
// that the Part names; a recording server stands in.
std::mutex g_seenLock;
// Filled on the server's thread and read by the test, so each access holds g_seenLock. It is
// global because Record is a plain function and gets no context here.
std::vector<std::string> g_seen;
// Copies the message by its length and leaves the reply buffer untouched.
long Record(void*, const char* message, size_t length, char*, size_t)
{
    std::lock_guard<std::mutex> guard(g_seenLock);
    g_seen.emplace_back(message, length);
    return 0;
}

TEST_F(TraceServerThreads, EntryAdminSendsTheCommandsItForwards)
{
    // Serves the channel in place of TraceServerStart, so what is recorded is exactly what
    // EntryAdmin sends.
    ChannelServerThread server(m_channel, Record, nullptr);
    ASSERT_TRUE(server.Ok());
    {
        // The inner block gives the lock back before the commands run; held any longer, it would
        // block Record.
        std::lock_guard<std::mutex> guard(g_seenLock);
        g_seen.clear();
    }
    const std::string enable = "-enable " + (m_base / "tmp" / "x.txt").string();
    EXPECT_EQ(EntryAdmin(nullptr, nullptr, enable.c_str(), 0), 0);
    // Words after -disable are cut off before sending, while -enable and -copy keep their file.
    EXPECT_EQ(EntryAdmin(nullptr, nullptr, "-disable and more", 0), 0);
    EXPECT_EQ(EntryAdmin(nullptr, nullptr, "-copy /tmp/c.txt", 0), 0);
    // This command and the two after it also return 0 but send nothing, so they are missing from
    // the expected list.
    EXPECT_EQ(EntryAdmin(nullptr, nullptr, "-install -path /opt", 0), 0);
    EXPECT_EQ(EntryAdmin(nullptr, nullptr, "-uninstall", 0), 0);
    EXPECT_EQ(EntryAdmin(nullptr, nullptr, "ServiceMain", 0), 0);
    std::lock_guard<std::mutex> guard(g_seenLock);
    const std::vector<std::string> expected = {enable, "-disable", "-copy /tmp/c.txt"};
    // Compares order and number too, so a command sent twice fails as well.
    EXPECT_EQ(g_seen, expected);
}

} // namespace
