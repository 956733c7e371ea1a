#include "pkcs11/tokens/Supervisor.h"

#include "foundation/trace/Trace.h"
#include "foundation/util/CriticalHold.h"
#include "pkcs11/tokens/HandlerSC.h"

#include <cstdlib>
#include <cstring>

Supervisor::Supervisor() = default;

Supervisor::~Supervisor()
{
    Finalize();
}

bool Supervisor::Initialize(CConfig*, bool externalOnly, bool externCacheUpdate)
{
    CriticalHold hold(m_lock);
    if (m_initialized)
        return true;
    m_externalOnly = externalOnly ? 1 : 0;
    m_externCacheUpdate = externCacheUpdate ? 1 : 0;
    m_stopping = 0;
    if (externalOnly)
        TraceWrite("Supervisor - Running external only mode");
    // Without a reader layer there is nothing to detect or poll: the first
    // detection finds no reader and no polling thread is started.
    m_pollThreadRunning = false;
    m_initialized = 1;
    return true;
}

void Supervisor::Finalize()
{
    CriticalHold hold(m_lock);
    m_stopping = 1;
    for (int p = 0; p < SLOT_READER_POSITIONS; ++p)
    {
        delete m_handlers[p];
        m_handlers[p] = nullptr;
        std::free(m_names[p]);
        m_names[p] = nullptr;
    }
    m_initialized = 0;
}

bool Supervisor::DetectReaders(int)
{
    {
        CriticalHold hold(m_lock);
        if (!m_initialized || m_stopping)
            return false;
        m_verifyRequest = 0;
    }
    SendEvents();
    return false;
}

void Supervisor::DetectCards()
{
    SendEvents();
}

void Supervisor::SendEvents()
{
    // Events arise from reader and card detection only; with no reader
    // position in use none is pending.
}

bool Supervisor::AddExternalReader(const ExternalSlotDescriptor* descriptor, CK_SLOT_ID* firstSlot,
                                   CK_ULONG* count)
{
    if (firstSlot)
        *firstSlot = 0;
    if (count)
        *count = 0;
    if (!m_initialized || !descriptor)
        return false;
    // External readers need the reader layer, which this build lacks.
    TraceWrite("Supervisor - AddExternalReader ... %s", "FAILED");
    return false;
}

bool Supervisor::RemoveExternalReader(CK_SLOT_ID slotId)
{
    if (!m_initialized)
        return false;
    TraceWrite("Supervisor - RemoveExternalReader ...");
    bool removed = false;
    {
        CriticalHold hold(m_lock);
        const int position = SlotIdToReaderPosition(slotId);
        if (position >= 0 && m_handlers[position])
        {
            delete m_handlers[position];
            m_handlers[position] = nullptr;
            std::free(m_names[position]);
            m_names[position] = nullptr;
            removed = true;
        }
    }
    SendEvents();
    TraceWrite("Supervisor - RemoveExternalReader ... %s", removed ? "OK" : "FAILED");
    return removed;
}

void Supervisor::SmartCardReset(const char* readerName)
{
    if (!m_initialized || m_stopping)
        return;
    TraceWrite("Supervisor - SmartCardReset ...");
    {
        CriticalHold hold(m_lock);
        for (int p = 0; p < SLOT_READER_POSITIONS; ++p)
            if (m_handlers[p] && m_names[p] && readerName && std::strcmp(m_names[p], readerName) == 0)
                TraceWrite("Supervisor - Automatic logoff for slot %u", static_cast<uint32_t>(p * 3 + 1));
    }
    TraceWrite("Supervisor - SmartCardReset ... done");
}

void Supervisor::UpdateLoginStatus(CK_SLOT_ID)
{
    // The automatic logon and logoff actions are configured per reader;
    // without readers there is nothing to run.
}
