// The forwarders of the PKCS#11 client: each binds the client (unless said
// otherwise) and calls its own entry of the client's table with the
// caller's arguments unchanged.
#include "client/CWrapperPkcs11.h"
#include "client/SsoRequest.h"
#include "client/SsoState.h"

#include "foundation/helper/Programs.h"

#include "foundation/trace/Trace.h"

#include <mutex>
#include <unistd.h>
#include <vector>

// Runs a call in two steps, binding and then ForwardBound. It suits a forwarder that has no
// send-mode branch and no stale-session test of its own; the others spell those steps out because
// the tests must come between the two.
template <typename Entry, typename... Args>
CK_RV CWrapperPkcs11::Forward(Entry Pkcs11ExtendedFunctionList::*entry, Args... args)
{
    // The result is dropped on purpose: a binding that failed leaves no table, and ForwardBound
    // turns that into CKR_GENERAL_ERROR.
    Load(false, true);
    return ForwardBound(entry, args...);
}

// The entry is a pointer to a member of the table, so one template serves all the signatures:
// &List::C_GetInfo picks that function pointer out of whichever table is bound, and Args follows
// from the call. Used alone it never starts a binding.
template <typename Entry, typename... Args>
CK_RV CWrapperPkcs11::ForwardBound(Entry Pkcs11ExtendedFunctionList::*entry, Args... args)
{
    // The pointer is read once into a local, so the null test and the call below work on the same
    // table even if m_table changes in between. The acquire order makes entries stored before the
    // pointer was published visible to this thread.
    const Pkcs11ExtendedFunctionList* table = m_table.load(std::memory_order_acquire);
    // The table must be tested before the entry, since reading the entry goes through the table
    // pointer.
    if (!table || !(table->*entry))
        return CKR_GENERAL_ERROR;
    return (table->*entry)(args...);
}

// Keeps two failures apart that ForwardBound merges: no table at all gives CKR_GENERAL_ERROR,
// while a bound module that merely lacks the vendor entry gives CKR_FUNCTION_NOT_SUPPORTED.
// Callers can thus tell a missing feature from a missing module.
template <typename Entry, typename... Args>
CK_RV CWrapperPkcs11::ForwardVendor(Entry Pkcs11ExtendedFunctionList::*entry, Args... args)
{
    // The forwarders that end here have already called Load for their send-mode test; with a
    // module bound this second call returns at once.
    Load(false, true);
    const Pkcs11ExtendedFunctionList* table = m_table.load(std::memory_order_acquire);
    if (!table)
        return CKR_GENERAL_ERROR;
    if (!(table->*entry))
        return CKR_FUNCTION_NOT_SUPPORTED;
    return (table->*entry)(args...);
}

using List = Pkcs11ExtendedFunctionList;

// Shows the order that the slot-level forwarders share: bind, ask for the mode, then go either to
// the Remote sender or to the module's own entry. No session handle is involved, so there is no
// stale-session test.
CK_RV CWrapperPkcs11::C_GetInfo(CK_INFO_PTR pInfo)
{
    Load(false, true);
    // Must come after Load, because it is the binding that settles whether this process is a
    // client of the single-sign-on server. Asked earlier, the very first call would see false and
    // miss the server.
    if (IsSendMode())
        return RemoteGetInfo(pInfo);
    return ForwardBound(&List::C_GetInfo, pInfo);
}

// The usual PKCS#11 size query applies: with a null pSlotList only the count is wanted. Both paths
// receive the pointers as given, so the caller makes the same two calls in either mode.
CK_RV CWrapperPkcs11::C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    Load(false, true);
    if (IsSendMode())
        return RemoteGetSlotList(tokenPresent, pSlotList, pulCount);
    return ForwardBound(&List::C_GetSlotList, tokenPresent, pSlotList, pulCount);
}

CK_RV CWrapperPkcs11::C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    Load(false, true);
    if (IsSendMode())
        return RemoteGetSlotInfo(slotID, pInfo);
    return ForwardBound(&List::C_GetSlotInfo, slotID, pInfo);
}

