// The mechanisms of a card slot through the real PC/SC stack: a private
// pcscd with vpcd and the simulated CardOS 4 and CardOS 5 cards, each
// loaded with the PKCS#15 image of tests/data/cardos-pkcs15/.  CardOS 4
// computes raw RSA (PKCS#1, OAEP and PSS are padded in the module); CardOS
// 5 pads PKCS#1 v1.5 itself and has no raw RSA, so raw RSA, OAEP and PSS
// are not offered there.  Peers drive the module: pkcs11-tool's own test
// run, single operations whose results OpenSSL checks, and TLS 1.3 client
// authentication by OpenSSL's s_client through the libp11 engine.
#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/Tool.h"
#include "cardsim/VpcdBridge.h"
#include "cardsim/cardos/CardOsCard.h"
#include "cardsim/support/PcscModuleGroup.h"
#include "pkcs11/frontend/ModuleFixture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

using cardsim::test::PcscModuleGroup;
using Bytes = std::vector<uint8_t>;

const char* kPin = "123456";
const char* kEngine = "/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so";

Bytes ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& data)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

struct PkeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct CtxFree
{
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// The card's RSA key pair as OpenSSL has it.
Pkey CardRsaKey()
{
    FILE* file = std::fopen(cardsim::TestDataPath("cardos-pkcs15/rsa-key.pem").c_str(), "r");
    if (file == nullptr)
        return nullptr;
    Pkey key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    return key;
}

// A free TCP port on the loopback interface.
int FreePort()
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(s);
    return port;
}

// The card version is the subclass's; the checks are member functions run
// by the tests of both versions below.
class CardMechanisms : public PcscModuleGroup
{
protected:
    virtual int Version() const = 0;
    void SetUp() override
    {
        StartModuleTest();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_card = std::make_unique<cardsim::Card>(cardsim::CardOsCard(Version()));
        std::string error;
        ASSERT_TRUE(cardsim::LoadCardImage(*m_card, cardsim::TestDataPath("cardos-pkcs15/image.txt"), &error))
            << error;
        InsertCard(*m_card);
    }
    bool RawRsa() const { return Version() == 4; }
    std::string Path(const std::string& name) const { return m_config->Path(name); }
    std::pair<int, std::string> Tool(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> all = {"--module", ModulePath(), "--slot", "1", "--login", "--pin", kPin};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return Peer("pkcs11-tool", all);
    }
    // The card's certificate of the key with the id, as a PEM file.
    std::string CertificatePem(uint16_t fid, const std::string& name)
    {
        const cardsim::File* app = m_card->Files().Mf().Child(0x5015);
        const cardsim::File* file = app ? app->Child(fid) : nullptr;
        if (file == nullptr)
            return {};
        const unsigned char* in = file->content.data();
        X509* certificate = d2i_X509(nullptr, &in, static_cast<long>(file->content.size()));
        if (certificate == nullptr)
            return {};
        const std::string path = Path(name);
        FILE* out = std::fopen(path.c_str(), "w");
        if (out != nullptr)
        {
            PEM_write_X509(out, certificate);
            std::fclose(out);
        }
        X509_free(certificate);
        return path;
    }

    std::unique_ptr<cardsim::Card> m_card;

    // pkcs11-tool's whole self-test on the card slot.
    void PkcsToolTest();
    void RawPssAndOaep();
    void MechanismFlags();
    void TlsClientAuthentication();
};

// pkcs11-tool's whole self-test on the card slot: every listed mechanism
// that signs, verifies, encrypts or decrypts with the card's keys, checked
// by pkcs11-tool with OpenSSL.
void CardMechanisms::PkcsToolTest()
{
    const auto [code, output] = Tool({"--test"});
    EXPECT_EQ(code, 0) << output;
    EXPECT_NE(output.find("No errors"), std::string::npos) << output;
    EXPECT_EQ(output.find("CKR_DEVICE_ERROR"), std::string::npos) << output;
}

