// The headless dialog backend: nothing is drawn; what the person does comes
// from the test's script (UiDialogScript.h), timers run on a virtual clock,
// and what was shown is recorded for the test to read.
#include "platform/UiDialogScript.h"
#include "platform/UiDialogState.h"
#include "platform/UiWindowTable.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace
{

// Plays a queue of scripted steps against dialogs as if a person sat at the desktop, and records
// what they showed. The UiScript functions append steps and message box answers; UiHeadlessStep
// takes the front step, finds its dialog and turns the step into calls on the host or, for an
// advance, into timer ticks. Script and dialog threads meet in one Headless object guarded by its
// lock; where the manager's lock is held as well, that one is taken first. Steps keep their order
// across dialogs, so a front step whose dialog is not up holds back those behind it.
enum class StepKind
{
    Type,
    Press,
    Select,
    Close,
    Advance,
    Mouse,
};

// One scripted action. The UiScript functions fill the first six fields by position, so their
// order matters; fields a kind does not use are left empty or 0.
struct Step
{
    StepKind kind;
    uint32_t dialogId;
    uint32_t controlId;
    std::string text;
    int index;
    uint32_t milliseconds;
    int32_t x = 0, y = 0; // a mouse step's point; its message is in controlId
    // Kept in the queued step, since one advance can span several UiHeadlessStep calls.
    bool started = false;
    uint64_t until = 0; // an advance step's end on the clock, once started
};

// A running timer, identified by window and id together. The entry stays in the list and is moved
// forward at each tick.
struct Timer
{
    UiWindow window;
    uintptr_t id;
    uint32_t interval;
    uint64_t due;
};

// The queues, records, timers and clock are used under the lock, since the test and the dialog
// threads both reach them.
struct Headless
{
    std::mutex lock;
    const UiBackendHost* host = nullptr;
    std::deque<Step> steps;
    // Codes for the coming message boxes, used in the order the boxes appear and independent of
    // the steps.
    std::deque<int> answers;
    std::vector<std::string> errors;
    std::vector<UiShownDialog> shown;
    std::vector<UiShownMessageBox> boxes;
    std::vector<Timer> timers;
    // Virtual milliseconds: Tick moves it forward, UiScriptReset sets it back to 0.
    uint64_t clock = 0;
};

Headless& State()
{
    static Headless* state = new Headless; // dialog threads may outlive statics
    return *state;
}

// Takes the script's lock itself, so a caller must not hold it: std::mutex is not recursive.
void Error(const std::string& text)
{
    Headless& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    state.errors.push_back(text);
}

void AddStep(Step step)
{
    Headless& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    state.steps.push_back(std::move(step));
}

// The newest visible dialog of this thread with that template id (0: any).
UiWindow TargetDialog(uint32_t templateId)
{
    UiManager& manager = UiManagerState();
    std::lock_guard<std::mutex> hold(manager.lock);
    UiWindow target = 0;
    // A step acts only in the thread that owns the dialog. Among nested dialogs the highest handle
    // wins: with 3 and 7 both visible and template id 0, the target is 7.
    for (const auto& [handle, dialog] : manager.dialogs)
        if (dialog->owner == std::this_thread::get_id() && dialog->visible && !dialog->ended &&
            (templateId == 0 || dialog->source->id == templateId))
            target = std::max(target, handle);
    return target;
}

// Checks that the person can reach the control: there, visible, enabled.
UiWindow Reachable(UiWindow dialog, const Step& step, UiControlKind* kind, uint32_t* style)
{
    // The kind and style are written only on success, so a caller must test the returned handle
    // before using them.
    UiManager& manager = UiManagerState();
    std::lock_guard<std::mutex> hold(manager.lock);
    UiDialogState* state = manager.DialogOf(dialog);
    UiControlState* control = state ? state->ControlById(step.controlId) : nullptr;
    std::string problem;
    if (!control)
        problem = "is not there";
    else if (!control->visible)
        problem = "is hidden";
    else if (!control->enabled || !state->enabled)
        problem = "is disabled";
    if (!problem.empty())
    {
        const std::string where = state ? " of dialog " + std::to_string(state->source->id) : std::string();
        // Not Error(): the manager's lock is held, and the script's lock
        // is always taken after it.
        Headless& script = State();
        std::lock_guard<std::mutex> holdScript(script.lock);
        script.errors.push_back("control " + std::to_string(step.controlId) + where + " " + problem);
        // UiHeadlessStep has already removed the step, so it is not tried again and the error is
        // its only trace.
        return 0;
    }
    *kind = control->kind;
    *style = control->style;
    return control->handle;
}

// The radio buttons of the group that holds the control, but the control.
std::vector<UiWindow> GroupMates(UiWindow dialog, uint32_t controlId)
{
    UiManager& manager = UiManagerState();
    std::lock_guard<std::mutex> hold(manager.lock);
    UiDialogState* state = manager.DialogOf(dialog);
    std::vector<const UiControlState*> group;
    bool found = false;
    for (const UiControlState& c : state->controls)
    {
        // A group starts at a radio button with UI_CS_GROUP and ends at the next such button or at
        // another kind of control. With radio buttons 10 (group), 11, 12 (group), 13 and control
        // 11, the list holds 10 and 11 when 12 ends the loop, so the only mate is 10.
        if (c.kind != UiControlKind::RadioButton || (c.style & UI_CS_GROUP))
        {
            if (found)
                break;
            group.clear();
        }
        if (c.kind == UiControlKind::RadioButton)
            group.push_back(&c);
        found = found || c.id == controlId;
    }
    // Handles go out instead of pointers, since the control list may change once the lock is
    // released.
    std::vector<UiWindow> mates;
    for (const UiControlState* c : group)
        if (c->id != controlId)
            mates.push_back(c->handle);
    return mates;
}

void Press(UiWindow dialog, const Step& step)
{
    UiControlKind kind;
    uint32_t style;
    const UiWindow control = Reachable(dialog, step, &kind, &style);
    if (!control)
        return;
    const UiBackendHost* host = UiDialogHost();
    switch (kind)
    {
    case UiControlKind::CheckBox:
        // A press toggles: a check state other than 0 becomes unchecked, 0 becomes checked.
        host->checkChanged(control, UiSendMessage(control, BM_GETCHECK, 0, 0) ? BST_UNCHECKED : BST_CHECKED);
        break;
    case UiControlKind::RadioButton:
        // The mates are cleared first, so that no other button of the group is still set when the
        // host hears of the new check.
        for (UiWindow mate : GroupMates(dialog, step.controlId))
            UiSendMessage(mate, BM_SETCHECK, BST_UNCHECKED, 0);
        host->checkChanged(control, BST_CHECKED);
        break;
    case UiControlKind::Button:
    case UiControlKind::DefaultButton:
        // The click is posted as a button's WM_COMMAND to its dialog, with the control id and
        // BN_CLICKED in wParam and the control's handle in lParam.
        host->post(dialog, WM_COMMAND, UI_MAKEWPARAM(step.controlId, BN_CLICKED), intptr_t(control));
        break;
    default:
        Error("control " + std::to_string(step.controlId) + " is no button");
    }
}

void Act(UiWindow dialog, const Step& step)
{
    const UiBackendHost* host = UiDialogHost();
    UiControlKind kind;
    uint32_t style;
    switch (step.kind)
    {
    case StepKind::Press:
        Press(dialog, step);
        break;
    case StepKind::Type:
        if (UiWindow control = Reachable(dialog, step, &kind, &style))
        {
            // Only an edit field that is not read-only takes text; the whole string is handed over
            // in one call, not key by key.
            if (kind != UiControlKind::Edit || (style & UI_CS_READONLY))
                Error("control " + std::to_string(step.controlId) + " takes no typing");
            else
                host->textChanged(control, step.text.c_str());
        }
        break;
    case StepKind::Select:
        if (UiWindow control = Reachable(dialog, step, &kind, &style))
        {
            // Combo boxes and list boxes are counted with different messages. With 3 items the
            // indices 0 to 2 pass; -1 is refused, so a script cannot clear a selection this way.
            if (step.index < 0 ||
                step.index >=
                    int(UiSendMessage(control, kind == UiControlKind::ComboBox ? CB_GETCOUNT : LB_GETCOUNT, 0,
                                      0)))
                Error("control " + std::to_string(step.controlId) + " has no item " +
                      std::to_string(step.index));
            else
                host->selectionChanged(control, step.index);
        }
        break;
    case StepKind::Close:
        // Goes to the dialog itself, so no control has to be reachable.
        host->post(dialog, WM_CLOSE, 0, 0);
        break;
    case StepKind::Mouse:
        // As the system does: the cursor is asked for before each move or
        // click; leaving sends only WM_MOUSELEAVE.
        if (step.controlId != WM_MOUSELEAVE)
            host->post(dialog, WM_SETCURSOR, dialog, intptr_t(HTCLIENT | (step.controlId << 16)));
        // The point is packed with x in the low word and y in the high word: (5, 2) gives
        // 0x00020005.
        host->post(dialog, step.controlId, 0,
                   step.controlId == WM_MOUSELEAVE ? 0 : intptr_t(UI_MAKEWPARAM(step.x, step.y)));
        break;
    // UiHeadlessStep handles an advance itself and does not pass it on to here.
    case StepKind::Advance:
        break;
    }
}

// One tick of an advance step: the next timer due before its end fires;
// false when none is left (the clock then stands at the end).
bool Tick(Headless& state, Step& step, UiWindow& window, uintptr_t& id)
{
    // The end is fixed on the first call; computing it again at each tick would push it back by
    // the time already run.
    if (!step.started)
    {
        step.started = true;
        step.until = state.clock + step.milliseconds;
    }
    Timer* next = nullptr;
    // Timers of all windows compete. The earliest due wins, and on a tie the strict comparison
    // keeps the one started first.
    for (Timer& timer : state.timers)
        if (timer.due <= step.until && (!next || timer.due < next->due))
            next = &timer;
    if (!next)
    {
        state.clock = step.until;
        return false;
    }
    // From clock 0, an advance of 250 with a 100 ms timer ticks at 100 and moves the due time to
    // 200. The second call takes that tick and moves the due time to 300; nothing more is due by
    // 250, so the clock goes to 250 and the step is removed.
    state.clock = next->due;
    next->due += next->interval;
    window = next->window;
    id = next->id;
    // The step ends with its last tick, so that a dialog this tick ends
    // leaves no step behind.
    if (std::none_of(state.timers.begin(), state.timers.end(),
                     [&](const Timer& timer) { return timer.due <= step.until; }))
    {
        state.clock = step.until;
        // The step parameter must be the front element of this queue, and the reference is dead
        // after this line.
        state.steps.pop_front();
    }
    return true;
}

// ---- The backend's operations ----------------------------------------------------------

void Metrics(const char*, uint32_t, int32_t* width, int32_t* height)
{
    *width = UI_HEADLESS_CHAR_WIDTH;
    *height = UI_HEADLESS_CHAR_HEIGHT;
}

// Every character (not byte) has the same width, whatever the font.
void TextExtent(const UiFontSpec*, const char* text, int32_t* cx, int32_t* cy)
{
    int32_t characters = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character and add nothing, so C3 A9 counts as
    // one character.
    for (const char* at = text; *at; ++at)
        characters += (static_cast<unsigned char>(*at) & 0xC0) != 0x80;
    *cx = characters * UI_HEADLESS_CHAR_WIDTH;
    *cy = UI_HEADLESS_CHAR_HEIGHT;
}

void Screen(int32_t* width, int32_t* height)
{
    *width = UI_HEADLESS_SCREEN_WIDTH;
    *height = UI_HEADLESS_SCREEN_HEIGHT;
}

// No native window stands behind a dialog here, so creation cannot fail.
bool CreateDialog(const UiBackendDialog*)
{
    return true;
}

// Drops the dialog's timers, so that a later advance does not fire one for a window that is gone.
// Its entry among the shown dialogs stays for the test.
void DestroyDialog(UiWindow dialog)
{
    Headless& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    std::erase_if(state.timers, [&](const Timer& t) { return t.window == dialog; });
}

// Records a dialog the first time it becomes visible.
void SetVisible(UiWindow window, bool visible)
{
    if (!visible || !UiIsDialog(window))
        return;
    UiShownDialog shown{window, UiGetDialogTemplateId(window), std::string(), {}};
    UiWindowTableGetText(window, shown.title);
    {
        UiManager& manager = UiManagerState();
        std::lock_guard<std::mutex> hold(manager.lock);
        // Looked up again under the lock, since the dialog may have gone after the check above.
        UiDialogState* dialog = manager.DialogOf(window);
        if (!dialog)
            return;
        // Copies the controls as they are at this moment; later changes do not reach the record.
        for (const UiControlState& c : dialog->controls)
        {
            UiShownControl control{c.id, c.kind, std::string(), c.visible, c.enabled, c.check};
            UiWindowTableGetText(c.handle, control.text);
            shown.controls.push_back(control);
        }
    }
    Headless& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    // A dialog hidden and shown again keeps its first record, and the snapshot just made is
    // dropped.
    for (const UiShownDialog& earlier : state.shown)
        if (earlier.window == window)
            return;
    state.shown.push_back(std::move(shown));
}

// These operations have no screen to change. For painting and the cursor, UiEndPaint and
// UiSetCursor store the new state before they call the backend, so a test can read it without help
// from here.
void Nothing(UiWindow, bool) {}
void NothingText(UiWindow, const char*) {}
void NothingCheck(UiWindow, int) {}
void NothingPosition(UiWindow, int32_t, int32_t, int32_t, int32_t) {}
void NothingProgress(UiWindow, int32_t, int32_t, int32_t) {}
void NothingItems(UiWindow, const char* const*, size_t, int) {}
void NothingPassword(UiWindow, char) {}
void NothingRaise(UiWindow) {}
void NothingTopmost(UiWindow, bool) {}
void NothingFont(UiWindow, const UiFontSpec*) {}
void NothingPaint(UiWindow, const UiBackendPaintOp*, size_t) {}
void NothingCursor(UiWindow, uint32_t) {}
void NothingIcon(UiWindow, bool, const uint32_t*, int32_t) {}

void StartTimer(UiWindow window, uintptr_t id, uint32_t interval)
{
    Headless& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    // The first tick is a full interval away: started at clock 200 with interval 50, it is due at
    // 250. Nothing fires until an advance step moves the clock.
    state.timers.push_back({window, id, interval, state.clock + interval});
}

void StopTimer(UiWindow window, uintptr_t id)
{
    Headless& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    // Both must match, since two dialogs may use the same id.
    std::erase_if(state.timers, [&](const Timer& t) { return t.window == window && t.id == id; });
}

// Answers before it returns, from the front of the answer queue. An empty queue gives 0 and an
// error; the box is recorded either way, with the answer it got.
bool MessageBox(uintptr_t token, UiWindow, const char* text, const char* caption, uint32_t type)
{
    Headless& state = State();
    int answer = 0;
    {
        std::lock_guard<std::mutex> hold(state.lock);
        if (state.answers.empty())
            state.errors.push_back(std::string("message box without an answer: ") + text);
        else
        {
            answer = state.answers.front();
            state.answers.pop_front();
        }
        state.boxes.push_back({text, caption, type, answer});
    }
    // Called with the lock released, so that backend operations reached from the host can take it.
    UiDialogHost()->messageBoxAnswered(token, answer);
    return true;
}

} // namespace

