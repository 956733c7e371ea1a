// The session's mechanism engines: making them, starting their operation,
// the signing calls with the automatic logout after a signature, and the
// saving and restoring of a running operation.
#include "pkcs11/frontend/Session.h"

#include "foundation/trace/Trace.h"
#include "foundation/util/CriticalHold.h"
#include "pkcs11/frontend/CEngine.h"
#include "pkcs11/frontend/Slot.h"
#include "pkcs11/tokens/CToken.h"

#include <cstring>

namespace
{

// The saved operation state ends with the engine's mechanism type.
constexpr uint64_t kMechanismTypeSize = sizeof(CK_MECHANISM_TYPE);

} // namespace

// Gives the main engine only after dropping an operation whose login has ended, so a caller may
// get null for an operation it started earlier. The second engine is handed out as it stands,
// because the login check covers the main one alone.
CEngine* Session::Engine(bool second)
{
    if (second)
        return m_secondEngine;
    CriticalHold hold(m_lock);
    EndOperationOfEndedLogin();
    return m_engine;
}

// Drops the main operation when it uses a private key and the login it began under is over. It
// runs at the start of the calls that use the main engine, with the session's lock held;
// ClearEngine takes that lock again, which works because it is recursive.
void Session::EndOperationOfEndedLogin()
{
    if (!m_engine || !m_enginePrivate)
        return;
    // Asking the token also lets a login whose time is up expire now.
    CToken* token = m_slot && m_slot->IsTokenPresent(false) ? m_slot->Token() : nullptr;
    // Being logged in is not enough: the login must be the same one. An operation started at
    // generation 4 ends when the slot reports 5, even if a user is logged in again by then.
    if (token && m_slot->LoginGeneration() == m_engineLogin && token->IsLoggedIn(TOKEN_ANY_USER, nullptr))
        return;
    TraceWrite("Session - Operation ended with the login");
    ClearEngine(false);
}

// Only ever raises m_enginePrivate, so one private key among the two is enough to bind the
// operation to its login. SetEngine and ClearEngine lower the flag again. A handle of 0 means no
// key and is skipped.
void Session::NoteOperationKeys(CK_OBJECT_HANDLE first, CK_OBJECT_HANDLE second)
{
    for (const CK_OBJECT_HANDLE key : {first, second})
    {
        if (!key)
            continue;
        CK_BBOOL isPrivate = CK_FALSE;
        CK_ATTRIBUTE attribute{CKA_PRIVATE, &isPrivate, sizeof isPrivate};
        if (GetAttributeValue(key, &attribute, 1, true) == CKR_OK && attribute.ulValueLen == 1 &&
            isPrivate != CK_FALSE)
            m_enginePrivate = true;
    }
}

CK_RV Session::SetEngine(CK_MECHANISM_TYPE type, bool second)
{
    CriticalHold hold(m_lock);
    CToken* token = PresentToken();
    if (!token)
        return CKR_SESSION_CLOSED;
    // Comes before the test for a running engine, so that an operation left over from an ended
    // login does not cause CKR_OPERATION_ACTIVE.
    EndOperationOfEndedLogin();
    CK_RV rv = CKR_OK;
    CEngine* engine = nullptr;
    if (!token->IsMechanismAllowed(type))
    {
        TraceWrite("Session - Mechanism not allowed");
        rv = CKR_MECHANISM_INVALID;
    }
    else if (!(engine = token->CreateEngine(type, this)))
    {
        TraceWrite("Session - Failed to create new engine");
        rv = CKR_MECHANISM_INVALID;
    }
    else if (second)
    {
        // A second engine is replaced without complaint, unlike the main one. The old one stays if
        // the mechanism was refused above.
        delete m_secondEngine;
        m_secondEngine = engine;
    }
    else if (m_engine)
    {
        // The new engine was made before this test and belongs to nobody yet, so it is freed here;
        // the running operation goes on untouched.
        delete engine;
        TraceWrite("Session - Operation active");
        rv = CKR_OPERATION_ACTIVE;
    }
    else
    {
        m_engine = engine;
        m_enginePrivate = false;
    }
    TraceWrite("Session - Set engine %s", rv == CKR_OK ? "OK" : "FAILED");
    return rv;
}

CK_RV Session::ClearEngine(bool second)
{
    CriticalHold hold(m_lock);
    // A reference to the member itself, so that setting it to null below clears the session's
    // pointer and a repeated call deletes nothing.
    CEngine*& engine = second ? m_secondEngine : m_engine;
    delete engine;
    engine = nullptr;
    if (!second)
        m_enginePrivate = false;
    return CKR_OK;
}

CK_RV Session::InitOperation(uint32_t operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                             bool second)
{
    CriticalHold hold(m_lock);
    CEngine* engine = Engine(second);
    if (!engine)
        return CKR_OPERATION_NOT_INITIALIZED;
    // The login the operation starts under, taken before its key is read.
    const uint64_t login = m_slot ? m_slot->LoginGeneration() : 0;
    const CK_RV rv = engine->InitOperation(operation, mechanism, key);
    // A failed start leaves no engine, so another operation can begin.
    if (rv != CKR_OK)
        ClearEngine(second);
    else if (!second)
    {
        m_engineLogin = login;
        // Notes the key only after a successful start; a failed one has already cleared the engine
        // and its flag.
        NoteOperationKeys(key, 0);
    }
    return rv;
}

