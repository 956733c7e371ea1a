/*
 * Checks that requests to lock, suspend, connect or exit become text lines in a recorder file, and
 * that connection lists and desktop states are taken from environment variables. The fixture names
 * a recorder file in a temporary folder before a test body runs; the body then sets further
 * variables, makes requests and compares return values or the lines read back.
 */
#include "platform/SystemActions.h"

#include "platform/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace
{

class SystemActionsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_dir.Path().empty());
        m_env.Set(SYSTEM_ACTIONS_VARIABLE, Recorder());
    }
    std::string Recorder() const { return m_dir / "actions.txt"; }
    std::vector<std::string> Recorded() const
    {
        std::ifstream in(Recorder());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // Declared before m_env and so destroyed after it: the folder outlives the environment object
    // whose recorder path points into it.
    ScopedTempFolder m_dir;
    ScopedEnvironment m_env;
};

TEST_F(SystemActionsTest, RecorderIsPrivateAndCannotBeForged)
{
    ASSERT_TRUE(SystemSetConnection("evil\nlock", true));
    // The newline in the name becomes a question mark, so one request cannot write a second line
    // that reads as another action.
    EXPECT_EQ(Recorded(), (std::vector<std::string>{"connect evil?lock"}));
    struct stat info
    {
    };
    ASSERT_EQ(stat(Recorder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(SystemSetConnection(nullptr, true));

    m_env.Set(SYSTEM_ACTIONS_VARIABLE, m_dir / "missing/actions.txt");
    EXPECT_FALSE(SystemLockWorkstation()) << "a recorder that cannot be written accepts nothing";
    m_env.Unset(SYSTEM_ACTIONS_VARIABLE);
    // Cleared first, so that the ENOSYS checked below can only come from this call.
    errno = 0;
    EXPECT_FALSE(SystemExitWindows(1, 0));
    EXPECT_EQ(errno, ENOSYS);
}

TEST_F(SystemActionsTest, LinesOfConcurrentRequestsStayWhole)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back(
            []
            {
                for (int i = 0; i < 50; ++i)
                    SystemSuspend(true, false, false);
            });
    for (std::thread& thread : threads)
        thread.join();
    const std::vector<std::string> lines = Recorded();
    // 8 threads times 50 requests. A lost line changes the count; a torn or mixed one fails the
    // comparison below.
    ASSERT_EQ(lines.size(), 400u);
    for (const std::string& line : lines)
        ASSERT_EQ(line, "suspend hibernate=1 force=0 wake=1");
}

TEST_F(SystemActionsTest, ConnectionLists)
{
    struct Case
    {
        const char* list;
        bool valid;
        // Expected result in list order. Empty entries are skipped, a name without a value gets 0,
        // numbers may be hex (0x10 is 16), and the last equals sign splits, so x=y=7 is the name
        // x=y with status 7.
        std::vector<std::pair<std::string, uint32_t>> connections;
    } cases[] = {
        {"", true, {}},
        {"LAN=2", true, {{"LAN", 2}}},
        {"a b=2;;c;d=0x10", true, {{"a b", 2}, {"c", 0}, {"d", 16}}},
        {"x=y=7", true, {{"x=y", 7}}},
        {"LAN=up", false, {}},
        {"LAN=", false, {}},
    };
    for (const Case& c : cases)
    {
        m_env.Set(SYSTEM_CONNECTIONS_VARIABLE, c.list);
        std::vector<SystemConnection> connections;
        ASSERT_EQ(SystemListConnections(connections), c.valid) << c.list;
        std::vector<std::pair<std::string, uint32_t>> got;
        for (const SystemConnection& connection : connections)
            got.emplace_back(connection.name, connection.status);
        EXPECT_EQ(got, c.connections) << c.list;
    }
}

TEST_F(SystemActionsTest, DesktopStates)
{
    struct Case
    {
        const char* state;
        bool opens;
        // A locked desktop can be opened but not switched to; with none, neither works.
        bool switches;
    } cases[] = {{"none", false, false}, {"locked", true, false}, {"unlocked", true, true}, {"", true, true}};
    for (const Case& c : cases)
    {
        m_env.Set(SYSTEM_DESKTOP_VARIABLE, c.state);
        EXPECT_EQ(SystemOpenDesktop("Default"), c.opens) << c.state;
        EXPECT_EQ(SystemSwitchDesktop("Default"), c.switches) << c.state;
        EXPECT_FALSE(SystemOpenDesktop("Winlogon")) << "only the user's desktop";
    }
}

} // namespace
