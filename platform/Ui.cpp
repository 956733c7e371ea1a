#include "platform/Ui.h"
#include "platform/UiBackend.h"
#include "platform/UiDesktop.h"
#include "platform/UiWindowTable.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace
{
struct Answer
{
    bool confirm;
    std::string path;
};

struct WindowRecord
{
    UiWindow handle;
    UiWindow parent;
    uint32_t processId;
    std::string className;
    std::string title;
    std::string station = UI_DEFAULT_STATION;
    std::string desktop = UI_DEFAULT_DESKTOP;
    uint32_t style = UI_WS_VISIBLE;
    uint32_t exStyle = 0;
    int id = 0;
};

struct DesktopRecord
{
    std::string station;
    std::string desktop;
    uint32_t openError;
};

struct UiState
{
    std::mutex lock;
    bool clipboardOpen = false;
    bool clipboardHasText = false;
    std::string clipboardText;
    std::deque<Answer> answers;
    bool haveFileRequest = false;
    UiFileChooserRequest fileRequest;
    bool haveFolderRequest = false;
    std::string folderTitle;
    uint32_t folderFlags = 0;
    // In the order the windows were made; handles count up from 0x10 and
    // are never reused within a script.
    std::vector<WindowRecord> windows;
    UiWindow nextWindow = 0x10;
    // The stations and desktops in the order they were made, the process's
    // station, and what the desktop walk did.
    std::vector<DesktopRecord> desktops = {{UI_DEFAULT_STATION, UI_DEFAULT_DESKTOP, 0}};
    std::string station = UI_DEFAULT_STATION;
    std::vector<UiScriptAction> actions;
    UiWindow focus = 0;
};

UiState& State()
{
    // Never destroyed: dialog threads and the GTK thread may use the window
    // table while the process ends.
    static UiState* state = new UiState;
    return *state;
}

// The next scripted answer; none means the user cancels.
// The scripted answer of a chooser: -1 when there is none, else 1 with the
// path confirmed or 0 for a cancel.
int TakeAnswer(UiState& state, std::string& chosen)
{
    if (state.answers.empty())
    {
        // A scripted run of another process: every chooser confirms the
        // path the environment names.
        const char* scripted = std::getenv(UI_CHOOSER_VARIABLE);
        if (!scripted || !*scripted)
            return -1;
        chosen = scripted;
        return 1;
    }
    const Answer answer = state.answers.front();
    state.answers.pop_front();
    if (answer.confirm)
        chosen = answer.path;
    return answer.confirm ? 1 : 0;
}
const WindowRecord* FindWindow(const UiState& state, UiWindow window)
{
    if (window == 0)
        return nullptr;
    for (const WindowRecord& record : state.windows)
        if (record.handle == window)
            return &record;
    return nullptr;
}

// The descendants of parent, each child followed by its own descendants.
void CollectBelow(const UiState& state, UiWindow parent, std::vector<UiWindow>& out)
{
    for (const WindowRecord& record : state.windows)
        if (record.parent == parent)
        {
            out.push_back(record.handle);
            CollectBelow(state, record.handle, out);
        }
}

// The callbacks run on a copy of the handles taken under the lock, so that
// they may call back into the window functions.
bool Walk(const std::vector<UiWindow>& handles, UiWindowEnumProc proc, intptr_t parameter)
{
    if (!proc)
        return false;
    for (UiWindow handle : handles)
        if (!proc(handle, parameter))
            return false;
    return true;
}

// ---- The display's windows (UiDesktop.h) ------------------------------------------
// Their handles carry a tag above any handle of the table: the X11 window id
// below it, and a second tag for the focused field that stands for a
// window's password field.
constexpr UiWindow kDisplayTag = UiWindow(1) << 40;
constexpr UiWindow kFieldTag = UiWindow(1) << 41;
constexpr UiWindow kDisplayIdMask = kDisplayTag - 1;

const UiDesktopBackend* Display()
{
    static const UiDesktopBackend* display = []() -> const UiDesktopBackend*
    {
        auto open = reinterpret_cast<UiDesktopOpenFunction>(UiModuleSymbol(UI_DESKTOP_OPEN_NAME));
        static UiDesktopBackend backend{};
        if (!open || !open(&backend) || backend.version != UI_DESKTOP_VERSION)
            return nullptr;
        return &backend;
    }();
    return display;
}

bool IsDisplayWindow(UiWindow window)
{
    return (window & kDisplayTag) != 0 && Display();
}

bool IsDisplayField(UiWindow window)
{
    return (window & kFieldTag) != 0;
}

uint64_t DisplayId(UiWindow window)
{
    return window & kDisplayIdMask;
}

int DisplayTitle(UiWindow window, char* buffer, int size)
{
    if (buffer && size > 0)
        *buffer = 0;
    return IsDisplayField(window) ? 0 : Display()->title(DisplayId(window), buffer, size);
}

int DisplayClassName(UiWindow window, char* buffer, int size)
{
    if (IsDisplayField(window))
        return UiCopyText("Edit", buffer, size);
    if (buffer && size > 0)
        *buffer = 0;
    return Display()->className(DisplayId(window), buffer, size);
}

bool DisplayProcessId(UiWindow window, uint32_t* processId)
{
    return Display()->processId(DisplayId(window), processId);
}

// A top-level window has one child: its focused field.
bool DisplayChildren(UiWindow parent, UiWindowEnumProc proc, intptr_t parameter)
{
    if (!proc)
        return false;
    return IsDisplayField(parent) || proc(parent | kFieldTag, parameter);
}

} // namespace

