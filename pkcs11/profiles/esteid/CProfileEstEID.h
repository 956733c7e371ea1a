// The EstEID card application as a token: the authentication and the
// signature certificate with their private keys, each key under its own
// PIN (PIN 1 and PIN 2, each with the card's PUK), and four data objects
// (serial number, ATR, the update value and the holder's personal data).
// The card's files are fixed (3F00 EEEE 5044 personal data, 0033 key
// information, AACE and DDCE certificates), so nothing is discovered from
// directories: the key references come from the key information file and
// the key usages from the certificates, read while the handler reads the
// certificates' values.  Built for the cards of type 28 (CCardEstEID).
//
// Trace lines begin "ProfileEstEID - ".
#pragma once

#include "foundation/util/CBuffer.h"
#include "pkcs11/cards/esteid/CCardEstEID.h"
#include "pkcs11/profiles/CProfile.h"

#include <cstdint>

#define ESTEID_NAME_FIELD 32u
#define ESTEID_KEY_SLOTS 2u

// One private key of the card, known once its certificate was read.
struct EstEidKeySlot
{
    bool filled = false;
    // CKK_RSA or CKK_EC.
    uint64_t keyType = 0;
    // Flags-word usage bits (decrypt, sign, sign recover, unwrap).
    uint64_t usage = 0;
    // The key file id of the key information file.
    uint16_t reference = 0;
    CardPath certificatePath;
    // The certificate's SubjectPublicKeyInfo.
    CBuffer publicKey;
};

class CProfileEstEID : public CProfile
{
public:
    CProfileEstEID(CCardEstEID* card, CCache* cache);
    ~CProfileEstEID() override;

    // ---- CProfile operations ---------------------------------------------------
    // The base, then the card's model and manufacturer (trailing blanks
    // removed) and the personal data records 7 and 10.
    CK_RV Initialize() override;
    // The card name, with " (" + the PIN's label + ")" when asked; blanks
    // fill the field.  CKR_BUFFER_TOO_SMALL unless the text is shorter than
    // the field.
    CK_RV GetTokenLabel(uint8_t pinType, char* out, uint64_t size, bool suffix) override;
    // Record 7 of the personal data file, blank-filled.
    CK_RV GetSerialNumberPadded(char* field, uint64_t width) override;
    uint64_t GetPinCount() override;
    // PIN 1, PIN 2 and their PUK (bit 0x40); CKR_FUNCTION_FAILED for any
    // other type.  The user PINs carry their tries left as flags.
    CK_RV GetPinInfo(uint8_t pinType, PinInfo* info) override;
    // The PIN type itself.
    CK_RV GetPinReference(uint8_t pinType, uint8_t* reference) override;
    // FF FF 02 is the update value; a certificate read fills a key slot.
    CK_RV ReadObjectData(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t mode) override;
    CK_RV LoadPrivateKeys(uint64_t* keyType, CardPath* path, ProfileBytes* id, ProfileBytes* label,
                          uint64_t* flags, uint64_t* counter, PinRecord* pin) override;
    CK_RV LoadCertificates(uint64_t* certificateType, CardPath* path, ProfileBytes* id, ProfileBytes* label,
                           uint64_t* flags, uint64_t* counter) override;
    CK_RV LoadDataObjects(uint64_t* cardId, CardPath* path, ProfileBytes* label, ProfileBytes* application,
                          ProfileBytes* objectId, uint64_t* flags, uint64_t* counter,
                          PinRecord* pin) override;
    // The card's default application, unless a challenge is still valid.
    CK_RV SelectApplication(CardPath* path) override;
    // Every path, unless a PIN was verified on the PIN pad.
    bool IsRelativePath(const CardPath* path) override;

    // ---- The profile's own operations -----------------------------------------
    // Records 7 (serial number and cache id) and 10 (update value) of the
    // personal data file, once; a failure leaves them empty.
    virtual void LoadEstEIDInformation();
    // The key file id of the signature or the authentication key from the
    // key information file; false when none is found.
    virtual bool GetEstEIDKeyReference(bool signature, uint16_t* reference);

    // ---- Data -----------------------------------------------------------------
    char cardName[ESTEID_NAME_FIELD + 1] = {};
    char manufacturerName[ESTEID_NAME_FIELD + 1] = {};
    CBuffer updateValue;
    EstEidKeySlot keySlots[ESTEID_KEY_SLOTS];

private:
    // Fills a free key slot from a certificate just read from its file.
    void FillKeySlot(const CardPath& path, const uint8_t* certificate, uint64_t length);

    CCardEstEID* m_card;
    // The value of "Card User Info" until it is read from the card.
    uint8_t m_userInfoPlaceholder[512];
};

// A new profile for a card of type 28, with the card's version; null for
// any other card.
CProfile* CreateProfileEstEID(CCard* card, CCache* cache);
// The factory's maker.
CProfile* MakeProfileEstEID(CCard* card, CCache* cache, const uint8_t* record, uint64_t recordLength,
                            uint32_t variant);
