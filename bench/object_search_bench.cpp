// Object searches of the PKCS#11 module against softhsm2's module loaded in
// the same run: a listing of N session data objects (C_FindObjectsInit with
// CKA_CLASS CKO_DATA and CKA_TOKEN false, C_FindObjects in slices of 64 until none is left,
// C_FindObjectsFinal) with N = 100, 127 and 128 (the session-object table of
// our module holds 128), on one thread and on four (each thread with its own
// session on the same token).  Goal: at least 1.5 times softhsm2's listings
// per second at every size.
//
// Our module runs with a private configuration in a temp folder that
// registers a soft-token file (slot 100); softhsm2 gets a temp token folder
// and a token initialised through C_InitToken and C_InitPIN.  Each listing is
// checked to find every object once before it is timed.  Prints listings
// per second, the best slice of each, and the median of the paired ratios.
//
//   object_search_bench [seconds per comparison, default 1] [--module uvnp11.so]
//                       [--softhsm libsofthsm2.so]

#include "pkcs11/types/Pkcs11.h"

#include "bench/PairedRate.h"
#include "bench/Pkcs11Library.h"
#include "bench/PrivateModule.h"
#include "bench/SoftHsmPeer.h"
#include "bench/ThreadedRate.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;

constexpr int kThreads = 4;
constexpr CK_SLOT_ID kSoftToken = 100;
constexpr CK_ULONG kSlice = 64;
constexpr double kGoal = 1.5;
const char kPin[] = "1234";

int g_failures = 0;

void Fail(const char* who, const char* what, CK_RV rv)
{
    printf("%s: %s failed: 0x%lX\n", who, what, (unsigned long)rv);
    ++g_failures;
}

CK_UTF8CHAR_PTR Utf8(const char* text)
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text));
}

// One loaded module with a session per thread on a logged-in token.
class Module
{
public:
    Module(const char* name, const std::string& path) : who(name) { f = LoadPkcs11Library(path, &m_handle); }
    ~Module()
    {
        if (f)
        {
            for (CK_SESSION_HANDLE session : sessions)
                f->C_CloseSession(session);
            if (m_initialized)
                f->C_Finalize(nullptr);
        }
        if (m_handle)
            dlclose(m_handle);
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    bool Check(const char* what, CK_RV rv)
    {
        if (rv != CKR_OK)
            Fail(who, what, rv);
        return rv == CKR_OK;
    }

    bool Initialize()
    {
        if (!f)
            return false;
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        m_initialized = Check("C_Initialize", f->C_Initialize(&args));
        return m_initialized;
    }

    bool Start(CK_SLOT_ID slot)
    {
        for (int t = 0; t < kThreads; ++t)
        {
            CK_SESSION_HANDLE session = 0;
            if (!Check("C_OpenSession", f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                                         nullptr, &session)))
                return false;
            sessions.push_back(session);
        }
        const CK_RV rv = f->C_Login(sessions[0], CKU_USER, Utf8(kPin), strlen(kPin));
        return rv == CKR_USER_ALREADY_LOGGED_IN || Check("C_Login", rv);
    }

    // Session data objects up to `total`.
    bool FillTo(size_t total)
    {
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_BBOOL no = CK_FALSE;
        CK_BYTE value[32];
        for (size_t i = 0; i < sizeof value; ++i)
            value[i] = static_cast<CK_BYTE>(i * 7);
        while (m_created < total)
        {
            std::string label = "search " + std::to_string(m_created);
            CK_ATTRIBUTE pattern[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                                      {CKA_TOKEN, &no, sizeof no},
                                      {CKA_PRIVATE, &no, sizeof no},
                                      {CKA_LABEL, label.data(), label.size()},
                                      {CKA_VALUE, value, sizeof value}};
            CK_OBJECT_HANDLE handle = 0;
            if (!Check("C_CreateObject",
                       f->C_CreateObject(sessions[0], pattern, std::size(pattern), &handle)))
                return false;
            ++m_created;
        }
        return true;
    }

    // One whole listing on the thread's session; the handles found go to
    // *found when given.
    CK_RV List(int t, std::vector<CK_OBJECT_HANDLE>* found = nullptr)
    {
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_BBOOL no = CK_FALSE;
        CK_ATTRIBUTE pattern[] = {{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_TOKEN, &no, sizeof no}};
        const CK_SESSION_HANDLE session = sessions[t];
        CK_RV rv = f->C_FindObjectsInit(session, pattern, std::size(pattern));
        if (rv != CKR_OK)
            return rv;
        CK_OBJECT_HANDLE slice[kSlice];
        CK_ULONG count = 0;
        while ((rv = f->C_FindObjects(session, slice, kSlice, &count)) == CKR_OK && count > 0)
            if (found)
                found->insert(found->end(), slice, slice + count);
        const CK_RV final = f->C_FindObjectsFinal(session);
        return rv != CKR_OK ? rv : final;
    }

    // Every thread's listing finds each object once.
    bool CheckListing(size_t expected)
    {
        for (int t = 0; t < kThreads; ++t)
        {
            std::vector<CK_OBJECT_HANDLE> found;
            if (!Check("listing", List(t, &found)))
                return false;
            std::sort(found.begin(), found.end());
            const bool once = std::adjacent_find(found.begin(), found.end()) == found.end();
            if (found.size() != expected || !once)
            {
                printf("%s: session %d listed %zu objects (%s), expected %zu\n", who, t, found.size(),
                       once ? "each once" : "some twice", expected);
                ++g_failures;
                return false;
            }
        }
        return true;
    }

