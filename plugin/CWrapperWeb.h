// The plug-in API as code inside the main library uses it: it loads the
// main library by its fixed file name "uvn.so" (from inside the main
// library that only adds a reference to the library itself), binds the
// nine Plg* exports by name, owns one engine handle and forwards property
// writes and reads, enumerations and method calls to it, exactly as an
// outside host would.  The signing service and the HTML dialogs drive the
// engine through it, so that their requests pass the same checks as a
// page's.
//
// The library is looked for in the own module's folder, then in the install
// directory.  All nine entries are required but PlgSetTraceCallback.
// Handled here before the engine sees them: "DirectActivation" (kept as the
// pending activation, "true"/"yes"/"1" meaning "Sign"), a non-empty
// "PostURL" (makes "Sign" the pending activation when none is pending) and
// the method "Reload" (any letter case: a fresh engine from the library
// loaded anew, so nothing of the old engine's page, its origin included,
// carries over).  Names must be non-null and at most 255 characters.
//
// Every operation calls the others through the virtual table.  Trace lines
// ("WrapperWeb - ...") carry property names, never values.  No lock: the
// owner calls from one thread at a time; no exception leaves an operation.
#pragma once

#include "plugin/PlgApi.h"

#include <string>

class CWrapperWeb
{
public:
    CWrapperWeb();
    // Runs Finalize.
    virtual ~CWrapperWeb();

    CWrapperWeb(const CWrapperWeb&) = delete;
    CWrapperWeb& operator=(const CWrapperWeb&) = delete;

    // Load, then an engine with the host callbacks (kept for Reinitialize);
    // without a download and a post callback "Server" becomes
    // "file:///blank".  0, or 6 (the library stays loaded when only the
    // engine failed).
    virtual int Initialize(PlgDownloadCallback download, void* downloadData, PlgPostCallback post,
                           void* postData);
    // Finalize, then Initialize with the kept callbacks; its result.
    virtual int Reinitialize();
    // Gives the engine back, unloads the library, frees the pending
    // activation.
    virtual void Finalize();
    virtual bool IsLoaded();
    virtual void Clear();
    // Binds the library once; 0, or 6.
    virtual int Load();
    // Unloads the library and forgets the entries (the engine stays).
    virtual void Release();
    virtual void SetParentWnd(UiWindow window);
    virtual void SetTraceCallback(PlgTraceCallback callback);
    virtual void SetProperty(const char* name, const char* value);
    // Text the engine owns until the next call on it, or null.
    virtual const char* GetProperty(const char* name);
    // The item of decimal *index (null at 1000 and above); a non-null
    // result moves *index one on.  Callers stop at the first null or empty
    // item.
    virtual const char* EnumNext(const char* name, unsigned* index);
    virtual const char* EnumProperty(const char* name, const char* index);
    // The engine's status; 6 for an invalid name or an unbound entry.
    virtual int Invoke(const char* method);
    virtual bool IsValidName(const char* text);
    // The method kept from "DirectActivation", or null.
    virtual const char* GetPendingActivation();

    // The engine handle, for the owner's checks.
    void* Engine() const { return m_engine; }

private:
    void* m_library = nullptr;
    decltype(&PlgInitialize) m_initialize = nullptr;
    decltype(&PlgFinalize) m_finalize = nullptr;
    decltype(&PlgClear) m_clear = nullptr;
    decltype(&PlgSetParentWnd) m_setParentWnd = nullptr;
    decltype(&PlgSetTraceCallback) m_setTraceCallback = nullptr;
    decltype(&PlgSetProperty) m_setProperty = nullptr;
    decltype(&PlgGetProperty) m_getProperty = nullptr;
    decltype(&PlgEnumProperty) m_enumProperty = nullptr;
    decltype(&PlgInvoke) m_invoke = nullptr;
    void* m_engine = nullptr;
    std::string m_pendingActivation;
    bool m_hasPendingActivation = false;
    PlgDownloadCallback m_download = nullptr;
    void* m_downloadData = nullptr;
    PlgPostCallback m_post = nullptr;
    void* m_postData = nullptr;
};
