// The token of a soft-token file and, without a file, the in-memory session
// token.  The session token needs no login to be used: it gives
// applications a token that is always present, on which the software
// engines run.  A user PIN is set by the first login (the PIN given there)
// and from then on checked at every login; private objects exist only while
// the user is logged in.  The PIN itself is never kept: only a salted
// verifier of it.  The session token never touches a file; its objects live
// until the module is finalised.
#pragma once

#include "pkcs11/tokens/CToken.h"

class CTokenVSC : public CToken
{
public:
    // Most objects a token holds.
    static constexpr CK_ULONG kMaxObjects = 128;

    CTokenVSC() = default;
    // Wipes the PIN verifier.
    ~CTokenVSC() override;

    // Binds the token to its slot: without a path (null or the session
    // token) an in-memory token; with a path the token of that file.
    virtual CK_RV Open(CK_SLOT_ID slotId, const char* path);
    // The token's file path; empty for the session token.
    virtual const char* GetFileName();

    bool IsTokenPresent(bool detect) override;
    // The session token keeps its objects and its PIN: nothing to re-read.
    CK_RV Reinitialize() override;

    // CKU_USER (or any user) only; an expired login reads as logged out.
    bool IsLoggedIn(CK_USER_TYPE user, const CBuffer* pin) override;
    // CKU_USER only ("TokenVSC - User type not supported (%u)"); the first
    // login sets the user PIN, later ones give CKR_PIN_INCORRECT for a wrong
    // one.
    CK_RV Login(CK_USER_TYPE user, const CBuffer& pin) override;
    // Drops the private objects.
    CK_RV Logout() override;
    // Changes the user PIN; the old PIN must match once a PIN is set.
    CK_RV SetPin(CK_USER_TYPE user, const CBuffer& oldPin, const CBuffer& newPin) override;

    // At most kMaxObjects objects; a key's CKA_ID must not be used by
    // another key of its class.
    CK_RV CreateObject(std::unique_ptr<MyObject> object, CK_OBJECT_HANDLE* handle) override;
    CK_RV DestroyObject(CK_OBJECT_HANDLE handle) override;
    // Only objects whose CKA_MODIFIABLE is true change; read-only
    // attributes are refused.
    CK_RV SetAttributeValue(CK_OBJECT_HANDLE handle, CAttributes& values) override;

protected:
    // Token information of the session token.
    void BuildSessionTokenInfo();
    // CKR_ATTRIBUTE_VALUE_INVALID when a key of the class other than the
    // object except (0 = none) has the CKA_ID value; other classes pass.
    CK_RV IsIdInUse(CK_OBJECT_CLASS objectClass, const void* id, CK_ULONG length, CK_OBJECT_HANDLE except);
    // The verifier of a PIN under the stored salt.
    bool DerivePinVerifier(const CBuffer& pin, uint8_t* verifier);
    // Compares the PIN's verifier with the stored one in constant time into
    // *matches; false when no verifier can be derived.
    bool CheckPin(const CBuffer& pin, bool* matches);
    // Makes the PIN the user PIN under a new salt.
    CK_RV StorePin(const CBuffer& pin);

    static constexpr size_t kPinSaltSize = 16;
    static constexpr size_t kPinVerifierSize = 32;

    char m_path[260] = {};
    uint8_t m_loggedIn = 0;
    // A user PIN is set: salt and verifier are valid.
    uint8_t m_pinSet = 0;
    uint8_t m_pinSalt[kPinSaltSize] = {};
    uint8_t m_pinVerifier[kPinVerifierSize] = {};
    // Wrong PINs since the last good one (this process only).
    CK_ULONG m_wrongPins = 0;
};
