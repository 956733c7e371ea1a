// The controls of a dialog: the messages a control answers (texts, check
// state, password character, progress, list items), the item calls over
// them, visibility, enabling, placement and timers.
#include "platform/UiDialog.h"
#include "platform/UiDialogState.h"
#include "platform/UiPaint.h"
#include "platform/UiWindowTable.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <strings.h>

namespace
{

// Keeps the dialog manager's record of each control and the backend's view of it in step. The item
// calls find a control under the manager lock, let go of it, and send a message, which
// UiSendMessage has run on the thread owning the window. UiControlMessage then changes the record
// under the lock and queues the matching backend call in a UiDeferred list, to run once the lock
// is free. The flag, placement and timer functions skip the message: they change the record under
// the lock themselves, copy the backend pointer, and call the backend after the locked block ends.
bool IsList(const UiControlState& c)
{
    return c.kind == UiControlKind::ListBox || c.kind == UiControlKind::ComboBox;
}

bool IsCheckable(const UiControlState& c)
{
    return c.kind == UiControlKind::CheckBox || c.kind == UiControlKind::RadioButton;
}

// The list messages of list and combo boxes, which differ only in number.
intptr_t ListMessage(UiControlState& c, uint32_t message, uintptr_t wParam, intptr_t lParam,
                     UiDeferred& deferred)
{
    const bool combo = c.kind == UiControlKind::ComboBox;
    const uint32_t m = combo ? message : message;
    // Takes both numbers of an operation and compares the message with the one that fits this
    // control's kind, so each branch below serves both kinds.
    const auto is = [&](uint32_t listMessage, uint32_t comboMessage)
    { return m == (combo ? comboMessage : listMessage); };
    const size_t count = c.items.size();
    // wParam is unsigned, so an index of -1 arrives as a huge number and fails this one test; no
    // separate check for negatives is needed.
    const bool valid = wParam < count;
    if (is(LB_ADDSTRING, CB_ADDSTRING))
    {
        const std::string text = lParam ? reinterpret_cast<const char*>(lParam) : "";
        size_t at = count;
        // A sorted list gets the new text behind entries that compare equal without regard to
        // case: adding "bear" to "apple", "Bear" gives index 2. The binary search relies on the
        // items already being in that order. Without the style the item goes to the end.
        if (c.style & UI_CS_SORT)
            at = size_t(std::upper_bound(c.items.begin(), c.items.end(), text,
                                         [](const std::string& t, const UiListItem& item)
                                         { return strcasecmp(t.c_str(), item.text.c_str()) < 0; }) -
                        c.items.begin());
        c.items.insert(c.items.begin() + long(at), UiListItem{text, 0});
        // The selection follows its item, not its index: with item 1 selected, an insert at 1
        // moves the selection to 2. With no selection (-1) the test fails, as at is never
        // negative.
        if (c.selected >= int(at))
            ++c.selected;
        UiDeferItems(c, deferred);
        return intptr_t(at);
    }
    if (is(LB_DELETESTRING, CB_DELETESTRING))
    {
        // The items left, LB_ERR for an index out of range.  Deleting the
        // selected item leaves no selection; one behind it moves up.
        if (!valid)
            return LB_ERR;
        c.items.erase(c.items.begin() + long(wParam));
        if (c.selected == int(wParam))
            c.selected = -1;
        else if (c.selected > int(wParam))
            --c.selected;
        UiDeferItems(c, deferred);
        return intptr_t(c.items.size());
    }
    if (is(LB_RESETCONTENT, CB_RESETCONTENT))
    {
        c.items.clear();
        c.selected = -1;
        UiDeferItems(c, deferred);
        return 0;
    }
    if (is(LB_GETCOUNT, CB_GETCOUNT))
        return intptr_t(count);
    if (is(LB_GETCURSEL, CB_GETCURSEL))
        return c.selected;
    if (is(LB_SETCURSEL, CB_SETCURSEL))
    {
        // -1 clears the selection; an index out of range clears it and
        // reports LB_ERR.
        c.selected = valid ? int(wParam) : -1;
        UiDeferItems(c, deferred);
        return valid || intptr_t(wParam) == -1 ? c.selected : LB_ERR;
    }
    if (is(LB_GETITEMDATA, CB_GETITEMDATA))
        return valid ? c.items[wParam].data : LB_ERR;
    // The data stays in the record and is not among what UiDeferItems hands to the backend, so no
    // update is queued.
    if (is(LB_SETITEMDATA, CB_SETITEMDATA))
    {
        if (!valid)
            return LB_ERR;
        c.items[wParam].data = lParam;
        return 0;
    }
    // The length is in bytes without the terminating zero, so a caller sizing a buffer adds one.
    if (is(LB_GETTEXTLEN, CB_GETLBTEXTLEN))
        return valid ? intptr_t(c.items[wParam].text.size()) : LB_ERR;
    return 0;
}

} // namespace

