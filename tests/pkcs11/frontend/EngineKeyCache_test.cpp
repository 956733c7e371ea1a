// The decoded private key kept with its object: a second operation with
// the key does not decode it again, and the kept key goes at logout, at a
// change of the object and with the object.  Every RSA signature is the one
// libcrypto makes with the key, also when several sessions sign with one
// key at the same time; the EC signatures verify with libcrypto.
#include "pkcs11/frontend/CEngineEcc.h"
#include "pkcs11/frontend/CEngineRsa.h"
#include "pkcs11/frontend/EccEngineSupport.h"
#include "pkcs11/frontend/ModuleFixture.h"
#include "pkcs11/frontend/SessionTestSupport.h"
#include "pkcs11/objects/MyObject.h"
#include "pkcs11/tokens/CTokenVSC.h"
#include "platform/support/TestEnvironment.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <thread>
#include <vector>

namespace
{

using namespace objtest;

// One key for the whole run (generation is slow).
EVP_PKEY* TestKey()
{
    // A function-local static is built on the first call, under the language's guarantee that
    // concurrent first calls wait for it. Its destructor frees the key at process exit, so callers
    // borrow the pointer and must not free it.
    struct Key
    {
        EVP_PKEY* key = EVP_RSA_gen(2048);
        ~Key() { EVP_PKEY_free(key); }
    };
    static Key key;
    return key.key;
}

// Reads one big-number parameter by name and returns it as big-endian bytes. BN_num_bytes counts
// no leading zeros, so a value with a small top byte comes out shorter than its field; the
// attributes take it in that minimal form.
Bytes Component(EVP_PKEY* key, const char* name)
{
    // Starting from null makes EVP_PKEY_get_bn_param allocate the number, which is why this
    // function frees it.
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
    Bytes out(BN_num_bytes(bn));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// libcrypto's SHA-256 PKCS#1 v1.5 signature (deterministic, so that ours
// must equal it).
Bytes OsslSign(EVP_PKEY* key, const Bytes& message)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t length = 0;
    EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key), 1);
    // With a null output this call only reports the largest signature size. The second call gets a
    // buffer of that size and writes the real length, to which the result is then trimmed.
    EXPECT_EQ(EVP_DigestSign(ctx, nullptr, &length, message.data(), message.size()), 1);
    Bytes out(length);
    EXPECT_EQ(EVP_DigestSign(ctx, out.data(), &length, message.data(), message.size()), 1);
    out.resize(length);
    EVP_MD_CTX_free(ctx);
    return out;
}

// The key values of libcrypto's key as attributes.
std::vector<Attribute> KeyValues(EVP_PKEY* key)
{
    // The CRT values must keep their pairing: exponent 1 belongs to prime 1, exponent 2 to prime
    // 2, and the coefficient is the inverse of prime 2 modulo prime 1. Swapping only the primes
    // would describe a key whose CRT signatures are wrong.
    return {{CKA_MODULUS, Component(key, OSSL_PKEY_PARAM_RSA_N)},
            {CKA_PUBLIC_EXPONENT, Component(key, OSSL_PKEY_PARAM_RSA_E)},
            {CKA_PRIVATE_EXPONENT, Component(key, OSSL_PKEY_PARAM_RSA_D)},
            {CKA_PRIME_1, Component(key, OSSL_PKEY_PARAM_RSA_FACTOR1)},
            {CKA_PRIME_2, Component(key, OSSL_PKEY_PARAM_RSA_FACTOR2)},
            {CKA_EXPONENT_1, Component(key, OSSL_PKEY_PARAM_RSA_EXPONENT1)},
            {CKA_EXPONENT_2, Component(key, OSSL_PKEY_PARAM_RSA_EXPONENT2)},
            {CKA_COEFFICIENT, Component(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)}};
}

// The RSA cases hand this text over whole, because their mechanism hashes it itself; the EC case
// hashes it first, because CKM_ECDSA signs a finished hash.
const Bytes kMessage = Text("the message signed in every case");

