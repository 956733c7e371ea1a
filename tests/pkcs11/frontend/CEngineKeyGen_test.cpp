// The key-pair generation engines driven on a session of the session
// token: generated RSA-2048 and EC key pairs are usable by OpenSSL (their
// public attributes rebuild a key that verifies a signature made here),
// CKA_EC_POINT has the PKCS#11 form, the template rules hold, and a failed
// generation hands out no handles and leaves no key behind.  Also the
// random helpers.
#include "pkcs11/frontend/CEngineKeyGen.h"

#include "der/crypto/Rsa.h"
#include "pkcs11/frontend/CEngineEcc.h"
#include "pkcs11/frontend/EccEngineSupport.h"
#include "pkcs11/tokens/CToken.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>
#include <string>

namespace
{

using namespace ecctest;

// The value 65537 as big-endian bytes with no leading zero. Both public RSA templates pass it, and
// the 2048-bit test compares the attribute of the finished key with it byte for byte, so the
// length matters as well as the number.
const Bytes kF4{0x01, 0x00, 0x01};

// Fixture for the software generation tests. The static helpers build templates that are valid as
// they stand; a test then changes one attribute. Generate makes the pair on a session, SignHere
// signs with the private handle, and RsaFromObject rebuilds the public half in OpenSSL to check
// that signature.
class KeyGen : public EngineSession
{
protected:
    // RsaFallsBackToTheOwnGenerator changes the library name the RSA code loads. The reset stands
    // here and not at the end of that test, so it also runs when an ASSERT there returns early;
    // otherwise a later test that expects OpenSSL as the generator could inherit the name.
    void TearDown() override
    {
        RsaSetOpenSslLibrary(nullptr);
        EngineSession::TearDown();
    }

    // One CreateEccEngine call serves both the RSA and the EC generation mechanism. Each call gets
    // a fresh engine that is destroyed on return, while the generated objects stay usable through
    // their handles. A null session means the fixture's own m_session.
    CK_RV Generate(CK_MECHANISM_TYPE type, const std::vector<Attribute>& publicAttributes,
                   const std::vector<Attribute>& privateAttributes, CK_OBJECT_HANDLE* publicKey,
                   CK_OBJECT_HANDLE* privateKey, Session* session = nullptr)
    {
        std::unique_ptr<CEngine> engine(CreateEccEngine(type, session ? session : m_session));
        return ecctest::GeneratePair(engine.get(), type, publicAttributes, privateAttributes, publicKey,
                                     privateKey);
    }

    // Signs with the module's engine of the mechanism.
    Bytes SignHere(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const Bytes& data)
    {
        std::unique_ptr<CEngine> engine(CreateEccEngine(type, m_session));
        // The ECC factory is asked first and the RSA one only when it returns null, so the same
        // helper signs with either kind of key and the caller just names the mechanism.
        if (!engine)
            engine.reset(CreateRsaEngine(type, m_session));
        // EXPECT and a manual return, because the ASSERT macros need a function that returns void.
        // The empty result then makes the caller's verification or size check fail too.
        EXPECT_TRUE(engine);
        if (!engine)
            return {};
        CK_MECHANISM mechanism{type, nullptr, 0};
        EXPECT_EQ(engine->InitOperation(CEngine::kSign, &mechanism, key), CKR_OK);
        CBuffer in, out;
        Put(in, data);
        // Room for the longest signature made here: 256 bytes for RSA-2048, against 132 for P-521
        // (two values of 66 bytes).
        EXPECT_EQ(out.Reserve(1024), CKR_OK);
        EXPECT_EQ(engine->Sign(in, out), CKR_OK);
        return Of(out);
    }

    // The order of the entries is part of the contract: CKA_TOKEN has to stay at index 2.
    // FailedGenerationReturnsNoHandles erases that position and FindExistingKeyPairByIdOnTheToken
    // overwrites it, both without looking at the type.
    static std::vector<Attribute> RsaPublic(CK_ULONG bits, const std::string& id = "rsa")
    {
        return {{CKA_MODULUS_BITS, Ulong(bits)},
                {CKA_PUBLIC_EXPONENT, kF4},
                {CKA_TOKEN, Flag(false)},
                {CKA_VERIFY, Flag(true)},
                {CKA_ID, Text(id)}};
    }
    // Asks for CKA_SENSITIVE but leaves CKA_EXTRACTABLE out. Rsa2048PairIsUsableByOpenSsl depends
    // on that gap when it expects CKA_NEVER_EXTRACTABLE to be false. The id should match the one
    // in the public template when a test looks the pair up by CKA_ID.
    static std::vector<Attribute> PrivateTemplate(const std::string& id, bool token = false)
    {
        return {{CKA_TOKEN, Flag(token)},
                {CKA_SIGN, Flag(true)},
                {CKA_SENSITIVE, Flag(true)},
                {CKA_ID, Text(id)}};
    }
    // The curve travels only in CKA_EC_PARAMS of the public template; the private template names
    // none, and the EC test checks that the private object still ends up with the same parameters.
    // With token set, the template asks for an object that a read-only session refuses.
    static std::vector<Attribute> EcPublic(int nid, const std::string& id, bool token = false)
    {
        return {{CKA_EC_PARAMS, CurveParams(nid)},
                {CKA_TOKEN, Flag(token)},
                {CKA_VERIFY, Flag(true)},
                {CKA_ID, Text(id)}};
    }