CK_RV CWrapperPkcs11::C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    Load(false, true);
    if (IsSendMode())
        return RemoteGetTokenInfo(slotID, pInfo);
    return ForwardBound(&List::C_GetTokenInfo, slotID, pInfo);
}

// Takes a list and a count like C_GetSlotList, so a null pMechanismList is likewise passed on as a
// query for the count.
CK_RV CWrapperPkcs11::C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                         CK_ULONG_PTR pulCount)
{
    Load(false, true);
    if (IsSendMode())
        return RemoteGetMechanismList(slotID, pMechanismList, pulCount);
    return ForwardBound(&List::C_GetMechanismList, slotID, pMechanismList, pulCount);
}

CK_RV CWrapperPkcs11::C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                         CK_MECHANISM_INFO_PTR pInfo)
{
    Load(false, true);
    if (IsSendMode())
        return RemoteGetMechanismInfo(slotID, type, pInfo);
    return ForwardBound(&List::C_GetMechanismInfo, slotID, type, pInfo);
}

CK_RV CWrapperPkcs11::C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                                  CK_UTF8CHAR_PTR pLabel)
{
    Load(false, true);
    if (IsSendMode())
        return RemoteInitToken(slotID, pPin, ulPinLen, pLabel);
    return ForwardBound(&List::C_InitToken, slotID, pPin, ulPinLen, pLabel);
}

// The first of the forwarders that take a session handle. They add one step to the slot-level
// order: on the direct path the handle is checked against those the server had issued before the
// module sees it. In send mode the check is not made, as the handle belongs to the server.
CK_RV CWrapperPkcs11::C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                               CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen)
{
    Load(false, true);
    // The sender is shared with C_UnlockPIN, and the command number tells the server which of the
    // two operations is meant.
    if (IsSendMode())
        return RemoteSetPIN(kSsoSetPIN, hSession, pOldPin, ulOldLen, pNewPin, ulNewLen);
    // Handles are plain numbers chosen by whoever opened the session. If a caller still holds 5
    // from a server that went away and the module later numbers a session of its own 5, the call
    // would act on the wrong session; refusing the old handle here prevents that.
    if (IsStaleSession(hSession))
        return CKR_SESSION_HANDLE_INVALID;
    return ForwardBound(&List::C_SetPIN, hSession, pOldPin, ulOldLen, pNewPin, ulNewLen);
}

// Opens a session on whichever side is current, with a recovery of its own on each: in send mode a
// full session table is relieved and the open retried, on the direct path handles that clash with
// old server handles are replaced. Since it does not bind, a caller that has made no binding call
// before gets CKR_GENERAL_ERROR. pApplication and Notify reach the local module only; the remote
// sender has no parameter for them.
CK_RV CWrapperPkcs11::C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,
                                    CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession)
{
    if (IsSendMode())
    {
        CK_RV rv = RemoteOpenSession(slotID, flags, phSession);
        // The mode is asked again because a failed exchange, here or in another thread, can have
        // ended single sign-on since the first test; closing server sessions would then be
        // pointless.
        if (rv == CKR_SESSION_COUNT && IsSendMode())
        {
            // Room is made among this process's own sessions of the slot only:
            // the sessions of other processes in the server stay open.
            std::vector<CK_SESSION_HANDLE> own;
            {
                // The lock covers only the copying of the handles. The closing below talks to the
                // server, and holding the lock through those exchanges would stall other threads
                // that need the session records.
                std::lock_guard<std::mutex> sessions(m_sso->sessionsLock);
                // The records map a session handle to its slot. With 7 on slot 1, 9 on slot 2 and
                // 12 on slot 1, an open on slot 1 collects 7 and 12 and leaves 9 alone.
                for (const auto& session : m_sso->remoteSessions)
                    if (session.second == slotID)
                        own.push_back(session.first);
            }
            // All of this process's sessions on the slot are closed, not just one, so other code
            // in the process that holds such a handle must open a new session. The results are
            // ignored because the retry shows whether room was made.
            for (CK_SESSION_HANDLE session : own)
                RemoteCloseSession(session);
            // Tried once more only: a second CKR_SESSION_COUNT goes back to the caller, as happens
            // when other processes hold all the sessions.
            rv = RemoteOpenSession(slotID, flags, phSession);
        }
        // The remote result is final for this call, even if send mode ended meanwhile; the direct
        // path below is taken by a later call.
        return rv;
    }
    CK_RV rv = ForwardBound(&List::C_OpenSession, slotID, flags, pApplication, Notify, phSession);
    // A local handle that equals one a caller still holds from the server
    // that went away would let that caller act on the new session: such a
    // session is kept aside and another is opened.
    for (int tries = 0; rv == CKR_OK && phSession && IsStaleSession(*phSession) && tries < 16; ++tries)
    {
        {
            // Parked sessions are left open, because a closed handle could be handed out again by
            // the next open and the loop would make no progress. The lock is released before the
            // module is called again.
            std::lock_guard<std::mutex> sessions(m_sso->sessionsLock);
            m_sso->parkedSessions.push_back(*phSession);
        }
        // If 3 and 4 are stale and the module hands out 3, 4 and 5 in turn, then 3 and 4 are
        // parked and the caller receives 5. The limit allows 16 replacements, so 17 opens at most;
        // an open that fails ends the loop and its error is returned.
        rv = ForwardBound(&List::C_OpenSession, slotID, flags, pApplication, Notify, phSession);
    }
    return rv;
}