// Raw RSA, PSS and OAEP with the card's RSA key: a result OpenSSL accepts
// on the card with raw RSA, CKR_MECHANISM_INVALID at initialisation on the
// card without.
void CardMechanisms::RawPssAndOaep()
{
    Pkey key = CardRsaKey();
    ASSERT_NE(key, nullptr);
    const Bytes hash(32, 0xA5);
    // A raw block below the modulus (its first byte 0).
    Bytes block(256, 0x3C);
    block[0] = 0x00;
    const Bytes secret = {'c', 'a', 'r', 'd', ' ', 's', 'e', 'c', 'r', 'e', 't'};

    enum class Check
    {
        kRawSignature,
        kPssSignature,
        kPssOfMessage,
        kRawDecryption,
        kOaepDecryption,
    };
    struct Row
    {
        const char* name;
        std::vector<std::string> arguments;
        Check check;
        const char* init;
    };
    const Row rows[] = {
        {"RSA-X-509 sign", {"--sign", "-m", "RSA-X-509"}, Check::kRawSignature, "C_SignInit"},
        {"RSA-PKCS-PSS sign",
         {"--sign", "-m", "RSA-PKCS-PSS", "--hash-algorithm", "SHA256", "--mgf", "MGF1-SHA256", "--salt-len",
          "32"},
         Check::kPssSignature,
         "C_SignInit"},
        {"SHA256-RSA-PKCS-PSS sign",
         {"--sign", "-m", "SHA256-RSA-PKCS-PSS", "--mgf", "MGF1-SHA256", "--salt-len", "32"},
         Check::kPssOfMessage,
         "C_SignInit"},
        {"RSA-X-509 decrypt", {"--decrypt", "-m", "RSA-X-509"}, Check::kRawDecryption, "C_DecryptInit"},
        {"RSA-PKCS-OAEP decrypt",
         {"--decrypt", "-m", "RSA-PKCS-OAEP", "--hash-algorithm", "SHA256", "--mgf", "MGF1-SHA256"},
         Check::kOaepDecryption,
         "C_DecryptInit"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        Bytes input;
        switch (row.check)
        {
        case Check::kRawSignature:
            input = block;
            break;
        case Check::kPssSignature:
            input = hash;
            break;
        case Check::kPssOfMessage:
            input = secret;
            break;
        case Check::kRawDecryption:
        case Check::kOaepDecryption:
        {
            // OpenSSL encrypts the secret (raw: the whole block).
            Ctx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
            ASSERT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
            const bool oaep = row.check == Check::kOaepDecryption;
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), oaep ? RSA_PKCS1_OAEP_PADDING : RSA_NO_PADDING);
            if (oaep)
            {
                EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256());
                EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256());
            }
            const Bytes& plain = oaep ? secret : block;
            input.resize(256);
            size_t length = input.size();
            ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), input.data(), &length, plain.data(), plain.size()), 1);
            input.resize(length);
            break;
        }
        }
        WriteFile(Path("in.bin"), input);
        std::remove(Path("out.bin").c_str());
        std::vector<std::string> arguments = row.arguments;
        for (const char* more : {"--id", "45", "--input-file"})
            arguments.push_back(more);
        arguments.push_back(Path("in.bin"));
        arguments.push_back("--output-file");
        arguments.push_back(Path("out.bin"));
        const auto [code, output] = Tool(arguments);
        if (!RawRsa())
        {
            EXPECT_NE(code, 0) << output;
            EXPECT_NE(output.find(std::string(row.init) + " failed: rv = CKR_MECHANISM_INVALID"),
                      std::string::npos)
                << output;
            continue;
        }
        ASSERT_EQ(code, 0) << output;
        const Bytes result = ReadFile(Path("out.bin"));
        Ctx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
        switch (row.check)
        {
        case Check::kRawSignature:
        {
            ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx.get()), 1);
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING);
            Bytes recovered(256);
            size_t length = recovered.size();
            ASSERT_EQ(
                EVP_PKEY_verify_recover(ctx.get(), recovered.data(), &length, result.data(), result.size()),
                1);
            recovered.resize(length);
            EXPECT_EQ(recovered, block) << "the card padded the raw block";
            break;
        }
        case Check::kPssSignature:
        case Check::kPssOfMessage:
        {
            Bytes digest = hash;
            if (row.check == Check::kPssOfMessage)
            {
                unsigned int length = 0;
                digest.resize(32);
                ASSERT_EQ(
                    EVP_Digest(secret.data(), secret.size(), digest.data(), &length, EVP_sha256(), nullptr),
                    1);
            }
            ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING);
            EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256());
            EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), 32);
            EXPECT_EQ(EVP_PKEY_verify(ctx.get(), result.data(), result.size(), digest.data(), digest.size()),
                      1);
            break;
        }
        case Check::kRawDecryption:
            EXPECT_EQ(result, block);
            break;
        case Check::kOaepDecryption:
            EXPECT_EQ(result, secret);
            break;
        }
    }
}

