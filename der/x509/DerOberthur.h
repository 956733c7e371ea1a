// The key-container information of Oberthur IAS ECC cards: one container
// (a name, a key index, flags and up to four keys) is the value of one data
// object of the card, in DER:
//   ContainerInfo ::= SEQUENCE { keys SEQUENCE OF KeyInfo,
//                                keyIndex [0] IMPLICIT INTEGER OPTIONAL,
//                                flags [1] IMPLICIT INTEGER OPTIONAL }
//   KeyInfo ::= SEQUENCE { keyId OCTET STRING, keySpec INTEGER }
// keySpec 1 is an exchange key, 2 a signature key; flags bit 0 valid, bit 1
// default.  The entry below is one container as the client's table holds
// it; the coder reads and writes only its keys, key index and flags.
//
// The encoders write at most four keys (those with a key id and a set
// specification), key index and flags only when set, integers in minimal
// form; they never write past the capacity (kDerBufferTooSmall).  The
// decoders read card data: every length is checked against the value, an
// integer of more than 4 bytes is refused, key ids point into the decoded
// bytes.
#pragma once

#include "der/asn1/Der.h"
#include "pkcs11/types/Pkcs11.h"

#include <cstddef>
#include <cstdint>

constexpr size_t kOberthurKeySlots = 4;

constexpr uint8_t kOberthurTagKeyIndex = 0x80;
constexpr uint8_t kOberthurTagFlags = 0x81;

// Key specifications and container flags.
constexpr int32_t kOberthurExchangeKey = 1;
constexpr int32_t kOberthurSignatureKey = 2;
constexpr uint32_t kOberthurFlagValid = 1;
constexpr uint32_t kOberthurFlagDefault = 2;

// First byte of the location of a container object on the card.
constexpr uint8_t kOberthurLocationTag = 0xCC;

// What a container entry is doing in the table: free, to be created,
// loaded and unchanged, to be updated, to be deleted.
enum OberthurState : int32_t
{
    kOberthurFree = 0,
    kOberthurCreate = 1,
    kOberthurLoaded = 2,
    kOberthurUpdate = 3,
    kOberthurDelete = 4,
};

struct OberthurKeySlot
{
    // Into the entry's own DER value, or into a buffer of the caller that
    // outlives the operation; owned only when the entry says so.
    const uint8_t* id;
    uint64_t idLength;
    int32_t keySpec;
    bool set;
};

struct OberthurContainer
{
    OberthurKeySlot keys[kOberthurKeySlots];
    uint32_t keyIndex;
    bool keyIndexSet;
    uint32_t flags;
    bool flagsSet;
    // {0xCC, key index}: where the object lives on the card.
    uint8_t location[2];
    // Owned (malloc): the container name, NUL-terminated, and the DER value.
    char* name;
    uint8_t* der;
    uint64_t derLength;
    // A copy of a key id the entry owns (malloc), for a container made in
    // this operation; null when none.
    uint8_t* ownedId;
    int32_t state;
    CK_OBJECT_HANDLE object;
};

// KeyInfo of one key slot (length: in capacity, out bytes written).
int32_t DerOberthurEncodeKeyContainer(const OberthurKeySlot& key, uint8_t* buffer, uint64_t* length);
// SEQUENCE OF KeyInfo of the entry's keys.
int32_t DerOberthurEncodeKeyInfos(const OberthurContainer& entry, uint8_t* buffer, uint64_t* length);
// ContainerInfo of the entry.
int32_t DerOberthurEncodeContainerInfo(const OberthurContainer& entry, uint8_t* buffer, uint64_t* length);

// One KeyInfo element into a key slot (set on success).  0, -3 (bad
// structure) or -4 (bad length).
int32_t DerOberthurDecodeKeyContainer(const uint8_t* der, uint64_t length, OberthurKeySlot* key);
// A ContainerInfo element into the entry's keys, key index and flags (all
// cleared first; name, value, state and handle are left as they are).
int32_t DerOberthurDecodeContainerInfo(const uint8_t* der, uint64_t length, OberthurContainer* entry);
