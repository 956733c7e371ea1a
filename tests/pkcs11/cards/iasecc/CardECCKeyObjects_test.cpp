// IAS ECC key objects and makers' variants against the simulated card in
// process: public keys read by type, keys generated on the card (RSA and
// EC) and used, RSA and EC imports (the EC private scalar written), key
// deletion, the free key references, and the classes, mechanisms,
// configured names, update counter file and growing files of the flavours.
// OpenSSL checks every key and signature.
#include "pkcs11/cards/CardFactory.h"
#include "pkcs11/cards/CardSettings.h"
#include "pkcs11/cards/OpenSslOracle.h"
#include "pkcs11/cards/iasecc/EccBench.h"
#include "pkcs11/frontend/ModuleFixture.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

namespace iasecc_keys_test
{

using cardsim::Bytes;
using cardsim::Concat;
using cardsim::FromHex;
using cardsim::ToHex;
using iasecc_test::Bench;
using iasecc_test::kApplicationAid;
using iasecc_test::PathOf;
using iasecc_test::UserPin;
namespace ias = cardsim::iasecc;
namespace oracle = cardsim::oracle;

// The whole DER object, tag 06 and length 08 before the eight OID bytes. The driver's curveOid
// field carries the same ten bytes, so it can be copied and compared without stripping anything.
const Bytes kP256 = FromHex("06082A8648CE3D030107");

// The card key's public components, as OpenSSL gives them.
Bytes Modulus(const cardsim::Key& key)
{
    // DupPair hands over a key of its own that must be freed here. The number starts as null so
    // that OpenSSL allocates it, and it is freed here too.
    EVP_PKEY* pair = key.DupPair();
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(pair, OSSL_PKEY_PARAM_RSA_N, &n);
    // BN_num_bytes counts no leading zeros. A 2048-bit modulus has its top bit set, so this gives
    // the full 256 bytes.
    Bytes out(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, out.data());
    BN_free(n);
    EVP_PKEY_free(pair);
    return out;
}

// Gives the public point in its encoded form, 04 then X then Y for the uncompressed points
// compared here: 65 bytes on P-256. The pair stays the caller's to free.
Bytes Point(EVP_PKEY* pair)
{
    // Room for the largest common curve, P-521: 1 + 2 * 66 = 133 bytes.
    uint8_t point[133];
    size_t length = 0;
    EVP_PKEY_get_octet_string_param(pair, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length);
    return Bytes(point, point + length);
}

// The DB commands sent, as hex.
std::vector<std::string> PutDatas(const Bench& bench)
{
    std::vector<std::string> out;
    // The compare skips the first two digits, the class byte, so the pieces of a chained command
    // (class 10) are kept along with the plain ones (class 00).
    for (const std::string& c : bench.Sent())
        if (c.substr(2, 6) == "DB3FFF")
            out.push_back(c);
    return out;
}

// A logged-in bench with the application selected.
void LogIn(Bench& bench)
{
    // A failed ASSERT returns from this helper alone; the calling test goes on and fails at its
    // own checks.
    ASSERT_EQ(bench.driver->SelectAID(kApplicationAid.data(), kApplicationAid.size(), nullptr), CKR_OK);
    PinRecord pin = UserPin();
    ASSERT_EQ(bench.driver->VerifyPin(&pin), CKR_OK);
    // The log is emptied so that what a test finds in it, such as the first PUT DATA, belongs to
    // the call under test and not to the login.
    bench.card->ClearLog();
}

TEST(CardECCKeyObjects, PublicKeysByTypeRsaThenEc)
{
    // The number is the row of the ATR table. Row 6 is an Oberthur card of version 2, as the
    // variants test further down shows.
    Bench bench(6);
    CardPath path = PathOf("", 0x02);
    CardKeyRecord key;
    ASSERT_EQ(bench.driver->ReadPublicKey(&path, &key), CKR_OK) << bench.Log();
    // Type 0: the RSA object first, then the EC one.
    const std::vector<std::string> sent = bench.Sent();
    ASSERT_EQ(sent.size(), 2u) << bench.Log();
    // Lc 0B counts 4D 09, 70 07, BF A0 02 03 and 7F 49 80, 11 bytes. A0 asks for the RSA object
    // and A2 in the next command for the EC one; the byte after it is the key reference 02.
    EXPECT_EQ(sent[0], "00CB3FFF0B4D097007BFA002037F498000");
    EXPECT_EQ(sent[1], "00CB3FFF0B4D097007BFA202037F498000");
    EXPECT_EQ(key.keyType, CARD_KEY_EC);
    EXPECT_EQ(key.keySize, 256u);
    // The path asked for 02 and the record comes back with 82: the driver reports key references
    // with the high bit set, while the card simulator's FindKey takes them without it.
    EXPECT_EQ(key.keyReference, 0x82u);
    EXPECT_EQ(Bytes(key.curveOid, key.curveOid + key.curveOidLength), kP256);
    EVP_PKEY* ec = bench.KeyPair(0x02);
    // The record keeps the bare coordinates, so 04 is put in front to match the encoded form that
    // Point returns.
    EXPECT_EQ(Concat(Concat({0x04}, Bytes(key.pointX, key.pointX + 32)), Bytes(key.pointY, key.pointY + 32)),
              Point(ec));
    EVP_PKEY_free(ec);

    CardPath rsaPath = PathOf("", 0x01);
    CardKeyRecord rsa;
    // The caller names the type this time, where the first read left it at its default.
    rsa.keyType = CARD_KEY_RSA;
    ASSERT_EQ(bench.driver->ReadPublicKey(&rsaPath, &rsa), CKR_OK);
    EXPECT_EQ(rsa.keySize, 2048u);
    EXPECT_EQ(Bytes(rsa.modulus, rsa.modulus + rsa.modulusLength), Modulus(*bench.card->FindKey(0x01)));
    // A reference without a key: neither.
    CardPath none = PathOf("", 0x09);
    CardKeyRecord missing;
    EXPECT_EQ(bench.driver->ReadPublicKey(&none, &missing), CKR_FUNCTION_FAILED);
    EXPECT_EQ(missing.keyType, CARD_KEY_UNKNOWN);
}

// Generation on the card: the information SDOs (with the Oberthur copies
// under 9C), the data parts, GENERATE, the public key read back; the new
// key signs and OpenSSL verifies.
TEST(CardECCKeyObjects, GeneratesRsaAndEcKeysThatSign)
{
    struct Row
    {
        uint8_t type;
        uint8_t reference;
        const char* generate;
    };
    // The GENERATE data is 70 03 and the private key's tag, BF90 for RSA or BF92 for EC, then the
    // reference without its high bit: 84 becomes 04 and 85 becomes 05.
    const Row rows[] = {
        {CARD_KEY_RSA, 0x84, "00470000057003BF9004"},
        {CARD_KEY_EC, 0x85, "00470000057003BF9205"},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.type);
        // A new card for each key type, so the log and the PUT DATA counts below hold the commands
        // of one generation.
        Bench bench(6);
        LogIn(bench);
        CardKeyRecord key;
        key.keyType = r.type;
        key.generateOnCard = 1;
        if (r.type == CARD_KEY_RSA)
            key.keySize = 2048;
        else
        {
            key.keySize = 256;
            std::copy(kP256.begin(), kP256.end(), key.curveOid);
            key.curveOidLength = kP256.size();
        }
        CardAccessList access;
        // The user PIN is asked for in the first access slot; the check of made->pin below shows
        // that it reached the card as the new key's PIN.
        access.access[0] = CARD_PIN_USER1;
        CardPath path = PathOf("3F005000", r.reference);
        PinRecord pin = UserPin();
        ASSERT_EQ(bench.driver->CreateKey(&key, &access, &pin, &path), CKR_OK) << bench.Log();
        const cardsim::Key* made = bench.card->FindKey(r.reference & 0x7F);
        ASSERT_NE(made, nullptr) << bench.Log();
        EXPECT_EQ(made->pin, ias::kUserPin);
        const std::vector<std::string> puts = PutDatas(bench);
        ASSERT_FALSE(puts.empty());
        bool sentGenerate = false;
        // The whole log is searched, since GENERATE stands between the PUT DATA before it and the
        // read of the public key after it.
        for (const std::string& c : bench.Sent())
            sentGenerate = sentGenerate || c == r.generate;
        EXPECT_TRUE(sentGenerate) << bench.Log();
        EXPECT_EQ(key.keyReference, (r.reference & 0x7Fu) | 0x80u);

        // Any 32 bytes will do: the card signs them as a finished digest and OpenSSL is given the
        // same digest, so nothing is hashed here.
        const Bytes hash(32, 0x3D);
        uint8_t signature[512];
        CardSpan in{hash.size(), const_cast<uint8_t*>(hash.data())};
        CardSpan out{sizeof signature, signature};
        // A copy of the card's pair that this test owns, used to check both the public key read
        // back and the signature, and freed at the end of the pass.
        EVP_PKEY* pair = made->DupPair();
        if (r.type == CARD_KEY_RSA)
        {
            EXPECT_EQ(Bytes(key.modulus, key.modulus + key.modulusLength), Modulus(*made));
            // The information SDOs of the Oberthur flavour.
            EXPECT_EQ(puts[0].substr(10), "701CBFA00418A01680020100A1108C06EB00001212009C06EB0000121200")
                << bench.Log();
            // CKM_RSA_PKCS expects the caller to build the DigestInfo: 19 bytes of SHA-256 header
            // and the 32 of the digest, 51 in all. It must stay in scope until Sign returns,
            // because the span just points at it.
            const Bytes info = Concat(FromHex("3031300D060960864801650304020105000420"), hash);
            in = {info.size(), const_cast<uint8_t*>(info.data())};
            ASSERT_EQ(bench.driver->Sign(CKM_RSA_PKCS, &path, &pin, &in, &out), CKR_OK) << bench.Log();
            EXPECT_TRUE(oracle::RsaSha256Verifies(pair, signature, out.length, hash));
        }
        else
        {
            EXPECT_EQ(Concat(Concat({0x04}, Bytes(key.pointX, key.pointX + 32)),
                             Bytes(key.pointY, key.pointY + 32)),
                      Point(pair));
            // The domain parameters went to both the public and private
            // SDO, each part on its own.
            int publicParts = 0;
            int privateParts = 0;
            for (const std::string& c : puts)
            {
                // Both marks must be in the same command. The reference is 05, from 85 without the
                // high bit, and the 7F49 or 7F48 template tells a data part from the information
                // SDO, which is not counted.
                publicParts += c.find("BFA205") != std::string::npos && c.find("7F49") != std::string::npos;
                privateParts += c.find("BF9205") != std::string::npos && c.find("7F48") != std::string::npos;
            }
            EXPECT_EQ(publicParts, 8) << bench.Log();
            EXPECT_EQ(privateParts, 8) << bench.Log();
            ASSERT_EQ(bench.driver->Sign(CKM_ECDSA, &path, &pin, &in, &out), CKR_OK) << bench.Log();
            // An ECDSA signature comes as r then s in equal halves, so half the length is the size
            // of one number: 64 / 2 = 32 on P-256.
            EXPECT_TRUE(oracle::EcdsaVerifies(pair, signature, out.length / 2, hash));
        }
        EVP_PKEY_free(pair);
    }
}

