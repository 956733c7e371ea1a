// The certification-request coder against OpenSSL: requests built here with
// RSA-2048 and P-256 keys (signed by libcrypto, ECDSA handed over as the raw
// r || s of a token) pass `openssl req -verify` and show the subject and
// requested extensions as built; requests made by `openssl req -new` decode
// field by field; damaged requests are refused with the coder's codes.
#include "der/asn1/CDerKeyPair.h"
#include "der/cms/CDerPkcs10.h"
#include "der/cms/RequestTestSupport.h"
#include "der/x509/CertTestSupport.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>

using namespace dertest;
using namespace certtest;
using namespace requesttest;

namespace
{

// Makes openssl print names in the form the tests compare with: ", " between RDNs, " + " inside
// one, types as dotted OIDs and values in UTF-8.
constexpr const char* kNameOptions = "-nameopt sep_comma_plus_space,oid,utf8";

// 170101000000Z as a UTCTime element.
const Bytes kUtcTime = Hex("17 0D 31 37 30 31 30 31 30 30 30 30 30 30 5A");

// With a null pointer i2d_PUBKEY allocates the buffer, which is freed here once copied. A failure
// returns no positive length and so gives empty bytes.
Bytes PublicKeyInfo(EVP_PKEY* key)
{
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(key, &der);
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    return out;
}

// Joins DER pieces in the order they are written. No head is adjusted, so the length of an
// enclosing element has to count the joined pieces already.
Bytes operator+(const Bytes& a, const Bytes& b)
{
    return Concat(a, b);
}

Bytes Text(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// The line after the first line that holds marker, without its indent; the
// rest of the marker's line goes to rest.
std::string LineAfter(const std::string& text, const std::string& marker, std::string* rest = nullptr)
{
    // A missing marker or line gives a placeholder text instead of an empty string, so the failed
    // comparison tells what was not found.
    const size_t at = text.find(marker);
    if (at == std::string::npos)
        return "<no " + marker + ">";
    const size_t end = text.find('\n', at);
    if (end == std::string::npos)
        return "<no line after " + marker + ">";
    // For "X509v3 Key Usage: critical" and the marker "X509v3 Key Usage:" the rest is " critical",
    // with its leading space.
    if (rest)
        *rest = text.substr(at + marker.size(), end - at - marker.size());
    // Skips spaces only. A blank next line therefore gives an empty string and not the line after
    // it.
    const size_t start = text.find_first_not_of(' ', end + 1);
    const size_t stop = text.find('\n', start);
    return text.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
}

// Adds to the key fixture what the tests share: building a signed request, saving it, asking
// openssl about it and cutting the info out of it.
class Pkcs10Test : public RequestKeysTest
{
protected:
    // Sets key and subject, signs the info with the key and encodes.
    static Bytes Build(CDerPkcs10& request, const std::string& keyName, const std::string& subject)
    {
        // Key usage and attributes must be set on the request before Build is called, because they
        // are part of the info that is signed here.
        auto key = s_pki->PrivateKey(keyName);
        const Bytes spki = PublicKeyInfo(key.get());
        EXPECT_EQ(request.SetPublicKeyInfo(spki.data(), spki.size()), kDerOk);
        EXPECT_EQ(request.SetName(true, subject.c_str()), kDerOk);
        // A null buffer asks for the length of the bytes to sign.
        uint64_t infoLength = 0;
        // The length query reports kDerBufferTooSmall even though it succeeds in setting the
        // length, so callers must not take that code for a failure when the buffer is null.
        EXPECT_EQ(request.GetInfoEncoding(nullptr, &infoLength), kDerBufferTooSmall);
        Bytes info(infoLength);
        EXPECT_EQ(request.GetInfoEncoding(info.data(), &infoLength), kDerOk);
        // The second call must write exactly the announced length; otherwise the bytes signed
        // below would have a tail that is not part of the info.
        EXPECT_EQ(infoLength, info.size());
        return SignAndEncode(request, key.get(), info);
    }

    static std::string Save(const Bytes& der, const std::string& name)
    {
        // The files go to the folder of the shared s_pki, so a name used twice would overwrite the
        // earlier request. The tests number their files or name them by case.
        const std::string file = s_pki->File(name + ".der");
        WriteFile(file, der);
        return file;
    }

    static CommandResult Req(const std::string& file, const std::string& options)
    {
        // With -noout the request itself is not printed, so the output holds what the options ask
        // for and can be compared as a whole.
        return RunCommand("openssl req -inform DER -in '" + file + "' -noout " + options);
    }

    // The info SEQUENCE (the first element inside the request).
    static Bytes Info(const Bytes& request)
    {
        // DerGetValue steps into the outer SEQUENCE. DerGetLength then gives the length of the
        // info's contents, or a negative code, and sets the size of its head, so header + n covers
        // the info with its head. A request that cannot be read gives empty bytes, which the
        // callers' comparisons reject.
        const uint8_t* top = nullptr;
        uint64_t topLength = 0;
        if (DerGetValue(request.data(), request.size(), &top, &topLength) != kDerOk)
            return {};
        uint64_t header = 0;
        const int32_t n = DerGetLength(top, topLength, &header);
        if (n < 0)
            return {};
        return Bytes(top, top + header + static_cast<uint64_t>(n));
    }

    static bool EndsWith(const Bytes& bytes, const Bytes& tail)
    {
        // The size is compared first, since bytes.end() - tail.size() would otherwise point before
        // the beginning.
        return bytes.size() >= tail.size() && std::equal(tail.begin(), tail.end(), bytes.end() - tail.size());
    }
};

// One request to build and what openssl has to say about it. The expected texts are written by
// hand, so an error in the encoder cannot hide in them.
struct BuildCase
{
    std::string key;
    std::string subject;        // as SetName takes it
    std::string opensslSubject; // as `openssl req -subject` prints it
    uint8_t keyUsage;
    std::string requestedUsage; // what `openssl req -text` shows, "" for none
};

TEST_F(Pkcs10Test, BuiltRequestsPassOpensslVerify)
{
    // The rows mix both key types, RDNs with two attributes, Latin and Greek letters beyond ASCII,
    // and a type given as a bare OID. The usage byte has digitalSignature as its top bit: 0xA0 is
    // 0x80 + 0x20, digitalSignature and keyEncipherment, and 0x08 is keyAgreement.
    const BuildCase cases[] = {
        {"rsa", "CN=RSA User, O=Example Org, C=SE",
         "subject=2.5.4.3=RSA User, 2.5.4.10=Example Org, 2.5.4.6=SE", 0, ""},
        {"ec", "C=DE, O=Müller GmbH, serialNumber=1234+CN=Jörg Test",
         "subject=2.5.4.6=DE, 2.5.4.10=Müller GmbH, 2.5.4.5=1234 + 2.5.4.3=Jörg Test", 0x80,
         "Digital Signature"},
        {"rsa", "CN=Åsa Öberg+OU=Ärenden, O=Svenska Exempel AB",
         "subject=2.5.4.3=Åsa Öberg + 2.5.4.11=Ärenden, 2.5.4.10=Svenska Exempel AB", 0xA0,
         "Digital Signature, Key Encipherment"},
        {"ec", "CN=Κώστας, 1.2.3.4.5=custom", "subject=2.5.4.3=Κώστας, 1.2.3.4.5=custom", 0x08,
         "Key Agreement"},
    };
    int index = 0;
    for (const BuildCase& c : cases)
    {
        SCOPED_TRACE(c.subject);
        CDerPkcs10 request;
        // Before Build, which signs the info with the key usage in it.
        request.SetRequestKeyUsage(c.keyUsage);
        const Bytes der = Build(request, c.key, c.subject);
        const std::string file = Save(der, "built" + std::to_string(index++));
        const CommandResult verify = Req(file, "-verify");
        EXPECT_EQ(verify.status, 0) << verify.output;
        EXPECT_NE(verify.output.find("verify OK"), std::string::npos) << verify.output;
        // The whole output is compared, so the order of the RDNs and the grouping within them
        // count as well.
        EXPECT_EQ(Req(file, std::string("-subject ") + kNameOptions).output, c.opensslSubject + "\n");
        const std::string text = Req(file, "-text").output;
        // With usage 0 no key usage may be requested at all, not even an empty one.
        if (c.requestedUsage.empty())
            EXPECT_EQ(text.find("Key Usage"), std::string::npos) << text;
        else
            EXPECT_EQ(LineAfter(text, "X509v3 Key Usage:"), c.requestedUsage) << text;
        // The version is always written, as INTEGER 0.
        const Bytes info = Info(der);
        // Seven bytes are what the longer case below reads: a 4-byte head and the 3 bytes of the
        // version.
        ASSERT_GE(info.size(), 7u);
        // Skips the head of the info. An RSA-2048 info is longer than 255 bytes and starts 30 82
        // hh ll, four bytes; the P-256 ones here lie between 128 and 255 and start 30 81 ll, three
        // bytes.
        EXPECT_EQ(
            ToHex(Bytes(info.begin() + (info[1] == 0x82 ? 4 : 3), info.begin() + (info[1] == 0x82 ? 7 : 6))),
            "02 01 00");
    }
}

TEST_F(Pkcs10Test, EcdsaSignatureIsDerSequenceOfRAndS)
{
    CDerPkcs10 request;
    const Bytes der = Build(request, "ec", "CN=EC");
    uint8_t signature[256];
    uint64_t signatureLength = sizeof(signature);
    char oid[64];
    // The two null arguments are outputs this test does not need.
    ASSERT_EQ(request.GetSignature(oid, sizeof(oid), nullptr, nullptr, signature, &signatureLength), kDerOk);
    EXPECT_STREQ(oid, kSha256Ecdsa);
    const unsigned char* p = signature;
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(signatureLength));
    EXPECT_NE(sig, nullptr);
    // d2i_ECDSA_SIG moves p past what it has read. Ending exactly at signatureLength proves that
    // nothing follows the SEQUENCE.
    EXPECT_EQ(p, signature + signatureLength);
    ECDSA_SIG_free(sig);
}

TEST_F(Pkcs10Test, RawEcdsaSignatureIsStoredAsDer)
{
    // A token's r || s handed straight to SetSignature still gives a request
    // that verifies; an RSA signature is stored as it is.
    for (const char* keyName : {"ec", "rsa"})
    {
        // Both keys take the same path, so the difference in what is stored comes from the coder
        // and not from the test.
        SCOPED_TRACE(keyName);
        auto key = s_pki->PrivateKey(keyName);
        const bool ec = std::string(keyName) == "ec";
        const Bytes spki = PublicKeyInfo(key.get());
        CDerPkcs10 request;
        ASSERT_EQ(request.SetPublicKeyInfo(spki.data(), spki.size()), kDerOk);
        ASSERT_EQ(request.SetName(true, "CN=Raw"), kDerOk);
        Bytes info(1024);
        uint64_t infoLength = info.size();
        ASSERT_EQ(request.GetInfoEncoding(info.data(), &infoLength), kDerOk);
        info.resize(infoLength);
        const Bytes signature = Sign(key.get(), EVP_sha256(), info);
        // Makes sure the input is the raw form: r and s of 32 bytes each for P-256. A DER
        // signature here would let the test pass without any conversion. An RSA-2048 signature is
        // as long as its modulus, 256 bytes.
        ASSERT_EQ(signature.size(), ec ? 64u : 256u);
        ASSERT_EQ(request.SetSignature(ec ? kSha256Ecdsa : kSha256Rsa, signature.data(), signature.size()),
                  kDerOk);
        uint8_t stored[300];
        uint64_t storedLength = sizeof(stored);
        // A null OID buffer of size 0 leaves the algorithm out of the answer.
        ASSERT_EQ(request.GetSignature(nullptr, 0, nullptr, nullptr, stored, &storedLength), kDerOk);
        if (ec)
        {
            // A raw r can begin with 0x30 by chance, so the tag alone proves nothing; the parse
            // below settles it.
            EXPECT_EQ(stored[0], 0x30);
            const unsigned char* p = stored;
            ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(storedLength));
            EXPECT_NE(sig, nullptr);
            ECDSA_SIG_free(sig);
        }
        else
            EXPECT_EQ(ToHex(stored, storedLength), ToHex(signature));
        Bytes der(2048);
        uint64_t length = der.size();
        ASSERT_EQ(request.Encode(der.data(), &length), kDerOk);
        der.resize(length);
        // The final proof: openssl accepts the request with the stored form of the signature.
        EXPECT_EQ(Req(Save(der, std::string("raw-") + keyName), "-verify").status, 0);
    }
}