    const char* who;
    CK_FUNCTION_LIST* f = nullptr;
    std::vector<CK_SESSION_HANDLE> sessions;

private:
    void* m_handle = nullptr;
    bool m_initialized = false;
    size_t m_created = 0;
};

// Initialises softhsm2's free token with the PINs; the slot it has then
// (softhsm2 renumbers a slot when its token is initialised) goes to *slot.
bool InitSoftHsmToken(Module& m, CK_SLOT_ID* slot)
{
    CK_ULONG count = 0;
    if (!m.Check("C_GetSlotList", m.f->C_GetSlotList(CK_TRUE, nullptr, &count)) || count == 0)
        return false;
    std::vector<CK_SLOT_ID> slots(count);
    if (!m.Check("C_GetSlotList", m.f->C_GetSlotList(CK_TRUE, slots.data(), &count)))
        return false;
    CK_UTF8CHAR label[32];
    memset(label, ' ', sizeof label);
    memcpy(label, "search", 6);
    if (!m.Check("C_InitToken", m.f->C_InitToken(slots[0], Utf8(kPin), strlen(kPin), label)))
        return false;
    if (!m.Check("C_GetSlotList", m.f->C_GetSlotList(CK_TRUE, nullptr, &count)))
        return false;
    slots.resize(count);
    if (!m.Check("C_GetSlotList", m.f->C_GetSlotList(CK_TRUE, slots.data(), &count)))
        return false;
    slots.resize(count);
    *slot = 0;
    for (CK_SLOT_ID id : slots)
    {
        CK_TOKEN_INFO info{};
        if (m.f->C_GetTokenInfo(id, &info) == CKR_OK && memcmp(info.label, label, sizeof label) == 0)
            *slot = id;
    }
    CK_SESSION_HANDLE session = 0;
    bool ok = m.Check("C_OpenSession", m.f->C_OpenSession(*slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                                          nullptr, &session));
    ok = ok && m.Check("C_Login SO", m.f->C_Login(session, CKU_SO, Utf8(kPin), strlen(kPin))) &&
         m.Check("C_InitPIN", m.f->C_InitPIN(session, Utf8(kPin), strlen(kPin))) &&
         m.Check("C_Logout", m.f->C_Logout(session));
    if (session)
        m.f->C_CloseSession(session);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    g_seconds = 1.0;
    std::string oursPath = BuiltModulePath(), softHsmPath = DefaultSoftHsm();
    for (int i = 1; i < argc; ++i)
    {
        if (!strcmp(argv[i], "--module") && i + 1 < argc)
            oursPath = argv[++i];
        else if (!strcmp(argv[i], "--softhsm") && i + 1 < argc)
            softHsmPath = argv[++i];
        else if (atof(argv[i]) > 0)
            g_seconds = atof(argv[i]);
    }
    char pattern[] = "/tmp/object_search_bench.XXXXXX";
    if (!mkdtemp(pattern))
    {
        printf("no temp folder\n");
        return 1;
    }
    const fs::path folder = pattern;
    fs::create_directories(folder / "uvn");
    UsePrivateConfiguration(folder / "uvn",
                            "[Pkcs11]\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n",
                            "[SoftToken]\n1=" + (folder / "uvn" / "search.tkn").string() + "\n");
    ConfigureSoftHsm(folder / "softhsm");
    {
        Module ours("ours", oursPath), theirs("softhsm2", softHsmPath);
        CK_SLOT_ID softHsmSlot = 0;
        const bool ready = ours.Initialize() && theirs.Initialize() && ours.Start(kSoftToken) &&
                           InitSoftHsmToken(theirs, &softHsmSlot) && theirs.Start(softHsmSlot);
        if (ready)
        {
            printf("ours: %s (slot %lu)\nsofthsm2: %s (slot %lu)\n", oursPath.c_str(),
                   (unsigned long)kSoftToken, softHsmPath.c_str(), (unsigned long)softHsmSlot);
            printf("listing = C_FindObjectsInit (CKA_CLASS CKO_DATA, CKA_TOKEN false), C_FindObjects by %lu, "
                   "C_FindObjectsFinal\n",
                   (unsigned long)kSlice);
        }
        for (size_t objects : {size_t{100}, size_t{127}, size_t{128}})
        {
            if (!ready || !ours.FillTo(objects) || !theirs.FillTo(objects) || !ours.CheckListing(objects) ||
                !theirs.CheckListing(objects))
                break;
            for (int threads : {1, kThreads})
            {
                const Comparison c =
                    CompareInThreads([&](int t) { ours.List(t); }, [&](int t) { theirs.List(t); }, threads);
                printf(
                    "C_FindObjects over %3zu session objects, %d thread%s  ours %9.1f/s  softhsm2 %9.1f/s  "
                    "ratio %5.2f  (goal %.2f: %s)\n",
                    objects, threads, threads == 1 ? " " : "s", c.ours, c.theirs, c.ratio, kGoal,
                    c.ratio >= kGoal ? "met" : "NOT MET");
            }
        }
        if (!ready)
            ++g_failures;
    }
    std::error_code error;
    fs::remove_all(folder, error);
    return g_failures ? 1 : 0;
}
