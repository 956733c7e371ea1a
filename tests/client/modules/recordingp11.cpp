// A PKCS#11 library of the client tests whose every entry records its entry
// number and its first argument words, and answers 0x80000000 + its number
// (C_Initialize, C_Finalize and C_GetInfo answer CKR_OK; C_GetInfo writes
// RECORDING_MARK as the manufacturer).  C_GetFunctionList counts its calls
// and takes 20 ms, so that threads that bind at once overlap.  Built with
// RECORDING_PLAIN it exports none of the vendor names.  The calls that carry
// a PIN or a text into the module (C_InitToken, C_Login, C_ResetToken,
// C_SetVariable) are also written to a history, one line each, with their
// texts, which RecordingHistory gives; only once RecordingKeepHistory asked
// for it, since other tests hand these entries words that are no pointers.
// Built with
// RECORDING_STORE it is a token as well (RecordingStore.inc): one slot whose
// objects live in memory, with a manufacturer and model the test sets, a
// log of the calls that change objects, and failures the test asks for.
#include "pkcs11/types/Pkcs11.h"
#include "pkcs11/types/Pkcs11Vendor.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#ifndef RECORDING_MARK
#define RECORDING_MARK "recording"
#endif

namespace
{

constexpr size_t kWords = 4;

struct Record
{
    uint64_t index = ~0ull;
    uint64_t words[kWords] = {};
    uint64_t count = 0;
    uint64_t calls = 0;
};

std::mutex g_lock;
Record g_last;
std::atomic<uint64_t> g_functionListCalls{0};
std::string g_history;
std::atomic<bool> g_keepHistory{false};

std::string Hex(const void* data, CK_ULONG length)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (CK_ULONG i = 0; data && i < length; ++i)
    {
        const uint8_t byte = static_cast<const uint8_t*>(data)[i];
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

// Decimal text of a number.  Not std::to_string: its digit table is a
// unique symbol, which keeps the library loaded after dlclose, and the
// binding tests check that the library is unloaded.
std::string Number(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
    return text;
}

void Remember(const std::string& line)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_history += line + "\n";
}

template <typename T> uint64_t Word(T value)
{
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<uintptr_t>(value);
    else
        return static_cast<uint64_t>(value);
}

template <typename... A> CK_RV Note(uint64_t index, A... args)
{
    const uint64_t words[] = {Word(args)..., 0};
    std::lock_guard<std::mutex> hold(g_lock);
    g_last.index = index;
    g_last.count = sizeof...(A);
    for (size_t i = 0; i < kWords; ++i)
        g_last.words[i] = i < sizeof...(A) ? words[i] : 0;
    ++g_last.calls;
    return index <= 1 ? CKR_OK : static_cast<CK_RV>(0x80000000ull + index);
}

template <uint64_t N, typename F> struct Recorder;
template <uint64_t N, typename... A> struct Recorder<N, CK_RV (*)(A...)>
{
    static CK_RV Call(A... args) { return Note(N, args...); }
};

enum StandardIndex
{
#define RECORDING_INDEX(name, args) k_##name,
    UVN_PKCS11_FUNCTIONS(RECORDING_INDEX)
#undef RECORDING_INDEX
};

CK_RV GetInfo(CK_INFO_PTR info)
{
    Note(k_C_GetInfo, info);
    if (!info)
        return CKR_ARGUMENTS_BAD;
    std::memset(info, ' ', sizeof *info);
    info->cryptokiVersion = {2, 11};
    const size_t length = std::strlen(RECORDING_MARK);
    std::memcpy(info->manufacturerID, RECORDING_MARK, length < 32 ? length : 32);
    info->flags = 0;
    info->libraryVersion = {1, 0};
    return CKR_OK;
}

CK_RV InitToken(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG length, CK_UTF8CHAR_PTR label)
{
    if (g_keepHistory)
        Remember("C_InitToken " + Number(slot) + " pin=" + Hex(pin, length) + " label='" +
                 (label ? std::string(reinterpret_cast<const char*>(label), 32) : std::string("(null)")) +
                 "'");
    return Note(k_C_InitToken, slot, pin, length, label);
}

CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length)
{
    if (g_keepHistory)
        Remember("C_Login " + Number(user) + " pin=" + Hex(pin, length));
    return Note(k_C_Login, session, user, pin, length);
}

