// The fake PC/SC library: pcsc-lite's entry points over readers, cards and
// answers that the test sets through the control entry points of
// FakePcscControl.h.  Build switches leave entry points out:
// FAKE_PCSC_WITHOUT_OPTIONAL (SCardGetAttrib, SCardControl, SCardCancel) and
// FAKE_PCSC_WITHOUT_TRANSMIT (SCardTransmit).
#include "pkcs11/readers/fakepcsc/FakePcscControl.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// C linkage keeps the names unmangled and default visibility exports them even in a build that
// hides symbols, so a lookup by plain name finds them.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{

// With the escapes resolved this reads \\?PnP?\Notification; Evaluate compares the whole string
// exactly.
const char* const kPnpReader = "\\\\?PnP?\\Notification";

struct Reader
{
    std::string name;
    bool card = false;
    std::vector<uint8_t> atr;
    // Raised by every card insertion and removal.
    DWORD events = 0;
    // The reader reports SCARD_STATE_UNAVAILABLE in place of its card state.
    bool unavailable = false;
    std::map<DWORD, std::vector<uint8_t>> attributes;
};

// All state of the library, guarded by lock. Status waits sleep on the one condition variable, so
// a change they must see has to be followed by notify_all.
struct Fake
{
    std::mutex lock;
    std::condition_variable changed;
    bool service = true;
    std::vector<Reader> readers;
    // Raised by every reader added or removed.
    DWORD generation = 0;
    // Being a key here is what makes a context valid; the count tells SCardCancel whether there is
    // a wait to cancel.
    std::map<SCARDCONTEXT, unsigned> contexts; // context -> status waits in progress
    std::map<SCARDCONTEXT, bool> cancelled;
    // FakePcscReset leaves both handle counters running, so a handle from before a reset cannot
    // match one given out after it.
    SCARDCONTEXT nextContext = 0x1000;
    // Handles keep the reader's name, not a pointer: the vector moves its elements, and the reader
    // may be gone by the next use.
    std::map<SCARDHANDLE, std::string> cards;
    SCARDHANDLE nextCard = 0x5000;
    std::map<std::string, std::deque<LONG>> results;
    std::map<std::string, unsigned> calls;
    std::map<DWORD, std::vector<uint8_t>> controls;
    // Answers by code taken before the fixed one, in order (key presses).
    std::map<DWORD, std::deque<std::vector<uint8_t>>> controlQueue;
    // The input of the last call by code, and the calls by code.
    std::map<DWORD, std::vector<uint8_t>> controlInput;
    std::map<DWORD, unsigned> controlCalls;
    FakePcscTransmitFunction transmit = nullptr;
    void* transmitUser = nullptr;
    DWORD lastTimeout = 0;
    // Counts the threads blocked in SCardGetStatusChange over all contexts; each thread takes
    // itself off again.
    unsigned waiters = 0;
};

Fake& State()
{
    static Fake fake;
    return fake;
}

// The pointer goes into the vector, so it holds only while the lock is held and no reader is added
// or removed. A null name finds nothing, and of two equal names the first wins.
Reader* FindReader(Fake& fake, const char* name)
{
    for (Reader& reader : fake.readers)
        if (name && reader.name == name)
            return &reader;
    return nullptr;
}

// Counts the call and takes a scripted result; true when one was queued.
bool Scripted(Fake& fake, const char* function, LONG* rv)
{
    // Counted before the queue is looked at, so scripted calls show up in FakePcscCalls too.
    ++fake.calls[function];
    auto it = fake.results.find(function);
    if (it == fake.results.end() || it->second.empty())
        return false;
    *rv = it->second.front();
    // One queued result answers one call: after two pushes the third call runs normally. The entry
    // points return at once on a scripted result and leave their outputs untouched, even when it
    // is SCARD_S_SUCCESS.
    it->second.pop_front();
    return true;
}