    // Uses nothing but the modulus and public exponent read from the object, so a signature that
    // verifies with the result shows that these two attributes belong to the private key that
    // signed. Returns an empty Pkey when OpenSSL refuses the numbers, which callers catch with
    // ASSERT_TRUE.
    Pkey RsaFromObject(CK_OBJECT_HANDLE key)
    {
        const Bytes n = Read(key, CKA_MODULUS), e = Read(key, CKA_PUBLIC_EXPONENT);
        OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
        BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
        BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
        // The builder keeps a pointer to the BIGNUM and reads it only in OSSL_PARAM_BLD_to_param,
        // so bn and be have to live until that call is done. They are freed at the end with the
        // rest.
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, bn);
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, be);
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        EVP_PKEY* pkey = nullptr;
        if (EVP_PKEY_fromdata_init(ctx) != 1 ||
            EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1)
            pkey = nullptr;
        EVP_PKEY_CTX_free(ctx);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(build);
        BN_free(bn);
        BN_free(be);
        // Pkey takes over the new EVP_PKEY, the one OpenSSL object of this function that is not
        // freed above.
        return Pkey(pkey);
    }

    // OpenSSL hashes the data itself and, as no padding is set, uses its default for RSA keys,
    // PKCS#1 v1.5. That is the counterpart of CKM_SHA256_RSA_PKCS; a PSS signature would not
    // verify here. Results are compared with 1 because these calls can also return negative values
    // on errors.
    bool RsaVerifies(EVP_PKEY* pkey, const Bytes& data, const Bytes& signature)
    {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        const bool ok =
            EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
        EVP_MD_CTX_free(ctx);
        return ok;
    }

    // Turns the generator attribute into text. Tests read it from the public object, since the
    // private object's copy does not keep what the generator wrote.
    std::string Generator(CK_OBJECT_HANDLE key)
    {
        const Bytes text = Read(key, CKA_VENDOR_GENERATOR);
        return std::string(text.begin(), text.end());
    }
};

// ---- RSA ---------------------------------------------------------------------------------

TEST_F(KeyGen, Rsa2048PairIsUsableByOpenSsl)
{
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaPublic(2048), PrivateTemplate("rsa"), &pub, &priv),
              CKR_OK);
    ASSERT_NE(pub, 0u);
    ASSERT_NE(priv, 0u);
    EXPECT_EQ(ReadUlong(pub, CKA_CLASS), CKO_PUBLIC_KEY);
    EXPECT_EQ(ReadUlong(priv, CKA_CLASS), CKO_PRIVATE_KEY);
    EXPECT_EQ(ReadUlong(priv, CKA_KEY_TYPE), CKK_RSA);
    EXPECT_EQ(Read(priv, CKA_LOCAL), Flag(true));
    EXPECT_EQ(Read(pub, CKA_LOCAL), Flag(true));
    // The private template sets CKA_SENSITIVE from the start, so the key counts as always
    // sensitive. It does not set CKA_EXTRACTABLE to false, and the history flag for that is
    // accordingly expected to be false.
    EXPECT_EQ(Read(priv, CKA_ALWAYS_SENSITIVE), Flag(true));
    EXPECT_EQ(Read(priv, CKA_NEVER_EXTRACTABLE), Flag(false));
    // 2048 / 8 = 256 bytes: the modulus is stored without a leading zero byte. The bit count taken
    // from OpenSSL further down adds that the top bit is set, as 256 bytes alone would also fit a
    // slightly shorter modulus.
    EXPECT_EQ(Read(pub, CKA_MODULUS).size(), 256u);
    EXPECT_EQ(Read(pub, CKA_PUBLIC_EXPONENT), kF4);
    // OpenSSL is installed, so it made the key.  (The private object's
    // copy is rewritten by the object check that completes RSA keys.)
    EXPECT_EQ(Generator(pub).rfind("OpenSSL", 0), 0u) << Generator(pub);

    Pkey key = RsaFromObject(pub);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
    const Bytes data = Text("signed with a generated key");
    EXPECT_TRUE(RsaVerifies(key.get(), data, SignHere(CKM_SHA256_RSA_PKCS, priv, data)));
}

// Without OpenSSL the module's own code makes the key, and says so.
TEST_F(KeyGen, RsaFallsBackToTheOwnGenerator)
{
    // No library of this name can be loaded, which forces the module's own generator. The name has
    // to be set before Generate; TearDown takes it back.
    RsaSetOpenSslLibrary("libcrypto-not-installed.so.0");
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaPublic(1024), PrivateTemplate("own"), &pub, &priv),
              CKR_OK);
    // Checked first because an empty text would also pass the next line, which only looks for the
    // absence of a word.
    EXPECT_FALSE(Generator(pub).empty());
    EXPECT_EQ(Generator(pub).find("OpenSSL"), std::string::npos) << Generator(pub);
    Pkey key = RsaFromObject(pub);
    ASSERT_TRUE(key);
    const Bytes data = Text("own code");
    EXPECT_TRUE(RsaVerifies(key.get(), data, SignHere(CKM_SHA256_RSA_PKCS, priv, data)));
}

