// The records that pass between the handler, the card profiles and the card
// drivers: a file path or key reference (CardPath), a PIN (PinRecord) and its
// description (PinInfo), a key pair's components (CardKeyRecord), the access
// conditions of a new file (CardAccessList) and a plain {length, data} span.
// The caller owns every record it hands down.
//
// A CardPath normally points at its own inline bytes; copying one keeps the
// copy pointing at its own inline bytes, never at the source's.  Records
// that may hold a PIN or key parts wipe themselves when they are released.
#pragma once

#include "foundation/util/SecureWipe.h"

#include <cstdint>
#include <cstring>

// Room of the records' fixed fields.
#define CARD_PATH_INLINE 32u
#define CARD_PIN_VALUE_MAX 64u
#define CARD_PIN_LABEL_MAX 64u
#define CARD_KEY_LARGE 520u
#define CARD_KEY_HALF 264u
#define CARD_KEY_OID_MAX 32u
#define CARD_KEY_COORDINATE_MAX 66u

// PIN types (PinRecord::pinType).
#define CARD_PIN_NONE 0x00u
#define CARD_PIN_USER1 0x01u
#define CARD_PIN_USER2 0x02u
#define CARD_PIN_USER3 0x04u
#define CARD_PIN_USER4 0x08u
// Added to a PIN type: the unblocking PIN of that PIN; alone: a
// context-specific login.
#define CARD_PIN_UNBLOCK 0x40u
#define CARD_PIN_SO 0x80u

// Key types (CardKeyRecord::keyType).
#define CARD_KEY_UNKNOWN 0u
#define CARD_KEY_RSA 1u
#define CARD_KEY_EC 2u

// Generic access values of a CardAccessList byte (PIN types otherwise).
#define CARD_ACCESS_NEVER 0x00u
#define CARD_ACCESS_ALWAYS 0xFFu
#define CARD_ACCESS_ADMIN 0x80u

// {length, data}: command data, answers and free data.  For an output span
// the length is the capacity on entry and the bytes written on return.
struct CardSpan
{
    uint64_t length = 0;
    uint8_t* data = nullptr;
};

// A path of two-byte file ids (3F00 is the master file), or a key reference.
struct CardPath
{
    // Number of path bytes.
    uint64_t length = 0;
    // The path bytes; normally the inline bytes below.
    uint8_t* path = nullptr;
    // The start offset of a file read or write; for a key path the key
    // reference in its low byte; the PIN type for the token-label pseudo
    // file.
    uint64_t reference = 0;
    // The file size where known; 0 = unknown.
    uint64_t size = 0;
    uint8_t inlinePath[CARD_PATH_INLINE] = {};
    // 1: the object's value is held in memory (valueLength, value) and no
    // file is read.
    uint8_t valueHeld = 0;
    // 1: the path was suggested by the caller for a new object.
    uint8_t suggested = 0;
    uint64_t valueLength = 0;
    uint8_t* value = nullptr;

    CardPath() = default;
    CardPath(const CardPath& other) { *this = other; }
    CardPath& operator=(const CardPath& other)
    {
        if (this == &other)
            return *this;
        length = other.length;
        reference = other.reference;
        size = other.size;
        std::memcpy(inlinePath, other.inlinePath, sizeof inlinePath);
        valueHeld = other.valueHeld;
        suggested = other.suggested;
        valueLength = other.valueLength;
        value = other.value;
        path = other.path == other.inlinePath ? inlinePath : other.path;
        return *this;
    }

    // Copies the bytes into the inline room and points the path at them;
    // false (and the record unchanged) for more than 32 bytes.
    bool SetPath(const uint8_t* bytes, uint64_t count)
    {
        if (count > sizeof inlinePath || (bytes == nullptr && count != 0))
            return false;
        if (count != 0)
            std::memmove(inlinePath, bytes, count);
        length = count;
        path = inlinePath;
        return true;
    }
};

// The description of one PIN.
struct PinInfo
{
    uint8_t minimumLength = 0;
    uint8_t maximumLength = 0;
    // Length of the encoded PIN on the card; at most 64.
    uint8_t storedLength = 0;
    uint8_t padByte = 0;
    // 1: one zero byte is appended to a PIN shorter than storedLength.
    uint8_t terminate = 0;
    uint64_t flags = 0;
    // Where the PIN lives; length 0 = in the application.
    CardPath path;
    // Zero-terminated name, for example "PIN1".
    char label[CARD_PIN_LABEL_MAX] = {};
};

