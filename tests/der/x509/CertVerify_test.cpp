// Certificate signatures: certificates that `openssl x509 -req` signed
// with RSA and ECDSA under every supported digest verify with the issuer's
// key and fail with any other key or any changed byte; certificates built
// and encoded here (signed through libcrypto, ECDSA values formatted here)
// are accepted by `openssl x509` and `openssl verify`.
#include "der/asn1/CDerKeyPair.h"
#include "der/x509/CDerCert.h"
#include "der/x509/CertTestSupport.h"
#include "der/x509/CertVerify.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <cstring>

using namespace dertest;
using namespace certtest;

namespace
{

// Checks signature verification, ECDSA signature formatting, in-memory certificate building and
// expiry against what the `openssl` tool and libcrypto produce. The fixture keeps one Pki for the
// whole suite, so the issuer keys and CA certificates are made once and then looked up by name.
// Some tests let openssl sign and verify the result here; the chain test goes the other way, with
// Build assembling and signing a certificate that openssl must then accept. A leaf key or
// certificate made inside a test lands in the same shared store, so its name must not clash with
// one that another test relies on.
class CertVerifyTest : public ::testing::Test
{
protected:
    // Runs once, before the first test of the suite. Each key is made before the CA certificate of
    // the same name. "leafkey" and "rsakey" get no certificate here, because the chain test uses
    // them only as subject keys.
    static void SetUpTestSuite()
    {
        s_pki = new Pki();
        s_pki->MakeKey("rsaca", "rsa:2048");
        s_pki->MakeCa("rsaca", "/CN=RSA CA");
        s_pki->MakeKey("ecca", "P-384");
        s_pki->MakeCa("ecca", "/CN=EC CA", "sha384");
        s_pki->MakeKey("p521", "P-521");
        s_pki->MakeCa("p521", "/CN=P-521 CA", "sha512");
        s_pki->MakeKey("leafkey", "P-256");
        s_pki->MakeKey("rsakey", "rsa:1024");
    }
    static void TearDownTestSuite()
    {
        delete s_pki;
        s_pki = nullptr;
    }
    static Pki* s_pki;
};

Pki* CertVerifyTest::s_pki = nullptr;

TEST_F(CertVerifyTest, OpenSslSignaturesVerifyWithTheIssuerOnly)
{
    struct Signed
    {
        std::string ca;
        std::string digest;
    };
    // RSA and P-384 issuers are paired with all five digests. This includes digests shorter and
    // longer than the P-384 order, which ECDSA has to use whole or cut down to the order's length.
    const std::vector<Signed> table = {{"rsaca", "sha1"},   {"rsaca", "sha224"}, {"rsaca", "sha256"},
                                       {"rsaca", "sha384"}, {"rsaca", "sha512"}, {"ecca", "sha1"},
                                       {"ecca", "sha224"},  {"ecca", "sha256"},  {"ecca", "sha384"},
                                       {"ecca", "sha512"},  {"p521", "sha256"},  {"p521", "sha512"}};
    auto rsaCa = DecodeOk(s_pki->Der("rsaca"));
    auto ecCa = DecodeOk(s_pki->Der("ecca"));
    auto p521Ca = DecodeOk(s_pki->Der("p521"));
    // The self-signed roots must verify first; otherwise a failure further down could come from
    // the issuer and not from the leaf.
    EXPECT_EQ(DerCertVerifySignature(*rsaCa, *rsaCa), kDerOk);
    EXPECT_EQ(DerCertVerifySignature(*ecCa, *ecCa), kDerOk);
    EXPECT_EQ(DerCertVerifySignature(*p521Ca, *p521Ca), kDerOk);
    for (const Signed& s : table)
    {
        const std::string name = "leaf-" + s.ca + "-" + s.digest;
        SCOPED_TRACE(name);
        s_pki->MakeKey(name, "P-256");
        s_pki->MakeLeaf(name, "/CN=" + name, s.ca, "", "0x05", s.digest);
        const Bytes der = s_pki->Der(name);
        auto leaf = DecodeOk(der);
        CDerCert& issuer = s.ca == "rsaca" ? *rsaCa : s.ca == "ecca" ? *ecCa : *p521Ca;
        // The wrong issuer is of the other key type: the EC root for RSA-signed leaves and the RSA
        // root for ECDSA-signed ones. A key that does not suit the algorithm must therefore end in
        // kDerFailed too.
        CDerCert& other = s.ca == "rsaca" ? *ecCa : *rsaCa;
        EXPECT_EQ(DerCertVerifySignature(*leaf, issuer), kDerOk);
        EXPECT_EQ(DerCertVerifySignature(*leaf, other), kDerFailed);
        // The leaf's own P-256 key did not sign it. For the leaves of the EC issuers this is the
        // wrong-key case in which the key type still fits the signature.
        EXPECT_EQ(DerCertVerifySignature(*leaf, *leaf), kDerFailed);

        // One changed byte in the signed part (the CN) and in the signature.
        const std::vector<ParsedElement> rows = Asn1Parse(s_pki->File(name + ".der"));
        Bytes changed = der;
        // Skipping headerLength bytes leaves tag and length alone, so the copy still decodes and
        // only the text differs: the subject's "leaf-..." becomes "meaf-...", since 0x6C ^ 0x01 is
        // 0x6D. Any other UTF8STRING, such as one in the issuer name, is changed the same way.
        for (const ParsedElement& row : rows)
            if (row.type == "UTF8STRING")
                changed[row.offset + row.headerLength] ^= 0x01;
        auto tampered = DecodeOk(changed);
        EXPECT_EQ(DerCertVerifySignature(*tampered, issuer), kDerFailed);
        changed = der;
        // The signature is the last element of a certificate, so the third byte from the end lies
        // in its value. For ECDSA that is the tail of s, far from the INTEGER headers, which is
        // why kDerFailed is expected and not kDerBadEncoding.
        changed[der.size() - 3] ^= 0x40;
        auto badSignature = DecodeOk(changed);
        EXPECT_EQ(DerCertVerifySignature(*badSignature, issuer), kDerFailed);
    }
}

TEST_F(CertVerifyTest, EcdsaSignaturesMustBeMinimalDer)
{
    s_pki->MakeKey("minimal", "P-256");
    s_pki->MakeLeaf("minimal", "/CN=minimal", "ecca", "", "0x06", "sha384");
    auto leaf = DecodeOk(s_pki->Der("minimal"));
    auto ca = DecodeOk(s_pki->Der("ecca"));
    Bytes info(4096);
    // The length argument is in and out: capacity before the call, bytes written after it. The
    // buffer is cut to that length, because a single extra byte in the signed data would break
    // verification.
    uint64_t infoLength = info.size();
    ASSERT_EQ(leaf->GetInfoEncoding(info.data(), &infoLength), kDerOk);
    info.resize(infoLength);
    Bytes signature(512);
    uint64_t signatureLength = signature.size();
    ASSERT_EQ(leaf->GetSignature(nullptr, 0, nullptr, nullptr, signature.data(), &signatureLength), kDerOk);
    signature.resize(signatureLength);
    const DerValue& spki = ca->PublicKeyInfo();
    const char* oid = "1.2.840.10045.4.3.3";
    // The untouched signature has to pass with this OID and key, so that the refusals below can
    // only come from the changed form.
    ASSERT_EQ(DerVerifySignature(oid, info.data(), info.size(), signature.data(), signature.size(), spki.data,
                                 spki.length),
              kDerOk);

    // r and s again, in forms that are no DER: a needless zero byte, r || s
    // raw, a negative r, a byte behind the SEQUENCE.
    const unsigned char* p = signature.data();
    // d2i_ECDSA_SIG moves the pointer it is given past the bytes it has read, hence the separate
    // p.
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(signature.size()));
    ASSERT_NE(sig, nullptr);
    Bytes r(48), s(48);
    // The get0 calls lend pointers owned by sig, so both values are copied out before it is freed.
    // Padding to 48 bytes, the size of a P-384 value, keeps leading zeros and makes r || s a fixed
    // 96 bytes.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), r.data(), 48);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), s.data(), 48);
    ECDSA_SIG_free(sig);
    // Writes v as a DER INTEGER. Leading zeros go as long as the next byte has its top bit clear,
    // and one zero is put in front if the value would otherwise read as negative: 00 00 7F becomes
    // 02 01 7F, while 00 80 stays 02 02 00 80. extraZero then adds the one byte that makes the
    // form non-minimal.
    auto integer = [](Bytes v, bool extraZero)
    {
        while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80))
            v.erase(v.begin());
        if (v[0] & 0x80)
            v.insert(v.begin(), 0);
        if (extraZero)
            v.insert(v.begin(), 0);
        return Concat(Bytes{0x02, static_cast<uint8_t>(v.size())}, v);
    };
    // A one-byte length is enough: two INTEGERs of at most 2 + 50 bytes make 104, below the 128
    // where DER needs the long form.
    auto sequence = [](const Bytes& contents) {
        return Concat(Bytes{0x30, static_cast<uint8_t>(contents.size())}, contents);
    };
    // Byte 2 is the first content byte after tag and length. With a sign byte, 02 31 00 9A ...
    // turns into 02 30 9A ...; without one, 02 30 5A 3C ... turns into 02 2F BC .... Either way
    // the length is correct again and the top bit is set, so the sign is what is wrong with r.
    Bytes negative = integer(r, false);
    negative.erase(negative.begin() + 2); // drops the sign byte or makes the value shorter
    negative[1] = static_cast<uint8_t>(negative.size() - 2);
    negative[2] |= 0x80;
    struct Form
    {
        std::string what;
        Bytes signature;
        int32_t code;
    };
    // The first entry is the control: the lambdas must rebuild an acceptable signature, or the
    // refusals after it would prove nothing. The others expect kDerBadEncoding, which sets a
    // malformed signature apart from a well-formed one that does not match.
    const std::vector<Form> forms = {
        {"own DER form", sequence(Concat(integer(r, false), integer(s, false))), kDerOk},
        {"needless zero byte", sequence(Concat(integer(r, true), integer(s, true))), kDerBadEncoding},
        {"raw r || s", Concat(r, s), kDerBadEncoding},
        {"negative r", sequence(Concat(negative, integer(s, false))), kDerBadEncoding},
        {"byte after the SEQUENCE", Concat(sequence(Concat(integer(r, false), integer(s, false))), Bytes{0}),
         kDerBadEncoding},
        {"s missing", sequence(integer(r, false)), kDerBadEncoding},
        {"empty", Bytes{0x30, 0x00}, kDerBadEncoding},
    };
    for (const Form& f : forms)
    {
        SCOPED_TRACE(f.what);
        EXPECT_EQ(DerVerifySignature(oid, info.data(), info.size(), f.signature.data(), f.signature.size(),
                                     spki.data, spki.length),
                  f.code);
    }
    // Data, signature and key are still the valid ones and only the OID differs, so an algorithm
    // that is not supported has its own result code.
    EXPECT_EQ(DerVerifySignature("1.2.840.113549.1.1.10", info.data(), info.size(), signature.data(),
                                 signature.size(), spki.data, spki.length),
              kDerNoAlgorithm);
}