// A card that refuses the public key's information (it has the SDO
// already): the key is generated all the same.
TEST(CardECCKeyObjects, GenerationGoesOnWhenThePublicInformationIsRefused)
{
    Bench bench(6, 255,
                [](cardsim::Personality& p)
                {
                    // The card's own PUT DATA handler is copied before its slot is overwritten and
                    // is captured by value. Looking it up through the slot inside the new handler
                    // would call the new handler again.
                    const cardsim::Handler put = p.handlers[0xDB];
                    p.handlers[0xDB] = [put](cardsim::Card& card, const cardsim::CommandApdu& c)
                    {
                        // In the data 70 1C BF A0 04 18 A0 .. byte 3 is the A0 of the RSA public
                        // key's tag and byte 6 the A0 that opens its information. A data part has
                        // 7F at byte 6 and goes through; the size check comes first so that short
                        // data is not read past its end.
                        const bool publicInfo = c.data.size() > 6 && c.data[3] == 0xA0 && c.data[6] == 0xA0;
                        return publicInfo ? cardsim::ResponseApdu(0x6A80) : put(card, c);
                    };
                });
    LogIn(bench);
    CardKeyRecord key;
    key.keyType = CARD_KEY_RSA;
    key.keySize = 2048;
    key.generateOnCard = 1;
    CardAccessList access;
    access.access[0] = CARD_PIN_USER1;
    CardPath path = PathOf("3F005000", 0x88);
    PinRecord pin = UserPin();
    TraceCapture trace;
    // One refused PUT DATA must not end the call: the driver notes it in the trace, goes on to
    // GENERATE and fills in the modulus compared below.
    ASSERT_EQ(bench.driver->CreateKey(&key, &access, &pin, &path), CKR_OK) << bench.Log();
    EXPECT_TRUE(trace.Contains("CardECC - Failed to set public key info, assume already created"))
        << trace.All();
    ASSERT_NE(bench.card->FindKey(0x08), nullptr);
    EXPECT_EQ(Bytes(key.modulus, key.modulus + key.modulusLength), Modulus(*bench.card->FindKey(0x08)));
}

