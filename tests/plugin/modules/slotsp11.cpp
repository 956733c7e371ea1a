// A PKCS#11 library of the engine tests whose slots the test sets: a list of
// slot ids, each with or without a token and marked virtual or not; a
// token's flags and the result of its C_GetTokenInfo may be set too (its
// texts are made from its slot id).  It
// counts the sessions it opens and closes; every session answers the login
// state the test set.  The test reaches it through the exports below (the
// module is loaded once per process, so dlopen with RTLD_NOLOAD finds the
// instance the client bound).  Every other entry answers
// CKR_FUNCTION_NOT_SUPPORTED.
#include "pkcs11/types/Pkcs11.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace
{

struct Slot
{
    CK_SLOT_ID id;
    bool token;
    bool isVirtual;
};

std::mutex g_lock;
std::vector<Slot> g_slots;
CK_STATE g_state = CKS_RW_PUBLIC_SESSION;
uint64_t g_opened = 0;
uint64_t g_closed = 0;
CK_SESSION_HANDLE g_nextSession = 1;
// Slot id -> token flags and C_GetTokenInfo result, when the test set them.
std::map<CK_SLOT_ID, std::pair<CK_FLAGS, CK_RV>> g_tokens;
// Session handle -> slot id.
std::vector<std::pair<CK_SESSION_HANDLE, CK_SLOT_ID>> g_sessions;

const Slot* FindSlot(CK_SLOT_ID id)
{
    for (const Slot& slot : g_slots)
        if (slot.id == id)
            return &slot;
    return nullptr;
}

void Blank(CK_UTF8CHAR* field, size_t size, const char* text)
{
    std::memset(field, ' ', size);
    std::memcpy(field, text, std::min(size, std::strlen(text)));
}

CK_RV Initialize(CK_VOID_PTR)
{
    return CKR_OK;
}

CK_RV Finalize(CK_VOID_PTR)
{
    return CKR_OK;
}

CK_RV GetInfo(CK_INFO_PTR info)
{
    if (!info)
        return CKR_ARGUMENTS_BAD;
    std::memset(info, 0, sizeof *info);
    info->cryptokiVersion = {2, 11};
    Blank(info->manufacturerID, sizeof info->manufacturerID, "slots");
    Blank(info->libraryDescription, sizeof info->libraryDescription, "slots");
    return CKR_OK;
}

CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count)
{
    std::lock_guard<std::mutex> hold(g_lock);
    std::vector<CK_SLOT_ID> ids;
    for (const Slot& slot : g_slots)
        if (!tokenPresent || slot.token)
            ids.push_back(slot.id);
    if (!count)
        return CKR_ARGUMENTS_BAD;
    if (list)
    {
        if (*count < ids.size())
        {
            *count = ids.size();
            return CKR_BUFFER_TOO_SMALL;
        }
        std::copy(ids.begin(), ids.end(), list);
    }
    *count = ids.size();
    return CKR_OK;
}

CK_RV GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info)
{
    std::lock_guard<std::mutex> hold(g_lock);
    const Slot* slot = FindSlot(id);
    if (!slot)
        return CKR_SLOT_ID_INVALID;
    std::memset(info, 0, sizeof *info);
    Blank(info->slotDescription, sizeof info->slotDescription, slot->isVirtual ? "Virtual Slot" : "Reader");
    Blank(info->manufacturerID, sizeof info->manufacturerID, "slots");
    info->flags = (slot->token ? CKF_TOKEN_PRESENT : 0) | (slot->isVirtual ? 0 : CKF_HW_SLOT);
    return CKR_OK;
}

CK_RV GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info)
{
    std::lock_guard<std::mutex> hold(g_lock);
    const Slot* slot = FindSlot(id);
    if (!slot)
        return CKR_SLOT_ID_INVALID;
    if (!slot->token)
        return CKR_TOKEN_NOT_PRESENT;
    const auto set = g_tokens.find(id);
    if (set != g_tokens.end() && set->second.second != CKR_OK)
        return set->second.second;
    std::memset(info, 0, sizeof *info);
    const std::string number = std::to_string(id);
    Blank(info->label, sizeof info->label, ("Token " + number).c_str());
    Blank(info->manufacturerID, sizeof info->manufacturerID, "slots");
    Blank(info->model, sizeof info->model, "Model");
    Blank(info->serialNumber, sizeof info->serialNumber, ("SN" + number).c_str());
    info->ulMinPinLen = 4;
    info->ulMaxPinLen = 8;
    info->flags = set != g_tokens.end() ? set->second.first : CKF_TOKEN_INITIALIZED;
    return CKR_OK;
}

