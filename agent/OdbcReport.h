// The database report of "-report ... -database": one event record (logon,
// logoff, lock, unlock, card inserted or removed) written as a row into a
// table of an ODBC data source.  The driver manager (unixODBC's
// libodbc.so.2) is loaded by name at run time.  The six values of the row
// are handed to the statement as bound text parameters, never written into
// its text, and the table name is a quoted identifier.
#pragma once

#include <string>
#include <vector>

// The event code of a "-report" word, letter case ignored: LOGON 10,
// LOGOFF 11, LOCK 12, UNLOCK 13, INSERT 14, REMOVE 15, anything else 0.
int OdbcEventCode(const char* word);

// The quoted identifier of a table name: in double quotes, an embedded
// double quote doubled.
std::string OdbcQuoteIdentifier(const std::string& name);

// Runs the report of the command text: "-report" (the event word), "-result",
// "-number", "-slot" (the token's serial number replaces "-number"; for a
// token taken out, the number its event carries), "-info",
// and the data source options "-connection", "-username", "-password",
// "-table".  The built values are the result, the event code, the computer
// name, the card number, the info text and the UTC time; a leading run of
// "-arg0" ... "-arg5" options the caller wrote replaces the first of them.
// 0 when the row was written, else -1.
int OdbcReportCommand(const char* commandText);

// Connects to the data source and inserts one row of the values into the
// table; 0 or -1.  "ODBC - Execute insert command successful" or "ODBC -
// Failed to execute insert command" is traced once connected; the password
// is never traced.
int OdbcExecuteInsert(const std::string& source, const std::string& user, const std::string& password,
                      const std::string& table, const std::vector<std::string>& values);
