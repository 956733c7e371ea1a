/*
 * Keeps one private daemon for a whole test suite and runs card tools against it. The suite's
 * set-up creates the daemon only where it is available, and each test's SetUp checks it before the
 * helpers use its folder, ports and log. The helpers write their configuration and Python files
 * into that folder, so they need a daemon that exists.
 */
#include "cardsim/support/PcscGroup.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace cardsim::test
{

PrivatePcscd* PcscGroup::s_pcscd = nullptr;

void PcscGroup::SetUpTestSuite()
{
    if (PrivatePcscd::Available())
        s_pcscd = new PrivatePcscd(1);
}

void PcscGroup::TearDownTestSuite()
{
    delete s_pcscd;
    // Cleared so that a later suite in the same program does not meet a deleted daemon.
    s_pcscd = nullptr;
}

void PcscGroup::SetUp()
{
    if (!PrivatePcscd::Available())
        GTEST_SKIP() << "pcscd or vsmartcard-vpcd is not installed (tools/setup-packages installs them)";
    // The pointer and the start are checked first, because the next line dereferences the daemon.
    ASSERT_TRUE(s_pcscd && s_pcscd->Started());
    ASSERT_TRUE(s_pcscd->Alive()) << s_pcscd->Log();
}

bool PcscGroup::WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds patience)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition())
    {
        // The time is looked at only after a failed check, so the condition is tried at least once
        // even with no patience.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string PcscGroup::OpenscConf()
{
    const std::string path = s_pcscd->Folder() + "/opensc.conf";
    std::ofstream(path) << "app default {\n  debug = 0;\n}\n";
    return path;
}

std::string PcscGroup::ViccPythonPath()
{
    const auto [code, files] = RunTool("dpkg", {"-L", "python3-virtualsmartcard"});
    const std::string marker = "/virtualsmartcard/VirtualSmartcard.py";
    const size_t at = files.find(marker);
    if (code != 0 || at == std::string::npos)
        return {};
    // Goes back to the start of the line holding the marker. On the first line rfind gives npos,
    // and adding 1 wraps it to 0, the start of the text.
    const size_t begin = files.rfind('\n', at) + 1;
    const std::string folder = files.substr(begin, at - begin);
    // vicc imports PyCrypto's "Crypto" package; Debian's python3-pycryptodome
    // installs the same classes as "Cryptodome".
    const std::string shim = s_pcscd->Folder() + "/python";
    std::filesystem::create_directories(shim + "/Crypto");
    std::ofstream(shim + "/Crypto/__init__.py")
        << "import sys\nimport Cryptodome\nsys.modules[__name__] = Cryptodome\n";
    return folder + ":" + shim;
}

std::unique_ptr<Tool> PcscGroup::StartVicc(const std::string& outputName, std::string* why,
                                           const std::string& type)
{
    if (!ToolInstalled("vicc"))
    {
        *why = "vsmartcard-vpicc is not installed";
        return nullptr;
    }
    const std::string pythonPath = ViccPythonPath();
    if (pythonPath.empty())
    {
        *why = "python3-virtualsmartcard is not installed";
        return nullptr;
    }
    return std::make_unique<Tool>(
        "vicc", std::vector<std::string>{"-t", type, "-P", std::to_string(s_pcscd->Port(0))},
        s_pcscd->Folder() + "/" + outputName,
        std::vector<std::pair<std::string, std::string>>{{"PYTHONPATH", pythonPath}});
}

std::pair<int, std::string> PcscGroup::Opensc(const std::vector<std::string>& arguments)
{
    // Set in this process, so it stays in force after the call.
    setenv("OPENSC_CONF", OpenscConf().c_str(), 1);
    return RunTool("opensc-tool", arguments);
}

} // namespace cardsim::test
