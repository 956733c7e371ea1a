// Objects as an application sees them through the loaded module, on the
// in-memory session token (slot 100): data objects and certificates made,
// read, changed, copied, searched and destroyed, the template rules of the
// searches, and the certificate filters that the configuration sets for a
// calling program.
#include "ModuleFixture.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>

namespace
{

// A session opened without CKF_RW_SESSION is read-only. PKCS#11 still wants CKF_SERIAL_SESSION set
// on each open, so the flag stands here alone.
constexpr CK_FLAGS kReadOnly = CKF_SERIAL_SESSION;
// Handles of token objects start above this value and those of session objects lie below it, so a
// handle alone tells where its object lives.
constexpr CK_OBJECT_HANDLE kTokenObjectBase = 0x10000;
// All bits set is the length PKCS#11 writes into ulValueLen for an attribute that cannot be given,
// which keeps it apart from a true length such as 0.
constexpr CK_ULONG kUnanswered = ~CK_ULONG(0);

using Bytes = std::vector<uint8_t>;
using Handles = std::vector<CK_OBJECT_HANDLE>;

// Resolves the Linux link to the running executable. The module is loaded into this test process,
// so this is the name a filter list must hold to apply to the tests themselves.
std::string ProgramFileName()
{
    return std::filesystem::read_symlink("/proc/self/exe").filename().string();
}

// Works on its own copy, so the caller's list keeps its order. Comparisons that use it leave the
// order of a search open; those that compare Handles directly also pin the order.
Handles Sorted(Handles handles)
{
    std::sort(handles.begin(), handles.end());
    return handles;
}

// ---- Certificates made with OpenSSL -------------------------------------------------

struct KeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// The key is generated on the first call and shared by all certificates made here, which saves
// repeated RSA generation and lets two certificates agree in their public key. The static pointer
// keeps ownership, so callers must not free the result.
EVP_PKEY* TestKey()
{
    static std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_RSA_gen(2048));
    return key.get();
}

// A self-signed certificate of "CN=Module Objects Test" with the key usage
// given (as the OpenSSL configuration writes it), valid from the given
// number of days before now for a year.
Bytes MakeCertificate(const char* keyUsage, long daysBefore, long serial)
{
    // An empty result is the sign of failure: it is returned when the certificate cannot be
    // allocated, signed or encoded. ModuleCertificates::SetUp tests its two certificates for it.
    Bytes der;
    X509* certificate = X509_new();
    if (!certificate)
        return der;
    // The field counts from zero, so 2 means X.509 version 3, the version that may carry
    // extensions such as the key usage.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
    // The offset is in seconds from now and negative for the past: 3 days before gives -259200.
    // The end date below also counts from now, so a larger daysBefore moves only the start.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -daysBefore * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 365L * 86400L);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Module Objects Test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Mavrosk Tests"), -1, -1, 0);
    // The issuer name is copied from the subject, so this has to come after both name entries are
    // added. Equal names and signing with its own key make the certificate self-signed.
    X509_set_issuer_name(certificate, name);
    X509_set_pubkey(certificate, TestKey());
    X509V3_CTX context;
    // The key usage is parsed from the string alone, with no configuration database behind it.
    // Issuer and subject in the context are the same certificate because it signs itself.
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    if (X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, NID_key_usage, keyUsage))
    {
        // The certificate takes a copy of the extension, appended at the end for -1, so the
        // original still has to be freed here.
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }
    // The signature covers the names, dates, key and extension, so signing must stay the last
    // change before encoding. The call returns the signature's length, and 0 on failure.
    if (X509_sign(certificate, TestKey(), EVP_sha256()) > 0)
    {
        // A null output asks only for the encoded length. The second call advances the pointer it
        // is given past the written bytes, which is why it gets the separate variable out.
        const int length = i2d_X509(certificate, nullptr);
        if (length > 0)
        {
            der.resize(length);
            unsigned char* out = der.data();
            i2d_X509(certificate, &out);
        }
    }
    X509_free(certificate);
    return der;
}

// ---- Fixture ------------------------------------------------------------------------

class ModuleObjects : public SoftTokenModuleTest
{
protected:
    // The PIN goes over with its length and needs no terminator. The cast drops const only because
    // the PKCS#11 signature has no const. In PKCS#11 a login counts for all of the application's
    // sessions on that token.
    CK_RV Login(const std::string& pin)
    {
        return m_functions->C_Login(m_session, CKU_USER,
                                    reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                                    pin.size());
    }

