// The engine's four requests and their dispatch lists.  Each list holds
// the names in the order they are tried; the first row that matches wins.
// Rows without a handler belong to parts of the engine that are not built
// yet: such a name answers as an unknown one (Invoke 1, a read null).
#include "plugin/CPlg.h"

#include "foundation/helper/NumberParse.h"
#include "foundation/language/Language.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CriticalHold.h"
#include "foundation/util/StringUtil.h"
#include "plugin/PluginExpandText.h"

#include <cstdlib>
#include <cstring>

// Writes the engine handles itself (the parts get every name afterwards).
const CPlg::Route<CPlg::SetHandler> CPlg::kSetRoutes[] = {
    {"TraceInfo", false, nullptr}, // only traced
    {"WorkingDirectory", false, &CPlg::SetWorkingDirectory},
    {"Type", false, &CPlg::SetType},
    {"ActiveSlot", false, &CPlg::SetActiveSlotProperty}, // slot state
    {"ActiveToken", false, &CPlg::SetActiveSlotProperty},
    {"Config:", true, &CPlg::SetConfigProperty}, // configuration
    {"ConfigLocal:", true, &CPlg::SetLocalConfigProperty},
    {"ConfigGlobal:", true, &CPlg::SetGlobalConfigProperty},
    {"ComponentConfig:", true, &CPlg::SetComponentConfig},
    {"Information", false, &CPlg::SetDialogSettings}, // dialog settings
    {"BrowseInfo", false, &CPlg::SetDialogSettings},
    {"Timeout", false, &CPlg::SetTimeout}, // token and PIN operations
    {"Password", false, nullptr},          // kept by the data-object part
    {"NewPassword", false, &CPlg::SetTokenText},
    {"ConfirmPassword", false, &CPlg::SetTokenText},
    {"UnlockPassword", false, &CPlg::SetTokenText},
    {"Profile", false, &CPlg::SetTokenText},
    {"Link", false, &CPlg::SetMessageProperty}, // messages
    {"Title", false, &CPlg::SetMessageProperty},
    {"Text", false, &CPlg::SetMessageProperty},
    {"ClipboardText", false, &CPlg::SetClipboardProperty}, // configuration
    {"Command", false, &CPlg::SetCommandPath},             // files
    {"Seed", false, &CPlg::SetSeed},                       // token and PIN operations
    {"PrivateData", false, &CPlg::SetPrivateData},         // token data objects
    {"PrivateData|", true, &CPlg::SetPrivateDataItem},
    {"PublicData", false, &CPlg::SetPublicData},
    {"PublicData|", true, &CPlg::SetPublicDataItem},
    {"Cache|", true, &CPlg::SetCacheProperty},  // configuration
    {"FileSOD", false, &CPlg::SetPassportFile}, // ePassport
    {"FileCOM", false, &CPlg::SetPassportFile},
    {"FileDG1", false, &CPlg::SetPassportFile},
    {"FileDG2", false, &CPlg::SetPassportFile},
    {"FilePicture", false, &CPlg::SetPassportFile},
    {"InvokeWait", false, &CPlg::SetInvokeWait},
    {"InvokeThread", false, &CPlg::SetInvokeThread},
    {"PinPad", false, &CPlg::SetPinPad},
    {"EnumLimit", false, &CPlg::SetEnumLimit},
    {"MaxResponse", false, &CPlg::SetMaxResponse},
};