// One PIN as the handler hands it to the profile and the profile to the
// card driver.  Its value is wiped when the record is released.
struct PinRecord
{
    // CARD_PIN_*: 0 none; 1, 2, 4, 8 a user PIN; 0x80 the security
    // officer; 0x40 added the unblocking PIN of that PIN.
    uint8_t pinType = CARD_PIN_NONE;
    // Copied from bit 0x02 of the PinInfo flags.
    uint8_t local = 0;
    // The card's PIN reference (P2 of the PIN commands).
    uint8_t reference = 0;
    // The directory that holds the PIN.
    CardPath keyPath;
    // Number of value bytes used (at most 64).
    uint64_t length = 0;
    // The PIN, then its card encoding.
    uint8_t value[CARD_PIN_VALUE_MAX] = {};
    // 1: the slot is known to be logged in with this PIN type; an empty
    // value then means that no PIN is sent.
    uint8_t verified = 0;
    // 1: the value was empty when formatted: the reader's PIN pad collects
    // it.
    uint8_t usePinPad = 0;
    // 1 once the profile has formatted the value for the card.
    uint8_t formatted = 0;
    // The PinInfo of the last operation (not owned).
    PinInfo* pinInfo = nullptr;

    PinRecord() = default;
    PinRecord(const PinRecord&) = default;
    PinRecord& operator=(const PinRecord&) = default;
    ~PinRecord() { SecureWipe(value, sizeof value); }

    // Stores a value; false (and the value emptied) for more than 64 bytes.
    bool SetValue(const uint8_t* bytes, uint64_t count)
    {
        SecureWipe(value, sizeof value);
        length = 0;
        if (count > sizeof value || (bytes == nullptr && count != 0))
            return false;
        if (count != 0)
            std::memcpy(value, bytes, count);
        length = count;
        return true;
    }
};

// The key record of key creation and public-key reads.  Every component is
// a length and its bytes; the record is wiped when released.
struct CardKeyRecord
{
    // 1: the record holds a decoded key.
    uint8_t valid = 0;
    // CARD_KEY_*.
    uint8_t keyType = CARD_KEY_UNKNOWN;
    // 1: the key pair is generated on the card rather than imported.
    uint8_t generateOnCard = 0;
    // The RSA form a driver stores: 0 or 2 the CRT components, 1 the
    // modulus and private exponent alone.
    uint8_t keyFormat = 0;
    uint32_t keyReference = 0;
    // Drivers that describe a key: the low byte its access condition, the
    // bits above its key attributes (the driver names them).
    uint64_t flags = 0;
    // The key size in bits.
    uint64_t keySize = 0;
    uint64_t modulusLength = 0;
    uint8_t modulus[CARD_KEY_LARGE] = {};
    uint64_t publicExponentLength = 0;
    uint8_t publicExponent[CARD_KEY_LARGE] = {};
    uint64_t privateExponentLength = 0;
    uint8_t privateExponent[CARD_KEY_LARGE] = {};
    uint64_t primePLength = 0;
    uint8_t primeP[CARD_KEY_HALF] = {};
    uint64_t primeQLength = 0;
    uint8_t primeQ[CARD_KEY_HALF] = {};
    uint64_t exponentPLength = 0;
    uint8_t exponentP[CARD_KEY_HALF] = {};
    uint64_t exponentQLength = 0;
    uint8_t exponentQ[CARD_KEY_HALF] = {};
    uint64_t coefficientLength = 0;
    uint8_t coefficient[CARD_KEY_HALF] = {};
    // The curve OID in DER.
    uint64_t curveOidLength = 0;
    uint8_t curveOid[CARD_KEY_OID_MAX] = {};
    // Bytes of one EC coordinate.
    uint64_t coordinateSize = 0;
    uint8_t pointX[CARD_KEY_COORDINATE_MAX] = {};
    uint8_t pointY[CARD_KEY_COORDINATE_MAX] = {};
    uint64_t ecPrivateLength = 0;
    uint8_t ecPrivate[CARD_KEY_COORDINATE_MAX] = {};

    CardKeyRecord() = default;
    CardKeyRecord(const CardKeyRecord&) = default;
    CardKeyRecord& operator=(const CardKeyRecord&) = default;
    ~CardKeyRecord() { Wipe(); }

    // Clears every field, secret components included (all fields are
    // numbers and bytes, whose zero bytes are their defaults).
    void Wipe() { SecureWipe(this, sizeof *this); }
};

// The access conditions of a file or key being created: one generic value
// per operation (CARD_ACCESS_* or PIN types); the drivers that read it name
// the bytes they use.
struct CardAccessList
{
    uint8_t access[5] = {};
};
