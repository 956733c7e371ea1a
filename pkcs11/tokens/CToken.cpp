/*
 * Implements the base token: it keeps the token information, session counts, login expiry and
 * object store, and refuses what needs keys or PINs. Initialize comes first, because it creates
 * the object store and the mechanism table that Unload empties. Several methods are built on other
 * virtual ones: FindObjects on LoadObjects and IsLoggedIn, AutomaticLogout on Logout,
 * SetDefaultPin on SetPin, GenerateRandom on SoftRandom. A derived token that overrides the inner
 * method thereby changes the outer one as well. Shared state is guarded by m_lock, which nested
 * calls on the same thread may take again.
 */
#include "pkcs11/tokens/CToken.h"

#include "der/crypto/Random.h"
#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/helper/Pattern.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CriticalHold.h"
#include "pkcs11/cards/SmartCardSettingRows.h"
#include "pkcs11/frontend/CryptoKi.h"
#include "pkcs11/frontend/Pkcs11SettingRows.h"
#include "pkcs11/objects/CAttributes.h"
#include "pkcs11/objects/MyObject.h"
#include "pkcs11/types/Pkcs11Names.h"

#include <cstring>

namespace
{

// The unbounded memory values of the token information are 32 one-bits.
constexpr CK_ULONG kUnboundedMemory = 0xFFFFFFFFUL;
constexpr CK_ULONG kMaxSessions = 256;
// Longest configuration values read here.
constexpr size_t kSsoValueSize = 2600;
constexpr size_t kAutoKeyIdSize = 256;
// Handles of the token's own objects.
constexpr CK_OBJECT_HANDLE kFirstObjectHandle = 0x10001;
constexpr CK_OBJECT_HANDLE kLastObjectHandle = 0x10081;

CK_RV NotSupported(const char* message)
{
    TraceWrite(message);
    return CKR_FUNCTION_NOT_SUPPORTED;
}

} // namespace

CToken::CToken()
{
    // Zeroed flags make IsWriteProtected and IsLoginRequired answer false until a derived token
    // sets the bits.
    std::memset(&m_info, 0, sizeof m_info);
    // PKCS#11 text fields are padded with blanks and have no terminating null, so the zeroes from
    // above must not stay in them.
    std::memset(m_info.label, ' ', sizeof m_info.label);
    std::memset(m_info.manufacturerID, ' ', sizeof m_info.manufacturerID);
    std::memset(m_info.model, ' ', sizeof m_info.model);
    std::memset(m_info.serialNumber, ' ', sizeof m_info.serialNumber);
    m_info.ulMaxSessionCount = kMaxSessions;
    m_info.ulMaxRwSessionCount = kMaxSessions;
    m_info.ulTotalPublicMemory = kUnboundedMemory;
    m_info.ulFreePublicMemory = kUnboundedMemory;
    m_info.ulTotalPrivateMemory = kUnboundedMemory;
    m_info.ulFreePrivateMemory = kUnboundedMemory;
}

CToken::~CToken()
{
    m_lastLoginUser = TOKEN_ANY_USER;
    m_ssoIdentity.Free();
}

void CToken::SetPaddedText(CK_UTF8CHAR* field, size_t size, const char* text)
{
    std::memset(field, ' ', size);
    const size_t length = text ? std::strlen(text) : 0;
    // Longer text is cut at the field size, counted in bytes and without a terminator. "ABC" in a
    // 16-byte field becomes three letters and 13 blanks.
    std::memcpy(field, text, length < size ? length : size);
}

// ---- Life -------------------------------------------------------------------

CK_RV CToken::Initialize(CK_SLOT_ID slotId)
{
    CriticalHold hold(m_lock);
    if (m_loaded)
    {
        TraceWrite("Token - Reinitialize not allowed");
        return CKR_GENERAL_ERROR;
    }
    const CK_RV rv = m_objects.Create(kFirstObjectHandle, kLastObjectHandle);
    if (rv != CKR_OK)
    {
        TraceWrite("Token - Failed to initialize object container");
        return rv;
    }
    // Reached only once the object store exists. A failed Create leaves m_loaded at 0, so
    // Initialize can be tried again.
    m_slotId = slotId;
    m_loaded = 1;
    m_mechanisms.clear();
    AddEngineMechanisms();
    return CKR_OK;
}

