// The certificate coder against certificates made by `openssl req -x509`
// and `openssl x509 -req` (RSA and EC keys, with and without extensions, a
// UTF-8 subject with a multi-valued RDN): every field reads as `openssl
// x509` prints it, decoded certificates encode back byte for byte, and
// damaged certificates fail with the coder's codes.
#include "der/asn1/CDerKeyPair.h"
#include "der/x509/CDerCert.h"
#include "der/x509/CertTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <sstream>

using namespace dertest;
using namespace certtest;

namespace
{

// Makes openssl print attribute types as dotted OIDs and separate names with ", " and " + ", so
// its lines can be compared directly with what GetNameText returns.
constexpr const char* kNameOptions = "-nameopt sep_comma_plus_space,oid,utf8";
// Config lines for the two leaf certificates with extensions. The tests rely on their content:
// keyUsage is critical and sets 0x80 and 0x20, and the alternative name carries both a mail
// address and an otherName, which GetEmail returns through different flags.
constexpr const char* kLeafExtensions = "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                        "extendedKeyUsage=clientAuth,1.3.6.1.4.1.311.20.2.2\n"
                                        "subjectAltName=email:user@example.com,"
                                        "otherName:1.3.6.1.4.1.311.20.2.3;UTF8:user@corp.example\n"
                                        "subjectKeyIdentifier=hash\n"
                                        "authorityKeyIdentifier=keyid\n"
                                        "basicConstraints=CA:FALSE\n";

// What is expected of one generated certificate. A new entry in Cases() also needs its key and
// certificate made in SetUpTestSuite under the same name.
struct CertCase
{
    std::string name;
    bool ec;            // EC key in the certificate
    bool extensions;    // made with the leaf extensions
    // Follows the issuer's key and digest, not the certificate's own key: ecleaf holds an EC key
    // but is signed by the RSA CA.
    std::string sigOid; // signature algorithm the issuer used
};

// Shares one set of generated keys and certificates between the tests of the suite. A test may add
// further names, but changing an existing one would alter what later tests read.
class CertDecodeTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The order below matters: a key must exist before its certificate, and a CA before the
        // leaves it signs, because MakeLeaf reads the CA's .pem and .key files.
        s_pki = new Pki();
        s_pki->MakeKey("rsaca", "rsa:2048");
        s_pki->MakeCa("rsaca", "/C=SE/O=Example Org/CN=Test CA");
        s_pki->MakeKey("ecca", "P-384");
        s_pki->MakeCa("ecca", "/C=SE/O=Example Org/OU=EC/CN=EC Test CA", "sha384");
        s_pki->MakeKey("ecleaf", "P-256");
        s_pki->MakeLeaf("ecleaf", "/C=DE/O=Müller GmbH/CN=Jörg Test+serialNumber=1234", "rsaca",
                        kLeafExtensions, "0x1234ABCD");
        s_pki->MakeKey("rsaleaf", "rsa:1024");
        // The serial's top byte is 0xFF, so the DER INTEGER needs a leading 00 to stay positive.
        // That exercises the difference between contents and number in the serial check. The
        // subject also has its own e-mail address, next to the one in the extensions.
        s_pki->MakeLeaf("rsaleaf", "/CN=RSA User/O=Example Org/emailAddress=rsa@example.com", "ecca",
                        kLeafExtensions, "0x00FF00112233", "sha512");
        s_pki->MakeKey("plain", "P-256");
        s_pki->MakeLeaf("plain", "/CN=Plain v1", "rsaca", "", "0x0A");
    }
    static void TearDownTestSuite()
    {
        delete s_pki;
        s_pki = nullptr;
    }

    static std::vector<CertCase> Cases()
    {
        return {{"rsaca", false, false, "1.2.840.113549.1.1.11"},
                {"ecca", true, false, "1.2.840.10045.4.3.3"},
                {"ecleaf", true, true, "1.2.840.113549.1.1.11"},
                {"rsaleaf", false, true, "1.2.840.10045.4.3.4"},
                {"plain", true, false, "1.2.840.113549.1.1.11"}};
    }

    // The value after "<field>=" in the openssl output, to the line end.
    static std::string Field(const std::string& output, const std::string& field)
    {
        // Takes the first match anywhere in the output, so the field name must not occur earlier
        // followed by "=". A missing field gives a marker text that makes the comparison fail and
        // names the field.
        const size_t at = output.find(field + "=");
        if (at == std::string::npos)
            return "<missing " + field + ">";
        const size_t start = at + field.size() + 1;
        // On a last line without a line break find returns npos. The count is then huge and substr
        // stops at the end of the text.
        return output.substr(start, output.find('\n', start) - start);
    }

    static Pki* s_pki;
};

