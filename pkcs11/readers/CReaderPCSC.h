// The reader of the system's PC/SC service, the normal case for every
// reader that the Supervisor finds.  It keeps two PC/SC contexts (one for
// card access, one for status waits; [SmartCardReader] SingleConnection
// keeps only the first), connects to the card in shared mode with a
// transaction per session or in exclusive mode ([SmartCardReader] Mode),
// exchanges APDUs with pcsc-lite's own send PCI objects and asks the service
// whether a card is present.  It calls PC/SC only through the wrappers of
// PcscService.h.
//
// With a shared prefix ([SmartCardReader PCSC] UseCritical bit 2) every
// shared-mode card session also holds a system-wide named lock of the
// reader, so that processes of the same prefix take turns on the card.  The
// lock is held by a keeper thread of the reader, because a session may end
// on another thread than the one that began it (the lock-delay thread), and
// the system mutex can only be released by the thread that holds it.
//
// With [SmartCardReader PCSC] StateTimeout set, one status thread per reader
// blocks in the service's status wait and keeps cardPresent current, so
// that presence queries cost no PC/SC call; it is stopped (its wait
// cancelled) and joined before the contexts are released.
//
// After a failed card access RecoverAfterError reloads the contexts or,
// by [SmartCardReader] ReloadOnError and RestartService, asks for a reader
// check, reconnects the reader, reloads the library or restarts the
// service.  With [SmartCardReader PCSC] ValidateState every n-th report of
// a present card is checked by a test connection.
//
// PIN pads ([SmartCardReader] CheckPinPad): the PIN-pad features that the
// reader's driver lists (CM_IOCTL_GET_FEATURE_REQUEST) are read at every
// Open; a Transmit with pinPadFlags lets the pad verify or change the PIN
// (start/finish with key polling, whose progress is published in [Temp]
// ProgressDigits, or one direct call).
//
// Trace lines begin "PCSC - " and "ReaderPCSC - ".
#pragma once

#include "pkcs11/readers/CReader.h"

#include <winscard.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CReaderAtomicLock;

class CReaderPCSC : public CReader
{
public:
    // The PC/SC name of the reader; it is also the reader's name and
    // manufacturer.  Nothing is opened yet (Initialize does).
    explicit CReaderPCSC(const char* name);
    // Releases the contexts and the library user of Initialize.
    ~CReaderPCSC() override;

    // Reads ATR, state and protocol of the connected card; 0, 0x30 without
    // a connection or on a PC/SC failure (0xE0 for a removed card), 0xE0
    // when the card is not present.
    CK_RV Open(uint8_t* atr, uint64_t* atrLength, char* name, uint64_t nameSize) override;
    // Opens the contexts (and adds a user of the PC/SC library) unless
    // they are open.
    bool Initialize() override;
    // Releases the contexts and the library user.
    bool Finalize() override;
    // RecoverAfterError(force, no restart).
    bool RecoverAfterError(bool force) override;
    // The card context is valid.
    bool IsConnected() override;
    // With inUse cancels the pending calls on both contexts.
    void CancelWaits(bool inUse) override;
    // Connects (or reconnects) to the card; in shared mode takes the atomic
    // lock and begins a transaction.  Connection failures are retried:
    // LockTimeout attempts after a sharing violation or an invalid handle,
    // 2 after anything else; a communication error reloads the contexts
    // and a stopped service recovers with restart allowed.  False leaves no
    // handle and no lock held.  An external connection is always ready.
    bool BeginSession() override;
    // Ends the transaction and releases the atomic lock (shared mode); with
    // Mode bit 1 keeps the connection, else disconnects.
    bool EndSession() override;
    // A card handle exists and still answers.
    bool IsConnectionAlive() override;
    // Asks the service (at most 333 ms); remembered in cardPresent.  A
    // failed query answers false and recovers: an invalid handle reloads, a
    // stopped service recovers with restart allowed, anything else reloads
    // with ReloadOnError above 0.  An external connection and a running
    // status thread answer cardPresent at once.
    bool IsCardPresent() override;
    // 0.
    CK_RV Close() override;
    // One APDU with the send PCI of the connected protocol.  A card reset
    // seen here (SCARD_W_RESET_CARD) is reported, so that the slots of the
    // reader are logged off.  pinPadFlags READER_PINPAD_VERIFY or _CHANGE
    // let the PIN pad carry the APDU out (VerifyPinPad, ChangePinPad);
    // READER_PINPAD_UNBLOCK is not supported.
    CK_RV Transmit(const uint8_t* command, uint64_t commandLength, uint8_t* response,
                   uint64_t* responseLength, uint32_t timeout) override;
    CK_RV GetAttribute(uint32_t id, uint8_t* buffer, uint64_t* length) override;

