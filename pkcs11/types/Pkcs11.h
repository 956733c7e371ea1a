// The PKCS#11 v2.11 interface of the module as applications see it: types,
// structures, the function table and the constants, plus this system's vendor
// additions.  Linux layout: natural alignment and a 64-bit CK_ULONG, as every
// Linux PKCS#11 application is built (the structure sizes are pinned below).
#pragma once

#include "pkcs11/types/Export.h"
#include "pkcs11/types/Pkcs11Base.h"
#include "pkcs11/types/Pkcs11Mechanisms.h"

#include <cstddef>

// C linkage keeps the exported names unmangled, so that an application can look up
// "C_GetFunctionList" by that exact name and C callers can link to the functions. It does not
// change the layout of the structures inside.
extern "C"
{

    // CK_BYTE, CK_CHAR and CK_UTF8CHAR are one and the same type. The compiler therefore cannot
    // tell text from binary data, and functions cannot be overloaded on the difference.
    typedef CK_BYTE* CK_BYTE_PTR;
    typedef CK_BYTE CK_CHAR;
    typedef CK_CHAR* CK_CHAR_PTR;
    typedef CK_BYTE CK_UTF8CHAR;
    typedef CK_UTF8CHAR* CK_UTF8CHAR_PTR;
    typedef CK_ULONG* CK_ULONG_PTR;

    // Slot ids, session handles, object handles and the type numbers below are all plain CK_ULONG
    // values. Passing an object handle where a session handle belongs compiles without a warning,
    // so the argument order of each call has to be checked by eye.
    typedef CK_ULONG CK_SLOT_ID;
    typedef CK_SLOT_ID* CK_SLOT_ID_PTR;
    typedef CK_ULONG CK_SESSION_HANDLE;
    typedef CK_SESSION_HANDLE* CK_SESSION_HANDLE_PTR;
    typedef CK_ULONG CK_OBJECT_HANDLE;
    typedef CK_OBJECT_HANDLE* CK_OBJECT_HANDLE_PTR;
    typedef CK_ULONG CK_OBJECT_CLASS;
    typedef CK_OBJECT_CLASS* CK_OBJECT_CLASS_PTR;
    typedef CK_ULONG CK_HW_FEATURE_TYPE;
    typedef CK_ULONG CK_KEY_TYPE;
    typedef CK_ULONG CK_CERTIFICATE_TYPE;
    typedef CK_ULONG CK_ATTRIBUTE_TYPE;
    typedef CK_MECHANISM_TYPE* CK_MECHANISM_TYPE_PTR;
    typedef CK_ULONG CK_USER_TYPE;
    typedef CK_ULONG CK_STATE;
    typedef CK_ULONG CK_NOTIFICATION;
    typedef CK_ULONG CK_RSA_PKCS_MGF_TYPE;
    typedef CK_ULONG CK_RSA_PKCS_OAEP_SOURCE_TYPE;
    typedef CK_ULONG CK_EC_KDF_TYPE;
    typedef CK_ULONG CK_EXTRACT_PARAMS;
    // The salt source type is spelled PBKDF2 and the next type PBKD2. Both spellings are those of
    // the standard headers, and evening them out would break applications that compile against the
    // names.
    typedef CK_ULONG CK_PKCS5_PBKDF2_SALT_SOURCE_TYPE;
    typedef CK_ULONG CK_PKCS5_PBKD2_PSEUDO_RANDOM_FUNCTION_TYPE;
    typedef CK_ULONG CK_MAC_GENERAL_PARAMS;

    // Two single bytes with an alignment of 1, so the record needs no padding before it. A
    // CK_ULONG that follows it does: the function table's first pointer starts at 8, not at 2.
    struct CK_VERSION
    {
        CK_BYTE major;
        CK_BYTE minor;
    };
    typedef CK_VERSION* CK_VERSION_PTR;

    // The version and manufacturerID end at 34, so 6 bytes of padding bring flags to 40. The
    // description then runs from 48 to 80, the library version ends at 82, and padding at the end
    // rounds the size up to 88.
    struct CK_INFO
    {
        CK_VERSION cryptokiVersion;
        // Fixed-width text, filled up with blanks and without a terminator, as PKCS#11 has it.
        // Copy it by its size: strlen or strcpy would run on into the fields behind it. The same
        // goes for the label and description fields of the slot and token records.
        CK_UTF8CHAR manufacturerID[32];
        CK_FLAGS flags;
        CK_UTF8CHAR libraryDescription[32];
        CK_VERSION libraryVersion;
    };
    typedef CK_INFO* CK_INFO_PTR;

    // The two texts take 64 + 32 = 96 bytes, so flags follows without a gap. The versions end at
    // 108, and 4 bytes of padding give 112.
    struct CK_SLOT_INFO
    {
        CK_UTF8CHAR slotDescription[64];
        CK_UTF8CHAR manufacturerID[32];
        CK_FLAGS flags;
        CK_VERSION hardwareVersion;
        CK_VERSION firmwareVersion;
    };
    typedef CK_SLOT_INFO* CK_SLOT_INFO_PTR;

    // Four texts fill the first 96 bytes (32 + 32 + 16 + 16). Flags and ten counters, 8 bytes
    // each, reach 184, the two versions 188 and utcTime 204, which is rounded up to 208.
    struct CK_TOKEN_INFO
    {
        CK_UTF8CHAR label[32];
        CK_UTF8CHAR manufacturerID[32];
        CK_UTF8CHAR model[16];
        CK_CHAR serialNumber[16];
        CK_FLAGS flags;
        // The counters have two special values: CK_UNAVAILABLE_INFORMATION when the token does not
        // tell a number, and CK_EFFECTIVELY_INFINITE, which is 0, for a session maximum without a
        // practical limit. A maximum of 0 must therefore not be read as "no sessions allowed".
        CK_ULONG ulMaxSessionCount;
        CK_ULONG ulSessionCount;
        CK_ULONG ulMaxRwSessionCount;
        CK_ULONG ulRwSessionCount;
        // The maximum comes before the minimum, so an initialiser written by position must give
        // the larger number first.
        CK_ULONG ulMaxPinLen;
        CK_ULONG ulMinPinLen;
        CK_ULONG ulTotalPublicMemory;
        CK_ULONG ulFreePublicMemory;
        CK_ULONG ulTotalPrivateMemory;
        CK_ULONG ulFreePrivateMemory;
        CK_VERSION hardwareVersion;
        CK_VERSION firmwareVersion;
        // Characters without a terminator, meaningful when the token sets CKF_CLOCK_ON_TOKEN.
        CK_CHAR utcTime[16];
    };
    typedef CK_TOKEN_INFO* CK_TOKEN_INFO_PTR;

    // The state takes one of the CKS_ values. The flags are those given when the session was
    // opened: a read/write session shows CKF_RW_SESSION | CKF_SERIAL_SESSION, that is 2 | 4 = 6.
    struct CK_SESSION_INFO
    {
        CK_SLOT_ID slotID;
        CK_STATE state;
        CK_FLAGS flags;
        CK_ULONG ulDeviceError;
    };
    typedef CK_SESSION_INFO* CK_SESSION_INFO_PTR;

    // ulValueLen counts bytes, not elements: a CKA_CLASS value has 8 here and a boolean 1. In
    // C_GetAttributeValue it works both ways. With pValue null the call fills in the needed
    // length, and with a buffer it holds the room on entry and the length used on return.
    // CK_UNAVAILABLE_INFORMATION marks an attribute that could not be read.
    struct CK_ATTRIBUTE
    {
        CK_ATTRIBUTE_TYPE type;
        CK_VOID_PTR pValue;
        CK_ULONG ulValueLen;
    };
    typedef CK_ATTRIBUTE* CK_ATTRIBUTE_PTR;

    // Digits as characters and no terminators, so the third month is "03" and the eight bytes
    // cannot be handled as one C string.
    struct CK_DATE
    {
        CK_CHAR year[4];
        CK_CHAR month[2];
        CK_CHAR day[2];
    };

    // The type behind pParameter depends on the mechanism, and ulParameterLen is the size of that
    // record, for example 40 for CK_RSA_PKCS_OAEP_PARAMS. A mechanism without a parameter has null
    // and 0.
    struct CK_MECHANISM
    {
        CK_MECHANISM_TYPE mechanism;
        CK_VOID_PTR pParameter;
        CK_ULONG ulParameterLen;
    };
    typedef CK_MECHANISM* CK_MECHANISM_PTR;

    // The unit of the two sizes depends on the mechanism: RSA counts in bits, so 2048, while AES
    // counts in bytes, so 32 for a 256-bit key. Code that compares key lengths must know which one
    // it has.
    struct CK_MECHANISM_INFO
    {
        CK_ULONG ulMinKeySize;
        CK_ULONG ulMaxKeySize;
        CK_FLAGS flags;
    };
    typedef CK_MECHANISM_INFO* CK_MECHANISM_INFO_PTR;

    // The digest and the mask function are chosen separately, so changing hashAlg does not change
    // mgf. The source data is optional and is left out with a null pointer and length 0.
    struct CK_RSA_PKCS_OAEP_PARAMS
    {
        CK_MECHANISM_TYPE hashAlg;
        CK_RSA_PKCS_MGF_TYPE mgf;
        CK_RSA_PKCS_OAEP_SOURCE_TYPE source;
        CK_VOID_PTR pSourceData;
        CK_ULONG ulSourceDataLen;
    };
    typedef CK_RSA_PKCS_OAEP_PARAMS* CK_RSA_PKCS_OAEP_PARAMS_PTR;

    // sLen is the salt length in bytes. Signer and verifier have to agree on it as well as on the
    // two algorithms; a salt as long as the digest would be 32 for SHA-256.
    struct CK_RSA_PKCS_PSS_PARAMS
    {
        CK_MECHANISM_TYPE hashAlg;
        CK_RSA_PKCS_MGF_TYPE mgf;
        CK_ULONG sLen;
    };
    typedef CK_RSA_PKCS_PSS_PARAMS* CK_RSA_PKCS_PSS_PARAMS_PTR;

    // Each length stands before its pointer here, the reverse of the other parameter records in
    // this header, so initialisers written by position are easily swapped. With the CKD_NULL
    // derivation there is no shared data, and its length is 0.
    struct CK_ECDH1_DERIVE_PARAMS
    {
        CK_EC_KDF_TYPE kdf;
        CK_ULONG ulSharedDataLen;
        CK_BYTE_PTR pSharedData;
        CK_ULONG ulPublicDataLen;
        CK_BYTE_PTR pPublicData;
    };
    typedef CK_ECDH1_DERIVE_PARAMS* CK_ECDH1_DERIVE_PARAMS_PTR;

    struct CK_PKCS5_PBKD2_PARAMS
    {
        CK_PKCS5_PBKDF2_SALT_SOURCE_TYPE saltSource;
        CK_VOID_PTR pSaltSourceData;
        CK_ULONG ulSaltSourceDataLen;
        CK_ULONG iterations;
        CK_PKCS5_PBKD2_PSEUDO_RANDOM_FUNCTION_TYPE prf;
        CK_VOID_PTR pPrfData;
        CK_ULONG ulPrfDataLen;
        CK_UTF8CHAR_PTR pPassword;
        // A pointer in spite of its prefix: the password length is read through it, so it has to
        // point to a live CK_ULONG for as long as the record is used. The other lengths in this
        // record are plain values.
        CK_ULONG_PTR ulPasswordLen;
    };
    typedef CK_PKCS5_PBKD2_PARAMS* CK_PKCS5_PBKD2_PARAMS_PTR;

    // Called back with the pApplication value that was handed to C_OpenSession, which lets one
    // function serve several sessions.
    typedef CK_RV (*CK_NOTIFY)(CK_SESSION_HANDLE hSession, CK_NOTIFICATION event, CK_VOID_PTR pApplication);

    // Declared ahead because the two depend on each other: C_GetFunctionList takes a pointer to a
    // pointer to the table, while the table's members use the function types made from the same
    // list.
    struct CK_FUNCTION_LIST;
    typedef CK_FUNCTION_LIST* CK_FUNCTION_LIST_PTR;
    typedef CK_FUNCTION_LIST_PTR* CK_FUNCTION_LIST_PTR_PTR;

// The 68 standard functions, in the order of the function table.
#define UVN_PKCS11_FUNCTIONS(X)                                                                              \
    X(C_Initialize, (CK_VOID_PTR pInitArgs))                                                                 \
    X(C_Finalize, (CK_VOID_PTR pReserved))                                                                   \
    X(C_GetInfo, (CK_INFO_PTR pInfo))                                                                        \
    X(C_GetFunctionList, (CK_FUNCTION_LIST_PTR_PTR ppFunctionList))                                          \
    X(C_GetSlotList, (CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount))               \
    X(C_GetSlotInfo, (CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo))                                            \
    X(C_GetTokenInfo, (CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo))                                          \
    X(C_GetMechanismList, (CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount))  \
    X(C_GetMechanismInfo, (CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo))          \
    X(C_InitToken, (CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel))     \
    X(C_InitPIN, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen))                      \
    X(C_SetPIN, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,                     \
                 CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen))                                                \
    X(C_OpenSession, (CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,         \
                      CK_SESSION_HANDLE_PTR phSession))                                                      \
    X(C_CloseSession, (CK_SESSION_HANDLE hSession))                                                          \
    X(C_CloseAllSessions, (CK_SLOT_ID slotID))                                                               \
    X(C_GetSessionInfo, (CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo))                             \
    X(C_GetOperationState,                                                                                   \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG_PTR pulOperationStateLen))          \
    X(C_SetOperationState,                                                                                   \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG ulOperationStateLen,                \
       CK_OBJECT_HANDLE hEncryptionKey, CK_OBJECT_HANDLE hAuthenticationKey))                                \
    X(C_Login, (CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)) \
    X(C_Logout, (CK_SESSION_HANDLE hSession))                                                                \
    X(C_CreateObject, (CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,             \
                       CK_OBJECT_HANDLE_PTR phObject))                                                       \
    X(C_CopyObject, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,       \
                     CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject))                                    \
    X(C_DestroyObject, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject))                               \
    X(C_GetObjectSize, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize))         \
    X(C_GetAttributeValue,                                                                                   \
      (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount))  \
    X(C_SetAttributeValue,                                                                                   \
      (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount))  \
    X(C_FindObjectsInit, (CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount))         \
    X(C_FindObjects, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,  \
                      CK_ULONG_PTR pulObjectCount))                                                          \
    X(C_FindObjectsFinal, (CK_SESSION_HANDLE hSession))                                                      \
    X(C_EncryptInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))       \
    X(C_Encrypt, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,                         \
                  CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen))                             \
    X(C_EncryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,                   \
                        CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen))                       \
    X(C_EncryptFinal,                                                                                        \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart, CK_ULONG_PTR pulLastEncryptedPartLen))    \
    X(C_DecryptInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))       \
    X(C_Decrypt, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,       \
                  CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen))                                               \
    X(C_DecryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen, \
                        CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen))                                         \
    X(C_DecryptFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen))      \
    X(C_DigestInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism))                               \
    X(C_Digest, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,     \
                 CK_ULONG_PTR pulDigestLen))                                                                 \
    X(C_DigestUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen))                   \
    X(C_DigestKey, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey))                                      \
    X(C_DigestFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen))           \
    X(C_SignInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))          \
    X(C_Sign, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,    \
               CK_ULONG_PTR pulSignatureLen))                                                                \
    X(C_SignUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen))                     \
    X(C_SignFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen))       \
    X(C_SignRecoverInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))   \
    X(C_SignRecover, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,                     \
                      CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen))                                 \
    X(C_VerifyInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))        \
    X(C_Verify, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,  \
                 CK_ULONG ulSignatureLen))                                                                   \
    X(C_VerifyUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen))                   \
    X(C_VerifyFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen))          \
    X(C_VerifyRecoverInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)) \
    X(C_VerifyRecover, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,         \
                        CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen))                                         \
    X(C_DigestEncryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,             \
                              CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen))                 \
    X(C_DecryptDigestUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,                        \
                              CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen))      \
    X(C_SignEncryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,               \
                            CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen))                   \
    X(C_DecryptVerifyUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,                        \
                              CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen))      \
    X(C_GenerateKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,   \
                      CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey))                                         \
    X(C_GenerateKeyPair, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,                           \
                          CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,           \
                          CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,         \
                          CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey))              \
    X(C_WrapKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,    \
                  CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen))            \
    X(C_UnwrapKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,                                 \
                    CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen,      \
                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey))      \
    X(C_DeriveKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,      \
                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey))      \
    X(C_SeedRandom, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen))                     \
    X(C_GenerateRandom, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen))          \
    X(C_GetFunctionStatus, (CK_SESSION_HANDLE hSession))                                                     \
    X(C_CancelFunction, (CK_SESSION_HANDLE hSession))                                                        \
    X(C_WaitForSlotEvent, (CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved))