bool UiEnumWindows(UiWindowEnumProc proc, intptr_t parameter)
{
    std::vector<UiWindow> handles;
    {
        UiState& state = State();
        std::lock_guard<std::mutex> hold(state.lock);
        for (const WindowRecord& record : state.windows)
            if (record.parent == 0)
                handles.push_back(record.handle);
    }
    return Walk(handles, proc, parameter);
}

bool UiEnumChildWindows(UiWindow parent, UiWindowEnumProc proc, intptr_t parameter)
{
    if (IsDisplayWindow(parent))
        return DisplayChildren(parent, proc, parameter);
    std::vector<UiWindow> handles;
    {
        UiState& state = State();
        std::lock_guard<std::mutex> hold(state.lock);
        if (!FindWindow(state, parent))
            return false;
        CollectBelow(state, parent, handles);
    }
    return Walk(handles, proc, parameter);
}

bool UiGetWindowProcessId(UiWindow window, uint32_t* processId)
{
    if (IsDisplayWindow(window))
        return DisplayProcessId(window, processId);
    UiState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    const WindowRecord* record = FindWindow(state, window);
    if (!record)
        return false;
    if (processId)
        *processId = record->processId;
    return true;
}

namespace
{

// One text of a window (class or title) into the caller's buffer; an
// unknown window gives the empty text and 0.
int CopyWindowText(UiWindow window, std::string WindowRecord::*text, char* buffer, int size)
{
    UiState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    const WindowRecord* record = FindWindow(state, window);
    if (!record)
    {
        UiCopyText(std::string(), buffer, size);
        return 0;
    }
    return UiCopyText(record->*text, buffer, size);
}

} // namespace

int UiGetClassName(UiWindow window, char* buffer, int size)
{
    if (IsDisplayWindow(window))
        return DisplayClassName(window, buffer, size);
    return CopyWindowText(window, &WindowRecord::className, buffer, size);
}

int UiGetWindowText(UiWindow window, char* buffer, int size)
{
    if (IsDisplayWindow(window))
        return DisplayTitle(window, buffer, size);
    return CopyWindowText(window, &WindowRecord::title, buffer, size);
}

UiWindow UiScriptAddWindow(UiWindow parent, uint32_t processId, const std::string& className,
                           const std::string& title)
{
    return UiWindowTableAdd(parent, processId, className, title);
}

UiWindow UiWindowTableAdd(UiWindow parent, uint32_t processId, const std::string& className,
                          const std::string& title)
{
    UiState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    if (parent != 0 && !FindWindow(state, parent))
        return 0;
    const UiWindow handle = state.nextWindow++;
    state.windows.push_back({handle, parent, processId, className, title});
    return handle;
}

