// OpenSC's cardos driver and the built module on the same simulated CardOS
// card (4.3 and 5.0) through a private pcscd with vpcd.  The test's
// opensc.conf names only the cardos driver, so that OpenSC speaks to the
// card as to a CardOS card.  The card holds the PKCS#15 image of
// tests/data/cardos-pkcs15/ with its PINs as CardOS PIN objects hold them,
// 8 bytes padded with zeros, as its AODF says (image-pin-padded.txt).  Both
// modules must list the same certificates and key IDs, take the user PIN
// (and refuse a wrong one), and sign with the card's RSA key; OpenSSL checks
// every signature against the certificate read from the card.
//
// Disagreements, recorded as found (the card is not changed for them):
// - OpenSC's cardos driver pads every PIN to the AODF's storedLength with
//   its padChar, also when the PIN flags do not ask for padding; the card
//   compares the bytes it holds, so on image.txt (unpadded PINs, no
//   needsPadding) it refuses OpenSC's 8-byte block while ours, which sends
//   the PIN as the AODF describes it, logs in (OpenSCPadsAnUnpaddedPin).
// - On CardOS 4.3 OpenSC's driver offers no RSA-2048 operation: it learns
//   the card's key sizes from the package list (GET DATA 01 88), and the
//   simulated card has no packages loaded, while the card's command set
//   signs with RSA keys up to 2048 bits (ours does).  OpenSC lists the key
//   and verifies the PIN, but C_Sign answers CKR_FUNCTION_NOT_SUPPORTED
//   ("Card does not support RSA with key length 2048" in its log).  A
//   1024-bit key that ours generates on the 4.3 card OpenSC signs with
//   (OpenscSignsWithAKeyTheModuleGenerated).
// - OpenSC's cardos driver takes 63Cx, the card's answer to a wrong PIN,
//   for an unknown status and gives CKR_GENERAL_ERROR where ours gives
//   CKR_PIN_INCORRECT (BothVerifyThePinTheCardHolds).
// - OpenSC's driver sends 80 EA 00 00 on 4.3 when it closes; the card's
//   command set has no such instruction and the card answers 6D00, which
//   OpenSC traces and passes over.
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
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

using cardsim::test::PcscModuleGroup;

const char* kOpenscModule = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";
const char* kPin = "123456";

std::string ReadText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The objects of a pkcs11-tool listing as "<class> <ID>": each header line
// (no leading blank) starts an object, its "ID:" line names it.
std::set<std::string> ObjectIds(const std::string& listing)
{
    std::set<std::string> ids;
    std::istringstream lines(listing);
    std::string kind;
    for (std::string line; std::getline(lines, line);)
    {
        if (line.empty())
            continue;
        if (line[0] != ' ')
        {
            kind = line.substr(0, line.find(';'));
            continue;
        }
        const size_t at = line.find("ID:");
        if (at != std::string::npos && (kind == "Certificate Object" || kind == "Private Key Object"))
            ids.insert(kind + " " + line.substr(line.find_first_not_of(' ', at + 3)));
    }
    return ids;
}

class ModuleCardOsOpenSc : public PcscModuleGroup, public ::testing::WithParamInterface<int>
{
protected:
    void SetUp() override
    {
        StartModuleTest();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (access(kOpenscModule, R_OK) != 0)
            GTEST_SKIP() << "OpenSC's module missing";
        // Only OpenSC's cardos driver, without its file cache, with its log.
        const std::string conf = m_config->Path("opensc.conf");
        m_log = m_config->Path("opensc.log");
        std::ofstream(conf)
            << "app default {\n  debug = 3;\n  debug_file = " << m_log
            << ";\n  card_drivers = cardos;\n}\n"
               "app opensc-pkcs11 {\n  framework pkcs15 {\n    use_file_caching = false;\n  }\n}\n";
        m_opensc = {{"OPENSC_CONF", conf}};
        m_card = std::make_unique<cardsim::Card>(cardsim::CardOsCard(GetParam()));
        std::string error;
        ASSERT_TRUE(cardsim::LoadCardImage(*m_card, cardsim::TestDataPath(Image()), &error)) << error;
        InsertCard(*m_card);
    }
    virtual const char* Image() const { return "cardos-pkcs15/image-pin-padded.txt"; }
    // pkcs11-tool over OpenSC's module or ours, in the first slot (the user
    // PIN's token in both).
    std::pair<int, std::string> Tool(bool theirs, std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(),
                         {"--module", theirs ? kOpenscModule : ModulePath(), "--slot-index", "0"});
        return Peer("pkcs11-tool", arguments,
                    theirs ? m_opensc : std::vector<std::pair<std::string, std::string>>{});
    }
    // What a failing OpenSC run leaves in its log about the card.
    std::string OpenscCardLines() const
    {
        std::string lines;
        std::istringstream log(ReadText(m_log));
        for (std::string line; std::getline(log, line);)
            if (line.find("card-cardos.c") != std::string::npos ||
                line.find("sc_connect_card") != std::string::npos)
                lines += line + "\n";
        return lines;
    }

    std::string m_log;
    std::vector<std::pair<std::string, std::string>> m_opensc;
    std::unique_ptr<cardsim::Card> m_card;
};

