// A loaded token over the platform's CryptoAPI provider as its users meet
// it: OpenSC's pkcs11-tool generates a key pair in slot 97, signs and
// decrypts with it (OpenSSL verifies and encrypts), writes a certificate
// (then in the "MY" store) and runs its self-test; GnuTLS's p11tool lists
// the token's objects as a second client.
#include "pkcs11/frontend/ModuleFixture.h"
#include "pkcs11/frontend/ToolRun.h"
#include "platform/Registry.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace
{

// A file that cannot be opened reads as an empty string, so a missing output shows up as a failed
// comparison in the caller and not as an error here.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The fixture does not load the module into the test process. Each step is a tool run of its own,
// so the key pair and the certificate must outlive the process that made them, and later steps
// find them by id.
class ModuleLoadedToken : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Skipping inside SetUp keeps the test body from running, so m_tool is not used while
        // still empty.
        if (!HaveProgram("pkcs11-tool") || !HaveProgram("openssl"))
            GTEST_SKIP() << "pkcs11-tool (OpenSC) and openssl are needed";
        m_config.Environment().Set("UVN_DPAPI_FOLDER", m_config.Path("dpapi"));
        HKEY key = nullptr;
        // CryptoAPI looks a provider up by name under this key. The name has to match the one in
        // the LoadedToken line below, or the token has no provider behind it.
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                                  "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\Microsoft Enhanced "
                                  "Cryptographic Provider v1.0",
                                  0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const char image[] = "rsaenh.dll";
        const uint32_t type = 1;
        // The size counts the terminating zero, as REG_SZ data should: 11 bytes for the 10
        // characters of the name.
        RegSetValueExA(key, "Image Path", 0, REG_SZ, reinterpret_cast<const uint8_t*>(image), sizeof image);
        RegSetValueExA(key, "Type", 0, REG_DWORD, reinterpret_cast<const uint8_t*>(&type), sizeof type);
        RegCloseKey(key);
        m_config.Local("");
        m_config.Global(
            "[LoadedToken]\n1=Test, Key Store, Microsoft Enhanced Cryptographic Provider v1.0,0x60\n"
            "[Pkcs11]\nFriendlyName=%subject.2.5.4.3%\n");
        // The quotes keep a module path with spaces in one piece, and the trailing space lets each
        // call append its own options.
        m_tool = "pkcs11-tool --module '" + ModulePath() + "' --slot 97 ";
    }

    std::string File(const std::string& name) { return m_config.Path(name); }

    PrivateConfiguration m_config;
    std::string m_tool;
};

} // namespace

