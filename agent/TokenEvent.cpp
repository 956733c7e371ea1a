/*
 * Finds changes of readers, cards and tokens by polling a source and comparing the answer with the
 * state kept from earlier polls. TokenEventCreate picks one of three sources from the access mode,
 * and TokenEventPoll sends each call to it. The reader source keeps names with card presence, the
 * slot source keeps records and reports differences through the callback, and the period source
 * only watches the clock. TokenEventGetEntry walks the kept state by index, and the list and
 * serial-number functions loop over it. That state is empty until the first poll.
 */
#include "agent/TokenEvent.h"

#include "agent/PcscBinding.h"
#include "client/CWrapperPkcs11.h"
#include "client/TokenHelpers.h"
#include "client/TokenSlots.h"
#include "foundation/config/CConfig.h"
#include "foundation/helper/Programs.h"
#include "foundation/trace/Trace.h"

#include <chrono>
#include <cstring>
#include <list>
#include <thread>

namespace
{

constexpr uint32_t kModeReaders = 1;
constexpr uint32_t kModePeriod = 2;
constexpr uint32_t kModeSlots = 3;
constexpr LONG kNoReaders = static_cast<LONG>(0x8010002E);

std::time_t (*g_clock)() = nullptr;

std::time_t Now()
{
    return g_clock ? g_clock() : std::time(nullptr);
}

// A text cut to fit a fixed field, trailing blanks removed.
template <size_t N> void CopyField(char (&field)[N], const char* text, size_t length)
{
    // Blanks go first, the cut comes second: in a field of 65, "Reader A" followed by 56 blanks
    // shrinks to 8 characters, while 70 characters without trailing blanks are cut to 64 plus the
    // terminator.
    while (length && text[length - 1] == ' ')
        --length;
    if (length >= N)
        length = N - 1;
    std::memcpy(field, text, length);
    field[length] = 0;
}

template <size_t N> void TrimField(char (&field)[N])
{
    CopyField(field, field, strnlen(field, N));
}

// A ';'-list of prefixes.
std::vector<std::string> Prefixes(const char* list)
{
    std::vector<std::string> prefixes;
    std::string current;
    for (const char* c = list;; ++c)
    {
        if (!*c || *c == ';')
        {
            // Empty parts are dropped, because an empty prefix would match every reader name:
            // "ABC;;DEF;" gives two prefixes. Blanks around a ';' stay part of the prefix.
            if (!current.empty())
                prefixes.push_back(current);
            current.clear();
            if (!*c)
                break;
        }
        else
            current += *c;
    }
    return prefixes;
}

// compare clips to the name's length, so a name shorter than the prefix does not match. Letter
// case counts, and an empty list matches nothing.
bool BeginsWithAny(const std::string& name, const std::vector<std::string>& prefixes)
{
    for (const std::string& prefix : prefixes)
        if (name.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

} // namespace

// A reader of the mode-1 list.
struct TokenEventReaderNode
{
    std::string name;
    bool present = false;
};

// Fields of the modes not chosen keep their defaults. contextValid, pcscLoaded and initialised
// record what was acquired, and TokenEventFree undoes just that.
struct TokenEventWatcher
{
    uint32_t mode = 0;
    // Mode 1.
    DWORD scope = 0;
    SCARDCONTEXT context = 0;
    bool contextValid = false;
    bool pcscLoaded = false;
    AgentPcsc pcsc;
    std::list<TokenEventReaderNode> readers;
    std::vector<std::string> accepted;
    std::vector<std::string> denied;
    // Mode 2.
    std::time_t nextPoll = 0;
    uint64_t period = 60;
    // Mode 3.
    bool initialised = false;
    // False until the first slot poll, which therefore reads the slots without waiting for an
    // event.
    bool seenCounter = false;
    uint64_t counter = 0;
    // The slots as of the last poll that saw a change, with the serial numbers and labels read
    // since. The next poll compares against them.
    std::vector<TokenEventRecord> records;
};

void TokenEventSetClock(std::time_t (*clock)())
{
    g_clock = clock;
}

TokenEventWatcher* TokenEventCreate(uint32_t accessMode)
{
    const uint32_t mode = accessMode & 0xF;
    if (mode != kModeReaders && mode != kModePeriod && mode != kModeSlots)
        return nullptr;
    auto* watcher = new TokenEventWatcher;
    watcher->mode = mode;
    CConfig config;
    const bool open = config.OpenGlobal(0) == CKR_OK;
    if (mode == kModeReaders)
    {
        char accepted[257] = {};
        char denied[257] = {};
        int64_t scope = -1;
        char library[257] = {};
        if (open)
        {
            config.GetString("SmartCardReader PCSC", "Library", library, sizeof library, false);
            config.GetString("SmartCardReader", "Accepted", accepted, sizeof accepted, false);
            config.GetString("SmartCardReader", "Denied", denied, sizeof denied, false);
            if (config.GetInt("SmartCardReader", "Scope", &scope) != CKR_OK)
                scope = -1;
        }
        watcher->accepted = Prefixes(accepted);
        watcher->denied = Prefixes(denied);
        // Without a configured scope, a system user gets 2, the PC/SC system scope, and others get
        // 0, the user scope.
        watcher->scope = scope >= 0 ? static_cast<DWORD>(scope) : (HelperIsSystemUser(nullptr, 0) ? 2 : 0);
        // A library that fails to load does not fail the creation; the polls then trace the error
        // and return false.
        watcher->pcscLoaded = AgentPcscLoad(library, &watcher->pcsc);
    }
    else if (mode == kModePeriod)
    {
        uint64_t period = 60;
        if (!open || config.GetUInt("CSP", "UpdatePoll", &period) != CKR_OK)
            period = 60;
        // The floor keeps a small setting from causing rapid polls: 3 becomes 10, 45 stays 45.
        watcher->period = period < 10 ? 10 : period;
    }
    else
    {
        const CK_RV rv = WrapperPkcs11().C_Initialize(nullptr);
        // Only a successful call is paired with C_Finalize later. A client that was already
        // initialised is no error, but it was not started here and so is not finalised here.
        watcher->initialised = rv == CKR_OK;
        if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED)
            TraceWrite("TokenEvent - PKCS#11 client not initialised, 0x%.8X", static_cast<uint32_t>(rv));
    }
    config.Close(true);
    return watcher;
}

void TokenEventFree(TokenEventWatcher* watcher)
{
    if (!watcher)
        return;
    // The context goes before the library, because releaseContext is a function of the library
    // that AgentPcscUnload takes away.
    if (watcher->contextValid)
        watcher->pcsc.releaseContext(watcher->context);
    if (watcher->pcscLoaded)
        AgentPcscUnload(&watcher->pcsc);
    if (watcher->initialised)
        WrapperPkcs11().C_Finalize(nullptr);
    delete watcher;
}

namespace
{

// The reader list from a multi-string: accepted names kept or added at the
// front, names no longer listed removed.  True when the list changed.
bool TokenEventUpdateReaders(TokenEventWatcher& watcher, const char* names, size_t size)
{
    bool changed = false;
    std::vector<std::string> listed;
    for (size_t at = 0; at < size && names[at];)
    {
        std::string name(names + at, strnlen(names + at, size - at));
        at += name.size() + 1;
        // An empty accepted list lets all names through to the next test; a denied prefix wins
        // over an accepted one.
        if (!watcher.accepted.empty() && !BeginsWithAny(name, watcher.accepted))
            continue;
        if (BeginsWithAny(name, watcher.denied))
            continue;
        listed.push_back(name);
        bool known = false;
        for (const TokenEventReaderNode& node : watcher.readers)
            known = known || node.name == name;
        if (!known)
        {
            // Adding A and then B to an empty list leaves B at index 0. Readers already known move
            // back one place, and with them the slot id computed from the index.
            watcher.readers.push_front({name, false});
            changed = true;
        }
    }
    for (auto node = watcher.readers.begin(); node != watcher.readers.end();)
    {
        bool kept = false;
        for (const std::string& name : listed)
            kept = kept || name == node->name;
        if (kept)
            ++node;
        else
        {
            node = watcher.readers.erase(node);
            changed = true;
        }
    }
    return changed;
}

bool TokenEventPollReaders(TokenEventWatcher& watcher)
{
    if (!watcher.contextValid)
    {
        // An unloaded library yields an error code here, so it takes the same path as a failed
        // connection.
        const LONG rv = watcher.pcscLoaded
                            ? watcher.pcsc.establishContext(watcher.scope, nullptr, nullptr, &watcher.context)
                            : static_cast<LONG>(0x8010001D);
        if (rv != SCARD_S_SUCCESS)
        {
            TraceWrite("TokenEvent - Unable to connect PC/SC, 0x%.8X (%s)", static_cast<uint32_t>(rv),
                       AgentPcscErrorName(watcher.pcsc, rv));
            // Slows down a caller that polls in a loop while PC/SC is away. The reader list is
            // left as it was.
            std::this_thread::sleep_for(std::chrono::milliseconds(333));
            return false;
        }
        watcher.contextValid = true;
    }
    DWORD size = 0;
    std::vector<char> names;
    LONG rv = watcher.pcsc.listReaders(watcher.context, nullptr, nullptr, &size);
    if (rv == SCARD_S_SUCCESS && size)
    {
        names.resize(size);
        rv = watcher.pcsc.listReaders(watcher.context, nullptr, names.data(), &size);
    }
    if (rv != SCARD_S_SUCCESS)
    {
        // Having no readers is a normal answer and keeps the context. After another error the
        // context is dropped, and the next poll connects anew. In both cases the list counts as
        // empty, so the update below removes all readers.
        if (rv != kNoReaders)
        {
            TraceWrite("TokenEvent - Unable to list PC/SC readers, 0x%.8X (%s)", static_cast<uint32_t>(rv),
                       AgentPcscErrorName(watcher.pcsc, rv));
            watcher.pcsc.releaseContext(watcher.context);
            watcher.contextValid = false;
        }
        names.clear();
        size = 0;
    }
    bool changed = TokenEventUpdateReaders(watcher, names.data(), names.empty() ? 0 : size);
    for (TokenEventReaderNode& node : watcher.readers)
    {
        if (!watcher.contextValid)
            break;
        SCARD_READERSTATE state{};
        state.szReader = node.name.c_str();
        // This state makes the call answer at once with the current state instead of waiting for a
        // change. A failed query counts as no card.
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        const bool present =
            watcher.pcsc.getStatusChange(watcher.context, 100, &state, 1) == SCARD_S_SUCCESS &&
            (state.dwEventState & SCARD_STATE_PRESENT);
        if (present != node.present)
        {
            node.present = present;
            changed = true;
        }
    }
    return changed;
}

// The records of the module's slots now.
std::vector<TokenEventRecord> CurrentSlots()
{
    CWrapperPkcs11& p11 = WrapperPkcs11();
    std::vector<TokenEventRecord> records;
    CK_ULONG count = 0;
    if (p11.C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_OK)
        return records;
    std::vector<CK_SLOT_ID> ids(count);
    if (count && p11.C_GetSlotList(CK_FALSE, ids.data(), &count) != CKR_OK)
        return records;
    ids.resize(count);
    std::vector<std::string> descriptions;
    for (CK_SLOT_ID id : ids)
    {
        // Below 100 only the base slot of a group is taken, so a group gives one record.
        if (id < 100 && HelperSlotGroupBase(id) != id)
            continue;
        CK_SLOT_INFO info{};
        if (p11.C_GetSlotInfo(id, &info) != CKR_OK || HelperPkcs11IsVirtualSlot(&info, info.flags))
            continue;
        // The field is padded with blanks and has no terminator, so it is taken by size; CopyField
        // removes the padding below.
        const std::string description(reinterpret_cast<const char*>(info.slotDescription),
                                      sizeof info.slotDescription);
        bool duplicate = false;
        for (const std::string& earlier : descriptions)
            duplicate = duplicate || earlier == description;
        if (duplicate)
            continue;
        descriptions.push_back(description);
        TokenEventRecord record;
        record.slotId = id;
        record.present = (info.flags & CKF_TOKEN_PRESENT) ? 1 : 0;
        CopyField(record.description, description.data(), description.size());
        records.push_back(record);
    }
    return records;
}

// Compares the slots now with watcher.records by slot id and gathers in handed what the callback
// gets. An empty slot that appears is a change, but gives nothing to hand over.
bool TokenEventPollSlots(TokenEventWatcher& watcher, const TokenEventCallback& callback)
{
    CWrapperPkcs11& p11 = WrapperPkcs11();
    if (watcher.seenCounter && !p11.HasNewSlotEvent(&watcher.counter))
        return false;
    watcher.seenCounter = true;
    // A burst of events is handled once.
    while (p11.HasNewSlotEvent(&watcher.counter))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<TokenEventRecord> current = CurrentSlots();
    bool changed = false;
    std::vector<TokenEventRecord> handed;
    for (const TokenEventRecord& record : current)
    {
        const TokenEventRecord* stored = nullptr;
        for (const TokenEventRecord& old : watcher.records)
            if (old.slotId == record.slotId)
                stored = &old;
        if (!stored)
        {
            changed = true;
            if (record.present)
                handed.push_back(record);
        }
        else if (stored->present != record.present)
        {
            changed = true;
            handed.push_back(record);
            // A token taken out is handed over with what was read of it.
            if (!record.present)
            {
                std::memcpy(handed.back().serialNumber, stored->serialNumber, sizeof record.serialNumber);
                std::memcpy(handed.back().label, stored->label, sizeof record.label);
                handed.back().tokenFlags = stored->tokenFlags;
            }
        }
    }
    for (const TokenEventRecord& old : watcher.records)
    {
        bool kept = false;
        for (const TokenEventRecord& record : current)
            kept = kept || record.slotId == old.slotId;
        if (kept)
            continue;
        changed = true;
        // A slot that vanished with its token counts as a removal: if slot 1 held a token and only
        // slot 4 is left, slot 1 is handed over with present 0 and its known serial number.
        if (old.present)
        {
            TokenEventRecord gone = old;
            gone.present = 0;
            handed.push_back(gone);
        }
    }
    if (!changed)
        return false;
    // A token that stays present keeps what was read of it.
    for (TokenEventRecord& record : current)
        for (const TokenEventRecord& old : watcher.records)
            if (old.slotId == record.slotId && old.present && record.present)
            {
                std::memcpy(record.serialNumber, old.serialNumber, sizeof record.serialNumber);
                std::memcpy(record.label, old.label, sizeof record.label);
                record.tokenFlags = old.tokenFlags;
            }
    // Must precede the callbacks, because TokenEventGetEntry below reads and fills
    // watcher.records.
    watcher.records = current;
    if (callback)
        for (const TokenEventRecord& record : handed)
        {
            // The callback gets what the watcher knows of a present token.
            TokenEventRecord filled = record;
            if (filled.present)
                for (size_t index = 0; index < watcher.records.size(); ++index)
                    if (watcher.records[index].slotId == record.slotId)
                        TokenEventGetEntry(&watcher, true, &filled, &index);
            callback(filled);
        }
    return true;
}

} // namespace

bool TokenEventPoll(TokenEventWatcher* watcher, const TokenEventCallback& callback)
{
    if (!watcher)
        return false;
    switch (watcher->mode)
    {
    case kModeReaders:
        return TokenEventPollReaders(*watcher);
    case kModePeriod:
    {
        const std::time_t now = Now();
        // nextPoll starts at 0, so the first poll returns true. With a period of 60, a true answer
        // at 1000 is followed by false until 1060. No token is looked at.
        if (now < watcher->nextPoll)
            return false;
        watcher->nextPoll = now + static_cast<std::time_t>(watcher->period);
        return true;
    }
    default:
        return TokenEventPollSlots(*watcher, callback);
    }
}

bool TokenEventGetEntry(TokenEventWatcher* watcher, bool fill, TokenEventRecord* record, size_t* index)
{
    if (!watcher || !index)
        return false;
    TokenEventRecord entry;
    if (watcher->mode == kModeReaders)
    {
        if (*index >= watcher->readers.size())
            return false;
        auto node = watcher->readers.begin();
        std::advance(node, static_cast<long>(*index));
        entry.present = node->present ? 1 : 0;
        // A name of 65 characters or more leaves the description empty instead of being cut.
        if (node->name.size() < sizeof entry.description)
            std::memcpy(entry.description, node->name.c_str(), node->name.size() + 1);
        // Index 0, 1 and 2 give 1, 4 and 7.
        entry.slotId = 3 * *index + 1;
    }
    else if (watcher->mode == kModeSlots)
    {
        if (*index >= watcher->records.size())
            return false;
        TokenEventRecord& stored = watcher->records[*index];
        // The values go into the stored record, so later calls find them there. One non-empty
        // value is enough; while both are empty, the token is asked again.
        if (fill && stored.present && !stored.serialNumber[0] && !stored.label[0])
        {
            HelperGetSerialNumber(stored.slotId, stored.serialNumber, sizeof stored.serialNumber);
            CK_FLAGS flags = 0;
            HelperGetTokenLabel(stored.slotId, stored.label, sizeof stored.label, &flags);
            stored.tokenFlags = flags;
        }
        entry = stored;
        TrimField(entry.description);
        TrimField(entry.label);
        TrimField(entry.serialNumber);
    }
    else
        return false;
    if (record)
        *record = entry;
    // Advanced only on success, so the index stays put at the end and the loops stop on false.
    ++*index;
    return true;
}

bool TokenEventGetList(TokenEventWatcher* watcher, std::vector<TokenEventRecord>& records)
{
    records.clear();
    TokenEventRecord record;
    for (size_t index = 0; TokenEventGetEntry(watcher, false, &record, &index);)
        records.push_back(record);
    return !records.empty();
}

bool TokenEventGetNumbers(TokenEventWatcher* watcher, std::string& numbers)
{
    numbers.clear();
    TokenEventRecord record;
    // Present tokens not read yet are read on the way. Serial numbers A1 and B2 give "A1;B2;".
    // Mode 1 records carry none, so the result is false there.
    for (size_t index = 0; TokenEventGetEntry(watcher, true, &record, &index);)
        if (record.serialNumber[0])
            numbers += std::string(record.serialNumber) + ";";
    return !numbers.empty();
}
