// The native PIN entry over the three kinds of token (PinTokens.h), as the
// person meets it on the headless backend: wrong PINs and their warnings,
// the watch over the token while the dialog waits, the PIN pad's progress,
// the time-out.
#include "dialogs/CDlgEnterPin.h"

#include "client/LoginHelpers.h"
#include "client/PageRequest.h"
#include "dialogs/MessageBox.h"
#include "dialogs/PinTokens.h"
#include "foundation/config/CConfig.h"
#include "foundation/helper/TempState.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace pintest;

constexpr uint32_t kEnter = kDlgEnterPinTemplate;
constexpr uint32_t kPad = kDlgEnterPinPadTemplate;

struct TableRow
{
    Kind kind;
    // The PINs typed in turn; the last may be the right one.
    std::vector<std::string> pins;
    bool lastRight;
};

std::string RowName(const testing::TestParamInfo<TableRow>& info)
{
    return std::string(KindName(info.param.kind)) + (info.param.lastRight ? "WrongThenRight" : "ThreeWrong");
}

class EnterPinTable : public PinTokens, public testing::WithParamInterface<TableRow>
{
};

// A soft token ends with 2 after the third warning and is blocked then, as
// the token counts its failures; a card keeps the dialog open after each
// warning; a PIN pad ends after its one try.  Each warning is the text of
// the token's error.
TEST_P(EnterPinTable, WrongPinsWarnAndEndAsTheTokenSays)
{
    const TableRow& row = GetParam();
    Start(row.kind);
    if (IsSkipped() || HasFatalFailure())
        return;
    const std::string right = row.kind == Kind::Soft ? kSoftPin : kCardPin;
    const bool pad = row.kind == Kind::PinPad;
    ASSERT_EQ(HelperPkcs11HasPinPad(m_slot), pad);
    size_t warnings = 0;
    if (pad)
    {
        // The pad answers the first entry wrong, the second right; the
        // dialog takes only the first.
        const Bytes wrong = {0x63, 0xC2};
        const Bytes ok = {0x90, 0x00};
        m_fake->pushControl(PadCode(6), wrong.data(), wrong.size());
        m_fake->pushControl(PadCode(6), ok.data(), ok.size());
        UiScriptAdvance(kPad, kDlgPinPadInterval);
        UiScriptPress(kMessageBox, IDOK);
        warnings = 1;
    }
    else
    {
        for (size_t i = 0; i < row.pins.size(); ++i)
        {
            const bool isRight = row.lastRight && i + 1 == row.pins.size();
            Enter(kEnter, kDlgPinField, isRight ? right : row.pins[i], !isRight);
            warnings += !isRight;
        }
        // A card's dialog is still open after three warnings.
        if (row.kind == Kind::Card && !row.lastRight)
            UiScriptPress(kEnter, IDCANCEL);
    }
    UiScriptSetStallTime(5000);

    ShowDialogParams params{};
    params.slotId = m_slot;
    const auto request = std::make_shared<CPageRequest>();
    const CPageRequestScope scope(request);
    CDlgEnterPin dialog(0, pad, &params, 0, 0);
    const intptr_t result = dialog.DoModal();
    // A dialog that the token's refusals ended tells its page so; the
    // person's cancel and a right PIN do not.
    const bool failureEnded = (!row.lastRight || pad) && row.kind != Kind::Card;
    if (failureEnded)
        EXPECT_TRUE(request->PinFailure() == CKR_PIN_INCORRECT || request->PinFailure() == CKR_PIN_LOCKED)
            << request->PinFailure();
    else
        EXPECT_EQ(request->PinFailure(), 0u);

    const bool opened = row.lastRight && !pad;
    EXPECT_EQ(result, opened ? IDOK : IDCANCEL);
    EXPECT_TRUE(UiScriptErrors().empty()) << UiScriptErrors()[0];
    EXPECT_EQ(UiScriptPendingSteps(), 0u);
    EXPECT_EQ(Shown(pad ? kPad : kEnter), 1u);
    const std::vector<std::string> boxes = Boxes();
    ASSERT_EQ(boxes.size(), warnings) << m_trace.All();
    const std::string incorrect = Text(MessageBoxErrorTextId(CKR_PIN_INCORRECT));
    const std::string locked = Text(MessageBoxErrorTextId(CKR_PIN_LOCKED));
    for (size_t i = 0; i < boxes.size(); ++i)
    {
        // A card or soft token may answer its last try as blocked.
        const bool last = i + 1 == boxes.size() && !row.lastRight && !pad;
        EXPECT_TRUE(boxes[i] == incorrect || (last && boxes[i] == locked)) << i << ": " << boxes[i];
    }
    EXPECT_EQ(HelperPkcs11IsLoggedIn(m_slot), opened);
    EXPECT_STREQ(params.pin, opened ? right.c_str() : "");
    if (row.kind == Kind::Soft && !row.lastRight)
    {
        EXPECT_EQ(dialog.Failures(), 3u);
        EXPECT_EQ(TryPin(kSoftPin), CKR_PIN_LOCKED);
    }
    if (row.kind == Kind::Card && !row.lastRight)
    {
        EXPECT_EQ(m_card->PinState(0x81).tries, 0);
    }
}

