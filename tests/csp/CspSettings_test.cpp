// The provider settings: the Enable / Disable rule, the defaults, the
// algorithm and key-spec names, the key spec of OpenSSL-made certificates,
// the record loaded once and the provider registry.
#include "csp/CspSettings.h"

#include "csp/CertificateStoreAccess.h"

#include "der/x509/CertificateMaker.h"
#include "foundation/config/CConfig.h"
#include "foundation/helper/Pattern.h"
#include "platform/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Takes the place of the real program path, so that the Enable and Disable patterns are matched
// against a known name. snprintf cuts the text to the buffer and terminates it.
bool ProgramIsSigner(char* buffer, size_t size)
{
    std::snprintf(buffer, size, "/usr/bin/signer");
    return true;
}

// Keeps the replacement in force for its own lifetime. The destructor takes it out even when an
// assertion leaves the test early.
struct ProgramSeam
{
    ProgramSeam() { HelperSetProgramPathFunction(&ProgramIsSigner); }
    ~ProgramSeam() { HelperSetProgramPathFunction(nullptr); }
};

// The text holds the lines of the [CSP] section, each ending in a newline. EXPECT is used because
// ASSERT cannot stand in a function that returns a value.
bool EnabledWith(const std::string& text)
{
    CConfig config;
    const std::string content = "[CSP]\n" + text;
    EXPECT_EQ(config.OpenMemory(content.data(), content.size()), CKR_OK);
    return HelperCSPIsEnabled(config);
}

} // namespace

TEST(CspSettings, EnableAndDisableRules)
{
    ProgramSeam seam;
    // Enable=0 switches off even beside Disable=0. A pattern list in Enable admits only matching
    // programs, so other.exe shuts this one out. A match in Disable outweighs one in Enable, and
    // part of the name is enough: "sign" hits "signer". An empty Disable excludes nobody.
    const struct
    {
        const char* lines;
        bool enabled;
    } cases[] = {
        {"", true},
        {"Enable=0\nDisable=0\n", false},
        {"Disable=1\n", false},
        {"Enable=1\nDisable=0\n", true},
        {"Enable=other.exe;\n", false},
        {"Enable=signer;\nDisable=sign\n", false},
        {"Enable=signer;\nDisable=other\n", true},
        {"Disable=\n", true},
    };
    for (const auto& row : cases)
        EXPECT_EQ(EnabledWith(row.lines), row.enabled) << row.lines;
}

TEST(CspSettings, DefaultsApplyOnlyWithAConfiguration)
{
    CConfig config;
    // Only three settings are given; the other values checked below are defaults.
    const std::string content = "[CSP]\nOverwriteCertificate=0\nUniqueContainerName=0x12\n"
                                "CertificateStoreMode=other,4;*,7\n[General]\n";
    ASSERT_EQ(config.OpenMemory(content.data(), content.size()), CKR_OK);
    // Zeroed first, so a true or nonzero default must come from HelperCSPReadSettings.
    CspSettings settings{};
    HelperCSPReadSettings(config, settings);
    EXPECT_TRUE(settings.enabled);
    EXPECT_TRUE(settings.installCaCertificates);
    EXPECT_FALSE(settings.overwriteCertificates);
    EXPECT_TRUE(settings.restrictNonRepudiation);
    EXPECT_EQ(settings.uniqueContainerNameMode, 0x12u);
    // Of "other,4;*,7" the first entry does not fit the test program, so the wildcard's 7 applies.
    EXPECT_EQ(settings.certificateStoreMode, 7u);
    EXPECT_EQ(settings.taskbarAccessMode, 3u);
    // No provider library beside the test program.
    EXPECT_STREQ(settings.providerName, "Microsoft Base Smart Card Crypto Provider");
    EXPECT_STREQ(settings.friendlyNameTemplate, "%subject.2.5.4.3% (%issuer.2.5.4.3%)");
}

