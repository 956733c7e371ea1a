// The built module over a PKCS#15 CardOS card through the real PC/SC stack:
// a private pcscd with vpcd and the simulated CardOS 5 card loaded with the
// image of tests/data/cardos-pkcs15/.  pkcs11-tool lists the token and its
// objects and signs with the RSA and the EC key; OpenSSL verifies the
// signatures against the card's key pairs.  OpenSC's own module reads the
// same card with its cardos driver; what it does not accept would be
// recorded here, not tuned away.  NSS signs with the card under the trust
// its own database gives the card's certificate.
#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/Tool.h"
#include "cardsim/VpcdBridge.h"
#include "cardsim/cardos/CardOsCard.h"
#include "cardsim/support/PcscModuleGroup.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace
{

using cardsim::test::PcscModuleGroup;

const char* kOpenscModule = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// OpenSSL verifies a signature of the data with the public half of a PEM
// key pair; for EC the signature is r || s as PKCS#11 gives it.
bool Verifies(const std::string& pemFile, const std::vector<uint8_t>& data, std::vector<uint8_t> signature,
              bool ec)
{
    FILE* file = std::fopen(pemFile.c_str(), "r");
    if (file == nullptr)
        return false;
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (key == nullptr)
        return false;
    if (ec)
    {
        // r || s into an ECDSA-Sig-Value.
        const size_t half = signature.size() / 2;
        ECDSA_SIG* sig = ECDSA_SIG_new();
        ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), static_cast<int>(half), nullptr),
                       BN_bin2bn(signature.data() + half, static_cast<int>(half), nullptr));
        unsigned char* der = nullptr;
        const int length = i2d_ECDSA_SIG(sig, &der);
        signature.assign(der, der + length);
        OPENSSL_free(der);
        ECDSA_SIG_free(sig);
    }
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) > 0 &&
                    EVP_DigestVerify(md, signature.data(), signature.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    return ok;
}

class ModulePkcs15Card : public PcscModuleGroup
{
protected:
    void SetUp() override
    {
        StartModuleTest();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_card = std::make_unique<cardsim::Card>(cardsim::CardOsCard(5));
        std::string error;
        ASSERT_TRUE(cardsim::LoadCardImage(*m_card, cardsim::TestDataPath("cardos-pkcs15/image.txt"), &error))
            << error;
        InsertCard(*m_card);
    }
    std::string Folder() const { return m_config->Folder(); }

    std::unique_ptr<cardsim::Card> m_card;
};

