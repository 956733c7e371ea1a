// The card test harness behind the TestCard export: it replays a file of
// command APDUs against the card in a reader, a number of times, and appends
// the elapsed time to a report file.
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <cstdint>
#include <string>
#include <vector>

struct CardTestOptions
{
    std::string traceFile;
    std::string commandFile;
    uint32_t passes = 1;
    std::string reader;
    std::string reportFile;
};

// Reads the options "-trace", "-file", "-loop", "-reader" and "-report" of a
// command line; the report defaults to the command file + ".txt" and 0
// passes count as 1.  False without "-file" (nothing to do).
bool CardTestParseOptions(const char* commandLine, CardTestOptions& options);
// The commands of a command file's text: every line that begins (after
// blanks) with a hex digit is one APDU in hex; other lines are comments.
std::vector<std::vector<uint8_t>> CardTestParseCommands(const char* text);
// Sends the commands on the named reader (empty: the first one listed) for
// the given passes.  Each pass makes a fresh reader and card (CreateCard),
// sends every command in one session held across them, then asks for the
// configured delayed release or ends the session.  A pass without reader or
// card sends nothing and is no failure; the first failing exchange ends all
// passes.  The elapsed milliseconds are stored.  0, or that exchange's code.
CK_RV CardTestRun(const std::string& reader, const std::vector<std::vector<uint8_t>>& commands,
                  uint32_t passes, uint32_t* elapsedMilliseconds);
