// CryptoKi's life: initialisation with its settings, finalisation and the
// re-reading of tokens and readers.
#include "pkcs11/frontend/CryptoKi.h"

#include "der/crypto/Random.h"
#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CriticalHold.h"
#include "pkcs11/frontend/CEngineEcc.h"
#include "pkcs11/frontend/CEngineKeyGen.h"
#include "pkcs11/frontend/CStoreSession.h"
#include "pkcs11/frontend/CipherSelfTest.h"
#include "pkcs11/frontend/DigestSelfTest.h"
#include "pkcs11/frontend/MechanismPolicy.h"
#include "pkcs11/frontend/ModuleHelpers.h"
#include "pkcs11/frontend/Pkcs11SettingRows.h"
#include "pkcs11/frontend/ReaderEvents.h"
#include "pkcs11/frontend/Slot.h"
#include "pkcs11/objects/CStoreObject.h"
#include "pkcs11/objects/MyObject.h"
#include "pkcs11/readers/PcscService.h"
#include "pkcs11/readers/ReaderHooks.h"
#include "pkcs11/tokens/CToken.h"
#include "pkcs11/tokens/Supervisor.h"
#include "platform/SystemRandom.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

namespace
{

// Builds, refreshes and takes down the process-wide record under its recursive lock. Initialize
// allocates the tables, reads the settings, seeds the random pool, runs the optional self-tests
// and creates the handle stores before LoadSlots fills the slot table. Once the record is marked
// initialised, a failing step undoes the work through Finalize, which waits for busy threads
// before it frees anything. Reinitialize keeps the record and re-reads tokens and readers in
// place.
constinit CryptoKi g_cryptoKi;

// Rounds of 100 ms that Finalize gives waiting threads to leave.
constexpr int kFinalizeWaitRounds = 15;

// Fills a fixed-width field that has no terminating zero: a short or null text is followed by
// blanks, a long one is cut. With size 32, a text of 40 characters gives its first 32.
void CopyPadded(CK_UTF8CHAR* field, size_t size, const char* text)
{
    std::memset(field, ' ', size);
    const size_t length = text ? std::strlen(text) : 0;
    std::memcpy(field, text, length < size ? length : size);
}

} // namespace

// The object is constant-initialised, so it can be used before any dynamic initialiser of the
// module has run.
CryptoKi& CryptoKi::Global()
{
    return g_cryptoKi;
}

// Makes the lock on first use if there is none yet. Two threads may both build one, but the
// exchange lets a single pointer in; the loser deletes its own and, because a failed exchange
// loads the stored value into lock, returns the winner's.
CCritical& CryptoKi::Lock()
{
    CCritical* lock = m_lock.load();
    if (!lock)
    {
        CCritical* fresh = new CCritical();
        if (m_lock.compare_exchange_strong(lock, fresh))
            lock = fresh;
        else
            delete fresh;
    }
    return *lock;
}

void CryptoKi::FillLibraryInfo()
{
    m_info.cryptokiVersion = CK_VERSION{2, 11};
    m_info.flags = 0;
    m_info.libraryVersion = CK_VERSION{6, 9};
    CopyPadded(m_info.manufacturerID, sizeof m_info.manufacturerID, ProductIdentityCompanyName());
    char product[64];
    // Emptied first, so that the text is terminated even if the call below writes nothing; the
    // description is then all blanks.
    product[0] = 0;
    GetProductName(product, sizeof product);
    CopyPadded(m_info.libraryDescription, sizeof m_info.libraryDescription, product);
}

void CryptoKi::GetInfo(CK_INFO* info)
{
    CriticalHold hold(Lock());
    *info = m_info;
}

void CryptoKi::ReadSettings(CConfig* config)
{
    // Back to the defaults first, so that no setting of an earlier initialisation survives.
    // m_policy must exist by now when there is a configuration; Initialize has checked that.
    m_settings = CryptoKiSettings{};
    CryptoKiSettings& s = m_settings;
    if (config)
        m_policy->Read(*config);
    namespace rows = pkcs11_settings;
    const CSettingsReader settings(config);
    s.verifyAlgorithms = settings.Switch(rows::kVerifyAlgorithms);
    s.emptySlots = static_cast<CK_ULONG>(settings.Number(rows::kInsertEmptySlots));
    s.detectNewSlots = settings.Switch(rows::kDetectNewSlots);
    s.updateSlotsForEvent = settings.Switch(rows::kUpdateSlotsForEvent);
    s.logoutAtLastSession = settings.Switch(rows::kLogoutAtLastSession);
    s.separateThreadSearch = settings.Switch(rows::kSeparateThreadSearch);
    if (settings.Text(rows::kFriendlyName, s.friendlyName, sizeof s.friendlyName) && s.friendlyName[0])
        TraceWrite("Object - Friendly name format: '%s'", static_cast<const char*>(s.friendlyName));
    // Set even when the format is empty, so that a format from an earlier initialisation is
    // replaced.
    MyObject::SetFriendlyNameFormat(s.friendlyName);
    s.logonApplication = settings.Switch(rows::kLogonApplication);
    s.singlePin = settings.Switch(rows::kSinglePin);
    s.softTokenEvents = static_cast<uint8_t>(settings.Number(rows::kSoftTokenEvents));
    s.autoRepair = settings.Switch(rows::kSoftTokenAutoRepair);
    s.softTokenIgnore = settings.Switch(rows::kSoftTokenIgnore);
    s.softTokenDefault = settings.Switch(rows::kSoftTokenDefault);
    s.systemUseAll = settings.Switch(rows::kSoftTokenSystemUseAll);
    s.smartCardIgnore = settings.Switch(rows::kSmartCardIgnore);
}

