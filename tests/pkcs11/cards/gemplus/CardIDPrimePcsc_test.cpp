// The IDPrime MD driver end to end through the real PC/SC stack (private
// pcscd and vpcd), on the card cardsim_server serves with --family
// idprime-md: the user PIN, the administrator key, an EF created, an
// RSA-2048 key generated and a signature OpenSSL checks.
#include "pkcs11/cards/gemplus/CCardGemaltoIDPrimeMD.h"
#include "pkcs11/readers/CReaderPCSC.h"

#include "cardsim/Card.h"
#include "cardsim/gemplus/GemplusCards.h"
#include "pkcs11/cards/OpenSslOracle.h"
#include "pkcs11/cards/gemplus/GemplusBench.h"
#include "pkcs11/cards/gemplus/GemplusKeyTools.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

namespace cardsim::test
{
namespace
{

namespace gp = cardsim::gemplus;

class CardIDPrimeThroughPcsc : public gemplus_bench::GemplusPcscGroup
{
};

TEST_F(CardIDPrimeThroughPcsc, PinAdministratorFileKeyAndSignature)
{
    Insert(IdPrimeMdCard());
    CReaderPCSC reader(s_pcscd->ReaderName(0).c_str());
    ASSERT_TRUE(reader.Initialize());
    ASSERT_TRUE(WaitFor([&] { return reader.IsCardPresent(); })) << s_pcscd->Log();
    ASSERT_TRUE(reader.BeginSession());
    reader.heldByHandler = 1;
    uint8_t atr[64];
    uint64_t atrLength = sizeof atr;
    ASSERT_EQ(reader.Open(atr, &atrLength, nullptr, 0), CKR_OK);
    std::unique_ptr<CCard> made = CreateCardGemplus(&reader, atr, atrLength);
    auto* md = dynamic_cast<CCardGemaltoIDPrimeMD*>(made.get());
    ASSERT_NE(md, nullptr);
    ASSERT_EQ(md->Initialize(atr, atrLength), CKR_OK);
    ASSERT_EQ(md->SelectApplet(nullptr), CKR_OK) << Exchanges();

    PinRecord pin = gemplus_keys::UserPin();
    ASSERT_EQ(md->VerifyPin(&pin), CKR_OK) << Exchanges();
    PinRecord admin;
    admin.pinType = CARD_PIN_SO;
    admin.reference = CARD_PIN_SO;
    const Bytes key = FromHex(gp::kAdminKeyHex);
    admin.SetValue(key.data(), key.size());
    ASSERT_EQ(md->VerifyPin(&admin), CKR_OK) << Exchanges();

    CardPath ef = gemplus_bench::PathOf("3F00 5015 4420");
    Bytes content = FromHex("CA FE 00 01");
    CardSpan contentSpan{content.size(), content.data()};
    CardAccessList access;
    access.access[0] = 0xFF;
    access.access[1] = 0xFF;
    access.access[3] = CARD_PIN_SO;
    access.access[4] = CARD_PIN_SO;
    ASSERT_EQ(md->CreateEF(16, &contentSpan, &access, &admin, &ef), CKR_OK) << Exchanges();
    ASSERT_NE(m_card->Files().Mf().Child(gp::kApplication)->Child(0x4420), nullptr);

    auto record = gemplus_keys::RsaGenerationRecord(2048);
    record->keyReference = 2;
    CardAccessList keyAccess;
    keyAccess.access[2] = CARD_PIN_USER1;
    CardPath keyPath;
    keyPath.reference = 2;
    ASSERT_EQ(md->CreateKey(record.get(), &keyAccess, &pin, &keyPath), CKR_OK) << Exchanges();
    const gemplus_keys::PkeyPtr publicKey = gemplus_keys::PublicOf(*record);
    ASSERT_NE(publicKey, nullptr);
    const Bytes hash = gemplus_keys::Digest(EVP_sha256(), "through pcscd on IDPrime MD");
    CK_RV rv = CKR_OK;
    const Bytes signature =
        gemplus_keys::Run(*md, gemplus_keys::Operation::kSign, CKM_RSA_PKCS, 0x02, hash, 256, &rv);
    ASSERT_EQ(rv, CKR_OK) << Exchanges();
    EXPECT_TRUE(
        cardsim::oracle::RsaSha256Verifies(publicKey.get(), signature.data(), signature.size(), hash));
    reader.EndSession();
}

} // namespace
} // namespace cardsim::test
