// CryptoKi's slot table: listing and finding slots, reader slots inserted
// and removed by the Supervisor, soft-kind token slots, the shared empty slot
// and the removed-slot list.
#include "pkcs11/frontend/CryptoKi.h"

#include "foundation/trace/Trace.h"
#include "foundation/util/CriticalHold.h"
#include "foundation/util/LengthRule.h"
#include "foundation/util/StringUtil.h"
#include "pkcs11/frontend/Pkcs11SettingRows.h"
#include "pkcs11/frontend/Slot.h"
#include "pkcs11/tokens/CTokenLocal.h"
#include "pkcs11/tokens/CTokenSC.h"
#include "pkcs11/tokens/CTokenVSC.h"
#include "pkcs11/tokens/HandlerSC.h"
#include "pkcs11/tokens/SlotIds.h"
#include "pkcs11/tokens/Supervisor.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

namespace
{

// Holds the waiting count up while a thread runs detection outside the lock.
class WaitingScope
{
public:
    // GetSlotList counts itself in m_listing this way, and ReleaseModuleResources frees nothing
    // while that count is above zero. The destructor lowers it on every way out.
    explicit WaitingScope(std::atomic<int>& count) : m_count(count) { ++m_count; }
    ~WaitingScope() { --m_count; }

private:
    std::atomic<int>& m_count;
};

bool EndsWithNoCase(const char* text, const char* suffix)
{
    const size_t length = std::strlen(text);
    const size_t suffixLength = std::strlen(suffix);
    // The length test comes first, since a shorter text would put the start of the comparison
    // before the string. For "a.TKN" and ".tkn" it compares from offset 5 - 4 = 1 and matches.
    return length >= suffixLength && StrCompareNoCase(text + length - suffixLength, suffix) == 0;
}

// Cryptoki text fields are filled up with blanks and carry no terminator. A text longer than the
// field is cut at its size.
void CopyPadded(CK_UTF8CHAR* field, size_t size, const char* text)
{
    std::memset(field, ' ', size);
    const size_t length = std::strlen(text);
    std::memcpy(field, text, length < size ? length : size);
}

int64_t Now()
{
    return static_cast<int64_t>(std::time(nullptr));
}

} // namespace

// ---- Table helpers ---------------------------------------------------------------

int CryptoKi::PositionOf(CK_SLOT_ID id) const
{
    if (!m_slots)
        return -1;
    // Occupied positions are contiguous, because FreePosition gives out the first gap and RemoveAt
    // closes the one it makes. The first null therefore ends the search.
    for (size_t i = 0; i < kMaxSlots && m_slots[i]; ++i)
        if (m_slots[i]->GetId() == id)
            return static_cast<int>(i);
    return -1;
}

int CryptoKi::FreePosition() const
{
    if (!m_slots)
        return -1;
    for (size_t i = 0; i < kMaxSlots; ++i)
        if (!m_slots[i])
            return static_cast<int>(i);
    return -1;
}

CK_ULONG CryptoKi::CountKind(bool softKind) const
{
    CK_ULONG count = 0;
    // Ids from kFirstSoftId upwards are soft-kind, those below belong to readers; the comparison
    // with softKind picks the group to count.
    for (size_t i = 0; m_slots && i < kMaxSlots && m_slots[i]; ++i)
        if ((m_slots[i]->GetId() >= kFirstSoftId) == softKind)
            ++count;
    return count;
}

Slot* CryptoKi::FindSoftTokenFile(const char* path) const
{
    for (size_t i = 0; m_slots && i < kMaxSlots && m_slots[i]; ++i)
    {
        Slot* slot = m_slots[i];
        if (slot->GetId() < kFirstSoftId || !slot->IsTokenPresent(false))
            continue;
        // A soft-kind slot whose token is not a CTokenVSC gives null here and is passed over.
        // Paths are compared without regard to case.
        auto* token = dynamic_cast<CTokenVSC*>(slot->Token());
        if (token && StrCompareNoCase(token->GetFilePath(), path) == 0)
            return slot;
    }
    return nullptr;
}

// Only closes the gap and frees nothing, so the caller must have parked or deleted the slot first.
// Removing position 1 from A, B, C leaves A, C and a null at the end.
void CryptoKi::RemoveAt(int position)
{
    // Pending event flags move with their slots.
    for (size_t i = static_cast<size_t>(position); i + 1 < kMaxSlots; ++i)
    {
        m_slots[i] = m_slots[i + 1];
        m_eventFlags[i] = m_eventFlags[i + 1];
    }
    m_slots[kMaxSlots - 1] = nullptr;
    m_eventFlags[kMaxSlots - 1] = 0;
}

// ---- Listing and finding ----------------------------------------------------------

