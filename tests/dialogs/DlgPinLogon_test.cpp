// The PIN path over a soft token of the module of this tree, bound through
// the client as the main library binds it: simulated PINs, the login, the
// "Report PIN" commands (a recorder program tells how it was started), the
// dialog choice by [Dialog] Advanced, and the "-enterpin" command.  The
// dialogs run on the headless backend, whose record of shown dialogs is the
// oracle for "no window"; the module's own trace tells whether it was asked
// to log in.
#include "client/CWrapperPkcs11.h"
#include "client/LoginHelpers.h"
#include "client/TokenHelpers.h"
#include "der/crypto/CachedCardClient.h"
#include "der/crypto/Protect.h"
#include "der/x509/CertificateQueries.h"
#include "dialogs/CDlgEnterPinEx.h"
#include "dialogs/DlgEnterPin.h"
#include "dialogs/DlgPinLogon.h"
#include "dialogs/ShowDialog.h"
#include "dialogs/support/PinPathSupport.h"
#include "foundation/config/ConfigValue.h"
#include "foundation/helper/SystemInfo.h"
#include "foundation/trace/TraceChannel.h"
#include "platform/UiCredentialPrompt.h"
#include "platform/UiDialogScript.h"
#include "support/CachedCardServer.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace pin_test;

namespace
{

// What the installed native dialogs saw; they answer as the person would.
struct NativeCall
{
    DlgNativePinDialog dialog;
    int mode;
    bool pinPad;
    CK_SLOT_ID slot;
};
std::vector<NativeCall> g_calls;
int g_answer = 2;

template <DlgNativePinDialog kDialog>
int RecordingDialog(int mode, bool pinPad, ShowDialogParams* params, uint32_t, UiWindow)
{
    g_calls.push_back({kDialog, mode, pinPad, params->slotId});
    if (g_answer == 1)
        std::snprintf(params->pin, sizeof params->pin, "%s", kPin);
    return g_answer;
}

std::string Thumbprint(const Bytes& der)
{
    char text[41] = {};
    CertificateGetThumbprintText(der.data(), der.size(), text, sizeof text);
    return text;
}

ShowDialogParams Record(const Bytes* certificate, CK_SLOT_ID slot)
{
    ShowDialogParams params{};
    params.slotId = slot;
    params.action = SHOW_DIALOG_ACTION_SIGN;
    params.certificate = certificate ? certificate->data() : nullptr;
    params.certificateLength = certificate ? certificate->size() : 0;
    std::memset(params.pin, 'x', sizeof params.pin);
    return params;
}

bool PinBufferEmpty(const ShowDialogParams& params)
{
    for (char c : params.pin)
        if (c != 0)
            return false;
    return true;
}

size_t Count(const std::string& text, const std::string& word)
{
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++count;
    return count;
}

class PinLogon : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string failure;
        if (!m_config.Install(&failure))
            GTEST_SKIP() << failure;
        m_environment.Set("XDG_CACHE_HOME", m_folder / "cache");
        // A channel of its own for the cached-card server of a test.
        m_config.global["SingleSignOn/SharedPrefix"] = "T" + std::to_string(getpid()) + "-";
        HelperResetSharedPrefix();
        UiScriptUseHeadless(true);
        UiScriptReset();
        g_calls.clear();
        g_answer = 2;
        m_configured = true;
    }
    void TearDown() override
    {
        if (m_started)
        {
            WrapperPkcs11().C_Finalize(nullptr);
            WrapperPkcs11().Release();
        }
        if (!m_configured)
            return;
        DlgInstallNativePinDialogs();
        HelperSetDesktopVisibleFunction(nullptr);
        UiScriptReset();
        UiScriptUseHeadless(false);
        HelperResetSharedPrefix();
    }

    // Binds the module; after the settings that it reads at its start.
    void Start()
    {
        ASSERT_EQ(WrapperPkcs11().C_Initialize(nullptr), CKR_OK);
        m_started = true;
    }
    void InstallDialogs(int answer)
    {
        g_answer = answer;
        DlgSetNativePinDialog(DlgNativePinDialog::EnterPin, RecordingDialog<DlgNativePinDialog::EnterPin>);
        DlgSetNativePinDialog(DlgNativePinDialog::EnterPinEx,
                              RecordingDialog<DlgNativePinDialog::EnterPinEx>);
    }
    static void AllowDialogs(bool allowed)
    {
        if (allowed)
            HelperSetDesktopVisibleFunction([] { return true; });
        else
            HelperSetDesktopVisibleFunction([] { return false; });
    }
    // A session of the test, logged in.
    void LogIn()
    {
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(WrapperPkcs11().C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                                &session),
                  CKR_OK);
        ASSERT_EQ(WrapperPkcs11().C_Login(session, CKU_USER,
                                          reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kPin)),
                                          std::strlen(kPin)),
                  CKR_OK);
        WrapperPkcs11().C_CloseSession(session);
    }

    ScopedTempFolder m_folder;
    ScopedEnvironment m_environment;
    TokenConfiguration m_config;
    TraceCapture m_trace;
    bool m_configured = false;
    bool m_started = false;
};

} // namespace

