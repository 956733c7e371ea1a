// The base of the RSA and EC engines: encrypt, decrypt, sign, sign with
// recovery, verify, verify with recovery, key wrap and key unwrap for any
// key algorithm whose raw private and public operations a subclass
// supplies, with the encodings that turn data into a block of the modulus
// length and back (none, PKCS#1 v1.5 block types 1 and 2, OAEP, PSS with
// MGF1) and the DER DigestInfo of the hash-and-sign mechanisms.  It also
// tells which key usage a certificate on the token grants to the key.
//
// The decoders of encryption blocks (PKCS#1 v1.5 type 2 and OAEP) run the
// same steps whatever the block holds and report every fault with one code,
// CKR_ENCRYPTED_DATA_INVALID, so that a caller learns nothing about which
// check failed.  Trace messages begin "EngineAssymetric - ".
#pragma once

#include "der/crypto/DigestContext.h"
#include "der/crypto/RsaPadding.h"
#include "foundation/util/CBuffer.h"
#include "pkcs11/frontend/CEngine.h"

#include <cstddef>
#include <cstdint>

class CEngineAssymetric : public CEngine
{
public:
    // Padding kinds.
    enum Padding : uint32_t
    {
        kPaddingNone = 0,
        kPaddingPkcs1 = 1,
        kPaddingOaep = 3,
        kPaddingPss = 4,
    };
    // Purposes of AddPadding.
    static constexpr int kPadEncryption = 0;
    static constexpr int kPadSignature = 1;
    // Purposes of RemovePadding.
    static constexpr int kUnpadSignature = 0;
    static constexpr int kUnpadDecryption = 1;

    CEngineAssymetric(Session* session, CK_MECHANISM_TYPE mechanism, const CK_MECHANISM_INFO& info,
                      uint32_t padding, CK_MECHANISM_TYPE hash);
    ~CEngineAssymetric() override;

    CK_RV InitOperation(uint32_t operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) override;
    CK_RV Encrypt(const CBuffer& input, CBuffer& output) override;
    CK_RV Decrypt(const CBuffer& input, CBuffer& output) override;
    CK_RV Sign(const CBuffer& data, CBuffer& output) override;
    CK_RV SignRecover(const CBuffer& data, CBuffer& output) override;
    CK_RV Verify(const CBuffer& signature, const CBuffer& data) override;
    CK_RV VerifyRecover(const CBuffer& signature, CBuffer& output) override;
    // Multi-part data of the mechanisms that hash their message is hashed
    // as it comes; the final call signs or verifies the hash.  The other
    // mechanisms collect the parts (the root's rule).
    CK_RV SignUpdate(const CBuffer& data) override;
    CK_RV SignFinal(CBuffer& output) override;
    CK_RV VerifyUpdate(const CBuffer& data) override;
    CK_RV VerifyFinal(const CBuffer& signature) override;
    // The block length for the data calls (a modulus, or r || s).
    uint64_t OutputRoom(uint64_t inputLength) override;
    CK_RV WrapKey(CK_OBJECT_HANDLE key, CBuffer& output) override;
    CK_RV UnwrapKey(const CBuffer& wrapped, CAttributes& pattern, CK_OBJECT_HANDLE* key) override;
    uint8_t CheckKeyCertificate() override;

    // Hashes data with the engine's hash mechanism into output.
    virtual CK_RV DigestData(const CBuffer& data, CBuffer& output);
    // Replaces data by the DER DigestInfo of its hash.
    virtual CK_RV DigestInfoData(CBuffer& data);
    // The key has the key type and a class that fits the current operation.
    virtual bool KeyMatchesOperation(CK_OBJECT_HANDLE key, CK_KEY_TYPE keyType);
    // Loads the key's values for the raw operations; not supported here.
    virtual CK_RV LoadKey(CK_OBJECT_HANDLE key);
    // Takes the mechanism's parameters (OAEP, PSS) or refuses any for the
    // other kinds.
    virtual CK_RV SetParameter(const CK_MECHANISM* mechanism);
    // The raw key operations on a block of the block length, in place.
    virtual CK_RV PrivateOperation(uint8_t* data, size_t length);
    virtual CK_RV PublicOperation(uint8_t* data, size_t length);
    // Turns the caller's data into what the padding takes; here unchanged.
    virtual CK_RV PrepareData(CBuffer& data);
    // The key of the other class with the same CKA_TOKEN and CKA_ID.
    virtual CK_RV FindCounterpartKey(CK_OBJECT_HANDLE key, CK_OBJECT_HANDLE* counterpart);

