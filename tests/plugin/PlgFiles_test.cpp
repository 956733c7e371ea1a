// The engine's files, messages and export through the plug-in API: the file
// and folder dialogs (headless answers) feeding the signer's input and
// output, message boxes and their titles, the export of the current
// certificate (read back by openssl), View's file in the private folder,
// and what pages of each mode may do.
#include "dialogs/CDlgInfoLink.h"
#include "dialogs/DlgLowFolder.h"
#include "foundation/helper/AdminDispatch.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/language/Language.h"
#include "platform/Ui.h"
#include "platform/UiDialogScript.h"
#include "platform/support/TestEnvironment.h"
#include "plugin/CPlg.h"
#include "plugin/support/PlgFixture.h"
#include "plugin/support/PlgTestToken.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

namespace
{

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteAll(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

bool Exists(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

std::string Base64(const std::string& bytes)
{
    char* text = Base64EncodeToString(bytes.data(), bytes.size());
    const std::string result = text ? text : "";
    std::free(text);
    return result;
}

// A read that found nothing: an empty text, traced as null.
bool ReadsNull(void* handle, const char* name)
{
    HostTrace::Clear();
    const char* value = PlgGetProperty(handle, name);
    return value && !*value && HostTrace::Has(std::string("Plg - GetProperty '") + name + "'='[null]'");
}

// The commands that the action of the test reached.
std::vector<std::string> g_actions;
int RecordAction(const char* rest, AdminSource)
{
    g_actions.push_back(rest);
    return 0;
}

// An engine that a page of the origin uses.
class FilesPage : public CPlg
{
public:
    explicit FilesPage(const char* origin)
    {
        Initialize(nullptr, nullptr, nullptr, nullptr);
        CPlgSigner::SetProperty("Server", origin);
    }
    ~FilesPage() override { Finalize(); }
};

class PlgFiles : public PlgHandleTest
{
protected:
    void SetUp() override
    {
        // Viewers are recorded, not started, and the private folder lies in
        // the test's own home.
        m_environment.Set("HOME", m_dir.Path());
        m_environment.Unset("XDG_STATE_HOME");
        m_environment.Unset("XDG_DATA_HOME");
        m_environment.Set("UVN_SHELL_RECORD", m_dir / "shell.txt");
        PlgHandleTest::SetUp();
        UiScriptUseHeadless(true);
        UiScriptReset();
        UiScriptSetStallTime(2000);
    }
    void TearDown() override
    {
        UiScriptReset();
        UiScriptUseHeadless(false);
        PlgHandleTest::TearDown();
    }
    // A self-signed certificate of openssl, DER, and its SHA-256 fingerprint.
    void MakeCertificate()
    {
        bool ok = false;
        PlgShell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                     m_dir / "k.pem" + " -subj /CN=Export -days 2 -outform DER -out " + m_dir / "c.der",
                 &ok);
        ASSERT_TRUE(ok);
        m_fingerprint =
            PlgShell("openssl x509 -inform DER -in " + m_dir / "c.der" + " -noout -fingerprint -sha256");
    }
    std::string ExportedFingerprint(const std::string& path)
    {
        return PlgShell("base64 -d " + path + " | openssl x509 -inform DER -noout -fingerprint -sha256");
    }

    ScopedTempFolder m_dir;
    ScopedEnvironment m_environment;
    std::string m_fingerprint;
};

} // namespace

TEST_F(PlgFiles, FileDialogsFeedTheSignersInputAndOutput)
{
    // Without dialog settings nothing is shown.
    EXPECT_EQ(PlgInvoke(m_handle, "OpenFile"), 6);
    EXPECT_TRUE(ReadsNull(m_handle, "Path"));
    UiFileChooserRequest request;
    EXPECT_FALSE(UiLastFileChooserRequest(request));

    const std::string input = m_dir / "in.bin";
    WriteAll(input, "opened bytes\x01\x02");
    PlgSetProperty(m_handle, "BrowseInfo", "Files;Data (*.bin),All (*.*);bin;proposed.bin");
    UiScriptChooserAnswer(true, input);
    EXPECT_EQ(PlgInvoke(m_handle, "OpenFile"), 0);
    ASSERT_NE(PlgGetProperty(m_handle, "Path"), nullptr);
    EXPECT_EQ(std::string(PlgGetProperty(m_handle, "Path")), input);
    ASSERT_TRUE(UiLastFileChooserRequest(request));
    EXPECT_TRUE(request.open);
    EXPECT_EQ(request.fileName, "proposed.bin");
    ASSERT_EQ(request.filters.size(), 2u);
    EXPECT_EQ(request.filters[0].second, "*.bin");
    EXPECT_TRUE(HostTrace::Has("Plg - File: '" + input + "'"));

    // The loaded input is what SaveFile writes; a name without '.' gets the
    // default extension.
    UiScriptChooserAnswer(true, m_dir / "saved");
    EXPECT_EQ(PlgInvoke(m_handle, "SaveFile"), 0);
    EXPECT_EQ(std::string(PlgGetProperty(m_handle, "Path")), m_dir / "saved.bin");
    EXPECT_EQ(ReadAll(m_dir / "saved.bin"), ReadAll(input));

    // A cancelled dialog gives 6 and forgets the path.
    EXPECT_EQ(PlgInvoke(m_handle, "SaveFile"), 6);
    EXPECT_TRUE(ReadsNull(m_handle, "Path"));

    PlgSetProperty(m_handle, "Information", "Folders;;;Pick the target folder");
    UiScriptChooserAnswer(true, m_dir.Path());
    EXPECT_EQ(PlgInvoke(m_handle, "BrowseFolder"), 0);
    EXPECT_EQ(std::string(PlgGetProperty(m_handle, "Path")), m_dir.Path());
    std::string title;
    uint32_t flags = 0;
    ASSERT_TRUE(UiLastFolderChooser(title, flags));
    EXPECT_EQ(title, "Pick the target folder");
}

TEST_F(PlgFiles, MessagesTakeTheirTitlesAndForgetThem)
{
    char question[LANGUAGE_TITLE_SIZE] = {};
    char message[LANGUAGE_TITLE_SIZE] = {};
    ASSERT_TRUE(LanguageGetTitle(1006, question));
    ASSERT_TRUE(LanguageGetTitle(1007, message));

    UiScriptPress(DLG_INFO_LINK_TEMPLATE, IDYES);
    PlgSetProperty(m_handle, "Type", "Question");
    PlgSetProperty(m_handle, "Text", "Go on?");
    HostTrace::Clear();
    EXPECT_EQ(PlgInvoke(m_handle, "ShowMessage"), IDYES);
    EXPECT_TRUE(HostTrace::Has("MessageBox - '" + std::string(question) + "'")) << HostTrace::Text();

    // Without a text nothing is shown, and the title is forgotten all the same.
    PlgSetProperty(m_handle, "Title", "Kept title");
    EXPECT_EQ(PlgInvoke(m_handle, "ShowMessage"), 2);
    UiScriptPress(DLG_INFO_LINK_TEMPLATE, IDOK);
    PlgSetProperty(m_handle, "Text", "Done.");
    HostTrace::Clear();
    EXPECT_EQ(PlgInvoke(m_handle, "ShowMessage"), IDOK);
    EXPECT_TRUE(HostTrace::Has("MessageBox - '" + std::string(message) + "'")) << HostTrace::Text();
    EXPECT_FALSE(HostTrace::Has("Kept title"));

    const std::vector<UiShownDialog> shown = UiScriptShownDialogs();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].title, question);
    EXPECT_EQ(shown[1].title, message);
    EXPECT_EQ(UiScriptPendingSteps(), 0u);
}