Pki* CertDecodeTest::s_pki = nullptr;

// "YYMMDDHHMMSSZ" as openssl's ISO 8601 text "20YY-MM-DD HH:MM:SSZ".
std::string IsoFromUtcTime(const std::string& t)
{
    // The century is fixed to 20, which fits UTCTime years 00 to 49 and so certificates that start
    // now and run for at most 30 days. Text shorter than ten characters makes substr throw.
    return "20" + t.substr(0, 2) + "-" + t.substr(2, 2) + "-" + t.substr(4, 2) + " " + t.substr(6, 2) + ":" +
           t.substr(8, 2) + ":" + t.substr(10, 2) + "Z";
}

// Brings openssl's "AB:CD" form, indented or not, to the plain "ABCD" that the coder's texts and
// Hex are compared with.
std::string WithoutColons(std::string text)
{
    std::string out;
    for (char c : text)
        if (c != ':' && c != '\n' && c != ' ')
            out += c;
    return out;
}

TEST_F(CertDecodeTest, FieldsReadAsOpenSslShowsThem)
{
    for (const CertCase& c : Cases())
    {
        SCOPED_TRACE(c.name);
        const Bytes der = s_pki->Der(c.name);
        auto cert = DecodeOk(der);
        // One openssl run supplies all fields compared next; Field picks each from its own line.
        const std::string shown = s_pki->X509(c.name, std::string("-subject -issuer -serial -dates -dateopt "
                                                                  "iso_8601 -fingerprint -sha1 ") +
                                                          kNameOptions);
        char text[1024];
        ASSERT_EQ(cert->GetNameText(true, text, sizeof(text), false), kDerOk);
        EXPECT_EQ(text, Field(shown, "subject"));
        // Must come before the issuer is read, since that call reuses the text buffer.
        EXPECT_STREQ(cert->SubjectText(), text);
        ASSERT_EQ(cert->GetNameText(false, text, sizeof(text), false), kDerOk);
        EXPECT_EQ(text, Field(shown, "issuer"));

        ASSERT_EQ(cert->GetSerialNumberText(text, sizeof(text)), kDerOk);
        std::string serial = text;
        // For rsaleaf "00FF00112233" becomes "FF00112233". Stopping at two digits keeps a serial
        // of zero as "00" instead of an empty text.
        while (serial.size() > 2 && serial.compare(0, 2, "00") == 0)
            serial.erase(0, 2); // openssl prints the number, we the contents
        EXPECT_EQ(serial, Field(shown, "serial"));

        char before[32], after[32];
        // Success is 1 here, not kDerOk as with the neighbouring calls.
        ASSERT_EQ(cert->GetValidity(before, sizeof(before), after, sizeof(after)), 1);
        EXPECT_EQ(IsoFromUtcTime(before), Field(shown, "notBefore"));
        EXPECT_EQ(IsoFromUtcTime(after), Field(shown, "notAfter"));
        EXPECT_FALSE(cert->IsExpired());

        ASSERT_EQ(cert->GetThumbprintText(text, sizeof(text)), kDerOk);
        EXPECT_EQ(text, WithoutColons(Field(shown, "sha1 Fingerprint")));

        // Version, algorithm and key as the text dump and `openssl pkey` give them.
        const std::string dump = s_pki->X509(c.name, "-text -certopt ext_dump");
        // Starts at a value no certificate here has, so a call that leaves it untouched is
        // noticed. The field is encoded from zero: version 3 is stored as 2 and openssl shows
        // "Version: 3 (0x2)".
        uint64_t version = 9;
        cert->GetVersion(&version);
        EXPECT_NE(
            dump.find("Version: " + std::to_string(version + 1) + " (0x" + std::to_string(version) + ")"),
            std::string::npos);
        char oid[64];
        // Holds the buffer's capacity going in and the number of bytes on return. The expected
        // result is 0 both for RSA signatures, whose parameters are an ASN.1 NULL, and for ECDSA,
        // which has none.
        uint64_t parametersLength = 64;
        uint8_t parameters[64];
        uint8_t signature[1024];
        uint64_t signatureLength = sizeof(signature);
        ASSERT_EQ(
            cert->GetSignature(oid, sizeof(oid), parameters, &parametersLength, signature, &signatureLength),
            kDerOk);
        EXPECT_EQ(oid, c.sigOid);
        EXPECT_EQ(parametersLength, 0u);
        // Describes the certificate's own key: 3 for EC and 0 for RSA, whichever algorithm the
        // issuer signed with.
        EXPECT_EQ(cert->GetKeyType(), c.ec ? 3 : 0);

        // Has openssl extract the key and write it as a DER SubjectPublicKeyInfo, an independent
        // reference for the bytes the coder returns.
        MustRun("openssl x509 -in '" + s_pki->File(c.name + ".pem") +
                "' -noout -pubkey | openssl pkey -pubin "
                "-outform DER -out '" +
                s_pki->File(c.name + ".spki") + "'");
        const Bytes spki = ReadFile(s_pki->File(c.name + ".spki"));
        uint64_t length = 0;
        // Size query first: with a null buffer the call succeeds and sets the length, which then
        // sizes the buffer for the second call.
        ASSERT_EQ(cert->GetPublicKeyInfo(nullptr, &length), kDerOk);
        Bytes own(length);
        ASSERT_EQ(cert->GetPublicKeyInfo(own.data(), &length), kDerOk);
        EXPECT_EQ(own, spki);
        EXPECT_TRUE(cert->IsPublicKeyInfo(spki.data(), spki.size()));
        CDerKeyPair key;
        EXPECT_EQ(cert->GetPublicKey(&key), kDerOk);

        const uint8_t* encoding = nullptr;
        cert->GetEncoding(&encoding, &length);
        EXPECT_EQ(Bytes(encoding, encoding + length), der);
    }
}

