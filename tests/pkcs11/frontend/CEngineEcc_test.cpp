// The ECDSA and ECDH engines driven on a session of the session token, with
// OpenSSL as the other side: signatures made here verify there and the
// other way round on P-256, P-384 and P-521 for every mechanism, hashes
// longer than the order are cut as ECDSA defines, the length and buffer
// rules hold, and ECDH agrees with OpenSSL's derivation and X9.63 KDF.
// Also the elliptic-curve self-tests, their vectors checked with OpenSSL.
#include "pkcs11/frontend/CEngineEcc.h"

#include "der/crypto/Ecc.h"
#include "pkcs11/frontend/EccEngineSupport.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/kdf.h>

#include <cstring>
#include <memory>

namespace
{

using namespace ecctest;

// Owns what CreateEccEngine returns. The result is null for a mechanism it does not serve, and the
// session may be null when an engine is only asked for its type.
std::unique_ptr<CEngine> Engine(CK_MECHANISM_TYPE type, Session* session)
{
    return std::unique_ptr<CEngine>(CreateEccEngine(type, session));
}

// Sign and Verify below build a fresh engine for each call, so no operation state passes from one
// call to the next. Tests that need two steps on one operation hold an engine of their own.
class EccEngine : public EngineSession
{
protected:
    // One key seen from both sides: the OpenSSL key with its raw parts, and the handles of the two
    // objects made from it. Import relies on nid and key being the first two members, in that
    // order.
    struct Pair
    {
        int nid;
        EcKey key;
        CK_OBJECT_HANDLE publicKey = 0;
        CK_OBJECT_HANDLE privateKey = 0;
    };

    // An OpenSSL key pair stored as two session objects with the CKA_ID id.
    Pair Import(int nid, const std::string& id, bool standardPoint = true)
    {
        // Fills nid and key only; both handles stay 0 until the Create calls below.
        Pair pair{nid, MakeEcKey(nid)};
        const Bytes params = CurveParams(nid);
        // A copy, so pair.key.point keeps its leading 04 byte for the OpenSSL side while the
        // stored object may get the shorter form.
        Bytes point = pair.key.point;
        if (!standardPoint)
            point.erase(point.begin()); // the system's older form: X || Y
        // The private object carries the curve and the value d but no point. It allows both
        // signing and derivation, so the same pair serves the ECDSA and the ECDH tests.
        pair.privateKey = Create({{CKA_CLASS, Ulong(CKO_PRIVATE_KEY)},
                                  {CKA_KEY_TYPE, Ulong(CKK_EC)},
                                  {CKA_TOKEN, Flag(false)},
                                  {CKA_ID, Text(id)},
                                  {CKA_SIGN, Flag(true)},
                                  {CKA_DERIVE, Flag(true)},
                                  {CKA_SENSITIVE, Flag(true)},
                                  {CKA_EC_PARAMS, params},
                                  {CKA_VALUE, pair.key.d}});
        // Shares the CKA_ID of the private object, which is what ties the two together. The point
        // is wrapped in a DER OCTET STRING whichever form it has.
        pair.publicKey = Create({{CKA_CLASS, Ulong(CKO_PUBLIC_KEY)},
                                 {CKA_KEY_TYPE, Ulong(CKK_EC)},
                                 {CKA_TOKEN, Flag(false)},
                                 {CKA_ID, Text(id)},
                                 {CKA_VERIFY, Flag(true)},
                                 {CKA_DERIVE, Flag(true)},
                                 {CKA_EC_PARAMS, params},
                                 {CKA_EC_POINT, OctetString(point)}});
        return pair;
    }

    // Runs one single-part signature and returns the first error met. The default capacity of 200
    // bytes leaves room for the largest signature used here, 2 * 66 = 132 bytes on P-521.
    CK_RV Sign(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const Bytes& data, Bytes& signature,
               size_t capacity = 200)
    {
        auto engine = Engine(type, m_session);
        // A mechanism without an engine becomes an ordinary return code, so the caller's
        // comparison fails instead of the test program crashing.
        if (!engine)
            return CKR_MECHANISM_INVALID;
        CK_MECHANISM mechanism{type, nullptr, 0};
        CK_RV rv = engine->InitOperation(CEngine::kSign, &mechanism, key);
        if (rv != CKR_OK)
            return rv;
        CBuffer in, out;
        Put(in, data);
        // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so do
        // not compile in a function that returns CK_RV.
        EXPECT_EQ(out.Reserve(capacity), CKR_OK);
        rv = engine->Sign(in, out);
        // Copied whatever the result was, so after a failed call the caller's previous signature
        // is gone.
        signature = Of(out);
        return rv;
    }