CK_RV CryptoKi::GetSlotList(bool tokenPresent, CK_SLOT_ID* list, CK_ULONG* count)
{
    if (!count)
        return CKR_ARGUMENTS_BAD;
    if (!m_initialized.load())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    {
        // Detection runs before the lock is taken; the count stands in for the lock by keeping the
        // module's resources in place meanwhile.
        WaitingScope listing(m_listing);
        Supervisor* supervisor = m_supervisor;
        if (supervisor)
        {
            bool changed = false;
            // New readers are looked for only when the caller asks for the size with a null list.
            // The number of slots is thus not raised by detection between that query and the call
            // that fetches the ids.
            if (m_settings.detectNewSlots && !list)
                changed = supervisor->DetectReaders(2);
            if (changed || m_settings.updateSlotsForEvent || supervisor->PollInterval() == 0)
                supervisor->DetectCards();
        }
        // Bit 2 asks for the soft token check when listing; bit 1 asks for it in WaitForSlotEvent.
        if (m_settings.softTokenEvents & 2)
            CheckSoftTokens();
    }

    CriticalHold hold(Lock());
    if (!m_initialized.load())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    // With a null list *count is output only and may be uninitialised, so it is not read.
    const CK_ULONG capacity = list ? *count : 0;
    CK_ULONG found = 0;
    auto add = [&](CK_SLOT_ID id)
    {
        if (list && found < capacity)
            list[found] = id;
        // Counts on past the capacity, so that LengthRule gets the full number while nothing is
        // written beyond the caller's buffer.
        ++found;
    };
    CK_ULONG readerKind = 0;
    CK_ULONG softKind = 0;
    for (size_t i = 0; i < kMaxSlots && m_slots[i]; ++i)
    {
        Slot* slot = m_slots[i];
        if (tokenPresent && !slot->IsTokenPresent(false))
            continue;
        if (slot->GetId() < kFirstSoftId)
            ++readerKind;
        else
            ++softKind;
        add(slot->GetId());
    }
    if (!tokenPresent && m_emptySlot)
    {
        // Filler ids that a real slot already has are not listed twice.
        const CK_ULONG n = m_settings.emptySlots;
        // Fillers bring the reader ids up to emptySlots. With emptySlots 4 and real slots 1 and 2,
        // the loop starts at 3 and adds 3 and 4.
        for (CK_SLOT_ID id = readerKind + 1; id <= n; ++id)
            if (PositionOf(id) < 0)
                add(id);
        // The same for soft-kind ids, counted from kFirstSoftId: with emptySlots 4 and one real
        // slot, the candidates are kFirstSoftId + 1 to kFirstSoftId + 3.
        for (CK_SLOT_ID id = kFirstSoftId + softKind; id <= kFirstSoftId - 1 + n; ++id)
            if (PositionOf(id) < 0)
                add(id);
    }
    const CK_RV rv = LengthRule(list, count, found);
    if (rv != CKR_OK)
        TraceWrite("CryptoKi - Buffer too small, %d slots found (%d)", found, capacity);
    return rv;
}

// Real slots come first; a filler id then resolves to the one shared empty slot. The result is a
// bare pointer that outlives the hold taken here, which is why RemoveSlot delays deletion.
Slot* CryptoKi::FindSlot(CK_SLOT_ID id)
{
    CriticalHold hold(Lock());
    if (!m_initialized.load())
        return nullptr;
    const int position = PositionOf(id);
    if (position >= 0)
        return m_slots[position];
    const CK_ULONG n = m_settings.emptySlots;
    if (m_emptySlot)
    {
        const bool softKind = id >= kFirstSoftId;
        const bool filler = softKind ? id <= kFirstSoftId - 1 + n : id >= 1 && id <= n;
        // Fillers exist only while there are fewer real slots of the kind than emptySlots. With
        // emptySlots 4 and two reader slots, id 3 gives the empty slot; with four reader slots no
        // filler is left.
        if (filler && CountKind(softKind) < n)
            return m_emptySlot;
    }
    TraceWrite("CryptoKi - Slot %d not found", id);
    return nullptr;
}

// ---- Reader slots -------------------------------------------------------------------