// The common path of the three signing calls. data is null for SignCall::Final, which must not
// read it.
CK_RV Session::RunSign(SignCall call, const CBuffer* data, CBuffer& output)
{
    CK_RV rv;
    {
        CriticalHold hold(m_lock);
        EndOperationOfEndedLogin();
        if (!m_engine)
            return CKR_OPERATION_NOT_INITIALIZED;
        switch (call)
        {
        case SignCall::Sign:
            rv = m_engine->Sign(*data, output);
            break;
        case SignCall::Final:
            rv = m_engine->SignFinal(output);
            break;
        default:
            rv = m_engine->SignRecover(*data, output);
            break;
        }
        // The engine judges from the result whether the operation is over; if not, it stays in
        // place for a further call.
        if (m_engine->EndOperation(rv))
            ClearEngine(false);
    }
    // Soft tokens set to log out after every signature do so here, outside
    // the session's lock (the token takes its own); C_SignRecover whatever
    // its result, the others only after a signature was made.  Session
    // objects stay, and the Supervisor is not told.
    if (call != SignCall::Recover && rv != CKR_OK)
        return rv;
    CToken* token = m_slot && m_slot->IsTokenPresent(false) ? m_slot->Token() : nullptr;
    if (token && token->IsLogoutAfterSign())
    {
        token->Logout();
        // A new generation makes operations with private keys that began under the old login end
        // at their next use, in the slot's other sessions too.
        m_slot->NewLoginGeneration();
        ForgetDecodedKeys();
        TraceWrite("Session - Automatic logout after sign operation");
    }
    return rv;
}

CK_RV Session::Sign(const CBuffer& data, CBuffer& output)
{
    return RunSign(SignCall::Sign, &data, output);
}

CK_RV Session::SignFinal(CBuffer& output)
{
    return RunSign(SignCall::Final, nullptr, output);
}

CK_RV Session::SignRecover(const CBuffer& data, CBuffer& output)
{
    return RunSign(SignCall::Recover, &data, output);
}

CK_RV Session::GetOperationState(CBuffer& state)
{
    CriticalHold hold(m_lock);
    EndOperationOfEndedLogin();
    if (!m_engine)
        return CKR_OPERATION_NOT_INITIALIZED;
    // The engine's state leaves room for the mechanism type behind it.
    if (state.Resize(state.length > kMechanismTypeSize ? state.length - kMechanismTypeSize : 0) != CKR_OK)
        return CKR_HOST_MEMORY;
    CK_RV rv = m_engine->GetOperationState(state);
    if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL)
        return rv;
    const uint64_t engineLength = state.length;
    // Also done for CKR_BUFFER_TOO_SMALL, so that the length reported includes the type. With an
    // 8-byte type, a 100-byte buffer offers the engine 92; if it leaves 60, the result is 68 long
    // with the type at offset 60.
    if (state.Resize(engineLength + kMechanismTypeSize) != CKR_OK)
        return CKR_HOST_MEMORY;
    if (rv == CKR_OK)
    {
        const CK_MECHANISM_TYPE type = m_engine->GetMechanismType();
        std::memcpy(state.data + engineLength, &type, sizeof type);
    }
    return rv;
}

CK_RV Session::SetOperationState(const CBuffer& state, CK_OBJECT_HANDLE encryptionKey,
                                 CK_OBJECT_HANDLE authenticationKey)
{
    CriticalHold hold(m_lock);
    // A state of exactly the type's size is refused as well, since it holds nothing for the
    // engine.
    if (state.length <= kMechanismTypeSize)
        return CKR_SAVED_STATE_INVALID;
    const uint64_t engineLength = state.length - kMechanismTypeSize;
    CK_MECHANISM_TYPE type;
    std::memcpy(&type, state.data + engineLength, sizeof type);
    CBuffer engineState;
    if (engineState.Assign(state.data, engineLength) != CKR_OK)
        return CKR_HOST_MEMORY;

    // SetEngine refuses while an operation runs, so the old one goes first. The checks above come
    // earlier, so a state that is too short leaves the running operation alone, but a later
    // failure leaves none.
    ClearEngine(false);
    if (SetEngine(type, false) != CKR_OK)
    {
        TraceWrite("Session - Failed to set engine");
        return CKR_SAVED_STATE_INVALID;
    }
    const uint64_t login = m_slot ? m_slot->LoginGeneration() : 0;
    const CK_RV rv = m_engine->SetOperationState(engineState, encryptionKey, authenticationKey);
    if (rv != CKR_OK)
    {
        ClearEngine(false);
        TraceWrite("Session - Failed to set operation state");
    }
    else
    {
        m_engineLogin = login;
        NoteOperationKeys(encryptionKey, authenticationKey);
    }
    return rv;
}
