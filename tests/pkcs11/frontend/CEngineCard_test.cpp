// The card engines driven on a session whose token records what reaches
// it (mechanism, key, input block, parameters, templates) and answers with
// libcrypto on the key it is given, or with a scripted failure: which
// blocks and mechanisms the card gets for RSA PKCS#1 v1.5, PSS, OAEP and
// raw signatures and decryption, ECDSA and ECDH, RSA and EC key-pair
// generation; software keys never reach the card; failures of the card are
// passed on; a failed generation never hands out a pair that was there
// before.  Results are checked with libcrypto.
#include "pkcs11/frontend/CEngineCard.h"

#include "pkcs11/frontend/CryptoKi.h"
#include "pkcs11/frontend/EccEngineSupport.h"
#include "pkcs11/frontend/ModuleFixture.h"
#include "pkcs11/frontend/Session.h"
#include "pkcs11/frontend/SessionTestSupport.h"
#include "pkcs11/frontend/Slot.h"
#include "pkcs11/objects/CStoreObject.h"
#include "pkcs11/objects/ObjectTestSupport.h"
#include "pkcs11/tokens/CTokenVSC.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

namespace
{

using namespace objtest;
using ecctest::Hash;

// Runs the engines that CreateCardEngine makes on a session whose token is a CardToken. A test
// sets up the token, starts an engine on a key and passes data; what the engine hands to the card
// arrives in a method of CardToken, which records a Call and then answers. Engines query the token
// while they start and work, so its fields are set beforehand and the calls cleared between
// rounds. Objects, token and checks share one RSA key, so libcrypto can verify results whichever
// side did the padding. Buffers offer their capacity as room and return their length as result.
CBuffer In(const Bytes& bytes)
{
    CBuffer buffer;
    buffer.Assign(bytes.data(), bytes.size());
    return buffer;
}

// An output buffer offering room bytes, as the exports pass one.
CBuffer Out(uint64_t room)
{
    CBuffer buffer;
    buffer.Reserve(room);
    return buffer;
}

Bytes Content(const CBuffer& buffer)
{
    // An empty buffer may have no data pointer, so no range is built from it.
    return buffer.length ? Bytes(buffer.data, buffer.data + buffer.length) : Bytes();
}

// ---- libcrypto --------------------------------------------------------------------------

EVP_PKEY* RsaKey()
{
    // Made once at first use and shared by all tests, as generating a key is slow. Callers only
    // borrow the pointer. Its 1024 bits are the reason for the 128-byte blocks used throughout.
    static std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_RSA_gen(1024), EVP_PKEY_free);
    return key.get();
}

Bytes Component(EVP_PKEY* key, const char* name)
{
    BIGNUM* bn = nullptr;
    // The number pointer starts as null, so libcrypto allocates the number and this function frees
    // it.
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1);
    // The value has the shortest length, with no leading zero bytes.
    Bytes out(BN_num_bytes(bn));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// How an RSA operation of libcrypto pads.
struct RsaPad
{
    // The defaults mean PKCS#1 v1.5 without a digest, so RsaPad{} pads the input exactly as given.
    int padding = RSA_PKCS1_PADDING;
    const EVP_MD* md = nullptr; // signature digest, PSS or OAEP hash
    int salt = 0;
    Bytes label;
};

// Expects a context whose operation has been initialized, because libcrypto refuses these settings
// before that.
void Configure(EVP_PKEY_CTX* ctx, const RsaPad& p, bool signature)
{
    // The padding comes first, since the salt length, the OAEP digest and the label are accepted
    // only under their own padding.
    EVP_PKEY_CTX_set_rsa_padding(ctx, p.padding);
    // A digest makes libcrypto add the DigestInfo in PKCS#1 v1.5 signatures. Without one the input
    // is padded as it stands.
    if (signature && p.md)
        EVP_PKEY_CTX_set_signature_md(ctx, p.md);
    if (p.padding == RSA_PKCS1_PSS_PADDING)
    {
        EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, p.salt);
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, p.md);
    }
    if (p.padding == RSA_PKCS1_OAEP_PADDING)
    {
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx, p.md);
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, p.md);
        // The context takes ownership of the label and frees it later, so it is given a copy made
        // by libcrypto's allocator.
        if (!p.label.empty())
            EVP_PKEY_CTX_set0_rsa_oaep_label(
                ctx, static_cast<unsigned char*>(OPENSSL_memdup(p.label.data(), p.label.size())),
                (int)p.label.size());
    }
}

enum class Op
{
    Sign,
    Decrypt,
    Encrypt
};

// A sign, decrypt or encrypt of libcrypto; empty when it refuses.
Bytes Ossl(Op op, const RsaPad& p, const Bytes& in)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(RsaKey(), nullptr);
    const int init = op == Op::Sign      ? EVP_PKEY_sign_init(ctx)
                     : op == Op::Decrypt ? EVP_PKEY_decrypt_init(ctx)
                                         : EVP_PKEY_encrypt_init(ctx);
    EXPECT_EQ(init, 1);
    Configure(ctx, p, op == Op::Sign);
    // Plenty of room: with this key a result has at most 128 bytes.
    Bytes out(512);
    size_t length = out.size();
    const int rv = op == Op::Sign      ? EVP_PKEY_sign(ctx, out.data(), &length, in.data(), in.size())
                   : op == Op::Decrypt ? EVP_PKEY_decrypt(ctx, out.data(), &length, in.data(), in.size())
                                       : EVP_PKEY_encrypt(ctx, out.data(), &length, in.data(), in.size());
    EVP_PKEY_CTX_free(ctx);
    // A refusal shows as an empty result, which the token turns into CKR_FUNCTION_FAILED.
    out.resize(rv == 1 ? length : 0);
    return out;
}

// The second argument is what was padded, not the message: a finished digest, or the plain data
// when no digest is set.
bool OsslVerify(const RsaPad& p, const Bytes& hash, const Bytes& signature)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(RsaKey(), nullptr);
    EXPECT_EQ(EVP_PKEY_verify_init(ctx), 1);
    Configure(ctx, p, true);
    const int rv = EVP_PKEY_verify(ctx, signature.data(), signature.size(), hash.data(), hash.size());
    EVP_PKEY_CTX_free(ctx);
    return rv == 1;
}

RsaPad Raw()
{
    RsaPad p;
    // Without padding the input must be a full block of 128 bytes whose value is below the
    // modulus.
    p.padding = RSA_NO_PADDING;
    return p;
}

// ---- the card token ------------------------------------------------------------------------

struct Call
{
    std::string operation;
    CK_OBJECT_HANDLE key = 0;
    CK_MECHANISM_TYPE mechanism = 0;
    Bytes input;
    // A plain copy of the parameter structure. Pointers inside it are copied but not followed, so
    // they are not to be used after the call.
    Bytes parameter;
};

