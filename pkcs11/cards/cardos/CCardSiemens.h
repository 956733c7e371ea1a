// The CardOS card drivers: CCardSiemens speaks the command set of CardOS
// 4.x cards, CCardSiemens50 that of CardOS 5.x.  Both answer the CCard
// operations of file access (SELECT by path or file id with the file size
// from the control parameters, READ and UPDATE BINARY, DELETE FILE, a free
// file id), PIN handling with local references, the chip serial number, and
// the private-key operations: RSA signing and deciphering (with the 4.x
// fallback chains), on 5.x also ECDSA and ECDH.  The personalisation
// (CCardSiemensPerso.cpp) builds and erases the file system, creates PIN
// objects, moves a factory card to a start key and generates RSA keys on
// the card; its commands of class 84 go with secure messaging
// (CCardSiemensSm.cpp): triple-DES MAC and CBC on 4.x, AES-CMAC and AES-CBC
// on 5.x, keyed by the security officer's 16-byte start key.
//
// Trace lines begin "CardSiemens - "; the PIN operations "CCardSiemens - ".
#pragma once

#include "pkcs11/cards/CCard.h"

#include <cstdint>
#include <memory>

// Object kinds of BuildFcp and EncodeAccessConditions.
#define CARDOS_OBJECT_EF 1u
#define CARDOS_OBJECT_DF 2u
#define CARDOS_OBJECT_SECURITY 3u

