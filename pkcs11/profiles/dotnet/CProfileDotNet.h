// The .NET cards as a token (card type 21, driven by CCardDotNet).  Such a
// card has no PKCS#15 structures: its keys live in the 15 key containers of
// the card's runtime and its other data in the minidriver file system
// (MinidriverFiles.h): "mscp\cmapfile", the certificate files mscp\kxcNN and
// mscp\kscNN, "cardcf" and "cardid", and a metadata store of our own, the
// custom data files mscp\PNN and the info file mscp\Pinfo (P the first
// three characters of the product prefix).
//
// This part holds the storage (the container map and the key identifiers
// kept in container names, the certificate marks, the custom data store,
// the one way files are written), the labels object and the roles, PINs
// and token texts they give, the update counter of "cardcf", token
// initialisation and reset.  The object operations build on it.
//
// Every count and length of a card file is taken through
// CCardTlvReader::Take (here and in MinidriverFiles.cpp), so a damaged
// container map, custom data info file or labels object ends the walk and
// nothing is read past the data.
//
// Settings: the initial PIN that InitToken gives every role is the key
// "InitialPin" of the token's profile-configuration section (default
// "0000").
//
// Trace lines begin "ProfileDotNet - ".
#pragma once

#include "pkcs11/cards/dotnet/CCardDotNet.h"
#include "pkcs11/profiles/CProfile.h"
#include "pkcs11/profiles/MinidriverFiles.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t kDotNetContainers = 15;
constexpr size_t kDotNetKeyIdMax = 64;
constexpr size_t kDotNetRoles = 8;
constexpr uint64_t kDotNetMapRoom = 1290;
constexpr uint64_t kDotNetLabelsRoom = 288;
constexpr const char* kDotNetLabelsApplication = ".NET Smart Card Labels";
constexpr const char* kDotNetInitialPinKey = "InitialPin";
constexpr const char* kDotNetInitialPinDefault = "0000";
// The card-cache keys of the certificate marks and of the missing info
// file.
constexpr uint32_t kDotNetCachedExchangeMarks = 0x80010001u;
constexpr uint32_t kDotNetCachedSignatureMarks = 0x80010002u;
constexpr uint32_t kDotNetCachedNoInfoFile = 0x80010003u;

// ---- The storage formats as bytes (DotNetStorage.cpp) ---------------------------------

// The key identifier a container name field gives: UTF-16 text, or UTF-8
// text stored in the field's bytes (*utf8 set); a text of more than 64
// bytes (62 when the container holds both keys) gives none (false); "0x"
// and an even number of digits 0-9 and capitals A-F decode from hex.  A
// name whose first unit is 0 gives none as well (the caller makes a random
// one).
// *raw (when given) gets the text before any decoding.
bool DotNetKeyIdFromName(const uint16_t name[kContainerNameChars], bool bothKeys, std::vector<uint8_t>* id,
                         bool* utf8, std::string* raw = nullptr);
// The name field for a key identifier: 1 to 20 bytes as "0x" and capital
// hex, a longer one as its own text, which must round-trip UTF-8 to UTF-16
// unchanged; UTF-16LE when it fits the field with its terminator, else
// UTF-8 when that fits; false (the field unchanged) otherwise.
bool DotNetNameFromKeyId(const uint8_t* id, uint64_t length, uint16_t name[kContainerNameChars]);

struct DotNetLabels
{
    std::string token;
    std::string manufacturer;
    std::array<std::string, kDotNetRoles> roles;
};
// The items of a labels object (0x8F token, 0x8E manufacturer, 0x80..0x87
// role labels), each of length under 32; the first other tag, a length of
// 32 or more, or an item past the value ends the parse.
DotNetLabels ParseDotNetLabels(const uint8_t* bytes, uint64_t length);
// The labels object's value for the labels (an empty text has no item).
std::vector<uint8_t> EncodeDotNetLabels(const DotNetLabels& labels);

// The update counter of a "cardcf": PIN freshness << 24, containers
// freshness (12 bits) << 12, files freshness (12 bits).
uint32_t DotNetUpdateCounter(const CardCacheFile& file);

// ---- The profile ------------------------------------------------------------------------

struct DotNetKeyState
{
    bool exchangeCertificate = false;
    bool signatureCertificate = false;
    std::vector<uint8_t> exchangeId;
    std::vector<uint8_t> signatureId;
};

class CProfileDotNet : public CProfile
{
public:
    CProfileDotNet(CCardDotNet* card, CCache* cache);
    ~CProfileDotNet() override;

