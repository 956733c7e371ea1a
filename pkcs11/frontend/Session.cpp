// The session record: binding to the slot's token, session information,
// login and logout, PINs and random numbers.  The engines and the operation
// state are in SessionEngine.cpp, the object operations and searches of a
// session in SessionObjects.cpp.
#include "pkcs11/frontend/Session.h"

#include "foundation/trace/Trace.h"
#include "foundation/util/CriticalHold.h"
#include "pkcs11/frontend/CEngine.h"
#include "pkcs11/frontend/CryptoKi.h"
#include "pkcs11/frontend/Slot.h"
#include "pkcs11/frontend/UpdateCheck.h"
#include "pkcs11/objects/CStoreObject.h"
#include "pkcs11/objects/MyObject.h"
#include "pkcs11/tokens/CToken.h"
#include "pkcs11/tokens/Supervisor.h"

namespace
{

constexpr CK_ULONG kAllOnes = ~CK_ULONG{0};
// A user type with bit 31 set asks for challenge/response login; the user
// type proper is then in the low 16 bits.
constexpr uint32_t kChallengeResponse = 0x80000000U;
constexpr uint32_t kUserTypeMask = 0xFFFFU;

// Tells the Supervisor that a slot's login state changed, so that it runs
// the configured logon or logoff actions.  Runs under the CryptoKi lock and
// never under a session's lock: the CryptoKi lock comes first.
void ReportLoginStatus(CK_SLOT_ID slotId)
{
    CryptoKi& core = CryptoKi::Global();
    CriticalHold hold(core.Lock());
    if (Supervisor* supervisor = core.GetSupervisor())
        supervisor->UpdateLoginStatus(slotId);
}

bool IsReadWrite(CK_FLAGS flags)
{
    return (flags & CKF_RW_SESSION) != 0;
}

} // namespace

Session::Session() : m_info{} {}

Session::~Session()
{
    CriticalHold hold(m_lock);
    // A session whose Open failed was never counted by its token.
    if (m_slot && m_slot->IsTokenPresent(false) && m_slot->Token())
        m_slot->Token()->CloseSession(m_info.flags, m_handle);
    delete m_engine;
    m_engine = nullptr;
    delete m_secondEngine;
    m_secondEngine = nullptr;
    // The session's objects die with it.  A handle of the list may name
    // nothing any more (dropped at a logout) or, since then, another
    // session's object: only objects that this session made are removed.
    if (m_objects)
    {
        m_ownObjects.Restart();
        for (uintptr_t handle = m_ownObjects.Next(); handle != 0; handle = m_ownObjects.Next())
            if (GetOwnObject(handle))
                m_objects->Remove(handle);
    }
    m_ownObjects.Clear();
    FreeSearches();
}

CToken* Session::PresentToken()
{
    if (m_slot && m_slot->IsTokenPresent(false) && m_slot->Token())
        return m_slot->Token();
    TraceWrite("Session - Token not present");
    return nullptr;
}

// ---- Life and state ---------------------------------------------------------------

CK_RV Session::Open(Slot* slot, CK_FLAGS flags, CStoreObject* store, CK_SESSION_HANDLE handle)
{
    CriticalHold hold(m_lock);
    // The handle first: the token may use it.
    m_handle = handle;
    if (!(flags & CKF_SERIAL_SESSION))
    {
        TraceWrite("Session - Parallel sessions not supported");
        return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    }
    CToken* token = slot ? slot->GetToken(true) : nullptr;
    if (!token)
    {
        TraceWrite("Session - Token not present");
        return CKR_TOKEN_NOT_PRESENT;
    }
    const CK_RV rv = token->OpenSession(flags, handle);
    if (rv != CKR_OK)
    {
        TraceWrite("Session - Failed to open session on token");
        return rv;
    }
    m_slot = slot;
    m_info.slotID = slot->GetId();
    m_info.flags = flags;
    m_objects = store;
    return CKR_OK;
}

CK_RV Session::GetInfo(CK_SESSION_INFO* info)
{
    if (!info)
        return CKR_ARGUMENTS_BAD;
    CriticalHold hold(m_lock);
    CToken* token = PresentToken();
    if (!token)
        return CKR_SESSION_CLOSED;
    m_info.state = token->GetSessionState(IsReadWrite(m_info.flags));
    // Only a caller that asks with all ones gets the token's PIN flags.
    m_info.ulDeviceError = info->ulDeviceError == kAllOnes ? token->GetPinFlags() : 0;
    *info = m_info;
    return CKR_OK;
}

CK_STATE Session::GetState()
{
    CriticalHold hold(m_lock);
    if (!m_slot || !m_slot->IsTokenPresent(false) || !m_slot->Token())
        return CKS_RO_PUBLIC_SESSION;
    m_info.state = m_slot->Token()->GetSessionState(IsReadWrite(m_info.flags));
    return m_info.state;
}

// ---- Login and PINs -----------------------------------------------------------------