// The secrets of the CardOS family that a card is personalised with: the
// factory transition data (32 bytes) and the default start key (16 bytes) of
// each generation, and the 16-byte constant of the 5.x key derivation.
// They are settings of [SmartCard CardOS] (hex; FactoryData4, FactoryData5,
// StartKey4, StartKey5, DerivationConstant) whose defaults are placeholders
// that the card simulator shares: real cards need the family's own values.
struct CardOsSecrets
{
    uint8_t factoryData[32];
    uint8_t startKey[16];
    uint8_t derivation[16];
};
// The placeholder defaults of a generation (4 or 5).
const CardOsSecrets& CardOsDefaultSecrets(int generation);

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
    // A PIN record of reference 0 is the security officer's start key: it is
    // installed as the secure-messaging key, no command is sent.
    CK_RV VerifyPin(PinRecord* pin) override;
    CK_RV ChangePin(PinRecord* oldPin, PinRecord* newPin) override;
    CK_RV UnlockPin(PinRecord* unblock, PinRecord* newPin) override;
    // Personalisation (CCardSiemensPerso.cpp).  CreateDF and
    // CreateSecurityFile leave the path shortened to the parent.
    CK_RV CreateDF(uint64_t size, const CardSpan* content, const CardAccessList* access, PinRecord* pin,
                   CardPath* path) override;
    CK_RV CreateEF(uint64_t size, const CardSpan* content, const CardAccessList* access, PinRecord* pin,
                   CardPath* path) override;
    CK_RV CreateSecurityFile(uint64_t size, const CardSpan* content, const CardAccessList* access,
                             PinRecord* pin, CardPath* path, const char* puk) override;
    // Only keys generated on the card.
    CK_RV CreateKey(CardKeyRecord* key, const CardAccessList* access, PinRecord* pin,
                    CardPath* keyPath) override;
    CK_RV DeleteAllFiles(PinRecord* soPin) override;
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
    // Commands of class x4 are wrapped while an encryption key is installed:
    // the data, 8 MAC bytes, 80 and zeros to a whole number of blocks,
    // encrypted.  Answers are not unwrapped.
    CK_RV SendCommand(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                      uint64_t dataLength, uint8_t* output, uint64_t* outputLength, uint16_t* statusWord,
                      uint32_t timeout) override;
    CK_RV CheckStatusWord(uint16_t statusWord) override;

    // ---- Own operations -----------------------------------------------------

    // Writes into the selected file at the offset, in pieces of writeChunk;
    // CKR_DEVICE_MEMORY before any command when the data would pass the end
    // of the file.
    virtual CK_RV UpdateBinary(uint64_t offset, const uint8_t* data, uint64_t length);
    // Formats the card with a master file of size bytes (0: 1024) after
    // moving it to the SO key as start key; 0 at once when there is one.
    virtual CK_RV CreateMF(uint64_t size, const CardAccessList* access, PinRecord* soPin);
    // Deletes the file named by the last two bytes of the path from its
    // parent directory.  0 as well when the card says the file or the
    // directory is not there; every other failure is returned.
    virtual CK_RV DeleteFileById(CardPath* path);
    // Wipes both keys and installs them from a start key: on 4.x both are
    // the key; on 5.x the MAC key is the key and the encryption key is
    // derived from it with the family's derivation constant.
    virtual CK_RV SetSecureMessagingKey(const uint8_t* key, uint64_t length);
    // CBC encryption in place with a zero IV (4.x: DES or triple DES; 5.x:
    // AES, the IV the stored encryption key's encryption of zeros).
    virtual CK_RV EncryptCbc(uint8_t* data, uint64_t length, const uint8_t* key, uint64_t keyLength);
    // The CardOS access bytes of a new object (kind CARDOS_OBJECT_*), count
    // of them: 10 for files, 9 for security objects; another count gives 5.
    virtual CK_RV EncodeAccessConditions(uint32_t kind, const CardAccessList* access, uint8_t* out,
                                         uint64_t count);
    // A generic access value as a CardOS access byte, and back.
    virtual uint8_t MapAccessCondition(uint8_t generic);
    virtual uint8_t GenericAccessCondition(uint8_t reference);
    // The file control parameters of a new object; *outLength is the
    // capacity on entry.
    virtual CK_RV BuildFcp(uint32_t kind, uint16_t id, uint64_t size, const CardAccessList* access,
                           uint8_t* out, uint64_t* outLength, const uint8_t* dfName, uint64_t dfNameLength);
    // The bit-alignment helper of the SetCOS family (not used here): mode
    // not 0 shifts left behind a count byte, mode 0 reads the count and
    // shifts right.  48 for empty input.
    virtual CK_RV AlignBits(uint32_t mode, const uint8_t* data, uint64_t length, uint8_t* out,
                            uint64_t* outLength, const uint8_t* shift);
    // An RSA key pair of 1024 to 2048 bits made on the card; the path ends
    // with the public-key file id.
    virtual CK_RV GenerateKeyPair(CardKeyRecord* key, const CardAccessList* access, PinRecord* pin,
                                  CardPath* keyPath);
    // Writes the ATR the card answers from its next reset.
    virtual CK_RV SetAtr(uint32_t baudRate, bool longVariant);
    // Traces every file id the directory holds (diagnostics).
    virtual CK_RV ProbeFiles(CardPath* directory);
    // The 8-byte MAC of a command (INS, P1, P2, length byte, data).
    virtual CK_RV ComputeMac(uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, uint64_t length,
                             uint8_t out[8]);
    // Moves a card in its manufacturing, administration or initialisation
    // phase from the factory key over the default start key to the SO's
    // 16-byte key.
    virtual CK_RV SetStartKey(PinRecord* soPin);
    // Puts the default start key back and wipes the secure-messaging keys.
    virtual CK_RV ResetStartKey(PinRecord* soPin);
    // True when the master file can be selected.
    virtual bool IsMFPresent();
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
    // The family's secrets of this card's generation: the settings or their
    // defaults.  False (traced) when a setting is not hex of its length.
    bool LoadSecrets(CardOsSecrets* secrets);
    // Sends a command of class 84 and maps its status word.
    CK_RV SecureCommand(uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, uint64_t dataLength,
                        uint32_t timeout = 500);
    // Selects the parent of a path ending with a 2-byte id, shortening the
    // record by 2; 48 for a path shorter than 2 bytes.
    CK_RV SelectParent(CardPath* path, const char* failure);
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