// The session token acting as a card: it serves the mechanisms it is told,
// records every key operation and answers with libcrypto on the RSA key or
// the EC key it is given, or with the failure it is told.
class CardToken : public CTokenVSC
{
public:
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) override
    {
        // Each question is noted, even one that is refused, so a test can prove that the card was
        // not even asked.
        asked.push_back(type);
        *info = {512, 4096, 0};
        return served.count(type) ? CKR_OK : CKR_MECHANISM_INVALID;
    }
    bool TestFeature(uint64_t mask) override { return (features & mask) != 0; }

    CK_RV Sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& input,
               CBuffer& output) override
    {
        // The form without parameters goes through the other one, so both leave the same kind of
        // record.
        CK_MECHANISM m{mechanism, nullptr, 0};
        return Sign(key, m, input, output);
    }
    CK_RV Sign(CK_OBJECT_HANDLE key, const CK_MECHANISM& m, const CBuffer& input, CBuffer& output) override
    {
        // Recorded before the scripted failure is looked at, so a failing call still counts as
        // having reached the card.
        Record("sign", key, m, input);
        if (failure != CKR_OK)
            return failure;
        Bytes result;
        // Only the mechanism decides here, not the served set: a card that announces nothing still
        // answers CKM_RSA_PKCS.
        if (m.mechanism == CKM_RSA_X_509)
            result = Ossl(Op::Sign, Raw(), Content(input));
        else if (m.mechanism == CKM_RSA_PKCS)
            result = Ossl(Op::Sign, RsaPad{}, Content(input));
        else if (m.mechanism == CKM_RSA_PKCS_PSS && m.ulParameterLen == sizeof(CK_RSA_PKCS_PSS_PARAMS))
        {
            // The length was compared with the structure before this cast, so a call without
            // parameters does not get here.
            const auto* params = static_cast<const CK_RSA_PKCS_PSS_PARAMS*>(m.pParameter);
            RsaPad p;
            p.padding = RSA_PKCS1_PSS_PADDING;
            p.md = OpenSslMd(params->hashAlg);
            p.salt = (int)params->sLen;
            result = Ossl(Op::Sign, p, Content(input));
        }
        else if (m.mechanism == CKM_ECDSA && ecKey)
            result = ecctest::DerToRaw(ecctest::OpenSslSign(ecKey, nullptr, Content(input)), ecBytes);
        else
            return CKR_MECHANISM_INVALID;
        return Answer(result, output);
    }
    CK_RV Decrypt(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& input,
                  CBuffer& output) override
    {
        // Forwards with an empty parameter, as the short form of Sign does.
        CK_MECHANISM m{mechanism, nullptr, 0};
        return Decrypt(key, m, input, output);
    }
    CK_RV Decrypt(CK_OBJECT_HANDLE key, const CK_MECHANISM& m, const CBuffer& input, CBuffer& output) override
    {
        Record("decrypt", key, m, input);
        if (failure != CKR_OK)
            return failure;
        Bytes result;
        if (m.mechanism == CKM_RSA_X_509)
            result = Ossl(Op::Decrypt, Raw(), Content(input));
        else if (m.mechanism == CKM_RSA_PKCS)
            result = Ossl(Op::Decrypt, RsaPad{}, Content(input));
        else if (m.mechanism == CKM_RSA_PKCS_OAEP && m.ulParameterLen == sizeof(CK_RSA_PKCS_OAEP_PARAMS))
        {
            const auto* params = static_cast<const CK_RSA_PKCS_OAEP_PARAMS*>(m.pParameter);
            RsaPad p;
            p.padding = RSA_PKCS1_OAEP_PADDING;
            p.md = OpenSslMd(params->hashAlg);
            const auto* label = static_cast<const uint8_t*>(params->pSourceData);
            // Copied into the padding settings, since Configure makes its own copy for the context
            // from there.
            p.label.assign(label, label + params->ulSourceDataLen);
            result = Ossl(Op::Decrypt, p, Content(input));
        }
        else if (m.mechanism == CKM_DES3_CBC_PAD)
            return Des3(false, m, input, output);
        else
            return CKR_MECHANISM_INVALID;
        return Answer(result, output);
    }
    CK_RV Encrypt(CK_OBJECT_HANDLE key, const CK_MECHANISM& m, const CBuffer& input, CBuffer& output) override
    {
        Record("encrypt", key, m, input);
        if (failure != CKR_OK)
            return failure;
        return m.mechanism == CKM_DES3_CBC_PAD ? Des3(true, m, input, output) : CKR_MECHANISM_INVALID;
    }
    CK_RV DeriveKey(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& peer,
                    CBuffer& output) override
    {
        Record("derive", key, CK_MECHANISM{mechanism, nullptr, 0}, peer);
        // The peer's point is only recorded. The answer is whatever the test has put in
        // sharedPoint, so its length can be varied.
        return failure != CKR_OK ? failure : Answer(sharedPoint, output);
    }
    CK_RV GenerateKeyPair(CK_MECHANISM_TYPE mechanism, CAttributes& publicPattern,
                          CAttributes& privatePattern, CK_OBJECT_HANDLE* publicKey,
                          CK_OBJECT_HANDLE* privateKey) override
    {
        calls.push_back({"generate", 0, mechanism, {}, {}});
        // Copies are kept because the templates belong to the engine and may be gone when the test
        // looks at them.
        EXPECT_EQ(publicSeen.CopyFrom(publicPattern, true), CKR_OK);
        EXPECT_EQ(privateSeen.CopyFrom(privatePattern, true), CKR_OK);
        // Runs even when a failure is scripted, which allows for a card that reports an error but
        // has made the pair.
        if (makePair)
            makePair();
        // A careless card scribbles on the handles even when it fails.
        *publicKey = 0x7001;
        *privateKey = 0x7002;
        // Success and failure leave the same handles behind, so an engine that fails has to clear
        // them for its caller.
        return failure;
    }

    // What the card says it can do. Only GetMechanismInfo looks at this set; the operations
    // themselves do not enforce it.
    std::set<CK_MECHANISM_TYPE> served;
    std::vector<CK_MECHANISM_TYPE> asked;
    // Bit mask that TestFeature compares with; one common bit is enough for a yes.
    uint64_t features = 0;
    // With CKR_OK the key operations are computed; any other value is returned in their place once
    // the call has been recorded.
    CK_RV failure = CKR_OK;
    // Borrowed from the test, which must keep the key alive while the token can be called.
    EVP_PKEY* ecKey = nullptr;
    // Length of r and of s in a raw signature, 32 for P-256.
    size_t ecBytes = 0;
    Bytes sharedPoint;
    Bytes desKey;                   // the card's triple-DES key
    std::function<void()> makePair; // what the card leaves behind during a generation
    std::vector<Call> calls;
    CAttributes publicSeen, privateSeen;

private:
    // Triple-DES CBC with PKCS#5 padding, with the IV the card was given.
    CK_RV Des3(bool encrypt, const CK_MECHANISM& m, const CBuffer& input, CBuffer& output)
    {
        // The IV must be one block of 8 bytes; this is checked before the pointer is used.
        if (m.ulParameterLen != 8 || !m.pParameter)
            return CKR_MECHANISM_PARAM_INVALID;
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_CipherInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, desKey.data(),
                          static_cast<const uint8_t*>(m.pParameter), encrypt ? 1 : 0);
        // Padding adds at most 8 bytes, so 16 more than the input is enough in both directions.
        Bytes out(input.length + 16);
        int length = 0, tail = 0;
        const bool ok = EVP_CipherUpdate(ctx, out.data(), &length, input.data, (int)input.length) == 1 &&
                        EVP_CipherFinal_ex(ctx, out.data() + length, &tail) == 1;
        EVP_CIPHER_CTX_free(ctx);
        // When decrypting, wrong padding shows up in the final step and comes out as this code.
        if (!ok)
            return CKR_ENCRYPTED_DATA_INVALID;
        out.resize(length + tail);
        return Answer(out, output);
    }
    void Record(const char* operation, CK_OBJECT_HANDLE key, const CK_MECHANISM& m, const CBuffer& input)
    {
        const auto* parameter = static_cast<const uint8_t*>(m.pParameter);
        // Input and parameters are copied now, because the engine's buffers need not outlive the
        // call.
        calls.push_back({operation, key, m.mechanism, Content(input),
                         parameter ? Bytes(parameter, parameter + m.ulParameterLen) : Bytes()});
    }
    static CK_RV Answer(const Bytes& result, CBuffer& output)
    {
        // An empty result means that libcrypto refused the operation.
        if (result.empty())
            return CKR_FUNCTION_FAILED;
        // The room offered is the capacity of the buffer; its length is set only by a successful
        // answer.
        if (output.capacity < result.size())
            return CKR_BUFFER_TOO_SMALL;
        return output.Assign(result.data(), result.size());
    }
};

// ---- fixture -------------------------------------------------------------------------------