// The module exports each of them by name.
#define UVN_PKCS11_DECLARE(name, args)                                                                       \
    UVN_EXPORT CK_RV name args;                                                                              \
    typedef CK_RV(*CK_##name) args;
    // Each entry of the list becomes an exported prototype and a pointer type. C_Finalize gives
    // the function C_Finalize(CK_VOID_PTR pReserved) and the type CK_C_Finalize, which the table
    // below needs for its member of the same name. One list for both keeps prototype and member
    // from drifting apart.
    UVN_PKCS11_FUNCTIONS(UVN_PKCS11_DECLARE)
#undef UVN_PKCS11_DECLARE

    struct CK_FUNCTION_LIST
    {
        // Stays first: applications read the version before they decide which members to use. Six
        // bytes of padding follow it.
        CK_VERSION version;
#define UVN_PKCS11_MEMBER(name, args) CK_##name name;
        // Applications call through fixed offsets, so the order of the list is part of the binary
        // interface. Entry n, counted from 0, lies at 8 + 8n: C_Initialize at 8, C_GetFunctionList
        // at 32 and C_WaitForSlotEvent, entry 67, at 544. An entry inserted or moved would send
        // existing applications to the wrong function.
        UVN_PKCS11_FUNCTIONS(UVN_PKCS11_MEMBER)
#undef UVN_PKCS11_MEMBER
    };

// The record passed to C_AddExternalSlot: an own record of the system, packed
// exactly as callers build it (340 bytes).
#pragma pack(push, 1)
    struct ExternalSlotDescriptor
    {
        // Decides which of the fields below have a meaning. Supervisor::AddExternalReader places
        // kinds 0 and 2 at a reader position.
        CK_ULONG kind;       // 0 PC/SC reader, 1 soft-token file, 2 reader driven by the caller's functions
        CK_ULONG pcscValue1; // kind 0
        CK_ULONG pcscValue2; // kind 0
        // The terminator counts, so a path can have at most 259 characters.
        char path[260];      // kind 1, NUL-terminated
        // Lies at 3 * 8 + 260 = 284, which is not a multiple of 8; without the packing it would
        // move to 288 and shift everything behind it. Read this field and the pointers after it by
        // value or with memcpy, since an ordinary pointer to them would be misaligned.
        CK_ULONG userValue;  // kind 2: first argument of each reader function
        // The six functions travel as untyped pointers and have to be cast to their real types
        // before a call. The compiler therefore checks neither their signatures nor their order.
        // They take up the bytes from 292 to 340.
        CK_VOID_PTR initialize; // kind 2 reader functions, in this order
        CK_VOID_PTR terminate;
        CK_VOID_PTR cardPresence;
        CK_VOID_PTR open;
        CK_VOID_PTR close;
        CK_VOID_PTR send;
    };
#pragma pack(pop)
    typedef ExternalSlotDescriptor* ExternalSlotDescriptorPtr;

    // Nothing is returned, so a receiver has no way to report a failure to the tracing side.
    typedef void (*CK_TRACE_CALLBACK)(const char* text, CK_ULONG length);

} // extern "C"

