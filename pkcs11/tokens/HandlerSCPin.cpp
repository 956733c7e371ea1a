// The PIN cache, login, PIN change and unblock, token initialisation and
// reset of HandlerSC.  A slot is logged in while its PIN cache entry holds
// the PIN that was verified; every later card operation hands that PIN to
// the profile.  The values kept are cut to the 64 bytes a PIN record holds,
// so a PIN compared later is compared as the card saw it.
#include "pkcs11/tokens/HandlerSC.h"

#include "foundation/trace/Trace.h"
#include "foundation/util/CriticalHold.h"
#include "pkcs11/cards/CCard.h"
#include "pkcs11/objects/CStoreObject.h"
#include "pkcs11/profiles/CProfile.h"
#include "pkcs11/tokens/SlotIds.h"

#include <algorithm>
#include <cstring>

namespace
{

// A length of 70 gives 64 and a length of 8 stays 8. Stored, shared and compared values all go
// through this, so two lengths are equal after the cut whenever both reach the limit.
uint64_t Cut(uint64_t length)
{
    return std::min<uint64_t>(length, CARD_PIN_VALUE_MAX);
}

// For a user login the cache entry holds the card's PIN type and not a single login constant, so
// "logged in as user" means any of these four.
bool IsUserPinType(uint8_t type)
{
    return type == CARD_PIN_USER1 || type == CARD_PIN_USER2 || type == CARD_PIN_USER3 ||
           type == CARD_PIN_USER4;
}

// Two empty values count as equal, and the pointers are then not read.
bool SameBytes(const uint8_t* a, uint64_t aLength, const uint8_t* b, uint64_t bLength)
{
    if (aLength != bLength)
        return false;
    // The differences are gathered over the whole length without stopping at the first one, so the
    // running time does not tell where two values of equal length part.
    uint8_t difference = 0;
    for (uint64_t i = 0; i < aLength; ++i)
        difference |= static_cast<uint8_t>(a[i] ^ b[i]);
    return difference == 0;
}

// A PIN value given by the caller, copied into a wiping record: cut to 64
// bytes, or (exact) left empty when it is longer.
void CopyPin(PinRecord* record, const uint8_t* pin, uint64_t length, bool exact)
{
    // In both cases the record keeps the empty value it was made with. With exact, a PIN of 65
    // bytes gives an empty record, never its first 64 bytes.
    if (pin == nullptr || (exact && length > CARD_PIN_VALUE_MAX))
        return;
    record->SetValue(pin, Cut(length));
}

} // namespace

// ---- The PIN cache --------------------------------------------------------------------------

uint8_t HandlerSC::ResolveUserType(CK_SLOT_ID slotId, CK_USER_TYPE* userType)
{
    // HANDLER_USER_ANY is replaced in place by the type of the present login, with CKU_USER when
    // there is none. The answer depends on the cache entry, so callers must ask before ClearLogin
    // wipes it.
    if (*userType == HANDLER_USER_ANY)
    {
        // The three slots of a position have consecutive ids, so the remainder gives each its own
        // entry: slots 4, 5 and 6 use entries 1, 2 and 0.
        const uint8_t login = m_pinCache[slotId % 3].loginType;
        *userType = login == HANDLER_LOGIN_SO        ? CKU_SO
                    : login == HANDLER_LOGIN_CONTEXT ? CKU_CONTEXT_SPECIFIC
                                                     : CKU_USER;
    }
    if (*userType == CKU_SO)
        return CARD_PIN_SO;
    uint8_t type = PinTypeOfSlot(slotId, true);
    if (*userType == CKU_CONTEXT_SPECIFIC)
        type = static_cast<uint8_t>(type + CARD_PIN_UNBLOCK);
    return type;
}