CK_RV OpenSession(CK_SLOT_ID id, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR session)
{
    std::lock_guard<std::mutex> hold(g_lock);
    const Slot* slot = FindSlot(id);
    if (!slot)
        return CKR_SLOT_ID_INVALID;
    if (!slot->token)
        return CKR_TOKEN_NOT_PRESENT;
    *session = g_nextSession++;
    g_sessions.emplace_back(*session, id);
    ++g_opened;
    return CKR_OK;
}

CK_RV CloseSession(CK_SESSION_HANDLE session)
{
    std::lock_guard<std::mutex> hold(g_lock);
    const auto found = std::find_if(g_sessions.begin(), g_sessions.end(),
                                    [session](const auto& entry) { return entry.first == session; });
    if (found == g_sessions.end())
        return CKR_SESSION_HANDLE_INVALID;
    g_sessions.erase(found);
    ++g_closed;
    return CKR_OK;
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info)
{
    std::lock_guard<std::mutex> hold(g_lock);
    const auto found = std::find_if(g_sessions.begin(), g_sessions.end(),
                                    [session](const auto& entry) { return entry.first == session; });
    if (found == g_sessions.end())
        return CKR_SESSION_HANDLE_INVALID;
    info->slotID = found->second;
    info->state = g_state;
    info->flags = CKF_RW_SESSION | CKF_SERIAL_SESSION;
    info->ulDeviceError = 0;
    return CKR_OK;
}

CK_RV WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR)
{
    return CKR_NO_EVENT;
}

template <typename F> struct Unsupported;
template <typename... A> struct Unsupported<CK_RV (*)(A...)>
{
    static CK_RV Call(A...) { return CKR_FUNCTION_NOT_SUPPORTED; }
};

CK_FUNCTION_LIST MakeList()
{
    CK_FUNCTION_LIST list{};
    list.version = {2, 11};
#define SLOTS_ENTRY(name, args) list.name = &Unsupported<CK_##name>::Call;
    UVN_PKCS11_FUNCTIONS(SLOTS_ENTRY)
#undef SLOTS_ENTRY
    list.C_Initialize = &Initialize;
    list.C_Finalize = &Finalize;
    list.C_GetInfo = &GetInfo;
    list.C_GetSlotList = &GetSlotList;
    list.C_GetSlotInfo = &GetSlotInfo;
    list.C_GetTokenInfo = &GetTokenInfo;
    list.C_OpenSession = &OpenSession;
    list.C_CloseSession = &CloseSession;
    list.C_GetSessionInfo = &GetSessionInfo;
    list.C_WaitForSlotEvent = &WaitForSlotEvent;
    list.C_GetFunctionList = &C_GetFunctionList;
    return list;
}

CK_FUNCTION_LIST g_list = MakeList();

} // namespace

extern "C"
{

    UVN_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
    {
        if (!ppFunctionList)
            return CKR_ARGUMENTS_BAD;
        *ppFunctionList = &g_list;
        return CKR_OK;
    }

    // The slots: count ids, each with its token flag and virtual mark.
    UVN_EXPORT void SlotsSet(const uint64_t* ids, const bool* tokens, const bool* virtuals, size_t count)
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_slots.clear();
        for (size_t i = 0; i < count; ++i)
            g_slots.push_back({ids[i], tokens[i], virtuals[i]});
    }

    // The token flags of a slot and the result its C_GetTokenInfo gives.
    UVN_EXPORT void SlotsSetToken(uint64_t id, uint64_t flags, uint64_t rv)
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_tokens[id] = {flags, rv};
    }

    // The state every session reports (CKS_...).
    UVN_EXPORT void SlotsSetState(uint64_t state)
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_state = state;
    }

    // Sessions opened and closed so far.
    UVN_EXPORT void SlotsSessionCounts(uint64_t* opened, uint64_t* closed)
    {
        std::lock_guard<std::mutex> hold(g_lock);
        *opened = g_opened;
        *closed = g_closed;
    }

} // extern "C"