// Each case starts from a valid pair of templates and changes one thing, so the expected code can
// be traced to that change. Sizes are tried on both sides of the lower limit (511 refused, 512
// accepted) and just above the upper one (4097); 4096 itself is covered by TokenTemplateRules,
// where no real key is computed.
TEST_F(KeyGen, RsaTemplateRules)
{
    struct Case
    {
        const char* name;
        std::vector<Attribute> pub, priv;
        CK_RV expected;
    };
    auto without = [](std::vector<Attribute> list, CK_ATTRIBUTE_TYPE type)
    {
        list.erase(
            std::remove_if(list.begin(), list.end(), [&](const Attribute& a) { return a.first == type; }),
            list.end());
        return list;
    };
    // Appends without replacing. That gives no duplicates here, because neither base template
    // contains CKA_CLASS or CKA_KEY_TYPE.
    auto with = [](std::vector<Attribute> list, Attribute a)
    {
        list.push_back(a);
        return list;
    };
    const std::vector<Case> cases = {
        {"511 bits", RsaPublic(511), PrivateTemplate("a"), CKR_ATTRIBUTE_VALUE_INVALID},
        {"4097 bits", RsaPublic(4097), PrivateTemplate("b"), CKR_ATTRIBUTE_VALUE_INVALID},
        {"no bits", without(RsaPublic(1024), CKA_MODULUS_BITS), PrivateTemplate("c"),
         CKR_TEMPLATE_INCOMPLETE},
        {"no exponent", without(RsaPublic(1024), CKA_PUBLIC_EXPONENT), PrivateTemplate("d"),
         CKR_TEMPLATE_INCOMPLETE},
        {"public class private", with(RsaPublic(1024), {CKA_CLASS, Ulong(CKO_PRIVATE_KEY)}),
         PrivateTemplate("e"), CKR_TEMPLATE_INCONSISTENT},
        {"private class public", RsaPublic(1024),
         with(PrivateTemplate("f"), {CKA_CLASS, Ulong(CKO_PUBLIC_KEY)}), CKR_TEMPLATE_INCONSISTENT},
        {"public type EC", with(RsaPublic(1024), {CKA_KEY_TYPE, Ulong(CKK_EC)}), PrivateTemplate("g"),
         CKR_TEMPLATE_INCONSISTENT},
        {"private type EC", RsaPublic(1024), with(PrivateTemplate("h"), {CKA_KEY_TYPE, Ulong(CKK_EC)}),
         CKR_TEMPLATE_INCONSISTENT},
        {"512 bits", RsaPublic(512), PrivateTemplate("i"), CKR_OK},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Counted anew for each case, since an accepted case leaves its two objects in the session
        // and would shift a count taken once before the loop.
        const size_t before = AllObjects().size();
        // Nonzero start values: a refused call has to set both handles to zero itself, and handles
        // that began at zero would hide it if it did not.
        CK_OBJECT_HANDLE pub = 77, priv = 78;
        EXPECT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, c.pub, c.priv, &pub, &priv), c.expected);
        EXPECT_EQ(AllObjects().size(), before + (c.expected == CKR_OK ? 2 : 0));
        if (c.expected != CKR_OK)
        {
            EXPECT_EQ(pub, 0u);
            EXPECT_EQ(priv, 0u);
        }
    }
}

TEST_F(KeyGen, InitTakesOnlyGenerationWithoutParameters)
{
    for (CK_MECHANISM_TYPE type : {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_EC_KEY_PAIR_GEN})
    {
        // A new engine for each attempt, so that the refusal of the parameter below cannot be a
        // consequence of the earlier refused kSign call.
        std::unique_ptr<CEngine> engine(CreateEccEngine(type, m_session));
        CK_MECHANISM plain{type, nullptr, 0};
        EXPECT_EQ(engine->InitOperation(CEngine::kSign, &plain, 0), CKR_MECHANISM_INVALID);
        std::unique_ptr<CEngine> second(CreateEccEngine(type, m_session));
        uint8_t parameter[4] = {};
        CK_MECHANISM withParameter{type, parameter, sizeof parameter};
        EXPECT_EQ(second->InitOperation(CEngine::kGenerate, &withParameter, 0), CKR_MECHANISM_PARAM_INVALID);
    }
    CK_MECHANISM_INFO info{};
    // The session is null on purpose: GetMechanismInfo has to answer from the mechanism alone,
    // with no session open.
    std::unique_ptr<CEngine> rsa(CreateEccEngine(CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr));
    rsa->GetMechanismInfo(&info);
    EXPECT_EQ(info.ulMinKeySize, 512u);
    EXPECT_EQ(info.ulMaxKeySize, 4096u);
    // Compared for equality and not as a mask, so an additional flag fails the test just like an
    // absent one.
    EXPECT_EQ(info.flags, CKF_GENERATE_KEY_PAIR);
    std::unique_ptr<CEngine> ec(CreateEccEngine(CKM_EC_KEY_PAIR_GEN, nullptr));
    ec->GetMechanismInfo(&info);
    EXPECT_EQ(info.ulMinKeySize, 160u);
    EXPECT_EQ(info.ulMaxKeySize, 521u);
    // Named prime curves, uncompressed points.
    EXPECT_EQ(info.flags, CKF_GENERATE_KEY_PAIR | CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS);
}

// ---- RSA on local tokens -------------------------------------------------------------------

// A local token that keeps what a generation hands it and answers with two
// handles, or with the failure it is given (after scribbling on the handles,
// as a careless token might).
class KeyGenToken : public CToken
{
public:
    // Stands in for a token with its own key store. It copies both templates because the engine's
    // versions need not outlive the call, and it writes the handles before returning failure, so
    // that an engine which simply passes them on is caught by
    // TokenFailureGivesItsCodeAndNoHandles.
    CK_RV GenerateKeyPair(CK_MECHANISM_TYPE mechanism, CAttributes& publicPattern,
                          CAttributes& privatePattern, CK_OBJECT_HANDLE* publicKey,
                          CK_OBJECT_HANDLE* privateKey) override
    {
        ++calls;
        this->mechanism = mechanism;
        EXPECT_EQ(publicSeen.CopyFrom(publicPattern, true), CKR_OK);
        EXPECT_EQ(privateSeen.CopyFrom(privatePattern, true), CKR_OK);
        *publicKey = 0x10001;
        *privateKey = 0x10002;
        return failure;
    }

    // Grows over the life of the fixture. Tests with several cases either compare it with the
    // count before the case or expect it to stay 0 throughout.
    int calls = 0;
    // Starts with all bits set because CKM_RSA_PKCS_KEY_PAIR_GEN has the value 0: with a zero
    // start, the check of the mechanism would pass even if the token had never been called.
    CK_MECHANISM_TYPE mechanism = ~CK_MECHANISM_TYPE(0);
    CAttributes publicSeen, privateSeen;
    CK_RV failure = CKR_OK;
};

