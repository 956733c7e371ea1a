// The built module with the simulated GemXpresso card carrying the GemSAFE
// application of tests/data/gemsafe (the later layout: card type 14)
// through the real PC/SC stack (private pcscd with vpcd): OpenSC's
// pkcs11-tool lists the label, the public certificates and the key of the
// public table, after the login the private table's key and certificate
// too; it signs with both keys (OpenSSL verifies with the certificates the
// image script wrote) and runs its own test on the slot.  The identifier
// of the certificate without ID is the first 8 bytes of the SHA-1 of its
// value list (OpenSSL's SHA-1 over the label and the certificate).
//
// OpenSC's gemsafeV1 driver (which claims the card by its ATR) reads the
// same card in the same reader; what it lists is written down below.
#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/gemplus/GemplusCards.h"
#include "cardsim/support/PcscModuleGroup.h"
#include "pkcs11/profiles/ModulePeerFiles.h"

#include <fstream>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace cardsim::test::gemsafe_module
{
namespace
{

using module_peer_files::ReadFileBytes;
using module_peer_files::VerifiesWithCertificate;
using module_peer_files::WriteFileBytes;

// The identifier of the deciphering key's certificate: the digest of its
// value list (LABEL, then VALUE, each behind a 2-byte length).
std::string DigestIdHex()
{
    const std::string label = "Deciphering key";
    const Bytes certificate = ReadFileBytes(TestDataPath("gemsafe/key-4.der"));
    Bytes list = {0x00, static_cast<uint8_t>(label.size())};
    list.insert(list.end(), label.begin(), label.end());
    list.push_back(static_cast<uint8_t>(certificate.size() >> 8));
    list.push_back(static_cast<uint8_t>(certificate.size()));
    list.insert(list.end(), certificate.begin(), certificate.end());
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(list.data(), list.size(), digest);
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (int i = 0; i < 8; ++i)
        hex += std::string{kDigits[digest[i] >> 4], kDigits[digest[i] & 0x0F]};
    return hex;
}

class GemSafeModuleThroughPcsc : public PcscModuleGroup
{
protected:
    void SetUp() override
    {
        StartModuleTest();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_card = MakeGemplusCard(GemXpressoCard(), false);
        std::string error;
        ASSERT_TRUE(LoadCardImage(*m_card, TestDataPath("gemsafe/image.txt"), &error)) << error;
        InsertCard(*m_card);
    }

    std::unique_ptr<Card> m_card;
};

TEST_F(GemSafeModuleThroughPcsc, ListsBothTablesAndSignsWithBothKeys)
{
    const std::string digestId = DigestIdHex();
    const auto [infoCode, info] = OurTool({"-L"});
    ASSERT_EQ(infoCode, 0) << info;
    EXPECT_NE(info.find("token label        : GemSAFE Test Card"), std::string::npos) << info;

    const auto [publicCode, publicListing] = OurTool({"-O"});
    ASSERT_EQ(publicCode, 0) << publicListing;
    EXPECT_NE(publicListing.find("Certificate Object; type = X.509 cert\n  label:      Signing key\n"),
              std::string::npos)
        << publicListing;
    EXPECT_NE(publicListing.find("label:      Deciphering key"), std::string::npos) << publicListing;
    EXPECT_NE(publicListing.find("ID:         45"), std::string::npos) << publicListing;
    EXPECT_NE(publicListing.find("ID:         " + digestId), std::string::npos) << publicListing;
    EXPECT_NE(publicListing.find("Card Serial Number"), std::string::npos) << publicListing;
    // The private table is not read before the login.
    EXPECT_EQ(publicListing.find("Private certificate"), std::string::npos) << publicListing;

    const auto [listCode, listing] = OurTool({"--login", "--pin", gemplus::kPinValue, "-O"});
    ASSERT_EQ(listCode, 0) << listing;
    EXPECT_NE(listing.find("label:      Private certificate"), std::string::npos) << listing;
    EXPECT_NE(listing.find("ID:         47"), std::string::npos) << listing;
    size_t keys = 0;
    for (size_t at = listing.find("Private Key Object; RSA"); at != std::string::npos;
         at = listing.find("Private Key Object; RSA", at + 1))
        ++keys;
    // A key for each certificate whose identifier a key entry carries: 45
    // (public table) and the digest (private table); the private
    // certificate 47 has none.
    EXPECT_EQ(keys, 2u) << listing;

    const Bytes data = {'g', 'e', 'm', 's', 'a', 'f', 'e'};
    WriteFileBytes(File("in.bin"), data);
    const struct
    {
        std::string id;
        const char* certificate;
    } rows[] = {{"45", "gemsafe/key-3.der"}, {digestId, "gemsafe/key-4.der"}};
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.id);
        const auto [signCode, signOutput] =
            OurTool({"--login", "--pin", gemplus::kPinValue, "--sign", "--id", row.id, "-m",
                     "SHA256-RSA-PKCS", "--input-file", File("in.bin"), "--output-file", File("sig.bin")});
        ASSERT_EQ(signCode, 0) << signOutput;
        EXPECT_TRUE(VerifiesWithCertificate(ReadFileBytes(TestDataPath(row.certificate)), data,
                                            ReadFileBytes(File("sig.bin"))))
            << "OpenSSL verifies the card's signature with the certificate's key";
    }
    // Each key answered by its own key number (MSE SET 84 01 kk).
    std::set<uint8_t> used;
    for (const Exchange& e : m_card->Log())
        if (e.command.size() > 10 && e.command[1] == 0x22 && e.command[2] == 0x41 && e.command[3] == 0xB6)
            used.insert(e.command.back());
    EXPECT_EQ(used, (std::set<uint8_t>{0x03, 0x04}));
}