TEST_P(ModuleCardOsOpenSc, BothListTheSameCertificatesAndKeyIds)
{
    std::set<std::string> seen[2];
    for (const bool theirs : {true, false})
    {
        const auto [code, listing] = Tool(theirs, {"--login", "--pin", kPin, "-O"});
        ASSERT_EQ(code, 0) << (theirs ? "OpenSC\n" + OpenscCardLines() : "ours\n") << listing;
        seen[theirs] = ObjectIds(listing);
    }
    const std::set<std::string> card = {"Certificate Object 45", "Certificate Object 46",
                                        "Private Key Object 45", "Private Key Object 46"};
    EXPECT_EQ(seen[false], card);
    EXPECT_EQ(seen[true], seen[false]);
}

// A wrong PIN is refused by both and counted by the card, the right one
// taken by both: the card compares what each module sends with the PIN as
// stored.  Ours answers the card's 63C2 with CKR_PIN_INCORRECT, as the
// CardOS status words have it; OpenSC's cardos driver does not know 63Cx
// ("cardos_check_sw: Unknown SWs" in its log) and answers
// CKR_GENERAL_ERROR, recorded here.
TEST_P(ModuleCardOsOpenSc, BothVerifyThePinTheCardHolds)
{
    for (const bool theirs : {true, false})
    {
        SCOPED_TRACE(theirs ? "OpenSC" : "ours");
        const auto [wrongCode, wrong] = Tool(theirs, {"--login", "--pin", "12345678", "-O"});
        EXPECT_NE(wrongCode, 0) << wrong;
        EXPECT_EQ(m_card->PinState(0x81).tries, 2) << "the card counted the wrong PIN";
        if (theirs)
            std::printf("OpenSC's answer to a wrong PIN:\n%s\n", wrong.c_str());
        else
            EXPECT_NE(wrong.find("CKR_PIN_INCORRECT"), std::string::npos) << wrong;
        const auto [code, listing] = Tool(theirs, {"--login", "--pin", kPin, "-O"});
        EXPECT_EQ(code, 0) << listing;
        EXPECT_EQ(m_card->PinState(0x81).tries, 3) << "the right PIN resets the counter";
    }
}

// Each module signs with the card's RSA key (ID 45); OpenSSL verifies each
// signature with the public key of the certificate read through the same
// module.
TEST_P(ModuleCardOsOpenSc, EachSignsAndOpensslVerifiesWithTheCertificate)
{
    const std::string data = m_config->Path("tbs.txt");
    std::ofstream(data) << "signed on the simulated CardOS card";
    for (const bool theirs : {true, false})
    {
        SCOPED_TRACE(theirs ? "OpenSC" : "ours");
        const std::string prefix = m_config->Path(theirs ? "theirs" : "ours");
        const auto [readCode, read] =
            Tool(theirs, {"--read-object", "--type", "cert", "--id", "45", "--output-file", prefix + ".der"});
        ASSERT_EQ(readCode, 0) << read;
        const auto [keyCode, key] = Peer("openssl", {"x509", "-inform", "DER", "-in", prefix + ".der",
                                                     "-pubkey", "-noout", "-out", prefix + "-public.pem"});
        ASSERT_EQ(keyCode, 0) << key;
        const auto [signCode, sign] =
            Tool(theirs, {"--login", "--pin", kPin, "--sign", "--id", "45", "--mechanism", "SHA256-RSA-PKCS",
                          "--input-file", data, "--output-file", prefix + ".sig"});
        if (theirs && GetParam() == 4 && signCode != 0)
        {
            // The recorded disagreement on 4.3 (see the top).
            std::printf("OpenSC did not sign on CardOS 4.3 (exit %d):\n%s%s\n", signCode, sign.c_str(),
                        OpenscCardLines().c_str());
            RecordProperty("opensc-sign-4.3", "refused");
            continue;
        }
        ASSERT_EQ(signCode, 0) << (theirs ? OpenscCardLines() : "") << sign;
        const auto [verifyCode, verify] =
            Peer("openssl",
                 {"dgst", "-sha256", "-verify", prefix + "-public.pem", "-signature", prefix + ".sig", data});
        EXPECT_EQ(verifyCode, 0) << verify;
    }
}

