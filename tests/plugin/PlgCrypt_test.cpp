// The encrypted-drive part of the engine over the recording component of
// the tests (tests/plugin/modules/uvnxcrypt.cpp, installed with the
// recording companion program tests/plugin/crypt-companion.sh in an install
// folder of the test): when the component is loaded, the drive's
// properties, the commands and their results, the configured drives, the
// format through the companion, and what a page may ask.  openssl is the
// oracle of the certificates' key identifiers.
#include "foundation/helper/Folders.h"
#include "plugin/CPlg.h"
#include "plugin/support/PlgFixture.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace
{

std::string CryptReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string CryptShell(const std::string& command)
{
    return PlgShellOutput("env -u LD_PRELOAD -u ASAN_OPTIONS " + command + " 2>/dev/null");
}

std::string CryptHexDigits(const std::string& text)
{
    std::string hex;
    for (const char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

} // namespace

// The engine of the tests: the part's fields readable, finalised when it
// goes.
class CryptPlg : public CPlg
{
public:
    ~CryptPlg() override { Finalize(); }
};

class PlgCrypt : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ConfigureModule(m_settings);
        std::filesystem::create_directories(m_install.Path());
        std::filesystem::copy_file(PLUGIN_MODULES_DIR "/uvnxcrypt.so", m_install / "uvnxcrypt.so");
        std::filesystem::copy_file(CLIENT_SOURCE_DIR "/../plugin/crypt-companion.sh", m_install / "uvnxcmt");
        m_settings["Install/Directory"] = m_install.Path();
        m_container = m_folder / "vault.hc";
        m_settings["Crypt/1"] = "E;Vault;" + m_container;
        m_environment.Set("UVN_CRYPT_RECORD", m_folder / "calls.txt");
        m_environment.Set("UVN_CMT_RECORD", m_folder / "companion");
        HelperResetFolderCaches();
        HostTrace::Start();
    }
    void TearDown() override
    {
        m_engine.reset();
        HostTrace::Stop();
        HelperResetFolderCaches();
    }
    CryptPlg& Open()
    {
        m_engine.reset(new CryptPlg());
        EXPECT_EQ(m_engine->Initialize(nullptr, nullptr, nullptr, nullptr), 1);
        return *m_engine;
    }
    void Set(const char* name, const std::string& value) { m_engine->SetProperty(name, value.c_str()); }
    std::string Get(const char* name)
    {
        const char* text = m_engine->GetProperty(name);
        return text ? text : "(null)";
    }
    std::string Item(const char* index)
    {
        const char* text = m_engine->EnumProperty("Crypt", index);
        return text ? text : "(null)";
    }
    int Invoke(const char* method) { return m_engine->Invoke(method); }
    std::string Calls() const { return CryptReadFile(m_folder / "calls.txt"); }

    ScopedTempFolder m_folder;
    ScopedTempFolder m_install;
    GlobalSettings m_settings;
    ScopedEnvironment m_environment;
    std::unique_ptr<CryptPlg> m_engine;
    std::string m_container;
};

TEST_F(PlgCrypt, WithoutACryptSectionNothingIsLoaded)
{
    ConfigureModule(m_settings);
    m_settings["Install/Directory"] = m_install.Path();
    Open();
    EXPECT_EQ(Get("CryptName"), "");
    EXPECT_EQ(Get("CryptVersion"), "");
    EXPECT_EQ(Invoke("CryptMount"), 6);
    EXPECT_EQ(Item("0"), "(null)");
    EXPECT_EQ(Calls(), "");
    EXPECT_FALSE(HostTrace::Has("Helper - Loaded")) << HostTrace::Text();
}

TEST_F(PlgCrypt, CommandsReachTheComponentAndGiveItsResults)
{
    Open();
    EXPECT_EQ(Get("CryptName"), "Recording drives");
    EXPECT_EQ(Get("CryptVersion"), "01020304");
    Set("Drive", "e");
    Set("Name", "Vault");
    Set("Path", m_container);
    EXPECT_EQ(Invoke("CryptConfigAdd"), 0);
    EXPECT_EQ(Invoke("CryptConfigDelete"), 0);
    // Not mounted: the configured letter in lower case.
    EXPECT_EQ(Item("0"), "e;Vault;" + m_container);
    EXPECT_EQ(Item("1"), "(null)");
    EXPECT_EQ(Invoke("CryptMount"), 0);
    EXPECT_EQ(Item("0"), "E;Vault;" + m_container);
    // The mounted letter is no longer free; A, B and C never are.
    EXPECT_EQ(Get("CryptAvailableDrives"), "D;F;G;H;I;J;K;L;M;N;O;P;Q;R;S;T;U;V;W;X;Y;Z;");
    // The enumeration shows the drive the component reports.
    Set("Drive", "G");
    EXPECT_EQ(Invoke("CryptMount"), 0);
    EXPECT_EQ(Item("0"), "G;Vault;" + m_container);
    EXPECT_EQ(Invoke("CryptUnmount"), 0);
    EXPECT_EQ(Item("0"), "e;Vault;" + m_container);
    // The component's own codes come back unchanged.
    EXPECT_EQ(Invoke("CryptUnmount"), 0x21);
    EXPECT_EQ(Invoke("CryptMountAll"), 0);
    EXPECT_EQ(Invoke("CryptUnmountAll"), 0);
    EXPECT_EQ(Invoke("CryptNothing"), 6);
    EXPECT_EQ(Get("CryptAvailableDrives"), "D;E;F;G;H;I;J;K;L;M;N;O;P;Q;R;S;T;U;V;W;X;Y;Z;");
    const std::string path = m_container;
    EXPECT_EQ(Calls(), "configure 1 4 Vault " + path + "\nconfigure 0 4 Vault " + path + "\nmount - 4 " +
                           path + " Vault\nmount - 6 " + path +
                           " Vault\nunmount 6 1\nunmount 6 1\nmountall -\nunmountall 1\n");
    m_engine.reset();
    EXPECT_NE(Calls().find("\nrelease\n"), std::string::npos);
}

