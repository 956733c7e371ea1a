// Cards of the JCOP Java Card platform with an RSA key applet: files
// through the ISO 7816-4 commands (SELECT by path or identifier, READ and
// UPDATE BINARY), PIN verification, change and unblock, on-card key
// generation and key import by PUT DATA, public keys read back from the
// card, and RSA signatures and decryption through MANAGE SECURITY
// ENVIRONMENT and PERFORM SECURITY OPERATION.
//
// The driver keeps the file size and descriptor of the last SELECT: a key
// file (descriptor 11) is named by its file identifier in the security
// environment, any other key by the key reference of its path record.
// Every card answer is read through CCardTlvReader; the PIN commands and
// the key components go with sensitiveCommand set, from blocks that are
// wiped afterwards.
//
// Other families built on this applet derive from CCardJcop and may
// replace its four own operations.
//
// Trace lines begin "CardJcop - ".
#pragma once

#include "pkcs11/cards/CCard.h"
#include "pkcs11/cards/CardFactory.h"

#include <cstdint>
#include <memory>

// The descriptor byte of a key file in the SELECT answer.
#define JCOP_KEY_FILE 0x11u

class CCardJcop : public CCard
{
public:
    // The card base, type 18, "IBM" "JCOP" 2.31, the transfer sizes of the
    // reader, then ParseVersion of the ATR.
    CCardJcop(CReader* reader, const uint8_t* atr, uint64_t atrLength);
    ~CCardJcop() override;

    // ---- CCard operations ------------------------------------------------------
    // Two entries: CKM_RSA_X_509 (CKM_RSA_PKCS while [SmartCard]
    // BlockRawAlgorithm is on) and CKM_RSA_PKCS.  The count asked without
    // a list is always 2.
    CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info) override;
    // A given AID replaces the stored one; SELECT of the stored AID (none
    // stored: 0 and nothing sent).
    CK_RV SelectAID(const uint8_t* aid, uint64_t length, CardSpan* response) override;
    // 3F00 ... from the MF, a two-byte identifier after re-selecting the
    // applet, 3FFF ... from the current DF, anything else as a path; a
    // 6A86 answer re-selects the applet and tries once more.  Keeps the
    // file size (81 02) and descriptor (82 01) of the answer.
    CK_RV SelectFile(CardPath* path, CardSpan* response, CardSpan* fci) override;
    // PIN type 0 needs nothing; the security officer has no PIN here.
    CK_RV VerifyPin(PinRecord* pin) override;
    CK_RV ChangePin(PinRecord* oldPin, PinRecord* newPin) override;
    // RESET RETRY COUNTER when both records name one PIN (a 6985 answer:
    // the PIN was not blocked, the new value is verified instead); else
    // VERIFY of the unblocking PIN and CHANGE REFERENCE DATA of the new one.
    CK_RV UnlockPin(PinRecord* unblock, PinRecord* newPin) override;
    // Generation on the card or ImportKey, then the public key read back.
    CK_RV CreateKey(CardKeyRecord* key, const CardAccessList* access, PinRecord* pin,
                    CardPath* keyPath) override;
    CK_RV DeleteFile(CardPath* path, PinRecord* pin) override;
    CK_RV SelectAndCheckKey(CardPath* key, uint64_t length, uint64_t* answer) override;
    // From the path's reference (the offset) as far as the file size and
    // the output go; with a TLV count up to that many complete objects.
    CK_RV ReadFile(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t tlvCount) override;
    // A key file by GET DATA of its modulus (01 A1) and exponent (01 A0);
    // any other key by its reference (81 3A).
    CK_RV ReadPublicKey(CardPath* keyPath, CardKeyRecord* key) override;
    CK_RV WriteFile(CardPath* path, const CardSpan* data, PinRecord* pin) override;
    CK_RV Decrypt(CK_MECHANISM_TYPE mechanism, uint64_t word, CardPath* key, PinRecord* pin,
                  const CardSpan* input, CardSpan* output) override;
    CK_RV Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
               CardSpan* output) override;
    // Both sizes are the size given.
    CK_RV GetKeyFileSizes(uint64_t modulusBits, uint64_t* sizes, uint64_t flags) override;
    CK_RV CheckStatusWord(uint16_t statusWord) override;

    // ---- The family's own operations -----------------------------------------
    // UPDATE BINARY of the selected file from the offset in pieces of at
    // most maxSend bytes; CKR_DEVICE_MEMORY when the data runs past the
    // file size of the last SELECT.
    virtual CK_RV WriteBinary(uint64_t offset, const uint8_t* data, uint64_t length);
    // PUT DATA of the key's components as TLVs A0 to A8 (modulus 128 to 256
    // bytes).
    virtual CK_RV ImportKey(CardKeyRecord* key);
    // MSE SET of the signing (B6) or decryption (B8) template, then PSO.
    virtual CK_RV ComputeRsa(CK_MECHANISM_TYPE mechanism, bool sign, CardPath* key, const CardSpan* input,
                             CardSpan* output);
    // The version of the ATR's "JCOP" text followed by V or v and three
    // digits (V221: 2.21); the last such text decides.
    virtual void ParseVersion(const uint8_t* bytes, uint64_t length);

    // ---- Data -----------------------------------------------------------------
    // What the last SELECT answered.
    uint8_t fileDescriptor = 0;
    uint64_t fileSize = 0;
    // The reader's transfer sizes, at most 255.
    uint8_t maxReceive = 255;
    uint8_t maxSend = 255;

protected:
    // Sends one command of the card's class (or cla) and maps its status
    // word; the transport's error unchanged.  *sw gets the word.
    CK_RV Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, uint64_t dataLength,
                  uint8_t* output, uint64_t* outputLength, uint16_t* sw);
    // Sends a PIN command from the joined block of the two values (the
    // second may be null), wiping the block afterwards.
    CK_RV PinCommand(uint8_t ins, uint8_t p1, uint8_t p2, const PinRecord* first, const PinRecord* second,
                     uint16_t* sw);

private:
    // Reads the file control fields of a SELECT answer.
    void TakeFileControl(const uint8_t* answer, uint64_t length);
    // Sign and Decrypt: selection, PIN and ComputeRsa.
    CK_RV RsaOperation(CK_MECHANISM_TYPE mechanism, bool sign, CardPath* key, PinRecord* pin,
                       const CardSpan* input, CardSpan* output);
    // GET DATA 01 xx of a key file's component, its two header bytes
    // dropped.
    CK_RV ReadKeyComponent(uint8_t p2, uint8_t* out, uint64_t* length, uint64_t room);
};

// The family's ATR masks (one row).
extern const CardAtrEntry kJcopAtrs[];

// The driver for a JCOP card.
std::unique_ptr<CCard> CreateCardJcop(CReader* reader, const uint8_t* atr, uint64_t atrLength);
