// What the reader layer asks of the module core above it, handed down as
// functions that the module installs when it initialises (the reader layer
// cannot call upwards).  Without an installed function the request is
// traced and dropped.
#pragma once

// Logs off every slot of the reader with that name after its card session
// ended on a PIN-pad reader (a PIN entered on the pad does not survive it).
typedef void (*ReaderResetFunction)(const char* readerName);
// Restarts the smart-card service (a listing found it stopped).
typedef void (*ReaderRestartFunction)();
// Asks for a check of the reader list (a reader was removed).
typedef void (*ReaderVerifyFunction)();

// Null removes the function.
void ReaderSetResetFunction(ReaderResetFunction function);
void ReaderSetRestartFunction(ReaderRestartFunction function);
void ReaderSetVerifyFunction(ReaderVerifyFunction function);

// Calls the installed functions.
void ReaderReportCardReset(const char* readerName);
void ReaderRestartService();
void ReaderVerifyReaders();