class CardEngine : public TokenSessionTest<CardToken>
{
protected:
    // The RSA pair as a card holds it (a token object whose private key is
    // not extractable and has no private values), or as software keys.
    KeyPair RsaPair(bool card, const std::string& id = "card")
    {
        EVP_PKEY* key = RsaKey();
        const Bytes n = Component(key, OSSL_PKEY_PARAM_RSA_N), e = Component(key, OSSL_PKEY_PARAM_RSA_E);
        KeyPair pair;
        // Both halves carry the same CKA_ID, which ties them together as a pair.
        pair.publicKey = Create({{CKA_CLASS, Ulong(CKO_PUBLIC_KEY)},
                                 {CKA_KEY_TYPE, Ulong(CKK_RSA)},
                                 {CKA_TOKEN, Flag(true)},
                                 {CKA_PRIVATE, Flag(false)},
                                 {CKA_ID, Text(id)},
                                 {CKA_VERIFY, Flag(true)},
                                 {CKA_ENCRYPT, Flag(true)},
                                 {CKA_MODULUS, n},
                                 {CKA_PUBLIC_EXPONENT, e}});
        // The two kinds differ in CKA_EXTRACTABLE and, below, in the private values. The software
        // tests rely on both together.
        std::vector<Attribute> priv = {{CKA_CLASS, Ulong(CKO_PRIVATE_KEY)},
                                       {CKA_KEY_TYPE, Ulong(CKK_RSA)},
                                       {CKA_TOKEN, Flag(true)},
                                       {CKA_PRIVATE, Flag(false)},
                                       {CKA_ID, Text(id)},
                                       {CKA_SENSITIVE, Flag(true)},
                                       {CKA_EXTRACTABLE, Flag(!card)},
                                       {CKA_DECRYPT, Flag(true)},
                                       {CKA_SIGN, Flag(true)},
                                       {CKA_SIGN_RECOVER, Flag(true)},
                                       {CKA_MODULUS, n},
                                       {CKA_PUBLIC_EXPONENT, e}};
        // With these values the module can compute by itself. Without them only the card can use
        // the key.
        if (!card)
        {
            priv.push_back({CKA_PRIVATE_EXPONENT, Component(key, OSSL_PKEY_PARAM_RSA_D)});
            priv.push_back({CKA_PRIME_1, Component(key, OSSL_PKEY_PARAM_RSA_FACTOR1)});
            priv.push_back({CKA_PRIME_2, Component(key, OSSL_PKEY_PARAM_RSA_FACTOR2)});
            priv.push_back({CKA_EXPONENT_1, Component(key, OSSL_PKEY_PARAM_RSA_EXPONENT1)});
            priv.push_back({CKA_EXPONENT_2, Component(key, OSSL_PKEY_PARAM_RSA_EXPONENT2)});
            priv.push_back({CKA_COEFFICIENT, Component(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)});
        }
        pair.privateKey = Create(priv);
        return pair;
    }

    // For operations whose start must succeed; a test that expects a refusal calls InitOperation
    // itself. The result is null when the factory has no card engine for the mechanism.
    std::unique_ptr<CEngine> Start(CK_MECHANISM_TYPE type, uint32_t operation, CK_OBJECT_HANDLE key,
                                   const void* parameter = nullptr, CK_ULONG parameterLength = 0)
    {
        std::unique_ptr<CEngine> engine(CreateCardEngine(type, m_session.get(), m_token));
        EXPECT_NE(engine, nullptr) << std::hex << type;
        if (!engine)
            return nullptr;
        CK_MECHANISM mechanism{type, const_cast<void*>(parameter), parameterLength};
        // Collects the trace during the start, so a failed check can print why the engine refused.
        TraceCapture trace;
        EXPECT_EQ(engine->InitOperation(operation, &mechanism, key), CKR_OK)
            << std::hex << type << trace.All();
        return engine;
    }
};

// Put before a 32-byte SHA-256 digest it gives the 51-byte DigestInfo that PKCS#1 v1.5 signs.
const Bytes kSha256Prefix = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                             0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The PKCS#1 v1.5 signature block of the content for a 128-byte modulus.
Bytes Pkcs1Block(const Bytes& content)
{
    Bytes block = {0x00, 0x01};
    // Fills with FF up to the place of the separator. For a 51-byte DigestInfo that is 00 01 and
    // 74 bytes of FF, then 00, then the content: 128 in all. At least 8 filler bytes are required,
    // so the content may have at most 117 bytes.
    block.resize(128 - content.size() - 1, 0xFF);
    block.push_back(0x00);
    return Concat(block, content);
}

Bytes Message(size_t length)
{
    Bytes m(length);
    // The bytes depend only on their position, so a shorter message is the beginning of a longer
    // one. The ECDH test counts on this.
    for (size_t i = 0; i < length; ++i)
        m[i] = static_cast<uint8_t>(i * 7 + 3);
    return m;
}

// ---- RSA signatures --------------------------------------------------------------------------

TEST_F(CardEngine, RsaSignaturesHandTheCardTheBlockItsPaddingNeeds)
{
    const KeyPair pair = RsaPair(true);
    const Bytes message = Message(100);
    const Bytes digest = Hash(EVP_sha256(), message);
    const Bytes digestInfo = Concat(kSha256Prefix, digest);
    struct Case
    {
        const char* name;
        CK_MECHANISM_TYPE type;
        std::set<CK_MECHANISM_TYPE> served;
        CK_MECHANISM_TYPE toCard;
        Bytes input;    // the block the card must get; empty: checked by the signature only
        RsaPad verify;  // how libcrypto checks the signature
        Bytes verified; // over what
    };
    RsaPad sha256;
    sha256.md = EVP_sha256();
    RsaPad pss;
    pss.padding = RSA_PKCS1_PSS_PADDING;
    pss.md = EVP_sha256();
    pss.salt = 32;
    // The served set decides who pads. With raw RSA on offer the engine builds the PKCS#1 block
    // itself, and with nothing on offer it sends CKM_RSA_PKCS. For PSS it prefers the card's own
    // PSS even when raw RSA is there too, and pads itself only when raw RSA is all there is.
    const std::vector<Case> cases = {
        {"hash, card does raw RSA",
         CKM_SHA256_RSA_PKCS,
         {CKM_RSA_X_509},
         CKM_RSA_X_509,
         Pkcs1Block(digestInfo),
         sha256,
         digest},
        {"hash, card pads", CKM_SHA256_RSA_PKCS, {}, CKM_RSA_PKCS, digestInfo, sha256, digest},
        {"plain, card does raw RSA",
         CKM_RSA_PKCS,
         {CKM_RSA_X_509},
         CKM_RSA_X_509,
         Pkcs1Block(message),
         RsaPad{},
         message},
        {"plain, card pads", CKM_RSA_PKCS, {CKM_RSA_PKCS}, CKM_RSA_PKCS, message, RsaPad{}, message},
        {"PSS, card pads",
         CKM_SHA256_RSA_PKCS_PSS,
         {CKM_RSA_PKCS_PSS, CKM_RSA_X_509},
         CKM_RSA_PKCS_PSS,
         digest,
         pss,
         digest},
        {"PSS, card does raw RSA", CKM_SHA256_RSA_PKCS_PSS, {CKM_RSA_X_509}, CKM_RSA_X_509, {}, pss, digest},
        {"PSS of a hash, card pads",
         CKM_RSA_PKCS_PSS,
         {CKM_RSA_PKCS_PSS},
         CKM_RSA_PKCS_PSS,
         digest,
         pss,
         digest},
    };
    // Digest and salt length must agree with the pss settings above, by which libcrypto checks the
    // signatures.
    const CK_RSA_PKCS_PSS_PARAMS pssParams{CKM_SHA256, CKG_MGF1_SHA256, 32};
    for (const Case& c : cases)
    {
        m_token->served = c.served;
        m_token->calls.clear();
        const bool isPss = c.type == CKM_SHA256_RSA_PKCS_PSS || c.type == CKM_RSA_PKCS_PSS;
        auto engine = Start(c.type, CEngine::kSign, pair.privateKey, isPss ? &pssParams : nullptr,
                            isPss ? sizeof pssParams : 0);
        ASSERT_TRUE(engine);
        CBuffer out = Out(256);
        // CKM_RSA_PKCS_PSS expects a finished hash, while the other mechanisms of the table get
        // the message.
        ASSERT_EQ(engine->Sign(In(c.type == CKM_RSA_PKCS_PSS ? digest : message), out), CKR_OK) << c.name;
        // A successful signature ends the operation, so the engine could be started anew.
        EXPECT_TRUE(engine->IsIdle());
        ASSERT_EQ(m_token->calls.size(), 1u) << c.name;
        const Call& call = m_token->calls[0];
        EXPECT_EQ(call.key, pair.privateKey) << c.name;
        EXPECT_EQ(call.mechanism, c.toCard) << c.name;
        // A PSS block made by the engine contains a random salt and cannot be predicted, so that
        // case is judged by its signature alone.
        if (!c.input.empty())
        {
            EXPECT_EQ(call.input, c.input) << c.name;
        }
        if (c.toCard == CKM_RSA_PKCS_PSS)
        {
            // The card gets the PSS parameters with the block.
            ASSERT_EQ(call.parameter.size(), sizeof(CK_RSA_PKCS_PSS_PARAMS)) << c.name;
            CK_RSA_PKCS_PSS_PARAMS given;
            // The record is a plain byte vector, so the structure is copied out instead of being
            // read in place, where its alignment would not be assured.
            memcpy(&given, call.parameter.data(), sizeof given);
            EXPECT_EQ(given.hashAlg, (CK_MECHANISM_TYPE)CKM_SHA256);
            EXPECT_EQ(given.mgf, (CK_ULONG)CKG_MGF1_SHA256);
            EXPECT_EQ(given.sLen, 32u);
        }
        else
            EXPECT_TRUE(call.parameter.empty()) << c.name;
        // Checks the result as a caller would see it, whoever did the padding.
        EXPECT_TRUE(OsslVerify(c.verify, c.verified, Content(out))) << c.name;
    }
}

