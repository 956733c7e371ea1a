// The certificate list and lookups over two modules: a soft token of ours
// (build/bin/uvnp11.so) and softhsm2, each holding the objects of
// make-cert-token.sh (two key pairs made by pkcs11-tool, their certificates
// from an OpenSSL CA, the CA certificate).  The certificate files and
// libcrypto's reading of them are the oracles.
#include "cardsim/support/SanitizerPreload.h"
#include "client/CWrapperPkcs11.h"
#include "client/CertificateEntries.h"
#include "client/CertificateIds.h"
#include "client/CertificateLists.h"
#include "client/CertificateLookup.h"
#include "client/PublicKeys.h"
#include "client/SlotHelpers.h"
#include "client/support/Softhsm.h"
#include "der/x509/CCertificate.h"
#include "platform/support/TestEnvironment.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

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

// A command with the sanitizer runtime a built module needs; true when it
// ended with 0.
bool Shell(const std::string& command)
{
    // The variables are written as name='value' words in front of the command, so the shell sets
    // them for that command alone and the test process keeps its own environment. A value must not
    // hold a single quote.
    std::string prefix;
    for (const auto& [name, value] : cardsim::test::SanitizerEnvironment())
        prefix += name + "='" + value + "' ";
    return std::system((prefix + command + " >/dev/null 2>&1").c_str()) == 0;
}

// A command without the sanitizer runtime; true when it ended with 0.
bool Peer(const std::string& command)
{
    // Removing the two variables through env affects the child only. Everything else is inherited,
    // including the configuration paths that SetUp has put into the environment.
    return std::system(("env -u LD_PRELOAD -u ASAN_OPTIONS " + command + " >/dev/null 2>&1").c_str()) == 0;
}