void UiWindowTableRemove(UiWindow window)
{
    UiState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    std::vector<UiWindow> gone{window};
    CollectBelow(state, window, gone);
    std::erase_if(state.windows, [&](const WindowRecord& record)
                  { return std::find(gone.begin(), gone.end(), record.handle) != gone.end(); });
}

bool UiWindowTableSetText(UiWindow window, const std::string& text)
{
    UiState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    for (WindowRecord& record : state.windows)
        if (record.handle == window)
        {
            record.title = text;
            return true;
        }
    return false;
}

bool UiWindowTableGetText(UiWindow window, std::string& text)
{
    UiState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    const WindowRecord* record = FindWindow(state, window);
    if (record)
        text = record->title;
    return record != nullptr;
}

UiWindow UiFindWindow(const char* className, const char* title)
{
    UiState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    for (const WindowRecord& record : state.windows)
        if (record.parent == 0 && (!className || record.className == className) &&
            (!title || record.title == title))
            return record.handle;
    return 0;
}

bool UiClipboardOpen()
{
    UiState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    if (state.clipboardOpen)
        return false;
    state.clipboardOpen = true;
    return true;
}

void UiClipboardClose()
{
    UiState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    state.clipboardOpen = false;
}

bool UiClipboardEmpty()
{
    UiState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    if (!state.clipboardOpen)
        return false;
    state.clipboardHasText = false;
    state.clipboardText.clear();
    return true;
}

bool UiClipboardSetText(const std::string& text)
{
    UiState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    if (!state.clipboardOpen)
        return false;
    state.clipboardText = text;
    state.clipboardHasText = true;
    return true;
}

bool UiClipboardGetText(std::string& text)
{
    UiState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    if (!state.clipboardOpen || !state.clipboardHasText)
        return false;
    text = state.clipboardText;
    return true;
}

bool UiShowFileChooser(const UiFileChooserRequest& request, std::string& chosen)
{
    {
        UiState& state = State();
        std::lock_guard<std::mutex> hold(state.lock);
        state.fileRequest = request;
        state.haveFileRequest = true;
        const int scripted = TakeAnswer(state, chosen);
        if (scripted >= 0)
            return scripted == 1;
    }
    // A person answers on the backend's own chooser, when it has one.
    std::vector<const char*> names;
    std::vector<const char*> patterns;
    for (const auto& [name, pattern] : request.filters)
    {
        names.push_back(name.c_str());
        patterns.push_back(pattern.c_str());
    }
    const std::string title = !request.title.empty() ? request.title
                              : request.open         ? "Open File"
                                                     : "Save File";
    const UiBackendChooser chooser{request.open ? UI_CHOOSER_OPEN : UI_CHOOSER_SAVE,
                                   title.c_str(),
                                   request.folder.c_str(),
                                   request.fileName.c_str(),
                                   names.data(),
                                   patterns.data(),
                                   names.size()};
    return UiBackendShowChooser(chooser, chosen) == 1;
}

bool UiShowFolderChooser(const std::string& title, uint32_t flags, std::string& chosen)
{
    {
        UiState& state = State();
        std::lock_guard<std::mutex> hold(state.lock);
        state.folderTitle = title;
        state.folderFlags = flags;
        state.haveFolderRequest = true;
        const int scripted = TakeAnswer(state, chosen);
        if (scripted >= 0)
            return scripted == 1;
    }
    const UiBackendChooser chooser{
        UI_CHOOSER_FOLDER, title.empty() ? "Select Folder" : title.c_str(), "", "", nullptr, nullptr, 0};
    return UiBackendShowChooser(chooser, chosen) == 1;
}

void UiScriptChooserAnswer(bool confirm, const std::string& path)
{
    UiState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    state.answers.push_back({confirm, path});
}

bool UiLastFileChooserRequest(UiFileChooserRequest& request)
{
    UiState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    if (state.haveFileRequest)
        request = state.fileRequest;
    return state.haveFileRequest;
}

bool UiLastFolderChooser(std::string& title, uint32_t& flags)
{
    UiState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    title = state.folderTitle;
    flags = state.folderFlags;
    return state.haveFolderRequest;
}

