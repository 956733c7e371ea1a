// The wrappers of the bound PC/SC entry points and the frame they share:
// the call trace, the answer for an unbound entry point and for an invalid
// handle, and the card-access lock around the call.
#include "foundation/trace/Trace.h"
#include "pkcs11/readers/PcscInternal.h"
#include "pkcs11/readers/ReaderSettings.h"

#include <cstring>

namespace
{

// pcsc-lite's signatures.
typedef LONG (*EstablishFunction)(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT);
typedef LONG (*ReleaseFunction)(SCARDCONTEXT);
typedef LONG (*ListReadersFunction)(SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD);
typedef LONG (*GetStatusChangeFunction)(SCARDCONTEXT, DWORD, SCARD_READERSTATE*, DWORD);
typedef LONG (*ConnectFunction)(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD);
typedef LONG (*ReconnectFunction)(SCARDHANDLE, DWORD, DWORD, DWORD, LPDWORD);
typedef LONG (*DispositionFunction)(SCARDHANDLE, DWORD);
typedef LONG (*HandleFunction)(SCARDHANDLE);
typedef LONG (*StatusFunction)(SCARDHANDLE, LPSTR, LPDWORD, LPDWORD, LPDWORD, LPBYTE, LPDWORD);
typedef LONG (*TransmitFunction)(SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE, DWORD, SCARD_IO_REQUEST*,
                                 LPBYTE, LPDWORD);
typedef LONG (*GetAttribFunction)(SCARDHANDLE, DWORD, LPBYTE, LPDWORD);
typedef LONG (*ControlFunction)(SCARDHANDLE, DWORD, LPCVOID, DWORD, LPVOID, DWORD, LPDWORD);
typedef LONG (*CancelFunction)(SCARDCONTEXT);
// The entry points pcsc-lite lacks are never bound; their types follow the
// system API they come from.
typedef LONG (*TransmitCountFunction)(SCARDHANDLE, LPDWORD);
typedef LONG (*DeviceInstanceFunction)(SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD);
typedef LONG (*ListCardsFunction)(SCARDCONTEXT, LPCBYTE, LPCVOID, DWORD, LPSTR, LPDWORD);
typedef void* (*StartedEventFunction)();
typedef void (*ReleaseEventFunction)();

// Writes one line of a call, into the call-trace file when one is set (and
// no host callback takes the lines), else to the ordinary target.  The
// target is switched for the line alone, under a lock of its own, so that
// two calls never restore each other's target.
template <typename... Args> void CallTraceLine(const char* format, Args... args)
{
    PcscState& state = Pcsc();
    std::lock_guard<std::mutex> hold(state.callTraceLock);
    if (state.callTraceFile.empty() || TraceHasCallback())
    {
        TraceWrite(format, args...);
        return;
    }
    char saved[260];
    const int mode = TraceGetTarget(saved, sizeof saved);
    TraceSetFile(state.callTraceFile.c_str(), 1);
    TraceWrite(format, args...);
    // Puts back what TraceGetTarget reported: the file with its mode, or a null file when there
    // was no name.
    if (saved[0])
        TraceSetFile(saved, mode == 1 ? 1 : 0);
    else
        TraceSetFile(nullptr, 0);
}

// The frame of one call: the entry line now, the result line at the end.
class CallFrame
{
public:
    // The trace switch is read once and kept, so a call that wrote its entry line also writes its
    // result line, even if the switch changes in between. The name is kept as a pointer and must
    // outlive the frame, which the string literals of the wrappers do.
    explicit CallFrame(const char* name) : m_name(name), m_trace(Pcsc().callTrace.load())
    {
        if (m_trace)
            CallTraceLine("PCSC - %s ...", m_name);
    }
    CallFrame(const CallFrame&) = delete;
    CallFrame& operator=(const CallFrame&) = delete;

