// The token behind one PKCS#11 slot.  The front end holds one CToken per
// slot and calls it for everything about the token: token information, the
// mechanism table, session counts, login state, PINs and random numbers.
// Smart-card, soft and provider tokens derive from it and override what they
// do themselves; the base answers as a token without keys or PINs.
//
// Every operation that reads or changes the token information, the session
// counts, the mechanism table or the login expiry holds the token lock (a
// recursive CCritical), so derived tokens may call base operations while
// holding it.  No exception leaves an operation.
#pragma once

#include "foundation/util/CBuffer.h"
#include "foundation/util/CCritical.h"
#include "pkcs11/cards/CCache.h"
#include "pkcs11/objects/CStoreObject.h"
#include "pkcs11/types/Pkcs11.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

class CAttributes;
class CDerKeyPair;
class CEngine;
class Session;
class CConfig;

// A user type that stands for whichever user is logged in.
#define TOKEN_ANY_USER 0xFFFFFFFFUL

class CToken
{
public:
    CToken();
    virtual ~CToken();

    CToken(const CToken&) = delete;
    CToken& operator=(const CToken&) = delete;

    // ---- Life -------------------------------------------------------------

    // Binds the token to its slot and builds the mechanism table (the
    // engine families, reduced by the mechanism policy).  5 when already
    // loaded.
    virtual CK_RV Initialize(CK_SLOT_ID slotId);
    // Forgets the mechanism table; the token information, the slot id and
    // the session counts stay.  Always 0.
    virtual CK_RV Unload();
    // Unload, then Initialize with the same slot id.
    virtual CK_RV Reinitialize();
    virtual bool TestFeature(uint64_t featureMask);
    virtual CK_SLOT_ID GetSlotId();

    // ---- Information ----------------------------------------------------