CK_RV CryptoKi::InsertSlot(CK_SLOT_ID id, HandlerSC* handler)
{
    CriticalHold hold(Lock());
    if (!m_initialized.load())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    const int position = FreePosition();
    if (position < 0)
    {
        TraceWrite("CryptoKi - Failed to insert new slot, internal list full");
        return CKR_DEVICE_ERROR;
    }
    // Under singlePin only the first slot of a reader is shown. Ignoring the others counts as
    // success.
    if (m_settings.singlePin && SlotIdToFirstOfReader(id) != id)
    {
        TraceWrite("CryptoKi - Single pin specified (slot %d ignored)", id);
        return CKR_OK;
    }
    CK_SLOT_INFO info{};
    // Without slot information nothing is inserted, yet the result is CKR_OK, so success does not
    // prove that the slot exists.
    if (!handler || handler->GetSlotInfo(id, &info) != CKR_OK)
        return CKR_OK;

    auto* token = new (std::nothrow) CTokenSC();
    auto* slot = new (std::nothrow) Slot();
    if (!token || !slot)
    {
        // Either allocation may have failed alone; deleting the null one does nothing.
        delete token;
        delete slot;
        return CKR_HOST_MEMORY;
    }
    CK_RV rv;
    {
        // The token's own lock covers both initialisation and binding. The block ends before the
        // failure path below, so the lock is given back while the token still exists.
        CriticalHold tokenHold(token->TokenLock());
        rv = token->Initialize(id);
        if (rv != CKR_OK)
            TraceWrite("TokenSC - Generic initialization failed");
        else
            token->BindHandler(handler);
    }
    if (rv != CKR_OK)
    {
        TraceWrite("CryptoKi - Failed to initialize token %d", id);
        delete token;
        delete slot;
        return rv;
    }
    if (slot->Initialize(id, token, info) != CKR_OK)
    {
        TraceWrite("CryptoKi - Failed to initialize slot %d", id);
        delete token;
        delete slot;
        return CKR_GENERAL_ERROR;
    }
    // Entered last, when slot and token are complete, so that every failure above leaves the table
    // as it was.
    m_slots[position] = slot;
    TraceWrite("CryptoKi - Slot %d inserted", id);
    return CKR_OK;
}

CK_RV CryptoKi::RemoveSlot(CK_SLOT_ID id)
{
    CriticalHold hold(Lock());
    if (!m_initialized.load())
        return CKR_OK;
    const int position = PositionOf(id);
    if (position < 0)
        return CKR_FUNCTION_FAILED;
    // Must run while the slot is still in the table, because CloseSlotSessions looks it up by id.
    // It takes the same lock again, so Lock() has to allow nested holds by one thread.
    CloseAllSessions(id);
    TraceWrite("CryptoKi - Slot %d removed", id);
    // The slot is parked with an expiry time instead of being deleted, as callers may still hold
    // the pointer they got from FindSlot. If there is no memory for the list entry, the slot is
    // deleted at once.
    auto* removed =
        new (std::nothrow) RemovedSlot{Now() + kRemovedSlotLifetime, m_slots[position], m_removed};
    if (removed)
        m_removed = removed;
    else
        delete m_slots[position];
    PurgeRemovedSlots(false);
    // Comes last because the steps above still read the slot through its position.
    RemoveAt(position);
    return CKR_OK;
}

void CryptoKi::PurgeRemovedSlots(bool all)
{
    const int64_t now = Now();
    // The link points at whichever pointer leads to the current entry, m_removed or a next field,
    // so the first entry and later ones are unlinked in the same way.
    RemovedSlot** link = &m_removed;
    while (*link)
    {
        RemovedSlot* entry = *link;
        // An entry lives through its expiry second: one with expiry 100 stays at 100 and goes at
        // 101. With all set, the time does not matter.
        if (!all && entry->expiry >= now)
        {
            link = &entry->next;
            continue;
        }
        TraceWrite(entry == m_removed ? "CryptoKi - Delete first slot %d" : "CryptoKi - Delete slot %d",
                   entry->slot->GetId());
        *link = entry->next;
        delete entry->slot;
        delete entry;
    }
}

// ---- Soft-kind slots and the empty slot ------------------------------------------------

