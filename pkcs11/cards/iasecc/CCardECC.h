// The IAS ECC card family: files selected with FCP templates (size 80 02,
// compact access rules 8C), EF(SN.ICC) for the serial number, PINs and an
// administrator (SO) key authenticated by challenge and response, private
// keys held as security data objects (SDOs) whose headers GET DATA reads,
// and the key operations of MANAGE SECURITY ENVIRONMENT and PERFORM
// SECURITY OPERATION: RSA decipher (chained), RSA signatures by INTERNAL
// AUTHENTICATE or COMPUTE DIGITAL SIGNATURE (with the card's own hashing
// on the Gemalto flavour), ECDSA and ECDH.
//
// Writes whose update condition asks for secure messaging (bit 0x40) run
// inside the family's secure channel (CCardECCSm.cpp): device
// authentication under the static keys of [SmartCard Keys], session keys
// by hashing the exchanged key halves, and every command with data wrapped
// (ISO 7816-4 data objects 85/87, 97, 8E under a retail MAC and a send
// sequence counter).  A protected write whose channel cannot be opened
// stops before any of its data is sent.  Key objects (CCardECCKeys.cpp):
// public keys read, keys generated on the card or imported (RSA and EC),
// deleted, and free key references found.
//
// The maker's flavour is a pair of flags; the factory builds the leaf
// class of the ATR row or of the configured card type
// (CCardECCVariants.cpp): CCardECC_Gemalto, CCardECC_Oberthur with its
// update counter file FD02, and CCardECC2_Oberthur (version 2.0), which
// grows a file before a write that passes its end.
//
// PIN, SO-key and challenge-response commands go with sensitiveCommand set
// (no byte of them in a trace line), and every buffer that held one is
// wiped.  Answers are read through CCardTlvReader.
//
// Trace lines begin "CardECC - ".
#pragma once

#include "pkcs11/cards/CCard.h"

#include <cstdint>
#include <memory>

class CCardECC : public CCard
{
public:
    // Manufacturer "European Union", model "IAS ECC" and version 1.1 until
    // the ATR table's row replaces them; the chunk sizes from the reader.
    CCardECC(CReader* reader, const uint8_t* atr, uint64_t atrLength);
    ~CCardECC() override;

