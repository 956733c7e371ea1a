// The Gemplus and Gemalto card family: the GPK cards (the ISO file commands
// with 4-byte data units, proprietary commands of class 80 such as GET
// INFO) and the Java-card applets GemXpresso, IDPrime SIS and IDPrime MD
// (ISO 7816-4 and -8 with class 00).  One class carries them all; the card
// type decides the command set: GPK (types 11 to 13) addresses binary files
// in 4-byte words and never asks a PIN's tries, type 14 (GemXpresso and
// IDPrime SIS) and type 15 (IDPrime MD) address bytes and ask the tries with
// GET DATA.
//
// This file set holds recognition, the family's data, mechanisms, serial
// number, application and file selection (with the file size and the
// compact security attributes of the FCI), the PIN commands, binary files,
// the data objects of GET DATA and PUT DATA and the search for an empty key
// container in EF(Key Containers Info).  CCardGemplusKeys.cpp holds the key
// operations: public-key reads and probes, import by PUT DATA of 7F48/7F49
// templates, generation on the card, deletion by DELETE KEY or by an empty
// key, and the private operations (MSE and PSO on the Java-card types, the
// little-endian class-80 commands on the GPK cards).
// CCardGemplusSm.cpp holds the secure-messaging channel: a triple-DES
// channel opened by mutual authentication under static keys derived from a
// master key and the card's CIN, or an AES channel opened by an ephemeral
// EC key agreement followed by terminal and card authentication.  While it
// is on, SendCommand wraps the commands (87/85, 97, 8E) and unwraps the
// answers (87/85, 99, 8E).
//
// Every answer is read through CCardTlvReader; PIN and key commands go with
// sensitiveCommand set, so no PIN or key byte reaches a trace line.
//
// Trace lines begin "CardGemplus - ".
#pragma once

#include "foundation/util/CBuffer.h"
#include "pkcs11/cards/CCard.h"
#include "pkcs11/cards/CCardTlvReader.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct DerValue;
struct EccCurve;
struct Pkcs15PrivateKeyObject;

// The settings of the channel, in [SmartCard Gemplus]: two named master
// keys of a deployment (MasterKeyName1/MasterKey1, MasterKeyName2/
// MasterKey2, 32 hex digits), the terminal key sets of the EC scheme
// (TerminalCertificate and TerminalKey or TerminalMaskedKey for the cards
// other than IDPrime MD; the same names with the suffix "MD" for IDPrime
// MD), and AcceptUnverifiedCards (false by default: a card whose signature
// cannot be checked is refused).  None has a built-in value; none is ever
// traced.
#define GEMPLUS_SM_SECTION "SmartCard Gemplus"

// The secure-messaging state, zero after construction and after the
// session ends.
struct GemplusSmState
{
    uint8_t smActive;
    uint8_t hostChallenge[8];
    uint8_t hostId[8];
    uint8_t hostRandom[32];
    uint8_t cardChallenge[8];
    uint8_t chipSerial[8];
    uint8_t cin[8];
    uint8_t cardRandom[32];
    uint8_t staticMacKey[16];
    uint8_t staticEncKey[16];
    uint8_t sessionMacKey[16];
    uint8_t sessionEncKey[16];
    uint8_t ssc[16];
    uint64_t blockSize;
    // The EC scheme: the X coordinates of the host's ephemeral point and of
    // the card's answer point (hostPointLength, cardPointLength bytes).
    uint8_t hostPointX[66];
    uint8_t cardPointX[66];
    uint64_t hostPointLength;
    uint64_t cardPointLength;
};

// The GPK variants that GET INFO tells apart (its second answer byte 08 or
// 09); both have files of 4096 bytes.
#define CARD_TYPE_GEMPLUS_GPK_08 12u
#define CARD_TYPE_GEMPLUS_GPK_09 13u

// The applications the family works in.
extern const uint8_t kGemplusCardManagerAid[8];
extern const uint8_t kGemplusJavaCardAid[12];
extern const uint8_t kGemplusIdPrimeAid[13];
extern const uint8_t kGemplusIdPrimeAidOld[13];

class CCardGemplus : public CCard
{
public:
    // The CCard part, the chunk sizes from the reader's maximum transfer,
    // manufacturer and model of the family's ATR table row.
    CCardGemplus(CReader* reader, const uint8_t* atr, uint64_t atrLength);
    ~CCardGemplus() override;

