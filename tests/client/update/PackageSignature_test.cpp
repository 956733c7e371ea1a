// The package checks: the file digest by the checksum's length, and the
// detached CMS signature over packages signed by OpenSSL, each outcome with
// its trace and with `openssl cms -verify` as the oracle of the trust
// verdict.
#include "client/update/PackageSignature.h"
#include "client/update/UpdateDescription.h"
#include "client/update/support/UpdateTestSupport.h"
#include "der/x509/CCertificate.h"
#include "foundation/helper/ProductIdentity.h"
#include "pkcs11/types/Pkcs11.h"
#include "platform/support/TestEnvironment.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

using namespace update_test;

namespace
{

} // namespace

// Checks the package digest and the detached package signature against files that a shell script
// makes once for the whole group. Each test starts from a configuration that names ca.pem as the
// trusted CA, and changes it to bring in a denied thumbprint or a revocation list. The signature
// table runs the product's check, looks for its trace and then asks openssl about the same
// package, so that the trust verdict rests on a second implementation. The last test joins both
// checks, digest and signature, in one call.
class PackageSignature : public ::testing::Test
{
protected:
    // One set of fixtures for the whole group.
    static void SetUpTestSuite()
    {
        s_folder = std::make_unique<ScopedTempFolder>();
        // The script gets the same company name that the signature table expects in its "NOT
        // signed by" traces. Its outcome is only kept here; SetUp asserts it, so a failed script
        // fails each test rather than passing unseen.
        s_made = Peer(std::string("sh ") + UPDATE_TEST_DIR + "/make-package-fixtures.sh '" +
                      s_folder->Path() + "' '" + ProductIdentityCompanyName() + "'");
    }
    static void TearDownTestSuite() { s_folder.reset(); }

    void SetUp() override
    {
        ASSERT_TRUE(s_made);
        configuration.Set({{{"Install Update", "SignatureCa"}, Path("ca.pem")}});
    }

    // Valid only between SetUpTestSuite and TearDownTestSuite, since it dereferences the shared
    // folder.
    static std::string Path(const std::string& name) { return *s_folder / name; }
    static std::string Package(const std::string& name) { return Path("pkg-" + name + ".bin"); }

    static std::unique_ptr<ScopedTempFolder> s_folder;
    static bool s_made;
    Configuration configuration;
};

std::unique_ptr<ScopedTempFolder> PackageSignature::s_folder;
bool PackageSignature::s_made = false;

TEST_F(PackageSignature, TheChecksumLengthChoosesTheDigestAndMustBeWhole)
{
    const std::string data = ReadText(Package("good"));
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    struct Case
    {
        // The digest as OpenSSL computes it, next to the PKCS#11 mechanism that names the same
        // algorithm.
        const EVP_MD* md;
        CK_MECHANISM_TYPE mechanism;
    };
    for (const Case& c :
         {Case{EVP_md5(), CKM_MD5}, Case{EVP_sha1(), CKM_SHA_1}, Case{EVP_sha224(), CKM_SHA224},
          Case{EVP_sha256(), CKM_SHA256}, Case{EVP_sha384(), CKM_SHA384}, Case{EVP_sha512(), CKM_SHA512}})
    {
        const Bytes digest = Digest(c.md, data);
        SCOPED_TRACE(digest.size());
        // Mechanism 0 leaves the choice to the checksum's length, for example 32 bytes for
        // SHA-256. The next call names the mechanism outright, and both ways must agree.
        EXPECT_TRUE(UpdateCheckFileDigest(Base64(digest).c_str(), 0, bytes, data.size()));
        EXPECT_TRUE(UpdateCheckFileDigest(Base64(digest).c_str(), c.mechanism, bytes, data.size()));
        // One byte short, the first byte alone, a changed byte, another
        // mechanism than the checksum's.
        EXPECT_FALSE(UpdateCheckFileDigest(Base64(Bytes(digest.begin(), digest.end() - 1)).c_str(), 0, bytes,
                                           data.size()));
        EXPECT_FALSE(UpdateCheckFileDigest(Base64(Bytes(digest.begin(), digest.begin() + 1)).c_str(),
                                           c.mechanism, bytes, data.size()));
        Bytes changed = digest;
        // Flipping one bit of the last byte keeps the length, so the right digest is still chosen
        // and the comparison itself has to fail.
        changed.back() ^= 1;
        EXPECT_FALSE(UpdateCheckFileDigest(Base64(changed).c_str(), 0, bytes, data.size()));
        // MD5 is the wrong mechanism for the other five cases; the MD5 case itself needs another
        // one, hence SHA-1.
        EXPECT_FALSE(UpdateCheckFileDigest(Base64(digest).c_str(),
                                           c.mechanism == CKM_MD5 ? CKM_SHA_1 : CKM_MD5, bytes, data.size()));
    }
    // A DigestInfo length (35 names SHA-1) is no checksum.
    Bytes info(15, 0);
    const Bytes sha1 = Digest(EVP_sha1(), data);
    // 15 zero bytes and the 20 of the true SHA-1 make 35. The right digest at the tail must not be
    // enough.
    info.insert(info.end(), sha1.begin(), sha1.end());
    EXPECT_FALSE(UpdateCheckFileDigest(Base64(info).c_str(), 0, bytes, data.size()));
}

