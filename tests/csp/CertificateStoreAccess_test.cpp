// The store helpers over the stores of a temporary registry folder, with a
// chain of OpenSSL-made certificates (root, intermediate, end) that OpenSSL
// verifies as the helpers gather it.
#include "csp/CertificateStoreAccess.h"

#include "client/CertificateLists.h"
#include "der/x509/CCertificate.h"
#include "platform/CertStore.h"
#include "platform/Security.h"
#include "platform/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// A certificate with its private key and DER encoding. There is no destructor, and copies share
// both pointers, so one holder must free cert and key once; the fixture does that when the suite
// ends.
struct Made
{
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    Bytes der;
};

// A null issuer gives a self-signed certificate: its own name becomes the issuer name and its own
// key signs. Otherwise the issuer's cert and key are read here, so they must still be alive. The
// extensions are name and value pairs in OpenSSL's configuration syntax, added in the given order.
Made MakeCert(const char* cn, const Made* issuer, long serial,
              const std::vector<std::pair<const char*, const char*>>& extensions)
{
    Made made;
    made.key = EVP_EC_gen("P-256");
    made.cert = X509_new();
    // X.509 versions count from zero: 2 stands for v3, the version that allows extensions.
    X509_set_version(made.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(made.cert), serial);
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn), -1, -1,
                               0);
    X509_set_subject_name(made.cert, name);
    // Both setters copy the name, so it can be freed right after.
    X509_set_issuer_name(made.cert, issuer ? X509_get_subject_name(issuer->cert) : name);
    X509_NAME_free(name);
    // The validity runs from an hour ago to a day ahead, so the chain verifies at the time of the
    // test.
    X509_gmtime_adj(X509_getm_notBefore(made.cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(made.cert), 86400);
    // The key has to be in place before the extensions: the "hash" value of subjectKeyIdentifier
    // is computed from it.
    X509_set_pubkey(made.cert, made.key);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer ? issuer->cert : made.cert, made.cert, nullptr, nullptr, 0);
    for (const auto& [key, value] : extensions)
    {
        X509_EXTENSION* extension = X509V3_EXT_nconf(nullptr, &context, key, value);
        // -1 appends. The certificate keeps a copy, so the extension is freed here.
        X509_add_ext(made.cert, extension, -1);
        X509_EXTENSION_free(extension);
    }
    // Signing comes last because the signature covers every field set above.
    X509_sign(made.cert, issuer ? issuer->key : made.key, EVP_sha256());
    // With a null pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free once the
    // bytes are copied.
    unsigned char* out = nullptr;
    const int n = i2d_X509(made.cert, &out);
    made.der.assign(out, out + n);
    OPENSSL_free(out);
    return made;
}

// What the two identity callbacks below answer. SetUp resets both values before each test.
// g_sessionUser only borrows its text, so the string behind it must outlive the calls that use it.
bool g_system = false;
const char* g_sessionUser = nullptr;

bool IsSystem()
{
    return g_system;
}

// Fails without a user, and also when the name and its terminating zero do not fit: 8 characters
// need a size of at least 9. That check is what keeps the strcpy within the buffer.
bool SessionUser(char* buffer, size_t size)
{
    if (!g_sessionUser || std::strlen(g_sessionUser) >= size)
        return false;
    std::strcpy(buffer, g_sessionUser);
    return true;
}

// Adding the same certificate twice leaves one entry, because an existing one is replaced. A
// caller that passes context must free what it receives, and uses it after the store is closed
// here. A failed ASSERT leaves only this function, not the calling test.
void Add(const char* storeName, const Bytes& der, PCCERT_CONTEXT* context = nullptr)
{
    HCERTSTORE store = CertOpenSystemStoreA(0, storeName);
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), DWORD(der.size()),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, context));
    CertCloseStore(store, 0);
}

// Copies the encoding, so the result may outlive the context, which must not be null.
Bytes BytesOf(PCCERT_CONTEXT context)
{
    return Bytes(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded);
}

} // namespace

