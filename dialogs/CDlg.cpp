/*
 * Runs native dialogs on the platform's dialog manager and routes their window messages to virtual
 * methods. DoModal and Create pass the object's address as the dialog parameter; DlgProc receives
 * it with WM_INITDIALOG, enters it in the window table under the window handle, and looks it up
 * there for later messages, which Dispatch turns into method calls. The table works under one lock
 * and also owns the fonts kept for a window. The default button handlers finish through End, whose
 * code becomes DoModal's result.
 */
#include "dialogs/CDlg.h"

#include "client/PageRequest.h"
#include "dialogs/DialogSettingRows.h"
#include "dialogs/DialogTemplates.h"
#include "dialogs/MessageBox.h"
#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/helper/ApplicationPath.h"
#include "foundation/helper/CLibrary.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/language/Language.h"
#include "foundation/trace/Trace.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace
{

// The product's icon group in the own module's images.
constexpr uintptr_t kProductIcon = 110;
// The password look of SetItemFont.
constexpr char kPasswordFace[] = "Wingdings";
constexpr uint8_t kSymbolCharset = 2;
constexpr uintptr_t kPasswordChar = 108;

// Only the pointer is held, not a copy, so an installed table must stay valid for as long as
// dialogs can be opened. Atomic because installing and reading may happen on different threads.
std::atomic<const UiTemplateTable*> g_moduleTemplates{nullptr};

// ---- The window table ---------------------------------------------------------------------

struct WindowEntry
{
    UiWindow window;
    CDlg* dialog;
    // Owned by the entry: whoever drops or reuses the entry must go through FreeFonts first, since
    // the vector holds bare handles and deletes nothing itself.
    std::vector<UiFont> fonts;
};

// A growable array searched from the front, with at most one entry per window value because Add
// reuses a match. The public methods take the lock and the private helpers expect it to be held;
// std::mutex is not recursive, so a public method must not call another one.
class CWindowTable
{
public:
    bool Add(UiWindow window, CDlg* dialog)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (WindowEntry* entry = Find(window))
        {
            // A handle value seen again belongs to a new window: its old
            // dialog ended without leaving the table.
            FreeFonts(*entry);
            entry->dialog = dialog;
            return true;
        }
        // An empty table has count 0 and capacity 0, so the first entry already allocates. The
        // fifth entry meets 4 == 4 and raises the capacity to 8.
        if (m_count == m_capacity && !Grow())
            return false;
        m_entries[m_count].window = window;
        m_entries[m_count].dialog = dialog;
        ++m_count;
        return true;
    }

    CDlg* Lookup(UiWindow window)
    {
        // The lock covers the search only. It is released before the caller uses the object, so a
        // message handler can call back into the table, as SetItemFont does through DlgKeepFont,
        // without a deadlock. The object's lifetime is not protected by it.
        std::lock_guard<std::mutex> guard(m_lock);
        const WindowEntry* entry = Find(window);
        return entry ? entry->dialog : nullptr;
    }

    void Remove(UiWindow window)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Add allows one entry per window, so there is at most one match and the entry that moves
        // into its place needs no second look.
        for (size_t i = 0; i < m_count; ++i)
            if (m_entries[i].window == window)
                RemoveAt(i);
    }

    // Removes every entry of an object that goes away.
    void RemoveDialog(const CDlg* dialog)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Runs from the end because one object may stand under several windows. RemoveAt shifts
        // later entries down by one, and going backwards those have been checked already.
        for (size_t i = m_count; i-- > 0;)
            if (m_entries[i].dialog == dialog)
                RemoveAt(i);
    }

    // Takes ownership of the font in every case: it is either stored with the window's entry or
    // deleted here. After a false result the caller must not use the handle again.
    bool KeepFont(UiWindow window, UiFont font)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        WindowEntry* entry = Find(window);
        if (entry)
        {
            try
            {
                entry->fonts.push_back(font);
                return true;
            }
            catch (const std::bad_alloc&)
            {
            }
        }
        UiDeleteFont(font);
        return false;
    }

    size_t Count()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_count;
    }

    size_t Capacity()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_capacity;
    }

