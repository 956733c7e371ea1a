// Speed of the PKCS#11 module as an application sees it, against softhsm2's
// module loaded in the same run: RSA-2048 SHA-256 sign and verify
// (CKM_SHA256_RSA_PKCS), ECDSA P-256 sign and verify (CKM_ECDSA over a
// SHA-256 hash) and the SHA-256 digest of 16 KiB, each as one Init plus one
// single-part call, on one thread and on four (each thread with its own
// session); and
// C_CreateObject of a data object with a 1 MiB text with tracing off, also
// set against plain copies of the value.
//
// Then the costs that must follow the data and not the way it is handed
// over: 1,000,000 one-byte C_SignUpdate parts (RSA-2048 SHA-256 and
// SHA256_HMAC; goal under 2 s each), and 256 MiB through C_EncryptUpdate
// (AES-128-CBC) in 1 MiB steps, offering exactly 1 MiB of output room or
// the rest of a 256 MiB buffer at each step: each variant runs in a child
// process of its own, which reports its time and peak memory (getrusage
// maximum resident set); the goal is the same time and the same peak for
// both rooms.
//
// Our module runs with a private configuration in a temp folder that
// registers a soft-token file (slot 100); the first login sets its PIN.  softhsm2 gets a temp token folder,
// and its token is initialised through C_InitToken and C_InitPIN.  The keys are generated on each module as
// session objects.  Prints operations per second and the ratio ours / softhsm2 (throughput, so above 1 is
// faster): the median over alternating slices of the two, and the best rate of each.  Each module's
// signatures are checked to verify and the digests to agree first.
//
//   pkcs11_bench [seconds per comparison, default 1] [--module uvnp11.so]
//                [--softhsm libsofthsm2.so] [--case TEXT (only the cases whose name has it)]
//   (pkcs11_bench --aes-child ours|softhsm exact|rest ... is the child run.)

#include "der/crypto/BigNumberCpu.h"
#include "pkcs11/types/Pkcs11.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/PairedRate.h"
#include "bench/Pkcs11Library.h"
#include "bench/PrivateModule.h"
#include "bench/SoftHsmPeer.h"
#include "der/crypto/EccP256.h"
#include "tests/pkcs11/frontend/ByteSupport.h"

namespace
{

using p11test::Bytes;
using p11test::Pattern;
namespace fs = std::filesystem;

constexpr int kThreads = 4;
constexpr CK_SLOT_ID kSoftToken = 100;
constexpr double kGoal = 1.0;
const char kPin[] = "1234";

int g_failures = 0;
std::string g_only; // run only the cases whose name contains this

void Fail(const char* what, CK_RV rv)
{
    printf("%s failed: 0x%lX\n", what, (unsigned long)rv);
    ++g_failures;
}

// Operations per second of op(thread) run by `threads` threads together
// over about `seconds`.
double ThreadedRate(const std::function<void(int)>& op, int threads, double seconds)
{
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> stop{false};
    std::atomic<size_t> count{0};
    std::vector<std::thread> workers;
    const auto start = Clock::now();
    for (int t = 0; t < threads; ++t)
        workers.emplace_back(
            [&, t]
            {
                size_t done = 0;
                while (!stop.load(std::memory_order_relaxed))
                {
                    op(t);
                    ++done;
                }
                count += done;
            });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread& worker : workers)
        worker.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return (double)count / elapsed;
}

// The paired slices of PairedRate.h with several threads per side.
Comparison CompareThreads(const std::function<void(int)>& ours, const std::function<void(int)>& theirs,
                          int threads)
{
    return CompareSlices([&](bool mine, double seconds)
                         { return ThreadedRate(mine ? ours : theirs, threads, seconds); });
}

void Report(const char* name, int threads, const Comparison& c)
{
    printf("%-28s %d thread%s  ours %9.1f/s  softhsm2 %9.1f/s  ratio %5.2f  (goal %.2f: %s)\n", name, threads,
           threads == 1 ? " " : "s", c.ours, c.theirs, c.ratio, kGoal, c.ratio >= kGoal ? "met" : "NOT MET");
}

