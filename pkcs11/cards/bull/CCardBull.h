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
    // of 4 (at most 252 and 192).
    explicit CCardBull(CReader* reader);

    // Each 2-byte id in turn (a single id below the root path); the file
    // information (GET RESPONSE of 12 bytes) gives the size.
    CK_RV SelectFile(CardPath* path, CardSpan* response, CardSpan* fci) override;
    // VERIFY BC 20 00 00; the PIN status cache is left alone.
    CK_RV VerifyPin(PinRecord* pin) override;
    // The old PIN verified first, then BC 24 00 00 of old and new.
    CK_RV ChangePin(PinRecord* oldPin, PinRecord* newPin) override;
    // From the path's byte offset (a multiple of 4), addressed in words.
    CK_RV ReadFile(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t tlvCount) override;
    CK_RV WriteFile(CardPath* path, const CardSpan* data, PinRecord* pin) override;
    // The raw RSA operation of the private key of the PIN's type (0x11 for
    // the second user PIN, else 0x01): BA A8 1C, BA AC, GET RESPONSE BA C0.
    CK_RV Decrypt(CK_MECHANISM_TYPE mechanism, uint64_t word, CardPath* key, PinRecord* pin,
                  const CardSpan* input, CardSpan* output) override;
    CK_RV CheckStatusWord(uint16_t statusWord) override;
};

// The family's ATR table (ended by a row whose masks are null).
extern const CardAtrEntry kBullAtrs[];

std::unique_ptr<CCard> CreateCardBull(CReader* reader, const uint8_t* atr, uint64_t atrLength);