    // Takes the data before the signature, in the order of Sign above, while the engine's own
    // Verify wants the signature first. Keep the swap in the last line when changing either.
    CK_RV Verify(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const Bytes& data, const Bytes& signature)
    {
        auto engine = Engine(type, m_session);
        CK_MECHANISM mechanism{type, nullptr, 0};
        CK_RV rv = engine->InitOperation(CEngine::kVerify, &mechanism, key);
        if (rv != CKR_OK)
            return rv;
        CBuffer in, sig;
        Put(in, data);
        Put(sig, signature);
        return engine->Verify(sig, in);
    }
};

// ---- ECDSA against OpenSSL -----------------------------------------------------------

struct Mechanism
{
    CK_MECHANISM_TYPE type;
    CK_MECHANISM_TYPE hash; // the engine's hash; for CKM_ECDSA the hash the test makes
};

TEST_F(EccEngine, SignaturesInteroperateWithOpenSslBothWays)
{
    // CKM_ECDSA appears twice to cover a 32-byte and a 64-byte input. The longer one exceeds the
    // order of P-256 and of P-384, but not that of P-521.
    const Mechanism mechanisms[] = {
        {CKM_ECDSA, CKM_SHA256},        {CKM_ECDSA, CKM_SHA512},        {CKM_ECDSA_SHA1, CKM_SHA_1},
        {CKM_ECDSA_SHA224, CKM_SHA224}, {CKM_ECDSA_SHA256, CKM_SHA256}, {CKM_ECDSA_SHA384, CKM_SHA384},
        {CKM_ECDSA_SHA512, CKM_SHA512},
    };
    const Bytes message = Text("The quick brown fox jumps over the lazy dog");
    for (int nid : {NID_X9_62_prime256v1, NID_secp384r1, NID_secp521r1})
    {
        // The curve's short name serves as CKA_ID, so the pairs of the three curves do not share
        // an id.
        const Pair pair = Import(nid, OBJ_nid2sn(nid));
        // The width of one coordinate, and of r and s each: 32, 48 and 66 bytes. 521 bits need 66
        // bytes because 65 hold only 520.
        const size_t size = CurveBytes(nid);
        for (const Mechanism& m : mechanisms)
        {
            SCOPED_TRACE(std::string(OBJ_nid2sn(nid)) + " mechanism " + std::to_string(m.type) + " hash " +
                         std::to_string(m.hash));
            const bool raw = m.type == CKM_ECDSA;
            // CKM_ECDSA signs the hash it is given; OpenSSL then checks the
            // same hash without hashing again.
            const Bytes data = raw ? Hash(OpenSslMd(m.hash), message) : message;
            const EVP_MD* md = raw ? nullptr : OpenSslMd(m.hash);

            Bytes signature;
            ASSERT_EQ(Sign(m.type, pair.privateKey, data, signature), CKR_OK);
            // The raw signature is r || s, each padded to the full width, so its length depends on
            // the curve alone: 64, 96 or 132 bytes.
            ASSERT_EQ(signature.size(), 2 * size);
            // OpenSSL expects the DER SEQUENCE of two integers, hence the conversion from the
            // fixed-width form.
            EXPECT_TRUE(OpenSslVerify(pair.key.pkey.get(), md, data, RawToDer(signature)));
            EXPECT_EQ(Verify(m.type, pair.publicKey, data, signature), CKR_OK);

            // DER integers drop leading zero bytes, so the width must be passed in to pad r and s
            // again. Without it a signature with a small r or s would come out too short.
            const Bytes theirs = DerToRaw(OpenSslSign(pair.key.pkey.get(), md, data), size);
            EXPECT_EQ(Verify(m.type, pair.publicKey, data, theirs), CKR_OK);
            Bytes bad = theirs;
            // Flips one bit in the middle of r, byte 16 of 64 on P-256. The length stays right, so
            // the refusal concerns the value and not the size.
            bad[size / 2] ^= 0x01;
            EXPECT_EQ(Verify(m.type, pair.publicKey, data, bad), CKR_SIGNATURE_INVALID);
            Bytes other = data;
            // The change has to be at the front: for a 64-byte hash on P-256 only the first 32
            // bytes count, and a change in the tail would still verify.
            other.front() ^= 0x80;
            EXPECT_EQ(Verify(m.type, pair.publicKey, other, theirs), CKR_SIGNATURE_INVALID);
        }
    }
}

// A hash longer than the order keeps its leftmost bits: P-256 with SHA-384
// and SHA-512 agrees with OpenSSL, and the bits beyond the order do not
// count.
TEST_F(EccEngine, HashesLongerThanTheOrderAreTruncated)
{
    const Pair pair = Import(NID_X9_62_prime256v1, "p256");
    const Bytes message = Text("truncate me");
    for (CK_MECHANISM_TYPE type : {CKM_ECDSA_SHA384, CKM_ECDSA_SHA512})
    {
        // Asks the engine class which hash belongs to the mechanism, so that mapping is tested
        // along with the signature.
        const EVP_MD* md = OpenSslMd(CEngineEcc::HashOf(type));
        Bytes signature;
        ASSERT_EQ(Sign(type, pair.privateKey, message, signature), CKR_OK) << type;
        EXPECT_TRUE(OpenSslVerify(pair.key.pkey.get(), md, message, RawToDer(signature))) << type;
    }
    // Raw: 64 bytes sign as their first 32; 65 bytes are refused.
    Bytes hash = Hash(EVP_sha512(), message);
    Bytes signature;
    ASSERT_EQ(Sign(CKM_ECDSA, pair.privateKey, hash, signature), CKR_OK);
    EXPECT_TRUE(OpenSslVerify(pair.key.pkey.get(), nullptr, hash, RawToDer(signature)));
    Bytes changedTail = hash;
    // Changes byte 63, well past the 32 bytes that P-256 uses, so the old signature must still
    // hold.
    changedTail.back() ^= 0xFF;
    EXPECT_EQ(Verify(CKM_ECDSA, pair.publicKey, changedTail, signature), CKR_OK);
    Bytes longer = hash;
    // One byte more than SHA-512, the longest hash used in these tests, produces.
    longer.push_back(0);
    EXPECT_EQ(Sign(CKM_ECDSA, pair.privateKey, longer, signature), CKR_DATA_LEN_RANGE);
}

TEST_F(EccEngine, LengthRulesAndTheBufferQuery)
{
    const Pair pair = Import(NID_X9_62_prime256v1, "p256");
    const Bytes hash = Hash(EVP_sha256(), Text("data"));

    // A too small buffer asks for 64 bytes and keeps the operation.
    auto engine = Engine(CKM_ECDSA, m_session);
    CK_MECHANISM mechanism{CKM_ECDSA, nullptr, 0};
    ASSERT_EQ(engine->InitOperation(CEngine::kSign, &mechanism, pair.privateKey), CKR_OK);
    CBuffer in, small, big;
    Put(in, hash);
    // One byte less than the 64 that a P-256 signature takes.
    ASSERT_EQ(small.Reserve(63), CKR_OK);
    EXPECT_EQ(engine->Sign(in, small), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.length, 64u);
    // EndOperation tells whether a result finishes the operation. A buffer that is too small does
    // not, which lets the caller come back with a larger one.
    EXPECT_FALSE(engine->EndOperation(CKR_BUFFER_TOO_SMALL));
    ASSERT_EQ(big.Reserve(64), CKR_OK);
    // The same engine signs without a second InitOperation, so the failed attempt must have left
    // the key and the mechanism in place.
    ASSERT_EQ(engine->Sign(in, big), CKR_OK);
    EXPECT_TRUE(engine->EndOperation(CKR_OK));
    EXPECT_TRUE(OpenSslVerify(pair.key.pkey.get(), nullptr, hash, RawToDer(Of(big))));
    // Once done, the engine signs no more.
    EXPECT_EQ(engine->Sign(in, big), CKR_OPERATION_NOT_INITIALIZED);

    Bytes signature;
    ASSERT_EQ(Sign(CKM_ECDSA, pair.privateKey, hash, signature), CKR_OK);
    // 63 bytes cannot be split into two 32-byte halves, so the answer is a length error rather
    // than an invalid signature.
    signature.pop_back();
    EXPECT_EQ(Verify(CKM_ECDSA, pair.publicKey, hash, signature), CKR_SIGNATURE_LEN_RANGE);
    // Verification takes the public key, signing the private one.
    EXPECT_EQ(Verify(CKM_ECDSA, pair.privateKey, hash, signature), CKR_KEY_TYPE_INCONSISTENT);
}

// Feeds three parts through SignUpdate and lets OpenSSL verify the joined text in one go. A part
// that was lost, repeated or hashed out of order would break the match.
TEST_F(EccEngine, MultiPartSigningHashesAllParts)
{
    const Pair pair = Import(NID_secp384r1, "p384");
    auto engine = Engine(CKM_ECDSA_SHA384, m_session);
    CK_MECHANISM mechanism{CKM_ECDSA_SHA384, nullptr, 0};
    ASSERT_EQ(engine->InitOperation(CEngine::kSign, &mechanism, pair.privateKey), CKR_OK);
    for (const char* part : {"one ", "two ", "three"})
    {
        CBuffer in;
        Put(in, Text(part));
        ASSERT_EQ(engine->SignUpdate(in), CKR_OK);
    }
    CBuffer out;
    // Exactly 2 * 48 bytes, the size of a P-384 signature, with no room to spare.
    ASSERT_EQ(out.Reserve(96), CKR_OK);
    ASSERT_EQ(engine->SignFinal(out), CKR_OK);
    EXPECT_TRUE(OpenSslVerify(pair.key.pkey.get(), EVP_sha384(), Text("one two three"), RawToDer(Of(out))));
}

// Keys stored in the system's older point form (X || Y without the 04
// byte) still work.
TEST_F(EccEngine, KeysInTheOlderPointFormStillVerify)
{
    const Pair pair = Import(NID_X9_62_prime256v1, "old", false);
    const Bytes message = Text("old form");
    // OpenSSL signs with its own copy of the key, so the stored public object is the only place
    // where the older form comes into play.
    const Bytes theirs = DerToRaw(OpenSslSign(pair.key.pkey.get(), EVP_sha256(), message), 32);
    EXPECT_EQ(Verify(CKM_ECDSA_SHA256, pair.publicKey, message, theirs), CKR_OK);
}

// A private key that holds its curve signs on its own, without a public
// partner (its point follows from its value).
TEST_F(EccEngine, APrivateKeyWithItsCurveSignsAlone)
{
    EcKey key = MakeEcKey(NID_X9_62_prime256v1);
    // No public object with this CKA_ID is created, so the engine has only the curve and the value
    // to work from.
    const CK_OBJECT_HANDLE alone = Create({{CKA_CLASS, Ulong(CKO_PRIVATE_KEY)},
                                           {CKA_KEY_TYPE, Ulong(CKK_EC)},
                                           {CKA_ID, Text("alone")},
                                           {CKA_SIGN, Flag(true)},
                                           {CKA_EC_PARAMS, CurveParams(NID_X9_62_prime256v1)},
                                           {CKA_VALUE, key.d}});
    Bytes signature;
    ASSERT_EQ(Sign(CKM_ECDSA_SHA256, alone, Text("x"), signature), CKR_OK);
    EXPECT_TRUE(OpenSslVerify(key.pkey.get(), EVP_sha256(), Text("x"), RawToDer(signature)));
}

// ---- ECDH ----------------------------------------------------------------------------

class EccDerive : public EccEngine
{
protected:
    // Z of OpenSSL: our public point with the peer's private key.
    Bytes OpenSslSecret(EVP_PKEY* peer, const Pair& ours)
    {
        // ECDH gives the same point from either side: the peer's private key times our public
        // point equals our private key times the peer's point. The engine computes the second,
        // this helper the first.
        Pkey theirPublic = EcPublicKey(ours.nid, ours.key.point);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(peer, nullptr);
        size_t length = 0;
        EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
        EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx, theirPublic.get()), 1);
        // With a null buffer OpenSSL only reports the length, which sizes z for the real call
        // below.
        EXPECT_EQ(EVP_PKEY_derive(ctx, nullptr, &length), 1);
        Bytes z(length);
        EXPECT_EQ(EVP_PKEY_derive(ctx, z.data(), &length), 1);
        EVP_PKEY_CTX_free(ctx);
        return z;
    }

    // C_DeriveKey through the engine; the CKA_VALUE of the new key.
    CK_RV Derive(const Pair& ours, CK_ULONG kdf, const Bytes& shared, const Bytes& publicData,
                 const std::vector<Attribute>& pattern, Bytes* value)
    {
        // The checks of the mechanism parameter may fail in InitOperation or in DeriveKey. This
        // helper returns whichever code comes first, so callers compare one result.
        auto engine = Engine(CKM_ECDH1_DERIVE, m_session);
        // The casts are needed because the PKCS#11 structure has non-const pointers. The structure
        // and the vectors behind it stay alive until both engine calls have returned.
        CK_ECDH1_DERIVE_PARAMS params{kdf, shared.size(),
                                      shared.empty() ? nullptr : const_cast<uint8_t*>(shared.data()),
                                      publicData.size(), const_cast<uint8_t*>(publicData.data())};
        CK_MECHANISM mechanism{CKM_ECDH1_DERIVE, &params, sizeof params};
        CK_RV rv = engine->InitOperation(CEngine::kDerive, &mechanism, ours.privateKey);
        if (rv != CKR_OK)
            return rv;
        CAttributes set;
        objtest::Fill(set, pattern);
        CK_OBJECT_HANDLE key = 0;
        rv = engine->DeriveKey(set, &key);
        if (rv == CKR_OK)
        {
            EXPECT_NE(key, 0u);
            // The class must be set even when the template leaves CKA_CLASS out, as the one from
            // Generic does.
            EXPECT_EQ(ReadUlong(key, CKA_CLASS), CKO_SECRET_KEY);
            // Written only on success. After a failed derivation the caller's value still holds
            // its earlier content.
            if (value)
                *value = Read(key, CKA_VALUE);
        }
        return rv;
    }

    // A template for a generic secret of the given number of bytes. This key type has no length of
    // its own, so CKA_VALUE_LEN has to supply it.
    static std::vector<Attribute> Generic(CK_ULONG length)
    {
        return {{CKA_KEY_TYPE, Ulong(CKK_GENERIC_SECRET)},
                {CKA_VALUE_LEN, Ulong(length)},
                {CKA_TOKEN, Flag(false)}};
    }
};

