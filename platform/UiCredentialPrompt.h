// The credential prompt for smart-card certificates: a window of this
// system (the counterpart of the system credential prompt of the platform
// this code came from) that shows a caption, a message, the certificate
// line of an input block, the text of an error code above a PIN field, and
// OK and Cancel.  The input block is a certificate-logon block (see
// dialogs/DlgCredUi.h); the answer is the same layout with the PIN, packed
// by UiCredentialProtect, in its Pin string.
//
// The backend that shows it is installed by the dialog backends; the
// headless backend answers with the blocks a test scripted (in order; none
// left is a cancel), malformed ones included.  Without either there is no
// prompt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class UiCredentialAnswer : int
{
    Unavailable = -1,
    Cancelled = 0,
    Ok = 1,
};

// A backend's prompt: fills out with the answer block on Ok.
typedef UiCredentialAnswer (*UiCredentialPromptFunction)(const char* caption, const char* message,
                                                         uint32_t errorCode,
                                                         const std::vector<uint8_t>& input,
                                                         std::vector<uint8_t>& output);
void UiCredentialSetPrompt(UiCredentialPromptFunction prompt);

// Shows the prompt: the installed one, else the headless script when the
// headless backend is active, else Unavailable.  The error codes seen are
// recorded for the headless script.
UiCredentialAnswer UiCredentialPrompt(const char* caption, const char* message, uint32_t errorCode,
                                      const std::vector<uint8_t>& input, std::vector<uint8_t>& output);

// The headless script: the next answer blocks (an empty block is a
// cancel), the error codes the prompts showed, and a reset.
void UiScriptCredentialAnswer(const std::vector<uint8_t>& block);
std::vector<uint32_t> UiScriptCredentialErrors();
void UiScriptCredentialReset();
