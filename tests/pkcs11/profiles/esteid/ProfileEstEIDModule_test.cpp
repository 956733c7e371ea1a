// The built module with the simulated EstEID card (generation 3, the
// certificates and keys of tests/data/esteid) through the real PC/SC stack
// (private pcscd with vpcd): OpenSC's pkcs11-tool lists the two tokens (PIN
// 1 and PIN 2) with their certificates and keys, signs with the
// authentication key after PIN 1 and with the signature key after PIN 2
// (OpenSSL verifies both), reads "Card User Info" as the card's personal
// data records and runs its own test on the slot.  OpenSC's driver of the
// card (mcrd, which claims the card by its ATR) reads the same card in the
// same reader as an independent client.
//
// Where OpenSC 0.23 and our module differ (recorded, not changed):
// - CKA_ID: OpenSC gives the keys and certificates the ids 01 and 02, our
//   profile the path of the certificate file (3F00 EEEE AACE and DDCE).
// - The token serial number: OpenSC takes record 8 of the personal data
//   file (the document number), our profile record 7 (the personal code).
// - OpenSC offers no RSA mechanism for the card (only ECDSA on 384 bits),
//   so it signs nothing with its RSA keys.
#include "cardsim/Card.h"
#include "cardsim/esteid/EstEidCards.h"
#include "cardsim/support/PcscModuleGroup.h"
#include "pkcs11/profiles/ModuleFileTools.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace cardsim::test
{
namespace
{

namespace ee = cardsim::esteid;

class EstEidModuleThroughPcsc : public PcscModuleGroup
{
protected:
    void SetUp() override
    {
        StartModuleTest();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_card = MakeEstEidCardWithKeys(3);
        ASSERT_NE(m_card, nullptr);
        InsertCard(*m_card);
    }
    std::pair<int, std::string> Tool(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), {"--module", ModulePath()});
        return Peer("pkcs11-tool", arguments);
    }
    std::string File(const std::string& name) const { return m_config->Path(name); }
    Bytes Certificate(uint16_t fid) const
    {
        return m_card->Files().Mf().Child(ee::kDirectory)->Child(fid)->content;
    }

    std::unique_ptr<Card> m_card;
};

TEST_F(EstEidModuleThroughPcsc, ListsSignsWithBothKeysAndReadsThePersonalData)
{
    const auto [infoCode, info] = Tool({"-L"});
    ASSERT_EQ(infoCode, 0) << info;
    EXPECT_NE(info.find("token label        : EstEID (PIN1)"), std::string::npos) << info;
    EXPECT_NE(info.find("token label        : EstEID (PIN2)"), std::string::npos) << info;
    EXPECT_NE(info.find("serial num         : 48001010000"), std::string::npos) << info;

    // Each token shows its certificate, its public key and, after the
    // login, its private key, all with the certificate path as id.
    struct Row
    {
        const char* slot;
        const char* pin;
        const char* label;
        const char* id;
        uint16_t certificate;
        // The certificate's serial number, from its DER INTEGER.
        const char* serial;
    } rows[] = {
        {"1", ee::kPin1Value, "Authentication", "3f00eeeeaace", ee::kAuthCertificate, "1000"},
        {"2", ee::kPin2Value, "Signature", "3f00eeeeddce", ee::kSignCertificate, "1001"},
    };
    const Bytes data = {'t', 'o', ' ', 'b', 'e', ' ', 's', 'i', 'g', 'n', 'e', 'd'};
    WriteFileBytes(File("in.bin"), data);
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.label);
        const auto [listCode, listing] = Tool({"--slot", row.slot, "--login", "--pin", row.pin, "-O"});
        ASSERT_EQ(listCode, 0) << listing;
        EXPECT_NE(
            listing.find("Certificate Object; type = X.509 cert\n  label:      " + std::string(row.label)),
            std::string::npos)
            << listing;
        EXPECT_NE(listing.find("Private Key Object; RSA"), std::string::npos) << listing;
        EXPECT_NE(listing.find("Public Key Object; RSA 2048 bits"), std::string::npos) << listing;
        EXPECT_NE(listing.find(std::string("ID:         ") + row.id), std::string::npos) << listing;
        EXPECT_NE(listing.find(std::string("serial:     ") + row.serial), std::string::npos) << listing;
        // One token's objects only.
        EXPECT_EQ(listing.find(row.certificate == ee::kAuthCertificate ? "Signature" : "Authentication"),
                  std::string::npos)
            << listing;

        const auto [signCode, signOutput] =
            Tool({"--slot", row.slot, "--login", "--pin", row.pin, "--sign", "--id", row.id, "-m",
                  "SHA256-RSA-PKCS", "--input-file", File("in.bin"), "--output-file", File("sig.bin")});
        ASSERT_EQ(signCode, 0) << signOutput;
        EXPECT_TRUE(
            VerifiesWithCertificate(Certificate(row.certificate), data, ReadFileBytes(File("sig.bin"))))
            << "OpenSSL verifies the card's signature with the certificate's key";
    }
    // The two keys answered the two commands.
    int internalAuthenticate = 0;
    int computeSignature = 0;
    for (const Exchange& e : m_card->Log())
    {
        internalAuthenticate += e.command.size() > 4 && e.command[1] == 0x88 ? 1 : 0;
        computeSignature += e.command.size() > 4 && e.command[1] == 0x2A && e.command[2] == 0x9E ? 1 : 0;
    }
    EXPECT_EQ(internalAuthenticate, 1);
    EXPECT_EQ(computeSignature, 1);

    // "Card User Info" is the card's personal data as the driver reads it
    // (tagged records), never the placeholder it holds until then.
    const auto [readCode, readOutput] = Tool({"--slot", "1", "--read-object", "--type", "data", "--label",
                                              "Card User Info", "--output-file", File("user.bin")});
    ASSERT_EQ(readCode, 0) << readOutput;
    Bytes expected;
    const std::vector<Bytes> records = ee::PersonalRecords();
    for (size_t i = 0; i < records.size(); ++i)
        expected =
            Concat(expected, Concat({static_cast<uint8_t>(0x81 + i), static_cast<uint8_t>(records[i].size())},
                                    records[i]));
    EXPECT_EQ(ReadFileBytes(File("user.bin")), expected);
}

