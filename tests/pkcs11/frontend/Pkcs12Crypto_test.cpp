// The PKCS#12 key derivation, the six password-based ciphers and the MAC
// check, each against OpenSSL's libcrypto: PKCS12_key_gen_utf8 for the
// derived bytes, PKCS12_pbe_crypt_ex for ciphertexts, HMAC for the MAC.
#include "pkcs11/frontend/Pkcs12Import.h"

#include "der/crypto/DigestCpu.h"

#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// Derives keys, decrypts data and checks MACs with the module's own PKCS#12 functions and compares
// the outcome with libcrypto's for the same input. Pattern supplies salts and plaintexts from a
// small generator that depends on the seed alone, so a failing case repeats on the next run. The
// derivation tests compare bytes, the cipher tests let OpenSSL encrypt and the module decrypt, and
// the MAC tests build a record in memory around a digest made by OpenSSL. Two tests force a SHA-1
// code path, which stays in force until DigestAutoPath is called.
Bytes Pattern(size_t length, uint8_t seed)
{
    Bytes bytes(length);
    uint32_t state = seed * 2654435761u + 7;
    for (uint8_t& byte : bytes)
    {
        state = state * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(state >> 16);
    }
    return bytes;
}

// OpenSSL's derivation; a null password gives an empty P.
Bytes OpenSslDerive(const char* password, int id, const Bytes& salt, int iterations, size_t length)
{
    Bytes out(length);
    // The length is 0 for a null password because strlen must not see a null pointer.
    const int ok = PKCS12_key_gen_utf8(password, password ? static_cast<int>(std::strlen(password)) : 0,
                                       const_cast<uint8_t*>(salt.data()), static_cast<int>(salt.size()), id,
                                       iterations, static_cast<int>(length), out.data(), EVP_sha1());
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and compiles only
    // in functions returning void.
    EXPECT_EQ(ok, 1);
    return out;
}

Bytes OwnDerive(const char* password, int id, const Bytes& salt, uint32_t iterations, size_t length)
{
    Bytes out(length);
    EXPECT_EQ(Pkcs12DeriveKey(password, id, salt.data(), salt.size(), iterations, out.data(), out.size()), 0);
    return out;
}

TEST(Pkcs12DeriveKey, EqualsOpenSsl)
{
    // P is the password in 16-bit units plus a zero unit, repeated to fill 64-byte blocks. 31
    // characters take 31 * 2 + 2 = 64 bytes, exactly one block; 32 take 66 and need a second; 100
    // take 202 and need four. The salts of 64 and 65 bytes sit on the same edge. The character
    // beyond the BMP becomes a surrogate pair, and for text that is not UTF-8 OpenSSL takes each
    // byte as one character.
    const struct
    {
        const char* name;
        const char* password;
        size_t saltLength;
        uint32_t iterations;
    } cases[] = {
        {"short", "secret", 8, 1},
        {"many rounds", "secret", 8, 2048},
        {"no salt", "secret", 0, 3},
        {"salt of one block", "pw", 64, 2},
        {"salt beyond one block", "pw", 65, 2},
        {"20-byte salt", "password", 20, 5},
        {"31 characters", "abcdefghijklmnopqrstuvwxyz01234", 8, 1},
        {"32 characters", "abcdefghijklmnopqrstuvwxyz012345", 8, 1},
        {"40 characters", "0123456789012345678901234567890123456789", 8, 10},
        {"100 characters",
         "012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678"
         "9",
         8, 1},
        {"UTF-8", "P\xC3\xA4sswort \xE2\x82\xAC", 8, 4},
        {"beyond the BMP", "key \xF0\x9F\x94\x91", 8, 4},
        {"not UTF-8", "caf\xE9", 8, 4},
        {"no password", nullptr, 8, 7},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Bytes salt = Pattern(c.saltLength, static_cast<uint8_t>(c.saltLength + c.iterations));
        // SHA-1 yields 20 bytes for each chain, so up to 20 bytes need one, 24 two, 41 three and
        // 100 five. From the second chain on, the salt and password blocks have been changed by
        // the hash before, which the short lengths do not exercise.
        for (int id : {kPkcs12IdKey, kPkcs12IdIv, kPkcs12IdMac})
            for (size_t length :
                 {size_t(1), size_t(5), size_t(8), size_t(20), size_t(24), size_t(41), size_t(100)})
                EXPECT_EQ(OwnDerive(c.password, id, salt, c.iterations, length),
                          OpenSslDerive(c.password, id, salt, static_cast<int>(c.iterations), length))
                    << "id " << id << ", " << length << " bytes";
    }
}