// Takes a full snapshot of the list, because the queued call runs after the lock is released, when
// the control may have changed again. Each change sends the whole list and selection, not a
// difference.
void UiDeferItems(const UiControlState& c, UiDeferred& deferred)
{
    const UiBackend* backend = UiManagerState().backend;
    std::vector<std::string> texts;
    for (const UiListItem& item : c.items)
        texts.push_back(item.text);
    const UiWindow window = c.handle;
    const int selected = c.selected;
    deferred.push_back(
        [=]
        {
            // The pointers are gathered only when the call runs, from the strings this closure
            // owns. Taken earlier, they would point into the local vector, which is gone by then.
            std::vector<const char*> pointers;
            for (const std::string& t : texts)
                pointers.push_back(t.c_str());
            backend->setItems(window, pointers.data(), pointers.size(), selected);
        });
}

// Runs under the manager lock, so nothing here may call the backend or send a message directly;
// both belong after the lock is released. The closures therefore capture copies of plain values
// and never the control itself.
intptr_t UiControlMessage(UiDialogState&, UiControlState& c, uint32_t message, uintptr_t wParam,
                          intptr_t lParam, UiDeferred& deferred)
{
    const UiBackend* backend = UiManagerState().backend;
    const UiWindow window = c.handle;
    switch (message)
    {
    case WM_SETTEXT:
    {
        // A null pointer counts as empty text. The text is copied because the caller's buffer need
        // not outlive the message, while the queued call runs later.
        const std::string text = lParam ? reinterpret_cast<const char*>(lParam) : "";
        UiWindowTableSetText(window, text);
        deferred.push_back([=] { backend->setText(window, text.c_str()); });
        return 1;
    }
    case WM_GETTEXT:
    {
        // Text is kept in the window table and not in UiControlState, so reading it goes there
        // too. wParam carries the buffer size and lParam the buffer.
        std::string text;
        UiWindowTableGetText(window, text);
        return UiCopyText(text, reinterpret_cast<char*>(lParam), int(wParam));
    }
    case WM_GETTEXTLENGTH:
    {
        std::string text;
        UiWindowTableGetText(window, text);
        return intptr_t(text.size());
    }
    case WM_SETFONT:
    {
        // The font value is remembered even when it is not in the font map, so WM_GETFONT gives
        // back what was set; the backend hears only of fonts that are known.
        c.font = intptr_t(wParam);
        auto found = UiManagerState().fonts.find(UiFont(wParam));
        if (found != UiManagerState().fonts.end())
        {
            // Copies the description, since the map entry could be removed before the queued call
            // runs.
            const UiFontSpec spec = found->second;
            deferred.push_back([=] { backend->setFont(window, &spec); });
        }
        return 0;
    }
    case WM_GETFONT:
        return c.font;
    case BM_GETCHECK:
        return IsCheckable(c) ? c.check : 0;
    case BM_SETCHECK:
        if (IsCheckable(c))
        {
            // Only two states are kept: a value other than BST_CHECKED, such as the indeterminate
            // one, is stored as unchecked.
            c.check = wParam == BST_CHECKED ? BST_CHECKED : BST_UNCHECKED;
            const int state = c.check;
            deferred.push_back([=] { backend->setCheck(window, state); });
        }
        return 0;
    case EM_SETPASSWORDCHAR:
        if (c.kind == UiControlKind::Edit)
        {
            c.passwordChar = char(wParam);
            const char character = c.passwordChar;
            deferred.push_back([=] { backend->setPasswordChar(window, character); });
        }
        return 0;
    case PBM_SETRANGE:
    case PBM_SETPOS:
    {
        if (c.kind != UiControlKind::Progress)
            return 0;
        // The old value must be read before the record changes: the packed old range for
        // PBM_SETRANGE, the old position for PBM_SETPOS.
        const intptr_t previous =
            message == PBM_SETRANGE ? intptr_t(UI_MAKEWPARAM(c.low, c.high)) : c.position;
        if (message == PBM_SETRANGE)
        {
            c.low = int32_t(UI_LOWORD(lParam));
            c.high = int32_t(UI_HIWORD(lParam));
        }
        else
            c.position = int32_t(wParam);
        // Both messages end here, so the position stays in range whichever one changed: 150 in
        // 0..100 becomes 100. std::clamp needs an upper bound not below the lower one, hence the
        // max; a range of 50..20 pins the position to 50.
        c.position = std::clamp(c.position, c.low, std::max(c.low, c.high));
        const int32_t low = c.low, high = c.high, position = c.position;
        deferred.push_back([=] { backend->setProgress(window, low, high, position); });
        return previous;
    }
    case PBM_GETPOS:
        return c.kind == UiControlKind::Progress ? c.position : 0;
    default:
        // Messages not handled above reach the list code only for list and combo boxes; other
        // kinds answer 0.
        return IsList(c) ? ListMessage(c, message, wParam, lParam, deferred) : 0;
    }
}

