/*
 * Keeps one reader position's view of its card in step with the reader: it detects the card,
 * builds the profiles, maps slot ids onto them by adding up PIN counts, and answers slot and token
 * queries from the result. Card work runs between Lock and Unlock with its body under the
 * exception guard; Unlock also ends the reader session and finishes a removal noticed during the
 * operation. DetectCard fills the card driver, profiles, PIN counts and presence flags, while
 * ForgetRemovedCard and OnException empty them again. Profiles are built on the driver and the
 * cache, so they are released before the driver is deleted.
 */
#include "pkcs11/tokens/HandlerSC.h"

#include "foundation/helper/Encoding.h"
#include "foundation/language/Language.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CriticalHold.h"
#include "pkcs11/cards/CCard.h"
#include "pkcs11/cards/CardFactory.h"
#include "pkcs11/cards/CardTypes.h"
#include "pkcs11/frontend/HelperModule.h"
#include "pkcs11/objects/CStoreObject.h"
#include "pkcs11/profiles/CProfile.h"
#include "pkcs11/profiles/ProfileFactory.h"
#include "pkcs11/profiles/ProfileSettings.h"
#include "pkcs11/profiles/gemsafe/CProfileGemSafe.h"
#include "pkcs11/profiles/pkcs15/CProfile7816_15.h"
#include "pkcs11/profiles/pkcs15/CProfileGemSafeV2.h"
#include "pkcs11/profiles/pkcs15/CProfilePKCS15.h"
#include "pkcs11/readers/CReader.h"
#include "pkcs11/readers/ReaderSettings.h"
#include "pkcs11/tokens/SlotIds.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <strings.h>
#include <thread>

// ---- Settings ---------------------------------------------------------------------

void HandlerSettings::SetDefaultProfile(const char* name)
{
    // The name is a string and cannot be atomic like the other settings, so it has a mutex of its
    // own.
    std::lock_guard<std::mutex> guard(m_lock);
    // Assigning a null pointer to a std::string is undefined, hence the substitute literal.
    m_defaultProfile.assign(name != nullptr ? name : "");
    if (m_defaultProfile.size() > 31)
        m_defaultProfile.resize(31);
}

std::string HandlerSettings::DefaultProfile() const
{
    // The caller gets a copy made under the lock, so a later SetDefaultProfile cannot change the
    // string it is comparing.
    std::lock_guard<std::mutex> guard(m_lock);
    return m_defaultProfile;
}

HandlerSettings& HandlerGlobalSettings()
{
    // Built on the first call, thread-safely, so use from other static initialisers does not
    // depend on their order.
    static HandlerSettings settings;
    return settings;
}

void HandlerResetSettings()
{
    // These values repeat the defaults written in the struct; a setting added there needs its line
    // here too.
    HandlerSettings& settings = HandlerGlobalSettings();
    settings.keepPinCache.store(0);
    settings.externCacheUpdate.store(false);
    settings.validateUpdateCounter.store(false);
    settings.autoUpdateKeyId.store(false);
    settings.SetDefaultProfile("");
}

namespace
{

// Both hooks are atomics because they are set and read on different threads without a lock. Null
// selects the built-in function at the place of use.
std::atomic<HandlerReportStarter> g_reportStarter{nullptr};
std::atomic<HandlerProfileMaker> g_profileMaker{nullptr};

// The ordinal (1 to 3) of a slot within its position.
uint64_t OrdinalOf(CK_SLOT_ID slotId)
{
    // Slot 7 gives (6 % 3) + 1 = 1 and slot 9 gives 3. Slot id 0 would wrap around in the
    // subtraction, so callers turn it away first.
    return ((slotId - 1) % 3) + 1;
}

bool IsFirstOfPosition(CK_SLOT_ID slotId)
{
    return SlotIdToFirstOfReader(slotId) == slotId;
}

// The field blank-filled, then the text of the language module named by the
// field's text (trailing blanks cut), when there is one.
void TranslateText(char* field, size_t width)
{
    char name[80] = {};
    // One byte stays free for the terminator, because the field itself is blank-padded and has
    // none.
    size_t length = std::min(width, sizeof name - 1);
    std::memcpy(name, field, length);
    while (length > 0 && name[length - 1] == ' ')
        --length;
    name[length] = '\0';
    if (length == 0)
        return;
    char text[128] = {};
    // Without a translation the field is left exactly as it was.
    if (!LanguageGetStringByName(name, text, sizeof text) || text[0] == '\0')
        return;
    // Blanks go in first so that a text shorter than the old name leaves no tail of it behind. The
    // copy writes no terminator and is cut at the field's width.
    std::memset(field, ' ', width);
    std::memcpy(field, text, std::min(width, std::strlen(text)));
}

// True when a command carries PIN or key material (or answers with secret
// data): the report shows only its header and the answer's status word.
bool IsSensitiveCommand(const CBuffer& command, const CCard* card)
{
    // The driver's own mark comes first, so it can cover commands that the instruction byte below
    // does not give away.
    if (card != nullptr && card->sensitiveCommand != 0)
        return true;
    // An ISO 7816 command carries its instruction in the second byte; a shorter one has none to
    // test.
    if (command.length < 2)
        return false;
    const uint8_t ins = command.data[1];
    return ins == 0x20 || ins == 0x24 || ins == 0x2C;
}

void AppendHex(std::string& text, const uint8_t* bytes, uint64_t count)
{
    if (count == 0)
        return;
    // The hex string is allocated by the helper and belongs to this function, which releases it
    // with free. If it cannot be made, the report simply lacks these bytes.
    char* hex = HexFromBytes(bytes, count);
    if (hex == nullptr)
        return;
    text += hex;
    std::free(hex);
}

} // namespace

