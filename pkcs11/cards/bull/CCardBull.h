// The Bull TBC80 card: a card of the Cryptoflex family whose file and PIN
// commands take class BC and whose RSA commands take class BA (the private
// key selected by the PIN it belongs to, the result by GET RESPONSE).  Reads
// address the file in words of 4 bytes, writes in bytes; the file size is
// given in words after an 8-byte header.  Status words: the ISO table with
// the card's own rows.
//
// Trace lines begin "CardBull - ".
#pragma once

#include "pkcs11/cards/CardStatusWords.h"
#include "pkcs11/cards/cryptoflex/CCardCryptoflex.h"

#include <memory>
#include <span>

std::span<const CardStatusWordRow> CardBullStatusWords();

class CCardBull : public CCardCryptoflex
{
public:
    // Type 10, class BC, "Bull" "TBC80" 1.0; read and write sizes multiples
    // of 4 (at most 252 and 192).  The Cryptoflex operations serve the card
    // with VERIFY BC 20 00 00 (the PIN status cache left alone) and reads
    // addressed in words.
    explicit CCardBull(CReader* reader);

    // The old PIN verified first, then BC 24 00 00 of old and new.
    CK_RV ChangePin(PinRecord* oldPin, PinRecord* newPin) override;
    // The raw RSA operation of the private key of the PIN's type (0x11 for
    // the second user PIN, else 0x01): BA A8 1C, BA AC, GET RESPONSE BA C0.
    CK_RV Decrypt(CK_MECHANISM_TYPE mechanism, uint64_t word, CardPath* key, PinRecord* pin,
                  const CardSpan* input, CardSpan* output) override;
    CK_RV CheckStatusWord(uint16_t statusWord) override;

protected:
    // 12 bytes after every selection that gave no data.
    uint64_t FileInformationLength(uint16_t sw) override;
    // (bytes 2 and 3) x 4 + 8.
    void TakeFileSize(const uint8_t* answer, uint64_t length) override;
};

// The family's ATR table (ended by a row whose masks are null).
extern const CardAtrEntry kBullAtrs[];

std::unique_ptr<CCard> CreateCardBull(CReader* reader, const uint8_t* atr, uint64_t atrLength);