    // ---- CCard operations ------------------------------------------------------
    CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info) override;
    // Upper-case hex of EF(SN.ICC), trailing 'F's removed; kept once read.
    CK_RV GetSerialNumber(char* text, uint64_t* length) override;
    CK_RV SelectAID(const uint8_t* aid, uint64_t length, CardSpan* response) override;
    // Component by component under 3F00; keeps fileSize, readCondition and
    // updateCondition of the answer.
    CK_RV SelectFile(CardPath* path, CardSpan* response, CardSpan* fci) override;
    uint64_t GetPinStatus(const PinRecord* pin, bool askCard) override;
    // A PIN by VERIFY; the SO (and a context-specific login) by the value's
    // form: 8 ASCII digits VERIFY, 8 bytes after a challenge the response,
    // else a triple-DES key that answers a fresh challenge.
    CK_RV VerifyPin(PinRecord* pin) override;
    CK_RV ChangePin(PinRecord* oldPin, PinRecord* newPin) override;
    CK_RV UnlockPin(PinRecord* unblock, PinRecord* newPin) override;
    // EXTERNAL AUTHENTICATE of the response.
    CK_RV AuthenticateAdmin(const CardSpan* response) override;
    CK_RV CreateDF(uint64_t size, const CardSpan* content, const CardAccessList* access, PinRecord* pin,
                   CardPath* path) override;
    CK_RV CreateEF(uint64_t size, const CardSpan* content, const CardAccessList* access, PinRecord* pin,
                   CardPath* path) override;
    // True for the two-byte path 5033 (EF(UnusedSpace)).
    bool IsFileAbsent(const CardPath* path) override;
    CK_RV ReadFile(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t tlvCount) override;
    CK_RV WriteFile(CardPath* path, const CardSpan* data, PinRecord* pin) override;
    CK_RV Decrypt(CK_MECHANISM_TYPE mechanism, uint64_t word, CardPath* key, PinRecord* pin,
                  const CardSpan* input, CardSpan* output) override;
    CK_RV Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
               CardSpan* output) override;
    CK_RV DeriveKey(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* parameters,
                    CardSpan* output) override;
    // An 8-byte request first sets the administrator key's environment and
    // afterwards keeps the default response to the challenge.
    CK_RV GenerateRandom(uint8_t flag, CardSpan* output) override;
    CK_RV GetKeyFileSizes(uint64_t modulusBits, uint64_t* sizes, uint64_t flags) override;
    CK_RV CheckStatusWord(uint16_t statusWord) override;
    // Generation on the card (GENERATE 47) or import; the information
    // SDOs first (not on the Gemalto flavour); the public key read back.
    CK_RV CreateKey(CardKeyRecord* key, const CardAccessList* access, PinRecord* pin,
                    CardPath* keyPath) override;
    // A path deletes the file (one that is not there counts as deleted);
    // an empty path with a key reference deletes the key.
    CK_RV DeleteFile(CardPath* path, PinRecord* pin) override;
    // Every key reference 0x81 to 0x9F; not supported on the Gemalto flavour.
    CK_RV DeleteAllKeys(PinRecord* pin) override;
    // The public key SDO of the key reference: RSA, EC, or (type 0) RSA
    // then EC.
    CK_RV ReadPublicKey(CardPath* keyPath, CardKeyRecord* key) override;
    // A free key reference (flag 0x40000; path->size the key size asked
    // for, flag 0x1 the search from 0x9F down) or file id 34 01..34 1F.
    CK_RV FindFreeFileId(uint64_t objectFlags, CardPath* path) override;
    // The command path: commands with data are wrapped while the channel
    // is on, their answers unwrapped.
    CK_RV SendCommand(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                      uint64_t dataLength, uint8_t* output, uint64_t* outputLength, uint16_t* statusWord,
                      uint32_t timeout) override;

    // ---- The family's own operations -----------------------------------------
    // Both chunk sizes from the reader's maximum transfer, at most 231.
    virtual void ResetTransferSizes();
    // UPDATE BINARY in writeChunk pieces; CKR_DEVICE_MEMORY without a
    // command when the data would pass the end of the selected file.
    virtual CK_RV UpdateBinary(uint64_t offset, const uint8_t* data, uint64_t length);
    // The key path is selected and the PIN verified by Sign.
    virtual CK_RV SignRsa(const CardSpan* input, CardPath* key, PinRecord* pin, CardSpan* output);
    virtual CK_RV SignEcdsa(const CardSpan* input, CardPath* key, PinRecord* pin, CardSpan* output);
    // The private RSA key SDO's header: the PIN type its operations need,
    // its size in bits and the operations (AM bits 0x40, 0x20, 0x10) that
    // PIN allows.  CKR_OK when all three were found, else 6.
    virtual CK_RV GetKeyInfo(uint8_t reference, uint8_t* pinType, uint64_t* bits, uint8_t* operations);
    // The FCP of a new EF (df false) or DF into out (64 bytes of room).
    virtual CK_RV FormatFileHeader(bool df, const uint8_t fileId[2], uint64_t size, const uint8_t* name,
                                   uint64_t nameLength, const CardAccessList* access, uint8_t* out,
                                   uint64_t capacity, uint64_t* length);
    virtual uint8_t ConditionForPin(uint8_t pinType);
    // The access rules template A1 of an EF or DF; its length.
    virtual uint64_t FormatAccessRules(bool df, const CardAccessList* access, uint8_t* out);
    virtual uint8_t PinForCondition(uint8_t condition);
    // The PIN type of a compact rule 8C L AM SCB... and the operations (AM
    // bits 0x40, 0x20, 0x10) that PIN allows; 0 for a malformed rule.
    virtual uint8_t ParseAccessRule(const uint8_t* rule, uint64_t length, uint8_t* operations);
    // GET DATA 00 CB 3F FF of a tag list; *length is the capacity on entry.
    virtual CK_RV GetData(const uint8_t* tags, uint64_t tagLength, uint8_t* out, uint64_t* length);
    // ---- Key objects (CCardECCKeys.cpp) ----------------------------------------
    // SELECT and DELETE FILE; a file that cannot be selected is no error.
    virtual CK_RV DeleteFileAt(CardPath* path);
    // The empty SDOs (not on Gemalto), then an RSA key still readable
    // overwritten with filler values.  keyType 0 (unknown) RSA and EC.
    virtual CK_RV DeleteKey(uint8_t reference, uint8_t keyType);
    // The information SDOs and the data parts a generation needs.
    virtual CK_RV SetKeyInfo(CardKeyRecord* key, uint8_t condition);
    // The key's information matches the logged-in PIN, the size and the
    // usage asked for (unreadable information counts as suitable).
    virtual bool IsKeySuitable(uint8_t reference, uint8_t pinType, uint64_t bits, uint64_t kindFlags);
    // The information SDOs (out holds 30 or 35 bytes at least).
    virtual CK_RV BuildPublicKeyInfo(const CardKeyRecord* key, uint8_t condition, uint8_t* out,
                                     uint64_t capacity, uint64_t* length);
    virtual CK_RV BuildPrivateKeyInfo(const CardKeyRecord* key, uint8_t condition, uint8_t* out,
                                      uint64_t capacity, uint64_t* length);
    virtual CK_RV WritePublicKeyData(const CardKeyRecord* key);
    virtual CK_RV WritePrivateKeyData(const CardKeyRecord* key);
    // The EC domain parameters (and, in private form for an import, the
    // private scalar), one PUT DATA each.
    virtual CK_RV WriteEcKeyParts(const CardKeyRecord* key, bool privateForm);
    // The RSA import: five private parts, then modulus and exponent.
    virtual CK_RV WriteKeyValues(const CardKeyRecord* key);
    virtual CK_RV GenerateKeyPair(const CardKeyRecord* key);
    // PUT DATA 00 DB 3F FF in writeChunk pieces (class 10 before the last).
    virtual CK_RV PutData(const uint8_t* data, uint64_t length, bool sensitive);
    // 70 { BF A0|A2 kr { 7F 49 {...} } } into the record; 6 otherwise.
    virtual CK_RV ParsePublicKey(const uint8_t* answer, uint64_t length, CardKeyRecord* key);
    // Tag (one to three bytes) and BER length in front of the value; the
    // bytes written, 0 when they do not fit.
    static uint64_t EncodeTlv(uint32_t tag, const uint8_t* value, uint64_t length, uint8_t* out,
                              uint64_t capacity);

    // ---- The secure channel (CCardECCSm.cpp) -------------------------------------
    // Opens a fresh channel; false (traced) when a step fails.
    virtual bool OpenSecureChannel();
    // Wipes the channel's state; commands go plain again.
    virtual void CloseSecureChannel();
    // The last 8 bytes of EF(SN.ICC).
    virtual bool ReadIccSerial(uint8_t* out, uint64_t length);
    virtual bool AuthenticateDevice(const uint8_t* staticEnc, const uint8_t* staticMac, const uint8_t* rndIfd,
                                    const uint8_t* snIfd, const uint8_t* kIfd, uint8_t* rndIcc,
                                    const uint8_t* snIcc, uint8_t* kIcc);
    // Retail MAC of [counter, incremented first] || data || 80 00..
    virtual bool ComputeMac(const uint8_t* key, uint8_t* counter, const uint8_t* data, uint64_t length,
                            uint8_t* mac);
    // True when the last 8 bytes are the MAC of the rest; *length then
    // leaves them out.
    virtual bool VerifyMac(const uint8_t* key, uint8_t* counter, const uint8_t* data, uint64_t* length);
    virtual void IncrementCounter(uint8_t* counter);
    virtual bool DeriveChannelKeys(const uint8_t* kIfd, const uint8_t* kIcc, uint8_t* macKey,
                                   uint8_t* encKey);

    // ---- Data -----------------------------------------------------------------
    uint8_t gemaltoFlavour = 0;
    // Adds a copy of every access rule under tag 9C.
    uint8_t oberthurFlavour = 0;
    uint64_t readChunk = 231;
    uint64_t writeChunk = 231;
    // The default response of the last 8-byte challenge (valid when
    // hasDefaultResponse is set: a default administrator key is configured).
    uint8_t defaultResponse[8] = {};
    uint8_t hasDefaultResponse = 0;
    uint8_t verifiedSo = 0;
    uint8_t verifiedPin1 = 0;
    uint8_t verifiedPin2 = 0;
    // The conditions of the file or application selected last (0 absent).
    uint8_t readCondition = 0;
    uint8_t updateCondition = 0;
    uint64_t fileSize = 0;
    // The first application selected by its AID.
    uint8_t applicationId[32] = {};
    uint64_t applicationIdLength = 0;
    uint8_t secureChannelOn = 0;
    // The key reference the last free-key search gave, for the key created
    // next.
    uint8_t foundKeyReference = 0;
    // The channel's state, wiped whole when it closes.
    struct Channel
    {
        uint8_t rndIfd[8];
        uint8_t snIfd[8];
        uint8_t kIfd[32];
        uint8_t rndIcc[8];
        uint8_t snIcc[8];
        uint8_t kIcc[32];
        uint8_t staticMac[16];
        uint8_t staticEnc[16];
        uint8_t sessionMac[16];
        uint8_t sessionEnc[16];
        uint8_t ssc[8];
        CK_MECHANISM_TYPE digest;
    } channel{};