TEST_F(EccDerive, NullKdfGivesTheSharedXOfOpenSsl)
{
    for (int nid : {NID_X9_62_prime256v1, NID_secp384r1, NID_secp521r1})
    {
        SCOPED_TRACE(OBJ_nid2sn(nid));
        const Pair ours = Import(nid, OBJ_nid2sn(nid));
        const EcKey peer = MakeEcKey(nid);
        const Bytes z = OpenSslSecret(peer.pkey.get(), ours);
        // The secret keeps the full width of the field, leading zeros included, so it can be
        // compared byte for byte with the engine's key.
        ASSERT_EQ(z.size(), CurveBytes(nid));
        Bytes value;
        // The peer's point in every accepted form.
        for (const Bytes& publicData :
             {peer.point, OctetString(peer.point), Bytes(peer.point.begin() + 1, peer.point.end())})
        {
            // On P-256 the three forms are 65 bytes (04 || X || Y), 67 bytes (the same inside an
            // OCTET STRING) and 64 bytes (X || Y). All must lead to the same secret.
            ASSERT_EQ(Derive(ours, CKD_NULL, {}, publicData, Generic(z.size()), &value), CKR_OK);
            EXPECT_EQ(value, z);
        }
    }
}

TEST_F(EccDerive, NullKdfLengthsFollowTheKeyType)
{
    const Pair ours = Import(NID_X9_62_prime256v1, "dh");
    const EcKey peer = MakeEcKey(NID_X9_62_prime256v1);
    const Bytes z = OpenSslSecret(peer.pkey.get(), ours);
    Bytes value;
    // No CKA_VALUE_LEN is given: the 24 bytes follow from CKK_DES3.
    ASSERT_EQ(
        Derive(
            ours, CKD_NULL, {}, peer.point,
            {{CKA_CLASS, Ulong(CKO_SECRET_KEY)}, {CKA_KEY_TYPE, Ulong(CKK_DES3)}, {CKA_TOKEN, Flag(false)}},
            &value),
        CKR_OK);
    // The first 24 bytes of Z, compared unchanged, so no parity bits are adjusted in the key.
    EXPECT_EQ(value, Bytes(z.begin(), z.begin() + 24));
    ASSERT_EQ(Derive(ours, CKD_NULL, {}, peer.point, Generic(16), &value), CKR_OK);
    // A shorter key takes the leading bytes of Z, not the trailing ones.
    EXPECT_EQ(value, Bytes(z.begin(), z.begin() + 16));
    ASSERT_EQ(Derive(ours, CKD_NULL, {}, peer.point, Generic(40), &value), CKR_OK);
    Bytes repeated = z;
    // 40 bytes are more than the 32 of Z, so Z starts over: all 32 bytes, then its first 8 again.
    repeated.insert(repeated.end(), z.begin(), z.begin() + 8);
    EXPECT_EQ(value, repeated);
}

