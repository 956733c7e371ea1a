// Multi-part sign and verify, outputs offered more room than they need, and
// C_Finalize meeting calls on other threads, through the loaded module on the
// session token (slot 100).  OpenSSL is the oracle: signatures made from
// many small parts verify with libcrypto, MACs equal libcrypto's, and cipher
// texts equal libcrypto's.
#include "ByteSupport.h"
#include "ModuleFixture.h"
#include "OpenSslPublicKeys.h"
#include "TemplateSupport.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace
{

// Drives a loaded PKCS#11 module through its function list and compares its results with libcrypto
// computing the same thing. The fixture opens one logged-in session, and its helpers run init,
// update and final on it in that order, so each operation has to end before the next of its kind
// can begin. The cases feed data in uneven small parts, claim far more or slightly less output
// room than a result needs, and finalise the module while eight threads are calling it. Helpers
// that return a value record failures with EXPECT and carry on, while set-up steps use ASSERT,
// which callers pick up through HasFatalFailure.
constexpr CK_SLOT_ID kSessionToken = 100;
// Room an application claims to offer: far more than any process could
// allocate, so a module that sizes its output to it fails.
constexpr CK_ULONG kHugeRoom = CK_ULONG{1} << 46;

using p11test::Bytes;
using p11test::EcdsaToDer;
using p11test::EcPublicKey;
using p11test::Key;
using p11test::Pattern;
using p11test::RsaPublicKey;
using p11test::Template;

// ---- OpenSSL oracles -------------------------------------------------------------------

// libcrypto's verification of a signature over the whole message.
bool OpenSslVerifies(EVP_PKEY* key, const EVP_MD* md, int padding, const Bytes& message,
                     const Bytes& signature)
{
    // Verification runs as a chain in which each step needs the one before to have succeeded, and
    // the single exit at the end frees the context. keyContext belongs to that context, so it must
    // not be freed separately.
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_PKEY_CTX* keyContext = nullptr;
    bool ok = EVP_DigestVerifyInit(context, &keyContext, md, nullptr, key) == 1;
    if (ok && padding)
    {
        // The padding mode has to be set before the salt length, because libcrypto accepts a salt
        // length only in PSS mode. AUTO recovers the salt length from the signature, so this
        // oracle does not check which length the module used.
        ok = EVP_PKEY_CTX_set_rsa_padding(keyContext, padding) == 1;
        if (ok && padding == RSA_PKCS1_PSS_PADDING)
            ok = EVP_PKEY_CTX_set_rsa_pss_saltlen(keyContext, RSA_PSS_SALTLEN_AUTO) == 1 &&
                 EVP_PKEY_CTX_set_rsa_mgf1_md(keyContext, md) == 1;
    }
    // EVP_DigestVerify returns 0 for a wrong signature and may return a negative value for other
    // errors, so only a comparison with 1 counts as verified.
    ok = ok &&
         EVP_DigestVerify(context, signature.data(), signature.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(context);
    return ok;
}

// Computes the reference MAC in one call over the whole message, so that it shares nothing with
// the way the module's input is split. The buffer starts at the largest digest size and is cut to
// the length actually written.
Bytes OpenSslMac(CK_MECHANISM_TYPE type, const Bytes& key, const Bytes& data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    size_t length = 0;
    if (type == CKM_AES_CMAC)
    {
        // The cipher name fixes the AES key size, so a CMAC key passed here must be 16 bytes long.
        EXPECT_NE(EVP_Q_mac(nullptr, "CMAC", nullptr, "AES-128-CBC", nullptr, key.data(), key.size(),
                            data.data(), data.size(), out.data(), out.size(), &length),
                  nullptr);
        out.resize(length);
        return out;
    }
    // A type not named in this chain ends up as SHA-512, so a new HMAC mechanism needs its own
    // branch here or its expected value will be computed with the wrong hash.
    const EVP_MD* md = type == CKM_SHA_1_HMAC    ? EVP_sha1()
                       : type == CKM_SHA224_HMAC ? EVP_sha224()
                       : type == CKM_SHA256_HMAC ? EVP_sha256()
                       : type == CKM_SHA384_HMAC ? EVP_sha384()
                                                 : EVP_sha512();
    unsigned int macLength = 0;
    EXPECT_NE(
        HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &macLength),
        nullptr);
    out.resize(macLength);
    return out;
}

// Encrypts in one update and a final. Without padding the data must be a whole number of 16-byte
// blocks; otherwise the final step fails, the failure is recorded and an empty result is returned.
Bytes OpenSslAesCbc(const Bytes& key, const Bytes& iv, const Bytes& data, bool pad)
{
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // Padding adds between 1 and 16 bytes, so one extra block is always enough: 1000 bytes become
    // 1008, and 64 bytes would become 80.
    Bytes out(data.size() + 16);
    int length = 0;
    int tail = 0;
    const bool ok =
        EVP_EncryptInit_ex(context, EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) == 1 &&
        EVP_CIPHER_CTX_set_padding(context, pad ? 1 : 0) == 1 &&
        EVP_EncryptUpdate(context, out.data(), &length, data.data(), static_cast<int>(data.size())) == 1 &&
        EVP_EncryptFinal_ex(context, out.data() + length, &tail) == 1;
    EVP_CIPHER_CTX_free(context);
    EXPECT_TRUE(ok);
    out.resize(ok ? static_cast<size_t>(length + tail) : 0);
    return out;
}

// The DigestInfo of a SHA-256 hash: what CKM_RSA_PKCS signs for an
// application that hashed itself.
Bytes Sha256DigestInfo(const Bytes& data)
{
    // These 19 bytes are a fixed prefix, and the 32 hash bytes appended below bring the result to
    // 51. CKM_RSA_PKCS adds only the RSA padding, so the caller has to supply the prefix itself.
    Bytes info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                  0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    Bytes hash(32);
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), hash.data(), &length, EVP_sha256(), nullptr), 1);
    info.insert(info.end(), hash.begin(), hash.end());
    return info;
}