// The stale test matters here for late clean-up: a caller closing a handle it got from the former
// server must not close a local session that happens to have the same number.
CK_RV CWrapperPkcs11::C_CloseSession(CK_SESSION_HANDLE hSession)
{
    Load(false, true);
    if (IsSendMode())
        return RemoteCloseSession(hSession);
    if (IsStaleSession(hSession))
        return CKR_SESSION_HANDLE_INVALID;
    return ForwardBound(&List::C_CloseSession, hSession);
}

// Also serves C_Sign, which uses it to learn the slot behind a session handle.
CK_RV CWrapperPkcs11::C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    Load(false, true);
    if (IsSendMode())
        return RemoteGetSessionInfo(hSession, pInfo);
    if (IsStaleSession(hSession))
        return CKR_SESSION_HANDLE_INVALID;
    return ForwardBound(&List::C_GetSessionInfo, hSession, pInfo);
}

// Under PKCS#11 a login holds for all of the application's sessions with that token, so a stale
// handle let through here would change the state of more than one session.
CK_RV CWrapperPkcs11::C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                              CK_ULONG ulPinLen)
{
    Load(false, true);
    if (IsSendMode())
        return RemoteLogin(hSession, userType, pPin, ulPinLen);
    if (IsStaleSession(hSession))
        return CKR_SESSION_HANDLE_INVALID;
    return ForwardBound(&List::C_Login, hSession, userType, pPin, ulPinLen);
}

// Needs nothing but the session handle, so it shares RemoteSessionOnly with C_FindObjectsFinal and
// differs by command number alone.
CK_RV CWrapperPkcs11::C_Logout(CK_SESSION_HANDLE hSession)
{
    Load(false, true);
    if (IsSendMode())
        return RemoteSessionOnly(kSsoLogout, hSession);
    if (IsStaleSession(hSession))
        return CKR_SESSION_HANDLE_INVALID;
    return ForwardBound(&List::C_Logout, hSession);
}

// The new object's handle is only meaningful on the side that created it, the server in send mode
// and the local module otherwise.
CK_RV CWrapperPkcs11::C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                     CK_OBJECT_HANDLE_PTR phObject)
{
    Load(false, true);
    if (IsSendMode())
        return RemoteCreateObject(hSession, pTemplate, ulCount, phObject);
    if (IsStaleSession(hSession))
        return CKR_SESSION_HANDLE_INVALID;
    return ForwardBound(&List::C_CreateObject, hSession, pTemplate, ulCount, phObject);
}

CK_RV CWrapperPkcs11::C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                   CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                   CK_OBJECT_HANDLE_PTR phNewObject)
{
    Load(false, true);
    if (IsSendMode())
        return RemoteCopyObject(hSession, hObject, pTemplate, ulCount, phNewObject);
    if (IsStaleSession(hSession))
        return CKR_SESSION_HANDLE_INVALID;
    return ForwardBound(&List::C_CopyObject, hSession, hObject, pTemplate, ulCount, phNewObject);
}

