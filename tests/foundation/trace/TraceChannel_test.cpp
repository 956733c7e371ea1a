/*
 * Exercises the shared channel through which a process sends trace lines and commands to a trace
 * server, with the server on a thread or in a child process. A client call puts a message into the
 * shared block, the server's SharedChannelServeOne hands it to a handler, and the handler's text
 * comes back as the reply. An alive event tells the client beforehand whether anybody serves. The
 * channel name, the shared prefix and the dead-server flag belong to the whole process, so the
 * fixture sets up the first two for each test and the time-out test runs its client in a child.
 */
#include "foundation/trace/TraceChannel.h"

#include "ChannelServerSupport.h"

#include "foundation/config/CConfig.h"
#include "foundation/trace/Trace.h"
#include "foundation/trace/TraceControl.h"
#include "platform/NamedEvent.h"
#include "platform/NamedMutex.h"
#include "platform/NamedObjectFile.h"
#include "platform/SharedMemory.h"
#include "platform/support/ChildProcess.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <vector>

namespace
{

// Each test uses a channel of its own, so that test programs running side by
// side do not meet on the trace server's name.
class TraceChannelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        HelperResetSharedPrefix();
        CConfig none;
        ASSERT_EQ(none.OpenMemory("[Other]\nKey=1\n", 14), CKR_OK);
        char prefix[64];
        ASSERT_TRUE(HelperGetSharedPrefix(&none, prefix, sizeof(prefix)));
        m_channel = "Test-" + std::to_string(getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name();
        TraceServerSetChannelName(m_channel.c_str());
    }
    void TearDown() override
    {
        // Servers are locals of the test bodies and are destroyed by now, so the named objects are
        // removed only after their users in this process have closed them.
        TraceServerSetChannelName(nullptr);
        RemoveChannelObjects(m_channel);
    }

    std::string m_channel;
};

// A server on a thread of this process: it records every message and
// answers commands with the handler's text.
class ThreadServer
{
public:
    // The serving thread starts inside this initializer and gets this object as its context. As
    // m_server is declared last, the lock and the message list already exist when the first
    // message arrives.
    explicit ThreadServer(const std::string& channel, SharedChannelHandler handler = Answer)
        : m_server(channel, handler, this)
    {
    }
    bool Ok() const { return m_server.Ok(); }
    std::vector<std::string> Messages()
    {
        // The serving thread may be appending at this moment, so the list is copied under the lock
        // and the caller reads its own copy.
        std::lock_guard<std::mutex> guard(m_lock);
        return m_messages;
    }
    SharedChannel& Channel() { return m_server.Channel(); }

