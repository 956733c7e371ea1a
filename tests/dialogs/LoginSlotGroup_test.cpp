// Logging in a secondary slot of the simulated CardOS card (PinTokens.h):
// the card's first slot is logged in first, through the PIN logon of this
// library and its PIN dialog on the headless backend, then the secondary
// slot when it is still logged out.
#include "client/LoginHelpers.h"
#include "dialogs/CDlgEnterPin.h"
#include "dialogs/PinTokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using namespace pintest;

// The slots the PIN dialogs shown so far asked for, told by the token
// labels they show.
std::vector<CK_SLOT_ID> Asked()
{
    std::vector<CK_SLOT_ID> slots;
    for (const UiShownDialog& dialog : UiScriptShownDialogs())
    {
        if (dialog.templateId != kDlgEnterPinTemplate)
            continue;
        CK_SLOT_ID slot = 0;
        for (const UiShownControl& control : dialog.controls)
        {
            if (control.text.find("(User PIN)") != std::string::npos)
                slot = 1;
            else if (control.text.find("(Signature PIN)") != std::string::npos)
                slot = 2;
        }
        slots.push_back(slot);
    }
    return slots;
}

using LoginSlotGroup = PinTokens;

inline const char kSignaturePin[] = "654321";

// Slot 2 holds the card's signature PIN, slot 1 its user PIN.  Without a
// PIN text the dialog asks for slot 1, then for slot 2; the record names
// slot 2 again afterwards.  A cancel in the first dialog ends it all.
TEST_F(LoginSlotGroup, TheCardsFirstSlotIsLoggedInFirst)
{
    Start(Kind::Card);
    if (IsSkipped() || HasFatalFailure())
        return;
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(
        WrapperPkcs11().C_OpenSession(2, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
        CKR_OK);
    ShowDialogParams record{};
    record.slotId = 2;
    record.action = SHOW_DIALOG_ACTION_SIGN;

    UiScriptPress(kDlgEnterPinTemplate, IDCANCEL);
    EXPECT_EQ(HelperPkcs11LoginSlotGroup(0, session, CKU_USER, nullptr, &record), CKR_CANCEL);
    EXPECT_EQ(Asked(), std::vector<CK_SLOT_ID>({1}));
    EXPECT_EQ(record.slotId, 2u);
    EXPECT_FALSE(HelperPkcs11IsLoggedIn(1));

    UiScriptReset();
    Enter(kDlgEnterPinTemplate, kDlgPinField, kCardPin, false);
    Enter(kDlgEnterPinTemplate, kDlgPinField, kSignaturePin, false);
    EXPECT_EQ(HelperPkcs11LoginSlotGroup(0, session, CKU_USER, nullptr, &record), CKR_OK);
    EXPECT_EQ(Asked(), std::vector<CK_SLOT_ID>({1, 2}));
    EXPECT_EQ(record.slotId, 2u);
    EXPECT_TRUE(HelperPkcs11IsLoggedIn(1));
    EXPECT_TRUE(HelperPkcs11IsLoggedIn(2));

    // Both logged in: nothing is asked.
    UiScriptReset();
    EXPECT_EQ(HelperPkcs11LoginSlotGroup(0, session, CKU_USER, nullptr, &record), CKR_OK);
    // A PIN text goes to the caller's session alone.
    EXPECT_EQ(HelperPkcs11LoginSlotGroup(0, session, CKU_USER, kSignaturePin, &record), CKR_OK);
    EXPECT_TRUE(Asked().empty());
    WrapperPkcs11().C_CloseSession(session);
}

} // namespace