// One loaded PKCS#11 module with a logged-in token, a session per thread
// and the benchmark keys.
class Module
{
public:
    explicit Module(const std::string& path) : m_handle(nullptr) { f = LoadPkcs11Library(path, &m_handle); }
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

    bool Initialize()
    {
        if (!f)
            return false;
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        const CK_RV rv = f->C_Initialize(&args);
        if (rv != CKR_OK)
            Fail("C_Initialize", rv);
        m_initialized = rv == CKR_OK;
        return m_initialized;
    }

    // Opens the sessions on the slot, logs in on the first and generates
    // the keys there.
    bool Start(CK_SLOT_ID slot)
    {
        for (int t = 0; t < kThreads; ++t)
        {
            CK_SESSION_HANDLE session = 0;
            const CK_RV rv =
                f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
            if (rv != CKR_OK)
            {
                Fail("C_OpenSession", rv);
                return false;
            }
            sessions.push_back(session);
        }
        CK_RV rv = f->C_Login(sessions[0], CKU_USER, Utf8(kPin), strlen(kPin));
        if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN)
        {
            Fail("C_Login", rv);
            return false;
        }
        if (!GenerateRsa() || !GenerateEc())
            return false;
        // The AES and HMAC cases are run only where the key could be made.
        CreateAes();
        CreateHmac();
        return true;
    }

    static CK_UTF8CHAR_PTR Utf8(const char* text)
    {
        return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text));
    }

    CK_FUNCTION_LIST* f = nullptr;
    std::vector<CK_SESSION_HANDLE> sessions;
    CK_OBJECT_HANDLE rsaPublic = 0, rsaPrivate = 0, ecPublic = 0, ecPrivate = 0, aesKey = 0, hmacKey = 0;

private:
    bool GenerateRsa()
    {
        CK_ULONG bits = 2048;
        CK_BYTE exponent[] = {0x01, 0x00, 0x01};
        CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
        CK_BYTE id[] = {'r', 's', 'a'};
        CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &no, sizeof no},
                              {CKA_ID, id, sizeof id},
                              {CKA_VERIFY, &yes, sizeof yes},
                              {CKA_MODULUS_BITS, &bits, sizeof bits},
                              {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
        CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &no, sizeof no},
                               {CKA_ID, id, sizeof id},
                               {CKA_PRIVATE, &yes, sizeof yes},
                               {CKA_SENSITIVE, &yes, sizeof yes},
                               {CKA_SIGN, &yes, sizeof yes}};
        CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        const CK_RV rv = f->C_GenerateKeyPair(sessions[0], &mechanism, pub, std::size(pub), priv,
                                              std::size(priv), &rsaPublic, &rsaPrivate);
        if (rv != CKR_OK)
            Fail("C_GenerateKeyPair RSA-2048", rv);
        return rv == CKR_OK;
    }
    bool GenerateEc()
    {
        // DER of the OID 1.2.840.10045.3.1.7 (P-256).
        CK_BYTE params[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
        CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
        CK_BYTE id[] = {'e', 'c'};
        CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &no, sizeof no},
                              {CKA_ID, id, sizeof id},
                              {CKA_VERIFY, &yes, sizeof yes},
                              {CKA_EC_PARAMS, params, sizeof params}};
        CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &no, sizeof no},
                               {CKA_ID, id, sizeof id},
                               {CKA_PRIVATE, &yes, sizeof yes},
                               {CKA_SENSITIVE, &yes, sizeof yes},
                               {CKA_SIGN, &yes, sizeof yes}};
        CK_MECHANISM mechanism{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        const CK_RV rv = f->C_GenerateKeyPair(sessions[0], &mechanism, pub, std::size(pub), priv,
                                              std::size(priv), &ecPublic, &ecPrivate);
        if (rv != CKR_OK)
            Fail("C_GenerateKeyPair EC P-256", rv);
        return rv == CKR_OK;
    }

    // The same AES-128 session key on both modules.
    void CreateAes()
    {
        CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
        CK_KEY_TYPE keyType = CKK_AES;
        CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
        CK_BYTE value[16];
        for (size_t i = 0; i < sizeof value; ++i)
            value[i] = static_cast<CK_BYTE>(0x40 + 7 * i);
        CK_ATTRIBUTE key[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                              {CKA_KEY_TYPE, &keyType, sizeof keyType},
                              {CKA_TOKEN, &no, sizeof no},
                              {CKA_ENCRYPT, &yes, sizeof yes},
                              {CKA_VALUE, value, sizeof value}};
        const CK_RV rv = f->C_CreateObject(sessions[0], key, std::size(key), &aesKey);
        if (rv != CKR_OK)
        {
            Fail("C_CreateObject AES-128", rv);
            aesKey = 0;
        }
    }

    // The same 32-byte HMAC key on both modules.
    void CreateHmac()
    {
        CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
        CK_KEY_TYPE keyType = CKK_GENERIC_SECRET;
        CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
        CK_BYTE value[32];
        for (size_t i = 0; i < sizeof value; ++i)
            value[i] = static_cast<CK_BYTE>(0x11 + 5 * i);
        CK_ATTRIBUTE key[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                              {CKA_KEY_TYPE, &keyType, sizeof keyType},
                              {CKA_TOKEN, &no, sizeof no},
                              {CKA_SIGN, &yes, sizeof yes},
                              {CKA_VERIFY, &yes, sizeof yes},
                              {CKA_VALUE, value, sizeof value}};
        const CK_RV rv = f->C_CreateObject(sessions[0], key, std::size(key), &hmacKey);
        if (rv != CKR_OK)
        {
            Fail("C_CreateObject HMAC key", rv);
            hmacKey = 0;
        }
    }

    void* m_handle;
    bool m_initialized = false;
};

