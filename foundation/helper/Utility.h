// Helper utilities named in the configuration ([Utility] Download, Expand,
// ...) and the list of file types the system has a viewer for.
#pragma once

#include <cstdint>

// Runs the utility that [Utility] <name> of the global configuration names
// (a bare file name is taken from the product's folder in the install
// folder, "install folder/<prefix>/<name>"; "\" is read as "/") and reads its
// answer.  The program gets its arguments as separate words, exactly as
// given and never through a shell: the first and the second argument (each
// left out when null) and the path of a new result file in the temp folder.
// The utility writes a decimal number at the start of that file.  Waits
// about a minute at most; a utility still running then is stopped and counts
// as failed.  True when it ran to its end and the file began with a digit:
// *number receives the leading digits (at most 8).  The result file is
// deleted.
bool HelperRunUtility(const char* name, const char* first, const char* second, uint64_t* number);

// True when the extension (with its dot, letter case counting) is one item
// of [View] HasViewer of the global configuration (".txt;.html;.cer" when the
// configuration has no such value); false when the global configuration
// cannot be opened.
bool HelperHasViewer(const char* extension);
