// The PrimeMD layout as a token: IDPrime MD and IDPrime SIS cards (card
// type 15, driven by CCardGemaltoIDPrimeMD) keep the minidriver file system
// (MinidriverFiles.h) on 2-byte file ids below 3F00 beside control files of
// their own, which this profile reads once at initialisation:
//
//   0202 cardcf            0001 card information (25 bytes)
//   0002 key information   0005 key map (key-map variant only, 8 bytes each)
//   0004 PIN policies      0003 credentials (13 bytes each, at most 7)
//   0012, 0102 read only   0101 file list (count, 21 bytes an entry)
//   0204 mscp\cmapfile     p11\tinfo the stored token label (34 bytes)
//
// Certificates (mscp\kxcNN, mscp\kscNN, DER or compressed), data records
// (Vexlo\datNN public, Vexlo\secNN private) and the labels file
// (Vexlo\labels) are found through the file list.  A card whose minor
// version has an even tens digit is of the key-map variant ("IDPrime
// SIS"), whose key references come from the key map; otherwise ("IDPrime
// MD") they are 0x10 + 2i (+1 for a signature key) from version 0x432 on
// and by a size table before.  A container's CKA_ID is kept in its name
// (PrimeMdIdFromName).
//
// Every count and length of the card's files is taken through
// CCardTlvReader::Take; damaged files (counts past the data, a container
// map not a multiple of 86 bytes) are read as far as they are whole and the
// file is traced.  The writing side (CProfilePrimeMDWrite.cpp) imports and
// generates keys into containers, writes certificates and data records,
// relabels, renames and deletes objects and resets the token; a file or
// key it made whose list entry or container record cannot be written is
// removed again, so nothing is left half-made.
//
// Settings of the section "SmartCard PrimeMD", per card: "SingleUsePin",
// "StoreLabel", "UseBadDecimalKeyIndex", "UseBadContainerKeyMapping",
// "RequireUniquePinPurpose", "UseShortSerialNumber".
//
// Trace lines begin "ProfilePrimeMD - ".
#pragma once

#include "pkcs11/cards/gemplus/CCardGemaltoIDPrimeMD.h"
#include "pkcs11/profiles/CProfile.h"
#include "pkcs11/profiles/MinidriverFiles.h"
#include "pkcs11/profiles/ProfileSettingRows.h"

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

constexpr size_t kPrimeMdCredentials = 7;
constexpr size_t kPrimeMdDataRecords = 64;
constexpr uint8_t kPrimeMdNone = 0xFF;

// Roles of the credential table.
enum PrimeMdRole : size_t
{
    kRolePin1 = 0,
    kRolePin2,
    kRolePin3,
    kRolePin4,
    kRoleAdministrator,
    kRolePuk,
    kRoleCount
};

struct PrimeMdCardInfo
{
    uint32_t freeMemory = 0;
    uint8_t containers = 0;
    uint8_t freeContainers = 0;
    std::array<uint8_t, 25> raw{};
};

struct PrimeMdKeyInfo
{
    uint8_t inUse = 0;
    uint8_t credentialMask = 0;
    uint8_t signatureFlags = 0;
    uint8_t exchangeFlags = 0;
    uint16_t signatureBits = 0;
    uint16_t exchangeBits = 0;
    uint8_t signatureKind = 0;
    uint8_t exchangeKind = 0;

    bool Protected() const { return ((signatureFlags | exchangeFlags) & 0x80) != 0; }
    bool CertificateProtected() const
    {
        return (signatureFlags & 0xC0) == 0x80 || (exchangeFlags & 0xC0) == 0x80;
    }
};

struct PrimeMdKeyMapEntry
{
    uint8_t kind = 0;
    uint8_t reference = 0;
    uint8_t container = 0;
    uint8_t algorithm = 0;
    uint8_t purpose = 0;
    uint16_t bits = 0;
    uint8_t pin = 0;
};