// Builds the record that later card operations present, from whichever login the slot holds.
// Without a login the record is empty and the result is still CKR_OK, so callers have to look at
// the length or at verified.
CK_RV HandlerSC::GetPinRecord(CK_SLOT_ID slotId, PinRecord* record)
{
    *record = PinRecord();
    const PinCacheEntry& entry = m_pinCache[slotId % 3];
    CK_USER_TYPE type = CKU_USER;
    if (entry.loginType == HANDLER_LOGIN_NONE)
        return CKR_OK;
    if (entry.loginType == HANDLER_LOGIN_SO)
        type = CKU_SO;
    else if (entry.loginType == HANDLER_LOGIN_CONTEXT)
        type = CKU_CONTEXT_SPECIFIC;
    // Asked first: for the user it may take over a PIN shared by another
    // process, which then is the one handed on.
    bool mismatch = false;
    // The null PIN makes this a question about the login only. CheckLoginLocked calls back into
    // this method just when it has a PIN to compare, so the two cannot recurse further. As entry
    // is a reference, the value read below is the one left after a takeover.
    const bool loggedIn = CheckLoginLocked(slotId, type, nullptr, 0, &mismatch);
    const CBuffer& value = type == CKU_SO                 ? entry.soPin
                           : type == CKU_CONTEXT_SPECIFIC ? entry.contextPin
                                                          : entry.userPin;
    record->pinType = type == CKU_SO                 ? CARD_PIN_SO
                      : type == CKU_CONTEXT_SPECIFIC ? CARD_PIN_UNBLOCK
                                                     : PinTypeOfSlot(slotId, true);
    record->SetValue(value.data, Cut(value.length));
    record->verified = loggedIn ? 1 : 0;
    return CKR_OK;
}

// Answers whether the slot holds a login of the given type and, if a PIN is given, whether it is
// the one kept. For a user on the first slot of a position it first brings the entry in line with
// the shared PIN. A wrong PIN is only reported through mismatch; the logoff is left to CheckLogin.
bool HandlerSC::CheckLoginLocked(CK_SLOT_ID slotId, CK_USER_TYPE userType, const uint8_t* pin,
                                 uint64_t pinLength, bool* mismatch)
{
    *mismatch = false;
    PinCacheEntry& entry = m_pinCache[slotId % 3];
    if (userType == CKU_USER && SlotIdToFirstOfReader(slotId) == slotId)
    {
        CProfile* profile = ProfileOfSlot(slotId);
        if (profile != nullptr && profile->GetCacheId().length != 0)
        {
            // The shared PIN is filed under the card's cache id, so a profile without an id takes
            // nothing over.
            const CBuffer& id = profile->GetCacheId();
            PinRecord value;
            // Goes in as the room available and comes back as the length found. An empty or
            // oversized result is ignored and the entry stays as it is.
            uint64_t length = sizeof value.value;
            if (Cache()->GetServiceValue(id.data, id.length, CACHE_SERVICE_PIN, value.value, &length) ==
                    CKR_OK &&
                length != 0 && length <= sizeof value.value)
            {
                if (!SameBytes(value.value, length, entry.userPin.data, entry.userPin.length))
                {
                    // A login made, or a PIN changed, in another process.
                    if (entry.userPin.length != 0)
                        TraceWrite("HandlerSC - Updated PIN from cache");
                    // With no login noted, SetCachedPin skips its ClearLogin. That call could
                    // remember the card as logged out and, with keepPinCache at 0, erase the very
                    // shared PIN that is being taken over.
                    entry.loginType = HANDLER_LOGIN_NONE;
                    SetCachedPin(slotId, CKU_USER, value.value, length);
                }
            }
        }
    }
    bool loggedIn;
    // The takeover above runs for CKU_USER only, so this question is answered from the entry of
    // this process alone.
    if (userType == HANDLER_USER_ANY)
        loggedIn = entry.loginType != HANDLER_LOGIN_NONE;
    else if (userType == CKU_SO)
        loggedIn = entry.loginType == HANDLER_LOGIN_SO;
    else if (userType == CKU_CONTEXT_SPECIFIC)
        loggedIn = entry.loginType == HANDLER_LOGIN_CONTEXT;
    else
        loggedIn = IsUserPinType(entry.loginType);
    if (!loggedIn || pin == nullptr)
        return loggedIn;
    // Both sides are cut before they are compared: a PIN of 70 bytes matches if its first 64 bytes
    // equal the 64 bytes kept.
    PinRecord cached;
    GetPinRecord(slotId, &cached);
    if (SameBytes(pin, Cut(pinLength), cached.value, cached.length))
        return true;
    *mismatch = true;
    return false;
}

