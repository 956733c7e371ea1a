#include "admin/CWeb.h"
#include "admin/support/RecordingEngine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

using Lines = std::vector<std::string>;

namespace
{

int Download(void*, const char*, const unsigned char**, intptr_t*)
{
    return 0;
}
int Post(void*, const char*, const char*, const char*, intptr_t)
{
    return 0;
}
int g_hostData;

// A file beside the test program for the life of a test.
class ScopedLink
{
public:
    ScopedLink(const std::string& name, const std::string& target) : m_path(AdminTestsFolder() + "/" + name)
    {
        std::filesystem::remove(m_path);
        std::filesystem::create_symlink(target, m_path);
    }
    ~ScopedLink()
    {
        std::error_code ignored;
        std::filesystem::remove(m_path, ignored);
    }

private:
    std::string m_path;
};

// A prefix no other test process uses (at most the 7 characters of a prefix).
std::string OwnPrefix()
{
    return "q" + std::to_string(getpid() % 1000000);
}

} // namespace

// Which file is bound: the current name beside the module, else the legacy
// name of [Plugin] LegacyLibrary (a bare file name only), else nothing.
TEST_F(WebFixture, LibraryChoice)
{
    struct Case
    {
        const char* prefix;
        const char* legacySetting; // null: not configured
        int result;
        bool legacy;
        const char* file; // the file GetLibraryPath names, or null
        const char* firstCall;
    } cases[] = {
        // Both files there: the current name wins.
        {"uvn", nullptr, 0, false, "uvn.so", "PlgInitialize 0000 e1"},
        {"abc", nullptr, 0, true, "vexlo.so", "P_Initialize 0000 e1"},
        {"abc", "missing.so", 6, false, nullptr, nullptr},
        // The configured second name is taken; the current library has no
        // "P_" entries, so nothing is bound.
        {"abc", "uvn.so", 6, true, "uvn.so", nullptr},
        // A name with a folder is not taken: the default name is.
        {"abc", "../admin/uvn.so", 0, true, "vexlo.so", "P_Initialize 0000 e1"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.prefix) + " " + (c.legacySetting ? c.legacySetting : "-"));
        TearDown();
        SetUp();
        UsePrefix(c.prefix);
        if (c.legacySetting)
            m_settings["Plugin/LegacyLibrary"] = c.legacySetting;

        EXPECT_EQ(Web().Initialize(nullptr, nullptr, nullptr, nullptr), c.result);
        EXPECT_EQ(Web().IsLegacy(), c.legacy);
        char path[260];
        ASSERT_EQ(Web().GetLibraryPath(path, sizeof path), c.file != nullptr);
        if (c.file)
        {
            EXPECT_TRUE(std::filesystem::equivalent(path, AdminTestsFolder() + "/" + c.file)) << path;
        }
        const Lines calls = Calls();
        if (c.firstCall)
        {
            ASSERT_FALSE(calls.empty());
            EXPECT_EQ(calls[0], c.firstCall);
        }
        else
        {
            EXPECT_TRUE(calls.empty());
            EXPECT_FALSE(Web().IsLoaded());
            EXPECT_EQ(Web().Invoke("Sign"), 6);
            EXPECT_EQ(Web().GetProperty("Signature"), nullptr);
            EXPECT_EQ(Web().EnumProperty("Slots", "0"), nullptr);
        }
    }
}

// The legacy library: "P_" entries, Clear as Invoke("Reset"), and
// "SlotVirtual" listed; the current one is never asked for "SlotVirtual"
// (exact letters).
TEST_F(WebFixture, LegacyAndCurrentDifferences)
{
    UsePrefix("abc");
    ASSERT_EQ(Web().Initialize(nullptr, nullptr, nullptr, nullptr), 0);
    Web().Clear();
    EXPECT_STREQ(Web().EnumProperty("SlotVirtual", "0"), "SlotVirtual#0");
    EXPECT_EQ(Calls(), (Lines{"P_Initialize 0000 e1", "P_SetProperty e1 Server=file:///blank",
                              "P_Invoke e1 Reset", "P_EnumProperty e1 SlotVirtual 0"}));
    m_web.reset();

    UsePrefix("uvn");
    const Mark mark = MarkCalls();
    ASSERT_EQ(Web().Initialize(nullptr, nullptr, nullptr, nullptr), 0);
    Web().Clear();
    EXPECT_EQ(Web().EnumProperty("SlotVirtual", "0"), nullptr);
    EXPECT_STREQ(Web().EnumProperty("slotvirtual", "0"), "slotvirtual#0");
    EXPECT_EQ(Calls(mark), (Lines{"PlgInitialize 0000 e1", "PlgSetProperty e1 Server=file:///blank",
                                  "PlgClear e1", "PlgEnumProperty e1 slotvirtual 0"}));
}