// Reads; a name in no row goes to the signer.
const CPlg::Route<CPlg::GetHandler> CPlg::kGetRoutes[] = {
    {"Error", true, &CPlg::GetErrorText}, // configuration, product information
    {"String", true, &CPlg::GetStringText},
    {"ExpandText|", true, &CPlg::GetExpandText}, // text variables
    {"Allowed", false, &CPlg::GetInfoText},      // configuration, product information
    {"ProtectedMode", false, &CPlg::GetInfoText},
    {"Config:", true, &CPlg::GetConfigProperty},
    {"ConfigLocal:", true, &CPlg::GetLocalConfigProperty},
    {"ConfigGlobal:", true, &CPlg::GetGlobalConfigProperty},
    {"ComponentConfig:", true, &CPlg::GetComponentConfig},
    {"Version", true, &CPlg::GetVersionText},
    {"ProductInfo", false, &CPlg::GetInfoText},
    {"SupportInfo", false, &CPlg::GetInfoText},
    {"MachineInfo", false, &CPlg::GetInfoText},
    {"DeviceID", false, &CPlg::GetInfoText},
    {"InstalledInfo", false, &CPlg::GetInfoText},
    {"ClipboardInfo", false, &CPlg::GetInfoText},
    {"ClipboardText", false, &CPlg::GetInfoText},
    {"TraceFile", false, &CPlg::GetTraceFileProperty},
    {"TraceData", false, &CPlg::GetTraceFileProperty},
    {"CryptoEngine", false, &CPlg::GetInfoText},
    {"Challenge", false, &CPlg::GetChallenge}, // token and PIN operations
    {"Random", false, &CPlg::GetRandomProperty},
    {"Path", false, &CPlg::GetPathProperty},         // files
    {"HasSlotEvent", false, &CPlg::GetHasSlotEvent}, // slot state
    {"EventPresent", false, &CPlg::GetHasSlotEvent},
    {"CertificatePresent", false, &CPlg::GetCertificatePresent},
    {"TokenPresent", false, &CPlg::GetTokenPresent},
    {"TokenInfo", false, &CPlg::GetTokenInfoProperty}, // token information
    {"TokenPath", false, &CPlg::GetTokenPath},
    {"TokenData", false, &CPlg::GetTokenData},
    {"ConfigFileLocal", false, &CPlg::GetInfoText}, // configuration
    {"ConfigFileGlobal", false, &CPlg::GetInfoText},
    {"LoggedIn", false, &CPlg::GetLoggedIn},                     // slot state
    {"PasswordStatus", false, &CPlg::GetPasswordStatusProperty}, // token and PIN operations
    {"ActiveSlot", false, &CPlg::GetActiveSlot},                 // slot state
    {"ActiveToken", false, &CPlg::GetActiveSlot},
    {"UpgradeInfo", true, &CPlg::GetUpgradeInfoProperty}, // upgrade
    {"PublicData|", true, &CPlg::GetPublicDataItem},      // token data objects
    {"PrivateData|", true, &CPlg::GetPrivateDataItem},    //
    {"Protected|", true, &CPlg::GetProtectedProperty},    // configuration
    {"Cache|", true, &CPlg::GetCacheProperty},
    {"MoreResponse", false, &CPlg::GetMoreResponse},
    {"CKA_", true, &CPlg::GetAttributeProperty},  // token data objects
    {"KeyData", true, &CPlg::GetKeyDataProperty}, // enrolment
    {"Request", false, &CPlg::GetRequestProperty},
    {"Response", false, &CPlg::GetRequestProperty},
    {"Crypt", true, &CPlg::GetCryptProperty}, // encrypted drives
    // Asynchronous invoke: read without the lock (GetInvokeResultProperty),
    // never through this list.
    {"InvokeResult", false, nullptr},
};

// An exact row passes the whole name on as the argument, which lets EnumCertificateProperty tell
// "Certificate" from "CertificateEx". A prefix row passes only what follows: "Slot" gives an empty
// argument. "Certificate" has to stay an exact row, or it would also take "CertificateEx" from the
// row below it.
const CPlg::Route<CPlg::EnumHandler> CPlg::kEnumRoutes[] = {
    {"Config:", true, &CPlg::EnumLocalConfigKey}, // enumerations
    {"ConfigLocal:", true, &CPlg::EnumLocalConfigKey},
    {"ConfigGlobal:", true, &CPlg::EnumGlobalConfigKey},
    {"Slot", true, &CPlg::EnumSlotProperty},
    {"Token", true, &CPlg::EnumTokenProperty},
    {"Object", false, &CPlg::EnumObjectProperty},
    {"Certificate", false, &CPlg::EnumCertificateProperty},
    {"CertificateEx", false, &CPlg::EnumCertificateProperty},
    {"Key", false, &CPlg::EnumKeyProperty},
    {"Language", false, &CPlg::EnumLanguageProperty},
    {"Component", false, &CPlg::EnumComponentProperty},
    {"Profile", false, &CPlg::EnumProfileProperty},
    {"PrivateData", false, &CPlg::EnumPrivateData}, // token data objects
    {"PublicData", false, &CPlg::EnumPublicData},
    {"Crypt", true, &CPlg::EnumCryptDrive}, // encrypted drives
};

