// The forwarders of the PKCS#11 client: each binds the client (unless said
// otherwise) and calls its own entry of the client's table with the
// caller's arguments unchanged.
#include "client/CWrapperPkcs11.h"

#include "foundation/trace/Trace.h"

template <typename Entry, typename... Args>
CK_RV CWrapperPkcs11::Forward(Entry Pkcs11ExtendedFunctionList::*entry, Args... args)
{
    Load(false, true);
    return ForwardBound(entry, args...);
}

template <typename Entry, typename... Args>
CK_RV CWrapperPkcs11::ForwardBound(Entry Pkcs11ExtendedFunctionList::*entry, Args... args)
{
    const Pkcs11ExtendedFunctionList* table = m_table.load(std::memory_order_acquire);
    if (!table || !(table->*entry))
        return CKR_GENERAL_ERROR;
    return (table->*entry)(args...);
}

template <typename Entry, typename... Args>
CK_RV CWrapperPkcs11::ForwardVendor(Entry Pkcs11ExtendedFunctionList::*entry, Args... args)
{
    Load(false, true);
    const Pkcs11ExtendedFunctionList* table = m_table.load(std::memory_order_acquire);
    if (!table)
        return CKR_GENERAL_ERROR;
    if (!(table->*entry))
        return CKR_FUNCTION_NOT_SUPPORTED;
    return (table->*entry)(args...);
}

using List = Pkcs11ExtendedFunctionList;

CK_RV CWrapperPkcs11::C_GetInfo(CK_INFO_PTR pInfo)
{
    return Forward(&List::C_GetInfo, pInfo);
}

CK_RV CWrapperPkcs11::C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    return Forward(&List::C_GetSlotList, tokenPresent, pSlotList, pulCount);
}

CK_RV CWrapperPkcs11::C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    return Forward(&List::C_GetSlotInfo, slotID, pInfo);
}

CK_RV CWrapperPkcs11::C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    return Forward(&List::C_GetTokenInfo, slotID, pInfo);
}

CK_RV CWrapperPkcs11::C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                         CK_ULONG_PTR pulCount)
{
    return Forward(&List::C_GetMechanismList, slotID, pMechanismList, pulCount);
}

CK_RV CWrapperPkcs11::C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                         CK_MECHANISM_INFO_PTR pInfo)
{
    return Forward(&List::C_GetMechanismInfo, slotID, type, pInfo);
}

CK_RV CWrapperPkcs11::C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                                  CK_UTF8CHAR_PTR pLabel)
{
    return Forward(&List::C_InitToken, slotID, pPin, ulPinLen, pLabel);
}

CK_RV CWrapperPkcs11::C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                               CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen)
{
    return Forward(&List::C_SetPIN, hSession, pOldPin, ulOldLen, pNewPin, ulNewLen);
}

CK_RV CWrapperPkcs11::C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,
                                    CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession)
{
    return ForwardBound(&List::C_OpenSession, slotID, flags, pApplication, Notify, phSession);
}

CK_RV CWrapperPkcs11::C_CloseSession(CK_SESSION_HANDLE hSession)
{
    return Forward(&List::C_CloseSession, hSession);
}

CK_RV CWrapperPkcs11::C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    return Forward(&List::C_GetSessionInfo, hSession, pInfo);
}

CK_RV CWrapperPkcs11::C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                              CK_ULONG ulPinLen)
{
    return Forward(&List::C_Login, hSession, userType, pPin, ulPinLen);
}

CK_RV CWrapperPkcs11::C_Logout(CK_SESSION_HANDLE hSession)
{
    return Forward(&List::C_Logout, hSession);
}

CK_RV CWrapperPkcs11::C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                     CK_OBJECT_HANDLE_PTR phObject)
{
    return Forward(&List::C_CreateObject, hSession, pTemplate, ulCount, phObject);
}

CK_RV CWrapperPkcs11::C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                   CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                   CK_OBJECT_HANDLE_PTR phNewObject)
{
    return Forward(&List::C_CopyObject, hSession, hObject, pTemplate, ulCount, phNewObject);
}

CK_RV CWrapperPkcs11::C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    return Forward(&List::C_DestroyObject, hSession, hObject);
}

CK_RV CWrapperPkcs11::C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    return Forward(&List::C_GetAttributeValue, hSession, hObject, pTemplate, ulCount);
}

CK_RV CWrapperPkcs11::C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    return Forward(&List::C_SetAttributeValue, hSession, hObject, pTemplate, ulCount);
}

CK_RV CWrapperPkcs11::C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                        CK_ULONG ulCount)
{
    return Forward(&List::C_FindObjectsInit, hSession, pTemplate, ulCount);
}

CK_RV CWrapperPkcs11::C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                                    CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount)
{
    return Forward(&List::C_FindObjects, hSession, phObject, ulMaxObjectCount, pulObjectCount);
}

CK_RV CWrapperPkcs11::C_FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    return Forward(&List::C_FindObjectsFinal, hSession);
}

CK_RV CWrapperPkcs11::C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                    CK_OBJECT_HANDLE hKey)
{
    return Forward(&List::C_EncryptInit, hSession, pMechanism, hKey);
}

CK_RV CWrapperPkcs11::C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen)
{
    return Forward(&List::C_Encrypt, hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
}

CK_RV CWrapperPkcs11::C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                      CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen)
{
    return Forward(&List::C_EncryptUpdate, hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
}

CK_RV CWrapperPkcs11::C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                                     CK_ULONG_PTR pulLastEncryptedPartLen)
{
    return Forward(&List::C_EncryptFinal, hSession, pLastEncryptedPart, pulLastEncryptedPartLen);
}