void HandlerSetReportStarter(HandlerReportStarter starter)
{
    g_reportStarter.store(starter);
}

void HandlerSetProfileMaker(HandlerProfileMaker maker)
{
    // Takes effect at the next DetectCard; profiles that already exist stay in use.
    g_profileMaker.store(maker);
}

// ---- Lifecycle and locking ------------------------------------------------------------

HandlerSC::HandlerSC() = default;

HandlerSC::~HandlerSC()
{
    {
        // Only the handler lock is taken here, so depth, kept session and reader marks, which Lock
        // and Unlock manage, are left alone.
        m_lock.Lock();
        // Profiles go first, then the driver they were built on, then the reader the driver was
        // made from. The cache is a member and is destroyed after this body, so it outlives the
        // profiles that were given its address.
        ReleaseProfiles();
        if (m_reader != nullptr)
            m_reader->SetCard(nullptr);
        delete m_card;
        m_card = nullptr;
        delete m_reader;
        m_reader = nullptr;
        for (int i = 0; i < 3; ++i)
        {
            m_present[i] = 0;
            m_pinCache[i].Clear();
        }
        ResetLoadState();
        m_lock.Unlock();
    }
    m_rememberedCard.Free();
}

CK_RV HandlerSC::Attach(CReader* reader, CCritical* positionLock)
{
    // Stored before the initialisation is tried: a reader that fails is owned all the same and is
    // deleted by the destructor.
    m_reader = reader;
    m_positionLock = positionLock;
    if (reader == nullptr || !reader->Initialize())
    {
        TraceWrite("HandlerSC - Failed to initialize reader");
        return CKR_DEVICE_ERROR;
    }
    for (int i = 0; i < 3; ++i)
    {
        m_pinCache[i].Clear();
        m_present[i] = 0;
    }
    ResetLoadState();
    // For other readers detection waits until a checked OnCardEvent or the first operation needs
    // the card.
    if (!reader->IsExternalPcsc())
        return CKR_OK;
    Lock();
    // A failed detection becomes the result of Attach, although reader and lock stay attached.
    CK_RV rv = Guarded(
        [&]
        {
            CK_RV result = CKR_OK;
            if (m_card == nullptr)
                result = DetectCard(false);
            if (result != CKR_OK)
                TraceWrite("HandlerSC - Detect failed");
            return result;
        });
    Unlock(HANDLER_UNLOCK_PLAIN);
    return rv;
}

bool HandlerSC::Lock()
{
    // The position lock comes first here and is released last in Unlock. Code holding only the
    // handler lock must not call Lock, since the reversed order could deadlock with another
    // thread.
    if (m_positionLock != nullptr)
        m_positionLock->Lock();
    m_lock.Lock();
    ++m_lockDepth;
    // While a login keeps the session, the last Unlock left the reader marked as held, so there is
    // nothing to mark again.
    if (m_keepLocked != 0)
        return false;
    if (m_reader != nullptr)
        m_reader->heldByHandler.store(1);
    return true;
}

void HandlerSC::Unlock(int mode)
{
    // A card lost during a nested operation is forgotten only here, once no
    // caller inside the lock uses its profiles any more.
    if (m_lockDepth == 1 && m_lostSlot != 0)
    {
        // Cleared before the work starts, so an exception in it does not leave the same removal
        // pending for the next Unlock.
        const CK_SLOT_ID slot = m_lostSlot;
        m_lostSlot = 0;
        Guarded(
            [&]
            {
                ForgetLostCard(slot);
                return CK_RV(CKR_OK);
            });
    }
    // Must come before the release step below, which asks the reader for the configured delay. A
    // delay that is already set is kept.
    if (mode == HANDLER_UNLOCK_LOGIN && m_reader != nullptr && m_reader->pinPadPresent != 0 &&
        ReaderGlobalSettings().lockDelay.load() == 0)
    {
        // A PIN entered on a PIN pad lives only as long as the card
        // session, so the session is kept for a while after the login.
        ReaderGlobalSettings().lockDelay.store(3);
        TraceWrite("HandlerSC - Reader lock delay activated (%u seconds)", 3u);
    }
    if (ProfileGlobalSettings().keepLoggedInLocked.load())
    {
        // The slots of a position share one card, so a login on any of them is enough to keep the
        // session.
        bool anyLogin = false;
        for (const PinCacheEntry& entry : m_pinCache)
            anyLogin = anyLogin || entry.loginType != HANDLER_LOGIN_NONE;
        // Only an unlock after a login can start the hold. The other modes can only end it, once
        // no slot is logged in any more. What is held is the reader's session; both locks are
        // released below in either case.
        if (mode == HANDLER_UNLOCK_LOGIN)
        {
            if (m_keepLocked == 0 && anyLogin)
                m_keepLocked = 1;
        }
        else if (m_keepLocked != 0)
            m_keepLocked = anyLogin ? 1 : 0;
    }
    if (m_keepLocked == 0 && m_reader != nullptr)
    {
        // The session is ended at once only if the reader does not take over a delayed release.
        // The open mark is cleared in both cases, since the handler no longer counts the session
        // as its own.
        if (m_reader->sessionOpen.load() != 0 && !m_reader->DelayRelease(READER_DELAY_CONFIGURED))
            m_reader->EndSession();
        m_reader->sessionOpen.store(0);
        m_reader->heldByHandler.store(0);
    }
    // The depth is protected by the handler lock, so it is lowered before that lock is released.
    --m_lockDepth;
    m_lock.Unlock();
    if (m_positionLock != nullptr)
        m_positionLock->Unlock();
}

