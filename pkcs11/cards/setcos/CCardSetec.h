// Cards of the SetCOS operating system, versions 3.4, 4.0 to 4.4, 5 and the
// Xpresso variant: files by SELECT with the card's FCI, READ and UPDATE
// BINARY in pieces of the reader's transfer size, public keys read back
// component by component, RSA signatures and decryption (the proprietary
// 8C command on 3.4 and 4.3, MSE and PSO with class-10 chaining on the
// later versions), directory listing, PINs with their counters, unblocking
// that first blocks the PIN when the card asks for it, and the
// administrator key's challenge-response.
//
// CCardSetec carries the operations; the version classes differ in a type
// number, a class byte and a version when the ATR names none.  Drivers of
// other card families derive from CCardSetec44: the family's own
// operations are virtual and stay in this order, the file-system and
// key-creation operations joining them in their places.
//
// Every card answer is read through CCardTlvReader.  PIN, PUK and
// administrator-key data go with sensitiveCommand set, from joined blocks
// that are wiped afterwards.
//
// Trace lines begin "CardSetec - ".
#pragma once

#include "pkcs11/cards/CCard.h"
#include "pkcs11/cards/CardFactory.h"

#include <cstdint>
#include <memory>
#include <string>

// A BER length at position pos of buffer (one byte below 0x80, 81 nn or
// 82 nn nn): when the length bytes and the value fit within *remaining
// bytes counted from pos, *value and *valueLength name the value, the
// length bytes and the value are taken off *remaining, and the position
// after the value is returned; else null.
const uint8_t* CardBerLength(const uint8_t* buffer, uint64_t* remaining, const uint8_t** value,
                             uint64_t* valueLength, const uint8_t* pos);

class CCardSetec : public CCard
{
public:
    // The version from the ATR; type and class byte from the version (3.x:
    // 2 and A0, 4.0-4.39: 3 and 80, from 4.40: 4 and 00, 5.x: 5 and 00,
    // else type 0 and class 00).
    CCardSetec(CReader* reader, const uint8_t* atr, uint64_t atrLength);
    ~CCardSetec() override;

    // The version an ATR names (major, minor with two decimal digits):
    // 0.0 when it names none.
    static void VersionFromAtr(const uint8_t* atr, uint64_t length, uint8_t* major, uint8_t* minor);

    // ---- CCard operations ------------------------------------------------------
    // Types 2 and 3: CKM_RSA_X_509 alone; the others CKM_RSA_X_509 (not while
    // [SmartCard] BlockRawAlgorithm is on) and CKM_RSA_PKCS.
    CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info) override;
    // 14 characters from GET DATA CF of the card manager (types 4 and 5).
    CK_RV GetSerialNumber(char* text, uint64_t* length) override;
    // The common SELECT by AID of the card base.
    CK_RV SelectAID(const uint8_t* aid, uint64_t length, CardSpan* response) override;
    CK_RV SelectFile(CardPath* path, CardSpan* response, CardSpan* fci) override;
    // The files below 3F00 as "3F00xxxx...;" text (CKR_BUFFER_TOO_SMALL and
    // the length needed when it does not fit).
    CK_RV ListFiles(CardSpan* output) override;
    uint64_t GetPinStatus(const PinRecord* pin, bool askCard) override;
    CK_RV VerifyPin(PinRecord* pin) override;
    CK_RV ChangePin(PinRecord* oldPin, PinRecord* newPin) override;
    CK_RV UnlockPin(PinRecord* unblock, PinRecord* newPin) override;
    CK_RV AuthenticateAdmin(const CardSpan* response) override;
    CK_RV ReadFile(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t tlvCount) override;
    CK_RV ReadPublicKey(CardPath* keyPath, CardKeyRecord* key) override;
    CK_RV WriteFile(CardPath* path, const CardSpan* data, PinRecord* pin) override;
    CK_RV Decrypt(CK_MECHANISM_TYPE mechanism, uint64_t word, CardPath* key, PinRecord* pin,
                  const CardSpan* input, CardSpan* output) override;
    CK_RV Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
               CardSpan* output) override;
    CK_RV CheckStatusWord(uint16_t statusWord) override;

    // ---- The family's own operations, in their order ------------------------
    // UPDATE BINARY of the selected file from the offset in write-chunk
    // pieces; CKR_DEVICE_MEMORY when the data runs past the file size.
    virtual CK_RV UpdateBinary(uint64_t offset, const uint8_t* data, uint64_t length);
    // (EraseFile, DeleteTree, FormatHeader, FormatKey and FormatKeyComponent
    // of the file-system operations join here.)
    // The bit codec of key components: mode not 0 writes the shift (8 minus
    // the bit length of the first byte, or *shift when given) and the data
    // shifted left by it (one byte longer); mode 0 reads the shift from the
    // first byte and shifts the rest right by it (one byte shorter).
    // *outLength is the room on entry.  CKR_DEVICE_ERROR for empty input.
    virtual CK_RV AlignBits(uint32_t mode, const uint8_t* data, uint64_t length, uint8_t* out,
                            uint64_t* outLength, const uint8_t* shift);
    // (AccessByte, WriteKey, GenerateKey and CreateFileHeader join here.)
    // Component 0 (bit sizes of modulus and exponent), 1 (modulus) or 2
    // (public exponent) of the selected key file; *length the bytes read.
    virtual CK_RV ReadKeyComponent(uint8_t number, uint8_t* out, uint64_t* length, uint64_t maximum);
    // Blocks the PIN by wrong verifications of a copy of its record: 0 when
    // it ends blocked, else CKR_FUNCTION_FAILED.
    virtual CK_RV LockPin(PinRecord* pin);
    // Three 16-byte secure-messaging keys from the serial number and the
    // deployment's master key ([SmartCard SetCOS] SecureMessagingMasterKey,
    // "<6-byte serial prefix in hex>:<16-byte key in hex>", no built-in
    // value); 0 and nothing derived when none is set or the serial is not
    // of its cards.  Nothing calls it.
    virtual CK_RV DeriveSecureMessagingKeys(uint8_t* key1, uint8_t* key2, uint8_t* key3);

    // ---- Data -----------------------------------------------------------------
    // What the last SELECT answered.
    uint64_t fileSize = 0;
    uint8_t lifeCycle = 0;
    // The reader's transfer size, at most 255 (reading) and 192 (writing).
    uint8_t readChunk = 255;
    uint8_t writeChunk = 192;