// ---- Item calls ------------------------------------------------------------------------------

UiWindow UiGetDlgItem(UiWindow dialog, uint32_t id)
{
    UiManager& manager = UiManagerState();
    std::lock_guard<std::mutex> hold(manager.lock);
    auto found = manager.dialogs.find(dialog);
    if (found == manager.dialogs.end())
        return 0;
    UiControlState* c = found->second->ControlById(id);
    return c ? c->handle : 0;
}

// An unknown window gives 0, which a control whose id is 0 gives as well.
uint32_t UiGetDlgCtrlID(UiWindow control)
{
    UiManager& manager = UiManagerState();
    std::lock_guard<std::mutex> hold(manager.lock);
    UiDialogState* dialog = manager.DialogOf(control);
    UiControlState* c = dialog ? dialog->Control(control) : nullptr;
    return c ? c->id : 0;
}

// A control's parent is its dialog; a dialog's is the window recorded when it was made, which may
// be 0.
UiWindow UiGetParent(UiWindow window)
{
    UiManager& manager = UiManagerState();
    std::lock_guard<std::mutex> hold(manager.lock);
    UiDialogState* dialog = manager.DialogOf(window);
    if (!dialog)
        return 0;
    return dialog->handle == window ? dialog->parent : dialog->handle;
}

// Succeeds when the control answers WM_SETTEXT with a nonzero value. Called from another thread,
// it blocks until the owner has run the message, so the manager lock must not be held here.
bool UiSetDlgItemText(UiWindow dialog, uint32_t id, const char* text)
{
    const UiWindow item = UiGetDlgItem(dialog, id);
    return item && UiSendMessage(item, WM_SETTEXT, 0, intptr_t(text ? text : "")) != 0;
}

int UiGetDlgItemText(UiWindow dialog, uint32_t id, char* buffer, int size)
{
    const UiWindow item = UiGetDlgItem(dialog, id);
    if (!item)
    {
        // A missing control is reported as empty text, so the caller does not go on with whatever
        // the buffer held before.
        UiCopyText(std::string(), buffer, size);
        return 0;
    }
    return int(UiSendMessage(item, WM_GETTEXT, uintptr_t(size), intptr_t(buffer)));
}