TEST_F(Pkcs10Test, KeyUsageRequestBytes)
{
    // [0] { extensionRequest { keyUsage BIT STRING } }: the unused-bits
    // count is the number of the lowest set bit.
    const struct
    {
        uint8_t usage;
        // For 0xA0 = 1010 0000 the lowest set bit is number 5, so the contents are 05 A0. 0x06 has
        // bit 1 lowest and gives 01 06, and 0x01 leaves no bit unused.
        const char* tail;
    } cases[] = {{0x80, "03 02 07 80"}, {0xA0, "03 02 05 A0"}, {0x01, "03 02 00 01"}, {0x06, "03 02 01 06"}};
    for (const auto& c : cases)
    {
        CDerPkcs10 request;
        request.SetRequestKeyUsage(c.usage);
        const Bytes info = Info(Build(request, "rsa", "CN=Usage"));
        // The heads, from the outside: 0x1E = 30 for the attribute, 0x1C = 28 for an 11-byte OID
        // and a 17-byte SET, and 0x0B = 11 for the 5-byte keyUsage OID and the 6-byte OCTET
        // STRING. The OCTET STRING follows its OID directly, so no critical flag is written.
        const Bytes attributes =
            Hex("A0 1E 30 1C 06 09 2A 86 48 86 F7 0D 01 09 0E 31 0F 30 0D 30 0B 06 03 55 1D 0F "
                "04 04") +
            Hex(c.tail);
        // The attributes are the last field of the info, so its tail is enough to compare.
        EXPECT_TRUE(EndsWith(info, attributes)) << ToHex(info);
    }
    CDerPkcs10 none;
    // Without a key usage the [0] element is still written, empty.
    EXPECT_TRUE(EndsWith(Info(Build(none, "rsa", "CN=None")), Hex("A0 00")));
}

