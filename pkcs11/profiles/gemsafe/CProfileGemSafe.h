// The GemSAFE application of the Gemplus GPK cards and of the later cards
// that carry its layout: a token label with a few card flags (file 0003,
// on the later cards only) and two object tables in a compact format of
// their own, the public one (0004, read on first need) and the private one
// (0002, read after the first PIN verification with selection).  The
// tables hold certificates and private keys; a key is offered for the
// certificate it shares an identifier with, and one data object carries
// the card's serial number.  PINs, signing and decryption go through the
// base with the GemSAFE PIN description.
//
// The layout variant follows the card type: the GPK types 12 and 13 select
// 3F00 and then the application by its older AIDs (ten and six key slots),
// every other card selects the application by its AID and then 3F00 1600.
//
// Trace lines begin "ProfileGemSafe - ".
#pragma once

#include "foundation/util/CBuffer.h"
#include "pkcs11/profiles/CProfile.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The entry types of an object table.
#define GEMSAFE_TYPE_PUBLIC_KEY 0x01u
#define GEMSAFE_TYPE_PRIVATE_KEY 0x03u
#define GEMSAFE_TYPE_CERTIFICATE 0x05u

// The attribute bits of an entry's mask, in the order in which their values
// follow one another in the entry's value list.
enum GemSafeAttribute : uint16_t
{
    GEMSAFE_APPLICATION = 0x001,
    GEMSAFE_ID = 0x004,
    GEMSAFE_ISSUER = 0x008,
    GEMSAFE_LABEL = 0x010,
    GEMSAFE_TOKEN_SERIAL = 0x020,
    GEMSAFE_SUBJECT = 0x080,
    GEMSAFE_VALUE = 0x100,
    GEMSAFE_PARAM = 0x200,
    GEMSAFE_KEY_NUMBER = 0x400,
    GEMSAFE_KEYSET = 0x800,
};
// Use bits of the mask: 0x8000 the object may be changed, 0x1000 signs,
// 0x2000 signs and deciphers.
#define GEMSAFE_MASK_MODIFIABLE 0x8000u
#define GEMSAFE_MASK_SIGN 0x1000u
#define GEMSAFE_MASK_DECIPHER 0x2000u

// One object of a table: its directory entry and its values, each stored
// as a 2-byte big-endian length and the bytes.
struct GemSafeObject
{
    uint8_t type = 0;
    uint16_t mask = 0;
    uint8_t keySet = 0;
    uint8_t keyNumber = 0;
    std::vector<uint8_t> values;
    // The identifier computed for an object without ID value (empty: none).
    std::vector<uint8_t> digestId;
};

// The values of one object, by attribute (length 0: absent).
struct GemSafeAttributes
{
    ProfileBytes application, id, issuer, label, tokenSerial, subject, value, param, keyNumber, keySet;
};

// Walks an object table (directory from byte 2 when skipHeader, else from
// byte 0; at most capacity objects) into its objects.  Nothing past length
// is read; a damaged table gives the objects read up to the damage.
std::vector<GemSafeObject> GemSafeParseTable(const uint8_t* data, uint64_t length, bool skipHeader,
                                             size_t capacity);
// The values of an object in attribute-bit order; false unless every value
// of the mask is complete (PARAM, KEY_NUMBER and KEYSET one byte each).
bool GemSafeReadObject(const GemSafeObject& object, GemSafeAttributes* out);

// What the card information file says.
struct GemSafeCardInfo
{
    bool present = false;
    char label[33] = {};
    bool mustChange = false;
    bool key3Private = false;
    bool pinChangeAllowed = false;
    // The first byte 1, 2 or 3 after the label; 0 when none.
    uint8_t pinFormat = 0;
};
GemSafeCardInfo GemSafeParseCardInfo(const uint8_t* data, uint64_t length);

class CProfileGemSafe : public CProfile
{
public:
    // The variant, the AID and the table capacity from the card's type.
    CProfileGemSafe(CCard* card, CCache* cache);
    ~CProfileGemSafe() override;

    CK_RV Initialize() override;
    // The card's mechanisms without OAEP: decryption goes through the
    // base's forwarding, which hands the card no mechanism parameter, so an
    // OAEP decryption could not name its hash (nor refuse a label) and
    // would fail after C_DecryptInit took it.
    CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info) override;
    CK_RV GetTokenLabel(uint8_t pinType, char* out, uint64_t size, bool suffix) override;
    CK_RV GetSerialNumberPadded(char* field, uint64_t width) override;
    CK_RV GetPinInfo(uint8_t pinType, PinInfo* info) override;
    CK_RV GetPinReference(uint8_t pinType, uint8_t* reference) override;
    CK_RV VerifyPin(PinRecord* pin, bool select) override;
    CK_RV LoadPrivateKeys(uint64_t* keyType, CardPath* path, ProfileBytes* id, ProfileBytes* label,
                          uint64_t* flags, uint64_t* counter, PinRecord* pin) override;
    CK_RV LoadCertificates(uint64_t* certificateType, CardPath* path, ProfileBytes* id, ProfileBytes* label,
                           uint64_t* flags, uint64_t* counter) override;
    CK_RV LoadDataObjects(uint64_t* cardId, CardPath* path, ProfileBytes* label, ProfileBytes* application,
                          ProfileBytes* objectId, uint64_t* flags, uint64_t* counter,
                          PinRecord* pin) override;

    // The commands of the variant; the AID becomes the application id.
    virtual CK_RV SelectGemSafeBase();
    // Once per profile: the card information (variant 2) and the public
    // table; a failed selection leaves both empty for good.
    virtual CK_RV LoadGemSafePublicObjects();

    uint32_t variant = 2;
    uint32_t subVariant = 0;
    uint8_t pinFormat = 2;
    size_t capacity = 24;
    GemSafeCardInfo cardInfo;
    std::vector<GemSafeObject> publicTable;
    std::vector<GemSafeObject> privateTable;
    bool publicLoaded = false;
    bool privateLoaded = false;

private:
    // A whole file of the application (at most 32000 bytes); empty when it
    // cannot be read.
    std::vector<uint8_t> ReadGemSafeFile(uint16_t fid);
    // Identifiers for the objects without ID value of a table.
    void ComputeIdentifiers(std::vector<GemSafeObject>* table);
    // The identifier of an object: its ID value, else the computed one.
    ProfileBytes IdentifierOf(const GemSafeObject& object, const GemSafeAttributes& values) const;

    // The result of the first loading of the public objects.
    CK_RV m_publicResult = CKR_OK;
    // The serial number of the data object.
    uint8_t m_serial[CARD_PATH_INLINE] = {};
};

// A new profile for the card (the variant from its type); null when memory
// runs out.
CProfile* CreateProfileGemSafe(CCard* card, CCache* cache);
// The factory's maker.
CProfile* MakeProfileGemSafe(CCard* card, CCache* cache, const uint8_t* record, uint64_t recordLength,
                             uint32_t variant);