TEST_F(EstEidModuleThroughPcsc, PkcsToolTestRunsOnBothTokens)
{
    for (const auto& [slot, pin] :
         {std::pair<std::string, std::string>{"1", ee::kPin1Value}, {"2", ee::kPin2Value}})
    {
        SCOPED_TRACE(slot);
        const auto [code, output] = Tool({"--slot", slot, "--login", "--pin", pin, "--test"});
        EXPECT_EQ(code, 0) << output;
        EXPECT_NE(output.find("No errors"), std::string::npos) << output;
        EXPECT_EQ(output.find("CKR_DEVICE_ERROR"), std::string::npos) << output;
    }
    // Raw RSA is not the card's: refused when the operation starts.
    const Bytes block(256, 0x01);
    WriteFileBytes(File("raw.bin"), block);
    const auto [rawCode, raw] =
        Tool({"--slot", "1", "--login", "--pin", ee::kPin1Value, "--sign", "--id", "3f00eeeeaace", "-m",
              "RSA-X-509", "--input-file", File("raw.bin"), "--output-file", File("raw-sig.bin")});
    EXPECT_NE(rawCode, 0) << raw;
    EXPECT_NE(raw.find("C_SignInit"), std::string::npos) << raw;
    EXPECT_NE(raw.find("CKR_MECHANISM_INVALID"), std::string::npos) << raw;
}

TEST_F(EstEidModuleThroughPcsc, OpenscReadsTheSameCertificatesAndVerifiesPin1)
{
    const std::string opensc = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";
    if (!ToolInstalled("pkcs15-tool") || !std::ifstream(opensc).good())
        GTEST_SKIP() << "opensc is not installed";
    setenv("OPENSC_CONF", OpenscConf().c_str(), 1);
    struct Row
    {
        const char* ourSlot;
        const char* ourId;
        const char* peerSlot;
        const char* peerId;
        uint16_t certificate;
    } rows[] = {
        {"1", "3f00eeeeaace", "0", "01", ee::kAuthCertificate},
        {"2", "3f00eeeeddce", "1", "02", ee::kSignCertificate},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.peerId);
        const auto [listCode, listing] =
            Peer("pkcs11-tool", {"--module", opensc, "--slot", row.peerSlot, "-O"});
        ASSERT_EQ(listCode, 0) << listing;
        EXPECT_NE(listing.find("Certificate Object; type = X.509 cert"), std::string::npos) << listing;
        EXPECT_NE(listing.find(std::string("ID:         ") + row.peerId), std::string::npos) << listing;
        const auto [peerCode, peerOutput] =
            Peer("pkcs11-tool", {"--module", opensc, "--slot", row.peerSlot, "--read-object", "--type",
                                 "cert", "--id", row.peerId, "--output-file", File("peer.der")});
        ASSERT_EQ(peerCode, 0) << peerOutput;
        const auto [ourCode, ourOutput] = Tool({"--slot", row.ourSlot, "--read-object", "--type", "cert",
                                                "--id", row.ourId, "--output-file", File("our.der")});
        ASSERT_EQ(ourCode, 0) << ourOutput;
        EXPECT_EQ(ReadFileBytes(File("peer.der")), Certificate(row.certificate));
        EXPECT_EQ(ReadFileBytes(File("our.der")), Certificate(row.certificate));
    }
    m_card->ClearLog();
    const auto [verifyCode, verify] =
        Peer("pkcs15-tool", {"--verify-pin", "--auth-id", "01", "--pin", ee::kPin1Value});
    EXPECT_EQ(verifyCode, 0) << verify;
    bool verified = false;
    for (const Exchange& e : m_card->Log())
        verified |= ToHex(e.command) == "002000010431323334" && ToHex(e.response) == "9000";
    EXPECT_TRUE(verified) << "the card took PIN 1 as the peer sent it";
}

} // namespace
} // namespace cardsim::test
