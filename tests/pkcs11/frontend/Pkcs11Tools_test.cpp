// The built module under the PKCS#11 tools of OpenSC and GnuTLS, as a user
// would run them, with a private configuration that registers a soft-token
// file (slot 100) and switches the session token on (slot 101).
#include "ModuleFixture.h"
#include "ToolRun.h"

#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace
{

class Pkcs11Tools : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_token = m_config.SoftToken("tools.tkn");
        m_config.Global("[Pkcs11]\nSessionToken=1\n");
        m_module = ModulePath();
        ASSERT_TRUE(std::ifstream(m_module).good()) << m_module;
    }

    PrivateConfiguration m_config;
    std::string m_token;
    std::string m_module;
};

TEST_F(Pkcs11Tools, PkcsToolShowsTheLibraryAndTheSessionTokenSlot)
{
    if (!HaveProgram("pkcs11-tool"))
        GTEST_SKIP() << "pkcs11-tool (OpenSC) is not installed";
    const ToolRun info = RunTool("pkcs11-tool --module '" + m_module + "' -I");
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_NE(info.output.find("Cryptoki version 2.11"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Manufacturer     Mavrosk AB"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Library          Vexlo (ver 6.9)"), std::string::npos) << info.output;

    const ToolRun slots = RunTool("pkcs11-tool --module '" + m_module + "' -L");
    EXPECT_EQ(slots.status, 0) << slots.output;
    EXPECT_NE(slots.output.find("(0x65): Virtual Slot 101"), std::string::npos) << slots.output;
    EXPECT_NE(slots.output.find("token label        : Virtual Token"), std::string::npos) << slots.output;
    EXPECT_NE(slots.output.find("serial num         : 06090000"), std::string::npos) << slots.output;
    // The soft token is named after its file.
    EXPECT_NE(slots.output.find("(0x64): Soft Slot 100"), std::string::npos) << slots.output;
    EXPECT_NE(slots.output.find("token label        : tools\n"), std::string::npos) << slots.output;
    EXPECT_NE(slots.output.find("token model        : Soft Token"), std::string::npos) << slots.output;
}

