// The transport to one smart-card reader: it connects to the card, reads its
// ATR, exchanges APDUs, reads reader attributes and drives PIN-pad entry.
// The PC/SC, CT-API and external readers derive from it; the base class
// itself carries out Transmit through a send callback, which is how a card
// is served in process (tests, card simulators).  One reader belongs to one
// HandlerSC, which deletes it through the virtual destructor; the card
// driver of that handler sends every APDU through it.
//
// Calling convention of every user of a reader (card drivers and the card
// destructor), written once in EnterSession / LeaveSession:
//   1. sessionOpen clear: BeginSession; when it fails, "Reader - Failed to
//      lock" and CKR_TOKEN_NOT_PRESENT, without touching the reader further;
//   2. set sessionOpen, run the operation (Transmit, Open, Close);
//   3. heldByHandler clear: EndSession and clear sessionOpen; set: the
//      session stays open until the handler unlocks.
//
// Delayed release: DelayRelease keeps the card session open after its last
// use, watched by a lock-delay thread of the reader that ends the session
// at the deadline or when the connection dies.  The reader lock guards the
// deadline and the thread and is taken last, after every other lock.
//
// Trace lines begin "Reader - ".
#pragma once

#include "foundation/util/CBuffer.h"
#include "foundation/util/CCritical.h"
#include "pkcs11/types/Pkcs11.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// Reader kinds.
#define READER_KIND_BASE 0u
#define READER_KIND_PCSC 1u
#define READER_KIND_CTAPI 2u
#define READER_KIND_EXTERN 3u

// DelayRelease argument asking for the configured [SmartCardReader]
// LockDelay.
#define READER_DELAY_CONFIGURED 0xFFFFFFFFull

// pinPadFlags: the next Transmit is carried out by the PIN pad.
#define READER_PINPAD_VERIFY 0x01u
#define READER_PINPAD_CHANGE 0x02u
#define READER_PINPAD_UNBLOCK 0x04u
// The PIN block is ISO 9564 format 2 (BCD digits, length nibble); else ASCII.
#define READER_PINPAD_FORMAT2 0x80u

// What a reader asks of the card driver that uses it.  The card driver base
// implements it; the reader never owns the card.
class CReaderCard
{
public:
    // Drops the card's secure-messaging session (flag set: also a session
    // the driver opened on its own).
    virtual void ClearSecureMessaging(bool flag) = 0;

protected:
    ~CReaderCard() = default;
};

// Carries out Transmit for the base class: (user data, command, its length,
// response buffer, in/out response length, time-out in ms); a CK_RV.
typedef CK_RV (*ReaderSendCallback)(void* userData, const uint8_t* command, uint64_t commandLength,
                                    uint8_t* response, uint64_t* responseLength, uint32_t timeout);

class CReader
{
public:
    CReader();
    // Stops the lock-delay thread (deadline 0) and waits for it to end
    // before anything is freed.
    virtual ~CReader();

    CReader(const CReader&) = delete;
    CReader& operator=(const CReader&) = delete;

    // ---- The 19 operations, in slot order --------------------------------

