// Logging sessions in for the card-management helpers, over a soft token of
// ours (build/bin/uvnp11.so) and over softhsm2, each holding the objects of
// make-cert-token.sh.  The PIN logon the dialogs would install is a test
// function here that logs the token in as the PIN dialog does, in a
// session of its own.
#include "cardsim/support/SanitizerPreload.h"
#include "client/CWrapperPkcs11.h"
#include "client/LoginHelpers.h"
#include "client/support/Softhsm.h"
#include "platform/support/TestEnvironment.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// A command without the sanitizer runtime (the peers load modules that are
// not instrumented); true when it ended with 0.
bool Peer(const std::string& command)
{
    return std::system(("env -u LD_PRELOAD -u ASAN_OPTIONS " + command + " >/dev/null 2>&1").c_str()) == 0;
}

CK_RV Login(CK_SESSION_HANDLE session, const std::string& pin)
{
    std::string text = pin;
    return WrapperPkcs11().C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(text.data()),
                                   text.size());
}

// What the PIN logon saw, and what it does: with a PIN it logs the record's
// slot in and answers 1, without one it answers 2 (cancelled).
struct LogonRecord
{
    std::vector<ShowDialogParams> calls;
    std::string pin;
};
LogonRecord g_logon;

int TestLogon(UiWindow, ShowDialogParams* params)
{
    g_logon.calls.push_back(*params);
    if (g_logon.pin.empty())
        return 2;
    CK_SESSION_HANDLE session = 0;
    if (WrapperPkcs11().C_OpenSession(params->slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                      &session) != CKR_OK)
        return 2;
    const CK_RV rv = Login(session, g_logon.pin);
    WrapperPkcs11().C_CloseSession(session);
    if (rv != CKR_OK)
        return 2;
    std::snprintf(params->pin, sizeof params->pin, "%s", g_logon.pin.c_str());
    return 1;
}

struct ModuleCase
{
    const char* name;
    bool ours;
};

