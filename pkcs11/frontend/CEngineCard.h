// The card variants of the RSA, ECDSA, ECDH and key-pair generation
// engines, made by the factory of smart-card tokens.  On a card the private
// keys usually cannot leave it: for a key that is a token object and not
// extractable, each engine hands the private-key step to the token (the RSA
// decryption or signature block, the ECDSA signature, the ECDH point
// multiplication, the generation of a pair whose templates both ask for
// token objects) and keeps everything else itself: hashing, DigestInfo,
// the paddings the card does not do, verification, key-derivation
// functions and template checks.  Any other key runs in software exactly as
// in the family.
//
// The token is not owned.  Trace messages begin "EngineRsaSC - ",
// "EngineEccSC - ", "EngineKeyGenRsaSC - " and "EngineKeyGenEccSC - ".
#pragma once

#include "pkcs11/frontend/CEngineEcc.h"
#include "pkcs11/frontend/CEngineKeyGen.h"
#include "pkcs11/frontend/CEngineRsa.h"
#include "pkcs11/frontend/CEngineSecret.h"
#include "pkcs11/profiles/ProfileFeatures.h"

#include <vector>

class CToken;

// RSA beside a card token.  The leaves (CEngineRsaPkcsSC, CEngineRsaX509SC,
// CEngineRsaPkcsOAEPSC, CEngineRsaPkcsPssSC, the hash-and-sign PKCS#1 and
// PSS leaves) differ only in the mechanism value and padding kind that the
// card factory gives.  At initialisation of a private-key operation on a
// card key the engine asks the card which padding it does: OAEP or PSS
// itself (the mechanism value becomes CKM_RSA_PKCS_OAEP or CKM_RSA_PKCS_PSS
// and the card gets the padding parameters), else raw RSA (the engine pads
// everything, value CKM_RSA_X_509), else the engine pads OAEP and PSS and
// leaves PKCS#1 v1.5 to the card.
class CEngineRsaSC : public CEngineRsa
{
public:
    CEngineRsaSC(Session* session, CK_MECHANISM_TYPE mechanism, uint32_t padding, CToken* token);

    CK_RV InitOperation(uint32_t operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) override;
    CK_RV Decrypt(const CBuffer& input, CBuffer& output) override;
    CK_RV Sign(const CBuffer& data, CBuffer& output) override;
    CK_RV SignRecover(const CBuffer& data, CBuffer& output) override;

    bool EnginePads() const { return m_enginePads; }

protected:
    bool UsesToken() const { return m_token && m_keyOnToken && !m_keyExtractable; }
    // The card serves the mechanism.
    bool CardServes(CK_MECHANISM_TYPE type);
    // The mechanism handed to the card with the padding parameters it needs
    // when it pads OAEP or PSS itself; the parameter block lives in holder.
    CK_MECHANISM CardMechanism(CK_MECHANISM_TYPE type, std::vector<uint8_t>& holder) const;

    CToken* m_token;
    bool m_enginePads = false;
};

// ECDSA beside a card token: CKM_ECDSA and CKM_ECDSA_SHA1 .. SHA512 (the
// leaves CEngineEccSha1SC .. CEngineEccSha512SC).  The card gets the hash
// (made here for the hashing mechanisms) with CKM_ECDSA.
class CEngineEccSC : public CEngineEcc
{
public:
    CEngineEccSC(Session* session, CK_MECHANISM_TYPE mechanism, CToken* token);

    CK_RV Sign(const CBuffer& data, CBuffer& output) override;

protected:
    bool UsesToken() const { return m_token && m_keyOnToken && !m_keyExtractable; }

    CToken* m_token;
};

// ECDH beside a card token.
class CEngineEccDHSC : public CEngineEccDH
{
public:
    CEngineEccDHSC(Session* session, CToken* token);

protected:
    bool UsesToken() const { return m_token && m_keyOnToken && !m_keyExtractable; }

    CToken* m_token;
};

// CKM_ECDH1_DERIVE: the card multiplies the other party's point (checked to
// lie on the key's curve first) by its private value; the key-derivation
// function runs in the engine.
class CEngineEccDH1SC : public CEngineEccDHSC
{
public:
    CEngineEccDH1SC(Session* session, CToken* token);

    CK_RV ComputeSharedPoint(const CBuffer& point, CBuffer& output) override;
};

// RSA key-pair generation on the card when both templates ask for token
// objects.  After a failed generation on a card whose profile has feature 1
// (the card may have made the pair anyway) a pair matching the public
// template is taken only when it was not on the token before the attempt:
// an older pair is never handed out as the one just generated.
class CEngineKeyGenRsaSC : public CEngineKeyGenRsa
{
public:
    CEngineKeyGenRsaSC(Session* session, CToken* token);

    CK_RV InitOperation(uint32_t operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) override;
    CK_RV GenerateKeyPair(CAttributes& publicPattern, CAttributes& privatePattern,
                          CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) override;

protected:
    CToken* m_token;
};

// EC key-pair generation on the card when both templates ask for token
// objects; a failure is the card's code, without any search.
class CEngineKeyGenEccSC : public CEngineKeyGenEcc
{
public:
    CEngineKeyGenEccSC(Session* session, CToken* token);

    CK_RV InitOperation(uint32_t operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) override;
    CK_RV GenerateKeyPair(CAttributes& publicPattern, CAttributes& privatePattern,
                          CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) override;

protected:
    CToken* m_token;
};

// CKM_DES3_CBC_PAD beside a card token (the triple-DES CBC-PAD engine with
// the key on the card): single-part encryption and decryption of a card key
// run on the card with the application's IV; a card that does not serve
// the mechanism is refused at initialisation, and one that cannot take the
// IV refuses the call, so nothing is ever encrypted with another IV.  The
// multi-part calls are the software engine's.  Trace messages begin
// "EngineSecretDES3CBCPAD_SC - " and "CEngineSecretDES3CBCPAD_SC - ".
class CEngineSecretDES3CBCPAD_SC : public CEngineSecret
{
public:
    CEngineSecretDES3CBCPAD_SC(Session* session, CToken* token);
    ~CEngineSecretDES3CBCPAD_SC() override;

    CK_RV InitOperation(uint32_t operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) override;
    CK_RV Encrypt(const CBuffer& input, CBuffer& output) override;
    CK_RV Decrypt(const CBuffer& input, CBuffer& output) override;

protected:
    bool UsesToken() const { return m_token && m_keyOnToken && !m_keyExtractable; }
    CK_MECHANISM CardMechanism() { return {m_mechanism, m_iv, sizeof m_iv}; }
    // A single-part call on the card: the output must offer needed bytes.
    CK_RV RunOnToken(bool encrypt, const CBuffer& input, CBuffer& output, uint64_t needed);

    CToken* m_token;
    // The application's IV, handed to the card with each call.
    uint8_t m_iv[8] = {};
};

// The card engine of a mechanism for a smart-card token, owned by the
// caller, or null for a mechanism the plain factory serves.
CEngine* CreateCardEngine(CK_MECHANISM_TYPE type, Session* session, CToken* token);
