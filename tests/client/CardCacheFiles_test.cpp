/*
 * Tests the files that remember a card's certificate: they are written into a temporary cache
 * folder and looked up again by container, reader and thumbprint. The fixture redirects the cache
 * before a test body runs, so the tests do not see each other's files. Certificates come from one
 * maker shared by the tests, and libcrypto supplies the thumbprints to compare with. One test
 * replaces the function that writes to files in order to fail a write, which is process-wide state
 * that has to be put back.
 */
#include "client/CardCacheFiles.h"
#include "der/x509/CertificateMaker.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/TextList.h"
#include "platform/support/TestEnvironment.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using Bytes = std::vector<uint8_t>;

// The SHA-1 thumbprint as libcrypto computes it, upper-case hex.
std::string Thumbprint(const Bytes& der)
{
    const unsigned char* at = der.data();
    X509* x509 = d2i_X509(nullptr, &at, static_cast<long>(der.size()));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The digest covers the whole DER encoding of the certificate. For SHA-1 the length becomes
    // 20, which gives 40 hex digits.
    X509_digest(x509, EVP_sha1(), digest, &length);
    X509_free(x509);
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i)
    {
        // The width of two keeps a leading zero, so 0x0A becomes 0A and not A; without it the
        // positions in the text would shift.
        std::snprintf(pair, sizeof pair, "%02X", digest[i]);
        hex += pair;
    }
    return hex;
}