// ---- The operations, one Init and one single-part call each ------------------------

CK_RV Sign(Module& m, int t, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, Bytes& data, Bytes& signature)
{
    CK_MECHANISM mechanism{type, nullptr, 0};
    CK_RV rv = m.f->C_SignInit(m.sessions[t], &mechanism, key);
    if (rv != CKR_OK)
        return rv;
    signature.resize(512);
    CK_ULONG length = signature.size();
    rv = m.f->C_Sign(m.sessions[t], data.data(), data.size(), signature.data(), &length);
    signature.resize(rv == CKR_OK ? length : 0);
    return rv;
}

CK_RV Verify(Module& m, int t, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, Bytes& data, Bytes& signature)
{
    CK_MECHANISM mechanism{type, nullptr, 0};
    const CK_RV rv = m.f->C_VerifyInit(m.sessions[t], &mechanism, key);
    if (rv != CKR_OK)
        return rv;
    return m.f->C_Verify(m.sessions[t], data.data(), data.size(), signature.data(), signature.size());
}

CK_RV Digest(Module& m, int t, Bytes& data, Bytes& digest)
{
    CK_MECHANISM mechanism{CKM_SHA256, nullptr, 0};
    CK_RV rv = m.f->C_DigestInit(m.sessions[t], &mechanism);
    if (rv != CKR_OK)
        return rv;
    digest.resize(64);
    CK_ULONG length = digest.size();
    rv = m.f->C_Digest(m.sessions[t], data.data(), data.size(), digest.data(), &length);
    digest.resize(rv == CKR_OK ? length : 0);
    return rv;
}

CK_RV EncryptAesCbc(Module& m, int t, Bytes& data, Bytes& out)
{
    CK_BYTE iv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    CK_MECHANISM mechanism{CKM_AES_CBC, iv, sizeof iv};
    CK_RV rv = m.f->C_EncryptInit(m.sessions[t], &mechanism, m.aesKey);
    if (rv != CKR_OK)
        return rv;
    out.resize(data.size());
    CK_ULONG length = out.size();
    rv = m.f->C_Encrypt(m.sessions[t], data.data(), data.size(), out.data(), &length);
    out.resize(rv == CKR_OK ? length : 0);
    return rv;
}

