// The engine's slots: the slot list over a module whose slots the test sets
// (tests/plugin/modules/slotsp11.cpp, which counts its sessions), the
// active slot over two soft tokens of our module and over softhsm2 (whose
// serial numbers pkcs11-tool reports), the wait for the agent's refresh
// and its start on a virtual clock, and the access the pages get.
#include "client/CWrapperPkcs11.h"
#include "client/support/Softhsm.h"
#include "foundation/helper/Programs.h"
#include "plugin/CPlg.h"
#include "plugin/support/PlgFixture.h"
#include "plugin/support/SlotsModule.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace
{

class SlotsPlg : public CPlg
{
public:
    using CPlg::GetSlotByIndex;
    using CPlg::m_activeSlot;
    using CPlg::m_regActiveSlot;
    using CPlg::m_sessions;
    using CPlg::m_slotId;
    using CPlg::m_slots;
    using CPlg::RefreshSlotList;
    using CPlg::SetActiveSlot;
    ~SlotsPlg() override { Finalize(); }
    std::vector<uint64_t> Copies() const { return {m_activeSlot, m_regActiveSlot, m_slotId}; }
};

} // namespace

namespace
{

std::string SlotsShell(const std::string& command, bool* ok = nullptr)
{
    std::string text;
    FILE* pipe = popen(("env -u LD_PRELOAD " + command + " 2>&1").c_str(), "r");
    if (!pipe)
        return text;
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, n);
    const int status = pclose(pipe);
    if (ok)
        *ok = status == 0;
    return text;
}

// The serial numbers pkcs11-tool -L lists, in slot order.
std::vector<std::string> ListedSerials(const std::string& module)
{
    std::vector<std::string> serials;
    std::istringstream lines(SlotsShell("pkcs11-tool --module " + module + " -L"));
    for (std::string line; std::getline(lines, line);)
        if (const size_t at = line.find("serial num"); at != std::string::npos)
        {
            std::string serial = line.substr(line.find(':', at) + 1);
            serial.erase(0, serial.find_first_not_of(' '));
            serial.erase(serial.find_last_not_of(' ') + 1);
            serials.push_back(serial);
        }
    return serials;
}

std::string SlotsLocalFile()
{
    const char* path = std::getenv("uvnconfiglocal");
    return path ? path : "";
}

} // namespace

class PlgSlots : public SlotsModuleTest
{
};

TEST_F(PlgSlots, TheIndexCountsCardSlotsSoftTokensOrBoth)
{
    SlotsPlg engine;
    Bind(engine);
    m_module.Slots(
        {{1, true, false}, {2, false, false}, {100, true, false}, {101, true, false}, {905, true, false}});
    engine.RefreshSlotList();
    ASSERT_EQ(engine.m_slots, (std::vector<uint64_t>{1, 2, 100, 101, 905}));
    struct Case
    {
        bool card, soft;
        int n;
        int64_t slot;
    };
    const Case cases[] = {
        {true, false, 0, 1},    {true, false, 1, 2},   {true, false, 2, -1}, {false, true, 0, 100},
        {false, true, 1, 101},  {false, true, 2, -1},  {true, true, 0, 1},   {true, true, 3, 101},
        {false, false, 2, 100}, {false, false, 4, -1}, // 905 is never counted
    };
    for (const Case& c : cases)
        EXPECT_EQ(engine.GetSlotByIndex(c.card, c.soft, c.n), c.slot)
            << "card " << c.card << " soft " << c.soft << " n " << c.n;
}

