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
    // The file system (see CCardSetecFiles.cpp): each cuts the last file
    // identifier off the path to select the parent and leaves the caller's
    // path as it was.
    CK_RV CreateDF(uint64_t size, const CardSpan* content, const CardAccessList* access, PinRecord* pin,
                   CardPath* path) override;
    CK_RV CreateEF(uint64_t size, const CardSpan* content, const CardAccessList* access, PinRecord* pin,
                   CardPath* path) override;
    CK_RV CreateSecurityFile(uint64_t size, const CardSpan* content, const CardAccessList* access,
                             PinRecord* pin, CardPath* path, const char* puk) override;
    CK_RV CreateKey(CardKeyRecord* key, const CardAccessList* access, PinRecord* pin,
                    CardPath* keyPath) override;
    CK_RV DeleteFile(CardPath* path, PinRecord* pin) override;
    // Stops with the verification's error when the PIN record's PIN is
    // refused: nothing is deleted then.
    CK_RV DeleteAllFiles(PinRecord* soPin) override;
    // sizes[0]: the key file of a key of that size.
    CK_RV GetKeyFileSizes(uint64_t modulusBits, uint64_t* sizes, uint64_t flags) override;

    // ---- The family's own operations, in their order ------------------------
    // UPDATE BINARY of the selected file from the offset in write-chunk
    // pieces; CKR_DEVICE_MEMORY when the data runs past the file size.
    virtual CK_RV UpdateBinary(uint64_t offset, const uint8_t* data, uint64_t length);
    // DELETE FILE of the path's last identifier in its parent; a file the
    // card does not delete is emptied by ERASE (its error still returned).
    // Paths of one identifier, 3F00 and 2F01 are kept (0).
    virtual CK_RV EraseFile(CardPath* path);
    // Every file below the directory, its directories first, each emptied
    // tree deleted.
    virtual CK_RV DeleteTree(CardPath* directory);
    // The CREATE FILE header of a file kind (kFile*), at least 64 bytes of
    // room in *length (the bytes written on return).
    virtual CK_RV FormatHeader(uint8_t kind, uint16_t fileId, uint64_t size, const CardAccessList* access,
                               const uint8_t* name, uint64_t nameLength, uint8_t* out, uint64_t* length);
    // The key image of the record (see the two families' layouts).
    virtual CK_RV FormatKey(const CardKeyRecord* key, uint8_t* out, uint64_t* length);
    // One component 80, length + 1, shift and the shifted value (the shift
    // *shift when given, its computed value put back there); the end of
    // what was written, or null when it does not fit in room.
    virtual uint8_t* FormatKeyComponent(const uint8_t* value, uint64_t length, uint8_t* out, uint64_t room,
                                        uint8_t* shift);
    // The bit codec of key components: mode not 0 writes the shift (8 minus
    // the bit length of the first byte, or *shift when given) and the data
    // shifted left by it (one byte longer); mode 0 reads the shift from the
    // first byte and shifts the rest right by it (one byte shorter).
    // *outLength is the room on entry.  CKR_DEVICE_ERROR for empty input.
    virtual CK_RV AlignBits(uint32_t mode, const uint8_t* data, uint64_t length, uint8_t* out,
                            uint64_t* outLength, const uint8_t* shift);
    // The card's access byte of a generic access value.
    virtual uint8_t AccessByte(uint8_t value);
    // The image into the selected key file.
    virtual CK_RV WriteKey(CardPath* path, const uint8_t* image, uint64_t length);
    // The key pair made in the selected key file, its public part read back
    // into the record.
    virtual CK_RV GenerateKey(CardPath* path, CardKeyRecord* key);
    // CREATE FILE of the header in the selected directory; a file that
    // exists already is emptied and kept.
    virtual CK_RV CreateFileHeader(CardPath* path, const uint8_t* header, uint64_t length);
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
    // The directories one DeleteTree from the top visits at most, and how
    // deep the walk is: a card that lists a directory inside itself cannot
    // keep it going.
    uint64_t treeBudget = 0;
    uint64_t treeDepth = 0;

    // File kinds of FormatHeader.
    static constexpr uint8_t kFileElementary = 1;
    static constexpr uint8_t kFileDirectory = 2;
    static constexpr uint8_t kFileSecurity = 3;
    static constexpr uint8_t kFileKey = 4;

