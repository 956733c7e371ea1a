// The algorithm tables of the token operations: each lookup's rows, and the
// encoders and decoders against what OpenSSL writes and recovers
// (DigestInfo from PKCS#1 v1.5 signatures, PSS parameters of a certificate,
// OAEP parameters and the content IV of a CMS message).
#include "client/TokenCryptoTables.h"
#include "der/asn1/DerTestSupport.h"
#include "der/crypto/DigestContext.h"
#include "platform/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

using dertest::Asn1Parse;
using dertest::Bytes;
using dertest::MustRun;
using dertest::ReadFile;

// The whole element after the OBJECT row named name, cut out of the file as
// asn1parse locates it.
Bytes ElementAfterOid(const std::string& file, const std::string& name, size_t skip = 0)
{
    const auto rows = Asn1Parse(file);
    const Bytes bytes = ReadFile(file);
    // i + 1 is compared so that an empty listing or an OID in the last row ends the search instead
    // of reading past the rows. skip is counted down only on a match, because it comes last in the
    // condition: skip 1 returns the element after the second match.
    for (size_t i = 0; i + 1 < rows.size(); ++i)
        if (rows[i].type == "OBJECT" && rows[i].value == name && skip-- == 0)
        {
            const auto& next = rows[i + 1];
            return Bytes(bytes.begin() + next.offset,
                         bytes.begin() + next.offset + next.headerLength + next.length);
        }
    // ADD_FAILURE marks the test as failed but does not stop it, so the caller goes on with an
    // empty element.
    ADD_FAILURE() << name << " not in " << file;
    return {};
}

DerAlgorithm Algorithm(const Bytes& element)
{
    DerAlgorithm algorithm;
    // A function that returns a value can't use ASSERT_EQ, so a bad element is reported here and
    // the caller still continues.
    EXPECT_EQ(DerDecodeAlgorithm(element.data(), element.size(), &algorithm), kDerOk);
    return algorithm;
}

} // namespace

// Looks up each content cipher OID, then the key transport OID that goes with it. The parameter
// length is the IV size for DES and AES, but 16 for RC2, whose CK_RC2_CBC_PARAMS holds an 8-byte
// number beside the 8-byte IV, and 0 for RC4.
TEST(TokenCryptoTables, ContentCiphers)
{
    struct Row
    {
        const char* oid;
        CK_KEY_TYPE keyType;
        CK_MECHANISM_TYPE mechanism;
        CK_ULONG keyLength;
        CK_ULONG parameterLength;
    } rows[] = {
        {"1.3.14.3.2.7", CKK_DES, CKM_DES_CBC_PAD, 8, 8},
        {"1.2.840.113549.3.7", CKK_DES3, CKM_DES3_CBC_PAD, 24, 8},
        {"1.2.840.113549.3.2", CKK_RC2, CKM_RC2_CBC_PAD, 16, 16},
        {"1.2.840.113549.3.4", CKK_RC4, CKM_RC4, 16, 0},
        {"2.16.840.1.101.3.4.1.2", CKK_AES, CKM_AES_CBC_PAD, 16, 16},
        {"2.16.840.1.101.3.4.1.22", CKK_AES, CKM_AES_CBC_PAD, 24, 16},
        {"2.16.840.1.101.3.4.1.42", CKK_AES, CKM_AES_CBC_PAD, 32, 16},
    };
    for (const Row& row : rows)
    {
        HelperPkcs11Mechanism mechanism;
        CK_KEY_TYPE keyType = ~0ul;
        CK_ULONG keyLength = 0;
        ASSERT_EQ(HelperPkcs11ContentCipherOid(row.oid, &mechanism, &keyType, &keyLength), CKR_OK) << row.oid;
        EXPECT_EQ(mechanism.Type(), row.mechanism) << row.oid;
        EXPECT_EQ(mechanism.Mechanism().ulParameterLen, row.parameterLength) << row.oid;
        EXPECT_EQ(keyType, row.keyType) << row.oid;
        EXPECT_EQ(keyLength, row.keyLength) << row.oid;
        // RSAES-OAEP carries the AES keys, rsaEncryption every other.
        EXPECT_STREQ(HelperPkcs11KeyTransportOid(row.oid),
                     row.keyType == CKK_AES ? "1.2.840.113549.1.1.7" : "1.2.840.113549.1.1.1");
    }
    HelperPkcs11Mechanism unknown;
    CK_KEY_TYPE keyType = 0;
    CK_ULONG keyLength = 0;
    // The OID of AES-128-GCM shares all but its last arc with the AES rows. It isn't in the table
    // and must be refused, not matched by prefix.
    EXPECT_EQ(HelperPkcs11ContentCipherOid("2.16.840.1.101.3.4.1.6", &unknown, &keyType, &keyLength),
              CKR_FUNCTION_FAILED);
}

