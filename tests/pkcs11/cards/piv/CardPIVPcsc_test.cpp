// The simulated PIV card through the real PC/SC stack (private pcscd and
// vpcd): our PIV driver signs with RSA-2048 and P-256 and derives an ECDH
// secret, OpenSSL checks the results; and OpenSC's PIV-II driver, as an
// independent client, reads the same card's certificate and signs with its
// key.  The driver is driven directly over a PC/SC card handle.
#include "pkcs11/cards/CardSettings.h"
#include "pkcs11/cards/OpenSslOracle.h"
#include "pkcs11/cards/piv/CCardPIV.h"
#include "pkcs11/readers/PcscService.h"

#include "cardsim/Card.h"
#include "cardsim/Tool.h"
#include "cardsim/piv/PivCards.h"
#include "cardsim/support/PcscClientGroup.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>

namespace cardsim::test
{
namespace
{

// Wraps a card handle that the fixture has already connected. It copies the handle value and
// neither opens nor closes it, so once the test disconnects m_card this object and any driver
// built on it must send nothing more.
class PivHandleReader : public CReader
{
public:
    PivHandleReader(SCARDHANDLE card, DWORD protocol) : m_card(card), m_protocol(protocol)
    {
        // The callback gets this back as its self pointer, so the object has to stay at its
        // address for as long as a driver uses it; a copy would still send through the first
        // object.
        SetSendCallback(&PivHandleReader::Send, this, protocol == SCARD_PROTOCOL_T1 ? 1 : 0, 255);
        Initialize();
    }

private:
    static CK_RV Send(void* self, const uint8_t* command, uint64_t commandLength, uint8_t* response,
                      uint64_t* responseLength, uint32_t)
    {
        auto* reader = static_cast<PivHandleReader*>(self);
        // PC/SC wants the send header to name the protocol the connection settled on, so it is
        // built from the value stored with the handle rather than assumed to be T=1.
        const SCARD_IO_REQUEST pci{reader->m_protocol, sizeof(SCARD_IO_REQUEST)};
        // PC/SC failures collapse into CKR_DEVICE_ERROR here. A card's error status word is no
        // such failure: the exchange succeeded, and the word reaches the driver inside the
        // response.
        return PcscCardTransmit(reader->m_card, &pci, command, commandLength, response, responseLength) ==
                       SCARD_S_SUCCESS
                   ? CKR_OK
                   : CKR_DEVICE_ERROR;
    }
    SCARDHANDLE m_card;
    DWORD m_protocol;
};

class CardPivThroughPcsc : public PcscClientGroup
{
protected:
    void SetUp() override
    {
        PcscClientGroup::SetUp();
        // Must be in place before a test builds its driver and sends a long command. Nothing in
        // this class puts the former value back afterwards.
        CardGlobalSettings().commandChaining.store(255);
    }
};

// Returns a new OpenSSL key which the caller frees. The result of FindKey is used without a null
// check, so the reference must name a key already added to the card.
EVP_PKEY* PublicOf(Card& card, uint8_t reference)
{
    const Bytes der = card.FindKey(reference)->PublicDer();
    // d2i_PUBKEY moves the pointer it is given past the bytes it has read, so it gets this copy
    // and der itself stays as it was.
    const unsigned char* p = der.data();
    return d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
}

TEST_F(CardPivThroughPcsc, DriverSignsAndDerivesAndOpenSslChecks)
{
    const PivPersonality personality = PivCard();
    auto card = MakePivCard(personality);
    // Each key sits in its own slot with one usage, and each is tied to the PIN. That is why every
    // driver call below passes the PIN record along with the key path.
    card->AddKey(Key::GenerateRsa(0x9A, 2048, kUsageSign, piv::kPin));
    card->AddKey(Key::GenerateEc(0x9C, "prime256v1", kUsageSign, piv::kPin));
    card->AddKey(Key::GenerateEc(0x9D, "prime256v1", kUsageAgree, piv::kPin));
    card->PowerOff();
    // The bridge works on the card by reference, so it is declared after it: locals are destroyed
    // in reverse order, and the bridge goes first.
    VpcdBridge bridge(*card, s_pcscd->Port(0));
    ASSERT_TRUE(bridge.Insert());
    ASSERT_TRUE(Connect(s_pcscd->ReaderName(0))) << s_pcscd->Log();
    PivHandleReader reader(m_card, m_protocol);
    // The driver is built without an ATR here and holds a pointer to the reader, which therefore
    // has to be declared first.
    CCardPIV driver(&reader, nullptr, 0);
    const Bytes aid = FromHex("A0 00 00 03 08 00 00 10 00");
    ASSERT_EQ(driver.SelectApplication(aid.data(), aid.size(), nullptr, nullptr), CKR_OK);
    PinRecord pin;
    pin.pinType = CARD_PIN_USER1;
    pin.reference = 0x80;
    // The PIN 123456 as its ASCII digits 31 to 36, filled up with FF to the eight bytes the card
    // compares.
    const Bytes block = FromHex("31 32 33 34 35 36 FF FF");
    pin.SetValue(block.data(), block.size());

    // RSA-2048: at most four APDUs (VERIFY, two pieces, GET RESPONSE).
    Bytes message(256, 0x5A);
    // Raw RSA takes a number smaller than the modulus. A 2048-bit modulus has its top bit set, so
    // a block starting with a zero byte is below it whatever key was generated.
    message[0] = 0;
    Bytes signature(256);
    CardSpan in{message.size(), message.data()};
    // A CardSpan's length is the room available on the way in and the bytes written on the way
    // out, so out.length is the signature size after the call.
    CardSpan out{signature.size(), signature.data()};
    CardPath rsaKey;
    rsaKey.reference = 0x9A;
    // Drops the SELECT and connection traffic, so that the count below covers Sign alone.
    card->ClearLog();
    ASSERT_EQ(driver.Sign(CKM_RSA_X_509, &rsaKey, &pin, &in, &out), CKR_OK);
    EXPECT_LE(card->Log().size(), 4u);
    EVP_PKEY* rsa = PublicOf(*card, 0x9A);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(rsa, nullptr);
    Bytes recovered(256);
    size_t n = recovered.size();
    ASSERT_GT(EVP_PKEY_verify_recover_init(ctx), 0);
    // Without padding, recovery is plain s^e mod n and yields the full 256-byte block, so it can
    // be compared with message byte for byte. The padding has to be set after the init call, which
    // starts the context afresh.
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
    ASSERT_GT(EVP_PKEY_verify_recover(ctx, recovered.data(), &n, signature.data(), out.length), 0);
    EXPECT_EQ(recovered, message);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(rsa);

    // P-256 ECDSA.
    Bytes hash(32, 0x17);
    Bytes ecSignature(64);
    CardSpan hashIn{hash.size(), hash.data()};
    CardSpan ecOut{ecSignature.size(), ecSignature.data()};
    CardPath ecKey;
    ecKey.reference = 0x9C;
    ASSERT_EQ(driver.Sign(CKM_ECDSA, &ecKey, &pin, &hashIn, &ecOut), CKR_OK);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // The driver returns r and s as two 32-byte halves, whereas OpenSSL verifies the DER form,
    // hence the detour through ECDSA_SIG. ECDSA_SIG_set0 takes over both numbers, so they are
    // released with sig and not separately.
    ECDSA_SIG_set0(sig, BN_bin2bn(ecSignature.data(), 32, nullptr),
                   BN_bin2bn(ecSignature.data() + 32, 32, nullptr));
    // A null pointer makes i2d_ECDSA_SIG allocate the buffer itself, which is why it is released
    // with OPENSSL_free below.
    unsigned char* der = nullptr;
    const int derLength = i2d_ECDSA_SIG(sig, &der);
    EVP_PKEY* ec = PublicOf(*card, 0x9C);
    EVP_PKEY_CTX* verify = EVP_PKEY_CTX_new(ec, nullptr);
    ASSERT_GT(EVP_PKEY_verify_init(verify), 0);
    EXPECT_EQ(EVP_PKEY_verify(verify, der, static_cast<size_t>(derLength), hash.data(), hash.size()), 1);
    EVP_PKEY_CTX_free(verify);
    EVP_PKEY_free(ec);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);

