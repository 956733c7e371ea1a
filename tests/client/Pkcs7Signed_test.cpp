// CMS signedData signed and checked with token keys, over a soft token of
// our module (build/bin/uvnp11.so) holding the objects of
// make-cert-token.sh (an RSA-2048 and a P-256 key pair made on the token,
// their certificates from an OpenSSL test CA, the CA certificate) and, for
// VerifyData, the certificate and public key of a signer whose private key
// only OpenSSL has (make-cms-peer.sh).  openssl cms and smime -verify, and
// libcrypto's CMS reader, are the oracles of the messages made here; the
// messages checked here are made by openssl cms -sign.
#include "cardsim/support/SanitizerPreload.h"
#include "client/CWrapperPkcs11.h"
#include "client/CertificateSigning.h"
#include "client/CertificateStores.h"
#include "client/Pkcs7Signed.h"
#include "client/ShowDialogParams.h"
#include "der/x509/CCertificate.h"
#include "platform/support/TestEnvironment.h"
#include "support/StoreIssuer.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// One PIN serves the scripts that make the token, the calls to Pkcs7Sign and
// CertificateSignExtern, and RecordingLogon. Changing it in one place would leave the others
// unable to log in.
constexpr const char* kPin = "135790";
constexpr const char* kSha256Rsa = "1.2.840.113549.1.1.11";
// Two OIDs joined by a comma: the RSASSA-PSS OID names no hash by itself, so SHA-256 follows as
// the second. The PKCS#1 v1.5 and ECDSA OIDs beside it already include their hash.
constexpr const char* kPssSha256 = "1.2.840.113549.1.1.10,2.16.840.1.101.3.4.2.1";
constexpr const char* kEcdsaSha256 = "1.2.840.10045.4.3.2";

// A command without the sanitizer runtime (the peers load the plain
// module); true when it ended with 0.
bool Peer(const std::string& command)
{
    // The variables are removed for the child alone; the test process keeps its own. Output is
    // discarded, so a caller sees nothing but success or failure, and a command that has to be
    // inspected goes through PeerOutput instead.
    return std::system(("env -u LD_PRELOAD -u ASAN_OPTIONS " + command + " >/dev/null 2>&1").c_str()) == 0;
}

// The standard output of a peer command.
std::string PeerOutput(const std::string& command)
{
    // The exit status from pclose is not looked at, so a command that failed shows up as missing
    // text and not as an error. If the pipe cannot be opened the result is empty as well.
    std::string text;
    FILE* pipe = popen(("env -u LD_PRELOAD -u ASAN_OPTIONS " + command + " 2>/dev/null").c_str(), "r");
    if (!pipe)
        return text;
    char buffer[4096];
    size_t n = 0;
    // fread does not end the buffer with a zero, so exactly the n bytes read are appended. A count
    // of 0 means end of output or a read error, and both end the loop.
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, n);
    pclose(pipe);
    return text;
}

Bytes ReadFile(const std::string& path)
{
    // A file that cannot be opened gives an empty vector and no error, so a missing file appears
    // later as a failed comparison or a message that does not verify.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const uint8_t* data, uint64_t length)
{
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file, so an openssl command started on the next line reads it whole. An existing file of
    // the same name is replaced.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), std::streamsize(length));
}

// One DER element of a buffer: where it starts, its contents and its end.
struct Tlv
{
    // All three offsets count from the start of the buffer, not from the parent element. The end
    // is one past the last byte, which makes it the start of the next sibling.
    size_t start = 0;
    size_t contents = 0;
    size_t end = 0;
};

// Handles one-byte tags and definite lengths. With 30 05 at offset 0, contents is 2 and end is 7.
// With 30 82 01 00, the low seven bits of 82 give two length bytes, length becomes 0x0100 = 256,
// contents moves to 4 and end is 260. Header bytes are read with at(), which throws past the end
// of the buffer.
Tlv ReadTlv(const Bytes& bytes, size_t at)
{
    Tlv tlv{at, at + 2, 0};
    size_t length = bytes.at(at + 1);
    if (length & 0x80)
    {
        const size_t count = length & 0x7F;
        length = 0;
        for (size_t i = 0; i < count; ++i)
            length = (length << 8) | bytes.at(at + 2 + i);
        tlv.contents += count;
    }
    tlv.end = tlv.contents + length;
    return tlv;
}

// Picks the shortest DER length form: one byte up to 127, 81 and one byte up to 255, else 82 and
// two bytes. Contents of 300 bytes (0x012C) get the length 82 01 2C. The last form holds at most
// 65535, so larger contents must not be passed.
Bytes WrapTlv(uint8_t tag, const Bytes& contents)
{
    Bytes out{tag};
    const size_t n = contents.size();
    if (n < 0x80)
        out.push_back(static_cast<uint8_t>(n));
    else if (n < 0x100)
        out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    else
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

// Records are given back through CertificateFree and not through delete. The unique_ptr skips this
// call when it holds null.
struct RecordDeleter
{
    void operator()(CCertificate* record) const { CertificateFree(record); }
};
using Record = std::unique_ptr<CCertificate, RecordDeleter>;

// The returned Record owns the certificate. A raw pointer taken from it with get() is valid only
// as long as the Record lives.
Record RecordOf(const Bytes& der)
{
    return Record(CertificateCreate(der.data(), der.size()));
}

// GetEncoding lends a pointer that is not freed here, so the bytes are copied before the record
// can go away. A null record or a failed call gives an empty vector, which makes a comparison with
// a real certificate fail instead of crashing.
Bytes EncodingOf(CCertificate* record)
{
    const uint8_t* der = nullptr;
    uint64_t length = 0;
    if (!record || !record->GetEncoding(&der, &length))
        return {};
    return Bytes(der, der + length);
}

// The PIN logon the dialogs would install: counts its calls, keeps the
// action asked for and logs the record's slot in with the test PIN unless
// told to cancel.
struct PinLogonRecord
{
    // The first three fields are results that the tests read after signing; answer is the input a
    // test sets beforehand. An answer of 1 performs the login, and another value is returned as it
    // is without touching the token.
    int calls = 0;
    uint64_t action = 0;
    Bytes certificate; // what the logon got to show
    int answer = 1;
};
// The installed logon is a plain function with no context argument, so it reports through this
// global. SetUp resets it, and a test that signs several times has to reset it between rounds for
// the call count to mean anything.
PinLogonRecord g_logon;

int RecordingLogon(UiWindow, ShowDialogParams* params)
{
    // Counting and recording come before the look at answer, so a cancelled logon is still seen by
    // the test as one call with its action and certificate.
    ++g_logon.calls;
    g_logon.action = params->action;
    if (params->certificate)
        g_logon.certificate.assign(params->certificate, params->certificate + params->certificateLength);
    if (g_logon.answer != 1)
        return g_logon.answer;
    CWrapperPkcs11& p11 = WrapperPkcs11();
    // PKCS#11 shares the login state between all sessions an application has on a token. Logging
    // in on this short-lived session therefore also logs in the session the signing code holds,
    // and this one can be closed again at once.
    CK_SESSION_HANDLE session = 0;
    if (p11.C_OpenSession(params->slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) !=
        CKR_OK)
        return 2;
    const CK_RV rv = p11.C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kPin)),
                                 std::strlen(kPin));
    p11.C_CloseSession(session);
    // A token that is already logged in counts as success: the caller needs the state, not the
    // act. Other results give 2, the same value a failed C_OpenSession gives above.
    return rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN ? 1 : 2;
}