    // ---- CCard operations ------------------------------------------------------
    // Seven mechanisms are asked; those of applet version 4 only where the
    // applet has it.
    CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info) override;
    // Upper-case hex: GET INFO A0 on the GPK variants, else the chip
    // identification of the CPLC data.  Needs room for 16 characters.
    CK_RV GetSerialNumber(char* text, uint64_t* length) override;
    // Nothing is sent while secure messaging is on or without an AID.  The
    // first AID selected becomes familyAid; the answer is not handed out.
    CK_RV SelectAID(const uint8_t* aid, uint64_t length, CardSpan* response) override;
    // Keeps fileSize, readCondition and updateCondition of the answer.
    CK_RV SelectFile(CardPath* path, CardSpan* response, CardSpan* fci) override;
    uint64_t GetPinStatus(const PinRecord* pin, bool askCard) override;
    CK_RV VerifyPin(PinRecord* pin) override;
    CK_RV ChangePin(PinRecord* oldPin, PinRecord* newPin) override;
    CK_RV UnlockPin(PinRecord* unblock, PinRecord* newPin) override;
    CK_RV CheckAccessibility(CardPath* path, uint8_t reference, uint64_t flags, uint64_t* answer) override;
    // From the path's start offset (its reference field), as far as the
    // file and the buffer go; with a TLV count cut to that many objects.
    CK_RV ReadFile(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t tlvCount) override;
    // Imports (generateOnCard 0) or generates the key of keyPath->reference
    // after the PIN; keyPath is cleared.
    CK_RV CreateKey(CardKeyRecord* key, const CardAccessList* access, PinRecord* pin,
                    CardPath* keyPath) override;
    // A key named by an empty path and its non-zero reference; else
    // CKR_FUNCTION_FAILED.
    CK_RV DeleteFile(CardPath* path, PinRecord* pin) override;
    // Deletes every key of EF(Key Containers Info) that holds one; 0.
    CK_RV DeleteAllKeys(PinRecord* pin) override;
    // keyType CKK_RSA (1024 to 4096 bits) or CKK_EC (256 to 521), size 0
    // for any, and the probe of the reference.
    bool IsKeySizeSupported(uint8_t keyType, uint64_t size, uint64_t flags, uint8_t reference) override;
    // The public part of key reference keyPath->reference: RSA (key types
    // unknown and RSA), then EC on applet version 4.
    CK_RV ReadPublicKey(CardPath* keyPath, CardKeyRecord* key) override;
    // CKM_RSA_PKCS or CKM_RSA_PKCS_OAEP (word: the CK_RSA_PKCS_OAEP_PARAMS
    // of the caller, whose hash names the card's algorithm).
    CK_RV Decrypt(CK_MECHANISM_TYPE mechanism, uint64_t word, CardPath* key, PinRecord* pin,
                  const CardSpan* input, CardSpan* output) override;
    // CKM_RSA_PKCS and CKM_RSA_PKCS_PSS (SignRsa), CKM_ECDSA (SignEcdsa).
    CK_RV Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
               CardSpan* output) override;
    // ECDH: parameters hold the other party's X || Y; the shared secret out.
    CK_RV DeriveKey(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* parameters,
                    CardSpan* output) override;
    CK_RV WriteFile(CardPath* path, const CardSpan* data, PinRecord* pin) override;
    CK_RV GetKeyFileSizes(uint64_t modulusBits, uint64_t* sizes, uint64_t flags) override;
    // An empty key container for a private key (flag 0x40000): the base
    // slot carries no key type, so a size of the EC range (up to 521 bits)
    // asks for an EC container and any other for RSA (the family's RSA
    // keys start at 1024 bits).  See FindFreeContainer.
    CK_RV FindFreeFileId(uint64_t objectFlags, CardPath* path) override;
    CK_RV CheckStatusWord(uint16_t statusWord) override;
    // Opens a session when none is on and none was tried; true when on.
    bool StartSecureMessaging() override;
    // Ends the session when one is on and force is set or it was not
    // opened automatically.
    void ClearSecureMessaging(bool force) override;
    // Every command of the family: reopens an automatic session that was
    // lost, then WrapAndSend or WrapAndSendChained.
    CK_RV SendCommand(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                      uint64_t dataLength, uint8_t* output, uint64_t* outputLength, uint16_t* statusWord,
                      uint32_t timeout) override;

    // ---- The family's own operations -----------------------------------------
    // Selects the family's application (IDPrime MD: its AID, the older one
    // when the card has not the newer; others the AID in use or the type's
    // default); an IDPrime MD card copies familyAid into aid when given.
    virtual CK_RV SelectApplet(CBuffer* aid);
    // UPDATE BINARY in writeChunk pieces; CKR_DEVICE_MEMORY without a
    // command when the data would pass the end of the selected file.
    virtual CK_RV UpdateBinary(uint64_t offset, const uint8_t* data, uint64_t length);
    // Opens secure messaging for a file whose read condition asks for it,
    // marked automatic, and keeps the reader session for 10 seconds when no
    // lock delay is configured; true when it is on.
    virtual bool StartFileSecureMessaging();
    // GET DATA DF30 once: "vM.dd" or "M.d.d." forms; 1.0 when none.
    virtual void ReadAppletVersion();
    // The reference of the authentication template of a security
    // environment; 0 when there is none.
    virtual uint8_t GetAuthenticationReference(uint8_t environment);
    // True when the key's PKCS#15 usage allows every asked operation.
    virtual bool CheckKeyUsage(const DerValue& usage, uint64_t asked);
    // The first byte of a key's header data object; false on a failure.
    virtual bool GetKeyHeaderByte(uint8_t templateTag, uint16_t dataTag, uint8_t keyReference, uint8_t* out);
    // GET DATA 00 CA P1 P2 with Le expected (again with the card's length
    // on 61xx or 6Cxx); true on 9000.
    virtual bool GetData(uint8_t p1, uint8_t p2, uint8_t* out, uint64_t* outLength, uint64_t expected,
                         uint64_t capacity);
    // PUT DATA 00 DB 00 FF of A5 { tag, value } (at most 123 bytes).
    virtual CK_RV PutData(uint16_t tag, const uint8_t* data, uint64_t length);
    // Called after a failed write; nothing in this family.
    virtual void ReportAccessFailure(const char* operation, uint8_t condition);
    // Applet 4.x with an odd tens digit of the minor version: PIN change
    // and unblock send the old value's length first, with class 80.
    virtual bool HasExtendedPinCommands();
    // ---- Keys (CCardGemplusKeys.cpp) ---------------------------------------------
    // True before applet version 4; then true when the card answers the
    // public-key request of the reference (RSA: 7F49 80; EC: the curve).
    virtual bool ProbeRsaKey(uint8_t reference);
    virtual bool ProbeEcKey(uint8_t reference);
    // The public-key reads of ReadPublicKey; *found gets the key type read.
    // An answer whose lengths run past it gives CKR_DEVICE_ERROR.
    virtual CK_RV ReadRsaPublicKey(CardPath* keyPath, CardKeyRecord* key, uint8_t* found);
    virtual CK_RV ReadEcPublicKey(CardPath* keyPath, CardKeyRecord* key, uint8_t* found);
    // The private operations of Sign; an answer longer than the output is
    // refused (CKR_BUFFER_TOO_SMALL) before anything is copied.
    virtual CK_RV SignRsa(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
                          CardSpan* output);
    virtual CK_RV SignEcdsa(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
                            CardSpan* output);
    // DELETE KEY where the applet has it, else an empty key of the read
    // key's kind and size (size when the key gives none); a key that cannot
    // be read is absent: 0 without a command.
    virtual CK_RV DeleteKey(uint8_t reference, uint64_t size, PinRecord* pin);
    // WriteRsaKey or WriteEcKey by keyType.
    virtual CK_RV WriteKey(CardKeyRecord* key);
    // PUT DATA of the private parts (unless publicOnly), the exponent and
    // the modulus.
    virtual CK_RV WriteRsaKey(CardKeyRecord* key, bool publicOnly);
    virtual CK_RV WriteEcKey(CardKeyRecord* key, bool publicOnly);
    // GenerateRsaKey or GenerateEcKey by keyType.
    virtual CK_RV GenerateKey(CardKeyRecord* key);
    virtual CK_RV GenerateRsaKey(CardKeyRecord* key);
    virtual CK_RV GenerateEcKey(CardKeyRecord* key);
    // The curve of card key reference from its domain parameters (81 to
    // 85), identified as a named curve; null when it cannot be read.
    virtual EccCurve* ReadKeyCurve(uint8_t reference);
    // PUT DATA 0C DB of each component of the curve (80 to 87), the point
    // (86, unless null or zero) and the private value (90, unless null).
    virtual bool WriteEcComponents(uint8_t reference, const EccCurve* curve, const uint8_t* x,
                                   const uint8_t* y, const uint8_t* privateValue);
    // The key reference of an empty container of EF(Key Containers Info)
    // (50 34 below rootPath) that fits: its kind is keyType (CKK_RSA or
    // CKK_EC), its path is record's path, RSA containers have the modulus
    // size of record->size, its usage allows kindFlags.  The reference goes
    // into record->reference; CKR_DEVICE_MEMORY when none is free.
    virtual CK_RV FindFreeContainer(uint64_t keyType, uint64_t kindFlags, CardPath* record);

    // ---- Secure messaging (CCardGemplusSm.cpp) ----------------------------------
    // One command, wrapped while a session is on.  WrapAndSendChained always
    // cuts long commands, asks Le only of commands without data and
    // collects at most 1024 answer bytes; WrapAndSend cuts unless
    // noChaining is set and collects up to 2048.
    virtual CK_RV WrapAndSend(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                              uint64_t dataLength, uint8_t* output, uint64_t* outputLength,
                              uint16_t* statusWord, uint32_t timeout);
    virtual CK_RV WrapAndSendChained(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                                     uint64_t dataLength, uint8_t* output, uint64_t* outputLength,
                                     uint16_t* statusWord, uint32_t timeout);
    // The 16-byte master key of a key information: "0x" + 32 digits or
    // "TEST", else a deployment key set of that name.
    virtual bool GetSecureMessagingMasterKey(const char* keyInfo, uint8_t* masterKey);
    virtual bool OpenSymmetricSecureMessaging(const char* keyInfo);
    virtual bool OpenEcSecureMessaging(const char* keyInfo);
    // The handshake steps, each true on success.
    virtual bool EcKeyAgreement(const char* keyInfo, uint8_t* secret, uint64_t* length);
    virtual bool ReadChipSerialNumber(uint8_t* out, uint64_t n);
    virtual bool ReadCin(uint8_t* out, uint64_t n);
    virtual bool DeriveStaticKeys(const char* keyInfo, const uint8_t* cinBytes, uint8_t* macKey,
                                  uint8_t* encKey);
    virtual bool DeriveEcSessionKeys(const uint8_t* secret, uint64_t length, uint8_t* macKey,
                                     uint8_t* encKey);
    virtual bool DeriveSymmetricSessionKeys(const uint8_t* hostRandom, const uint8_t* cardRandom,
                                            uint8_t* macKey, uint8_t* encKey);
    // PSO VERIFY CERTIFICATE of the terminal's certificate (hex text); the
    // terminal id (the last 8 bytes of its holder reference) into id.
    virtual CK_RV VerifyTerminalCertificate(const char* certificate, uint8_t* id, uint64_t* idLength);
    // XORs the key with the keystream of SHA-1(certificate text || counter).
    virtual void UnmaskTerminalKey(uint8_t* key, uint64_t length, const char* certificate);
    virtual bool TerminalAuthenticate(const uint8_t* privateKey, uint64_t keyLength, const uint8_t* id,
                                      uint64_t idLength);
    virtual bool CardAuthenticate();
    virtual bool MutualAuthenticate(const uint8_t* staticMac, const uint8_t* staticEnc,
                                    const uint8_t* hostChallenge, const uint8_t* hostId,
                                    const uint8_t* hostRandom, uint8_t* cardChallenge,
                                    const uint8_t* chipSerial, uint8_t* cardRandom);
    // Triple-DES CBC with a zero IV (blocks of 8) or AES-CBC with the IV
    // AES(key, ssc) (blocks of 16), in place; without chaining every block
    // alone.
    virtual bool SmCipher(uint8_t* data, uint64_t length, const uint8_t* key, uint64_t keyLength,
                          bool encrypt, bool chaining);
    // Retail MAC (blocks of 8) or AES-CMAC (blocks of 16) of counter (or
    // zeros) || data || 80 00..; blockSize bytes.
    virtual bool SmComputeMac(const uint8_t* key, const uint8_t* counter, const uint8_t* data,
                              uint64_t length, uint8_t* mac);
    // True when the last blockSize bytes are the MAC of those before them;
    // *length then leaves the MAC out.
    virtual bool SmVerifyMac(const uint8_t* key, const uint8_t* counter, const uint8_t* data,
                             uint64_t* length);
    virtual void IncrementSsc(uint8_t* counter);

    bool IsGpk() const;
    bool TakesOaepParameters() const override { return !IsGpk(); }
    // Types 14 and 15: the ISO command set, bytes as offsets.
    bool IsJavaCard() const;

    // ---- Data -----------------------------------------------------------------
    // Bytes per READ BINARY (a multiple of 4, at most 252) and per UPDATE
    // BINARY (at most 192).
    uint64_t readChunk;
    uint64_t writeChunk;
    // The compact security conditions of the file selected last (0: free).
    uint8_t readCondition = 0;
    uint8_t updateCondition = 0;
    // The application the family works in.
    CBuffer familyAid;
    // The secure-messaging state and what it owns in the EC scheme.
    GemplusSmState sm{};
    EccCurve* smCurve = nullptr;
    std::string cardVerificationKeys;
    std::string terminalCertificate;
    uint8_t terminalKey[32] = {};
    bool terminalKeyMasked = false;
    // An opening is under way or has failed; commands go through
    // WrapAndSendChained; the session was opened automatically; it was
    // opened for a file.
    bool smTried = false;
    bool smChainedVariant = false;
    bool smAutomatic = false;
    bool smForFile = false;
    // The size of the file selected last.
    uint64_t fileSize = 0;

