// The PIV card application (NIST SP 800-73) as a token: its data objects
// (capability container, card holder unique identifier, certificates,
// security object and the others), its key slots (9A, 9C, 9D, 9E and the
// twenty retired key-management slots), the card number that names the
// token, and the update counter that tells the card cache when the card was
// changed elsewhere.  Built for the cards whose driver is a CCardPIV (card
// types 24, 25 and 30).
//
// Sources by topic: CProfilePIV.cpp (tables, options, loading, serial
// number, PIN roles, update detection), CProfilePIVObjects.cpp (the
// objects: enumeration, certificates, keys, changes), CProfilePIVInit.cpp
// (token initialisation), CProfilePIVNumbers.cpp (card numbers).
//
// Trace lines begin "ProfilePIV - ".
#pragma once

#include "foundation/util/CBuffer.h"
#include "pkcs11/cards/piv/CCardPIV.h"
#include "pkcs11/profiles/CProfile.h"

#include <cstdint>
#include <ctime>
#include <string>

// The 16-byte card number of the capability container and of the card
// holder unique identifier.
#define PIV_CARD_NUMBER 16u
#define PIV_DATA_OBJECTS 33u
#define PIV_KEY_ROWS 24u
#define PIV_STANDARD_KEYS 4u

// The tags the profile reads itself.
#define PIV_TAG_CCC 0x5FC107u
#define PIV_TAG_CHUID 0x5FC102u
#define PIV_TAG_SECURITY_OBJECT 0x5FC106u
#define PIV_TAG_FIRST_RETIRED 0x5FC10Du
#define PIV_TAG_LAST_RETIRED 0x5FC120u

// Up to 29 decimal digits as a 16-byte length-prefixed BCD number filled
// with FF: byte 0 the digit count in BCD, the digits two a byte, an odd
// count padded with F.  0, or -1 when the text is longer or not decimal.
int CardNumberFromDigits(const char* digits, uint8_t out[PIV_CARD_NUMBER]);

// One row of the data-object table.
struct PivDataObjectRow
{
    const char* name;
    const char* objectId;
    uint32_t tag;
    // The card holder's PIN is needed to read it.
    bool pin;
    uint32_t size;
};

// One row of the key table.
struct PivKeyRow
{
    const char* name = nullptr;
    uint8_t reference = 0;
    uint32_t usageMask = 0;
    bool pin = false;
    // Runtime: the slot holds a key the token shows.
    bool present = false;
    // Runtime cache of GetKeyTypeAndUsage: CKK_RSA or CKK_EC, and the
    // effective usage (0: not yet known).
    uint64_t keyType = 0;
    uint32_t usage = 0;
};

// The options of [SmartCard PIV] for this card.
struct PivOptions
{
    uint32_t checkFips = 0;
    bool compressCertificate = true;
    bool requireDigits = false;
    uint64_t showObjects = 0;
    bool keepCardNumber = false;
    bool useCardNumber = false;
    bool updateByUser = false;
    bool updateCardHolderGuid = false;
    bool allowAnyNewKeyId = false;
    bool certificateIsPrivate = false;
    // The card holder's PIN that token initialisation presents with
    // UpdateByUser; empty: no such login (nothing is built in).
    std::string initialUserPin;
};

// The clock of the date counter; tests give their own (null: the system's).
typedef time_t (*PivClock)();
void ProfilePivSetClock(PivClock clock);

class CProfilePIV : public CProfile
{
public:
    CProfilePIV(CCardPIV* card, CCache* cache);
    ~CProfilePIV() override;

    // ---- CProfile operations --------------------------------------------------
    CK_RV Initialize() override;
    CK_RV InitToken(PinRecord* soPin, const ProfileBytes* label) override;
    CK_RV GetTokenLabel(uint8_t pinType, char* out, uint64_t size, bool suffix) override;
    CK_RV GetManufacturerId(char* field, uint64_t width) override;
    CK_RV GetSerialNumber(char* text, uint64_t* length) override;
    CK_RV SetSerialNumber(const uint8_t* data, uint64_t length, PinRecord* pin) override;
    CK_RV SetTokenLabel(const uint8_t* label, uint64_t length, PinRecord* pin) override;
    bool CheckUpdateCounter() override;
    uint32_t IncrementUpdateCounter(PinRecord* pin, bool flag) override;
    CK_RV GetPinInfo(uint8_t pinType, PinInfo* info) override;
    CK_RV GetPinReference(uint8_t pinType, uint8_t* reference) override;
    CK_RV LoadPrivateKeys(uint64_t* keyType, CardPath* path, ProfileBytes* id, ProfileBytes* label,
                          uint64_t* flags, uint64_t* counter, PinRecord* pin) override;
    CK_RV LoadPublicKeys(uint64_t* keyType, CardPath* path, ProfileBytes* id, ProfileBytes* label,
                         uint64_t* flags, uint64_t* counter) override;
    CK_RV LoadCertificates(uint64_t* certificateType, CardPath* path, ProfileBytes* id, ProfileBytes* label,
                           uint64_t* flags, uint64_t* counter) override;
    CK_RV LoadDataObjects(uint64_t* cardId, CardPath* path, ProfileBytes* label, ProfileBytes* application,
                          ProfileBytes* objectId, uint64_t* flags, uint64_t* counter,
                          PinRecord* pin) override;
    CK_RV CreatePrivateKey(uint64_t keyType, const ProfileBytes* label, const ProfileBytes* id,
                           CardKeyRecord* key, uint64_t* flags, PinRecord* pin, CardPath* path) override;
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
    CK_RV GenerateKeyPair(uint64_t keyType, const ProfileBytes* id, const ProfileBytes* publicLabel,
                          const ProfileBytes* privateLabel, uint64_t publicFlags, uint64_t privateFlags,
                          PinRecord* pin, CardKeyRecord* key, CardPath* publicPath,
                          CardPath* privatePath) override;
    CK_RV ResetToken(PinRecord* soPin) override;

