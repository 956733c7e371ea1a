// The record behind one PKCS#11 session handle.  It binds the session to its
// slot's token, carries the session information of C_GetSessionInfo, logs
// users in and out on the token, changes PINs, saves and restores a running
// operation, asks the token for random bytes, and runs the object
// operations and searches of the session: token objects through the token,
// session objects in CryptoKi's object store.
//
// Sessions are created by CryptoKi::OpenSession and kept in the session
// store; the exports reach a session through CryptoKi::GetSession and call
// it without the CryptoKi lock.  Every operation holds the session's own
// (recursive) lock for its run.  Trace messages begin "Session - ".
//
// Session objects are visible to the sessions of their own slot only, and
// private ones only while the user is logged in there (the object's owner
// slot and the session state decide); only the session that made one may
// destroy it, and it dies with that session.
#pragma once

#include "foundation/util/CBuffer.h"
#include "foundation/util/CCritical.h"
#include "foundation/util/CStore.h"
#include "pkcs11/objects/CAttributes.h"
#include "pkcs11/objects/CItemList.h"
#include "pkcs11/types/Pkcs11.h"

#include <cstdint>
#include <memory>

class CEngine;
class DecodedKey;
class CStoreObject;
class CToken;
class MyObject;
class Slot;
struct ObjectVisibility;

class Session
{
public:
    // Token objects have a handle with any of bits 16 to 31 set.
    static constexpr CK_OBJECT_HANDLE kTokenObjectBase = 0x10000;
    // Most token or session handles one search pass collects.
    static constexpr CK_ULONG kSearchLimit = 1024;

    Session();
    // Closes the session on its token (when present), deletes both engines,
    // removes the session's own objects from the object store and frees the
    // searches.
    ~Session();

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // ---- Life and state ---------------------------------------------------

    // Binds the session to the slot's token: CKR_SESSION_PARALLEL_NOT_SUPPORTED
    // without CKF_SERIAL_SESSION, CKR_TOKEN_NOT_PRESENT without a token, or
    // the token's refusal of the session.
    CK_RV Open(Slot* slot, CK_FLAGS flags, CStoreObject* store, CK_SESSION_HANDLE handle);
    // Refreshes the state (and, when the caller's ulDeviceError was all ones,
    // the token's PIN flags) and copies the record out.
    CK_RV GetInfo(CK_SESSION_INFO* info);
    // The state as the token reports it now (CKS_*); CKS_RO_PUBLIC_SESSION
    // without a present token.
    CK_STATE GetState();

    // ---- Login and PINs -------------------------------------------------------

    CK_RV Login(CK_USER_TYPE user, const CBuffer& pin);
    // Logs out on the token and drops the private session objects of this
    // session's slot.
    CK_RV Logout();
    // C_InitPIN: only while the SO is logged in (state 4).
    CK_RV InitPin(const CBuffer& pin);
    // C_SetPIN and C_SetPINEx: only in read/write states.
    CK_RV SetPin(CK_USER_TYPE user, const CBuffer& oldPin, const CBuffer& newPin);

    // ---- Operations -------------------------------------------------------------

    // Makes the engine for a mechanism: the operation engine, or with second
    // the engine of a key operation (generate, wrap, unwrap, derive), which
    // replaces an older one.  CKR_MECHANISM_INVALID when the policy blocks
    // the mechanism or the token makes no engine for it;
    // CKR_OPERATION_ACTIVE when an operation engine is already there.
    CK_RV SetEngine(CK_MECHANISM_TYPE type, bool second);
    // Deletes the operation engine (or the second engine); 0.
    CK_RV ClearEngine(bool second);
    // CEngine::InitOperation on the chosen engine; a failure deletes it.
    // CKR_OPERATION_NOT_INITIALIZED without an engine.
    CK_RV InitOperation(uint32_t operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, bool second);
    // The engine calls that may end in an automatic logout after signing.
    CK_RV Sign(const CBuffer& data, CBuffer& output);
    CK_RV SignFinal(CBuffer& output);
    CK_RV SignRecover(const CBuffer& data, CBuffer& output);
    // The operation engine (or the second engine), or null; the session's
    // lock must be held while it is used.  An operation that uses a private
    // key ends with the login it was started under: its engine is dropped
    // here once the token was logged out (or logged in afresh) since.
    CEngine* Engine(bool second = false);

    // Saves the running operation with its mechanism type (the last 8
    // bytes); the buffer arrives with its length set to the room offered.
    CK_RV GetOperationState(CBuffer& state);
    // Restores an operation from a saved state.
    CK_RV SetOperationState(const CBuffer& state, CK_OBJECT_HANDLE encryptionKey,
                            CK_OBJECT_HANDLE authenticationKey);
    // Fills the buffer to its capacity from the token.
    CK_RV GenerateRandom(CBuffer& out);

    // ---- Objects --------------------------------------------------------------------

