// The secret-key cipher engines: C_Encrypt* and C_Decrypt* for DES, triple
// DES (two- and three-key), RC2, RC4 and AES in ECB, CBC and CBC with
// PKCS#5 padding (RC4 as a stream), single- and multi-part, and
// C_WrapKey/C_UnwrapKey of secret keys under a triple-DES key (RFC 3217) or
// an AES key (RFC 3394).  One class serves every leaf: the factory gives
// key type, key sizes, block size and mode (CEngineSecretAESCBC and its
// siblings are this class with their data).
//
// Multi-part calls keep an incomplete block (with padding on decryption,
// also the last complete block) between calls and the chaining value; every
// call writes exactly the blocks it completes, and a call whose output does
// not fit changes nothing, so it can be repeated with more room.  A call
// without an output block is a length query and never consumes input.
// Trace messages begin "EngineSecret - ".
#pragma once

#include "der/crypto/Aes.h"
#include "der/crypto/Des.h"
#include "der/crypto/Rc2.h"
#include "der/crypto/Rc4.h"
#include "pkcs11/frontend/CEngine.h"

class CEngineSecret : public CEngine
{
public:
    // Mode bits.
    static constexpr uint64_t kModeCbc = 0x1;
    static constexpr uint64_t kModeEcb = 0x2;
    static constexpr uint64_t kModePadding = 0x4;
    static constexpr uint64_t kModeStream = 0x8;

    // keyType: CKK_DES, CKK_DES3, CKK_RC2, CKK_RC4 or CKK_AES; key sizes in
    // bits; blockSize 8 or 16 (0 for the stream cipher).
    CEngineSecret(Session* session, CK_MECHANISM_TYPE mechanism, CK_KEY_TYPE keyType, CK_ULONG minimumBits,
                  CK_ULONG maximumBits, uint8_t blockSize, uint64_t mode);
    // Wipes the chaining value, the buffered bytes and the key schedules.
    ~CEngineSecret() override;

    // Encrypt, decrypt, wrap or unwrap with a secret key of the engine's
    // type (a CKK_DES2 key also for the triple-DES engines).
    CK_RV InitOperation(uint32_t operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) override;
    CK_RV Encrypt(const CBuffer& input, CBuffer& output) override;
    CK_RV EncryptUpdate(const CBuffer& input, CBuffer& output) override;
    CK_RV EncryptFinal(CBuffer& output) override;
    CK_RV Decrypt(const CBuffer& input, CBuffer& output) override;
    CK_RV DecryptUpdate(const CBuffer& input, CBuffer& output) override;
    CK_RV DecryptFinal(CBuffer& output) override;
    // Encryption and decryption write at most the input, the buffered
    // bytes and one block of padding.
    uint64_t OutputRoom(uint64_t inputLength) override;
    // The value of an extractable secret key, wrapped under the engine's key.
    CK_RV WrapKey(CK_OBJECT_HANDLE key, CBuffer& output) override;
    // A new key object from the template with the unwrapped value.
    CK_RV UnwrapKey(const CBuffer& wrapped, CAttributes& pattern, CK_OBJECT_HANDLE* key) override;

    // Starts an operation (encrypt, decrypt, wrap, unwrap) with a key value
    // the caller holds: no key object, no session needed.
    virtual CK_RV InitWithKeyValue(uint32_t operation, const uint8_t* key, uint64_t keyLength,
                                   const void* parameter, uint64_t parameterLength);
    // One encryption or decryption call over length input bytes.  output
    // may be null (a length query); *outputLength carries the room in and
    // the bytes written out, or the bytes needed with CKR_BUFFER_TOO_SMALL,
    // in which case nothing has changed.
    virtual CK_RV EncryptData(bool final, const uint8_t* input, uint64_t length, uint8_t* output,
                              uint64_t* outputLength);
    virtual CK_RV DecryptData(bool final, const uint8_t* input, uint64_t length, uint8_t* output,
                              uint64_t* outputLength);
    // Wrapping in place: value holds *length bytes in a block of capacity
    // bytes and the wrapped (or unwrapped) value on return.
    virtual CK_RV WrapValue(uint8_t* value, uint64_t* length, uint64_t capacity);
    virtual CK_RV Wrap3Des(uint8_t* value, uint64_t* length, uint64_t capacity);
    virtual CK_RV WrapAes(uint8_t* value, uint64_t* length, uint64_t capacity);
    virtual CK_RV UnwrapValue(uint8_t* value, uint64_t* length);
    virtual CK_RV Unwrap3Des(uint8_t* value, uint64_t* length);
    virtual CK_RV UnwrapAes(uint8_t* value, uint64_t* length);
    // The mechanism parameter: IV, RC2 parameters or RC4 skip bytes.
    virtual CK_RV SetParameter(const void* parameter, uint64_t length);
    // The key schedule of the engine's cipher.
    virtual CK_RV SetKeyValue(const uint8_t* key, uint64_t length);
    // One block (length bytes for the stream cipher); out may equal in.
    virtual CK_RV CryptBlock(bool encrypt, const uint8_t* input, uint8_t* output, uint64_t length);

    CK_KEY_TYPE KeyType() const { return m_keyType; }

protected:
    // Traces "EngineSecret - Operation not initialized".
    static CK_RV NotInitialized();
    // Traces "EngineSecret - Key value not available"; CKR_KEY_FUNCTION_NOT_PERMITTED.
    static CK_RV KeyNotAvailable();
    // The stream cipher over the whole input, when room (output's size, a
    // null output being a length query) holds it.
    CK_RV StreamData(bool encrypt, const uint8_t* input, uint64_t length, uint8_t* output, uint64_t room,
                     uint64_t* outputLength);
    // The data calls on CBuffers: room from the output's capacity, a null
    // block as a length query.
    CK_RV RunData(bool encrypt, bool final, const CBuffer* input, CBuffer& output);
    // ECB or CBC over whole blocks of contiguous data.
    CK_RV CryptRun(bool encrypt, const uint8_t* input, uint8_t* output, uint64_t blocks);
    // Writes emit bytes of whole blocks from the buffered bytes and the
    // input, and keeps the rest of the input buffered.
    CK_RV CryptBlocks(bool encrypt, const uint8_t* input, uint64_t length, uint64_t emit, uint8_t* output);
    // Copies count bytes at offset of (buffered bytes, then input).
    void CopyJoined(const uint8_t* input, uint64_t offset, uint64_t count, uint8_t* out) const;

    CK_KEY_TYPE m_keyType;
    uint64_t m_mode;
    uint8_t m_chain[32] = {};
    uint8_t m_bufferedCount = 0;
    uint8_t m_buffered[16] = {};
    uint8_t m_blockSize;
    // True once a key schedule is in place.  A key whose value is kept on
    // its token (none readable) leaves it false; a derived card engine runs
    // such keys on the token.
    bool m_keyLoaded = false;
    DesKeySchedule m_des[3] = {};
    Rc2Context m_rc2{};
    Rc4Context m_rc4{};
    uint8_t m_rc4Skip[16] = {};
    uint8_t m_rc4SkipCount = 0;
    AesContext m_aes{};
};

// The engine of a cipher mechanism (DES, triple DES, RC2, RC4 and AES in
// their modes), or null for any other mechanism or when memory is short.
CEngine* CreateSecretEngine(CK_MECHANISM_TYPE type, Session* session);