// A missing control gives 0, the same as a message that answers 0; callers who must tell them
// apart check UiGetDlgItem first.
intptr_t UiSendDlgItemMessage(UiWindow dialog, uint32_t id, uint32_t message, uintptr_t wParam,
                              intptr_t lParam)
{
    const UiWindow item = UiGetDlgItem(dialog, id);
    return item ? UiSendMessage(item, message, wParam, lParam) : 0;
}

// Reads the item directly under the lock instead of sending a message, whose two parameters have
// no room for index, buffer and size together. It therefore does not wait for the owning thread.
// The result -1 marks a missing control, a control that is no list, or an index out of range.
int UiGetListItemText(UiWindow dialog, uint32_t id, int index, char* buffer, int size)
{
    UiManager& manager = UiManagerState();
    std::lock_guard<std::mutex> hold(manager.lock);
    auto found = manager.dialogs.find(dialog);
    UiControlState* c = found == manager.dialogs.end() ? nullptr : found->second->ControlById(id);
    if (!c || !IsList(*c) || index < 0 || size_t(index) >= c->items.size())
    {
        UiCopyText(std::string(), buffer, size);
        return -1;
    }
    return UiCopyText(c->items[size_t(index)].text, buffer, size);
}

// True means that the control exists, not that it took the state: a control that is no check box
// or radio button ignores the message.
bool UiCheckDlgButton(UiWindow dialog, uint32_t id, int state)
{
    const UiWindow item = UiGetDlgItem(dialog, id);
    if (!item)
        return false;
    UiSendMessage(item, BM_SETCHECK, uintptr_t(state), 0);
    return true;
}

// Gives 0 for an unchecked control, a missing one, and one that cannot be checked.
int UiIsDlgButtonChecked(UiWindow dialog, uint32_t id)
{
    return int(UiSendDlgItemMessage(dialog, id, BM_GETCHECK, 0, 0));
}

bool UiSetWindowText(UiWindow window, const char* text)
{
    return UiSendMessage(window, WM_SETTEXT, 0, intptr_t(text ? text : "")) != 0;
}

namespace
{

// Changes one flag of a dialog or control (visible, enabled); the old
// value, or none for an unknown window.
std::optional<bool> SetFlag(UiWindow window, bool value, bool UiDialogState::*dialogFlag,
                            bool UiControlState::*controlFlag, void (*UiBackend::*call)(UiWindow, bool))
{
    UiManager& manager = UiManagerState();
    const UiBackend* backend = nullptr;
    bool old = false;
    {
        // The lock covers only the change of the record. It ends with this block, so the backend
        // call below runs without it, as the manager's rule demands.
        std::lock_guard<std::mutex> hold(manager.lock);
        UiDialogState* dialog = manager.DialogOf(window);
        if (!dialog)
            return std::nullopt;
        // DialogOf knows the window, so if it is not the dialog itself it is one of its controls.
        // Control() is used without a null check on that ground, which holds only while the
        // control map and the dialogs' control lists agree.
        bool& flag = dialog->handle == window ? dialog->*dialogFlag : dialog->Control(window)->*controlFlag;
        old = flag;
        flag = value;
        backend = manager.backend;
    }
    (backend->*call)(window, value);
    return old;
}

std::optional<bool> GetFlag(UiWindow window, bool UiDialogState::*dialogFlag,
                            bool UiControlState::*controlFlag)
{
    UiManager& manager = UiManagerState();
    std::lock_guard<std::mutex> hold(manager.lock);
    UiDialogState* dialog = manager.DialogOf(window);
    if (!dialog)
        return std::nullopt;
    return dialog->handle == window ? dialog->*dialogFlag : dialog->Control(window)->*controlFlag;
}

} // namespace

