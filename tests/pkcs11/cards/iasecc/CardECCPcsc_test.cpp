// The IAS ECC family through the real PC/SC stack (private pcscd and vpcd):
// the built module over the simulated Oberthur IAS ECC 2.0 card loaded with
// the ISO 7816-15 image of tests/data/iasecc/.  pkcs11-tool lists the token
// and its objects, signs with the RSA and the EC key and deciphers an
// OpenSSL cryptogram; OpenSSL checks every result against the card's key
// pairs.  pkcs11-tool's own test run ends without errors.  OpenSC's iasecc
// driver, as an independent client, reads the same card; what it sent that
// the card does not answer is recorded at OpenscReadsTheSameCard, not tuned
// away.
#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/Tool.h"
#include "cardsim/iasecc/IasEccCard.h"
#include "cardsim/support/PcscModuleGroup.h"
#include "pkcs11/cards/OpenSslOracle.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace iasecc_pcsc_test
{
namespace
{

using cardsim::test::PcscModuleGroup;
using Bytes = std::vector<uint8_t>;

const char* kOpenscModule = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";

Bytes ReadBytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const Bytes& data)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// OpenSSL verifies a SHA-256 signature of the data with the public half of
// the PEM key pair; for EC the signature is r || s as PKCS#11 gives it.
bool Verifies(const std::string& pem, const Bytes& data, const Bytes& signature, bool ec)
{
    FILE* file = std::fopen(cardsim::TestDataPath(pem).c_str(), "r");
    if (file == nullptr)
        return false;
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (key == nullptr)
        return false;
    Bytes hash(32);
    unsigned int length = 0;
    const bool hashed =
        EVP_Digest(data.data(), data.size(), hash.data(), &length, EVP_sha256(), nullptr) == 1;
    const bool ok =
        hashed && (ec ? cardsim::oracle::EcdsaVerifies(key, signature.data(), signature.size() / 2, hash)
                      : cardsim::oracle::RsaSha256Verifies(key, signature.data(), signature.size(), hash));
    EVP_PKEY_free(key);
    return ok;
}

// The certificate and key ids a pkcs11-tool listing shows, as "kind id".
std::set<std::string> ObjectIds(const std::string& listing)
{
    std::set<std::string> ids;
    const std::regex object(
        "(Certificate|Private Key|Public Key) Object[^\\n]*\\n(?:[^\\n]*\\n)*?\\s*ID:\\s*(\\w+)");
    for (std::sregex_iterator it(listing.begin(), listing.end(), object), end; it != end; ++it)
        ids.insert((*it)[1].str() + " " + (*it)[2].str());
    return ids;
}

class CardECCModule : public PcscModuleGroup
{
protected:
    void SetUp() override { StartModuleTest(); }
    // The card of the ATR table row with the image, in the reader; with
    // secured, the application DF takes updates (of files and key SDOs)
    // after the user PIN and only under secure messaging, and the module
    // has the card's channel keys.
    void Start(int row, bool secured = false)
    {
        m_card = std::make_unique<cardsim::Card>(cardsim::IasEccCard(row, &m_state));
        std::string error;
        ASSERT_TRUE(cardsim::LoadCardImage(
            *m_card, cardsim::TestDataPath(secured ? "iasecc/image-room.txt" : "iasecc/image.txt"), &error))
            << error;
        if (secured)
        {
            m_card->Files().Mf().Child(0x5000)->updateAccess = cardsim::iasecc::kUserPin;
            m_state->secureUpdates.insert(0x5000);
            std::ofstream(m_config->Path("global.cfg"), std::ios::binary | std::ios::app)
                << "[SmartCard Keys]\n"
                << cardsim::ToHex(m_card->Atr()) << "=" << cardsim::iasecc::ChannelKeySetting() << "\n";
        }
        InsertCard(*m_card);
    }
    // The card's certificate file of the application DF.
    Bytes Certificate(uint16_t fid) const
    {
        const cardsim::File* app = m_card->Files().Mf().Child(0x5000);
        const cardsim::File* file = app != nullptr ? app->Child(fid) : nullptr;
        return file != nullptr ? file->content : Bytes{};
    }
    std::string Path(const std::string& name) const { return m_config->Path(name); }
    std::pair<int, std::string> Ours(std::vector<std::string> arguments, bool login = true)
    {
        std::vector<std::string> all = {"--module", ModulePath(), "--slot", "1"};
        if (login)
            all.insert(all.end(), {"--login", "--pin", "1234"});
        all.insert(all.end(), arguments.begin(), arguments.end());
        return Peer("pkcs11-tool", all);
    }
    std::string Exchanges() const
    {
        std::string text;
        for (const cardsim::Exchange& e : m_card->Log())
            text += cardsim::ToHex(e.command) + " -> " + cardsim::ToHex(e.response) + "\n";
        return text;
    }

    std::unique_ptr<cardsim::Card> m_card;
    std::shared_ptr<cardsim::iasecc::State> m_state;
};

TEST_F(CardECCModule, PkcsToolListsSignsAndDecryptsCheckedWithOpenssl)
{
    if (IsSkipped() || HasFatalFailure())
        return;
    Start(6);
    const auto [listCode, listing] = Peer("pkcs11-tool", {"--module", ModulePath(), "-L"});
    ASSERT_EQ(listCode, 0) << listing;
    EXPECT_NE(listing.find("IAS ECC test card"), std::string::npos) << listing;
    // The profile shows the last 16 digits of TokenInfo's serial number.
    EXPECT_NE(listing.find("serial num         : 030405060708090F"), std::string::npos) << listing;

    const auto [objectsCode, objects] = Ours({"-O"});
    ASSERT_EQ(objectsCode, 0) << objects;
    for (const char* text : {"RSA key", "EC key", "RSA certificate", "EC certificate"})
        EXPECT_NE(objects.find(text), std::string::npos) << text << "\n" << objects;
    const std::set<std::string> expected = {"Certificate 01", "Certificate 02", "Private Key 01",
                                            "Private Key 02"};
    for (const std::string& id : expected)
        EXPECT_EQ(ObjectIds(objects).count(id), 1u) << id << "\n" << objects;

    const Bytes data(100, 0x5A);
    WriteBytes(Path("in.bin"), data);
    struct Row
    {
        const char* id;
        const char* mechanism;
        const char* pem;
        bool ec;
    };
    for (const Row& row : {Row{"01", "SHA256-RSA-PKCS", "iasecc/rsa-key.pem", false},
                           Row{"02", "ECDSA-SHA256", "iasecc/ec-key.pem", true}})
    {
        SCOPED_TRACE(row.mechanism);
        const std::string out = Path(std::string("sig-") + row.id + ".bin");
        const auto [code, output] = Ours({"--sign", "--id", row.id, "-m", row.mechanism, "--input-file",
                                          Path("in.bin"), "--output-file", out});
        ASSERT_EQ(code, 0) << output << Exchanges();
        EXPECT_TRUE(Verifies(row.pem, data, ReadBytes(out), row.ec));
    }

    // A cryptogram of openssl pkeyutl under the certificate's key.
    const std::string secret = "the card's secret";
    std::ofstream(Path("secret.txt")) << secret;
    const auto [encryptCode, encryptOutput] =
        Peer("openssl", {"pkeyutl", "-encrypt", "-inkey", cardsim::TestDataPath("iasecc/rsa-key.pem"), "-in",
                         Path("secret.txt"), "-out", Path("cryptogram.bin")});
    ASSERT_EQ(encryptCode, 0) << encryptOutput;
    const auto [decryptCode, decryptOutput] =
        Ours({"--decrypt", "--id", "01", "-m", "RSA-PKCS", "--input-file", Path("cryptogram.bin"),
              "--output-file", Path("plain.bin")});
    ASSERT_EQ(decryptCode, 0) << decryptOutput << Exchanges();
    const Bytes plain = ReadBytes(Path("plain.bin"));
    EXPECT_EQ(std::string(plain.begin(), plain.end()), secret);
}

// The client checks of a card slot: pkcs11-tool's own test run, raw RSA
// refused at initialisation (the card pads itself), and every certificate's
// serial number a DER INTEGER (pkcs11-tool shows the value it decodes
// from CKA_SERIAL_NUMBER; it is the certificate's).  The card is an IAS ECC
// 1.1 card: the 2.0 card offers OAEP, which pkcs11-tool's run tries with
// SHA-256 and a label, and the card's OAEP takes no parameters (the driver
// gets none to send).
TEST_F(CardECCModule, ClientChecksOfTheCardSlot)
{
    if (IsSkipped() || HasFatalFailure())
        return;
    Start(1);
    const auto [testCode, test] = Ours({"--test"});
    EXPECT_EQ(testCode, 0) << test;
    EXPECT_NE(test.find("No errors"), std::string::npos) << test;

    const Bytes block(256, 0x3C);
    WriteBytes(Path("block.bin"), block);
    const auto [rawCode, raw] = Ours({"--sign", "--id", "01", "-m", "RSA-X-509", "--input-file",
                                      Path("block.bin"), "--output-file", Path("raw.bin")});
    EXPECT_NE(rawCode, 0) << raw;
    EXPECT_NE(raw.find("CKR_MECHANISM_INVALID"), std::string::npos) << raw;

    const auto [objectsCode, objects] = Ours({"-O", "--type", "cert"}, false);
    ASSERT_EQ(objectsCode, 0) << objects;
    for (uint16_t fid : {0x4301, 0x4302})
    {
        const Bytes der = Certificate(fid);
        const unsigned char* in = der.data();
        X509* certificate = d2i_X509(nullptr, &in, static_cast<long>(der.size()));
        ASSERT_NE(certificate, nullptr);
        BIGNUM* number = ASN1_INTEGER_to_BN(X509_get_serialNumber(certificate), nullptr);
        char* hex = BN_bn2hex(number);
        std::string text = hex;
        OPENSSL_free(hex);
        BN_free(number);
        X509_free(certificate);
        if (text.size() % 2 != 0)
            text = "0" + text;
        EXPECT_NE(objects.find("serial:     " + text), std::string::npos) << text << "\n" << objects;
    }
}

// New keys through pkcs11-tool on a card whose application takes updates
// only under secure messaging: an RSA 2048 and a P-256 key pair generated
// on the card through the channel, each signing (OpenSSL verifies with the
// public key the card gives), a certificate written for the RSA key, and a
// new process that lists them all.
TEST_F(CardECCModule, PkcsToolGeneratesKeysThroughTheChannel)
{
    if (IsSkipped() || HasFatalFailure())
        return;
    Start(6, true);
    struct Row
    {
        const char* id;
        const char* type;
        const char* mechanism;
        uint8_t reference;
        bool ec;
    };
    const Bytes data(64, 0x42);
    WriteBytes(Path("in.bin"), data);
    // The free key references after the image's 01 and 02: 03, then 04.
    for (const Row& row : {Row{"11", "rsa:2048", "SHA256-RSA-PKCS", 0x03, false},
                           Row{"12", "EC:prime256v1", "ECDSA-SHA256", 0x04, true}})
    {
        SCOPED_TRACE(row.type);
        const int before = m_state->protectedCommands;
        const auto [code, output] = Ours({"--keypairgen", "--key-type", row.type, "--id", row.id, "--label",
                                          std::string("new ") + row.id, "--usage-sign"});
        ASSERT_EQ(code, 0) << output << Exchanges();
        EXPECT_GT(m_state->protectedCommands, before) << "the key went through the channel";
        const std::string sig = Path(std::string("new-") + row.id + ".bin");
        const auto [signCode, signOutput] = Ours({"--sign", "--id", row.id, "-m", row.mechanism,
                                                  "--input-file", Path("in.bin"), "--output-file", sig});
        ASSERT_EQ(signCode, 0) << signOutput << Exchanges();
        // The public key as the module gives it; the ISO 7816-15 profile
        // writes no public-key object for a new EC key ("PKCS15 - Unsupported
        // key type"), so there the card's own key pair of the new reference
        // checks the signature.
        const std::string pub = Path(std::string("pub-") + row.id + ".der");
        const auto [readCode, readOutput] =
            Ours({"--read-object", "--type", "pubkey", "--id", row.id, "--output-file", pub}, false);
        EVP_PKEY* key = nullptr;
        if (!row.ec)
        {
            ASSERT_EQ(readCode, 0) << readOutput;
            const Bytes der = ReadBytes(pub);
            const unsigned char* in = der.data();
            key = d2i_PUBKEY(nullptr, &in, static_cast<long>(der.size()));
        }
        else
        {
            if (readCode != 0)
                std::printf("No public-key object for the new EC key: %s\n", readOutput.c_str());
            const cardsim::Key* made = m_card->FindKey(row.reference);
            ASSERT_NE(made, nullptr) << Exchanges();
            EXPECT_FALSE(made->IsRsa());
            key = made->DupPair();
        }
        ASSERT_NE(key, nullptr);
        Bytes hash(32);
        unsigned int length = 0;
        EVP_Digest(data.data(), data.size(), hash.data(), &length, EVP_sha256(), nullptr);
        const Bytes signature = ReadBytes(sig);
        EXPECT_TRUE(row.ec
                        ? cardsim::oracle::EcdsaVerifies(key, signature.data(), signature.size() / 2, hash)
                        : cardsim::oracle::RsaSha256Verifies(key, signature.data(), signature.size(), hash));
        EVP_PKEY_free(key);
    }
    // A certificate for the RSA key, and a new process lists everything.
    const auto [certCode, certOutput] = Peer(
        "openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", Path("other.pem"), "-subj",
                    "/CN=IAS ECC new", "-outform", "DER", "-out", Path("cert.der"), "-days", "1"});
    ASSERT_EQ(certCode, 0) << certOutput;
    const auto [writeCode, writeOutput] =
        Ours({"--write-object", Path("cert.der"), "--type", "cert", "--id", "11", "--label", "new 11"});
    ASSERT_EQ(writeCode, 0) << writeOutput << Exchanges();
    const auto [listCode, listing] = Ours({"-O"});
    ASSERT_EQ(listCode, 0) << listing;
    for (const char* id :
         {"Private Key 11", "Public Key 11", "Private Key 12", "Certificate 11", "Private Key 01"})
        EXPECT_EQ(ObjectIds(listing).count(id), 1u) << id << "\n" << listing;
}

