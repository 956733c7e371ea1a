// The profile of cards that carry a PKCS#15 (ISO/IEC 7816-15) application:
// EF(ODF), EF(TokenInfo) and the object directories (PrKDF, PuKDF, trusted
// PuKDF, SKDF, CDF, trusted CDF, useful CDF, DODF, AODF), offered through
// the CProfile interface.
//
// Directory files are read on first need, kind by kind; the AODF is the
// only one read while the profile is set up.  Their bytes live in one
// attribute arena that grows in steps; a record keeps only the offset and
// length of its element in the arena and is decoded again when used, so
// growing the arena (which may move it) never invalidates a record.
//
// Sources by topic: CProfilePKCS15.cpp (set-up, directory files, token
// information, enumerators), CProfilePKCS15Pins.cpp (PIN objects, PIN
// types, references and descriptions), CProfilePKCS15Update.cpp (the card
// update object and the last-update file), ProfileFreeSpace.cpp (the free
// areas of EF(UnusedSpace) and the files made for new objects).
//
// Trace lines begin "PKCS15 - ".
#pragma once

#include "pkcs11/pkcs15/CDerPkcs15.h"
#include "pkcs11/profiles/CProfile.h"
#include "pkcs11/profiles/pkcs15/ProfileFreeSpace.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// Directory kinds: the ODF choice numbers.
#define PKCS15_KIND_PRIVATE_KEYS 0u
#define PKCS15_KIND_PUBLIC_KEYS 1u
#define PKCS15_KIND_TRUSTED_PUBLIC_KEYS 2u
#define PKCS15_KIND_SECRET_KEYS 3u
#define PKCS15_KIND_CERTIFICATES 4u
#define PKCS15_KIND_TRUSTED_CERTIFICATES 5u
#define PKCS15_KIND_USEFUL_CERTIFICATES 6u
#define PKCS15_KIND_DATA_OBJECTS 7u
#define PKCS15_KIND_AUTH_OBJECTS 8u
#define PKCS15_KIND_COUNT 9u

// The loaded-kinds bit of a kind.
constexpr uint64_t Pkcs15KindBit(uint32_t kind)
{
    return 0x80000000ull >> kind;
}

// Records per kind, ODF entries.
#define PKCS15_MAX_RECORDS 128u
#define PKCS15_MAX_ODF_ENTRIES 64u

// Record types beyond the coder's: a data object to be removed at the next
// update.
#define PKCS15_DATA_REMOVE 4u
// Secret-key and key/certificate failure types.
#define PKCS15_SECRET_FAILED 7u
#define PKCS15_KEY_FAILED 3u

// The arena: its first size and its growth step.
#define PKCS15_ARENA_INITIAL 0x28000u
#define PKCS15_ARENA_STEP 0x4000u
// The most a directory file (or EF(TokenInfo)) is read with.
#define PKCS15_DIRECTORY_MAX 0x4000u

// One record of an object table: the ODF entry its directory file is
// (-1: never used), the object's type (0 = freed), and where its element
// lies in the arena.
struct Pkcs15Record
{
    int64_t entry = -1;
    uint64_t type = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
};

// One entry of the ODF: the directory kind, how its objects are given
// (0: a file by path, 1: the objects stand in the ODF, at objectsOffset in
// the arena), the path with index and length when present.
struct Pkcs15OdfRecord
{
    uint32_t kind = 0;
    uint32_t choice = 0;
    CardPath path;
    uint64_t objectsOffset = 0;
    uint64_t objectsLength = 0;
};

class CProfilePKCS15 : public CProfile
{
public:
    CProfilePKCS15(CCard* card, CCache* cache, const uint8_t* efDir = nullptr, uint64_t efDirLength = 0);
    ~CProfilePKCS15() override;

