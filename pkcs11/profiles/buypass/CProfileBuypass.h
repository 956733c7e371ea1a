// The Buypass card application as a token.  The card keeps its keys and
// certificates in at most four numbered pockets; each holds one RSA key
// pair and at most one certificate and is guarded by one of the card's PIN
// roles (UPINO, UPINC, BID PIN, PUK, SOPIN).  The profile reads the pocket
// table (14 00) and the pockets' directory records (14 01), maps the roles
// that guard pockets to PIN types (UPINO, BID PIN and UPINC in this order
// take PIN types 1, 2 and 4), lists keys, certificates, the card's 3DES
// key and data objects, imports certificates into the pocket that holds
// their key, generates keys in free pockets and empties pockets.  Nothing is
// changed with UPINC.
//
// Pocket i: key pair 12 0i, certificate 13 0i, directory record 14 1i; the
// pocket command file 20 10 and the default (logon) pocket 20 30.  Every
// byte of the pocket files is read through CCardTlvReader.  Built for the
// cards driven by CCardBuypass (card type 17).
//
// Trace lines begin "ProfileBuypass - " (a few of the certificate and key
// paths "CardBuypass - ").
#pragma once

#include "foundation/util/CBuffer.h"
#include "pkcs11/cards/buypass/CCardBuypass.h"
#include "pkcs11/profiles/CProfile.h"

#include <cstdint>
#include <ctime>

#define BUYPASS_POCKETS 4u
#define BUYPASS_ENTRY_LENGTH 14u
#define BUYPASS_RECORD_LENGTH 29u
#define BUYPASS_PIN_PAIRS 3u
#define BUYPASS_LABEL_MAX 64u
#define BUYPASS_NO_POCKET 0xFFu
// The public data record 30 10: its size on the card, the room of its
// encoding, and the length of a valid PIN change date.
#define BUYPASS_PUBLIC_SIZE 100u
#define BUYPASS_PUBLIC_ROOM 80u
#define BUYPASS_DATE_LENGTH 15u
#define BUYPASS_REQUESTS_LENGTH (BUYPASS_POCKETS * BUYPASS_REQUEST_LENGTH)

// PIN roles of the card.
#define BUYPASS_ROLE_UPINO 1u
#define BUYPASS_ROLE_UPINC 2u
#define BUYPASS_ROLE_BID 4u
#define BUYPASS_ROLE_PUK 8u
#define BUYPASS_ROLE_SOPIN 16u

// Pocket states.
#define BUYPASS_STATE_EMPTY 0u
#define BUYPASS_STATE_KEYEMBED 1u
#define BUYPASS_STATE_LOCKED 2u
#define BUYPASS_STATE_USERQUAL 3u
#define BUYPASS_STATE_KEYAVAIL 4u
#define BUYPASS_STATE_ACTIVE 5u

// One pocket: its pocket-table entry followed by its directory record.
struct BuypassPocket
{
    uint8_t bytes[BUYPASS_ENTRY_LENGTH + BUYPASS_RECORD_LENGTH] = {};

    uint8_t State() const { return bytes[0]; }
    uint8_t AccessRole() const { return bytes[3]; }
    uint8_t* Record() { return bytes + BUYPASS_ENTRY_LENGTH; }
    const uint8_t* Record() const { return bytes + BUYPASS_ENTRY_LENGTH; }
    // The last key-usage byte of the pocket's certificate (record byte 16).
    uint8_t KeyUsage() const { return bytes[30]; }
};

// A card PIN role and the PKCS#11 PIN type it has on this card.
struct BuypassPinPair
{
    uint8_t role = 0;
    uint8_t pinType = 0;
};

// Where one element of the public data record lies: position and length
// in the bytes decoded (length 0: absent).
struct BuypassPublicRef
{
    uint64_t offset = 0;
    uint64_t length = 0;
};

// The elements of the public data record: product name, the change dates
// of PIN types 1, 2 and 4, the octet string.
struct BuypassPublicRefs
{
    BuypassPublicRef product;
    BuypassPublicRef dates[3];
    BuypassPublicRef octets;
};

class CProfileBuypass : public CProfile
{
public:
    // The EF(DIR) record that named the application (null when it was found
    // by SELECT) gives version and label.
    CProfileBuypass(CCardBuypass* card, CCache* cache, const uint8_t* record, uint64_t recordLength);