// The certificates are made once for the whole suite and shared by the tests, while each test gets
// its own registry folder and therefore its own stores.
class StoreAccess : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Issuers come first, since MakeCert signs with the issuer's key: root, then intermediate,
        // then the two certificates below it.
        s_root = MakeCert("Store Root", nullptr, 1, {{"basicConstraints", "critical,CA:TRUE"}});
        s_middle = MakeCert("Store Intermediate", &s_root, 2, {{"basicConstraints", "critical,CA:TRUE"}});
        // Serial 0x0102: its INTEGER element is 02 02 01 02.
        s_end = MakeCert(
            "Store Signer", &s_middle, 0x0102,
            {{"keyUsage", "critical,digitalSignature,nonRepudiation"}, {"subjectKeyIdentifier", "hash"}});
        // Differs from the signer where the tests need it: no nonRepudiation, but an extended key
        // usage.
        s_client =
            MakeCert("Store Client", &s_middle, 7,
                     {{"keyUsage", "digitalSignature"}, {"extendedKeyUsage", "clientAuth,emailProtection"}});
    }
    static void TearDownTestSuite()
    {
        for (Made* made : {&s_root, &s_middle, &s_end, &s_client})
        {
            X509_free(made->cert);
            EVP_PKEY_free(made->key);
        }
    }
    void SetUp() override
    {
        // Has to precede the first store access of a test, so that its stores land in the
        // temporary folder.
        m_environment.Set("UVN_REGISTRY", m_folder.Path());
        HelperCSPSetIdentity(&IsSystem, &SessionUser);
        g_system = false;
        g_sessionUser = nullptr;
    }
    // The callbacks are not tied to the fixture object and would otherwise stay in force after the
    // test.
    void TearDown() override { HelperCSPSetIdentity(nullptr, nullptr); }

    // The chain the helpers gather for the end certificate with a capacity.
    std::vector<Bytes> Chain(size_t capacity, bool root, bool* added)
    {
        // Added to "MY" on each call; the context obtained here becomes the first link of the
        // chain.
        PCCERT_CONTEXT end = nullptr;
        Add("MY", s_end.der, &end);
        // The capacity must be at least 1, as the end certificate takes the first slot.
        std::vector<PCCERT_CONTEXT> array(capacity, nullptr);
        array[0] = end;
        // Goes in as the capacity and comes back as the number of filled slots, the end
        // certificate included: with only the intermediate found, 4 becomes 2.
        size_t count = capacity;
        *added = HelperCSPGetIssuerChain(array.data(), &count, root);
        std::vector<Bytes> chain;
        for (size_t i = 0; i < count; ++i)
        {
            // The bytes are copied before the context is released; this loop also frees the end
            // certificate's context.
            chain.push_back(BytesOf(array[i]));
            CertFreeCertificateContext(array[i]);
        }
        return chain;
    }

    static Made s_root, s_middle, s_end, s_client;
    // Declared before the environment: members are destroyed in reverse order, so the folder
    // outlives the object that holds its path in a variable.
    ScopedTempFolder m_folder;
    ScopedEnvironment m_environment;
};

Made StoreAccess::s_root, StoreAccess::s_middle, StoreAccess::s_end, StoreAccess::s_client;

TEST_F(StoreAccess, TheAdministratorOpensOnlyTheSessionUsersStore)
{
    // Goes into the store of the user running the test, the one the session user's name has to
    // lead back to further down.
    Add("MY", s_end.der);
    g_system = true;
    EXPECT_EQ(HelperCSPOpenStore("MY"), nullptr) << "no session user: no store, never the administrator's";
    const std::string own = std::to_string(getuid());
    std::string user;
    ASSERT_TRUE(SecurityUserName(getuid(), user));
    // Points into user, which must stay unchanged as long as the callback can be asked.
    g_sessionUser = user.c_str();
    // Lower case on purpose: the certificate was added under "MY".
    HCERTSTORE store = HelperCSPOpenStore("my");
    ASSERT_NE(store, nullptr) << "the session user's store through the users' scope";
    // A null predecessor starts the enumeration. Since it is not continued, the context has to be
    // freed by hand.
    PCCERT_CONTEXT context = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(BytesOf(context), s_end.der);
    CertFreeCertificateContext(context);
    CertCloseStore(store, 0);
    // The SID text, a backslash and the name reach 100 characters.
    const std::string sidText = "S-1-22-1-" + own;
    // For uid 1000 the SID text has 13 characters, so the name gets 86, and 13 + 1 + 86 = 100. At
    // that length the helper must refuse to open a store.
    const std::string longName(99 - sidText.size(), 'A');
    EXPECT_EQ(HelperCSPOpenStore(longName.c_str()), nullptr);
}