    // ---- Overridden operations of CProfile ---------------------------------
    CK_RV Initialize() override;
    CK_RV Refresh() override;
    CK_RV GetTokenLabel(uint8_t pinType, char* out, uint64_t size, bool suffix) override;
    CK_RV GetSerialNumber(char* text, uint64_t* length) override;
    bool CheckUpdateCounter() override;
    uint32_t IncrementUpdateCounter(PinRecord* pin, bool flag) override;
    uint64_t GetPinCount() override;
    CK_RV GetPinInfo(uint8_t pinType, PinInfo* info) override;
    CK_RV GetPinReference(uint8_t pinType, uint8_t* reference) override;
    CK_RV ResetPinStatus(PinRecord* pin) override;
    CK_RV VerifyPin(PinRecord* pin, bool select) override;
    CK_RV LoadPrivateKeys(uint64_t* keyType, CardPath* path, ProfileBytes* id, ProfileBytes* label,
                          uint64_t* flags, uint64_t* counter, PinRecord* pin) override;
    CK_RV LoadPublicKeys(uint64_t* keyType, CardPath* path, ProfileBytes* id, ProfileBytes* label,
                         uint64_t* flags, uint64_t* counter) override;
    CK_RV LoadSecretKeys(uint64_t* keyType, CardPath* path, ProfileBytes* id, ProfileBytes* label,
                         uint64_t* flags, uint64_t* counter) override;
    CK_RV LoadCertificates(uint64_t* certificateType, CardPath* path, ProfileBytes* id, ProfileBytes* label,
                           uint64_t* flags, uint64_t* counter) override;
    CK_RV LoadDataObjects(uint64_t* cardId, CardPath* path, ProfileBytes* label, ProfileBytes* application,
                          ProfileBytes* objectId, uint64_t* flags, uint64_t* counter,
                          PinRecord* pin) override;

    // ---- Own operations -----------------------------------------------------
    virtual void ClearState();
    virtual void ClearObjects();
    // The TokenInfo serial number octets as text into out (2n+1 bytes).
    virtual void SerialToText(const uint8_t* octets, uint64_t length, char* out, uint64_t size);
    // Update marks (CProfilePKCS15Update.cpp).
    virtual int64_t ReadUpdateObject(bool updateTime);
    virtual bool IsFirstProfile();
    virtual bool ReadLastUpdate();
    virtual bool IsUpdateObject(const ProfileBytes& application, const ProfileBytes& label);
    virtual bool GetUpdateSource(CardPath* path);
    virtual int64_t GetLastUpdateTime();
    virtual int64_t WriteLastUpdate(PinRecord* pin);
    // PIN objects (CProfilePKCS15Pins.cpp).
    virtual CK_RV GetPinTypeForAuthId(const DerValue& authId, uint8_t* pinType, const DerValue* rules);
    virtual bool IsProtectedByPin(const DerValue& authId, const DerValue* rules, uint8_t pinType);
    virtual bool RuleGrantsMode(const DerValue& authId, uint32_t modeBit, const DerValue& rules);
    virtual bool IgnoreUserConsent(uint8_t pinType);
    virtual uint8_t GetDefaultPukReference(uint8_t pinType);
    virtual CK_RV LoadPublicKeysFromPrivate(uint64_t* keyType, CardPath* path, ProfileBytes* id,
                                            ProfileBytes* label, uint64_t* flags, uint64_t* counter);
    virtual CK_RV LoadDodfObjects(uint64_t* cardId, CardPath* path, ProfileBytes* label,
                                  ProfileBytes* application, ProfileBytes* objectId, uint64_t* flags,
                                  uint64_t* counter, PinRecord* pin);
    virtual CK_RV FindAuthObject(uint8_t pinType, uint64_t* index);
    virtual CK_RV FindPrivateKeyById(const ProfileBytes& id, uint64_t* index);
    virtual CK_RV GetPrivateKeyPinType(const ProfileBytes& id, uint8_t* pinType);
    // True when the ODF names a directory file of the kind whose objects a
    // PIN type may write (the first directory of the kind, as the writing
    // of objects will choose it).
    virtual bool HasDirectoryFile(uint32_t kind, uint8_t pinType);
    virtual CK_RV LoadDirectoryFiles(uint64_t kinds, PinRecord* pin);
    virtual uint8_t GetEraseByte();
    virtual CK_RV ReadEfDirRecord();
    virtual CK_RV DecodeEfDirRecord();
    virtual void SetDefaultAid();

