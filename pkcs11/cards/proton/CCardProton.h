// The Proton / Prisma EP card (card type 19): an older RSA-1024 card with
// its keys and files in a fixed layout.  Files by SELECT (the application
// selected again after 6D00), READ and UPDATE BINARY in pieces of the
// reader's transfer size, PIN 1 as an 8-byte block (0x20 plus the digit
// count, then the value), and raw RSA by the proprietary command 54 with
// the result left to GET RESPONSE.  Signing pads to PKCS#1 type 1 in
// software and decryption takes type 2 off; PIN change and unblock are
// not offered (CKR_FUNCTION_NOT_SUPPORTED).
//
// The key reference is the last byte of the key's path.  Every answer is
// read through CCardTlvReader; PIN blocks go with sensitiveCommand set and
// are wiped afterwards.  Trace lines begin "CardProton - ".
#pragma once

#include "pkcs11/cards/CCard.h"
#include "pkcs11/cards/CardFactory.h"

#include <cstdint>
#include <memory>

class CCardProton : public CCard
{
public:
    CCardProton(CReader* reader, const uint8_t* atr, uint64_t atrLength);
    ~CCardProton() override;

    // CKM_RSA_X_509 alone, 1024 bits.
    CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info) override;
    // SELECT by AID in class 00 of the given or remembered AID; nothing
    // sent (0) when none is remembered.
    CK_RV SelectAID(const uint8_t* aid, uint64_t length, CardSpan* response) override;
    // SELECT in the card's class: 3F00 + path with P1 08 (without 3F00),
    // 3F00 alone with P1 00 and no data, another 2-byte id with P1 00
    // after the application is selected again, any other path with P1 08.
    // 6D00 selects the application again and repeats once; the file size
    // from bytes 4-5 of an answer of more than 5 bytes.
    CK_RV SelectFile(CardPath* path, CardSpan* response, CardSpan* fci) override;
    // Types 0 and 0x80 send nothing.  On a PIN pad the pad collects the
    // value (mode 0x81, 4 to 14 digits); else the block 0x20 + digits and
    // the first seven value bytes.
    CK_RV VerifyPin(PinRecord* pin) override;
    CK_RV ChangePin(PinRecord* oldPin, PinRecord* newPin) override;
    CK_RV UnlockPin(PinRecord* unblock, PinRecord* newPin) override;
    CK_RV ReadFile(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t tlvCount) override;
    CK_RV WriteFile(CardPath* path, const CardSpan* data, PinRecord* pin) override;
    // Raw RSA of the input; CKM_RSA_PKCS takes the type-2 padding off.
    CK_RV Decrypt(CK_MECHANISM_TYPE mechanism, uint64_t word, CardPath* key, PinRecord* pin,
                  const CardSpan* input, CardSpan* output) override;
    // CKM_RSA_PKCS pads the input to a 128-byte type-1 block first; input
    // that does not fit is refused with CKR_DATA_LEN_RANGE before any
    // command.
    CK_RV Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
               CardSpan* output) override;
    // The last byte of the key's path (the reference field for an empty
    // path).
    uint8_t GetKeyReference(const CardPath* key) override;
    CK_RV CheckStatusWord(uint16_t statusWord) override;

    // UPDATE BINARY of the selected file from the offset in write-chunk
    // pieces; CKR_DEVICE_MEMORY when the data runs past the file size.
    virtual CK_RV UpdateBinary(uint64_t offset, const uint8_t* data, uint64_t length);

    // The digit count of a PIN value: twice its length less the trailing
    // 0xF nibbles (low nibble, then high nibble of each byte from the end).
    static uint8_t DigitCount(const uint8_t* value, uint64_t length);

    // What the last SELECT answered.
    uint64_t fileSize = 0;
    uint8_t readChunk = 255;
    uint8_t writeChunk = 192;

private:
    // The proprietary RSA command 54 of the key's reference; *sw its word.
    CK_RV Compute(const CardPath* key, const uint8_t* data, uint64_t length, uint16_t* sw);
};

// The family's ATR masks (one row).
extern const CardAtrEntry kProtonAtrs[];

std::unique_ptr<CCard> CreateCardProton(CReader* reader, const uint8_t* atr, uint64_t atrLength);