TEST_F(CardEngine, SoftwareKeysOnACardTokenNeverReachTheCard)
{
    const KeyPair pair = RsaPair(false, "soft");
    // The card offers raw RSA, so the engine's choice of software follows from the key and not
    // from a lack of card mechanisms.
    m_token->served = {CKM_RSA_X_509, CKM_RSA_PKCS_OAEP};
    const Bytes message = Message(40);
    {
        auto engine = Start(CKM_SHA256_RSA_PKCS, CEngine::kSign, pair.privateKey);
        CBuffer out = Out(256);
        ASSERT_EQ(engine->Sign(In(message), out), CKR_OK);
        RsaPad sha256;
        sha256.md = EVP_sha256();
        EXPECT_TRUE(OsslVerify(sha256, Hash(EVP_sha256(), message), Content(out)));
    }
    {
        auto engine = Start(CKM_RSA_PKCS, CEngine::kDecrypt, pair.privateKey);
        CBuffer out = Out(256);
        // The ciphertext comes from libcrypto and the engine has to remove the padding by itself.
        ASSERT_EQ(engine->Decrypt(In(Ossl(Op::Encrypt, RsaPad{}, message)), out), CKR_OK);
        EXPECT_EQ(Content(out), message);
    }
    EXPECT_TRUE(m_token->calls.empty());
    EXPECT_TRUE(m_token->asked.empty()); // not even the card's mechanisms were asked
}

TEST_F(CardEngine, RsaSignRecoverAndShortBuffersKeepTheOperation)
{
    const KeyPair pair = RsaPair(true);
    m_token->served = {CKM_RSA_X_509};
    auto engine = Start(CKM_RSA_PKCS, CEngine::kSignRecover, pair.privateKey);
    // Half of the 128 bytes that a signature with this key needs.
    CBuffer small = Out(64);
    ASSERT_EQ(engine->SignRecover(In(Message(20)), small), CKR_BUFFER_TOO_SMALL);
    // The length field reports the size needed, so the caller can come back with enough room.
    EXPECT_EQ(small.length, 128u);
    // Asking for the size must not end the operation, and the card is not bothered, as the size
    // follows from the key.
    EXPECT_EQ(engine->CurrentOperation(), (uint32_t)CEngine::kSignRecover);
    EXPECT_TRUE(m_token->calls.empty());
    CBuffer out = Out(128);
    // The same engine goes on without a new start.
    ASSERT_EQ(engine->SignRecover(In(Message(20)), out), CKR_OK);
    EXPECT_TRUE(OsslVerify(RsaPad{}, Message(20), Content(out)));
    ASSERT_EQ(m_token->calls.size(), 1u);
    EXPECT_EQ(m_token->calls[0].mechanism, (CK_MECHANISM_TYPE)CKM_RSA_X_509);
}

// ---- RSA decryption --------------------------------------------------------------------------

TEST_F(CardEngine, RsaDecryptionOnTheCard)
{
    const KeyPair pair = RsaPair(true);
    const Bytes plain = Message(30);
    RsaPad oaep;
    oaep.padding = RSA_PKCS1_OAEP_PADDING;
    oaep.md = EVP_sha256();
    oaep.label = Text("L");
    const Bytes label = Text("L");
    // The structure points into label, which therefore has to live until the last case is done.
    const CK_RSA_PKCS_OAEP_PARAMS oaepParams{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED,
                                             const_cast<uint8_t*>(label.data()), label.size()};
    struct Case
    {
        const char* name;
        CK_MECHANISM_TYPE type;
        std::set<CK_MECHANISM_TYPE> served;
        CK_MECHANISM_TYPE toCard;
        bool enginePads;
    };
    // The last column tells whether the engine treats the card as a plain RSA calculator. It is
    // also true for raw decryption, where there is nothing to remove. OAEP is left to the card
    // when the card has it, even if raw RSA is offered as well.
    const std::vector<Case> cases = {
        {"PKCS#1, card does raw RSA", CKM_RSA_PKCS, {CKM_RSA_X_509}, CKM_RSA_X_509, true},
        {"PKCS#1, card pads", CKM_RSA_PKCS, {}, CKM_RSA_PKCS, false},
        {"OAEP, card pads", CKM_RSA_PKCS_OAEP, {CKM_RSA_PKCS_OAEP, CKM_RSA_X_509}, CKM_RSA_PKCS_OAEP, false},
        {"OAEP, card does raw RSA", CKM_RSA_PKCS_OAEP, {CKM_RSA_X_509}, CKM_RSA_X_509, true},
        {"raw", CKM_RSA_X_509, {CKM_RSA_X_509}, CKM_RSA_X_509, true},
    };
    for (const Case& c : cases)
    {
        m_token->served = c.served;
        m_token->calls.clear();
        const bool isOaep = c.type == CKM_RSA_PKCS_OAEP;
        Bytes ciphertext, expected = plain;
        if (c.type == CKM_RSA_X_509)
        {
            expected = Pkcs1Block(plain); // any block below the modulus
            // Gives the block the type byte of an encryption block. Raw decryption must hand back
            // all 128 bytes and not try to strip anything.
            expected[1] = 0x02;
            ciphertext = Ossl(Op::Encrypt, Raw(), expected);
        }
        else
            ciphertext = Ossl(Op::Encrypt, isOaep ? oaep : RsaPad{}, plain);
        // A fresh engine for each case, since it chooses the way to the card when it starts.
        auto engine = Start(c.type, CEngine::kDecrypt, pair.privateKey, isOaep ? &oaepParams : nullptr,
                            isOaep ? sizeof oaepParams : 0);
        ASSERT_TRUE(engine);
        // The cast is unchecked; the factory test below confirms that these mechanisms give a
        // CEngineRsaSC.
        EXPECT_EQ(static_cast<CEngineRsaSC*>(engine.get())->EnginePads(), c.enginePads) << c.name;
        CBuffer out = Out(256);
        ASSERT_EQ(engine->Decrypt(In(ciphertext), out), CKR_OK) << c.name;
        EXPECT_EQ(Content(out), expected) << c.name;
        ASSERT_EQ(m_token->calls.size(), 1u) << c.name;
        EXPECT_EQ(m_token->calls[0].mechanism, c.toCard) << c.name;
        // The card gets the ciphertext untouched, whoever removes the padding.
        EXPECT_EQ(m_token->calls[0].input, ciphertext) << c.name;
        if (c.toCard == CKM_RSA_PKCS_OAEP)
        {
            ASSERT_EQ(m_token->calls[0].parameter.size(), sizeof(CK_RSA_PKCS_OAEP_PARAMS));
            CK_RSA_PKCS_OAEP_PARAMS given;
            memcpy(&given, m_token->calls[0].parameter.data(), sizeof given);
            EXPECT_EQ(given.hashAlg, (CK_MECHANISM_TYPE)CKM_SHA256);
            // The label length goes along too. A card that pads needs the label, or the OAEP check
            // would fail.
            EXPECT_EQ(given.ulSourceDataLen, 1u);
        }
    }
}

