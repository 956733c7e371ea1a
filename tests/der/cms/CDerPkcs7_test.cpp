// The CMS coder against OpenSSL: SignedData made here must pass
// `openssl cms -verify` and OpenSSL's must be readable and verifiable here;
// EnvelopedData made by `openssl cms -encrypt` must be readable here (the
// content key recovered with libcrypto) and ours must open with
// `openssl cms -decrypt`.  Damaged messages end with the coder's codes.
#include "der/cms/CDerPkcs7.h"
#include "der/crypto/Pkcs11RsaParams.h"
#include "der/x509/CDerCert.h"
#include "der/x509/CertTestSupport.h"

#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>

namespace
{

using certtest::Pki;
using dertest::Bytes;
using dertest::Hex;

const char* const kSha256 = "2.16.840.1.101.3.4.2.1";
const char* const kSha256Rsa = "1.2.840.113549.1.1.11";
const char* const kEcdsaSha256 = "1.2.840.10045.4.3.2";
const char* const kRsaEncryption = "1.2.840.113549.1.1.1";
const char* const kAes256Cbc = "2.16.840.1.101.3.4.1.42";
const char* const kAes128Wrap = "2.16.840.1.101.3.4.1.5";
// Names the SHA-1 form of the X9.63 derivation that KeyEncryptionKey computes by hand. OpenSSL
// picks its own derivation from this identifier, so the two must change together or the EC
// recipient can no longer unwrap the content key.
const char* const kEcdhSha1Kdf = "1.3.133.16.840.63.0.2";

Bytes Sha256(const Bytes& data)
{
    Bytes digest(32);
    SHA256(data.data(), data.size(), digest.data());
    return digest;
}

Bytes Content()
{
    // The line feed and the bytes 01, 02 and FF are there to show any text-mode conversion: the
    // openssl commands run with -binary, and a translated line end would change the digest. There
    // is no zero byte inside, so the string constructor takes the whole literal, 43 bytes.
    const std::string text = "CMS test content\nsecond line with bytes \x01\x02\xff";
    return Bytes(text.begin(), text.end());
}

// Encodes into an exactly sized buffer (a second call after the first
// learns nothing, so a generous one is used and then cut).
Bytes Encode(CDerPkcs7& message)
{
    Bytes out(64 * 1024);
    // Goes in as the capacity and comes back as the number of bytes written, so the resize below
    // must use the returned value.
    uint64_t length = out.size();
    EXPECT_EQ(message.Encode(out.data(), &length), kDerOk);
    out.resize(static_cast<size_t>(length));
    return out;
}

// Parses a DER certificate and hands out its public key. X509_get_pubkey returns a reference of
// its own, so the certificate can be freed before the key is used. A certificate that does not
// parse gives an empty pointer.
std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> PublicKey(const Bytes& certificate)
{
    const unsigned char* p = certificate.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(certificate.size()));
    EVP_PKEY* key = x ? X509_get_pubkey(x) : nullptr;
    X509_free(x);
    return {key, EVP_PKEY_free};
}

// RSASSA-PSS with MGF1 of the same hash and a salt as long as the hash.
Bytes SignPss(EVP_PKEY* key, const Bytes& data)
{
    // The first EVP_DigestSign, with a null output, only asks for the largest signature size; the
    // second one signs. pctx belongs to the digest context and goes away with it, so it is not
    // freed separately. If a set-up step fails the result stays empty, which MakeSigned checks.
    // The salt of 32 bytes has to agree with the 02 01 20 that HelperPkcs11EncodeRsaParams writes
    // for SHA-256.
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    size_t length = 0;
    Bytes signature;
    if (EVP_DigestSignInit(context, &pctx, EVP_sha256(), nullptr, key) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1 &&
        EVP_DigestSign(context, nullptr, &length, data.data(), data.size()) == 1)
    {
        signature.resize(length);
        EVP_DigestSign(context, signature.data(), &length, data.data(), data.size());
        signature.resize(length);
    }
    EVP_MD_CTX_free(context);
    return signature;
}

// Checks a SHA-256 signature with the key's default scheme: PKCS#1 v1.5 for an RSA key, a DER
// SEQUENCE of r and s for an EC key. A failed set-up and a wrong signature both give false, so the
// negative checks below are paired with a positive one on the same data.
bool VerifyWithKey(EVP_PKEY* key, const Bytes& data, const Bytes& signature)
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool ok =
        EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestVerify(context, signature.data(), signature.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(context);
    return ok;
}

// AES-256-CBC with PKCS#7 padding, as CMS uses it.
Bytes Aes256Cbc(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in)
{
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // Padding adds 1 to 16 bytes, so 32 extra are enough: the 43 bytes of Content() become 48.
    // Update reports its count in a and Final writes after it and reports b; the sum is the real
    // size. A failure, such as bad padding when decrypting with a wrong key, gives an empty
    // result.
    Bytes out(in.size() + 32);
    int a = 0, b = 0;
    const bool ok =
        EVP_CipherInit_ex(context, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt) == 1 &&
        EVP_CipherUpdate(context, out.data(), &a, in.data(), static_cast<int>(in.size())) == 1 &&
        EVP_CipherFinal_ex(context, out.data() + a, &b) == 1;
    EVP_CIPHER_CTX_free(context);
    out.resize(ok ? static_cast<size_t>(a + b) : 0);
    return out;
}