// The one token of the suite, made once.
struct Material
{
    ScopedTempFolder folder;
    ScopedEnvironment environment;
    std::map<std::string, Bytes> der;
    // Stays false on each early return of SetUpTestSuite, and SetUp then skips the test instead of
    // letting it fail on missing files.
    bool ready = false;
};
Material* g_material = nullptr;

class Pkcs7Signed : public ::testing::Test
{
protected:
    // Runs once before the tests of the suite. The configuration files are written and the
    // variables set before the scripts start, because child processes inherit the environment. An
    // early return leaves ready false.
    static void SetUpTestSuite()
    {
        g_material = new Material();
        Material& m = *g_material;
        if (std::system("command -v pkcs11-tool >/dev/null 2>&1") != 0)
            return;
        // The same module file is named in global.cfg and handed to the scripts, so the token the
        // scripts fill is the one the tests then open through WrapperPkcs11.
        const std::string module = std::string(UVN_BIN_DIR) + "/uvnp11.so";
        std::ofstream(m.folder / "global.cfg")
            << "[Pkcs11]\nLibrary=" << module << "\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n";
        std::ofstream(m.folder / "local.cfg") << "[SoftToken]\n1=" << (m.folder / "cms.tkn") << "\n";
        m.environment.Set("UVN_CONFIG_GLOBAL", m.folder / "global.cfg");
        m.environment.Set("uvnconfiglocal", m.folder / "local.cfg");
        m.environment.Set("XDG_CACHE_HOME", m.folder / "cache");
        const std::string source = CLIENT_SOURCE_DIR;
        // Module, PIN and slot, in the order both scripts take them after the folder. Slot 100 is
        // also the number written out in LogOut, TokenSessions and the session opened by
        // CertificateSignExternFormats, so they have to change together.
        const std::string token = " " + module + " " + kPin + " --slot 100";
        // The second script runs only if the first succeeded, since || stops at the first failure;
        // it adds its objects to the token the first one made.
        if (!Peer("bash " + source + "/make-cert-token.sh " + m.folder.Path() + token) ||
            !Peer("bash " + source + "/make-cms-peer.sh " + m.folder.Path() + token))
            return;
        // These names are the keys that Der accepts and that the tests use to choose signers. A
        // certificate added to the scripts has to be added here too before a test can use it.
        for (const char* kind : {"rsa", "ec", "ca", "peer-rsa", "peer-ec"})
            m.der[kind] = ReadFile(m.folder / (std::string(kind) + ".der"));
        m.ready = true;
    }
    static void TearDownTestSuite()
    {
        delete g_material;
        g_material = nullptr;
    }

    // The skip comes before C_Initialize, so nothing is loaded for a token that was never made.
    // The fresh g_logon keeps calls of an earlier test out of this one's count.
    void SetUp() override
    {
        if (!g_material->ready)
            GTEST_SKIP() << "pkcs11-tool missing or the token could not be made";
        ASSERT_EQ(WrapperPkcs11().C_Initialize(nullptr), CKR_OK);
        // Set only once C_Initialize has succeeded. GoogleTest runs TearDown even after a skip or
        // a fatal failure in SetUp, and this flag keeps it from finalizing a module that was not
        // initialized.
        m_started = true;
        g_logon = PinLogonRecord{};
        HelperSetPinLogon(&RecordingLogon);
    }
    void TearDown() override
    {
        // The logon and store hooks are process-wide, so they are cleared whether or not the
        // module was started; otherwise they would reach into the next test.
        HelperSetPinLogon(nullptr);
        CertificateSetStoreAccess(nullptr);
        if (m_started)
        {
            // C_Finalize is itself called through the wrapper, so it has to come before Release.
            WrapperPkcs11().C_Finalize(nullptr);
            WrapperPkcs11().Release();
        }
    }