private:
    WindowEntry* Find(UiWindow window)
    {
        for (size_t i = 0; i < m_count; ++i)
            if (m_entries[i].window == window)
                return &m_entries[i];
        return nullptr;
    }

    // Four entries more; the old array stays when there is no memory.
    bool Grow()
    {
        WindowEntry* grown = new (std::nothrow) WindowEntry[m_capacity + 4]();
        if (!grown)
        {
            TraceWrite("Dlg - No memory for the window table");
            return false;
        }
        // The font lists are moved, not copied, so each handle keeps exactly one owner when the
        // old array is deleted. Pointers returned by Find before this point are no longer valid.
        for (size_t i = 0; i < m_count; ++i)
            grown[i] = std::move(m_entries[i]);
        delete[] m_entries;
        m_entries = grown;
        m_capacity += 4;
        return true;
    }

    static void FreeFonts(WindowEntry& entry)
    {
        for (UiFont font : entry.fonts)
            UiDeleteFont(font);
        entry.fonts.clear();
    }

    // The following entries move down; the last place is cleared, and an
    // empty table gives its storage back.
    void RemoveAt(size_t index)
    {
        // Must come before the shift: the move assignment below replaces this entry's font list,
        // and the handles in it would be lost without being deleted. With three entries and index
        // 0, entries 1 and 2 then move to 0 and 1, and place 2 is reset.
        FreeFonts(m_entries[index]);
        for (size_t i = index + 1; i < m_count; ++i)
            m_entries[i - 1] = std::move(m_entries[i]);
        --m_count;
        m_entries[m_count] = WindowEntry{};
        if (m_count == 0)
        {
            delete[] m_entries;
            m_entries = nullptr;
            m_capacity = 0;
        }
    }

    // Guards the three fields below, including the array that m_entries points to.
    std::mutex m_lock;
    WindowEntry* m_entries = nullptr;
    size_t m_count = 0;
    size_t m_capacity = 0;
};

CWindowTable& WindowTable()
{
    // Never destroyed: dialogs of other threads may still end while the
    // process exits.
    static CWindowTable* table = new CWindowTable;
    return *table;
}

// ---- The help texts ---------------------------------------------------------------------------

struct HelpRow
{
    const char* name;
    uint32_t stringId;
};

// Maps the name given to a dialog's constructor to its help string. OnHelp compares whole names
// with case, so a new dialog needs its own row to get a help text.
constexpr HelpRow kHelpTexts[] = {
    {"EnterPin", 2300},     {"EnterPinEx", 2301}, {"EnterPinPad", 2313},  {"EnterPinPadEx", 2314},
    {"EnterPwd", 2302},     {"ChangePin", 2303},  {"ChangePinPad", 2315}, {"UnlockPin", 2304},
    {"UnlockPinPad", 2316}, {"InsertCard", 2305}, {"InsertCardEx", 2306}, {"SelectCert", 2307},
    {"SelectCertEx", 2308}, {"View", 2309},       {"Update", 2310},       {"AddSlot", 2311},
    {"AddData", 2312},
};
constexpr uint32_t kNoHelpText = 2001;

// ---- The templates of the main library ---------------------------------------------------------

// A component whose file is named prefix + "x" + word finds the dialogs it
// does not carry in the main library, prefix + ".so", in its own folder.
std::string MainLibraryOf(const char* modulePath)
{
    // The search starts after the last slash, so an x in a folder name does not count. It stops at
    // the first x of the file name: "/lib/abxtok.so" gives "/lib/ab.so", and a file name without
    // an x gives an empty string.
    const char* slash = std::strrchr(modulePath, '/');
    const char* name = slash ? slash + 1 : modulePath;
    const char* x = std::strchr(name, 'x');
    if (!x)
        return std::string();
    return std::string(modulePath, size_t(x - modulePath)) + ".so";
}