void UiResetScript()
{
    UiState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    state.clipboardOpen = false;
    state.clipboardHasText = false;
    state.clipboardText.clear();
    state.answers.clear();
    state.haveFileRequest = false;
    state.fileRequest = UiFileChooserRequest();
    state.haveFolderRequest = false;
    state.folderTitle.clear();
    state.folderFlags = 0;
    state.windows.clear();
    state.desktops = {{UI_DEFAULT_STATION, UI_DEFAULT_DESKTOP, 0}};
    state.station = UI_DEFAULT_STATION;
    state.actions.clear();
    state.focus = 0;
}

// ---- Stations, desktops and other programs' dialogs -----------------------------

namespace
{

WindowRecord* FindWritable(UiState& state, UiWindow window)
{
    for (WindowRecord& record : state.windows)
        if (record.handle == window)
            return &record;
    return nullptr;
}

void Record(UiState& state, UiScriptAction action)
{
    state.actions.push_back(std::move(action));
}

void AddDesktopLocked(UiState& state, const std::string& station, const std::string& desktop, uint32_t error)
{
    for (DesktopRecord& record : state.desktops)
        if (record.station == station && record.desktop == desktop)
        {
            record.openError = error;
            return;
        }
    state.desktops.push_back({station, desktop, error});
}

bool WalkNames(const std::vector<std::string>& names, UiNameEnumProc proc, intptr_t parameter)
{
    if (!proc)
        return false;
    for (const std::string& name : names)
        if (!proc(name.c_str(), parameter))
            return false;
    return true;
}

} // namespace

bool UiEnumWindowStations(UiNameEnumProc proc, intptr_t parameter)
{
    std::vector<std::string> names;
    {
        UiState& state = State();
        std::lock_guard<std::mutex> hold(state.lock);
        for (const DesktopRecord& record : state.desktops)
            if (std::find(names.begin(), names.end(), record.station) == names.end())
                names.push_back(record.station);
    }
    return WalkNames(names, proc, parameter);
}

bool UiSetProcessWindowStation(const char* station)
{
    UiState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    for (const DesktopRecord& record : state.desktops)
        if (station && record.station == station)
        {
            state.station = station;
            return true;
        }
    return false;
}

std::string UiGetProcessWindowStation()
{
    UiState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    return state.station;
}

bool UiEnumDesktops(const char* station, UiNameEnumProc proc, intptr_t parameter)
{
    std::vector<std::string> names;
    {
        UiState& state = State();
        std::lock_guard<std::mutex> hold(state.lock);
        for (const DesktopRecord& record : state.desktops)
            if (station && record.station == station)
                names.push_back(record.desktop);
    }
    if (names.empty())
        return false;
    return WalkNames(names, proc, parameter);
}

bool UiEnumDesktopWindows(const char* desktop, UiWindowEnumProc proc, intptr_t parameter, uint32_t* error)
{
    std::vector<UiWindow> handles;
    bool onDisplay = false;
    {
        UiState& state = State();
        std::lock_guard<std::mutex> hold(state.lock);
        const std::string name = desktop ? desktop : UI_DEFAULT_DESKTOP;
        const DesktopRecord* found = nullptr;
        for (const DesktopRecord& record : state.desktops)
            if (record.station == state.station && record.desktop == name)
                found = &record;
        const uint32_t failure = !found ? 2u : found->openError;
        if (failure)
        {
            if (error)
                *error = failure;
            return false;
        }
        for (const WindowRecord& record : state.windows)
            if (record.parent == 0 && record.station == state.station && record.desktop == name)
                handles.push_back(record.handle);
        onDisplay = state.station == UI_DEFAULT_STATION && name == UI_DEFAULT_DESKTOP;
    }
    // The display's windows belong to the process's first desktop.
    if (onDisplay && Display())
    {
        uint64_t ids[1024];
        const size_t count = Display()->topLevel(ids, sizeof ids / sizeof ids[0]);
        for (size_t i = 0; i < count; ++i)
            handles.push_back(UiWindow(ids[i] & kDisplayIdMask) | kDisplayTag);
    }
    return Walk(handles, proc, parameter);
}

