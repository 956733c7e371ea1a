// The update checks and the publisher's create and sign, with OpenSSL as
// the signer of the descriptions: the round trip through the client's
// verification for the three digests, the create refusals, the mode table
// (schedule and "<postpone>"), the result counters, the required state,
// the dialog's URL and the monitor's wait (SIGTERM, a rescheduled TimeNext
// under an injected clock).
#include "agent/Update.h"
#include "client/update/UpdateDescription.h"
#include "client/update/support/UpdateTestSupport.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/TimeText.h"
#include "platform/support/TestEnvironment.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <future>
#include <regex>
#include <thread>

using namespace update_test;

namespace
{

constexpr const char* kSyntax = "Time;Version;Package;Mode;FileName;FileSize;FileChecksum;FileServer;"
                                "InfoTitle;InfoSubTitle;InfoText;InfoImage;InfoButton";

// The configuration files stay the same for the whole suite: the process
// keeps the paths it has resolved once an administration command ran.
class UpdateCheck : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The product prefix of the process (the program's name) names the
        // local configuration's variable once the identity is known.
        ProductIdentityInit();
        s_shared = new Shared;
        s_shared->environment.Set("XDG_CONFIG_HOME", s_shared->folder / "config");
        s_shared->environment.Set("XDG_STATE_HOME", s_shared->folder / "state");
        s_shared->environment.Set(std::string(ProductIdentityPrefix()) + "configlocal",
                                  s_shared->folder / "local.cfg");
    }
    static void TearDownTestSuite()
    {
        delete s_shared;
        s_shared = nullptr;
    }
    void SetUp() override
    {
        WriteLocal("");
        Install({});
        char path[260];
        ASSERT_TRUE(UpdateGetXmlPath(path, sizeof path));
        m_download = path;
        std::remove(m_download.c_str());
    }
    void TearDown() override
    {
        UpdateSetHooks(nullptr);
        UpdateResetStop();
        std::remove(m_download.c_str());
    }

    // The installed configuration: an installation of 06090212 A1 that
    // admits the fields, with the key of the signer, and more values.
    void Install(const GlobalSettings::Values& more)
    {
        GlobalSettings::Values values = {{{"Install", "Version"}, "06090212"},
                                         {{"Install", "Build"}, "A1"},
                                         {{"Install Update", "ContentSyntax"}, kSyntax}};
        for (const auto& [name, value] : more)
            values[name] = value;
        m_config.Set(values);
        m_config.Keys({{"UpdateKey", m_signer.PublicKeyInfo()}});
    }
    void WriteLocal(const std::string& text)
    {
        std::FILE* file = std::fopen((m_folder / "local.cfg").c_str(), "wb");
        std::fputs(text.c_str(), file);
        std::fclose(file);
    }
    // A value of the local configuration as the file holds it.
    std::string Local(const std::string& key)
    {
        const std::string text = ReadText(m_folder / "local.cfg");
        std::smatch match;
        if (!std::regex_search(text, match, std::regex("(^|\n)" + key + "=([^\r\n]*)")))
            return "<absent>";
        return match[2];
    }

    // A description created and signed as the publisher does, OpenSSL the
    // signer; its path.
    std::string Publish(const std::string& digest, const std::string& createOptions)
    {
        const std::string path = m_folder / "pkg.xml";
        if (!UpdateCreate(("-algorithm " + digest + " -xml " + path + " " + createOptions).c_str()))
            return {};
        const EVP_MD* md = digest == "sha1" ? EVP_sha1() : digest == "sha512" ? EVP_sha512() : EVP_sha256();
        const bool signedOk = UpdateSignWith(
            ("-algorithm " + digest + " -id u1 -file " + path + " -certificate 00").c_str(),
            [&](const char*, uint64_t, const std::string& data, std::string& signature, std::string& keyInfo)
            {
                const Bytes bytes = m_signer.Sign(md, data);
                const Bytes info = m_signer.PublicKeyInfo();
                signature.assign(bytes.begin(), bytes.end());
                keyInfo.assign(info.begin(), info.end());
                return true;
            });
        return signedOk ? path : std::string();
    }
    void Download(const std::string& path)
    {
        std::filesystem::copy_file(path, m_download, std::filesystem::copy_options::overwrite_existing);
    }