// Fixture for the kept-key cases. It imports the shared RSA key as an object, signs through a
// fresh engine each time, and watches two things: the decode counter and a weak pointer to the
// kept key. Since every signature has its own engine, a decode that is saved can't come from state
// inside an engine.
class KeptKeyTest : public TokenSessionTest<CTokenVSC>
{
protected:
    // A file token: the user logs in.
    const char* TokenFile() override
    {
        UseModuleIdentity();
        // The path is a member because the returned c_str() points into it; a local string would
        // leave the caller with a dangling pointer.
        m_file = m_folder.Path() + "/kept.tkn";
        return m_file.c_str();
    }
    ScopedTempFolder m_folder;
    std::string m_file;

protected:
    // A private key that is not private (it stays through a logout), as a
    // session object or a token object.
    CK_OBJECT_HANDLE Import(bool onToken)
    {
        std::vector<Attribute> attributes = {{CKA_CLASS, Ulong(CKO_PRIVATE_KEY)},
                                             {CKA_KEY_TYPE, Ulong(CKK_RSA)},
                                             {CKA_TOKEN, Flag(onToken)},
                                             {CKA_PRIVATE, Flag(false)},
                                             {CKA_ID, Text(onToken ? "token" : "session")},
                                             {CKA_SENSITIVE, Flag(true)},
                                             {CKA_SIGN, Flag(true)}};
        // The public and private key values are appended to the fixed attributes, so both object
        // kinds carry the same key and their signatures can be compared with one expected value.
        for (const Attribute& value : KeyValues(TestKey()))
            attributes.push_back(value);
        return Create(attributes);
    }

    // Creates an engine and starts a signature, but doesn't finish it, so that a case can change
    // things in between. Any failure gives null, which the destroy case uses to see that a dead
    // handle is refused. The caller owns the engine.
    static std::unique_ptr<CEngine> StartSign(Session& session, CK_OBJECT_HANDLE key)
    {
        std::unique_ptr<CEngine> engine(CreateRsaEngine(CKM_SHA256_RSA_PKCS, &session));
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        if (!engine || engine->InitOperation(CEngine::kSign, &mechanism, key) != CKR_OK)
            return nullptr;
        return engine;
    }
    // Signs kMessage with a started engine. Failure gives an empty result, which can't equal a
    // real signature, so comparing with the expected bytes also catches errors.
    static Bytes Finish(CEngine& engine)
    {
        CBuffer in, out;
        // A 2048-bit RSA signature takes 2048 / 8 = 256 bytes, so 512 leaves ample room.
        if (in.Assign(kMessage.data(), kMessage.size()) != CKR_OK || out.Reserve(512) != CKR_OK ||
            engine.Sign(in, out) != CKR_OK)
            return {};
        return Bytes(out.data, out.data + out.length);
    }
    // Static, with the session passed in, so that the threads of the concurrency case can each
    // sign through their own session without using m_session.
    static Bytes Sign(Session& session, CK_OBJECT_HANDLE key)
    {
        std::unique_ptr<CEngine> engine = StartSign(session, key);
        return engine ? Finish(*engine) : Bytes();
    }
    Bytes Sign(CK_OBJECT_HANDLE key) { return Sign(*m_session, key); }

    // Returns a weak pointer, so looking at the kept key doesn't prolong its life. Holding a
    // shared pointer here would make every later expired() check fail.
    std::weak_ptr<const DecodedKey> Kept(CK_OBJECT_HANDLE key)
    {
        uint64_t generation = 0;
        return m_session->DecodedKeyOf(key, &generation);
    }
    // The counter is static and goes on rising from case to case, so it has meaning only as a
    // difference from a value read earlier in the same case.
    static uint64_t Decodes() { return CEngineRsa::PrivateKeyDecodes(); }
};

TEST_F(KeptKeyTest, TheSecondSignatureUsesTheKeptKey)
{
    const Bytes expected = OsslSign(TestKey(), kMessage);
    for (bool onToken : {false, true})
    {
        SCOPED_TRACE(onToken ? "token object" : "session object");
        const CK_OBJECT_HANDLE key = Import(onToken);
        // Read after the import and before the first signature, so that the expected difference of
        // one covers exactly the decode caused by signing.
        const uint64_t before = Decodes();
        EXPECT_EQ(Sign(key), expected);
        EXPECT_EQ(Decodes(), before + 1);
        EXPECT_FALSE(Kept(key).expired());
        EXPECT_EQ(Sign(key), expected);
        EXPECT_EQ(Sign(key), expected);
        // Three signatures, still one decode: the second and third found the key kept by the
        // first, although each ran in a new engine.
        EXPECT_EQ(Decodes(), before + 1);
    }
}

