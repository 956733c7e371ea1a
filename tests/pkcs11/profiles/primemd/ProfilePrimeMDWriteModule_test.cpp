// The built module writes the simulated IDPrime MD card with room
// (tests/data/gemplus/idprime-md-room.txt, the card cardsim_server --family
// idprime-md gemplus/idprime-md-room.txt serves) through the real PC/SC
// stack: pkcs11-tool generates a key pair on the card (its signature checked
// by OpenSSL with the public key read back), writes a certificate for it
// and a data object, a new process lists exactly what was written and reads
// the certificate back byte-equal, the data object is deleted, OpenSC's
// idprime driver reads the card, and the vendor C_ResetToken empties all
// containers but the protected one.
//
// Where OpenSC 0.23 and our module differ (recorded, not changed): OpenSC
// reads only compressed certificate files, and the profile writes a
// certificate as given (DER), so OpenSC does not show the certificate we
// wrote; it addresses container keys as 0x56 + NN where the key map names
// them, so it signs with none of them.
#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/gemplus/GemplusCards.h"
#include "cardsim/support/PcscModuleGroup.h"
#include "pkcs11/frontend/ModuleFixture.h"
#include "pkcs11/profiles/ModuleFileTools.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace cardsim::test::primemd_write_module
{
namespace
{

// Whether signature is the PKCS#1 v1.5 SHA-256 signature of data by the key
// of the DER SubjectPublicKeyInfo.
bool VerifiesWithPublicKey(const Bytes& publicKey, const Bytes& data, const Bytes& signature)
{
    const unsigned char* p = publicKey.data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(publicKey.size()));
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const bool ok = key != nullptr && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(md, signature.data(), signature.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    return ok;
}

// A certificate for the public key, issued by a throw-away OpenSSL key.
Bytes CertificateFor(const Bytes& publicKey)
{
    const unsigned char* p = publicKey.data();
    EVP_PKEY* subject = d2i_PUBKEY(nullptr, &p, static_cast<long>(publicKey.size()));
    EVP_PKEY* issuer = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    Bytes out;
    if (subject != nullptr && issuer != nullptr && cert != nullptr)
    {
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 0x6161);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Generated on the card"), -1, -1,
                                   0);
        X509_set_issuer_name(cert, name);
        X509_set_pubkey(cert, subject);
        if (X509_sign(cert, issuer, EVP_sha256()) > 0)
        {
            out.resize(static_cast<size_t>(i2d_X509(cert, nullptr)));
            unsigned char* q = out.data();
            i2d_X509(cert, &q);
        }
    }
    X509_free(cert);
    EVP_PKEY_free(issuer);
    EVP_PKEY_free(subject);
    return out;
}

class PrimeMdWriteThroughPcsc : public PcscModuleGroup
{
protected:
    void SetUp() override
    {
        StartModuleTest();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_card = MakeGemplusCard(IdPrimeMdCard());
        std::string error;
        ASSERT_TRUE(LoadCardImage(*m_card, TestDataPath("gemplus/idprime-md-room.txt"), &error)) << error;
        InsertCard(*m_card);
    }
    std::pair<int, std::string> Logged(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), {"--login", "--pin", gemplus::kPinValue});
        return OurTool(arguments);
    }
    std::unique_ptr<Card> m_card;
};

