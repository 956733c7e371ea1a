// Writing objects through the built module on a PKCS#15 CardOS 4.3 card
// behind a private pcscd and vpcd (the image of tests/data/cardos-pkcs15/
// with spare room in its CDF and DODF): pkcs11-tool writes a certificate
// and a data object, a new process lists them and reads the certificate
// back byte-equal, OpenSC reads the card after the writes where its
// drivers take it, and pkcs11-tool deletes the data object again.
#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/CardOsCard.h"
#include "cardsim/Tool.h"
#include "cardsim/VpcdBridge.h"
#include "cardsim/support/PcscGroup.h"
#include "pkcs11/frontend/ModuleFixture.h"
#include "pkcs11/readers/CReaderPCSC.h"

#include <gtest/gtest.h>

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
const char* kPin = "123456";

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

class ModulePkcs15Write : public PcscGroup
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
        m_card = std::make_unique<cardsim::Card>(cardsim::CardOsCard(4));
        std::string error;
        ASSERT_TRUE(cardsim::LoadCardImage(*m_card, cardsim::TestDataPath("cardos-pkcs15/image.txt"), &error))
            << error;
        // Spare room in the CDF and the DODF for the new entries.
        cardsim::File* app = m_card->Files().FindPath(&m_card->Files().Mf(), cardsim::Bytes{0x50, 0x15});
        ASSERT_NE(app, nullptr);
        app->Child(0x4403)->content.resize(1024, 0x00);
        app->Child(0x4405)->content.resize(1024, 0x00);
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

TEST_F(ModulePkcs15Write, PkcsToolWritesListsAndDeletesObjects)
{
    const std::string module = ModulePath();
    // The certificate: a new one made by OpenSSL for the image's RSA key.
    const std::string cert = m_config->Path("new.der");
    const std::string key = cardsim::TestDataPath("cardos-pkcs15/rsa-key.pem");
    const auto [certCode, certOut] =
        Peer("openssl", {"req", "-new", "-x509", "-key", key, "-subj", "/CN=Written by the module", "-days",
                         "30", "-outform", "DER", "-out", cert});
    ASSERT_EQ(certCode, 0) << certOut;
    const std::string data = m_config->Path("data.bin");
    std::ofstream(data, std::ios::binary) << "value written through pkcs11-tool";

    const auto [writeCertCode, writeCert] =
        Peer("pkcs11-tool", {"--module", module, "--login", "--pin", kPin, "--write-object", cert, "--type",
                             "cert", "--id", "45", "--label", "Written certificate"});
    ASSERT_EQ(writeCertCode, 0) << writeCert;
    const auto [writeDataCode, writeData] =
        Peer("pkcs11-tool", {"--module", module, "--login", "--pin", kPin, "--write-object", data, "--type",
                             "data", "--label", "Written data", "--application-label", "Writer"});
    ASSERT_EQ(writeDataCode, 0) << writeData;

    // A new process lists both and reads the certificate back.
    const auto [listCode, listing] =
        Peer("pkcs11-tool", {"--module", module, "--login", "--pin", kPin, "-O"});
    ASSERT_EQ(listCode, 0) << listing;
    EXPECT_NE(listing.find("Written certificate"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Written data"), std::string::npos) << listing;
    const std::string back = m_config->Path("back.der");
    const auto [readCode, readOut] =
        Peer("pkcs11-tool", {"--module", module, "--read-object", "--type", "cert", "--label",
                             "Written certificate", "--output-file", back});
    ASSERT_EQ(readCode, 0) << readOut;
    EXPECT_EQ(ReadFile(back), ReadFile(cert));

    // OpenSC's default driver reads the PKCS#15 application after the
    // writes; what it shows is recorded.
    if (cardsim::ToolInstalled("pkcs15-tool"))
    {
        const std::string conf = m_config->Path("opensc.conf");
        std::string atr;
        for (uint8_t byte : m_card->Atr())
        {
            char part[4];
            std::snprintf(part, sizeof part, "%s%02x", atr.empty() ? "" : ":", byte);
            atr += part;
        }
        std::ofstream(conf) << "app default {\n  enable_default_driver = true;\n  card_drivers = default;\n"
                            << "  card_atr " << atr << " {\n    driver = \"default\";\n  }\n}\n";
        const auto [dumpCode, dump] = Peer("pkcs15-tool", {"--dump"}, {{"OPENSC_CONF", conf}});
        std::printf("pkcs15-tool --dump with OpenSC's default driver (exit %d):\n%s\n", dumpCode,
                    dump.c_str());
        RecordProperty("opensc-default", dumpCode == 0 ? "dump" : "no dump");
        if (dumpCode == 0)
        {
            EXPECT_NE(dump.find("Written certificate"), std::string::npos) << dump;
            EXPECT_NE(dump.find("Written data"), std::string::npos) << dump;
        }
    }

    const auto [deleteCode, deleted] =
        Peer("pkcs11-tool", {"--module", module, "--login", "--pin", kPin, "--delete-object", "--type",
                             "data", "--label", "Written data"});
    ASSERT_EQ(deleteCode, 0) << deleted;
    const auto [afterCode, after] = Peer("pkcs11-tool", {"--module", module, "--login", "--pin", kPin, "-O"});
    ASSERT_EQ(afterCode, 0) << after;
    EXPECT_EQ(after.find("Written data"), std::string::npos) << after;
    EXPECT_NE(after.find("Written certificate"), std::string::npos) << after;
}

} // namespace
