// A virtual smart card as its users meet it: the card of the test
// minidriver served through the private pcscd (an ATR-only card in a vpcd
// reader, its reader and card registered as the TPM manager registers
// them), a [LoadedToken] definition with flag 0x80, and OpenSC's
// pkcs11-tool listing slot 97 and the card's containers and certificates.
// The TPM manager of the test build creates and destroys such cards for the
// virtual-card commands, and the token finds the new card by its name.
#include "cardsim/AtrOnlyCards.h"
#include "cardsim/Card.h"
#include "cardsim/support/PcscModuleGroup.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/ChannelServerSupport.h"
#include "foundation/trace/TraceChannel.h"
#include "pkcs11/readers/CReaderPCSC.h"
#include "pkcs11/tokens/CTokenCNG.h"
#include "pkcs11/tokens/TpmVirtualCard.h"
#include "platform/Registry.h"
#include "platform/minidriver/TpmManager.h"
#include "platform/minidriver/VirtualCard.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace
{

using cardsim::test::PcscModuleGroup;

class ModuleVirtualCard : public PcscModuleGroup
{
protected:
    void SetUp() override
    {
        StartModuleTest("[LoadedToken]\n1=Test, Alice VSC, Virtual Smart Card,0x80\n");
        if (IsSkipped() || HasFatalFailure())
            return;
        vsc::CardSpec spec;
        spec.identifierHex = "0102030405060708090A0B0C0D0E0F10";
        vsc::ContainerSpec exchange;
        exchange.name = "alice-exchange";
        exchange.keySpec = 1;
        exchange.certificateSerial = "01AB";
        exchange.commonName = "Alice Exchange";
        vsc::ContainerSpec signature;
        signature.name = "alice-signature";
        signature.keySpec = 2;
        signature.certificateSerial = "00F00D";
        signature.commonName = "Alice Signature";
        signature.compress = true;
        spec.containers = {exchange, signature};
        ASSERT_TRUE(vsc::MakeVirtualCard(m_config->Path("card"), spec));
        vsc::Registration entry;
        entry.cardName = "Test Virtual Card 1";
        entry.atr = vsc::VirtualCardAtr(1);
        entry.minidriver = TEST_MINIDRIVER;
        entry.folder = m_config->Path("card");
        entry.readerName = s_pcscd->ReaderName(0);
        entry.instanceId = "ROOT\\SMARTCARDREADER\\0001";
        entry.friendlyName = "Alice VSC";
        ASSERT_TRUE(vsc::RegisterVirtualCard(entry));
        const std::string hex = vsc::HexText(entry.atr);
        m_card = std::make_unique<cardsim::Card>(cardsim::AtrOnlyCard("virtual card", hex));
        InsertCard(*m_card);
    }

    std::unique_ptr<cardsim::Card> m_card;
};

} // namespace

TEST_F(ModuleVirtualCard, PkcsToolListsTheCardsContainersAndCertificatesInSlotNinetySeven)
{
    const auto [listCode, slots] = Peer("pkcs11-tool", {"--module", ModulePath(), "-L", "-v"});
    ASSERT_EQ(listCode, 0) << slots;
    // The slot is a hardware slot named by the reader.
    const size_t slot = slots.find("(0x61): " + s_pcscd->ReaderName(0));
    ASSERT_NE(slot, std::string::npos) << slots;
    const std::string entry = slots.substr(slot, 600);
    EXPECT_NE(entry.find("hardware slot"), std::string::npos) << entry;
    EXPECT_NE(entry.find("token label        : Alice VSC"), std::string::npos) << entry;
    // The card identifier's last 16 hex digits (GUID fields big-endian).
    EXPECT_NE(entry.find("serial num         : 090A0B0C0D0E0F10"), std::string::npos) << entry;

    const auto [code, objects] = Peer("pkcs11-tool", {"--module", ModulePath(), "--slot", "97", "-O"});
    ASSERT_EQ(code, 0) << objects;
    // Both containers' public keys with the container names as CKA_ID.
    EXPECT_NE(objects.find("ID:         616c6963652d65786368616e6765"), std::string::npos) << objects;
    EXPECT_NE(objects.find("ID:         616c6963652d7369676e6174757265"), std::string::npos) << objects;
    EXPECT_NE(objects.find("Public Key Object; RSA 1024 bits"), std::string::npos) << objects;
    // The certificates, the second one stored compressed; pkcs11-tool reads
    // each serial from its DER INTEGER.
    EXPECT_NE(objects.find("subject:    DN: CN=Alice Exchange"), std::string::npos) << objects;
    EXPECT_NE(objects.find("subject:    DN: CN=Alice Signature"), std::string::npos) << objects;
    EXPECT_NE(objects.find("serial:     01AB"), std::string::npos) << objects;
    // 00F00D: the INTEGER 02 03 00 F0 0D, which pkcs11-tool shows as F00D.
    EXPECT_NE(objects.find("serial:     F00D"), std::string::npos) << objects;
    // The card serial number as a data object.
    EXPECT_NE(objects.find("Card Serial Number"), std::string::npos) << objects;
}