TEST_F(KeptKeyTest, LogoutDropsTheKeptKeys)
{
    CBuffer pin;
    ASSERT_EQ(pin.Assign("1234", 4), CKR_OK);
    // The login comes first because Logout must succeed below, and it is the logout that drops the
    // kept keys.
    ASSERT_EQ(m_session->Login(CKU_USER, pin), CKR_OK);
    const CK_OBJECT_HANDLE keys[] = {Import(false), Import(true)};
    std::vector<std::weak_ptr<const DecodedKey>> kept;
    for (CK_OBJECT_HANDLE key : keys)
    {
        ASSERT_FALSE(Sign(key).empty());
        kept.push_back(Kept(key));
        EXPECT_FALSE(kept.back().expired());
    }
    ASSERT_EQ(m_session->Logout(), CKR_OK);
    // Read after the logout, so the two decodes made while logged in don't count. The loop then
    // signs once with each of two objects, hence the expected difference of 2.
    const uint64_t before = Decodes();
    const Bytes expected = OsslSign(TestKey(), kMessage);
    for (size_t i = 0; i < 2; ++i)
    {
        EXPECT_TRUE(kept[i].expired()) << i;
        // The objects stay (they are not private) and decode anew.
        EXPECT_EQ(Sign(keys[i]), expected) << i;
    }
    EXPECT_EQ(Decodes(), before + 2);
}

TEST_F(KeptKeyTest, AChangeOfTheObjectDropsItsKeptKey)
{
    for (bool onToken : {false, true})
    {
        SCOPED_TRACE(onToken ? "token object" : "session object");
        const CK_OBJECT_HANDLE key = Import(onToken);
        ASSERT_EQ(Sign(key), OsslSign(TestKey(), kMessage));
        std::weak_ptr<const DecodedKey> kept = Kept(key);
        ASSERT_FALSE(kept.expired());

        // Any change drops the kept key (the key values themselves are
        // read-only).
        CK_ATTRIBUTE label{CKA_LABEL, const_cast<char*>("renamed"), 7};
        // The length 7 counts the letters of "renamed" without the terminator. The const_cast is
        // needed because the attribute's value pointer isn't const.
        ASSERT_EQ(m_session->SetAttributeValue(key, &label, 1), CKR_OK);
        EXPECT_TRUE(kept.expired());
        // The signature must still equal libcrypto's after the change, and exactly one new decode
        // shows that the key was read again from the object.
        const uint64_t before = Decodes();
        EXPECT_EQ(Sign(key), OsslSign(TestKey(), kMessage));
        EXPECT_EQ(Decodes(), before + 1);
    }
}

TEST_F(KeptKeyTest, ADestroyedObjectTakesItsKeptKeyAfterTheRunningOperation)
{
    const Bytes expected = OsslSign(TestKey(), kMessage);
    for (bool onToken : {false, true})
    {
        SCOPED_TRACE(onToken ? "token object" : "session object");
        const CK_OBJECT_HANDLE key = Import(onToken);
        ASSERT_EQ(Sign(key), expected);
        std::weak_ptr<const DecodedKey> kept = Kept(key);
        // An operation started before the object goes still ends with its key.
        std::unique_ptr<CEngine> running = StartSign(*m_session, key);
        // Stops here if the start failed, since Finish dereferences the engine.
        ASSERT_NE(running, nullptr);
        ASSERT_EQ(m_session->DestroyObject(key), CKR_OK);
        // With the object gone, the running engine is what still holds the decoded key. Only its
        // release below lets the weak pointer expire, so the reset must come before that check.
        EXPECT_FALSE(kept.expired());
        EXPECT_EQ(Finish(*running), expected);
        running.reset();
        EXPECT_TRUE(kept.expired());
        // The handle no longer names an object, so a new operation can't start, even though the
        // earlier one was allowed to end.
        EXPECT_EQ(StartSign(*m_session, key), nullptr);
    }
}