// FillLibraryInfo must have run, since m_info is the first seed; the system's random bytes are
// added when they can be had.
void CryptoKi::SeedRandomPool()
{
    RandomSeed(reinterpret_cast<const uint8_t*>(&m_info), sizeof m_info);
    uint8_t system[8];
    if (SystemRandomFill(system, sizeof system))
        RandomSeed(system, sizeof system);
    std::memset(system, 0, sizeof system);
}

CK_RV CryptoKi::Initialize(const CK_C_INITIALIZE_ARGS* args)
{
    // Held until the function returns. The failure paths call Finalize, which takes the same lock
    // again, so this relies on the lock being recursive.
    CriticalHold hold(Lock());
    TraceWrite("CryptoKi - Initialize ...");
    if (m_initialized.load())
    {
        TraceWrite("CryptoKi - Reinitialize not allowed");
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    }
    CConfig config;
    // A missing configuration is no error: the steps below get a null pointer instead.
    const bool haveConfig = config.OpenGlobal(0) == CKR_OK;
    if (!haveConfig)
        TraceWrite("CryptoKi - NOTE: No configuration available!");
    FillLibraryInfo();

    // A finalised event may still be set for threads that were leaving.
    ResetEventIfIdle();
    // The trailing braces zero the tables. Loops over the slots depend on that, as a null entry
    // marks a free position.
    m_slots = new (std::nothrow) Slot* [kMaxSlots] {};
    m_eventFlags = new (std::nothrow) uint8_t[kMaxSlots + 1]{};
    m_notify = new (std::nothrow) NotifyEntry[kNotifyEntries]{};
    // SetMechanismPolicy may have made a policy before initialisation; it is kept, not replaced.
    if (!m_policy)
        m_policy = new (std::nothrow) MechanismPolicy();
    m_objects = new (std::nothrow) CStoreObject(2);
    m_sessions = new (std::nothrow) CStoreSession();
    if (!m_slots || !m_eventFlags || !m_notify || !m_policy || !m_objects || !m_sessions)
    {
        // FreeRecord is enough here: the record is not yet marked initialised and this call has
        // made no Supervisor. Tables that were not allocated are null, which delete accepts.
        FreeRecord();
        return CKR_HOST_MEMORY;
    }
    // Events posted under the last record name its slots.
    for (std::atomic<CK_SLOT_ID>& entry : m_posted)
        entry = 0;
    m_postedOverflow = false;
    // From here on a failure has to go through Finalize, which clears this flag again as well as
    // freeing the tables.
    m_initialized.store(true);
    ReadSettings(haveConfig ? &config : nullptr);
    SeedRandomPool();
    if (m_settings.verifyAlgorithms)
    {
        // The self-tests run in a fixed order and stop at the first failure:
        // digests, ciphers, the random distribution and RSA key generation,
        // then the elliptic-curve tests: the small test curve, the secp160r1
        // key pair and the published ECDSA vectors.
        const bool passed = DigestSelfTest() && CipherSelfTest() && RandomDistributionTrace() &&
                            RsaKeyGenSelfTest() && EccTestCurveSelfTest() && EccSecp160r1SelfTest() &&
                            EcdsaVectorSelfTest();
        TraceWrite("CryptoKi - Algorithm tests %s", passed ? "OK" : "FAILED");
        if (!passed)
        {
            TraceWrite("CryptoKi - Failed to validate algorithms");
            Finalize();
            return CKR_GENERAL_ERROR;
        }
    }

    CK_RV rv = m_sessions->Create(kFirstSessionHandle, kLastSessionHandle);
    if (rv != CKR_OK)
    {
        TraceWrite("CryptoKi - Failed to initialize session container");
        Finalize();
        return rv;
    }
    rv = m_objects->Create(kFirstSessionObject, kLastSessionObject);
    if (rv != CKR_OK)
    {
        TraceWrite("CryptoKi - Failed to initialize object container");
        Finalize();
        return rv;
    }

    rv = LoadSlots(args, haveConfig ? &config : nullptr);
    if (rv != CKR_OK)
    {
        TraceWrite("CryptoKi - Failed to load slots");
        Finalize();
        return rv;
    }
    config.Close(true);
    TraceWrite("CryptoKi - Initialize ... done");
    return CKR_OK;
}

