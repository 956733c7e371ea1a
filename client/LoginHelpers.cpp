#include "client/LoginHelpers.h"

#include "client/CHelperSession.h"
#include "client/CWrapperPkcs11.h"
#include "foundation/helper/CodePage.h"
#include "foundation/util/SecureWipe.h"

#include <cstdlib>
#include <cstring>

CK_RV HelperPkcs11LoginText(CK_SESSION_HANDLE session, CK_USER_TYPE userType, const char* pin)
{
    if (!pin)
        return WrapperPkcs11().C_Login(session, userType, nullptr, 0);
    char* utf8 = nullptr;
    AnsiToUtf8(pin, &utf8);
    if (!utf8)
        return CKR_HOST_MEMORY;
    const size_t length = std::strlen(utf8);
    const CK_RV rv =
        WrapperPkcs11().C_Login(session, userType, reinterpret_cast<CK_UTF8CHAR_PTR>(utf8), length);
    SecureWipe(utf8, length);
    std::free(utf8);
    return rv;
}

bool HelperPkcs11IsLoggedIn(CK_SLOT_ID slot)
{
    if (slot == 0)
        return false;
    CHelperSession session(slot);
    if (!session.IsOpen())
        return false;
    CK_SESSION_INFO info{};
    if (WrapperPkcs11().C_GetSessionInfo(session.Handle(), &info) != CKR_OK)
        return false;
    return info.state == CKS_RW_USER_FUNCTIONS || info.state == CKS_RW_SO_FUNCTIONS;
}

bool HelperPkcs11HasPinPad(CK_SLOT_ID slot)
{
    CWrapperPkcs11& p11 = WrapperPkcs11();
    if (!p11.IsExtended())
        return false;
    CK_TOKEN_INFO info{};
    return p11.C_GetTokenInfo(slot, &info) == CKR_OK && (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
}
