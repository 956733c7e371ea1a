// The trace server library's exports and its service installation.
#pragma once

// The administration entry of the library (the launcher runs it):
//   "-install" / "-uninstall" anywhere: the service (TraceServerInstall);
//   "-enable <file>", "-copy <file>": the line goes to the running server;
//   "-disable": "-disable" alone goes to the running server;
//   "-listen": the TCP trace listener ("-address", "-port", "-trace");
//   "-run", or an empty line: the server runs until SIGTERM or SIGINT.
// Always 0 but for the service rows, which answer the installer's result.
extern "C" int EntryAdmin(void* window, void* instance, const char* commandLine, int show);

// Installs (install set) or removes the trace service.  The service layer
// is not there on this system: the request is traced with "Trace - Service
// not available", and the result is 0.
int TraceServerInstall(bool install, const char* commandLine);