// The service is asked first: a context lost by stopping it reports SCARD_E_NO_SERVICE while it is
// down and SCARD_E_INVALID_HANDLE once it runs again.
LONG CheckContext(Fake& fake, SCARDCONTEXT context)
{
    if (!fake.service)
        return SCARD_E_NO_SERVICE;
    return fake.contexts.count(context) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

// Resolves a card handle afresh on each call and sets rv in every case. A handle outlives the
// card: it gives SCARD_W_REMOVED_CARD while the reader is empty and works again after the next
// insertion. Neither the service nor the context is consulted.
Reader* CardReader(Fake& fake, SCARDHANDLE card, LONG* rv)
{
    auto it = fake.cards.find(card);
    if (it == fake.cards.end())
    {
        *rv = SCARD_E_INVALID_HANDLE;
        return nullptr;
    }
    Reader* reader = FindReader(fake, it->second.c_str());
    if (!reader)
        *rv = SCARD_E_READER_UNAVAILABLE;
    else if (!reader->card)
        *rv = SCARD_W_REMOVED_CARD;
    else
        *rv = SCARD_S_SUCCESS;
    return *rv == SCARD_S_SUCCESS ? reader : nullptr;
}

// The event state of one record, and whether it differs from the current
// state the caller gave.
bool Evaluate(Fake& fake, SCARD_READERSTATE& state)
{
    // The high word carries a change counter, the low word the state. One insertion gives
    // 0x00010020; removing and inserting again before the next call gives 0x00030020, so the
    // caller still sees a change although a card is present both times. The plug-and-play record
    // has only the counter, for example 0x00040000 for generation 4.
    DWORD event;
    if (std::strcmp(state.szReader, kPnpReader) == 0)
        event = (fake.generation & 0xFFFF) << 16;
    else if (Reader* reader = FindReader(fake, state.szReader))
        event = (reader->unavailable ? SCARD_STATE_UNAVAILABLE
                                     : (reader->card ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY)) |
                ((reader->events & 0xFFFF) << 16);
    else
        event = SCARD_STATE_UNKNOWN;
    // SCARD_STATE_CHANGED is masked on both sides because callers hand the last dwEventState back
    // as dwCurrentState; otherwise the flag alone would count as a change.
    const bool differs = (event & ~SCARD_STATE_CHANGED) != (state.dwCurrentState & ~SCARD_STATE_CHANGED);
    state.dwEventState = differs ? (event | SCARD_STATE_CHANGED) : event;
    return differs;
}

// Follows the PC/SC length convention: a null buffer only asks for the size, and a short one gets
// the needed size and no data. Two bytes into a buffer of one set size to 2 and return
// SCARD_E_INSUFFICIENT_BUFFER.
LONG CopyOut(const void* data, size_t length, void* buffer, DWORD* size)
{
    if (!size)
        return SCARD_E_INVALID_PARAMETER;
    if (buffer && *size < length)
    {
        *size = length;
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    // An empty vector may have a null data pointer, which memcpy must not get even for length 0.
    if (buffer && length)
        std::memcpy(buffer, data, length);
    *size = length;
    return SCARD_S_SUCCESS;
}

} // namespace

// ---- pcsc-lite's entry points ------------------------------------------

FAKE_EXPORT LONG SCardEstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context)
{
    Fake& fake = State();
    std::lock_guard<std::mutex> hold(fake.lock);
    LONG rv;
    if (Scripted(fake, "SCardEstablishContext", &rv))
        return rv;
    if (!fake.service)
        return SCARD_E_NO_SERVICE;
    if (!context)
        return SCARD_E_INVALID_PARAMETER;
    *context = fake.nextContext++;
    fake.contexts[*context] = 0;
    return SCARD_S_SUCCESS;
}