    // A new object from a template; a key takes its history (CKA_LOCAL,
    // CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE) from how it was made:
    // null for imported, unwrapped and derived keys, which have none.  The
    // template is checked and built into the object here, for token and
    // session objects alike, before a token sees it.  The object may take
    // the values of a consumed pattern over.
    CK_RV CreateObject(CAttributes& pattern, CK_OBJECT_HANDLE* handle, const KeyHistory* history = nullptr,
                       PatternUse use = PatternUse::Kept);
    CK_RV CopyObject(CK_OBJECT_HANDLE object, CAttributes& pattern, CK_OBJECT_HANDLE* handle);
    CK_RV DestroyObject(CK_OBJECT_HANDLE object);
    // Answers a C_GetAttributeValue array in place (all: an internal read,
    // passed on to the object's FillTemplate).  Named attributes of a
    // sensitive or non-extractable object stay withheld either way.
    CK_RV GetAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attributes, CK_ULONG count, bool all);
    CK_RV SetAttributeValue(CK_OBJECT_HANDLE object, const CK_ATTRIBUTE* attributes, CK_ULONG count);
    // Fills a set from one object (token or session object).  With all and
    // an empty target every attribute is copied, secret values included:
    // the engines read key values this way, never an application.
    CK_RV GetObjectAttributes(CK_OBJECT_HANDLE object, CAttributes& target, bool all);
    // Changes one object's attributes.
    CK_RV SetObjectAttributes(CK_OBJECT_HANDLE object, CAttributes& values);
    // The session object of a handle that this session may see, with one
    // more reference (give it back with ReleaseObject), or null.
    MyObject* GetObject(CK_OBJECT_HANDLE object);
    void ReleaseObject(CK_OBJECT_HANDLE object);

    // ---- Decoded keys ---------------------------------------------------------------

    // The decoded key kept with an object whose values this session may read
    // (MyObject::DecodedKeyOf), or null.
    std::shared_ptr<const DecodedKey> DecodedKeyOf(CK_OBJECT_HANDLE object, uint64_t* generation);
    // Keeps a key decoded from the object's values (MyObject::KeepDecodedKey).
    void KeepDecodedKey(CK_OBJECT_HANDLE object, std::shared_ptr<const DecodedKey> key, uint64_t generation);
    // Lets go of the key kept with one object (it changes or goes), or with
    // every object of the slot: the token's and the slot's session objects
    // (at a logout).
    void ForgetDecodedKey(CK_OBJECT_HANDLE object);
    void ForgetDecodedKeys();

    // ---- Searches -----------------------------------------------------------------------

    // Starts the search of the calling thread (or of the session);
    // CKR_OPERATION_ACTIVE when one runs.
    CK_RV FindObjectsInit(const CAttributes& pattern);
    // Up to maximum further handles of the running search.
    CK_RV FindObjects(CK_OBJECT_HANDLE* handles, CK_ULONG* count, CK_ULONG maximum);
    // The template of the running search (may be null to test only);
    // CKR_OPERATION_NOT_INITIALIZED when none.
    CK_RV FindSearch(CAttributes** pattern);
    // With a template: a search record for the calling thread (the session
    // owns the template from here; 2 when full).  With null: removes the
    // calling thread's record, handing its template to the caller through
    // removed when given (else deleting it); CKR_OPERATION_NOT_INITIALIZED
    // when none.
    CK_RV AddSearch(CAttributes* pattern, CAttributes** removed = nullptr);
    // 0 with the handle of exactly one matching object, else
    // CKR_FUNCTION_FAILED.
    CK_RV FindFirstObject(const CAttributes& pattern, CK_OBJECT_HANDLE* handle);

    // ---- Record ------------------------------------------------------------------------

    CCritical& SessionLock() { return m_lock; }
    Slot* GetSlot() const { return m_slot; }
    CK_SLOT_ID SlotId() const { return m_info.slotID; }
    CK_FLAGS Flags() const { return m_info.flags; }
    CK_SESSION_HANDLE Handle() const { return m_handle; }
    // The slot's token when present (no detection), else null with the trace
    // "Session - Token not present".
    CToken* PresentToken();

private:
    struct Search;
    enum class SignCall
    {
        Sign,
        Final,
        Recover,
    };

    // Drops the operation engine when it uses a private key and the login
    // it was started under has ended.
    void EndOperationOfEndedLogin();
    // Notes whether the operation engine's keys are private objects, and
    // the login it runs under.
    void NoteOperationKeys(CK_OBJECT_HANDLE first, CK_OBJECT_HANDLE second);

    // One signing call on the operation engine, then the automatic logout
    // of tokens that log out after every signature.  data is null for Final.
    CK_RV RunSign(SignCall call, const CBuffer* data, CBuffer& output);

    // The search record of the calling thread (or of the session), or null.
    Search* FindSearchRecord(CK_ULONG* handle);
    // The matching objects of a search that starts: the token's (unless
    // CKA_TOKEN is false) and the session objects' (unless it is true).
    CK_RV ListMatches(Search& search);
    CK_RV ListTokenMatches(Search& search, CToken& token);
    // Deletes every search record with its template.
    void FreeSearches();
    uint32_t SearchThreadId() const;
    // What this session may see of the session objects.
    ObjectVisibility Visibility();
    bool MayUse(const MyObject& object);
    // The session object of a handle when this session made it, with one
    // more reference, or null.
    MyObject* GetOwnObject(CK_OBJECT_HANDLE object);
    // The object of a handle in the store that holds it (the token's or the
    // session objects'), with one more reference given back through
    // *store, or null; visible checks that this session may read it.
    MyObject* AcquireKeyObject(CK_OBJECT_HANDLE object, bool visible, CStoreObject** store);

    CK_SESSION_INFO m_info;
    CCritical m_lock;
    Slot* m_slot = nullptr;
    CK_SESSION_HANDLE m_handle = 0;
    CStoreObject* m_objects = nullptr;
    CItemList m_ownObjects;
    // The engine of the running operation and that of a key operation (owned).
    CEngine* m_engine = nullptr;
    CEngine* m_secondEngine = nullptr;
    // The operation engine uses a private key, started under this login
    // generation of the slot.
    bool m_enginePrivate = false;
    uint64_t m_engineLogin = 0;
    // Search records (Search, owned): one per thread with SeparateThreadSearch,
    // else one for the session.  Each keeps its own matches and progress, so
    // that the searches of two threads never skip each other's results.
    CStore m_searches;
};