TEST(TokenCryptoTables, EveryCallGetsAFreshIv)
{
    HelperPkcs11Mechanism first, second;
    CK_KEY_TYPE keyType = 0;
    CK_ULONG keyLength = 0;
    ASSERT_EQ(HelperPkcs11ContentCipherOid("2.16.840.1.101.3.4.1.42", &first, &keyType, &keyLength), CKR_OK);
    ASSERT_EQ(HelperPkcs11ContentCipherOid("2.16.840.1.101.3.4.1.42", &second, &keyType, &keyLength), CKR_OK);
    EXPECT_EQ(first.Iv().size(), 16u);
    // Two random 16-byte IVs are equal with a negligible chance, so equality here means that the
    // IV was reused.
    EXPECT_NE(first.Iv(), second.Iv());
    // The parameter stays where the mechanism points after a move.
    const Bytes iv = first.Iv();
    // pParameter is a raw pointer to bytes that the mechanism holds. iv is copied before the move,
    // so the check compares the bytes behind the moved pointer and doesn't read first again.
    HelperPkcs11Mechanism moved = std::move(first);
    EXPECT_EQ(Bytes(static_cast<uint8_t*>(moved.Get()->pParameter),
                    static_cast<uint8_t*>(moved.Get()->pParameter) + 16),
              iv);
}

TEST(TokenCryptoTables, CipherIvComesFromTheParameters)
{
    // AES-128-CBC with an OCTET STRING IV, without one, and with a 12-byte
    // one; RC2 with its version and IV; RC4 with NULL.
    const Bytes aes = dertest::Hex("301D060960864801650304010204101112131415161718191A1B1C1D1E1F2021");
    const Bytes aesBare = dertest::Hex("300B0609608648016503040102");
    const Bytes aesShort = dertest::Hex("3019060960864801650304010204 0C 0102030405060708090A0B0C");
    const Bytes rc2 = dertest::Hex("301A06082A864886F70D0302300E0202003A0408A1A2A3A4A5A6A7A8");
    const Bytes rc4 = dertest::Hex("300C06082A864886F70D03040500");
    // Expected results by element. The first ends its IV at 20: its header announces 1D, 29 bytes,
    // being 11 for the OID and 18 for the OCTET STRING, so the trailing 21 lies outside the
    // element. RC4 needs no IV and succeeds with an empty one, while AES without a 16-byte IV
    // fails.
    struct Row
    {
        const Bytes* element;
        CK_RV rv;
        std::string iv;
    } rows[] = {{&aes, CKR_OK, "1112131415161718191A1B1C1D1E1F20"},
                {&aesBare, CKR_FUNCTION_FAILED, ""},
                {&aesShort, CKR_FUNCTION_FAILED, ""},
                {&rc2, CKR_OK, "A1A2A3A4A5A6A7A8"},
                {&rc4, CKR_OK, ""}};
    for (const Row& row : rows)
    {
        HelperPkcs11Mechanism mechanism;
        CK_KEY_TYPE keyType = 0;
        CK_ULONG keyLength = 0;
        const DerAlgorithm algorithm = Algorithm(*row.element);
        ASSERT_EQ(HelperPkcs11CipherMechanism(algorithm, &mechanism, &keyType, &keyLength), row.rv)
            << algorithm.oidText;
        if (row.rv == CKR_OK)
        {
            EXPECT_EQ(mechanism.Iv(), dertest::Hex(row.iv)) << algorithm.oidText;
        }
    }
}