// A session data object whose CKA_APPLICATION holds the text, made and
// destroyed again.  A public text attribute is the kind of value the trace
// would look at for printable text.
CK_RV CreateAndDestroy(Module& m, int t, Bytes& text)
{
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE pattern[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                              {CKA_TOKEN, &no, sizeof no},
                              {CKA_PRIVATE, &no, sizeof no},
                              {CKA_APPLICATION, text.data(), text.size()}};
    CK_OBJECT_HANDLE object = 0;
    CK_RV rv = m.f->C_CreateObject(m.sessions[t], pattern, std::size(pattern), &object);
    if (rv == CKR_OK)
        rv = m.f->C_DestroyObject(m.sessions[t], object);
    return rv;
}

// C_CreateObject (with C_DestroyObject) of a 1 MiB value with tracing off,
// set against copies of the value: into a buffer already in use, and into a
// fresh block (allocated, written and freed, as a new object's value is).
// With tracing off the trace does not look at the template, so what is left
// is the module's own taking and releasing of the value.
void CreateObjectAgainstCopy(Module& ours, Bytes& text)
{
    const char* name = "C_CreateObject 1 MiB";
    if (!g_only.empty() && std::string(name).find(g_only) == std::string::npos)
        return;
    Bytes target(text.size());
    const double create = Rate([&] { CreateAndDestroy(ours, 0, text); }, g_seconds / 2);
    const double copy = Rate(
        [&]
        {
            std::memcpy(target.data(), text.data(), text.size());
            asm volatile("" : : "r"(target.data()) : "memory");
        },
        g_seconds / 2);
    const double fresh = Rate(
        [&]
        {
            void* block = std::malloc(text.size());
            if (!block)
                return;
            std::memcpy(block, text.data(), text.size());
            asm volatile("" : : "r"(block) : "memory");
            std::free(block);
        },
        g_seconds / 2);
    printf(
        "%-28s tracing off %.1f/s (%.3f ms); one copy %.3f ms, one fresh copy %.3f ms: the call costs %.1f "
        "copies, %.1f fresh copies\n",
        name, create, 1000 / create, 1000 / copy, 1000 / fresh, copy / create, fresh / create);
}

// One case: op(module, thread) timed on both modules, one thread and four.
void Case(const char* name, Module& ours, Module& theirs, const std::function<void(Module&, int)>& op)
{
    if (!g_only.empty() && std::string(name).find(g_only) == std::string::npos)
        return;
    Report(name, 1, Compare([&] { op(ours, 0); }, [&] { op(theirs, 0); }));
    Report(name, kThreads,
           CompareThreads([&](int t) { op(ours, t); }, [&](int t) { op(theirs, t); }, kThreads));
}

// ---- Many parts, large rooms ------------------------------------------------------------

