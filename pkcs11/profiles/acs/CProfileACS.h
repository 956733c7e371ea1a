// The ACS card application as a token: a PKI applet whose card information
// (token label, version, PIN state), certificates and private keys are
// described by a small binary directory of its own, read once and never
// written.  Built for the cards whose driver is a CCardACS (card type 27).
//
// Card layout (numbers little-endian; paths relative to the application):
// - the card information file 00 20: a 42-byte header (byte 4 the data's
//   major version, 5 the usage policy, 6 the PIN state, 8-9 the label's
//   length, 21/23/25/27 the bit lengths of four fields that follow the
//   header), the four fields, then the token label;
// - the info objects 00 30 (public) and 00 31 (private, read after the
//   user PIN): byte 2 the first certificate descriptor, byte 4 the first
//   private-key descriptor, byte 10 the count n of the object table at 15
//   (6 bytes an entry: bytes 2-3 the object's offset minus 13, 4-5 its
//   length).  Descriptors are objects of at most 32 bytes that chain by
//   their first byte and name further objects (value, label, id; for keys
//   modulus and public exponent) by their index in the table.
//
// Every byte of the card's answers is read through CCardTlvReader; a
// descriptor chain ends at the first index it meets again, so a cyclic
// chain cannot loop, and the tables keep at most 16 entries each.
//
// Trace lines begin "ProfileACS - " (the PIN policy "CardACS - ").
#pragma once

#include "foundation/util/CBuffer.h"
#include "pkcs11/cards/acs/CCardACS.h"
#include "pkcs11/profiles/CProfile.h"

#include <cstdint>

#define ACS_TABLE_ENTRIES 16u
#define ACS_CARD_INFO_HEADER 42u
#define ACS_LABEL_MAX 32u
#define ACS_PIN_POLICY 32u
#define ACS_INFO_ROOM 0x4000u
#define ACS_DESCRIPTOR_MAX 32u

// One certificate or private key of the info objects; free while its value
// is empty.
struct AcsEntry
{
    CBuffer label;
    CBuffer id;
    CBuffer value;
    // Private keys: the descriptor's usage bits, PIN usage, size class and
    // key number.
    uint64_t usage = 0;
    uint8_t pinUsage = 0;
    uint8_t sizeClass = 0;
    uint8_t keyNumber = 0;

    void Clear();
};

// The work buffers of one info object's walk.
struct AcsWork
{
    CBuffer info;
    uint64_t infoLength = 0;
    CBuffer value;
    uint64_t valueLength = 0;
    CBuffer label;
    uint64_t labelLength = 0;
    CBuffer id;
    uint64_t idLength = 0;
    uint8_t next = 0;
};

class CProfileACS : public CProfile
{
public:
    CProfileACS(CCardACS* card, CCache* cache);
    ~CProfileACS() override;

    // ---- CProfile operations --------------------------------------------------
    CK_RV Initialize() override;
    CK_RV GetTokenLabel(uint8_t pinType, char* out, uint64_t size, bool suffix) override;
    CK_RV GetSerialNumber(char* text, uint64_t* length) override;
    CK_RV GetPinInfo(uint8_t pinType, PinInfo* info) override;
    CK_RV VerifyPin(PinRecord* pin, bool select) override;
    CK_RV LoadPrivateKeys(uint64_t* keyType, CardPath* path, ProfileBytes* id, ProfileBytes* label,
                          uint64_t* flags, uint64_t* counter, PinRecord* pin) override;
    CK_RV LoadPublicKeys(uint64_t* keyType, CardPath* path, ProfileBytes* id, ProfileBytes* label,
                         uint64_t* flags, uint64_t* counter) override;
    CK_RV LoadCertificates(uint64_t* certificateType, CardPath* path, ProfileBytes* id, ProfileBytes* label,
                           uint64_t* flags, uint64_t* counter) override;
    CK_RV LoadDataObjects(uint64_t* cardId, CardPath* path, ProfileBytes* label, ProfileBytes* application,
                          ProfileBytes* objectId, uint64_t* flags, uint64_t* counter,
                          PinRecord* pin) override;

    // ---- The layout's own operations ----------------------------------------
    // Selects the application, asks the applet version and reads the card
    // information file.
    virtual CK_RV LoadCardInfo();
    // Header, token label and version of the card information.
    virtual CK_RV ParseCardInfo(const uint8_t* bytes, uint64_t length);
    // Each reads its info object once (a failure is traced, not retried);
    // the private one reads the public one first.
    virtual void LoadPublicInfo();
    virtual void LoadPrivateInfo();
    // Reads one info object's header, object table and chains into the
    // tables.
    virtual CK_RV ReadInfoObject(const uint8_t fileId[2]);
    // One descriptor of a chain into the work buffers (value, label, id and
    // for keys the fields of *key); false at index 0 or for a descriptor
    // that cannot be read.
    virtual bool ReadCertificateEntry(AcsWork& work, uint8_t index);
    virtual bool ReadPrivateKeyEntry(AcsWork& work, uint8_t index, AcsEntry* key);
    // The object of the index into buffer (*length: room in, length out);
    // false for index 0, an index past the table, an object longer than the
    // room or a failed read.
    virtual bool ReadObject(const AcsWork& work, uint8_t index, uint8_t* buffer, uint64_t* length);
    virtual bool AddCertificate(const AcsWork& work);
    virtual bool AddPrivateKey(const AcsWork& work, const AcsEntry& key);
    // length bytes of the file from the offset: with a file id the file is
    // selected first, else the selected file is read.  Fewer bytes than
    // asked are a failure.
    virtual CK_RV ReadCardData(const uint8_t* fileId, uint64_t offset, uint8_t* buffer, uint64_t length);
    // The certificate value by its compression byte: 0 kept, 2 inflated,
    // others (and a failed inflation) emptied; true when a value is left.
    virtual bool Uncompress(uint8_t type, uint8_t* value, uint64_t* length, uint64_t capacity);

    // ---- Data ------------------------------------------------------------------
    uint8_t cardInfoHeader[ACS_CARD_INFO_HEADER] = {};
    char tokenLabel[ACS_LABEL_MAX + 1] = {};
    uint8_t pinPolicy[ACS_PIN_POLICY] = {};
    bool publicInfoRead = false;
    bool privateInfoRead = false;
    AcsEntry certificates[ACS_TABLE_ENTRIES];
    AcsEntry privateKeys[ACS_TABLE_ENTRIES];
    CCardACS* acs;

private:
    // Walks one chain of descriptors (certificates or keys) from the index.
    void WalkCertificates(AcsWork& work, uint8_t first);
    void WalkPrivateKeys(AcsWork& work, uint8_t first);
    CBuffer m_serial;
};

// The maker of the profile factory's type row: a CProfileACS for a card of
// type 27 driven by a CCardACS, else null.
CProfile* MakeProfileACS(CCard* card, CCache* cache, const uint8_t* record, uint64_t recordLength,
                         uint32_t variant);