TEST_F(Pkcs10Test, AddedAttributesReplaceTheKeyUsageRequest)
{
    CDerPkcs10 request;
    // This usage must not reach the request: once an attribute has been added, the added ones take
    // its place, as the search for "Key Usage" confirms.
    request.SetRequestKeyUsage(0x80);
    ASSERT_EQ(request.AddAttribute(kOidSigningTime, kUtcTime.data(), kUtcTime.size()), kDerOk);
    // AddAttribute is given the bare value and wraps it as SEQUENCE { OID, SET { value } }: 11
    // bytes of OID, 2 of SET head and 15 of UTCTime make 28 = 0x1C.
    const Bytes attribute = Hex("30 1C 06 09 2A 86 48 86 F7 0D 01 09 05 31 0F") + kUtcTime;
    // Attributes() holds the list without the [0] head, which is added when the info is written:
    // A0 1E for these 30 bytes.
    EXPECT_EQ(ToHex(request.Attributes().data, request.Attributes().length), ToHex(attribute));
    const Bytes der = Build(request, "ec", "CN=Timed");
    EXPECT_TRUE(EndsWith(Info(der), Hex("A0 1E") + attribute)) << ToHex(Info(der));
    const std::string file = Save(der, "timed");
    EXPECT_EQ(Req(file, "-verify").status, 0);
    EXPECT_EQ(Req(file, "-text").output.find("Key Usage"), std::string::npos);
    // Clearing the fields keeps the attributes for the next request.
    request.Clear();
    // Build sets the key and the subject anew, so the attribute is the one thing that can have
    // come from before Clear.
    EXPECT_TRUE(EndsWith(Info(Build(request, "ec", "CN=Again")), Hex("A0 1E") + attribute));
}

