// The key coder against keys made by `openssl genpkey` (RSA 2048, EC on
// P-256, P-384 and P-521) in every form OpenSSL writes them: the forms
// decode to the values libcrypto reports, re-encode byte for byte, and the
// keys written here are accepted by `openssl pkey -check`.
#include "der/asn1/CDerKeyPair.h"
#include "der/asn1/DerTestSupport.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>

using namespace dertest;

namespace
{

// The forms of one key as OpenSSL wrote them.
struct KeyFiles
{
    // Doubles as the stem of the files Load reads and as the lookup name in s_keys, so it has to
    // match the names MakeKeys writes.
    std::string name;
    // Set by Load when the key comes without a curve OID; it decides which of the optional forms
    // below are filled.
    bool rsa = false;
    Bytes spki;           // SubjectPublicKeyInfo
    Bytes pkcs8;          // PrivateKeyInfo
    Bytes traditional;    // PKCS#1 RSAPrivateKey or SEC1 ECPrivateKey
    Bytes rsaPublic;      // PKCS#1 RSAPublicKey (RSA only)
    Bytes compressed;     // SubjectPublicKeyInfo with a compressed point (EC only)
    std::string curveOid; // EC only
    // Size of the modulus or of the curve's field. It need not be a multiple of 8: 521 bits take
    // (521 + 7) / 8 = 66 bytes per coordinate.
    uint64_t bits = 0;
};

// Makes the keys with the openssl command into folder.
void MakeKeys(const std::string& folder)
{
    // Appends the name straight to the folder, so the folder has to end with a slash. The single
    // quotes keep a path with spaces one shell argument.
    auto in = [&](const std::string& name) { return "'" + folder + name + "'"; };
    // Every other RSA file is derived from this one PEM file, so all forms describe the same key
    // and can be compared with each other.
    MustRun("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + in("rsa.pem"));
    MustRun("openssl pkcs8 -topk8 -nocrypt -in " + in("rsa.pem") + " -outform DER -out " + in("RSA.p8"));
    MustRun("openssl rsa -in " + in("rsa.pem") + " -traditional -outform DER -out " + in("RSA.trad"));
    MustRun("openssl rsa -in " + in("rsa.pem") + " -RSAPublicKey_out -outform DER -out " + in("RSA.p1pub"));
    MustRun("openssl pkey -in " + in("rsa.pem") + " -pubout -outform DER -out " + in("RSA.spki"));
    // The curve name serves both as the argument for openssl and as the file stem that Load looks
    // for later.
    for (const std::string curve : {"P-256", "P-384", "P-521"})
    {
        const std::string pem = in(curve + ".pem");
        // named_curve makes the algorithm parameter an OID. With explicit parameters the decoder
        // would refuse these keys, as the "ec explicit parameters" case of the malformed keys
        // shows.
        MustRun("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + curve +
                " -pkeyopt ec_param_enc:named_curve -out " + pem);
        MustRun("openssl pkcs8 -topk8 -nocrypt -in " + pem + " -outform DER -out " + in(curve + ".p8"));
        MustRun("openssl ec -in " + pem + " -outform DER -out " + in(curve + ".trad"));
        MustRun("openssl pkey -in " + pem + " -pubout -outform DER -out " + in(curve + ".spki"));
        MustRun("openssl ec -in " + pem + " -pubout -conv_form compressed -outform DER -out " +
                in(curve + ".c"));
    }
}

// Shares one set of keys among all tests of the suite. SetUpTestSuite makes or finds the files and
// loads them, and the tests read them through Key as const references, so a test that wants to
// alter a form has to work on its own copy.
class KeyPairTest : public ::testing::Test
{
protected:
    // Every test program run (one per test under CTest) needs the same
    // keys, so they are made once per build into the test binary folder:
    // into a private folder first, which is then renamed into place, so
    // programs running side by side never see half of them.  Without that
    // folder they go to a temporary one.
    static void SetUpTestSuite()
    {
        // Created even when the cached keys are used: it is the private place where new keys are
        // built, and the fallback when UVN_TEST_BIN_DIR is not set.
        s_temp = new TempFolder();
        std::string folder = s_temp->Path();
        if (const char* bin = std::getenv("UVN_TEST_BIN_DIR"))
        {
            const std::string cache = std::string(bin) + "/der-asn1-keys/";
            // The marker file is what counts, not the folder: it is written after the last key, so
            // finding it means that all the forms are there.
            if (!std::filesystem::exists(cache + "complete"))
            {
                MakeKeys(s_temp->Path());
                // Has to follow MakeKeys and come before the rename, or another program could see
                // the marker next to missing keys.
                WriteFile(s_temp->File("complete"), Bytes{1});
                std::error_code error;
                // The slash at the end of cache is cut off to name the folder itself. Renaming
                // onto a folder that already has files in it fails, and that is how a program
                // learns that it lost the race.
                std::filesystem::rename(s_temp->Path(), cache.substr(0, cache.size() - 1), error);
                if (error) // another program was quicker: keep its keys
                    std::filesystem::remove_all(s_temp->Path());
                // Whether the rename took the folder away or remove_all deleted it, the path is
                // gone by now. It is made again so that s_temp still stands for an existing
                // folder.
                std::filesystem::create_directories(s_temp->Path());
            }
            folder = cache;
        }
        else
            MakeKeys(folder);
        // Has to exist before the first Load, which stores its result through this pointer.
        s_keys = new std::map<std::string, KeyFiles>();
        // The empty OID is what marks this key as RSA; the curve keys below pass theirs.
        Load(folder, "RSA", "", 2048);
        Load(folder, "P-256", "1.2.840.10045.3.1.7", 256);
        Load(folder, "P-384", "1.3.132.0.34", 384);
        Load(folder, "P-521", "1.3.132.0.35", 521);
    }
    // The pointers go back to null because GoogleTest can run a suite's set-up again in the same
    // process when tests are repeated.
    static void TearDownTestSuite()
    {
        delete s_keys;
        delete s_temp;
        s_keys = nullptr;
        s_temp = nullptr;
    }

    // An unknown name makes at() throw instead of adding an empty entry. The reference holds until
    // TearDownTestSuite deletes the map.
    static const KeyFiles& Key(const std::string& name) { return s_keys->at(name); }
    // Has to list the same curves as the loop in MakeKeys and the Load calls in SetUpTestSuite.
    static std::vector<std::string> EcNames() { return {"P-256", "P-384", "P-521"}; }
    static std::vector<std::string> AllNames() { return {"RSA", "P-256", "P-384", "P-521"}; }

private:
    // Reads the forms of one key from folder, which has to end with a slash as in MakeKeys, and
    // files them under name. An empty oid means RSA, and then the file with the PKCS#1 public key
    // is read instead of the one with the compressed point.
    static void Load(const std::string& folder, const std::string& name, const std::string& oid,
                     uint64_t bits)
    {
        KeyFiles k;
        k.name = name;
        k.rsa = oid.empty();
        k.curveOid = oid;
        k.bits = bits;
        k.pkcs8 = ReadFile(folder + name + ".p8");
        k.traditional = ReadFile(folder + name + ".trad");
        k.spki = ReadFile(folder + name + ".spki");
        if (k.rsa)
            k.rsaPublic = ReadFile(folder + name + ".p1pub");
        else
            k.compressed = ReadFile(folder + name + ".c");
        // A failed ASSERT returns from Load alone, before the entry is stored; a test that asks
        // for this key then gets the exception from at() in Key.
        ASSERT_FALSE(k.pkcs8.empty() || k.traditional.empty() || k.spki.empty()) << folder << name;
        (*s_keys)[name] = k;
    }

    // Pointers and not objects, so that the folder and the keys live from suite set-up to
    // tear-down and not from program start to exit.
    static TempFolder* s_temp;
    static std::map<std::string, KeyFiles>* s_keys;
};

TempFolder* KeyPairTest::s_temp = nullptr;
std::map<std::string, KeyFiles>* KeyPairTest::s_keys = nullptr;

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Reads a private key with libcrypto as the independent reading the tests compare against. The
// result is null when OpenSSL rejects the bytes, so callers assert it before they use it.
PKey OpenSslPrivate(const Bytes& der)
{
    // The d2i functions move the pointer they are given past what they read, so they get this
    // local one.
    const unsigned char* p = der.data();
    return PKey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())), EVP_PKEY_free);
}