// Asking with a PIN is not free of effects: if the slot is logged in with another PIN, the answer
// is false and the login is ended. Without a PIN no mismatch can arise, and the call only reports
// the state, after a possible takeover.
bool HandlerSC::CheckLogin(CK_SLOT_ID slotId, CK_USER_TYPE userType, const uint8_t* pin, uint64_t pinLength)
{
    bool loggedIn = false;
    bool mismatch = false;
    {
        CriticalHold<CCritical> hold(m_lock);
        Guarded(
            [&]
            {
                loggedIn = CheckLoginLocked(slotId, userType, pin, pinLength, &mismatch);
                return CK_RV(CKR_OK);
            });
    }
    // Done after the block above has released m_lock, as Logout does its own Lock and Unlock.
    if (mismatch)
    {
        TraceWrite("HandlerSC - Auto logoff (bad pin)");
        Logout(slotId);
    }
    return loggedIn;
}

// Keeps a PIN as the slot's login and notes the login's type with it. The caller must have had the
// PIN accepted, since nothing is checked against the card here. The pin must not point into the
// slot's own entry, because ClearLogin may wipe that before the value is copied; the callers here
// pass a separate record.
CK_RV HandlerSC::SetCachedPin(CK_SLOT_ID slotId, CK_USER_TYPE userType, const uint8_t* pin,
                              uint64_t pinLength)
{
    PinCacheEntry& entry = m_pinCache[slotId % 3];
    if (entry.loginType != HANDLER_LOGIN_NONE && entry.loginType != userType)
        ClearLogin(slotId, false);
    const uint64_t length = Cut(pinLength);
    CK_RV rv;
    switch (userType)
    {
    case CKU_USER:
    {
        rv = entry.userPin.Assign(pin, length);
        entry.loginType = PinTypeOfSlot(slotId, false);
        CProfile* profile = ProfileOfSlot(slotId);
        if (profile != nullptr)
        {
            // Only the first slot of a position shares its PIN with the
            // user's other processes.
            const CBuffer& id = profile->GetCacheId();
            // The shared value is cut to the same length as the entry's, so the comparison in
            // CheckLoginLocked finds them equal and does not take the PIN over again.
            if (SlotIdToFirstOfReader(slotId) == slotId && id.length != 0)
                Cache()->SetServiceValue(id.data, id.length, CACHE_SERVICE_PIN, pin, length);
            profile->SetStateFlag(entry.loginType, true);
        }
        return rv;
    }
    case CKU_CONTEXT_SPECIFIC:
        rv = entry.contextPin.Assign(pin, length);
        entry.loginType = HANDLER_LOGIN_CONTEXT;
        return rv;
    case CKU_SO:
        rv = entry.soPin.Assign(pin, length);
        entry.loginType = HANDLER_LOGIN_SO;
        return rv;
    default:
        return CKR_FUNCTION_FAILED;
    }
}

// Only the presence of the card is checked, not the login: a type for which nothing is kept gives
// an empty value with the result of Assign, and after UnlockPin a user PIN can be held without a
// login.
CK_RV HandlerSC::GetCachedPin(CK_SLOT_ID slotId, CK_USER_TYPE userType, CBuffer* out)
{
    const PinCacheEntry& entry = m_pinCache[slotId % 3];
    if (m_present[slotId % 3] == 0)
        return CKR_TOKEN_NOT_PRESENT;
    switch (userType)
    {
    case CKU_SO:
        return out->Assign(entry.soPin.data, entry.soPin.length);
    case CKU_USER:
        return out->Assign(entry.userPin.data, entry.userPin.length);
    case CKU_CONTEXT_SPECIFIC:
        return out->Assign(entry.contextPin.data, entry.contextPin.length);
    default:
        return CKR_TOKEN_NOT_PRESENT;
    }
}

// Ends the login of one slot or, with all, of the three slots of the position. The shared PIN is
// handled first, while the profile and its cache id can still be asked for.
void HandlerSC::ClearLogin(CK_SLOT_ID slotId, bool all)
{
    const uint8_t type = PinTypeOfSlot(slotId, true);
    // Forgetting every login (a card removal) hands the shared PIN of the
    // position over whichever slot reported it.
    const CK_SLOT_ID handOver = all ? SlotIdToFirstOfReader(slotId) : slotId;
    if (PinTypeOfSlot(handOver, true) == CARD_PIN_USER1)
        RestoreCachedPin(handOver, true);
    CProfile* profile = ProfileOfSlot(slotId);
    if (all)
    {
        if (profile != nullptr)
            profile->ClearStateFlags();
        for (PinCacheEntry& entry : m_pinCache)
            entry.Clear();
        return;
    }
    if (profile != nullptr)
        profile->SetStateFlag(type, false);
    m_pinCache[slotId % 3].Clear();
}

