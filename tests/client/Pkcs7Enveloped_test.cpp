// CMS envelopedData made and opened with token keys, over a soft token of
// our module (build/bin/uvnp11.so) holding the recipients of
// make-envelope-token.sh: keys made by OpenSSL with their certificates from
// an OpenSSL test CA.  openssl cms -decrypt opens every message made here
// and openssl cms -encrypt makes every message opened here; libcrypto gives
// the public points.
#include "cardsim/support/SanitizerPreload.h"
#include "client/CWrapperPkcs11.h"
#include "client/CertificateEncryption.h"
#include "client/Pkcs7Enveloped.h"
#include "client/ShowDialogParams.h"
#include "der/x509/CCertificate.h"
#include "platform/support/TestEnvironment.h"
#include "support/GlobalSettings.h"
#include "support/RecordingModule.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// The script that makes the token gets this PIN too, so the tests' logins and the token agree.
constexpr const char* kEnvelopePin = "135790";
constexpr const char* kRsaEncryption = "1.2.840.113549.1.1.1";
constexpr const char* kRsaesOaep = "1.2.840.113549.1.1.7";
// Asks for key agreement with a SHA-256 key derivation. Without a key-encryption OID the choice is
// left to Pkcs7Encrypt, which the transport table pairs with SHA-1.
constexpr const char* kEcdhSha256Kdf = "1.3.132.1.11.1";
constexpr const char* kAes256 = "2.16.840.1.101.3.4.1.42";

// A command without the sanitizer runtime; true when it ended with 0.
bool EnvelopePeer(const std::string& command)
{
    // Output is thrown away, so a failed command shows as false and nothing more. The sanitizer
    // variables are taken out for this command alone; the test process keeps them.
    return std::system(("env -u LD_PRELOAD -u ASAN_OPTIONS " + command + " >/dev/null 2>&1").c_str()) == 0;
}

// A missing file reads as empty, the same as empty content. That is why the tests also check the
// result of the command that should have written it.
Bytes EnvelopeRead(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void EnvelopeWrite(const std::string& path, const Bytes& data)
{
    // The temporary stream closes at the end of the statement, so the data is on disk before the
    // next command reads it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// The i / 251 term keeps the bytes from repeating every 256: data[0] is 0, but data[256] is 1792 +
// 1, which wraps to 1. A lost or swapped block therefore changes the content.
Bytes Pattern(size_t length)
{
    Bytes data(length);
    for (size_t i = 0; i < length; ++i)
        data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return data;
}

// Reads two digits at a time and skips spaces between the pairs, so "30 15" gives 0x30 and 0x15.
// The loop stops when fewer than two characters are left.
Bytes FromHex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size();)
    {
        if (hex[i] == ' ')
        {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

struct EnvelopeRecordDeleter
{
    // Lets unique_ptr release a record through CertificateFree, the counterpart of
    // CertificateCreate.
    void operator()(CCertificate* record) const { CertificateFree(record); }
};
using EnvelopeRecord = std::unique_ptr<CCertificate, EnvelopeRecordDeleter>;

// The one token of the suite, made once.
struct EnvelopeMaterial
{
    ScopedTempFolder folder;
    // Declared after the folder and so destroyed before it: the variables that point into the
    // folder go first.
    ScopedEnvironment environment;
    // The encoded certificates by kind, such as "rsa" or "ec384". Looking up an unknown kind with
    // [] adds an empty value instead of failing.
    std::map<std::string, Bytes> der;
    // Stays false when pkcs11-tool is missing or the token could not be made; the tests are then
    // skipped, not failed.
    bool ready = false;
};
// A pointer, so that the suite's set-up and tear-down decide when the folder and the variables
// come and go.
EnvelopeMaterial* g_envelope = nullptr;

// The token and its files, made once per build of the module in the test
// binary folder (every test runs in a process of its own) and copied into
// the test's folder; the copy's token file is the one the test registers.
bool PrepareMaterial(const std::string& module, const std::string& folder)
{
    // Without the variable the material is made below the test's own folder and is not shared with
    // other processes.
    const char* bin = std::getenv("UVN_TEST_BIN_DIR");
    const std::string shared = std::string(bin ? bin : folder.c_str()) + "/envelope-material";
    // The stamp holds the modification times of the module and the script, so a change to either
    // makes the token anew. It is written last and under "set -e", so a run that broke off leaves
    // no stamp and is repeated. The configuration files and the cache lie beside the shared
    // folder, not in it, so they are not copied along. While the script runs, the token registered
    // is the shared one, not the copy.
    std::ofstream(folder + "/prepare.sh")
        << "set -e\nshared='" << shared << "' module='" << module << "' script='" << CLIENT_SOURCE_DIR
        << "/make-envelope-token.sh'\n"
        << "stamp=$(stat -c %Y \"$module\" \"$script\" | tr '\\n' ' ')\n"
        << "if [ ! -f \"$shared/stamp\" ] || [ \"$(cat \"$shared/stamp\")\" != \"$stamp\" ]; then\n"
        << "  rm -rf \"$shared\" \"$shared.cache\"; mkdir -p \"$shared\"\n"
        << "  printf '[Pkcs11]\\nLibrary=%s\\nWaitForSmartCardService=0\\n[SmartCardReader]\\nDetect=0\\n' "
           "\"$module\" > \"$shared.global\"\n"
        << "  printf '[SoftToken]\\n1=%s/envelope.tkn\\n' \"$shared\" > \"$shared.local\"\n"
        << "  UVN_CONFIG_GLOBAL=\"$shared.global\" uvnconfiglocal=\"$shared.local\" "
           "XDG_CACHE_HOME=\"$shared.cache\" "
           "bash \"$script\" \"$shared\" \"$module\" "
        << kEnvelopePin << " --slot 100\n"
        << "  echo \"$stamp\" > \"$shared/stamp\"\n"
        << "fi\n"
        << "cp \"$shared\"/* '" << folder << "'/\n";
    // pkcs11-tool loads the module of this tree: in an instrumented tree
    // with the sanitizer's runtime first.
    std::string prefix;
    // The variables stand before flock, so bash, the script and the tools it starts inherit them.
    for (const auto& [name, value] : cardsim::test::SanitizerEnvironment())
        prefix += name + "='" + value + "' ";
    // Tests in other processes wait at the lock; once they get it they find the stamp and just
    // copy. The lock file lies beside the shared folder because the script may delete that folder.
    return std::system((prefix + "flock " + shared + ".lock bash " + folder + "/prepare.sh >/dev/null 2>&1")
                           .c_str()) == 0;
}

// The PIN logon the dialogs would install: counts its calls, keeps the
// action asked for and logs the record's slot in with the test PIN.
struct DecryptLogon
{
    int calls = 0;
    uint64_t action = 0;
};
// Global because the logon is installed as a plain function, which has no object to keep its
// counts in.
DecryptLogon g_decryptLogon;

// Returns 1 for a successful logon and 2 for a failure. The slot comes from the caller's record,
// so the test also shows that the right token is asked for.
int DecryptLogonCall(UiWindow, ShowDialogParams* params)
{
    ++g_decryptLogon.calls;
    g_decryptLogon.action = params->action;
    CWrapperPkcs11& p11 = WrapperPkcs11();
    CK_SESSION_HANDLE session = 0;
    if (p11.C_OpenSession(params->slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) !=
        CKR_OK)
        return 2;
    // In PKCS#11 a login holds for the application's sessions on that token, not just for this
    // one. It lasts past the close below as long as the caller still has a session open there.
    const CK_RV rv =
        p11.C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kEnvelopePin)),
                    std::strlen(kEnvelopePin));
    p11.C_CloseSession(session);
    // Being logged in already serves the caller just as well, so it counts as success.
    return rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN ? 1 : 2;
}

} // namespace

