// RSA and EC key pairs generated through the loaded module on the session
// token (slot 100), as an application generates them, and every signature,
// ciphertext and shared secret of them checked against OpenSSL in both
// directions: the module's results are verified by libcrypto with the public
// keys rebuilt from the key objects' attributes, and libcrypto's results
// (with keys of its own, whose public halves are imported as objects) are
// verified or decrypted by the module.
#include "ByteSupport.h"
#include "ModuleFixture.h"
#include "OpenSslPublicKeys.h"
#include "TemplateSupport.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

namespace
{

constexpr CK_SLOT_ID kSessionToken = 100;
// The code the module gives for CKA_EC_PARAMS that name no curve it knows.
constexpr CK_RV kCurveUnsupported = 0x6B;

using p11test::Bytes;
using p11test::EcdsaToDer;
using p11test::EcPublicKey;
using p11test::Key;
using p11test::OctetString;
using p11test::Pattern;
using p11test::RsaPublicKey;
using p11test::Text;

Bytes Join(const Bytes& first, const Bytes& second)
{
    Bytes all = first;
    all.insert(all.end(), second.begin(), second.end());
    return all;
}

std::string Hex(const Bytes& bytes)
{
    std::string text;
    // Two digits and the closing zero. The format keeps a leading zero, so 0x0A becomes "0a" and
    // bytes stay readable in pairs.
    char pair[3];
    for (uint8_t byte : bytes)
    {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

// ---- Templates ----------------------------------------------------------------------

using p11test::Template;

// ---- OpenSSL ------------------------------------------------------------------------

Bytes BnParam(EVP_PKEY* key, const char* name)
{
    // Starts null so that OpenSSL allocates the number, which is then freed here. The result is
    // big-endian without leading zeros, the form a modulus or exponent attribute takes: 65537
    // gives 01 00 01.
    BIGNUM* number = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &number), 1) << name;
    Bytes bytes(static_cast<size_t>(BN_num_bytes(number)));
    BN_bn2bin(number, bytes.data());
    BN_free(number);
    return bytes;
}

Bytes EcPoint(EVP_PKEY* key)
{
    // Room for the largest curve used here: an uncompressed P-521 point takes 1 + 2 * 66 = 133
    // bytes.
    Bytes point(200);
    size_t length = 0;
    EXPECT_EQ(
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length),
        1);
    point.resize(length);
    return point;
}

Bytes Digest(const EVP_MD* md, const Bytes& data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr), 1);
    out.resize(length);
    return out;
}

// How OpenSSL signs or verifies: over the message with the digest, or over
// an already prepared hash (with the digest only naming it, or none), with
// the RSA padding settings given.
struct OpenSslScheme
{
    const EVP_MD* md;
    bool overMessage;
    int padding; // 0 for EC
    // Read only for PSS; with the other paddings Configure returns before it gets to the salt.
    int saltLength;
};

bool Configure(EVP_PKEY_CTX* context, const OpenSslScheme& scheme)
{
    if (!scheme.padding)
        return true;
    // The padding goes first, because OpenSSL refuses a PSS salt length on a context that is not
    // yet set to PSS.
    if (EVP_PKEY_CTX_set_rsa_padding(context, scheme.padding) != 1)
        return false;
    // MGF1 gets the same digest as the signature, so a module mechanism matches such a scheme only
    // if its mgf parameter names that digest too.
    return scheme.padding != RSA_PKCS1_PSS_PADDING ||
           (EVP_PKEY_CTX_set_rsa_pss_saltlen(context, scheme.saltLength) == 1 &&
            EVP_PKEY_CTX_set_rsa_mgf1_md(context, scheme.md) == 1);
}

Bytes OpenSslSign(EVP_PKEY* key, const OpenSslScheme& scheme, const Bytes& input)
{
    Bytes signature(1024);
    // Goes in as the capacity and comes out as the size written. 1024 bytes exceed the 512 of an
    // RSA-4096 signature and the DER form of a P-521 one.
    size_t length = signature.size();
    bool ok = false;
    if (scheme.overMessage)
    {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_PKEY_CTX* keyContext = nullptr;
        // The chain stops at the first step that fails. keyContext is filled by the init call and
        // belongs to the digest context, so freeing that one context releases both.
        ok = EVP_DigestSignInit(context, &keyContext, scheme.md, nullptr, key) == 1 &&
             Configure(keyContext, scheme) &&
             EVP_DigestSign(context, signature.data(), &length, input.data(), input.size()) == 1;
        EVP_MD_CTX_free(context);
    }
    else
    {
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
        // With a digest set, PKCS #1 padding makes OpenSSL put the DigestInfo in front of the
        // hash, so the input must have exactly that digest's length. Without one, as for raw
        // ECDSA, the bytes are signed as they are.
        ok = EVP_PKEY_sign_init(context) == 1 &&
             (!scheme.md || EVP_PKEY_CTX_set_signature_md(context, scheme.md) == 1) &&
             Configure(context, scheme) &&
             EVP_PKEY_sign(context, signature.data(), &length, input.data(), input.size()) == 1;
        EVP_PKEY_CTX_free(context);
    }
    EXPECT_TRUE(ok) << "OpenSSL could not sign";
    // A failure leaves an empty signature, which the callers' size checks or the module's own
    // verification then reject.
    signature.resize(ok ? length : 0);
    return signature;
}

// Makes no expectation of its own, since the tests also want refusals. A failed setup gives false
// as well, so a refusal means something only next to a success with the same key and scheme, and
// the tests check that success first.
bool OpenSslVerify(EVP_PKEY* key, const OpenSslScheme& scheme, const Bytes& input, const Bytes& signature)
{
    bool ok = false;
    if (scheme.overMessage)
    {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_PKEY_CTX* keyContext = nullptr;
        ok = EVP_DigestVerifyInit(context, &keyContext, scheme.md, nullptr, key) == 1 &&
             Configure(keyContext, scheme) &&
             EVP_DigestVerify(context, signature.data(), signature.size(), input.data(), input.size()) == 1;
        EVP_MD_CTX_free(context);
    }
    else
    {
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
        ok = EVP_PKEY_verify_init(context) == 1 &&
             (!scheme.md || EVP_PKEY_CTX_set_signature_md(context, scheme.md) == 1) &&
             Configure(context, scheme) &&
             EVP_PKEY_verify(context, signature.data(), signature.size(), input.data(), input.size()) == 1;
        EVP_PKEY_CTX_free(context);
    }
    return ok;
}