// Works on the remembered card, not on the one now in the slot, whose id may differ; slotId serves
// the trace only. Writing a null value of length 0 replaces the shared PIN, and an empty value is
// never taken over by CheckLoginLocked. The card is forgotten afterwards, so a second call writes
// nothing.
void HandlerSC::EraseSharedPin(CK_SLOT_ID slotId)
{
    TraceWrite("HandlerSC - Clear cached pin for slot %u", static_cast<uint32_t>(slotId));
    if (m_rememberedCard.length != 0)
        Cache()->SetServiceValue(m_rememberedCard.data, m_rememberedCard.length, CACHE_SERVICE_PIN, nullptr,
                                 0);
    m_rememberedCard.Free();
    m_rememberedTime = 0;
}

// Works in two halves. With store, at logout or removal, it remembers the card's id and the time.
// Without it, the card now in the slot is held against the remembered one to decide if the shared
// PIN may stay. The PIN itself is not copied in either half; it stays in the shared cache until
// EraseSharedPin.
void HandlerSC::RestoreCachedPin(CK_SLOT_ID slotId, bool store)
{
    // Only the first slot of a position shares its PIN, so only its
    // logout hands the shared PIN over; another slot's first PIN (a second
    // profile's) leaves it alone.
    if (SlotIdToFirstOfReader(slotId) != slotId)
        return;
    // Without a remembered card there is no shared PIN waiting for a decision.
    if (!store && (PinTypeOfSlot(slotId, true) != CARD_PIN_USER1 || m_rememberedCard.length == 0))
        return;
    CProfile* profile = ProfileOfSlot(slotId);
    const CBuffer* id = profile != nullptr ? &profile->GetCacheId() : nullptr;
    const bool hasId = id != nullptr && id->length != 0;
    const uint64_t keep = HandlerGlobalSettings().keepPinCache.load();
    const uint64_t now = NowMilliseconds();
    bool erase = false;
    if (store)
    {
        // A card without an id shared no PIN, and an older remembered card is left as it was.
        if (!hasId)
            return;
        m_rememberedCard.Assign(id->data, id->length);
        m_rememberedTime = now;
    }
    else if (hasId && SameBytes(id->data, id->length, m_rememberedCard.data, m_rememberedCard.length))
    {
        // The limit itself still counts as inside. With keep at 5000 and a logout at 100000, a
        // return at 105000 keeps the PIN and one at 105001 erases it.
        if (now - m_rememberedTime <= keep)
        {
            // The same card is back within the window: its shared PIN
            // stays and is taken over at the next login check.
            TraceWrite("HandlerSC - Cached pin restored");
            m_rememberedCard.Free();
            m_rememberedTime = 0;
            return;
        }
        erase = true;
    }
    else if (hasId)
        erase = true;
    else
        erase = now - m_rememberedTime > keep;
    // With keep at 0 the store half erases straight away, so a logout leaves no shared PIN behind.
    // The id stored above is needed for this, as EraseSharedPin finds the entry by it.
    if (erase || keep == 0)
        EraseSharedPin(slotId);
}

// ---- Login and logout -----------------------------------------------------------------------

