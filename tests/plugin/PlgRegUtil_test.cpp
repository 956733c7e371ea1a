// The enrolment part through the plug-in API, over a fresh soft token of
// our module (the first login sets its PIN): key pairs made on the token,
// PKCS#10 and CMC requests signed there, and the properties that describe
// them.  OpenSSL (req -verify, asn1parse, x509 -req) and pkcs11-tool are
// the oracles; the CryptoAPI path runs over a provider of the test whose
// key is an OpenSSL one.
#include "client/CWrapperPkcs11.h"
#include "client/CertificateAlgorithms.h"
#include "platform/support/TestEnvironment.h"
#include "plugin/CPlg.h"
#include "plugin/support/PlgFixture.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <unistd.h>

namespace
{

using RegBytes = std::vector<uint8_t>;

// The DeleteKey test hands this PIN to C_Login with the literal length 6, so a PIN of another
// length has to change there too.
constexpr const char* kRegPin = "135790";
// RSASSA-PSS names no hash by itself. The "Algorithm" property therefore takes this identifier, a
// comma and the identifier of the hash.
constexpr const char* kOidPss = "1.2.840.113549.1.1.10";

// What the tests of one suite share. Members go in reverse order of declaration, so the
// environment variables are given back before the folder that they point into is removed.
struct RegMaterial
{
    ScopedTempFolder folder;
    ScopedEnvironment environment;
    // What pkcs11-tool needs in front of it to load the module of this tree.
    std::string toolPrefix;
    // Stays false when a tool is missing; SetUp then skips the test, so no test body runs against
    // a half-built environment.
    bool ready = false;
};
// Lives from SetUpTestSuite to TearDownTestSuite. The path and file helpers below use it without a
// check, so they may be called only from tests of the fixture and not from the plain TEST rules.
RegMaterial* g_reg = nullptr;

std::string RegPath(const std::string& name)
{
    return g_reg->folder / name;
}

// The stream is a temporary that is closed at the end of the statement, so the bytes are on disk
// before a shell command reads them. An existing file of the name is replaced.
void RegWrite(const std::string& name, const RegBytes& bytes)
{
    std::ofstream(RegPath(name), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that is not there gives an empty vector and no error. IssueForNewKey relies on this to
// learn whether the CA has been made.
RegBytes RegRead(const std::string& name)
{
    std::ifstream in(RegPath(name), std::ios::binary);
    return RegBytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Decodes with OpenSSL and not with the code under test. The text goes through a file, which keeps
// it clear of shell quoting, and -A makes OpenSSL take it as one line of any length. Both files
// are overwritten by the next call.
RegBytes FromBase64(const std::string& text)
{
    std::ofstream(RegPath("text.b64"), std::ios::trunc) << text;
    PlgShell("openssl base64 -d -A -in " + RegPath("text.b64") + " -out " + RegPath("text.bin"));
    return RegRead("text.bin");
}

// Lower case, because ObjectBlock compares ids with what pkcs11-tool prints. The byte 0x2A gives
// "2a": the high half first, then the low one.
std::string Hex(const RegBytes& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes)
        text += {digits[b >> 4], digits[b & 15]};
    return text;
}

// The DER elements one after another.
std::vector<RegBytes> SplitDer(const RegBytes& bytes)
{
    std::vector<RegBytes> parts;
    size_t at = 0;
    // An element needs at least its tag and one length byte. Tags are taken as a single byte,
    // which is enough for the SEQUENCEs of the requests.
    while (at + 2 <= bytes.size())
    {
        size_t length = bytes[at + 1];
        size_t head = 2;
        // With the top bit set, the low seven bits count the length bytes that follow. For 30 82
        // 01 0A the count is 2, the length becomes 0x010A = 266 and the head 4, so the element
        // takes 270 bytes.
        if (length & 0x80)
        {
            const size_t count = length & 0x7F;
            length = 0;
            for (size_t i = 0; i < count && at + 2 + i < bytes.size(); ++i)
                length = (length << 8) | bytes[at + 2 + i];
            head += count;
        }
        // An element that claims more bytes than are left ends the split and is dropped. The
        // callers then see it as a wrong number of parts.
        if (at + head + length > bytes.size())
            break;
        parts.emplace_back(bytes.begin() + at, bytes.begin() + at + head + length);
        at += head + length;
    }
    return parts;
}

// The engine with its enrolment part open for the tests.
class ProbeRegUtil : public CPlg
{
public:
    using CPlgRegUtil::ChooseRequestMechanism;
    using CPlgRegUtil::m_certificateLabel;
    using CPlgRegUtil::m_passwordMaxLength;
    using CPlgRegUtil::m_passwordMinLength;
    using CPlgRegUtil::m_passwordType;
    using CPlgRegUtil::m_regActiveSlot;
    using CPlgRegUtil::m_regCertificate;
    using CPlgRegUtil::m_regPassword;
    using CPlgRegUtil::m_renewMode;
    using CPlgRegUtil::m_requestType;
    using CPlgRegUtil::m_tokenLabel;
    using CPlgRegUtil::SetNewKeyId;
    // The qualified call goes straight to the enrolment part, with no virtual dispatch. The rule
    // tests can therefore set properties on a probe that was never initialised, and values such as
    // "CSP" need no access row here.
    void Put(const char* name, const std::string& value) { CPlgRegUtil::SetProperty(name, value.c_str()); }
};

// One soft token serves all tests of the suite, so the keys of earlier tests are still on it.
// Tests that count keys therefore compare with a count taken at their own start, and tests that
// look for one key give it an id of its own. The engine handle, in contrast, is new for each test.
class PlgRegUtil : public ::testing::Test
{
protected:
    // Runs once for this suite and once more for PlgRegWrite, which inherits it, so each suite
    // starts with its own folder and an empty token. The environment has to be in place before the
    // first PlgInitialize, which is why it is done here and not in the tests.
    static void SetUpTestSuite()
    {
        g_reg = new RegMaterial();
        RegMaterial& m = *g_reg;
        if (std::system("command -v pkcs11-tool >/dev/null 2>&1 && command -v openssl >/dev/null 2>&1") != 0)
            return;
        const std::string module = std::string(UVN_BIN_DIR) + "/uvnp11.so";
        // A module built with AddressSanitizer needs the sanitizer's runtime loaded first, and
        // pkcs11-tool is not linked with it. The sed expression takes the library's path from the
        // ldd line; a build without the sanitizer gives an empty text and no prefix. Leak
        // detection is switched off because the tool's own leaks would make it fail.
        const std::string asan =
            PlgShell("ldd " + module + " | sed -n 's/.*=> \\(\\/[^ ]*libasan[^ ]*\\).*/\\1/p'");
        if (!asan.empty())
            m.toolPrefix =
                "env LD_PRELOAD=" + asan.substr(0, asan.find('\n')) + " ASAN_OPTIONS=detect_leaks=0 ";
        // Names the token file of the suite; the tests reach that token as slot 100.
        std::ofstream(m.folder / "local.cfg") << "[SoftToken]\n1=" << (m.folder / "enrol.tkn") << "\n";
        m.environment.Set("UVN_CONFIG_GLOBAL", m.folder / "global.cfg");
        m.environment.Set("uvnconfiglocal", m.folder / "local.cfg");
        // Keeps whatever is cached under this variable inside the folder of the suite, away from
        // the user's own cache.
        m.environment.Set("XDG_CACHE_HOME", m.folder / "cache");
        WriteGlobal();
        m.ready = true;
    }
    // Runs after skipped tests too. Clearing the pointer lets the next suite start from nothing.
    static void TearDownTestSuite()
    {
        delete g_reg;
        g_reg = nullptr;
    }
    // The CSP has no Set row of its own: the tests add one.
    static void WriteGlobal(const std::string& setOverrides = "CSP,1,6,0,256", const std::string& more = "")
    {
        // The file is written whole each time, so a call without arguments brings the defaults
        // back. The text of "more" stands in front because it brings its own section header. The
        // overrides are put in as they stand at the end of [Plugin], so a line break inside them
        // adds further keys to that section, as the last test does for "Audit".
        std::ofstream(g_reg->folder / "global.cfg", std::ios::trunc)
            << more << "[Pkcs11]\nLibrary=" << UVN_BIN_DIR << "/uvnp11.so\nWaitForSmartCardService=0\n"
            << "[SmartCardReader]\nDetect=0\n"
            << "[Plugin]\nAllowed=plugin_tests,1\nAccessSetProperty=" << setOverrides << "\n"
            << "[AllowedServers]\nhttps://use.example=2\n";
    }

    void SetUp() override
    {
        if (!g_reg->ready)
            GTEST_SKIP() << "pkcs11-tool or openssl missing";
        // An earlier test may have left its own access rows or sections in the file, so the
        // defaults are written again before the engine starts.
        WriteGlobal();
        HostTrace::Start();
        ASSERT_EQ(PlgInitialize(nullptr, nullptr, nullptr, nullptr, &m_handle), 1);
    }
    // Google Test calls this after a skipped SetUp as well, when there is no handle yet.
    void TearDown() override
    {
        if (m_handle)
            PlgFinalize(m_handle);
        HostTrace::Stop();
        // The table of provider calls belongs to the class and not to the engine, so it outlives
        // the handle. Taking it back here also covers a CSP test that stopped at a failed ASSERT.
        CPlgRegUtil::SetCspCallsForTests(nullptr);
    }
    void Set(const char* name, const std::string& value) { PlgSetProperty(m_handle, name, value.c_str()); }
    // A null pointer and an empty text both come back as "". Where a test has to tell a refused
    // read from an empty value, it looks at the trace as well.
    std::string Get(const char* name)
    {
        const char* text = PlgGetProperty(m_handle, name);
        return text ? text : "";
    }
    int Invoke(const char* method) { return PlgInvoke(m_handle, method); }
    // A request of the properties given, on the soft token.
    int Enrol(std::initializer_list<std::pair<const char*, std::string>> properties,
              const char* method = "CreateRequest")
    {
        // Set on each call because a login uses the password up. The properties follow in the
        // order of the list, and the result is that of the method.
        Set("Password", kRegPin);
        for (const auto& [name, value] : properties)
            Set(name, value);
        return Invoke(method);
    }
    // The request text decoded into the file.
    RegBytes RequestDer(const std::string& file = "req.der")
    {
        const RegBytes der = FromBase64(Get("Request"));
        RegWrite(file, der);
        return der;
    }
    static std::string Req(const std::string& file, const std::string& options, bool* ok = nullptr)
    {
        return PlgShell("openssl req -inform DER -in " + RegPath(file) + " -noout " + options, ok);
    }
    static std::string Asn1(const std::string& file)
    {
        return PlgShell("openssl asn1parse -inform DER -i -in " + RegPath(file));
    }
    // Asks from another process, so the answer shows what has reached the token and not what the
    // engine remembers. The login is needed because private objects are listed only to a logged-in
    // user.
    static std::string Objects()
    {
        return PlgShell(g_reg->toolPrefix +
                        "pkcs11-tool --module " UVN_BIN_DIR "/uvnp11.so --slot 100 --login --pin " + kRegPin +
                        " --list-objects");
    }
    // Counts the headings of the listing. When the tool fails the text is empty and the count 0,
    // so a count means something only beside another one.
    static size_t PrivateKeys()
    {
        const std::string all = Objects();
        size_t count = 0;
        for (size_t at = all.find("Private Key Object"); at != std::string::npos;
             at = all.find("Private Key Object", at + 1))
            ++count;
        return count;
    }
    // The pkcs11-tool block of the object of that class and id.
    static std::string ObjectBlock(const std::string& kind, const std::string& id)
    {
        const std::string all = Objects();
        size_t at = 0;
        // A block runs from its heading to the next "Object;", so it may end with the first words
        // of the next heading. The line break in the expression makes the id match to its end:
        // "dd01" does not match an object whose id is dd0102.
        while ((at = all.find(kind, at)) != std::string::npos)
        {
            const size_t end = std::min(all.find("Object;", at + kind.size()), all.size());
            const std::string block = all.substr(at, end - at);
            if (std::regex_search(block, std::regex("ID: +" + id + "\n")))
                return block;
            at += kind.size();
        }
        // The empty text is also the tests' sign that the token has no such object.
        return "";
    }

    void* m_handle = nullptr;
};

// ---- The request a CA takes ----------------------------------------------------------------

TEST_F(PlgRegUtil, AnRsaRequestVerifiesCarriesItsAttributesAndIsIssuedForTheTokenKey)
{
    // The numbered names address the first key position; the others belong to the request as a
    // whole.
    ASSERT_EQ(Enrol({{"Subject", "CN=Enrol Test,O=Test"},
                     {"KeySize1", "2048"},
                     {"KeyUsage1", "0xA0"},
                     {"KeyLabel1", "enrol;rsa"},
                     {"User", "alice"},
                     {"Template", "EnrolUser"},
                     {"SubjectAltName", "u@x.test;m@x.test"}}),
              0)
        << HostTrace::Text();
    const RegBytes der = RequestDer();
    bool ok = false;
    // The signature of a request is made with the private key of the public key inside it, so this
    // check shows that both halves on the token belong together.
    const std::string verified = Req("req.der", "-verify", &ok);
    EXPECT_TRUE(ok) << verified;
    // The subject was given with CN first. The RFC 2253 form prints the names from the last to the
    // first, so finding O in front shows that the given order was kept.
    EXPECT_NE(Req("req.der", "-subject -nameopt RFC2253").find("O=Test,CN=Enrol Test"), std::string::npos);
    const std::string text = Req("req.der", "-text");
    EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos) << text;
    // KeyUsage1 was 0xA0, which is 0x80 (digital signature) plus 0x20 (key encipherment), the bits
    // of X.509 counted from the top.
    EXPECT_NE(text.find("Digital Signature, Key Encipherment"), std::string::npos) << text;
    // No PubKey1 was given, so this is the exponent a key gets by default.
    EXPECT_NE(text.find("Exponent: 65537"), std::string::npos);
    // In this output a colon stands before a value. The line break behind the last identifier of
    // the list keeps a longer identifier that begins with the same digits from matching.
    const std::string asn1 = Asn1("req.der");
    // OpenSSL names 1.3.6.1.4.1.311.2.1.14 "Microsoft Extension Request".
    for (const char* oid :
         {":Extension Request", "1.3.6.1.4.1.311.13.2.2", "1.3.6.1.4.1.311.21.20",
          ":Microsoft Extension Request", "X509v3 Subject Alternative Name", ":1.3.6.1.4.1.311.20.2\n"})
        EXPECT_NE(asn1.find(oid), std::string::npos) << oid << "\n" << asn1;
    EXPECT_NE(asn1.find(":alice"), std::string::npos) << asn1;
    // The alternative names: otherName UPN, then rfc822Name, as OpenSSL
    // reads a GeneralNames value.
    const std::string names =
        PlgShell("openssl asn1parse -inform DER -in " + RegPath("req.der") +
                 " -strparse $(openssl asn1parse -inform DER -in " + RegPath("req.der") +
                 " | grep -A1 'Subject Alternative Name' | tail -1 | cut -d: -f1) -i");
    // The inner asn1parse finds the line after the extension's name, which is its OCTET STRING,
    // and cuts the offset in front of the colon; -strparse then opens the string at that offset.
    // This holds while the extension is not critical, since a critical one has a BOOLEAN between
    // the two.
    EXPECT_NE(names.find("cont [ 0 ]"), std::string::npos) << names;
    EXPECT_NE(names.find(":Microsoft User Principal Name"), std::string::npos) << names;
    EXPECT_NE(names.find(":u@x.test"), std::string::npos) << names;
    EXPECT_NE(names.find("cont [ 1 ]"), std::string::npos) << names;

    // The CKA_ID is the first 8 bytes of SHA-1 of the modulus, on both keys.
    const std::string modulusHex = PlgShell(
        "openssl req -inform DER -in " + RegPath("req.der") +
        " -noout -pubkey | openssl rsa -pubin -noout "
        "-modulus | cut -d= -f2 | tr -d '\\n' | xxd -r -p | openssl sha1 -binary | head -c 8 | xxd -p");
    // Eight bytes are 16 hex digits; the cut also drops the line break that xxd adds. The length
    // check stops the test when a tool of the pipe gave nothing.
    const std::string id = modulusHex.substr(0, 16);
    ASSERT_EQ(id.size(), 16u) << modulusHex;
    const std::string privateBlock = ObjectBlock("Private Key Object", id);
    const std::string publicBlock = ObjectBlock("Public Key Object", id);
    ASSERT_FALSE(privateBlock.empty()) << Objects();
    ASSERT_FALSE(publicBlock.empty()) << Objects();
    // The label was given as "enrol;rsa"; the semicolon is stored as a blank.
    EXPECT_NE(privateBlock.find("label:      enrol rsa"), std::string::npos) << privateBlock;
    // The default Exportable: extractable, not sensitive.
    EXPECT_EQ(privateBlock.find("never extractable"), std::string::npos) << privateBlock;
    EXPECT_EQ(privateBlock.find("sensitive"), std::string::npos) << privateBlock;

    // A CA issues it, and the certificate's key is the token's.
    PlgShell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
             RegPath("ca.key") + " -subj /CN=Enrol\\ CA -days 2 -out " + RegPath("ca.pem"));
    // OpenSSL checks the request's own signature before it issues, so this step fails for a
    // request that a CA would refuse.
    PlgShell("openssl x509 -req -inform DER -in " + RegPath("req.der") + " -CA " + RegPath("ca.pem") +
                 " -CAkey " + RegPath("ca.key") + " -CAcreateserial -days 2 -out " + RegPath("issued.pem"),
             &ok);
    ASSERT_TRUE(ok);
    const std::string issuedKey = PlgShell("openssl x509 -in " + RegPath("issued.pem") + " -noout -pubkey");
    const std::string tokenKey = PlgShell(g_reg->toolPrefix +
                                          "pkcs11-tool --module " UVN_BIN_DIR
                                          "/uvnp11.so --slot 100 --read-object --type pubkey --id " +
                                          id + " | openssl pkey -pubin -inform DER");
    // Both texts are PEM written by OpenSSL, one from the certificate and one from the key read
    // off the token, so equal keys give equal texts.
    EXPECT_EQ(issuedKey, tokenKey);
    // Two failed commands would both give an empty text and compare equal; this rules that out.
    EXPECT_NE(issuedKey.find("BEGIN PUBLIC KEY"), std::string::npos);
    EXPECT_EQ(der, RegRead("req.der"));
}

TEST_F(PlgRegUtil, KeysFollowTheirPositionsCurvesAndExponents)
{
    // EC by curve, RSA with exponent 3, and an RSA key of the defaults at
    // position 3: three requests one after the other, each verifying.
    ASSERT_EQ(Enrol({{"Subject", "CN=Three"},
                     {"KeyCurve", "1.2.840.10045.3.1.7"},
                     {"KeyUsage", "0x80"},
                     {"PubKey2", "03"},
                     {"KeySize2", "1024"},
                     {"KeySize3", "0"}}),
              0)
        << HostTrace::Text();
    // Several keys give several requests, one DER element behind the other inside a single Base64
    // text.
    const std::vector<RegBytes> requests = SplitDer(FromBase64(Get("Request")));
    ASSERT_EQ(requests.size(), 3u);
    // One mark for each position. "KeySize3" of 0 only makes the position exist, and such a key
    // gets 1024 bits. "KeyCurve" without a number belongs to position 1.
    const char* expected[] = {"ecdsa-with-SHA256", "Exponent: 3 (0x3)", "Public-Key: (1024 bit)"};
    for (size_t i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(i);
        RegWrite("part.der", requests[i]);
        bool ok = false;
        const std::string verified = Req("part.der", "-verify", &ok);
        EXPECT_TRUE(ok) << verified;
        EXPECT_NE(Req("part.der", "-text").find(expected[i]), std::string::npos) << Req("part.der", "-text");
    }
    // The third key got the default usage of a soft token's slot (255): no
    // key usage is requested for it.
    RegWrite("part.der", requests[2]);
    EXPECT_EQ(Req("part.der", "-text").find("Key Usage"), std::string::npos);
    // KeyData reads the public key back as the request carries it.
    RegWrite("part.der", requests[0]);
    PlgShell("openssl req -inform DER -in " + RegPath("part.der") +
             " -noout -pubkey | openssl pkey -pubin "
             "-outform DER -out " +
             RegPath("pub0.der"));
    // The positions of the properties count from 1 and the vector from 0, so KeyData1 belongs to
    // requests[0].
    EXPECT_EQ(FromBase64(Get("KeyData1")), RegRead("pub0.der"));
    // A position behind the last key reads as empty and makes no new key.
    EXPECT_EQ(Get("KeyData7"), "");
}

TEST_F(PlgRegUtil, AReusedKeyIsFoundByItsIdAndGenerateKeyMakesNoRequest)
{
    // Makes the pair under an id chosen by the test, which the second half of the test uses to
    // find it again.
    ASSERT_EQ(Enrol({{"KeyId1", "C0FFEE01"}, {"KeyCurve1", "1.3.132.0.34"}}, "GenerateKey"), 0)
        << HostTrace::Text();
    EXPECT_EQ(Get("Request"), "");
    const RegBytes generated = FromBase64(Get("KeyData1"));
    ASSERT_FALSE(generated.empty());
    EXPECT_FALSE(ObjectBlock("Private Key Object", "c0ffee01").empty()) << Objects();
    // Forgets the properties of the first step; the pair stays on the token. Without this,
    // position 1 would still carry the id and the curve.
    Invoke("Reset");
    // Position 1 asks for a new RSA key and position 2 for the existing EC key, so one algorithm
    // has to serve two key types.
    ASSERT_EQ(Enrol({{"Subject", "CN=Reuse"},
                     {"KeySize1", "1024"},
                     {"KeyId2", "C0FFEE01"},
                     {"KeyReuse2", "yes"},
                     {"Algorithm", "1.2.840.10045.4.3.3"}}),
              0)
        << HostTrace::Text();
    const std::vector<RegBytes> requests = SplitDer(FromBase64(Get("Request")));
    ASSERT_EQ(requests.size(), 2u);
    // The same public key as before shows that the pair was taken from the token and not made
    // again under its id.
    EXPECT_EQ(FromBase64(Get("KeyData2")), generated);
    RegWrite("reused.der", requests[1]);
    bool ok = false;
    Req("reused.der", "-verify", &ok);
    EXPECT_TRUE(ok);
    EXPECT_NE(Req("reused.der", "-text").find("ecdsa-with-SHA384"), std::string::npos);
    // The RSA key of the same request asked for ECDSA-SHA384 and got SHA-256.
    RegWrite("rsa.der", requests[0]);
    EXPECT_NE(Req("rsa.der", "-text").find("sha256WithRSAEncryption"), std::string::npos);
    // A key id that no pair has.
    Invoke("Reset");
    // Reuse of an id that is not on the token fails; it does not fall back to making a key.
    EXPECT_EQ(Enrol({{"KeyId1", "BADBAD"}, {"KeyReuse1", "1"}}), 6);
    EXPECT_TRUE(HostTrace::Has("PlgRegUtil - Private key not found"));
}

TEST_F(PlgRegUtil, PssRequestsNameTheirHash)
{
    for (const char* hash : {"2.16.840.1.101.3.4.2.3", "1.3.14.3.2.26"})
    {
        SCOPED_TRACE(hash);
        Invoke("Reset");
        // 2048 bits leave room for the larger hash. With a salt as long as the hash, PSS over
        // SHA-512 needs 64 + 64 + 2 = 130 bytes, and a 1024-bit modulus has only 128.
        ASSERT_EQ(Enrol({{"Subject", "CN=Pss"},
                         {"KeySize", "2048"},
                         {"Algorithm", std::string(kOidPss) + "," + hash}}),
                  0)
            << HostTrace::Text();
        RequestDer();
        bool ok = false;
        const std::string verified = Req("req.der", "-verify", &ok);
        EXPECT_TRUE(ok) << verified;
        const std::string text = Req("req.der", "-text");
        EXPECT_NE(text.find("rsassaPss"), std::string::npos) << text;
        // The first digit is enough to tell the two hashes apart: 2 begins the SHA-512 identifier
        // and 1 that of SHA-1. OpenSSL adds "(default)" because SHA-1 is the hash that PSS
        // parameters mean when they name none.
        EXPECT_NE(text.find(std::string(hash)[0] == '2' ? "Hash Algorithm: sha512"
                                                        : "Hash Algorithm: sha1 (default)"),
                  std::string::npos)
            << text;
    }
}

TEST_F(PlgRegUtil, TemplatesFollowTheUsageAndExportable)
{
    struct Row
    {
        const char* id;
        const char* curve; // empty: RSA
        const char* usage;
        const char* exportable;
        const char* publicUsage;
        const char* privateUsage;
    };
    // Each usage bit gives one operation on the public key and its counterpart on the private one.
    // Both signature bits, 0x80 and 0x40, end as verify and sign; 0x20 gives wrap and unwrap, 0x10
    // encrypt and decrypt, and 0x08 derive on both.
    const Row rows[] = {
        {"a1", "", "0x80", "1", "verify", "sign"},
        {"a2", "", "0x20", "0", "wrap", "unwrap"},
        {"a3", "", "0x10", "1", "encrypt", "decrypt"},
        {"a4", "1.2.840.10045.3.1.7", "0x08", "0", "derive", "derive"},
        {"a5", "1.2.840.10045.3.1.7", "0x40", "1", "verify", "sign"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.id);
        Invoke("Reset");
        // Set after the Reset, which would take it away, and before the key is made, since the
        // key's attributes are settled when it is generated.
        Set("Exportable", row.exportable);
        ASSERT_EQ(Enrol({{"KeyId", row.id}, {"KeyUsage", row.usage}, {"KeyCurve", row.curve}}, "GenerateKey"),
                  0)
            << HostTrace::Text();
        const std::string pub = ObjectBlock("Public Key Object", row.id);
        const std::string priv = ObjectBlock("Private Key Object", row.id);
        // The character class has no line break in it, so the capture ends with the line.
        const std::regex usage("Usage: +([a-z, ]*)");
        std::smatch found;
        ASSERT_TRUE(std::regex_search(pub, found, usage)) << pub;
        EXPECT_EQ(found[1].str(), row.publicUsage);
        ASSERT_TRUE(std::regex_search(priv, found, usage)) << priv;
        EXPECT_EQ(found[1].str(), row.privateUsage);
        // A key that may not leave the token has to show both marks and an exportable one neither.
        // The token keeps them as the history of the key, so they hold only if the attributes were
        // right from the moment it was generated.
        const bool exportable = std::string(row.exportable) == "1";
        EXPECT_EQ(priv.find("never extractable") != std::string::npos, !exportable) << priv;
        EXPECT_EQ(priv.find("always sensitive") != std::string::npos, !exportable) << priv;
    }
}

TEST_F(PlgRegUtil, TheEnrolmentAttributesStayBelow128BytesAndTimeAddsTheSigningTime)
{
    // A template of 60 characters is a part of 128 bytes or more: only the
    // alternative name (no e-mail part) goes in; Time adds signingTime.
    ASSERT_EQ(Enrol({{"Subject", "CN=Parts"},
                     {"KeySize", "1024"},
                     {"Template", std::string(60, 'T')},
                     {"SubjectAltName", "only@x.test"},
                     {"Time", "1"}}),
              0)
        << HostTrace::Text();
    RequestDer();
    const std::string asn1 = Asn1("req.der");
    EXPECT_NE(asn1.find("X509v3 Subject Alternative Name"), std::string::npos) << asn1;
    // The limit is applied to each part by itself: the long template is left out while the
    // alternative name of the same request goes in.
    EXPECT_EQ(asn1.find(":1.3.6.1.4.1.311.20.2\n"), std::string::npos) << asn1;
    EXPECT_NE(asn1.find("signingTime"), std::string::npos) << asn1;
    EXPECT_NE(asn1.find("UTCTIME"), std::string::npos) << asn1;
    EXPECT_EQ(asn1.find("cont [ 1 ]"), std::string::npos) << asn1;
    // No user: neither the provider nor the client information.
    EXPECT_EQ(asn1.find("1.3.6.1.4.1.311.13.2.2"), std::string::npos);
    EXPECT_EQ(asn1.find("1.3.6.1.4.1.311.21.20"), std::string::npos);
    bool ok = false;
    Req("req.der", "-verify", &ok);
    EXPECT_TRUE(ok);
}

TEST_F(PlgRegUtil, CmcNeedsTheOneTimePasswordAndCarriesTheRequests)
{
    // Keys of earlier tests are on the token, so only the difference counts.
    const size_t keysBefore = PrivateKeys();
    EXPECT_EQ(Enrol({{"Subject", "CN=Cmc"}, {"KeySize", "1024"}, {"RequestType", "CMC"}}), 6);
    EXPECT_TRUE(HostTrace::Has("PlgRegUtil - One time password missing"));
    // The key stays on the token, and the page may correct and invoke again.
    EXPECT_EQ(PrivateKeys(), keysBefore + 1);
    // The failed try has used the password up at its login, so it is given again. The subject, key
    // size and request type are not repeated, because the refusal kept them.
    Set("Password", kRegPin);
    Set("OneTimePassword", "otp-1234");
    ASSERT_EQ(Invoke("CreateRequest"), 0) << HostTrace::Text();
    RequestDer("cmc.der");
    const std::string asn1 = Asn1("cmc.der");
    // A CMC request travels inside a CMS signed-data structure, so this type and not a PKCS#10
    // request is the outer element.
    EXPECT_NE(asn1.find(":pkcs7-signedData"), std::string::npos) << asn1;
    EXPECT_NE(asn1.find(":otp-1234"), std::string::npos) << asn1;
    // The one-time password never reaches the trace.
    EXPECT_FALSE(HostTrace::Has("otp-1234"));
}

TEST_F(PlgRegUtil, RefusalsKeepThePropertiesForTheNextTry)
{
    // No key position has been named yet, so there is nothing to make or to sign with. The result
    // is 6 both here and for GenerateKey.
    EXPECT_EQ(Invoke("CreateRequest"), 6);
    EXPECT_TRUE(HostTrace::Has("PlgRegUtil - Key information not specified"));
    EXPECT_EQ(Invoke("GenerateKey"), 6);
    // A subject that is no name.
    for (const char* subject : {"no name here", "CN=Ok,NoKey=x", "CN=" /* fine */})
    {
        SCOPED_TRACE(subject);
        HostTrace::Clear();
        // "CN=" is a name with an empty value and passes. A text without a type, or with a type
        // nobody knows after a good one, is refused with 19.
        const int expected = std::string(subject) == "CN=" ? 0 : 19;
        EXPECT_EQ(Enrol({{"Subject", subject}, {"KeySize", "1024"}}), expected);
        EXPECT_EQ(HostTrace::Has("PlgRegUtil - Failed to set subject"), expected == 19);
    }
    // A wrong PIN: the token's code.
    Set("Password", "000000");
    Set("Subject", "CN=Wrong");
    // The code of the token comes back unchanged and is not turned into the general 6, so a page
    // can tell a wrong PIN from other failures.
    EXPECT_EQ(Invoke("CreateRequest"), static_cast<int>(CKR_PIN_INCORRECT));
    EXPECT_TRUE(HostTrace::Has("PlgRegUtil - Failed to login session"));
    // A token label makes a new soft token first; the PIN that failed is
    // gone, so the login asks the PIN dialog, which the headless backend
    // cancels.  The new token goes again.
    Set("TokenLabel", "New Token");
    HostTrace::Clear();
    EXPECT_EQ(Invoke("CreateRequest"), static_cast<int>(CKR_CANCEL));
    // The new token takes the slot after the suite's own, 100, and becomes the active one although
    // the login was cancelled.
    EXPECT_EQ(Get("ActiveSlot"), "101");
    EXPECT_TRUE(HostTrace::Has("PlgRegUtil - Failed to login session"));
    // The active slot is still 101, so this removes the new token and leaves the one that the
    // other tests share.
    EXPECT_EQ(Invoke("DeleteToken"), 0) << HostTrace::Text();
    // A CSP that is not registered.
    Invoke("Reset");
    EXPECT_EQ(Enrol({{"CSP", "Unknown Provider"}, {"KeySize", "1024"}}), 6);
    EXPECT_TRUE(HostTrace::Has("PlgRegUtil - Provider not registered (Unknown Provider)"));
}

// ---- Access -------------------------------------------------------------------------------

TEST_F(PlgRegUtil, PagesReachTheMethodsOnlyAtTheirLevels)
{
    // Taken before any call, so that the count after the refusals can show that no key was made.
    const size_t before = PrivateKeys();
    // A page [AllowedServers] does not list: no method of level 2, and no
    // key made.
    Set("Server", "https://unlisted.example");
    // The result 1 is the refusal by access level; it comes before the method runs.
    EXPECT_EQ(Enrol({{"KeySize", "1024"}}), 1);
    EXPECT_EQ(Invoke("GenerateKey"), 1);
    EXPECT_TRUE(HostTrace::Has("Plg - Invoke 'CreateRequest' BLOCKED"));
    EXPECT_TRUE(HostTrace::Has("Plg - Invoke 'GenerateKey' BLOCKED"));
    EXPECT_EQ(PrivateKeys(), before);
    // The second page gets an engine of its own, so nothing of the first page's state or server
    // takes part. TearDown finalises the handle that is made next.
    PlgFinalize(m_handle);
    ASSERT_EQ(PlgInitialize(nullptr, nullptr, nullptr, nullptr, &m_handle), 1);
    // A page of mode "use" makes a key but may not read it as KeyData
    // (level 3); "Request" is level 2.
    Set("Server", "https://use.example");
    ASSERT_EQ(Enrol({{"KeySize", "1024"}, {"KeyId", "0b0b"}}, "GenerateKey"), 0) << HostTrace::Text();
    // An empty text alone could also mean that there is no key, so the trace line after it is what
    // shows the refusal.
    EXPECT_EQ(Get("KeyData1"), "");
    EXPECT_TRUE(HostTrace::Has("Plg - GetProperty 'KeyData1' BLOCKED"));
    EXPECT_FALSE(ObjectBlock("Private Key Object", "0b0b").empty());
    EXPECT_EQ(PrivateKeys(), before + 1);
}

TEST_F(PlgRegUtil, SessionKeysNeedTheOverrideAndStayOffTheToken)
{
    // "Session" has no Set row: refused until the configuration adds one.
    Set("Session", "1");
    EXPECT_TRUE(HostTrace::Has("Plg - SetProperty 'Session' BLOCKED"));
    PlgFinalize(m_handle);
    // Written between the end of one engine and the start of the next, so that the new engine
    // starts with the added row.
    WriteGlobal("Session,1,1,0,0");
    ASSERT_EQ(PlgInitialize(nullptr, nullptr, nullptr, nullptr, &m_handle), 1);
    Set("Session", "1");
    ASSERT_EQ(Enrol({{"KeySize", "1024"}, {"KeyId", "5e55"}}, "GenerateKey"), 0) << HostTrace::Text();
    // The key does exist in the engine and can be read there. This keeps the two empty listings
    // below from passing just because no key was made.
    EXPECT_FALSE(FromBase64(Get("KeyData1")).empty());
    // Session objects belong to the process that made them, so pkcs11-tool, another process,
    // cannot see them.
    EXPECT_TRUE(ObjectBlock("Private Key Object", "5e55").empty());
    EXPECT_TRUE(ObjectBlock("Public Key Object", "5e55").empty());
}

// ---- The part's own rules -------------------------------------------------------------------

TEST(PlgRegUtilRules, TheRequestMechanismFitsTheKeyOrIsSha256)
{
    struct Row
    {
        CK_KEY_TYPE key;
        const char* algorithm;
        const char* oid;
    };
    // An algorithm that does not suit the key type, or that is unknown, gives way to SHA-256 of
    // that type: sha256WithRSAEncryption for RSA, ecdsa-with-SHA256 for EC. PSS without a hash is
    // completed with SHA-256, while a hash that is named is kept.
    const Row rows[] = {
        {CKK_RSA, "", "1.2.840.113549.1.1.11"},
        {CKK_RSA, "1.2.840.10045.4.3.3", "1.2.840.113549.1.1.11"}, // ECDSA-SHA384 on RSA
        {CKK_RSA, "1.2.840.113549.1.1.5", "1.2.840.113549.1.1.5"},
        {CKK_RSA, "1.2.840.113549.1.1.14", "1.2.840.113549.1.1.14"},
        {CKK_RSA, "1.2.840.113549.1.1.13", "1.2.840.113549.1.1.13"},
        {CKK_RSA, "1.2.840.113549.1.1.4", "1.2.840.113549.1.1.11"}, // MD5 is not for requests
        {CKK_RSA, "1.2.840.113549.1.1.10", "1.2.840.113549.1.1.10,2.16.840.1.101.3.4.2.1"},
        {CKK_RSA, "1.2.840.113549.1.1.10,1.3.14.3.2.26", "1.2.840.113549.1.1.10,1.3.14.3.2.26"},
        {CKK_RSA, "1.2.840.113549.1.1.10,2.16.840.1.101.3.4.2.2",
         "1.2.840.113549.1.1.10,2.16.840.1.101.3.4.2.2"},
        {CKK_RSA, "1.2.840.113549.1.1.10,2.16.840.1.101.3.4.2.3",
         "1.2.840.113549.1.1.10,2.16.840.1.101.3.4.2.3"},
        {CKK_RSA, "2.999.1", "1.2.840.113549.1.1.11"},
        {CKK_EC, "", "1.2.840.10045.4.3.2"},
        {CKK_EC, "1.2.840.10045.4.1", "1.2.840.10045.4.1"},
        {CKK_EC, "1.2.840.10045.4.3.1", "1.2.840.10045.4.3.1"},
        {CKK_EC, "1.2.840.10045.4.3.3", "1.2.840.10045.4.3.3"},
        {CKK_EC, "1.2.840.10045.4.3.4", "1.2.840.10045.4.3.4"},
        {CKK_EC, "1.2.840.113549.1.1.12", "1.2.840.10045.4.3.2"}, // RSA on EC
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(std::string(row.algorithm) + (row.key == CKK_RSA ? " on RSA" : " on EC"));
        // A new part for each row, so that no algorithm is left over from the row before.
        ProbeRegUtil probe;
        probe.Put("Algorithm", row.algorithm);
        // The chosen mechanism is turned back into its identifier, so the table can be written in
        // the same form as the property.
        const char* oid = CertificateOidFromMechanism(probe.ChooseRequestMechanism(row.key));
        ASSERT_NE(oid, nullptr);
        EXPECT_STREQ(oid, row.oid);
    }
    ProbeRegUtil probe;
    // A key type other than RSA and EC has no mechanism for requests, and 0 says so.
    EXPECT_EQ(probe.ChooseRequestMechanism(CKK_DSA), 0u);
}

TEST(PlgRegUtilRules, PositionsLabelsAndClear)
{
    ProbeRegUtil probe;
    // "KeySize" and "KeySize1" are one key; KeySize3 alone makes three.
    probe.Put("KeySize", "2048");
    // Names are compared without case, so this replaces the 2048 of the line before and adds no
    // second key.
    probe.Put("keysize1", "4096");
    ASSERT_EQ(probe.Keys().size(), 1u);
    EXPECT_EQ(probe.Keys()[0].size, 4096u);
    probe.Put("KeySize3", "1024");
    // The list grows up to the position that was named. Position 2 comes into being empty, with
    // size and usage 0.
    ASSERT_EQ(probe.Keys().size(), 3u);
    EXPECT_EQ(probe.Keys()[1].size, 0u);
    EXPECT_EQ(probe.Keys()[1].usage, 0u);
    // Values: hex ids and exponents, curves by name or OID, bad values set
    // nothing.
    probe.Put("KeyId2", "0A0b");
    probe.Put("PubKey2", "03");
    // G is no hex digit, so the value is refused as a whole and the 03 set before stays.
    probe.Put("PubKey2", "0x3G");
    probe.Put("KeyCurve3", "prime256v1");
    probe.Put("KeyCurve2", "no curve");
    EXPECT_EQ(probe.Keys()[1].id, (RegBytes{0x0A, 0x0B}));
    EXPECT_EQ(probe.Keys()[1].exponent, (RegBytes{0x03}));
    EXPECT_TRUE(probe.Keys()[1].curve.empty());
    // The curve is kept as a DER object identifier, whether it came by name or by number: tag 06,
    // length 08, then the eight bytes of prime256v1.
    EXPECT_EQ(Hex(probe.Keys()[2].curve), "06082a8648ce3d030107");
    // A position beyond what a page may name sets nothing.
    HostTrace::Start();
    // Since the list grows up to the position, a number like this would make a hundred thousand
    // entries for one short name. It is refused before the list is touched.
    probe.Put("KeyUsage100000", "1");
    EXPECT_EQ(probe.Keys().size(), 3u);
    EXPECT_TRUE(HostTrace::Has("PlgRegUtil - Bad key position (100000)"));
    // Request infos: an OID present at any position is refused.
    probe.Put("RequestInfo2", "1.2.3.4;0500");
    // The identifier is held by position 2 itself, and even there it is not overwritten; the next
    // line tries it at position 1. These are the two refusals counted below.
    probe.Put("RequestInfo2", "1.2.3.4;0400");
    probe.Put("RequestInfo", "1.2.3.4;0400");
    // Without a semicolon there is no value, and "zz" in the next line is no hex. Neither adds an
    // entry, so the list ends at position 2.
    probe.Put("RequestInfo3", "1.2.3.5");
    probe.Put("RequestInfo3", "1.2.3.5;zz");
    HostTrace::Stop();
    // Position 2 made two entries, and the first has stayed empty because its only write was
    // refused.
    ASSERT_EQ(probe.RequestInfos().size(), 2u);
    EXPECT_EQ(probe.RequestInfos()[1].value, (RegBytes{0x05, 0x00}));
    EXPECT_TRUE(probe.RequestInfos()[0].oid.empty());
    // The trace keeps its text after Stop, so it can still be searched here.
    EXPECT_EQ(HostTrace::Count("PlgRegUtil - Request infor already present (1.2.3.4)"), 2u);
    // Labels: 255 characters kept with ';' blanked, 256 give "".
    probe.Put("Label", "a;b;" + std::string(251, 'x'));
    // The four characters "a;b;" and 251 more are exactly 255. Both semicolons have become blanks
    // and the length is unchanged.
    EXPECT_EQ(probe.m_certificateLabel, "a b " + std::string(251, 'x'));
    probe.Put("CertificateLabel", std::string(256, 'y'));
    // A label that is too long does not leave the old one in place; it empties it.
    EXPECT_EQ(probe.m_certificateLabel, "");
    probe.Put("TokenLabel", "t;1");
    EXPECT_EQ(probe.m_tokenLabel, "t 1");
    // Request types and the renew mode; Clear keeps only the renew mode.
    probe.Put("RequestType", "cmc");
    probe.Put("RequestType", "Other");
    // "cmc" is taken in any case and gives 1; the unknown "Other" after it changes nothing.
    EXPECT_EQ(probe.m_requestType, 1);
    probe.Put("RenewMode", "backup");
    probe.Put("Password", "1234");
    probe.Put("URLEncode", "yes");
    probe.Put("Base64", "0");
    EXPECT_EQ(probe.RegFlags(), 0x84u);
    // A part that was never cleared starts with -1 as the shortest length, and Clear sets 0. A new
    // part and a cleared one are therefore not in the same state.
    EXPECT_EQ(probe.m_passwordMinLength, -1);
    probe.Clear();
    EXPECT_EQ(probe.m_renewMode, 2);
    EXPECT_TRUE(probe.Keys().empty());
    EXPECT_TRUE(probe.RequestInfos().empty());
    EXPECT_TRUE(probe.m_regPassword.empty());
    EXPECT_EQ(probe.m_requestType, 0);
    // The flags go back to their defaults and not to 0; the bit 0x80 is set before and after.
    EXPECT_EQ(probe.RegFlags(), 0x82u);
    EXPECT_EQ(probe.m_passwordMinLength, 0);
    EXPECT_EQ(probe.m_passwordMaxLength, 64);
    EXPECT_EQ(probe.m_passwordType, 0);
}

// ---- The CryptoAPI path over a provider of the test -------------------------------------------

struct TestProvider
{
    // Owned by the test that makes it, which also frees it; the calls below only borrow it.
    EVP_PKEY* key = nullptr;
    std::string container;
    uint32_t keySpec = 0;
    uint32_t hash = 0;
};
// The provider calls are lambdas without captures, so they reach the state of the running test
// through this pointer. It has to be set before a request names the test provider.
TestProvider* g_provider = nullptr;

// Stands in for the system's provider, in the order of the members of the table: is the provider
// known, make a key, export the public key, sign. The first answers 0 for an unknown name and the
// second true for success, while the last two return 0 for success.
const PlgRegCspCalls kTestCsp = {
    [](const char* name) -> uint32_t { return std::strcmp(name, "Test Provider") == 0 ? 1 : 0; },
    [](const char*, uint32_t, const char* container, uint32_t keySpec, const char*)
    {
        g_provider->container = container;
        g_provider->keySpec = keySpec;
        return true;
    },
    [](const char*, uint32_t, uint32_t, const char*, std::vector<uint8_t>& info)
    {
        unsigned char* der = nullptr;
        // With a null pointer passed in, OpenSSL allocates the buffer itself, so it must be given
        // back with OPENSSL_free.
        const int length = i2d_PUBKEY(g_provider->key, &der);
        info.assign(der, der + length);
        OPENSSL_free(der);
        return 0;
    },
    [](const char*, const char*, uint32_t, const char*, uint32_t hash, const uint8_t* data, size_t length,
       std::vector<uint8_t>& signature)
    {
        g_provider->hash = hash;
        // The numbers are CryptoAPI's hash identifiers: 0x8003 is MD5 and 0x8004 SHA-1. What is
        // left is signed with SHA-256, which the test checks by the recorded number 0x800C.
        const EVP_MD* md = hash == 0x8003 ? EVP_md5() : hash == 0x8004 ? EVP_sha1() : EVP_sha256();
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        size_t size = 0;
        EVP_DigestSignInit(context, nullptr, md, nullptr, g_provider->key);
        // Without a buffer this call only tells the size needed, 256 bytes for a 2048-bit key. The
        // second call signs and sets the size really used.
        EVP_DigestSign(context, nullptr, &size, data, length);
        signature.resize(size);
        EVP_DigestSign(context, signature.data(), &size, data, length);
        EVP_MD_CTX_free(context);
        // CryptSignHash gives the signature little-endian.
        std::reverse(signature.begin(), signature.end());
        return 0;
    },
};

TEST_F(PlgRegUtil, TheCspPathNamesTheHashWithTheKeysScheme)
{
    TestProvider provider;
    provider.key = EVP_RSA_gen(2048);
    ASSERT_NE(provider.key, nullptr);
    g_provider = &provider;
    CPlgRegUtil::SetCspCallsForTests(&kTestCsp);
    ASSERT_EQ(Enrol({{"CSP", "Test Provider"}, {"Subject", "CN=Csp"}, {"KeyUsage", "0x40"}}), 0)
        << HostTrace::Text();
    // The name of the container was not given; the part makes one in the shape of a GUID, of
    // decimal digits only.
    EXPECT_TRUE(
        std::regex_match(provider.container, std::regex("[0-9]{8}-[0-9]{4}-[0-9]{4}-[0-9]{4}-[0-9]{12}")))
        << provider.container;
    // 2 is CryptoAPI's signature key and 1 its exchange key. The usage decides: 0x40 signs, while
    // 0x20 below encrypts keys.
    EXPECT_EQ(provider.keySpec, 2u);
    EXPECT_EQ(provider.hash, 0x800Cu);
    RequestDer();
    bool ok = false;
    const std::string verified = Req("req.der", "-verify", &ok);
    EXPECT_TRUE(ok) << verified;
    EXPECT_NE(Req("req.der", "-text").find("sha256WithRSAEncryption"), std::string::npos);
    // SHA-1 asked: the combined SHA-1 identifier, an exchange key for 0x20.
    Invoke("Reset");
    ASSERT_EQ(Enrol({{"CSP", "Test Provider"}, {"Algorithm", "1.2.840.113549.1.1.5"}, {"KeyUsage", "0x20"}}),
              0);
    EXPECT_EQ(provider.keySpec, 1u);
    RequestDer();
    Req("req.der", "-verify", &ok);
    EXPECT_TRUE(ok);
    EXPECT_NE(Req("req.der", "-text").find("sha1WithRSAEncryption"), std::string::npos);
    // A hash the provider path does not take.
    Invoke("Reset");
    // This is SHA-224 with RSA. The token path accepts it, as the table of mechanisms shows, but
    // the provider path has no hash number for it and fails before any request is made.
    EXPECT_EQ(Enrol({{"CSP", "Test Provider"}, {"Algorithm", "1.2.840.113549.1.1.14"}, {"KeySize", "0"}}), 6);
    EXPECT_TRUE(HostTrace::Has("PlgRegUtil - Failed to get key algorithm"));
    // The provider is a local variable, so the pointer must not outlast the test.
    g_provider = nullptr;
    EVP_PKEY_free(provider.key);
}

TEST_F(PlgRegUtil, AFailedIdStepLeavesNoHalfPairAndThePasswordIsGoneAfterTheLogin)
{
    ProbeRegUtil probe;
    ASSERT_EQ(probe.Initialize(nullptr, nullptr, nullptr, nullptr), 1);
    probe.SetProperty("Password", kRegPin);
    probe.SetProperty("KeySize", "1024");
    probe.SetProperty("KeyId", "d0d0");
    probe.SetProperty("Subject", "CN=Probe");
    ASSERT_EQ(probe.Invoke("CreateRequest"), 0) << HostTrace::Text();
    // Used up by the login. The next line checks that the PIN did not reach the trace on the way
    // either.
    EXPECT_TRUE(probe.m_regPassword.empty());
    EXPECT_FALSE(HostTrace::Has(kRegPin));
    // A pair whose new CKA_ID cannot be made is destroyed whole.
    CWrapperPkcs11& p11 = WrapperPkcs11();
    CK_SESSION_HANDLE session = 0;
    // This session goes to the module directly, past the engine, to make a pair that the engine
    // knows nothing of.
    ASSERT_EQ(p11.C_OpenSession(100, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
              CKR_OK);
    CK_MECHANISM mechanism = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    const uint8_t curve[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
    // Without CKA_TOKEN the pair consists of session objects, so it vanishes with the session and
    // does not disturb the key counts of other tests.
    CK_ATTRIBUTE pub[] = {{CKA_EC_PARAMS, const_cast<uint8_t*>(curve), sizeof curve}};
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    ASSERT_EQ(p11.C_GenerateKeyPair(session, &mechanism, pub, 1, nullptr, 0, &publicKey, &privateKey),
              CKR_OK);
    HostTrace::Clear();
    // The new id is derived from the public key's bytes. With none given there is nothing to
    // derive it from, which forces the failure after the pair exists.
    EXPECT_NE(probe.SetNewKeyId(session, nullptr, 0, publicKey, privateKey), CKR_OK);
    EXPECT_TRUE(HostTrace::Has("PlgRegUtil - Failed to generate new CKA_ID value"));
    CK_OBJECT_CLASS objectClass = 0;
    CK_ATTRIBUTE read = {CKA_CLASS, &objectClass, sizeof objectClass};
    // Reading the class of an object is only a way to ask whether it is there. An invalid handle
    // for both keys shows that neither half was left behind.
    EXPECT_EQ(p11.C_GetAttributeValue(session, publicKey, &read, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(p11.C_GetAttributeValue(session, privateKey, &read, 1), CKR_OBJECT_HANDLE_INVALID);
    p11.C_CloseSession(session);
    probe.Finalize();
}

// ---- What the CA made, back on the token -----------------------------------------------------

// A CA of the tests and a certificate it issues for a new key of the token,
// both as DER (file name + ".der"); the CA's too as ca.der.
class PlgRegWrite : public PlgRegUtil
{
protected:
    // Makes a key on the token, has its request signed by the test CA and returns the certificate.
    // The CA is made by the first call and kept in the folder for the rest of the suite. A failure
    // inside is only recorded, so callers check that the result is not empty.
    RegBytes IssueForNewKey(const std::string& name)
    {
        // Version 3 certificates: a bundle tells its CA from its end
        // entity by basicConstraints.
        if (RegRead("ca.der").empty())
        {
            std::ofstream(RegPath("ee.ext")) << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n";
            PlgShell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                     RegPath("wca.key") + " -subj /CN=Write\\ CA -days 2 -outform DER -out " +
                     RegPath("ca.der"));
        }
        EXPECT_EQ(Enrol({{"Subject", "CN=" + name}, {"KeySize1", "1024"}}), 0) << HostTrace::Text();
        RequestDer(name + ".req");
        bool ok = false;
        // The name's own bytes serve as the serial number, so two names of one CA give two
        // serials: "Forms" becomes 0x466f726d73.
        const std::string issued =
            PlgShell("openssl x509 -req -inform DER -in " + RegPath(name + ".req") + " -CAform DER -CA " +
                         RegPath("ca.der") + " -CAkey " + RegPath("wca.key") + " -set_serial 0x" +
                         Hex(RegBytes(name.begin(), name.end())) + " -days 2 -extfile " + RegPath("ee.ext") +
                         " -outform DER -out " + RegPath(name + ".der"),
                     &ok);
        EXPECT_TRUE(ok) << issued;
        return RegRead(name + ".der");
    }
    static std::string Base64(const RegBytes& der)
    {
        RegWrite("b64.bin", der);
        return PlgShell("openssl base64 -A -in " + RegPath("b64.bin"));
    }
    // How many certificate objects of the token have this subject CN
    // (pkcs11-tool's listing).
    static size_t CertificatesNamed(const std::string& name)
    {
        const std::string all =
            PlgShell(g_reg->toolPrefix + "pkcs11-tool --module " UVN_BIN_DIR
                                         "/uvnp11.so --slot 100 --list-objects --type cert");
        size_t count = 0;
        // The line break after the name keeps a longer name from being counted. It also asks that
        // CN is the last part of the subject, which it is for the names used here.
        for (size_t at = all.find("CN=" + name + "\n"); at != std::string::npos;
             at = all.find("CN=" + name + "\n", at + 1))
            ++count;
        return count;
    }
    // The password goes with each write because the login of the write before has used it up.
    int Write(const std::string& certificate)
    {
        Set("Password", kRegPin);
        Set("Certificate", certificate);
        return Invoke("WriteCertificate");
    }
};

TEST_F(PlgRegWrite, EveryFormOfACertificateValueGivesItsBytes)
{
    const RegBytes der = IssueForNewKey("Forms");
    ASSERT_FALSE(der.empty());
    // The certificate has to be on the token first, since the row with the 40 characters is
    // answered by looking it up there.
    ASSERT_EQ(Write(Base64(der)), 0) << HostTrace::Text();
    RegWrite("forms.der", der);
    // OpenSSL prints the SHA-1 fingerprint as pairs with colons; without the colons and the line
    // break, 40 hex digits remain.
    const std::string thumbprint = PlgShell("openssl x509 -inform DER -in " + RegPath("forms.der") +
                                            " -noout -fingerprint -sha1 | cut -d= -f2 | tr -d ':\\n'");
    ASSERT_EQ(thumbprint.size(), 40u);
    const std::string pem = PlgShell("openssl x509 -inform DER -in " + RegPath("forms.der"));
    std::string percent;
    for (uint8_t b : der)
    {
        char escape[4];
        // The doubled percent sign prints one, so the byte 0x30 gives "%30": three characters, and
        // the fourth place of the buffer holds the terminator.
        std::snprintf(escape, sizeof escape, "%%%02X", b);
        percent += escape;
    }
    // The address below ends with a slash, so the location's file is the user's name with ".req"
    // behind it. It holds Base64, which is decoded like a value given directly.
    std::ofstream(RegPath("alice.req")) << Base64(der);
    WriteGlobal("CSP,1,6,0,256", "[Enrol]\nCert=file://" + (g_reg->folder / "") + "\n");

    ProbeRegUtil probe;
    ASSERT_EQ(probe.Initialize(nullptr, nullptr, nullptr, nullptr), 1);
    // The slot is set by hand because the part's methods are called directly, without an Invoke
    // that would settle it.
    probe.m_regActiveSlot = 100;
    const struct
    {
        const char* form;
        std::string certificate;
        std::string location;
    } rows[] = {
        {"the token certificate's 40 characters", thumbprint, ""},
        {"Base64", Base64(der), ""},
        {"PEM", pem, ""},
        {"0x hex", "0x" + Hex(der), ""},
        {"percent-encoded DER", percent, ""},
        {"the location file", "", "Enrol;Cert"},
    };
    for (const auto& row : rows)
    {
        // Each row fills one source and empties the other, so an answer cannot come from the row
        // before.
        probe.m_regCertificate = row.certificate;
        probe.Put("Location", row.location);
        probe.Put("User", "alice");
        RegBytes found;
        EXPECT_TRUE(probe.GetCertificateValue(found)) << row.form;
        EXPECT_EQ(found, der) << row.form;
    }
    // Nothing to write is a failure, not a success.
    probe.m_regCertificate.clear();
    probe.Put("Location", "");
    RegBytes none;
    EXPECT_FALSE(probe.GetCertificateValue(none));
    HostTrace::Clear();
    EXPECT_EQ(probe.WriteCertificate(), 6);
    EXPECT_TRUE(HostTrace::Has("PlgRegUtil - No certificate value"));
    probe.Finalize();
}

TEST_F(PlgRegWrite, CertificatesAndBundlesLeaveOneObjectEachAndFailuresKeepTheirCodes)
{
    const RegBytes der = IssueForNewKey("Twice");
    ASSERT_FALSE(der.empty());
    // Base64, then the same bytes as hex: one object, the key's CKA_ID.
    ASSERT_EQ(Write(Base64(der)), 0) << HostTrace::Text();
    // The second write brings the same certificate in another form. It succeeds without adding a
    // second object.
    ASSERT_EQ(Write("0x" + Hex(der)), 0) << HostTrace::Text();
    EXPECT_EQ(CertificatesNamed("Twice"), 1u);

    // A bundle whose CA certificate is on the token already: 0, the
    // end-entity certificate written, the CA still once.
    const RegBytes user = IssueForNewKey("Bundled");
    ASSERT_EQ(Write(Base64(RegRead("ca.der"))), 0) << HostTrace::Text();
    PlgShell("openssl x509 -inform DER -in " + RegPath("ca.der") + " -out " + RegPath("ca.pem"));
    PlgShell("openssl x509 -inform DER -in " + RegPath("Bundled.der") + " -out " + RegPath("Bundled.pem"));
    bool ok = false;
    // With -nocrl the result is a PKCS#7 structure that carries nothing but the two certificates,
    // the form in which a CA may hand back a chain.
    PlgShell("openssl crl2pkcs7 -nocrl -certfile " + RegPath("ca.pem") + " -certfile " +
                 RegPath("Bundled.pem") + " -outform DER -out " + RegPath("bundle.p7b"),
             &ok);
    ASSERT_TRUE(ok);
    const RegBytes bundle = RegRead("bundle.p7b");
    ASSERT_EQ(Write(Base64(bundle)), 0) << HostTrace::Text();
    EXPECT_EQ(CertificatesNamed("Bundled"), 1u);
    EXPECT_EQ(CertificatesNamed("Write CA"), 1u);

    ProbeRegUtil probe;
    ASSERT_EQ(probe.Initialize(nullptr, nullptr, nullptr, nullptr), 1);
    probe.m_regActiveSlot = 100;
    // The end-entity write fails (no such provider): its code, after the
    // CA's failure was passed over.
    probe.Put("CSP", "No Such Provider");
    probe.m_regCertificate = Base64(bundle);
    HostTrace::Clear();
    EXPECT_EQ(probe.WriteCertificate(), 6);
    // The number in brackets is the certificate's place in the bundle. Both lines together show
    // that the first failure did not end the loop.
    EXPECT_TRUE(HostTrace::Has("PlgRegUtil - Failed to write certificate (0)"));
    EXPECT_TRUE(HostTrace::Has("PlgRegUtil - Failed to write certificate (1)"));
    // Back to the token, so that the refusals below come from the value and not from the unknown
    // provider.
    probe.Put("CSP", "");
    // An empty SEQUENCE is no certificate (19); a first byte other than
    // SEQUENCE is refused before any parsing (6).
    const struct
    {
        const char* value;
        int result;
        const char* trace;
    } refused[] = {
        {"0x3000", 19, "PlgRegUtil - Bad certificate content"},
        {"0x0401AA", 6, "PlgRegUtil - Bad certificate value"},
    };
    for (const auto& row : refused)
    {
        probe.m_regCertificate = row.value;
        HostTrace::Clear();
        EXPECT_EQ(probe.WriteCertificate(), row.result) << row.value;
        EXPECT_TRUE(HostTrace::Has(row.trace)) << row.value;
    }
    probe.Finalize();

    // Deleted by the token certificate's 40 characters.
    const std::string thumbprint = PlgShell("openssl x509 -inform DER -in " + RegPath("Twice.der") +
                                            " -noout -fingerprint -sha1 | cut -d= -f2 | tr -d ':\\n'");
    // The same property that carried the whole certificate for writing names it here by its
    // fingerprint.
    Set("Password", kRegPin);
    Set("Certificate", thumbprint);
    EXPECT_EQ(Invoke("DeleteCertificate"), 0) << HostTrace::Text();
    EXPECT_EQ(CertificatesNamed("Twice"), 0u);
    // The other certificate of the same CA stays, so the match was made on the one certificate and
    // not on its issuer.
    EXPECT_EQ(CertificatesNamed("Bundled"), 1u);
}

TEST_F(PlgRegWrite, DeleteKeyTakesThePairOfItsIdAndPassesOverAnUnknownId)
{
    CWrapperPkcs11& p11 = WrapperPkcs11();
    ProbeRegUtil probe;
    ASSERT_EQ(probe.Initialize(nullptr, nullptr, nullptr, nullptr), 1);
    // An invoke binds the module.
    ASSERT_EQ(probe.Invoke("ValidatePassword"), 0);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(p11.C_OpenSession(100, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
              CKR_OK);
    // The result is not checked here. The login counts for the whole process, so the module may
    // answer that the user is logged in already, and a login that really failed shows when the
    // private token keys are made below.
    p11.C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kRegPin)), 6);
    // Makes an EC pair on the token with one id on both halves, which is what DeleteKey goes by.
    auto pair = [&](const RegBytes& id)
    {
        CK_MECHANISM mechanism = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        const uint8_t curve[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE pub[] = {{CKA_EC_PARAMS, const_cast<uint8_t*>(curve), sizeof curve},
                              {CKA_TOKEN, &yes, sizeof yes},
                              {CKA_ID, const_cast<uint8_t*>(id.data()), id.size()}};
        CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, sizeof yes},
                               {CKA_PRIVATE, &yes, sizeof yes},
                               {CKA_ID, const_cast<uint8_t*>(id.data()), id.size()}};
        CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
        return p11.C_GenerateKeyPair(session, &mechanism, pub, 3, priv, 3, &publicKey, &privateKey);
    };
    // Two pairs, so that the one left over can show that only the named pair was removed.
    ASSERT_EQ(pair({0xdd, 0x01}), CKR_OK);
    ASSERT_EQ(pair({0xdd, 0x02}), CKR_OK);
    p11.C_CloseSession(session);
    const size_t before = PrivateKeys();

    probe.m_regActiveSlot = 100;
    // An id without a public key is passed over; nothing is deleted.
    probe.SetProperty("KeyId", "dd09");
    probe.SetProperty("Password", kRegPin);
    // An id that matches nothing is not an error, so the result 0 does not prove that something
    // was deleted. The count after it shows that nothing was.
    EXPECT_EQ(probe.Invoke("DeleteKey"), 0);
    EXPECT_EQ(PrivateKeys(), before);
    // Both properties are set anew: the id because it changes, the password because the call
    // before may have used it.
    probe.SetProperty("KeyId", "dd02");
    probe.SetProperty("Password", kRegPin);
    EXPECT_EQ(probe.Invoke("DeleteKey"), 0) << HostTrace::Text();
    EXPECT_EQ(PrivateKeys(), before - 1);
    EXPECT_TRUE(ObjectBlock("Private Key Object", "dd02").empty());
    EXPECT_TRUE(ObjectBlock("Public Key Object", "dd02").empty());
    EXPECT_FALSE(ObjectBlock("Private Key Object", "dd01").empty());
    probe.Finalize();
}

TEST_F(PlgRegWrite, WriteKeyImportsAPrivateKeyAsAPairNamedByItsModulus)
{
    // No TokenData has been set, so the call ends with 6 before it needs a password.
    EXPECT_EQ(Invoke("WriteKey"), 6);
    EXPECT_TRUE(HostTrace::Has("PlgRegUtil - No key data specified"));
    bool ok = false;
    // A PKCS#8 PrivateKeyInfo.
    PlgShell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 | openssl pkcs8 -topk8 -nocrypt "
             "-outform DER -out " +
                 RegPath("import.key"),
             &ok);
    ASSERT_TRUE(ok);
    const std::string id = PlgShell("openssl rsa -inform DER -in " + RegPath("import.key") +
                                    " -noout -modulus | cut -d= -f2 | tr -d '\\n' | xxd -r -p | openssl sha1 "
                                    "-binary | xxd -p | tr -d '\\n'");
    // An imported key is named by the whole SHA-1 of its modulus, 20 bytes or 40 digits, while a
    // pair made for a request gets only the first 8 bytes.
    ASSERT_EQ(id.size(), 40u) << id;
    const size_t before = PrivateKeys();
    Set("Password", kRegPin);
    Set("TokenData", Base64(RegRead("import.key")));
    ASSERT_EQ(Invoke("WriteKey"), 0) << HostTrace::Text();
    EXPECT_EQ(PrivateKeys(), before + 1);
    EXPECT_FALSE(ObjectBlock("Private Key Object", id).empty()) << Objects();
    EXPECT_FALSE(ObjectBlock("Public Key Object", id).empty());
    // Bytes that are no key: the import's refusal, nothing added.
    Set("Password", kRegPin);
    Set("TokenData", "MAMCAQA=");
    // Valid Base64 whose bytes are not a private key. The decoding passes, so it is the import
    // that refuses.
    EXPECT_NE(Invoke("WriteKey"), 0);
    EXPECT_TRUE(HostTrace::Has("PlgRegUtil - Failed to write key"));
    EXPECT_EQ(PrivateKeys(), before + 1);
}