TEST(CspSettings, AlgorithmNames)
{
    // The short name drops the "AT_" or "CALG_" prefix. Unknown values become hexadecimal text in
    // both forms, and 0x10000 shows that they are not cut to 16 bits.
    const struct
    {
        uint32_t value;
        const char* name;
        const char* shortName;
    } cases[] = {
        {0x1234, "0x1234", "0x1234"}, {2, "AT_SIGNATURE", "SIGNATURE"}, {0x6610, "CALG_AES_256", "AES_256"},
        {0, "NONE", "NONE"},          {0xAA05, "CALG_ECDH", "ECDH"},    {0x10000, "0x10000", "0x10000"},
    };
    for (const auto& row : cases)
    {
        EXPECT_STREQ(HelperCSPAlgorithmName(row.value), row.name);
        EXPECT_STREQ(HelperCSPAlgorithmShortName(row.value), row.shortName);
    }
}

TEST(CspSettings, UnknownNamesAreKeptPerThread)
{
    // The pointer is kept while another thread formats its own unknown value; with one shared
    // buffer it would read "0x2222" afterwards.
    const char* mine = HelperCSPAlgorithmName(0x1111);
    std::string other;
    // The name is copied into a string inside the thread, because its storage may end with the
    // thread. The join has to come before other is read.
    std::thread([&] { other = HelperCSPAlgorithmName(0x2222); }).join();
    EXPECT_STREQ(mine, "0x1111");
    EXPECT_EQ(other, "0x2222");
}

TEST(CspSettings, KeySpecsOfCertificates)
{
    certtest::CertificateMaker maker("/CN=Spec CA", std::time(nullptr));
    const time_t now = std::time(nullptr);
    // Makes the DER of a certificate with the wanted key and usage. Without a curve the maker's
    // own key stays, RSA or P-256 as the flag says. With a curve the finished certificate gets a
    // new public key and a new signature.
    auto make = [&](const char* curve, const char* usage, bool rsa)
    {
        EVP_PKEY* key = curve ? EVP_EC_gen(curve) : nullptr;
        certtest::CertSpec spec;
        spec.subject = "/CN=Key";
        spec.notBefore = now - 100;
        spec.notAfter = now + 86400;
        spec.rsa = rsa;
        if (usage)
            spec.extensions = {{"keyUsage", usage}};
        certtest::Bytes der = maker.Make(spec);
        if (key)
        {
            // The same certificate with the curve's key.
            const unsigned char* at = der.data();
            X509* cert = d2i_X509(nullptr, &at, long(der.size()));
            // The certificate takes its own reference, so key is still freed separately below.
            X509_set_pubkey(cert, key);
            // A throwaway key signs, so the certificate no longer verifies against the maker's CA;
            // the key spec is expected regardless. Signing again also encodes the signed part
            // anew, with the replaced key.
            EVP_PKEY* signer = EVP_EC_gen("P-256");
            X509_sign(cert, signer, EVP_sha256());
            unsigned char* out = nullptr;
            const int n = i2d_X509(cert, &out);
            der.assign(out, out + n);
            OPENSSL_free(out);
            X509_free(cert);
            EVP_PKEY_free(signer);
            EVP_PKEY_free(key);
        }
        return der;
    };
    // The usage picks the group and the key picks the member: RSA gives 1 for encipherment and 2
    // for signing, P-256 and P-384 signing give 3 and 4, key agreement on P-384 and P-521 gives 7
    // and 8. P-224 has no key spec and yields 0.
    const struct
    {
        const char* curve;
        const char* usage;
        bool rsa;
        DWORD spec;
    } cases[] = {
        {"P-224", "digitalSignature", false, 0}, {"P-384", "keyAgreement", false, 7},
        {"P-384", "digitalSignature", false, 4}, {nullptr, "digitalSignature", false, 3},
        {nullptr, "nonRepudiation", true, 2},    {nullptr, "keyEncipherment", true, 1},
        {"P-521", "keyAgreement", false, 8},
    };
    for (const auto& row : cases)
    {
        const certtest::Bytes der = make(row.curve, row.usage, row.rsa);
        EXPECT_EQ(HelperCSPKeySpecFromCertificate(der.data(), der.size()), row.spec) << (row.curve ? row.curve
                                                                                         : row.rsa ? "RSA"
                                                                                                   : "P-256")
                                                                                     << " " << row.usage;
    }
    // The maker's CA certificate must yield 0, meaning no key spec.
    const certtest::Bytes ca = maker.CaDer();
    EXPECT_EQ(HelperCSPKeySpecFromCertificate(ca.data(), ca.size()), 0u);
}

