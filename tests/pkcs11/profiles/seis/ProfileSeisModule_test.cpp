// The built module with the simulated SetCOS 4.4 card carrying the SEIS
// layout of tests/data/seis through the real PC/SC stack (private pcscd with
// vpcd): OpenSC's pkcs11-tool shows the card number as the serial, lists
// the two certificates and, after the login, the two keys with the
// certificates' paths as ids, signs with both keys (OpenSSL verifies with
// the certificates the image script wrote) and runs its own test on the
// slot.  No other program reads this layout.
#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/setcos/SeisCard.h"
#include "cardsim/support/PcscModuleGroup.h"
#include "pkcs11/profiles/ModulePeerFiles.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace cardsim::test::seis_module
{
namespace
{

using module_peer_files::ReadFileBytes;
using module_peer_files::VerifiesWithCertificate;
using module_peer_files::WriteFileBytes;

class SeisModuleThroughPcsc : public PcscModuleGroup
{
protected:
    void SetUp() override
    {
        StartModuleTest();
        if (IsSkipped() || HasFatalFailure())
            return;
        std::string error;
        m_card = MakeSeisCard("", &error);
        ASSERT_NE(m_card, nullptr) << error;
        InsertCard(*m_card);
    }

    std::unique_ptr<Card> m_card;
};

TEST_F(SeisModuleThroughPcsc, ListsTheTwoKeysAndCertificatesAndSignsWithBoth)
{
    const auto [infoCode, info] = OurTool({"-L"});
    ASSERT_EQ(infoCode, 0) << info;
    EXPECT_NE(info.find(std::string("serial num         : ") + seis::kNumber), std::string::npos) << info;

    const auto [listCode, listing] = OurTool({"--login", "--pin", seis::kPinValue, "-O"});
    ASSERT_EQ(listCode, 0) << listing;
    const struct
    {
        const char* label;
        const char* id;
        const char* certificate;
    } rows[] = {{"Digital Signature", "3f005e155e04", "seis/key-1.der"},
                {"Non Repudiation", "3f005e155e05", "seis/key-2.der"}};
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.label);
        EXPECT_NE(listing.find(std::string("Certificate Object; type = X.509 cert\n  label:      ") +
                               row.label + "\n"),
                  std::string::npos)
            << listing;
        EXPECT_NE(listing.find(std::string("ID:         ") + row.id), std::string::npos) << listing;
    }
    size_t keys = 0;
    for (size_t at = listing.find("Private Key Object; RSA"); at != std::string::npos;
         at = listing.find("Private Key Object; RSA", at + 1))
        ++keys;
    EXPECT_EQ(keys, 2u) << listing;
    EXPECT_NE(listing.find("SEIS S1 v1.0"), std::string::npos) << listing;

    const Bytes data = {'s', 'e', 'i', 's'};
    WriteFileBytes(File("in.bin"), data);
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.label);
        const auto [signCode, signOutput] =
            OurTool({"--login", "--pin", seis::kPinValue, "--sign", "--id", row.id, "-m", "SHA256-RSA-PKCS",
                     "--input-file", File("in.bin"), "--output-file", File("sig.bin")});
        ASSERT_EQ(signCode, 0) << signOutput;
        EXPECT_TRUE(VerifiesWithCertificate(ReadFileBytes(TestDataPath(row.certificate)), data,
                                            ReadFileBytes(File("sig.bin"))))
            << "OpenSSL verifies the card's signature with the certificate's key";
    }
    // Each key by its own key file (MSE SET 81 02 fid).
    std::set<std::string> keyFiles;
    for (const Exchange& e : m_card->Log())
    {
        const std::string command = ToHex(e.command);
        if (command.rfind("002241B6", 0) == 0)
            keyFiles.insert(command.substr(command.size() - 4));
    }
    EXPECT_EQ(keyFiles, (std::set<std::string>{"5E03", "5E01"}));
}

TEST_F(SeisModuleThroughPcsc, PkcsToolTestRunsOnTheSlot)
{
    const auto [code, output] = OurTool({"--login", "--pin", seis::kPinValue, "--test"});
    EXPECT_EQ(code, 0) << output;
    EXPECT_NE(output.find("No errors"), std::string::npos) << output;
}

} // namespace
} // namespace cardsim::test::seis_module