struct PrimeMdCredential
{
    uint8_t present = 0;
    uint8_t kind = 0;
    uint8_t unblockMask = 0;
    uint8_t useMode = 0;
};

struct PrimeMdPinPolicy
{
    uint8_t minimum = 0;
    uint8_t maximum = 0;
    uint8_t charset = 0;
    uint8_t unblock = 0;
};

struct PrimeMdFileEntry
{
    uint16_t fileId = 0;
    uint16_t size = 0;
    std::string name;
    std::string directory;
    uint8_t flags = 0;
};

struct PrimeMdDataRecord
{
    bool loaded = false;
    uint32_t objectNumber = 0;
    uint32_t flags = 0;
    std::vector<uint8_t> application;
    std::vector<uint8_t> objectId;
    std::vector<uint8_t> label;
    std::vector<uint8_t> value;
};

// The labels of a container from the labels file.
struct PrimeMdLabels
{
    uint8_t index = 0;
    std::string privateKey;
    std::string publicKey;
    std::string certificate;
};

// What a container yields (GetContainerKeyInfo).
struct PrimeMdContainerKey
{
    bool exchange = true;
    bool ec = false;
    uint16_t bits = 0;
    uint8_t reference = 0;
    uint8_t pinType = 0;
    uint64_t flags = 0;
    std::vector<uint8_t> id;
    // 0 when the container is not valid or lists no certificate.
    uint16_t certificateFile = 0;
};

// ---- The layout's records as bytes (PrimeMdLayout.cpp) ----------------------------

bool ParsePrimeMdCardInfo(const uint8_t* bytes, uint64_t length, PrimeMdCardInfo* info);
std::vector<PrimeMdKeyInfo> ParsePrimeMdKeyInfo(const uint8_t* bytes, uint64_t length);
std::vector<PrimeMdKeyMapEntry> ParsePrimeMdKeyMap(const uint8_t* bytes, uint64_t length);
std::vector<PrimeMdCredential> ParsePrimeMdCredentials(const uint8_t* bytes, uint64_t length);
std::vector<PrimeMdPinPolicy> ParsePrimeMdPolicies(const uint8_t* bytes, uint64_t length);
// (length - 1) / 21 entries; *used the count byte.
std::vector<PrimeMdFileEntry> ParsePrimeMdFileList(const uint8_t* bytes, uint64_t length, uint8_t* used);
// The label of a 34-byte file 01 20 label; empty for any other form or a
// label of blanks.
std::string ParsePrimeMdTokenInfo(const uint8_t* bytes, uint64_t length);
// A SEQUENCE of the context items 80..85; false when an item cannot be read.
bool ParsePrimeMdDataRecord(const uint8_t* bytes, uint64_t length, PrimeMdDataRecord* record);
std::vector<PrimeMdLabels> ParsePrimeMdLabels(const uint8_t* bytes, uint64_t length);
// The short serial: the 12 bytes d4..d7 d0..d7 of a 16-digit hex serial,
// MD5, its first 4 (setting 1) or 8 bytes as hex; false when the serial is
// not 16 hex digits or the digest fails.
bool PrimeMdShortSerial(const std::string& serial, uint32_t setting, std::string* out);
// A file's path: 3F 00 and the file id, or the file id alone.
void PrimeMdFilePath(CardPath* path, uint16_t fileId, bool underMf);
// The writers of the records above (CProfilePrimeMDWrite.cpp).
std::vector<uint8_t> EncodePrimeMdKeyInfo(const std::vector<PrimeMdKeyInfo>& records);
std::vector<uint8_t> EncodePrimeMdKeyMap(const std::vector<PrimeMdKeyMapEntry>& records);
// The count of leading entries in use, then every entry.
std::vector<uint8_t> EncodePrimeMdFileList(const std::vector<PrimeMdFileEntry>& entries);
// False when the record would exceed 16,384 bytes.
bool EncodePrimeMdDataRecord(const PrimeMdDataRecord& record, std::vector<uint8_t>* out);
// Containers without any label are left out.
std::vector<uint8_t> EncodePrimeMdLabels(const std::vector<PrimeMdLabels>& labels);