    // ---- CProfile operations --------------------------------------------------------
    // The base, the application, the pockets and the card status; an
    // application that cannot be selected leaves a profile without pockets.
    CK_RV Initialize() override;
    // The label text and, with the suffix, " (<role name>)".
    CK_RV GetTokenLabel(uint8_t pinType, char* out, uint64_t size, bool suffix) override;
    // The card's serial number, blank-filled; it is also the cache id.
    CK_RV GetSerialNumberPadded(char* field, uint64_t width) override;
    uint64_t GetPinCount() override;
    CK_RV GetPinInfo(uint8_t pinType, PinInfo* info) override;
    CK_RV GetPinReference(uint8_t pinType, uint8_t* reference) override;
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
    // Into the pocket whose key has the certificate's modulus.
    CK_RV CreateCertificate(uint64_t certificateType, const ProfileBytes* label, const ProfileBytes* id,
                            const ProfileBytes* value, uint64_t flags, PinRecord* pin,
                            CardPath* path) override;
    CK_RV DestroyPrivateKey(CardPath* path, PinRecord* pin) override;
    CK_RV DestroyPublicKey(CardPath* path, PinRecord* pin) override;
    CK_RV DestroyCertificate(CardPath* path, PinRecord* pin) override;
    // On the card, in the first empty (else key-embedded) pocket of the
    // PIN's role.
    CK_RV GenerateKeyPair(uint64_t keyType, const ProfileBytes* id, const ProfileBytes* publicLabel,
                          const ProfileBytes* privateLabel, uint64_t publicFlags, uint64_t privateFlags,
                          PinRecord* pin, CardKeyRecord* key, CardPath* publicPath,
                          CardPath* privatePath) override;
    // Empties every pocket of the PIN's role; goes on past a pocket that
    // refuses and returns the first failure.
    CK_RV ResetToken(PinRecord* pin) override;

    // ---- The layout's own operations ------------------------------------------------
    // 0x80 -> SOPIN, a PUK type -> PUK, else the role of the PIN pair of the
    // type's low four bits; 0 when none.
    uint8_t GetPinRole(uint8_t pinType) const;
    static const char* GetPinRoleName(uint8_t role);
    static const char* GetPocketStateName(uint8_t state);
    // The pocket table and directory records, through the profile's file
    // cache (flag set) or from the card; the PIN pairs rebuilt.
    CK_RV ReadPocketInfo(bool throughProfile);
    // Fills the pocket's directory record from the certificate (none:
    // zeroes it) and writes it.
    CK_RV UpdatePocketInfo(PinRecord* pin, uint8_t pocket, const ProfileBytes* certificate);
    CK_RV WritePocketDirectory(uint8_t pocket, PinRecord* pin);
    bool IsKeyOfPocket(uint8_t pocket, const ProfileBytes* certificate);
    // ---- Card status, requests and PIN change dates (CProfileBuypassStatus.cpp) ----
    // The freshness counter through the cache, else (cache validity above a
    // day) the certificates' last bytes against their cached copies; true
    // when the card was changed elsewhere (the pocket table then read
    // again from the card).
    bool CheckUpdateCounter() override;
    // Flag 0 (a PIN changed): the PIN type's change date; no counter.
    void MarkCardUpdated(PinRecord* pin, bool flag) override;
    // FF FF 02 (the freshness block) and FF FF 05 (a PIN change date);
    // other paths as the base.
    CK_RV ReadObjectData(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t mode) override;
    // FF FF 04 sets request entries, FF FF 02 removes the PIN change dates.
    CK_RV SetValue(CK_OBJECT_CLASS objectClass, CardPath* path, const ProfileBytes* value,
                   PinRecord* pin) override;
    // The card status file: card type, unlock bits, request bits and
    // freshness block, only for application version 5 and above; always
    // CKR_OK, statusRead tells whether it was read.
    CK_RV ReadStatusInfo();
    // The 36 request bytes (entry i: the card's answer for pocket i, byte
    // 0 0xFF for none); *length: room in, 36 out.
    CK_RV ReadRequestInfo(uint8_t* buffer, uint64_t* length);
    // Sends the changed entries of the pockets of the PIN's role.
    CK_RV SetRequestInfo(PinRecord* pin, const ProfileBytes* value);
    // Reads and decodes 30 10 while a PIN expiry is set; always CKR_OK.
    CK_RV ReadPublicData();
    // Encodes and writes 30 10 (100 bytes); CKR_DEVICE_ERROR when the
    // encoding does not fit.
    CK_RV WritePublicData();
    // The record's elements; true when it decodes (references into data).
    static bool DecodePublicData(const uint8_t* data, uint64_t length, BuypassPublicRefs* refs);
    // The elements (their bytes in source) as DER into out (at least
    // BUYPASS_PUBLIC_SIZE bytes), built in the work buffer; false when the
    // encoding passes BUYPASS_PUBLIC_ROOM bytes.
    static bool EncodePublicData(const uint8_t* source, const BuypassPublicRefs& refs, uint8_t* out,
                                 uint64_t* length, uint8_t work[BUYPASS_PUBLIC_ROOM]);
    // The PIN type's change date, "00000000000000Z" when none; always true.
    bool GetLastPinUpdate(uint8_t pinType, ProfileBytes* text) const;
    // Now as the PIN type's change date, the record written.
    void SetLastPinUpdate(uint8_t pinType);
    void TraceLastPinUpdate(uint8_t pinType);
    // True when the PIN expiry is set and the PIN type's date is missing or
    // older than the expiry.
    bool IsPinExpired(uint8_t pinType);
    // The clock of the PIN change dates; null restores the system's.
    typedef time_t (*Clock)();
    static void SetClock(Clock clock);
    // The PIN type of the pair whose role is the role; 0 when none.
    uint8_t PinTypeOfRole(uint8_t role) const;

