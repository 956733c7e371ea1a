// The .NET card through the real PC/SC stack (private pcscd and vpcd): our
// driver over a CReaderPCSC calls every method of the card service and gets
// the simulated card's answers; OpenSSL encrypts for the key the card made
// and checks its raw decryption.
//
// No independent program reads this card: OpenSC 0.23 lists no driver for
// the .NET card service (opensc-tool --list-drivers), and no Debian program
// speaks its method calls.  The frame and answer formats are fixed by the
// byte tables the in-process tests check.
#include "pkcs11/cards/dotnet/CCardDotNet.h"
#include "pkcs11/readers/CReaderPCSC.h"

#include "cardsim/Card.h"
#include "cardsim/VpcdBridge.h"
#include "cardsim/dotnet/DotNetCards.h"
#include "cardsim/support/PcscClientGroup.h"
#include "pkcs11/cards/OpenSslOracle.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <string>

namespace cardsim::test
{
namespace
{

namespace dn = cardsim::dotnet;

class CardDotNetThroughPcsc : public PcscClientGroup
{
protected:
    // A .NET card of an ATR row inserted into the group's first reader, the
    // reader opened within a session.
    struct Inserted
    {
        explicit Inserted(int atrRow) : personality(DotNetCard(atrRow)), card(MakeDotNetCard(personality))
        {
            card->PowerOff();
            bridge = std::make_unique<VpcdBridge>(*card, s_pcscd->Port(0));
        }
        // Inserts the card and opens the reader; false (with the failure
        // reported) when a step fails.
        bool Ready()
        {
            PrivatePcscd& pcscd = *s_pcscd;
            EXPECT_TRUE(bridge->Insert());
            if (!WaitFor([&] { return card->Powered(); }))
            {
                ADD_FAILURE() << pcscd.Log();
                return false;
            }
            reader = std::make_unique<CReaderPCSC>(pcscd.ReaderName(0).c_str());
            if (!reader->Initialize() || !WaitFor([&] { return reader->IsCardPresent(); }) ||
                !reader->BeginSession())
            {
                ADD_FAILURE() << pcscd.Log();
                return false;
            }
            return reader->Open(atr, &atrLength, nullptr, 0) == CKR_OK;
        }
        ~Inserted()
        {
            if (reader)
                reader->EndSession();
        }

