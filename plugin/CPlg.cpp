// The engine object's life: creation, initialisation, finalisation, the
// per-operation reset, the host callbacks and the engine's share of the
// process-wide PKCS#11 client.
#include "plugin/CPlg.h"

#include "client/CWrapperPkcs11.h"
#include "foundation/config/ConfigValue.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/PathText.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CriticalHold.h"
#include "foundation/util/SecureWipe.h"
#include "foundation/util/StringUtil.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

void Wipe(std::string& text)
{
    SecureWipe(text.data(), text.size());
    text.clear();
}

// The flag properties and their bits of the signer's flag word.
struct FlagName
{
    const char* name;
    uint32_t bit;
};
const FlagName kFlagNames[] = {
    {"Base64", 0x2},
    {"URLEncode", 0x4},
    {"IncludeRootCaCert", 0x8},
    {"IncludeCaCert", 0x10},
    {"Exportable", 0x80},
    {"Extractable", 0x80},
    {"Authentication", 0x200},
    {"Raw", 0x400},
    {"Detached", 0x800},
    {"Other", 0x1000},
    {"AllowExternalCert", 0x2000},
    {"AppendCert", 0x4000},
    {"MIME", 0x8000},
    {"Remove", 0x10000},
    {"Time", 0x20000},
    {"IncludeHostInfo", 0x40000},
    {"Certificate", 0x80000},
    {"Compact", 0x100000},
    {"Session", 0x200000},
    {"Digested", 0x400000},
    {"Dialog", 0x800000},
};

} // namespace

CPlg::CPlg() = default;

CPlg::~CPlg()
{
    StopAsyncWorker();
    ForgetResult();
    Wipe(m_remainder);
    Wipe(m_challenge);
    for (std::string& password : m_passwords)
        Wipe(password);
    FreeAccessTables();
}

// ---- The signer's operations ---------------------------------------------------

void CPlg::SetParentWnd(UiWindow window)
{
    CriticalHold hold(m_lock);
    AwaitAsyncInvoke(hold);
    m_parent = window;
    SetRegParentWnd(window);
    m_objectParent = window;
    CPlgSigner::SetParentWnd(window);
}

bool CPlg::GetFlagByName(const char* name, const char* value, uint32_t* bit, bool* on)
{
    for (const FlagName& flag : kFlagNames)
        if (StrCompareNoCase(name, flag.name) == 0)
        {
            if (bit)
                *bit = flag.bit;
            if (on)
                *on = value && (std::strcmp(value, "1") == 0 || StrCompareNoCase(value, "true") == 0 ||
                                StrCompareNoCase(value, "yes") == 0);
            return true;
        }
    return false;
}

int CPlg::CallDownload(const char* url, std::vector<uint8_t>& data)
{
    data.clear();
    if (!m_download)
        return 1;
    const unsigned char* bytes = nullptr;
    intptr_t length = 0;
    const int result = m_download(m_downloadData, url, &bytes, &length);
    // The host keeps its buffer: the bytes are copied at once.
    if (bytes && length > 0)
        data.assign(bytes, bytes + length);
    return result;
}

int CPlg::CallPost(const char* url, const char* windowName, const char* body, intptr_t length)
{
    if (!m_post)
        return 1;
    return m_post(m_postData, url, windowName, body, length);
}

void CPlg::BlankSemicolons(char* text)
{
    CPlgSigner::BlankSemicolons(text);
}

// ---- Life -------------------------------------------------------------------------

int CPlg::Initialize(PlgDownloadCallback download, void* downloadData, PlgPostCallback post, void* postData)
{
    CriticalHold hold(m_lock);
    TraceWrite("Plg - Plugin initialize ...");
    if (m_initialised)
        TraceWrite("Plg - Already initialized");
    else
    {
        m_initialised = true;
        m_download = download;
        m_downloadData = downloadData;
        m_post = post;
        m_postData = postData;
        std::string audit;
        if (ConfigReadGlobalValue("Plugin", "Audit", audit) && audit.size() < kHelperMaxPath)
        {
            char path[kHelperMaxPath] = {};
            std::memcpy(path, audit.data(), audit.size());
            HelperExpandPath(path, sizeof path, false);
            if (path[0])
                m_audit = path;
        }
    }
    TraceWrite("Plg - Plugin initialize ... done");
    return 1;
}