CK_RV HandlerSC::Login(CK_SLOT_ID slotId, CK_USER_TYPE userType, const uint8_t* pin, uint64_t pinLength)
{
    return WithProfile(slotId, HANDLER_UNLOCK_LOGIN, CKR_TOKEN_NOT_PRESENT,
                       [&](CProfile* profile)
                       {
                           LoadObjects(slotId, profile, nullptr);
                           CK_USER_TYPE type = userType;
                           PinRecord record;
                           // Has to come before ClearLogin. With an SO logged in, HANDLER_USER_ANY
                           // becomes CKU_SO here; after the clearing it would become CKU_USER.
                           record.pinType = ResolveUserType(slotId, &type);
                           CopyPin(&record, pin, pinLength, false);
                           // The record's value becomes the card's encoding: the plain
                           // value is kept apart for the cache.
                           PinRecord plain;
                           plain.SetValue(record.value, record.length);
                           ClearLogin(slotId, false);
                           const CK_RV result = profile->VerifyPin(&record, true);
                           if (result != CKR_OK)
                               TraceWrite("HandlerSC - Slot %d logged out", static_cast<int>(slotId));
                           else
                           {
                               TraceWrite("HandlerSC - Slot %d logged in", static_cast<int>(slotId));
                               SetCachedPin(slotId, type, plain.value, plain.length);
                               // For this profile the objects are loaded a second time, now with
                               // the verified record, which by then holds the card's encoding.
                               if (profile->GetProfileId() == PROFILE_ID_7816_15)
                                   LoadObjects(slotId, profile, &record);
                           }
                           AfterPinOperation(slotId, profile, result);
                           return result;
                       });
}

// The card checks a response in place of a PIN. Nothing is put into the PIN cache, as a response
// is not a PIN that later operations could present again.
CK_RV HandlerSC::LoginChallengeResponse(CK_SLOT_ID slotId, CK_USER_TYPE userType, const uint8_t* response,
                                        uint64_t responseLength)
{
    return WithProfile(slotId, HANDLER_UNLOCK_PLAIN, CKR_TOKEN_NOT_PRESENT,
                       [&](CProfile* profile)
                       {
                           CK_USER_TYPE type = userType;
                           ResolveUserType(slotId, &type);
                           ClearLogin(slotId, false);
                           CardSpan span;
                           span.length = responseLength;
                           // CardSpan takes a pointer to non-const data, hence the cast; the bytes
                           // are not copied here and have to stay valid through VerifyChallenge.
                           span.data = const_cast<uint8_t*>(response);
                           const CK_RV result = profile->VerifyChallenge(&span);
                           TraceWrite(result == CKR_OK ? "HandlerSC - Slot %d logged in"
                                                       : "HandlerSC - Slot %d logged out",
                                      static_cast<int>(slotId));
                           return result;
                       });
}

CK_RV HandlerSC::Logout(CK_SLOT_ID slotId)
{
    Lock();
    // The returns inside leave only the lambda, so Unlock is reached also when no token is
    // present. InitToken and ResetToken are built the same way.
    const CK_RV rv = Guarded(
        [&]
        {
            CStoreObject* store = nullptr;
            if (ProfileOfSlot(slotId, &store) == nullptr)
                return CK_RV(CKR_TOKEN_NOT_PRESENT);
            ClearLogin(slotId, false);
            // Private objects were read under the login's PIN: they leave
            // with it, and the next login reads them again. A card that
            // cannot tell a wrong PIN (values deciphered by a key from the
            // PIN) would otherwise keep what a wrong PIN gave.
            if (store != nullptr)
                store->DropPrivateObjects(CK_TRUE);
            ForgetPrivateLoads();
            TraceWrite("HandlerSC - Slot %d logged out", static_cast<int>(slotId));
            return CK_RV(CKR_OK);
        });
    Unlock(HANDLER_UNLOCK_LOGOUT);
    return rv;
}

// Common end of the operations that present a PIN. Only a wrong or locked PIN ends the login;
// after another error, such as a failed transmission, the login stays. The PIN status is asked for
// after success and failure alike.
void HandlerSC::AfterPinOperation(CK_SLOT_ID slotId, CProfile* profile, CK_RV result)
{
    if (result == CKR_PIN_INCORRECT || result == CKR_PIN_LOCKED)
        Logout(slotId);
    if (profile != nullptr)
        profile->GetPinStatus(PinTypeOfSlot(slotId, true));
}

