// Finding a dialog by its title and placing a dialog over its parent.
#include "dialogs/DlgHelpers.h"
#include "foundation/language/Language.h"
#include "foundation/trace/Trace.h"

UiWindow DlgBringToFront(uint32_t stringId)
{
    char title[LANGUAGE_TITLE_SIZE] = "";
    LanguageGetTitle(stringId, title);
    const UiWindow window = UiFindWindow(nullptr, title);
    if (!window)
        return 0;
    UiShowWindow(window, SW_SHOW);
    // The system's trick of a handle with its lowest bit set names no
    // window here: the window itself goes to the front.
    UiSetForegroundWindow(window);
    return window;
}

DlgPoint DlgCenterRect(const UiRect* parent, const UiRect& window, int32_t screenWidth, int32_t screenHeight)
{
    if (!parent)
        return {kDlgFallbackPosition, kDlgFallbackPosition};
    const int32_t w = window.right - window.left;
    const int32_t h = window.bottom - window.top;
    DlgPoint at{parent->left + (parent->right - parent->left) / 2 - w / 2,
                parent->top + (parent->bottom - parent->top) / 2 - h / 2};
    if (at.x < 0)
        at.x = 0;
    else if (at.x + w > screenWidth)
        at.x = screenWidth - w;
    if (at.y < 0)
        at.y = 0;
    else if (at.y + h > screenHeight - kDlgScreenBottomMargin)
        at.y = screenHeight - kDlgScreenBottomMargin - h;
    return at;
}

void DlgCenterOnParent(UiWindow window)
{
    TraceWrite("Dlg - Set window below parent...");
    UiRect own{};
    if (window && UiGetWindowRect(window, &own))
    {
        int32_t screenWidth = 0, screenHeight = 0;
        UiGetScreenSize(&screenWidth, &screenHeight);
        // The parent's rectangle, else the screen's (the desktop window);
        // neither is known without a screen.
        UiRect area{0, 0, screenWidth, screenHeight};
        const UiWindow parent = UiGetParent(window);
        const bool found =
            (parent && UiGetWindowRect(parent, &area)) || (screenWidth > 0 && screenHeight > 0);
        const DlgPoint at = DlgCenterRect(found ? &area : nullptr, own, screenWidth, screenHeight);
        TraceWrite("Dlg - Window location: x=%d, y=%d", at.x, at.y);
        UiMoveWindow(window, at.x, at.y, own.right - own.left, own.bottom - own.top);
        UiSetWindowTopmost(window, true);
    }
    TraceWrite("Dlg - Set window below parent... done");
}
