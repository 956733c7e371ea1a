// The key containers of Oberthur IAS ECC cards, kept in step with the keys
// written to and deleted from such a card.  Each container (a name, a key
// index, flags, up to four keys by CKA_ID with their specification) is one
// data object of the application "CSP" on the token: CKA_LABEL the name,
// CKA_VALUE the ContainerInfo DER (der/x509/DerOberthur.h), the vendor
// attribute 0xFFFF0001 the two location bytes {0xCC, key index}.
//
// An operation loads the containers into a table of 16 entries on the
// stack, changes the table and writes back only the entries whose value
// changed: created, updated or deleted objects.  Recording a key makes its
// container the only default one.  Every token call goes through the
// process-wide PKCS#11 client on the caller's session; the card's objects
// are outside input and are decoded with every length checked.
#pragma once

#include "der/x509/DerOberthur.h"
#include "pkcs11/types/Pkcs11.h"

#include <cstddef>
#include <cstdint>

constexpr size_t kOberthurContainerCount = 16;

// The table of one operation; the destructor frees what the entries own.
struct OberthurContainerTable
{
    OberthurContainerTable();
    ~OberthurContainerTable();
    OberthurContainerTable(const OberthurContainerTable&) = delete;
    OberthurContainerTable& operator=(const OberthurContainerTable&) = delete;

    OberthurContainer entries[kOberthurContainerCount];
};

// Records the key in a container and makes that container the default.  A
// printable id "<name>>1" or "<name>>2" (3 to 63 characters) names the
// container and the key specification; another id shorter than 32 bytes
// gives the upper-case hex text as the name and specification 2 when the
// key usage has nonRepudiation (0x40), else 1; a longer one changes
// nothing.  Failures are traced only.
void OberthurSetKeyContainerInfo(CK_SESSION_HANDLE session, uint8_t keyUsage, const uint8_t* id,
                                 CK_ULONG idLength);
// Takes the key out of its container; the last key's container object is
// deleted, a container that keeps keys is rewritten.
void OberthurRemoveKeyContainerInfo(CK_SESSION_HANDLE session, const uint8_t* id, CK_ULONG idLength);

// Loads the token's container objects (CKO_DATA, token, public,
// application "CSP") into the table: the number loaded (0-16).  An object
// that cannot be read or decoded is skipped and not counted.
size_t OberthurFindKeyContainer(CK_SESSION_HANDLE session, OberthurContainerTable* table);
// Writes the changes of the table: encodes every named entry not to be
// deleted (a changed value marks it for update), then creates, updates or
// deletes the objects in table order and names the key objects of each
// written container after it.  0 or the first failure (CKR_HOST_MEMORY,
// CKR_FUNCTION_FAILED for a value that cannot be encoded within its room,
// or the token's error).
CK_RV OberthurUpdateKeyContainers(CK_SESSION_HANDLE session, OberthurContainerTable* table);
// Places the key in a container (the one that holds its id, else the
// container of that name, else a new one) and makes it the only default.
// 0, CKR_FUNCTION_FAILED (no id, no room, the name used by another
// container) or CKR_HOST_MEMORY.
CK_RV OberthurCheckLabel(OberthurContainerTable* table, const uint8_t* id, CK_ULONG length, int32_t keySpec,
                         const char* name);
// Gives the entry the lowest key index (0-255) no other entry uses, as key
// index or in its location bytes, and the location {0xCC, index}.  0, or
// CKR_FUNCTION_FAILED when none is free.
CK_RV OberthurFreeKeyIndex(OberthurContainerTable* table, size_t entry);
// Clears the key slot of the first container holding the id: the
// container is to be updated when it keeps another key, else to be
// deleted.  0, or CKR_FUNCTION_FAILED when no container holds it.
CK_RV OberthurRemoveKey(OberthurContainerTable* table, const uint8_t* id, CK_ULONG length);
// Frees the names, values and owned ids of all entries and zeroes them.
void OberthurFreeContainers(OberthurContainerTable* table);
