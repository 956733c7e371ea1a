// The session-bound vendor exports that still wait for the layers behind
// them (PIN unblocking, challenges, the PIN change with a user type).  Each
// runs the common frame and answers CKR_FUNCTION_NOT_SUPPORTED until then.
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