// Must run after ReadSettings, as it both uses and overrides settings. On an error it returns with
// what it has built so far; Initialize then takes that down through Finalize.
CK_RV CryptoKi::LoadSlots(const CK_C_INITIALIZE_ARGS* args, CConfig* config)
{
    // The top flag bit selects the slot context, and the lowest bit counts only together with it:
    // 0x80000001 turns on both slotContext and externCacheUpdate, while 1 alone turns on neither.
    const bool slotContext = args && (args->flags & 0x80000000UL);
    bool externalOnly = false;
    bool externCacheUpdate = false;
    bool sessionToken = false;
    if (slotContext)
    {
        TraceWrite("CryptoKi - Initialized with specified slot context");
        m_settings.emptySlots = 0;
        m_settings.detectNewSlots = false;
        externalOnly = true;
        externCacheUpdate = (args->flags & 1) != 0;
    }
    else
    {
        sessionToken = CSettingsReader(config).Switch(pkcs11_settings::kSessionToken);
        externalOnly = m_settings.smartCardIgnore;
    }

    // The reader layer reports card resets and asks for service restarts
    // and reader checks through these.
    ReaderSetResetFunction(&Pkcs11SmartCardReset);
    ReaderSetRestartFunction(&Pkcs11RestartService);
    ReaderSetVerifyFunction(&Pkcs11VerifyReaders);
    // Stored in the member before it is initialised, so that Finalize finds and disposes of it if
    // a later step fails.
    m_supervisor = new (std::nothrow) Supervisor();
    if (!m_supervisor)
        return CKR_HOST_MEMORY;
    if (!m_supervisor->Initialize(config, externalOnly, externCacheUpdate))
    {
        TraceWrite("CryptoKi - Failed to initialize supervisor");
        return CKR_FUNCTION_FAILED;
    }
    // This return also passes over the loaded tokens, the session token and the shared empty slot,
    // not just the soft-token files.
    if (slotContext || m_settings.softTokenIgnore)
        return CKR_OK;

    // Comes before the local configuration is opened, so that the registrations it adds are there
    // to be read.
    if (m_settings.autoRepair)
        RepairSoftTokens();
    CConfig local;
    local.OpenLocalGlobal(0);
    CConfig* open = local.IsOpen() ? &local : nullptr;
    // No slot events are signalled for tokens found while initialising; Reinitialize passes true
    // instead.
    CK_RV rv = InsertSoftTokens(open, false);
    if (rv == CKR_OK)
        rv = InsertSystemSoftTokens(open);
    if (rv != CKR_OK)
    {
        TraceWrite("CryptoKi - Failed to insert soft tokens");
        return rv;
    }
    rv = InsertLoadedTokens(open);
    if (rv != CKR_OK)
    {
        TraceWrite("CryptoKi - Failed to insert loaded tokens");
        return rv;
    }
    if (sessionToken)
    {
        // The null path asks for a session token, and the null id says that its slot id is not
        // wanted.
        rv = InsertSoftToken(nullptr, open, nullptr);
        if (rv != CKR_OK)
        {
            TraceWrite("CryptoKi - Failed to insert session token");
            return rv;
        }
    }
    rv = InsertEmptySlot();
    if (rv != CKR_OK)
    {
        TraceWrite("CryptoKi - Failed to insert empty token");
        return rv;
    }
    // Soft tokens added later get ids above the filler ids.
    if (m_softCounter < m_settings.emptySlots)
        m_softCounter = m_settings.emptySlots;
    return CKR_OK;
}

// Each pointer is nulled once freed, so a second call does nothing. The Supervisor and the list of
// removed slots are not touched; Finalize deals with them afterwards.
void CryptoKi::FreeRecord()
{
    delete[] m_eventFlags;
    m_eventFlags = nullptr;
    // Sessions first: each closes on its slot's token and removes its
    // session objects, so slots and object store must still exist.
    delete m_sessions;
    m_sessions = nullptr;
    if (m_slots)
    {
        for (size_t i = 0; i < kMaxSlots; ++i)
            delete m_slots[i];
        delete[] m_slots;
        m_slots = nullptr;
    }
    delete m_objects;
    m_objects = nullptr;
    delete[] m_notify;
    m_notify = nullptr;
    delete m_emptySlot;
    m_emptySlot = nullptr;
    delete m_policy;
    m_policy = nullptr;
}