CK_RV CryptoKi::InsertSoftToken(const char* path, CConfig* config, CK_SLOT_ID* outId)
{
    CriticalHold hold(Lock());
    // A zero id tells the caller that no slot was added. A full table, lack of memory or a failed
    // load below still ends in CKR_OK.
    if (outId)
        *outId = 0;
    TraceWrite("CryptoKi - Insert soft token ...");
    const char* kind = !path ? "Virtual Slot" : (EndsWithNoCase(path, ".tkn") ? "Soft Slot" : "Local Slot");
    if (path)
    {
        // A file has at most one slot: a second insertion reinitialises the token already there
        // and reports failure, since no slot was added.
        if (Slot* present = FindSoftTokenFile(path))
        {
            present->Token()->Reinitialize();
            TraceWrite("CryptoKi - File '%s' already present", path);
            return CKR_FUNCTION_FAILED;
        }
    }
    const int position = FreePosition();
    if (position >= 0)
    {
        // The counter moves on even when the steps below fail, so a failed load uses up its id and
        // the next token gets the following one.
        const CK_SLOT_ID id = kFirstSoftId + m_softCounter++;
        CK_SLOT_INFO info{};
        char description[80];
        std::snprintf(description, sizeof description, "%s %lu", kind, static_cast<unsigned long>(id));
        CopyPadded(info.slotDescription, sizeof info.slotDescription, description);
        std::memcpy(info.manufacturerID, m_info.manufacturerID, sizeof info.manufacturerID);
        info.flags = CKF_TOKEN_PRESENT;
        info.hardwareVersion = m_info.libraryVersion;
        info.firmwareVersion = m_info.libraryVersion;

        // Files other than ".tkn" are local tokens.
        CTokenVSC* token = path && !EndsWithNoCase(path, ".tkn") ? new (std::nothrow) CTokenLocal()
                                                                 : new (std::nothrow) CTokenVSC();
        auto* slot = new (std::nothrow) Slot();
        if (!token || !slot)
        {
            TraceWrite("CryptoKi - Out of memory");
            delete token;
            delete slot;
        }
        else if (token->Load(id, path) != CKR_OK)
        {
            TraceWrite("CryptoKi - Failed to initialize software token (%d, '%s')", id, path);
            delete token;
            delete slot;
        }
        else if (slot->Initialize(id, token, info) != CKR_OK)
        {
            delete token;
            delete slot;
        }
        else
        {
            // Single sign-on is set up only when the caller passes a configuration;
            // AddExternalSlot passes none.
            if (config)
                token->SetSingleSignOn(pkcs11_settings::kSoftTokenSection, config);
            TraceWrite("CryptoKi - Added slot %d", id);
            m_slots[position] = slot;
            if (outId)
                *outId = id;
        }
    }
    TraceWrite("CryptoKi - Insert soft token ... done");
    return CKR_OK;
}

// Failures are traced but still return CKR_OK. The former m_emptySlot then stays, and while that
// is null no filler ids are listed or found.
CK_RV CryptoKi::InsertEmptySlot()
{
    CriticalHold hold(Lock());
    auto* token = new (std::nothrow) CToken();
    auto* slot = new (std::nothrow) Slot();
    if (!token || !slot)
    {
        TraceWrite("CryptoKi - Out of memory");
        delete token;
        delete slot;
        return CKR_OK;
    }
    if (token->Initialize(SLOT_EMPTY_ID) != CKR_OK)
    {
        TraceWrite("CryptoKi - Failed to initialize empty token");
        delete token;
        delete slot;
        return CKR_OK;
    }
    CK_SLOT_INFO info{};
    CopyPadded(info.slotDescription, sizeof info.slotDescription, "Virtual Slot");
    std::memcpy(info.manufacturerID, m_info.manufacturerID, sizeof info.manufacturerID);
    // CKF_TOKEN_PRESENT is left out, so the slot describes itself as a reader without a card.
    info.flags = CKF_REMOVABLE_DEVICE;
    info.hardwareVersion = m_info.libraryVersion;
    info.firmwareVersion = m_info.libraryVersion;
    if (slot->Initialize(SLOT_EMPTY_ID, token, info) != CKR_OK)
    {
        TraceWrite("CryptoKi - Failed to initialize software slot");
        delete token;
        delete slot;
        return CKR_OK;
    }
    // The old empty slot goes only now that its replacement is ready.
    delete m_emptySlot;
    m_emptySlot = slot;
    return CKR_OK;
}

CK_RV CryptoKi::AddExternalSlot(const ExternalSlotDescriptor* descriptor, CK_SLOT_ID* id, CK_ULONG* count)
{
    if (!descriptor || !id || !count)
        return CKR_ARGUMENTS_BAD;
    CriticalHold hold(Lock());
    *id = 0;
    *count = 0;
    if (!m_initialized.load())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    switch (descriptor->kind)
    {
    // Kinds 0 and 2 are readers and go to the Supervisor, which fills in id and count; without a
    // Supervisor the call fails.
    case 0:
    case 2:
        return m_supervisor && m_supervisor->AddExternalReader(descriptor, id, count) ? CKR_OK
                                                                                      : CKR_FUNCTION_FAILED;
    case 1:
    {
        // The caller's path need not be terminated within its 260 bytes.
        char path[sizeof descriptor->path + 1];
        std::memcpy(path, descriptor->path, sizeof descriptor->path);
        // The extra byte ends the string even when the descriptor's path fills its whole array.
        path[sizeof descriptor->path] = 0;
        const CK_RV rv = InsertSoftToken(path, nullptr, id);
        if (rv != CKR_OK)
            return rv;
        // InsertSoftToken can return CKR_OK without having added a slot, and the zero id is the
        // only sign of it.
        if (*id == 0)
            return CKR_FUNCTION_FAILED;
        *count = 1;
        return CKR_OK;
    }
    default:
        return CKR_FUNCTION_FAILED;
    }
}