// Pointer and PIN count are cleared together because slot mapping reads them as a pair. Any
// CProfile or store pointer taken from ProfileOfSlot earlier is invalid after this.
void HandlerSC::ReleaseProfiles()
{
    for (int i = 0; i < 3; ++i)
    {
        delete m_profiles[i];
        m_profiles[i] = nullptr;
        m_pinCount[i] = 0;
    }
}

// The public flags stay set, so a logout does not cause public objects to be listed again.
void HandlerSC::ForgetPrivateLoads()
{
    for (int i = 0; i < 3; ++i)
    {
        m_loadedUser[i] = 0;
        m_loadedSO[i] = 0;
    }
}

void HandlerSC::ResetLoadState()
{
    for (int i = 0; i < 3; ++i)
    {
        m_loadedPublic[i] = 0;
        m_loadedUser[i] = 0;
        m_loadedSO[i] = 0;
    }
}

CK_RV HandlerSC::Begin(CK_SLOT_ID slotId, CProfile** profile)
{
    *profile = nullptr;
    if (m_card == nullptr)
    {
        // Detecting without keep also clears the PIN caches, so a login cached while no card was
        // known does not carry over to the card found now.
        const CK_RV rv = DetectCard(false);
        if (rv != CKR_OK)
        {
            TraceWrite("HandlerSC - Detect failed");
            return rv;
        }
    }
    *profile = ProfileOfSlot(slotId);
    // Success does not promise a profile: on a card with fewer PINs than slots the pointer stays
    // null, and the caller must test it separately.
    return CKR_OK;
}

// ---- Card presence ------------------------------------------------------------------------

bool HandlerSC::HasCardChanged(CK_SLOT_ID, bool storedPresence)
{
    if (m_reader == nullptr || m_reader->IsExternalPcsc())
        return false;
    // The mark is only read here, not consumed. A slot stored as present thus keeps reporting a
    // change until OnCardEvent takes the mark.
    if (storedPresence && m_lost.load() != 0)
        return true;
    // Taking just the handler lock leaves the reader's held mark and the session state untouched,
    // unlike Lock.
    CriticalHold<CCritical> hold(m_lock);
    // Stays false if the reader query throws, so a failed query does not count as a change.
    bool changed = false;
    Guarded(
        [&]
        {
            changed = m_reader->IsCardPresent() != storedPresence;
            return CKR_OK;
        });
    return changed;
}

bool HandlerSC::OnCardEvent(CK_SLOT_ID slotId, bool check)
{
    const int index = static_cast<int>(slotId % 3);
    // Without check this only reads an atomic flag and takes no lock, so it does not wait for a
    // running card operation.
    if (!check || m_reader == nullptr || m_reader->IsExternalPcsc())
        return m_present[index] != 0;
    Lock();
    bool present = false;
    if (m_lost.exchange(0) != 0)
    {
        // Lost during an operation and forgotten then: the removal is
        // reported before a card found now is detected.
        TraceWrite("HandlerSC - Card removed");
        Unlock(HANDLER_UNLOCK_PLAIN);
        return false;
    }
    Guarded(
        [&]
        {
            present = m_reader->IsCardPresent();
            if (present && m_present[index] == 0)
            {
                TraceWrite("HandlerSC - Card inserted");
                // Only the position's first slot detects. The second and third use the profiles
                // and flags that this detection set up, so one inserted card is not identified
                // three times.
                if (IsFirstOfPosition(slotId))
                    DetectCard(false);
                CProfile* profile = ProfileOfSlot(slotId);
                // A card in the reader does not fill every slot: with a single PIN on the card
                // only the first slot reports a token, and the other two stay empty.
                present = profile != nullptr && profile->HasPin(PinTypeOfSlot(slotId, true));
            }
            else if (!present && m_present[index] != 0)
            {
                TraceWrite("HandlerSC - Card removed");
                // Whichever slot notices the removal first clears all three presence flags, so the
                // other slots find themselves empty and do not repeat the cleanup.
                ForgetRemovedCard(slotId);
            }
            m_present[index] = present ? 1 : 0;
            // Runs at every checked event, also when nothing changed.
            RestoreCachedPin(slotId, false);
            return CKR_OK;
        });
    Unlock(HANDLER_UNLOCK_PLAIN);
    return present;
}

CK_RV HandlerSC::CheckCardLost(CK_SLOT_ID slotId, CK_RV rv)
{
    // The card of an application's own PC/SC connection stays as long as
    // the application keeps the connection.
    if (m_reader == nullptr || m_reader->IsExternalPcsc())
        return rv;
    // The result code alone can prove the loss. For any other error the reader is asked, because a
    // pulled card may surface as a general failure.
    bool lost = rv == CKR_DEVICE_REMOVED;
    Guarded(
        [&]
        {
            if (!lost)
                lost = !m_reader->IsCardPresent();
            return CK_RV(CKR_OK);
        });
    if (!lost)
        return rv;
    // Nested operations can each arrive here for the same loss; it is traced once.
    if (m_lostSlot == 0)
        TraceWrite("HandlerSC - Card removed during operation (%s)",
                   rv == CKR_DEVICE_REMOVED ? "removed" : "absent");
    // Only noted here: code further up the call chain may still hold the profile, so freeing it
    // waits for the outermost Unlock.
    m_lostSlot = slotId;
    return CKR_DEVICE_REMOVED;
}