// C_GetMechanismInfo of the soft token (slot 100) and of the card slot
// (slot 1): the flags of each mechanism, or CKR_MECHANISM_INVALID (shown
// as 0).  The card gives key sizes and CKF_HW for what runs on it.
void CardMechanisms::MechanismFlags()
{
    m_config->SoftToken();
    LoadedModule module;
    ASSERT_TRUE(module.IsLoaded()) << dlerror();
    CK_FUNCTION_LIST* functions = module.Functions();
    ASSERT_NE(functions, nullptr);
    ASSERT_EQ(functions->C_Initialize(nullptr), CKR_OK);

    constexpr CK_FLAGS kEc = CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS;
    constexpr CK_FLAGS kSignVerify = CKF_SIGN | CKF_VERIFY;
    constexpr CK_FLAGS kCipher = CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP;
    constexpr CK_FLAGS kRsaAll = kCipher | kSignVerify | CKF_SIGN_RECOVER | CKF_VERIFY_RECOVER;
    constexpr CK_FLAGS kHw = CKF_HW;
    struct Row
    {
        CK_MECHANISM_TYPE type;
        const char* name;
        CK_FLAGS soft;
        CK_FLAGS cardOs4;
        CK_FLAGS cardOs5;
    };
    const Row rows[] = {
        {CKM_SHA256, "SHA256", CKF_DIGEST, CKF_DIGEST, CKF_DIGEST},
        {CKM_SHA256_HMAC, "SHA256-HMAC", kSignVerify, kSignVerify, kSignVerify},
        {CKM_RSA_PKCS_KEY_PAIR_GEN, "RSA key-pair generation", CKF_GENERATE_KEY_PAIR,
         kHw | CKF_GENERATE_KEY_PAIR, kHw | CKF_GENERATE_KEY_PAIR},
        // CardOS 4 offers only raw RSA; PKCS#1 v1.5 is the software's over it
        // (no card answer, so the software's flags).
        {CKM_RSA_PKCS, "RSA-PKCS", kRsaAll, kRsaAll, kHw | kRsaAll},
        {CKM_RSA_X_509, "RSA-X-509", kRsaAll, kHw | kSignVerify, 0},
        {CKM_RSA_PKCS_OAEP, "RSA-PKCS-OAEP", kCipher, kHw | kCipher, 0},
        {CKM_RSA_PKCS_PSS, "RSA-PKCS-PSS", kSignVerify, kHw | kSignVerify, 0},
        {CKM_SHA256_RSA_PKCS_PSS, "SHA256-RSA-PKCS-PSS", kSignVerify, kHw | kSignVerify, 0},
        {CKM_SHA224_RSA_PKCS, "SHA224-RSA-PKCS", kSignVerify, kSignVerify, kHw | kSignVerify},
        {CKM_SHA256_RSA_PKCS, "SHA256-RSA-PKCS", kSignVerify, kSignVerify, kHw | kSignVerify},
        {CKM_ECDSA, "ECDSA", kSignVerify | kEc, 0, kHw | kSignVerify | kEc},
        {CKM_ECDSA_SHA256, "ECDSA-SHA256", kSignVerify | kEc, 0, kHw | kSignVerify | kEc},
        {CKM_ECDSA_SHA512, "ECDSA-SHA512", kSignVerify | kEc, 0, kHw | kSignVerify | kEc},
        {CKM_ECDH1_DERIVE, "ECDH1-DERIVE", CKF_DERIVE | kEc, 0, kHw | CKF_DERIVE | kEc},
        {CKM_EC_KEY_PAIR_GEN, "EC key-pair generation", CKF_GENERATE_KEY_PAIR | kEc, 0,
         kHw | CKF_GENERATE_KEY_PAIR | kEc},
        {CKM_AES_CBC, "AES-CBC", kCipher, 0, 0},
        {CKM_MD5_RSA_PKCS, "MD5-RSA-PKCS", kSignVerify, 0, 0},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        for (const CK_SLOT_ID slot : {CK_SLOT_ID{100}, CK_SLOT_ID{1}})
        {
            const CK_FLAGS expected = slot == 100 ? row.soft : RawRsa() ? row.cardOs4 : row.cardOs5;
            CK_MECHANISM_INFO info{};
            const CK_RV rv = functions->C_GetMechanismInfo(slot, row.type, &info);
            EXPECT_EQ(rv, expected ? CKR_OK : CKR_MECHANISM_INVALID) << "slot " << slot;
            if (rv != CKR_OK)
                continue;
            EXPECT_EQ(info.flags, expected) << "slot " << slot;
            // A digest has no key.
            if (row.type == CKM_SHA256)
            {
                EXPECT_EQ(info.ulMaxKeySize, 0u) << "slot " << slot;
            }
            // The card's RSA keys are 1024 to 2048 bits.
            if (slot == 1 && (expected & kHw) && row.type < CKM_EC_KEY_PAIR_GEN)
            {
                EXPECT_EQ(info.ulMaxKeySize, 2048u) << "slot " << slot;
            }
        }
    }
    functions->C_Finalize(nullptr);
}