    static long Answer(void* context, const char* message, size_t length, char* reply, size_t size)
    {
        auto* self = static_cast<ThreadServer*>(context);
        {
            // The message is recorded before the handler returns, so a client that has its reply
            // will find its message in Messages().
            std::lock_guard<std::mutex> guard(self->m_lock);
            self->m_messages.emplace_back(message, length);
        }
        // Trace lines start with a bracket and get -1, which supplies no reply text. Commands
        // start with a dash and are answered with their length, for example "length 9" for a
        // nine-character command.
        if (length == 0 || message[0] != '-')
            return -1;
        const std::string text = "length " + std::to_string(length);
        std::memcpy(reply, text.data(), std::min(text.size(), size));
        return static_cast<long>(text.size());
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_messages;
    // Last, so that the serving thread stops before the records above go.
    ChannelServerThread m_server;
};

TEST_F(TraceChannelTest, ObjectNamesFollowThePrefixAndProduct)
{
    char name[128];
    ASSERT_TRUE(HelperSharedObjectName("Vexlo-Trace", "0", name, sizeof(name)));
    EXPECT_STREQ(name, "Global\\uvn0-Vexlo-Trace-0");
    ASSERT_TRUE(HelperSharedObjectName("CachedCard", "alive", name, sizeof(name)));
    EXPECT_STREQ(name, "Global\\uvn0-CachedCard-alive");
    // The name would need 12 characters for the prefix and its dash, 120 for the channel and 2 for
    // the suffix. These 134 do not fit the 128-byte buffer, and the call fails instead of cutting
    // the name.
    EXPECT_FALSE(HelperSharedObjectName(std::string(120, 'c').c_str(), "0", name, sizeof(name)));
    EXPECT_EQ(TraceServerAliveEvent(true, std::string(120, 'c').c_str()), nullptr);

    // A null name brings back the built-in channel name.
    TraceServerSetChannelName(nullptr);
    ASSERT_TRUE(TraceServerChannelName(name, sizeof(name)));
    EXPECT_STREQ(name, "Vexlo-Trace");

    struct Case
    {
        const char* config;
        const char* prefix; // empty: none
    } cases[] = {
        {"[SingleSignOn]\nSharedPrefix=Local\\\n", "Local\\uvn0"},
        {"[SingleSignOn]\nSharedPrefix=\n", "uvn0"},
        {"[SingleSignOn]\nSharedPrefix="
         "0123456789012345678901234567890123456789012345678901234567890\n",
         ""},
    };
    for (const Case& c : cases)
    {
        // Without this reset a case could be answered with the prefix of the case before it.
        HelperResetSharedPrefix();
        CConfig config;
        ASSERT_EQ(config.OpenMemory(c.config, std::strlen(c.config)), CKR_OK);
        char prefix[64] = "x";
        EXPECT_EQ(HelperGetSharedPrefix(&config, prefix, sizeof(prefix)), c.prefix[0] != 0) << c.config;
        if (c.prefix[0])
        {
            EXPECT_STREQ(prefix, c.prefix);
        }
    }
}

TEST_F(TraceChannelTest, ClientAndServerInTwoProcesses)
{
    SignalPipe ready;
    const std::string channel = m_channel;
    ChildProcess server(
        [&]
        {
            SharedChannel objects;
            NamedEvent* alive = TraceServerAliveEvent(true, channel.c_str());
            if (!HelperOpenSharedChannel(channel.c_str(), true, &objects) || !alive)
                return 1;
            // The alive event is set only once the channel is open, and the parent is signalled
            // last. A client that started earlier would find no server and fail at once.
            NamedEventSet(alive);
            ready.Send('r');
            // Three requests are expected, one for each client call below. If one does not arrive
            // within the wait, the child ends with 2 and the parent's last check shows it.
            for (int served = 0; served < 3;)
            {
                const bool got = SharedChannelServeOne(
                    &objects, 10000,
                    [](void*, const char* message, size_t length, char* reply, size_t) -> long
                    {
                        if (std::strcmp(message, "-active") == 0)
                        {
                            // The 15 characters go out without a terminator. The returned length
                            // tells the client where the text ends, and the client terminates its
                            // own copy.
                            std::memcpy(reply, "/tmp/server.txt", 15);
                            return 15;
                        }
                        // The reply reports the length the server received and the first
                        // character, so the client can see from its side where a long message was
                        // cut.
                        const std::string text = std::to_string(length) + ":" + std::string(message, 1);
                        std::memcpy(reply, text.data(), text.size());
                        return static_cast<long>(text.size());
                    },
                    nullptr);
                if (!got)
                    return 2;
                ++served;
            }
            NamedEventClose(alive);
            HelperCloseSharedChannel(&objects);
            return 0;
        });
    ASSERT_EQ(ready.Receive(), 'r');

    char path[64];
    ASSERT_TRUE(TraceServerActiveFile(path, sizeof(path)));
    EXPECT_STREQ(path, "/tmp/server.txt");

    // A message longer than the block is sent as its first 262,140 bytes.
    const std::string big(300000, 'b');
    char reply[64];
    ASSERT_TRUE(TraceServerSend(big.data(), big.size(), reply, sizeof(reply)));
    EXPECT_STREQ(reply, "262140:b");
    ASSERT_TRUE(TraceServerSend("-x", 2, reply, sizeof(reply)));
    EXPECT_STREQ(reply, "2:-");
    // The child ends with 0 only after serving all three requests, so none of them was answered
    // without reaching the server.
    EXPECT_EQ(server.Wait(), 0);
    EXPECT_FALSE(TraceServerIsDead());
}

TEST_F(TraceChannelTest, DeadServerIsSeenThroughItsAliveEvent)
{
    // No server at all.
    EXPECT_FALSE(TraceServerSend("-active", 7, nullptr, 0));
    // A server that ended without closing anything: its alive event was set,
    // yet it is gone with the process.
    const std::string channel = m_channel;
    ChildProcess server(
        [&]
        {
            SharedChannel objects;
            NamedEvent* alive = TraceServerAliveEvent(true, channel.c_str());
            if (!HelperOpenSharedChannel(channel.c_str(), true, &objects) || !alive)
                return 1;
            // The child leaves with the event set and nothing closed, as a crashed server would.
            return NamedEventSet(alive) ? 0 : 1;
        });
    ASSERT_EQ(server.Wait(), 0);
    const auto start = std::chrono::steady_clock::now();
    char reply[16];
    EXPECT_FALSE(TraceServerSend("-active", 7, reply, sizeof(reply)));
    // The send has to fail at once. Waiting for a reply that cannot come would take far longer
    // than this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_FALSE(TraceServerIsDead()); // a server not running is not a dead one

    // An alive event that is not set means not serving either.
    ThreadServer later(m_channel);
    ASSERT_TRUE(later.Ok());
    // This is a second handle to the event the server thread already holds, opened without
    // creating it.
    NamedEvent* alive = TraceServerAliveEvent(false, m_channel.c_str());
    ASSERT_NE(alive, nullptr);
    // The thread goes on serving while the event is reset, so the refusal comes from the event
    // alone. Setting it again makes the next send work, which shows that the state is looked at
    // for each send.
    NamedEventReset(alive);
    EXPECT_FALSE(TraceServerSend("-active", 7, reply, sizeof(reply)));
    NamedEventSet(alive);
    EXPECT_TRUE(TraceServerSend("-active", 7, reply, sizeof(reply)));
    NamedEventClose(alive);
}

TEST_F(TraceChannelTest, ReplyLengthIsBoundedByBlockAndBuffer)
{
    // A server whose length field claims more than the block holds.
    ThreadServer server(m_channel,
                        [](void*, const char*, size_t, char* reply, size_t size) -> long
                        {
                            std::memset(reply, 'r', size);
                            // The length field is the four bytes before the reply text. The
                            // handler overwrites it with the largest 32-bit value and returns -1,
                            // which leaves that value in place for the client to read.
                            unsigned char* length = reinterpret_cast<unsigned char*>(reply) - 4;
                            std::memset(length, 0xFF, 4);
                            return -1;
                        });
    ASSERT_TRUE(server.Ok());
    SharedChannel client;
    ASSERT_TRUE(HelperOpenSharedChannel(m_channel.c_str(), false, &client));
    // The buffer is larger than the whole block, so the block is the only limit that can apply
    // here. The z filling makes any write past the expected end visible.
    std::vector<char> large(SHARED_CHANNEL_SIZE + 100, 'z');
    ASSERT_EQ(SharedChannelExchange(&client, "-a", 2, large.data(), large.size(), 2000),
              SharedChannelResult::Replied);
    // The claimed length is cut to the message maximum. The terminator stands right after it, and
    // the byte following the terminator must be untouched.
    EXPECT_EQ(std::strlen(large.data()), SHARED_CHANNEL_MESSAGE_MAX);
    EXPECT_EQ(large[SHARED_CHANNEL_MESSAGE_MAX + 1], 'z');

    // A reply longer than the buffer is cut to size - 1 and terminated.
    char small[8];
    std::memset(small, 'z', sizeof(small));
    ASSERT_EQ(SharedChannelExchange(&client, "-a", 2, small, sizeof(small), 2000),
              SharedChannelResult::Replied);
    // Eight bytes hold seven characters and the terminator.
    EXPECT_STREQ(small, "rrrrrrr");
    HelperCloseSharedChannel(&client);
}

TEST_F(TraceChannelTest, ReplyTimeOutMarksTheServerDead)
{
    const std::string channel = m_channel;
    // The dead flag is for the whole process, so the client runs in a child.
    ChildProcess client(
        [&]
        {
            SharedChannel objects;
            NamedEvent* alive = TraceServerAliveEvent(true, channel.c_str());
            if (!HelperOpenSharedChannel(channel.c_str(), true, &objects) || !alive)
                return 1;
            NamedEventSet(alive); // alive, but never answers
            const auto start = std::chrono::steady_clock::now();
            // Both conditions matter: the send must fail, and the failure must mark the server
            // dead, unlike the case of a server that is not running.
            if (TraceServerSend("-active", 7, nullptr, 0) || !TraceServerIsDead())
                return 2;
            // The lower limit shows that the client really waited for a reply and did not give up
            // at once.
            if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1900))
                return 3;
            // Now answered at once by a serving thread, yet never tried again;
            // and the message that timed out was withdrawn, so the server,
            // once it looks, finds nothing to serve.
            std::atomic<bool> stop{false};
            std::atomic<int> served{0};
            // Counts finished serving rounds. The second send starts after at least one of them,
            // so a message left over in the block would have been picked up and counted, and a
            // server is really listening.
            std::atomic<int> rounds{0};
            std::thread serve(
                [&]
                {
                    while (!stop)
                    {
                        if (SharedChannelServeOne(&objects, 20, nullptr, nullptr))
                            ++served;
                        ++rounds;
                    }
                });
            while (rounds.load() == 0)
                std::this_thread::yield();
            const bool sent = TraceServerSend("-active", 7, nullptr, 0);
            stop = true;
            // The thread uses the channel objects, so it has to end before they are closed.
            serve.join();
            NamedEventClose(alive);
            HelperCloseSharedChannel(&objects);
            // The exit code tells the failures apart: 4 when the second send went through, 5 when
            // the server found a message to serve.
            return sent ? 4 : served.load() == 0 ? 0 : 5;
        });
    EXPECT_EQ(client.Wait(20000), 0);
}