TEST_F(PinLogon, ASimulatedPinLogsInWithoutADialogAndReportsThePinOnStandardInput)
{
    Recorder report(m_folder, "report");
    m_config.global["Report PIN/1"] =
        report.Path() + " --card %number% %pin% \"%SUBJECT.2.5.4.3%\" tail%pin%";
    // The cached-card server holds the token's PIN, as single sign-on keeps it.
    CachedCardServerProcess server;
    ASSERT_TRUE(server.Running());
    Start();
    char serial[41] = {};
    ASSERT_TRUE(HelperGetSerialNumber(kSlot, serial, sizeof serial));
    ASSERT_TRUE(HelperCachedCardSend(serial, std::strlen(serial), CACHED_CARD_PIN, kPin, std::strlen(kPin)));

    const Bytes& rsa = Token().rsa;
    ASSERT_TRUE(DlgSimulatePinStore(kPin, rsa.data(), rsa.size()));
    // The configuration keeps the protected form only.
    EXPECT_EQ(ReadText(std::getenv("uvnconfiglocal")).find(kPin), std::string::npos);
    ASSERT_FALSE(HelperPkcs11IsLoggedIn(kSlot));

    ShowDialogParams params = Record(&rsa, kSlot);
    EXPECT_EQ(DlgPinLogon(0, &params), 1);
    EXPECT_STREQ(params.pin, kPin);
    EXPECT_TRUE(HelperPkcs11IsLoggedIn(kSlot));
    EXPECT_TRUE(UiScriptShownDialogs().empty());
    EXPECT_TRUE(m_trace.Contains("Dlg - Simulated pin of '" + Thumbprint(rsa) + "'"));

    // Ran once; the PIN came on its standard input, its own word was
    // dropped, the certificate's name with its blanks stayed one argument.
    EXPECT_EQ(report.Runs(), 1);
    EXPECT_EQ(report.Stdin(), std::string(kPin) + "\n");
    EXPECT_EQ(report.Argv(), (std::vector<std::string>{"--card", serial, "List RSA User", "tail"}));
    EXPECT_EQ(m_trace.All().find(kPin), std::string::npos);

    // Deleting the entry ends the simulation: without a dialog, cancel.
    ASSERT_TRUE(DlgSimulatePinStore(nullptr, rsa.data(), rsa.size()));
    WrapperPkcs11().C_Finalize(nullptr);
    WrapperPkcs11().C_Initialize(nullptr);
    AllowDialogs(false);
    params = Record(&rsa, kSlot);
    EXPECT_EQ(DlgPinLogon(0, &params), 2);
    EXPECT_FALSE(HelperPkcs11IsLoggedIn(kSlot));
    EXPECT_EQ(report.Runs(), 1);
}

TEST_F(PinLogon, ALoggedInTokenGivesOneWithoutALoginAndStillReports)
{
    Recorder report(m_folder, "report");
    m_config.global["Report PIN/1"] = report.Path() + " %THUMBPRINT%";
    const std::string trace = m_folder / "module-trace.txt";
    m_config.global["Trace/File"] = trace;
    Start();
    LogIn();
    // A simulated PIN that is wrong: a login with it could not succeed.
    const Bytes& rsa = Token().rsa;
    ASSERT_TRUE(DlgSimulatePinStore("000000", rsa.data(), rsa.size()));

    ShowDialogParams params = Record(&rsa, kSlot);
    EXPECT_EQ(DlgPinLogon(0, &params), 1);
    EXPECT_EQ(Count(ReadText(trace), "Pkcs11 - C_Login ..."), 1u) << "only the test's own login";
    EXPECT_TRUE(report.WaitForRuns(1));
    EXPECT_EQ(report.Argv(), std::vector<std::string>{Thumbprint(rsa)});
    EXPECT_EQ(report.Stdin(), "");

    // Without a simulated PIN the dialog step finds the token logged in.
    ASSERT_TRUE(DlgSimulatePinStore(nullptr, rsa.data(), rsa.size()));
    AllowDialogs(true);
    params = Record(&rsa, kSlot);
    EXPECT_EQ(DlgPinLogon(0, &params), 1);
    EXPECT_TRUE(PinBufferEmpty(params));
    EXPECT_TRUE(m_trace.Contains("DlgEnterPin - Already logged in"));
    EXPECT_EQ(Count(ReadText(trace), "Pkcs11 - C_Login ..."), 1u);
}

