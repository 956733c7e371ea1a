// Shared small services: configured program lists with per-program numbers,
// whether dialogs may be shown, the companion program, the OpenSSL and
// CryptoAPI generator reports, the "Info" lines of a new trace, UTC time stamps, milliseconds of
// the day and reader-qualified names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// Items of the ';'-list are pattern ',' number (items without ',' never
// match).  The pattern is expanded as HelperExpandPath does; one holding a
// folder separator matches programs whose full path begins with it, "*"
// matches every program, any other must equal the program's file name (A-Z
// folded).  True with the number (decimal or "0x" hex) of the first match.
// A null or empty programPath means the calling program.
bool HelperMatchApplication(const char* programPath, const char* list, uint32_t* number);

// False inside the programs of [Dialog] NoUserInterface (default
// "lsass.exe;iexplore.exe;firefox.exe;chrome.exe;") and when the process has
// no visible desktop.
bool HelperCanShowUserInterface();
// Whether the process can reach a visible desktop; default: a DISPLAY or
// WAYLAND_DISPLAY is set and the dialogs' GTK backend loads (UiDialog.h), or
// the process shows its dialogs on the headless backend (UVN_UI=headless, a
// test's script).  Tests install their own; null restores it.
typedef bool (*DesktopVisibleFunction)();
void HelperSetDesktopVisibleFunction(DesktopVisibleFunction function);

// [Install] Directory + file prefix + "xcmt"; true when that file exists
// (buffer of 260; empty otherwise).
bool HelperGetCompanionProgramPath(char* buffer, size_t size);

// Loads the OpenSSL library of [Pkcs11] OpenSSL (read once per process;
// default "libcrypto.so.3") and reports its version number and text (buffer
// of 64).  True when the library answered.
bool HelperOpenSslGeneratorInfo(uint32_t* version, char* text, size_t size);

// Deletes and creates again the key container named by the file prefix in
// the default RSA-full provider and reports the provider's version and name
// (buffer of 65); the container stays.  True when the provider answered.
bool HelperCryptoApiGeneratorInfo(uint32_t* version, char* text, size_t size);

// Writes the Info trace lines: the Windows name, the installed package, the
// browsers found (Internet Explorer's version always) and the virtualisation
// locations.
void HelperLogSystemInfo();

// The current UTC time as YYYYMMDDhhmmssZ (buffer of 16); false when the
// buffer is smaller.
bool HelperUtcTimeStamp(char* buffer, size_t size);
// The same for a given time.
bool HelperFormatUtcTimeStamp(time_t when, char* buffer, size_t size);

// Milliseconds since start (milliseconds of the UTC day), allowing for one
// wrap at midnight; start 0 gives the milliseconds of the current UTC day.
uint32_t HelperMillisecondsSince(uint32_t start);
// The same against a given moment in milliseconds since 1970.
uint32_t HelperMillisecondsSinceAt(uint32_t start, uint64_t nowMilliseconds);

// "\\.\" + name + "\" + rest becomes rest (when rest is not empty); with
// onlyWithParenthesis only when the text ends with ')'.
void StrStripDevicePrefix(char* text, bool onlyWithParenthesis);