TEST_F(Pkcs11Tools, PkcsToolListsTheMechanismsOfTheSessionToken)
{
    if (!HaveProgram("pkcs11-tool"))
        GTEST_SKIP() << "pkcs11-tool (OpenSC) is not installed";
    const ToolRun run = RunTool("pkcs11-tool --module '" + m_module + "' --slot 101 -M");
    EXPECT_EQ(run.status, 0) << run.output;
    // A digest takes no key: pkcs11-tool shows no key sizes.
    EXPECT_NE(run.output.find("SHA256, digest\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("RSA-PKCS, keySize={512,4096}"), std::string::npos) << run.output;
}

TEST_F(Pkcs11Tools, P11ToolLoadsTheModuleAndListsItsTokens)
{
    if (!HaveProgram("p11tool"))
        GTEST_SKIP() << "p11tool (GnuTLS) is not installed";
    // GnuTLS lists only tokens on which it can open a session.
    const ToolRun run = RunTool("p11tool --provider '" + m_module + "' --list-tokens");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output.find("initialization error"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Virtual Token"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Mavrosk"), std::string::npos) << run.output;
}

TEST_F(Pkcs11Tools, PkcsToolListsSlotsTokensAndMechanismsAndLogsIn)
{
    if (!HaveProgram("pkcs11-tool"))
        GTEST_SKIP() << "pkcs11-tool (OpenSC) is not installed";
    const std::string tool = "pkcs11-tool --module '" + m_module + "' ";
    const ToolRun tokens = RunTool(tool + "-T");
    EXPECT_EQ(tokens.status, 0) << tokens.output;
    EXPECT_NE(tokens.output.find("(0x64): Soft Slot 100"), std::string::npos) << tokens.output;
    EXPECT_NE(tokens.output.find("token label        : tools"), std::string::npos) << tokens.output;

    const ToolRun mechanisms = RunTool(tool + "--slot 100 -M");
    EXPECT_EQ(mechanisms.status, 0) << mechanisms.output;
    EXPECT_NE(mechanisms.output.find("SHA256"), std::string::npos) << mechanisms.output;

    // The first login on the soft token sets its PIN; the tool then writes
    // a data object and lists the objects in the same run.
    const std::string data = m_config.Path("payload.bin");
    std::ofstream(data) << "written by pkcs11-tool";
    const ToolRun login = RunTool(tool + "--slot 100 -l --pin 2468 --write-object '" + data +
                                  "' --type data --label tool-object -O");
    EXPECT_EQ(login.status, 0) << login.output;
    EXPECT_EQ(login.output.find("error"), std::string::npos) << login.output;
    EXPECT_NE(login.output.find("tool-object"), std::string::npos) << login.output;
}

// A key pair made by one pkcs11-tool run stays in the token file: a second
// run signs with it, openssl verifies the signature with the public key a
// third run read out, and p11tool lists the objects.  C_InitToken with the
// user PIN empties the token; with another PIN it is refused.
TEST_F(Pkcs11Tools, AKeyPairMadeInOneProcessSignsInAnotherAndOpenSslVerifies)
{
    if (!HaveProgram("pkcs11-tool") || !HaveProgram("openssl"))
        GTEST_SKIP() << "pkcs11-tool (OpenSC) or the openssl command is not installed";
    const std::string tool = "pkcs11-tool --module '" + m_module + "' --slot 100 ";
    const ToolRun made = RunTool(tool + "--login --pin 2468 --keypairgen --key-type rsa:2048 --id 4a "
                                        "--label tool-key");
    ASSERT_EQ(made.status, 0) << made.output;

    const std::string file = m_config.Path("document.txt");
    std::ofstream(file) << "signed by a key that another process made\n";
    const std::string signature = m_config.Path("document.sig");
    const ToolRun signedRun = RunTool(tool +
                                      "--login --pin 2468 --sign --mechanism SHA256-RSA-PKCS --id 4a "
                                      "--input-file '" +
                                      file + "' --output-file '" + signature + "'");
    ASSERT_EQ(signedRun.status, 0) << signedRun.output;
    const std::string publicKey = m_config.Path("public.der");
    const ToolRun read =
        RunTool(tool + "--read-object --type pubkey --id 4a --output-file '" + publicKey + "'");
    ASSERT_EQ(read.status, 0) << read.output;
    const ToolRun verified = RunTool("openssl dgst -sha256 -keyform DER -verify '" + publicKey +
                                     "' -signature '" + signature + "' '" + file + "'");
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_NE(verified.output.find("Verified OK"), std::string::npos) << verified.output;

    // The private key is seen only after a login.
    const ToolRun listed = RunTool(tool + "-O");
    EXPECT_NE(listed.output.find("Public Key Object; RSA 2048 bits"), std::string::npos) << listed.output;
    EXPECT_EQ(listed.output.find("Private Key Object"), std::string::npos) << listed.output;
    if (HaveProgram("p11tool"))
    {
        const ToolRun all = RunTool("GNUTLS_PIN=2468 p11tool --provider '" + m_module +
                                    "' --login --list-all 'pkcs11:token=tools'");
        EXPECT_EQ(all.status, 0) << all.output;
        EXPECT_NE(all.output.find("Type: Private key (RSA-2048)"), std::string::npos) << all.output;
        EXPECT_NE(all.output.find("Type: Public key (RSA-2048)"), std::string::npos) << all.output;
        EXPECT_NE(all.output.find("Label: tool-key"), std::string::npos) << all.output;
    }

    const ToolRun refused = RunTool(tool + "--init-token --so-pin 1357 --label tools");
    EXPECT_NE(refused.status, 0) << refused.output;
    EXPECT_NE(refused.output.find("CKR_PIN_INCORRECT"), std::string::npos) << refused.output;
    EXPECT_NE(RunTool(tool + "-O").output.find("tool-key"), std::string::npos);
    const ToolRun reset = RunTool(tool + "--init-token --so-pin 2468 --label tools");
    EXPECT_EQ(reset.status, 0) << reset.output;
    EXPECT_EQ(RunTool(tool + "-O").output.find("tool-key"), std::string::npos);
    // The emptied token has no PIN: the next login sets one.
    EXPECT_EQ(RunTool(tool + "--login --pin 8642 -O").status, 0);
}

// A program that keeps the module loaded while other programs, each a
// pkcs11-tool run of its own, give wrong PINs: the count and the block they
// make reach the running program's token information, and its login with
// the right PIN meets the block.  Three wrong PINs block for a minute (259);
// without a limit (0) wrong PINs never block, and no count is shown.
TEST_F(Pkcs11Tools, WrongPinsOfOtherProgramsReachARunningOne)
{
    if (!HaveProgram("pkcs11-tool"))
        GTEST_SKIP() << "pkcs11-tool (OpenSC) is not installed";
    const std::string tool = "pkcs11-tool --module '" + m_module + "' --slot 100 --login ";
    constexpr CK_FLAGS kLow = CKF_USER_PIN_COUNT_LOW;
    constexpr CK_FLAGS kFinal = CKF_USER_PIN_FINAL_TRY;
    constexpr CK_FLAGS kLocked = CKF_USER_PIN_LOCKED;
    struct WrongPin
    {
        const char* answer;
        CK_FLAGS state;
    };
    const struct
    {
        const char* pinFailure;
        std::vector<WrongPin> wrong;
        CK_RV right;
    } cases[] = {
        {"259",
         {{"CKR_PIN_INCORRECT", kLow},
          {"CKR_PIN_INCORRECT", kLow | kFinal},
          {"CKR_PIN_LOCKED", kLocked},
          {"CKR_PIN_LOCKED", kLocked}},
         CKR_PIN_LOCKED},
        {"0", std::vector<WrongPin>(4, {"CKR_PIN_INCORRECT", 0}), CKR_OK},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string("PinFailure ") + c.pinFailure);
        m_config.Global(std::string("[SoftToken]\nPinFailure=") + c.pinFailure + "\n");
        std::filesystem::remove(m_token);
        std::filesystem::remove(m_token + ".pinfail");
        // The first login sets the PIN.
        const ToolRun first = RunTool(tool + "--pin 2468 -O");
        ASSERT_EQ(first.status, 0) << first.output;

        LoadedModule module;
        CK_FUNCTION_LIST* functions = module.Functions();
        ASSERT_NE(functions, nullptr);
        ASSERT_EQ(functions->C_Initialize(nullptr), CKR_OK);
        const auto state = [&]
        {
            CK_TOKEN_INFO info{};
            EXPECT_EQ(functions->C_GetTokenInfo(100, &info), CKR_OK);
            return info.flags & (kLow | kFinal | kLocked);
        };
        EXPECT_EQ(state(), 0u);
        for (size_t i = 0; i < c.wrong.size(); ++i)
        {
            const ToolRun wrong = RunTool(tool + "--pin 0000 -O");
            EXPECT_NE(wrong.status, 0) << i << ": " << wrong.output;
            EXPECT_NE(wrong.output.find(c.wrong[i].answer), std::string::npos) << i << ": " << wrong.output;
            EXPECT_EQ(state(), c.wrong[i].state) << i;
        }
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(functions->C_OpenSession(100, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
        char pin[] = "2468";
        EXPECT_EQ(functions->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin), 4), c.right);
        functions->C_Finalize(nullptr);
    }
}