void HandlerSC::ForgetLostCard(CK_SLOT_ID slotId)
{
    ForgetRemovedCard(slotId);
    // From here HasCardChanged reports a change for a slot stored as present, and the next checked
    // OnCardEvent returns empty once and clears the mark.
    m_lost = 1;
}

void HandlerSC::ForgetRemovedCard(CK_SLOT_ID slotId)
{
    ClearLogin(slotId, true);
    // Must precede ForgetCard, since the profiles were built with a pointer to the driver.
    ReleaseProfiles();
    ForgetCard();
    for (int i = 0; i < 3; ++i)
    {
        m_pinCache[i].Clear();
        m_present[i] = 0;
    }
    ResetLoadState();
    // The cache object outlives the card and serves the next one too, so the file loaded from this
    // card has to be dropped explicitly.
    Cache()->ClearLoadedFile();
}

void HandlerSC::ForgetCard()
{
    // The reader lets go of the driver before it is deleted, so it is not left with a dangling
    // pointer.
    if (m_reader != nullptr)
        m_reader->SetCard(nullptr);
    delete m_card;
    m_card = nullptr;
}

CCache* HandlerSC::Cache()
{
    // If the constructor throws, call_once does not count as done and the next call tries again.
    std::call_once(m_cacheMade, [this] { m_cache = std::make_unique<CCache>(); });
    return m_cache.get();
}

CProfile* HandlerSC::MakeFallbackProfile()
{
    // [SmartCard] DefaultProfile names the fallback: "PKCS#15" the PKCS#15
    // profile, "ISO7816-15" the ISO 7816-15 profile, "GemSAFE v2" the ISO
    // 7816-15 profile of GemSAFE V2 cards (each set up without EF(DIR) and
    // default AID), "GemSAFE v1" and "GemSAFE" the GemSAFE profile; any
    // other name and a fallback that cannot be made get the plain profile.
    const std::string name = HandlerGlobalSettings().DefaultProfile();
    // The nothrow form gives null when memory runs out. Control then falls through the other
    // names, which cannot match, to the plain profile at the end.
    if (name == "PKCS#15")
        if (CProfile* profile = new (std::nothrow) CProfilePKCS15(m_card, Cache()))
            return profile;
    if (name == "ISO7816-15")
        if (CProfile* profile = new (std::nothrow) CProfile7816_15(m_card, Cache()))
            return profile;
    if (name == "GemSAFE v2")
        if (CProfile* profile = new (std::nothrow) CProfileGemSafeV2(m_card, Cache()))
            return profile;
    if (name == "GemSAFE v1" || name == "GemSAFE")
        if (CProfile* profile = CreateProfileGemSafe(m_card, Cache()))
            return profile;
    // Null from here means that even the plain profile could not be allocated, which DetectCard
    // treats as no usable card.
    return new (std::nothrow) CProfile(m_card, Cache());
}

CK_RV HandlerSC::DetectCard(bool keep)
{
    bool known = false;
    if (m_reader == nullptr)
        TraceWrite("HandlerSC - No card reader");
    else if (!m_reader->IsCardPresent())
        TraceWrite("HandlerSC - Card not present");
    else
    {
        ResetLoadState();
        if (!keep)
            for (PinCacheEntry& entry : m_pinCache)
                entry.Clear();
        // Released also with keep: profiles are rebuilt on every detection, and only driver and
        // PINs can survive it.
        ReleaseProfiles();
        if (!keep)
            ForgetCard();
        if (m_card == nullptr)
        {
            // Ownership passes from the returned smart pointer to the raw member, which ForgetCard
            // deletes. With keep this is reached only if no driver was left.
            m_card = CreateCard(m_reader).release();
            if (m_card == nullptr)
                TraceWrite("HandlerSC - Failed to identify card");
        }
        known = m_card != nullptr;
    }
    if (known)
    {
        // Provisional, and visible at once to the queries that read the flags without a lock; the
        // loop at the end works it out from the profile.
        m_present[1] = 1;
        // The same object goes to each maker call, so findings for one application index are
        // available to the next.
        ProfileDetection run;
        // The handler's own maker wins over the process-wide one, and CreateProfile is used when
        // neither is set.
        HandlerProfileMaker maker = m_profileMaker != nullptr ? m_profileMaker : g_profileMaker.load();
        if (maker == nullptr)
            maker = &CreateProfile;
        for (uint64_t i = 0; i < 3; ++i)
        {
            CProfile* profile = maker(m_card, Cache(), i, run);
            // Null ends the search, whereas a profile that fails to select or initialise below is
            // deleted and the next index is still tried.
            if (profile == nullptr)
                break;
            if (profile->SelectApplication(nullptr) != CKR_OK)
            {
                TraceWrite("HandlerSC - Failed to select profile root");
                delete profile;
            }
            else if (profile->Initialize() != CKR_OK)
            {
                TraceWrite("HandlerSC - Failed to initialize profile (%d)", static_cast<int>(i));
                delete profile;
            }
            else
            {
                m_profiles[i] = profile;
                m_pinCount[i] = profile->GetPinCount();
            }
        }
        // An identified card without a usable first profile still gets one, so that the position's
        // first slot can describe it.
        if (m_profiles[0] == nullptr)
        {
            TraceWrite("HandlerSC - No matchning profile found, using base class");
            CProfile* fallback = MakeFallbackProfile();
            if (fallback == nullptr)
            {
                TraceWrite("HandlerSC - Out of memory");
                ForgetCard();
                known = false;
            }
            else
            {
                m_profiles[0] = fallback;
                // Counted as one PIN by hand, because slot mapping passes over a profile whose
                // count is 0.
                m_pinCount[0] = 1;
                fallback->Initialize();
            }
        }
    }
    if (known)
    {
        TraceWrite("HandlerSC - New card detected");
        // The ids 1 to 3 stand for the slots of any position, as mapping and flags depend only on
        // the id modulo 3: slots 7, 8 and 9 use indexes 1, 2 and 0 just as these do. This has to
        // follow the profile loop, since PIN types come from the finished counts.
        for (CK_SLOT_ID id = 1; id <= 3; ++id)
        {
            CProfile* profile = ProfileOfSlot(id);
            if (profile != nullptr)
                m_present[id % 3] = profile->HasPin(PinTypeOfSlot(id, true)) ? 1 : 0;
        }
        return CKR_OK;
    }
    for (std::atomic<uint8_t>& flag : m_present)
        flag = 0;
    return CKR_TOKEN_NOT_PRESENT;
}