#ifdef RECORDING_STORE
#include "RecordingStore.inc"
#endif

CK_FUNCTION_LIST MakeList()
{
    CK_FUNCTION_LIST list{};
    list.version = {2, 11};
#define RECORDING_ENTRY(name, args) list.name = &Recorder<k_##name, CK_##name>::Call;
    UVN_PKCS11_FUNCTIONS(RECORDING_ENTRY)
#undef RECORDING_ENTRY
    list.C_GetInfo = &GetInfo;
    list.C_InitToken = &InitToken;
    list.C_Login = &Login;
    list.C_GetFunctionList = &C_GetFunctionList;
#ifdef RECORDING_STORE
    StoreEntries(list);
#endif
    return list;
}

CK_FUNCTION_LIST g_list = MakeList();

} // namespace

extern "C"
{

    UVN_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
    {
        ++g_functionListCalls;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!ppFunctionList)
            return CKR_ARGUMENTS_BAD;
        *ppFunctionList = &g_list;
        return CKR_OK;
    }

    // The last call: its entry number, up to four argument words and their
    // number; the number of recorded calls.
    UVN_EXPORT void RecordingLast(uint64_t* index, uint64_t* words, uint64_t* count, uint64_t* calls)
    {
        std::lock_guard<std::mutex> hold(g_lock);
        *index = g_last.index;
        std::memcpy(words, g_last.words, sizeof g_last.words);
        *count = g_last.count;
        *calls = g_last.calls;
    }

    // From now on (or no longer) the history is kept.
    UVN_EXPORT void RecordingKeepHistory(int keep)
    {
        g_keepHistory = keep != 0;
    }

    // The history so far (NUL-terminated, cut to size), then emptied.
    UVN_EXPORT void RecordingHistory(char* buffer, uint64_t size)
    {
        std::lock_guard<std::mutex> hold(g_lock);
        const std::string text = g_history.substr(0, size ? size - 1 : 0);
        if (size)
            std::memcpy(buffer, text.c_str(), text.size() + 1);
        g_history.clear();
    }

    UVN_EXPORT uint64_t RecordingFunctionListCalls()
    {
        return g_functionListCalls.load();
    }

#ifdef RECORDING_STORE
    // Empties the token and names its maker and model.
    UVN_EXPORT void RecordingStoreReset(const char* manufacturer, const char* model)
    {
        std::lock_guard<std::mutex> hold(g_storeLock);
        g_store = StoreState{};
        Blank(g_store.manufacturer, sizeof g_store.manufacturer, manufacturer);
        Blank(g_store.model, sizeof g_store.model, model);
    }

    // Puts an object on the token (not logged); its handle.
    UVN_EXPORT CK_OBJECT_HANDLE RecordingStoreAdd(const CK_ATTRIBUTE* attributes, CK_ULONG count)
    {
        StoredObject object;
        for (CK_ULONG i = 0; i < count; ++i)
        {
            const auto* bytes = static_cast<const uint8_t*>(attributes[i].pValue);
            object.attributes[attributes[i].type].assign(bytes, bytes + attributes[i].ulValueLen);
        }
        std::lock_guard<std::mutex> hold(g_storeLock);
        const CK_OBJECT_HANDLE handle = g_store.nextObject++;
        g_store.objects[handle] = std::move(object);
        return handle;
    }

    // The destroy (or create) of objects of the class answers rv from now
    // on; the destroy is still logged.
    UVN_EXPORT void RecordingStoreFail(CK_OBJECT_CLASS destroyClass, CK_OBJECT_CLASS createClass, CK_RV rv)
    {
        std::lock_guard<std::mutex> hold(g_storeLock);
        g_store.failDestroyClass = destroyClass;
        g_store.failCreateClass = createClass;
        g_store.failRv = rv;
    }

    // The logged changes (entry number and handle), at most max; their
    // number.
    UVN_EXPORT uint64_t RecordingStoreLog(uint64_t* indices, uint64_t* handles, uint64_t max)
    {
        std::lock_guard<std::mutex> hold(g_storeLock);
        uint64_t i = 0;
        for (; i < max && i < g_store.log.size(); ++i)
        {
            indices[i] = g_store.log[i].first;
            handles[i] = g_store.log[i].second;
        }
        return g_store.log.size();
    }

    // The attribute types of the template that created the object, in its
    // order (at most max); their number.
    UVN_EXPORT uint64_t RecordingStoreOrder(CK_OBJECT_HANDLE handle, uint64_t* types, uint64_t max)
    {
        std::lock_guard<std::mutex> hold(g_storeLock);
        const auto at = g_store.objects.find(handle);
        if (at == g_store.objects.end())
            return 0;
        for (uint64_t i = 0; i < max && i < at->second.order.size(); ++i)
            types[i] = at->second.order[i];
        return at->second.order.size();
    }

    // True while the object exists.
    UVN_EXPORT bool RecordingStoreHas(CK_OBJECT_HANDLE handle)
    {
        std::lock_guard<std::mutex> hold(g_storeLock);
        return g_store.objects.count(handle) != 0;
    }
