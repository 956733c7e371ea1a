// The certificate selection with the card picture: the certificates in a
// drop-down list, and below it the picture of the selected certificate's
// card ([Dialog Image]) with the holder's name and the expiry date on it.
// Unlike the list dialog, nothing is selected until an item is current.
#pragma once

#include "dialogs/CDlgSelectCert.h"
#include "dialogs/DlgCardPicture.h"

// How far below the dialog's top the picture goes.
#define DLG_SELECT_CERT_PICTURE_TOP 100

class CDlgSelectCertEx : public CDlgSelectCert
{
public:
    CDlgSelectCertEx(uint32_t autoCancel, UiWindow parent);

    // A selection change of the list shows its certificate's card.
    intptr_t OnCommand(uintptr_t wParam, intptr_t lParam) override;
    intptr_t OnInitDialog() override;
    void OnPaint() override;

    void SetCurSel(int index) override;
    // The current item's certificate; null when no item is current.
    CCertificate* GetSelected() override;

    virtual void OnSelChange();
    // The picture of the certificate's card, placed and repainted.
    virtual void LoadPicture(CCertificate* certificate);
    virtual void PlacePicture();
    // The texts and the picture of the selected certificate.
    virtual void UpdatePicture();

    const DlgCardPicture& Picture() const { return m_picture; }
    const UiRect& InvalidRect() const { return m_invalid; }

protected:
    uint32_t ListMessage(uint32_t listBoxMessage) const override;

private:
    DlgCardPicture m_picture;
    UiRect m_invalid{};
};