    // Free space (ProfileFreeSpace.cpp).  objectType: the key type, or
    // PKCS15_OBJECT_DATA; flags: kObjectPrivate, PKCS15_SPACE_KEY_ON_CARD.
    // area: in the suggested path and the needed length (size), out the
    // path, index (reference) and length (size) of the area.
    virtual CK_RV AllocateArea(uint64_t objectType, uint64_t flags, const DerValue& authId, PinRecord* pin,
                               CardPath* area);
    virtual CK_RV ReallocateArea(uint64_t objectType, uint64_t length, uint64_t flags, const DerValue& authId,
                                 PinRecord* pin, CardPath* area);
    virtual CK_RV ReleaseArea(uint64_t flags, const DerValue& authId, CardPath* area, PinRecord* pin);
    virtual void MergeUnusedSpace(Pkcs15SpaceList* list);
    virtual bool HasUnusedSpace();
    virtual CK_RV DecodeUnusedSpaceFile(const uint8_t* data, uint64_t length, Pkcs15SpaceList* list);
    virtual CK_RV EncodeUnusedSpaceFile(Pkcs15SpaceList* list, uint8_t* buffer, uint64_t* size, bool pad);
    virtual CK_RV SelectUnusedSpace(bool retry);
    virtual CK_RV ReadUnusedSpace(uint8_t* buffer, uint64_t* size);
    virtual CK_RV WriteUnusedSpace(const uint8_t* data, uint64_t length, PinRecord* pin);
    virtual bool EraseArea(CardPath* area, PinRecord* pin);
    virtual CK_RV ResetUnusedSpace(PinRecord* soPin);
    // Forgets the area a create made as a new file (the creates call it
    // when they end).
    void ForgetPendingArea() { m_hasPendingArea = false; }
    // Forgets that area when the create it stands in ends, however it ends.
    struct ForgetArea
    {
        CProfilePKCS15* profile;
        ~ForgetArea() { profile->ForgetPendingArea(); }
    };