// Returns whether the window was disabled before, not whether the call worked: enabling a disabled
// window gives true, enabling an enabled or unknown one gives false.
bool UiEnableWindow(UiWindow window, bool enable)
{
    const std::optional<bool> old =
        SetFlag(window, enable, &UiDialogState::enabled, &UiControlState::enabled, &UiBackend::setEnabled);
    return old && !*old;
}

// Reads the window's own flag alone, so a control in a disabled dialog can still report enabled.
// UiIsWindowVisible works the same way with a hidden dialog.
bool UiIsWindowEnabled(UiWindow window)
{
    return GetFlag(window, &UiDialogState::enabled, &UiControlState::enabled).value_or(false);
}

// Commands other than SW_HIDE all show the window. The result is the earlier visibility, and false
// for an unknown window.
bool UiShowWindow(UiWindow window, int command)
{
    const std::optional<bool> old = SetFlag(window, command != SW_HIDE, &UiDialogState::visible,
                                            &UiControlState::visible, &UiBackend::setVisible);
    // A dialog that appears paints itself.
    if (old && !*old && command != SW_HIDE && UiIsDialog(window))
        UiInvalidate(window);
    return old.value_or(false);
}

bool UiIsWindowVisible(UiWindow window)
{
    return GetFlag(window, &UiDialogState::visible, &UiControlState::visible).value_or(false);
}

bool UiSetForegroundWindow(UiWindow window)
{
    UiManager& manager = UiManagerState();
    const UiBackend* backend = nullptr;
    {
        std::lock_guard<std::mutex> hold(manager.lock);
        // Only dialogs can be raised; a control's handle is not a key of this map and gives false.
        if (!manager.dialogs.count(window))
            return false;
        backend = manager.backend;
    }
    backend->raise(window);
    return true;
}

bool UiSetWindowTopmost(UiWindow window, bool topmost)
{
    UiManager& manager = UiManagerState();
    const UiBackend* backend = nullptr;
    {
        std::lock_guard<std::mutex> hold(manager.lock);
        auto found = manager.dialogs.find(window);
        if (found == manager.dialogs.end())
            return false;
        // The record is kept beside the backend call so that UiIsWindowTopmost can answer without
        // asking the backend.
        found->second->topmost = topmost;
        backend = manager.backend;
    }
    backend->setTopmost(window, topmost);
    return true;
}

bool UiIsWindowTopmost(UiWindow window)
{
    UiManager& manager = UiManagerState();
    std::lock_guard<std::mutex> hold(manager.lock);
    auto found = manager.dialogs.find(window);
    return found != manager.dialogs.end() && found->second->topmost;
}

// ---- Placement -------------------------------------------------------------------------------

bool UiGetWindowRect(UiWindow window, UiRect* rect)
{
    UiManager& manager = UiManagerState();
    std::lock_guard<std::mutex> hold(manager.lock);
    UiDialogState* dialog = manager.DialogOf(window);
    if (!dialog || !rect)
        return false;
    if (dialog->handle == window)
        *rect = dialog->rect;
    else
    {
        // A control's rectangle is relative to its dialog, so the dialog's corner is added: a
        // control at 10,20..60,40 in a dialog at 100,50 gives 110,70..160,90.
        const UiRect& r = dialog->Control(window)->rect;
        *rect = {dialog->rect.left + r.left, dialog->rect.top + r.top, dialog->rect.left + r.right,
                 dialog->rect.top + r.bottom};
    }
    return true;
}

// Moves the window's rectangle to the origin, so 110,70..160,90 becomes 0,0..50,20.
// UiGetWindowRect takes the lock itself, so it must not be held here or in UiScreenToClient.
bool UiGetClientRect(UiWindow window, UiRect* rect)
{
    UiRect outer;
    if (!rect || !UiGetWindowRect(window, &outer))
        return false;
    *rect = {0, 0, outer.right - outer.left, outer.bottom - outer.top};
    return true;
}

