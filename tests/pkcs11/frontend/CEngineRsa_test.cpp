// The RSA engines driven directly on a session over an in-memory token,
// cross-checked with libcrypto in both directions: PKCS#1 v1.5 signatures
// (raw and with every hash), PSS with several salt lengths, OAEP with and
// without label, PKCS#1 v1.5 encryption and raw RSA, for 2048- and
// 3072-bit keys; the refusals of bad blocks and bad signatures, the
// length-query convention, wrap and unwrap, the key checks, the key usage
// of the key's certificate, and the local-token variants (what reaches the
// token's Sign and Decrypt).
#include "pkcs11/frontend/CEngineRsa.h"

#include "pkcs11/frontend/CryptoKi.h"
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

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{

using namespace objtest;

// ---- libcrypto oracle ------------------------------------------------------------

// One key per size for the whole run (generation is slow).
EVP_PKEY* RsaKeyOfSize(int bits)
{
    // The static's destructor frees the keys at program exit, so callers only borrow the pointers
    // and must not free them.
    struct Keys
    {
        std::map<int, EVP_PKEY*> bySize;
        ~Keys()
        {
            for (auto& entry : bySize)
                EVP_PKEY_free(entry.second);
        }
    };
    static Keys keys;
    // The reference points into the map: operator[] inserts a null entry for a new size, and the
    // assignment below fills that same entry. A size asked for again, such as 2048 in most of the
    // tests, comes back without a new generation.
    EVP_PKEY*& key = keys.bySize[bits];
    if (!key)
        key = EVP_RSA_gen(bits);
    return key;
}

// Gives one number of the key as big-endian bytes. BN_num_bytes counts significant bytes only, so
// the result has no leading zero; Import adds such a byte on purpose when a test wants one.
Bytes Component(EVP_PKEY* key, const char* name)
{
    // Starting from null makes libcrypto allocate the number, which is why it is freed here.
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
    Bytes out(BN_num_bytes(bn));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// One-shot digest, used to give libcrypto the hash where the engine under test gets the whole
// message.
Bytes Hash(const EVP_MD* md, const Bytes& data)
{
    Bytes out(EVP_MD_get_size(md));
    unsigned length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr), 1);
    return out;
}

// How a libcrypto operation pads.
struct Padding
{
    // With the defaults alone, Padding{} means PKCS#1 v1.5 with no digest: signing pads the given
    // bytes without a DigestInfo, and encryption uses the ordinary random padding.
    int padding = RSA_PKCS1_PADDING;
    const EVP_MD* md = nullptr;  // signature digest (DigestInfo, PSS hash) or OAEP hash
    int saltLength = 0;          // PSS
    // Null means the same hash as md, which Configure fills in.
    const EVP_MD* mgf = nullptr; // PSS and OAEP MGF1 hash
    Bytes label;                 // OAEP
};

// Applies the padding to a context that has already been initialised for its operation. The
// function returns void because the ASSERT macros need that; a failed one leaves only this
// function, and the caller goes on with the test marked as failed.
void Configure(EVP_PKEY_CTX* ctx, const Padding& p, bool signature)
{
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, p.padding), 1);
    // The signature digest is set only for sign and verify. With it, PKCS#1 v1.5 wraps the hash in
    // a DigestInfo; without it, the bytes are padded as they are.
    if (signature && p.md)
    {
        ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx, p.md), 1);
    }
    if (p.padding == RSA_PKCS1_PSS_PADDING)
    {
        // A fixed number makes libcrypto sign with exactly that salt length and, on verification,
        // refuse a signature that has another one.
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, p.saltLength), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, p.mgf ? p.mgf : p.md), 1);
    }
    if (p.padding == RSA_PKCS1_OAEP_PADDING)
    {
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(ctx, p.md), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, p.mgf ? p.mgf : p.md), 1);
        if (!p.label.empty())
        {
            // The set0 call takes ownership of the label and frees it with libcrypto's allocator,
            // so it must get its own OPENSSL_memdup copy and not a pointer into the vector.
            auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(p.label.data(), p.label.size()));
            ASSERT_EQ(EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, copy, (int)p.label.size()), 1);
        }
    }
}

// Signs tbs (a hash, or raw data without md).
Bytes OsslSign(EVP_PKEY* key, const Padding& p, const Bytes& tbs)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EXPECT_EQ(EVP_PKEY_sign_init(ctx), 1);
    Configure(ctx, p, true);
    // The first call, without an output, asks for the size; the second one signs and sets length
    // to what it wrote. For a 2048-bit key both give 256.
    size_t length = 0;
    EXPECT_EQ(EVP_PKEY_sign(ctx, nullptr, &length, tbs.data(), tbs.size()), 1);
    Bytes out(length);
    EXPECT_EQ(EVP_PKEY_sign(ctx, out.data(), &length, tbs.data(), tbs.size()), 1);
    out.resize(length);
    EVP_PKEY_CTX_free(ctx);
    return out;
}

bool OsslVerify(EVP_PKEY* key, const Padding& p, const Bytes& tbs, const Bytes& signature)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EXPECT_EQ(EVP_PKEY_verify_init(ctx), 1);
    Configure(ctx, p, true);
    // Verification returns 1 for a match, 0 for a mismatch and possibly a negative value for an
    // error, so anything but 1 counts as refused.
    const int ok = EVP_PKEY_verify(ctx, signature.data(), signature.size(), tbs.data(), tbs.size());
    EVP_PKEY_CTX_free(ctx);
    return ok == 1;
}

Bytes OsslEncrypt(EVP_PKEY* key, const Padding& p, const Bytes& data)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EXPECT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
    Configure(ctx, p, false);
    // Size query first, then the real call. The output has the length of the modulus whatever the
    // length of the data, for instance 256 bytes for a 48-byte message under a 2048-bit key.
    size_t length = 0;
    EXPECT_EQ(EVP_PKEY_encrypt(ctx, nullptr, &length, data.data(), data.size()), 1);
    Bytes out(length);
    EXPECT_EQ(EVP_PKEY_encrypt(ctx, out.data(), &length, data.data(), data.size()), 1);
    out.resize(length);
    EVP_PKEY_CTX_free(ctx);
    return out;
}

// Empty when libcrypto refuses the block.
Bytes OsslDecrypt(EVP_PKEY* key, const Padding& p, const Bytes& data, bool* ok = nullptr)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EXPECT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
    Configure(ctx, p, false);
    size_t length = 0;
    // The query gives an upper bound, since the length of the plain text is known only once the
    // padding is removed. The second call sets the true length, and the vector is cut to it below.
    EXPECT_EQ(EVP_PKEY_decrypt(ctx, nullptr, &length, data.data(), data.size()), 1);
    Bytes out(length);
    const int done = EVP_PKEY_decrypt(ctx, out.data(), &length, data.data(), data.size());
    // A caller that passes ok handles a refusal itself; without it a refusal fails the test.
    if (ok)
        *ok = done == 1;
    else
        EXPECT_EQ(done, 1);
    out.resize(done == 1 ? length : 0);
    EVP_PKEY_CTX_free(ctx);
    return out;
}

// A raw RSA public operation on a block of the modulus length.
Bytes RawPublic(EVP_PKEY* key, const Bytes& block)
{
    // Encryption without padding is the bare public operation. The block must be exactly as long
    // as the modulus and its value below the modulus, or libcrypto refuses it. Tests use this to
    // make ciphertexts whose decrypted block they have chosen byte by byte.
    Padding raw;
    raw.padding = RSA_NO_PADDING;
    return OsslEncrypt(key, raw, block);
}

Bytes RawPrivate(EVP_PKEY* key, const Bytes& block)
{
    // Decryption without padding is the bare private operation, so the same call also gives the
    // raw signature of a block. The result keeps its leading zeros and has the length of the
    // modulus.
    Padding raw;
    raw.padding = RSA_NO_PADDING;
    return OsslDecrypt(key, raw, block);
}

// Repeatable test data that starts with the seed and goes up by 31 modulo 256: 1, 32, 63 and so on
// for seed 1. With that seed byte 33 is zero (1 + 31 * 33 = 1024), so messages longer than 33
// bytes also show that a zero inside the data does not end it.
Bytes Message(size_t length, uint8_t seed = 1)
{
    Bytes out(length);
    for (size_t i = 0; i < length; ++i)
        out[i] = (uint8_t)(seed + 31 * i);
    return out;
}

// Wraps test bytes as the input buffer of an engine or token call.
CBuffer In(const Bytes& bytes)
{
    CBuffer buffer;
    EXPECT_EQ(buffer.Assign(bytes.data(), bytes.size()), CKR_OK);
    return buffer;
}

// An output buffer with room for capacity bytes. The engines compare this capacity with the size
// of the result, so a test picks a small number to provoke CKR_BUFFER_TOO_SMALL.
CBuffer Out(uint64_t capacity)
{
    CBuffer buffer;
    EXPECT_EQ(buffer.Reserve(capacity), CKR_OK);
    return buffer;
}

Bytes Content(const CBuffer& buffer)
{
    // An empty buffer may have no memory behind it, so it is turned into an empty vector without
    // using its pointer.
    return buffer.length ? Bytes(buffer.data, buffer.data + buffer.length) : Bytes();
}