    std::string Path(const std::string& name) const { return g_material->folder / name; }
    // A name that was not loaded gives an empty vector, because operator[] inserts a missing key.
    // References into a std::map stay valid when entries are added, so callers may keep pointers
    // into the returned bytes.
    const Bytes& Der(const std::string& kind) const { return g_material->der[kind]; }

    // Pkcs7Sign with the certificates named (the signer first) and the
    // test PIN unless none is to be given; the message or empty.
    Bytes Sign(const char* algorithm, std::vector<std::string> kinds, bool detached, const Bytes& data,
               const char* host = nullptr, const char* pin = kPin, bool actionFlag = false,
               CK_RV* result = nullptr)
    {
        // records owns the certificates and list borrows their addresses for the call. Growth of
        // records moves the unique_ptr objects but not the certificates, so pointers already in
        // list stay valid. Both must live until Pkcs7Sign returns.
        std::vector<Record> records;
        std::vector<CCertificate*> list;
        for (const std::string& kind : kinds)
        {
            records.push_back(RecordOf(Der(kind)));
            list.push_back(records.back().get());
        }
        uint8_t* message = nullptr;
        uint64_t length = 0;
        // The result code is handed out before it is judged, so tests of refusals can check both
        // the empty message and the exact code.
        const CK_RV rv = Pkcs7Sign(0, host, algorithm, pin, list.data(), list.size(), actionFlag, detached, 0,
                                   data.data(), data.size(), &message, &length);
        if (result)
            *result = rv;
        Bytes out;
        if (rv == CKR_OK)
            out.assign(message, message + length);
        // The message comes from new[] and belongs to the caller, hence the copy into out and the
        // release here. On a refusal the pointer is null and delete[] does nothing.
        delete[] message;
        return out;
    }

    // Ends the login of the token (the module keeps it past the last
    // session unless configured otherwise).
    void LogOut()
    {
        // Because the login belongs to the token and not to one session, a logout on this
        // throwaway session ends it for the whole process. The result of C_Logout is not looked
        // at, so a token that had no login is fine too.
        CWrapperPkcs11& p11 = WrapperPkcs11();
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(p11.C_OpenSession(100, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
                  CKR_OK);
        p11.C_Logout(session);
        p11.C_CloseSession(session);
    }

    // The token's open sessions, as the module counts them.
    CK_ULONG TokenSessions()
    {
        // EXPECT is used because ASSERT cannot leave a function that returns a value. If the call
        // fails the test is marked failed and the zeroed info gives a count of 0.
        CK_TOKEN_INFO info{};
        EXPECT_EQ(WrapperPkcs11().C_GetTokenInfo(100, &info), CKR_OK);
        return info.ulSessionCount;
    }

    // GoogleTest builds a new fixture object for each test, so every test has its own capture
    // object and its own m_started.
    TraceCapture m_trace;
    bool m_started = false;
};

// name goes into the file names and is compared to recognise the PSS case, so renaming that row
// changes which checks run. signer is a key for Der.
struct SignCase
{
    const char* name;
    const char* algorithm;
    const char* signer;
    const char* signatureAlgorithmText; // as openssl cms -cmsout -print names it
};

// The first row asks for sha256WithRSAEncryption but expects rsaEncryption in the printout: CMS
// names the hash separately, in the digest algorithm, and PKCS#1 v1.5 messages commonly carry the
// plain key OID as signature algorithm.
const SignCase kSignCases[] = {
    {"RsaPkcs1", kSha256Rsa, "rsa", "rsaEncryption"},
    {"RsaPss", kPssSha256, "rsa", "rsassaPss"},
    {"Ecdsa", kEcdsaSha256, "ec", "ecdsa-with-SHA256"},
};

} // namespace

TEST_F(Pkcs7Signed, EveryMessageIsAcceptedByOpensslAttachedAndDetached)
{
    const Bytes data = ReadFile(Path("data.bin"));
    for (const SignCase& c : kSignCases)
        for (bool detached : {false, true})
        {
            SCOPED_TRACE(std::string(c.name) + (detached ? " detached" : " attached"));
            // Three algorithms, attached and detached, make six messages. The signer comes first
            // in the list because that is the certificate Pkcs7Sign signs for; the CA is just
            // carried along.
            const Bytes message = Sign(c.algorithm, {c.signer, "ca"}, detached, data);
            ASSERT_FALSE(message.empty()) << m_trace.All();
            const std::string file = Path(std::string("our-") + c.name + (detached ? "-d" : "-a") + ".der");
            WriteFile(file, message.data(), message.size());
            // A detached message has no data inside, so openssl must be given the file to hash it.
            // -binary in the commands below keeps openssl from converting line endings, which
            // would change the bytes of data.bin and with them the digest.
            const std::string content = detached ? " -content " + Path("data.bin") : "";
            const std::string verified = file + ".out";
            EXPECT_TRUE(Peer("openssl cms -verify -binary -inform DER -in " + file + " -CAfile " +
                             Path("ca.pem") + content + " -out " + verified));
            // openssl writes out the content it verified, so this also shows that an attached
            // message carries the data unchanged.
            EXPECT_EQ(ReadFile(verified), data);
            // OpenSSL's PKCS#7 reader knows no RSASSA-PSS (it refuses its
            // own cms -sign PSS messages too).
            if (std::strcmp(c.name, "RsaPss") != 0)
            {
                EXPECT_TRUE(Peer("openssl smime -verify -binary -inform DER -in " + file + " -CAfile " +
                                 Path("ca.pem") + content + " -out /dev/null"));
            }
            const std::string printed = PeerOutput("openssl cms -cmsout -print -inform DER -in " + file);
            EXPECT_NE(printed.find(c.signatureAlgorithmText), std::string::npos) << printed;
            if (!detached)
            {
                // Our own check of our own message agrees.
                uint8_t* out = nullptr;
                uint64_t outLength = 0;
                CCertificate* signer = nullptr;
                // The count goes in as 1, matching the single signer pointer there is to fill.
                // Content and signer both belong to the caller afterwards: the content is released
                // with delete[], the signer with CertificateFree.
                uint64_t count = 1;
                ASSERT_EQ(
                    Pkcs7Verify(nullptr, message.data(), message.size(), &out, &outLength, &signer, &count),
                    CKR_OK)
                    << m_trace.All();
                EXPECT_EQ(Bytes(out, out + outLength), data);
                EXPECT_EQ(EncodingOf(signer), Der(c.signer));
                delete[] out;
                CertificateFree(signer);
            }
        }
}