CK_RV CToken::Unload()
{
    CriticalHold hold(m_lock);
    // Unloading a token that is not loaded changes nothing and still succeeds, so Reinitialize
    // also works on such a token.
    if (m_loaded)
    {
        m_loaded = 0;
        m_objects.Clear(false);
        m_mechanisms.clear();
    }
    return CKR_OK;
}

CK_RV CToken::Reinitialize()
{
    // Held across both steps, so that no other thread taking the lock finds the token between
    // Unload and Initialize. If Initialize fails, the token stays unloaded.
    CriticalHold hold(m_lock);
    Unload();
    const CK_RV rv = Initialize(m_slotId);
    if (rv != CKR_OK)
        TraceWrite("Token - Reinitialize failed");
    return rv;
}

bool CToken::TestFeature(uint64_t)
{
    return false;
}

CK_SLOT_ID CToken::GetSlotId()
{
    return m_slotId;
}

// ---- Information --------------------------------------------------------------

CK_RV CToken::GetTokenInfo(CK_TOKEN_INFO* info)
{
    if (!info)
        return CKR_ARGUMENTS_BAD;
    CriticalHold hold(m_lock);
    // Copied under the lock, so the session counts and flags in the caller's record belong to the
    // same moment.
    std::memcpy(info, &m_info, sizeof m_info);
    return CKR_OK;
}

CK_STATE CToken::GetSessionState(bool readWrite)
{
    CriticalHold hold(m_lock);
    // A context-specific login counts as a user login, since PKCS#11 has no session state of its
    // own for it.
    const bool user = IsLoggedIn(CKU_USER, nullptr) || IsLoggedIn(CKU_CONTEXT_SPECIFIC, nullptr);
    if (readWrite)
    {
        // The SO is tested before the user and only for read/write sessions: PKCS#11 defines no
        // read-only SO state, and OpenSession refuses read-only sessions during an SO login.
        if (IsLoggedIn(CKU_SO, nullptr))
            return CKS_RW_SO_FUNCTIONS;
        return user ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION;
    }
    return user ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
}

CK_ULONG CToken::GetPinFlags()
{
    return 0;
}

bool CToken::IsMinidriverToken(int)
{
    return false;
}

void CToken::SetContext(void* value)
{
    CriticalHold hold(m_lock);
    m_context = value;
}

void CToken::ClearContext(const void* value)
{
    CriticalHold hold(m_lock);
    if (m_context == value)
        m_context = nullptr;
}

bool CToken::HasChanged()
{
    return false;
}

bool CToken::IsWriteProtected()
{
    CriticalHold hold(m_lock);
    return (m_info.flags & CKF_WRITE_PROTECTED) != 0;
}

bool CToken::IsLoginRequired()
{
    CriticalHold hold(m_lock);
    return (m_info.flags & CKF_LOGIN_REQUIRED) != 0;
}

bool CToken::IsTokenPresent(bool)
{
    return true;
}

// ---- Token and PIN management ---------------------------------------------------

CK_RV CToken::InitToken(const CBuffer&, const CBuffer&)
{
    return NotSupported("Token - Init token not supported");
}

CK_RV CToken::ResetToken(const CBuffer&)
{
    return NotSupported("Token - Reset token not supported");
}

CK_RV CToken::DelayRelease(CK_ULONG)
{
    return CKR_OK;
}

CK_RV CToken::SetDefaultPin(const CBuffer& newPin)
{
    CK_ULONG length;
    {
        // The lock covers only the read of the length, so this method does not hold it while
        // SetPin runs.
        CriticalHold hold(m_lock);
        length = m_info.ulMinPinLen;
    }
    CBuffer oldPin;
    CK_RV rv = oldPin.Resize(length);
    if (rv != CKR_OK)
        return rv;
    // The PIN consists of the character '0', not of zero bytes: a minimum length of 4 gives
    // "0000". With length 0 there is nothing to fill and the old PIN stays empty.
    if (length)
        std::memset(oldPin.data, '0', length);
    rv = SetPin(TOKEN_ANY_USER, oldPin, newPin);
    oldPin.Free();
    return rv;
}

CK_RV CToken::SetPin(CK_USER_TYPE, const CBuffer&, const CBuffer&)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CToken::UnlockPin(const CBuffer&, const CBuffer&)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CToken::ExtractPin(CBuffer&)
{
    return CKR_FUNCTION_FAILED;
}

// ---- Sessions and login ----------------------------------------------------------

