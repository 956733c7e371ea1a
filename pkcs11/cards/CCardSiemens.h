// The CardOS card drivers: CCardSiemens speaks the command set of CardOS
// 4.x cards, CCardSiemens50 that of CardOS 5.x.  Both answer the CCard
// operations of file access (SELECT by path or file id with the file size
// from the control parameters, READ and UPDATE BINARY, DELETE FILE, a free
// file id), PIN handling with local references, the chip serial number, and
// the private-key operations: RSA signing and deciphering (with the 4.x
// fallback chains), on 5.x also ECDSA and ECDH.
//
// Trace lines begin "CardSiemens - "; the PIN operations "CCardSiemens - ".
#pragma once

#include "pkcs11/cards/CCard.h"

#include <cstdint>

class CCardSiemens : public CCard
{
public:
    // Card type CARDOS, version 4.0; the CardOS ATR table then gives
    // manufacturer, model and version of a card it knows.
    CCardSiemens(CReader* reader, const uint8_t* atr, uint64_t atrLength);
    ~CCardSiemens() override;

    CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info) override;
    // The serial number from the chip production data: a decimal 16-bit
    // number followed by a 32-bit one in ten digits.  Needs 16 bytes.
    CK_RV GetSerialNumber(char* text, uint64_t* length) override;
    CK_RV SelectAID(const uint8_t* aid, uint64_t length, CardSpan* response) override;
    // Keeps the file size of the control parameters in fileSize.
    CK_RV SelectFile(CardPath* path, CardSpan* response, CardSpan* fci) override;
    CK_RV SelectKey(CardPath* key, CardSpan* response) override;
    CK_RV VerifyPin(PinRecord* pin) override;
    CK_RV ChangePin(PinRecord* oldPin, PinRecord* newPin) override;
    CK_RV UnlockPin(PinRecord* unblock, PinRecord* newPin) override;
    CK_RV DeleteFile(CardPath* path, PinRecord* pin) override;
    CK_RV ReadFile(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t tlvCount) override;
    // A public key file in DER or in the card's own form; the card's own
    // form is rewritten as DER once it was read and decoded.
    CK_RV ReadPublicKey(CardPath* keyPath, CardKeyRecord* key) override;
    CK_RV WriteFile(CardPath* path, const CardSpan* data, PinRecord* pin) override;
    CK_RV Decrypt(CK_MECHANISM_TYPE mechanism, uint64_t word, CardPath* key, PinRecord* pin,
                  const CardSpan* input, CardSpan* output) override;
    CK_RV Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
               CardSpan* output) override;
    CK_RV FindFreeFileId(uint64_t objectFlags, CardPath* path) override;
    CK_RV CheckStatusWord(uint16_t statusWord) override;

    // ---- Own operations -----------------------------------------------------

    // Writes into the selected file at the offset, in pieces of writeChunk;
    // CKR_DEVICE_MEMORY before any command when the data would pass the end
    // of the file.
    virtual CK_RV UpdateBinary(uint64_t offset, const uint8_t* data, uint64_t length);
    // Deletes the file named by the last two bytes of the path from its
    // parent directory.  0 as well when the card says the file or the
    // directory is not there; every other failure is returned.
    virtual CK_RV DeleteFileById(CardPath* path);
    // Traces the card's information, life cycle and free memory, once.
    virtual void TraceCardInfo();

    // ---- Data -----------------------------------------------------------------

    // Bytes per READ BINARY (at most 255) and UPDATE BINARY (at most 192).
    uint8_t readChunk;
    uint8_t writeChunk;
    bool cardInfoTraced = false;
    // The secure-messaging keys and the block size of their cipher: 8 on
    // 4.x (triple DES), 16 on 5.x (AES).
    CBuffer macKey;
    CBuffer encryptionKey;
    bool pukObjectCreated = false;
    uint64_t blockSize = 8;
    // The size of the file selected last, from its control parameters.
    uint64_t fileSize = 0;

protected:
    // Sends one command (class byte 00) and maps its status word; the
    // transport's error unchanged.  *sw gets the status word.
    CK_RV Command(uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, uint64_t dataLength,
                  uint8_t* output, uint64_t* outputLength, uint16_t* sw, uint32_t timeout = 500);
    // MSE SET of a template with the given data.
    CK_RV SetEnvironment(uint8_t p1, uint8_t p2, const uint8_t* data, uint64_t length);
    // Selects the key's file and verifies the PIN before a key operation;
    // selectFailure is traced when the key is not selected.
    CK_RV SelectKeyAndVerify(CardPath* key, PinRecord* pin, const char* selectFailure);
    // PSO DECIPHER of input behind the padding indicator 00, from a copy
    // wiped afterwards; a failure is traced.
    CK_RV Decipher(const CardSpan* input, uint8_t* output, uint64_t* outputLength, uint16_t* sw);
    // Appends the answers of GET RESPONSE while the status word is 61xx
    // (SW2 0 asks 256 bytes); the output holds *used bytes of capacity.
    CK_RV CollectResponse(uint16_t sw, uint8_t* output, uint64_t capacity, uint64_t* used,
                          const char* tooSmall, const char* failed);
    // VERIFY, CHANGE REFERENCE DATA and RESET RETRY COUNTER address the PIN
    // with its reference, local references with bit 8 set.
    static uint8_t PinP2(const PinRecord* pin);
    // A command whose data is two PIN values one after the other, in a
    // block wiped afterwards.
    CK_RV SendPinPair(uint8_t ins, uint8_t p2, const PinRecord* first, const PinRecord* second,
                      const char* failed);
};

class CCardSiemens50 : public CCardSiemens
{
public:
    CCardSiemens50(CReader* reader, const uint8_t* atr, uint64_t atrLength);

    CK_RV Decrypt(CK_MECHANISM_TYPE mechanism, uint64_t word, CardPath* key, PinRecord* pin,
                  const CardSpan* input, CardSpan* output) override;
    CK_RV Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
               CardSpan* output) override;
    // ECDH of the key with the other party's X || Y.
    CK_RV DeriveKey(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* parameters,
                    CardSpan* output) override;

    virtual CK_RV SignRsa(CardPath* key, const CardSpan* input, CardSpan* output);
    virtual CK_RV SignEcdsa(CardPath* key, const CardSpan* input, CardSpan* output);

private:
    // The MSE and PSO of a signature and the answer's collection.
    CK_RV SignWith(CardPath* key, uint8_t algorithm, const CardSpan* input, CardSpan* output,
                   uint32_t timeout);
};

// The driver for a card whose ATR is in the CardOS table: CCardSiemens on
// CardOS 4.x, CCardSiemens50 on CardOS 5.x; null for any other ATR.
CCard* CreateCardSiemens(CReader* reader, const uint8_t* atr, uint64_t atrLength);
// The drivers of the configured card types "Siemens CardOS" and "Siemens
// CardOS 50", whatever the ATR.
CCard* CreateCardSiemensConfigured(CReader* reader, const uint8_t* atr, uint64_t atrLength);
CCard* CreateCardSiemens50Configured(CReader* reader, const uint8_t* atr, uint64_t atrLength);