// Covers two lookups, for key wraps and for ECDH schemes, and then the function that builds a
// whole key agreement from two algorithm identifiers.
TEST(TokenCryptoTables, KeyWrapsAndEcdhSchemes)
{
    // The three AES wraps give the same mechanism, so the key length of the OID isn't visible in
    // it; a caller gets it from wrapKeyLength in the agreement result below.
    struct WrapRow
    {
        const char* oid;
        CK_MECHANISM_TYPE mechanism;
        CK_ULONG parameterLength;
    } wraps[] = {{"1.2.840.113549.1.1.1", CKM_RSA_PKCS, 0},
                 {"1.2.840.113549.1.1.7", CKM_RSA_PKCS_OAEP, sizeof(CK_RSA_PKCS_OAEP_PARAMS)},
                 {"1.2.840.113549.1.9.16.3.6", CKM_DES3_ECB, 0},
                 {"2.16.840.1.101.3.4.1.5", CKM_AES_ECB, 0},
                 {"2.16.840.1.101.3.4.1.25", CKM_AES_ECB, 0},
                 {"2.16.840.1.101.3.4.1.45", CKM_AES_ECB, 0}};
    for (const WrapRow& row : wraps)
    {
        HelperPkcs11Mechanism mechanism;
        ASSERT_EQ(HelperPkcs11KeyWrapOid(row.oid, &mechanism), CKR_OK) << row.oid;
        EXPECT_EQ(mechanism.Type(), row.mechanism) << row.oid;
        EXPECT_EQ(mechanism.Mechanism().ulParameterLen, row.parameterLength) << row.oid;
    }
    HelperPkcs11Mechanism oaep;
    // The OID alone brings no parameters, so the mechanism has the RSAES-OAEP defaults: SHA-1,
    // MGF1 with SHA-1 and an empty label.
    ASSERT_EQ(HelperPkcs11KeyWrapOid("1.2.840.113549.1.1.7", &oaep), CKR_OK);
    const auto* parameters = static_cast<CK_RSA_PKCS_OAEP_PARAMS*>(oaep.Get()->pParameter);
    EXPECT_EQ(parameters->hashAlg, CKM_SHA_1);
    EXPECT_EQ(parameters->mgf, CKG_MGF1_SHA1);
    EXPECT_EQ(parameters->source, CKZ_DATA_SPECIFIED);
    EXPECT_EQ(parameters->ulSourceDataLen, 0u);

    // The OID family picks the derivation and the last arc the digest: 1.3.132.1.11 is plain ECDH,
    // 14 cofactor ECDH and 15 MQV, each with 0 to 3 for SHA-224 to SHA-512. The SHA-1 schemes have
    // OIDs of their own under 1.3.133.16.840.63.0.
    struct SchemeRow
    {
        const char* oid;
        CK_MECHANISM_TYPE derive;
        CK_MECHANISM_TYPE digest;
    } schemes[] = {
        {"1.3.133.16.840.63.0.2", CKM_ECDH1_DERIVE, CKM_SHA_1},
        {"1.3.132.1.11.0", CKM_ECDH1_DERIVE, CKM_SHA224},
        {"1.3.132.1.11.1", CKM_ECDH1_DERIVE, CKM_SHA256},
        {"1.3.132.1.11.2", CKM_ECDH1_DERIVE, CKM_SHA384},
        {"1.3.132.1.11.3", CKM_ECDH1_DERIVE, CKM_SHA512},
        {"1.3.133.16.840.63.0.3", CKM_ECDH1_COFACTOR_DERIVE, CKM_SHA_1},
        {"1.3.132.1.14.0", CKM_ECDH1_COFACTOR_DERIVE, CKM_SHA224},
        {"1.3.132.1.14.1", CKM_ECDH1_COFACTOR_DERIVE, CKM_SHA256},
        {"1.3.132.1.14.2", CKM_ECDH1_COFACTOR_DERIVE, CKM_SHA384},
        {"1.3.132.1.14.3", CKM_ECDH1_COFACTOR_DERIVE, CKM_SHA512},
        {"1.3.133.16.840.63.0.16", CKM_ECMQV_DERIVE, CKM_SHA_1},
        {"1.3.132.1.15.0", CKM_ECMQV_DERIVE, CKM_SHA224},
        {"1.3.132.1.15.1", CKM_ECMQV_DERIVE, CKM_SHA256},
        {"1.3.132.1.15.2", CKM_ECMQV_DERIVE, CKM_SHA384},
        {"1.3.132.1.15.3", CKM_ECMQV_DERIVE, CKM_SHA512},
    };
    for (const SchemeRow& row : schemes)
    {
        CK_MECHANISM_TYPE derive = 0, digest = 0;
        ASSERT_EQ(HelperPkcs11EcdhKdfOid(row.oid, &derive, &digest), CKR_OK) << row.oid;
        EXPECT_EQ(derive, row.derive) << row.oid;
        EXPECT_EQ(digest, row.digest) << row.oid;
    }
    CK_MECHANISM_TYPE derive = 0, digest = 0;
    EXPECT_EQ(HelperPkcs11EcdhKdfOid("1.3.132.1.12", &derive, &digest), CKR_FUNCTION_FAILED);

    // dhSinglePass-stdDH-sha256kdf-scheme with aes192-wrap, content AES-256.
    const Bytes agreement = dertest::Hex("3015 06062B8104010B01 300B0609608648016503040119");
    const Bytes content = dertest::Hex("301D06096086480165030401 2A 0410000102030405060708090A0B0C0D0E0F");
    HelperPkcs11KeyAgreement result;
    // The last OID bytes 19 and 2A are arcs 25 and 42, AES-192 wrap and AES-256-CBC. The result
    // therefore carries two key lengths that must not be mixed up: 24 for the wrapping key derived
    // by the KDF and 32 for the content key it wraps.
    ASSERT_EQ(HelperPkcs11KeyAgreementMechanism(Algorithm(agreement), Algorithm(content), &result), CKR_OK);
    EXPECT_EQ(result.derive, CKM_ECDH1_DERIVE);
    EXPECT_EQ(result.kdfDigest, CKM_SHA256);
    EXPECT_EQ(result.wrap, CKM_AES_ECB);
    EXPECT_EQ(result.wrapKeyType, CKK_AES);
    EXPECT_EQ(result.wrapKeyLength, 24u);
    EXPECT_EQ(result.content.Type(), CKM_AES_CBC_PAD);
    EXPECT_EQ(result.contentKeyLength, 32u);
}