    // Takes over a connection that the application owns: its context serves
    // as card and status context and its handle as card handle; the card
    // counts as present and the reader's name is read from the card.  The
    // application's context and handle are never released here.
    bool AttachExternal(SCARDCONTEXT context, SCARDHANDLE card);
    // Establishes the card context and, unless SingleConnection, the status
    // context; with load first adds a user of the PC/SC library.
    bool OpenContexts(bool load);
    // Releases both contexts (an external connection's are left alone),
    // forgets handle and contexts; with unload removes the library user.
    bool CloseContexts(bool unload);
    // Reads maximum transfer size, vendor, type, version and serial number
    // of the reader once (the first time a card handle exists); a failing
    // attribute is skipped.
    void ReadReaderInformation();
    bool InformationRead() const { return m_informationRead; }

    // After a failed card access.  force: reload the contexts.  Otherwise
    // the first recovery, and any within 6 s of the last large one, is a
    // large one by [SmartCardReader] ReloadOnError: 3 (or restart allowed
    // with RestartService) asks for a reader check; 1 reconnects the reader
    // (contexts closed and opened around a reader check), 2 also reloads the
    // library, with a service restart when allowed and RestartService is
    // on; 0 does nothing.  Later recoveries only reload.  Always true.
    bool RecoverAfterError(bool force, bool restartAllowed);
    // Ends a running session and establishes both contexts again; nothing
    // for an external connection.  True when the card context is valid.
    bool Reload();
    // The reader's name as the card connection reports it becomes the
    // reader's name; the result of Open.
    CK_RV ReadNameFromCard();

    // Reads the PIN-pad features of the connected reader (only with
    // [SmartCardReader] CheckPinPad): true when it verifies directly or by
    // start/finish with key polling.
    bool CheckPinPad();
    // The PIN pad verifies / changes the PIN of the APDU; format2 when the
    // PIN block is ISO 9564 format 2.  The card's answer, or CKR_PIN_* and
    // CKR_CANCEL for the pad's own status words, CKR_FUNCTION_FAILED when
    // the pad cannot be called.
    CK_RV VerifyPinPad(const uint8_t* apdu, uint64_t apduLength, uint8_t* response, uint64_t* responseLength,
                       bool format2);
    CK_RV ChangePinPad(const uint8_t* apdu, uint64_t apduLength, uint8_t* response, uint64_t* responseLength,
                       bool format2);
    // CKR_FUNCTION_NOT_SUPPORTED.
    CK_RV UnlockPinPad();
    // Publishes PIN-pad progress for a dialog in another process: [Temp]
    // ProgressDigits = entries x 256 + digits in the user's local
    // configuration; entries all bits set deletes it and ProgressText.
    static void ReportPinPadProgress(uint32_t entries, uint32_t digits);
    // The control code of a PIN-pad feature tag (1 VERIFY_PIN_START ... 7
    // MODIFY_PIN_DIRECT), 0 when the reader does not offer it.
    uint32_t PinPadControl(unsigned tag) const;

    // Starts the status thread when it should run and does not.
    bool NeedsStatusThread();
    void StartStatusThread();
    // Asks the status thread to end, cancels its wait until it has ended
    // and joins it; nothing when none runs.
    void StopStatusThread();
    bool IsStatusThreadRunning() const { return m_statusRunning.load(); }
    // Whether the terminal-services session of the caller changed; there
    // are no such sessions on this platform, so never.
    bool CheckSessionId();
    // A PC/SC result as CK_RV: 0; SCARD_W_REMOVED_CARD CKR_TOKEN_NOT_PRESENT;
    // anything else CKR_DEVICE_ERROR.
    static CK_RV MapError(LONG code);

    // ---- State, for the handler and tests ---------------------------------

