// ActivIdentity (ActivCard) cards: a card manager that gives the serial
// number (the GlobalPlatform CPLC data), PKI applets that hold one RSA key
// each, a data applet, and container applets whose objects live in two card
// buffers per applet, a tag buffer and a value buffer, which this driver
// edits as a small object store.
//
// A path record names an applet by its AID; its reference field is an
// object id (0: the applet itself; 0xFFFFFFFF for DeleteFile: every
// object), for a key path the key slot 0 to 7.  An object id is a
// container byte (bits 24-31) and a 24-bit tag whose bits 16-23 carry the
// key size of a key object (14: 1024 bits, 15: 2048 bits).
//
// Both buffers begin with the 2-byte little-endian length of what follows.
// The tag buffer lists one entry per object: container byte, 4-byte id,
// the value length (one byte below 255, else FF and 2 bytes little-endian);
// the value buffer holds the values in the same order.  A walk that meets
// an entry running past either buffer stops there ("Bad tag and/or value
// buffer") and nothing past the buffers is read.
//
// PIN 1 is the user PIN; the security officer holds a 16-byte triple-DES
// key proven by a challenge and UNBLOCK.  The factory's initial PIN and SO
// value are settings ([SmartCard] ActivIdInitialPin, ActivIdFactorySoKey),
// never traced.  PIN and key data go with sensitiveCommand set, from
// blocks that are wiped afterwards.
//
// Trace lines begin "CardActivId - ".
#pragma once

#include "pkcs11/cards/CCard.h"
#include "pkcs11/cards/CardFactory.h"

#include <cstdint>
#include <memory>

// Buffer numbers of ReadBuffer and WriteBuffer.
#define ACTIVID_TAG_BUFFER 1u
#define ACTIVID_VALUE_BUFFER 2u
// The object id of DeleteFile that removes every object.
#define ACTIVID_ALL_OBJECTS 0xFFFFFFFFu
#define ACTIVID_KEY_SLOTS 8u

class CCardActivId : public CCard
{
public:
    // Type 23, "ActivIdentity" "ActivCard", class 80, the chunk sizes of the
    // reader.
    CCardActivId(CReader* reader, const uint8_t* atr, uint64_t atrLength);
    ~CCardActivId() override;

