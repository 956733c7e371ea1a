// The smart-card handler of one reader position.  It owns the position's
// reader, the driver of the card in it, up to three card profiles (the
// card's applications), a card-data cache and one PIN cache entry per slot,
// and its lock serialises all card work of the position.
//
// Position p (0 to 31) serves the slot ids 3p+1, 3p+2 and 3p+3.  Each
// profile contributes one slot per user PIN (CProfile::GetPinCount), in
// profile order.  Per-slot arrays are indexed by slot id mod 3: the first
// slot of a position uses index 1, the second 2, the third 0.
//
// Every public operation takes the slot id first.  Those that do card work
// take the position lock (the Supervisor's) and then the handler lock,
// detect the card when none is known, and run inside one exception guard:
// an exception gives CKR_GENERAL_ERROR, forgets card and profiles (the
// next call detects them again) and starts an error report at most every
// 600 seconds per reader.
//
// The user PIN of a position's first slot is shared with the user's other
// processes through the card-data cache service (key CACHE_SERVICE_PIN
// under the card's cache id), so a login made in one process is taken over
// by the others.  PINs never reach a trace line; every copy is wiped.
//
// Sources: HandlerSC.cpp (state, locking, detection, slot mapping,
// information, change tracking, exception guard), HandlerSCPin.cpp (PIN
// cache, login, PIN change and unblock, token initialisation and reset),
// HandlerSCObjects.cpp (card objects loaded into the profile's store),
// HandlerSCChange.cpp (object creation, changes, key operations).
//
// Trace lines begin "HandlerSC - ".
#pragma once

#include "foundation/util/CBuffer.h"
#include "foundation/util/CCritical.h"
#include "pkcs11/cards/CCache.h"
#include "pkcs11/cards/CardRecords.h"
#include "pkcs11/types/Pkcs11.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class CAttributes;
class CCard;
class CProfile;
class MyObject;
struct ProfileBytes;
class CReader;
class CStoreObject;
struct ProfileDetection;

// The values the handlers take from the Supervisor's settings; the
// Supervisor fills them at its initialisation, the handlers read them at
// every use.
struct HandlerSettings
{
    // [SmartCardReader] KeepPinCache: milliseconds in which a PIN shared
    // for a card survives a logout or card removal and is taken again when
    // the same card returns; 0 erases it at once.
    std::atomic<uint64_t> keepPinCache{0};
    // The Supervisor runs in the external card-cache update mode: the
    // update counter of the card is left to someone else.
    std::atomic<bool> externCacheUpdate{false};
    // [SmartCard] ValidateUpdateCounter.
    std::atomic<bool> validateUpdateCounter{false};
    // [SmartCard] AutoUpdateKeyId: a new CKA_ID is also written to the card
    // objects that shared the old one.
    std::atomic<bool> autoUpdateKeyId{false};

    // [SmartCard] DefaultProfile (at most 31 characters are kept).
    void SetDefaultProfile(const char* name);
    std::string DefaultProfile() const;

private:
    mutable std::mutex m_lock;
    std::string m_defaultProfile;
};

// The one instance of the process, and back to the defaults above.
HandlerSettings& HandlerGlobalSettings();
void HandlerResetSettings();

// Starts the error report of a caught exception (slot, result, information,
// extra arguments); HelperStartReport unless replaced.  Null restores it.
typedef bool (*HandlerReportStarter)(CK_SLOT_ID slotId, CK_RV result, const char* info, const char* extra);
void HandlerSetReportStarter(HandlerReportStarter starter);

// Makes the profile of an application index (CreateProfile unless
// replaced for the process or per handler).
typedef CProfile* (*HandlerProfileMaker)(CCard* card, CCache* cache, uint64_t index, ProfileDetection& run);
// The maker of every handler that has none of its own (null: CreateProfile),
// so that tests give the handlers the Supervisor makes their profiles.
void HandlerSetProfileMaker(HandlerProfileMaker maker);