// Only the session handle is tested for staleness; the object handle is passed on as given.
CK_RV CWrapperPkcs11::C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    Load(false, true);
    if (IsSendMode())
        return RemoteSessionObject(kSsoDestroyObject, hSession, hObject);
    if (IsStaleSession(hSession))
        return CKR_SESSION_HANDLE_INVALID;
    return ForwardBound(&List::C_DestroyObject, hSession, hObject);
}

// Results go back through the caller's own template: by PKCS#11 rules an attribute with a null
// pValue has only its length filled in, so callers commonly call twice, first for the sizes and
// then for the values.
CK_RV CWrapperPkcs11::C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    Load(false, true);
    if (IsSendMode())
        return RemoteGetAttributeValue(hSession, hObject, pTemplate, ulCount);
    if (IsStaleSession(hSession))
        return CKR_SESSION_HANDLE_INVALID;
    return ForwardBound(&List::C_GetAttributeValue, hSession, hObject, pTemplate, ulCount);
}

CK_RV CWrapperPkcs11::C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    Load(false, true);
    if (IsSendMode())
        return RemoteSetAttributeValue(hSession, hObject, pTemplate, ulCount);
    if (IsStaleSession(hSession))
        return CKR_SESSION_HANDLE_INVALID;
    return ForwardBound(&List::C_SetAttributeValue, hSession, hObject, pTemplate, ulCount);
}

// Starts a search that C_FindObjects reads in portions and C_FindObjectsFinal ends. These
// forwarders keep no search state; it lives with the session in the server or the module. If
// single sign-on ends midway, the later calls are refused as stale and the caller must start over
// with a new session.
CK_RV CWrapperPkcs11::C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                        CK_ULONG ulCount)
{
    Load(false, true);
    if (IsSendMode())
        return RemoteFindObjectsInit(hSession, pTemplate, ulCount);
    if (IsStaleSession(hSession))
        return CKR_SESSION_HANDLE_INVALID;
    return ForwardBound(&List::C_FindObjectsInit, hSession, pTemplate, ulCount);
}

// May return fewer handles than ulMaxObjectCount; callers repeat the call until *pulObjectCount
// comes back as 0.
CK_RV CWrapperPkcs11::C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                                    CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount)
{
    Load(false, true);
    if (IsSendMode())
        return RemoteFindObjects(hSession, phObject, ulMaxObjectCount, pulObjectCount);
    if (IsStaleSession(hSession))
        return CKR_SESSION_HANDLE_INVALID;
    return ForwardBound(&List::C_FindObjects, hSession, phObject, ulMaxObjectCount, pulObjectCount);
}

CK_RV CWrapperPkcs11::C_FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    Load(false, true);
    if (IsSendMode())
        return RemoteSessionOnly(kSsoFindObjectsFinal, hSession);
    if (IsStaleSession(hSession))
        return CKR_SESSION_HANDLE_INVALID;
    return ForwardBound(&List::C_FindObjectsFinal, hSession);
}

// The encrypt, decrypt, sign and verify init calls take the same arguments, so they share
// RemoteOperationInit and are told apart by the command number.
CK_RV CWrapperPkcs11::C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                    CK_OBJECT_HANDLE hKey)
{
    Load(false, true);
    if (IsSendMode())
        return RemoteOperationInit(kSsoEncryptInit, hSession, pMechanism, hKey);
    if (IsStaleSession(hSession))
        return CKR_SESSION_HANDLE_INVALID;
    return ForwardBound(&List::C_EncryptInit, hSession, pMechanism, hKey);
}