// Makes one set of keys and certificates for the whole suite, since creating RSA keys is slow. The
// tests share its files and reuse names such as "content" and "msg.p7s", so each test has to write
// a file, or have a helper write it, before it reads it, and must not rely on what another test
// left behind.
class CDerPkcs7Test : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The order matters: a key is made before its certificate and an issuer before the
        // certificates it signs. The serial numbers are looked up again in the tests. The RSA one
        // starts with A1, whose high bit is set, so DER needs a leading 00 to keep it positive;
        // the EC one, 4242, is encoded as 10 92. The key usages let both leaves sign and also
        // receive enveloped content, by key encipherment or by key agreement.
        s_pki = new Pki();
        s_pki->MakeKey("ca", "rsa:2048");
        s_pki->MakeCa("ca", "/C=SE/O=CMS Test/CN=Root");
        s_pki->MakeKey("inter", "rsa:2048");
        s_pki->MakeLeaf("inter", "/C=SE/O=CMS Test/CN=Intermediate", "ca",
                        "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n", "77");
        s_pki->MakeKey("rsa", "rsa:2048");
        s_pki->MakeLeaf("rsa", "/C=SE/O=CMS Test/CN=RSA Signer", "inter",
                        "keyUsage=critical,digitalSignature,keyEncipherment\n", "0x00a1b2c3d4e5f60718");
        s_pki->MakeKey("ec", "P-256");
        s_pki->MakeLeaf("ec", "/C=SE/O=CMS Test/CN=EC Signer", "inter",
                        "keyUsage=critical,digitalSignature,keyAgreement\n", "4242");
        // The chain file for OpenSSL: root and intermediate.
        const Bytes root = dertest::ReadFile(s_pki->File("ca.pem"));
        const Bytes inter = dertest::ReadFile(s_pki->File("inter.pem"));
        // Goes to OpenSSL as -certfile when it signs. OpensslVerify does not use it and names only
        // the root.
        dertest::WriteFile(s_pki->File("chain.pem"), dertest::Concat(root, inter));
    }
    static void TearDownTestSuite()
    {
        delete s_pki;
        s_pki = nullptr;
    }

    static std::string File(const std::string& name) { return s_pki->File(name); }

    // A SignedData of the content signed by `signer` with the chain
    // signer, intermediate, root.
    Bytes MakeSigned(const std::string& signer, const char* algorithm, bool attached,
                     const char* host = nullptr)
    {
        // The decoded certificates are declared before the message and so outlive it, including
        // the Encode call at the end; the chain array holds plain pointers to them. The chain is
        // given signer first, while the encoded message carries it root first, as SignedDataLayout
        // checks.
        auto leaf = certtest::DecodeOk(s_pki->Der(signer));
        auto inter = certtest::DecodeOk(s_pki->Der("inter"));
        auto root = certtest::DecodeOk(s_pki->Der("ca"));
        CDerCert* chain[] = {leaf.get(), inter.get(), root.get()};
        const Bytes content = Content();
        CDerPkcs7 message;
        if (attached)
        {
            // Only the attached form stores the content. In the detached form the message knows
            // the content just by the digest given below, and the encapsulated content type is
            // still written as plain data.
            EXPECT_EQ(message.SetData(content.data(), content.size(), nullptr), kDerOk);
        }
        if (host)
        {
            EXPECT_EQ(message.SetHostName(host), kDerOk);
        }
        EXPECT_EQ(message.SetSigningTime(0), kDerOk);
        const Bytes digest = Sha256(content);
        EXPECT_EQ(message.SetDigest(kSha256, digest.data(), digest.size()), kDerOk);
        EXPECT_EQ(message.SetCertificates(chain, 3), kDerOk);
        Bytes attributes(4096);
        uint64_t length = attributes.size();
        // The attributes are fetched only after the host name, signing time and digest are set,
        // because the signature covers their encoding. Setting one of them later would leave a
        // signature over different bytes.
        EXPECT_EQ(message.GetSignedAttributes(attributes.data(), &length), kDerOk);
        attributes.resize(static_cast<size_t>(length));
        // A CMS signature is computed over the attributes as a SET OF, tag 31, although the
        // message stores them under the implicit tag [0]. The bytes returned here must therefore
        // already begin with 31.
        EXPECT_EQ(attributes[0], 0x31);
        auto key = s_pki->PrivateKey(signer);
        // A comma marks RSASSA-PSS: "1.2.840.113549.1.1.10,<hash>" carries the hash identifier
        // after the signature algorithm. Without a comma the key's default scheme is used.
        const std::string text(algorithm);
        const Bytes signature = text.find(',') != std::string::npos
                                    ? SignPss(key.get(), attributes)
                                    : certtest::Sign(key.get(), EVP_sha256(), attributes);
        EXPECT_FALSE(signature.empty());
        EXPECT_EQ(message.SetSignature(algorithm, signature.data(), signature.size()), kDerOk);
        return Encode(message);
    }

    // `openssl cms -verify` of a DER file; detached content from "content".
    dertest::CommandResult OpensslVerify(const Bytes& message, bool attached)
    {
        // Both files are written on every call, so the command never sees the message of an
        // earlier case. Callers may read "msg.p7s" and "verified" afterwards.
        dertest::WriteFile(File("msg.p7s"), message);
        dertest::WriteFile(File("content"), Content());
        // -CAfile names just the root, so OpenSSL can build the chain only if the message itself
        // carries the intermediate. -binary keeps the content from being converted as text, and
        // -purpose any lifts the S/MIME signer check that the command would otherwise apply to the
        // leaf.
        std::string command = "openssl cms -verify -binary -inform DER -in '" + File("msg.p7s") +
                              "' -CAfile '" + File("ca.pem") + "' -purpose any -out '" + File("verified") +
                              "'";
        if (!attached)
            command += " -content '" + File("content") + "'";
        return dertest::RunCommand(command);
    }

    static Pki* s_pki;
};

Pki* CDerPkcs7Test::s_pki = nullptr;

// ---- RSASSA-PSS parameters ----

TEST(HelperPkcs11EncodeRsaParamsTest, EncodesHashMgfAndSalt)
{
    struct Case
    {
        const char* oid;
        int32_t rc;
        std::string hex; // expected encoding when rc is 0
    };
    // The lengths for SHA-256 add up as follows: the hash field takes 17 bytes (A0 0F ..), the
    // mask function 30 (A1 1C ..) and the salt 5 (A2 03 02 01 20), together 52 or 0x34. SHA-512
    // differs only in the last byte of the hash identifier and in the salt, 0x40 for 64 bytes.
    // Unknown and empty identifiers are refused.
    const Case cases[] = {
        // RFC 4055 form for SHA-256: hash, MGF1(SHA-256), salt 32.
        {kSha256, kDerOk,
         "30 34 A0 0F 30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00 A1 1C 30 1A 06 09 2A 86 48 86 F7 0D 01 01 "
         "08 30 0D "
         "06 09 60 86 48 01 65 03 04 02 01 05 00 A2 03 02 01 20"},
        {"2.16.840.1.101.3.4.2.3", kDerOk,
         "30 34 A0 0F 30 0D 06 09 60 86 48 01 65 03 04 02 03 05 00 A1 1C 30 1A 06 09 2A 86 48 86 F7 0D 01 01 "
         "08 30 0D "
         "06 09 60 86 48 01 65 03 04 02 03 05 00 A2 03 02 01 40"},
        {"1.3.14.3.2.26", kDerOk, "30 00"}, // SHA-1: every field at its default
        {"1.2.3.4", kDerFailed, ""},
        {"", kDerFailed, ""},
    };
    for (const Case& c : cases)
    {
        uint8_t buffer[64];
        uint64_t length = sizeof(buffer);
        EXPECT_EQ(HelperPkcs11EncodeRsaParams(c.oid, buffer, &length), c.rc) << c.oid;
        if (c.rc == kDerOk)
        {
            EXPECT_EQ(dertest::ToHex(buffer, length), dertest::ToHex(Hex(c.hex))) << c.oid;
        }
    }
    // The SHA-256 encoding needs 54 bytes, 2 of header and 52 of fields. It fits the 64 bytes used
    // above but not these 40, which must give the too-small code and not a general failure.
    uint8_t small[40];
    uint64_t length = sizeof(small);
    EXPECT_EQ(HelperPkcs11EncodeRsaParams(kSha256, small, &length), kDerBufferTooSmall);
}

// ---- SignedData made here, checked by OpenSSL ----