CK_RV HandlerSC::Reinitialize(CK_SLOT_ID slotId)
{
    Lock();
    const CK_RV rv = Guarded(
        [&]
        {
            CStoreObject* store = nullptr;
            CProfile* profile = ProfileOfSlot(slotId, &store);
            // With no profile there is nothing to rebuild, so only the reader is recovered and the
            // call still succeeds.
            if (profile == nullptr)
            {
                if (m_reader != nullptr)
                    m_reader->RecoverAfterError(true);
                return CK_RV(CKR_OK);
            }
            // The card is rebuilt once, through the slot of a profile's first PIN; other slots
            // succeed without doing anything. A slot logged in as security officer maps to the SO
            // type and is passed over as well.
            if (PinTypeOfSlot(slotId, true) != CARD_PIN_USER1)
                return CK_RV(CKR_OK);
            if (store != nullptr)
                store->Clear(false);
            ResetLoadState();
            profile->ClearCache();
            // This deletes the profile and its store, so neither pointer may be used afterwards.
            // Keeping driver and cached PINs lets logins survive the rebuild.
            return DetectCard(true);
        });
    Unlock(HANDLER_UNLOCK_PLAIN);
    return rv;
}

CK_RV HandlerSC::DelayRelease(uint64_t seconds)
{
    Lock();
    const CK_RV rv = Guarded(
        [&]
        {
            if (m_card == nullptr)
            {
                const CK_RV detected = DetectCard(false);
                if (detected != CKR_OK)
                {
                    TraceWrite("HandlerSC - Detect failed");
                    return detected;
                }
            }
            if (m_reader != nullptr)
                m_reader->DelayRelease(seconds);
            return CK_RV(CKR_OK);
        });
    Unlock(HANDLER_UNLOCK_PLAIN);
    return rv;
}

// ---- Slot mapping ---------------------------------------------------------------------------

CProfile* HandlerSC::ProfileOfSlot(CK_SLOT_ID slotId, CStoreObject** store)
{
    if (store != nullptr)
        *store = nullptr;
    if (slotId == 0)
        return nullptr;
    const uint64_t ordinal = OrdinalOf(slotId);
    uint64_t sum = 0;
    for (int i = 0; i < 3 && m_profiles[i] != nullptr; ++i)
    {
        // With PIN counts 1 and 2, slot 5 has ordinal 2: the sum is 1 after the first profile and
        // 3 after the second, so the second serves it. With one PIN in total the same slot gets
        // null.
        sum += m_pinCount[i];
        if (sum >= ordinal)
        {
            CProfile* profile = m_profiles[i];
            // A lookup is not free of effects: each one tells the profile whether the card has
            // more than one application.
            profile->SetCardApplication(m_profiles[0] != nullptr && m_profiles[1] != nullptr);
            if (store != nullptr)
                *store = profile->objectStore.get();
            return profile;
        }
    }
    return nullptr;
}

bool HandlerSC::TestFeature(CK_SLOT_ID slotId, uint64_t featureMask)
{
    CriticalHold<CCritical> hold(m_lock);
    bool result = false;
    Guarded(
        [&]
        {
            CProfile* profile = ProfileOfSlot(slotId);
            result = profile != nullptr && profile->TestFeature(featureMask);
            return CKR_OK;
        });
    return result;
}