// The soft token's sizes (two purposes, 8192 rounds, 128 bytes: seven
// chains each) against PKCS12_key_gen_uni over the password's BMPString
// with its terminating zero unit, on every SHA-1 code path.
TEST(Pkcs12DeriveKey, SoftTokenSizesEqualOpenSslOnEveryDigestPath)
{
    const char password[] = "24681357";
    Bytes bmp;
    for (const char* c = password; *c; ++c)
    {
        // The units are big-endian, so the zero high byte goes first: '2' becomes 00 32. Eight
        // digits and the terminator make 18 bytes.
        bmp.push_back(0);
        bmp.push_back(static_cast<uint8_t>(*c));
    }
    bmp.push_back(0);
    bmp.push_back(0);
    const Bytes salt = Pattern(16, 3);
    for (DigestPath path : {DigestPath::Portable, DigestPath::Ssse3, DigestPath::Avx2, DigestPath::ShaNi})
    {
        // A path that cannot be forced is skipped, not counted as a failure.
        if (!DigestForcePath(path))
            continue;
        for (int id : {kPkcs12IdKey, kPkcs12IdMac})
        {
            // Six hashes give 120 bytes and the seventh the last 8, so the final hash is used only
            // in part.
            Bytes expected(128);
            ASSERT_EQ(PKCS12_key_gen_uni(bmp.data(), static_cast<int>(bmp.size()),
                                         const_cast<uint8_t*>(salt.data()), static_cast<int>(salt.size()), id,
                                         8192, 128, expected.data(), EVP_sha1()),
                      1);
            EXPECT_EQ(OwnDerive(password, id, salt, 8192, 128), expected)
                << DigestPathName(path) << " id " << id;
        }
    }
    DigestAutoPath();
}

// The password's BMPString with its terminating zero unit; empty for an
// empty password (ASCII text only).
Bytes Bmp(const std::string& password)
{
    Bytes bmp;
    for (char c : password)
    {
        bmp.push_back(0);
        bmp.push_back(static_cast<uint8_t>(c));
    }
    // With a terminator an empty password would be two zero bytes, which fill a block of P and
    // derive a different key. "x" gives 00 78 00 00.
    if (!password.empty())
        bmp.insert(bmp.end(), {0, 0});
    return bmp;
}

// The pair form (the soft token's verifier key, id 3, and session key,
// id 1) against PKCS12_key_gen_uni for each id alone: passwords around the
// 64-byte block of P (32 characters are 66 bytes with the terminator),
// both salt sizes, iteration counts of one, two and the soft token's, and
// lengths of a part of one hash, one hash, just over one, and seven hashes;
// on the SHA instructions (the two chains interleaved) and on the portable
// path.
TEST(Pkcs12DeriveKeyPair, EqualsOpenSslForEachPurposeOnBothPaths)
{
    // The destructor resets the path because a failed ASSERT returns from the middle of the loops
    // and would skip a call placed after them.
    struct AutoPath
    {
        ~AutoPath() { DigestAutoPath(); }
    } restore;
    // The longest password takes all 64 characters, so a greater length in the loop needs a longer
    // alphabet.
    const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
    // The order matters: the first output belongs to ids[0], the MAC purpose, and expected is
    // filled in the same order.
    const int ids[2] = {kPkcs12IdMac, kPkcs12IdKey};
    // These passwords make 0, 4, 64, 66, 68 and 130 bytes, so P spans none, one, one, two, two and
    // three blocks.
    for (size_t passwordLength : {0, 1, 31, 32, 33, 64})
        for (size_t saltLength : {8, 20})
            for (uint32_t iterations : {1u, 2u, 8192u})
                for (size_t length : {1, 20, 21, 128})
                {
                    const std::string password(alphabet, passwordLength);
                    const Bytes salt = Pattern(saltLength, static_cast<uint8_t>(passwordLength + length));
                    const Bytes bmp = Bmp(password);
                    // OpenSSL does not use the module's digest path, so its two results are made
                    // once and serve both paths.
                    Bytes expected[2];
                    for (int lane = 0; lane < 2; ++lane)
                    {
                        expected[lane].resize(length);
                        ASSERT_EQ(PKCS12_key_gen_uni(
                                      const_cast<uint8_t*>(bmp.data()), static_cast<int>(bmp.size()),
                                      const_cast<uint8_t*>(salt.data()), static_cast<int>(salt.size()),
                                      ids[lane], static_cast<int>(iterations), static_cast<int>(length),
                                      expected[lane].data(), EVP_sha1()),
                                  1);
                    }
                    for (DigestPath path : {DigestPath::ShaNi, DigestPath::Portable})
                    {
                        if (!DigestForcePath(path))
                            continue;
                        SCOPED_TRACE(testing::Message()
                                     << DigestPathName(path) << ": password of " << passwordLength
                                     << ", salt of " << saltLength << ", " << iterations << " iterations, "
                                     << length << " bytes");
                        Bytes first(length), second(length);
                        // c_str() never gives null, so a length of 0 tests the empty password, not
                        // the missing one.
                        ASSERT_EQ(Pkcs12DeriveKeyPair(password.c_str(), ids[0], ids[1], salt.data(),
                                                      salt.size(), iterations, first.data(), second.data(),
                                                      length),
                                  0);
                        EXPECT_EQ(first, expected[0]);
                        EXPECT_EQ(second, expected[1]);
                    }
                }
}