// Second attempt of DoModal, with the same object and the same DlgProc but the templates another
// library exports. Every failure on the way returns -1, the same value as a template that was not
// found.
intptr_t DoModalFromMainLibrary(CDlg& dialog)
{
    char path[4096];
    if (!OsGetModulePath(path, sizeof path))
        return -1;
    const std::string library = MainLibraryOf(path);
    if (library.empty())
        return -1;
    void* module = HelperLoadLibrary(library.c_str());
    if (!module)
    {
        TraceWrite("Dlg - Failed to load '%s'", library.c_str());
        return -1;
    }
    intptr_t result = -1;
    const auto templates =
        reinterpret_cast<DlgTemplatesFunction>(HelperGetProcAddress(module, kDlgTemplatesExport));
    if (templates)
        result = UiDialogBoxParam(templates(), dialog.ResourceId(), dialog.Parent(), DlgProc,
                                  reinterpret_cast<intptr_t>(&dialog));
    // Freed only after the modal loop has returned, because the template table in use belongs to
    // that library.
    HelperFreeLibrary(module);
    return result;
}

int16_t SignedWord(uint32_t word)
{
    // Goes through 16 bits so that the sign survives: 0xFFFB becomes -5, not 65531. Mouse
    // positions need this, as they can lie left of or above the client area.
    return static_cast<int16_t>(static_cast<uint16_t>(word));
}

DlgPoint PointOf(intptr_t lParam)
{
    return DlgPoint{SignedWord(UI_LOWORD(lParam)), SignedWord(UI_HIWORD(lParam))};
}

} // namespace

// ---- CDlg ---------------------------------------------------------------------------------------

CDlg::~CDlg()
{
    // The request knows the dialog by its window handle, so it has to forget the handle before the
    // object goes. The shared pointer has kept the request alive until now.
    if (m_pageRequest)
        m_pageRequest->Detach(m_window);
    WindowTable().RemoveDialog(this);
}

void CDlg::SetHwnd(UiWindow window)
{
    m_window = window;
}

intptr_t CDlg::OnCommand(uintptr_t wParam, intptr_t)
{
    switch (wParam)
    {
    case IDOK:
        OnOK();
        break;
    case IDCANCEL:
        OnCancel();
        break;
    case IDYES:
        OnYes();
        break;
    case IDNO:
        OnNo();
        break;
    case IDHELP:
        OnHelp();
        break;
    // Unknown ids are reported as handled too, since the result is 1 on every path.
    default:
        break;
    }
    return 1;
}

intptr_t CDlg::OnInitDialog()
{
    if (!m_window)
    {
        TraceWrite("Dlg - Illegal window handle");
        return 0;
    }
    UiSetForegroundWindow(m_window);
    return 1;
}

void CDlg::OnClose()
{
    // Set before OnCancel so that an override can tell the two ways apart through IsClosed:
    // closing the window gives 1, while the cancel button reaches OnCancel through OnCommand with
    // the flag still 0. Dispatch also reads the flag after OnClose; an override that keeps the
    // window open must leave it 0.
    m_closed = 1;
    OnCancel();
}

void CDlg::OnOK()
{
    End(IDOK);
}

void CDlg::OnCancel()
{
    End(IDCANCEL);
}

void CDlg::OnYes()
{
    End(IDYES);
}

void CDlg::OnNo()
{
    End(IDNO);
}

void CDlg::OnHelp()
{
    // Without a name there is no message at all. A name that is missing from the table, such as
    // "About", gets the general warning text instead.
    if (!m_name || !*m_name)
        return;
    for (const HelpRow& row : kHelpTexts)
        if (std::strcmp(row.name, m_name) == 0)
        {
            MessageBoxInformationId(m_window, row.stringId);
            return;
        }
    MessageBoxWarning(m_window, kNoHelpText);
}

void CDlg::OnPaint() {}

void CDlg::OnTimer(uintptr_t) {}

void CDlg::OnActivate(uintptr_t, intptr_t) {}

intptr_t CDlg::OnNotify(uintptr_t, intptr_t)
{
    return 1;
}

void CDlg::OnSize(uint32_t, int32_t, int32_t) {}

intptr_t CDlg::OnCtlColor(uintptr_t, intptr_t, uint32_t)
{
    return 0;
}