// RSA-OAEP through OpenSSL: encrypts with a public key or decrypts with a
// private one.
Bytes OpenSslOaep(EVP_PKEY* key, bool encrypt, const EVP_MD* md, const EVP_MD* mgf, const Bytes& label,
                  const Bytes& input)
{
    // The digest for the label and the one for MGF1 are set separately, since one of the cases
    // mixes SHA-256 with an MGF1 over SHA-1.
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
    Bytes output(1024);
    size_t length = output.size();
    bool ok = (encrypt ? EVP_PKEY_encrypt_init(context) : EVP_PKEY_decrypt_init(context)) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_OAEP_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_oaep_md(context, md) == 1 &&
              EVP_PKEY_CTX_set_rsa_mgf1_md(context, mgf) == 1;
    // OAEP without a label is the same as OAEP with an empty one, so nothing needs to be set for
    // it.
    if (ok && !label.empty())
    {
        // The set0 call takes ownership of the buffer when it succeeds, so it needs a copy from
        // OpenSSL's own allocator; the caller's vector must not be handed over. Only when the call
        // fails is the copy still ours to free.
        void* copy = OPENSSL_memdup(label.data(), label.size());
        ok = EVP_PKEY_CTX_set0_rsa_oaep_label(context, copy, static_cast<int>(label.size())) == 1;
        if (!ok)
            OPENSSL_free(copy);
    }
    ok = ok && (encrypt ? EVP_PKEY_encrypt(context, output.data(), &length, input.data(), input.size())
                        : EVP_PKEY_decrypt(context, output.data(), &length, input.data(), input.size())) == 1;
    EVP_PKEY_CTX_free(context);
    // An empty result stands for a failure, without an expectation here; the callers notice it
    // because they compare with a full modulus length or a plaintext of 48 bytes.
    output.resize(ok ? length : 0);
    return output;
}

// ECDSA signatures: the module's r || s from OpenSSL's DER SEQUENCE (EcdsaToDer
// gives the other way).
Bytes EcdsaFromDer(const Bytes& der, size_t half)
{
    // The decoder moves the pointer it is given, so it works on a copy.
    const unsigned char* in = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(der.size()));
    Bytes rs(2 * half);
    EXPECT_NE(sig, nullptr);
    if (sig)
    {
        // A DER INTEGER drops leading zeros, while the module's form has two halves of fixed
        // length. Padding on the left restores them: on P-256 an r of 31 bytes is written as 00
        // and those 31 bytes. Without it, s would not start at offset 32.
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), static_cast<int>(half));
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + half, static_cast<int>(half));
    }
    ECDSA_SIG_free(sig);
    return rs;
}

// The result is the bare X coordinate of the shared point, with no key derivation applied, in the
// full length of the field. own needs its private half; of peer only the public half is used.
Bytes OpenSslDerive(EVP_PKEY* own, EVP_PKEY* peer)
{
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(own, nullptr);
    Bytes secret(200);
    size_t length = secret.size();
    const bool ok = EVP_PKEY_derive_init(context) == 1 && EVP_PKEY_derive_set_peer(context, peer) == 1 &&
                    EVP_PKEY_derive(context, secret.data(), &length) == 1;
    EVP_PKEY_CTX_free(context);
    EXPECT_TRUE(ok) << "OpenSSL could not derive";
    secret.resize(ok ? length : 0);
    return secret;
}

// The DER content of an OCTET STRING (short or long length form), or none.
std::optional<Bytes> OctetStringContent(const Bytes& der)
{
    // Checked first, because the tag and the first length byte are read without further tests.
    if (der.size() < 2 || der[0] != 0x04)
        return std::nullopt;
    // Below 0x80 this byte is the length itself: a P-256 point of 65 bytes has the header 04 41.
    // Otherwise its low seven bits count the length bytes that follow: a P-521 point of 133 bytes
    // has 04 81 85, so count is 1, length 0x85 and header 3.
    size_t length = der[1];
    size_t header = 2;
    if (length & 0x80)
    {
        const size_t count = length & 0x7F;
        // A count of 0 is the indefinite form, which DER does not allow. Two length bytes already
        // reach 65535, far above any point here. The size test keeps the loop from reading past
        // the end.
        if (count == 0 || count > 2 || der.size() < 2 + count)
            return std::nullopt;
        length = 0;
        for (size_t i = 0; i < count; ++i)
            length = (length << 8) | der[2 + i];
        header += count;
        if (length < 0x80)
            return std::nullopt; // not the shortest form
    }
    // The content has to end exactly where the data ends, so neither a cut value nor bytes after
    // it are accepted.
    if (der.size() != header + length)
        return std::nullopt;
    return Bytes(der.begin() + static_cast<long>(header), der.end());
}

// Lets the shell look for the program; an exit status of 0 means that it was found.
bool HaveOpenSslCommand()
{
    return std::system("command -v openssl >/dev/null 2>&1") == 0;
}

// ---- Fixture ------------------------------------------------------------------------

struct KeyPair
{
    // 0 is the invalid handle of PKCS #11, so a pair that was never filled is recognized by its
    // zeros.
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
};

struct Curve
{
    const char* name; // OpenSSL's group name
    // 06 is the tag and the next byte the length of the identifier: 8 bytes for P-256, 5 for the
    // other two. This is the form CKA_EC_PARAMS takes.
    Bytes params;     // the DER OBJECT IDENTIFIER
    // Bits rounded up to whole bytes, so P-521 has 66. A signature takes twice this and a point
    // twice this plus one.
    size_t bytes;     // field and coordinate length
};

// GoogleTest finds this function by its name and parameter type when it prints a test parameter.
// Without it, a failure would show the raw bytes of the structure.
void PrintTo(const Curve& curve, std::ostream* out)
{
    *out << curve.name;
}

// The test of failed generations takes the first entry and counts on P-256 with its 64-byte
// signatures, so that entry has to stay in front.
const Curve kCurves[] = {
    {"P-256", {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, 32},
    {"P-384", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}, 48},
    {"P-521", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23}, 66},
};

