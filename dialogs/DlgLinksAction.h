// Link actions: [Links Action] of the global configuration maps action
// names to what runs instead of a dialog ("ChangePIN", "UnlockPin" and the
// names other dialogs ask for), and the "-action" command runs entries
// directly.  A value is one of
//   - an administration command beginning with "-", run in this process;
//   - application "<program path>" <parameters>: the path expanded
//     (HelperExpandPath: "%Current%", "%InstallLocation%", environment);
//   - <program name> <parameters>: a bare name (no "/" or "\") of the
//     install directory; a name with a folder, or a value without a blank,
//     starts nothing.
// The variables "%ACTION%", "%SERVER%", "%FILE%", "%UNIQUEID%", "%SLOTID%",
// "%CERTIFICATE%" and "%CERTIFICATEVALUE%" carry texts of the caller, which
// may come from web pages.  The value is split into its program and
// argument words before they are filled in, and each is filled inside its
// word: a caller's text is always exactly one argument and never reaches a
// shell or the program's path.  An administration command whose filled
// text holds a double quote, or a "-" that would read as an option, is
// refused.
#pragma once

#include "platform/Ui.h"

#include <cstdint>

// True when [Links Action] has a non-empty value for the name.
bool DlgHasLinksAction(const char* name);

// Runs the entries of the ';'-separated names (UTF-8, each up to 63
// characters) in order; given texts fill their variables (null: the
// variable stays as it is; slot 0 leaves "%SLOTID%").  True when the last
// entry that was found succeeded (an administration command that returned
// 0, a program that started); false when none was found.
bool DlgLinksAction(const char* names, UiWindow window, uint32_t slotId, const char* certificate,
                    const char* server, const char* uniqueId);

// The "-action" command: "-action" (names, 64 characters), "-slotid"
// (decimal, 16), "-certificate" (64), "-server" (100), "-uniqueid" (64).
bool DlgActionCommand(UiWindow window, const char* commandLine);
