// The command filter of EntryAdmin: [General] AllowedCommands of the global
// configuration lists, ';'-separated and without their hyphen, the command
// words that may run; absent or empty, every command may.
#pragma once

class CConfig;

// True when the command may run.  Null, or 65,536 characters or more:
// refused without a trace.  Empty: allowed.  The word is the text after
// one leading '-' up to the first blank; a word of 256 characters or more
// is refused.  The list's fields (each up to 32 characters, up to the first
// empty one) are compared with the word with letter case.  A refusal is
// traced "Admin - Command '<word>' BLOCKED".
bool AdminIsCommandAllowed(CConfig& config, const char* command);
