// The OID and mechanism tables of certificates and signed messages.
#include "client/CertificateAlgorithms.h"
#include "der/asn1/Der.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

// The RSASSA-PSS identifier says nothing about the hash, so the tables extend the text by a comma
// and the identifier of the hash, as in the constant below.
constexpr const char* kPss = "1.2.840.113549.1.1.10";
constexpr const char* kPssSha256 = "1.2.840.113549.1.1.10,2.16.840.1.101.3.4.2.1";

} // namespace

// Each row is looked up from text to mechanism and then back. The way back may lose something: PSS
// with SHA-224 maps to the general PSS mechanism, which returns the bare PSS identifier without
// the hash.
TEST(CertificateAlgorithms, OidsAndMechanismsBothWays)
{
    struct Row
    {
        const char* oid;
        CK_MECHANISM_TYPE mechanism;
        const char* back; // null: no way back
    };
    const Row rows[] = {
        {"1.2.840.113549.1.1.1", CKM_RSA_PKCS, "1.2.840.113549.1.1.1"},
        {"1.2.840.113549.1.1.11", CKM_SHA256_RSA_PKCS, "1.2.840.113549.1.1.11"},
        {kPss, CKM_RSA_PKCS_PSS, kPss},
        {kPssSha256, CKM_SHA256_RSA_PKCS_PSS, kPssSha256},
        {"1.2.840.113549.1.1.10,1.3.14.3.2.26", CKM_SHA1_RSA_PKCS_PSS, "1.2.840.113549.1.1.10,1.3.14.3.2.26"},
        {"1.2.840.113549.1.1.10,2.16.840.1.101.3.4.2.4", CKM_RSA_PKCS_PSS, kPss},
        {"1.2.840.10045.4.3.2", CKM_ECDSA_SHA256, "1.2.840.10045.4.3.2"},
        {"2.16.840.1.101.3.4.2.4", CKM_SHA224, "2.16.840.1.101.3.4.2.4"},
        {"1.2.840.113549.2.9", CKM_SHA256_HMAC, nullptr},
        {"2.16.840.1.101.3.4.1.7", CKM_AES_CMAC, nullptr},
        {"1.3.133.16.840.63.0.2", CKM_ECDH1_DERIVE, nullptr},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.oid);
        EXPECT_EQ(CertificateMechanismFromOid(row.oid), row.mechanism);
        const char* back = CertificateOidFromMechanism(row.mechanism);
        if (row.back)
            EXPECT_STREQ(back, row.back);
        else
            EXPECT_EQ(back, nullptr);
    }
    EXPECT_STREQ(CertificateOidFromMechanism(CKM_SHA384_RSA_PKCS_PSS),
                 "1.2.840.113549.1.1.10,2.16.840.1.101.3.4.2.2");
    // Capturing starts only now, so the messages found below belong to these failing lookups and
    // not to the table rows.
    TraceCapture trace;
    // 0 means that no mechanism was found; callers have to test for it before they use the result.
    EXPECT_EQ(CertificateMechanismFromOid("1.2.3.4"), 0u);
    EXPECT_TRUE(trace.Contains("Certificate - Mechanism 1.2.3.4 not supported"));
    EXPECT_EQ(CertificateOidFromMechanism(CKM_ECDH1_DERIVE), nullptr);
    // The message prints the mechanism number in eight hex digits; 0x1050 is CKM_ECDH1_DERIVE.
    EXPECT_TRUE(trace.Contains("Certificate - Mechanism 0x00001050 not supported"));
}

// Without a digest the result is the bare signature mechanism of the key type. An unsupported pair
// gives 0, and so does an HMAC mechanism passed in place of a digest.
TEST(CertificateAlgorithms, SignatureMechanismByKeyTypeAndDigest)
{
    EXPECT_EQ(CertificateSignMechanism(CKK_RSA, kCertificateNoDigest), CKM_RSA_PKCS);
    EXPECT_EQ(CertificateSignMechanism(CKK_EC, kCertificateNoDigest), CKM_ECDSA);
    EXPECT_EQ(CertificateSignMechanism(CKK_EC, CKM_MD5), 0u);
    EXPECT_EQ(CertificateSignMechanism(CKK_RSA, CKM_SHA224), CKM_SHA224_RSA_PKCS);
    EXPECT_EQ(CertificateSignMechanism(CKK_EC, CKM_SHA512), CKM_ECDSA_SHA512);
    EXPECT_EQ(CertificateSignMechanism(CKK_DSA, CKM_SHA256), 0u);
    EXPECT_EQ(CertificateSignMechanism(CKK_RSA, CKM_SHA256_HMAC), 0u);
}