double Seconds(const std::function<void()>& op)
{
    const auto start = std::chrono::steady_clock::now();
    op();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Signs data handed over one byte per C_SignUpdate; the seconds it took,
// or a negative value when a call failed.
double SignByteParts(Module& m, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, Bytes& data, Bytes& signature)
{
    CK_MECHANISM mechanism{type, nullptr, 0};
    CK_RV rv = CKR_OK;
    const double seconds = Seconds(
        [&]
        {
            rv = m.f->C_SignInit(m.sessions[0], &mechanism, key);
            for (size_t i = 0; rv == CKR_OK && i < data.size(); ++i)
                rv = m.f->C_SignUpdate(m.sessions[0], data.data() + i, 1);
            signature.resize(512);
            CK_ULONG length = signature.size();
            if (rv == CKR_OK)
                rv = m.f->C_SignFinal(m.sessions[0], signature.data(), &length);
            signature.resize(rv == CKR_OK ? length : 0);
        });
    if (rv != CKR_OK)
    {
        Fail("one-byte C_SignUpdate parts", rv);
        return -1;
    }
    return seconds;
}

void ReportParts(const char* name, double ours, double theirs)
{
    constexpr double kPartsGoal = 2.0;
    printf("%-44s ours %7.2f s  softhsm2 %7.2f s  ratio %5.2f  (goal under %.0f s: %s)\n", name, ours, theirs,
           theirs / ours, kPartsGoal, ours >= 0 && ours < kPartsGoal ? "met" : "NOT MET");
}

void ManyParts(Module& ours, Module& theirs)
{
    const char* rsaName = "1,000,000 one-byte parts RSA-2048 SHA-256";
    const char* hmacName = "1,000,000 one-byte parts SHA256_HMAC";
    Bytes data = Pattern(1000000, 9);
    if (g_only.empty() || std::string(rsaName).find(g_only) != std::string::npos)
    {
        Bytes oursSignature, theirsSignature;
        const double a = SignByteParts(ours, CKM_SHA256_RSA_PKCS, ours.rsaPrivate, data, oursSignature);
        const double b = SignByteParts(theirs, CKM_SHA256_RSA_PKCS, theirs.rsaPrivate, data, theirsSignature);
        // The parts' signature is that of the whole message.
        if (a >= 0 && Verify(ours, 0, CKM_SHA256_RSA_PKCS, ours.rsaPublic, data, oursSignature) != CKR_OK)
            Fail("ours: verify of the one-byte parts' signature", CKR_SIGNATURE_INVALID);
        ReportParts(rsaName, a, b);
    }
    if ((g_only.empty() || std::string(hmacName).find(g_only) != std::string::npos) && ours.hmacKey &&
        theirs.hmacKey)
    {
        Bytes oursMac, theirsMac;
        const double a = SignByteParts(ours, CKM_SHA256_HMAC, ours.hmacKey, data, oursMac);
        const double b = SignByteParts(theirs, CKM_SHA256_HMAC, theirs.hmacKey, data, theirsMac);
        if (a >= 0 && b >= 0 && oursMac != theirsMac)
        {
            printf("SHA256_HMAC of the one-byte parts differs from softhsm2's\n");
            ++g_failures;
        }
        ReportParts(hmacName, a, b);
    }
}

constexpr size_t kRoomTotal = size_t{256} << 20;
constexpr size_t kRoomStep = size_t{1} << 20;

// The child run: 256 MiB through C_EncryptUpdate in 1 MiB steps on one
// module, offering exactly the step or the rest of the output buffer; prints
// "AESROOM <seconds> <peak resident KiB>".
int AesRoomChild(Module& m, bool rest)
{
    if (!m.aesKey)
        return 1;
    Bytes input = Pattern(kRoomStep, 4);
    std::vector<CK_BYTE> output(kRoomTotal);
    CK_BYTE iv[16] = {};
    CK_MECHANISM mechanism{CKM_AES_CBC, iv, sizeof iv};
    CK_RV rv = m.f->C_EncryptInit(m.sessions[0], &mechanism, m.aesKey);
    const double seconds = Seconds(
        [&]
        {
            for (size_t at = 0; rv == CKR_OK && at < kRoomTotal; at += kRoomStep)
            {
                CK_ULONG length = rest ? kRoomTotal - at : kRoomStep;
                rv = m.f->C_EncryptUpdate(m.sessions[0], input.data(), input.size(), output.data() + at,
                                          &length);
                if (rv == CKR_OK && length != kRoomStep)
                    rv = CKR_GENERAL_ERROR;
            }
            CK_ULONG length = 16;
            if (rv == CKR_OK)
                rv = m.f->C_EncryptFinal(m.sessions[0], iv, &length);
        });
    if (rv != CKR_OK)
    {
        Fail("C_EncryptUpdate 1 MiB steps", rv);
        return 1;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    printf("AESROOM %.3f %ld\n", seconds, usage.ru_maxrss);
    return 0;
}

struct RoomResult
{
    bool ok = false;
    double seconds = 0;
    long peakKiB = 0;
};

RoomResult RunAesChild(const std::string& self, const std::string& which, const char* room,
                       const std::string& oursPath, const std::string& softHsmPath)
{
    const std::string command = "'" + self + "' --aes-child " + which + " " + room + " --module '" +
                                oursPath + "' --softhsm '" + softHsmPath + "'";
    RoomResult result;
    FILE* child = popen(command.c_str(), "r");
    if (!child)
        return result;
    char line[256];
    while (fgets(line, sizeof line, child))
        if (sscanf(line, "AESROOM %lf %ld", &result.seconds, &result.peakKiB) == 2)
            result.ok = true;
    result.ok = pclose(child) == 0 && result.ok;
    return result;
}

void LargeRooms(const std::string& self, const std::string& oursPath, const std::string& softHsmPath)
{
    const char* name = "AES-128-CBC 256 MiB in 1 MiB steps";
    if (!g_only.empty() && std::string(name).find(g_only) == std::string::npos)
        return;
    for (const char* which : {"ours", "softhsm"})
    {
        const RoomResult exact = RunAesChild(self, which, "exact", oursPath, softHsmPath);
        const RoomResult rest = RunAesChild(self, which, "rest", oursPath, softHsmPath);
        if (!exact.ok || !rest.ok)
        {
            printf("%s (%s): child run failed\n", name, which);
            ++g_failures;
            continue;
        }
        // The same time (within a quarter) and the same peak (within 16 MiB).
        const bool met =
            rest.seconds <= 1.25 * exact.seconds + 0.05 && rest.peakKiB <= exact.peakKiB + 16 * 1024;
        printf("%-36s %-8s room 1 MiB: %6.3f s peak %7.1f MiB  room rest: %6.3f s peak %7.1f MiB%s\n", name,
               which, exact.seconds, exact.peakKiB / 1024.0, rest.seconds, rest.peakKiB / 1024.0,
               strcmp(which, "ours") == 0
                   ? (met ? "  (goal same time and peak: met)" : "  (goal same time and peak: NOT MET)")
                   : "");
    }
}

// ---- Setting up ------------------------------------------------------------------------

// Our module's private configuration.
void ConfigureOurs(const fs::path& folder)
{
    // A registered soft-token file (the bench logs in to it).
    UsePrivateConfiguration(folder, "[Pkcs11]\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n",
                            "[SoftToken]\n1=" + (folder / "bench.tkn").string() + "\n");
}

// Initialises softhsm2's free token with the PINs and returns the slot that
// it then has (softhsm2 renumbers a slot when its token is initialised).
bool InitSoftHsmToken(Module& m, CK_SLOT_ID& slot)
{
    auto slots = [&]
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
    };
    const std::vector<CK_SLOT_ID> before = slots();
    if (before.empty())
    {
        Fail("softhsm2 C_GetSlotList", CKR_GENERAL_ERROR);
        return false;
    }
    CK_UTF8CHAR label[32];
    memset(label, ' ', sizeof label);
    memcpy(label, "bench", 5);
    CK_RV rv = m.f->C_InitToken(before[0], Module::Utf8(kPin), strlen(kPin), label);
    if (rv != CKR_OK)
    {
        Fail("softhsm2 C_InitToken", rv);
        return false;
    }
    slot = 0;
    bool found = false;
    for (CK_SLOT_ID id : slots())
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
        Fail("softhsm2 token lookup", CKR_GENERAL_ERROR);
        return false;
    }
    CK_SESSION_HANDLE session = 0;
    rv = m.f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
    if (rv == CKR_OK)
        rv = m.f->C_Login(session, CKU_SO, Module::Utf8(kPin), strlen(kPin));
    if (rv == CKR_OK)
        rv = m.f->C_InitPIN(session, Module::Utf8(kPin), strlen(kPin));
    if (rv == CKR_OK)
        rv = m.f->C_Logout(session);
    if (session)
        m.f->C_CloseSession(session);
    if (rv != CKR_OK)
        Fail("softhsm2 C_InitPIN", rv);
    return rv == CKR_OK;
}