// Digest 0 asks for the plain signature mechanism, which does no hashing itself. 0 as a result
// means that the key type has no mechanism for the digest, as with MD5 and ECDSA, or DSA in every
// row.
TEST(TokenCryptoTables, SignMechanismsByKeyTypeAndDigest)
{
    struct Row
    {
        CK_MECHANISM_TYPE digest;
        CK_MECHANISM_TYPE rsa;
        CK_MECHANISM_TYPE ec;
    } rows[] = {{0, CKM_RSA_PKCS, CKM_ECDSA},
                {CKM_MD5, CKM_MD5_RSA_PKCS, 0},
                {CKM_SHA_1, CKM_SHA1_RSA_PKCS, CKM_ECDSA_SHA1},
                {CKM_SHA224, CKM_SHA224_RSA_PKCS, CKM_ECDSA_SHA224},
                {CKM_SHA256, CKM_SHA256_RSA_PKCS, CKM_ECDSA_SHA256},
                {CKM_SHA384, CKM_SHA384_RSA_PKCS, CKM_ECDSA_SHA384},
                {CKM_SHA512, CKM_SHA512_RSA_PKCS, CKM_ECDSA_SHA512}};
    for (const Row& row : rows)
    {
        EXPECT_EQ(HelperPkcs11SignMechanismOfKeyType(CKK_RSA, row.digest), row.rsa) << row.digest;
        EXPECT_EQ(HelperPkcs11SignMechanismOfKeyType(CKK_EC, row.digest), row.ec) << row.digest;
        EXPECT_EQ(HelperPkcs11SignMechanismOfKeyType(CKK_DSA, row.digest), 0u) << row.digest;
    }
    // An HMAC mechanism isn't a digest, so it gives 0 even for RSA.
    EXPECT_EQ(HelperPkcs11SignMechanismOfKeyType(CKK_RSA, CKM_SHA256_HMAC), 0u);
}

