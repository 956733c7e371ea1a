/*
 * Loads the engine's library at run time and forwards calls to it through function pointers looked
 * up by name. Initialize loads the library and creates one engine, whose handle goes along with
 * the later property, enumeration and invoke calls; Finalize destroys the engine and then unloads
 * the library. Some requests are handled here instead of being passed on: a direct activation is
 * kept as pending text for the caller to fetch, and "Reload" rebuilds the engine with the same
 * callbacks. Methods that catch exceptions turn them into a trace line and, where they have a
 * status, a failure code.
 */
#include "plugin/CWrapperWeb.h"

#include "foundation/helper/CLibrary.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/PathText.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"

#include <cstdio>
#include <cstring>

namespace
{

constexpr int kFailed = 6;
// Longest valid name, in characters.
constexpr size_t kNameMost = 255;
// Enumeration indexes end here.
constexpr unsigned kIndexLimit = 1000;
// The main library's own file name, whatever the product prefix.
constexpr char kLibraryName[] = "uvn.so";

// IsTrue and IsFalse accept three spellings each, in any case. A text such as "Sign" is neither,
// and SetProperty relies on that third outcome to treat it as the name of an activation.
bool IsTrue(const char* value)
{
    return !StrCompareNoCase(value, "true") || !StrCompareNoCase(value, "yes") ||
           !StrCompareNoCase(value, "1");
}

bool IsFalse(const char* value)
{
    return !StrCompareNoCase(value, "false") || !StrCompareNoCase(value, "no") ||
           !StrCompareNoCase(value, "0");
}

// The library in a folder (ending in '/'), or null.
void* LoadFrom(const char* folder)
{
    if (!folder || !*folder)
        return nullptr;
    const std::string path = std::string(folder) + kLibraryName;
    return HelperLoadLibrary(path.c_str());
}

// The entry type comes from the pointer being filled, through decltype in Load, so a declaration
// and its lookup cannot drift apart. The name is not checked against that type.
template <typename Entry> Entry Bind(void* library, const char* name)
{
    return reinterpret_cast<Entry>(HelperGetProcAddress(library, name));
}

} // namespace

CWrapperWeb::CWrapperWeb() = default;

CWrapperWeb::~CWrapperWeb()
{
    // Naming the class fixes the call to this Finalize; an override could not run here anyway, as
    // the derived part is already gone.
    CWrapperWeb::Finalize();
}

// Expects no live engine, since the handle is overwritten; Reinitialize therefore calls Finalize
// first. The callbacks are stored so that a later reload can pass them again.
int CWrapperWeb::Initialize(PlgDownloadCallback download, void* downloadData, PlgPostCallback post,
                            void* postData)
{
    try
    {
        TraceWrite("WrapperWeb - Initialize ...");
        bool created = false;
        if (Load() == 0 && m_initialize)
        {
            m_download = download;
            m_downloadData = downloadData;
            m_post = post;
            m_postData = postData;
            // The library reports success with a nonzero value, while this method returns 0 for
            // it. A nonzero result without an engine handle also counts as failure.
            created = m_initialize(download, downloadData, post, postData, &m_engine) != 0 && m_engine;
            if (!created)
                m_engine = nullptr;
            // With neither callback given, the engine gets the blank server in their place. This
            // must follow the creation, because SetProperty needs the engine.
            if (created && !download && !post)
                SetProperty("Server", kPlgBlankServer);
        }
        TraceWrite("WrapperWeb - Initialize ... %s", created ? "OK" : "FAILED");
        return created ? 0 : kFailed;
    }
    catch (...)
    {
        TraceWrite("WrapperWeb - Exception");
        return kFailed;
    }
}

// Only the callbacks carry over to the new engine. Properties, the parent window and the trace
// callback are not sent again from here, and a pending activation is cleared by Finalize.
int CWrapperWeb::Reinitialize()
{
    TraceWrite("WrapperWeb - Reinitialize ...");
    const PlgDownloadCallback download = m_download;
    void* const downloadData = m_downloadData;
    const PlgPostCallback post = m_post;
    void* const postData = m_postData;
    Finalize();
    const int result = Initialize(download, downloadData, post, postData);
    TraceWrite("WrapperWeb - Reinitialize ... done");
    return result;
}