TEST_F(Pkcs10Test, ExtensionRequestAttributeIsReadBack)
{
    // Extensions { keyUsage digitalSignature+nonRepudiation, subjectAltName
    // email:user@example.com }.
    const Bytes keyUsage = Hex("30 0E 06 03 55 1D 0F 01 01 FF 04 04 03 02 06 C0");
    const Bytes alt = Hex("30 1B 06 03 55 1D 11 04 14 30 12 81 10") + Text("user@example.com");
    // 16 + 29 = 45 bytes, below 128, so a single length byte is enough.
    Bytes extensions = {0x30, static_cast<uint8_t>(keyUsage.size() + alt.size())};
    extensions = extensions + keyUsage + alt;
    // A challengePassword after the extensions is ignored by the decoder.
    const Bytes password = Hex("0C 06") + Text("secret");

    CDerPkcs10 request;
    ASSERT_EQ(request.AddAttribute(kOidExtensionRequest, extensions.data(), extensions.size()), kDerOk);
    // The order matters: the decoder takes a request whose first attribute holds the extensions,
    // and refuses one that starts with a challengePassword, as a row of the damaged requests
    // shows.
    ASSERT_EQ(request.AddAttribute("1.2.840.113549.1.9.7", password.data(), password.size()), kDerOk);
    const Bytes der = Build(request, "rsa", "CN=Extended, O=Example Org");
    const std::string file = Save(der, "extended");
    EXPECT_EQ(Req(file, "-verify").status, 0);
    const std::string text = Req(file, "-text").output;
    std::string critical;
    EXPECT_EQ(LineAfter(text, "X509v3 Key Usage:", &critical), "Digital Signature, Non Repudiation") << text;
    EXPECT_EQ(critical, " critical");
    EXPECT_NE(text.find("email:user@example.com"), std::string::npos) << text;
    EXPECT_NE(text.find("challengePassword"), std::string::npos) << text;

    CDerPkcs10 decoded;
    ASSERT_EQ(decoded.Decode(der.data(), der.size()), kDerOk);
    const uint8_t* value = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(decoded.GetExtension(kOidKeyUsage, &value, &length), kDerOk);
    // The value comes with the head of its OCTET STRING (04 04), not just the BIT STRING inside
    // it.
    EXPECT_EQ(ToHex(value, length), "04 04 03 02 06 C0");
    ASSERT_EQ(decoded.GetExtension(kOidSubjectAltName, &value, &length), kDerOk);
    // Seven bytes are skipped, the 2-byte head of the extension and the 5-byte OID. There is no
    // critical flag to skip here, unlike in the keyUsage above.
    EXPECT_EQ(ToHex(value, length), ToHex(Bytes(alt.begin() + 7, alt.end())));
    const DerExtension* entry = nullptr;
    // Index 0 is the first extension in the order of the request, here the keyUsage with its 01 01
    // FF flag.
    ASSERT_EQ(decoded.GetExtensionAt(0, &entry, nullptr, nullptr), kDerOk);
    EXPECT_EQ(entry->critical, 1);
    uint8_t usage = 0;
    EXPECT_EQ(decoded.GetKeyUsage(&usage), kDerOk);
    // 0xC0 is 0x80 + 0x40, digitalSignature and nonRepudiation; the unused-bits byte 06 is not
    // part of the answer.
    EXPECT_EQ(usage, 0xC0);
    // The signed bytes come back as they were received.
    uint64_t infoLength = 0;
    ASSERT_EQ(decoded.GetInfoEncoding(nullptr, &infoLength), kDerBufferTooSmall);
    Bytes info(infoLength);
    ASSERT_EQ(decoded.GetInfoEncoding(info.data(), &infoLength), kDerOk);
    // The signature covers these exact bytes. If the decoder rebuilt them with even one head
    // written differently, the request would no longer verify.
    EXPECT_EQ(ToHex(info), ToHex(Info(der)));
}

