/*
 * Forwards reader calls to a table of functions supplied by the application, and builds readers
 * from external slot descriptors. The constructor copies the table, Initialize asks the
 * application for its names and limits, and Open, Transmit and Close then pass straight through
 * under m_externLock. Finalize closes an open card, reports the removal and clears the table,
 * after which Open and Transmit find no function and fail. m_named records a completed
 * introduction and m_open whether a close is still owed.
 */
#include "pkcs11/readers/CReaderExtern.h"

#include "foundation/trace/Trace.h"
#include "foundation/util/CriticalHold.h"
#include "pkcs11/readers/CReaderPCSC.h"

#include <cstring>

CReaderExtern::CReaderExtern(const ExternalSlotDescriptor& descriptor)
{
    SetKind(READER_KIND_EXTERN);
    SetNames("", "");
    m_user = descriptor.userValue;
    // The pointers and the user value are copied, so the reader does not refer to the descriptor
    // afterwards. Nothing is called yet, and a null entry is handled where it is used.
    m_initialize = reinterpret_cast<ExternInitializeFunction>(descriptor.initialize);
    m_remove = reinterpret_cast<ExternRemoveFunction>(descriptor.terminate);
    m_presence = reinterpret_cast<ExternPresenceFunction>(descriptor.cardPresence);
    m_openFunction = reinterpret_cast<ExternOpenFunction>(descriptor.open);
    m_close = reinterpret_cast<ExternCloseFunction>(descriptor.close);
    m_send = reinterpret_cast<ExternSendFunction>(descriptor.send);
}

// The application is not told here: the Supervisor finalises the reader
// (Remove) before it deletes the handler that owns it.  The lock-delay
// thread is stopped first, while the table and its lock still exist.
CReaderExtern::~CReaderExtern()
{
    StopDelayThread();
}

bool CReaderExtern::Initialize()
{
    CriticalHold hold(m_externLock);
    if (m_named)
        return true;
    // This is also where a call after Finalize ends, since the table is gone by then.
    if (!m_initialize)
    {
        TraceWrite("ReaderExtern - Initialize function missing");
        return false;
    }
    // Cleared first, so that an application that writes nothing leaves empty names rather than
    // leftovers of an earlier failed attempt.
    std::memset(m_nameBuffer, 0, sizeof m_nameBuffer);
    std::memset(m_manufacturerBuffer, 0, sizeof m_manufacturerBuffer);
    CK_ULONG version = 0;
    CK_ULONG transfer = 0;
    if (m_initialize(m_user, m_nameBuffer, sizeof m_nameBuffer, m_manufacturerBuffer,
                     sizeof m_manufacturerBuffer, &version, &transfer) != CKR_OK)
    {
        TraceWrite("ReaderExtern - Initialize failed");
        return false;
    }
    // The application's texts need not be terminated within their room.
    m_nameBuffer[sizeof m_nameBuffer - 1] = 0;
    m_manufacturerBuffer[sizeof m_manufacturerBuffer - 1] = 0;
    SetNames(m_nameBuffer, m_manufacturerBuffer);
    m_named = true;
    NoteConnectionChange();
    // The second byte is the major number and the lowest the minor: 0x0102 is traced as version
    // 1.02. Higher bits are dropped.
    versionMajor = static_cast<uint8_t>(version >> 8);
    versionMinor = static_cast<uint8_t>(version);
    // Held between 64 and 255: an untouched 0 becomes 64, and 1000 becomes 255. The trace shows
    // the application's own figure, not the limited one.
    maxTransfer = transfer < 64 ? 64 : transfer > 255 ? 255 : transfer;
    TraceWrite("ReaderExtern - Added '%s' version %u.%.2u transmit %u", m_nameBuffer, versionMajor,
               versionMinor, static_cast<uint32_t>(transfer));
    return CReader::Initialize();
}

