// The insert-card dialog with the picture of the wanted card: the issuer's
// picture ([Dialog Image]) with the holder's name and the expiry date on
// it.  Without a picture for the certificate it is the plain insert-card
// dialog.
#pragma once

#include "dialogs/CDlgInsertCard.h"
#include "dialogs/DlgCardPicture.h"

// How far below the dialog's top the picture goes.
#define DLG_INSERT_CARD_PICTURE_TOP 72

class CDlgInsertCardEx : public CDlgInsertCard
{
public:
    CDlgInsertCardEx(CK_SLOT_ID slot, const uint8_t* der, uint64_t length, UiWindow parent);

    intptr_t OnInitDialog() override;
    void OnPaint() override;

    const DlgCardPicture& Picture() const { return m_picture; }

private:
    DlgCardPicture m_picture;
};