TEST_F(Pkcs10Test, OpensslRequestsDecodeFieldByField)
{
    // Here openssl is the writer. The rows cover a request with two extensions, one with none and
    // one with a single critical extension, so that presence and absence are both compared.
    const struct
    {
        const char* key;
        const char* subject;
        const char* extensions; // -addext options
        const char* oid;
    } cases[] = {
        {"ec", "/C=DE/O=Müller GmbH/CN=Jörg Test+serialNumber=1234",
         "-addext keyUsage=digitalSignature,keyEncipherment -addext subjectAltName=email:a@example.com",
         kSha256Ecdsa},
        {"rsa", "/CN=Plain/O=Example Org", "", kSha256Rsa},
        {"rsa", "/CN=Ärende+OU=Test/emailAddress=x@example.com", "-addext keyUsage=critical,nonRepudiation",
         kSha256Rsa},
    };
    int index = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.subject);
        const std::string file = s_pki->File("ossl" + std::to_string(index++) + ".der");
        // With -utf8 openssl reads the subject as UTF-8; without it Müller and Ärende would be
        // taken as Latin-1 and come out garbled.
        MustRun(std::string("openssl req -new -utf8 -sha256 -key '") +
                s_pki->File(std::string(c.key) + ".key") + "' -subj '" + c.subject + "' " + c.extensions +
                " -outform DER -out '" + file + "'");
        const Bytes der = ReadFile(file);
        CDerPkcs10 request;
        ASSERT_EQ(request.Decode(der.data(), der.size()), kDerOk);

        // Starts at a value no request here has, so a GetVersion that writes nothing is noticed.
        uint64_t version = 99;
        request.GetVersion(&version);
        EXPECT_EQ(version, 0u);
        char name[512];
        ASSERT_EQ(request.GetNameText(true, name, sizeof(name), false), kDerOk);
        // The decoder's text must equal the one openssl prints with kNameOptions, separators and
        // dotted OIDs included.
        EXPECT_EQ("subject=" + std::string(name) + "\n",
                  Req(file, std::string("-subject ") + kNameOptions).output);

        // The public key is the one of the key file.
        auto key = s_pki->PrivateKey(c.key);
        const Bytes spki = PublicKeyInfo(key.get());
        uint64_t spkiLength = 0;
        // Unlike GetInfoEncoding, the length query for the public key returns kDerOk with a null
        // buffer.
        ASSERT_EQ(request.GetPublicKeyInfo(nullptr, &spkiLength), kDerOk);
        Bytes got(spkiLength);
        ASSERT_EQ(request.GetPublicKeyInfo(got.data(), &spkiLength), kDerOk);
        EXPECT_EQ(ToHex(got), ToHex(spki));
        EXPECT_EQ(request.GetKeyType(), std::string(c.key) == "ec" ? 3 : 0);

        // Info and signature as decoded verify with libcrypto.
        uint64_t infoLength = 0;
        request.GetInfoEncoding(nullptr, &infoLength);
        Bytes info(infoLength);
        ASSERT_EQ(request.GetInfoEncoding(info.data(), &infoLength), kDerOk);
        uint8_t signature[512];
        uint64_t signatureLength = sizeof(signature);
        char oid[64];
        ASSERT_EQ(request.GetSignature(oid, sizeof(oid), nullptr, nullptr, signature, &signatureLength),
                  kDerOk);
        EXPECT_STREQ(oid, c.oid);
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        // Libcrypto takes an ECDSA signature as a DER SEQUENCE, the form GetSignature returns.
        // Both calls are compared with 1, because failures can be 0 or negative.
        EXPECT_EQ(EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key.get()), 1);
        EXPECT_EQ(EVP_DigestVerify(context, signature, signatureLength, info.data(), info.size()), 1);
        EVP_MD_CTX_free(context);

        // Requested extensions, compared with what openssl prints.
        const std::string text = Req(file, "-text").output;
        uint8_t usage = 0;
        const bool hasUsage = text.find("X509v3 Key Usage") != std::string::npos;
        // Both directions are tested: for the request without extensions GetKeyUsage has to fail,
        // which a check of the value alone would miss.
        EXPECT_EQ(request.GetKeyUsage(&usage) == kDerOk, hasUsage);
        if (std::strstr(c.extensions, "digitalSignature,keyEncipherment"))
        {
            EXPECT_EQ(usage, 0xA0);
        }
        if (std::strstr(c.extensions, "critical,nonRepudiation"))
        {
            // nonRepudiation is the second bit from the top, 0x40.
            EXPECT_EQ(usage, 0x40);
            const DerExtension* entry = nullptr;
            ASSERT_EQ(request.GetExtensionAt(0, &entry, nullptr, nullptr), kDerOk);
            EXPECT_EQ(entry->critical, 1);
        }
        EXPECT_EQ(request.HasExtension(kOidSubjectAltName) == kDerOk,
                  text.find("Subject Alternative Name") != std::string::npos);

        const uint8_t* encoding = nullptr;
        uint64_t encodingLength = 0;
        request.GetEncoding(&encoding, &encodingLength);
        // The encoding kept by the decoder is the file byte for byte, not a new one.
        EXPECT_EQ(ToHex(encoding, encodingLength), ToHex(der));
    }
}