bool CReaderExtern::Finalize()
{
    CriticalHold hold(m_externLock);
    // m_remove is cleared below, so a second call neither closes nor removes again.
    if (m_remove)
    {
        if (m_open)
        {
            if (m_close)
                m_close(m_user);
            m_open = 0;
        }
        m_remove(m_user);
        TraceWrite("ReaderExtern - Removed '%s'", m_nameBuffer);
    }
    m_initialize = nullptr;
    m_remove = nullptr;
    m_presence = nullptr;
    m_openFunction = nullptr;
    m_close = nullptr;
    m_send = nullptr;
    // Wiped only after the trace above has used the name.
    std::memset(m_nameBuffer, 0, sizeof m_nameBuffer);
    std::memset(m_manufacturerBuffer, 0, sizeof m_manufacturerBuffer);
    SetNames("", "");
    m_named = false;
    NoteConnectionChange();
    return true;
}

bool CReaderExtern::IsConnected()
{
    CriticalHold hold(m_externLock);
    // Tells whether the application has introduced the reader, not whether a card is there.
    return m_named;
}

bool CReaderExtern::IsCardPresent()
{
    CriticalHold hold(m_externLock);
    return m_presence && m_presence(m_user) != 0;
}

CK_RV CReaderExtern::Open(uint8_t* atr, uint64_t* atrLength, char*, uint64_t)
{
    CriticalHold hold(m_externLock);
    if (!m_openFunction)
    {
        TraceWrite("ReaderExtern - Open function missing");
        return CKR_GENERAL_ERROR;
    }
    // The application writes through a CK_ULONG pointer, whose width can differ from the caller's
    // uint64_t on some platforms, hence the local variable.
    CK_ULONG length = atrLength ? *atrLength : 0;
    // The start value lies outside the accepted 0 and 1, so an application that does not report a
    // protocol leaves the reader's current one unchanged.
    CK_ULONG cardProtocol = 0xFFFFFFFFul;
    const CK_RV rv = m_openFunction(m_user, atr, &length, &cardProtocol);
    if (atrLength)
        *atrLength = length;
    if (rv == CKR_OK && cardProtocol <= 1)
        protocol = static_cast<uint32_t>(cardProtocol);
    // Marked open whatever the result, so that Finalize always closes
    // before it removes.
    m_open = 1;
    return rv;
}

CK_RV CReaderExtern::Close()
{
    CriticalHold hold(m_externLock);
    if (m_close)
        m_close(m_user);
    else
        TraceWrite("ReaderExtern - Close function missing");
    // Cleared so that Finalize does not close the same card a second time.
    m_open = 0;
    return CKR_OK;
}

CK_RV CReaderExtern::Transmit(const uint8_t* command, uint64_t commandLength, uint8_t* response,
                              uint64_t* responseLength, uint32_t)
{
    CriticalHold hold(m_externLock);
    if (!m_send)
    {
        TraceWrite("ReaderExtern - Send function missing");
        return CKR_GENERAL_ERROR;
    }
    // Without a length pointer the application is told there is no room. Otherwise its count is
    // written back even when the send fails.
    CK_ULONG length = responseLength ? *responseLength : 0;
    const CK_RV rv = m_send(m_user, command, commandLength, response, &length);
    if (responseLength)
        *responseLength = length;
    return rv;
}

// The caller owns the returned reader. On failure the half-built one is deleted here, so null
// leaves nothing to release.
CReader* ReaderCreateExternal(const ExternalSlotDescriptor* descriptor)
{
    if (!descriptor)
        return nullptr;
    if (descriptor->kind == 0)
    {
        auto* reader = new CReaderPCSC("Static");
        if (!reader->AttachExternal(static_cast<SCARDCONTEXT>(descriptor->pcscValue1),
                                    static_cast<SCARDHANDLE>(descriptor->pcscValue2)))
        {
            TraceWrite("Reader - Failed to initialize external PC/SC");
            delete reader;
            return nullptr;
        }
        return reader;
    }
    if (descriptor->kind == 2)
    {
        auto* reader = new CReaderExtern(*descriptor);
        if (!reader->Initialize())
        {
            TraceWrite("Reader - Failed to initialize external");
            // Deleting does not call the application's remove function; only Finalize does, and it
            // has not run for this reader.
            delete reader;
            return nullptr;
        }
        return reader;
    }
    return nullptr;
}