// Opens a logged-in session on the session token for each test and wraps the PKCS #11 calls that
// the tests share. The helpers return values, so they use EXPECT, and a test has to check the
// handle or size it gets before building on it.
class ModuleAsymmetric : public ModuleTest
{
protected:
    void SetUp() override
    {
        ModuleTest::SetUp();
        // An ASSERT that fails in the base SetUp leaves only that function, so this one has to
        // stop by itself before it uses the function list.
        if (HasFatalFailure())
            return;
        // The configuration comes before C_Initialize, as in the other module tests.
        m_config.SoftToken();
        m_config.Global("[Pkcs11]\n");
        ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(m_functions->C_OpenSession(kSessionToken, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                             nullptr, &m_session),
                  CKR_OK);
        // The user logs in before any key is made, because the private keys carry CKA_PRIVATE and
        // such objects are out of reach for a session that is not logged in. The string is not
        // const because C_Login takes a pointer to writable characters.
        std::string pin = "13579";
        ASSERT_EQ(m_functions->C_Login(m_session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()),
                                       pin.size()),
                  CKR_OK);
    }

    // CKA_TOKEN is false in this and the other templates, so the keys are session objects and end
    // with the session instead of piling up on the token.
    static Template RsaPublicTemplate(CK_ULONG bits)
    {
        Template pattern;
        pattern.Bool(CKA_TOKEN, false).Bool(CKA_VERIFY, true).Bool(CKA_ENCRYPT, true);
        pattern.Ulong(CKA_MODULUS_BITS, bits).Set(CKA_PUBLIC_EXPONENT, {0x01, 0x00, 0x01});
        return pattern;
    }
    static Template EcPublicTemplate(const Bytes& params)
    {
        Template pattern;
        pattern.Bool(CKA_TOKEN, false).Bool(CKA_VERIFY, true).Set(CKA_EC_PARAMS, params);
        return pattern;
    }
    // One template serves RSA and EC alike and allows signing, decrypting and deriving together.
    // CKA_SENSITIVE means that the tests cannot read the private values and have to judge the key
    // by its results.
    static Template PrivateTemplate()
    {
        Template pattern;
        pattern.Bool(CKA_TOKEN, false).Bool(CKA_PRIVATE, true).Bool(CKA_SENSITIVE, true);
        pattern.Bool(CKA_SIGN, true).Bool(CKA_DECRYPT, true).Bool(CKA_DERIVE, true);
        return pattern;
    }

    // The handles in pair go to the module as they come in, so a caller can see whether a failed
    // call overwrote them. The templates are copies that live until the call returns, because a
    // CK_ATTRIBUTE only points at its value.
    CK_RV Generate(CK_MECHANISM_TYPE type, Template publicPattern, Template privatePattern, KeyPair& pair)
    {
        CK_MECHANISM mechanism = {type, nullptr, 0};
        std::vector<CK_ATTRIBUTE> publicList = publicPattern.Attributes();
        std::vector<CK_ATTRIBUTE> privateList = privatePattern.Attributes();
        return m_functions->C_GenerateKeyPair(m_session, &mechanism, publicList.data(), publicList.size(),
                                              privateList.data(), privateList.size(), &pair.publicKey,
                                              &pair.privateKey);
    }
    // The time is printed but not checked: the search for primes takes a varying number of tries,
    // so a limit would fail at random.
    KeyPair GenerateRsa(CK_ULONG bits)
    {
        KeyPair pair;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaPublicTemplate(bits), PrivateTemplate(), pair),
                  CKR_OK);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::printf("RSA-%lu key pair generated in %lld ms\n", static_cast<unsigned long>(bits),
                    static_cast<long long>(took.count()));
        return pair;
    }
    KeyPair GenerateEc(const Curve& curve)
    {
        KeyPair pair;
        EXPECT_EQ(Generate(CKM_EC_KEY_PAIR_GEN, EcPublicTemplate(curve.params), PrivateTemplate(), pair),
                  CKR_OK);
        return pair;
    }

    // A public key object from its attributes.
    CK_OBJECT_HANDLE ImportPublic(CK_KEY_TYPE type, Template pattern)
    {
        pattern.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, type).Bool(CKA_TOKEN, false);
        // An EC public key only verifies, so encryption is switched on for RSA alone.
        pattern.Bool(CKA_VERIFY, true).Bool(CKA_ENCRYPT, type == CKK_RSA);
        std::vector<CK_ATTRIBUTE> list = pattern.Attributes();
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(m_functions->C_CreateObject(m_session, list.data(), list.size(), &handle), CKR_OK);
        return handle;
    }

    // An attribute's value; empty when it cannot be read.
    Bytes Attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
    {
        return ReadAttribute(m_session, object, type);
    }
    CK_ULONG UlongAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
    {
        const Bytes value = Attribute(object, type);
        // All bits set stands for a value that is missing or has another size, so a comparison
        // with a real class, type or bit count then fails. The bytes are copied because the vector
        // holds a CK_ULONG in native byte order.
        CK_ULONG number = ~CK_ULONG(0);
        if (value.size() == sizeof number)
            std::memcpy(&number, value.data(), sizeof number);
        return number;
    }

    // Every object the session sees.
    std::vector<CK_OBJECT_HANDLE> Objects()
    {
        std::vector<CK_OBJECT_HANDLE> all;
        // A search without a template matches every object that the session may see.
        EXPECT_EQ(m_functions->C_FindObjectsInit(m_session, nullptr, 0), CKR_OK);
        CK_OBJECT_HANDLE batch[16];
        CK_ULONG count = 0;
        // The handles come in batches of at most 16 and a count of 0 ends the search: 20 objects
        // arrive as 16, 4 and 0.
        while (m_functions->C_FindObjects(m_session, batch, 16, &count) == CKR_OK && count)
            all.insert(all.end(), batch, batch + count);
        // A search left open would make the next C_FindObjectsInit fail, and some tests list the
        // objects several times.
        EXPECT_EQ(m_functions->C_FindObjectsFinal(m_session), CKR_OK);
        return all;
    }

    // C_Sign with room to spare; empty on failure.
    Bytes Sign(CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, Bytes data)
    {
        Bytes signature(1024);
        CK_ULONG length = signature.size();
        EXPECT_EQ(m_functions->C_SignInit(m_session, &mechanism, key), CKR_OK);
        const CK_RV rv = m_functions->C_Sign(m_session, data.data(), data.size(), signature.data(), &length);
        EXPECT_EQ(rv, CKR_OK);
        signature.resize(rv == CKR_OK ? length : 0);
        return signature;
    }
    // Returns the code of the step that ended the check, so a test can tell a refused key or
    // mechanism from CKR_SIGNATURE_INVALID. C_Verify ends the operation whether or not the
    // signature is right, so the next check can start on the same session.
    CK_RV Verify(CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, Bytes data, Bytes signature)
    {
        const CK_RV rv = m_functions->C_VerifyInit(m_session, &mechanism, key);
        if (rv != CKR_OK)
            return rv;
        return m_functions->C_Verify(m_session, data.data(), data.size(), signature.data(), signature.size());
    }

    // A length query and a buffer one byte short keep the signing operation;
    // the signature then follows.  Returns it.
    Bytes SignAfterLengthQueries(CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, Bytes data, size_t expected)
    {
        EXPECT_EQ(m_functions->C_SignInit(m_session, &mechanism, key), CKR_OK);
        CK_ULONG length = 0;
        EXPECT_EQ(m_functions->C_Sign(m_session, data.data(), data.size(), nullptr, &length), CKR_OK);
        EXPECT_EQ(length, expected);
        // Eight bytes more than needed, filled with a marker. For RSA-2048 the buffer has 264
        // bytes while the module is first told 255 and has to ask for 256.
        Bytes signature(expected + 8, 0xEE);
        length = expected - 1;
        EXPECT_EQ(m_functions->C_Sign(m_session, data.data(), data.size(), signature.data(), &length),
                  CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, expected);
        // The refused call must not have written a part of the signature into the buffer.
        EXPECT_EQ(signature[0], 0xEE);
        // The full capacity is given this time, and the length that comes back has to replace it,
        // since the spare bytes do not belong to the signature.
        length = signature.size();
        EXPECT_EQ(m_functions->C_Sign(m_session, data.data(), data.size(), signature.data(), &length),
                  CKR_OK);
        signature.resize(length);
        // The signature ended the operation.
        EXPECT_EQ(m_functions->C_Sign(m_session, data.data(), data.size(), nullptr, &length),
                  CKR_OPERATION_NOT_INITIALIZED);
        return signature;
    }

    CK_SESSION_HANDLE m_session = 0;
};

