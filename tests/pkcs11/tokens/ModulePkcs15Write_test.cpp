// Writing objects through the built module on a PKCS#15 CardOS 4.3 card
// behind a private pcscd and vpcd (the image of tests/data/cardos-pkcs15/
// with spare room in its directory files): pkcs11-tool writes a certificate
// and a data object, a new process lists them and reads the certificate
// back byte-equal, OpenSC reads the card after the writes where its
// drivers take it, and pkcs11-tool deletes the data object again; a key
// pair generated on the card signs (OpenSSL verifies), shows in OpenSC,
// is deleted, and the vendor C_ResetToken empties the token.
#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/Tool.h"
#include "cardsim/VpcdBridge.h"
#include "cardsim/cardos/CardOsCard.h"
#include "cardsim/support/PcscModuleGroup.h"
#include "pkcs11/frontend/ModuleFixture.h"
#include "pkcs11/readers/CReaderPCSC.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace
{

using cardsim::test::PcscModuleGroup;

const char* kPin = "123456";

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

class ModulePkcs15Write : public PcscModuleGroup
{
protected:
    void SetUp() override
    {
        StartModuleTest();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_card = std::make_unique<cardsim::Card>(cardsim::CardOsCard(4));
        std::string error;
        ASSERT_TRUE(cardsim::LoadCardImage(*m_card, cardsim::TestDataPath("cardos-pkcs15/image.txt"), &error))
            << error;
        // Spare room in the PrKDF, PuKDF, CDF and DODF for the new entries.
        cardsim::File* app = m_card->Files().FindPath(&m_card->Files().Mf(), cardsim::Bytes{0x50, 0x15});
        ASSERT_NE(app, nullptr);
        for (const uint16_t directory : {0x4402, 0x4403, 0x4404, 0x4405})
            app->Child(directory)->content.resize(1024, 0x00);
        InsertCard(*m_card);
    }
    std::string Folder() const { return m_config->Folder(); }
    // OpenSC's pkcs15-tool with its default driver forced for the card.
    std::pair<int, std::string> OpenscDefaultDriver(const std::vector<std::string>& arguments)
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
        return Peer("pkcs15-tool", arguments, {{"OPENSC_CONF", conf}});
    }

    std::unique_ptr<cardsim::Card> m_card;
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
        const auto [dumpCode, dump] = OpenscDefaultDriver({"--dump"});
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

TEST_F(ModulePkcs15Write, PkcsToolGeneratesSignsWithAndDeletesAKeyAndTheTokenIsReset)
{
    const std::string module = ModulePath();
    const auto [genCode, generated] =
        Peer("pkcs11-tool", {"--module", module, "--login", "--pin", kPin, "--keypairgen", "--key-type",
                             "rsa:2048", "--id", "4711", "--label", "Generated key", "--usage-sign"});
    ASSERT_EQ(genCode, 0) << generated;

    // A new process lists the pair; the key signs and OpenSSL verifies the
    // signature with the public key read through the module.
    const auto [listCode, listing] =
        Peer("pkcs11-tool", {"--module", module, "--login", "--pin", kPin, "-O"});
    ASSERT_EQ(listCode, 0) << listing;
    const size_t privateAt = listing.rfind("Private Key Object; RSA");
    ASSERT_NE(privateAt, std::string::npos) << listing;
    const size_t labelAt = listing.find("Generated key", privateAt);
    ASSERT_NE(labelAt, std::string::npos) << listing;
    EXPECT_NE(listing.find("4711", labelAt), std::string::npos) << listing;

    const std::string data = m_config->Path("tbs.bin"), signature = m_config->Path("tbs.sig"),
                      publicKey = m_config->Path("public.der");
    std::ofstream(data, std::ios::binary) << "signed with the key the card made";
    const auto [signCode, signOut] = Peer(
        "pkcs11-tool", {"--module", module, "--login", "--pin", kPin, "--sign", "--id", "4711", "--mechanism",
                        "SHA256-RSA-PKCS", "--input-file", data, "--output-file", signature});
    ASSERT_EQ(signCode, 0) << signOut;
    const auto [readCode, readOut] =
        Peer("pkcs11-tool", {"--module", module, "--login", "--pin", kPin, "--read-object", "--type",
                             "pubkey", "--id", "4711", "--output-file", publicKey});
    ASSERT_EQ(readCode, 0) << readOut;
    const auto [verifyCode, verified] = Peer("openssl", {"dgst", "-sha256", "-verify", publicKey, "-keyform",
                                                         "DER", "-signature", signature, data});
    EXPECT_EQ(verifyCode, 0) << verified;

    // OpenSC's default driver shows the key with our label, ID and usage.
    if (cardsim::ToolInstalled("pkcs15-tool"))
    {
        const auto [dumpCode, dump] = OpenscDefaultDriver({"--dump"});
        std::printf("pkcs15-tool --dump after the key generation (exit %d):\n%s\n", dumpCode, dump.c_str());
        if (dumpCode == 0)
        {
            const size_t at = dump.find("Generated key");
            ASSERT_NE(at, std::string::npos) << dump;
            const std::string entry = dump.substr(at, 600);
            EXPECT_NE(entry.find("4711"), std::string::npos) << entry;
            EXPECT_NE(entry.find("sign"), std::string::npos) << entry;
        }
    }

    const auto [deleteCode, deleted] =
        Peer("pkcs11-tool", {"--module", module, "--login", "--pin", kPin, "--delete-object", "--type",
                             "privkey", "--id", "4711"});
    ASSERT_EQ(deleteCode, 0) << deleted;
    const auto [deletePublicCode, deletedPublic] =
        Peer("pkcs11-tool", {"--module", module, "--login", "--pin", kPin, "--delete-object", "--type",
                             "pubkey", "--id", "4711"});
    ASSERT_EQ(deletePublicCode, 0) << deletedPublic;
    const auto [afterCode, after] = Peer("pkcs11-tool", {"--module", module, "--login", "--pin", kPin, "-O"});
    ASSERT_EQ(afterCode, 0) << after;
    EXPECT_EQ(after.find("Generated key"), std::string::npos) << after;
    EXPECT_NE(after.find("RSA key"), std::string::npos) << after;

    // The vendor C_ResetToken with the SO PIN empties the token; the
    // application DF and the PINs stay.
    {
        LoadedModule loaded;
        ASSERT_TRUE(loaded.IsLoaded());
        CK_FUNCTION_LIST* functions = loaded.Functions();
        ASSERT_NE(functions, nullptr);
        ASSERT_EQ(functions->C_Initialize(nullptr), CKR_OK);
        CK_SLOT_ID slots[8];
        CK_ULONG count = 8;
        ASSERT_EQ(functions->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
        ASSERT_GE(count, 1u);
        auto reset = loaded.Symbol<CK_C_ResetToken>("C_ResetToken");
        ASSERT_NE(reset, nullptr);
        // The reset takes the PIN of the slot's login: the SO's.
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(functions->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                           &session),
                  CKR_OK);
        char so[] = "87654321";
        ASSERT_EQ(functions->C_Login(session, CKU_SO, reinterpret_cast<CK_UTF8CHAR_PTR>(so), std::strlen(so)),
                  CKR_OK);
        EXPECT_EQ(reset(slots[0], reinterpret_cast<CK_UTF8CHAR_PTR>(so), std::strlen(so)), CKR_OK);
        functions->C_Finalize(nullptr);
    }
    const auto [emptyCode, empty] = Peer("pkcs11-tool", {"--module", module, "--login", "--pin", kPin, "-O"});
    ASSERT_EQ(emptyCode, 0) << empty;
    EXPECT_EQ(empty.find("Private Key Object"), std::string::npos) << empty;
    EXPECT_EQ(empty.find("Certificate Object"), std::string::npos) << empty;
    EXPECT_EQ(empty.find("RSA key"), std::string::npos) << empty;
}

} // namespace
