// The keys of the .NET card against the simulated card in process: keys
// made on the card, imported from a key record (the blob the card rebuilds
// with OpenSSL), made in software when the card refuses, the container role
// and the clean-up after a failure; public keys read from the container
// value and cached per container; raw RSA signatures and decryption, with
// OpenSSL recovering and producing the blocks.
#include "pkcs11/cards/dotnet/CCardDotNet.h"

#include "cardsim/Card.h"
#include "cardsim/dotnet/DotNetCards.h"
#include "pkcs11/cards/OpenSslOracle.h"
#include "pkcs11/cards/dotnet/DotNetBench.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace dotnet_test
{
namespace
{

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

PinRecord UserPin(uint8_t role = dn::kUserRole, const std::string& value = dn::kUserPin)
{
    PinRecord pin;
    pin.pinType = role == dn::kUserRole ? CARD_PIN_USER1 : CARD_PIN_USER2;
    pin.reference = role;
    pin.SetValue(reinterpret_cast<const uint8_t*>(value.data()), value.size());
    return pin;
}

CardPath KeyPath(uint8_t index, uint8_t keySpec)
{
    CardPath path;
    path.reference = static_cast<uint64_t>(index) << 8 | keySpec;
    return path;
}

// A key record to be made on the card.
CardKeyRecord OnCard(uint64_t bits)
{
    CardKeyRecord key;
    key.keyType = CARD_KEY_RSA;
    key.generateOnCard = 1;
    key.keySize = bits;
    key.publicExponentLength = 3;
    key.publicExponent[0] = 0x01;
    key.publicExponent[2] = 0x01;
    return key;
}

Bytes Number(EVP_PKEY* pair, const char* name)
{
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(pair, name, &n);
    Bytes out(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, out.data());
    BN_free(n);
    return out;
}

// An OpenSSL key pair as the key record of an import.
CardKeyRecord Imported(EVP_PKEY* pair)
{
    CardKeyRecord key;
    EXPECT_TRUE(cardsim::oracle::RsaKeyRecord(pair, &key));
    return key;
}

// The card's key of a container as OpenSSL holds it.
KeyPtr CardKey(const Bench& bench, uint8_t index, uint8_t keySpec)
{
    return KeyPtr(bench.state->containers[index].keys[keySpec]->DupPair(), &EVP_PKEY_free);
}

Bytes Modulus(const CardKeyRecord& key)
{
    return Bytes(key.modulus, key.modulus + key.modulusLength);
}

// The raw public operation of OpenSSL (the oracle of the card's private
// one): encrypt with no padding.
Bytes RawPublic(EVP_PKEY* key, const Bytes& block)
{
    cardsim::oracle::CtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr), &EVP_PKEY_CTX_free);
    Bytes out(static_cast<size_t>(EVP_PKEY_get_size(key)));
    size_t length = out.size();
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), out.data(), &length, block.data(), block.size()) != 1)
        return {};
    out.resize(length);
    return out;
}

// The frame of the last call of a method.
std::string LastCall(const Bench& bench, const std::string& method)
{
    std::string last;
    for (const std::string& call : bench.Calls())
        if (call.find(Header(method)) != std::string::npos)
            last = call;
    return last;
}

// ---- Creation -----------------------------------------------------------------------------

