// Small helpers of the user-interface parts: letting command messages pass
// the message filter of an elevated process, and keeping the compatibility
// assistant quiet about the product's setup program.
#pragma once

// Lets WM_COMMAND (273) through the window-message filter of the process.
// Windows only: this system has no message filter between processes of
// different integrity, so there is nothing to do.
void HelperAllowCommandMessage();

// Records the program path of the running setup program (a process whose
// file name begins with the product prefix and "setup") as a DWORD 1 named
// by that path under HKEY_CURRENT_USER, in the key of the compatibility
// assistant's persisted programs ("...\AppCompatFlags\Compatibility
// Assistant\Persisted" below the system's CurrentVersion key).  Nothing when
// no setup program runs.  True when the value was set.
bool HelperSetCompatibilityPersisted();