// The wall of the headless backend (UiWall.cpp).
bool UiHeadlessCaptureScreen(uint32_t** pixels, int32_t* width, int32_t* height);
uintptr_t UiHeadlessWallOpen(const uint32_t* pixels, int32_t width, int32_t height);
bool UiHeadlessWallGrab(uintptr_t wall);
void UiHeadlessWallClose(uintptr_t wall);

namespace
{

// The table through which dialog code reaches this backend. C++ requires the named entries in the
// order UiBackend declares them.
const UiBackend kHeadless = {.version = UI_BACKEND_VERSION,
                             .name = "headless",
                             .metrics = Metrics,
                             .textExtent = TextExtent,
                             .screen = Screen,
                             .createDialog = CreateDialog,
                             .destroyDialog = DestroyDialog,
                             .setText = NothingText,
                             .setVisible = SetVisible,
                             .setEnabled = Nothing,
                             .setCheck = NothingCheck,
                             .setPosition = NothingPosition,
                             .setProgress = NothingProgress,
                             .setItems = NothingItems,
                             .setPasswordChar = NothingPassword,
                             .raise = NothingRaise,
                             .setTopmost = NothingTopmost,
                             .startTimer = StartTimer,
                             .stopTimer = StopTimer,
                             .setFont = NothingFont,
                             .paint = NothingPaint,
                             .setCursor = NothingCursor,
                             .setIcon = NothingIcon,
                             .messageBox = MessageBox,
                             .chooser = nullptr,
                             .captureScreen = UiHeadlessCaptureScreen,
                             .wallOpen = UiHeadlessWallOpen,
                             .wallGrab = UiHeadlessWallGrab,
                             .wallClose = UiHeadlessWallClose};

} // namespace