// Runs the local RSA engine with both destinations in view: m_local counts and records the calls
// that reach the token, while m_session holds the pairs made in software. Helpers of KeyGen then
// check those software pairs with OpenSSL.
class KeyGenLocal : public KeyGen
{
protected:
    CK_RV GenerateLocal(const std::vector<Attribute>& publicAttributes,
                        const std::vector<Attribute>& privateAttributes, CK_OBJECT_HANDLE* publicKey,
                        CK_OBJECT_HANDLE* privateKey)
    {
        std::unique_ptr<CEngine> engine(CreateRsaLocalEngine(CKM_RSA_PKCS_KEY_PAIR_GEN, m_session, &m_local));
        // Makes sure the factory chose the local variant. A null engine fails here as well, as the
        // cast of a null pointer gives null.
        EXPECT_TRUE(dynamic_cast<CEngineKeyGenRsaLocal*>(engine.get()));
        return ecctest::GeneratePair(engine.get(), CKM_RSA_PKCS_KEY_PAIR_GEN, publicAttributes,
                                     privateAttributes, publicKey, privateKey);
    }

    // CKA_TOKEN true in this template and in TokenPrivate together is what sends a generation to
    // the token. Pairing either one with a session template from KeyGen leads to the software path
    // instead.
    static std::vector<Attribute> TokenPublic(CK_ULONG bits)
    {
        return {{CKA_TOKEN, Flag(true)}, {CKA_MODULUS_BITS, Ulong(bits)}, {CKA_PUBLIC_EXPONENT, kF4}};
    }
    // CKA_SENSITIVE and CKA_EXTRACTABLE are both present so that
    // TokenGeneratesWithCompletedTemplates can see them removed before the token is called.
    static std::vector<Attribute> TokenPrivate()
    {
        return {{CKA_TOKEN, Flag(true)},
                {CKA_SIGN, Flag(true)},
                {CKA_SENSITIVE, Flag(true)},
                {CKA_EXTRACTABLE, Flag(false)}};
    }

    // A member and not a local of GenerateLocal: the engine only receives its address, and the
    // tests read the recorded templates after the engine is gone. Each test gets a new fixture, so
    // calls starts at 0.
    KeyGenToken m_local;
};

