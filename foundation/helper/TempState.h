// The [Temp] section of the user's local configuration, through which the
// agent and short-lived processes of one user share state: the progress of a
// long operation and whether the certificate mover runs.  The local
// configuration is opened afresh for each call.
#pragma once

#include <cstdint>

// Deletes [Temp] ProgressText and ProgressDigits; true when the local
// configuration opened.
bool HelperClearProgress();
// [Temp] ProgressDigits as a number (0 when missing); true when the local
// configuration opened.
bool HelperGetProgressDigits(int64_t* value);
// Records whether the certificate mover runs: 1 or 2 in the process and in
// [Temp] MoverActive.
void HelperSetMoverActive(bool active);
// True when the mover runs.  Until this process has a value, [Temp]
// MoverActive decides (a missing value counts as running).
bool HelperIsMoverActive();
// Forgets the process's value (tests only).
void HelperResetMoverState();
