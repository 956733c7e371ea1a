// The script of the headless dialog backend, for tests.  A test says in
// advance what the person does - type text into control N, press button N,
// pick item N of a list, close the window, let the virtual clock run - and
// the dialog thread performs each step, in order, whenever it has no message
// left to handle; so a step acts on the dialog as its procedure left it.
// The head step waits for a visible dialog of its template id on the thread
// that takes it (0: any visible dialog; the newest).  Timers run on a
// virtual clock that only the advance steps move, so a timer fires exactly
// as often as the script lets time pass.
//
// A step the person could not do (a hidden or disabled control, a control
// that is not there) is an error: it is recorded and dropped.  A dialog
// loop that has no step left and waits without a message for the stall
// time (10 s unless set) is stalled: the dialog ends with -1, UiGetMessage
// returns -1, and the error is recorded.
#pragma once

#include "platform/UiDialog.h"
#include "platform/UiPaint.h"

#include <cstdint>
#include <string>
#include <vector>

// Makes this process show its dialogs on the headless backend (false: the
// backend chosen by the environment again).  The environment can ask for
// it too: UVN_UI=headless.
void UiScriptUseHeadless(bool headless);

void UiScriptType(uint32_t dialogId, uint32_t controlId, const std::string& text);
void UiScriptPress(uint32_t dialogId, uint32_t controlId);
void UiScriptSelect(uint32_t dialogId, uint32_t controlId, int index);
void UiScriptClose(uint32_t dialogId);
void UiScriptAdvance(uint32_t dialogId, uint32_t milliseconds);
// The mouse at client point (x, y): WM_MOUSEMOVE, WM_LBUTTONDOWN or
// WM_LBUTTONUP, each after WM_SETCURSOR; or WM_MOUSELEAVE.
void UiScriptMouse(uint32_t dialogId, uint32_t message, int32_t x, int32_t y);
// The answer (IDOK, IDYES ...) of the next message box; a box without one
// is an error and gives 0.
void UiScriptMessageBoxAnswer(int code);

// The steps and answers not used yet.
size_t UiScriptPendingSteps();
// The errors so far, in order.
std::vector<std::string> UiScriptErrors();
// The virtual clock in milliseconds.
uint64_t UiScriptClock();

// A dialog as it was when it was first shown (after WM_INITDIALOG).
struct UiShownControl
{
    uint32_t id;
    UiControlKind kind;
    std::string text;
    bool visible;
    bool enabled;
    int check;
};
struct UiShownDialog
{
    UiWindow window;
    uint32_t templateId;
    std::string title;
    std::vector<UiShownControl> controls;
};
std::vector<UiShownDialog> UiScriptShownDialogs();

struct UiShownMessageBox
{
    std::string text;
    std::string caption;
    uint32_t type;
    int answer;
};
std::vector<UiShownMessageBox> UiScriptShownMessageBoxes();

void UiScriptSetStallTime(uint32_t milliseconds);

// Forgets steps, answers, errors, records and timers; the clock goes to 0
// and the stall time to 10 s.
void UiScriptReset();

// The fixed metric of the headless backend: every character is this wide,
// every line this high (also the dialog-unit base), on a screen of this
// size.
#define UI_HEADLESS_CHAR_WIDTH 6
#define UI_HEADLESS_CHAR_HEIGHT 13
#define UI_HEADLESS_SCREEN_WIDTH 1024
#define UI_HEADLESS_SCREEN_HEIGHT 768