CK_RV CWrapperPkcs11::C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                    CK_OBJECT_HANDLE hKey)
{
    return Forward(&List::C_DecryptInit, hSession, pMechanism, hKey);
}

CK_RV CWrapperPkcs11::C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                                CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
{
    return Forward(&List::C_Decrypt, hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
}

CK_RV CWrapperPkcs11::C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                      CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
{
    return Forward(&List::C_DecryptUpdate, hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
}

CK_RV CWrapperPkcs11::C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                                     CK_ULONG_PTR pulLastPartLen)
{
    return Forward(&List::C_DecryptFinal, hSession, pLastPart, pulLastPartLen);
}

CK_RV CWrapperPkcs11::C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism)
{
    return Forward(&List::C_DigestInit, hSession, pMechanism);
}

CK_RV CWrapperPkcs11::C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                               CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    return Forward(&List::C_Digest, hSession, pData, ulDataLen, pDigest, pulDigestLen);
}

CK_RV CWrapperPkcs11::C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                 CK_OBJECT_HANDLE hKey)
{
    return Forward(&List::C_SignInit, hSession, pMechanism, hKey);
}

CK_RV CWrapperPkcs11::C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                             CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    return ForwardBound(&List::C_Sign, hSession, pData, ulDataLen, pSignature, pulSignatureLen);
}

CK_RV CWrapperPkcs11::C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                   CK_OBJECT_HANDLE hKey)
{
    return Forward(&List::C_VerifyInit, hSession, pMechanism, hKey);
}

CK_RV CWrapperPkcs11::C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                               CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    return Forward(&List::C_Verify, hSession, pData, ulDataLen, pSignature, ulSignatureLen);
}

CK_RV CWrapperPkcs11::C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey)
{
    return Forward(&List::C_GenerateKey, hSession, pMechanism, pTemplate, ulCount, phKey);
}

CK_RV CWrapperPkcs11::C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                        CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                                        CK_ULONG ulPublicKeyAttributeCount,
                                        CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                                        CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey,
                                        CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    return Forward(&List::C_GenerateKeyPair, hSession, pMechanism, pPublicKeyTemplate,
                   ulPublicKeyAttributeCount, pPrivateKeyTemplate, ulPrivateKeyAttributeCount, phPublicKey,
                   phPrivateKey);
}

CK_RV CWrapperPkcs11::C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey,
                                CK_ULONG_PTR pulWrappedKeyLen)
{
    return Forward(&List::C_WrapKey, hSession, pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen);
}

CK_RV CWrapperPkcs11::C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                  CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                                  CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                                  CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    return Forward(&List::C_UnwrapKey, hSession, pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen,
                   pTemplate, ulAttributeCount, phKey);
}

CK_RV CWrapperPkcs11::C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                  CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate,
                                  CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    return Forward(&List::C_DeriveKey, hSession, pMechanism, hBaseKey, pTemplate, ulAttributeCount, phKey);
}

CK_RV CWrapperPkcs11::C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen)
{
    return Forward(&List::C_SeedRandom, hSession, pSeed, ulSeedLen);
}

CK_RV CWrapperPkcs11::C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData,
                                       CK_ULONG ulRandomLen)
{
    return Forward(&List::C_GenerateRandom, hSession, RandomData, ulRandomLen);
}

CK_RV CWrapperPkcs11::C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved)
{
    if (!IsBound())
        Load(false, true);
    return ForwardBound(&List::C_WaitForSlotEvent, flags, pSlot, pReserved);
}

CK_RV CWrapperPkcs11::C_ResetToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    if (!IsExtended())
        return CKR_FUNCTION_NOT_SUPPORTED;
    return ForwardVendor(&List::C_ResetToken, slotID, pPin, ulPinLen);
}

CK_RV CWrapperPkcs11::C_UnlockPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPuk, CK_ULONG ulPukLen,
                                  CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewPinLen)
{
    if (!IsExtended())
        return CKR_FUNCTION_NOT_SUPPORTED;
    return ForwardVendor(&List::C_UnlockPIN, hSession, pPuk, ulPukLen, pNewPin, ulNewPinLen);
}

CK_RV CWrapperPkcs11::C_SetTraceFile(const char* path)
{
    if (!IsExtended())
        return CKR_FUNCTION_NOT_SUPPORTED;
    return ForwardVendor(&List::C_SetTraceFile, path);
}

CK_RV CWrapperPkcs11::C_GenerateChallenge(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pChallenge,
                                          CK_ULONG_PTR pulChallengeLen)
{
    return ForwardVendor(&List::C_GenerateChallenge, hSession, pChallenge, pulChallengeLen);
}

CK_RV CWrapperPkcs11::C_SetTokenTimeout(CK_SLOT_ID slotID, CK_ULONG ulSeconds)
{
    if (!IsExtended())
        return CKR_FUNCTION_NOT_SUPPORTED;
    return ForwardVendor(&List::C_SetTokenTimeout, slotID, ulSeconds);
}

CK_RV CWrapperPkcs11::C_SetVariable(const char* name, const char* value)
{
    return ForwardVendor(&List::C_SetVariable, name, value);
}

bool CWrapperPkcs11::HasNewSlotEvent(uint64_t* remembered)
{
    CK_SLOT_ID slot = 0;
    if (C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK)
        m_slotEvents.fetch_add(1, std::memory_order_acq_rel);
    const uint64_t next = m_slotEvents.load(std::memory_order_acquire) + 1;
    if (!remembered || *remembered == next)
        return false;
    *remembered = next;
    TraceWrite("WrapperPkcs11 - Has new event");
    return true;
}
