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

// 200: the about box (CDlgAbout); the banner is painted at the top right.
constexpr UiControlTemplate kAboutControls[] = {
    {454, UiControlKind::Static, 10, 12, 150, 14, "Product", 0},
    {306, UiControlKind::Static, 10, 48, 240, 10, "Version", 0},
    {309, UiControlKind::Static, 10, 62, 240, 10, "Copyright", 0},
    {0xFFFF, UiControlKind::Separator, 10, 98, 240, 1, "", 0},
    {1, UiControlKind::DefaultButton, 105, 108, 50, 14, "&OK", 0},
};

// ---- The PIN dialogs ------------------------------------------------------------------------
// Positions and sizes in dialog units; the texts are placeholders that the
// dialogs replace with language strings.

constexpr uint32_t kPassword = UI_CS_PASSWORD;
constexpr uint32_t kPadField = UI_CS_PASSWORD | UI_CS_READONLY;

// 201: change or unlock the PIN (240 x 98).
constexpr UiControlTemplate kChangePin[] = {
    {385, UiControlKind::Static, 7, 7, 226, 10, "Change password for token:", 0},
    {363, UiControlKind::Static, 7, 25, 100, 10, "O&ld password:", 0},
    {355, UiControlKind::Edit, 110, 23, 123, 14, "", kPassword},
    {368, UiControlKind::Static, 7, 43, 100, 10, "&New password:", 0},
    {365, UiControlKind::Edit, 110, 41, 123, 14, "", kPassword},
    {370, UiControlKind::Static, 7, 61, 100, 10, "Con&firm new password:", 0},
    {369, UiControlKind::Edit, 110, 59, 123, 14, "", kPassword},
    {IDOK, UiControlKind::DefaultButton, 73, 78, 50, 14, "&OK", 0},
    {IDCANCEL, UiControlKind::Button, 128, 78, 50, 14, "&Cancel", 0},
    {IDHELP, UiControlKind::Button, 183, 78, 50, 14, "&Help", 0},
};

// 203: enter the PIN (184 x 130).
constexpr UiControlTemplate kEnterPin[] = {
    {354, UiControlKind::Static, 7, 7, 170, 10, "Sign", 0},
    {443, UiControlKind::Static, 7, 22, 170, 12, "Token", 0},
    {456, UiControlKind::Static, 7, 36, 170, 10, "", 0},
    {446, UiControlKind::Edit, 7, 52, 170, 14, "", kPassword},
    {588, UiControlKind::Static, 7, 72, 170, 10, "", 0},
    {IDOK, UiControlKind::DefaultButton, 17, 108, 50, 14, "&OK", 0},
    {IDCANCEL, UiControlKind::Button, 72, 108, 50, 14, "&Cancel", 0},
    {IDHELP, UiControlKind::Button, 127, 108, 50, 14, "&Help", 0},
};

// 204: enter the PIN with the presentation image above the title (184 x 230).
constexpr UiControlTemplate kEnterPinImage[] = {
    {354, UiControlKind::Static, 7, 7, 170, 10, "Sign", 0},
    {591, UiControlKind::Icon, 44, 22, 96, 96, "", 0},
    {443, UiControlKind::Static, 7, 122, 170, 12, "Token", 0},
    {456, UiControlKind::Static, 7, 136, 170, 10, "", 0},
    {446, UiControlKind::Edit, 7, 152, 170, 14, "", kPassword},
    {588, UiControlKind::Static, 7, 172, 170, 10, "", 0},
    {IDOK, UiControlKind::DefaultButton, 17, 208, 50, 14, "&OK", 0},
    {IDCANCEL, UiControlKind::Button, 72, 208, 50, 14, "&Cancel", 0},
    {IDHELP, UiControlKind::Button, 127, 208, 50, 14, "&Help", 0},
};

// 251: the PIN typed on the reader's pad (220 x 59).
constexpr UiControlTemplate kEnterPinPad[] = {
    {443, UiControlKind::Static, 7, 7, 206, 10, "Enter your password on the reader", 0},
    {446, UiControlKind::Edit, 7, 19, 206, 14, "", kPadField},
    {588, UiControlKind::Static, 7, 40, 150, 10, "", 0},
    {IDHELP, UiControlKind::Button, 163, 38, 50, 14, "&Help", 0},
};

// 252: enter the PIN with the card picture (240 x 207); the picture is
// painted below the explanation.
constexpr UiControlTemplate kEnterPinCard[] = {
    {354, UiControlKind::Static, 7, 7, 226, 10, "Sign", 0},
    {317, UiControlKind::Static, 7, 20, 226, 18, "", 0},
    {443, UiControlKind::Static, 7, 136, 226, 10, "&Enter password:", 0},
    {446, UiControlKind::Edit, 7, 148, 226, 14, "", kPassword},
    {588, UiControlKind::Static, 7, 166, 226, 10, "", 0},
    {IDOK, UiControlKind::DefaultButton, 73, 186, 50, 14, "&OK", 0},
    {IDCANCEL, UiControlKind::Button, 128, 186, 50, 14, "&Cancel", 0},
    {IDHELP, UiControlKind::Button, 183, 186, 50, 14, "&Help", 0},
};