// Several exact rows share a handler, which tells them apart by its argument, the method name in
// the page's own letter case: InvokeTraceControl gets "EnableTrace", "DisableTrace" or
// "OpenTrace". The prefix row "Crypt" takes whatever begins with that word, so a new method with
// such a name and a handler of its own has to stand above it.
const CPlg::Route<CPlg::InvokeHandler> CPlg::kInvokeRoutes[] = {
    {"Reset", false, &CPlg::InvokeReset},
    {"Refresh", false, &CPlg::InvokeRefresh}, // slot state
    {"IsRefreshing", false, &CPlg::InvokeIsRefreshing},
    {"RefreshInternal", false, &CPlg::InvokeRefreshInternal},
    {"RefreshService", false, &CPlg::InvokeRefreshService},
    {"StartService", false, &CPlg::InvokeService}, // configuration
    {"StopService", false, &CPlg::InvokeService},
    {"LoadContent", false, &CPlg::InvokeLoadContent}, // enumerations
    {"LoadData", false, &CPlg::InvokeLoadData},       // signer
    {"ApplyConfig", false, &CPlg::InvokeApplyConfig}, // configuration
    {"ApplyComponentConfig:", true, &CPlg::InvokeApplyComponentConfig},
    {"RestoreComponentConfig:", true, &CPlg::InvokeRestoreComponentConfig},
    {"GenerateChallenge", false, &CPlg::InvokeGenerateChallenge}, // token and PIN operations
    {"Login", false, &CPlg::InvokeLogin},
    {"Logout", false, &CPlg::InvokeLogout},
    {"ChangePassword", false, &CPlg::InvokeChangePassword},
    {"UnlockPassword", false, &CPlg::InvokeUnlockPassword},
    {"Sign", false, &CPlg::InvokeSign}, // signer
    {"Verify", false, &CPlg::InvokeVerify},
    {"Encrypt", false, &CPlg::InvokeEncrypt},
    {"Decrypt", false, &CPlg::InvokeDecrypt},
    {"Digest", false, &CPlg::InvokeDigest},
    {"CreateObject", false, &CPlg::InvokeCreateObject}, // token data objects
    {"UpdateObject", false, &CPlg::InvokeUpdateObject},
    {"FindObject", false, &CPlg::InvokeFindObject},
    {"DestroyObject", false, &CPlg::InvokeDestroyObject},
    {"ValidatePassword", false, &CPlg::InvokeValidatePassword}, // enrolment
    {"CreateRequest", false, &CPlg::InvokeCreateRequest},
    {"GenerateKey", false, &CPlg::InvokeGenerateKey},
    {"WriteKey", false, &CPlg::InvokeWriteKey},
    {"DeleteKey", false, &CPlg::InvokeDeleteKey},
    {"WriteCertificate", false, &CPlg::InvokeWriteCertificate},
    {"DeleteCertificate", false, &CPlg::InvokeDeleteCertificate},
    {"CreateToken", false, &CPlg::InvokeCreateToken},
    {"DeleteToken", false, &CPlg::InvokeDeleteToken},
    {"SetLocationData", false, &CPlg::InvokeSetLocationData},
    {"GetLocationData", false, &CPlg::InvokeGetLocationData},
    {"DeriveKey", false, &CPlg::InvokeDeriveKey}, // signer
    {"ViewCertificate", false, &CPlg::InvokeViewCertificate},
    {"Export", false, &CPlg::InvokeExport},       // files
    {"InitToken", false, &CPlg::InvokeInitToken}, // token and PIN operations
    {"ResetToken", false, &CPlg::InvokeResetToken},
    {"ReadPassport", false, &CPlg::InvokeReadPassport}, // ePassport
    {"ShowMessage", false, &CPlg::InvokeShowMessage},   // messages
    {"EnableTrace", false, &CPlg::InvokeTraceControl},  // trace control
    {"DisableTrace", false, &CPlg::InvokeTraceControl},
    {"OpenTrace", false, &CPlg::InvokeTraceControl},
    {"ValidateInstallation", false, &CPlg::InvokeValidateInstallation},
    {"Crypt", true, &CPlg::InvokeCrypt},                  // encrypted drives
    {"ResetUserData", false, &CPlg::InvokeResetUserData}, // token and PIN operations
    {"BrowseFolder", false, &CPlg::InvokeBrowseFile},     // files
    {"OpenFile", false, &CPlg::InvokeBrowseFile},
    {"SaveFile", false, &CPlg::InvokeBrowseFile},
    {"View", false, &CPlg::InvokeView},
    {"Action", false, &CPlg::InvokeAction},
    {"UpgradeCheck", false, &CPlg::InvokeUpgradeCheck}, // upgrade
    {"UpgradeStart", false, &CPlg::InvokeUpgradeStart},
    {"Compress", false, &CPlg::InvokeCompress}, // signer
    {"Expand", false, &CPlg::InvokeExpand},
};