// Signs and verifies (and digests) once on each module, so that the timed
// calls are known to do real work.
bool Check(Module& m, const char* who, Bytes& message, Bytes& hash, Bytes& data, Bytes& digest,
           Bytes& rsaSignature, Bytes& ecSignature)
{
    const char* step = "RSA sign";
    CK_RV rv = Sign(m, 0, CKM_SHA256_RSA_PKCS, m.rsaPrivate, message, rsaSignature);
    if (rv == CKR_OK && rsaSignature.size() != 256)
        rv = CKR_SIGNATURE_LEN_RANGE;
    if (rv == CKR_OK && (step = "RSA verify"))
        rv = Verify(m, 0, CKM_SHA256_RSA_PKCS, m.rsaPublic, message, rsaSignature);
    if (rv == CKR_OK && (step = "ECDSA sign"))
        rv = Sign(m, 0, CKM_ECDSA, m.ecPrivate, hash, ecSignature);
    if (rv == CKR_OK && ecSignature.size() != 64)
        rv = CKR_SIGNATURE_LEN_RANGE;
    if (rv == CKR_OK && (step = "ECDSA verify"))
        rv = Verify(m, 0, CKM_ECDSA, m.ecPublic, hash, ecSignature);
    if (rv == CKR_OK && (step = "SHA-256 digest"))
        rv = Digest(m, 0, data, digest);
    if (rv != CKR_OK)
    {
        printf("%s: ", who);
        Fail(step, rv);
    }
    return rv == CKR_OK;
}

} // namespace