// The suite makes the token once, and each test then loads and initialises the module afresh.
// Encrypt and Decrypt wrap the two functions under test and check what they leave in their outputs
// on failure; ExpectNothingLeft afterwards looks for leaks on the token.
class Pkcs7Enveloped : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        g_envelope = new EnvelopeMaterial();
        EnvelopeMaterial& m = *g_envelope;
        // Checked before anything else is written, since the script needs the tool to fill the
        // token.
        if (std::system("command -v pkcs11-tool >/dev/null 2>&1") != 0)
            return;
        const std::string module = std::string(UVN_BIN_DIR) + "/uvnp11.so";
        // Waiting for the smart card service and reader detection are both switched off, so the
        // test needs no card hardware.
        std::ofstream(m.folder / "global.cfg")
            << "[Pkcs11]\nLibrary=" << module << "\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n";
        std::ofstream(m.folder / "local.cfg") << "[SoftToken]\n1=" << (m.folder / "envelope.tkn") << "\n";
        // The variables have to be in place before SetUp initialises the module. The local
        // configuration names the copy of the token in the test's folder, not the shared one.
        m.environment.Set("UVN_CONFIG_GLOBAL", m.folder / "global.cfg");
        m.environment.Set("uvnconfiglocal", m.folder / "local.cfg");
        m.environment.Set("XDG_CACHE_HOME", m.folder / "cache");
        if (!PrepareMaterial(module, m.folder.Path()))
            return;
        // The CA's certificate is read from its PEM file, the recipients' from DER files.
        for (const char* kind : {"rsa", "ec", "ec384", "both", "sign", "nousage", "nokey", "off", "ca"})
            m.der[kind] =
                EnvelopeRead(m.folder / (std::string(kind) + (std::string(kind) == "ca" ? ".pem" : ".der")));
        m.ready = true;
    }
    static void TearDownTestSuite()
    {
        delete g_envelope;
        g_envelope = nullptr;
    }

    void SetUp() override
    {
        // A skipped test has not initialised the module; m_started tells TearDown to leave it
        // alone.
        if (!g_envelope->ready)
            GTEST_SKIP() << "pkcs11-tool missing or the token could not be made";
        ASSERT_EQ(WrapperPkcs11().C_Initialize(nullptr), CKR_OK);
        m_started = true;
        // Clears the count and the action left by an earlier test.
        g_decryptLogon = DecryptLogon{};
        HelperSetPinLogon(&DecryptLogonCall);
    }
    void TearDown() override
    {
        // Done for a skipped test as well, so that no logon stays installed after the test.
        HelperSetPinLogon(nullptr);
        if (m_started)
        {
            // The module is finalised while it is still loaded, and only then released.
            WrapperPkcs11().C_Finalize(nullptr);
            WrapperPkcs11().Release();
        }
    }

    std::string Path(const std::string& name) const { return g_envelope->folder / name; }
    EnvelopeRecord Record(const std::string& kind) const
    {
        // Makes a new record at each call, owned by the caller.
        const Bytes& der = g_envelope->der[kind];
        return EnvelopeRecord(CertificateCreate(der.data(), der.size()));
    }

    // Pkcs7Encrypt to the named recipients; the message, empty on failure.
    Bytes Encrypt(const char* cipher, const char* keyEncryption, std::vector<std::string> kinds,
                  const Bytes& data, bool append = false, CK_RV* result = nullptr)
    {
        // The first vector owns the records and the second lends their pointers to Pkcs7Encrypt,
        // in the same order. Both have to live until the call is over.
        std::vector<EnvelopeRecord> records;
        std::vector<CCertificate*> list;
        for (const std::string& kind : kinds)
        {
            records.push_back(Record(kind));
            list.push_back(records.back().get());
        }
        // Deliberately neither null nor 0: on failure the checks below then prove that
        // Pkcs7Encrypt itself cleared both outputs.
        uint8_t* message = reinterpret_cast<uint8_t*>(1);
        uint64_t length = 1;
        const CK_RV rv = Pkcs7Encrypt(cipher, keyEncryption, append, list.data(), list.size(), data.data(),
                                      data.size(), &message, &length);
        if (result)
            *result = rv;
        Bytes out;
        if (rv == CKR_OK)
            out.assign(message, message + length);
        else
        {
            EXPECT_EQ(message, nullptr);
            EXPECT_EQ(length, 0u);
        }
        // The message is copied into a vector first. On failure the pointer is null, which
        // delete[] accepts.
        delete[] message;
        return out;
    }

    // Pkcs7Decrypt with the PIN (null: the PIN logon) and the given
    // certificate (empty: the recipient is looked up).
    CK_RV Decrypt(const Bytes& message, Bytes* data, const char* pin = kEnvelopePin,
                  const std::string& kind = "")
    {
        // An empty kind gives a null record, which leaves it to Pkcs7Decrypt to look for a
        // recipient on the token.
        EnvelopeRecord given = kind.empty() ? nullptr : Record(kind);
        uint8_t* out = nullptr;
        uint64_t length = 0;
        const CK_RV rv = Pkcs7Decrypt(0, given.get(), pin, message.data(), message.size(), &out, &length);
        // The caller's data is touched on success alone, so after a refusal it still holds what it
        // held before.
        if (rv == CKR_OK)
            data->assign(out, out + length);
        else
            EXPECT_EQ(out, nullptr);
        delete[] out;
        return rv;
    }

    // No session of ours is left open and no session object is left behind.
    void ExpectNothingLeft()
    {
        CWrapperPkcs11& p11 = WrapperPkcs11();
        CK_TOKEN_INFO info{};
        // Slot 100 is where the script made the token. The count is taken before this function
        // opens a session of its own, which would otherwise be counted.
        ASSERT_EQ(p11.C_GetTokenInfo(100, &info), CKR_OK);
        EXPECT_EQ(info.ulSessionCount, 0u);
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(p11.C_OpenSession(100, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
                  CKR_OK);
        // CKA_TOKEN false matches session objects, such as a key imported for wrapping or an
        // unwrapped content key.
        CK_BBOOL no = CK_FALSE;
        CK_ATTRIBUTE match[] = {{CKA_TOKEN, &no, sizeof no}};
        // Room for four is plenty, since a single hit already fails the check.
        CK_OBJECT_HANDLE found[4];
        CK_ULONG count = 0;
        ASSERT_EQ(p11.C_FindObjectsInit(session, match, 1), CKR_OK);
        ASSERT_EQ(p11.C_FindObjects(session, found, 4, &count), CKR_OK);
        p11.C_FindObjectsFinal(session);
        p11.C_CloseSession(session);
        EXPECT_EQ(count, 0u) << "session objects left";
    }

    // Logging out through one session ends the login for the application's other sessions on the
    // token. The result is ignored because there may be no login to end.
    void LogOut()
    {
        CWrapperPkcs11& p11 = WrapperPkcs11();
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(p11.C_OpenSession(100, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
                  CKR_OK);
        p11.C_Logout(session);
        p11.C_CloseSession(session);
    }

    // Collects the messages of the whole test, so a check that a text is absent has to come before
    // the step that may write it.
    TraceCapture m_trace;
    bool m_started = false;
};

namespace
{

// How one recipient kind travels: the key-encryption OID we are given and
// the openssl cms -encrypt options that choose the same.
struct Transport
{
    const char* name;
    const char* recipient;
    // Null leaves the choice of the key-encryption scheme to Pkcs7Encrypt.
    const char* ours;
    // Begins with a space because it is appended directly to the recipient's file name. Empty
    // means openssl's own default.
    const char* opensslOptions;
};

// The RSA recipient appears with both paddings and the EC recipient with both key derivations. The
// second of each pair has to be asked for on both sides.
const Transport kTransports[] = {
    {"RsaPkcs1", "rsa", kRsaEncryption, ""},
    {"RsaOaep", "rsa", kRsaesOaep, " -keyopt rsa_padding_mode:oaep"},
    {"EcStdDhSha1Kdf", "ec", nullptr, ""},
    {"EcSha256Kdf", "ec", kEcdhSha256Kdf, " -keyopt ecdh_kdf_md:sha256"},
};

// One content cipher named twice: by OID for our functions and by option for openssl.
struct Cipher
{
    const char* oid;
    const char* openssl;
};

const Cipher kCiphers[] = {
    {"1.2.840.113549.3.7", "-des3"},
    {"2.16.840.1.101.3.4.1.2", "-aes128"},
    {"2.16.840.1.101.3.4.1.22", "-aes192"},
    {kAes256, "-aes256"},
};

} // namespace

// Compares the encoding with fixed bytes, so a mistake shows even if making and opening a message
// would agree on it. No token is needed.
TEST(Pkcs7EnvelopedCoding, SharedInfoOfEveryKeyWrap)
{
    struct Case
    {
        const char* wrap;
        // The last four bytes are the wrapping key's length in bits, high byte first: 00 00 00 80
        // is 128 and 00 00 01 00 is 256. For AES the outer length 0x15 is 21, made of 13 bytes of
        // algorithm and 8 bytes of length element. 3DES has a longer OID and a NULL, which gives
        // 17 + 8 = 25, or 0x19, and a key of 192 bits.
        const char* hex;
    };
    // SEQUENCE { SEQUENCE { OID [, NULL for 3DES] }, [2] { OCTET STRING bits } }
    const Case cases[] = {
        {"2.16.840.1.101.3.4.1.5", "30 15 30 0B 06 09 60 86 48 01 65 03 04 01 05 A2 06 04 04 00 00 00 80"},
        {"2.16.840.1.101.3.4.1.25", "30 15 30 0B 06 09 60 86 48 01 65 03 04 01 19 A2 06 04 04 00 00 00 C0"},
        {"2.16.840.1.101.3.4.1.45", "30 15 30 0B 06 09 60 86 48 01 65 03 04 01 2D A2 06 04 04 00 00 01 00"},
        {"1.2.840.113549.1.9.16.3.6",
         "30 19 30 0F 06 0B 2A 86 48 86 F7 0D 01 09 10 03 06 05 00 A2 06 04 04 00 00 00 C0"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.wrap);
        uint8_t info[kPkcs7SharedInfoRoom];
        // Room on the way in and bytes used on the way out, so it is set again for each wrap.
        uint64_t length = sizeof info;
        ASSERT_EQ(Pkcs7EncodeSharedInfo(c.wrap, info, &length), CKR_OK);
        EXPECT_EQ(Bytes(info, info + length), FromHex(c.hex));
    }
    uint8_t info[kPkcs7SharedInfoRoom];
    uint64_t length = sizeof info;
    // This OID is a content cipher, AES-128 in CBC mode, and not a key wrap, so it is refused.
    EXPECT_EQ(Pkcs7EncodeSharedInfo("2.16.840.1.101.3.4.1.2", info, &length), CKR_FUNCTION_FAILED);

    // The wrap of each content cipher; RC4, RC2 and DES have none.
    EXPECT_STREQ(Pkcs7WrapAlgorithmForCipher("1.2.840.113549.3.7"), "1.2.840.113549.1.9.16.3.6");
    // For AES the wrap has the same key size as the content cipher: 128, 192 and 256 bits lead to
    // the wrap OIDs ending in 5, 25 and 45.
    EXPECT_STREQ(Pkcs7WrapAlgorithmForCipher("2.16.840.1.101.3.4.1.2"), "2.16.840.1.101.3.4.1.5");
    EXPECT_STREQ(Pkcs7WrapAlgorithmForCipher("2.16.840.1.101.3.4.1.22"), "2.16.840.1.101.3.4.1.25");
    EXPECT_STREQ(Pkcs7WrapAlgorithmForCipher(kAes256), "2.16.840.1.101.3.4.1.45");
    for (const char* none : {"1.2.840.113549.3.4", "1.2.840.113549.3.2", "1.3.14.3.2.7"})
        EXPECT_EQ(Pkcs7WrapAlgorithmForCipher(none), nullptr) << none;
}

TEST_F(Pkcs7Enveloped, PublicDataIsThePointOfTheCertificate)
{
    for (const char* kind : {"ec", "ec384"})
    {
        SCOPED_TRACE(kind);
        // libcrypto's uncompressed point, 04 || X || Y.
        FILE* file = std::fopen(Path(std::string(kind) + ".pem").c_str(), "r");
        ASSERT_NE(file, nullptr);
        X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
        std::fclose(file);
        ASSERT_NE(certificate, nullptr);
        // Large enough for the P-384 point, which takes 1 + 48 + 48 = 97 bytes.
        uint8_t point[200];
        size_t pointLength = 0;
        ASSERT_EQ(EVP_PKEY_get_octet_string_param(X509_get0_pubkey(certificate), "encoded-pub-key", point,
                                                  sizeof point, &pointLength),
                  1);
        // The point has been copied out by now, so the certificate can go.
        X509_free(certificate);
        std::vector<uint8_t> data;
        EnvelopeRecord record = Record(kind);
        ASSERT_EQ(Pkcs7EncodePublicData(record.get(), &data), CKR_OK);
        // The public data is X and Y without the leading 04, so the point's 65 bytes become 64 and
        // its 97 bytes become 96.
        EXPECT_EQ(data, Bytes(point + 1, point + pointLength));
        EXPECT_EQ(data.size(), std::string(kind) == "ec" ? 64u : 96u);
    }
    std::vector<uint8_t> data;
    // An RSA key has no point to encode, so the function has to fail.
    EnvelopeRecord rsa = Record("rsa");
    EXPECT_EQ(Pkcs7EncodePublicData(rsa.get(), &data), CKR_FUNCTION_FAILED);
}

TEST_F(Pkcs7Enveloped, EveryCipherAndTransportOpensWithOpensslBothWays)
{
    // 1000 is 125 blocks of 8, so 3DES adds a whole block of padding, while AES fills up its last
    // half block of 16 with 8 bytes.
    const Bytes data = Pattern(1000);
    EnvelopeWrite(Path("data.bin"), data);
    // Four ciphers by four transports, each made here and opened by openssl, then the other way
    // round.
    for (const Cipher& cipher : kCiphers)
        for (const Transport& transport : kTransports)
        {
            SCOPED_TRACE(std::string(cipher.openssl) + " " + transport.name);
            const std::string recipient = Path(transport.recipient);
            // Ours, opened by openssl.
            const Bytes message = Encrypt(cipher.oid, transport.ours, {transport.recipient}, data);
            // An ASSERT, because the steps after it have nothing to work on without a message.
            ASSERT_FALSE(message.empty()) << m_trace.All();
            EnvelopeWrite(Path("ours.der"), message);
            EXPECT_TRUE(EnvelopePeer("openssl cms -decrypt -binary -inform DER -in " + Path("ours.der") +
                                     " -inkey " + recipient + ".key -recip " + recipient + ".pem -out " +
                                     Path("opened.bin")));
            EXPECT_EQ(EnvelopeRead(Path("opened.bin")), data);
            // Checked after each direction, so a leak is reported for the call that caused it.
            ExpectNothingLeft();
            // openssl's, opened here.
            ASSERT_TRUE(EnvelopePeer("openssl cms -encrypt -binary " + std::string(cipher.openssl) + " -in " +
                                     Path("data.bin") + " -recip " + recipient + ".pem" +
                                     transport.opensslOptions + " -outform DER -out " + Path("theirs.der")));
            Bytes opened;
            // No certificate is given here, so this also tests that the recipient is found on the
            // token by the message's issuer and serial.
            EXPECT_EQ(Decrypt(EnvelopeRead(Path("theirs.der")), &opened), CKR_OK) << m_trace.All();
            EXPECT_EQ(opened, data);
            ExpectNothingLeft();
        }
}

TEST_F(Pkcs7Enveloped, LongAndEmptyContentGoesInPieces)
{
    // An empty content still makes one block of padding. 65536 and 200000 are multiples of 16 and
    // also get a whole extra block, whereas 1 byte is padded with 15.
    for (size_t length : {size_t{0}, size_t{1}, size_t{65536}, size_t{200000}})
        for (const char* kind : {"rsa", "ec"})
        {
            SCOPED_TRACE(std::to_string(length) + " " + kind);
            const Bytes data = Pattern(length);
            EnvelopeWrite(Path("data.bin"), data);
            const Bytes message = Encrypt(kAes256, nullptr, {kind}, data);
            ASSERT_FALSE(message.empty()) << m_trace.All();
            EnvelopeWrite(Path("ours.der"), message);
            const std::string recipient = Path(kind);
            EXPECT_TRUE(EnvelopePeer("openssl cms -decrypt -binary -inform DER -in " + Path("ours.der") +
                                     " -inkey " + recipient + ".key -recip " + recipient + ".pem -out " +
                                     Path("opened.bin")));
            EXPECT_EQ(EnvelopeRead(Path("opened.bin")), data);
            ASSERT_TRUE(EnvelopePeer("openssl cms -encrypt -binary -aes256 -in " + Path("data.bin") +
                                     " -recip " + recipient + ".pem -outform DER -out " +
                                     Path("theirs.der")));
            // Starts with one byte, so that for length 0 the comparison proves the result was
            // really assigned.
            Bytes opened{1};
            EXPECT_EQ(Decrypt(EnvelopeRead(Path("theirs.der")), &opened), CKR_OK) << m_trace.All();
            EXPECT_EQ(opened, data);
        }
}

// Both keyEncipherment and keyAgreement on an EC key: key agreement, the
// only way an EC key can take a content key.
TEST_F(Pkcs7Enveloped, AnEcKeyWithBothUsagesAgreesOnTheKey)
{
    const Bytes data = Pattern(100);
    // The message mixes both recipient types: key agreement for the EC key and key transport for
    // the RSA key.
    const Bytes message = Encrypt(kAes256, nullptr, {"both", "rsa"}, data);
    ASSERT_FALSE(message.empty()) << m_trace.All();
    EnvelopeWrite(Path("both.der"), message);
    EXPECT_TRUE(EnvelopePeer("openssl cms -decrypt -binary -inform DER -in " + Path("both.der") + " -inkey " +
                             Path("both.key") + " -recip " + Path("both.pem") + " -out " +
                             Path("opened.bin")));
    EXPECT_EQ(EnvelopeRead(Path("opened.bin")), data);
    Bytes opened;
    // Naming the certificate makes the EC recipient open the message; the RSA key is on the token
    // too and could otherwise do it.
    EXPECT_EQ(Decrypt(message, &opened, kEnvelopePin, "both"), CKR_OK) << m_trace.All();
    EXPECT_EQ(opened, data);
}

// One unfit recipient refuses the whole message, even when the one before it was accepted. The
// result code is the same in each case, so the trace texts tell the reasons apart.
TEST_F(Pkcs7Enveloped, EncryptRefusalsGiveNoMessage)
{
    struct Case
    {
        const char* name;
        const char* cipher;
        std::vector<std::string> recipients;
        std::vector<std::string> traces;
    };
    // Recipients are numbered from 0: with "rsa" accepted first, the unfit second one is reported
    // as recipient 1. RC4, RC2 and DES fail for EC because there is no key wrap to go with them.
    const Case cases[] = {
        {"no recipient", kAes256, {}, {"Pkcs7 - No recipient certificate specified"}},
        {"neither usage",
         kAes256,
         {"rsa", "sign"},
         {"Pkcs7 - Bad key usage (not key enchiperment/derive)", "Pkcs7 - Failed to append recipient 1"}},
        {"no key usage", kAes256, {"rsa", "nousage"}, {"Pkcs7 - Failed to append recipient 1"}},
        {"EC with RC4", "1.2.840.113549.3.4", {"ec"}, {"Pkcs7 - Bad key type (only 3DES and AES supported)"}},
        {"EC with RC2",
         "1.2.840.113549.3.2",
         {"rsa", "ec"},
         {"Pkcs7 - Bad key type (only 3DES and AES supported)"}},
        {"EC with DES", "1.3.14.3.2.7", {"ec"}, {"Pkcs7 - Bad key type (only 3DES and AES supported)"}},
        {"unknown cipher", "1.2.3.4", {"rsa"}, {"Pkcs7 - Failed to get encrypt mechanism info"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A capture per case, so that the texts of an earlier case do not count.
        TraceCapture trace;
        CK_RV rv = CKR_OK;
        EXPECT_TRUE(Encrypt(c.cipher, nullptr, c.recipients, Pattern(10), false, &rv).empty());
        EXPECT_EQ(rv, CKR_FUNCTION_FAILED);
        for (const std::string& text : c.traces)
            EXPECT_TRUE(trace.Contains(text)) << text << "\n" << trace.All();
        // In the cases that start with "rsa", work for that recipient may already have begun, and
        // the refusal has to clear it away as well.
        ExpectNothingLeft();
    }
}

TEST_F(Pkcs7Enveloped, AppendedCertificatesFollowAndNameRecipientsOnNoToken)
{
    const Bytes data = Pattern(300);
    // "off" is on no token: its key is made a session object for the
    // wrapping, as for every recipient.
    const Bytes message = Encrypt(kAes256, nullptr, {"rsa", "off", "ec"}, data, true);
    ASSERT_FALSE(message.empty()) << m_trace.All();
    const Bytes& rsa = g_envelope->der["rsa"];
    const Bytes& off = g_envelope->der["off"];
    const Bytes& ec = g_envelope->der["ec"];
    // Guards the subtraction below, which would wrap around in size_t if the message were shorter
    // than the three certificates.
    ASSERT_GT(message.size(), rsa.size() + off.size() + ec.size());
    // The appended certificates follow the message as plain DER in recipient order. What remains
    // after taking off their lengths is the message itself.
    const size_t own = message.size() - rsa.size() - off.size() - ec.size();
    Bytes tail(message.begin() + static_cast<ptrdiff_t>(own), message.end());
    Bytes expected = rsa;
    expected.insert(expected.end(), off.begin(), off.end());
    expected.insert(expected.end(), ec.begin(), ec.end());
    EXPECT_EQ(tail, expected);
    // The message alone is what openssl reads.
    EnvelopeWrite(Path("own.der"), Bytes(message.begin(), message.begin() + static_cast<ptrdiff_t>(own)));
    // The private key of "off" is known to openssl alone, so this proves that a recipient on no
    // token was really given the content key.
    EXPECT_TRUE(EnvelopePeer("openssl cms -decrypt -binary -inform DER -in " + Path("own.der") + " -inkey " +
                             Path("off.key") + " -recip " + Path("off.pem") + " -out " + Path("opened.bin")));
    EXPECT_EQ(EnvelopeRead(Path("opened.bin")), data);
    // And opened here with the message and its tail.
    Bytes opened;
    // The whole buffer goes in, so the decoder has to stop at the message's own end and not
    // stumble over the certificates behind it.
    EXPECT_EQ(Decrypt(message, &opened), CKR_OK) << m_trace.All();
    EXPECT_EQ(opened, data);

    // The list: the two on the token found there, the other one appended.
    CCertificate* list[kPkcs7MaxListed] = {};
    // Entries beyond the recipients stay null, which is why the loops below test each record.
    ASSERT_EQ(Pkcs7ListRecipients(message.data(), message.size(), list), CKR_OK);
    std::vector<Bytes> listed;
    for (CCertificate* record : list)
    {
        const uint8_t* der = nullptr;
        uint64_t length = 0;
        // The encoding is copied into the vector before the record is freed.
        if (record && record->GetEncoding(&der, &length))
            listed.emplace_back(der, der + length);
        CertificateFree(record);
    }
    // The order is that of the recipients; the appended certificate takes its place in the middle
    // and is not put last.
    EXPECT_EQ(listed, (std::vector<Bytes>{rsa, off, ec}));
    EXPECT_TRUE(m_trace.Contains("Pkcs7 - Recipient certificate 0 found"));
    EXPECT_TRUE(m_trace.Contains("Pkcs7 - Recipient certificate 1 NOT found (appended)"));
    EXPECT_TRUE(m_trace.Contains("Pkcs7 - Found appended certificate"));
    // Without the tail "off" is not listed.
    CCertificate* shortList[kPkcs7MaxListed] = {};
    // The shorter length hides the appended certificates from the function although the buffer
    // still holds them.
    ASSERT_EQ(Pkcs7ListRecipients(message.data(), own, shortList), CKR_OK);
    size_t count = 0;
    for (CCertificate* record : shortList)
    {
        count += record ? 1 : 0;
        CertificateFree(record);
    }
    EXPECT_EQ(count, 2u);
    EXPECT_TRUE(m_trace.Contains("Pkcs7 - Recipient certificate 1 NOT found"));
    // Only key-transport recipients count.
    EXPECT_EQ(Pkcs7CountTokenCertificates(message.data(), message.size()), 1u);

    // The text: each entry followed by ';', Base64 or percent-encoded.
    char* base64 = Pkcs7GetCertificateList(message.data(), message.size(), true);
    ASSERT_NE(base64, nullptr);
    const std::string text = base64;
    std::free(base64);
    // Three certificates give three separators, as the last entry is followed by one too.
    ASSERT_EQ(std::count(text.begin(), text.end(), ';'), 3);
    EXPECT_EQ(text.back(), ';');
    const std::string first = text.substr(0, text.find(';'));
    // Base64 text is longer than what it decodes to, so its own length is room enough.
    Bytes decoded(first.size());
    const int n = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(first.data()),
                                  static_cast<int>(first.size()));
    ASSERT_GT(n, 0);
    // EVP_DecodeBlock counts the padding as decoded bytes: "QQ==" gives 3 although it holds one
    // byte. The '=' signs among the last two characters are therefore taken off.
    decoded.resize(static_cast<size_t>(n) - std::count(first.end() - 2, first.end(), '='));
    EXPECT_EQ(decoded, rsa);
    char* percent = Pkcs7GetCertificateList(message.data(), message.size(), false);
    ASSERT_NE(percent, nullptr);
    const std::string escaped = percent;
    std::free(percent);
    // Letters, digits and '_' may stand for themselves; other bytes have to come as '%' and two
    // hex digits. A ';' in the text is thus a separator and not part of a certificate.
    EXPECT_EQ(escaped.find_first_not_of("%0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_;"),
              std::string::npos);
    Bytes unescaped;
    // Decodes the first entry alone, up to its separator.
    for (size_t i = 0; i < escaped.size() && escaped[i] != ';'; ++i)
    {
        if (escaped[i] == '%')
        {
            unescaped.push_back(static_cast<uint8_t>(std::stoi(escaped.substr(i + 1, 2), nullptr, 16)));
            // Together with the loop's own step this passes the three characters of an escape such
            // as "%30".
            i += 2;
        }
        else
            unescaped.push_back(static_cast<uint8_t>(escaped[i]));
    }
    EXPECT_EQ(unescaped, rsa);
}

TEST_F(Pkcs7Enveloped, DecryptRefusals)
{
    // A message that does not decode.
    const Bytes junk = Pattern(50);
    Bytes opened;
    // The pattern starts with 00 07, which is no SEQUENCE. A message that cannot be read has its
    // own result code, apart from the general failure of the cases below.
    EXPECT_EQ(Decrypt(junk, &opened), CKR_ENCRYPTED_DATA_INVALID);
    EXPECT_TRUE(m_trace.Contains("Pkcs7 - Failed to decode"));
    EXPECT_EQ(Pkcs7CountTokenCertificates(junk.data(), junk.size()), 0u);

    const Bytes data = Pattern(64);
    EnvelopeWrite(Path("data.bin"), data);
    const Bytes message = Encrypt(kAes256, nullptr, {"rsa"}, data);
    ASSERT_FALSE(message.empty());
    // A given certificate that names no recipient.
    EXPECT_EQ(Decrypt(message, &opened, kEnvelopePin, "ec"), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(m_trace.Contains("Pkcs7 - Failed to find specified decrypt certificate"));
    // No recipient whose certificate anybody holds.
    ASSERT_TRUE(EnvelopePeer("openssl cms -encrypt -binary -aes256 -in " + Path("data.bin") + " -recip " +
                             Path("off.pem") + " -outform DER -out " + Path("off.der")));
    EXPECT_EQ(Decrypt(EnvelopeRead(Path("off.der")), &opened), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(m_trace.Contains("Pkcs7 - Failed to find decrypt certificate"));
    // A key-agreement recipient whose private key the token does not hold,
    // even after the login.
    ASSERT_TRUE(EnvelopePeer("openssl cms -encrypt -binary -aes256 -in " + Path("data.bin") + " -recip " +
                             Path("nokey.pem") + " -outform DER -out " + Path("nokey.der")));
    // The certificate for this recipient is found, so the refusal comes at a later step than for
    // "off" and leaves a different message.
    EXPECT_EQ(Decrypt(EnvelopeRead(Path("nokey.der")), &opened), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(m_trace.Contains("Pkcs7 - Failed to find private key"));
    // A transported key of another length than the cipher's (an AES-128
    // message relabelled AES-256) is refused, not taken short.
    ASSERT_TRUE(EnvelopePeer("openssl cms -encrypt -binary -aes128 -in " + Path("data.bin") + " -recip " +
                             Path("rsa.pem") + " -outform DER -out " + Path("aes128.der")));
    Bytes relabelled = EnvelopeRead(Path("aes128.der"));
    // The encoded OID of AES-128 in CBC mode, 11 bytes with tag and length. Changing its last byte
    // from 02 to 2A makes it AES-256; since no length changes, the message still decodes. The
    // transported key then has 16 bytes where 32 are needed.
    const Bytes aes128 = FromHex("06 09 60 86 48 01 65 03 04 01 02");
    auto at = std::search(relabelled.begin(), relabelled.end(), aes128.begin(), aes128.end());
    ASSERT_NE(at, relabelled.end());
    *(at + 10) = 0x2A;
    EXPECT_EQ(Decrypt(relabelled, &opened), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(m_trace.Contains("Pkcs7 - Failed to get key value"));
    // Covers the refusals above together, including the last one, which had already got as far as
    // the content key.
    ExpectNothingLeft();
}

TEST_F(Pkcs7Enveloped, AHiddenKeyAsksThePinLogonToDecrypt)
{
    const Bytes data = Pattern(64);
    for (const char* kind : {"rsa", "ec"})
    {
        SCOPED_TRACE(kind);
        const Bytes message = Encrypt(kAes256, nullptr, {kind}, data);
        ASSERT_FALSE(message.empty());
        // A login left over from an earlier step would make the private key visible, and the logon
        // would not be asked for.
        LogOut();
        g_decryptLogon = DecryptLogon{};
        Bytes opened;
        // A null PIN is what sends Pkcs7Decrypt to the installed logon.
        EXPECT_EQ(Decrypt(message, &opened, nullptr), CKR_OK) << m_trace.All();
        EXPECT_EQ(opened, data);
        // Exactly one call: the user must not be asked twice for one message.
        EXPECT_EQ(g_decryptLogon.calls, 1);
        EXPECT_EQ(g_decryptLogon.action, uint64_t{SHOW_DIALOG_ACTION_DECRYPT});
        ExpectNothingLeft();
    }
}

// The certificates of a signedData are listed, at most 128 of them.
TEST_F(Pkcs7Enveloped, AListStopsAt128Certificates)
{
    // 130 certificates of one key with their own serials (libcrypto signs
    // them with the CA's key), and the signer's.
    FILE* file = std::fopen(Path("rsa.pem").c_str(), "r");
    ASSERT_NE(file, nullptr);
    X509* model = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    file = std::fopen(Path("ca.key").c_str(), "r");
    ASSERT_NE(file, nullptr);
    EVP_PKEY* caKey = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    // Both are needed in the loop below; this check spares it a null certificate or key.
    ASSERT_TRUE(model && caKey);
    file = std::fopen(Path("bundle.pem").c_str(), "w");
    ASSERT_NE(file, nullptr);
    // With the signer there are 131 certificates, three more than the list takes.
    for (long serial = 1; serial <= 130; ++serial)
    {
        X509* copy = X509_dup(model);
        ASN1_INTEGER_set(X509_get_serialNumber(copy), serial);
        // The serial is part of the signed data, so each copy is signed again after the change.
        ASSERT_GT(X509_sign(copy, caKey, EVP_sha256()), 0);
        PEM_write_X509(file, copy);
        X509_free(copy);
    }
    // Closing the file writes out the rest of the bundle before openssl reads it.
    std::fclose(file);
    X509_free(model);
    EVP_PKEY_free(caKey);
    std::ofstream(Path("short.txt")) << "signed";
    ASSERT_TRUE(EnvelopePeer("openssl cms -sign -binary -nodetach -in " + Path("short.txt") + " -signer " +
                             Path("rsa.pem") + " -inkey " + Path("rsa.key") + " -certfile " +
                             Path("bundle.pem") + " -outform DER -out " + Path("bundle.p7")));
    const Bytes message = EnvelopeRead(Path("bundle.p7"));
    CCertificate* list[kPkcs7MaxListed] = {};
    // Here the input is signedData, so the list holds the certificates the message carries and not
    // recipients. Having too many is no error.
    ASSERT_EQ(Pkcs7ListRecipients(message.data(), message.size(), list), CKR_OK) << m_trace.All();
    size_t count = 0;
    for (CCertificate* record : list)
    {
        count += record ? 1 : 0;
        CertificateFree(record);
    }
    EXPECT_EQ(count, 128u);
    // The signer is on the token, the others are not.
    EXPECT_EQ(Pkcs7CountTokenCertificates(message.data(), message.size()), 1u);
    EXPECT_TRUE(m_trace.Contains("Pkcs7 - Signature certificate 2 NOT found"));
}

// The serial element is read with a one-byte length: a serial of 128 bytes
// or more never matches, though its contents are the recipient's.
TEST_F(Pkcs7Enveloped, SerialsWithALongLengthDoNotMatch)
{
    // 7F and 127 times A5 make 128 bytes. The first byte is below 0x80, so DER puts no extra zero
    // in front and the length stays exactly 128.
    std::string serial = "0x7F";
    for (int i = 0; i < 127; ++i)
        serial += "A5";
    ASSERT_TRUE(EnvelopePeer("openssl x509 -req -in " + Path("rsa.csr") + " -CA " + Path("ca.pem") +
                             " -CAkey " + Path("ca.key") + " -set_serial " + serial +
                             " -days 2 -outform DER -out " + Path("long.der")));
    const Bytes der = EnvelopeRead(Path("long.der"));
    EnvelopeRecord record(CertificateCreate(der.data(), der.size()));
    ASSERT_TRUE(record);
    const DerValue& element = record->cert.SerialNumber();
    // The tag takes one byte and the length two, 81 80, since 128 no longer fits the one-byte
    // form. With the contents that is 131 bytes.
    ASSERT_EQ(element.length, 2u + 1 + 128);
    // Skips the three bytes of tag and length, which leaves the serial's contents as a recipient
    // entry would give them.
    const DerValue contents{element.data + 3, 128};
    EXPECT_FALSE(Pkcs7SameIssuerSerial(record.get(), record->cert.Issuer(), contents));
    // A short serial matches its contents.
    EnvelopeRecord rsa = Record("rsa");
    // A short serial has one byte of tag and one of length, so its contents start at 2.
    const DerValue& short_ = rsa->cert.SerialNumber();
    EXPECT_TRUE(
        Pkcs7SameIssuerSerial(rsa.get(), rsa->cert.Issuer(), DerValue{short_.data + 2, short_.length - 2}));
}

// A given certificate that names no recipient is refused before any token
// call: the client bound to the recording library sees none.
TEST(Pkcs7EnvelopedWithoutToken, AnUnnamedCertificateMakesNoTokenCall)
{
    ScopedTempFolder folder;
    ScopedEnvironment environment;
    if (!EnvelopePeer("openssl version"))
        GTEST_SKIP() << "openssl missing";
    // The message is encrypted for A, while the certificate given to Pkcs7Decrypt further down is
    // B's.
    ASSERT_TRUE(EnvelopePeer("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + (folder / "a.key") +
                             " -subj /CN=A -days 2 -out " + (folder / "a.pem")));
    ASSERT_TRUE(EnvelopePeer("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + (folder / "b.key") +
                             " -subj /CN=B -days 2 -outform DER -out " + (folder / "b.der")));
    std::ofstream(folder / "d.txt") << "content";
    ASSERT_TRUE(EnvelopePeer("openssl cms -encrypt -binary -aes256 -in " + (folder / "d.txt") + " -recip " +
                             (folder / "a.pem") + " -outform DER -out " + (folder / "m.der")));
    GlobalSettings settings;
    settings.Install();
    // Has to be set before C_Initialize, so that the client is bound to the recording library.
    settings["Pkcs11/Library"] = RecordingLibrary();
    ASSERT_EQ(WrapperPkcs11().C_Initialize(nullptr), CKR_OK);
    RecordedCall before, after;
    // Read after C_Initialize, so the calls made by starting up are already in the first count.
    ASSERT_TRUE(ReadRecord(RecordingLibrary(), before));
    const Bytes message = EnvelopeRead(folder / "m.der");
    const Bytes other = EnvelopeRead(folder / "b.der");
    EnvelopeRecord given(CertificateCreate(other.data(), other.size()));
    uint8_t* out = nullptr;
    uint64_t length = 0;
    TraceCapture trace;
    EXPECT_EQ(Pkcs7Decrypt(0, given.get(), kEnvelopePin, message.data(), message.size(), &out, &length),
              CKR_FUNCTION_FAILED);
    EXPECT_EQ(out, nullptr);
    ASSERT_TRUE(ReadRecord(RecordingLibrary(), after));
    // Equal counts mean that not even a session was opened, although a PIN was given.
    EXPECT_EQ(after.calls, before.calls);
    EXPECT_TRUE(trace.Contains("Pkcs7 - Failed to find specified decrypt certificate"));
    WrapperPkcs11().C_Finalize(nullptr);
    WrapperPkcs11().Release();
}

TEST_F(Pkcs7Enveloped, CertificateEncryptMakesWhatOpensslReads)
{
    const Bytes data = Pattern(5000);
    EnvelopeRecord rsa = Record("rsa");
    EnvelopeRecord ec = Record("ec");
    // One message for two recipients of different types. The loop below opens it with each private
    // key in turn, so both entries are shown to carry the content key.
    CCertificate* recipients[] = {rsa.get(), ec.get()};
    uint8_t* message = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(CertificateEncrypt(kAes256, data.data(), data.size(), recipients, 2, nullptr, false, &message,
                                 &length),
              CKR_OK)
        << m_trace.All();
    EnvelopeWrite(Path("certificate.der"), Bytes(message, message + length));
    delete[] message;
    for (const char* kind : {"rsa", "ec"})
    {
        EXPECT_TRUE(EnvelopePeer("openssl cms -decrypt -binary -inform DER -in " + Path("certificate.der") +
                                 " -inkey " + Path(std::string(kind) + ".key") + " -recip " +
                                 Path(std::string(kind) + ".pem") + " -out " + Path("opened.bin")))
            << kind;
        EXPECT_EQ(EnvelopeRead(Path("opened.bin")), data) << kind;
    }
    // A failure of the built-in path is the result.
    EXPECT_EQ(CertificateEncrypt(kAes256, data.data(), data.size(), recipients, 0, nullptr, false, &message,
                                 &length),
              CKR_FUNCTION_FAILED);
    // The pointer still held the address freed above, so this shows that the failing call set it
    // to null itself.
    EXPECT_EQ(message, nullptr);
    // The number in the message is the result code; CKR_FUNCTION_FAILED is 6.
    EXPECT_TRUE(m_trace.Contains("Certificate - Failed to internally encrypt message (6)"));
    EXPECT_TRUE(m_trace.Contains("Certificate - Failed to encrypt message (6)"));
}

TEST_F(Pkcs7Enveloped, DecryptDataNeedsRoomAndKeepsPinErrors)
{
    const Bytes data = Pattern(3000);
    EnvelopeWrite(Path("data.bin"), data);
    ASSERT_TRUE(EnvelopePeer("openssl cms -encrypt -binary -aes256 -in " + Path("data.bin") + " -recip " +
                             Path("ec.pem") + " -outform DER -out " + Path("ec.p7m")));
    const Bytes message = EnvelopeRead(Path("ec.p7m"));
    // A wrong PIN: 0xA0 as it came, though the fallback flag is set.
    Bytes output(message.size(), 0xEE);
    uint64_t length = output.size();
    EXPECT_EQ(DecryptData(nullptr, nullptr, "999999", 0x101, message.data(), message.size(), output.data(),
                          &length),
              CKR_PIN_INCORRECT);
    // 160 is 0xA0, the code of CKR_PIN_INCORRECT.
    EXPECT_TRUE(m_trace.Contains("Certificate - Failed to internally decrypt message (160)"));
    // The second message would mean that the fallback had been tried and had failed too.
    EXPECT_FALSE(m_trace.Contains("Certificate - Failed to decrypt message"));
    // One byte short of the message: refused, nothing written.
    length = message.size() - 1;
    EXPECT_EQ(DecryptData(nullptr, nullptr, kEnvelopePin, 0, message.data(), message.size(), output.data(),
                          &length),
              CKR_BUFFER_TOO_SMALL);
    // The filler is intact over the whole buffer, so the wrong PIN before wrote nothing either.
    EXPECT_EQ(output, Bytes(message.size(), 0xEE));
    // The length is both room and result, so it is set again after each call.
    length = output.size();
    EXPECT_EQ(DecryptData(nullptr, nullptr, kEnvelopePin, 0, message.data(), message.size(), output.data(),
                          &length),
              CKR_OK)
        << m_trace.All();
    EXPECT_EQ(Bytes(output.begin(), output.begin() + static_cast<ptrdiff_t>(length)), data);
    EXPECT_TRUE(m_trace.Contains("Certificate - DecryptData ... (0)"));

    // A message cut short is no message.
    uint8_t* content = nullptr;
    uint64_t contentLength = 0;
    EXPECT_EQ(CertificateDecrypt(nullptr, nullptr, kEnvelopePin, false, message.data(), message.size() - 1,
                                 &content, &contentLength),
              CKR_FUNCTION_FAILED);
    EXPECT_EQ(content, nullptr);
    // Another error goes to the fallback when the flag asks for it, or
    // when a recipient is known; here neither is.
    ASSERT_TRUE(EnvelopePeer("openssl cms -encrypt -binary -aes256 -in " + Path("data.bin") + " -recip " +
                             Path("off.pem") + " -outform DER -out " + Path("off.p7m")));
    const Bytes off = EnvelopeRead(Path("off.p7m"));
    EXPECT_EQ(CertificateDecrypt(nullptr, nullptr, kEnvelopePin, false, off.data(), off.size(), &content,
                                 &contentLength),
              CKR_FUNCTION_FAILED);
    // Has to stand before the next call, which writes this very text into the same capture.
    EXPECT_FALSE(m_trace.Contains("Certificate - Failed to decrypt message (6)"));
    // The same call with the flag set. It fails with the same code, and the extra message is the
    // sign that the fallback was tried.
    EXPECT_EQ(CertificateDecrypt(nullptr, nullptr, kEnvelopePin, true, off.data(), off.size(), &content,
                                 &contentLength),
              CKR_FUNCTION_FAILED);
    EXPECT_TRUE(m_trace.Contains("Certificate - Failed to decrypt message (6)"));
    ExpectNothingLeft();
}