    // Writing objects (CProfilePKCS15Write.cpp): certificates and data
    // objects created and destroyed, each change in the order storage,
    // value, directory entry, and undone step by step when a later one
    // fails.
    CK_RV CreateCertificate(uint64_t certificateType, const ProfileBytes* label, const ProfileBytes* id,
                            const ProfileBytes* value, uint64_t flags, PinRecord* pin,
                            CardPath* path) override;
    CK_RV CreateDataObject(uint64_t cardId, const ProfileBytes* label, const ProfileBytes* application,
                           const ProfileBytes* objectId, const ProfileBytes* value, uint64_t flags,
                           PinRecord* pin, CardPath* path) override;
    CK_RV DestroyCertificate(CardPath* path, PinRecord* pin) override;
    CK_RV DestroyDataObject(CardPath* path, PinRecord* pin) override;
    // Deletes a data object's or certificate's record (marked removedType
    // while its directory file, traced as directory, is written) and then
    // gives back its storage (releaseFailed traced when that fails, and the
    // entry written back).
    CK_RV RemoveObject(Pkcs15Record* record, uint64_t removedType, const Pkcs15ObjectValue& value,
                       const Pkcs15CommonObjectAttributes& common, const char* directory,
                       const char* releaseFailed, CardPath* path, PinRecord* pin);
    virtual CK_RV CreateTrustedCertificate(uint64_t certificateType, const ProfileBytes* label,
                                           const ProfileBytes* id, const ProfileBytes* value, uint64_t flags,
                                           PinRecord* pin, CardPath* path);
    virtual CK_RV CreateUsefulCertificate(uint64_t certificateType, const ProfileBytes* label,
                                          const ProfileBytes* id, const ProfileBytes* value, uint64_t flags,
                                          PinRecord* pin, CardPath* path);
    // An object's label (keys in CProfilePKCS15Keys.cpp), and a data
    // object's value.
    CK_RV SetLabel(CK_OBJECT_CLASS objectClass, CardPath* path, const ProfileBytes* value,
                   PinRecord* pin) override;
    CK_RV SetValue(CK_OBJECT_CLASS objectClass, CardPath* path, const ProfileBytes* value,
                   PinRecord* pin) override;
    // Token reset: data objects, certificates and keys deleted where the
    // card has no EF(UnusedSpace), the free space made whole, every directory file
    // but the AODF blanked, the application read again.
    CK_RV ResetToken(PinRecord* soPin) override;
    virtual CK_RV DeleteAllObjects(PinRecord* pin);
    virtual CK_RV ClearDirectoryFiles(PinRecord* pin);
    // Writing keys (CProfilePKCS15Keys.cpp): a private key generated or
    // created on the card, or stored as a file; a public key from the
    // card's key or as a file; their deletion, iD and label.
    CK_RV CreatePrivateKey(uint64_t keyType, const ProfileBytes* label, const ProfileBytes* id,
                           CardKeyRecord* key, uint64_t* flags, PinRecord* pin, CardPath* path) override;
    CK_RV CreatePublicKey(uint64_t keyType, const ProfileBytes* label, const ProfileBytes* id,
                          CardKeyRecord* key, uint64_t* flags, PinRecord* pin, CardPath* path) override;
    CK_RV GenerateKeyPair(uint64_t keyType, const ProfileBytes* id, const ProfileBytes* publicLabel,
                          const ProfileBytes* privateLabel, uint64_t publicFlags, uint64_t privateFlags,
                          PinRecord* pin, CardKeyRecord* key, CardPath* publicPath,
                          CardPath* privatePath) override;
    CK_RV DestroyPrivateKey(CardPath* path, PinRecord* pin) override;
    CK_RV DestroyPublicKey(CardPath* path, PinRecord* pin) override;
    CK_RV SetId(CK_OBJECT_CLASS objectClass, CardPath* path, const ProfileBytes* value,
                PinRecord* pin) override;
    // True when an RSA record of the private-key (or public-key) table has
    // the iD.
    virtual bool IsKeyIdUsed(const ProfileBytes* id, bool privateKeys);
    // True when a key's value path names a file of its own below the
    // application (never the application DF, the MF or a DF above): only
    // such storage is given back when the key goes.
    virtual bool IsOwnKeyFile(const uint8_t* path, uint64_t length);
    // The directory file (ODF entry) of a kind for a new object of the PIN
    // type, searched after *position; 49 when there is none.
    virtual CK_RV FindDirectoryFile(uint32_t kind, uint64_t flags, uint8_t pinType, uint64_t* position);
    // Where a create puts a new object of a kind: the directory file for the
    // PIN type (traced with missing and answered with noFile, or the
    // search's own result when that is CKR_OK, where there is none), the
    // PIN's auth object when auth is given, and its authId, copied: the
    // arena may move while the object is made.
    CK_RV FindNewObjectPlace(uint32_t kind, uint64_t flags, uint8_t pinType, const char* missing,
                             CK_RV noFile, uint64_t* entry, std::vector<uint8_t>* authId,
                             Pkcs15AuthObject* auth = nullptr);
    // Storage for a new data object's or certificate's value: an area of its
    // size (objectType as AllocateArea takes it) in path, a free record of
    // the kind in *index, the value written (writeFailed traced when it
    // cannot be); each step undone when a later one fails.
    CK_RV StoreNewValue(uint64_t objectType, uint32_t kind, uint64_t spaceFlags, const DerValue& authId,
                        const ProfileBytes& value, const char* writeFailed, CardPath* path, PinRecord* pin,
                        uint64_t* index);
    // The common attributes of a new object: its label, its
    // CommonObjectFlags octet from the flags word (kept in *flagsOctet, to
    // which the attributes point) when not 0, and the authId.
    static void FillNewCommon(const ProfileBytes* label, uint64_t flags, const DerValue& authId,
                              uint8_t* flagsOctet, Pkcs15CommonObjectAttributes* common);
    // A new object's value: indirect, at the path, with the area's index
    // and size when withArea.
    static void FillNewValue(const CardPath& path, bool withArea, Pkcs15ObjectValue* value);
    // Writes the directory file of an ODF entry from the records in it.
    virtual CK_RV WriteDirectoryFile(uint64_t entry, PinRecord* pin);
    // The last step before a directory file is written: content holds the
    // objects and the two-byte end mark; a variant may fit it to the file.
    // This profile writes it as it is.
    virtual CK_RV PrepareDirectoryContent(const CardPath& file, std::vector<uint8_t>* content);
    // The rule sets of EncodeAccessRules.
    static constexpr uint32_t kAccessRulesPublicKey = 2;
    static constexpr uint32_t kAccessRulesPrivateKey = 3;
    // Access control rules for a new key: rule set 3 (private key) or 2
    // (public key) and the key's authId, asked when the key's PIN object has
    // rules of its own; the rules' contents (without the
    // outer SEQUENCE) into out, *length the room on entry.  True when rules
    // were made; this profile makes none.
    virtual bool EncodeAccessRules(uint32_t ruleSet, const DerValue& authId, uint8_t* out, uint64_t* length);

