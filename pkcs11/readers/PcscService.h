// The process's binding to the PC/SC library and the services around it.
//
// The module never links the smart-card library: it loads it by name at
// run time ([SmartCardReader PCSC] Library; the system's name "winscard"
// means pcsc-lite's libpcsclite.so.1), binds 19 entry points and calls each
// through a wrapper that traces the call (CallTrace), answers
// SCARD_F_INTERNAL_ERROR for an entry point the library lacks and
// SCARD_E_NO_SERVICE for an invalid context or card handle, and takes the
// process-wide card-access lock around the call (UseCritical bit 0).  The
// library is loaded by its first user (PcscLoad) and, with Unload on,
// unloaded when its last user leaves (PcscUnload).  A library that cannot
// be loaded or lacks a required entry point switches PC/SC off for the rest
// of the process.
//
// Around the binding: the settings, the list context (kept for listing
// readers and for the notification thread) and the shared context
// ([SmartCardReader] SingleConnection 2: one context for the process), the
// cached reader list kept current by the plug-and-play notification thread
// (which watches "\\?PnP?\Notification" and, after a service stop, looks
// every 999 ms whether the service answers again), and the error names of
// the traces.
//
// Settings, section "SmartCardReader PCSC" (a key not found keeps the
// default):
//   UseCritical          number, 0: bit 0 the card-access lock; bit 2 the
//                        shared prefix of the per-reader atomic locks
//   Enable               flag, 1: PC/SC is used at all
//   Unload               flag, 1: unload the library with its last user
//   CallTrace            flag, 0: trace every call with its result
//   UnknownStatePresent  flag, 0: an unavailable reader state counts as card
//                        present
//   ValidateState        number, 0: every n-th present-card report is checked
//   ValidateSession      text, empty: programs whose session id is watched
//   ReuseList            flag, 1: keep the listing context as list context
//   Library              text, "winscard": the library's file name
//   StateTimeout         minutes, 0: time-out of the status waits
//   Notification         flag, StateTimeout not 0: run the notification thread
// and [SmartCardReader] Scope (2 when the process runs as the system user,
// else 0).  Notification or StateTimeout switch the card-access lock and
// SingleConnection off; SingleConnection 2 switches Unload off.
//
// Trace lines begin "PCSC - " (the notification thread and the reader list:
// "ReaderPCSC - ").
#pragma once

#include "pkcs11/types/Pkcs11Base.h"

#include <winscard.h>

#include <cstddef>
#include <cstdint>

class CConfig;

// The settings as read by PcscLoadConfiguration.
struct PcscSettings
{
    uint64_t useCritical = 0;
    bool enable = true;
    bool unload = true;
    bool callTrace = false;
    bool unknownStatePresent = false;
    uint64_t validateState = 0;
    char validateSession[260] = {};
    bool reuseList = true;
    char library[260] = "winscard";
    // Minutes.
    uint64_t stateTimeout = 0;
    bool notification = false;
    uint32_t scope = 0;
    // Prefix of the per-reader atomic locks (UseCritical bit 2).
    char sharedPrefix[65] = {};
    // Language id of the PIN-pad structures ([SmartCardReader] CheckPinPad).
    uint16_t pinPadLanguage = 1033;
};

// Reads the settings; with PC/SC enabled creates the card-access lock when
// asked for, traces the settings, adds a user of the library (PcscLoad) and
// starts the notification thread when Notification is on.
void PcscLoadConfiguration(CConfig* config);
// A copy of the current settings.
PcscSettings PcscGetSettings();

// Adds a user of the library, loading and binding it for the first one.
// 0, or CKR_DEVICE_ERROR when PC/SC is disabled or cannot be loaded.
CK_RV PcscLoad();
// Removes a user (nothing when there is none).  The last one, with Unload
// on, stops the notification thread, releases the kept contexts, deletes the
// card-access lock and unloads the library.
void PcscUnload();

// Replaces the number of library users and returns the old one: a recovery
// of one reader sets 1 so that its close and open unload and load the
// library, then puts the old number back.  With no library bound the number
// becomes 0, so that the next PcscLoad binds it again.
uint64_t PcscExchangeUsers(uint64_t users);