    const char* PcscName() const { return m_pcscName.c_str(); }
    // The card context and card handle of the connection (0 when none), for
    // an outside library bound to it.
    SCARDCONTEXT CardContext() const { return m_cardContext; }
    SCARDHANDLE CardHandle() const { return m_cardHandle.load(); }
    bool HasCardHandle() const;
    bool CardPresentFlag() const { return m_cardPresent.load(); }
    bool ConnectFailed() const { return m_connectFailed.load(); }
    // The system-wide name of the atomic lock, empty when there is none.
    std::string AtomicLockName() const;
    // The atomic lock is taken by this reader now.
    bool AtomicLockHeld() const;

    // Replaces the sleep between connection attempts and between key polls
    // (ms); null restores the real one.
    static void SetSleepForTests(void (*sleep)(uint32_t milliseconds));
    // Replaces the clock of the recoveries (ms, steady) and forgets the last
    // large recovery and a validation switched off; null restores the real
    // clock.
    static void SetRecoveryClockForTests(uint64_t (*clock)());

private:
    void SetName(const char* name);
    void CreateAtomicLock();
    LONG WaitStatusChange(DWORD timeout, DWORD* state);
    // May clear SCARD_STATE_PRESENT and SCARD_STATE_EMPTY of a report of a
    // present card that a test connection cannot reach.
    void ValidateState(DWORD* state);
    CK_RV PinPadCommand(bool modify, bool format2, const uint8_t* apdu, uint64_t apduLength,
                        uint8_t* response, uint64_t* responseLength);
    // The PIN_VERIFY_STRUCTURE or PIN_MODIFY_STRUCTURE that carries the APDU.
    std::vector<uint8_t> BuildPinPadStructure(bool modify, bool format2, const uint8_t* apdu,
                                              uint64_t apduLength) const;
    // Starts the entry on the PIN pad, follows the keys pressed until the
    // expected entries are complete (or cancelled, or timed out) and
    // collects the answer, publishing the progress for a dialog.
    LONG FollowPinPadEntry(uint32_t start, uint32_t finish, uint32_t keys, unsigned expected,
                           const std::vector<uint8_t>& data, std::vector<uint8_t>* answer,
                           uint64_t* answered);
    // Maps the status word of a PIN-pad answer, or copies the answer to the
    // caller.
    static CK_RV TakePinPadAnswer(const std::vector<uint8_t>& answer, uint64_t answered, uint8_t* response,
                                  uint64_t* responseLength);
    void ForgetHandle(bool disconnect);
    // Connects (or reconnects) the card, trying again as the failure asks;
    // answers the active protocol. A failure leaves no handle.
    DWORD ConnectWithRetries(bool shared);
    // Begins the transaction of a shared session under the atomic lock; a
    // failure releases the lock and drops the handle.
    bool BeginTransaction();
    // Sets protocol from the active protocol of a connection.
    void AdoptProtocol(DWORD active);
    void StatusThread();
    // Every change of the card context goes here: it is what IsConnected
    // answers.
    void SetCardContext(SCARDCONTEXT context)
    {
        m_cardContext = context;
        NoteConnectionChange();
    }
    // The protocol mask of connections by [SmartCardReader] Protocol.
    static DWORD ProtocolMask();

    std::string m_pcscName;
    SCARDCONTEXT m_cardContext;
    SCARDCONTEXT m_statusContext;
    // Read by the status thread (state validation) while a session sets it.
    std::atomic<SCARDHANDLE> m_cardHandle;
    std::atomic<bool> m_cardPresent{true};
    std::atomic<bool> m_connectFailed{false};
    bool m_loaded = false;
    bool m_informationRead = false;
    // PIN-pad control codes by feature tag - 1.
    uint32_t m_pinPadControls[7] = {};
    uint64_t m_validationCounter = 0;
    std::unique_ptr<CReaderAtomicLock> m_atomicLock;
    // The status thread writes cardPresent and statusRunning and reads
    // statusStopping; the wake lock lets a stop cut its pause short.
    std::thread m_statusThread;
    std::atomic<bool> m_statusRunning{false};
    std::atomic<bool> m_statusStopping{false};
    std::mutex m_statusMutex;
    std::condition_variable m_statusWake;
};