CK_RV CToken::OpenSession(CK_FLAGS flags, CK_SESSION_HANDLE)
{
    CriticalHold hold(m_lock);
    const bool readWrite = (flags & CKF_RW_SESSION) != 0;
    if (readWrite)
    {
        if (m_info.flags & CKF_WRITE_PROTECTED)
        {
            TraceWrite("Token - Failed to open session, token is write protected");
            return CKR_TOKEN_WRITE_PROTECTED;
        }
        // Read/write sessions must pass this limit and the total limit below; read-only sessions
        // meet only the total.
        if (m_info.ulRwSessionCount >= m_info.ulMaxRwSessionCount)
        {
            TraceWrite("Token - Failed to open session, no free read/write sessions");
            return CKR_SESSION_COUNT;
        }
    }
    else if (IsLoggedIn(CKU_SO, nullptr))
    {
        TraceWrite("Token - Failed to open session, CKU_SO logged in");
        return CKR_SESSION_READ_WRITE_SO_EXISTS;
    }
    if (m_info.ulSessionCount >= m_info.ulMaxSessionCount)
    {
        TraceWrite("Token - Failed to open session, no free sessions");
        return CKR_SESSION_COUNT;
    }
    // The counts rise only after every check has passed, so a refused session leaves them
    // unchanged. A read/write session counts in both: with 200 read-only sessions open and the
    // limits at 256, 56 read/write sessions still fit.
    ++m_info.ulSessionCount;
    if (readWrite)
        ++m_info.ulRwSessionCount;
    return CKR_OK;
}

CK_RV CToken::CloseSession(CK_FLAGS flags, CK_SESSION_HANDLE)
{
    CriticalHold hold(m_lock);
    // The counts are unsigned, so lowering one from 0 would wrap to the largest value and make
    // OpenSession refuse every further session that count limits. The flags must be those the
    // session was opened with, or the read/write count drifts.
    if (m_info.ulSessionCount > 0)
        --m_info.ulSessionCount;
    if ((flags & CKF_RW_SESSION) && m_info.ulRwSessionCount > 0)
        --m_info.ulRwSessionCount;
    return CKR_OK;
}

CK_RV CToken::CloseAllSessions()
{
    CriticalHold hold(m_lock);
    m_info.ulSessionCount = 0;
    m_info.ulRwSessionCount = 0;
    return CKR_OK;
}

bool CToken::IsLoggedIn(CK_USER_TYPE, const CBuffer*)
{
    // With no login in the base, GetSessionState reports public sessions and FindObjects searches
    // as if no user were logged in.
    return false;
}

bool CToken::AutomaticLogout()
{
    bool expired = false;
    {
        CriticalHold hold(m_lock);
        // The comparison is strict: an expiry of 1000 still holds at second 1000 and has passed at
        // 1001. Values below 1 mean that no expiry is set.
        if (m_loginExpiry >= 1 && m_loginExpiry < static_cast<int64_t>(std::time(nullptr)))
        {
            // Cleared under the lock before logging out, so that one expiry triggers a single
            // logout even when two threads check at once.
            m_loginExpiry = 0;
            expired = true;
        }
    }
    if (!expired)
        return true;
    TraceWrite("Token - Automatic logout");
    // Runs after the block above has given the lock back; a derived Logout takes whatever locks it
    // needs.
    Logout();
    m_objects.ForgetDecodedKeys();
    return false;
}

bool CToken::IsLogoutAfterSign()
{
    return false;
}

CK_RV CToken::Login(CK_USER_TYPE, const CBuffer&)
{
    return NotSupported("Token - Login not supported");
}

CK_RV CToken::LoginChallengeResponse(CK_USER_TYPE, const CBuffer&)
{
    return NotSupported("Token - Challenge/response login not supported");
}

CK_RV CToken::Logout()
{
    return NotSupported("Token - Logout not supported");
}

CK_RV CToken::SetLoginTimeout(CK_ULONG seconds)
{
    CriticalHold hold(m_lock);
    // Stored as an absolute time that replaces an earlier one. 60 seconds set at 1000 gives 1060,
    // and AutomaticLogout acts from 1061 on. Passing 0 does not switch the expiry off; it lets the
    // login lapse as soon as the current second is over.
    m_loginExpiry = static_cast<int64_t>(std::time(nullptr)) + static_cast<int64_t>(seconds);
    return CKR_OK;
}

