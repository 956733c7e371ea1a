// Speed of the soft token (a registered .tkn file) against softhsm2's file
// token, both loaded in the same run and driven through PKCS#11:
//   C_Login   (ours: the verifier key and the session key, two PKCS#12
//             derivations of 8192 rounds, then the private objects
//             deciphered; goal under 20 ms, and as fast as softhsm2's: the
//             ratio of the medians is printed too),
//   C_CreateObject of a token data object on a token that holds 127
//             objects (ours: the whole file rewritten through a temporary
//             file, flushed and renamed; goal under 10 ms),
//   C_DestroyObject of that object again (for the record).
// The tokens hold 127 objects of 300-byte values, every fourth of them
// private.  Each call is timed alone, the calls of ours and of softhsm2
// alternate, and the median and the best time of each are printed.
//
//   softtoken_bench [rounds, default 25] [--module uvnp11.so] [--softhsm libsofthsm2.so]

#include "pkcs11/types/Pkcs11.h"

#include "bench/Pkcs11Library.h"
#include "bench/PrivateModule.h"
#include "bench/SoftHsmPeer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr CK_SLOT_ID kSoftToken = 100;
constexpr size_t kObjects = 127;
constexpr size_t kValueSize = 300;
const char kPin[] = "24681357";
const double kLoginGoalMs = 20.0;
const double kCreateGoalMs = 10.0;

int g_failures = 0;

void Fail(const char* who, const char* what, CK_RV rv)
{
    printf("%s: %s failed: 0x%lX\n", who, what, (unsigned long)rv);
    ++g_failures;
}

CK_UTF8CHAR_PTR Pin()
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin));
}

struct Module
{
    Module(const char* name, const std::string& path) : who(name), m_handle(nullptr)
    {
        f = LoadPkcs11Library(path, &m_handle);
    }
    ~Module()
    {
        if (f)
        {
            if (session)
                f->C_CloseSession(session);
            if (initialized)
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
        initialized = Check("C_Initialize", f->C_Initialize(&args));
        return initialized;
    }

    // A token data object; every fourth one private.
    CK_RV Create(size_t index, CK_OBJECT_HANDLE& handle)
    {
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        CK_BBOOL isPrivate = index % 4 == 3 ? CK_TRUE : CK_FALSE;
        std::string label = "bench object " + std::to_string(index);
        std::vector<CK_BYTE> value(kValueSize);
        for (size_t i = 0; i < value.size(); ++i)
            value[i] = static_cast<CK_BYTE>(i * 31 + index);
        CK_ATTRIBUTE pattern[] = {
            {CKA_CLASS, &dataClass, sizeof dataClass},   {CKA_TOKEN, &yes, sizeof yes},
            {CKA_PRIVATE, &isPrivate, sizeof isPrivate}, {CKA_LABEL, label.data(), label.size()},
            {CKA_VALUE, value.data(), value.size()},
        };
        return f->C_CreateObject(session, pattern, sizeof pattern / sizeof pattern[0], &handle);
    }

    // The number of objects the logged-in session sees.
    size_t Count()
    {
        size_t count = 0;
        if (f->C_FindObjectsInit(session, nullptr, 0) != CKR_OK)
            return 0;
        CK_OBJECT_HANDLE batch[64];
        CK_ULONG got = 0;
        while (f->C_FindObjects(session, batch, 64, &got) == CKR_OK && got)
            count += got;
        f->C_FindObjectsFinal(session);
        return count;
    }

    // Opens the session, logs in (for ours the first login sets the PIN)
    // and fills the token up to kObjects objects.
    bool Fill(CK_SLOT_ID slotId)
    {
        slot = slotId;
        if (!Check("C_OpenSession",
                   f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session)) ||
            !Check("C_Login", f->C_Login(session, CKU_USER, Pin(), strlen(kPin))))
            return false;
        for (size_t i = Count(); i < kObjects; ++i)
        {
            CK_OBJECT_HANDLE handle = 0;
            if (!Check("C_CreateObject", Create(i, handle)))
                return false;
        }
        if (Count() != kObjects)
        {
            printf("%s: the token holds %zu objects, not %zu\n", who, Count(), kObjects);
            ++g_failures;
            return false;
        }
        return true;
    }

