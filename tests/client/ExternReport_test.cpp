// The commands of a report section, run with a card number, the card's
// cached PIN (from a cached-card server of the test) and a certificate made
// by OpenSSL: a program gets the PIN on its standard input only (a recorder
// script tells what it got), an administration command in this process
// gets it substituted and traced masked, a library call is refused.
#include "client/ExternReport.h"
#include "der/crypto/CachedCardClient.h"
#include "foundation/config/CConfig.h"
#include "foundation/helper/AdminDispatch.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/TraceChannel.h"
#include "platform/support/TestEnvironment.h"
#include "support/CachedCardServer.h"
#include "support/GlobalSettings.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;
constexpr char kPin[] = "246810";
constexpr char kCard[] = "4711";

std::string Text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> g_commands;
int RecordCommand(const char* rest, AdminSource)
{
    g_commands.push_back(rest);
    return 0;
}

class ExternReport : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ProductIdentityInit();
        m_settings.Install(true);
        // A channel of its own for the server of this test.
        m_settings["SingleSignOn/SharedPrefix"] = "R" + std::to_string(getpid()) + "-";
        HelperResetSharedPrefix();
        m_server.emplace();
        ASSERT_TRUE(m_server->Running());
        ASSERT_TRUE(
            HelperCachedCardSend(kCard, std::strlen(kCard), CACHED_CARD_PIN, kPin, std::strlen(kPin)));
        ASSERT_EQ(std::system(
                      ("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                       m_folder / "key.pem" + " -subj '/CN=Report Test User/O=Report' -days 2 -outform DER" +
                       " -out " + m_folder / "cert.der" + " >/dev/null 2>&1")
                          .c_str()),
                  0);
        std::ifstream in(m_folder / "cert.der", std::ios::binary);
        m_certificate.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        std::ofstream script(m_folder / "rec");
        script << "#!/bin/sh\nfor word in \"$@\"; do printf '%s\\n' \"$word\"; done > '"
               << m_folder / "argv.txt"
               << "'\ncat > '" << m_folder / "stdin.txt"
               << "'\n";
        script.close();
        chmod((m_folder / "rec").c_str(), 0700);
        static const bool registered = AdminRegisterOption("-reporttest ", RecordCommand);
        ASSERT_TRUE(registered);
        g_commands.clear();
    }
    void TearDown() override
    {
        m_server.reset();
        HelperResetSharedPrefix();
    }
    // Runs the section [Report] holding the one entry.
    void Run(const std::string& entry, const char* card = kCard, bool withCertificate = true)
    {
        std::ofstream(m_folder / "report.cfg", std::ios::trunc) << "[Report]\n1=" << entry << "\n";
        CConfig config;
        ASSERT_EQ(config.Open(0, (m_folder / "report.cfg").c_str()), CKR_OK);
        HelperExternReportRunSection(&config, "Report", withCertificate ? m_certificate.data() : nullptr,
                                     withCertificate ? m_certificate.size() : 0, card);
    }

    ScopedTempFolder m_folder;
    GlobalSettings m_settings;
    std::optional<CachedCardServerProcess> m_server;
    Bytes m_certificate;
    TraceCapture m_trace;
};

} // namespace

TEST_F(ExternReport, AProgramGetsThePinOnItsInputAndNeverOnItsCommandLine)
{
    const std::string recorder = m_folder / "rec";
    Run(recorder + " --card %number% %pin% \"%SUBJECT.2.5.4.3%\" x%PIN%y");
    EXPECT_EQ(Text(m_folder / "stdin.txt"), std::string(kPin) + "\n");
    EXPECT_EQ(Lines(m_folder / "argv.txt"),
              (std::vector<std::string>{"--card", kCard, "Report Test User", "xy"}));

    // Without the placeholder the input is empty; a card without a cached
    // PIN gives an empty line.
    Run(recorder + " %number%");
    EXPECT_EQ(Text(m_folder / "stdin.txt"), "");
    Run(recorder + " %pin%", "0000");
    EXPECT_EQ(Text(m_folder / "stdin.txt"), "\n");
    EXPECT_EQ(Lines(m_folder / "argv.txt"), std::vector<std::string>{});
    EXPECT_EQ(m_trace.All().find(kPin), std::string::npos);

    // Nothing runs without a certificate.
    std::remove((m_folder / "argv.txt").c_str());
    Run(recorder + " %number%", kCard, false);
    EXPECT_FALSE(std::ifstream(m_folder / "argv.txt").good());
}

TEST_F(ExternReport, AnAdministrationCommandGetsThePinTracedMaskedAndALibraryCallIsRefused)
{
    Run("-reporttest %pin% %number% \"%SUBJECT.2.5.4.3%\"");
    EXPECT_EQ(g_commands,
              std::vector<std::string>{std::string(kPin) + " " + kCard + " \"Report Test User\""});
    EXPECT_TRUE(m_trace.Contains("Admin - Command '-reporttest ******** 4711 \"Report Test User\"'"))
        << m_trace.All();
    EXPECT_EQ(m_trace.All().find(kPin), std::string::npos);

    Run("load " + (m_folder / "lib.so") + ",Notify %pin%");
    EXPECT_TRUE(m_trace.Contains("Helper - Call external refused: not an administration command line"));
    EXPECT_TRUE(m_trace.Contains("Helper - Load command 'load "));
    EXPECT_EQ(m_trace.All().find(kPin), std::string::npos);
}
