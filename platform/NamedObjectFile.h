// The file behind a named kernel object (event, file mapping): a POSIX
// shared-memory object private to the user, whose name holds the user id,
// the kind of object and the escaped name.
//
// A Windows named object lives as long as some process has a handle to it,
// and a name opened after the last handle closed is a new object.  Here each
// handle holds a shared open-file-description lock on the object's "holder"
// byte for as long as it is open; an opener that can lock that byte
// exclusively knows that no handle is open, so the object is stale and is
// treated as gone (opening fails) or made afresh (creating).  Openers are
// serialised by an exclusive lock on a second byte.
#pragma once

#include <cstddef>

// The object name: "/uvn-" + kind + "." + uid + "." + the name with every
// byte outside [A-Za-z0-9_-] written as %XX.  False when the name is null or
// empty or the result does not fit.
bool NamedObjectFileName(const char* kind, const char* name, char* out, size_t size);

// True when the open object is a regular file of this user that nobody else
// may open (anything else may have been planted by another user; errno is
// then EPERM); an object left without owner read and write bits by a strict
// umask gets them back.
bool NamedObjectCheckOwnership(int fd);

enum class NamedObjectOpenResult
{
    Fresh,    // no handle was open: the caller must initialise the object
    Existing, // another handle is open: the object is in use and ready
    Failed    // errno tells why (ENOENT: opened without create and not there)
};

// Opens the object of that kind and name; on success *fd is the descriptor,
// its holder lock taken, the opener lock still held.  The caller initialises
// a fresh object and then calls NamedObjectFileOpened; on failure the
// descriptor is closed already.  Without create, a missing or stale object
// fails with ENOENT.
NamedObjectOpenResult NamedObjectFileOpen(const char* kind, const char* name, bool create, int* fd);
// Releases the opener lock; the holder lock stays until the descriptor is
// closed.
void NamedObjectFileOpened(int fd);
// Closes a descriptor from NamedObjectFileOpen; when it was the object's last
// handle, the object is emptied first, so that a stale object keeps no
// memory (its name stays, as an opener may be about to use it).
void NamedObjectFileClose(int fd);
