// The directory look-up without a directory: server texts, [Directory]
// values, entry descriptions, filter templates, the key digest against
// OpenSSL's view of the public key, the certificate tree and the counted
// binding of the system's LDAP library.  Searches against a real slapd run
// in tests/agent/ldap-find.sh.
#include "agent/CertificateTree.h"
#include "agent/Ldap.h"
#include "der/x509/CCertificate.h"
#include "der/x509/CertificateMaker.h"
#include "support/GlobalSettings.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace
{

using certtest::Bytes;
using certtest::CertificateMaker;
using certtest::CertSpec;

// Checks the directory look-up on certificates made on the spot and on hand-written texts.
// MakeCertificate and Ed25519Certificate give DER bytes, Record owns the certificate parsed from
// them, and Oracle reads the same bytes through OpenSSL to get the expected digest and key
// identifier. Most tests are tables of input and expected result. The reference count of the LDAP
// library is shared by the process, so the binding test brings it back to zero before it ends.
struct Record
{
    explicit Record(const Bytes& der) : certificate(CertificateCreate(der.data(), der.size())) {}
    ~Record() { CertificateFree(certificate); }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    // Owned, and freed by the destructor; a copy would free it a second time, hence the deleted
    // copy operations. Tests assert that it is not null before they use it.
    CCertificate* certificate;
};

// Writes two upper-case digits per byte. The escaped form puts a backslash before each pair, which
// is how an LDAP filter spells raw bytes: 0x04 becomes \04.
std::string HexOf(const uint8_t* bytes, size_t length, bool escaped = false)
{
    std::string text;
    // Just large enough for the escaped form: a backslash, two digits and the terminator.
    char digits[4];
    for (size_t i = 0; i < length; ++i)
    {
        std::snprintf(digits, sizeof digits, escaped ? "\\%.2X" : "%.2X", bytes[i]);
        text += digits;
    }
    return text;
}

// OpenSSL's view of a certificate: the SHA-1 of the subjectPublicKey BIT
// STRING's contents, and the subjectKeyIdentifier.
struct Oracle
{
    explicit Oracle(const Bytes& der)
    {
        // d2i_X509 moves the pointer it is given, so it gets a copy.
        const unsigned char* at = der.data();
        X509* x509 = d2i_X509(nullptr, &at, static_cast<long>(der.size()));
        EXPECT_NE(x509, nullptr);
        // A constructor cannot use the ASSERT macros, so it leaves by hand; the digest then stays
        // zero and keyId empty.
        if (!x509)
            return;
        const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x509);
        // Hashes only the key bits. The tag, the length and the unused-bits octet of the BIT
        // STRING are not part of this data, nor is the algorithm identifier beside it.
        SHA1(ASN1_STRING_get0_data(bits), static_cast<size_t>(ASN1_STRING_length(bits)), digest);
        // Null when the certificate has no such extension, which leaves keyId empty. The bytes
        // belong to x509, so they are copied before it is freed.
        if (const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(x509))
            keyId.assign(ASN1_STRING_get0_data(id), ASN1_STRING_get0_data(id) + ASN1_STRING_length(id));
        X509_free(x509);
    }
    uint8_t digest[20] = {};
    Bytes keyId;
};

// A self-signed Ed25519 certificate: a key the key coder does not decode.
Bytes Ed25519Certificate()
{
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    X509* x509 = X509_new();
    // The encoded version counts from zero: 2 means an X.509 v3 certificate.
    X509_set_version(x509, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509), 7);
    X509_NAME* name = X509_get_subject_name(x509);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Edwards"),
                               -1, -1, 0);
    X509_set_issuer_name(x509, name);
    X509_gmtime_adj(X509_getm_notBefore(x509), 0);
    X509_gmtime_adj(X509_getm_notAfter(x509), 86400);
    X509_set_pubkey(x509, key);
    // Ed25519 takes no separate digest, so the digest argument has to be null.
    EXPECT_GT(X509_sign(x509, key, nullptr), 0);
    // A null pointer makes i2d_X509 allocate the buffer, which is why OPENSSL_free releases it
    // below.
    unsigned char* out = nullptr;
    const int length = i2d_X509(x509, &out);
    // A failed encoding has a negative length and gives an empty result instead of a wild range.
    Bytes der(out, out + (length > 0 ? length : 0));
    OPENSSL_free(out);
    X509_free(x509);
    EVP_PKEY_free(key);
    return der;
}