    // ---- Data --------------------------------------------------------------------------
    char labelText[BUYPASS_LABEL_MAX + 1] = {};
    BuypassPocket pockets[BUYPASS_POCKETS];
    uint8_t pocketCount = 0;
    uint8_t defaultPocket = BUYPASS_NO_POCKET;
    BuypassPinPair pinPairs[BUYPASS_PIN_PAIRS];
    // The card status as last read.
    bool statusRead = false;
    uint8_t cardType = 0;
    uint8_t unlockBits = 0;
    uint8_t requestStatus = 0;
    uint8_t freshness[BUYPASS_FRESHNESS_LENGTH] = {};
    // The public data record as read or written last and its elements.
    uint8_t publicData[BUYPASS_PUBLIC_SIZE] = {};
    BuypassPublicRefs publicRefs;

private:
    // A path 12 0i or 13 0i (kind 0x12 or 0x13) of a pocket below the
    // pocket count; false for any other path.
    bool PocketOfPath(const CardPath* path, uint8_t kind, uint8_t* pocket) const;
    // One of the pocket files, through the profile or from the card (the
    // content then cached).
    CK_RV ReadPocketFile(const uint8_t fileId[2], CardSpan* output, bool throughProfile);
    // Writes the 4-byte pocket command.
    CK_RV WritePocketCommand(uint8_t command, uint8_t pocket, uint8_t role, PinRecord* pin);
    // Encodes the elements (their bytes in source), keeps the encoding as
    // the record and writes it.
    CK_RV WritePublicFrom(const uint8_t* source, const BuypassPublicRefs& refs);
    // Pocket info and card status read again after a change.
    void Reread();
    // Writes the user part of the certificate's e-mail address to 30 13.
    void WriteUserName(const ProfileBytes* certificate, PinRecord* pin);
    // One key or certificate entry of the enumerators.
    void FillPocketEntry(uint8_t pocket, uint8_t kind, CardPath* path, ProfileBytes* id, ProfileBytes* label);

    CCardBuypass* m_card;
    uint8_t m_ids[BUYPASS_POCKETS] = {0, 1, 2, 3};
    // The values data objects hold in memory until they are read.
    uint8_t m_statusValue[7] = {};
    // The stored request entries.
    uint8_t m_requestValue[BUYPASS_REQUESTS_LENGTH] = {};
    uint8_t m_userValue[30] = {};
};

// The factory's maker: a profile for a card driven by CCardBuypass, else
// null.
CProfile* MakeProfileBuypass(CCard* card, CCache* cache, const uint8_t* record, uint64_t recordLength,
                             uint32_t variant);