Bytes ReadFile(const std::filesystem::path& path)
{
    // A file that cannot be opened yields an empty vector and no error, so a missing certificate
    // shows up later as a failed comparison.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What libcrypto reads of a certificate.
struct Oracle
{
    explicit Oracle(const Bytes& der)
    {
        // d2i_X509 moves the pointer it is given past what it read, hence the separate variable.
        // On a parse failure cert is null, and the methods below then return empty bytes. The
        // object owns cert and frees it in the destructor, so an Oracle must not be copied.
        const unsigned char* p = der.data();
        cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    }
    ~Oracle() { X509_free(cert); }
    Bytes Modulus() const
    {
        BIGNUM* n = nullptr;
        Bytes out;
        // With n null, OpenSSL allocates the number and the caller frees it. A key without an RSA
        // modulus, such as an EC key, makes the call fail and leaves the result empty. The bytes
        // are big-endian without leading zeros, the form PKCS#11 uses for CKA_MODULUS.
        if (cert && EVP_PKEY_get_bn_param(X509_get0_pubkey(cert), OSSL_PKEY_PARAM_RSA_N, &n))
        {
            out.resize(BN_num_bytes(n));
            BN_bn2bin(n, out.data());
        }
        BN_free(n);
        return out;
    }
    Bytes PublicKeyInfo() const
    {
        unsigned char* out = nullptr;
        // A null out makes OpenSSL allocate the buffer, which is copied and then released with
        // OPENSSL_free. The result is the whole DER SubjectPublicKeyInfo, algorithm included, not
        // just the key bits.
        const int n = cert ? i2d_PUBKEY(X509_get0_pubkey(cert), &out) : -1;
        Bytes info;
        if (n > 0)
            info.assign(out, out + n);
        OPENSSL_free(out);
        return info;
    }
    Bytes SubjectKeyId() const
    {
        // The returned pointer belongs to the certificate, so the bytes are copied and nothing is
        // freed here. A certificate without the extension gives an empty result.
        const ASN1_OCTET_STRING* id = cert ? X509_get0_subject_key_id(cert) : nullptr;
        return id ? Bytes(id->data, id->data + id->length) : Bytes();
    }
    Bytes Issuer() const
    {
        unsigned char* out = nullptr;
        const int n = cert ? i2d_X509_NAME(X509_get_issuer_name(cert), &out) : -1;
        Bytes name;
        if (n > 0)
            name.assign(out, out + n);
        OPENSSL_free(out);
        return name;
    }
    Bytes Serial() const
    {
        unsigned char* out = nullptr;
        // This is the complete DER INTEGER with tag and length, so the last byte is the lowest
        // byte of the number. The issuer-and-serial lookup is given the serial in this form.
        const int n = cert ? i2d_ASN1_INTEGER(X509_get0_serialNumber(cert), &out) : -1;
        Bytes serial;
        if (n > 0)
            serial.assign(out, out + n);
        OPENSSL_free(out);
        return serial;
    }
    X509* cert;
};

struct ModuleCase
{
    const char* name;
    bool ours;
};

class CertificateTokens : public ::testing::TestWithParam<ModuleCase>
{
protected:
    // Configuration files and environment come first, then the script fills the token, and only
    // then is the module initialised in this process, so it starts with the objects in place. A
    // skip or a failed assertion returns early, and gtest still calls TearDown, which is why
    // m_started exists.
    void SetUp() override
    {
        if (!Shell("command -v pkcs11-tool"))
            GTEST_SKIP() << "pkcs11-tool missing";
        std::string module;
        std::string selection;
        if (GetParam().ours)
        {
            module = std::string(UVN_BIN_DIR) + "/uvnp11.so";
            // The stream is a temporary that closes at the end of the statement, so the file is
            // complete before anything reads it.
            std::ofstream(m_folder / "global.cfg")
                << "[Pkcs11]\nLibrary=" << module
                << "\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n";
            std::ofstream(m_folder / "local.cfg") << "[SoftToken]\n1=" << (m_folder / "list.tkn") << "\n";
            m_environment.Set("UVN_CONFIG_GLOBAL", m_folder / "global.cfg");
            m_environment.Set("uvnconfiglocal", m_folder / "local.cfg");
            m_environment.Set("XDG_CACHE_HOME", m_folder / "cache");
            m_pin = "135790";
            // The selection is pasted unquoted into the command line, so the shell passes it to
            // the script as two arguments.
            selection = "--slot 100";
        }
        else
        {
            module = SofthsmLibrary();
            if (module.empty())
                GTEST_SKIP() << "softhsm2 missing";
            std::filesystem::create_directories(m_folder / "tokens");
            std::ofstream(m_folder / "softhsm2.conf") << "directories.tokendir = " << (m_folder / "tokens")
                                                      << "\nobjectstore.backend = file\nlog.level = ERROR\n";
            m_environment.Set("SOFTHSM2_CONF", m_folder / "softhsm2.conf");
            // softhsm2-util finds the token folder through SOFTHSM2_CONF, so that variable has to
            // be set before this call. The label and PIN given here must agree with m_pin and
            // selection below.
            ASSERT_TRUE(
                Shell("softhsm2-util --init-token --free --label lists --pin 4321 --so-pin 87654321"));
            std::ofstream(m_folder / "global.cfg") << "[Pkcs11]\nLibrary=" << module << "\n";
            // Creates an empty file, so that the path in uvnconfiglocal exists.
            std::ofstream(m_folder / "local.cfg");
            m_environment.Set("UVN_CONFIG_GLOBAL", m_folder / "global.cfg");
            m_environment.Set("uvnconfiglocal", m_folder / "local.cfg");
            m_pin = "4321";
            selection = "--token-label lists";
        }
        // The modules the peers load here are not instrumented (softhsm2,
        // and the module of the plain tree), so the script runs without the
        // sanitizer runtime: pkcs11-tool reads freed memory while it converts
        // an EC public key, which that runtime would stop.
        ASSERT_TRUE(Peer("bash " + std::string(CLIENT_SOURCE_DIR) + "/make-cert-token.sh " + m_folder.Path() +
                         " " + module + " " + m_pin + " " + selection));
        for (const char* kind : {"rsa", "ec", "ca"})
            m_der[kind] = ReadFile(m_folder / (std::string(kind) + ".der"));
        ASSERT_EQ(WrapperPkcs11().C_Initialize(nullptr), CKR_OK);
        // Set only after a successful initialisation, so TearDown does not finalise a module that
        // never started.
        m_started = true;
        CK_SLOT_ID* slots = nullptr;
        const CK_ULONG count = HelperPkcs11GetSlotList(true, &slots);
        // The helper hands over an array that the caller must delete. The owner takes it before
        // the assertion, which could otherwise return and leak it.
        std::unique_ptr<CK_SLOT_ID[]> owned(slots);
        ASSERT_GE(count, 1u);
        // The tests work on the first slot that holds a token.
        m_slot = slots[0];
    }
    void TearDown() override
    {
        // C_Finalize still needs the module, so it comes before Release. The wrapper is shared by
        // the whole process, and each test has to give it up so that the next one can start with
        // its own configuration.
        if (m_started)
        {
            WrapperPkcs11().C_Finalize(nullptr);
            WrapperPkcs11().Release();
        }
    }

    // A session of the test, logged in.
    CK_SESSION_HANDLE LoggedIn()
    {
        CK_SESSION_HANDLE session = 0;
        // EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in
        // a function that returns a handle. The caller closes the session. PKCS#11 keeps the login
        // state per token and application, so other sessions of this process on the token are
        // logged in as well.
        EXPECT_EQ(WrapperPkcs11().C_OpenSession(m_slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                                &session),
                  CKR_OK);
        EXPECT_EQ(WrapperPkcs11().C_Login(session, CKU_USER,
                                          reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(m_pin.c_str())),
                                          m_pin.size()),
                  CKR_OK);
        return session;
    }

    // Members are destroyed in reverse order, so the folder outlives the environment settings that
    // name paths inside it.
    ScopedTempFolder m_folder;
    ScopedEnvironment m_environment;
    TraceCapture m_trace;
    std::string m_pin;
    std::map<std::string, Bytes> m_der;
    CK_SLOT_ID m_slot = 0;
    bool m_started = false;
};