TEST_F(CDerPkcs7Test, OwnSignedDataPassesOpensslVerify)
{
    struct Case
    {
        const char* signer;
        const char* algorithm;
        bool attached;
    };
    // Kept in a named string because the table below stores only its c_str() pointer, which has to
    // stay valid through the loop.
    const std::string pss = std::string("1.2.840.113549.1.1.10,") + kSha256;
    const Case cases[] = {
        {"rsa", kSha256Rsa, true},  {"rsa", kSha256Rsa, false},  {"rsa", pss.c_str(), true},
        {"ec", kEcdsaSha256, true}, {"ec", kEcdsaSha256, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.signer) + " " + c.algorithm + (c.attached ? " attached" : " detached"));
        const Bytes message = MakeSigned(c.signer, c.algorithm, c.attached);
        const dertest::CommandResult result = OpensslVerify(message, c.attached);
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_NE(result.output.find("Verification successful"), std::string::npos) << result.output;
        // The exit status and the message text tell that the signature holds; this comparison
        // tells that the right content was covered. For the attached form the bytes come out of
        // the message, for the detached form from the file given with -content.
        EXPECT_EQ(dertest::ReadFile(File("verified")), Content());
    }
}

TEST_F(CDerPkcs7Test, TamperedSignatureFailsOpensslVerify)
{
    // The fifth byte from the end lies inside the 256-byte RSA signature value. No tag or length
    // changes, so OpenSSL can still parse the message and has to reject it for the signature
    // itself.
    Bytes message = MakeSigned("rsa", kSha256Rsa, true);
    // The signature is the last element of the message.
    message[message.size() - 5] ^= 0x01;
    EXPECT_NE(OpensslVerify(message, true).status, 0);
}

// An ECDSA signature must stand in the message as a SEQUENCE of two integers. The second pass also
// feeds the decoded signature back to SetSignature, which must recognise the DER form and not wrap
// it again.
TEST_F(CDerPkcs7Test, EcdsaSignatureIsDerSequence)
{
    for (bool alreadyDer : {false, true})
    {
        const Bytes message = MakeSigned("ec", kEcdsaSha256, true);
        CDerPkcs7 decoded;
        ASSERT_EQ(decoded.Decode(message.data(), message.size()), kDerOk);
        const CBuffer& signature = decoded.Signature();
        ASSERT_GT(signature.length, 8u);
        EXPECT_EQ(signature.data[0], 0x30);
        // One length byte is enough for P-256: r and s take at most 33 bytes each plus 2 of
        // header, so the contents are at most 70 bytes, below the 128 where the long form starts.
        // With contents of 70 the whole signature is 72 bytes.
        EXPECT_EQ(signature.data[1] + 2u, signature.length);
        const unsigned char* p = signature.data;
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(signature.length));
        EXPECT_NE(sig, nullptr);
        ECDSA_SIG_free(sig);
        if (!alreadyDer)
            continue;
        // A DER signature given to SetSignature is kept as it is.
        CDerPkcs7 again;
        const Bytes der(signature.data, signature.data + signature.length);
        ASSERT_EQ(again.SetSignature(kEcdsaSha256, der.data(), der.size()), kDerOk);
        EXPECT_EQ(Bytes(again.Signature().data, again.Signature().data + again.Signature().length), der);
    }
    // Raw signatures of odd length cannot be r || s.
    CDerPkcs7 odd;
    // A raw signature is split into two halves of equal size, 32 and 32 for P-256, which 63 bytes
    // do not allow. The first byte 11 also differs from the 30 that begins a DER signature.
    const Bytes bad(63, 0x11);
    EXPECT_EQ(odd.SetSignature(kEcdsaSha256, bad.data(), bad.size()), kDerFailed);
}

TEST_F(CDerPkcs7Test, SignedDataLayout)
{
    const Bytes message = MakeSigned("rsa", kSha256Rsa, false);
    CDerPkcs7 decoded;
    ASSERT_EQ(decoded.Decode(message.data(), message.size()), kDerOk);
    EXPECT_STREQ(decoded.ContentTypeText(), kOidPkcs7Data); // of the encapsulated content
    EXPECT_EQ(decoded.Data().length, 0u);                   // detached
    // CMS asks for version 1 when the content is plain data, the signer is named by issuer and
    // serial number, and the certificates are ordinary X.509 ones.
    EXPECT_EQ(decoded.Version().value, 1u);
    EXPECT_STREQ(decoded.DigestAlgorithm().oidText, kSha256);
    EXPECT_STREQ(decoded.SignatureAlgorithm().oidText, kSha256Rsa);
    // MakeSigned gives no parameters, and SetSignature leaves them empty for this algorithm, as
    // SignatureAlgorithmParameters shows. The NULL is therefore added when the message is encoded,
    // as RSA with SHA-256 expects.
    EXPECT_EQ(dertest::ToHex(decoded.SignatureAlgorithm().parameters.data,
                             decoded.SignatureAlgorithm().parameters.length),
              "05 00");
    // Root, intermediate, signer: the signer's certificate is written last.
    ASSERT_EQ(decoded.CertificateCount(), 3u);
    const char* names[] = {"ca", "inter", "rsa"};
    for (uint64_t i = 0; i < 3; ++i)
    {
        const uint8_t* encoding = nullptr;
        uint64_t length = 0;
        decoded.Certificate(i)->GetEncoding(&encoding, &length);
        EXPECT_EQ(Bytes(encoding, encoding + length), s_pki->Der(names[i])) << i;
    }
    // The signer identifier is the signer's issuer and serial number.
    dertest::WriteFile(File("msg.p7s"), message);
    // OpenSSL prints the message so that the signer identifier and the attributes are checked by a
    // decoder other than the one under test.
    const std::string info =
        dertest::MustRun("openssl cms -cmsout -print -inform DER -in '" + File("msg.p7s") + "'");
    const size_t sid = info.find("d.issuerAndSerialNumber:");
    ASSERT_NE(sid, std::string::npos) << info;
    // Both searches start at the signer identifier. Equal positions mean that the first issuer
    // printed after it is the expected one; a plain search could match a later issuer. The serial
    // number is compared in the same way.
    EXPECT_EQ(info.find("issuer: C=SE, O=CMS Test, CN=Intermediate", sid), info.find("issuer:", sid)) << info;
    // 0xA1B2C3D4E5F60718 in decimal.
    EXPECT_EQ(info.find("serialNumber: 11651590505119483672", sid), info.find("serialNumber:", sid)) << info;
    // Exactly contentType, signingTime and messageDigest, in that order.
    const size_t type = info.find("contentType");
    // DER orders the members of a SET by their encodings, which here comes down to their lengths:
    // contentType starts with 30 18, signingTime with 30 1C and messageDigest, with its 32-byte
    // value, with 30 2F.
    const size_t time = info.find("signingTime");
    const size_t digest = info.find("messageDigest");
    EXPECT_TRUE(type != std::string::npos && time != std::string::npos && digest != std::string::npos &&
                type < time && time < digest)
        << info;
    // The host name attribute must be absent unless SetHostName was called; the next test covers
    // the case with a name.
    EXPECT_EQ(info.find("1.2.752.179.11.1"), std::string::npos);
    EXPECT_TRUE(decoded.VerifyAttribute(kOidPkcs9MessageDigest, Sha256(Content()).data(), 32));
    Bytes wrong = Sha256(Content());
    wrong[0] ^= 1;
    // Two different refusals: first an attribute that is present with another value, here one
    // flipped bit, then an attribute type that the message does not contain.
    EXPECT_FALSE(decoded.VerifyAttribute(kOidPkcs9MessageDigest, wrong.data(), 32));
    EXPECT_FALSE(decoded.VerifyAttribute("1.2.3.4", wrong.data(), 32));
}

