// The digest and MAC engines: C_Digest* for CKM_MD5, CKM_SHA_1, CKM_SHA224,
// CKM_SHA256, CKM_SHA384 and CKM_SHA512, and C_Sign*/C_Verify* for their
// HMAC forms and CKM_AES_CMAC, all through one DigestContext driven by the
// mechanism value the factory gives (the engines CEngineSHA256,
// CEngineSHA1HMAC, CEngineAESCMAC and their siblings are this class with
// their mechanism value).  Multi-part sign and verify feed a MacStream part
// by part (a MAC it does not serve collects the parts in the root's data
// buffer and is computed once at the final call).
//
// Other engines hash with a CEngineDigest of their own (null session,
// InitOperation with kDigest, then Digest).  Trace messages begin
// "EngineDigest - ".
//
// A running digest can be saved and restored.  The saved state is a record
// of values only (magic, version, mechanism, byte count, buffer position,
// chaining words, buffered bytes and a check value; never the context's
// key pointer), and a state given back is checked field by field before it
// is used.  MAC operations, which borrow their key, cannot be saved.
#pragma once

#include "der/crypto/DigestContext.h"
#include "pkcs11/frontend/CEngine.h"
#include "pkcs11/frontend/MacStream.h"

class CEngineDigest : public CEngine
{
public:
    // Size of a saved digest state (the session appends the mechanism type).
    static constexpr uint64_t kSavedStateSize = 512;

    // mechanism: the digest or MAC mechanism this engine runs.
    CEngineDigest(Session* session, CK_MECHANISM_TYPE mechanism);
    // Wipes the digest state and the key value.
    ~CEngineDigest() override;

    // Digest (no key, no parameter), sign or verify (a key with a
    // CKA_VALUE); other operations give CKR_MECHANISM_INVALID.
    CK_RV InitOperation(uint32_t operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) override;
    // A running plain digest as a kSavedStateSize record; MAC and key
    // derivation operations give CKR_STATE_UNSAVEABLE.
    CK_RV GetOperationState(CBuffer& output) override;
    // Takes back a record made by GetOperationState for this mechanism and
    // makes the digest active again; CKR_SAVED_STATE_INVALID for anything
    // else, CKR_KEY_NOT_NEEDED when a key is given.
    CK_RV SetOperationState(const CBuffer& state, CK_OBJECT_HANDLE encryptionKey,
                            CK_OBJECT_HANDLE authenticationKey) override;
    CK_RV Digest(const CBuffer& input, CBuffer& output) override;
    CK_RV DigestUpdate(const CBuffer& input) override;
    // Digests the CKA_VALUE of a key; CKR_KEY_INDIGESTIBLE without one.
    CK_RV DigestKey(CK_OBJECT_HANDLE key) override;
    CK_RV DigestFinal(CBuffer& output) override;
    // The MAC of the data.
    CK_RV Sign(const CBuffer& data, CBuffer& output) override;
    // CKR_SIGNATURE_INVALID unless the signature is the MAC of the data.
    CK_RV Verify(const CBuffer& signature, const CBuffer& data) override;
    CK_RV SignUpdate(const CBuffer& data) override;
    CK_RV SignFinal(CBuffer& output) override;
    CK_RV VerifyUpdate(const CBuffer& data) override;
    CK_RV VerifyFinal(const CBuffer& signature) override;
    // The digest or MAC length.
    uint64_t OutputRoom(uint64_t inputLength) override;

    // Reads the key's CKA_VALUE (sensitive values too) into the key value;
    // true when it is not empty.
    virtual bool LoadKeyValue(CK_OBJECT_HANDLE key);

    // The information of a MAC mechanism: key sizes in bytes from the bit
    // sizes (a maximum of 0 gives 512), flags CKF_SIGN | CKF_VERIFY.
    static void HmacMechanismInfo(CK_MECHANISM_INFO* info, CK_ULONG minimumBits, CK_ULONG maximumBits);

protected:
    // Traces "EngineDigest - Operation not initialized"; CKR_OPERATION_NOT_INITIALIZED.
    static CK_RV NotInitialized();
    // The output must have room for the running mechanism's digest; else
    // text is traced and the needed length set (SetNeededLength).
    CK_RV CheckRoom(CBuffer& output, const char* text);
    // The digest's end into output; failText is traced when it fails.
    CK_RV FinishDigest(CBuffer& output, const char* failText);
    // One part of a multi-part MAC: into the stream (started by the first
    // part), or collected when the stream does not serve the mechanism.
    CK_RV TakeMacPart(const CBuffer& part);
    // The streamed MAC into mac (room for kMaxDigest bytes); its length.
    size_t FinishMacStream(uint8_t* mac);

    DigestContext m_state{};
    // The MAC key; m_state borrows its bytes while a MAC operation runs.
    CBuffer m_keyValue;
    // The MAC of multi-part sign and verify data.
    MacStream m_macStream;
};
