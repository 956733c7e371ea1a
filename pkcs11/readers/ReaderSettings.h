// The [SmartCardReader] settings that the reader layer itself uses.  The
// Supervisor reads them with its own settings at initialisation and stores
// them here; the readers and the PC/SC layer read them at every use, so a
// value changed later (HandlerSC switches a lock delay on for PIN-pad
// readers) reaches every reader at once.  The fields are atomic because the
// lock-delay and notification threads read them too.
#pragma once

#include <atomic>
#include <cstdint>

class CConfig;

struct ReaderSettings
{
    // LockDelay: seconds a card session is kept after its last use (at most
    // 600); 0 keeps none.
    std::atomic<uint64_t> lockDelay{0};
    // MaxTransfer: the APDU size limit of new readers, 64 to 255.
    std::atomic<uint64_t> maxTransfer{255};
    // SingleConnection: 0, 1 or 2 (2: one PC/SC context for the process).
    std::atomic<uint32_t> singleConnection{0};
    // RestartService: restart the smart-card service when it stopped.
    std::atomic<bool> restartService{false};
    // CheckPinPad: PIN-pad detection of the readers.
    std::atomic<bool> checkPinPad{false};
    // Mode: bit 0 a shared card connection with a transaction per session
    // (else exclusive); bit 1 the connection stays after a session, only
    // the transaction ends.
    std::atomic<uint32_t> mode{1};
    // Protocol: 0 T=0, 1 T=1, anything else either.
    std::atomic<uint32_t> protocol{0xFFFFFFFFu};
    // LockTimeout: connection attempts after a sharing violation.
    std::atomic<uint64_t> lockTimeout{60};
    // CheckInformation: the reader attributes are read at the first
    // connection.
    std::atomic<bool> checkInformation{false};
    // ReloadOnError: what a failed card access recovers (0 to 3, see
    // CReaderPCSC::RecoverAfterError).
    std::atomic<uint32_t> reloadOnError{0};
};

// The one instance of the process.
ReaderSettings& ReaderGlobalSettings();
// Back to the defaults above (the Supervisor's initialisation, tests).
void ReaderResetSettings();
// Reads [SmartCardReader] Mode, LockTimeout, LockDelay, MaxTransfer,
// Protocol, ReloadOnError, RestartService, SingleConnection, CheckPinPad and
// CheckInformation through a view the caller keeps open (null: the
// defaults), within the bounds of their rows, into the instance.  The
// Supervisor calls it at initialisation, before the PC/SC layer reads its
// own settings.
void ReaderLoadSettings(CConfig* config);