// Splits data into parts of 1 to 7 bytes (and a few empty ones), so that
// parts fall across every hash and cipher block boundary.
std::vector<Bytes> SmallParts(const Bytes& data)
{
    std::vector<Bytes> parts;
    size_t at = 0;
    // The sizes cycle through 0, 1, 2 up to 7, which uses 28 bytes every eight parts, and the last
    // part is cut to what remains. Ten bytes give parts of 0, 1, 2, 3 and 4. The first part is
    // empty for any non-empty input, so an update of length zero comes right after the init; empty
    // input gives no parts at all.
    for (size_t i = 0; at < data.size(); ++i)
    {
        const size_t take = std::min<size_t>(i % 8, data.size() - at);
        parts.emplace_back(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + take));
        at += take;
    }
    return parts;
}

// ---- Fixture --------------------------------------------------------------------------

class StreamingModule : public ModuleTest
{
protected:
    void SetUp() override
    {
        // A fatal failure in the base set-up returns only from that function, so it has to be
        // checked here before m_functions is used.
        ModuleTest::SetUp();
        if (HasFatalFailure())
            return;
        m_config.SoftToken();
        m_config.Global("[Pkcs11]\n");
        ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
        m_session = Open();
        ASSERT_NE(m_session, 0u);
        std::string pin = "24680";
        // Login comes before any test because GeneratePair creates its private keys with
        // CKA_PRIVATE set, and such objects need a logged-in user. The PIN is a non-const string
        // because the call takes a non-const pointer.
        ASSERT_EQ(m_functions->C_Login(m_session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()),
                                       pin.size()),
                  CKR_OK);
    }

    // Returns 0, which is never a valid handle, when the open fails, and SetUp checks for that.
    // The failure is recorded with EXPECT because ASSERT can be used only in functions that return
    // void.
    CK_SESSION_HANDLE Open()
    {
        CK_SESSION_HANDLE session = 0;
        EXPECT_EQ(m_functions->C_OpenSession(kSessionToken, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                             nullptr, &session),
                  CKR_OK);
        return session;
    }

    // Creates a session object, so nothing is written to the token and the key goes away with its
    // session. All four usages are allowed so that the same helper serves the MAC and the cipher
    // tests. A failed creation is recorded and gives handle 0.
    CK_OBJECT_HANDLE SecretKey(CK_SESSION_HANDLE session, CK_KEY_TYPE type, const Bytes& value)
    {
        Template pattern;
        pattern.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, type).Bool(CKA_TOKEN, false);
        pattern.Bool(CKA_SIGN, true).Bool(CKA_VERIFY, true).Bool(CKA_ENCRYPT, true).Bool(CKA_DECRYPT, true);
        pattern.Set(CKA_VALUE, value);
        std::vector<CK_ATTRIBUTE> list = pattern.Attributes();
        CK_OBJECT_HANDLE key = 0;
        EXPECT_EQ(m_functions->C_CreateObject(session, list.data(), list.size(), &key), CKR_OK);
        return key;
    }

    // A session key pair: RSA-2048 or EC P-256.
    void GeneratePair(bool rsa, CK_OBJECT_HANDLE& publicKey, CK_OBJECT_HANDLE& privateKey)
    {
        // This helper returns void and hands the keys back by reference so that it can use ASSERT.
        // That stops only the helper, so callers must test HasFatalFailure before they use the
        // handles.
        Template pub;
        pub.Bool(CKA_TOKEN, false).Bool(CKA_VERIFY, true);
        if (rsa)
            pub.Ulong(CKA_MODULUS_BITS, 2048).Set(CKA_PUBLIC_EXPONENT, {0x01, 0x00, 0x01});
        else
            pub.Set(CKA_EC_PARAMS, {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07});
        Template priv;
        priv.Bool(CKA_TOKEN, false).Bool(CKA_PRIVATE, true).Bool(CKA_SENSITIVE, true).Bool(CKA_SIGN, true);
        CK_MECHANISM mechanism = {rsa ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        std::vector<CK_ATTRIBUTE> pubList = pub.Attributes();
        std::vector<CK_ATTRIBUTE> privList = priv.Attributes();
        ASSERT_EQ(m_functions->C_GenerateKeyPair(m_session, &mechanism, pubList.data(), pubList.size(),
                                                 privList.data(), privList.size(), &publicKey, &privateKey),
                  CKR_OK);
    }

    Bytes Attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
    {
        // The first call has a null pointer and only asks for the length; the second fills a
        // buffer of that size. The final resize keeps just the bytes the module says it wrote.
        CK_ATTRIBUTE entry = {type, nullptr, 0};
        EXPECT_EQ(m_functions->C_GetAttributeValue(m_session, object, &entry, 1), CKR_OK);
        Bytes value(entry.ulValueLen);
        entry.pValue = value.data();
        EXPECT_EQ(m_functions->C_GetAttributeValue(m_session, object, &entry, 1), CKR_OK);
        value.resize(entry.ulValueLen);
        return value;
    }

    // libcrypto's view of a module public key.
    Key OpenSslPublic(bool rsa, CK_OBJECT_HANDLE publicKey)
    {
        if (rsa)
            return RsaPublicKey(Attribute(publicKey, CKA_MODULUS), Attribute(publicKey, CKA_PUBLIC_EXPONENT));
        // CKA_EC_POINT is the DER OCTET STRING of 04 || X || Y (65 bytes).
        const Bytes der = Attribute(publicKey, CKA_EC_POINT);
        // 67 bytes are the 65-byte point behind a one-byte tag and a one-byte length, so the first
        // two are dropped. A value of another length is passed on as it is.
        return EcPublicKey("P-256", der.size() == 67 ? Bytes(der.begin() + 2, der.end()) : der);
    }

    // The signature of C_SignUpdate over each part and C_SignFinal.
    Bytes SignParts(CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key, const std::vector<Bytes>& parts)
    {
        // Leaves no operation active, because SignFinal completes the one started here. With an
        // empty list the final follows the init directly, which is how the empty message is
        // signed.
        EXPECT_EQ(m_functions->C_SignInit(m_session, &mechanism, key), CKR_OK);
        for (const Bytes& part : parts)
        {
            // The interface takes non-const pointers, hence the copy. An empty part is passed as a
            // null pointer with length 0, and the module has to accept that as an update that adds
            // nothing.
            Bytes copy = part;
            EXPECT_EQ(m_functions->C_SignUpdate(m_session, copy.empty() ? nullptr : copy.data(), copy.size()),
                      CKR_OK);
        }
        return SignFinal();
    }

    // C_SignFinal after a length query and a short buffer, both of which
    // must keep the operation.
    Bytes SignFinal()
    {
        CK_ULONG length = 0;
        EXPECT_EQ(m_functions->C_SignFinal(m_session, nullptr, &length), CKR_OK);
        Bytes signature(length);
        // One byte too few is the tightest failing case: for an RSA-2048 signature 255 is offered
        // and the call must be refused while setting the value back to 256.
        CK_ULONG shortLength = length - 1;
        EXPECT_EQ(m_functions->C_SignFinal(m_session, signature.data(), &shortLength), CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(shortLength, length);
        // Succeeds only if neither call above ended the operation or disturbed its state; this one
        // does end it.
        EXPECT_EQ(m_functions->C_SignFinal(m_session, signature.data(), &length), CKR_OK);
        signature.resize(length);
        return signature;
    }

    // The 512 bytes of room exceed every result asked for here, the largest being a 256-byte
    // RSA-2048 signature, so no length query is needed.
    Bytes SignOnce(CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key, Bytes data)
    {
        EXPECT_EQ(m_functions->C_SignInit(m_session, &mechanism, key), CKR_OK);
        Bytes signature(512);
        CK_ULONG length = signature.size();
        EXPECT_EQ(m_functions->C_Sign(m_session, data.data(), data.size(), signature.data(), &length),
                  CKR_OK);
        signature.resize(length);
        return signature;
    }

    CK_RV VerifyParts(CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key, const std::vector<Bytes>& parts,
                      Bytes signature)
    {
        // Returns the code of the final call instead of checking it, since callers expect both
        // success and CKR_SIGNATURE_INVALID. The updates must succeed even for a changed message,
        // because a mismatch can show only at the end. C_VerifyFinal ends the operation either
        // way, so the next init can follow at once.
        EXPECT_EQ(m_functions->C_VerifyInit(m_session, &mechanism, key), CKR_OK);
        for (const Bytes& part : parts)
        {
            Bytes copy = part;
            EXPECT_EQ(
                m_functions->C_VerifyUpdate(m_session, copy.empty() ? nullptr : copy.data(), copy.size()),
                CKR_OK);
        }
        return m_functions->C_VerifyFinal(m_session, signature.data(), signature.size());
    }

    CK_SESSION_HANDLE m_session = 0;
};

// ---- Many small parts ------------------------------------------------------------------

struct AsymmetricCase
{
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    bool rsa;
    // Held as a function pointer and called when the case runs, which keeps libcrypto calls out of
    // the initialisation of the static table.
    const EVP_MD* (*md)();
    int padding;    // RSA padding for libcrypto; 0 for ECDSA
    bool prehashed; // CKM_RSA_PKCS: the parts are a DigestInfo the application made
    // True where signing the same input twice gives the same bytes, as PKCS #1 v1.5 does. PSS
    // draws a random salt and ECDSA normally a random nonce, so those signatures can be checked
    // only by verifying them.
    bool deterministic;
};

// The ECDSA cases all use the P-256 key, so with SHA-384 only the leftmost 256 bits of the hash
// enter the signature.
const AsymmetricCase kAsymmetricCases[] = {
    {"SHA256_RSA_PKCS", CKM_SHA256_RSA_PKCS, true, EVP_sha256, RSA_PKCS1_PADDING, false, true},
    {"SHA1_RSA_PKCS", CKM_SHA1_RSA_PKCS, true, EVP_sha1, RSA_PKCS1_PADDING, false, true},
    {"SHA512_RSA_PKCS", CKM_SHA512_RSA_PKCS, true, EVP_sha512, RSA_PKCS1_PADDING, false, true},
    {"SHA256_RSA_PKCS_PSS", CKM_SHA256_RSA_PKCS_PSS, true, EVP_sha256, RSA_PKCS1_PSS_PADDING, false, false},
    {"SHA384_RSA_PKCS_PSS", CKM_SHA384_RSA_PKCS_PSS, true, EVP_sha384, RSA_PKCS1_PSS_PADDING, false, false},
    {"RSA_PKCS over a DigestInfo", CKM_RSA_PKCS, true, EVP_sha256, RSA_PKCS1_PADDING, true, true},
    {"ECDSA_SHA256", CKM_ECDSA_SHA256, false, EVP_sha256, 0, false, false},
    {"ECDSA_SHA384", CKM_ECDSA_SHA384, false, EVP_sha384, 0, false, false},
    {"ECDSA_SHA1", CKM_ECDSA_SHA1, false, EVP_sha1, 0, false, false},
};

TEST_F(StreamingModule, SignaturesFromManySmallPartsVerifyWithOpenSsl)
{
    CK_OBJECT_HANDLE rsaPublic = 0, rsaPrivate = 0, ecPublic = 0, ecPrivate = 0;
    // One pair of each kind serves all the cases, as generating an RSA key for every row would
    // dominate the run time.
    GeneratePair(true, rsaPublic, rsaPrivate);
    GeneratePair(false, ecPublic, ecPrivate);
    ASSERT_FALSE(HasFatalFailure());
    const Key rsaKey = OpenSslPublic(true, rsaPublic);
    const Key ecKey = OpenSslPublic(false, ecPublic);
    ASSERT_TRUE(rsaKey && ecKey);
    const Bytes message = Pattern(3001, 7);

    for (const AsymmetricCase& c : kAsymmetricCases)
    {
        SCOPED_TRACE(c.name);
        // Declared outside the branch because the mechanism keeps a pointer to it, and every init
        // in this iteration reads it again.
        CK_RSA_PKCS_PSS_PARAMS pss{};
        CK_MECHANISM mechanism = {c.mechanism, nullptr, 0};
        if (c.padding == RSA_PKCS1_PSS_PADDING)
        {
            const bool sha256 = c.mechanism == CKM_SHA256_RSA_PKCS_PSS;
            // The salt is as long as the hash, 32 bytes for SHA-256 and 48 for SHA-384, and the
            // mask function uses the same hash, matching what the oracle sets for MGF1.
            pss = {sha256 ? CKM_SHA256 : CKM_SHA384, sha256 ? CKG_MGF1_SHA256 : CKG_MGF1_SHA384,
                   sha256 ? CK_ULONG{32} : CK_ULONG{48}};
            mechanism.pParameter = &pss;
            mechanism.ulParameterLen = sizeof pss;
        }
        const CK_OBJECT_HANDLE privateKey = c.rsa ? rsaPrivate : ecPrivate;
        const CK_OBJECT_HANDLE publicKey = c.rsa ? rsaPublic : ecPublic;
        EVP_PKEY* oracle = c.rsa ? rsaKey.get() : ecKey.get();
        // A pre-hashed signature takes the DigestInfo in parts; libcrypto
        // checks it as a SHA-256 signature of the message.
        const Bytes signed_ = c.prehashed ? Sha256DigestInfo(message) : message;
        const std::vector<Bytes> parts = SmallParts(signed_);

        Bytes signature = SignParts(mechanism, privateKey, parts);
        // The module returns r and s as two fixed-length halves, while libcrypto verifies the DER
        // form.
        if (!c.rsa)
            signature = EcdsaToDer(signature);
        EXPECT_TRUE(OpenSslVerifies(oracle, c.md(), c.padding, message, signature));
        if (c.deterministic)
        {
            // Equal bytes show that splitting the input does not alter what is signed, which
            // verification alone would not compare directly.
            EXPECT_EQ(SignParts(mechanism, privateKey, parts), SignOnce(mechanism, privateKey, signed_));
        }

        // The module verifies its own multi-part signature part by part, and
        // refuses it for a message with one byte changed.
        Bytes raw = SignParts(mechanism, privateKey, parts);
        // Uses a newly made signature, because for ECDSA the earlier one has been converted to DER
        // and the module expects its own raw form.
        EXPECT_EQ(VerifyParts(mechanism, publicKey, parts, raw), CKR_OK);
        std::vector<Bytes> changed = parts;
        size_t middle = changed.size() / 2;
        // The middle part may be empty and have no byte to change. The 51-byte DigestInfo splits
        // into 16 parts, and number 8 is empty, so number 9 is taken; it holds one byte, which
        // lies within the hash. The 3001-byte message gives 860 parts, and number 430 already has
        // 6 bytes.
        while (changed[middle].empty())
            ++middle;
        changed[middle].back() ^= 0x01;
        EXPECT_EQ(VerifyParts(mechanism, publicKey, changed, raw), CKR_SIGNATURE_INVALID);
    }
}

// Covers both an asymmetric mechanism and an HMAC, because a module may set up its hash only at
// the first update and then have nothing to finish.
TEST_F(StreamingModule, SignatureOfNoPartsIsThatOfTheEmptyMessage)
{
    CK_OBJECT_HANDLE rsaPublic = 0, rsaPrivate = 0;
    GeneratePair(true, rsaPublic, rsaPrivate);
    ASSERT_FALSE(HasFatalFailure());
    const Key oracle = OpenSslPublic(true, rsaPublic);
    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    EXPECT_TRUE(OpenSslVerifies(oracle.get(), EVP_sha256(), RSA_PKCS1_PADDING, Bytes(),
                                SignParts(mechanism, rsaPrivate, {})));
    const Bytes key = Pattern(32, 4);
    const CK_OBJECT_HANDLE hmac = SecretKey(m_session, CKK_GENERIC_SECRET, key);
    CK_MECHANISM mac = {CKM_SHA256_HMAC, nullptr, 0};
    EXPECT_EQ(SignParts(mac, hmac, {}), OpenSslMac(CKM_SHA256_HMAC, key, Bytes()));
}

TEST_F(StreamingModule, MacsFromManySmallPartsEqualOpenSsl)
{
    struct MacCase
    {
        // The hash block is 64 bytes for SHA-1, SHA-224 and SHA-256 and 128 for SHA-384 and
        // SHA-512, so key lengths 65 and 129 are the first that must be hashed down.
        CK_MECHANISM_TYPE mechanism;
        CK_KEY_TYPE keyType;
        size_t keyLength;
    };
    // Keys shorter and longer than the hash block (a long key is hashed
    // first), and the AES key of CMAC.
    const MacCase cases[] = {
        {CKM_SHA_1_HMAC, CKK_GENERIC_SECRET, 20},
        {CKM_SHA224_HMAC, CKK_GENERIC_SECRET, 100},
        {CKM_SHA256_HMAC, CKK_GENERIC_SECRET, 32},
        {CKM_SHA256_HMAC, CKK_GENERIC_SECRET, 65},
        {CKM_SHA384_HMAC, CKK_GENERIC_SECRET, 48},
        {CKM_SHA512_HMAC, CKK_GENERIC_SECRET, 129},
        {CKM_AES_CMAC, CKK_AES, 16},
    };
    // Message lengths around block multiples: CMAC treats a last whole
    // block differently from a partial one.
    for (const MacCase& c : cases)
        for (size_t length : {size_t{1}, size_t{16}, size_t{64}, size_t{1000}, size_t{2048}})
        {
            SCOPED_TRACE(std::to_string(c.mechanism) + " key " + std::to_string(c.keyLength) + " data " +
                         std::to_string(length));
            const Bytes key = Pattern(c.keyLength, static_cast<uint8_t>(length));
            const Bytes data = Pattern(length, 9);
            const CK_OBJECT_HANDLE handle = SecretKey(m_session, c.keyType, key);
            CK_MECHANISM mechanism = {c.mechanism, nullptr, 0};
            // At 16 bytes the parts are 0, 1, 2, 3, 4, 5 and 1, so CMAC sees its only block
            // completed by the very last update and must still treat it as the final one.
            const std::vector<Bytes> parts = SmallParts(data);
            const Bytes expected = OpenSslMac(c.mechanism, key, data);
            EXPECT_EQ(SignParts(mechanism, handle, parts), expected);
            EXPECT_EQ(VerifyParts(mechanism, handle, parts, expected), CKR_OK);
            Bytes wrong = expected;
            // Only one bit of the first byte differs and the length stays right, so the refusal
            // has to come from comparing the contents.
            wrong[0] ^= 0x80;
            EXPECT_EQ(VerifyParts(mechanism, handle, parts, wrong), CKR_SIGNATURE_INVALID);
        }
}

// ---- Room offered beyond the result ----------------------------------------------------

TEST_F(StreamingModule, HugeOfferedRoomGivesTheResultAndItsLength)
{
    const Bytes key = Pattern(16, 3);
    Bytes iv = Pattern(16, 5);
    const CK_OBJECT_HANDLE aes = SecretKey(m_session, CKK_AES, key);
    const Bytes data = Pattern(1000, 11);
    // The real buffer is 4096 bytes although the calls claim far more. This works because no
    // result in this test exceeds 1008 bytes, and a larger input would need a larger buffer.
    Bytes out(4096);

    // CBC in two updates (the first leaves 8 bytes buffered) and a final.
    CK_MECHANISM cbc = {CKM_AES_CBC_PAD, iv.data(), iv.size()};
    ASSERT_EQ(m_functions->C_EncryptInit(m_session, &cbc, aes), CKR_OK);
    Bytes cipher;
    Bytes first(data.begin(), data.begin() + 600), second(data.begin() + 600, data.end());
    for (Bytes* part : {&first, &second})
    {
        // Set again for every call, because the module overwrites it with the length it produced.
        CK_ULONG length = kHugeRoom;
        ASSERT_EQ(m_functions->C_EncryptUpdate(m_session, part->data(), part->size(), out.data(), &length),
                  CKR_OK);
        // Must stop the test on failure, since the insert below reads this many bytes from the
        // buffer.
        ASSERT_LE(length, out.size());
        cipher.insert(cipher.end(), out.begin(), out.begin() + static_cast<long>(length));
    }
    // The 600 bytes give 37 blocks, 592 bytes, with 8 held back; those 8 and the next 400 give 25
    // blocks, 400 bytes, again with 8 left. The final call pads these to one block, for 1008 bytes
    // in total.
    EXPECT_EQ(cipher.size(), 992u);
    CK_ULONG length = kHugeRoom;
    ASSERT_EQ(m_functions->C_EncryptFinal(m_session, out.data(), &length), CKR_OK);
    EXPECT_EQ(length, 16u);
    cipher.insert(cipher.end(), out.begin(), out.begin() + static_cast<long>(length));
    EXPECT_EQ(cipher, OpenSslAesCbc(key, iv, data, true));

    // Single-part decryption back.
    ASSERT_EQ(m_functions->C_DecryptInit(m_session, &cbc, aes), CKR_OK);
    length = kHugeRoom;
    ASSERT_EQ(m_functions->C_Decrypt(m_session, cipher.data(), cipher.size(), out.data(), &length), CKR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(length)), data);

    // A digest, a MAC and an RSA signature into the same room.
    CK_MECHANISM sha = {CKM_SHA256, nullptr, 0};
    ASSERT_EQ(m_functions->C_DigestInit(m_session, &sha), CKR_OK);
    Bytes input = data;
    length = kHugeRoom;
    ASSERT_EQ(m_functions->C_Digest(m_session, input.data(), input.size(), out.data(), &length), CKR_OK);
    Bytes expected(32);
    unsigned int digestLength = 0;
    EVP_Digest(data.data(), data.size(), expected.data(), &digestLength, EVP_sha256(), nullptr);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(length)), expected);

    const Bytes macKey = Pattern(32, 8);
    const CK_OBJECT_HANDLE hmac = SecretKey(m_session, CKK_GENERIC_SECRET, macKey);
    CK_MECHANISM mac = {CKM_SHA256_HMAC, nullptr, 0};
    ASSERT_EQ(m_functions->C_SignInit(m_session, &mac, hmac), CKR_OK);
    ASSERT_EQ(m_functions->C_SignUpdate(m_session, input.data(), input.size()), CKR_OK);
    length = kHugeRoom;
    ASSERT_EQ(m_functions->C_SignFinal(m_session, out.data(), &length), CKR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(length)),
              OpenSslMac(CKM_SHA256_HMAC, macKey, data));

    CK_OBJECT_HANDLE rsaPublic = 0, rsaPrivate = 0;
    GeneratePair(true, rsaPublic, rsaPrivate);
    ASSERT_FALSE(HasFatalFailure());
    CK_MECHANISM rsa = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(m_functions->C_SignInit(m_session, &rsa, rsaPrivate), CKR_OK);
    length = kHugeRoom;
    ASSERT_EQ(m_functions->C_Sign(m_session, input.data(), input.size(), out.data(), &length), CKR_OK);
    // Fatal on a mismatch because the check below takes exactly 256 bytes from the buffer.
    ASSERT_EQ(length, 256u);
    EXPECT_TRUE(OpenSslVerifies(OpenSslPublic(true, rsaPublic).get(), EVP_sha256(), RSA_PKCS1_PADDING, data,
                                Bytes(out.begin(), out.begin() + 256)));
}