// The DigestInfo that OpenSSL's PKCS#1 v1.5 signature carries, recovered
// with the public key, for each digest.
TEST(TokenCryptoTables, DigestInfoEqualsWhatOpensslSigned)
{
    ScopedTempFolder folder;
    const std::string key = folder / "key.pem";
    const std::string data = folder / "data.txt";
    // 1024 bits are enough for the largest case: the SHA-512 DigestInfo takes 19 + 64 = 83 bytes
    // and the PKCS#1 v1.5 padding at least 11 more, 94 of 128.
    MustRun("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out '" + key + "'");
    dertest::WriteFile(data, Bytes(1000, 0x5A));
    const struct
    {
        const char* name;
        CK_MECHANISM_TYPE mechanism;
    } digests[] = {{"md5", CKM_MD5},       {"sha1", CKM_SHA_1},    {"sha224", CKM_SHA224},
                   {"sha256", CKM_SHA256}, {"sha384", CKM_SHA384}, {"sha512", CKM_SHA512}};
    for (const auto& digest : digests)
    {
        const std::string name = digest.name;
        // The raw digest is the input for our encoder. The slash binds tighter than the plus
        // signs, so the path is joined before the command text.
        MustRun("openssl dgst -" + name + " -binary -out '" + folder / "digest" + "' '" + data + "'");
        MustRun("openssl dgst -" + name + " -sign '" + key + "' -out '" + folder / "sig" + "' '" + data +
                "'");
        // Undoes the RSA operation and strips the padding, which leaves the DigestInfo that was
        // signed.
        MustRun("openssl pkeyutl -verifyrecover -inkey '" + key + "' -in '" + folder / "sig" + "' -out '" +
                folder / "recovered" + "'");
        const Bytes value = ReadFile(folder / "digest");
        CK_ULONG length = 0;
        // The sizing call with a null buffer returns false although it sets length, so false alone
        // isn't an error.
        EXPECT_FALSE(
            HelperPkcs11EncodeDigestInfo(digest.mechanism, value.data(), value.size(), nullptr, &length));
        Bytes info(length);
        ASSERT_TRUE(
            HelperPkcs11EncodeDigestInfo(digest.mechanism, value.data(), value.size(), info.data(), &length))
            << name;
        EXPECT_EQ(info, ReadFile(folder / "recovered")) << name;
    }
    // Wrong digest length, the null buffer's length, a short buffer, none.
    const Bytes twenty(20, 1);
    Bytes buffer(80);
    CK_ULONG length = buffer.size();
    EXPECT_FALSE(HelperPkcs11EncodeDigestInfo(CKM_SHA256, twenty.data(), 20, buffer.data(), &length));
    // A digest of the wrong size sets length to 0, which is how a caller tells a refusal from a
    // sizing call.
    EXPECT_EQ(length, 0u);
    const Bytes thirtyTwo(32, 2);
    length = 0;
    EXPECT_FALSE(HelperPkcs11EncodeDigestInfo(CKM_SHA256, thirtyTwo.data(), 32, nullptr, &length));
    // 19 bytes of DigestInfo prefix and the 32-byte digest. The length passed in was 0, so it
    // isn't read as a limit when the buffer is null.
    EXPECT_EQ(length, 51u);
    // One byte too few. The call answers 0, not the needed 51, so the size has to be asked with a
    // null buffer.
    length = 50;
    EXPECT_FALSE(HelperPkcs11EncodeDigestInfo(CKM_SHA256, thirtyTwo.data(), 32, buffer.data(), &length));
    EXPECT_EQ(length, 0u);
    length = buffer.size();
    // Mechanism 0 stands for no digest algorithm: the 20 bytes come back without a DigestInfo
    // around them.
    ASSERT_TRUE(HelperPkcs11EncodeDigestInfo(0, twenty.data(), 20, buffer.data(), &length));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), twenty);
}

