// Run-time control of tracing: the commands the trace client sends over the
// trace-server channel, where the current trace file is, switching trace
// files on and off and showing the current one.
#pragma once

#include <cstddef>

// "-active": the path of the server's current trace file into path
// (terminated; empty when it writes none).  True when the server answered.
bool TraceServerActiveFile(char* path, size_t size);
// "-copy " + path: the server copies its trace file there.
bool TraceServerCopyFile(const char* path);
// "-enable " + path: the server starts writing that trace file.
bool TraceServerEnableFile(const char* path);
// "-disable": the server stops writing its trace file.
bool TraceServerDisableFile();
// "-tpm " + arguments: the virtual smart-card tool's output into output.
bool TraceServerTpm(const char* arguments, char* output, size_t size);

// The default trace file of the user: the LocalAppDataLow folder + prefix +
// "/" (created when missing), else the product's application-data folder of
// the user; then prefix + ".txt".  True when a path results that fits.
bool HelperGetTraceFilePath(char* buffer, size_t size);
// The current trace file ([Trace] File of the local, else the global
// configuration), to which the own tracing is re-targeted.  For a server
// target it is the file the trace server writes (served set), or with copy
// the user's default trace file after the server copied its file there.
// True when there is one and it fits.
bool TraceGetFile(char* buffer, size_t size, bool copy, bool* served);

// Switches trace files off when one is active, on when none is:
//   active, written by the trace server: "-disable";
//   active, local: the PKCS#11 module's trace file is cleared, the own
//     tracing closed, [Trace] File deleted from the local configuration and
//     the file itself deleted;
//   none, the server serving: "-enable /tmp/<prefix>.txt" (the system temp
//     folder when /tmp/ does not exist - the places of C:\Temp\ and the
//     Windows folder's Temp on the system this came from), then the version
//     lines;
//   none, local: the user's default trace file (an old one deleted) becomes
//     [Trace] File of the local configuration, the module's trace file and
//     the own target.
// Switching on traces the system information.
void TraceFilesCommand();

// Opens the current trace file (TraceGetFile with copy) in the viewer, and
// its virtualised copy when one exists.
void TraceViewFile();

// Sets the PKCS#11 module's trace file (an empty path clears it); the
// module's CK_RV.  TraceFilesCommand reaches the module through the
// client's C_SetTraceFile, which the client installs here; until then the
// call answers 84 (CKR_FUNCTION_NOT_SUPPORTED), and the answer is ignored.
typedef unsigned long (*TraceModuleFileFunction)(const char* path);
void TraceSetModuleFileFunction(TraceModuleFileFunction function);