// The counterpart for public keys. d2i_PUBKEY expects a SubjectPublicKeyInfo, not the bare PKCS#1
// form.
PKey OpenSslPublic(const Bytes& der)
{
    const unsigned char* p = der.data();
    return PKey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())), EVP_PKEY_free);
}

// A BIGNUM parameter of the key as minimal big-endian bytes.
Bytes Parameter(EVP_PKEY* key, const char* name)
{
    // Null asks libcrypto to allocate the number, which is why it is freed below.
    BIGNUM* bn = nullptr;
    // A parameter the key lacks gives empty bytes, which then differ from any value the decoder
    // did find.
    if (!EVP_PKEY_get_bn_param(key, name, &bn))
        return Bytes();
    // BN_num_bytes counts no leading zero bytes. A value that happens to start with 00 in a
    // fixed-width field comes out shorter here, which is why EC scalars go through Minimal before
    // they are compared.
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// The uncompressed public point 04 || X || Y.
Bytes PublicPoint(EVP_PKEY* key)
{
    // Asked twice: the first call has no buffer and only reports the size, for P-256 1 + 2 * 32 =
    // 65 bytes; the second fills a buffer of that size.
    size_t length = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &length);
    Bytes out(length);
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &length);
    return out;
}

// Copies the bytes a DerValue points at, so the result stays valid when the key they came from is
// decoded again or destroyed. A value without data gives empty bytes.
Bytes Of(const DerValue& v)
{
    return v.data ? Bytes(v.data, v.data + v.length) : Bytes();
}

// Minimal big-endian bytes, as libcrypto hands numbers out.
Bytes Minimal(Bytes b)
{
    // Stops at one byte, so the number zero stays a single 00: 00 00 1F becomes 1F, and 00 00
    // becomes 00.
    while (b.size() > 1 && b[0] == 0)
        b.erase(b.begin());
    return b;
}

// Runs one encoder into a buffer of the given capacity and returns exactly the bytes written. A
// failure is recorded and gives empty bytes, so the caller's comparison fails as well.
template <typename Encoder> Bytes EncodeWith(Encoder encode, size_t capacity = 8192)
{
    Bytes out(capacity);
    // Works in both directions: the encoder takes it as the capacity and leaves the encoded size
    // in it.
    uint64_t length = out.size();
    const int32_t rc = encode(out.data(), &length);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return one.
    EXPECT_EQ(rc, kDerOk);
    if (rc != kDerOk)
        return Bytes();
    out.resize(length);
    return out;
}

// Indexed by RsaPart, so the order has to follow that enumeration: modulus, public exponent,
// private exponent, the two primes, their exponents and the coefficient. A name out of place would
// compare one part with the value of another.
const char* const kRsaParameters[RSA_PARTS] = {
    OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
    OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
    OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
    OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
};

// `openssl pkey` accepts the DER file (and with check its consistency).
void ExpectOpenSslAccepts(const Bytes& der, bool isPublic, const std::string& what)
{
    // A folder of its own for each call, so that no earlier file is judged by mistake.
    TempFolder folder;
    const std::string file = folder.File("ours.der");
    WriteFile(file, der);
    // Public and private keys need different switches for input and check: -pubin with -pubcheck,
    // or -check alone, which also tests that the private and public parts belong together.
    const std::string command = isPublic
                                    ? "openssl pkey -pubin -inform DER -in '" + file + "' -pubcheck -noout"
                                    : "openssl pkey -inform DER -in '" + file + "' -check -noout";
    const CommandResult result = RunCommand(command);
    // On a failure the message carries what openssl printed and the DER in hex, enough to repeat
    // the check by hand. EXPECT lets the caller go on with its next key.
    EXPECT_EQ(result.status, 0) << what << "\n" << result.output << ToHex(der);
}

} // namespace

// Decodes each public key, compares its numbers with those libcrypto reads from the same bytes,
// and encodes it again. Byte equality at the end also covers what the comparison of numbers cannot
// see, such as the algorithm parameters and the length bytes.
TEST_F(KeyPairTest, SubjectPublicKeyInfosDecodeAndReencodeExactly)
{
    for (const std::string& name : AllNames())
    {
        const KeyFiles& k = Key(name);
        CDerKeyPair key;
        ASSERT_EQ(key.Decode(k.spki.data(), k.spki.size()), kDerOk) << name;
        // CKK_RSA is 0, so a type that started at 0 would pass for RSA even if GetKeyType wrote
        // nothing; 99 is neither key type.
        uint64_t type = 99, bits = 0;
        ASSERT_EQ(key.GetKeyType(&type), kDerOk);
        EXPECT_EQ(type, k.rsa ? CKK_RSA : CKK_EC) << name;
        ASSERT_EQ(key.GetKeyBits(&bits), kDerOk) << name;
        EXPECT_EQ(bits, k.bits) << name;
        // True for a key that holds public parts only; the RSA private key in the next test gives
        // false.
        EXPECT_TRUE(key.IsUnset());

        const PKey oracle = OpenSslPublic(k.spki);
        ASSERT_TRUE(oracle);
        if (k.rsa)
        {
            EXPECT_EQ(Of(key.Magnitude(RSA_N)), Parameter(oracle.get(), OSSL_PKEY_PARAM_RSA_N));
            EXPECT_EQ(Of(key.Magnitude(RSA_E)), Parameter(oracle.get(), OSSL_PKEY_PARAM_RSA_E));
            // The top bit of a 2048-bit modulus is set, so DER stores it in 257 bytes with a
            // leading 00 to keep it positive. The magnitude is 2048 / 8 = 256 bytes.
            EXPECT_EQ(key.Magnitude(RSA_N).length, 256u) << "the leading 00 is not part of the magnitude";
        }
        else
        {
            EXPECT_STREQ(key.curveText, k.curveOid.c_str());
            // The key holds X and Y without the format byte, so the 04 is put back before the
            // comparison with OpenSSL's point.
            EXPECT_EQ(Concat(Concat({0x04}, Of(key.x)), Of(key.y)), PublicPoint(oracle.get())) << name;
        }
        EXPECT_EQ(EncodeWith([&](uint8_t* p, uint64_t* n) { return key.Encode(p, n); }), k.spki) << name;
        // The encoding copy is the input.
        const uint8_t* encoding = nullptr;
        uint64_t encodingLength = 0;
        // Asked after Encode on purpose: encoding into the caller's buffer must leave the stored
        // input as it was. The pointer belongs to the key, so the bytes are copied for the
        // comparison.
        key.GetEncoding(&encoding, &encodingLength);
        EXPECT_EQ(Bytes(encoding, encoding + encodingLength), k.spki);
    }
}

// The same round trip for private keys. All eight RSA numbers, or the scalar and the point, are
// compared with libcrypto before the key is encoded again as PKCS#8.
TEST_F(KeyPairTest, PrivateKeyInfosDecodeToOpenSslValuesAndReencodeExactly)
{
    for (const std::string& name : AllNames())
    {
        const KeyFiles& k = Key(name);
        CDerKeyPair key;
        ASSERT_EQ(key.Decode(k.pkcs8.data(), k.pkcs8.size()), kDerOk) << name;
        const PKey oracle = OpenSslPrivate(k.pkcs8);
        ASSERT_TRUE(oracle);
        uint64_t bits = 0;
        ASSERT_EQ(key.GetKeyBits(&bits), kDerOk);
        EXPECT_EQ(bits, k.bits);
        if (k.rsa)
        {
            // Part numbers run from 0 to RSA_PARTS - 1 and pick both the field of the key and the
            // parameter name in kRsaParameters.
            for (int part = 0; part < RSA_PARTS; ++part)
                EXPECT_EQ(Of(key.Magnitude(static_cast<RsaPart>(part))),
                          Parameter(oracle.get(), kRsaParameters[part]))
                    << "part " << part;
            EXPECT_FALSE(key.IsUnset());
        }
        else
        {
            EXPECT_STREQ(key.curveText, k.curveOid.c_str());
            // An EC key keeps its scalar in the slot of the RSA private exponent. It is stored as
            // wide as the field, while Parameter gives the shortest form. On P-521 the first of
            // the 66 bytes holds a single bit, so about every second key starts with 00 and would
            // not match without Minimal.
            EXPECT_EQ(Minimal(Of(key.Magnitude(RSA_D))), Parameter(oracle.get(), OSSL_PKEY_PARAM_PRIV_KEY));
            EXPECT_EQ(Concat(Concat({0x04}, Of(key.x)), Of(key.y)), PublicPoint(oracle.get()));
        }
        // Compared as hex so that a failure prints readable bytes.
        EXPECT_EQ(ToHex(EncodeWith([&](uint8_t* p, uint64_t* n) { return key.EncodePrivateKeyInfo(p, n); })),
                  ToHex(k.pkcs8))
            << name;
    }
}

