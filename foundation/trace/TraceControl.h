// Run-time control of tracing through the trace server: the commands the
// trace client sends over the server channel, and where the current trace
// file is.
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
