// Reports of PIN failures to the system's event log, with the user's
// account, the program that used the card and the card's serial number, so
// that administrators can follow them centrally.  The log is reached through
// platform/EventLog.h (syslog and the event record file there); the product
// is its own event source, named by the agent name.
//
// Result codes and their events (insertion strings %1 application, %2 card
// serial number, %3 information text):
//   0xA0 CKR_PIN_INCORRECT  0xC0000001  error        "Password is incorrect. (E6)"
//   0xA4 CKR_PIN_LOCKED     0xC0000002  error        "Password is locked. (E9)"
//   0xA1 CKR_PIN_INVALID    0xC0000003  error        "Password is invalid. (E7)"
//   0xA2 CKR_PIN_LEN_RANGE  0xC0000004  error        "Password too short or too long. (E8)"
//   -1 (no result given)    0x40000005  information  the information text
//   0                       0x40000005  error        the information text
// Each message goes on with the lines "Application: %1" and
// "Card serial number: %2".  Other result codes produce no event.
#pragma once

#include <cstddef>
#include <cstdint>

// Registers the event source (flag set) under HKEY_LOCAL_MACHINE
// "SYSTEM\CurrentControlSet\Services\EventLog\Application\" + agent name with
// EventMessageFile (the install directory + the main library's file name)
// and TypesSupported 1, or deletes that key with its subkeys (flag clear).
// False when a value could not be set (traced); true otherwise, also when
// there was nothing to delete.
bool EventLogRegister(bool registerSource);

// Writes the event of a result code (see above); each text may be null (an
// empty insertion string).  The current user's SID goes with the event when
// it can be found.  Failures are traced and otherwise ignored.
void EventLogReport(int64_t result, const char* application, const char* serialNumber, const char* info);

// The event-log report of the administration command "-report ... -eventlog":
// "-result" (decimal; absent: -1), "-info" (at most 255 characters), "-app"
// (259), "-number" (63); "-slot" takes the serial number from the token in
// that slot instead.
void EventLogReportCommand(const char* commandLine);

// The serial number of the token in a slot, from the PKCS#11 client, which
// installs it; true when found (at most size - 1 characters).  Without one
// "-slot" finds no serial number.  Null removes it.
typedef bool (*EventLogSerialNumberSource)(uint32_t slotId, char* buffer, size_t size);
void EventLogSetSerialNumberSource(EventLogSerialNumberSource source);
