// The current user's "MY" store of the certificate-store stand-in: files
// named by the SHA-1 that OpenSSL computes, the add dispositions, finding,
// deleting and the properties the provider token sets.
#include "platform/CertStore.h"
#include "platform/LastError.h"

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <sys/stat.h>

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
    return Bytes{0x30, 0x03, 0x02, 0x01, mark};
}

std::string Sha1Hex(const Bytes& bytes)
{
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(bytes.data(), bytes.size(), digest);
    std::string text;
    char hex[3];
    for (uint8_t byte : digest)
    {
        std::snprintf(hex, sizeof hex, "%02X", byte);
        text += hex;
    }
    return text;
}

} // namespace

class CertStore : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_environment.Set("UVN_REGISTRY", m_folder.Path());
        m_store = CertOpenSystemStoreA(0, "MY");
        ASSERT_NE(m_store, nullptr);
    }
    void TearDown() override { CertCloseStore(m_store, 0); }

    std::vector<Bytes> Listed()
    {
        std::vector<Bytes> listed;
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
    for (const Bytes& c : {one, two})
        ASSERT_TRUE(CertAddEncodedCertificateToStore(m_store, X509_ASN_ENCODING, c.data(), DWORD(c.size()),
                                                     CERT_STORE_ADD_NEW, nullptr));
    for (const Bytes& c : {one, two})
    {
        struct stat info;
        ASSERT_EQ(stat((Folder() + "/" + Sha1Hex(c) + ".cer").c_str(), &info), 0);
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
    ASSERT_TRUE(CertAddEncodedCertificateToStore(m_store, X509_ASN_ENCODING, one.data(), DWORD(one.size()),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, &context));
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(Bytes(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded), one);
    // Only whole DER elements are certificates.
    const Bytes cut{0x30, 0x05, 0x02, 0x01};
    EXPECT_FALSE(CertAddEncodedCertificateToStore(m_store, X509_ASN_ENCODING, cut.data(), DWORD(cut.size()),
                                                  CERT_STORE_ADD_NEW, nullptr));
    EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_BADTAG);

    // Found by hash and deleted.
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(one.data(), one.size(), digest);
    CRYPT_HASH_BLOB hash{sizeof digest, digest};
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(m_store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &hash, nullptr);
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(CertDeleteCertificateFromStore(found));
    EXPECT_EQ(CertFindCertificateInStore(m_store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &hash, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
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
    CRYPT_KEY_PROV_INFO info{container.data(), provider.data(), 1, 0, 0, nullptr, 1};
    ASSERT_TRUE(CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    std::u16string name = u"Alice - Key Store";
    CRYPT_DATA_BLOB blob{DWORD((name.size() + 1) * 2), reinterpret_cast<BYTE*>(name.data())};
    ASSERT_TRUE(CertSetCertificateContextProperty(context, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob));
    CertFreeCertificateContext(context);

    // Read back through a context found anew.
    PCCERT_CONTEXT found = CertEnumCertificatesInStore(m_store, nullptr);
    ASSERT_NE(found, nullptr);
    DWORD size = 0;
    ASSERT_TRUE(CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
    std::vector<uint8_t> buffer(size);
    DWORD small = size - 1;
    EXPECT_FALSE(CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &small));
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_MORE_DATA));
    ASSERT_TRUE(CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size));
    const auto* read = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
    EXPECT_EQ(std::u16string(read->pwszContainerName), container);
    EXPECT_EQ(std::u16string(read->pwszProvName), provider);
    EXPECT_EQ(read->dwProvType, 1u);
    EXPECT_EQ(read->dwKeySpec, 1u);
    size = 0;
    ASSERT_TRUE(CertGetCertificateContextProperty(found, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size));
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
    for (const auto& entry : std::filesystem::directory_iterator(Folder()))
        EXPECT_EQ(entry.path().filename().string()[0], '.') << entry.path();
}

TEST_F(CertStore, OnlyTheCurrentUsersMyStoreOpens)
{
    EXPECT_EQ(CertOpenSystemStoreA(0, "ROOT"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING, 0,
                            CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG, "MY"),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_NOT_SUPPORTED));
    HCERTSTORE my =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING, 0, CERT_SYSTEM_STORE_CURRENT_USER, "my");
    ASSERT_NE(my, nullptr);
    CertCloseStore(my, 0);
}
