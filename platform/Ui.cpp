#include "platform/Ui.h"

#include <deque>
#include <mutex>

namespace
{
struct Answer
{
    bool confirm;
    std::string path;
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
};

UiState& State()
{
    static UiState state;
    return state;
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
} // namespace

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
}
