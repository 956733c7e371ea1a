// Owner-only files of the CryptoAPI stand-ins (key containers, certificate
// stores): folders 0700, files 0600, never reached through a symbolic link.
// A file is replaced whole: under an advisory lock on "<folder>/.lock" the
// new content goes to a temporary file made with O_EXCL | O_NOFOLLOW,
// is flushed and renamed over the old one, so readers see the old or the
// new file and concurrent writers do not lose each other's changes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// Creates the folder and its missing parents, owner-only.  False when one
// cannot be made or the folder is not a real folder of this user.
bool OwnerFolderMake(const std::string& folder);
// Reads a regular file of this user without following a link.  ENOENT when
// it is missing, EPERM when it is something else; 0 on success.
int OwnerFileRead(const std::string& path, std::vector<uint8_t>& bytes);
// The same for a file of the given owner (uid 0 reading a user's file).
int OwnerFileRead(const std::string& path, std::vector<uint8_t>& bytes, uid_t owner);
// Holds the folder's lock for the lifetime of the object.
class OwnerFolderLock
{
public:
    explicit OwnerFolderLock(const std::string& folder);
    ~OwnerFolderLock();
    OwnerFolderLock(const OwnerFolderLock&) = delete;
    OwnerFolderLock& operator=(const OwnerFolderLock&) = delete;
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};
// Replaces (or creates) folder/name with the bytes; the caller holds the
// folder's lock.  exclusive: fails with EEXIST when the file exists.
// 0 or an errno value.
int OwnerFileWrite(const std::string& folder, const std::string& name, const uint8_t* data, size_t length,
                   bool exclusive);
// The names of the folder's regular files ending in suffix, sorted.
std::vector<std::string> OwnerFolderList(const std::string& folder, const char* suffix);
// The folder of the hive of a predefined root plus a subfolder (so that
// UVN_REGISTRY moves it with the hives); false when the hive is unknown.
bool OwnerFolderBesideHive(bool machine, const char* subfolder, std::string& folder);