// TLS 1.3 client authentication with a card key: OpenSSL's s_client signs
// the handshake through the libp11 engine and the module, and s_server,
// asking for a client certificate, accepts it: the RSA key with PSS padded
// over raw RSA on CardOS 4, the EC key on CardOS 5.  CardOS 5 offers no PSS:
// its RSA key fails at the signature with CKR_MECHANISM_INVALID from
// C_SignInit (libp11 lets the module no earlier say no), never with a
// device error.
void CardMechanisms::TlsClientAuthentication()
{
    if (access(kEngine, R_OK) != 0)
        GTEST_SKIP() << "libengine-pkcs11-openssl missing";
    // The server's own key and self-signed certificate.
    const auto [made, madeOutput] =
        cardsim::RunTool("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                     "-nodes", "-subj", "/CN=localhost", "-days", "1", "-keyout",
                                     Path("server-key.pem"), "-out", Path("server.pem")});
    ASSERT_EQ(made, 0) << madeOutput;
    const std::string conf = Path("openssl-engine.cnf");
    std::ofstream(conf) << "openssl_conf = init\n[init]\nengines = engines\n[engines]\npkcs11 = pkcs11\n"
                        << "[pkcs11]\nengine_id = pkcs11\ndynamic_path = " << kEngine << "\n"
                        << "MODULE_PATH = " << ModulePath() << "\ninit = 0\n";

    struct Row
    {
        bool ec;
        bool works;
    };
    const std::vector<Row> rows =
        RawRsa() ? std::vector<Row>{{false, true}} : std::vector<Row>{{true, true}, {false, false}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.ec ? "EC key" : "RSA key");
        const std::string clientCertificate =
            CertificatePem(row.ec ? 0x4302 : 0x4301, row.ec ? "client-ec.pem" : "client-rsa.pem");
        ASSERT_FALSE(clientCertificate.empty());
        const int port = FreePort();
        ASSERT_NE(port, 0);
        std::remove(Path("server.out").c_str());
        cardsim::Tool server("openssl",
                             {"s_server", "-accept", std::to_string(port), "-tls1_3", "-Verify", "1",
                              "-verify_return_error", "-CAfile", clientCertificate, "-cert",
                              Path("server.pem"), "-key", Path("server-key.pem"), "-naccept", "1", "-www"},
                             Path("server.out"));
        ASSERT_TRUE(server.Started());
        // Wait until the server listens.
        bool listening = false;
        for (int i = 0; i < 100 && !listening; ++i)
        {
            listening = ReadFile(Path("server.out")).size() > 0;
            if (!listening)
                usleep(50000);
        }
        ASSERT_TRUE(listening);

        const std::string uri = std::string("pkcs11:token=CardOS%20test%20toke%20%28User%20PIN%29;object=") +
                                (row.ec ? "EC%20key" : "RSA%20key") + ";type=private;pin-value=" + kPin;
        // The server answers one page request over the connection and closes it.
        const std::string command =
            "printf 'GET / HTTP/1.0\\r\\n\\r\\n' | openssl s_client -connect 127.0.0.1:" +
            std::to_string(port) + " -ign_eof -tls1_3 -engine pkcs11 -keyform engine -key '" + uri +
            "' -cert " + clientCertificate + " -CAfile " + Path("server.pem");
        // An instrumented module needs the sanitizer runtime preloaded.
        std::vector<std::pair<std::string, std::string>> environment = {{"OPENSSL_CONF", conf}};
        for (const auto& entry : cardsim::test::SanitizerEnvironment())
            environment.push_back(entry);
        cardsim::Tool client("sh", {"-c", command}, Path("client.out"), environment);
        const int clientCode = client.Wait(30000);
        const int serverCode = row.works ? server.Wait(5000) : -1;
        server.Stop();
        const std::string serverOutput = server.Output();
        const std::string clientOutput = client.Output();
        EXPECT_EQ(clientOutput.find("General error"), std::string::npos) << clientOutput;
        EXPECT_EQ(clientOutput.find("Device error"), std::string::npos) << clientOutput;
        if (!row.works)
        {
            EXPECT_NE(clientOutput.find("Mechanism invalid"), std::string::npos) << clientOutput;
            EXPECT_NE(clientCode, 0) << clientOutput;
            continue;
        }
        EXPECT_EQ(clientCode, 0) << clientOutput;
        EXPECT_EQ(serverCode, 0) << serverOutput;
        EXPECT_NE(clientOutput.find("TLSv1.3"), std::string::npos) << clientOutput;
        // The server saw and verified the card's certificate.
        EXPECT_NE(serverOutput.find(row.ec ? "CN = CardOS Test EC" : "CN = CardOS Test RSA"),
                  std::string::npos)
            << serverOutput;
        EXPECT_NE(serverOutput.find("verify return:1"), std::string::npos) << serverOutput;
        EXPECT_EQ(serverOutput.find("verify error"), std::string::npos) << serverOutput;
    }
}

