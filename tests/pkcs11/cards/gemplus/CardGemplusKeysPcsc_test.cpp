// The Gemplus key operations end to end through the real PC/SC stack
// (private pcscd and vpcd): our driver over a CReaderPCSC signs, decrypts,
// imports, generates and deletes keys on the simulated GemXpresso and GPK
// cards (the cards cardsim_server serves with --family gemxpresso and
// --family gpk), and on the GemXpresso generates an EC key under the
// secure-messaging channel, signs and agrees with it.  OpenSSL checks every
// signature, plaintext and shared secret.
//
// No independent program writes keys to these cards: OpenSC 0.23 has no GPK
// driver, and its gemsafeV1 driver neither finds the family's application
// (see CardGemplusPcsc_test.cpp) nor writes keys.
#include "pkcs11/cards/gemplus/CCardGemplus.h"
#include "pkcs11/readers/CReaderPCSC.h"

#include "cardsim/Card.h"
#include "cardsim/gemplus/GemplusCards.h"
#include "pkcs11/cards/OpenSslOracle.h"
#include "pkcs11/cards/gemplus/GemplusBench.h"
#include "pkcs11/cards/gemplus/GemplusKeyTools.h"
#include "pkcs11/frontend/ModuleFixture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <string>

namespace cardsim::test
{
namespace
{

namespace gp = cardsim::gemplus;
namespace oracle = cardsim::oracle;
using gemplus_keys::Operation;
using gemplus_keys::PkeyPtr;

class CardGemplusKeysThroughPcsc : public gemplus_bench::GemplusPcscGroup
{
protected:
    PrivateConfiguration m_config;
};

TEST_F(CardGemplusKeysThroughPcsc, SignDecryptImportGenerateAndDelete)
{
    const PkeyPtr cardKey = gemplus_keys::CardRsaKey();
    ASSERT_NE(cardKey, nullptr);
    const PkeyPtr imported = gemplus_keys::Own(EVP_RSA_gen(1024));
    struct Case
    {
        std::function<GemplusPersonality()> make;
        bool ec;
    } cases[] = {
        {[] { return GemXpressoCard(); }, true},
        {[] { return GpkCard(0x09); }, false},
    };
    for (const Case& c : cases)
    {
        const GemplusPersonality personality = c.make();
        SCOPED_TRACE(personality.personality.name);
        Insert(personality);
        CReaderPCSC reader(s_pcscd->ReaderName(0).c_str());
        ASSERT_TRUE(reader.Initialize());
        ASSERT_TRUE(WaitFor([&] { return reader.IsCardPresent(); })) << s_pcscd->Log();
        ASSERT_TRUE(reader.BeginSession());
        // As the handler holds it: the session (and a channel) lasts.
        reader.heldByHandler = 1;
        uint8_t atr[64];
        uint64_t atrLength = sizeof atr;
        ASSERT_EQ(reader.Open(atr, &atrLength, nullptr, 0), CKR_OK);
        std::unique_ptr<CCard> made = CreateCardGemplus(&reader, atr, atrLength);
        auto* driver = dynamic_cast<CCardGemplus*>(made.get());
        ASSERT_NE(driver, nullptr);
        ASSERT_EQ(driver->Initialize(atr, atrLength), CKR_OK);
        ASSERT_EQ(driver->SelectApplet(nullptr), CKR_OK) << Exchanges();
        const Bytes root = FromHex("3F005015");
        ASSERT_EQ(driver->SetRootPath(root.data(), root.size()), CKR_OK);
        PinRecord pin = gemplus_keys::UserPin();
        CK_RV rv = CKR_OK;

        // Key 01 of the card signs and decrypts.
        const Bytes hash = gemplus_keys::Digest(EVP_sha256(), "through pcscd");
        Bytes signature =
            gemplus_keys::Run(*driver, Operation::kSign, CKM_RSA_PKCS, 0x01,
                              Concat(FromHex("3031300D060960864801650304020105000420"), hash), 256, &rv);
        ASSERT_EQ(rv, CKR_OK) << Exchanges();
        EXPECT_TRUE(oracle::RsaSha256Verifies(cardKey.get(), signature.data(), signature.size(), hash));
        const Bytes secret = {'p', 'c', 's', 'c'};
        Bytes cryptogram;
        ASSERT_TRUE(oracle::RsaEncrypt(cardKey.get(), secret, &cryptogram));
        EXPECT_EQ(gemplus_keys::Run(*driver, Operation::kDecrypt, CKM_RSA_PKCS, 0x01, cryptogram, 256, &rv),
                  secret);
        EXPECT_EQ(rv, CKR_OK) << Exchanges();

        // An OpenSSL key imported into container 03 signs.
        auto record = gemplus_keys::RsaImportRecord(imported.get());
        CardPath path = gemplus_bench::PathOf("3F005015", 0x03);
        ASSERT_EQ(driver->CreateKey(record.get(), nullptr, &pin, &path), CKR_OK) << Exchanges();
        signature = gemplus_keys::Run(*driver, Operation::kSign, CKM_RSA_PKCS, 0x03, hash, 128, &rv);
        ASSERT_EQ(rv, CKR_OK) << Exchanges();
        EXPECT_TRUE(oracle::RsaSha256Verifies(imported.get(), signature.data(), signature.size(), hash));

        // A key generated in container 02 signs under the public key read.
        auto generated = gemplus_keys::RsaGenerationRecord(2048);
        path = gemplus_bench::PathOf("3F005015", 0x02);
        ASSERT_EQ(driver->CreateKey(generated.get(), nullptr, &pin, &path), CKR_OK) << Exchanges();
        const PkeyPtr readBack = gemplus_keys::ReadBack(*driver, 0x02);
        ASSERT_NE(readBack, nullptr);
        EXPECT_EQ(EVP_PKEY_eq(readBack.get(), gemplus_keys::PublicOf(*generated).get()), 1);
        signature = gemplus_keys::Run(*driver, Operation::kSign, CKM_RSA_PKCS, 0x02, hash, 256, &rv);
        ASSERT_EQ(rv, CKR_OK) << Exchanges();
        EXPECT_TRUE(oracle::RsaSha256Verifies(readBack.get(), signature.data(), signature.size(), hash));

        // Both deleted: by command on the GemXpresso 4.31, by an empty key on
        // the GPK; the containers are empty again.
        for (uint8_t kk : {0x02, 0x03})
        {
            CardPath key;
            key.reference = kk;
            EXPECT_EQ(driver->DeleteFile(&key, &pin), CKR_OK) << Exchanges();
            EXPECT_EQ(gemplus_keys::ReadBack(*driver, kk), nullptr);
        }
        EXPECT_EQ(AnswerTo("00ED0000") != "", c.ec) << Exchanges();

        if (c.ec)
        {
            // An EC key generated under the channel: ECDSA and ECDH.
            m_config.Global("[SmartCard Keys]\n" + ToHex(m_card->Atr()) + "=0x" +
                            ToHex(FromHex(gp::kMasterKeyHex)) + "\n");
            ASSERT_TRUE(driver->StartSecureMessaging()) << Exchanges();
            auto ec = std::make_unique<CardKeyRecord>();
            ec->keyType = CARD_KEY_EC;
            ec->generateOnCard = 1;
            const Bytes oid = FromHex("06082A8648CE3D030107");
            std::copy(oid.begin(), oid.end(), ec->curveOid);
            ec->curveOidLength = oid.size();
            path = CardPath();
            path.reference = 0x04;
            ASSERT_EQ(driver->CreateKey(ec.get(), nullptr, &pin, &path), CKR_OK) << Exchanges();
            const PkeyPtr ecKey = gemplus_keys::PublicOf(*ec);
            ASSERT_NE(ecKey, nullptr);
            signature = gemplus_keys::Run(*driver, Operation::kSign, CKM_ECDSA, 0x04, hash, 64, &rv);
            ASSERT_EQ(rv, CKR_OK) << Exchanges();
            EXPECT_TRUE(oracle::EcdsaVerifies(ecKey.get(), signature.data(), 32, hash));
            const PkeyPtr peer = gemplus_keys::Own(EVP_EC_gen("prime256v1"));
            const Bytes point = gp::PublicPoint(cardsim::Key(0, EVP_PKEY_dup(peer.get()), 0, 0));
            Bytes expected;
            ASSERT_TRUE(oracle::EcdhSecret(peer.get(), ecKey.get(), &expected));
            EXPECT_EQ(gemplus_keys::Run(*driver, Operation::kDerive, CKM_ECDH1_DERIVE, 0x04,
                                        Bytes(point.begin() + 1, point.end()), 64, &rv),
                      expected);
            EXPECT_EQ(rv, CKR_OK) << Exchanges();
            driver->ClearSecureMessaging(true);
        }
        made.reset();
        reader.heldByHandler = 0;
        reader.EndSession();
    }
}

} // namespace
} // namespace cardsim::test