    // ---- Read by the tests -------------------------------------------------------
    const PivOptions& Options() const { return m_options; }
    bool IsDataObjectEnabled(uint32_t tag) const;
    // The key table's rows in use.
    uint64_t KeyRowCount() const { return m_keyCount; }
    const PivKeyRow& KeyRow(uint64_t index) const { return m_keys[index]; }
    const std::string& SerialText() const { return m_serial; }
    uint32_t UpdateCounter() const { return m_updateCounter; }
    bool CounterInConfiguration() const { return m_counterInConfig; }

    // Text to card number: 32 hex characters, or up to 29 digits; false
    // for anything else.
    static bool ParseCardNumber(const char* text, uint64_t length, uint8_t out[PIV_CARD_NUMBER]);
    // Card number to text: its digits when it is of the decimal form, else
    // 32 upper-case hex characters.
    static std::string FormatCardNumber(const uint8_t number[PIV_CARD_NUMBER]);
    // Puts the card number into the content of the capability container
    // (element F0 of 21 bytes) or of the card holder unique identifier
    // (element 34 of 16 bytes); false when the content has no such element.
    bool PatchCardNumber(uint32_t tag, uint8_t* content, uint64_t length,
                         const uint8_t number[PIV_CARD_NUMBER]);

protected:
    // ---- Loading (CProfilePIV.cpp) ------------------------------------------------
    void LoadInformation(uint32_t checkFips);
    CK_RV ReadApplicationInfo();
    CK_RV ReadCapabilityContainer();
    CK_RV ReadCardHolderId();
    CK_RV ReadUpdateCounter();
    void WriteUpdateCount(bool increment, bool restart);
    void RestartUpdateCount();
    // The object as stored (53 L content); 6 when the row is not enabled.
    CK_RV ReadDataObject(uint32_t tag, uint8_t* buffer, uint64_t* length, bool throughCache);
    void ReadOptions();
    void SetSerial(const std::string& serial);

    // ---- Objects (CProfilePIVObjects.cpp) -----------------------------------------
    // The next enabled data-object row from *row on; false at the end.
    bool EnumerateDataObjects(uint64_t* row, CardPath* path, uint64_t* flags);
    void PrepareDataObjectValue(uint64_t row, CardPath* path, uint64_t* flags);
    bool IsKeySlotMatching(const PivKeyRow& row, const ProfileBytes* id, uint64_t usage) const;
    // The key row a certificate tag belongs to (present in the table), or
    // -1.
    int64_t FindKeyForCertificate(uint32_t tag) const;
    // The data-object row of a key reference's certificate, or -1.
    int64_t FindCertificateForKey(uint8_t reference) const;
    bool ReadCertificateObject(uint32_t tag, const uint8_t** certificate, uint64_t* certificateLength);
    bool EncodeCertificateObject(const uint8_t* certificate, uint64_t length, const uint8_t* mscuid,
                                 uint64_t mscuidLength, CBuffer* output);
    void GetKeyTypeAndUsage(PivKeyRow& row);
    bool UpdateCardHolderGuid(PinRecord* pin);
    // Chooses the row for a new key and creates or generates it.
    CK_RV PlaceKey(const ProfileBytes* id, uint64_t flags, PinRecord* pin, CardKeyRecord* key, bool generate,
                   int64_t* chosen);
    int64_t DataObjectRowOfTag(uint32_t tag) const;

    // ---- Token initialisation (CProfilePIVInit.cpp) -------------------------------
    bool PrepareInitialObject(uint32_t tag, CBuffer* value);
    // With UpdateByUser: the PIV application selected and, when an initial
    // card-holder PIN is set, that PIN verified (its result not used); the
    // selection's result.
    CK_RV LoginCardHolderForInit();
    // An "APDU..." entry's command sent, and an entry named by a data
    // object's tag put on the card (read false: the entry's value could not
    // be read); each traces its outcome, neither fails the initialisation.
    void SendInitCommand(const char* entry, const char* text, bool read);
    void PutInitialObject(const char* entry, const char* text, bool read, CBuffer* value);

    CCardPIV* m_piv;
    std::string m_label;
    PivOptions m_options;
    bool m_enabled[PIV_DATA_OBJECTS] = {};
    PivKeyRow m_keys[PIV_KEY_ROWS];
    uint64_t m_keyCount = 0;
    std::string m_serial;
    uint32_t m_updateCounter = 0;
    bool m_counterInConfig = false;
    bool m_optionsRead = false;
    // The certificate object and its inflated form (16,384 bytes each when
    // used).
    CBuffer m_certificateBuffer;
    CBuffer m_inflateBuffer;
    // The value of the update-count data object: 00 00 and the counter.
    uint8_t m_counterValue[6] = {};
    // A data object's value: the cached bytes or the placeholder.
    CBuffer m_objectValue;
};

// The profile factory's maker for card types 24, 25 and 30.
CProfile* MakeProfilePIV(CCard* card, CCache* cache, const uint8_t* record, uint64_t recordLength,
                         uint32_t variant);
// The data-object table (33 rows) and the four standard key rows.
const PivDataObjectRow* PivDataObjectTable();
const PivKeyRow* PivStandardKeys();
// The key row of retired key-management key k (1 to 20).
PivKeyRow PivRetiredKeyRow(uint64_t k);
