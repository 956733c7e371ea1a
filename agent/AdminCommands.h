// The option table of the main library's EntryAdmin: every command it
// knows, in the order they are compared, with the handler each runs.
//
// A row matches when the command line begins with its option text (ASCII
// letter case ignored, over exactly the text's length, a trailing blank
// included), or, for a whole row, when the line is that text.  The first
// matching row wins, so a row whose text begins like a later row's comes
// before it ("-plugin stdio" before "-plugin ").  Rows of the first group
// run as they are; rows of the second group run inside a counted
// initialisation of the process-wide PKCS#11 client.  A row whose handler
// this system does not have yet runs nothing and traces
// "Admin - Command not available".
//
// A handler answers 0 when its work was done; a row marked result returns
// its handler's answer as EntryAdmin's result, and for any other row a
// non-zero answer tells that the work failed (EntryAdmin's outcome).
#pragma once

#include "foundation/helper/AdminDispatch.h"
#include "platform/Ui.h"

#include <cstddef>
#include <string>

enum AdminGroup : int
{
    ADMIN_GROUP_FIRST = 1,
    ADMIN_GROUP_SECOND = 2,
};

// What a handler is given: the caller's arguments, the caller's text as it
// came (raw) and its converted copy (line), with the row that matched.
struct AdminCommandCall
{
    UiWindow window;
    void* instance;
    int show;
    AdminSource source;
    const char* raw;
    const char* line;
    // The option text of the row that matched, and the text of the line
    // after it.
    const char* option;
    const char* rest;
};

typedef int (*AdminCommandHandler)(const AdminCommandCall& call);

struct AdminCommand
{
    const char* option;
    // The whole line is compared, not its beginning.
    bool whole;
    AdminGroup group;
    // EntryAdmin returns the handler's result (else 0).
    bool result;
    // Null: not available in this system.
    AdminCommandHandler handler;
};

// The rows in their order; count gets their number.
const AdminCommand* AdminCommandTable(size_t* count);
// The first row that matches the line, or null.
const AdminCommand* AdminFindCommand(const char* line);
// The option texts of the rows that have a handler, in table order, each
// once and ended by a line feed (the empty command left out).
std::string AdminCommandUsage();
// Runs the row's handler with the line (option and rest are set here); a row without a
// handler traces "Admin - Command not available" and gives 0.
int AdminRunCommand(const AdminCommand& row, AdminCommandCall call);
