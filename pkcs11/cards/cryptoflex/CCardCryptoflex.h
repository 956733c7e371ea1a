// The Cryptoflex card family: files addressed by 2-byte ids below a root
// path, one user PIN (CHV 1) and a raw RSA private-key operation on
// little-endian data.  Every command takes class C0 and waits at most
// 500 ms; the status words are those of the ACS family, whose PIN commands
// and answer fetching the driver shares.  Reads and writes go in pieces of
// the reader's transfer size (reads at most 255 bytes, writes at most 192).
//
// Trace lines begin "CardCryptoflex - ".
#pragma once

#include "pkcs11/cards/CardFactory.h"
#include "pkcs11/cards/acs/CCardACS.h"

#include <cstdint>
#include <memory>

class CCardCryptoflex : public CCardACS
{
public:
    // Type 8, class C0, "Axalto" "Cryptoflex" 1.0.
    explicit CCardCryptoflex(CReader* reader);

    // ---- CCard operations ------------------------------------------------------
    // CKM_RSA_X_509 alone, 1024 bits (the caller formats the block).
    CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info) override;
    // The card has no applications to select by name: CKR_FUNCTION_FAILED.
    CK_RV SelectAID(const uint8_t* aid, uint64_t length, CardSpan* response) override;
    // Each 2-byte id of the path in turn (a single id below the root path);
    // fileSize from the file information (TakeFileSize).
    CK_RV SelectFile(CardPath* path, CardSpan* response, CardSpan* fci) override;
    // CHV 1; the security officer's PIN is not the card's.
    CK_RV VerifyPin(PinRecord* pin) override;
    CK_RV ChangePin(PinRecord* oldPin, PinRecord* newPin) override;
    CK_RV UnlockPin(PinRecord* unblock, PinRecord* newPin) override;
    // From the path's offset (its reference field), at most the file size
    // and the output's capacity; a TLV count ends it after that many
    // objects.
    CK_RV ReadFile(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t tlvCount) override;
    CK_RV ReadPublicKey(CardPath* keyPath, CardKeyRecord* key) override;
    CK_RV WriteFile(CardPath* path, const CardSpan* data, PinRecord* pin) override;
    // The raw RSA private-key operation of the selected key file's key on
    // the block (big-endian in and out; the card takes it reversed).
    CK_RV Decrypt(CK_MECHANISM_TYPE mechanism, uint64_t word, CardPath* key, PinRecord* pin,
                  const CardSpan* input, CardSpan* output) override;
    CK_RV Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
               CardSpan* output) override;

    // ---- The family's own operations -----------------------------------------
    // SELECT of each 2-byte id of the root path (an odd last byte is left
    // out); the first failure ends it; an empty root path selects nothing.
    virtual CK_RV SelectRootPath();
    // UPDATE BINARY into the selected file; CKR_DEVICE_MEMORY before any
    // command when the data would pass its end.
    virtual CK_RV UpdateBinary(uint64_t offset, const uint8_t* data, uint64_t length);

    // Bytes a READ BINARY and an UPDATE BINARY carry at most.
    uint8_t readSize;
    uint8_t writeSize;

protected:
    // What the family's cards answer otherwise (the Bull TBC80 card sets its
    // own): the trace word, P2 of VERIFY, whether a PIN command's answer
    // goes into the PIN status cache, and the unit of a read's offset
    // (2^readShift bytes).
    const char* traceWord = "CardCryptoflex";
    uint8_t pinReference = 0x01;
    bool followPinTries = true;
    unsigned readShift = 0;

    // SELECT (class byte) A4 00 00 of one id; the answer into answer/*got.
    CK_RV SelectId(const uint8_t* id, uint8_t* answer, uint64_t* got, uint16_t* sw);
    // The length of the file information to fetch by GET RESPONSE after a
    // selection that gave no data and the status word; 0 for none.
    virtual uint64_t FileInformationLength(uint16_t sw);
    // fileSize from the file information.
    virtual void TakeFileSize(const uint8_t* answer, uint64_t length);
    // The COMPUTE RSA command(s) of the reversed block with the key file
    // selected; the answer into output (its length the room on entry), the
    // last status word into *sw.  Sent with sensitiveCommand set.
    virtual CK_RV SendRsaBlock(const CardPath* key, const uint8_t* block, uint64_t length, CardSpan* output,
                               uint16_t* sw);
};

// The family's ATR table (ended by a row whose masks are null).
extern const CardAtrEntry kCryptoflexAtrs[];

std::unique_ptr<CCard> CreateCardCryptoflex(CReader* reader, const uint8_t* atr, uint64_t atrLength);
