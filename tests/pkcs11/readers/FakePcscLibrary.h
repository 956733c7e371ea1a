// The reader tests' handle on the fake PC/SC library: its path for
// [SmartCardReader PCSC] Library and its control entry points.
#pragma once

#include "pkcs11/readers/fakepcsc/FakePcscControl.h"

#include <dlfcn.h>

#include <string>

// Loads one build of the fake PC/SC library and looks up its control functions by name, leaving
// them in public pointers that the tests call like methods. The constructor binds the pointers and
// then resets the fake, so a test starts from a known state. dlopen hands out the same loaded
// object for the same path, so what a test sets here is what the PC/SC layer meets when it loads
// Path(). If loading fails the pointers stay null, hence a test checks Loaded() first.
class FakePcscLibrary
{
public:
    // variant: "fakepcsc", "fakepcsc_optional" or "fakepcsc_required".
    explicit FakePcscLibrary(const char* variant = "fakepcsc")
        : m_path(std::string(FAKE_PCSC_DIR) + "/" + variant + ".so"),
          m_handle(dlopen(m_path.c_str(), RTLD_NOW | RTLD_LOCAL))
    {
        if (!m_handle)
            return;
        Bind(reset, "FakePcscReset");
        Bind(setService, "FakePcscSetService");
        Bind(addReader, "FakePcscAddReader");
        Bind(removeReader, "FakePcscRemoveReader");
        Bind(insertCard, "FakePcscInsertCard");
        Bind(removeCard, "FakePcscRemoveCard");
        Bind(setUnavailable, "FakePcscSetUnavailable");
        Bind(pushResult, "FakePcscPushResult");
        Bind(setAttribute, "FakePcscSetAttribute");
        Bind(setControl, "FakePcscSetControl");
        Bind(pushControl, "FakePcscPushControl");
        Bind(controlInput, "FakePcscControlInput");
        Bind(setTransmit, "FakePcscSetTransmit");
        Bind(calls, "FakePcscCalls");
        Bind(lastTimeout, "FakePcscLastTimeout");
        Bind(waiters, "FakePcscWaiters");
        Bind(contexts, "FakePcscContexts");
        // An earlier user may have left the library mapped, with its state still in it, so loading
        // alone does not promise an empty fake.
        if (reset)
            reset();
    }
    ~FakePcscLibrary()
    {
        // Gives back this object's reference. The library stays mapped for as long as another
        // dlopen of the same path is still open.
        if (m_handle)
            dlclose(m_handle);
    }
    // A copy would close the same handle a second time.
    FakePcscLibrary(const FakePcscLibrary&) = delete;
    FakePcscLibrary& operator=(const FakePcscLibrary&) = delete;

    bool Loaded() const { return m_handle && reset && contexts; }
    const std::string& Path() const { return m_path; }
    void* Symbol(const char* name) const { return m_handle ? dlsym(m_handle, name) : nullptr; }

    FakePcscResetFunction reset = nullptr;
    FakePcscSetServiceFunction setService = nullptr;
    FakePcscAddReaderFunction addReader = nullptr;
    FakePcscRemoveReaderFunction removeReader = nullptr;
    FakePcscInsertCardFunction insertCard = nullptr;
    FakePcscRemoveCardFunction removeCard = nullptr;
    FakePcscSetUnavailableFunction setUnavailable = nullptr;
    FakePcscPushResultFunction pushResult = nullptr;
    FakePcscSetAttributeFunction setAttribute = nullptr;
    FakePcscSetControlFunction setControl = nullptr;
    FakePcscPushControlFunction pushControl = nullptr;
    FakePcscControlInputFunction controlInput = nullptr;
    FakePcscSetTransmitFunction setTransmit = nullptr;
    FakePcscCallsFunction calls = nullptr;
    FakePcscLastTimeoutFunction lastTimeout = nullptr;
    FakePcscWaitersFunction waiters = nullptr;
    FakePcscContextsFunction contexts = nullptr;

private:
    template <typename F> void Bind(F& function, const char* name)
    {
        // F is deduced from the member, so the cast follows its declared type. A name the library
        // lacks gives null.
        function = reinterpret_cast<F>(dlsym(m_handle, name));
    }

    // Must stay declared before m_handle: members are initialised in this order and dlopen reads
    // the path.
    std::string m_path;
    void* m_handle;
};