static_assert(sizeof(CK_VERSION) == 2, "CK_VERSION layout");
// These checks turn a layout change into a build error. With a 4-byte CK_ULONG, for instance,
// flags would move to 36 and CK_INFO would shrink to 76 bytes, and an application built the usual
// way would read the wrong fields.
static_assert(sizeof(CK_INFO) == 88 && offsetof(CK_INFO, flags) == 40 &&
                  offsetof(CK_INFO, libraryVersion) == 80,
              "CK_INFO layout");
static_assert(sizeof(CK_SLOT_INFO) == 112 && offsetof(CK_SLOT_INFO, flags) == 96, "CK_SLOT_INFO layout");
static_assert(sizeof(CK_TOKEN_INFO) == 208 && offsetof(CK_TOKEN_INFO, flags) == 96 &&
                  offsetof(CK_TOKEN_INFO, utcTime) == 188,
              "CK_TOKEN_INFO layout");
static_assert(sizeof(CK_SESSION_INFO) == 32, "CK_SESSION_INFO layout");
static_assert(sizeof(CK_ATTRIBUTE) == 24, "CK_ATTRIBUTE layout");
static_assert(sizeof(CK_MECHANISM) == 24, "CK_MECHANISM layout");
static_assert(sizeof(CK_MECHANISM_INFO) == 24, "CK_MECHANISM_INFO layout");
static_assert(sizeof(CK_DATE) == 8, "CK_DATE layout");
// 8 + 68 * 8 = 552. An entry added to or dropped from the function list is caught here; two
// entries swapped in the middle are not, because the size stays the same.
static_assert(sizeof(CK_FUNCTION_LIST) == 552 && offsetof(CK_FUNCTION_LIST, C_Initialize) == 8,
              "CK_FUNCTION_LIST layout");
