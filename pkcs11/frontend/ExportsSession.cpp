// The exports that open, close and describe sessions, save and restore a
// running operation, log users in and out and set the user PIN.  The
// session records and the login rules are the session layer's; these add
// the argument checks, the copies of PINs and states into wiping buffers,
// the traces, the login time-out and the report of a failed login.
#include "foundation/trace/Trace.h"
#include "foundation/util/CBuffer.h"
#include "foundation/util/CriticalHold.h"
#include "foundation/util/LengthRule.h"
#include "pkcs11/frontend/CryptoKi.h"
#include "pkcs11/frontend/LoginReport.h"
#include "pkcs11/frontend/ModuleHelpers.h"
#include "pkcs11/frontend/PinCopy.h"
#include "pkcs11/frontend/Pkcs11Frame.h"
#include "pkcs11/frontend/Pkcs11Module.h"
#include "pkcs11/frontend/Session.h"
#include "pkcs11/tokens/CToken.h"

#include <cstdio>

namespace
{

// The user type C_SetPIN hands on: whichever user is logged in.
constexpr CK_USER_TYPE kLoggedInUser = 0xFFFFFFFFUL;

// The result is either a string literal or the caller's buffer, so it must not be used after that
// buffer is gone. A value with no name is printed as hex: 5 becomes "0x00000005", ten characters
// and the NUL, which fits the 16 bytes.
const char* SessionStateName(CK_STATE state, char (&buffer)[16])
{
    switch (state)
    {
    case CKS_RO_PUBLIC_SESSION:
        return "CKS_RO_PUBLIC_SESSION";
    case CKS_RO_USER_FUNCTIONS:
        return "CKS_RO_USER_FUNCTIONS";
    case CKS_RW_PUBLIC_SESSION:
        return "CKS_RW_PUBLIC_SESSION";
    case CKS_RW_USER_FUNCTIONS:
        return "CKS_RW_USER_FUNCTIONS";
    case CKS_RW_SO_FUNCTIONS:
        return "CKS_RW_SO_FUNCTIONS";
    default:
        std::snprintf(buffer, sizeof buffer, "0x%.8X", static_cast<uint32_t>(state));
        return buffer;
    }
}

// Checks the arguments, holds the session, copies the PIN and only then asks the session to set
// it. A bad handle is therefore answered before any PIN has been copied.
CK_RV InitPin(CK_SESSION_HANDLE handle, CK_UTF8CHAR_PTR pin, CK_ULONG pinLength)
{
    // A null PIN is accepted only with length 0 and then counts as an empty one. Null with length
    // 4 is refused here, before anything reads through the pointer.
    if (!pin && pinLength)
        return CKR_ARGUMENTS_BAD;
    // The hold stays for the rest of the function, so the session pointer remains usable below. It
    // is declared before the PIN buffer and so is destroyed after it. When there is no session,
    // Result() carries the code to return.
    Pkcs11SessionHold session(handle);
    if (!session.Get())
        return session.Result();
    CBuffer pinBuffer;
    // Whatever code the copy fails with, the caller sees CKR_HOST_MEMORY.
    if (Pkcs11CopyPin(pinBuffer, pin, pinLength, "Pkcs11 - Failed to init pin buffer") != CKR_OK)
        return CKR_HOST_MEMORY;
    const CK_RV rv = session->InitPin(pinBuffer);
    if (rv != CKR_OK)
        TraceWrite("Pkcs11 - Failed to init pin");
    return rv;
}

// C_SetPIN passes kLoggedInUser, C_SetPINEx the caller's user type.
CK_RV SetPin(CK_SESSION_HANDLE handle, CK_USER_TYPE user, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength,
             CK_UTF8CHAR_PTR newPin, CK_ULONG newLength)
{
    // Each PIN is judged with its own length. A null old PIN of length 0 passes, while a null new
    // PIN with length 6 fails the call even if the old one is in order.
    if ((!oldPin && oldLength) || (!newPin && newLength))
        return CKR_ARGUMENTS_BAD;
    // The digit policy is checked before the session is looked at.
    if (Pkcs11CheckPinDigits(newPin, newLength) != CKR_OK)
    {
        TraceWrite("Pkcs11 - Pin not according to pin policy");
        return CKR_PIN_INVALID;
    }
    Pkcs11SessionHold session(handle);
    if (!session.Get())
        return session.Result();
    CBuffer oldBuffer;
    CBuffer newBuffer;
    // The new PIN is copied only if the old one could be. If either copy fails the session is
    // never asked, so no change is attempted with half of the input.
    if (Pkcs11CopyPin(oldBuffer, oldPin, oldLength, "Pkcs11 - Failed to set old pin buffer") != CKR_OK ||
        Pkcs11CopyPin(newBuffer, newPin, newLength, "Pkcs11 - Failed to set new pin buffer") != CKR_OK)
        return CKR_HOST_MEMORY;
    const CK_RV rv = session->SetPin(user, oldBuffer, newBuffer);
    if (rv != CKR_OK)
        TraceWrite("Pkcs11 - Failed to set pin");
    return rv;
}

// Only the place for the new handle is checked here. Slot, flags, application pointer and notify
// callback go to the core unchanged, and its result code is returned as it is.
CK_RV OpenSession(CK_SLOT_ID slotId, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                  CK_SESSION_HANDLE_PTR handle)
{
    if (!handle)
        return CKR_ARGUMENTS_BAD;
    const CK_RV rv = CryptoKi::Global().OpenSession(slotId, flags, application, notify, handle);
    if (rv != CKR_OK)
    {
        TraceWrite("Pkcs11 - Failed to open new session");
        return rv;
    }
    // The handle is read back only after success; on the failure path above nothing may rely on
    // its content.
    TraceWrite("Pkcs11 - Session %d opened", *handle);
    return CKR_OK;
}

// Works on the core with the bare handle and takes no Pkcs11SessionHold, unlike the functions that
// call into a session.
CK_RV CloseSession(CK_SESSION_HANDLE handle)
{
    // The core reports an unknown handle itself.
    const CK_RV rv = CryptoKi::Global().CloseSession(handle);
    if (rv != CKR_OK)
        TraceWrite("Pkcs11 - Failed to close session");
    return rv;
}

// The slot id is not looked up here, so an id that does not exist is left to the core to answer.
CK_RV CloseAllSessions(CK_SLOT_ID slotId)
{
    const CK_RV rv = CryptoKi::Global().CloseAllSessions(slotId);
    if (rv != CKR_OK)
        TraceWrite("Pkcs11 - Failed to close all sessions");
    return rv;
}

// Fills the caller's record through the session and traces the state found in it. The session's
// own error code is not passed on: each failure of GetInfo becomes CKR_SESSION_CLOSED.
CK_RV GetSessionInfo(CK_SESSION_HANDLE handle, CK_SESSION_INFO_PTR info)
{
    if (!info)
        return CKR_ARGUMENTS_BAD;
    Pkcs11SessionHold session(handle);
    if (!session.Get())
        return session.Result();
    if (session->GetInfo(info) != CKR_OK)
    {
        // Whatever went wrong, the session is of no use any more.
        TraceWrite("Pkcs11 - Failed to get session info");
        return CKR_SESSION_CLOSED;
    }
    // Must live until the trace call is done, because the name returned for an unlisted state
    // points into it.
    char buffer[16];
    TraceWrite("Pkcs11 - Session state %s", SessionStateName(info->state, buffer));
    return CKR_OK;
}

// Serves both the length query (null state) and the real fetch with one path. With room for 100
// bytes and a saved state of 60, the buffer starts at 100, the session sets it to 60, LengthRule
// settles the caller's length against 60 and the bytes are then copied out.
CK_RV GetOperationState(CK_SESSION_HANDLE handle, CK_BYTE_PTR state, CK_ULONG_PTR stateLength)
{
    if (!stateLength)
        return CKR_ARGUMENTS_BAD;
    Pkcs11SessionHold session(handle);
    if (!session.Get())
        return session.Result();
    // In a query the incoming length has no meaning and may be uninitialised. Setting it to 0
    // keeps such a value from deciding the size of the buffer below.
    const bool lengthQuery = state == nullptr;
    if (lengthQuery)
        *stateLength = 0;
    CBuffer buffer;
    // The buffer gets the size the caller claims to have, which is how the session learns the room
    // available.
    if (buffer.Resize(*stateLength) != CKR_OK)
        return CKR_HOST_MEMORY;
    CK_RV rv = session->GetOperationState(buffer);
    // Tested ahead of the general failure branch, because a short buffer is an ordinary answer
    // that still owes the caller the needed length. That length is taken from buffer.length.
    if (rv == CKR_BUFFER_TOO_SMALL)
        return LengthRuleShort(state, stateLength, buffer.length);
    if (rv != CKR_OK)
    {
        TraceWrite("Pkcs11 - Failed to get operation state");
        return rv;
    }
    // Never report success for a state that was not handed out.
    rv = LengthRule(state, stateLength, buffer.length);
    // A query ends with success too but has no target to copy to, so both conditions are needed
    // before state is written.
    if (rv == CKR_OK && !lengthQuery)
    {
        // Takes the count CopyOut reports and is not handed on; the caller's length is the
        // business of LengthRule above.
        uint64_t written = 0;
        buffer.CopyOut(state, &written);
    }
    return rv;
}

// Copies the saved state into a buffer of its own and gives the session that copy with both key
// handles, which are not checked here.
CK_RV SetOperationState(CK_SESSION_HANDLE handle, CK_BYTE_PTR state, CK_ULONG stateLength,
                        CK_OBJECT_HANDLE encryptionKey, CK_OBJECT_HANDLE authenticationKey)
{
    // Stricter than the PIN checks: a null state is refused even when its length is 0.
    if (!state)
        return CKR_ARGUMENTS_BAD;
    Pkcs11SessionHold session(handle);
    if (!session.Get())
        return session.Result();
    CBuffer buffer;
    if (buffer.Assign(state, stateLength) != CKR_OK)
        return CKR_HOST_MEMORY;
    const CK_RV rv = session->SetOperationState(buffer, encryptionKey, authenticationKey);
    if (rv != CKR_OK)
        TraceWrite("Pkcs11 - Failed to set operation state");
    return rv;
}

// Logs in with a copy of the PIN, then either reports the failure or applies the configured
// time-out to the token. The session is held throughout, since both of these steps still use it.
CK_RV Login(CK_SESSION_HANDLE handle, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pinLength)
{
    if (!pin && pinLength)
        return CKR_ARGUMENTS_BAD;
    Pkcs11SessionHold session(handle);
    if (!session.Get())
        return session.Result();
    CBuffer pinBuffer;
    if (Pkcs11CopyPin(pinBuffer, pin, pinLength, "Pkcs11 - Failed to set pin buffer") != CKR_OK)
        return CKR_HOST_MEMORY;
    const CK_RV rv = session->Login(user, pinBuffer);
    // The PIN copy is given up as soon as the login has used it, so it does not stay in memory
    // during the failure report or the wait for the session lock below.
    pinBuffer.Free();
    const Pkcs11ModuleSettings& settings = Pkcs11Settings();
    if (rv != CKR_OK)
    {
        TraceWrite("Pkcs11 - Failed to login");
        // A login refused because someone is logged in already is no PIN
        // failure.
        if (rv != CKR_USER_ALREADY_LOGGED_IN && rv != CKR_USER_ANOTHER_ALREADY_LOGGED_IN &&
            settings.pinReportError[0])
            Pkcs11ReportLoginFailure(session->SlotId(), rv, settings.pinReportError);
        // The caller gets the login's own code, whether or not a report was made.
        return rv;
    }
    // A setting of 0 or less leaves the token's time-out as it is.
    if (settings.loginTimeout > 0)
    {
        // The session's own lock, taken after the login has given it back.
        CriticalHold hold(session->SessionLock());
        // The token may have gone since the login. Then there is nothing to set, and the login
        // still counts as successful.
        if (CToken* token = session->PresentToken())
            token->SetLoginTimeout(static_cast<CK_ULONG>(settings.loginTimeout));
    }
    return CKR_OK;
}

// Needs nothing but a valid handle; the session decides whether there is a login to end, and its
// code is returned unchanged.
CK_RV Logout(CK_SESSION_HANDLE handle)
{
    Pkcs11SessionHold session(handle);
    if (!session.Get())
        return session.Result();
    const CK_RV rv = session->Logout();
    if (rv != CKR_OK)
        TraceWrite("Pkcs11 - Failed to logout");
    return rv;
}

} // namespace