intptr_t CDlg::OnSetCursor(UiWindow, uint32_t, uint32_t)
{
    return 0;
}

void CDlg::OnMouseMove(uintptr_t, DlgPoint) {}

intptr_t CDlg::OnMouseLeave(uintptr_t, intptr_t)
{
    return 0;
}

void CDlg::OnMouseHover(uintptr_t, intptr_t) {}

void CDlg::OnLButtonDown(uintptr_t, DlgPoint) {}

void CDlg::OnLButtonUp(uintptr_t, DlgPoint) {}

void CDlg::OnApp(uintptr_t, intptr_t) {}

intptr_t CDlg::DoModal()
{
    const intptr_t result = UiDialogBoxParam(ModuleTemplates(), m_resourceId, m_parent, DlgProc,
                                             reinterpret_cast<intptr_t>(this));
    // A result of -1 is the signal to try the main library, so dialogs should not use -1 as their
    // own End code. When the platform can show no dialogs at all, a second attempt is pointless
    // and -1 goes straight back.
    if (result != -1 || !UiDialogsAvailable())
        return result;
    // Not among the own module's templates: the main library may have it.
    return DoModalFromMainLibrary(*this);
}

bool CDlg::Create()
{
    const UiWindow window = UiCreateDialogParam(ModuleTemplates(), m_resourceId, m_parent, DlgProc,
                                                reinterpret_cast<intptr_t>(this));
    if (!window)
    {
        TraceWrite("Dlg - Failed to create window");
        return false;
    }
    // The object has to outlive the window's use of it, as Create returns while the window is
    // still open. Once the destructor has removed the table entry, DlgProc answers 0 to further
    // messages.
    m_window = window;
    return true;
}

void CDlg::End(intptr_t code)
{
    UiEndDialog(m_window, code);
}

void CDlg::SetTitle(uint32_t stringId)
{
    char text[256] = "";
    if (stringId != 0)
        LanguageGetString(stringId, text, sizeof text);
    const char* agent = ProductIdentityAgentName();
    // With the string "Info" and the agent name "Agent" the title is "Info - Agent"; with string
    // id 0 it is just "Agent". A null agent name counts as empty.
    std::string title = text;
    if (!title.empty())
        title += " - ";
    title += agent ? agent : "";
    UiSetWindowText(m_window, title.c_str());
    SetIcons();
}

void CDlg::SetIcons()
{
    UiSendMessage(m_window, WM_SETICON, ICON_BIG, kProductIcon);
    UiSendMessage(m_window, WM_SETICON, ICON_SMALL, kProductIcon);
}

void CDlg::Reserved27() {}

void CDlg::Reserved28() {}

void CDlg::SetTimer(uintptr_t timerId, uint32_t intervalMs)
{
    UiSetTimer(m_window, timerId, intervalMs);
}

void CDlg::KillTimer(uintptr_t timerId)
{
    UiKillTimer(m_window, timerId);
}

void CDlg::BeginWaitCursor()
{
    // There is room for one kept cursor, so the calls must come in pairs and not nested: a second
    // Begin would overwrite the value the first one kept.
    m_keptCursor = UiSetCursor(m_window, UI_CURSOR_WAIT);
}

void CDlg::EndWaitCursor()
{
    if (m_keptCursor)
        UiSetCursor(m_window, m_keptCursor);
    // Cleared so that another EndWaitCursor without a Begin changes nothing.
    m_keptCursor = 0;
}

UiWindow CDlg::GetItem(uint32_t controlId)
{
    return UiGetDlgItem(m_window, controlId);
}

void CDlg::SetItemText(uint32_t controlId, const char* text)
{
    UiSetDlgItemText(m_window, controlId, text);
}

void CDlg::SetItemTextId(uint32_t controlId, uint32_t stringId)
{
    char text[256] = "";
    LanguageGetString(stringId, text, sizeof text);
    UiSetDlgItemText(m_window, controlId, text);
}

int CDlg::GetItemText(uint32_t controlId, char* buffer, int size)
{
    return UiGetDlgItemText(m_window, controlId, buffer, size);
}