    // Pads data in place to a block of blockLength bytes.
    static CK_RV AddPadding(uint32_t kind, int purpose, CBuffer& data, uint64_t blockLength,
                            const AsymmetricParameters* parameters, uint64_t modulusBits);
    // Removes the padding of a block in place.
    static CK_RV RemovePadding(uint32_t kind, int purpose, CBuffer& data,
                               const AsymmetricParameters* parameters, uint64_t modulusBits);

    uint32_t PaddingKind() const { return m_padding; }
    CK_MECHANISM_TYPE HashMechanism() const { return m_hash; }
    uint64_t BlockLength() const { return m_blockLength; }
    uint64_t ModulusBits() const { return m_modulusBits; }
    const AsymmetricParameters& Parameters() const { return m_parameters; }

protected:
    // Reads attributes of an object with the session's internal read.
    CK_RV ReadAttributes(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attributes, CK_ULONG count);
    // Copies every attribute of an object, sensitive values included, into
    // an empty set (the internal read of key values).
    CK_RV ReadAllAttributes(CK_OBJECT_HANDLE object, CAttributes& values);
    // Stores bytes as the output's result when they fit its capacity, else
    // sets the needed length and returns CKR_BUFFER_TOO_SMALL.
    static CK_RV StoreResult(const uint8_t* bytes, uint64_t length, CBuffer& output);
    // A copy of the data in block, turned into what the padding takes
    // (PrepareData); failText is traced when that fails.
    CK_RV PreparedCopy(const CBuffer& data, CBuffer& block, const char* failText);
    // The raw private or public key operation on a whole block in place,
    // traced when it fails.
    CK_RV KeyOperation(bool privateKey, CBuffer& block);
    // The rest of a decryption (operation kDecrypt) or a verification with
    // recovery (kVerifyRecover) once the input has the block length: the
    // raw key operation, the padding's removal (either failing gives
    // invalid) and the result handed out; a short output makes the
    // operation active again.  storeText is traced when the result cannot
    // be stored.
    CK_RV RecoverBlock(uint32_t operation, const CBuffer& input, CBuffer& output, CK_RV invalid,
                       const char* storeText);
    // Signing with recovery is signing; a short output keeps the operation
    // active.  notInitializedText is traced when it is not running.
    CK_RV SignWithRecovery(const CBuffer& data, CBuffer& output, const char* notInitializedText);
    // The hash the signature of the running operation is made over when the
    // engine hashes the caller's message itself (the hash-and-sign
    // mechanisms); 0 when the data is signed as it is given.
    virtual CK_MECHANISM_TYPE MessageHash() const;
    // One part of multi-part data: into the running message hash, or
    // collected.
    CK_RV TakePart(const CBuffer& part);
    // Ends the message hash of the parts, once, leaving it in m_data.
    CK_RV FinishPartHash();

    uint32_t m_padding;
    CK_MECHANISM_TYPE m_hash;
    // The data of a PSS signature is hashed with the PSS hash before it is
    // encoded (hash-and-sign PSS mechanisms); CKM_RSA_PKCS_PSS takes a hash.
    bool m_pssHashesData = false;
    AsymmetricParameters m_parameters;
    uint64_t m_blockLength = 0;
    uint64_t m_modulusBits = 0;
    // The running hash of multi-part data, and its state: started, and
    // ended (m_data then holds the hash, kept for a final call repeated
    // with more room).
    DigestContext m_partHash{};
    bool m_partHashRunning = false;
    bool m_partHashDone = false;
    // Set around the final call's signature: the data handed to DigestData
    // is the message hash already.
    bool m_dataIsHash = false;
};
