// One mechanism operation of the module: an engine is made per operation by
// the factory of the slot's token (CToken::CreateEngine) for one mechanism
// type, owned by the session that started the operation, and deleted when
// the operation ends.  This root class fixes the operations that sessions
// and exports call, the operation codes, the key check of every
// initialisation, and the default answers for what a mechanism does not do.
// Each family of mechanisms derives from it and overrides what it serves.
//
// Buffers are CBuffers owned by the caller: an input carries the data; an
// output arrives with its capacity set to the room the application offered
// (no more than OutputRoom tells the call can write) and leaves with its
// length set to the result, or, with
// CKR_BUFFER_TOO_SMALL, to the size needed (the operation then stays
// active, so the call can be repeated; SetNeededLength answers so and grows
// the block to the size needed, so the length stays within it).  Engines
// hold no lock: every call comes from the owning session under its lock.
// Trace messages begin "Engine - ".
#pragma once

#include "foundation/util/CBuffer.h"
#include "pkcs11/objects/CAttributes.h"
#include "pkcs11/types/Pkcs11.h"

#include <cstdint>

class Session;

class CEngine
{
public:
    // Operation codes held by the engine and passed to InitOperation.
    enum Operation : uint32_t
    {
        kEncrypt = 0,
        kDecrypt = 1,
        kDigest = 2,
        kSign = 3,
        kSignRecover = 4,
        kVerify = 5,
        kVerifyRecover = 6,
        kWrap = 7,
        kUnwrap = 8,
        kGenerate = 9,
        kUnused = 10,
        kDerive = 11,
        kIdle = 12,
    };

    // session may be null (engines of the self-tests).  The engine is idle.
    CEngine(Session* session, CK_MECHANISM_TYPE mechanism, const CK_MECHANISM_INFO& info);
    // Releases the key attribute set and wipes the data buffer.
    virtual ~CEngine();

    CEngine(const CEngine&) = delete;
    CEngine& operator=(const CEngine&) = delete;