// The list as the client gives it, without virtual slots; the sessions of
// the slots closed only when the list changes; the active slot kept, else
// the first slot with a token, else the first slot.
TEST_F(PlgSlots, TheListDropsVirtualSlotsAndChangesOnlyWithTheModule)
{
    SlotsPlg engine;
    Bind(engine);
    m_module.Slots({{1, false, false}, {2, true, true}, {4, true, false}, {100, true, false}});
    // A method with result 0 after the slot count changed reads the list.
    ASSERT_EQ(engine.Invoke("IsRefreshing"), 0);
    EXPECT_EQ(engine.m_slots, (std::vector<uint64_t>{1, 4, 100}));
    EXPECT_EQ(engine.m_sessions, (std::vector<uint64_t>{0, 0, 0}));
    EXPECT_EQ(engine.Copies(), (std::vector<uint64_t>{4, 4, 0})) << "first slot with a token";

    m_module.setState(CKS_RW_USER_FUNCTIONS);
    EXPECT_STREQ(engine.GetProperty("LoggedIn"), "true");
    EXPECT_TRUE(HostTrace::Has("Plg - User logged in"));
    EXPECT_NE(engine.m_sessions[1], 0u);
    // The same slots again (the virtual one included): nothing closes.
    for (int i = 0; i < 2; ++i)
    {
        engine.RefreshSlotList();
        EXPECT_EQ(engine.Invoke("IsRefreshing"), 0);
    }
    EXPECT_EQ(m_module.Closed(), 0u);
    m_module.setState(CKS_RW_SO_FUNCTIONS);
    EXPECT_STREQ(engine.GetProperty("LoggedIn"), "true");
    EXPECT_TRUE(HostTrace::Has("Plg - SO logged in"));
    m_module.setState(CKS_RW_PUBLIC_SESSION);
    EXPECT_STREQ(engine.GetProperty("LoggedIn"), "false");
    EXPECT_STREQ(engine.GetProperty("TokenPresent"), "true");

    // Slot 100 active; a slot more: it stays, and the open session closes.
    ASSERT_EQ(engine.SetActiveSlot("ActiveSlot", "100"), 0);
    EXPECT_STREQ(engine.GetProperty("LoggedIn"), "false");
    const uint64_t closedBefore = m_module.Closed();
    m_module.Slots({{1, false, false}, {4, true, false}, {100, true, false}, {101, true, false}});
    engine.RefreshSlotList();
    EXPECT_EQ(engine.m_slots, (std::vector<uint64_t>{1, 4, 100, 101}));
    EXPECT_EQ(engine.Copies(), (std::vector<uint64_t>{100, 100, 100}));
    EXPECT_EQ(m_module.Closed(), closedBefore + 2) << "the sessions of slots 4 and 100";

    // The active slot gone: the first slot with a token.
    m_module.Slots({{1, false, false}, {101, true, false}, {102, true, false}});
    engine.RefreshSlotList();
    EXPECT_EQ(engine.m_activeSlot, 101u);
    // No token anywhere: the first slot.
    m_module.Slots({{3, false, false}, {5, false, false}});
    engine.RefreshSlotList();
    EXPECT_EQ(engine.m_activeSlot, 3u);
    EXPECT_STREQ(engine.GetProperty("TokenPresent"), "false");
    EXPECT_STREQ(engine.GetProperty("LoggedIn"), "false");
    // No slots: none.
    m_module.Slots({});
    engine.RefreshSlotList();
    EXPECT_TRUE(engine.m_slots.empty());
    EXPECT_EQ(engine.m_activeSlot, 0u);
    EXPECT_STREQ(engine.GetProperty("ActiveSlot"), "0");
}