TEST_F(KeyGenLocal, TokenTemplateRules)
{
    struct Case
    {
        const char* name;
        std::vector<Attribute> pub, priv;
        CK_RV expected;
        // The message expected after the engine's prefix, or null for an accepted case. The
        // pointer also selects which set of handle checks runs in the loop.
        const char* trace;
    };
    auto with = [](std::vector<Attribute> list, Attribute a)
    {
        list.push_back(a);
        return list;
    };
    auto without = [](std::vector<Attribute> list, CK_ATTRIBUTE_TYPE type)
    {
        list.erase(
            std::remove_if(list.begin(), list.end(), [&](const Attribute& a) { return a.first == type; }),
            list.end());
        return list;
    };
    const std::vector<Case> cases = {
        {"public class private", with(TokenPublic(1024), {CKA_CLASS, Ulong(CKO_PRIVATE_KEY)}), TokenPrivate(),
         CKR_TEMPLATE_INCONSISTENT, "Specified CKA_CLASS in public template not CKO_PUBLIC_KEY"},
        {"private class public", TokenPublic(1024), with(TokenPrivate(), {CKA_CLASS, Ulong(CKO_PUBLIC_KEY)}),
         CKR_TEMPLATE_INCONSISTENT, "Specified CKA_CLASS in private template not CKO_PRIVATE_KEY"},
        {"public type EC", with(TokenPublic(1024), {CKA_KEY_TYPE, Ulong(CKK_EC)}), TokenPrivate(),
         CKR_TEMPLATE_INCONSISTENT, "Specified CKA_KEY_TYPE in public key template not CKK_RSA"},
        {"private type EC", TokenPublic(1024), with(TokenPrivate(), {CKA_KEY_TYPE, Ulong(CKK_EC)}),
         CKR_TEMPLATE_INCONSISTENT, "Specified CKA_KEY_TYPE in private key template not CKK_RSA"},
        {"no exponent", without(TokenPublic(1024), CKA_PUBLIC_EXPONENT), TokenPrivate(),
         CKR_TEMPLATE_INCOMPLETE, "CKA_PUBLIC_EXPONENT missing"},
        {"no bits", without(TokenPublic(1024), CKA_MODULUS_BITS), TokenPrivate(), CKR_TEMPLATE_INCOMPLETE,
         "CKA_MODULUS_BITS missing"},
        {"511 bits", TokenPublic(511), TokenPrivate(), CKR_ATTRIBUTE_VALUE_INVALID,
         "CKA_MODULUS_BITS too big or too small"},
        {"4097 bits", TokenPublic(4097), TokenPrivate(), CKR_ATTRIBUTE_VALUE_INVALID,
         "CKA_MODULUS_BITS too big or too small"},
        {"512 bits", TokenPublic(512), TokenPrivate(), CKR_OK, nullptr},
        {"4096 bits", TokenPublic(4096), TokenPrivate(), CKR_OK, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const int callsBefore = m_local.calls;
        // Created inside the loop so that a message is looked for only in the output of its own
        // case. Several cases share a return code, and the two size cases even share a text.
        TraceCapture trace;
        CK_OBJECT_HANDLE pub = 77, priv = 78;
        EXPECT_EQ(GenerateLocal(c.pub, c.priv, &pub, &priv), c.expected);
        // A refused template must never reach the token: the counter moves by one for an accepted
        // case and not at all otherwise.
        EXPECT_EQ(m_local.calls, callsBefore + (c.expected == CKR_OK ? 1 : 0));
        if (c.trace)
        {
            EXPECT_TRUE(trace.Contains(std::string("EngineKeyGenRsaLocal - ") + c.trace)) << trace.All();
            EXPECT_EQ(pub, 0u);
            EXPECT_EQ(priv, 0u);
        }
        else
        {
            // On success the token's handles come back as they are, without being replaced by
            // handles of software objects.
            EXPECT_EQ(pub, 0x10001u);
            EXPECT_EQ(priv, 0x10002u);
        }
    }
}

// The token receives the generation mechanism and complete RSA templates;
// the protection attributes of the private key are left to its key store.
TEST_F(KeyGenLocal, TokenGeneratesWithCompletedTemplates)
{
    const size_t before = AllObjects().size();
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(GenerateLocal(TokenPublic(2048), TokenPrivate(), &pub, &priv), CKR_OK);
    EXPECT_EQ(m_local.mechanism, CKM_RSA_PKCS_KEY_PAIR_GEN);
    CK_ULONG value = 0;
    // TokenPublic names neither class nor key type, so finding them here shows that the engine
    // added them. The && also keeps value from being judged when the attribute is absent, when it
    // might still hold the previous result.
    EXPECT_TRUE(m_local.publicSeen.GetUlong(CKA_CLASS, &value) && value == CKO_PUBLIC_KEY);
    EXPECT_TRUE(m_local.publicSeen.GetUlong(CKA_KEY_TYPE, &value) && value == CKK_RSA);
    EXPECT_TRUE(m_local.publicSeen.GetUlong(CKA_MODULUS_BITS, &value) && value == 2048);
    EXPECT_TRUE(m_local.publicSeen.Equals(CKA_PUBLIC_EXPONENT, kF4.data(), kF4.size()));
    EXPECT_TRUE(m_local.privateSeen.GetUlong(CKA_CLASS, &value) && value == CKO_PRIVATE_KEY);
    EXPECT_TRUE(m_local.privateSeen.GetUlong(CKA_KEY_TYPE, &value) && value == CKK_RSA);
    // TokenPrivate did supply both attributes, so their absence means the engine took them out.
    // The usage flag CKA_SIGN and CKA_TOKEN pass through, as the checks below show.
    EXPECT_FALSE(m_local.privateSeen.Has(CKA_EXTRACTABLE));
    EXPECT_FALSE(m_local.privateSeen.Has(CKA_SENSITIVE));
    bool flag = false;
    EXPECT_TRUE(m_local.privateSeen.GetFlag(CKA_SIGN, &flag) && flag);
    EXPECT_TRUE(m_local.privateSeen.GetFlag(CKA_TOKEN, &flag) && flag);
    // The token made the pair: no object was made in software.
    EXPECT_EQ(AllObjects().size(), before);
}

// Unless both templates ask for token objects the pair is made in software
// and works; the token is not asked.
TEST_F(KeyGenLocal, OtherTemplatesGenerateInSoftware)
{
    struct Case
    {
        const char* name;
        std::vector<Attribute> pub, priv;
    };
    // The two mixed cases set CKA_TOKEN in one template only, once on each side, so a test of just
    // one of the templates would send one of them to the token. They also need a session that may
    // create token objects.
    const Case cases[] = {
        {"session pair", RsaPublic(1024, "soft"), PrivateTemplate("soft")},
        {"public on token only", TokenPublic(1024), PrivateTemplate("half")},
        {"private on token only", RsaPublic(1024, "other"), PrivateTemplate("other", true)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        ASSERT_EQ(GenerateLocal(c.pub, c.priv, &pub, &priv), CKR_OK);
        // Checked without a base value: calls has to stay 0 over all three cases.
        EXPECT_EQ(m_local.calls, 0);
        ASSERT_NE(pub, 0u);
        ASSERT_NE(priv, 0u);
        EXPECT_EQ(ReadUlong(priv, CKA_CLASS), CKO_PRIVATE_KEY);
        Pkey key = RsaFromObject(pub);
        ASSERT_TRUE(key);
        const Bytes data = Text(c.name);
        EXPECT_TRUE(RsaVerifies(key.get(), data, SignHere(CKM_SHA256_RSA_PKCS, priv, data)));
    }
}

// A token failure comes back unchanged and hands out no handles, even when
// the token wrote some.
TEST_F(KeyGenLocal, TokenFailureGivesItsCodeAndNoHandles)
{
    m_local.failure = CKR_DEVICE_ERROR;
    TraceCapture trace;
    CK_OBJECT_HANDLE pub = 77, priv = 78;
    EXPECT_EQ(GenerateLocal(TokenPublic(1024), TokenPrivate(), &pub, &priv), CKR_DEVICE_ERROR);
    EXPECT_EQ(m_local.calls, 1);
    // The token wrote 0x10001 and 0x10002 before it failed, so zero here means that the engine
    // cleared the handles after the call, not merely before it.
    EXPECT_EQ(pub, 0u);
    EXPECT_EQ(priv, 0u);
    EXPECT_TRUE(trace.Contains("EngineKeyGenRsaLocal - Failed to generate key pair on token")) << trace.All();
}

TEST_F(KeyGenLocal, InitRefusesParametersAndActiveOperations)
{
    std::unique_ptr<CEngine> engine(CreateRsaLocalEngine(CKM_RSA_PKCS_KEY_PAIR_GEN, m_session, &m_local));
    ASSERT_TRUE(engine);
    uint8_t parameter[4] = {};
    CK_MECHANISM withParameter{CKM_RSA_PKCS_KEY_PAIR_GEN, parameter, sizeof parameter};
    {
        // This capture ends with the block, before the next one is created, which keeps the two
        // expected messages apart.
        TraceCapture trace;
        EXPECT_EQ(engine->InitOperation(CEngine::kGenerate, &withParameter, 0), CKR_MECHANISM_PARAM_INVALID);
        EXPECT_TRUE(trace.Contains("EngineKeyGenRsaLocal - No parameters for mechanism")) << trace.All();
    }
    std::unique_ptr<CEngine> second(CreateRsaLocalEngine(CKM_RSA_PKCS_KEY_PAIR_GEN, m_session, &m_local));
    CK_MECHANISM plain{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    // The first initialization has to succeed, since it is what makes the operation active. The
    // second, with the same valid arguments, is then refused for that state alone and not for its
    // parameters.
    ASSERT_EQ(second->InitOperation(CEngine::kGenerate, &plain, 0), CKR_OK);
    TraceCapture trace;
    EXPECT_EQ(second->InitOperation(CEngine::kGenerate, &plain, 0), CKR_OPERATION_ACTIVE);
    EXPECT_TRUE(trace.Contains("EngineKeyGenRsaLocal - Generic initialization failed")) << trace.All();
}

// Tokens without their own key store do not generate.
TEST_F(KeyGenLocal, RootTokenDoesNotGenerate)
{
    CToken root;
    CAttributes pub, priv;
    objtest::Fill(pub, TokenPublic(1024));
    objtest::Fill(priv, TokenPrivate());
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    TraceCapture trace;
    // Calls the base implementation directly, the one KeyGenToken overrides. The templates are
    // valid ones, so the refusal does not come from their content.
    EXPECT_EQ(root.GenerateKeyPair(CKM_RSA_PKCS_KEY_PAIR_GEN, pub, priv, &publicKey, &privateKey),
              CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_TRUE(trace.Contains("Token - GenerateKeyPair not supported")) << trace.All();
}

// ---- EC -----------------------------------------------------------------------------------

TEST_F(KeyGen, EcPairsAreUsableByOpenSsl)
{
    for (int nid : {NID_X9_62_prime256v1, NID_secp384r1, NID_secp521r1})
    {
        SCOPED_TRACE(OBJ_nid2sn(nid));
        // Bytes of one coordinate: 32, 48 and 66 for the three curves. P-521 gives 66 because 521
        // bits are rounded up to whole bytes.
        const size_t size = CurveBytes(nid);
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        ASSERT_EQ(Generate(CKM_EC_KEY_PAIR_GEN, EcPublic(nid, OBJ_nid2sn(nid)),
                           PrivateTemplate(OBJ_nid2sn(nid)), &pub, &priv),
                  CKR_OK);
        EXPECT_EQ(ReadUlong(priv, CKA_KEY_TYPE), CKK_EC);
        EXPECT_EQ(Read(priv, CKA_EC_PARAMS), CurveParams(nid));
        EXPECT_EQ(Read(priv, CKA_LOCAL), Flag(true));
        // The private value is stored at full width, with leading zeros kept. Without the padding,
        // about one P-256 key in 256 would be a byte short and this check would fail now and then.
        EXPECT_EQ(Read(priv, CKA_VALUE).size(), size);

        // CKA_EC_POINT: OCTET STRING { 04 || X || Y }.
        const Bytes point = Read(pub, CKA_EC_POINT);
        ASSERT_FALSE(point.empty());
        // Counts from the end because the DER header varies: the point has 65, 97 or 133 bytes,
        // and a length above 127 needs the long form, so P-521 has a header of three bytes (04 81
        // 85) where the others have two.
        const Bytes contents(point.end() - (2 * size + 1), point.end());
        EXPECT_EQ(point, OctetString(contents));
        EXPECT_EQ(contents[0], 0x04);
        // A separate pointer, because d2i moves it past the bytes it has read. Decoding with
        // OpenSSL confirms the encoding independently of the OctetString helper used above.
        const unsigned char* p = point.data();
        ASN1_OCTET_STRING* decoded = d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(point.size()));
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(Bytes(ASN1_STRING_get0_data(decoded),
                        ASN1_STRING_get0_data(decoded) + ASN1_STRING_length(decoded)),
                  contents);
        // Only after the comparison: ASN1_STRING_get0_data returns a pointer into the decoded
        // object, not a copy.
        ASN1_OCTET_STRING_free(decoded);

        Pkey key = EcPublicKey(nid, contents);
        ASSERT_TRUE(key);
        const Bytes data = Text("signed with a generated EC key");
        const Bytes signature = SignHere(CKM_ECDSA_SHA256, priv, data);
        // The module returns r and s side by side, each at full width, so 64, 96 or 132 bytes.
        // OpenSSL expects a DER sequence of the two integers, which is why RawToDer comes before
        // the verification.
        ASSERT_EQ(signature.size(), 2 * size);
        EXPECT_TRUE(OpenSslVerify(key.get(), EVP_sha256(), data, RawToDer(signature)));
    }
}

// Key pairs without identifiers (or sharing one) each sign with their own
// curve and key: the partner of a private key is never another pair's key.
TEST_F(KeyGen, PairsWithoutIdentifiersSignWithTheirOwnKeys)
{
    auto withoutId = [](std::vector<Attribute> list)
    {
        std::erase_if(list, [](const Attribute& a) { return a.first == CKA_ID; });
        return list;
    };
    // The RSA pair is made first and stays in the session, so a search for the partner of an EC
    // key that relied on CKA_ID alone could also come across a key of another type.
    CK_OBJECT_HANDLE rsaPub = 0, rsaPriv = 0;
    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, withoutId(RsaPublic(1024)), withoutId(PrivateTemplate("")),
                       &rsaPub, &rsaPriv),
              CKR_OK);
    struct Pair
    {
        int nid;
        CK_OBJECT_HANDLE pub = 0, priv = 0;
    };
    // Both pairs exist before anything is signed, so each private key has a wrong candidate beside
    // it. The curves differ in size on purpose: a P-384 key paired with the P-256 one would show
    // in the signature length, 64 in place of 96, before any verification.
    Pair pairs[] = {{NID_secp384r1}, {NID_X9_62_prime256v1}};
    for (Pair& pair : pairs)
        ASSERT_EQ(Generate(CKM_EC_KEY_PAIR_GEN, withoutId(EcPublic(pair.nid, "")),
                           withoutId(PrivateTemplate("")), &pair.pub, &pair.priv),
                  CKR_OK);
    const Bytes data = Text("signed without an identifier");
    for (const Pair& pair : pairs)
    {
        SCOPED_TRACE(OBJ_nid2sn(pair.nid));
        const size_t size = CurveBytes(pair.nid);
        const Bytes point = Read(pair.pub, CKA_EC_POINT);
        // Guards the iterator arithmetic below, which steps back 2 * size + 1 bytes from the end,
        // for example 97 for P-384.
        ASSERT_GE(point.size(), 2 * size + 1);
        Pkey key = EcPublicKey(pair.nid, Bytes(point.end() - (2 * size + 1), point.end()));
        ASSERT_TRUE(key);
        const Bytes signature = SignHere(CKM_ECDSA_SHA256, pair.priv, data);
        ASSERT_EQ(signature.size(), 2 * size);
        EXPECT_TRUE(OpenSslVerify(key.get(), EVP_sha256(), data, RawToDer(signature)));
    }
    Pkey rsa = RsaFromObject(rsaPub);
    ASSERT_TRUE(rsa);
    EXPECT_TRUE(RsaVerifies(rsa.get(), data, SignHere(CKM_SHA256_RSA_PKCS, rsaPriv, data)));
}

TEST_F(KeyGen, P256PointHasSixtySevenBytes)
{
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(
        Generate(CKM_EC_KEY_PAIR_GEN, EcPublic(NID_X9_62_prime256v1, "p"), PrivateTemplate("p"), &pub, &priv),
        CKR_OK);
    const Bytes point = Read(pub, CKA_EC_POINT);
    // 67 = 2 header bytes + 1 format byte + 2 * 32 coordinate bytes. The first three bytes are
    // thus the OCTET STRING tag 04, the length 0x41 = 65, and the marker 04 of an uncompressed
    // point; the two 04 mean different things.
    ASSERT_EQ(point.size(), 67u);
    EXPECT_EQ(Bytes(point.begin(), point.begin() + 3), (Bytes{0x04, 0x41, 0x04}));
}

TEST_F(KeyGen, EcParameterRules)
{
    struct Case
    {
        const char* name;
        Bytes params; // empty: no CKA_EC_PARAMS
        CK_RV expected;
    };
    // An absent attribute and an unusable one give different codes. The last three cases share
    // one: a real curve that is not offered, an object identifier of length zero, and a
    // well-formed value with the OCTET STRING tag 04 where an identifier has 06.
    const Case cases[] = {
        {"missing", {}, CKR_TEMPLATE_INCOMPLETE},
        {"secp256k1 is not in the table", CurveParams(NID_secp256k1), kEccCurveUnsupported},
        {"two bytes", {0x06, 0x00}, kEccCurveUnsupported},
        {"not an identifier", {0x04, 0x03, 0x01, 0x02, 0x03}, kEccCurveUnsupported},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<Attribute> pub = {{CKA_TOKEN, Flag(false)}};
        if (!c.params.empty())
            pub.push_back({CKA_EC_PARAMS, c.params});
        CK_OBJECT_HANDLE h1 = 5, h2 = 6;
        EXPECT_EQ(Generate(CKM_EC_KEY_PAIR_GEN, pub, PrivateTemplate("x"), &h1, &h2), c.expected);
        EXPECT_EQ(h1, 0u);
        EXPECT_EQ(h2, 0u);
    }
    CK_OBJECT_HANDLE h1 = 0, h2 = 0;
    // The curve is one that EcPairsAreUsableByOpenSsl generates successfully, so the RSA key type
    // is the only reason left for the refusal.
    EXPECT_EQ(Generate(CKM_EC_KEY_PAIR_GEN,
                       {{CKA_EC_PARAMS, CurveParams(NID_X9_62_prime256v1)}, {CKA_KEY_TYPE, Ulong(CKK_RSA)}},
                       PrivateTemplate("y"), &h1, &h2),
              CKR_TEMPLATE_INCONSISTENT);
}

// A generation whose public object cannot be made (a token object asked of
// a read-only session) hands out no handles, not even those of the pair
// made before, and removes the private object it made.
TEST_F(KeyGen, FailedGenerationReturnsNoHandles)
{
    // CKF_RW_SESSION is left out. Such a session may still create session objects, which is why
    // the good pair works, but not token objects.
    Session* readOnly = OpenSession(CKF_SERIAL_SESSION);
    ASSERT_NE(readOnly, nullptr);
    struct Case
    {
        CK_MECHANISM_TYPE type;
        std::vector<Attribute> good, bad;
    };
    std::vector<Attribute> rsaBad = RsaPublic(1024, "bad");
    // Added at the end before the old entry is erased. The erase still hits index 2, since
    // appending does not move earlier entries, and the template ends with a single CKA_TOKEN, set
    // to true.
    rsaBad.push_back({CKA_TOKEN, Flag(true)});
    rsaBad.erase(rsaBad.begin() + 2); // the CKA_TOKEN false
    const Case cases[] = {
        {CKM_RSA_PKCS_KEY_PAIR_GEN, RsaPublic(1024, "good"), rsaBad},
        {CKM_EC_KEY_PAIR_GEN, EcPublic(NID_X9_62_prime256v1, "good"),
         EcPublic(NID_X9_62_prime256v1, "bad", true)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.type);
        // Declared once for both generations, so the failing call starts with the live handles of
        // the good pair. Were they left in place, a caller could take the old pair for the new
        // one.
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        ASSERT_EQ(Generate(c.type, c.good, PrivateTemplate("good"), &pub, &priv, readOnly), CKR_OK);
        ASSERT_NE(pub, 0u);
        // Taken after the good pair was made. Comparing the whole list of handles, not just its
        // length, also shows that the good pair survived the clean-up of the failed one.
        const std::vector<CK_OBJECT_HANDLE> before = AllObjects(readOnly);
        TraceCapture trace;
        // The private template asks for a session object and can be fulfilled; only the public one
        // cannot. The exact code is left open, and the trace message below pins down the step that
        // failed.
        EXPECT_NE(Generate(c.type, c.bad, PrivateTemplate("bad"), &pub, &priv, readOnly), CKR_OK);
        EXPECT_TRUE(trace.Contains("Failed to create public key")) << trace.All();
        EXPECT_EQ(pub, 0u);
        EXPECT_EQ(priv, 0u);
        EXPECT_EQ(AllObjects(readOnly), before);
    }
}

// The card variant's look-up of a pair already on the token: by CKA_ID,
// public handle first; nothing for an unknown CKA_ID.
TEST_F(KeyGen, FindExistingKeyPairByIdOnTheToken)
{
    std::vector<Attribute> pubTemplate = RsaPublic(512, "kept");
    // Overwrites the CKA_TOKEN entry in place, relying on its position in RsaPublic.
    pubTemplate[2] = {CKA_TOKEN, Flag(true)};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, pubTemplate, PrivateTemplate("kept", true), &pub, &priv),
              CKR_OK);
    // The class itself and not the factory's CEngine pointer, for its FindExistingKeyPair. No
    // InitOperation is needed for the look-up.
    CEngineKeyGenRsa engine(m_session);
    CAttributes search;
    // The search names the public class, yet the call has to return the private handle too; the
    // two objects are tied together by the shared CKA_ID.
    objtest::Fill(search, {{CKA_CLASS, Ulong(CKO_PUBLIC_KEY)}, {CKA_ID, Text("kept")}});
    CK_OBJECT_HANDLE foundPublic = 1, foundPrivate = 1;
    ASSERT_EQ(engine.FindExistingKeyPair(search, &foundPublic, &foundPrivate), CKR_OK);
    EXPECT_EQ(foundPublic, pub);
    EXPECT_EQ(foundPrivate, priv);
    CAttributes unknown;
    objtest::Fill(unknown, {{CKA_CLASS, Ulong(CKO_PUBLIC_KEY)}, {CKA_ID, Text("nothing")}});
    // The handles still hold the pair found above, so the zeros expected next show that an
    // unsuccessful look-up clears them.
    EXPECT_EQ(engine.FindExistingKeyPair(unknown, &foundPublic, &foundPrivate), CKR_FUNCTION_FAILED);
    EXPECT_EQ(foundPublic, 0u);
    EXPECT_EQ(foundPrivate, 0u);
}