TEST_F(PackageSignature, EachPackageGetsTheVerdictAndTraceOfItsSignature)
{
    const std::string company = ProductIdentityCompanyName();
    // Only the 40 hex digits of the thumbprint are kept, so that a line end in the file does not
    // get into the setting.
    const std::string thumbprint = ReadText(Path("thumbprint-good.txt")).substr(0, 40);
    struct Case
    {
        const char* name;
        std::string extra;  // more [Install Update] settings: key=value
        bool opensslTrusts; // what openssl cms -verify says of the chain and signature
        // The verdict of SignatureCheckFile, which also weighs the signer's name and the denied
        // list. It can therefore be false where opensslTrusts is true, as for "other" and "evil".
        bool valid;
        // Follows the package path in the expected trace, which is why each text begins with the
        // closing quote.
        std::string trace;
        std::string trace2;
    };
    const Case cases[] = {
        {"good", "", true, true, "' was signed and the signature was verified", ""},
        {"unsigned", "", false, false, "' is NOT signed",
         "Signature - File INVALID (NOT accepted by Windows)"},
        {"tampered", "", false, false, "' had BAD signature (0x80096010)", "NOT accepted by Windows"},
        {"other", "", true, false, "' was signed and the signature was verified",
         "Signature - File INVALID (NOT signed by '" + company + "')"},
        {"evil", "", true, false, "' was signed and the signature was verified",
         "Signature - File INVALID (NOT signed by '" + company + "')"},
        {"expired", "", false, false, "' was signed, but the certificate has EXPIRED",
         "NOT accepted by Windows"},
        {"untrusted", "", false, false, "' has signature present, but NOT trusted",
         "NOT accepted by Windows"},
        {"good", "SignatureDenied=00;" + thumbprint, true, false, "' is signed, but specifically disallowed",
         "NOT accepted by Windows"},
        {"revoked", "", true, true, "' was signed and the signature was verified", ""},
        {"revoked", "SignatureCrl=" + Path("crl.pem"), false, false, "' sign error 0x800B010C", ""},
        {"good", "SignatureCrl=" + Path("crl.pem"), true, true, "' was signed and the signature was verified",
         ""},
        {"untrusted", "SignatureCrl=" + Path("crl.pem"), false, false,
         "' has signature present, but NOT trusted", ""},
    };
    for (const Case& c : cases)
    {
        // Run again for each case so that a SignatureDenied or SignatureCrl of the case before
        // does not carry over.
        SetUp();
        std::string caFile = Path("ca.pem");
        std::string crl;
        if (!c.extra.empty())
        {
            // Split at the first '='. For the denied list the value is "00;" and the thumbprint,
            // so the match has to be found behind the first entry.
            const size_t equals = c.extra.find('=');
            configuration.Set("Install Update", c.extra.substr(0, equals), c.extra.substr(equals + 1));
            if (c.extra.rfind("SignatureCrl=", 0) == 0)
            {
                // openssl must look at revocation just where the product does. Without a
                // SignatureCrl setting neither side checks it, and the "revoked" package passes
                // both.
                caFile = Path("ca-crl.pem");
                crl = " -crl_check";
            }
        }
        const std::string package = Package(c.name);
        SCOPED_TRACE(std::string(c.name) + " " + c.extra);
        TraceCapture trace;
        EXPECT_EQ(SignatureCheckFile(package.c_str()), c.valid) << trace.All();
        EXPECT_TRUE(trace.Contains("Signature - File '" + package + c.trace)) << trace.All();
        if (!c.trace2.empty())
        {
            EXPECT_TRUE(trace.Contains(c.trace2)) << trace.All();
        }
        // The trust verdict (chain, validity, revocation, signature) agrees
        // with OpenSSL's; the maker's name and the denied list are this
        // system's own policy on top.
        const bool oracle =
            Peer("openssl cms -verify -binary -inform DER -purpose any -in '" + package + ".p7s' -content '" +
                 package + "' -CAfile '" + caFile + "'" + crl + " -out /dev/null");
        EXPECT_EQ(oracle, c.opensslTrusts);
        // The denied list is unknown to openssl, which still trusts that package, so the two
        // verdicts are not compared there. For "other" and "evil" they are, because the signer's
        // name plays no part in SignatureTrustResult.
        if (c.extra.rfind("SignatureDenied", 0) != 0)
        {
            EXPECT_EQ(SignatureTrustResult(package.c_str(), nullptr) == kSignatureTrusted, c.opensslTrusts);
        }
    }
}