// Login types of a PIN cache entry besides the user PIN types 1, 2, 4, 8.
#define HANDLER_LOGIN_NONE 0x00u
#define HANDLER_LOGIN_CONTEXT 0x40u
#define HANDLER_LOGIN_SO 0x80u

// Stands for whichever user type is logged in.
#define HANDLER_USER_ANY 0xFFFFFFFFul

// Vendor attributes of card objects.
#define HANDLER_ATTR_PATH 0xFFFF0001ul
#define HANDLER_ATTR_KEY_REFERENCE 0xFFFF0002ul
#define HANDLER_ATTR_FLAGS 0xFFFF0003ul
#define HANDLER_ATTR_HOME_SLOT 0xFFFF0008ul
// Data objects: the profile's type code.
#define HANDLER_ATTR_DATA_TYPE 0x80000001ul

// The object flags word of card objects.
#define HANDLER_FLAG_PIN_MASK 0xFFull
#define HANDLER_FLAG_HOME_PIN 0xFF00ull
#define HANDLER_FLAG_PRIVATE 0x10000ull
#define HANDLER_FLAG_MODIFIABLE 0x20000ull
#define HANDLER_FLAG_CARD_KEY 0x40000ull
#define HANDLER_FLAG_TRUSTED 0x80000ull
#define HANDLER_FLAG_SENSITIVE 0x100000ull
#define HANDLER_FLAG_EXTRACTABLE 0x200000ull
#define HANDLER_FLAG_ALWAYS_SENSITIVE 0x400000ull
#define HANDLER_FLAG_NEVER_EXTRACTABLE 0x800000ull
#define HANDLER_FLAG_LOCAL 0x1000000ull
#define HANDLER_FLAG_ALWAYS_AUTHENTICATE 0x2000000ull
#define HANDLER_FLAG_CRYPT 0x4000000ull
#define HANDLER_FLAG_SIGN 0x8000000ull
#define HANDLER_FLAG_SIGN_RECOVER 0x10000000ull
#define HANDLER_FLAG_WRAP 0x20000000ull
#define HANDLER_FLAG_DERIVE 0x40000000ull
#define HANDLER_FLAG_NON_REPUDIATION 0x80000000ull
#define HANDLER_FLAG_USAGE 0xFC000000ull
// Data objects: how the value is read.
#define HANDLER_FLAG_VALUE_FROM_CARD 0x100000ull
#define HANDLER_FLAG_VALUE_BY_PROFILE 0x200000ull
#define HANDLER_FLAG_VALUE_TEXT 0x400000ull

// Sets CKA_EC_POINT to OCTET STRING { 04 || X || Y } (n bytes per
// coordinate); false when n is out of range or the set is full.
bool HandlerEncodeEcPoint(const uint8_t* x, const uint8_t* y, uint64_t n, CAttributes& set);

// Unlock modes.
#define HANDLER_UNLOCK_PLAIN 0
#define HANDLER_UNLOCK_LOGIN 1
#define HANDLER_UNLOCK_LOGOUT 2

// The verified PINs of one slot; the buffers wipe what they held.
struct PinCacheEntry
{
    CBuffer userPin;
    CBuffer soPin;
    CBuffer contextPin;
    // HANDLER_LOGIN_*, or the user PIN type (1, 2, 4, 8) that is logged in.
    uint8_t loginType = HANDLER_LOGIN_NONE;

    void Clear()
    {
        userPin.Free();
        soPin.Free();
        contextPin.Free();
        loginType = HANDLER_LOGIN_NONE;
    }
};

class HandlerSC
{
public:
    HandlerSC();
    virtual ~HandlerSC();
    HandlerSC(const HandlerSC&) = delete;
    HandlerSC& operator=(const HandlerSC&) = delete;

    // ---- Lifecycle and locking ---------------------------------------------

