// Paths of the running program and of the own module (the shared library or
// program that contains this code).
#pragma once

#include <cstddef>

// The full path of the process's program, found once per process and kept
// when under 260 characters; the first time it is traced.  Copied when it
// fits; true when known and copied.
bool HelperGetApplicationPath(char* buffer, size_t size);
// That path up to and including its last "/"; false and an empty buffer when
// there is none or it does not fit.
bool HelperGetApplicationFolder(char* buffer, size_t size);
// The full path of the own module; for code linked into the program itself
// that is the program.  Copied when it fits; true when known and copied.
bool OsGetModulePath(char* buffer, size_t size);
// Forgets both kept paths (tests only).
void HelperResetApplicationPaths();