// Finds the first row that matches, ignoring letter case, or null. *argument points into name and
// lives only as long as it does: "Config:Lang" gives "Lang" for the prefix row "Config:", while
// "Random" gives "Random" for its exact row. Without a match *argument is left untouched, so
// callers may use it only with a row. N comes from the array, so a new row needs no count.
template <typename Handler, size_t N>
const CPlg::Route<Handler>* CPlg::FindRoute(const Route<Handler> (&routes)[N], const char* name,
                                            const char** argument)
{
    for (const Route<Handler>& route : routes)
    {
        // The ':' or '|' at the end of a prefix keeps similar rows apart: "ConfigLocal:X" fails
        // "Config:" at the seventh character. A prefix without such a mark is wider: "Version"
        // also takes "VersionX".
        const size_t length = std::strlen(route.name);
        if (route.prefix ? StrCompareNoCaseN(name, route.name, length) == 0
                         : StrCompareNoCase(name, route.name) == 0)
        {
            *argument = route.prefix ? name + length : name;
            return &route;
        }
    }
    return nullptr;
}

namespace
{

// The words count in any letter case; everything else is off, including an empty value, "on" and
// "2".
bool IsOn(const char* value)
{
    return std::strcmp(value, "1") == 0 || StrCompareNoCase(value, "true") == 0 ||
           StrCompareNoCase(value, "yes") == 0;
}

bool StartsWithNoCase(const char* name, const char* start)
{
    return StrCompareNoCaseN(name, start, std::strlen(start)) == 0;
}

// Reads that need no PKCS#11 module.
bool ReadsWithoutPkcs11(const char* name)
{
    // The first three names have to match whole, the others only at their start. "Config" thus
    // covers "Config:", "ConfigLocal:" and "ConfigGlobal:", and "ConfigFileLocal" as well, but not
    // "ComponentConfig:". A read added here must not lead to a handler that counts on a bound
    // client, since GetProperty then skips EnsurePkcs11.
    return StrCompareNoCase(name, "Allowed") == 0 || StrCompareNoCase(name, "Version") == 0 ||
           StrCompareNoCase(name, "InvokeResult") == 0 || StartsWithNoCase(name, "Error") ||
           StartsWithNoCase(name, "String") || StartsWithNoCase(name, "ExpandText|") ||
           StartsWithNoCase(name, "Config");
}

} // namespace

// ---- The requests ------------------------------------------------------------------

