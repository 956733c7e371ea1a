// The plain profile over the CardOS 5.x driver through the real PC/SC
// stack: a private pcscd with vpcd and the CardOS 5.0 personality behind the
// vpcd bridge.  The profile gives a file's bytes, logs in and signs with a
// key path; OpenSSL verifies the RSA PKCS#1 and ECDSA P-256 signatures and
// derives the same ECDH secret as the card.
#include "pkcs11/cards/cardos/CCardSiemens.h"
#include "pkcs11/profiles/CProfile.h"
#include "pkcs11/profiles/ProfileFactory.h"
#include "pkcs11/readers/CReaderPCSC.h"

#include "cardsim/Card.h"
#include "cardsim/cardos/CardOsCard.h"
#include "cardsim/support/PcscGroup.h"
#include "pkcs11/cards/OpenSslOracle.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

namespace cardsim::test
{
namespace
{

class PlainProfileOverCardOs : public PcscGroup
{
protected:
    void TearDown() override
    {
        m_bridge.reset();
        if (s_pcscd)
            WaitFor(
                []
                {
                    CReaderPCSC probe(s_pcscd->ReaderName(0).c_str());
                    return !(probe.Initialize() && probe.IsCardPresent());
                });
    }
    // The bridge serves the card: it goes first.
    std::unique_ptr<Card> m_card;
    std::unique_ptr<VpcdBridge> m_bridge;
};

CardPath PathOf(const std::string& hex, uint64_t reference = 0)
{
    const Bytes bytes = FromHex(hex);
    CardPath path;
    path.SetPath(bytes.data(), bytes.size());
    path.reference = reference;
    return path;
}

TEST_F(PlainProfileOverCardOs, ReadsLogsInSignsAndDerives)
{
    // The card: an application DF with a file, a global user PIN (the plain
    // profile knows no local PINs), an RSA and an EC key that need it.
    static EVP_PKEY* rsa = EVP_RSA_gen(2048);
    static EVP_PKEY* ec = EVP_EC_gen("prime256v1");
    ASSERT_NE(rsa, nullptr);
    ASSERT_NE(ec, nullptr);
    m_card = std::make_unique<Card>(CardOsCard(5));
    Card& card = *m_card;
    File& app = card.Files().Mf().AddDf(0x5015, FromHex("A000000063504B43532D3135"));
    Bytes content(500);
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<uint8_t>(i ^ 0x5A);
    app.AddTransparent(0x4401, content);
    card.AddPin(0x01, "123456");
    EVP_PKEY_up_ref(rsa);
    card.AddKey(std::make_unique<Key>(0x01, rsa, kUsageSign, 0x01));
    EVP_PKEY_up_ref(ec);
    card.AddKey(std::make_unique<Key>(0x02, ec, kUsageSign | kUsageAgree, 0x01));
    card.PowerOff();
    m_bridge = std::make_unique<VpcdBridge>(card, s_pcscd->Port(0));
    ASSERT_TRUE(m_bridge->Insert());

    CReaderPCSC reader(s_pcscd->ReaderName(0).c_str());
    ASSERT_TRUE(reader.Initialize());
    ASSERT_TRUE(WaitFor([&] { return reader.IsCardPresent(); })) << s_pcscd->Log();
    ASSERT_TRUE(reader.BeginSession());
    uint8_t atr[64];
    uint64_t atrLength = sizeof atr;
    ASSERT_EQ(reader.Open(atr, &atrLength, nullptr, 0), CKR_OK);
    std::unique_ptr<CCard> driver(CreateCardSiemens(&reader, atr, atrLength));
    ASSERT_NE(dynamic_cast<CCardSiemens50*>(driver.get()), nullptr);
    ASSERT_EQ(driver->Initialize(atr, atrLength), CKR_OK);
    std::unique_ptr<CProfile> profile(MakePlainProfile(driver.get(), nullptr, nullptr, 0, 0));
    ASSERT_NE(profile, nullptr);

    // A file's bytes.
    CardPath file = PathOf("3F0050154401");
    Bytes read(1024);
    CardSpan span{read.size(), read.data()};
    PinRecord none;
    ASSERT_EQ(profile->ReadObjectData(&file, &span, &none, 0), CKR_OK);
    read.resize(span.length);
    EXPECT_EQ(read, content);

    // Log in through the profile; the signature then needs no PIN command.
    PinRecord pin;
    pin.pinType = CARD_PIN_USER1;
    pin.SetValue(reinterpret_cast<const uint8_t*>("123456"), 6);
    ASSERT_EQ(profile->VerifyPin(&pin, false), CKR_OK);
    PinRecord loggedIn;
    loggedIn.pinType = CARD_PIN_USER1;
    loggedIn.verified = 1;

    const Bytes hash(32, 0xC3);
    const Bytes digestInfo = Concat(FromHex("3031300D060960864801650304020105000420"), hash);
    uint8_t signature[512];
    CardPath rsaKey = PathOf("3F005015", 0x01);
    CardSpan in{digestInfo.size(), const_cast<uint8_t*>(digestInfo.data())};
    CardSpan out{sizeof signature, signature};
    card.ClearLog();
    ASSERT_EQ(profile->Sign(CKM_RSA_PKCS, &rsaKey, &loggedIn, &in, &out), CKR_OK);
    EXPECT_EQ(card.Log().size(), 3u) << "SELECT, MSE, PSO after the login";
    EXPECT_TRUE(oracle::RsaSha256Verifies(rsa, signature, out.length, hash));

    CardPath ecKey = PathOf("3F005015", 0x02);
    in = {hash.size(), const_cast<uint8_t*>(hash.data())};
    out = {sizeof signature, signature};
    ASSERT_EQ(profile->Sign(CKM_ECDSA, &ecKey, &loggedIn, &in, &out), CKR_OK);
    ASSERT_EQ(out.length, 64u);
    EXPECT_TRUE(oracle::EcdsaVerifies(ec, signature, 32, hash));

    // ECDH with an OpenSSL peer.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> peer(EVP_EC_gen("prime256v1"), &EVP_PKEY_free);
    uint8_t point[65];
    size_t pointLength = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(peer.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                              &pointLength),
              1);
    Bytes expected;
    ASSERT_TRUE(oracle::EcdhSecret(peer.get(), ec, &expected));
    uint8_t derived[64];
    CardSpan peerValue{pointLength - 1, point + 1};
    out = {sizeof derived, derived};
    ASSERT_EQ(profile->DeriveKey(CKM_ECDH1_DERIVE, &ecKey, &loggedIn, &peerValue, &out), CKR_OK);
    EXPECT_EQ(Bytes(derived, derived + out.length), expected);
    profile.reset();
    driver.reset();
    reader.EndSession();
}

} // namespace
} // namespace cardsim::test