// pulEncryptedDataLen carries the room available on entry and the length produced on return. A
// null output buffer is the PKCS#11 way to ask for the length without ending the operation, so it
// is passed on rather than rejected.
CK_RV CWrapperPkcs11::C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen)
{
    Load(false, true);
    if (IsSendMode())
        return RemoteInOut(kSsoEncrypt, hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
    if (IsStaleSession(hSession))
        return CKR_SESSION_HANDLE_INVALID;
    return ForwardBound(&List::C_Encrypt, hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
}

// Takes one part of a longer input. The cipher state between parts stays with the session, so the
// parts must arrive in order on the session that was given to C_EncryptInit.
CK_RV CWrapperPkcs11::C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                      CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen)
{
    Load(false, true);
    if (IsSendMode())
        return RemoteInOut(kSsoEncryptUpdate, hSession, pPart, ulPartLen, pEncryptedPart,
                           pulEncryptedPartLen);
    if (IsStaleSession(hSession))
        return CKR_SESSION_HANDLE_INVALID;
    return ForwardBound(&List::C_EncryptUpdate, hSession, pPart, ulPartLen, pEncryptedPart,
                        pulEncryptedPartLen);
}

CK_RV CWrapperPkcs11::C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                                     CK_ULONG_PTR pulLastEncryptedPartLen)
{
    return Forward(&List::C_EncryptFinal, hSession, pLastEncryptedPart, pulLastEncryptedPartLen);
}

CK_RV CWrapperPkcs11::C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                    CK_OBJECT_HANDLE hKey)
{
    Load(false, true);
    if (IsSendMode())
        return RemoteOperationInit(kSsoDecryptInit, hSession, pMechanism, hKey);
    if (IsStaleSession(hSession))
        return CKR_SESSION_HANDLE_INVALID;
    return ForwardBound(&List::C_DecryptInit, hSession, pMechanism, hKey);
}

// Mirrors C_Encrypt with the roles of the two buffers exchanged; the same sender serves both
// because it only sees an input and an output.
CK_RV CWrapperPkcs11::C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                                CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
{
    Load(false, true);
    if (IsSendMode())
        return RemoteInOut(kSsoDecrypt, hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
    if (IsStaleSession(hSession))
        return CKR_SESSION_HANDLE_INVALID;
    return ForwardBound(&List::C_Decrypt, hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
}

CK_RV CWrapperPkcs11::C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                      CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
{
    Load(false, true);
    if (IsSendMode())
        return RemoteInOut(kSsoDecryptUpdate, hSession, pEncryptedPart, ulEncryptedPartLen, pPart,
                           pulPartLen);
    if (IsStaleSession(hSession))
        return CKR_SESSION_HANDLE_INVALID;
    return ForwardBound(&List::C_DecryptUpdate, hSession, pEncryptedPart, ulEncryptedPartLen, pPart,
                        pulPartLen);
}

CK_RV CWrapperPkcs11::C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                                     CK_ULONG_PTR pulLastPartLen)
{
    return Forward(&List::C_DecryptFinal, hSession, pLastPart, pulLastPartLen);
}

// Has a sender of its own instead of RemoteOperationInit, since a digest takes no key handle.
CK_RV CWrapperPkcs11::C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism)
{
    Load(false, true);
    if (IsSendMode())
        return RemoteDigestInit(hSession, pMechanism);
    if (IsStaleSession(hSession))
        return CKR_SESSION_HANDLE_INVALID;
    return ForwardBound(&List::C_DigestInit, hSession, pMechanism);
}

CK_RV CWrapperPkcs11::C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                               CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    Load(false, true);
    if (IsSendMode())
        return RemoteInOut(kSsoDigest, hSession, pData, ulDataLen, pDigest, pulDigestLen);
    if (IsStaleSession(hSession))
        return CKR_SESSION_HANDLE_INVALID;
    return ForwardBound(&List::C_Digest, hSession, pData, ulDataLen, pDigest, pulDigestLen);
}

CK_RV CWrapperPkcs11::C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                 CK_OBJECT_HANDLE hKey)
{
    Load(false, true);
    if (IsSendMode())
        return RemoteOperationInit(kSsoSignInit, hSession, pMechanism, hKey);
    if (IsStaleSession(hSession))
        return CKR_SESSION_HANDLE_INVALID;
    return ForwardBound(&List::C_SignInit, hSession, pMechanism, hKey);
}