TEST_F(CDerPkcs7Test, HostInfoAttributeFollowsTheOthers)
{
    const Bytes message = MakeSigned("rsa", kSha256Rsa, true, "localhost");
    // This also leaves "msg.p7s" in place for the print command below, so it has to run first. It
    // shows too that OpenSSL accepts the signature over the additional attribute.
    EXPECT_EQ(OpensslVerify(message, true).status, 0);
    const std::string info =
        dertest::MustRun("openssl cms -cmsout -print -inform DER -in '" + File("msg.p7s") + "'");
    const size_t digest = info.find("messageDigest");
    const size_t host = info.find("1.2.752.179.11.1");
    EXPECT_TRUE(digest != std::string::npos && host != std::string::npos && digest < host) << info;
    EXPECT_NE(info.find("localhost"), std::string::npos) << info;

    // The limit is 255 characters. The same object takes the second name, so a refused name does
    // not make the message unusable.
    CDerPkcs7 tooLong;
    EXPECT_EQ(tooLong.SetHostName(std::string(256, 'h').c_str()), kDerFailed);
    EXPECT_EQ(tooLong.SetHostName(std::string(255, 'h').c_str()), kDerOk);
}

TEST_F(CDerPkcs7Test, SigningTimeText)
{
    // 2024-02-29 13:05:09 UTC.
    CDerPkcs7 message;
    // 1709164800 is midnight of 29 February 2024; the remaining 47109 seconds are 13 hours, 5
    // minutes and 9 seconds. The text is the UTCTime form with a two-digit year, and the leap day
    // checks the calendar arithmetic.
    EXPECT_EQ(message.SetSigningTime(1709211909), kDerOk);
    EXPECT_STREQ(message.SigningTime(), "240229130509Z");
}

TEST_F(CDerPkcs7Test, SignatureAlgorithmParameters)
{
    CDerPkcs7 pss;
    // Four arbitrary bytes will do, because SetSignature does not verify what it is given; for the
    // RSA algorithms here it does not check the length either.
    const uint8_t signature[4] = {1, 2, 3, 4};
    ASSERT_EQ(pss.SetSignature("1.2.840.113549.1.1.10,2.16.840.1.101.3.4.2.1", signature, 4), kDerOk);
    EXPECT_STREQ(pss.SignatureAlgorithm().oidText, kOidRsaPss);
    uint8_t expected[64];
    uint64_t length = sizeof(expected);
    ASSERT_EQ(HelperPkcs11EncodeRsaParams(kSha256, expected, &length), kDerOk);
    // The part after the comma must end up as the encoded PSS parameters, the same bytes that the
    // helper produces for that hash.
    EXPECT_EQ(Bytes(pss.SignatureAlgorithm().parameters.data,
                    pss.SignatureAlgorithm().parameters.data + pss.SignatureAlgorithm().parameters.length),
              Bytes(expected, expected + length));

    CDerPkcs7 plain;
    ASSERT_EQ(plain.SetSignature(kSha256Rsa, signature, 4), kDerOk);
    EXPECT_TRUE(plain.SignatureAlgorithm().parameters.Empty());
    EXPECT_EQ(plain.SetSignature(nullptr, signature, 4), kDerFailed);
    // An algorithm part of 64 characters before the comma must be refused, however valid the hash
    // after it is. The last case is the reverse: a known algorithm with a hash the coder does not
    // know, for which no parameters can be made.
    EXPECT_EQ(plain.SetSignature((std::string(64, '1') + ",2.16.840.1.101.3.4.2.1").c_str(), signature, 4),
              kDerFailed);
    EXPECT_EQ(plain.SetSignature("1.2.840.113549.1.1.10,1.2.3", signature, 4), kDerFailed);
}

// ---- SignedData made by OpenSSL, read here ----

TEST_F(CDerPkcs7Test, ReadsAndVerifiesOpensslSignedData)
{
    dertest::WriteFile(File("content"), Content());
    for (const char* signer : {"rsa", "ec"})
        for (bool attached : {true, false})
        {
            SCOPED_TRACE(std::string(signer) + (attached ? " attached" : " detached"));
            // OpenSSL leaves the content out unless -nodetach is given, so that option alone
            // decides between the two forms. -certfile adds the root and intermediate to the
            // signer's certificate.
            dertest::MustRun("openssl cms -sign -binary -md sha256 -outform DER -in '" + File("content") +
                             "' -signer '" + File(std::string(signer) + ".pem") + "' -inkey '" +
                             File(std::string(signer) + ".key") + "' -certfile '" + File("chain.pem") +
                             "' -out '" + File("openssl.p7s") + "'" + (attached ? " -nodetach" : ""));
            const Bytes bytes = dertest::ReadFile(File("openssl.p7s"));
            CDerPkcs7 message;
            ASSERT_EQ(message.Decode(bytes.data(), bytes.size()), kDerOk);
            if (attached)
            {
                const uint8_t* contents = nullptr;
                uint64_t length = 0;
                // For SignedData, Data() still includes the header of the OCTET STRING, so
                // DerGetValue has to strip it before the content can be compared. A plain data
                // message is different: there Data() is the bare content, as
                // BufferTooSmallAndUnknownType shows.
                ASSERT_EQ(DerGetValue(message.Data().data, message.Data().length, &contents, &length),
                          kDerOk);
                EXPECT_EQ(Bytes(contents, contents + length), Content());
            }
            else
                EXPECT_EQ(message.Data().length, 0u);
            EXPECT_STREQ(message.DigestAlgorithm().oidText, kSha256);
            EXPECT_TRUE(message.VerifyAttribute(kOidPkcs9MessageDigest, Sha256(Content()).data(), 32));
            // OpenSSL lists the signer first.
            ASSERT_GE(message.CertificateCount(), 1u);
            // The signer's certificate is first here but last in messages made by this coder, so
            // its position depends on who wrote the message.
            const uint8_t* encoding = nullptr;
            uint64_t encodingLength = 0;
            message.Certificate(0)->GetEncoding(&encoding, &encodingLength);
            auto key = PublicKey(Bytes(encoding, encoding + encodingLength));
            ASSERT_TRUE(key);
            // A copy is needed because the first byte is replaced: the decoded attributes come as
            // stored, under the implicit tag [0], while the signature was made over the same bytes
            // with the SET tag 31. Length and contents stay the same.
            Bytes attributes(message.SignedAttributes().data,
                             message.SignedAttributes().data + message.SignedAttributes().length);
            ASSERT_FALSE(attributes.empty());
            attributes[0] = 0x31;
            const Bytes signature(message.Signature().data,
                                  message.Signature().data + message.Signature().length);
            EXPECT_TRUE(VerifyWithKey(key.get(), attributes, signature));
            // The counter-check: with one bit of the attributes changed the same key and signature
            // must fail, which shows that the success above really depends on these bytes.
            attributes.back() ^= 1;
            EXPECT_FALSE(VerifyWithKey(key.get(), attributes, signature));
        }
}

