// The IDPrime MD cards of the Gemplus family (type 15): the applet that
// carries the minidriver files.  It keeps the family's file access, key
// import, private operations and secure messaging, and has its own serial
// number (EF 0025/0027/0201 under the MF or the CPLC), PIN roles and
// references, the administrator key answered by challenge and EXTERNAL
// AUTHENTICATE, the creation of DFs and EFs by FCP templates with compact
// (8C) and expanded (9C) security attributes, key headers, key generation
// with the public key written back, and key deletion.
//
// A PIN record's pinType names a role: 1 the user PIN, 2, 4 and 8 further
// PINs, 0x80 the administrator key (24 bytes of triple DES), 0x40 + n the
// PIN that unblocks PIN n.
#pragma once

#include "pkcs11/cards/gemplus/CCardGemplus.h"

#include <cstdint>

// The applet's PIN policy (GET DATA DFA5): one byte each for DF2A, DF2D,
// DF2F, DF3A, DF3B (a flag), DF3D and DF3E, four bytes for DF2E, DF39 with
// its length (8 or 16).
struct IdPrimePinPolicy
{
    uint8_t df2a = 0;
    uint8_t df2d = 0;
    uint8_t df2f = 0;
    uint8_t df3a = 0;
    uint8_t df3b = 0;
    uint8_t df3d = 0;
    uint8_t df3e = 0;
    uint8_t df2e[4] = {};
    uint8_t df39[16] = {};
    uint8_t df39Length = 0;
};

// The section of the per-card settings of these cards.
#define IDPRIME_MD_SECTION "SmartCard PrimeMD"

class CCardGemaltoIDPrimeMD : public CCardGemplus
{
public:
    // Manufacturer and model of ATR table row (row < 0: "Gemalto",
    // "IDPrime MD").
    CCardGemaltoIDPrimeMD(CReader* reader, const uint8_t* atr, uint64_t atrLength, int row);
    ~CCardGemaltoIDPrimeMD() override;

    // ---- Replaced operations ------------------------------------------------
    // The serial found once (EF 0027 on an SIS variant, else the last 8 bytes
    // of EF 0201 in hex, else the CPLC's chip identity); EF 0025 gives the
    // model on applet 4.40 and later.  6 when none is known or it does not
    // fit the caller's length.
    CK_RV GetSerialNumber(char* text, uint64_t* length) override;
    // The AID selected last is not sent again.
    CK_RV SelectAID(const uint8_t* aid, uint64_t length, CardSpan* response) override;
    uint64_t GetPinStatus(const PinRecord* pin, bool askCard) override;
    // The administrator key by challenge-response, else VERIFY 00 20 P1 ref
    // (P1 FA for a 16-byte PIN-pad block on applets that take it).
    CK_RV VerifyPin(PinRecord* pin) override;
    CK_RV ChangePin(PinRecord* oldPin, PinRecord* newPin) override;
    // An 8-byte response to a valid challenge or the 24-byte administrator
    // key, then RESET RETRY COUNTER; else the family's form.
    CK_RV UnlockPin(PinRecord* unblock, PinRecord* newPin) override;
    // EXTERNAL AUTHENTICATE 00 82 00 31.
    CK_RV ExternalAuthenticate(const uint8_t* data, uint64_t length) override;
    // path: 3F 00 and the DF's id; content: its AID (up to 16 bytes).
    CK_RV CreateDF(uint64_t size, const CardSpan* content, const CardAccessList* access, PinRecord* pin,
                   CardPath* path) override;
    // size 0 takes the content's length (1 to 0x7FFF).
    CK_RV CreateEF(uint64_t size, const CardSpan* content, const CardAccessList* access, PinRecord* pin,
                   CardPath* path) override;
    CK_RV CreateSecurityFile(uint64_t size, const CardSpan* content, const CardAccessList* access,
                             PinRecord* pin, CardPath* path, const char* puk) override;
    // The key header, then the key written or generated; key->keyReference
    // names the key (keyPath->reference when it is 0); keyPath is kept.
    CK_RV CreateKey(CardKeyRecord* key, const CardAccessList* access, PinRecord* pin,
                    CardPath* keyPath) override;
    // DELETE FILE of the file the path selects, after the PIN.
    CK_RV DeleteFile(CardPath* path, PinRecord* pin) override;
    // A challenge of exactly 8 bytes becomes the valid challenge.
    CK_RV GenerateRandom(uint8_t flag, CardSpan* output) override;
    // Version, label, free memory and PIN policy, while versionMajor is 0.
    void ReadAppletInfo();
    void ReadAppletVersion() override { ReadAppletInfo(); }
    // 00 EB, then 00 ED; EraseKey on applets without them.
    CK_RV DeleteKey(uint8_t reference, uint64_t size, PinRecord* pin) override;
    // RSA: generated, then the public key written back unless
    // UseBadNoWritePublicKey; EC: the family's.
    CK_RV GenerateKey(CardKeyRecord* key) override;
    // The PIN reference of a role (0 when none).
    uint8_t GetPinReference(uint8_t role);
    uint8_t GetAuthenticationReference(uint8_t role) override { return GetPinReference(role); }

