// Fonts made for the windows of dialogs.  A font set on a window of a
// dialog in the window table is handed to the table, which deletes it when
// the dialog leaves; a font for any other window stays its caller's.
#include "dialogs/DlgHelpers.h"

#include <cstring>

namespace
{

// The dialog of a control; 0 for a dialog or an unknown window.
UiWindow DialogOfControl(UiWindow window)
{
    return UiIsDialog(window) ? 0 : UiGetParent(window);
}

// The dialog in the window table that the window is or belongs to; 0 when
// none.
UiWindow TableDialogOf(UiWindow window)
{
    if (DlgWindowTableFind(window))
        return window;
    const UiWindow dialog = DialogOfControl(window);
    return dialog && DlgWindowTableFind(dialog) ? dialog : 0;
}

// Makes the font, sets it on the window and hands it to its dialog.
UiFont SetNewFont(UiWindow window, const UiFontSpec& spec)
{
    const UiFont font = UiCreateFont(&spec);
    if (!font)
        return 0;
    const UiWindow dialog = TableDialogOf(window);
    if (dialog && !DlgKeepFont(dialog, font))
        return 0; // the dialog left the table meanwhile; the font is gone
    UiSendMessage(window, WM_SETFONT, font, 1);
    return font;
}

} // namespace

UiFont DlgCreateArialFont(UiWindow window, int32_t height)
{
    UiFontSpec spec{};
    std::strcpy(spec.face, "Arial");
    spec.height = height;
    spec.weight = 400;
    return SetNewFont(window, spec);
}

UiFont DlgDeriveFont(UiWindow window, int32_t delta, bool bold, const char* face)
{
    if (!window)
        return 0;
    UiFont current = UiFont(UiSendMessage(window, WM_GETFONT, 0, 0));
    // The dialog manager gives every control its dialog's font.
    if (const UiWindow dialog = current ? 0 : DialogOfControl(window))
        current = UiFont(UiSendMessage(dialog, WM_GETFONT, 0, 0));
    UiFontSpec spec{};
    if (!current || !UiGetFontSpec(current, &spec))
        return 0;
    spec.height = spec.height < 0 ? spec.height - delta : spec.height + delta;
    if (bold)
        spec.weight = 700;
    if (face)
    {
        std::memset(spec.face, 0, sizeof spec.face);
        std::strncpy(spec.face, face, sizeof spec.face - 1);
    }
    return SetNewFont(window, spec);
}