TEST_F(PinLogon, AWrongSimulatedPinGivesTwoAndTheTokenStaysLoggedOut)
{
    Recorder report(m_folder, "report");
    m_config.global["Report PIN/1"] = report.Path();
    Start();
    const Bytes& rsa = Token().rsa;
    ASSERT_TRUE(DlgSimulatePinStore("999999", rsa.data(), rsa.size()));
    ShowDialogParams params = Record(&rsa, kSlot);
    EXPECT_EQ(DlgPinLogon(0, &params), 2);
    EXPECT_TRUE(m_trace.Contains("Dlg - Failed to login with retrieved pin value"));
    EXPECT_TRUE(PinBufferEmpty(params));
    EXPECT_FALSE(HelperPkcs11IsLoggedIn(kSlot));
    EXPECT_EQ(report.Runs(), 0);
}

TEST_F(PinLogon, AValueThatIsNotAProtectedPinIsRefused)
{
    Start();
    AllowDialogs(false);
    const Bytes& rsa = Token().rsa;
    const std::string thumbprint = Thumbprint(rsa);
    // The PIN protected under another certificate's thumbprint.
    char foreign[256];
    std::snprintf(foreign, sizeof foreign, "%s", kPin);
    ASSERT_TRUE(HelperProtectString(true, Thumbprint(Token().ec).c_str(), foreign, sizeof foreign));
    for (const std::string& value : {std::string(kPin), std::string("QUJDREVGR0g="), std::string(foreign)})
    {
        ASSERT_EQ(ConfigSetLocalString("SimulatePin", thumbprint.c_str(), value.c_str()), CKR_OK);
        ShowDialogParams params = Record(&rsa, kSlot);
        EXPECT_EQ(DlgPinLogon(0, &params), 2) << value;
        EXPECT_TRUE(
            m_trace.Contains("Dlg - Simulated pin of '" + thumbprint + "' is not protected, refused"));
        EXPECT_TRUE(PinBufferEmpty(params)) << value;
        EXPECT_FALSE(HelperPkcs11IsLoggedIn(kSlot)) << value;
    }
}

TEST_F(PinLogon, TheSlotComesFromTheCertificatesKeyPairOrTheResultIsTwo)
{
    Start();
    AllowDialogs(true);
    InstallDialogs(1);
    // The CA certificate is on the token without a key pair: no slot.
    ShowDialogParams params = Record(&Token().ca, 0);
    EXPECT_EQ(DlgPinLogon(0, &params), 2);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].slot, 0u);
    EXPECT_TRUE(m_trace.Contains("Dlg - No slot for the pin"));
    EXPECT_FALSE(HelperPkcs11IsLoggedIn(kSlot));

    params = Record(&Token().rsa, 0);
    EXPECT_EQ(DlgPinLogon(0, &params), 1);
    EXPECT_EQ(params.slotId, kSlot);
    EXPECT_STREQ(params.pin, kPin);
    EXPECT_TRUE(HelperPkcs11IsLoggedIn(kSlot));
}

TEST_F(PinLogon, TheDialogIsChosenByTheAdvancedModeOnlyWithACertificate)
{
    Start();
    const Bytes& rsa = Token().rsa;
    ShowDialogParams params = Record(&rsa, kSlot);
    DlgSetNativePinDialog(DlgNativePinDialog::EnterPin, nullptr);
    EXPECT_EQ(DlgEnterPin(0, &params, 0), 2);
    EXPECT_TRUE(m_trace.Contains("DlgEnterPin - No native dialog DlgEnterPin"));

    InstallDialogs(2);
    const struct
    {
        const char* advanced;
        bool certificate;
        DlgNativePinDialog dialog;
        int mode;
        const char* traced;
    } cases[] = {
        {"0", true, DlgNativePinDialog::EnterPin, 0, "OFF"},
        {"1", true, DlgNativePinDialog::EnterPinEx, 1, "ON"},
        {"2", true, DlgNativePinDialog::EnterPin, 2, "NEW"},
        {"0", false, DlgNativePinDialog::EnterPin, 0, "OFF"},
        {"1", false, DlgNativePinDialog::EnterPin, 0, "OFF"},
        {"2", false, DlgNativePinDialog::EnterPin, 0, "OFF"},
        {"3", false, DlgNativePinDialog::EnterPin, 0, "OFF"},
    };
    for (const auto& c : cases)
    {
        const std::string label = std::string(c.advanced) + (c.certificate ? " with" : " without");
        m_config.global["Dialog/Advanced"] = c.advanced;
        g_calls.clear();
        TraceCapture trace;
        params = Record(c.certificate ? &rsa : nullptr, kSlot);
        EXPECT_EQ(DlgEnterPin(0, &params, 0), 2) << label;
        ASSERT_EQ(g_calls.size(), 1u) << label;
        EXPECT_EQ(g_calls[0].dialog, c.dialog) << label;
        EXPECT_EQ(g_calls[0].mode, c.mode) << label;
        EXPECT_FALSE(g_calls[0].pinPad) << label;
        EXPECT_TRUE(trace.Contains(std::string("DlgEnterPin - Advanced mode ") + c.traced)) << label;
        EXPECT_TRUE(trace.Contains("DlgEnterPin ... CANCEL")) << label;
    }
    // Mode 3 with a certificate asks through the credential prompt (the
    // headless one cancels without a scripted answer), no native dialog.
    m_config.global["Dialog/Advanced"] = "3";
    g_calls.clear();
    UiScriptCredentialReset();
    TraceCapture trace;
    params = Record(&rsa, kSlot);
    EXPECT_EQ(DlgEnterPin(0, &params, 0), 2);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(UiScriptCredentialErrors().size(), 1u);
    EXPECT_TRUE(trace.Contains("DlgEnterPin - Advanced mode CREDUI"));
    EXPECT_TRUE(trace.Contains("DlgCredUI ... CANCEL"));
}