// The PSS parameter of a hash, its MGF1 and a salt length, optionally
// followed by fixed salt bytes.
Bytes PssParameter(CK_MECHANISM_TYPE hash, CK_ULONG mgf, CK_ULONG saltLength, const Bytes& salt = {})
{
    CK_RSA_PKCS_PSS_PARAMS params{hash, mgf, saltLength};
    // The parameter is passed as raw bytes of the structure, and the salt follows directly after
    // it. With an 8-byte CK_ULONG that makes 24 bytes, or 44 with a 20-byte fixed salt; the longer
    // length is what tells the engine that a salt is given.
    Bytes out(reinterpret_cast<const uint8_t*>(&params),
              reinterpret_cast<const uint8_t*>(&params) + sizeof params);
    out.insert(out.end(), salt.begin(), salt.end());
    return out;
}

// Keeps an OAEP parameter together with the label it points to. The object has to stay alive while
// an engine is initialised with params, because the structure holds only a pointer to the label.
struct OaepParameter
{
    CK_RSA_PKCS_OAEP_PARAMS params;
    Bytes label;
    OaepParameter(CK_MECHANISM_TYPE hash, CK_ULONG mgf, const Bytes& text) : label(text)
    {
        // Filled in the body, when label has already been built, so that the pointer refers to the
        // member and not to the caller's argument. An empty label becomes a null pointer with
        // length 0.
        params = {hash, mgf, CKZ_DATA_SPECIFIED, label.empty() ? nullptr : label.data(), label.size()};
    }
    // A copied params would still point to the label of the first object, so copying is ruled out.
    OaepParameter(const OaepParameter&) = delete;
};

// ---- the token -----------------------------------------------------------------------

// The session token, which also answers Sign and Decrypt for its keys the
// way a local token does (with libcrypto and the key it is given), and
// records what reaches it.
class RecordingToken : public CTokenVSC
{
public:
    // One request as the token saw it, before it was answered. Tests compare the mechanism and
    // input to see how much of the work the engine did itself.
    struct Call
    {
        std::string operation;
        CK_OBJECT_HANDLE key;
        CK_MECHANISM_TYPE mechanism;
        Bytes input;
    };

    CK_RV Sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& input,
               CBuffer& output) override
    {
        // Recorded before the mechanism is looked at, so a refused request shows up in calls as
        // well.
        calls.push_back({"sign", key, mechanism, Content(input)});
        Bytes result;
        // The input is expected to be ready for padding, either a DigestInfo or plain data, so
        // libcrypto gets no digest and adds only the PKCS#1 v1.5 block around it.
        if (mechanism == CKM_RSA_PKCS)
            result = OsslSign(pkey, Padding{}, Content(input));
        else if (mechanism == CKM_RSA_X_509)
            result = RawPrivate(pkey, Content(input));
        else
            return CKR_MECHANISM_INVALID;
        return output.Assign(result.data(), result.size());
    }
    CK_RV Decrypt(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& input,
                  CBuffer& output) override
    {
        calls.push_back({"decrypt", key, mechanism, Content(input)});
        // The token wants room for 512 bytes however short the plain text will be. An engine that
        // handed over a caller's small buffer directly would fail here.
        if (output.capacity < 512)
            return CKR_BUFFER_TOO_SMALL;
        Bytes result;
        // The same mechanism means two things: once a non-null context has been set, the token
        // removes the OAEP padding with its own oaep settings; otherwise it returns the whole raw
        // block and leaves the padding to the engine.
        if (mechanism == CKM_RSA_X_509 && contextSeen)
            result = OsslDecrypt(pkey, oaep, Content(input)); // a token that applies OAEP itself
        else if (mechanism == CKM_RSA_X_509)
            result = RawPrivate(pkey, Content(input));
        else if (mechanism == CKM_RSA_PKCS)
            result = OsslDecrypt(pkey, Padding{}, Content(input));
        else
            return CKR_MECHANISM_INVALID;
        return output.Assign(result.data(), result.size());
    }
    bool IsMinidriverToken(int paddingKind) override
    {
        // Kept so that a test can see which kind of padding the engine asked about; the answer is
        // whatever the test put in appliesOaep.
        askedPadding = paddingKind;
        return appliesOaep;
    }
    void SetContext(void* value) override
    {
        // The pointer is stored without a copy and belongs to the engine, so it may be read only
        // while that engine exists.
        contexts.push_back(value);
        contextSeen = value != nullptr;
    }
    // The engine takes back only its own context.
    void ClearContext(const void* value) override
    {
        // A null entry marks the clearing, so contexts shows the order of events: one engine that
        // sets and clears leaves two entries, its parameters and then null.
        contexts.push_back(nullptr);
        cleared = value;
    }

    // Borrowed from RsaKeyOfSize. A test must set it before an operation reaches the token, and it
    // must be the key that was imported, since the handle passed to Sign and Decrypt is only
    // recorded and not looked up.
    EVP_PKEY* pkey = nullptr;
    bool appliesOaep = false;
    Padding oaep;
    // Stays at -1 until an engine asks.
    int askedPadding = -1;
    bool contextSeen = false;
    const void* cleared = nullptr;
    std::vector<void*> contexts;
    std::vector<Call> calls;
};

// ---- fixture ----------------------------------------------------------------------------

class EngineRsaTest : public TokenSessionTest<RecordingToken>
{
protected:
    // The key pair of libcrypto's key as objects: session objects, or token
    // objects whose private key is not extractable.
    KeyPair Import(EVP_PKEY* key, bool onToken = false, bool extractable = true, const Bytes& id = Text("k1"),
                   const Bytes& modulusPrefix = {})
    {
        // The prefix goes in front of CKA_MODULUS in both objects and nowhere else; one zero byte
        // turns a 256-byte modulus into a 257-byte attribute with the same value.
        Bytes modulus = modulusPrefix;
        const Bytes n = Component(key, OSSL_PKEY_PARAM_RSA_N);
        modulus.insert(modulus.end(), n.begin(), n.end());
        const Bytes e = Component(key, OSSL_PKEY_PARAM_RSA_E);
        KeyPair pair;
        // Both halves get the same CKA_ID. That is what links them for FindCounterpartKey, and
        // what links a certificate to the private key.
        pair.publicKey = Create({{CKA_CLASS, Ulong(CKO_PUBLIC_KEY)},
                                 {CKA_KEY_TYPE, Ulong(CKK_RSA)},
                                 {CKA_TOKEN, Flag(onToken)},
                                 {CKA_PRIVATE, Flag(false)},
                                 {CKA_ID, id},
                                 {CKA_ENCRYPT, Flag(true)},
                                 {CKA_VERIFY, Flag(true)},
                                 {CKA_VERIFY_RECOVER, Flag(true)},
                                 {CKA_WRAP, Flag(true)},
                                 {CKA_MODULUS, modulus},
                                 {CKA_PUBLIC_EXPONENT, e}});
        // The combination of onToken and extractable decides where a local engine works: a token
        // object that is not extractable is used through the token, while an extractable or a
        // session key is handled in software.
        pair.privateKey = Create({{CKA_CLASS, Ulong(CKO_PRIVATE_KEY)},
                                  {CKA_KEY_TYPE, Ulong(CKK_RSA)},
                                  {CKA_TOKEN, Flag(onToken)},
                                  {CKA_PRIVATE, Flag(false)},
                                  {CKA_ID, id},
                                  {CKA_SENSITIVE, Flag(true)},
                                  {CKA_EXTRACTABLE, Flag(extractable)},
                                  {CKA_DECRYPT, Flag(true)},
                                  {CKA_SIGN, Flag(true)},
                                  {CKA_SIGN_RECOVER, Flag(true)},
                                  {CKA_UNWRAP, Flag(true)},
                                  {CKA_MODULUS, modulus},
                                  {CKA_PUBLIC_EXPONENT, e},
                                  {CKA_PRIVATE_EXPONENT, Component(key, OSSL_PKEY_PARAM_RSA_D)},
                                  {CKA_PRIME_1, Component(key, OSSL_PKEY_PARAM_RSA_FACTOR1)},
                                  {CKA_PRIME_2, Component(key, OSSL_PKEY_PARAM_RSA_FACTOR2)},
                                  {CKA_EXPONENT_1, Component(key, OSSL_PKEY_PARAM_RSA_EXPONENT1)},
                                  {CKA_EXPONENT_2, Component(key, OSSL_PKEY_PARAM_RSA_EXPONENT2)},
                                  {CKA_COEFFICIENT, Component(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)}});
        return pair;
    }

