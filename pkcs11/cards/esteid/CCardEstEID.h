// The Estonian national identity card (EstEID) of the generations 1.0 to
// 3.5.  The card is read-only for this system: PIN verification, change and
// unblocking, transparent and record files, RSA decryption and signing with
// the card's two keys, the authentication key (signed with INTERNAL
// AUTHENTICATE) under PIN 1 and the signature key (PSO COMPUTE DIGITAL
// SIGNATURE) under PIN 2.  The card's security environments are restored
// by number (MSE RESTORE) before every key operation.
//
// The generation follows from the ATR: generation 1 is used as it is, the
// later ones select their application and give their version by GET DATA.
// Every card answer is read through CCardTlvReader; the PIN commands go
// with sensitiveCommand set, from blocks that are wiped afterwards.
//
// Trace lines begin "CardEstEID - ".
#pragma once

#include "foundation/util/CBuffer.h"
#include "pkcs11/cards/CCard.h"

#include <cstdint>
#include <memory>

// The PIN retry counter file below the MF.
#define ESTEID_RETRY_FILE 0x0016u

class CCardEstEID : public CCard
{
public:
    // Manufacturer, model and version of the family's table (row 0 when no
    // row matches), then DetectGeneration.
    CCardEstEID(CReader* reader, const uint8_t* atr, uint64_t atrLength);
    ~CCardEstEID() override;

    // ---- CCard operations ------------------------------------------------------
    // CKM_RSA_PKCS_KEY_PAIR_GEN and CKM_RSA_PKCS where GetMechanismInfo
    // takes them; room for 5 is asked.
    CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info) override;
    // The card's serial number is a record of the personal data file (the
    // profile reads it): CKR_FUNCTION_FAILED here.
    CK_RV GetSerialNumber(char* text, uint64_t* length) override;
    // SELECT by the identifier; a null identifier re-selects the stored one
    // (nothing stored: 0).  A given identifier is stored.
    CK_RV SelectAID(const uint8_t* aid, uint64_t length, CardSpan* response) override;
    // The components of the path one after the other (the last with its
    // control parameters); keeps the file size or the record count.
    CK_RV SelectFile(CardPath* path, CardSpan* response, CardSpan* fci) override;
    // Asked of the card: the PIN's record of 3F00 0016.
    uint64_t GetPinStatus(const PinRecord* pin, bool askCard) override;
    CK_RV VerifyPin(PinRecord* pin) override;
    CK_RV ChangePin(PinRecord* oldPin, PinRecord* newPin) override;
    // CKR_FUNCTION_FAILED for a PIN that is not blocked (the card refuses
    // to unblock it).
    CK_RV UnlockPin(PinRecord* unblock, PinRecord* newPin) override;
    // The path's reference field is the first record (0 = record 1) of a
    // record file or the offset of a transparent one; the TLV count is
    // the record count of ReadRecords or the object count of ReadBinary.
    CK_RV ReadFile(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t tlvCount) override;
    CK_RV ReadPublicKey(CardPath* keyPath, CardKeyRecord* key) override;
    CK_RV WriteFile(CardPath* path, const CardSpan* data, PinRecord* pin) override;
    // The key path is the certificate's (3F00 EEEE xxxx): its second
    // component is the key directory; the reference field's low 16 bits
    // are the key file id of the decryption key.
    CK_RV Decrypt(CK_MECHANISM_TYPE mechanism, uint64_t word, CardPath* key, PinRecord* pin,
                  const CardSpan* input, CardSpan* output) override;
    // PIN type 1 signs with the authentication key, any other with the
    // signature key.
    CK_RV Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
               CardSpan* output) override;
    CK_RV GetKeyFileSizes(uint64_t modulusBits, uint64_t* sizes, uint64_t flags) override;
    CK_RV CheckStatusWord(uint16_t statusWord) override;

    // ---- The family's own operations -----------------------------------------
    // The application of the ATR's generation; generations 2 and 3 select
    // it and read the version (GET DATA 01 00).  False when that failed.
    virtual bool DetectGeneration(const uint8_t* atr, uint64_t atrLength);
    // The selected transparent file from the offset, as far as its size and
    // the output go; with a TLV count up to that many complete objects.
    virtual CK_RV ReadBinary(uint64_t offset, CardSpan* output, uint8_t tlvCount);
    // count records from record first + 1 of the selected record file (0:
    // all of them).  Several records are written as 81 L ..., 82 L ...;
    // one record is written bare.
    virtual CK_RV ReadRecords(uint64_t first, CardSpan* output, uint8_t count);

    // ---- Data -----------------------------------------------------------------
    // Largest Le of READ BINARY.
    uint64_t readChunk = 256;
    // The EF selected last: a record file with its record count, or a
    // transparent file of fileSize bytes.
    uint8_t recordFile = 0;
    uint8_t recordCount = 0;
    uint64_t fileSize = 0;
    // The EstEID application of the card's generation.
    CBuffer applicationId;
    // 1, 2 or 3.
    int generation = 3;

protected:
    // Sends one command and maps its status word; the transport's error
    // unchanged.  *sw gets the word.
    CK_RV Command(uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, uint64_t dataLength,
                  uint8_t* output, uint64_t* outputLength, uint16_t* sw, uint32_t timeout = 500);
    // GET RESPONSE of what a 61xx (and, where more is allowed, 6Cxx or
    // 9Fxx) announces, into the output of that capacity.
    CK_RV FetchAnnounced(uint16_t* sw, uint8_t* output, uint64_t capacity, uint64_t* got);
    // CHANGE REFERENCE DATA or RESET RETRY COUNTER of the reference with the
    // two values one after the other, from a block wiped afterwards.
    CK_RV SendPinPair(uint8_t ins, uint8_t reference, const PinRecord* first, const PinRecord* second);
    // Records the tries left that the last PIN command's status word gives
    // (63Cx: x, 9000: all three).
    void RecordTries(const PinRecord* pin);
    // SELECT of the key directory (the second component of the key path),
    // after the MF on version 1 cards.
    CK_RV SelectKeyDirectory(const CardPath* key);

private:
    // Takes the file size or record count of a SELECT answer.
    void TakeFileControl(const uint8_t* answer, uint64_t length);
    // Sends a security operation, then fetches its answer.
    CK_RV SecurityOperation(uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, uint64_t length,
                            CardSpan* output, const char* fetchFailure);
};

// The family's ATR table (ended by a row whose masks are null).
extern const CardAtrEntry kEstEidAtrs[];

// The driver for a card of the table, or (configured type) for any card.
std::unique_ptr<CCard> CreateCardEstEID(CReader* reader, const uint8_t* atr, uint64_t atrLength);
