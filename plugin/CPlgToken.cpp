// The engine's token operations: the login of the active slot's session.
#include "plugin/CPlg.h"

#include "client/CWrapperPkcs11.h"
#include "der/x509/CCertificate.h"
#include "foundation/trace/Trace.h"

int CPlg::Login()
{
    uint64_t* session = nullptr;
    uint64_t slot = 0;
    if (IsLoggedIn(&session, &slot))
        TraceWrite("Plg - Already logged in");
    if (!session || !*session)
    {
        TraceWrite("Plg - No token available");
        return 224;
    }
    CK_TOKEN_INFO info{};
    const bool pinPad = m_pinPad && WrapperPkcs11().C_GetTokenInfo(slot, &info) == CKR_OK &&
                        (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH);
    const uint8_t* der = nullptr;
    uint64_t length = 0;
    if (!m_certificate || !m_certificate->GetEncoding(&der, &length))
        der = nullptr;
    const CK_RV rv = CPlgObject::Login(*session, der, length, pinPad);
    // A session the module no longer knows is opened anew by the next
    // request.
    if (rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED)
        *session = 0;
    return static_cast<int>(rv);
}