// pkcs11-tool's self-test signs, verifies and deciphers with both keys; the
// slot offers no OAEP (see CProfileGemSafe::GetMechanismList).
TEST_F(GemSafeModuleThroughPcsc, PkcsToolTestRunsOnTheSlot)
{
    const auto [code, output] = OurTool({"--login", "--pin", gemplus::kPinValue, "--test"});
    EXPECT_EQ(code, 0) << output;
    EXPECT_NE(output.find("No errors"), std::string::npos) << output;
    const size_t decryption = output.find("Decryption (currently only for RSA)");
    ASSERT_NE(decryption, std::string::npos) << output;
    EXPECT_NE(output.find("testing key 1 (Deciphering key)\n    RSA-PKCS: OK", decryption), std::string::npos)
        << output;
    const auto [mechanismsCode, mechanisms] = OurTool({"-M"});
    ASSERT_EQ(mechanismsCode, 0) << mechanisms;
    EXPECT_NE(mechanisms.find("RSA-PKCS,"), std::string::npos) << mechanisms;
    EXPECT_EQ(mechanisms.find("RSA-PKCS-OAEP"), std::string::npos) << mechanisms;
}

// OpenSC's gemsafeV1 driver claims the card by its ATR and selects the
// GemSAFE AID; its emulator then asks GET DATA 80 CA DF 03 (8 bytes), an
// object the card's description does not hold (the card answers 6A88), and
// gives the token up (CKR_TOKEN_NOT_RECOGNIZED) before it reads any file:
// no peer confirms the object tables.  Should it list the card's objects,
// their ids must be ours.
TEST_F(GemSafeModuleThroughPcsc, OpenscReadsTheSameCard)
{
    const std::string opensc = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";
    if (!ToolInstalled("opensc-tool") || !std::ifstream(opensc).good())
        GTEST_SKIP() << "opensc is not installed";
    setenv("OPENSC_CONF", OpenscConf().c_str(), 1);
    const auto [nameCode, name] = Peer("opensc-tool", {"--name"});
    ASSERT_EQ(nameCode, 0) << name;
    EXPECT_NE(name.find("GemSAFE V1"), std::string::npos) << name;
    m_card->ClearLog();
    const auto [peerCode, peer] = Peer("pkcs11-tool", {"--module", opensc, "--login", "--pin", "1234", "-O"});
    bool selected = false;
    bool askedDf03 = false;
    bool readTable = false;
    for (const Exchange& e : m_card->Log())
    {
        const std::string command = ToHex(e.command);
        selected |=
            command.rfind("00A404000CA0000000180A000001634200", 0) == 0 && ToHex(e.response) == "9000";
        askedDf03 |= command.rfind("80CADF03", 0) == 0;
        readTable |= command.rfind("00B0", 0) == 0;
    }
    EXPECT_TRUE(selected) << "the peer selects the GemSAFE application";
    if (peer.find("Certificate Object") == std::string::npos)
    {
        EXPECT_NE(peerCode, 0) << peer;
        EXPECT_NE(peer.find("CKR_TOKEN_NOT_RECOGNIZED"), std::string::npos) << peer;
        EXPECT_TRUE(askedDf03);
        EXPECT_FALSE(readTable) << "the peer read a file after all: compare its objects";
        return;
    }
    for (const std::string& id : {std::string("45"), DigestIdHex(), std::string("47")})
        EXPECT_NE(peer.find("ID:         " + id), std::string::npos) << id << "\n" << peer;
}

} // namespace
} // namespace cardsim::test::gemsafe_module