TEST_F(ModulePkcs15Card, PkcsToolListsSignsAndOpensslVerifies)
{
    const auto [listCode, listing] = Peer("pkcs11-tool", {"--module", ModulePath(), "-L"});
    ASSERT_EQ(listCode, 0) << listing;
    // The label is cut so that the longest PIN label ("Signature PIN") fits
    // behind it; slot 2 is the second user PIN's.
    EXPECT_NE(listing.find("CardOS test toke (User PIN)"), std::string::npos) << listing;
    EXPECT_NE(listing.find("CardOS test toke (Signature PIN)"), std::string::npos) << listing;
    EXPECT_NE(listing.find("340012345678"), std::string::npos) << listing;

    const auto [objectsCode, objects] =
        Peer("pkcs11-tool", {"--module", ModulePath(), "--slot", "1", "--login", "--pin", "123456", "-O"});
    ASSERT_EQ(objectsCode, 0) << objects;
    for (const char* text :
         {"RSA key", "EC key", "RSA certificate", "EC certificate", "RSA public key", "EC public key",
          "Test data", "Card Serial Number", "ID:         45", "ID:         46"})
        EXPECT_NE(objects.find(text), std::string::npos) << text << "\n" << objects;

    // The certificate values read through the module are the card's files.
    const cardsim::File* app = m_card->Files().Mf().Child(0x5015);
    ASSERT_NE(app, nullptr);
    for (const auto& [id, fid] :
         std::vector<std::pair<std::string, uint16_t>>{{"45", 0x4301}, {"46", 0x4302}})
    {
        const std::string out = Folder() + "/cert-" + id + ".der";
        const auto [readCode, readOutput] =
            Peer("pkcs11-tool", {"--module", ModulePath(), "--slot", "1", "--read-object", "--type", "cert",
                                 "--id", id, "-o", out});
        ASSERT_EQ(readCode, 0) << readOutput;
        EXPECT_EQ(ReadFile(out), app->Child(fid)->content) << id;
    }

    const std::vector<uint8_t> data(100, 0x5A);
    std::ofstream(Folder() + "/in.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    struct Row
    {
        const char* id;
        const char* mechanism;
        const char* pem;
        bool ec;
    };
    for (const Row& row :
         {Row{"45", "SHA256-RSA-PKCS", "rsa-key.pem", false}, Row{"46", "ECDSA-SHA256", "ec-key.pem", true}})
    {
        const std::string out = Folder() + "/sig-" + row.id + ".bin";
        const auto [signCode, signOutput] =
            Peer("pkcs11-tool",
                 {"--module", ModulePath(), "--slot", "1", "--login", "--pin", "123456", "--sign", "--id",
                  row.id, "-m", row.mechanism, "--input-file", Folder() + "/in.bin", "--output-file", out});
        ASSERT_EQ(signCode, 0) << signOutput;
        EXPECT_TRUE(Verifies(cardsim::TestDataPath(std::string("cardos-pkcs15/") + row.pem), data,
                             ReadFile(out), row.ec))
            << row.mechanism;
    }
}

// Processes share the card-data cache; the card update object tells a later
// process whether the card changed since: a file changed elsewhere together
// with the update time is read anew, one changed without it is still
// served from the cache.
TEST_F(ModulePkcs15Card, AChangeMadeElsewhereIsSeenByTheNextProcess)
{
    const auto read = [&]
    {
        const std::string out = Folder() + "/object.bin";
        std::remove(out.c_str());
        const auto [code, output] =
            Peer("pkcs11-tool", {"--module", ModulePath(), "--slot", "1", "--read-object", "--type", "data",
                                 "--label", "Test data", "-o", out});
        EXPECT_EQ(code, 0) << output;
        const std::vector<uint8_t> bytes = ReadFile(out);
        return std::string(bytes.begin(), bytes.end());
    };
    EXPECT_EQ(read(), "test data object");
    cardsim::File* app = m_card->Files().Mf().Child(0x5015);
    ASSERT_NE(app, nullptr);
    const std::string changed = "changed on another machine";
    // Without a new update time the cached value stands.
    app->Child(0x4601)->content.assign(changed.begin(), changed.end());
    EXPECT_EQ(read(), "test data object");
    // The update object's first INTEGER is the time of the last change.
    std::vector<uint8_t>& mark = app->Child(0x4603)->content;
    ASSERT_EQ(mark.size(), 12u);
    mark[5] ^= 0x01;
    EXPECT_EQ(read(), changed);
}

// OpenSC's cardos driver reads the same card where it can.  Its cardos
// driver asks the card for GET DATA 01 8D and 01 82, which the card
// answers; what it accepts of the simulated card decides how far it gets:
// the test records the outcome and compares what both modules list when
// OpenSC lists the objects at all (ModuleCardOsOpenSc_test.cpp compares
// logins and signatures).
TEST_F(ModulePkcs15Card, OpenscReadsTheSameCardWhereItCan)
{
    if (!cardsim::ToolInstalled("pkcs15-tool"))
        GTEST_SKIP() << "opensc is not installed";
    // OpenSC's configuration of the test, with its debug log.
    const std::string conf = Folder() + "/opensc.conf";
    const std::string log = Folder() + "/opensc.log";
    std::ofstream(conf) << "app default {\n  debug = 3;\n  debug_file = " << log << ";\n}\n";
    const std::vector<std::pair<std::string, std::string>> opensc = {{"OPENSC_CONF", conf}};
    const auto [theirsCode, theirs] = Peer("pkcs11-tool", {"--module", kOpenscModule, "-O"}, opensc);
    const auto [oursCode, ours] = Peer("pkcs11-tool", {"--module", ModulePath(), "--slot", "1", "-O"});
    ASSERT_EQ(oursCode, 0) << ours;
    const bool openscListed = theirsCode == 0 && theirs.find("Certificate Object") != std::string::npos;
    if (!openscListed)
    {
        // Should OpenSC's cardos driver not take the simulated card, it
        // lists no objects: recorded with the reason.
        std::printf("OpenSC did not list the card's objects (exit %d):\n%s\n", theirsCode, theirs.c_str());
        // The first attempt of its cardos driver: the commands, the answers
        // and why it gave up.
        std::ifstream in(log);
        std::string line;
        bool inDriver = false;
        while (std::getline(in, line))
        {
            if (line.find("cardos_init: called") != std::string::npos)
                inDriver = true;
            if (inDriver)
                std::printf("%s\n", line.c_str());
            if (inDriver && line.find("sc_connect_card: returning") != std::string::npos)
                break;
        }
        RecordProperty("opensc", "no objects");
        return;
    }
    for (const char* text : {"RSA certificate", "EC certificate", "ID:         45", "ID:         46"})
    {
        EXPECT_NE(theirs.find(text), std::string::npos) << text << "\n" << theirs;
        EXPECT_NE(ours.find(text), std::string::npos) << text << "\n" << ours;
    }
}

} // namespace