TEST_F(PlgRegWrite, LocationsNameAFileBelowTheConfiguredFolderAndNeverLeaveIt)
{
    const std::string folder = g_reg->folder / "loc";
    PlgShell("mkdir -p " + folder);
    ScopedEnvironment environment;
    environment.Set("UVN_LOC_FOLDER", folder);
    // Room left for the name so that the path has 259 characters, then 260.
    const std::string padFolder = folder + "/";
    // Four characters are set aside for ".req". With a folder of 30 characters the name gets 225,
    // and 30 + 225 + 4 = 259, the longest path accepted. The next name is one longer and is
    // refused.
    const std::string name259(259 - padFolder.size() - 4, 'n');
    const std::string name260(260 - padFolder.size() - 4, 'n');
    const struct
    {
        const char* what;
        std::string address;
        std::string user;
        std::string path; // "" refused
    } rows[] = {
        {"a folder", "file://" + folder + "/", "alice", folder + "/alice.req"},
        {"a pattern", "file://" + folder + "/cert_%s.cer", "bob", folder + "/cert_bob.cer"},
        {"a parent step", "file://" + folder + "/", "../x", ""},
        {"a slash", "file://" + folder + "/", "a/b", ""},
        {"a backslash", "file://" + folder + "/", "a\\b", ""},
        {"a drive", "file://" + folder + "/", "c:", ""},
        {"the address's reference", "file://%UVN_LOC_FOLDER%/x_%s.req", "carol", folder + "/x_carol.req"},
        {"the user's reference", "file://%UVN_LOC_FOLDER%/x_%s.req", "%HOME%", folder + "/x_%HOME%.req"},
        {"259 characters", "FILE://" + folder + "/", name259, padFolder + name259 + ".req"},
        {"260 characters", "file://" + folder + "/", name260, ""},
        {"no file address", "https://x.example/", "alice", ""},
    };
    for (const auto& row : rows)
    {
        WriteGlobal("CSP,1,6,0,256", "[Enrol]\nPlace=" + row.address + "\n");
        // Made after the row's configuration is written, and new for each row, so neither an
        // address nor a user is carried over.
        ProbeRegUtil probe;
        probe.Put("Location", "Enrol;Place");
        probe.Put("User", row.user);
        std::string path;
        // The result and the path have to agree: true with a path, false with an empty one. In the
        // rows with %...%, the address is expanded before the user's name goes in, so a reference
        // inside the name stays plain text and cannot lead elsewhere.
        EXPECT_EQ(probe.LocationToPath(path), !row.path.empty()) << row.what << ": " << path;
        EXPECT_EQ(path, row.path) << row.what;
    }
}