TEST_F(CardEngine, RsaDecryptionFailuresOfTheCardAndOfTheInput)
{
    const KeyPair pair = RsaPair(true);
    m_token->served = {CKM_RSA_X_509};
    const Bytes ciphertext = Ossl(Op::Encrypt, RsaPad{}, Message(10));
    struct Case
    {
        const char* name;
        Bytes input;
        CK_RV card;
        // What the caller of the engine must see; the card's own code comes through unchanged.
        CK_RV expected;
        bool staysActive;
    };
    // Only "buffer too small" leaves the operation open, since the caller is expected to repeat it
    // with more room. Other errors end it. The last case is one byte short of the 128 and fails
    // although the card has no failure scripted.
    const std::vector<Case> cases = {
        {"card gone", ciphertext, CKR_SESSION_CLOSED, CKR_SESSION_CLOSED, false},
        {"card wants more room", ciphertext, CKR_BUFFER_TOO_SMALL, CKR_BUFFER_TOO_SMALL, true},
        {"card refuses", ciphertext, CKR_KEY_HANDLE_INVALID, CKR_KEY_HANDLE_INVALID, false},
        {"short input", Bytes(ciphertext.begin(), ciphertext.end() - 1), CKR_OK, CKR_ENCRYPTED_DATA_LEN_RANGE,
         false},
    };
    for (const Case& c : cases)
    {
        // The token outlives the engines, so the failure of the round before has to be replaced
        // each time.
        m_token->failure = c.card;
        auto engine = Start(CKM_RSA_PKCS, CEngine::kDecrypt, pair.privateKey);
        CBuffer out = Out(256);
        TraceCapture trace;
        EXPECT_EQ(engine->Decrypt(In(c.input), out), c.expected) << c.name;
        EXPECT_EQ(engine->IsIdle(), !c.staysActive) << c.name;
        // The short input is not a failure of the card, so no such trace is expected there.
        if (c.card != CKR_OK)
        {
            EXPECT_TRUE(trace.Contains("EngineRsaSC - Failed to decrypt on token")) << c.name;
        }
    }
    // The engine's own length query keeps the operation.
    m_token->failure = CKR_OK;
    auto engine = Start(CKM_RSA_PKCS, CEngine::kDecrypt, pair.privateKey);
    CBuffer small = Out(4);
    ASSERT_EQ(engine->Decrypt(In(ciphertext), small), CKR_BUFFER_TOO_SMALL);
    // The size reported is that of the plaintext without its padding, 10 bytes, and not the 128
    // bytes of the block.
    EXPECT_EQ(small.length, 10u);
    CBuffer out = Out(10);
    ASSERT_EQ(engine->Decrypt(In(ciphertext), out), CKR_OK);
    EXPECT_EQ(Content(out), Message(10));
}

// ---- ECDSA and ECDH --------------------------------------------------------------------------

class CardEcc : public CardEngine
{
protected:
    void SetUp() override
    {
        // The base set-up comes first because it provides the session and the token used right
        // after it.
        CardEngine::SetUp();
        m_key = ecctest::MakeEcKey(NID_X9_62_prime256v1);
        // The token only borrows the key; m_key owns it for the whole test.
        m_token->ecKey = m_key.pkey.get();
        m_token->ecBytes = 32;
        const Bytes params = ecctest::CurveParams(NID_X9_62_prime256v1);
        // CKA_EC_POINT holds the point wrapped in a DER OCTET STRING, not the bare point.
        const Bytes point = ecctest::OctetString(m_key.point);
        m_pair.publicKey = Create({{CKA_CLASS, Ulong(CKO_PUBLIC_KEY)},
                                   {CKA_KEY_TYPE, Ulong(CKK_EC)},
                                   {CKA_TOKEN, Flag(true)},
                                   {CKA_PRIVATE, Flag(false)},
                                   {CKA_ID, Text("ec")},
                                   {CKA_VERIFY, Flag(true)},
                                   {CKA_EC_PARAMS, params},
                                   {CKA_EC_POINT, point}});
        // The object has no private value and is not extractable, so its computations have to be
        // done by the card.
        m_pair.privateKey = Create({{CKA_CLASS, Ulong(CKO_PRIVATE_KEY)},
                                    {CKA_KEY_TYPE, Ulong(CKK_EC)},
                                    {CKA_TOKEN, Flag(true)},
                                    {CKA_PRIVATE, Flag(false)},
                                    {CKA_ID, Text("ec")},
                                    {CKA_SENSITIVE, Flag(true)},
                                    {CKA_EXTRACTABLE, Flag(false)},
                                    {CKA_SIGN, Flag(true)},
                                    {CKA_DERIVE, Flag(true)},
                                    {CKA_EC_PARAMS, params},
                                    {CKA_EC_POINT, point}});
    }

    ecctest::EcKey m_key;
    KeyPair m_pair;
};

