// The session-bound vendor exports for PIN unblocking and card challenges:
// C_UnlockPIN (and C_UnblockPIN, its twin with the pairs exchanged) and
// C_GenerateChallenge.  C_SetPINEx lives beside C_SetPIN.
#include "foundation/trace/Trace.h"
#include "foundation/util/CBuffer.h"
#include "foundation/util/CriticalHold.h"
#include "pkcs11/frontend/PinCopy.h"
#include "pkcs11/frontend/Pkcs11Frame.h"
#include "pkcs11/frontend/Session.h"
#include "pkcs11/tokens/CToken.h"
#include "pkcs11/types/Pkcs11Vendor.h"

#include <cstring>

namespace
{

CK_RV UnlockPin(CK_SESSION_HANDLE handle, CK_UTF8CHAR_PTR puk, CK_ULONG pukLength, CK_UTF8CHAR_PTR newPin,
                CK_ULONG newLength)
{
    if ((!puk && pukLength) || (!newPin && newLength))
        return CKR_ARGUMENTS_BAD;
    Pkcs11SessionHold session(handle);
    if (!session.Get())
        return session.Result();
    CBuffer pinBuffer;
    CBuffer pukBuffer;
    if (Pkcs11CopyPin(pinBuffer, newPin, newLength, "Pkcs11 - Failed to init pin buffer") != CKR_OK ||
        Pkcs11CopyPin(pukBuffer, puk, pukLength, "Pkcs11 - Failed to init puk buffer") != CKR_OK)
        return CKR_HOST_MEMORY;
    // No login and no read/write session is needed: the PUK is the
    // authority here, and the token checks it.
    CriticalHold hold(session->SessionLock());
    CToken* token = session->PresentToken();
    if (!token)
        return CKR_SESSION_CLOSED;
    const CK_RV rv = token->UnlockPin(pukBuffer, pinBuffer);
    if (rv != CKR_OK)
        TraceWrite("Session - Unlock pin on token failed");
    return rv;
}

CK_RV GenerateChallenge(CK_SESSION_HANDLE handle, CK_BYTE_PTR challenge, CK_ULONG_PTR length)
{
    if (!length || (!challenge && *length))
        return CKR_ARGUMENTS_BAD;
    Pkcs11SessionHold session(handle);
    if (!session.Get())
        return session.Result();
    // The challenge comes from the token only (for cards: from the card),
    // never from the module's own generator, and RandomDisabled does not
    // apply to it.
    CBuffer bytes;
    if (bytes.Reserve(*length) != CKR_OK || bytes.Resize(*length) != CKR_OK)
        return CKR_HOST_MEMORY;
    const CK_RV rv = session->GenerateRandom(bytes);
    if (rv != CKR_OK)
    {
        TraceWrite("Pkcs11 - Failed to get challenge data");
        return rv;
    }
    if (bytes.length > *length)
    {
        // A token that answered more than was asked for gives no challenge
        // at all rather than a cut one.
        TraceWrite("Pkcs11 - Failed to get challenge data");
        return CKR_FUNCTION_FAILED;
    }
    if (bytes.length)
        std::memcpy(challenge, bytes.data, bytes.length);
    *length = bytes.length;
    return CKR_OK;
}

} // namespace

extern "C" UVN_EXPORT CK_RV C_UnlockPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPuk, CK_ULONG ulPukLen,
                                        CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewPinLen)
{
    return Pkcs11Frame("C_UnlockPIN", Pkcs11Row::UnlockPIN, kFrameDefault,
                       [&] { return UnlockPin(hSession, pPuk, ulPukLen, pNewPin, ulNewPinLen); });
}

// C_UnlockPIN with the two PIN pairs in the other order; no trace of its own.
extern "C" UVN_EXPORT CK_RV C_UnblockPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pNewPin,
                                         CK_ULONG ulNewPinLen, CK_UTF8CHAR_PTR pPuk, CK_ULONG ulPukLen)
{
    return C_UnlockPIN(hSession, pPuk, ulPukLen, pNewPin, ulNewPinLen);
}

extern "C" UVN_EXPORT CK_RV C_GenerateChallenge(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pChallenge,
                                                CK_ULONG_PTR pulChallengeLen)
{
    return Pkcs11Frame("C_GenerateChallenge", Pkcs11Row::GenerateChallenge, kFrameDefault,
                       [&] { return GenerateChallenge(hSession, pChallenge, pulChallengeLen); });
}
