// The engine's "Certificate" names by its thumbprint a certificate that no
// token holds but a card cache file remembers; what a page may then read of
// it follows its access level.  OpenSSL makes the certificate and is the
// oracle of its thumbprint.
#include "client/CardCacheFiles.h"
#include "der/asn1/DerTestSupport.h"
#include "platform/support/TestEnvironment.h"
#include "plugin/PlgApi.h"
#include "plugin/support/PlgFixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace
{

using Bytes = std::vector<uint8_t>;
using dertest::MustRun;

// The n-th ";" field of an information line.
std::string Field(const std::string& line, size_t n)
{
    // Counts from 0 and steps past n separators: for "a;b;c" and n = 1, start becomes 2 and the
    // result is "b". A line with fewer than n separators gives an empty string.
    size_t start = 0;
    for (size_t i = 0; i < n && start != std::string::npos; ++i)
        start = line.find(';', start) == std::string::npos ? std::string::npos : line.find(';', start) + 1;
    if (start == std::string::npos)
        return {};
    // For the last field find gives npos; the count is then larger than what is left, and substr
    // stops at the end of the line.
    return line.substr(start, line.find(';', start) - start);
}

// Each test gets a new certificate whose only trace on the machine is a card cache file in a
// temporary folder. SetUp takes the expected thumbprint and Base64 text from openssl, and InfoFor
// runs one page's whole session against them.
class PlgCachedCertificate : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ConfigureModule(m_settings);
        m_settings["AllowedServers/https://shop.example"] = "2";
        m_settings["Plugin/Audit"] = "1," + m_audit;
        // Must come before HelperWriteCacheFile below, so that the entry is written under the
        // temporary folder and not the user's own cache.
        m_environment.Set("XDG_CACHE_HOME", m_folder / "cache");
        const std::string pem = m_folder / "card.pem";
        MustRun("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + (m_folder / "card.key") + " -out " +
                pem + " -days 30 -subj '/CN=Cached Card Holder/O=Cache Test'");
        MustRun("openssl x509 -in " + pem + " -outform DER -out " + (m_folder / "card.der"));
        std::ifstream in(m_folder / "card.der", std::ios::binary);
        m_der.assign(std::istreambuf_iterator<char>(in), {});
        // The label before '=' holds hex digits too, so only the part after it is read. Dropping
        // the colons turns 20 bytes into 40 digits.
        std::string print = MustRun("openssl x509 -in " + pem + " -noout -fingerprint -sha1");
        for (char c : print.substr(print.find('=') + 1))
            if (std::isxdigit(static_cast<unsigned char>(c)))
                m_thumbprint += c;
        // -A keeps the Base64 on one line without a line feed, which the ends_with comparison in
        // the test relies on.
        m_base64 = MustRun("openssl base64 -A -in " + (m_folder / "card.der"));
        ASSERT_EQ(m_thumbprint.size(), 40u);
        ASSERT_TRUE(HelperWriteCacheFile("uvn - CSP", "absent card", "Reader 9", 2, "Card", "998877", 8,
                                         m_der.data(), m_der.size()));
        HostTrace::Start();
    }
    void TearDown() override { HostTrace::Stop(); }

    // The engine of a page: "Certificate" set to the thumbprint, then
    // "CertificateInfo" read.
    std::string InfoFor(const char* page)
    {
        void* handle = nullptr;
        EXPECT_EQ(PlgInitialize(nullptr, nullptr, nullptr, nullptr, &handle), 1);
        // The origin goes first, as the access level of the later calls depends on it.
        PlgSetProperty(handle, "Server", page);
        PlgSetProperty(handle, "Certificate", m_thumbprint.c_str());
        const char* info = PlgGetProperty(handle, "CertificateInfo");
        // Copied before PlgFinalize ends the engine that gave the text; a null answer becomes an
        // empty string as well.
        const std::string text = info ? info : "";
        PlgFinalize(handle);
        return text;
    }

    GlobalSettings m_settings;
    ScopedTempFolder m_folder;
    ScopedEnvironment m_environment;
    // Initialised from m_folder, so it has to stay declared after it.
    const std::string m_audit = m_folder / "audit.txt";
    Bytes m_der;
    std::string m_thumbprint, m_base64;
};

TEST_F(PlgCachedCertificate, AListedPageReadsTheCachedCertificateAnUnlistedOneIsRefused)
{
    const std::string info = InfoFor("https://shop.example/pay");
    EXPECT_FALSE(HostTrace::Has("PlgSigner - Certificate not found")) << HostTrace::Text();
    ASSERT_FALSE(info.empty()) << HostTrace::Text();
    EXPECT_TRUE(info.ends_with(m_base64)) << info;
    // The subject field is the name as openssl prints it with numeric ids.
    std::string subject = MustRun("openssl x509 -in " + (m_folder / "card.pem") +
                                  " -noout -subject -nameopt oid,sep_comma_plus_space,utf8");
    // Cuts at the first '=' only, since the name itself contains more of them.
    subject = subject.substr(subject.find('=') + 1);
    subject.erase(subject.find_last_not_of("\r\n") + 1);
    EXPECT_EQ(Field(info, 4), subject) << info;

    HostTrace::Clear();
    EXPECT_EQ(InfoFor("https://unlisted.example/"), "");
    // Setting the name is allowed even for the unlisted page; the refusal comes at the read, and
    // the audit file must show both outcomes.
    EXPECT_FALSE(HostTrace::Has("Plg - SetProperty 'Certificate' BLOCKED")) << HostTrace::Text();
    EXPECT_TRUE(HostTrace::Has("Plg - GetProperty 'CertificateInfo' BLOCKED")) << HostTrace::Text();
    std::ifstream in(m_audit);
    const std::string audit((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(audit.find(" https://unlisted.example,SetProperty,Certificate,ALLOWED"), std::string::npos)
        << audit;
    EXPECT_NE(audit.find(" https://unlisted.example,GetProperty,CertificateInfo,BLOCKED"), std::string::npos)
        << audit;
}

} // namespace