void CDlg::ScreenToClient(DlgPoint* point)
{
    if (point)
        UiScreenToClient(m_window, &point->x, &point->y);
}

void CDlg::ScreenToClientRect(UiRect* rect)
{
    if (!rect)
        return;
    // Only the top left corner is converted and the size is carried over. A rectangle 110, 220,
    // 160, 250 is 50 wide and 30 high; if its corner maps to 10, 20, the result is 10, 20, 60, 50.
    const int32_t width = rect->right - rect->left;
    const int32_t height = rect->bottom - rect->top;
    UiScreenToClient(m_window, &rect->left, &rect->top);
    rect->right = rect->left + width;
    rect->bottom = rect->top + height;
}

void CDlg::SetItemFont(uint32_t controlId)
{
    const UiWindow control = GetItem(controlId);
    if (!control)
        return;
    UiFontSpec spec{};
    const UiFont current = static_cast<UiFont>(UiSendMessage(control, WM_GETFONT, 0, 0));
    // Starting from the control's own font keeps its size and weight. If it cannot be read, the
    // description is cleared again so that no half-filled values reach UiCreateFont.
    if (!current || !UiGetFontSpec(current, &spec))
        spec = UiFontSpec{};
    std::strncpy(spec.face, kPasswordFace, sizeof spec.face - 1);
    spec.face[sizeof spec.face - 1] = 0;
    spec.charset = kSymbolCharset;
    const UiFont font = UiCreateFont(&spec);
    if (font)
    {
        UiSendMessage(control, WM_SETFONT, font, 1);
        DlgKeepFont(m_window, font);
    }
    UiSendMessage(control, EM_SETPASSWORDCHAR, kPasswordChar, 0);
}