// OpenSC's iasecc driver on the same reader, given the card by its ATR
// (row 1, an Oberthur IAS ECC 1.1 ATR the peer knows; it refuses row 6's
// without a command, "Card does not support the requested operation").
// The peer selects the MF and EF(ATR/INFO) 2F01 (P1 09, a path from the
// current DF), reads it, then selects the GlobalPlatform security domains
// A0 00 00 00 03 00 00 and A0 00 00 01 51 00 00 and the maker's own
// application A0 00 00 00 77 01 08 00 07 00 00 FE 00 00 01 00 by name;
// the card holds its ISO 7816-15 application under E8 28 BD 08 0F only, so
// all three answer 6A82 and the peer gives the card up ("File not found"):
// no object is listed through the peer.  (With row 0's Gemalto ATR the peer
// stops at EF(ATR/INFO) itself, "Invalid data".)  The test keeps the
// peer's steps that meet the card and compares the listed certificate ids
// with ours whenever the peer lists any.
TEST_F(CardECCModule, OpenscReadsTheSameCard)
{
    if (IsSkipped() || HasFatalFailure())
        return;
    if (!cardsim::ToolInstalled("opensc-tool"))
        GTEST_SKIP() << "opensc is not installed";
    Start(1);
    std::string atr;
    for (uint8_t byte : m_card->Atr())
    {
        char part[4];
        std::snprintf(part, sizeof part, "%s%02x", atr.empty() ? "" : ":", byte);
        atr += part;
    }
    const std::string conf = Path("opensc.conf");
    std::ofstream(conf) << "app default {\n  debug = 0;\n  card_drivers = iasecc;\n  card_atr " << atr
                        << " {\n    driver = \"iasecc\";\n  }\n}\n";
    const std::vector<std::pair<std::string, std::string>> opensc = {{"OPENSC_CONF", conf}};
    m_card->ClearLog();
    const auto [nameCode, name] = Peer("opensc-tool", {"-n"}, opensc);
    // The peer's selection of EF(ATR/INFO) and its read meet the card.
    std::string read;
    for (const cardsim::Exchange& e : m_card->Log())
        if (cardsim::ToHex(e.command).rfind("00B00000", 0) == 0)
            read = cardsim::ToHex(e.response);
    EXPECT_EQ(read, cardsim::ToHex(m_card->Files().Mf().Child(0x2F01)->content) + "9000")
        << name << Exchanges();
    const bool named = nameCode == 0 && name.find("IAS") != std::string::npos;
    if (!named)
        std::printf("OpenSC's iasecc driver does not take the card: %s%s\n", name.c_str(),
                    Exchanges().c_str());

    const auto [theirsCode, theirs] = Peer("pkcs11-tool", {"--module", kOpenscModule, "-O"}, opensc);
    const auto [oursCode, ours] = Ours({"-O"}, false);
    ASSERT_EQ(oursCode, 0) << ours;
    const std::set<std::string> ourIds = ObjectIds(ours);
    for (const char* id : {"Certificate 01", "Certificate 02"})
        EXPECT_EQ(ourIds.count(id), 1u) << id << "\n" << ours;
    const std::set<std::string> theirIds = ObjectIds(theirs);
    if (theirsCode == 0 && !theirIds.empty())
    {
        for (const std::string& id : theirIds)
        {
            if (id.rfind("Certificate", 0) == 0)
            {
                EXPECT_EQ(ourIds.count(id), 1u) << id << "\n" << theirs;
            }
        }
    }
}

} // namespace
} // namespace iasecc_pcsc_test
