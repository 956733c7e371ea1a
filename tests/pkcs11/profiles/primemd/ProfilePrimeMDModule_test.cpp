// The built module with the simulated IDPrime MD card and its minidriver
// files (tests/data/gemplus/idprime-md-files.txt; the card cardsim_server
// --family idprime-md gemplus/idprime-md-files.txt serves) through the real
// PC/SC stack (private pcscd with vpcd): pkcs11-tool lists the containers,
// the certificate and the data objects, signs with the container key after
// PIN1 (OpenSSL verifies with the certificate) and runs the client checks
// of a card slot.  OpenSC's idprime driver reads the same card in the same
// reader.
//
// Where OpenSC 0.23 and our module differ (recorded, not changed):
// - CKA_ID: OpenSC numbers the certificates it finds in the file list
//   (0001), our profile takes the id from the container name (the Base64
//   text behind "Vexlo-1-": A0 A1 ... B3).
// - OpenSC lists a key only where the file list has its certificate: the
//   signature key of container 1, which has none, is not listed.
// - OpenSC addresses the key of mscp\kxc00 as 0x56 (MSE 84 01 56), the key
//   map says 0x01; it verifies the PIN as typed ("1234", 4 bytes) where the
//   key-map variant keeps PINs padded to 16 bytes; and it wants PSO HASH to
//   answer the hash back.  So it makes no signature on this card.
// - OpenSC reads only the compressed form of a certificate file.
// - OpenSC looks for EF(DIR) 2F00 and a PKCS#15 ODF 3F00 5015 5031, which
//   the card does not have ("file not found").
#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/gemplus/GemplusCards.h"
#include "cardsim/support/PcscModuleGroup.h"
#include "pkcs11/profiles/ModuleFileTools.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace cardsim::test::primemd_module
{
namespace
{

const char* kContainerId = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3";

// The certificate's serial number as upper-case hex, from OpenSSL.
std::string SerialOf(const Bytes& certificate)
{
    const unsigned char* p = certificate.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certificate.size()));
    std::string hex;
    if (cert != nullptr)
    {
        const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
        for (int i = 0; i < serial->length; ++i)
        {
            char two[3];
            std::snprintf(two, sizeof two, "%02X", serial->data[i]);
            hex += two;
        }
    }
    X509_free(cert);
    return hex;
}

// The "ID:" values of a pkcs11-tool listing.
std::set<std::string> Ids(const std::string& listing)
{
    std::set<std::string> ids;
    size_t at = 0;
    while ((at = listing.find("ID:", at)) != std::string::npos)
    {
        at += 3;
        while (at < listing.size() && listing[at] == ' ')
            ++at;
        const size_t end = listing.find('\n', at);
        ids.insert(listing.substr(at, end == std::string::npos ? std::string::npos : end - at));
    }
    return ids;
}

class PrimeMdModuleThroughPcsc : public PcscModuleGroup
{
protected:
    void SetUp() override
    {
        StartModuleTest();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_card = MakeGemplusCard(IdPrimeMdCard());
        std::string error;
        ASSERT_TRUE(LoadCardImage(*m_card, TestDataPath("gemplus/idprime-md-files.txt"), &error)) << error;
        InsertCard(*m_card);
    }
    std::pair<int, std::string> Tool(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), {"--module", ModulePath()});
        return Peer("pkcs11-tool", arguments);
    }
    std::string File(const std::string& name) const { return m_config->Path(name); }
    Bytes Certificate() const { return ReadFileBytes(TestDataPath("gemplus/idprime-md-cert.der")); }

    std::unique_ptr<Card> m_card;
};

