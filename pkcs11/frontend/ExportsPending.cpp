// The cryptographic exports and the session-bound vendor exports.  Each runs
// the common frame; the engine layer fills in their operations, and until
// it does they answer CKR_FUNCTION_NOT_SUPPORTED.  The calls that PKCS#11
// v2.11 leaves unsupported answer as the module always will.
#include "foundation/trace/Trace.h"
#include "pkcs11/frontend/ModuleHelpers.h"
#include "pkcs11/frontend/Pkcs11Frame.h"
#include "pkcs11/frontend/Pkcs11Vendor.h"

namespace
{

CK_RV NotYet()
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// A new PIN is checked against the digit policy before its session is
// looked up.
CK_RV CheckNewPin(CK_UTF8CHAR_PTR newPin, CK_ULONG newLength)
{
    if (!newPin && newLength)
        return CKR_ARGUMENTS_BAD;
    if (Pkcs11CheckPinDigits(newPin, newLength) != CKR_OK)
    {
        TraceWrite("Pkcs11 - Pin not according to pin policy");
        return CKR_PIN_INVALID;
    }
    return NotYet();
}

} // namespace

// Filled in by the session layer: runs the frame of the export and its row.
#define UVN_SESSION_LAYER_EXPORT(name, row, params)                                              \
    extern "C" UVN_EXPORT CK_RV name params                                                       \
    {                                                                                             \
        return Pkcs11Frame(#name, Pkcs11Row::row, kFrameDefault, [] { return NotYet(); });         \
    }

UVN_SESSION_LAYER_EXPORT(C_EncryptInit, OperationInit, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE))
UVN_SESSION_LAYER_EXPORT(C_Encrypt, Encrypt, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
UVN_SESSION_LAYER_EXPORT(C_EncryptUpdate, EncryptUpdate,
                         (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
UVN_SESSION_LAYER_EXPORT(C_EncryptFinal, EncryptFinal, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR))
UVN_SESSION_LAYER_EXPORT(C_DecryptInit, OperationInit, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE))
UVN_SESSION_LAYER_EXPORT(C_Decrypt, Decrypt, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
UVN_SESSION_LAYER_EXPORT(C_DecryptUpdate, DecryptUpdate,
                         (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
UVN_SESSION_LAYER_EXPORT(C_DecryptFinal, Decrypt, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR))
UVN_SESSION_LAYER_EXPORT(C_DigestInit, DigestInit, (CK_SESSION_HANDLE, CK_MECHANISM_PTR))
UVN_SESSION_LAYER_EXPORT(C_Digest, Digest, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
UVN_SESSION_LAYER_EXPORT(C_DigestUpdate, DigestUpdate, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG))
UVN_SESSION_LAYER_EXPORT(C_DigestKey, DigestKey, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE))
UVN_SESSION_LAYER_EXPORT(C_DigestFinal, Digest, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR))
UVN_SESSION_LAYER_EXPORT(C_SignInit, OperationInit, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE))
UVN_SESSION_LAYER_EXPORT(C_Sign, Sign, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
UVN_SESSION_LAYER_EXPORT(C_SignUpdate, SignUpdate, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG))
UVN_SESSION_LAYER_EXPORT(C_SignFinal, SignFinal, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR))
UVN_SESSION_LAYER_EXPORT(C_SignRecoverInit, OperationInit,
                         (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE))
UVN_SESSION_LAYER_EXPORT(C_SignRecover, SignFinal,
                         (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
UVN_SESSION_LAYER_EXPORT(C_VerifyInit, OperationInit, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE))
UVN_SESSION_LAYER_EXPORT(C_Verify, Verify, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG))
UVN_SESSION_LAYER_EXPORT(C_VerifyUpdate, SignUpdate, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG))
UVN_SESSION_LAYER_EXPORT(C_VerifyFinal, Verify, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG))
UVN_SESSION_LAYER_EXPORT(C_VerifyRecoverInit, OperationInit,
                         (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE))
UVN_SESSION_LAYER_EXPORT(C_VerifyRecover, VerifyRecover,
                         (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
UVN_SESSION_LAYER_EXPORT(C_GenerateKey, GenerateKey,
                         (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR))
UVN_SESSION_LAYER_EXPORT(C_GenerateKeyPair, GenerateKeyPair,
                         (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG,
                          CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR))
UVN_SESSION_LAYER_EXPORT(C_WrapKey, WrapKey,
                         (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR,
                          CK_ULONG_PTR))
UVN_SESSION_LAYER_EXPORT(C_UnwrapKey, UnwrapKey,
                         (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG,
                          CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR))
UVN_SESSION_LAYER_EXPORT(C_DeriveKey, DeriveKey,
                         (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                          CK_OBJECT_HANDLE_PTR))
UVN_SESSION_LAYER_EXPORT(C_SeedRandom, SeedRandom, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG))
UVN_SESSION_LAYER_EXPORT(C_GenerateRandom, GenerateRandom, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG))
UVN_SESSION_LAYER_EXPORT(C_UnlockPIN, UnlockPIN,
                         (CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG))
UVN_SESSION_LAYER_EXPORT(C_GenerateChallenge, GenerateChallenge, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR))

#undef UVN_SESSION_LAYER_EXPORT

extern "C" UVN_EXPORT CK_RV C_SetPINEx(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG,
                                       CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen)
{
    return Pkcs11Frame("C_SetPINEx", Pkcs11Row::SetPIN, kFrameDefault,
                       [&] { return CheckNewPin(pNewPin, ulNewLen); });
}

// C_UnlockPIN with the two PIN pairs in the other order; no trace of its own.
extern "C" UVN_EXPORT CK_RV C_UnblockPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewPinLen,
                                         CK_UTF8CHAR_PTR pPuk, CK_ULONG ulPukLen)
{
    return C_UnlockPIN(hSession, pPuk, ulPukLen, pNewPin, ulNewPinLen);
}

// ---- Calls without a filter --------------------------------------------------------

namespace
{

template <CK_RV Answer> CK_RV Unsupported(const char* name)
{
    return Pkcs11Frame(name, Pkcs11Row::Count, kFrameNoFilter, [] { return Answer; });
}

} // namespace

extern "C" UVN_EXPORT CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                                  CK_ULONG_PTR)
{
    return Unsupported<CKR_FUNCTION_NOT_SUPPORTED>("C_DigestEncryptUpdate");
}

extern "C" UVN_EXPORT CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                                  CK_ULONG_PTR)
{
    return Unsupported<CKR_FUNCTION_NOT_SUPPORTED>("C_DecryptDigestUpdate");
}

extern "C" UVN_EXPORT CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return Unsupported<CKR_FUNCTION_NOT_SUPPORTED>("C_SignEncryptUpdate");
}

extern "C" UVN_EXPORT CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                                  CK_ULONG_PTR)
{
    return Unsupported<CKR_FUNCTION_NOT_SUPPORTED>("C_DecryptVerifyUpdate");
}

extern "C" UVN_EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE)
{
    return Unsupported<CKR_FUNCTION_NOT_PARALLEL>("C_GetFunctionStatus");
}

extern "C" UVN_EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE)
{
    return Unsupported<CKR_FUNCTION_NOT_PARALLEL>("C_CancelFunction");
}