TEST_F(Pkcs7Signed, SignedAttributesComeInOrderWithTheHostLast)
{
    const Bytes data = ReadFile(Path("data.bin"));
    const Bytes message = Sign(kSha256Rsa, {"rsa"}, false, data, "localhost");
    ASSERT_FALSE(message.empty()) << m_trace.All();
    WriteFile(Path("host.der"), message.data(), message.size());
    const std::string parsed = PeerOutput("openssl asn1parse -inform DER -in " + Path("host.der"));
    // asn1parse prints elements in the order of their encoding, so text positions can stand for
    // the order of the attributes. Types it knows appear by name, while the host attribute is
    // looked up by its dotted OID.
    const size_t type = parsed.find(":contentType");
    const size_t time = parsed.find(":signingTime");
    const size_t digest = parsed.find(":messageDigest");
    const size_t host = parsed.find(":1.2.752.179.11.1");
    // These have to be fatal: npos is the largest size_t, so with a missing host attribute the
    // comparison of digest and host below would hold.
    ASSERT_NE(type, std::string::npos) << parsed;
    ASSERT_NE(time, std::string::npos) << parsed;
    ASSERT_NE(digest, std::string::npos) << parsed;
    ASSERT_NE(host, std::string::npos) << parsed;
    EXPECT_LT(type, time);
    EXPECT_LT(time, digest);
    EXPECT_LT(digest, host);
    EXPECT_NE(parsed.find(":localhost"), std::string::npos) << parsed;
    // The added attribute lies inside the signed attributes, so openssl accepting the message
    // shows that the signature covers it as encoded.
    EXPECT_TRUE(Peer("openssl cms -verify -binary -inform DER -in " + Path("host.der") + " -CAfile " +
                     Path("ca.pem") + " -out /dev/null"));
    // Without a host name there is no host attribute.
    const Bytes plain = Sign(kSha256Rsa, {"rsa"}, false, data);
    WriteFile(Path("plain.der"), plain.data(), plain.size());
    EXPECT_EQ(PeerOutput("openssl asn1parse -inform DER -in " + Path("plain.der")).find("1.2.752.179.11.1"),
              std::string::npos);
}