protected:
    // One command, its status word mapped by CheckStatusWord (the transport
    // error unchanged); *sw gets the word.  *outputLength is the capacity
    // (and Le) on entry.
    CK_RV Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, uint64_t dataLength,
                  uint8_t* output, uint64_t* outputLength, uint16_t* sw, uint32_t timeout = 500);
    // The same for a command that carries a PIN, a key or a challenge
    // response: no byte of it in a trace line.
    CK_RV SensitiveCommand(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                           uint64_t dataLength);
    // GET RESPONSE while SW1 is 61 and room is left, appended at *used.
    CK_RV FetchResponse(uint16_t* sw, uint8_t* output, uint64_t capacity, uint64_t* used);
    // MSE SET (00 22 41 crt) of a key reference and an algorithm.
    CK_RV SetEnvironment(uint8_t crt, uint8_t keyReference, uint8_t algorithm);
    // VERIFY of the value as it stands; remembers the reference by type.
    CK_RV VerifyPlain(PinRecord* pin);
    // The PIN of a key or file operation (none for type 0).
    CK_RV VerifyFor(PinRecord* pin);
    // The default administrator key of the settings; false when none (or a
    // malformed one) is configured.
    bool DefaultAdminKey(uint8_t key[24]);
    // The new file's path: its id into fileId, the parent selected.
    CK_RV PrepareCreate(CardPath* path, uint8_t fileId[2]);
    // The FCP of the new file, the PIN and CREATE FILE (the card's answer
    // mapped, 6A89 as CARD_RV_OBJECT_EXISTS).
    CK_RV SendCreateFile(bool df, const uint8_t fileId[2], uint64_t size, const CardSpan* name,
                         const CardAccessList* access, PinRecord* pin);
    // The key reference a security environment names: bit 8 (a key of the
    // current DF) set unless the flavour is Gemalto or the path short.
    uint8_t EnvironmentReference(const CardPath* key);
    // PSO COMPUTE DIGITAL SIGNATURE of data (none: of the card's hash) with
    // its answer.
    CK_RV ComputeSignature(const uint8_t* data, uint64_t length, CardSpan* output);

    // The protected write's channel: opened when the update condition asks
    // for it, and the directory again selected inside it (again, else the
    // application); false (traced) when it is asked for and cannot be
    // opened.
    bool ChannelFor(bool* opened, const CardPath* again = nullptr);
    // The key record's components as PUT DATA of 70 { sdo kr { inner { tag value } } }.
    CK_RV PutKeyPart(uint8_t sdo, uint8_t kr, uint16_t inner, uint8_t tag, const uint8_t* value,
                     uint64_t length, bool sensitive);