TEST_F(PinLogon, TheEnterPinCommandTakesASlotNumber)
{
    Start();
    AllowDialogs(true);
    InstallDialogs(1);
    // A value that is no certificate on a token reads as the number 0.
    EXPECT_EQ(DlgEnterPinCommand(0, "-enterpin 0123456789abcdef"), 2);
    EXPECT_FALSE(HelperPkcs11IsLoggedIn(kSlot));
    EXPECT_EQ(DlgEnterPinCommand(0, "-enterpin 100"), 1);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[1].slot, kSlot);
    EXPECT_TRUE(HelperPkcs11IsLoggedIn(kSlot));
}

namespace
{
int g_refreshes = 0;
void CountRefresh()
{
    ++g_refreshes;
}
} // namespace

TEST_F(PinLogon, ShowDialogExShowsThePinLogonAndLeavesTheClientCountAsItWas)
{
    // The administration settings' refresh that the agent's layer installs.
    ShowDialogSetRefresh(&CountRefresh);
    g_refreshes = 0;
    const Bytes& rsa = Token().rsa;
    ASSERT_TRUE(DlgSimulatePinStore(kPin, rsa.data(), rsa.size()));
    CWrapperPkcs11& p11 = WrapperPkcs11();
    ASSERT_EQ(p11.InitializeCount(), 0u);
    ShowDialogParams params = Record(&rsa, kSlot);
    // Ids it does not show, and no record.
    for (uint32_t id : {204u, 0u})
    {
        EXPECT_EQ(ShowDialogEx(0, id, &params), 0) << id;
        EXPECT_EQ(p11.InitializeCount(), 0u) << id;
    }
    EXPECT_TRUE(m_trace.Contains("ShowDialog ... (0)"));
    EXPECT_EQ(ShowDialogEx(0, SHOW_DIALOG_PIN_LOGON, nullptr), 2);
    EXPECT_EQ(p11.InitializeCount(), 0u);

    // The client is bound for the call and finalised again.
    EXPECT_EQ(ShowDialogEx(0, SHOW_DIALOG_PIN_LOGON, &params), 1);
    EXPECT_STREQ(params.pin, kPin);
    EXPECT_EQ(p11.InitializeCount(), 0u);
    EXPECT_EQ(g_refreshes, 4);
    EXPECT_TRUE(m_trace.Contains("ShowDialog ... OK"));

    // A client held by the process stays held; a logged-in token gives 1
    // at once with an empty PIN buffer.
    Start();
    LogIn();
    ASSERT_TRUE(DlgSimulatePinStore(nullptr, rsa.data(), rsa.size()));
    AllowDialogs(true);
    params = Record(&rsa, kSlot);
    EXPECT_EQ(ShowDialogEx(0, SHOW_DIALOG_PIN_LOGON, &params), 1);
    EXPECT_TRUE(PinBufferEmpty(params));
    EXPECT_TRUE(UiScriptShownDialogs().empty());
    EXPECT_EQ(p11.InitializeCount(), 1u);
    EXPECT_EQ(ShowDialogEx(0, 204, &params), 0);
    EXPECT_EQ(p11.InitializeCount(), 1u);
    EXPECT_TRUE(HelperPkcs11IsLoggedIn(kSlot));
    ShowDialogSetRefresh(nullptr);
}