    // Hands the code back unchanged, so that every exit of a wrapper can be written as return
    // frame.Result(...). The casts cut the code to 32 bits, because LONG is wider than that on
    // some platforms: SCARD_E_NO_SERVICE prints as 0x8010001D (-2146435043).
    LONG Result(LONG rv) const
    {
        if (m_trace)
            CallTraceLine("PCSC - %s ... 0x%.8X (%d)", m_name, static_cast<uint32_t>(rv),
                          static_cast<int32_t>(rv));
        return rv;
    }
    bool Tracing() const { return m_trace; }
    const char* Name() const { return m_name; }

private:
    const char* m_name;
    bool m_trace;
};

// Holds the card-access lock, when it is on, for one call.
class CardAccess
{
public:
    // The pointer is loaded once, so the destructor unlocks the very lock that was taken here,
    // even if the setting changes during the call. Null means that the lock is off.
    CardAccess() : m_lock(Pcsc().cardAccess.load())
    {
        // A lock that could not be taken is forgotten, so that the destructor does not release
        // what this thread does not hold. The PC/SC call then goes ahead without it.
        if (m_lock && m_lock->Lock() != CKR_OK)
            m_lock = nullptr;
    }
    ~CardAccess()
    {
        if (m_lock)
            m_lock->Unlock();
    }
    // A copy would unlock a second time.
    CardAccess(const CardAccess&) = delete;
    CardAccess& operator=(const CardAccess&) = delete;

private:
    CCritical* m_lock;
};

// Runs a bound entry point through the frame: unbound gives
// SCARD_F_INTERNAL_ERROR, an invalid handle SCARD_E_NO_SERVICE.
template <typename F, typename Call>
LONG Run(const CallFrame& frame, PcscEntry entry, bool hasHandle, uint64_t handle, Call call)
{
    // Both checks come before the card-access lock, so a refused call never waits for it. The call
    // object does not run then, and the caller's output parameters keep their old values: only the
    // result tells whether they were filled.
    const F function = PcscBound<F>(entry);
    if (!function)
        return frame.Result(SCARD_F_INTERNAL_ERROR);
    if (hasHandle && PcscIsInvalidHandle(handle))
        return frame.Result(SCARD_E_NO_SERVICE);
    LONG rv;
    {
        // The inner block ends the lock before the result line is written, so that writing the
        // trace does not keep other threads from the card.
        CardAccess access;
        rv = call(function);
    }
    return frame.Result(rv);
}

// 64-bit length in, the library's DWORD for the call, and back.
DWORD ToDword(const uint64_t* length)
{
    // A missing length counts as no room. The wrappers need a DWORD of their own because its width
    // depends on the platform (32 bits on macOS, 64 on 64-bit Linux), so a pointer to the caller's
    // 64-bit value cannot simply be passed on.
    return length ? static_cast<DWORD>(*length) : 0;
}

} // namespace

// Does not go through Run, as there is no handle to check yet and the shared context needs its own
// steps. With singleConnection 2 every caller receives the same context: a known one is answered
// at once, else a new one is established and then stored.
LONG PcscCardEstablishContext(DWORD scope, SCARDCONTEXT* context)
{
    CallFrame frame("CardEstablishContext");
    PcscState& state = Pcsc();
    const EstablishFunction establish = PcscBound<EstablishFunction>(PCSC_ESTABLISH_CONTEXT);
    if (!establish)
        return frame.Result(SCARD_F_INTERNAL_ERROR);
    if (!context)
        return frame.Result(SCARD_E_INVALID_PARAMETER);
    // Read once, so that the lookup before the call and the storing after it follow the same mode.
    const bool single = ReaderGlobalSettings().singleConnection.load() == 2;
    if (single)
    {
        // This lock ends before the service is called. The context lock and the card-access lock
        // are never held together in this function or in PcscCardReleaseContext, so they cannot
        // block each other in opposite order; keep it that way.
        std::lock_guard<std::mutex> hold(state.contextLock);
        if (state.sharedContext)
        {
            *context = state.sharedContext;
            return frame.Result(SCARD_S_SUCCESS);
        }
    }
    LONG rv;
    {
        CardAccess access;
        rv = establish(scope, nullptr, nullptr, context);
    }
    if (rv == SCARD_S_SUCCESS && single)
    {
        SCARDCONTEXT spare = 0;
        {
            // The shared context must be looked at again, because the lock was free during the
            // call. If threads A and B both found none and A stored 5, B arrives with 7, answers 5
            // and releases 7.
            std::lock_guard<std::mutex> hold(state.contextLock);
            if (!state.sharedContext)
                state.sharedContext = *context;
            else
            {
                // Another thread made the shared context meanwhile.
                spare = *context;
                *context = state.sharedContext;
            }
        }
        // Calls the library directly: in this mode PcscCardReleaseContext without force would
        // report success and leave the spare context open.
        if (spare)
            PcscBound<ReleaseFunction>(PCSC_RELEASE_CONTEXT)(spare);
    }
    return frame.Result(rv);
}

