// The built module with a simulated YubiKey through the real PC/SC stack
// (private pcscd with vpcd): OpenSC's pkcs11-tool lists the PIV objects,
// reads a data object's value (the card's bytes), generates an EC key in
// 9C as the security officer, writes a certificate for it, signs with it
// after the user's login (OpenSSL verifies), and initialises the token
// from a profile configuration of tests/data/piv.
#include "ProfilePIVSupport.h"

#include "cardsim/support/PcscModuleGroup.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>

#ifndef PIV_DATA_DIR
#define PIV_DATA_DIR "tests/data/piv"
#endif

namespace cardsim::test
{
namespace
{

const std::string kManagementKey = "0x010203040506070801020304050607080102030405060708";

Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A certificate for the public key (SubjectPublicKeyInfo DER), issued by a
// fresh CA key of OpenSSL's.
Bytes CertificateFor(const Bytes& publicKey)
{
    const unsigned char* p = publicKey.data();
    EVP_PKEY* subject = d2i_PUBKEY(nullptr, &p, static_cast<long>(publicKey.size()));
    const Bytes out = piv::IssuedCertificate(subject, "Generated in 9C", 9);
    EVP_PKEY_free(subject);
    return out;
}

class PivModuleThroughPcsc : public PcscModuleGroup
{
protected:
    void SetUp() override
    {
        std::ifstream data(std::string(PIV_DATA_DIR) + "/piv-profile.cfg");
        std::stringstream profile;
        profile << data.rdbuf();
        StartModuleTest(profile.str());
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_FALSE(profile.str().empty()) << PIV_DATA_DIR;
        m_card = std::make_unique<piv_test::PivBench>(piv_test::PivKind::YubiKey);
        cardsim::PivState& state = m_card->State();
        piv::Store(state, 0x5FC107, piv::CapabilityContainer(piv::DecimalCardNumber("5550001234")));
        const Bytes chuid = piv::CardHolderId(FromHex("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"));
        piv::Store(state, 0x5FC102, chuid);
        piv::Store(state, 0x5FC106, piv::SecurityObject(chuid));
        InsertCard(*m_card->card);
    }
    std::pair<int, std::string> Tool(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), {"--module", ModulePath()});
        return Peer("pkcs11-tool", arguments);
    }
    std::string File(const std::string& name) const { return m_config->Path(name); }

    std::unique_ptr<piv_test::PivBench> m_card;
};

TEST_F(PivModuleThroughPcsc, ListsGeneratesWritesSignsAndInitialises)
{
    cardsim::PivState& state = m_card->State();
    const auto [listCode, listing] = Tool({"-O"});
    ASSERT_EQ(listCode, 0) << listing;
    EXPECT_NE(listing.find("Card Capability Container"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Card Holder Unique Identifier"), std::string::npos) << listing;
    // Disagreement: pkcs11-tool reads CKA_OBJECT_ID as a DER OBJECT
    // IDENTIFIER (as PKCS#11 defines it) and shows "app_id: -1"; the PIV
    // profile gives the identifier as dotted text.
    const auto [infoCode, info] = Tool({"-L"});
    ASSERT_EQ(infoCode, 0) << info;
    // A YubiKey's serial number names the token (UseCardNumber is on for it).
    EXPECT_NE(info.find("serial num         : 12345678"), std::string::npos) << info;

    // A data object's value is the card's bytes, not the placeholder.
    const auto [readCode, readOutput] =
        Tool({"--read-object", "--type", "data", "--label", "Card Holder Unique Identifier", "--output-file",
              File("chuid.bin")});
    ASSERT_EQ(readCode, 0) << readOutput;
    EXPECT_EQ(ReadFile(File("chuid.bin")), state.objects[0x5FC102]);

    const auto [generateCode, generated] =
        Tool({"--login", "--login-type", "so", "--so-pin", kManagementKey, "--keypairgen", "--id", "9c",
              "--key-type", "EC:prime256v1"});
    ASSERT_EQ(generateCode, 0) << generated;
    ASSERT_NE(m_card->card->FindKey(0x9C), nullptr);
    EXPECT_FALSE(m_card->card->FindKey(0x9C)->IsRsa());

    // A new process lists the key once its certificate is on the card
    // (a PIV card gives a key's public part only when it makes the key):
    // the certificate is made for the public key the card holds.
    const Bytes publicKey = m_card->card->FindKey(0x9C)->PublicDer();
    const Bytes certificate = CertificateFor(publicKey);
    ASSERT_FALSE(certificate.empty());
    WriteFile(File("9c-cert.der"), certificate);
    const auto [writeCode, writeOutput] =
        Tool({"--login", "--login-type", "so", "--so-pin", kManagementKey, "--write-object",
              File("9c-cert.der"), "--type", "cert", "--id", "9c", "--label", "Generated in 9C"});
    ASSERT_EQ(writeCode, 0) << writeOutput;
    EXPECT_EQ(piv::StoredCertificate(state, 0x5FC10A), certificate);

    const Bytes data(32, 0x3C);
    WriteFile(File("in.bin"), data);
    const auto [signCode, signOutput] = Tool({"--login", "--pin", "123456", "--sign", "--id", "9c", "-m",
                                              "ECDSA-SHA256", "--signature-format", "openssl", "--input-file",
                                              File("in.bin"), "--output-file", File("sig.der")});
    ASSERT_EQ(signCode, 0) << signOutput;
    const Bytes signature = ReadFile(File("sig.der"));
    const unsigned char* p = publicKey.data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(publicKey.size()));
    ASSERT_NE(key, nullptr);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key), 1);
    EXPECT_EQ(EVP_DigestVerify(md, signature.data(), signature.size(), data.data(), data.size()), 1)
        << "OpenSSL verifies the card's signature";
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);

    // Token initialisation: the YubiKey reset with a new management key,
    // then the entries of [SmartCardProfile PIV Test].
    const std::string newKey = "0xA1A2A3A4A5A6A7A8B1B2B3B4B5B6B7B8C1C2C3C4C5C6C7C8";
    const auto [initCode, initOutput] = Tool({"--init-token", "--label", "PIV Test", "--so-pin", newKey});
    ASSERT_EQ(initCode, 0) << initOutput;
    EXPECT_EQ(state.resets, 1);
    EXPECT_EQ(ToHex(state.managementKey), newKey.substr(2));
    // The capability container of the configuration carries the driver's
    // serial number as the card number.
    const Bytes ccc = piv::Content(state, 0x5FC107);
    EXPECT_NE(ToHex(ccc).find("F015A000000116"
                              "0812345678FF"),
              std::string::npos)
        << ToHex(ccc);
    EXPECT_EQ(piv::Content(state, 0x5FC109), FromHex("0104496E6974FE00"));
    const auto [afterCode, after] = Tool({"-O"});
    ASSERT_EQ(afterCode, 0) << after;
    EXPECT_EQ(after.find("Generated in 9C"), std::string::npos)
        << "the reset removed the certificate: " << after;
}

} // namespace
} // namespace cardsim::test
