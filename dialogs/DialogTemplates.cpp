#include "dialogs/DialogTemplates.h"

#include "pkcs11/types/Export.h"

#include <iterator>

namespace
{

// 268: the information-link box (CDlgInfoLink).  The hidden static marks
// the text area; the box sizes itself to its text and shows either OK or
// Yes and No.  The texts are placeholders the box overwrites.
constexpr UiControlTemplate kInfoLinkControls[] = {
    {1, UiControlKind::DefaultButton, 105, 50, 50, 14, "&OK", 0},
    {6, UiControlKind::Button, 77, 50, 50, 14, "&Yes", UI_CS_HIDDEN},
    {7, UiControlKind::Button, 133, 50, 50, 14, "&No", UI_CS_HIDDEN},
    {317, UiControlKind::Static, 40, 12, 210, 30, "", UI_CS_HIDDEN},
};

// 237: insert the card that holds a certificate (CDlgInsertCard).  The
// read-only field names the certificate; View shows it.
constexpr UiControlTemplate kInsertCardControls[] = {
    {462, UiControlKind::Static, 10, 8, 230, 10, "Insert the smart card in the card reader.", 0},
    {343, UiControlKind::Edit, 10, 22, 230, 12, "", UI_CS_READONLY},
    {344, UiControlKind::Button, 10, 52, 50, 14, "&View", 0},
    {9, UiControlKind::Button, 135, 52, 50, 14, "&Help", 0},
    {2, UiControlKind::DefaultButton, 190, 52, 50, 14, "&Cancel", 0},
};

// 250: the certificate list (CDlgSelectCert), sorted by name.
constexpr UiControlTemplate kSelectCertControls[] = {
    {358, UiControlKind::ListBox, 10, 10, 220, 76, "", UI_CS_SORT},
    {488, UiControlKind::Button, 10, 94, 50, 14, "&View", 0},
    {1, UiControlKind::DefaultButton, 72, 94, 50, 14, "&OK", 0},
    {2, UiControlKind::Button, 127, 94, 50, 14, "&Cancel", 0},
    {9, UiControlKind::Button, 182, 94, 48, 14, "&Help", 0},
};

// 254: insert the card of the picture (CDlgInsertCardEx); the picture is
// painted between the two lines.
constexpr UiControlTemplate kInsertCardExControls[] = {
    {354, UiControlKind::Static, 10, 6, 220, 10, "Insert Smart Card", 0},
    {317, UiControlKind::Static, 10, 18, 220, 20, "", 0},
    {0xFFFF, UiControlKind::Separator, 10, 40, 220, 1, "", 0},
    {0xFFFF, UiControlKind::Separator, 10, 146, 220, 1, "", 0},
    {344, UiControlKind::Button, 10, 154, 50, 14, "&View", 0},
    {9, UiControlKind::Button, 125, 154, 50, 14, "&Help", 0},
    {2, UiControlKind::DefaultButton, 180, 154, 50, 14, "&Cancel", 0},
};

// 255: the certificates in a drop-down list above the card picture
// (CDlgSelectCertEx).
constexpr UiControlTemplate kSelectCertExControls[] = {
    {354, UiControlKind::Static, 10, 6, 220, 10, "Select Certificate", 0},
    {317, UiControlKind::Static, 10, 18, 220, 10, "", 0},
    {358, UiControlKind::ComboBox, 10, 30, 220, 14, "", UI_CS_SORT},
    {0xFFFF, UiControlKind::Separator, 10, 50, 220, 1, "", 0},
    {0xFFFF, UiControlKind::Separator, 10, 162, 220, 1, "", 0},
    {488, UiControlKind::Button, 10, 170, 50, 14, "&View", 0},
    {1, UiControlKind::DefaultButton, 72, 170, 50, 14, "&OK", 0},
    {2, UiControlKind::Button, 127, 170, 50, 14, "&Cancel", 0},
    {9, UiControlKind::Button, 182, 170, 48, 14, "&Help", 0},
};

// 269: insert any card (CDlgInsertCard without a certificate).
constexpr UiControlTemplate kInsertAnyCardControls[] = {
    {121, UiControlKind::Icon, 10, 10, 20, 20, "", 0},
    {462, UiControlKind::Static, 40, 12, 175, 16, "Insert the smart card in the card reader.", 0},
    {2, UiControlKind::DefaultButton, 165, 34, 50, 14, "&Cancel", 0},
};

// The templates, sorted by id.
constexpr UiDialogTemplate kTemplates[] = {
    {237, "Insert Smart Card", 250, 74, "", 0, 0, kInsertCardControls, std::size(kInsertCardControls)},
    {250, "Select Certificate", 240, 115, "", 0, 0, kSelectCertControls, std::size(kSelectCertControls)},
    {254, "Insert Smart Card", 240, 175, "", 0, 0, kInsertCardExControls, std::size(kInsertCardExControls)},
    {255, "Select Certificate", 240, 191, "", 0, 0, kSelectCertExControls, std::size(kSelectCertExControls)},
    {268, "Information", 260, 71, "", 0, 0, kInfoLinkControls, std::size(kInfoLinkControls)},
    {269, "Insert Smart Card", 225, 54, "", 0, 0, kInsertAnyCardControls, std::size(kInsertAnyCardControls)},
};

constexpr UiTemplateTable kTable{kTemplates, std::size(kTemplates)};

} // namespace

const UiTemplateTable* DlgMainTemplates()
{
    return &kTable;
}

extern "C" UVN_EXPORT const UiTemplateTable* UvnDialogTemplates()
{
    return DlgMainTemplates();
}