    // Connects to the card and returns its ATR; for PC/SC also the reader
    // name when a name buffer is given.  Base: CKR_GENERAL_ERROR.
    virtual CK_RV Open(uint8_t* atr, uint64_t* atrLength, char* name, uint64_t nameSize);
    // Stores the send callback and its user data and sets protocol and
    // maxTransfer from the two bytes; returns 1.
    virtual int SetSendCallback(ReaderSendCallback callback, void* userData, uint8_t protocol,
                                uint8_t maxTransfer);
    // Prepares the reader for use.  Base: sizes sendBuffer and receiveBuffer
    // to maxTransfer.  True on success.
    virtual bool Initialize();
    // Undoes Initialize; base true.
    virtual bool Finalize();
    // Recovery after a failed card access; base false.
    virtual bool RecoverAfterError(bool force);
    // Base: true when the reader has a name.
    virtual bool IsConnected();
    // The card connection was handed in by the application.
    virtual bool IsExternalConnection();
    // An external connection of a PC/SC reader: the card counts as always
    // present and unchanged.
    virtual bool IsExternalPcsc();
    // Aborts blocking waits before shutdown; base nothing.
    virtual void CancelWaits(bool inUse);
    // The card that uses the reader (null when none).
    virtual void SetCard(CReaderCard* card);
    // With pad set: the buffer is filled with blanks and at most size
    // characters of the name are copied, without terminator; otherwise the
    // buffer is zero-filled and at most size - 1 characters are copied.
    // Returns 0.
    virtual CK_RV GetName(char* buffer, uint64_t size, bool pad);
    // Makes the card connection usable for a sequence of commands; base true.
    virtual bool BeginSession();
    // Ends the session.  Base: unless the connection is external, the card
    // (when set) drops its secure-messaging session; true.
    virtual bool EndSession();
    // True while the card connection still answers; base true.
    virtual bool IsConnectionAlive();
    // True when a card is in the reader; base false.
    virtual bool IsCardPresent();
    // Ends the use of the card by a card driver.  Base: CKR_GENERAL_ERROR.
    virtual CK_RV Close();
    // Exchanges one APDU (or lets the PIN pad carry it out when pinPadFlags
    // asks for it); pinPadFlags is cleared after every call.  Base: the send
    // callback's result, CKR_GENERAL_ERROR without one.
    virtual CK_RV Transmit(const uint8_t* command, uint64_t commandLength, uint8_t* response,
                           uint64_t* responseLength, uint32_t timeout);
    // A reader attribute in SCardGetAttrib numbering; base
    // CKR_FUNCTION_NOT_SUPPORTED.
    virtual CK_RV GetAttribute(uint32_t id, uint8_t* buffer, uint64_t* length);

    // ---- Delayed release ----------------------------------------------------

    // Keeps the card session open after its last use: seconds, or
    // READER_DELAY_CONFIGURED for [SmartCardReader] LockDelay (which never
    // shortens a deadline; explicit seconds may), or 0 to release now
    // (waits up to 4 x 111 ms for the thread to end).  True while the
    // lock-delay thread runs.
    bool DelayRelease(uint64_t seconds);
    // The release deadline (seconds since 1970), 0 when none.
    uint64_t ReleaseDeadline();
    // True while the lock-delay thread runs.
    bool IsDelayRunning() const { return m_delayRunning.load(); }

    // ---- Calling convention -------------------------------------------------

    // Steps 1 and 2: a session when none is open, then sessionOpen set.
    // CKR_TOKEN_NOT_PRESENT ("Reader - Failed to lock") when it cannot begin.
    CK_RV EnterSession();
    // Step 3: ends the session unless the handler holds the reader.
    void LeaveSession();
    // One APDU under the convention: the command is kept in sendBuffer, the
    // response of a successful exchange in receiveBuffer (emptied on
    // failure).
    CK_RV SessionTransmit(const uint8_t* command, uint64_t commandLength, uint8_t* response,
                          uint64_t* responseLength, uint32_t timeout);

    // ---- Data ---------------------------------------------------------------

    uint32_t Kind() const { return m_kind; }
    const char* Name() const { return m_name.c_str(); }
    const char* Manufacturer() const { return m_manufacturer.c_str(); }
    CReaderCard* Card() const { return m_card; }