// 253: the card picture and the PIN typed on the reader's pad (240 x 207).
constexpr UiControlTemplate kEnterPinCardPad[] = {
    {354, UiControlKind::Static, 7, 7, 226, 10, "Sign", 0},
    {317, UiControlKind::Static, 7, 20, 226, 18, "", 0},
    {443, UiControlKind::Static, 7, 136, 226, 10, "Enter your password on the reader", 0},
    {446, UiControlKind::Edit, 7, 148, 226, 14, "", kPadField},
    {588, UiControlKind::Static, 7, 166, 226, 10, "", 0},
    {IDHELP, UiControlKind::Button, 183, 186, 50, 14, "&Help", 0},
};

// 256: the password prompt (220 x 97).
constexpr UiControlTemplate kEnterPassword[] = {
    {317, UiControlKind::Static, 7, 7, 206, 32, "", 0},
    {443, UiControlKind::Static, 7, 42, 206, 10, "Enter Password:", 0},
    {446, UiControlKind::Edit, 7, 54, 206, 14, "", kPassword},
    {IDOK, UiControlKind::DefaultButton, 53, 76, 50, 14, "&OK", 0},
    {IDCANCEL, UiControlKind::Button, 108, 76, 50, 14, "&Cancel", 0},
    {IDHELP, UiControlKind::Button, 163, 76, 50, 14, "&Help", 0},
};

// 271: change or unlock the PIN on the reader's pad (240 x 95).
constexpr UiControlTemplate kChangePinPad[] = {
    {385, UiControlKind::Static, 7, 7, 226, 10, "Change password for token:", 0},
    {363, UiControlKind::Static, 7, 25, 100, 10, "Old password:", 0},
    {355, UiControlKind::Edit, 110, 23, 123, 14, "", kPadField},
    {368, UiControlKind::Static, 7, 43, 100, 10, "New password:", 0},
    {365, UiControlKind::Edit, 110, 41, 123, 14, "", kPadField},
    {370, UiControlKind::Static, 7, 61, 100, 10, "Confirm new password:", 0},
    {369, UiControlKind::Edit, 110, 59, 123, 14, "", kPadField},
    {IDHELP, UiControlKind::Button, 183, 76, 50, 14, "&Help", 0},
};

// ---- Insert card and certificate selection -----------------------------------------------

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

// 290: the credential prompt (DlgCredUi.cpp): the message, the
// certificate line, the text of the previous error above the PIN field.
constexpr UiControlTemplate kCredentialControls[] = {
    {601, UiControlKind::Static, 7, 7, 256, 10, "Message", 0},
    {602, UiControlKind::Static, 7, 22, 256, 10, "Certificate", 0},
    {603, UiControlKind::Static, 7, 38, 256, 10, "", 0},
    {604, UiControlKind::Edit, 7, 52, 256, 14, "", kPassword},
    {IDOK, UiControlKind::DefaultButton, 158, 76, 50, 14, "&OK", 0},
    {IDCANCEL, UiControlKind::Button, 213, 76, 50, 14, "&Cancel", 0},
};

// The dialogs name their font, 8 points: the fonts they derive for
// their headings and fields grow from its height, which a template without
// a font leaves at 0 (the backend's default).
template <size_t N>
constexpr UiDialogTemplate Dialog(uint32_t id, const char* title, int16_t cx, int16_t cy,
                                  const UiControlTemplate (&controls)[N])
{
    return UiDialogTemplate{id, title, cx, cy, "Sans", 8, 0, controls, N};
}

// The templates, sorted by id.
constexpr UiDialogTemplate kTemplates[] = {
    Dialog(200, "About", 260, 132, kAboutControls),
    Dialog(201, "Change Password", 240, 98, kChangePin),
    Dialog(203, "Enter Password", 184, 130, kEnterPin),
    Dialog(204, "Enter Password", 184, 230, kEnterPinImage),
    Dialog(237, "Insert Smart Card", 250, 74, kInsertCardControls),
    Dialog(250, "Select Certificate", 240, 115, kSelectCertControls),
    Dialog(251, "Enter Password", 220, 59, kEnterPinPad),
    Dialog(252, "Enter Password", 240, 207, kEnterPinCard),
    Dialog(253, "Enter Password", 240, 207, kEnterPinCardPad),
    Dialog(254, "Insert Smart Card", 240, 175, kInsertCardExControls),
    Dialog(255, "Select Certificate", 240, 191, kSelectCertExControls),
    Dialog(256, "Enter Password", 220, 97, kEnterPassword),
    {268, "Information", 260, 71, "", 0, 0, kInfoLinkControls, std::size(kInfoLinkControls)},
    Dialog(269, "Insert Smart Card", 225, 54, kInsertAnyCardControls),
    Dialog(271, "Change Password", 240, 95, kChangePinPad),
    Dialog(290, "Credentials", 270, 97, kCredentialControls),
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
