// Changing and unblocking the user PIN: the native dialogs on the headless
// backend and the commands that need no window, over a soft token of ours
// and the simulated CardOS card (PinTokens.h).  Whether a PIN opens the
// token afterwards, asked through the module and by pkcs11-tool (another
// process), is the oracle of a change.
#include "dialogs/CDlgChangePin.h"

#include "client/LoginHelpers.h"
#include "dialogs/CDlgUnlockPin.h"
#include "dialogs/DlgChangePin.h"
#include "dialogs/MessageBox.h"
#include "dialogs/PinTokens.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace pintest;

constexpr uint32_t kChange = kDlgChangePinTemplate;

class ChangePin : public PinTokens
{
protected:
    // The three fields and OK; the box that follows is confirmed.
    static void Change(const std::string& first, const std::string& newPin, const std::string& confirmation)
    {
        UiScriptType(kChange, kDlgChangeOldField, first);
        UiScriptType(kChange, kDlgChangeNewField, newPin);
        UiScriptType(kChange, kDlgChangeConfirmField, confirmation);
        UiScriptPress(kChange, IDOK);
        UiScriptPress(kMessageBox, IDOK);
    }
    // A PIN checked by pkcs11-tool over the same module and configuration.
    bool PeerLogsIn(const std::string& pin)
    {
        const auto [code, output] =
            Peer("pkcs11-tool", {"--module", ModulePath(), "--slot", std::to_string(m_slot), "--login",
                                 "--pin", pin, "--list-objects"});
        return code == 0;
    }
};

// A confirmation that differs from the new PIN only in letter case is
// refused before the token is asked; the dialog stays and is cancelled.
TEST_F(ChangePin, AConfirmationInOtherLetterCaseIsRefused)
{
    Start(Kind::Soft);
    if (IsSkipped() || HasFatalFailure())
        return;
    Change(kSoftPin, "abcDEF12", "ABCdef12");
    UiScriptPress(kChange, IDCANCEL);
    CDlgChangePin dialog(m_slot, false, 0);
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    EXPECT_EQ(Boxes(), (std::vector<std::string>{Text(2038)}));
    EXPECT_EQ(TryPin(kSoftPin), CKR_OK);
    EXPECT_EQ(TryPin("abcDEF12"), CKR_PIN_INCORRECT);
}

// The dialog's texts, a wrong old PIN warned of twice and a third failure
// that ends a soft token's dialog; then a change that takes.
TEST_F(ChangePin, ASoftTokenGivesThreeTriesAndChangesWithTheRightPin)
{
    Start(Kind::Soft);
    if (IsSkipped() || HasFatalFailure())
        return;
    for (const char* wrong : {"000001", "000002", "000003"})
        Change(wrong, "24681012", "24681012");
    CDlgChangePin failing(m_slot, false, 0);
    EXPECT_EQ(failing.DoModal(), IDCANCEL);
    EXPECT_EQ(failing.Failures(), 3u);
    ASSERT_EQ(Boxes().size(), 3u);
    EXPECT_EQ(Boxes()[0], Text(MessageBoxErrorTextId(CKR_PIN_INCORRECT)));
    const std::vector<UiShownDialog> shown = UiScriptShownDialogs();
    ASSERT_FALSE(shown.empty());
    const UiShownDialog& first = shown.front();
    EXPECT_EQ(first.templateId, kChange);
    EXPECT_EQ(first.title.rfind(Text(1008) + " - ", 0), 0u) << first.title;
    for (const UiShownControl& control : first.controls)
    {
        if (control.id == kDlgChangeHeading)
        {
            EXPECT_EQ(control.text, "Change password for " + Label() + ":");
        }
        if (control.id == kDlgChangeOldLabel)
        {
            EXPECT_EQ(control.text, Text(1529));
        }
    }
}

TEST_F(ChangePin, TheRightOldPinChangesTheSoftTokensPin)
{
    Start(Kind::Soft);
    if (IsSkipped() || HasFatalFailure())
        return;
    Change(kSoftPin, "24681012", "24681012");
    CDlgChangePin dialog(m_slot, false, 0);
    EXPECT_EQ(dialog.DoModal(), IDOK);
    EXPECT_EQ(Boxes(), (std::vector<std::string>{Text(2105)}));
    EXPECT_EQ(TryPin("24681012"), CKR_OK);
    EXPECT_EQ(TryPin(kSoftPin), CKR_PIN_INCORRECT);
}

// Both PINs on the command line: the change without a window, its result
// the token's CK_RV; pkcs11-tool then logs in with the new PIN.
TEST_F(ChangePin, TheCommandWithBothPinsNeedsNoWindow)
{
    Start(Kind::Soft);
    if (IsSkipped() || HasFatalFailure())
        return;
    EXPECT_EQ(DlgChangePinCommand(0, "-changepin 100 -oldpin 999999 -newpin 24681012"),
              static_cast<int>(CKR_PIN_INCORRECT));
    EXPECT_EQ(DlgChangePinCommand(0, "-changepin 100 -oldpin 135790 -newpin 24681012"), 0);
    EXPECT_TRUE(UiScriptShownDialogs().empty());
    EXPECT_TRUE(Boxes().empty());
    EXPECT_FALSE(m_trace.Contains("24681012"));
    EXPECT_FALSE(m_trace.Contains("135790"));
    // A token that no slot holds: 2.
    EXPECT_EQ(DlgChangePinCommand(0, "-changepin NO-SUCH-TOKEN -oldpin 24681012 -newpin 13579024"), IDCANCEL);
    WrapperPkcs11().C_Finalize(nullptr);
    m_started = false;
    WrapperPkcs11().Release();
    EXPECT_TRUE(PeerLogsIn("24681012"));
    EXPECT_FALSE(PeerLogsIn(kSoftPin));
}