    struct Shared
    {
        Signer signer;
        Configuration config;
        ScopedTempFolder folder;
        ScopedEnvironment environment;
    };
    static Shared* s_shared;

    Signer& m_signer = s_shared->signer;
    Configuration& m_config = s_shared->config;
    ScopedTempFolder& m_folder = s_shared->folder;
    std::string m_download;
};

UpdateCheck::Shared* UpdateCheck::s_shared = nullptr;

TEST_F(UpdateCheck, CreateSignVerifyRoundTrip)
{
    const struct
    {
        const char* digest;
        size_t length;
    } kCases[] = {{"sha1", 20}, {"sha256", 32}, {"sha512", 64}};
    for (const auto& c : kCases)
    {
        SCOPED_TRACE(c.digest);
        const std::string path = Publish(c.digest, "-version 06090213 -mode 1/0/0 -title New%20_ID_");
        ASSERT_FALSE(path.empty());
        const std::string text = ReadText(path);
        EXPECT_NE(text.find(std::string("xmldsig#rsa-") + c.digest + "\""), std::string::npos);
        EXPECT_NE(text.find(std::string("<DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#") +
                            c.digest + "\">"),
                  std::string::npos);
        std::smatch match;
        ASSERT_TRUE(std::regex_search(text, match, std::regex("<DigestValue>([^<]*)</DigestValue>")));
        const std::string value = match[1];
        EXPECT_EQ((value.size() / 4) * 3 - std::count(value.begin(), value.end(), '='), c.length);
        UpdateInfo info = {};
        ASSERT_TRUE(UpdateVerifyXmlFile(path.c_str(), &info));
        EXPECT_STREQ(info.Id, "u1");
        EXPECT_STREQ(info.Version, "06090213");
        EXPECT_STREQ(info.Package, "A1"); // [Install] Build without -package
        EXPECT_STREQ(info.InfoTitle, "New <id>");
    }
    // Not newer than the installation: refused.
    const std::string same = Publish("sha256", "-version 06090212");
    UpdateInfo info = {};
    EXPECT_FALSE(UpdateVerifyXmlFile(same.c_str(), &info));
}

TEST_F(UpdateCheck, SignFailureKeepsTheInput)
{
    const std::string path = m_folder / "keep.xml";
    ASSERT_TRUE(UpdateCreate(("-version 06090213 -xml " + path).c_str()));
    const std::string before = ReadText(path);
    const auto refuse = [](const char*, uint64_t, const std::string&, std::string&, std::string&)
    { return false; };
    EXPECT_FALSE(UpdateSignWith(("-id u1 -file " + path + " -certificate 00").c_str(), refuse));
    EXPECT_EQ(ReadText(path), before);
    // Thumbprints of 39 and 41 digits find no certificate to ask.
    std::string signature, key;
    EXPECT_FALSE(UpdateSignWithCertificate(std::string(39, 'A').c_str(), CKM_SHA256, "x", signature, key));
    EXPECT_FALSE(UpdateSignWithCertificate(std::string(41, 'A').c_str(), CKM_SHA256, "x", signature, key));
}

TEST_F(UpdateCheck, CreateRefusals)
{
    const std::string package = m_folder / "a.b.tar";
    const std::string plain = m_folder / "nodot";
    for (const std::string& p : {package, plain})
        std::fclose(std::fopen(p.c_str(), "wb"));
    EXPECT_FALSE(UpdateCreate(("-file " + package).c_str()));
    EXPECT_FALSE(std::filesystem::exists(m_folder / "a.xml"));
    EXPECT_FALSE(UpdateCreate(("-version 06090213 -algorithm md5 -file " + package).c_str()));
    // A value longer than its option allows is refused, not cut.
    EXPECT_FALSE(
        UpdateCreate(("-version 06090213 -title " + std::string(64, 'T') + " -file " + package).c_str()));
    EXPECT_FALSE(std::filesystem::exists(m_folder / "a.xml"));
    EXPECT_FALSE(UpdateCreate(("-version 06090213 -file " + plain).c_str()));
    EXPECT_FALSE(UpdateCreate(("-version 06090213 -file " + plain + " -xml " + plain).c_str()));
    EXPECT_EQ(std::filesystem::file_size(plain), 0u);
    ASSERT_TRUE(UpdateCreate(("-version 06090213 -file " + package).c_str()));
    EXPECT_NE(ReadText(m_folder / "a.xml").find("<FileName>a.b.tar</FileName><FileSize>0</FileSize>"),
              std::string::npos);
}