// Converts the point in place by subtracting the window's screen corner; for a window at 110,70
// the point 115,75 becomes 5,5. On failure the point is unchanged.
bool UiScreenToClient(UiWindow window, int32_t* x, int32_t* y)
{
    UiRect outer;
    if (!x || !y || !UiGetWindowRect(window, &outer))
        return false;
    *x -= outer.left;
    *y -= outer.top;
    return true;
}

bool UiMoveWindow(UiWindow window, int32_t x, int32_t y, int32_t width, int32_t height)
{
    UiManager& manager = UiManagerState();
    const UiBackend* backend = nullptr;
    {
        std::lock_guard<std::mutex> hold(manager.lock);
        UiDialogState* dialog = manager.DialogOf(window);
        if (!dialog || width < 0 || height < 0)
            return false;
        // The position is in screen pixels for a dialog and in the dialog's client pixels for a
        // control, the same bases UiGetWindowRect reads. Width and height may be 0 but not
        // negative.
        UiRect& r = dialog->handle == window ? dialog->rect : dialog->Control(window)->rect;
        r = {x, y, x + width, y + height};
        backend = manager.backend;
    }
    backend->setPosition(window, x, y, width, height);
    return true;
}

bool UiMapDialogRect(UiWindow window, UiRect* rect)
{
    UiManager& manager = UiManagerState();
    std::lock_guard<std::mutex> hold(manager.lock);
    auto found = manager.dialogs.find(window);
    if (found == manager.dialogs.end() || !rect)
        return false;
    // Dialog units are a quarter of a character's width and an eighth of its height. Multiplying
    // before the integer division keeps precision: with a width of 6, 10 units give 60 / 4 = 15,
    // while dividing first would give 12.
    const int32_t w = found->second->charWidth, h = found->second->charHeight;
    *rect = {rect->left * w / 4, rect->top * h / 8, rect->right * w / 4, rect->bottom * h / 8};
    return true;
}

// Needs no dialog, as UiActiveBackend chooses the backend if that has not happened yet. Without a
// backend both sizes are 0, and either pointer may be null.
void UiGetScreenSize(int32_t* width, int32_t* height)
{
    int32_t w = 0, h = 0;
    if (const UiBackend* backend = UiActiveBackend())
        backend->screen(&w, &h);
    if (width)
        *width = w;
    if (height)
        *height = h;
}

// ---- Timers --------------------------------------------------------------------------------

uintptr_t UiSetTimer(UiWindow window, uintptr_t id, uint32_t interval)
{
    UiManager& manager = UiManagerState();
    const UiBackend* backend = nullptr;
    {
        std::lock_guard<std::mutex> hold(manager.lock);
        auto found = manager.dialogs.find(window);
        // An id of 0 is refused because 0 is the failure result.
        if (found == manager.dialogs.end() || id == 0)
            return 0;
        // The id must be recorded before the backend starts the timer, since UiPostLocked drops a
        // WM_TIMER whose id is not in this set.
        found->second->timers.insert(id);
        backend = manager.backend;
    }
    // A timer set again restarts with its new interval.
    backend->stopTimer(window, id);
    // Intervals below 10 are raised to 10, so a request for 0 or 1 does not flood the queue.
    backend->startTimer(window, id, std::max<uint32_t>(interval, 10));
    return id;
}

bool UiKillTimer(UiWindow window, uintptr_t id)
{
    UiManager& manager = UiManagerState();
    const UiBackend* backend = nullptr;
    {
        std::lock_guard<std::mutex> hold(manager.lock);
        auto found = manager.dialogs.find(window);
        // erase doubles as the test for a running timer: a second kill of the same id removes
        // nothing and returns false without calling the backend.
        if (found == manager.dialogs.end() || !found->second->timers.erase(id))
            return false;
        // A WM_TIMER may already be waiting in the queue. Forgetting it here makes UiWaitMessage
        // discard it, so a killed timer does not fire late.
        found->second->timersQueued.erase(id);
        backend = manager.backend;
    }
    backend->stopTimer(window, id);
    return true;
}