FAKE_EXPORT LONG SCardReleaseContext(SCARDCONTEXT context)
{
    Fake& fake = State();
    std::lock_guard<std::mutex> hold(fake.lock);
    LONG rv;
    if (Scripted(fake, "SCardReleaseContext", &rv))
        return rv;
    if (!fake.contexts.erase(context))
        return SCARD_E_INVALID_HANDLE;
    fake.cancelled.erase(context);
    // Wakes waits on this context; they find it gone and return SCARD_E_INVALID_HANDLE.
    fake.changed.notify_all();
    return SCARD_S_SUCCESS;
}

FAKE_EXPORT LONG SCardListReaders(SCARDCONTEXT context, LPCSTR, LPSTR buffer, LPDWORD size)
{
    Fake& fake = State();
    std::lock_guard<std::mutex> hold(fake.lock);
    LONG rv;
    if (Scripted(fake, "SCardListReaders", &rv))
        return rv;
    if ((rv = CheckContext(fake, context)) != SCARD_S_SUCCESS)
        return rv;
    if (fake.readers.empty())
        return SCARD_E_NO_READERS_AVAILABLE;
    // Builds a multi-string: each name ends in a null and one more null ends the list. "Fake
    // Reader 0" alone takes 13 + 1 + 1 = 15 bytes.
    std::string names;
    for (const Reader& reader : fake.readers)
        names.append(reader.name).push_back('\0');
    names.push_back('\0');
    return CopyOut(names.data(), names.size(), buffer, size);
}

FAKE_EXPORT LONG SCardGetStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states,
                                      DWORD count)
{
    Fake& fake = State();
    std::unique_lock<std::mutex> hold(fake.lock);
    LONG rv;
    if (Scripted(fake, "SCardGetStatusChange", &rv))
        return rv;
    fake.lastTimeout = timeout;
    // Fixed once before the loop, so wake-ups for changes that do not concern this caller cannot
    // stretch the timeout.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    for (;;)
    {
        // Asked again on each turn, since the lock is free during the wait and the context or
        // service may have gone meanwhile.
        if ((rv = CheckContext(fake, context)) != SCARD_S_SUCCESS)
            break;
        if (fake.cancelled[context])
        {
            // Taken back here so that the cancel ends one wait and not the next one as well.
            fake.cancelled[context] = false;
            rv = SCARD_E_CANCELLED;
            break;
        }
        bool any = false;
        // Evaluate stands left of the || so that it runs for each record; the other way round,
        // records after the first change would keep an old dwEventState.
        for (DWORD i = 0; i < count; ++i)
            any = Evaluate(fake, states[i]) || any;
        if (any)
        {
            rv = SCARD_S_SUCCESS;
            break;
        }
        // Raised while the lock is still held; the wait releases it atomically, so whoever sees
        // the count can rely on its notification reaching this thread.
        ++fake.contexts[context];
        ++fake.waiters;
        bool timedOut = false;
        if (timeout == INFINITE)
            fake.changed.wait(hold);
        else
            timedOut = fake.changed.wait_until(hold, end) == std::cv_status::timeout;
        --fake.waiters;
        // The context may have been released during the wait; indexing the map without this check
        // would create it anew and make it valid again.
        if (fake.contexts.count(context))
            --fake.contexts[context];
        // With timeout 0 the records are evaluated once, and the past deadline then ends the call
        // here: a plain poll.
        if (timedOut)
        {
            rv = SCARD_E_TIMEOUT;
            break;
        }
    }
    return rv;
}

#ifndef FAKE_PCSC_WITHOUT_OPTIONAL
FAKE_EXPORT LONG SCardCancel(SCARDCONTEXT context)
{
    Fake& fake = State();
    std::lock_guard<std::mutex> hold(fake.lock);
    LONG rv;
    if (Scripted(fake, "SCardCancel", &rv))
        return rv;
    auto it = fake.contexts.find(context);
    if (it == fake.contexts.end())
        return SCARD_E_INVALID_HANDLE;
    // As in pcsc-lite, only a wait in progress is cancelled.
    if (it->second > 0)
    {
        fake.cancelled[context] = true;
        // All waits share the condition variable, so the others wake too, find nothing changed and
        // go back to sleep.
        fake.changed.notify_all();
    }
    return SCARD_S_SUCCESS;
}
#endif

