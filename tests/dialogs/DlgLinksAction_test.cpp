// Link actions of [Links Action]: which form runs what, and that a caller's
// text arrives as exactly one argument of the program (a recorder program
// of the install directory tells how it was started) and never as an
// option of an administration command (a recording option of the
// dispatcher tells what reached it).
#include "client/CardCacheFiles.h"
#include "der/asn1/DerTestSupport.h"
#include "dialogs/DlgLinksAction.h"
#include "dialogs/support/PinPathSupport.h"
#include "foundation/helper/AdminDispatch.h"
#include "foundation/helper/Folders.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace pin_test;

namespace
{

std::vector<std::string> g_commands;

int RecordCommand(const char* rest, AdminSource)
{
    g_commands.push_back(rest);
    return 0;
}

struct LinksAction : ::testing::Test
{
    void SetUp() override
    {
        settings.Install(true);
        settings["Install/Directory"] = folder.Path();
        HelperResetFolderCaches();
        static const bool registered = AdminRegisterOption("-linkstest ", RecordCommand);
        ASSERT_TRUE(registered);
        g_commands.clear();
    }
    void TearDown() override { HelperResetFolderCaches(); }
    void Set(const char* name, const std::string& value) { settings[{"Links Action", name}] = value; }

    ScopedTempFolder folder;
    GlobalSettings settings;
    Recorder program{folder, "rec", false};
};

} // namespace

TEST_F(LinksAction, EachFormRunsWhatItNames)
{
    Set("Admin", "-linkstest %SLOTID% \"%SERVER%\" %ACTION%");
    Set("Application", "application \"%InstallLocation%/rec\" p");
    Set("Bare", "rec %SLOTID%");
    Set("FullPath", program.Path() + " %SLOTID%");
    Set("NoBlank", "rec");
    const struct
    {
        const char* names;
        bool result;
        std::vector<std::string> argv; // of the recorder; empty: it did not run
        const char* command;           // reached the dispatcher; null: none
    } cases[] = {
        {"Admin", true, {}, "5 \"a b\" Admin"},
        {"Application", true, {"p"}, nullptr},
        {"Bare", true, {"5"}, nullptr},
        {"FullPath", false, {}, nullptr},
        {"NoBlank", false, {}, nullptr},
        {"Missing", false, {}, nullptr},
        // Missing names are passed over; the last found decides.
        {"Missing;Bare;Nope", true, {"5"}, nullptr},
        {"Bare;FullPath", false, {"5"}, nullptr},
    };
    for (const auto& c : cases)
    {
        const int runsBefore = program.Runs();
        g_commands.clear();
        EXPECT_EQ(DlgLinksAction(c.names, 0, 5, nullptr, "a b", nullptr), c.result) << c.names;
        if (c.argv.empty())
            EXPECT_EQ(program.Runs(), runsBefore) << c.names;
        else
        {
            ASSERT_TRUE(program.WaitForRuns(runsBefore + 1)) << c.names;
            EXPECT_EQ(program.Argv(), c.argv) << c.names;
        }
        if (c.command)
            EXPECT_EQ(g_commands, std::vector<std::string>{c.command}) << c.names;
        else
            EXPECT_TRUE(g_commands.empty()) << c.names;
    }
    EXPECT_TRUE(DlgHasLinksAction("Bare"));
    EXPECT_FALSE(DlgHasLinksAction("Missing"));
}

TEST_F(LinksAction, ACallersTextIsOneArgumentAndNeverAnOption)
{
    Set("Open", "rec -s %SERVER% -u %UNIQUEID% %CERTIFICATE% [%CERTIFICATEVALUE%] %SLOTID% %FILE%");
    Set("Admin", "-linkstest -server %SERVER%");
    EXPECT_TRUE(DlgLinksAction("Open", 0, 0, "A1B2", "x -y ;z", "\"q\" r"));
    ASSERT_TRUE(program.WaitForRuns(1));
    // A slot of 0 leaves its variable; no cached certificate gives "".
    EXPECT_EQ(program.Argv(), (std::vector<std::string>{"-s", "x -y ;z", "-u", "\"q\" r", "A1B2", "[]",
                                                        "%SLOTID%", "x -y ;z"}));
    // In an administration command the same text would be an option.
    for (const char* server : {"x -y", "-y", "a\"b"})
        EXPECT_FALSE(DlgLinksAction("Admin", 0, 0, nullptr, server, nullptr)) << server;
    EXPECT_TRUE(g_commands.empty());
    EXPECT_TRUE(DlgLinksAction("Admin", 0, 0, nullptr, "host name", nullptr));
    EXPECT_EQ(g_commands, std::vector<std::string>{"-server \"host name\""});

    // The command form reads the same texts from its options.
    EXPECT_TRUE(DlgActionCommand(0, "-action Open -slotid 7 -server srv -uniqueid u1 -certificate C0"));
    ASSERT_TRUE(program.WaitForRuns(2));
    EXPECT_EQ(program.Argv(), (std::vector<std::string>{"-s", "srv", "-u", "u1", "C0", "[]", "7", "srv"}));
}

TEST_F(LinksAction, TheCertificateValueIsTheCachedCertificateOfTheThumbprint)
{
    ScopedEnvironment environment;
    environment.Set("XDG_CACHE_HOME", folder / "cache");
    const std::string der = folder / "cached.der";
    dertest::MustRun("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" +
                     (folder / "cached.key") + "' -subj '/CN=Cached Link' -days 2 -outform DER -out '" + der +
                     "'");
    const dertest::Bytes bytes = dertest::ReadFile(der);
    ASSERT_TRUE(HelperWriteCacheFile("uvn - CSP", "linked", nullptr, 1, nullptr, nullptr, CACHE_FILE_NO_FLAGS,
                                     bytes.data(), bytes.size()));
    std::string print =
        dertest::MustRun("openssl x509 -inform DER -in '" + der + "' -noout -fingerprint -sha1");
    std::string thumbprint;
    for (char c : print.substr(print.find('=') + 1))
        if (std::isxdigit(static_cast<unsigned char>(c)))
            thumbprint += c;
    const std::string hex = dertest::MustRun("xxd -p -u -c 100000 '" + der + "'");

    Set("Value", "rec %CERTIFICATEVALUE%");
    EXPECT_TRUE(DlgLinksAction("Value", 0, 0, thumbprint.substr(0, 16).c_str(), nullptr, nullptr));
    ASSERT_TRUE(program.WaitForRuns(1));
    EXPECT_EQ(program.Argv(), std::vector<std::string>{hex.substr(0, hex.find_last_not_of("\r\n") + 1)});
}