void CPlg::SetProperty(const char* name, const char* value)
{
    // The requests that take the lock share this order: lock, wait for an asynchronous method, and
    // only then look at m_initialised, so that the state they test cannot change before they use
    // it.
    CriticalHold hold(m_lock);
    AwaitAsyncInvoke(hold);
    if (!m_initialised)
        return;
    ForgetResult();
    if (!value)
        value = "";
    // The conversion comes before the check, so that the check sees the same text as the handlers.
    // A value of kPlgMaxValue characters or more is not converted and goes to the check as it
    // came.
    if (std::strlen(value) < kPlgMaxValue)
        value = ConvertValue(value, true);
    // A refused write changes nothing anywhere.
    if (!CheckSetProperty(name, value))
        return;
    // "Certificate" has no row in the list and is left to the parts, so the client is bound for it
    // here. The data-item handlers bind it themselves; a new handler that writes to the token has
    // to do the same.
    if (StrCompareNoCase(name, "ActiveSlot") == 0 || StrCompareNoCase(name, "Certificate") == 0)
        EnsurePkcs11();
    TraceSetProperty(name, value);
    if (StrCompareNoCase(name, "TraceInfo") != 0)
    {
        const char* argument = nullptr;
        const Route<SetHandler>* route = FindRoute(kSetRoutes, name, &argument);
        // A match does not end the request: the name goes on to the parts below as well, so that
        // one write can set state in several of them, as "Password" does. A name in no row is no
        // error here either.
        if (route && route->handler)
            (this->*route->handler)(argument, value);
    }
    // The parts, in this order.  The page's origin changes under the
    // access lock: the one unlocked read ("InvokeResult") decides the
    // page's mode from it.
    CPlgObject::SetProperty(name, value);
    if (StrCompareNoCase(name, "Server") == 0)
    {
        // Taken while m_lock is already held. Code that needs both locks has to take them in this
        // order, or two threads could wait for each other.
        CriticalHold access(m_accessLock);
        CPlgSigner::SetProperty(name, value);
    }
    else
        CPlgSigner::SetProperty(name, value);
    CPlgRegUtil::SetProperty(name, value);
    CPlgCrypt::SetProperty(name, value);
}

// Null stands for an engine that is not initialised, a refused name, a handler that returns false
// and a name that neither the list nor the signer knows. A handler that succeeds with an empty
// text is still an answer and takes the same way as any other.
const char* CPlg::GetProperty(const char* name)
{
    // NeedsLock and GetInvokeResultProperty run before m_lock is taken, so they must not rely on
    // state that is guarded by m_lock alone.
    const char* argument = nullptr;
    // Read while an asynchronous method may hold the lock.
    if (!NeedsLock(name))
        return GetInvokeResultProperty(name);
    CriticalHold hold(m_lock);
    AwaitAsyncInvoke(hold);
    if (!m_initialised || !CheckGetProperty(name))
        return nullptr;
    ForgetResult();
    if (!ReadsWithoutPkcs11(name))
        EnsurePkcs11();
    std::string text;
    bool found = false;
    // The signer is asked only when no row matches. A row without a handler, or one whose handler
    // returns false, ends in null without trying the signer.
    if (const Route<GetHandler>* route = FindRoute(kGetRoutes, name, &argument))
        found = route->handler && (this->*route->handler)(argument, text);
    else if (const char* signer = CPlgSigner::GetProperty(name))
    {
        text = signer;
        found = true;
    }
    // The rest that GetMoreResponse hands out passes through here too, like any other answer. That
    // is why the handler resets the remainder before it returns: whatever is stored here belongs
    // to the new cut.
    if (found)
        CutLongResult(text);
    TraceGetProperty(name, found ? text.c_str() : nullptr);
    if (!found)
        return nullptr;
    // The local text ends with this call, so it is moved into KeepResult first and the caller's
    // pointer does not refer to a dead string.
    return ConvertValue(KeepResult(std::move(text)), false);
}