// Releases the list context and the shared context (cancelling the wait of
// the notification thread on the list context first).
void PcscReleaseContext();
// Keeps a context as the list context; a list context kept before is
// released first.  0 keeps none.
void PcscKeepListContext(SCARDCONTEXT context);

// True unless establishing a PC/SC context fails with SCARD_E_NO_SERVICE or
// SCARD_E_SERVICE_STOPPED: also true when PC/SC is disabled or its library
// cannot be loaded, since then there is no service to wait for.  With a
// configuration view the settings are read from it first.
bool PcscIsServiceRunning(CConfig* config);

// The multi-string of PC/SC reader names (each name NUL-terminated, one
// more NUL at the end); size in/out in bytes.  A null buffer asks for the
// size.  While the notification thread runs the cached list answers.  No
// service or no reader give size 0.  0, or CKR_DEVICE_ERROR when listing
// fails.  With retry and [SmartCardReader] RestartService a stopped service
// is restarted and listed once more.
CK_RV PcscListReaders(char* buffer, uint64_t* size, bool retry);
// Stores a new cached list (length 0 deletes the cache); "ReaderPCSC -
// Reader list updated" when it changed.
void PcscSetReaderList(const char* list, uint64_t length);
// Reads the cached list again from the list context.
void PcscRefreshReaderList();
// True while the notification thread runs.
bool PcscIsNotificationRunning();

// The trace text of a PC/SC result in the caller's buffer: "0x%.8X", the
// name of a known code after ", ", and pcsc-lite's message in parentheses
// when it has one.  Returns buffer.
const char* PcscErrorName(LONG code, char* buffer, size_t size);

// ---- The wrappers, one per entry point -----------------------------------
// Results are the PC/SC codes; lengths are 64-bit for the callers.

LONG PcscCardEstablishContext(DWORD scope, SCARDCONTEXT* context);
// The force flag releases a context that is kept as the shared one (and
// with SingleConnection 2 at all).
LONG PcscCardReleaseContext(SCARDCONTEXT context, bool force);
LONG PcscCardListReaders(SCARDCONTEXT context, char* buffer, uint64_t* size);
LONG PcscCardConnect(SCARDCONTEXT context, const char* reader, DWORD shareMode, DWORD protocols,
                     SCARDHANDLE* card, DWORD* activeProtocol);
LONG PcscCardReconnect(SCARDHANDLE card, DWORD shareMode, DWORD protocols, DWORD disposition,
                       DWORD* activeProtocol);
LONG PcscCardDisconnect(SCARDHANDLE card, DWORD disposition);
LONG PcscCardBeginTransaction(SCARDHANDLE card);
LONG PcscCardEndTransaction(SCARDHANDLE card, DWORD disposition);
LONG PcscCardStatus(SCARDHANDLE card, char* name, uint64_t* nameLength, DWORD* state, DWORD* protocol,
                    uint8_t* atr, uint64_t* atrLength);
// The receive PCI is always null.
LONG PcscCardTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, const uint8_t* command,
                      uint64_t commandLength, uint8_t* response, uint64_t* responseLength);
LONG PcscCardGetStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* state);
LONG PcscCardGetAttrib(SCARDHANDLE card, DWORD attribute, uint8_t* buffer, uint64_t* length);
LONG PcscCardControl(SCARDHANDLE card, DWORD code, const void* input, uint64_t inputLength, void* output,
                     uint64_t outputSize, uint64_t* returned);
LONG PcscCardCancel(SCARDCONTEXT context);
LONG PcscCardGetTransmitCount(SCARDHANDLE card, DWORD* count);
LONG PcscCardGetReaderDeviceInstanceId(SCARDCONTEXT context, const char* reader, char* buffer,
                                       uint64_t* length);
LONG PcscCardListCards(SCARDCONTEXT context, const uint8_t* atr, char* buffer, uint64_t* length);
// The event the service sets when it has started, or null.
void* PcscCardAccessStartedEvent();
void PcscCardReleaseStartedEvent();

// The send PCI of a protocol for PcscCardTransmit: pcsc-lite's own
// g_rgSCardT1Pci (t1) or g_rgSCardT0Pci from the loaded library, or records
// of the same content when the library lacks them.
const SCARD_IO_REQUEST* PcscSendPci(bool t1);

// Tests only: stops the notification thread, releases everything, unloads
// the library and restores the default settings, also after a failed load.
void PcscResetForTests();