TEST_F(CertDecodeTest, ExtensionsReadAsOpenSslShowsThem)
{
    // KeyUsage numbers its bits from the most significant one, so digitalSignature, bit 0, is
    // 0x80. The leaves give 0xA0 and the CAs, with keyCertSign and cRLSign, 0x06.
    const std::map<uint8_t, std::string> usageNames = {
        {0x80, "Digital Signature"}, {0x40, "Non Repudiation"}, {0x20, "Key Encipherment"},
        {0x10, "Data Encipherment"}, {0x08, "Key Agreement"},   {0x04, "Certificate Sign"},
        {0x02, "CRL Sign"}};
    // Server authentication and e-mail protection are in none of the certificates, so these
    // entries check that an absent purpose is reported as absent.
    const std::map<std::string, std::string> purposeNames = {
        {"1.3.6.1.5.5.7.3.1", "TLS Web Server Authentication"},
        {"1.3.6.1.5.5.7.3.2", "TLS Web Client Authentication"},
        {"1.3.6.1.5.5.7.3.4", "E-mail Protection"},
        {"1.3.6.1.4.1.311.20.2.2", "Microsoft Smartcard Login"}};
    for (const CertCase& c : Cases())
    {
        SCOPED_TRACE(c.name);
        auto cert = DecodeOk(s_pki->Der(c.name));
        const std::string shown =
            s_pki->X509(c.name, "-ext keyUsage,extendedKeyUsage,basicConstraints,subjectAltName,"
                                "subjectKeyIdentifier,authorityKeyIdentifier");

        uint8_t usage = 0;
        const bool hasUsage = cert->GetKeyUsage(&usage) == kDerOk;
        EXPECT_EQ(hasUsage, shown.find("Key Usage:") != std::string::npos);
        for (const auto& [bit, text] : usageNames)
            EXPECT_EQ(hasUsage && (usage & bit), shown.find(text) != std::string::npos) << text;
        if (hasUsage)
        {
            const DerExtension* entry = nullptr;
            // Walks the extensions until the index passes the last one and the call stops
            // returning kDerOk. Value and length are not needed, so null is passed for both.
            for (uint64_t i = 0; cert->GetExtensionAt(i, &entry, nullptr, nullptr) == kDerOk; ++i)
            {
                if (std::strcmp(entry->oidText, kOidKeyUsage) == 0)
                {
                    EXPECT_EQ(entry->critical, 1);
                }
            }
        }
        for (const auto& [oid, text] : purposeNames)
            EXPECT_EQ(cert->HasExtendedKeyUsage(oid.c_str()), shown.find(text) != std::string::npos) << text;
        EXPECT_EQ(cert->HasSmartCardLogon(), c.extensions);

        // The version 1 certificate has no basicConstraints to say so, yet IsCa(false) is expected
        // to accept it.
        EXPECT_EQ(cert->IsCa(false), shown.find("CA:TRUE") != std::string::npos || c.name == "plain");
        // CA:TRUE can stand for "root" only because both CAs here are self-signed. An intermediate
        // CA added to Cases() would need its own expectation.
        EXPECT_EQ(cert->IsRootCa(), shown.find("CA:TRUE") != std::string::npos);

        char text[256];
        const bool hasMail = shown.find("email:user@example.com") != std::string::npos;
        // The last argument selects the kind of address: true asks for the mail address, false for
        // the principal name in the otherName entry.
        EXPECT_EQ(cert->GetEmail(text, sizeof(text), true) == kDerOk, hasMail || c.name == "rsaleaf");
        if (c.name == "rsaleaf") // the e-mail of the subject comes first
        {
            EXPECT_STREQ(text, "rsa@example.com");
        }
        else if (hasMail)
        {
            EXPECT_STREQ(text, "user@example.com");
        }
        const bool hasUpn = shown.find("UPN::user@corp.example") != std::string::npos;
        EXPECT_EQ(cert->GetEmail(text, sizeof(text), false) == kDerOk, hasUpn);
        if (hasUpn)
        {
            EXPECT_STREQ(text, "user@corp.example");
        }

        // Key identifiers: OCTET STRING { OCTET STRING { id } } against the hex shown.
        const uint8_t* value = nullptr;
        uint64_t length = 0;
        const size_t ski = shown.find("Subject Key Identifier:");
        ASSERT_EQ(cert->GetExtension("2.5.29.14", &value, &length) == kDerOk, ski != std::string::npos);
        if (ski != std::string::npos)
        {
            const std::string line = shown.substr(shown.find('\n', ski) + 1);
            const Bytes id = Hex(WithoutColons(line.substr(0, line.find('\n'))));
            // The 4 extra bytes are two nested headers of tag and length. A 20-byte identifier
            // reads 04 16 04 14 and then the id, 24 bytes in all. This holds while the lengths fit
            // in one octet.
            ASSERT_EQ(length, id.size() + 4);
            EXPECT_EQ(Bytes(value + 4, value + length), id);
        }
        EXPECT_EQ(cert->HasExtension("2.5.29.35") == kDerOk,
                  shown.find("Authority Key Identifier") != std::string::npos);
    }
}