// Success does not always mean that the context is gone: without force, a context that must stay
// is reported as released and left open. An unforced release of context 0 also ends there while no
// shared context exists, since both values are 0.
LONG PcscCardReleaseContext(SCARDCONTEXT context, bool force)
{
    CallFrame frame("CardReleaseContext");
    PcscState& state = Pcsc();
    const ReleaseFunction release = PcscBound<ReleaseFunction>(PCSC_RELEASE_CONTEXT);
    if (!release)
        return frame.Result(SCARD_F_INTERNAL_ERROR);
    {
        std::lock_guard<std::mutex> hold(state.contextLock);
        // The one context of the process stays until it is released by
        // force; so does the shared context in any case.
        if (!force && (ReaderGlobalSettings().singleConnection.load() == 2 || context == state.sharedContext))
            return frame.Result(SCARD_S_SUCCESS);
        // The remembered copies are cleared under the lock and before the release, so that no
        // other thread is handed a context that is about to become invalid.
        if (context == state.sharedContext)
            state.sharedContext = 0;
        if (context == state.listContext)
            state.listContext = 0;
    }
    LONG rv;
    {
        CardAccess access;
        rv = release(context);
    }
    return frame.Result(rv);
}

// Passes no reader groups, so the readers of all groups are listed. The names come as a
// multi-string: each ends with a NUL, the whole list with one more.
LONG PcscCardListReaders(SCARDCONTEXT context, char* buffer, uint64_t* size)
{
    CallFrame frame("CardListReaders");
    return Run<ListReadersFunction>(frame, PCSC_LIST_READERS, true, context,
                                    [&](ListReadersFunction f)
                                    {
                                        // The length goes back to the caller whatever the result,
                                        // so that a query with a null buffer, or with one that is
                                        // too small, can tell the room needed.
                                        DWORD n = ToDword(size);
                                        const LONG rv = f(context, nullptr, buffer, &n);
                                        if (size)
                                            *size = n;
                                        return rv;
                                    });
}

LONG PcscCardConnect(SCARDCONTEXT context, const char* reader, DWORD shareMode, DWORD protocols,
                     SCARDHANDLE* card, DWORD* activeProtocol)
{
    CallFrame frame("CardConnect");
    return Run<ConnectFunction>(frame, PCSC_CONNECT, true, context,
                                [&](ConnectFunction f)
                                {
                                    // Starts at 0, so that a failed connection reports no protocol
                                    // instead of a random value, and gives the library a valid
                                    // pointer even when the caller passes none.
                                    DWORD active = 0;
                                    const LONG rv = f(context, reader, shareMode, protocols, card, &active);
                                    if (activeProtocol)
                                        *activeProtocol = active;
                                    return rv;
                                });
}

// The handle stays the same and is not an output; only the active protocol may differ afterwards,
// so a caller that chose its send PCI by the old protocol must choose again.
LONG PcscCardReconnect(SCARDHANDLE card, DWORD shareMode, DWORD protocols, DWORD disposition,
                       DWORD* activeProtocol)
{
    CallFrame frame("CardReconnect");
    return Run<ReconnectFunction>(frame, PCSC_RECONNECT, true, card,
                                  [&](ReconnectFunction f)
                                  {
                                      DWORD active = 0;
                                      const LONG rv = f(card, shareMode, protocols, disposition, &active);
                                      if (activeProtocol)
                                          *activeProtocol = active;
                                      return rv;
                                  });
}

// The handle comes by value, so the caller's copy keeps its number after the disconnect and must
// be forgotten there.
LONG PcscCardDisconnect(SCARDHANDLE card, DWORD disposition)
{
    CallFrame frame("CardDisconnect");
    return Run<DispositionFunction>(frame, PCSC_DISCONNECT, true, card,
                                    [&](DispositionFunction f) { return f(card, disposition); });
}