const UiBackend* UiHeadlessBackend(const UiBackendHost* host)
{
    State().host = host;
    return &kHeadless;
}

namespace
{
// Atomic because it is used without the script's lock, and a test may set it while a dialog thread
// reads it.
std::atomic<uint32_t> g_stallTime{10000};
}

uint32_t UiHeadlessStallTime()
{
    return g_stallTime;
}

void UiScriptSetStallTime(uint32_t milliseconds)
{
    g_stallTime = milliseconds;
}

// Only records the error; what becomes of the loop is up to the caller.
void UiHeadlessStalled()
{
    Error("a dialog loop stalled: no step and no message for " + std::to_string(g_stallTime) + " ms");
}

// Runs one step, or one tick of an advance, and tells whether it did. False means that no step is
// queued or that the front step's dialog is not a visible one of this thread; the step then stays
// queued for a later call.
bool UiHeadlessStep()
{
    Headless& state = State();
    Step step;
    UiWindow dialog = 0;
    {
        std::lock_guard<std::mutex> hold(state.lock);
        if (state.steps.empty())
            return false;
        // A copy, so that the lock can be released before TargetDialog takes the manager's.
        // Holding it there would reverse the order used in Reachable and could deadlock.
        step = state.steps.front();
    }
    dialog = TargetDialog(step.dialogId);
    if (!dialog)
        return false;
    if (step.kind == StepKind::Advance)
    {
        UiWindow window = 0;
        uintptr_t id = 0;
        bool fired;
        {
            std::lock_guard<std::mutex> hold(state.lock);
            // Works on the queued step, not on the copy, because its start mark and end must last
            // until the next call.
            fired = Tick(state, state.steps.front(), window, id);
            // After a tick that fired, Tick has already removed the step if it was finished;
            // popping here as well would lose the one behind it.
            if (!fired)
                state.steps.pop_front();
        }
        // Called with the lock released, since a timer handler may start or stop timers, which
        // takes it.
        if (fired)
            UiDialogHost()->timerDue(window, id);
        return true;
    }
    {
        std::lock_guard<std::mutex> hold(state.lock);
        // Removed before it acts, so that a nested call of UiHeadlessStep does not run the same
        // step twice.
        state.steps.pop_front();
    }
    Act(dialog, step);
    return true;
}