TEST_F(ModuleVirtualCard, PkcsToolGeneratesSignsWritesAndPassesItsTest)
{
    const std::vector<std::string> login = {"--module", ModulePath(), "--slot",  "97",
                                            "--login",  "--pin",      "12345678"};
    auto tool = [&](std::vector<std::string> more)
    {
        std::vector<std::string> arguments = login;
        arguments.insert(arguments.end(), more.begin(), more.end());
        return Peer("pkcs11-tool", arguments);
    };
    const std::string data = m_config->Path("data.bin");
    std::ofstream(data, std::ios::binary) << "the data the card signs";

    // A key pair made on the card; its signature checked by OpenSSL with
    // the public key pkcs11-tool reads out.
    const auto [genCode, generated] =
        tool({"--keypairgen", "--key-type", "rsa:2048", "--id", "6b31", "--label", "k1"});
    ASSERT_EQ(genCode, 0) << generated;
    const auto [readCode, read] = tool(
        {"--read-object", "--type", "pubkey", "--id", "6b31", "--output-file", m_config->Path("k1.der")});
    ASSERT_EQ(readCode, 0) << read;
    const auto [signCode, signed1] = tool({"--sign", "--mechanism", "SHA256-RSA-PKCS", "--id", "6b31",
                                           "--input-file", data, "--output-file", m_config->Path("k1.sig")});
    ASSERT_EQ(signCode, 0) << signed1;
    const auto [verifyCode, verified] =
        Peer("openssl", {"dgst", "-sha256", "-keyform", "DER", "-verify", m_config->Path("k1.der"),
                         "-signature", m_config->Path("k1.sig"), data});
    EXPECT_EQ(verifyCode, 0) << verified;
    EXPECT_NE(verified.find("Verified OK"), std::string::npos) << verified;

    // An OpenSSL key and its certificate written to the card; the card signs
    // with the key, OpenSSL checks with the certificate.
    const std::string keyPem = m_config->Path("k2.pem"), keyDer = m_config->Path("k2.der"),
                      certDer = m_config->Path("k2.crt");
    ASSERT_EQ(
        Peer("openssl", {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", keyPem})
            .first,
        0);
    ASSERT_EQ(Peer("openssl", {"pkey", "-in", keyPem, "-outform", "DER", "-out", keyDer}).first, 0);
    ASSERT_EQ(Peer("openssl", {"req", "-new", "-x509", "-key", keyPem, "-subj", "/CN=Written Key", "-days",
                               "30", "-outform", "DER", "-out", certDer})
                  .first,
              0);
    const auto [keyCode, keyOut] = tool({"--write-object", keyDer, "--type", "privkey", "--id", "6b32"});
    ASSERT_EQ(keyCode, 0) << keyOut;
    const auto [certCode, certOut] = tool({"--write-object", certDer, "--type", "cert", "--id", "6b32"});
    ASSERT_EQ(certCode, 0) << certOut;
    const auto [listCode, objects] = Peer("pkcs11-tool", {"--module", ModulePath(), "--slot", "97", "-O"});
    ASSERT_EQ(listCode, 0) << objects;
    EXPECT_NE(objects.find("subject:    DN: CN=Written Key"), std::string::npos) << objects;
    const auto [sign2Code, signed2] = tool({"--sign", "--mechanism", "SHA256-RSA-PKCS", "--id", "6b32",
                                            "--input-file", data, "--output-file", m_config->Path("k2.sig")});
    ASSERT_EQ(sign2Code, 0) << signed2;
    ASSERT_EQ(Peer("openssl", {"x509", "-inform", "DER", "-in", certDer, "-pubkey", "-noout", "-out",
                               m_config->Path("k2.pub")})
                  .first,
              0);
    const auto [verify2Code, verified2] =
        Peer("openssl", {"dgst", "-sha256", "-verify", m_config->Path("k2.pub"), "-signature",
                         m_config->Path("k2.sig"), data});
    EXPECT_NE(verified2.find("Verified OK"), std::string::npos) << verified2;

    // pkcs11-tool's own round of signatures, decryptions and the rest.
    const auto [testCode, test] = tool({"--test"});
    EXPECT_EQ(testCode, 0) << test;
    EXPECT_NE(test.find("No errors"), std::string::npos) << test;
    // Raw RSA is not the card's: refused when the operation starts.
    const auto [rawCode, raw] = tool({"--sign", "--mechanism", "RSA-X-509", "--id", "6b31", "--input-file",
                                      data, "--output-file", m_config->Path("raw.sig")});
    EXPECT_NE(rawCode, 0) << raw;
    EXPECT_NE(raw.find("CKR_MECHANISM_INVALID"), std::string::npos) << raw;
}

TEST_F(ModuleVirtualCard, PkcsToolChangesThePinAndDeletesAKeyContainer)
{
    const std::string module = ModulePath();
    const auto [changeCode, changed] =
        Peer("pkcs11-tool", {"--module", module, "--slot", "97", "--login", "--pin", "12345678",
                             "--change-pin", "--new-pin", "abcdefgh"});
    ASSERT_EQ(changeCode, 0) << changed;
    const vsc::VirtualCardStore store(m_config->Path("card"));
    EXPECT_EQ(store.Settings().at("userpin"), "abcdefgh");
    const auto [oldCode, old] =
        Peer("pkcs11-tool", {"--module", module, "--slot", "97", "--login", "--pin", "12345678", "-O"});
    EXPECT_NE(oldCode, 0) << old;
    EXPECT_NE(old.find("CKR_PIN_INCORRECT"), std::string::npos) << old;
    // The signature container (record 1) goes: its key and its map record.
    ASSERT_TRUE(store.HasKey(1, 2));
    const auto [deleteCode, deleted] = Peer(
        "pkcs11-tool", {"--module", module, "--slot", "97", "--login", "--pin", "abcdefgh", "--delete-object",
                        "--type", "privkey", "--id", "616c6963652d7369676e6174757265"});
    ASSERT_EQ(deleteCode, 0) << deleted;
    EXPECT_FALSE(store.HasKey(1, 2));
    vsc::Bytes map;
    ASSERT_TRUE(store.ReadFile("mscp", "cmapfile", map));
    ASSERT_GE(map.size(), 2 * 86u);
    EXPECT_EQ(vsc::Bytes(map.begin() + 86, map.begin() + 2 * 86), vsc::Bytes(86, 0));
    EXPECT_TRUE(store.HasKey(0, 1));
}

namespace
{

class ModuleTpmVirtualCard : public PcscModuleGroup
{
protected:
    void SetUp() override
    {
        // The module's slot 97 carries the manager's work to the trace
        // server (flag 0x100); the channel's objects get a name of their own.
        StartModuleTest("[LoadedToken]\nInitialPin=24681357\n1=Test, Bob VSC, Virtual Smart Card,0x180\n"
                        "[SingleSignOn]\nSharedPrefix=vsctest" +
                        std::to_string(getpid()) + "-\n");
        if (IsSkipped() || HasFatalFailure())
            return;
        m_manager = std::make_unique<vsc::TestTpmManager>(*s_pcscd, m_config->Folder(), TEST_MINIDRIVER);
        vsc::TestTpmManager::Install(m_manager.get());
    }
    void TearDown() override
    {
        m_manager.reset();
        PcscModuleGroup::TearDown();
    }
    static bool Present(const std::string& reader, bool present)
    {
        return WaitFor(
            [&]
            {
                CReaderPCSC probe(reader.c_str());
                return (probe.Initialize() && probe.IsCardPresent()) == present;
            });
    }
    std::unique_ptr<CTokenCNG> Token(const char* name)
    {
        auto token = std::make_unique<CTokenCNG>(m_config->Path("global.cfg").c_str());
        EXPECT_EQ(token->Open(97, (std::string("Test, ") + name + ", Virtual Smart Card").c_str(), 0x80),
                  CKR_OK);
        return token;
    }

    std::unique_ptr<vsc::TestTpmManager> m_manager;
};

} // namespace

TEST_F(ModuleTpmVirtualCard, CreatedCardIsFoundByItsNameAndGoneOnceDeleted)
{
    const std::vector<uint8_t> key(24, 0x11);
    const std::string pin = "87654321";
    char* id = TpmVirtualCardCommand(false, nullptr, "Bob VSC", key.data(), key.size(),
                                     reinterpret_cast<const uint8_t*>(pin.data()), pin.size(), nullptr, 0);
    ASSERT_NE(id, nullptr);
    const std::string instance = id;
    std::free(id);
    ASSERT_EQ(m_manager->Cards(), 1u);
    // The card got the key and PIN of the command, decoded again.
    const auto settings = vsc::VirtualCardStore(m_manager->FolderOf(instance)).Settings();
    EXPECT_EQ(settings.at("userpin"), pin);
    EXPECT_EQ(settings.at("adminkey"), std::string(48, '1'));
    ASSERT_TRUE(Present(s_pcscd->ReaderName(0), true));
    {
        const std::unique_ptr<CTokenCNG> token = Token("Bob VSC");
        EXPECT_EQ(token->InstanceId(), instance);
        EXPECT_EQ(token->ReaderName(), s_pcscd->ReaderName(0));
        // Another name finds no card.
        EXPECT_EQ(Token("Bob vsc")->ReaderName(), "");
    }
    // A delete alone answers no instance id and takes the card away.
    char* none = TpmVirtualCardCommand(false, instance.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr, 0);
    EXPECT_TRUE(none == nullptr || none[0] == 0);
    std::free(none);
    EXPECT_EQ(m_manager->Cards(), 0u);
    ASSERT_TRUE(Present(s_pcscd->ReaderName(0), false));
    const std::unique_ptr<CTokenCNG> token = Token("Bob VSC");
    EXPECT_EQ(token->ReaderName(), "");
    EXPECT_EQ(std::string(token->GetSlotDescription()), "Virtual Smart Card");
}

TEST_F(ModuleTpmVirtualCard, InitTokenRecreatesTheCardUnderTheTokenNameOrDeletesIt)
{
    const std::vector<uint8_t> key(24, 0x11);
    const std::string pin = "87654321";
    char* id = TpmVirtualCardCommand(false, nullptr, "Bob VSC", key.data(), key.size(),
                                     reinterpret_cast<const uint8_t*>(pin.data()), pin.size(), nullptr, 0);
    ASSERT_NE(id, nullptr);
    const std::string first = id;
    std::free(id);
    const std::unique_ptr<CTokenCNG> token = Token("Bob VSC");
    ASSERT_EQ(token->InstanceId(), first);
    CBuffer officer, label, user;
    const std::string keyText = "0x" + std::string(48, '1');
    officer.Assign(keyText.data(), keyText.size());
    label.Assign("Bob VSC", 7);
    ASSERT_EQ(token->InitToken(officer, label), CKR_OK);
    // A new card under the token name, with the administrator key given and
    // the configured user PIN; the old one is gone.
    ASSERT_EQ(m_manager->Cards(), 1u);
    const std::string second = token->InstanceId();
    EXPECT_NE(second, first);
    EXPECT_EQ(m_manager->FolderOf(first), "");
    const auto settings = vsc::VirtualCardStore(m_manager->FolderOf(second)).Settings();
    EXPECT_EQ(settings.at("adminkey"), std::string(48, '1'));
    EXPECT_EQ(settings.at("userpin"), "24681357");
    user.Assign("24681357", 8);
    EXPECT_EQ(token->Login(CKU_USER, user), CKR_OK);
    token->Logout();

    // A PIN policy of at most 6 characters: the card gets it and a
    // 6-character PIN.
    std::vector<uint8_t> policy(32, 0);
    policy[4] = 4;
    policy[8] = 6;
    setenv("uvninit", ("PinPolicy=" + vsc::HexText(policy)).c_str(), 1);
    const CK_RV rv = token->InitToken(officer, label);
    unsetenv("uvninit");
    ASSERT_EQ(rv, CKR_OK);
    const auto limited = vsc::VirtualCardStore(m_manager->FolderOf(token->InstanceId())).Settings();
    EXPECT_EQ(limited.at("userpin"), "246813");
    EXPECT_EQ(limited.at("policy"), vsc::HexText(policy));

    // "DELETE": no card, no reader, serial "0".
    label.Assign("DELETE", 6);
    ASSERT_EQ(token->InitToken(officer, label), CKR_OK);
    EXPECT_EQ(m_manager->Cards(), 0u);
    EXPECT_EQ(token->ReaderName(), "");
    CK_TOKEN_INFO info{};
    token->GetTokenInfo(&info);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.serialNumber), 16), "0               ");
}