CK_RV Session::Login(CK_USER_TYPE user, const CBuffer& pin)
{
    CriticalHold hold(m_lock);
    const uint32_t value = static_cast<uint32_t>(user);
    const bool challenge = (value & kChallengeResponse) != 0;
    const CK_USER_TYPE type = challenge ? (value & kUserTypeMask) : user;
    if (type != CKU_SO && type != CKU_USER && type != CKU_CONTEXT_SPECIFIC)
    {
        TraceWrite("Session - Unknown user type 0x%x", value);
        return CKR_USER_TYPE_INVALID;
    }
    if (UpdateIsRequired())
    {
        TraceWrite("Session - Software need to be upgraded");
        return CKR_INVALID_VERSION;
    }
    CToken* token = PresentToken();
    if (!token)
        return CKR_SESSION_CLOSED;

    // Logon applications verify the PIN again whatever the login state.
    const bool logonApplication = CryptoKi::Global().Settings().logonApplication;
    bool again = false;
    bool anotherUser = false;
    if (token->IsLoggedIn(type, &pin))
    {
        if (!logonApplication)
        {
            TraceWrite("Session - User already logged in");
            return CKR_USER_ALREADY_LOGGED_IN;
        }
        again = true;
    }
    else if ((anotherUser = token->IsLoggedIn(TOKEN_ANY_USER, nullptr)) && !logonApplication)
    {
        TraceWrite("Session - Another user already logged in");
        return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    }

    const CK_RV rv = challenge ? token->LoginChallengeResponse(type, pin) : token->Login(type, pin);
    if (rv != CKR_OK)
    {
        TraceWrite("Session - Failed to login on token");
        return rv;
    }
    if (again)
        return CKR_USER_ALREADY_LOGGED_IN;
    // A new login (not the context-specific one of a running operation):
    // operations left from an earlier login, which may have ended without a
    // logout of ours (its time ran out), do not carry over.
    if (type != CKU_CONTEXT_SPECIFIC || !anotherUser)
        m_slot->NewLoginGeneration();
    const CK_SLOT_ID slotId = token->GetSlotId();
    hold.Release();
    ReportLoginStatus(slotId);
    return CKR_OK;
}

CK_RV Session::Logout()
{
    CriticalHold hold(m_lock);
    CToken* token = PresentToken();
    if (!token)
        return CKR_SESSION_CLOSED;
    m_info.state = token->GetSessionState(IsReadWrite(m_info.flags));
    if (!token->IsLoggedIn(TOKEN_ANY_USER, nullptr))
    {
        TraceWrite("Session - User not logged in");
        return CKR_USER_NOT_LOGGED_IN;
    }
    CK_RV rv = token->Logout();
    if (rv != CKR_OK)
    {
        TraceWrite("Session - Failed to logout on token");
        return rv;
    }
    // Every operation of the slot's sessions that uses a private key ends
    // with this login.
    m_slot->NewLoginGeneration();
    ForgetDecodedKeys();
    // The private session objects of this slot go, whichever session made
    // them; those of other slots stay with their own login.
    if (m_objects)
    {
        rv = m_objects->DropPrivateObjects(CK_TRUE, m_info.slotID);
        if (rv != CKR_OK)
            TraceWrite("Session - Failed to destroy objects");
    }
    const CK_SLOT_ID slotId = token->GetSlotId();
    hold.Release();
    ReportLoginStatus(slotId);
    return rv;
}

CK_RV Session::InitPin(const CBuffer& pin)
{
    CriticalHold hold(m_lock);
    CToken* token = PresentToken();
    if (!token)
        return CKR_SESSION_CLOSED;
    m_info.state = token->GetSessionState(IsReadWrite(m_info.flags));
    if (m_info.state != CKS_RW_SO_FUNCTIONS)
    {
        TraceWrite("Session - CKU_SO not logged in");
        return CKR_USER_NOT_LOGGED_IN;
    }
    const CK_RV rv = token->SetDefaultPin(pin);
    if (rv != CKR_OK)
        TraceWrite("Session - Failed to init pin on token");
    return rv;
}

CK_RV Session::SetPin(CK_USER_TYPE user, const CBuffer& oldPin, const CBuffer& newPin)
{
    CriticalHold hold(m_lock);
    CToken* token = PresentToken();
    if (!token)
        return CKR_SESSION_CLOSED;
    m_info.state = token->GetSessionState(IsReadWrite(m_info.flags));
    if (m_info.state != CKS_RW_PUBLIC_SESSION && m_info.state != CKS_RW_USER_FUNCTIONS &&
        m_info.state != CKS_RW_SO_FUNCTIONS)
    {
        TraceWrite("Session - Session is read only");
        return CKR_SESSION_READ_ONLY;
    }
    const CK_RV rv = token->SetPin(user, oldPin, newPin);
    if (rv != CKR_OK)
        TraceWrite("Session - Set pin on token failed");
    return rv;
}

// ---- Random numbers ------------------------------------------------------------------

CK_RV Session::GenerateRandom(CBuffer& out)
{
    CriticalHold hold(m_lock);
    CToken* token = PresentToken();
    if (!token)
        return CKR_SESSION_CLOSED;
    const CK_RV rv = token->GenerateRandom(out);
    if (rv != CKR_OK)
        TraceWrite("Session - Failed to generate random on token");
    return rv;
}