// The six PUT DATA of the name are the five private parts and the one with modulus and exponent,
// which goes out as two chained commands. The information SDOs come on top of these.
TEST(CardECCKeyObjects, ImportsRsaInSixPutDataAndEcWithItsPrivateScalar)
{
    // RSA 2048: five private parts of 128 bytes, then modulus and exponent.
    {
        Bench bench(6);
        LogIn(bench);
        EVP_PKEY* rsa = EVP_RSA_gen(2048);
        CardKeyRecord key;
        key.keyType = CARD_KEY_RSA;
        key.keySize = 2048;
        ASSERT_TRUE(oracle::RsaCrtParts(rsa, &key));
        BIGNUM* n = nullptr;
        BIGNUM* e = nullptr;
        EVP_PKEY_get_bn_param(rsa, OSSL_PKEY_PARAM_RSA_N, &n);
        EVP_PKEY_get_bn_param(rsa, OSSL_PKEY_PARAM_RSA_E, &e);
        // BN_bn2bin returns the number of bytes written, so it gives the field its length as well:
        // 256 for the modulus and 3 for the exponent 01 00 01.
        key.modulusLength = static_cast<uint64_t>(BN_bn2bin(n, key.modulus));
        key.publicExponentLength = static_cast<uint64_t>(BN_bn2bin(e, key.publicExponent));
        BN_free(n);
        BN_free(e);
        // Each part at its full 128 bytes.
        for (auto [bytes, length] : {std::pair{key.primeP, &key.primePLength},
                                     {key.primeQ, &key.primeQLength},
                                     {key.exponentP, &key.exponentPLength},
                                     {key.exponentQ, &key.exponentQLength},
                                     {key.coefficient, &key.coefficientLength}})
        {
            // A part with leading zeros can come out shorter. At 127 bytes the shift is 1: the
            // bytes move up by one and a zero goes in front. The move must come before the fill,
            // which would otherwise overwrite the first bytes. The parts of a 2048-bit key have at
            // most 128 bytes, so the unsigned difference cannot wrap.
            const uint64_t shift = 128 - *length;
            std::memmove(bytes + shift, bytes, static_cast<size_t>(*length));
            std::memset(bytes, 0, static_cast<size_t>(shift));
            *length = 128;
        }
        CardAccessList access;
        access.access[0] = CARD_PIN_USER1;
        CardPath path = PathOf("3F005000", 0x86);
        PinRecord pin = UserPin();
        TraceCapture trace;
        CardGlobalSettings().traceApduData.store(true);
        const CK_RV created = bench.driver->CreateKey(&key, &access, &pin, &path);
        // The setting is global to the process, so it is switched off before the ASSERT; a failed
        // import would otherwise leave it on for the tests that follow.
        CardGlobalSettings().traceApduData.store(false);
        ASSERT_EQ(created, CKR_OK) << bench.Log();
        std::vector<std::string> values;
        for (const std::string& c : PutDatas(bench))
            if (c.find("BF9006") != std::string::npos && c.find("7F48") != std::string::npos)
                values.push_back(c);
        // After the information SDOs (the private one has no 7F 48): the
        // five parts, 92 to 96, 128 bytes each.
        ASSERT_EQ(values.size(), 5u) << bench.Log();
        // For i = 0 the text is 7F48 8183 92 8180. The template's length 83 is 131 bytes: the tag
        // 92, the two length bytes 81 80 and the 128 of the part.
        for (size_t i = 0; i < values.size(); ++i)
            EXPECT_NE(values[i].find("7F4881839" + std::to_string(2 + i) + "8180"), std::string::npos)
                << values[i];
        // Then modulus and exponent in one PUT DATA, cut into two chained
        // pieces.
        const std::vector<std::string> puts = PutDatas(bench);
        // Guards the index below, as size() - 2 would wrap around with fewer than two commands.
        ASSERT_GE(puts.size(), 2u);
        EXPECT_EQ(puts[puts.size() - 2].substr(0, 2), "10");
        EXPECT_NE(puts[puts.size() - 2].find("BFA006"), std::string::npos);
        // The template's length 0109 is 265: 4 bytes of tag and length with the 256 of the
        // modulus, then 5 for the exponent's tag, length and three bytes.
        EXPECT_NE(puts[puts.size() - 2].find("7F498201098182010"), std::string::npos);
        EXPECT_EQ(puts.back().substr(0, 2), "00");
        const cardsim::Key* made = bench.card->FindKey(0x06);
        ASSERT_NE(made, nullptr) << bench.Log();
        EXPECT_EQ(Bytes(key.modulus, key.modulus + key.modulusLength), Modulus(*made));
        // The private parts are in no trace line, though the data of other
        // commands is.
        EXPECT_TRUE(trace.Contains("7F49")) << trace.All();
        // The last 28 bytes of the prime are looked for, clear of any zeros put in front. The 7F49
        // found just above proves that data was being traced; without it, not finding the prime
        // would show nothing.
        EXPECT_EQ(trace.All().find(ToHex(Bytes(key.primeP + 100, key.primeP + 128))), std::string::npos);
        EVP_PKEY_free(rsa);
    }
    // EC: the private scalar 90 is written, and the card's key is the one
    // imported.
    {
        Bench bench(6);
        LogIn(bench);
        EVP_PKEY* ec = EVP_EC_gen("prime256v1");
        CardKeyRecord key;
        key.keyType = CARD_KEY_EC;
        key.keySize = 256;
        std::copy(kP256.begin(), kP256.end(), key.curveOid);
        key.curveOidLength = kP256.size();
        BIGNUM* d = nullptr;
        EVP_PKEY_get_bn_param(ec, OSSL_PKEY_PARAM_PRIV_KEY, &d);
        key.ecPrivateLength = 32;
        // The padded form keeps leading zeros, so the scalar fills the 32 bytes stated in
        // ecPrivateLength whatever its value.
        BN_bn2binpad(d, key.ecPrivate, 32);
        BN_clear_free(d);
        CardAccessList access;
        access.access[0] = CARD_PIN_USER1;
        CardPath path = PathOf("3F005000", 0x87);
        PinRecord pin = UserPin();
        ASSERT_EQ(bench.driver->CreateKey(&key, &access, &pin, &path), CKR_OK) << bench.Log();
        bool scalar = false;
        // The lengths nest: 20 is the 32 bytes of the scalar, 22 adds its tag and length (34), and
        // 25 adds the three bytes 7F 48 22 (37).
        for (const std::string& c : PutDatas(bench))
            scalar = scalar || c.find("BF9207257F48229020") != std::string::npos;
        EXPECT_TRUE(scalar) << bench.Log();
        const cardsim::Key* made = bench.card->FindKey(0x07);
        ASSERT_NE(made, nullptr) << bench.Log();
        EVP_PKEY* pair = made->DupPair();
        // The test sets no public point in the record, so equal points mean that the scalar
        // reached the card whole.
        EXPECT_EQ(Point(pair), Point(ec));
        EVP_PKEY_free(pair);
        EVP_PKEY_free(ec);
    }
}

