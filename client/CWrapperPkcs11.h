// The process-wide client of the PKCS#11 module.  Every part of the main
// library that talks to cards calls the forwarders of the one instance
// (WrapperPkcs11()) instead of the module: they are named after the PKCS#11
// functions and take their arguments and results unchanged.
//
// The client reaches the module only by loading it at run time: the file
// named by [Pkcs11] Library of the global configuration, else the product
// prefix + "p11.so"; a bare name is looked for beside the own module, then
// in the install folder, then in the system folder and on the dynamic
// loader's own search path.  Binding is lazy (the first call that needs the
// module loads it) and copies the module's function list into the client's
// own table (Pkcs11ExtendedFunctionList), with the vendor entries looked up
// by name; a module that lacks one of them is used as a plain PKCS#11
// module, its vendor forwarders answering CKR_FUNCTION_NOT_SUPPORTED.
//
// C_Initialize and C_Finalize are counted across the users of the process:
// only the first C_Initialize and the last C_Finalize reach the module, and
// a module that somebody else in the process initialised
// (CKR_CRYPTOKI_ALREADY_INITIALIZED) is counted but never finalised by the
// client.  The module stays loaded after the last C_Finalize; Release (and
// the destructor) unload it.
//
// Threads: binding, the initialise count and the flags change under one
// lock, so two threads that make the first call at once bind once.  The
// forwarders take no lock: a bound table is read through one atomic pointer
// and the module serialises its own calls.
#pragma once

#include "client/Pkcs11ExtendedFunctionList.h"
#include "foundation/util/CCritical.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct SsoState;

class CWrapperPkcs11
{
public:
    CWrapperPkcs11();
    // Release, then "WrapperPkcs11 - Destroyed".
    ~CWrapperPkcs11();

    CWrapperPkcs11(const CWrapperPkcs11&) = delete;
    CWrapperPkcs11& operator=(const CWrapperPkcs11&) = delete;

    // ---- Binding and lifetime -----------------------------------------------

    // True at once when a module is bound; otherwise binds the library path
    // (the default module name when none is set yet).
    bool Load(bool server, bool allowSingleSignOn);
    // Reads the configuration, loads the module and fills the table; true
    // when bound.  A module that cannot be loaded, lacks C_GetFunctionList
    // or whose call fails is traced "WrapperPkcs11 - cannot load '<path>':
    // <why>" (the loader's message, or the folders a bare name was looked
    // for in), and LoadError keeps that text.
    bool Bind(const char* path, bool server, bool allowSingleSignOn);
    // Binds exactly the library at path, as Bind without single sign-on,
    // but [Pkcs11] Library does not replace it (a self-test's own choice).
    bool BindLibrary(const char* path);
    // Why the last binding failed ("cannot load '<path>': <why>"); empty
    // while bound or before any attempt.
    std::string LoadError();
    // Reads [Pkcs11] Library of the global configuration into the library
    // path; false when the global configuration cannot be opened.
    bool ReadConfiguration();
    // Forgets the table and the initialised flag and unloads the module;
    // true (traced "WrapperPkcs11 - Released") when a module was bound.
    bool Release();

    // Counted: the module is called when the count goes from 0 to 1.
    CK_RV C_Initialize(CK_VOID_PTR pInitArgs);
    // Counted: the module is called when the count goes from 1 to 0 and this
    // client initialised it; 0x190 when the count is 0.
    CK_RV C_Finalize(CK_VOID_PTR pReserved);
    // The module's vendor C_Reinitialize (slot id, 0 for all), or, for a
    // module without it, ReinitializeLocal.
    CK_RV C_Reinitialize(CK_ULONG slotId);
    // Unloads and loads the module again, keeping every user's view: the
    // same initialise count, the module initialised again when it was.
    CK_RV ReinitializeLocal();

    // Vendor exports of the module, looked up by name on first use and kept
    // for the process (the module is loaded once more for them and that
    // reference is kept).  CKR_GENERAL_ERROR when the module or the export
    // is missing; C_RemoveExternalSlot answers CKR_FUNCTION_NOT_SUPPORTED
    // while the client is not extended.  C_ListCards always asks with masks.
    CK_RV C_ListCards(CK_BBOOL withMasks, char* buffer, CK_ULONG* size);
    CK_RV C_AddExternalSlot(ExternalSlotDescriptorPtr descriptor, CK_SLOT_ID* slotId, CK_ULONG* count);
    CK_RV C_RemoveExternalSlot(CK_SLOT_ID slotId);

    // ---- Forwarders -----------------------------------------------------------
    // Each binds first (except C_OpenSession and C_Sign), then calls its own
    // entry of the table: CKR_GENERAL_ERROR while no table is bound or the
    // module's list has no such entry.

