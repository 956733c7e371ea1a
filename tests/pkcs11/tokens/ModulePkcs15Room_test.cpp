// Room to write on a PKCS#15 CardOS 4.3 card, through the built module and
// pkcs11-tool behind a private pcscd and vpcd.  The card of
// cardos-pkcs15/image-room.txt has an EF(UnusedSpace) with a free area and
// directory files with spare room: a certificate and a data object written
// there are read back by a new process and deleted again, their area going
// back to EF(UnusedSpace); an RSA pair generated on the card signs (OpenSSL
// verifies).  The card of image.txt whose memory is full has no room: both
// writes and the key generation answer CKR_DEVICE_MEMORY, and the module's
// trace says why.
#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/Tool.h"
#include "cardsim/cardos/CardOsCard.h"
#include "cardsim/support/PcscModuleGroup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace
{

using cardsim::test::kPcscReaders;
using cardsim::test::PcscModuleGroup;

const char* kPin = "123456";

std::string ReadText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The CardOS 4.3 card of an image, the module tracing into trace.txt.
class CardOsRoom : public PcscModuleGroup
{
protected:
    void Start(const char* image, size_t freeMemory)
    {
        StartModuleTest();
        if (IsSkipped() || HasFatalFailure())
            return;
        std::ofstream(m_config->Path("global.cfg"), std::ios::trunc)
            << kPcscReaders << "[Trace]\nFile=" << TracePath() << "\n";
        m_card = std::make_unique<cardsim::Card>(cardsim::CardOsCard(4, &m_state));
        m_state->freeMemory = freeMemory;
        std::string error;
        ASSERT_TRUE(cardsim::LoadCardImage(*m_card, cardsim::TestDataPath(image), &error)) << error;
        InsertCard(*m_card);
    }
    std::string TracePath() const { return m_config->Path("trace.txt"); }
    // A certificate (DER) that OpenSSL makes for the image's RSA key.
    std::string NewCertificate(const std::string& subject)
    {
        const std::string cert = m_config->Path("new.der");
        const auto [code, output] = Peer(
            "openssl", {"req", "-new", "-x509", "-key", cardsim::TestDataPath("cardos-pkcs15/rsa-key.pem"),
                        "-subj", subject, "-days", "30", "-outform", "DER", "-out", cert});
        EXPECT_EQ(code, 0) << output;
        return cert;
    }
    std::pair<int, std::string> Tool(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(),
                         {"--module", ModulePath(), "--slot-index", "0", "--login", "--pin", kPin});
        return Peer("pkcs11-tool", arguments);
    }
    const cardsim::File* AppFile(uint16_t fid) const
    {
        const cardsim::File* app = m_card->Files().Mf().Child(0x5015);
        return app != nullptr ? app->Child(fid) : nullptr;
    }

    std::unique_ptr<cardsim::Card> m_card;
    std::shared_ptr<cardsim::cardos::State> m_state;
};

class CardOsWithRoom : public CardOsRoom
{
protected:
    void SetUp() override { Start("cardos-pkcs15/image-room.txt", cardsim::cardos::kFreeMemory); }
};

class CardOsWithoutRoom : public CardOsRoom
{
protected:
    // The card of today's image, its memory taken.
    void SetUp() override { Start("cardos-pkcs15/image.txt", 0); }
};