TEST_F(Pkcs10Test, TrailingBytesAreIgnored)
{
    CDerPkcs10 built;
    const Bytes der = Build(built, "ec", "CN=Tail");
    const Bytes padded = der + Hex("00 00 00");
    // Created after Build, so that it sees the trace of Decode and not that of the encoder.
    TraceCapture trace;
    CDerPkcs10 request;
    ASSERT_EQ(request.Decode(padded.data(), padded.size()), kDerOk);
    EXPECT_TRUE(trace.Contains("Der Pkcs10 - 3 bytes ignored at end")) << trace.All();
    const uint8_t* encoding = nullptr;
    uint64_t length = 0;
    request.GetEncoding(&encoding, &length);
    // The three padding bytes are dropped from the kept encoding, so its length is that of the
    // request and not of the input.
    EXPECT_EQ(ToHex(encoding, length), ToHex(der));
}

TEST_F(Pkcs10Test, AddAttributeRefusesWhatIsNoAttribute)
{
    CDerPkcs10 request;
    TraceCapture trace;
    EXPECT_EQ(request.AddAttribute("notanoid", kUtcTime.data(), kUtcTime.size()), kDerFailed);
    EXPECT_TRUE(trace.Contains("Der Pkcs10 - Failed to encode object id"));
    EXPECT_EQ(request.AddAttribute(nullptr, kUtcTime.data(), kUtcTime.size()), kDerFailed);
    EXPECT_EQ(request.AddAttribute(kOidSigningTime, nullptr, 4), kDerFailed);
    // None of the three refused calls may leave part of an attribute behind.
    EXPECT_EQ(request.Attributes().length, 0u);
    // A long value takes long-form heads.
    Bytes big = {0x04, 0x82, 0x01, 0x2C};
    big.resize(4 + 300, 0x5A);
    ASSERT_EQ(request.AddAttribute("1.2.3.4", big.data(), big.size()), kDerOk);
    // 0x0130 = 304 is the value with its head, and 0x0139 = 313 adds the 4-byte SET head and the
    // 5-byte OID element, 2A 03 04 for 1.2.3.4.
    EXPECT_EQ(ToHex(Bytes(request.Attributes().data, request.Attributes().data + 13)),
              "30 82 01 39 06 03 2A 03 04 31 82 01 30");
    EXPECT_EQ(request.Attributes().length, 4u + 5 + 4 + big.size());
}

// ---- Damaged requests ----