// Signs in one call. It can do without binding because C_SignInit, which must come first on the
// session, has already bound. Only the send-mode path goes on to look for TLS client
// authentication.
CK_RV CWrapperPkcs11::C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                             CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    // The direct path returns from here, so the recording of the process below concerns only
    // signatures made by the server.
    if (!IsSendMode())
    {
        if (IsStaleSession(hSession))
            return CKR_SESSION_HANDLE_INVALID;
        return ForwardBound(&List::C_Sign, hSession, pData, ulDataLen, pSignature, pulSignatureLen);
    }
    // The test that follows reads *pulSignatureLen after this call, so it compares the input with
    // the length the call left there.
    const CK_RV rv = RemoteInOut(kSsoSign, hSession, pData, ulDataLen, pSignature, pulSignatureLen);
    // A TLS client-authentication hash (MD5 and SHA-1, bare or in a PKCS#1
    // type 1 block) records the process for the slot's SSL sessions.
    const bool tls =
        pData && (ulDataLen == 36 || (ulDataLen > 36 && pulSignatureLen && ulDataLen == *pulSignatureLen &&
                                      pData[0] == 0x00 && pData[1] == 0x01 && pData[2] == 0xFF &&
                                      pData[ulDataLen - 38] == 0xFF && pData[ulDataLen - 37] == 0x00));
    // The bare form is 16 bytes of MD5 plus 20 of SHA-1, 36 in all. In the padded form for a
    // 128-byte RSA key the block starts 00 01 FF, byte 90 (128 - 38) is the last FF of the
    // padding, byte 91 (128 - 37) is the 00 separator, and the 36 hash bytes fill 92 to 127. Only
    // lengths and padding are looked at, not the hash itself.
    CK_SESSION_INFO info{};
    // The order saves work: the extra session query is made only for a successful signature that
    // looks like TLS. It is needed because the record is kept by slot while the caller gave only a
    // session.
    if (rv == CKR_OK && tls && C_GetSessionInfo(hSession, &info) == CKR_OK)
        HelperRecordSslSession(static_cast<uint32_t>(info.slotID), static_cast<uint32_t>(getpid()));
    // The signature's own result is returned whatever became of the session query or the record.
    return rv;
}

CK_RV CWrapperPkcs11::C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                   CK_OBJECT_HANDLE hKey)
{
    Load(false, true);
    if (IsSendMode())
        return RemoteOperationInit(kSsoVerifyInit, hSession, pMechanism, hKey);
    if (IsStaleSession(hSession))
        return CKR_SESSION_HANDLE_INVALID;
    return ForwardBound(&List::C_VerifyInit, hSession, pMechanism, hKey);
}

// Both buffers are inputs and the verdict is the return value alone, so this cannot use
// RemoteInOut; the signature length is passed by value for the same reason.
CK_RV CWrapperPkcs11::C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                               CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    Load(false, true);
    if (IsSendMode())
        return RemoteVerify(hSession, pData, ulDataLen, pSignature, ulSignatureLen);
    if (IsStaleSession(hSession))
        return CKR_SESSION_HANDLE_INVALID;
    return ForwardBound(&List::C_Verify, hSession, pData, ulDataLen, pSignature, ulSignatureLen);
}

CK_RV CWrapperPkcs11::C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey)
{
    Load(false, true);
    if (IsSendMode())
        return RemoteGenerateKey(hSession, pMechanism, pTemplate, ulCount, phKey);
    if (IsStaleSession(hSession))
        return CKR_SESSION_HANDLE_INVALID;
    return ForwardBound(&List::C_GenerateKey, hSession, pMechanism, pTemplate, ulCount, phKey);
}

// The two templates are separate, each with its own count, and the two handles come back through
// separate pointers; keep the public one first when changing the argument lists.
CK_RV CWrapperPkcs11::C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                        CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                                        CK_ULONG ulPublicKeyAttributeCount,
                                        CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                                        CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey,
                                        CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    Load(false, true);
    if (IsSendMode())
        return RemoteGenerateKeyPair(hSession, pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount,
                                     pPrivateKeyTemplate, ulPrivateKeyAttributeCount, phPublicKey,
                                     phPrivateKey);
    if (IsStaleSession(hSession))
        return CKR_SESSION_HANDLE_INVALID;
    return ForwardBound(&List::C_GenerateKeyPair, hSession, pMechanism, pPublicKeyTemplate,
                        ulPublicKeyAttributeCount, pPrivateKeyTemplate, ulPrivateKeyAttributeCount,
                        phPublicKey, phPrivateKey);
}

