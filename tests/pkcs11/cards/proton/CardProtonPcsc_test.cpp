// The Proton driver end to end through the real PC/SC stack (private pcscd
// and vpcd), on the card cardsim_server serves with --family proton: the
// factory makes the driver from the card's ATR, PIN 1 is verified, and a
// signature and a decryption on the card are checked by OpenSSL.
#include "pkcs11/cards/CardFactory.h"
#include "pkcs11/cards/proton/CCardProton.h"
#include "pkcs11/readers/CReaderPCSC.h"

#include "cardsim/Card.h"
#include "cardsim/VpcdBridge.h"
#include "cardsim/proton/ProtonCard.h"
#include "cardsim/support/PcscGroup.h"
#include "pkcs11/cards/OpenSslOracle.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace cardsim::test
{
namespace
{

class CardProtonThroughPcsc : public PcscGroup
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
    std::unique_ptr<Card> m_card;
    std::unique_ptr<VpcdBridge> m_bridge;
};

TEST_F(CardProtonThroughPcsc, SignsAndDecryptsCheckedByOpenSsl)
{
    std::string error;
    m_card = MakeProtonCard("", &error);
    ASSERT_NE(m_card, nullptr) << error;
    m_card->PowerOff();
    m_bridge = std::make_unique<VpcdBridge>(*m_card, s_pcscd->Port(0));
    ASSERT_TRUE(m_bridge->Insert());
    CReaderPCSC reader(s_pcscd->ReaderName(0).c_str());
    ASSERT_TRUE(reader.Initialize());
    ASSERT_TRUE(WaitFor([&] { return reader.IsCardPresent(); })) << s_pcscd->Log();
    ASSERT_TRUE(reader.BeginSession());
    reader.heldByHandler = 1;
    uint8_t atr[64];
    uint64_t atrLength = sizeof atr;
    ASSERT_EQ(reader.Open(atr, &atrLength, nullptr, 0), CKR_OK);
    std::unique_ptr<CCard> made = CreateCard(&reader);
    ASSERT_NE(made, nullptr);
    ASSERT_EQ(made->typeCode, CARD_TYPE_PROTON);
    CCard& card = *made;

    const Bytes der = m_card->FindKey(0x01)->PublicDer();
    const unsigned char* p = der.data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(key, nullptr);
    PinRecord pin;
    pin.pinType = CARD_PIN_USER1;
    pin.reference = 0x01;
    const Bytes value = FromHex("1234FFFFFFFFFFFF");
    pin.SetValue(value.data(), value.size());
    CardPath keyPath;
    const Bytes keyFile = FromHex("3F004D500001");
    keyPath.SetPath(keyFile.data(), keyFile.size());

    // A SHA-256 signature: the DigestInfo padded by the driver, the RSA on
    // the card.
    Bytes hash(SHA256_DIGEST_LENGTH);
    const std::string message = "signed on the simulated Proton card";
    SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), hash.data());
    Bytes digestInfo = FromHex("3031300D060960864801650304020105000420");
    digestInfo.insert(digestInfo.end(), hash.begin(), hash.end());
    uint8_t signature[128];
    CardSpan in{digestInfo.size(), digestInfo.data()};
    CardSpan out{sizeof signature, signature};
    ASSERT_EQ(card.Sign(CKM_RSA_PKCS, &keyPath, &pin, &in, &out), CKR_OK);
    EXPECT_TRUE(oracle::RsaSha256Verifies(key, signature, out.length, hash));

    // A cryptogram of OpenSSL's, opened on the card.
    const Bytes secret = FromHex("0102030405060708090A0B0C0D0E0F10");
    Bytes cryptogram;
    ASSERT_TRUE(oracle::RsaEncrypt(key, secret, &cryptogram));
    uint8_t plain[128];
    CardSpan encrypted{cryptogram.size(), cryptogram.data()};
    CardSpan opened{sizeof plain, plain};
    ASSERT_EQ(card.Decrypt(CKM_RSA_PKCS, 0, &keyPath, &pin, &encrypted, &opened), CKR_OK);
    EXPECT_EQ(Bytes(plain, plain + opened.length), secret);
    EVP_PKEY_free(key);
    reader.EndSession();
}

} // namespace
} // namespace cardsim::test