// The active slot by id, by serial number, or none, over two soft tokens of
// our module and over softhsm2.
TEST_F(PlgSlots, TheActiveSlotIsChosenByIdOrSerialAndHeldThreeTimes)
{
    if (std::system("command -v pkcs11-tool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "pkcs11-tool missing";
    ScopedTempFolder folder;
    const std::string module = UVN_BIN_DIR "/uvnp11.so";
    m_settings["Pkcs11/Library"] = module;
    std::ofstream(SlotsLocalFile(), std::ios::trunc)
        << "[SoftToken]\n1=" << (folder / "one.tkn") << "\n2=" << (folder / "two.tkn") << "\n";
    const std::vector<std::string> serials = ListedSerials(module);
    ASSERT_EQ(serials.size(), 2u) << SlotsShell("pkcs11-tool --module " + module + " -L");
    ASSERT_GT(serials[1].size(), 4u);
    {
        SlotsPlg engine;
        ASSERT_EQ(engine.Initialize(nullptr, nullptr, nullptr, nullptr), 1);
        ASSERT_TRUE(engine.EnsurePkcs11());
        ASSERT_EQ(engine.m_slots, (std::vector<uint64_t>{100, 101}));
        struct Case
        {
            std::string value;
            int status;
            uint64_t active; // all three copies
            const char* read;
        };
        const Case cases[] = {
            {"101", 0, 101, "101"},
            {serials[0], 0, 100, "100"},
            {"", 0, 0, "0"},
            {"101", 0, 101, "101"},
            {"0", 0, 0, "0"},
            {"100", 0, 100, "100"},
            {"abc", 0, 0, "0"},
            {"100", 0, 100, "100"},
            {"4294967295", 6, 100, "100"}, // a serial number no token has
            {"4095", 6, 100, "100"},       // an id no slot has
            {"12", 6, 100, "100"},
            {"12345", 6, 100, "100"}, // five characters: a serial number
            {serials[1], 0, 101, "101"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.value);
            HostTrace::Clear();
            EXPECT_EQ(engine.SetActiveSlot("ActiveSlot", c.value.c_str()), c.status);
            EXPECT_EQ(engine.Copies(), (std::vector<uint64_t>(3, c.active)));
            EXPECT_STREQ(engine.GetProperty("ActiveToken"), c.read);
            const bool absent = c.value == "4095" || c.value == "12";
            EXPECT_EQ(HostTrace::Count("Plg - Available slot: "), absent ? 2u : 0u);
            if (absent)
            {
                EXPECT_TRUE(HostTrace::Has("Plg - Available slot: 100"));
                EXPECT_TRUE(HostTrace::Has("Plg - Available slot: 101"));
            }
            EXPECT_EQ(HostTrace::Has("Plg - Found slot "), c.value.size() > 4 && c.status == 0);
        }
        // The id 0xFFFFFFFF itself (by the write: a value over four
        // characters is a serial number) and another name.
        engine.m_slots.push_back(0xFFFFFFFF);
        EXPECT_EQ(engine.SetActiveSlot("ActiveSlot", "4294967295"), 6);
        EXPECT_EQ(engine.SetActiveSlot("Slot", "100"), 6);
        engine.m_slots.pop_back();
        // Through the write of the API.
        engine.SetProperty("ActiveSlot", "100");
        EXPECT_EQ(engine.Copies(), (std::vector<uint64_t>(3, 100)));
    }
    const std::string softhsm = SofthsmLibrary();
    if (softhsm.empty())
        return;
    // softhsm2's slot ids are long numbers: its token is named by serial.
    std::ofstream(folder / "softhsm2.conf") << "directories.tokendir = " << (folder / "hsm") << "\n";
    std::filesystem::create_directories(folder / "hsm");
    ScopedEnvironment environment;
    environment.Set("SOFTHSM2_CONF", folder / "softhsm2.conf");
    bool ok = false;
    SlotsShell("softhsm2-util --init-token --free --label slots --so-pin 12345678 --pin 123456", &ok);
    ASSERT_TRUE(ok);
    WrapperPkcs11().Release();
    m_settings["Pkcs11/Library"] = softhsm;
    const std::vector<std::string> hsmSerials = ListedSerials(softhsm);
    ASSERT_FALSE(hsmSerials.empty());
    SlotsPlg engine;
    ASSERT_EQ(engine.Initialize(nullptr, nullptr, nullptr, nullptr), 1);
    ASSERT_TRUE(engine.EnsurePkcs11());
    ASSERT_FALSE(engine.m_slots.empty());
    const uint64_t slot = engine.m_slots.front();
    EXPECT_EQ(engine.SetActiveSlot("ActiveSlot", "0"), 0);
    EXPECT_EQ(engine.Copies(), (std::vector<uint64_t>(3, 0)));
    EXPECT_EQ(engine.SetActiveSlot("ActiveSlot", hsmSerials[0].c_str()), 0);
    EXPECT_EQ(engine.Copies(), (std::vector<uint64_t>(3, slot)));
    EXPECT_EQ(engine.SetActiveSlot("ActiveSlot", "abcdef0123"), 6);
    EXPECT_EQ(engine.Copies(), (std::vector<uint64_t>(3, slot)));
}

namespace
{

// Agent services that count what they are asked; the agent refreshes as
// long as the test says.
std::atomic<int> g_running{1};
std::atomic<int> g_refreshing{1};
std::atomic<int> g_refreshAsks{0};
std::atomic<int> g_starts{0};
uint64_t g_sleptMs = 0;
int64_t g_now = 1000;

bool AgentRunning()
{
    return g_running != 0;
}
intptr_t AgentCommand(uint32_t command)
{
    if (command == 25)
    {
        ++g_refreshAsks;
        return g_refreshing.load();
    }
    return 1;
}
int AgentStart(uint32_t)
{
    ++g_starts;
    return 0;
}
void VirtualSleep(uint32_t milliseconds)
{
    g_sleptMs += milliseconds;
}
int64_t VirtualNow()
{
    return g_now;
}

} // namespace

class PlgAgent : public PlgSlots
{
protected:
    void SetUp() override
    {
        PlgSlots::SetUp();
        g_running = 1;
        g_refreshing = 1;
        g_refreshAsks = 0;
        g_starts = 0;
        g_sleptMs = 0;
        HelperAgentServices services{AgentRunning, AgentCommand, AgentStart};
        HelperSetAgentServices(&services);
        CPlg::SetTimeForTests(VirtualSleep, VirtualNow);
        CPlg::ResetServiceStartForTests();
    }
    void TearDown() override
    {
        CPlg::SetTimeForTests(nullptr, nullptr);
        HelperSetAgentServices(nullptr);
        PlgSlots::TearDown();
    }
};

TEST_F(PlgAgent, InvokeWaitWaitsThreeRoundsPerUnitForTheAgentsRefresh)
{
    SlotsPlg engine;
    Bind(engine);
    engine.SetProperty("InvokeWait", "2");
    ASSERT_EQ(engine.Invoke("LoadData"), 6);
    EXPECT_EQ(g_refreshAsks, 6);
    EXPECT_EQ(g_sleptMs, 6u * 333u);
    // Refresh methods never wait; a refresh that ends stops the wait.
    g_refreshAsks = 0;
    EXPECT_EQ(engine.Invoke("RefreshService"), 0);
    EXPECT_EQ(g_refreshAsks, 0);
    EXPECT_EQ(engine.Invoke("IsRefreshing"), 1);
    EXPECT_EQ(g_refreshAsks, 1);
    g_refreshing = 0;
    g_sleptMs = 0;
    EXPECT_EQ(engine.Invoke("LoadData"), 6);
    EXPECT_EQ(g_refreshAsks, 2);
    EXPECT_EQ(g_sleptMs, 0u);
    // InvokeWait 0 asks nothing.
    engine.SetProperty("InvokeWait", "0");
    g_refreshing = 1;
    EXPECT_EQ(engine.Invoke("LoadData"), 6);
    EXPECT_EQ(g_refreshAsks, 2);
}

TEST_F(PlgAgent, TheAgentIsStartedAtMostOnceInTenSeconds)
{
    m_settings["Plugin/StartService"] = "1";
    g_running = 0;
    g_now = 1000;
    {
        SlotsPlg first;
        Bind(first);
        SlotsPlg second;
        ASSERT_EQ(second.Initialize(nullptr, nullptr, nullptr, nullptr), 1);
        g_now = 1009;
        ASSERT_TRUE(second.EnsurePkcs11());
        EXPECT_EQ(g_starts, 1);
        EXPECT_EQ(HostTrace::Count("Plg - Start service"), 1u);
        EXPECT_EQ(HostTrace::Count("Plg - Wait service 1"), 1u);
        EXPECT_EQ(g_sleptMs, 999u);
    }
    g_now = 1010;
    {
        SlotsPlg third;
        ASSERT_EQ(third.Initialize(nullptr, nullptr, nullptr, nullptr), 1);
        ASSERT_TRUE(third.EnsurePkcs11());
        EXPECT_EQ(g_starts, 2);
    }
    // A running agent, or no StartService, is not started.
    g_now = 1030;
    g_running = 1;
    {
        SlotsPlg fourth;
        ASSERT_EQ(fourth.Initialize(nullptr, nullptr, nullptr, nullptr), 1);
        ASSERT_TRUE(fourth.EnsurePkcs11());
    }
    g_now = 1050;
    g_running = 0;
    m_settings["Plugin/StartService"] = "0";
    {
        SlotsPlg fifth;
        ASSERT_EQ(fifth.Initialize(nullptr, nullptr, nullptr, nullptr), 1);
        ASSERT_TRUE(fifth.EnsurePkcs11());
    }
    EXPECT_EQ(g_starts, 2);
}

// The rows of the slot names: their levels (a write also checks its value),
// "WorkingDirectory" kept at the level of pages of "all".
TEST_F(PlgSlots, TheAccessTablesHoldTheSlotNames)
{
    SlotsPlg engine;
    ASSERT_EQ(engine.Initialize(nullptr, nullptr, nullptr, nullptr), 1);
    const int GET = PLG_ACCESS_GET, SET = PLG_ACCESS_SET, INVOKE = PLG_ACCESS_INVOKE;
    struct Case
    {
        int kind;
        const char* name;
        const char* value;
        uint32_t level;
    };
    const Case cases[] = {
        {GET, "ActiveSlot", nullptr, 2},
        {GET, "ActiveToken", nullptr, 2},
        {GET, "CertificatePresent", nullptr, 2},
        {GET, "EventPresent", nullptr, 2},
        {GET, "HasSlotEvent", nullptr, 2},
        {GET, "InvokeResult", nullptr, 2},
        {GET, "LoggedIn", nullptr, 2},
        {GET, "TokenPresent", nullptr, 2},
        {INVOKE, "IsRefreshing", nullptr, 2},
        {INVOKE, "Refresh", nullptr, 2},
        {INVOKE, "RefreshInternal", nullptr, 2},
        {INVOKE, "RefreshService", nullptr, 2},
        {SET, "ActiveSlot", "101", 1},
        {SET, "ActiveToken", "", 1},
        {SET, "ActiveSlot", "1234567890123456", 0}, // a number of 16 characters
        {SET, "InvokeThread", "true", 2},
        {SET, "InvokeThread", "maybe", 0},
        {SET, "InvokeWait", "2", 2},
        {SET, "PinPad", "1", 2},
        {SET, "WorkingDirectory", "/tmp", 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(engine.GetAccessLevel(c.kind, c.name, c.value), c.level) << c.kind << " " << c.name;
}

// What a page may ask of the slot state: a page that [AllowedServers] does
// not list gets none of it, a page of "use" reads the token state.
TEST_F(PlgSlots, PagesAreJudgedForTheSlotNames)
{
    ScopedTempFolder folder;
    const std::string audit = folder / "audit.txt";
    m_settings["Plugin/Audit"] = "1," + audit;
    m_settings["AllowedServers/https://shop.example"] = "2";
    m_settings["Plugin/Allowed"] = "plugin_tests,1";
    {
        void* handle = nullptr;
        ASSERT_EQ(PlgInitialize(nullptr, nullptr, nullptr, nullptr, &handle), 1);
        PlgSetProperty(handle, "Server", "https://other.example.net");
        EXPECT_STREQ(PlgGetProperty(handle, "LoggedIn"), "");
        PlgSetProperty(handle, "InvokeThread", "1");
        EXPECT_EQ(PlgInvoke(handle, "Refresh"), 1);
        EXPECT_TRUE(HostTrace::Has("Plg - GetProperty 'LoggedIn' BLOCKED"));
        EXPECT_TRUE(HostTrace::Has("Plg - SetProperty 'InvokeThread' BLOCKED"));
        EXPECT_TRUE(HostTrace::Has("Plg - Invoke 'Refresh' BLOCKED"));
        PlgFinalize(handle);
    }
    std::ifstream in(audit);
    std::stringstream text;
    text << in.rdbuf();
    for (const char* line : {"https://other.example.net,GetProperty,LoggedIn,BLOCKED",
                             "https://other.example.net,SetProperty,InvokeThread,BLOCKED",
                             "https://other.example.net,Invoke,Refresh,BLOCKED"})
        EXPECT_NE(text.str().find(line), std::string::npos) << line << " in\n" << text.str();
    HostTrace::Clear();
    void* handle = nullptr;
    ASSERT_EQ(PlgInitialize(nullptr, nullptr, nullptr, nullptr, &handle), 1);
    PlgSetProperty(handle, "Server", "https://shop.example");
    EXPECT_STREQ(PlgGetProperty(handle, "TokenPresent"), "false");
    EXPECT_TRUE(HostTrace::Has("Plg - Access mode 'use'"));
    EXPECT_FALSE(HostTrace::Has("BLOCKED")) << HostTrace::Text();
    PlgFinalize(handle);
}