// The first key handle is the key that wraps and the second the key being wrapped. Both have the
// same type, so the compiler would not notice if they were swapped.
CK_RV CWrapperPkcs11::C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey,
                                CK_ULONG_PTR pulWrappedKeyLen)
{
    Load(false, true);
    if (IsSendMode())
        return RemoteWrapKey(hSession, pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen);
    if (IsStaleSession(hSession))
        return CKR_SESSION_HANDLE_INVALID;
    return ForwardBound(&List::C_WrapKey, hSession, pMechanism, hWrappingKey, hKey, pWrappedKey,
                        pulWrappedKeyLen);
}

// The reverse of C_WrapKey: the wrapped bytes are input here, so their length goes by value, and
// the template describes the key object to be created.
CK_RV CWrapperPkcs11::C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                  CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                                  CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                                  CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    Load(false, true);
    if (IsSendMode())
        return RemoteUnwrapKey(hSession, pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen, pTemplate,
                               ulAttributeCount, phKey);
    if (IsStaleSession(hSession))
        return CKR_SESSION_HANDLE_INVALID;
    return ForwardBound(&List::C_UnwrapKey, hSession, pMechanism, hUnwrappingKey, pWrappedKey,
                        ulWrappedKeyLen, pTemplate, ulAttributeCount, phKey);
}

CK_RV CWrapperPkcs11::C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                  CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate,
                                  CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    Load(false, true);
    // Derivation has no remote sender, so a client of the server is told it is not supported,
    // whatever the mechanism. The answer depends on the mode, which is why Load still comes first.
    if (IsSendMode())
        return CKR_FUNCTION_NOT_SUPPORTED;
    if (IsStaleSession(hSession))
        return CKR_SESSION_HANDLE_INVALID;
    return ForwardBound(&List::C_DeriveKey, hSession, pMechanism, hBaseKey, pTemplate, ulAttributeCount,
                        phKey);
}

CK_RV CWrapperPkcs11::C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen)
{
    Load(false, true);
    // RemoteBytes serves both random calls; its last argument gives the direction, false here
    // because the seed travels to the server.
    if (IsSendMode())
        return RemoteBytes(kSsoSeedRandom, hSession, pSeed, ulSeedLen, false);
    if (IsStaleSession(hSession))
        return CKR_SESSION_HANDLE_INVALID;
    return ForwardBound(&List::C_SeedRandom, hSession, pSeed, ulSeedLen);
}

CK_RV CWrapperPkcs11::C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData,
                                       CK_ULONG ulRandomLen)
{
    Load(false, true);
    // Here the last argument is true: the bytes come back from the server into RandomData.
    if (IsSendMode())
        return RemoteBytes(kSsoGenerateRandom, hSession, RandomData, ulRandomLen, true);
    if (IsStaleSession(hSession))
        return CKR_SESSION_HANDLE_INVALID;
    return ForwardBound(&List::C_GenerateRandom, hSession, RandomData, ulRandomLen);
}

// In send mode there is no local module to wait on, so the wait runs over this process's own
// slot-event map, and pReserved is not used. No session is involved and so no stale test is
// needed.
CK_RV CWrapperPkcs11::C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved)
{
    if (!IsBound())
        Load(false, true);
    if (IsSendMode())
        return SsoWaitForSlotEvent(flags, pSlot);
    return ForwardBound(&List::C_WaitForSlotEvent, flags, pSlot, pReserved);
}

