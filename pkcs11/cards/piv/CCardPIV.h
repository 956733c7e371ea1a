// The driver of cards with a PIV card application (SELECT by AID, GET DATA
// and PUT DATA of the data objects, VERIFY, CHANGE REFERENCE DATA, RESET
// RETRY COUNTER, the card management key's challenge-response, GENERATE
// ASYMMETRIC KEY PAIR and GENERAL AUTHENTICATE), and two vendor tokens that
// add commands around the application: YubiKey (CCardYubiKey) and Feitian
// ePass FIDO (CCardFeitian).
//
// PIN records by type: 0x80 is the card management key, a type with bit
// 0x40 the PUK (checked by CHANGE REFERENCE DATA with the same old and new
// value), any other type a PIN checked with VERIFY.  The record's reference
// byte is P2 of the commands.
//
// Trace lines begin "CardPIV - ", "CardYubiKey - " or "CardFeitian - ".
#pragma once

#include "pkcs11/cards/CCard.h"

#include <cstdint>
#include <memory>

// The PIV algorithm identifiers the driver uses.
#define PIV_ALG_RSA1024 0x06u
#define PIV_ALG_RSA2048 0x07u
#define PIV_ALG_P256 0x11u
#define PIV_ALG_P384 0x14u

// The work buffers: a GENERAL AUTHENTICATE template or its answer, and the
// answer of a key generation.  Nothing longer is accepted.
#define PIV_AUTH_BUFFER 268u
#define PIV_GENERATE_BUFFER 272u

class CCardPIV : public CCard
{
public:
    CCardPIV(CReader* reader, const uint8_t* atr, uint64_t atrLength);
    ~CCardPIV() override;

    // ---- CCard operations ----------------------------------------------------
    CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info) override;
    // 20 upper-case hex digits from the CPLC of the card manager.
    CK_RV GetSerialNumber(char* text, uint64_t* length) override;
    CK_RV SelectAID(const uint8_t* aid, uint64_t length, CardSpan* response) override;
    CK_RV VerifyPin(PinRecord* pin) override;
    CK_RV ChangePin(PinRecord* oldPin, PinRecord* newPin) override;
    CK_RV UnlockPin(PinRecord* unblock, PinRecord* newPin) override;
    CK_RV CreateKey(CardKeyRecord* key, const CardAccessList* access, PinRecord* pin,
                    CardPath* keyPath) override;
    // GET DATA of the tag in path->reference.
    CK_RV ReadFile(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t tlvCount) override;
    CK_RV ReadPublicKey(CardPath* keyPath, CardKeyRecord* key) override;
    // PUT DATA of the tag in path->reference.
    CK_RV WriteFile(CardPath* path, const CardSpan* data, PinRecord* pin) override;
    CK_RV Decrypt(CK_MECHANISM_TYPE mechanism, uint64_t word, CardPath* key, PinRecord* pin,
                  const CardSpan* input, CardSpan* output) override;
    CK_RV Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
               CardSpan* output) override;
    // The parameters are the peer's X || Y.
    CK_RV DeriveKey(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* parameters,
                    CardSpan* output) override;
    CK_RV CheckStatusWord(uint16_t statusWord) override;

    // ---- The driver's own operations -------------------------------------------
    // SELECT by AID; with a response buffer the answer is copied, cut to the
    // capacity in *responseLength, which returns the bytes copied.
    virtual CK_RV SelectApplication(const uint8_t* aid, uint64_t length, uint8_t* response,
                                    uint64_t* responseLength);
    // The whole data object of a 24-bit tag (0x7E: the one-byte tag of the
    // Discovery Object) as the card stores it.
    virtual CK_RV GetData(uint32_t tag, CardSpan* output);
    virtual CK_RV PutData(uint32_t tag, const CardSpan* value);
    // By key type: RSA or EC; CKR_FUNCTION_FAILED for another.
    virtual CK_RV GenerateKeyPair(CardKeyRecord* key);
    virtual CK_RV GenerateRsaKeyPair(CardKeyRecord* key);
    virtual CK_RV GenerateEcKeyPair(CardKeyRecord* key);
    virtual CK_RV ImportKey(CardKeyRecord* key);
    // Not supported here.
    virtual CK_RV ImportRsaKey(CardKeyRecord* key);
    virtual CK_RV ImportEcKey(CardKeyRecord* key);
    // Replaces the slot's key by a fresh RSA-2048 key.
    virtual CK_RV RegenerateKey(CardPath* keyPath, PinRecord* pin);
    virtual bool IsObjectWritable(uint32_t tag);
    virtual bool IsFipsMode(bool setModel);
    // The algorithm id of a key size in bytes; 0 for a size without one.
    virtual uint8_t GetAlgorithmId(uint64_t keyBytes);
    virtual bool IsRsaAlgorithm(uint8_t algorithm);
    virtual bool IsEcAlgorithm(uint8_t algorithm);
    // A private-key operation: data tag 0x81 (challenge) or 0x85 (the peer
    // point of ECDH).
    virtual CK_RV GeneralAuthenticate(uint8_t dataTag, uint8_t algorithm, uint8_t keyReference,
                                      PinRecord* pin, const CardSpan* input, CardSpan* output);
    // The public key template 7F 49 of a generation answer.
    virtual CK_RV ParseRsaPublicKey(const uint8_t* response, uint64_t length, CardKeyRecord* key);
    virtual CK_RV ParseEcPublicKey(const uint8_t* response, uint64_t length, CardKeyRecord* key);
    // Not supported here.
    virtual CK_RV SetManagementKey(PinRecord* oldKey, PinRecord* newKey);
    // Presents a dummy value until the card blocks the PIN (or the PUK);
    // the last verification's result.
    virtual CK_RV BlockPin(uint8_t pinType, uint8_t pinReference);
    // Keeps the public part of the last key generated or imported.
    virtual void StoreGeneratedKey(const CardKeyRecord* key);

    // Set by the constructor and never cleared: the EC mechanisms are offered.
    bool ellipticCurves = true;

