// The file behind a named kernel object (event, file mapping, mutex): a file
// private to the user in a folder that only the user can write, whose name
// holds the user id, the kind of object and the escaped name.
//
// The folder is the user's own, so that no other user can take a name
// first (and so block the program that wants it) or hand the user an
// object of theirs; see NamedObjectFolder.
//
// A Windows named object lives as long as some process has a handle to it,
// and a name opened after the last handle closed is a new object.  Here each
// handle holds a shared open-file-description lock on the object's "holder"
// byte for as long as it is open; an opener that can lock that byte
// exclusively knows that no handle is open, so the object is stale and is
// treated as gone (opening fails and removes it) or made afresh (creating).
// Openers are serialised by an exclusive lock on a second byte, under which
// the last handle's close removes the name: an opener that opened the file
// before the removal finds, once it has the lock, that the name no longer
// leads to its file, and opens the name again.
#pragma once

#include <climits>
#include <cstddef>

// The user's folder of named objects, made (mode 0700) when missing, without
// a trailing "/".  The first usable one of:
//   "$XDG_RUNTIME_DIR/uvn" when the variable names an absolute folder of the
//   user that nobody else may write;
//   "/run/user/<uid>/uvn" under the same condition (the runtime folder of a
//   process started without the variable);
//   "/dev/shm/uvn-<uid>";
//   "<home>/.cache/uvn-objects.<boot id>" (home from the password database),
//   when another user has taken the name above: it stands in for memory
//   that ends with the boot, so the boot's id keeps the objects of earlier
//   boots out.
// A folder is usable when it is a directory of the user (not a link); an own
// folder that others may open is narrowed to 0700.  False when none is.
bool NamedObjectFolder(char* out, size_t size);

// The object name: "/uvn-" + kind + "." + uid + "." + the name with every
// byte outside [A-Za-z0-9_-] written as %XX.  False when the name is null or
// empty or the result does not fit.
bool NamedObjectFileName(const char* kind, const char* name, char* out, size_t size);
// The path of an object name inside the folder; false when it does not fit
// or there is no folder.
bool NamedObjectFilePath(const char* object, char* out, size_t size);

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

// One open handle: the descriptor and the path it was opened by (the last
// handle removes the name).
struct NamedObjectFile
{
    int fd = -1;
    char path[PATH_MAX] = {};
};

// Opens the object of that kind and name; on success file->fd is the
// descriptor, its holder lock taken, the opener lock still held.  The caller
// initialises a fresh object and then calls NamedObjectFileOpened; on failure
// the descriptor is closed already.  Without create, a missing or stale
// object fails with ENOENT (a stale one is removed).
NamedObjectOpenResult NamedObjectFileOpen(const char* kind, const char* name, bool create,
                                          NamedObjectFile* file);
// Releases the opener lock; the holder lock stays until the handle is closed.
void NamedObjectFileOpened(const NamedObjectFile& file);
// Closes a handle from NamedObjectFileOpen; when it was the object's last
// handle, the object's name is removed with it.
void NamedObjectFileClose(NamedObjectFile& file);

// Removes the objects of the user's folder that no handle holds and whose
// name (before escaping) starts with namePrefix (every one for null or
// empty): those whose last holder ended without closing.  The count removed.
size_t NamedObjectRemoveUnused(const char* namePrefix);