// NSS keeps the trust of certificates in its database and finds it by
// issuer and serial number (the DER INTEGER of CKA_SERIAL_NUMBER): the
// card's self-signed CA certificate, put into a private database with trust
// "C,C,C", shows that trust on the card too, and cmsutil signs with the
// card's key under it (a serial NSS cannot match leaves the card's
// certificate an untrusted issuer).
TEST_F(ModulePkcs15Card, NssGivesTheCardCertificateTheTrustOfItsDatabase)
{
    if (!cardsim::ToolInstalled("certutil") || !cardsim::ToolInstalled("modutil") ||
        !cardsim::ToolInstalled("cmsutil"))
        GTEST_SKIP() << "NSS tools are not installed";
    const std::string db = "sql:" + Folder() + "/nssdb";
    std::vector<std::pair<std::string, std::string>> environment = cardsim::test::SanitizerEnvironment();
    environment.push_back({"NSS_DEFAULT_DB_TYPE", "sql"});
    const auto run = [&](const std::string& program, const std::vector<std::string>& arguments)
    {
        const auto [code, output] = Peer(program, arguments, environment);
        EXPECT_EQ(code, 0) << program << ":\n" << output;
        return output;
    };
    std::filesystem::create_directories(Folder() + "/nssdb");
    run("certutil", {"-N", "-d", db, "--empty-password"});
    run("modutil", {"-dbdir", db, "-add", "uvn", "-libfile", ModulePath(), "-force"});
    const cardsim::File* app = m_card->Files().Mf().Child(0x5015);
    ASSERT_NE(app, nullptr);
    const std::string ca = Folder() + "/card-ca.der";
    std::ofstream(ca, std::ios::binary)
        .write(reinterpret_cast<const char*>(app->Child(0x4301)->content.data()),
               static_cast<std::streamsize>(app->Child(0x4301)->content.size()));
    run("certutil", {"-A", "-d", db, "-n", "Card CA", "-t", "C,C,C", "-i", ca});

    const std::string nickname = "CardOS test toke (User PIN):RSA certificate";
    const std::string listing = run("certutil", {"-L", "-d", db, "-h", "all"});
    const size_t line = listing.find(nickname);
    ASSERT_NE(line, std::string::npos) << listing;
    // The trust column (SSL,S/MIME,code signing): the database's "C" for
    // SSL, beside the "u" of a certificate with its private key.
    const std::string row = listing.substr(line, listing.find('\n', line) - line);
    const std::string trust = row.substr(row.find_last_of(' ') + 1);
    EXPECT_NE(trust.substr(0, trust.find(',')).find('C'), std::string::npos) << row;
    // cmsutil signs with the card's key and checks the signer's chain.
    const std::string data = Folder() + "/signed.txt";
    std::ofstream(data) << "signed on the card\n";
    const auto [signCode, signOutput] =
        Peer("cmsutil",
             {"-S", "-d", db, "-p", "123456", "-N", nickname, "-i", data, "-o", Folder() + "/signed.p7"},
             environment);
    EXPECT_EQ(signCode, 0) << signOutput;
}