// ---- RSA ------------------------------------------------------------------------

class ModuleRsa : public ModuleAsymmetric, public ::testing::WithParamInterface<CK_ULONG>
{
};

// DigestInfo prefix of SHA-256.
const Bytes kSha256Info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                           0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

TEST_P(ModuleRsa, GeneratedPairsInteroperateWithOpenSsl)
{
    const CK_ULONG bits = GetParam();
    const size_t bytes = bits / 8;
    const KeyPair pair = GenerateRsa(bits);
    ASSERT_NE(pair.publicKey, 0u);
    ASSERT_NE(pair.privateKey, 0u);

    // The public attributes describe a key of the size asked for.
    const Bytes modulus = Attribute(pair.publicKey, CKA_MODULUS);
    const Bytes exponent = Attribute(pair.publicKey, CKA_PUBLIC_EXPONENT);
    ASSERT_EQ(modulus.size(), bytes);
    // The top bit is set, so the modulus really has the number of bits asked for and not just the
    // number of bytes.
    EXPECT_GE(modulus[0], 0x80);
    EXPECT_EQ(exponent, Bytes({0x01, 0x00, 0x01}));
    EXPECT_EQ(UlongAttribute(pair.publicKey, CKA_MODULUS_BITS), bits);
    EXPECT_EQ(Attribute(pair.privateKey, CKA_MODULUS), modulus);
    EXPECT_EQ(Attribute(pair.publicKey, CKA_LOCAL), Bytes{CK_TRUE});
    EXPECT_EQ(Attribute(pair.privateKey, CKA_LOCAL), Bytes{CK_TRUE});
    EXPECT_EQ(UlongAttribute(pair.privateKey, CKA_CLASS), CKO_PRIVATE_KEY);
    EXPECT_EQ(UlongAttribute(pair.privateKey, CKA_KEY_TYPE), CKK_RSA);
    // Built from the attributes alone, so an attribute that does not fit the private key shows up
    // as a signature OpenSSL refuses.
    const Key ours = RsaPublicKey(modulus, exponent);
    ASSERT_NE(ours, nullptr);

    // OpenSSL's own key of the same size; its public half as an object.
    const Key peer(EVP_RSA_gen(static_cast<unsigned int>(bits)));
    ASSERT_NE(peer, nullptr);
    const CK_OBJECT_HANDLE peerPublic =
        ImportPublic(CKK_RSA, Template()
                                  .Set(CKA_MODULUS, BnParam(peer.get(), OSSL_PKEY_PARAM_RSA_N))
                                  .Set(CKA_PUBLIC_EXPONENT, BnParam(peer.get(), OSSL_PKEY_PARAM_RSA_E)));

    const Bytes message = Pattern(1000, 1);
    const Bytes hash = Digest(EVP_sha256(), message);
    // Salt lengths: none, the hash's, and the largest the modulus allows.
    const CK_ULONG maxSalt = static_cast<CK_ULONG>(bytes - 32 - 2);
    // The module and OpenSSL get separate inputs, because for CKM_RSA_PKCS the module needs the
    // finished DigestInfo while OpenSSL wants only the hash and adds the prefix itself. In the
    // other cases the two are equal.
    struct SignCase
    {
        std::string name;
        CK_MECHANISM_TYPE mechanism;
        std::optional<CK_RSA_PKCS_PSS_PARAMS> pss;
        Bytes input; // what the module is given
        OpenSslScheme scheme;
        Bytes openSslInput;
    };
    // The digest and MGF are fixed to SHA-256, as in the schemes of the cases. The largest salt is
    // what the modulus leaves after the hash and two bytes: 256 - 32 - 2 = 222 for RSA-2048 and
    // 478 for RSA-4096.
    const auto pss = [](CK_ULONG salt) { return CK_RSA_PKCS_PSS_PARAMS{CKM_SHA256, CKG_MGF1_SHA256, salt}; };
    // The first case is used again after the loop for the length queries, so it has to stay the
    // one for CKM_SHA256_RSA_PKCS.
    const SignCase signCases[] = {
        {"CKM_SHA256_RSA_PKCS",
         CKM_SHA256_RSA_PKCS,
         std::nullopt,
         message,
         {EVP_sha256(), true, RSA_PKCS1_PADDING, 0},
         message},
        // The application builds the DigestInfo; OpenSSL builds its own.
        {"CKM_RSA_PKCS",
         CKM_RSA_PKCS,
         std::nullopt,
         Join(kSha256Info, hash),
         {EVP_sha256(), false, RSA_PKCS1_PADDING, 0},
         hash},
        {"CKM_SHA256_RSA_PKCS_PSS salt 0",
         CKM_SHA256_RSA_PKCS_PSS,
         pss(0),
         message,
         {EVP_sha256(), true, RSA_PKCS1_PSS_PADDING, 0},
         message},
        {"CKM_SHA256_RSA_PKCS_PSS salt 32",
         CKM_SHA256_RSA_PKCS_PSS,
         pss(32),
         message,
         {EVP_sha256(), true, RSA_PKCS1_PSS_PADDING, 32},
         message},
        {"CKM_SHA256_RSA_PKCS_PSS salt max",
         CKM_SHA256_RSA_PKCS_PSS,
         pss(maxSalt),
         message,
         {EVP_sha256(), true, RSA_PKCS1_PSS_PADDING, static_cast<int>(maxSalt)},
         message},
        // Plain PSS signs the hash it is given.
        {"CKM_RSA_PKCS_PSS salt 20",
         CKM_RSA_PKCS_PSS,
         pss(20),
         hash,
         {EVP_sha256(), false, RSA_PKCS1_PSS_PADDING, 20},
         hash},
    };
    for (const SignCase& c : signCases)
    {
        SCOPED_TRACE("RSA-" + std::to_string(bits) + " " + c.name);
        // The mechanism only points at its parameters, so they need a variable that lives as long
        // as the calls below. The cases without PSS get an empty one, which the null pointer in
        // the mechanism leaves unused.
        CK_RSA_PKCS_PSS_PARAMS params = c.pss.value_or(CK_RSA_PKCS_PSS_PARAMS{});
        const CK_MECHANISM mechanism = {c.mechanism, c.pss ? &params : nullptr,
                                        c.pss ? static_cast<CK_ULONG>(sizeof params) : 0};

        // Ours, verified by OpenSSL; a changed message is refused.
        const Bytes signature = Sign(mechanism, pair.privateKey, c.input);
        ASSERT_EQ(signature.size(), bytes);
        EXPECT_TRUE(OpenSslVerify(ours.get(), c.scheme, c.openSslInput, signature));
        Bytes changed = c.openSslInput;
        // One bit of the message is changed here and one bit of the signature further down, so
        // that each side has to refuse something that has the right length.
        changed[0] ^= 0x01;
        EXPECT_FALSE(OpenSslVerify(ours.get(), c.scheme, changed, signature));
        // The module verifies its own signature.
        EXPECT_EQ(Verify(mechanism, pair.publicKey, c.input, signature), CKR_OK);

        // OpenSSL's, verified by the module; a changed signature is refused.
        Bytes theirs = OpenSslSign(peer.get(), c.scheme, c.openSslInput);
        ASSERT_EQ(theirs.size(), bytes);
        EXPECT_EQ(Verify(mechanism, peerPublic, c.input, theirs), CKR_OK);
        theirs[bytes / 2] ^= 0x10;
        EXPECT_EQ(Verify(mechanism, peerPublic, c.input, theirs), CKR_SIGNATURE_INVALID);
    }

    // A length query and a short buffer keep the signing operation.
    const CK_MECHANISM hashAndSign = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    EXPECT_TRUE(OpenSslVerify(ours.get(), signCases[0].scheme, message,
                              SignAfterLengthQueries(hashAndSign, pair.privateKey, message, bytes)));

    // OAEP in both directions, with and without labels.
    struct OaepCase
    {
        const char* name;
        CK_MECHANISM_TYPE hash;
        CK_ULONG mgf;
        const EVP_MD* (*md)();
        const EVP_MD* (*mgfMd)();
        Bytes label;
    };
    const OaepCase oaepCases[] = {
        {"SHA-1 without label", CKM_SHA_1, CKG_MGF1_SHA1, EVP_sha1, EVP_sha1, {}},
        {"SHA-256 with label", CKM_SHA256, CKG_MGF1_SHA256, EVP_sha256, EVP_sha256, Text("uvn label")},
        {"SHA-256, MGF1 SHA-1, long label", CKM_SHA256, CKG_MGF1_SHA1, EVP_sha256, EVP_sha1, Pattern(300, 2)},
        {"SHA-512 with label", CKM_SHA512, CKG_MGF1_SHA512, EVP_sha512, EVP_sha512, Text("L")},
    };
    // Short enough for the tightest case: RSA-2048 with SHA-512 leaves 256 - 2 * 64 - 2 = 126
    // bytes for the plaintext.
    const Bytes plain = Pattern(48, 3);
    for (const OaepCase& c : oaepCases)
    {
        SCOPED_TRACE(std::string("RSA-") + std::to_string(bits) + " OAEP " + c.name);
        // A copy, as the parameters take a pointer to writable bytes. It stays in scope while the
        // mechanism is used in both directions.
        Bytes label = c.label;
        CK_RSA_PKCS_OAEP_PARAMS params = {c.hash, c.mgf, CKZ_DATA_SPECIFIED,
                                          label.empty() ? nullptr : label.data(),
                                          static_cast<CK_ULONG>(label.size())};
        CK_MECHANISM mechanism = {CKM_RSA_PKCS_OAEP, &params, sizeof params};

        // OpenSSL encrypts to our key; the module decrypts.
        Bytes cipher = OpenSslOaep(ours.get(), true, c.md(), c.mgfMd(), c.label, plain);
        ASSERT_EQ(cipher.size(), bytes);
        ASSERT_EQ(m_functions->C_DecryptInit(m_session, &mechanism, pair.privateKey), CKR_OK);
        // A plaintext is shorter than the modulus, so a buffer of that size holds it; the returned
        // length then cuts it to the 48 bytes expected.
        Bytes out(bytes);
        CK_ULONG length = out.size();
        ASSERT_EQ(m_functions->C_Decrypt(m_session, cipher.data(), cipher.size(), out.data(), &length),
                  CKR_OK);
        out.resize(length);
        EXPECT_EQ(out, plain);

        // Another label does not decrypt.
        Bytes otherLabel = Join(c.label, Text("x"));
        // Only the label differs, so nothing else can be the cause of the refusal. Appending a
        // character also gives the case without a label a different one.
        CK_RSA_PKCS_OAEP_PARAMS otherParams = params;
        otherParams.pSourceData = otherLabel.data();
        otherParams.ulSourceDataLen = otherLabel.size();
        CK_MECHANISM other = {CKM_RSA_PKCS_OAEP, &otherParams, sizeof otherParams};
        ASSERT_EQ(m_functions->C_DecryptInit(m_session, &other, pair.privateKey), CKR_OK);
        length = bytes;
        out.assign(bytes, 0);
        // Any error will do; the code is not fixed here. The failed call must not keep the
        // operation open in a way that blocks C_DecryptInit in the next case, which has to
        // succeed.
        EXPECT_NE(m_functions->C_Decrypt(m_session, cipher.data(), cipher.size(), out.data(), &length),
                  CKR_OK);

        // The module encrypts to OpenSSL's key; OpenSSL decrypts.
        Bytes input = plain;
        // The mechanism with the right label serves again, now with the imported public key.
        ASSERT_EQ(m_functions->C_EncryptInit(m_session, &mechanism, peerPublic), CKR_OK);
        cipher.assign(bytes, 0);
        length = cipher.size();
        ASSERT_EQ(m_functions->C_Encrypt(m_session, input.data(), input.size(), cipher.data(), &length),
                  CKR_OK);
        cipher.resize(length);
        EXPECT_EQ(cipher.size(), bytes);
        EXPECT_EQ(OpenSslOaep(peer.get(), false, c.md(), c.mgfMd(), c.label, cipher), plain);
    }
}

