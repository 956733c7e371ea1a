// Taglio cards: a JCOP applet that keeps its data as a small named-file
// system laid out like a Windows smart-card minidriver card (directory
// "mscp", container certificates "kxcNN"/"kscNN", custom-data files) and
// its RSA keys in numbered key containers (index 0..99, key spec 1 key
// exchange, 2 signature).
//
// A file is named by text in the CardPath's path bytes; TranslateFileName
// turns it into the card's 8-byte name (or 16 bytes: directory and file,
// each zero-padded to 8).  A name whose parts do not fit those fields is
// refused with CKR_ATTRIBUTE_VALUE_INVALID before any command.  A key path
// has no path bytes and holds key spec × 256 + container in its reference.
//
// The family's own commands use the class byte B0; what it inherits from
// CCardJcop (SELECT by AID, key creation, status words) keeps class 00.
// Certificate and custom-data files are stored compressed when that pays
// (marker 01 00, the 16-bit little-endian length, a zlib stream) and read
// back inflated.  Trace lines begin "CardTaglio - ".
#pragma once

#include "pkcs11/cards/jcop/CCardJcop.h"

#include <cstdint>
#include <memory>
#include <string>

// Key specs of a container.
#define TAGLIO_KEY_EXCHANGE 1u
#define TAGLIO_KEY_SIGNATURE 2u

class CCardTaglio : public CCardJcop
{
public:
    // The JCOP record with card type 26 and the reader's transfer sizes.
    CCardTaglio(CReader* reader, const uint8_t* atr, uint64_t atrLength);
    ~CCardTaglio() override;