private:
    // The steps of ReadPublicKey: the public-key file of a key path (the
    // path itself or, with a key reference, the path and 22 <reference>);
    // false when it does not fit a path record.  The rewrite of a file in
    // the card's own form as DER (a failure is traced and changes nothing).
    static bool PublicKeyFile(const CardPath* keyPath, CardPath* file);
    void RewritePublicKeyAsDer(CardPath* file, const CardKeyRecord* key);
    // The steps of CreateSecurityFile: the object's 8-byte value (the PUK
    // text for 0040, the first 8 bytes of the encryption key for 004F, else
    // the 8-byte PIN), checked before any command; the PUT DATA of its
    // parameters and value; the PUT DATA of its security reference; the
    // verification of the new object in the parent directory.
    CK_RV TakeSecurityValue(uint16_t id, const uint8_t* pinValue, uint64_t pinLength, const char* puk,
                            uint8_t value[8]);
    CK_RV PutSecurityData(uint16_t id, const CardAccessList* access, const uint8_t value[8]);
    CK_RV PutSecurityReference(uint8_t reference);
    CK_RV VerifySecurityObject(const CardPath* parent, uint8_t reference, const uint8_t value[8]);
    // The steps of GenerateKeyPair: the public exponent the card is given
    // (at most 8 bytes, 65537 when empty); the public-key file created in
    // the parent directory after the PIN is verified, the path restored;
    // the five key-generation objects of the private-key components.
    static CK_RV TakeKeyExponent(const CardKeyRecord* key, const uint8_t** exponent, uint64_t* length);
    CK_RV CreatePublicKeyFile(CardPath* keyPath, PinRecord* pin, uint8_t pinReference);
    CK_RV PutKeyGenerationObjects(uint64_t bits, uint8_t keyNumber, uint8_t pinReference);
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

    // The 5.x parameters: the 4.x elements with the 5.x size tags, then the
    // security attributes.
    CK_RV BuildFcp(uint32_t kind, uint16_t id, uint64_t size, const CardAccessList* access, uint8_t* out,
                   uint64_t* outLength, const uint8_t* dfName, uint64_t dfNameLength) override;

    virtual CK_RV SignRsa(CardPath* key, const CardSpan* input, CardSpan* output);
    virtual CK_RV SignEcdsa(CardPath* key, const CardSpan* input, CardSpan* output);
    // The security attributes of a 5.x object.  Their coding is not known to
    // this driver: directories get 81 00 90 00 and the answer is
    // CKR_FUNCTION_NOT_SUPPORTED, so no 5.x object is created with access
    // conditions it did not ask for.
    virtual CK_RV EncodeSecurityAttributes(uint32_t kind, const CardAccessList* access, uint8_t* out,
                                           uint64_t* outLength);

private:
    // The MSE and PSO of a signature and the answer's collection.
    CK_RV SignWith(CardPath* key, uint8_t algorithm, const CardSpan* input, CardSpan* output,
                   uint32_t timeout);
};

// The ATR table of the CardOS family (ended by a row whose masks are null).
extern const CardAtrEntry kCardOsAtrs[];

// The driver for a card whose ATR is in the CardOS table, by the version of
// its row: CCardSiemens on CardOS 4.x, CCardSiemens50 on CardOS 5.x; null
// for any other ATR.
std::unique_ptr<CCard> CreateCardSiemens(CReader* reader, const uint8_t* atr, uint64_t atrLength);
// The drivers of the configured card types "Siemens CardOS" and "Siemens
// CardOS 50", whatever the ATR.
std::unique_ptr<CCard> CreateCardSiemensConfigured(CReader* reader, const uint8_t* atr, uint64_t atrLength);
std::unique_ptr<CCard> CreateCardSiemens50Configured(CReader* reader, const uint8_t* atr, uint64_t atrLength);