TEST_F(CDerPkcs7Test, TwoSignerInfosDecodeTheFirst)
{
    dertest::WriteFile(File("content"), Content());
    dertest::MustRun("openssl cms -sign -binary -nodetach -md sha256 -outform DER -in '" + File("content") +
                     "' -signer '" + File("ec.pem") + "' -inkey '" + File("ec.key") + "' -signer '" +
                     File("rsa.pem") + "' -inkey '" + File("rsa.key") + "' -out '" + File("two.p7s") + "'");
    const Bytes bytes = dertest::ReadFile(File("two.p7s"));
    CDerPkcs7 message;
    ASSERT_EQ(message.Decode(bytes.data(), bytes.size()), kDerOk);
    // OpenSSL sorts the SET: the shorter EC SignerInfo (30 81 ..) comes
    // before the RSA one (30 82 ..).  Its signature verifies with the EC
    // key only.
    Bytes attributes(message.SignedAttributes().data,
                     message.SignedAttributes().data + message.SignedAttributes().length);
    ASSERT_FALSE(attributes.empty());
    attributes[0] = 0x31;
    const Bytes signature(message.Signature().data, message.Signature().data + message.Signature().length);
    EXPECT_TRUE(VerifyWithKey(PublicKey(s_pki->Der("ec")).get(), attributes, signature));
    EXPECT_FALSE(VerifyWithKey(PublicKey(s_pki->Der("rsa")).get(), attributes, signature));
    // The algorithm must come from the same SignerInfo as the signature. An identifier taken from
    // the second record would name RSA here.
    EXPECT_STREQ(message.SignatureAlgorithm().oidText, kEcdsaSha256);
}

// The certificates field is optional in CMS, but Decode insists on it: a SignedData made with
// -nocerts ends with kDerBadEncoding. The trace text is checked as well, since many other kinds of
// damage give the same code.
TEST_F(CDerPkcs7Test, SignedDataWithoutCertificatesFails)
{
    dertest::WriteFile(File("content"), Content());
    dertest::MustRun("openssl cms -sign -binary -nocerts -md sha256 -outform DER -in '" + File("content") +
                     "' -signer '" + File("rsa.pem") + "' -inkey '" + File("rsa.key") + "' -out '" +
                     File("nocerts.p7s") + "'");
    const Bytes bytes = dertest::ReadFile(File("nocerts.p7s"));
    // Must exist before Decode runs, so that it catches the line written during decoding.
    TraceCapture trace;
    CDerPkcs7 message;
    EXPECT_EQ(message.Decode(bytes.data(), bytes.size()), kDerBadEncoding);
    EXPECT_TRUE(trace.Contains("DerPkcs7 - Failed to decode certificates")) << trace.All();
}

// ---- EnvelopedData ----

TEST_F(CDerPkcs7Test, ReadsOpensslEnvelopedDataForRsa)
{
    dertest::WriteFile(File("content"), Content());
    dertest::MustRun("openssl cms -encrypt -binary -aes-256-cbc -outform DER -in '" + File("content") +
                     "' -out '" + File("rsa.p7m") + "' '" + File("rsa.pem") + "' '" + File("ec.pem") + "'");
    const Bytes bytes = dertest::ReadFile(File("rsa.p7m"));
    CDerPkcs7 message;
    ASSERT_EQ(message.Decode(bytes.data(), bytes.size()), kDerOk);
    EXPECT_STREQ(message.ContentTypeText(), kOidPkcs7Data);
    EXPECT_STREQ(message.ContentEncryptionAlgorithm().oidText, kAes256Cbc);
    ASSERT_EQ(message.RecipientCount(), 2u);

    auto cert = certtest::DecodeOk(s_pki->Der("rsa"));
    // The RSA record comes first: rsa.pem is named first on the command line, and in a sorted SET
    // its tag 30 also goes before the A1 of a key-agreement record. Kind 1 is key transport, kind
    // 2 key agreement.
    const DerRecipientInfo* rsa = message.Recipient(0);
    ASSERT_EQ(rsa->kind, 1u);
    EXPECT_STREQ(rsa->keyEncryptionAlgorithm.oidText, kRsaEncryption);
    EXPECT_EQ(Bytes(rsa->issuer.data, rsa->issuer.data + rsa->issuer.length),
              Bytes(cert->Issuer().data, cert->Issuer().data + cert->Issuer().length));
    // The serial number keeps its DER form including the leading 00, so it can be compared byte
    // for byte with the one in a certificate.
    EXPECT_EQ(dertest::ToHex(rsa->serialNumber.data, rsa->serialNumber.length), "00 A1 B2 C3 D4 E5 F6 07 18");

    // The content key with libcrypto, then the content.
    auto key = s_pki->PrivateKey("rsa");
    // No padding is set because PKCS#1 v1.5 is the default for RSA, and this matches the
    // rsaEncryption identifier checked above. cekLength goes in as the capacity and comes back as
    // the key size, 32 for AES-256.
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key.get(), nullptr);
    Bytes cek(512);
    size_t cekLength = cek.size();
    ASSERT_EQ(EVP_PKEY_decrypt_init(context), 1);
    ASSERT_EQ(
        EVP_PKEY_decrypt(context, cek.data(), &cekLength, rsa->encryptedKey.data, rsa->encryptedKey.length),
        1);
    EVP_PKEY_CTX_free(context);
    cek.resize(cekLength);
    ASSERT_EQ(cek.size(), 32u);
    const DerValue& parameters = message.ContentEncryptionAlgorithm().parameters;
    // The parameters are the whole OCTET STRING that holds the IV: 04 10 and then 16 bytes, 18 in
    // all. The IV therefore starts at offset 2.
    ASSERT_EQ(parameters.length, 18u);
    const Bytes iv(parameters.data + 2, parameters.data + 18);
    const Bytes encrypted(message.EncryptedContent().data,
                          message.EncryptedContent().data + message.EncryptedContent().length);
    EXPECT_EQ(Aes256Cbc(false, cek, iv, encrypted), Content());

    const DerRecipientInfo* ec = message.Recipient(1);
    ASSERT_EQ(ec->kind, 2u);
    EXPECT_EQ(ec->version.value, 3u);
    ASSERT_EQ(ec->keyCount, 1u);
    // 10 92 is 4242, the serial number given to the EC certificate in SetUpTestSuite.
    EXPECT_EQ(dertest::ToHex(ec->keys[0].serialNumber.data, ec->keys[0].serialNumber.length), "10 92");
    ASSERT_GT(ec->originator.length, 0u);
    EXPECT_EQ(ec->originator.data[0], 0xA1); // originatorKey
    // rfind with position 0 tests for a prefix. Any member of the AES family is accepted, because
    // the test command leaves the choice of the wrap algorithm to OpenSSL.
    EXPECT_EQ(std::string(ec->keyWrapAlgorithm.oidText).rfind("2.16.840.1.101.3.4.1.", 0), 0u);
    EXPECT_GT(ec->keys[0].encryptedKey.length, 0u);
}

