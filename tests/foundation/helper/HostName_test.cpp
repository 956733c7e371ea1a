/*
 * Checks host name resolution and the conversion of binary addresses to text. The expected address
 * of a name comes from the system's getent tool, since it depends on the machine, and address
 * texts are checked by a round trip through inet_pton.
 */
#include "foundation/helper/HostName.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <string>

namespace
{

// The first address the system resolver gives, as getent reports it.
std::string GetentFirst(const std::string& host)
{
    // Error output is dropped; a failure shows as no output line and gives an empty string.
    std::string command = "getent ahosts '" + host + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return {};
    char line[256] = "";
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    if (!got)
        return {};
    std::string text = line;
    // A line starts with the address, followed by more columns: "::1 STREAM localhost" gives
    // "::1".
    return text.substr(0, text.find_first_of(" \t\n"));
}

TEST(HostNameTest, ResolvesTheHostOfUrlsAndHostTexts)
{
    const std::string local = GetentFirst("localhost");
    ASSERT_FALSE(local.empty());
    // Scheme, port, path and the brackets of an IPv6 address are removed before the lookup:
    // "[::1]:8443" gives "::1".
    struct Case
    {
        const char* input;
        std::string expected;
    } cases[] = {
        {"https://localhost:8088/dialog/page.html", local},
        {"https://localhost:8088", local},
        {"localhost", local},
        {"localhost:443", local},
        {"http://localhost/path?q=1", local},
        {"127.0.0.1", "127.0.0.1"},
        {"ftp://10.1.2.3:21/file", "10.1.2.3"},
        {"[::1]:8443", "::1"},
        {"https://[::1]/", "::1"},
    };
    for (const Case& c : cases)
    {
        // The old content shows that the buffer is really written; on failure it must be emptied.
        char address[65] = "stale";
        EXPECT_TRUE(HelperResolveHost(c.input, address)) << c.input;
        EXPECT_EQ(address, c.expected) << c.input;
    }
}

TEST(HostNameTest, FailuresLeaveAnEmptyAddress)
{
    const std::string longHost = "https://" + std::string(256, 'a') + ".example";
    for (const char* input : {"host.invalid", "", "https://", longHost.c_str()})
    {
        char address[65] = "stale";
        EXPECT_FALSE(HelperResolveHost(input, address)) << input;
        EXPECT_STREQ(address, "") << input;
    }
    EXPECT_FALSE(HelperResolveHost(nullptr, nullptr));
}

TEST(HostNameTest, AddressTextMatchesInetPton)
{
    for (const char* text : {"0.0.0.0", "192.168.10.254", "255.255.255.255"})
    {
        in_addr v4{};
        ASSERT_EQ(inet_pton(AF_INET, text, &v4), 1);
        char buffer[64];
        EXPECT_STREQ(HelperAddressToText(AF_INET, &v4, buffer, sizeof buffer), text);
    }
    for (const char* text : {"::1", "fe80::1:2:3:4", "2001:db8::ff00:42:8329"})
    {
        in6_addr v6{};
        ASSERT_EQ(inet_pton(AF_INET6, text, &v6), 1);
        char buffer[64];
        EXPECT_STREQ(HelperAddressToText(AF_INET6, &v6, buffer, sizeof buffer), text);
    }
    in_addr v4{};
    char small[8] = "x";
    // The size passed is one less than the array.
    EXPECT_STREQ(HelperAddressToText(AF_INET, &v4, small, 7), ""); // "0.0.0.0" needs 8
    char buffer[64] = "x";
    // An unknown address family gives an empty text, not a null pointer.
    EXPECT_STREQ(HelperAddressToText(12345, &v4, buffer, sizeof buffer), "");
}

} // namespace