TEST_F(PlgFiles, ExportWritesTheCurrentCertificateAsBase64)
{
    MakeCertificate();
    const std::string target = m_dir / "out.cer";
    PlgSetProperty(m_handle, "FileName", target.c_str());
    // No current certificate yet.
    EXPECT_EQ(PlgInvoke(m_handle, "Export"), 6);
    EXPECT_FALSE(Exists(target));

    PlgSetProperty(m_handle, "Certificate", (m_dir / "c.der").c_str());
    PlgSetProperty(m_handle, "FileName", target.c_str());
    EXPECT_EQ(PlgInvoke(m_handle, "Export"), 0);
    EXPECT_EQ(ExportedFingerprint(target), m_fingerprint);
    EXPECT_EQ(ReadAll(target).find('\n'), std::string::npos);

    // Other extensions, none, and a soft-token export while a card slot is
    // active.
    for (const char* name : {"out.txt", "noextension", "token.tkn"})
    {
        SCOPED_TRACE(name);
        PlgSetProperty(m_handle, "FileName", (m_dir / name).c_str());
        EXPECT_EQ(PlgInvoke(m_handle, "Export"), 6);
        EXPECT_FALSE(Exists(m_dir / name));
    }
}

TEST_F(PlgFiles, ActionRunsTheNamedEntriesWithTheCertificatesThumbprint)
{
    static const bool registered = AdminRegisterOption("-plgfilestest ", RecordAction);
    ASSERT_TRUE(registered);
    MakeCertificate();
    m_settings["Links Action/Record"] = "-plgfilestest %CERTIFICATE% %SLOTID%";
    g_actions.clear();
    // Without names nothing runs.
    EXPECT_EQ(PlgInvoke(m_handle, "Action"), 0);
    EXPECT_TRUE(g_actions.empty());
    PlgSetProperty(m_handle, "Certificate", (m_dir / "c.der").c_str());
    PlgSetProperty(m_handle, "FileName", "Missing;Record");
    EXPECT_EQ(PlgInvoke(m_handle, "Action"), 0);
    // openssl's SHA-1 thumbprint, upper-case hex without separators; slot 0
    // leaves its variable.
    std::string thumbprint =
        PlgShell("openssl x509 -inform DER -in " + m_dir / "c.der" + " -noout -fingerprint -sha1");
    thumbprint = thumbprint.substr(thumbprint.find('=') + 1);
    std::erase(thumbprint, ':');
    std::erase(thumbprint, '\n');
    EXPECT_EQ(g_actions, std::vector<std::string>{thumbprint + " %SLOTID%"});
}