// A key-agreement content key as OpenSSL and RFC 5753 derive it: ECDH,
// then the X9.63 KDF with SHA-1 over ECC-CMS-SharedInfo { wrap algorithm,
// [2] key bits }.
Bytes KeyEncryptionKey(EVP_PKEY* mine, EVP_PKEY* peer, const Bytes& wrapAlgorithm, size_t keyLength)
{
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(mine, nullptr);
    // The first derive call, with a null output, returns the size of the shared secret and the
    // second fills it in; for P-256 that is the 32-byte x coordinate. If the set-up fails z stays
    // empty, and the key that results will not open the message.
    size_t zLength = 0;
    Bytes z;
    if (EVP_PKEY_derive_init(context) == 1 && EVP_PKEY_derive_set_peer(context, peer) == 1 &&
        EVP_PKEY_derive(context, nullptr, &zLength) == 1)
    {
        z.resize(zLength);
        EVP_PKEY_derive(context, z.data(), &zLength);
    }
    EVP_PKEY_CTX_free(context);
    const uint32_t bits = static_cast<uint32_t>(keyLength * 8);
    Bytes info = wrapAlgorithm;
    // The key size in bits as a four-byte big-endian number, inside an OCTET STRING under the
    // explicit tag [2]. For a 16-byte key that is 128 bits: A2 06 04 04 00 00 00 80. The optional
    // entityUInfo is left out, since the record carries no user keying material.
    const Bytes supp = {0xA2,
                        0x06,
                        0x04,
                        0x04,
                        static_cast<uint8_t>(bits >> 24),
                        static_cast<uint8_t>(bits >> 16),
                        static_cast<uint8_t>(bits >> 8),
                        static_cast<uint8_t>(bits)};
    info.insert(info.end(), supp.begin(), supp.end());
    // Puts the SEQUENCE header in front; the size is read before the insertion. With the 13-byte
    // wrap algorithm the contents are 13 + 8 = 21, giving 30 15. The single length byte holds only
    // for contents below 128 bytes.
    info.insert(info.begin(), {0x30, static_cast<uint8_t>(info.size())});
    Bytes input = z;
    // The X9.63 function hashes secret, counter and shared info in that order, with the counter
    // starting at 1. One round of SHA-1 gives 20 bytes, so keyLength may be at most 20; a longer
    // key would need further rounds with counter 2 and up.
    const Bytes counter = {0, 0, 0, 1};
    input.insert(input.end(), counter.begin(), counter.end());
    input.insert(input.end(), info.begin(), info.end());
    Bytes out(20);
    SHA1(input.data(), input.size(), out.data());
    out.resize(keyLength);
    return out;
}

Bytes AesWrap(const Bytes& kek, const Bytes& key)
{
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // libcrypto refuses the wrap ciphers unless this flag is set, and it has to be set before the
    // cipher is initialised. The null IV below selects the standard initial value of the AES key
    // wrap. Wrapping adds 8 bytes, so a 32-byte key becomes 40; failure gives an empty result.
    EVP_CIPHER_CTX_set_flags(context, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    Bytes out(key.size() + 16);
    int a = 0, b = 0;
    const bool ok =
        EVP_EncryptInit_ex(context, EVP_aes_128_wrap(), nullptr, kek.data(), nullptr) == 1 &&
        EVP_EncryptUpdate(context, out.data(), &a, key.data(), static_cast<int>(key.size())) == 1 &&
        EVP_EncryptFinal_ex(context, out.data() + a, &b) == 1;
    EVP_CIPHER_CTX_free(context);
    out.resize(ok ? static_cast<size_t>(a + b) : 0);
    return out;
}

// The message object is given finished ciphertext and wrapped keys, and only puts them into the
// structure. All encryption is done here with libcrypto, so a successful decryption by OpenSSL
// shows that the algorithms, parameters and recipient records fit together.
TEST_F(CDerPkcs7Test, OwnEnvelopedDataOpensWithOpenssl)
{
    const Bytes content = Content();
    Bytes cek(32), iv(16);
    ASSERT_EQ(RAND_bytes(cek.data(), 32), 1);
    ASSERT_EQ(RAND_bytes(iv.data(), 16), 1);
    const Bytes encrypted = Aes256Cbc(true, cek, iv, content);
    // The parameters of AES-CBC are the IV as a complete OCTET STRING, so the header 04 10 has to
    // be supplied together with the 16 bytes.
    const Bytes parameters = dertest::Concat({0x04, 0x10}, iv);

    for (const char* recipient : {"rsa", "ec"})
    {
        SCOPED_TRACE(recipient);
        auto cert = certtest::DecodeOk(s_pki->Der(recipient));
        CDerPkcs7 message;
        ASSERT_EQ(message.SetEnvelopedData(encrypted.data(), encrypted.size(), kAes256Cbc, parameters.data(),
                                           parameters.size()),
                  kDerOk);
        auto publicKey = PublicKey(s_pki->Der(recipient));
        ASSERT_TRUE(publicKey);
        if (std::string(recipient) == "rsa")
        {
            EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(publicKey.get(), nullptr);
            Bytes wrapped(512);
            size_t wrappedLength = wrapped.size();
            ASSERT_EQ(EVP_PKEY_encrypt_init(context), 1);
            ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING), 1);
            ASSERT_EQ(EVP_PKEY_encrypt(context, wrapped.data(), &wrappedLength, cek.data(), cek.size()), 1);
            EVP_PKEY_CTX_free(context);
            wrapped.resize(wrappedLength);
            ASSERT_EQ(
                message.AddKeyTransRecipient(cert.get(), kRsaEncryption, wrapped.data(), wrapped.size()),
                kDerOk);
        }
        else
        {
            // Ephemeral key on the recipient's curve; originator is
            // [1] OriginatorPublicKey { id-ecPublicKey, BIT STRING point }.
            EVP_PKEY* ephemeral = EVP_EC_gen("P-256");
            ASSERT_NE(ephemeral, nullptr);
            // An uncompressed P-256 point: the byte 04 followed by two coordinates of 32 bytes
            // each.
            uint8_t point[65];
            size_t pointLength = 0;
            ASSERT_EQ(EVP_PKEY_get_octet_string_param(ephemeral, "encoded-pub-key", point, sizeof(point),
                                                      &pointLength),
                      1);
            Bytes originator = Hex("30 09 06 07 2A 86 48 CE 3D 02 01");
            // The BIT STRING counts one extra byte for the number of unused bits, which is 0: 65 +
            // 1 = 66, so the header is 03 42 00. Together with the 11 bytes of the algorithm the
            // originator has 79 bytes, and the tag added below becomes A1 4F. The curve is not
            // named because it is that of the recipient's certificate.
            const Bytes bits = dertest::Concat({0x03, static_cast<uint8_t>(pointLength + 1), 0x00},
                                               Bytes(point, point + pointLength));
            originator = dertest::Concat(originator, bits);
            originator.insert(originator.begin(), {0xA1, static_cast<uint8_t>(originator.size())});
            // The wrap algorithm exactly as the record encodes it: an AES key
            // wrap without parameters (RFC 3565), as OpenSSL writes it too.
            const Bytes wrapAlgorithm = Hex("30 0B 06 09 60 86 48 01 65 03 04 01 05");
            const Bytes kek = KeyEncryptionKey(ephemeral, publicKey.get(), wrapAlgorithm, 16);
            // The private half is needed only for the derivation above. The recipient repeats that
            // derivation from the ephemeral public point in the originator field and its own
            // private key.
            EVP_PKEY_free(ephemeral);
            const Bytes wrapped = AesWrap(kek, cek);
            ASSERT_EQ(wrapped.size(), 40u);
            ASSERT_EQ(message.AddKeyAgreeRecipient(cert.get(), originator.data(), originator.size(),
                                                   kEcdhSha1Kdf, kAes128Wrap, wrapped.data(), wrapped.size()),
                      kDerOk);
        }
        const Bytes bytes = Encode(message);
        dertest::WriteFile(File("own.p7m"), bytes);
        const dertest::CommandResult result =
            dertest::RunCommand("openssl cms -decrypt -binary -inform DER -in '" + File("own.p7m") +
                                "' -recip '" + File(std::string(recipient) + ".pem") + "' -inkey '" +
                                File(std::string(recipient) + ".key") + "' -out '" + File("opened") + "'");
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(dertest::ReadFile(File("opened")), content);

        // Read back here: the version and the record.
        CDerPkcs7 decoded;
        ASSERT_EQ(decoded.Decode(bytes.data(), bytes.size()), kDerOk);
        ASSERT_EQ(decoded.RecipientCount(), 1u);
        const DerRecipientInfo* record = decoded.Recipient(0);
        EXPECT_EQ(Bytes(decoded.EncryptedContent().data,
                        decoded.EncryptedContent().data + decoded.EncryptedContent().length),
                  encrypted);
        if (std::string(recipient) == "rsa")
        {
            EXPECT_EQ(decoded.Version().value, 0u);
            EXPECT_EQ(record->kind, 1u);
            EXPECT_EQ(record->version.value, 0u);
            // AddKeyTransRecipient was given no parameters, so the NULL that rsaEncryption
            // requires has been supplied by the coder.
            EXPECT_EQ(dertest::ToHex(record->keyEncryptionAlgorithm.parameters.data,
                                     record->keyEncryptionAlgorithm.parameters.length),
                      "05 00");
        }
        else
        {
            EXPECT_EQ(decoded.Version().value, 3u);
            EXPECT_EQ(record->kind, 2u);
            EXPECT_EQ(record->version.value, 3u);
            EXPECT_STREQ(record->keyAgreementAlgorithm.oidText, kEcdhSha1Kdf);
            EXPECT_STREQ(record->keyWrapAlgorithm.oidText, kAes128Wrap);
            EXPECT_EQ(record->keyCount, 1u);
        }
    }
}