    const char* who;
    CK_FUNCTION_LIST* f = nullptr;
    CK_SESSION_HANDLE session = 0;
    CK_SLOT_ID slot = 0;
    bool initialized = false;

private:
    void* m_handle;
};

// Our module's private configuration with one registered soft-token file,
// named through the environment before the module loads.
void ConfigureOurs(const fs::path& folder)
{
    fs::create_directories(folder);
    UsePrivateConfiguration(folder, "[Pkcs11]\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n",
                            "[SoftToken]\n1=" + (folder / "bench.tkn").string() + "\n");
}

std::vector<CK_SLOT_ID> Slots(Module& m)
{
    CK_ULONG count = 0;
    std::vector<CK_SLOT_ID> list;
    if (m.f->C_GetSlotList(CK_TRUE, nullptr, &count) == CKR_OK)
    {
        list.resize(count);
        if (m.f->C_GetSlotList(CK_TRUE, list.data(), &count) != CKR_OK)
            count = 0;
        list.resize(count);
    }
    return list;
}

// Initialises softhsm2's free token with the PINs and returns the slot that
// it then has (softhsm2 renumbers a slot when its token is initialised).
bool InitSoftHsmToken(Module& m, CK_SLOT_ID& slot)
{
    const std::vector<CK_SLOT_ID> before = Slots(m);
    if (before.empty())
    {
        Fail(m.who, "C_GetSlotList", CKR_GENERAL_ERROR);
        return false;
    }
    CK_UTF8CHAR label[32];
    memset(label, ' ', sizeof label);
    memcpy(label, "bench", 5);
    if (!m.Check("C_InitToken", m.f->C_InitToken(before[0], Pin(), strlen(kPin), label)))
        return false;
    bool found = false;
    for (CK_SLOT_ID id : Slots(m))
    {
        CK_TOKEN_INFO info{};
        if (m.f->C_GetTokenInfo(id, &info) == CKR_OK && memcmp(info.label, label, sizeof label) == 0)
        {
            slot = id;
            found = true;
            break;
        }
    }
    if (!found)
    {
        Fail(m.who, "token lookup", CKR_GENERAL_ERROR);
        return false;
    }
    CK_SESSION_HANDLE session = 0;
    CK_RV rv = m.f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
    if (rv == CKR_OK)
        rv = m.f->C_Login(session, CKU_SO, Pin(), strlen(kPin));
    if (rv == CKR_OK)
        rv = m.f->C_InitPIN(session, Pin(), strlen(kPin));
    if (rv == CKR_OK)
        rv = m.f->C_Logout(session);
    if (session)
        m.f->C_CloseSession(session);
    return m.Check("C_InitPIN", rv);
}

// Our soft token's slot: kSoftToken with the model "Soft Token".
bool FindSoftToken(Module& m, CK_SLOT_ID& slot)
{
    CK_TOKEN_INFO info{};
    if (!m.Check("C_GetTokenInfo", m.f->C_GetTokenInfo(kSoftToken, &info)))
        return false;
    if (memcmp(info.model, "Soft Token      ", sizeof info.model) != 0)
    {
        printf("ours: slot %lu does not hold the soft token\n", (unsigned long)kSoftToken);
        ++g_failures;
        return false;
    }
    slot = kSoftToken;
    return true;
}