TEST_F(CardEcc, EcdsaHandsTheCardTheHashWithCkmEcdsa)
{
    const Bytes message = Message(77);
    struct Case
    {
        CK_MECHANISM_TYPE type;
        Bytes data;
        Bytes toCard;
        const EVP_MD* md;
    };
    // The card gets the whole digest whatever its length: the 64 bytes of SHA-512 are passed on
    // uncut although the curve works with 32.
    const std::vector<Case> cases = {
        {CKM_ECDSA_SHA256, message, Hash(EVP_sha256(), message), EVP_sha256()},
        {CKM_ECDSA_SHA1, message, Hash(EVP_sha1(), message), EVP_sha1()},
        {CKM_ECDSA_SHA512, message, Hash(EVP_sha512(), message), EVP_sha512()},
        // A hash the caller made goes to the card as it is.
        {CKM_ECDSA, Hash(EVP_sha256(), message), Hash(EVP_sha256(), message), EVP_sha256()},
    };
    for (const Case& c : cases)
    {
        m_token->calls.clear();
        auto engine = Start(c.type, CEngine::kSign, m_pair.privateKey);
        ASSERT_TRUE(engine);
        // One byte less than r and s of 32 bytes each. The engine knows the size from the curve
        // and answers without the card.
        CBuffer small = Out(63);
        ASSERT_EQ(engine->Sign(In(c.data), small), CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(small.length, 64u);
        EXPECT_TRUE(m_token->calls.empty());
        CBuffer out = Out(64);
        ASSERT_EQ(engine->Sign(In(c.data), out), CKR_OK) << std::hex << c.type;
        ASSERT_EQ(m_token->calls.size(), 1u);
        EXPECT_EQ(m_token->calls[0].mechanism, (CK_MECHANISM_TYPE)CKM_ECDSA);
        EXPECT_EQ(m_token->calls[0].key, m_pair.privateKey);
        EXPECT_EQ(m_token->calls[0].input, c.toCard);
        // The check hashes the message in each case. That fits the last one too, because the hash
        // given there was made from the same message.
        EXPECT_TRUE(ecctest::OpenSslVerify(m_key.pkey.get(), c.md, message, ecctest::RawToDer(Content(out))));
    }
    // The card's failure is passed on and ends the operation.
    m_token->failure = CKR_SESSION_CLOSED;
    auto engine = Start(CKM_ECDSA_SHA256, CEngine::kSign, m_pair.privateKey);
    CBuffer out = Out(64);
    TraceCapture trace;
    EXPECT_EQ(engine->Sign(In(message), out), CKR_SESSION_CLOSED);
    // Unlike a buffer that is too small, this error closes the operation.
    EXPECT_TRUE(engine->IsIdle());
    EXPECT_TRUE(trace.Contains("EngineEccSC - Failed to sign on token"));
}

TEST_F(CardEcc, EcdhMultipliesOnTheCardAndDerivesInTheEngine)
{
    const ecctest::EcKey peer = ecctest::MakeEcKey(NID_X9_62_prime256v1);
    // What the card answers as the shared point: the engine cuts the key
    // from its X coordinate.
    Bytes offCurve = peer.point;
    // Changes Y and keeps X, so the pair of coordinates no longer satisfies the curve equation.
    offCurve.back() ^= 0x01;
    struct Case
    {
        const char* name;
        Bytes publicData;
        CK_RV card;
        CK_RV expected;
        bool reachesCard;
        // Bytes in the card's answer; 64 is X and Y together.
        size_t answer = 64;
    };
    // The engine needs only X, so 64 and 32 bytes are both accepted, while 31 cannot hold it and
    // count as a fault of the card. A point off the curve is refused by the engine itself, before
    // the card would multiply its private key with it.
    const std::vector<Case> cases = {
        {"derived", peer.point, CKR_OK, CKR_OK, true},
        {"X alone", peer.point, CKR_OK, CKR_OK, true, 32},
        {"short answer", peer.point, CKR_OK, CKR_DEVICE_ERROR, true, 31},
        {"card gone", peer.point, CKR_SESSION_CLOSED, CKR_SESSION_CLOSED, true},
        {"point off the curve", offCurve, CKR_OK, CKR_MECHANISM_PARAM_INVALID, false},
    };
    for (const Case& c : cases)
    {
        // The answer is no real shared point but a known pattern, so the derived key can be
        // predicted.
        m_token->sharedPoint = Message(c.answer);
        m_token->calls.clear();
        m_token->failure = c.card;
        // No key derivation function and no shared data: the key is taken directly from the
        // coordinate.
        CK_ECDH1_DERIVE_PARAMS params{CKD_NULL, 0, nullptr, c.publicData.size(),
                                      const_cast<uint8_t*>(c.publicData.data())};
        auto engine = Start(CKM_ECDH1_DERIVE, CEngine::kDerive, m_pair.privateKey, &params, sizeof params);
        ASSERT_TRUE(engine);
        CAttributes pattern;
        // The template asks for 16 bytes, fewer than the 32 of X.
        Fill(pattern, {{CKA_CLASS, Ulong(CKO_SECRET_KEY)},
                       {CKA_KEY_TYPE, Ulong(CKK_GENERIC_SECRET)},
                       {CKA_VALUE_LEN, Ulong(16)},
                       {CKA_TOKEN, Flag(false)}});
        CK_OBJECT_HANDLE derived = 0;
        EXPECT_EQ(engine->DeriveKey(pattern, &derived), c.expected) << c.name;
        // Counted for the failing cases too, which shows on which side each of them was stopped.
        ASSERT_EQ(m_token->calls.size(), c.reachesCard ? 1u : 0u) << c.name;
        if (c.reachesCard)
        {
            EXPECT_EQ(m_token->calls[0].mechanism, (CK_MECHANISM_TYPE)CKM_ECDH1_DERIVE);
            EXPECT_EQ(m_token->calls[0].key, m_pair.privateKey);
            // The peer's point starts with a format byte, which is dropped: 65 bytes become 64.
            EXPECT_EQ(m_token->calls[0].input, Bytes(peer.point.begin() + 1, peer.point.end())); // X || Y
        }
        if (c.expected == CKR_OK)
        {
            CAttributes all;
            ASSERT_EQ(m_session->GetObjectAttributes(derived, all, true), CKR_OK);
            // The first 16 bytes of X, which are Message(16) because the pattern does not depend
            // on the length.
            EXPECT_EQ(Value(all, CKA_VALUE), Message(16));
        }
    }
}

// ---- key-pair generation ----------------------------------------------------------------------

const Bytes kF4{0x01, 0x00, 0x01};

class CardKeyGen : public CardEngine
{
protected:
    CK_RV Generate(CK_MECHANISM_TYPE type, const std::vector<Attribute>& pub,
                   const std::vector<Attribute>& priv, CK_OBJECT_HANDLE* publicKey,
                   CK_OBJECT_HANDLE* privateKey)
    {
        // The engine lives for one generation only. Whatever the caller gets afterwards must be in
        // the two handles.
        std::unique_ptr<CEngine> engine(CreateCardEngine(type, m_session.get(), m_token));
        return ecctest::GeneratePair(engine.get(), type, pub, priv, publicKey, privateKey);
    }
    static std::vector<Attribute> RsaPublic(const std::string& id)
    {
        // CKA_TOKEN has to stay the first entry, because the session-pair step replaces it by its
        // index. Class and key type are left out on purpose of the checks that expect the engine
        // to add them.
        return {{CKA_TOKEN, Flag(true)},
                {CKA_ID, Text(id)},
                {CKA_LABEL, Text("new")},
                {CKA_MODULUS_BITS, Ulong(1024)},
                {CKA_PUBLIC_EXPONENT, kF4}};
    }
    static std::vector<Attribute> TokenPrivate(const std::string& id)
    {
        // CKA_SENSITIVE and CKA_EXTRACTABLE are given here so that the tests can see them removed
        // before the template reaches the card.
        return {{CKA_TOKEN, Flag(true)},
                {CKA_ID, Text(id)},
                {CKA_SIGN, Flag(true)},
                {CKA_SENSITIVE, Flag(true)},
                {CKA_EXTRACTABLE, Flag(false)}};
    }
};

TEST_F(CardKeyGen, RsaPairOnTheCard)
{
    CK_OBJECT_HANDLE pub = 1, priv = 1;
    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaPublic("g1"), TokenPrivate("g1"), &pub, &priv), CKR_OK);
    // These are the handles the card wrote, handed on without change.
    EXPECT_EQ(pub, 0x7001u);
    EXPECT_EQ(priv, 0x7002u);
    ASSERT_EQ(m_token->calls.size(), 1u);
    EXPECT_EQ(m_token->calls[0].mechanism, (CK_MECHANISM_TYPE)CKM_RSA_PKCS_KEY_PAIR_GEN);
    // The caller's template has neither class nor key type; the engine adds both to each half.
    EXPECT_EQ(UlongOf(m_token->publicSeen, CKA_CLASS), (CK_ULONG)CKO_PUBLIC_KEY);
    EXPECT_EQ(UlongOf(m_token->publicSeen, CKA_KEY_TYPE), (CK_ULONG)CKK_RSA);
    EXPECT_EQ(UlongOf(m_token->privateSeen, CKA_CLASS), (CK_ULONG)CKO_PRIVATE_KEY);
    EXPECT_EQ(UlongOf(m_token->privateSeen, CKA_KEY_TYPE), (CK_ULONG)CKK_RSA);
    // The template asked for both attributes, so their absence shows that the engine takes them
    // out for the card.
    EXPECT_FALSE(m_token->privateSeen.Has(CKA_EXTRACTABLE));
    EXPECT_FALSE(m_token->privateSeen.Has(CKA_SENSITIVE));

    // A session pair is made in software; the card is not asked.
    m_token->calls.clear();
    std::vector<Attribute> sessionPublic = RsaPublic("s1");
    // Only the public half is switched to a session object, and that alone keeps the generation
    // off the card.
    sessionPublic[0] = {CKA_TOKEN, Flag(false)};
    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, sessionPublic, TokenPrivate("s1"), &pub, &priv), CKR_OK);
    EXPECT_TRUE(m_token->calls.empty());
    EXPECT_NE(pub, 0u);
    EXPECT_NE(priv, 0u);
}