TEST_F(StreamingModule, ShortRoomStillReportsTheLengthAndKeepsTheOperation)
{
    const Bytes key = Pattern(16, 6);
    Bytes iv = Pattern(16, 2);
    const CK_OBJECT_HANDLE aes = SecretKey(m_session, CKK_AES, key);
    Bytes data = Pattern(64, 1);
    CK_MECHANISM cbc = {CKM_AES_CBC, iv.data(), iv.size()};
    ASSERT_EQ(m_functions->C_EncryptInit(m_session, &cbc, aes), CKR_OK);
    Bytes out(64);
    // Without padding, 64 bytes in give 64 bytes out at once, so 63 is one byte short.
    CK_ULONG length = 63;
    EXPECT_EQ(m_functions->C_EncryptUpdate(m_session, data.data(), data.size(), out.data(), &length),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 64u);
    // Cleared so that the 64 checked next can come only from the length query and not from the
    // call before.
    length = 0;
    EXPECT_EQ(m_functions->C_EncryptUpdate(m_session, data.data(), data.size(), nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 64u);
    // The same data is passed a third time. The output matches a single encryption only if the two
    // earlier calls neither consumed input nor advanced the CBC chain.
    EXPECT_EQ(m_functions->C_EncryptUpdate(m_session, data.data(), data.size(), out.data(), &length), CKR_OK);
    EXPECT_EQ(out, OpenSslAesCbc(key, iv, data, false));
}

// ---- C_Finalize while other threads are in calls -----------------------------------------

// The codes an export may meet when the module is finalised and initialised
// again under it: the call ran before or after, was refused as not
// initialised, or found its session, slot or key gone (handles of the old
// run may name another thread's new session).
const std::set<CK_RV> kRaceCodes = {CKR_OK,
                                    CKR_CRYPTOKI_NOT_INITIALIZED,
                                    CKR_SESSION_HANDLE_INVALID,
                                    CKR_SESSION_CLOSED,
                                    CKR_SLOT_ID_INVALID,
                                    CKR_TOKEN_NOT_PRESENT,
                                    CKR_KEY_HANDLE_INVALID,
                                    CKR_OBJECT_HANDLE_INVALID,
                                    CKR_OPERATION_ACTIVE,
                                    CKR_OPERATION_NOT_INITIALIZED};

TEST_F(StreamingModule, FinalizeWhileOtherThreadsAreInCallsEndsThemCleanly)
{
    constexpr int kRuns = 20;
    constexpr int kThreads = 8;
    // Guards only the map below, which all threads write to and which collects codes across all
    // the runs. The counters are atomic and need no lock.
    std::mutex lock;
    std::map<std::string, std::set<CK_RV>> unexpected;
    CK_FUNCTION_LIST* f = m_functions;

    for (int run = 0; run < kRuns; ++run)
    {
        std::atomic<bool> stop{false};
        std::atomic<int> calls{0};
        std::atomic<int> refused{0};
        // Every worker passes each return code through here. Unexpected codes are stored as a set
        // per call and reported once after the runs, so a repeated failure does not flood the
        // output.
        auto note = [&](const char* call, CK_RV rv)
        {
            ++calls;
            if (rv == CKR_CRYPTOKI_NOT_INITIALIZED)
                ++refused;
            if (!kRaceCodes.count(rv))
            {
                std::lock_guard<std::mutex> guard(lock);
                unexpected[call].insert(rv);
            }
        };
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back(
                [&, t]
                {
                    // The thread number is captured by value, since the loop variable changes
                    // while the threads start; everything else is shared by reference and outlives
                    // the threads, which are joined within the run.
                    const Bytes keyValue = Pattern(32, static_cast<uint8_t>(t));
                    Bytes data = Pattern(100, static_cast<uint8_t>(t + 1));
                    while (!stop.load())
                    {
                        CK_SLOT_INFO slotInfo;
                        note("C_GetSlotInfo", f->C_GetSlotInfo(kSessionToken, &slotInfo));
                        CK_TOKEN_INFO tokenInfo;
                        note("C_GetTokenInfo", f->C_GetTokenInfo(kSessionToken, &tokenInfo));
                        CK_SESSION_HANDLE session = 0;
                        CK_RV rv = f->C_OpenSession(kSessionToken, CKF_SERIAL_SESSION | CKF_RW_SESSION,
                                                    nullptr, nullptr, &session);
                        note("C_OpenSession", rv);
                        // While the module is finalised each pass ends here after three calls, and
                        // these refusals are what the main thread waits for.
                        if (rv != CKR_OK)
                            continue;
                        Template pattern;
                        pattern.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET);
                        // The key must not be private: C_Finalize drops the login made in SetUp
                        // and nobody logs in again, so from then on only public objects can be
                        // created.
                        pattern.Bool(CKA_TOKEN, false).Bool(CKA_PRIVATE, false).Bool(CKA_SIGN, true);
                        pattern.Set(CKA_VALUE, keyValue);
                        std::vector<CK_ATTRIBUTE> list = pattern.Attributes();
                        CK_OBJECT_HANDLE key = 0;
                        rv = f->C_CreateObject(session, list.data(), list.size(), &key);
                        note("C_CreateObject", rv);
                        if (rv == CKR_OK)
                        {
                            CK_MECHANISM mechanism = {CKM_SHA256_HMAC, nullptr, 0};
                            // After a restart the old session number may belong to another thread
                            // that is itself signing, which is why an operation already active, or
                            // one not initialised, is an accepted answer here and in C_Sign.
                            rv = f->C_SignInit(session, &mechanism, key);
                            note("C_SignInit", rv);
                            Bytes mac(32);
                            CK_ULONG length = mac.size();
                            if (rv == CKR_OK)
                                note("C_Sign",
                                     f->C_Sign(session, data.data(), data.size(), mac.data(), &length));
                        }
                        // Reached even when creating the key or signing failed, so that sessions
                        // do not pile up over the runs.
                        note("C_CloseSession", f->C_CloseSession(session));
                    }
                });
        // Finalise once the threads are busy, and initialise again once
        // they have met the finalised module; each step waits for calls,
        // not for time.
        auto waitCalls = [&](std::atomic<int>& counter, int atLeast)
        {
            // Ends because the workers keep calling until stop is set, so both counters keep
            // rising while it waits.
            while (counter.load() < atLeast)
                std::this_thread::yield();
        };
        // A full pass makes seven calls, so eight threads make 56 in one round; 50 calls mean that
        // the threads are spread over different exports when the module is finalised.
        waitCalls(calls, 50);
        EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
        // Counts refusals in total, so eight of them may come from fewer than eight threads. The
        // module must stay finalised until then, or the refused state might not be met at all.
        waitCalls(refused, kThreads);
        EXPECT_EQ(f->C_Initialize(nullptr), CKR_OK);
        // Taken after C_Initialize returns, so that the next 50 calls are counted from the restart
        // and the new run of the module is really used before the threads stop.
        const int after = calls.load();
        waitCalls(calls, after + 50);
        // Has to be set before the joins, as the workers leave their loop only on this flag. The
        // module stays initialised, ready for the next run to finalise it.
        stop = true;
        for (std::thread& thread : threads)
            thread.join();
    }
    std::ostringstream report;
    for (const auto& [call, codes] : unexpected)
        for (CK_RV rv : codes)
            report << call << " 0x" << std::hex << rv << "\n";
    EXPECT_TRUE(unexpected.empty()) << report.str();
}

} // namespace