TEST(CardDotNetKeys, MadeOnTheCardOrImportedAndReadBackWithTheirAttributes)
{
    Bench bench;
    PinRecord user = UserPin();
    // Made on the card: the record gets the card's public key.
    CardKeyRecord made = OnCard(1024);
    CardPath path = KeyPath(3, DOTNET_KEY_EXCHANGE);
    ASSERT_EQ(bench.driver->CreateKey(&made, nullptr, &user, &path), CKR_OK);
    KeyPtr cardKey = CardKey(bench, 3, DOTNET_KEY_EXCHANGE);
    EXPECT_EQ(ToHex(Modulus(made)), ToHex(Number(cardKey.get(), OSSL_PKEY_PARAM_RSA_N)));
    EXPECT_EQ(made.keySize, 1024u);
    EXPECT_EQ(ToHex(Bytes(made.publicExponent, made.publicExponent + made.publicExponentLength)), "010001");
    // The user's access, the base attributes, the exchange key's uses, and
    // (made on the card) always sensitive and never extractable.
    EXPECT_EQ(made.flags, 0x01u | 0x170000u | 0x3C000000u | 0xC00000u);
    EXPECT_NE(LastCall(bench, "0234").find(Header("0234") + "0300010000040" + "0FFFFFFFF"), std::string::npos)
        << "no blob for a key made on the card: " << LastCall(bench, "0234");

    // Imported: a 2048-bit blob of 1156 bytes that the card rebuilds into
    // the same key.
    KeyPtr pair(EVP_RSA_gen(2048), &EVP_PKEY_free);
    ASSERT_NE(pair, nullptr);
    CardKeyRecord imported = Imported(pair.get());
    path = KeyPath(4, DOTNET_KEY_SIGNATURE);
    ASSERT_EQ(bench.driver->CreateKey(&imported, nullptr, &user, &path), CKR_OK);
    EXPECT_EQ(CardDotNetKeyBlobLength(2048), 1156u);
    EXPECT_NE(LastCall(bench, "0234").find(Header("0234") + "0401020000080000000484"), std::string::npos)
        << LastCall(bench, "0234").substr(0, 80);
    cardKey = CardKey(bench, 4, DOTNET_KEY_SIGNATURE);
    EXPECT_EQ(EVP_PKEY_eq(cardKey.get(), pair.get()), 1);
    // Imported: not always sensitive; the signature key's uses.
    EXPECT_EQ(imported.flags, 0x01u | 0x170000u | 0x18000000u);

    // The other key of that container is not there.
    CardKeyRecord other;
    path = KeyPath(4, DOTNET_KEY_EXCHANGE);
    TraceCapture trace;
    EXPECT_EQ(bench.driver->ReadPublicKey(&path, &other), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(trace.Contains("CardDotNet - Key not available"));
    // Bad references.
    for (const CardPath& bad : {KeyPath(15, 1), KeyPath(0, 3), KeyPath(0, 0)})
    {
        CardPath copy = bad;
        EXPECT_EQ(bench.driver->ReadPublicKey(&copy, &other), CKR_FUNCTION_FAILED);
        CardKeyRecord key = OnCard(1024);
        EXPECT_EQ(bench.driver->CreateKey(&key, nullptr, &user, &copy), CKR_FUNCTION_FAILED);
    }
}

TEST(CardDotNetKeys, ARefusedGenerationFallsBackToASoftwareKeyAndASecondFailureDeletesTheContainer)
{
    Bench bench;
    bench.state->refuseGeneration = true;
    PinRecord user = UserPin();
    CardKeyRecord key = OnCard(1024);
    CardPath path = KeyPath(0, DOTNET_KEY_EXCHANGE);
    TraceCapture trace;
    ASSERT_EQ(bench.driver->CreateKey(&key, nullptr, &user, &path), CKR_OK);
    EXPECT_TRUE(trace.Contains("CardDotNet - Generated import key")) << trace.All();
    EXPECT_EQ(key.generateOnCard, 0);
    // The card holds the key made here, imported: OpenSSL checks it is a
    // whole key pair that matches the record.
    KeyPtr cardKey = CardKey(bench, 0, DOTNET_KEY_EXCHANGE);
    EXPECT_EQ(ToHex(Modulus(key)), ToHex(Number(cardKey.get(), OSSL_PKEY_PARAM_RSA_N)));
    cardsim::oracle::CtxPtr check(EVP_PKEY_CTX_new(cardKey.get(), nullptr), &EVP_PKEY_CTX_free);
    EXPECT_EQ(EVP_PKEY_private_check(check.get()), 1);
    EXPECT_FALSE(bench.state->containers[0].madeOnCard[DOTNET_KEY_EXCHANGE]);
    EXPECT_EQ(key.flags & 0xC00000u, 0u) << "an imported key";

    // A size the card does not take: refused made on the card, refused
    // imported, the container deleted, the card's error kept.
    bench.state->containers[1].keys[DOTNET_KEY_SIGNATURE] =
        bench.state->containers[0].keys[DOTNET_KEY_EXCHANGE];
    bench.state->keySizes[1] = 1024;
    CardKeyRecord big = OnCard(1536);
    path = KeyPath(1, DOTNET_KEY_EXCHANGE);
    bench.card->ClearLog();
    EXPECT_EQ(bench.driver->CreateKey(&big, nullptr, &user, &path), CKR_DEVICE_ERROR);
    EXPECT_NE(LastCall(bench, "F152"), "");
    EXPECT_EQ(bench.state->containers.count(1), 0u);

    // Any other failure is CKR_FUNCTION_FAILED: a public exponent of five
    // bytes cannot be imported.
    CardKeyRecord wide = OnCard(1024);
    wide.generateOnCard = 0;
    wide.publicExponentLength = 5;
    wide.publicExponent[0] = 0x01;
    path = KeyPath(2, DOTNET_KEY_EXCHANGE);
    EXPECT_EQ(bench.driver->CreateKey(&wide, nullptr, &user, &path), CKR_FUNCTION_FAILED);
    // A wrong PIN: its code, and nothing created.
    PinRecord wrong = UserPin(dn::kUserRole, "0000");
    CardKeyRecord another = OnCard(1024);
    EXPECT_EQ(bench.driver->CreateKey(&another, nullptr, &wrong, &path), CKR_PIN_INCORRECT);
    EXPECT_EQ(bench.state->containers.count(2), 0u);
}

TEST(CardDotNetKeys, AContainerOfAnotherRoleAndCardsBeforeVersion6)
{
    Bench bench;
    PinRecord role = UserPin(dn::kPinRole, dn::kPinRoleValue);
    CardKeyRecord key = OnCard(1024);
    CardPath path = KeyPath(5, DOTNET_KEY_SIGNATURE);
    ASSERT_EQ(bench.driver->CreateKey(&key, nullptr, &role, &path), CKR_OK);
    EXPECT_EQ(bench.state->containers[5].role, dn::kPinRole);
    // Role 4 is access condition PIN 2.
    EXPECT_EQ(key.flags & 0xFF, CARD_PIN_USER2);

    // Before version 6: no container of another role is made, and the
    // caller is told so.
    Bench old;
    old.driver->versionMajor = 5;
    TraceCapture trace;
    CardKeyRecord none = OnCard(1024);
    EXPECT_EQ(old.driver->CreateKey(&none, nullptr, &role, &path), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_TRUE(trace.Contains("CardDotNet - Only user role supported"));
    EXPECT_TRUE(old.Sent().empty());
}

TEST(CardDotNetKeys, ContainerValuesAreParsedUntilAnEntryDoesNotFitAndCachedPerContainer)
{
    const Bytes modulus(128, 0xC5);
    // A signature key, then an entry with a 5-byte exponent that ends the
    // parse (its exchange key is never read).
    const Bytes value = Concat(Concat(FromHex("03 01 02 01 03 010001 02 08"), modulus),
                               Concat(FromHex("03 01 01 01 05 0000010001 02 08"), modulus));
    DotNetContainer record;
    EXPECT_EQ(CardDotNetParseContainer(value.data(), value.size(), &record), 1);
    EXPECT_EQ(record.keys[1].modulusBits, 1024u);
    EXPECT_EQ(record.keys[0].modulusBits, 0u);
    // Cut entries and wrong fixed bytes read nothing.
    for (const Bytes& bad : {Bytes(value.begin(), value.begin() + 100),
                             Concat(FromHex("03 01 02 02 03 010001 02 01"), Bytes(16, 1)),
                             Concat(FromHex("03 01 03 01 01 03 02 01"), Bytes(16, 1))})
    {
        DotNetContainer empty;
        EXPECT_EQ(CardDotNetParseContainer(bad.data(), bad.size(), &empty), 0) << ToHex(bad);
    }
    // A leading zero of the exponent is dropped.
    DotNetContainer padded;
    const Bytes zeroLed = Concat(FromHex("03 01 01 01 04 00010001 02 01"), Bytes(16, 0xAA));
    ASSERT_EQ(CardDotNetParseContainer(zeroLed.data(), zeroLed.size(), &padded), 1);
    EXPECT_EQ(padded.keys[0].exponentLength, 3);

    Bench card(
        [&value](cardsim::Personality& p)
        {
            const cardsim::Handler real = p.otherClassHandlers[0xC2];
            p.otherClassHandlers[0xC2] = [real, value](cardsim::Card& c, const cardsim::CommandApdu& command)
            {
                if (command.data.size() >= 19 && (command.data[10] << 8 | command.data[11]) == 0x9B2E)
                    return cardsim::ResponseApdu(dn::ByteArrayAnswer(command.data[18] == 7 ? value : Bytes()),
                                                 0x9000);
                if (command.data.size() >= 19 && (command.data[10] << 8 | command.data[11]) == 0x279C)
                    return cardsim::ResponseApdu(
                        dn::ByteArrayAnswer(command.data[19] == 1 ? Bytes{1} : Bytes{1, 0}), 0x9000);
                return real(c, command);
            };
        });
    CardKeyRecord key;
    CardPath signature = KeyPath(7, DOTNET_KEY_SIGNATURE);
    ASSERT_EQ(card.driver->ReadPublicKey(&signature, &key), CKR_OK);
    EXPECT_EQ(Modulus(key), modulus);
    // Property 0x80: the signature byte 1 (made on the card), so always
    // sensitive.
    EXPECT_EQ(key.flags & 0xC00000u, 0xC00000u);
    const size_t calls = card.Calls().size();
    CardKeyRecord again;
    ASSERT_EQ(card.driver->ReadPublicKey(&signature, &again), CKR_OK);
    CardPath exchange = KeyPath(7, DOTNET_KEY_EXCHANGE);
    EXPECT_EQ(card.driver->ReadPublicKey(&exchange, &again), CKR_FUNCTION_FAILED);
    EXPECT_EQ(card.Calls().size(), calls) << "one read per container";

    // A failed container read: the card's code, and the container stays
    // empty until a key is made there.
    Bench failing(AnsweringMethod(0x9B2E, FromHex("00 D25D1C 8FEB")));
    CardPath first = KeyPath(0, DOTNET_KEY_EXCHANGE);
    EXPECT_EQ(failing.driver->ReadPublicKey(&first, &key), CKR_DEVICE_ERROR);
    failing.card->ClearLog();
    EXPECT_EQ(failing.driver->ReadPublicKey(&first, &key), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(failing.Calls().empty());

    // Before version 7 the property 0x80 is not asked: every key is always
    // sensitive and never extractable.
    Bench six;
    PinRecord user = UserPin();
    KeyPtr pair(EVP_RSA_gen(1024), &EVP_PKEY_free);
    CardKeyRecord imported = Imported(pair.get());
    CardPath path = KeyPath(2, DOTNET_KEY_EXCHANGE);
    six.driver->versionMajor = 6;
    ASSERT_EQ(six.driver->CreateKey(&imported, nullptr, &user, &path), CKR_OK);
    EXPECT_EQ(imported.flags & 0xC00000u, 0xC00000u);
    EXPECT_EQ(LastCall(six, "279C").find(Header("279C") + "028000"), std::string::npos);
}

TEST(CardDotNetKeys, ImportBlobsRightAlignEveryComponent)
{
    CardKeyRecord key;
    key.keySize = 512;
    // Components shorter than their rooms (as leading zeros dropped).
    const struct
    {
        uint8_t* field;
        uint64_t* length;
        uint64_t bytes;
        uint8_t fill;
    } parts[] = {
        {key.primeP, &key.primePLength, 32, 0x11},
        {key.primeQ, &key.primeQLength, 31, 0x22},
        {key.coefficient, &key.coefficientLength, 30, 0x33},
        {key.exponentP, &key.exponentPLength, 32, 0x44},
        {key.exponentQ, &key.exponentQLength, 32, 0x55},
        {key.privateExponent, &key.privateExponentLength, 63, 0x66},
        {key.modulus, &key.modulusLength, 64, 0x77},
        {key.publicExponent, &key.publicExponentLength, 3, 0x01},
    };
    for (const auto& part : parts)
    {
        std::memset(part.field, part.fill, part.bytes);
        *part.length = part.bytes;
    }
    Bytes blob(CardDotNetKeyBlobLength(512));
    ASSERT_EQ(blob.size(), 292u);
    ASSERT_EQ(CardDotNetMakeKeyBlob(key, blob.data(), blob.size()), CKR_OK);
    const std::string expected = ToHex(Concat(
        Concat(Concat(Bytes(32, 0x11), Concat({0x00}, Bytes(31, 0x22))),
               Concat(Concat(Bytes(2, 0x00), Bytes(30, 0x33)), Concat(Bytes(32, 0x44), Bytes(32, 0x55)))),
        Concat(Concat(Concat({0x00}, Bytes(63, 0x66)), Bytes(64, 0x77)), FromHex("00010101"))));
    EXPECT_EQ(ToHex(blob), expected);
    // An exponent of five bytes: CKR_ATTRIBUTE_VALUE_INVALID; a component
    // longer than its room or a wrong blob length: CKR_FUNCTION_FAILED.
    key.publicExponentLength = 5;
    EXPECT_EQ(CardDotNetMakeKeyBlob(key, blob.data(), blob.size()), CKR_ATTRIBUTE_VALUE_INVALID);
    key.publicExponentLength = 3;
    key.primePLength = 33;
    EXPECT_EQ(CardDotNetMakeKeyBlob(key, blob.data(), blob.size()), CKR_FUNCTION_FAILED);
    key.primePLength = 32;
    EXPECT_EQ(CardDotNetMakeKeyBlob(key, blob.data(), blob.size() - 1), CKR_FUNCTION_FAILED);
}

// ---- Raw RSA ------------------------------------------------------------------------------

// A card with a 2048-bit exchange key in container 0 made on the card.
struct KeyBench : Bench
{
    KeyBench()
    {
        PinRecord user = UserPin();
        CardKeyRecord key = OnCard(2048);
        CardPath path = KeyPath(0, DOTNET_KEY_EXCHANGE);
        EXPECT_EQ(driver->CreateKey(&key, nullptr, &user, &path), CKR_OK);
        // A fresh session: the role is no longer verified.
        state->roles[dn::kUserRole].verified = false;
        card->ClearLog();
    }
};

TEST(CardDotNetSign, TheInputRightAlignedInTheBlockIsSignedRaw)
{
    KeyBench bench;
    KeyPtr cardKey = CardKey(bench, 0, DOTNET_KEY_EXCHANGE);
    PinRecord user = UserPin();
    CardPath path = KeyPath(0, DOTNET_KEY_EXCHANGE);
    // 20 bytes into 256: OpenSSL recovers 236 zero bytes and the input.
    Bytes input(20);
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<uint8_t>(0xA0 + i);
    uint8_t signature[256];
    CardSpan in{input.size(), input.data()};
    CardSpan out{sizeof signature, signature};
    ASSERT_EQ(bench.driver->Sign(CKM_RSA_X_509, &path, &user, &in, &out), CKR_OK);
    ASSERT_EQ(out.length, 256u);
    cardsim::oracle::CtxPtr recover(EVP_PKEY_CTX_new(cardKey.get(), nullptr), &EVP_PKEY_CTX_free);
    ASSERT_EQ(EVP_PKEY_verify_recover_init(recover.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(recover.get(), RSA_NO_PADDING), 1);
    Bytes recovered(256);
    size_t recoveredLength = recovered.size();
    ASSERT_EQ(EVP_PKEY_verify_recover(recover.get(), recovered.data(), &recoveredLength, signature, 256), 1);
    EXPECT_EQ(ToHex(Bytes(recovered.begin(), recovered.begin() + static_cast<long>(recoveredLength))),
              ToHex(Concat(Bytes(236, 0x00), input)));

    // A PKCS #1 v1.5 block of a SHA-256 digest formatted by the caller:
    // OpenSSL verifies the signature.
    const Bytes digest(32, 0x5C);
    const Bytes block = Concat(Concat(Concat({0x00, 0x01}, Bytes(256 - 3 - 19 - 32, 0xFF)), {0x00}),
                               Concat(FromHex("3031300d060960864801650304020105000420"), digest));
    CardSpan formatted{block.size(), const_cast<uint8_t*>(block.data())};
    out.length = sizeof signature;
    ASSERT_EQ(bench.driver->Sign(CKM_RSA_X_509, &path, &user, &formatted, &out), CKR_OK);
    EXPECT_TRUE(cardsim::oracle::RsaSha256Verifies(cardKey.get(), signature, out.length, digest));

    // An input longer than the output, and any mechanism but raw RSA.
    Bytes tooLong(257, 1);
    CardSpan longIn{tooLong.size(), tooLong.data()};
    out.length = sizeof signature;
    EXPECT_EQ(bench.driver->Sign(CKM_RSA_X_509, &path, &user, &longIn, &out), CKR_DATA_LEN_RANGE);
    out.length = sizeof signature;
    EXPECT_EQ(bench.driver->Sign(CKM_RSA_PKCS, &path, &user, &in, &out), CKR_MECHANISM_INVALID);
}

TEST(CardDotNetDecrypt, ThePinIsVerifiedOnlyWhenTheCardRefuses)
{
    KeyBench bench;
    KeyPtr cardKey = CardKey(bench, 0, DOTNET_KEY_EXCHANGE);
    PinRecord user = UserPin();
    CardPath path = KeyPath(0, DOTNET_KEY_EXCHANGE);
    Bytes block(256);
    for (size_t i = 1; i < block.size(); ++i)
        block[i] = static_cast<uint8_t>(i * 7);
    const Bytes cryptogram = RawPublic(cardKey.get(), block);
    ASSERT_EQ(cryptogram.size(), 256u);
    uint8_t plain[256];
    CardSpan in{cryptogram.size(), const_cast<uint8_t*>(cryptogram.data())};
    CardSpan out{sizeof plain, plain};
    // Not yet verified: refused, the PIN, the second try.
    ASSERT_EQ(bench.driver->Decrypt(CKM_RSA_X_509, 0, &path, &user, &in, &out), CKR_OK);
    EXPECT_EQ(Bytes(plain, plain + out.length), block);
    EXPECT_NE(LastCall(bench, "506B"), "");
    // Verified now: one call, no PIN.
    bench.card->ClearLog();
    out.length = sizeof plain;
    ASSERT_EQ(bench.driver->Decrypt(CKM_RSA_X_509, 0, &path, &user, &in, &out), CKR_OK);
    EXPECT_EQ(Bytes(plain, plain + out.length), block);
    EXPECT_EQ(CallsOf(bench, "6144"), 1u);
    EXPECT_EQ(CallsOf(bench, "506B"), 0u);

    // A PKCS #1 v1.5 cryptogram of OpenSSL's: the raw block ends in the
    // message after its padding (the caller removes it).
    const Bytes secret = {'s', 'e', 'c', 'r', 'e', 't'};
    Bytes padded;
    ASSERT_TRUE(cardsim::oracle::RsaEncrypt(cardKey.get(), secret, &padded));
    CardSpan paddedIn{padded.size(), padded.data()};
    out.length = sizeof plain;
    ASSERT_EQ(bench.driver->Decrypt(CKM_RSA_X_509, 0, &path, &user, &paddedIn, &out), CKR_OK);
    ASSERT_EQ(out.length, 256u);
    EXPECT_EQ(plain[0], 0x00);
    EXPECT_EQ(plain[1], 0x02);
    EXPECT_EQ(Bytes(plain + 250, plain + 256), secret);

    // A wrong PIN after the refusal: its code, no second try.
    bench.state->roles[dn::kUserRole].verified = false;
    bench.card->ClearLog();
    PinRecord wrong = UserPin(dn::kUserRole, "0000");
    out.length = sizeof plain;
    EXPECT_EQ(bench.driver->Decrypt(CKM_RSA_X_509, 0, &path, &wrong, &in, &out), CKR_PIN_INCORRECT);
    EXPECT_EQ(CallsOf(bench, "6144"), 1u);
    EXPECT_EQ(bench.driver->Decrypt(CKM_RSA_PKCS, 0, &path, &user, &in, &out), CKR_MECHANISM_INVALID);
}

} // namespace
} // namespace dotnet_test
