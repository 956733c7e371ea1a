// Dialogs as the system's native dialogs use them.  Stands in for the Win32
// dialog manager: dialog templates by resource id (DialogBoxParam,
// CreateDialogParam, EndDialog, DestroyWindow), the controls a template
// names and the item calls on them (GetDlgItem, SetDlgItemText,
// GetDlgItemText, EnableWindow, ShowWindow, CheckDlgButton,
// SendDlgItemMessage), one message queue per thread (SendMessage,
// PostMessage from any thread, GetMessage, DispatchMessage,
// PostQuitMessage), timers (SetTimer, KillTimer), window placement in
// pixels and dialog units, and the system message box (MessageBox).
// Windows by title are in Ui.h (UiFindWindow).
//
// The dialog logic of the callers runs here unchanged: a dialog procedure
// gets the Windows message numbers below with their wParam and lParam.
// What the person sees comes from a backend:
//   - headless: nothing is drawn; a test scripts what the person does
//     (UiDialogScript.h);
//   - GTK 3: a real window made from the same template, from the shared
//     object uvngtk.so that is loaded by name at the first dialog when a
//     display is present (DISPLAY or WAYLAND_DISPLAY); no deliverable links
//     GTK itself.
// Without either, no dialog can be shown: UiDialogBoxParam returns -1,
// UiCreateDialogParam 0 and UiMessageBox 0, and UiDialogsAvailable() says
// so beforehand.
//
// Texts are UTF-8.  All calls may be made from any thread; a dialog belongs
// to the thread that made it, and its procedure runs only on that thread.
#pragma once

#include "platform/Ui.h"

#include <cstddef>
#include <cstdint>

// ---- Messages (Windows numbers) ---------------------------------------------------------

#define WM_NULL 0x0000u
#define WM_DESTROY 0x0002u
#define WM_SIZE 0x0005u
#define WM_ACTIVATE 0x0006u
#define WM_ENABLE 0x000Au
#define WM_SETTEXT 0x000Cu
#define WM_GETTEXT 0x000Du
#define WM_GETTEXTLENGTH 0x000Eu
#define WM_PAINT 0x000Fu
#define WM_CLOSE 0x0010u
#define WM_QUIT 0x0012u
#define WM_SETCURSOR 0x0020u
#define WM_SETFONT 0x0030u
#define WM_GETFONT 0x0031u
#define WM_NOTIFY 0x004Eu
#define WM_GETICON 0x007Fu
#define WM_SETICON 0x0080u
#define WM_NCDESTROY 0x0082u
#define WM_INITDIALOG 0x0110u
#define WM_COMMAND 0x0111u
#define WM_TIMER 0x0113u
#define WM_CTLCOLORMSGBOX 0x0132u
#define WM_CTLCOLOREDIT 0x0133u
#define WM_CTLCOLORLISTBOX 0x0134u
#define WM_CTLCOLORBTN 0x0135u
#define WM_CTLCOLORDLG 0x0136u
#define WM_CTLCOLORSCROLLBAR 0x0137u
#define WM_CTLCOLORSTATIC 0x0138u
#define WM_MOUSEMOVE 0x0200u
#define WM_LBUTTONDOWN 0x0201u
#define WM_LBUTTONUP 0x0202u
#define WM_MOUSEHOVER 0x02A1u
#define WM_MOUSELEAVE 0x02A3u
#define WM_USER 0x0400u
#define WM_APP 0x8000u

// Control messages.
#define EM_LIMITTEXT 0x00C5u
#define EM_SETPASSWORDCHAR 0x00CCu
#define BM_GETCHECK 0x00F0u
#define BM_SETCHECK 0x00F1u
#define BM_CLICK 0x00F5u
#define CB_ADDSTRING 0x0143u
#define CB_DELETESTRING 0x0144u
#define CB_GETCOUNT 0x0146u
#define CB_GETCURSEL 0x0147u
#define CB_GETLBTEXT 0x0148u
#define CB_GETLBTEXTLEN 0x0149u
#define CB_RESETCONTENT 0x014Bu
#define CB_SETCURSEL 0x014Eu
#define CB_GETITEMDATA 0x0150u
#define CB_SETITEMDATA 0x0151u
#define LB_ADDSTRING 0x0180u
#define LB_DELETESTRING 0x0182u
#define LB_RESETCONTENT 0x0184u
#define LB_SETCURSEL 0x0186u
#define LB_GETCURSEL 0x0188u
#define LB_GETTEXT 0x0189u
#define LB_GETTEXTLEN 0x018Au
#define LB_GETCOUNT 0x018Bu
#define LB_GETITEMDATA 0x0199u
#define LB_SETITEMDATA 0x019Au
#define PBM_SETRANGE 0x0401u
#define PBM_SETPOS 0x0402u
#define PBM_GETPOS 0x0408u

// Notification codes in the high word of WM_COMMAND's wParam.
#define BN_CLICKED 0u
#define EN_CHANGE 0x0300u
#define LBN_SELCHANGE 1u
#define CBN_SELCHANGE 1u