TEST_F(PrimeMdModuleThroughPcsc, ListsContainersCertificateAndDataAndSignsWithTheContainerKey)
{
    const auto [infoCode, info] = Tool({"-L"});
    ASSERT_EQ(infoCode, 0) << info;
    EXPECT_NE(info.find("token label        : IDPrime MD test (Identification)"), std::string::npos) << info;
    EXPECT_NE(info.find("token label        : IDPrime MD test card (Signature)"), std::string::npos) << info;
    EXPECT_NE(info.find("serial num         : 4944500000960102"), std::string::npos) << info;

    const auto [publicCode, listing] = Tool({"-O"});
    ASSERT_EQ(publicCode, 0) << listing;
    EXPECT_NE(listing.find("Certificate Object; type = X.509 cert\n  label:      Exchange certificate"),
              std::string::npos)
        << listing;
    EXPECT_NE(listing.find("subject:    DN: CN=IDPrime MD Test"), std::string::npos) << listing;
    // The certificate's serial as its DER INTEGER holds it.
    EXPECT_NE(listing.find("serial:     " + SerialOf(Certificate())), std::string::npos) << listing;
    EXPECT_NE(listing.find("Public Key Object; RSA 2048 bits"), std::string::npos) << listing;
    EXPECT_NE(listing.find("label:          'Card note'"), std::string::npos) << listing;
    EXPECT_NE(listing.find("application:    'IDPrime test'"), std::string::npos) << listing;
    EXPECT_NE(listing.find("label:          'Card Serial Number'"), std::string::npos) << listing;
    EXPECT_EQ(Ids(listing), std::set<std::string>{kContainerId});

    const auto [readCode, read] =
        Tool({"--read-object", "--type", "cert", "--id", kContainerId, "--output-file", File("cert.der")});
    ASSERT_EQ(readCode, 0) << read;
    EXPECT_EQ(ReadFileBytes(File("cert.der")), Certificate());
    const auto [dataCode, dataRead] =
        Tool({"--read-object", "--type", "data", "--label", "Card note", "--output-file", File("note.bin")});
    ASSERT_EQ(dataCode, 0) << dataRead;
    const Bytes note = ReadFileBytes(File("note.bin"));
    EXPECT_EQ(std::string(note.begin(), note.end()), "a note kept on the card");

    const auto [privateCode, privateListing] = Tool({"--login", "--pin", gemplus::kPinValue, "-O"});
    ASSERT_EQ(privateCode, 0) << privateListing;
    EXPECT_NE(privateListing.find("Private Key Object; RSA"), std::string::npos) << privateListing;

    const Bytes data = {'s', 'i', 'g', 'n', 'e', 'd', ' ', 'b', 'y', ' ',
                        'c', 'o', 'n', 't', 'a', 'i', 'n', 'e', 'r'};
    WriteFileBytes(File("in.bin"), data);
    const auto [signCode, signOutput] =
        Tool({"--login", "--pin", gemplus::kPinValue, "--sign", "--id", kContainerId, "-m", "SHA256-RSA-PKCS",
              "--input-file", File("in.bin"), "--output-file", File("sig.bin")});
    ASSERT_EQ(signCode, 0) << signOutput;
    EXPECT_TRUE(VerifiesWithCertificate(Certificate(), data, ReadFileBytes(File("sig.bin"))));
    // The key the key map names for container 0 signed, after the PIN
    // padded to 16 bytes.
    bool mse = false;
    bool verify = false;
    for (const Exchange& e : m_card->Log())
    {
        const std::string hex = ToHex(e.command);
        mse = mse || hex.find("840101") != std::string::npos;
        verify = verify || hex == "0020001110" + ToHex(Bytes{'1', '2', '3', '4'}) + std::string(24, '0');
    }
    EXPECT_TRUE(mse);
    EXPECT_TRUE(verify);
}