TEST_F(CertDecodeTest, VersionOneCertificateHasNoExtensionsAndCountsAsCa)
{
    auto cert = DecodeOk(s_pki->Der("plain"));
    uint64_t version = 9;
    cert->GetVersion(&version);
    EXPECT_EQ(version, 0u);
    // Even index 0 fails, so a loop over the extensions ends at once.
    EXPECT_EQ(cert->GetExtensionAt(0, nullptr, nullptr, nullptr), kDerFailed);
    EXPECT_TRUE(cert->IsCa(false));
    EXPECT_FALSE(cert->IsRootCa()); // issued by another name
    uint8_t usage = 0;
    EXPECT_EQ(cert->GetKeyUsage(&usage), kDerFailed);
}

TEST_F(CertDecodeTest, DecodedCertificatesEncodeBackByteForByte)
{
    for (const CertCase& c : Cases())
    {
        SCOPED_TRACE(c.name);
        const Bytes der = s_pki->Der(c.name);
        auto cert = DecodeOk(der);
        // The length passed in is the buffer's capacity and comes back as the bytes written. The
        // spare 64 bytes let an encoding that is too long show up as a difference instead of an
        // error.
        Bytes out(der.size() + 64);
        uint64_t length = out.size();
        ASSERT_EQ(cert->Encode(out.data(), &length), kDerOk);
        out.resize(length);
        EXPECT_EQ(ToHex(out), ToHex(der));
        // One byte less than needed must be refused with kDerBufferTooSmall, not cut short.
        out.assign(der.size() - 1, 0);
        length = out.size();
        EXPECT_EQ(cert->Encode(out.data(), &length), kDerBufferTooSmall);
    }
}