    // Returns the module's code instead of checking it, so that tests can also expect a refusal.
    // Session 0, which is no valid handle, stands for m_session. The template points into locals
    // and the caller's strings, all of which outlive the call.
    CK_RV CreateData(const std::string& label, const std::string& value, bool token, CK_OBJECT_HANDLE* handle,
                     bool privateObject = false, CK_SESSION_HANDLE session = 0)
    {
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_BBOOL onToken = token ? CK_TRUE : CK_FALSE;
        CK_BBOOL isPrivate = privateObject ? CK_TRUE : CK_FALSE;
        std::string application = "module tests";
        CK_ATTRIBUTE pattern[] = {
            {CKA_CLASS, &dataClass, sizeof dataClass},
            {CKA_TOKEN, &onToken, sizeof onToken},
            {CKA_PRIVATE, &isPrivate, sizeof isPrivate},
            {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
            {CKA_APPLICATION, application.data(), application.size()},
            {CKA_VALUE, const_cast<char*>(value.data()), value.size()},
        };
        return m_functions->C_CreateObject(session ? session : m_session, pattern, std::size(pattern),
                                           handle);
    }
    // For objects whose creation has to succeed. A failure is recorded with the label but does not
    // stop the test, which then goes on with 0 unless the call wrote a handle.
    CK_OBJECT_HANDLE Data(const std::string& label, const std::string& value, bool token)
    {
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(CreateData(label, value, token, &handle), CKR_OK) << label;
        return handle;
    }
    // Always makes a token object and uses id for both the label and CKA_ID, so a test can find
    // the certificate by either. The value is passed on unchecked, which lets the broken bytes
    // through to the module.
    CK_OBJECT_HANDLE Certificate(const Bytes& value, const std::string& id)
    {
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE type = CKC_X_509;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE pattern[] = {
            {CKA_CLASS, &certificateClass, sizeof certificateClass},
            {CKA_CERTIFICATE_TYPE, &type, sizeof type},
            {CKA_TOKEN, &yes, sizeof yes},
            {CKA_LABEL, const_cast<char*>(id.data()), id.size()},
            {CKA_ID, const_cast<char*>(id.data()), id.size()},
            {CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()},
        };
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(m_functions->C_CreateObject(m_session, pattern, std::size(pattern), &handle), CKR_OK) << id;
        return handle;
    }

    // Every handle a search of the template returns, in the order given.
    Handles Find(std::vector<CK_ATTRIBUTE> pattern, CK_SESSION_HANDLE session = 0)
    {
        if (!session)
            session = m_session;
        Handles found;
        // The template is taken by value because the call wants a non-const pointer. Its entries
        // still point at the caller's variables, which must live until this call returns.
        EXPECT_EQ(m_functions->C_FindObjectsInit(session, pattern.data(), pattern.size()), CKR_OK);
        CK_OBJECT_HANDLE batch[4];
        CK_ULONG count = 0;
        // Takes the handles in batches of up to four until a call returns none. Five matches
        // arrive as 4, 1 and 0.
        while (m_functions->C_FindObjects(session, batch, std::size(batch), &count) == CKR_OK && count > 0)
            found.insert(found.end(), batch, batch + count);
        // The search has to be closed even when it found nothing, since a further
        // C_FindObjectsInit on the same session would otherwise get CKR_OPERATION_ACTIVE.
        EXPECT_EQ(m_functions->C_FindObjectsFinal(session), CKR_OK);
        return found;
    }
    Handles FindClass(CK_OBJECT_CLASS objectClass)
    {
        return Find({{CKA_CLASS, &objectClass, sizeof objectClass}});
    }

    // The value of one attribute, read with the length query first.
    std::string Value(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
    {
        // With a null pValue the first call only fills in ulValueLen, which then sizes the string
        // for the second call. A failed query yields a marker text, so the caller's comparison
        // fails with a readable message.
        CK_ATTRIBUTE entry{type, nullptr, 0};
        if (m_functions->C_GetAttributeValue(m_session, object, &entry, 1) != CKR_OK)
            return "<unreadable>";
        std::string value(entry.ulValueLen, '\0');
        entry.pValue = value.data();
        EXPECT_EQ(m_functions->C_GetAttributeValue(m_session, object, &entry, 1), CKR_OK);
        value.resize(entry.ulValueLen);
        return value;
    }
};

// ---- Data objects -------------------------------------------------------------------

TEST_F(ModuleObjects, DataObjectsLiveOnTheTokenOrInTheSession)
{
    Start();
    const CK_OBJECT_HANDLE onToken = Data("kept", "token payload", true);
    const CK_OBJECT_HANDLE inSession = Data("passing", "session payload", false);
    EXPECT_GE(onToken, kTokenObjectBase + 1);
    EXPECT_GE(inSession, 1u);
    EXPECT_LT(inSession, kTokenObjectBase);

    EXPECT_EQ(Value(onToken, CKA_LABEL), "kept");
    EXPECT_EQ(Value(onToken, CKA_APPLICATION), "module tests");
    EXPECT_EQ(Value(onToken, CKA_VALUE), "token payload");
    EXPECT_EQ(Value(inSession, CKA_VALUE), "session payload");

    std::string label = "kept";
    EXPECT_EQ(Find({{CKA_LABEL, label.data(), label.size()}}), Handles{onToken});
    CK_BBOOL no = CK_FALSE;
    CK_BBOOL yes = CK_TRUE;
    // The token's own "Soft Token Info" object is a token object too.
    std::string infoLabel = "Soft Token Info";
    const Handles info = Find({{CKA_LABEL, infoLabel.data(), infoLabel.size()}});
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(Find({{CKA_TOKEN, &no, sizeof no}}), Handles{inSession});
    // Compared without Sorted: token objects are expected in the order they came to be, the info
    // object first. The class search below mixes token and session objects and leaves the order
    // open.
    EXPECT_EQ(Find({{CKA_TOKEN, &yes, sizeof yes}}), (Handles{info[0], onToken}));
    EXPECT_EQ(Sorted(FindClass(CKO_DATA)), Sorted({info[0], onToken, inSession}));

    std::string renamed = "renamed";
    CK_ATTRIBUTE change{CKA_LABEL, renamed.data(), renamed.size()};
    ASSERT_EQ(m_functions->C_SetAttributeValue(m_session, onToken, &change, 1), CKR_OK);
    EXPECT_EQ(Value(onToken, CKA_LABEL), "renamed");
    EXPECT_EQ(m_functions->C_SetAttributeValue(m_session, onToken, nullptr, 1), CKR_ARGUMENTS_BAD);

    ASSERT_EQ(m_functions->C_DestroyObject(m_session, onToken), CKR_OK);
    EXPECT_EQ(Find({{CKA_TOKEN, &yes, sizeof yes}}), info);
    CK_ATTRIBUTE read{CKA_LABEL, nullptr, 0};
    EXPECT_EQ(m_functions->C_GetAttributeValue(m_session, onToken, &read, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(m_functions->C_DestroyObject(m_session, onToken), CKR_OBJECT_HANDLE_INVALID);
    // Exactly one line for the two destroy calls: the successful one traces no failure, and the
    // failed attribute read in between does not count as one either.
    EXPECT_EQ(TraceLines::Instance().Count("Pkcs11 - Failed to destroy object"), 1u);
}

TEST_F(ModuleObjects, GetAttributeValueAnswersEveryEntryOfTheTemplate)
{
    Start();
    const CK_OBJECT_HANDLE object = Data("answered", "0123456789", false);
    // The start value 99 shows whether the module wrote the class. Two elements offer more room
    // than the attribute needs, and the length must come back as the size of one.
    CK_OBJECT_CLASS objectClass[2] = {99, 99};
    char shortBuffer[4];
    CK_BYTE modulus[8];
    CK_ATTRIBUTE entries[] = {
        {CKA_CLASS, objectClass, sizeof objectClass}, // a fixed-length type offered 16 bytes
        {CKA_MODULUS, modulus, sizeof modulus},       // a data object has none
        {CKA_VALUE, shortBuffer, sizeof shortBuffer}, // too small for 10 bytes
        {CKA_LABEL, nullptr, 0},                      // length only
    };
    // One call mixes a success, a missing attribute, a short buffer and a length query. The second
    // entry's failure decides the result, yet the entries after it are still answered.
    const CK_RV rv = m_functions->C_GetAttributeValue(m_session, object, entries, std::size(entries));
    // The first failure in template order.
    EXPECT_EQ(rv, CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(entries[0].ulValueLen, sizeof(CK_OBJECT_CLASS));
    EXPECT_EQ(objectClass[0], CKO_DATA);
    EXPECT_EQ(entries[1].ulValueLen, kUnanswered);
    // Too short a buffer reports the 10 bytes needed, not the all-ones length of the missing
    // attribute above. The 8 below is the length of "answered".
    EXPECT_EQ(entries[2].ulValueLen, 10u);
    EXPECT_EQ(entries[3].ulValueLen, 8u);
    EXPECT_EQ(TraceLines::Instance().Count("Pkcs11 - Failed to get all attribute values"), 1u);
    EXPECT_EQ(m_functions->C_GetAttributeValue(m_session, object, nullptr, 2), CKR_ARGUMENTS_BAD);
}

TEST_F(ModuleObjects, ReadOnlySessionsAndSessionsWithoutLoginMakeWhatTheyMay)
{
    Start();
    const CK_SESSION_HANDLE reader = Open(kReadOnly);
    CK_OBJECT_HANDLE handle = 0;
    // The same read-only session is refused a token object but may make a session object, so the
    // token flag alone decides between these two calls.
    EXPECT_EQ(CreateData("refused", "x", true, &handle, false, reader), CKR_SESSION_READ_ONLY);
    ASSERT_EQ(CreateData("allowed", "x", false, &handle, false, reader), CKR_OK);
    // Kept under its own name because handle is overwritten by the objects made further down.
    const CK_OBJECT_HANDLE readersObject = handle;

    // Another session sees and changes the object but may not destroy it.
    EXPECT_EQ(Value(readersObject, CKA_LABEL), "allowed");
    EXPECT_EQ(m_functions->C_DestroyObject(m_session, readersObject), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(m_functions->C_DestroyObject(reader, readersObject), CKR_OK);

    // The session objects of a session die with it.
    const CK_SESSION_HANDLE passing = Open(kReadOnly);
    ASSERT_EQ(CreateData("short lived", "x", false, &handle, false, passing), CKR_OK);
    ASSERT_EQ(m_functions->C_CloseSession(passing), CKR_OK);
    CK_ATTRIBUTE read{CKA_LABEL, nullptr, 0};
    EXPECT_EQ(m_functions->C_GetAttributeValue(m_session, handle, &read, 1), CKR_OBJECT_HANDLE_INVALID);

    // The same private token object is refused before the login and made after it. After the
    // logout it is no longer found, though nothing destroyed it.
    EXPECT_EQ(CreateData("secret", "x", true, &handle, true), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(Login("8642"), CKR_OK);
    ASSERT_EQ(CreateData("secret", "x", true, &handle, true), CKR_OK);
    std::string label = "secret";
    EXPECT_EQ(Find({{CKA_LABEL, label.data(), label.size()}}), Handles{handle});
    ASSERT_EQ(m_functions->C_Logout(m_session), CKR_OK);
    EXPECT_TRUE(Find({{CKA_LABEL, label.data(), label.size()}}).empty());
}

TEST_F(ModuleObjects, CreateObjectTracesTheTemplateBeforeTheSessionIsLookedUp)
{
    Start();
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    std::string label = "traced before lookup";
    CK_ATTRIBUTE pattern[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                              {CKA_LABEL, label.data(), label.size()}};
    CK_OBJECT_HANDLE handle = 0;
    // Clears the lines written since the start, so the counts below belong to the calls of this
    // test alone.
    TraceLines::Instance().Clear();
    // No session has the handle 250, yet the label's text and attribute name are in the trace, so
    // the template is written out before the lookup fails.
    EXPECT_EQ(m_functions->C_CreateObject(250, pattern, 2, &handle), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(TraceLines::Instance().Count("'traced before lookup'"), 1u);
    EXPECT_EQ(TraceLines::Instance().Count("CKA_LABEL"), 1u);

    EXPECT_EQ(m_functions->C_CreateObject(m_session, nullptr, 2, &handle), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(m_functions->C_CreateObject(m_session, pattern, 2, nullptr), CKR_ARGUMENTS_BAD);
    // Starting at the second entry leaves out CKA_CLASS, without which no object can be made. The
    // single trace line below also shows that the earlier refusals, for the session and the null
    // pointers, do not write it.
    EXPECT_EQ(m_functions->C_CreateObject(m_session, pattern + 1, 1, &handle), CKR_TEMPLATE_INCOMPLETE);
    EXPECT_EQ(TraceLines::Instance().Count("Pkcs11 - Failed to create object"), 1u);
    CK_ATTRIBUTE unknown[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                              {0x7000, label.data(), label.size()}};
    EXPECT_EQ(m_functions->C_CreateObject(m_session, unknown, 2, &handle), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(TraceLines::Instance().Count("Pkcs11 - Failed to init attribute list"), 1u);
}

TEST_F(ModuleObjects, CopyObjectMakesANewObjectWithTheChangedValues)
{
    Start();
    const CK_OBJECT_HANDLE original = Data("original", "shared value", false);
    std::string label = "copy";
    // Only the label is named in the template; the value comes over from the original, which
    // itself keeps its old label.
    CK_ATTRIBUTE change{CKA_LABEL, label.data(), label.size()};
    CK_OBJECT_HANDLE copy = 0;
    ASSERT_EQ(m_functions->C_CopyObject(m_session, original, &change, 1, &copy), CKR_OK);
    EXPECT_NE(copy, original);
    EXPECT_EQ(Value(copy, CKA_LABEL), "copy");
    EXPECT_EQ(Value(copy, CKA_VALUE), "shared value");
    EXPECT_EQ(Value(original, CKA_LABEL), "original");
    EXPECT_EQ(m_functions->C_CopyObject(m_session, 120, &change, 1, &copy), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(m_functions->C_CopyObject(m_session, original, &change, 1, nullptr), CKR_ARGUMENTS_BAD);
}

// Before initialisation that error comes first. Afterwards the arguments make no difference: a
// real object, an unknown object and an unknown session with a null size all get the same answer,
// and the trace shows that no session lookup failed.
TEST_F(ModuleObjects, GetObjectSizeIsNeverSupported)
{
    CK_ULONG size = 0;
    EXPECT_EQ(m_functions->C_GetObjectSize(1, 1, &size), CKR_CRYPTOKI_NOT_INITIALIZED);
    Start();
    const CK_OBJECT_HANDLE object = Data("sized", "abc", true);
    EXPECT_EQ(m_functions->C_GetObjectSize(m_session, object, &size), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(m_functions->C_GetObjectSize(m_session, 0x4242, &size), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(m_functions->C_GetObjectSize(250, object, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(TraceLines::Instance().Count("Pkcs11 - Failed to get session"), 0u);
}

// ---- Searches -----------------------------------------------------------------------

TEST_F(ModuleObjects, SearchTemplatesAreTakenOverOrRefusedAsInconsistent)
{
    Start();
    const Handles made = {Data("one", "1", true), Data("two", "2", false), Data("three", "3", true)};

    // A null template is refused only when the count says there are entries. With a count of 0,
    // further down, it is a valid search for everything.
    EXPECT_EQ(m_functions->C_FindObjectsInit(m_session, nullptr, 2), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(TraceLines::Instance().Count("Pkcs11 - Bad template"), 1u);
    std::string value = "x";
    CK_ATTRIBUTE unknown{0x7000, value.data(), value.size()};
    EXPECT_EQ(m_functions->C_FindObjectsInit(m_session, &unknown, 1), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(TraceLines::Instance().Count("Pkcs11 - Bad template"), 2u);

    // No template matches every object, the token's "Soft Token Info"
    // object too.
    std::string infoLabel = "Soft Token Info";
    const Handles info = Find({{CKA_LABEL, infoLabel.data(), infoLabel.size()}});
    ASSERT_EQ(info.size(), 1u);
    Handles all = made;
    all.push_back(info[0]);
    ASSERT_EQ(m_functions->C_FindObjectsInit(m_session, nullptr, 0), CKR_OK);
    // A second init is refused while a search is running and leaves the first one intact, as the
    // C_FindObjects call after it shows.
    EXPECT_EQ(m_functions->C_FindObjectsInit(m_session, nullptr, 0), CKR_OPERATION_ACTIVE);
    CK_OBJECT_HANDLE found[8];
    CK_ULONG count = 0;
    ASSERT_EQ(m_functions->C_FindObjects(m_session, found, std::size(found), &count), CKR_OK);
    EXPECT_EQ(Sorted(Handles(found, found + count)), Sorted(all));
    // Four are the three objects made here and the token's info object. There is room for eight,
    // so one call hands out all of them.
    EXPECT_EQ(TraceLines::Instance().Count("Pkcs11 - Found 4 objects"), 1u);
    // The two refused calls do not end the search: the first C_FindObjectsFinal below still
    // succeeds, and only the second finds nothing to close.
    EXPECT_EQ(m_functions->C_FindObjects(m_session, found, 1, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(m_functions->C_FindObjects(m_session, nullptr, 1, &count), CKR_ARGUMENTS_BAD);

    TraceLines::Instance().Clear();
    EXPECT_EQ(m_functions->C_FindObjectsFinal(m_session), CKR_OK);
    EXPECT_EQ(m_functions->C_FindObjectsFinal(m_session), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(TraceLines::Instance().Count("Session - Find operation not initialized"), 1u);
    EXPECT_EQ(TraceLines::Instance().Count("Pkcs11 - Failed to finalize"), 1u);
    EXPECT_EQ(m_functions->C_FindObjects(m_session, found, 1, &count), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(ModuleObjects, FindObjectsHandsOutASearchInBatches)
{
    Start();
    // The even numbers 0, 2 and 4 become token objects, 1 and 3 session objects, so the batches
    // have to run across both kinds.
    for (int i = 0; i < 5; ++i)
        Data("batch", std::to_string(i), i % 2 == 0);
    std::string label = "batch";
    CK_ATTRIBUTE pattern{CKA_LABEL, label.data(), label.size()};
    ASSERT_EQ(m_functions->C_FindObjectsInit(m_session, &pattern, 1), CKR_OK);
    CK_OBJECT_HANDLE found[2];
    Handles all;
    std::vector<CK_ULONG> counts;
    // Five matches in batches of two give 2, 2, 1 and 0. The fourth call shows that a used-up
    // search still returns CKR_OK, with a count of 0.
    for (int call = 0; call < 4; ++call)
    {
        // A start value that no batch of two can yield, so a count the module failed to write
        // would show up in the list.
        CK_ULONG count = 99;
        ASSERT_EQ(m_functions->C_FindObjects(m_session, found, 2, &count), CKR_OK);
        counts.push_back(count);
        all.insert(all.end(), found, found + count);
    }
    EXPECT_EQ(counts, (std::vector<CK_ULONG>{2, 2, 1, 0}));
    // Each object once.
    const Handles sorted = Sorted(all);
    EXPECT_EQ(sorted.size(), 5u);
    // Equal handles lie side by side once sorted, so reaching the end means that no object was
    // handed out twice.
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    EXPECT_EQ(m_functions->C_FindObjectsFinal(m_session), CKR_OK);
}

// ---- Certificate filters of the calling program --------------------------------------

struct CertificateSet
{
    // The two real certificates share key, names and dates and differ in key usage and serial
    // number, so a filter that tells them apart by content has only these to go by.
    Bytes signing = MakeCertificate("critical,digitalSignature", 3, 1);
    Bytes nonRepudiation = MakeCertificate("critical,nonRepudiation", 3, 2);
    // Not a certificate at all: its key usage cannot be known.
    Bytes broken = Bytes{0x30, 0x03, 0x02, 0x01, 0x05};
};

// Adds the three certificates to the object helpers. They are built with the fixture, but they
// enter the token only through MakeAll, because each test first has to start the module with its
// own configuration.
class ModuleCertificates : public ModuleObjects
{
protected:
    void SetUp() override
    {
        // The base fixture is set up first. The assertions then stop a test whose certificates
        // OpenSSL could not make, before an empty value reaches the module.
        ModuleObjects::SetUp();
        ASSERT_FALSE(m_certificates.signing.empty());
        ASSERT_FALSE(m_certificates.nonRepudiation.empty());
    }
    // Needs a started module, since the certificates are created through m_session. The handles
    // stay 0 until then.
    void MakeAll()
    {
        m_signing = Certificate(m_certificates.signing, "signing");
        m_nonRepudiation = Certificate(m_certificates.nonRepudiation, "nonrep");
        m_broken = Certificate(m_certificates.broken, "broken");
    }

    CertificateSet m_certificates;
    CK_OBJECT_HANDLE m_signing = 0;
    CK_OBJECT_HANDLE m_nonRepudiation = 0;
    CK_OBJECT_HANDLE m_broken = 0;
};

TEST_F(ModuleCertificates, WithoutFiltersEveryCertificateIsFound)
{
    Start();
    MakeAll();
    EXPECT_EQ(Sorted(FindClass(CKO_CERTIFICATE)), Sorted({m_signing, m_nonRepudiation, m_broken}));
    EXPECT_EQ(Value(m_nonRepudiation, CKA_VALUE),
              std::string(m_certificates.nonRepudiation.begin(), m_certificates.nonRepudiation.end()));
}

TEST_F(ModuleCertificates, DisableNonRepHidesNonRepudiationCertificatesFromGeneralSearches)
{
    Start("DisableNonRep=" + ProgramFileName() + "\n");
    MakeAll();
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    // The broken certificate is missing as well as the non-repudiation one: with the filter on, a
    // certificate whose key usage cannot be read is also kept out of a general search.
    EXPECT_EQ(FindClass(CKO_CERTIFICATE), Handles{m_signing});

    // A search that names the certificate finds it.
    std::string id = "nonrep";
    // The class entry is the same as in the general search above; the added CKA_ID lifts the
    // filter. The next search shows the same for CKA_VALUE.
    EXPECT_EQ(Find({{CKA_CLASS, &certificateClass, sizeof certificateClass}, {CKA_ID, id.data(), id.size()}}),
              Handles{m_nonRepudiation});
    Bytes& value = m_certificates.nonRepudiation;
    EXPECT_EQ(Find({{CKA_CLASS, &certificateClass, sizeof certificateClass},
                    {CKA_VALUE, value.data(), value.size()}}),
              Handles{m_nonRepudiation});
    // Searches for other classes are not touched.
    const CK_OBJECT_HANDLE data = Data("beside", "v", true);
    // Beside the token's own "Soft Token Info" object.
    std::string info = "Soft Token Info";
    const Handles tokenInfo = Find({{CKA_LABEL, info.data(), info.size()}});
    ASSERT_EQ(tokenInfo.size(), 1u);
    EXPECT_EQ(FindClass(CKO_DATA), (Handles{tokenInfo[0], data}));
}

TEST_F(ModuleCertificates, ProgramListsNameOtherProgramsOnly)
{
    // Lists may hold several names separated by semicolons. Neither list names this test program,
    // so both filters stay off and even the broken certificate is found.
    Start("DisableNonRep=firefox;thunderbird\nDisableDuplicate=firefox\n");
    MakeAll();
    EXPECT_EQ(Sorted(FindClass(CKO_CERTIFICATE)), Sorted({m_signing, m_nonRepudiation, m_broken}));
}

TEST_F(ModuleCertificates, DisableDuplicateHidesTheOlderOfTwoEqualCertificates)
{
    // Gives at most the first ten characters of the program's name, and the filter is still
    // expected to apply, so a list entry need not be the full file name.
    Start("DisableDuplicate=" + ProgramFileName().substr(0, 10) + "\n");
    // Both share names, key and key usage and differ in serial number and start date, 20 days ago
    // against 2, so the second one is kept. The third certificate, from 3 days ago, also has the
    // same names and key, but its other key usage means it is no duplicate and it stays visible.
    const CK_OBJECT_HANDLE older = Certificate(MakeCertificate("critical,digitalSignature", 20, 11), "older");
    const CK_OBJECT_HANDLE newer = Certificate(MakeCertificate("critical,digitalSignature", 2, 12), "newer");
    const CK_OBJECT_HANDLE other = Certificate(m_certificates.nonRepudiation, "other usage");
    EXPECT_EQ(Sorted(FindClass(CKO_CERTIFICATE)), Sorted({newer, other}));
    const CK_OBJECT_HANDLE data = Data("beside", "v", true);
    // Beside the token's own "Soft Token Info" object.
    std::string info = "Soft Token Info";
    const Handles tokenInfo = Find({{CKA_LABEL, info.data(), info.size()}});
    ASSERT_EQ(tokenInfo.size(), 1u);
    EXPECT_EQ(FindClass(CKO_DATA), (Handles{tokenInfo[0], data}));
    // Hidden from searches, the older one is still there.
    EXPECT_EQ(Value(older, CKA_LABEL), "older");
}

} // namespace