    // ---- CCard operations ------------------------------------------------------
    // CKM_RSA_X_509 alone (1024..2048 bits); key pair generation is
    // described but not listed.
    CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info) override;
    // SELECT B0 A4 08 of the card name (P2 00 for a directory name ending
    // in a backslash, else 01); the FCP (80 size, 82 type, 83 id, 86
    // access) from GET RESPONSE.
    CK_RV SelectFile(CardPath* path, CardSpan* response, CardSpan* fci) override;
    // PIN type 1: VERIFY B0 20; 0x80: the SO key's challenge and response
    // (DES or triple DES, ECB); any other: CKR_FUNCTION_NOT_SUPPORTED.
    CK_RV VerifyPin(PinRecord* pin) override;
    CK_RV ChangePin(PinRecord* oldPin, PinRecord* newPin) override;
    CK_RV UnlockPin(PinRecord* unblock, PinRecord* newPin) override;
    CK_RV DeleteFile(CardPath* path, PinRecord* pin) override;
    CK_RV ReadFile(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t tlvCount) override;
    CK_RV ReadPublicKey(CardPath* keyPath, CardKeyRecord* key) override;
    CK_RV WriteFile(CardPath* path, const CardSpan* data, PinRecord* pin) override;
    CK_RV Decrypt(CK_MECHANISM_TYPE mechanism, uint64_t word, CardPath* key, PinRecord* pin,
                  const CardSpan* input, CardSpan* output) override;
    CK_RV Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
               CardSpan* output) override;
    // UPDATE BINARY B0 D6 in pieces of at most writeChunk, never past the
    // file size (then CKR_DEVICE_MEMORY and nothing sent); length 0 sends
    // one command without data.
    CK_RV WriteBinary(uint64_t offset, const uint8_t* data, uint64_t length) override;
    CK_RV UpdateBinary(uint64_t offset, const uint8_t* data, uint64_t length)
    {
        return WriteBinary(offset, data, length);
    }

    // ---- The family's own operations -----------------------------------------
    using CCardJcop::ComputeRsa;
    using CCardJcop::ImportKey;
    // Generation on the card (with the record's generate flag), else
    // ImportKey, after the PIN.
    virtual CK_RV CreateKeyPair(CardKeyRecord* key, uint8_t container, uint8_t keySpec, PinRecord* pin);
    // B0 3C <container> <key spec>, after the PIN when one is given.
    virtual CK_RV DeleteKeyPair(uint8_t container, uint8_t keySpec, PinRecord* pin);
    // CREATE FILE B0 E0 of the name with its 5 property bytes, then the
    // content written; a failure after the creation deletes the file again.
    virtual CK_RV CreateFile(const CardSpan* content, CardPath* name, const CardAccessList* access,
                             PinRecord* pin);
    virtual CK_RV ReadContainerPublicKey(uint8_t container, uint8_t keySpec, CardKeyRecord* key);
    // The card takes no imported keys: CKR_FUNCTION_NOT_SUPPORTED.
    virtual CK_RV ImportKey(uint8_t container, uint8_t keySpec, CardKeyRecord* key);
    // B0 3A (the modulus bits), B0 46 (the exponent in 4 bytes), then the
    // public key read back; a failure after B0 3A deletes the key pair.
    virtual CK_RV GenerateKey(uint8_t container, uint8_t keySpec, CardKeyRecord* key);
    // The raw m^d (or decryption) of the container's key: B0 42 in pieces,
    // P1 | 0x80 while more follow; 61xx answers fetched by GET RESPONSE.
    virtual CK_RV ComputeRsa(uint8_t container, uint8_t keySpec, const uint8_t* input, uint64_t length,
                             uint8_t* output, uint64_t* outputLength);
    // B0 56 P1 P2 with the data; what comes (and 61xx continuations) up to
    // the room.
    virtual CK_RV GetProperty(uint8_t p1, uint8_t p2, const uint8_t* data, uint64_t dataLength, uint8_t* out,
                              uint64_t* outLength);
    CK_RV GetCardProperty(uint8_t p1, uint8_t p2, uint8_t* out, uint64_t* outLength)
    {
        return GetProperty(p1, p2, nullptr, 0, out, outLength);
    }
    // A key path: its reference's low bytes; a container file name
    // "mscp\k[sx]cNN": NN and s = 2, x = 1; anything else: 0 and 0.
    static void GetContainerKey(const CardPath* path, uint8_t* container, uint8_t* keySpec);
    static void MakeKeyPath(uint8_t container, uint8_t keySpec, CardPath* path);
    static void MakeContainerFileName(uint8_t container, uint8_t keySpec, CardPath* path);
    // F1 (F3 for a directory), size, access word: 5 bytes.
    static CK_RV BuildFileProperties(const CardAccessList* access, uint64_t size, bool directory,
                                     uint8_t* out, uint64_t* outLength);
    // The name into out (at least 16 bytes, zero-filled); *nameLength 8
    // or 16.  CKR_ATTRIBUTE_VALUE_INVALID for a part that does not fit.
    static CK_RV TranslateFileName(const CardPath* name, uint8_t* out, uint64_t* nameLength, bool* directory);
    // PIN1 write (read PIN1 or always): 437B; SO write (read SO or
    // always): 421B; anything else, and a directory: CKR_DEVICE_ERROR.
    static CK_RV TranslateAccessCondition(const CardAccessList* access, bool directory, uint16_t* word);
    static bool IsCompressedFile(const CardPath* name);
    static bool GetCardDirectory(std::string* out);
    // "mscp\<prefix>NN" or "mscp\<prefix>info" (index 0xFFFFFFFF); empty
    // (false) when it would not fit size characters.
    static bool GetCustomDataFileName(uint32_t index, std::string* out, uint64_t size);

    // ---- Data -----------------------------------------------------------------
    uint64_t readChunk = 255;
    uint64_t writeChunk = 255;
    // What the last successful SELECT answered (cleared before it is read).
    uint8_t fileType = 0;
    uint8_t fileId[8] = {};
    uint64_t fileAccess = 0;

private:
    // One command of class B0 (status mapped); *sw the word.
    CK_RV Own(uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, uint64_t dataLength, uint8_t* output,
              uint64_t* outputLength, uint16_t* sw);
    // The PIN check of DeleteFile, ReadFile and WriteFile: only for a
    // record that names a PIN.
    CK_RV CheckPin(PinRecord* pin);
    // Sign and Decrypt: the container, the mechanism, the sizes, the PIN
    // and ComputeRsa.
    CK_RV RawRsa(bool sign, CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
                 CardSpan* output);
    void TakeFcp(const uint8_t* answer, uint64_t length);
};

// The family's ATR masks (one row).
extern const CardAtrEntry kTaglioAtrs[];

std::unique_ptr<CCard> CreateCardTaglio(CReader* reader, const uint8_t* atr, uint64_t atrLength);
