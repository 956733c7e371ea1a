// Methods on a thread of their own: with "InvokeThread" on, "Sign" gives 144
// at once and runs on the engine's thread while the page polls
// "InvokeResult"; the scripted PIN dialog of the headless backend holds the
// method (2 s of its virtual clock) until the test types the PIN.  The
// signing key and its certificate (issued by a test CA) are made with
// libcrypto and written to a soft token of our module through the client;
// libcrypto's CMS_verify checks the signature.  The ThreadSanitizer tree runs
// these tests.
#include "client/CWrapperPkcs11.h"
#include "client/ShowDialogParams.h"
#include "dialogs/CDlgEnterPin.h"
#include "dialogs/CDlgEnterPinEx.h"
#include "dialogs/DlgPinLogon.h"
#include "foundation/helper/SystemInfo.h"
#include "platform/UiDialogScript.h"
#include "plugin/CPlg.h"
#include "plugin/support/PlgFixture.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace
{

using Bytes = std::vector<uint8_t>;

// AsyncWriteToken sets this PIN on the token and TypePin types it into the dialog, so both must
// use the same constant.
constexpr const char* kAsyncPin = "246810";
constexpr CK_SLOT_ID kAsyncSlot = 100;

// Lets unique_ptr release the key through libcrypto's own function instead of delete.
struct AsyncKeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct AsyncCertificateFree
{
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using AsyncKey = std::unique_ptr<EVP_PKEY, AsyncKeyFree>;
using AsyncCertificate = std::unique_ptr<X509, AsyncCertificateFree>;

// Issues a P-256 test certificate. A null issuer makes it self-signed: the issuer name and the
// extension context then fall back to the certificate itself, and the caller passes the same key
// as key and issuerKey. With ca false the extensions describe an end-entity signer instead.
AsyncCertificate AsyncIssue(EVP_PKEY* key, const char* subject, X509* issuer, EVP_PKEY* issuerKey, bool ca)
{
    AsyncCertificate certificate(X509_new());
    // The field counts from zero, so 2 means X.509 v3, the version that permits the extensions
    // added below.
    X509_set_version(certificate.get(), 2);
    // Both certificates carry the CA's name as issuer, and issuer plus serial identifies a
    // certificate, so the two serials must differ.
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), ca ? 1 : 2);
    // Starting a day in the past keeps the certificate valid at the moment CMS_verify checks the
    // chain, even with a small clock difference.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -86400L);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 365L * 86400L);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(subject), -1,
                               -1, 0);
    // The subject must be filled in before this point, because a self-signed certificate copies
    // its own name here.
    X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(certificate.get(), key);
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer ? issuer : certificate.get(), certificate.get(), nullptr, nullptr, 0);
    const char* extensions[][2] = {
        {"basicConstraints", ca ? "critical,CA:TRUE" : "critical,CA:FALSE"},
        {"keyUsage", ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,nonRepudiation"}};
    for (const auto& extension : extensions)
        if (X509_EXTENSION* made = X509V3_EXT_conf(nullptr, &context, extension[0], extension[1]))
        {
            // X509_add_ext stores a copy, so the extension made here still has to be freed.
            X509_add_ext(certificate.get(), made, -1);
            X509_EXTENSION_free(made);
        }
    // Signing comes last because the signature covers every field set above; a later change would
    // invalidate it.
    X509_sign(certificate.get(), issuerKey, EVP_sha256());
    return certificate;
}

Bytes AsyncDer(X509* certificate)
{
    // The first call only measures the encoding. The second writes it and advances the pointer it
    // is given, which is why a separate variable is passed.
    Bytes der(static_cast<size_t>(i2d_X509(certificate, nullptr)));
    unsigned char* out = der.data();
    i2d_X509(certificate, &out);
    return der;
}

std::string AsyncBase64(const Bytes& bytes)
{
    // EVP_EncodeBlock writes four characters for each started group of three bytes, plus a
    // terminating NUL. For the 700 data bytes that is 4 * 234 = 936 characters and one more for
    // the NUL, which the resize then cuts off.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                       static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(length));
    return text;
}

// Decodes unbroken Base64 and gives an empty vector for malformed text, which Verify then reports
// as not being a CMS message.
Bytes AsyncFromAsyncBase64(const std::string& text)
{
    Bytes bytes(text.size());
    const int length = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    if (length < 0)
        return {};
    size_t size = static_cast<size_t>(length);
    // EVP_DecodeBlock counts padding as decoded zero bytes. "QQ==" gives a length of 3, and its
    // two '=' bring that down to the single real byte.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
        --size;
    bytes.resize(size);
    return bytes;
}

// The suite's token, CA and data, made once.
struct AsyncMaterial
{
    ScopedTempFolder folder;
    GlobalSettings settings;
    AsyncKey caKey;
    // The only trust anchor in Verify, and also the example of a certificate that was never
    // written to the token.
    AsyncCertificate ca;
    // The same encoding is stored on the token and set as the "Certificate" property, so the
    // engine can match the two.
    Bytes userDer;
    Bytes data;
    // Empty when the token was written; otherwise the step that failed. SetUp checks it before
    // each test.
    std::string error;
};
AsyncMaterial* g_async = nullptr;

// Writes the user's EC key pair and certificate to the soft token (the first
// login sets its PIN).
std::string AsyncWriteToken(EVP_PKEY* key, const Bytes& certificate)
{
    // Each step below runs only while error is empty, so the first failure is the one reported and
    // control still reaches the cleanup at the end.
    CWrapperPkcs11& p11 = WrapperPkcs11();
    if (p11.C_Initialize(nullptr) != CKR_OK)
        return "C_Initialize";
    // Stays 0 when no session could be opened, which makes the cleanup skip logout and close.
    CK_SESSION_HANDLE session = 0;
    std::string error;
    if (p11.C_OpenSession(kAsyncSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) !=
        CKR_OK)
        error = "C_OpenSession";
    CK_RV rv = CKR_OK;
    if (error.empty() &&
        (rv = p11.C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kAsyncPin)),
                          std::strlen(kAsyncPin))) != CKR_OK)
        error = "C_Login " + std::to_string(rv);
    BIGNUM* scalar = nullptr;
    // A P-256 scalar takes 32 bytes. BN_bn2binpad keeps leading zeros, so a small scalar still
    // fills the whole buffer.
    Bytes value(32);
    if (error.empty() && (!EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &scalar) ||
                          BN_bn2binpad(scalar, value.data(), 32) != 32))
        error = "the private scalar";
    // Runs on the failure path too; BN_free accepts null.
    BN_free(scalar);
    // The public point as a DER OCTET STRING.
    Bytes point(2 + 65);
    // An uncompressed P-256 point is one format byte and two 32-byte coordinates, 65 in all. It is
    // written behind two bytes kept free for the DER header.
    size_t pointLength = 0;
    if (error.empty() &&
        (!EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data() + 2, 65, &pointLength) ||
         pointLength != 65))
        error = "the public point";
    // The OCTET STRING tag and its length; 65 is below 128, so the length fits in one byte.
    point[0] = 0x04;
    point[1] = 65;
    static const uint8_t kP256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY, publicClass = CKO_PUBLIC_KEY,
                    certificateClass = CKO_CERTIFICATE;
    CK_KEY_TYPE keyType = CKK_EC;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    // All three objects share this CKA_ID, the PKCS#11 way to tie a certificate to its key pair.
    uint8_t id[] = {0x41};
    char label[] = "async user";
    // The templates hold pointers to the locals above, which must therefore outlive the
    // C_CreateObject calls. The label's size leaves out the terminating NUL.
    CK_ATTRIBUTE keyTemplate[] = {
        {CKA_CLASS, &keyClass, sizeof keyClass},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &yes, sizeof yes},
        {CKA_SIGN, &yes, sizeof yes},
        {CKA_ID, id, sizeof id},
        {CKA_LABEL, label, sizeof label - 1},
        {CKA_EC_PARAMS, const_cast<uint8_t*>(kP256), sizeof kP256},
        {CKA_VALUE, value.data(), value.size()},
    };
    CK_ATTRIBUTE publicTemplate[] = {
        {CKA_CLASS, &publicClass, sizeof publicClass},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_VERIFY, &yes, sizeof yes},
        {CKA_ID, id, sizeof id},
        {CKA_LABEL, label, sizeof label - 1},
        {CKA_EC_PARAMS, const_cast<uint8_t*>(kP256), sizeof kP256},
        {CKA_EC_POINT, point.data(), point.size()},
    };
    CK_ATTRIBUTE certificateTemplate[] = {
        {CKA_CLASS, &certificateClass, sizeof certificateClass},
        {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_ID, id, sizeof id},
        {CKA_LABEL, label, sizeof label - 1},
        {CKA_VALUE, const_cast<uint8_t*>(certificate.data()), certificate.size()},
    };
    CK_OBJECT_HANDLE object = 0;
    // The counts 9, 8 and 6 must follow the number of rows in the three templates; adding a row
    // means changing its count.
    if (error.empty() && (rv = p11.C_CreateObject(session, keyTemplate, 9, &object)) != CKR_OK)
        error = "the key object " + std::to_string(rv);
    if (error.empty() && (rv = p11.C_CreateObject(session, publicTemplate, 8, &object)) != CKR_OK)
        error = "the public key object " + std::to_string(rv);
    if (error.empty() && (rv = p11.C_CreateObject(session, certificateTemplate, 6, &object)) != CKR_OK)
        error = "the certificate object " + std::to_string(rv);
    if (session)
    {
        p11.C_Logout(session);
        p11.C_CloseSession(session);
    }
    // Balances C_Initialize even when a step above failed.
    p11.C_Finalize(nullptr);
    return error;
}

