// The command redirects of EntryAdmin:
//   - [Command Redirect] 1, 2, ...: "<pattern>,<command line>"; the first
//     entry whose pattern ('*' wildcards, letter case kept) matches the
//     command runs its command line through EntryAdmin instead;
//   - [Dialog] Redirect: a program that takes over the dialog commands (the
//     empty command, "-psn", "-enterpin", "-changepin", "-unlockpin",
//     "-selectcert", "-showmessage", "-plugin"); for the empty command and
//     "-psn" it only enables the [Start] entries 1 to 10
//     ("<program>,<parameters>"), of which the first naming an existing file
//     is started.
#pragma once

#include "foundation/helper/AdminDispatch.h"

// True when the command was redirected (and must not run here).  The inner
// command of a configured redirect keeps the caller's source.
bool AdminCommandRedirect(const char* line, AdminSource source);