    // Copies the whole token information record; always 0.
    virtual CK_RV GetTokenInfo(CK_TOKEN_INFO* info);
    // The PKCS#11 session state from the login state: 4 SO, 3 user, 2
    // public for read/write sessions; 1 user, 0 public for read-only ones.
    virtual CK_STATE GetSessionState(bool readWrite);
    // PIN status flags of the token (none for the base).
    virtual CK_ULONG GetPinFlags();
    // The mechanism types in table order: a null list gives the count; a
    // list shorter than the table gives CKR_BUFFER_TOO_SMALL with the full
    // count (the types that fitted are written).
    virtual CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count);
    // The table entry of a type; CKR_MECHANISM_INVALID when there is none.
    virtual CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info);
    // A new engine for the mechanism, owned by the caller, or null ("Token -
    // Mechanism %s not supported") for a mechanism without one.
    virtual CEngine* CreateEngine(CK_MECHANISM_TYPE type, Session* session);
    // True for tokens that apply RSA padding of the given kind themselves.
    virtual bool IsMinidriverToken(int paddingKind);
    // The value an engine hands to the token for its running operation.
    virtual void SetContext(void* value);
    // Takes the value back, only while it is still the token's: an engine
    // that ends after another one started must not take the other's.
    virtual void ClearContext(const void* value);
    virtual bool HasChanged();
    virtual bool IsWriteProtected();
    virtual bool IsLoginRequired();
    // detect: ask the card or file now instead of the last known state.
    virtual bool IsTokenPresent(bool detect);

    // ---- Token and PIN management -------------------------------------

    virtual CK_RV InitToken(const CBuffer& soPin, const CBuffer& label);
    virtual CK_RV ResetToken(const CBuffer& pin);
    // Keeps the card connection reserved for the given seconds; nothing
    // to keep for the base.
    virtual CK_RV DelayRelease(CK_ULONG seconds);
    // Sets the user PIN with an old PIN of ulMinPinLen "0" characters.
    virtual CK_RV SetDefaultPin(const CBuffer& newPin);
    // user TOKEN_ANY_USER: the PIN of whoever is logged in (or the first
    // user PIN).
    virtual CK_RV SetPin(CK_USER_TYPE user, const CBuffer& oldPin, const CBuffer& newPin);
    virtual CK_RV UnlockPin(const CBuffer& puk, const CBuffer& newPin);
    virtual CK_RV ExtractPin(CBuffer& pin);

    // ---- Sessions and login -------------------------------------------

    // Counts a new session; refuses read/write sessions on write-protected
    // tokens, read-only sessions while the SO is logged in, and sessions
    // beyond the maximum counts.
    virtual CK_RV OpenSession(CK_FLAGS flags, CK_SESSION_HANDLE handle);
    // Lowers the counts (never below 0); always 0.
    virtual CK_RV CloseSession(CK_FLAGS flags, CK_SESSION_HANDLE handle);
    // Zeroes both counts; always 0.
    virtual CK_RV CloseAllSessions();
    // user 0 SO, 1 user, 2 context specific, TOKEN_ANY_USER any; pin may be null.
    virtual bool IsLoggedIn(CK_USER_TYPE user, const CBuffer* pin);
    // False (after logging out) when a login expiry has passed; else true.
    virtual bool AutomaticLogout();
    virtual bool IsLogoutAfterSign();
    virtual CK_RV Login(CK_USER_TYPE user, const CBuffer& pin);
    virtual CK_RV LoginChallengeResponse(CK_USER_TYPE user, const CBuffer& response);
    virtual CK_RV Logout();
    // The login expires the given seconds from now; always 0.
    virtual CK_RV SetLoginTimeout(CK_ULONG seconds);

    // ---- Objects ----------------------------------------------------------

    // The token's objects live in its own object store (handles 65537 to
    // 65665, made by Initialize).  The base token has no objects to write:
    // CreateObject refuses as write-protected, DestroyObject and
    // SetAttributeValue as an invalid handle.  CreateObject takes an object
    // the session has already built and checked from the application's
    // template (MyObject::Validate); the token owns it from the call on,
    // also when it refuses it, and only adds its own rules.
    virtual CK_RV CreateObject(std::unique_ptr<MyObject> object, CK_OBJECT_HANDLE* handle);
    virtual CK_RV DestroyObject(CK_OBJECT_HANDLE handle);
    // Answers the template held in target (CAttributes::FillTemplate); with
    // all and an empty target every attribute is copied.
    virtual CK_RV GetAttributeValue(CK_OBJECT_HANDLE handle, CAttributes& target, bool all);
    virtual CK_RV SetAttributeValue(CK_OBJECT_HANDLE handle, CAttributes& values);
    // At most *count matching token objects (LoadObjects first); private
    // objects only while a user is logged in.
    virtual CK_RV FindObjects(CAttributes& pattern, CK_OBJECT_HANDLE* handles, CK_ULONG* count);
    // Brings the token's objects into the store; nothing to load for the base.
    virtual CK_RV LoadObjects();

    // ---- Random numbers -----------------------------------------------

    // Mixes the seed into the module's generator.
    virtual CK_RV SeedRandom(const CBuffer& seed);
    // count bytes of any value from the module's generator.
    virtual CK_RV SoftRandom(uint8_t* out, CK_ULONG count);
    // Sets the buffer's length to its capacity and fills it.
    virtual CK_RV GenerateRandom(CBuffer& out);

    // ---- Key operations that only cards and provider tokens run --------

    virtual CK_RV Decrypt(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& input,
                          CBuffer& output);
    virtual CK_RV Sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& input,
                       CBuffer& output);
    // The same with the mechanism's parameter (the IV of a CBC mechanism,
    // the CK_RSA_PKCS_OAEP_PARAMS or CK_RSA_PKCS_PSS_PARAMS of a card that
    // pads itself).  The base runs a mechanism without parameter through the
    // forms above and refuses one with a parameter, so that no token
    // silently drops an IV or padding parameter it cannot take.
    virtual CK_RV Decrypt(CK_OBJECT_HANDLE key, const CK_MECHANISM& mechanism, const CBuffer& input,
                          CBuffer& output);
    virtual CK_RV Sign(CK_OBJECT_HANDLE key, const CK_MECHANISM& mechanism, const CBuffer& input,
                       CBuffer& output);
    // Encryption with a secret key that stays in the token (the base has
    // none: CKR_FUNCTION_NOT_SUPPORTED).
    virtual CK_RV Encrypt(CK_OBJECT_HANDLE key, const CK_MECHANISM& mechanism, const CBuffer& input,
                          CBuffer& output);
    virtual CK_RV DeriveKey(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& peerPoint,
                            CBuffer& output);
    // Generates a key pair in the token's own key store: the token creates
    // both objects from the templates and returns their handles.
    virtual CK_RV GenerateKeyPair(CK_MECHANISM_TYPE mechanism, CAttributes& publicPattern,
                                  CAttributes& privatePattern, CK_OBJECT_HANDLE* publicKey,
                                  CK_OBJECT_HANDLE* privateKey);

    // ---- Mechanism table and policy -------------------------------------

    // False when the module's mechanism policy blocks the type.
    virtual bool IsMechanismAllowed(CK_MECHANISM_TYPE type);
    // Appends the type to the array when there is room, the policy allows
    // it and it is not yet there.
    virtual bool AddMechanismType(CK_MECHANISM_TYPE type, CK_MECHANISM_TYPE* types, CK_ULONG* count,
                                  CK_ULONG capacity);
    // Appends a table entry when the policy allows the type (and it is new).
    virtual bool AddMechanism(CK_MECHANISM_TYPE type, const CK_MECHANISM_INFO& info);
    virtual bool HasMechanismType(CK_MECHANISM_TYPE type, const CK_MECHANISM_TYPE* types, CK_ULONG count);
    // Removes, in place and keeping the order, every type the policy blocks.
    virtual void FilterMechanismTypes(CK_MECHANISM_TYPE* types, CK_ULONG* count);

    // ---- Configuration ----------------------------------------------------

    // Reads SingleSignOnEnable / SingleSignOnDisable of the section; when on,
    // the serial number becomes the token's single-sign-on identity.  True
    // when an identity is set.
    virtual bool SetSingleSignOn(const char* section, CConfig* config);
    // True for tokens whose model is listed in [SmartCard] AutoKeyId (cards
    // that assign CKA_ID themselves).
    virtual bool GetAutoKeyId();
    // Fills a key object's attributes from a decoded key pair: the key type
    // and its values (public: RSA modulus bits, modulus and exponent, or EC
    // parameters and point; private: RSA modulus, exponent and the private
    // parts longer than one byte, or EC parameters, value and point).
    // False when the key pair holds neither form or a value cannot be set.
    virtual bool SetKeyPairAttributes(const CDerKeyPair& keyPair, bool publicPart, CAttributes& set);
    // The other way: the DER key pair (CDerKeyPair::Encode) of an RSA key
    // object's modulus, public exponent and private parts, as a key store
    // takes it; false when the modulus or exponent is missing or the
    // encoding fails.  The caller wipes the bytes.
    static bool EncodeRsaKeyObject(const CAttributes& object, std::vector<uint8_t>& encoded);

    // Soft-token registration of the local configuration, for the
    // "NewSoftToken" and "DeleteSoftToken" requests of C_Reinitialize: the
    // name is completed to soft-token folder + name + extension.  0, or
    // CKR_FUNCTION_FAILED (already registered, not registered, no
    // configuration, a path that does not fit).
    static CK_RV AddSoftToken(const char* name);
    static CK_RV DeleteSoftToken(const char* name);

    // ---- PIN policy and history --------------------------------------------

    // Checks a new PIN against the PIN rules of the configuration section
    // (PinMinLen, PinMaxLen, PinType, PinPolicy) and, unless skipHistory,
    // against the PIN history (PinHistory earlier PINs); only when all pass
    // are the history length and PinExpire (slot ids of 100 and above) kept.
    // 0 without a global configuration.  oldPin may be null.
    virtual CK_RV LoadPinPolicy(const char* section, const CBuffer& newPin, const CBuffer* oldPin,
                                bool skipHistory);
    // CKR_PIN_INVALID when the new PIN equals the old one or, ignoring ASCII
    // letter case, one of the recorded earlier PINs.  The history is kept
    // only for the first slot of a reader and for slot ids of 97 and above;
    // elsewhere this and the two below do nothing.  Reading the history
    // needs a user login: a token not logged in logs in with the old PIN
    // for the check and out again.
    virtual CK_RV CheckPinHistory(const CBuffer& newPin, CK_ULONG length, const CBuffer* oldPin);
    // Records the replaced PIN (keeping the last history-length entries) and,
    // with PinExpire on, the time of the change; logs in with loginPin when
    // needed.
    virtual void UpdatePinHistory(const CBuffer& replacedPin, const CBuffer& loginPin);
    // After an unblock: forgets the history and, with PinExpire on, records
    // the time of the change.
    virtual void ResetPinHistory(const CBuffer& loginPin);

    // ---- Single sign-on values ------------------------------------------------

    // Stores the value (null: removes it) in the card-data cache service
    // under the single-sign-on identity; false without an identity or on
    // failure.
    virtual bool SaveServiceValue(const CBuffer* value);
    // Reads back at most 64 bytes.
    virtual bool LoadServiceValue(CBuffer& out);

    CK_ULONG PinHistoryLength() const { return m_pinHistory; }
    uint64_t PinExpireSetting() const { return m_pinExpire; }

    // The single-sign-on identity (empty when off).
    const CBuffer& SingleSignOnIdentity() const { return m_ssoIdentity; }
    CCritical& TokenLock() { return m_lock; }
    CStoreObject& ObjectStore() { return m_objects; }