// Built on the first call and then shared by all tests. Leaf certificates of the same key type
// from this maker carry the same key, which the tree test depends on.
CertificateMaker& Maker()
{
    static CertificateMaker maker("/CN=Directory Test CA", std::time(nullptr));
    return maker;
}

Bytes MakeCertificate(const std::string& subject, bool rsa, bool keyId)
{
    CertSpec spec;
    spec.subject = subject;
    // A day on either side of now keeps the certificate valid throughout the run.
    spec.notBefore = std::time(nullptr) - 86400;
    spec.notAfter = std::time(nullptr) + 86400;
    spec.rsa = rsa;
    // "hash" lets OpenSSL derive the identifier as the SHA-1 of the public key, which gives the 20
    // bytes that the template test requires.
    if (keyId)
        spec.extensions = {{"subjectKeyIdentifier", "hash"}};
    return Maker().Make(spec);
}

// Turns a refused template, which comes back as null, into "(none)", so that the tables can
// compare plain strings.
std::string Expand(CCertificate* certificate, const char* filterTemplate)
{
    const std::unique_ptr<char[]> filter = LdapExpandFilter(certificate, filterTemplate);
    return filter ? std::string(filter.get()) : std::string("(none)");
}

} // namespace

TEST(Ldap, ServerTextsGiveHostAndPortAndOtherSchemesAreRefused)
{
    struct Case
    {
        const char* server;
        const char* host; // null: refused
        int port;
    };
    // The scheme is matched without regard to case, while the host keeps its spelling. The port is
    // 389 unless digits follow the ':', and whatever comes after the '/' is ignored. A port above
    // 65535 is refused rather than wrapped: 70000 would otherwise turn into 4464.
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", 389},
        {"ldap://dir.example:1389/ou=people", "dir.example", 1389},
        {"LDAP://Dir.Example:636", "Dir.Example", 636},
        {"dir.example/ou=a:99", "dir.example", 389}, // a ':' after the '/' is no port
        {"dir.example:", "dir.example", 389},        // ':' without digits
        {"dir.example:x1", "dir.example", 389},
        {"dir.example/cn=x://y", "dir.example", 389}, // "://" after the '/' is no scheme
        {"ldaps://dir.example:636/", nullptr, 0},
        {"LDAPS://dir.example", nullptr, 0},
        {"http://dir.example/", nullptr, 0},
        {"ldap://", nullptr, 0},
        {":389", nullptr, 0},
        {"", nullptr, 0},
        {"dir.example:70000", nullptr, 0},
    };
    for (const Case& c : cases)
    {
        char host[kLdapFieldRoom] = "unchanged";
        int port = -1;
        const bool taken = LdapParseServer(c.server, host, sizeof host, &port);
        EXPECT_EQ(taken, c.host != nullptr) << c.server;
        // Host and port are compared only where the text was both expected to be taken and was
        // taken; a disagreement has already been reported above.
        if (taken && c.host)
        {
            EXPECT_STREQ(host, c.host) << c.server;
            EXPECT_EQ(port, c.port) << c.server;
        }
    }
}