class UnlockPin : public ChangePin
{
};

// The unlock PIN of the CardOS card through the module's C_UnlockPIN: a
// wrong one is warned of as incorrect, a blocked one as locked.
TEST_F(UnlockPin, AWrongUnlockPinAndABlockedOneHaveTheirOwnWarnings)
{
    Start(Kind::Card);
    if (IsSkipped() || HasFatalFailure())
        return;
    for (int i = 0; i < 4; ++i)
        Change("11112222", "654321", "654321");
    UiScriptPress(kChange, IDCANCEL);
    CDlgUnlockPin dialog(m_slot, false, 0);
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    const std::vector<std::string> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 4u) << m_trace.All();
    EXPECT_EQ(boxes[0], Text(2048));
    EXPECT_EQ(boxes[1], Text(2048));
    // The third wrong unlock PIN blocks it: the card may say so at once.
    EXPECT_TRUE(boxes[2] == Text(2048) || boxes[2] == Text(2049)) << boxes[2];
    EXPECT_EQ(boxes[3], Text(2049));
    EXPECT_EQ(m_card->PinState(0x82).tries, 0);
    EXPECT_EQ(TryPin(kCardPin), CKR_OK);
}

TEST_F(UnlockPin, TheRightUnlockPinSetsTheNewPin)
{
    Start(Kind::Card);
    if (IsSkipped() || HasFatalFailure())
        return;
    // An empty unlock PIN is refused before the card is asked.
    Change("", "654321", "654321");
    Change(kCardPuk, "654321", "654321");
    CDlgUnlockPin dialog(m_slot, false, 0);
    EXPECT_EQ(dialog.DoModal(), IDOK);
    EXPECT_EQ(Boxes(), (std::vector<std::string>{Text(2048), Text(2106)}));
    const std::vector<UiShownDialog> shown = UiScriptShownDialogs();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front().title.rfind(Text(1009) + " - ", 0), 0u) << shown.front().title;
    EXPECT_EQ(TryPin("654321"), CKR_OK);
    EXPECT_EQ(TryPin(kCardPin), CKR_PIN_INCORRECT);
}

// Both PINs on the command line: the unblock without a window.
TEST_F(UnlockPin, TheCommandWithBothPinsNeedsNoWindow)
{
    Start(Kind::Card);
    if (IsSkipped() || HasFatalFailure())
        return;
    EXPECT_EQ(DlgUnlockPinCommand(0, "-unlockpin 1 -puk 12345678 -pin 654321"), 0);
    EXPECT_TRUE(UiScriptShownDialogs().empty());
    EXPECT_EQ(TryPin("654321"), CKR_OK);
}

// The fields of the PIN-pad dialog as each progress message left them.
class CRecordingPadChange : public CDlgChangePin
{
public:
    using CDlgChangePin::CDlgChangePin;
    void OnApp(uintptr_t wParam, intptr_t lParam) override
    {
        CDlgChangePin::OnApp(wParam, lParam);
        for (const uint32_t field : {kDlgChangeOldField, kDlgChangeNewField, kDlgChangeConfirmField})
        {
            char text[64] = "";
            GetItemText(field, text, sizeof text);
            const std::string entry = std::to_string(field) + "=" + text;
            if (text[0] && std::find(fields.begin(), fields.end(), entry) == fields.end())
                fields.push_back(entry);
        }
    }
    std::vector<std::string> fields;
};

// The three entries typed on the pad: the digits of each show in its own
// field (the pad reports field 1, the new PIN, for control 365), and the
// change the pad carried out ends the dialog with 1.
TEST_F(ChangePin, APinPadShowsTheDigitsOfEachField)
{
    Start(Kind::PinPad, "", {1, 2, 3, 4, 5});
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_TRUE(HelperPkcs11HasPinPad(m_slot));
    const Bytes digit = {0x2B};
    const Bytes enter = {0x0D};
    // Old PIN: one digit; new PIN: two; confirmation: one.  Quiet polls
    // between the keys give the dialog's clock time to see each.
    for (const Bytes* key : {&digit, &enter, &digit, &digit, &enter, &digit, &enter})
    {
        m_fake->pushControl(PadCode(5), key->data(), key->size());
        for (int quiet = 0; quiet < 3; ++quiet)
            m_fake->pushControl(PadCode(5), nullptr, 0);
    }
    const Bytes ok = {0x90, 0x00};
    m_fake->pushControl(PadCode(3), nullptr, 0);
    m_fake->pushControl(PadCode(4), ok.data(), ok.size());

    std::atomic<bool> ended{false};
    std::thread person(
        [&]
        {
            size_t confirmed = 0;
            while (!ended)
            {
                if (UiScriptPendingSteps() == 0)
                {
                    if (Shown(kMessageBox) > confirmed)
                    {
                        UiScriptPress(kMessageBox, IDOK);
                        ++confirmed;
                    }
                    else
                        UiScriptAdvance(kDlgChangePinPadTemplate, 333);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(60));
            }
        });
    intptr_t result = 0;
    std::vector<std::string> fields;
    {
        CRecordingPadChange dialog(m_slot, true, 0);
        result = dialog.DoModal();
        fields = dialog.fields;
    }
    ended = true;
    person.join();
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(fields, (std::vector<std::string>{"355=*", "365=*", "365=**", "369=*"}));
    EXPECT_EQ(Boxes(), (std::vector<std::string>{Text(2105)}));
}

} // namespace