TEST_F(StoreAccess, OnlyMyOpensTheMachineStoreToo)
{
    // A value that is only compared, not used as a handle. It shows whether the helper wrote to
    // its output: for "ca" it must stay, for "My" it must give way to a real handle.
    HCERTSTORE marker = reinterpret_cast<HCERTSTORE>(uintptr_t(1));
    HCERTSTORE machine = marker;
    HCERTSTORE ca = HelperCSPOpenStores("ca", &machine);
    ASSERT_NE(ca, nullptr);
    EXPECT_EQ(machine, marker);
    CertCloseStore(ca, 0);
    // Opening without an open-existing flag creates the machine's store, so it is there when the
    // helper looks for it.
    HCERTSTORE existing =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "MY");
    CertCloseStore(existing, 0);
    HCERTSTORE my = HelperCSPOpenStores("My", &machine);
    EXPECT_NE(machine, marker);
    EXPECT_NE(machine, nullptr);
    CertCloseStore(machine, 0);
    CertCloseStore(my, 0);
}

TEST_F(StoreAccess, IssuerChainStopsAtCapacityAndTakesTheRootOnlyFromRoot)
{
    Add("CA", s_middle.der);
    Add("CA", s_root.der);
    // Starts as true, so that the false expected after the first call must have been written by
    // the helper.
    bool added = true;
    // The end certificate alone fills a capacity of 1, so nothing can be added.
    EXPECT_EQ(Chain(1, true, &added).size(), 1u);
    EXPECT_FALSE(added);
    // The self-signed root in "CA" ends the walk without being taken.
    EXPECT_EQ(Chain(4, false, &added), (std::vector<Bytes>{s_end.der, s_middle.der}));
    EXPECT_TRUE(added);
    // Asking for the root changes nothing yet: it lies in "CA" but not in "ROOT".
    EXPECT_EQ(Chain(4, true, &added), (std::vector<Bytes>{s_end.der, s_middle.der}));
    Add("ROOT", s_root.der);
    const std::vector<Bytes> chain = Chain(4, true, &added);
    // Ends the test on a mismatch. The verification below uses the fixture's own X509 objects,
    // which stand for the gathered chain only because the bytes are equal.
    ASSERT_EQ(chain, (std::vector<Bytes>{s_end.der, s_middle.der, s_root.der}));
    // OpenSSL accepts the chain as gathered.
    X509_STORE* trust = X509_STORE_new();
    X509_STORE_add_cert(trust, s_root.cert);
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    // The stack borrows the pointer. sk_X509_free releases just the stack, so the certificate
    // stays for the suite to free.
    sk_X509_push(untrusted, s_middle.cert);
    X509_STORE_CTX* verify = X509_STORE_CTX_new();
    X509_STORE_CTX_init(verify, trust, s_end.cert, untrusted);
    EXPECT_EQ(X509_verify_cert(verify), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(verify));
    // The context refers to the store and the stack, so it goes before them.
    X509_STORE_CTX_free(verify);
    sk_X509_free(untrusted);
    X509_STORE_free(trust);
    // A capacity of 2 leaves no room for the root step.
    EXPECT_EQ(Chain(2, true, &added).size(), 2u);
}