// Replaces bytes at an offset of the request.
Bytes Patched(Bytes der, size_t at, const Bytes& with)
{
    // Bytes that would land beyond the end are dropped, so the size of the request stays the same.
    for (size_t i = 0; i < with.size() && at + i < der.size(); ++i)
        der[at + i] = with[i];
    return der;
}

// A request from parts: SEQUENCE { info { version, subject, key,
// attributes }, algorithm, signature }.
Bytes Assemble(const Bytes& version, const Bytes& subject, const Bytes& key, const Bytes& attributes)
{
    // Picks the shortest length form, as DER demands: one byte up to 127, 81 ll up to 255 and 82
    // hh ll above, which holds up to 65535 bytes. Assembled requests are thus well formed unless a
    // given part is not.
    auto wrap = [](uint8_t tag, const Bytes& contents)
    {
        Bytes out = {tag};
        if (contents.size() >= 0x100)
            out.insert(out.end(), {0x82, static_cast<uint8_t>(contents.size() >> 8),
                                   static_cast<uint8_t>(contents.size())});
        else if (contents.size() >= 0x80)
            out.insert(out.end(), {0x81, static_cast<uint8_t>(contents.size())});
        else
            out.push_back(static_cast<uint8_t>(contents.size()));
        out.insert(out.end(), contents.begin(), contents.end());
        return out;
    };
    const Bytes info = wrap(0x30, version + subject + key + attributes);
    // The algorithm is ecdsa-with-SHA256 and the signature a BIT STRING around an empty SEQUENCE.
    // That is no real signature, but Decode reads the structure and does not verify it.
    return wrap(0x30, info + Hex("30 0A 06 08 2A 86 48 CE 3D 04 03 02") + Hex("03 03 00 30 00"));
}