TEST_F(EccDerive, HashKdfsMatchOpenSslsX963Kdf)
{
    const Pair ours = Import(NID_secp384r1, "dh");
    const EcKey peer = MakeEcKey(NID_secp384r1);
    const Bytes z = OpenSslSecret(peer.pkey.get(), ours);
    const Bytes shared = Text("other info of twenty");
    struct Kdf
    {
        CK_ULONG kdf;
        const char* digest;
    };
    for (const Kdf& k :
         {Kdf{CKD_SHA1_KDF, "SHA1"}, Kdf{5, "SHA224"}, Kdf{6, "SHA256"}, Kdf{7, "SHA384"}, Kdf{8, "SHA512"}})
    {
        // The lengths meet the block borders of the hashes. With SHA-1 (20 bytes) they give a cut
        // block, one exact block, a cut third block and five exact blocks; 48 is also one exact
        // block of SHA-384.
        for (CK_ULONG length : {16ul, 20ul, 48ul, 100ul})
        {
            for (const Bytes& info : {Bytes{}, shared})
            {
                SCOPED_TRACE(std::string(k.digest) + " length " + std::to_string(length) + " info " +
                             std::to_string(info.size()));
                EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "X963KDF", nullptr);
                ASSERT_NE(kdf, nullptr);
                EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
                // In OpenSSL's terms the key is Z and the info is the shared data. The closing
                // entry ends the array, which has no separate count.
                OSSL_PARAM params[] = {
                    OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(k.digest), 0),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(z.data()),
                                                      z.size()),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()),
                                                      info.size()),
                    OSSL_PARAM_construct_end()};
                Bytes expected(length);
                ASSERT_EQ(EVP_KDF_derive(ctx, expected.data(), expected.size(), params), 1);
                EVP_KDF_CTX_free(ctx);
                EVP_KDF_free(kdf);
                Bytes value;
                // An empty info reaches the engine as a null pointer with length 0, and must give
                // the same key as OpenSSL's empty octet string.
                ASSERT_EQ(Derive(ours, k.kdf, info, peer.point, Generic(length), &value), CKR_OK);
                EXPECT_EQ(value, expected);
            }
        }
    }
}

