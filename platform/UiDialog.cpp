// The dialog manager: dialogs made from templates, their lifetime, the
// delivery of messages to dialog procedures, and the backend that shows
// them.
#include "platform/UiDialog.h"
#include "platform/ResourceImages.h"
#include "platform/UiDesktop.h"
#include "platform/UiDialogState.h"
#include "platform/UiPaint.h"
#include "platform/UiWindowTable.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace
{

// Maps a control kind to the class name it gets in the window table. Push buttons, check boxes,
// radio buttons and group boxes share "Button", so code that must tell them apart needs the kind.
// A kind not listed becomes "Static".
const char* ClassOf(UiControlKind kind)
{
    switch (kind)
    {
    case UiControlKind::Button:
    case UiControlKind::DefaultButton:
    case UiControlKind::CheckBox:
    case UiControlKind::RadioButton:
    case UiControlKind::GroupBox:
        return "Button";
    case UiControlKind::Edit:
        return "Edit";
    case UiControlKind::ListBox:
        return "ListBox";
    case UiControlKind::ComboBox:
        return "ComboBox";
    case UiControlKind::Progress:
        return "msctls_progress32";
    default:
        return "Static";
    }
}

// ---- Backend ----------------------------------------------------------------------------------

void HostPost(UiWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    UiPostMessage(window, message, wParam, lParam);
}

// A change that tells the dialog nothing (a radio button that another one
// of its group turned off).
constexpr uint32_t kNoNotice = 0xFFFFFFFFu;

// A change the person made to a control, then its notice to the dialog.
void HostControlChanged(UiWindow window, const std::function<uint32_t(UiControlState&)>& change)
{
    UiManager& manager = UiManagerState();
    std::lock_guard<std::mutex> hold(manager.lock);
    // The control may have gone before the backend's report arrives; the lookup then gives null
    // and the report is dropped.
    UiDialogState* dialog = manager.DialogOf(window);
    UiControlState* control = dialog ? dialog->Control(window) : nullptr;
    if (!control)
        return;
    // The change runs under the manager's lock, so it must not take that lock again. State and
    // notice are handled in one locked stretch: whoever reads the control under the lock after
    // getting the WM_COMMAND finds the new value.
    const uint32_t notice = change(*control);
    if (notice != kNoNotice)
        UiPostLocked(manager, dialog->handle, WM_COMMAND, UI_MAKEWPARAM(control->id, notice),
                     intptr_t(window));
}

void HostTextChanged(UiWindow control, const char* text)
{
    const std::string copy = text ? text : "";
    HostControlChanged(control,
                       [&](UiControlState&)
                       {
                           // Texts live in the window table, not in UiControlState, so the state
                           // argument goes unused here.
                           UiWindowTableSetText(control, copy);
                           return EN_CHANGE;
                       });
}

void HostCheckChanged(UiWindow control, int state)
{
    HostControlChanged(control,
                       [&](UiControlState& c)
                       {
                           // States other than BST_CHECKED are stored as unchecked. When a click
                           // moves a radio group from A to B, the report for B sends BN_CLICKED
                           // and the one for A sends nothing, so the dialog gets one command for
                           // one click.
                           c.check = state == BST_CHECKED ? BST_CHECKED : BST_UNCHECKED;
                           return c.kind == UiControlKind::RadioButton && c.check == BST_UNCHECKED
                                      ? kNoNotice
                                      : BN_CLICKED;
                       });
}

void HostSelectionChanged(UiWindow control, int index)
{
    HostControlChanged(control,
                       [&](UiControlState& c)
                       {
                           // An index outside the items is stored as no selection: with three
                           // items 0 to 2 are kept, while 3 or -5 becomes -1. The notice goes out
                           // in either case.
                           c.selected = index >= 0 && size_t(index) < c.items.size() ? index : -1;
                           return uint32_t(LBN_SELCHANGE);
                       });
}

void HostTimerDue(UiWindow window, uintptr_t id)
{
    UiPostMessage(window, WM_TIMER, id, 0);
}

void HostMessageBoxAnswered(uintptr_t token, int code)
{
    UiManager& manager = UiManagerState();
    std::lock_guard<std::mutex> hold(manager.lock);
    // A token is known from TakeBoxToken until WaitBoxAnswer gives it back. An answer outside that
    // time has no waiter and is dropped.
    auto found = manager.boxWaiters.find(token);
    if (found == manager.boxWaiters.end())
        return;
    UiThreadQueue& queue = *found->second;
    // The queue's lock is taken inside the manager's lock, as in UiEndDialog. Taking them in the
    // opposite order elsewhere could deadlock.
    std::lock_guard<std::mutex> holdQueue(queue.lock);
    queue.answers[token] = code;
    queue.poked = true;
    queue.wake.notify_all();
}

void HostChooserAnswered(uintptr_t token, const char* path)
{
    UiManager& manager = UiManagerState();
    std::lock_guard<std::mutex> hold(manager.lock);
    auto found = manager.boxWaiters.find(token);
    if (found == manager.boxWaiters.end())
        return;
    // The path is stored before the answer is put in the queue, so a waiter that sees the answer 1
    // finds its path already there.
    if (path)
        manager.chosenPaths[token] = path;
    UiThreadQueue& queue = *found->second;
    std::lock_guard<std::mutex> holdQueue(queue.lock);
    queue.answers[token] = path ? 1 : 0;
    queue.poked = true;
    queue.wake.notify_all();
}

// The initialisers are positional and must follow the field order of UiBackendHost. The table has
// static storage because backends keep the pointer.
const UiBackendHost kHost = {UI_BACKEND_VERSION,   HostPost,     HostTextChanged,        HostCheckChanged,
                             HostSelectionChanged, HostTimerDue, HostMessageBoxAnswered, HostChooserAnswered};

bool DisplayPresent()
{
    const char* x = getenv("DISPLAY");
    const char* wayland = getenv("WAYLAND_DISPLAY");
    // A variable that is set but empty counts as no display.
    return (x && *x) || (wayland && *wayland);
}

// The GTK module: named by UVN_UI_MODULE, else uvngtk.so beside the module
// that holds this code.
std::string ModulePath()
{
    const char* named = getenv("UVN_UI_MODULE");
    if (named && *named)
        return named;
    Dl_info info;
    // dladdr finds the file that contains the address of this very function, which is the library
    // or program this code was linked into.
    if (!dladdr(reinterpret_cast<void*>(&ModulePath), &info) || !info.dli_fname)
        return "uvngtk.so";
    std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    // The slash is kept: /opt/app/libx.so gives /opt/app/uvngtk.so. A name without a slash gives
    // plain uvngtk.so, which dlopen then looks for on its own search path.
    return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "uvngtk.so";
}

// The GTK thread calls the host functions of this file until the process
// ends, and the module cannot be unloaded: the library that holds this code
// stays loaded too, whatever its loader does.  Otherwise a loader's last
// dlclose would leave that thread with pointers into unmapped code, and
// the dialogs' per-thread queues would unmap the library later, in the
// middle of its own exit handlers.  (In a program, not a library, the
// open finds nothing and changes nothing.)
void KeepThisLibrary()
{
    Dl_info info;
    // RTLD_NOLOAD loads nothing new and succeeds just for a library that is already resident;
    // RTLD_NODELETE then marks that loaded copy as not to be unmapped.
    if (dladdr(reinterpret_cast<void*>(&KeepThisLibrary), &info) && info.dli_fname)
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

} // namespace

void* UiModuleSymbol(const char* name)
{
    const char* chosen = getenv("UVN_UI");
    if ((chosen && (std::strcmp(chosen, "headless") == 0 || std::strcmp(chosen, "none") == 0)) ||
        !DisplayPresent())
        return nullptr;
    // Opening a module that is already loaded gives the same handle with a higher reference count.
    // It is not closed here, so the returned symbol stays valid.
    void* handle = dlopen(ModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
    return handle ? dlsym(handle, name) : nullptr;
}

namespace
{

bool LoadModule(UiManager& manager)
{
    const std::string path = ModulePath();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return false;
    auto open = reinterpret_cast<UiBackendOpenFunction>(dlsym(handle, UI_BACKEND_OPEN_NAME));
    UiBackend backend{};
    // The structure starts zeroed, so a module that leaves the version unset is refused like one
    // built for another version.
    if (!open || !open(&kHost, &backend) || backend.version != UI_BACKEND_VERSION)
    {
        // GTK may not be unloaded once it ran: the module stays mapped.
        return false;
    }
    // The operations are copied into the manager, whose address is stable, so UiActiveBackend can
    // hand out a pointer to them. A non-null moduleHandle tells it that the module needs no second
    // load.
    manager.module = backend;
    manager.moduleHandle = handle;
    KeepThisLibrary();
    return true;
}

// Where a new dialog of that client size goes: over the centre of its
// parent, else of the screen.
UiRect Place(UiManager& manager, UiWindow parent, int32_t cx, int32_t cy)
{
    int32_t width = 0, height = 0;
    manager.backend->screen(&width, &height);
    UiRect area{0, 0, width, height};
    if (UiDialogState* owner = manager.DialogOf(parent))
        area = owner->rect;
    // A 400 x 300 dialog on a 1920 x 1080 screen goes to 760, 390. One wider than its parent may
    // come out negative and is held at 0: parent left 50, width 200 and dialog width 400 give 50 -
    // 100 = -50, so 0.
    const int32_t x = std::max(0, area.left + (area.right - area.left - cx) / 2);
    const int32_t y = std::max(0, area.top + (area.bottom - area.top - cy) / 2);
    return UiRect{x, y, x + cx, y + cy};
}

std::vector<UiBackendControl> BackendControls(const UiDialogState& dialog, std::vector<std::string>& texts)
{
    std::vector<UiBackendControl> out;
    // Sized before any c_str() is taken: growing the vector later would move the strings and leave
    // earlier pointers dangling. The caller must keep texts alive and unchanged as long as it uses
    // the returned controls.
    texts.resize(dialog.controls.size());
    for (size_t i = 0; i < dialog.controls.size(); ++i)
    {
        const UiControlState& c = dialog.controls[i];
        UiWindowTableGetText(c.handle, texts[i]);
        // Edges become a position and a size: left 10, top 20, right 60, bottom 35 is passed as
        // 10, 20, 50, 15.
        out.push_back({c.handle, c.id, c.kind, c.rect.left, c.rect.top, c.rect.right - c.rect.left,
                       c.rect.bottom - c.rect.top, c.style, texts[i].c_str()});
    }
    return out;
}

// Makes the dialog's windows and state, hidden; 0 when the backend refuses.
UiWindow Make(const UiDialogTemplate* source, UiWindow parent, UiDialogProc proc, bool modal)
{
    UiManager& manager = UiManagerState();
    const UiBackend* backend = UiActiveBackend();
    // The procedure is required here, which lets UiDeliver read a null procedure as "the message
    // was for a control".
    if (!backend || !source || !proc)
        return 0;
    int32_t charWidth = 0, charHeight = 0;
    backend->metrics(source->fontFace, source->fontPoints, &charWidth, &charHeight);
    const UiFontSpec font = UiTemplateFont(*source);
    auto dialog = std::make_unique<UiDialogState>();
    dialog->ownFont = UiCreateFont(&font);
    dialog->font = intptr_t(dialog->ownFont);
    dialog->source = source;
    dialog->proc = proc;
    dialog->modal = modal;
    // The dialog belongs to the thread that makes it: its queue is the one UiEndDialog wakes, and
    // UiDestroyWindow compares the caller with this owner.
    dialog->queue = UiCurrentQueue();
    dialog->owner = std::this_thread::get_id();
    dialog->enabled = !(source->style & UI_DS_DISABLED);
    dialog->topmost = (source->style & UI_DS_TOPMOST) != 0;
    dialog->charWidth = charWidth;
    dialog->charHeight = charHeight;
    // "#32770" is the class name Windows gives its dialogs. The entry is top-level in the table
    // even when the dialog has a parent, which is kept in the state instead.
    dialog->handle = UiWindowTableAdd(0, uint32_t(getpid()), "#32770", source->title ? source->title : "");
    for (size_t i = 0; i < source->controlCount; ++i)
    {
        const UiControlTemplate& t = source->controls[i];
        UiControlState c;
        c.id = t.id;
        c.kind = t.kind;
        c.style = t.style;
        c.visible = !(t.style & UI_CS_HIDDEN);
        c.enabled = !(t.style & UI_CS_DISABLED);
        // Both edges are scaled, not the width, so controls that touch in the template still touch
        // in pixels. With a character width of 7, x 10 and cx 50 give left 17 and right 105, a
        // width of 88, where scaling cx alone would give 87.
        c.rect = {t.x * charWidth / 4, t.y * charHeight / 8, (t.x + t.cx) * charWidth / 4,
                  (t.y + t.cy) * charHeight / 8};
        c.handle =
            UiWindowTableAdd(dialog->handle, uint32_t(getpid()), ClassOf(t.kind), t.text ? t.text : "");
        dialog->controls.push_back(c);
    }
    std::vector<std::string> texts;
    std::vector<UiBackendControl> controls;
    UiBackendDialog shown{};
    // Copied because the state is moved into the manager below, while the failure path still has
    // to release the font.
    const UiFont ownFont = dialog->ownFont;
    {
        std::lock_guard<std::mutex> hold(manager.lock);
        // A parent the manager does not know is treated as none, and the dialog is then centred on
        // the screen.
        dialog->parent = manager.DialogOf(parent) ? parent : 0;
        dialog->rect =
            Place(manager, dialog->parent, source->cx * charWidth / 4, source->cy * charHeight / 8);
        controls = BackendControls(*dialog, texts);
        // This map lets DialogOf get from a control's handle to its dialog; without it messages
        // and reports for controls would be dropped.
        for (const UiControlState& c : dialog->controls)
            manager.controlDialog[c.handle] = dialog->handle;
        shown = {dialog->handle,
                 dialog->parent,
                 source->title ? source->title : "",
                 dialog->rect.left,
                 dialog->rect.top,
                 dialog->rect.right - dialog->rect.left,
                 dialog->rect.bottom - dialog->rect.top,
                 source->style,
                 source->fontFace ? source->fontFace : "",
                 source->fontPoints,
                 modal,
                 controls.data(),
                 controls.size()};
        // The state is registered before the backend makes the window, since a report may come
        // from another thread as soon as the window exists. The local pointer is empty from here
        // on, hence shown.handle below.
        manager.dialogs[dialog->handle] = std::move(dialog);
    }
    // Called without the lock: a backend that calls the host from inside this operation would
    // otherwise wait for a lock its own caller holds.
    if (!backend->createDialog(&shown))
    {
        // Undoes the registration, so the refused dialog leaves no control entries, state, font or
        // table entry behind.
        std::lock_guard<std::mutex> hold(manager.lock);
        for (const UiBackendControl& c : controls)
            manager.controlDialog.erase(c.handle);
        manager.dialogs.erase(shown.handle);
        manager.fonts.erase(ownFont);
        UiWindowTableRemove(shown.handle);
        return 0;
    }
    return shown.handle;
}

// WM_DESTROY and WM_NCDESTROY, then the windows, timers and the backend's
// window go.
void Destroy(UiWindow window)
{
    // Both messages go out while the state still exists, because UiDeliver needs it to find the
    // procedure.
    UiDeliver({window, WM_DESTROY, 0, 0});
    UiDeliver({window, WM_NCDESTROY, 0, 0});
    UiManager& manager = UiManagerState();
    const UiBackend* backend = nullptr;
    std::vector<uintptr_t> timers;
    {
        std::lock_guard<std::mutex> hold(manager.lock);
        // The procedure ran without the lock and may have changed the dialogs, so the lookup is
        // made afresh and a dialog already gone ends here.
        auto found = manager.dialogs.find(window);
        if (found == manager.dialogs.end())
            return;
        for (const UiControlState& c : found->second->controls)
            manager.controlDialog.erase(c.handle);
        // The timer ids are copied because the state is erased before the backend is told to stop
        // them, outside the lock.
        timers.assign(found->second->timers.begin(), found->second->timers.end());
        manager.fonts.erase(found->second->ownFont);
        // Messages still queued for the window are dropped by delivery.
        manager.dialogs.erase(found);
        backend = manager.backend;
    }
    UiWindowTableRemove(window);
    if (backend)
    {
        for (uintptr_t id : timers)
            backend->stopTimer(window, id);
        backend->destroyDialog(window);
    }
}

// Sends WM_INITDIALOG; the dialog may have ended or been destroyed in it.
void Initialise(UiWindow window, intptr_t param)
{
    UiDeliver({window, WM_INITDIALOG, 0, param});
}

bool Exists(UiWindow window)
{
    UiManager& manager = UiManagerState();
    std::lock_guard<std::mutex> hold(manager.lock);
    // Matches dialogs, not controls. The callers ask again after running a procedure, since it may
    // have destroyed its own window.
    return manager.dialogs.count(window) != 0;
}

// The default processing of a dialog message the procedure left (0).
intptr_t DefaultDialog(UiDialogState& dialog, const UiMsg& m, UiDeferred& deferred)
{
    // Runs with the manager's lock held, so calls to the backend are put in deferred and made by
    // UiDeliver once the lock is released.
    switch (m.message)
    {
    case WM_SETTEXT:
    {
        const std::string text = m.lParam ? reinterpret_cast<const char*>(m.lParam) : "";
        UiWindowTableSetText(dialog.handle, text);
        const UiBackend* backend = UiManagerState().backend;
        const UiWindow window = dialog.handle;
        // Captures copies, not the dialog: by the time this runs the lock is free and the state
        // may be gone.
        deferred.push_back([=] { backend->setText(window, text.c_str()); });
        return 1;
    }
    case WM_GETTEXT:
    case WM_GETTEXTLENGTH:
    {
        std::string text;
        UiWindowTableGetText(dialog.handle, text);
        if (m.message == WM_GETTEXTLENGTH)
            return intptr_t(text.size());
        // wParam is the buffer size with the terminator: the title "Hello" read with size 4 gives
        // "Hel" and returns 3.
        return UiGetWindowText(dialog.handle, reinterpret_cast<char*>(m.lParam), int(m.wParam));
    }
    case WM_SETICON:
    {
        // The flag doubles as the index into icons: 0 is the small icon, 1 the big one.
        const bool big = m.wParam == ICON_BIG;
        const intptr_t previous = dialog.icons[big];
        dialog.icons[big] = m.lParam;
        const int32_t size = big ? 48 : 16;
        // lParam is used as a resource id, not as a handle. An id without an image is still stored
        // and returned by WM_GETICON, but the backend gets null pixels and shows no icon.
        const ResourceImage* image =
            m.lParam ? ResourceImageFind(RESOURCE_TYPE_GROUP_ICON, uint32_t(m.lParam), uint32_t(size))
                     : nullptr;
        const UiBackend* backend = UiManagerState().backend;
        const UiWindow window = dialog.handle;
        std::vector<uint32_t> pixels;
        // Copied as size x size pixels, 256 for the small icon and 2304 for the big one, so the
        // deferred call owns its data.
        if (image)
            pixels.assign(image->pixels, image->pixels + size_t(size) * size_t(size));
        deferred.push_back(
            [=] { backend->setIcon(window, big, pixels.empty() ? nullptr : pixels.data(), size); });
        return previous;
    }
    case WM_GETICON:
        return dialog.icons[m.wParam == ICON_BIG];
    case WM_SETFONT:
        // Only the handle is replaced; ownFont stays as Make set it, so Destroy still releases the
        // font made for this dialog.
        dialog.font = intptr_t(m.wParam);
        return 0;
    case WM_GETFONT:
        return dialog.font;
    default:
        return 0;
    }
}

} // namespace

// ---- State --------------------------------------------------------------------------------

UiControlState* UiDialogState::Control(UiWindow window)
{
    // The result points into the controls vector, so use it under the manager's lock and do not
    // keep it.
    for (UiControlState& c : controls)
        if (c.handle == window)
            return &c;
    return nullptr;
}

UiControlState* UiDialogState::ControlById(uint32_t id)
{
    // The first match wins when several controls share an id.
    for (UiControlState& c : controls)
        if (c.id == id)
            return &c;
    return nullptr;
}

UiDialogState* UiManager::DialogOf(UiWindow window)
{
    // Accepts the handle of a dialog or of one of its controls. The caller holds the lock, for as
    // long as it uses the pointer, because Destroy frees the state under it.
    auto found = dialogs.find(window);
    if (found != dialogs.end())
        return found->second.get();
    auto control = controlDialog.find(window);
    if (control == controlDialog.end())
        return nullptr;
    found = dialogs.find(control->second);
    return found == dialogs.end() ? nullptr : found->second.get();
}

UiManager& UiManagerState()
{
    static UiManager* manager = new UiManager; // lives to the process end: threads may outlive statics
    return *manager;
}

const UiBackendHost* UiDialogHost()
{
    return &kHost;
}

const UiBackend* UiActiveBackend()
{
    UiManager& manager = UiManagerState();
    std::lock_guard<std::mutex> hold(manager.lock);
    // Tested on each call, before the remembered choice, so forcing the headless backend also
    // works after another one was chosen.
    if (manager.headlessForced)
        return manager.backend = UiHeadlessBackend(&kHost);
    if (!manager.backendChosen)
    {
        // Set before the attempt, so a failed load is remembered as no backend and not retried on
        // the next call.
        manager.backendChosen = true;
        // Values other than "headless" and "none" act like an unset variable: the module is used
        // if there is a display.
        const char* chosen = getenv("UVN_UI");
        if (chosen && std::strcmp(chosen, "headless") == 0)
            manager.backend = UiHeadlessBackend(&kHost);
        // The module is loaded once: its GTK thread serves the process.
        else if (!(chosen && std::strcmp(chosen, "none") == 0) && DisplayPresent() &&
                 (manager.moduleHandle || LoadModule(manager)))
            manager.backend = &manager.module;
    }
    return manager.backend;
}

bool UiDialogsAvailable()
{
    return UiActiveBackend() != nullptr;
}

const char* UiDialogBackendName()
{
    const UiBackend* backend = UiActiveBackend();
    return backend ? backend->name : "";
}

void UiRunDeferred(UiDeferred& deferred)
{
    // Must run without the manager's lock. The calls keep the order in which they were queued, so
    // the backend sees changes in the order they were made.
    for (auto& call : deferred)
        call();
    deferred.clear();
}

// ---- Templates and dialogs ---------------------------------------------------------------

const UiDialogTemplate* UiFindDialogTemplate(const UiTemplateTable* module, uint32_t id)
{
    if (!module || !module->templates)
        return nullptr;
    for (size_t i = 0; i < module->count; ++i)
        if (module->templates[i].id == id)
            return &module->templates[i];
    return nullptr;
}

// Routes one message. One for a control is handled under the lock by UiControlMessage; one for a
// dialog goes to its procedure without the lock, so the procedure may call back into this API. A
// result of 0 from the procedure leads on to the default processing, and backend calls collected
// on the way run last.
intptr_t UiDeliver(const UiMsg& m)
{
    UiManager& manager = UiManagerState();
    UiDialogProc proc = nullptr;
    UiDeferred deferred;
    intptr_t result = 0;
    {
        std::lock_guard<std::mutex> hold(manager.lock);
        UiDialogState* dialog = manager.DialogOf(m.window);
        if (!dialog)
            return 0;
        if (UiControlState* control = dialog->Control(m.window))
            result = UiControlMessage(*dialog, *control, m.message, m.wParam, m.lParam, deferred);
        else
            proc = dialog->proc;
    }
    if (!proc)
    {
        UiRunDeferred(deferred);
        return result;
    }
    result = proc(m.window, m.message, m.wParam, m.lParam);
    if (result != 0 && m.message != WM_CLOSE)
        return result;
    {
        std::lock_guard<std::mutex> hold(manager.lock);
        // Looked up again, since the procedure may have destroyed the dialog.
        UiDialogState* dialog = manager.DialogOf(m.window);
        if (!dialog)
            return result;
        if (m.message == WM_CLOSE)
        {
            // Default processing of the close box: Cancel, unless the
            // procedure handled it or the dialog has ended already.
            if (result != 0 || dialog->ended)
                return result;
            UiControlState* cancel = dialog->ControlById(IDCANCEL);
            // Posted, not called, so the procedure sees Cancel as an ordinary command from the
            // queue. A dialog without such a control still gets it, with lParam 0.
            UiPostLocked(manager, m.window, WM_COMMAND, UI_MAKEWPARAM(IDCANCEL, BN_CLICKED),
                         intptr_t(cancel ? cancel->handle : 0));
            return 0;
        }
        result = DefaultDialog(*dialog, m, deferred);
    }
    UiRunDeferred(deferred);
    return result;
}

intptr_t UiDialogBoxParam(const UiTemplateTable* module, uint32_t id, UiWindow parent, UiDialogProc proc,
                          intptr_t param)
{
    const UiWindow window = Make(UiFindDialogTemplate(module, id), parent, proc, true);
    if (!window)
        return -1;
    // The owner takes no input while the modal dialog is open.
    const UiWindow owner = UiGetParent(window);
    // UiEnableWindow answers whether the window was disabled before, as on Windows. An owner that
    // was disabled already is therefore left so at the end, which keeps nested modal dialogs
    // right.
    const bool ownerWasEnabled = owner && !UiEnableWindow(owner, false);
    Initialise(window, param);
    UiManager& manager = UiManagerState();
    {
        std::lock_guard<std::mutex> hold(manager.lock);
        UiDialogState* dialog = manager.DialogOf(window);
        // The procedure may have ended or destroyed the dialog during WM_INITDIALOG.
        if (dialog && !dialog->ended)
            dialog->visible = true;
    }
    if (Exists(window))
    {
        manager.backend->setVisible(window, true);
        UiInvalidate(window);
    }
    auto ended = [&]
    {
        std::lock_guard<std::mutex> hold(manager.lock);
        UiDialogState* dialog = manager.DialogOf(window);
        // A dialog that has vanished counts as ended; otherwise the loop would wait for an end
        // that cannot come.
        return !dialog || dialog->ended;
    };
    // Stays -1 if the dialog is destroyed inside the loop and leaves no code to read.
    intptr_t code = -1;
    for (;;)
    {
        UiMsg m;
        const int got = UiWaitMessage(m, ended);
        if (got == 2)
            break;
        if (got == 0)
        {
            // WM_QUIT ends the modal loop and stays for the outer loop.
            UiPostQuitMessage(int(m.wParam));
            UiEndDialog(window, 0);
            break;
        }
        if (got < 0)
        {
            // A failed wait gives the code -1, unless the dialog had already ended with a code of
            // its own.
            UiEndDialog(window, -1);
            break;
        }
        UiDeliver(m);
    }
    {
        std::lock_guard<std::mutex> hold(manager.lock);
        // Read before Destroy, which erases the state and the code with it.
        if (UiDialogState* dialog = manager.DialogOf(window))
            code = dialog->code;
    }
    // The owner takes input again before the dialog goes, the order Windows uses, so that
    // activation can return to it.
    if (ownerWasEnabled)
        UiEnableWindow(owner, true);
    Destroy(window);
    return code;
}

UiWindow UiCreateDialogParam(const UiTemplateTable* module, uint32_t id, UiWindow parent, UiDialogProc proc,
                             intptr_t param)
{
    const UiDialogTemplate* source = UiFindDialogTemplate(module, id);
    const UiWindow window = Make(source, parent, proc, false);
    if (!window)
        return 0;
    Initialise(window, param);
    // Unlike a modal dialog, a modeless one is shown here just when its template asks for it;
    // otherwise the caller shows it.
    if (Exists(window) && (source->style & UI_DS_VISIBLE))
        UiShowWindow(window, SW_SHOW);
    // The procedure may have destroyed the window while it was set up, so the handle is checked
    // before it is handed out.
    return Exists(window) ? window : 0;
}

// Marks the dialog as ended and wakes its thread; the window itself is destroyed by the loop in
// UiDialogBoxParam. The first code stands: ending with 1 and then with 0 returns 1. Control
// handles are refused.
bool UiEndDialog(UiWindow window, intptr_t code)
{
    UiManager& manager = UiManagerState();
    std::lock_guard<std::mutex> hold(manager.lock);
    auto found = manager.dialogs.find(window);
    if (found == manager.dialogs.end())
        return false;
    UiDialogState& dialog = *found->second;
    if (!dialog.ended)
    {
        dialog.ended = true;
        dialog.code = code;
    }
    // The call may come from another thread, so the dialog's own queue is poked to make a waiting
    // loop check again.
    std::lock_guard<std::mutex> holdQueue(dialog.queue->lock);
    dialog.queue->poked = true;
    dialog.queue->wake.notify_all();
    return true;
}

bool UiDestroyWindow(UiWindow window)
{
    std::thread::id owner;
    {
        UiManager& manager = UiManagerState();
        std::lock_guard<std::mutex> hold(manager.lock);
        auto found = manager.dialogs.find(window);
        if (found == manager.dialogs.end())
            return false;
        // Copied so that the lock is free before Destroy, which takes it itself and runs the
        // procedure.
        owner = found->second->owner;
    }
    if (owner != std::this_thread::get_id())
        return false; // as on Windows: only the owner thread destroys a window
    Destroy(window);
    return true;
}

bool UiIsDialog(UiWindow window)
{
    return Exists(window);
}

uint32_t UiGetDialogTemplateId(UiWindow window)
{
    UiManager& manager = UiManagerState();
    std::lock_guard<std::mutex> hold(manager.lock);
    auto found = manager.dialogs.find(window);
    // 0 also stands for a handle that is no dialog.
    return found == manager.dialogs.end() ? 0 : found->second->source->id;
}

// ---- Message box --------------------------------------------------------------------------

namespace
{

// A token whose answer the backend gives to this thread's queue.
uintptr_t TakeBoxToken(std::shared_ptr<UiThreadQueue> queue, UiWindow* parent)
{
    UiManager& manager = UiManagerState();
    std::lock_guard<std::mutex> hold(manager.lock);
    const uintptr_t token = manager.nextToken++;
    // Registered before the backend opens anything, so an answer that comes at once already finds
    // its queue.
    manager.boxWaiters[token] = std::move(queue);
    // A parent that is no window of the manager is cleared, and the box opens without one.
    if (parent && !manager.DialogOf(*parent))
        *parent = 0;
    return token;
}

// Waits for the token's answer while the thread's other windows go on; the
// token is given back.
int WaitBoxAnswer(uintptr_t token, const std::shared_ptr<UiThreadQueue>& queue, bool opened)
{
    // The result when nothing was opened, the wait failed or WM_QUIT came first.
    int answer = 0;
    auto answered = [&]
    {
        // Takes the queue's lock itself, so it must not be called with that lock held. It removes
        // the answer it finds, which is why the value is kept in answer.
        std::lock_guard<std::mutex> hold(queue->lock);
        auto found = queue->answers.find(token);
        if (found == queue->answers.end())
            return false;
        answer = found->second;
        queue->answers.erase(found);
        return true;
    };
    // Skipped when the backend refused to open; the token is still given back below.
    while (opened)
    {
        UiMsg m;
        const int got = UiWaitMessage(m, answered);
        if (got == 2)
            break;
        if (got == 0)
        {
            // Posted again so that the thread's outer loop also sees the quit.
            UiPostQuitMessage(int(m.wParam));
            break;
        }
        if (got < 0)
            break;
        UiDeliver(m);
    }
    UiManager& manager = UiManagerState();
    std::lock_guard<std::mutex> hold(manager.lock);
    manager.boxWaiters.erase(token);
    return answer;
}

} // namespace

int UiMessageBox(UiWindow parent, const char* text, const char* caption, uint32_t type)
{
    const UiBackend* backend = UiActiveBackend();
    if (!backend)
        return 0;
    std::shared_ptr<UiThreadQueue> queue = UiCurrentQueue();
    const uintptr_t token = TakeBoxToken(queue, &parent);
    // Null texts become empty strings, so the backend need not check for them.
    const bool opened = backend->messageBox(token, parent, text ? text : "", caption ? caption : "", type);
    return WaitBoxAnswer(token, queue, opened);
}

int UiBackendShowChooser(const UiBackendChooser& chooser, std::string& chosen)
{
    const UiBackend* backend = UiActiveBackend();
    if (!backend || !backend->chooser)
        return -1;
    std::shared_ptr<UiThreadQueue> queue = UiCurrentQueue();
    const uintptr_t token = TakeBoxToken(queue, nullptr);
    const bool opened = backend->chooser(token, 0, &chooser);
    const int answer = WaitBoxAnswer(token, queue, opened);
    UiManager& manager = UiManagerState();
    std::lock_guard<std::mutex> hold(manager.lock);
    // Looked for whatever the answer was, so a path already stored does not stay behind under a
    // finished token.
    auto found = manager.chosenPaths.find(token);
    if (found != manager.chosenPaths.end())
    {
        chosen = found->second;
        manager.chosenPaths.erase(found);
    }
    // An empty path counts as cancelled even though the backend reported it as chosen.
    return answer == 1 && !chosen.empty() ? 1 : 0;
}