    // Creates an engine, plain or local, and initialises it, expecting the given code. Tests of
    // refusals just drop the result. The engine is returned after a refused initialisation too,
    // and null comes back only when the factory gives none.
    std::unique_ptr<CEngine> Start(CK_MECHANISM_TYPE type, uint32_t operation, CK_OBJECT_HANDLE key,
                                   const Bytes& parameter = {}, CK_RV expected = CKR_OK, bool local = false)
    {
        std::unique_ptr<CEngine> engine(local ? CreateRsaLocalEngine(type, m_session.get(), m_token)
                                              : CreateRsaEngine(type, m_session.get()));
        EXPECT_NE(engine, nullptr);
        if (!engine)
            return nullptr;
        // An empty parameter is passed as a null pointer with length 0. The bytes are often a
        // temporary of the calling statement while the engine is used afterwards, so the tests
        // rely on the engine having taken what it needs by the end of InitOperation.
        CK_MECHANISM mechanism{type, parameter.empty() ? nullptr : const_cast<uint8_t*>(parameter.data()),
                               parameter.size()};
        // Collects the trace during initialisation so that a failed expectation prints it with the
        // mechanism.
        TraceCapture trace;
        EXPECT_EQ(engine->InitOperation(operation, &mechanism, key), expected)
            << std::hex << type << trace.All();
        return engine;
    }
    std::unique_ptr<CEngine> Start(CK_MECHANISM_TYPE type, uint32_t operation, CK_OBJECT_HANDLE key,
                                   const CK_RSA_PKCS_OAEP_PARAMS& params, bool local = false)
    {
        // Only the structure is copied. Its label pointer still leads to the caller's
        // OaepParameter, which therefore must be a named object and not a copy.
        const Bytes bytes(reinterpret_cast<const uint8_t*>(&params),
                          reinterpret_cast<const uint8_t*>(&params) + sizeof params);
        return Start(type, operation, key, bytes, CKR_OK, local);
    }

    // Signs in one call with a fresh engine. On a failure the expectations report it and the
    // result may be empty, so callers check the size or verify the signature.
    Bytes Sign(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const Bytes& data, const Bytes& parameter = {},
               bool local = false)
    {
        auto engine = Start(type, CEngine::kSign, key, parameter, CKR_OK, local);
        if (!engine)
            return {};
        // 512 bytes are enough for the keys used here, the largest of which, at 3072 bits, needs
        // 384.
        CBuffer out = Out(512);
        EXPECT_EQ(engine->Sign(In(data), out), CKR_OK) << std::hex << type;
        // A successful single-call signature ends the operation by itself, without a call of
        // EndOperation.
        EXPECT_TRUE(engine->IsIdle());
        return Content(out);
    }
    CK_RV Verify(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const Bytes& data, const Bytes& signature,
                 const Bytes& parameter = {})
    {
        auto engine = Start(type, CEngine::kVerify, key, parameter);
        // The engine takes the signature first and the data second, the reverse of this helper's
        // own order. CKR_GENERAL_ERROR stands for a missing engine and is a code no test here
        // expects.
        return engine ? engine->Verify(In(signature), In(data)) : CKR_GENERAL_ERROR;
    }
    // Takes ownership, so the engine is gone once the calling expression is finished. The
    // local-token test depends on the same behaviour of Decrypt to see the context being cleared.
    CK_RV Encrypt(std::unique_ptr<CEngine> engine, const Bytes& data, Bytes* result)
    {
        if (!engine)
            return CKR_GENERAL_ERROR;
        CBuffer out = Out(512);
        const CK_RV rv = engine->Encrypt(In(data), out);
        *result = Content(out);
        return rv;
    }
    CK_RV Decrypt(std::unique_ptr<CEngine> engine, const Bytes& data, Bytes* result)
    {
        if (!engine)
            return CKR_GENERAL_ERROR;
        CBuffer out = Out(512);
        const CK_RV rv = engine->Decrypt(In(data), out);
        *result = rv == CKR_OK ? Content(out) : Bytes();
        return rv;
    }
};

// ---- PKCS#1 v1.5 signatures --------------------------------------------------------------------

struct HashCase
{
    CK_MECHANISM_TYPE mechanism;
    // A function pointer, because the libcrypto getters are called when the case runs.
    const EVP_MD* (*md)(); // null: the data is signed as it is
};

const HashCase kPkcsCases[] = {
    {CKM_RSA_PKCS, nullptr},           {CKM_MD5_RSA_PKCS, EVP_md5},       {CKM_SHA1_RSA_PKCS, EVP_sha1},
    {CKM_SHA224_RSA_PKCS, EVP_sha224}, {CKM_SHA256_RSA_PKCS, EVP_sha256}, {CKM_SHA384_RSA_PKCS, EVP_sha384},
    {CKM_SHA512_RSA_PKCS, EVP_sha512},
};

TEST_F(EngineRsaTest, Pkcs1SignaturesMatchLibcryptoBothWays)
{
    for (int bits : {2048, 3072})
    {
        EVP_PKEY* key = RsaKeyOfSize(bits);
        const KeyPair pair = Import(key);
        for (const HashCase& c : kPkcsCases)
        {
            SCOPED_TRACE(testing::Message() << bits << " bits, mechanism 0x" << std::hex << c.mechanism);
            // The plain mechanism signs its input directly, so the message must fit in one block:
            // 51 bytes are well below the 245 that a 2048-bit key allows. The hashing mechanisms
            // take 1000 bytes to cover more than one hash block.
            const Bytes message = Message(c.md ? 1000 : 51, (uint8_t)c.mechanism);
            Padding p;
            p.md = c.md ? c.md() : nullptr;
            // libcrypto's sign and verify calls expect the finished hash, while the engine is
            // given the message and has to hash it itself.
            const Bytes tbs = c.md ? Hash(p.md, message) : message;

            const Bytes ours = Sign(c.mechanism, pair.privateKey, message);
            ASSERT_EQ(ours.size(), (size_t)bits / 8);
            EXPECT_TRUE(OsslVerify(key, p, tbs, ours));
            // PKCS#1 v1.5 signatures are deterministic: both sides agree.
            const Bytes theirs = OsslSign(key, p, tbs);
            EXPECT_EQ(ours, theirs);
            EXPECT_EQ(Verify(c.mechanism, pair.publicKey, message, theirs), CKR_OK);

            Bytes bad = theirs;
            // Flips one bit in the middle of the signature, at byte 128 of 256 for 2048 bits. The
            // length stays right, so the refusal has to come from the comparison of the recovered
            // block.
            bad[bits / 16] ^= 0x01;
            EXPECT_EQ(Verify(c.mechanism, pair.publicKey, message, bad), CKR_SIGNATURE_INVALID);
            Bytes otherMessage = message;
            otherMessage[0] ^= 0x80;
            EXPECT_EQ(Verify(c.mechanism, pair.publicKey, otherMessage, theirs), CKR_SIGNATURE_INVALID);
            // Dropping the first byte leaves 255 bytes for a 2048-bit key. A wrong length has a
            // code of its own, different from that of a wrong signature.
            EXPECT_EQ(Verify(c.mechanism, pair.publicKey, message, Bytes(theirs.begin() + 1, theirs.end())),
                      CKR_SIGNATURE_LEN_RANGE);
        }
    }
}

TEST_F(EngineRsaTest, MultiPartSignatureEqualsSinglePartAndKeepsOperationOnShortBuffer)
{
    EVP_PKEY* key = RsaKeyOfSize(2048);
    const KeyPair pair = Import(key);
    const Bytes message = Message(300);
    auto engine = Start(CKM_SHA256_RSA_PKCS, CEngine::kSign, pair.privateKey);
    ASSERT_NE(engine, nullptr);
    // Three updates of 100 bytes each; the hash state has to carry over between them.
    for (size_t at = 0; at < message.size(); at += 100)
        ASSERT_EQ(engine->SignUpdate(In(Bytes(message.begin() + at, message.begin() + at + 100))), CKR_OK);
    // Too small for the 256-byte signature. The engine must say so, report the size it needs and
    // still keep the hash, because the next SignFinal gets no data again.
    CBuffer small = Out(100);
    EXPECT_EQ(engine->SignFinal(small), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.length, 256u);
    // The length now names 256 bytes in a buffer of 100, so it is set back before the buffer is
    // used any further.
    small.length = 0;
    // False means the operation goes on: a short buffer is a question about the size and not the
    // end of the work.
    EXPECT_FALSE(engine->EndOperation(CKR_BUFFER_TOO_SMALL));
    EXPECT_EQ(engine->CurrentOperation(), (uint32_t)CEngine::kSign);
    CBuffer out = Out(256);
    ASSERT_EQ(engine->SignFinal(out), CKR_OK);
    // Comparing bytes works because this padding has no random part. It also shows that the
    // refused SignFinal did not disturb the hash.
    EXPECT_EQ(Content(out), Sign(CKM_SHA256_RSA_PKCS, pair.privateKey, message));
}

TEST_F(EngineRsaTest, SignRecoverAndVerifyRecoverRoundTrip)
{
    EVP_PKEY* key = RsaKeyOfSize(2048);
    const KeyPair pair = Import(key);
    const Bytes data = Message(40);
    auto signer = Start(CKM_RSA_PKCS, CEngine::kSignRecover, pair.privateKey);
    ASSERT_NE(signer, nullptr);
    // A signature needs 256 bytes, so 16 are refused and the same engine is asked again below with
    // the same data.
    CBuffer small = Out(16);
    ASSERT_EQ(signer->SignRecover(In(data), small), CKR_BUFFER_TOO_SMALL);
    small.length = 0;
    EXPECT_EQ(signer->CurrentOperation(), (uint32_t)CEngine::kSignRecover);
    CBuffer signature = Out(256);
    ASSERT_EQ(signer->SignRecover(In(data), signature), CKR_OK);
    // Signing with recovery gives an ordinary PKCS#1 v1.5 signature of the bare data, with no hash
    // or DigestInfo, so libcrypto verifies it with the default padding.
    EXPECT_TRUE(OsslVerify(key, Padding{}, data, Content(signature)));

    auto verifier = Start(CKM_RSA_PKCS, CEngine::kVerifyRecover, pair.publicKey);
    ASSERT_NE(verifier, nullptr);
    CBuffer tiny = Out(8);
    ASSERT_EQ(verifier->VerifyRecover(In(Content(signature)), tiny), CKR_BUFFER_TOO_SMALL);
    // The size reported is that of the recovered data, 40 bytes, and not of the 256-byte block.
    // The engine has to open the signature and strip the padding before it can answer.
    EXPECT_EQ(tiny.length, data.size());
    tiny.length = 0;
    CBuffer recovered = Out(256);
    ASSERT_EQ(verifier->VerifyRecover(In(Content(signature)), recovered), CKR_OK);
    EXPECT_EQ(Content(recovered), data);
}