// The key's own OID (rsaEncryption, id-ecPublicKey) names no hash: the data
// is the digest, for RSA and for EC keys alike.
TEST_F(Pkcs7Signed, DataWithoutDigestAlgorithmIsTakenAsTheDigest)
{
    // The bytes A0 to BF: 32 of them, the length of a SHA-256 digest, with a pattern that is easy
    // to recognise. Had the signer hashed them again, messageDigest would hold other bytes.
    Bytes digest(32);
    for (size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<uint8_t>(0xA0 + i);
    for (const auto& [keyOid, kind] :
         {std::pair<const char*, const char*>{"1.2.840.113549.1.1.1", "rsa"}, {"1.2.840.10045.2.1", "ec"}})
    {
        SCOPED_TRACE(kind);
        const Bytes message = Sign(keyOid, {kind}, true, digest);
        ASSERT_FALSE(message.empty()) << m_trace.All();
        // libcrypto: SHA-256 named, the 32 bytes as messageDigest, and the
        // signature over the signed attributes holds.
        BIO* in = BIO_new_mem_buf(message.data(), static_cast<int>(message.size()));
        CMS_ContentInfo* cms = d2i_CMS_bio(in, nullptr);
        BIO_free(in);
        ASSERT_NE(cms, nullptr);
        // A get0 call lends its result: info, the algorithm and the attribute belong to cms and
        // end with CMS_ContentInfo_free.
        CMS_SignerInfo* info = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
        X509_ALGOR* digestAlgorithm = nullptr;
        CMS_SignerInfo_get0_algs(info, nullptr, nullptr, &digestAlgorithm, nullptr);
        const ASN1_OBJECT* oid = nullptr;
        X509_ALGOR_get0(&oid, nullptr, nullptr, digestAlgorithm);
        EXPECT_EQ(OBJ_obj2nid(oid), NID_sha256);
        const int at = CMS_signed_get_attr_by_NID(info, NID_pkcs9_messageDigest, -1);
        ASN1_OCTET_STRING* value = static_cast<ASN1_OCTET_STRING*>(
            X509_ATTRIBUTE_get0_data(CMS_signed_get_attr(info, at), 0, V_ASN1_OCTET_STRING, nullptr));
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(Bytes(value->data, value->data + value->length), digest);
        // d2i_X509 moves the pointer it is given past the certificate, so it gets a local copy.
        // Der returns a reference to stored bytes, which keeps that pointer valid.
        const unsigned char* p = Der(kind).data();
        X509* signer = d2i_X509(nullptr, &p, static_cast<long>(Der(kind).size()));
        // libcrypto needs to be told which certificate goes with the signer info before it can
        // check it. The call takes its own reference, so the certificate is still freed separately
        // below.
        CMS_SignerInfo_set1_signer_cert(info, signer);
        // Checks the signature over the signed attributes, not the digest against any content.
        // That suits this message, as it is detached and the data the digest would belong to does
        // not exist.
        EXPECT_EQ(CMS_SignerInfo_verify(info), 1);
        X509_free(signer);
        CMS_ContentInfo_free(cms);
    }
}

TEST_F(Pkcs7Signed, RefusalsAreTracedAndGiveNoMessage)
{
    const Bytes data = ReadFile(Path("data.bin"));
    // Starts as a non-null dummy so that the null check below proves Pkcs7Sign clears the output
    // itself on a refusal. The dummy is never dereferenced.
    uint8_t* message = reinterpret_cast<uint8_t*>(1);
    uint64_t length = 1;
    EXPECT_EQ(Pkcs7Sign(0, nullptr, kSha256Rsa, kPin, nullptr, 0, false, false, 0, data.data(), data.size(),
                        &message, &length),
              CKR_FUNCTION_FAILED);
    EXPECT_EQ(message, nullptr);
    EXPECT_TRUE(m_trace.Contains("PKCS7 - No certificate"));

    CK_RV rv = 0;
    // This is the OID of HMAC with SHA-256, a well-formed identifier that is no signature
    // algorithm. The refusal thus concerns the mechanism and not a malformed string.
    EXPECT_TRUE(Sign("1.2.840.113549.2.9", {"rsa"}, false, data, nullptr, kPin, false, &rv).empty());
    EXPECT_EQ(rv, CKR_FUNCTION_FAILED);
    EXPECT_TRUE(m_trace.Contains("PKCS7 - Unsupported signing mechanism"));

    // A certificate whose key no token holds.
    EXPECT_TRUE(Sign(kSha256Rsa, {"peer-ec"}, false, data, nullptr, kPin, false, &rv).empty());
    EXPECT_EQ(rv, CKR_FUNCTION_FAILED);
    // Two traces from one failure: first the key lookup, then the step that needed its result. The
    // spellings Pkcs7 and PKCS7 differ in the expected texts and have to match as written.
    EXPECT_TRUE(m_trace.Contains("Pkcs7 - Failed to get public key"));
    EXPECT_TRUE(m_trace.Contains("PKCS7 - Failed to get sign data"));
}

TEST_F(Pkcs7Signed, PinLogonIsAskedOnceWithTheActionAndACancelClosesTheSession)
{
    const Bytes data = ReadFile(Path("data.bin"));
    for (bool actionFlag : {false, true})
    {
        g_logon = PinLogonRecord{};
        // Without the logout, the login left by an earlier signing would still hold and the logon
        // would not be asked. In the second round that is the login made by the first.
        LogOut();
        EXPECT_FALSE(Sign(kSha256Rsa, {"rsa"}, false, data, nullptr, nullptr, actionFlag).empty())
            << m_trace.All();
        EXPECT_EQ(g_logon.calls, 1);
        // The boolean passed to Sign reaches the logon as the action number: false gives 1 and
        // true gives 2.
        EXPECT_EQ(g_logon.action, actionFlag ? 2u : 1u);
        // The PIN dialog names the signer from this certificate.
        EXPECT_EQ(g_logon.certificate, Der("rsa"));
        // Both the session used for signing and the one RecordingLogon opened must be closed by
        // now; a count of 1 would mean one of them leaked.
        EXPECT_EQ(TokenSessions(), 0u);
    }
    g_logon = PinLogonRecord{};
    // With answer 2 the logon returns before it opens a session, so the zero count at the end is
    // about the session the signing code had opened before asking for the PIN.
    g_logon.answer = 2;
    LogOut();
    CK_RV rv = 0;
    EXPECT_TRUE(Sign(kSha256Rsa, {"rsa"}, false, data, nullptr, nullptr, false, &rv).empty());
    EXPECT_EQ(rv, CKR_CANCEL);
    EXPECT_EQ(g_logon.calls, 1);
    EXPECT_TRUE(m_trace.Contains("Pkcs7 - Failed to get private key"));
    EXPECT_EQ(TokenSessions(), 0u);
}

// file is a message that make-cms-peer.sh left in the test folder; signer is the key under which
// Der returns the certificate expected back.
struct PeerCase
{
    const char* file;
    const char* signer;
};

TEST_F(Pkcs7Signed, MessagesOfOpensslVerifyWithAndWithoutSignedAttributes)
{
    const Bytes data = ReadFile(Path("data.bin"));
    const PeerCase cases[] = {
        {"peer-rsa-attr.der", "peer-rsa"},     {"peer-rsa-noattr.der", "peer-rsa"},
        {"peer-ec-attr.der", "peer-ec"},       {"peer-ec-noattr.der", "peer-ec"},
        {"peer-rsa-pss-attr.der", "peer-rsa"}, {"peer-rsa-pss-noattr.der", "peer-rsa"},
    };
    // The two kinds take different paths. With signed attributes the signature covers the
    // attributes and messageDigest ties them to the content; without them it covers the content
    // directly. Each signature type is run both ways.
    for (const PeerCase& c : cases)
    {
        SCOPED_TRACE(c.file);
        const Bytes message = ReadFile(Path(c.file));
        uint8_t* content = nullptr;
        uint64_t contentLength = 0;
        CCertificate* signer = nullptr;
        uint64_t count = 1;
        ASSERT_EQ(
            Pkcs7Verify(nullptr, message.data(), message.size(), &content, &contentLength, &signer, &count),
            CKR_OK)
            << m_trace.All();
        EXPECT_EQ(Bytes(content, content + contentLength), data);
        EXPECT_EQ(EncodingOf(signer), Der(c.signer));
        // The count stays at 1 after the call: one signer was reported for the one pointer
        // offered.
        EXPECT_EQ(count, 1u);
        delete[] content;
        CertificateFree(signer);
    }
}

TEST_F(Pkcs7Signed, MessagesThatCannotBeCheckedFail)
{
    struct Case
    {
        const char* file;
        CK_RV expected;
    };
    // openssl's message with its certificate set emptied (A0 00).
    {
        const Bytes message = ReadFile(Path("peer-rsa-attr.der"));
        // Walks down the nesting of a CMS message: an outer SEQUENCE holding the content type OID
        // and an explicit [0], which in turn holds the SignedData SEQUENCE. The end of the OID is
        // where the [0] begins.
        const Tlv top = ReadTlv(message, 0);
        const Tlv contentType = ReadTlv(message, top.contents);
        const Tlv explicitContent = ReadTlv(message, contentType.end);
        const Tlv signedData = ReadTlv(message, explicitContent.contents);
        Bytes children;
        for (size_t at = signedData.contents; at < signedData.end;)
        {
            const Tlv child = ReadTlv(message, at);
            // Among the direct children of SignedData, A0 is the certificate set. The [0] around
            // the content lies one level deeper, inside a child that is copied whole, so this test
            // does not touch it.
            if (message[at] == 0xA0)
                children.insert(children.end(), {0xA0, 0x00});
            else
                children.insert(children.end(), message.begin() + static_cast<ptrdiff_t>(at),
                                message.begin() + static_cast<ptrdiff_t>(child.end));
            at = child.end;
        }
        // The content type with its tag and length, taken over unchanged as everything between the
        // outer header and the [0].
        const Bytes oid(message.begin() + static_cast<ptrdiff_t>(top.contents),
                        message.begin() + static_cast<ptrdiff_t>(explicitContent.start));
        Bytes info = oid;
        // Emptying the set shortened SignedData, so all the enclosing lengths have to be written
        // anew, from the inside out: the SEQUENCE, the [0] around it and then the outer SEQUENCE.
        const Bytes wrapped = WrapTlv(0xA0, WrapTlv(0x30, children));
        info.insert(info.end(), wrapped.begin(), wrapped.end());
        const Bytes emptied = WrapTlv(0x30, info);
        WriteFile(Path("emptyset.der"), emptied.data(), emptied.size());
    }
    // The coder reads no SignedData without a certificate set: such a
    // message does not decode (0xC0); an empty set decodes and gives 6.
    const Case cases[] = {
        {"peer-rsa-detached.der", CKR_FUNCTION_FAILED},
        {"emptyset.der", CKR_FUNCTION_FAILED},
        {"peer-rsa-nocerts.der", CKR_SIGNATURE_INVALID},
        {"data.bin", CKR_SIGNATURE_INVALID},
    };
    // Pkcs7Verify has no argument for separate content, so the detached message has nothing to be
    // checked against. data.bin stands for input that is no CMS message at all.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.file);
        const Bytes message = ReadFile(Path(c.file));
        uint8_t* content = nullptr;
        uint64_t contentLength = 0;
        // A non-null dummy, so that the check for null below shows the function itself resets the
        // pointer on failure.
        CCertificate* signer = reinterpret_cast<CCertificate*>(1);
        uint64_t count = 1;
        EXPECT_EQ(
            Pkcs7Verify(nullptr, message.data(), message.size(), &content, &contentLength, &signer, &count),
            c.expected);
        EXPECT_EQ(content, nullptr);
        EXPECT_EQ(signer, nullptr);
    }
}

