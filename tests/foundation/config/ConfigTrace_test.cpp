// Tracing switched on by the configuration: TraceStart reads [Trace] and
// [Trace Call] of the local and global configuration files.
#include "foundation/trace/Trace.h"

#include "foundation/config/ConfigTestFiles.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// gtest runs TearDown before the fixture's members are destroyed, so the trace is closed while the
// configuration folder still exists.
class ConfigTraceTest : public ::testing::Test
{
protected:
    ConfigFiles files;

    void TearDown() override { TraceOpen(nullptr); }
};

TEST_F(ConfigTraceTest, ComponentTargetFromTheLocalConfiguration)
{
    const std::string target = files / "pkcs11.txt";
    const std::string fallback = files / "file.txt";
    // Both files have a [Trace] section. The component's own key in the local file wins for
    // pkcs11, although the global File key would apply to it too.
    files.Global("[Trace]\nFile=" + fallback + "\n");
    files.Local("[Trace]\npkcs11=" + target + "\n");
    TraceStart("pkcs11");
    TraceWrite("Test - to the component file %d", 1);
    TraceStart("Admin"); // no key of its own: [Trace] File of the global file
    TraceWrite("Test - to the common file %d", 2);
    TraceOpen(nullptr);
    EXPECT_NE(ReadText(target).find("Test - to the component file 1\r\n"), std::string::npos)
        << ReadText(target);
    // The second TraceStart replaced the target of the first, so the common line must not reach
    // the component file.
    EXPECT_EQ(ReadText(target).find("common"), std::string::npos);
    EXPECT_NE(ReadText(fallback).find("Test - to the common file 2\r\n"), std::string::npos)
        << ReadText(fallback);
}

TEST_F(ConfigTraceTest, CallTraceFromTheGlobalConfiguration)
{
    const std::string target = files / "calls.txt";
    files.Global("[Trace Call]\npkcs11=" + target + "\n");
    files.Local("");
    TraceStart("pkcs11");
    TraceWrite("Test - between calls");
    // One call lets just the next line through: the entry line is written and the line after it is
    // dropped, until the second call admits the result line.
    TraceAllowOneLine();
    TraceWrite("Test - entry line");
    TraceWrite("Test - inside the call");
    TraceAllowOneLine();
    TraceWrite("Test - result line");
    TraceOpen(nullptr);
    const std::string text = ReadText(target);
    EXPECT_NE(text.find("Test - entry line\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Test - result line\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("between"), std::string::npos) << text;
    EXPECT_EQ(text.find("inside"), std::string::npos) << text;
}

TEST_F(ConfigTraceTest, NothingConfiguredNothingTraced)
{
    // The key has the right name but stands in a section that tracing does not read.
    files.Global("[Other]\npkcs11=x.txt\n");
    files.Local("");
    // Both outputs start with wrong values, so the checks show that they are reset even when the
    // result is false.
    char target[260] = "junk";
    bool callTrace = true;
    EXPECT_FALSE(TraceReadSettings("pkcs11", target, sizeof target, &callTrace));
    EXPECT_STREQ(target, "");
    EXPECT_FALSE(callTrace);
}

} // namespace