    CK_RV C_GetInfo(CK_INFO_PTR pInfo);
    CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount);
    CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo);
    CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo);
    CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount);
    CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo);
    CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel);
    CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                   CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen);
    // Does not bind.
    CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                        CK_SESSION_HANDLE_PTR phSession);
    CK_RV C_CloseSession(CK_SESSION_HANDLE hSession);
    CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo);
    CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
    CK_RV C_Logout(CK_SESSION_HANDLE hSession);
    CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                         CK_OBJECT_HANDLE_PTR phObject);
    CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                       CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject);
    CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject);
    CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                              CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
    CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                              CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
    CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
    CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                        CK_ULONG_PTR pulObjectCount);
    CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession);
    CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
    CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                    CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen);
    CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                          CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen);
    CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                         CK_ULONG_PTR pulLastEncryptedPartLen);
    CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
    CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                    CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen);
    CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                          CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen);
    CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen);
    CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism);
    CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                   CK_ULONG_PTR pulDigestLen);
    CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
    // Does not bind.
    CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                 CK_ULONG_PTR pulSignatureLen);
    CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
    CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                   CK_ULONG ulSignatureLen);
    CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                        CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey);
    CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                            CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                            CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                            CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey);
    CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                    CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen);
    CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                      CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen,
                      CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey);
    CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
                      CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey);
    CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen);
    CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen);
    // Binds only while no table is bound.
    CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved);

    // Vendor forwarders.  C_ResetToken, C_UnlockPIN, C_SetTraceFile and
    // C_SetTokenTimeout answer CKR_FUNCTION_NOT_SUPPORTED while the client
    // is not extended (so also before the first binding, which they do not
    // start); C_GenerateChallenge and C_SetVariable bind first.  Every one
    // answers CKR_FUNCTION_NOT_SUPPORTED when its entry is empty.
    CK_RV C_ResetToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
    CK_RV C_UnlockPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPuk, CK_ULONG ulPukLen,
                      CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewPinLen);
    CK_RV C_SetTraceFile(const char* path);
    CK_RV C_GenerateChallenge(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pChallenge,
                              CK_ULONG_PTR pulChallengeLen);
    CK_RV C_SetTokenTimeout(CK_SLOT_ID slotID, CK_ULONG ulSeconds);
    CK_RV C_SetVariable(const char* name, const char* value);

    // A poll for callers that keep the number of the last event they saw:
    // asks C_WaitForSlotEvent without blocking and counts an event; true
    // ("WrapperPkcs11 - Has new event") when counter + 1 differs from
    // *remembered, which then takes that value.  A caller starting with 0
    // sees one event on its first poll.
    bool HasNewSlotEvent(uint64_t* remembered);

    // ---- Single-sign-on wire format -------------------------------------------------

    // The parameter structures that SsoMechanismFromBlock rebuilds with
    // pointers into the block.
    struct SsoMechanismParams
    {
        CK_RSA_PKCS_OAEP_PARAMS oaep;
        CK_PKCS5_PBKD2_PARAMS pbkd2;
    };
    // Writes the template's entries (type, length word, value) into room;
    // *written receives their total length.  An entry that does not fit gives
    // CKR_ATTRIBUTE_VALUE_INVALID; the caller's template is never changed.
    static CK_RV SsoTemplateToBlock(const CK_ATTRIBUTE* pTemplate, CK_ULONG count, uint8_t* room,
                                    size_t roomSize, size_t* written);
    // Rebuilds at most 32 attributes from the size bytes at block, their
    // values pointing into the block; an entry without a value buffer gives
    // (NULL, 0).  An entry running past size gives 19.
    static CK_RV SsoTemplateFromBlock(uint8_t* block, size_t size, CK_ATTRIBUTE* attributes, CK_ULONG* count);
    // Writes type, parameter length P, 8 bytes of 0xFF and the P parameter
    // bytes; for OAEP and PBKD2, P counts the structure and the data it
    // points to, which follow it.  19 when it does not fit or a structure is
    // not as its length says.
    static CK_RV SsoMechanismToBlock(const CK_MECHANISM* mechanism, uint8_t* room, size_t roomSize,
                                     size_t* written);
    // Reads a mechanism from at most roomSize bytes; the parameter points
    // into the block, for OAEP and PBKD2 at the structure rebuilt in *params
    // (with its own length) whose pointers lead into the block.  *consumed
    // receives 24 + P.
    static CK_RV SsoMechanismFromBlock(uint8_t* block, size_t roomSize, CK_MECHANISM* mechanism,
                                       SsoMechanismParams* params, size_t* consumed);

    // ---- Single sign-on: the channel (client side) ---------------------------------

    // One exchange with the server: the command and the block written into
    // the shared area, the server's answer read back over the block (same
    // length).  A failed exchange (no area, time-out, the server gone, an
    // answer that is the command number itself) gives CKR_GENERAL_ERROR and
    // leaves single sign-on for good: the module is then bound directly.
    CK_RV SsoSend(uint64_t command, uint8_t* block, size_t size);
    // The name of a channel object: "%s-%d-%d-%s" (prefix, 64, server id,
    // role), with "-%d" and the client process id when it is not 0.
    bool SsoObjectName(char* buffer, size_t size, const char* role, uint64_t clientId);
    // Reads (or, with write, stores) the server id of "ServerID".
    uint64_t SsoServerId(bool write, uint64_t value);
    // True when a running server's area can be opened; tries times, 299 ms
    // apart.
    bool HasSsoServer(int tries);
    // Starts the launcher with "-ssoserver" and waits for the server.
    bool StartSsoServer(bool asService);
    // Opens (client: own id, create false) or creates (server) a slot-event
    // map.
    bool SsoOpenEventMap(bool create, uint64_t processId);
    CK_RV SsoCloseEventMap(uint64_t processId);
    // Closes the channel; the server writes 0 into "ServerID" first.
    void SsoClose();
    // The exchange time-out of a command with the configured base.
    uint64_t SsoTimeOut(uint64_t command);
    bool IsSendMode() const { return m_sendMode.load(std::memory_order_acquire); }
    bool IsSsoServer() const { return m_server; }

    // ---- Single sign-on: the server --------------------------------------------------

    // Runs the server process until it is told to end ("-ssoserver",
    // "-ssoservice").
    void RunSsoServer(bool serviceMode);
    // Tells the running server of this user to end ("-ssoserver stop");
    // nothing when none runs.
    static void StopSsoServer();
    // Executes one request on the module; every length and offset of the
    // block is checked against the area first (19 when one does not fit).
    CK_RV SsoReceive(uint64_t command, uint8_t* block);
    // The server's view of a client's slot list: soft-token slots of other
    // clients are taken out.
    void SsoFilterSlots(uint64_t processId, CK_SLOT_ID* list, CK_ULONG* count);
    // Registers (path) or unregisters (null) a client's soft-token files.
    void SsoUpdateSoftTokens(uint64_t processId, const char* configPath);
    // Records or forgets a client; with a section mirrors (add) or removes
    // that section of the client's configuration in the server's own.
    void SsoUpdateProcess(uint64_t processId, bool add, const char* configPath, const char* section);

    // ---- State, for callers that must tell the paths apart ----------------------

    bool IsBound() const { return m_table.load(std::memory_order_acquire) != nullptr; }
    bool IsExtended() const { return m_extended.load(std::memory_order_acquire); }
    bool IsInitialised();
    uint64_t InitializeCount();
    // The file that was loaded (after a successful load), or the configured
    // or default name before; copied when it fits.
    bool LibraryPath(char* buffer, size_t size);
    // The bound table, or null.
    const Pkcs11ExtendedFunctionList* Table() const { return m_table.load(std::memory_order_acquire); }

