/*
 * Drives a plug-in library through function pointers filled in at run time. Initialize runs Load,
 * which takes a file from GetLibraryPath and binds its exports, and then creates the one engine
 * handle that property writes, reads and method calls are sent with. Writes pass HandleProperty
 * first, which keeps the activation method, the type and the page origin on this side. Finalize
 * undoes the chain in reverse, engine before library, but leaves the callbacks and the origin, so
 * that Reinitialize can build a like engine. Entries are tested before use, so property and method
 * calls made before loading or after Finalize reach no engine.
 */
#include "admin/CWeb.h"

#include "admin/WebSettingRows.h"
#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/helper/ApplicationPath.h"
#include "foundation/helper/CLibrary.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// Status of a failed load or engine creation, and of a call that cannot run.
constexpr int kFailed = 6;
// Names of this length and longer are refused.
constexpr size_t kNameLimit = 256;
// Enumeration indexes end here: three digits keep the index text within the
// four characters the engine takes.
constexpr unsigned kIndexLimit = 1000;
// The origin of a host without a browser.
constexpr char kBlankServer[] = "file:///blank";
// The array's size counts the terminator, so HandleProperty compares one character less: the 7 of
// the scheme.
constexpr char kFileScheme[] = "file://";

// The end of an operation that an exception left.
void TraceException()
{
    TraceWrite("Web - Exception");
}

// Not the opposite of IsFalse: a text such as "Login" or an empty one fails both tests, and
// HandleProperty takes this third case as the name of a method.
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

// The legacy file name from the global configuration: a bare file name,
// else the default, so that the library is always one beside the module.
std::string LegacyLibraryName()
{
    CConfig config;
    // The reader is given a pointer to config, so config is declared first and outlives it; a
    // configuration that does not open is passed as null.
    const CSettingsReader settings(config.OpenGlobal(0) == CKR_OK ? &config : nullptr);
    // A value such as "old/lib.so" holds a slash and is replaced by the row's default text, while
    // "lib.so" is kept.
    std::string name = settings.Text(web_settings::kLegacyLibrary);
    if (name.find('/') != std::string::npos)
        name = web_settings::kLegacyLibrary.text;
    return name;
}