TEST_F(CertDecodeTest, OnlyTheFirst32ExtensionsAreKept)
{
    std::string lines;
    for (int i = 0; i < 40; ++i)
        lines += "1.2.3.4." + std::to_string(i) + "=ASN1:UTF8String:v" + std::to_string(i) + "\n";
    // Added to the shared set but not to Cases(), so the loops of the other tests do not see it.
    s_pki->MakeKey("many", "P-256");
    s_pki->MakeLeaf("many", "/CN=Many", "rsaca", lines, "0x40");
    auto cert = DecodeOk(s_pki->Der("many"));
    std::vector<std::string> listed; // extension OIDs in the order openssl finds them
    bool inExtensions = false;
    for (const ParsedElement& row : Asn1Parse(s_pki->File("many.der")))
    {
        // The flag is needed because attribute OIDs in the issuer and subject names also lie at
        // depth 5. Only from the [3] element on does that depth mean an extension's identifier.
        if (row.type == "cont [ 3 ]")
            inExtensions = true;
        else if (inExtensions && row.type == "OBJECT" && row.depth == 5)
            listed.push_back(row.value);
    }
    ASSERT_GE(listed.size(), 40u); // openssl may add key identifiers
    for (uint64_t i = 0; i < 32; ++i)
    {
        const DerExtension* entry = nullptr;
        ASSERT_EQ(cert->GetExtensionAt(i, &entry, nullptr, nullptr), kDerOk);
        EXPECT_EQ(entry->oidText, listed[i]);
        EXPECT_EQ(cert->HasExtension(listed[i].c_str()), kDerOk);
    }
    // Index 32 is the first one past the limit. The entry at listed[35] is in the certificate but
    // was dropped, so a search by its OID fails too, while decoding as a whole succeeded.
    EXPECT_EQ(cert->GetExtensionAt(32, nullptr, nullptr, nullptr), kDerFailed);
    EXPECT_EQ(cert->HasExtension(listed[35].c_str()), kDerFailed);
}