class CProfilePrimeMD : public CProfile
{
public:
    CProfilePrimeMD(CCardGemaltoIDPrimeMD* card, CCache* cache);
    ~CProfilePrimeMD() override;

    // ---- CProfile operations ----------------------------------------------------
    CK_RV Initialize() override;
    CK_RV GetTokenLabel(uint8_t pinType, char* out, uint64_t size, bool suffix) override;
    CK_RV GetSerialNumberPadded(char* field, uint64_t width) override;
    CK_RV GetSerialNumber(char* text, uint64_t* length) override;
    bool CheckUpdateCounter() override;
    void MarkCardUpdated(PinRecord* pin, bool flag) override;
    uint64_t GetPinCount() override;
    CK_RV GetPinInfo(uint8_t pinType, PinInfo* info) override;
    CK_RV GetPinReference(uint8_t pinType, uint8_t* reference) override;
    CK_RV ChangePin(PinRecord* oldPin, PinRecord* newPin) override;
    CK_RV UnlockPin(PinRecord* unblock, PinRecord* newPin) override;
    CK_RV ReadObjectData(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t mode) override;
    CK_RV LoadPrivateKeys(uint64_t* keyType, CardPath* path, ProfileBytes* id, ProfileBytes* label,
                          uint64_t* flags, uint64_t* counter, PinRecord* pin) override;
    CK_RV LoadPublicKeys(uint64_t* keyType, CardPath* path, ProfileBytes* id, ProfileBytes* label,
                         uint64_t* flags, uint64_t* counter) override;
    CK_RV LoadCertificates(uint64_t* certificateType, CardPath* path, ProfileBytes* id, ProfileBytes* label,
                           uint64_t* flags, uint64_t* counter) override;
    CK_RV LoadDataObjects(uint64_t* cardId, CardPath* path, ProfileBytes* label, ProfileBytes* application,
                          ProfileBytes* objectId, uint64_t* flags, uint64_t* counter,
                          PinRecord* pin) override;
    CK_RV SetCardApplication(bool select) override;
    // ---- Writing (CProfilePrimeMDWrite.cpp) ------------------------------------------
    CK_RV CreatePrivateKey(uint64_t keyType, const ProfileBytes* label, const ProfileBytes* id,
                           CardKeyRecord* key, uint64_t* flags, PinRecord* pin, CardPath* path) override;
    CK_RV GenerateKeyPair(uint64_t keyType, const ProfileBytes* id, const ProfileBytes* publicLabel,
                          const ProfileBytes* privateLabel, uint64_t publicFlags, uint64_t privateFlags,
                          PinRecord* pin, CardKeyRecord* key, CardPath* publicPath,
                          CardPath* privatePath) override;
    CK_RV CreateCertificate(uint64_t certificateType, const ProfileBytes* label, const ProfileBytes* id,
                            const ProfileBytes* value, uint64_t flags, PinRecord* pin,
                            CardPath* path) override;
    CK_RV CreateDataObject(uint64_t cardId, const ProfileBytes* label, const ProfileBytes* application,
                           const ProfileBytes* objectId, const ProfileBytes* value, uint64_t flags,
                           PinRecord* pin, CardPath* path) override;
    CK_RV DestroyPrivateKey(CardPath* path, PinRecord* pin) override;
    CK_RV DestroyPublicKey(CardPath* path, PinRecord* pin) override;
    CK_RV DestroyCertificate(CardPath* path, PinRecord* pin) override;
    CK_RV DestroyDataObject(CardPath* path, PinRecord* pin) override;
    CK_RV SetValue(CK_OBJECT_CLASS objectClass, CardPath* path, const ProfileBytes* value,
                   PinRecord* pin) override;
    CK_RV SetLabel(CK_OBJECT_CLASS objectClass, CardPath* path, const ProfileBytes* value,
                   PinRecord* pin) override;
    CK_RV SetId(CK_OBJECT_CLASS objectClass, CardPath* path, const ProfileBytes* value,
                PinRecord* pin) override;
    CK_RV ResetToken(PinRecord* soPin) override;