// The extended flag is tested before anything else, so with a plain PKCS#11 module the call ends
// here without a binding attempt or an exchange with the server.
CK_RV CWrapperPkcs11::C_ResetToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    if (!IsExtended())
        return CKR_FUNCTION_NOT_SUPPORTED;
    Load(false, true);
    if (IsSendMode())
        return RemoteResetToken(slotID, pPin, ulPinLen);
    return ForwardVendor(&List::C_ResetToken, slotID, pPin, ulPinLen);
}

// Travels through the same sender as C_SetPIN, with the PUK in the place of the old PIN and
// kSsoUnlockPIN as the command.
CK_RV CWrapperPkcs11::C_UnlockPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPuk, CK_ULONG ulPukLen,
                                  CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewPinLen)
{
    if (!IsExtended())
        return CKR_FUNCTION_NOT_SUPPORTED;
    Load(false, true);
    if (IsSendMode())
        return RemoteSetPIN(kSsoUnlockPIN, hSession, pPuk, ulPukLen, pNewPin, ulNewPinLen);
    if (IsStaleSession(hSession))
        return CKR_SESSION_HANDLE_INVALID;
    return ForwardVendor(&List::C_UnlockPIN, hSession, pPuk, ulPukLen, pNewPin, ulNewPinLen);
}

CK_RV CWrapperPkcs11::C_SetTraceFile(const char* path)
{
    if (!IsExtended())
        return CKR_FUNCTION_NOT_SUPPORTED;
    Load(false, true);
    if (IsSendMode())
        return RemoteSetTraceFile(path);
    return ForwardVendor(&List::C_SetTraceFile, path);
}

// Unlike the vendor calls guarded by IsExtended, this may be the first call a process makes: it
// binds, and ForwardVendor then finds out whether the module has the entry.
CK_RV CWrapperPkcs11::C_GenerateChallenge(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pChallenge,
                                          CK_ULONG_PTR pulChallengeLen)
{
    Load(false, true);
    if (IsSendMode())
        return RemoteGenerateChallenge(hSession, pChallenge, pulChallengeLen);
    if (IsStaleSession(hSession))
        return CKR_SESSION_HANDLE_INVALID;
    return ForwardVendor(&List::C_GenerateChallenge, hSession, pChallenge, pulChallengeLen);
}

CK_RV CWrapperPkcs11::C_SetTokenTimeout(CK_SLOT_ID slotID, CK_ULONG ulSeconds)
{
    if (!IsExtended())
        return CKR_FUNCTION_NOT_SUPPORTED;
    Load(false, true);
    if (IsSendMode())
        return RemoteSetTokenTimeout(slotID, ulSeconds);
    return ForwardVendor(&List::C_SetTokenTimeout, slotID, ulSeconds);
}

// Binds like C_GenerateChallenge, so a variable can be set before any other call. It takes no
// session handle and therefore needs no stale test.
CK_RV CWrapperPkcs11::C_SetVariable(const char* name, const char* value)
{
    Load(false, true);
    if (IsSendMode())
        return RemoteSetVariable(name, value);
    return ForwardVendor(&List::C_SetVariable, name, value);
}

// The event count is shared by the whole process while each caller keeps its own last value, so an
// event fetched by one caller's poll is still noticed by the others. From a count of 0 and
// *remembered 0, the first poll without an event gives next = 1 and true, the second false; after
// one event next is 2 and the answer is true again.
bool CWrapperPkcs11::HasNewSlotEvent(uint64_t* remembered)
{
    CK_SLOT_ID slot = 0;
    // Each poll fetches at most one event. Any result other than CKR_OK, be it no event or an
    // error, leaves the count alone, so a failure looks like silence to the caller. The slot
    // number is not passed on.
    if (C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK)
        m_slotEvents.fetch_add(1, std::memory_order_acq_rel);
    // Adding 1 keeps 0 free to mean that a caller has not polled yet. The count is read afresh, so
    // events added by other threads are included, and several of them are reported as a single
    // change.
    const uint64_t next = m_slotEvents.load(std::memory_order_acquire) + 1;
    // With a null pointer the answer is false, but an event fetched above has already been counted
    // and stays visible to other callers.
    if (!remembered || *remembered == next)
        return false;
    *remembered = next;
    TraceWrite("WrapperPkcs11 - Has new event");
    return true;
}
