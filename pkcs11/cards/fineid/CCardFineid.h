// The FINEID identity cards and the MyEID PKCS#15 applet, both on the
// SetCOS 4.4 command set of CCardSetec44.
//
// CCardFineid: FCP headers (62 ..) for file creation with the content
// written after CREATE FILE, RSA key generation (GENERATE with 30 .. 02
// <exponent>) and import (PUT DATA 01 80 .. 89, one component each), PIN
// objects by PUT DATA 01 <reference>, the SetCOS decipher in 128-byte parts
// with the prefixes 00, 81 and 82; the third generation (byte 12 of a
// 20-byte ATR is 03) signs with PSO HASH and COMPUTE DIGITAL SIGNATURE
// (PKCS#1 v1.5, PSS, ECDSA) and decrypts with OAEP algorithm bytes.
//
// CCardMyEID: card information (GET DATA 01 A0: version and serial), PIN
// references 1, 2 and 3, INITIALIZE APPLET when 3F00 is created, the
// application identifier of 3F00 5015, the 19-byte PIN object, applet
// activation and re-initialisation, its decipher environment and the key
// file's life-cycle check after each signature.
//
// PIN objects and key components go with sensitiveCommand set, from
// blocks that are wiped afterwards.  Trace lines begin "CardFineid - " or
// "CardMyEID - ".
#pragma once

#include "pkcs11/cards/setcos/CCardSetec.h"

#include <cstdint>
#include <memory>

class CCardFineid : public CCardSetec44
{
public:
    CCardFineid(CReader* reader, const uint8_t* atr, uint64_t atrLength);

    // Version 3: a model other than "MyEID" with a major version of 3 or
    // more.
    bool IsVersion3() const;

    CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info) override;
    // The local-reference flag cleared, then the SetCOS verification.
    CK_RV VerifyPin(PinRecord* pin) override;
    CK_RV CreateDF(uint64_t size, const CardSpan* content, const CardAccessList* access, PinRecord* pin,
                   CardPath* path) override;
    CK_RV CreateEF(uint64_t size, const CardSpan* content, const CardAccessList* access, PinRecord* pin,
                   CardPath* path) override;
    // content: the PIN object (at least 16 bytes; the PUK text, at most 8
    // characters, goes into bytes 9 to 16); access->access[1]: the PIN type
    // the object is for; pin: the PIN that authorises it.
    CK_RV CreateSecurityFile(uint64_t size, const CardSpan* content, const CardAccessList* access,
                             PinRecord* pin, CardPath* path, const char* puk) override;
    CK_RV CreateKey(CardKeyRecord* key, const CardAccessList* access, PinRecord* pin,
                    CardPath* keyPath) override;
    // A file that cannot be selected counts as deleted (0).
    CK_RV DeleteFile(CardPath* path, PinRecord* pin) override;
    CK_RV DeleteAllFiles(PinRecord* soPin) override;
    // Version 3 takes the OAEP parameters (their hash names the algorithm).
    bool TakesOaepParameters() const override { return IsVersion3(); }
    CK_RV Decrypt(CK_MECHANISM_TYPE mechanism, uint64_t word, CardPath* key, PinRecord* pin,
                  const CardSpan* input, CardSpan* output) override;
    CK_RV Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
               CardSpan* output) override;

    // The FCP of a file kind (EF, DF, key file): 62 L 80/81 size 82 01
    // descriptor 83 fid 86 03 A1 A2 FF 85 02 00 00 8A 01 00 [84 name].  A
    // key file's use condition is access[2], or access[0] when access[2]
    // names no one (the key stores give it there).
    CK_RV FormatHeader(uint8_t kind, uint16_t fileId, uint64_t size, const CardAccessList* access,
                       const uint8_t* name, uint64_t nameLength, uint8_t* out, uint64_t* length) override;
    // The nibble of one PIN type: 0 never (F), 1, 2, the SO 3, else 0.
    uint8_t AccessByte(uint8_t value) override;
    // GENERATE into the selected key file; the modulus into the record.
    CK_RV GenerateKey(CardPath* path, CardKeyRecord* key) override;

    // ---- Added after the SetCOS operations ----------------------------------
    virtual CK_RV SignRsaV3(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
                            CardSpan* output);
    virtual CK_RV SignEcdsaV3(CardPath* key, PinRecord* pin, const CardSpan* input, CardSpan* output);
    // The plaintext longer than the output gives CKR_BUFFER_TOO_SMALL and
    // nothing written.
    virtual CK_RV DecryptV3(CK_MECHANISM_TYPE mechanism, uint64_t word, CardPath* key, PinRecord* pin,
                            const CardSpan* input, CardSpan* output);
    // CREATE FILE of the header, then the content by UPDATE BINARY.
    virtual CK_RV CreateFileWithContent(const uint8_t* header, uint64_t headerLength, const uint8_t* content,
                                        uint64_t contentLength, const char* failure);
    // PUT DATA 01 80 .. 89, one component each, in ascending tags.
    virtual CK_RV WriteKeyComponents(const CardKeyRecord* key);
    // Two nibbles: a high, b low.
    virtual uint8_t AccessPair(uint8_t a, uint8_t b);

