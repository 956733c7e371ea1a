// The token of a reader slot: it works through the reader position's
// HandlerSC, which CryptoKi binds to it when the Supervisor inserts the slot,
// and keeps what the front end expects of every token (session counts,
// login expiry, PIN policy and history, the mechanism list).
//
// Results of the card that say the token is gone (CKR_TOKEN_NOT_PRESENT)
// reach the caller as CKR_SESSION_CLOSED, so that the sessions of a removed
// card end; the information, mechanism, presence and token set-up
// operations pass the handler's result on unchanged.  A card that went
// during an operation gives CKR_DEVICE_REMOVED, and the Supervisor is asked
// to report the removal at its next tick.
//
// Trace lines begin "TokenSC - ".
#pragma once

#include "pkcs11/tokens/CToken.h"

class HandlerSC;

class CTokenSC : public CToken
{
public:
    CTokenSC() = default;
    ~CTokenSC() override;

    CK_RV Reinitialize() override;
    // The feature bits of the slot's card profile; false without one.
    bool TestFeature(uint64_t featureMask) override;
    // The card's token information with this token's session counts; with
    // [Pkcs11] SinglePin the profile's " (PIN...)" label suffix is blanked.
    CK_RV GetTokenInfo(CK_TOKEN_INFO* info) override;
    CK_ULONG GetPinFlags() override;
    // What the card offers (less what the policy blocks), with the
    // hash-and-sign forms of its RSA and EC mechanisms, OAEP and PSS when it
    // offers raw RSA, and the digests and MACs run in software.
    CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
    // Hash-and-sign mechanisms answer with the card's limits of their base
    // mechanism, without the recover flags; the flags are those of the
    // mechanism's table row the card has.  A mechanism the list does not
    // hold is CKR_MECHANISM_INVALID.
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) override;
    // The card engines for the mechanisms whose key step runs on the card;
    // every other listed mechanism runs in the plain software engines.  A
    // mechanism the list does not hold gets no engine, so its operation is
    // refused at initialisation.
    CEngine* CreateEngine(CK_MECHANISM_TYPE type, Session* session) override;
    // The mechanism list holds the type.
    bool Lists(CK_MECHANISM_TYPE type);
    CK_RV InitToken(const CBuffer& soPin, const CBuffer& label) override;
    CK_RV ResetToken(const CBuffer& pin) override;
    // Asks the card also without detect when the Supervisor does not poll.
    bool IsTokenPresent(bool detect) override;
    bool IsLoggedIn(CK_USER_TYPE user, const CBuffer* pin) override;
    CK_RV DelayRelease(CK_ULONG seconds) override;
    CK_RV OpenSession(CK_FLAGS flags, CK_SESSION_HANDLE handle) override;
    CK_RV Login(CK_USER_TYPE user, const CBuffer& pin) override;
    CK_RV LoginChallengeResponse(CK_USER_TYPE user, const CBuffer& response) override;
    CK_RV Logout() override;
    CK_RV ExtractPin(CBuffer& pin) override;
    // Through the "SmartCard" PIN policy; a replaced user PIN goes into the
    // PIN history.
    CK_RV SetPin(CK_USER_TYPE user, const CBuffer& oldPin, const CBuffer& newPin) override;
    CK_RV UnlockPin(const CBuffer& puk, const CBuffer& newPin) override;
    // A certificate or key already on the token (same value or modulus,
    // class and id) is returned instead of being written again.
    CK_RV CreateObject(std::unique_ptr<MyObject> object, CK_OBJECT_HANDLE* handle) override;
    CK_RV DestroyObject(CK_OBJECT_HANDLE handle) override;
    CK_RV GetAttributeValue(CK_OBJECT_HANDLE handle, CAttributes& target, bool internal) override;
    CK_RV SetAttributeValue(CK_OBJECT_HANDLE handle, CAttributes& values) override;
    CK_RV FindObjects(CAttributes& pattern, CK_OBJECT_HANDLE* handles, CK_ULONG* count) override;
    // Mixes the seed into the module's generator and, where it takes one,
    // the card's; always 0.
    CK_RV SeedRandom(const CBuffer& seed) override;
    CK_RV GenerateRandom(CBuffer& out) override;

    using CToken::Decrypt;
    using CToken::Sign;
    CK_RV Sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& input,
               CBuffer& output) override;
    // The mechanism's parameter goes to the card's profile with the type.
    CK_RV Sign(CK_OBJECT_HANDLE key, const CK_MECHANISM& mechanism, const CBuffer& input,
               CBuffer& output) override;
    // The mechanism's parameter goes to the card with the type.
    CK_RV Decrypt(CK_OBJECT_HANDLE key, const CK_MECHANISM& mechanism, const CBuffer& input,
                  CBuffer& output) override;
    CK_RV DeriveKey(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& peerPoint,
                    CBuffer& output) override;
    CK_RV GenerateKeyPair(CK_MECHANISM_TYPE mechanism, CAttributes& publicPattern,
                          CAttributes& privatePattern, CK_OBJECT_HANDLE* publicKey,
                          CK_OBJECT_HANDLE* privateKey) override;

    // What the card profile offers for the mechanism, unchanged.
    CK_RV CardMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info);
    // 0xFFFFFFFF until the mechanism list was built, then whether the card
    // offers raw RSA.
    uint32_t RawRsa() const { return m_rawRsa; }

    void BindHandler(HandlerSC* handler) { m_handler = handler; }
    HandlerSC* GetHandler() const { return m_handler; }

private:
    // Owned by the Supervisor's reader position, not by the token.
    HandlerSC* m_handler = nullptr;
    uint32_t m_rawRsa = 0xFFFFFFFFu;
};