namespace
{

// The trace server's side of a virtual-card command, in this process with
// the manager of the test build.
long ServeTpmCommand(void*, const char* message, size_t length, char* reply, size_t size)
{
    const std::string text(message, length);
    if (text.rfind("-tpm ", 0) != 0 || !TpmVirtualCardExecute(text.c_str() + 5, reply, size))
    {
        std::snprintf(reply, size, "FAILED");
        return 6;
    }
    return static_cast<long>(std::strlen(reply));
}

} // namespace

TEST_F(ModuleTpmVirtualCard, PkcsToolInitTokenRecreatesTheCardThroughTheTraceServer)
{
    // The trace server's library where the module looks for it, and its
    // channel served here.
    char scratch[] = "/tmp/uvn-vsc-XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    setenv("UVN_FOLDER_PROGRAM_FILES", scratch, 1);
    HelperResetFolderCaches();
    char install[512] = {};
    ASSERT_TRUE(GetInstallDirectory(install, sizeof install));
    std::filesystem::create_directories(install);
    std::ofstream(std::string(install) + "/" + ProductIdentityPrefix() + "xtrace.so") << "library";
    HelperResetSharedPrefix();
    char channel[128] = {};
    ASSERT_TRUE(TraceServerChannelName(channel, sizeof channel));
    {
        ChannelServerThread server(channel, ServeTpmCommand, nullptr);
        ASSERT_TRUE(server.Ok());
        const std::vector<uint8_t> key(24, 0x11);
        const std::string pin = "87654321";
        char* id =
            TpmVirtualCardCommand(false, nullptr, "Bob VSC", key.data(), key.size(),
                                  reinterpret_cast<const uint8_t*>(pin.data()), pin.size(), nullptr, 0);
        ASSERT_NE(id, nullptr);
        const std::string first = id;
        std::free(id);
        const std::string module = ModulePath();
        auto tool = [&](std::vector<std::string> arguments)
        {
            arguments.insert(arguments.begin(), {"--module", module, "--slot", "97"});
            return Peer("pkcs11-tool", arguments, {{"UVN_FOLDER_PROGRAM_FILES", scratch}});
        };
        // A key of the right form that the card does not take: the card stays.
        const auto [wrongCode, wrong] =
            tool({"--init-token", "--label", "Bob VSC", "--so-pin", "0x" + std::string(48, '2')});
        EXPECT_NE(wrongCode, 0) << wrong;
        EXPECT_NE(wrong.find("CKR_PIN_INCORRECT"), std::string::npos) << wrong;
        ASSERT_EQ(m_manager->Cards(), 1u);
        EXPECT_NE(m_manager->FolderOf(first), "");

        const auto [initCode, init] =
            tool({"--init-token", "--label", "Bob VSC", "--so-pin", "0x" + std::string(48, '1')});
        ASSERT_EQ(initCode, 0) << init;
        ASSERT_EQ(m_manager->Cards(), 1u);
        EXPECT_EQ(m_manager->FolderOf(first), "");
        // The new card takes the configured user PIN.
        const auto [loginCode, login] = tool({"--login", "--pin", "24681357", "--list-objects"});
        EXPECT_EQ(loginCode, 0) << login;
        EXPECT_NE(login.find("Card Serial Number"), std::string::npos) << login;

        const auto [deleteCode, deleted] =
            tool({"--init-token", "--label", "DELETE", "--so-pin", "0x" + std::string(48, '1')});
        EXPECT_EQ(deleteCode, 0) << deleted;
        EXPECT_EQ(m_manager->Cards(), 0u);
    }
    RemoveChannelObjects(channel);
    unsetenv("UVN_FOLDER_PROGRAM_FILES");
    HelperResetFolderCaches();
    HelperResetSharedPrefix();
    std::filesystem::remove_all(scratch);
}