class CardOs4Mechanisms : public CardMechanisms
{
protected:
    int Version() const override { return 4; }
};

class CardOs5Mechanisms : public CardMechanisms
{
protected:
    int Version() const override { return 5; }
};

TEST_F(CardOs4Mechanisms, PkcsToolTestEndsWithoutErrors)
{
    PkcsToolTest();
}
TEST_F(CardOs5Mechanisms, PkcsToolTestEndsWithoutErrors)
{
    PkcsToolTest();
}
TEST_F(CardOs4Mechanisms, RawPssAndOaepWorkOrAreRefusedAtInit)
{
    RawPssAndOaep();
}
TEST_F(CardOs5Mechanisms, RawPssAndOaepWorkOrAreRefusedAtInit)
{
    RawPssAndOaep();
}
TEST_F(CardOs4Mechanisms, MechanismFlagsOfBothTokenKinds)
{
    MechanismFlags();
}
TEST_F(CardOs5Mechanisms, MechanismFlagsOfBothTokenKinds)
{
    MechanismFlags();
}
TEST_F(CardOs4Mechanisms, TlsClientAuthenticationWithTheCardKey)
{
    TlsClientAuthentication();
}
TEST_F(CardOs5Mechanisms, TlsClientAuthenticationWithTheCardKey)
{
    TlsClientAuthentication();
}

} // namespace