// pkcs11-tool hashes a file on the session token; OpenSSL hashes the same
// file.
TEST_F(Pkcs11Tools, PkcsToolHashesAFileAsOpenSslDoes)
{
    if (!HaveProgram("pkcs11-tool"))
        GTEST_SKIP() << "pkcs11-tool (OpenSC) is not installed";
    std::string content;
    for (int i = 0; i < 5000; ++i)
        content += static_cast<char>((i * 131 + 7) & 0xFF);
    const std::string input = m_config.Path("hash-input.bin");
    std::ofstream(input, std::ios::binary) << content;
    const struct
    {
        const char* mechanism;
        const EVP_MD* (*md)();
    } cases[] = {{"SHA256", EVP_sha256}, {"SHA-1", EVP_sha1}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.mechanism);
        const std::string output = m_config.Path(std::string("hash-") + c.mechanism + ".bin");
        const ToolRun run =
            RunTool("pkcs11-tool --module '" + m_module + "' --slot 101 --hash -m " + c.mechanism +
                    " --input-file '" + input + "' --output-file '" + output + "'");
        EXPECT_EQ(run.status, 0) << run.output;

        std::ifstream file(output, std::ios::binary);
        const std::string written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        unsigned char expected[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        ASSERT_EQ(EVP_Digest(content.data(), content.size(), expected, &length, c.md(), nullptr), 1);
        EXPECT_EQ(written, std::string(reinterpret_cast<const char*>(expected), length)) << run.output;
    }
}