#endif

#ifndef RECORDING_PLAIN
// The vendor names, numbered as in the client's table (68 to 78), and the
// three looked up on demand (100 to 102).
#define RECORDING_VENDOR(name, params, args)                                                                 \
    UVN_EXPORT CK_RV name params                                                                             \
    {                                                                                                        \
        return Note args;                                                                                    \
    }
    RECORDING_VENDOR(C_Reinitialize, (CK_SLOT_ID slotID), (68, slotID))
    UVN_EXPORT CK_RV C_ResetToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
    {
        if (g_keepHistory)
            Remember("C_ResetToken " + Number(slotID) + " pin=" + Hex(pPin, ulPinLen));
        return Note(69, slotID, pPin, ulPinLen);
    }
    RECORDING_VENDOR(C_UnlockPIN,
                     (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPuk, CK_ULONG ulPukLen,
                      CK_UTF8CHAR_PTR pNewPin, CK_ULONG),
                     (70, hSession, pPuk, ulPukLen, pNewPin))
    RECORDING_VENDOR(C_SetPINEx,
                     (CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pOldPin,
                      CK_ULONG ulOldLen, CK_UTF8CHAR_PTR, CK_ULONG),
                     (71, hSession, userType, pOldPin, ulOldLen))
    RECORDING_VENDOR(C_SetTraceFile, (const char* path), (72, path))
    RECORDING_VENDOR(C_SetTraceCallback, (CK_TRACE_CALLBACK callback), (73, callback))
    RECORDING_VENDOR(C_GenerateChallenge,
                     (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pChallenge, CK_ULONG_PTR pulChallengeLen),
                     (75, hSession, pChallenge, pulChallengeLen))
    RECORDING_VENDOR(C_SetTokenTimeout, (CK_SLOT_ID slotID, CK_ULONG ulSeconds), (76, slotID, ulSeconds))
    UVN_EXPORT CK_RV C_SetVariable(const char* name, const char* value)
    {
        if (g_keepHistory)
            Remember(std::string("C_SetVariable ") + (name ? name : "(null)") + "=" +
                     (value ? value : "(null)"));
        return Note(77, name, value);
    }
    RECORDING_VENDOR(C_GetVariable, (const char* name, char* buffer, CK_ULONG size), (78, name, buffer, size))
    RECORDING_VENDOR(C_ListCards, (uint32_t withNames, char* buffer, CK_ULONG_PTR pulLength),
                     (100, withNames, buffer, pulLength))
    RECORDING_VENDOR(C_AddExternalSlot,
                     (ExternalSlotDescriptorPtr pDescriptor, CK_SLOT_ID_PTR pSlotID, CK_ULONG_PTR pulCount),
                     (101, pDescriptor, pSlotID, pulCount))
    RECORDING_VENDOR(C_RemoveExternalSlot, (CK_SLOT_ID slotID), (102, slotID))
#undef RECORDING_VENDOR
#endif

} // extern "C"