// Selects the application and then presents the kept PINs again, for each slot of the position
// that shares this profile and has a user login. For slot 5 the walk covers 4, 5 and 6. The caller
// should go on with the returned profile and not with one fetched earlier.
CProfile* HandlerSC::PrepareProfile(CK_SLOT_ID slotId)
{
    CProfile* profile = ProfileOfSlot(slotId);
    if (profile == nullptr)
        return nullptr;
    profile->SelectApplication(nullptr);
    const CK_SLOT_ID first = SlotIdToFirstOfReader(slotId);
    for (CK_SLOT_ID id = first; id < first + 3; ++id)
    {
        if (ProfileOfSlot(id) != profile || !CheckLogin(id, CKU_USER))
            continue;
        PinRecord record;
        GetPinRecord(id, &record);
        // An empty record is skipped, so no blank PIN is sent to the card. The result is not
        // looked at: one refused PIN does not stop the walk.
        if (record.pinType != CARD_PIN_NONE && record.length != 0)
            profile->VerifyPin(&record, false);
    }
    // The walk above may have pointed the card at another application.
    return ProfileOfSlot(slotId);
}

// ---- PIN change and unblock -----------------------------------------------------------------

CK_RV HandlerSC::SetPin(CK_SLOT_ID slotId, CK_USER_TYPE userType, const uint8_t* oldPin, uint64_t oldLength,
                        const uint8_t* newPin, uint64_t newLength)
{
    return WithProfile(slotId, HANDLER_UNLOCK_PLAIN, CKR_TOKEN_NOT_PRESENT,
                       [&](CProfile* profile)
                       {
                           const bool secure =
                               profile->GetPinExpire() != 0 && SlotIdToFirstOfReader(slotId) == slotId;
                           if (secure)
                               profile->StartSecureSession();
                           CK_USER_TYPE type = userType;
                           PinRecord oldRecord;
                           PinRecord newRecord;
                           oldRecord.pinType = newRecord.pinType = ResolveUserType(slotId, &type);
                           // Unlike Login, both values are taken exactly. Cutting a new PIN of 70
                           // bytes would set a PIN other than the one the user typed.
                           CopyPin(&oldRecord, oldPin, oldLength, true);
                           CopyPin(&newRecord, newPin, newLength, true);
                           // Copied before ChangePin gets the record, so that the cache receives
                           // the value as given and not a card encoding.
                           PinRecord plain;
                           plain.SetValue(newRecord.value, newRecord.length);
                           const CK_RV result = profile->ChangePin(&oldRecord, &newRecord);
                           if (result == CKR_OK)
                           {
                               // A PIN change is no login: the cache is renewed only if this type
                               // of user is already logged in. CheckLogin is asked without a PIN,
                               // so the old value still kept cannot cause a logoff.
                               if (type == CKU_USER && CheckLogin(slotId, CKU_USER))
                                   SetCachedPin(slotId, CKU_USER, plain.value, plain.length);
                               else if (type == CKU_SO && CheckLogin(slotId, CKU_SO))
                                   SetCachedPin(slotId, CKU_SO, plain.value, plain.length);
                           }
                           AfterPinOperation(slotId, profile, result);
                           if (secure)
                               profile->EndSecureSession();
                           return result;
                       });
}

// Sets a new user PIN with the help of the unblocking PIN. The slot decides which PIN is meant,
// and a slot whose PIN is not one of the four user types is refused before the card is asked.
CK_RV HandlerSC::UnlockPin(CK_SLOT_ID slotId, const uint8_t* puk, uint64_t pukLength, const uint8_t* newPin,
                           uint64_t newLength)
{
    return WithProfile(slotId, HANDLER_UNLOCK_PLAIN, CKR_TOKEN_NOT_PRESENT,
                       [&](CProfile* profile)
                       {
                           const uint8_t type = PinTypeOfSlot(slotId, true);
                           if (!IsUserPinType(type))
                           {
                               TraceWrite("HandlerSC - Only user pin may be unlocked");
                               return CK_RV(CKR_FUNCTION_FAILED);
                           }
                           PinRecord newRecord;
                           PinRecord unblock;
                           newRecord.pinType = type;
                           // The unblocking PIN is addressed by the type of the PIN it frees, with
                           // the CARD_PIN_UNBLOCK bits added.
                           unblock.pinType = static_cast<uint8_t>(type | CARD_PIN_UNBLOCK);
                           CopyPin(&newRecord, newPin, newLength, true);
                           CopyPin(&unblock, puk, pukLength, true);
                           PinRecord plain;
                           plain.SetValue(newRecord.value, newRecord.length);
                           const CK_RV result = profile->UnlockPin(&unblock, &newRecord);
                           if (result == CKR_OK)
                           {
                               // Only an existing login is renewed through SetCachedPin, which
                               // also updates the shared value for the first slot.
                               if (CheckLogin(slotId, HANDLER_USER_ANY))
                                   SetCachedPin(slotId, CKU_USER, plain.value, plain.length);
                               // Done with or without a login. The login type is not touched, so
                               // without a login the slot still counts as logged out.
                               m_pinCache[slotId % 3].userPin.Assign(plain.value, plain.length);
                           }
                           AfterPinOperation(slotId, profile, result);
                           return result;
                       });
}

