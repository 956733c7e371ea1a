// The Buypass "BeID" cards: RSA key pairs in files of the card application
// (raw RSA decryption and signature, on-card generation by key size), a
// 3DES encryption with a key of the card, the PINs of the card's roles
// (the BID PIN through the card's second application, unblocking also by
// the answer to a card challenge), transparent and record files, and the
// card status and request files that the Buypass profile reads to see
// changes.  No configuration, no secure messaging.
//
// The card's own and security commands go in class A0, the selection of the
// MF and of applications, GET RESPONSE and READ RECORD in class 00.  Every
// answer the driver takes apart is read through CCardTlvReader; the PIN
// blocks go with sensitiveCommand set and are wiped after sending.
//
// Trace lines begin "CardBuypass - ".
#pragma once

#include "pkcs11/cards/CCard.h"

#include <cstdint>
#include <memory>

// Length of the serial number text and of the model text.
#define BUYPASS_SERIAL_TEXT 16u
#define BUYPASS_MODEL_TEXT 16u
// The request answers (padded to this length) and the freshness counters
// of the card status file.
#define BUYPASS_REQUEST_LENGTH 9u
#define BUYPASS_FRESHNESS_LENGTH 6u

// The class of SELECT of the MF and of applications, GET RESPONSE and READ
// RECORD, and the class of the card's own and security commands.
inline constexpr uint8_t kBuypassIsoClass = 0x00;
inline constexpr uint8_t kBuypassOwnClass = 0xA0;

class CCardBuypass : public CCard
{
public:
    explicit CCardBuypass(CReader* reader);

    // ---- CCard operations ------------------------------------------------------
    // CKM_RSA_X_509, and CKM_DES3_CBC_PAD once the card status gave the card
    // type; a list of fewer than 2 entries gets the count 2.
    CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
    // CKM_RSA_X_509 alone (1024 to 2048 bits); the 3DES mechanism has no
    // information (CKR_MECHANISM_INVALID) although it is listed.
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info) override;
    // The last 8 of the 24 bytes of the card's serial command: as text when
    // all are letters or digits, else as 16 hex digits.  Read once.
    CK_RV GetSerialNumber(char* text, uint64_t* length) override;
    CK_RV SelectAID(const uint8_t* aid, uint64_t length, CardSpan* response) override;
    // 3F00; 3F00 2F00 (EF(DIR)); a path below the MF; or a path below the
    // application (selected first).  Keeps the file size of the answer.
    CK_RV SelectFile(CardPath* path, CardSpan* response, CardSpan* fci) override;
    uint64_t GetPinStatus(const PinRecord* pin, bool askCard) override;
    CK_RV VerifyPin(PinRecord* pin) override;
    // The BID PIN (0x82) through the second application; the others by
    // CHANGE REFERENCE DATA of an 8 + 8 byte block.  A value longer than 8
    // bytes is refused (CKR_PIN_LEN_RANGE) before any command.
    CK_RV ChangePin(PinRecord* oldPin, PinRecord* newPin) override;
    // By the answer to a challenge still valid, through the second
    // application (0x82) or by RESET RETRY COUNTER; limits as ChangePin.
    CK_RV UnlockPin(PinRecord* unblock, PinRecord* newPin) override;
    // On-card generation only, by key size (1024, 1536, 1808, 2032, 2048).
    CK_RV CreateKey(CardKeyRecord* key, const CardAccessList* access, PinRecord* pin,
                    CardPath* keyPath) override;
    // Transparent files from the path's offset (with a TLV count up to that
    // many objects), record files (no size in the answer) from the record
    // after the offset.
    CK_RV ReadFile(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t tlvCount) override;
    // The modulus from the key file (its length from the file size), the
    // exponent 65537.
    CK_RV ReadPublicKey(CardPath* keyPath, CardKeyRecord* key) override;
    // UPDATE BINARY in chunks of writeChunk bytes, the PIN verified before
    // each; an empty write (which empties a pocket file) is one command.
    CK_RV WriteFile(CardPath* path, const CardSpan* data, PinRecord* pin) override;
    // 3DES with the card's key (CKM_DES3_CBC_PAD only).
    CK_RV Encrypt(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
                  CardSpan* output) override;
    // Raw RSA (CKM_RSA_X_509 only) with the key of the key path.
    CK_RV Decrypt(CK_MECHANISM_TYPE mechanism, uint64_t word, CardPath* key, PinRecord* pin,
                  const CardSpan* input, CardSpan* output) override;
    CK_RV Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
               CardSpan* output) override;
    // An 8-byte challenge of the card (only 8 can be asked); it stays valid
    // for UnlockPin.  A refused GET CHALLENGE fails (CKR_DEVICE_ERROR) and
    // leaves no challenge valid.
    CK_RV GenerateRandom(uint8_t flag, CardSpan* output) override;
    CK_RV CheckStatusWord(uint16_t statusWord) override;

    // ---- The family's own operations -------------------------------------------
    // The card status file 30 20: card type (0-3), unlock bits (& 0x0C),
    // request status (low nibble of byte 0) and the freshness block (0,
    // byte 2, bytes 4, 3, 6, 5: two 16-bit numbers low byte first,
    // all zero for a file of 6 bytes or fewer); the model gets the
    // card type's letter.  False when the file cannot be read or is shorter
    // than 2 bytes.
    virtual bool ReadCardStatus(uint8_t* cardType, uint8_t* unlockBits, uint8_t* requestStatus,
                                uint8_t freshness[BUYPASS_FRESHNESS_LENGTH]);
    // A0 50 <p1> <first byte> with the other bytes as data (first byte below
    // F0); 1 to 9 bytes, else CKR_ATTRIBUTE_VALUE_INVALID.
    virtual CK_RV SetRequestStatus(uint8_t p1, const CardSpan* data);
    // A0 52 <p1> 00: an answer of 1 to 9 bytes, zero-padded to 9; the
    // output needs room for 9.
    virtual CK_RV GetRequestResponse(uint8_t p1, CardSpan* output);
    // The selected transparent file from the offset, up to min(fileSize,
    // capacity); 6A86 ends it.  With a TLV count n the result is cut to the
    // first n objects once they are complete (emptied when they cannot be
    // decoded).
    virtual CK_RV ReadBinary(uint64_t offset, CardSpan* output, uint8_t tlvCount);
    // The records after record start of the selected record file, one after
    // the other as the card gives them; 0 when at least one was read.
    virtual CK_RV ReadRecords(uint64_t start, CardSpan* output);
    // GET RESPONSE while the status word announces more and the output has
    // room; output->length the total fetched.
    virtual CK_RV GetResponseData(uint16_t statusWord, CardSpan* output);

    // ---- Data -------------------------------------------------------------------
    char serialText[BUYPASS_SERIAL_TEXT + 1] = {};
    char modelText[BUYPASS_MODEL_TEXT] = {};
    uint8_t readChunk = 255;
    uint8_t writeChunk = 255;
    // The size of the file selected last (its answer's bytes 7 and 8); 0
    // when the answer gave none.
    uint64_t fileSize = 0;