FAKE_EXPORT LONG SCardConnect(SCARDCONTEXT context, LPCSTR name, DWORD, DWORD protocols, LPSCARDHANDLE card,
                              LPDWORD active)
{
    Fake& fake = State();
    std::lock_guard<std::mutex> hold(fake.lock);
    LONG rv;
    if (Scripted(fake, "SCardConnect", &rv))
        return rv;
    if ((rv = CheckContext(fake, context)) != SCARD_S_SUCCESS)
        return rv;
    Reader* reader = FindReader(fake, name);
    if (!reader)
        return SCARD_E_UNKNOWN_READER;
    if (!reader->card)
        return SCARD_E_NO_SMARTCARD;
    *card = fake.nextCard++;
    fake.cards[*card] = reader->name;
    // T=1 wins whenever the caller allows it: a mask of 3 (T0 and T1) yields 2. Without it T=0 is
    // reported.
    if (active)
        *active = (protocols & SCARD_PROTOCOL_T1) ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;
    return SCARD_S_SUCCESS;
}

FAKE_EXPORT LONG SCardReconnect(SCARDHANDLE card, DWORD, DWORD protocols, DWORD, LPDWORD active)
{
    Fake& fake = State();
    std::lock_guard<std::mutex> hold(fake.lock);
    LONG rv;
    if (Scripted(fake, "SCardReconnect", &rv))
        return rv;
    // The handle stays the same; reconnecting succeeds whenever a card is in the reader, also one
    // inserted after the handle was made.
    if (!CardReader(fake, card, &rv))
        return rv;
    if (active)
        *active = (protocols & SCARD_PROTOCOL_T1) ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;
    return SCARD_S_SUCCESS;
}

FAKE_EXPORT LONG SCardDisconnect(SCARDHANDLE card, DWORD)
{
    Fake& fake = State();
    std::lock_guard<std::mutex> hold(fake.lock);
    LONG rv;
    if (Scripted(fake, "SCardDisconnect", &rv))
        return rv;
    // Only the handle table matters here, so a handle can be closed after its card or reader has
    // gone.
    return fake.cards.erase(card) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

FAKE_EXPORT LONG SCardBeginTransaction(SCARDHANDLE card)
{
    Fake& fake = State();
    std::lock_guard<std::mutex> hold(fake.lock);
    LONG rv;
    if (Scripted(fake, "SCardBeginTransaction", &rv))
        return rv;
    // Only checks that the card is there. No exclusive access is recorded, so two handles may both
    // begin and nobody blocks.
    CardReader(fake, card, &rv);
    return rv;
}

FAKE_EXPORT LONG SCardEndTransaction(SCARDHANDLE card, DWORD)
{
    Fake& fake = State();
    std::lock_guard<std::mutex> hold(fake.lock);
    LONG rv;
    if (Scripted(fake, "SCardEndTransaction", &rv))
        return rv;
    // Asks for the card only, not for a transaction begun before.
    CardReader(fake, card, &rv);
    return rv;
}

FAKE_EXPORT LONG SCardStatus(SCARDHANDLE card, LPSTR name, LPDWORD nameLength, LPDWORD state,
                             LPDWORD protocol, LPBYTE atr, LPDWORD atrLength)
{
    Fake& fake = State();
    std::lock_guard<std::mutex> hold(fake.lock);
    LONG rv;
    if (Scripted(fake, "SCardStatus", &rv))
        return rv;
    Reader* reader = CardReader(fake, card, &rv);
    if (!reader)
        return rv;
    if (state)
        *state = SCARD_PRESENT | SCARD_POWERED | SCARD_NEGOTIABLE;
    if (protocol)
        *protocol = SCARD_PROTOCOL_T1;
    // The length includes the terminating null, 14 for "Fake Reader 0". If the name does not fit,
    // the call ends here and the ATR outputs stay untouched.
    if (nameLength && (rv = CopyOut(reader->name.c_str(), reader->name.size() + 1, name, nameLength)) != 0)
        return rv;
    if (atrLength)
        rv = CopyOut(reader->atr.data(), reader->atr.size(), atr, atrLength);
    return rv;
}

#ifndef FAKE_PCSC_WITHOUT_TRANSMIT
FAKE_EXPORT LONG SCardTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST*, LPCBYTE command, DWORD length,
                               SCARD_IO_REQUEST*, LPBYTE response, LPDWORD responseLength)
{
    Fake& fake = State();
    std::unique_lock<std::mutex> hold(fake.lock);
    LONG rv;
    if (Scripted(fake, "SCardTransmit", &rv))
        return rv;
    Reader* reader = CardReader(fake, card, &rv);
    if (!reader)
        return rv;
    if (!responseLength)
        return SCARD_E_INVALID_PARAMETER;
    // Everything the callback needs is copied before unlocking: the reader pointer may dangle
    // afterwards. The callback runs without the lock so that it can call the control functions,
    // for instance to remove the card; the mutex is not recursive and would deadlock.
    const FakePcscTransmitFunction transmit = fake.transmit;
    void* user = fake.transmitUser;
    const std::string name = reader->name;
    hold.unlock();
    if (transmit)
    {
        // The callback takes a size_t pointer, so the DWORD length goes in and comes back through
        // a local.
        size_t n = *responseLength;
        rv = transmit(user, name.c_str(), command, length, response, &n);
        *responseLength = n;
        return rv;
    }
    // No card behind it: instruction not supported.
    const uint8_t answer[] = {0x6D, 0x00};
    return CopyOut(answer, sizeof answer, response, responseLength);
}
#endif

