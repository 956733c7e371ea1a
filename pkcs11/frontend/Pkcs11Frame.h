// The common frame of the C_* exports: entry and result trace, the
// initialisation check, the exception guard, the call-time trace and the
// result-code filter that lets through only the codes an export's PKCS#11
// description allows (its row of the whitelist) and a common set; any other
// code becomes CKR_GENERAL_ERROR.
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <cstdint>

class CToken;
class Session;
class Slot;

// The rows of the whitelist; exports that share a row share its codes.
enum class Pkcs11Row : uint8_t
{
    Initialize,
    Finalize,
    Reinitialize,
    GetSlotList,
    GetSlotInfo,
    GetTokenInfo,
    GetMechanismList,
    GetMechanismInfo,
    InitToken,
    InitPIN,
    SetPIN, // also C_SetPINEx
    OpenSession,
    CloseSession,
    CloseAllSessions,
    GetSessionInfo,
    GetOperationState,
    SetOperationState,
    Login,
    Logout,
    CreateObject,
    CopyObject,
    DestroyObject,
    GetAttributeValue,
    SetAttributeValue,
    FindObjectsInit,
    FindObjects,   // also C_FindObjectsFinal
    OperationInit, // the Init calls of encrypt, decrypt, sign, sign-recover, verify, verify-recover
    Encrypt,
    EncryptUpdate,
    EncryptFinal,
    Decrypt, // also C_DecryptFinal
    DecryptUpdate,
    DigestInit,
    Digest, // also C_DigestFinal
    DigestUpdate,
    DigestKey,
    Sign,
    SignUpdate, // also C_VerifyUpdate
    SignFinal,  // also C_SignRecover
    Verify,     // also C_VerifyFinal
    VerifyRecover,
    GenerateKey,
    GenerateKeyPair,
    WrapKey,
    UnwrapKey,
    DeriveKey,
    SeedRandom,
    GenerateRandom,
    ResetToken,
    UnlockPIN, // also C_UnblockPIN
    GenerateChallenge,
    SetTokenTimeout,
    ExternalSlot, // C_AddExternalSlot, C_RemoveExternalSlot
    Variable,     // C_SetVariable, C_GetVariable: the common set only
    Count
};

// The export names a row was written for, as in the whitelist (tests and
// trace).
const char* Pkcs11RowName(Pkcs11Row row);
// True when the code passes the row unchanged: 0, CKR_ARGUMENTS_BAD, a code
// of the row, or a code of the common set (CKR_CANCEL, CKR_HOST_MEMORY, CKR_GENERAL_ERROR,
// CKR_FUNCTION_FAILED, CKR_FUNCTION_NOT_SUPPORTED, CKR_INVALID_VERSION).
bool Pkcs11FrameWhitelist(Pkcs11Row row, CK_RV rv);
// The code the caller gets: rv when it passes, else CKR_GENERAL_ERROR with
// the trace "Pkcs11 - Invalid return code %s, CKR_GENERAL_ERROR returned
// instead".
CK_RV Pkcs11FrameFilter(Pkcs11Row row, CK_RV rv);

enum Pkcs11FrameFlags : unsigned
{
    kFrameDefault = 0,
    // The export works before C_Initialize.
    kFrameNoInitCheck = 1,
    // The export returns its codes unfiltered.
    kFrameNoFilter = 2,
    // The entry line does not renew the call-trace line budget.
    kFrameNoEntryAllowance = 4,
};

// One running export call: the constructor traces the entry and starts the
// time measurement, Finish filters, traces and gives the result.
class Pkcs11Call
{
public:
    Pkcs11Call(const char* name, Pkcs11Row row, unsigned flags);
    // Leaves the count of calls inside the core (Pkcs11EnterCall).
    ~Pkcs11Call();

    Pkcs11Call(const Pkcs11Call&) = delete;
    Pkcs11Call& operator=(const Pkcs11Call&) = delete;

    // False (traced) before C_Initialize, unless the export works without.
    // A call that passes is counted as inside the core until it ends, so
    // that C_Finalize does not free what it uses.
    bool CheckInitialized();
    CK_RV Finish(CK_RV rv, bool filter);

private:
    Pkcs11Row m_row;
    unsigned m_flags;
    bool m_timed;
    bool m_entered = false;
    uint32_t m_start;
};

// Traces "Pkcs11 - Exception" for an exception caught at an export.
void Pkcs11TraceException();

// Runs body inside the frame of an export; body returns the operation's
// CK_RV.  No exception leaves it.
template <typename Body> CK_RV Pkcs11Frame(const char* name, Pkcs11Row row, unsigned flags, Body&& body)
{
    try
    {
        Pkcs11Call call(name, row, flags);
        if (!call.CheckInitialized())
            return call.Finish(CKR_CRYPTOKI_NOT_INITIALIZED, false);
        CK_RV rv;
        try
        {
            rv = body();
        }
        catch (...)
        {
            Pkcs11TraceException();
            rv = CKR_GENERAL_ERROR;
        }
        return call.Finish(rv, true);
    }
    catch (...)
    {
        return CKR_GENERAL_ERROR;
    }
}

// The slot of an id ("Pkcs11 - Failed to get slot", CKR_SLOT_ID_INVALID) and,
// when token is given, its present token ("Pkcs11 - Failed to get token",
// CKR_TOKEN_NOT_PRESENT).
CK_RV Pkcs11LookupSlot(CK_SLOT_ID id, Slot** slot, CToken** token);

// The session of a handle, held for one export call: the constructor looks
// it up (CryptoKi::GetSession; "Pkcs11 - Failed to get session" when there is
// none) and the destructor gives the reference back, on every way out of the
// call, so that a session closed by another thread meanwhile stays valid
// until then.
class Pkcs11SessionHold
{
public:
    explicit Pkcs11SessionHold(CK_SESSION_HANDLE handle);
    ~Pkcs11SessionHold();

    Pkcs11SessionHold(const Pkcs11SessionHold&) = delete;
    Pkcs11SessionHold& operator=(const Pkcs11SessionHold&) = delete;

    // CKR_OK when found, else CKR_SESSION_HANDLE_INVALID.
    CK_RV Result() const { return m_session ? CKR_OK : CKR_SESSION_HANDLE_INVALID; }
    Session* Get() const { return m_session; }
    Session* operator->() const { return m_session; }

private:
    CK_SESSION_HANDLE m_handle;
    Session* m_session;
};