// Shared data as the system's key providers pass it, SEQUENCE { OCTET
// STRING c1, OCTET STRING c2 }, gives blocks Hash(c2 || Z || c1); a
// sequence whose second length runs past its end is plain X9.63 shared
// data and is never read beyond its end.
TEST_F(EccDerive, ProviderSharedDataForm)
{
    const Pair ours = Import(NID_X9_62_prime256v1, "dh");
    const EcKey peer = MakeEcKey(NID_X9_62_prime256v1);
    const Bytes z = OpenSslSecret(peer.pkey.get(), ours);
    const Bytes c1 = Text("first"), c2 = Text("second!");
    // With 5 bytes in c1 and 7 in c2 the content is 4 + 5 + 7 = 16 bytes: 30 10, 04 05 and c1, 04
    // 07 and c2. All lengths stay below 128, so one length byte each is enough.
    Bytes shared{0x30, static_cast<uint8_t>(4 + c1.size() + c2.size()), 0x04,
                 static_cast<uint8_t>(c1.size())};
    shared.insert(shared.end(), c1.begin(), c1.end());
    shared.push_back(0x04);
    shared.push_back(static_cast<uint8_t>(c2.size()));
    shared.insert(shared.end(), c2.begin(), c2.end());
    Bytes input = c2;
    input.insert(input.end(), z.begin(), z.end());
    input.insert(input.end(), c1.begin(), c1.end());
    const Bytes block = Hash(EVP_sha256(), input);
    Bytes value;
    // Has to exist before the derivation, since the trace line is written during it.
    TraceCapture trace;
    ASSERT_EQ(Derive(ours, 6, shared, peer.point, Generic(40), &value), CKR_OK);
    EXPECT_TRUE(trace.Contains("EngineEccDH - Microsoft encoded shared data"));
    Bytes expected = block;
    // This form hashes no counter, so every block is the same. A 40-byte key is the 32-byte block
    // followed by its first 8 bytes.
    expected.insert(expected.end(), block.begin(), block.begin() + 8);
    EXPECT_EQ(value, expected);

    Bytes overrun = shared;
    // Index 10 is the length byte of c2: two header bytes, 04 05, five bytes of c1, then the tag
    // 04 at index 9. It now claims 9 bytes where 7 are left.
    overrun[5 + c1.size()] = static_cast<uint8_t>(c2.size() + 2);
    Bytes x963 = z;
    // The X9.63 counter, four bytes big-endian and starting at 1, sits between Z and the shared
    // data. The 32-byte key below needs a single SHA-256 block, so no second counter value is
    // hashed.
    x963.insert(x963.end(), {0, 0, 0, 1});
    x963.insert(x963.end(), overrun.begin(), overrun.end());
    ASSERT_EQ(Derive(ours, 6, overrun, peer.point, Generic(32), &value), CKR_OK);
    EXPECT_EQ(value, Hash(EVP_sha256(), x963));
}