// The PSS parameters OpenSSL puts into a certificate signed with SHA-256 and
// a 32-byte salt: our encoding is the same, and decoding either gives back
// hash, MGF hash and salt; the mechanism built from them is the plain
// CK_RSA_PKCS_PSS_PARAMS with that salt.
TEST(TokenCryptoTables, PssParametersMatchOpensslCertificate)
{
    ScopedTempFolder folder;
    const std::string certificate = folder / "pss.der";
    MustRun("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + folder / "key.pem" +
            "' -subj /CN=pss -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -outform DER "
            "-out '" +
            certificate + "'");
    // The second rsassaPss is the certificate's own signatureAlgorithm.
    const Bytes expected = ElementAfterOid(certificate, "rsassaPss", 1);
    uint8_t encoded[128];
    uint64_t length = sizeof encoded;
    // Only the hash OID is passed in; the encoder chooses the MGF1 hash and the salt length to
    // suit, and 32, the SHA-256 digest size, is the salt the certificate was made with.
    ASSERT_EQ(HelperPkcs11EncodeRsaParams("2.16.840.1.101.3.4.2.1", encoded, &length), kDerOk);
    EXPECT_EQ(Bytes(encoded, encoded + length), expected);

    DerAlgorithm hash, mgfHash;
    DerValue extra;
    uint64_t salt = 0;
    ASSERT_EQ(HelperPkcs11DecodeRsaParams(expected.data(), expected.size(), &hash, &mgfHash, &extra, &salt),
              kDerOk);
    EXPECT_STREQ(hash.oidText, "2.16.840.1.101.3.4.2.1");
    EXPECT_STREQ(mgfHash.oidText, "2.16.840.1.101.3.4.2.1");
    EXPECT_EQ(salt, 32u);
    EXPECT_TRUE(extra.Empty());

    HelperPkcs11Mechanism mechanism;
    ASSERT_TRUE(HelperPkcs11PssMechanism(expected.data(), expected.size(), &mechanism));
    ASSERT_EQ(mechanism.Mechanism().ulParameterLen, sizeof(CK_RSA_PKCS_PSS_PARAMS));
    const auto* parameters = static_cast<CK_RSA_PKCS_PSS_PARAMS*>(mechanism.Get()->pParameter);
    EXPECT_EQ(parameters->hashAlg, CKM_SHA256);
    EXPECT_EQ(parameters->mgf, CKG_MGF1_SHA256);
    EXPECT_EQ(parameters->sLen, 32u);

    // Every field at its default: SHA-1, MGF1 with SHA-1, salt 20.
    const Bytes defaults = {0x30, 0x00};
    ASSERT_TRUE(HelperPkcs11PssMechanism(defaults.data(), defaults.size(), &mechanism));
    // The pointer is fetched again, because the mechanism was rebuilt and the earlier one may no
    // longer point at its parameter.
    parameters = static_cast<CK_RSA_PKCS_PSS_PARAMS*>(mechanism.Get()->pParameter);
    EXPECT_EQ(parameters->hashAlg, CKM_SHA_1);
    EXPECT_EQ(parameters->mgf, CKG_MGF1_SHA1);
    EXPECT_EQ(parameters->sLen, 20u);
    // Another MGF is refused; an unknown hash too.
    const Bytes otherMgf = dertest::Hex("3011A10F300D06092A864886F70D0101090500");
    // The [1] field names 1.2.840.113549.1.1.9, the OAEP label source, where the OID of MGF1,
    // ending in 8, belongs. The DER itself is well formed, so the refusal comes from the OID.
    EXPECT_EQ(HelperPkcs11DecodeRsaParams(otherMgf.data(), otherMgf.size(), &hash, &mgfHash, &extra),
              kDerBadEncoding);
    const Bytes md2 = dertest::Hex("3010A00E300C06082A864886F70D02020500");
    EXPECT_FALSE(HelperPkcs11PssMechanism(md2.data(), md2.size(), &mechanism));
}