// Encode on a private key writes a form other than PKCS#8: the algorithm comes first, with no
// version before it, then the key. The test takes that form apart with asn1parse, reads it back
// into a second key and goes from there to OpenSSL's PKCS#8 bytes.
TEST_F(KeyPairTest, OwnPrivateFormHoldsTheSameKeyAndReadsBack)
{
    for (const std::string& name : AllNames())
    {
        const KeyFiles& k = Key(name);
        CDerKeyPair key;
        ASSERT_EQ(key.Decode(k.pkcs8.data(), k.pkcs8.size()), kDerOk);
        const Bytes own = EncodeWith([&](uint8_t* p, uint64_t* n) { return key.Encode(p, n); });
        ASSERT_FALSE(own.empty());

        TempFolder folder;
        WriteFile(folder.File("own.der"), own);
        const std::vector<ParsedElement> rows = Asn1Parse(folder.File("own.der"));
        // Guards the indexing below. The rows are 0 the whole, 1 the algorithm, 2 its OID, 3 its
        // parameter and 4 the key.
        ASSERT_GE(rows.size(), 5u);
        EXPECT_EQ(rows[0].type, "SEQUENCE");
        EXPECT_EQ(rows[1].type, "SEQUENCE"); // the algorithm, no version
        if (k.rsa)
        {
            // SEQUENCE { algorithm, BIT STRING { 00, SEQUENCE { eight INTEGERs } } }
            ASSERT_EQ(rows.size(), 5u) << "the BIT STRING is opaque to asn1parse";
            EXPECT_EQ(rows[3].type, "NULL");
            EXPECT_EQ(rows[4].type, "BIT STRING");
            // The contents start after the element's own head and run to the end, because the key
            // is the last element. Here the outer head takes 4 bytes and the algorithm 15, so the
            // BIT STRING starts at 19, and its own 4-byte head puts the contents at 23.
            const Bytes bits(own.begin() + static_cast<long>(rows[4].offset + rows[4].headerLength),
                             own.end());
            // The first content byte of a BIT STRING counts its unused bits. It is skipped below,
            // as what follows is a DER element of its own.
            EXPECT_EQ(bits[0], 0x00);
            WriteFile(folder.File("inner.der"), Bytes(bits.begin() + 1, bits.end()));
            const std::vector<ParsedElement> inner = Asn1Parse(folder.File("inner.der"));
            // One row for the SEQUENCE and eight for the numbers. A PKCS#1 RSAPrivateKey would
            // have ten, because it starts with a version.
            ASSERT_EQ(inner.size(), 9u);
            for (size_t i = 1; i < inner.size(); ++i)
                EXPECT_EQ(inner[i].type, "INTEGER");
        }
        else
        {
            // SEQUENCE { algorithm with curve, OCTET STRING { ECPrivateKey with [0] and [1] } }
            EXPECT_EQ(rows[3].type, "OBJECT");
            EXPECT_EQ(rows[4].type, "OCTET STRING");
            // The contents of the OCTET STRING have to be the whole SEC1 key as OpenSSL writes it,
            // curve and public point included.
            const size_t start = static_cast<size_t>(rows[4].offset + rows[4].headerLength);
            EXPECT_EQ(Bytes(own.begin() + static_cast<long>(start), own.end()), k.traditional);
        }

        CDerKeyPair back;
        // The public RSA form is a BIT STRING as well, so reading this back also shows that a key
        // of eight numbers is not taken for one of two.
        ASSERT_EQ(back.Decode(own.data(), own.size()), kDerOk) << name;
        EXPECT_TRUE(back.IsSameKey(key));
        for (int part = 0; part < RSA_PARTS; ++part)
            EXPECT_EQ(Of(back.Magnitude(static_cast<RsaPart>(part))),
                      Of(key.Magnitude(static_cast<RsaPart>(part))));
        EXPECT_EQ(Of(back.curve), Of(key.curve));
        // And through the standard form again to OpenSSL's bytes.
        EXPECT_EQ(EncodeWith([&](uint8_t* p, uint64_t* n) { return back.EncodePrivateKeyInfo(p, n); }),
                  k.pkcs8);
    }
}

// Reads the bare PKCS#1 and SEC1 keys, which have no algorithm identifier around them, and writes
// them in their own form and in the wrapped one. The wrapped output matches only if decoding also
// supplied the algorithm.
TEST_F(KeyPairTest, TraditionalFormsDecodeAndReencodeExactly)
{
    const KeyFiles& rsa = Key("RSA");
    CDerKeyPair key;
    ASSERT_EQ(key.DecodeRsaPrivateKey(rsa.traditional.data(), rsa.traditional.size()), kDerOk);
    EXPECT_EQ(EncodeWith([&](uint8_t* p, uint64_t* n) { return key.EncodeRsaPrivateKey(p, n); }),
              rsa.traditional);
    EXPECT_EQ(EncodeWith([&](uint8_t* p, uint64_t* n) { return key.EncodePrivateKeyInfo(p, n); }), rsa.pkcs8);

    CDerKeyPair pub;
    ASSERT_EQ(pub.DecodeRsaPublicKey(rsa.rsaPublic.data(), rsa.rsaPublic.size()), kDerOk);
    EXPECT_EQ(EncodeWith([&](uint8_t* p, uint64_t* n) { return pub.EncodeRsaPublicKey(p, n); }),
              rsa.rsaPublic);
    EXPECT_EQ(EncodeWith([&](uint8_t* p, uint64_t* n) { return pub.Encode(p, n); }), rsa.spki);
    // One side is public only and the other private, yet they count as the same key: private parts
    // missing on one side do not matter.
    EXPECT_TRUE(pub.IsSameKey(key));

    // Decoded twice without a reset between, from the bare form and then from the wrapped one, so
    // the second decode has to replace the first completely.
    CDerKeyPair any;
    ASSERT_EQ(any.DecodeAnyPublicKey(rsa.rsaPublic.data(), rsa.rsaPublic.size()), kDerOk);
    EXPECT_TRUE(any.IsSameKey(key));
    ASSERT_EQ(any.DecodeAnyPublicKey(rsa.spki.data(), rsa.spki.size()), kDerOk);
    EXPECT_TRUE(any.IsSameKey(key));

    for (const std::string& name : EcNames())
    {
        const KeyFiles& k = Key(name);
        CDerKeyPair ec;
        // The curve is read from the key's own [0] element here, as no algorithm identifier stands
        // outside it.
        ASSERT_EQ(ec.DecodeSec1PrivateKey(k.traditional.data(), k.traditional.size()), kDerOk) << name;
        EXPECT_STREQ(ec.curveText, k.curveOid.c_str());
        EXPECT_EQ(EncodeWith([&](uint8_t* p, uint64_t* n) { return ec.EncodeSec1PrivateKey(p, n); }),
                  k.traditional);
        // In PKCS#8 the curve belongs into the algorithm identifier, so what was read from inside
        // the SEC1 key has to move there.
        EXPECT_EQ(EncodeWith([&](uint8_t* p, uint64_t* n) { return ec.EncodePrivateKeyInfo(p, n); }),
                  k.pkcs8);
        // The public half of it is OpenSSL's SubjectPublicKeyInfo.
        CDerKeyPair pubEc;
        // One length serves both coordinates. Null in place of the scalar makes a public key, and
        // Encode then writes a SubjectPublicKeyInfo.
        ASSERT_EQ(pubEc.SetEcKey(ec.curve.data, ec.curve.length, ec.x.length, ec.x.data, ec.y.data, nullptr),
                  kDerOk);
        EXPECT_EQ(EncodeWith([&](uint8_t* p, uint64_t* n) { return pubEc.Encode(p, n); }), k.spki) << name;
    }
}