const std::vector<std::string> kThreeWrong = {"111111", "222222", "333333"};
const std::vector<std::string> kWrongThenRight = {"999999", ""};

INSTANTIATE_TEST_SUITE_P(Tokens, EnterPinTable,
                         testing::Values(TableRow{Kind::Soft, kThreeWrong, false},
                                         TableRow{Kind::Soft, kWrongThenRight, true},
                                         TableRow{Kind::Card, kThreeWrong, false},
                                         TableRow{Kind::Card, kWrongThenRight, true},
                                         TableRow{Kind::PinPad, kThreeWrong, false},
                                         TableRow{Kind::PinPad, kWrongThenRight, true}),
                         RowName);

// The PIN state the dialog shows as it opens on a soft token, after wrong
// PINs given elsewhere: a count warning only where wrong PINs block.
struct StatusRow
{
    const char* name;
    const char* pinFailure;
    int wrongPins;
    const char* status;
};

class EnterPinStatus : public PinTokens, public testing::WithParamInterface<StatusRow>
{
};

TEST_P(EnterPinStatus, TheDialogWarnsOfACountOnlyWhereItBlocks)
{
    const StatusRow& row = GetParam();
    m_softPinFailure = row.pinFailure;
    Start(Kind::Soft);
    if (IsSkipped() || HasFatalFailure())
        return;
    for (int i = 0; i < row.wrongPins; ++i)
        ASSERT_EQ(TryPin("000000"), CKR_PIN_INCORRECT);
    UiScriptPress(kEnter, IDCANCEL);
    ShowDialogParams params{};
    params.slotId = m_slot;
    CDlgEnterPin dialog(0, false, &params, 0, 0);
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    EXPECT_TRUE(UiScriptErrors().empty()) << UiScriptErrors()[0];
    const std::vector<UiShownDialog> shown = UiScriptShownDialogs();
    ASSERT_EQ(shown.size(), 1u);
    std::string status = "(no status item)";
    for (const UiShownControl& control : shown[0].controls)
        if (control.id == kDlgPinStatus)
            status = control.text;
    EXPECT_EQ(status, row.status);
    // The right PIN still opens a token without a limit.
    if (std::string(row.pinFailure) == "0")
    {
        EXPECT_EQ(TryPin(kSoftPin), CKR_OK);
    }
}

INSTANTIATE_TEST_SUITE_P(
    SoftTokens, EnterPinStatus,
    testing::Values(StatusRow{"NoLimitOneWrong", "0", 1, ""}, StatusRow{"NoLimitThreeWrong", "0", 3, ""},
                    StatusRow{"ThreeNoneWrong", "0x0103", 0, ""},
                    StatusRow{"ThreeOneWrong", "0x0103", 1, "WARNING: Two attempts left."},
                    StatusRow{"ThreeTwoWrong", "0x0103", 2, "WARNING: Last attempt."}),
    [](const testing::TestParamInfo<StatusRow>& info) { return info.param.name; });