int main(int argc, char** argv)
{
    g_seconds = 1.0;
    std::string oursPath = BuiltModulePath(), softHsmPath = DefaultSoftHsm();
    std::string childWhich, childRoom;
    for (int i = 1; i < argc; ++i)
    {
        if (!strcmp(argv[i], "--aes-child") && i + 2 < argc)
        {
            childWhich = argv[++i];
            childRoom = argv[++i];
        }
        else if (!strcmp(argv[i], "--module") && i + 1 < argc)
            oursPath = argv[++i];
        else if (!strcmp(argv[i], "--softhsm") && i + 1 < argc)
            softHsmPath = argv[++i];
        else if (!strcmp(argv[i], "--case") && i + 1 < argc)
            g_only = argv[++i];
        else if (atof(argv[i]) > 0)
            g_seconds = atof(argv[i]);
    }

    char pattern[] = "/tmp/pkcs11_bench.XXXXXX";
    if (!mkdtemp(pattern))
    {
        printf("no temp folder\n");
        return 1;
    }
    const fs::path folder = pattern;
    fs::create_directories(folder / "uvn");
    ConfigureOurs(folder / "uvn");
    ConfigureSoftHsm(folder / "softhsm");

    if (childWhich.empty())
        printf("big-number kernel on this processor (the module picks the same): %s\n",
               BigKernelName(BigKernelBest()));
    if (!childWhich.empty())
    {
        // One module alone in this process, so that its peak memory is its own.
        int rc = 1;
        {
            const bool softHsm = childWhich == "softhsm";
            Module m(softHsm ? softHsmPath : oursPath);
            CK_SLOT_ID slot = kSoftToken;
            if (m.Initialize() && (!softHsm || InitSoftHsmToken(m, slot)) && m.Start(slot))
                rc = AesRoomChild(m, childRoom == "rest");
        }
        std::error_code error;
        fs::remove_all(folder, error);
        return rc;
    }

    {
        Module ours(oursPath), theirs(softHsmPath);
        CK_SLOT_ID softSlot = 0;
        bool ready = ours.Initialize() && theirs.Initialize() && ours.Start(kSoftToken) &&
                     InitSoftHsmToken(theirs, softSlot) && theirs.Start(softSlot);

        // The same inputs on both: a message for the hash-and-sign RSA
        // mechanism, a SHA-256 value for raw ECDSA, 16 KiB for the digest.
        Bytes message = Pattern(256, 1), hash = Pattern(32, 2), data = Pattern(16 * 1024, 3);
        Bytes oursDigest, theirsDigest, oursRsa, theirsRsa, oursEc, theirsEc;
        ready = ready && Check(ours, "ours", message, hash, data, oursDigest, oursRsa, oursEc) &&
                Check(theirs, "softhsm2", message, hash, data, theirsDigest, theirsRsa, theirsEc);
        if (ready && oursDigest != theirsDigest)
        {
            printf("SHA-256 digests differ\n");
            ++g_failures;
            ready = false;
        }
        if (ready)
        {
            printf("ours: %s (slot %lu)\nsofthsm2: %s (slot %lu)\n", oursPath.c_str(),
                   (unsigned long)kSoftToken, softHsmPath.c_str(), (unsigned long)softSlot);
            // The module picks its P-256 path by the same processor check.
            printf("ours, P-256 path on this processor: %s\n", EccP256PathName(EccP256Selected()));
            // Per-thread scratch, so that threads do not share buffers.
            std::vector<Bytes> scratch(kThreads);
            Case("RSA-2048 SHA-256 sign", ours, theirs,
                 [&](Module& m, int t)
                 { Sign(m, t, CKM_SHA256_RSA_PKCS, m.rsaPrivate, message, scratch[t]); });
            Case("RSA-2048 SHA-256 verify", ours, theirs,
                 [&](Module& m, int t)
                 {
                     Bytes& signature = &m == &ours ? oursRsa : theirsRsa;
                     Verify(m, t, CKM_SHA256_RSA_PKCS, m.rsaPublic, message, signature);
                 });
            Case("ECDSA P-256 sign", ours, theirs,
                 [&](Module& m, int t) { Sign(m, t, CKM_ECDSA, m.ecPrivate, hash, scratch[t]); });
            Case("ECDSA P-256 verify", ours, theirs,
                 [&](Module& m, int t)
                 {
                     Bytes& signature = &m == &ours ? oursEc : theirsEc;
                     Verify(m, t, CKM_ECDSA, m.ecPublic, hash, signature);
                 });
            Case("SHA-256 digest 16 KiB", ours, theirs,
                 [&](Module& m, int t) { Digest(m, t, data, scratch[t]); });
            // Both encrypt the same 16 KiB to the same cipher text first.
            Bytes oursCipher, theirsCipher;
            CK_RV oursRv = ours.aesKey ? EncryptAesCbc(ours, 0, data, oursCipher) : CKR_KEY_HANDLE_INVALID;
            CK_RV theirsRv =
                theirs.aesKey ? EncryptAesCbc(theirs, 0, data, theirsCipher) : CKR_KEY_HANDLE_INVALID;
            if (oursRv != CKR_OK || theirsRv != CKR_OK)
                printf("AES-128-CBC encrypt skipped: ours 0x%lX, softhsm2 0x%lX\n", (unsigned long)oursRv,
                       (unsigned long)theirsRv);
            else if (oursCipher != theirsCipher || oursCipher.size() != data.size())
            {
                printf("AES-128-CBC cipher texts differ\n");
                ++g_failures;
            }
            else
                Case("AES-128-CBC encrypt 16 KiB", ours, theirs,
                     [&](Module& m, int t) { EncryptAesCbc(m, t, data, scratch[t]); });
            ManyParts(ours, theirs);

            // A template with a 1 MiB text value, made into a session object.
            Bytes big(1 << 20);
            for (size_t i = 0; i < big.size(); ++i)
                big[i] = static_cast<uint8_t>('a' + i % 26);
            oursRv = CreateAndDestroy(ours, 0, big);
            theirsRv = CreateAndDestroy(theirs, 0, big);
            if (oursRv != CKR_OK || theirsRv != CKR_OK)
                printf("C_CreateObject 1 MiB skipped: ours 0x%lX, softhsm2 0x%lX\n", (unsigned long)oursRv,
                       (unsigned long)theirsRv);
            else
            {
                Case("C_CreateObject 1 MiB", ours, theirs,
                     [&](Module& m, int t) { CreateAndDestroy(m, t, big); });
                CreateObjectAgainstCopy(ours, big);
            }
        }
    }
    {
        std::error_code error;
        LargeRooms(fs::read_symlink("/proc/self/exe", error).string(), oursPath, softHsmPath);
    }
    std::error_code error;
    fs::remove_all(folder, error);
    return g_failures ? 1 : 0;
}