// The sleeps of the engine: the pauses of the polls counted, none taken.
std::atomic<int> g_pauses{0};
// Replaces the engine's sleep. Only 100 ms pauses count, because that is the pause a poll takes
// while the method runs; other lengths just yield. The counter is atomic because engine code can
// sleep on the method's thread as well as on the test's.
void AsyncCountPause(uint32_t milliseconds)
{
    if (milliseconds == 100)
        ++g_pauses;
    std::this_thread::yield();
}

// A signer whose signing throws.
class ThrowingPlg : public CPlg
{
public:
    // Finalize is called here while the object is still a ThrowingPlg; once the base destructor
    // runs, a virtual call to Sign would no longer reach this override.
    ~ThrowingPlg() override { Finalize(); }
    int Sign() override { throw std::runtime_error("signing failed"); }
};

} // namespace

// The token, CA and data are made once for the suite, while each test gets its own engine handle,
// an empty audit file and a fresh dialog script. A test queues dialog answers with TypePin, starts
// "Sign" through the handle, and reads the outcome from properties, the trace and the audit file.
class PlgInvokeThreads : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        g_async = new AsyncMaterial();
        AsyncMaterial& m = *g_async;
        m.settings.Install(true);
        m.settings["Pkcs11/Library"] = UVN_BIN_DIR "/uvnp11.so";
        m.settings["Pkcs11/WaitForSmartCardService"] = "0";
        m.settings["SmartCardReader/Detect"] = "0";
        m.settings["Plugin/Allowed"] = "plugin_tests,1";
        // AuditLines reads this file back to count the access decisions.
        m.settings["Plugin/Audit"] = "1," + (m.folder / "audit.txt");
        // A PIN pad shows its digits through [Temp] ProgressDigits: 4 typed
        // of 6.
        std::ofstream(std::getenv("uvnconfiglocal"), std::ios::trunc)
            << "[SoftToken]\n1=" << (m.folder / "async.tkn") << "\n[Temp]\nProgressDigits=0x0406\n";
        m.caKey.reset(EVP_EC_gen("P-256"));
        AsyncKey userKey(EVP_EC_gen("P-256"));
        m.ca = AsyncIssue(m.caKey.get(), "Async Test CA", nullptr, m.caKey.get(), true);
        AsyncCertificate user = AsyncIssue(userKey.get(), "Async User", m.ca.get(), m.caKey.get(), false);
        m.userDer = AsyncDer(user.get());
        m.data.resize(700);
        // A fixed pattern modulo 256: 3, 10, 17 and so on, with index 36 giving 255 and index 37
        // wrapping from 262 to 6. It contains bytes that are not text, so any text conversion of
        // the content would show.
        for (size_t i = 0; i < m.data.size(); ++i)
            m.data[i] = static_cast<uint8_t>(i * 7 + 3);
        // The configuration must already be on disk, since it names the token file behind the
        // slot. The temporary stream above is closed at the end of its statement.
        m.error = AsyncWriteToken(userKey.get(), m.userDer);
    }
    static void TearDownTestSuite()
    {
        delete g_async;
        g_async = nullptr;
    }
    void SetUp() override
    {
        ASSERT_EQ(g_async->error, "") << "the token could not be made";
        // Opening with trunc empties the file, so AuditLines counts only the lines of the current
        // test.
        std::ofstream(g_async->folder / "audit.txt", std::ios::trunc);
        UiScriptUseHeadless(true);
        UiScriptReset();
        UiScriptSetStallTime(20000);
        HelperSetDesktopVisibleFunction([] { return true; });
        DlgInstallNativePinDialogs();
        HelperSetPinLogon(DlgPinLogon);
        g_pauses = 0;
        // Installed before the engine exists, so that no pause of the test escapes the counter.
        CPlg::SetTimeForTests(AsyncCountPause, nullptr);
        HostTrace::Start();
        ASSERT_EQ(PlgInitialize(nullptr, nullptr, nullptr, nullptr, &m_handle), 1);
    }
    void TearDown() override
    {
        // TearDown also runs when SetUp stopped at a failed assertion, and then there is no
        // handle. The engine is finalized first, while the hooks it may call are still installed.
        if (m_handle)
            PlgFinalize(m_handle);
        HostTrace::Stop();
        CPlg::SetTimeForTests(nullptr, nullptr);
        HelperSetPinLogon(nullptr);
        HelperSetDesktopVisibleFunction(nullptr);
        // Must come before UiScriptReset, which starts the script afresh. The message is evaluated
        // only on failure, so front() is never called on an empty list.
        EXPECT_TRUE(UiScriptErrors().empty()) << UiScriptErrors().front();
        UiScriptReset();
        UiScriptUseHeadless(false);
    }
    void Set(const char* name, const std::string& value) { PlgSetProperty(m_handle, name, value.c_str()); }
    std::string Get(const char* name) { return PlgGetProperty(m_handle, name); }
    // The signing request of a page: the certificate, the data, the PIN
    // asked in the dialog, a Base64 signature.
    void PrepareSign()
    {
        // The certificate is given as Base64 DER rather than as a file path. "Data" lasts for one
        // signature only, so a second one needs it set again.
        Set("Certificate", AsyncBase64(g_async->userDer));
        Set("Data", AsyncBase64(g_async->data));
        Set("Dialog", "1");
        Set("Base64", "1");
        Set("URLEncode", "0");
    }
    // The person types the PIN after 2 s.
    static void TypePin(bool wait)
    {
        // The steps are queued and played in order when the PIN dialog runs: the clock advance
        // first, then the typing, then OK.
        if (wait)
            UiScriptAdvance(kDlgEnterPinTemplate, 2000);
        UiScriptType(kDlgEnterPinTemplate, kDlgPinField, kAsyncPin);
        UiScriptPress(kDlgEnterPinTemplate, IDOK);
    }
    // Polls "InvokeResult" while it is 144 (a minute at most); the polls
    // that gave 144 are counted.
    std::string PollResult(int* busy)
    {
        // Comparing only the first three characters also catches "144;4,6", the form a PIN pad
        // gives. The count is added to the caller's value, and on a timeout the last 144 text is
        // returned, so the caller's comparison fails instead of hanging.
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        std::string result;
        while ((result = Get("InvokeResult")).compare(0, 3, "144") == 0 &&
               std::chrono::steady_clock::now() < end)
        {
            ++*busy;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return result;
    }
    // "" when libcrypto verifies the Base64 CMS message under the CA and
    // its content is the data.
    static std::string Verify(const std::string& signature)
    {
        const Bytes der = AsyncFromAsyncBase64(signature);
        const unsigned char* p = der.data();
        CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
        if (!cms)
            return "not a CMS message";
        X509_STORE* store = X509_STORE_new();
        // The store takes its own reference, so freeing it below leaves the suite's CA intact.
        X509_STORE_add_cert(store, g_async->ca.get());
        BIO* out = BIO_new(BIO_s_mem());
        // No detached content is passed, so the message must carry the data itself. CMS_BINARY
        // keeps the bytes free of line-ending conversion, which the exact comparison needs.
        const bool verified = CMS_verify(cms, nullptr, store, nullptr, out, CMS_BINARY) == 1;
        char* content = nullptr;
        // The pointer leads into the BIO's own memory, so the comparison must be finished before
        // BIO_free.
        const long length = BIO_get_mem_data(out, &content);
        const bool same = verified && Bytes(content, content + length) == g_async->data;
        BIO_free(out);
        X509_STORE_free(store);
        CMS_ContentInfo_free(cms);
        return !verified ? "CMS_verify refused it" : same ? "" : "the content differs";
    }
    size_t AuditLines(const std::string& text)
    {
        std::ifstream in(g_async->folder / "audit.txt");
        size_t count = 0;
        for (std::string line; std::getline(in, line);)
            count += line.find(text) != std::string::npos;
        return count;
    }

    void* m_handle = nullptr;
};

