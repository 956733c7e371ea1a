/*
 * Pairs a first C_Initialize with one C_Finalize over an object's lifetime.
 */
#include "client/CClientForCall.h"

#include "client/CWrapperPkcs11.h"

CClientForCall::CClientForCall()
{
    CWrapperPkcs11& p11 = WrapperPkcs11();
    if (p11.InitializeCount() == 0)
    {
        const CK_RV rv = p11.C_Initialize(nullptr);
        // CKR_CRYPTOKI_ALREADY_INITIALIZED also sets the client's count to 1, which C_Finalize
        // must take back.
        m_initialised = rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED;
    }
}

CClientForCall::~CClientForCall()
{
    if (m_initialised)
        WrapperPkcs11().C_Finalize(nullptr);
}
