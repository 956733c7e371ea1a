// The console token tool ("-command"): view a token, change or unlock its
// PIN, list its certificates and private keys, initialise it again with its
// profile's SO PIN, set its PIN expired, show the machine's identity, or
// follow the trace of other processes.  Every token operation goes through
// the process-wide PKCS#11 client, which the dispatcher has initialised.
//
// PINs, PUKs and SO PINs are read without echo, never traced, and wiped
// once used.  Failures print "ERROR - " lines on standard error.
#pragma once

#include "client/Pkcs11ExtendedFunctionList.h"

#include <atomic>
#include <cstddef>

// Action codes.
enum CommandAction : int
{
    COMMAND_QUIT = 0,
    COMMAND_VIEW = 1,
    COMMAND_CHANGE = 2,
    COMMAND_UNLOCK = 3,
    COMMAND_LIST = 4,
    COMMAND_KEYS = 5,
    COMMAND_INIT = 6,
    COMMAND_EXPIRED = 7,
    COMMAND_SYSTEM = 8,
    COMMAND_TRACE = 9,
};

// Runs the tool over the command line's options ("-command WORD",
// "-slotid N", "-mode normal|challenge", "-address", "-port", "-trace"): the
// result of the last action run, 6 when none ran or the "-command" word is
// unknown.
CK_RV CommandTool(const char* commandLine);

// The "SmartCardProfile ..." section's profile name (manufacturer, model and
// the five-character version text) and SO PIN for the token: the section
// of the full version, else of its first three characters, of its first
// character, of no version; else the profile "DELETE".  The SO PIN is the
// section's DefaultSoPin, else the configured default of the card family
// ([CommandTool] DefaultSoPinCardOS, DefaultSoPinYubiKey, DefaultSoPinNet
// for .NET and TPM models, DefaultSoPin), cut to "0x" and 2n hexadecimal
// digits for a maximum PIN length n.  False (outputs empty) when a section
// name would have 81 characters or more, or an output is empty.
bool CommandInitParameters(CK_SLOT_ID slot, const CK_TOKEN_INFO& info, char* profile, size_t profileSize,
                           char* soPin, size_t soPinSize);

// The update counter value of the expired action: a 12-byte value with
// bytes 8 to 11 cleared and its big-endian counter in bytes 2 to 5 plus 1; a
// 6-byte value with its little-endian counter in bytes 4 and 5 plus 1.
// False for any other length (the value unchanged).
bool CommandNextUpdateCount(unsigned char* value, size_t length);

// The trace listener the trace action starts (the trace server's): serves
// until *stop is set, setting *listening once it listens.  Without one the
// trace action reports "Trace listen not available".
typedef void (*CommandTraceListener)(const char* address, const char* port, const char* target,
                                     std::atomic<bool>* listening, std::atomic<bool>* stop);
void CommandSetTraceListener(CommandTraceListener listener);