void CWrapperWeb::Finalize()
{
    try
    {
        TraceWrite("WrapperWeb - Finalize ...");
        // The engine has to go before Release, because m_finalize points into the library that
        // Release unloads. A second call finds both pointers null and does no harm.
        if (m_engine && m_finalize)
            m_finalize(m_engine);
        m_engine = nullptr;
        Release();
        m_pendingActivation.clear();
        m_hasPendingActivation = false;
        TraceWrite("WrapperWeb - Finalize ... done");
    }
    catch (...)
    {
        TraceWrite("WrapperWeb - Exception");
    }
}

// Tells about the library, not the engine: after a failed creation the library can still be
// loaded.
bool CWrapperWeb::IsLoaded()
{
    return m_library != nullptr;
}

void CWrapperWeb::Clear()
{
    TraceWrite("WrapperWeb - Clear ...");
    if (m_engine && m_clear)
        m_clear(m_engine);
    TraceWrite("WrapperWeb - Clear ... done");
}

int CWrapperWeb::Load()
{
    try
    {
        TraceWrite("WrapperWeb - Load ...");
        // A library that is already loaded is kept, so repeated calls change nothing. The module's
        // own folder is tried first, and the install directory only if that gave no library.
        if (!m_library)
        {
            char folder[kHelperMaxPath] = {};
            if (OsGetModuleFolder(folder, sizeof folder))
                m_library = LoadFrom(folder);
            folder[0] = 0;
            if (!m_library && GetInstallDirectory(folder, sizeof folder))
                m_library = LoadFrom(folder);
            if (!m_library)
            {
                TraceWrite("WrapperWeb - Unable to load library");
                TraceWrite("WrapperWeb - Load ... %s", "FAILED");
                return kFailed;
            }
            m_initialize = Bind<decltype(m_initialize)>(m_library, "PlgInitialize");
            m_finalize = Bind<decltype(m_finalize)>(m_library, "PlgFinalize");
            m_clear = Bind<decltype(m_clear)>(m_library, "PlgClear");
            m_setParentWnd = Bind<decltype(m_setParentWnd)>(m_library, "PlgSetParentWnd");
            m_setTraceCallback = Bind<decltype(m_setTraceCallback)>(m_library, "PlgSetTraceCallback");
            m_setProperty = Bind<decltype(m_setProperty)>(m_library, "PlgSetProperty");
            m_getProperty = Bind<decltype(m_getProperty)>(m_library, "PlgGetProperty");
            m_enumProperty = Bind<decltype(m_enumProperty)>(m_library, "PlgEnumProperty");
            m_invoke = Bind<decltype(m_invoke)>(m_library, "PlgInvoke");
            // All entries but PlgSetTraceCallback are required. If one is missing, Release unloads
            // the library and clears every pointer, so Load fails instead of leaving a half-bound
            // wrapper.
            if (!m_initialize || !m_finalize || !m_clear || !m_setParentWnd || !m_setProperty ||
                !m_getProperty || !m_enumProperty || !m_invoke)
                Release();
        }
        TraceWrite("WrapperWeb - Load ... %s", m_library ? "OK" : "FAILED");
        return m_library ? 0 : kFailed;
    }
    catch (...)
    {
        TraceWrite("WrapperWeb - Exception");
        return kFailed;
    }
}

void CWrapperWeb::Release()
{
    TraceWrite("WrapperWeb - Release ...");
    if (m_library)
        HelperFreeLibrary(m_library);
    m_library = nullptr;
    // The pointers lead into the unloaded library and must go with it; the null checks in the
    // other methods then turn calls into no-ops or failures.
    m_initialize = nullptr;
    m_finalize = nullptr;
    m_clear = nullptr;
    m_setParentWnd = nullptr;
    m_setTraceCallback = nullptr;
    m_setProperty = nullptr;
    m_getProperty = nullptr;
    m_enumProperty = nullptr;
    m_invoke = nullptr;
    TraceWrite("WrapperWeb - Release ... done");
}

void CWrapperWeb::SetParentWnd(UiWindow window)
{
    TraceWrite("WrapperWeb - SetParentWnd ...");
    if (m_setParentWnd)
        m_setParentWnd(m_engine, window);
    TraceWrite("WrapperWeb - SetParentWnd ... done");
}

void CWrapperWeb::SetTraceCallback(PlgTraceCallback callback)
{
    TraceWrite("WrapperWeb - SetTraceCallback ...");
    // This entry takes no engine handle, so the callback can be set once the library is loaded. It
    // is optional, and without it the call does nothing.
    if (m_setTraceCallback)
        m_setTraceCallback(callback);
    TraceWrite("WrapperWeb - SetTraceCallback ... done");
}

