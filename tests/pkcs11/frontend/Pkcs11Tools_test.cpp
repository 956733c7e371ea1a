// The built module under the PKCS#11 tools of OpenSC and GnuTLS, as a user
// would run them, with a private configuration that switches the session
// token on.
#include "ModuleFixture.h"

#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace
{

struct ToolRun
{
    int status;
    std::string output;
};

bool HaveProgram(const char* name)
{
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Under AddressSanitizer (its runtime is mapped into this program) the
// module needs the runtime loaded first, and the tools' own allocations are
// not ours to check.  Asked at run time: the instrumented tree links this
// file compiled without instrumentation.
std::string SanitizerPrefix()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
    {
        const size_t at = line.find('/');
        if (at != std::string::npos && line.find("libasan.so") != std::string::npos)
            return "LD_PRELOAD='" + line.substr(at) + "' ASAN_OPTIONS=detect_leaks=0 ";
    }
    return "";
}

ToolRun RunTool(const std::string& command)
{
    ToolRun run{-1, ""};
    FILE* pipe = popen((SanitizerPrefix() + command + " 2>&1").c_str(), "r");
    if (!pipe)
        return run;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        run.output.append(buffer, n);
    run.status = pclose(pipe);
    return run;
}

class Pkcs11Tools : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_config.Global("[Pkcs11]\nSessionToken=1\n");
        m_module = ModulePath();
        ASSERT_TRUE(std::ifstream(m_module).good()) << m_module;
    }

    PrivateConfiguration m_config;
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
    EXPECT_NE(slots.output.find("(0x64): Virtual Slot 100"), std::string::npos) << slots.output;
    EXPECT_NE(slots.output.find("token label        : Virtual Token"), std::string::npos) << slots.output;
    EXPECT_NE(slots.output.find("serial num         : 06090000"), std::string::npos) << slots.output;
}

TEST_F(Pkcs11Tools, PkcsToolListsTheMechanismsOfTheSessionToken)
{
    if (!HaveProgram("pkcs11-tool"))
        GTEST_SKIP() << "pkcs11-tool (OpenSC) is not installed";
    const ToolRun run = RunTool("pkcs11-tool --module '" + m_module + "' --slot 100 -M");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("SHA256, keySize={,512}, digest"), std::string::npos) << run.output;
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
    EXPECT_NE(tokens.output.find("(0x64): Virtual Slot 100"), std::string::npos) << tokens.output;
    EXPECT_NE(tokens.output.find("token label        : Virtual Token"), std::string::npos) << tokens.output;

    const ToolRun mechanisms = RunTool(tool + "--slot 100 -M");
    EXPECT_EQ(mechanisms.status, 0) << mechanisms.output;
    EXPECT_NE(mechanisms.output.find("SHA256"), std::string::npos) << mechanisms.output;

    // The first login on the session token sets its PIN; the tool then
    // writes a data object and lists the objects in the same run.
    const std::string data = m_config.Path("payload.bin");
    std::ofstream(data) << "written by pkcs11-tool";
    const ToolRun login = RunTool(tool + "--slot 100 -l --pin 2468 --write-object '" + data +
                                  "' --type data --label tool-object -O");
    EXPECT_EQ(login.status, 0) << login.output;
    EXPECT_EQ(login.output.find("error"), std::string::npos) << login.output;
    EXPECT_NE(login.output.find("tool-object"), std::string::npos) << login.output;
}

// pkcs11-tool hashes a file on the session token; OpenSSL hashes the same
// file.  (MACs through the tool would need a key object that outlives the
// tool's run, and no token keeps objects between runs yet.)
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
            RunTool("pkcs11-tool --module '" + m_module + "' --slot 100 --hash -m " + c.mechanism +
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

    // Without the session token there is nothing to write on: the demo fails.
    m_config.Global("");
    const ToolRun refused = RunTool("'" + demo + "' --module '" + m_module + "'");
    EXPECT_NE(refused.status, 0) << refused.output;
    EXPECT_NE(refused.output.find("demo failed"), std::string::npos) << refused.output;
}

// The demo's signing step: an RSA-2048 and an EC P-256 pair generated on
// the session token sign a file; the openssl command verifies both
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
// the session token, the private key sharing the certificate's CKA_ID signs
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