// Fails when the packing is lost, as the record would then grow from 340 to 344 bytes.
static_assert(sizeof(ExternalSlotDescriptor) == 340 && offsetof(ExternalSlotDescriptor, userValue) == 284,
              "ExternalSlotDescriptor layout");

// The constant is an int of 4 bytes, while a boolean attribute value is one CK_BBOOL byte. A
// template has to point to a CK_BBOOL variable holding it, with a length of 1.
#define CK_TRUE 1
#define CK_FALSE 0
// All 64 bits set. It is a marker and not a length, so test for it before allocating or adding
// anything to a length that was returned.
#define CK_UNAVAILABLE_INFORMATION (~0UL)
#define CK_EFFECTIVELY_INFINITE 0UL
// No valid session or object has the handle 0, so a handle variable set to 0 can stand for "none".
#define CK_INVALID_HANDLE 0UL

// Flags of CK_INFO / CK_SLOT_INFO / CK_TOKEN_INFO / sessions / mechanisms.
#define CKF_TOKEN_PRESENT 0x00000001UL
// The flag groups reuse the same bits and have a meaning only together with their own record. The
// value 2 is a removable device in a slot, write protection in a token, read/write in a session
// and OS locking in C_Initialize. The compiler does not notice a flag from the wrong group.
#define CKF_REMOVABLE_DEVICE 0x00000002UL
#define CKF_HW_SLOT 0x00000004UL

#define CKF_RNG 0x00000001UL
#define CKF_WRITE_PROTECTED 0x00000002UL
#define CKF_LOGIN_REQUIRED 0x00000004UL
#define CKF_USER_PIN_INITIALIZED 0x00000008UL
#define CKF_RESTORE_KEY_NOT_NEEDED 0x00000020UL
#define CKF_CLOCK_ON_TOKEN 0x00000040UL
#define CKF_PROTECTED_AUTHENTICATION_PATH 0x00000100UL
#define CKF_DUAL_CRYPTO_OPERATIONS 0x00000200UL
#define CKF_TOKEN_INITIALIZED 0x00000400UL
#define CKF_SECONDARY_AUTHENTICATION 0x00000800UL
// The four states of the user PIN use bits 16 to 19, and the same four for the security officer
// follow in bits 20 to 23. Shifting a user flag left by 4 gives its counterpart: 0x00040000
// becomes 0x00400000, both meaning locked.
#define CKF_USER_PIN_COUNT_LOW 0x00010000UL
#define CKF_USER_PIN_FINAL_TRY 0x00020000UL
#define CKF_USER_PIN_LOCKED 0x00040000UL
#define CKF_USER_PIN_TO_BE_CHANGED 0x00080000UL
#define CKF_SO_PIN_COUNT_LOW 0x00100000UL
#define CKF_SO_PIN_FINAL_TRY 0x00200000UL
#define CKF_SO_PIN_LOCKED 0x00400000UL
#define CKF_SO_PIN_TO_BE_CHANGED 0x00800000UL

#define CKF_RW_SESSION 0x00000002UL
// PKCS#11 requires this flag in each C_OpenSession call although parallel sessions no longer
// exist; a call without it is answered with CKR_SESSION_PARALLEL_NOT_SUPPORTED.
#define CKF_SERIAL_SESSION 0x00000004UL

