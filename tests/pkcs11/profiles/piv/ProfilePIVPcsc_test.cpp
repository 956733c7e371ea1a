// The PIV profile and independent PIV clients on one simulated YubiKey
// through the real PC/SC stack (private pcscd with vpcd).  Our profile
// writes a gzip'ed certificate (71 01 01) that yubico-piv-tool and OpenSC's
// PIV-II driver read back equal; keys and certificates that
// yubico-piv-tool generates and imports appear in our listing with the
// right CKA_ID and usage.
#include "ProfilePIVSupport.h"

#include "cardsim/Tool.h"
#include "cardsim/VpcdBridge.h"
#include "cardsim/support/PcscGroup.h"
#include "pkcs11/readers/CReaderPCSC.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>

namespace cardsim::test
{
namespace
{

using piv_test::ListCertificates;
using piv_test::ListPrivateKeys;
using piv_test::PivBench;
using piv_test::PivConfiguration;

// The DER of the first certificate in a PEM file; empty when there is none.
Bytes PemCertificate(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr)
        return {};
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    return piv::TakeCertificateDer(cert);
}

// A certificate for the public key in the PEM file, issued by a fresh CA
// key of OpenSSL's, written as PEM.
bool IssueCertificate(const std::string& publicPem, const std::string& commonName, const std::string& out)
{
    FILE* in = std::fopen(publicPem.c_str(), "r");
    if (in == nullptr)
        return false;
    EVP_PKEY* subject = PEM_read_PUBKEY(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    const Bytes der = piv::IssuedCertificate(subject, commonName, 42);
    EVP_PKEY_free(subject);
    const unsigned char* p = der.data();
    X509* cert = der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    FILE* file = cert != nullptr ? std::fopen(out.c_str(), "w") : nullptr;
    const bool ok = file != nullptr && PEM_write_X509(file, cert) == 1;
    if (file != nullptr)
        std::fclose(file);
    X509_free(cert);
    return ok;
}

Bytes FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ProfilePivThroughPcsc : public PcscGroup
{
protected:
    void SetUp() override
    {
        PcscGroup::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_bench = std::make_unique<PivBench>(piv_test::PivKind::YubiKey);
        m_bench->card->PowerOff();
        m_bridge = std::make_unique<VpcdBridge>(*m_bench->card, s_pcscd->Port(0));
        ASSERT_TRUE(m_bridge->Insert());
        ASSERT_TRUE(WaitFor([&] { return m_bench->card->Powered(); })) << s_pcscd->Log();
    }
    void TearDown() override
    {
        m_profile.reset();
        m_driver.reset();
        m_reader.reset();
        m_bridge.reset();
        if (s_pcscd)
            WaitFor(
                []
                {
                    CReaderPCSC probe(s_pcscd->ReaderName(0).c_str());
                    return !(probe.Initialize() && probe.IsCardPresent());
                });
    }

    // Our driver and profile over a PC/SC connection, loaded as the
    // handler loads them.
    void Open()
    {
        m_reader = std::make_unique<CReaderPCSC>(s_pcscd->ReaderName(0).c_str());
        ASSERT_TRUE(m_reader->Initialize());
        ASSERT_TRUE(WaitFor([&] { return m_reader->IsCardPresent(); })) << s_pcscd->Log();
        ASSERT_TRUE(m_reader->BeginSession());
        uint8_t atr[64];
        uint64_t atrLength = sizeof atr;
        ASSERT_EQ(m_reader->Open(atr, &atrLength, nullptr, 0), CKR_OK);
        m_driver.reset(static_cast<CCardPIV*>(CreateCardYubiKey(m_reader.get(), atr, atrLength).release()));
        m_driver->Initialize(atr, atrLength);
        m_profile.reset(static_cast<CProfilePIV*>(MakeProfilePIV(m_driver.get(), &m_cache, nullptr, 0, 0)));
        ASSERT_NE(m_profile, nullptr);
        m_profile->SelectApplication(nullptr);
        ASSERT_EQ(m_profile->Initialize(), CKR_OK);
    }
    // Gives the card back to the other clients.
    void Close()
    {
        m_profile.reset();
        m_driver.reset();
        if (m_reader)
        {
            m_reader->EndSession();
            m_reader->Close();
        }
        m_reader.reset();
    }
    std::pair<int, std::string> Piv(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), {"-r", s_pcscd->ReaderName(0)});
        return RunTool("yubico-piv-tool", arguments, 30000);
    }