    // ---- Reading the tables (also for tests and later writers) ----------
    uint64_t RecordCount(uint32_t kind) const;
    const Pkcs15Record& Record(uint32_t kind, uint64_t index) const { return m_records[kind][index]; }
    uint64_t OdfEntryCount() const { return m_odfCount; }
    const Pkcs15OdfRecord& OdfEntry(uint64_t entry) const { return m_odf[entry]; }
    uint64_t LoadedKinds() const { return m_loadedKinds; }
    uint64_t ArenaCapacity() const { return m_arena.capacity; }
    // Decodes a record of the table into the caller's object; false for a
    // record not in use or whose element no longer decodes.
    bool DecodePrivateKey(uint64_t index, Pkcs15PrivateKeyObject* key) const;
    bool DecodePublicKey(uint32_t kind, uint64_t index, Pkcs15PublicKeyObject* key) const;
    bool DecodeSecretKey(uint64_t index, Pkcs15SecretKeyObject* key) const;
    bool DecodeCertificate(uint32_t kind, uint64_t index, Pkcs15CertificateObject* certificate) const;
    bool DecodeData(uint64_t index, Pkcs15DataObject* object) const;
    bool DecodeAuth(uint64_t index, Pkcs15AuthObject* object) const;

    // The TokenInfo entry (a path ending 50 32) of a profile configuration
    // rewritten with the section's Label, Manufacturer and Number
    // (CProfilePKCS15Config.cpp); any other entry is left alone.
    static CK_RV UpdateTokenInfoFromConfiguration(CProfile* profile, const char* section, CardPath* path,
                                                  uint64_t size, CBuffer* content);

    // The TokenInfo serialNumber octets of a serial-number text:
    // length-prefixed BCD for decimal digits, packed hex digits (an odd
    // count padded with an F nibble), else the text itself.
    static std::vector<uint8_t> SerialOctets(const std::string& text);
    // Token label and serial number written into EF(TokenInfo)
    // (CProfilePKCS15Write.cpp); either may be absent.
    CK_RV SetSerialNumber(const uint8_t* data, uint64_t length, PinRecord* pin) override;
    CK_RV SetTokenLabel(const uint8_t* label, uint64_t length, PinRecord* pin) override;
    virtual CK_RV UpdateTokenInfo(const uint8_t* label, uint64_t labelLength, const uint8_t* serial,
                                  uint64_t serialLength, PinRecord* pin);

