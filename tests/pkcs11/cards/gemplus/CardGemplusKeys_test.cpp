// The key operations of the Gemplus family driver against the key objects
// of the simulated GemXpresso, IDPrime SIS and GPK cards in process:
// signatures (CardGemplusSign), decryption (CardGemplusDecrypt) and the keys
// themselves (CardGemplusKeys: import, generation, deletion, the public-key
// reads).  The commands are checked as the tables of the family's
// description give them; every signature, plaintext and shared secret is
// checked by OpenSSL.
#include "der/crypto/Ecc.h"
#include "pkcs11/cards/CardSettings.h"
#include "pkcs11/cards/gemplus/CCardGemplus.h"

#include "cardsim/Card.h"
#include "cardsim/gemplus/GemplusCards.h"
#include "pkcs11/cards/OpenSslOracle.h"
#include "pkcs11/cards/gemplus/GemplusBench.h"
#include "pkcs11/cards/gemplus/GemplusKeyTools.h"
#include "pkcs11/frontend/ModuleFixture.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace gemplus_keys_test
{
namespace
{

using cardsim::Bytes;
using cardsim::Concat;
using cardsim::FromHex;
using cardsim::ToHex;
namespace gp = cardsim::gemplus;
namespace oracle = cardsim::oracle;
using gemplus_bench::Bench;
using gemplus_keys::Operation;
using gemplus_keys::PkeyPtr;

// DER header of a SHA-1 DigestInfo: its last two bytes, 04 14, open an OCTET STRING of 20 bytes.
// With the hash it makes 15 + 20 = 35 bytes.
const Bytes kSha1Prefix = FromHex("3021300906052B0E03021A05000414");
// The same for SHA-256: 19 bytes ending in 04 20, so the whole DigestInfo is 19 + 32 = 51 bytes.
const Bytes kSha256Prefix = FromHex("3031300D060960864801650304020105000420");

// True when a command sent begins with the hex text.
bool SentStarting(const Bench& b, const std::string& start)
{
    // Held in a local so that begin and end below belong to one container.
    const auto sent = b.Sent();
    // rfind with position 0 can match only at the start, so hex found further inside a command
    // does not count.
    return std::any_of(sent.begin(), sent.end(),
                       [&](const std::string& c) { return c.rfind(start, 0) == 0; });
}

// The applet selected (which reads its version), the log cleared.
void Ready(Bench& b)
{
    // EXPECT rather than ASSERT: a failed selection is recorded and the test goes on. Clearing the
    // log afterwards lets the tests take Sent() as the commands of the key operation alone.
    EXPECT_EQ(b.SelectApplet(), CKR_OK);
    b.card->ClearLog();
}

// ---- Signatures -------------------------------------------------------------------------------

TEST(CardGemplusSign, AlgorithmByInputLengthOnTheJavaCard)
{
    const PkeyPtr key = gemplus_keys::CardRsaKey();
    ASSERT_NE(key, nullptr);
    const Bytes sha1 = gemplus_keys::Digest(EVP_sha1(), "signed by the card");
    const Bytes sha256 = gemplus_keys::Digest(EVP_sha256(), "signed by the card");
    // The 36-byte value TLS signs: 16 bytes of MD5 followed by 20 of SHA-1, with no DigestInfo
    // around it.
    const Bytes tls = Concat(gemplus_keys::Digest(EVP_md5(), "tls"), gemplus_keys::Digest(EVP_sha1(), "tls"));
    // 51 bytes that are no DigestInfo: signed as they stand.
    const Bytes other(51, 0x5C);
    // The 51 bytes of the last case are as many as a SHA-256 DigestInfo has, so that case fails if
    // the driver goes by the length without comparing the prefix.
    struct Case
    {
        const char* name;
        CK_MECHANISM_TYPE mechanism;
        Bytes input;
        // The rest of MSE SET after 00 22 41 B6 06: tag 80 with the algorithm, then tag 84 with
        // the key reference. 80 01 12 84 01 01 is algorithm 12 with key 01.
        const char* environment;
        // What goes to the card under tag 90. For a DigestInfo it is the bare hash, since the
        // algorithm already names the digest; data the driver does not recognise goes whole.
        Bytes hashSent;
        Bytes signedBlock; // PKCS#1: what the signature opens to; empty for PSS
    } cases[] = {
        {"SHA-1 DigestInfo", CKM_RSA_PKCS, Concat(kSha1Prefix, sha1), "800112840101", sha1,
         Concat(kSha1Prefix, sha1)},
        {"SHA-1 DigestInfo, PSS", CKM_RSA_PKCS_PSS, Concat(kSha1Prefix, sha1), "800115840101", sha1, {}},
        {"SHA-256 hash", CKM_RSA_PKCS, sha256, "800142840101", sha256, Concat(kSha256Prefix, sha256)},
        {"SHA-256 DigestInfo", CKM_RSA_PKCS, Concat(kSha256Prefix, sha256), "800142840101", sha256,
         Concat(kSha256Prefix, sha256)},
        {"SHA-256 hash, PSS", CKM_RSA_PKCS_PSS, sha256, "800145840101", sha256, {}},
        {"TLS MD5 and SHA-1", CKM_RSA_PKCS, tls, "800102840101", tls, tls},
        {"51 bytes of data", CKM_RSA_PKCS, other, "800102840101", other, other},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new card for each case, so no security environment or log entry is left from the case
        // before.
        Bench b(cardsim::GemXpressoCard());
        Ready(b);
        CK_RV rv = CKR_OK;
        const Bytes signature =
            gemplus_keys::Run(*b.driver, Operation::kSign, c.mechanism, 0x01, c.input, 256, &rv);
        ASSERT_EQ(rv, CKR_OK) << ToHex(Bytes());
        ASSERT_EQ(signature.size(), 256u);
        EXPECT_TRUE(SentStarting(b, "002241B606" + std::string(c.environment)));
        // The length byte counts tag 90 and its own length as well as the hash: 20 bytes of SHA-1
        // give 16 90 14, the 51 bytes of data give 35 90 33.
        EXPECT_TRUE(SentStarting(b, "002A90A0" +
                                        ToHex(Bytes{static_cast<uint8_t>(c.hashSent.size() + 2), 0x90,
                                                    static_cast<uint8_t>(c.hashSent.size())}) +
                                        ToHex(c.hashSent)));
        // PSS mixes in a random salt, so there is no fixed block to compare and the signature is
        // verified instead. The hash length picks the digest: 20 bytes is SHA-1, otherwise
        // SHA-256. PKCS#1 v1.5 has fixed padding, so the opened block must equal the expected
        // bytes.
        if (c.signedBlock.empty())
            EXPECT_TRUE(oracle::RsaPssVerifies(key.get(), c.hashSent.size() == 20 ? EVP_sha1() : EVP_sha256(),
                                               signature.data(), signature.size(), c.hashSent));
        else
            EXPECT_EQ(oracle::RsaRecover(key.get(), signature.data(), signature.size()), c.signedBlock);
    }
}

TEST(CardGemplusSign, ASessionForAFileSignsShaOneAsGivenData)
{
    // Under a session opened for a file SHA-1 goes as data (algorithm 02):
    // a bare hash gets its DigestInfo, so the signature is still SHA-1's.
    const PkeyPtr key = gemplus_keys::CardRsaKey();
    const Bytes sha1 = gemplus_keys::Digest(EVP_sha1(), "file session");
    // Both forms of the input must lead to the same command and the same signed block, so the
    // prefix is neither left out nor added twice.
    for (const Bytes& input : {sha1, Concat(kSha1Prefix, sha1)})
    {
        Bench b(cardsim::GemXpressoCard());
        Ready(b);
        // Set on the driver directly; no secure channel is opened, which is why the commands below
        // stay in class 00.
        b.driver->smForFile = true;
        CK_RV rv = CKR_OK;
        const Bytes signature =
            gemplus_keys::Run(*b.driver, Operation::kSign, CKM_RSA_PKCS, 0x01, input, 256, &rv);
        ASSERT_EQ(rv, CKR_OK);
        EXPECT_TRUE(SentStarting(b, "002241B606800102840101"));
        // The data is the whole DigestInfo of 35 bytes: 23 is its length, 25 adds the two bytes of
        // tag and length, and 30 21 is how the DigestInfo begins.
        EXPECT_TRUE(SentStarting(b, "002A90A02590233021"));
        EXPECT_EQ(oracle::RsaRecover(key.get(), signature.data(), signature.size()),
                  Concat(kSha1Prefix, sha1));
    }
}

TEST(CardGemplusSign, TheGpkTakesAndGivesReversedBytes)
{
    const PkeyPtr key = gemplus_keys::CardRsaKey();
    const Bytes sha1 = gemplus_keys::Digest(EVP_sha1(), "little-endian");
    Bench b(cardsim::GpkCard(0x09));
    b.card->ClearLog();
    CK_RV rv = CKR_OK;
    const Bytes signature = gemplus_keys::Run(*b.driver, Operation::kSign, CKM_RSA_PKCS, 0x01,
                                              Concat(kSha1Prefix, sha1), 256, &rv);
    ASSERT_EQ(rv, CKR_OK);
    // This card takes numbers with the lowest byte first, so the hash is expected back to front in
    // the command.
    const Bytes reversed(sha1.rbegin(), sha1.rend());
    EXPECT_TRUE(SentStarting(b, "80A60112"));
    // 14 is 20 bytes: the DigestInfo prefix has been taken off and the bare hash is sent.
    EXPECT_TRUE(SentStarting(b, "80EA000014" + ToHex(reversed)));
    EXPECT_TRUE(SentStarting(b, "80860000"));
    // The card's answer is reversed back: a signature OpenSSL opens.
    EXPECT_EQ(oracle::RsaRecover(key.get(), signature.data(), signature.size()), Concat(kSha1Prefix, sha1));

    // PSS is no mechanism of the GPK: refused before a command.
    b.card->ClearLog();
    // The log is cleared first, so the empty list below shows that the mechanism is checked before
    // the card is spoken to.
    gemplus_keys::Run(*b.driver, Operation::kSign, CKM_RSA_PKCS_PSS, 0x01, sha1, 256, &rv);
    EXPECT_EQ(rv, CKR_MECHANISM_INVALID);
    EXPECT_TRUE(b.Sent().empty());
}

TEST(CardGemplusSign, EcdsaAndTheOutputsRoom)
{
    Bench b(cardsim::GemXpressoCard());
    Ready(b);
    // The key is generated inside the simulated card, so the test holds no copy of it and has to
    // read the public half back before it can verify.
    b.card->AddKey(cardsim::Key::GenerateEc(0x04, "prime256v1", cardsim::kUsageSign, gp::kPin));
    const Bytes hash = gemplus_keys::Digest(EVP_sha256(), "ecdsa");
    CK_RV rv = CKR_OK;
    // An ECDSA signature on this curve is r and s side by side, 32 bytes each, which fills the 64
    // bytes exactly.
    const Bytes signature = gemplus_keys::Run(*b.driver, Operation::kSign, CKM_ECDSA, 0x04, hash, 64, &rv);
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_TRUE(SentStarting(b, "002241B606800144840104"));
    const PkeyPtr publicKey = gemplus_keys::ReadBack(*b.driver, 0x04);
    ASSERT_NE(publicKey, nullptr);
    ASSERT_EQ(signature.size(), 64u);
    // 32 is the length of one half of the signature, not of the whole.
    EXPECT_TRUE(oracle::EcdsaVerifies(publicKey.get(), signature.data(), 32, hash));

    // Started after the successful signature, so that one adds nothing to the trace examined
    // below.
    TraceCapture trace;
    struct Case
    {
        CK_MECHANISM_TYPE mechanism;
        uint8_t kk;
        size_t inputLength;
        // Bytes of room offered for the signature. The P-256 key gives 64 bytes and the 2048-bit
        // RSA key 256, so 40 and 128 are found too small only once the card has answered, while 31
        // and 300 are refused beforehand.
        size_t capacity;
        CK_RV rv;
        const char* trace;
        // Whether the card may have been spoken to. False means the driver must refuse from its
        // arguments alone.
        bool commands;
    } cases[] = {
        {CKM_ECDSA, 0x04, 32, 300, CKR_FUNCTION_FAILED, "CardGemplus - Data buffer too big", false},
        {CKM_ECDSA, 0x04, 32, 31, CKR_BUFFER_TOO_SMALL, "CardGemplus - Response buffer too small", false},
        {CKM_ECDSA, 0x04, 33, 64, CKR_FUNCTION_FAILED, "CardGemplus - Unknown data digest type", false},
        // The card's answer is longer than the room: nothing is copied.
        {CKM_ECDSA, 0x04, 32, 40, CKR_BUFFER_TOO_SMALL, "CardGemplus - Response buffer too small", true},
        {CKM_RSA_PKCS, 0x01, 51, 128, CKR_BUFFER_TOO_SMALL, "CardGemplus - Response buffer too small", true},
        // Raw RSA: the card has no raw algorithm; never sent.
        {CKM_RSA_X_509, 0x01, 256, 256, CKR_FUNCTION_FAILED, "", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.capacity);
        b.card->ClearLog();
        Bytes whole;
        // The last argument receives the complete output buffer, so that bytes written despite an
        // error can be seen.
        gemplus_keys::Run(*b.driver, Operation::kSign, c.mechanism, c.kk, Bytes(c.inputLength, 0x11),
                          c.capacity, &rv, 0, &whole);
        EXPECT_EQ(rv, c.rv);
        EXPECT_TRUE(trace.Contains(c.trace)) << trace.All();
        EXPECT_EQ(b.Sent().empty(), !c.commands);
        // Every byte must still hold the fill value EE: a refused signature may not leave a part
        // of itself in the caller's buffer.
        EXPECT_EQ(whole, Bytes(c.capacity, 0xEE));
    }
    CK_MECHANISM_TYPE list[16];
    // Goes in as the room in the list and comes back as the number of mechanisms, which bounds the
    // searches below.
    CK_ULONG count = 16;
    ASSERT_EQ(b.driver->GetMechanismList(list, &count), CKR_OK);
    // std::find gives the end when nothing matches: raw RSA must be absent from the list, just as
    // it is refused above, and PSS must be present.
    EXPECT_EQ(std::find(list, list + count, CKM_RSA_X_509), list + count);
    EXPECT_NE(std::find(list, list + count, CKM_RSA_PKCS_PSS), list + count);

    // Before applet version 4 neither PSS nor ECDSA is the card's.
    Bench old(cardsim::GemXpressoCard("v3.10"));
    Ready(old);
    for (CK_MECHANISM_TYPE mechanism : {CKM_RSA_PKCS_PSS, CKM_ECDSA})
    {
        // The refusal has to come from the applet version: both calls name key 01, and neither may
        // reach the card.
        gemplus_keys::Run(*old.driver, Operation::kSign, mechanism, 0x01, hash, 256, &rv);
        EXPECT_EQ(rv, CKR_MECHANISM_INVALID);
    }
    EXPECT_TRUE(old.Sent().empty());
}

// ---- Decryption ------------------------------------------------------------------------------

TEST(CardGemplusDecrypt, PkcsOneOnTheJavaCardAndTheGpk)
{
    const PkeyPtr key = gemplus_keys::CardRsaKey();
    const Bytes secret = {'a', ' ', 's', 'e', 'c', 'r', 'e', 't'};
    Bytes cryptogram;
    // Encrypted with OpenSSL under the card's key, so the plaintext the card returns is checked
    // against an independent implementation.
    ASSERT_TRUE(oracle::RsaEncrypt(key.get(), secret, &cryptogram));
    CK_RV rv = CKR_OK;

    Bench b(cardsim::GemXpressoCard());
    Ready(b);
    EXPECT_EQ(gemplus_keys::Run(*b.driver, Operation::kDecrypt, CKM_RSA_PKCS, 0x01, cryptogram, 256, &rv),
              secret);
    EXPECT_EQ(rv, CKR_OK);
    // B8 is the template for decryption, where signatures use B6. The 256 bytes of cryptogram with
    // the leading 81 make 257, more than the 255 one short command holds. The first piece
    // therefore carries 81 and 254 bytes, with the chaining bit 10 in its class, and two bytes
    // follow.
    EXPECT_TRUE(SentStarting(b, "002241B80680011A840101"));
    // 81 and the cryptogram, chained.
    EXPECT_TRUE(SentStarting(b, "102A8086FF81" + ToHex(Bytes(cryptogram.begin(), cryptogram.begin() + 254))));

    // Room for less than the plaintext: refused, nothing copied.
    Bytes whole;
    // The plaintext has 8 bytes and there is room for 4. That size is known only after decryption,
    // so the check has to stand between the card's answer and the copy.
    gemplus_keys::Run(*b.driver, Operation::kDecrypt, CKM_RSA_PKCS, 0x01, cryptogram, 4, &rv, 0, &whole);
    EXPECT_EQ(rv, CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(whole, Bytes(4, 0xEE));

    Bench gpk(cardsim::GpkCard(0x09));
    gpk.card->ClearLog();
    EXPECT_EQ(gemplus_keys::Run(*gpk.driver, Operation::kDecrypt, CKM_RSA_PKCS, 0x01, cryptogram, 256, &rv),
              secret);
    EXPECT_EQ(rv, CKR_OK);
    // The GPK takes the cryptogram reversed as well, and without a leading 81: 255 bytes fit in
    // the first piece and one is left for the next. Class 90 is the card's class 80 with the
    // chaining bit.
    const Bytes reversed(cryptogram.rbegin(), cryptogram.rend());
    EXPECT_TRUE(SentStarting(gpk, "80A60177"));
    EXPECT_TRUE(SentStarting(gpk, "901C0000FF" + ToHex(Bytes(reversed.begin(), reversed.begin() + 255))));
}

TEST(CardGemplusDecrypt, OaepNoFallback)
{
    const PkeyPtr key = gemplus_keys::CardRsaKey();
    const Bytes secret = {'o', 'a', 'e', 'p'};
    Bytes oaep;
    Bytes pkcs;
    ASSERT_TRUE(oracle::RsaOaepEncrypt(key.get(), EVP_sha256(), secret, &oaep));
    ASSERT_TRUE(oracle::RsaEncrypt(key.get(), secret, &pkcs));
    // The hash and the mask generation function must name the same digest, here SHA-256 for both;
    // the refused variants below break this or add a label.
    CK_RSA_PKCS_OAEP_PARAMS sha256{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
    // The mechanism parameter travels as an integer holding the address, so the structure has to
    // outlive each call that is given this word.
    const uint64_t word = reinterpret_cast<uintptr_t>(&sha256);
    CK_RV rv = CKR_OK;

    Bench b(cardsim::GemXpressoCard());
    Ready(b);
    EXPECT_EQ(
        gemplus_keys::Run(*b.driver, Operation::kDecrypt, CKM_RSA_PKCS_OAEP, 0x01, oaep, 256, &rv, word),
        secret);
    EXPECT_EQ(rv, CKR_OK);
    EXPECT_TRUE(SentStarting(b, "002241B80680014D840101"));
    // OAEP without the hash to name, with a label or with another MGF than
    // the hash's (the card's algorithms have neither): nothing is sent.
    uint8_t label[3] = {'a', 'b', 'c'};
    CK_RSA_PKCS_OAEP_PARAMS labelled{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, label, sizeof label};
    CK_RSA_PKCS_OAEP_PARAMS otherMgf{CKM_SHA256, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
    // Zero stands for a mechanism without parameters; the other two are the addresses of the
    // labelled and the mixed-digest structures.
    for (const uint64_t refused : {uint64_t{0}, uint64_t{reinterpret_cast<uintptr_t>(&labelled)},
                                   uint64_t{reinterpret_cast<uintptr_t>(&otherMgf)}})
    {
        b.card->ClearLog();
        gemplus_keys::Run(*b.driver, Operation::kDecrypt, CKM_RSA_PKCS_OAEP, 0x01, oaep, 256, &rv, refused);
        // The error is about the parameter, not the mechanism: OAEP itself is supported, as the
        // decryption above has shown.
        EXPECT_EQ(rv, CKR_MECHANISM_PARAM_INVALID);
        EXPECT_TRUE(b.Sent().empty());
    }

    // An applet that refuses PSO DECIPHER: OAEP ends with the card's error,
    // PKCS#1 v1.5 goes on with algorithm 12 and 80 2A 80 84.
    Bench older(cardsim::GemXpressoCard());
    Ready(older);
    // Changed after the applet is selected, so the driver has to find out from the failing command
    // and cannot know it from the version.
    older.state->keys.isoDecipher = false;
    gemplus_keys::Run(*older.driver, Operation::kDecrypt, CKM_RSA_PKCS_OAEP, 0x01, oaep, 256, &rv, word);
    EXPECT_NE(rv, CKR_OK);
    // Neither the older algorithm nor the older command may follow. They belong to PKCS#1 v1.5,
    // and trying them on an OAEP cryptogram would use a padding the caller did not ask for.
    EXPECT_FALSE(SentStarting(older, "002241B806800112"));
    EXPECT_FALSE(SentStarting(older, "802A8084"));
    older.card->ClearLog();
    EXPECT_EQ(gemplus_keys::Run(*older.driver, Operation::kDecrypt, CKM_RSA_PKCS, 0x01, pkcs, 256, &rv),
              secret);
    EXPECT_EQ(rv, CKR_OK);
    EXPECT_TRUE(SentStarting(older, "002241B806800112840101"));
    // The class is 90 rather than 80 because the cryptogram does not fit in one command and this
    // is the first piece of the chain.
    EXPECT_TRUE(SentStarting(older, "902A8084"));
}

TEST(CardGemplusDecrypt, EcdhSecretIsOpenSsls)
{
    Bench b(cardsim::GemXpressoCard());
    Ready(b);
    b.card->AddKey(cardsim::Key::GenerateEc(0x04, "prime256v1", cardsim::kUsageAgree, gp::kPin));
    const PkeyPtr cardKey = gemplus_keys::ReadBack(*b.driver, 0x04);
    ASSERT_NE(cardKey, nullptr);
    // The other party's key pair, made by OpenSSL; the card is given only its public point.
    const PkeyPtr peer = gemplus_keys::Own(EVP_EC_gen("prime256v1"));
    const Bytes point = gp::PublicPoint(cardsim::Key(0, EVP_PKEY_dup(peer.get()), 0, 0));
    Bytes expected;
    // Computed from the opposite side, the peer's private key with the card's public key. Both
    // sides of an ECDH agreement reach the same value, so this is what the card must return.
    ASSERT_TRUE(oracle::EcdhSecret(peer.get(), cardKey.get(), &expected));
    CK_RV rv = CKR_OK;
    b.card->ClearLog();
    // The uncompressed point is 04, X and Y, 65 bytes. The mechanism is given the 64 bytes without
    // the leading 04.
    const Bytes xy(point.begin() + 1, point.end());
    EXPECT_EQ(gemplus_keys::Run(*b.driver, Operation::kDerive, CKM_ECDH1_DERIVE, 0x04, xy, 64, &rv),
              expected);
    EXPECT_EQ(rv, CKR_OK);
    EXPECT_TRUE(SentStarting(b, "002241B806800100840104"));
    // The driver puts the 04 back and sets a 00 before it: 2 + 64 = 66 bytes, which is the length
    // 42.
    EXPECT_TRUE(SentStarting(b, "002A8086420004" + ToHex(xy)));
    // One byte less than the 64 bytes of input is refused, although a shared secret on this curve
    // has only 32 bytes: the room is measured against the point.
    gemplus_keys::Run(*b.driver, Operation::kDerive, CKM_ECDH1_DERIVE, 0x04, xy, 63, &rv);
    EXPECT_EQ(rv, CKR_BUFFER_TOO_SMALL);
}

// ---- Keys -----------------------------------------------------------------------------------

// Imports an OpenSSL RSA key into container kk.
CK_RV Import(Bench& b, EVP_PKEY* rsa, uint8_t kk)
{
    auto record = gemplus_keys::RsaImportRecord(rsa);
    CardPath path;
    // The container is named by reference alone. The path is local, so whatever CreateKey writes
    // into it does not reach the caller.
    path.reference = kk;
    PinRecord pin = gemplus_keys::UserPin();
    return b.driver->CreateKey(record.get(), nullptr, &pin, &path);
}

TEST(CardGemplusKeys, RsaImportLengthFormsAndTheImportedKeySigns)
{
    struct Case
    {
        int bits;
        uint8_t kk;
        // A 2048-bit key has a prime p of 128 bytes, which needs the long length form 81 80; for
        // 1024 bits it is 64 bytes and the single byte 40 is enough.
        const char* privateStart; // data of the first PUT DATA: p
        // The modulus has the two-byte form 82 in both cases, 01 00 for 256 bytes and 00 80 for
        // 128. The template around it counts four bytes more: 01 04 and 00 84.
        const char* modulusStart;
    } cases[] = {
        {2048, 0x02, "B6038401027F488182928180",
         "B6038301027F498201048182"
         "0100"},
        {1024, 0x03, "B6038401037F48429240", "B6038301037F4982008481820080"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.bits);
        const PkeyPtr rsa = gemplus_keys::Own(EVP_RSA_gen(static_cast<unsigned>(c.bits)));
        Bench b(cardsim::GemXpressoCard());
        Ready(b);
        TraceCapture trace;
        // Tracing of command data is switched on for the import, because the check that p stays
        // out of the trace would prove nothing with it off. The setting is global, so it is
        // switched off again afterwards.
        CardGlobalSettings().traceApduData.store(true);
        ASSERT_EQ(Import(b, rsa.get(), c.kk), CKR_OK);
        CardGlobalSettings().traceApduData.store(false);
        EXPECT_TRUE(SentStarting(b, "00DB00FF"));
        const auto sent = b.Sent();
        // The template may stand anywhere in the command, since the length field before it differs
        // between a single command and a chained one.
        const auto put = [&](const std::string& data)
        {
            // The first piece of a chained command begins 10 DB.
            return std::any_of(sent.begin(), sent.end(),
                               [&](const std::string& command)
                               {
                                   return command.find(data) != std::string::npos &&
                                          (command.rfind("00DB00FF", 0) == 0 ||
                                           command.rfind("10DB00FF", 0) == 0);
                               });
        };
        EXPECT_TRUE(put(c.privateStart));
        EXPECT_TRUE(put(c.modulusStart));
        // The public exponent goes in a command of its own: 82 03 01 00 01 is 65537, five bytes
        // inside 7F49.
        EXPECT_TRUE(put("B6038301" + ToHex(Bytes{c.kk}) +
                        "7F490582030100"
                        "01"));
        // The private parts never reach a trace line.
        auto record = gemplus_keys::RsaImportRecord(rsa.get());
        // Sixteen bytes of p are enough to recognise it; a match by chance is out of the question.
        EXPECT_FALSE(trace.Contains(ToHex(Bytes(record->primeP, record->primeP + 16)))) << trace.All();
        // The card took the key in: its signature opens with the OpenSSL key.
        const Bytes hash = gemplus_keys::Digest(EVP_sha256(), "imported");
        CK_RV rv = CKR_OK;
        // The signature is as long as the modulus: 256 bytes for 2048 bits, 128 for 1024.
        const Bytes signature = gemplus_keys::Run(*b.driver, Operation::kSign, CKM_RSA_PKCS, c.kk, hash,
                                                  static_cast<size_t>(c.bits / 8), &rv);
        ASSERT_EQ(rv, CKR_OK);
        EXPECT_TRUE(oracle::RsaSha256Verifies(rsa.get(), signature.data(), signature.size(), hash));
    }
}

TEST(CardGemplusKeys, GenerationAndDeletionByCommand)
{
    // Applet 4.31 deletes keys with DELETE KEY.
    Bench b(cardsim::GemXpressoCard("v4.31"));
    Ready(b);
    const Bytes root = FromHex("3F005015");
    // The root is set before any path is used, because the path given to CreateKey below lies
    // under 3F00 5015.
    ASSERT_EQ(b.driver->SetRootPath(root.data(), root.size()), CKR_OK);
    auto record = gemplus_keys::RsaGenerationRecord(2048);
    CardPath path = gemplus_bench::PathOf("3F005015", 0x02);
    PinRecord pin = gemplus_keys::UserPin();
    ASSERT_EQ(b.driver->CreateKey(record.get(), nullptr, &pin, &path), CKR_OK);
    // CreateKey writes its result into the record it was given: the container used, and the public
    // key of 256 bytes the card generated.
    EXPECT_EQ(record->keyReference, 0x02u);
    EXPECT_EQ(record->modulusLength, 256u);
    // The path passed in has been emptied: from here on the key is known by its reference and not
    // by a file.
    EXPECT_EQ(path.length, 0u);
    // The 8 bytes of data are the template 7F49 with the public exponent 65537.
    EXPECT_TRUE(SentStarting(b, "00460202087F49058203010001"));
    // The record holds the card's public key: it checks the card's signature.
    const PkeyPtr generated = gemplus_keys::PublicOf(*record);
    const Bytes hash = gemplus_keys::Digest(EVP_sha256(), "generated");
    CK_RV rv = CKR_OK;
    const Bytes signature =
        gemplus_keys::Run(*b.driver, Operation::kSign, CKM_RSA_PKCS, 0x02, hash, 256, &rv);
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_TRUE(oracle::RsaSha256Verifies(generated.get(), signature.data(), signature.size(), hash));

    b.card->ClearLog();
    CardPath key;
    key.reference = 0x02;
    ASSERT_EQ(b.driver->DeleteFile(&key, &pin), CKR_OK);
    EXPECT_TRUE(SentStarting(b, "00ED000005B603840102"));
    // With DELETE KEY available there must be no overwriting by PUT DATA, which is how applet 4.40
    // is handled in the next test.
    EXPECT_FALSE(SentStarting(b, "00DB"));
    // Checked from both sides: the driver can no longer read a public key, and the card's own key
    // store has no entry.
    EXPECT_EQ(gemplus_keys::ReadBack(*b.driver, 0x02), nullptr);
    EXPECT_EQ(b.card->FindKey(0x02), nullptr);
    // A path or reference 0 names no key.
    CardPath file = gemplus_bench::PathOf("3F0050154401");
    EXPECT_EQ(b.driver->DeleteFile(&file, &pin), CKR_FUNCTION_FAILED);
}

TEST(CardGemplusKeys, DeletionOnAppletFourFortyWritesAZeroKey)
{
    TraceCapture trace;
    Bench b(cardsim::IdPrimeSisCard("v4.40"));
    Ready(b);
    // The rest of the test depends on this: a card with the extended commands could take another
    // way to delete.
    ASSERT_FALSE(b.driver->HasExtendedPinCommands());
    const Bytes root = FromHex("3F005015");
    ASSERT_EQ(b.driver->SetRootPath(root.data(), root.size()), CKR_OK);
    PinRecord pin = gemplus_keys::UserPin();
    CardPath key;
    key.reference = 0x01;
    ASSERT_EQ(b.driver->DeleteFile(&key, &pin), CKR_OK);
    EXPECT_TRUE(trace.Contains("CardGemplus - Write empty 2048 bits key (0x01)")) << trace.All();
    EXPECT_FALSE(SentStarting(b, "00ED"));
    // 8C is 140 bytes: 12 of headers and the 128 zeros of one prime.
    EXPECT_TRUE(SentStarting(b, "00DB00FF8CB6038401017F4881829281800000"));
    // The exponent keeps its usual value 65537; the zeros are in the prime and the modulus. The
    // modulus command needs 14 bytes of headers and 256 of zeros, 270 in all, so it is sent in two
    // pieces.
    EXPECT_TRUE(SentStarting(b, "00DB00FF0DB6038301017F49058203010001"));
    // The modulus of zeros, chained, empties the container.
    EXPECT_TRUE(SentStarting(b, "10DB00FFFFB6038301017F49820104818201000000"));
    EXPECT_EQ(b.card->FindKey(0x01), nullptr);
    EXPECT_EQ(gemplus_keys::ReadBack(*b.driver, 0x01), nullptr);
    // EF(Key Containers Info) is selected last.
    EXPECT_TRUE(SentStarting(b, "00A408000450155034"));
    // Nothing left: no write, success.
    b.card->ClearLog();
    // Deleting an empty container succeeds, so a caller may repeat the deletion without checking
    // first.
    ASSERT_EQ(b.driver->DeleteFile(&key, &pin), CKR_OK);
    EXPECT_TRUE(trace.Contains("CardGemplus - No key available (0x01)"));
    EXPECT_FALSE(SentStarting(b, "00DB"));
}

TEST(CardGemplusKeys, DeleteAllKeysEmptiesTheContainers)
{
    TraceCapture trace;
    Bench b(cardsim::GpkCard(0x09));
    Ready(b);
    const Bytes root = FromHex("3F005015");
    ASSERT_EQ(b.driver->SetRootPath(root.data(), root.size()), CKR_OK);
    PinRecord pin = gemplus_keys::UserPin();
    ASSERT_EQ(b.driver->DeleteAllKeys(&pin), CKR_OK);
    // The trace gives the reference, the size and the label of the key found: 0800 is 2048 bits.
    EXPECT_TRUE(trace.Contains("CardGemplus - Found 0x01 0x0800 'Key 1'")) << trace.All();
    EXPECT_EQ(b.card->FindKey(0x01), nullptr);
}

TEST(CardGemplusKeys, EcKeysUnderTheChannel)
{
    // Declared before the bench and so destroyed after it: the settings stay in place for as long
    // as the driver exists.
    PrivateConfiguration config;
    Bench b(cardsim::GemXpressoCard());
    Ready(b);
    // Without a session the card refuses the components of class 0C.
    auto record = std::make_unique<CardKeyRecord>();
    record->keyType = CARD_KEY_EC;
    record->generateOnCard = 1;
    // The curve prime256v1 as a complete DER object, with tag 06 and length 08 before the eight
    // bytes of the identifier.
    const Bytes oid = FromHex("06082A8648CE3D030107");
    std::copy(oid.begin(), oid.end(), record->curveOid);
    record->curveOidLength = oid.size();
    CardPath path;
    path.reference = 0x04;
    PinRecord pin = gemplus_keys::UserPin();
    EXPECT_NE(b.driver->CreateKey(record.get(), nullptr, &pin, &path), CKR_OK);

    // The master key is looked up by the card's ATR, so this entry has to be written before the
    // channel is started.
    config.Global("[SmartCard Keys]\n" + ToHex(b.card->Atr()) + "=0x" + ToHex(FromHex(gp::kMasterKeyHex)) +
                  "\n");
    ASSERT_TRUE(b.driver->StartSecureMessaging());
    // Set again before each creation, because CreateKey receives the path by pointer and may
    // change it.
    path.reference = 0x04;
    ASSERT_EQ(b.driver->CreateKey(record.get(), nullptr, &pin, &path), CKR_OK);
    EXPECT_EQ(record->coordinateSize, 32u);
    EXPECT_EQ(record->keySize, 256u);
    // PUT DATA in class 0C instead of 00: the command went through secure messaging.
    EXPECT_TRUE(SentStarting(b, "0CDB00FF"));
    // The generated point is the card's; its signature and secret are
    // OpenSSL's.
    const PkeyPtr generated = gemplus_keys::PublicOf(*record);
    // 48 bytes of hash with a 256-bit curve: ECDSA uses the leftmost 256 bits, so the signature
    // still has 64 bytes.
    const Bytes hash = gemplus_keys::Digest(EVP_sha384(), "under the channel");
    CK_RV rv = CKR_OK;
    Bytes signature = gemplus_keys::Run(*b.driver, Operation::kSign, CKM_ECDSA, 0x04, hash, 64, &rv);
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_TRUE(oracle::EcdsaVerifies(generated.get(), signature.data(), 32, hash));

    // An imported key: the point and the private value of an OpenSSL key.
    const PkeyPtr own = gemplus_keys::Own(EVP_EC_gen("prime256v1"));
    cardsim::Key ownKey(0, EVP_PKEY_dup(own.get()), 0, 0);
    const Bytes point = gp::PublicPoint(ownKey);
    const Bytes value = gp::PrivateValue(ownKey);
    auto imported = std::make_unique<CardKeyRecord>();
    imported->keyType = CARD_KEY_EC;
    std::copy(oid.begin(), oid.end(), imported->curveOid);
    imported->curveOidLength = oid.size();
    imported->coordinateSize = 32;
    // The point is 04, then X in bytes 1 to 32 and Y in bytes 33 to 64.
    std::copy(point.begin() + 1, point.begin() + 33, imported->pointX);
    std::copy(point.begin() + 33, point.end(), imported->pointY);
    std::copy(value.begin(), value.end(), imported->ecPrivate);
    imported->ecPrivateLength = 32;
    path.reference = 0x04;
    // The import goes to container 04, which already holds the generated key, and replaces it. The
    // signature below then verifies with the OpenSSL key and no longer with the generated one.
    ASSERT_EQ(b.driver->CreateKey(imported.get(), nullptr, &pin, &path), CKR_OK);
    signature = gemplus_keys::Run(*b.driver, Operation::kSign, CKM_ECDSA, 0x04, hash, 64, &rv);
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_TRUE(oracle::EcdsaVerifies(own.get(), signature.data(), 32, hash));
    // A coordinate size that is not the curve's is refused before a command.
    imported->coordinateSize = 31;
    // Needed for the check below: the successful import has left PUT DATA commands of class 0C in
    // the log.
    b.card->ClearLog();
    path.reference = 0x04;
    EXPECT_EQ(b.driver->CreateKey(imported.get(), nullptr, &pin, &path), CKR_FUNCTION_FAILED);
    EXPECT_FALSE(SentStarting(b, "0CDB"));
    // The curve of the key, from its domain parameters.
    b.driver->ClearSecureMessaging(true);
    EccCurve* curve = b.driver->ReadKeyCurve(0x04);
    ASSERT_NE(curve, nullptr);
    // secp256r1 is another name of prime256v1, the curve the key was imported with.
    EXPECT_STREQ(curve->name, "secp256r1");
    // The curve returned belongs to the caller and has to be released with this function.
    EccCurveFree(curve);
}

TEST(CardGemplusKeys, PublicKeyAnswersAndVersions)
{
    // Version 3 never asks for an EC key.
    Bench old(cardsim::GemXpressoCard("v3.10"));
    Ready(old);
    old.card->AddKey(cardsim::Key::GenerateEc(0x04, "prime256v1", cardsim::kUsageSign, gp::kPin));
    CardPath path;
    path.reference = 0x04;
    auto key = std::make_unique<CardKeyRecord>();
    EXPECT_NE(old.driver->ReadPublicKey(&path, key.get()), CKR_OK);
    EXPECT_FALSE(SentStarting(old, "00CB00FF0AB6038301047F4902"));
    // Version 4 reads it after the RSA request failed.
    Bench current(cardsim::GemXpressoCard("v4.31"));
    Ready(current);
    current.card->AddKey(cardsim::Key::GenerateEc(0x04, "prime256v1", cardsim::kUsageSign, gp::kPin));
    // A new record, so that nothing the failed read may have left can pass for the result of this
    // one.
    key = std::make_unique<CardKeyRecord>();
    ASSERT_EQ(current.driver->ReadPublicKey(&path, key.get()), CKR_OK);
    EXPECT_EQ(key->keyType, CARD_KEY_EC);
    EXPECT_EQ(key->keySize, 256u);

    // Answers whose lengths run past them, and answers of another form.
    struct Case
    {
        uint8_t keyType;
        // In the first answer the modulus claims 256 bytes and two follow; in the second it claims
        // 5 and two follow; in the third the curve identifier claims 8 and none follow. These must
        // end as device errors without a read past the answer. The fourth is complete, but tag 04
        // is not a part of an EC key the driver expects, so it gets a different error.
        const char* answer;
        CK_RV rv;
    } cases[] = {
        {CARD_KEY_RSA, "B6038301017F49820108818201000102", CKR_DEVICE_ERROR},
        {CARD_KEY_RSA, "B6038301017F490481050102", CKR_DEVICE_ERROR},
        {CARD_KEY_EC, "B6038301047F490A0608", CKR_DEVICE_ERROR},
        {CARD_KEY_EC, "B6038301047F4903040100", CKR_ATTRIBUTE_VALUE_INVALID},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.answer);
        const Bytes answer = FromHex(c.answer);
        Bench scripted(cardsim::GemXpressoCard(),
                       [&](cardsim::Personality& p)
                       {
                           // Replaces the card's handler for GET DATA, so every such request
                           // receives the scripted answer whatever it asks for.
                           p.handlers[0xCB] = [answer](cardsim::Card&, const cardsim::CommandApdu&)
                           { return cardsim::ResponseApdu(answer); };
                       });
        // The applet is not selected here, so the version is set by hand; an EC key is asked for
        // only from version 4 on.
        scripted.driver->versionMajor = 4;
        CardPath scriptedPath;
        // The answers begin B6 03 83 01 and then the reference, so byte 4 is the key to ask for:
        // 01 in the RSA answers, 04 in the EC ones.
        scriptedPath.reference = answer[4];
        key = std::make_unique<CardKeyRecord>();
        key->keyType = c.keyType;
        EXPECT_EQ(scripted.driver->ReadPublicKey(&scriptedPath, key.get()), c.rv);
        // A refused answer must not leave the record marked as holding a key.
        EXPECT_EQ(key->valid, 0u);
    }

    // Sizes: RSA 1024 to 4096 and EC 256 to 521, the reference answering.
    struct Size
    {
        uint8_t type;
        // 0 bits asks for no particular size and is accepted for RSA; 512 lies below the RSA range
        // and 528 above the EC one. Container 07 is refused even with a good size, because the
        // reference counts as well.
        uint64_t bits;
        uint8_t kk;
        bool supported;
    } sizes[] = {{CKK_RSA, 2048, 0x01, true}, {CKK_RSA, 512, 0x01, false}, {CKK_RSA, 0, 0x02, true},
                 {CKK_EC, 256, 0x04, true},   {CKK_EC, 528, 0x04, false},  {CKK_RSA, 2048, 0x07, false},
                 {CKK_DSA, 1024, 0x01, false}};
    Bench b(cardsim::GemXpressoCard());
    Ready(b);
    // The plus before the reference in the message turns the uint8_t into an int, so that it
    // prints as a number and not as a character.
    for (const Size& s : sizes)
        EXPECT_EQ(b.driver->IsKeySizeSupported(s.type, s.bits, 0, s.kk), s.supported)
            << s.bits << " " << +s.kk;
    // Before version 4 the card is not asked.
    old.card->ClearLog();
    // The same question about container 07 that version 4 answers with no: here the size alone
    // decides.
    EXPECT_TRUE(old.driver->IsKeySizeSupported(CKK_RSA, 2048, 0, 0x07));
    EXPECT_TRUE(old.Sent().empty());
}

} // namespace
} // namespace gemplus_keys_test