#ifndef FAKE_PCSC_WITHOUT_OPTIONAL
FAKE_EXPORT LONG SCardGetAttrib(SCARDHANDLE card, DWORD id, LPBYTE buffer, LPDWORD length)
{
    Fake& fake = State();
    std::lock_guard<std::mutex> hold(fake.lock);
    LONG rv;
    if (Scripted(fake, "SCardGetAttrib", &rv))
        return rv;
    Reader* reader = CardReader(fake, card, &rv);
    if (!reader)
        return rv;
    // Attributes belong to the reader and survive a card change, but reading them needs a card, as
    // CardReader has checked.
    auto it = reader->attributes.find(id);
    if (it == reader->attributes.end())
        return SCARD_E_UNSUPPORTED_FEATURE;
    return CopyOut(it->second.data(), it->second.size(), buffer, length);
}

FAKE_EXPORT LONG SCardControl(SCARDHANDLE card, DWORD code, LPCVOID input, DWORD inputLength, LPVOID output,
                              DWORD outputSize, LPDWORD returned)
{
    Fake& fake = State();
    std::lock_guard<std::mutex> hold(fake.lock);
    // Count and input are recorded ahead of the scripted result, so a test can inspect calls that
    // were made to fail.
    ++fake.controlCalls[code];
    const uint8_t* bytes = static_cast<const uint8_t*>(input);
    // A null input is recorded as empty, whatever length came with it.
    fake.controlInput[code].assign(bytes, bytes + (bytes ? inputLength : 0));
    LONG rv;
    if (Scripted(fake, "SCardControl", &rv))
        return rv;
    // Unlike the other card calls this needs only a known handle, so controls also work with the
    // reader empty.
    if (!fake.cards.count(card))
        return SCARD_E_INVALID_HANDLE;
    std::vector<uint8_t> answer;
    auto queued = fake.controlQueue.find(code);
    auto it = fake.controls.find(code);
    // Queued answers come first; once they run out, the fixed answer applies again. An answer
    // leaves the queue even if it then turns out too long for the output buffer.
    if (queued != fake.controlQueue.end() && !queued->second.empty())
    {
        answer = queued->second.front();
        queued->second.pop_front();
    }
    else if (it != fake.controls.end())
        answer = it->second;
    else
        return SCARD_E_UNSUPPORTED_FEATURE;
    DWORD n = outputSize;
    rv = CopyOut(answer.data(), answer.size(), output, &n);
    // On a short buffer this is the size needed, not the number of bytes written.
    if (returned)
        *returned = n;
    return rv;
}
#endif