TEST_F(PlgCrypt, EachMissingEntryGivesSix)
{
    const struct
    {
        const char* entry;
        const char* method;
    } cases[] = {{"configure", "CryptConfigAdd"}, {"configure", "CryptConfigDelete"},
                 {"mount", "CryptMount"},         {"mountall", "CryptMountAll"},
                 {"unmount", "CryptUnmount"},     {"unmountall", "CryptUnmountAll"}};
    for (const auto& c : cases)
    {
        m_environment.Set("UVN_CRYPT_MISSING", c.entry);
        Open();
        EXPECT_EQ(Invoke(c.method), 6) << c.entry;
        EXPECT_EQ(Get("CryptName"), "Recording drives");
    }
    // Without the drive status the drives are not listed.
    m_environment.Set("UVN_CRYPT_MISSING", "drivestatus");
    Open();
    EXPECT_EQ(Item("0"), "(null)");
    // Without the information entry, or when it fails, there is no
    // component at all.
    for (const char* variable : {"UVN_CRYPT_MISSING", "UVN_CRYPT_NO_INFO"})
    {
        m_environment.Set("UVN_CRYPT_MISSING",
                          variable == std::string("UVN_CRYPT_MISSING") ? "information" : "");
        m_environment.Set("UVN_CRYPT_NO_INFO", variable == std::string("UVN_CRYPT_NO_INFO") ? "1" : "0");
        HostTrace::Clear();
        Open();
        EXPECT_EQ(Get("CryptName"), "");
        EXPECT_EQ(Invoke("CryptMount"), 6);
        EXPECT_TRUE(HostTrace::Has("PlgCrypt - Crypt driver for ")) << HostTrace::Text();
    }
    EXPECT_EQ(Calls().find("mount"), std::string::npos) << Calls();
}

TEST_F(PlgCrypt, DriveSizeQuickAndCertificates)
{
    CryptPlg& engine = Open();
    // Drive letters of either case and the digits name the same drive; a
    // page cannot write more than one character, and the part takes no
    // number past Z.
    const struct
    {
        const char* value;
        int32_t drive;
    } drives[] = {{"e", 4}, {"E", 4}, {"4", 4}, {"Z", 25}, {"z", 25}, {"26", 25}, {"?", 25}};
    for (const auto& d : drives)
    {
        Set("Drive", d.value);
        EXPECT_EQ(engine.Drive(), d.drive) << d.value;
    }
    EXPECT_TRUE(HostTrace::Has("Plg - Parameter value BLOCKED"));
    engine.CPlgCrypt::SetProperty("Drive", "26");
    EXPECT_EQ(engine.Drive(), 25);
    Set("Size", "10");
    Set("Quick", "0");
    EXPECT_EQ(engine.Size(), 10u);
    EXPECT_FALSE(engine.Quick());

    // Two certificates, one with a subjectKeyIdentifier and one without,
    // between them one that does not decode.
    const std::string withId = m_folder / "with.pem", without = m_folder / "without.pem";
    CryptShell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
               m_folder / "a.key" + " -subj /CN=With -days 2 -addext subjectKeyIdentifier=hash -out " +
               withId);
    CryptShell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
               m_folder / "b.key" + " -subj /CN=Without -days 2 -addext subjectKeyIdentifier=none -out " +
               without);
    const std::string ski = CryptHexDigits(
        CryptShell("openssl x509 -in " + withId + " -noout -ext subjectKeyIdentifier | tail -n 1"));
    ASSERT_EQ(ski.size(), 40u);
    ASSERT_EQ(CryptHexDigits(CryptShell("openssl x509 -in " + without + " -noout -ext subjectKeyIdentifier")),
              "");
    const std::string sha1 =
        CryptHexDigits(CryptShell("openssl x509 -in " + without + " -outform DER | sha1sum | cut -c1-40"));
    const std::string a = CryptShell("openssl x509 -in " + withId + " -outform DER | base64 -w0");
    const std::string b = CryptShell("openssl x509 -in " + without + " -outform DER | base64 -w0");
    Set("Certificate", "ignored;" + a + ",AAAA," + b);
    // The identifier is the extension's value (its OCTET STRING headers
    // first), else the SHA-1 of the certificate.
    EXPECT_EQ(engine.KeyIds(), "04160414" + ski + ";" + sha1 + ";");
    EXPECT_TRUE(HostTrace::Has("PlgCrypt - Certificate subject key id: '04160414" + ski + "'"));
    EXPECT_TRUE(HostTrace::Has("PlgCrypt - Certificate not decoded, left out"));
    // At most 64 certificates.
    std::string many = a;
    for (int i = 0; i < 70; ++i)
        many += "," + a;
    engine.CPlgCrypt::SetProperty("Certificate", many.c_str());
    EXPECT_EQ(engine.KeyIds().size(), 64 * (ski.size() + 9));
}