// The self-test's generation makes no objects.
TEST_F(KeyGen, SelfTestGeneratesWithoutObjects)
{
    const size_t before = AllObjects().size();
    EXPECT_TRUE(RsaKeyGenSelfTest());
    EXPECT_EQ(AllObjects().size(), before);
}

// ---- Random helpers ---------------------------------------------------------------------

TEST(RandomString, ModesKeepOnlyTheirBytes)
{
    struct Case
    {
        int mode;
        bool (*allowed)(uint8_t);
    };
    // Modes are bits that can be combined: the last case allows the union of two sets. The lambdas
    // capture nothing, which lets them convert to the plain function pointer in Case.
    const Case cases[] = {
        {kRandomNonZero, [](uint8_t b) { return b != 0; }},
        {kRandomDigits, [](uint8_t b) { return b >= '0' && b <= '9'; }},
        {kRandomUpper, [](uint8_t b) { return b >= 'A' && b <= 'Z'; }},
        {kRandomUpper | kRandomLower,
         [](uint8_t b) { return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'); }},
    };
    for (const Case& c : cases)
    {
        // Filled with zeros, which every predicate in the table rejects, so a byte the generator
        // left unwritten fails the test as well.
        Bytes out(2048, 0);
        ASSERT_EQ(GenerateRandomString(c.mode, out.data(), out.size()), CKR_OK);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), c.allowed)) << c.mode;
    }
    // Every byte value may come in the byte mode: zeros among 4096 bytes.
    Bytes any(4096, 0xAA);
    // The buffer starts as 0xAA, so any zero found was written by the generator. About 4096 / 256
    // = 16 are expected; the chance of none at all is roughly one in ten million.
    ASSERT_EQ(GenerateRandomString(kRandomAnyByte, any.data(), any.size()), CKR_OK);
    EXPECT_NE(std::count(any.begin(), any.end(), 0), 0);
    EXPECT_NE(any, Bytes(4096, 0xAA));
}