    // Firmware version where the reader reports one; 0.0 otherwise.
    uint8_t versionMajor = 0;
    uint8_t versionMinor = 0;
    // 0 = T=0, 1 = T=1; all bits set until a connection reports one.
    uint32_t protocol = 0xFFFFFFFFu;
    // A card session has begun and not yet ended.  Read by the lock-delay
    // thread, which never ends a session while it is set.
    std::atomic<uint8_t> sessionOpen{0};
    // The owning HandlerSC holds its lock on the reader: card drivers leave
    // the session open after each command.
    std::atomic<uint8_t> heldByHandler{0};
    // Largest number of bytes in one APDU exchange.
    uint64_t maxTransfer = 255;
    // The reader has a usable PIN pad.
    uint8_t pinPadPresent = 0;
    // READER_PINPAD_* for the next Transmit; cleared by every Transmit.
    uint8_t pinPadFlags = 0;
    // PIN size bounds for the pad: low byte maximum, high byte minimum
    // digits; 0 = the reader's default (4 to 8).
    uint16_t pinDigits = 0;
    // 0: size from the APDU; else low byte the PIN block size, high byte the
    // PIN length format byte.
    uint16_t pinBlock = 0;
    // The last command and the last successful response.
    CBuffer sendBuffer;
    CBuffer receiveBuffer;
    // When the owning handler last started an error report for this reader
    // (seconds since 1970, 0 = never).
    uint64_t lastReportTime = 0;

    // ---- Tests --------------------------------------------------------------

    // Replaces the clock (seconds since 1970) and the length of a lock-delay
    // round (ms) of every reader; null and 0 restore the system clock and
    // 333 ms.
    static void SetDelayTimingForTests(uint64_t (*clock)(), uint32_t roundMilliseconds);

protected:
    // Subclasses set their kind and names in their constructors.
    void SetKind(uint32_t kind) { m_kind = kind; }
    void SetNames(const char* name, const char* manufacturer);
    void SetExternalConnection(bool external) { m_externalConnection = external ? 1 : 0; }
    // Counts a change of what IsConnected answers (ReaderConnectionChanges);
    // called after the change.
    static void NoteConnectionChange();
    // Stops the lock-delay thread and waits for its end.  A subclass calls
    // it first in its destructor, so that the thread never runs an override
    // of a part that is already destroyed.
    void StopDelayThread();

private:
    void DelayThread();
    void WakeDelayThread();
    void SleepRound();
    static uint64_t Now();

    CCritical m_lock;
    uint32_t m_kind = READER_KIND_BASE;
    std::string m_name;
    std::string m_manufacturer;
    CReaderCard* m_card = nullptr;
    ReaderSendCallback m_sendCallback = nullptr;
    void* m_sendUserData = nullptr;
    // Guarded by m_lock.
    uint64_t m_releaseDeadline = 0;
    std::thread m_delayThread;
    std::atomic<bool> m_delayRunning{false};
    uint8_t m_externalConnection = 0;
    // Wakes the lock-delay thread early (a shorter deadline, stop) and tells
    // a waiter that it ended.
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    bool m_wakeSignal = false;
};

// How many times the connection state (CReader::IsConnected) of any reader
// of the process changed: a caller that saw the same count twice knows that
// no reader was connected or disconnected in between.
uint64_t ReaderConnectionChanges();

// ---- Factory functions --------------------------------------------------

// A multi-string of all reader names (PC/SC readers, then the configured
// CT-API entries) ended by one more NUL; size in/out in bytes (the final
// NUL included).  A null buffer asks for the size.  CKR_FUNCTION_FAILED
// when the list holds no name, else 0.
CK_RV ReaderListNames(char* buffer, uint64_t* size);

// The reader for a listed name, uninitialised (CReader::Initialize is the
// caller's next step): a CReaderCTAPI for a name of the CT-API entry form
// ("terminal,port,library"), a CReaderPCSC for any other name; null for a
// null or empty name.  An installed factory is asked first.
CReader* ReaderCreate(const char* name);

// A factory that makes readers by name before the built-in classes are
// asked (the card test kit serves in-process readers through it); null
// when it does not know the name.  Null removes it.
typedef CReader* (*ReaderFactory)(const char* name);
void ReaderSetFactory(ReaderFactory factory);