protected:
    // Sends one command, then maps its status word (CheckStatusWord); the
    // transport's error unchanged.  *sw gets the word.
    CK_RV Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, uint64_t dataLength,
                  uint8_t* output, uint64_t* outputLength, uint16_t* sw);
    // Sends a command that carries a PIN or key bytes (sensitiveCommand
    // set around it) from a block that is wiped afterwards.
    CK_RV SendSensitive(uint8_t cla, uint8_t ins, uint8_t p2, const uint8_t* data, uint64_t length);
    // CHANGE REFERENCE DATA or RESET RETRY COUNTER of the second record's
    // reference with both values (the extended form: class 80, the first
    // value's length in front).
    CK_RV SendPinPair(uint8_t ins, bool extended, const PinRecord* first, const PinRecord* second);
    // Fetches with GET RESPONSE what a 61xx announces, appended at *used
    // within capacity, while the card announces more.
    CK_RV FetchResponse(uint16_t* sw, uint8_t* output, uint64_t capacity, uint64_t* used);
    // One command whose answer (Le at most 256; again with the exact length
    // the card names by 6Cxx) and what its 61xx announce are collected into
    // output, up to capacity; *sw keeps 61xx or 6Cxx when the card had more
    // than that (MoreThanRoom).
    CK_RV Collect(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, uint64_t dataLength,
                  uint8_t* output, uint64_t capacity, uint64_t* used, uint16_t* sw);
    static bool MoreThanRoom(uint16_t sw) { return (sw >> 8) == 0x61 || (sw >> 8) == 0x6C; }
    // GET DATA 00 CB 00 FF with a header list, the answer collected.
    CK_RV GetDataList(const uint8_t* list, uint64_t listLength, uint8_t* output, uint64_t capacity,
                      uint64_t* used);
    // WriteKey, or GenerateKey with generateOnCard set, with their traces.
    CK_RV WriteOrGenerateKey(CardKeyRecord* key);
    // Writes an all-zero key of the kind (CARD_KEY_RSA or CARD_KEY_EC) and
    // size in bits to the reference, which empties it; an EC key takes the
    // curve of read.
    CK_RV WriteEmptyKey(uint8_t reference, uint8_t kind, uint64_t size, const CardKeyRecord* read);

