// The built module over a PKCS#15 CardOS card through the real PC/SC stack:
// a private pcscd with vpcd and the simulated CardOS 5 card loaded with the
// image of tests/data/cardos-pkcs15/.  pkcs11-tool lists the token and its
// objects and signs with the RSA and the EC key; OpenSSL verifies the
// signatures against the card's key pairs.  OpenSC's own module reads the
// same card with its cardos driver where it can; what it does not accept is
// recorded here, not tuned away.
#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/CardOsCard.h"
#include "cardsim/Tool.h"
#include "cardsim/VpcdBridge.h"
#include "cardsim/support/PcscGroup.h"
#include "pkcs11/frontend/ModuleFixture.h"
#include "pkcs11/readers/CReaderPCSC.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace
{

using cardsim::test::PcscGroup;

const char* kReaders = "[SmartCardReader]\nDetect=60\nPoll=100\n";
const char* kOpenscModule = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";

std::vector<std::pair<std::string, std::string>> SanitizerEnvironment()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
    {
        const size_t at = line.find('/');
        if (at != std::string::npos && line.find("libasan.so") != std::string::npos)
            return {{"LD_PRELOAD", line.substr(at)}, {"ASAN_OPTIONS", "detect_leaks=0"}};
    }
    return {};
}

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// OpenSSL verifies a signature of the data with the public half of a PEM
// key pair; for EC the signature is r || s as PKCS#11 gives it.
bool Verifies(const std::string& pemFile, const std::vector<uint8_t>& data, std::vector<uint8_t> signature,
              bool ec)
{
    FILE* file = std::fopen(pemFile.c_str(), "r");
    if (file == nullptr)
        return false;
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (key == nullptr)
        return false;
    if (ec)
    {
        // r || s into an ECDSA-Sig-Value.
        const size_t half = signature.size() / 2;
        ECDSA_SIG* sig = ECDSA_SIG_new();
        ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), static_cast<int>(half), nullptr),
                       BN_bin2bn(signature.data() + half, static_cast<int>(half), nullptr));
        unsigned char* der = nullptr;
        const int length = i2d_ECDSA_SIG(sig, &der);
        signature.assign(der, der + length);
        OPENSSL_free(der);
        ECDSA_SIG_free(sig);
    }
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) > 0 &&
                    EVP_DigestVerify(md, signature.data(), signature.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    return ok;
}

class ModulePkcs15Card : public PcscGroup
{
protected:
    void SetUp() override
    {
        PcscGroup::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!cardsim::ToolInstalled("pkcs11-tool"))
            GTEST_SKIP() << "pkcs11-tool missing";
        m_config = std::make_unique<PrivateConfiguration>();
        std::ofstream(m_config->Path("global.cfg"), std::ios::binary | std::ios::trunc) << kReaders;
        m_card = std::make_unique<cardsim::Card>(cardsim::CardOsCard(5));
        std::string error;
        ASSERT_TRUE(cardsim::LoadCardImage(*m_card, cardsim::TestDataPath("cardos-pkcs15/image.txt"), &error))
            << error;
        m_card->PowerOff();
        m_bridge = std::make_unique<cardsim::VpcdBridge>(*m_card, s_pcscd->Port(0, 0));
        ASSERT_TRUE(m_bridge->Insert());
        ASSERT_TRUE(WaitFor(
            [&]
            {
                CReaderPCSC probe(s_pcscd->ReaderName(0, 0).c_str());
                return probe.Initialize() && probe.IsCardPresent();
            }));
    }
    void TearDown() override
    {
        m_bridge.reset();
        m_config.reset();
        if (s_pcscd)
            WaitFor(
                [&]
                {
                    CReaderPCSC probe(s_pcscd->ReaderName(0, 0).c_str());
                    return !(probe.Initialize() && probe.IsCardPresent());
                });
    }
    std::pair<int, std::string> Peer(const std::string& program, const std::vector<std::string>& arguments,
                                     std::vector<std::pair<std::string, std::string>> environment = {})
    {
        const std::string output = m_config->Path(program + ".out");
        for (const auto& entry : SanitizerEnvironment())
            environment.push_back(entry);
        cardsim::Tool tool(program, arguments, output, environment);
        const int code = tool.Wait(60000);
        return {code, tool.Output()};
    }
    std::string Folder() const { return m_config->Folder(); }

    std::unique_ptr<PrivateConfiguration> m_config;
    std::unique_ptr<cardsim::Card> m_card;
    std::unique_ptr<cardsim::VpcdBridge> m_bridge;
};

