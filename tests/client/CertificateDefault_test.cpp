// The token's default certificate on a soft token of our module: the mark
// is the SHA-1 thumbprint of the certificate (OpenSSL's the oracle) in the
// token's data object, whose value pkcs11-tool (another process) reads.
#include "client/CertificateIds.h"
#include "client/SoftTokens.h"
#include "der/x509/CertificateMaker.h"
#include "support/SoftTokenModule.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <sys/stat.h>

namespace
{

using certtest::Bytes;
using certtest::CertificateMaker;
using certtest::CertSpec;

constexpr time_t kNow = 1790000000; // 2026-09-21

// Two upper-case digits for each byte, 40 in all, the spelling in which the mark is stored. The
// buffer of three leaves room for the closing zero.
std::string Sha1Hex(const Bytes& der)
{
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(der.data(), der.size(), digest);
    std::string text;
    char pair[3];
    for (uint8_t byte : digest)
    {
        std::snprintf(pair, sizeof pair, "%02X", byte);
        text += pair;
    }
    return text;
}

// Gives each test a new soft token named "marked" and leaf certificates from one CA. What the
// client functions store is read back through a second program, so an error shared by writing and
// reading in our own code would still show.
class CertificateDefault : public SoftTokenModule
{
protected:
    CertificateDefault() : m_maker("/CN=Default Test CA", kNow) {}

    void SetUp() override
    {
        SoftTokenModule::SetUp();
        Start();
        // A failed assertion in SetUp keeps the test body from running, so no test works with a
        // slot number that was never filled in.
        ASSERT_EQ(HelperPkcs11CreateSoftToken(0, "marked", kSoftTokenRuleNotGiven, kSoftTokenRuleNotGiven,
                                              kSoftTokenRuleNotGiven, &m_slot),
                  CKR_OK);
    }
    Bytes Leaf(const std::string& subject)
    {
        CertSpec spec;
        spec.subject = subject;
        spec.notBefore = kNow - 86400;
        spec.notAfter = kNow + 365 * 86400;
        return m_maker.Make(spec);
    }
    // The data object's value as pkcs11-tool reads it.
    std::string ObjectValue()
    {
        // Finds the object by its empty label in the tool's listing, then takes the application
        // name between the quotes; 17 is the length of the text up to and including the opening
        // quote. That name selects the object for the actual read.
        const std::string objects = Peer("--slot " + std::to_string(m_slot) + " -O");
        const size_t at = objects.find("label:          ''");
        if (at == std::string::npos)
            return "(no object)";
        const size_t application = objects.find("application:    '", at) + 17;
        const std::string product =
            objects.substr(application, objects.find('\'', application) - application);
        const std::string file = m_folder / "value.bin";
        // Removes the output of an earlier call; otherwise a read that fails would return the
        // previous value.
        std::remove(file.c_str());
        Peer("--slot " + std::to_string(m_slot) + " --read-object --type data --application-label '" +
             product + "' --output-file " + file);
        return ReadText(file);
    }
    // A file that is replaced by a new one changes its inode, which makes a rewrite visible even
    // when the content stays equal.
    ino_t TokenFileInode()
    {
        struct stat status
        {
        };
        stat(Token("marked").c_str(), &status);
        return status.st_ino;
    }

    CertificateMaker m_maker;
    CK_SLOT_ID m_slot = 0;
};

TEST_F(CertificateDefault, SetGetAndRemoveTheMark)
{
    const Bytes first = Leaf("/CN=First");
    const Bytes second = Leaf("/CN=Second");
    char text[kCertificateKeyIdTextSize];
    // Without a mark the call returns false and still sets the text to an empty string.
    EXPECT_FALSE(CertificateGetDefault(m_slot, text));
    EXPECT_STREQ(text, "");

    ASSERT_TRUE(CertificateSetDefault(m_slot, first.data(), first.size())) << m_trace.All();
    ASSERT_TRUE(CertificateGetDefault(m_slot, text));
    EXPECT_EQ(Sha1Hex(first), text);
    EXPECT_TRUE(m_trace.Contains("Certificate - Default set for slot " + std::to_string(m_slot) + ": " +
                                 Sha1Hex(first)));
    // Two zero bytes, the 18 letters of the name, a zero, 40 digits and a zero make 62 bytes; the
    // value is filled up with zeros to 64.
    std::string expected = std::string(2, '\0') + "DefaultCertificate" + '\0' + Sha1Hex(first) + '\0';
    expected.resize(64, '\0');
    EXPECT_EQ(ObjectValue(), expected);

    // The work buffer may be null; the calls below pass one.
    EXPECT_TRUE(CertificateIsDefault(text, first.data(), first.size(), nullptr));
    // The comparison ignores case, so a thumbprint written in lower case still finds its
    // certificate.
    std::string lower = text;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    char work[kCertificateKeyIdTextSize];
    EXPECT_TRUE(CertificateIsDefault(lower.c_str(), first.data(), first.size(), work));
    EXPECT_FALSE(CertificateIsDefault(text, second.data(), second.size(), work));

    // The same again: false, and the token file is not rewritten.
    const ino_t before = TokenFileInode();
    EXPECT_FALSE(CertificateSetDefault(m_slot, first.data(), first.size()));
    EXPECT_EQ(TokenFileInode(), before);

    // A second certificate replaces the mark: the token has one default, not a list.
    ASSERT_TRUE(CertificateSetDefault(m_slot, second.data(), second.size()));
    ASSERT_TRUE(CertificateGetDefault(m_slot, text));
    EXPECT_EQ(Sha1Hex(second), text);

    // No certificate removes the mark; removing it twice writes nothing.
    ASSERT_TRUE(CertificateSetDefault(m_slot, nullptr, 0));
    EXPECT_FALSE(CertificateGetDefault(m_slot, text));
    EXPECT_TRUE(m_trace.Contains("Certificate - Default removed for slot " + std::to_string(m_slot)));
    // The object stays on the token with 64 zero bytes as its value; removing the mark doesn't
    // delete it.
    EXPECT_EQ(ObjectValue(), std::string(64, '\0'));
    EXPECT_FALSE(CertificateSetDefault(m_slot, nullptr, 0));
    // A certificate whose identifier cannot be made is no mark.
    const uint8_t empty = 0;
    EXPECT_FALSE(CertificateSetDefault(m_slot, &empty, 0));
}

} // namespace
