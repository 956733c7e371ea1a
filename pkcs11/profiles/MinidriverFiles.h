// The card files of the Windows smart-card minidriver file system as the
// profiles read and write them: the card cache file "cardcf" with its
// freshness counters, the container map "mscp\cmapfile", certificate files
// (DER or compressed), the custom data info file and its entries, the
// container flag rules and the two ways a PKCS#11 CKA_ID is kept in a
// container name (the PrimeMD "Vexlo-0-" / "Vexlo-1-" prefixes and the
// Taglio ASCII or "0x" form).  Shared by the profiles of the cards that
// carry these files; no card access here, only bytes.
//
// Every count and length of a file is taken through CCardTlvReader::Take,
// so a damaged file never leads to a read past its bytes.
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <cstdint>
#include <string>
#include <vector>

// ---- cardcf -------------------------------------------------------------------

constexpr uint64_t kCardCacheFileSize = 6;

// Little-endian on the card.
struct CardCacheFile
{
    uint8_t version = 0;
    uint8_t pinFreshness = 0;
    uint16_t containersFreshness = 0;
    uint16_t filesFreshness = 0;

    // False unless exactly 6 bytes are given.
    bool Parse(const uint8_t* bytes, uint64_t length);
    void Encode(uint8_t out[kCardCacheFileSize]) const;
    // Raises the chosen counters by one (each wraps); the version stays.
    void Raise(bool pins, bool containers, bool files);
};

// ---- mscp\cmapfile --------------------------------------------------------------

constexpr uint64_t kContainerRecordSize = 86;
constexpr uint64_t kContainerNameChars = 40;
constexpr uint8_t kContainerValid = 0x01;
constexpr uint8_t kContainerDefault = 0x02;

struct ContainerMapRecord
{
    // UTF-16 units, zero-filled; no terminator when all 40 are used.
    uint16_t name[kContainerNameChars] = {};
    uint8_t flags = 0;
    uint8_t reserved = 0;
    uint16_t signatureBits = 0;
    uint16_t exchangeBits = 0;

    bool IsFree() const { return signatureBits == 0 && exchangeBits == 0; }
    // The name up to its first zero unit, each unit cut to 8 bits.
    std::string NameText() const;
    // An ASCII name of at most 40 characters, one character a unit.
    bool SetName(const std::string& text);
    void Encode(uint8_t out[kContainerRecordSize]) const;
};

// The whole records of the file (86 × n bytes; a remainder is ignored).
std::vector<ContainerMapRecord> ParseContainerMap(const uint8_t* bytes, uint64_t length);
std::vector<uint8_t> EncodeContainerMap(const std::vector<ContainerMapRecord>& records);

// The flag rules.  A new key in container i: the record cleared, the key's
// size set (signature or key exchange), the name, flags 0.  Its
// certificate written: flags 3 and the default bit cleared in every other
// record.  Its certificate removed: bits 0 and 1 cleared.  Its key
// removed: the record cleared.  False for an index past the records or a
// name that does not fit.
bool ContainerSetKey(std::vector<ContainerMapRecord>& records, size_t i, const std::string& name,
                     bool signature, uint16_t bits);
bool ContainerSetCertificate(std::vector<ContainerMapRecord>& records, size_t i);
bool ContainerRemoveCertificate(std::vector<ContainerMapRecord>& records, size_t i);
bool ContainerRemoveKey(std::vector<ContainerMapRecord>& records, size_t i);

// ---- Certificate files ----------------------------------------------------------

// True for the compressed forms a reader takes (01 00 length zlib, 01
// zlib, a bare zlib stream 78 5E/9C/DA, gzip 1F 8B); false for DER (30)
// and anything else.
bool IsCompressedCertificate(const uint8_t* bytes, uint64_t length);

// ---- Container names and CKA_ID ---------------------------------------------------

// PrimeMD: "Vexlo-0-" and the id as text when every byte is 0x20..0x7E,
// else "Vexlo-1-" and its Base64 text; a printable id of at most 40
// characters whose prefixed name is too long stands alone.  CKR_OK, or
// CKR_FUNCTION_FAILED when the name cannot be formed.
CK_RV PrimeMdNameFromId(const uint8_t* id, uint64_t length, std::string* name);
// The id a PrimeMD container name gives; false when the Base64 text does
// not decode.
bool PrimeMdIdFromName(const std::string& name, std::vector<uint8_t>* id);
// Taglio: the id bytes as characters when all are below 0x80, else "0x"
// and upper-case hex; CKR_FUNCTION_FAILED ("ProfileTaglio - Guid buffer
// too small" traced) past 40 characters.
CK_RV TaglioNameFromId(const uint8_t* id, uint64_t length, std::string* name);
// A name longer than 2 characters beginning "0x" decodes from hex, any
// other is its bytes; CKR_BUFFER_TOO_SMALL ("ProfileTaglio - Id buffer too
// small") when the id exceeds room.
CK_RV TaglioIdFromName(const std::string& name, uint64_t room, std::vector<uint8_t>* id);

// ---- Custom data info --------------------------------------------------------------

constexpr uint64_t kCustomDataInfoRoom = 16384;
constexpr size_t kCustomDataEntriesMax = 15;

struct CustomDataEntry
{
    uint32_t objectNumber = 0;
    std::string fileName;
    std::string label;
    std::string application;
    std::vector<uint8_t> objectId;
    uint32_t flags = 0;
    uint32_t size = 0;
};

struct CustomDataInfo
{
    uint8_t version = 0;
    uint32_t pinTime = 0;
    uint32_t second = 0;
    std::vector<CustomDataEntry> entries;
};

// Appends one entry (items of length 1..255 / 1..254 as the format allows,
// numbers only when non-zero); CKR_BUFFER_TOO_SMALL when room, the bytes
// still free, cannot hold the texts plus 26.
CK_RV EncodeCustomDataEntry(const CustomDataEntry& entry, uint64_t room, std::vector<uint8_t>* out);
// The info file: version 0, the stamps, the entries; CKR_BUFFER_TOO_SMALL
// (nothing given) when it would exceed 16,384 bytes.
CK_RV EncodeCustomDataInfo(const CustomDataInfo& info, std::vector<uint8_t>* out);
// Reads a file of at least 9 bytes and version 0 (any other version: no
// entries); false for a shorter file.
bool ParseCustomDataInfo(const uint8_t* bytes, uint64_t length, CustomDataInfo* info);