uint8_t HandlerSC::PinTypeOfSlot(CK_SLOT_ID slotId, bool useLogin)
{
    if (slotId == 0)
        return CARD_PIN_NONE;
    // Checked before any mapping, so a security officer login overrides the user type even if no
    // profile serves the slot. Callers wanting the slot's own PIN pass false.
    if (useLogin && m_pinCache[slotId % 3].loginType == HANDLER_LOGIN_SO)
        return CARD_PIN_SO;
    const uint64_t ordinal = OrdinalOf(slotId);
    uint64_t before = 0;
    for (int i = 0; i < 3 && m_profiles[i] != nullptr; ++i)
    {
        // With PIN counts 1 and 2, slot 6 has ordinal 3: the first profile covers only 1, so
        // before becomes 1, the second reaches 3, and the offset 2 selects USER2.
        if (before + m_pinCount[i] >= ordinal)
        {
            static const uint8_t kTypes[] = {CARD_PIN_USER1, CARD_PIN_USER2, CARD_PIN_USER3};
            const uint64_t offset = ordinal - before;
            return offset >= 1 && offset <= 3 ? kTypes[offset - 1] : CARD_PIN_NONE;
        }
        before += m_pinCount[i];
    }
    return CARD_PIN_NONE;
}

CK_SLOT_ID HandlerSC::SlotOfObject(CK_SLOT_ID slotId, CProfile* profile, uint8_t pinType)
{
    if (pinType == CARD_PIN_NONE)
        return 0;
    uint64_t before = 0;
    // The reverse of PinTypeOfSlot: PINs of the profiles ahead of this one are counted first.
    for (int i = 0; i < 3 && m_profiles[i] != nullptr && m_profiles[i] != profile; ++i)
        before += m_pinCount[i];
    // The PIN's place within its profile: PIN type 1 is the first, 2 the
    // second, 4 the third, 8 the fourth.
    uint64_t offset = 0;
    // Type 4 is shifted twice and gives offset 2. Only the low four bits count, so the SO type
    // 0x80 ends up at the profile's first slot.
    for (uint8_t bit = pinType & 0x0F; bit > 1; bit >>= 1)
        ++offset;
    return SlotIdToFirstOfReader(slotId) + before + offset;
}

uint64_t HandlerSC::TotalPinCount() const
{
    uint64_t total = 0;
    for (int i = 0; i < 3 && m_profiles[i] != nullptr; ++i)
        total += m_pinCount[i];
    return total;
}

// ---- Slot and token information -------------------------------------------------------------

CK_RV HandlerSC::GetSlotInfo(CK_SLOT_ID slotId, CK_SLOT_INFO* info)
{
    // No lock is taken here; presence comes from the atomic flags, so listing slots does not wait
    // for card work.
    std::memset(info, 0, sizeof *info);
    char name[128] = {};
    if (m_reader != nullptr)
        m_reader->GetName(name, sizeof name, false);
    const size_t length = std::strlen(name);
    std::memset(info->slotDescription, ' ', sizeof info->slotDescription);
    if (length <= 64)
        std::memcpy(info->slotDescription, name, length);
    else
    {
        // Cut before a bracket after the start, else at a blank in the
        // second half, and give the position's two digits.
        size_t n = 0;
        // The first bracket from index 16 on wins, which keeps at least 16 characters of the name.
        for (size_t i = 16; i < length && n == 0; ++i)
            if (name[i] == '(' || name[i] == '[')
                n = i;
        if (n == 0)
        {
            n = 64;
            for (size_t i = 32; i < length; ++i)
                if (name[i] == ' ')
                {
                    n = i;
                    break;
                }
        }
        // Leaves room for a blank and two digits: 61 + 3 fills the 64 bytes exactly.
        if (n + 3 > 64)
            n = 61;
        // Drops blanks before the cut so that a single one separates name and digits. With a
        // bracket at 40 and a blank at 39, 39 characters are kept and the digits land at 40 and
        // 41.
        while (n > 8 && name[n - 1] == ' ')
            --n;
        // A negative position is shown as 00; position 5 gives 05.
        const int position = std::max(0, SlotIdToReaderPosition(slotId));
        std::memcpy(info->slotDescription, name, n);
        info->slotDescription[n] = ' ';
        info->slotDescription[n + 1] = static_cast<CK_UTF8CHAR>('0' + position / 10 % 10);
        info->slotDescription[n + 2] = static_cast<CK_UTF8CHAR>('0' + position % 10);
    }
    std::memset(info->manufacturerID, ' ', sizeof info->manufacturerID);
    if (m_reader != nullptr)
    {
        const char* maker = m_reader->Manufacturer();
        std::memcpy(info->manufacturerID, maker, std::min<size_t>(std::strlen(maker), 32));
        info->hardwareVersion.major = m_reader->versionMajor;
        info->hardwareVersion.minor = m_reader->versionMinor;
    }
    info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    if (m_present[slotId % 3] != 0)
        info->flags |= CKF_TOKEN_PRESENT;
    if (external != 0)
        info->flags |= 0x80000000ul;
    return CKR_OK;
}

