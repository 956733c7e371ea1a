// The base of every native dialog of the main library.  A dialog object
// names its template by id; DoModal runs it through the platform's dialog
// manager with DlgProc as the dialog procedure, which finds the object of a
// window in the process-wide window table and turns each window message
// into a call of one of the virtual operations below.  A derived dialog
// overrides what it needs and appends its own operations after IsClosed.
//
// The object lives on its caller's stack for the length of DoModal; the
// window does not own it.
#pragma once

#include "platform/UiDialog.h"
#include "platform/UiPaint.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class CPageRequest;

struct DlgPoint
{
    int32_t x, y;
};

class CDlg
{
public:
    CDlg() = default;
    CDlg(uint32_t resourceId, const char* name, UiWindow parent = 0)
        : m_parent(parent), m_name(name), m_resourceId(resourceId)
    {
    }
    CDlg(const CDlg&) = delete;
    CDlg& operator=(const CDlg&) = delete;
    // Leaves the window table and frees what the dialog kept (DlgKeepFont);
    // the page request it waited for forgets it.
    virtual ~CDlg();

    // ---- The operations, in the order of their slots ----------------------------
    virtual void SetHwnd(UiWindow window);
    // 1 OK, 2 cancel, 6 yes, 7 no, 9 help (the whole wParam, so notification
    // code 0); nonzero when handled.
    virtual intptr_t OnCommand(uintptr_t wParam, intptr_t lParam);
    virtual intptr_t OnInitDialog();
    virtual void OnClose();
    virtual void OnOK();
    virtual void OnCancel();
    virtual void OnYes();
    virtual void OnNo();
    virtual void OnHelp();
    virtual void OnPaint();
    virtual void OnTimer(uintptr_t timerId);
    virtual void OnActivate(uintptr_t wParam, intptr_t lParam);
    virtual intptr_t OnNotify(uintptr_t wParam, intptr_t lParam);
    virtual void OnSize(uint32_t sizeType, int32_t width, int32_t height);
    // kind: the message's distance from WM_CTLCOLORMSGBOX (0-6); a brush
    // (a colour value + 1) or 0 for the default.
    virtual intptr_t OnCtlColor(uintptr_t deviceContext, intptr_t control, uint32_t kind);
    virtual intptr_t OnSetCursor(UiWindow window, uint32_t hitTest, uint32_t mouseMessage);
    virtual void OnMouseMove(uintptr_t keyFlags, DlgPoint point);
    virtual intptr_t OnMouseLeave(uintptr_t wParam, intptr_t lParam);
    virtual void OnMouseHover(uintptr_t wParam, intptr_t lParam);
    virtual void OnLButtonDown(uintptr_t keyFlags, DlgPoint point);
    virtual void OnLButtonUp(uintptr_t keyFlags, DlgPoint point);
    // WM_APP (0x8000), posted from other threads.
    virtual void OnApp(uintptr_t wParam, intptr_t lParam);
    // The modal dialog; the code given to End, -1 when no template was found.
    virtual intptr_t DoModal();
    // A modeless dialog of the own module's template; false when it could not
    // be made.
    virtual bool Create();
    virtual void End(intptr_t code);
    // Window title: the string of the id (unless 0 or empty) + " - " + the
    // product's agent name; then SetIcons.
    virtual void SetTitle(uint32_t stringId);
    virtual void SetIcons();
    virtual void Reserved27();
    virtual void Reserved28();
    virtual void SetTimer(uintptr_t timerId, uint32_t intervalMs);
    virtual void KillTimer(uintptr_t timerId);
    virtual void BeginWaitCursor();
    virtual void EndWaitCursor();
    virtual UiWindow GetItem(uint32_t controlId);
    virtual void SetItemText(uint32_t controlId, const char* text);
    virtual void SetItemTextId(uint32_t controlId, uint32_t stringId);
    virtual int GetItemText(uint32_t controlId, char* buffer, int size);
    virtual void ScreenToClient(DlgPoint* point);
    virtual void ScreenToClientRect(UiRect* rect);
    // The password look: a copy of the control's font with the face
    // "Wingdings" and the symbol character set, password character 108.
    virtual void SetItemFont(uint32_t controlId);
    virtual bool IsChecked(uint32_t controlId);
    virtual void SetChecked(uint32_t controlId, bool checked);
    virtual void Show(int command);
    virtual int IsClosed();

    // ---- Fields ----------------------------------------------------------------------
    UiWindow Parent() const { return m_parent; }
    UiWindow Window() const { return m_window; }
    const char* Name() const { return m_name; }
    uint32_t ResourceId() const { return m_resourceId; }

    // The templates of the module this code is linked into, which DoModal and
    // Create look in first (null: the main library's own dialog templates).
    // A component with templates of its own installs them at load.
    static void SetModuleTemplates(const UiTemplateTable* templates);
    static const UiTemplateTable* ModuleTemplates();

protected:
    UiWindow m_parent = 0;
    UiWindow m_window = 0;
    const char* m_name = nullptr;
    uint32_t m_resourceId = 0;
    uint32_t m_keptCursor = 0;
    int m_closed = 0;

    // The page request the dialog serves, or null.
    CPageRequest* PageRequest() const { return m_pageRequest.get(); }

private:
    friend intptr_t DlgProc(UiWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam);
    // The page request of the thread that showed the dialog (null: none):
    // the dialog ends as cancelled when the request is given up.
    std::shared_ptr<CPageRequest> m_pageRequest;
};

// The dialog procedure of every CDlg.  A dialog shown while the thread
// serves a page request (client/PageRequest.h) is attached to it after
// OnInitDialog, and ends at once as cancelled when the request is given up
// already.
intptr_t DlgProc(UiWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam);

// ---- The window table -------------------------------------------------------------------
// Maps each dialog window of the process to its object.  Shared by the
// dialog threads, so every call takes its lock.  A window enters at
// WM_INITDIALOG (an older pair of the same handle value is replaced) and
// leaves at WM_CLOSE when the dialog is closed, at WM_QUIT, when its window
// is destroyed (WM_NCDESTROY), or when its object goes.

// Enters the pair; an entry of the same window is replaced.  False when the
// table could not grow (the window then gets no calls through its object).
bool DlgWindowTableAdd(UiWindow window, CDlg* dialog);
// The object of the window, or null.
CDlg* DlgWindowTableFind(UiWindow window);
// Removes the window's pair and frees the fonts kept for it.
void DlgWindowTableRemove(UiWindow window);
// Pairs in the table now; its capacity (grows by 4, back to 0 when empty).
size_t DlgWindowTableCount();
size_t DlgWindowTableCapacity();

// Hands a font made for a dialog's window to the table: it is deleted when
// the window leaves the table.  A font for a window that is not in the table
// is deleted at once (false).
bool DlgKeepFont(UiWindow window, UiFont font);

// [Dialog] Advanced of the global configuration: 0 "OFF" (native dialogs),
// 1 "ON" (extended native dialogs with the card picture), 2 "NEW" (native
// dialogs with the presentation image), 3 "CREDUI" (the system's credential
// prompt); 0 when the key or the configuration is missing.
int DlgGetAdvancedMode();
// The name of a mode as the dialogs trace it ("OFF" for values outside 0-3).
const char* DlgAdvancedModeName(int mode);