// The names of parameterized tests may hold only letters, digits and underscores; these become
// Rsa2048, Rsa3072 and Rsa4096.
INSTANTIATE_TEST_SUITE_P(KeySizes, ModuleRsa, ::testing::Values(2048, 3072, 4096),
                         [](const ::testing::TestParamInfo<CK_ULONG>& info)
                         { return "Rsa" + std::to_string(info.param); });

// ---- EC -------------------------------------------------------------------------

class ModuleEc : public ModuleAsymmetric, public ::testing::WithParamInterface<Curve>
{
protected:
    // OpenSSL's key pair on the curve, its public half imported, an RSA
    // public key beside it, and then the generated pair, with its public
    // point checked and rebuilt in OpenSSL.  The objects made first have no
    // CKA_ID, as the generated ones: a key that looked for its partner by
    // identifier or by type would find one of them.
    void GeneratePair(const Curve& curve)
    {
        m_peer.reset(EVP_EC_gen(curve.name));
        ASSERT_NE(m_peer, nullptr);
        m_peerPublic = ImportPublic(CKK_EC, Template()
                                                .Set(CKA_EC_PARAMS, curve.params)
                                                .Set(CKA_EC_POINT, OctetString(EcPoint(m_peer.get()))));
        // Not a real RSA modulus: it is never used for a calculation. The top bit only makes it a
        // full 2048-bit number that can be stored as a public key.
        Bytes modulus = Pattern(256, 9);
        modulus[0] |= 0x80;
        ImportPublic(CKK_RSA, Template().Set(CKA_MODULUS, modulus).Set(CKA_PUBLIC_EXPONENT, {0x03}));
        m_pair = GenerateEc(curve);
        ASSERT_NE(m_pair.publicKey, 0u);
        ASSERT_NE(m_pair.privateKey, 0u);
        EXPECT_EQ(Attribute(m_pair.publicKey, CKA_EC_PARAMS), curve.params);
        EXPECT_EQ(Attribute(m_pair.privateKey, CKA_EC_PARAMS), curve.params);
        EXPECT_EQ(UlongAttribute(m_pair.publicKey, CKA_KEY_TYPE), CKK_EC);
        EXPECT_EQ(Attribute(m_pair.publicKey, CKA_LOCAL), Bytes{CK_TRUE});
        // CKA_EC_POINT: the DER OCTET STRING of 04 || X || Y.
        const Bytes der = Attribute(m_pair.publicKey, CKA_EC_POINT);
        const std::optional<Bytes> point = OctetStringContent(der);
        ASSERT_TRUE(point.has_value()) << Hex(der);
        // 65 bytes for P-256, 97 for P-384 and 133 for P-521. The assertion comes before the first
        // byte is read, so an empty content cannot be indexed.
        ASSERT_EQ(point->size(), 1 + 2 * curve.bytes) << Hex(der);
        EXPECT_EQ((*point)[0], 0x04);
        m_point = *point;
        m_ours = EcPublicKey(curve.name, m_point);
        ASSERT_NE(m_ours, nullptr) << "OpenSSL refuses the point " << Hex(m_point);
        // Checks that the point lies on the curve and is a valid public key, apart from the
        // signatures that are tested later.
        EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(m_ours.get(), nullptr);
        EXPECT_EQ(EVP_PKEY_public_check(check), 1);
        EVP_PKEY_CTX_free(check);
    }

