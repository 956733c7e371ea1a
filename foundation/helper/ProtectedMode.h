// Copies that a browser running in protected mode (a low-integrity sandbox)
// writes to its virtualised store instead of the real configuration and
// soft-token files, and the merge that carries them over to the real files.
//
// This platform has no such sandbox: the protected-mode test finds nothing
// and reports "off", so no process ever writes virtualised copies.  The
// virtualised paths are still built (below the Internet cache folder), and
// the merge handles copies that exist there.
#pragma once

#include <cstddef>

// True when the process is a browser running in protected mode; the answer
// is found once per process.
bool HelperIsProtectedMode();
// The virtualised copy of a path: the Internet cache folder + "Virtualized/"
// + the path without its leading "/" (the root alone for a path of nothing
// but "/").  rootLength (optional) receives the length of that root.  False
// when it does not fit or the path has a ".." step.
bool HelperGetVirtualizedPath(const char* path, char* buffer, size_t size, size_t* rootLength);
// The same mapping below a given root, rewriting path (size bytes) in place;
// the path is left as it is when the result does not fit.
void HelperMakeVirtualizedPath(const char* root, char* path, size_t size);
// True when a virtualised copy of the local configuration file exists.
bool HelperHasProtectedModeFiles();
// Carries the soft-token changes made inside the sandbox over to the real
// configuration and files ([General] SandBoxMode bit 0), then deletes the
// virtualised configuration's folder (bit 1).
void HelperMoveVirtualizedFiles();