TEST(CardECCKeyObjects, DeletesKeysAndFindsFreeReferences)
{
    Bench bench(6);
    LogIn(bench);
    // The key of reference 02 deleted by its empty SDOs; again: it can no
    // longer be read, which is success.
    CardPath key = PathOf("", 0x02);
    PinRecord none;
    ASSERT_EQ(bench.driver->DeleteFile(&key, &none), CKR_OK) << bench.Log();
    EXPECT_EQ(bench.card->FindKey(0x02), nullptr);
    // The first five bytes, the command header and Lc, are skipped. What is left holds BF A0 02
    // with length 00: the RSA public object is emptied first, although the key of reference 02 is
    // an EC key.
    EXPECT_EQ(PutDatas(bench).front().substr(10), "7004BFA00200");
    // Capturing starts after the first deletion, so the message can come from the second one
    // alone.
    TraceCapture trace;
    ASSERT_EQ(bench.driver->DeleteFile(&key, &none), CKR_OK);
    EXPECT_TRUE(trace.Contains("CardECC - Failed to get key to reset, assume already reset")) << trace.All();
    // A file that is not there counts as deleted.
    CardPath file = PathOf("3F005000C0C0");
    EXPECT_EQ(bench.driver->DeleteFile(&file, &none), CKR_OK);

    // 01, 02 and 03 in use: 04; from the top with 1F in use: 1E.
    bench.card->StoreKey(cardsim::Key::GenerateEc(0x02, "prime256v1", cardsim::kUsageSign, ias::kUserPin));
    // 02 was deleted above and has been stored anew, and 01 is still there from the start, so 01
    // to 03 are taken without a gap.
    bench.card->StoreKey(cardsim::Key::GenerateEc(0x03, "prime256v1", cardsim::kUsageSign, ias::kUserPin));
    bench.card->StoreKey(cardsim::Key::GenerateEc(0x1F, "prime256v1", cardsim::kUsageSign, ias::kUserPin));
    // Flag 40000 asks for a key reference instead of a file id, and the lowest bit turns the
    // search round to run from the top. The results carry the high bit: 04 is given as 84 and 1E
    // as 9E.
    for (auto [flags, expected] : {std::pair<uint64_t, uint64_t>{0x40000, 0x84}, {0x40001, 0x9E}})
    {
        CardPath free;
        free.size = 2048;
        ASSERT_EQ(bench.driver->FindFreeFileId(flags, &free), CKR_OK);
        EXPECT_EQ(free.reference, expected);
    }
    // A file id: the first of 34 01.. not there.
    CardPath freeFile;
    ASSERT_EQ(bench.driver->FindFreeFileId(0, &freeFile), CKR_OK) << bench.Log();
    EXPECT_EQ(ToHex(Bytes(freeFile.path, freeFile.path + freeFile.length)), "3401");

    // Nobody logged in: no search.
    Bench fresh(6);
    CardPath any;
    TraceCapture logged;
    // The login is checked before anything is sent, hence the empty command log below.
    EXPECT_EQ(fresh.driver->FindFreeFileId(0x40000, &any), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(logged.Contains("CardECC - Logged on required to create files"));
    EXPECT_TRUE(fresh.Sent().empty());

    // DeleteAllKeys: every reference on Oberthur, not supported on Gemalto.
    bench.card->ClearLog();
    PinRecord pin = UserPin();
    ASSERT_EQ(bench.driver->DeleteAllKeys(&pin), CKR_OK);
    for (uint8_t reference : {0x01, 0x03, 0x1F})
        EXPECT_EQ(bench.card->FindKey(reference), nullptr) << int(reference);
    Bench gemalto(0);
    // The refusal needs neither a login nor a command: this bench never verified a PIN, and its
    // log stays empty.
    EXPECT_EQ(gemalto.driver->DeleteAllKeys(&pin), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_TRUE(gemalto.Sent().empty());
}

// ---- Variants ------------------------------------------------------------------------------

TEST(CardECCVariants, RowsBuildTheirClassesAndConfiguredNamesTheirs)
{
    // The table ends with a row whose masks pointer is null.
    for (int row = 0; kIasEcc[row].masks != nullptr; ++row)
    {
        SCOPED_TRACE(row);
        const Bytes atr = FromHex(kIasEcc[row].masks);
        std::unique_ptr<CCard> card = CreateCardECC(nullptr, atr.data(), atr.size());
        ASSERT_NE(card, nullptr);
        const bool gemalto = dynamic_cast<CCardECC_Gemalto*>(card.get()) != nullptr;
        // Rows from 6 on must pass this cast and the next one: the version 2 class is an Oberthur
        // class as well.
        const bool second = dynamic_cast<CCardECC2_Oberthur*>(card.get()) != nullptr;
        const bool oberthur = dynamic_cast<CCardECC_Oberthur*>(card.get()) != nullptr;
        EXPECT_EQ(gemalto, row == 0);
        EXPECT_EQ(second, row >= 6);
        EXPECT_EQ(oberthur, row >= 1);
        auto* ecc = static_cast<CCardECC*>(card.get());
        EXPECT_EQ(ecc->versionMajor, row >= 6 ? 2 : 1);
        CK_MECHANISM_TYPE list[6];
        // Goes in as the room in the list and comes back as the number of mechanisms; six is the
        // most a row here gives.
        CK_ULONG count = 6;
        ASSERT_EQ(card->GetMechanismList(list, &count), CKR_OK);
        EXPECT_EQ(count, row >= 6 ? 6u : 2u);
        if (row == 0)
        {
            EXPECT_EQ(list[0], CKM_RSA_PKCS_KEY_PAIR_GEN);
            EXPECT_EQ(list[1], CKM_RSA_PKCS);
        }
    }
    size_t count = 0;
    const CardConfiguredType* types = CardConfiguredTypes(&count);
    // The same short ATR is passed for all four names, so a difference in class can come from the
    // name alone.
    const Bytes atr = FromHex("3B00");
    struct Name
    {
        const char* name;
        int kind; // 0 base, 1 Gemalto, 2 Oberthur 1.1, 3 Oberthur 2.0
    };
    // Case does not matter and text after the known name is accepted: "ECC Oberthur x" gives the
    // Oberthur class, while "ECCX" gets no further than the general ECC entry and the base class.
    for (const Name& n :
         {Name{"ecc gemalto", 1}, Name{"ECCX", 0}, Name{"ECC Oberthur x", 2}, Name{"ecc2 oberthur", 3}})
    {
        SCOPED_TRACE(n.name);
        const int index = CardConfiguredTypeIndex(n.name);
        ASSERT_GE(index, 0);
        ASSERT_LT(static_cast<size_t>(index), count);
        std::unique_ptr<CCard> card = types[index].create(nullptr, atr.data(), atr.size());
        ASSERT_NE(card, nullptr);
        // The most derived class is asked first. A version 2 card is also a CCardECC_Oberthur and
        // would be taken for kind 2 if the order were reversed.
        const int kind = dynamic_cast<CCardECC2_Oberthur*>(card.get()) != nullptr  ? 3
                         : dynamic_cast<CCardECC_Oberthur*>(card.get()) != nullptr ? 2
                         : dynamic_cast<CCardECC_Gemalto*>(card.get()) != nullptr  ? 1
                                                                                   : 0;
        EXPECT_EQ(kind, n.kind);
        if (kind == 3)
        {
            EXPECT_EQ(static_cast<CCardECC*>(card.get())->versionMajor, 2);
        }
    }
}

TEST(CardECCVariants, VersionTwoGrowsAFileVersionOneRefusesAndTheCounterFile)
{
    for (int row : {6, 1})
    {
        SCOPED_TRACE(row);
        Bench bench(row);
        LogIn(bench);
        // The file is made with 40 bytes and 100 are written below, so the write cannot fit unless
        // the file grows.
        bench.Application().AddTransparent(0xC001, Bytes(40, 0x00));
        CardPath path = PathOf("3F005000C001");
        const Bytes data(100, 0x5E);
        CardSpan span{data.size(), const_cast<uint8_t*>(data.data())};
        PinRecord none;
        bench.card->ClearLog();
        TraceCapture trace;
        if (row == 6)
        {
            ASSERT_EQ(bench.driver->WriteFile(&path, &span, &none), CKR_OK) << bench.Log();
            EXPECT_EQ(bench.Application().Child(0xC001)->content, data);
            // The resize command carries two data bytes, 00 64, the new size of 100.
            bool resized = false;
            for (const std::string& c : bench.Sent())
                resized = resized || c == "00010000020064";
            EXPECT_TRUE(resized) << bench.Log();
        }
        else
        {
            EXPECT_EQ(bench.driver->WriteFile(&path, &span, &none), CKR_DEVICE_MEMORY);
            EXPECT_TRUE(trace.Contains("CardECC - Data too big (file size 40, buffer size 100)"))
                << trace.All();
        }
    }
    // The Oberthur counter file: 10 bytes give the 6 bytes at offset 4; 12
    // bytes none.
    for (size_t size : {10u, 12u})
    {
        SCOPED_TRACE(size);
        Bench bench(1);
        ASSERT_EQ(bench.driver->SelectAID(kApplicationAid.data(), kApplicationAid.size(), nullptr), CKR_OK);
        bench.Application().AddTransparent(0xFD02, Bytes(size, 0x00));
        CardPath file;
        TraceCapture trace;
        const bool found = bench.driver->GetUpdateCounterFile(&file);
        EXPECT_EQ(found, size == 10);
        // The message must appear exactly when no counter file is given, so both sizes check it,
        // one for its presence and one for its absence.
        EXPECT_EQ(trace.Contains("CardECC - Oberthur minidriver update counter not available"), size != 10);
        if (found)
        {
            // For this file the reference field holds an offset, not a key: the counter starts at
            // byte 4, which leaves 10 - 4 = 6 bytes.
            EXPECT_EQ(file.reference, 4u);
            EXPECT_EQ(file.size, 6u);
        }
    }
}

} // namespace iasecc_keys_test