TEST_F(CardKeyGen, RsaTemplatesAreCheckedWithoutCardAccess)
{
    // Puts a pair with the ID "used" on the token, which the first two cases run into.
    const KeyPair existing = RsaPair(true, "used");
    (void)existing;
    // The list is taken by value, so the helpers change a copy and can be nested.
    auto without = [](std::vector<Attribute> list, CK_ATTRIBUTE_TYPE type)
    {
        std::erase_if(list, [type](const Attribute& a) { return a.first == type; });
        return list;
    };
    auto with = [](std::vector<Attribute> list, Attribute a)
    {
        list.push_back(a);
        return list;
    };
    struct Case
    {
        const char* name;
        std::vector<Attribute> pub, priv;
        CK_RV expected;
        const char* trace;
    };
    // A CKA_ID counts as used whichever half of the new pair brings it. For the size case the 1024
    // is taken out before 8192 is added, so the template holds one value only, and that one is
    // above the 4096 the card reports as its maximum.
    const std::vector<Case> cases = {
        {"CKA_ID of a private key", RsaPublic("fresh"), TokenPrivate("used"), CKR_ATTRIBUTE_VALUE_INVALID,
         "EngineKeyGenRsaSC - CKA_ID already in use"},
        {"CKA_ID of a public key", RsaPublic("used"), TokenPrivate("fresh"), CKR_ATTRIBUTE_VALUE_INVALID,
         "EngineKeyGenRsaSC - CKA_ID already in use"},
        {"no exponent", without(RsaPublic("n"), CKA_PUBLIC_EXPONENT), TokenPrivate("n"),
         CKR_TEMPLATE_INCOMPLETE, "EngineKeyGenRsaSC - CKA_PUBLIC_EXPONENT missing"},
        {"no bits", without(RsaPublic("n"), CKA_MODULUS_BITS), TokenPrivate("n"), CKR_TEMPLATE_INCOMPLETE,
         "EngineKeyGenRsaSC - CKA_MODULUS_BITS missing"},
        {"too many bits", with(without(RsaPublic("n"), CKA_MODULUS_BITS), {CKA_MODULUS_BITS, Ulong(8192)}),
         TokenPrivate("n"), CKR_ATTRIBUTE_VALUE_INVALID,
         "EngineKeyGenRsaSC - CKA_MODULUS_BITS too big or too small"},
        {"private class", with(RsaPublic("n"), {CKA_CLASS, Ulong(CKO_PRIVATE_KEY)}), TokenPrivate("n"),
         CKR_TEMPLATE_INCONSISTENT,
         "EngineKeyGenRsaSC - Specified CKA_CLASS in public template not CKO_PUBLIC_KEY"},
    };
    for (const Case& c : cases)
    {
        TraceCapture trace;
        // Starting from 1 makes it visible that a refusal sets both handles to 0.
        CK_OBJECT_HANDLE pub = 1, priv = 1;
        EXPECT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, c.pub, c.priv, &pub, &priv), c.expected) << c.name;
        EXPECT_TRUE(trace.Contains(c.trace)) << c.name << trace.All();
        EXPECT_EQ(pub, 0u);
        EXPECT_EQ(priv, 0u);
    }
    // Holds for the whole table: no refused template got as far as a generation on the card.
    EXPECT_TRUE(m_token->calls.empty());
}

TEST_F(CardKeyGen, FailedRsaGenerationNeverHandsOutAnOlderPair)
{
    // An older pair that matches the public template once its label and ID
    // are not looked at.
    const KeyPair older = RsaPair(true, "older");
    (void)older;
    // There is no CKA_ID here, so a search with this template alone could find the older pair.
    const std::vector<Attribute> matching = {{CKA_TOKEN, Flag(true)},
                                             {CKA_LABEL, Text("new")},
                                             {CKA_MODULUS_BITS, Ulong(1024)},
                                             {CKA_PUBLIC_EXPONENT, kF4}};
    struct Case
    {
        const char* name;
        uint64_t features;
        bool cardLeavesPair;
        CK_RV expected;
        bool handsOutNewPair;
    };
    // Without the feature the card's error is final. With it the engine looks for a pair that the
    // card made despite the error: a new one turns the failure into success, while finding only
    // the older one gives CKR_DEVICE_MEMORY.
    const std::vector<Case> cases = {
        {"no feature: the card's code", 0, false, CKR_DEVICE_ERROR, false},
        {"feature, only an older pair matches", kCardFeatureKeepsFailedPair, false, CKR_DEVICE_MEMORY, false},
        {"feature, the card made the pair anyway", kCardFeatureKeepsFailedPair, true, CKR_OK, true},
    };
    int round = 0;
    for (const Case& c : cases)
    {
        m_token->failure = CKR_DEVICE_ERROR;
        m_token->features = c.features;
        KeyPair made;
        // A new ID for each round, made0 to made2, keeps the pairs of the rounds apart.
        const std::string id = "made" + std::to_string(round++);
        // The function of a round refers to local variables of that round, so it must be dropped
        // before the next generation.
        m_token->makePair = nullptr;
        if (c.cardLeavesPair)
            m_token->makePair = [&]
            {
                // Only the new pair carries this ID, so the search finds it alone.
                made = RsaPair(true, id);
            };
        std::vector<Attribute> pub = matching, priv = TokenPrivate(id);
        // The ID goes into the public template only when a new pair will exist to carry it.
        if (c.cardLeavesPair)
            pub.push_back({CKA_ID, Text(id)});
        CK_OBJECT_HANDLE publicKey = 1, privateKey = 1;
        TraceCapture trace;
        EXPECT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, pub, priv, &publicKey, &privateKey), c.expected)
            << c.name;
        // The card's failure is traced even in the round that ends in success.
        EXPECT_TRUE(trace.Contains("EngineKeyGenRsaSC - Failed to generate key pair on token")) << c.name;
        if (c.handsOutNewPair)
        {
            // The handles must be those of the objects just created, not the 0x7001 and 0x7002
            // that the card left behind.
            EXPECT_EQ(publicKey, made.publicKey) << c.name;
            EXPECT_EQ(privateKey, made.privateKey) << c.name;
        }
        else
        {
            EXPECT_EQ(publicKey, 0u) << c.name;
            EXPECT_EQ(privateKey, 0u) << c.name;
        }
    }
}

TEST_F(CardKeyGen, EcPairOnTheCard)
{
    const Bytes params = ecctest::CurveParams(NID_X9_62_prime256v1);
    const std::vector<Attribute> pub = {
        {CKA_TOKEN, Flag(true)}, {CKA_ID, Text("e1")}, {CKA_EC_PARAMS, params}};
    CK_OBJECT_HANDLE publicKey = 1, privateKey = 1;
    ASSERT_EQ(Generate(CKM_EC_KEY_PAIR_GEN, pub, TokenPrivate("e1"), &publicKey, &privateKey), CKR_OK);
    EXPECT_EQ(publicKey, 0x7001u);
    ASSERT_EQ(m_token->calls.size(), 1u);
    EXPECT_EQ(m_token->calls[0].mechanism, (CK_MECHANISM_TYPE)CKM_EC_KEY_PAIR_GEN);
    // The caller gave the curve in the public template only; the engine copies it into the private
    // one.
    EXPECT_EQ(Value(m_token->privateSeen, CKA_EC_PARAMS), params);
    EXPECT_EQ(UlongOf(m_token->publicSeen, CKA_KEY_TYPE), (CK_ULONG)CKK_EC);
    EXPECT_EQ(UlongOf(m_token->privateSeen, CKA_CLASS), (CK_ULONG)CKO_PRIVATE_KEY);
    // Uses that make no sense for this key are set to false explicitly, so the card does not have
    // to choose a default.
    for (CK_ATTRIBUTE_TYPE type : {CKA_VERIFY_RECOVER, CKA_WRAP, CKA_ENCRYPT})
        EXPECT_EQ(Value(m_token->publicSeen, type), Flag(false));
    for (CK_ATTRIBUTE_TYPE type : {CKA_SIGN_RECOVER, CKA_UNWRAP, CKA_DECRYPT})
        EXPECT_EQ(Value(m_token->privateSeen, type), Flag(false));
    EXPECT_FALSE(m_token->privateSeen.Has(CKA_EXTRACTABLE));

    // A failure is the card's code, without a search, even with feature 1.
    m_token->calls.clear();
    m_token->failure = CKR_SESSION_CLOSED;
    m_token->features = kCardFeatureKeepsFailedPair;
    std::vector<Attribute> second = pub;
    // Index 1 is the CKA_ID of the template above; a new value avoids any clash with the first
    // generation.
    second[1] = {CKA_ID, Text("e2")};
    // RSA generation would search for a pair with this feature on, and could report another code;
    // here the card's own code has to come through.
    EXPECT_EQ(Generate(CKM_EC_KEY_PAIR_GEN, second, TokenPrivate("e2"), &publicKey, &privateKey),
              CKR_SESSION_CLOSED);
    // The card scribbled on the handles before it failed, and the engine has set them back to 0.
    EXPECT_EQ(publicKey, 0u);
    EXPECT_EQ(privateKey, 0u);

    // No parameters: refused before the card.
    m_token->calls.clear();
    // The public template has no CKA_EC_PARAMS, so there is no curve to generate on.
    EXPECT_EQ(
        Generate(CKM_EC_KEY_PAIR_GEN, {{CKA_TOKEN, Flag(true)}}, TokenPrivate("e3"), &publicKey, &privateKey),
        CKR_TEMPLATE_INCOMPLETE);
    EXPECT_TRUE(m_token->calls.empty());
}

// ---- triple DES ------------------------------------------------------------------------------