bool CDlg::IsChecked(uint32_t controlId)
{
    return UiSendDlgItemMessage(m_window, controlId, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void CDlg::SetChecked(uint32_t controlId, bool checked)
{
    UiSendDlgItemMessage(m_window, controlId, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

void CDlg::Show(int command)
{
    UiShowWindow(m_window, command);
}

int CDlg::IsClosed()
{
    return m_closed;
}

void CDlg::SetModuleTemplates(const UiTemplateTable* templates)
{
    g_moduleTemplates.store(templates);
}

const UiTemplateTable* CDlg::ModuleTemplates()
{
    const UiTemplateTable* templates = g_moduleTemplates.load();
    return templates ? templates : DlgMainTemplates();
}

// ---- The dialog procedure ---------------------------------------------------------------------

namespace
{

intptr_t Flag(intptr_t value)
{
    return value ? 1 : 0;
}

// Translates one message for a known dialog. Command and notify results are reduced to 0 or 1,
// whereas the cursor, mouse-leave and colour handlers return their value unchanged, which
// OnCtlColor needs because its result is a brush.
intptr_t Dispatch(CDlg& dialog, UiWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    switch (message)
    {
    case WM_COMMAND:
        return Flag(dialog.OnCommand(wParam, lParam));
    case WM_NOTIFY:
        return Flag(dialog.OnNotify(wParam, lParam));
    case WM_CLOSE:
        dialog.OnClose();
        if (!dialog.IsClosed())
            return 1;
        // From here on the window has no object, so its remaining messages get 0 from DlgProc. If
        // OnClose left the dialog open, the entry stays and the message counts as handled.
        DlgWindowTableRemove(window);
        return 0;
    case WM_QUIT:
        DlgWindowTableRemove(window);
        return 1;
    case WM_NCDESTROY:
        // The window is gone: its handle value may come back for another.
        DlgWindowTableRemove(window);
        return 0;
    case WM_SIZE:
        dialog.OnSize(static_cast<uint32_t>(wParam), UI_LOWORD(lParam), UI_HIWORD(lParam));
        return 0;
    case WM_ACTIVATE:
        dialog.OnActivate(wParam, lParam);
        return 0;
    case WM_PAINT:
        dialog.OnPaint();
        return 0;
    case WM_TIMER:
        dialog.OnTimer(wParam);
        return 0;
    case WM_SETCURSOR:
        return dialog.OnSetCursor(static_cast<UiWindow>(wParam), UI_LOWORD(lParam), UI_HIWORD(lParam));
    case WM_MOUSEMOVE:
        dialog.OnMouseMove(wParam, PointOf(lParam));
        return 0;
    case WM_LBUTTONDOWN:
        dialog.OnLButtonDown(wParam, PointOf(lParam));
        return 0;
    case WM_LBUTTONUP:
        dialog.OnLButtonUp(wParam, PointOf(lParam));
        return 0;
    case WM_MOUSEHOVER:
        dialog.OnMouseHover(wParam, lParam);
        return 0;
    case WM_MOUSELEAVE:
        return dialog.OnMouseLeave(wParam, lParam);
    case WM_APP:
        dialog.OnApp(wParam, lParam);
        return 0;
    default:
        // The seven colour messages have consecutive numbers, so the distance from the first
        // serves as kind: 0 for the message box and 6 for a static control.
        if (message >= WM_CTLCOLORMSGBOX && message <= WM_CTLCOLORSTATIC)
            return dialog.OnCtlColor(wParam, lParam, message - WM_CTLCOLORMSGBOX);
        return 0;
    }
}

} // namespace

intptr_t DlgProc(UiWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    // No exception may pass through the platform's dialog manager, which calls this function. One
    // thrown by a handler is traced and the message counts as not handled.
    try
    {
        if (message == WM_INITDIALOG)
        {
            CDlg* dialog = reinterpret_cast<CDlg*>(lParam);
            if (!dialog)
                return 0;
            // Entered before OnInitDialog runs, because that method may already cause messages for
            // this window or keep a font, and both need the table entry.
            DlgWindowTableAdd(window, dialog);
            dialog->SetHwnd(window);
            const intptr_t focus = dialog->OnInitDialog();
            if (std::shared_ptr<CPageRequest> request = PageRequestCurrent())
            {
                // Stored before Attach, so the destructor detaches the window even when the
                // request turns out to be given up.
                dialog->m_pageRequest = request;
                if (!request->Attach(window))
                {
                    TraceWrite("Dlg - Request given up, dialog cancelled");
                    dialog->End(IDCANCEL);
                }
            }
            return Flag(focus);
        }
        CDlg* dialog = DlgWindowTableFind(window);
        return dialog ? Dispatch(*dialog, window, message, wParam, lParam) : 0;
    }
    catch (...)
    {
        TraceWrite("Dlg - Exception");
        return 0;
    }
}

// ---- Table calls ---------------------------------------------------------------------------------

bool DlgWindowTableAdd(UiWindow window, CDlg* dialog)
{
    return WindowTable().Add(window, dialog);
}

CDlg* DlgWindowTableFind(UiWindow window)
{
    return WindowTable().Lookup(window);
}

void DlgWindowTableRemove(UiWindow window)
{
    WindowTable().Remove(window);
}

size_t DlgWindowTableCount()
{
    return WindowTable().Count();
}

size_t DlgWindowTableCapacity()
{
    return WindowTable().Capacity();
}

bool DlgKeepFont(UiWindow window, UiFont font)
{
    if (!font)
        return false;
    return WindowTable().KeepFont(window, font);
}

// ---- The dialog mode -------------------------------------------------------------------------------

int DlgGetAdvancedMode()
{
    CConfig config;
    // The reader holds a pointer to config and is declared after it, so it is destroyed first. A
    // null pointer stands for a configuration that could not be opened.
    const CSettingsReader settings(config.OpenGlobal(0) == CKR_OK ? &config : nullptr);
    const int64_t mode = settings.Number(dialog_settings::kAdvanced);
    // The range is checked on the 64-bit value before the cast; otherwise a setting of 4294967297
    // could wrap to 1. Values such as -1 or 4 give 0.
    return mode >= 0 && mode <= 3 ? static_cast<int>(mode) : 0;
}

const char* DlgAdvancedModeName(int mode)
{
    switch (mode)
    {
    case 1:
        return "ON";
    case 2:
        return "NEW";
    case 3:
        return "CREDUI";
    default:
        return "OFF";
    }
}