FAKE_EXPORT const char* pcsc_stringify_error(const LONG code)
{
    // The next unknown code on the same thread overwrites the text, so callers must copy it to
    // keep it.
    static thread_local char text[64];
    // Cut to 32 bits because LONG may be wider: the code matches whether or not it arrived
    // sign-extended.
    switch (static_cast<uint32_t>(code))
    {
    case 0x80100069:
        return "Fake card was removed.";
    case 0x8010006A:
        return "Fake access denied.";
    default:
        std::snprintf(text, sizeof text, "Unknown error: 0x%08lX", static_cast<unsigned long>(code));
        return text;
    }
}

// ---- Control ---------------------------------------------------------------

FAKE_EXPORT void FakePcscReset()
{
    Fake& fake = State();
    std::lock_guard<std::mutex> hold(fake.lock);
    fake.service = true;
    fake.readers.clear();
    // Raised, not zeroed, so that a plug-and-play state remembered from before the reset differs
    // from the new one.
    ++fake.generation;
    fake.results.clear();
    fake.calls.clear();
    fake.controls.clear();
    fake.controlQueue.clear();
    fake.controlInput.clear();
    fake.controlCalls.clear();
    fake.transmit = nullptr;
    fake.transmitUser = nullptr;
    fake.lastTimeout = 0;
    // Waits in progress find their context gone and end. The waiters count is left alone, as each
    // of them still lowers it on waking.
    fake.contexts.clear();
    fake.cancelled.clear();
    fake.cards.clear();
    fake.changed.notify_all();
}

FAKE_EXPORT void FakePcscSetService(int running)
{
    Fake& fake = State();
    std::lock_guard<std::mutex> hold(fake.lock);
    fake.service = running != 0;
    // Contexts do not come back with the service: clients must establish new ones. Card handles
    // stay in their table.
    if (!fake.service)
        fake.contexts.clear();
    fake.changed.notify_all();
}

FAKE_EXPORT void FakePcscAddReader(const char* name)
{
    Fake& fake = State();
    std::lock_guard<std::mutex> hold(fake.lock);
    Reader reader;
    reader.name = name;
    fake.readers.push_back(reader);
    ++fake.generation;
    fake.changed.notify_all();
}

FAKE_EXPORT void FakePcscRemoveReader(const char* name)
{
    Fake& fake = State();
    std::lock_guard<std::mutex> hold(fake.lock);
    for (auto it = fake.readers.begin(); it != fake.readers.end(); ++it)
        if (it->name == name)
        {
            // The erase invalidates the iterator, so the loop must stop here. Handles to this
            // reader now give SCARD_E_READER_UNAVAILABLE.
            fake.readers.erase(it);
            break;
        }
    ++fake.generation;
    fake.changed.notify_all();
}

FAKE_EXPORT void FakePcscInsertCard(const char* name, const uint8_t* atr, size_t length)
{
    Fake& fake = State();
    std::lock_guard<std::mutex> hold(fake.lock);
    if (Reader* reader = FindReader(fake, name))
    {
        reader->card = true;
        reader->atr.assign(atr, atr + length);
        // Raised even if a card was already in, so swapping cards without a removal is still
        // reported as a change. An unknown reader name is ignored.
        ++reader->events;
    }
    fake.changed.notify_all();
}

FAKE_EXPORT void FakePcscSetUnavailable(const char* name, int unavailable)
{
    Fake& fake = State();
    std::lock_guard<std::mutex> hold(fake.lock);
    if (Reader* reader = FindReader(fake, name))
    {
        // Only the status evaluation looks at this flag; connecting and transmitting go on as
        // before.
        reader->unavailable = unavailable != 0;
        ++reader->events;
    }
    fake.changed.notify_all();
}