private:
    CK_RV WrapAndSendCommon(bool chained, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2,
                            const uint8_t* data, uint64_t dataLength, uint8_t* output, uint64_t* outputLength,
                            uint16_t* statusWord, uint32_t timeout);
    CK_RV UnwrapAnswer(uint8_t* answer, uint64_t length, uint8_t* output, uint64_t* outputLength,
                       uint16_t* statusWord);
    bool LoadTerminalKeySet();
    // SELECT of familyAid by name; false (with its trace) when refused.
    bool SelectFamilyApplication();
    CK_RV SendSelect(uint8_t p1, const uint8_t* bytes, uint64_t length, uint8_t* answer, uint64_t* got,
                     uint16_t* sw);
    bool TakeFileControl(const uint8_t* answer, uint64_t length);
    CK_RV ReadContainers(uint8_t* buffer, uint64_t capacity, uint64_t* length);
    // Each private-key object of EF(Key Containers Info) in turn until visit
    // answers false; CKR_DEVICE_ERROR for an object that runs past the file.
    CK_RV WalkContainers(const std::function<bool(const Pkcs15PrivateKeyObject&)>& visit);
    // The public-key request of a reference (the header list's last bytes
    // after B6 03 83 01 kk 7F 49), its answer collected.
    CK_RV RequestPublicKey(uint8_t reference, const uint8_t* asked, uint64_t askedLength, uint8_t* answer,
                           uint64_t capacity, uint64_t* used, const char* readFailed,
                           const char* fetchFailed);
    // The key of an operation selected: its directory, or with an empty
    // path the application in use (not behind a PIN pad).
    void SelectKeyDirectory(CardPath* key);
    // The key selected, the PIN verified, MSE SET of the DST with the
    // algorithm, PSO HASH and PSO COMPUTE DIGITAL SIGNATURE collected.
    CK_RV SignHash(CardPath* key, PinRecord* pin, uint8_t algorithm, const char* environmentFailed,
                   const uint8_t* hash, uint64_t hashLength, uint8_t* signature, uint64_t capacity,
                   uint64_t* got, uint16_t* sw);
    // The GPK forms: the application without its last 3 bytes and the PIN's
    // directory selected, the input reversed, the key and algorithm chosen.
    CK_RV PrepareGpkOperation(CardPath* key, PinRecord* pin, CBuffer* work, uint8_t algorithm);
    CK_RV SignGpk(CardPath* key, PinRecord* pin, const CardSpan* input, CardSpan* output);
    CK_RV DecryptGpk(CardPath* key, PinRecord* pin, const CardSpan* input, CardSpan* output);
};