TEST_F(Pkcs7Signed, TheSignerNamedByTheSignerInfoIsTakenNotTheFirstCertificate)
{
    const Bytes data = ReadFile(Path("data.bin"));
    // Our coder writes the list's last certificate first: the CA comes
    // before the signer in the message.
    const Bytes message = Sign(kSha256Rsa, {"rsa", "ca"}, false, data);
    ASSERT_FALSE(message.empty());
    BIO* in = BIO_new_mem_buf(message.data(), static_cast<int>(message.size()));
    CMS_ContentInfo* cms = d2i_CMS_bio(in, nullptr);
    BIO_free(in);
    ASSERT_NE(cms, nullptr);
    STACK_OF(X509)* certificates = CMS_get1_certs(cms);
    ASSERT_EQ(sk_X509_num(certificates), 2);
    unsigned char* first = nullptr;
    // With a null output pointer i2d_X509 allocates the buffer, which is why OPENSSL_free follows.
    // CMS_get1_certs likewise returns a stack of its own references, so the stack and its
    // certificates are released apart from cms.
    const int firstLength = i2d_X509(sk_X509_value(certificates, 0), &first);
    EXPECT_EQ(Bytes(first, first + firstLength), Der("ca"));
    OPENSSL_free(first);
    sk_X509_pop_free(certificates, X509_free);
    CMS_ContentInfo_free(cms);

    uint8_t* content = nullptr;
    uint64_t contentLength = 0;
    CCertificate* signer = nullptr;
    uint64_t count = 1;
    ASSERT_EQ(Pkcs7Verify(nullptr, message.data(), message.size(), &content, &contentLength, &signer, &count),
              CKR_OK)
        << m_trace.All();
    // Taking the first certificate in the message would have given the CA here, as the check above
    // established.
    EXPECT_EQ(EncodingOf(signer), Der("rsa"));
    delete[] content;
    CertificateFree(signer);
}