TEST(CspSettings, KeySpecsOfAlgorithms)
{
    // The numbers agree with those for certificates: ECDSA with 384 bits is 4, ECDH with 521 bits
    // is 8. A curve size without a key spec and a cipher such as AES give 0.
    const struct
    {
        ALG_ID algorithm;
        uint64_t bits;
        DWORD spec;
    } cases[] = {{CALG_RSA_KEYX, 2048, 1}, {CALG_RSA_SIGN, 1024, 2}, {CALG_ECDSA, 384, 4},
                 {CALG_ECDH, 521, 8},      {CALG_ECDSA, 224, 0},     {CALG_AES_128, 128, 0}};
    for (const auto& row : cases)
        EXPECT_EQ(HelperCSPKeySpecFromAlgorithm(row.algorithm, row.bits), row.spec) << row.algorithm;
}

// The only test of this program that loads the process's record: the first
// load, from several threads at once, reads the configuration once for all.
TEST(CspSettings, TheRecordIsLoadedOnceForEveryThread)
{
    ScopedTempFolder folder;
    ScopedEnvironment environment;
    const std::string path = folder.Path() + "/global.cfg";
    {
        std::FILE* file = std::fopen(path.c_str(), "w");
        std::fputs("[CSP]\nName=Test Provider\nListExtra=Other Provider\n", file);
        std::fclose(file);
    }
    // Both variables must be set before the first HelperCSPGetSettings call, since the record is
    // not read again later. The registry one also keeps the registrations below inside the
    // temporary folder.
    environment.Set("UVN_CONFIG_GLOBAL", path);
    environment.Set("UVN_REGISTRY", folder.Path());
    // Sized in advance, so each thread writes to its own slots without a lock and no vector of
    // results is reallocated meanwhile.
    std::vector<const CspSettings*> seen(8, nullptr);
    std::vector<std::string> names(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back(
            [&, i]
            {
                // The index is captured by value; by reference the threads would share the
                // changing loop variable.
                seen[i] = &HelperCSPGetSettings();
                names[i] = seen[i]->providerName;
            });
    for (std::thread& thread : threads)
        thread.join();
    for (size_t i = 0; i < seen.size(); ++i)
    {
        // Equal addresses show that all threads got the same record, not equal copies.
        EXPECT_EQ(seen[i], seen[0]);
        EXPECT_EQ(names[i], "Test Provider");
    }
    EXPECT_TRUE(seen[0]->loaded);
    char list[256];
    ASSERT_TRUE(HelperCSPGetProviderList(list));
    // The provider's own name comes first, followed by the ListExtra text after a semicolon.
    EXPECT_STREQ(list, "Test Provider;Other Provider");
    // The provider registry of the machine's hive.
    EXPECT_FALSE(HelperCSPIsProviderInstalled("Test Provider"));
    ASSERT_TRUE(HelperCSPRegisterProvider("Test Provider", (folder.Path() + "/missing.so").c_str(), 1));
    EXPECT_FALSE(HelperCSPIsProviderInstalled("Test Provider")) << "an image path that names no file";
    // Registering again under the same name replaces both the path and the type, 1 by 24. The
    // configuration file serves as the image, as the check only needs a path that exists.
    ASSERT_TRUE(HelperCSPRegisterProvider("Test Provider", path.c_str(), 24));
    EXPECT_TRUE(HelperCSPIsProviderInstalled("Test Provider"));
    EXPECT_EQ(HelperCSPGetProviderType("Test Provider"), 24u);
    // An unregistered name gives type 0.
    EXPECT_EQ(HelperCSPGetProviderType("Nobody's Provider"), 0u);
}