TEST_F(PackageSignature, TheSignerAndTheWholePackageCheck)
{
    // The signer is the certificate the SignerInfo names.
    CCertificate* signer = SignatureGetSigner(Package("good").c_str());
    ASSERT_NE(signer, nullptr);
    char thumbprint[64] = {};
    ASSERT_EQ(signer->cert.GetThumbprintText(thumbprint, sizeof thumbprint), 0);
    EXPECT_EQ(std::string(thumbprint), ReadText(Path("thumbprint-good.txt")).substr(0, 40));
    // The caller owns the certificate it was given and has to free it.
    CertificateFree(signer);
    EXPECT_EQ(SignatureGetSigner(Package("unsigned").c_str()), nullptr);

    // The digest first, then the signature.
    const std::string good = Package("good");
    const std::string checksum = Base64(Digest(EVP_sha256(), ReadText(good)));
    EXPECT_TRUE(UpdateVerifyPackageFile(checksum.c_str(), 0, good.c_str()));
    const std::string other = Package("other");
    // The checksum belongs to the "good" package, so it cannot match this one.
    EXPECT_FALSE(UpdateVerifyPackageFile(checksum.c_str(), 0, other.c_str()));
    const std::string evil = Package("evil");
    // Here the checksum is the package's own and matches, so the refusal can only come from the
    // signature check that follows.
    EXPECT_FALSE(
        UpdateVerifyPackageFile(Base64(Digest(EVP_sha256(), ReadText(evil))).c_str(), 0, evil.c_str()));

    // Without SignatureCa nothing is trusted.
    configuration.Set({});
    // Kept at the end, because the checks above need the SignatureCa that the empty configuration
    // has just taken away.
    EXPECT_EQ(SignatureTrustResult(good.c_str(), nullptr), kSignatureNotTrusted);
}