TEST_F(StoreAccess, IssuerAndSerialMatchBareAndWhole)
{
    // Has the same issuer as the signer but serial 7, and is added first: a search that looked at
    // the issuer alone could return the wrong certificate.
    Add("MY", s_client.der);
    Add("MY", s_end.der);
    const X509_NAME* issuer = X509_get_issuer_name(s_end.cert);
    unsigned char* issuerDer = nullptr;
    const int issuerLength = i2d_X509_NAME(issuer, &issuerDer);
    // The serial 0x0102 as content octets only; the next array holds the same number as a DER
    // INTEGER with tag 02 and length 02. Both forms must match, while 0x0103 finds nothing.
    const uint8_t bare[] = {0x01, 0x02};
    const uint8_t whole[] = {0x02, 0x02, 0x01, 0x02};
    const uint8_t other[] = {0x01, 0x03};
    // In the tuples the arrays decay to pointers, which gives the rows one type despite their
    // different sizes; the length therefore travels separately.
    for (const auto& [serial, length, found] :
         {std::tuple{bare, sizeof bare, true}, std::tuple{whole, sizeof whole, true},
          std::tuple{other, sizeof other, false}})
    {
        PCCERT_CONTEXT context =
            HelperCSPFindCertificateByIssuerSerial(issuerDer, issuerLength, serial, length);
        EXPECT_EQ(context != nullptr, found) << length;
        if (context)
        {
            EXPECT_EQ(BytesOf(context), s_end.der);
        }
        // Null for the serial that is not found, which CertFreeCertificateContext accepts.
        CertFreeCertificateContext(context);
    }
    OPENSSL_free(issuerDer);
}

TEST_F(StoreAccess, RestrictUsageSetsWhatOpenSslReadsBack)
{
    const struct
    {
        const Bytes* der;
        // For the client certificate the result is the requested list, not an intersection:
        // emailProtection is dropped, and 1.3.6.1.4.1.311.20.2.2 appears although its extension
        // lacks it.
        std::vector<std::string> expected;
    } cases[] = {
        // Without an extended-key-usage extension: an empty list.
        {&s_end.der, {}},
        {&s_client.der, {"1.3.6.1.5.5.7.3.2", "1.3.6.1.4.1.311.20.2.2"}},
    };
    for (const auto& row : cases)
    {
        PCCERT_CONTEXT context = nullptr;
        Add("MY", *row.der, &context);
        ASSERT_TRUE(HelperCSPRestrictUsage(context, "1.3.6.1.5.5.7.3.2;1.3.6.1.4.1.311.20.2.2"));
        // The first call, without a buffer, only asks for the size.
        DWORD size = 0;
        ASSERT_TRUE(CertGetCertificateContextProperty(context, CERT_ENHKEY_USAGE_PROP_ID, nullptr, &size));
        Bytes value(size);
        ASSERT_TRUE(
            CertGetCertificateContextProperty(context, CERT_ENHKEY_USAGE_PROP_ID, value.data(), &size));
        // d2i advances the pointer it is given, so it gets a copy.
        const unsigned char* at = value.data();
        EXTENDED_KEY_USAGE* usage = d2i_EXTENDED_KEY_USAGE(nullptr, &at, long(value.size()));
        ASSERT_NE(usage, nullptr);
        std::vector<std::string> oids;
        for (int i = 0; i < sk_ASN1_OBJECT_num(usage); ++i)
        {
            char text[80];
            // The final 1 asks for dotted numbers instead of names, to compare with the expected
            // text.
            OBJ_obj2txt(text, sizeof text, sk_ASN1_OBJECT_value(usage, i), 1);
            oids.push_back(text);
        }
        EXTENDED_KEY_USAGE_free(usage);
        EXPECT_EQ(oids, row.expected);
        CertFreeCertificateContext(context);
    }
    // A CA is left as it is.
    PCCERT_CONTEXT ca = nullptr;
    Add("MY", s_middle.der, &ca);
    EXPECT_TRUE(HelperCSPRestrictUsage(ca, "1.3.6.1.5.5.7.3.2"));
    DWORD size = 0;
    // The call above reports success for a CA, yet the property must be absent.
    EXPECT_FALSE(CertGetCertificateContextProperty(ca, CERT_ENHKEY_USAGE_PROP_ID, nullptr, &size));
    CertFreeCertificateContext(ca);
}