#define CKF_HW 0x00000001UL
// From here to CKF_DERIVE there is one bit for each kind of use. A cipher that encrypts, decrypts,
// wraps and unwraps reports 0x100 | 0x200 | 0x20000 | 0x40000 = 0x60300.
#define CKF_ENCRYPT 0x00000100UL
#define CKF_DECRYPT 0x00000200UL
#define CKF_DIGEST 0x00000400UL
#define CKF_SIGN 0x00000800UL
#define CKF_SIGN_RECOVER 0x00001000UL
#define CKF_VERIFY 0x00002000UL
#define CKF_VERIFY_RECOVER 0x00004000UL
#define CKF_GENERATE 0x00008000UL
#define CKF_GENERATE_KEY_PAIR 0x00010000UL
#define CKF_WRAP 0x00020000UL
#define CKF_UNWRAP 0x00040000UL
#define CKF_DERIVE 0x00080000UL
// The EC flags describe which curves and point forms a mechanism takes, not an operation, so they
// are combined with the bits above.
#define CKF_EC_F_P 0x00100000UL
#define CKF_EC_F_2M 0x00200000UL
#define CKF_EC_ECPARAMETERS 0x00400000UL
#define CKF_EC_NAMEDCURVE 0x00800000UL
#define CKF_EC_UNCOMPRESS 0x01000000UL
#define CKF_EC_COMPRESS 0x02000000UL
// The UL suffix matters on this system: the value is bit 31 of a 64-bit number and stays positive,
// without spreading into the upper half.
#define CKF_EXTENSION 0x80000000UL

#define CKF_LIBRARY_CANT_CREATE_OS_THREADS 0x00000001UL
#define CKF_OS_LOCKING_OK 0x00000002UL
// Belongs to C_WaitForSlotEvent, although its value equals that of the first C_Initialize flag
// above. With it the call returns CKR_NO_EVENT at once when no event is waiting.
#define CKF_DONT_BLOCK 1UL

// Users and session states.
#define CKU_SO 0UL
#define CKU_USER 1UL
// Used for the extra login that a key with CKA_ALWAYS_AUTHENTICATE asks for before each
// private-key operation. It does not change the session state.
#define CKU_CONTEXT_SPECIFIC 2UL

// The values from 2 upwards are the read/write states. The security officer has no read-only
// state, which is why that login is refused with CKR_SESSION_READ_ONLY_EXISTS while a read-only
// session is open.
#define CKS_RO_PUBLIC_SESSION 0UL
#define CKS_RO_USER_FUNCTIONS 1UL
#define CKS_RW_PUBLIC_SESSION 2UL
#define CKS_RW_USER_FUNCTIONS 3UL
#define CKS_RW_SO_FUNCTIONS 4UL

#define CKN_SURRENDER 0UL

// Object classes.
#define CKO_DATA 0x00000000UL
#define CKO_CERTIFICATE 0x00000001UL
#define CKO_PUBLIC_KEY 0x00000002UL
#define CKO_PRIVATE_KEY 0x00000003UL
#define CKO_SECRET_KEY 0x00000004UL
#define CKO_HW_FEATURE 0x00000005UL
#define CKO_DOMAIN_PARAMETERS 0x00000006UL
// Numbers with bit 31 set are left to vendors in each of the number ranges below, so own additions
// cannot collide with standard values.
#define CKO_VENDOR_DEFINED 0x80000000UL
// The same number as CKA_VENDOR_CARD_LINK. That does no harm, since one is a value of CKA_CLASS
// and the other an attribute type.
#define CKO_VENDOR_PKCS12 0xFFFF0001UL

// Values of CKA_HW_FEATURE_TYPE, used with objects of the class CKO_HW_FEATURE.
#define CKH_MONOTONIC_COUNTER 0x00000001UL
#define CKH_CLOCK 0x00000002UL

// Key types.
#define CKK_RSA 0x00000000UL
#define CKK_DSA 0x00000001UL
#define CKK_DH 0x00000002UL
#define CKK_EC 0x00000003UL
// Another name for the same number, so a switch cannot have a case for both; the same is true of
// CKA_ECDSA_PARAMS and CKM_ECDSA_KEY_PAIR_GEN.
#define CKK_ECDSA CKK_EC
#define CKK_X9_42_DH 0x00000004UL
#define CKK_KEA 0x00000005UL
#define CKK_GENERIC_SECRET 0x00000010UL
#define CKK_RC2 0x00000011UL
#define CKK_RC4 0x00000012UL
// The three DES types differ in key length, parity bits included: 8, 16 and 24 bytes.
#define CKK_DES 0x00000013UL
#define CKK_DES2 0x00000014UL
#define CKK_DES3 0x00000015UL
#define CKK_CAST 0x00000016UL
#define CKK_CAST3 0x00000017UL
#define CKK_CAST128 0x00000018UL
#define CKK_RC5 0x00000019UL
#define CKK_IDEA 0x0000001AUL
#define CKK_SKIPJACK 0x0000001BUL
#define CKK_BATON 0x0000001CUL
#define CKK_JUNIPER 0x0000001DUL
#define CKK_CDMF 0x0000001EUL
#define CKK_AES 0x0000001FUL
#define CKK_VENDOR_DEFINED 0x80000000UL

// Certificate types.
#define CKC_X_509 0x00000000UL
#define CKC_X_509_ATTR_CERT 0x00000001UL
#define CKC_VENDOR_DEFINED 0x80000000UL