TEST_F(ModulePkcs15Card, PkcsToolListsSignsAndOpensslVerifies)
{
    const auto [listCode, listing] = Peer("pkcs11-tool", {"--module", ModulePath(), "-L"});
    ASSERT_EQ(listCode, 0) << listing;
    // The label is cut so that the longest PIN label ("Signature PIN") fits
    // behind it; slot 2 is the second user PIN's.
    EXPECT_NE(listing.find("CardOS test toke (User PIN)"), std::string::npos) << listing;
    EXPECT_NE(listing.find("CardOS test toke (Signature PIN)"), std::string::npos) << listing;
    EXPECT_NE(listing.find("340012345678"), std::string::npos) << listing;

    const auto [objectsCode, objects] =
        Peer("pkcs11-tool", {"--module", ModulePath(), "--slot", "1", "--login", "--pin", "123456", "-O"});
    ASSERT_EQ(objectsCode, 0) << objects;
    for (const char* text : {"RSA key", "EC key", "RSA certificate", "EC certificate", "Test data",
                             "Card Serial Number", "ID:         45", "ID:         46"})
        EXPECT_NE(objects.find(text), std::string::npos) << text << "\n" << objects;

    const std::vector<uint8_t> data(100, 0x5A);
    std::ofstream(Folder() + "/in.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    struct Row
    {
        const char* id;
        const char* mechanism;
        const char* pem;
        bool ec;
    };
    for (const Row& row :
         {Row{"45", "SHA256-RSA-PKCS", "rsa-key.pem", false}, Row{"46", "ECDSA-SHA256", "ec-key.pem", true}})
    {
        const std::string out = Folder() + "/sig-" + row.id + ".bin";
        const auto [signCode, signOutput] =
            Peer("pkcs11-tool",
                 {"--module", ModulePath(), "--slot", "1", "--login", "--pin", "123456", "--sign", "--id",
                  row.id, "-m", row.mechanism, "--input-file", Folder() + "/in.bin", "--output-file", out});
        ASSERT_EQ(signCode, 0) << signOutput;
        EXPECT_TRUE(Verifies(cardsim::TestDataPath(std::string("cardos-pkcs15/") + row.pem), data,
                             ReadFile(out), row.ec))
            << row.mechanism;
    }
}

// OpenSC's cardos driver reads the same card where it can.  Its cardos
// driver asks the card for GET DATA 01 8D and 01 82; what it accepts of the
// simulated card decides how far it gets: the test records the outcome and
// compares what both modules list when OpenSC lists the objects at all.
TEST_F(ModulePkcs15Card, OpenscReadsTheSameCardWhereItCan)
{
    if (!cardsim::ToolInstalled("pkcs15-tool"))
        GTEST_SKIP() << "opensc is not installed";
    // OpenSC's configuration of the test, with its debug log.
    const std::string conf = Folder() + "/opensc.conf";
    const std::string log = Folder() + "/opensc.log";
    std::ofstream(conf) << "app default {\n  debug = 3;\n  debug_file = " << log << ";\n}\n";
    const std::vector<std::pair<std::string, std::string>> opensc = {{"OPENSC_CONF", conf}};
    const auto [theirsCode, theirs] = Peer("pkcs11-tool", {"--module", kOpenscModule, "-O"}, opensc);
    const auto [oursCode, ours] = Peer("pkcs11-tool", {"--module", ModulePath(), "--slot", "1", "-O"});
    ASSERT_EQ(oursCode, 0) << ours;
    const bool openscListed = theirsCode == 0 && theirs.find("Certificate Object") != std::string::npos;
    if (!openscListed)
    {
        // Recorded disagreement: OpenSC's cardos driver does not take the
        // simulated card, so it lists no objects.
        std::printf("OpenSC did not list the card's objects (exit %d):\n%s\n", theirsCode, theirs.c_str());
        // The first attempt of its cardos driver: the commands, the answers
        // and why it gave up (seen: GET DATA 00 CA 01 8D answered 6A 88,
        // "GET DATA command returned error", the card is not taken).
        std::ifstream in(log);
        std::string line;
        bool inDriver = false;
        while (std::getline(in, line))
        {
            if (line.find("cardos_init: called") != std::string::npos)
                inDriver = true;
            if (inDriver)
                std::printf("%s\n", line.c_str());
            if (inDriver && line.find("sc_connect_card: returning") != std::string::npos)
                break;
        }
        RecordProperty("opensc", "no objects");
        return;
    }
    for (const char* text : {"RSA certificate", "EC certificate", "ID:         45", "ID:         46"})
    {
        EXPECT_NE(theirs.find(text), std::string::npos) << text << "\n" << theirs;
        EXPECT_NE(ours.find(text), std::string::npos) << text << "\n" << ours;
    }
}

} // namespace