// ---- Damaged and unusual messages ----

// ContentInfo { envelopedData, [0] EnvelopedData { version 0, recipients,
// EncryptedContentInfo { data, AES-256-CBC, encryptedContent } } } around
// the given recipient infos and content element.
Bytes Enveloped(const Bytes& recipients, const Bytes& encryptedContent)
{
    // Builds one element with a definite length: one byte below 0x80, otherwise always 82 and two
    // bytes, which is enough up to 65535. Contents of 128 to 255 bytes thus get a length that is
    // not the shortest, such as 82 00 F6 around the 246-byte key-agreement record below, and
    // Decode has to accept it.
    auto wrap = [](uint8_t tag, const Bytes& contents)
    {
        Bytes out = {tag};
        if (contents.size() < 0x80)
            out.push_back(static_cast<uint8_t>(contents.size()));
        else
        {
            out.push_back(0x82);
            out.push_back(static_cast<uint8_t>(contents.size() >> 8));
            out.push_back(static_cast<uint8_t>(contents.size()));
        }
        out.insert(out.end(), contents.begin(), contents.end());
        return out;
    };
    // The IV has only 4 bytes, not the 16 that AES needs. This does no harm, since these messages
    // are only decoded, never decrypted, and Decode does not check the IV size.
    const Bytes info =
        wrap(0x30, dertest::Concat(Hex("06 09 2A 86 48 86 F7 0D 01 07 01 "
                                       "30 11 06 09 60 86 48 01 65 03 04 01 2A 04 04 01 02 03 04"),
                                   encryptedContent));
    const Bytes enveloped =
        wrap(0x30, dertest::Concat(dertest::Concat(Hex("02 01 00"), wrap(0x31, recipients)), info));
    return wrap(0x30, dertest::Concat(Hex("06 09 2A 86 48 86 F7 0D 01 07 03"), wrap(0xA0, enveloped)));
}

// A key-transport record for issuer CN=x, serial 5.
const char* const kKtri = "30 21 02 01 00 30 11 30 0C 31 0A 30 08 06 03 55 04 03 0C 01 78 02 01 05 "
                          "30 05 06 01 2A 05 00 04 02 AA BB";

TEST(CDerPkcs7Damaged, SegmentedContentAndRecipientForms)
{
    {
        // The content is constructed, with indefinite length (A0 80), and split into two OCTET
        // STRINGs closed by 00 00. Decode has to join the segments, without their headers, into
        // one run of 5 bytes.
        const Bytes message = Enveloped(Hex(kKtri), Hex("A0 80 04 03 AA BB CC 04 02 DD EE 00 00"));
        CDerPkcs7 decoded;
        ASSERT_EQ(decoded.Decode(message.data(), message.size()), kDerOk);
        EXPECT_EQ(dertest::ToHex(decoded.EncryptedContent().data, decoded.EncryptedContent().length),
                  "AA BB CC DD EE");
        ASSERT_EQ(decoded.RecipientCount(), 1u);
        EXPECT_EQ(dertest::ToHex(decoded.Recipient(0)->serialNumber.data,
                                 decoded.Recipient(0)->serialNumber.length),
                  "05");
        EXPECT_EQ(dertest::ToHex(decoded.Recipient(0)->encryptedKey.data,
                                 decoded.Recipient(0)->encryptedKey.length),
                  "AA BB");
    }
    {
        // A key-agreement record with 9 recipient keys keeps 8.
        const std::string rek = "30 15 30 11 30 0C 31 0A 30 08 06 03 55 04 03 0C 01 78 02 01 05 04 00 ";
        std::string keys;
        for (int i = 0; i < 9; ++i)
            keys += rek;
        const Bytes keySeq = dertest::Concat(Hex("30 81 CF"), Hex(keys));
        const Bytes body =
            dertest::Concat(Hex("02 01 03 A0 02 80 00 "
                                "30 18 06 09 2B 81 05 10 86 48 3F 00 02 30 0B 06 09 60 86 48 01 65 03 "
                                "04 01 05"),
                            keySeq);
        ASSERT_EQ(body.size(), 3u + 4u + 26u + 3u + 207u);
        // The body has 243 bytes, F3, so the length needs the form 81 F3. The size check above
        // guards this: a body of 256 bytes or more would not fit the single byte.
        Bytes kari = {0xA1, 0x81, static_cast<uint8_t>(body.size())};
        kari = dertest::Concat(kari, body);
        TraceCapture trace;
        const Bytes message = Enveloped(kari, Hex("80 02 AA BB"));
        CDerPkcs7 decoded;
        ASSERT_EQ(decoded.Decode(message.data(), message.size()), kDerOk) << trace.All();
        ASSERT_EQ(decoded.RecipientCount(), 1u);
        EXPECT_EQ(decoded.Recipient(0)->keyCount, 8u);
        // Eight keys use 184 of the 207 bytes. The ninth is left over and reported as 23 ignored
        // bytes, and the message still decodes.
        EXPECT_TRUE(trace.Contains("DerPkcs7 - 23 bytes ignored at end of info")) << trace.All();
    }
}