bool UiGetWindowStyle(UiWindow window, uint32_t* style, uint32_t* exStyle)
{
    uint32_t s = 0, x = 0;
    if (IsDisplayWindow(window))
        s = IsDisplayField(window) ? UI_WS_VISIBLE | UI_ES_PASSWORD
                                   : (Display()->visible(DisplayId(window)) ? UI_WS_VISIBLE : 0);
    else
    {
        UiState& state = State();
        std::lock_guard<std::mutex> hold(state.lock);
        const WindowRecord* record = FindWindow(state, window);
        if (!record)
            return false;
        s = record->style;
        x = record->exStyle;
    }
    if (style)
        *style = s;
    if (exStyle)
        *exStyle = x;
    return true;
}

UiWindow UiWalkGetParent(UiWindow window)
{
    if (IsDisplayWindow(window))
        return IsDisplayField(window) ? window & ~kFieldTag : 0;
    UiState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    const WindowRecord* record = FindWindow(state, window);
    return record ? record->parent : 0;
}

int UiWalkGetCtrlId(UiWindow window)
{
    if (IsDisplayWindow(window))
        return 0;
    UiState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    const WindowRecord* record = FindWindow(state, window);
    return record ? record->id : 0;
}

bool UiWalkSetText(UiWindow window, const char* text)
{
    if (IsDisplayWindow(window))
        return IsDisplayField(window) && Display()->focus(DisplayId(window)) &&
               Display()->typeText(text ? text : "");
    UiState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    WindowRecord* record = FindWritable(state, window);
    if (!record)
        return false;
    record->title = text ? text : "";
    Record(state, {UiScriptAction::SET_TEXT, window, 0, 0, record->title});
    return true;
}

bool UiClearEdit(UiWindow window)
{
    if (IsDisplayWindow(window))
        return Display()->focus(DisplayId(window)) && Display()->clearFocused();
    UiState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    WindowRecord* record = FindWritable(state, window);
    if (!record)
        return false;
    record->title.clear();
    Record(state, {UiScriptAction::CLEAR, window, 0, 0, {}});
    return true;
}

bool UiSetForegroundFocus(UiWindow window)
{
    const bool display = IsDisplayWindow(window);
    UiState& state = State();
    {
        std::lock_guard<std::mutex> hold(state.lock);
        if (!display && !FindWindow(state, window))
            return false;
        state.focus = window;
        if (!display)
            Record(state, {UiScriptAction::FOCUS, window, 0, 0, {}});
    }
    return !display || Display()->focus(DisplayId(window));
}

bool UiSendCommand(UiWindow dialog, uint32_t id, UiWindow control)
{
    if (IsDisplayWindow(dialog))
        return false;
    UiState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    if (!FindWindow(state, dialog))
        return false;
    Record(state, {UiScriptAction::COMMAND, dialog, control, id, {}});
    return true;
}

bool UiSendEnterKey()
{
    UiState& state = State();
    UiWindow focus = 0;
    {
        std::lock_guard<std::mutex> hold(state.lock);
        focus = state.focus;
        if (!IsDisplayWindow(focus))
        {
            Record(state, {UiScriptAction::ENTER, focus, 0, 0, {}});
            return true;
        }
    }
    return Display()->pressEnter();
}

void UiScriptAddDesktop(const std::string& station, const std::string& desktop, uint32_t openError)
{
    UiState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    AddDesktopLocked(state, station, desktop, openError);
}

UiWindow UiScriptAddDesktopWindow(const std::string& station, const std::string& desktop, uint32_t processId,
                                  const std::string& className, const std::string& title)
{
    UiState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    bool known = false;
    for (const DesktopRecord& record : state.desktops)
        known = known || (record.station == station && record.desktop == desktop);
    if (!known)
        state.desktops.push_back({station, desktop, 0});
    const UiWindow handle = state.nextWindow++;
    WindowRecord record{handle, 0, processId, className, title};
    record.station = station;
    record.desktop = desktop;
    state.windows.push_back(record);
    return handle;
}

bool UiScriptSetWindowStyle(UiWindow window, uint32_t style, uint32_t exStyle, int id)
{
    UiState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    WindowRecord* record = FindWritable(state, window);
    if (!record)
        return false;
    record->style = style;
    record->exStyle = exStyle;
    record->id = id;
    return true;
}

std::vector<UiScriptAction> UiScriptTakeActions()
{
    UiState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    std::vector<UiScriptAction> taken;
    taken.swap(state.actions);
    return taken;
}