extern "C" UVN_EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    // The lambda captures the parameters by reference, here and in the exports below, so the frame
    // has to run it before returning and must not keep it.
    return Pkcs11Frame("C_InitPIN", Pkcs11Row::InitPIN, kFrameDefault,
                       [&] { return InitPin(hSession, pPin, ulPinLen); });
}

extern "C" UVN_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                                     CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen)
{
    return Pkcs11Frame("C_SetPIN", Pkcs11Row::SetPIN, kFrameDefault,
                       [&] { return SetPin(hSession, kLoggedInUser, pOldPin, ulOldLen, pNewPin, ulNewLen); });
}

extern "C" UVN_EXPORT CK_RV C_SetPINEx(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType,
                                       CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
                                       CK_ULONG ulNewLen)
{
    // Traced under its own name but run with the same row as C_SetPIN. The caller's user type
    // takes the place of kLoggedInUser; all other checks are the same.
    return Pkcs11Frame("C_SetPINEx", Pkcs11Row::SetPIN, kFrameDefault,
                       [&] { return SetPin(hSession, userType, pOldPin, ulOldLen, pNewPin, ulNewLen); });
}

extern "C" UVN_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,
                                          CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession)
{
    return Pkcs11Frame("C_OpenSession", Pkcs11Row::OpenSession, kFrameDefault,
                       [&] { return OpenSession(slotID, flags, pApplication, Notify, phSession); });
}