struct Entries
{
    explicit Entries(size_t count) : list(count, HelperPkcs11CertificateEntry{}) {}
    ~Entries()
    {
        // Refresh fills the entries with values they own, so each is cleared before the vector
        // releases its storage.
        for (auto& entry : list)
            HelperPkcs11ClearCertificateEntry(&entry);
    }
    bool Refresh(uint8_t mask, const char* issuer = nullptr, const char* subject = nullptr,
                 CK_SLOT_ID filter = 0)
    {
        // The result tells whether the array changed, not whether a certificate was found. A
        // second call on an unchanged token is false although the array is full.
        return HelperPkcs11GetCertificates(filter, mask, issuer, subject, list.data(), list.size());
    }
    std::vector<Bytes> Values() const
    {
        std::vector<Bytes> values;
        // Free entries are skipped and the array order is kept, so a test can compare positions as
        // well as contents.
        for (const auto& entry : list)
            if (entry.keySlot != kHelperFreeCertificateEntry && entry.value)
                values.emplace_back(entry.value, entry.value + entry.valueLength);
        return values;
    }
    std::vector<HelperPkcs11CertificateEntry> list;
};

} // namespace

TEST_P(CertificateTokens, ARefreshFillsTheArrayAndASecondChangesNothing)
{
    Entries entries(16);
    ASSERT_TRUE(entries.Refresh(0xFF));
    const std::vector<Bytes> values = entries.Values();
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[2], m_der["ca"]);
    // The two certificates with a key pair come before the CA certificate, but their order between
    // themselves depends on the module.
    EXPECT_TRUE((values[0] == m_der["rsa"] && values[1] == m_der["ec"]) ||
                (values[0] == m_der["ec"] && values[1] == m_der["rsa"]));
    for (size_t i = 0; i < 3; ++i)
    {
        const HelperPkcs11CertificateEntry& entry = entries.list[i];
        EXPECT_EQ(entry.slot, m_slot);
        EXPECT_EQ(entry.keySlot, m_slot);
        // The assertion guards the read of id[0] below. Ids 1 and 2 stand for the RSA and EC
        // certificates, and the remaining one is the CA.
        ASSERT_EQ(entry.idLength, 1u);
        EXPECT_EQ(std::string(entry.label), std::string("list ") + (entry.id[0] == 1   ? "rsa"
                                                                    : entry.id[0] == 2 ? "ec"
                                                                                       : "ca"));
        EXPECT_EQ(std::strlen(entry.notBefore), 13u) << entry.notBefore;
        EXPECT_EQ(std::strlen(entry.notAfter), 13u) << entry.notAfter;
    }
    for (size_t i = 3; i < 16; ++i)
        EXPECT_EQ(entries.list[i].keySlot, kHelperFreeCertificateEntry);
    // Nothing changed on the token: no change, the same entries in place.
    const uint8_t* first = entries.list[0].value;
    EXPECT_FALSE(entries.Refresh(0xFF));
    // Comparing the pointer and not just the bytes shows that the entry was left alone and not
    // freed and filled again.
    EXPECT_EQ(entries.list[0].value, first);
    EXPECT_EQ(entries.Values(), values);
    // An entry of a slot that is gone is dropped.
    const uint8_t stale[] = {1, 2, 3};
    // Slot 77 stands for a slot the module does not report. Index 5 lies behind the three real
    // entries, so dropping it must not disturb them.
    ASSERT_TRUE(HelperPkcs11SetCertificateEntry(&entries.list[5], 77, 77, "", stale, sizeof stale, stale, 1,
                                                nullptr, nullptr));
    EXPECT_TRUE(entries.Refresh(0xFF));
    EXPECT_EQ(entries.list[5].keySlot, kHelperFreeCertificateEntry);
    EXPECT_EQ(entries.Values(), values);
    // An entry that is not free but holds no value (a zero-filled one when
    // a module numbers a slot 0) is made free.
    entries.list[6].keySlot = m_slot;
    entries.list[6].slot = m_slot;
    EXPECT_TRUE(entries.Refresh(0xFF));
    EXPECT_EQ(entries.list[6].keySlot, kHelperFreeCertificateEntry);
    EXPECT_FALSE(entries.Refresh(0xFF));
    // Only the slots of another card: nothing; an array with room for two.
    Entries elsewhere(4);
    // The filter has to differ from m_slot: it is 1, or 4 when m_slot is itself 1. The call
    // reports a change although no certificate is listed afterwards.
    EXPECT_TRUE(elsewhere.Refresh(0xFF, nullptr, nullptr, m_slot == 1 ? 4 : 1));
    EXPECT_TRUE(elsewhere.Values().empty());
    Entries two(2);
    // Three certificates compete for two places. The surplus one is left out and the call still
    // succeeds.
    EXPECT_TRUE(two.Refresh(0xFF));
    EXPECT_EQ(two.Values().size(), 2u);
}