private:
    // The bound table after a binding attempt (Load with (false, true)).
    Pkcs11ExtendedFunctionList* BoundTable();
    // A standard forwarder's frame: bind, then the entry or CKR_GENERAL_ERROR.
    template <typename Entry, typename... Args>
    CK_RV Forward(Entry Pkcs11ExtendedFunctionList::*entry, Args... args);
    // The same without binding.
    template <typename Entry, typename... Args>
    CK_RV ForwardBound(Entry Pkcs11ExtendedFunctionList::*entry, Args... args);
    // A vendor forwarder's frame: bind, then the entry or
    // CKR_FUNCTION_NOT_SUPPORTED when it is empty.
    template <typename Entry, typename... Args>
    CK_RV ForwardVendor(Entry Pkcs11ExtendedFunctionList::*entry, Args... args);
    // The address of a vendor export bound on demand, kept in *cache.
    void* OnDemandExport(std::atomic<void*>* cache, const char* name);
    // Fills the table from a loaded module; false when its list cannot be
    // had.
    bool FillTable(void* module);
    // Reads the [SingleSignOn] keys; false when single sign-on is not
    // allowed for this program.
    bool ReadSsoConfiguration();
    // Connecting at binding: becomes the server or a client of one; sets the
    // server flag and send mode.
    void SsoConnect(bool server);
    // After a failed exchange: single sign-on off for the process, the
    // channel closed, the module bound directly (and initialised again when
    // the process had initialised it).
    void SsoFallback();
    // The module handle that stands for "no module here, calls go to the
    // server".
    static void* SendModeMarker();
    // False once the process left single sign-on.
    static bool SsoSwitch();
    // The server's side of SsoOpenEventMap.
    bool SsoCreateEventMap(uint64_t processId);
    // Send mode's C_WaitForSlotEvent over the own slot-event map.
    CK_RV SsoWaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot);
    // True (after a fallback) for a session handle that came from the
    // server.
    bool IsStaleSession(CK_SESSION_HANDLE session);
    // Looks up the exports that add and remove soft-token slots.
    void PrefetchSlotExports();
    // The server's threads.
    void SsoStartReceive();
    void SsoStopReceive();
    void SsoListenThread();
    void SsoSlotEventThread();
    // A client's configuration file as the server may read it: a regular
    // file of this user.
    static bool SsoClientFileAllowed(const char* path);

    // Senders: one per command, each with its forwarder's arguments.
    CK_RV RemoteInitialize();
    CK_RV RemoteFinalize();
    CK_RV RemoteReinitialize(CK_ULONG slotId);
    CK_RV RemoteGetInfo(CK_INFO_PTR pInfo);
    CK_RV RemoteGetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount);
    CK_RV RemoteGetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo);
    CK_RV RemoteGetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo);
    CK_RV RemoteGetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pList, CK_ULONG_PTR pulCount);
    CK_RV RemoteGetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo);
    CK_RV RemoteInitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel);
    CK_RV RemoteResetToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
    CK_RV RemoteSetPIN(uint64_t command, CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin,
                       CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen);
    CK_RV RemoteOpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_SESSION_HANDLE_PTR phSession);
    CK_RV RemoteCloseSession(CK_SESSION_HANDLE hSession);
    CK_RV RemoteCloseAllSessions(CK_SLOT_ID slotID);
    CK_RV RemoteGetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo);
    CK_RV RemoteLogin(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                      CK_ULONG ulPinLen);
    CK_RV RemoteSessionOnly(uint64_t command, CK_SESSION_HANDLE hSession);
    CK_RV RemoteSessionObject(uint64_t command, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject);
    CK_RV RemoteCreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                             CK_OBJECT_HANDLE_PTR phObject);
    CK_RV RemoteCopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                           CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject);
    CK_RV RemoteGetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                  CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
    CK_RV RemoteSetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                  CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
    CK_RV RemoteFindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
    CK_RV RemoteFindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                            CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount);
    // The init commands of the operations (1133, 1137, 1146, 1152).
    CK_RV RemoteOperationInit(uint64_t command, CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                              CK_OBJECT_HANDLE hKey);
    CK_RV RemoteDigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism);
    // The one-input, one-output commands (1134, 1135, 1138, 1139, 1142, 1147).
    CK_RV RemoteInOut(uint64_t command, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pIn, CK_ULONG ulInLen,
                      CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen);
    CK_RV RemoteVerify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                       CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen);
    CK_RV RemoteGenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                            CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey);
    CK_RV RemoteGenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                CK_ATTRIBUTE_PTR pPublicTemplate, CK_ULONG ulPublicCount,
                                CK_ATTRIBUTE_PTR pPrivateTemplate, CK_ULONG ulPrivateCount,
                                CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey);
    CK_RV RemoteWrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey,
                        CK_ULONG_PTR pulWrappedKeyLen);
    CK_RV RemoteUnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                          CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey);
    CK_RV RemoteBytes(uint64_t command, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulLen,
                      bool output);
    CK_RV RemoteGenerateChallenge(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pChallenge, CK_ULONG_PTR pulLen);
    CK_RV RemoteSetTraceFile(const char* path);
    CK_RV RemoteSetTokenTimeout(CK_SLOT_ID slotID, CK_ULONG ulSeconds);
    CK_RV RemoteSetVariable(const char* name, const char* value);

    // Guards the binding, the count, the flags and the library path.
    CCritical m_lock;
    // The loaded module, or null.
    std::atomic<void*> m_module;
    // Points at m_list while bound.
    std::atomic<Pkcs11ExtendedFunctionList*> m_table;
    Pkcs11ExtendedFunctionList m_list;
    char m_libraryPath[260];
    // Set by BindLibrary: the configured library does not replace the path.
    bool m_fixedLibrary = false;
    std::string m_loadError;
    // The module's C_Initialize succeeded for this client and C_Finalize has
    // not yet been passed on.
    bool m_initialised;
    uint64_t m_initializeCount;
    // All ten vendor entries were found.
    std::atomic<bool> m_extended;
    // This process is the single-sign-on server, calls go to it: both stay
    // false while the client binds the module directly.
    bool m_server;
    std::atomic<bool> m_sendMode;
    // The channel and the server's records.
    std::unique_ptr<SsoState> m_sso;
    // A server thread never left the module: it is not unloaded.
    bool m_keepModule = false;
    // Slot events counted by HasNewSlotEvent.
    std::atomic<uint64_t> m_slotEvents;
};

// The one instance of the process, made at its first use and destroyed
// when the library (or program) that holds it is unloaded.
CWrapperPkcs11& WrapperPkcs11();