// ---- Objects ---------------------------------------------------------------------------

CK_RV CToken::CreateObject(std::unique_ptr<MyObject>, CK_OBJECT_HANDLE*)
{
    // The object was passed by value as a unique_ptr, so it is destroyed when the call returns.
    // The handle is not written.
    TraceWrite("Token - Failed to create object, token write protected");
    return CKR_TOKEN_WRITE_PROTECTED;
}

CK_RV CToken::DestroyObject(CK_OBJECT_HANDLE)
{
    TraceWrite("Token - Failed to destroy object, token have no objects");
    return CKR_OBJECT_HANDLE_INVALID;
}

CK_RV CToken::GetAttributeValue(CK_OBJECT_HANDLE handle, CAttributes& target, bool all)
{
    CriticalHold hold(m_lock);
    MyObject* object = m_objects.Get(handle);
    if (!object)
    {
        TraceWrite("Token - Object handle invalid");
        return CKR_OBJECT_HANDLE_INVALID;
    }
    CK_RV rv;
    // Only an empty target is filled with a copy of the whole object. If the caller already lists
    // attributes, the template is answered even when all is set.
    if (all && target.Count() == 0)
    {
        rv = target.CopyFrom(*object, true);
        if (rv != CKR_OK)
            TraceWrite("Token - Failed to get all attributes from object");
    }
    else
    {
        rv = object->FillTemplate(target, all);
        if (rv != CKR_OK)
            TraceWrite("Token - Failed to get attribute(s) from object");
    }
    // Pairs with the successful Get above. Both branches must arrive here, so neither may return
    // early on an error.
    m_objects.Release(handle);
    return rv;
}

CK_RV CToken::SetAttributeValue(CK_OBJECT_HANDLE, CAttributes&)
{
    TraceWrite("Token - Failed to set attribute value, token have no objects");
    return CKR_OBJECT_HANDLE_INVALID;
}

CK_RV CToken::FindObjects(CAttributes& pattern, CK_OBJECT_HANDLE* handles, CK_ULONG* count)
{
    if (!count)
        return CKR_ARGUMENTS_BAD;
    CriticalHold hold(m_lock);
    // Loading and searching share one hold of the lock, so other threads using the lock cannot
    // change the store between them.
    LoadObjects();
    // Private objects only while a user is logged in.
    const ObjectVisibility visibility{m_slotId, IsLoggedIn(TOKEN_ANY_USER, nullptr)};
    return m_objects.Find(pattern, handles, count, 0, true, &visibility);
}

CK_RV CToken::LoadObjects()
{
    return CKR_OK;
}

// ---- Random numbers ------------------------------------------------------------------

CK_RV CToken::SeedRandom(const CBuffer& seed)
{
    RandomSeed(seed.data, static_cast<int64_t>(seed.length));
    return CKR_OK;
}

CK_RV CToken::SoftRandom(uint8_t* out, CK_ULONG count)
{
    // Tested before the pointer, so a null buffer is accepted when no bytes are wanted and refused
    // otherwise.
    if (count == 0)
        return CKR_OK;
    if (!out)
        return CKR_ARGUMENTS_BAD;
    return RandomGenerate(out, static_cast<int64_t>(count));
}

CK_RV CToken::GenerateRandom(CBuffer& out)
{
    // The capacity decides how much is produced, not the length on entry: a buffer with capacity
    // 32 and length 0 comes back with 32 bytes.
    const CK_RV rv = out.Resize(out.capacity);
    if (rv != CKR_OK)
        return rv;
    return SoftRandom(out.data, out.length);
}

// ---- Key operations ----------------------------------------------------------------------

CK_RV CToken::Decrypt(CK_OBJECT_HANDLE, CK_MECHANISM_TYPE, const CBuffer&, CBuffer&)
{
    return NotSupported("Token - Decrypt not supported");
}

CK_RV CToken::Sign(CK_OBJECT_HANDLE, CK_MECHANISM_TYPE, const CBuffer&, CBuffer&)
{
    return NotSupported("Token - Sign not supported");
}