TEST_P(CertificateTokens, EntriesGoWithTheirToken)
{
    if (!GetParam().ours)
        GTEST_SKIP() << "softhsm2 always has a token slot";
    Entries entries(8);
    ASSERT_TRUE(entries.Refresh(0xFF));
    ASSERT_EQ(entries.Values().size(), 3u);
    // The module again without the soft token: no slot has a token, and
    // the certificates leave the array.
    WrapperPkcs11().C_Finalize(nullptr);
    WrapperPkcs11().Release();
    // The environment still names this path, so emptying the file is enough for the restarted
    // module to come up without the soft token. m_started stays true, and TearDown finalises this
    // second start.
    std::ofstream(m_folder / "local.cfg", std::ios::trunc);
    ASSERT_EQ(WrapperPkcs11().C_Initialize(nullptr), CKR_OK);
    // Starts at a value other than 0, so a call that left it untouched could not pass for an empty
    // slot list.
    CK_ULONG present = 99;
    ASSERT_EQ(WrapperPkcs11().C_GetSlotList(CK_TRUE, nullptr, &present), CKR_OK);
    ASSERT_EQ(present, 0u);
    EXPECT_TRUE(entries.Refresh(0xFF));
    EXPECT_TRUE(entries.Values().empty());
    for (const auto& entry : entries.list)
        EXPECT_EQ(entry.keySlot, kHelperFreeCertificateEntry);
    EXPECT_FALSE(entries.Refresh(0xFF));
}

TEST_P(CertificateTokens, MasksAndRulesFilter)
{
    // A certificate passes when its key usage shares a bit with the mask. The RSA one has usage
    // 0xA0, that is 0x80 and 0x20, so it appears under both masks but not under 0x40. In the last
    // row the prefix "subject|" governs the whole list: the RSA certificate is missing although
    // its issuer is List Test CA, as the row with the plain issuer rule shows.
    const struct
    {
        uint8_t mask;
        const char* issuer;
        const char* subject;
        std::vector<const char*> kinds;
    } cases[] = {
        {0x40, nullptr, nullptr, {"ec"}},
        {0x20, nullptr, nullptr, {"rsa"}},
        {0x80, nullptr, nullptr, {"rsa", "ec"}},
        {0x04, nullptr, nullptr, {"ca"}},
        {0xFF, nullptr, "subject|CN=List RSA User", {"rsa"}},
        {0xFF, "CN=List Test CA", nullptr, {"rsa", "ec", "ca"}},
        {0xFF, "CN=Another CA", nullptr, {}},
        {0xFF, "subject|CN=List EC User;CN=List Test CA", nullptr, {"ec", "ca"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.mask) + " " + (c.issuer ? c.issuer : "") + " " +
                     (c.subject ? c.subject : ""));
        Entries entries(8);
        // The result is not checked here, since the rows are judged by the contents of the array
        // alone.
        entries.Refresh(c.mask, c.issuer, c.subject);
        std::vector<Bytes> expected;
        for (const char* kind : c.kinds)
            expected.push_back(m_der[kind]);
        std::vector<Bytes> found = entries.Values();
        // The modules may list the RSA and EC certificates in either order, so both sides are
        // sorted before the comparison.
        std::sort(found.begin(), found.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found, expected);
    }
}