protected:
    // The type and class byte of a version.
    void TypeFromVersion();
    // One command of the given class; the transport's error unchanged, else
    // the status word mapped.  *sw gets the word.
    CK_RV Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, uint64_t dataLength,
                  uint8_t* output, uint64_t* outputLength, uint16_t* sw, uint32_t timeout = 500);
    // A PIN command from the joined block of the two values (the second may
    // be null), sent as hidden data and wiped afterwards.
    CK_RV PinCommand(uint8_t ins, uint8_t p2, const PinRecord* first, const PinRecord* second, uint16_t* sw);
    // The P2 of a PIN command: the reference, with bit 0x80 for a local PIN
    // on type 4 cards.
    uint8_t PinReference(const PinRecord* pin) const;

private:
    // Steps of Sign and Decrypt: the key file selected, the PIN verified,
    // the mechanism checked.
    CK_RV PrepareKeyOperation(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin);
    CK_RV ProprietaryRsa(const CardSpan* input, uint8_t* result, uint64_t* resultLength);
    CK_RV ChainedRsa(uint8_t p1, uint8_t p2, const uint8_t* data, uint64_t dataLength, uint64_t expected,
                     uint8_t* result, uint64_t* resultLength, const char* partMessage,
                     const char* lastMessage);
    CK_RV SetEnvironment(uint8_t p2, uint8_t algorithm, const CardPath* key, const char* message);
    // GET RESPONSE of sw's SW2 (0: 256) when sw is not 9000.
    CK_RV FetchResponse(uint16_t sw, uint8_t* result, uint64_t* resultLength, uint64_t room,
                        const char* message);
    // One directory's files and, below it, those of its directories, as
    // long as *budget (directories still to visit) lasts.
    uint64_t ListDirectory(const uint8_t* path, uint64_t pathLength, std::string* text, bool read,
                           uint64_t* budget);
    CK_RV ListOf(uint8_t p2, uint8_t* answer, uint64_t* got);
};

class CCardSetec34 : public CCardSetec
{
public:
    CCardSetec34(CReader* reader, const uint8_t* atr, uint64_t atrLength);
};

class CCardSetec43 : public CCardSetec
{
public:
    CCardSetec43(CReader* reader, const uint8_t* atr, uint64_t atrLength);
};

class CCardSetec44 : public CCardSetec
{
public:
    CCardSetec44(CReader* reader, const uint8_t* atr, uint64_t atrLength);
    // (AddAccessRule of the file-system operations joins here.)
};

class CCardSetec50 : public CCardSetec
{
public:
    CCardSetec50(CReader* reader, const uint8_t* atr, uint64_t atrLength);
};

class CCardSetecXpresso : public CCardSetec44
{
public:
    CCardSetecXpresso(CReader* reader, const uint8_t* atr, uint64_t atrLength);
};

// The family's ATR masks (one row).
extern const CardAtrEntry kSetcosAtrs[];

// The class and version the ATR names.
std::unique_ptr<CCard> CreateCardSetec(CReader* reader, const uint8_t* atr, uint64_t atrLength);
// The configured types: "Setec SetCOS 34/43/44/50", "Setec SetCOS",
// "SetCosXpresso".
std::unique_ptr<CCard> CreateCardSetec34Configured(CReader* reader, const uint8_t* atr, uint64_t atrLength);
std::unique_ptr<CCard> CreateCardSetec43Configured(CReader* reader, const uint8_t* atr, uint64_t atrLength);
std::unique_ptr<CCard> CreateCardSetec44Configured(CReader* reader, const uint8_t* atr, uint64_t atrLength);
std::unique_ptr<CCard> CreateCardSetec50Configured(CReader* reader, const uint8_t* atr, uint64_t atrLength);
std::unique_ptr<CCard> CreateCardSetecPlainConfigured(CReader* reader, const uint8_t* atr,
                                                      uint64_t atrLength);
std::unique_ptr<CCard> CreateCardSetecXpressoConfigured(CReader* reader, const uint8_t* atr,
                                                        uint64_t atrLength);