TEST_F(CertVerifyTest, FormatEcdsaSignatureWritesWhatOpenSslWrites)
{
    // Halves with top bits set or clear and with leading zero bytes.
    const std::vector<std::pair<std::string, std::string>> halves = {
        {"80", "10"},     {"10", "80"}, {"00", "7F"}, {"0080", "00FF"},
        {"0000", "0001"}, {"FF", "FF"}, {"01", "00"}};
    // The sizes are those of one half for P-256, P-384 and P-521. At 66 bytes the two INTEGERs
    // take at least 136 bytes together unless leading zeros drop out, so the SEQUENCE needs the
    // two-byte length form.
    for (size_t size : {32u, 48u, 66u})
        for (const auto& [rHead, sHead] : halves)
        {
            SCOPED_TRACE(std::to_string(size) + " " + rHead + " " + sHead);
            Bytes r = Hex(rHead), s = Hex(sHead);
            // The filler depends on the position, so swapped or shifted bytes show up. After head
            // "0000" the next byte is 2 * 37 + 5 = 0x4F, top bit clear, so both zeros must go; in
            // "0080" the zero must stay as sign byte.
            while (r.size() < size)
                r.push_back(static_cast<uint8_t>(r.size() * 37 + 5));
            while (s.size() < size)
                s.push_back(static_cast<uint8_t>(s.size() * 11 + 3));
            Bytes value = Concat(r, s);
            // The signature grows in place: length counts the bytes used and value.size() is the
            // capacity. The worst case, FF and FF at 66 bytes, adds 3 bytes for the SEQUENCE
            // header and 3 for each INTEGER, 9 in all, within the 12 spare ones.
            value.resize(2 * size + 12);
            uint64_t length = 2 * size;
            CDerCert cert;
            ASSERT_EQ(cert.FormatEcdsaSignature("1.2.840.10045.4.3.2", value.data(), &length, value.size()),
                      kDerOk);
            value.resize(length);

            ECDSA_SIG* sig = ECDSA_SIG_new();
            // ECDSA_SIG_set0 takes over both numbers, so ECDSA_SIG_free releases them as well.
            ECDSA_SIG_set0(sig, BN_bin2bn(r.data(), static_cast<int>(size), nullptr),
                           BN_bin2bn(s.data(), static_cast<int>(size), nullptr));
            unsigned char* der = nullptr;
            const int derLength = i2d_ECDSA_SIG(sig, &der);
            EXPECT_EQ(ToHex(value), ToHex(Bytes(der, der + derLength)));
            OPENSSL_free(der);
            ECDSA_SIG_free(sig);
        }
    Bytes raw = Hex("80 01 02 03 10 01 02 03");
    uint64_t length = raw.size();
    CDerCert cert;
    // With an RSA OID the bytes stay as they are and the call succeeds, which lets Build call it
    // for every algorithm.
    EXPECT_EQ(cert.FormatEcdsaSignature("1.2.840.113549.1.1.11", raw.data(), &length, raw.size()), kDerOk);
    EXPECT_EQ(ToHex(raw), "80 01 02 03 10 01 02 03");
    // Halves 80010203 and 10010203 need 2 + 7 + 6 = 15 bytes as DER, but the buffer holds 8.
    EXPECT_EQ(cert.FormatEcdsaSignature("1.2.840.10045.4.3.2", raw.data(), &length, raw.size()),
              kDerBufferTooSmall);
}