TEST_F(PlgInvokeThreads, SignRunsOnItsOwnThreadWhileThePagePolls)
{
    PrepareSign();
    // Makes a busy "InvokeResult" carry the digit progress after the 144; 0x0406 in the
    // configuration comes back as "4,6".
    Set("PinPad", "1");
    Set("InvokeThread", "1");
    ASSERT_EQ(PlgInvoke(m_handle, "Sign"), 144);
    // No step yet: the dialog waits, and so does the method.
    EXPECT_EQ(Get("InvokeResult"), "144;4,6");
    EXPECT_EQ(g_pauses, 1) << "a page's poll is slowed down";
    TypePin(true);
    // Starts at 1 for the poll already made above, so the total can be compared with the number of
    // pauses: one for each answer of 144.
    int busy = 1;
    EXPECT_EQ(PollResult(&busy), "0");
    EXPECT_EQ(g_pauses, busy);
    // The script's clock, not real time, has passed the 2 s, so the method did wait for the PIN.
    EXPECT_GE(UiScriptClock(), 2000u);
    EXPECT_EQ(UiScriptPendingSteps(), 0u);
    EXPECT_EQ(Verify(Get("Signature")), "");
    // Two access decisions, one audit line each: the call and the thread.
    EXPECT_EQ(AuditLines("Invoke,Sign,ALLOWED"), 2u);
    // One line marks the thread's start and one its end; the end line adds the method's result in
    // brackets.
    EXPECT_EQ(HostTrace::Count("Web - Invoke Sign ..."), 2u);
    EXPECT_TRUE(HostTrace::Has("Web - Invoke Sign ... (0)"));
    // The result stays; InvokeThread is off again.
    EXPECT_EQ(Get("InvokeResult"), "0");
    // The first signature used up the data. Getting 0 below instead of 144 shows that this call
    // ran directly.
    Set("Data", AsyncBase64(g_async->data));
    TypePin(false);
    EXPECT_EQ(PlgInvoke(m_handle, "Sign"), 0);
    EXPECT_EQ(Verify(Get("Signature")), "");
}

