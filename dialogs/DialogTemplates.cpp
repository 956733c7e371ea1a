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

// The PIN dialogs name their font, 8 points: the fonts they derive for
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
    Dialog(201, "Change Password", 240, 98, kChangePin),
    Dialog(203, "Enter Password", 184, 130, kEnterPin),
    Dialog(204, "Enter Password", 184, 230, kEnterPinImage),
    Dialog(251, "Enter Password", 220, 59, kEnterPinPad),
    Dialog(252, "Enter Password", 240, 207, kEnterPinCard),
    Dialog(253, "Enter Password", 240, 207, kEnterPinCardPad),
    Dialog(256, "Enter Password", 220, 97, kEnterPassword),
    {268, "Information", 260, 71, "", 0, 0, kInfoLinkControls, std::size(kInfoLinkControls)},
    Dialog(271, "Change Password", 240, 95, kChangePinPad),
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