// The result of WithProfile is dropped, and the flags stay 0 if the lambda is not run.
uint64_t HandlerSC::GetPinFlags(CK_SLOT_ID slotId)
{
    uint64_t flags = 0;
    WithProfile(slotId, HANDLER_UNLOCK_PLAIN, CKR_OK,
                [&](CProfile* profile)
                {
                    flags = profile->GetPinStatusFlags(PinTypeOfSlot(slotId, true));
                    return CK_RV(CKR_OK);
                });
    return flags;
}

// ---- Token initialisation and reset ---------------------------------------------------------

CK_RV HandlerSC::InitToken(CK_SLOT_ID slotId, const uint8_t* soPin, uint64_t soLength, const uint8_t* label,
                           uint64_t labelLength)
{
    Lock();
    const CK_RV rv = Guarded(
        [&]
        {
            CProfile* profile = nullptr;
            CK_RV result = Begin(slotId, &profile);
            if (result != CKR_OK)
                return result;
            PinRecord record;
            if (soPin != nullptr && soLength != 0)
            {
                record.pinType = CARD_PIN_SO;
                CopyPin(&record, soPin, soLength, false);
            }
            else
                GetPinRecord(slotId, &record);
            if (profile == nullptr)
                return CK_RV(CKR_OK);
            profile->StartSecureSession();
            PrepareProfile(slotId);
            profile->ClearCache();
            ProfileBytes text;
            text.length = labelLength;
            // Only points at the caller's label, which has to stay valid until the profile's
            // InitToken returns.
            text.data = label;
            result = profile->InitToken(&record, &text);
            profile->EndSecureSession();
            // The session is ended before this, while the profile is still held. The old pointer
            // is not used from here on, and the slot is asked for its profile again after
            // DetectCard. All this also happens when InitToken failed, whose result is still the
            // one returned.
            ReleaseProfiles();
            // Cleared before DetectCard, so that detection starts with no slot marked as present.
            for (std::atomic<uint8_t>& flag : m_present)
                flag = 0;
            DetectCard(false);
            changedMask = 15;
            CProfile* renewed = ProfileOfSlot(slotId);
            if (renewed != nullptr)
                renewed->ClearCache();
            return result;
        });
    Unlock(HANDLER_UNLOCK_PLAIN);
    return rv;
}

// Takes the caller's PIN, or else that of the present login. A PIN given here is not compared with
// the cache but goes straight to the profile.
CK_RV HandlerSC::ResetToken(CK_SLOT_ID slotId, const uint8_t* pin, uint64_t pinLength)
{
    Lock();
    const CK_RV rv = Guarded(
        [&]
        {
            PinRecord record;
            if (pin != nullptr && pinLength != 0)
            {
                record.pinType = PinTypeOfSlot(slotId, true);
                CopyPin(&record, pin, pinLength, false);
            }
            else if (CheckLogin(slotId, HANDLER_USER_ANY))
                GetPinRecord(slotId, &record);
            else
                return CK_RV(CKR_USER_NOT_LOGGED_IN);
            CStoreObject* store = nullptr;
            CProfile* profile = ProfileOfSlot(slotId, &store);
            if (profile == nullptr)
                return CK_RV(CKR_OK);
            profile->StartSecureSession();
            changedMask = 15;
            MarkCardUpdated(slotId, &record);
            const CK_RV result = profile->ResetToken(&record);
            profile->EndSecureSession();
            // The objects and the load state are dropped even if the reset failed, so the next
            // access reads from the card and does not rely on what was loaded before.
            if (store != nullptr)
                store->Clear(false);
            ResetLoadState();
            return result;
        });
    Unlock(HANDLER_UNLOCK_PLAIN);
    return rv;
}