TEST_F(PlgRegWrite, LocationDataIsWrittenOwnerOnlyReadAsTextAndRemoved)
{
    const std::string folder = g_reg->folder / "data";
    PlgShell("mkdir -p " + folder);
    WriteGlobal("CSP,1,6,0,256", "[Enrol]\nReply=file://" + folder + "/\n");
    const std::string path = folder + "/dave.req";
    // A link lying at the target is replaced, not written through.
    std::ofstream(folder + "/other") << "keep";
    // The link is placed where the file is going to be written and points to a file whose content
    // can be checked afterwards.
    ASSERT_EQ(symlink((folder + "/other").c_str(), path.c_str()), 0);
    Set("Location", "Enrol;Reply");
    Set("User", "dave");
    Set("TokenData", "0x48656c6c6f");
    ASSERT_EQ(Invoke("SetLocationData"), 0) << HostTrace::Text();
    EXPECT_EQ(PlgShell("cat " + folder + "/other"), "keep");
    // A regular file in place of the link, readable and writable by its owner only. The test of
    // "other" just before shows that the link's target was not touched.
    EXPECT_EQ(PlgShell("stat -c %a:%F " + path), "600:regular file\n");
    EXPECT_EQ(PlgShell("cat " + path), "Hello");
    EXPECT_TRUE(HostTrace::Has("PlgRegUtil - Written '" + path + "' (5 bytes)"));

    // UTF-16LE text comes back as UTF-8; bytes with NUL inside as Base64.
    const struct
    {
        const char* what;
        std::string data; // Base64 of the file
        std::string response;
    } reads[] = {
        {"text", "SGVsbG8=", "Hello"},
        {"UTF-16LE", "//5IAOkAbABsAG8A", "H\xc3\xa9llo"},
        {"binary", "AQIDBAUABgc=", "AQIDBAUABgc="},
    };
    // The location and the user are not set again; both calls leave them in place, so only the
    // data changes from row to row.
    for (const auto& row : reads)
    {
        Set("TokenData", row.data);
        ASSERT_EQ(Invoke("SetLocationData"), 0) << row.what;
        EXPECT_EQ(Invoke("GetLocationData"), 0) << row.what;
        EXPECT_EQ(Get("Response"), row.response) << row.what;
    }
    // Remove deletes the file after the read; the next read finds none.
    Set("Remove", "1");
    EXPECT_EQ(Invoke("GetLocationData"), 0);
    EXPECT_FALSE((access(path.c_str(), F_OK) == 0));
    // The earlier read has removed the file. This one fails with 6 and also empties the response,
    // so the page does not get the old text again.
    EXPECT_EQ(Invoke("GetLocationData"), 6);
    EXPECT_EQ(Get("Response"), "");
    // A page of mode "use" may neither write nor read a location (level 3).
    Set("Server", "https://use.example");
    Set("TokenData", "SGVsbG8=");
    EXPECT_EQ(Invoke("SetLocationData"), 1);
    EXPECT_EQ(Invoke("GetLocationData"), 1);
    EXPECT_TRUE(HostTrace::Has("Plg - Invoke 'SetLocationData' BLOCKED"));
    EXPECT_TRUE(HostTrace::Has("Plg - Invoke 'GetLocationData' BLOCKED"));
    // The file was gone before the refused calls, so finding one here would mean that the write
    // got through.
    EXPECT_FALSE((access(path.c_str(), F_OK) == 0));
}