FAKE_EXPORT void FakePcscRemoveCard(const char* name)
{
    Fake& fake = State();
    std::lock_guard<std::mutex> hold(fake.lock);
    if (Reader* reader = FindReader(fake, name))
    {
        reader->card = false;
        reader->atr.clear();
        ++reader->events;
    }
    fake.changed.notify_all();
}

FAKE_EXPORT void FakePcscPushResult(const char* function, LONG rv)
{
    Fake& fake = State();
    std::lock_guard<std::mutex> hold(fake.lock);
    // The name must be spelled exactly like the entry point. A status wait already sleeping is not
    // affected; the next call takes the result.
    fake.results[function].push_back(rv);
}

FAKE_EXPORT void FakePcscSetAttribute(const char* name, DWORD id, const uint8_t* data, size_t length)
{
    Fake& fake = State();
    std::lock_guard<std::mutex> hold(fake.lock);
    if (Reader* reader = FindReader(fake, name))
        reader->attributes[id].assign(data, data + length);
}

FAKE_EXPORT void FakePcscSetControl(DWORD code, const uint8_t* data, size_t length)
{
    Fake& fake = State();
    std::lock_guard<std::mutex> hold(fake.lock);
    // Replaces the earlier answer for this code, and holds for every reader.
    fake.controls[code].assign(data, data + length);
}

FAKE_EXPORT void FakePcscPushControl(DWORD code, const uint8_t* data, size_t length)
{
    Fake& fake = State();
    std::lock_guard<std::mutex> hold(fake.lock);
    fake.controlQueue[code].emplace_back(data, data + length);
}

FAKE_EXPORT unsigned FakePcscControlInput(DWORD code, uint8_t* buffer, size_t* length)
{
    Fake& fake = State();
    std::lock_guard<std::mutex> hold(fake.lock);
    // Indexing makes an empty entry for a code that was not used, so such a query gives length 0
    // and 0 calls.
    const std::vector<uint8_t>& input = fake.controlInput[code];
    if (buffer && length)
    {
        const size_t n = std::min(*length, input.size());
        if (n)
            std::memcpy(buffer, input.data(), n);
    }
    // Gives the full input size even if less was copied: with 10 bytes recorded and room for 4,
    // the buffer gets 4 and length becomes 10.
    if (length)
        *length = input.size();
    return fake.controlCalls[code];
}

FAKE_EXPORT void FakePcscSetTransmit(FakePcscTransmitFunction function, void* user)
{
    Fake& fake = State();
    std::lock_guard<std::mutex> hold(fake.lock);
    // Calls already past their unlock finish with the old function and user pointer, so both must
    // stay valid until those return.
    fake.transmit = function;
    fake.transmitUser = user;
}

FAKE_EXPORT unsigned FakePcscCalls(const char* function)
{
    Fake& fake = State();
    std::lock_guard<std::mutex> hold(fake.lock);
    auto it = fake.calls.find(function);
    return it == fake.calls.end() ? 0 : it->second;
}

FAKE_EXPORT DWORD FakePcscLastTimeout()
{
    Fake& fake = State();
    std::lock_guard<std::mutex> hold(fake.lock);
    // Scripted status calls do not touch this value, since they return before it is stored.
    return fake.lastTimeout;
}

FAKE_EXPORT unsigned FakePcscWaiters()
{
    Fake& fake = State();
    std::lock_guard<std::mutex> hold(fake.lock);
    // Lets a test hold back its change until a thread is really asleep in the wait.
    return fake.waiters;
}

FAKE_EXPORT unsigned FakePcscContexts()
{
    Fake& fake = State();
    std::lock_guard<std::mutex> hold(fake.lock);
    // Contexts established and not yet released, so a test can see whether its client gave them
    // all back.
    return static_cast<unsigned>(fake.contexts.size());
}