void CPlg::Finalize()
{
    // A method still running on its own thread holds the lock and uses the
    // engine: it ends before anything is given back.
    CriticalHold hold(m_lock);
    AwaitAsyncInvoke(hold);
    // Idle now, the worker waits for no lock: it ends here.
    StopAsyncWorker();
    TraceWrite("Plg - Plugin finalize ...");
    if (m_initialised)
    {
        m_initialised = false;
        m_audit.clear();
        DropChallenge();
        // The sessions are closed while the client is still initialised for
        // this engine: another engine may keep the module initialised, and
        // sessions left open there would outlive this engine.
        CloseSessions();
        m_slots.clear();
        m_reportedSlots.clear();
        m_sessions.clear();
        for (std::vector<std::string>& list : m_cachedLists)
            list.clear();
        ReleasePkcs11();
        FreeAccessTables();
    }
    else
        TraceWrite("Plg - Not initialized");
    Clear();
    TraceWrite("Plg - Plugin finalize ... done");
}

void CPlg::Clear()
{
    // A method on its own thread ends first (Clear is not meant for a
    // running method).
    WaitAsyncInvoke();
    TraceWrite("Plg - Clear ...");
    DropChallenge();
    ForgetResult();
    Wipe(m_profile);
    Wipe(m_tokenLabel);
    m_dialogSettings.clear();
    m_path.clear();
    for (std::string& password : m_passwords)
        Wipe(password);
    m_messageTitle.clear();
    m_messageText.clear();
    m_messageType = 0;
    m_messageLink = false;
    for (std::string& file : m_passportFiles)
        file.clear();
    m_objects.clear();
    m_timeout = 0;
    m_invokeWait = 0;
    m_pinPad = false;
    m_enumLimit = 0;
    m_invokeThread = false;
    m_pendingMethod.clear();
    m_pendingPinMethod = false;
    m_asyncResult = 0;
    CloseSessions();
    DiscardPendingConfig();
    CPlgCrypt::Clear();
    CPlgObject::Clear();
    ClearRegUtil();
    // The page's origin and mode stay.
    CPlgSigner::Clear(1);
    TraceWrite("Plg - Clear ... done");
}

int CPlg::Reset()
{
    Clear();
    return 0;
}

bool CPlg::NeedsLock(const char* name)
{
    return StrCompareNoCase(name, "InvokeResult") != 0;
}

void CPlg::CloseSessions()
{
    CWrapperPkcs11& p11 = WrapperPkcs11();
    for (uint64_t& session : m_sessions)
        if (session)
        {
            p11.C_CloseSession(session);
            session = 0;
        }
    if (m_searchSession)
    {
        p11.C_CloseSession(m_searchSession);
        m_searchSession = 0;
    }
    CloseFoundSession();
}

// ---- The PKCS#11 client ---------------------------------------------------------

bool CPlg::IsTrustedFolder(const char* folder, std::string& resolved)
{
    char real[PATH_MAX];
    if (!realpath(folder, real))
        return false;
    struct stat status
    {
    };
    if (stat(real, &status) != 0 || !S_ISDIR(status.st_mode))
        return false;
    if (status.st_uid != geteuid() && status.st_uid != 0)
        return false;
    if (status.st_mode & (S_IWGRP | S_IWOTH))
        return false;
    resolved = real;
    return true;
}

bool CPlg::EnsurePkcs11()
{
    if (m_pkcs11Here)
        return true;
    CWrapperPkcs11& p11 = WrapperPkcs11();
    const bool wasBound = p11.IsBound();
    // The page's working directory may name the folder of the module, but
    // only a folder that nobody but the user (or root) can fill: the module
    // is bound there by its full path, and the process environment is left
    // as it is.
    if (!p11.IsBound() && !m_workingDirectory.empty())
    {
        std::string folder;
        if (!IsTrustedFolder(m_workingDirectory.c_str(), folder))
            TraceWrite(
                "Plg - Working directory '%s' refused: not the user's or root's, or writable by others",
                m_workingDirectory.c_str());
        else
        {
            const std::string file = folder + "/" + ProductIdentityName(PRODUCT_PKCS11_MODULE);
            char loaded[kHelperMaxPath] = {};
            if (file.size() < kHelperMaxPath && p11.Bind(file.c_str(), false, true) &&
                p11.LibraryPath(loaded, sizeof loaded) && file == loaded)
                TraceWrite("Plg - Loaded pkcs#11 from working directory");
        }
    }
    const CK_RV rv = p11.C_Initialize(nullptr);
    // The client counts a module that somebody else initialised as well.
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED)
        return false;
    m_pkcs11Here = true;
    RefreshSlotList();
    StartServiceIfNeeded();
    // The events of the slots found while binding are no news to the page.
    if (!wasBound && HasSlotEvent())
        TraceWrite("Plg - Event cleared");
    return true;
}

void CPlg::ReleasePkcs11()
{
    if (!m_pkcs11Here)
        return;
    m_pkcs11Here = false;
    WrapperPkcs11().C_Finalize(nullptr);
}