TEST(CDerPkcs7Damaged, TableOfBrokenMessages)
{
    struct Case
    {
        const char* name;
        Bytes message;
        int32_t rc;
    };
    const Bytes ktri = Hex(kKtri);
    const Bytes good = Enveloped(ktri, Hex("80 02 AA BB"));
    // Three bytes are removed from the end while all length fields stay as they were, so the outer
    // element claims more than is there.
    Bytes cut = good;
    cut.resize(cut.size() - 3);
    // The outer length says 0x20, 32 bytes, but only 16 follow.
    const Bytes longLength = Hex("30 20 06 09 2A 86 48 86 F7 0D 01 07 01 A0 03 04 01 00");
    // A four-byte length just below 2^32. Adding a header size or an offset to it in 32 bits would
    // wrap round to a small number and pass a bounds check, so the length has to be compared with
    // the bytes that remain.
    Bytes hugeLength = Hex("30 84 FF FF FF F0 06 09 2A 86 48 86 F7 0D 01 07 02");
    // The expected codes follow a pattern: an unexpected tag or form gives kDerBadEncoding, a
    // length beyond the data or a missing element gives kDerBadLength, and a content type without
    // a decoder gives kDerNoAlgorithm. Empty input counts as bad encoding, and its pointer may be
    // null. Recipients named by key identifier and key-encryption-key recipients are valid CMS,
    // but Decode does not support them.
    const Case cases[] = {
        {"empty", Bytes{}, kDerBadEncoding},
        {"not a sequence", Hex("31 03 02 01 00"), kDerBadEncoding},
        {"cut", cut, kDerBadLength},
        {"length beyond data", longLength, kDerBadLength},
        {"huge length", hugeLength, kDerBadLength},
        {"no content", Hex("30 0B 06 09 2A 86 48 86 F7 0D 01 07 02"), kDerBadLength},
        {"unknown type", Hex("30 10 06 09 2A 86 48 86 F7 0D 01 07 06 A0 03 04 01 00"), kDerNoAlgorithm},
        {"content not [0]", Hex("30 10 06 09 2A 86 48 86 F7 0D 01 07 01 A1 03 04 01 00"), kDerBadEncoding},
        {"data not octet string", Hex("30 10 06 09 2A 86 48 86 F7 0D 01 07 01 A0 03 05 01 00"),
         kDerBadEncoding},
        {"kek recipient", Enveloped(Hex("A2 03 02 01 04"), Hex("80 02 AA BB")), kDerBadEncoding},
        {"ski recipient",
         Enveloped(Hex("30 11 02 01 02 80 01 01 30 05 06 01 2A 05 00 04 02 AA BB"), Hex("80 02 AA BB")),
         kDerBadEncoding},
        {"segment not octet string", Enveloped(ktri, Hex("A0 04 05 02 AA BB")), kDerBadEncoding},
        {"segment too long", Enveloped(ktri, Hex("A0 04 04 05 AA BB")), kDerBadLength},
        {"version too long", Hex("30 14 06 09 2A 86 48 86 F7 0D 01 07 02 A0 07 30 05 02 03 01 00 00"),
         kDerBadEncoding},
        {"signed data truncated", Hex("30 12 06 09 2A 86 48 86 F7 0D 01 07 02 A0 05 30 03 02 01 01"),
         kDerBadLength},
    };
    for (const Case& c : cases)
    {
        CDerPkcs7 decoded;
        EXPECT_EQ(decoded.Decode(c.message.data(), c.message.size()), c.rc) << c.name;
    }
    CDerPkcs7 decoded;
    // The undamaged base message must decode; otherwise the rows built from the same parts could
    // fail for a reason other than their own damage.
    EXPECT_EQ(decoded.Decode(good.data(), good.size()), kDerOk);
}

TEST_F(CDerPkcs7Test, DamagedSignedDataFromOpenssl)
{
    // Every cut and every single-byte change of a real message ends with a
    // code (the sanitizer build watches the reads).
    dertest::WriteFile(File("content"), Content());
    dertest::MustRun("openssl cms -sign -binary -nodetach -md sha256 -outform DER -in '" + File("content") +
                     "' -signer '" + File("ec.pem") + "' -inkey '" + File("ec.key") + "' -out '" +
                     File("d.p7s") + "'");
    const Bytes original = dertest::ReadFile(File("d.p7s"));
    // Cuts are sampled at every seventh length, starting with the empty message. No proper prefix
    // may decode, since the outer element is then incomplete.
    for (size_t cut = 0; cut < original.size(); cut += 7)
    {
        Bytes part(original.begin(), original.begin() + static_cast<long>(cut));
        CDerPkcs7 message;
        EXPECT_NE(message.Decode(part.data(), part.size()), kDerOk) << cut;
    }
    for (size_t at = 0; at < original.size(); at += 3)
    {
        Bytes changed = original;
        // Flipping the top bit hits the structure hard: a tag changes its class, as 30 becomes B0,
        // and a short length turns into a long form, as 09 becomes 89, which announces nine length
        // bytes. Every third position is tried.
        changed[at] ^= 0x80;
        CDerPkcs7 message;
        const int32_t rc = message.Decode(changed.data(), changed.size());
        // Success is allowed, because a change inside a value such as the signature leaves the
        // structure intact and Decode does not verify it. Otherwise the result must be negative
        // and not below kDerNoAlgorithm, the lowest code accepted here.
        EXPECT_TRUE(rc == kDerOk || (rc < 0 && rc >= kDerNoAlgorithm)) << at << " " << rc;
    }
}

TEST(CDerPkcs7Encode, BufferTooSmallAndUnknownType)
{
    CDerPkcs7 message;
    // 300 bytes do not fit a one-byte length, so the nested headers need the longer length form.
    const Bytes content(300, 0x5A);
    ASSERT_EQ(message.SetData(content.data(), content.size(), kOidPkcs7Data), kDerOk);
    Bytes out(1000);
    uint64_t length = out.size();
    ASSERT_EQ(message.Encode(out.data(), &length), kDerOk);
    CDerPkcs7 back;
    ASSERT_EQ(back.Decode(out.data(), length), kDerOk);
    EXPECT_EQ(Bytes(back.Data().data, back.Data().data + back.Data().length), content);
    // The capacities cover no room at all, too little for the headers, exactly the content without
    // its headers, and one byte less than needed. Each call gets its own copy because Encode
    // writes to the length, and the loop also shows that a message can be encoded repeatedly.
    for (uint64_t capacity : {uint64_t{0}, uint64_t{10}, uint64_t{300}, length - 1})
    {
        uint64_t small = capacity;
        EXPECT_EQ(message.Encode(out.data(), &small), kDerBufferTooSmall) << capacity;
    }
    CDerPkcs7 unknown;
    // SetData does not check the content type; an unsupported one is refused only by Encode. The
    // length is reset first because the earlier call replaced the capacity with the encoded size.
    ASSERT_EQ(unknown.SetData(content.data(), content.size(), "1.2.840.113549.1.7.6"), kDerOk);
    length = out.size();
    EXPECT_EQ(unknown.Encode(out.data(), &length), kDerNoAlgorithm);
}

} // namespace
