// The IDPrime MD driver end to end through the real PC/SC stack (private
// pcscd and vpcd), on the card cardsim_server serves with --family
// idprime-md: the user PIN, the administrator key, an EF created, an
// RSA-2048 key generated and a signature OpenSSL checks; then OpenSC's
// idprime driver on the same card.
#include "pkcs11/cards/gemplus/CCardGemaltoIDPrimeMD.h"
#include "pkcs11/readers/CReaderPCSC.h"

#include "cardsim/Card.h"
#include "cardsim/gemplus/GemplusCards.h"
#include "pkcs11/cards/OpenSslOracle.h"
#include "pkcs11/cards/gemplus/GemplusBench.h"
#include "pkcs11/cards/gemplus/GemplusKeyTools.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

namespace cardsim::test
{
namespace
{

namespace gp = cardsim::gemplus;

class CardIDPrimeThroughPcsc : public gemplus_bench::GemplusPcscGroup
{
protected:
    // The card in the reader, opened, its driver made and the applet
    // selected.
    CCardGemaltoIDPrimeMD* Open(CReaderPCSC& reader, std::unique_ptr<CCard>& made)
    {
        Insert(IdPrimeMdCard());
        if (HasFatalFailure() || !reader.Initialize() || !WaitFor([&] { return reader.IsCardPresent(); }) ||
            !reader.BeginSession())
            return nullptr;
        reader.heldByHandler = 1;
        uint8_t atr[64];
        uint64_t atrLength = sizeof atr;
        if (reader.Open(atr, &atrLength, nullptr, 0) != CKR_OK)
            return nullptr;
        made = CreateCardGemplus(&reader, atr, atrLength);
        auto* md = dynamic_cast<CCardGemaltoIDPrimeMD*>(made.get());
        if (md == nullptr || md->Initialize(atr, atrLength) != CKR_OK || md->SelectApplet(nullptr) != CKR_OK)
            return nullptr;
        return md;
    }
};

// A self-signed-looking certificate of the public key, issued under a
// throwaway EC key (the peer reads the key from it and checks no
// signature); DER.
Bytes CertificateOf(EVP_PKEY* publicKey)
{
    Bytes der;
    EVP_PKEY* issuer = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_NAME* name = X509_NAME_new();
    if (issuer != nullptr && x != nullptr && name != nullptr &&
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("IDPrime MD generated"), -1, -1,
                                   0) == 1 &&
        X509_set_version(x, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(x), 96) == 1 &&
        X509_set_subject_name(x, name) == 1 && X509_set_issuer_name(x, name) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(x), 0) != nullptr &&
        X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 365) != nullptr &&
        X509_set_pubkey(x, publicKey) == 1 && X509_sign(x, issuer, EVP_sha256()) > 0)
    {
        const int length = i2d_X509(x, nullptr);
        der.resize(static_cast<size_t>(length > 0 ? length : 0));
        unsigned char* at = der.data();
        if (length <= 0 || i2d_X509(x, &at) != length)
            der.clear();
    }
    X509_NAME_free(name);
    X509_free(x);
    EVP_PKEY_free(issuer);
    return der;
}