// The card-access lock covers this call alone, not the transaction that it begins. Until
// PcscCardEndTransaction on the same handle, other threads of the process can still take that lock
// for their own calls.
LONG PcscCardBeginTransaction(SCARDHANDLE card)
{
    CallFrame frame("CardBeginTransaction");
    return Run<HandleFunction>(frame, PCSC_BEGIN_TRANSACTION, true, card,
                               [&](HandleFunction f) { return f(card); });
}

LONG PcscCardEndTransaction(SCARDHANDLE card, DWORD disposition)
{
    CallFrame frame("CardEndTransaction");
    return Run<DispositionFunction>(frame, PCSC_END_TRANSACTION, true, card,
                                    [&](DispositionFunction f) { return f(card, disposition); });
}

// The name and ATR lengths hold the room on entry and the size on return. Every output may be
// null, and state and protocol read 0 if the library fails without setting them.
LONG PcscCardStatus(SCARDHANDLE card, char* name, uint64_t* nameLength, DWORD* state, DWORD* protocol,
                    uint8_t* atr, uint64_t* atrLength)
{
    CallFrame frame("CardStatus");
    return Run<StatusFunction>(frame, PCSC_STATUS, true, card,
                               [&](StatusFunction f)
                               {
                                   DWORD n = ToDword(nameLength);
                                   DWORD a = ToDword(atrLength);
                                   DWORD s = 0;
                                   DWORD p = 0;
                                   // Unlike in the other wrappers, a missing length is passed on
                                   // as null, which tells pcsc-lite that the value is not wanted;
                                   // a length of 0 would be a buffer without room.
                                   const LONG rv = f(card, name, nameLength ? &n : nullptr, &s, &p, atr,
                                                     atrLength ? &a : nullptr);
                                   if (nameLength)
                                       *nameLength = n;
                                   if (atrLength)
                                       *atrLength = a;
                                   if (state)
                                       *state = s;
                                   if (protocol)
                                       *protocol = p;
                                   return rv;
                               });
}

// The send PCI must be the one of the handle's active protocol. responseLength holds the room of
// the response on entry and the bytes received on return, so it has to be set again before each
// exchange.
LONG PcscCardTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, const uint8_t* command,
                      uint64_t commandLength, uint8_t* response, uint64_t* responseLength)
{
    CallFrame frame("CardTransmit");
    return Run<TransmitFunction>(frame, PCSC_TRANSMIT, true, card,
                                 [&](TransmitFunction f)
                                 {
                                     DWORD n = ToDword(responseLength);
                                     // The null is the receive PCI: the protocol header of the
                                     // answer is not asked for.
                                     const LONG rv =
                                         f(card, sendPci, command, static_cast<DWORD>(commandLength), nullptr,
                                           response, &n);
                                     if (responseLength)
                                         *responseLength = n;
                                     return rv;
                                 });
}

// Watches exactly one reader. The state goes both ways: the caller sets the state it knows, the
// service fills in the one it finds. The call returns when the two differ, when the timeout in
// milliseconds is over or when PcscCardCancel ends it.
LONG PcscCardGetStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* state)
{
    CallFrame frame("CardGetStatusChange");
    return Run<GetStatusChangeFunction>(frame, PCSC_GET_STATUS_CHANGE, true, context,
                                        [&](GetStatusChangeFunction f)
                                        { return f(context, timeout, state, 1); });
}

LONG PcscCardGetAttrib(SCARDHANDLE card, DWORD attribute, uint8_t* buffer, uint64_t* length)
{
    CallFrame frame("CardGetAttrib");
    return Run<GetAttribFunction>(frame, PCSC_GET_ATTRIB, true, card,
                                  [&](GetAttribFunction f)
                                  {
                                      // In: the room of the buffer; out: the size of the
                                      // attribute, written back after a failure too.
                                      DWORD n = ToDword(length);
                                      const LONG rv = f(card, attribute, buffer, &n);
                                      if (length)
                                          *length = n;
                                      return rv;
                                  });
}