private:
    CK_RV WrapAndSend(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                      uint64_t dataLength, uint8_t* output, uint64_t* outputLength, uint16_t* statusWord,
                      uint32_t timeout);
    CK_RV UnwrapAnswer(uint8_t* answer, uint64_t length, uint8_t* output, uint64_t* outputLength,
                       uint16_t* statusWord);
    CK_RV SendSelect(uint8_t p1, uint8_t p2, const uint8_t* data, uint64_t length, uint8_t* answer,
                     uint64_t* got);
    void TakeControlParameters(const uint8_t* answer, uint64_t length);
    CK_RV ChangeSoKey(PinRecord* oldKey, PinRecord* newKey);
};

// The Gemalto flavour: its own security conditions and key rules.
class CCardECC_Gemalto : public CCardECC
{
public:
    CCardECC_Gemalto(CReader* reader, const uint8_t* atr, uint64_t atrLength);
};

// The Oberthur flavour: access rules also under 9C, and the update counter
// in the 10-byte file FD02 of the application (6 bytes at offset 4).
class CCardECC_Oberthur : public CCardECC
{
public:
    CCardECC_Oberthur(CReader* reader, const uint8_t* atr, uint64_t atrLength);
    bool GetUpdateCounterFile(CardPath* file) override;
};

// The Oberthur cards of version 2.0: a write past the end of its file
// first resizes the file.
class CCardECC2_Oberthur : public CCardECC_Oberthur
{
public:
    CCardECC2_Oberthur(CReader* reader, const uint8_t* atr, uint64_t atrLength);
    CK_RV UpdateBinary(uint64_t offset, const uint8_t* data, uint64_t length) override;
    // 00 01 00 00 with the new size (at most 0x7FFF); 0 does nothing.
    virtual CK_RV ResizeFile(uint64_t size);
};

// The ATR table of the family (ended by a row whose masks are null).
extern const CardAtrEntry kIasEcc[];

// The driver of the first row that matches the ATR, its flavour from the
// row's maker; null when no row matches.
std::unique_ptr<CCard> CreateCardECC(CReader* reader, const uint8_t* atr, uint64_t atrLength);
// The drivers of the configured card types "ECC" (no flavour), "ECC
// Gemalto", "ECC Oberthur" and "ECC2 Oberthur", whatever the ATR.
std::unique_ptr<CCard> CreateCardECCConfigured(CReader* reader, const uint8_t* atr, uint64_t atrLength);
std::unique_ptr<CCard> CreateCardECCGemaltoConfigured(CReader* reader, const uint8_t* atr,
                                                      uint64_t atrLength);
std::unique_ptr<CCard> CreateCardECCOberthurConfigured(CReader* reader, const uint8_t* atr,
                                                       uint64_t atrLength);
std::unique_ptr<CCard> CreateCardECC2OberthurConfigured(CReader* reader, const uint8_t* atr,
                                                        uint64_t atrLength);