// ---- Script --------------------------------------------------------------------------------

void UiScriptUseHeadless(bool headless)
{
    UiManager& manager = UiManagerState();
    std::lock_guard<std::mutex> hold(manager.lock);
    manager.headlessForced = headless;
    // Going back also forgets the backend chosen so far, so that the forced choice does not
    // linger.
    if (!headless)
    {
        manager.backend = nullptr;
        manager.backendChosen = false;
    }
}

void UiScriptType(uint32_t dialogId, uint32_t controlId, const std::string& text)
{
    AddStep({StepKind::Type, dialogId, controlId, text, 0, 0});
}

void UiScriptPress(uint32_t dialogId, uint32_t controlId)
{
    AddStep({StepKind::Press, dialogId, controlId, std::string(), 0, 0});
}

void UiScriptSelect(uint32_t dialogId, uint32_t controlId, int index)
{
    AddStep({StepKind::Select, dialogId, controlId, std::string(), index, 0});
}

void UiScriptClose(uint32_t dialogId)
{
    AddStep({StepKind::Close, dialogId, 0, std::string(), 0, 0});
}

void UiScriptAdvance(uint32_t dialogId, uint32_t milliseconds)
{
    AddStep({StepKind::Advance, dialogId, 0, std::string(), 0, milliseconds});
}