// Attribute types.
#define CKA_CLASS 0x00000000UL
#define CKA_TOKEN 0x00000001UL
#define CKA_PRIVATE 0x00000002UL
#define CKA_LABEL 0x00000003UL
#define CKA_APPLICATION 0x00000010UL
// What it holds depends on the class: the encoded certificate, the bytes of a secret key, the
// content of a data object or the private value of an EC key. Whether it may be read therefore has
// to be decided per object.
#define CKA_VALUE 0x00000011UL
#define CKA_OBJECT_ID 0x00000012UL
#define CKA_CERTIFICATE_TYPE 0x00000080UL
#define CKA_ISSUER 0x00000081UL
#define CKA_SERIAL_NUMBER 0x00000082UL
#define CKA_AC_ISSUER 0x00000083UL
#define CKA_OWNER 0x00000084UL
#define CKA_ATTR_TYPES 0x00000085UL
#define CKA_TRUSTED 0x00000086UL
#define CKA_KEY_TYPE 0x00000100UL
#define CKA_SUBJECT 0x00000101UL
// By convention a certificate and its two keys carry the same id, which is how applications find
// the private key for a certificate.
#define CKA_ID 0x00000102UL
// A one-way switch: it may be turned on for an existing key but not off again. CKA_EXTRACTABLE
// works the other way round and may only be turned off.
#define CKA_SENSITIVE 0x00000103UL
#define CKA_ENCRYPT 0x00000104UL
#define CKA_DECRYPT 0x00000105UL
#define CKA_WRAP 0x00000106UL
#define CKA_UNWRAP 0x00000107UL
#define CKA_SIGN 0x00000108UL
#define CKA_SIGN_RECOVER 0x00000109UL
#define CKA_VERIFY 0x0000010AUL
#define CKA_VERIFY_RECOVER 0x0000010BUL
#define CKA_DERIVE 0x0000010CUL
#define CKA_START_DATE 0x00000110UL
#define CKA_END_DATE 0x00000111UL
#define CKA_MODULUS 0x00000120UL
// A count of bits, for example 2048, passed as a CK_ULONG. CKA_VALUE_LEN further down counts
// bytes, so an AES key of 256 bits has 32 there.
#define CKA_MODULUS_BITS 0x00000121UL
// Big numbers are byte strings with the highest byte first: 65537 is 01 00 01 with a length of 3.
// They must not be copied from an integer in this machine's byte order.
#define CKA_PUBLIC_EXPONENT 0x00000122UL
#define CKA_PRIVATE_EXPONENT 0x00000123UL
#define CKA_PRIME_1 0x00000124UL
#define CKA_PRIME_2 0x00000125UL
#define CKA_EXPONENT_1 0x00000126UL
#define CKA_EXPONENT_2 0x00000127UL
#define CKA_COEFFICIENT 0x00000128UL
#define CKA_PRIME 0x00000130UL
#define CKA_SUBPRIME 0x00000131UL
#define CKA_BASE 0x00000132UL
#define CKA_PRIME_BITS 0x00000133UL
#define CKA_SUB_PRIME_BITS 0x00000134UL
#define CKA_VALUE_BITS 0x00000160UL
#define CKA_VALUE_LEN 0x00000161UL
#define CKA_EXTRACTABLE 0x00000162UL
#define CKA_LOCAL 0x00000163UL
// This one and the next record the past of a key, not its present setting: once a key has been
// extractable, setting CKA_EXTRACTABLE to false does not make this true.
#define CKA_NEVER_EXTRACTABLE 0x00000164UL
#define CKA_ALWAYS_SENSITIVE 0x00000165UL
#define CKA_KEY_GEN_MECHANISM 0x00000166UL
#define CKA_MODIFIABLE 0x00000170UL
// The curve in DER form, often just its object identifier. It is needed for creating a key pair as
// well as for reading CKA_EC_POINT, which means nothing without its curve.
#define CKA_EC_PARAMS 0x00000180UL
#define CKA_ECDSA_PARAMS CKA_EC_PARAMS
#define CKA_EC_POINT 0x00000181UL
#define CKA_SECONDARY_AUTH 0x00000200UL
#define CKA_AUTH_PIN_FLAGS 0x00000201UL
#define CKA_ALWAYS_AUTHENTICATE 0x00000202UL
#define CKA_HW_FEATURE_TYPE 0x00000300UL
#define CKA_RESET_ON_INIT 0x00000301UL
#define CKA_HAS_RESET 0x00000302UL
#define CKA_VENDOR_DEFINED 0x80000000UL
// Vendor attributes (0xFFFF0001 to 0xFFFF0004 are the card-side object
// description that the token layer attaches to the objects it loads).
// Card-side link: a private key and its public key carry the same value.
#define CKA_VENDOR_CARD_LINK 0xFFFF0001UL
// Card-side reference (8 bytes); with the link it names the public key that
// goes together with a private key.
#define CKA_VENDOR_CARD_REF 0xFFFF0002UL
// Card-side flags (8 bytes): low byte the object's search groups, bit 16
// hidden from searches that do not ask for hidden objects.
#define CKA_VENDOR_CARD_FLAGS 0xFFFF0003UL
// Applied to the CKA_VENDOR_CARD_FLAGS value: for 0x10003 the mask gives the groups 0x03, and the
// test with CKA_VENDOR_OBJECT_HIDDEN finds the object hidden.
#define CKA_VENDOR_OBJECT_GROUP_MASK 0xFFUL
#define CKA_VENDOR_OBJECT_HIDDEN 0x10000UL
// Card-side description, read-only.
#define CKA_VENDOR_CARD_INFO 0xFFFF0004UL
// Read-only vendor attribute of data objects, set by the tokens.
#define CKA_VENDOR_DATA_INFO 0x80000001UL
// Read-only vendor attributes of key objects: the text and the version
// number (8 bytes) of the software that generated the key.
#define CKA_VENDOR_GENERATOR 0x80000010UL
#define CKA_VENDOR_GENERATOR_VERSION 0x80000011UL
// The numbering goes on after the four card-side attributes; the next one free in this list is
// 0xFFFF0009.
#define CKA_VENDOR_PKCS12_PASSWORD 0xFFFF0005UL
#define CKA_VENDOR_NON_REPUDIATION 0xFFFF0006UL
#define CKA_VENDOR_DUPLICATE 0xFFFF0007UL
#define CKA_VENDOR_KEY_SLOT 0xFFFF0008UL

