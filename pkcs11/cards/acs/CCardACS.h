// The ACS card family: an ACOS-style command set whose own commands take
// class C0 (SELECT of a 2-byte file id, VERIFY, READ BINARY, the RSA
// computations, GET VERSION, GET RESPONSE of their answers), with the
// interindustry SELECT of an AID, CHANGE REFERENCE DATA and GET RESPONSE of
// a file selection in class 00, and the CPLC data in the GlobalPlatform
// class 80.  RSA keys of up to 2048 bits are addressed by a two-byte
// reference: the key number (R0, bits 0-7) and the size class (R1, bits
// 8-15).
//
// The status rows (kAcsStatusWords) and the shared operations (the file
// selection, the PIN commands and the reads) serve the family's relatives
// too.  Every answer is read through CCardTlvReader; PIN commands and the
// decryption go with sensitiveCommand set, so that neither a PIN nor a
// plain text reaches a trace line.
//
// Trace lines begin "CardACS - ".
#pragma once

#include "pkcs11/cards/CCard.h"
#include "pkcs11/cards/CardFactory.h"
#include "pkcs11/cards/CardStatusWords.h"

#include <cstdint>
#include <memory>
#include <span>

// The rows in which the family answers otherwise than the ISO table of the
// card base (CardStatusWords.h).
std::span<const CardStatusWordRow> CardAcsStatusWords();

class CCardACS : public CCard
{
public:
    // The CCard part with the family's data: type 27, "Axalto", "ACS", 1.0.
    explicit CCardACS(CReader* reader);

    // ---- CCard operations ------------------------------------------------------
    // CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS and CKM_RSA_X_509; a list with
    // room for fewer gets the count and CKR_BUFFER_TOO_SMALL.
    CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
    // The key-pair generation and CKM_RSA_PKCS, 512 to 2048 bits; every
    // other mechanism (CKM_RSA_X_509 too: the card pads its signatures
    // itself) CKR_MECHANISM_INVALID.
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info) override;
    // 16 upper-case hex characters of the CPLC's chip identity (IC serial
    // number, batch and module fabricator); an output of fewer than 16
    // characters is left alone.
    CK_RV GetSerialNumber(char* text, uint64_t* length) override;
    CK_RV SelectAID(const uint8_t* aid, uint64_t length, CardSpan* response) override;
    // A 2-byte file id (3F00 xxxx is taken as xxxx); fileSize from the
    // file information, 0 when it is missing.
    CK_RV SelectFile(CardPath* path, CardSpan* response, CardSpan* fci) override;
    // User PIN (type 1) only; the PIN status cache follows the answer.
    CK_RV VerifyPin(PinRecord* pin) override;
    CK_RV ChangePin(PinRecord* oldPin, PinRecord* newPin) override;
    CK_RV UnlockPin(PinRecord* unblock, PinRecord* newPin) override;
    // From the path's offset (its reference field) for the output's
    // capacity; output->length the bytes read.
    CK_RV ReadFile(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t tlvCount) override;
    CK_RV Decrypt(CK_MECHANISM_TYPE mechanism, uint64_t word, CardPath* key, PinRecord* pin,
                  const CardSpan* input, CardSpan* output) override;
    CK_RV Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
               CardSpan* output) override;
    CK_RV CheckStatusWord(uint16_t statusWord) override;

    // ---- The family's own operations -----------------------------------------
    // GET VERSION: the two bytes become the card's version (and *version
    // when given).
    virtual CK_RV GetAppletVersion(uint8_t* version);
    // READ BINARY of the selected file from the byte offset; *length is the
    // room on entry and the bytes read on return.  An answer without data
    // ends the read (CKR_DEVICE_ERROR when nothing was read), so a card that
    // stops giving data cannot keep the driver asking.
    virtual CK_RV ReadBinary(uint64_t offset, uint8_t* buffer, uint64_t* length);

    // The size of the file selected last (0: unknown).
    uint64_t fileSize = 0;

protected:
    // One command with its status word mapped (the transport's error
    // unchanged); *sw gets the word.
    CK_RV Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, uint64_t dataLength,
                  uint8_t* output, uint64_t* outputLength, uint16_t* sw, uint32_t timeout);
    // A PIN command (sensitiveCommand set) of the owner's reference with the
    // joined values, wiped afterwards; with followTries the owner's PIN
    // status cache takes the tries the answer tells.  A failure traces the
    // text given.
    CK_RV SendPins(uint8_t cla, uint8_t ins, const PinRecord* owner, const PinRecord* first,
                   const PinRecord* second, const char* failure, bool followTries);
    // The same with P2 given instead of the owner's reference (a card that
    // numbers its PINs itself).
    CK_RV SendPins(uint8_t cla, uint8_t ins, uint8_t p2, const PinRecord* owner, const PinRecord* first,
                   const PinRecord* second, const char* failure, bool followTries);
    // GET RESPONSE C0 C0 of the length a 61xx announced (0: 256) into the
    // output.
    CK_RV FetchResult(uint16_t sw, CardSpan* output, const char* failure);
};

// The family's ATR table: one mask row (ended by a row whose masks are
// null).
extern const CardAtrEntry kAcsAtrs[];

// The family's driver for any ATR (the factory has matched it already).
std::unique_ptr<CCard> CreateCardACS(CReader* reader, const uint8_t* atr, uint64_t atrLength);
