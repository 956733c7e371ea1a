// Stands in for the Windows data protection API (CryptProtectData and
// CryptUnprotectData for the current user): data are sealed with AES-256-GCM
// under a key that belongs to the calling user alone.
//
// The key is 32 random bytes in the file "protect.key" of the user's key
// folder: $UVN_DPAPI_FOLDER when set and not empty (tests), else the user's
// configuration folder (CSIDL_APPDATA, ~/.config) + "/uvn".  The file is made
// on first use, owner-only, and appears whole or not at all (it is written
// under a temporary name and linked into place; when two processes race, the
// first link wins and both use that key).  A key file that is not a regular
// file, is a symbolic link, is not owned by the effective user, can be read
// or written by group or others, or is not 32 bytes long is refused.
//
// The cipher comes from OpenSSL's libcrypto, loaded at run time by name
// ("libcrypto.so.3"); without it every call fails with
// ERROR_MOD_NOT_FOUND and an error text that says so.
//
// A sealed block is: "UVP1", a 12-byte random nonce, the cipher text (as long
// as the data) and the 16-byte tag; the four leading bytes are
// authenticated too.  Failures set the thread's last error
// (ERROR_MOD_NOT_FOUND, ERROR_ACCESS_DENIED for a refused or unusable key
// file, ERROR_INVALID_DATA for a block that is damaged, altered or sealed
// under another key, ERROR_INSUFFICIENT_BUFFER) and a text that
// DataProtectionErrorText gives.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes a sealed block has beyond the data.
#define DATA_PROTECTION_OVERHEAD 32u

// Variable naming the key folder.
#define DATA_PROTECTION_FOLDER_VARIABLE "UVN_DPAPI_FOLDER"

// Seals length bytes into out.  *outLength: in the capacity, out the bytes
// written (or needed, with ERROR_INSUFFICIENT_BUFFER).  True on success.
bool DataProtect(const void* data, size_t length, uint8_t* out, uint64_t* outLength);
// Opens a sealed block into out (its capacity and the data length travel in
// *outLength as above).  The data are handed out only when the tag checks;
// otherwise out is left wiped.  True on success.
bool DataUnprotect(const void* block, size_t length, uint8_t* out, uint64_t* outLength);

// The text of the calling thread's last failure ("" after a success).
const char* DataProtectionErrorText();

// The library the cipher is taken from (tests name a missing one); null
// restores "libcrypto.so.3".  The next call loads it anew.
void DataProtectionSetLibraryName(const char* name);