// Mechanism types (the digest, HMAC, PBKDF2 and CMAC numbers come from the
// foundation's mechanism header).
#define CKM_RSA_PKCS_KEY_PAIR_GEN 0x00000000UL
// Pads what it is given and does not hash. For a signature with a digest the caller supplies the
// complete DigestInfo, at most the key length less 11 bytes: 245 for a 2048-bit key. The
// mechanisms named after a digest as well, such as CKM_SHA256_RSA_PKCS, take the message itself.
#define CKM_RSA_PKCS 0x00000001UL
#define CKM_RSA_9796 0x00000002UL
// Raw RSA without padding: the input is treated as one number, so forming and checking a padding
// is left to the caller.
#define CKM_RSA_X_509 0x00000003UL
#define CKM_MD2_RSA_PKCS 0x00000004UL
#define CKM_MD5_RSA_PKCS 0x00000005UL
#define CKM_SHA1_RSA_PKCS 0x00000006UL
#define CKM_RIPEMD128_RSA_PKCS 0x00000007UL
#define CKM_RIPEMD160_RSA_PKCS 0x00000008UL
#define CKM_RSA_PKCS_OAEP 0x00000009UL
#define CKM_RSA_X9_31_KEY_PAIR_GEN 0x0000000AUL
#define CKM_RSA_X9_31 0x0000000BUL
#define CKM_SHA1_RSA_X9_31 0x0000000CUL
// Takes a finished digest, whose length must suit the hashAlg of its parameter record, while the
// forms with a digest in their name hash the message themselves.
#define CKM_RSA_PKCS_PSS 0x0000000DUL
#define CKM_SHA1_RSA_PKCS_PSS 0x0000000EUL
#define CKM_DSA_KEY_PAIR_GEN 0x00000010UL
#define CKM_DSA 0x00000011UL
#define CKM_DSA_SHA1 0x00000012UL
#define CKM_DH_PKCS_KEY_PAIR_GEN 0x00000020UL
#define CKM_DH_PKCS_DERIVE 0x00000021UL
#define CKM_SHA256_RSA_PKCS 0x00000040UL
#define CKM_SHA384_RSA_PKCS 0x00000041UL
#define CKM_SHA512_RSA_PKCS 0x00000042UL
#define CKM_SHA256_RSA_PKCS_PSS 0x00000043UL
#define CKM_SHA384_RSA_PKCS_PSS 0x00000044UL
#define CKM_SHA512_RSA_PKCS_PSS 0x00000045UL
// The SHA-224 pair was numbered after SHA-512, so the numbers do not rise with the digest size and
// one cannot be computed from another.
#define CKM_SHA224_RSA_PKCS 0x00000046UL
#define CKM_SHA224_RSA_PKCS_PSS 0x00000047UL
#define CKM_RC2_KEY_GEN 0x00000100UL
#define CKM_RC2_ECB 0x00000101UL
#define CKM_RC2_CBC 0x00000102UL
#define CKM_RC2_MAC 0x00000103UL
// The GENERAL forms take a CK_MAC_GENERAL_PARAMS with the wanted MAC length in bytes; the plain
// MAC forms have a fixed length of half a block, for example 4 bytes for DES.
#define CKM_RC2_MAC_GENERAL 0x00000104UL
#define CKM_RC2_CBC_PAD 0x00000105UL
#define CKM_RC4_KEY_GEN 0x00000110UL
#define CKM_RC4 0x00000111UL
#define CKM_DES_KEY_GEN 0x00000120UL
#define CKM_DES_ECB 0x00000121UL
#define CKM_DES_CBC 0x00000122UL
#define CKM_DES_MAC 0x00000123UL
#define CKM_DES_MAC_GENERAL 0x00000124UL
#define CKM_DES_CBC_PAD 0x00000125UL
#define CKM_DES2_KEY_GEN 0x00000130UL
#define CKM_DES3_KEY_GEN 0x00000131UL
#define CKM_DES3_ECB 0x00000132UL
#define CKM_DES3_CBC 0x00000133UL
#define CKM_DES3_MAC 0x00000134UL
#define CKM_DES3_MAC_GENERAL 0x00000135UL
#define CKM_DES3_CBC_PAD 0x00000136UL
#define CKM_MD2 0x00000200UL
#define CKM_MD2_HMAC 0x00000201UL
#define CKM_MD2_HMAC_GENERAL 0x00000202UL
#define CKM_GENERIC_SECRET_KEY_GEN 0x00000350UL
#define CKM_EC_KEY_PAIR_GEN 0x00001040UL
#define CKM_ECDSA_KEY_PAIR_GEN CKM_EC_KEY_PAIR_GEN
// Signs a finished digest. The signature is r followed by s, each as long as the curve's order, so
// 64 bytes for a 256-bit curve; it is not the DER form that certificates use.
#define CKM_ECDSA 0x00001041UL
#define CKM_ECDSA_SHA1 0x00001042UL
#define CKM_ECDSA_SHA224 0x00001043UL
#define CKM_ECDSA_SHA256 0x00001044UL
#define CKM_ECDSA_SHA384 0x00001045UL
#define CKM_ECDSA_SHA512 0x00001046UL
// Takes a CK_ECDH1_DERIVE_PARAMS with the other side's public point, as does the cofactor form
// that follows.
#define CKM_ECDH1_DERIVE 0x00001050UL
#define CKM_ECDH1_COFACTOR_DERIVE 0x00001051UL
#define CKM_ECMQV_DERIVE 0x00001052UL
#define CKM_AES_KEY_GEN 0x00001080UL
#define CKM_AES_ECB 0x00001081UL
#define CKM_AES_CBC 0x00001082UL
#define CKM_AES_MAC 0x00001083UL
#define CKM_AES_MAC_GENERAL 0x00001084UL
// Padding is added even to full blocks: 20 bytes become 32 and 32 bytes become 48. CKM_AES_CBC
// adds none and needs a multiple of 16.
#define CKM_AES_CBC_PAD 0x00001085UL
#define CKM_VENDOR_DEFINED 0x80000000UL

// Parameters of mechanisms.
#define CKG_MGF1_SHA1 0x00000001UL
// The mask functions are numbered in an order of their own, with SHA-224 last, so map them from
// the digest with a table or a switch.
#define CKG_MGF1_SHA256 0x00000002UL
#define CKG_MGF1_SHA384 0x00000003UL
#define CKG_MGF1_SHA512 0x00000004UL
#define CKG_MGF1_SHA224 0x00000005UL
// Equal in value to CKZ_SALT_SPECIFIED but meant for another field: this one goes into the source
// of the OAEP record, the other into the saltSource of the PBKD2 record.
#define CKZ_DATA_SPECIFIED 0x00000001UL
#define CKZ_SALT_SPECIFIED 0x00000001UL
#define CKD_NULL 0x00000001UL
#define CKD_SHA1_KDF 0x00000002UL
#define CKP_PKCS5_PBKD2_HMAC_SHA1 0x00000001UL