TEST_F(CardIDPrimeThroughPcsc, PinAdministratorFileKeyAndSignature)
{
    CReaderPCSC reader(s_pcscd->ReaderName(0).c_str());
    std::unique_ptr<CCard> made;
    CCardGemaltoIDPrimeMD* md = Open(reader, made);
    ASSERT_NE(md, nullptr) << s_pcscd->Log() << Exchanges();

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

// OpenSC's idprime driver on a card whose key our driver generated.  The
// peer takes an IDPrime card only when it finds the file list 0101 and
// lists a key only through a certificate file of the list, so the test
// writes (as the administrator) a list with one entry, mscp\kxc00 in
// C000, and there a certificate of the generated public key, compressed.  The peer
// addresses that key as 0x56 plus the container digits on this card kind
// (MSE 84 01 56): the key is generated there.  pkcs15-tool and
// pkcs11-tool must list it; the peer's signature, when it makes one, is
// verified by OpenSSL.
TEST_F(CardIDPrimeThroughPcsc, OpenScListsTheGeneratedKeyAndTriesToSign)
{
    if (IsSkipped() || HasFatalFailure())
        return;
    for (const char* tool : {"opensc-tool", "pkcs15-tool", "pkcs11-tool"})
        if (!cardsim::ToolInstalled(tool))
            GTEST_SKIP() << tool << " is not installed";
    const char* openscModule = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";
    CReaderPCSC reader(s_pcscd->ReaderName(0).c_str());
    std::unique_ptr<CCard> made;
    CCardGemaltoIDPrimeMD* md = Open(reader, made);
    ASSERT_NE(md, nullptr) << Exchanges();

    PinRecord pin = gemplus_keys::UserPin();
    ASSERT_EQ(md->VerifyPin(&pin), CKR_OK) << Exchanges();
    auto record = gemplus_keys::RsaGenerationRecord(2048);
    record->keyReference = 0x56;
    CardAccessList keyAccess;
    keyAccess.access[2] = CARD_PIN_USER1;
    CardPath keyPath;
    keyPath.reference = 0x56;
    ASSERT_EQ(md->CreateKey(record.get(), &keyAccess, &pin, &keyPath), CKR_OK) << Exchanges();
    const gemplus_keys::PkeyPtr publicKey = gemplus_keys::PublicOf(*record);
    ASSERT_NE(publicKey, nullptr);

    PinRecord admin;
    admin.pinType = CARD_PIN_SO;
    admin.reference = CARD_PIN_SO;
    const Bytes key = FromHex(gp::kAdminKeyHex);
    admin.SetValue(key.data(), key.size());
    // The peer reads only the compressed form of a certificate file (01 00,
    // the length little-endian, a zlib stream): a DER certificate is read
    // for its first four bytes and dropped.
    const Bytes der = CertificateOf(publicKey.get());
    ASSERT_FALSE(der.empty());
    uLongf packed = compressBound(static_cast<uLong>(der.size()));
    Bytes certificate(4 + packed);
    ASSERT_EQ(compress2(certificate.data() + 4, &packed, der.data(), static_cast<uLong>(der.size()), 9),
              Z_OK);
    certificate.resize(4 + packed);
    certificate[0] = 0x01;
    certificate[1] = 0x00;
    certificate[2] = static_cast<uint8_t>(der.size());
    certificate[3] = static_cast<uint8_t>(der.size() >> 8);
    Bytes list(1 + 21 * 4, 0x00);
    list[0] = 1;
    const Bytes entry = Concat(
        FromHex("C0 00"),
        Concat({static_cast<uint8_t>(certificate.size() >> 8), static_cast<uint8_t>(certificate.size())},
               FromHex("6B 78 63 30 30 00 00 00 6D 73 63 70 00 00 00 00 01")));
    std::copy(entry.begin(), entry.end(), list.begin() + 1);
    CardAccessList fileAccess;
    fileAccess.access[0] = 0xFF;
    fileAccess.access[1] = 0xFF;
    fileAccess.access[3] = CARD_PIN_SO;
    fileAccess.access[4] = CARD_PIN_SO;
    for (const auto& [hex, content] : {std::pair<const char*, const Bytes*>{"3F00 0101", &list},
                                       std::pair<const char*, const Bytes*>{"3F00 C000", &certificate}})
    {
        CardPath path = gemplus_bench::PathOf(hex);
        CardSpan span{content->size(), const_cast<uint8_t*>(content->data())};
        ASSERT_EQ(md->CreateEF(0, &span, &fileAccess, &admin, &path), CKR_OK) << hex << Exchanges();
    }
    reader.EndSession();
    made.reset();

    const std::string folder = s_pcscd->Folder();
    const std::string conf = folder + "/opensc-idprime.conf";
    std::ofstream(conf) << "app default {\n  debug = 0;\n  framework pkcs15 {\n    use_file_caching = no;\n"
                           "  }\n}\n";
    setenv("OPENSC_CONF", conf.c_str(), 1);
    m_card->ClearLog();
    const auto [nameCode, name] = cardsim::RunTool("opensc-tool", {"-n"});
    EXPECT_NE(name.find("IDPrime"), std::string::npos) << name << Exchanges();
    const auto [dumpCode, dump] = cardsim::RunTool("pkcs15-tool", {"--dump"}, 60000);
    EXPECT_EQ(dumpCode, 0) << dump;
    EXPECT_NE(dump.find("ModLength      : 2048"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Key ref        : 86 (0x56)"), std::string::npos) << dump;
    const auto [listCode, listed] = cardsim::RunTool("pkcs11-tool", {"--module", openscModule, "-O"}, 60000);
    EXPECT_NE(listed.find("Public Key Object; RSA 2048 bits"), std::string::npos) << listed;
    EXPECT_NE(listed.find("CN=IDPrime MD generated"), std::string::npos) << listed;

    const std::string message = folder + "/idprime-message.txt";
    const std::string signature = folder + "/idprime-signature.bin";
    std::ofstream(message) << "signed by OpenSC with a key our driver generated";
    const auto [signCode, signing] =
        cardsim::RunTool("pkcs11-tool",
                         {"--module", openscModule, "--login", "--pin", gp::kPinValue, "--sign", "-m",
                          "SHA256-RSA-PKCS", "--input-file", message, "--output-file", signature},
                         60000);
    // Recorded, not asserted: the peer wants the card to answer PSO HASH
    // (00 2A 90 A0 of 90 20 hash) with the hash it took ("The initial APDU
    // did not return the same data"), where ISO 7816-8 has no response
    // data; the card answers 9000 alone, so the peer gives up before its
    // PSO COMPUTE DIGITAL SIGNATURE.
    const std::string hashAnswer = AnswerTo("002A90A0");
    if (signCode == 0)
    {
        std::ifstream in(signature, std::ios::binary);
        const Bytes produced((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const Bytes hash =
            gemplus_keys::Digest(EVP_sha256(), "signed by OpenSC with a key our driver generated");
        EXPECT_TRUE(
            cardsim::oracle::RsaSha256Verifies(publicKey.get(), produced.data(), produced.size(), hash));
        std::printf("OpenSC's signature with the generated key: verified by OpenSSL\n");
    }
    else
        std::printf("OpenSC's signature with the generated key: not made (PSO HASH answered %s): %s\n",
                    hashAnswer.c_str(), signing.c_str());
    unsetenv("OPENSC_CONF");
}

} // namespace
} // namespace cardsim::test