    // ---- CProfile operations -----------------------------------------------------------
    CK_RV Initialize() override;
    CK_RV Refresh() override;
    CK_RV InitToken(PinRecord* soPin, const ProfileBytes* label) override;
    CK_RV GetTokenLabel(uint8_t pinType, char* out, uint64_t size, bool suffix) override;
    CK_RV GetManufacturerId(char* field, uint64_t width) override;
    CK_RV GetSerialNumber(char* text, uint64_t* length) override;
    CK_RV SetSerialNumber(const uint8_t* data, uint64_t length, PinRecord* pin) override;
    bool CheckUpdateCounter() override;
    uint32_t IncrementUpdateCounter(PinRecord* pin, bool contentChanged) override;
    uint64_t GetPinCount() override;
    CK_RV GetPinInfo(uint8_t pinType, PinInfo* info) override;
    CK_RV GetPinReference(uint8_t pinType, uint8_t* reference) override;
    CK_RV ResetToken(PinRecord* soPin) override;

    // ---- Storage -----------------------------------------------------------------------------
    // Drops the file's cached copy, then writes it (tryWriteFirst) or
    // creates it with the data and the access list.
    CK_RV WriteProfileFile(CardPath* path, const CardAccessList* access, PinRecord* pin, const uint8_t* data,
                           uint64_t length, bool tryWriteFirst);
    CK_RV MakeFileRecord(uint8_t container, uint8_t keySpec, const char* name, CardPath* path);
    CK_RV MakeCertificateFileName(uint8_t container, uint8_t keySpec, char* out, uint64_t size);
    static bool IsCertificateFilePath(const char* path);
    // index -1 the info file.
    CK_RV MakeCustomDataFileRecord(CardPath* path, int index);
    CK_RV GetContainerKeyInfo(uint8_t container, uint8_t keySpec, uint8_t* flags, uint16_t* bits,
                              std::vector<uint8_t>* id);
    // bits -1 removes the key.
    CK_RV SetContainerKeyInfo(uint8_t container, uint8_t keySpec, uint8_t flags, int bits, const uint8_t* id,
                              uint64_t idLength);
    bool FindContainerByKeyId(const uint8_t* id, uint64_t length, uint8_t* container, uint8_t* keySpec);
    bool IsKeyIdUsed(const uint8_t* id, uint64_t length);
    CK_RV LoadContainerMap();
    CK_RV WriteContainerMap(PinRecord* pin);
    CK_RV LoadCustomData();
    CK_RV WriteCustomDataInfo(PinRecord* pin);
    bool LoadKeyIdFromGuid(uint8_t container, uint8_t keySpec);
    bool StoreKeyIdInGuid(uint8_t container, uint8_t keySpec, const uint8_t* id, uint64_t length);
    bool MakeRandomGuid(uint16_t* out, size_t units);
    void ScanCertificateFiles();
    bool GetCachedNumber(uint32_t key, uint32_t* value);
    void SetCachedNumber(uint32_t key, uint32_t value);
    void RemoveCachedNumber(uint32_t key);
    // The custom data entry of the label and application, or null.
    const CustomDataEntry* FindCustomDataEntry(const std::string& label, const std::string& application);

    // ---- Labels, roles and the counter -------------------------------------------------
    uint8_t GetRoleIndex(uint8_t pinType);
    CK_RV LoadRoles();
    CK_RV LoadLabels();
    CK_RV WriteCacheFile(const uint8_t* value, uint64_t length, PinRecord* pin);
    CK_RV BumpCacheFreshness(bool containers, bool files, bool pins, PinRecord* pin, uint32_t* counter);
    uint32_t ReadUpdateCounter();
    // The diagnostic listing of the card's files.
    void DumpFileSystem(bool withContent);

    // ---- Data ------------------------------------------------------------------------------
    CCardDotNet* net;
    std::array<ContainerMapRecord, kDotNetContainers> containerMap{};
    std::array<DotNetKeyState, kDotNetContainers> keyState{};
    std::vector<CustomDataEntry> customData;
    uint32_t infoSecond = 0;
    bool infoFileAbsent = false;
    bool customDataLoaded = false;

    std::string tokenLabel;
    std::string manufacturer;
    uint8_t roleMask = 0;
    std::array<std::string, kDotNetRoles> roleLabels;
    std::array<uint8_t, kDotNetRoles> roleTable{};
    uint8_t dataObjectPinBits = 0;
    uint8_t pinMinimum = 0;
    uint16_t pinMaximum = 0;
    bool pinUnblock = false;
    uint32_t pinUpdateTime = 0;

private:
    // The value of a file (up to room bytes) through the profile base;
    // false when it cannot be read.
    bool ReadProfileFile(const char* name, uint64_t room, std::vector<uint8_t>* content);
    CK_RV ReadCacheFile(CardCacheFile* file);
    // Clears containers 0 upward (at most the card's maximum, 15 when
    // unknown); stopAtFailure ends at the first failure.
    void DeleteContainers(bool stopAtFailure);
    // The initial PIN of the token's profile configuration.
    std::string InitialPin(const ProfileBytes* label);
    std::string m_serial;
    bool m_serialKnown = false;
};

// The maker of the profile factory's type row: a CProfileDotNet for a card
// of type 21 driven by a CCardDotNet, else null.
CProfile* MakeProfileDotNet(CCard* card, CCache* cache, const uint8_t* record, uint64_t recordLength,
                            uint32_t variant);