TEST_F(CardOsWithRoom, WritesReadsAndDeletesObjectsInTheFreeArea)
{
    const std::string cert = NewCertificate("/CN=Written into the free area");
    const std::string data = m_config->Path("data.bin");
    std::ofstream(data, std::ios::binary) << "a value in the free area";
    const std::string unusedBefore(AppFile(0x5033)->content.begin(), AppFile(0x5033)->content.end());

    const auto [writeCertCode, writeCert] =
        Tool({"--write-object", cert, "--type", "cert", "--id", "47", "--label", "Room certificate"});
    ASSERT_EQ(writeCertCode, 0) << writeCert;
    const auto [writeDataCode, writeData] = Tool(
        {"--write-object", data, "--type", "data", "--label", "Room data", "--application-label", "Room"});
    ASSERT_EQ(writeDataCode, 0) << writeData;
    // Both values lie in the free area, the certificate first.
    const std::vector<uint8_t>& area = AppFile(0x4700)->content;
    const std::string certBytes = ReadText(cert);
    ASSERT_GE(area.size(), certBytes.size());
    EXPECT_EQ(std::string(area.begin(), area.begin() + static_cast<long>(certBytes.size())), certBytes);
    EXPECT_NE(std::string(area.begin(), area.end()).find("a value in the free area"), std::string::npos);
    EXPECT_EQ(m_state->freeMemory, cardsim::cardos::kFreeMemory) << "no file was created";

    // A new process reads the certificate back.
    const std::string back = m_config->Path("back.der");
    const auto [readCode, readOut] =
        Tool({"--read-object", "--type", "cert", "--label", "Room certificate", "--output-file", back});
    ASSERT_EQ(readCode, 0) << readOut;
    EXPECT_EQ(ReadText(back), certBytes);

    for (const char* type : {"data", "cert"})
    {
        const auto [deleteCode, deleted] =
            Tool({"--delete-object", "--type", type, "--label",
                  std::string(type) == "data" ? "Room data" : "Room certificate"});
        ASSERT_EQ(deleteCode, 0) << type << "\n" << deleted;
    }
    const auto [listCode, listing] = Tool({"-O"});
    ASSERT_EQ(listCode, 0) << listing;
    EXPECT_EQ(listing.find("Room "), std::string::npos) << listing;
    EXPECT_NE(listing.find("RSA certificate"), std::string::npos) << listing;
    // The area is free again: EF(UnusedSpace) names all of it as before.
    const std::string unusedAfter(AppFile(0x5033)->content.begin(), AppFile(0x5033)->content.end());
    EXPECT_EQ(unusedAfter, unusedBefore);
}

TEST_F(CardOsWithRoom, GeneratesAKeyPairThatSignsAndDeletesIt)
{
    const auto [genCode, generated] = Tool(
        {"--keypairgen", "--key-type", "rsa:1024", "--id", "4711", "--label", "Room key", "--usage-sign"});
    ASSERT_EQ(genCode, 0) << generated;
    const std::string data = m_config->Path("tbs.bin"), signature = m_config->Path("tbs.sig"),
                      publicKey = m_config->Path("public.der");
    std::ofstream(data, std::ios::binary) << "signed with the key made in the room";
    const auto [signCode, signOut] = Tool({"--sign", "--id", "4711", "--mechanism", "SHA256-RSA-PKCS",
                                           "--input-file", data, "--output-file", signature});
    ASSERT_EQ(signCode, 0) << signOut;
    const auto [readCode, readOut] =
        Tool({"--read-object", "--type", "pubkey", "--id", "4711", "--output-file", publicKey});
    ASSERT_EQ(readCode, 0) << readOut;
    const auto [verifyCode, verified] = Peer("openssl", {"dgst", "-sha256", "-verify", publicKey, "-keyform",
                                                         "DER", "-signature", signature, data});
    EXPECT_EQ(verifyCode, 0) << verified;
    for (const char* type : {"privkey", "pubkey"})
    {
        const auto [deleteCode, deleted] = Tool({"--delete-object", "--type", type, "--id", "4711"});
        ASSERT_EQ(deleteCode, 0) << type << "\n" << deleted;
    }
    const auto [listCode, listing] = Tool({"-O"});
    ASSERT_EQ(listCode, 0) << listing;
    EXPECT_EQ(listing.find("Room key"), std::string::npos) << listing;
}

// Every way to take room answers CKR_DEVICE_MEMORY, and the trace names
// the card's refusal.
TEST_F(CardOsWithoutRoom, WritesAndKeyGenerationAnswerDeviceMemory)
{
    const std::string data = m_config->Path("data.bin");
    std::ofstream(data, std::ios::binary) << "no room for this";
    struct Row
    {
        const char* what;
        std::vector<std::string> arguments;
    };
    const std::vector<Row> rows = {
        {"data object", {"--write-object", data, "--type", "data", "--label", "No room"}},
        {"certificate",
         {"--write-object", NewCertificate("/CN=No room"), "--type", "cert", "--id", "48", "--label",
          "No room"}},
        {"key pair", {"--keypairgen", "--key-type", "rsa:1024", "--id", "4712", "--label", "No room key"}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        std::remove(TracePath().c_str());
        const auto [code, output] = Tool(row.arguments);
        EXPECT_NE(code, 0) << output;
        EXPECT_NE(output.find("CKR_DEVICE_MEMORY"), std::string::npos) << output;
        const std::string trace = ReadText(TracePath());
        EXPECT_NE(trace.find("6A84"), std::string::npos)
            << trace.substr(trace.size() > 4000 ? trace.size() - 4000 : 0);
    }
    const auto [listCode, listing] = Tool({"-O"});
    ASSERT_EQ(listCode, 0) << listing;
    EXPECT_EQ(listing.find("No room"), std::string::npos) << listing;
}

} // namespace