    Key m_peer;
    CK_OBJECT_HANDLE m_peerPublic = 0;
    KeyPair m_pair;
    Bytes m_point;
    // Holds only the public half, so OpenSSL can verify with it or use it as the peer in a
    // derivation, but cannot sign with it.
    Key m_ours;
};

TEST_P(ModuleEc, EcdsaSignaturesInteroperateWithOpenSsl)
{
    const Curve& curve = GetParam();
    // The assertions inside GeneratePair leave only that function; this wrapper ends the test as
    // well, before it works with missing keys.
    ASSERT_NO_FATAL_FAILURE(GeneratePair(curve));
    EVP_PKEY* peer = m_peer.get();

    const Bytes message = Pattern(777, 4);
    struct Case
    {
        const char* name;
        CK_MECHANISM_TYPE mechanism;
        Bytes input;
        OpenSslScheme scheme;
    };
    // Raw ECDSA signs the hash given; one longer than the order is cut to
    // the order's length as the standard says.
    const Case cases[] = {
        {"CKM_ECDSA_SHA256", CKM_ECDSA_SHA256, message, {EVP_sha256(), true, 0, 0}},
        {"CKM_ECDSA over SHA-256", CKM_ECDSA, Digest(EVP_sha256(), message), {nullptr, false, 0, 0}},
        {"CKM_ECDSA over SHA-512", CKM_ECDSA, Digest(EVP_sha512(), message), {nullptr, false, 0, 0}},
        {"CKM_ECDSA over SHA-1", CKM_ECDSA, Digest(EVP_sha1(), message), {nullptr, false, 0, 0}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(curve.name) + " " + c.name);
        const CK_MECHANISM mechanism = {c.mechanism, nullptr, 0};
        const Bytes signature = Sign(mechanism, m_pair.privateKey, c.input);
        // r and s in fixed halves, which gives 64, 96 and 132 bytes. OpenSSL wants the DER form
        // instead, hence the conversion in both directions.
        ASSERT_EQ(signature.size(), 2 * curve.bytes);
        EXPECT_TRUE(OpenSslVerify(m_ours.get(), c.scheme, c.input, EcdsaToDer(signature)));
        // The first byte counts whatever the hash is cut to.
        Bytes changed = c.input;
        // With SHA-512 on P-256 only the first 32 of the 64 hash bytes take part, so a change to a
        // later byte, such as the 40th, would leave the signature valid.
        changed[0] ^= 0x01;
        EXPECT_FALSE(OpenSslVerify(m_ours.get(), c.scheme, changed, EcdsaToDer(signature)));
        EXPECT_EQ(Verify(mechanism, m_pair.publicKey, c.input, signature), CKR_OK);

        Bytes theirs = EcdsaFromDer(OpenSslSign(peer, c.scheme, c.input), curve.bytes);
        EXPECT_EQ(Verify(mechanism, m_peerPublic, c.input, theirs), CKR_OK);
        // This is the fourth byte of s; r stays as it was, so the module has to take the second
        // half into account.
        theirs[curve.bytes + 3] ^= 0x01;
        EXPECT_EQ(Verify(mechanism, m_peerPublic, c.input, theirs), CKR_SIGNATURE_INVALID);
    }

    const CK_MECHANISM hashAndSign = {CKM_ECDSA_SHA256, nullptr, 0};
    // Verified rather than compared with a signature from the loop, since ECDSA usually draws a
    // new random number each time and two signatures of one message then differ.
    const Bytes signature = SignAfterLengthQueries(hashAndSign, m_pair.privateKey, message, 2 * curve.bytes);
    EXPECT_TRUE(OpenSslVerify(m_ours.get(), cases[0].scheme, message, EcdsaToDer(signature)));
}