TEST(Ldap, DirectoryValuesNeedServerBaseAndFilter)
{
    struct Case
    {
        const char* value;
        bool taken;
        const char* server;
        const char* base;
        const char* filter;
    };
    // Only the first three '|' separate fields, and the rest is the filter. In the second case the
    // description is empty, then come "dir:1389" and "o=x", and "(|(mail=a@x)(mail=b@x))" stays in
    // one piece.
    const Case cases[] = {
        {"People|ldap://dir/|ou=people|(cn=*)", true, "ldap://dir/", "ou=people", "(cn=*)"},
        // The description is not needed; the filter may hold '|' itself.
        {"|dir:1389|o=x|(|(mail=a@x)(mail=b@x))", true, "dir:1389", "o=x", "(|(mail=a@x)(mail=b@x))"},
        {"People|ldap://dir/|ou=people", false, "", "", ""},
        {"People||ou=people|(cn=*)", false, "", "", ""},
        {"People|ldap://dir/||(cn=*)", false, "", "", ""},
        {"People|ldap://dir/|ou=people|", false, "", "", ""},
        {"", false, "", "", ""},
    };
    for (const Case& c : cases)
    {
        LdapDirectory directory;
        EXPECT_EQ(LdapParseDirectory(c.value, directory), c.taken) << c.value;
        if (c.taken)
        {
            EXPECT_STREQ(directory.server, c.server);
            EXPECT_STREQ(directory.base, c.base);
            EXPECT_STREQ(directory.filter, c.filter);
        }
    }
    // Each field is cut to 255 characters.
    const std::string base(300, 'b');
    LdapDirectory directory;
    // The cut does not disturb the split: of the 300 characters 255 are kept, and the filter is
    // still read from behind the next '|'.
    ASSERT_TRUE(LdapParseDirectory(("d|dir|" + base + "|(cn=*)").c_str(), directory));
    EXPECT_EQ(std::string(directory.base), base.substr(0, 255));
    EXPECT_STREQ(directory.filter, "(cn=*)");
}

TEST(Ldap, DescriptionsLeaveOutClassesAndBinaryValuesAndStayWithin256)
{
    struct Pair
    {
        const char* name;
        std::string value;
    };
    struct Case
    {
        const char* what;
        std::vector<Pair> pairs;
        std::string expected;
    };
    const std::string filler(236, 'f'); // "cn=" + 236 = 239 characters
    // The class name is left out in whatever case it is written, but "binary" only in lower case:
    // photobinary is dropped and photoBINARY kept.
    const Case cases[] = {
        {"names and mail", {{"cn", "Bob"}, {"mail", "bob@example.org"}}, "cn=Bob, mail=bob@example.org"},
        {"classes and binary names left out",
         {{"objectClass", "person"},
          {"OBJECTCLASS", "top"},
          {"jpegPhoto;binary", "JFIF"},
          {"userCertificate;binary", "0\x82"},
          {"sn", "Two"}},
         "sn=Two"},
        {"'binary' is compared with case", {{"photobinary", "x"}, {"photoBINARY", "y"}}, "photoBINARY=y"},
        {"a value up to its first zero byte", {{"cn", std::string("ab\0cd", 5)}, {"sn", "s"}}, "cn=ab, sn=s"},
        // 239 + 2 (name) + 14 (value) + 3 = 258: left out; 239 + 2 + 11 + 3
        // = 255: appended (", sn=" and 11 characters fill 255).
        {"a pair that would reach 256 is left out",
         {{"cn", filler}, {"sn", std::string(14, 'v')}},
         "cn=" + filler},
        {"a pair up to 255 is appended",
         {{"cn", filler}, {"sn", std::string(11, 'v')}},
         "cn=" + filler + ", sn=" + std::string(11, 'v')},
        // The stated length counts, even when a zero byte cuts the copy.
        {"the stated length decides",
         {{"cn", filler}, {"sn", std::string("v\0", 2) + std::string(20, 'w')}},
         "cn=" + filler},
    };
    for (const Case& c : cases)
    {
        // Must start as an empty string, because each call appends to what is there and puts ", "
        // before every pair but the first.
        char description[kLdapDescriptionRoom] = {};
        // The length goes along separately since a value may hold zero bytes. In the last case it
        // is 22, so 239 + 2 + 22 + 3 = 266 is too long, although the copy would end after "v" and
        // need only 245.
        for (const Pair& pair : c.pairs)
            LdapDescribeValue(description, pair.name, reinterpret_cast<const uint8_t*>(pair.value.data()),
                              pair.value.size());
        EXPECT_EQ(std::string(description), c.expected) << c.what;
        EXPECT_LT(std::strlen(description), kLdapDescriptionRoom) << c.what;
    }
}

