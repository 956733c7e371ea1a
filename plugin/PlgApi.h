// The plug-in API of the main library: the nine Plg* exports through which
// every host drives the engine, and the host callback types they take.
// Hosts bind the exports by name at run time; nothing links against them.
// Each export checks its arguments and limits, forwards to the engine
// object behind the handle (CPlg) and lets no exception out.
#pragma once

#include "pkcs11/types/Export.h"
#include "platform/Ui.h"

#include <cstddef>
#include <cstdint>

// Fetches the data behind a URL: the host sets *outData and *outLength; the
// engine copies the bytes at once and never frees them.  A null pointer or
// a length of 0 or less is no data.  The result is the fetch's result.
typedef int (*PlgDownloadCallback)(void* downloadData, const char* url, const unsigned char** outData,
                                   intptr_t* outLength);
// Posts a result to the page (URL, window name, UTF-8 form body); 0 is
// success.
typedef int (*PlgPostCallback)(void* postData, const char* url, const char* windowName, const char* body,
                               intptr_t length);
// Receives every trace line of the process: the message without the
// process, thread and time prefix, ending in a line feed, and its length.
typedef void (*PlgTraceCallback)(const char* text, unsigned length);

// The limits of the boundary: longer names, values and index texts are
// refused before the engine sees them.
constexpr size_t kPlgMaxName = 128;
constexpr size_t kPlgMaxValue = 0x1000000;
constexpr size_t kPlgMaxIndex = 4;

extern "C"
{
    // Creates an engine and stores its handle; nonzero on success, 0 (and
    // the handle not written) on failure.  Callbacks may be null.
    UVN_EXPORT int PlgInitialize(PlgDownloadCallback download, void* downloadData, PlgPostCallback post,
                                 void* postData, void** handle);
    // Finalises and destroys the engine; a null handle is ignored.
    UVN_EXPORT void PlgFinalize(void* handle);
    // Brings the per-operation properties back to their defaults.
    UVN_EXPORT void PlgClear(void* handle);
    // Installs (null: removes) the process-wide trace callback.
    UVN_EXPORT void PlgSetTraceCallback(PlgTraceCallback callback);
    // The owner window of the engine's dialogs.
    UVN_EXPORT void PlgSetParentWnd(void* handle, UiWindow window);
    // Writes a property; no result reaches the host.
    UVN_EXPORT void PlgSetProperty(void* handle, const char* name, const char* value);
    // Reads a property: a text owned by the handle until its next call, the
    // empty text when there is nothing to give.
    UVN_EXPORT const char* PlgGetProperty(void* handle, const char* name);
    // One item of a list property by index ("0" upward); empty past the end.
    UVN_EXPORT const char* PlgEnumProperty(void* handle, const char* name, const char* index);
    // Runs a method: 0 success, 1 unknown or refused, 19 bad argument, else
    // the method's own code.
    UVN_EXPORT int PlgInvoke(void* handle, const char* method);
}