std::string DemoProgram()
{
    std::error_code error;
    const std::filesystem::path tests = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
    return (tests.parent_path() / "tools" / "pkcs11_demo").string();
}

TEST_F(Pkcs11Tools, OurDemoApplicationWritesListsAndReadsADataObject)
{
    const std::string demo = DemoProgram();
    ASSERT_TRUE(std::filesystem::exists(demo)) << demo;
    const ToolRun run = RunTool("'" + demo + "' --module '" + m_module + "' --pin 97531");
    EXPECT_EQ(run.status, 0) << run.output;
    for (const char* step :
         {"C_OpenSession", "C_Login", "C_CreateObject", "C_FindObjects", "C_GetAttributeValue"})
        EXPECT_NE(run.output.find(std::string("  ") + step), std::string::npos) << step << "\n" << run.output;
    EXPECT_NE(run.output.find("value read back: 'Hello from the PKCS#11 demo'"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("demo done"), std::string::npos) << run.output;

    // The object stays in the file: a second run lists it too.
    const ToolRun again = RunTool("'" + demo + "' --module '" + m_module + "' --pin 97531");
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(again.output.find("C_Login returned"), std::string::npos) << again.output;
    const size_t listed = again.output.find("label 'uvn demo object'");
    EXPECT_NE(listed, std::string::npos) << again.output;
    EXPECT_NE(again.output.find("label 'uvn demo object'", listed + 1), std::string::npos) << again.output;
    // A wrong PIN is refused.
    const ToolRun wrong = RunTool("'" + demo + "' --module '" + m_module + "' --pin 13579");
    EXPECT_NE(wrong.output.find("C_Login returned 0x000000A0"), std::string::npos) << wrong.output;

    // Without a soft token there is nothing to log in to: the demo fails.
    m_config.Local("");
    const ToolRun refused = RunTool("'" + demo + "' --module '" + m_module + "'");
    EXPECT_NE(refused.status, 0) << refused.output;
    EXPECT_NE(refused.output.find("demo failed"), std::string::npos) << refused.output;
}

// The demo's signing step: an RSA-2048 and an EC P-256 pair generated on
// the soft token sign a file; the openssl command verifies both
// signatures with the public keys the demo exported.
TEST_F(Pkcs11Tools, OurDemoApplicationSignsAFileThatOpenSslVerifies)
{
    if (!HaveProgram("openssl"))
        GTEST_SKIP() << "the openssl command is not installed";
    const std::string demo = DemoProgram();
    ASSERT_TRUE(std::filesystem::exists(demo)) << demo;
    std::string content;
    for (int i = 0; i < 10000; ++i)
        content += static_cast<char>((i * 197 + 3) & 0xFF);
    const std::string file = m_config.Path("to-sign.bin");
    std::ofstream(file, std::ios::binary) << content;
    const std::string out = m_config.Path("signed");
    std::filesystem::create_directory(out);

    const ToolRun run =
        RunTool("'" + demo + "' --module '" + m_module + "' --sign-file '" + file + "' --out '" + out + "'");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("value read back: 'Hello from the PKCS#11 demo'"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("demo done"), std::string::npos) << run.output;

    const struct
    {
        const char* key;
        const char* signature;
    } cases[] = {{"rsa-public.pem", "rsa-signature.bin"}, {"ec-public.pem", "ec-signature.der"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.signature);
        const std::string key = out + "/" + c.key;
        const std::string signature = out + "/" + c.signature;
        const ToolRun verified = RunTool("openssl dgst -sha256 -verify '" + key + "' -signature '" +
                                         signature + "' '" + file + "'");
        EXPECT_EQ(verified.status, 0) << verified.output;
        EXPECT_NE(verified.output.find("Verified OK"), std::string::npos) << verified.output;
        // The same signature does not fit a changed file.
        const std::string changed = m_config.Path("changed.bin");
        std::ofstream(changed, std::ios::binary) << content << "!";
        const ToolRun refused = RunTool("openssl dgst -sha256 -verify '" + key + "' -signature '" +
                                        signature + "' '" + changed + "'");
        EXPECT_NE(refused.status, 0) << refused.output;
        EXPECT_NE(refused.output.find("Verification failure"), std::string::npos) << refused.output;
    }
}

// The demo's import step: a PKCS#12 file made by openssl is imported into
// the soft token, the private key sharing the certificate's CKA_ID signs
// a file, and openssl verifies the signature with the certificate's key.
TEST_F(Pkcs11Tools, OurDemoApplicationImportsAPkcs12FileAndSignsWithIt)
{
    if (!HaveProgram("openssl"))
        GTEST_SKIP() << "the openssl command is not installed";
    const std::string demo = DemoProgram();
    ASSERT_TRUE(std::filesystem::exists(demo)) << demo;
    const std::string key = m_config.Path("p12-key.pem");
    const std::string certificate = m_config.Path("p12-cert.pem");
    const std::string pkcs12 = m_config.Path("demo.p12");
    setenv("UVN_DEMO_P12_PASSWORD", "tools-test-password", 1);
    ASSERT_EQ(RunTool("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + key + "' -out '" + certificate +
                      "' -subj /CN=demo -addext basicConstraints=CA:FALSE -days 2")
                  .status,
              0);
    ASSERT_EQ(RunTool("openssl pkcs12 -export -legacy -in '" + certificate + "' -inkey '" + key +
                      "' -passout env:UVN_DEMO_P12_PASSWORD -out '" + pkcs12 + "'")
                  .status,
              0);
    const std::string file = m_config.Path("to-sign.txt");
    std::ofstream(file) << "signed with a key imported from a PKCS#12 file\n";
    const std::string out = m_config.Path("signed");
    std::filesystem::create_directory(out);

    const ToolRun run = RunTool("'" + demo + "' --module '" + m_module + "' --sign-file '" + file +
                                "' --out '" + out + "' --import-p12 '" + pkcs12 + "'");
    unsetenv("UVN_DEMO_P12_PASSWORD");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("shares the certificate's CKA_ID"), std::string::npos) << run.output;
    const ToolRun publicKey = RunTool("openssl x509 -inform DER -in '" + out +
                                      "/p12-certificate.der' -pubkey -noout > '" + out + "/p12-public.pem'");
    ASSERT_EQ(publicKey.status, 0) << publicKey.output;
    const ToolRun verified =
        RunTool("openssl dgst -sha256 -verify '" + out + "/p12-public.pem' -signature '" + out +
                "/p12-signature.bin' '" + file + "'");
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_NE(verified.output.find("Verified OK"), std::string::npos) << verified.output;

    // With a wrong password the import is refused and the demo fails.
    setenv("UVN_DEMO_P12_PASSWORD", "wrong", 1);
    const ToolRun refused = RunTool("'" + demo + "' --module '" + m_module + "' --sign-file '" + file +
                                    "' --out '" + out + "' --import-p12 '" + pkcs12 + "'");
    unsetenv("UVN_DEMO_P12_PASSWORD");
    EXPECT_NE(refused.status, 0) << refused.output;
    EXPECT_NE(refused.output.find("C_CreateObject returned 0x00000013"), std::string::npos) << refused.output;
}

} // namespace