// The caller counts the index up from 0 until it gets null. Some lists, such as "Object", are
// built at index 0 and only read afterwards, so starting elsewhere gives old entries or none.
const char* CPlg::EnumProperty(const char* name, const char* index)
{
    CriticalHold hold(m_lock);
    AwaitAsyncInvoke(hold);
    // The access check limits the index to 0 to 100: the lists are never
    // read past that.
    if (!m_initialised || !CheckEnumProperty(name, index))
        return nullptr;
    const int number = StrToInt(index);
    // Unlike in GetProperty no name is exempt: even "Language" binds the client first.
    EnsurePkcs11();
    ForgetResult();
    std::string item;
    const char* argument = nullptr;
    const Route<EnumHandler>* route = FindRoute(kEnumRoutes, name, &argument);
    const bool found = route && route->handler && (this->*route->handler)(argument, number, item);
    // A limit of 0 leaves the item whole. Otherwise the selection comes first, so that the trace
    // shows the same fields as the page gets.
    if (found && m_enumLimit)
        item = SelectFields(item, m_enumLimit);
    // The name decides, not the text: an item of a secret name is traced as asterisks. This test
    // has to stay ahead of the plain trace line, which writes the item out.
    if (found && IsSecretName(name, false))
        TraceWrite("Plg - EnumProperty '%s:%d'='********'", name, number);
    else
        TraceWrite("Plg - EnumProperty '%s:%d'='%s'", name, number, found ? item.c_str() : nullptr);
    if (!found)
        return nullptr;
    return ConvertValue(KeepResult(std::move(item)), false);
}

// Returns 1 for an engine that is not initialised, a refused method or one without a handler, 144
// when the method was started on its own thread, and otherwise the handler's result. After 144 the
// page learns the outcome through the read "InvokeResult".
int CPlg::Invoke(const char* method)
{
    CriticalHold hold(m_lock);
    AwaitAsyncInvoke(hold);
    if (!m_initialised || !CheckInvoke(method))
        return 1;
    // On its own thread the method comes back here and runs below.
    if (StartAsyncInvoke(method))
        return 144;
    // Written before the work starts, with a second line carrying the result after it: a method
    // that does not come back shows only this one.
    TraceWrite("Plg - Invoke '%s' ...", method);
    // Done for each method before its row is looked up, which is why handlers such as
    // InvokeDestroyObject go straight to the token.
    EnsurePkcs11();
    const char* argument = nullptr;
    const Route<InvokeHandler>* route = FindRoute(kInvokeRoutes, method, &argument);
    const int result = route && route->handler ? (this->*route->handler)(argument) : 1;
    // Also runs for a name without a handler, then with the result 1, and still under the lock.
    AfterInvoke(method, result);
    TraceWrite("Plg - Invoke '%s' ... %d", method, result);
    return result;
}

// ---- The engine's own names ----------------------------------------------------------

void CPlg::SetWorkingDirectory(const char*, const char* value)
{
    // A value of 259 characters or more is ignored and the old folder stays. The longest one taken
    // has 258, so the separator added below brings it to 259 at most.
    const size_t length = std::strlen(value);
    if (length >= 259)
        return;
    m_workingDirectory = value;
    // Folders end with a separator; a '\' of a Windows-style value counts
    // as one.
    if (!m_workingDirectory.empty() && m_workingDirectory.back() == '\\')
        m_workingDirectory.back() = '/';
    // "docs", "docs/" and a value ending in '\' all end up with a single '/' at the end; a '\'
    // further inside is kept. An empty value becomes "/", the root folder, not an unset one.
    if (m_workingDirectory.empty() || m_workingDirectory.back() != '/')
        m_workingDirectory += '/';
}

// One property serves two uses: a value beginning with "application" sets the MIME type, one of
// four words sets the kind of message. Each leaves the other's member alone, and any other value
// changes nothing.
void CPlg::SetType(const char*, const char* value)
{
    // 11 is the length of "application", so "application/pdf" matches whatever follows the word.
    if (StrCompareNoCaseN(value, "application", 11) == 0)
    {
        // A type of 64 characters or more clears the old one instead of keeping it, so a later
        // step cannot go on with a type the page meant to replace.
        if (std::strlen(value) < 64)
            m_mimeType = value;
        else
            m_mimeType.clear();
        return;
    }
    static const struct
    {
        const char* name;
        uint32_t type;
    } kMessageTypes[] = {{"Information", 64}, {"Error", 16}, {"Exclamation", 48}, {"Question", 32}};
    for (const auto& type : kMessageTypes)
        if (StrCompareNoCase(value, type.name) == 0)
            m_messageType = type.type;
}