void CWrapperWeb::SetProperty(const char* name, const char* value)
{
    if (!IsValidName(name))
        return;
    try
    {
        // The name may be a text of this object that the steps below free.
        const std::string kept(name);
        TraceWrite("WrapperWeb - SetProperty '%s' ...", kept.c_str());
        bool passOn = true;
        if (value && !StrCompareNoCase(kept.c_str(), "PostURL"))
        {
            // A post address implies signing unless an activation is already pending. One pending
            // with an empty text counts as none and is replaced by "Sign". The address itself is
            // still passed on to the engine.
            if (*value && (!m_hasPendingActivation || m_pendingActivation.empty()))
                SetProperty("DirectActivation", "Sign");
        }
        else if (value && !StrCompareNoCase(kept.c_str(), "DirectActivation"))
        {
            // A true value stands for "Sign", and any other text that is not a false value is kept
            // as it is. Both stay in this object and do not reach the engine; a false value goes
            // to it as null.
            if (IsTrue(value))
            {
                m_pendingActivation = "Sign";
                m_hasPendingActivation = true;
                passOn = false;
            }
            else if (IsFalse(value))
                value = nullptr;
            else
            {
                m_pendingActivation = value;
                m_hasPendingActivation = true;
                passOn = false;
            }
        }
        if (passOn && m_setProperty)
            m_setProperty(m_engine, kept.c_str(), value);
        TraceWrite("WrapperWeb - SetProperty '%s' ... done", kept.c_str());
    }
    catch (...)
    {
        TraceWrite("WrapperWeb - Exception");
    }
}

const char* CWrapperWeb::GetProperty(const char* name)
{
    if (!IsValidName(name))
        return nullptr;
    TraceWrite("WrapperWeb - GetProperty '%s' ...", name);
    // The library's pointer is handed on without a copy, so a caller that needs the text after
    // Finalize must copy it.
    const char* text = m_getProperty ? m_getProperty(m_engine, name) : nullptr;
    TraceWrite("WrapperWeb - GetProperty '%s' ... done", name);
    return text;
}

const char* CWrapperWeb::EnumNext(const char* name, unsigned* index)
{
    // The index moves on only when an item was found. Starting at 0 with two items, the third call
    // returns null and leaves it at 2. Indexes from 1000 up are refused, which bounds a caller's
    // loop.
    if (!index || *index >= kIndexLimit)
        return nullptr;
    char text[16];
    std::snprintf(text, sizeof text, "%u", *index);
    const char* item = EnumProperty(name, text);
    if (item)
        ++*index;
    return item;
}

const char* CWrapperWeb::EnumProperty(const char* name, const char* index)
{
    if (!IsValidName(name))
        return nullptr;
    TraceWrite("WrapperWeb - EnumProperty '%s' ...", name);
    const char* item = m_enumProperty ? m_enumProperty(m_engine, name, index) : nullptr;
    TraceWrite("WrapperWeb - EnumProperty '%s' ... done", name);
    return item;
}

int CWrapperWeb::Invoke(const char* method)
{
    if (!IsValidName(method) || !m_invoke)
        return kFailed;
    try
    {
        // A reload frees this object's texts and the engine, and method may point into either, so
        // the name is copied for the trace that follows.
        const std::string kept(method);
        TraceWrite("WrapperWeb - Invoke %s", kept.c_str());
        // "Reload" is handled here because it unloads the library, which a call running inside
        // that library could not survive.
        const int status =
            !StrCompareNoCase(kept.c_str(), "Reload") ? Reinitialize() : m_invoke(m_engine, kept.c_str());
        TraceWrite("WrapperWeb - Invoke %s (%d)", kept.c_str(), status);
        return status;
    }
    catch (...)
    {
        TraceWrite("WrapperWeb - Exception");
        return kFailed;
    }
}

bool CWrapperWeb::IsValidName(const char* text)
{
    // The scan stops after 256 characters, so an overlong text is not read to its end: 255 pass,
    // 256 do not. An empty name is valid.
    return text && strnlen(text, kNameMost + 1) <= kNameMost;
}

const char* CWrapperWeb::GetPendingActivation()
{
    // Null means no activation was set, which differs from one set to an empty text. The pointer
    // is into the member and is valid until the activation changes or Finalize clears it.
    return m_hasPendingActivation ? m_pendingActivation.c_str() : nullptr;
}