// A certificate built in memory, signed by `signer` (its key and name).
Bytes Build(Pki& pki, const std::string& subjectText, const std::string& issuerText,
            const std::string& keyName, const std::string& signer, const char* oid, const EVP_MD* digest,
            bool ca)
{
    MustRun("openssl pkey -in '" + pki.File(keyName + ".key") + "' -pubout -outform DER -out '" +
            pki.File(keyName + ".spki") + "'");
    const Bytes spki = ReadFile(pki.File(keyName + ".spki"));
    CDerCert cert;
    // Versions count from zero, so 2 means v3, the version that allows extensions.
    EXPECT_EQ(cert.SetVersion(2), kDerOk);
    // The first byte has its top bit set. The number must still come out positive, and the chain
    // test checks this by looking for serial=9A0102 in what openssl prints.
    const uint8_t serial[] = {0x9A, 0x01, 0x02};
    EXPECT_EQ(cert.SetSerialNumber(serial, sizeof(serial)), kDerOk);
    EXPECT_EQ(cert.SetName(true, subjectText.c_str()), kDerOk);
    EXPECT_EQ(cert.SetName(false, issuerText.c_str()), kDerOk);
    EXPECT_EQ(cert.SetValidity("200101000000Z", "491231235959Z"), kDerOk);
    EXPECT_EQ(cert.SetPublicKeyInfo(spki.data(), spki.size()), kDerOk);
    // Extension values are handed over with their OCTET STRING header: 04 05 wraps five bytes, 04
    // 02 wraps two.
    const Bytes basic = ca ? Hex("04 05 30 03 01 01 FF") : Hex("04 02 30 00");
    EXPECT_EQ(cert.SetExtension(kOidBasicConstraints, basic.data(), basic.size()), kDerOk);
    const Bytes usage = ca ? Hex("04 04 03 02 01 06") : Hex("04 04 03 02 07 80");
    EXPECT_EQ(cert.SetExtension(kOidKeyUsage, usage.data(), usage.size()), kDerOk);
    // Three nested lengths depend on the 14-character address: 0E for the text, 10 for it with its
    // header, 12 for the SEQUENCE around that. A different address means changing all three.
    Bytes san = Concat(Hex("04 12 30 10 81 0E"),
                       Bytes{'m', 'e', '@', 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'o', 'r', 'g'});
    EXPECT_EQ(cert.SetExtension(kOidSubjectAltName, san.data(), san.size()), kDerOk);

    Bytes info(4096);
    uint64_t infoLength = info.size();
    EXPECT_EQ(cert.GetInfoEncoding(info.data(), &infoLength), kDerNoAlgorithm); // no algorithm named yet
    // The signed part contains the algorithm, so the OID has to be set before the bytes to sign
    // can be fetched. The signature itself is still empty at this point.
    EXPECT_EQ(cert.SetSignature(oid, nullptr, 0), kDerOk);
    infoLength = info.size();
    EXPECT_EQ(cert.GetInfoEncoding(info.data(), &infoLength), kDerOk);
    info.resize(infoLength);
    // The signer's key signs, not the subject's; the two are the same only for the self-signed CA.
    auto key = pki.PrivateKey(signer);
    Bytes signature = Sign(key.get(), digest, info);
    EXPECT_FALSE(signature.empty());
    uint64_t length = signature.size();
    signature.resize(length + 12);
    EXPECT_EQ(cert.FormatEcdsaSignature(oid, signature.data(), &length, signature.size()), kDerOk);
    // The OID must be the one set before signing, or the signed part would differ from what the
    // signature covers.
    EXPECT_EQ(cert.SetSignature(oid, signature.data(), length), kDerOk);
    Bytes out(4096);
    length = out.size();
    EXPECT_EQ(cert.Encode(out.data(), &length), kDerOk);
    out.resize(length);
    return out;
}

