// The process-wide PKCS#11 client held for one dialog command of a helper
// process: initialised when nobody in the process has initialised it, and
// finalised again when the command ends.
#pragma once

#include "client/CWrapperPkcs11.h"

class DlgCommandClient
{
public:
    DlgCommandClient() : m_own(!WrapperPkcs11().IsInitialised())
    {
        if (m_own && WrapperPkcs11().C_Initialize(nullptr) != CKR_OK)
            m_own = false;
    }
    ~DlgCommandClient()
    {
        if (m_own)
            WrapperPkcs11().C_Finalize(nullptr);
    }
    DlgCommandClient(const DlgCommandClient&) = delete;
    DlgCommandClient& operator=(const DlgCommandClient&) = delete;

private:
    bool m_own;
};
