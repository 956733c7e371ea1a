// The token watcher: tells the agent when readers, cards or tokens change.
// One watcher serves one source, the low 4 bits of the access mode: the
// PC/SC reader list and card presence (1), a fixed polling period for
// CSP-based setups (2), or the slot list of the process's PKCS#11 client
// (3).  In mode 3 each token put in, changed or taken out is also handed to
// a callback (TokenEventRun runs the configured commands for it).
//
// A watcher is used by one thread at a time and has no lock.
//
// Settings of the global configuration: [SmartCardReader] Accepted and
// Denied (';'-lists of reader-name prefixes, up to 256 characters) and
// Scope (mode 1); [CSP] UpdatePoll (seconds, 60; below 10 counts as 10).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

// One slot or reader, as the token update, the menu and the callback get it.
struct TokenEventRecord
{
    // Mode 1: 3 x reader index + 1, the first slot of the reader's group.
    uint64_t slotId = 0;
    // Mode 1: a card is in the reader; mode 3: CKF_TOKEN_PRESENT.
    uint8_t present = 0;
    // The reader name or slot description, UTF-8.
    char description[65] = {};
    char serialNumber[33] = {};
    char label[65] = {};
    uint64_t tokenFlags = 0;
};

struct TokenEventWatcher;

typedef std::function<void(const TokenEventRecord& record)> TokenEventCallback;

// A watcher for the access mode; null for a mode whose low 4 bits are not
// 1, 2 or 3.  Mode 3 initialises the process's PKCS#11 client (counted; the
// watcher finalises it when freed).
TokenEventWatcher* TokenEventCreate(uint32_t accessMode);
// Frees the watcher (null is ignored).
void TokenEventFree(TokenEventWatcher* watcher);
// True when something changed since the last poll.  The callback (mode 3
// only; may be empty) gets each slot whose token came, changed or went.
bool TokenEventPoll(TokenEventWatcher* watcher, const TokenEventCallback& callback);
// The index-th record (the index advances by one); false past the end.
// With fill, a present token's serial number, label and flags are read once
// and kept (mode 3).
bool TokenEventGetEntry(TokenEventWatcher* watcher, bool fill, TokenEventRecord* record, size_t* index);
// All records (without fill); true when there were any.
bool TokenEventGetList(TokenEventWatcher* watcher, std::vector<TokenEventRecord>& records);
// The non-empty serial numbers of the records (with fill), each followed by
// ';'; true when the text is not empty.
bool TokenEventGetNumbers(TokenEventWatcher* watcher, std::string& numbers);

// The clock of the mode-2 period (seconds since 1970); tests set their own,
// null restores the system's.
void TokenEventSetClock(std::time_t (*clock)());

// ---- Commands ------------------------------------------------------------------------------

// Runs the commands of [<prefix> Insert] (present record) or [<prefix>
// Remove], keys "1" to "100", until a key is missing, a command is empty
// or one fails.
void TokenEventRun(const char* prefix, const TokenEventRecord& record);
// While TokenEventRun runs the commands of an event on this thread: the
// serial number the watcher knew of the event's slot (a token taken out can
// no longer be asked).  False for another slot or outside an event.
bool TokenEventKnownSerial(uint64_t slotId, std::string& serial);
// The command text with %SLOTID%, %SLOT%, %TOKEN%, %NUMBER% and %LANGUAGE%
// replaced (for traces and the file verbs).
std::string TokenEventExpand(const TokenEventRecord& record, const char* command);
// Runs one command: "parallel ", "application ", "script ", "open ",
// "close ", "kill ", "lock ", "self " (verbs without case).  The variables
// of the record are filled inside the words of the command, after it was
// split, so a value from a card can add no word or option.  False for an
// unknown verb or a command that could not run.
bool TokenEventExecute(const TokenEventRecord& record, const char* command);