TEST_F(PlgInvokeThreads, ASecondInvokeWaitsAndRunsOnTheCallersThread)
{
    PrepareSign();
    Set("InvokeThread", "1");
    ASSERT_EQ(PlgInvoke(m_handle, "Sign"), 144);
    // The person answers the dialog while the second call waits.
    std::thread person(
        []
        {
            // Real time, to let the main thread enter its second call before the dialog gets its
            // answer.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            TypePin(true);
        });
    const int second = PlgInvoke(m_handle, "Sign");
    person.join();
    // It ran on this thread after the first, whose signature took the data.
    EXPECT_EQ(second, 19);
    // Still the result of the threaded call; the direct call's 19 does not replace it.
    EXPECT_EQ(Get("InvokeResult"), "0");
    const std::vector<std::string> lines = HostTrace::All();
    const auto threadEnd = std::find(lines.begin(), lines.end(), "Web - Invoke Sign ... (0)\n");
    ASSERT_NE(threadEnd, lines.end());
    // Counting from the thread's closing line onwards leaves out the first call's entries, so the
    // one match is the second call.
    EXPECT_EQ(std::count(threadEnd, lines.end(), "Plg - Invoke 'Sign' ...\n"), 1)
        << "the second call ran after the thread's";
    EXPECT_EQ(HostTrace::Count("Web - Invoke Sign ..."), 2u) << "one thread";
    // Two lines come from the threaded call, as in the test above, and one from the direct call.
    EXPECT_EQ(AuditLines("Invoke,Sign,ALLOWED"), 3u);
    // The second call ended for lack of data before it asked for a PIN.
    EXPECT_EQ(UiScriptShownDialogs().size(), 1u);
}