protected:
    struct MechanismEntry
    {
        CK_MECHANISM_TYPE type;
        CK_MECHANISM_INFO info;
    };

    // The listed rows of the module's mechanism table, in table order.
    void AddEngineMechanisms();
    // Sets a blank-padded text field of the token information.
    static void SetPaddedText(CK_UTF8CHAR* field, size_t size, const char* text);
    // The token lock must be held.
    const MechanismEntry* FindMechanism(CK_MECHANISM_TYPE type) const;

    uint8_t m_loaded = 0;
    CK_TOKEN_INFO m_info;
    CK_SLOT_ID m_slotId = 0;
    std::vector<MechanismEntry> m_mechanisms;
    CCritical m_lock;
    CK_USER_TYPE m_lastLoginUser = TOKEN_ANY_USER;
    // Seconds since 1970 after which the login expires; 0 = never.
    int64_t m_loginExpiry = 0;
    // Earlier PINs that may not be reused (0: no history) and the PIN expiry
    // setting (0: none), both from the last successful LoadPinPolicy.
    CK_ULONG m_pinHistory = 0;
    uint64_t m_pinExpire = 0;
    // The card-data cache of the single-sign-on values, made at their first
    // use (under the token lock): most tokens never need it, and a cache
    // reads the configuration when it is made.
    std::unique_ptr<CCache> m_cache;
    CBuffer m_ssoIdentity;
    void* m_context = nullptr;
    CStoreObject m_objects{2};
};