    // Takes the reader (owned from now on) and the position lock (not
    // owned; null: none) and initialises the reader; CKR_DEVICE_ERROR when
    // there is none or it fails.  A reader on an external PC/SC connection
    // has its card detected at once.
    CK_RV Attach(CReader* reader, CCritical* positionLock);
    // The position lock, then the handler lock.  True when it marked the
    // reader held by the handler (not while a login keeps it locked).
    bool Lock();
    // HANDLER_UNLOCK_*: ends the card session unless a login keeps it, then
    // releases both locks.
    void Unlock(int mode);
    void ReleaseProfiles();
    void ResetLoadState();
    // Marks every slot's private objects as not loaded (after a logout
    // dropped them), so the next find or login lists them again.
    void ForgetPrivateLoads();

    // ---- Card presence -------------------------------------------------------

    // Whether the reader's card presence differs from the stored one.
    bool HasCardChanged(CK_SLOT_ID slotId, bool storedPresence);
    // The slot's present flag; with check it is first evaluated again.
    bool OnCardEvent(CK_SLOT_ID slotId, bool check);
    // Identifies the card and builds the profiles; keep leaves the card
    // driver and the PIN cache.  0 when a card is known afterwards, else
    // CKR_TOKEN_NOT_PRESENT.  Callers hold the handler lock.
    CK_RV DetectCard(bool keep);
    CK_RV Reinitialize(CK_SLOT_ID slotId);
    CK_RV DelayRelease(uint64_t seconds);

    // ---- Slot mapping ----------------------------------------------------------

    // The profile serving the slot (pointed at its application), with its
    // object store when asked; null when none serves it.
    CProfile* ProfileOfSlot(CK_SLOT_ID slotId, CStoreObject** store = nullptr);
    // CProfile::TestFeature of the profile serving the slot; false when
    // none does.  Takes only the handler lock (the profiles change under
    // it), not the position lock, so it never waits for another reader.
    bool TestFeature(CK_SLOT_ID slotId, uint64_t featureMask);
    // The slot's PIN type within its profile (1, 2, 4); with useLogin
    // 0x80 while the security officer is logged in; 0 when no profile
    // serves the slot.
    uint8_t PinTypeOfSlot(CK_SLOT_ID slotId, bool useLogin);
    // The slot of a profile's PIN (PIN type 1, 2, 4, 8) in the position of
    // the slot id; 0 for PIN type 0.
    CK_SLOT_ID SlotOfObject(CK_SLOT_ID slotId, CProfile* profile, uint8_t pinType);

    // ---- Slot and token information ------------------------------------------

    // The reader's name (cut and given the position's two digits when it is
    // longer than 64 characters), manufacturer and flags.  Virtual so that
    // the front end's tests describe slots without a reader.
    virtual CK_RV GetSlotInfo(CK_SLOT_ID slotId, CK_SLOT_INFO* info);
    CK_RV GetTokenInfo(CK_SLOT_ID slotId, bool refresh, CK_TOKEN_INFO* info);
    CK_RV GetCacheId(CK_SLOT_ID slotId, CBuffer* out);
    CK_RV GetMechanismList(CK_SLOT_ID slotId, CK_MECHANISM_TYPE* list, CK_ULONG* count);
    CK_RV GetMechanismInfo(CK_SLOT_ID slotId, CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info);

    // ---- Change tracking -------------------------------------------------------

    // The slot's objects are read again at their next use.
    void SetExternUpdated(CK_SLOT_ID slotId);
    // True when someone else changed the card (then SetExternUpdated).
    bool CheckExternalUpdate(CK_SLOT_ID slotId);
    // Counts a change of the card made here.
    void MarkCardUpdated(CK_SLOT_ID slotId, PinRecord* pin);

    // ---- PIN cache and login (HandlerSCPin.cpp) ------------------------------