    // The clock of the update marks (seconds since 1970); tests set their
    // own, null restores the system clock.
    typedef time_t (*Clock)();
    static void SetClock(Clock clock);
    static time_t Now();

    // ---- Data ----------------------------------------------------------------
    char* tokenLabel = nullptr;
    CBuffer odfPath;
    CBuffer tokenInfoPath;
    CBuffer unusedSpacePath;
    bool resetting = false;

private:
    // The set-up (CProfilePKCS15.cpp): the ODF, TokenInfo and UnusedSpace
    // paths that are not set become the application path and 50 31, 50 32,
    // 50 33; a cache name from the card's serial number and the profile
    // index when there is none; EF(ODF) read into the arena; the ODF decoded
    // into the ODF table.
    void FillDefaultPaths();
    void NameCacheByCardSerial();
    CK_RV ReadOdf();
    CK_RV DecodeOdf();
    // The token information (CProfilePKCS15.cpp): EF(TokenInfo) read into
    // content and decoded (the fields point into content); its version,
    // manufacturer and label taken; the serial number text (of at most size
    // bytes, empty on entry) from its serialNumber, else the card's; the
    // last-update file reference taken from lastUpdate.
    CK_RV ReadTokenInfo(CBuffer* content, Pkcs15TokenInfo* info);
    void TakeTokenInfoTexts(const Pkcs15TokenInfo& info);
    void SerialOfTokenInfo(const Pkcs15TokenInfo& info, char* serial, uint64_t size);
    void TakeLastUpdate(const Pkcs15TokenInfo& info);
    // Appends bytes to the arena (growing it in steps); their offset.
    CK_RV ArenaAppend(const uint8_t* bytes, uint64_t length, uint64_t* offset);
    // An element of the arena as a span; null data when the record is out
    // of the arena.
    DerValue ArenaBytes(uint64_t offset, uint64_t length) const;
    // A byte range that points into the arena, as an offset; false when it
    // does not.
    bool ArenaOffsetOf(const DerValue& value, uint64_t* offset) const;
    // Decodes one directory element into the next record of its kind.
    void AddRecord(uint32_t kind, int64_t entry, uint64_t offset, uint64_t length, uint64_t* counts);
    // Fills the key path record from an object value path or key reference.
    void FillKeyPath(const Pkcs15ObjectValue& value, const DerSmallInteger& keyReference, CardPath* path,
                     bool* noPath) const;
    // A ProfileBytes view of a decoded value (it points into the arena).
    static ProfileBytes BytesOf(const DerValue& value) { return ProfileBytes{value.length, value.data}; }
    // Finds the update object among the DODF records; its index.
    bool FindUpdateObject(uint64_t* index, Pkcs15DataObject* object);
    // The update mark check with an optional PIN record.
    bool CheckUpdateCounterWith(PinRecord* pin);
    uint8_t PinTypeOfObject(const Pkcs15CommonObjectAttributes& common);
    void CopySerial(const char* text, char* out, uint64_t* length) const;
    bool IsUserPin(const Pkcs15AuthObject& object) const;