TEST_F(EccDerive, BadParametersAndPointsAreRefused)
{
    const Pair ours = Import(NID_X9_62_prime256v1, "dh");
    const EcKey peer = MakeEcKey(NID_X9_62_prime256v1);
    Bytes value;
    // CKD_NULL takes no shared data; unknown KDFs are refused.
    EXPECT_EQ(Derive(ours, CKD_NULL, Text("shared"), peer.point, Generic(32), &value),
              CKR_MECHANISM_PARAM_INVALID);
    EXPECT_EQ(Derive(ours, 3, {}, peer.point, Generic(32), &value), CKR_MECHANISM_PARAM_INVALID);
    // A compressed point is not taken.
    Bytes compressed(peer.point.begin(), peer.point.begin() + 33);
    // The prefix is 02 or 03 by the parity of Y, which makes this a correct compressed encoding of
    // the peer's point. Its form alone is the reason for the refusal.
    compressed[0] = static_cast<uint8_t>(0x02 | (peer.point.back() & 1));
    EXPECT_EQ(Derive(ours, CKD_NULL, {}, compressed, Generic(32), &value), CKR_MECHANISM_PARAM_INVALID);
    // A point of another curve, or one off the curve, gives no key.
    const EcKey other = MakeEcKey(NID_secp384r1);
    // An uncompressed P-384 point has 97 bytes, which fits none of the accepted P-256 forms, so it
    // counts as a bad parameter.
    EXPECT_EQ(Derive(ours, CKD_NULL, {}, other.point, Generic(32), &value), CKR_MECHANISM_PARAM_INVALID);
    Bytes offCurve = peer.point;
    // X stays and Y changes by one bit, so the point keeps its valid form and length. It therefore
    // ends in a different code from the cases above, along with a trace line.
    offCurve.back() ^= 0x01;
    TraceCapture trace;
    EXPECT_EQ(Derive(ours, CKD_NULL, {}, offCurve, Generic(32), &value), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(trace.Contains("EngineEccDH - Failed to encrypt data"));
    // Without a length nothing is derived.
    EXPECT_EQ(Derive(ours, CKD_NULL, {}, peer.point, {{CKA_KEY_TYPE, Ulong(CKK_GENERIC_SECRET)}}, &value),
              CKR_TEMPLATE_INCOMPLETE);
    // A parameter shorter than CK_ECDH1_DERIVE_PARAMS.
    auto engine = Engine(CKM_ECDH1_DERIVE, m_session);
    CK_ECDH1_DERIVE_PARAMS params{CKD_NULL, 0, nullptr, peer.point.size(),
                                  const_cast<uint8_t*>(peer.point.data())};
    // The contents are a valid request; only the stated size is one byte short. InitOperation
    // already refuses it, before any derivation is asked for.
    CK_MECHANISM mechanism{CKM_ECDH1_DERIVE, &params, sizeof params - 1};
    EXPECT_EQ(engine->InitOperation(CEngine::kDerive, &mechanism, ours.privateKey),
              CKR_MECHANISM_PARAM_INVALID);
}

// ---- Mechanism information -------------------------------------------------------------

TEST(EccMechanismInfo, SizesSpanTheCurveTable)
{
    CK_MECHANISM_INFO ecdsa{}, dh{};
    CEngineEcc::MechanismInfo(&ecdsa);
    CEngineEccDH::MechanismInfo(&dh);
    // Sizes are in bits. The tiny curve F17, which EccCurveFromName also knows, does not lower the
    // minimum.
    EXPECT_EQ(ecdsa.ulMinKeySize, 160u);
    EXPECT_EQ(ecdsa.ulMaxKeySize, 521u);
    // Named prime curves, uncompressed points; ECDSA does not derive.
    constexpr CK_FLAGS kCurves = CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS;
    EXPECT_EQ(ecdsa.flags, CKF_SIGN | CKF_VERIFY | kCurves);
    EXPECT_EQ(dh.ulMinKeySize, 160u);
    EXPECT_EQ(dh.ulMaxKeySize, 521u);
    EXPECT_EQ(dh.flags, CKF_DERIVE | kCurves);
    // The same factory also makes the key pair generation engines, the RSA one included. No
    // session is needed to create an engine or to ask its type.
    for (CK_MECHANISM_TYPE type : {CKM_ECDSA, CKM_ECDSA_SHA1, CKM_ECDSA_SHA512, CKM_ECDH1_DERIVE,
                                   CKM_EC_KEY_PAIR_GEN, CKM_RSA_PKCS_KEY_PAIR_GEN})
    {
        auto engine = Engine(type, nullptr);
        ASSERT_NE(engine, nullptr) << type;
        EXPECT_EQ(engine->GetMechanismType(), type);
    }
    // Mechanisms outside its range give null rather than an engine that fails later.
    EXPECT_EQ(Engine(CKM_SHA256, nullptr), nullptr);
    EXPECT_EQ(Engine(CKM_RSA_PKCS, nullptr), nullptr);
}

// ---- Self-tests --------------------------------------------------------------------------

TEST(EccSelfTests, PassWithTheModulesArithmetic)
{
    EXPECT_TRUE(EccTestCurveSelfTest());
    EXPECT_TRUE(EccSecp160r1SelfTest());
    EXPECT_TRUE(EcdsaVectorSelfTest());
}

// BN_hex2bn allocates the number because n starts as null. The caller owns the result and must
// free it or hand it on.
BIGNUM* Hex(const char* text)
{
    BIGNUM* n = nullptr;
    BN_hex2bn(&n, text);
    return n;
}

// The vectors are right: OpenSSL finds k G and d G, and (r, s) verifies.
TEST(EccSelfTests, VectorsHoldForOpenSsl)
{
    size_t count = 0;
    const EcdsaVector* vectors = EcdsaSelfTestVectors(&count);
    // Ends the test on a wrong count, so a missing vector cannot pass unnoticed as a shorter loop.
    ASSERT_EQ(count, 3u);
    for (size_t i = 0; i < count; ++i)
    {
        const EcdsaVector& v = vectors[i];
        SCOPED_TRACE(v.curve);
        // OpenSSL knows this curve by the short name prime256v1, so a lookup of secp256r1 would
        // find nothing. Other names go to OBJ_sn2nid as they are.
        const int nid = std::string(v.curve) == "secp256r1" ? NID_X9_62_prime256v1 : OBJ_sn2nid(v.curve);
        EC_GROUP* group = EC_GROUP_new_by_curve_name(nid);
        ASSERT_NE(group, nullptr);
        BIGNUM *k = Hex(v.k), *d = Hex(v.d), *gx = Hex(v.kGx), *gy = Hex(v.kGy), *x = BN_new(), *y = BN_new();
        EC_POINT* point = EC_POINT_new(group);
        // With no second point given, EC_POINT_mul multiplies the group's generator, so this is k
        // G.
        ASSERT_EQ(EC_POINT_mul(group, point, k, nullptr, nullptr, nullptr), 1);
        ASSERT_EQ(EC_POINT_get_affine_coordinates(group, point, x, y, nullptr), 1);
        EXPECT_EQ(BN_cmp(x, gx), 0);
        EXPECT_EQ(BN_cmp(y, gy), 0);
        // Reuses the point object: from here on it holds d G, the public key, and no longer k G.
        ASSERT_EQ(EC_POINT_mul(group, point, d, nullptr, nullptr, nullptr), 1);
        // The first call has no buffer and returns only the length; the second one writes the
        // bytes.
        Bytes encoded(EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr));
        EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, encoded.data(), encoded.size(),
                           nullptr);
        Pkey pub = EcPublicKey(nid, encoded);
        ASSERT_TRUE(pub);
        ECDSA_SIG* sig = ECDSA_SIG_new();
        // The signature object takes over both numbers and frees them with itself, so r and s are
        // missing from the list of BN_free calls below.
        ECDSA_SIG_set0(sig, Hex(v.r), Hex(v.s));
        unsigned char* der = nullptr;
        // Given a null pointer, i2d_ECDSA_SIG allocates the output itself, which is why it is
        // released with OPENSSL_free after the copy.
        const int derLength = i2d_ECDSA_SIG(sig, &der);
        const Bytes signature(der, der + derLength);
        OPENSSL_free(der);
        ECDSA_SIG_free(sig);
        // Two hex digits make a byte, rounded up for an odd count: 40 digits give 20 bytes, 39
        // give 20 as well.
        Bytes hash((strlen(v.hash) + 1) / 2);
        BIGNUM* h = Hex(v.hash);
        // The padded form keeps leading zero bytes. Without them the hash would be shorter and
        // ECDSA would read a different number from it.
        BN_bn2binpad(h, hash.data(), static_cast<int>(hash.size()));
        BN_free(h);
        EXPECT_TRUE(OpenSslVerify(pub.get(), nullptr, hash, signature));
        EC_POINT_free(point);
        for (BIGNUM* n : {k, d, gx, gy, x, y})
            BN_free(n);
        EC_GROUP_free(group);
    }
}

