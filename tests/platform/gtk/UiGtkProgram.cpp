// Shows one dialog of the platform layer and exits with its end code, for
// the GTK backend's test under Xvfb (ui-gtk.sh), where xdotool acts as the
// person.  Modes:
//   entry     a password dialog; prints the screen centre of its Cancel
//             button, and the typed text when OK ends it
//   timer     ends with 9 at the third tick of a 200 ms timer
//   post      another thread posts WM_APP + 1 with 5, which ends it on its
//             own thread (99 when it ran on another)
//   question  a yes/no message box; exits with its answer
//   link      paints an icon and a link text; prints the link's screen
//             centre, ends with 3 when the mouse presses it
#include "platform/UiDialog.h"
#include "platform/UiPaint.h"

#include <cstdio>
#include <cstring>
#include <thread>

namespace
{

const UiControlTemplate kEntryControls[] = {
    {12, UiControlKind::Static, 7, 7, 140, 10, "Password:", 0},
    {10, UiControlKind::Edit, 7, 20, 140, 14, "", UI_CS_PASSWORD},
    {1, UiControlKind::DefaultButton, 40, 42, 50, 14, "&OK", 0},
    {2, UiControlKind::Button, 97, 42, 50, 14, "&Cancel", 0},
};
const UiControlTemplate kTimerControls[] = {
    {12, UiControlKind::Static, 7, 7, 140, 10, "Closing soon", 0},
    {16, UiControlKind::Progress, 7, 20, 140, 10, "", 0},
};
const UiControlTemplate kLinkControls[] = {
    {2, UiControlKind::Button, 97, 42, 50, 14, "&Cancel", 0},
};
const UiDialogTemplate kTemplates[] = {
    {300, "UVN Entry Test", 154, 63, "", 0, 0, kEntryControls, std::size(kEntryControls)},
    {301, "UVN Timer Test", 154, 37, "", 0, 0, kTimerControls, std::size(kTimerControls)},
    {302, "UVN Link Test", 154, 63, "", 0, 0, kLinkControls, std::size(kLinkControls)},
};
const UiTemplateTable kModule = {kTemplates, std::size(kTemplates)};

std::thread::id g_dialogThread;
int g_ticks = 0;

intptr_t EntryProc(UiWindow window, uint32_t message, uintptr_t wParam, intptr_t)
{
    if (message == WM_INITDIALOG)
    {
        UiSendMessage(window, WM_SETICON, ICON_BIG, 110);
        UiSendMessage(window, WM_SETICON, ICON_SMALL, 110);
        UiRect cancel;
        UiGetWindowRect(UiGetDlgItem(window, 2), &cancel);
        std::printf("cancel %d %d\n", (cancel.left + cancel.right) / 2, (cancel.top + cancel.bottom) / 2);
        std::fflush(stdout);
        return 1;
    }
    if (message == WM_COMMAND && (wParam == IDOK || wParam == IDCANCEL))
    {
        char text[64];
        UiGetDlgItemText(window, 10, text, sizeof text);
        std::printf("typed=%s\n", text);
        UiEndDialog(window, intptr_t(wParam));
    }
    if (message == WM_APP + 1)
        UiEndDialog(window, std::this_thread::get_id() == g_dialogThread ? intptr_t(wParam) : 99);
    return 0;
}

intptr_t TimerProc(UiWindow window, uint32_t message, uintptr_t wParam, intptr_t)
{
    if (message == WM_INITDIALOG)
    {
        UiSendDlgItemMessage(window, 16, PBM_SETRANGE, 0, intptr_t(UI_MAKEWPARAM(0, 3)));
        UiSetTimer(window, 1, 200);
        return 1;
    }
    if (message == WM_TIMER && wParam == 1)
    {
        UiSendDlgItemMessage(window, 16, PBM_SETPOS, uintptr_t(++g_ticks), 0);
        if (g_ticks == 3)
            UiEndDialog(window, 9);
    }
    return 0;
}

UiRect g_link{};

intptr_t LinkProc(UiWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    const int32_t x = int32_t(UI_LOWORD(lParam)), y = int32_t(UI_HIWORD(lParam));
    if (message == WM_PAINT)
    {
        const char* text = "https://www.example.com";
        int32_t cx = 0, cy = 0;
        UiMeasureText(window, text, &cx, &cy);
        g_link = {60, 30, 60 + cx, 30 + cy};
        UiBeginPaint(window);
        UiPaintIcon(window, 15, 15, 32, UI_ICON_QUESTION);
        UiPaintText(window, 60, 12, "More at", 0, 0x000000);
        UiPaintText(window, 60, 30, text, 0, 0xCC6600);
        UiEndPaint(window);
        UiRect outer;
        UiGetWindowRect(window, &outer);
        std::printf("link %d %d\n", outer.left + (g_link.left + g_link.right) / 2,
                    outer.top + (g_link.top + g_link.bottom) / 2);
        std::fflush(stdout);
    }
    if (message == WM_SETCURSOR)
        return 1;
    if (message == WM_LBUTTONDOWN && x >= g_link.left && x <= g_link.right && y >= g_link.top &&
        y <= g_link.bottom)
        UiEndDialog(window, 3);
    if (message == WM_COMMAND && UI_LOWORD(wParam) == IDCANCEL)
        UiEndDialog(window, IDCANCEL);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const char* mode = argc > 1 ? argv[1] : "";
    if (!UiDialogsAvailable())
    {
        std::fprintf(stderr, "no dialog backend\n");
        return 100;
    }
    std::printf("backend %s\n", UiDialogBackendName());
    std::fflush(stdout);
    g_dialogThread = std::this_thread::get_id();
    if (std::strcmp(mode, "entry") == 0)
        return int(UiDialogBoxParam(&kModule, 300, 0, EntryProc, 0));
    if (std::strcmp(mode, "timer") == 0)
        return int(UiDialogBoxParam(&kModule, 301, 0, TimerProc, 0));
    if (std::strcmp(mode, "post") == 0)
    {
        std::thread poster(
            []
            {
                UiWindow window = 0;
                while (!(window = UiFindWindow("#32770", "UVN Entry Test")))
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                UiPostMessage(window, WM_APP + 1, 5, 0);
            });
        const int code = int(UiDialogBoxParam(&kModule, 300, 0, EntryProc, 0));
        poster.join();
        return code;
    }
    if (std::strcmp(mode, "link") == 0)
        return int(UiDialogBoxParam(&kModule, 302, 0, LinkProc, 0));
    if (std::strcmp(mode, "question") == 0)
        return UiMessageBox(0, "Do you want to continue?\n\nhttps://www.example.com/help", "Question - UVN",
                            MB_YESNO | MB_ICONQUESTION);
    std::fprintf(stderr, "usage: %s entry|timer|post|question|link\n", argv[0]);
    return 101;
}
