// The electronic passport chip (the LDS application): Basic Access Control
// from the machine-readable-zone information given as the PIN, then every
// SELECT and READ BINARY under secure messaging with the session keys
// (two-key triple DES in CBC with a zero IV; the retail MAC, single DES
// chained and triple DES on the last block, padding 80 00 ..).  No keys,
// no mechanisms, nothing written.
//
// The MRZ information and every key stay in this object only; they are
// never traced and are wiped with the session (a new BAC, a failed BAC,
// the driver's end).  The answers taken apart (87, 99, 8E objects and the
// DER header of a file's first block) are read through CCardTlvReader.
//
// Trace lines begin "CardPassport - ".
#pragma once

#include "pkcs11/cards/CCard.h"

#include <cstdint>
#include <memory>

#define PASSPORT_KEY_LENGTH 16u
#define PASSPORT_BLOCK 8u

// The LDS application.
inline constexpr uint8_t kPassportAid[] = {0xA0, 0x00, 0x00, 0x02, 0x47, 0x10, 0x01};

class CCardPassport : public CCard
{
public:
    explicit CCardPassport(CReader* reader);
    ~CCardPassport() override;

    // ---- CCard operations ------------------------------------------------------
    // No mechanisms: the count 0.
    CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
    // CKR_MECHANISM_INVALID for every mechanism.
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info) override;
    // Plain SELECT by DF name; no AID given and none kept: 0, nothing sent.
    CK_RV SelectAID(const uint8_t* aid, uint64_t length, CardSpan* response) override;
    // Secure SELECT of the path's file identifier; CKR_FUNCTION_FAILED
    // without a session.
    CK_RV SelectFile(CardPath* path, CardSpan* response, CardSpan* fci) override;
    // BAC for the security-officer PIN (type 0x80) whose value is the MRZ
    // information; any other PIN type: 0 and nothing sent.
    CK_RV VerifyPin(PinRecord* pin) override;
    CK_RV ChangePin(PinRecord* oldPin, PinRecord* newPin) override;
    CK_RV UnlockPin(PinRecord* unblock, PinRecord* newPin) override;
    // The whole file under secure messaging, its length from the DER header
    // of the first block; never more than the output holds (a longer file
    // gives CKR_BUFFER_TOO_SMALL).  A failure after the first block is the
    // result, with no bytes.
    CK_RV ReadFile(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t tlvCount) override;
    CK_RV CheckStatusWord(uint16_t statusWord) override;

    // ---- The family's own operations -------------------------------------------
    // The first 16 bytes of SHA-1 over the MRZ information.
    virtual CK_RV ComputeKeySeed(const uint8_t* mrz, uint64_t length, uint8_t seed[PASSPORT_KEY_LENGTH]);
    // The encryption key (counter 1) and the MAC key (counter 2) of a seed.
    virtual CK_RV DeriveKeys(const uint8_t seed[PASSPORT_KEY_LENGTH], uint8_t encKey[PASSPORT_KEY_LENGTH],
                             uint8_t macKey[PASSPORT_KEY_LENGTH]);
    // The retail MAC of the data; with an SSC the counter is incremented and
    // its encryption is the first chaining value.
    virtual void ComputeMac(uint8_t* ssc, const uint8_t macKey[PASSPORT_KEY_LENGTH], const uint8_t* data,
                            uint64_t length, uint8_t mac[PASSPORT_BLOCK]);
    // One command under secure messaging.  The body holds 87 L 01 <plain
    // data> (L already the padded length + 1, room for the padding) and/or
    // 97 01 Le; the plain answer goes to the output (*outputLength its
    // capacity on entry).
    virtual CK_RV SendSecure(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint8_t* body,
                             uint64_t bodyLength, uint8_t* output, uint64_t* outputLength, uint16_t* sw);

    // BAC with the driver's random numbers given (VerifyPin draws them).
    CK_RV Authenticate(const uint8_t* mrz, uint64_t length, const uint8_t rndIfd[PASSPORT_BLOCK],
                       const uint8_t kIfd[PASSPORT_KEY_LENGTH]);
    // Wipes the BAC state: no session afterwards.
    void EndSession();
    bool HasSession() const;

    // ---- BAC state (all zero without a session) ---------------------------------
    uint8_t rndIfd[PASSPORT_BLOCK] = {};
    uint8_t rndIc[PASSPORT_BLOCK] = {};
    uint8_t ssc[PASSPORT_BLOCK] = {};
    uint8_t kEnc[PASSPORT_KEY_LENGTH] = {};
    uint8_t kMac[PASSPORT_KEY_LENGTH] = {};
    uint8_t ksEnc[PASSPORT_KEY_LENGTH] = {};
    uint8_t ksMac[PASSPORT_KEY_LENGTH] = {};

protected:
    // Sends one plain command and maps its word.
    CK_RV Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, uint64_t dataLength,
                  uint8_t* output, uint64_t* outputLength, uint16_t* sw);
};

// Two-key triple DES in CBC with a zero IV over whole blocks, in place.
void PassportCrypt(const uint8_t key[PASSPORT_KEY_LENGTH], uint8_t* data, uint64_t length, bool encrypt);

// The masks of the ePassport family (the factory's row 7).
extern const CardAtrEntry kPassportAtrs[];

// The driver for a passport of the ePassport masks or of the configured type.
std::unique_ptr<CCard> CreateCardPassport(CReader* reader, const uint8_t* atr, uint64_t atrLength);