    // ---- Own operations -------------------------------------------------------
    // An empty key of the kind and size (read from the card when size is 0).
    virtual CK_RV EraseKey(uint8_t reference, uint64_t size, PinRecord* pin);
    // CREATE FILE 00 E0 of the FCP in the parent DF of path.
    virtual CK_RV CreateFile(CardPath* path, PinRecord* pin, const uint8_t* fcp, uint64_t fcpLength);
    // The security attributes of a DF (4), an EF (4), an object (5) and a
    // key (8 bytes); false when *length has less room.
    virtual bool BuildDfAttributes(const CardAccessList* access, uint8_t* out, uint64_t* length);
    virtual bool BuildEfAttributes(const CardAccessList* access, uint8_t* out, uint64_t* length);
    virtual bool BuildObjectAttributes(const CardAccessList* access, uint8_t* out, uint64_t* length);
    virtual bool BuildKeyAttributes(const CardAccessList* access, uint8_t* out, uint64_t* length);
    // The first n bytes of a tagged value (DF21 the tries) of the PIN of a
    // role; false when not found with that length.
    virtual bool GetPinInfo(uint8_t role, uint16_t tag, uint8_t* out, uint64_t n);
    // The unblocking reference of PIN n from its DF21, else fallback.
    virtual uint8_t LookupPinReference(uint8_t pinNumber, uint8_t fallback);
    virtual uint8_t ConditionForRole(uint8_t role);
    virtual uint8_t DeleteConditionForRole(uint8_t role);
    // PUT DATA of the key's header (long form, then short); never fails.
    virtual CK_RV WriteKeyHeader(CardKeyRecord* key, const CardAccessList* access);
    // The next SELECT by AID is sent.
    virtual void ForgetSelectedAid();

    // ---- Data ---------------------------------------------------------------
    int atrRow;
    // Owned texts, null until known; model points to modelText once read.
    char* serialText = nullptr;
    char* modelText = nullptr;
    IdPrimePinPolicy pinPolicy;
    CBuffer selectedAid;

private:
    // The triple-DES (ECB) response of key to a fresh 8-byte challenge.
    CK_RV AnswerChallenge(const uint8_t* key, uint8_t response[8], const char* noChallenge);
    // EF 3F00 id of the MF read into out (capacity bytes); the bytes read.
    uint64_t ReadMfFile(uint16_t id, uint8_t* out, uint64_t capacity);
    // A path resolved from a PIN record whose reference equals its type.
    void ResolveReference(PinRecord* pin);
    // Deletes the file of path when it exists (the result is not used).
    void DeleteExisting(CardPath* path, PinRecord* pin);
};
