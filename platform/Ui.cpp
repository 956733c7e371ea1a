#include "platform/Ui.h"
#include "platform/UiWindowTable.h"

#include <algorithm>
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
};

UiState& State()
{
    // Never destroyed: dialog threads and the GTK thread may use the window
    // table while the process ends.
    static UiState* state = new UiState;
    return *state;
}

// The next scripted answer; none means the user cancels.
bool TakeAnswer(UiState& state, std::string& chosen)
{
    if (state.answers.empty())
        return false;
    const Answer answer = state.answers.front();
    state.answers.pop_front();
    if (answer.confirm)
        chosen = answer.path;
    return answer.confirm;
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

int CopyText(const std::string& text, char* buffer, int size)
{
    if (!buffer || size <= 0)
        return 0;
    const size_t length = std::min(text.size(), size_t(size - 1));
    std::memcpy(buffer, text.data(), length);
    buffer[length] = 0;
    return int(length);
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
        CopyText(std::string(), buffer, size);
        return 0;
    }
    return CopyText(record->*text, buffer, size);
}

} // namespace

int UiGetClassName(UiWindow window, char* buffer, int size)
{
    return CopyWindowText(window, &WindowRecord::className, buffer, size);
}

int UiGetWindowText(UiWindow window, char* buffer, int size)
{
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
    UiState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    state.fileRequest = request;
    state.haveFileRequest = true;
    return TakeAnswer(state, chosen);
}

bool UiShowFolderChooser(const std::string& title, uint32_t flags, std::string& chosen)
{
    UiState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    state.folderTitle = title;
    state.folderFlags = flags;
    state.haveFolderRequest = true;
    return TakeAnswer(state, chosen);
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
}
