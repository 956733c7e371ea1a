/*
 * Keeps a table of 32 reader positions, each with room for a name, a handler and a count of
 * holders, and turns changes of readers and cards into slot events. Initialize reads the settings,
 * runs a first detection and starts a thread that repeats DetectReaders and DetectCards. These
 * mark pending records in the event table under m_lock, and SendEvents then delivers them with the
 * lock released. Callers borrow a handler with AcquireHandler and give it back with
 * ReleaseHandler; a removed handler waits on the delete list until its holders are gone. Finalize
 * stops the thread before it frees the handlers.
 */
#include "pkcs11/tokens/Supervisor.h"

#include "foundation/config/CSettingsReader.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CBuffer.h"
#include "foundation/util/CriticalHold.h"
#include "foundation/util/StringUtil.h"
#include "pkcs11/cards/CCache.h"
#include "pkcs11/cards/CacheSettingRows.h"
#include "pkcs11/cards/CardFactory.h"
#include "pkcs11/frontend/CryptoKi.h"
#include "pkcs11/profiles/ProfileSettings.h"
#include "pkcs11/readers/CReader.h"
#include "pkcs11/readers/CReaderCTAPI.h"
#include "pkcs11/readers/CReaderExtern.h"
#include "pkcs11/readers/PcscService.h"
#include "pkcs11/readers/ReaderSettings.h"
#include "pkcs11/tokens/HandlerSC.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace
{

constexpr const char* kReaderSection = "SmartCardReader";
// As m_detect and m_countdown this value means detection without end: FullCountdown passes it
// through and DetectReaders does not count it down.
constexpr uint64_t kUnlimited = ~0ull;
// 32 positions x 3 = 96 records; the record of a slot id sits at index id - 1.
constexpr int kSlots = SLOT_READER_POSITIONS * 3;
// The room for the reader names of one detection.
constexpr uint64_t kListRoom = 2081;

// Milliseconds between two detections of the polling thread. 0 starts no thread; ReadSettings
// raises 1 to 99 to 100.
constexpr SettingRow kPoll = SettingNumber(kReaderSection, "Poll", 333, 0);
// Milliseconds Finalize waits for the polling thread to end before it detaches it.
constexpr SettingRow kShutdownWait = SettingNumber(kReaderSection, "ShutdownWait", 1500, 0);
// All bits set (also written as -1) means unlimited.
constexpr SettingRow kDetect = SettingNumber(kReaderSection, "Detect", 60);
// Prefixes of reader names separated by ';'. An empty list admits every name that Denied does not
// match.
constexpr SettingRow kAccepted = SettingText(kReaderSection, "Accepted", "", 256, 255);
constexpr SettingRow kDenied = SettingText(kReaderSection, "Denied", "", 256, 255);
// Without this switch a reader that vanished from the listing keeps its position and its slot ids.
constexpr SettingRow kAllowReaderRemoval = SettingSwitch(kReaderSection, "AllowReaderRemoval", false);
// When off, the search for a free position goes on behind the last one given out, so that a freed
// slot id comes back as late as possible.
constexpr SettingRow kReuseSlotId = SettingSwitch(kReaderSection, "ReuseSlotID", false);
constexpr SettingRow kKeepPinCache = SettingNumber(kReaderSection, "KeepPinCache", 0, 0);
constexpr SettingRow kValidateUpdateCounter = SettingSwitch("SmartCard", "ValidateUpdateCounter", false);
constexpr SettingRow kDefaultProfile = SettingText("SmartCard", "DefaultProfile", "", 32, 31);
// Here this setting is read for the trace alone, as are UseInternalUpdate, CreateUpdateCounter and
// UseLastUpdate below.
constexpr SettingRow kPinType = SettingNumber("SmartCard", "PinType", 0);
constexpr SettingRow kUseInternalUpdate = SettingSwitch("SmartCard", "UseInternalUpdate", true);
constexpr SettingRow kCreateUpdateCounter = SettingSwitch("SmartCard", "CreateUpdateCounter", true);
constexpr SettingRow kUseLastUpdate = SettingSwitch("SmartCard", "UseLastUpdate", true);

// The slot events of the module's CryptoKi record.
class CryptoKiEventSink : public SupervisorEvents
{
public:
    CK_RV InsertSlot(CK_SLOT_ID id, HandlerSC* handler) override
    {
        return CryptoKi::Global().InsertSlot(id, handler);
    }
    CK_RV SignalSlotEvent(CK_SLOT_ID id, bool keepSessions) override
    {
        return CryptoKi::Global().SignalSlotEvent(id, keepSessions);
    }
    CK_RV RemoveSlot(CK_SLOT_ID id) override { return CryptoKi::Global().RemoveSlot(id); }
    // A busy count above 0 makes a mode-0 DetectReaders call list the readers at once instead of
    // at each thirtieth call.
    int DetectingThreads() override { return CryptoKi::Global().BusyCount(); }
};

// The constructor falls back to this sink when it gets no events object. It has no state of its
// own, so several Supervisors can share it.
CryptoKiEventSink g_cryptokiSink;

// Seconds of the system clock, the unit in which RemoveHandler sets an expiry and PurgeDeleteList
// compares it.
uint64_t NowSeconds()
{
    return static_cast<uint64_t>(std::time(nullptr));
}

void SleepMilliseconds(uint64_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// One value line: the label with its colon padded so that the values line
// up.
std::string Label(const char* name)
{
    std::string label = std::string(name) + ":";
    // The values start at column 23: "Poll:" has 5 characters and gets 18 spaces. A longer label
    // stays as it is, with no space before its value.
    if (label.size() < 23)
        label.append(23 - label.size(), ' ');
    return label;
}

// The value is cut to 32 bits, so an unlimited countdown (all bits set) is traced as -1.
void TraceNumber(const char* name, int64_t value)
{
    TraceWrite("Supervisor - %s%d", Label(name).c_str(), static_cast<int32_t>(value));
}

void TraceFlag(const char* name, bool value)
{
    TraceWrite("Supervisor - %s%s", Label(name).c_str(), value ? "TRUE" : "FALSE");
}

void TraceText(const char* name, const std::string& value, bool quoted)
{
    TraceWrite(quoted ? "Supervisor - %s'%s'" : "Supervisor - %s%s", Label(name).c_str(), value.c_str());
}

// Whether name begins with one of the ';'-separated entries of list, read up
// to the first empty entry.
bool MatchesPrefix(const std::string& list, const char* name)
{
    // Room for 255 characters and the end mark, the longest text the Accepted and Denied settings
    // can hold.
    char entry[256];
    for (size_t n = 0;; ++n)
    {
        // An empty list ends here at n = 0 and matches nothing, which is why IsReaderAllowed asks
        // for an empty Accepted list itself.
        if (StrGetField(list.c_str(), ';', n, entry, sizeof entry) == 0 || entry[0] == 0)
            return false;
        // The comparison is case-sensitive and covers the length of the entry alone: with the list
        // "Alpha;Be" the name "Beta 0" matches at n = 1.
        if (std::strncmp(name, entry, std::strlen(entry)) == 0)
            return true;
    }
}

// The inverse of SlotIdToReaderPosition for the first of the three slots: position 2 gives slot 7
// and serves 7, 8 and 9.
CK_SLOT_ID FirstSlot(int position)
{
    return static_cast<CK_SLOT_ID>(position) * 3 + 1;
}

} // namespace

Supervisor::Supervisor(SupervisorEvents* events) : m_events(events ? events : &g_cryptokiSink) {}

Supervisor::~Supervisor()
{
    // Returns at once when Finalize ran before or Initialize did not succeed; the block below
    // covers what these cases leave behind.
    Finalize();
    // What a polling thread that outlived Finalize used goes once it ended;
    // so do positions left by an initialisation that failed.
    if (MayDelete())
    {
        CriticalHold hold(m_lock);
        // The removals are quiet, so no event is marked for slots that go with the Supervisor.
        // Handlers that still have holders stay on the list even after the purge.
        for (int p = 0; p < SLOT_READER_POSITIONS; ++p)
            if (m_names[p])
                RemoveHandler(p, 0, true);
        PurgeDeleteList(true);
    }
}

// Turns the Detect setting into a number of mode-0 DetectReaders calls. With the defaults 1000 /
// 333 = 3 calls per second, so 60 x 3 + 1 = 181. The values 0, 1 and unlimited are kept as they
// are, and so is every value when polling is off, which also avoids a division by zero.
uint64_t Supervisor::FullCountdown() const
{
    if (m_poll != 0 && m_detect != 0 && m_detect != 1 && m_detect != kUnlimited)
        return m_detect * (1000 / m_poll) + 1;
    return m_detect;
}

// ---- Initialisation ------------------------------------------------------------

bool Supervisor::Initialize(CConfig* config, bool externalOnly, bool externCacheUpdate)
{
    // A second call changes nothing: the settings are not read again and the new arguments are
    // ignored until Finalize has run.
    if (m_initialized)
        return true;
    TraceWrite("Supervisor - Initialize ...");
    const CSettingsReader settings(config);
    ReadSettings(config, settings, externalOnly, externCacheUpdate);
    TraceSettings(settings, externCacheUpdate);

    // Detection runs only once the Supervisor counts as initialised.
    m_initialized = 1;
    bool started = true;
    if (m_detect != 0)
        started = DetectAndStartPolling();
    // When the polling thread could not be started the Supervisor counts as not initialised again.
    // The handlers already added stay in the table then, and Finalize does not touch them.
    m_initialized = started ? 1 : 0;
    TraceWrite("Supervisor - Initialize ... done");
    return started;
}

void Supervisor::ReadSettings(CConfig* config, const CSettingsReader& settings, bool externalOnly,
                              bool externCacheUpdate)
{
    CriticalHold hold(m_lock);
    NoteChange();
    // Clears what an earlier Finalize left set; with m_stop still 1 AcquireHandler would return
    // null and a new polling thread would end at its first tick.
    m_stop = 0;
    m_paused = 0;
    m_verifyRequest = 0;
    m_accepted = settings.Text(kAccepted);
    m_denied = settings.Text(kDenied);
    int64_t poll = settings.Number(kPoll);
    // 0 stays 0 and means no polling. The lower limit also keeps the thread's tick, a fifth of
    // this value, at 20 ms or more.
    if (poll > 0 && poll < 100)
        poll = 100;
    m_poll = static_cast<uint64_t>(poll);
    m_shutdownWait = static_cast<uint64_t>(settings.Number(kShutdownWait));
    const int64_t detect = settings.Number(kDetect);
    // Both spellings of unlimited end as one value: -1 read as a negative number and 0xFFFFFFFF
    // read as a positive one.
    m_detect = detect < 0 || detect == 0xFFFFFFFFll ? kUnlimited : static_cast<uint64_t>(detect);
    m_allowRemoval = settings.Switch(kAllowReaderRemoval) ? 1 : 0;
    m_reuseSlotId = settings.Switch(kReuseSlotId) ? 1 : 0;
    HandlerSettings& handler = HandlerGlobalSettings();
    handler.keepPinCache = static_cast<uint64_t>(settings.Number(kKeepPinCache));
    handler.externCacheUpdate = externCacheUpdate;
    handler.validateUpdateCounter = settings.Switch(kValidateUpdateCounter);
    handler.SetDefaultProfile(settings.Text(kDefaultProfile).c_str());
    // The reset goes first, so that the values loaded next are not wiped again.
    ReaderResetSettings();
    ReaderLoadSettings(config);
    ProfileReadSettings(settings);
    // The CT-API terminals; the PC/SC layer reads its own settings first.
    CtapiLoadConfiguration(config);
    m_pcscEnabled = PcscGetSettings().enable;
    CardLoadConfiguration(config);
    // Comes after the settings were read, since it overrides them: with m_detect 0 Initialize
    // skips both the first detection and the thread, and slots come from AddExternalReader alone.
    if (externalOnly)
    {
        TraceWrite("Supervisor - Running external only mode");
        m_externalOnly = 1;
        m_detect = 0;
        m_poll = 0;
    }
    // Has to be last, as it is computed from the final m_detect and m_poll.
    m_countdown = FullCountdown();
}

void Supervisor::TraceSettings(const CSettingsReader& settings, bool externCacheUpdate) const
{
    // A process of the system account has a cache validity of its own.
    const bool systemCache = CacheRunsAsSystem();
    if (systemCache)
        TraceWrite("Supervisor - System cache");
    TraceNumber("CacheValidity", static_cast<int64_t>(CacheValidityMinutes(settings, systemCache)));
    TraceFlag("CachePrivate", settings.Switch(cache_settings::kPrivate));
    TraceText("CachePath", settings.Text(cache_settings::kPath), false);
    TraceFlag("CacheServer", settings.Switch(cache_settings::kUseService));
    TraceNumber("CacheAcceptUnknown", settings.Number(cache_settings::kAcceptUnknown));
    TraceFlag("CacheValidateCounter", settings.Switch(cache_settings::kValidateCounter));
    TraceFlag("CacheOnDisk", !settings.Switch(cache_settings::kNoDiskCache));
    TraceNumber("PinType", settings.Number(kPinType));
    TraceText("PinExpire", ProfilePinExpire(), false);
    TraceNumber("ObjectSortMode", ProfileGlobalSettings().objectSortMode.load());
    TraceFlag("ExternCardCacheUpdate", externCacheUpdate);
    TraceFlag("UseInternalUpdate", settings.Switch(kUseInternalUpdate));
    TraceFlag("CreateUpdateCounter", settings.Switch(kCreateUpdateCounter));
    TraceFlag("ValidateUpdateCounter", settings.Switch(kValidateUpdateCounter));
    TraceText("DefaultProfile", HandlerGlobalSettings().DefaultProfile(), false);
    TraceFlag("UseLastUpdate", settings.Switch(kUseLastUpdate));
    // In external-only mode and with detection off the reader settings are left out of the trace.
    if (m_detect != 0)
    {
        const ReaderSettings& reader = ReaderGlobalSettings();
        // This line shows the countdown in calls, not the setting: the default Detect of 60
        // appears as 181.
        TraceNumber("Detect", static_cast<int64_t>(m_countdown));
        TraceNumber("Poll", static_cast<int64_t>(m_poll));
        TraceText("Accepted", m_accepted, true);
        TraceText("Denied", m_denied, true);
        TraceNumber("Mode", reader.mode.load());
        TraceNumber("LockTimeout", static_cast<int64_t>(reader.lockTimeout.load()));
        TraceNumber("LockDelay", static_cast<int64_t>(reader.lockDelay.load()));
        TraceNumber("MaxTransfer", static_cast<int64_t>(reader.maxTransfer.load()));
        TraceNumber("Protocol", static_cast<int32_t>(reader.protocol.load()));
        TraceFlag("KeepLoggedInLocked", ProfileGlobalSettings().keepLoggedInLocked.load());
        TraceNumber("ReloadOnError", reader.reloadOnError.load());
        TraceFlag("RestartService", reader.restartService.load());
        TraceNumber("SingleConnection", reader.singleConnection.load());
        TraceFlag("AllowReaderRemoval", m_allowRemoval != 0);
        TraceFlag("CheckPinPad", reader.checkPinPad.load());
        TraceFlag("CheckInformation", reader.checkInformation.load());
        TraceNumber("KeepPinCache", static_cast<int64_t>(HandlerGlobalSettings().keepPinCache.load()));
        TraceFlag("ReuseSlotID", m_reuseSlotId != 0);
    }
}

// Returns false only when the thread could not be created. Finding no reader and having polling
// disabled both count as success.
bool Supervisor::DetectAndStartPolling()
{
    // Mode 0 uses up one call of the countdown. The card status is looked at right away only if
    // this added a reader.
    const bool added = DetectReaders(0);
    TraceWrite("Supervisor - Initialized readers");
    if (added)
    {
        DetectCards();
        TraceWrite("Supervisor - Initialized card status");
    }
    if (m_poll == 0)
    {
        TraceWrite("Supervisor - Polling disabled");
        return true;
    }
    // With no reader found and PC/SC switched off there is nothing to watch, so no thread is
    // started.
    if (!added && !m_pcscEnabled)
        return true;
    TraceWrite("Supervisor - Start polling ...");
    bool started = true;
    // Reset before the thread exists: a later reset could overwrite the mark of a thread that has
    // already ended, and Finalize would wait for it in vain.
    m_threadDone = false;
    try
    {
        m_thread = std::thread(&Supervisor::PollThread, this);
        m_pollThreadRunning = true;
    }
    catch (...)
    {
        // std::thread throws when the system cannot create a thread. No thread runs then, so it is
        // marked as done.
        m_threadDone = true;
        started = false;
    }
    TraceWrite("Supervisor - Start polling .. done");
    return started;
}

// Sleeps in fifths of the poll time and detects at every fifth tick, so that a stop or a verify
// request is noticed early. With a poll time of 333 ms a tick is 66 ms and a detection comes about
// every 330 ms, plus the time it takes itself.
void Supervisor::PollThread()
{
    const uint64_t tick = m_poll / 5;
    uint64_t counter = 0;
    for (;;)
    {
        SleepMilliseconds(tick);
        if (m_stop)
            break;
        // The counter stands still during a pause, so the rhythm goes on where it stopped.
        if (m_paused)
            continue;
        // A verify request brings the detection forward to the next tick. DetectReaders clears the
        // request when it lists the readers.
        if (counter % 5 == 0 || m_verifyRequest)
        {
            DetectReaders(2);
            // A detection can take long, so the stop flag is looked at again before the cards and
            // after them.
            if (m_stop)
                break;
            DetectCards();
            if (m_stop)
                break;
        }
        ++counter;
    }
    // The last thing the thread does with the Supervisor; Finalize joins it only once this is set.
    m_threadDone = true;
}

// Closes the entry points first, waits for the holders of handlers, then for the thread, and frees
// handlers and the PC/SC layer last. Each stage relies on the one before having ended or on a
// fallback for what did not.
void Supervisor::Finalize()
{
    if (!m_initialized)
        return;
    TraceWrite("Supervisor - Finalize ...");
    // From here on AcquireHandler, DetectReaders and DetectCard return at once, so no new work
    // starts while the waits below run.
    m_initialized = 0;
    m_stop = 1;
    ReaderGlobalSettings().lockTimeout = 0;
    // Waits at most 30 x 111 ms, about 3.3 seconds. The lock is held for the check and not for the
    // sleep, as the holders need it in ReleaseHandler.
    for (int pass = 0; pass < 30; ++pass)
    {
        bool used = false;
        {
            CriticalHold hold(m_lock);
            for (int p = 0; p < SLOT_READER_POSITIONS; ++p)
            {
                // Waits in the readers are cancelled once, in the first pass; the argument tells
                // whether the position has a holder.
                if (pass == 0 && m_handlers[p] && m_handlers[p]->Reader())
                    m_handlers[p]->Reader()->CancelWaits(m_inUse[p] != 0);
                if (m_inUse[p])
                {
                    TraceWrite("Supervisor - Reader %s in use", m_names[p] ? m_names[p] : "");
                    used = true;
                }
            }
        }
        if (!used)
            break;
        SleepMilliseconds(111);
    }
    if (m_thread.joinable())
    {
        TraceWrite("Thread - Alive ...");
        TraceWrite("Thread - Alive ... %s", m_threadDone ? "NO" : "YES");
        // At least 1, because a step of 0 would never let waited grow. With a poll time of 333 ms
        // the step is 33 ms, and the default wait of 1500 ms ends after 46 steps, 1518 ms.
        const uint64_t step = m_poll / 10 ? m_poll / 10 : 1;
        for (uint64_t waited = 0; !m_threadDone && waited < m_shutdownWait; waited += step)
            SleepMilliseconds(step);
        if (m_threadDone)
            m_thread.join();
        else
        {
            // Ending a thread from outside could leave the lock held or a
            // handler half changed: it is left to finish on its own, and
            // everything it uses stays alive.
            TraceWrite("Supervisor - Polling thread still running, kept alive");
            m_thread.detach();
            m_keepAlive = true;
        }
    }
    m_pollThreadRunning = false;
    // The detached thread may still use handlers and PC/SC, so none of them are freed here; the
    // destructor takes the handlers later if it may.
    if (m_keepAlive)
    {
        TraceWrite("Supervisor - Finalize ... done");
        return;
    }
    TraceWrite("Supervisor - Delete handler objects");
    {
        CriticalHold hold(m_lock);
        // The delay of 60 seconds has no effect here, since the purge below ignores it. Handlers
        // still held stay on the list, and the ReleaseHandler call of the last holder frees them,
        // because m_stop is set.
        for (int p = 0; p < SLOT_READER_POSITIONS; ++p)
            if (m_names[p])
                RemoveHandler(p, 60, true);
        PurgeDeleteList(true);
    }
    {
        // No listing of a late slot-list query runs into the unload.
        CriticalHold listing(m_listLock);
        // The handlers went before this, so their readers are finalized while the PC/SC layer is
        // still loaded. The context is released before the unload.
        PcscReleaseContext();
        PcscUnload();
        CtapiFreeConfiguration();
    }
    TraceWrite("Supervisor - Finalize ... done");
}

// Drops the PC/SC context and lists the readers anew. Positions and handlers stay; the detection
// adds or removes what changed.
void Supervisor::Reinitialize()
{
    TraceWrite("Supervisor - Reinitialize ...");
    {
        CriticalHold hold(m_lock);
        NoteChange();
        // Taken inside m_lock, the same order as in DetectReaders; the opposite order could leave
        // two threads waiting for each other. It keeps a running listing from losing its context.
        CriticalHold listing(m_listLock);
        PcscReleaseContext();
    }
    // Outside the lock: the detection sends events to CryptoKi.
    DetectReaders(1);
    TraceWrite("Supervisor - Reinitialize ... done");
}

// ---- Positions ---------------------------------------------------------------------

bool Supervisor::IsReaderAllowed(const char* name) const
{
    // Denied wins over Accepted: a name that matches both lists is refused.
    if (!m_accepted.empty() && !MatchesPrefix(m_accepted, name))
        return false;
    return m_denied.empty() || !MatchesPrefix(m_denied, name);
}

// Looks at all 32 positions in a ring from m_nextPosition. After position 31 was given out the
// next search starts at 32 % 32 = 0. The caller holds m_lock until AddHandler has filled the
// position.
bool Supervisor::NextFreePosition(int* position)
{
    const uint64_t start = m_nextPosition % SLOT_READER_POSITIONS;
    for (uint64_t i = 0; i < SLOT_READER_POSITIONS; ++i)
    {
        const int p = static_cast<int>((start + i) % SLOT_READER_POSITIONS);
        // A position without a name can still be in use: AddHandler counts it up while it attaches
        // the handler, before the name is set.
        if (!m_names[p] && !m_inUse[p])
        {
            *position = p;
            // With slot ids reused the start stays put, so the first free position behind it is
            // taken each time.
            if (!m_reuseSlotId)
                m_nextPosition = static_cast<uint64_t>(p) + 1;
            return true;
        }
    }
    TraceWrite("Supervisor - Too many readers (%u)", static_cast<uint32_t>(SLOT_READER_POSITIONS));
    return false;
}

// Fills a free position with a new handler and marks its three slots as inserted; SendEvents
// reports them later. The caller holds m_lock. A reader passed in belongs to this method from the
// call on, so the caller must not delete it after a failure.
bool Supervisor::AddHandler(const char* name, CReader* reader, int position)
{
    if (m_names[position])
    {
        TraceWrite("Supervisor - Position %d already used", position);
        delete reader;
        return false;
    }
    std::string text;
    // The name is the one given, else the reader's own, else one made from the position, such as
    // "External 5".
    if (name)
        text = name;
    else
    {
        char own[65] = {};
        if (reader)
            reader->GetName(own, sizeof own, false);
        if (own[0])
            text = own;
        else
        {
            char fallback[32];
            std::snprintf(fallback, sizeof fallback, "External %d", position);
            text = fallback;
        }
    }
    // Reserves the position during Attach, as NextFreePosition passes over positions in use.
    ++m_inUse[position];
    auto* handler = new HandlerSC();
    CK_RV rv;
    if (reader)
        rv = handler->Attach(reader, &m_lock);
    else
    {
        // Marks a reader found by listing. DetectReaders may remove it when it vanishes, which it
        // does not do to a reader with this mark set.
        handler->external = 0;
        rv = handler->Attach(ReaderCreate(text.c_str()), &m_lock);
    }
    --m_inUse[position];
    if (rv != CKR_OK)
    {
        delete handler;
        return false;
    }
    // Allocated with strdup, so PurgeDeleteList releases it with free and not with delete.
    m_names[position] = strdup(text.c_str());
    m_handlers[position] = handler;
    for (int i = 0; i < 3; ++i)
    {
        SlotEvents& record = m_eventTable[position * 3 + i];
        record.readerPending = 1;
        record.readerPresent = 1;
        // No card is known yet, so the first DetectCard sees a card in the slot as a change.
        m_storedState[position * 3 + i] = 0;
    }
    NoteChange();
    TraceWrite("Supervisor - Added handler %d: '%s'", position, m_names[position]);
    return true;
}

// Moves handler, name and holders of a position to the delete list and empties the position at
// once, so that a new reader can take it while the old handler is still held. delay is in seconds;
// quiet leaves out the removal events. The caller holds m_lock.
void Supervisor::RemoveHandler(int position, uint64_t delay, bool quiet)
{
    HandlerSC* handler = m_handlers[position];
    if (handler && handler->Reader())
    {
        // The handler lock lets an operation in progress finish before its reader is closed.
        handler->Lock();
        handler->Reader()->Finalize();
        handler->Unlock(HANDLER_UNLOCK_PLAIN);
    }
    const uint32_t holders = m_inUse[position];
    TraceWrite("Supervisor - Append '%s' to delete list%s (%u: %u-%u)",
               m_names[position] ? m_names[position] : "", holders ? " while locked" : "",
               static_cast<uint32_t>(position), static_cast<uint32_t>(FirstSlot(position)),
               static_cast<uint32_t>(FirstSlot(position) + 2));
    // The holders move with the handler: it is freed once they released it.
    auto* node =
        new DeleteNode{NowSeconds() + delay, position, handler, m_names[position], holders, m_deleteList};
    m_deleteList = node;
    m_handlers[position] = nullptr;
    m_names[position] = nullptr;
    // The count went into the node. ReleaseHandler finds the handler there and counts down the
    // node, not a new handler at this position.
    m_inUse[position] = 0;
    NoteChange();
    if (!quiet)
        for (int i = 0; i < 3; ++i)
        {
            // An insertion not sent yet is overwritten by this, as a record holds one reader
            // state; the slot is then reported only as removed.
            m_eventTable[position * 3 + i].readerPending = 1;
            m_eventTable[position * 3 + i].readerPresent = 0;
        }
    // Frees what expired earlier. With a delay of 0 and no holder the handler just moved goes here
    // too, so callers must not use it afterwards.
    PurgeDeleteList(false);
}

// Frees the nodes whose delay has run out, or with all set every node, but none that still has
// holders. The caller holds m_lock.
void Supervisor::PurgeDeleteList(bool all)
{
    const uint64_t now = NowSeconds();
    // link points at the pointer that leads to the current node, so the head of the list and a
    // node in the middle are unlinked in the same way.
    DeleteNode** link = &m_deleteList;
    while (*link)
    {
        DeleteNode* node = *link;
        if ((all || node->expiry <= now) && node->holders == 0)
        {
            *link = node->next;
            delete node->handler;
            std::free(node->name);
            delete node;
        }
        else
            link = &node->next;
    }
}

// Lends the handler of a reader slot to one holder at a time. The three slots of a reader share
// it: while slot 4 is in use, slots 5 and 6 are busy too. Null with *busy false means there is no
// such handler, null with *busy true that a later try may succeed. Each handler returned needs one
// ReleaseHandler call.
HandlerSC* Supervisor::AcquireHandler(CK_SLOT_ID slotId, std::string* readerName, bool* busy)
{
    if (busy)
        *busy = false;
    if (!m_initialized || m_stop)
        return nullptr;
    const int position = SlotIdToReaderPosition(slotId);
    if (position < 0)
        return nullptr;
    CriticalHold hold(m_lock);
    HandlerSC* handler = m_handlers[position];
    if (!handler)
        return nullptr;
    if (m_inUse[position])
    {
        if (busy)
            *busy = true;
        return nullptr;
    }
    ++m_inUse[position];
    // Copied under the lock, since the name can be freed once the lock is gone. It is written only
    // on success.
    if (readerName)
        *readerName = m_names[position] ? m_names[position] : "";
    return handler;
}

// Finds the handler by its address and not by a position, because it may have been removed while
// it was held. It can be freed before this returns, so the caller must not touch it again.
void Supervisor::ReleaseHandler(HandlerSC* handler)
{
    if (!handler)
        return;
    CriticalHold hold(m_lock);
    for (int p = 0; p < SLOT_READER_POSITIONS; ++p)
        if (m_handlers[p] == handler)
        {
            if (m_inUse[p])
                --m_inUse[p];
            return;
        }
    for (DeleteNode* node = m_deleteList; node; node = node->next)
        if (node->handler == handler)
        {
            if (node->holders)
                --node->holders;
            TraceWrite("Supervisor - Removed handler '%s' released (%u: %u-%u)", node->name ? node->name : "",
                       static_cast<uint32_t>(node->position),
                       static_cast<uint32_t>(FirstSlot(node->position)),
                       static_cast<uint32_t>(FirstSlot(node->position) + 2));
            break;
        }
    // A handler whose delay ran out while it was held goes now (also the
    // ones Finalize had to leave to their holders).
    PurgeDeleteList(m_stop != 0);
}

// ---- Detection -------------------------------------------------------------------------

void Supervisor::ListReaders(char* buffer, uint64_t* size)
{
    // size is the room on entry and the length used on return; a failed listing gives 0. With no
    // room the lister is not called, which covers a buffer that could not be allocated.
    CriticalHold listing(m_listLock);
    if (*size && (m_lister ? m_lister : &ReaderListNames)(buffer, size) != CKR_OK)
        *size = 0;
}

// Lets a mode-2 call end early when the listing is byte for byte that of the last settled
// detection. It does not take m_lock, so idle polls do not hold up other callers.
bool Supervisor::SameAsSettled()
{
    CriticalHold listing(m_listLock);
    if (!m_settled || !m_initialized)
        return false;
    char names[kListRoom];
    uint64_t size = sizeof names;
    // Treated as in ListReaders, so a listing that keeps failing equals an empty settled one and
    // counts as unchanged.
    if ((m_lister ? m_lister : &ReaderListNames)(names, &size) != CKR_OK)
        size = 0;
    // The counts are read after the listing: nothing changed between the
    // settled detection and this listing.
    return size == m_settledNames.size() && std::memcmp(names, m_settledNames.data(), size) == 0 &&
           m_changes.load() == m_settledChanges && ReaderConnectionChanges() == m_settledConnections;
}

// Compares the listed readers with the positions, adds new ones and, if allowed, removes vanished
// ones. Mode 0 is limited by the countdown and lists only now and then, mode 1 lists at once, and
// mode 2 is the polling thread's, which leaves out the start and end traces and stops early if
// nothing changed. Returns whether a reader was added or removed. Must be called without m_lock,
// as it sends events.
bool Supervisor::DetectReaders(int mode)
{
    if (!m_initialized || m_externalOnly || m_detect == 0 || (mode == 2 && !m_pcscEnabled && !m_lister))
        return false;
    if (mode == 2 && !m_verifyRequest && SameAsSettled())
        return false;
    bool added = false;
    bool removed = false;
    {
        CriticalHold hold(m_lock);
        bool detect = m_verifyRequest || mode != 0;
        if (!detect)
        {
            // Once the countdown is used up, mode 0 does nothing until DetectCard sets it back
            // after a lost reader or a verify request comes in.
            if (m_countdown == 0)
                return false;
            if (m_countdown != kUnlimited)
                --m_countdown;
            // While threads are detecting every call lists the readers; otherwise calls 0, 30, 60
            // and so on do. The counter moves only in the second case, as the first condition cuts
            // it short.
            detect = m_events->DetectingThreads() > 0 || m_detectCalls++ % 30 == 0;
        }
        if (!detect)
            return false;
        if (mode != 2)
            TraceWrite("Supervisor - DetectReaders ...");
        // Cleared before the listing, so a request that comes in during the detection is kept for
        // the next one.
        m_verifyRequest = 0;
        // Read before the listing: a connection that changes while this detection runs then keeps
        // it from counting as settled.
        const uint64_t connections = ReaderConnectionChanges();
        CBuffer list;
        uint64_t size = kListRoom;
        if (list.Resize(size) != CKR_OK)
            size = 0;
        char* names = reinterpret_cast<char*>(list.data);
        ListReaders(names, &size);
        bool tried = false;
        bool seen[SLOT_READER_POSITIONS] = {};
        // The names follow each other, each ended by a zero, and an empty name ends the list: for
        // "A", "BC" and the end, at goes 0, 2, 5 and stops there. strnlen keeps within size.
        for (uint64_t at = 0; at < size && names[at];)
        {
            const char* name = names + at;
            const size_t length = strnlen(name, size - at);
            at += length + 1;
            if (!IsReaderAllowed(name))
            {
                if (mode == 1)
                    TraceWrite("Supervisor - Reader not allowed '%s'", name);
                continue;
            }
            bool found = false;
            // A position counts only while its reader is connected. A reader that came back under
            // its old name thus gets a new position, and the old one stays unseen and can be
            // removed below.
            for (int p = 0; p < SLOT_READER_POSITIONS && !found; ++p)
                if (m_names[p] && std::strcmp(m_names[p], name) == 0 && m_handlers[p] &&
                    m_handlers[p]->Reader() && m_handlers[p]->Reader()->IsConnected())
                {
                    seen[p] = true;
                    found = true;
                }
            if (found)
                continue;
            // Set even if adding fails, so that the listing does not count as settled and the next
            // poll tries the reader again.
            tried = true;
            int position;
            if (NextFreePosition(&position) && AddHandler(name, nullptr, position))
            {
                seen[position] = true;
                added = true;
            }
        }
        // External readers are not part of the listing and would look vanished each time, so they
        // are passed over.
        if (m_allowRemoval)
            for (int p = 0; p < SLOT_READER_POSITIONS; ++p)
                if (m_names[p] && m_handlers[p] && !m_handlers[p]->external && !seen[p])
                {
                    // The login goes before the removal, because RemoveHandler takes the handler
                    // out of the table and may free expired ones.
                    m_handlers[p]->ClearLogin(FirstSlot(p), true);
                    RemoveHandler(p, 60);
                    removed = true;
                }
        // A detection that found everything as it was, with no event left
        // to send, is what a mode-2 call with the same listing would do.
        bool pending = false;
        for (const SlotEvents& record : m_eventTable)
            pending = pending || record.cardPending || record.readerPending;
        // A failed attempt, a removal or a waiting event each need another full detection, so the
        // listing is remembered only without them.
        if (names && !tried && !removed && !pending && ReaderConnectionChanges() == connections)
        {
            CriticalHold listing(m_listLock);
            m_settledNames.assign(names, static_cast<size_t>(size));
            m_settledChanges = m_changes.load();
            m_settledConnections = connections;
            m_settled = true;
        }
        if (mode != 2)
            TraceWrite("Supervisor - DetectReaders ... done");
    }
    // The positions freed may now serve a reader that found no room. This pass runs in mode 0, so
    // the countdown can end it early; the recursion goes on only as long as a pass removes
    // something.
    if (removed)
        DetectReaders(0);
    SendEvents();
    return added || removed;
}

void Supervisor::DetectCards()
{
    for (int p = 0; p < SLOT_READER_POSITIONS; ++p)
        DetectCard(p, false);
}

// Compares the cards of one reader with m_storedState and marks the differences as events. force
// evaluates the first slot even if the handler saw no change. Must be called without m_lock.
void Supervisor::DetectCard(int position, bool force)
{
    if (!m_initialized || position < 0 || position >= SLOT_READER_POSITIONS)
        return;
    bool redetect = false;
    {
        CriticalHold hold(m_lock);
        HandlerSC* handler = m_handlers[position];
        if (!handler)
            return;
        CReader* reader = handler->Reader();
        const bool externalPcsc = reader && reader->IsExternalPcsc();
        bool changedBefore = false;
        bool result = false;
        // The first slot decides: the other two are looked at only when a slot before them
        // changed. If slot 7 loses its card, slots 8 and 9 become empty without asking the
        // handler.
        for (int i = 0; i < 3; ++i)
        {
            const CK_SLOT_ID slot = FirstSlot(position) + static_cast<CK_SLOT_ID>(i);
            const int index = static_cast<int>(slot - 1);
            const bool stored = m_storedState[index] != 0;
            if (i > 0)
            {
                if (!changedBefore)
                    continue;
                // No card in the slot before means none in this one.
                if (result)
                    result = handler->OnCardEvent(slot, true);
            }
            else if (force || handler->HasCardChanged(slot, stored))
            {
                TraceWrite("Supervisor - DetectCard ...");
                // The handler evaluates the slot only when asked to check;
                // a change was seen or detection is forced.
                result = handler->OnCardEvent(slot, true);
                TraceWrite("Supervisor - DetectCard ... done");
            }
            else
                result = stored;
            SlotEvents& record = m_eventTable[index];
            if (result == stored)
            {
                // The presence is the same, but the handler noted a change for the PIN type of
                // this slot. It is reported as an insertion, and the bit is cleared so that it is
                // sent once.
                const uint8_t bit = handler->PinTypeOfSlot(slot, false);
                if (bit && (handler->changedMask & bit))
                {
                    handler->changedMask = static_cast<uint8_t>(handler->changedMask & ~bit);
                    record.cardPending = 1;
                    record.cardPresent = 1;
                    m_storedState[index] = 1;
                    changedBefore = true;
                    NoteChange();
                }
            }
            else
            {
                // For an external PC/SC reader a change of presence is stored without an event.
                if (!externalPcsc)
                {
                    record.cardPending = 1;
                    record.cardPresent = result ? 1 : 0;
                    NoteChange();
                }
                m_storedState[index] = result ? 1 : 0;
                changedBefore = true;
            }
        }
        // With the connection lost all three slots are reported empty, which overrides insertions
        // marked just above.
        if (reader && !reader->IsConnected())
        {
            for (int i = 0; i < 3; ++i)
            {
                m_eventTable[position * 3 + i].cardPending = 1;
                m_eventTable[position * 3 + i].cardPresent = 0;
                m_storedState[position * 3 + i] = 0;
            }
            NoteChange();
            // Gives the mode-0 detection its full number of calls again, so that the reader can be
            // found when it returns.
            m_countdown = FullCountdown();
            redetect = true;
        }
    }
    // Outside the lock: the detection sends events to CryptoKi.
    if (redetect)
        DetectReaders(0);
    SendEvents();
}

// ---- Events ------------------------------------------------------------------------------

void Supervisor::SendEvents()
{
    // Sends insertions in a first pass and removals in a second, each in the order of the slot
    // ids. The lock is released around every call to the sink, so the table can change meanwhile
    // and must be read anew after it.
    CriticalHold hold(m_lock);
    bool pending = false;
    for (const SlotEvents& record : m_eventTable)
        pending = pending || record.cardPending || record.readerPending;
    // Keeps the polls without events, by far the usual case, out of the trace.
    if (!pending)
        return;
    TraceWrite("Supervisor - SendEvents ...");
    for (int index = 0; index < kSlots; ++index)
    {
        const CK_SLOT_ID slot = static_cast<CK_SLOT_ID>(index) + 1;
        const int position = index / 3;
        SlotEvents& record = m_eventTable[index];
        if (record.readerPending && record.readerPresent)
        {
            // Cleared before the lock is released: an event marked during the call stays pending
            // instead of being lost.
            record.readerPending = 0;
            if (HandlerSC* handler = m_handlers[position])
            {
                hold.Release();
                const CK_RV rv = m_events->InsertSlot(slot, handler);
                hold.Reacquire();
                if (rv != CKR_OK)
                {
                    // Example: if slot 5 is refused, RemoveHandler marks 4, 5 and 6 as removed.
                    // Slot 6 is then not inserted any more, and the second pass withdraws all
                    // three. The handler is compared first, as the position may have changed hands
                    // while the lock was free.
                    TraceWrite("Supervisor - Reader NOT INSERTED slot %d", static_cast<int32_t>(slot));
                    // The position's other slots are withdrawn in the removal
                    // pass below: a slot never outlives its handler.
                    if (m_handlers[position] == handler)
                        RemoveHandler(position, 1);
                }
                else
                {
                    TraceWrite("Supervisor - Reader INSERTED slot %d", static_cast<int32_t>(slot));
                    hold.Release();
                    m_events->SignalSlotEvent(slot, true);
                    hold.Reacquire();
                }
            }
        }
        if (record.cardPending && record.cardPresent)
        {
            record.cardPending = 0;
            hold.Release();
            const CK_RV rv = m_events->SignalSlotEvent(slot, true);
            hold.Reacquire();
            if (rv == CKR_OK)
                TraceWrite("Supervisor - Card INSERTED slot %d", static_cast<int32_t>(slot));
        }
    }
    for (int index = 0; index < kSlots; ++index)
    {
        const CK_SLOT_ID slot = static_cast<CK_SLOT_ID>(index) + 1;
        SlotEvents& record = m_eventTable[index];
        if (record.cardPending && !record.cardPresent)
        {
            record.cardPending = 0;
            hold.Release();
            const CK_RV rv = m_events->SignalSlotEvent(slot, false);
            hold.Reacquire();
            if (rv == CKR_OK)
                TraceWrite("Supervisor - Card REMOVED slot %d", static_cast<int32_t>(slot));
        }
        if (record.readerPending && !record.readerPresent)
        {
            record.readerPending = 0;
            hold.Release();
            // The event goes out while the slot still exists; after RemoveSlot there would be no
            // slot to signal.
            m_events->SignalSlotEvent(slot, false);
            const CK_RV rv = m_events->RemoveSlot(slot);
            hold.Reacquire();
            if (rv == CKR_OK)
                TraceWrite("Supervisor - Reader REMOVED slot %d", static_cast<int32_t>(slot));
        }
    }
    TraceWrite("Supervisor - SendEvents ... done");
}

// ---- External readers ---------------------------------------------------------------------

bool Supervisor::AddExternalReader(const ExternalSlotDescriptor* descriptor, CK_SLOT_ID* firstSlot,
                                   CK_ULONG* count)
{
    // Adds a reader described by the caller and reports its first slot id and its number of slots.
    // Both outputs are set to 0 first, so they hold 0 after every failure.
    if (firstSlot)
        *firstSlot = 0;
    if (count)
        *count = 0;
    if (!m_initialized || !descriptor)
        return false;
    TraceWrite("Supervisor - AddExternalReader ...");
    bool ok = false;
    int position = -1;
    {
        CriticalHold hold(m_lock);
        // The polling thread skips its detections until the pause ends below, and so leaves the
        // new reader to this call.
        m_paused = 1;
        if (!NextFreePosition(&position))
            TraceWrite("Supervisor - Failed to get next position");
        else if (CReader* reader = ReaderCreateExternal(descriptor))
        {
            if (AddHandler(nullptr, reader, position))
                ok = true;
            else
                TraceWrite("Supervisor - Failed to get new handler");
        }
        else
            TraceWrite("Supervisor - Failed to allocate reader");
    }
    if (ok)
    {
        const CK_SLOT_ID first = FirstSlot(position);
        // Forced, so that the card state is known when the slots are counted. It also sends the
        // insertion events, and a refused slot can remove the handler again.
        DetectCard(position, true);
        // Taken and given back at once, merely to learn whether the handler is still in place.
        if (HandlerSC* handler = AcquireHandler(first))
        {
            ReleaseHandler(handler);
            CK_ULONG slots = 1;
            {
                CriticalHold hold(m_lock);
                // The table starts at 0 and the ids at 1, so index first is the second slot. For
                // first = 7 these are slots 8 and 9; with a card state only in 8 the count is 2.
                // The first slot counts even without a card.
                slots += m_storedState[first] + m_storedState[first + 1];
            }
            if (firstSlot)
                *firstSlot = first;
            if (count)
                *count = slots;
        }
        else
        {
            TraceWrite("Supervisor - Slot %d missing after detect card status", static_cast<int32_t>(first));
            ok = false;
        }
    }
    SendEvents();
    m_paused = 0;
    TraceWrite("Supervisor - AddExternalReader ... %s", ok ? "OK" : "FAILED");
    return ok;
}

// Any of the three slot ids of a reader removes the whole position: 8 takes 7, 8 and 9 away.
bool Supervisor::RemoveExternalReader(CK_SLOT_ID slotId)
{
    TraceWrite("Supervisor - RemoveExternalReader ...");
    bool removed = false;
    {
        CriticalHold hold(m_lock);
        const int position = SlotIdToReaderPosition(slotId);
        if (m_initialized && position >= 0 && m_handlers[position])
        {
            RemoveHandler(position, 60);
            removed = true;
        }
    }
    TraceWrite("Supervisor - RemoveExternalReader ... %s", removed ? "OK" : "FAILED");
    // Comes after the lock was released, since the sink must not be called under it.
    SendEvents();
    return removed;
}

// ---- Logins, resets, session changes ----------------------------------------------------------

void Supervisor::UpdateLoginStatus(CK_SLOT_ID slotId)
{
    // Carries a login or logoff of one slot over to the slots of other readers that show the same
    // card identity.
    if (!m_initialized || m_externalOnly)
        return;
    const int position = SlotIdToReaderPosition(slotId);
    if (position < 0)
        return;
    TraceWrite("Supervisor - UpdateLoginStatus ...");
    CBuffer identity;
    CBuffer pin;
    bool so = false;
    bool logon = false;
    if (HandlerSC* handler = AcquireHandler(slotId))
    {
        // The PIN cache and the profiles change under the handler lock (the
        // polling thread forgets them when the card goes): they are read
        // under it too.
        handler->Lock();
        if (handler->GetCacheId(slotId, &identity) == CKR_OK)
        {
            // The user PIN is looked for first, then the SO PIN. An empty cached PIN counts as
            // none, and with neither the other slots are logged off.
            if (handler->GetCachedPin(slotId, CKU_USER, &pin) == CKR_OK && pin.length != 0)
                logon = true;
            else if (handler->GetCachedPin(slotId, CKU_SO, &pin) == CKR_OK && pin.length != 0)
                logon = so = true;
            else
                pin.Free();
        }
        else
            identity.Free();
        handler->Unlock(HANDLER_UNLOCK_PLAIN);
        // Given back before other handlers are taken: this call holds one handler at a time, so
        // two such calls cannot block each other.
        ReleaseHandler(handler);
    }
    const char* action = logon ? "logon" : "logoff";
    // No identity, be it from a failed query or a handler that was in use, means no other slot is
    // touched.
    if (identity.length != 0)
        for (int q = 0; q < SLOT_READER_POSITIONS && !m_stop; ++q)
        {
            // The slot of the same profile at position q: for slot 5 the offset is (5 - 1) % 3 =
            // 1, which gives the ids 2, 5, 8 and so on up to 95.
            const CK_SLOT_ID t = static_cast<CK_SLOT_ID>(q) * 3 + (slotId - 1) % 3 + 1;
            if (t == slotId)
                continue;
            std::string reader;
            bool busy = false;
            HandlerSC* other = AcquireHandler(t, &reader, &busy);
            // Only a busy handler is tried again, three times 111 ms apart; an empty position is
            // passed over at once.
            for (int retry = 0; !other && busy && retry < 3 && !m_stop; ++retry)
            {
                SleepMilliseconds(111);
                other = AcquireHandler(t, &reader, &busy);
            }
            if (!other)
            {
                if (busy)
                    TraceWrite("Supervisor - Automatic %s disabled for slot %d", action,
                               static_cast<int32_t>(t));
                continue;
            }
            other->Lock();
            CBuffer otherIdentity;
            if (other->GetCacheId(t, &otherIdentity) == CKR_OK && otherIdentity.length == identity.length &&
                std::memcmp(otherIdentity.data, identity.data, identity.length) == 0)
            {
                TraceWrite("Supervisor - Automatic %s %sfor slot %d: '%s'", action,
                           logon ? (so ? "so " : "user ") : "", static_cast<int32_t>(t), reader.c_str());
                // An SO logon stays an SO logon there: taken as a user PIN,
                // the SO PIN would spend a try of the user PIN at the
                // slot's next card operation.  A logoff forgets the login.
                if (logon)
                    other->SetCachedPin(t, so ? CKU_SO : CKU_USER, pin.data, pin.length);
                else
                    other->ClearLogin(t, false);
            }
            other->Unlock(HANDLER_UNLOCK_PLAIN);
            ReleaseHandler(other);
        }
    TraceWrite("Supervisor - UpdateLoginStatus ... done");
}

void Supervisor::SmartCardReset(const char* readerName)
{
    if (!m_initialized || m_externalOnly || !readerName)
        return;
    CriticalHold hold(m_lock);
    TraceWrite("Supervisor - SmartCardReset ...");
    // The full name must match, and every position with that name is logged off.
    for (int p = 0; p < SLOT_READER_POSITIONS; ++p)
        if (m_handlers[p] && m_names[p] && std::strcmp(m_names[p], readerName) == 0)
        {
            TraceWrite("Supervisor - Automatic logoff for slot %u", static_cast<uint32_t>(FirstSlot(p)));
            m_handlers[p]->ClearLogin(FirstSlot(p), true);
        }
    TraceWrite("Supervisor - SmartCardReset ... done");
}

void Supervisor::SetExternUpdated(const char* readerName)
{
    if (!readerName)
        return;
    CriticalHold hold(m_lock);
    TraceWrite("Supervisor - SetExternUpdated ...");
    // Unlike SmartCardReset this marks all three slots of the reader, and it does so in
    // external-only mode too.
    for (int p = 0; p < SLOT_READER_POSITIONS; ++p)
        if (m_handlers[p] && m_names[p] && std::strcmp(m_names[p], readerName) == 0)
            for (CK_SLOT_ID s = FirstSlot(p); s < FirstSlot(p) + 3; ++s)
                m_handlers[p]->SetExternUpdated(s);
    TraceWrite("Supervisor - SetExternUpdated ... done");
}

// ---- For tests ---------------------------------------------------------------------------------

std::string Supervisor::PositionName(int position)
{
    // The name is copied under the lock, so the result stays valid after the position is emptied.
    // A position out of range or without a name gives an empty text.
    CriticalHold hold(m_lock);
    return position >= 0 && position < SLOT_READER_POSITIONS && m_names[position] ? m_names[position] : "";
}

// The handler is not counted as in use, so a removal can free it while the caller still has the
// pointer.
HandlerSC* Supervisor::PositionHandler(int position)
{
    CriticalHold hold(m_lock);
    return position >= 0 && position < SLOT_READER_POSITIONS ? m_handlers[position] : nullptr;
}

// Counts every node, including those whose delay has run out but which no purge has visited since.
int Supervisor::DeleteListLength()
{
    CriticalHold hold(m_lock);
    int n = 0;
    for (DeleteNode* node = m_deleteList; node; node = node->next)
        ++n;
    return n;
}
