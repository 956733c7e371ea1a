// The plug-in API of the main library as its bindings call it: the host
// callbacks an engine handle is created with and the signatures of the nine
// exports.  The library is loaded at run time and its exports looked up by
// name ("Plg" + word, or "P_" + word in a library found under the legacy
// name); nothing links against it.
#pragma once

#include <cstdint>

// The opaque engine handle of PlgInitialize.
typedef void* PlgHandle;

// Fetches the data behind a URL for the engine: the host sets *outData and
// *outLength (a null pointer or a length of 0 or less means no data); the
// engine copies the bytes at once.  The result goes back to the engine.
typedef int (*PlgDownloadCallback)(void* downloadData, const char* url, const unsigned char** outData,
                                   intptr_t* outLength);
// Posts a form body to a URL and window of the page; 0 means success.
typedef int (*PlgPostCallback)(void* postData, const char* url, const char* windowName, const char* body,
                               intptr_t length);
// The process-wide trace callback: one line of text and its length.
typedef void (*PlgTraceCallback)(const char* text, unsigned length);

extern "C"
{
    // Nonzero on success, the new handle then in *engine.
    typedef int (*PlgInitializeEntry)(PlgDownloadCallback download, void* downloadData, PlgPostCallback post,
                                      void* postData, PlgHandle* engine);
    // The legacy form: called with four nulls, it gives the handle itself
    // (null on failure).
    typedef PlgHandle (*PlgLegacyInitializeEntry)(void*, void*, void*, void*);
    typedef void (*PlgFinalizeEntry)(PlgHandle engine);
    typedef void (*PlgClearEntry)(PlgHandle engine);
    typedef void (*PlgSetParentWndEntry)(PlgHandle engine, void* window);
    typedef void (*PlgSetTraceCallbackEntry)(PlgTraceCallback callback);
    typedef void (*PlgSetPropertyEntry)(PlgHandle engine, const char* name, const char* value);
    // Texts the engine owns until the next call on the handle.
    typedef const char* (*PlgGetPropertyEntry)(PlgHandle engine, const char* name);
    typedef const char* (*PlgEnumPropertyEntry)(PlgHandle engine, const char* name, const char* index);
    typedef int (*PlgInvokeEntry)(PlgHandle engine, const char* method);
}