    // ---- The layout ----------------------------------------------------------------
    // Reads the settings and the control files; 0 whatever was read.
    CK_RV ReadCardInformation();
    bool IsKeyMapVariant() const { return (versionMinor / 10) % 2 == 0; }
    bool HasKeyMap() const { return IsKeyMapVariant() && !keyMap.empty(); }
    // The stored label, else "IDPrime SIS" or "IDPrime MD".
    std::string ModelText() const;
    // The credential of a PIN type (kPrimeMdNone for none).
    uint8_t GetCredentialIndex(uint8_t pinType);
    bool IsSingleUse(uint8_t pinType);
    // The key reference of container i for a key of the purpose and size; 0
    // when none can be formed (*ec the algorithm).
    uint8_t GetKeyReference(size_t i, bool exchange, uint16_t bits, uint8_t pinType, bool* ec);
    // The key of container i; false when it holds none or its id cannot be
    // read.
    bool GetContainerKeyInfo(size_t i, PrimeMdContainerKey* key);
    // The certificate file of container i from the file list; with create a
    // new id (0xC000 + i key exchange, 0xC100 + i signature) when none is
    // listed; 0 when none.
    uint16_t GetCertificateFileId(size_t i, bool exchange, bool create);
    // The file-list entry of a directory and name (case ignored), or null.
    const PrimeMdFileEntry* FindFile(const char* directory, const std::string& name) const;
    const PrimeMdFileEntry* FindFileId(uint16_t fileId) const;
    // Parses one control file by its id into the tables.
    void ParseCardFile(uint16_t fileId, const uint8_t* bytes, uint64_t length);
    // A per-card setting of the profile's rows (ProfileSettingRows.h), its
    // default when the card's configuration has none.
    uint32_t CardNumber(const SettingRow& row);
    bool CardSwitch(const SettingRow& row);

    // ---- Writing helpers ---------------------------------------------------------------
    // Creates EF 3F00 fileId with the data and the access of a private or
    // public file, keeping the free memory; *out (3F 00 fileId) carries the
    // data as held content.
    CK_RV CreateCardFile(uint16_t fileId, PinRecord* pin, bool isPrivate, const ProfileBytes& data,
                         CardPath* out);
    // An absent file counts as deleted; its size (the listed one, else
    // unlistedSize) goes back to the free memory.
    CK_RV DeleteCardFile(uint16_t fileId, PinRecord* pin, uint64_t unlistedSize = 0);
    bool CardFileExists(uint16_t fileId);
    // Writes the container map; raises the containers (and files)
    // freshness.  When the write fails, previous (when given) is written
    // back and kept.
    CK_RV WriteContainerMap(bool files, const std::vector<ContainerMapRecord>* previous = nullptr);
    // Writes the file list and keeps it; when the write fails the list as
    // it was is written back.
    CK_RV WriteFileList(const std::vector<PrimeMdFileEntry>& list);
    // Reads cardcf again, raises the chosen counters and writes it.
    void RaiseFreshness(bool pins, bool containers, bool files);
    // Adds (after removing any entry of the id) an entry; false when it
    // could not be listed (list full, name too long, write failed).
    bool AddFileEntry(uint16_t fileId, uint16_t size, const std::string& name, const char* directory,
                      bool isPrivate);
    // Removes the entries of the id; with 0 every entry of id 0x1000 or more
    // and every entry whose file is absent, but those of keep.  The list is
    // written.
    CK_RV RemoveFileEntry(uint16_t fileId, const std::set<uint16_t>& keep = {});
    // The free memory and free containers changed by the deltas (file 0001).
    void UpdateCardInfo(int64_t memory, int containersDelta);
    // Assigns (or releases) the key map slot of the reference (file 0005).
    void UpdateKeyMapEntry(uint8_t reference, size_t container, bool assign);
    // Container i's key information (file 0002), then its key map slot.
    CK_RV SetKeyInfo(size_t i, bool exchange, bool generated, uint16_t bits, uint8_t pinType,
                     uint8_t reference);
    // The free container and key reference for a key; CKR_DEVICE_MEMORY when
    // none.
    CK_RV ChooseKeyContainer(const CardKeyRecord* key, uint64_t flags, uint8_t pinType, size_t* index,
                             uint8_t* reference, bool* exchange, uint16_t* bits);
    // The container of a key (path 3F00 and its reference) or a certificate
    // (3F 00 file id).
    bool FindContainerByPath(const CardPath* path, size_t* index);
    // The data record slot of a listed data file's path.
    bool FindDataRecord(const CardPath* path, size_t* slot, uint16_t* fileId);
    // kind 1 certificate, 2 public key, 3 private key.
    CK_RV StoreLabel(int kind, size_t container, const ProfileBytes* label, PinRecord* pin, bool write);
    CK_RV WriteLabels(PinRecord* pin);
    CK_RV UpdateDataObject(CardPath* path, const ProfileBytes* label, const ProfileBytes* value,
                           PinRecord* pin);
    // Import (generate false) or generation into a free container: the
    // container, the key on the card, the container map, key information
    // and labels.
    CK_RV MakeContainerKey(bool generate, uint64_t keyType, const ProfileBytes* id,
                           const ProfileBytes* publicLabel, const ProfileBytes* privateLabel,
                           uint64_t privateFlags, PinRecord* pin, CardKeyRecord* key, CardPath* publicPath,
                           CardPath* privatePath);
    // A control file of 2-byte id through the profile base.
    CK_RV WriteControlFile(uint16_t fileId, const std::vector<uint8_t>& bytes);