TEST_P(CertificateTokens, KeyPairsLeaveNoSessionOpen)
{
    CWrapperPkcs11& p11 = WrapperPkcs11();
    for (const char* kind : {"rsa", "ec", "ca"})
    {
        SCOPED_TRACE(kind);
        // The sessions a helper opened lie between two probes of the test.
        CK_SESSION_HANDLE before = 0;
        CK_SESSION_HANDLE after = 0;
        // The test relies on session handles being handed out in rising order. If before is 5 and
        // the helper opens 6 and 7, after is 8 and the loop probes 6 and 7. With no handle in
        // between, the loop would prove nothing, hence the ASSERT_GT.
        ASSERT_EQ(p11.C_OpenSession(m_slot, CKF_SERIAL_SESSION, nullptr, nullptr, &before), CKR_OK);
        CK_SLOT_ID slot = 0;
        const Bytes& der = m_der[kind];
        EXPECT_EQ(HelperPkcs11HasKeyPair(&slot, der.data(), der.size()), std::string(kind) != "ca");
        // The slot is reported for the CA certificate too, although that has no key pair and the
        // call returns false.
        EXPECT_EQ(slot, m_slot);
        ASSERT_EQ(p11.C_OpenSession(m_slot, CKF_SERIAL_SESSION, nullptr, nullptr, &after), CKR_OK);
        ASSERT_GT(after, before + 1) << "the helper opened no session";
        for (CK_SESSION_HANDLE h = before + 1; h < after; ++h)
        {
            CK_SESSION_INFO info;
            // A closed handle must be refused, so success here means that the helper leaked the
            // session.
            EXPECT_NE(p11.C_GetSessionInfo(h, &info), CKR_OK) << "session " << h << " left open";
        }
        p11.C_CloseSession(before);
        p11.C_CloseSession(after);
    }
}