TEST_F(PlgCrypt, FormatHandsTheGeneratedPasswordToTheCompanionOnItsInputOnly)
{
    CryptPlg& engine = Open();
    Set("Drive", "4");
    Set("Size", "10");
    Set("Name", "Vault");
    Set("Path", m_container);
    ASSERT_EQ(Invoke("CryptFormat"), 0) << HostTrace::Text();
    EXPECT_TRUE(std::filesystem::exists(m_container));
    EXPECT_EQ(CryptReadFile(m_folder / "companion.argv"),
              "-call\ncrypt\n-format\n-drive\n4\n-size\n10\n-quick\n-name\nVault\n-path\n" + m_container +
                  "\n-passwordinput\nstdin\n");
    // 64 printable characters, kept as the password.
    const std::string password = CryptReadFile(m_folder / "companion.stdin");
    ASSERT_EQ(password.size(), 64u);
    for (const char c : password)
        EXPECT_TRUE(c >= 32 && c <= 126) << static_cast<int>(c);
    EXPECT_EQ(engine.CryptPassword(), password);
    EXPECT_EQ(CryptReadFile(m_folder / "companion.argv").find(password), std::string::npos);
    std::string hex;
    char pair[3];
    for (const char c : password)
    {
        std::snprintf(pair, sizeof pair, "%02X", static_cast<unsigned char>(c));
        hex += pair;
    }
    EXPECT_FALSE(HostTrace::Has(password));
    EXPECT_FALSE(HostTrace::Has(hex));
    // No key ids, no -keyid; a set password is used as it is.
    Set("Password", "chosen words");
    Set("Quick", "0");
    ASSERT_EQ(Invoke("CryptFormat"), 0);
    EXPECT_EQ(CryptReadFile(m_folder / "companion.stdin"), "chosen words");
    EXPECT_EQ(CryptReadFile(m_folder / "companion.argv").find("-quick"), std::string::npos);
    EXPECT_FALSE(HostTrace::Has("chosen words"));

    // The container must be there afterwards, and the companion must say it
    // worked.
    std::filesystem::remove(m_container);
    m_environment.Set("UVN_CMT_MODE", "nofile");
    EXPECT_EQ(Invoke("CryptFormat"), 6);
    EXPECT_TRUE(HostTrace::Has("PlgCrypt - Path not created"));
    m_environment.Set("UVN_CMT_MODE", "fail");
    std::ofstream(m_container) << "old";
    EXPECT_EQ(Invoke("CryptFormat"), 6);
    EXPECT_TRUE(HostTrace::Has("PlgCrypt - Application failed (3)"));
    // Without the companion: 6.
    std::filesystem::remove(m_install / "uvnxcmt");
    EXPECT_EQ(Invoke("CryptFormat"), 6);
    EXPECT_TRUE(HostTrace::Has("PlgCrypt - Companion program not available"));
    EXPECT_EQ(Calls().find("format"), std::string::npos);
}

// A page of mode "use" may list the drives but not run their commands
// (level 3); the refusal is traced and audited and reaches no component.
TEST_F(PlgCrypt, APageOfModeUseIsRefusedTheCommands)
{
    const std::string audit = m_folder / "audit.txt";
    m_settings["Plugin/Audit"] = "1," + audit;
    m_settings["AllowedServers/https://shop.example"] = "2";
    Open();
    Set("Server", "https://shop.example");
    EXPECT_EQ(Item("0"), "e;Vault;" + m_container);
    Set("Path", m_container);
    EXPECT_EQ(Invoke("CryptMount"), 1);
    EXPECT_EQ(Get("CryptName"), "(null)");
    EXPECT_TRUE(HostTrace::Has("Plg - Invoke 'CryptMount' BLOCKED"));
    m_engine.reset();
    EXPECT_NE(CryptReadFile(audit).find("https://shop.example,Invoke,CryptMount,BLOCKED"), std::string::npos)
        << CryptReadFile(audit);
    EXPECT_EQ(Calls().find("mount"), std::string::npos);
}
