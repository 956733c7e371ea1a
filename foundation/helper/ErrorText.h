// Error texts for trace lines: the Windows system texts of the error codes
// this system reports (Linux has no message table for them), and the text of
// the thread's last error.
#pragma once

#include <cstdint>

// The system text of a code (0 is taken as 0x80090020) without its trailing
// CR LF; a code without a text gives "0x%.8X, %d".  The text lies in a
// per-thread buffer that the next call on the thread overwrites.
const char* HelperFormatError(uint32_t code);

// "OK" and last error 0 when success is set; else the text of the last error
// (0 taken as 0x80090020), and the last error is set to that code again, so
// that a caller can trace the text and still read the error.  Per-thread
// buffer as above.
const char* HelperLastErrorText(bool success);

// The system's own message text of a code, CR LF ended as the system gives
// it; null when it has none.
const char* ErrorSystemMessage(uint32_t code);
