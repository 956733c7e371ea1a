// The token watcher and its commands: the mode-2 period under an injected
// clock, the PC/SC connect failure, soft tokens coming and going in mode 3
// (the records and the callback), and the command verbs as one table over
// records with a hostile label.
#include "agent/TokenEvent.h"
#include "client/SoftTokens.h"
#include "client/support/SoftTokenModule.h"
#include "foundation/helper/ProcessHelper.h"
#include "platform/AgentWindow.h"
#include "platform/Process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace
{

std::time_t g_now = 0;
std::time_t Clock()
{
    return g_now;
}

// Polls until the condition holds, at most about ten seconds.
template <typename Condition> bool Eventually(Condition condition)
{
    for (int i = 0; i < 200; ++i)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

bool Exists(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

class TokenEventTest : public SoftTokenModule
{
protected:
    void TearDown() override
    {
        TokenEventSetClock(nullptr);
        SoftTokenModule::TearDown();
    }
    // A script that writes each of its arguments as "[argument]" lines
    // into the file.
    std::string ArgumentsScript(const std::string& out)
    {
        const std::string script = m_folder / "args.sh";
        std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > " << out
                              << ".part && mv " << out << ".part " << out << "\n";
        chmod(script.c_str(), 0755);
        return script;
    }
};

TEST_F(TokenEventTest, ModesAndThePeriod)
{
    EXPECT_EQ(TokenEventCreate(0), nullptr);
    EXPECT_EQ(TokenEventCreate(4), nullptr);
    // UpdatePoll below 10 counts as 10 seconds; the high bits are not the mode.
    Configure(ModulePath(), "[CSP]\nUpdatePoll=5\n");
    TokenEventSetClock(&Clock);
    g_now = 1000;
    TokenEventWatcher* watcher = TokenEventCreate(0x22);
    ASSERT_NE(watcher, nullptr);
    const struct
    {
        std::time_t at;
        bool fires;
    } kPolls[] = {{1000, true}, {1005, false}, {1009, false}, {1010, true}, {1019, false}, {1020, true}};
    for (const auto& poll : kPolls)
    {
        g_now = poll.at;
        EXPECT_EQ(TokenEventPoll(watcher, {}), poll.fires) << poll.at;
    }
    size_t index = 0;
    EXPECT_FALSE(TokenEventGetEntry(watcher, true, nullptr, &index));
    TokenEventFree(watcher);
}

TEST_F(TokenEventTest, NoPcscServiceIsTracedAndNoChange)
{
    m_environment.Set("PCSCLITE_CSOCK_NAME", m_folder / "no-such-socket");
    TokenEventWatcher* watcher = TokenEventCreate(1);
    ASSERT_NE(watcher, nullptr);
    EXPECT_FALSE(TokenEventPoll(watcher, {}));
    EXPECT_TRUE(m_trace.Contains("TokenEvent - Unable to connect PC/SC, 0x")) << m_trace.All();
    std::vector<TokenEventRecord> records;
    EXPECT_FALSE(TokenEventGetList(watcher, records));
    TokenEventFree(watcher);
}

TEST_F(TokenEventTest, ASoftTokenComesThroughTheCallback)
{
    Start();
    TokenEventWatcher* watcher = TokenEventCreate(3);
    ASSERT_NE(watcher, nullptr);
    std::vector<TokenEventRecord> handed;
    const TokenEventCallback callback = [&](const TokenEventRecord& record) { handed.push_back(record); };
    TokenEventPoll(watcher, callback);
    handed.clear();

    // In and out before the next poll: the list looks the same, no change.
    CK_SLOT_ID slot = 0;
    ASSERT_EQ(HelperPkcs11CreateSoftToken(0, "brief", kSoftTokenRuleNotGiven, kSoftTokenRuleNotGiven,
                                          kSoftTokenRuleNotGiven, &slot),
              CKR_OK);
    ASSERT_EQ(HelperPkcs11DeleteSoftToken(slot), CKR_OK);
    EXPECT_FALSE(TokenEventPoll(watcher, callback));
    EXPECT_TRUE(handed.empty());

    // Put in: Insert once, with the label and serial number read.
    ASSERT_EQ(HelperPkcs11CreateSoftToken(0, "desk token", kSoftTokenRuleNotGiven, kSoftTokenRuleNotGiven,
                                          kSoftTokenRuleNotGiven, &slot),
              CKR_OK)
        << m_trace.All();
    ASSERT_TRUE(Eventually([&] { return TokenEventPoll(watcher, callback); })) << m_trace.All();
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].slotId, slot);
    EXPECT_EQ(handed[0].present, 1);
    EXPECT_STREQ(handed[0].label, "desk token");
    EXPECT_NE(handed[0].serialNumber[0], 0);
    // The watcher's serial numbers are the module's, as pkcs11-tool lists them.
    std::string numbers;
    ASSERT_TRUE(TokenEventGetNumbers(watcher, numbers));
    EXPECT_NE(numbers.find(std::string(handed[0].serialNumber) + ";"), std::string::npos);
    EXPECT_NE(Peer("-L").find(handed[0].serialNumber), std::string::npos);
    // Soft-token slots are listed; a reader group's second and third never.
    std::vector<TokenEventRecord> records;
    ASSERT_TRUE(TokenEventGetList(watcher, records));
    for (const TokenEventRecord& record : records)
        EXPECT_TRUE(record.slotId >= 100 || (record.slotId - 1) % 3 == 0) << record.slotId;

    TokenEventFree(watcher);
}

TEST_F(TokenEventTest, CommandsFillValuesInsideTheirWords)
{
    TokenEventRecord record;
    record.slotId = 104;
    record.present = 1;
    std::strcpy(record.label, "x\" -call y & rm -rf z");
    std::strcpy(record.description, "Reader 'one'");
    const std::string out = m_folder / "args.txt";
    const std::string script = ArgumentsScript(out);

    // A label with quotes, blanks and an option arrives as one argument.
    ASSERT_TRUE(
        TokenEventExecute(record, ("application " + script + " %TOKEN% \"slot %SLOTID%\" %SLOT%").c_str()));
    ASSERT_TRUE(Eventually([&] { return Exists(out); }));
    EXPECT_EQ(ReadText(out), "[x\" -call y & rm -rf z]\n[slot 104]\n[Reader 'one']\n");

    // In an administration command such a value is refused.
    EXPECT_FALSE(TokenEventExecute(record, "self -report INSERT -info %TOKEN% -database -connection x"));
    EXPECT_TRUE(m_trace.Contains("TokenEvent - Command refused: a value reads as an option"));

    const struct
    {
        const char* command;
        bool result;
    } kVerbs[] = {{"bogus thing", false},
                  {"application", false},
                  {"application /no/such/program", false},
                  {"kill ", true},
                  {"lock -active", true},
                  {"close no window has this title", true},
                  {"close class NoClass ", true}};
    for (const auto& verb : kVerbs)
        EXPECT_EQ(TokenEventExecute(record, verb.command), verb.result) << verb.command;
    EXPECT_TRUE(m_trace.Contains("TokenEvent - Logon token counted as present, nothing locked"));
}

TEST_F(TokenEventTest, KillEndsTheNamedProgramWithTheSlotFilledIn)
{
    const std::string program = m_folder / "uvnsleep104";
    std::filesystem::copy_file("/bin/sleep", program);
    chmod(program.c_str(), 0755);
    const pid_t sleeper = ProcessStart(program.c_str(), {"60"});
    ASSERT_GT(sleeper, 0);
    ASSERT_TRUE(Eventually([&] { return HelperFindProcess("uvnsleep104") != 0; }));
    TokenEventRecord record;
    record.slotId = 104;
    EXPECT_TRUE(TokenEventExecute(record, "kill uvnsleep%SLOTID%"));
    int code = 0;
    EXPECT_FALSE(ProcessWait(sleeper, 10000, &code));
    EXPECT_EQ(code, 128 + SIGKILL);
    EXPECT_TRUE(m_trace.Contains("TokenEvent - End process " + std::to_string(sleeper)));
}

TEST_F(TokenEventTest, TheSectionRunsInOrderUntilACommandFails)
{
    const std::string first = m_folder / "first.txt";
    const std::string third = m_folder / "third.txt";
    const std::string script = ArgumentsScript(first);
    Configure(ModulePath(), "[TaskbarEvent Insert]\n1=parallel application " + script +
                                " in %SLOTID%\n2=lock -active\n3=bogus\n4=application /bin/touch " + third +
                                "\n[TaskbarEvent Remove]\n1=application " + script + " out %SLOTID%\n");
    TokenEventRecord record;
    record.slotId = 7;
    record.present = 1;
    TokenEventRun("TaskbarEvent", record);
    ASSERT_TRUE(Eventually([&] { return Exists(first); }));
    EXPECT_EQ(ReadText(first), "[in]\n[7]\n");
    EXPECT_TRUE(m_trace.Contains("TokenEvent - Execute command: lock -active"));
    EXPECT_TRUE(m_trace.Contains("TokenEvent - Execute command: bogus"));
    EXPECT_FALSE(m_trace.Contains("/bin/touch"));
    EXPECT_FALSE(Exists(third));

    std::remove(first.c_str());
    record.present = 0;
    TokenEventRun("TaskbarEvent", record);
    ASSERT_TRUE(Eventually([&] { return Exists(first); }));
    EXPECT_EQ(ReadText(first), "[out]\n[7]\n");
    EXPECT_TRUE(m_trace.Contains("TokenEvent - 'TaskbarEvent' event REMOVE ''"));
}

// "close class NAME " over the agent's named windows: a window that
// closes on WM_CLOSE is gone; one that ignores it is asked 30 times, then
// given up (traced), never without end.
intptr_t CloseOnRequest(AgentWindow* window, uint32_t message, uintptr_t, intptr_t, void* context)
{
    if (message == WM_CLOSE)
    {
        ++*static_cast<std::atomic<int>*>(context);
        if (std::strstr(AgentWindowName(window), "Closing"))
            AgentWindowQuit(window, 0);
    }
    return 0;
}

TEST_F(TokenEventTest, CloseAsksAgentWindowsAndGivesUp)
{
    m_environment.Set("XDG_RUNTIME_DIR", m_folder / "run");
    TokenEventRecord record;
    for (const std::string name : {"UvnClosing", "UvnStubborn"})
    {
        std::atomic<int> asked{0};
        AgentWindow* window = AgentWindowCreate(name.c_str(), &CloseOnRequest, &asked, 5000);
        ASSERT_NE(window, nullptr) << name;
        // The window goes once its loop ends, as the agent's windows do.
        std::thread loop(
            [window]
            {
                AgentWindowRunLoop(window);
                AgentWindowDestroy(window);
            });
        EXPECT_TRUE(TokenEventExecute(record, ("close class " + name + " ").c_str()));
        if (name == "UvnClosing")
        {
            loop.join();
            EXPECT_GE(asked.load(), 1);
            EXPECT_FALSE(AgentWindowExists(name.c_str()));
        }
        else
        {
            EXPECT_TRUE(m_trace.Contains("TokenEvent - Window still open after 30 attempts"));
            EXPECT_TRUE(Eventually([&] { return asked.load() == 30; })) << asked.load();
            AgentWindowQuit(window, 0);
            loop.join();
        }
    }
}

} // namespace
