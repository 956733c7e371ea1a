// Text templates: the variables and their values (the system's own
// identities as oracles: the password database, uname, the clock), the
// failures that give no text, the tidying of empty values, and templates
// whose expansion would pass the 255 characters of the working buffer.
#include "platform/VersionInfo.h"
#include "plugin/PluginExpandText.h"
#include "plugin/support/PlgFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>

namespace
{

std::optional<std::string> Expand(const std::string& templateText)
{
    char* text = PluginExpandTextProperty(templateText.c_str());
    if (!text)
        return std::nullopt;
    std::string result = text;
    std::free(text);
    return result;
}

std::string Repeat(const std::string& text, size_t count)
{
    std::string all;
    for (size_t i = 0; i < count; ++i)
        all += text;
    return all;
}

// The version of our modules, dotted with the trailing ".0" parts dropped
// while longer than four characters.
std::string DottedVersion()
{
    std::string text = std::to_string(UVN_VERSION_MAJOR) + "." + std::to_string(UVN_VERSION_MINOR) + "." +
                       std::to_string(UVN_VERSION_PATCH) + "." + std::to_string(UVN_VERSION_BUILD);
    while (text.size() > 4 && text.size() >= 2 && text.compare(text.size() - 2, 2, ".0") == 0)
        text.resize(text.size() - 2);
    return text;
}

std::string UserName()
{
    const passwd* entry = getpwuid(getuid());
    return entry ? entry->pw_name : "";
}

const std::string kGuid = "{12345678-1234-1234-1234-123456789012}";

} // namespace

TEST(ExpandText, VariablesAndFailures)
{
    char number[16];
    std::snprintf(number, sizeof number, "%02u%02u%02u%02u", UVN_VERSION_MAJOR, UVN_VERSION_MINOR,
                  UVN_VERSION_PATCH, UVN_VERSION_BUILD);
    utsname system{};
    ASSERT_EQ(uname(&system), 0);
    const std::string product = UVN_VERSION_PRODUCT;
    struct Case
    {
        std::string templateText;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"{product-name} {version-string}", product + " " + DottedVersion()},
        {"{PRODUCT-NAME}/{Version-Number}", product + "/" + number},
        {"{system}", std::string(system.sysname) + " " + system.release + " " + system.machine},
        {"{username}", UserName()},
        {"{userid}", "S-1-22-1-" + std::to_string(getuid())},
        {"{userid:root}", "S-1-22-1-0"},
        {"{userid:no-such-account-here}", std::nullopt},
        // No variable at all, or a template longer than the buffer holds.
        {"no variable", std::nullopt},
        {"{space}" + std::string(248, 'a'), std::string(248, 'a')},
        {"{space}" + std::string(249, 'a'), std::nullopt},
        // Unknown names, the names of other templates and empty names fail
        // the whole template, wherever they stand.
        {"{slot}", std::nullopt},
        {"{product-name} {nosuch}", std::nullopt},
        {"{token-label}", std::nullopt},
        {"{}", std::nullopt},
        {"{a{space}b}", std::nullopt},
        // A GUID stops the expansion: it and the rest stay as they are.
        {"{product-name} " + kGuid + " {nosuch}", product + " " + kGuid + " {nosuch}"},
        // An open brace without its closing one is no variable.
        {"{space}x {product-name", "x {product-name"},
        // What empty values leave behind is tidied away.
        {"({empty})", ""},
        {"{space}", " "},
        {"[{empty}], {product-name}", product},
        {"a,{empty},b, ,c", "a,b,c"},
        {"{empty},{empty}", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.templateText);
        EXPECT_EQ(Expand(c.templateText), c.expected);
    }
}

TEST(ExpandText, TimeIsTheCurrentUtcTime)
{
    const time_t before = std::time(nullptr);
    const std::optional<std::string> text = Expand("{time}");
    const time_t after = std::time(nullptr);
    ASSERT_TRUE(text.has_value());
    ASSERT_EQ(text->size(), 15u);
    EXPECT_EQ(text->back(), 'Z');
    tm parts{};
    ASSERT_NE(strptime(text->c_str(), "%Y%m%d%H%M%S", &parts), nullptr);
    const time_t when = timegm(&parts);
    EXPECT_GE(when, before);
    EXPECT_LE(when, after);
}

// A replacement that would pass the end of the buffer cannot be made: the
// template gives no text, and the expansion ends rather than take up the
// same variable again (which would never end; the child process is stopped
// by its alarm then).
TEST(ExpandTextDeathTest, ExpansionPastTheBufferEnds)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // Each "{time}" of 6 characters becomes 15.
    struct Case
    {
        std::string templateText;
        bool expanded;
    };
    const Case cases[] = {
        {Repeat("{time}", 17), true},        // 255 characters exactly
        {Repeat("{time}", 17) + "x", false}, // one more
        {Repeat("{time}", 42), false},       // far more
        {"{product-name}" + Repeat("{time}", 40), false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.templateText);
        EXPECT_EXIT(
            {
                alarm(10);
                const std::optional<std::string> text = Expand(c.templateText);
                std::_Exit(text.has_value() == c.expanded && (!text || text->size() == 255) ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// The engine answers "ExpandText|" reads with the expansion, and a failed
// one with no text.
TEST_F(PlgHandleTest, ExpandTextReadsThroughTheEngine)
{
    EXPECT_STREQ(PlgGetProperty(m_handle, "ExpandText|{product-name} {version-string}"),
                 (std::string(UVN_VERSION_PRODUCT) + " " + DottedVersion()).c_str());
    HostTrace::Clear();
    EXPECT_STREQ(PlgGetProperty(m_handle, "ExpandText|{slot}"), "");
    EXPECT_TRUE(HostTrace::Has("Plg - GetProperty 'ExpandText|{slot}'='[null]'"));
}