// The secp160r1 vector of the self-test, checked with OpenSSL's curve.
TEST(EccSelfTests, Secp160r1VectorHoldsForOpenSsl)
{
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_secp160r1);
    ASSERT_NE(group, nullptr);
    BIGNUM *d = nullptr, *qx = nullptr, *qy = nullptr, *x = BN_new(), *y = BN_new();
    BN_dec2bn(&d, "971761939728640320549601132085879836204587084162");
    BN_dec2bn(&qx, "466448783855397898016055842232266600516272889280");
    BN_dec2bn(&qy, "1110706324081757720403272427311003102474457754220");
    EC_POINT* q = EC_POINT_new(group);
    // Recomputes the public point as d G; the comparisons below hold it against the decimal
    // coordinates.
    ASSERT_EQ(EC_POINT_mul(group, q, d, nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(EC_POINT_get_affine_coordinates(group, q, x, y, nullptr), 1);
    EXPECT_EQ(BN_cmp(x, qx), 0);
    EXPECT_EQ(BN_cmp(y, qy), 0);
    EC_POINT_free(q);
    for (BIGNUM* n : {d, qx, qy, x, y})
        BN_free(n);
    EC_GROUP_free(group);
}

// The multiples of G on F17 by plain affine arithmetic agree with the
// module's scalar multiplication, and 19 G is the point at infinity.
TEST(EccSelfTests, TestCurveMultiplesByHand)
{
    // Tries every candidate from 1 to 16, for example inverse(2) = 9 because 18 % 17 = 1. The
    // argument must already be reduced by mod; 0 has no inverse and returns 0.
    auto inverse = [](int a)
    {
        for (int i = 1; i < 17; ++i)
            if (a * i % 17 == 1)
                return i;
        return 0;
    };
    // In C++ the remainder of a negative number is not positive, so 17 is added before the second
    // remainder: mod(-1) is 16.
    auto mod = [](int a) { return ((a % 17) + 17) % 17; };
    int x = 5, y = 1; // G, then k G
    EccCurve* curve = EccCurveFromName("F17");
    ASSERT_NE(curve, nullptr);
    // One word is plenty for coordinates below 17.
    EccPoint* out = EccPointNew(1);
    // Each round adds G once to the point kept in x and y, so the rounds must run in order from 2.
    // G has order 19, which makes 19 the last useful value.
    for (unsigned k = 2; k <= 19; ++k)
    {
        // The remaining words are zero, so the scalar is just k in its lowest word.
        BigWord scalar[kEccMaxWords] = {k};
        const bool ok = EccPointMultiply(out, &curve->g, scalar, curve);
        uint8_t ox = 0, oy = 0;
        EccNumberToBytes(out->x, out->words, &ox, 1);
        EccNumberToBytes(out->y, out->words, &oy, 1);
        // k G = (k - 1) G + G
        bool infinity = false;
        // (5, 16) is -G, the value of 18 G. Adding G to it has no affine result, and the slope
        // formula would need the inverse of 0.
        if (x == 5 && y == mod(-1))
            infinity = true;
        else
        {
            // Uses the tangent when the point is G itself, otherwise the chord through G. For k =
            // 2 the slope is 77 * inverse(2) = 9 * 9 = 81, which is 13 mod 17.
            const int l = x == 5 && y == 1 ? mod(3 * x * x + 2) * inverse(mod(2 * y)) % 17
                                           : mod(1 - y) * inverse(mod(5 - x)) % 17;
            // Kept apart from x because the next line still needs the old x. With slope 13, nx =
            // 169 - 10 = 159, which is 6, and y = 13 * (5 - 6) - 1 = -14, which is 3, so 2 G = (6,
            // 3).
            const int nx = mod(l * l - x - 5);
            y = mod(l * (x - nx) - y);
            x = nx;
        }
        if (infinity)
        {
            EXPECT_EQ(k, 19u);
            // The multiplication reports infinity by returning false and leaves both coordinates
            // zero.
            EXPECT_FALSE(ok);
            EXPECT_EQ(ox, 0);
            EXPECT_EQ(oy, 0);
        }
        else
        {
            ASSERT_TRUE(ok) << k;
            EXPECT_EQ(ox, x) << k;
            EXPECT_EQ(oy, y) << k;
        }
    }
    EccPointFree(out);
    EccCurveFree(curve);
}

} // namespace