    // The PIN type byte of a PIN record for a user type (HANDLER_USER_ANY is
    // replaced by the logged-in one).
    uint8_t ResolveUserType(CK_SLOT_ID slotId, CK_USER_TYPE* userType);
    // The slot's logged-in PIN as a record (pinType 0 when none).
    CK_RV GetPinRecord(CK_SLOT_ID slotId, PinRecord* record);
    // True when the slot is logged in with the user type; a PIN given that
    // differs from the cached one logs the slot out.  Takes only the
    // handler lock.
    bool CheckLogin(CK_SLOT_ID slotId, CK_USER_TYPE userType, const uint8_t* pin = nullptr,
                    uint64_t pinLength = 0);
    // Stores a verified PIN (at most 64 bytes are kept).  6 for an unknown
    // user type.
    CK_RV SetCachedPin(CK_SLOT_ID slotId, CK_USER_TYPE userType, const uint8_t* pin, uint64_t pinLength);
    // No lock: the cached PIN of the user type (0, 1, 2).
    CK_RV GetCachedPin(CK_SLOT_ID slotId, CK_USER_TYPE userType, CBuffer* out);
    // Forgets the slot's login (all: every slot's) without touching the
    // card.  No lock of its own.
    void ClearLogin(CK_SLOT_ID slotId, bool all);
    CK_RV Login(CK_SLOT_ID slotId, CK_USER_TYPE userType, const uint8_t* pin, uint64_t pinLength);
    CK_RV LoginChallengeResponse(CK_SLOT_ID slotId, CK_USER_TYPE userType, const uint8_t* response,
                                 uint64_t responseLength);
    CK_RV Logout(CK_SLOT_ID slotId);
    CK_RV SetPin(CK_SLOT_ID slotId, CK_USER_TYPE userType, const uint8_t* oldPin, uint64_t oldLength,
                 const uint8_t* newPin, uint64_t newLength);
    CK_RV UnlockPin(CK_SLOT_ID slotId, const uint8_t* puk, uint64_t pukLength, const uint8_t* newPin,
                    uint64_t newLength);
    CK_RV InitToken(CK_SLOT_ID slotId, const uint8_t* soPin, uint64_t soLength, const uint8_t* label,
                    uint64_t labelLength);
    CK_RV ResetToken(CK_SLOT_ID slotId, const uint8_t* pin, uint64_t pinLength);
    uint64_t GetPinFlags(CK_SLOT_ID slotId);
    // A wrong or blocked PIN logs the slot out; the PIN status is read
    // again.
    void AfterPinOperation(CK_SLOT_ID slotId, CProfile* profile, CK_RV result);
    // The hand-over of the shared PIN at a logout (store) and when the card
    // returns.
    void RestoreCachedPin(CK_SLOT_ID slotId, bool store);
    // Before a card change: the application selected and every user PIN the
    // profile may need verified again.
    CProfile* PrepareProfile(CK_SLOT_ID slotId);

    // ---- Card objects (HandlerSCObjects.cpp, HandlerSCChange.cpp) -------------
    //
    // Card objects carry the vendor attributes HANDLER_ATTR_* below; the
    // object flags word (HANDLER_FLAG_*) says who owns an object and how
    // its values are read.  CKA_EC_POINT is the DER OCTET STRING of
    // 04 || X || Y, as everywhere else in the module.