// ---- PSS ---------------------------------------------------------------------------------------------

struct PssCase
{
    // The mechanism, the hash and MGF for its parameter, and the matching libcrypto digest. The
    // last is used both for the message and for MGF1.
    CK_MECHANISM_TYPE mechanism;
    CK_MECHANISM_TYPE hash;
    CK_ULONG mgf;
    const EVP_MD* (*md)();
};

const PssCase kPssCases[] = {
    {CKM_SHA1_RSA_PKCS_PSS, CKM_SHA_1, CKG_MGF1_SHA1, EVP_sha1},
    {CKM_SHA224_RSA_PKCS_PSS, CKM_SHA224, CKG_MGF1_SHA224, EVP_sha224},
    {CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA256, EVP_sha256},
    {CKM_SHA384_RSA_PKCS_PSS, CKM_SHA384, CKG_MGF1_SHA384, EVP_sha384},
    {CKM_SHA512_RSA_PKCS_PSS, CKM_SHA512, CKG_MGF1_SHA512, EVP_sha512},
    // The plain mechanism signs the hash it is given.
    {CKM_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA256, EVP_sha256},
    {CKM_RSA_PKCS_PSS, CKM_SHA_1, CKG_MGF1_SHA1, EVP_sha1},
};

TEST_F(EngineRsaTest, PssSignaturesInteroperateWithLibcryptoForEachSaltLength)
{
    for (int bits : {2048, 3072})
    {
        EVP_PKEY* key = RsaKeyOfSize(bits);
        const KeyPair pair = Import(key);
        for (const PssCase& c : kPssCases)
            for (CK_ULONG salt : {0ul, 20ul, 32ul})
            {
                SCOPED_TRACE(testing::Message() << bits << " bits, mechanism 0x" << std::hex << c.mechanism
                                                << " hash 0x" << c.hash << std::dec << " salt " << salt);
                // The seed depends on mechanism and salt, so neighbouring cases do not all sign
                // the same message.
                const Bytes message = Message(777, (uint8_t)(c.mechanism + salt));
                const Bytes digest = Hash(c.md(), message);
                // The plain mechanism expects the finished hash as its data; the others hash the
                // 777-byte message themselves. Either way libcrypto checks against the same
                // digest.
                const Bytes input = c.mechanism == CKM_RSA_PKCS_PSS ? digest : message;
                const Bytes parameter = PssParameter(c.hash, c.mgf, salt);
                Padding p;
                p.padding = RSA_PKCS1_PSS_PADDING;
                p.md = c.md();
                p.saltLength = (int)salt;

                const Bytes ours = Sign(c.mechanism, pair.privateKey, input, parameter);
                ASSERT_EQ(ours.size(), (size_t)bits / 8);
                // libcrypto checks the exact salt length.
                EXPECT_TRUE(OsslVerify(key, p, digest, ours));
                // PSS is randomised as soon as there is a salt, so the two signatures are not
                // compared with each other; each side verifies what the other has made.
                const Bytes theirs = OsslSign(key, p, digest);
                EXPECT_EQ(Verify(c.mechanism, pair.publicKey, input, theirs, parameter), CKR_OK);

                Bytes bad = theirs;
                bad[10] ^= 0x40;
                EXPECT_EQ(Verify(c.mechanism, pair.publicKey, input, bad, parameter), CKR_SIGNATURE_INVALID);
                // Picks a length that differs from the real one: 0 and 32 are checked as 20, and
                // 20 as 32. The engine therefore has to hold the signature to the length in the
                // parameter and not accept whatever salt it finds.
                const Bytes otherSalt = PssParameter(c.hash, c.mgf, salt == 20 ? 32 : 20);
                EXPECT_EQ(Verify(c.mechanism, pair.publicKey, input, theirs, otherSalt),
                          CKR_SIGNATURE_INVALID);
            }
    }
}

// A modulus whose bit length is 1 more than a multiple of 8 gives an
// encoded message one byte shorter than the modulus.
TEST_F(EngineRsaTest, PssWithModulusOfUnusualBitLength)
{
    // The encoded message has one bit less than the modulus. With 2049 bits the signature is 257
    // bytes and the encoding 256, so a zero byte goes in front. With 2047 bits both are 256 bytes,
    // but the encoding covers 2046 bits and its top two bits must be clear.
    for (int bits : {2047, 2049})
    {
        SCOPED_TRACE(bits);
        EVP_PKEY* key = RsaKeyOfSize(bits);
        const KeyPair pair = Import(key);
        const Bytes message = Message(200);
        const Bytes parameter = PssParameter(CKM_SHA256, CKG_MGF1_SHA256, 32);
        Padding p;
        p.padding = RSA_PKCS1_PSS_PADDING;
        p.md = EVP_sha256();
        p.saltLength = 32;
        const Bytes digest = Hash(EVP_sha256(), message);
        // The engine signs and libcrypto verifies, then the other way round, because building and
        // checking the block each have to handle the odd length.
        EXPECT_TRUE(
            OsslVerify(key, p, digest, Sign(CKM_SHA256_RSA_PKCS_PSS, pair.privateKey, message, parameter)));
        EXPECT_EQ(
            Verify(CKM_SHA256_RSA_PKCS_PSS, pair.publicKey, message, OsslSign(key, p, digest), parameter),
            CKR_OK);
    }
}

TEST_F(EngineRsaTest, PssRandomSaltsDifferAndFixedSaltIsDeterministic)
{
    EVP_PKEY* key = RsaKeyOfSize(2048);
    const KeyPair pair = Import(key);
    const Bytes message = Message(64);
    const Bytes standard = PssParameter(CKM_SHA_1, CKG_MGF1_SHA1, 20);
    const Bytes first = Sign(CKM_SHA1_RSA_PKCS_PSS, pair.privateKey, message, standard);
    const Bytes second = Sign(CKM_SHA1_RSA_PKCS_PSS, pair.privateKey, message, standard);
    // Same key, message and parameter: only the random salt can make the two signatures differ.
    EXPECT_NE(first, second);
    EXPECT_EQ(Verify(CKM_SHA1_RSA_PKCS_PSS, pair.publicKey, message, first, standard), CKR_OK);
    EXPECT_EQ(Verify(CKM_SHA1_RSA_PKCS_PSS, pair.publicKey, message, second, standard), CKR_OK);

    // Twenty salt bytes follow the structure, matching the salt length of 20 in it. The engine
    // must use them in place of random ones.
    const Bytes fixed = PssParameter(CKM_SHA_1, CKG_MGF1_SHA1, 20, Bytes(20, 0x5A));
    const Bytes a = Sign(CKM_SHA1_RSA_PKCS_PSS, pair.privateKey, message, fixed);
    EXPECT_EQ(a, Sign(CKM_SHA1_RSA_PKCS_PSS, pair.privateKey, message, fixed));
    EXPECT_EQ(Verify(CKM_SHA1_RSA_PKCS_PSS, pair.publicKey, message, a, fixed), CKR_OK);
    // A verifier without a fixed salt reads the salt from the block, so a signature made with a
    // fixed one is as good as any other.
    EXPECT_EQ(Verify(CKM_SHA1_RSA_PKCS_PSS, pair.publicKey, message, a, standard), CKR_OK);
    const Bytes otherFixed = PssParameter(CKM_SHA_1, CKG_MGF1_SHA1, 20, Bytes(20, 0x5B));
    // When the parameter carries salt bytes, verification also compares them with the salt in the
    // block: the length is right here, but 0x5B is not 0x5A.
    EXPECT_EQ(Verify(CKM_SHA1_RSA_PKCS_PSS, pair.publicKey, message, a, otherFixed), CKR_SIGNATURE_INVALID);
    Padding p;
    p.padding = RSA_PKCS1_PSS_PADDING;
    p.md = EVP_sha1();
    p.saltLength = 20;
    EXPECT_TRUE(OsslVerify(key, p, Hash(EVP_sha1(), message), a));
}

