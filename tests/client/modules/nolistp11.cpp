// A library of the client tests with a PKCS#11 C_Initialize but without
// C_GetFunctionList: the client must refuse to bind it.
#include "pkcs11/types/Pkcs11.h"

extern "C" UVN_EXPORT CK_RV C_Initialize(CK_VOID_PTR)
{
    return CKR_OK;
}