TEST_F(PlgFiles, ViewWritesOnlyPlainTypesIntoThePrivateFolder)
{
    char folder[260] = {};
    ASSERT_TRUE(DlgGetLowFolder(folder, sizeof folder));
    const std::string base = std::string(folder) + "~" + ProductIdentityPrefix() + "_plg.";
    PlgSetProperty(m_handle, "Data", Base64("shown data").c_str());
    for (const char* type : {"../x", "a/b", "seventeen-chars-x", "t.x"})
    {
        SCOPED_TRACE(type);
        PlgSetProperty(m_handle, "FileType", type);
        EXPECT_EQ(PlgInvoke(m_handle, "View"), 0);
        EXPECT_FALSE(Exists(base + type));
        EXPECT_FALSE(Exists(std::string(folder) + "x"));
    }
    PlgSetProperty(m_handle, "FileType", "txt");
    EXPECT_EQ(PlgInvoke(m_handle, "View"), 0);
    EXPECT_EQ(ReadAll(base + "txt"), "shown data");
    struct stat info = {};
    ASSERT_EQ(::stat((base + "txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_NE(ReadAll(m_dir / "shell.txt").find(base + "txt"), std::string::npos)
        << ReadAll(m_dir / "shell.txt");
}

TEST_F(PlgFiles, PagesMayUseOnlyTheirLevelAndExportOnlyWhatTheUserChose)
{
    MakeCertificate();
    m_settings["AllowedServers/https://use.example.org"] = "2";
    const std::string target = m_dir / "page.cer";
    {
        FilesPage page("https://use.example.org");
        for (const char* method :
             {"OpenFile", "SaveFile", "BrowseFolder", "View", "UpgradeCheck", "UpgradeStart"})
        {
            SCOPED_TRACE(method);
            HostTrace::Clear();
            EXPECT_EQ(page.Invoke(method), 1);
            EXPECT_TRUE(HostTrace::Has(std::string("Plg - Invoke '") + method + "' BLOCKED"));
        }
        // No page reaches the console token tool: "Action" asks level 3, even
        // for an entry that names it.
        m_settings["Links Action/Console"] = "-command view";
        page.SetProperty("FileName", "Console");
        HostTrace::Clear();
        EXPECT_EQ(page.Invoke("Action"), 1);
        EXPECT_TRUE(HostTrace::Has("Plg - Invoke 'Action' BLOCKED"));
        // The page may export, but not to a file it named itself.
        page.SetProperty("Certificate", Base64(ReadAll(m_dir / "c.der")).c_str());
        page.SetProperty("FileName", target.c_str());
        EXPECT_EQ(page.Invoke("Export"), 6);
        EXPECT_FALSE(Exists(target));
        EXPECT_TRUE(HostTrace::Has("Plg - Export target not chosen by the user"));
    }
    {
        // An origin [AllowedServers] does not list gets no export at all.
        FilesPage page("https://other.example.org");
        page.SetProperty("FileName", target.c_str());
        HostTrace::Clear();
        EXPECT_EQ(page.Invoke("Export"), 1);
        EXPECT_TRUE(HostTrace::Has("Plg - Invoke 'Export' BLOCKED"));
        EXPECT_FALSE(Exists(target));
    }
}

TEST(PlgFilesToken, ExportHandsOverTheActiveSoftTokensFile)
{
    GlobalSettings settings;
    ConfigureModule(settings);
    ScopedTempFolder folder;
    ScopedEnvironment environment;
    PlgTestToken token;
    std::string skip;
    PlgMakeTestToken(true, "export", folder.Path(), environment, token, skip);
    if (!skip.empty())
        GTEST_SKIP() << skip;
    HostTrace::Start();
    void* handle = nullptr;
    ASSERT_EQ(PlgInitialize(nullptr, nullptr, nullptr, nullptr, &handle), 1);
    PlgSetProperty(handle, "ActiveSlot", "100");
    // The first login of our soft token sets its PIN and writes its file.
    PlgSetProperty(handle, "Password", token.pin.c_str());
    ASSERT_EQ(PlgInvoke(handle, "Login"), 0) << HostTrace::Text();
    const std::string tokenFile = folder / "export.tkn";
    const std::string before = ReadAll(tokenFile);
    ASSERT_FALSE(before.empty());

    const std::string copy = folder / "copy.tkn";
    PlgSetProperty(handle, "FileName", copy.c_str());
    EXPECT_EQ(PlgInvoke(handle, "Export"), 0);
    bool same = false;
    PlgShell("base64 -d " + copy + " | cmp -s - " + tokenFile, &same);
    EXPECT_TRUE(same) << "the export is not the token file in Base64";

    // The token's own file is never the target.
    PlgSetProperty(handle, "FileName", tokenFile.c_str());
    EXPECT_EQ(PlgInvoke(handle, "Export"), 6);
    EXPECT_EQ(ReadAll(tokenFile), before);
    PlgFinalize(handle);
    HostTrace::Stop();
}