TEST_F(StoreAccess, KeyProviderInformationRoundTrip)
{
    PCCERT_CONTEXT context = nullptr;
    Add("MY", s_end.der, &context);
    // 15 characters need 16 with the terminating zero: one too many for the narrow buffer below,
    // an exact fit for the wide one.
    const std::u16string provider(15, u'P');
    const std::u16string container = u"container-1";
    ASSERT_TRUE(
        HelperCSPSetKeyProvInfo(context, provider.c_str(), container.c_str(), AT_SIGNATURE, u"Signer"));
    // A provider name as long as its buffer reads back empty; the
    // container, shorter than its buffer, whole.
    char narrowProvider[15] = "x";
    char narrowContainer[32] = "";
    DWORD keySpec = 0;
    ASSERT_TRUE(HelperCSPGetKeyProvInfo(context, narrowProvider, sizeof narrowProvider, narrowContainer,
                                        sizeof narrowContainer, &keySpec));
    // The buffer started as "x", so the empty text was written by the helper. The call succeeds
    // even though the name did not fit.
    EXPECT_STREQ(narrowProvider, "");
    EXPECT_STREQ(narrowContainer, "container-1");
    EXPECT_EQ(keySpec, AT_SIGNATURE);
    WCHAR wideProvider[16] = {};
    // The size counts characters, not bytes. Container and key spec are not wanted here and are
    // passed as null.
    ASSERT_TRUE(HelperCSPGetKeyProvInfoW(context, wideProvider, 16, nullptr, 0, nullptr));
    EXPECT_EQ(std::u16string(wideProvider), provider);
    DWORD size = 0;
    ASSERT_TRUE(CertGetCertificateContextProperty(context, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size));
    // "Signer" has 6 characters; with the zero that makes 7, or 14 bytes.
    EXPECT_EQ(size, 7 * sizeof(WCHAR));
    // Copied onto another certificate, and collected by provider name.
    PCCERT_CONTEXT other = nullptr;
    Add("MY", s_client.der, &other);
    ASSERT_TRUE(HelperCSPCopyKeyProvInfo(context, other));
    HCERTSTORE my = HelperCSPOpenStore("MY");
    PCCERT_CONTEXT found[4] = {};
    // Narrowing character by character works because the name is plain ASCII.
    const std::string name(provider.begin(), provider.end());
    // Both certificates now name this provider, the client through the copy, so two are found.
    EXPECT_EQ(HelperCSPCollectCertificates(my, name.c_str(), found, 4, 0xFF, nullptr, nullptr), 2u);
    for (PCCERT_CONTEXT& entry : found)
        CertFreeCertificateContext(entry);
    // The array is used again, and the freed pointers must not be taken for entries.
    std::fill(std::begin(found), std::end(found), nullptr);
    // Non-repudiation only on the signer; a rule on the subject.
    EXPECT_EQ(HelperCSPCollectCertificates(my, nullptr, found, 4, 0x40, nullptr, nullptr), 1u);
    // Collecting appends to what the array already holds: the signer stays in slot 0, the client
    // goes to slot 1, and the count covers both.
    EXPECT_EQ(HelperCSPCollectCertificates(my, nullptr, found, 4, 0xFF, "subject|CN=Store Client", nullptr),
              2u);
    EXPECT_EQ(BytesOf(found[1]), s_client.der);
    // No subject matches this rule, so the count stays at 2.
    EXPECT_EQ(HelperCSPCollectCertificates(my, nullptr, found, 4, 0xFF, "CN=Other", nullptr), 2u);
    for (PCCERT_CONTEXT& entry : found)
        CertFreeCertificateContext(entry);
    CertCloseStore(my, 0);
    CertFreeCertificateContext(other);
    CertFreeCertificateContext(context);
}

TEST_F(StoreAccess, TheCertificateLayerSeesTheStoresOnceInstalled)
{
    Add("MY", s_end.der);
    Add("CA", s_middle.der);
    Add("ROOT", s_root.der);
    // Connects the certificate layer to the stores; the chain and list calls below depend on it.
    CspInstallStoreAccess();
    CCertificate* record = CertificateCreate(s_end.der.data(), s_end.der.size());
    ASSERT_NE(record, nullptr);
    char* chain = CertificateChainToBase64(record);
    ASSERT_NE(chain, nullptr);
    // Three certificates (end, intermediate, root) joined by semicolons give two separators.
    EXPECT_EQ(std::count(chain, chain + std::strlen(chain), ';'), 2) << chain;
    std::free(chain);
    CertificateFree(record);
    // Slots that are not filled stay null, so the loop at the end can go over all eight.
    CCertificate* list[8] = {};
    EXPECT_TRUE(CertificateListCollect(list, 8, 0, nullptr, nullptr, true, true, false));
    EXPECT_NE(list[0], nullptr);
    for (CCertificate* entry : list)
        CertificateFree(entry);
}