TEST_F(UpdateCheck, ModeTable)
{
    const std::string record = m_folder / "record.cfg";
    const struct
    {
        const char* mode; // null: none
        int days;         // of TimeNext after a check; -1 none
        const char* postpone;
    } kCases[] = {{"7/30/1/1", 7, "x1440"}, {"7", -1, "x7"}, {nullptr, -1, "x"}};
    for (const auto& c : kCases)
    {
        SCOPED_TRACE(c.mode ? c.mode : "none");
        WriteLocal("");
        std::remove(record.c_str());
        GlobalSettings::Values values = {
            {{"Install Update", "Action"}, "rec"},
            {{"Links Action", "rec"},
             "-setconfig -file " + record + " -section S -entry P -value x<postpone>"}};
        if (c.mode)
            values[{"Install Update", "Mode"}] = c.mode;
        Install(values);
        const time_t now = std::time(nullptr);
        UpdateMarkChecked();
        time_t next = 0;
        EXPECT_EQ(UpdateGetTimeNext(&next), c.days >= 0);
        if (c.days >= 0)
        {
            EXPECT_NEAR(static_cast<double>(next - now), c.days * 86400.0, 5.0);
        }
        EXPECT_NE(Local("TimeLast"), "<absent>");
        UpdateInfo info = {};
        std::snprintf(info.Id, sizeof info.Id, "u1");
        ASSERT_TRUE(UpdateRunAction(&info));
        EXPECT_NE(ReadText(record).find(std::string("P=") + c.postpone + "\r\n"), std::string::npos)
            << ReadText(record);
    }
}

TEST_F(UpdateCheck, ResultCounters)
{
    const struct
    {
        const char* before; // null: absent
        uint32_t code;
        const char* after;
    } kCases[] = {
        {"2;0;5;1", 1, "2;1;5;1"}, {nullptr, 1, "0;1;0;0"}, {"1;2", 3, "1;2;0;1"}, {"4;4;4;4", 0, "5;4;4;4"}};
    for (const auto& c : kCases)
    {
        WriteLocal(c.before ? std::string("[Install Update]\nResult=") + c.before + "\n" : "");
        UpdateCountResult(c.code);
        EXPECT_EQ(Local("Result"), c.after) << (c.before ? c.before : "absent");
    }
    // Codes above 3 are traced, not counted.
    UpdateCountResult(7);
    EXPECT_EQ(Local("Result"), "5;4;4;4");
}

TEST_F(UpdateCheck, RequiredState)
{
    Download(Publish("sha256", "-version 06090213 -mode 7/30/1/1"));
    const struct
    {
        const char* upgrade; // null: absent
        bool required;
    } kCases[] = {{nullptr, true}, {"0", false}, {"1", true}, {"", true}};
    for (const auto& c : kCases)
    {
        WriteLocal(c.upgrade ? std::string("[Temp]\nUpgradeRequired=") + c.upgrade + "\n" : "");
        EXPECT_EQ(UpdateIsRequired(), c.required) << (c.upgrade ? c.upgrade : "absent");
    }
    // A changed description is no description.
    WriteLocal("");
    std::string text = ReadText(m_download);
    text.replace(text.find("7/30/1/1"), 8, "7/30/1/3");
    std::FILE* file = std::fopen(m_download.c_str(), "wb");
    std::fputs(text.c_str(), file);
    std::fclose(file);
    EXPECT_FALSE(UpdateIsRequired());
    // Not required by its mode.
    Download(Publish("sha256", "-version 06090213 -mode 7/30/1/0"));
    EXPECT_FALSE(UpdateIsRequired());
}

