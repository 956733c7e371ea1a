// The start of a deliverable other than the PKCS#11 module (the trace
// server): before it, protected configuration cannot be read and no trace
// is open; after it, both work, and the hooks handed down run in their
// place of the order.
#include "der/start/ComponentStart.h"

#include "der/crypto/Protect.h"
#include "foundation/config/CConfig.h"
#include "foundation/config/ConfigStatic.h"
#include "foundation/config/ConfigTestFiles.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/Trace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// The value of a key of a configuration file opened on its own.
std::string ValueOf(const std::string& path, const char* section, const char* key)
{
    CConfig config;
    if (config.Open(0, path.c_str()) != CKR_OK)
        return "<not opened>";
    char value[256];
    if (config.GetString(section, key, value, sizeof value, false) != CKR_OK)
        return "<missing>";
    return value;
}

// What the hook handed down saw when it ran.
struct HookView
{
    int runs = 0;
    bool protectionInstalled = false;
    bool traceOpen = true;
};
HookView g_hook;
std::string g_edbPath;
void (*g_writeEdb)() = nullptr;

void UpperLayerHook()
{
    ++g_hook.runs;
    g_writeEdb();
    g_hook.protectionInstalled = ValueOf(g_edbPath, "Cache", "Serial") == "0123456789";
    g_hook.traceOpen = TraceIsOn();
}

TEST(ComponentStartTest, InstallsProtectionAndTraceSettingsForTheTraceServer)
{
    ConfigFiles files;
    const std::string traceFile = files / "xtrace.log";
    files.Global("[Trace]\nxtrace=" + traceFile + "\n");
    files.Local("");
    g_edbPath = files / "cache.edb";
    WriteText(g_edbPath, "protected text");
    EXPECT_NE(ValueOf(g_edbPath, "Cache", "Serial"), "0123456789") << "no protection before the start";
    uint8_t block[64];
    EXPECT_EQ(ConfigStaticProtect("[S]\r\nK=1\r\n", 10, block, sizeof block), 0u);
    EXPECT_FALSE(TraceIsOn());

    // The hook handed down reads a protected configuration file as another
    // process of the installation wrote it.
    g_writeEdb = []
    {
        std::vector<char> text(4096, 0);
        std::strcpy(text.data(), "[Cache]\r\nSerial=0123456789\r\n");
        if (HelperProtectString(true, ".edb", text.data(), text.size()))
            WriteText(g_edbPath, text.data());
    };
    const std::string modulePath = files / "uvnxtrace.so";
    const ComponentHook hooks[] = {{"client", UpperLayerHook}};
    ComponentStart(ComponentIdentity{"xtrace", modulePath.c_str(), hooks, 1});

    EXPECT_STREQ(ProductIdentityPrefix(), "uvn") << "the identity of the file given";
    EXPECT_EQ(ValueOf(g_edbPath, "Cache", "Serial"), "0123456789");
    // The static configuration a program may carry can be written and read.
    const size_t length = ConfigStaticProtect("[S]\r\nK=1\r\n", 10, block, sizeof block);
    ASSERT_NE(length, 0u);
    size_t decodedLength = 0;
    std::vector<uint8_t> area(block, block + length);
    char* decoded = ConfigStaticDecode(area.data(), area.size(), &decodedLength);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(std::string(decoded, decodedLength), "[S]\r\nK=1\r\n");
    std::free(decoded);

    // The hook ran once, after the protection and before the trace start.
    EXPECT_EQ(g_hook.runs, 1);
    EXPECT_TRUE(g_hook.protectionInstalled);
    EXPECT_FALSE(g_hook.traceOpen);

    // The trace target of the component's own key, with the version trace.
    ASSERT_TRUE(TraceIsOn());
    TraceWrite("Test - after the start");
    TraceOpen(nullptr);
    const std::string traced = ReadText(traceFile);
    EXPECT_NE(traced.find("Helper - Loaded '"), std::string::npos) << traced;
    EXPECT_NE(traced.find("Test - after the start"), std::string::npos) << traced;
}

} // namespace