// An empty password is an empty P, as no password is, not a lone
// terminator; an iteration count of 0 counts as 1.
TEST(Pkcs12DeriveKey, EmptyPasswordAndZeroIterations)
{
    const Bytes salt = Pattern(8, 1);
    // OpenSSL gets null here because for an empty but non-null string it would add the terminator
    // and hash two zero bytes as P.
    EXPECT_EQ(OwnDerive("", kPkcs12IdKey, salt, 1, 24), OpenSslDerive(nullptr, kPkcs12IdKey, salt, 1, 24));
    EXPECT_EQ(OwnDerive(nullptr, kPkcs12IdMac, salt, 1, 20), OwnDerive("", kPkcs12IdMac, salt, 1, 20));
    EXPECT_EQ(OwnDerive("x", kPkcs12IdKey, salt, 0, 20), OwnDerive("x", kPkcs12IdKey, salt, 1, 20));
}

// ---- Ciphers --------------------------------------------------------------------------

class Pkcs12PbeDecryptTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // RC2 and RC4 live in OpenSSL's legacy provider.
        s_legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        // Loading a provider explicitly turns off OpenSSL's implicit use of the default one, so it
        // has to be loaded as well, or SHA-1 and triple DES would be missing.
        s_default = OSSL_PROVIDER_load(nullptr, "default");
    }
    static void TearDownTestSuite()
    {
        if (s_legacy)
            OSSL_PROVIDER_unload(s_legacy);
        if (s_default)
            OSSL_PROVIDER_unload(s_default);
        s_legacy = s_default = nullptr;
    }

    static Pkcs12Algorithm Algorithm(const char* oid, const Bytes& salt, uint32_t iterations)
    {
        Pkcs12Algorithm algorithm;
        std::strncpy(algorithm.oidText, oid, sizeof algorithm.oidText - 1);
        // Set for the unknown algorithms too, so that the OID is what sets them apart from a valid
        // record.
        algorithm.hasPbe = true;
        algorithm.pbe.salt = {salt.data(), salt.size()};
        algorithm.pbe.iterations = iterations;
        return algorithm;
    }

    static Bytes OpenSslEncrypt(int nid, const char* password, const Bytes& salt, int iterations,
                                const Bytes& plain)
    {
        X509_ALGOR* algor =
            PKCS5_pbe_set_ex(nid, iterations, salt.data(), static_cast<int>(salt.size()), nullptr);
        EXPECT_NE(algor, nullptr);
        unsigned char* out = nullptr;
        int outLength = 0;
        Bytes result;
        // The 1 selects encryption. OpenSSL allocates the output, which is copied into the vector
        // before it is freed; on failure the result stays empty and the test is marked as failed.
        if (algor &&
            PKCS12_pbe_crypt_ex(algor, password, static_cast<int>(std::strlen(password)), plain.data(),
                                static_cast<int>(plain.size()), &out, &outLength, 1, nullptr, nullptr))
            result.assign(out, out + outLength);
        else
            ADD_FAILURE() << "OpenSSL could not encrypt with " << OBJ_nid2sn(nid);
        OPENSSL_free(out);
        X509_ALGOR_free(algor);
        return result;
    }

    static OSSL_PROVIDER* s_legacy;
    static OSSL_PROVIDER* s_default;
};

