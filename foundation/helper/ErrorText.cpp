/*
 * Turns Windows error codes into one-line texts for messages and traces. ErrorSystemMessage
 * searches a fixed table, HelperFormatError makes a line from its result or from the number, and
 * HelperLastErrorText applies that to the calling thread's last error. The returned lines live in
 * per-thread buffers, so a text is valid only until the same function is called again on that
 * thread.
 */
#include "foundation/helper/ErrorText.h"

#include "platform/LastError.h"

#include <cstdio>
#include <cstring>

namespace
{
constexpr uint32_t kInternalError = 0x80090020; // NTE_FAIL

struct ErrorMessage
{
    uint32_t code;
    const char* text;
};

// The texts of the Windows message table for the codes that occur here.
const ErrorMessage kMessages[] = {
    {0, "The operation completed successfully.\r\n"},
    {1, "Incorrect function.\r\n"},
    {2, "The system cannot find the file specified.\r\n"},
    {3, "The system cannot find the path specified.\r\n"},
    {5, "Access is denied.\r\n"},
    {6, "The handle is invalid.\r\n"},
    {8, "Not enough memory resources are available to process this command.\r\n"},
    {14, "Not enough memory resources are available to complete this operation.\r\n"},
    {87, "The parameter is incorrect.\r\n"},
    {122, "The data area passed to a system call is too small.\r\n"},
    {183, "Cannot create a file when that file already exists.\r\n"},
    {234, "More data is available.\r\n"},
    {259, "No more data is available.\r\n"},
    {1223, "The operation was canceled by the user.\r\n"},
    {1332, "No mapping between account names and security IDs was done.\r\n"},
    {0x80090009, "Invalid flags specified.\r\n"},
    {0x8009000F, "Object already exists.\r\n"},
    {0x80090016, "Keyset does not exist\r\n"},
    {0x80090020, "An internal error occurred.\r\n"},
    {0x80100002, "The action was cancelled by an SCardCancel request.\r\n"},
    {0x80100004, "One or more of the supplied parameters could not be properly interpreted.\r\n"},
    {0x80100006, "Not enough memory available to complete this command.\r\n"},
    {0x80100008, "The data buffer to receive returned data is too small for the returned data.\r\n"},
    {0x8010000A, "The user-specified timeout value has expired.\r\n"},
    {0x8010000C, "The operation requires a Smart Card, but no Smart Card is currently in the device.\r\n"},
    {0x80100017, "The specified reader is not currently available for use.\r\n"},
    {0x8010001D, "The Smart Card Resource Manager is not running.\r\n"},
    {0x8010002E, "Cannot find a smart card reader.\r\n"},
    {0x80100069, "The smart card has been removed, so that further communication is not possible.\r\n"},
};

// Per thread: a text handed to one thread's caller is never overwritten by
// another thread before that caller has traced it.
thread_local char t_formatBuffer[128];
// Separate from the format buffer, so a later HelperFormatError call does not overwrite a text
// from HelperLastErrorText.
thread_local char t_lastErrorBuffer[128];
} // namespace

// Returns the table text itself, with its CR LF, or null for a code that is not listed.
const char* ErrorSystemMessage(uint32_t code)
{
    for (const ErrorMessage& message : kMessages)
        if (message.code == code)
            return message.text;
    return nullptr;
}

const char* HelperFormatError(uint32_t code)
{
    // Code 0 is shown as an internal error, so a failure without a code does not read as a
    // success.
    if (code == 0)
        code = kInternalError;
    const char* text = ErrorSystemMessage(code);
    size_t length = text ? std::strlen(text) : 0;
    // Covers unknown codes as well as texts with nothing besides a line end. Code 1000 gives
    // "0x000003E8, 1000"; the decimal is signed, so 0xFFFFFFFF ends in -1.
    if (length < 3)
    {
        std::snprintf(t_formatBuffer, sizeof t_formatBuffer, "0x%.8X, %d", code, int32_t(code));
        return t_formatBuffer;
    }
    // Leaves one byte for the terminator when a text has to be cut.
    if (length >= sizeof t_formatBuffer)
        length = sizeof t_formatBuffer - 1;
    std::memcpy(t_formatBuffer, text, length);
    t_formatBuffer[length] = 0;
    // Ends the text before its CR LF: "Access is denied." with line end has 19 characters, so the
    // zero goes to index 17.
    if (length >= 2 && t_formatBuffer[length - 2] == '\r' && t_formatBuffer[length - 1] == '\n')
        t_formatBuffer[length - 2] = 0;
    return t_formatBuffer;
}

const char* HelperLastErrorText(bool success)
{
    if (success)
    {
        SetLastError(0);
        return "OK";
    }
    // Read before any formatting, since the calls below could change it.
    uint32_t error = GetLastError();
    if (error == 0)
        error = kInternalError;
    std::snprintf(t_lastErrorBuffer, sizeof t_lastErrorBuffer, "%s", HelperFormatError(error));
    // Puts the code back so the caller can still query it after tracing; a missing code has by now
    // become the internal error.
    SetLastError(error);
    return t_lastErrorBuffer;
}
