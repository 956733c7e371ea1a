// The SND card, an Oberthur CosmopolIC (card type 16): an older RSA card
// whose keys and files lie in a fixed layout below its PKCS#15
// application.  Files by SELECT (size from 80 02 of the answer), READ and
// UPDATE BINARY in pieces of whole words; PIN status by an empty VERIFY;
// PIN 2 only after PIN 1, which the driver remembers after its
// verification or takes from the single-sign-on PIN cache; PIN change
// (80 24) and unblock (80 22); raw RSA by 80 DA (a 256-byte block in two
// commands of 255 and 1 bytes) with the result left to GET RESPONSE.
//
// The card's own key directory (file 4401 of 164 bytes) is not PKCS#15:
// ReadFile hands out a PKCS#15 private-key directory in its place, with
// the card's two key identifiers copied in.
//
// The remembered PIN 1 is held in a PinRecord (wiped when released); it is
// dropped when a verification of PIN 1 fails and never traced.  Every
// answer is read through CCardTlvReader; PIN data go with sensitiveCommand
// set.  Trace lines begin "CardSND - ".
#pragma once

#include "pkcs11/cards/CCard.h"
#include "pkcs11/cards/CardFactory.h"

#include <cstdint>
#include <memory>

// The size of the card's own key directory and of the PKCS#15 directory
// that replaces it; where the key identifiers lie in each.
#define SND_KEY_DIRECTORY_SIZE 164u
#define SND_PRKDF_SIZE 159u
#define SND_KEY_ID_SIZE 20u

class CCardSND : public CCard
{
public:
    CCardSND(CReader* reader, const uint8_t* atr, uint64_t atrLength);
    ~CCardSND() override;

    // CKM_RSA_X_509 alone, 1024 to 2048 bits.
    CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info) override;
    // The common SELECT by AID of the card base.
    CK_RV SelectAID(const uint8_t* aid, uint64_t length, CardSpan* response) override;
    // SELECT: 3F00 + path with P1 08 (without 3F00), 3F00 alone with P1 00
    // and no data, another 2-byte id with P1 00 after the application is
    // selected again, any other path with P1 08.
    CK_RV SelectFile(CardPath* path, CardSpan* response, CardSpan* fci) override;
    // The cached tries unless askCard; else an empty VERIFY: 63Cx gives x,
    // any other answer 3.
    uint64_t GetPinStatus(const PinRecord* pin, bool askCard) override;
    CK_RV VerifyPin(PinRecord* pin) override;
    CK_RV ChangePin(PinRecord* oldPin, PinRecord* newPin) override;
    CK_RV UnlockPin(PinRecord* unblock, PinRecord* newPin) override;
    CK_RV ReadFile(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t tlvCount) override;
    // No public-key reading: CKR_FUNCTION_FAILED.
    CK_RV ReadPublicKey(CardPath* keyPath, CardKeyRecord* key) override;
    CK_RV WriteFile(CardPath* path, const CardSpan* data, PinRecord* pin) override;
    // Raw RSA of the selected key file for every mechanism.
    CK_RV Decrypt(CK_MECHANISM_TYPE mechanism, uint64_t word, CardPath* key, PinRecord* pin,
                  const CardSpan* input, CardSpan* output) override;
    CK_RV Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
               CardSpan* output) override;
    CK_RV CheckStatusWord(uint16_t statusWord) override;

    // UPDATE BINARY of the selected file from the offset in write-chunk
    // pieces; CKR_DEVICE_MEMORY when the data runs past the file size.
    virtual CK_RV UpdateBinary(uint64_t offset, const uint8_t* data, uint64_t length);

    // The PKCS#15 private-key directory in place of the card's key
    // directory of 164 bytes (data holds it; room at least 159): true
    // when replaced, data then 159 bytes long.
    static bool ReplaceKeyDirectory(uint8_t* data, uint64_t* length);

    // True while a PIN 1 is remembered.
    bool HasRememberedPin() const { return rememberedPin.pinType != CARD_PIN_NONE; }

    // What the last SELECT answered.
    uint64_t fileSize = 0;
    uint8_t readChunk = 252;
    uint8_t writeChunk = 192;

private:
    // A PIN command of the joined values, sent as hidden data and wiped.
    CK_RV PinCommand(uint8_t cla, uint8_t ins, uint8_t p2, const PinRecord* first, const PinRecord* second,
                     uint16_t* sw);
    // PIN 1 from the single-sign-on PIN cache, by the card's serial number.
    void LoadCachedPin();
    void ForgetPin();

    // The remembered PIN 1 (type 0 while none is).
    PinRecord rememberedPin;
};

// The family's ATR masks (one row).
extern const CardAtrEntry kSndAtrs[];

std::unique_ptr<CCard> CreateCardSND(CReader* reader, const uint8_t* atr, uint64_t atrLength);