OSSL_PROVIDER* Pkcs12PbeDecryptTest::s_legacy = nullptr;
OSSL_PROVIDER* Pkcs12PbeDecryptTest::s_default = nullptr;

// Each row pairs the OID text given to the module with OpenSSL's NID for the same scheme. The flag
// block is true for the CBC ciphers, which pad to 8 bytes, and false for RC4, whose ciphertext is
// as long as the plaintext.
const struct
{
    const char* oid;
    int nid;
    bool block;
} kSchemes[] = {
    {"1.2.840.113549.1.12.1.1", NID_pbe_WithSHA1And128BitRC4, false},
    {"1.2.840.113549.1.12.1.2", NID_pbe_WithSHA1And40BitRC4, false},
    {"1.2.840.113549.1.12.1.3", NID_pbe_WithSHA1And3_Key_TripleDES_CBC, true},
    {"1.2.840.113549.1.12.1.4", NID_pbe_WithSHA1And2_Key_TripleDES_CBC, true},
    {"1.2.840.113549.1.12.1.5", NID_pbe_WithSHA1And128BitRC2_CBC, true},
    {"1.2.840.113549.1.12.1.6", NID_pbe_WithSHA1And40BitRC2_CBC, true},
};

// The lengths surround the 8-byte block. CBC padding adds 1 to 8 bytes: 0 and 7 bytes become 8, 8
// and 9 become 16, and 100 become 104.
TEST_F(Pkcs12PbeDecryptTest, DecryptsWhatOpenSslEncrypts)
{
    const Bytes salt = Pattern(8, 3);
    for (const auto& scheme : kSchemes)
        for (size_t length : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9), size_t(100)})
        {
            SCOPED_TRACE(std::string(scheme.oid) + ", " + std::to_string(length) + " bytes");
            const Bytes plain = Pattern(length, static_cast<uint8_t>(length));
            Bytes data = OpenSslEncrypt(scheme.nid, "pass word", salt, 17, plain);
            ASSERT_EQ(data.size() % 8 == 0 || !scheme.block, true);
            // Holds the ciphertext's length before the call and the plaintext's after it.
            // Decryption works in place, so the plaintext is the first part of data: with CBC, 9
            // of 16 bytes, or none of 8 for an empty plaintext.
            uint64_t dataLength = data.size();
            ASSERT_EQ(
                Pkcs12PbeDecrypt("pass word", Algorithm(scheme.oid, salt, 17), data.data(), &dataLength), 0);
            EXPECT_EQ(Bytes(data.begin(), data.begin() + static_cast<long>(dataLength)), plain);
        }
}

// A CBC ciphertext whose length is not a multiple of 8 is refused and left
// alone: nothing is read or written past its end (the buffer is exactly
// as long as the data, so AddressSanitizer would see an overrun).
TEST_F(Pkcs12PbeDecryptTest, CutBlocksAreRefused)
{
    const Bytes salt = Pattern(8, 4);
    for (const auto& scheme : kSchemes)
    {
        if (!scheme.block)
            continue;
        SCOPED_TRACE(scheme.oid);
        const Bytes full = OpenSslEncrypt(scheme.nid, "pw", salt, 1, Pattern(20, 1));
        ASSERT_EQ(full.size(), 24u);
        // Cuts to 1 and 7 bytes leave less than one block; 23 leaves two whole blocks and 7 bytes,
        // so a check for a minimum of one block would miss it.
        for (size_t cut : {size_t(1), size_t(7), size_t(23)})
        {
            Bytes data(full.begin(), full.begin() + static_cast<long>(cut));
            const Bytes before = data;
            uint64_t length = data.size();
            TraceCapture trace;
            EXPECT_NE(Pkcs12PbeDecrypt("pw", Algorithm(scheme.oid, salt, 1), data.data(), &length), 0);
            EXPECT_EQ(length, cut);
            EXPECT_EQ(data, before);
            EXPECT_TRUE(trace.Contains("PKCS12 - Encrypted data length invalid"));
        }
    }
}

TEST_F(Pkcs12PbeDecryptTest, OtherAlgorithmsAreUnknown)
{
    const Bytes salt = Pattern(8, 5);
    // The first is PBES2, the second the number just after the last PKCS#12 scheme, the third
    // plain AES-256-CBC. The 16 bytes of data are whole blocks, so the length gives no reason to
    // refuse them.
    for (const char* oid :
         {"1.2.840.113549.1.5.13", "1.2.840.113549.1.12.1.7", "2.16.840.1.101.3.4.1.42", ""})
    {
        Bytes data = Pattern(16, 2);
        const Bytes before = data;
        uint64_t length = data.size();
        TraceCapture trace;
        EXPECT_EQ(Pkcs12PbeDecrypt("pw", Algorithm(oid, salt, 1), data.data(), &length), -666) << oid;
        EXPECT_EQ(data, before);
        EXPECT_TRUE(trace.Contains("PKCS12 - Unknown encryption algorithm"));
    }
}