#define UI_MAKEWPARAM(low, high) ((uintptr_t)(((uint32_t)(low)&0xFFFFu) | (((uint32_t)(high)&0xFFFFu) << 16)))
#define UI_LOWORD(value) ((uint32_t)((uintptr_t)(value)&0xFFFFu))
#define UI_HIWORD(value) ((uint32_t)(((uintptr_t)(value) >> 16) & 0xFFFFu))

// Results of the list messages; CB_ERR is the same value.
#define LB_ERR (-1)

// WM_SETICON and WM_GETICON: wParam; lParam is an icon group id of the own
// module's images (ResourceImages.h), the counterpart of an icon handle.
#define ICON_SMALL 0
#define ICON_BIG 1

// Button states.
#define BST_UNCHECKED 0
#define BST_CHECKED 1

// End codes and button ids.
#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7
#define IDHELP 9

// Show commands.
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOW 5

// Message box types: buttons (low 4 bits) and icon (bits 4-7).
#define MB_OK 0x00u
#define MB_OKCANCEL 0x01u
#define MB_ABORTRETRYIGNORE 0x02u
#define MB_YESNOCANCEL 0x03u
#define MB_YESNO 0x04u
#define MB_RETRYCANCEL 0x05u
#define MB_ICONHAND 0x10u
#define MB_ICONQUESTION 0x20u
#define MB_ICONEXCLAMATION 0x30u
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONINFORMATION 0x40u

// ---- Templates -----------------------------------------------------------------------------

enum class UiControlKind : uint8_t
{
    Button,        // push button
    DefaultButton, // the push button that Enter presses
    CheckBox,
    RadioButton,
    GroupBox,
    Static,    // text
    Edit,      // one line, or several with UI_CS_MULTILINE
    ListBox,   // single selection
    ComboBox,  // drop-down list (no typing)
    Progress,  // msctls_progress32
    Icon,      // static picture; the caller paints into it
    Separator, // etched line
};

// Control styles.
#define UI_CS_HIDDEN 0x0001u    // not visible at first
#define UI_CS_DISABLED 0x0002u  // disabled at first
#define UI_CS_PASSWORD 0x0004u  // edit: shows the password character
#define UI_CS_MULTILINE 0x0008u // edit: several lines
#define UI_CS_READONLY 0x0010u  // edit: cannot be typed into
#define UI_CS_SORT 0x0020u      // list and combo box: items sorted by text
#define UI_CS_GROUP 0x0040u     // radio button: starts a new group

// Dialog styles.
#define UI_DS_VISIBLE 0x0001u  // a modeless dialog shows at creation
#define UI_DS_DISABLED 0x0002u // takes no input
#define UI_DS_NOTITLE 0x0004u  // popup without title bar
#define UI_DS_TOPMOST 0x0008u  // stays above other windows

// One control: position and size in dialog units, initial text (a
// placeholder the dialog overwrites; '&' marks the mnemonic, "&&" is '&').
struct UiControlTemplate
{
    uint32_t id;
    UiControlKind kind;
    int16_t x, y, cx, cy;
    const char* text;
    uint32_t style;
};

// A dialog template: client size in dialog units, font (a Pango-style face
// and point size; empty: the system's dialog font).
struct UiDialogTemplate
{
    uint32_t id;
    const char* title;
    int16_t cx, cy;
    const char* fontFace;
    uint16_t fontPoints;
    uint32_t style;
    const UiControlTemplate* controls;
    size_t controlCount;
};

// The templates of a module: generated data compiled into it, the
// counterpart of its dialog resources.
struct UiTemplateTable
{
    const UiDialogTemplate* templates;
    size_t count;
};

// The template of that id in the table; null when there is none.
const UiDialogTemplate* UiFindDialogTemplate(const UiTemplateTable* module, uint32_t id);

// ---- Dialogs ---------------------------------------------------------------------------------

typedef intptr_t (*UiDialogProc)(UiWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam);

// True when a dialog can be shown now (a backend is there or can be
// loaded); the name of the backend: "headless", "gtk", or "" for none.
bool UiDialogsAvailable();
const char* UiDialogBackendName();

// A modal dialog: makes the window and its controls, disables the owner
// dialog (parent) until it ends, sends WM_INITDIALOG with param, shows it
// and runs this thread's messages until UiEndDialog;
// then sends WM_DESTROY and WM_NCDESTROY and removes the window.  The code
// given to UiEndDialog; -1 when the template is not in the table or no
// dialog can be shown.
intptr_t UiDialogBoxParam(const UiTemplateTable* module, uint32_t id, UiWindow parent, UiDialogProc proc,
                          intptr_t param);
// A modeless dialog, shown when its template says UI_DS_VISIBLE; it runs in
// the message loop of this thread (UiGetMessage/UiDispatchMessage) until
// UiDestroyWindow.  0 on failure.
UiWindow UiCreateDialogParam(const UiTemplateTable* module, uint32_t id, UiWindow parent, UiDialogProc proc,
                             intptr_t param);