TEST(RandomString, DigitStringsEndInALuhnCheckDigit)
{
    // An independent Luhn check: from the right, every second digit doubled.
    auto luhn = [](const Bytes& d)
    {
        int sum = 0;
        for (size_t i = 0; i < d.size(); ++i)
        {
            // i counts from the right, so i = 0 is the check digit and is not doubled. A doubled
            // value above 9 is replaced by its digit sum through subtracting 9: 8 becomes 16, then
            // 7.
            int v = d[d.size() - 1 - i] - '0';
            if (i % 2 == 1)
                v = v * 2 > 9 ? v * 2 - 9 : v * 2;
            sum += v;
        }
        return sum % 10 == 0;
    };
    // Anchors the local check on a known number before it judges generated ones. From the right
    // the terms are 3+2+7+7+9+6+7+4+9+9+7 = 70, divisible by 10. With 0 as the last digit the sum
    // is 67, which LuhnValid has to refuse.
    EXPECT_TRUE(luhn(Text("79927398713")));
    EXPECT_TRUE(LuhnValid(Text("79927398713").data(), 11));
    EXPECT_FALSE(LuhnValid(Text("79927398710").data(), 11));
    // A random last digit would satisfy the check one time in ten, so a single string would prove
    // little; fifty in a row rule out chance.
    for (int round = 0; round < 50; ++round)
    {
        Bytes pin(10, 0);
        ASSERT_EQ(GenerateRandomString(kRandomDigits, pin.data(), pin.size()), CKR_OK);
        EXPECT_TRUE(luhn(pin)) << std::string(pin.begin(), pin.end());
    }
}

TEST(RandomString, DistributionTraceWritesSixteenLines)
{
    TraceCapture trace;
    EXPECT_TRUE(RandomDistributionTrace());
    const std::string all = trace.All();
    size_t lines = 0;
    // Counts the prefix, one for each trace line. The search resumes one character after the last
    // hit, as starting at the hit itself would find it again without end.
    for (size_t at = all.find("Random - "); at != std::string::npos; at = all.find("Random - ", at + 1))
        ++lines;
    EXPECT_EQ(lines, 16u);
    // Each value is seen about 1024 times: percentages near 100.
    EXPECT_NE(all.find("(0"), std::string::npos);
}

} // namespace