// Builds keys from single values instead of decoding them, through the setters and by filling the
// fields directly. The results have to equal OpenSSL's files and pass its own consistency check.
TEST_F(KeyPairTest, KeysBuiltFromValuesAreAcceptedByOpenSsl)
{
    const KeyFiles& rsa = Key("RSA");
    CDerKeyPair source;
    ASSERT_EQ(source.Decode(rsa.pkcs8.data(), rsa.pkcs8.size()), kDerOk);

    // The public key from exponent and modulus, as a card hands them out.
    CDerKeyPair pub;
    const Bytes e = Of(source.Magnitude(RSA_E));
    const Bytes n = Of(source.Magnitude(RSA_N));
    // The exponent comes before the modulus. The mechanism selects the algorithm OID, and
    // CKM_RSA_PKCS gives the plain RSA one that OpenSSL's file has.
    ASSERT_EQ(pub.SetRsaPublicKey(e.data(), e.size(), n.data(), n.size(), CKM_RSA_PKCS), kDerOk);
    const Bytes spki = EncodeWith([&](uint8_t* p, uint64_t* l) { return pub.Encode(p, l); });
    EXPECT_EQ(spki, rsa.spki);
    ExpectOpenSslAccepts(spki, true, "RSA SubjectPublicKeyInfo");

    // A private key whose fields point at the caller's values.
    Bytes values[RSA_PARTS];
    // Declared after values and so destroyed before them; its fields point into those buffers and
    // need them until the last encoding is done.
    CDerKeyPair filled;
    for (int part = 0; part < RSA_PARTS; ++part)
    {
        values[part] = Of(source.Magnitude(static_cast<RsaPart>(part)));
        // Only the eight numbers are set and no algorithm, so EncodePrivateKeyInfo has to conclude
        // from the fields that this is an RSA key.
        filled.Magnitude(static_cast<RsaPart>(part)) = {values[part].data(), values[part].size()};
    }
    const Bytes pkcs8 =
        EncodeWith([&](uint8_t* p, uint64_t* l) { return filled.EncodePrivateKeyInfo(p, l); });
    EXPECT_EQ(pkcs8, rsa.pkcs8);
    ExpectOpenSslAccepts(pkcs8, false, "RSA PrivateKeyInfo");

    for (const std::string& name : EcNames())
    {
        const KeyFiles& k = Key(name);
        CDerKeyPair ec;
        ASSERT_EQ(ec.Decode(k.pkcs8.data(), k.pkcs8.size()), kDerOk);
        CDerKeyPair copy;
        // SetEcKey takes a single size for X, Y and the scalar, so the scalar is passed only when
        // it has that size. Otherwise null is passed, the copy gets no private part, and the
        // comparison with the PKCS#8 file fails.
        ASSERT_EQ(
            copy.SetEcKey(ec.curve.data, ec.curve.length, ec.x.length, ec.x.data, ec.y.data,
                          ec.Magnitude(RSA_D).length == ec.x.length ? ec.Magnitude(RSA_D).data : nullptr),
            kDerOk);
        const Bytes ours =
            EncodeWith([&](uint8_t* p, uint64_t* l) { return copy.EncodePrivateKeyInfo(p, l); });
        ExpectOpenSslAccepts(ours, false, name + " PrivateKeyInfo");
        EXPECT_EQ(ours, k.pkcs8) << name;
    }
}

// Given nothing but a curve, SetEcCurve leaves a complete key pair in the object, which is encoded
// right away and checked by openssl. There is no file to compare with, since the key is a new one.
TEST_F(KeyPairTest, GeneratedEcKeysAreAcceptedByOpenSsl)
{
    for (const std::string& name : EcNames())
    {
        const KeyFiles& k = Key(name);
        CDerKeyPair sample;
        // This key serves only as the source of the curve element; its point is not used.
        ASSERT_EQ(sample.Decode(k.spki.data(), k.spki.size()), kDerOk);
        const Bytes curve = Of(sample.curve);
        CDerKeyPair key;
        ASSERT_EQ(key.SetEcCurve(curve.data(), curve.size()), kDerOk) << name;
        EXPECT_STREQ(key.curveText, k.curveOid.c_str());
        uint64_t bits = 0;
        ASSERT_EQ(key.GetKeyBits(&bits), kDerOk);
        EXPECT_EQ(bits, k.bits);
        // -check makes OpenSSL verify that the point is the scalar's.
        ExpectOpenSslAccepts(
            EncodeWith([&](uint8_t* p, uint64_t* l) { return key.EncodePrivateKeyInfo(p, l); }), false,
            name + " generated");
    }
    CDerKeyPair key;
    const Bytes unknown = Hex("06 03 2A 03 04");
    EXPECT_EQ(key.SetEcCurve(unknown.data(), unknown.size()), kDerFailed);
}

// A compressed point has to be refused with its own message and not misread as coordinates. The
// message quotes the format byte, which differs from key to key, so the expected text is built
// from the file.
TEST_F(KeyPairTest, CompressedPointsAreRefused)
{
    for (const std::string& name : EcNames())
    {
        const KeyFiles& k = Key(name);
        // Bytes per coordinate, rounded up: 32, 48 and 66. The point is n + 1 bytes long and ends
        // the file, so its format byte stands at size - n - 1.
        const size_t n = (k.bits + 7) / 8;
        // The point is the end of the key: 02 or 03, then X.
        char expected[64];
        std::snprintf(expected, sizeof(expected), "DerKeyPair - Key compression not supported (%.2X)",
                      k.compressed[k.compressed.size() - n - 1]);
        // Has to exist before Decode runs in order to collect the message.
        TraceCapture trace;
        CDerKeyPair key;
        EXPECT_EQ(key.Decode(k.compressed.data(), k.compressed.size()), kDerBadEncoding) << name;
        EXPECT_TRUE(trace.Contains(expected)) << expected << "\n" << trace.All();
        uint64_t type = 0;
        EXPECT_EQ(key.GetKeyType(&type), kDerFailed) << "a failed decode leaves nothing behind";
    }
}

// Sets the public fields directly, without a setter, so neither the algorithm nor the curve text
// is given. Both have to come from the curve element.
TEST_F(KeyPairTest, FieldsFilledByTheCallerEncode)
{
    // Card code fills curve and point straight from its own buffers.
    const KeyFiles& k = Key("P-256");
    CDerKeyPair source;
    ASSERT_EQ(source.Decode(k.spki.data(), k.spki.size()), kDerOk);
    // Own copies, declared before the key that points at them. They have to live as long as that
    // key is used.
    const Bytes curve = Of(source.curve), x = Of(source.x), y = Of(source.y);
    CDerKeyPair key;
    key.curve = {curve.data(), curve.size()};
    key.x = {x.data(), x.size()};
    key.y = {y.data(), y.size()};
    EXPECT_EQ(EncodeWith([&](uint8_t* p, uint64_t* n) { return key.Encode(p, n); }), k.spki);
    uint64_t bits = 0;
    ASSERT_EQ(key.GetKeyBits(&bits), kDerOk) << "the curve text is made from the element";
    EXPECT_EQ(bits, 256u);
    EXPECT_STREQ(key.curveText, "1.2.840.10045.3.1.7");
}