TEST_F(EngineRsaTest, PssParametersAreChecked)
{
    const KeyPair pair = Import(RsaKeyOfSize(2048));
    // The refused rows are, in order, a parameter shorter than the structure, a hash that is not
    // the mechanism's own, an unknown MGF and a hash that PSS does not take here. The accepted
    // rows show that MGF1 may use another hash than the message does, and that a hashing mechanism
    // also starts without a parameter.
    struct Case
    {
        CK_MECHANISM_TYPE mechanism;
        Bytes parameter;
        CK_RV expected;
    } cases[] = {
        {CKM_SHA256_RSA_PKCS_PSS, Bytes(10, 0), CKR_MECHANISM_PARAM_INVALID},
        {CKM_SHA256_RSA_PKCS_PSS, PssParameter(CKM_SHA_1, CKG_MGF1_SHA1, 20), CKR_MECHANISM_PARAM_INVALID},
        {CKM_SHA256_RSA_PKCS_PSS, PssParameter(CKM_SHA256, 9, 20), CKR_MECHANISM_PARAM_INVALID},
        {CKM_RSA_PKCS_PSS, PssParameter(CKM_MD5, CKG_MGF1_SHA1, 20), CKR_MECHANISM_PARAM_INVALID},
        {CKM_SHA256_RSA_PKCS_PSS, PssParameter(CKM_SHA256, CKG_MGF1_SHA1, 20), CKR_OK},
        {CKM_SHA256_RSA_PKCS_PSS, {}, CKR_OK},
    };
    // The expectation is inside Start, since these faults must show during initialisation, before
    // any data arrives.
    for (const Case& c : cases)
        Start(c.mechanism, CEngine::kSign, pair.privateKey, c.parameter, c.expected);

    // A salt that leaves no room in the block.
    auto tooLong = Start(CKM_SHA256_RSA_PKCS_PSS, CEngine::kSign, pair.privateKey,
                         PssParameter(CKM_SHA256, CKG_MGF1_SHA256, 300));
    // The block has 256 bytes; the hash takes 32 and the fixed bytes 2, so the longest salt is
    // 222. A salt of 300 still passes initialisation and is refused only when the signature is
    // made.
    CBuffer none = Out(256);
    EXPECT_EQ(tooLong->Sign(In(Message(3)), none), CKR_MECHANISM_PARAM_INVALID);

    // CKM_RSA_PKCS_PSS takes a hash of the parameter's length only.
    auto engine = Start(CKM_RSA_PKCS_PSS, CEngine::kSign, pair.privateKey,
                        PssParameter(CKM_SHA256, CKG_MGF1_SHA256, 32));
    CBuffer out = Out(256);
    // SHA-256 in the parameter means 32 bytes of input, so 33 are refused because of their length.
    EXPECT_EQ(engine->Sign(In(Message(33)), out), CKR_DATA_LEN_RANGE);

    // A parameter hash of 0 lets the input's length choose the hash.
    const Bytes digest = Hash(EVP_sha256(), Message(5));
    // The input has 32 bytes, which selects SHA-256; libcrypto then verifies with that hash to
    // prove the choice.
    const Bytes signature =
        Sign(CKM_RSA_PKCS_PSS, pair.privateKey, digest, PssParameter(0, CKG_MGF1_SHA256, 32));
    Padding p;
    p.padding = RSA_PKCS1_PSS_PADDING;
    p.md = EVP_sha256();
    p.saltLength = 32;
    EXPECT_TRUE(OsslVerify(RsaKeyOfSize(2048), p, digest, signature));
}

// ---- encryption
// --------------------------------------------------------------------------------------------

TEST_F(EngineRsaTest, OaepInteroperatesWithLibcryptoWithAndWithoutLabel)
{
    for (int bits : {2048, 3072})
    {
        EVP_PKEY* key = RsaKeyOfSize(bits);
        const KeyPair pair = Import(key);
        struct Case
        {
            CK_MECHANISM_TYPE hash;
            CK_ULONG mgf;
            const EVP_MD* (*md)();
            std::string label;
        } cases[] = {{CKM_SHA_1, CKG_MGF1_SHA1, EVP_sha1, ""},
                     {CKM_SHA_1, CKG_MGF1_SHA1, EVP_sha1, "a label"},
                     {CKM_SHA256, CKG_MGF1_SHA256, EVP_sha256, ""},
                     {CKM_SHA256, CKG_MGF1_SHA256, EVP_sha256, "another label"}};
        for (const Case& c : cases)
        {
            SCOPED_TRACE(testing::Message()
                         << bits << " bits, hash 0x" << std::hex << c.hash << " label '" << c.label << "'");
            // Declared as a named object so that its label lives through both initialisations
            // below.
            const OaepParameter parameter(c.hash, c.mgf, Text(c.label));
            Padding p;
            p.padding = RSA_PKCS1_OAEP_PADDING;
            p.md = c.md();
            p.label = Text(c.label);
            // 100 bytes fit in each case. The tightest is SHA-256 with 2048 bits, where the limit
            // is 256 - 2 * 32 - 2 = 190.
            const Bytes message = Message(100, (uint8_t)c.label.size());

            Bytes ciphertext;
            ASSERT_EQ(Encrypt(Start(CKM_RSA_PKCS_OAEP, CEngine::kEncrypt, pair.publicKey, parameter.params),
                              message, &ciphertext),
                      CKR_OK);
            ASSERT_EQ(ciphertext.size(), (size_t)bits / 8);
            // Encryption is random, so the ciphertexts cannot be compared; the proof is that the
            // other side gets the message back, in both directions.
            EXPECT_EQ(OsslDecrypt(key, p, ciphertext), message);

            const Bytes theirs = OsslEncrypt(key, p, message);
            Bytes plain;
            EXPECT_EQ(Decrypt(Start(CKM_RSA_PKCS_OAEP, CEngine::kDecrypt, pair.privateKey, parameter.params),
                              theirs, &plain),
                      CKR_OK);
            EXPECT_EQ(plain, message);

            // Another label, or a changed ciphertext byte: one answer.
            const OaepParameter wrongLabel(c.hash, c.mgf, Text(c.label + "x"));
            // The label is not part of the message: its hash is inside the padded block, so a
            // label with one letter more makes that hash differ even though the ciphertext is
            // unchanged.
            EXPECT_EQ(Decrypt(Start(CKM_RSA_PKCS_OAEP, CEngine::kDecrypt, pair.privateKey, wrongLabel.params),
                              theirs, &plain),
                      CKR_ENCRYPTED_DATA_INVALID);
            Bytes corrupted = theirs;
            // A changed ciphertext decrypts to an unrelated block. The code expected is the same
            // as for the wrong label, so a caller cannot tell from it which check failed.
            corrupted[bits / 16] ^= 0x10;
            EXPECT_EQ(Decrypt(Start(CKM_RSA_PKCS_OAEP, CEngine::kDecrypt, pair.privateKey, parameter.params),
                              corrupted, &plain),
                      CKR_ENCRYPTED_DATA_INVALID);
        }
    }
}

TEST_F(EngineRsaTest, OaepBlocksThatAreNotOaepAreRefusedAlike)
{
    EVP_PKEY* key = RsaKeyOfSize(2048);
    const KeyPair pair = Import(key);
    const OaepParameter sha1(CKM_SHA_1, CKG_MGF1_SHA1, {});
    // Blocks that no OAEP encoder makes (all zero, arbitrary bytes) are
    // refused with the same code as a good block with a changed byte.
    Padding p;
    p.padding = RSA_PKCS1_OAEP_PADDING;
    p.md = EVP_sha1();
    const Bytes good = OsslEncrypt(key, p, Message(10));
    for (const Bytes& raw : {Bytes(256, 0x00), Message(256, 0x01)})
    {
        Bytes candidate = raw;
        // A leading zero keeps the value below the modulus, as RawPublic needs, and is also what
        // OAEP puts there. The refusal must therefore come from the rest of the block and not from
        // its first byte.
        candidate[0] = 0;
        Bytes plain;
        EXPECT_EQ(Decrypt(Start(CKM_RSA_PKCS_OAEP, CEngine::kDecrypt, pair.privateKey, sha1.params),
                          RawPublic(key, candidate), &plain),
                  CKR_ENCRYPTED_DATA_INVALID);
    }
    Bytes plain;
    // The counter-check: with the same key and parameter a proper block is accepted, so the
    // refusals above are due to the blocks.
    EXPECT_EQ(
        Decrypt(Start(CKM_RSA_PKCS_OAEP, CEngine::kDecrypt, pair.privateKey, sha1.params), good, &plain),
        CKR_OK);
    EXPECT_EQ(plain, Message(10));
}

TEST_F(EngineRsaTest, OaepMessageLengthLimit)
{
    const KeyPair pair = Import(RsaKeyOfSize(2048));
    const OaepParameter sha1(CKM_SHA_1, CKG_MGF1_SHA1, {});
    Bytes out;
    // The longest message for SHA-1 and a 256-byte block: 256 - 2 * 20 - 2 = 214. One byte more is
    // refused below.
    EXPECT_EQ(
        Encrypt(Start(CKM_RSA_PKCS_OAEP, CEngine::kEncrypt, pair.publicKey, sha1.params), Message(214), &out),
        CKR_OK);
    EXPECT_EQ(
        Encrypt(Start(CKM_RSA_PKCS_OAEP, CEngine::kEncrypt, pair.publicKey, sha1.params), Message(215), &out),
        CKR_ENCRYPTED_DATA_INVALID);
    // Without parameter: SHA-1 and MGF1 with SHA-1.
    Padding p;
    p.padding = RSA_PKCS1_OAEP_PADDING;
    p.md = EVP_sha1();
    // Start passes a null parameter here. Decrypting with explicit SHA-1 settings in libcrypto
    // shows which defaults the engine took.
    ASSERT_EQ(Encrypt(Start(CKM_RSA_PKCS_OAEP, CEngine::kEncrypt, pair.publicKey), Message(20), &out),
              CKR_OK);
    EXPECT_EQ(OsslDecrypt(RsaKeyOfSize(2048), p, out), Message(20));
    // With 8-byte pointers and CK_ULONG the structure has 40 bytes, so 39 is one short and is
    // refused at initialisation.
    Start(CKM_RSA_PKCS_OAEP, CEngine::kEncrypt, pair.publicKey, Bytes(39, 0), CKR_MECHANISM_PARAM_INVALID);
}