    // C_CreateObject on the card: data objects, X.509 certificates, RSA and
    // EC public and private keys.  A template with HANDLER_ATTR_PATH (and
    // HANDLER_ATTR_KEY_REFERENCE) suggests the card location.
    CK_RV CreateObject(CK_SLOT_ID slotId, CAttributes& pattern, CK_OBJECT_HANDLE* handle);
    CK_RV DestroyObject(CK_SLOT_ID slotId, CK_OBJECT_HANDLE handle);
    // internal: the token's own read, without the access check.
    CK_RV GetAttributeValue(CK_SLOT_ID slotId, CK_OBJECT_HANDLE handle, CAttributes& target, bool internal);
    // CKA_LABEL, CKA_VALUE and CKA_ID.
    CK_RV SetAttributeValue(CK_SLOT_ID slotId, CK_OBJECT_HANDLE handle, CAttributes& values);
    // Loads what the search's class needs, then at most *count handles.
    CK_RV FindObjects(CK_SLOT_ID slotId, CAttributes& pattern, CK_OBJECT_HANDLE* handles, CK_ULONG* count);
    // The key operations of card keys; output's capacity is the room, its
    // length the bytes written.
    CK_RV Sign(CK_SLOT_ID slotId, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key, const CBuffer& input,
               CBuffer& output, const CBuffer* parameter = nullptr);
    CK_RV Decrypt(CK_SLOT_ID slotId, CK_MECHANISM_TYPE mechanism, const CBuffer& parameter,
                  CK_OBJECT_HANDLE key, const CBuffer& input, CBuffer& output);
    CK_RV Encrypt(CK_SLOT_ID slotId, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key, const CBuffer& input,
                  CBuffer& output);
    // parameter: the peer's public point (ECDH).
    CK_RV DeriveKey(CK_SLOT_ID slotId, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key,
                    const CBuffer& parameter, CBuffer& output);
    CK_RV GenerateKeyPair(CK_SLOT_ID slotId, CK_MECHANISM_TYPE mechanism, CAttributes& publicPattern,
                          CAttributes& privatePattern, CK_OBJECT_HANDLE* publicHandle,
                          CK_OBJECT_HANDLE* privateHandle);
    CK_RV SeedRandom(CK_SLOT_ID slotId, const CBuffer& seed);
    // Fills output up to its capacity; its length is the bytes returned.
    CK_RV GenerateRandom(CK_SLOT_ID slotId, CBuffer& output);
    // The object takes the new CKA_ID, and so do (at most 10) objects with
    // its old id, on the card too with [SmartCard] AutoUpdateKeyId.
    CK_RV PropagateId(CK_SLOT_ID slotId, CProfile* profile, CStoreObject* store, PinRecord* pin,
                      MyObject* object, const ProfileBytes& newId);

    // Loads the slot's card objects readable with the PIN record (null or
    // type 0: the public ones) that are not loaded yet.  selector: 0 data
    // objects, 1 certificates, 2 or 3 certificates and keys, 4 secret keys,
    // anything else everything.  Callers hold the handler lock.
    void LoadObjects(CK_SLOT_ID slotId, CProfile* profile, PinRecord* pin, uint64_t selector = 0xFFFFFFFFu);
    // Whether the store holds the card object (kind = CKO_ class).
    bool IsObjectLoaded(CStoreObject* store, uint64_t kind, const ProfileBytes& id, const CardPath& path,
                        uint64_t flags);
    // The builders: one MyObject from what a profile enumerator gave.
    CK_RV AddDataObject(CK_SLOT_ID slotId, CProfile* profile, CStoreObject* store, uint64_t typeCode,
                        CardPath* path, const ProfileBytes& label, const ProfileBytes& application,
                        const ProfileBytes& objectId, uint64_t flags, PinRecord* pin,
                        CK_OBJECT_HANDLE* handle = nullptr);
    CK_RV AddCertificateObject(CK_SLOT_ID slotId, CProfile* profile, CStoreObject* store, uint64_t typeCode,
                               CardPath* path, const ProfileBytes& id, const ProfileBytes& label,
                               uint64_t flags, PinRecord* pin, CK_OBJECT_HANDLE* handle = nullptr);
    // typeCode 0xFFFFFFFF: the key type of the decoded key.
    CK_RV AddPublicKeyObject(CK_SLOT_ID slotId, CProfile* profile, CStoreObject* store, uint64_t typeCode,
                             CardPath* path, const ProfileBytes& id, const ProfileBytes& label,
                             uint64_t flags, PinRecord* pin, CK_OBJECT_HANDLE* handle = nullptr);
    CK_RV AddPrivateKeyObject(CK_SLOT_ID slotId, CProfile* profile, CStoreObject* store, uint64_t typeCode,
                              CardPath* path, const ProfileBytes& id, const ProfileBytes& label,
                              uint64_t flags, PinRecord* pin, CK_OBJECT_HANDLE* handle = nullptr);
    CK_RV AddSecretKeyObject(CK_SLOT_ID slotId, CProfile* profile, CStoreObject* store, uint64_t typeCode,
                             CardPath* path, const ProfileBytes& id, const ProfileBytes& label,
                             uint64_t flags, PinRecord* pin, CK_OBJECT_HANDLE* handle = nullptr);