CK_RV HandlerSC::GetTokenInfo(CK_SLOT_ID slotId, bool refresh, CK_TOKEN_INFO* info)
{
    return WithProfile(
        slotId, HANDLER_UNLOCK_PLAIN, CKR_TOKEN_NOT_PRESENT,
        [&](CProfile* profile)
        {
            CK_RV result = CKR_OK;
            const uint8_t pinType = PinTypeOfSlot(slotId, true);
            if (!profile->HasPin(pinType))
                return CK_RV(CKR_TOKEN_NOT_PRESENT);
            // A change made by another process empties the store and refreshes the profile first,
            // so the fields below describe the card's present state.
            if (profile->CheckCardChanged(false))
            {
                TraceWrite("HandlerSC - Card updated by another process");
                SetExternUpdated(slotId);
            }
            // The card is asked for the PIN status only on request, and not while a challenge is
            // valid, a PIN pad is present or the slot is logged in. m_reader and m_card need no
            // test in this body, because a profile exists only for a card made from the reader.
            if (refresh && !m_card->IsChallengeValid() && m_reader->pinPadPresent == 0 &&
                !CheckLogin(slotId, HANDLER_USER_ANY))
                profile->GetPinStatus(pinType);

            std::memset(info, 0, sizeof *info);
            if (m_reader->pinPadPresent != 0)
                info->flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
            char* model = reinterpret_cast<char*>(info->model);
            char* label = reinterpret_cast<char*>(info->label);
            char* manufacturer = reinterpret_cast<char*>(info->manufacturerID);
            char* serial = reinterpret_cast<char*>(info->serialNumber);
            m_card->GetModelPadded(model, sizeof info->model);
            m_card->GetManufacturerPadded(manufacturer, sizeof info->manufacturerID);
            info->ulMaxSessionCount = 256;
            info->ulMaxRwSessionCount = 256;
            // Starting values; the same structure goes to the profile's GetMemoryInfo below, which
            // may replace them.
            info->ulTotalPublicMemory = 0xFFFFFFFFul;
            info->ulFreePublicMemory = 0xFFFFFFFFul;
            info->ulTotalPrivateMemory = 0xFFFFFFFFul;
            info->ulFreePrivateMemory = 0xFFFFFFFFul;

            PinInfo pin;
            if (profile->GetProfileId() == PROFILE_ID_PLAIN || profile->GetPinInfo(pinType, &pin) != CKR_OK)
            {
                // The error does not end the call: model, manufacturer and versions are still
                // filled in, so the caller can show what is in the reader.
                if (m_card->typeCode == CARD_TYPE_PLAIN || m_card->typeCode == CARD_TYPE_UNSUPPORTED)
                    result = CKR_TOKEN_NOT_RECOGNIZED;
                else
                {
                    m_card->GetLabelText(label);
                    m_card->GetSerialNumberPadded(serial, sizeof info->serialNumber);
                }
            }
            else
            {
                uint8_t major = 0;
                uint8_t minor = 0;
                profile->GetVersion(&major, &minor);
                info->firmwareVersion.major = major;
                info->firmwareVersion.minor = minor;
                profile->GetSerialNumberPadded(serial, sizeof info->serialNumber);
                // The slot's own PIN type is used, so the label stays the same while the security
                // officer is logged in. The last argument tells the profile that several PINs, and
                // so several tokens, share the card.
                profile->GetTokenLabel(PinTypeOfSlot(slotId, false), label, sizeof info->label,
                                       TotalPinCount() > 1);
                profile->GetManufacturerId(manufacturer, sizeof info->manufacturerID);
                profile->GetMemoryInfo(info);
                info->flags |= CKF_TOKEN_INITIALIZED;
                // A maximum length of 0 means there is no PIN to enter, so no login is demanded
                // and no PIN state is reported.
                if (pin.maximumLength != 0)
                {
                    info->flags |= CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED;
                    if (pin.flags & PIN_FLAG_EXPIRED)
                        info->flags |= CKF_USER_PIN_TO_BE_CHANGED;
                    if (pin.flags & PIN_FLAG_TWO_TRIES)
                        info->flags |= CKF_USER_PIN_COUNT_LOW;
                    if (pin.flags & PIN_FLAG_ONE_TRY)
                        info->flags |= CKF_USER_PIN_FINAL_TRY;
                    if (pin.flags & PIN_FLAG_LOCKED)
                        info->flags |= CKF_USER_PIN_LOCKED;
                }
                info->ulMaxPinLen = pin.maximumLength;
                info->ulMinPinLen = pin.minimumLength;
                // An unknown model borrows the start of the label, cut to the shorter model field.
                if (strncasecmp(model, "<Unknown>", 9) == 0)
                    std::memcpy(model, label, sizeof info->model);
            }
            info->hardwareVersion.major = m_card->versionMajor;
            info->hardwareVersion.minor = m_card->versionMinor;
            // Translation comes last, since the fields may hold names of language texts: a model
            // copied from the label must still carry the name to be looked up itself.
            TranslateText(label, sizeof info->label);
            TranslateText(manufacturer, sizeof info->manufacturerID);
            TranslateText(model, sizeof info->model);
            return result;
        });
}

CK_RV HandlerSC::GetCacheId(CK_SLOT_ID slotId, CBuffer* out)
{
    return WithProfile(slotId, HANDLER_UNLOCK_PLAIN, CKR_TOKEN_NOT_PRESENT,
                       [&](CProfile* profile)
                       {
                           if (!profile->HasPin(PinTypeOfSlot(slotId, true)))
                               return CK_RV(CKR_TOKEN_NOT_PRESENT);
                           const CBuffer& id = profile->GetCacheId();
                           // Copied because the id belongs to the profile, which may be deleted
                           // once the locks are released.
                           return CK_RV(out->Assign(id.data, id.length));
                       });
}

CK_RV HandlerSC::GetMechanismList(CK_SLOT_ID slotId, CK_MECHANISM_TYPE* list, CK_ULONG* count)
{
    // CKR_FUNCTION_FAILED stands for a known card without a profile for this slot; an empty reader
    // still gives the detection's CKR_TOKEN_NOT_PRESENT.
    return WithProfile(slotId, HANDLER_UNLOCK_PLAIN, CKR_FUNCTION_FAILED,
                       [&](CProfile* profile) { return profile->GetMechanismList(list, count); });
}