class EnterPinWatch : public PinTokens
{
protected:
    // Runs the dialog while another thread does what the step says, once
    // the dialog's first tick has opened its watch session.
    intptr_t RunWhile(const std::function<void()>& elsewhere)
    {
        UiScriptAdvance(kEnter, kDlgPinWatchInterval);
        std::thread other(
            [&]
            {
                while (UiScriptPendingSteps() != 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                elsewhere();
                UiScriptAdvance(kEnter, kDlgPinWatchInterval);
            });
        ShowDialogParams params{};
        params.slotId = m_slot;
        CDlgEnterPin dialog(0, false, &params, 0, 0);
        const intptr_t result = dialog.DoModal();
        other.join();
        return result;
    }
};

// Another thread of the process logs the token in while the dialog waits:
// the dialog ends with 1 at its next tick, 666 ms after the first.
TEST_F(EnterPinWatch, ALoginElsewhereEndsTheDialogAtItsNextTick)
{
    Start(Kind::Soft);
    if (IsSkipped() || HasFatalFailure())
        return;
    EXPECT_EQ(RunWhile([&] { EXPECT_EQ(LoginAside(kSoftPin), CKR_OK); }), IDOK);
    EXPECT_EQ(UiScriptClock(), 2u * kDlgPinWatchInterval);
    EXPECT_TRUE(Boxes().empty());
}

// The card is taken out (its server goes away): the dialog ends with 2.
TEST_F(EnterPinWatch, ACardTakenOutCancelsTheDialog)
{
    Start(Kind::Card);
    if (IsSkipped() || HasFatalFailure())
        return;
    const intptr_t result = RunWhile(
        [&]
        {
            m_bridge.reset();
            EXPECT_TRUE(WaitFor(
                [&]
                {
                    CK_SLOT_INFO info{};
                    return WrapperPkcs11().C_GetSlotInfo(m_slot, &info) == CKR_OK &&
                           !(info.flags & CKF_TOKEN_PRESENT);
                }));
        });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(UiScriptClock(), 2u * kDlgPinWatchInterval);
}

// A time-out of 30 seconds cancels the entry after 30 seconds.
TEST_F(EnterPinWatch, ATimeOutCancelsTheEntry)
{
    Start(Kind::Soft);
    if (IsSkipped() || HasFatalFailure())
        return;
    UiScriptAdvance(kEnter, 29999);
    UiScriptAdvance(kEnter, 1);
    ShowDialogParams params{};
    params.slotId = m_slot;
    CDlgEnterPin dialog(0, false, &params, 30, 0);
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    EXPECT_EQ(UiScriptClock(), 30000u);
    EXPECT_EQ(UiScriptPendingSteps(), 0u);
}

// A token that is logged in already gives 1 before anything is shown.
TEST_F(EnterPinWatch, ALoggedInTokenEndsAtOnce)
{
    Start(Kind::Soft);
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_EQ(LoginAside(kSoftPin), CKR_OK);
    ShowDialogParams params{};
    params.slotId = m_slot;
    CDlgEnterPin dialog(0, false, &params, 0, 0);
    EXPECT_EQ(dialog.DoModal(), IDOK);
    EXPECT_TRUE(m_trace.Contains("Enter Pin - Already logged in for slot 100"));
    EXPECT_STREQ(params.pin, "");
}

// The field of the PIN-pad dialog as each progress message left it, and
// the progress entries at the moment the dialog goes.
class CRecordingPadDialog : public CDlgEnterPin
{
public:
    using CDlgEnterPin::CDlgEnterPin;
    ~CRecordingPadDialog() override
    {
        // What the reader leaves behind is the dialog's to delete.
        CConfig config;
        if (config.OpenLocal(0, false) == CKR_OK)
            config.SetString("Temp", "ProgressDigits", "5", false);
    }
    void OnApp(uintptr_t wParam, intptr_t lParam) override
    {
        CDlgEnterPin::OnApp(wParam, lParam);
        char text[64] = "";
        GetItemText(kDlgPinField, text, sizeof text);
        std::lock_guard<std::mutex> hold(lock);
        if (fields.empty() || fields.back() != text)
            fields.push_back(text);
    }
    std::mutex lock;
    std::vector<std::string> fields;
};

// Three keys typed on the pad: the field shows "*", "**", "***" in turn,
// and the login the pad collected ends the dialog with 1.
TEST_F(EnterPinWatch, APinPadShowsEachDigitTyped)
{
    Start(Kind::PinPad, "", {1, 2, 5});
    if (IsSkipped() || HasFatalFailure())
        return;
    // One GET_KEY_PRESSED answer per poll of the reader (every 333 ms):
    // three digits with quiet polls between them, then Enter; then the
    // pad's answer to the verification.
    const Bytes digit = {0x2B};
    const Bytes enter = {0x0D};
    for (int i = 0; i < 3; ++i)
    {
        m_fake->pushControl(PadCode(5), digit.data(), digit.size());
        for (int quiet = 0; quiet < 3; ++quiet)
            m_fake->pushControl(PadCode(5), nullptr, 0);
    }
    m_fake->pushControl(PadCode(5), enter.data(), enter.size());
    const Bytes started = {};
    const Bytes ok = {0x90, 0x00};
    m_fake->pushControl(PadCode(1), started.data(), 0);
    m_fake->pushControl(PadCode(2), ok.data(), ok.size());

    // The dialog's clock runs on while the reader polls in real time.
    std::atomic<bool> ended{false};
    std::thread clock(
        [&]
        {
            while (!ended)
            {
                if (UiScriptPendingSteps() == 0)
                    UiScriptAdvance(kPad, kDlgPinPadInterval);
                std::this_thread::sleep_for(std::chrono::milliseconds(60));
            }
        });
    ShowDialogParams params{};
    params.slotId = m_slot;
    intptr_t result = 0;
    std::vector<std::string> fields;
    {
        CRecordingPadDialog dialog(0, true, &params, 0, 0);
        result = dialog.DoModal();
        fields = dialog.fields;
    }
    ended = true;
    clock.join();
    EXPECT_EQ(result, IDOK);
    // Once the pad has its keys the module clears the shared digit count,
    // and a progress poll that comes before the login's end shows the empty
    // field: on a loaded machine it may, so a last empty text is no fault.
    if (fields.size() > 3 && fields.back().empty())
        fields.pop_back();
    EXPECT_EQ(fields, (std::vector<std::string>{"*", "**", "***"}));
    EXPECT_TRUE(HelperPkcs11IsLoggedIn(m_slot));
    CConfig config;
    ASSERT_EQ(config.OpenLocal(0, false), CKR_OK);
    char text[16] = "";
    EXPECT_NE(config.GetString("Temp", "ProgressDigits", text, sizeof text, false), CKR_OK) << text;
}

} // namespace