    // ---- CCard operations ------------------------------------------------------
    // CKM_RSA_X_509 alone.
    CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info) override;
    // 20 hex digits of the CPLC's IC fabricator, type, batch and serial.
    CK_RV GetSerialNumber(char* text, uint64_t* length) override;
    CK_RV SelectAID(const uint8_t* aid, uint64_t length, CardSpan* response) override;
    // More than 5 path bytes: an AID; else SELECT 02 of the identifier.
    CK_RV SelectFile(CardPath* path, CardSpan* response, CardSpan* fci) override;
    uint64_t GetPinStatus(const PinRecord* pin, bool askCard) override;
    // PIN type 1 the user PIN; 0x80 the SO key (the factory SO value logs in
    // with the initial PIN, any other is proven by UnlockPin with an empty
    // new PIN).
    CK_RV VerifyPin(PinRecord* pin) override;
    CK_RV ChangePin(PinRecord* oldPin, PinRecord* newPin) override;
    // The SO record's key answers the card's challenge; UNBLOCK sets the new
    // PIN (empty: the counter is reset and the PIN kept).
    CK_RV UnlockPin(PinRecord* unblock, PinRecord* newPin) override;
    CK_RV CreateKey(CardKeyRecord* key, const CardAccessList* access, PinRecord* pin,
                    CardPath* keyPath) override;
    CK_RV DeleteFile(CardPath* path, PinRecord* pin) override;
    CK_RV ReadFile(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t tlvCount) override;
    // The public key of a slot filled by CreateKey in this session.
    CK_RV ReadPublicKey(CardPath* keyPath, CardKeyRecord* key) override;
    CK_RV WriteFile(CardPath* path, const CardSpan* data, PinRecord* pin) override;
    // Raw RSA; an input over 128 bytes goes in two halves.
    CK_RV Decrypt(CK_MECHANISM_TYPE mechanism, uint64_t word, CardPath* key, PinRecord* pin,
                  const CardSpan* input, CardSpan* output) override;
    CK_RV Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
               CardSpan* output) override;
    CK_RV CheckStatusWord(uint16_t statusWord) override;

    // ---- The family's own operations (the card profile calls them) --------------
    // A buffer of the selected applet, read in chunks: on entry the span's
    // length is its capacity, on return the stored length (content + 2).
    virtual CK_RV ReadBuffer(uint8_t number, CardSpan* buffer);
    virtual CK_RV WriteBuffer(uint8_t number, const CardSpan* buffer);
    // Selects the applet, verifies the PIN and writes the empty key.
    virtual CK_RV ClearKey(CardPath* keyPath, PinRecord* pin);
    virtual CK_RV GenerateKey(CardKeyRecord* key);
    // The five CRT components by PUT KEY; null writes the empty key.
    virtual CK_RV WriteKeyComponents(const CardKeyRecord* key);
    // Ids and their parts; true when the id (MakeObjectId) or the tag
    // (SplitObjectId) is not 0.
    virtual bool MakeObjectId(uint8_t container, uint32_t tag, uint64_t keySize, uint32_t* id);
    virtual bool SplitObjectId(uint32_t id, uint8_t* container, uint32_t* tag, uint64_t* keySize);
    // The buffers' lengths are their stored lengths (content + 2) and are
    // updated with the headers.  AppendObject refuses (false) what does not
    // fit into the capacities.
    virtual void RemoveObject(uint32_t id, CardSpan* tags, CardSpan* values);
    virtual bool AppendObject(uint32_t id, const CardSpan* value, CardSpan* tags, uint64_t tagCapacity,
                              CardSpan* values, uint64_t valueCapacity);
    virtual bool FindObjectById(uint8_t container, uint32_t tag, uint64_t keySize, const CardSpan* tags,
                                const CardSpan* values, CardSpan* value);
    // With a value of length 0 and no data the value points into the value
    // buffer; otherwise at most its length is copied and the length set.
    virtual bool FindObject(uint32_t id, const CardSpan* tags, const CardSpan* values, CardSpan* value);
    virtual bool HasObject(uint8_t container, uint32_t tag, uint64_t keySize, const CardSpan* tags);
    virtual bool CheckObjectId(uint32_t id, const CardSpan* tags);
    // The id of the n-th entry (from 0); false past the end.
    virtual bool EnumObjects(uint64_t index, const CardSpan* tags, uint32_t* id);
    virtual bool IsValueCompressed(const CardSpan* value);
    // The buffer sizes of an applet's properties.
    virtual CK_RV GetGcSettings(const uint8_t* aid, uint64_t aidLength, uint64_t* tagSize,
                                uint64_t* valueSize);
    // Object id 0 of the data applet or a PKI applet: read as a whole.
    virtual bool IsKnownAid(const CardPath* path);
    virtual CK_RV ReadAppletData(const uint8_t* aid, uint64_t aidLength, CardSpan* output);

    // ---- Data -----------------------------------------------------------------
    uint8_t readChunk = 255;
    uint8_t writeChunk = 200;
    // Per key slot: the public key of the last key CreateKey made there.
    CBuffer publicModulus[ACTIVID_KEY_SLOTS];
    CBuffer publicExponent[ACTIVID_KEY_SLOTS];
    // Set by a walk of the buffers that met an entry running past them.
    bool badBuffers = false;

protected:
    // One command of class 80 (or cla); the answer after 61xx fetched by
    // GET RESPONSE; the status word mapped.  *sw gets the last word.
    CK_RV Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, uint64_t dataLength,
                  uint8_t* output, uint64_t* outputLength, uint16_t* sw);

private:
    // Applet properties, PIN and both buffers of a container applet: the
    // buffers get the applet's sizes (sizes[0] tag, sizes[1] value buffer)
    // and, unless read is null, what the card holds.
    CK_RV LoadBuffers(CardPath* path, PinRecord* pin, CBuffer* tags, CBuffer* values, const char* read,
                      uint64_t* sizes);
    // Writes the value buffer, then the tag buffer.
    CK_RV StoreBuffers(const CBuffer& tags, const CBuffer& values, bool traceTagFailure);
    // The user PIN's tries left after a failed PIN command.
    CK_RV PinFailure(const PinRecord* pin);
};

// The family's ATR masks (one row).
extern const CardAtrEntry kActivIdAtrs[];

// The driver for an ActivIdentity card.
std::unique_ptr<CCard> CreateCardActivId(CReader* reader, const uint8_t* atr, uint64_t atrLength);
