// The browser-emulation registration that makes an embedded HTML view render
// in the installed engine's mode: a DWORD under "SOFTWARE\Microsoft\Internet
// Explorer\MAIN\FeatureControl\FEATURE_BROWSER_EMULATION" named by the
// program's file name, holding the engine's major version times 1000.  This
// system has no Internet Explorer, so the installed version reads as 0 and
// an entry made for the installed engine is the lowest one, 7000; the
// entries themselves live in the registry layer all the same, for the views
// that read them.
#pragma once

#include <cstdint>

// The engine major version times 1000 from an "Internet Explorer" Version
// text: "9.10.x" and "9.11.x" count from their third character (they are 10
// and 11); 0 for a text without a number in front.
uint32_t HelperIeVersionFromText(const char* text);
// The installed engine: HelperIeVersionFromText of HKEY_LOCAL_MACHINE
// "SOFTWARE\Microsoft\Internet Explorer" Version (at most 31 characters); 0
// when unknown.
uint32_t HelperGetIeVersion();

// Sets (set) or removes the entry of the program in HKEY_CURRENT_USER
// (perUser) or HKEY_LOCAL_MACHINE.  Setting writes version times 1000, or
// with version 0 the installed engine's value, or 7000 when that is unknown;
// nothing per user when HKEY_LOCAL_MACHINE holds the same value, and nothing
// below 7000.  Removing deletes a non-zero entry.  Traced "Helper - Updated
// browser emulation entry (%u.0)" and "Helper - Removed browser emulation
// entry".
void HelperSetBrowserEmulation(bool set, bool perUser, const char* programPath, uint32_t version);