// The client checks of the slot: pkcs11-tool's run, raw RSA, and the
// second token's key.  pkcs11-tool's run ends at its OAEP decryption with
// a label, which the card's OAEP has no room for (the driver takes no
// label), as on the other cards of the family; what ran before it passed.
TEST_F(PrimeMdModuleThroughPcsc, ClientChecksOfTheCardSlot)
{
    const auto [code, output] = Tool({"--login", "--pin", gemplus::kPinValue, "--test"});
    EXPECT_NE(output.find("SHA256-RSA-PKCS: OK"), std::string::npos) << output;
    EXPECT_NE(output.find("RSA-PKCS: OK"), std::string::npos) << output;
    EXPECT_EQ(output.find("CKR_DEVICE_ERROR"), std::string::npos) << output;
    if (output.find("No errors") == std::string::npos)
        std::printf("pkcs11-tool --test on the IDPrime MD slot: %s\n",
                    output
                        .substr(output.rfind("RSA-PKCS-OAEP") == std::string::npos
                                    ? 0
                                    : output.rfind("RSA-PKCS-OAEP"))
                        .c_str());

    // Raw RSA: refused when the operation starts, unless the card computes
    // it (then OpenSSL finds the block again in s^e).
    Bytes block(256, 0x5A);
    block[0] = 0x00;
    WriteFileBytes(File("block.bin"), block);
    const auto [rawCode, raw] =
        Tool({"--login", "--pin", gemplus::kPinValue, "--sign", "--id", kContainerId, "-m", "RSA-X-509",
              "--input-file", File("block.bin"), "--output-file", File("raw.bin")});
    if (rawCode != 0)
    {
        EXPECT_NE(raw.find("C_SignInit"), std::string::npos) << raw;
        EXPECT_NE(raw.find("CKR_MECHANISM_INVALID"), std::string::npos) << raw;
    }
    else
    {
        const Bytes signature = ReadFileBytes(File("raw.bin"));
        const Bytes certificate = Certificate();
        const unsigned char* p = certificate.data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certificate.size()));
        EVP_PKEY* key = cert != nullptr ? X509_get_pubkey(cert) : nullptr;
        EVP_PKEY_CTX* ctx = key != nullptr ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
        Bytes recovered(256);
        size_t length = recovered.size();
        const bool ok =
            ctx != nullptr && EVP_PKEY_verify_recover_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
            EVP_PKEY_verify_recover(ctx, recovered.data(), &length, signature.data(), signature.size()) == 1;
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(key);
        X509_free(cert);
        ASSERT_TRUE(ok);
        recovered.resize(length);
        EXPECT_EQ(recovered, block);
    }

    // The signature key of PIN2, given for every use.
    const auto [listCode, listing] = Tool({"--slot-index", "1", "--login", "--pin", "567890", "-O"});
    ASSERT_EQ(listCode, 0) << listing;
    EXPECT_NE(listing.find("ID:         7369676e"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Access:     always authenticate"), std::string::npos) << listing;
}

TEST_F(PrimeMdModuleThroughPcsc, OpenScFindsTheSameCertificate)
{
    const std::string opensc = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";
    if (!ToolInstalled("pkcs15-tool") || !std::ifstream(opensc).good())
        GTEST_SKIP() << "opensc is not installed";
    const std::string conf = File("opensc.conf");
    std::ofstream(conf)
        << "app default {\n  debug = 0;\n  framework pkcs15 {\n    use_file_caching = no;\n  }\n}\n";
    const std::vector<std::pair<std::string, std::string>> environment = {{"OPENSC_CONF", conf}};
    const auto [dumpCode, dump] = Peer("pkcs15-tool", {"--dump"}, environment);
    ASSERT_EQ(dumpCode, 0) << dump;
    EXPECT_NE(dump.find("IDPrime MD test card"), std::string::npos) << dump;
    EXPECT_NE(dump.find("X.509 Certificate"), std::string::npos) << dump;
    const auto [theirsCode, theirs] = Peer("pkcs11-tool", {"--module", opensc, "-O"}, environment);
    ASSERT_EQ(theirsCode, 0) << theirs;
    const auto [oursCode, ours] = Tool({"-O"});
    ASSERT_EQ(oursCode, 0) << ours;
    // The same certificate through both; each under its own id.
    EXPECT_NE(theirs.find("subject:    DN: CN=IDPrime MD Test"), std::string::npos) << theirs;
    const std::set<std::string> theirIds = Ids(theirs);
    ASSERT_EQ(theirIds.size(), 1u) << theirs;
    EXPECT_EQ(Ids(ours), std::set<std::string>{kContainerId});
    const auto [peerCode, peerRead] = Peer("pkcs11-tool",
                                           {"--module", opensc, "--read-object", "--type", "cert", "--id",
                                            *theirIds.begin(), "--output-file", File("peer.der")},
                                           environment);
    ASSERT_EQ(peerCode, 0) << peerRead;
    EXPECT_EQ(ReadFileBytes(File("peer.der")), Certificate());
    if (*theirIds.begin() != kContainerId)
        std::printf("OpenSC's id of the certificate: %s, ours: %s\n", theirIds.begin()->c_str(),
                    kContainerId);

    // The peer's signature with the container key, recorded.
    const Bytes data = {'p', 'e', 'e', 'r'};
    WriteFileBytes(File("peer-in.bin"), data);
    m_card->ClearLog();
    const auto [signCode, signOutput] = Peer(
        "pkcs11-tool",
        {"--module", opensc, "--login", "--pin", gemplus::kPinValue, "--sign", "--id", *theirIds.begin(),
         "-m", "SHA256-RSA-PKCS", "--input-file", File("peer-in.bin"), "--output-file", File("peer-sig.bin")},
        environment);
    if (signCode == 0)
    {
        EXPECT_TRUE(VerifiesWithCertificate(Certificate(), data, ReadFileBytes(File("peer-sig.bin"))));
        std::printf("OpenSC's signature with the container key: verified by OpenSSL\n");
    }
    else
    {
        std::string sent;
        for (const Exchange& e : m_card->Log())
            if (e.command.size() >= 4 &&
                (e.command[1] == 0x20 || e.command[1] == 0x22 || e.command[1] == 0x2A))
                sent += " " + ToHex(Bytes(e.command.begin(), e.command.begin() + 4)) + "->" +
                        ToHex(Bytes(e.response.end() - 2, e.response.end()));
        std::printf("OpenSC's signature with the container key: not made (%s)\n", sent.c_str());
    }
}

} // namespace
} // namespace cardsim::test::primemd_module