void CPlg::SetInvokeWait(const char*, const char* value)
{
    m_invokeWait = StrToInt(value);
}

void CPlg::SetInvokeThread(const char*, const char* value)
{
    m_invokeThread = IsOn(value);
}

void CPlg::SetPinPad(const char*, const char* value)
{
    m_pinPad = IsOn(value);
}

void CPlg::SetEnumLimit(const char*, const char* value)
{
    // Kept until the next write of "EnumLimit" or a reset of the member elsewhere; 0 makes
    // EnumProperty return whole items.
    m_enumLimit = static_cast<uint32_t>(StrToInt(value));
}

void CPlg::SetMaxResponse(const char*, const char* value)
{
    m_maxResponse = StrToInt(value);
}

// Always counts as found: an id of 0 or below answers with an empty text, not with null. For ids
// from 1100 to 1199 every '&' is removed, so "&Open" comes back as "Open"; outside that range the
// marks stay.
bool CPlg::GetStringText(const char* argument, std::string& text)
{
    // The prefix row is "String" without a separator, so both "String1100" and "String 1100" lead
    // to the id 1100.
    while (*argument == ' ')
        ++argument;
    const int32_t id = StrToInt(argument);
    // Room for 255 bytes of text and the closing null. It starts zeroed because an id of 0 or
    // below skips the lookup and still copies the buffer.
    char buffer[256] = {};
    if (id > 0)
        LanguageGetString(static_cast<uintptr_t>(id), buffer, sizeof buffer);
    text = buffer;
    // Menu and button texts lose their accelerator marks.
    if (id >= 1100 && id <= 1199)
        std::erase(text, '&');
    return true;
}

// Hands out the rest of a cut answer once: a second read gives null unless the first one was cut
// again.
bool CPlg::GetMoreResponse(const char*, std::string& text)
{
    // The flag decides, not the length of m_remainder, so that "no rest" stays distinct from an
    // empty text.
    if (!m_hasRemainder)
        return false;
    text = std::move(m_remainder);
    // A moved-from string is valid but its content is unspecified, so it is emptied explicitly.
    m_remainder.clear();
    m_hasRemainder = false;
    return true;
}

// The expanded text is a malloc allocation that belongs to this method: it is copied and then
// freed. A null from the expansion becomes a null answer.
bool CPlg::GetExpandText(const char* argument, std::string& text)
{
    char* expanded = PluginExpandTextProperty(argument);
    if (!expanded)
        return false;
    text = expanded;
    std::free(expanded);
    return true;
}

int CPlg::InvokeReset(const char*)
{
    return Reset();
}

// This handler and those below fit the signer's methods to the one signature the list needs. Their
// rows are exact, so the unnamed argument would only repeat the method name; the signer's code
// goes back unchanged as the Invoke result.
int CPlg::InvokeSign(const char*)
{
    return Sign();
}

// The method name carries no parameter, so the argument of LoadData is fixed here.
int CPlg::InvokeLoadData(const char*)
{
    return LoadData(true);
}

int CPlg::InvokeVerify(const char*)
{
    return Verify();
}

int CPlg::InvokeEncrypt(const char*)
{
    return Encrypt();
}

int CPlg::InvokeDecrypt(const char*)
{
    return Decrypt();
}

int CPlg::InvokeDigest(const char*)
{
    return Digest();
}

int CPlg::InvokeDeriveKey(const char*)
{
    return DeriveKey();
}

int CPlg::InvokeViewCertificate(const char*)
{
    return ViewCertificate();
}

int CPlg::InvokeCompress(const char*)
{
    return Compress();
}

// Serves the method "Expand" only. The read "ExpandText|" has its own row in the read list and
// goes to GetExpandText.
int CPlg::InvokeExpand(const char*)
{
    return Expand();
}