    // ---- State the Supervisor and the tests read -----------------------------

    CReader* Reader() const { return m_reader; }
    CCard* Card() const { return m_card; }
    CProfile* Profile(int index) const { return index >= 0 && index < 3 ? m_profiles[index] : nullptr; }
    uint8_t LoginType(CK_SLOT_ID slotId) const { return m_pinCache[slotId % 3].loginType; }
    bool IsPresent(CK_SLOT_ID slotId) const { return m_present[slotId % 3] != 0; }
    bool IsKeptLocked() const { return m_keepLocked != 0; }
    // Replaces the profile maker of this handler (null: CreateProfile).
    void SetProfileMaker(HandlerProfileMaker maker) { m_profileMaker = maker; }
    // Replaces the millisecond clock of the shared-PIN window (null: the
    // steady clock).
    void SetClockForTests(uint64_t (*clock)()) { m_clock = clock; }

    // Set after construction; the Supervisor clears it for readers found by
    // name.  Reported in the slot flags.
    uint8_t external = 1;
    // PIN-type bits of slots whose objects were changed here, consumed by
    // the Supervisor.
    uint8_t changedMask = 0;

private:
    // The body of an operation under the exception guard.
    template <typename Body> CK_RV Guarded(Body body);
    // The frame of an operation on the slot's profile: Lock, then under the
    // exception guard Begin and body(profile), missing when no profile
    // serves the slot; Unlock(unlockMode) at the end.
    template <typename Body> CK_RV WithProfile(CK_SLOT_ID slotId, int unlockMode, CK_RV missing, Body body);
    // The same with the profile's object store: body(profile, store);
    // missing also when the profile has no store.
    template <typename Body> CK_RV WithStore(CK_SLOT_ID slotId, int unlockMode, CK_RV missing, Body body);
    // Lock, detection when no card is known (its failure ends the call),
    // the serving profile.  The caller unlocks.
    CK_RV Begin(CK_SLOT_ID slotId, CProfile** profile);
    // After a failed operation on a card that was known: when the failure
    // says the card is gone (CKR_DEVICE_REMOVED) or the reader no longer
    // has it, CKR_DEVICE_REMOVED, and the card is forgotten when the
    // outermost lock is released; otherwise rv.
    CK_RV CheckCardLost(CK_SLOT_ID slotId, CK_RV rv);
    // The card went during an operation: card, profiles and logins are
    // forgotten and every slot counts as empty at once, before a detection
    // reports the removal.  Callers hold the handler lock.
    void ForgetLostCard(CK_SLOT_ID slotId);
    // Card, profiles, logins, PIN caches and presence of a card that went,
    // whether a detection or an operation found it gone.  Callers hold the
    // handler lock.
    void ForgetRemovedCard(CK_SLOT_ID slotId);
    // What the exception guard does after a catch.
    void OnException();
    void ReportException(CReader* reader);
    void ForgetCard();
    CProfile* MakeFallbackProfile();
    CCache* Cache();
    uint64_t NowMilliseconds() const;
    uint64_t TotalPinCount() const;
    void EraseSharedPin(CK_SLOT_ID slotId);
    // Sign, decrypt, encrypt or derive (in that order) with a card key; a
    // decryption's mechanism parameter goes to the profile.
    CK_RV KeyOperationOnCard(int operation, CK_SLOT_ID slotId, CK_MECHANISM_TYPE mechanism,
                             CK_OBJECT_HANDLE key, const CBuffer& input, CBuffer& output,
                             const CardSpan* parameter = nullptr);
    bool CheckLoginLocked(CK_SLOT_ID slotId, CK_USER_TYPE userType, const uint8_t* pin, uint64_t pinLength,
                          bool* mismatch);
    // The steps of GetAttributeValue: whether the slot's login may read an
    // object with these flags, and the value of a data object read from the
    // card now (traced when it cannot be; changedElsewhere set when an
    // "UpdateCount" object shows a change made by another process).
    bool MayReadPrivate(CK_SLOT_ID slotId, uint64_t flags);
    bool ReadValueFromCard(CProfile* profile, const MyObject& object, uint64_t flags, CardPath* path,
                           CardSpan* span, bool* changedElsewhere);