TEST_F(KeyPairTest, EcPrivateKeyVersionMustBeOne)
{
    // A copy, since one byte of it is changed and the loaded keys are shared. The P-256 key has
    // 119 bytes of contents, so its head is just 30 77 and the version INTEGER starts at index 2,
    // with its value at index 4.
    Bytes sec1 = Key("P-256").traditional;
    // SEQUENCE head, then 02 01 01.
    ASSERT_EQ(sec1[2], 0x02);
    ASSERT_EQ(sec1[4], 0x01);
    sec1[4] = 0x02;
    TraceCapture trace;
    CDerKeyPair key;
    EXPECT_EQ(key.DecodeSec1PrivateKey(sec1.data(), sec1.size()), kDerBadEncoding);
    EXPECT_TRUE(trace.Contains("DerKeyPair - Private key ecc version missing or invalid"));
    // The same inside a PrivateKeyInfo.
    CDerKeyPair source;
    ASSERT_EQ(source.DecodeSec1PrivateKey(Key("P-256").traditional.data(), Key("P-256").traditional.size()),
              kDerOk);
    // Source is a private key, so Encode gives the form whose OCTET STRING holds the SEC1 key with
    // its version.
    Bytes own = EncodeWith([&](uint8_t* p, uint64_t* n) { return source.Encode(p, n); });
    const std::string hex = ToHex(own);
    // Looks for version 1 followed by the head of the 32-byte scalar, which tells it from other
    // INTEGERs or OID bytes. The assertion below matters, since the position is used as an index.
    const size_t at = hex.find("02 01 01 04 20");
    ASSERT_NE(at, std::string::npos);
    // ToHex gives three characters per byte, two digits and a space, so at / 3 is the byte index
    // of the tag and + 2 leads to the value. Here the text position is 84, so the tag is byte 28
    // and the version byte 30.
    own[at / 3 + 2] = 0x02;
    EXPECT_EQ(key.Decode(own.data(), own.size()), kDerBadEncoding);
}

// Choosing a PSS mechanism changes the algorithm OID and nothing else: the key still decodes as
// CKK_RSA with the same numbers, and the OID survives the round trip.
TEST_F(KeyPairTest, PssKeyTypeKeepsTheKeyRsa)
{
    const KeyFiles& rsa = Key("RSA");
    CDerKeyPair key;
    ASSERT_EQ(key.Decode(rsa.spki.data(), rsa.spki.size()), kDerOk);
    ASSERT_EQ(key.SetKeyType(CKK_RSA, CKM_SHA1_RSA_PKCS_PSS), kDerOk);
    EXPECT_STREQ(key.algorithm.oidText, "1.2.840.113549.1.1.10");
    const Bytes pss = EncodeWith([&](uint8_t* p, uint64_t* n) { return key.Encode(p, n); });
    CDerKeyPair back;
    ASSERT_EQ(back.Decode(pss.data(), pss.size()), kDerOk);
    // Starts at a value that is no key type here, because CKK_RSA is 0 and an untouched zero would
    // look right.
    uint64_t type = 99;
    ASSERT_EQ(back.GetKeyType(&type), kDerOk);
    EXPECT_EQ(type, CKK_RSA);
    EXPECT_TRUE(back.IsSameKey(key));
    EXPECT_STREQ(back.algorithm.oidText, "1.2.840.113549.1.1.10");

    for (const CK_MECHANISM_TYPE m :
         {CKM_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS_PSS, CKM_SHA384_RSA_PKCS_PSS, CKM_SHA512_RSA_PKCS_PSS})
    {
        ASSERT_EQ(key.SetKeyType(CKK_RSA, m), kDerOk);
        EXPECT_STREQ(key.algorithm.oidText, kOidRsaPss);
    }
    // Switching back has to replace the PSS OID; a PKCS#1 v1.5 mechanism goes with the general RSA
    // one, whatever its hash.
    ASSERT_EQ(key.SetKeyType(CKK_RSA, CKM_SHA256_RSA_PKCS), kDerOk);
    EXPECT_STREQ(key.algorithm.oidText, kOidRsaEncryption);
    // With an EC type the mechanism is not needed to choose the OID, so 0 will do.
    ASSERT_EQ(key.SetKeyType(CKK_EC, 0), kDerOk);
    EXPECT_STREQ(key.algorithm.oidText, kOidEcPublicKey);
    EXPECT_EQ(key.SetKeyType(1, 0), kDerFailed); // DSA
}

// Computes the expected id from libcrypto's view of the key: the modulus without its leading 00,
// or X and Y without the format byte.
TEST_F(KeyPairTest, KeyIdsAreSha1OfModulusOrPoint)
{
    for (const std::string& name : AllNames())
    {
        const KeyFiles& k = Key(name);
        CDerKeyPair key;
        ASSERT_EQ(key.Decode(k.spki.data(), k.spki.size()), kDerOk);
        const PKey oracle = OpenSslPublic(k.spki);
        Bytes hashed = k.rsa ? Parameter(oracle.get(), OSSL_PKEY_PARAM_RSA_N) : PublicPoint(oracle.get());
        if (!k.rsa)
            hashed.erase(hashed.begin()); // X || Y without the 04
        uint8_t expected[20];
        SHA1(hashed.data(), hashed.size(), expected);
        uint8_t id[24];
        // Larger than the 20 bytes of a SHA-1 value and filled with a marker, so that a write
        // beyond the id shows up at index 20.
        std::memset(id, 0xEE, sizeof(id));
        ASSERT_TRUE(key.GetKeyId(id, sizeof(id))) << name;
        EXPECT_EQ(Bytes(id, id + 20), Bytes(expected, expected + 20)) << name;
        EXPECT_EQ(id[20], 0xEE) << "only 20 bytes are written";
        uint8_t shortId[8];
        // A buffer shorter than the id is no error: it gets the first bytes, here 8 of the 20.
        ASSERT_TRUE(key.GetKeyId(shortId, sizeof(shortId)));
        EXPECT_EQ(Bytes(shortId, shortId + 8), Bytes(expected, expected + 8));
    }
    CDerKeyPair empty;
    uint8_t id[20];
    EXPECT_FALSE(empty.GetKeyId(id, sizeof(id)));
}

// DecodeAnyPublicKey has to recognise the form from the bytes alone. One key object is reused
// throughout, so each success also has to replace what the one before left.
TEST_F(KeyPairTest, AnyPublicKeyForms)
{
    CDerKeyPair key;
    // An RSAPublicKey with modulus 3 and exponent 1: 30 06 holds two INTEGERs of three bytes each.
    // It is no usable key, but the decoder checks structure and not strength.
    const Bytes bare = Hex("30 06 02 01 03 02 01 01");
    ASSERT_EQ(key.DecodeAnyPublicKey(bare.data(), bare.size()), kDerOk);
    EXPECT_EQ(Of(key.Magnitude(RSA_N)), Hex("03"));
    EXPECT_EQ(Of(key.Magnitude(RSA_E)), Hex("01"));
    EXPECT_STREQ(key.algorithm.oidText, kOidRsaEncryption);

    // An EC point in the system's attribute form: OCTET STRING { X || Y }.
    CDerKeyPair ec;
    ASSERT_EQ(ec.Decode(Key("P-256").spki.data(), Key("P-256").spki.size()), kDerOk);
    // The 04 is the OCTET STRING tag here, not the mark of an uncompressed point, and 40 is the
    // length: 2 * 32 = 64 bytes.
    const Bytes point = Concat(Concat(Hex("04 40"), Of(ec.x)), Of(ec.y));
    ASSERT_EQ(key.DecodeAnyPublicKey(point.data(), point.size()), kDerOk);
    EXPECT_EQ(Of(key.x), Of(ec.x));
    EXPECT_EQ(Of(key.y), Of(ec.y));
    EXPECT_TRUE(key.curve.Empty()) << "the point alone names no curve";
    // The curve is missing on one side and the keys still count as the same, since the coordinates
    // agree.
    EXPECT_TRUE(key.IsSameKey(ec));

    struct Case
    {
        const char* name;
        const char* der;
        int32_t rc;
    };
    // Input that resembles neither form gives kDerFailed. Once it is taken for an RSA key the code
    // tells more: "sequence cut" announces 8 bytes and has 3, hence kDerBadLength, while a missing
    // or wrongly typed exponent is kDerBadEncoding.
    const Case refused[] = {
        {"two bytes", "30 00", kDerFailed},
        {"short sequence", "30 02 05 00", kDerFailed},
        {"another tag", "03 03 00 01 02", kDerFailed},
        {"sequence cut", "30 08 02 01 03", kDerBadLength},
        {"exponent missing", "30 03 02 01 03", kDerBadEncoding},
        {"exponent not integer", "30 06 02 01 03 04 01 01", kDerBadEncoding},
    };
    for (const Case& c : refused)
    {
        const Bytes der = Hex(c.der);
        EXPECT_EQ(key.DecodeAnyPublicKey(der.data(), der.size()), c.rc) << c.name;
    }
}