TEST_P(CertificateTokens, SessionPublicKeysFromCertificates)
{
    CWrapperPkcs11& p11 = WrapperPkcs11();
    for (const char* kind : {"rsa", "ec"})
    {
        SCOPED_TRACE(kind);
        const Bytes& der = m_der[kind];
        const Oracle oracle(der);
        // Made in a session of its own (the token's public key may be found
        // instead); its public key is the certificate's.
        CK_SESSION_HANDLE session = 0;
        CK_OBJECT_HANDLE key = 0;
        // The flag true allows the key object to be made when none is found. On success the caller
        // receives an open session along with the key and has to close it.
        ASSERT_TRUE(
            HelperPkcs11CreatePublicKeyFromCertificate(der.data(), der.size(), true, m_slot, &session, &key));
        uint8_t* info = nullptr;
        uint64_t length = 0;
        ASSERT_TRUE(HelperPkcs11GetPublicKey(session, key, &info, &length));
        EXPECT_EQ(Bytes(info, info + length), oracle.PublicKeyInfo());
        // The helper allocates the encoding as an array, and the caller deletes it.
        delete[] info;
        if (std::string(kind) == "rsa")
        {
            // 512 bytes hold a modulus of up to 4096 bits. The call replaces ulValueLen with the
            // real length, which then bounds the comparison.
            uint8_t modulus[512];
            CK_ATTRIBUTE read = {CKA_MODULUS, modulus, sizeof modulus};
            ASSERT_EQ(p11.C_GetAttributeValue(session, key, &read, 1), CKR_OK);
            EXPECT_EQ(Bytes(modulus, modulus + read.ulValueLen), oracle.Modulus());
        }
        p11.C_CloseSession(session);
        // A session key that the token does not hold yet: the certificate's
        // key is found again in the new session, or made there.
        CK_SLOT_ID slot = 0;
        // Reuses session and key, which is why the earlier session is closed first. Here the
        // helper chooses the slot and reports it.
        ASSERT_TRUE(HelperPkcs11FindKeyOfCertificate(der.data(), der.size(), true, &slot, &session, &key));
        EXPECT_EQ(slot, m_slot);
        p11.C_CloseSession(session);
    }
    // A public key object made from a certificate whose key is nowhere on
    // the token is a session object of that session.
    const Bytes& ca = m_der["ca"];
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE key = 0;
    // Without permission to make the key the call fails and leaves the session at 0, so there is
    // nothing to close.
    EXPECT_FALSE(
        HelperPkcs11CreatePublicKeyFromCertificate(ca.data(), ca.size(), false, m_slot, &session, &key));
    EXPECT_EQ(session, 0u);
    ASSERT_TRUE(
        HelperPkcs11CreatePublicKeyFromCertificate(ca.data(), ca.size(), true, m_slot, &session, &key));
    // Preset to the opposite of the expected value, so CK_FALSE must have come from the module.
    CK_BBOOL token = CK_TRUE;
    CK_ATTRIBUTE read = {CKA_TOKEN, &token, sizeof token};
    EXPECT_EQ(p11.C_GetAttributeValue(session, key, &read, 1), CKR_OK);
    EXPECT_EQ(token, CK_FALSE);
    uint8_t* info = nullptr;
    uint64_t length = 0;
    ASSERT_TRUE(HelperPkcs11GetPublicKey(session, key, &info, &length));
    EXPECT_EQ(Bytes(info, info + length), Oracle(ca).PublicKeyInfo());
    delete[] info;
    p11.C_CloseSession(session);
}