class LoginHelpers : public ::testing::TestWithParam<ModuleCase>
{
protected:
    void SetUp() override
    {
        if (std::system("command -v pkcs11-tool >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "pkcs11-tool missing";
        std::string module;
        std::string selection;
        // The "Report PIN" command leaves a file named by the card number.
        const std::string report = "[Report PIN]\n1=/usr/bin/touch " + (m_folder / "reported") + "\n";
        if (GetParam().ours)
        {
            module = std::string(UVN_BIN_DIR) + "/uvnp11.so";
            std::ofstream(m_folder / "global.cfg")
                << "[Pkcs11]\nLibrary=" << module
                << "\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n"
                << report;
            std::ofstream(m_folder / "local.cfg") << "[SoftToken]\n1=" << (m_folder / "login.tkn") << "\n";
            m_environment.Set("XDG_CACHE_HOME", m_folder / "cache");
            m_pin = "135790";
            selection = "--slot 100";
        }
        else
        {
            module = SofthsmLibrary();
            if (module.empty())
                GTEST_SKIP() << "softhsm2 missing";
            std::filesystem::create_directories(m_folder / "tokens");
            std::ofstream(m_folder / "softhsm2.conf") << "directories.tokendir = " << (m_folder / "tokens")
                                                      << "\nobjectstore.backend = file\nlog.level = ERROR\n";
            m_environment.Set("SOFTHSM2_CONF", m_folder / "softhsm2.conf");
            ASSERT_TRUE(Peer("softhsm2-util --init-token --free --label login --pin 4321 --so-pin 87654321"));
            std::ofstream(m_folder / "global.cfg") << "[Pkcs11]\nLibrary=" << module << "\n" << report;
            std::ofstream(m_folder / "local.cfg");
            m_pin = "4321";
            selection = "--token-label login";
        }
        m_environment.Set("UVN_CONFIG_GLOBAL", m_folder / "global.cfg");
        m_environment.Set("uvnconfiglocal", m_folder / "local.cfg");
        ASSERT_TRUE(Peer("bash " + std::string(CLIENT_SOURCE_DIR) + "/make-cert-token.sh " + m_folder.Path() +
                         " " + module + " " + m_pin + " " + selection));
        std::ifstream in(m_folder / "rsa.der", std::ios::binary);
        m_certificate.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ASSERT_FALSE(m_certificate.empty());
        ASSERT_EQ(WrapperPkcs11().C_Initialize(nullptr), CKR_OK);
        m_started = true;
        CK_SLOT_ID slots[8];
        CK_ULONG count = 8;
        ASSERT_EQ(WrapperPkcs11().C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
        ASSERT_GE(count, 1u);
        m_slot = slots[0];
        g_logon = LogonRecord();
        HelperSetPinLogon(&TestLogon);
    }
    void TearDown() override
    {
        HelperSetPinLogon(nullptr);
        if (m_started)
        {
            WrapperPkcs11().C_Finalize(nullptr);
            WrapperPkcs11().Release();
        }
    }

    CK_SESSION_HANDLE Open()
    {
        CK_SESSION_HANDLE session = 0;
        EXPECT_EQ(WrapperPkcs11().C_OpenSession(m_slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                                &session),
                  CKR_OK);
        return session;
    }
    ShowDialogParams Record()
    {
        ShowDialogParams params{};
        params.slotId = 0;
        params.action = SHOW_DIALOG_ACTION_SIGN;
        params.certificate = m_certificate.data();
        params.certificateLength = m_certificate.size();
        return params;
    }

    ScopedTempFolder m_folder;
    ScopedEnvironment m_environment;
    TraceCapture m_trace;
    std::string m_pin;
    Bytes m_certificate;
    CK_SLOT_ID m_slot = 0;
    bool m_started = false;
};

// A PIN text is used as it stands: a wrong one is the module's error, a
// right one logs in, and an already logged-in token counts as success.
TEST_P(LoginHelpers, APinTextLogsInDirectly)
{
    const CK_SESSION_HANDLE session = Open();
    const ShowDialogParams record = Record();
    EXPECT_EQ(HelperPkcs11LoginSession(0, session, CKU_USER, "000000", &record), CKR_PIN_INCORRECT);
    EXPECT_TRUE(m_trace.Contains("HelperPkcs11 - Failed to login session"));
    EXPECT_FALSE(HelperPkcs11IsLoggedIn(m_slot));
    EXPECT_EQ(HelperPkcs11LoginSession(0, session, CKU_USER, m_pin.c_str(), &record), CKR_OK);
    EXPECT_TRUE(HelperPkcs11IsLoggedIn(m_slot));
    EXPECT_EQ(HelperPkcs11LoginSession(0, session, CKU_USER, m_pin.c_str(), nullptr), CKR_OK);
    EXPECT_TRUE(g_logon.calls.empty());
    WrapperPkcs11().C_CloseSession(session);
}

// Without a PIN the logon is asked for the session's slot with the
// caller's action and certificate; a cancel gives CKR_CANCEL.  Once the
// token is logged in, no logon is asked and the "Report PIN" command runs.
TEST_P(LoginHelpers, WithoutAPinTheLogonIsAskedOnce)
{
    const CK_SESSION_HANDLE session = Open();
    ShowDialogParams record = Record();
    EXPECT_EQ(HelperPkcs11LoginSession(0, session, CKU_USER, nullptr, &record), CKR_CANCEL);
    EXPECT_TRUE(m_trace.Contains("HelperPkcs11 - Failed to login session"));
    ASSERT_EQ(g_logon.calls.size(), 1u);
    EXPECT_EQ(g_logon.calls[0].slotId, m_slot);
    EXPECT_EQ(g_logon.calls[0].action, uint64_t(SHOW_DIALOG_ACTION_SIGN));
    EXPECT_EQ(g_logon.calls[0].certificate, m_certificate.data());
    EXPECT_EQ(g_logon.calls[0].certificateLength, m_certificate.size());
    // The caller's record stays as it was.
    EXPECT_EQ(record.slotId, 0u);

    g_logon.pin = m_pin;
    EXPECT_EQ(HelperPkcs11LoginSession(0, session, CKU_USER, "", &record), CKR_OK);
    EXPECT_EQ(g_logon.calls.size(), 2u);
    EXPECT_TRUE(HelperPkcs11IsLoggedIn(m_slot));
    EXPECT_FALSE(std::filesystem::exists(m_folder / "reported"));

    EXPECT_EQ(HelperPkcs11LoginSession(0, session, CKU_USER, nullptr, &record), CKR_OK);
    EXPECT_EQ(g_logon.calls.size(), 2u);
    EXPECT_TRUE(std::filesystem::exists(m_folder / "reported"));
    // A slot that is its own group asks once, for the caller's session.
    record.slotId = m_slot;
    EXPECT_EQ(HelperPkcs11LoginSlotGroup(0, session, CKU_USER, nullptr, &record), CKR_OK);
    EXPECT_EQ(g_logon.calls.size(), 2u);
    EXPECT_EQ(HelperPkcs11LoginSlotGroup(0, session, CKU_USER, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    WrapperPkcs11().C_CloseSession(session);
}

// A logged-in token may answer CKR_USER_ALREADY_LOGGED_IN to any PIN
// without checking it: the caller gets that answer, not an acceptance.
TEST_P(LoginHelpers, VerifyPinChecksOnlyWhatItCan)
{
    EXPECT_EQ(HelperPkcs11VerifyPin(m_slot, nullptr, nullptr), CKR_FUNCTION_FAILED);
    EXPECT_EQ(HelperPkcs11VerifyPin(m_slot, nullptr, "000000"), CKR_PIN_INCORRECT);
    EXPECT_EQ(HelperPkcs11VerifyPin(m_slot, nullptr, m_pin.c_str()), CKR_OK);
    // Our module keeps a slot logged in past its last session unless it
    // is configured otherwise; softhsm2 logs out when the session closes.
    const CK_SESSION_HANDLE aside = Open();
    const CK_RV rv = Login(aside, m_pin);
    EXPECT_TRUE(rv == CKR_OK || (GetParam().ours && rv == CKR_USER_ALREADY_LOGGED_IN)) << rv;
    ASSERT_TRUE(HelperPkcs11IsLoggedIn(m_slot));
    EXPECT_EQ(HelperPkcs11VerifyPin(m_slot, nullptr, m_pin.c_str()), CKR_USER_ALREADY_LOGGED_IN);
    // softhsm2 does not look at the PIN then; our module still checks it.
    EXPECT_EQ(HelperPkcs11VerifyPin(m_slot, nullptr, "000000"),
              GetParam().ours ? CKR_PIN_INCORRECT : CKR_USER_ALREADY_LOGGED_IN);
    WrapperPkcs11().C_CloseSession(aside);
}

// The session of the certificate's token is logged out, which ends the
// login of the whole token, also where the token holds no public-key object
// of the certificate; a certificate on no token is an error.
TEST_P(LoginHelpers, LogoutOfTheCertificatesSlot)
{
    const CK_SESSION_HANDLE aside = Open();
    ASSERT_EQ(Login(aside, m_pin), CKR_OK);
    ASSERT_TRUE(HelperPkcs11IsLoggedIn(m_slot));
    EXPECT_EQ(HelperPkcs11LogoutCertificateSlot(m_certificate.data(), m_certificate.size()), CKR_OK);
    EXPECT_FALSE(HelperPkcs11IsLoggedIn(m_slot));
    // Logged out already: nothing to do.
    EXPECT_EQ(HelperPkcs11LogoutCertificateSlot(m_certificate.data(), m_certificate.size()), CKR_OK);
    Bytes other = m_certificate;
    other[other.size() - 1] ^= 0xFF;
    EXPECT_EQ(HelperPkcs11LogoutCertificateSlot(other.data(), other.size()), CKR_FUNCTION_FAILED);
    // The CA certificate has no public-key object on the token: its slot is
    // found all the same, as the signing path finds it.
    std::ifstream in(m_folder / "ca.der", std::ios::binary);
    const Bytes ca((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(Login(aside, m_pin), CKR_OK);
    EXPECT_EQ(HelperPkcs11LogoutCertificateSlot(ca.data(), ca.size()), CKR_OK);
    EXPECT_FALSE(HelperPkcs11IsLoggedIn(m_slot));
    // Neither token has a PIN pad.
    EXPECT_FALSE(HelperPkcs11HasPinPad(m_slot));
    WrapperPkcs11().C_CloseSession(aside);
}

INSTANTIATE_TEST_SUITE_P(Modules, LoginHelpers,
                         ::testing::Values(ModuleCase{"ours", true}, ModuleCase{"softhsm", false}),
                         [](const ::testing::TestParamInfo<ModuleCase>& info) { return info.param.name; });

} // namespace
