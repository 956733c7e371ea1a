// Software RSA engines: an RSA key object's components loaded into an
// RsaKey, the raw private and public operations for the asymmetric base,
// and the data preparation of the hash-and-sign and PSS mechanisms.  The
// mechanisms differ only in the mechanism value, padding kind and hash
// that the factory gives the constructor.
//
// A private key, once decoded, is kept with its object (MyObject's decoded
// key) until the object changes or goes or the user logs out; the next
// operation with the object uses it as it is.  Sessions on several threads
// share it read-only.
//
// CEngineRsaLocal serves tokens whose keys live outside the module's object
// files (local, CSP and CNG tokens): a key that is a token object and not
// extractable is used through the token's own decrypt and sign operations,
// anything else in software.  Trace messages begin "EngineRsa - " and
// "EngineRsaLocal - ".
#pragma once

#include "der/crypto/Rsa.h"
#include "pkcs11/frontend/CEngineAssymetric.h"

#include <memory>

class CToken;

class CEngineRsa : public CEngineAssymetric
{
public:
    // Mechanism information of the RSA engines: 512 to 4,096 bits, encrypt,
    // decrypt, sign, sign-recover, verify, verify-recover, wrap, unwrap.
    static const CK_MECHANISM_INFO kMechanismInfo;

    // The hash mechanism follows from the mechanism value.
    CEngineRsa(Session* session, CK_MECHANISM_TYPE mechanism, uint32_t padding);
    ~CEngineRsa() override;

    CK_RV InitOperation(uint32_t operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) override;
    CK_RV LoadKey(CK_OBJECT_HANDLE key) override;
    CK_RV PrivateOperation(uint8_t* data, size_t length) override;
    CK_RV PublicOperation(uint8_t* data, size_t length) override;
    // Hash-and-sign PKCS#1: the DigestInfo of the data's hash.  Hash-and-sign
    // PSS: the data's hash.  CKM_RSA_PKCS_PSS: the data is the hash itself
    // (its length must be that of the PSS hash; a parameter hash of 0 lets
    // the length choose it).
    CK_RV PrepareData(CBuffer& data) override;

    // The hash mechanism of a mechanism value (its mechanism table row); 0
    // for none.
    static CK_MECHANISM_TYPE HashOfMechanism(CK_MECHANISM_TYPE mechanism);
    // Private keys decoded from their objects' values so far in the process
    // (a kept key used again does not count).
    static uint64_t PrivateKeyDecodes();

protected:
    struct DecodedRsaKey;

    // The operations that use the private key.
    static bool NeedsPrivateKey(uint32_t operation);
    // The initialisation of the token variants: the engine's own, then the
    // operations the mechanism serves (the hash-and-sign mechanisms sign and
    // verify only; CKR_MECHANISM_INVALID for the others).  privateOperation
    // tells whether the operation uses the private key.  component is the
    // caller's trace word, as below.
    CK_RV InitTokenOperation(const char* component, uint32_t operation, const CK_MECHANISM* mechanism,
                             CK_OBJECT_HANDLE key, bool* privateOperation);
    // The start of a decryption whose private-key step runs on a token: the
    // operation check, the end of the operation and the input's length;
    // work gets room for the token's result.
    CK_RV BeginTokenDecrypt(const char* component, const CBuffer& input, CBuffer& work);
    // The end of such a decryption, tokenResult being the token's answer: a
    // failure is traced (a short buffer keeps the operation active); else
    // the padding is removed when the engine pads (modulusBits as
    // RemovePadding takes it) and the result handed out.
    CK_RV FinishTokenDecrypt(CK_RV tokenResult, CBuffer& work, CBuffer& output, bool enginePads,
                             uint64_t modulusBits, const char* component);

    // The key of the raw operations: the kept one, or the engine's own.
    const RsaKey& Key() const;
    // Hands the private key just decoded into m_rsa over to a key kept with
    // the object (read at generation); m_rsa stays in use when memory is
    // short.
    void KeepPrivateKey(CK_OBJECT_HANDLE key, uint64_t generation);

    RsaKey m_rsa;
    std::shared_ptr<const DecodedRsaKey> m_decoded;
};

class CEngineRsaLocal : public CEngineRsa
{
public:
    CEngineRsaLocal(Session* session, CK_MECHANISM_TYPE mechanism, uint32_t padding, CToken* token);
    // Takes the engine's context back from the token (only its own).
    ~CEngineRsaLocal() override;

    CK_RV InitOperation(uint32_t operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) override;
    CK_RV Decrypt(const CBuffer& input, CBuffer& output) override;
    CK_RV Sign(const CBuffer& data, CBuffer& output) override;
    CK_RV SignRecover(const CBuffer& data, CBuffer& output) override;

    void SetToken(CToken* token) { m_token = token; }
    bool EnginePads() const { return m_enginePads; }

protected:
    // The key is used through the token (a non-extractable token object).
    bool UsesToken() const { return m_token && m_keyOnToken && !m_keyExtractable; }
    // A token that signs with a hash-and-sign PSS mechanism hashes the
    // message itself, so its parts are collected for it.
    CK_MECHANISM_TYPE MessageHash() const override;

    CToken* m_token;
    // The engine applies the padding itself and the token runs raw RSA.
    bool m_enginePads = false;
};

// The software RSA engine of a mechanism (the plain token factory), or null
// for a mechanism that is not an RSA one.
CEngine* CreateRsaEngine(CK_MECHANISM_TYPE type, Session* session);
// The RSA engine of a mechanism for local, CSP and CNG tokens (the token
// runs the private-key operations of its own keys), or null for a
// mechanism these tokens pass to the plain factory.
CEngine* CreateRsaLocalEngine(CK_MECHANISM_TYPE type, Session* session, CToken* token);