TEST_F(KeptKeyTest, SessionsOnSeveralThreadsSignWithOneKeptKey)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 12;
    const Bytes expected = OsslSign(TestKey(), kMessage);
    for (bool onToken : {false, true})
    {
        SCOPED_TRACE(onToken ? "token object" : "session object");
        const CK_OBJECT_HANDLE key = Import(onToken);
        // Signing once before the threads start fills the kept key. Without it the first round of
        // the threads would have to decode, and the count below could not stay unchanged.
        ASSERT_EQ(Sign(key), expected);
        std::vector<std::unique_ptr<Session>> sessions;
        for (int t = 0; t < kThreads; ++t)
        {
            sessions.push_back(std::make_unique<Session>());
            // All sessions share m_slot and m_objects, so the handle created through m_session is
            // usable in each of them. They are opened here on the main thread; only the signing
            // runs in parallel.
            ASSERT_EQ(sessions.back()->Open(m_slot.get(), CKF_SERIAL_SESSION, &m_objects, 10 + t), CKR_OK);
        }
        const uint64_t before = Decodes();
        // Each thread writes just its own element, so no lock is needed. The main thread reads the
        // results after the joins.
        std::vector<int> good(kThreads, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back(
                [&, t]
                {
                    // The lambda captures t by value because the loop variable changes while
                    // threads start; the rest is captured by reference and outlives the joins.
                    for (int i = 0; i < kRounds; ++i)
                        good[t] += Sign(*sessions[t], key) == expected;
                });
        for (std::thread& thread : threads)
            thread.join();
        for (int t = 0; t < kThreads; ++t)
            EXPECT_EQ(good[t], kRounds) << t;
        // 4 threads with 12 rounds make 48 signatures, and none of them decoded the key.
        EXPECT_EQ(Decodes(), before);
    }
}

TEST_F(KeptKeyTest, AnEcPrivateKeyIsReadOnceUntilItChanges)
{
    const int nid = NID_X9_62_prime256v1;
    const ecctest::EcKey ec = ecctest::MakeEcKey(nid);
    const CK_OBJECT_HANDLE key = Create({{CKA_CLASS, Ulong(CKO_PRIVATE_KEY)},
                                         {CKA_KEY_TYPE, Ulong(CKK_EC)},
                                         {CKA_TOKEN, Flag(false)},
                                         {CKA_PRIVATE, Flag(false)},
                                         {CKA_SIGN, Flag(true)},
                                         {CKA_EC_PARAMS, ecctest::CurveParams(nid)},
                                         {CKA_EC_POINT, ecctest::OctetString(ec.point)},
                                         {CKA_VALUE, ec.d}});
    const Bytes hash = ecctest::Hash(EVP_sha256(), kMessage);
    // ECDSA signatures normally differ from run to run, so there is no expected value to compare;
    // the result is verified with the public key instead. The engine returns r and s joined as raw
    // bytes, 2 x 32 = 64 for this curve, while OpenSSL expects them in DER, hence the conversion.
    auto signVerifies = [&]
    {
        std::unique_ptr<CEngine> engine(CreateEccEngine(CKM_ECDSA, m_session.get()));
        CK_MECHANISM mechanism{CKM_ECDSA, nullptr, 0};
        CBuffer in, out;
        if (!engine || engine->InitOperation(CEngine::kSign, &mechanism, key) != CKR_OK ||
            in.Assign(hash.data(), hash.size()) != CKR_OK || out.Reserve(64) != CKR_OK ||
            engine->Sign(in, out) != CKR_OK)
            return false;
        const Bytes raw(out.data, out.data + out.length);
        return ecctest::OpenSslVerify(ec.pkey.get(), nullptr, hash, ecctest::RawToDer(raw));
    };
    const uint64_t before = CEngineEcc::PrivateKeyDecodes();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(signVerifies()) << i;
    // Three signatures, one decode. The label change then forces a second, and the two signatures
    // after it share that one, which gives before + 2 at the end.
    EXPECT_EQ(CEngineEcc::PrivateKeyDecodes(), before + 1);
    std::weak_ptr<const DecodedKey> kept = Kept(key);
    EXPECT_FALSE(kept.expired());

    CK_ATTRIBUTE label{CKA_LABEL, const_cast<char*>("renamed"), 7};
    ASSERT_EQ(m_session->SetAttributeValue(key, &label, 1), CKR_OK);
    EXPECT_TRUE(kept.expired());
    EXPECT_TRUE(signVerifies());
    EXPECT_TRUE(signVerifies());
    EXPECT_EQ(CEngineEcc::PrivateKeyDecodes(), before + 2);
}

} // namespace
