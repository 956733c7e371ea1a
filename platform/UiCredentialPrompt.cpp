/*
 * Answers a credential request from one of two sources: a queue of scripted blocks while the
 * active backend is named "headless", otherwise the installed prompt function. The script calls
 * and the headless prompt share one locked state, so blocks are used first in, first out.
 */
#include "platform/UiCredentialPrompt.h"

#include "platform/UiBackend.h"
#include "platform/UiDialogState.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>

namespace
{

std::atomic<UiCredentialPromptFunction> g_prompt{nullptr};

struct Script
{
    std::mutex lock;
    std::deque<std::vector<uint8_t>> answers;
    std::vector<uint32_t> errors;
};

// Not freed, so threads still running at process exit can use it.
Script& TheScript()
{
    static Script* script = new Script;
    return *script;
}

bool HeadlessActive()
{
    const UiBackend* backend = UiActiveBackend();
    return backend && backend->name && std::strcmp(backend->name, "headless") == 0;
}

} // namespace

void UiCredentialSetPrompt(UiCredentialPromptFunction prompt)
{
    g_prompt.store(prompt);
}

UiCredentialAnswer UiCredentialPrompt(const char* caption, const char* message, uint32_t errorCode,
                                      const std::vector<uint8_t>& input, std::vector<uint8_t>& output)
{
    output.clear();
    if (HeadlessActive())
    {
        Script& script = TheScript();
        std::lock_guard<std::mutex> hold(script.lock);
        // Recorded before the queue is checked, so cancelled prompts count too.
        script.errors.push_back(errorCode);
        if (script.answers.empty())
            return UiCredentialAnswer::Cancelled;
        output = std::move(script.answers.front());
        script.answers.pop_front();
        // An empty block uses up its turn: after {} and {1,2} the first call is cancelled and the
        // second returns Ok with two bytes.
        return output.empty() ? UiCredentialAnswer::Cancelled : UiCredentialAnswer::Ok;
    }
    // Loaded once, so the pointer tested is the pointer called even if another thread replaces it.
    if (const UiCredentialPromptFunction prompt = g_prompt.load())
        return prompt(caption, message, errorCode, input, output);
    return UiCredentialAnswer::Unavailable;
}

void UiScriptCredentialAnswer(const std::vector<uint8_t>& block)
{
    Script& script = TheScript();
    std::lock_guard<std::mutex> hold(script.lock);
    script.answers.push_back(block);
}

std::vector<uint32_t> UiScriptCredentialErrors()
{
    Script& script = TheScript();
    std::lock_guard<std::mutex> hold(script.lock);
    return script.errors;
}

void UiScriptCredentialReset()
{
    Script& script = TheScript();
    std::lock_guard<std::mutex> hold(script.lock);
    script.answers.clear();
    script.errors.clear();
}