TEST_P(ModuleEc, Ecdh1DeriveGivesOpenSslsSharedSecret)
{
    const Curve& curve = GetParam();
    ASSERT_NO_FATAL_FAILURE(GeneratePair(curve));
    EVP_PKEY* peer = m_peer.get();
    const Bytes peerPoint = EcPoint(peer);
    // OpenSSL combines the peer's private key with our public point and the module does the
    // reverse. Both reach the same shared point, so the module's private key never has to leave
    // it.
    const Bytes expected = OpenSslDerive(peer, m_ours.get());
    ASSERT_EQ(expected.size(), curve.bytes);

    unsigned char* spkiBytes = nullptr;
    // The pointer starts null, so OpenSSL allocates the buffer and it is freed below. An error
    // gives a length of 0 or less, which is turned into an empty vector instead of a wrong range.
    const int spkiLength = i2d_PUBKEY(peer, &spkiBytes);
    const Bytes spki(spkiBytes, spkiBytes + (spkiLength > 0 ? spkiLength : 0));
    OPENSSL_free(spkiBytes);
    Bytes offCurve = peerPoint;
    // Changes the last bit of Y and leaves X alone. For one X a curve has only the two values Y
    // and p - Y, so the changed point is not on it, although its length and first byte still look
    // right.
    offCurve.back() ^= 0x01;

    struct Case
    {
        const char* name;
        Bytes publicData;
        bool derives;
    };
    const Case cases[] = {
        {"04 || X || Y", peerPoint, true},
        {"an OCTET STRING", OctetString(peerPoint), true},
        {"a SubjectPublicKeyInfo", spki, true},
        // A point off the curve would leak the private key bit by bit.
        {"a point off the curve", offCurve, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(curve.name) + " with " + c.name);
        Bytes data = c.publicData;
        // CKD_NULL applies no key derivation function and there is no shared data, so the derived
        // key is the bare secret that OpenSslDerive gives.
        CK_ECDH1_DERIVE_PARAMS params = {CKD_NULL, 0, nullptr, static_cast<CK_ULONG>(data.size()),
                                         data.data()};
        CK_MECHANISM mechanism = {CKM_ECDH1_DERIVE, &params, sizeof params};
        Template pattern;
        pattern.Ulong(CKA_CLASS, CKO_SECRET_KEY)
            .Ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET)
            .Bool(CKA_TOKEN, false);
        // The derived key has to be readable for the comparison, so it is extractable and not
        // sensitive. The length asks for the whole coordinate, as a smaller one would give only a
        // part of the secret.
        pattern.Bool(CKA_SENSITIVE, false).Bool(CKA_EXTRACTABLE, true).Ulong(CKA_VALUE_LEN, curve.bytes);
        std::vector<CK_ATTRIBUTE> list = pattern.Attributes();
        // Taken for each case anew, since each successful derivation leaves one more object in the
        // session.
        const size_t before = Objects().size();
        CK_OBJECT_HANDLE secret = 0;
        const CK_RV rv = m_functions->C_DeriveKey(m_session, &mechanism, m_pair.privateKey, list.data(),
                                                  list.size(), &secret);
        if (!c.derives)
        {
            EXPECT_NE(rv, CKR_OK);
            // A refused point must not leave a half-made key behind.
            EXPECT_EQ(Objects().size(), before);
            continue;
        }
        ASSERT_EQ(rv, CKR_OK);
        EXPECT_EQ(Attribute(secret, CKA_VALUE), expected);
    }

    // The openssl command agrees: our public key as a PEM file against the
    // peer's private key.
    if (!HaveOpenSslCommand())
        GTEST_SKIP() << "the openssl command is not installed";
    const std::string ourPem = m_config.Path("ours.pem");
    const std::string peerPem = m_config.Path("peer.pem");
    const std::string secretFile = m_config.Path("secret.bin");
    FILE* file = std::fopen(ourPem.c_str(), "w");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(PEM_write_PUBKEY(file, m_ours.get()), 1);
    std::fclose(file);
    file = std::fopen(peerPem.c_str(), "w");
    ASSERT_NE(file, nullptr);
    // Written without a cipher, so the command below does not stop to ask for a passphrase.
    EXPECT_EQ(PEM_write_PrivateKey(file, peer, nullptr, nullptr, 0, nullptr, nullptr), 1);
    std::fclose(file);
    // The single quotes keep a path with blanks in one argument.
    const std::string command = "openssl pkeyutl -derive -inkey '" + peerPem + "' -peerkey '" + ourPem +
                                "' -out '" + secretFile + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(secretFile, std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being read as the
    // declaration of a function.
    const Bytes written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, expected);
}

