// The vendor exports of the module besides the 68 standard functions, with
// the function types that clients bind them by name with.  None of them is
// reachable through the function table of C_GetFunctionList.
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <cstdint>

// C linkage keeps the exported names unmangled, so that a client can look a function up by the
// plain name used in the list below.
extern "C"
{

// Each entry pairs a name with a parenthesised parameter list; the parentheses make the commas
// inside it part of one macro argument. C_UnlockPIN takes the PUK before the new PIN and
// C_UnblockPIN takes them the other way round, and as both pairs have the same types the compiler
// accepts a swapped call.
#define UVN_PKCS11_VENDOR_FUNCTIONS(X)                                                                       \
    X(C_Reinitialize, (CK_SLOT_ID slotID))                                                                   \
    X(C_ResetToken, (CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen))                            \
    X(C_UnlockPIN, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPuk, CK_ULONG ulPukLen,                     \
                    CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewPinLen))                                          \
    X(C_UnblockPIN, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewPinLen,              \
                     CK_UTF8CHAR_PTR pPuk, CK_ULONG ulPukLen))                                               \
    X(C_SetPINEx, (CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pOldPin,               \
                   CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen))                           \
    X(C_GenerateChallenge,                                                                                   \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pChallenge, CK_ULONG_PTR pulChallengeLen))                    \
    X(C_SetTokenTimeout, (CK_SLOT_ID slotID, CK_ULONG ulSeconds))                                            \
    X(C_SetVariable, (const char* name, const char* value))                                                  \
    X(C_GetVariable, (const char* name, char* buffer, CK_ULONG size))                                        \
    X(C_SetTraceFile, (const char* path))                                                                    \
    X(C_SetTraceCallback, (CK_TRACE_CALLBACK callback))                                                      \
    X(C_AddExternalSlot,                                                                                     \
      (ExternalSlotDescriptorPtr pDescriptor, CK_SLOT_ID_PTR pSlotID, CK_ULONG_PTR pulCount))                \
    X(C_RemoveExternalSlot, (CK_SLOT_ID slotID))                                                             \
    X(C_ListCards, (uint32_t withNames, char* buffer, CK_ULONG_PTR pulLength))                               \
    X(TestCard, (void* window, void* instance, const char* commandLine, int show))

// One entry yields an exported prototype and a function pointer type with CK_ put before the name:
// C_RemoveExternalSlot gives CK_RV C_RemoveExternalSlot(CK_SLOT_ID slotID) and the type
// CK_C_RemoveExternalSlot. Both come from the same entry, so they cannot drift apart.
#define UVN_PKCS11_DECLARE_VENDOR(name, args)                                                                \
    UVN_EXPORT CK_RV name args;                                                                              \
    typedef CK_RV(*CK_##name) args;
    // The list itself stays defined after this expansion, so an includer can expand it with a
    // macro of its own.
    UVN_PKCS11_VENDOR_FUNCTIONS(UVN_PKCS11_DECLARE_VENDOR)
#undef UVN_PKCS11_DECLARE_VENDOR

} // extern "C"