TEST(Ldap, TemplatesTakeTheDigestOrTheWholeKeyIdentifierExtension)
{
    const Bytes withId = MakeCertificate("/CN=Holder/emailAddress=holder@example.org", false, true);
    const Bytes withoutId = MakeCertificate("/CN=Holder", true, false);
    Record record(withId);
    Record plain(withoutId);
    ASSERT_NE(record.certificate, nullptr);
    ASSERT_NE(plain.certificate, nullptr);
    const Oracle oracle(withId);
    // The expected element has this size built in: 0x14 is 20 identifier bytes, and 0x16 is 22,
    // those 20 plus the inner tag and length.
    ASSERT_EQ(oracle.keyId.size(), 20u);
    const std::string digest = HexOf(oracle.digest, 20);
    const std::string escaped = HexOf(oracle.digest, 20, true);
    // The extension value element as stored: OCTET STRING { OCTET STRING { id } }.
    const std::string element = "04160414" + HexOf(oracle.keyId.data(), oracle.keyId.size());

    struct Case
    {
        CCertificate* certificate;
        const char* filterTemplate;
        std::string expected;
    };
    // A template without a parameter passes unchanged and needs no certificate. The digest comes
    // out as plain hex in the description filter, but with a backslash before each byte in the
    // userCertificate;binary one. An unknown parameter, a stray '<', or a parameter whose value
    // cannot be had refuses the whole template.
    const Case cases[] = {
        {record.certificate, "(mail=holder@example.org)", "(mail=holder@example.org)"},
        {nullptr, "(objectClass=*)", "(objectClass=*)"},
        {record.certificate, "(description=<publickeydigest>)", "(description=" + digest + ")"},
        {record.certificate, "(userCertificate;binary=<PublicKeyDigest>)",
         "(userCertificate;binary=" + escaped + ")"},
        {record.certificate, "(x=<subjectkeyidentifier>)", "(x=" + element + ")"},
        {plain.certificate, "(x=<subjectkeyidentifier>)", "(none)"},
        // Only the first parameter is filled in.
        {record.certificate, "(&(a=<publickeydigest>)(b=<publickeydigest>))",
         "(&(a=" + digest + ")(b=<publickeydigest>))"},
        {record.certificate, "(serialNumber=<cardserialnumber>)", "(none)"},
        {record.certificate, "(age<=5)", "(none)"},
        {record.certificate, "(x=<issuer>)", "(none)"},
        {nullptr, "(x=<publickeydigest>)", "(none)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Expand(c.certificate, c.filterTemplate), c.expected) << c.filterTemplate;
    TraceCapture trace;
    EXPECT_EQ(LdapExpandFilter(record.certificate, "(sn=<CardSerialNumber>)"), nullptr);
    // The template spells the parameter in mixed case and the trace in lower case: names are
    // lowered before they are looked up.
    EXPECT_TRUE(trace.Contains("Ldap - Parameter '<cardserialnumber>' not supported"));
}

TEST(Ldap, TheKeyDigestIsTheSha1OfTheBitStringContentsForRsaAndEc)
{
    for (const bool rsa : {true, false})
    {
        const Bytes der = MakeCertificate("/CN=Digest", rsa, false);
        Record record(der);
        ASSERT_NE(record.certificate, nullptr);
        // Zeroed by the caller on purpose: LdapGetKeyDigest reports no failure here, and untouched
        // zero bytes are the only sign of one.
        uint8_t digest[kLdapDigestSize] = {};
        LdapGetKeyDigest(record.certificate, digest);
        EXPECT_EQ(HexOf(digest, 20), HexOf(Oracle(der).digest, 20)) << (rsa ? "RSA" : "P-256");
    }
    // Two EC certificates of different keys differ (the CA's key is another
    // P-256 key).
    Record leaf(MakeCertificate("/CN=Leaf", false, false));
    Record ca(Maker().CaDer());
    uint8_t first[kLdapDigestSize] = {};
    uint8_t second[kLdapDigestSize] = {};
    LdapGetKeyDigest(leaf.certificate, first);
    LdapGetKeyDigest(ca.certificate, second);
    EXPECT_NE(HexOf(first, 20), HexOf(second, 20));

    // A key the coder does not decode leaves the caller's zero bytes.
    Record edwards(Ed25519Certificate());
    // The certificate itself must parse, so that the zero digest below comes from the key and not
    // from a failed load.
    ASSERT_NE(edwards.certificate, nullptr);
    uint8_t untouched[kLdapDigestSize] = {};
    LdapGetKeyDigest(edwards.certificate, untouched);
    EXPECT_EQ(HexOf(untouched, 20), std::string(40, '0'));
}

TEST(Ldap, TheTreeKeepsTheFirstCertificateOfEachOtherKeyInTheChain)
{
    const Bytes root = MakeCertificate("/CN=Card", true, false);
    const Bytes sameAsRoot = MakeCertificate("/CN=Card Again", true, false);
    const Bytes ec1 = MakeCertificate("/CN=Other One", false, false);
    const Bytes ec2 = MakeCertificate("/CN=Other Two", false, false); // the same EC key as ec1
    const Bytes ca = Maker().CaDer();
    CertificateTreeNode* tree = CertificateTreeNodeNew(root.data(), root.size());
    ASSERT_NE(tree, nullptr);
    // The order decides the shape. ec1 opens the chain of other keys, sameAsRoot hangs on the
    // root, ec2 hangs on ec1 because it shares that key, and ca, with a third key, follows ec1 in
    // the chain.
    for (const Bytes* found : {&ec1, &sameAsRoot, &ec2, &ca})
        EXPECT_TRUE(LdapAddFoundCertificate(tree, "cn=x", found->data(), found->size()));
    // The end mark and a value that is no certificate add nothing.
    const uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x00};
    // Both calls still return true, so neither the end mark nor an unusable value counts as a
    // failure.
    EXPECT_TRUE(LdapAddFoundCertificate(tree, nullptr, nullptr, 0));
    EXPECT_TRUE(LdapAddFoundCertificate(tree, "cn=junk", junk, sizeof junk));

    // Copies the bytes, so the chain can be compared as plain values without holding pointers into
    // the nodes.
    auto encoding = [](const CertificateTreeNode* node)
    {
        const uint8_t* der = nullptr;
        uint64_t length = 0;
        EXPECT_TRUE(node->certificate->GetEncoding(&der, &length));
        return Bytes(der, der + length);
    };
    std::vector<Bytes> chain;
    // Starts behind the root, which is therefore not part of the expected chain.
    for (const CertificateTreeNode* node = tree->otherKey; node; node = node->otherKey)
        chain.push_back(encoding(node));
    EXPECT_EQ(chain, (std::vector<Bytes>{ec1, ca}));
    ASSERT_NE(tree->sameKey, nullptr);
    EXPECT_EQ(encoding(tree->sameKey), sameAsRoot);
    ASSERT_NE(tree->otherKey->sameKey, nullptr);
    EXPECT_EQ(encoding(tree->otherKey->sameKey), ec2);
    EXPECT_EQ(tree->otherKey->sameKey->sameKey, nullptr);
    // Empty input gives no node at all, so callers have to check for null.
    EXPECT_EQ(CertificateTreeNodeNew(nullptr, 0), nullptr);
    // The only free in this test: the nodes that were added hang on the root and are not released
    // one by one here.
    CertificateTreeNodeFree(tree);
}

TEST(Ldap, TheBindingIsCountedAndAFailedLoadOrConnectionKeepsNoReference)
{
    GlobalSettings settings;
    settings.Install();
    {
        TraceCapture trace;
        settings["Directory Library/Name"] = "libldap-missing.so.0";
        EXPECT_NE(LdapLoad(), 0);
        EXPECT_TRUE(trace.Contains("Ldap - Failed to load ldap library"));
        // A library without the entry points.
        settings["Directory Library/Name"] = "libz.so.1";
        // This library can be opened but lacks the LDAP functions, so the load gets past the first
        // step and fails at the second.
        EXPECT_NE(LdapLoad(), 0);
        EXPECT_TRUE(trace.Contains("Ldap - Failed to load all functions"));
        EXPECT_EQ(LdapReferences(), 0u);
        // LdapOpen loads the library itself, so with the unusable name still set it gives no
        // connection.
        EXPECT_EQ(LdapOpen("127.0.0.1", 389), nullptr);
    }
    // Drops the library name set above, so that the loads from here on use the default one.
    settings.clear();
    // Asserted rather than expected, because the counts below mean nothing unless both loads
    // succeeded.
    ASSERT_EQ(LdapLoad(), 0);
    ASSERT_EQ(LdapLoad(), 0);
    EXPECT_EQ(LdapReferences(), 2u);
    LdapRelease();
    EXPECT_EQ(LdapReferences(), 1u);
    LdapRelease();
    EXPECT_EQ(LdapReferences(), 0u);
    LdapRelease(); // at zero: stays unloaded
    EXPECT_EQ(LdapReferences(), 0u);

    // A port bound but not listening refuses the connection.
    const int held = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(held, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port was left at zero, so the system picks a free one and getsockname reads it back.
    // Keeping the socket open stops another program from listening there.
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const int port = ntohs(address.sin_port);
    {
        TraceCapture trace;
        EXPECT_EQ(LdapOpen("127.0.0.1", port), nullptr);
        EXPECT_TRUE(trace.Contains("Ldap - Failed to open 127.0.0.1:" + std::to_string(port)));
        // LdapOpen takes a reference of its own for the attempt and has to give it back when the
        // connection fails.
        EXPECT_EQ(LdapReferences(), 0u);
        // An "ldaps://" directory is not even tried.
        LdapDirectory secure;
        // The parser accepts the ldaps text, since it only splits the fields; the scheme is
        // refused later, when LdapOpenServer reads the server text.
        ASSERT_TRUE(LdapParseDirectory(
            ("S|ldaps://127.0.0.1:" + std::to_string(port) + "/|o=x|(cn=*)").c_str(), secure));
        EXPECT_EQ(LdapOpenServer(secure), nullptr);
        EXPECT_TRUE(trace.Contains("not supported"));
        EXPECT_EQ(LdapReferences(), 0u);
    }
    // Closed only now, because both attempts above need the port to stay taken.
    close(held);
}

TEST(Ldap, ASearchWithoutConnectionOrFilterGivesOnlyTheEndMark)
{
    // Counts real values and end marks apart, so an end mark sent twice or passed off as a value
    // would show.
    struct Calls
    {
        int values = 0;
        int ends = 0;
    } calls;
    const LdapSearchCallback count =
        [](void* data, const char* description, const uint8_t* bytes, uint64_t length)
    {
        Calls& c = *static_cast<Calls*>(data);
        // The end mark is the call with no description, no bytes and zero length together;
        // anything else counts as a value.
        if (!description && !bytes && length == 0)
            ++c.ends;
        else
            ++c.values;
        return true;
    };
    // Even without a connection the callback gets its end mark exactly once, so a receiver can
    // finish its work there. The returned count of 0 does not include that call.
    EXPECT_EQ(LdapSearch(nullptr, "o=x", "(cn=*)", kLdapScopeSubtree, "userCertificate", count, &calls), 0u);
    EXPECT_EQ(calls.ends, 1);
    EXPECT_EQ(calls.values, 0);
}