TEST_P(CertificateTokens, CertificateAndKeyLookups)
{
    CWrapperPkcs11& p11 = WrapperPkcs11();
    const Bytes& rsa = m_der["rsa"];
    // Slot 0 names no particular slot and the certificate is still found. The next call names its
    // slot.
    EXPECT_TRUE(HelperPkcs11FindCertificate(0, rsa.data(), rsa.size()));
    EXPECT_TRUE(HelperPkcs11FindCertificate(m_slot, rsa.data(), rsa.size()));
    Bytes changed = rsa;
    // The last byte belongs to the signature, so names, key and length stay the same. The lookup
    // must therefore compare the full value.
    changed[changed.size() - 1] ^= 1;
    EXPECT_FALSE(HelperPkcs11FindCertificate(0, changed.data(), changed.size()));

    uint8_t usage = 0xFF;
    const uint8_t rsaId = 1;
    const uint8_t caId = 3;
    const uint8_t noId = 9;
    EXPECT_TRUE(HelperPkcs11GetCertificateKeyUsageById(m_slot, &rsaId, 1, &usage));
    // 0xA0 is 0x80 plus 0x20, which agrees with the masks that select this certificate in the
    // filter test.
    EXPECT_EQ(usage, 0xA0);
    EXPECT_TRUE(HelperPkcs11GetCertificateKeyUsageById(m_slot, &caId, 1, &usage));
    EXPECT_EQ(usage, 0x06);
    EXPECT_FALSE(HelperPkcs11GetCertificateKeyUsageById(m_slot, &noId, 1, &usage));

    // Private keys are seen once logged in.
    const CK_SESSION_HANDLE session = LoggedIn();
    CK_OBJECT_HANDLE key = 0;
    EXPECT_TRUE(HelperPkcs11FindPrivateKeyById(session, "0x01", nullptr, &key));
    EXPECT_TRUE(HelperPkcs11FindPrivateKeyById(session, "0x02", nullptr, &key));
    CK_KEY_TYPE type = 99;
    // key now holds the result of the second search, the one for id 2, so the type must be EC.
    EXPECT_TRUE(HelperPkcs11GetKeyType(session, key, &type));
    EXPECT_EQ(type, CKK_EC);
    EXPECT_FALSE(HelperPkcs11FindPrivateKeyById(session, "0x03", nullptr, &key));
    // An id text with an odd number of digits finds no key.
    EXPECT_FALSE(HelperPkcs11FindPrivateKeyById(session, "0x0", nullptr, &key));
    CK_SESSION_HANDLE found = 0;
    CK_OBJECT_HANDLE certificate = 0;
    CK_SLOT_ID preferred = m_slot;
    // Returns an open session together with the certificate's handle there. The calls below use
    // both, so the session is closed only after the last of them.
    ASSERT_TRUE(HelperPkcs11FindCertificateAnySlot(rsa.data(), rsa.size(), &preferred, &found, &certificate));
    CK_OBJECT_HANDLE privateKey = 0;
    CK_OBJECT_HANDLE publicKey = 0;
    // The flag picks the private key when true and the public key when false. The private one is
    // visible in this session because the login made through the other session holds for the whole
    // token.
    EXPECT_TRUE(HelperPkcs11FindKeyForCertificate(found, certificate, true, &privateKey));
    EXPECT_TRUE(HelperPkcs11FindKeyForCertificate(found, certificate, false, &publicKey));
    EXPECT_NE(privateKey, publicKey);
    CCertificate* record = CertificateCreate(rsa.data(), rsa.size());
    CCertificate* other = CertificateCreate(m_der["ec"].data(), m_der["ec"].size());
    EXPECT_TRUE(HelperPkcs11SameCertificateValue(found, certificate, record));
    EXPECT_FALSE(HelperPkcs11SameCertificateValue(found, certificate, other));
    CertificateFree(record);
    CertificateFree(other);
    p11.C_CloseSession(found);

    // The container rule on session keys of the certificate's key.
    const Oracle oracle(rsa);
    // Not const, because a CK_ATTRIBUTE takes a plain void pointer even for values that are only
    // read.
    Bytes modulus = oracle.Modulus();
    // 65537 as big-endian bytes, 0x010001.
    const uint8_t exponent[] = {1, 0, 1};
    auto makeKey = [&](const std::string& id, const std::string& label)
    {
        CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
        CK_KEY_TYPE rsaType = CKK_RSA;
        CK_BBOOL no = CK_FALSE;
        CK_ATTRIBUTE attributes[] = {
            {CKA_CLASS, &keyClass, sizeof keyClass},
            {CKA_KEY_TYPE, &rsaType, sizeof rsaType},
            {CKA_TOKEN, &no, sizeof no},
            {CKA_MODULUS, modulus.data(), modulus.size()},
            {CKA_PUBLIC_EXPONENT, const_cast<uint8_t*>(exponent), sizeof exponent},
            {CKA_ID, const_cast<char*>(id.data()), id.size()},
            {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
        };
        CK_OBJECT_HANDLE made = 0;
        EXPECT_EQ(p11.C_CreateObject(session, attributes, 7, &made), CKR_OK);
        return made;
    };
    // An id equal to the container name takes its spec from the label: "Signature" means 2, other
    // text means 1. A suffix such as ">1" overrides the label, so "container>1" labelled
    // "Signature" matches 1 and not 2. The name must match in full, which rules out "containers",
    // and ">12" is not read as 1.
    const struct
    {
        std::string id;
        std::string label;
        int spec;
        bool match;
    } keys[] = {
        {"container", "Signature", 2, true},    {"container", "Signature", 1, false},
        {"container", "anything", 1, true},     {"container>1", "Signature", 1, true},
        {"container>1", "Signature", 2, false}, {"containers", "Signature", 2, false},
        {"container>12", "x", 1, false},        {"other>2", "x", 2, false},
    };
    for (const auto& k : keys)
    {
        SCOPED_TRACE(k.id + " " + k.label + " " + std::to_string(k.spec));
        const CK_OBJECT_HANDLE made = makeKey(k.id, k.label);
        EXPECT_EQ(HelperPkcs11MatchContainer(session, made, "container", k.spec), k.match);
        p11.C_DestroyObject(session, made);
    }
    p11.C_Logout(session);
    p11.C_CloseSession(session);
}

TEST_P(CertificateTokens, SearchesAndListsOverTheTokens)
{
    const Bytes& rsa = m_der["rsa"];
    const Bytes& ec = m_der["ec"];
    const Bytes& ca = m_der["ca"];
    char id[kCertificateKeyIdTextSize];
    ASSERT_TRUE(CertificateGetKeyIdText(ca.data(), ca.size(), id));
    EXPECT_TRUE(CertificateFindOnTokens(id, m_slot));
    EXPECT_TRUE(CertificateFindOnTokens("Slot0", m_slot));
    EXPECT_FALSE(CertificateFindOnTokens("Slot4", m_slot));
    EXPECT_TRUE(CertificateFindOnTokens(nullptr, m_slot));
    EXPECT_FALSE(CertificateFindOnTokens("0123456789012345678901234567890123456789", m_slot));

    // By key identifier: the subject key identifier's tail names the EC
    // certificate.
    const Bytes ski = Oracle(ec).SubjectKeyId();
    ASSERT_EQ(ski.size(), 20u);
    CCertificate* record = nullptr;
    CK_SLOT_ID slot = 0;
    ASSERT_TRUE(CertificateFindByKeyId(nullptr, ski.data() + 10, 10, &record, &slot));
    const uint8_t* der = nullptr;
    uint64_t length = 0;
    ASSERT_TRUE(record->GetEncoding(&der, &length));
    EXPECT_EQ(Bytes(der, der + length), ec);
    EXPECT_EQ(slot, m_slot);
    EXPECT_EQ(record->slotId, m_slot);
    EXPECT_EQ(Bytes(record->keyId, record->keyId + record->keyIdLength), Bytes{2});
    CertificateFree(record);
    ASSERT_TRUE(CertificateFindByKeyId(id, nullptr, 0, &record, nullptr));
    ASSERT_TRUE(record->GetEncoding(&der, &length));
    EXPECT_EQ(Bytes(der, der + length), ca);
    CertificateFree(record);
    const uint8_t unknown[] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_FALSE(CertificateFindByKeyId(nullptr, unknown, sizeof unknown, &record, &slot));
    EXPECT_EQ(record, nullptr);

    // By issuer and serial number.
    const Oracle oracle(rsa);
    const Bytes issuer = oracle.Issuer();
    const Bytes serial = oracle.Serial();
    ASSERT_TRUE(
        CertificateFindByIssuerSerial(issuer.data(), issuer.size(), serial.data(), serial.size(), &record));
    ASSERT_TRUE(record->GetEncoding(&der, &length));
    EXPECT_EQ(Bytes(der, der + length), rsa);
    EXPECT_EQ(record->slotId, m_slot);
    EXPECT_EQ(Bytes(record->keyId, record->keyId + record->keyIdLength), Bytes{1});
    CertificateFree(record);
    Bytes otherSerial = serial;
    otherSerial.back() ^= 0x55;
    EXPECT_FALSE(CertificateFindByIssuerSerial(issuer.data(), issuer.size(), otherSerial.data(),
                                               otherSerial.size(), &record));

    // A list of every token certificate, with slot and CKA_ID, collected
    // twice without duplicates.
    std::vector<CCertificate*> list(8, nullptr);
    EXPECT_TRUE(CertificateListCollect(list.data(), list.size(), 0, nullptr, nullptr, false, true, true));
    EXPECT_FALSE(CertificateListCollect(list.data(), list.size(), 0, nullptr, nullptr, false, true, true));
    size_t used = 0;
    while (used < list.size() && list[used])
        ++used;
    EXPECT_EQ(used, 3u);
    for (size_t i = 0; i < used; ++i)
    {
        EXPECT_EQ(list[i]->slotId, m_slot);
        EXPECT_EQ(list[i]->keyIdLength, 1u);
        EXPECT_EQ(list[i]->olderDuplicate, 0);
    }
    for (CCertificate* entry : list)
        CertificateFree(entry);

    // The expiry warning of rule 777 is due for both end-entity
    // certificates (valid for a year); the CA certificate is passed over.
    uint32_t days = 0;
    uint8_t* copy = nullptr;
    uint64_t copyLength = 0;
    ASSERT_TRUE(HelperPkcs11FindExpiringCertificate(m_slot, "777", &days, &copy, &copyLength));
    const Bytes kept(copy, copy + copyLength);
    delete[] copy;
    EXPECT_TRUE(kept == rsa || kept == ec);
    EXPECT_LE(days, 366u);
    EXPECT_FALSE(HelperPkcs11FindExpiringCertificate(m_slot, "30", &days, nullptr, nullptr));
    EXPECT_EQ(days, 0xFFFFFFFFu);
}

INSTANTIATE_TEST_SUITE_P(Modules, CertificateTokens,
                         ::testing::Values(ModuleCase{"ours", true}, ModuleCase{"softhsm", false}),
                         [](const ::testing::TestParamInfo<ModuleCase>& info) { return info.param.name; });
