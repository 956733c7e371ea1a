#include "dialogs/support/PinPathSupport.h"

#include "foundation/config/ConfigValue.h"
#include "foundation/helper/ProductIdentity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

namespace pin_test
{

namespace
{

// The code under test is the main library's: the program takes its
// identity (the product prefix "uvn", which names the configuration
// variables) before any test asks for it.  Not from a static initialiser:
// the helpers it calls keep their results in objects of their own that may
// not be constructed yet then.
class MainLibraryIdentity : public ::testing::Environment
{
public:
    void SetUp() override { ProductIdentityInitFrom(UVN_BIN_DIR "/uvn.so"); }
};
[[maybe_unused]] ::testing::Environment* const g_identity =
    ::testing::AddGlobalTestEnvironment(new MainLibraryIdentity);

Bytes ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Module()
{
    return std::string(UVN_BIN_DIR) + "/uvnp11.so";
}

void WriteModuleSettings(GlobalSettings& global)
{
    global["Pkcs11/Library"] = Module();
    global["Pkcs11/WaitForSmartCardService"] = "0";
    global["SmartCardReader/Detect"] = "0";
}

// The token is made in a configuration of its own by the peers, each in a
// process of its own, without the sanitizer runtime (the module they load
// is the plain tree's).
SharedToken MakeToken(const std::string& folder)
{
    SharedToken token;
    if (std::system("command -v pkcs11-tool >/dev/null 2>&1") != 0)
    {
        token.failure = "pkcs11-tool missing";
        return token;
    }
    token.file = folder + "/pin.tkn";
    std::ofstream(folder + "/global.cfg")
        << "[Pkcs11]\nLibrary=" << Module() << "\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n";
    std::ofstream(folder + "/local.cfg") << "[SoftToken]\n1=" << token.file << "\n";
    const std::string command = "env -u LD_PRELOAD -u ASAN_OPTIONS UVN_CONFIG_GLOBAL=" + folder +
                                "/global.cfg uvnconfiglocal=" + folder +
                                "/local.cfg XDG_CACHE_HOME=" + folder + "/cache bash " + CLIENT_SOURCE_DIR +
                                "/make-cert-token.sh " + folder + " " + Module() + " " + kPin + " --slot " +
                                std::to_string(kSlot) + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
    {
        token.failure = "make-cert-token.sh failed";
        return token;
    }
    token.rsa = ReadBytes(folder + "/rsa.der");
    token.ec = ReadBytes(folder + "/ec.der");
    token.ca = ReadBytes(folder + "/ca.der");
    if (token.rsa.empty() || token.ec.empty() || token.ca.empty())
        token.failure = "the certificates are missing";
    return token;
}

} // namespace

const SharedToken& Token()
{
    // Lives to the end of the program, with its folder.
    static ScopedTempFolder* folder = new ScopedTempFolder;
    static const SharedToken token = MakeToken(folder->Path());
    return token;
}

bool TokenConfiguration::Install(std::string* failure)
{
    const SharedToken& token = Token();
    if (!token.failure.empty())
    {
        if (failure)
            *failure = token.failure;
        return false;
    }
    global.Install(true);
    WriteModuleSettings(global);
    return ConfigSetLocalString("SoftToken", "1", token.file.c_str()) == CKR_OK;
}

Recorder::Recorder(const ScopedTempFolder& folder, const std::string& name, bool readInput,
                   unsigned sleepSeconds)
    : m_folder(folder.Path() + "/" + name + ".out"), m_name(name), m_path(folder / name)
{
    mkdir(m_folder.c_str(), 0700);
    std::ofstream script(m_path);
    script << "#!/bin/sh\n"
           << "out='" << m_folder << "'\n"
           << "for word in \"$@\"; do printf '%s\\n' \"$word\"; done > \"$out/argv.txt\"\n"
           << "printf '%s' \"$UVN_UI_GEOMETRY\" > \"$out/geometry.txt\"\n"
           << (readInput ? "cat > \"$out/stdin.txt\"\n" : "") << "echo run >> \"$out/runs.txt\"\n";
    if (sleepSeconds)
        script << "exec sleep " << sleepSeconds << "\n";
    script.close();
    chmod(m_path.c_str(), 0700);
}

int Recorder::Runs() const
{
    std::ifstream in(m_folder + "/runs.txt");
    int runs = 0;
    for (std::string line; std::getline(in, line);)
        ++runs;
    return runs;
}

std::vector<std::string> Recorder::Argv() const
{
    std::ifstream in(m_folder + "/argv.txt");
    std::vector<std::string> words;
    for (std::string line; std::getline(in, line);)
        words.push_back(line);
    return words;
}

std::string Recorder::Stdin() const
{
    return ReadText(m_folder + "/stdin.txt");
}

std::string Recorder::Geometry() const
{
    return ReadText(m_folder + "/geometry.txt");
}

bool Recorder::WaitForRuns(int n) const
{
    for (int i = 0; i < 200; ++i)
    {
        if (Runs() >= n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace pin_test