    std::unique_ptr<PivBench> m_bench;
    std::unique_ptr<VpcdBridge> m_bridge;
    std::unique_ptr<CReaderPCSC> m_reader;
    std::unique_ptr<CCardPIV> m_driver;
    std::unique_ptr<CProfilePIV> m_profile;
    profile_test::FakeCache m_cache;
};

TEST_F(ProfilePivThroughPcsc, PeersReadTheCompressedCertificateWeWrote)
{
    if (!ToolInstalled("yubico-piv-tool") || !ToolInstalled("pkcs11-tool"))
        GTEST_SKIP() << "yubico-piv-tool or opensc is not installed";
    PivConfiguration configuration;
    cardsim::PivState& state = m_bench->State();
    piv::Store(state, 0x5FC107, piv::CapabilityContainer(piv::DecimalCardNumber("4711000042")));
    const Bytes chuid = piv::CardHolderId(FromHex("0123456789ABCDEF0123456789ABCDEF"));
    piv::Store(state, 0x5FC102, chuid);
    piv::Store(state, 0x5FC106, piv::SecurityObject(chuid));
    Key& key = m_bench->card->AddKey(Key::GenerateRsa(0x9A, 2048, kUsageSign, piv::kPin));
    EVP_PKEY* pair = key.DupPair();
    const Bytes certificate = piv::SelfSignedCertificate(pair, "Written by the profile", 500);
    EVP_PKEY_free(pair);

    ASSERT_NO_FATAL_FAILURE(Open());
    PinRecord so = PivBench::ManagementKey();
    const uint8_t slot = 0x9A;
    const ProfileBytes id{1, &slot};
    const ProfileBytes value{certificate.size(), certificate.data()};
    CardPath path;
    ASSERT_EQ(m_profile->CreateCertificate(0, nullptr, &id, &value, 0, &so, &path), CKR_OK);
    Close();
    const Bytes stored = piv::Content(state, 0x5FC105);
    ASSERT_NE(ToHex(stored).find("710101FE00"), std::string::npos) << ToHex(stored);

    const std::string folder = s_pcscd->Folder();
    const auto [statusCode, status] = Piv({"-a", "status"});
    EXPECT_EQ(statusCode, 0) << status;
    EXPECT_NE(status.find("Slot 9a"), std::string::npos) << status;
    EXPECT_NE(status.find("CCC:\tf015a000000116104711000042"), std::string::npos) << status;
    // Disagreement: yubico-piv-tool 2.2.0 (Debian 12) reads no compressed
    // certificate (71 01 01): it reports "Invalid cert data" for the slot
    // and fails read-certificate, where OpenSC and our profile inflate it.
    // Newer releases of the tool inflate it; the check follows the tool.
    const auto [readCode, readOutput] = Piv({"-a", "read-certificate", "-s", "9a", "-o", folder + "/9a.pem"});
    if (readCode == 0)
        EXPECT_EQ(PemCertificate(folder + "/9a.pem"), certificate) << "yubico-piv-tool inflates it";
    else
    {
        EXPECT_NE(status.find("Invalid cert data"), std::string::npos) << status;
        RecordProperty("disagreement", "yubico-piv-tool does not inflate 71 01 01 certificates");
    }

    setenv("OPENSC_CONF", OpenscConf().c_str(), 1);
    const auto [openscCode, openscOutput] =
        RunTool("pkcs11-tool",
                {"--module", "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so", "--read-object", "--type", "cert",
                 "--id", "01", "--output-file", folder + "/9a-opensc.der"},
                30000);
    ASSERT_EQ(openscCode, 0) << openscOutput;
    EXPECT_EQ(FileBytes(folder + "/9a-opensc.der"), certificate) << "OpenSC's PIV-II driver inflates it";

    // And our profile reads it back inflated.
    ASSERT_NO_FATAL_FAILURE(Open());
    const auto certificates = ListCertificates(*m_profile);
    ASSERT_EQ(certificates.size(), 1u);
    EXPECT_EQ(certificates[0].value, certificate);
    Close();

    // Written uncompressed (71 01 00), yubico-piv-tool reads it equal too.
    configuration.Global("CompressCertificate=no\n");
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(m_profile->CreateCertificate(0, nullptr, &id, &value, 0, &so, &path), CKR_OK);
    Close();
    ASSERT_NE(ToHex(piv::Content(state, 0x5FC105)).find("710100FE00"), std::string::npos);
    const auto [plainCode, plainOutput] =
        Piv({"-a", "read-certificate", "-s", "9a", "-o", folder + "/9a-plain.pem"});
    ASSERT_EQ(plainCode, 0) << plainOutput;
    EXPECT_EQ(PemCertificate(folder + "/9a-plain.pem"), certificate);
}

