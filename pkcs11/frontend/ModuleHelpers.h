// Small services of the PKCS#11 module for the export frame and the reader
// layer: waiting for the smart-card service, the PIN digit policy, removing
// the module's left-over temp files once per boot, and listing the product's
// data folders of every user for the system-wide soft-token search.
//
// The smart-card service is the system's pcscd, observed through the service
// control layer (platform/ServiceControl.h): the module waits for it but
// never starts or stops it, so a restart request ends up waiting for pcscd
// to come back.  Trace lines begin "Pkcs11 - " and, for the service calls,
// "Service - ".
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <cstddef>
#include <cstdint>

// ---- Smart-card service ---------------------------------------------------

// Waits until the service (always "SCardSvr") is running (or stopped):
// true at once when it already is; otherwise, with control, asks for the
// start (or stop) and checks count times, 999 ms apart.  True when the
// service reached the wanted state.
bool Pkcs11WaitForService(const char* name, bool running, bool control, long count);

// Called by the reader layer when the smart-card service stopped: waits for
// it to stop, then to run again (each for the service wait length in
// rounds), then up to three times for PC/SC to answer.  With a wait length
// of 0 it only sleeps 999 ms.  Blocks the calling thread for seconds.
void Pkcs11RestartService();

// The WaitForSmartCardService value of the first C_Initialize (0: the wait
// is disabled), kept for Pkcs11RestartService.
void Pkcs11SetServiceWaitLength(long rounds);
long Pkcs11GetServiceWaitLength();

// ---- PIN digits -----------------------------------------------------------

// PinMinDigits and PinMaxDigits; 0 or less means no limit.
void Pkcs11SetPinDigitLimits(long minDigits, long maxDigits);
// 0, or CKR_PIN_INVALID when the number of the bytes '0' to '9' in the PIN
// is below the minimum or above the maximum.
CK_RV Pkcs11CheckPinDigits(const CK_BYTE* pin, CK_ULONG length);

// ---- Temp files -----------------------------------------------------------

// Deletes the "~"-files of the product in the temp folder (the data dumps of
// the trace), at most once per boot for a user other than "SYSTEM": the time
// of the last reset is kept as [Pkcs11] LastReset of the local
// configuration, in seconds since 1970.
void Pkcs11ResetTempFiles();
// Deletes the files of the folder whose names begin with "~" and the product
// prefix, and that belong to the calling user.  The folder buffer (size
// bytes) receives the search pattern; a pattern that does not fit, or an
// empty folder, deletes nothing.
void Pkcs11DeleteTempFiles(char* folder, size_t size);
// Writes text as [Pkcs11] LastReset of the local configuration (section and
// key are fixed, the arguments are not used).  0 when written, else the
// configuration's result.
CK_RV Pkcs11WriteLastReset(const char* section, const char* key, const char* text);

// ---- Data folders of all users --------------------------------------------

// Appends to the string list (TextList.h) the product's data folder of every
// user of the password database that has one, each ending in "/", and
// returns the number appended.
size_t EnumerateSystemTokenFiles(char*** list);

// ---- Tests only -----------------------------------------------------------

// Replaces the sleep of the service waits (null restores the real one).
typedef void (*Pkcs11SleepFunction)(uint32_t milliseconds);
void Pkcs11SetSleepFunction(Pkcs11SleepFunction function);
// Reads the users from a file in passwd(5) format instead of the system's
// password database (null restores the database).
void Pkcs11SetPasswordFile(const char* path);