TEST(CertificateAlgorithms, SplitIntoDigestSignaturePartAndCombined)
{
    struct Row
    {
        const char* oid;
        CK_MECHANISM_TYPE digest, signature, combined;
    };
    // RSA splits into a digest and a bare signature mechanism, while for ECDSA the signature part
    // stays the combined mechanism. The bare PSS identifier is taken as SHA-256 here, unlike
    // absent PSS parameters in the next test, which mean SHA-1.
    const Row rows[] = {
        {"1.2.840.113549.1.1.1", 0, CKM_RSA_PKCS, CKM_RSA_PKCS},
        {"1.2.840.113549.1.1.5", CKM_SHA_1, CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS},
        {"1.2.840.113549.1.1.14", CKM_SHA224, CKM_RSA_PKCS, CKM_SHA224_RSA_PKCS},
        {kPss, CKM_SHA256, CKM_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS_PSS},
        {"1.2.840.113549.1.1.10,2.16.840.1.101.3.4.2.3", CKM_SHA512, CKM_RSA_PKCS_PSS,
         CKM_SHA512_RSA_PKCS_PSS},
        {"1.2.840.10045.4.3.3", CKM_SHA384, CKM_ECDSA_SHA384, CKM_ECDSA_SHA384},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.oid);
        // Started at 1, a value no row expects, so an output left untouched is noticed, even where
        // 0 is the right answer.
        CK_MECHANISM_TYPE digest = 1, signature = 1, combined = 1;
        ASSERT_TRUE(CertificateSplitMechanism(row.oid, &digest, &signature, &combined));
        EXPECT_EQ(digest, row.digest);
        EXPECT_EQ(signature, row.signature);
        EXPECT_EQ(combined, row.combined);
        // The combined mechanism is optional and may be passed as null.
        EXPECT_TRUE(CertificateSplitMechanism(row.oid, &digest, &signature, nullptr));
    }
    CK_MECHANISM_TYPE digest = 0, signature = 0;
    // A plain hash and an HMAC are known identifiers but no signatures, so there is nothing to
    // split.
    EXPECT_FALSE(CertificateSplitMechanism("2.16.840.1.101.3.4.2.1", &digest, &signature, nullptr));
    EXPECT_FALSE(CertificateSplitMechanism("1.2.840.113549.2.9", &digest, &signature, nullptr));
}

// RSASSA-PSS parameters as openssl writes them: the hash decides digest and
// combined mechanism; absent parameters mean SHA-1.
TEST(CertificateAlgorithms, PssParametersSetTheHash)
{
    // SEQUENCE { [0] { SEQUENCE { OID sha256, NULL } }, [1] { MGF1 sha256 }, [2] 32 }
    const uint8_t sha256[] = {0x30, 0x34, 0xA0, 0x0F, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48,
                              0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0xA1, 0x1C, 0x30,
                              0x1A, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01,
                              0x08, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03,
                              0x04, 0x02, 0x01, 0x05, 0x00, 0xA2, 0x03, 0x02, 0x01, 0x20};
    struct Row
    {
        DerValue parameters;
        CK_MECHANISM_TYPE digest, combined;
        const char* text;
    };
    // Holds only the hash field [0]; neither the mask function nor the salt length is needed to
    // find the digest.
    const uint8_t sha224[] = {0x30, 0x11, 0xA0, 0x0F, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86,
                              0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00};
    // SHA-224 is recognised as the digest but has no combined PSS mechanism in the table, so the
    // general one is expected together with the bare identifier.
    const Row rows[] = {
        {{sha256, sizeof sha256}, CKM_SHA256, CKM_SHA256_RSA_PKCS_PSS, kPssSha256},
        {{}, CKM_SHA_1, CKM_SHA1_RSA_PKCS_PSS, "1.2.840.113549.1.1.10,1.3.14.3.2.26"},
        {{sha224, sizeof sha224}, CKM_SHA224, CKM_RSA_PKCS_PSS, kPss},
    };
    for (const Row& row : rows)
    {
        DerAlgorithm algorithm;
        std::strcpy(algorithm.oidText, kPss);
        algorithm.parameters = row.parameters;
        CK_MECHANISM_TYPE digest = 0, signature = 0, combined = 0;
        // The returned text is checked along with the outputs: it names the hash that was read
        // from the parameters, although the identifier passed in has none.
        EXPECT_STREQ(CertificateAlgorithmMechanisms(algorithm, &digest, &signature, &combined), row.text);
        EXPECT_EQ(digest, row.digest);
        EXPECT_EQ(signature, CKM_RSA_PKCS_PSS);
        EXPECT_EQ(combined, row.combined);
    }
    // The outer length announces five bytes where only four follow. Damaged parameters have to
    // fail and must not be treated like absent ones, which would silently mean SHA-1.
    const uint8_t broken[] = {0x30, 0x05, 0xA0, 0x03, 0x30, 0x01};
    DerAlgorithm algorithm;
    std::strcpy(algorithm.oidText, kPss);
    algorithm.parameters = {broken, sizeof broken};
    CK_MECHANISM_TYPE digest = 0, signature = 0, combined = 0;
    EXPECT_EQ(CertificateAlgorithmMechanisms(algorithm, &digest, &signature, &combined), nullptr);
}