// One P-384 point is given in four forms that have to yield the same key and the same encoding;
// after that come the attribute setters and the export of the raw values.
TEST_F(KeyPairTest, EcPublicValuesInEveryAcceptedForm)
{
    const KeyFiles& k = Key("P-384");
    CDerKeyPair ec;
    ASSERT_EQ(ec.Decode(k.spki.data(), k.spki.size()), kDerOk);
    const Bytes xy = Concat(Of(ec.x), Of(ec.y));
    ASSERT_EQ(xy.size(), 96u);
    const Bytes uncompressed = Concat({0x04}, xy);
    // 60 is 96, twice the 48 bytes of a coordinate.
    const Bytes octets = Concat(Hex("04 60"), xy);
    for (const Bytes* value : {&xy, &uncompressed, &octets, &k.spki})
    {
        CDerKeyPair key;
        ASSERT_EQ(key.SetEcPublicKeyValue("1.3.132.0.34", value->data(), value->size()), kDerOk)
            << ToHex(*value).substr(0, 12);
        EXPECT_TRUE(key.IsSameKey(ec));
        EXPECT_EQ(EncodeWith([&](uint8_t* p, uint64_t* n) { return key.Encode(p, n); }), k.spki);
    }
    CDerKeyPair key;
    // The value is a valid key in itself, but it names P-384 while P-256 is asked for. The curve
    // inside must not silently win over the caller's.
    EXPECT_EQ(key.SetEcPublicKeyValue("1.2.840.10045.3.1.7", k.spki.data(), k.spki.size()), kDerBadEncoding)
        << "a key of another curve";
    // 95 bytes fit none of the accepted forms for this curve.
    EXPECT_EQ(key.SetEcPublicKeyValue("1.3.132.0.34", xy.data(), xy.size() - 1), kDerFailed);
    EXPECT_EQ(key.SetEcPublicKeyValue("1.2.3.4", xy.data(), xy.size()), kDerFailed) << "unknown curve";

    // SetEcPublicPoint and SetPublicKey take the attribute forms.
    CDerKeyPair viaPoint;
    ASSERT_EQ(viaPoint.SetPublicKey(CKK_EC, ec.curve.data, ec.curve.length, octets.data(), octets.size(), 0),
              kDerOk);
    EXPECT_EQ(EncodeWith([&](uint8_t* p, uint64_t* n) { return viaPoint.Encode(p, n); }), k.spki);
    // 61 is 97: the format byte 04 inside the OCTET STRING, followed by the 96 bytes of X and Y.
    // This setter takes the string with bare coordinates only and refuses the extra byte.
    const Bytes odd = Concat(Hex("04 61 04"), xy);
    EXPECT_EQ(viaPoint.SetEcPublicPoint(ec.curve.data, ec.curve.length, odd.data(), odd.size()),
              kDerBadEncoding);
    EXPECT_EQ(viaPoint.SetEcPublicPoint(ec.curve.data, ec.curve.length, octets.data(), 5), kDerFailed);
    // Key type 5 is neither RSA nor EC.
    EXPECT_EQ(viaPoint.SetPublicKey(5, octets.data(), octets.size(), octets.data(), octets.size(), 0),
              kDerFailed);

    // GetEcKeyValue: scalar, X, Y.
    CDerKeyPair full;
    ASSERT_EQ(full.DecodeSec1PrivateKey(k.traditional.data(), k.traditional.size()), kDerOk);
    Bytes out(200);
    uint64_t length = out.size();
    // Length is the capacity on the way in and the size written on the way out, here 3 * 48 = 144.
    ASSERT_EQ(full.GetEcKeyValue(out.data(), &length), kDerOk);
    out.resize(length);
    EXPECT_EQ(out, Concat(Of(full.Magnitude(RSA_D)), xy));
    // One byte less than the three values need, so the call has to refuse instead of writing a
    // part of them.
    length = 48 * 3 - 1;
    EXPECT_EQ(full.GetEcKeyValue(out.data(), &length), kDerBufferTooSmall);
}

// A setter has to drop whatever an earlier decode left, private parts above all; otherwise a key
// meant to be public would still be encoded with its secret.
TEST_F(KeyPairTest, SettersForgetWhatTheOldBlockHeld)
{
    const KeyFiles& rsa = Key("RSA");
    CDerKeyPair key;
    // The setter below gets pointers into this key's own data, so it has to take the new values
    // before it lets go of the old block.
    ASSERT_EQ(key.Decode(rsa.pkcs8.data(), rsa.pkcs8.size()), kDerOk);
    // New values taken from the fields of the key itself.
    ASSERT_EQ(key.SetRsaPublicKey(key.Magnitude(RSA_E).data, key.Magnitude(RSA_E).length,
                                  key.Magnitude(RSA_N).data, key.Magnitude(RSA_N).length, 0),
              kDerOk);
    EXPECT_TRUE(key.Magnitude(RSA_D).Empty());
    EXPECT_TRUE(key.IsUnset());
    EXPECT_EQ(EncodeWith([&](uint8_t* p, uint64_t* n) { return key.Encode(p, n); }), rsa.spki);

    const KeyFiles& ec = Key("P-256");
    CDerKeyPair point;
    ASSERT_EQ(point.Decode(ec.pkcs8.data(), ec.pkcs8.size()), kDerOk);
    const Bytes octets = Concat(Concat(Hex("04 40"), Of(point.x)), Of(point.y));
    // The point alone replaces the whole key, so the scalar and the curve, element and text alike,
    // have to be gone afterwards.
    ASSERT_EQ(point.SetEcPointValue(octets.data(), octets.size()), kDerOk);
    EXPECT_TRUE(point.Magnitude(RSA_D).Empty());
    EXPECT_TRUE(point.curve.Empty());
    EXPECT_EQ(point.curveText[0], '\0');
}

// Cuts each form at every length from 0 to one byte short of the whole. Each cut has to give an
// error code, and those are negative; which one depends on where the cut falls.
TEST_F(KeyPairTest, TruncatedKeysFailAtEveryLength)
{
    for (const std::string& name : AllNames())
    {
        const KeyFiles& k = Key(name);
        for (const Bytes* form : {&k.spki, &k.pkcs8})
        {
            for (size_t n = 0; n < form->size(); ++n)
            {
                // A copy of exactly n bytes, so that a read beyond the given length also leaves
                // the buffer, where a memory checker can notice it.
                Bytes cut(form->begin(), form->begin() + static_cast<long>(n));
                CDerKeyPair key;
                // An empty vector may have a null data pointer. For length 0 the full form's
                // pointer is passed, so that the test is about the length and not about null.
                EXPECT_LT(key.Decode(n ? cut.data() : form->data(), n), 0) << name << " at " << n;
            }
        }
        for (size_t n = 0; n < k.traditional.size(); ++n)
        {
            CDerKeyPair key;
            const int32_t rc = k.rsa ? key.DecodeRsaPrivateKey(k.traditional.data(), n)
                                     : key.DecodeSec1PrivateKey(k.traditional.data(), n);
            EXPECT_LT(rc, 0) << name << " at " << n;
        }
    }
}