TEST_F(TraceChannelTest, ServerTargetSendsTraceLinesWithHeader)
{
    ThreadServer server(m_channel);
    ASSERT_TRUE(server.Ok());
    TraceOpen("server");
    TraceWrite("Channel - hello %d", 42);
    // Closing the target before the messages are read keeps later trace lines out of the list.
    TraceOpen("");
    // Every line is one message; the one traced here comes whole.
    std::string line;
    // Opening the target may send lines of its own, so the loop checks the start of each message
    // and picks out the one traced above.
    for (const std::string& message : server.Messages())
    {
        EXPECT_EQ(message.substr(0, 1), "[") << message;
        if (message.find("Channel - hello") != std::string::npos)
            line = message;
    }
    EXPECT_EQ(line.substr(0, 1), "[");
    char header[32];
    std::snprintf(header, sizeof header, "[%.4u:", static_cast<unsigned>(getpid()));
    EXPECT_NE(line.find(header), std::string::npos);
    // A line sent to the server ends in a bare line feed.
    const std::string tail = "Channel - hello 42\n";
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
}

} // namespace

namespace
{

TEST_F(TraceChannelTest, ControlCommandsCarryTheirTexts)
{
    ThreadServer server(m_channel);
    ASSERT_TRUE(server.Ok());
    EXPECT_TRUE(TraceServerCopyFile("/home/u/uvn.txt"));
    EXPECT_TRUE(TraceServerEnableFile("/tmp/uvn.txt"));
    EXPECT_TRUE(TraceServerDisableFile());
    char output[32];
    EXPECT_TRUE(TraceServerTpm("list", output, sizeof(output)));
    // The reply is the length of "-tpm list", 9 characters, so the option and its argument were
    // sent as one message.
    EXPECT_STREQ(output, "length 9");
    const std::vector<std::string> expected = {"-copy /home/u/uvn.txt", "-enable /tmp/uvn.txt", "-disable",
                                               "-tpm list"};
    // The whole list is compared, so an additional message, a missing one or a changed order also
    // fails.
    EXPECT_EQ(server.Messages(), expected);
}

TEST_F(TraceChannelTest, CommandsGoWholeAndOnlyTheirOptionNamesAreTraced)
{
    ThreadServer server(m_channel);
    ASSERT_TRUE(server.Ok());
    TraceCapture trace;
    const std::string command = "-tpm -delete \"ROOT\\SMARTCARDREADER\\0001\" -name \"Alice VSC\" -sokey "
                                "WlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpa -pin MTIzNDU2Nzg=";
    char reply[32];
    EXPECT_TRUE(TraceServerCommand(command.c_str(), reply, sizeof(reply)));
    // The server must receive the command unchanged, with its quotes and values, because the
    // shortening below applies only to the trace.
    EXPECT_EQ(server.Messages(), std::vector<std::string>{command});
    // Each word that starts with a dash is kept and its value is dropped, so the trace shows which
    // command ran without showing the PIN or key. The loop below looks for parts of the values
    // anywhere in the captured trace.
    EXPECT_TRUE(trace.Contains("Trace - Server command -tpm -delete -name -sokey -pin")) << trace.All();
    for (const char* secret : {"WlpaWlpa", "MTIzNDU2Nzg=", "Alice", "SMARTCARDREADER"})
        EXPECT_FALSE(trace.Contains(secret)) << secret;
}

} // namespace