TEST_F(ProfilePivThroughPcsc, KeysAndCertificatesOfYubicoPivToolAreListed)
{
    if (!ToolInstalled("yubico-piv-tool"))
        GTEST_SKIP() << "yubico-piv-tool is not installed";
    PivConfiguration configuration;
    const std::string folder = s_pcscd->Folder();
    // An EC key generated in 9c and an RSA key in 9d, each with a
    // certificate of OpenSSL's for the public key the tool wrote
    // (selfsign-certificate of yubico-piv-tool 2.2 fails after VERIFY
    // without sending the card any further command).
    for (const auto& [slot, algorithm] :
         {std::pair<std::string, std::string>{"9c", "ECCP256"}, {"9d", "RSA2048"}})
    {
        const std::string publicFile = folder + "/" + slot + "-public.pem";
        const auto [generateCode, generated] =
            Piv({"-a", "generate", "-s", slot, "-A", algorithm, "-o", publicFile});
        ASSERT_EQ(generateCode, 0) << generated;
        ASSERT_TRUE(IssueCertificate(publicFile, "yubico " + slot, folder + "/" + slot + "-cert.pem"));
        const auto [importCode, importOutput] =
            Piv({"-a", "import-certificate", "-s", slot, "-i", folder + "/" + slot + "-cert.pem"});
        ASSERT_EQ(importCode, 0) << importOutput;
    }
    // The tool signs with the generated EC key and checks it against the
    // certificate.
    const auto [testCode, testOutput] = Piv({"-a", "verify-pin", "-P", "123456", "-a", "test-signature", "-s",
                                             "9c", "-i", folder + "/9c-cert.pem"});
    EXPECT_EQ(testCode, 0) << testOutput;

    ASSERT_NO_FATAL_FAILURE(Open());
    const auto certificates = ListCertificates(*m_profile);
    ASSERT_EQ(certificates.size(), 2u);
    EXPECT_EQ(certificates[0].label, "X.509 Certificate for Digital Signature");
    EXPECT_EQ(certificates[0].id, Bytes{0x9C});
    EXPECT_EQ(certificates[0].value, PemCertificate(folder + "/9c-cert.pem"));
    EXPECT_EQ(certificates[1].id, Bytes{0x9D});
    const auto keys = ListPrivateKeys(*m_profile);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].id, Bytes{0x9C});
    EXPECT_EQ(keys[0].keyType, static_cast<uint64_t>(CKK_EC));
    // The digital signature slot signs (EC keys sign and derive, the slot
    // only signs); the key management slot decrypts, signs and unwraps.
    EXPECT_EQ(keys[0].flags & 0xFC000000u, 0x08000000u);
    EXPECT_EQ(keys[1].id, Bytes{0x9D});
    EXPECT_EQ(keys[1].keyType, static_cast<uint64_t>(CKK_RSA));
    EXPECT_EQ(keys[1].flags & 0xFC000000u, 0x3C000000u);
    Close();
}

} // namespace
} // namespace cardsim::test