TEST_F(CertDecodeTest, ThumbprintQueriesAndTexts)
{
    auto cert = DecodeOk(s_pki->Der("ecleaf"));
    uint64_t length = 0;
    EXPECT_EQ(cert->GetThumbprint(nullptr, &length), kDerOk);
    EXPECT_EQ(length, 20u);
    uint8_t small[16];
    length = sizeof(small);
    // A buffer that is too small still gets the needed length back, 20 bytes for SHA-1, so the
    // caller can retry.
    EXPECT_EQ(cert->GetThumbprint(small, &length), kDerBufferTooSmall);
    EXPECT_EQ(length, 20u);

    // 40 hex digits and the terminating zero.
    char text[41];
    ASSERT_EQ(cert->GetThumbprintText(text, sizeof(text)), kDerOk);
    std::string lower = text;
    for (char& ch : lower)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Comparison ignores case and accepts a leading part of the thumbprint, but not below 8
    // digits: 8 match, 7 do not.
    EXPECT_TRUE(cert->IsThumbprintText(lower.c_str()));
    EXPECT_TRUE(cert->IsThumbprintText(lower.substr(0, 8).c_str()));
    EXPECT_FALSE(cert->IsThumbprintText(lower.substr(0, 7).c_str()));
    EXPECT_FALSE(cert->IsThumbprintText(""));
    EXPECT_FALSE(cert->IsThumbprintText(nullptr));
    std::string wrong = lower;
    // Changes the first digit to one that surely differs, keeping the full length.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    EXPECT_FALSE(cert->IsThumbprintText(wrong.c_str()));
}

TEST_F(CertDecodeTest, TrailingBytesFailButTheEncodingIsTheCertificate)
{
    const Bytes der = s_pki->Der("rsaca");
    Bytes longer = Concat(der, Hex("00 00"));
    TraceCapture trace;
    CDerCert cert;
    // The result is a failure although the certificate itself was read: GetEncoding must return
    // exactly the original bytes, without the two extra ones.
    EXPECT_EQ(cert.Decode(longer.data(), longer.size()), kDerFailed);
    const uint8_t* encoding = nullptr;
    uint64_t length = 0;
    cert.GetEncoding(&encoding, &length);
    EXPECT_EQ(Bytes(encoding, encoding + length), der);
    EXPECT_TRUE(trace.Contains("DerCertificate - 2 bytes ignored at end")) << trace.All();
}

// One damaged form of a valid v3 certificate and the code it must give.
struct Damage
{
    std::string what;
    // Gets the valid certificate and its parsed elements and returns a damaged copy, so each entry
    // starts from the same good bytes.
    std::function<Bytes(const Bytes&, const std::vector<ParsedElement>&)> make;
    int32_t code;
};

// Offset of the first element of a type at a depth.
uint64_t Find(const std::vector<ParsedElement>& rows, unsigned depth, const std::string& type,
              size_t skip = 0)
{
    // The skip count drops only when depth and type both match, because && stops earlier
    // otherwise. A skip of 3 therefore returns the fourth such element.
    for (const ParsedElement& row : rows)
        if (row.depth == depth && row.type == type && skip-- == 0)
            return row.offset;
    // Records a failure without leaving the test. The returned 0 is the offset of the outermost
    // element, so the caller still has a valid index.
    ADD_FAILURE() << "no " << type << " at depth " << depth;
    return 0;
}

