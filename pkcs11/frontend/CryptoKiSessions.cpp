// CryptoKi's sessions: opening and closing them in the session store, the
// lookups of the export frame, and closing every session of a slot.
//
// Sessions are reference-counted by the store: a session closed while
// another call works on it is deleted when that call releases it.  Every
// removal here first takes a reference of its own, because a removal gives
// up one reference of the caller: without its own it would take away the
// reference of a running call and free the session under it.
#include "pkcs11/frontend/CryptoKi.h"

#include "foundation/trace/Trace.h"
#include "foundation/util/CriticalHold.h"
#include "pkcs11/frontend/CStoreSession.h"
#include "pkcs11/frontend/Session.h"
#include "pkcs11/frontend/Slot.h"
#include "pkcs11/tokens/CToken.h"

#include <new>
#include <vector>

namespace
{

// The handles of the live sessions whose slot id matches (0 = all), in
// handle order.  The CryptoKi lock keeps them alive while they are used.
std::vector<CK_SESSION_HANDLE> SessionsOf(CStoreSession& store, CK_SLOT_ID slotId)
{
    std::vector<CK_SESSION_HANDLE> handles;
    for (CK_SESSION_HANDLE h = store.Next(0); h != 0; h = store.Next(h))
    {
        void* item = nullptr;
        if (!store.Acquire(h, &item))
            continue;
        if (slotId == 0 || static_cast<Session*>(item)->SlotId() == slotId)
            handles.push_back(h);
        store.Release(h);
    }
    return handles;
}

} // namespace

CK_RV CryptoKi::OpenSession(CK_SLOT_ID id, CK_FLAGS flags, void* application, CK_NOTIFY notify,
                            CK_SESSION_HANDLE* handle)
{
    if (!handle)
        return CKR_ARGUMENTS_BAD;
    *handle = 0;
    CriticalHold hold(Lock());
    if (!m_initialized.load() || !m_sessions)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    CK_RV rv = CKR_OK;
    Slot* slot = FindSlot(id);
    if (!slot)
    {
        TraceWrite("CryptoKi - Invalid slot id (%d)", id);
        rv = CKR_SLOT_ID_INVALID;
    }
    else if (slot->IsTokenInitRunning())
    {
        TraceWrite("CryptoKi - Token initialization running on slot %d", id);
        rv = CKR_FUNCTION_FAILED;
    }
    CK_SESSION_HANDLE added = 0;
    if (rv == CKR_OK)
    {
        auto* session = new (std::nothrow) Session();
        if (!session)
            rv = CKR_HOST_MEMORY;
        else if (m_sessions->Add(session, &added) != CKR_OK)
        {
            delete session;
            TraceWrite("CryptoKi - Failed to add new session");
            rv = CKR_SESSION_COUNT;
        }
        else
        {
            rv = session->Open(slot, flags, m_objects, added);
            if (rv != CKR_OK)
            {
                // Removing the unreferenced handle deletes the session.
                m_sessions->Remove(added);
                TraceWrite("CryptoKi - Failed to initialize new session");
            }
        }
    }
    if (rv != CKR_OK)
    {
        TraceWrite("CryptoKi - Failed to open session on slot %d", id);
        return rv;
    }
    // A full notify table leaves the session without its callback.
    if (notify)
        RegisterNotify(added, id, notify, application);
    TraceWrite("CryptoKi - Session %d opened on slot %d", added, id);
    *handle = added;
    return CKR_OK;
}

CK_RV CryptoKi::CloseSession(CK_SESSION_HANDLE handle)
{
    CriticalHold hold(Lock());
    if (!m_initialized.load() || !m_sessions)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    void* item = nullptr;
    if (!m_sessions->Acquire(handle, &item))
        return CKR_SESSION_HANDLE_INVALID;
    auto* session = static_cast<Session*>(item);
    if (m_settings.logoutAtLastSession)
    {
        const CK_STATE state = session->GetState();
        const CK_SLOT_ID slotId = session->SlotId();
        if ((state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS ||
             state == CKS_RW_SO_FUNCTIONS) &&
            SessionsOf(*m_sessions, slotId).size() == 1)
        {
            TraceWrite("CryptoKi - No more sessions, automatic logout slot %d", slotId);
            session->Logout();
        }
    }
    TraceWrite("CryptoKi - Session %d closed", handle);
    DropNotify(handle);
    // Gives up the reference taken above.
    m_sessions->Remove(handle);
    return CKR_OK;
}

CK_RV CryptoKi::CloseAllSessions(CK_SLOT_ID id)
{
    return CloseSlotSessions(id, true);
}

CK_RV CryptoKi::CloseSlotSessions(CK_SLOT_ID id, bool dropNotify)
{
    CriticalHold hold(Lock());
    if (!m_initialized.load())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    Slot* slot = FindSlot(id);
    if (!slot)
    {
        TraceWrite("CryptoKi - Invalid slot id (%d)", id);
        return CKR_SLOT_ID_INVALID;
    }
    if (m_sessions)
    {
        const std::vector<CK_SESSION_HANDLE> handles = SessionsOf(*m_sessions, id);
        for (CK_SESSION_HANDLE h : handles)
        {
            void* item = nullptr;
            if (!m_sessions->Acquire(h, &item))
                continue;
            if (dropNotify)
                DropNotify(h);
            m_sessions->Remove(h);
        }
        if (!handles.empty())
            TraceWrite("StoreSession - Removed %d sessions", handles.size());
    }
    if (slot->IsTokenPresent(false))
        slot->Token()->CloseAllSessions();
    return CKR_OK;
}

CK_RV CryptoKi::BeginTokenInit(CK_SLOT_ID id)
{
    CriticalHold hold(Lock());
    if (!m_initialized.load() || !m_sessions)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    Slot* slot = FindSlot(id);
    if (!slot)
        return CKR_SLOT_ID_INVALID;
    if (slot->IsTokenInitRunning() || !SessionsOf(*m_sessions, id).empty())
    {
        TraceWrite("CryptoKi - Sessions open on slot %d", id);
        return CKR_SESSION_EXISTS;
    }
    slot->SetTokenInitRunning(true);
    return CKR_OK;
}

void CryptoKi::EndTokenInit(CK_SLOT_ID id)
{
    CriticalHold hold(Lock());
    if (Slot* slot = m_initialized.load() ? FindSlot(id) : nullptr)
        slot->SetTokenInitRunning(false);
}

Session* CryptoKi::GetSession(CK_SESSION_HANDLE handle)
{
    CriticalHold hold(Lock());
    void* item = nullptr;
    if (!m_initialized.load() || !m_sessions || !m_sessions->Acquire(handle, &item))
    {
        TraceWrite("CryptoKi - Get session %d, no session found", handle);
        return nullptr;
    }
    auto* session = static_cast<Session*>(item);
    TraceWrite("CryptoKi - Get session %d (slot %d)", handle, session->SlotId());
    return session;
}

void CryptoKi::ReleaseSession(CK_SESSION_HANDLE handle)
{
    CriticalHold hold(Lock());
    TraceWrite("CryptoKi - Release session %d", handle);
    if (m_sessions)
        m_sessions->Release(handle);
}

void CryptoKi::DropNotify(CK_SESSION_HANDLE session)
{
    if (!m_notify)
        return;
    for (size_t i = 0; i < kNotifyEntries; ++i)
        if (m_notify[i].slotId != 0 && m_notify[i].session == session)
            m_notify[i] = NotifyEntry{};
}