TEST_F(EngineRsaTest, Pkcs1EncryptionInteroperatesAndBadBlocksAreRefusedAlike)
{
    for (int bits : {2048, 3072})
    {
        EVP_PKEY* key = RsaKeyOfSize(bits);
        const KeyPair pair = Import(key);
        const size_t k = bits / 8;
        SCOPED_TRACE(bits);
        Bytes ciphertext;
        // PKCS#1 v1.5 needs 11 bytes of the block: two fixed ones, at least eight of padding and
        // the zero that ends it. That leaves 245 bytes of data for 2048 bits and 373 for 3072.
        ASSERT_EQ(
            Encrypt(Start(CKM_RSA_PKCS, CEngine::kEncrypt, pair.publicKey), Message(k - 11), &ciphertext),
            CKR_OK);
        EXPECT_EQ(OsslDecrypt(key, Padding{}, ciphertext), Message(k - 11));
        // One byte more would leave seven padding bytes, so the length is refused.
        EXPECT_EQ(
            Encrypt(Start(CKM_RSA_PKCS, CEngine::kEncrypt, pair.publicKey), Message(k - 10), &ciphertext),
            CKR_DATA_LEN_RANGE);

        const Bytes theirs = OsslEncrypt(key, Padding{}, Message(48));
        Bytes plain;
        EXPECT_EQ(Decrypt(Start(CKM_RSA_PKCS, CEngine::kDecrypt, pair.privateKey), theirs, &plain), CKR_OK);
        EXPECT_EQ(plain, Message(48));

        // Raw blocks that are not 00 02 <8+ non-zero bytes> 00 <data>.
        auto block = [&](uint8_t first, uint8_t second, size_t zeroAt)
        {
            // The filler is non-zero, so the only zero after the first two bytes is the one at
            // zeroAt. Passing 0 for zeroAt leaves the separator out altogether.
            Bytes b(k, 0x77);
            b[0] = first;
            b[1] = second;
            if (zeroAt)
                b[zeroAt] = 0;
            return b;
        };
        // In order: no separator, the block type used for signatures, a first byte that is not
        // zero, a separator after three padding bytes (positions 2 to 4) and a separator with no
        // padding at all. All five have to give the same code.
        const Bytes bad[] = {block(0, 2, 0), block(0, 1, 40), block(1, 2, 40), block(0, 2, 5),
                             block(0, 2, 2)};
        for (const Bytes& b : bad)
            EXPECT_EQ(
                Decrypt(Start(CKM_RSA_PKCS, CEngine::kDecrypt, pair.privateKey), RawPublic(key, b), &plain),
                CKR_ENCRYPTED_DATA_INVALID);
        // The shortest padding allowed: positions 2 to 9 hold eight non-zero bytes, position 10
        // the zero, and the data starts at 11, hence the k - 11 bytes expected below.
        EXPECT_EQ(Decrypt(Start(CKM_RSA_PKCS, CEngine::kDecrypt, pair.privateKey),
                          RawPublic(key, block(0, 2, 10)), &plain),
                  CKR_OK);
        EXPECT_EQ(plain.size(), k - 11);
        Bytes corrupted = theirs;
        corrupted[k - 1] ^= 1;
        EXPECT_EQ(Decrypt(Start(CKM_RSA_PKCS, CEngine::kDecrypt, pair.privateKey), corrupted, &plain),
                  CKR_ENCRYPTED_DATA_INVALID);
        // A ciphertext one byte short is refused for its length, with another code than a block
        // whose padding is wrong.
        EXPECT_EQ(Decrypt(Start(CKM_RSA_PKCS, CEngine::kDecrypt, pair.privateKey), Bytes(k - 1, 1), &plain),
                  CKR_ENCRYPTED_DATA_LEN_RANGE);
    }
}