protected:
    // Sends one command and maps its status word; the transport's error
    // unchanged.  *sw gets the word.
    CK_RV Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, uint64_t dataLength,
                  uint8_t* output, uint64_t* outputLength, uint16_t* sw, uint32_t timeout = 500);
    // GET RESPONSE of Le announced by the word (0: 256), at most capacity.
    CK_RV FetchAnnounced(uint16_t* sw, uint8_t* output, uint64_t capacity, uint64_t* got);

private:
    // SELECT A0 A4 02 00 of the key path, then a security operation whose
    // answer is fetched into the output.
    CK_RV KeyOperation(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, uint8_t p1, uint8_t p2,
                       const CardSpan* input, CardSpan* output, const char* fetchFailure);
    // The BID PIN's change or unblock through the second application: VERIFY
    // 00 20 00 <check reference> with the first value, then the new value.
    CK_RV ChangeThroughBid(uint8_t checkReference, const PinRecord* check, const PinRecord* newPin);
    // A0 <ins> 00 <reference> with the two values each cut or zero-padded to 8
    // bytes, from a block wiped afterwards.
    CK_RV SendPinBlock(uint8_t ins, uint8_t reference, const PinRecord* first, const PinRecord* second);
    // The PIN verified (with its status kept) before a command that needs
    // it; the failure traced.
    CK_RV VerifyBeforeUse(PinRecord* pin);
    // The one mechanism an operation offers, then the PIN verified.
    CK_RV VerifyForMechanism(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_TYPE offered, PinRecord* pin);
    // Records the tries left that the last PIN command's word gives.
    void RecordTries(const PinRecord* pin, uint16_t sw);
};

// The driver for a card of the BeID masks or of the configured type.
std::unique_ptr<CCard> CreateCardBuypass(CReader* reader, const uint8_t* atr, uint64_t atrLength);