// ---- The MAC check ------------------------------------------------------------------------

// A file record whose authenticated safe holds no safes, with a MAC made
// by OpenSSL's derivation and HMAC.
class Pkcs12MacTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Check has to state the same salt and the same 9 iterations, or the valid digest would no
        // longer match.
        const Bytes macKey = OpenSslDerive(kPassword, PKCS12_MAC_ID, m_salt, 9, 20);
        unsigned int length = 0;
        // HMAC reports the length it wrote, so the buffer starts at the largest digest size and
        // shrinks to SHA-1's 20 bytes.
        m_digest.resize(EVP_MAX_MD_SIZE);
        HMAC(EVP_sha1(), macKey.data(), static_cast<int>(macKey.size()), m_content.data(), m_content.size(),
             m_digest.data(), &length);
        m_digest.resize(length);
    }

    int32_t Check(const char* algorithm, const Bytes& digest, const char* password = kPassword)
    {
        // The record is given pointers into these members, which outlive the call. Copying afresh
        // each time keeps a change made to the buffers by one check from reaching the next, and
        // gives writable bytes where m_content is const.
        m_stored = digest;
        m_safe = m_content;
        auto pfx = std::make_unique<Pkcs12Pfx>();
        pfx->authSafe.type = kPkcs12ContentData;
        pfx->authSafe.content = {m_safe.data(), m_safe.size()};
        std::strncpy(pfx->mac.digestInfo.algorithm.oidText, algorithm, kDerOidTextSize - 1);
        pfx->mac.digestInfo.digest = {m_stored.data(), m_stored.size()};
        pfx->mac.salt = {m_salt.data(), m_salt.size()};
        pfx->mac.iterations = 9;
        return Pkcs12Decrypt(password, *pfx);
    }

    static constexpr const char* kPassword = "mac password";
    static constexpr const char* kSha1 = "1.3.14.3.2.26";
    // 30 00 is a SEQUENCE of length 0, so there is nothing to decrypt and the result depends on
    // the MAC.
    const Bytes m_content = {0x30, 0x00}; // an AuthenticatedSafe without safes
    const Bytes m_salt = Pattern(8, 6);
    Bytes m_digest;
    Bytes m_stored;
    Bytes m_safe;
};

TEST_F(Pkcs12MacTest, DigestMustMatchOverTwentyBytes)
{
    ASSERT_EQ(m_digest.size(), 20u);
    EXPECT_EQ(Check(kSha1, m_digest), 0);

    Bytes flipped = m_digest;
    flipped[19] ^= 0x01;
    // Its first 20 bytes are right, so a comparison that ignored the length would accept it.
    Bytes longer = m_digest;
    longer.push_back(0);
    const struct
    {
        const char* name;
        Bytes digest;
        const char* password;
    } mismatches[] = {
        {"wrong password", m_digest, "mac passwort"},
        {"last byte flipped", flipped, kPassword},
        {"19 bytes", Bytes(m_digest.begin(), m_digest.end() - 1), kPassword},
        {"21 bytes", longer, kPassword},
        {"empty", Bytes(), kPassword},
    };
    for (const auto& c : mismatches)
    {
        TraceCapture trace;
        EXPECT_EQ(Check(kSha1, c.digest, c.password), -1) << c.name;
        EXPECT_TRUE(trace.Contains("PKCS12 - Checksum not equal, probably bad password")) << c.name;
    }
}

TEST_F(Pkcs12MacTest, OtherDigestAlgorithmsAreNamed)
{
    TraceCapture trace;
    // The digest is the valid SHA-1 one, so the OID, that of SHA-256, is what gets refused. A
    // mismatch also returns -1, hence the trace is needed to tell the two apart.
    EXPECT_EQ(Check("2.16.840.1.101.3.4.2.1", m_digest), -1);
    EXPECT_TRUE(trace.Contains("PKCS12 - Unsupported MAC algorithm 2.16.840.1.101.3.4.2.1"));
    EXPECT_FALSE(trace.Contains("probably bad password"));
}

} // namespace