// Feeds hand-made keys to Decode, each wrong in one place. Several cases share a return code, so
// the traced message is checked too, to show that the decoder stopped at the intended spot.
TEST_F(KeyPairTest, MalformedKeysFailWithTheRightCode)
{
    const KeyFiles& rsa = Key("RSA");
    const KeyFiles& ec = Key("P-256");
    CDerKeyPair rsaKey, ecKey;
    ASSERT_EQ(rsaKey.Decode(rsa.spki.data(), rsa.spki.size()), kDerOk);
    ASSERT_EQ(ecKey.Decode(ec.spki.data(), ec.spki.size()), kDerOk);

    // Pieces to build variants from.
    const Bytes rsaAlgorithm = Of(rsaKey.algorithm.element);
    // Taken from valid keys, so that a case fails at the flaw put into it and not at the algorithm
    // before it.
    const Bytes ecAlgorithm = Of(ecKey.algorithm.element);
    // Puts a SEQUENCE head in front of contents that already lie in the buffer. Length goes in as
    // the size of the contents and comes back with the head included: 300 bytes get 30 82 01 2C
    // and make 304. The 8 spare bytes leave room for the head.
    auto sequence = [](const Bytes& contents)
    {
        Bytes out(contents.size() + 8);
        std::copy(contents.begin(), contents.end(), out.begin());
        uint64_t length = contents.size();
        EXPECT_EQ(DerWrapHead(kDerTagSequence, out.data(), &length, out.size()), kDerOk);
        out.resize(length);
        return out;
    };
    // Encodes from a separate source instead of in place, so here length starts as the capacity of
    // the output and not as the size of the contents.
    auto wrap = [](uint8_t tag, const Bytes& contents)
    {
        Bytes out(contents.size() + 8);
        uint64_t length = out.size();
        EXPECT_EQ(DerEncodeValue(tag, contents.data(), contents.size(), out.data(), &length), kDerOk);
        out.resize(length);
        return out;
    };
    // The contents of a public key BIT STRING: 00 for no unused bits, 04 for an uncompressed
    // point, then X and Y, 66 bytes in all.
    const Bytes point = Concat(Concat(Hex("00 04"), Of(ecKey.x)), Of(ecKey.y));
    // Owns its DER, as the cases are put together at run time from the pieces above.
    struct Case
    {
        const char* name;
        Bytes der;
        int32_t rc;
        const char* message;
    };
    // In this table an element that is missing or cut off gives kDerBadLength, one of the wrong
    // kind or value kDerBadEncoding, and an unknown algorithm kDerNoAlgorithm. For example, "rsa
    // private cut after d" holds four INTEGERs of three bytes (version 0, modulus 3, exponent 1, d
    // 7), which fill the 0C = 12 bytes, so the decoder finds no prime1.
    const std::vector<Case> cases = {
        {"top is a SET", wrap(kDerTagSet, Concat(rsaAlgorithm, wrap(3, Hex("00 30 00")))), kDerBadEncoding,
         "DerKeyPair - Failed to decode top sequence"},
        {"unknown algorithm",
         sequence(Concat(sequence(Hex("06 07 2A 86 48 CE 38 04 01")), wrap(3, Hex("00 02 01 01")))),
         kDerNoAlgorithm, "DerKeyPair - Key type 1.2.840.10040.4.1 not supported"},
        {"rsa bit string without zero",
         sequence(Concat(rsaAlgorithm, wrap(3, Hex("01 30 06 02 01 03 02 01 01")))), kDerBadEncoding,
         "DerKeyPair - Bad rsa key (first byte not zero)"},
        {"rsa key in a SEQUENCE", sequence(Concat(rsaAlgorithm, sequence(Hex("02 01 03 02 01 01")))),
         kDerBadEncoding, "DerKeyPair - Bad rsa key (no bit string)"},
        {"rsa modulus not integer",
         sequence(Concat(rsaAlgorithm, wrap(3, Hex("00 30 06 04 01 03 02 01 01")))), kDerBadEncoding,
         "DerKeyPair - Bad rsa key (modulus not integer)"},
        {"rsa exponent missing", sequence(Concat(rsaAlgorithm, wrap(3, Hex("00 30 03 02 01 03")))),
         kDerBadLength, "DerKeyPair - Bad rsa key (no publicExp)"},
        {"rsa private without version",
         sequence(Concat(rsaAlgorithm, wrap(4, Hex("30 06 02 01 03 02 01 01")))), kDerBadEncoding,
         "DerKeyPair - Bad rsa key"},
        {"rsa private cut after d",
         sequence(Concat(rsaAlgorithm, wrap(4, Hex("30 0C 02 01 00 02 01 03 02 01 01 02 01 07")))),
         kDerBadLength, "DerKeyPair - Bad rsa key (no prime1)"},
        {"ec explicit parameters",
         sequence(Concat(sequence(Concat(Hex("06 07 2A 86 48 CE 3D 02 01"), sequence(Hex("02 01 01")))),
                         wrap(3, point))),
         kDerBadEncoding, "DerKeyPair - Curve not specified as algorithm parameter"},
        {"ec key in an INTEGER", sequence(Concat(ecAlgorithm, wrap(2, point))), kDerBadEncoding,
         "DerKeyPair - Bad ecc key"},
        {"ec point too small", sequence(Concat(ecAlgorithm, wrap(3, Hex("00 04 01 02 03 04")))),
         kDerBadEncoding, "DerKeyPair - Bad ecc public key (too small)"},
        {"ec point of odd size", sequence(Concat(ecAlgorithm, wrap(3, Concat(point, Hex("00"))))),
         kDerBadEncoding, "DerKeyPair - Bad size of key components"},
        {"ec private key only", sequence(Concat(ecAlgorithm, wrap(4, sequence(Hex("02 01 01 04 02 01 02"))))),
         kDerBadLength, "DerKeyPair - Failed to get parameters"},
        {"ec private key bad [0]",
         sequence(Concat(ecAlgorithm, wrap(4, sequence(Hex("02 01 01 04 02 01 02 A0 03 04 01 00"))))),
         kDerBadEncoding, "DerKeyPair - Failed to decode ecc named curve"},
        {"ec private key bad [1]",
         sequence(Concat(ecAlgorithm, wrap(4, sequence(Hex("02 01 01 04 02 01 02 A1 04 03 02 00 04"))))),
         kDerBadEncoding, "DerKeyPair - Failed to decode ecc public key"},
        {"algorithm cut", sequence(Hex("30 05 06 03 2A")), kDerBadLength,
         "DerKeyPair - Failed to get algorithm"},
        {"algorithm without oid", sequence(Concat(Hex("30 00"), wrap(3, Hex("00 30 00")))), kDerBadLength,
         "Der - Failed to get oid"},
        {"rsa private of another version",
         sequence(Concat(rsaAlgorithm, wrap(4, Hex("30 09 02 01 01 02 01 03 02 01 01")))), kDerBadEncoding,
         "DerKeyPair - Bad rsa key"},
        {"key missing", sequence(rsaAlgorithm), kDerBadLength, "DerKeyPair - Failed to get key"},
    };
    for (const Case& c : cases)
    {
        // A new capture and a new key for each case, so that a message or field left by the one
        // before cannot make it pass.
        TraceCapture trace;
        CDerKeyPair key;
        EXPECT_EQ(key.Decode(c.der.data(), c.der.size()), c.rc) << c.name << "\n" << ToHex(c.der);
        EXPECT_TRUE(trace.Contains(c.message)) << c.name << "\n" << trace.All();
        uint64_t type = 0;
        // A failed decode must not leave a half-filled key with a type behind.
        EXPECT_EQ(key.GetKeyType(&type), kDerFailed) << c.name;
    }
}

TEST_F(KeyPairTest, TrailingBytesAreTracedAndAccepted)
{
    const KeyFiles& rsa = Key("RSA");
    // A PrivateKeyInfo with attributes [0] after the key.
    Bytes contents(rsa.pkcs8.begin() + 4, rsa.pkcs8.end());
    // 82 means that two length bytes follow, so the head is 30 82 and those two, the 4 bytes
    // skipped above.
    ASSERT_EQ(rsa.pkcs8[1], 0x82);
    // Five bytes, the number the trace message has to report. They go inside the outer SEQUENCE,
    // whose head is made anew below to include them.
    contents = Concat(contents, Hex("A0 03 05 01 00"));
    Bytes der(contents.size() + 8);
    std::copy(contents.begin(), contents.end(), der.begin());
    uint64_t length = contents.size();
    ASSERT_EQ(DerWrapHead(kDerTagSequence, der.data(), &length, der.size()), kDerOk);
    der.resize(length);
    TraceCapture trace;
    CDerKeyPair key;
    ASSERT_EQ(key.Decode(der.data(), der.size()), kDerOk);
    EXPECT_TRUE(trace.Contains("DerKeyPair - 5 bytes ignored at end")) << trace.All();
    // What was ignored is not kept: encoding gives the original key without the added element.
    EXPECT_EQ(EncodeWith([&](uint8_t* p, uint64_t* n) { return key.EncodePrivateKeyInfo(p, n); }), rsa.pkcs8);
}

