// The report program of a failed C_Login: when [Pkcs11] PinReportError is
// set, the launcher beside the module is started with the result, the
// calling program's file name, the slot id and the configured text, so that
// a site can log or count failed PIN entries.
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <string>
#include <vector>

// The launcher's arguments: "-report", "-result", the result in decimal,
// "-app", the file name of the calling program (after the last "/" of its
// path), "-slot", the slot id, then the words of the report text (split as a
// command line: blanks separate, double quotes group).  Every value stays
// one argument whatever characters it holds; no shell ever sees it.  False
// (nothing to start) when the application path has no "/".
bool Pkcs11LoginReportArguments(const char* applicationPath, CK_SLOT_ID slotId, CK_RV result,
                                const char* reportText, std::vector<std::string>& arguments);

// Starts the launcher (the product prefix as file name, in the folder of
// this module) with those arguments, without waiting for it.  True when it
// was started; a failure to start is traced and changes nothing else.
bool Pkcs11ReportLoginFailure(CK_SLOT_ID slotId, CK_RV result, const char* reportText);