Bytes OsslDes3(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in)
{
    // A second, separate computation for the expected values, so the token's own cipher code is
    // not its only judge.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(EVP_CipherInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0), 1);
    Bytes out(in.size() + 16);
    int length = 0, tail = 0;
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &length, in.data(), (int)in.size()), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + length, &tail), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(length + tail);
    return out;
}

TEST_F(CardEngine, Des3CbcPadRunsOnTheCardWithTheApplicationsIv)
{
    // The key is known to the token alone. The object created for it below has no CKA_VALUE, so
    // the module could not encrypt with it in software.
    m_token->desKey = Message(24);
    m_token->served = {CKM_DES3_CBC_PAD};
    const CK_OBJECT_HANDLE cardKey = Create({{CKA_CLASS, Ulong(CKO_SECRET_KEY)},
                                             {CKA_KEY_TYPE, Ulong(CKK_DES3)},
                                             {CKA_TOKEN, Flag(true)},
                                             {CKA_PRIVATE, Flag(false)},
                                             {CKA_SENSITIVE, Flag(true)},
                                             {CKA_EXTRACTABLE, Flag(false)},
                                             {CKA_ENCRYPT, Flag(true)},
                                             {CKA_DECRYPT, Flag(true)}});
    const Bytes iv = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18};
    const Bytes data = Message(16);
    const Bytes expected = OsslDes3(true, m_token->desKey, iv, data);
    // Data that already fills whole blocks still gets a full block of padding, so 16 bytes become
    // 24.
    ASSERT_EQ(expected.size(), 24u);

    auto encrypt = Start(CKM_DES3_CBC_PAD, CEngine::kEncrypt, cardKey, iv.data(), iv.size());
    ASSERT_TRUE(encrypt);
    CBuffer small = Out(16);
    ASSERT_EQ(encrypt->Encrypt(In(data), small), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.length, 24u); // 16 bytes of data need a whole block of padding
    EXPECT_TRUE(m_token->calls.empty());
    CBuffer out = Out(24);
    // The refused attempt with the small buffer left the operation open, so the same engine
    // continues.
    ASSERT_EQ(encrypt->Encrypt(In(data), out), CKR_OK);
    EXPECT_EQ(Content(out), expected);
    ASSERT_EQ(m_token->calls.size(), 1u);
    EXPECT_EQ(m_token->calls[0].operation, "encrypt");
    EXPECT_EQ(m_token->calls[0].key, cardKey);
    EXPECT_EQ(m_token->calls[0].mechanism, (CK_MECHANISM_TYPE)CKM_DES3_CBC_PAD);
    // The application's IV must arrive as it is; the card does the chaining and padding.
    EXPECT_EQ(m_token->calls[0].parameter, iv);
    EXPECT_EQ(m_token->calls[0].input, data);

    m_token->calls.clear();
    auto decrypt = Start(CKM_DES3_CBC_PAD, CEngine::kDecrypt, cardKey, iv.data(), iv.size());
    ASSERT_TRUE(decrypt);
    // Room for the padded length, as the size of the plaintext is not known before decryption.
    CBuffer plain = Out(24);
    ASSERT_EQ(decrypt->Decrypt(In(expected), plain), CKR_OK);
    EXPECT_EQ(Content(plain), data);
    ASSERT_EQ(m_token->calls.size(), 1u);
    EXPECT_EQ(m_token->calls[0].parameter, iv);

    // A card that does not serve the mechanism is refused at once.
    m_token->served.clear();
    m_token->calls.clear();
    // Created directly because Start would report the expected refusal as an error. The engine
    // does exist; it is the start that fails.
    std::unique_ptr<CEngine> refused(CreateCardEngine(CKM_DES3_CBC_PAD, m_session.get(), m_token));
    CK_MECHANISM mechanism{CKM_DES3_CBC_PAD, const_cast<uint8_t*>(iv.data()), iv.size()};
    EXPECT_EQ(refused->InitOperation(CEngine::kEncrypt, &mechanism, cardKey), CKR_MECHANISM_INVALID);
    EXPECT_TRUE(m_token->calls.empty());

    // A key whose value the module holds runs in software.
    const CK_OBJECT_HANDLE softKey = Create({{CKA_CLASS, Ulong(CKO_SECRET_KEY)},
                                             {CKA_KEY_TYPE, Ulong(CKK_DES3)},
                                             {CKA_TOKEN, Flag(false)},
                                             {CKA_EXTRACTABLE, Flag(true)},
                                             {CKA_ENCRYPT, Flag(true)},
                                             {CKA_DECRYPT, Flag(true)},
                                             {CKA_VALUE, m_token->desKey}});
    // The card still serves nothing at this point, so the success also shows that a software key
    // does not depend on the card's mechanisms.
    auto soft = Start(CKM_DES3_CBC_PAD, CEngine::kEncrypt, softKey, iv.data(), iv.size());
    ASSERT_TRUE(soft);
    CBuffer softOut = Out(24);
    ASSERT_EQ(soft->Encrypt(In(data), softOut), CKR_OK);
    EXPECT_EQ(Content(softOut), expected);
    EXPECT_TRUE(m_token->calls.empty());
}

// ---- factory -----------------------------------------------------------------------------------

TEST_F(CardEngine, FactoryBuildsTheCardVariantsAndLeavesTheRest)
{
    struct Case
    {
        CK_MECHANISM_TYPE type;
        const std::type_info* engine; // null: left to the plain factory
        // The mechanism the engine reports afterwards, which is not the requested one in each
        // case.
        CK_MECHANISM_TYPE stored;
    };
    // OAEP is the odd one: its engine keeps CKM_RSA_X_509 as its type. Of the triple-DES
    // mechanisms listed, only CBC with padding has a card variant; ECB is left out, like AES and
    // plain hashing.
    const std::vector<Case> cases = {
        {CKM_RSA_PKCS_KEY_PAIR_GEN, &typeid(CEngineKeyGenRsaSC), CKM_RSA_PKCS_KEY_PAIR_GEN},
        {CKM_RSA_PKCS, &typeid(CEngineRsaSC), CKM_RSA_PKCS},
        {CKM_RSA_X_509, &typeid(CEngineRsaSC), CKM_RSA_X_509},
        {CKM_RSA_PKCS_OAEP, &typeid(CEngineRsaSC), CKM_RSA_X_509},
        {CKM_RSA_PKCS_PSS, &typeid(CEngineRsaSC), CKM_RSA_PKCS_PSS},
        {CKM_SHA224_RSA_PKCS, &typeid(CEngineRsaSC), CKM_SHA224_RSA_PKCS},
        {CKM_SHA512_RSA_PKCS_PSS, &typeid(CEngineRsaSC), CKM_SHA512_RSA_PKCS_PSS},
        {CKM_EC_KEY_PAIR_GEN, &typeid(CEngineKeyGenEccSC), CKM_EC_KEY_PAIR_GEN},
        {CKM_ECDSA, &typeid(CEngineEccSC), CKM_ECDSA},
        {CKM_ECDSA_SHA384, &typeid(CEngineEccSC), CKM_ECDSA_SHA384},
        {CKM_ECDH1_DERIVE, &typeid(CEngineEccDH1SC), CKM_ECDH1_DERIVE},
        {CKM_SHA256, nullptr, 0},
        {CKM_AES_CBC, nullptr, 0},
        {CKM_DES3_ECB, nullptr, 0},
        {CKM_DES3_CBC_PAD, &typeid(CEngineSecretDES3CBCPAD_SC), CKM_DES3_CBC_PAD},
    };
    for (const Case& c : cases)
    {
        std::unique_ptr<CEngine> engine(CreateCardEngine(c.type, m_session.get(), m_token));
        if (!c.engine)
        {
            // Null is an ordinary answer that tells the caller to use the plain factory, not an
            // error.
            EXPECT_EQ(engine, nullptr) << std::hex << c.type;
            continue;
        }
        ASSERT_NE(engine, nullptr) << std::hex << c.type;
        // typeid of the object gives its actual class, so an engine of a base or derived class
        // would not pass.
        EXPECT_EQ(typeid(*engine), *c.engine) << std::hex << c.type;
        EXPECT_EQ(engine->GetMechanismType(), c.stored) << std::hex << c.type;
        EXPECT_TRUE(engine->IsIdle());
    }
}

} // namespace