TEST_F(Pkcs7Signed, VerifyDataNeedsRoomAndTheSignerOnAToken)
{
    const Bytes onToken = ReadFile(Path("peer-rsa-attr.der"));
    const Bytes offToken = ReadFile(Path("peer-ec-attr.der"));
    const Bytes data = ReadFile(Path("data.bin"));
    Bytes output(onToken.size());
    // One byte less room than the message itself is refused, although the content it carries is
    // shorter than that. Callers should size the output by the message, not by the content they
    // expect.
    uint64_t length = onToken.size() - 1;
    EXPECT_EQ(VerifyData(onToken.data(), onToken.size(), output.data(), &length), CKR_BUFFER_TOO_SMALL);

    // length is both input and output: the room available going in, the size of the content coming
    // out. It must therefore be set again before another call.
    length = output.size();
    EXPECT_EQ(VerifyData(onToken.data(), onToken.size(), output.data(), &length), CKR_OK) << m_trace.All();
    EXPECT_EQ(Bytes(output.begin(), output.begin() + static_cast<ptrdiff_t>(length)), data);

    output.assign(offToken.size(), 0);
    length = output.size();
    // The signature of this message is good, as the trace below says, but the signer's certificate
    // is not on the token. VerifyData asks for both, unlike Pkcs7Verify, which accepts the same
    // message.
    EXPECT_EQ(VerifyData(offToken.data(), offToken.size(), output.data(), &length), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(m_trace.Contains("Certificate - Signature ok, bad unable to find signing certificate"));
}

TEST_F(Pkcs7Signed, CaChainWalksToARootOfTheStores)
{
    Record ca = RecordOf(Der("ca"));
    Record user = RecordOf(Der("peer-rsa"));
    // The root itself: its own issuer, so the walk finds no root above it.
    EXPECT_EQ(ca->VerifyCaChain(true), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(m_trace.Contains("Certificate - Root CA not found"));
    // The argument alone decides the result for the root: the same certificate fails with true and
    // passes with false.
    EXPECT_EQ(ca->VerifyCaChain(false), CKR_OK) << m_trace.All();
    // An end-entity certificate whose issuer no store knows.
    EXPECT_EQ(user->VerifyCaChain(true), CKR_FUNCTION_FAILED);

    // A user store that knows the test CA as every certificate's issuer.
    ScopedStoreIssuer store(ca.get());
    EXPECT_EQ(user->VerifyCaChain(true), CKR_OK) << m_trace.All();
    // The issuer is handed over as a record of its own, which the caller frees.
    CCertificate* issuer = nullptr;
    EXPECT_EQ(CertificateVerifyIssuer(user.get(), &issuer), CKR_OK);
    EXPECT_EQ(EncodingOf(issuer), Der("ca"));
    CertificateFree(issuer);
    // Against an issuer that did not sign it the check fails.
    Record other = RecordOf(Der("rsa"));
    Record self = RecordOf(Der("peer-ec"));
    store.Set(self.get());
    EXPECT_EQ(other->VerifyCaChain(true), CKR_FUNCTION_FAILED);
}

TEST_F(Pkcs7Signed, CertificateSignExternFormats)
{
    const Bytes data = ReadFile(Path("data.bin"));
    Record rsa = RecordOf(Der("rsa"));
    Record ec = RecordOf(Der("ec"));
    uint8_t* out = nullptr;
    uint64_t length = 0;
    // A raw signature has no signed attributes, so there is nowhere to put the host name, and the
    // call refuses it instead of dropping it silently.
    EXPECT_EQ(CertificateSignExtern(nullptr, "localhost", kSha256Rsa, rsa.get(), kPin, data.data(),
                                    data.size(), 0, kCertificateSignRaw, false, 0, &out, &length),
              kCertificateSignRefused);
    EXPECT_TRUE(m_trace.Contains("Certificate - Host value not allowed for raw format"));
    // The 3 is a format number the call does not accept; the other arguments are valid, so the
    // refusal is due to the format.
    EXPECT_EQ(CertificateSignExtern(nullptr, nullptr, kSha256Rsa, rsa.get(), kPin, data.data(), data.size(),
                                    0, 3, false, 0, &out, &length),
              kCertificateSignRefused);
    EXPECT_TRUE(m_trace.Contains("Certificate - Unsupported format"));

    // Raw signatures, checked by openssl dgst against the certificates.
    struct Raw
    {
        const char* algorithm;
        CCertificate* signer;
        const char* kind;
        const char* options;
    };
    // The PSS row tells openssl the padding and a salt of 32 bytes, the length of a SHA-256
    // digest, because a bare signature carries no parameters of its own.
    const Raw raws[] = {
        {kSha256Rsa, rsa.get(), "rsa", ""},
        {kPssSha256, rsa.get(), "rsa", " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32"},
    };
    for (const Raw& r : raws)
    {
        SCOPED_TRACE(r.algorithm);
        ASSERT_EQ(CertificateSignExtern(nullptr, nullptr, r.algorithm, r.signer, kPin, data.data(),
                                        data.size(), 0, kCertificateSignRaw, false, 0, &out, &length),
                  CKR_OK)
            << m_trace.All();
        WriteFile(Path("raw.sig"), out, length);
        delete[] out;
        // openssl dgst -verify takes a public key and not a certificate, so the key is extracted
        // first. pub.pem and raw.sig are overwritten in each round.
        Peer("openssl x509 -in " + Path(std::string(r.kind) + ".pem") + " -pubkey -noout -out " +
             Path("pub.pem"));
        EXPECT_TRUE(Peer("openssl dgst -sha256 -verify " + Path("pub.pem") + r.options + " -signature " +
                         Path("raw.sig") + " " + Path("data.bin")));
    }

    // The EC certificate has nonRepudiation: its token is logged out first,
    // so the PIN logon is asked although the test holds a logged-in session.
    CWrapperPkcs11& p11 = WrapperPkcs11();
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(p11.C_OpenSession(100, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
              CKR_OK);
    const CK_RV login = p11.C_Login(
        session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kPin)), std::strlen(kPin));
    ASSERT_TRUE(login == CKR_OK || login == CKR_USER_ALREADY_LOGGED_IN);
    // The contrast to the EC case: no PIN is given here either, but the login of the session above
    // is used and the logon count stays at 0.
    ASSERT_EQ(CertificateSignExtern(nullptr, nullptr, kSha256Rsa, rsa.get(), nullptr, data.data(),
                                    data.size(), 0, kCertificateSignCms, false, 0, &out, &length),
              CKR_OK);
    delete[] out;
    EXPECT_EQ(g_logon.calls, 0);
    ASSERT_EQ(CertificateSignExtern(nullptr, nullptr, kEcdsaSha256, ec.get(), nullptr, data.data(),
                                    data.size(), kCertificateSignActionFlag, kCertificateSignCmsDetached,
                                    true, 0, &out, &length),
              CKR_OK)
        << m_trace.All();
    EXPECT_EQ(g_logon.calls, 1);
    // kCertificateSignActionFlag has the same effect as the boolean of Pkcs7Sign: the logon sees
    // action 2.
    EXPECT_EQ(g_logon.action, 2u);
    WriteFile(Path("extern.der"), out, length);
    delete[] out;
    p11.C_CloseSession(session);
    EXPECT_TRUE(Peer("openssl cms -verify -binary -inform DER -in " + Path("extern.der") + " -CAfile " +
                     Path("ca.pem") + " -content " + Path("data.bin") + " -out /dev/null"));
}

// The messageDigest check needs no token: with no module to bind, a changed
// digest still gives 0xC0, while the intact message gets as far as the
// token and fails there.
TEST(Pkcs7SignedWithoutToken, ChangedMessageDigestIsRefusedBeforeAnyTokenCall)
{
    ScopedTempFolder folder;
    ScopedEnvironment environment;
    // The library path names a file that is not created, so there is no module to load. The empty
    // local.cfg below gives the second variable an existing file to point to.
    std::ofstream(folder / "global.cfg") << "[Pkcs11]\nLibrary=" << (folder / "missing.so") << "\n";
    std::ofstream(folder / "local.cfg");
    environment.Set("UVN_CONFIG_GLOBAL", folder / "global.cfg");
    environment.Set("uvnconfiglocal", folder / "local.cfg");
    if (!Peer("openssl version"))
        GTEST_SKIP() << "openssl missing";
    // Key and certificate are made by openssl alone, self-signed, as this test has no token to
    // take them from.
    ASSERT_TRUE(Peer("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + (folder / "k.pem") +
                     " -subj /CN=Alone -days 2 -out " + (folder / "c.pem")));
    std::ofstream(folder / "d.txt") << "content";
    // -nodetach keeps the content inside the message; Pkcs7Verify needs it there to compute the
    // digest it compares.
    ASSERT_TRUE(Peer("openssl cms -sign -binary -nodetach -md sha256 -in " + (folder / "d.txt") +
                     " -signer " + (folder / "c.pem") + " -inkey " + (folder / "k.pem") +
                     " -outform DER -out " + (folder / "m.der")));
    Bytes message = ReadFile(folder / "m.der");
    // messageDigest: OID 1.2.840.113549.1.9.4, SET, OCTET STRING of 32.
    const Bytes oid = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                       0x01, 0x09, 0x04, 0x31, 0x22, 0x04, 0x20};
    auto at = std::search(message.begin(), message.end(), oid.begin(), oid.end());
    ASSERT_NE(at, message.end());
    Bytes changed = message;
    // The pattern has 15 bytes, so a match at offset 900 would change byte 915. Flipping one bit
    // leaves lengths and structure intact: the message still decodes, but messageDigest no longer
    // equals the hash of the content.
    changed[static_cast<size_t>(at - message.begin()) + oid.size()] ^= 0x01;

    TraceCapture trace;
    // Both runs must leave signer and content null, so nothing is freed here. The checks are
    // EXPECT because the lambda returns a value.
    auto verify = [](const Bytes& bytes)
    {
        uint8_t* content = nullptr;
        uint64_t contentLength = 0;
        CCertificate* signer = nullptr;
        uint64_t count = 1;
        const CK_RV rv =
            Pkcs7Verify(nullptr, bytes.data(), bytes.size(), &content, &contentLength, &signer, &count);
        EXPECT_EQ(signer, nullptr);
        EXPECT_EQ(content, nullptr);
        return rv;
    };
    // The changed message has to go first. The intact one leaves the public key trace, and after
    // it the check that this trace is absent could no longer hold.
    EXPECT_EQ(verify(changed), CKR_SIGNATURE_INVALID) << trace.All();
    EXPECT_FALSE(trace.Contains("PKCS7 - Failed to get public key"));
    EXPECT_EQ(verify(message), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(trace.Contains("PKCS7 - Failed to get public key"));
    // This test has no fixture whose TearDown would do it, so the wrapper is released here before
    // other tests use it.
    WrapperPkcs11().Release();
}
