/*
 * Logs tokens in and out through the shared PKCS#11 client. HelperPkcs11LoginSlotGroup settles the
 * card's first slot, then passes the caller's session to HelperPkcs11LoginSession, which sends a
 * given PIN through HelperPkcs11LoginText or hands over to HelperPinLogon. PKCS#11 shares the
 * login state among an application's sessions with a token, so a short-lived session can query it
 * for a session opened elsewhere.
 */
#include "client/LoginHelpers.h"

#include "client/CHelperSession.h"
#include "client/CWrapperPkcs11.h"
#include "client/CertificateLookup.h"
#include "client/ExternReport.h"
#include "client/TokenSlots.h"
#include "foundation/helper/CodePage.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"

#include <cstdlib>
#include <cstring>

CK_RV HelperPkcs11LoginText(CK_SESSION_HANDLE session, CK_USER_TYPE userType, const char* pin)
{
    // Only null takes this path; an empty text is converted and sent like any other.
    if (!pin)
        return WrapperPkcs11().C_Login(session, userType, nullptr, 0);
    char* utf8 = nullptr;
    AnsiToUtf8(pin, &utf8);
    if (!utf8)
        return CKR_HOST_MEMORY;
    // Counted in UTF-8 bytes, not characters: a four-character PIN with one umlaut is sent as five
    // bytes. The wipe below needs the same count.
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
    // The probing session is read-write, so the read-only user state cannot occur here.
    // LoggedInState accepts it too, because a caller's session may be read-only.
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

namespace
{

bool LoggedInState(CK_STATE state)
{
    return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS || state == CKS_RW_SO_FUNCTIONS;
}

} // namespace

CK_RV HelperPkcs11LoginSession(UiWindow parent, CK_SESSION_HANDLE session, CK_USER_TYPE userType,
                               const char* pin, const ShowDialogParams* params)
{
    // An empty text counts as no PIN and goes on to the state check.
    if (pin && *pin)
    {
        const CK_RV rv = HelperPkcs11LoginText(session, userType, pin);
        if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN)
            return CKR_OK;
        TraceWrite("HelperPkcs11 - Failed to login session");
        return rv;
    }
    CK_SESSION_INFO info{};
    const CK_RV rv = WrapperPkcs11().C_GetSessionInfo(session, &info);
    if (rv != CKR_OK)
    {
        TraceWrite("HelperPkcs11 - Failed to get session info");
        return rv;
    }
    if (LoggedInState(info.state))
    {
        // Without params the certificate is null, and the report then runs no command.
        HelperExternReport("Report PIN", info.slotID, params ? params->certificate : nullptr,
                           params ? params->certificateLength : 0);
        return CKR_OK;
    }
    // The logon gets a record of its own: it fills in the PIN, which is
    // wiped here once the token is logged in.
    ShowDialogParams record{};
    if (params)
    {
        record.action = params->action;
        record.certificate = params->certificate;
        record.certificateLength = params->certificateLength;
    }
    // Taken from the session, not from params, so the logon concerns the token this session
    // belongs to.
    record.slotId = info.slotID;
    const int result = HelperPinLogon(parent, &record);
    // Done before the result is checked, so a cancelled logon is wiped as well.
    SecureWipe(record.pin, sizeof record.pin);
    if (result != 1)
    {
        TraceWrite("HelperPkcs11 - Failed to login session");
        return CKR_CANCEL;
    }
    return CKR_OK;
}

CK_RV HelperPkcs11LoginSlotGroup(UiWindow parent, CK_SESSION_HANDLE session, CK_USER_TYPE userType,
                                 const char* pin, ShowDialogParams* params)
{
    if (!params)
        return CKR_ARGUMENTS_BAD;
    const CK_SLOT_ID slot = params->slotId;
    if (!pin)
    {
        // If the record names slot 2 and the base is 1, slotId goes from 2 to 1 and back to 2.
        const CK_SLOT_ID base = HelperSlotGroupBase(slot);
        if (base != slot)
        {
            params->slotId = base;
            CK_RV rv = CKR_OK;
            {
                CHelperSession first(base);
                rv = first.IsOpen()
                         ? HelperPkcs11LoginSession(parent, first.Handle(), userType, nullptr, params)
                         : first.OpenResult();
            }
            // Restored before rv is tested, so the caller gets its slot back on failure too.
            params->slotId = slot;
            if (rv != CKR_OK)
                return rv;
        }
    }
    // With a PIN the state is not probed: the login is tried, and an already logged-in token still
    // ends as CKR_OK.
    if (pin || !HelperPkcs11IsLoggedIn(slot))
        return HelperPkcs11LoginSession(parent, session, userType, pin, params);
    return CKR_OK;
}

CK_RV HelperPkcs11VerifyPin(CK_SLOT_ID slot, void*, const char* pin)
{
    // Null must stop here: strlen below cannot take it, and C_Login would read it as PIN entry on
    // the reader.
    if (!pin)
        return CKR_FUNCTION_FAILED;
    CHelperSession session(slot);
    if (!session.IsOpen())
        return session.OpenResult();
    // The bytes as given: no code page conversion.
    CK_UTF8CHAR_PTR bytes = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin));
    // A token that is logged in already answers CKR_USER_ALREADY_LOGGED_IN
    // whatever the PIN: that is handed back, since the PIN was not checked.
    return WrapperPkcs11().C_Login(session.Handle(), CKU_USER, bytes, std::strlen(pin));
}

CK_RV HelperPkcs11LogoutCertificateSlot(const uint8_t* certificate, uint64_t length)
{
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE handle = 0;
    CK_OBJECT_HANDLE object = 0;
    CK_OBJECT_HANDLE key = 0;
    // The token the signing path signs on, also where it holds no
    // public-key object of the certificate.
    if (!HelperPkcs11FindSignerSession(certificate, length, &slot, &handle, &object, &key))
        return CKR_FUNCTION_FAILED;
    CK_SESSION_INFO info{};
    CK_RV rv = WrapperPkcs11().C_GetSessionInfo(handle, &info);
    // C_Logout on a public session would return CKR_USER_NOT_LOGGED_IN; skipping it keeps rv at
    // CKR_OK.
    if (rv == CKR_OK && info.state != CKS_RO_PUBLIC_SESSION && info.state != CKS_RW_PUBLIC_SESSION)
        rv = WrapperPkcs11().C_Logout(handle);
    // The search left this session open for us, so it is closed on failure too; rv keeps the
    // earlier error.
    WrapperPkcs11().C_CloseSession(handle);
    return rv;
}