TEST_F(PrimeMdWriteThroughPcsc, KeyPairCertificateAndDataWrittenListedDeletedAndReset)
{
    const auto [genCode, gen] =
        Logged({"--keypairgen", "--key-type", "rsa:2048", "--id", "61", "--label", "generated"});
    ASSERT_EQ(genCode, 0) << gen;
    const auto [pubCode, pub] =
        OurTool({"--read-object", "--type", "pubkey", "--id", "61", "--output-file", File("pub.der")});
    ASSERT_EQ(pubCode, 0) << pub;
    const Bytes publicKey = ReadFileBytes(File("pub.der"));

    const Bytes data = {'w', 'r', 'i', 't', 't', 'e', 'n', ' ', 'c', 'a', 'r', 'd'};
    WriteFileBytes(File("in.bin"), data);
    const auto [signCode, sign] = Logged({"--sign", "--id", "61", "-m", "SHA256-RSA-PKCS", "--input-file",
                                          File("in.bin"), "--output-file", File("sig.bin")});
    ASSERT_EQ(signCode, 0) << sign;
    EXPECT_TRUE(VerifiesWithPublicKey(publicKey, data, ReadFileBytes(File("sig.bin"))));

    const Bytes certificate = CertificateFor(publicKey);
    ASSERT_FALSE(certificate.empty());
    WriteFileBytes(File("cert.der"), certificate);
    const auto [certCode, cert] = Logged(
        {"--write-object", File("cert.der"), "--type", "cert", "--id", "61", "--label", "generated cert"});
    ASSERT_EQ(certCode, 0) << cert;
    WriteFileBytes(File("note.txt"), Bytes{'a', ' ', 'n', 'o', 't', 'e'});
    const auto [dataCode, dataOut] = Logged({"--write-object", File("note.txt"), "--type", "data", "--label",
                                             "written note", "--application-label", "notes"});
    ASSERT_EQ(dataCode, 0) << dataOut;

    // An OpenSSL key imported: pkcs11-tool sends no CKA_EXTRACTABLE, which
    // the module may refuse; p11tool imports it then.  Its signature is
    // checked with OpenSSL's key.
    EVP_PKEY* imported = EVP_RSA_gen(2048);
    ASSERT_NE(imported, nullptr);
    {
        FILE* pem = std::fopen(File("key.pem").c_str(), "w");
        ASSERT_NE(pem, nullptr);
        PEM_write_PrivateKey(pem, imported, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(pem);
    }
    const Bytes importedPublic = [&]
    {
        Bytes der(static_cast<size_t>(i2d_PUBKEY(imported, nullptr)));
        unsigned char* q = der.data();
        i2d_PUBKEY(imported, &q);
        return der;
    }();
    EVP_PKEY_free(imported);
    auto [importCode, importOut] =
        Logged({"--write-object", File("key.pem"), "--type", "privkey", "--id", "62", "--label", "imported"});
    if (importCode != 0)
    {
        std::printf("pkcs11-tool's key import refused: %s\n",
                    importOut.find("CKR_") != std::string::npos
                        ? importOut.substr(importOut.find("CKR_"), 40).c_str()
                        : "");
        std::vector<std::pair<std::string, std::string>> environment = SanitizerEnvironment();
        environment.emplace_back("GNUTLS_PIN", gemplus::kPinValue);
        std::tie(importCode, importOut) =
            Peer("p11tool",
                 {"--provider", ModulePath(), "--login", "--write", "--load-privkey", File("key.pem"),
                  "--label", "imported", "--id", "62", "pkcs11:token=IDPrime%20SIS%20%28Identification%29"},
                 environment);
    }
    ASSERT_EQ(importCode, 0) << importOut;
    const auto [importSignCode, importSign] =
        Logged({"--sign", "--id", "62", "-m", "SHA256-RSA-PKCS", "--input-file", File("in.bin"),
                "--output-file", File("sig62.bin")});
    ASSERT_EQ(importSignCode, 0) << importSign;
    EXPECT_TRUE(VerifiesWithPublicKey(importedPublic, data, ReadFileBytes(File("sig62.bin"))));

    // A new process lists what was written and reads it back.
    const auto [listCode, listing] = Logged({"-O"});
    ASSERT_EQ(listCode, 0) << listing;
    EXPECT_NE(listing.find("label:      generated cert"), std::string::npos) << listing;
    EXPECT_NE(listing.find("subject:    DN: CN=Generated on the card"), std::string::npos) << listing;
    EXPECT_NE(listing.find("label:          'written note'"), std::string::npos) << listing;
    EXPECT_NE(listing.find("label:      generated\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("ID:         61"), std::string::npos) << listing;
    const auto [readCode, read] =
        OurTool({"--read-object", "--type", "cert", "--id", "61", "--output-file", File("back.der")});
    ASSERT_EQ(readCode, 0) << read;
    EXPECT_EQ(ReadFileBytes(File("back.der")), certificate);

    // OpenSC's driver reads the same card; what it lists is recorded.
    const std::string opensc = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";
    if (ToolInstalled("pkcs15-tool") && std::ifstream(opensc).good())
    {
        const std::string conf = File("opensc.conf");
        std::ofstream(conf) << "app default {\n  framework pkcs15 {\n    use_file_caching = no;\n  }\n}\n";
        const auto [theirCode, theirs] =
            Peer("pkcs11-tool", {"--module", opensc, "-O"}, {{"OPENSC_CONF", conf}});
        EXPECT_EQ(theirCode, 0) << theirs;
        std::printf("OpenSC lists the written card %s the certificate we wrote\n",
                    theirs.find("CN=Generated on the card") != std::string::npos ? "with" : "without");
    }

    const auto [deleteCode, deleted] =
        Logged({"--delete-object", "--type", "data", "--label", "written note"});
    ASSERT_EQ(deleteCode, 0) << deleted;
    const auto [afterCode, after] = Logged({"-O"});
    ASSERT_EQ(afterCode, 0) << after;
    EXPECT_EQ(after.find("written note"), std::string::npos) << after;
    EXPECT_NE(after.find("generated cert"), std::string::npos) << after;

    // The vendor reset after the PIN: the protected container stays.
    {
        LoadedModule loaded;
        ASSERT_TRUE(loaded.IsLoaded());
        CK_FUNCTION_LIST* functions = loaded.Functions();
        ASSERT_NE(functions, nullptr);
        ASSERT_EQ(functions->C_Initialize(nullptr), CKR_OK);
        CK_SLOT_ID slots[8];
        CK_ULONG count = 8;
        ASSERT_EQ(functions->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
        ASSERT_GE(count, 1u);
        auto reset = loaded.Symbol<CK_C_ResetToken>("C_ResetToken");
        ASSERT_NE(reset, nullptr);
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(functions->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                           &session),
                  CKR_OK);
        char pin[] = "1234";
        ASSERT_EQ(functions->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin), 4), CKR_OK);
        EXPECT_EQ(reset(slots[0], reinterpret_cast<CK_UTF8CHAR_PTR>(pin), 4), CKR_OK);
        functions->C_Finalize(nullptr);
    }
    const auto [emptyCode, empty] = Logged({"-O"});
    ASSERT_EQ(emptyCode, 0) << empty;
    EXPECT_EQ(empty.find("generated"), std::string::npos) << empty;
    EXPECT_EQ(empty.find("ID:         61"), std::string::npos) << empty;
    EXPECT_EQ(empty.find("ID:         62"), std::string::npos) << empty;
    EXPECT_NE(empty.find("Private Key Object; RSA"), std::string::npos) << empty;
    EXPECT_NE(empty.find("Certificate Object"), std::string::npos) << empty;
}

} // namespace
} // namespace cardsim::test::primemd_write_module