    // ---- Data ------------------------------------------------------------------------
    CCardGemaltoIDPrimeMD* md;
    CardCacheFile cardCache;
    bool cardCacheRead = false;
    uint8_t cardCacheBytes[kCardCacheFileSize] = {};
    PrimeMdCardInfo cardInfo;
    std::vector<PrimeMdKeyInfo> keyInfo;
    std::vector<PrimeMdKeyMapEntry> keyMap;
    std::vector<PrimeMdCredential> credentials;
    std::vector<PrimeMdPinPolicy> policies;
    std::vector<PrimeMdFileEntry> fileList;
    std::vector<ContainerMapRecord> containers;
    std::vector<PrimeMdLabels> labels;
    bool labelsRead = false;
    std::array<PrimeMdDataRecord, kPrimeMdDataRecords> dataRecords{};
    std::string storedLabel;
    uint32_t singleUsePin = 0;
    bool storeLabel = true;
    bool decimalKeyIndex = false;
    int badContainerKeyMapping = -1;
    int uniquePinPurpose = -1;
    bool rolesKnown = false;
    std::array<uint8_t, kRoleCount> roles{};

protected:
    // A file of 2-byte id through the profile base into buffer; false when
    // it cannot be read.
    bool ReadCardFile(uint16_t fileId, std::vector<uint8_t>* content);
    void ReadLabels();
    const PrimeMdLabels* LabelsOf(size_t i);
    // The key of container i as the enumerators give it.
    CK_RV NextContainer(uint64_t* counter, PrimeMdContainerKey* key, size_t* index);
    std::string m_serial;
    bool m_serialKnown = false;
    // The decoded id of each container (cleared with the container map) and
    // the model text, which the enumerators hand out.
    std::vector<std::vector<uint8_t>> m_ids;
    std::vector<uint8_t> m_idKnown;
    std::string m_model;
};

// The maker of the profile factory's type row: a CProfilePrimeMD for a card
// of type 15 driven by a CCardGemaltoIDPrimeMD, else null.
CProfile* MakeProfilePrimeMD(CCard* card, CCache* cache, const uint8_t* record, uint64_t recordLength,
                             uint32_t variant);
