// The client side of the main library's plug-in API: finds the main library
// beside the module that contains this code, loads it at run time, binds
// its Plg* exports by name, owns one engine handle and forwards property
// writes and reads, enumerations and method calls to it.
//
// The library is the product prefix + ".so" in the own module's folder;
// when that file is missing, the legacy name of [Plugin] LegacyLibrary
// ("vexlo.so") in the same folder, whose exports carry "P_" in place of
// "Plg".  Initialize, Finalize, SetProperty, GetProperty, EnumProperty and
// Invoke are required; Clear, SetTraceCallback and SetParentWnd are
// optional, and the operations that need them do nothing while unbound.
//
// A few names are handled here before anything reaches the engine:
// "Type" (a copy is kept), "PostURL" (a non-empty one makes "Sign" the
// pending activation when none is pending), "DirectActivation" (sets the
// method a host runs on activation, never passed on), the method "Reload"
// (exact letters: the engine is made anew from a freshly loaded library) and,
// for the current library, the enumeration "SlotVirtual" (no items).
// Property and method names must be shorter than 256 characters; other
// names are ignored before anything is traced or forwarded.
//
// Every operation that reaches the engine calls the others through the
// virtual table, so a subclass that overrides SetProperty, GetProperty,
// EnumProperty or Invoke also sees the calls made here.  Trace lines
// ("Web - ...") carry property names, never values.  No lock: the owner
// calls from one thread at a time.  No exception leaves an operation.
#pragma once

#include "admin/PlgEntries.h"

#include <cstddef>
#include <string>

class CWeb
{
public:
    CWeb();
    // Runs Finalize.
    virtual ~CWeb();

    CWeb(const CWeb&) = delete;
    CWeb& operator=(const CWeb&) = delete;

    // Loads the library and creates the engine with the host callbacks
    // (kept for Reinitialize).  Without a download and a post callback (a
    // host without a browser) the engine's "Server" becomes "file:///blank".
    // An engine that exists already is finalised first.  0, or 6 when the
    // library cannot be bound or the engine not be created (the library then
    // stays loaded).
    virtual int Initialize(PlgDownloadCallback download, void* downloadData, PlgPostCallback post,
                           void* postData);
    // Finalize, then Initialize with the kept callbacks; always 0.  The page
    // origin ("Server") the old engine was given is given to the new one.
    virtual int Reinitialize();
    // Hands the engine to the library, unloads it and frees the type text
    // and the pending activation.
    virtual void Finalize();
    // Brings the engine's per-operation properties back to their defaults
    // (a legacy library is asked to Invoke "Reset").
    virtual void Clear();
    // Binds the library once; 0, or 6 when it is missing, cannot be loaded
    // or lacks a required export.
    virtual int Load();
    // Unloads the library and forgets the entries (the engine field stays).
    virtual void Release();
    // The path of the library to load into buffer (size bytes); false when
    // neither name is beside the own module or the path does not fit.  Sets
    // the legacy flag as the file found says.
    virtual bool GetLibraryPath(char* buffer, size_t size);
    // The export "Plg" + word ("P_" + word for a legacy library), or null.
    virtual void* GetProc(const char* word);
    virtual void SetParentWnd(void* window);
    virtual void SetTraceCallback(PlgTraceCallback callback);
    virtual void SetProperty(const char* name, const char* value);
    // Text the engine owns until the next call into it, or null.
    virtual const char* GetProperty(const char* name);
    // The item of decimal index *index (below 1000) and *index one up; null
    // at 1000 and above, without asking.  Callers start at 0 and stop at the
    // first null.
    virtual const char* EnumPropertyByIndex(const char* name, unsigned* index);
    virtual const char* EnumProperty(const char* name, const char* index);
    // The engine's status; 6 for an invalid name or an unbound entry.
    virtual int Invoke(const char* method);
    // True for a text that is not null and shorter than 256 characters.
    virtual bool IsValidName(const char* text);
    // The method to run on direct activation (owned here), or null.
    virtual const char* GetPendingActivation();
    // The download path of a browser host: bytes received so far go to
    // "Data" (Base64, then percent-encoded), and "Progress" becomes
    // "<length>;<total>".
    virtual void OnData(const void* bytes, size_t length, size_t total);

    // State, for the owner and its tests.
    bool IsLegacy() const { return m_legacy; }
    bool IsLoaded() const { return m_library != nullptr; }
    PlgHandle Engine() const { return m_engine; }
    const char* TypeText() const { return m_hasType ? m_type.c_str() : nullptr; }

private:
    // Creates the engine through the bound Initialize entry (finalising one
    // that exists) and keeps the callbacks; true when there is one.
    bool CreateEngine(PlgDownloadCallback download, void* downloadData, PlgPostCallback post, void* postData);
    // Binds the nine entries; without the six required ones, Release.
    void BindEntries();
    // The names handled here: false when the write stops here.
    bool HandleProperty(const char* name, const char* value);

    void* m_library;
    // PlgInitializeEntry, or PlgLegacyInitializeEntry for a legacy library.
    void* m_initialize;
    PlgFinalizeEntry m_finalize;
    PlgClearEntry m_clear;
    PlgSetParentWndEntry m_setParentWnd;
    PlgSetTraceCallbackEntry m_setTraceCallback;
    PlgSetPropertyEntry m_setProperty;
    PlgGetPropertyEntry m_getProperty;
    PlgEnumPropertyEntry m_enumProperty;
    PlgInvokeEntry m_invoke;
    PlgHandle m_engine;
    std::string m_type;
    bool m_hasType;
    std::string m_pendingActivation;
    bool m_hasPendingActivation;
    PlgDownloadCallback m_download;
    void* m_downloadData;
    PlgPostCallback m_post;
    void* m_postData;
    bool m_legacy;
    // The page origin given to the engine, for the engine made by
    // Reinitialize (empty: none).
    std::string m_server;
};