    CBuffer m_arena;
    char* m_manufacturer = nullptr;
    char m_serial[80] = {};
    uint64_t m_loadedKinds = 0;
    uint64_t m_odfCount = 0;
    Pkcs15OdfRecord m_odf[PKCS15_MAX_ODF_ENTRIES];
    Pkcs15Record m_records[PKCS15_KIND_COUNT][PKCS15_MAX_RECORDS];
    // Update marks.
    int64_t m_pinChangeTime = -1;
    bool m_hasLastUpdateFile = false;
    CardPath m_lastUpdateFile;
    int64_t m_lastUpdateTime = 0;
    // Free space: the area last made as a new file, and the size the card
    // gave for EF(UnusedSpace) when it was last read or selected.
    bool m_hasPendingArea = false;
    CardPath m_pendingArea;
    uint64_t m_unusedSpaceSize = 0;
    // Clears the card's current application identifier for cards with two
    // or more user PINs (their EF(UnusedSpace) lies outside the PIN's DF).
    void ClearAidForUnusedSpace();
    // Writing objects: a free record of a kind (PKCS15_MAX_RECORDS when
    // none), the common attributes of the records, and the creation of a
    // certificate into one of the three certificate kinds.
    uint64_t FreeRecord(uint32_t kind) const;
    bool CommonOf(uint32_t kind, uint64_t index, Pkcs15CommonObjectAttributes* common) const;
    CK_RV CreateCertificateIn(uint32_t kind, const ProfileBytes* label, const ProfileBytes* id,
                              const ProfileBytes* value, uint64_t flags, PinRecord* pin, CardPath* path);
    // Gives back the area of a create that failed: a file made for it is
    // deleted, free space goes back to EF(UnusedSpace), erased when the
    // value was written.
    void UndoArea(uint64_t flags, const DerValue& authId, CardPath* area, PinRecord* pin, bool written);
    // Puts a re-encoded element in place of a record's and writes its
    // directory file; the record as it was when the write fails.
    CK_RV ReplaceRecord(uint32_t kind, uint64_t index, const uint8_t* element, uint64_t length,
                        PinRecord* pin);
    CK_RV StoreRecord(uint32_t kind, uint64_t index, int64_t entry, uint64_t type, const uint8_t* element,
                      uint64_t length);
    // Keys (CProfilePKCS15Keys.cpp): a key record matching a path record
    // (path bytes with index, or the key reference), the deletion of a key
    // of either table, the label of a key, and the keys deleted by a reset.
    bool KeyMatches(uint32_t kind, uint64_t index, const CardPath& path) const;
    // Whether another key record of either table names the same file.
    bool IsPathShared(uint32_t kind, uint64_t index, const CardPath& path) const;
    CK_RV DestroyKey(uint32_t kind, CardPath* path, PinRecord* pin);
    // Sets the label (label true) or the iD of the key with the path that
    // the PIN protects: CKR_OK also when it holds the value already.
    CK_RV SetKeyField(CK_OBJECT_CLASS objectClass, CardPath* path, const ProfileBytes* value, bool label,
                      PinRecord* pin);
    // 0, or the card's refusal of the PIN, which ends the deletion.
    CK_RV DeleteAllKeys(PinRecord* pin);
    // Writes a new record's directory file, trying the next suitable one
    // of the kind when it cannot be written; the record as saved when
    // none can.  Every file whose write failed (other than by a refused
    // PIN) is written again without the record.
    CK_RV WriteNewRecord(uint32_t kind, uint64_t index, uint64_t entry, uint64_t flags, uint8_t pinType,
                         const Pkcs15Record& saved, PinRecord* pin);
    // The new file of AllocateArea step 4.
    CK_RV AllocateNewFile(CK_RV earlier, uint64_t flags, PinRecord* pin, CardPath* area);
    // An area that no entry of the list took back (ProfileFreeSpace.cpp):
    // a whole file that no entry names is deleted and the list written back
    // unchanged (*written set, the write's result); otherwise it becomes a
    // new entry, unless it is refused (an empty area, or one that cannot be
    // erased, of an object not made in the card; traced, CKR_OK: the list
    // is written back unchanged).
    CK_RV AddReleasedEntry(uint64_t flags, const DerValue& authId, CardPath* area, PinRecord* pin,
                           Pkcs15SpaceList* list, bool* written);
    // The token reset of EF(UnusedSpace) (ProfileFreeSpace.cpp): its
    // content from the reset value "5033" (EF(UnusedSpace) selected then)
    // or from the card; each entry checked (entries of an unknown authId, a
    // path named before or a file that cannot be selected go); the entry
    // of the reset PIN's type made the whole of its file, erased.
    CK_RV ResetUnusedSpaceContent(std::vector<uint8_t>* content, uint64_t* size);
    void ResetUnusedSpaceEntries(Pkcs15SpaceList* list, PinRecord* soPin);
    void ResetUnusedSpaceEntry(Pkcs15UnusedSpace* entry, const CardPath& file, PinRecord* soPin,
                               uint64_t number);
    // The PIN description's flags (CProfilePKCS15Pins.cpp) for an expired
    // PIN (a lastPinChange of zeros, or for the first user PIN the update
    // object's change time older than the expiry days) and for its tries
    // left.
    uint64_t PinExpiryFlags(uint8_t pinType, const DerValue& lastPinChange);
    // The steps of a new key (CProfilePKCS15Keys.cpp).  A private key's
    // type, flags and iD are refused with their trace; its key is made in
    // the card in the area (the file left at the path deleted first, the
    // key reference the card's); a key's encoding written to its area
    // (failed traced when it cannot be); a private key that failed part way
    // given back: the file a key made in the card left, and the area.
    CK_RV CheckNewPrivateKey(uint64_t keyType, uint64_t flags, const ProfileBytes* id);
    // The value of a new private key: for a key made in the card the length
    // of the card's key file for its size in bits (0 when the card does not
    // tell), else its encoding and that encoding's length.
    CK_RV PrivateKeyValue(uint64_t keyType, const CardKeyRecord& key, uint64_t flags, uint64_t bits,
                          std::vector<uint8_t>* encoding, uint64_t* areaLength);
    CK_RV CreateKeyOnCard(CardKeyRecord* key, uint8_t pinType, PinRecord* pin, CardPath* path);
    CK_RV WriteKeyValue(uint8_t* bytes, uint64_t length, const char* failed, PinRecord* pin,
                        const CardPath* path);
    void UndoNewPrivateKey(bool onCard, uint64_t spaceFlags, const DerValue& authId, CardPath* path,
                           PinRecord* pin);
    // The directory element of a new private key (type kPkcs15KeyRsa or
    // kPkcs15KeyEc; keyReference 0 for none; withRules when its PIN object
    // has access control rules) or public key; false when it does not
    // encode.
    bool EncodeNewPrivateKey(uint64_t type, const ProfileBytes* label, const ProfileBytes* id, uint64_t flags,
                             const DerValue& authId, bool withRules, uint8_t pinType, uint32_t keyReference,
                             uint64_t bits, const CardPath& path, std::vector<uint8_t>* element);
    bool EncodeNewPublicKey(const ProfileBytes* label, const ProfileBytes* id, uint64_t flags,
                            const DerValue& authId, bool withRules, const CardKeyRecord& key,
                            const CardPath& path, std::vector<uint8_t>* element);
    // The card's key of the private key with the iD, when it has one: its
    // public part read into key with the key reference, *known its path.
    void TakePrivateKeyReference(const ProfileBytes& id, CardKeyRecord* key, CardPath* known);
    // A public key without key reference stored as a file: encoded, an area
    // allocated and written (the area given back when the write fails).
    CK_RV StorePublicKeyFile(uint64_t keyType, const CardKeyRecord& key, uint64_t spaceFlags,
                             const DerValue& authId, PinRecord* pin, CardPath* path);
};

// Builds the PKCS#15 profile (pkcs15 set, variant PROFILE_VARIANT_PKCS15),
// else the ISO 7816-15 profile: CProfileGemSafeV2 on a GemSAFE V2 card
// (card type CARD_TYPE_GEMXPRESSO), CProfile7816_15 on any other.
CProfile* CreateProfilePKCS15(bool pkcs15, CCard* card, CCache* cache, const uint8_t* record,
                              uint64_t recordLength);
// The maker of the factory's candidate rows.
CProfile* MakeProfilePKCS15(CCard* card, CCache* cache, const uint8_t* record, uint64_t recordLength,
                            uint32_t variant);