    // ECDH with a peer key of OpenSSL's.
    EVP_PKEY* peer = EVP_EC_gen("prime256v1");
    Bytes point(65);
    size_t pointLength = 0;
    EVP_PKEY_get_octet_string_param(peer, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &pointLength);
    // OpenSSL gives the uncompressed point as 04, X, Y in 1 + 32 + 32 = 65 bytes. The driver wants
    // X and Y alone, so the span skips the first byte and covers 64.
    CardSpan parameters{64, point.data() + 1};
    Bytes secret(64);
    CardSpan shared{secret.size(), secret.data()};
    CardPath agreeKey;
    agreeKey.reference = 0x9D;
    ASSERT_EQ(driver.DeriveKey(CKM_ECDH1_DERIVE, &agreeKey, &pin, &parameters, &shared), CKR_OK);
    EVP_PKEY* cardPublic = PublicOf(*card, 0x9D);
    EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new(peer, nullptr);
    Bytes expected(32);
    size_t expectedLength = expected.size();
    ASSERT_GT(EVP_PKEY_derive_init(derive), 0);
    // The same secret from the other side: the peer's private key with the card's public key gives
    // the same X coordinate as the card's private key with the peer's point.
    ASSERT_GT(EVP_PKEY_derive_set_peer(derive, cardPublic), 0);
    ASSERT_GT(EVP_PKEY_derive(derive, expected.data(), &expectedLength), 0);
    // Cutting secret to the reported length also checks that length, because vectors of different
    // sizes compare unequal.
    EXPECT_EQ(Bytes(secret.begin(), secret.begin() + static_cast<long>(shared.length)), expected);
    EVP_PKEY_CTX_free(derive);
    EVP_PKEY_free(cardPublic);
    EVP_PKEY_free(peer);
}

// A self-signed certificate of a card key, DER.
Bytes SelfSigned(const Key& key)
{
    // DupPair hands out a key handle of its own, which is released here while key keeps its pair.
    EVP_PKEY* pair = key.DupPair();
    const Bytes out = piv::SelfSignedCertificate(pair, "PIV sim");
    EVP_PKEY_free(pair);
    return out;
}

// Our driver takes no part in this test and the fixture opens no connection; the tools connect to
// the reader themselves. The card's key pair, held in the test, serves to check what they produce.
TEST_F(CardPivThroughPcsc, OpenscReadsTheCertificateAndSignsWithTheKey)
{
    if (!ToolInstalled("pkcs15-tool") || !ToolInstalled("pkcs11-tool"))
        GTEST_SKIP() << "opensc is not installed";
    const PivPersonality personality = PivCard();
    auto card = MakePivCard(personality);
    Key& key = card->AddKey(Key::GenerateRsa(0x9A, 2048, kUsageSign, piv::kPin));
    const Bytes cert = SelfSigned(key);
    // The X.509 Certificate for PIV Authentication: 53 { 70 cert, 71 00, FE 00 }.
    personality.state->objects[0x5FC105] =
        Tlv(0x53, Concat(Concat(Tlv(0x70, cert), Tlv(0x71, Bytes{0x00})), Tlv(0xFE, Bytes{})));
    card->PowerOff();
    VpcdBridge bridge(*card, s_pcscd->Port(0));
    ASSERT_TRUE(bridge.Insert());
    // The card was powered off before it was inserted, so Powered() turning true shows that the
    // reader stack has found it and reset it. Starting a tool earlier could meet an empty reader.
    ASSERT_TRUE(WaitFor([&] { return card->Powered(); })) << s_pcscd->Log();
    // Has to be set before RunTool, since the tools take it from the environment they inherit. It
    // stays set for the rest of the process.
    setenv("OPENSC_CONF", OpenscConf().c_str(), 1);

    const auto [dumpCode, dump] = RunTool("pkcs15-tool", {"--dump"}, 30000);
    EXPECT_EQ(dumpCode, 0) << dump;
    EXPECT_NE(dump.find("PIV"), std::string::npos) << dump;
    EXPECT_NE(dump.find("X.509 Certificate"), std::string::npos) << dump;

    const std::string folder = s_pcscd->Folder();
    Bytes data(32, 0x61);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before pkcs11-tool opens it.
    std::ofstream(folder + "/piv-in.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), 32);
    const auto [signCode, signOutput] =
        RunTool("pkcs11-tool",
                {"--module", "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so", "--login", "--pin", "123456",
                 "--sign", "--id", "01", "-m", "SHA256-RSA-PKCS", "--input-file", folder + "/piv-in.bin",
                 "--output-file", folder + "/piv-sig.bin"},
                30000);
    ASSERT_EQ(signCode, 0) << signOutput;
    std::ifstream file(folder + "/piv-sig.bin", std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    const Bytes signature((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EVP_PKEY* pub = key.DupPair();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // The mechanism hashes the data itself, so the check runs over the 32 raw bytes with SHA-256
    // and OpenSSL's default PKCS#1 v1.5 padding, not over a ready digest.
    ASSERT_GT(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pub), 0);
    EXPECT_EQ(EVP_DigestVerify(md, signature.data(), signature.size(), data.data(), data.size()), 1);
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(pub);
}

// PEM of a key pair (private with the private flag) into a file.
void WritePem(EVP_PKEY* pair, const std::string& path, bool privatePart)
{
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    // No cipher is given, so the private key is written unencrypted and the tool can load it
    // without asking for a password.
    if (privatePart)
        PEM_write_PrivateKey(file, pair, nullptr, nullptr, 0, nullptr, nullptr);
    else
        PEM_write_PUBKEY(file, pair);
    std::fclose(file);
}

// The order matters: the tool imports into 9A, our driver signs there and imports into 9C, the
// connection is closed, and the tool signs with 9C. The management key change and the reset come
// last because they wipe what the earlier steps set up.
TEST_F(CardPivThroughPcsc, YubicoPivToolAndOurDriverShareTheToken)
{
    if (!ToolInstalled("yubico-piv-tool"))
        GTEST_SKIP() << "yubico-piv-tool is not installed";
    const PivPersonality personality = YubiKey5(4, 3);
    auto card = MakePivCard(personality);
    card->PowerOff();
    VpcdBridge bridge(*card, s_pcscd->Port(0));
    ASSERT_TRUE(bridge.Insert());
    ASSERT_TRUE(WaitFor([&] { return card->Powered(); })) << s_pcscd->Log();
    const std::string readerName = s_pcscd->ReaderName(0);
    const std::string folder = s_pcscd->Folder();
    // Each call is a separate process with its own connection. The arguments come by value, so the
    // reader option goes into a copy. The lambda shares its name with the namespace piv, yet piv::
    // still works, because lookup before :: ignores variables.
    auto piv = [&](std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), {"-r", readerName});
        return RunTool("yubico-piv-tool", arguments, 30000);
    };

    const auto [versionCode, version] = piv({"-a", "version"});
    EXPECT_EQ(versionCode, 0) << version;
    EXPECT_NE(version.find("5.4.3"), std::string::npos) << version;

    // A key yubico-piv-tool imports signs through our driver.
    EVP_PKEY* imported = EVP_RSA_gen(2048);
    WritePem(imported, folder + "/yk-key.pem", true);
    const auto [importCode, importOutput] =
        piv({"-a", "import-key", "-s", "9a", "-i", folder + "/yk-key.pem"});
    ASSERT_EQ(importCode, 0) << importOutput;

    ASSERT_TRUE(Connect(readerName)) << s_pcscd->Log();
    {
        PivHandleReader reader(m_card, m_protocol);
        CCardYubiKey driver(&reader, nullptr, 0);
        const Bytes aid = FromHex("A0 00 00 03 08");
        ASSERT_EQ(driver.SelectApplication(aid.data(), aid.size(), nullptr, nullptr), CKR_OK);
        PinRecord pin;
        pin.pinType = CARD_PIN_USER1;
        pin.reference = 0x80;
        const Bytes block = FromHex("31 32 33 34 35 36 FF FF");
        pin.SetValue(block.data(), block.size());
        Bytes message(256, 0x42);
        message[0] = 0;
        Bytes signature(256);
        CardSpan in{message.size(), message.data()};
        CardSpan out{signature.size(), signature.data()};
        CardPath slot;
        slot.reference = 0x9A;
        ASSERT_EQ(driver.Sign(CKM_RSA_X_509, &slot, &pin, &in, &out), CKR_OK);
        // The imported pair never left OpenSSL's side, so a match proves that the slot holds this
        // very key and not merely some key that signs.
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(imported, nullptr);
        Bytes recovered(256);
        size_t n = recovered.size();
        ASSERT_GT(EVP_PKEY_verify_recover_init(ctx), 0);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
        ASSERT_GT(EVP_PKEY_verify_recover(ctx, recovered.data(), &n, signature.data(), out.length), 0);
        EXPECT_EQ(recovered, message);
        EVP_PKEY_CTX_free(ctx);

        // The reverse: an RSA key our driver imports signs through
        // yubico-piv-tool (a certificate it self-signs with the slot).
        EVP_PKEY* ours = EVP_RSA_gen(2048);
        // generateOnCard is left unset, which makes CreateKey import the parts filled in below
        // instead of generating a key.
        CardKeyRecord key;
        key.keyType = CARD_KEY_RSA;
        key.keySize = 2048;
        ASSERT_TRUE(cardsim::oracle::RsaCrtParts(ours, &key));
        PinRecord admin;
        admin.pinType = CARD_PIN_SO;
        admin.reference = 0x9B;
        const Bytes factory = piv::DefaultManagementKey();
        admin.SetValue(factory.data(), factory.size());
        CardPath other;
        other.reference = 0x9C;
        ASSERT_EQ(driver.CreateKey(&key, nullptr, &admin, &other), CKR_OK);
        // The driver's connection ends before the tool gets its turn with the card. Clearing
        // m_card keeps the stale handle from being taken for an open one; reader and driver are
        // still in scope but must not be used from here on.
        PcscCardDisconnect(m_card, SCARD_LEAVE_CARD);
        m_card = 0;
        // The certificate of the key comes from OpenSSL; the tool's own test
        // signature checks the slot's key against it.
        Key wrapper(0x9C, ours, kUsageSign, piv::kPin);
        const Bytes certificate = SelfSigned(wrapper);
        const unsigned char* p = certificate.data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certificate.size()));
        ASSERT_NE(cert, nullptr);
        FILE* file = std::fopen((folder + "/our-cert.pem").c_str(), "w");
        ASSERT_NE(file, nullptr);
        PEM_write_X509(file, cert);
        std::fclose(file);
        X509_free(cert);
        const auto [certCode, certOutput] =
            piv({"-a", "import-certificate", "-s", "9c", "-i", folder + "/our-cert.pem"});
        ASSERT_EQ(certCode, 0) << certOutput;
        // Both actions run in one process and in this order, since the 9C key needs the PIN
        // presented on the same connection before it signs.
        const auto [signCode, signOutput] = piv({"-a", "verify-pin", "-P", "123456", "-a", "test-signature",
                                                 "-s", "9c", "-i", folder + "/our-cert.pem"});
        EXPECT_EQ(signCode, 0) << signOutput;
        EXPECT_NE(signOutput.find("Successful"), std::string::npos) << signOutput;
    }
    EVP_PKEY_free(imported);

    // A new management key, then the reset once PIN and PUK are blocked.
    const std::string newKey = "A1A2A3A4A5A6A7A8B1B2B3B4B5B6B7B8C1C2C3C4C5C6C7C8";
    const auto [setCode, setOutput] = piv({"-a", "set-mgm-key", "-n", newKey});
    ASSERT_EQ(setCode, 0) << setOutput;
    EXPECT_EQ(ToHex(personality.state->managementKey), newKey);
    // Each round spends one PIN try and one PUK try, so three rounds use up the three tries of
    // both. The results are ignored because these calls are meant to fail.
    for (int i = 0; i < 3; ++i)
    {
        piv({"-a", "verify-pin", "-P", "000000"});
        piv({"-a", "unblock-pin", "-P", "00000000", "-N", "000000"});
    }
    const auto [resetCode, resetOutput] = piv({"-a", "reset"});
    EXPECT_EQ(resetCode, 0) << resetOutput;
    EXPECT_EQ(personality.state->resets, 1);
    EXPECT_EQ(personality.state->managementKey, piv::DefaultManagementKey());
}

} // namespace
} // namespace cardsim::test