// "Server" is set to "file:///blank" only for a host without a download and
// a post callback; the callbacks reach the engine as given.
TEST_F(WebFixture, InitializeServer)
{
    struct Case
    {
        PlgDownloadCallback download;
        PlgPostCallback post;
        Lines calls;
    } cases[] = {
        {nullptr, nullptr, {"PlgInitialize 0101 e1", "PlgSetProperty e1 Server=file:///blank"}},
        {Download, nullptr, {"PlgInitialize 1101 e1"}},
        {nullptr, Post, {"PlgInitialize 0111 e1"}},
        {Download, Post, {"PlgInitialize 1111 e1"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.calls[0]);
        TearDown();
        SetUp();
        EXPECT_EQ(Web().Initialize(c.download, &g_hostData, c.post, &g_hostData), 0);
        EXPECT_EQ(Calls(), c.calls);
    }
}

// "DirectActivation" and "PostURL" choose the pending activation;
// "DirectActivation" never reaches the engine, "PostURL" always does.
TEST_F(WebFixture, DirectActivationAndPostUrl)
{
    struct Case
    {
        Lines writes; // name=value
        const char* pending;
        Lines calls;
        Lines seen;
    } cases[] = {
        {{"DirectActivation=YES"}, "Sign", {}, {"DirectActivation=YES"}},
        {{"DirectActivation=YES", "DirectActivation=no"},
         "Sign",
         {},
         {"DirectActivation=YES", "DirectActivation=no"}},
        {{"directactivation=1", "DirectActivation=Verify"},
         "Verify",
         {},
         {"directactivation=1", "DirectActivation=Verify"}},
        {{"DirectActivation=false"}, nullptr, {}, {"DirectActivation=false"}},
        {{"PostURL=x"}, "Sign", {"PlgSetProperty e1 PostURL=x"}, {"PostURL=x", "DirectActivation=Sign"}},
        {{"DirectActivation=Verify", "posturl=x"},
         "Verify",
         {"PlgSetProperty e1 posturl=x"},
         {"DirectActivation=Verify", "posturl=x"}},
        {{"PostURL="}, nullptr, {"PlgSetProperty e1 PostURL="}, {"PostURL="}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.writes[0]);
        TearDown();
        SetUp();
        ASSERT_EQ(Web().Initialize(Download, nullptr, Post, nullptr), 0);
        const Mark mark = MarkCalls();
        Web().seen.clear();
        for (const std::string& write : c.writes)
        {
            const size_t equals = write.find('=');
            Web().SetProperty(write.substr(0, equals).c_str(), write.substr(equals + 1).c_str());
        }
        if (c.pending)
        {
            EXPECT_STREQ(Web().GetPendingActivation(), c.pending);
        }
        else
        {
            EXPECT_EQ(Web().GetPendingActivation(), nullptr);
        }
        EXPECT_EQ(Calls(mark), c.calls);
        EXPECT_EQ(Web().seen, c.seen);
    }
}

// Names of 255 characters are forwarded by every operation; 256 and null
// are dropped before anything is traced.
TEST_F(WebFixture, NameLength)
{
    ASSERT_EQ(Web().Initialize(Download, nullptr, Post, nullptr), 0);
    for (const size_t length : {255u, 256u})
    {
        SCOPED_TRACE(length);
        const std::string name(length, 'n');
        const Mark mark = MarkCalls();
        Web().SetProperty(name.c_str(), "v");
        // Texts of the engine live until the next call: copied at once.
        const char* read = Web().GetProperty(name.c_str());
        const std::string readText = read ? read : "(null)";
        const char* item = Web().EnumProperty(name.c_str(), "0");
        const std::string itemText = item ? item : "(null)";
        const int status = Web().Invoke(name.c_str());
        if (length == 255)
        {
            EXPECT_EQ(readText, "v");
            EXPECT_EQ(itemText, name + "#0");
            EXPECT_EQ(status, 77);
            EXPECT_EQ(Calls(mark), (Lines{"PlgSetProperty e1 " + name + "=v", "PlgGetProperty e1 " + name,
                                          "PlgEnumProperty e1 " + name + " 0", "PlgInvoke e1 " + name}));
        }
        else
        {
            EXPECT_EQ(read, nullptr);
            EXPECT_EQ(item, nullptr);
            EXPECT_EQ(status, 6);
            EXPECT_TRUE(Calls(mark).empty());
            EXPECT_FALSE(m_trace.Contains(name));
        }
    }
    const Mark mark = MarkCalls();
    Web().SetProperty(nullptr, "v");
    EXPECT_EQ(Web().GetProperty(nullptr), nullptr);
    EXPECT_EQ(Web().Invoke(nullptr), 6);
    EXPECT_TRUE(Calls(mark).empty());
}

// Indexes are asked as decimal text up to 999; at 1000 the answer is null
// without asking.
TEST_F(WebFixture, EnumPropertyByIndex)
{
    ASSERT_EQ(Web().Initialize(nullptr, nullptr, nullptr, nullptr), 0);
    const Mark mark = MarkCalls();
    unsigned index = 0;
    EXPECT_STREQ(Web().EnumPropertyByIndex("Slots", &index), "Slots#0");
    EXPECT_EQ(index, 1u);
    index = 999;
    EXPECT_STREQ(Web().EnumPropertyByIndex("Slots", &index), "Slots#999");
    EXPECT_EQ(index, 1000u);
    EXPECT_EQ(Web().EnumPropertyByIndex("Slots", &index), nullptr);
    EXPECT_EQ(index, 1000u);
    EXPECT_EQ(Calls(mark), (Lines{"PlgEnumProperty e1 Slots 0", "PlgEnumProperty e1 Slots 999"}));
}

// Received data goes to "Data" as percent-encoded Base64, and "Progress"
// always follows; no data sets "Progress" alone.
TEST_F(WebFixture, OnData)
{
    ASSERT_EQ(Web().Initialize(Download, nullptr, Post, nullptr), 0);
    const unsigned char bytes[] = {0xFB, 0xFF, 0xBF, 0x41};
    struct Case
    {
        const unsigned char* bytes;
        size_t length;
        size_t total;
        Lines seen;
    } cases[] = {
        {nullptr, 0, 5000, {"Progress=0;5000"}},
        {bytes, 0, 5000, {"Progress=0;5000"}},
        // Base64 "+/+/QQ==".
        {bytes, 4, 10, {"Data=%2B%2F%2B%2FQQ%3D%3D", "Progress=4;10"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.length);
        const Mark mark = MarkCalls();
        Web().seen.clear();
        Web().OnData(c.bytes, c.length, c.total);
        EXPECT_EQ(Web().seen, c.seen);
        Lines calls;
        for (const std::string& write : c.seen)
            calls.push_back("PlgSetProperty e1 " + write);
        EXPECT_EQ(Calls(mark), calls);
    }
}

// "reload" is the engine's; "Reload" makes a new engine from the library
// with the kept callbacks, and the new engine gets the page origin the old
// one had (a page cannot shed its origin by reloading).
TEST_F(WebFixture, Reload)
{
    struct Case
    {
        PlgDownloadCallback download;
        PlgPostCallback post;
        const char* server; // written by the host after Initialize, or null
        Lines afterReload;
    } cases[] = {
        {nullptr,
         nullptr,
         nullptr,
         {"PlgFinalize e1", "PlgInitialize 0101 e2", "PlgSetProperty e2 Server=file:///blank"}},
        {Download,
         Post,
         "https://page.example:8443",
         {"PlgFinalize e1", "PlgInitialize 1111 e2", "PlgSetProperty e2 Server=https://page.example:8443"}},
        // A file origin is not carried over.
        {Download, Post, "file:///home/page.html", {"PlgFinalize e1", "PlgInitialize 1111 e2"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.afterReload[1]);
        TearDown();
        SetUp();
        ASSERT_EQ(Web().Initialize(c.download, &g_hostData, c.post, &g_hostData), 0);
        if (c.server)
            Web().SetProperty("Server", c.server);
        Mark mark = MarkCalls();
        EXPECT_EQ(Web().Invoke("reload"), 77);
        EXPECT_EQ(Calls(mark), Lines{"PlgInvoke e1 reload"});

        mark = MarkCalls();
        EXPECT_EQ(Web().Invoke("Reload"), 0);
        EXPECT_EQ(Calls(mark), c.afterReload);
        EXPECT_TRUE(m_trace.Contains("Web - Invoke Reload ... (0)"));
    }
}

// A pending activation of "Reload", invoked by the host with the text the
// binding owns, reloads once; the text is freed by that reload.
TEST_F(WebFixture, PendingReload)
{
    ASSERT_EQ(Web().Initialize(Download, nullptr, Post, nullptr), 0);
    Web().SetProperty("DirectActivation", "Reload");
    const Mark mark = MarkCalls();
    EXPECT_EQ(Web().Invoke(Web().GetPendingActivation()), 0);
    EXPECT_EQ(Calls(mark), (Lines{"PlgFinalize e1", "PlgInitialize 1010 e2"}));
    EXPECT_EQ(Web().GetPendingActivation(), nullptr);
    EXPECT_TRUE(m_trace.Contains("Web - Invoke Reload ... (0)"));
}

// A second Initialize finalises the engine it replaces.
TEST_F(WebFixture, InitializeTwice)
{
    ASSERT_EQ(Web().Initialize(Download, nullptr, Post, nullptr), 0);
    ASSERT_EQ(Web().Initialize(Download, nullptr, Post, nullptr), 0);
    m_web.reset();
    EXPECT_EQ(Calls(),
              (Lines{"PlgInitialize 1010 e1", "PlgFinalize e1", "PlgInitialize 1010 e2", "PlgFinalize e2"}));
}

// A legacy binding whose folder gets the current library is bound under the
// current names at the next reload.
TEST_F(WebFixture, LegacyFollowsTheFileFound)
{
    const std::string prefix = OwnPrefix();
    UsePrefix(prefix);
    ASSERT_EQ(Web().Initialize(nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_TRUE(Web().IsLegacy());
    const ScopedLink current(prefix + ".so", "uvn.so");
    EXPECT_EQ(Web().Invoke("Reload"), 0);
    EXPECT_FALSE(Web().IsLegacy());
    EXPECT_EQ(Web().Invoke("Sign"), 77);
    EXPECT_EQ(Calls(),
              (Lines{"PlgInitialize 0000 e1", "PlgSetProperty e1 Server=file:///blank", "PlgInvoke e1 Sign",
                     "P_Initialize 0000 e1", "P_SetProperty e1 Server=file:///blank", "P_Finalize e1"}));
}

// "Type" keeps a copy; traces name properties and methods, never values.
TEST_F(WebFixture, TypeAndTraces)
{
    ASSERT_EQ(Web().Initialize(nullptr, nullptr, nullptr, nullptr), 0);
    Web().SetProperty("TYPE", "application/x-test");
    EXPECT_STREQ(Web().TypeText(), "application/x-test");
    Web().SetProperty("Password", "s3cret-value");
    EXPECT_TRUE(m_trace.Contains("Web - SetProperty 'Password' ..."));
    EXPECT_TRUE(m_trace.Contains("Web - SetProperty 'Password' ... done"));
    EXPECT_FALSE(m_trace.Contains("s3cret-value"));
    EXPECT_TRUE(m_trace.Contains("Web - Initialize ... OK"));
    Web().Finalize();
    EXPECT_EQ(Web().TypeText(), nullptr);
    EXPECT_EQ(Web().Engine(), nullptr);
    EXPECT_EQ(Calls(), (Lines{"PlgInitialize 0000 e1", "PlgSetProperty e1 Server=file:///blank",
                              "PlgSetProperty e1 TYPE=application/x-test",
                              "PlgSetProperty e1 Password=s3cret-value", "PlgFinalize e1"}));
}