        DotNetPersonality personality;
        std::unique_ptr<Card> card;
        std::unique_ptr<VpcdBridge> bridge;
        std::unique_ptr<CReaderPCSC> reader;
        uint8_t atr[64] = {};
        uint64_t atrLength = sizeof atr;
    };
};

// Raw RSA encryption of a block under the public key of modulus and
// exponent, by OpenSSL.
Bytes RawEncrypt(const Bytes& modulus, const Bytes& exponent, const Bytes& block)
{
    BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
    BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(from);
    EVP_PKEY_fromdata(from, &key, EVP_PKEY_PUBLIC_KEY, params);
    Bytes out(modulus.size());
    size_t length = out.size();
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
    if (EVP_PKEY_encrypt_init(context) != 1 || EVP_PKEY_CTX_set_rsa_padding(context, RSA_NO_PADDING) != 1 ||
        EVP_PKEY_encrypt(context, out.data(), &length, block.data(), block.size()) != 1)
        out.clear();
    EVP_PKEY_CTX_free(context);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(from);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_free(n);
    BN_free(e);
    return out;
}

TEST_F(CardDotNetThroughPcsc, EveryMethodGetsTheCardsAnswer)
{
    Inserted inserted(1);
    ASSERT_TRUE(inserted.Ready());
    dn::State& state = *inserted.personality.state;
    CReaderPCSC& reader = *inserted.reader;
    CCardDotNet driver(&reader, inserted.atr, inserted.atrLength);
    EXPECT_STREQ(driver.model, "Vexlo Live .NET");
    EXPECT_EQ(driver.atrTableFlags, 1u);

    // The card's figures.
    ASSERT_EQ(driver.RefreshCardInfo(true), CKR_OK);
    EXPECT_EQ(driver.versionMajor, 7);
    char version[16];
    ASSERT_EQ(driver.GetServiceVersion(version, sizeof version), CKR_OK);
    EXPECT_STREQ(version, "7.2.0.4");
    uint64_t space[3];
    ASSERT_EQ(driver.QueryFreeSpace(space, 3), CKR_OK);
    EXPECT_EQ(space[1], 15u);
    EXPECT_EQ(space[2], 60000u);
    uint64_t sizes[4];
    ASSERT_EQ(driver.QueryKeySizes(sizes), CKR_OK);
    EXPECT_EQ(sizes[0], 1024u);
    EXPECT_EQ(sizes[1], 2048u);
    uint8_t property[12];
    uint64_t propertyLength = sizeof property;
    ASSERT_EQ(driver.GetCardProperty(6, property, &propertyLength), CKR_OK);
    EXPECT_EQ(ToHex(Bytes(property, property + propertyLength)), "0102030405060708090AFFFF");
    EXPECT_EQ(driver.ForceGarbageCollector(), CKR_OK);
    EXPECT_EQ(state.garbageCollections, 1);

    // The user PIN: a wrong one costs a try.
    const uint8_t* pin = reinterpret_cast<const uint8_t*>(dn::kUserPin);
    uint64_t tries = 0;
    EXPECT_EQ(driver.RemoteVerifyPin(dn::kUserRole, reinterpret_cast<const uint8_t*>("0000"), 4),
              CKR_PIN_INCORRECT);
    ASSERT_EQ(driver.GetTriesRemaining(dn::kUserRole, &tries), CKR_OK);
    EXPECT_EQ(tries, static_cast<uint64_t>(dn::kUserTries - 1));
    ASSERT_EQ(driver.RemoteVerifyPin(dn::kUserRole, pin, 4), CKR_OK);
    ASSERT_EQ(driver.Deauthenticate(dn::kUserRole), CKR_OK);
    ASSERT_EQ(driver.Authenticate(0, dn::kUserRole, pin, 4, nullptr, nullptr), CKR_OK);
    const uint8_t newPin[] = {'5', '6', '7', '8', '9'};
    ASSERT_EQ(driver.ChangeReferenceData(0, dn::kUserRole, pin, 4, newPin, sizeof newPin), CKR_OK);
    EXPECT_EQ(state.roles[dn::kUserRole].value, Bytes(newPin, newPin + sizeof newPin));

    // The administrator key: challenge and response.
    uint8_t challenge[8];
    ASSERT_EQ(driver.GetChallenge(challenge, sizeof challenge), CKR_OK);
    Bytes response = dn::AdminResponse(dn::AdminKey(), Bytes(challenge, challenge + 8));
    EXPECT_EQ(driver.ExternalAuthenticate(response.data(), response.size()), CKR_OK);
    // A response used once is refused the second time.
    EXPECT_EQ(driver.ExternalAuthenticate(response.data(), response.size()), CKR_PIN_INCORRECT);
    // The administrator unblocks (sets) the user PIN.
    ASSERT_EQ(driver.GetRoleChallenge(challenge), CKR_OK);
    response = dn::AdminResponse(dn::AdminKey(), Bytes(challenge, challenge + 8));
    ASSERT_EQ(driver.ChangeAuthenticator(1, dn::kAdminRole, response.data(), response.size(), dn::kUserRole,
                                         pin, 4),
              CKR_OK);
    EXPECT_EQ(state.roles[dn::kUserRole].value, Bytes(pin, pin + 4));
    // The secured change of a further PIN role: the card's random value
    // comes encrypted under the old PIN's key; the session value and the
    // padded new PIN go back.
    const Bytes rolePin(dn::kPinRoleValue, dn::kPinRoleValue + 4);
    uint8_t sealed[8];
    uint64_t sealedLength = sizeof sealed;
    ASSERT_EQ(driver.Authenticate(1, dn::kPinRole, nullptr, 0, sealed, &sealedLength), CKR_OK);
    ASSERT_EQ(sealedLength, 8u);
    const Bytes random = dn::SessionCipher(rolePin, Bytes(sealed, sealed + 8), false);
    const Bytes session = dn::SessionValue(random, rolePin);
    const Bytes rolePinNew = {'4',  '3',  '2',  '1',  '0',  '9',  '8',  '7',
                              0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08};
    const Bytes sealedNew = dn::SessionCipher(rolePin, rolePinNew, true);
    ASSERT_EQ(driver.ChangeAuthenticator(2, dn::kPinRole, session.data(), session.size(), dn::kPinRole,
                                         sealedNew.data(), sealedNew.size()),
              CKR_OK);
    EXPECT_EQ(state.roles[dn::kPinRole].value, Bytes(rolePinNew.begin(), rolePinNew.begin() + 8));
    ASSERT_EQ(driver.GetChallenge(challenge, sizeof challenge), CKR_OK);
    response = dn::AdminResponse(dn::AdminKey(), Bytes(challenge, challenge + 8));
    ASSERT_EQ(driver.ExternalAuthenticate(response.data(), response.size()), CKR_OK);
    uint8_t label[] = {'l', 'a', 'b'};
    uint64_t answerLength = sizeof label;
    ASSERT_EQ(driver.SetCardProperty(0x0A, label, sizeof label, 0, &answerLength), CKR_OK);
    EXPECT_EQ(answerLength, 0u);
    EXPECT_EQ(state.cardProperties[0x0A], Bytes(label, label + 3));

    // Files: a directory, a file of more than one frame piece, the list.
    ASSERT_EQ(driver.RemoteVerifyPin(dn::kUserRole, pin, 4), CKR_OK);
    const uint8_t access[3] = {0x06, 0x06, 0x04};
    ASSERT_EQ(driver.CreateCardDirectory("test", access), CKR_OK);
    ASSERT_EQ(driver.CreateCardFile("test\\data", access, 0), CKR_OK);
    Bytes content(700);
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<uint8_t>(i * 13);
    ASSERT_EQ(driver.WriteCardFile("test\\data", content.data(), content.size()), CKR_OK);
    uint8_t read[1024];
    uint64_t readLength = sizeof read;
    ASSERT_EQ(driver.ReadCardFile("test\\data", read, &readLength), CKR_OK);
    EXPECT_EQ(Bytes(read, read + readLength), content);
    char names[256];
    ASSERT_EQ(driver.GetFiles("mscp", names, sizeof names), CKR_OK);
    EXPECT_STREQ(names, "cmapfile");
    ASSERT_EQ(driver.GetFiles(nullptr, names, sizeof names), CKR_OK);
    std::string listed;
    for (const char* name = names; *name != '\0'; name += std::strlen(name) + 1)
        listed += std::string(name) + ";";
    EXPECT_EQ(listed, "mscp;test;cardcf;cardid;");
    // A file that is not there is FileNotFound of System.IO.
    readLength = sizeof read;
    EXPECT_EQ(driver.ReadCardFile("test\\none", read, &readLength), CKR_DEVICE_ERROR);
    ASSERT_EQ(driver.DeleteCardFile("test\\data"), CKR_OK);
    ASSERT_EQ(driver.DeleteCardDirectory("test"), CKR_OK);
    EXPECT_EQ(state.directories.count("test"), 0u);

    // A key made on the card: its public part from the container value,
    // a block OpenSSL encrypts decrypted by the card.
    ASSERT_EQ(driver.CreateContainer(2, 1, 1024, nullptr, 0), CKR_OK);
    uint8_t value[1046];
    uint64_t valueLength = sizeof value;
    ASSERT_EQ(driver.GetContainer(2, value, &valueLength), CKR_OK);
    ASSERT_GT(valueLength, 7u);
    ASSERT_EQ(ToHex(Bytes(value, value + 4)), "03010101");
    const uint8_t e = value[4];
    const Bytes exponent(value + 5, value + 5 + e);
    ASSERT_EQ(value[5 + e], 0x02);
    const size_t modulusLength = 16u * value[6 + e];
    ASSERT_EQ(modulusLength, 128u);
    const Bytes modulus(value + 7 + e, value + 7 + e + modulusLength);
    Bytes block(128, 0x00);
    for (size_t i = 1; i < block.size(); ++i)
        block[i] = static_cast<uint8_t>(i);
    const Bytes encrypted = RawEncrypt(modulus, exponent, block);
    ASSERT_EQ(encrypted.size(), 128u);
    uint8_t plain[128];
    uint64_t plainLength = sizeof plain;
    ASSERT_EQ(driver.PrivateKeyDecrypt(2, 1, encrypted.data(), encrypted.size(), plain, &plainLength),
              CKR_OK);
    // The card's raw answer is the block, leading zero bytes dropped or not.
    const Bytes decrypted(plain, plain + plainLength);
    EXPECT_EQ(Bytes(block.end() - static_cast<long>(decrypted.size()), block.end()), decrypted);
    uint8_t role = 4;
    uint64_t roleLength = 1;
    ASSERT_EQ(driver.SetContainerProperty(2, 1, &role, &roleLength), CKR_OK);
    roleLength = 1;
    ASSERT_EQ(driver.GetContainerProperty(2, 1, &role, &roleLength), CKR_OK);
    EXPECT_EQ(roleLength, 1u);
    EXPECT_EQ(role, 4);
    ASSERT_EQ(driver.DeleteContainer(2), CKR_OK);
    valueLength = sizeof value;
    EXPECT_EQ(driver.GetContainer(2, value, &valueLength), CKR_DEVICE_ERROR);
}

// The driver's own operations over the real stack: the user's login, a
// 2048-bit key imported in a blob of five frame pieces, a signature OpenSSL
// verifies, a decryption of OpenSSL's cryptogram, a certificate stored
// compressed read back whole.
TEST_F(CardDotNetThroughPcsc, TheDriverLogsInImportsAKeySignsAndDecrypts)
{
    Inserted inserted(0);
    ASSERT_TRUE(inserted.Ready());
    dn::State& state = *inserted.personality.state;
    CReaderPCSC& reader = *inserted.reader;
    std::unique_ptr<CCard> made = CreateCardDotNet(&reader, inserted.atr, inserted.atrLength);
    ASSERT_NE(made, nullptr);
    ASSERT_EQ(made->Initialize(inserted.atr, inserted.atrLength), CKR_OK);
    CCard& driver = *made;
    EXPECT_EQ(driver.versionMajor, 7);

    PinRecord user;
    user.pinType = CARD_PIN_USER1;
    user.reference = dn::kUserRole;
    user.SetValue(reinterpret_cast<const uint8_t*>(dn::kUserPin), 4);
    ASSERT_EQ(driver.VerifyPinWithStatus(&user), CKR_OK);

    EVP_PKEY* pair = EVP_RSA_gen(2048);
    ASSERT_NE(pair, nullptr);
    CardKeyRecord key;
    ASSERT_TRUE(oracle::RsaKeyRecord(pair, &key));
    CardPath path;
    path.reference = 6 << 8 | 1;
    ASSERT_EQ(driver.CreateKey(&key, nullptr, &user, &path), CKR_OK);
    EVP_PKEY* onCard = state.containers[6].keys[1]->DupPair();
    EXPECT_EQ(EVP_PKEY_eq(onCard, pair), 1);
    EVP_PKEY_free(onCard);

    // A PKCS #1 v1.5 block of a SHA-256 digest, signed raw on the card.
    const Bytes digest(32, 0x3C);
    const Bytes block = Concat(Concat(Concat({0x00, 0x01}, Bytes(256 - 3 - 19 - 32, 0xFF)), {0x00}),
                               Concat(FromHex("3031300d060960864801650304020105000420"), digest));
    uint8_t signature[256];
    CardSpan in{block.size(), const_cast<uint8_t*>(block.data())};
    CardSpan out{sizeof signature, signature};
    ASSERT_EQ(driver.Sign(CKM_RSA_X_509, &path, &user, &in, &out), CKR_OK);
    EXPECT_TRUE(oracle::RsaSha256Verifies(pair, signature, out.length, digest));

    const Bytes secret = {'f', 'o', 'r', ' ', 't', 'h', 'e', ' ', 'c', 'a', 'r', 'd'};
    Bytes cryptogram;
    ASSERT_TRUE(oracle::RsaEncrypt(pair, secret, &cryptogram));
    uint8_t plain[256];
    CardSpan sealed{cryptogram.size(), cryptogram.data()};
    CardSpan opened{sizeof plain, plain};
    ASSERT_EQ(driver.Decrypt(CKM_RSA_X_509, 0, &path, &user, &sealed, &opened), CKR_OK);
    ASSERT_EQ(opened.length, 256u);
    EXPECT_EQ(Bytes(plain + 256 - secret.size(), plain + 256), secret);
    EVP_PKEY_free(pair);

    Bytes certificate(1500);
    for (size_t i = 0; i < certificate.size(); ++i)
        certificate[i] = static_cast<uint8_t>(i % 11);
    state.files["mscp\\kxc00"].content = dn::CompressedFile(certificate);
    const char name[] = "mscp\\kxc00";
    CardPath file;
    file.path = reinterpret_cast<uint8_t*>(const_cast<char*>(name));
    file.length = sizeof name - 1;
    uint8_t read[2048];
    CardSpan content{sizeof read, read};
    PinRecord noPin;
    ASSERT_EQ(driver.ReadFile(&file, &content, &noPin, 0), CKR_OK);
    EXPECT_EQ(Bytes(read, read + content.length), certificate);
}

} // namespace
} // namespace cardsim::test