TEST_F(PlgRegWrite, PasswordRulesTokenLabelsAndCardSlotsAreChecked)
{
    ProbeRegUtil probe;
    ASSERT_EQ(probe.Initialize(nullptr, nullptr, nullptr, nullptr), 1);
    probe.Put("PasswordMinLen", "6");
    probe.Put("PasswordType", "4");
    const struct
    {
        // With a shortest length of 6 and type 4, five digits fail by length and "1357a0" by its
        // letter, both with 0xA1, the code CKR_PIN_INVALID. An empty password is not measured
        // against the rules and gives 0.
        const char* password;
        int result;
    } rows[] = {{"", 0}, {"135790", 0}, {"13579", 0xA1}, {"1357a0", 0xA1}};
    for (const auto& row : rows)
    {
        probe.m_regPassword = row.password;
        EXPECT_EQ(probe.ValidatePassword(), row.result) << row.password;
    }
    EXPECT_TRUE(HostTrace::Has("PlgRegUtil - Failed to validate password"));
    HostTrace::Clear();
    EXPECT_EQ(probe.CreateToken(), 6);
    EXPECT_TRUE(HostTrace::Has("PlgRegUtil - No token label specified"));
    // A card's slot is not a soft token.
    probe.m_regActiveSlot = 1;
    // Slot 1 stands for a card reader here. DeleteToken is called directly on the part, so the
    // refusal is the helper's own and not one of the access levels.
    EXPECT_NE(probe.DeleteToken(), 0);
    EXPECT_TRUE(HostTrace::Has("HelperPkcs11 - Not possible to delete smart cards"));
    probe.Finalize();

    // A page [AllowedServers] does not list may not write a certificate or
    // delete the token (level 2): the token keeps its objects, and the
    // audit file names each refusal.
    PlgFinalize(m_handle);
    const std::string audit = RegPath("audit.txt");
    // The line break ends the row of access rights and puts "Audit" into the same [Plugin]
    // section.
    WriteGlobal("CSP,1,6,0,256\nAudit=" + audit);
    ASSERT_EQ(PlgInitialize(nullptr, nullptr, nullptr, nullptr, &m_handle), 1);
    const std::string before = Objects();
    Set("Server", "https://unlisted.example");
    Set("Certificate", "0x3000");
    // The value would give 19 if it were looked at, as an empty SEQUENCE does. The result 1 shows
    // that the access check came first.
    EXPECT_EQ(Invoke("WriteCertificate"), 1);
    EXPECT_EQ(Invoke("DeleteToken"), 1);
    EXPECT_TRUE(HostTrace::Has("Plg - Invoke 'WriteCertificate' BLOCKED"));
    EXPECT_TRUE(HostTrace::Has("Plg - Invoke 'DeleteToken' BLOCKED"));
    EXPECT_EQ(Objects(), before);
    // Read while the engine is still running, so each refusal has to be in the file as soon as the
    // call returns.
    const std::string lines = PlgShell("cat " + audit);
    for (const char* method : {"WriteCertificate", "DeleteToken"})
        EXPECT_NE(lines.find(std::string(",") + method + ",BLOCKED"), std::string::npos) << method << "\n"
                                                                                         << lines;
}

} // namespace