    CReader* m_reader = nullptr;
    CCard* m_card = nullptr;
    CProfile* m_profiles[3] = {};
    uint64_t m_pinCount[3] = {};
    // The card-data cache, made when a card first needs it (Cache()): a
    // cache reads the configuration when it is made, and an empty reader
    // never needs one.
    std::unique_ptr<CCache> m_cache;
    std::once_flag m_cacheMade;
    CCritical m_lock;
    CCritical* m_positionLock = nullptr;
    uint8_t m_keepLocked = 0;
    // Written under the handler lock; read without it by the presence
    // queries of the front end (OnCardEvent without check, GetSlotInfo).
    std::atomic<uint8_t> m_present[3]{};
    // The card was lost during an operation: the next checked OnCardEvent
    // reports the slot empty once (also when a card is back by then), so
    // that the removal is not missed.
    std::atomic<uint8_t> m_lost{0};
    // Nesting of Lock calls, and the slot of a lost card that the outermost
    // Unlock forgets (0: none).  Under the handler lock.
    int m_lockDepth = 0;
    CK_SLOT_ID m_lostSlot = 0;
    uint8_t m_loadedPublic[3] = {};
    uint8_t m_loadedUser[3] = {};
    uint8_t m_loadedSO[3] = {};
    PinCacheEntry m_pinCache[3];
    CBuffer m_rememberedCard;
    uint64_t m_rememberedTime = 0;
    HandlerProfileMaker m_profileMaker = nullptr;
    uint64_t (*m_clock)() = nullptr;
};

template <typename Body> CK_RV HandlerSC::Guarded(Body body)
{
    try
    {
        return body();
    }
    catch (...)
    {
        OnException();
        return CKR_GENERAL_ERROR;
    }
}

template <typename Body>
CK_RV HandlerSC::WithProfile(CK_SLOT_ID slotId, int unlockMode, CK_RV missing, Body body)
{
    Lock();
    const bool cardKnown = m_card != nullptr;
    CK_RV rv = Guarded(
        [&]
        {
            CProfile* profile = nullptr;
            const CK_RV result = Begin(slotId, &profile);
            if (result != CKR_OK)
                return result;
            if (profile == nullptr)
                return missing;
            return CK_RV(body(profile));
        });
    if (rv != CKR_OK && cardKnown)
        rv = CheckCardLost(slotId, rv);
    Unlock(unlockMode);
    return rv;
}

template <typename Body>
CK_RV HandlerSC::WithStore(CK_SLOT_ID slotId, int unlockMode, CK_RV missing, Body body)
{
    return WithProfile(slotId, unlockMode, missing,
                       [&](CProfile* profile)
                       {
                           CStoreObject* store = nullptr;
                           if (ProfileOfSlot(slotId, &store) == nullptr || store == nullptr)
                               return missing;
                           return CK_RV(body(profile, store));
                       });
}