void UiScriptMouse(uint32_t dialogId, uint32_t message, int32_t x, int32_t y)
{
    // The message travels in the control id's place, where Act reads it for this kind.
    Step step{StepKind::Mouse, dialogId, message, std::string(), 0, 0};
    step.x = x;
    step.y = y;
    AddStep(std::move(step));
}

void UiScriptMessageBoxAnswer(int code)
{
    Headless& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    state.answers.push_back(code);
}

size_t UiScriptPendingSteps()
{
    Headless& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    // Both queues count, so a test that expects 0 also notices unused message box answers. An
    // advance counts as one until it ends.
    return state.steps.size() + state.answers.size();
}

std::vector<std::string> UiScriptErrors()
{
    Headless& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    // A copy made under the lock, since a dialog thread may add to the list while the test reads.
    return state.errors;
}

uint64_t UiScriptClock()
{
    Headless& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    return state.clock;
}

std::vector<UiShownDialog> UiScriptShownDialogs()
{
    Headless& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    // Ordered by first showing, with one entry for each dialog window.
    return state.shown;
}

std::vector<UiShownMessageBox> UiScriptShownMessageBoxes()
{
    Headless& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    return state.boxes;
}

void UiScriptReset()
{
    Headless& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    state.steps.clear();
    state.answers.clear();
    state.errors.clear();
    state.shown.clear();
    state.boxes.clear();
    // Timers of dialogs still open go too, and no longer tick afterwards.
    state.timers.clear();
    state.clock = 0;
    // Lives outside the Headless object, so it is set back separately, to the value it starts
    // with.
    g_stallTime = 10000;
}
