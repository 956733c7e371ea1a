// The URL rules of the network transfers: the scheme table, the host and
// its port, the object path, credentials and their masking.  The transfers
// themselves run against real servers (net-transfers.py).
#include "foundation/helper/Net.h"
#include "platform/LastError.h"

#include <gtest/gtest.h>

#include <string>

TEST(NetUrl, SchemesHostsPortsAndObjects)
{
    const struct
    {
        const char* url;
        NetService service;
        bool secure;
        const char* host;
        int port;
        const char* object;
    } cases[] = {
        {"http://example.org/a/b.bin", NetService::Http, false, "example.org", 80, "a/b.bin"},
        {"HTTPS://example.org:8443/a/b.bin", NetService::Http, true, "example.org", 8443, "a/b.bin"},
        {"ftp://files.example", NetService::Ftp, false, "files.example", 21, ""},
        {"ftps://files.example/x/y/z.bin", NetService::Ftp, true, "files.example", 21, "x/y/z.bin"},
        {"ldap://dir.example/cn=a,o=b?userCertificate;binary", NetService::Ldap, false, "dir.example", 389,
         "cn=a,o=b?userCertificate;binary"},
        // LDAP over TLS has its own port.
        {"ldaps://dir.example/o=b?cn", NetService::Ldap, true, "dir.example", 636, "o=b?cn"},
        // An IPv6 address keeps its brackets; its colons give no port.
        {"http://[::1]:8080/p", NetService::Http, false, "[::1]", 8080, "p"},
        {"http://[fe80::1]/p", NetService::Http, false, "[fe80::1]", 80, "p"},
        // The object keeps later colons and slashes.
        {"http://h:81/a:b//c", NetService::Http, false, "h", 81, "a:b//c"},
    };
    for (const auto& c : cases)
    {
        NetUrl url;
        ASSERT_TRUE(NetParseUrl(c.url, &url)) << c.url;
        EXPECT_EQ(url.service, c.service) << c.url;
        EXPECT_EQ(url.secure, c.secure) << c.url;
        EXPECT_EQ(url.host, c.host) << c.url;
        EXPECT_EQ(url.port, c.port) << c.url;
        EXPECT_EQ(url.object, c.object) << c.url;
        EXPECT_TRUE(url.user.empty()) << c.url;
    }
}

TEST(NetUrl, RefusedUrlsGiveInvalidData)
{
    for (const char* text : {"gopher://h/x", "file:///etc/passwd", "h/x", "http:/h/x", "http://h:0/x",
                             "http://h:70000/x", "http://h:8a/x", "http://h:/x", "http:///x"})
    {
        SetLastError(0);
        NetUrl url;
        EXPECT_FALSE(NetParseUrl(text, &url)) << text;
        EXPECT_EQ(GetLastError(), kNetErrorInvalidData) << text;
    }
}

TEST(NetUrl, CredentialsAreTakenAndMasked)
{
    NetUrl url;
    ASSERT_TRUE(NetParseUrl("ftp://anna:p@ss:w@127.0.0.1:2121/x/y.bin", &url));
    EXPECT_EQ(url.user, "anna");
    EXPECT_EQ(url.password, "p@ss:w");
    EXPECT_EQ(url.host, "127.0.0.1");
    EXPECT_EQ(url.port, 2121);
    EXPECT_EQ(NetMaskUrl("ftp://anna:p@ss:w@127.0.0.1:2121/x/y.bin"),
              "ftp://********@127.0.0.1:2121/x/y.bin");
    EXPECT_EQ(NetMaskUrl("http://h/a@b"), "http://h/a@b");
    EXPECT_EQ(NetMaskUrl("http://u@h"), "http://********@h");
}