TEST_F(EngineRsaTest, DecryptWithShortBufferKeepsOperation)
{
    EVP_PKEY* key = RsaKeyOfSize(2048);
    const KeyPair pair = Import(key);
    const Bytes ciphertext = OsslEncrypt(key, Padding{}, Message(48));
    auto engine = Start(CKM_RSA_PKCS, CEngine::kDecrypt, pair.privateKey);
    CBuffer small = Out(10);
    ASSERT_EQ(engine->Decrypt(In(ciphertext), small), CKR_BUFFER_TOO_SMALL);
    // The size reported is that of the plain text, 48 bytes, and not the 256 of the block, so the
    // engine has to decrypt and unpad before it can answer.
    EXPECT_EQ(small.length, 48u);
    small.length = 0;
    EXPECT_FALSE(engine->EndOperation(CKR_BUFFER_TOO_SMALL));
    CBuffer out = Out(48);
    // A buffer of exactly the reported size is enough, and the ciphertext is passed again in full.
    ASSERT_EQ(engine->Decrypt(In(ciphertext), out), CKR_OK);
    EXPECT_EQ(Content(out), Message(48));
    // The same call that returned false for a short buffer now returns true, since CKR_OK ends the
    // operation.
    EXPECT_TRUE(engine->EndOperation(CKR_OK));

    auto encrypter = Start(CKM_RSA_PKCS, CEngine::kEncrypt, pair.publicKey);
    // A buffer without any memory is the plain form of the length query. The answer for encryption
    // is the block length, 256, whatever the 5 bytes of data are.
    CBuffer none;
    ASSERT_EQ(encrypter->Encrypt(In(Message(5)), none), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(none.length, 256u);
    none.length = 0;
    EXPECT_EQ(encrypter->CurrentOperation(), (uint32_t)CEngine::kEncrypt);
}

TEST_F(EngineRsaTest, RawRsaMatchesLibcrypto)
{
    for (int bits : {2048, 3072})
    {
        EVP_PKEY* key = RsaKeyOfSize(bits);
        const KeyPair pair = Import(key);
        const size_t k = bits / 8;
        SCOPED_TRACE(bits);
        // Short data is raised as the block with leading zeros.
        Bytes padded(k - 20, 0);
        const Bytes data = Message(20);
        padded.insert(padded.end(), data.begin(), data.end());
        Bytes ciphertext;
        ASSERT_EQ(Encrypt(Start(CKM_RSA_X_509, CEngine::kEncrypt, pair.publicKey), data, &ciphertext),
                  CKR_OK);
        EXPECT_EQ(ciphertext, RawPublic(key, padded));
        Bytes plain;
        ASSERT_EQ(Decrypt(Start(CKM_RSA_X_509, CEngine::kDecrypt, pair.privateKey), ciphertext, &plain),
                  CKR_OK);
        // Raw decryption returns the whole block. Nothing in it tells padding from data, so the
        // zeros in front stay.
        EXPECT_EQ(plain, padded);

        const Bytes signature = Sign(CKM_RSA_X_509, pair.privateKey, data);
        // The raw signature is the private operation on the same padded block, and with no random
        // part it can be compared byte for byte.
        EXPECT_EQ(signature, RawPrivate(key, padded));
        EXPECT_EQ(Verify(CKM_RSA_X_509, pair.publicKey, data, signature), CKR_OK);
        // Data of the same length but with another seed, so the mismatch is in the content.
        EXPECT_EQ(Verify(CKM_RSA_X_509, pair.publicKey, Message(20, 2), signature), CKR_SIGNATURE_INVALID);
        EXPECT_EQ(
            Encrypt(Start(CKM_RSA_X_509, CEngine::kEncrypt, pair.publicKey), Message(k + 1), &ciphertext),
            CKR_DATA_LEN_RANGE);
        // A value not below the modulus cannot be raised.
        EXPECT_EQ(
            Encrypt(Start(CKM_RSA_X_509, CEngine::kEncrypt, pair.publicKey), Bytes(k, 0xFF), &ciphertext),
            CKR_DATA_INVALID);
    }
}

// ---- keys
// ------------------------------------------------------------------------------------------------------

TEST_F(EngineRsaTest, KeyChecksOfInitialisation)
{
    const KeyPair pair = Import(RsaKeyOfSize(2048));
    // The class has to suit the operation: signing needs the private key and encryption, in the
    // next call, the public one.
    Start(CKM_SHA256_RSA_PKCS, CEngine::kSign, pair.publicKey, {}, CKR_KEY_TYPE_INCONSISTENT);
    Start(CKM_RSA_PKCS, CEngine::kEncrypt, pair.privateKey, {}, CKR_KEY_TYPE_INCONSISTENT);
    // A mechanism that includes a hash is for signatures only, so decryption is refused although
    // the key itself would allow it.
    Start(CKM_SHA1_RSA_PKCS, CEngine::kDecrypt, pair.privateKey, {}, CKR_MECHANISM_INVALID);
    // The PKCS#1 v1.5 mechanism has no parameter, so even eight zero bytes are refused.
    Start(CKM_RSA_PKCS, CEngine::kSign, pair.privateKey, Bytes(8, 0), CKR_MECHANISM_PARAM_INVALID);
    Start(CKM_RSA_PKCS, CEngine::kSign, 0, {}, CKR_KEY_HANDLE_INVALID);
    // A usable AES key with CKA_ENCRYPT set, so that the refusal below can only be about the key
    // type and not about a missing permission.
    const CK_OBJECT_HANDLE aes = Create({{CKA_CLASS, Ulong(CKO_SECRET_KEY)},
                                         {CKA_KEY_TYPE, Ulong(CKK_AES)},
                                         {CKA_TOKEN, Flag(false)},
                                         {CKA_ENCRYPT, Flag(true)},
                                         {CKA_VALUE, Bytes(16, 1)}});
    Start(CKM_RSA_PKCS, CEngine::kEncrypt, aes, {}, CKR_KEY_TYPE_INCONSISTENT);
    // The factory returns null for mechanisms it has no engine for, here a bare hash and key pair
    // generation, so callers have to check the result.
    EXPECT_EQ(CreateRsaEngine(CKM_SHA256, m_session.get()), nullptr);
    EXPECT_EQ(CreateRsaEngine(CKM_RSA_PKCS_KEY_PAIR_GEN, m_session.get()), nullptr);

    // The key of the other class with the same CKA_ID.
    auto signer = Start(CKM_RSA_PKCS, CEngine::kSign, pair.privateKey);
    auto* asymmetric = dynamic_cast<CEngineAssymetric*>(signer.get());
    ASSERT_NE(asymmetric, nullptr);
    CK_OBJECT_HANDLE counterpart = 0;
    // The search works from either half. The AES key was created without a CKA_ID and has no
    // counterpart, so it ends in an error.
    EXPECT_EQ(asymmetric->FindCounterpartKey(pair.privateKey, &counterpart), CKR_OK);
    EXPECT_EQ(counterpart, pair.publicKey);
    EXPECT_EQ(asymmetric->FindCounterpartKey(pair.publicKey, &counterpart), CKR_OK);
    EXPECT_EQ(counterpart, pair.privateKey);
    EXPECT_EQ(asymmetric->FindCounterpartKey(aes, &counterpart), CKR_FUNCTION_FAILED);

    auto oaep = std::unique_ptr<CEngine>(CreateRsaEngine(CKM_RSA_PKCS_OAEP, m_session.get()));
    // An OAEP engine names raw RSA as its mechanism, because the key operation underneath is the
    // raw one and the padding is done around it. The local-token test sees the same mechanism
    // arrive at the token.
    EXPECT_EQ(oaep->GetMechanismType(), (CK_MECHANISM_TYPE)CKM_RSA_X_509);
    CK_MECHANISM_INFO info{};
    oaep->GetMechanismInfo(&info);
    EXPECT_EQ(info.ulMinKeySize, 512u);
    EXPECT_EQ(info.ulMaxKeySize, 4096u);
    EXPECT_EQ(info.flags, 0x67B00u);
}

TEST_F(EngineRsaTest, ModulusWithLeadingZeroByteGivesTheTrueBlockLength)
{
    EVP_PKEY* key = RsaKeyOfSize(2048);
    // CKA_MODULUS now has 257 bytes, the first of them zero, as some encoders write it.
    const KeyPair pair = Import(key, false, true, Text("z"), Bytes{0x00});
    auto engine = Start(CKM_SHA256_RSA_PKCS, CEngine::kSign, pair.privateKey);
    auto* rsa = dynamic_cast<CEngineRsa*>(engine.get());
    ASSERT_NE(rsa, nullptr);
    // The block length follows the value and not the attribute's size. Taking 257 would give
    // signatures and padding one byte too long, which libcrypto would refuse.
    EXPECT_EQ(rsa->BlockLength(), 256u);
    EXPECT_EQ(rsa->ModulusBits(), 2048u);
    const Bytes message = Message(90);
    Padding p;
    p.md = EVP_sha256();
    EXPECT_TRUE(
        OsslVerify(key, p, Hash(EVP_sha256(), message), Sign(CKM_SHA256_RSA_PKCS, pair.privateKey, message)));
    EXPECT_EQ(
        Verify(CKM_SHA256_RSA_PKCS, pair.publicKey, message, OsslSign(key, p, Hash(EVP_sha256(), message))),
        CKR_OK);
}

TEST_F(EngineRsaTest, WrapAndUnwrapSecretKeys)
{
    EVP_PKEY* key = RsaKeyOfSize(2048);
    const KeyPair pair = Import(key);
    const Bytes value = Message(32, 9);
    const CK_OBJECT_HANDLE secret = Create({{CKA_CLASS, Ulong(CKO_SECRET_KEY)},
                                            {CKA_KEY_TYPE, Ulong(CKK_AES)},
                                            {CKA_TOKEN, Flag(false)},
                                            {CKA_EXTRACTABLE, Flag(true)},
                                            {CKA_VALUE, value}});
    auto wrapper = Start(CKM_RSA_PKCS, CEngine::kWrap, pair.publicKey);
    CBuffer wrapped = Out(256);
    // Wrapping encrypts the bare CKA_VALUE of the secret key, so libcrypto's decryption gives
    // exactly the 32 bytes back.
    ASSERT_EQ(wrapper->WrapKey(secret, wrapped), CKR_OK);
    EXPECT_EQ(OsslDecrypt(key, Padding{}, Content(wrapped)), value);
    CBuffer refused = Out(256);
    // The private key was imported as extractable, so it is refused for what it is: this engine
    // wraps secret keys and not RSA private keys.
    EXPECT_EQ(Start(CKM_RSA_PKCS, CEngine::kWrap, pair.publicKey)->WrapKey(pair.privateKey, refused),
              CKR_KEY_NOT_WRAPPABLE);

    auto unwrapper = Start(CKM_RSA_PKCS, CEngine::kUnwrap, pair.privateKey);
    CAttributes pattern;
    // The template names no length. PKCS#1 v1.5 padding marks where the data begins, so the engine
    // knows that the key has 32 bytes.
    Fill(pattern,
         {{CKA_CLASS, Ulong(CKO_SECRET_KEY)}, {CKA_KEY_TYPE, Ulong(CKK_AES)}, {CKA_TOKEN, Flag(false)}});
    CK_OBJECT_HANDLE unwrapped = 0;
    ASSERT_EQ(unwrapper->UnwrapKey(In(OsslEncrypt(key, Padding{}, value)), pattern, &unwrapped), CKR_OK);
    // Larger than the value on purpose; the call writes the true length to ulValueLen, and the
    // vector is cut to it before the comparison.
    Bytes stored(64);
    CK_ATTRIBUTE read{CKA_VALUE, stored.data(), stored.size()};
    ASSERT_EQ(m_session->GetAttributeValue(unwrapped, &read, 1, true), CKR_OK);
    stored.resize(read.ulValueLen);
    EXPECT_EQ(stored, value);

    // Raw RSA needs the key length from the template.
    CAttributes incomplete;
    Fill(incomplete, {{CKA_CLASS, Ulong(CKO_SECRET_KEY)}, {CKA_KEY_TYPE, Ulong(CKK_AES)}});
    // Raw decryption gives 256 bytes with no mark of where a key would start, so a template
    // without a length cannot be completed.
    EXPECT_EQ(Start(CKM_RSA_X_509, CEngine::kUnwrap, pair.privateKey)
                  ->UnwrapKey(In(RawPublic(key, Bytes(256, 0))), incomplete, &unwrapped),
              CKR_TEMPLATE_INCOMPLETE);
}

TEST_F(EngineRsaTest, KeyCertificateGivesTheKeyUsageBits)
{
    EVP_PKEY* key = RsaKeyOfSize(2048);
    const KeyPair pair = Import(key, false, true, Text("cert-id"));
    CertificateSpec spec;
    spec.keyUsage = "digitalSignature,keyEncipherment";
    // The certificate is found through the CKA_ID it shares with the key. It is made separately
    // from the imported key pair.
    Create({{CKA_CLASS, Ulong(CKO_CERTIFICATE)},
            {CKA_CERTIFICATE_TYPE, Ulong(CKC_X_509)},
            {CKA_TOKEN, Flag(true)},
            {CKA_PRIVATE, Flag(false)},
            {CKA_ID, Text("cert-id")},
            {CKA_VALUE, MakeCertificate(spec)}});
    auto engine = Start(CKM_SHA256_RSA_PKCS, CEngine::kSign, pair.privateKey);
    // In a certificate's key usage the first bit is the highest one: digitalSignature is 0x80 and
    // keyEncipherment, the third bit, is 0x20, together 0xA0.
    EXPECT_EQ(engine->CheckKeyCertificate(), 0xA0);

    // The same RSA key under another CKA_ID finds no certificate and gets 0, so the match goes by
    // the ID and not by the modulus.
    const KeyPair other = Import(key, false, true, Text("no-cert"));
    EXPECT_EQ(Start(CKM_SHA256_RSA_PKCS, CEngine::kSign, other.privateKey)->CheckKeyCertificate(), 0);
}

// ---- local-token variants
// ------------------------------------------------------------------------------------

TEST_F(EngineRsaTest, LocalTokenKeysAreUsedThroughTheToken)
{
    EVP_PKEY* key = RsaKeyOfSize(2048);
    m_token->pkey = key;
    // A token object that is not extractable: this is the combination that sends private
    // operations to the token.
    const KeyPair pair = Import(key, true, false, Text("local"));
    const Bytes message = Message(120);

    // Hash-and-sign: the token gets CKM_RSA_PKCS and the DigestInfo.
    const Bytes signature = Sign(CKM_SHA1_RSA_PKCS, pair.privateKey, message, {}, true);
    ASSERT_EQ(m_token->calls.size(), 1u);
    EXPECT_EQ(m_token->calls[0].operation, "sign");
    EXPECT_EQ(m_token->calls[0].key, pair.privateKey);
    EXPECT_EQ(m_token->calls[0].mechanism, (CK_MECHANISM_TYPE)CKM_RSA_PKCS);
    const Bytes digest = Hash(EVP_sha1(), message);
    // The DigestInfo of SHA-1 is a 15-byte prefix followed by the 20-byte hash. The engine hashes
    // and builds it; the token adds the block padding.
    EXPECT_EQ(m_token->calls[0].input.size(), 35u);
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), m_token->calls[0].input.end() - 20));
    Padding p;
    p.md = EVP_sha1();
    EXPECT_TRUE(OsslVerify(key, p, digest, signature));
    // Verification runs in software.
    EXPECT_EQ(Verify(CKM_SHA1_RSA_PKCS, pair.publicKey, message, signature), CKR_OK);
    // The count has not moved, so the public key operation did not touch the token.
    EXPECT_EQ(m_token->calls.size(), 1u);

    // OAEP for a token that does not apply it: raw RSA on the token, the
    // engine removes the padding.
    m_token->calls.clear();
    const OaepParameter parameter(CKM_SHA256, CKG_MGF1_SHA256, Text("L"));
    Padding oaep;
    oaep.padding = RSA_PKCS1_OAEP_PADDING;
    oaep.md = EVP_sha256();
    oaep.label = Text("L");
    const Bytes ciphertext = OsslEncrypt(key, oaep, Message(30));
    Bytes plain;
    {
        auto engine = Start(CKM_RSA_PKCS_OAEP, CEngine::kDecrypt, pair.privateKey, parameter.params, true);
        // Already known after Start: the engine asks the token about OAEP while it is being set
        // up, and EnginePads reflects the answer.
        EXPECT_EQ(m_token->askedPadding, (int)CEngineAssymetric::kPaddingOaep);
        EXPECT_TRUE(static_cast<CEngineRsaLocal*>(engine.get())->EnginePads());
        EXPECT_EQ(Decrypt(std::move(engine), ciphertext, &plain), CKR_OK);
    }
    EXPECT_EQ(plain, Message(30));
    ASSERT_EQ(m_token->calls.size(), 1u);
    EXPECT_EQ(m_token->calls[0].mechanism, (CK_MECHANISM_TYPE)CKM_RSA_X_509);
    // The token gets the ciphertext unchanged and returns the raw block, from which the engine
    // takes the 30 bytes.
    EXPECT_EQ(m_token->calls[0].input, ciphertext);

    // A token that applies OAEP itself gets the parameters as its context
    // until the engine goes.
    m_token->calls.clear();
    // Has to be set before the next engine is started, because the engine asks during its setup.
    m_token->appliesOaep = true;
    m_token->oaep = oaep;
    m_token->contexts.clear();
    {
        auto engine = Start(CKM_RSA_PKCS_OAEP, CEngine::kDecrypt, pair.privateKey, parameter.params, true);
        EXPECT_FALSE(static_cast<CEngineRsaLocal*>(engine.get())->EnginePads());
        ASSERT_EQ(m_token->contexts.size(), 1u);
        // The pointer leads to parameters that the engine keeps, so they are examined in this
        // block, before Decrypt takes the engine and destroys it.
        const auto* given = static_cast<const AsymmetricParameters*>(m_token->contexts[0]);
        ASSERT_NE(given, nullptr);
        EXPECT_EQ(given->oaepHash, (CK_MECHANISM_TYPE)CKM_SHA256);
        EXPECT_EQ(Content(given->oaepLabel), Text("L"));
        EXPECT_EQ(Decrypt(std::move(engine), ciphertext, &plain), CKR_OK);
    }
    EXPECT_EQ(plain, Message(30));
    // Two entries: the parameters when the engine started and null when it went away.
    ASSERT_EQ(m_token->contexts.size(), 2u);
    EXPECT_EQ(m_token->contexts[1], nullptr);
    // Only the addresses are compared, as the parameters no longer exist here. The engine passes
    // its own pointer when clearing, so that a token could tell it from the context of another
    // engine.
    EXPECT_EQ(m_token->cleared, m_token->contexts[0]);

    // PKCS#1 v1.5 decryption is the token's own.
    m_token->calls.clear();
    ASSERT_EQ(Decrypt(Start(CKM_RSA_PKCS, CEngine::kDecrypt, pair.privateKey, {}, CKR_OK, true),
                      OsslEncrypt(key, Padding{}, Message(7)), &plain),
              CKR_OK);
    EXPECT_EQ(plain, Message(7));
    ASSERT_EQ(m_token->calls.size(), 1u);
    EXPECT_EQ(m_token->calls[0].mechanism, (CK_MECHANISM_TYPE)CKM_RSA_PKCS);
}

