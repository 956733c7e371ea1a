// Card cache files: per key container, one small configuration file that
// remembers which card, reader and certificate belong to it, so that the
// dialogs, the signer and the providers find a certificate of an absent
// card by its container, its reader or its thumbprint.
//
// The files live in the user's own cache folder, $XDG_CACHE_HOME (else
// ~/.cache) + "/" + product prefix + "/cache/", made accessible to the user
// alone; the shared temporary folder is never used.  A file is named after
// its container: a leading "\\.\name\" device prefix removed, each of
// " * / : < > ? \ | replaced by "_", and ".cfg" appended.  Its section
// [Info] holds CSP, Container, Reader, Label, Number and Flags, and one data
// entry holds the certificate (DER): "Signature" for key specifications 2
// to 5, "KeyExchange" for any other.
//
// Files are written owner-only (0600) through a new file in the folder that
// is renamed into place, so no link is followed and no reader sees half a
// file; a write that fails in any value leaves no file behind.  Lookups pass
// over links, entries that are not regular files and files that do not
// decode.
//
// Certificates returned through the out pointers are new malloc blocks
// (free()).
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <cstddef>
#include <cstdint>

// The key specifications that store the certificate as "Signature".
#define CACHE_FILE_SIGNATURE_FIRST 2u
#define CACHE_FILE_SIGNATURE_LAST 5u
// Flags that are not written.
#define CACHE_FILE_NO_FLAGS 0xFFFFFFFFu

// Without a container the folder path (ending in "/"), with one the file
// path.  With create the folder is made (owner-only) when missing; without
// it a missing file gives "Helper - Cache '%s' missing" and false.  False
// also when the path would not fit 260 characters or size.
bool HelperGetCacheFilePath(bool create, const char* container, char* path, size_t size);

// Writes the cache file of the container.  Provider and container must not
// be empty; reader, label and number are written when given, flags unless
// CACHE_FILE_NO_FLAGS, the certificate when given.  True when every value
// was written; otherwise no file is left.
bool HelperWriteCacheFile(const char* provider, const char* container, const char* reader, uint32_t keySpec,
                          const char* label, const char* number, uint32_t flags, const uint8_t* certificate,
                          uint64_t length);
// The same with the reader (slot description), card number and label read
// from the slot; with flags 0 the token information's flags are written.
bool HelperWriteCacheFileFromSlot(const char* provider, const char* container, uint32_t keySpec,
                                  CK_SLOT_ID slot, uint32_t flags, const uint8_t* certificate,
                                  uint64_t length);

// The container's file, when its [Info] CSP equals the provider in its
// first 6 characters; with outputs given, found only when it holds a
// certificate ("KeyExchange" first, then "Signature").
bool HelperGetCacheInfoByContainer(const char* provider, const char* container, uint8_t** certificate,
                                   uint64_t* length);
// The first file (directory order) whose [Info] Reader equals the reader;
// its certificate goes to the outputs when it has one.
bool HelperGetCacheInfoByReader(const char* reader, uint8_t** certificate, uint64_t* length);
// The first certificate of the files whose thumbprint begins with the text
// (hexadecimal, any case).
bool HelperGetCacheInfoByThumbprint(const char* thumbprint, uint8_t** certificate, uint64_t* length);
// The cached certificate of the thumbprint as upper-case hexadecimal text
// in a new malloc block (free()); null when none is cached.
char* HelperGetCachedCertificateHex(const char* thumbprint);