// Ends a modal dialog with the code once its procedure returns; false when
// window is not a dialog.
bool UiEndDialog(UiWindow dialog, intptr_t code);
// Destroys a dialog (WM_DESTROY, WM_NCDESTROY) on its own thread.
bool UiDestroyWindow(UiWindow dialog);
// The dialog's window or the control's dialog, and the template id of a
// dialog (0 when not a dialog).
bool UiIsDialog(UiWindow window);
uint32_t UiGetDialogTemplateId(UiWindow dialog);

// ---- Messages --------------------------------------------------------------------------------

struct UiMsg
{
    UiWindow window;
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
};

// Delivers the message now: to a dialog's procedure or to a control, on the
// window's thread (a call from another thread waits for it).  0 for an
// unknown window.
intptr_t UiSendMessage(UiWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam);
// Queues the message for the window's thread; false for an unknown window.
bool UiPostMessage(UiWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam);
// Ends this thread's message loop (UiGetMessage returns 0) with the code.
void UiPostQuitMessage(int code);
// The next message of this thread, waiting for one: 1, 0 for WM_QUIT
// (posted by UiPostQuitMessage or to a window; sent to a window, it
// reaches the dialog procedure as any message), -1
// when the loop cannot go on (no backend; a headless script stalled).
int UiGetMessage(UiMsg* message);
intptr_t UiDispatchMessage(const UiMsg* message);

// ---- Items and windows --------------------------------------------------------------------

UiWindow UiGetDlgItem(UiWindow dialog, uint32_t id);
uint32_t UiGetDlgCtrlID(UiWindow control);
UiWindow UiGetParent(UiWindow window);
bool UiSetDlgItemText(UiWindow dialog, uint32_t id, const char* text);
// The control's text cut to size (terminated); its length, 0 when unknown.
int UiGetDlgItemText(UiWindow dialog, uint32_t id, char* buffer, int size);
intptr_t UiSendDlgItemMessage(UiWindow dialog, uint32_t id, uint32_t message, uintptr_t wParam,
                              intptr_t lParam);
// The text of item index of a list or combo box cut to size (terminated);
// its length, -1 when there is no such item.
int UiGetListItemText(UiWindow dialog, uint32_t id, int index, char* buffer, int size);
bool UiCheckDlgButton(UiWindow dialog, uint32_t id, int state);
int UiIsDlgButtonChecked(UiWindow dialog, uint32_t id);
// Window text of a dialog (its title) or control; read it with
// UiGetWindowText (Ui.h).
bool UiSetWindowText(UiWindow window, const char* text);
// Enables or disables; true when it was disabled before.
bool UiEnableWindow(UiWindow window, bool enable);
bool UiIsWindowEnabled(UiWindow window);
// Shows or hides; true when it was visible before.
bool UiShowWindow(UiWindow window, int command);
bool UiIsWindowVisible(UiWindow window);
// Brings a dialog to the front of the screen; false when not a dialog.
bool UiSetForegroundWindow(UiWindow window);
// Keeps a dialog above other windows, or no longer (SetWindowPos with
// HWND_TOPMOST or HWND_NOTOPMOST); false when not a dialog.
bool UiSetWindowTopmost(UiWindow window, bool topmost);
bool UiIsWindowTopmost(UiWindow window);

// ---- Placement --------------------------------------------------------------------------------

struct UiRect
{
    int32_t left, top, right, bottom;
};

// A dialog's outer rectangle in screen pixels, or a control's in screen
// pixels; false for an unknown window.
bool UiGetWindowRect(UiWindow window, UiRect* rect);
// The client area: {0, 0, width, height}.
bool UiGetClientRect(UiWindow window, UiRect* rect);
// Moves (and with size, resizes) a dialog in screen pixels or a control in
// its dialog's client pixels.
bool UiMoveWindow(UiWindow window, int32_t x, int32_t y, int32_t width, int32_t height);
// Turns a point in screen pixels into the dialog's client pixels.
bool UiScreenToClient(UiWindow dialog, int32_t* x, int32_t* y);
// Converts a rectangle in dialog units to pixels of the dialog's font.
bool UiMapDialogRect(UiWindow dialog, UiRect* rect);
// Width and height in pixels of one line of text in the dialog's font;
// false when window is not a dialog or control.
bool UiMeasureText(UiWindow window, const char* text, int32_t* cx, int32_t* cy);
// Size of the screen in pixels.
void UiGetScreenSize(int32_t* width, int32_t* height);

// ---- Timers -------------------------------------------------------------------------------------

// Starts (or restarts) timer id of the window: WM_TIMER with wParam = id
// every interval milliseconds; the id, 0 on failure.
uintptr_t UiSetTimer(UiWindow window, uintptr_t id, uint32_t interval);
bool UiKillTimer(UiWindow window, uintptr_t id);

// ---- Message box --------------------------------------------------------------------------------

// The system message box: caption, text and the buttons and icon of type
// (MB_*); runs this thread's messages while it is open.  The id of the
// button pressed (IDOK, IDYES ...), IDCANCEL when closed with its close
// box; 0 when it cannot be shown.
int UiMessageBox(UiWindow parent, const char* text, const char* caption, uint32_t type);