std::string Lower(std::string text)
{
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

class CardCacheFiles : public ::testing::Test
{
protected:
    CardCacheFiles()
    {
        ProductIdentityInit();
        m_environment.Set("XDG_CACHE_HOME", m_folder / "cache");
        // Removed so that a value inherited from the surrounding environment cannot have a say in
        // where the cache lies.
        m_environment.Unset("UVN_FOLDER_INTERNET_CACHE");
    }
    // Null puts the normal write function back, also when a test ends before it does so itself.
    ~CardCacheFiles() override { HelperSetFileWriteFunction(nullptr); }

    // Ends with a slash, so callers append a file name directly.
    std::string Folder() const { return m_folder.Path() + "/cache/" + ProductIdentityPrefix() + "/cache/"; }

    // Built on first use and kept until the program ends, so the certificates of all tests have
    // the same issuer.
    static certtest::CertificateMaker& Maker()
    {
        static certtest::CertificateMaker maker("/CN=Cache Test CA", std::time(nullptr));
        return maker;
    }
    static Bytes Certificate(const std::string& name)
    {
        certtest::CertSpec spec;
        spec.subject = "/CN=" + name;
        // Starts an hour in the past and lasts a day, so the certificate is valid now and for
        // about 23 hours more.
        spec.notBefore = std::time(nullptr) - 3600;
        spec.notAfter = spec.notBefore + 86400;
        return Maker().Make(spec);
    }
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    ScopedTempFolder m_folder;
    ScopedEnvironment m_environment;
};

// In a name that begins with a reader path, only the part after the last backslash counts: c:1?
// becomes c_1_. Without that beginning a backslash is replaced like the other special characters,
// so g\h becomes g_h. The slash in ../up is replaced too, which keeps the file inside the folder.
TEST_F(CardCacheFiles, ContainerNamesBecomeSafeFileNamesInThePrivateFolder)
{
    const struct
    {
        const char* container;
        const char* file;
    } cases[] = {
        {"\\\\.\\Reader 1\\c:1?", "c_1_.cfg"},
        {"plain", "plain.cfg"},
        {"a\"b*c/d<e>f|g\\h", "a_b_c_d_e_f_g_h.cfg"},
        {"../up", ".._up.cfg"},
    };
    for (const auto& c : cases)
    {
        char path[300];
        ASSERT_TRUE(HelperGetCacheFilePath(true, c.container, path, sizeof path)) << c.container;
        EXPECT_EQ(std::string(path), Folder() + c.file) << c.container;
    }
    struct stat status
    {
    };
    // The calls above made the folder although they wrote no file. Its mode must give access to
    // the owner alone.
    ASSERT_EQ(stat(Folder().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    // Without create a missing file is reported.
    TraceCapture trace;
    char path[300];
    // The same name was asked for with create before and is still missing: create prepares the
    // folder, not the file.
    EXPECT_FALSE(HelperGetCacheFilePath(false, "plain", path, sizeof path));
    EXPECT_TRUE(trace.Contains("Helper - Cache '" + Folder() + "plain.cfg' missing"));
    // A path beyond 260 characters is refused.
    EXPECT_FALSE(HelperGetCacheFilePath(true, std::string(300, 'x').c_str(), path, sizeof path));
}

// Specifications 2 and 5 are stored as Signature, 1 and 6 as KeyExchange. The file must hold the
// one word and not the other, so both are checked.
TEST_F(CardCacheFiles, KeySpecificationNamesTheEntryAndTheFileIsTheOwners)
{
    const Bytes der = Certificate("Spec Holder");
    const struct
    {
        uint32_t keySpec;
        const char* entry;
        const char* other;
    } cases[] = {{2, "Signature", "KeyExchange"},
                 {5, "Signature", "KeyExchange"},
                 {1, "KeyExchange", "Signature"},
                 {6, "KeyExchange", "Signature"}};
    for (const auto& c : cases)
    {
        // A container for each specification keeps an entry of an earlier case from showing up in
        // the file under test.
        const std::string container = "spec" + std::to_string(c.keySpec);
        ASSERT_TRUE(HelperWriteCacheFile("uvn - CSP", container.c_str(), "Reader A", c.keySpec, "Label",
                                         "1234", 8, der.data(), der.size()));
        const std::string text = Read(Folder() + container + ".cfg");
        EXPECT_NE(text.find(std::string(c.entry)), std::string::npos) << text;
        EXPECT_EQ(text.find(std::string(c.other)), std::string::npos) << text;
        for (const char* line :
             {"CSP=uvn - CSP", "Container=", "Reader=Reader A", "Label=Label", "Number=1234", "Flags=8"})
            EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        struct stat status
        {
        };
        ASSERT_EQ(stat((Folder() + container + ".cfg").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        uint8_t* back = nullptr;
        uint64_t length = 0;
        ASSERT_TRUE(HelperGetCacheInfoByContainer("uvn - CSP", container.c_str(), &back, &length));
        EXPECT_EQ(Bytes(back, back + length), der);
        // The certificate is handed over in memory from malloc, so it is released with free and
        // not with delete.
        std::free(back);
    }
}

TEST_F(CardCacheFiles, AFailedWriteLeavesNoFile)
{
    const Bytes der = Certificate("Failing Holder");
    // This first write succeeds, so the second one, which fails, meets an existing file of the
    // same name.
    ASSERT_TRUE(HelperWriteCacheFile("uvn - CSP", "failing", "Reader", 2, nullptr, nullptr,
                                     CACHE_FILE_NO_FLAGS, der.data(), der.size()));
    // Makes a write fail as on a full disk, with -1 and errno set.
    HelperSetFileWriteFunction(
        [](int, const void*, size_t) -> ssize_t
        {
            errno = ENOSPC;
            return -1;
        });
    EXPECT_FALSE(HelperWriteCacheFile("uvn - CSP", "failing", "Reader", 2, nullptr, nullptr,
                                      CACHE_FILE_NO_FLAGS, der.data(), der.size()));
    HelperSetFileWriteFunction(nullptr);
    char** left = nullptr;
    // The search also returns the two dot entries, so a count of 2 means an empty folder: neither
    // the earlier file nor a half-written one is left.
    EXPECT_EQ(HelperFindFiles(Folder().c_str(), "*", &left), 2u); // "." and ".." only
    for (char** at = left; at && *at; ++at)
        EXPECT_TRUE(std::string(*at).ends_with("/.") || std::string(*at).ends_with("/..")) << *at;
    StrListFree(&left);
    // Empty provider or container write nothing.
    EXPECT_FALSE(HelperWriteCacheFile("", "c", nullptr, 2, nullptr, nullptr, 0, nullptr, 0));
    EXPECT_FALSE(HelperWriteCacheFile("p", "", nullptr, 2, nullptr, nullptr, 0, nullptr, 0));
}

// The stored name and uvn - Other share the six characters up to and including the second blank.
// The text uvn - without that blank has only five and is refused, and upper case does not match
// either.
TEST_F(CardCacheFiles, ProviderNamesMatchOnTheirFirstSixCharacters)
{
    const Bytes der = Certificate("Provider Holder");
    ASSERT_TRUE(HelperWriteCacheFile("uvn - CSP", "box", nullptr, 1, nullptr, nullptr, CACHE_FILE_NO_FLAGS,
                                     der.data(), der.size()));
    TraceCapture trace;
    EXPECT_TRUE(HelperGetCacheInfoByContainer("uvn - Other", "box", nullptr, nullptr));
    EXPECT_TRUE(trace.Contains("Helper - Accepted 'uvn - CSP'"));
    EXPECT_FALSE(HelperGetCacheInfoByContainer("uvn -", "box", nullptr, nullptr));
    EXPECT_FALSE(HelperGetCacheInfoByContainer("UVN - CSP", "box", nullptr, nullptr));
    // Without a certificate, outputs make the lookup fail; none accept it.
    ASSERT_TRUE(HelperWriteCacheFile("uvn - CSP", "bare", "Reader B", 1, nullptr, nullptr, 0, nullptr, 0));
    uint8_t* back = nullptr;
    uint64_t length = 0;
    EXPECT_FALSE(HelperGetCacheInfoByContainer("uvn - CSP", "bare", &back, &length));
    EXPECT_TRUE(HelperGetCacheInfoByContainer("uvn - CSP", "bare", nullptr, nullptr));
    // By reader the file is found even without a certificate.
    EXPECT_TRUE(HelperGetCacheInfoByReader("Reader B", &back, &length));
    EXPECT_EQ(back, nullptr);
    // Reader names are compared with their case, unlike thumbprints.
    EXPECT_FALSE(HelperGetCacheInfoByReader("reader b", nullptr, nullptr));
}

TEST_F(CardCacheFiles, ThumbprintPrefixesFindTheCertificateInAnyCase)
{
    const Bytes first = Certificate("First Holder");
    const Bytes second = Certificate("Second Holder");
    ASSERT_TRUE(
        HelperWriteCacheFile("uvn - CSP", "one", "R1", 2, nullptr, nullptr, 0, first.data(), first.size()));
    ASSERT_TRUE(
        HelperWriteCacheFile("uvn - CSP", "two", "R2", 1, nullptr, nullptr, 0, second.data(), second.size()));
    // A file that does not decode is passed over, and so is a link to a
    // file elsewhere.
    std::ofstream(Folder() + "broken.cfg") << "\x01\x02 not [a config";
    const Bytes linked = Certificate("Linked Holder");
    ASSERT_TRUE(HelperWriteCacheFile("uvn - CSP", "three", "R3", 1, nullptr, nullptr, 0, linked.data(),
                                     linked.size()));
    // Moving the file out and linking it back leaves its content valid, so the failed lookups
    // below are due to the link alone.
    ASSERT_EQ(rename((Folder() + "three.cfg").c_str(), (m_folder / "outside.cfg").c_str()), 0);
    ASSERT_EQ(symlink((m_folder / "outside.cfg").c_str(), (Folder() + "three.cfg").c_str()), 0);
    EXPECT_FALSE(HelperGetCacheInfoByThumbprint(Thumbprint(linked).c_str(), nullptr, nullptr));
    EXPECT_FALSE(HelperGetCacheInfoByReader("R3", nullptr, nullptr));
    const std::string thumbprint = Thumbprint(second);
    // The full 40 digits and prefixes of 8 and 12 digits must all lead to the second certificate,
    // with the first one also in the folder.
    for (const std::string& text :
         {thumbprint, Lower(thumbprint), thumbprint.substr(0, 8), Lower(thumbprint.substr(0, 12))})
    {
        uint8_t* back = nullptr;
        uint64_t length = 0;
        ASSERT_TRUE(HelperGetCacheInfoByThumbprint(text.c_str(), &back, &length)) << text;
        EXPECT_EQ(Bytes(back, back + length), second) << text;
        std::free(back);
    }
    std::string other = thumbprint;
    // Only the last of the 40 digits is changed, so this fails only if the whole text is compared
    // and not just its beginning.
    other[39] = other[39] == '0' ? '1' : '0';
    const std::string firstPrint = Thumbprint(first);
    EXPECT_FALSE(HelperGetCacheInfoByThumbprint(other.c_str(), nullptr, nullptr));
    // An empty text is a prefix of every thumbprint and would match the first file, so it has to
    // be refused.
    EXPECT_FALSE(HelperGetCacheInfoByThumbprint("", nullptr, nullptr));

    // Returns the whole certificate as upper-case hex, two digits for a byte, also for a
    // lower-case thumbprint. The caller frees the text.
    char* hex = HelperGetCachedCertificateHex(Lower(firstPrint).c_str());
    ASSERT_NE(hex, nullptr);
    std::string expected;
    char pair[3];
    for (uint8_t byte : first)
    {
        std::snprintf(pair, sizeof pair, "%02X", byte);
        expected += pair;
    }
    EXPECT_EQ(std::string(hex), expected);
    std::free(hex);
    // Null is the answer when no certificate matches, so a caller has to check before using the
    // text.
    EXPECT_EQ(HelperGetCachedCertificateHex(other.c_str()), nullptr);
}

} // namespace