// The RSAES-OAEP recipient of an OpenSSL CMS message with SHA-256: hash and
// MGF, the unwrap mechanism and the content cipher with the message's IV.
TEST(TokenCryptoTables, OaepRecipientOfOpensslMessage)
{
    ScopedTempFolder folder;
    const std::string message = folder / "message.der";
    MustRun("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + folder / "key.pem" +
            "' -subj /CN=r -out '" + folder / "cert.pem" + "'");
    dertest::WriteFile(folder / "data.txt", Bytes(100, 0x41));
    // openssl applies -keyopt to the recipient named before it, so -recip has to come first. The
    // choice of SHA-256 makes the message carry explicit OAEP parameters, since DER leaves out
    // fields at their SHA-1 defaults.
    MustRun("openssl cms -encrypt -in '" + folder / "data.txt" + "' -outform DER -out '" + message +
            "' -aes128 -recip '" + folder / "cert.pem" +
            "' -keyopt rsa_padding_mode:oaep -keyopt rsa_oaep_md:sha256");
    const Bytes parameters = ElementAfterOid(message, "rsaesOaep");
    DerAlgorithm hash, mgfHash;
    DerValue source;
    ASSERT_EQ(Pkcs7DecodeOaepParams(parameters.data(), parameters.size(), &hash, &mgfHash, &source), kDerOk);
    EXPECT_EQ(HelperPkcs11DigestFromOid(hash.oidText), CKM_SHA256);
    EXPECT_EQ(HelperPkcs11MgfOfDigest(HelperPkcs11DigestFromOid(mgfHash.oidText)), CKG_MGF1_SHA256);
    EXPECT_TRUE(source.Empty());

    // The recipient's algorithm identifier holds the OID and these
    // parameters; the content's IV is the OCTET STRING after aes-128-cbc.
    Bytes recipient = {0x30, static_cast<uint8_t>(11 + parameters.size()),
                       0x06, 0x09,
                       0x2A, 0x86,
                       0x48, 0x86,
                       0xF7, 0x0D,
                       0x01, 0x01,
                       0x07};
    // The length byte set above is the 11 bytes of the OID element plus the parameters, in the
    // short form, which holds only up to 127.
    recipient.insert(recipient.end(), parameters.begin(), parameters.end());
    const Bytes iv = ElementAfterOid(message, "aes-128-cbc");
    Bytes content = dertest::Hex("300B0609608648016503040102");
    content.insert(content.end(), iv.begin(), iv.end());
    // The element started as an OID alone with length 0B. With the 18-byte IV element it grows to
    // 31 bytes, so the length becomes 31 - 2 = 29.
    content[1] = static_cast<uint8_t>(content.size() - 2);
    HelperPkcs11Mechanism unwrap, cipher;
    CK_KEY_TYPE keyType = 0;
    CK_ULONG keyLength = 0;
    ASSERT_EQ(HelperPkcs11KeyTransportMechanism(Algorithm(recipient), Algorithm(content), &unwrap, &cipher,
                                                &keyType, &keyLength),
              CKR_OK);
    ASSERT_EQ(unwrap.Type(), CKM_RSA_PKCS_OAEP);
    const auto* oaep = static_cast<CK_RSA_PKCS_OAEP_PARAMS*>(unwrap.Get()->pParameter);
    EXPECT_EQ(oaep->hashAlg, CKM_SHA256);
    EXPECT_EQ(oaep->mgf, CKG_MGF1_SHA256);
    EXPECT_EQ(oaep->ulSourceDataLen, 0u);
    EXPECT_EQ(cipher.Type(), CKM_AES_CBC_PAD);
    EXPECT_EQ(cipher.Iv(), Bytes(iv.begin() + 2, iv.end()));
    EXPECT_EQ(keyLength, 16u);

    // A label in pSourceFunc becomes the source data; the next recipient
    // without one has none.
    const Bytes labelled = dertest::Hex("3016A2143012 06092A864886F70D010109 0405 6C6162656C");
    ASSERT_EQ(Pkcs7DecodeOaepParams(labelled.data(), labelled.size(), &hash, &mgfHash, &source), kDerOk);
    EXPECT_EQ(Bytes(source.data, source.data + source.length), Bytes({'l', 'a', 'b', 'e', 'l'}));
    // The same source variable still holds the label, so this shows that the decoder clears it
    // when the field is absent.
    ASSERT_EQ(Pkcs7DecodeOaepParams(parameters.data(), parameters.size(), &hash, &mgfHash, &source), kDerOk);
    EXPECT_TRUE(source.Empty());
}