TEST_F(EngineRsaTest, LocalEnginesRunExtractableAndSessionKeysInSoftware)
{
    EVP_PKEY* key = RsaKeyOfSize(2048);
    m_token->pkey = key;
    // Each of the two keys misses one condition for the token: this one is on the token but
    // extractable, the next is not extractable but lives in the session.
    const KeyPair extractable = Import(key, true, true, Text("ext"));
    const KeyPair session = Import(key, false, false, Text("ses"));
    const Bytes message = Message(50);
    Padding p;
    p.md = EVP_sha256();
    for (const KeyPair& pair : {extractable, session})
    {
        const Bytes signature = Sign(CKM_SHA256_RSA_PKCS, pair.privateKey, message, {}, true);
        EXPECT_TRUE(OsslVerify(key, p, Hash(EVP_sha256(), message), signature));
        Bytes plain;
        EXPECT_EQ(Decrypt(Start(CKM_RSA_PKCS, CEngine::kDecrypt, pair.privateKey, {}, CKR_OK, true),
                          OsslEncrypt(key, Padding{}, Message(9)), &plain),
                  CKR_OK);
        EXPECT_EQ(plain, Message(9));
    }
    // Signatures and decryptions with both keys succeeded through local engines, yet nothing
    // reached the token.
    EXPECT_TRUE(m_token->calls.empty());

    // Local factories leave PSS and the SHA-224 hash to the plain one.
    EXPECT_EQ(CreateRsaLocalEngine(CKM_SHA256_RSA_PKCS_PSS, m_session.get(), m_token), nullptr);
    EXPECT_EQ(CreateRsaLocalEngine(CKM_SHA224_RSA_PKCS, m_session.get(), m_token), nullptr);
    // The local engine refuses a hashing mechanism for decryption just as the plain engine does.
    Start(CKM_SHA1_RSA_PKCS, CEngine::kDecrypt, extractable.privateKey, {}, CKR_MECHANISM_INVALID, true);
}

TEST_F(EngineRsaTest, LocalSignWithShortBufferKeepsOperation)
{
    EVP_PKEY* key = RsaKeyOfSize(2048);
    m_token->pkey = key;
    const KeyPair pair = Import(key, true, false, Text("local"));
    auto engine = Start(CKM_RSA_PKCS, CEngine::kSignRecover, pair.privateKey, {}, CKR_OK, true);
    CBuffer small = Out(64);
    ASSERT_EQ(engine->SignRecover(In(Message(20)), small), CKR_BUFFER_TOO_SMALL);
    // The size comes from the modulus, so the engine can answer without asking the token.
    EXPECT_EQ(small.length, 256u);
    small.length = 0;
    EXPECT_EQ(engine->CurrentOperation(), (uint32_t)CEngine::kSignRecover);
    // The check of the buffer has to come before the token's operation; otherwise a mere length
    // query would already use the key once.
    EXPECT_TRUE(m_token->calls.empty());
    CBuffer out = Out(256);
    ASSERT_EQ(engine->SignRecover(In(Message(20)), out), CKR_OK);
    EXPECT_TRUE(OsslVerify(key, Padding{}, Message(20), Content(out)));
    // One call in all: the refused attempt cost none and the repeat exactly one.
    ASSERT_EQ(m_token->calls.size(), 1u);
    EXPECT_EQ(m_token->calls[0].mechanism, (CK_MECHANISM_TYPE)CKM_RSA_PKCS);
    // For signing with recovery the token gets the bare 20 bytes, without a DigestInfo around
    // them.
    EXPECT_EQ(m_token->calls[0].input, Message(20));
}

} // namespace