INSTANTIATE_TEST_SUITE_P(Curves, ModuleEc, ::testing::ValuesIn(kCurves),
                         [](const ::testing::TestParamInfo<Curve>& info)
                         {
                             // A hyphen is not allowed in a test name, so P-256 becomes P256.
                             std::string name = info.param.name;
                             std::erase(name, '-');
                             return name;
                         });

// ---- Failed generations -------------------------------------------------------------------

TEST_F(ModuleAsymmetric, AFailedGenerationReturnsNoHandlesAndCreatesNoObjects)
{
    // A pair from before, whose handles the failed calls are given.
    const KeyPair earlier = GenerateEc(kCurves[0]);
    ASSERT_NE(earlier.publicKey, 0u);
    // Taken after the earlier pair was made, so this list holds its two objects and is what each
    // failed call has to leave behind.
    const std::vector<CK_OBJECT_HANDLE> objects = Objects();

    const Bytes p256 = kCurves[0].params;
    struct Case
    {
        const char* name;
        CK_MECHANISM_TYPE mechanism;
        Template publicPattern;
        Template privatePattern;
        CK_RV expected;
    };
    // Each row changes one thing in a template that works, so the code returned belongs to that
    // change. 4097 bits is one more than the largest size generated above. The unknown curve is a
    // well-formed identifier, the empty one has a length of 0, and the curve name is a string with
    // tag 13 where an identifier with tag 06 belongs.
    const Case cases[] = {
        {"RSA without CKA_MODULUS_BITS", CKM_RSA_PKCS_KEY_PAIR_GEN,
         RsaPublicTemplate(2048).Remove(CKA_MODULUS_BITS), PrivateTemplate(), CKR_TEMPLATE_INCOMPLETE},
        {"RSA without CKA_PUBLIC_EXPONENT", CKM_RSA_PKCS_KEY_PAIR_GEN,
         RsaPublicTemplate(2048).Remove(CKA_PUBLIC_EXPONENT), PrivateTemplate(), CKR_TEMPLATE_INCOMPLETE},
        {"RSA of 511 bits", CKM_RSA_PKCS_KEY_PAIR_GEN, RsaPublicTemplate(511), PrivateTemplate(),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"RSA of 4097 bits", CKM_RSA_PKCS_KEY_PAIR_GEN, RsaPublicTemplate(4097), PrivateTemplate(),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"RSA with a private class in the public template", CKM_RSA_PKCS_KEY_PAIR_GEN,
         RsaPublicTemplate(2048).Ulong(CKA_CLASS, CKO_PRIVATE_KEY), PrivateTemplate(),
         CKR_TEMPLATE_INCONSISTENT},
        {"RSA with an EC key type", CKM_RSA_PKCS_KEY_PAIR_GEN, RsaPublicTemplate(2048),
         PrivateTemplate().Ulong(CKA_KEY_TYPE, CKK_EC), CKR_TEMPLATE_INCONSISTENT},
        {"EC without CKA_EC_PARAMS", CKM_EC_KEY_PAIR_GEN, EcPublicTemplate(p256).Remove(CKA_EC_PARAMS),
         PrivateTemplate(), CKR_TEMPLATE_INCOMPLETE},
        {"EC on an unknown curve", CKM_EC_KEY_PAIR_GEN, EcPublicTemplate({0x06, 0x03, 0x2A, 0x03, 0x04}),
         PrivateTemplate(), kCurveUnsupported},
        {"EC with an empty identifier", CKM_EC_KEY_PAIR_GEN, EcPublicTemplate({0x06, 0x00}),
         PrivateTemplate(), kCurveUnsupported},
        {"EC with a curve name instead of an identifier", CKM_EC_KEY_PAIR_GEN,
         EcPublicTemplate({0x13, 0x05, 'P', '-', '2', '5', '6'}), PrivateTemplate(), kCurveUnsupported},
        {"EC with an RSA key type", CKM_EC_KEY_PAIR_GEN, EcPublicTemplate(p256).Ulong(CKA_KEY_TYPE, CKK_RSA),
         PrivateTemplate(), CKR_TEMPLATE_INCONSISTENT},
        // Refused by the call itself before any engine runs.
        {"EC with CKA_LOCAL in the public template", CKM_EC_KEY_PAIR_GEN,
         EcPublicTemplate(p256).Bool(CKA_LOCAL, true), PrivateTemplate(), CKR_ATTRIBUTE_TYPE_INVALID},
        {"a signing mechanism", CKM_ECDSA, EcPublicTemplate(p256), PrivateTemplate(), CKR_MECHANISM_INVALID},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Starts with the valid handles of the earlier pair, so the zeros expected below can only
        // come from the failed call. A caller that ignores the error is then left with no usable
        // handle.
        KeyPair pair = earlier;
        EXPECT_EQ(Generate(c.mechanism, c.publicPattern, c.privatePattern, pair), c.expected);
        EXPECT_EQ(pair.publicKey, 0u);
        EXPECT_EQ(pair.privateKey, 0u);
        // Compares the handles and their order, not just how many there are, so an object that was
        // replaced by another is noticed as well.
        EXPECT_EQ(Objects(), objects);
    }
    // The earlier pair is untouched and still signs.
    const CK_MECHANISM ecdsa = {CKM_ECDSA, nullptr, 0};
    // Raw ECDSA takes 32 bytes as if they were a hash, and P-256 answers with two halves of 32
    // bytes.
    EXPECT_EQ(Sign(ecdsa, earlier.privateKey, Pattern(32, 5)).size(), 64u);
}

} // namespace