protected:
    // The common start of the create operations: the path of at least
    // minimum bytes, its last identifier in *fileId, its parent selected.
    CK_RV SelectParent(const CardPath* path, uint64_t minimum, uint16_t* fileId);
    // The size asked for when it is 0xFFFFFFFF: the selected parent's size
    // less reserve; CKR_ATTRIBUTE_VALUE_INVALID when the parent is not
    // larger than that.
    CK_RV SizeFromParent(uint64_t reserve, uint64_t* size);
    // CreateEF with the amount a size of 0xFFFFFFFF leaves of the parent.
    CK_RV CreateElementary(uint64_t size, const CardSpan* content, const CardAccessList* access,
                           const CardPath* path, uint64_t reserve);
    // The refusals of GenerateKey, before any command: the public exponent
    // and the key sizes the version makes.
    virtual CK_RV CheckGeneration(const CardKeyRecord* key);
    // Steps 3 and 4 of CreateEF after the header: the content and LOCK
    // (the ACTIVATE of 4.4 in its override).
    virtual CK_RV FinishElementaryFile(uint16_t fileId, const uint8_t* image, uint64_t size,
                                       const CardAccessList* access);
    // CREATE FILE of a file kind without a name in the selected directory.
    CK_RV CreateOfKind(uint8_t kind, uint16_t fileId, uint64_t size, const CardAccessList* access);
    // The steps of the key creations: the key file's parent selected and
    // the PIN verified; the key file's header made and created.
    CK_RV KeyParent(CardPath* keyPath, PinRecord* pin, uint16_t* fileId);
    CK_RV MakeKeyFile(CardPath* keyPath, uint16_t fileId, uint64_t size, const CardAccessList* access);
    // The key file's use condition: a2, else a0 when a2 names no one.
    static uint8_t KeyUseAccess(const CardAccessList* access);
    // One command of the card's class that has no answer data.
    CK_RV Plain(uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, uint64_t length, uint32_t timeout,
                const char* message);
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
    CK_RV CreateEF(uint64_t size, const CardSpan* content, const CardAccessList* access, PinRecord* pin,
                   CardPath* path) override;
    CK_RV CreateSecurityFile(uint64_t size, const CardSpan* content, const CardAccessList* access,
                             PinRecord* pin, CardPath* path, const char* puk) override;
    // 3F00 alone: the whole file system by DELETE FILE of the MF.
    CK_RV DeleteTree(CardPath* directory) override;
    CK_RV FormatHeader(uint8_t kind, uint16_t fileId, uint64_t size, const CardAccessList* access,
                       const uint8_t* name, uint64_t nameLength, uint8_t* out, uint64_t* length) override;
    // CRT only: 9A 00, the key size, the exponent and the two primes, each
    // behind its bit count.
    CK_RV FormatKey(const CardKeyRecord* key, uint8_t* out, uint64_t* length) override;
    uint8_t AccessByte(uint8_t value) override;
    CK_RV WriteKey(CardPath* path, const uint8_t* image, uint64_t length) override;
    CK_RV GenerateKey(CardPath* path, CardKeyRecord* key) override;
    CK_RV CheckGeneration(const CardKeyRecord* key) override;
    // One access rule (mode, generic value) appended at out[*position].
    virtual void AddAccessRule(uint8_t mode, uint8_t value, uint8_t* out, uint64_t* position);

protected:
    CK_RV FinishElementaryFile(uint16_t fileId, const uint8_t* image, uint64_t size,
                               const CardAccessList* access) override;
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
    // An empty key file, then the components by PUT KEY or generation.
    CK_RV CreateKey(CardKeyRecord* key, const CardAccessList* access, PinRecord* pin,
                    CardPath* keyPath) override;
    // p, q, q^-1 mod p, dp, dq, modulus and public exponent by PUT KEY, in
    // pieces of the write chunk.
    virtual CK_RV WriteKeyComponents(CardPath* path, const CardKeyRecord* key);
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
