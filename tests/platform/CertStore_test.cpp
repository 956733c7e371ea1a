// The current user's "MY" store of the certificate-store stand-in: files
// named by the SHA-1 that OpenSSL computes, the add dispositions, finding,
// deleting and the properties the provider token sets.
#include "platform/CertStore.h"
#include "platform/LastError.h"

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// A DER SEQUENCE standing for a certificate (the store reads no more).
Bytes Certificate(uint8_t mark)
{
    // Tag 0x30 with length 3 holds an INTEGER of one byte, five bytes in all. Different marks give
    // different hashes, and so different files.
    return Bytes{0x30, 0x03, 0x02, 0x01, mark};
}

// The independent side of the file name check: OpenSSL's digest as 40 upper-case hex digits, the
// form in which the store names its files.
std::string Sha1Hex(const Bytes& bytes)
{
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(bytes.data(), bytes.size(), digest);
    std::string text;
    // Two digits and the terminator that snprintf writes.
    char hex[3];
    for (uint8_t byte : digest)
    {
        std::snprintf(hex, sizeof hex, "%02X", byte);
        text += hex;
    }
    return text;
}

} // namespace

// Gives each test an open "MY" store below a temporary folder. m_store has to hold an open handle
// when a test ends, because TearDown closes it; a test that closes the handle itself must open a
// new one.
class CertStore : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Set before the store is opened, so that the store's folder is made below the temporary
        // one.
        m_environment.Set("UVN_REGISTRY", m_folder.Path());
        m_store = CertOpenSystemStoreA(0, "MY");
        ASSERT_NE(m_store, nullptr);
    }
    void TearDown() override { CertCloseStore(m_store, 0); }

    std::vector<Bytes> Listed()
    {
        std::vector<Bytes> listed;
        // Each call takes the previous context and returns the next one, null at the end. The loop
        // frees none itself, so the bytes are copied out before c is handed back.
        for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(m_store, nullptr); c;
             c = CertEnumCertificatesInStore(m_store, c))
            listed.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
        return listed;
    }

    std::string Folder() const { return m_folder.Path() + "/SystemCertificates/CurrentUser/MY"; }

    ScopedTempFolder m_folder;
    ScopedEnvironment m_environment;
    HCERTSTORE m_store = nullptr;
};