// The card of image.txt holds its PINs unpadded, and its AODF does not ask
// for padding: ours logs in, OpenSC's padded block is a wrong PIN to the
// card (the recorded disagreement at the top).
class ModuleCardOsOpenScUnpadded : public ModuleCardOsOpenSc
{
protected:
    const char* Image() const override { return "cardos-pkcs15/image.txt"; }
};

TEST_P(ModuleCardOsOpenScUnpadded, OpenscPadsAnUnpaddedPin)
{
    const auto [oursCode, ours] = Tool(false, {"--login", "--pin", kPin, "-O"});
    EXPECT_EQ(oursCode, 0) << ours;
    m_card->ClearLog();
    const auto [theirsCode, theirs] = Tool(true, {"--login", "--pin", kPin, "-O"});
    // What OpenSC sent: a VERIFY of the user PIN with data.
    std::string sent;
    for (const cardsim::Exchange& exchange : m_card->Log())
        if (exchange.command.size() > 5 && exchange.command[1] == 0x20 && exchange.command[3] == 0x81)
            sent = cardsim::ToHex(exchange.command);
    std::printf("OpenSC's login (exit %d), its VERIFY %s:\n%s\n", theirsCode, sent.c_str(), theirs.c_str());
    if (sent == "00200081083132333435360000")
    {
        EXPECT_NE(theirsCode, 0) << theirs;
        EXPECT_LT(m_card->PinState(0x81).tries, 3) << "the padded block counts as a wrong PIN";
        RecordProperty("opensc-pin", "padded, refused");
    }
    else
        EXPECT_EQ(theirsCode, 0) << "OpenSC sent " << sent << "\n" << theirs;
}

// The card with room to write (image-room.txt, padded PINs as well): ours
// generates an RSA-1024 pair on it, OpenSC's cardos driver finds the key
// and signs with it, and OpenSSL verifies with the public key read through
// ours.
class ModuleCardOsOpenScRoom : public ModuleCardOsOpenSc
{
protected:
    const char* Image() const override { return "cardos-pkcs15/image-room.txt"; }
};

TEST_P(ModuleCardOsOpenScRoom, OpenscSignsWithAKeyTheModuleGenerated)
{
    const auto [genCode, generated] =
        Tool(false, {"--login", "--pin", kPin, "--keypairgen", "--key-type", "rsa:1024", "--id", "4711",
                     "--label", "Generated key", "--usage-sign"});
    ASSERT_EQ(genCode, 0) << generated;
    const auto [listCode, listing] = Tool(true, {"--login", "--pin", kPin, "-O"});
    ASSERT_EQ(listCode, 0) << OpenscCardLines() << listing;
    EXPECT_TRUE(ObjectIds(listing).count("Private Key Object 4711")) << listing;
    const std::string data = m_config->Path("tbs.txt"), signature = m_config->Path("tbs.sig"),
                      publicKey = m_config->Path("public.der");
    std::ofstream(data) << "signed by OpenSC with the key the module made";
    const auto [signCode, sign] =
        Tool(true, {"--login", "--pin", kPin, "--sign", "--id", "4711", "--mechanism", "SHA256-RSA-PKCS",
                    "--input-file", data, "--output-file", signature});
    ASSERT_EQ(signCode, 0) << OpenscCardLines() << sign;
    const auto [readCode, read] =
        Tool(false, {"--read-object", "--type", "pubkey", "--id", "4711", "--output-file", publicKey});
    ASSERT_EQ(readCode, 0) << read;
    const auto [verifyCode, verify] = Peer("openssl", {"dgst", "-sha256", "-verify", publicKey, "-keyform",
                                                       "DER", "-signature", signature, data});
    EXPECT_EQ(verifyCode, 0) << verify;
}

INSTANTIATE_TEST_SUITE_P(CardOs, ModuleCardOsOpenScRoom, ::testing::Values(4),
                         [](const ::testing::TestParamInfo<int>&) { return std::string("V43"); });

INSTANTIATE_TEST_SUITE_P(CardOs, ModuleCardOsOpenScUnpadded, ::testing::Values(5),
                         [](const ::testing::TestParamInfo<int>&) { return std::string("V50"); });

INSTANTIATE_TEST_SUITE_P(CardOs, ModuleCardOsOpenSc, ::testing::Values(4, 5),
                         [](const ::testing::TestParamInfo<int>& info)
                         { return info.param == 4 ? std::string("V43") : std::string("V50"); });

} // namespace