TEST_F(CertDecodeTest, DamagedCertificatesFailWithTheirCodes)
{
    const Bytes good = s_pki->Der("ecleaf");
    const std::vector<ParsedElement> rows = Asn1Parse(s_pki->File("ecleaf.der"));
    auto setByte = [](Bytes b, uint64_t at, uint8_t v)
    {
        b[at] = v;
        return b;
    };
    // Offsets in the entries rely on the header form of this certificate: outer and TBSCertificate
    // headers are 30 82 and two length octets. Dropping 4 bytes removes the whole outer header,
    // and offset + 2 is the high length octet, where 0x7F claims at least 32512 bytes.
    const std::vector<Damage> table = {
        {"cut to half", [](const Bytes& b, auto&) { return Bytes(b.begin(), b.begin() + b.size() / 2); },
         kDerBadLength},
        {"last byte missing", [](const Bytes& b, auto&) { return Bytes(b.begin(), b.end() - 1); },
         kDerBadLength},
        {"top length beyond the data",
         [](const Bytes& b, auto&)
         { return Concat(Hex("30 84 7F FF FF FF"), Bytes(b.begin() + 4, b.end())); },
         kDerBadLength},
        {"length octets beyond the data", [](const Bytes&, auto&) { return Hex("30 88 01 02 03"); },
         kDerBadLength},
        {"TBSCertificate length beyond the certificate",
         [&](const Bytes& b, auto& r) { return setByte(b, r[1].offset + 2, 0x7F); }, kDerBadLength},
        {"subject length beyond the TBSCertificate",
         [&](const Bytes& b, auto& r)
         {
             const uint64_t subject = Find(r, 2, "SEQUENCE", 3); // algorithm, issuer, validity, subject
             // The subject is 70 bytes long, 0x46, and becomes 0x86. That is the long form, saying
             // the next six octets hold the length, and those octets give a number far beyond the
             // data.
             return setByte(b, subject + 1, static_cast<uint8_t>(b[subject + 1] + 0x40));
         },
         kDerBadLength},
        {"signature algorithm not a SEQUENCE",
         [&](const Bytes& b, auto& r) { return setByte(b, Find(r, 1, "SEQUENCE", 1), 0x31); },
         kDerBadEncoding},
        {"signature not a BIT STRING",
         [&](const Bytes& b, auto& r) { return setByte(b, Find(r, 1, "BIT STRING"), 0x04); },
         kDerBadEncoding},
        {"extensions with a wrong tag",
         [&](const Bytes& b, auto& r) { return setByte(b, Find(r, 2, "cont [ 3 ]"), 0xA4); },
         kDerBadEncoding},
        {"extension identifier with a wrong tag",
         [&](const Bytes& b, auto& r)
         {
             // Changes the tag of the first OBJECT behind the [3] element from 06 to 07. Were none
             // found, the unchanged certificate would decode with kDerOk and the entry would fail.
             const uint64_t extensions = Find(r, 2, "cont [ 3 ]");
             for (const ParsedElement& row : r)
                 if (row.offset > extensions && row.type == "OBJECT")
                     return setByte(b, row.offset, 0x07);
             return b;
         },
         kDerBadEncoding},
        {"empty signature algorithm", [](const Bytes&, auto&) { return Hex("30 05 30 00 30 00 03"); },
         kDerBadLength},
    };
    for (const Damage& d : table)
    {
        SCOPED_TRACE(d.what);
        const Bytes bad = d.make(good, rows);
        // A fresh object for each entry, so nothing decoded earlier can influence the code.
        CDerCert cert;
        EXPECT_EQ(cert.Decode(bad.data(), bad.size()), d.code);
    }
}

TEST_F(CertDecodeTest, InputThatIsNoCertificateGivesAnEmptySelfIssuedOne)
{
    TraceCapture trace;
    // An unknown tag, a SEQUENCE shorter than its length says, a SET instead of a SEQUENCE, and no
    // data at all. Decode returns kDerOk for each, so that code alone does not tell a caller that
    // a certificate was read; the subject and key queries show it is empty.
    for (const Bytes& input : {Hex("00 00"), Hex("30 03 02"), Hex("31 03 02 01 00"), Bytes()})
    {
        CDerCert cert;
        EXPECT_EQ(cert.Decode(input.data(), input.size()), kDerOk);
        EXPECT_TRUE(cert.IsSelfIssued());
        EXPECT_STREQ(cert.SubjectText(), "");
        uint64_t length = 0;
        EXPECT_EQ(cert.GetPublicKeyInfo(nullptr, &length), kDerFailed);
        EXPECT_EQ(cert.GetExtension(kOidKeyUsage, nullptr, nullptr), kDerFailed);
    }
    // The capture spans all four inputs, so this shows that the message was traced for at least
    // one of them.
    EXPECT_TRUE(trace.Contains("DerCertificate - Bad certificate value"));
}

} // namespace