TEST_F(CertStore, CertificatesAreFilesNamedByTheirHash)
{
    const Bytes one = Certificate(1), two = Certificate(2);
    // CERT_STORE_ADD_NEW succeeds only for a certificate not yet there, so both passes also show
    // that the two do not count as one.
    for (const Bytes& c : {one, two})
        ASSERT_TRUE(CertAddEncodedCertificateToStore(m_store, X509_ASN_ENCODING, c.data(), DWORD(c.size()),
                                                     CERT_STORE_ADD_NEW, nullptr));
    for (const Bytes& c : {one, two})
    {
        struct stat info;
        ASSERT_EQ(stat((Folder() + "/" + Sha1Hex(c) + ".cer").c_str(), &info), 0);
        // Only the owner may read or write the file, and below only the owner may enter the
        // folder.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    struct stat info;
    ASSERT_EQ(stat(Folder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(Listed().size(), 2u);

    // Dispositions for a certificate already there.
    EXPECT_FALSE(CertAddEncodedCertificateToStore(m_store, X509_ASN_ENCODING, one.data(), DWORD(one.size()),
                                                  CERT_STORE_ADD_NEW, nullptr));
    EXPECT_EQ(GetLastError(), CRYPT_E_EXISTS);
    PCCERT_CONTEXT context = nullptr;
    // Replacing a certificate that exists succeeds and hands out a context, which is freed at the
    // end of the test, after the certificate itself has been deleted.
    ASSERT_TRUE(CertAddEncodedCertificateToStore(m_store, X509_ASN_ENCODING, one.data(), DWORD(one.size()),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, &context));
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(Bytes(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded), one);
    // Only whole DER elements are certificates.
    const Bytes cut{0x30, 0x05, 0x02, 0x01};
    // The head announces five content bytes but only two follow, so the element is cut short and
    // must be refused before anything is stored.
    EXPECT_FALSE(CertAddEncodedCertificateToStore(m_store, X509_ASN_ENCODING, cut.data(), DWORD(cut.size()),
                                                  CERT_STORE_ADD_NEW, nullptr));
    EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_BADTAG);

    // Found by hash and deleted.
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(one.data(), one.size(), digest);
    // The blob only points at digest, which therefore has to stay alive for both searches.
    CRYPT_HASH_BLOB hash{sizeof digest, digest};
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(m_store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &hash, nullptr);
    ASSERT_NE(found, nullptr);
    // The delete call takes the context over, so no free of found follows.
    EXPECT_TRUE(CertDeleteCertificateFromStore(found));
    EXPECT_EQ(CertFindCertificateInStore(m_store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &hash, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
    // Comparing the whole list shows that the other certificate survived the deletion.
    EXPECT_EQ(Listed(), std::vector<Bytes>{two});
    CertFreeCertificateContext(context);
}

TEST_F(CertStore, KeyProviderAndNamePropertiesRoundTrip)
{
    const Bytes certificate = Certificate(7);
    PCCERT_CONTEXT context = nullptr;
    ASSERT_TRUE(CertAddEncodedCertificateToStore(m_store, X509_ASN_ENCODING, certificate.data(),
                                                 DWORD(certificate.size()), CERT_STORE_ADD_NEW, &context));
    std::u16string container = u"0609-container", provider = u"Some Provider";
    // The fields after the two names are provider type 1, no flags, no parameters and key
    // specification 1; type and specification are checked again after the read.
    CRYPT_KEY_PROV_INFO info{container.data(), provider.data(), 1, 0, 0, nullptr, 1};
    ASSERT_TRUE(CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    std::u16string name = u"Alice - Key Store";
    // The length is in bytes and includes the terminator: 17 characters and one zero make 18 * 2 =
    // 36.
    CRYPT_DATA_BLOB blob{DWORD((name.size() + 1) * 2), reinterpret_cast<BYTE*>(name.data())};
    ASSERT_TRUE(CertSetCertificateContextProperty(context, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob));
    // Freed before the read, so the values below cannot come from this context.
    CertFreeCertificateContext(context);

    // Read back through a context found anew.
    PCCERT_CONTEXT found = CertEnumCertificatesInStore(m_store, nullptr);
    ASSERT_NE(found, nullptr);
    DWORD size = 0;
    // A null buffer asks for the size only, which the next lines use for the allocation.
    ASSERT_TRUE(CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
    std::vector<uint8_t> buffer(size);
    // One byte too few must fail with ERROR_MORE_DATA. The short length has a variable of its own,
    // because size is still needed for the read that succeeds.
    DWORD small = size - 1;
    EXPECT_FALSE(CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &small));
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_MORE_DATA));
    ASSERT_TRUE(CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size));
    // The structure lies at the front of the buffer, so read may be used only while the buffer
    // lives and is not resized.
    const auto* read = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
    EXPECT_EQ(std::u16string(read->pwszContainerName), container);
    EXPECT_EQ(std::u16string(read->pwszProvName), provider);
    EXPECT_EQ(read->dwProvType, 1u);
    EXPECT_EQ(read->dwKeySpec, 1u);
    size = 0;
    ASSERT_TRUE(CertGetCertificateContextProperty(found, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size));
    // 36 bytes make 18 characters, the terminator among them, which is why the comparison below
    // adds a zero to the name.
    std::u16string readName(size / 2, u'\0');
    ASSERT_TRUE(CertGetCertificateContextProperty(found, CERT_FRIENDLY_NAME_PROP_ID, readName.data(), &size));
    EXPECT_EQ(readName, name + u'\0');
    size = 0;
    EXPECT_FALSE(CertGetCertificateContextProperty(found, CERT_DESCRIPTION_PROP_ID, nullptr, &size));
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
    // Removing a property; deleting the certificate takes the others along.
    ASSERT_TRUE(CertSetCertificateContextProperty(found, CERT_FRIENDLY_NAME_PROP_ID, 0, nullptr));
    EXPECT_FALSE(CertGetCertificateContextProperty(found, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size));
    EXPECT_TRUE(CertDeleteCertificateFromStore(found));
    // Names starting with a dot are let through. A certificate or property file starts with a hex
    // digit of its hash, so one left behind would fail here.
    for (const auto& entry : std::filesystem::directory_iterator(Folder()))
        EXPECT_EQ(entry.path().filename().string()[0], '.') << entry.path();
}

namespace
{

// A system store location to open together with the folder in which its files are expected.
struct StoreScope
{
    const char* label;
    DWORD location;
    // CERT_SYSTEM_STORE_USERS with the caller's own SID leads to the same folder as the current
    // user's scope.
    const char* folder; // below SystemCertificates
};

// The store "CA" of a scope; USERS names the caller's own SID.
HCERTSTORE OpenScope(const StoreScope& scope, DWORD flags = 0)
{
    if (scope.location == CERT_SYSTEM_STORE_USERS)
    {
        // For user id 1000 this gives "S-1-22-1-1000\ca". The name is in lower case on purpose,
        // while the folder expected on disk is "CA".
        const std::string path = "S-1-22-1-" + std::to_string(geteuid()) + "\\ca";
        return CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING, 0, scope.location | flags,
                             path.c_str());
    }
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING, 0, scope.location | flags, "ca");
}

// The first and the third entry share one folder, so a pass has to leave its store empty; a
// certificate left by the first would make the third's CERT_STORE_ADD_NEW fail.
const StoreScope kScopes[] = {
    {"current user", CERT_SYSTEM_STORE_CURRENT_USER, "CurrentUser/CA"},
    {"machine", CERT_SYSTEM_STORE_LOCAL_MACHINE, "LocalMachine/CA"},
    {"users", CERT_SYSTEM_STORE_USERS, "CurrentUser/CA"},
};

uint32_t AddError(HCERTSTORE store, const Bytes& certificate, DWORD disposition)
{
    // Cleared first, so that a code returned below belongs to this call and not to an earlier one.
    SetLastError(0);
    return CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, certificate.data(),
                                            DWORD(certificate.size()), disposition, nullptr)
               ? 0
               : GetLastError();
}

} // namespace