// GPK: type 11, 12 or 13 by the answer to GET INFO; the card manager
// selected.
class CCardGemplusGPK : public CCardGemplus
{
public:
    CCardGemplusGPK(CReader* reader, const uint8_t* atr, uint64_t atrLength);
};

// Type 14 under the model "GemXpresso" or "IDPrime SIS".
class CCardGemXpresso : public CCardGemplus
{
public:
    CCardGemXpresso(CReader* reader, const uint8_t* atr, uint64_t atrLength);
};

class CCardGemaltoIDPrimeSIS : public CCardGemplus
{
public:
    CCardGemaltoIDPrimeSIS(CReader* reader, const uint8_t* atr, uint64_t atrLength);
};

// Type 15, IDPrime MD: CCardGemaltoIDPrimeMD.h.

// The ATR table of the family (ended by a row whose masks are null).
extern const CardAtrEntry kGemplusAtrs[];

// The driver of the first row that matches the ATR, chosen by the row's
// model: "GPK", "GemXpresso", "IDPrime SIS", else IDPrime MD; null when no
// row matches.
std::unique_ptr<CCard> CreateCardGemplus(CReader* reader, const uint8_t* atr, uint64_t atrLength);
// The drivers of the configured card types, whatever the ATR.
std::unique_ptr<CCard> CreateCardGemplusGpkConfigured(CReader* reader, const uint8_t* atr,
                                                      uint64_t atrLength);
std::unique_ptr<CCard> CreateCardGemXpressoConfigured(CReader* reader, const uint8_t* atr,
                                                      uint64_t atrLength);
std::unique_ptr<CCard> CreateCardIdPrimeSisConfigured(CReader* reader, const uint8_t* atr,
                                                      uint64_t atrLength);
std::unique_ptr<CCard> CreateCardIdPrimeMdConfigured(CReader* reader, const uint8_t* atr, uint64_t atrLength);