protected:
    // Exponent of at most 12 bytes, modulus of at most 2048 bits, else
    // CKR_ATTRIBUTE_VALUE_INVALID.
    CK_RV CheckGeneration(const CardKeyRecord* key) override;
    // The SetCOS decipher with the environment given (MSE SET P2 and data
    // with the key file id at fidAt).
    CK_RV SetcosDecipher(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
                         CardSpan* output, uint8_t mseP2, const uint8_t* mse, uint64_t mseLength,
                         uint64_t fidAt);
    // The common start of CreateDF/EF/Key: the parent or the root selected,
    // the PIN verified when given (always for keys).
    CK_RV PrepareCreate(const CardPath* path, PinRecord* pin, bool alwaysVerify, uint16_t* fileId);
    // MSE SET B6 (80 01 algorithm, 84 01 the key's reference), then PSO
    // HASH with 90 <length> <hash> (at most 254 bytes).
    CK_RV SendHash(uint8_t algorithm, const CardPath* key, const uint8_t* hash, uint64_t length,
                   const char* mseFailure);
    // One command of class 00 with the given answer room; the status word in
    // *sw.
    CK_RV Send(uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, uint64_t length, uint8_t* out,
               uint64_t* outLength, uint16_t* sw, uint32_t timeout = 500);
};

class CCardMyEID : public CCardFineid
{
public:
    CCardMyEID(CReader* reader, const uint8_t* atr, uint64_t atrLength);

    // The last characters of the serial text, as many as *length takes.
    CK_RV GetSerialNumber(char* text, uint64_t* length) override;
    CK_RV VerifyPin(PinRecord* pin) override;
    CK_RV InitializeCard(PinRecord* soPin) override;
    CK_RV ActivateApplet(PinRecord* soPin) override;
    CK_RV CreateDF(uint64_t size, const CardSpan* content, const CardAccessList* access, PinRecord* pin,
                   CardPath* path) override;
    // content: the 19-byte PIN object; puk: exactly 8 characters.
    CK_RV CreateSecurityFile(uint64_t size, const CardSpan* content, const CardAccessList* access,
                             PinRecord* pin, CardPath* path, const char* puk) override;
    CK_RV DeleteAllFiles(PinRecord* soPin) override;
    CK_RV Decrypt(CK_MECHANISM_TYPE mechanism, uint64_t word, CardPath* key, PinRecord* pin,
                  const CardSpan* input, CardSpan* output) override;
    CK_RV Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
               CardSpan* output) override;

    // GET DATA 01 A0: version and serial; a failure keeps both.
    virtual CK_RV ReadCardInfo();

    // The PIN reference of a PIN type (1, 2, the SO 3).
    static uint8_t ReferenceOfType(uint8_t pinType);

    char serialText[21] = {};
};

// The family's ATR masks (one row).
extern const CardAtrEntry kFineidAtrs[];

// CCardMyEID when "MyEID" stands in the ATR with at least one byte after
// it, else CCardFineid.
std::unique_ptr<CCard> CreateCardFineid(CReader* reader, const uint8_t* atr, uint64_t atrLength);