    // Starts an operation: CKR_OPERATION_ACTIVE when not idle; with a key,
    // reads its class, CKA_TOKEN and the operation's usage attribute
    // (CKR_KEY_TYPE_INCONSISTENT when it lacks one, CKR_KEY_HANDLE_INVALID
    // when unreadable, CKR_KEY_FUNCTION_NOT_PERMITTED when false).
    virtual CK_RV InitOperation(uint32_t operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
    // Any rv but CKR_OK and CKR_BUFFER_TOO_SMALL sets the engine idle; true
    // when the engine is idle afterwards (the operation is over).
    virtual bool EndOperation(CK_RV rv);
    virtual CK_MECHANISM_TYPE GetMechanismType();
    virtual void GetMechanismInfo(CK_MECHANISM_INFO* info);
    // Saving and restoring a running operation: not supported by the root.
    // GetOperationState's output arrives, as the session passes it, with
    // its length (not its capacity) set to the room for the state.
    virtual CK_RV GetOperationState(CBuffer& output);
    virtual CK_RV SetOperationState(const CBuffer& state, CK_OBJECT_HANDLE encryptionKey,
                                    CK_OBJECT_HANDLE authenticationKey);

    virtual CK_RV Encrypt(const CBuffer& input, CBuffer& output);
    virtual CK_RV EncryptUpdate(const CBuffer& input, CBuffer& output);
    virtual CK_RV EncryptFinal(CBuffer& output);
    virtual CK_RV Decrypt(const CBuffer& input, CBuffer& output);
    virtual CK_RV DecryptUpdate(const CBuffer& input, CBuffer& output);
    virtual CK_RV DecryptFinal(CBuffer& output);
    virtual CK_RV Digest(const CBuffer& input, CBuffer& output);
    virtual CK_RV DigestUpdate(const CBuffer& input);
    virtual CK_RV DigestKey(CK_OBJECT_HANDLE key);
    virtual CK_RV DigestFinal(CBuffer& output);
    virtual CK_RV Sign(const CBuffer& data, CBuffer& output);
    // Multi-part sign and verify collect the parts in the data buffer; the
    // final call runs Sign or Verify over all of it.  Families that hash or
    // MAC their data take the parts as they come instead.
    virtual CK_RV SignUpdate(const CBuffer& data);
    virtual CK_RV SignFinal(CBuffer& output);
    virtual CK_RV SignRecover(const CBuffer& data, CBuffer& output);
    virtual CK_RV Verify(const CBuffer& signature, const CBuffer& data);
    virtual CK_RV VerifyUpdate(const CBuffer& data);
    virtual CK_RV VerifyFinal(const CBuffer& signature);
    virtual CK_RV VerifyRecover(const CBuffer& signature, CBuffer& output);
    virtual CK_RV GenerateKey(CAttributes& pattern, CK_OBJECT_HANDLE* key);
    virtual CK_RV GenerateKeyPair(CAttributes& publicPattern, CAttributes& privatePattern,
                                  CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey);
    virtual CK_RV WrapKey(CK_OBJECT_HANDLE key, CBuffer& output);
    virtual CK_RV UnwrapKey(const CBuffer& wrapped, CAttributes& pattern, CK_OBJECT_HANDLE* key);
    virtual CK_RV DeriveKey(CAttributes& pattern, CK_OBJECT_HANDLE* key);
    // The most bytes the running operation's next data call (single-part,
    // update or final) can write for an input of inputLength bytes; the
    // exports size the output block to this when the application offers
    // more, so a call costs what its result needs, not the room offered.
    // kNoOutputBound (the root's answer) when the engine cannot tell.
    virtual uint64_t OutputRoom(uint64_t inputLength);
    static constexpr uint64_t kNoOutputBound = ~uint64_t{0};
    // The key usage byte of the key's certificate; 0 for the root.
    virtual uint8_t CheckKeyCertificate();
    // True when the session's token holds exactly one key object of the
    // class with the template's CKA_ID (an empty one when it has none).
    virtual bool KeyObjectExists(CK_OBJECT_CLASS objectClass, const CAttributes& pattern);

    uint32_t CurrentOperation() const { return m_operation; }
    // Set by the exports around a data call: the call only asks for the
    // output length (the application gave no output buffer).  A real call
    // that offers no room arrives with the same empty output buffer, so
    // engines whose result may be empty tell the two apart by this.
    void SetLengthQuery(bool query) { m_lengthQuery = query; }
    bool IsIdle() const { return m_operation == kIdle; }

protected:
    // Traces text and refuses with CKR_KEY_FUNCTION_NOT_PERMITTED.
    static CK_RV NotPermitted(const char* text);
    // Sets the output's length to the size needed (zero bytes); gives
    // CKR_BUFFER_TOO_SMALL, or CKR_HOST_MEMORY when the block cannot grow.
    static CK_RV SetNeededLength(CBuffer& output, uint64_t needed);
    // Traces text and sets the output's length to the size needed, the
    // block staying as it is; gives CKR_BUFFER_TOO_SMALL.
    static CK_RV ReportNeededLength(CBuffer& output, uint64_t needed, const char* text);
    // Traces text and refuses with CKR_OPERATION_NOT_INITIALIZED.
    static CK_RV NotInitializedFor(const char* text);
    // Adds a part behind the data collected so far.  The block at least
    // doubles when it must grow, so that many small parts cost time linear
    // in their sum; a block that moves is wiped like every CBuffer's.
    static CK_RV CollectPart(CBuffer& collected, const CBuffer& part);
    // Every attribute of the key to be wrapped (an internal read, secret
    // values included).  A key whose CKA_EXTRACTABLE is not true never
    // leaves the token: CKR_KEY_UNEXTRACTABLE, traced with the engine's
    // component word, and nothing read.
    CK_RV ReadKeyToWrap(CK_OBJECT_HANDLE key, CAttributes& attributes, const char* component);
    void SetIdle() { m_operation = kIdle; }

    Session* m_session;
    CK_MECHANISM_TYPE m_mechanism;
    CK_MECHANISM_INFO m_info;
    uint32_t m_operation = kIdle;
    CK_OBJECT_HANDLE m_key = 0;
    bool m_keyOnToken = false;
    bool m_keyExtractable = false;
    bool m_lengthQuery = false;
    CAttributes m_keyAttributes;
    CBuffer m_data;
};
