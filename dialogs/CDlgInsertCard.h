// The dialog that asks the person to insert a smart card: any card, or the
// card that holds a given certificate.  It polls the tokens itself (the
// first check 50 ms after it opens, then every 500 ms) and ends with 1 as
// soon as the card is there; the person can only cancel, ask for help, or
// view the certificate that is wanted.
//
// Slots: "any slot" is 0 or all bits set (also the 32-bit form 0xFFFFFFFF
// that the slot helpers write when they find none).
#pragma once

#include "dialogs/CDlg.h"
#include "pkcs11/types/Pkcs11.h"

#include <cstdint>
#include <string>

class CCertificate;

// Templates: with a certificate, without one (or when its bytes do not
// decode), and the extended one with the card picture.
#define DLG_INSERT_CARD_TEMPLATE 237u
#define DLG_INSERT_CARD_ANY_TEMPLATE 269u
#define DLG_INSERT_CARD_EX_TEMPLATE 254u
// Controls.
#define DLG_INSERT_CARD_NAME 343u
#define DLG_INSERT_CARD_VIEW 344u
#define DLG_INSERT_CARD_HEADING 354u
#define DLG_INSERT_CARD_TEXT 317u
#define DLG_INSERT_CARD_PROMPT 462u
#define DLG_INSERT_CARD_ICON 121u
// The first poll's timer and the later one's, each named by its period.
#define DLG_INSERT_CARD_FIRST_POLL 50u
#define DLG_INSERT_CARD_POLL 500u

// The slot value that waits for any card.
inline constexpr CK_SLOT_ID kDlgAnySlot = ~CK_SLOT_ID(0);
bool DlgIsAnySlot(CK_SLOT_ID slot);

class CDlgInsertCard : public CDlg
{
public:
    // The certificate is made from the DER bytes (none when der or length
    // is 0, or they do not decode; template 269 then).
    CDlgInsertCard(CK_SLOT_ID slot, const uint8_t* der, uint64_t length, UiWindow parent);
    ~CDlgInsertCard() override;

    // View, then the base's buttons (Cancel, Help).
    intptr_t OnCommand(uintptr_t wParam, intptr_t lParam) override;
    intptr_t OnInitDialog() override;
    void OnTimer(uintptr_t timerId) override;

    // The slot the dialog waits for, or where it found the card.
    virtual void GetSlot(CK_SLOT_ID* slot);
    // Writes the wanted certificate to the next view file of the user's
    // low folder and opens it with the shell.
    virtual void ViewCertificate();

    // The view file of a count: "~" + prefix + "ic" + the count's tens and
    // units digits + ".cer" (101 gives "01", 0 after 255 gives "00").
    static std::string ViewFileName(const std::string& folder, uint8_t counter);

    CCertificate* Certificate() const { return m_certificate; }
    uint8_t ViewCounter() const { return m_viewCounter; }

protected:
    // True when the card is there (the slot then says where).
    bool CardPresent();

    CCertificate* m_certificate = nullptr;
    CK_SLOT_ID m_slot;
    uint8_t m_viewCounter = 0;
};