// Return codes (those of the foundation's base header are not repeated).
#define CKR_CANCEL 0x00000001UL
#define CKR_SLOT_ID_INVALID 0x00000003UL
#define CKR_ATTRIBUTE_READ_ONLY 0x00000010UL
// C_GetAttributeValue still works through the rest of the template when it returns this or
// CKR_ATTRIBUTE_TYPE_INVALID, so the other entries may be filled in and each length has to be
// looked at.
#define CKR_ATTRIBUTE_SENSITIVE 0x00000011UL
#define CKR_ATTRIBUTE_TYPE_INVALID 0x00000012UL
#define CKR_ATTRIBUTE_VALUE_INVALID 0x00000013UL
#define CKR_DATA_INVALID 0x00000020UL
#define CKR_DATA_LEN_RANGE 0x00000021UL
#define CKR_DEVICE_MEMORY 0x00000031UL
#define CKR_DEVICE_REMOVED 0x00000032UL
#define CKR_ENCRYPTED_DATA_INVALID 0x00000040UL
#define CKR_ENCRYPTED_DATA_LEN_RANGE 0x00000041UL
#define CKR_FUNCTION_CANCELED 0x00000050UL
#define CKR_FUNCTION_NOT_PARALLEL 0x00000051UL
#define CKR_KEY_HANDLE_INVALID 0x00000060UL
#define CKR_KEY_SIZE_RANGE 0x00000062UL
#define CKR_KEY_TYPE_INCONSISTENT 0x00000063UL
#define CKR_KEY_NOT_NEEDED 0x00000064UL
#define CKR_KEY_CHANGED 0x00000065UL
#define CKR_KEY_NEEDED 0x00000066UL
#define CKR_KEY_INDIGESTIBLE 0x00000067UL
#define CKR_KEY_FUNCTION_NOT_PERMITTED 0x00000068UL
#define CKR_KEY_NOT_WRAPPABLE 0x00000069UL
#define CKR_KEY_UNEXTRACTABLE 0x0000006AUL
#define CKR_MECHANISM_PARAM_INVALID 0x00000071UL
#define CKR_OPERATION_ACTIVE 0x00000090UL
#define CKR_OPERATION_NOT_INITIALIZED 0x00000091UL
// Four different cases: a wrong PIN, one with characters that are not allowed, one of a wrong
// length and, at CKR_PIN_LOCKED, one that can no longer be tried. Mixing them up would mislead a
// user about the tries that are left.
#define CKR_PIN_INCORRECT 0x000000A0UL
#define CKR_PIN_INVALID 0x000000A1UL
#define CKR_PIN_LEN_RANGE 0x000000A2UL
#define CKR_PIN_EXPIRED 0x000000A3UL
#define CKR_PIN_LOCKED 0x000000A4UL
#define CKR_SESSION_CLOSED 0x000000B0UL
#define CKR_SESSION_COUNT 0x000000B1UL
#define CKR_SESSION_HANDLE_INVALID 0x000000B3UL
#define CKR_SESSION_PARALLEL_NOT_SUPPORTED 0x000000B4UL
#define CKR_SESSION_READ_ONLY 0x000000B5UL
#define CKR_SESSION_EXISTS 0x000000B6UL
#define CKR_SESSION_READ_ONLY_EXISTS 0x000000B7UL
#define CKR_SESSION_READ_WRITE_SO_EXISTS 0x000000B8UL
#define CKR_SIGNATURE_INVALID 0x000000C0UL
#define CKR_SIGNATURE_LEN_RANGE 0x000000C1UL
#define CKR_TEMPLATE_INCOMPLETE 0x000000D0UL
#define CKR_TEMPLATE_INCONSISTENT 0x000000D1UL
#define CKR_TOKEN_NOT_PRESENT 0x000000E0UL
#define CKR_TOKEN_NOT_RECOGNIZED 0x000000E1UL
#define CKR_TOKEN_WRITE_PROTECTED 0x000000E2UL
#define CKR_UNWRAPPING_KEY_HANDLE_INVALID 0x000000F0UL
#define CKR_UNWRAPPING_KEY_SIZE_RANGE 0x000000F1UL
#define CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT 0x000000F2UL
// The same user is logged in already; CKR_USER_ANOTHER_ALREADY_LOGGED_IN means that the other kind
// of user is, and a logout has to come first.
#define CKR_USER_ALREADY_LOGGED_IN 0x00000100UL
#define CKR_USER_NOT_LOGGED_IN 0x00000101UL
#define CKR_USER_PIN_NOT_INITIALIZED 0x00000102UL
#define CKR_USER_TYPE_INVALID 0x00000103UL
#define CKR_USER_ANOTHER_ALREADY_LOGGED_IN 0x00000104UL
#define CKR_USER_TOO_MANY_TYPES 0x00000105UL
#define CKR_WRAPPED_KEY_INVALID 0x00000110UL
#define CKR_WRAPPED_KEY_LEN_RANGE 0x00000112UL
#define CKR_WRAPPING_KEY_HANDLE_INVALID 0x00000113UL
#define CKR_WRAPPING_KEY_SIZE_RANGE 0x00000114UL
#define CKR_WRAPPING_KEY_TYPE_INCONSISTENT 0x00000115UL
#define CKR_RANDOM_SEED_NOT_SUPPORTED 0x00000120UL
#define CKR_RANDOM_NO_RNG 0x00000121UL
#define CKR_DOMAIN_PARAMS_INVALID 0x00000130UL
#define CKR_SAVED_STATE_INVALID 0x00000160UL
#define CKR_INFORMATION_SENSITIVE 0x00000170UL
#define CKR_STATE_UNSAVEABLE 0x00000180UL
// Applications often treat this and the next code as a state and not as an error, for instance
// when two components of one process both call C_Initialize.
#define CKR_CRYPTOKI_NOT_INITIALIZED 0x00000190UL
#define CKR_CRYPTOKI_ALREADY_INITIALIZED 0x00000191UL
#define CKR_MUTEX_BAD 0x000001A0UL
#define CKR_MUTEX_NOT_LOCKED 0x000001A1UL
// From here on the numbers start low again; the list is not sorted, so look through all of it
// before adding a code.
#define CKR_NO_EVENT 0x00000008UL
#define CKR_NEED_TO_CREATE_THREADS 0x00000009UL
#define CKR_CANT_LOCK 0x0000000AUL
#define CKR_VENDOR_DEFINED 0x80000000UL
// Vendor return codes.
#define CKR_PINS_NOT_EQUAL 0x80000002UL
// Compare vendor codes as whole values: without bit 31 this one would be 3, which is
// CKR_SLOT_ID_INVALID.
#define CKR_INVALID_VERSION 0x80000003UL