// inputLength and outputSize are plain values, and the number of bytes answered comes back
// separately in returned. It is 0 when the driver answers nothing.
LONG PcscCardControl(SCARDHANDLE card, DWORD code, const void* input, uint64_t inputLength, void* output,
                     uint64_t outputSize, uint64_t* returned)
{
    CallFrame frame("CardControl");
    return Run<ControlFunction>(frame, PCSC_CONTROL, true, card,
                                [&](ControlFunction f)
                                {
                                    DWORD n = 0;
                                    const LONG rv = f(card, code, input, static_cast<DWORD>(inputLength),
                                                      output, static_cast<DWORD>(outputSize), &n);
                                    if (returned)
                                        *returned = n;
                                    // The size check keeps the trace from reading past the
                                    // caller's buffer if more bytes are reported than it holds.
                                    // Only the answer is traced, not the input, and this does not
                                    // depend on the call-trace switch.
                                    if (rv == SCARD_S_SUCCESS && output && n <= outputSize)
                                        TraceData("PCSC - Data", output, n);
                                    return rv;
                                });
}

// Ends a wait that another thread has pending on this context; that PcscCardGetStatusChange then
// returns SCARD_E_CANCELLED. It has to name the same context as the wait.
LONG PcscCardCancel(SCARDCONTEXT context)
{
    CallFrame frame("CardCancel");
    return Run<CancelFunction>(frame, PCSC_CANCEL, true, context,
                               [&](CancelFunction f) { return f(context); });
}

// With pcsc-lite the entry point is unbound, so the answer is SCARD_F_INTERNAL_ERROR and count
// keeps its value.
LONG PcscCardGetTransmitCount(SCARDHANDLE card, DWORD* count)
{
    CallFrame frame("CardGetTransmitCount");
    return Run<TransmitCountFunction>(frame, PCSC_GET_TRANSMIT_COUNT, true, card,
                                      [&](TransmitCountFunction f) { return f(card, count); });
}

// Unbound with pcsc-lite like the transmit count: callers get SCARD_F_INTERNAL_ERROR, with buffer
// and length unchanged.
LONG PcscCardGetReaderDeviceInstanceId(SCARDCONTEXT context, const char* reader, char* buffer,
                                       uint64_t* length)
{
    CallFrame frame("CardGetReaderDeviceInstanceId");
    return Run<DeviceInstanceFunction>(frame, PCSC_GET_READER_DEVICE_INSTANCE_ID, true, context,
                                       [&](DeviceInstanceFunction f)
                                       {
                                           DWORD n = ToDword(length);
                                           const LONG rv = f(context, reader, buffer, &n);
                                           if (length)
                                               *length = n;
                                           return rv;
                                       });
}

LONG PcscCardListCards(SCARDCONTEXT context, const uint8_t* atr, char* buffer, uint64_t* length)
{
    CallFrame frame("CardListCards");
    return Run<ListCardsFunction>(frame, PCSC_LIST_CARDS, true, context,
                                  [&](ListCardsFunction f)
                                  {
                                      DWORD n = ToDword(length);
                                      // The null and 0 are an empty list of interfaces, so cards
                                      // are looked up by their ATR alone.
                                      const LONG rv = f(context, atr, nullptr, 0, buffer, &n);
                                      if (length)
                                          *length = n;
                                      return rv;
                                  });
}

// Cannot use CallFrame and Run, whose result is a LONG, and so repeats their steps: one reading of
// the trace switch for both lines, and the card-access lock around the call alone. Null means
// either an unbound entry point or a failed call.
void* PcscCardAccessStartedEvent()
{
    const bool trace = Pcsc().callTrace.load();
    if (trace)
        CallTraceLine("PCSC - CardAccessStartedEvent ...");
    void* event = nullptr;
    if (const StartedEventFunction function = PcscBound<StartedEventFunction>(PCSC_ACCESS_STARTED_EVENT))
    {
        CardAccess access;
        event = function();
    }
    if (trace)
        CallTraceLine("PCSC - CardAccessStartedEvent ... %s", event ? "OK" : "FAILED");
    return event;
}

// The counterpart of PcscCardAccessStartedEvent. The entry point returns nothing, so the last line
// says "done" even when it is unbound and no call was made.
void PcscCardReleaseStartedEvent()
{
    const bool trace = Pcsc().callTrace.load();
    if (trace)
        CallTraceLine("PCSC - CardReleaseStartedEvent ...");
    if (const ReleaseEventFunction function = PcscBound<ReleaseEventFunction>(PCSC_RELEASE_STARTED_EVENT))
    {
        CardAccess access;
        function();
    }
    if (trace)
        CallTraceLine("PCSC - CardReleaseStartedEvent ... done");
}