// The terminator needs a byte of its own: a 260-byte buffer takes a path of 259 characters and
// refuses one of 260. On refusal nothing is written, and a path is never cut short.
bool CopyPath(const std::string& path, char* buffer, size_t size)
{
    if (path.size() >= size)
        return false;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

CWeb::CWeb()
    : m_library(nullptr), m_initialize(nullptr), m_finalize(nullptr), m_clear(nullptr),
      m_setParentWnd(nullptr), m_setTraceCallback(nullptr), m_setProperty(nullptr), m_getProperty(nullptr),
      m_enumProperty(nullptr), m_invoke(nullptr), m_engine(nullptr), m_hasType(false),
      m_hasPendingActivation(false), m_download(nullptr), m_downloadData(nullptr), m_post(nullptr),
      m_postData(nullptr), m_legacy(false)
{
}

CWeb::~CWeb()
{
    // Named with its class because virtual calls in a destructor stop at this class anyway. The
    // overrides of a subclass do not run here, so a subclass with clean-up of its own must do it
    // in its own destructor.
    CWeb::Finalize();
}

int CWeb::Initialize(PlgDownloadCallback download, void* downloadData, PlgPostCallback post, void* postData)
{
    try
    {
        TraceWrite("Web - Initialize ...");
        // Load must succeed first, since CreateEngine calls m_initialize without testing it. When
        // only the engine fails, the library stays bound and the next Initialize goes straight to
        // creation.
        const bool created = Load() == 0 && CreateEngine(download, downloadData, post, postData);
        if (created && !download && !post)
            SetProperty("Server", kBlankServer);
        // An engine made anew for the same page is told the page's origin
        // again, so that the page is judged as before.
        if (created && !m_server.empty())
        {
            const std::string server = m_server;
            SetProperty("Server", server.c_str());
        }
        TraceWrite("Web - Initialize ... %s", created ? "OK" : "FAILED");
        return created ? 0 : kFailed;
    }
    catch (...)
    {
        TraceException();
        return kFailed;
    }
}

bool CWeb::CreateEngine(PlgDownloadCallback download, void* downloadData, PlgPostCallback post,
                        void* postData)
{
    // A second Initialize must not lose the engine it replaces.
    if (m_engine)
    {
        // The old handle is given back through the library that made it, which is still loaded
        // here; Load does not replace a library that is bound.
        m_finalize(m_engine);
        m_engine = nullptr;
    }
    // Kept before the engine is made, so that even after a failed creation Reinitialize repeats
    // the attempt with the same callbacks.
    m_download = download;
    m_downloadData = downloadData;
    m_post = post;
    m_postData = postData;
    // The flag chooses the signature m_initialize is cast to. The legacy entry returns the handle
    // itself and is told nothing of the callbacks; the current one reports success by its result
    // and writes the handle through the last argument. Casting to the wrong form would call the
    // export with the wrong arguments.
    if (m_legacy)
    {
        m_engine =
            reinterpret_cast<PlgLegacyInitializeEntry>(m_initialize)(nullptr, nullptr, nullptr, nullptr);
        return m_engine != nullptr;
    }
    return reinterpret_cast<PlgInitializeEntry>(m_initialize)(download, downloadData, post, postData,
                                                              &m_engine) != 0;
}

int CWeb::Reinitialize()
{
    try
    {
        TraceWrite("Web - Reinitialize ...");
        // Copied to locals so that the arguments no longer depend on the members while the object
        // is torn down and built again.
        const PlgDownloadCallback download = m_download;
        void* const downloadData = m_downloadData;
        const PlgPostCallback post = m_post;
        void* const postData = m_postData;
        Finalize();
        Initialize(download, downloadData, post, postData);
        TraceWrite("Web - Reinitialize ... done");
    }
    catch (...)
    {
        TraceException();
    }
    return 0;
}

void CWeb::Finalize()
{
    try
    {
        TraceWrite("Web - Finalize ...");
        // The engine has to go before Release: afterwards m_finalize is null and the code it
        // pointed to is unloaded. Both are tested, so a second Finalize, or one without an engine,
        // skips the call.
        if (m_engine && m_finalize)
            m_finalize(m_engine);
        m_engine = nullptr;
        Release();
        // These texts belong to the finished session. m_server and the four callback fields are
        // left alone on purpose of the next engine: Initialize sends m_server again when it is not
        // empty.
        m_type.clear();
        m_hasType = false;
        m_pendingActivation.clear();
        m_hasPendingActivation = false;
        TraceWrite("Web - Finalize ... done");
    }
    catch (...)
    {
        TraceException();
    }
}

void CWeb::Clear()
{
    try
    {
        TraceWrite("Web - Clear ...");
        // The bound entry is the condition for both kinds of library, although a legacy one is
        // then reached through Invoke and not through m_clear.
        if (m_clear)
        {
            if (m_legacy)
                Invoke("Reset");
            else
                m_clear(m_engine);
        }
        TraceWrite("Web - Clear ... done");
    }
    catch (...)
    {
        TraceException();
    }
}

int CWeb::Load()
{
    try
    {
        TraceWrite("Web - Load ...");
        // A loaded library is kept, so repeated calls cost nothing and a file replaced on disk is
        // taken up only after Release.
        if (!m_library)
        {
            char path[260];
            // GetLibraryPath also sets m_legacy, which GetProc needs for the export names, so it
            // has to run before BindEntries.
            if (GetLibraryPath(path, sizeof path))
                m_library = HelperLoadLibrary(path);
            if (m_library)
                BindEntries();
        }
        // m_library is read again here because BindEntries releases it when a required export is
        // missing; such a library counts as a failed load.
        TraceWrite("Web - Load ... %s", m_library ? "OK" : "FAILED");
        return m_library ? 0 : kFailed;
    }
    catch (...)
    {
        TraceException();
        return kFailed;
    }
}

void CWeb::BindEntries()
{
    // Stays an untyped pointer, as its signature depends on m_legacy; CreateEngine casts it at the
    // call.
    m_initialize = GetProc("Initialize");
    m_finalize = reinterpret_cast<PlgFinalizeEntry>(GetProc("Finalize"));
    m_setProperty = reinterpret_cast<PlgSetPropertyEntry>(GetProc("SetProperty"));
    m_getProperty = reinterpret_cast<PlgGetPropertyEntry>(GetProc("GetProperty"));
    m_enumProperty = reinterpret_cast<PlgEnumPropertyEntry>(GetProc("EnumProperty"));
    m_invoke = reinterpret_cast<PlgInvokeEntry>(GetProc("Invoke"));
    m_clear = reinterpret_cast<PlgClearEntry>(GetProc("Clear"));
    m_setTraceCallback = reinterpret_cast<PlgSetTraceCallbackEntry>(GetProc("SetTraceCallback"));
    m_setParentWnd = reinterpret_cast<PlgSetParentWndEntry>(GetProc("SetParentWnd"));
    // The three optional entries are left out of this test, and the methods that use them check
    // for null themselves. Release clears the entries that were found too, so no partly bound
    // library remains.
    if (!m_initialize || !m_finalize || !m_setProperty || !m_getProperty || !m_enumProperty || !m_invoke)
        Release();
}

void CWeb::Release()
{
    try
    {
        TraceWrite("Web - Release ...");
        if (m_library)
            HelperFreeLibrary(m_library);
        // After the unload the old addresses point to code that is gone. Null makes the tests in
        // the other methods fail, so that they skip the call.
        m_library = nullptr;
        m_initialize = nullptr;
        m_finalize = nullptr;
        m_clear = nullptr;
        m_setParentWnd = nullptr;
        m_setTraceCallback = nullptr;
        m_setProperty = nullptr;
        m_getProperty = nullptr;
        m_enumProperty = nullptr;
        m_invoke = nullptr;
        TraceWrite("Web - Release ... done");
    }
    catch (...)
    {
        TraceException();
    }
}

bool CWeb::GetLibraryPath(char* buffer, size_t size)
{
    try
    {
        if (!buffer || !size)
            return false;
        // From here on a failure leaves an empty text in the buffer, not its old content.
        buffer[0] = 0;
        ProductIdentityInit();
        char module[260];
        if (!OsGetModulePath(module, sizeof module))
            return false;
        const char* slash = StrFindLastChar(module, '/');
        if (!slash)
            return false;
        // The slash is included: for "/opt/app/lib.so" it stands at index 8, so 9 characters are
        // taken and the folder is "/opt/app/". The file names below are appended without a
        // separator.
        const std::string folder(module, static_cast<size_t>(slash - module) + 1);
        // The flag follows the file found, so that a legacy library replaced
        // by the current one is bound under the current names.
        const std::string current = folder + ProductIdentityName(PRODUCT_MAIN_LIBRARY);
        // The current name wins whenever its file exists, and the configuration is then not read
        // at all. If that path does not fit the buffer the result is false; the legacy file is not
        // tried instead.
        if (HelperFileExists(current.c_str()))
        {
            m_legacy = false;
            return CopyPath(current, buffer, size);
        }
        const std::string legacy = folder + LegacyLibraryName();
        if (!HelperFileExists(legacy.c_str()))
            return false;
        m_legacy = true;
        return CopyPath(legacy, buffer, size);
    }
    catch (...)
    {
        TraceException();
        return false;
    }
}

void* CWeb::GetProc(const char* word)
{
    try
    {
        if (!word || !m_library)
            return nullptr;
        // With "Invoke" this gives "PlgInvoke", or "P_Invoke" for a legacy library.
        const std::string name = std::string(m_legacy ? "P_" : "Plg") + word;
        return HelperGetProcAddress(m_library, name.c_str());
    }
    catch (...)
    {
        return nullptr;
    }
}

void CWeb::SetParentWnd(void* window)
{
    TraceWrite("Web - SetParentWnd ...");
    if (m_setParentWnd)
        m_setParentWnd(m_engine, window);
    TraceWrite("Web - SetParentWnd ... done");
}

void CWeb::SetTraceCallback(PlgTraceCallback callback)
{
    TraceWrite("Web - SetTraceCallback ...");
    if (m_setTraceCallback)
        m_setTraceCallback(callback);
    TraceWrite("Web - SetTraceCallback ... done");
}

void CWeb::SetProperty(const char* name, const char* value)
{
    if (!IsValidName(name))
        return;
    try
    {
        // The name or the value may be a text of this object that the steps
        // below replace.
        const std::string kept(name);
        TraceWrite("Web - SetProperty '%s' ...", kept.c_str());
        // A null value goes straight to the engine, because HandleProperty compares and copies the
        // value and needs a text. For other values its result decides whether the write goes on.
        if (!value || HandleProperty(kept.c_str(), value))
        {
            if (m_setProperty)
                m_setProperty(m_engine, kept.c_str(), value);
        }
        TraceWrite("Web - SetProperty '%s' ... done", kept.c_str());
    }
    catch (...)
    {
        TraceException();
    }
}

bool CWeb::HandleProperty(const char* name, const char* value)
{
    // Property names are compared here without regard to case. "yes" makes "Sign" pending, "Login"
    // makes "Login" pending, and "0" changes nothing; in each of these cases the write ends here.
    if (!StrCompareNoCase(name, "DirectActivation"))
    {
        // "false", "no" and "0" leave the pending activation as it is.
        if (!IsFalse(value))
        {
            m_pendingActivation.assign(IsTrue(value) ? "Sign" : value);
            m_hasPendingActivation = true;
        }
        return false;
    }
    if (!StrCompareNoCase(name, "Type"))
    {
        m_type.assign(value);
        m_hasType = true;
    }
    else if (!StrCompareNoCase(name, "PostURL"))
    {
        // A method already chosen is not overwritten, but an empty pending text counts as none.
        // The default is set through SetProperty, so that an override sees it; the nested write
        // comes back to the branch above and stores "Sign".
        if (*value && (!m_hasPendingActivation || m_pendingActivation.empty()))
            SetProperty("DirectActivation", "Sign");
    }
    else if (!StrCompareNoCase(name, "Server"))
    {
        // The engine keeps the first origin that is not a "file://" address
        // (exact letters) and ignores later ones; so does this note.
        if (m_server.empty() && std::strncmp(value, kFileScheme, sizeof kFileScheme - 1) != 0)
            m_server.assign(value);
    }
    return true;
}

const char* CWeb::GetProperty(const char* name)
{
    if (!IsValidName(name))
        return nullptr;
    TraceWrite("Web - GetProperty '%s' ...", name);
    // Reads are not answered from the copies kept here: even "Type" is asked of the engine.
    const char* text = m_getProperty ? m_getProperty(m_engine, name) : nullptr;
    TraceWrite("Web - GetProperty '%s' ... done", name);
    return text;
}

const char* CWeb::EnumPropertyByIndex(const char* name, unsigned* index)
{
    if (!index || *index >= kIndexLimit)
        return nullptr;
    char text[8];
    std::snprintf(text, sizeof text, "%u", *index);
    // Moved on before the item is known, so the index also advances when the result is null. Index
    // 999 is still asked for and leaves 1000, which the next call refuses.
    ++*index;
    return EnumProperty(name, text);
}

const char* CWeb::EnumProperty(const char* name, const char* index)
{
    if (!IsValidName(name))
        return nullptr;
    TraceWrite("Web - EnumProperty '%s' ...", name);
    // Stays null when the entry is unbound or the list is withheld, which a caller sees as the end
    // of the list. The name is compared with exact letters, unlike the names in HandleProperty.
    const char* text = nullptr;
    // Only the legacy engine lists virtual slots under this name.
    if (m_enumProperty && (m_legacy || std::strcmp(name, "SlotVirtual") != 0))
        text = m_enumProperty(m_engine, name, index);
    TraceWrite("Web - EnumProperty '%s' ... done", name);
    return text;
}

int CWeb::Invoke(const char* method)
{
    if (!IsValidName(method))
        return kFailed;
    try
    {
        // The name may be the pending activation, which Reload frees.
        const std::string kept(method);
        TraceWrite("Web - Invoke %s ...", kept.c_str());
        int status = kFailed;
        // "Reload" also needs a bound library: before Load or after Finalize it gives 6 and
        // rebuilds nothing.
        if (m_invoke)
            status = kept == "Reload" ? Reinitialize() : m_invoke(m_engine, kept.c_str());
        TraceWrite("Web - Invoke %s ... (%d)", kept.c_str(), status);
        return status;
    }
    catch (...)
    {
        TraceException();
        return kFailed;
    }
}

bool CWeb::IsValidName(const char* text)
{
    // The scan stops after 256 characters, so a longer text is refused without being read to its
    // end. 255 characters pass, 256 do not; an empty name passes.
    return text && strnlen(text, kNameLimit) < kNameLimit;
}

const char* CWeb::GetPendingActivation()
{
    // The pointer goes into the member text and lasts only until the next "DirectActivation" write
    // or Finalize. An empty method that was set comes back as an empty text, not as null.
    return m_hasPendingActivation ? m_pendingActivation.c_str() : nullptr;
}

void CWeb::OnData(const void* bytes, size_t length, size_t total)
{
    if (bytes && length)
    {
        char* base64 = nullptr;
        const int64_t base64Length = Base64EncodeAlloc(&base64, bytes, length);
        char* escaped = nullptr;
        // "Data" is written only when both encodings gave text; otherwise the engine keeps what it
        // had, and the progress below is still sent.
        if (base64 && base64Length > 0 &&
            PercentEncode(&escaped, base64, static_cast<size_t>(base64Length)) > 0)
            SetProperty("Data", escaped);
        // Both buffers start as null, and free accepts null, so a failed encoding needs no case of
        // its own.
        std::free(escaped);
        std::free(base64);
    }
    char progress[48];
    // Two 64-bit numbers of up to 20 digits, the semicolon and the terminator take 42 of the 48
    // bytes. 3 bytes out of 10 give "3;10".
    std::snprintf(progress, sizeof progress, "%zu;%zu", length, total);
    // Sent after "Data", so that the bytes are handed over before the count that includes them.
    SetProperty("Progress", progress);
}