protected:
    // Sends one command and maps its status word; then fetches what a 61xx
    // announces with GET RESPONSE into the rest of the buffer.  *length is
    // the capacity on entry and the bytes received on return; firstRoom the
    // answer room of the first command (0: none).  A block that does not fit
    // ends with overflow.
    CK_RV Exchange(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, uint64_t dataLength,
                   uint8_t* buffer, uint64_t* length, uint64_t firstRoom, CK_RV overflow, const char* failure,
                   const char* responseFailure);
    // Sends data in pieces of at most 255 bytes (CLA | 0x10 for every piece
    // but the last); the last piece answers into the buffer as Exchange.
    CK_RV SendChained(uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, uint64_t dataLength,
                      uint8_t* buffer, uint64_t* length, uint64_t firstRoom, CK_RV overflow,
                      const char* failure, const char* responseFailure);
    // Records the tries left that a PIN command's status word tells.
    void RecordTries(const PinRecord* pin, CK_RV rv);
    // The management-key challenge-response.
    CK_RV AuthenticateManagementKey(PinRecord* key);

    CardKeyRecord* generatedKey = nullptr;

private:
    // The steps of GeneralAuthenticate.  The dynamic authentication template
    // 7C { 82 00, tag input } in the work buffer (PIV_AUTH_BUFFER bytes);
    // CKR_DATA_LEN_RANGE for an input it cannot hold.
    CK_RV BuildAuthenticationTemplate(uint8_t dataTag, const CardSpan* input, uint8_t* work,
                                      uint64_t* length);
    // Removes the 7C and 82 headers of the card's answer, each checked
    // against the length; false when the answer is not of that form.
    static bool StripAuthenticationResponse(uint8_t* answer, uint64_t* length);
};

// YubiKey: version by GET VERSION, serial by GET SERIAL (firmware 5) or the
// reader's serial attribute, the FIPS query of the management application,
// SET MANAGEMENT KEY, key import and the PIV reset.
class CCardYubiKey : public CCardPIV
{
public:
    CCardYubiKey(CReader* reader, const uint8_t* atr, uint64_t atrLength);

    CK_RV GetSerialNumber(char* text, uint64_t* length) override;
    // Blocks PIN and PUK, resets the application and sets the key given
    // (24 bytes) in place of the factory key.
    CK_RV InitializeCard(PinRecord* soPin) override;
    // The first call reads the version.
    CK_RV GetData(uint32_t tag, CardSpan* output) override;
    CK_RV ImportRsaKey(CardKeyRecord* key) override;
    CK_RV ImportEcKey(CardKeyRecord* key) override;
    bool IsFipsMode(bool setModel) override;
    CK_RV SetManagementKey(PinRecord* oldKey, PinRecord* newKey) override;
    virtual CK_RV ReadVersion();

    bool versionRead = false;
};

// Feitian ePass FIDO: version and serial by vendor commands, the serial
// also from the CPLC, its own management-key change and reset.
class CCardFeitian : public CCardPIV
{
public:
    CCardFeitian(CReader* reader, const uint8_t* atr, uint64_t atrLength);

    CK_RV GetSerialNumber(char* text, uint64_t* length) override;
    CK_RV InitializeCard(PinRecord* soPin) override;
    CK_RV GetData(uint32_t tag, CardSpan* output) override;
    CK_RV SetManagementKey(PinRecord* oldKey, PinRecord* newKey) override;
    virtual CK_RV ReadVersion();

    bool versionRead = false;
};

// The factory key of a vendor's token, 24 bytes: [SmartCard PIV]
// YubiKeyFactoryKey or FeitianFactoryKey for this card (16 hex digits
// repeated three times, or 48), else the vendor's default.
bool PivFactoryManagementKey(CCard* card, bool yubiKey, uint8_t key[24]);

// The ATR tables of the PIV and Feitian families (each ended by a row whose
// masks are null).
extern const CardAtrEntry kPivAtrs[];
extern const CardAtrEntry kFeitianAtrs[];

// The card factory's constructors of the three drivers.
std::unique_ptr<CCard> CreateCardPIV(CReader* reader, const uint8_t* atr, uint64_t length);
std::unique_ptr<CCard> CreateCardYubiKey(CReader* reader, const uint8_t* atr, uint64_t length);
std::unique_ptr<CCard> CreateCardFeitian(CReader* reader, const uint8_t* atr, uint64_t length);