TEST_F(UpdateCheck, DialogUrl)
{
    std::vector<std::string> urls;
    UpdateHooks hooks;
    hooks.dialog = [&](const char* url)
    {
        urls.push_back(url);
        return false;
    };
    UpdateSetHooks(&hooks);
    EXPECT_FALSE(UpdateShowDialog(false)); // no description, no link
    Install({{{"Install Update", "LinkCheck"}, "https://updates.example/<version>/check"}});
    Download(Publish("sha256", "-version 06090213"));
    EXPECT_TRUE(UpdateShowDialog(false));
    EXPECT_TRUE(UpdateShowDialog(true));
    ASSERT_EQ(urls.size(), 2u);
    EXPECT_EQ(urls[0], "file://" + m_download);
    EXPECT_EQ(urls[1], "https://updates.example/06090212/check");
    EXPECT_EQ(Local("Result"), "0;0;0;2");
    // The command "-update open" takes the same path.
    EXPECT_EQ(UpdateCommand("-update open"), 0);
    ASSERT_EQ(urls.size(), 3u);
    EXPECT_EQ(urls[2], urls[0]);
    // In place of a missing action the dialog must end with OK; the check
    // counts its failure, the dialog does not count it again.
    WriteLocal("");
    UpdateInfo info = {};
    EXPECT_FALSE(UpdateRunAction(&info));
    EXPECT_EQ(Local("Result"), "<absent>");
    hooks.dialog = [&](const char* url)
    {
        urls.push_back(url);
        return true;
    };
    UpdateSetHooks(&hooks);
    EXPECT_TRUE(UpdateRunAction(&info));
    EXPECT_EQ(urls.size(), 5u);
}

TEST_F(UpdateCheck, MonitorEndsOnSigterm)
{
    ASSERT_TRUE(UpdateSetTimeNext("Install Update", 600));
    auto wait = std::async(std::launch::async, [] { return UpdateWaitNext(); });
    // The handler is installed once the wait has begun.
    for (int i = 0; i < 500; ++i)
    {
        struct sigaction action = {};
        sigaction(SIGTERM, nullptr, &action);
        if (action.sa_handler == UpdateOnTerminate)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::raise(SIGTERM);
    ASSERT_EQ(wait.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(wait.get());
    std::signal(SIGTERM, SIG_DFL);
}

TEST_F(UpdateCheck, MonitorWaitsAgainWhenRescheduled)
{
    Install({{{"Install Update", "Mode"}, "1/0/0"}});
    const time_t start = std::time(nullptr);
    std::atomic<time_t> clock{start};
    bool rescheduled = false;
    UpdateHooks hooks;
    hooks.now = [&] { return clock.load(); };
    hooks.sleep = [&](uint32_t)
    {
        clock += 60;
        // Another process moves the check while this one waits.
        if (!rescheduled && clock >= start + 300)
        {
            rescheduled = true;
            UpdateSetTimeNext("Install Update", 30);
        }
    };
    UpdateSetHooks(&hooks);
    ASSERT_TRUE(UpdateSetTimeNext("Install Update", 10));
    EXPECT_TRUE(UpdateWaitNext());
    EXPECT_TRUE(rescheduled);
    EXPECT_GE(clock.load(), start + 300 + 30 * 60);
    // Without any schedule and mode the wait ends at once.
    Install({});
    WriteLocal("");
    EXPECT_FALSE(UpdateWaitNext());
}

TEST_F(UpdateCheck, MonitorWaitsAnHourWithoutMode)
{
    // No mode and no link: each check fails at once and sets no TimeNext.
    // The monitor still waits the minimum between checks; a bounded clock
    // stops it should it poll in a loop.
    const time_t start = std::time(nullptr);
    std::atomic<time_t> clock{start};
    std::atomic<int> calls{0};
    UpdateHooks hooks;
    hooks.now = [&]
    {
        if (++calls > 100000)
            UpdateOnTerminate(SIGTERM);
        return clock.load();
    };
    hooks.sleep = [&](uint32_t)
    {
        clock += 60;
        if (clock >= start + 150 * 60)
            UpdateOnTerminate(SIGTERM);
    };
    UpdateSetHooks(&hooks);
    ASSERT_TRUE(UpdateSetTimeNext("Install Update", 0));
    TraceCapture trace;
    EXPECT_EQ(UpdateCommand("-update monitor"), 0);
    std::signal(SIGTERM, SIG_DFL);
    const std::string all = trace.All();
    size_t checks = 0;
    for (size_t at = all.find("Update - Package URL"); at != std::string::npos;
         at = all.find("Update - Package URL", at + 1))
        ++checks;
    EXPECT_EQ(checks, 3u); // at 0, 60 and 120 minutes
    EXPECT_LT(calls.load(), 100000);
}

} // namespace