// Gives each encoder buffers that are too small and checks two things: it reports
// kDerBufferTooSmall, and it leaves the bytes behind the stated capacity alone.
TEST_F(KeyPairTest, EncodersNeverPassTheirCapacity)
{
    for (const std::string& name : AllNames())
    {
        const KeyFiles& k = Key(name);
        CDerKeyPair key;
        ASSERT_EQ(key.Decode(k.pkcs8.data(), k.pkcs8.size()), kDerOk);
        // std::function gives the three lambdas, each of its own type, a common one, so that they
        // fit into one vector.
        struct Encoder
        {
            const char* name;
            std::function<int32_t(uint8_t*, uint64_t*)> encode;
        };
        const std::vector<Encoder> encoders = {
            {"Encode", [&](uint8_t* p, uint64_t* n) { return key.Encode(p, n); }},
            {"EncodePrivateKeyInfo", [&](uint8_t* p, uint64_t* n) { return key.EncodePrivateKeyInfo(p, n); }},
            {"EncodeKey", [&](uint8_t* p, uint64_t* n) { return key.EncodeKey(p, n); }},
        };
        for (const Encoder& e : encoders)
        {
            // Its size is the exact need. The capacities below it are tried one by one up to 40,
            // where the heads and the algorithm are written, and then in steps of 7 to keep the
            // test short.
            const Bytes full = EncodeWith(e.encode);
            // Every capacity below what is needed fails; none is overrun.
            for (uint64_t capacity = 0; capacity < full.size(); capacity += (capacity < 40 ? 1 : 7))
            {
                // The 16 bytes past the capacity are a guard zone: the encoder is told about
                // capacity bytes only, so each A5 there has to survive.
                Bytes buffer(capacity + 16, 0xA5);
                uint64_t length = capacity;
                EXPECT_EQ(e.encode(buffer.data(), &length), kDerBufferTooSmall)
                    << name << " " << e.name << " " << capacity;
                for (size_t i = capacity; i < buffer.size(); ++i)
                    ASSERT_EQ(buffer[i], 0xA5) << name << " " << e.name << " overran capacity " << capacity;
            }
        }
    }
}

// An object that was neither decoded nor filled has to fail in every call, with codes that differ:
// Encode misses the algorithm, while EncodePrivateKeyInfo gives the general failure.
TEST_F(KeyPairTest, EncodingNeedsSomethingToEncode)
{
    CDerKeyPair empty;
    Bytes out(64);
    uint64_t length = out.size();
    EXPECT_EQ(empty.Encode(out.data(), &length), kDerNoAlgorithm);
    // Set again because the failed call may have changed it.
    length = out.size();
    EXPECT_EQ(empty.EncodePrivateKeyInfo(out.data(), &length), kDerFailed);
    // Starts at 7 to show that a failing GetKeyBits writes 0 and does not leave the caller's old
    // value.
    uint64_t bits = 7;
    EXPECT_EQ(empty.GetKeyBits(&bits), kDerFailed);
    EXPECT_EQ(bits, 0u);
    EXPECT_EQ(empty.ReservedSlot(), kDerFailed);
    // Two keys without values do not count as equal, not even an empty key and itself. Callers
    // cannot take a match for granted just because nothing differs.
    EXPECT_FALSE(empty.IsSameKey(empty));
}

// Moves a key into an RsaKey record and back. The record is tested by using it for a private
// operation that OpenSSL repeats, and the way back by encoding the rebuilt key. Each record is
// initialised before use and freed at the end.
TEST_F(KeyPairTest, RsaKeyRecordsCarryTheSameKey)
{
    const KeyFiles& rsa = Key("RSA");
    CDerKeyPair decoded;
    ASSERT_EQ(decoded.Decode(rsa.pkcs8.data(), rsa.pkcs8.size()), kDerOk);
    RsaKey key;
    RsaKeyInit(key);
    ASSERT_EQ(decoded.ToRsaKey(key), kDerOk);
    EXPECT_TRUE(key.privateKey);
    EXPECT_EQ(key.modulusBits, 2048u);

    // The private operation of the record equals OpenSSL's raw one on the
    // original key.
    Bytes message(256);
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<uint8_t>(i * 7 + 1);
    // The raw operation needs a number smaller than the modulus. A 2048-bit modulus starts with a
    // byte of at least 80, so a first byte of 01 is enough.
    message[0] = 0x01; // below the modulus
    Bytes ours = message;
    // Works in place, so it gets a copy; message is needed again for OpenSSL. The result is a CKR_
    // code, not a kDer one.
    ASSERT_EQ(RsaPrivate(key, ours.data(), ours.size()), CKR_OK);
    const PKey oracle = OpenSslPrivate(rsa.pkcs8);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(oracle.get(), nullptr);
    ASSERT_EQ(EVP_PKEY_decrypt_init(context), 1);
    // Without padding, decrypting is the bare exponentiation with d, which makes the two results
    // comparable byte by byte.
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(context, RSA_NO_PADDING), 1);
    Bytes theirs(256);
    size_t theirsLength = theirs.size();
    ASSERT_EQ(EVP_PKEY_decrypt(context, theirs.data(), &theirsLength, message.data(), message.size()), 1);
    EVP_PKEY_CTX_free(context);
    EXPECT_EQ(ours, Bytes(theirs.begin(), theirs.begin() + static_cast<long>(theirsLength)));

    // Back from a record whose values carry leading zero bytes, as the
    // attribute layer may hand them over: the same PKCS#8 bytes.
    RsaKey padded;
    RsaKeyInit(padded);
    for (int part = 0; part < RSA_PARTS; ++part)
    {
        // Two zero bytes in front make the modulus 258 bytes long. They change no value, but DER
        // INTEGERs have to be minimal, so SetRsaKey or the encoder must drop them for the bytes to
        // match.
        const Bytes value = Concat(Hex("00 00"), Of(decoded.Magnitude(static_cast<RsaPart>(part))));
        ASSERT_TRUE(RsaKeySetValue(padded, static_cast<RsaPart>(part), value.data(), value.size()));
    }
    CDerKeyPair rebuilt;
    ASSERT_EQ(rebuilt.SetRsaKey(padded), kDerOk);
    EXPECT_EQ(EncodeWith([&](uint8_t* p, uint64_t* n) { return rebuilt.EncodePrivateKeyInfo(p, n); }),
              rsa.pkcs8);
    RsaKeyFree(padded);
    RsaKeyFree(key);

    // A public key gives a public record; nothing gives nothing.
    CDerKeyPair pub;
    ASSERT_EQ(pub.Decode(rsa.spki.data(), rsa.spki.size()), kDerOk);
    RsaKey publicKey;
    RsaKeyInit(publicKey);
    ASSERT_EQ(pub.ToRsaKey(publicKey), kDerOk);
    EXPECT_FALSE(publicKey.privateKey);
    RsaKeyFree(publicKey);
    CDerKeyPair empty;
    RsaKey none;
    RsaKeyInit(none);
    // An empty key cannot fill a record and an empty record cannot fill a key; both directions
    // report it instead of handing on a key without numbers.
    EXPECT_EQ(empty.ToRsaKey(none), kDerFailed);
    EXPECT_EQ(empty.SetRsaKey(none), kDerFailed);
    RsaKeyFree(none);
}

// GetEncoding hands out a pointer into the key itself, and Decode is about to replace what it
// points at. The input therefore has to be taken over before the old block is released.
TEST_F(KeyPairTest, DecodingItsOwnEncodingAgainIsSafe)
{
    for (const std::string& name : AllNames())
    {
        const KeyFiles& k = Key(name);
        CDerKeyPair key;
        ASSERT_EQ(key.Decode(k.pkcs8.data(), k.pkcs8.size()), kDerOk);
        const uint8_t* encoding = nullptr;
        uint64_t length = 0;
        key.GetEncoding(&encoding, &length);
        ASSERT_EQ(key.Decode(encoding, length), kDerOk) << name;
        EXPECT_EQ(EncodeWith([&](uint8_t* p, uint64_t* n) { return key.EncodePrivateKeyInfo(p, n); }),
                  k.pkcs8);
    }
}