TEST_F(PlgInvokeThreads, ResetRunsAtOnceAndAnExceptionGivesOne)
{
    Set("InvokeThread", "1");
    EXPECT_EQ(PlgInvoke(m_handle, "Reset"), 0);
    EXPECT_FALSE(HostTrace::Has("Web - Invoke"));
    // Reset switched InvokeThread off.
    EXPECT_EQ(PlgInvoke(m_handle, "LoadData"), 6);
    EXPECT_FALSE(HostTrace::Has("Web - Invoke"));

    // A separate engine, because the handle's engine cannot have its Sign replaced.
    ThrowingPlg engine;
    ASSERT_EQ(engine.Initialize(nullptr, nullptr, nullptr, nullptr), 1);
    engine.SetProperty("InvokeThread", "true");
    ASSERT_EQ(engine.Invoke("Sign"), 144);
    std::string result;
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // The exact comparison is enough here: without a PIN pad no digits follow the 144. The time
    // limit turns a stuck thread into a failed check.
    while ((result = engine.GetProperty("InvokeResult")) == "144" && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The exception stays inside the engine's thread and becomes the result 1; leaving the thread
    // function, it would have ended the whole process.
    EXPECT_EQ(result, "1");
    EXPECT_TRUE(HostTrace::Has("Plg - Invoke EXCEPTION"));
    EXPECT_TRUE(HostTrace::Has("Web - Invoke Sign ... (1)"));
    // The engine still answers (the lock was given back).
    EXPECT_EQ(engine.Invoke("Reset"), 0);
}

// "CertificatePresent": the current certificate is on a token.
TEST_F(PlgInvokeThreads, TheCurrentCertificateIsLookedUpOnTheTokens)
{
    EXPECT_EQ(Get("CertificatePresent"), "false") << "no current certificate";
    Set("Certificate", AsyncBase64(g_async->userDer));
    // AsyncWriteToken stored exactly these bytes as the certificate object.
    EXPECT_EQ(Get("CertificatePresent"), "true");
    Set("Certificate", AsyncBase64(AsyncDer(g_async->ca.get())));
    EXPECT_EQ(Get("CertificatePresent"), "false") << "the CA's certificate is on no token";
}