TEST_F(CertVerifyTest, BuiltCertificatesPassOpenSslVerify)
{
    struct Chain
    {
        std::string caKey;
        const char* caOid;
        const EVP_MD* caDigest;
        std::string leafKey;
    };
    // Every leaf has a key of another type or curve than its issuer, so verifying with the wrong
    // certificate's key cannot pass unnoticed. OID and digest of a row must belong together.
    const std::vector<Chain> chains = {{"rsaca", "1.2.840.113549.1.1.11", EVP_sha256(), "leafkey"},
                                       {"ecca", "1.2.840.10045.4.3.3", EVP_sha384(), "rsakey"},
                                       {"p521", "1.2.840.10045.4.3.4", EVP_sha512(), "leafkey"}};
    for (const Chain& c : chains)
    {
        SCOPED_TRACE(c.caKey);
        const std::string caName = "C=SE,O=Built CA " + c.caKey + ",CN=Root";
        const Bytes ca = Build(*s_pki, caName, caName, c.caKey, c.caKey, c.caOid, c.caDigest, true);
        const Bytes leaf = Build(*s_pki, "C=DE,O=Zoë Straße,CN=Leaf+serialNumber=77", caName, c.leafKey,
                                 c.caKey, c.caOid, c.caDigest, false);
        WriteFile(s_pki->File("built-ca.der"), ca);
        WriteFile(s_pki->File("built-leaf.der"), leaf);
        // openssl verify reads PEM here. The file names are the same for each chain, so every pass
        // overwrites the files of the one before.
        MustRun("openssl x509 -inform DER -in '" + s_pki->File("built-ca.der") + "' -out '" +
                s_pki->File("built-ca.pem") + "'");
        MustRun("openssl x509 -inform DER -in '" + s_pki->File("built-leaf.der") + "' -out '" +
                s_pki->File("built-leaf.pem") + "'");
        const std::string verified = MustRun("openssl verify -CAfile '" + s_pki->File("built-ca.pem") +
                                             "' '" + s_pki->File("built-leaf.pem") + "'");
        EXPECT_NE(verified.find(": OK"), std::string::npos) << verified;
        // These name options print dotted OIDs with the same separators as SubjectText, so the
        // subject expected here is the very text that the decoded leaf must return below.
        const std::string shown = MustRun("openssl x509 -in '" + s_pki->File("built-leaf.pem") +
                                          "' -noout -subject -serial -ext subjectAltName -nameopt "
                                          "sep_comma_plus_space,oid,utf8");
        EXPECT_NE(shown.find("subject=2.5.4.6=DE, 2.5.4.10=Zoë Straße, 2.5.4.3=Leaf + 2.5.4.5=77"),
                  std::string::npos)
            << shown;
        EXPECT_NE(shown.find("serial=9A0102"), std::string::npos) << shown;
        EXPECT_NE(shown.find("email:me@example.org"), std::string::npos) << shown;

        auto caCert = DecodeOk(ca);
        auto leafCert = DecodeOk(leaf);
        EXPECT_EQ(DerCertVerifySignature(*leafCert, *caCert), kDerOk);
        EXPECT_EQ(DerCertVerifySignature(*caCert, *caCert), kDerOk);
        EXPECT_TRUE(caCert->IsRootCa());
        EXPECT_FALSE(leafCert->IsCa(false));
        EXPECT_FALSE(leafCert->IsExpired());
        EXPECT_STREQ(leafCert->SubjectText(), "2.5.4.6=DE, 2.5.4.10=Zoë Straße, 2.5.4.3=Leaf + 2.5.4.5=77");
        uint8_t usage = 0;
        EXPECT_EQ(leafCert->GetKeyUsage(&usage), kDerOk);
        EXPECT_EQ(usage, 0x80);
    }
}