CK_RV HandlerSC::GetMechanismInfo(CK_SLOT_ID slotId, CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info)
{
    return WithProfile(slotId, HANDLER_UNLOCK_PLAIN, CKR_FUNCTION_FAILED,
                       [&](CProfile* profile) { return profile->GetMechanismInfo(mechanism, info); });
}

// ---- Change tracking ------------------------------------------------------------------------

void HandlerSC::SetExternUpdated(CK_SLOT_ID slotId)
{
    CStoreObject* store = nullptr;
    CProfile* profile = ProfileOfSlot(slotId, &store);
    if (profile == nullptr)
        return;
    if (store != nullptr)
        store->Clear(false);
    // Drops the load flags of all three slots, although only this slot's store was emptied.
    ResetLoadState();
    profile->Refresh();
}

bool HandlerSC::CheckExternalUpdate(CK_SLOT_ID slotId)
{
    const HandlerSettings& settings = HandlerGlobalSettings();
    // Tested before anything touches the card, so with the validation switched off an operation
    // pays nothing for it.
    if (settings.externCacheUpdate.load() || !settings.validateUpdateCounter.load())
        return false;
    CProfile* profile = ProfileOfSlot(slotId);
    if (profile == nullptr)
        return false;
    // The slot's application is selected before the profile looks for a change, since another
    // application may have been selected last.
    profile->SelectApplication(nullptr);
    if (!profile->CheckCardChanged(true))
        return false;
    TraceWrite("HandlerSC - Updated externally");
    SetExternUpdated(slotId);
    return true;
}

void HandlerSC::MarkCardUpdated(CK_SLOT_ID slotId, PinRecord* pin)
{
    CProfile* profile = ProfileOfSlot(slotId);
    if (profile == nullptr)
        return;
    if (!HandlerGlobalSettings().externCacheUpdate.load())
        profile->MarkCardUpdated(pin, true);
    // Called for its effect on the profile, not for its result, and only after the change made
    // here has been counted.
    profile->CheckCardChanged(true);
}

// ---- Exception guard ------------------------------------------------------------------------

void HandlerSC::OnException()
{
    TraceWrite("HandlerSC - Internal exception");
    try
    {
        // The report comes first because it reads the driver's sensitive mark and the reader's
        // buffers; once the driver is forgotten that mark is gone.
        ReportException(m_reader);
        ReleaseProfiles();
        ForgetCard();
    }
    catch (...)
    {
        // A second failure while forgetting the card leaves the pointers
        // cleared all the same.
        for (int i = 0; i < 3; ++i)
        {
            m_profiles[i] = nullptr;
            m_pinCount[i] = 0;
        }
        m_card = nullptr;
    }
    // With the PIN caches cleared every slot counts as logged out. The load flags are not touched
    // here; the next DetectCard that finds a card resets them.
    for (int i = 0; i < 3; ++i)
    {
        m_present[i] = 0;
        m_pinCache[i].Clear();
    }
}

void HandlerSC::ReportException(CReader* reader)
{
    std::string text = "Unhandled exception in smart card handler.";
    if (reader != nullptr)
    {
        char name[65] = {};
        reader->GetName(name, 64, true);
        size_t length = 64;
        while (length > 0 && name[length - 1] == ' ')
            --length;
        text += " [";
        text.append(name, length);
        text += "]";
        const CBuffer& command = reader->sendBuffer;
        const CBuffer& response = reader->receiveBuffer;
        if (command.length != 0)
        {
            // A command with PIN or key material shows only its header, its
            // answer only the status word.
            const bool sensitive = IsSensitiveCommand(command, m_card);
            const uint64_t commandShown =
                sensitive ? std::min<uint64_t>(command.length, 4) : std::min<uint64_t>(command.length, 261);
            const uint64_t responseLength = std::min<uint64_t>(response.length, 258);
            // For a sensitive command an 18-byte answer starts at 16, leaving the two status
            // bytes. An answer of two bytes or fewer is shown whole.
            const uint64_t responseStart = sensitive && responseLength > 2 ? responseLength - 2 : 0;
            text += "\n\nData:\n";
            AppendHex(text, command.data, commandShown);
            text += "\n\nResponse:\n";
            AppendHex(text, response.data + responseStart, responseLength - responseStart);
        }
        if (text.size() > 2047)
            text.resize(2047);
        const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
        const uint64_t previous = reader->lastReportTime;
        // Stored whether or not a report starts, so the 600 seconds run from the last exception:
        // failures at 0, 500 and 1000 seconds start one report, the first.
        reader->lastReportTime = now;
        if (now > previous + 600)
        {
            // Loaded once, so the pointer tested is the pointer called even if the hook is
            // replaced meanwhile.
            const HandlerReportStarter starter = g_reportStarter.load();
            if (starter != nullptr)
                starter(0, CKR_OK, text.c_str(), nullptr);
            else
                HelperStartReport(0, CKR_OK, text.c_str(), nullptr);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
}

uint64_t HandlerSC::NowMilliseconds() const
{
    if (m_clock != nullptr)
        return m_clock();
    // The steady clock is unaffected by changes of the system time. Its values have no meaning as
    // dates and serve only to measure intervals.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}