extern "C" UVN_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE hSession)
{
    return Pkcs11Frame("C_CloseSession", Pkcs11Row::CloseSession, kFrameDefault,
                       [&] { return CloseSession(hSession); });
}

extern "C" UVN_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slotID)
{
    return Pkcs11Frame("C_CloseAllSessions", Pkcs11Row::CloseAllSessions, kFrameDefault,
                       [&] { return CloseAllSessions(slotID); });
}

extern "C" UVN_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    return Pkcs11Frame("C_GetSessionInfo", Pkcs11Row::GetSessionInfo, kFrameDefault,
                       [&] { return GetSessionInfo(hSession, pInfo); });
}

// Usually called twice: first with a null pOperationState to learn the length, then with a buffer
// of at least that size.
extern "C" UVN_EXPORT CK_RV C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                                CK_ULONG_PTR pulOperationStateLen)
{
    return Pkcs11Frame("C_GetOperationState", Pkcs11Row::GetOperationState, kFrameDefault,
                       [&] { return GetOperationState(hSession, pOperationState, pulOperationStateLen); });
}

extern "C" UVN_EXPORT CK_RV C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                                CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey,
                                                CK_OBJECT_HANDLE hAuthenticationKey)
{
    return Pkcs11Frame("C_SetOperationState", Pkcs11Row::SetOperationState, kFrameDefault,
                       [&]
                       {
                           return SetOperationState(hSession, pOperationState, ulOperationStateLen,
                                                    hEncryptionKey, hAuthenticationKey);
                       });
}

extern "C" UVN_EXPORT CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                                    CK_ULONG ulPinLen)
{
    return Pkcs11Frame("C_Login", Pkcs11Row::Login, kFrameDefault,
                       [&] { return Login(hSession, userType, pPin, ulPinLen); });
}

extern "C" UVN_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE hSession)
{
    return Pkcs11Frame("C_Logout", Pkcs11Row::Logout, kFrameDefault, [&] { return Logout(hSession); });
}