TEST_F(CertVerifyTest, ExpiryComparesTheWholeDate)
{
    struct Validity
    {
        std::string notAfter;
        bool expired;
    };
    // UTCTime years 50 to 99 are 1950 to 1999.
    const std::vector<Validity> table = {{"491231235959Z", false}, {"991231235959Z", true},
                                         {"500101000000Z", true},  {"000101000000Z", true},
                                         {"200101000000Z", true},  {"not a time", false}};
    // The expected values hold while the clock is between 2020 and the end of 2049.
    // "991231235959Z" catches a comparison of two-digit years, where 99 would look later than
    // today, and a time that cannot be read counts as not expired.
    for (const Validity& v : table)
    {
        SCOPED_TRACE(v.notAfter);
        CDerCert cert;
        cert.SetVersion(2);
        cert.SetName(true, "CN=t");
        cert.SetName(false, "CN=t");
        cert.SetValidity("000101000000Z", v.notAfter.c_str());
        // Two arbitrary bytes serve as signature. Encode and Decode do not verify it, and expiry
        // is read from the decoded certificate, not from the one that was filled in.
        cert.SetSignature("1.2.840.113549.1.1.11", Hex("01 02").data(), 2);
        Bytes out(2048);
        uint64_t length = out.size();
        ASSERT_EQ(cert.Encode(out.data(), &length), kDerOk);
        CDerCert again;
        ASSERT_EQ(again.Decode(out.data(), length), kDerOk);
        EXPECT_EQ(again.IsExpired(), v.expired);
    }
    // A GeneralizedTime notAfter beyond 2049, as openssl writes it.
    s_pki->MakeKey("long", "P-256");
    // 12000 days are almost 33 years, so from 2020 on the end falls after 2049, where X.509
    // requires GeneralizedTime.
    MustRun("openssl req -x509 -key '" + s_pki->File("long.key") +
            "' -subj /CN=long -days 12000 -outform DER -out '" + s_pki->File("long.der") + "'");
    auto cert = DecodeOk(s_pki->Der("long"));
    char before[32], after[32];
    ASSERT_EQ(cert->GetValidity(before, sizeof(before), after, sizeof(after)), 1);
    // A four-digit year gives YYYYMMDDHHMMSSZ, 15 characters against 13 for UTCTime. With the
    // terminator it needs 16 bytes, so a size of 15 must be refused.
    EXPECT_EQ(std::strlen(after), 15u);
    EXPECT_FALSE(cert->IsExpired());
    EXPECT_EQ(cert->GetValidity(before, sizeof(before), after, 15), 0);
}

} // namespace