CK_RV CToken::Decrypt(CK_OBJECT_HANDLE key, const CK_MECHANISM& mechanism, const CBuffer& input,
                      CBuffer& output)
{
    // Either field being set is enough to refuse, so a length without a pointer is not mistaken
    // for a missing parameter.
    if (mechanism.pParameter || mechanism.ulParameterLen)
        return NotSupported("Token - Decrypt with parameter not supported");
    // Selects the overload that takes a mechanism type and is virtual too, so a token that
    // overrides only that form is also reached from here.
    return Decrypt(key, mechanism.mechanism, input, output);
}

CK_RV CToken::Sign(CK_OBJECT_HANDLE key, const CK_MECHANISM& mechanism, const CBuffer& input, CBuffer& output)
{
    // Same rule as for Decrypt: CKM_RSA_PKCS without a parameter goes on to the simpler form,
    // while a mechanism carrying CK_RSA_PKCS_PSS_PARAMS stops here.
    if (mechanism.pParameter || mechanism.ulParameterLen)
        return NotSupported("Token - Sign with parameter not supported");
    return Sign(key, mechanism.mechanism, input, output);
}

CK_RV CToken::Encrypt(CK_OBJECT_HANDLE, const CK_MECHANISM&, const CBuffer&, CBuffer&)
{
    return NotSupported("Token - Encrypt not supported");
}

CK_RV CToken::DeriveKey(CK_OBJECT_HANDLE, CK_MECHANISM_TYPE, const CBuffer&, CBuffer&)
{
    return NotSupported("Token - Derive key not supported");
}

CK_RV CToken::GenerateKeyPair(CK_MECHANISM_TYPE, CAttributes&, CAttributes&, CK_OBJECT_HANDLE*,
                              CK_OBJECT_HANDLE*)
{
    return NotSupported("Token - GenerateKeyPair not supported");
}

// ---- Configuration -------------------------------------------------------------------------

bool CToken::SetSingleSignOn(const char* section, CConfig* config)
{
    CriticalHold hold(m_lock);
    // Dropped first, so that each early return below leaves the token without an identity, also
    // when an earlier call had set one.
    m_ssoIdentity.Free();
    if (!config || !section)
        return false;
    CBuffer value;
    if (value.Reserve(kSsoValueSize) != CKR_OK)
        return false;
    char* text = reinterpret_cast<char*>(value.data);
    // A missing or empty value and "0" all mean off. "1" means on for every process, and other
    // text is taken as a process list that has to match.
    if (config->GetString(section, pkcs11_settings::kSingleSignOnEnableKey, text, kSsoValueSize, false) !=
            CKR_OK ||
        !text[0] || std::strcmp(text, "0") == 0)
        return false;
    if (std::strcmp(text, "1") != 0 && !HelperMatchProcessList(nullptr, text))
        return false;
    // The disable list is read last and wins: with enable at "1", a match here still gives false.
    // It reuses the same buffer, so the enable value must be fully evaluated by now.
    if (config->GetString(section, pkcs11_settings::kSingleSignOnDisableKey, text, kSsoValueSize, false) ==
            CKR_OK &&
        text[0] && HelperMatchProcessList(nullptr, text))
        return false;

    // The identity is the serial number without its padding: eight digits in the 16-byte field
    // give length 8. The serial number must therefore be set before this call; an all-blank one
    // gives length 0 and false.
    size_t length = sizeof m_info.serialNumber;
    while (length > 0 && m_info.serialNumber[length - 1] == ' ')
        --length;
    return m_ssoIdentity.Assign(m_info.serialNumber, length) == CKR_OK && length > 0;
}

bool CToken::GetAutoKeyId()
{
    // One byte longer than the field, so that a model filling all 16 bytes still has room for the
    // terminator. The lock is held only for the copy, not while the configuration is opened.
    char model[sizeof m_info.model + 1];
    {
        CriticalHold hold(m_lock);
        std::memcpy(model, m_info.model, sizeof m_info.model);
    }
    size_t length = sizeof m_info.model;
    // Turns the padded field into a C string for the list match: "ABC" followed by 13 blanks ends
    // with length 3.
    while (length > 0 && model[length - 1] == ' ')
        --length;
    model[length] = 0;

    // Opened anew at each call, so a changed list takes effect without reloading the token. If it
    // cannot be opened, the answer is false.
    CConfig config;
    if (config.OpenGlobal(0) != CKR_OK)
        return false;
    char list[kAutoKeyIdSize];
    CSettingsReader(&config).Text(smartcard_settings::kAutoKeyId, list, sizeof list);
    config.Close(true);
    return StrMatchListPrefix(model, list);
}