double Milliseconds(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Times
{
    std::vector<double> ms;
    double Median()
    {
        std::sort(ms.begin(), ms.end());
        return ms.empty() ? 0 : ms[ms.size() / 2];
    }
    double Best() { return ms.empty() ? 0 : *std::min_element(ms.begin(), ms.end()); }
};

// One round on a module: a timed C_Login after a logout, then a timed
// C_CreateObject making the 128th object and a timed C_DestroyObject.
bool Round(Module& m, size_t round, Times& login, Times& create, Times& destroy)
{
    if (!m.Check("C_Logout", m.f->C_Logout(m.session)))
        return false;
    Clock::time_point start = Clock::now();
    CK_RV rv = m.f->C_Login(m.session, CKU_USER, Pin(), strlen(kPin));
    login.ms.push_back(Milliseconds(start));
    if (!m.Check("C_Login", rv))
        return false;

    CK_OBJECT_HANDLE handle = 0;
    start = Clock::now();
    rv = m.Create(kObjects + round, handle);
    create.ms.push_back(Milliseconds(start));
    if (!m.Check("C_CreateObject", rv))
        return false;
    start = Clock::now();
    rv = m.f->C_DestroyObject(m.session, handle);
    destroy.ms.push_back(Milliseconds(start));
    return m.Check("C_DestroyObject", rv);
}

void Print(const char* name, Times& ours, Times& theirs, double goal)
{
    const double median = ours.Median();
    printf("%-36s ours %7.2f ms (best %6.2f)  softhsm2 %7.2f ms (best %6.2f)", name, median, ours.Best(),
           theirs.Median(), theirs.Best());
    if (goal > 0)
        printf("  (goal under %.0f ms: %s)", goal, median < goal ? "met" : "MISSED");
    printf("\n");
}

} // namespace

int main(int argc, char** argv)
{
    size_t rounds = 25;
    std::string oursPath = BuiltModulePath(), softHsmPath = DefaultSoftHsm();
    for (int i = 1; i < argc; ++i)
    {
        if (!strcmp(argv[i], "--module") && i + 1 < argc)
            oursPath = argv[++i];
        else if (!strcmp(argv[i], "--softhsm") && i + 1 < argc)
            softHsmPath = argv[++i];
        else if (atoi(argv[i]) > 0)
            rounds = static_cast<size_t>(atoi(argv[i]));
    }

    char pattern[] = "/tmp/softtoken_bench.XXXXXX";
    if (!mkdtemp(pattern))
    {
        printf("no temp folder\n");
        return 1;
    }
    const fs::path folder = pattern;
    ConfigureOurs(folder / "uvn");
    ConfigureSoftHsm(folder / "softhsm");
    {
        Module ours("ours", oursPath), theirs("softhsm2", softHsmPath);
        CK_SLOT_ID oursSlot = 0, theirSlot = 0;
        bool ready = ours.Initialize() && theirs.Initialize() && FindSoftToken(ours, oursSlot) &&
                     InitSoftHsmToken(theirs, theirSlot) && ours.Fill(oursSlot) && theirs.Fill(theirSlot);
        if (ready)
        {
            printf("ours: %s (slot %lu, %s)\nsofthsm2: %s (slot %lu)\n%zu objects of %zu bytes, %zu rounds\n",
                   oursPath.c_str(), (unsigned long)oursSlot, (folder / "uvn" / "bench.tkn").c_str(),
                   softHsmPath.c_str(), (unsigned long)theirSlot, kObjects, kValueSize, rounds);
            Times login[2], create[2], destroy[2];
            for (size_t r = 0; ready && r < rounds; ++r)
                ready = Round(ours, r, login[0], create[0], destroy[0]) &&
                        Round(theirs, r, login[1], create[1], destroy[1]);
            // The token still holds its objects: nothing was lost on the way.
            if (ready && (ours.Count() != kObjects || theirs.Count() != kObjects))
            {
                printf("the tokens no longer hold %zu objects\n", kObjects);
                ++g_failures;
            }
            Print("C_Login", login[0], login[1], kLoginGoalMs);
            // As a rate, so that above 1 is faster: softhsm2's time over ours.
            const double oursLogin = login[0].Median(), theirLogin = login[1].Median();
            printf("%-36s ratio %.2f of softhsm2 (goal 1.0: %s)\n", "C_Login", theirLogin / oursLogin,
                   theirLogin >= oursLogin ? "met" : "MISSED");
            Print("C_CreateObject (127-object token)", create[0], create[1], kCreateGoalMs);
            Print("C_DestroyObject (back to 127)", destroy[0], destroy[1], 0);
        }
    }
    std::error_code error;
    fs::remove_all(folder, error);
    return g_failures ? 1 : 0;
}