// Works in stages: clear the initialised flag, wake the busy threads, free the record, stop the
// Supervisor, purge the removed slots. It does not return early when the record is not
// initialised, so it can be called in any state.
CK_RV CryptoKi::Finalize()
{
    TraceWrite("CryptoKi - Finalize ...");
    {
        CriticalHold hold(Lock());
        if (m_initialized.load())
        {
            m_initialized.store(false);
            m_softCounter = 0;
            m_softConfigTime = 0;
        }
    }
    // Gives up after 15 rounds of 100 ms, about 1.5 seconds, and goes on even if threads are still
    // busy. The event is set anew in each round.
    for (int round = 0; round < kFinalizeWaitRounds && BusyCount() > 0; ++round)
    {
        TraceWrite("CryptoKi - %d threads waiting for events ...", BusyCount());
        SetEvent();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Supervisor* supervisor;
    {
        CriticalHold hold(Lock());
        FreeRecord();
        // Detached under the lock, so GetSupervisor already gives null when the Supervisor is
        // stopped below, after this block's hold has ended.
        supervisor = m_supervisor;
        m_supervisor = nullptr;
    }
    if (supervisor)
    {
        supervisor->Finalize();
        // A polling thread that outlived Finalize still uses it.
        if (supervisor->MayDelete())
            delete supervisor;
    }
    {
        CriticalHold hold(Lock());
        // Slots taken out by RemoveSlot are no longer in the table that FreeRecord walks, so they
        // are purged separately, once the Supervisor has been finalised.
        PurgeRemovedSlots(true);
    }
    TraceWrite("CryptoKi - Finalize ... done");
    return CKR_OK;
}

CK_RV CryptoKi::Reinitialize(CK_SLOT_ID filter, bool softOnly)
{
    TraceWrite("CryptoKi - Reinitialize ...");
    CriticalHold hold(Lock());
    if (!m_initialized.load())
    {
        TraceWrite("CryptoKi - Not initialized");
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    // Soft-token names that the application asked to unregister (through
    // C_SetVariable) go before the tokens are re-read, new names after.
    ServeSoftTokenRequests("DeleteSoftToken", false);
    bool flagged = false;
    // The table has no gaps, so the first null entry ends the walk.
    for (size_t i = 0; i < kMaxSlots && m_slots[i];)
    {
        Slot* slot = m_slots[i];
        const CK_SLOT_ID id = slot->GetId();
        // Passed over: slots other than the one asked for, reader and loaded-token slots (ids
        // below 100) when softOnly is set, and slots without a token.
        if ((filter != 0 && filter != id) || (softOnly && id < kFirstSoftId) || !slot->Token())
        {
            ++i;
            continue;
        }
        if (slot->Token()->Reinitialize() != CKR_OK)
        {
            // The signal comes before the removal, while the slot is still in the table; false has
            // its sessions closed and the callbacks told.
            SignalSlotEvent(id, false);
            RemoveSlot(id);
            // The index stays where it is, because removal moves the later entries down: if the
            // slot at position 1 goes, the one from position 2 is now at 1 and is looked at next.
            continue;
        }
        m_eventFlags[i] = 1;
        flagged = true;
        ++i;
    }
    // The slot filter does not apply here: asking for a single slot still has the readers re-read
    // unless softOnly is set.
    if (!softOnly && m_supervisor)
        m_supervisor->Reinitialize();
    ServeSoftTokenRequests("NewSoftToken", true);
    // Registered files without a slot (new ones included) get theirs now,
    // each announced as a slot event.
    {
        CConfig local;
        local.OpenLocalGlobal(0);
        InsertSoftTokens(local.IsOpen() ? &local : nullptr, true);
    }
    // One signal at the end serves all the slots flagged in the loop.
    if (flagged)
        SetEvent();
    TraceWrite("CryptoKi - Reinitialize ... done");
    return CKR_OK;
}

bool CryptoKi::IsMechanismAllowed(CK_MECHANISM_TYPE type)
{
    MechanismPolicy* policy = m_policy;
    if (policy)
        return policy->Allows(type);
    // Before initialisation and after finalisation there may be no policy; a default-built one
    // then answers and is dropped.
    return MechanismPolicy().Allows(type);
}

void CryptoKi::SetMechanismPolicy(const char* allow, const char* deny)
{
    // A policy set before Initialize is kept by it, though a configuration is then read into the
    // same object. FreeRecord deletes it, so the lists do not outlast Finalize.
    CriticalHold hold(Lock());
    if (!m_policy)
        m_policy = new (std::nothrow) MechanismPolicy();
    if (m_policy)
        m_policy->Set(allow, deny);
}