// Runs one life cycle in each scope: add, refuse the duplicate, set a property, read it from
// another process, keep it, drop it by replacing, and delete.
TEST_F(CertStore, EachScopeAddsReplacesAndDeletesInItsOwnFolder)
{
    for (const StoreScope& scope : kScopes)
    {
        SCOPED_TRACE(scope.label);
        HCERTSTORE store = OpenScope(scope);
        ASSERT_NE(store, nullptr) << GetLastError();
        const Bytes one = Certificate(0x41);
        EXPECT_EQ(AddError(store, one, CERT_STORE_ADD_NEW), 0u);
        EXPECT_EQ(AddError(store, one, CERT_STORE_ADD_NEW), uint32_t(CRYPT_E_EXISTS));
        const std::string folder = m_folder.Path() + "/SystemCertificates/" + scope.folder;
        struct stat info;
        ASSERT_EQ(stat((folder + "/" + Sha1Hex(one) + ".cer").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        ASSERT_EQ(stat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        // A property, dropped when the certificate is replaced.
        PCCERT_CONTEXT context = CertEnumCertificatesInStore(store, nullptr);
        ASSERT_NE(context, nullptr);
        BYTE name[] = {'n', 0};
        CRYPT_DATA_BLOB blob{sizeof name, name};
        ASSERT_TRUE(CertSetCertificateContextProperty(context, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob));
        // Another process reads the property back from the files.
        const pid_t child = fork();
        // The child opens the store again instead of using the handle it inherited.
        if (child == 0)
        {
            HCERTSTORE again = OpenScope(scope);
            PCCERT_CONTEXT read = again ? CertEnumCertificatesInStore(again, nullptr) : nullptr;
            BYTE value[8] = {};
            // Starts as the buffer's 8 bytes and comes back as the property's real length, which
            // must be 2.
            DWORD length = sizeof value;
            // _exit skips destructors and exit handlers. A normal return would let the child run
            // the fixture's cleanup while the parent still works in the same folder.
            _exit(
                read && CertGetCertificateContextProperty(read, CERT_FRIENDLY_NAME_PROP_ID, value, &length) &&
                        length == sizeof name && std::memcmp(value, name, length) == 0
                    ? 0
                    : 1);
        }
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // Using the existing certificate leaves its property in place, whereas the replacement
        // below drops it. The context from before both calls sees the change, so it does not keep
        // a copy of the properties.
        EXPECT_EQ(AddError(store, one, CERT_STORE_ADD_USE_EXISTING), 0u);
        DWORD size = 0;
        EXPECT_TRUE(CertGetCertificateContextProperty(context, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size));
        EXPECT_EQ(AddError(store, one, CERT_STORE_ADD_REPLACE_EXISTING), 0u);
        EXPECT_FALSE(CertGetCertificateContextProperty(context, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size));
        // Besides being checked, this empties the store for the later scope that shares the
        // folder.
        EXPECT_TRUE(CertDeleteCertificateFromStore(context));
        EXPECT_EQ(CertEnumCertificatesInStore(store, nullptr), nullptr);
        EXPECT_TRUE(CertCloseStore(store, 0));
    }
}

TEST_F(CertStore, StoresAreNamedSafelyAndOpenedOnlyWhereAllowed)
{
    // The name becomes part of a path, so a slash or ".." in it could lead out of the folder of
    // stores.
    EXPECT_EQ(CertOpenSystemStoreA(0, "../MY"), nullptr);
    EXPECT_EQ(GetLastError(), uint32_t(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(CertOpenSystemStoreA(0, ".."), nullptr);
    // With the open-existing flag a missing store is an error. No test step has made "TRUST", so
    // it must not be found.
    EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING, 0,
                            CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG, "TRUST"),
              nullptr);
    EXPECT_EQ(GetLastError(), uint32_t(ERROR_FILE_NOT_FOUND));
    // Root is left out, as the refusal is expected only of an ordinary user who names another
    // user's id.
    if (geteuid() != 0)
    {
        EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING, 0, CERT_SYSTEM_STORE_USERS,
                                ("S-1-22-1-" + std::to_string(geteuid() + 1) + "\\MY").c_str()),
                  nullptr);
        EXPECT_EQ(GetLastError(), uint32_t(ERROR_ACCESS_DENIED));
    }
    // A store folder planted as a link to a folder elsewhere is refused.
    ScopedTempFolder elsewhere;
    // The parent folder must be there for symlink to succeed; create_directories accepts one that
    // already exists.
    std::filesystem::create_directories(m_folder.Path() + "/SystemCertificates/CurrentUser");
    ASSERT_EQ(
        symlink(elsewhere.Path().c_str(), (m_folder.Path() + "/SystemCertificates/CurrentUser/ROOT").c_str()),
        0);
    // The lower-case name leads to the folder "ROOT", which is the link made above.
    EXPECT_EQ(CertOpenSystemStoreA(0, "root"), nullptr);
    EXPECT_EQ(GetLastError(), uint32_t(ERROR_ACCESS_DENIED));
    // A certificate file planted as a link is not listed and not written through.
    const Bytes one = Certificate(0x51);
    const std::string target = elsewhere.Path() + "/target";
    {
        // The target holds the certificate's true bytes, so its content fits the hash in the
        // link's name. Being a link is then the only ground for leaving it out.
        std::FILE* file = std::fopen(target.c_str(), "wb");
        std::fwrite(one.data(), 1, one.size(), file);
        std::fclose(file);
    }
    ASSERT_EQ(symlink(target.c_str(), (Folder() + "/" + Sha1Hex(one) + ".cer").c_str()), 0);
    EXPECT_TRUE(Listed().empty());
    // Even the disposition that may overwrite has to fail, or the bytes would land in the file
    // outside the store.
    EXPECT_EQ(AddError(m_store, one, CERT_STORE_ADD_REPLACE_EXISTING), uint32_t(ERROR_ACCESS_DENIED));
}

// Follows one context through its reference count: created with one, duplicated to two, then freed
// twice. The store's handle is closed in between.
TEST_F(CertStore, ContextsAreCountedAndForceCloseFreesThem)
{
    const Bytes one = Certificate(0x61);
    PCCERT_CONTEXT context = nullptr;
    ASSERT_TRUE(CertAddEncodedCertificateToStore(m_store, X509_ASN_ENCODING, one.data(), DWORD(one.size()),
                                                 CERT_STORE_ADD_NEW, &context));
    // Two references: the context lives until both are freed, even after
    // its store's handle is closed.
    ASSERT_EQ(CertDuplicateCertificateContext(context), context);
    // The check flag reports contexts still in use by returning false, yet the handle is closed
    // all the same, as the next close shows.
    EXPECT_FALSE(CertCloseStore(m_store, CERT_CLOSE_STORE_CHECK_FLAG));
    EXPECT_EQ(GetLastError(), uint32_t(CRYPT_E_PENDING_CLOSE));
    EXPECT_FALSE(CertCloseStore(m_store, 0)) << "a closed handle is refused";
    EXPECT_TRUE(CertFreeCertificateContext(context));
    DWORD size = 0;
    // One reference is left after the first free, so the context still answers; a SHA-1 hash takes
    // 20 bytes.
    EXPECT_TRUE(CertGetCertificateContextProperty(context, CERT_SHA1_HASH_PROP_ID, nullptr, &size));
    EXPECT_EQ(size, 20u);
    EXPECT_TRUE(CertFreeCertificateContext(context));
    EXPECT_FALSE(CertFreeCertificateContext(context)) << "a freed context is refused";
    // FORCE frees the contexts still open.
    m_store = CertOpenSystemStoreA(0, "MY");
    PCCERT_CONTEXT listed = CertEnumCertificatesInStore(m_store, nullptr);
    ASSERT_NE(listed, nullptr);
    EXPECT_TRUE(CertCloseStore(m_store, CERT_CLOSE_STORE_FORCE_FLAG));
    // The context was never freed by hand. Its refusal shows that closing with the force flag
    // ended it.
    EXPECT_FALSE(CertGetCertificateContextProperty(listed, CERT_SHA1_HASH_PROP_ID, nullptr, &size));
    EXPECT_EQ(GetLastError(), uint32_t(ERROR_INVALID_PARAMETER));
    // An invented handle is refused, never followed.
    CERT_CONTEXT invented{X509_ASN_ENCODING, nullptr, 0, nullptr, nullptr};
    EXPECT_FALSE(CertFreeCertificateContext(&invented));
    int invalidStore = 0;
    EXPECT_EQ(CertEnumCertificatesInStore(&invalidStore, nullptr), nullptr);
    // Leaves an open handle for TearDown to close.
    m_store = CertOpenSystemStoreA(0, "MY");
}

// Appends a broken record to a sound property file, then checks that reading keeps what came
// before it and that the next write drops it.
TEST_F(CertStore, ADamagedPropertyFileLosesNoCertificate)
{
    const Bytes one = Certificate(0x71);
    PCCERT_CONTEXT context = nullptr;
    ASSERT_TRUE(CertAddEncodedCertificateToStore(m_store, X509_ASN_ENCODING, one.data(), DWORD(one.size()),
                                                 CERT_STORE_ADD_NEW, &context));
    BYTE name[] = {'a', 0};
    CRYPT_DATA_BLOB blob{sizeof name, name};
    ASSERT_TRUE(CertSetCertificateContextProperty(context, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob));
    // A record whose length runs past the end follows the good one.
    const std::string prop = Folder() + "/" + Sha1Hex(one) + ".prop";
    {
        std::FILE* file = std::fopen(prop.c_str(), "ab");
        // The second group of four bytes is the length, little-endian: 0xFFFF, or 65535, while a
        // single byte follows.
        const uint8_t broken[] = {13, 0, 0, 0, 0xFF, 0xFF, 0, 0, 1};
        std::fwrite(broken, 1, sizeof broken, file);
        std::fclose(file);
    }
    EXPECT_EQ(Listed(), std::vector<Bytes>{one});
    DWORD size = 0;
    EXPECT_TRUE(CertGetCertificateContextProperty(context, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size));
    // The broken tail must not turn up as a property of its own.
    EXPECT_FALSE(CertGetCertificateContextProperty(context, CERT_DESCRIPTION_PROP_ID, nullptr, &size));
    // A change rewrites the file whole from the records that were sound.
    ASSERT_TRUE(CertSetCertificateContextProperty(context, CERT_DESCRIPTION_PROP_ID, 0, &blob));
    // A record is an 8-byte head and its data: two records of 8 + 2 bytes make 20, so the nine
    // broken bytes are gone.
    EXPECT_EQ(std::filesystem::file_size(prop), 2 * (8 + sizeof name));
    CertFreeCertificateContext(context);
}

TEST_F(CertStore, MemoryStoresAndFinders)
{
    // Takes no name and no location, since this store is not tied to a folder.
    HCERTSTORE memory = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_NE(memory, nullptr);
    const Bytes one = Certificate(0x01), two = Certificate(0x02);
    EXPECT_EQ(AddError(memory, one, CERT_STORE_ADD_NEW), 0u);
    EXPECT_EQ(AddError(memory, two, CERT_STORE_ADD_NEW), 0u);
    EXPECT_EQ(AddError(memory, two, CERT_STORE_ADD_NEW), uint32_t(CRYPT_E_EXISTS));
    PCCERT_CONTEXT context = nullptr;
    ASSERT_TRUE(CertAddEncodedCertificateToStore(m_store, X509_ASN_ENCODING, two.data(), DWORD(two.size()),
                                                 CERT_STORE_ADD_NEW, &context));
    // The context searched for belongs to the "MY" store. The match is made on the certificate it
    // holds, as both stores have their own copy of two.
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(memory, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, context, nullptr);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(Bytes(found->pbCertEncoded, found->pbCertEncoded + found->cbCertEncoded), two);
    // Passing found back continues the search after it and hands the context over, so it is not
    // freed here.
    EXPECT_EQ(CertFindCertificateInStore(memory, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, context, found),
              nullptr);
    CertFreeCertificateContext(context);
    // Nothing of the memory store reaches the disk.
    EXPECT_EQ(Listed(), std::vector<Bytes>{two});
    EXPECT_TRUE(CertCloseStore(memory, CERT_CLOSE_STORE_FORCE_FLAG));
}