TEST_F(ModuleLoadedToken, PkcsToolGeneratesSignsDecryptsAndWritesACertificate)
{
    // pkcs11-tool prints slot ids in hexadecimal, so slot 97 is looked for as 0x61 (6 * 16 + 1).
    const ToolRun slots = RunTool(m_tool + "-L");
    ASSERT_EQ(slots.status, 0) << slots.output;
    EXPECT_NE(slots.output.find("(0x61): Microsoft Enhanced Cryptographic Provider v1.0"), std::string::npos)
        << slots.output;
    EXPECT_NE(slots.output.find("token label        : Key Store"), std::string::npos) << slots.output;
    EXPECT_NE(slots.output.find("serial num         : 0609"), std::string::npos) << slots.output;

    // No --id is passed, so the id of the new pair has to be taken from the tool's output.
    const ToolRun generated = RunTool(m_tool + "--login --pin 1234 --keypairgen --key-type rsa:2048");
    ASSERT_EQ(generated.status, 0) << generated.output;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(generated.output, match, std::regex("ID:\\s+([0-9a-f]+)")))
        << generated.output;
    // The id is printed as two hex digits per byte, so 36 bytes give 72 digits. The later commands
    // pass it on in this form.
    const std::string id = match[1];
    // The container name, 36 characters, as the key's CKA_ID.
    ASSERT_EQ(id.size(), 72u) << id;

    // A signature that OpenSSL verifies with the public key read back.
    std::ofstream(File("data")) << "signed through the provider";
    const ToolRun readKey =
        RunTool(m_tool + "--read-object --type pubkey --id " + id + " -o '" + File("pub.der") + "'");
    ASSERT_EQ(readKey.status, 0) << readKey.output;
    // The temporary stream that wrote the data file closed at the end of its statement, so the
    // tool reads the complete file.
    const ToolRun signature = RunTool(m_tool + "--login --pin 1234 --sign --mechanism SHA256-RSA-PKCS --id " +
                                      id + " -i '" + File("data") + "' -o '" + File("sig") + "'");
    ASSERT_EQ(signature.status, 0) << signature.output;
    const ToolRun verified = RunTool("openssl dgst -sha256 -keyform DER -verify '" + File("pub.der") +
                                     "' -signature '" + File("sig") + "' '" + File("data") + "'");
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_NE(verified.output.find("Verified OK"), std::string::npos) << verified.output;

    // OpenSSL encrypts, the provider decrypts.
    std::ofstream(File("plain")) << "a secret for the key";
    // pkeyutl pads with PKCS#1 v1.5 by default, which is what the RSA-PKCS mechanism removes when
    // decrypting.
    const ToolRun encrypted =
        RunTool("openssl pkeyutl -encrypt -pubin -keyform DER -inkey '" + File("pub.der") + "' -in '" +
                File("plain") + "' -out '" + File("enc") + "'");
    ASSERT_EQ(encrypted.status, 0) << encrypted.output;
    const ToolRun decrypted = RunTool(m_tool + "--login --pin 1234 --decrypt --mechanism RSA-PKCS --id " +
                                      id + " -i '" + File("enc") + "' -o '" + File("dec") + "'");
    ASSERT_EQ(decrypted.status, 0) << decrypted.output;
    EXPECT_EQ(ReadAll(File("dec")), "a secret for the key");

    // A certificate for the container: on the key, in "MY", with a DER serial.
    const ToolRun made =
        RunTool("openssl req -x509 -newkey rsa:1024 -nodes -keyout '" + File("cert.key") +
                "' -subj /CN=Alice -days 2 -set_serial 4660 -outform DER -out '" + File("cert.der") + "'");
    ASSERT_EQ(made.status, 0) << made.output;
    // The certificate was made with a fresh 1024-bit key of its own, so it is the id given here
    // that ties it to the container, not a matching public key.
    const ToolRun written = RunTool(m_tool + "--login --pin 1234 --write-object '" + File("cert.der") +
                                    "' --type cert --id " + id);
    ASSERT_EQ(written.status, 0) << written.output;
    const std::string certificate = ReadAll(File("cert.der"));
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const uint8_t*>(certificate.data()), certificate.size(), digest);
    // Two digits for each of the 20 digest bytes and a final zero, 41 in all. Each snprintf writes
    // its zero where the next pair begins, and the last one ends the string.
    char hex[2 * SHA_DIGEST_LENGTH + 1];
    for (size_t i = 0; i < sizeof digest; ++i)
        std::snprintf(hex + 2 * i, 3, "%02X", digest[i]);
    // The store names the file by the certificate's SHA-1 hash in upper-case hex, and its content
    // must equal the DER input byte for byte.
    EXPECT_EQ(ReadAll(File("registry/SystemCertificates/CurrentUser/MY/") + hex + ".cer"), certificate);
    const ToolRun listed = RunTool(m_tool + "--list-objects --type cert");
    ASSERT_EQ(listed.status, 0) << listed.output;
    // The module's friendly-name rule names certificates for the clients.
    EXPECT_NE(listed.output.find("label:      Alice"), std::string::npos) << listed.output;
    // The serial 4660 given to openssl is 0x1234, and the listing shows it in hex.
    EXPECT_NE(listed.output.find("serial:     1234"), std::string::npos) << listed.output;

    // GnuTLS lists the same objects.
    if (HaveProgram("p11tool"))
    {
        // The space of the label "Key Store" is percent-encoded, as a PKCS#11 URI requires.
        const ToolRun all = RunTool("p11tool --provider '" + ModulePath() +
                                    "' --login --set-pin 1234 --list-all 'pkcs11:token=Key%20Store'");
        EXPECT_EQ(all.status, 0) << all.output;
        EXPECT_NE(all.output.find("Type: Private key (RSA-2048)"), std::string::npos) << all.output;
        EXPECT_NE(all.output.find("Type: Public key (RSA-2048)"), std::string::npos) << all.output;
        EXPECT_NE(all.output.find("Type: X.509 Certificate"), std::string::npos) << all.output;
        EXPECT_NE(all.output.find("Label: Alice"), std::string::npos) << all.output;
    }

    // Raw RSA, PSS and OAEP need the raw private operation, which the
    // provider has not: not listed, and refused when asked for.
    const ToolRun mechanisms = RunTool(m_tool + "-M");
    // This match also proves that the listing is not empty, without which the three absences below
    // would mean nothing.
    EXPECT_NE(mechanisms.output.find("SHA256-RSA-PKCS"), std::string::npos) << mechanisms.output;
    EXPECT_EQ(mechanisms.output.find("RSA-X-509"), std::string::npos) << mechanisms.output;
    // The search is for a substring, so it also rules out the variants with a hash, such as
    // SHA256-RSA-PKCS-PSS.
    EXPECT_EQ(mechanisms.output.find("RSA-PKCS-PSS"), std::string::npos) << mechanisms.output;
    EXPECT_EQ(mechanisms.output.find("RSA-PKCS-OAEP"), std::string::npos) << mechanisms.output;
    const ToolRun raw = RunTool(m_tool + "--login --pin 1234 --sign --mechanism RSA-X-509 --id " + id +
                                " -i '" + File("data") + "' -o '" + File("raw") + "'");
    EXPECT_NE(raw.status, 0) << raw.output;
    // The error code shows that the mechanism was refused, and that the run did not fail for
    // another reason such as the login.
    EXPECT_NE(raw.output.find("CKR_MECHANISM_INVALID"), std::string::npos) << raw.output;

    // The self-test of pkcs11-tool over the token's mechanisms.
    const ToolRun test = RunTool(m_tool + "--login --pin 1234 --test");
    // The verdict is taken from the summary the tool prints, with the whole output shown on
    // failure.
    EXPECT_NE(test.output.find("No errors"), std::string::npos) << test.output;
}