TEST_F(Pkcs10Test, DamagedRequestsAreRefused)
{
    auto key = s_pki->PrivateKey("ec");
    const Bytes spki = PublicKeyInfo(key.get());
    // The name CN=AB, as a UTF8String.
    const Bytes subject = Hex("30 0D 31 0B 30 09 06 03 55 04 03 0C 02 41 42");
    const Bytes version = Hex("02 01 00");
    // An extensionRequest with one keyUsage extension whose value is an empty OCTET STRING. That
    // is enough for HasExtension, which asks for presence.
    const Bytes extensionRequest = Hex("A0 1A 30 18 06 09 2A 86 48 86 F7 0D 01 09 0E 31 0B 30 09"
                                       "30 07 06 03 55 1D 0F 04 00");
    // The well-formed assembly decodes, so each row below tests one fault.
    {
        const Bytes good = Assemble(version, subject, spki, extensionRequest);
        CDerPkcs10 request;
        ASSERT_EQ(request.Decode(good.data(), good.size()), kDerOk);
        EXPECT_EQ(request.HasExtension(kOidKeyUsage), kDerOk);
    }
    // Wrong tags and missing parts inside an element mostly give kDerBadEncoding, lengths beyond
    // the enclosing data kDerBadLength: in 30 05 30 7F the info claims 127 bytes of the 3 that are
    // left. A missing signature counts as a length error too. Faults within the info share one
    // trace line, even those in the version or the subject.
    const struct
    {
        const char* what;
        Bytes der;
        int32_t code;
        const char* trace; // expected trace line, or null
    } cases[] = {
        {"empty input", {}, kDerBadEncoding, "Der Pkcs10 - Failed to decode top sequence"},
        {"one byte", Hex("30"), kDerBadEncoding, "Der Pkcs10 - Failed to decode top sequence"},
        {"top is a SET", Patched(Assemble(version, subject, spki, Hex("A0 00")), 0, {0x31}), kDerBadEncoding,
         "Der Pkcs10 - Failed to decode top sequence"},
        {"top length beyond the data", Hex("30 84 7F FF FF FF 30 00"), kDerBadLength,
         "Der Pkcs10 - Failed to decode top sequence"},
        {"info length beyond the top", Hex("30 05 30 7F 02 01 00"), kDerBadLength,
         "Der Pkcs10 - Failed to get info"},
        {"info is not a SEQUENCE", Hex("30 0C 31 00 30 03 06 01 00 03 03 00 30 00"), kDerBadEncoding,
         "Der Pkcs10 - Failed to decode top sequence"},
        {"no signature", Hex("30 07 30 00 30 03 06 01 00"), kDerBadLength,
         "Der Pkcs10 - Failed to get signature"},
        {"signature not a BIT STRING", Hex("30 0C 30 00 30 03 06 01 00 04 03 00 30 00"), kDerBadEncoding,
         nullptr},
        {"version of two bytes", Assemble(Hex("02 02 00 00"), subject, spki, Hex("A0 00")), kDerBadEncoding,
         "Der Pkcs10 - Failed to decode extensions"},
        {"subject is an INTEGER", Assemble(version, Hex("02 01 05"), spki, Hex("A0 00")), kDerBadEncoding,
         "Der Pkcs10 - Failed to decode extensions"},
        {"attributes with the wrong tag", Assemble(version, subject, spki, Hex("A1 00")), kDerBadEncoding,
         "Der Pkcs10 - Failed to decode extensions"},
        {"attribute not a SEQUENCE", Assemble(version, subject, spki, Hex("A0 02 31 00")), kDerBadEncoding,
         "Der Pkcs10 - Failed to decode extensions"},
        {"attribute without OID", Assemble(version, subject, spki, Hex("A0 04 30 02 31 00")), kDerBadEncoding,
         "Der Pkcs10 - Failed to decode extensions"},
        {"attribute without values", Assemble(version, subject, spki, Hex("A0 05 30 03 06 01 01")),
         kDerBadEncoding, "Der Pkcs10 - Failed to decode extensions"},
        {"first attribute is a challengePassword",
         Assemble(version, subject, spki,
                  Hex("A0 15 30 13 06 09 2A 86 48 86 F7 0D 01 09 07 31 06 0C 04 61 62 63 64")),
         kDerBadEncoding, "Der Pkcs10 - Failed to decode extensions"},
        {"extension without OID",
         Assemble(version, subject, spki,
                  Hex("A0 14 30 12 06 09 2A 86 48 86 F7 0D 01 09 0E 31 05 30 03 30 01 00")),
         kDerBadEncoding, "Der Pkcs10 - Failed to decode extensions"},
        {"extension length beyond its list",
         Assemble(version, subject, spki,
                  Hex("A0 1A 30 18 06 09 2A 86 48 86 F7 0D 01 09 0E 31 0B 30 09 30 7F 06 03 55 1D 0F 04 00")),
         kDerBadLength, "Der Pkcs10 - Failed to decode extensions"},
        {"extension without value",
         Assemble(version, subject, spki,
                  Hex("A0 18 30 16 06 09 2A 86 48 86 F7 0D 01 09 0E 31 09 30 07 30 05 06 03 55 1D 0F")),
         kDerBadEncoding, "Der Pkcs10 - Failed to decode extensions"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // New for each row, so that a line traced for an earlier row cannot satisfy this one.
        TraceCapture trace;
        CDerPkcs10 request;
        EXPECT_EQ(request.Decode(c.der.data(), c.der.size()), c.code);
        if (c.trace)
        {
            EXPECT_TRUE(trace.Contains(c.trace)) << trace.All();
        }
        // A refused request leaves nothing behind.
        EXPECT_TRUE(request.Subject().Empty());
        EXPECT_NE(request.HasExtension(kOidKeyUsage), kDerOk);
    }
}

TEST_F(Pkcs10Test, EveryCutAndEveryByteChangeIsSafe)
{
    CDerPkcs10 built;
    built.SetRequestKeyUsage(0xA0);
    const Bytes der = Build(built, "ec", "CN=Cut, O=Example");
    for (size_t n = 0; n < der.size(); ++n)
    {
        // Each cut is a copy of its own size, so a read beyond it is seen
        // by the address sanitizer.
        const Bytes cut(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(n));
        CDerPkcs10 request;
        // The top length still states the full size, so any cut makes the data too short; the
        // error codes are negative.
        EXPECT_LT(request.Decode(cut.data(), cut.size()), 0) << n;
    }
    for (size_t at = 0; at < der.size(); ++at)
        for (uint8_t value : {uint8_t(0x00), uint8_t(0x7F), uint8_t(0x80), uint8_t(0x84), uint8_t(0xFF)})
        {
            Bytes changed = der;
            changed[at] = value;
            CDerPkcs10 request;
            const int32_t rc = request.Decode(changed.data(), changed.size());
            // Success is allowed, since a changed letter in the subject or a changed signature
            // byte leaves the structure intact and Decode does not verify the signature. Any other
            // code would be a new one that callers do not expect.
            EXPECT_TRUE(rc == kDerOk || rc == kDerBadEncoding || rc == kDerBadLength || rc == kDerFailed)
                << rc;
            uint8_t info[2048];
            uint64_t length = sizeof(info);
            if (rc == kDerOk)
            {
                // Whatever Decode accepts must also be usable: the info has to come back without
                // an error.
                EXPECT_EQ(request.GetInfoEncoding(info, &length), kDerOk);
            }
        }
}

} // namespace
