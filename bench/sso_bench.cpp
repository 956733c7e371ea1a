// What the single-sign-on channel adds to a call: an RSA-2048 signature
// (C_SignInit and C_Sign of 32 bytes with CKM_SHA256_RSA_PKCS) on a soft
// token, once through the server process (build/bin/uvn -ssoserver) and
// once through the module bound directly in this process, in alternating
// rounds; the median of the rounds' per-signature times is reported.
// Goal: the channel adds under 0.2 ms to a signature.
//
//   sso_bench [--rounds N]
#include "client/CWrapperPkcs11.h"
#include "platform/NamedObjectFile.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// posix_spawn takes the child's environment as an argument; passing environ hands over the values
// that setenv has put there by then.
extern char** environ;

namespace
{

const char kPin[] = "135790";

// Goes two levels up from the running program, so /build/bench/sso_bench gives /build/bin.
// readlink writes no terminating null, hence the zeroed buffer and the size one short of it. When
// the link cannot be read, the relative path "bin" is used.
std::string BinDir()
{
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // bench/sso_bench beside bin/ in the build tree.
    return n > 0 ? (std::filesystem::path(self).parent_path().parent_path() / "bin").string() : "bin";
}

bool Check(const char* what, CK_RV rv)
{
    if (rv != CKR_OK)
        std::fprintf(stderr, "%s: 0x%lx\n", what, rv);
    return rv == CKR_OK;
}

// Returns ~0ul when the slot list fails or no token carries the label; Open tests for that value.
// count holds the capacity of the array on the way in and the number of slots on the way out.
CK_SLOT_ID FindSlot(CWrapperPkcs11& client, const char* label)
{
    CK_SLOT_ID slots[64];
    CK_ULONG count = 64;
    if (client.C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK)
        return ~0ul;
    for (CK_ULONG i = 0; i < count; ++i)
    {
        CK_TOKEN_INFO info{};
        // PKCS#11 pads a token label with blanks to 32 bytes and does not terminate it, so only
        // the given length is compared. The blank required after it keeps "bench" from matching a
        // token called "bench2".
        if (client.C_GetTokenInfo(slots[i], &info) == CKR_OK &&
            std::strncmp(reinterpret_cast<char*>(info.label), label, std::strlen(label)) == 0 &&
            info.label[std::strlen(label)] == ' ')
            return slots[i];
    }
    return ~0ul;
}

// A logged-in session and the bench key on it.
struct Signer
{
    CWrapperPkcs11* client = nullptr;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE key = 0;

    // With generate set, a new key pair is stored on the token; without it, the private key is
    // looked up by its CKA_ID. The generating call must therefore come first, so that both signers
    // work with the same key.
    bool Open(CWrapperPkcs11& c, bool generate)
    {
        client = &c;
        const CK_SLOT_ID slot = FindSlot(c, "bench");
        if (slot == ~0ul)
        {
            std::fprintf(stderr, "no bench token\n");
            return false;
        }
        if (!Check("C_OpenSession",
                   c.C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session)))
            return false;
        const CK_RV login = c.C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR)kPin, sizeof kPin - 1);
        // An existing login is accepted because PKCS#11 shares the login state among an
        // application's sessions with a token. Check stands last so that this case prints no
        // error.
        if (login != CKR_OK && login != CKR_USER_ALREADY_LOGGED_IN && !Check("C_Login", login))
            return false;
        // Both branches use this ID: it is what leads the search to the key pair generated
        // earlier.
        CK_BYTE id[] = {0x5B};
        if (generate)
        {
            CK_BBOOL yes = CK_TRUE;
            CK_ULONG bits = 2048;
            // Big-endian bytes of 65537.
            CK_BYTE exponent[] = {1, 0, 1};
            CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1},
                                  {CKA_VERIFY, &yes, 1},
                                  {CKA_MODULUS_BITS, &bits, sizeof bits},
                                  {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                                  {CKA_ID, id, sizeof id}};
            CK_ATTRIBUTE priv[] = {
                {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_ID, id, sizeof id}};
            CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
            CK_OBJECT_HANDLE publicKey = 0;
            return Check("C_GenerateKeyPair",
                         c.C_GenerateKeyPair(session, &mechanism, pub, 5, priv, 4, &publicKey, &key));
        }
        CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_ID, id, sizeof id}};
        CK_ULONG found = 0;
        return Check("C_FindObjectsInit", c.C_FindObjectsInit(session, search, 2)) &&
               Check("C_FindObjects", c.C_FindObjects(session, &key, 1, &found)) &&
               Check("C_FindObjectsFinal", c.C_FindObjectsFinal(session)) && found == 1;
    }
    bool Sign()
    {
        CK_BYTE data[32] = {1, 2, 3};
        // An RSA-2048 signature is 2048 / 8 = 256 bytes long, which Sign also demands of the
        // returned length.
        CK_BYTE signature[256];
        CK_ULONG length = sizeof signature;
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        // A successful C_Sign ends the operation, so every signature needs its own C_SignInit, and
        // the measured time includes both calls.
        return client->C_SignInit(session, &mechanism, key) == CKR_OK &&
               client->C_Sign(session, data, sizeof data, signature, &length) == CKR_OK && length == 256;
    }
};

// Milliseconds per signature over batch signatures; negative on failure.
double Time(Signer& signer, int batch)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < batch; ++i)
        if (!signer.Sign())
            return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
           batch;
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty; for an
// even count the upper of the two middle values is taken, such as index 2 of 4.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = 15;
    // Stopping one short of argc ensures that --rounds has a value after it. A value of zero or
    // one that is not a number becomes 1 round.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, std::atoi(argv[++i]));
    const std::string bin = BinDir();
    char pattern[] = "/tmp/ssobench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const std::filesystem::path folder(pattern);
    std::filesystem::create_directories(folder / "install");
    std::ofstream(folder / "install" / "uvnxsso.so");
    // The process ID keeps the shared names of concurrent runs apart: process 4321 gets
    // ssobench4321.
    const std::string prefix = "ssobench" + std::to_string(getpid());
    std::ofstream(folder / "global.cfg")
        << "[Pkcs11]\nLibrary=" << bin << "/uvnp11.so\nWaitForSmartCardService=0\n"
        << "[SmartCardReader]\nDetect=0\n[Install]\nDirectory=" << (folder / "install").string()
        << "\n[SingleSignOn]\nSharedPrefix=" << prefix << "\n";
    std::ofstream(folder / "client.cfg") << "[SoftToken]\n1=" << (folder / "bench.tkn").string() << "\n";
    std::ofstream(folder / "server.cfg");
    setenv("UVN_CONFIG_GLOBAL", (folder / "global.cfg").c_str(), 1);
    setenv("XDG_CACHE_HOME", (folder / "cache").c_str(), 1);
    // Becomes 0 once at least one round has been measured, whether or not the goal was met.
    int result = 1;
    pid_t server = -1;
    {
        // The module bound here directly: initialisation arguments keep the
        // client from single sign-on.
        setenv("uvnconfiglocal", (folder / "client.cfg").c_str(), 1);
        CWrapperPkcs11 direct;
        CK_C_INITIALIZE_ARGS arguments{};
        arguments.flags = CKF_OS_LOCKING_OK;
        Signer local;
        if (!Check("C_Initialize (direct)", direct.C_Initialize(&arguments)) || !local.Open(direct, true))
            return 1;
        // The server inherits the empty server.cfg at its start, so the variable must be set
        // before the spawn and turned back to client.cfg after it, before the second client
        // initialises.
        setenv("uvnconfiglocal", (folder / "server.cfg").c_str(), 1);
        const std::string program = bin + "/uvn";
        char* args[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-ssoserver"), nullptr};
        if (posix_spawn(&server, program.c_str(), nullptr, nullptr, args, environ) != 0)
            return 1;
        setenv("uvnconfiglocal", (folder / "client.cfg").c_str(), 1);
        char object[NAME_MAX + 2], area[PATH_MAX] = {};
        // The name contains the server's process ID, so it can only be built after the spawn, for
        // example ssobench4321uvn0-64-4400-FileMap.
        const std::string name = prefix + "uvn0-64-" + std::to_string(server) + "-FileMap";
        if (!NamedObjectFileName("map", name.c_str(), object, sizeof object) ||
            !NamedObjectFilePath(object, area, sizeof area))
            return 1;
        // Waits up to 200 times 25 ms, about 5 seconds, for the server's area to appear. A timeout
        // is not reported here; the checks on the client below decide.
        for (int i = 0; i < 200 && !std::filesystem::exists(area); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        CWrapperPkcs11 sso;
        Signer remote;
        // IsSendMode makes sure that calls really go through the server; otherwise two direct
        // bindings would be compared.
        if (Check("C_Initialize (server)", sso.C_Initialize(nullptr)) && sso.IsSendMode() &&
            remote.Open(sso, false))
        {
            std::vector<double> direct_ms, server_ms, added;
            // Five signatures on each side before measuring, with the times discarded, keep
            // first-call costs out of the rounds.
            Time(local, 5);
            Time(remote, 5);
            for (int round = 0; round < rounds; ++round)
            {
                // Even rounds time the direct side first, odd rounds the server side, so that
                // drift in machine speed does not always favour the same one. In round 1, a is the
                // server's time and b the direct one, which the next line puts back in place.
                const double a = round % 2 ? Time(remote, 10) : Time(local, 10);
                const double b = round % 2 ? Time(local, 10) : Time(remote, 10);
                const double d = round % 2 ? b : a, s = round % 2 ? a : b;
                // A failed signature ends the measuring, but the complete rounds before it still
                // count.
                if (d < 0 || s < 0)
                    break;
                direct_ms.push_back(d);
                server_ms.push_back(s);
                added.push_back(s - d);
            }
            if (!added.empty())
            {
                // The median of the differences within each round, which can differ slightly from
                // the difference of the two medians printed below.
                const double channel = Median(added);
                std::printf("C_SignInit + C_Sign, RSA-2048 soft token, %zu rounds of 10\n", added.size());
                std::printf("  direct          %.3f ms\n", Median(direct_ms));
                std::printf("  through server  %.3f ms\n", Median(server_ms));
                std::printf("  channel adds    %.3f ms (goal < 0.2 ms): %s\n", channel,
                            channel < 0.2 ? "met" : "NOT met");
                result = 0;
            }
            sso.C_Finalize(nullptr);
        }
        else
            std::fprintf(stderr, "no single sign-on: the server did not serve\n");
        direct.C_Finalize(nullptr);
    }
    // The time from the stop command to the server's end (a soft-token
    // server whose slot-event listener waits in the module).
    const auto stopped = std::chrono::steady_clock::now();
    CWrapperPkcs11::StopSsoServer();
    // Polls about every millisecond, for some 5 seconds or a little more, which also limits the
    // precision of the printed time. WNOHANG returns 0 while the server runs; once it has ended,
    // waitpid reaps it and server goes back to -1, so the kill below is skipped.
    for (int i = 0; i < 5000; ++i)
    {
        if (waitpid(server, nullptr, WNOHANG) == server)
        {
            server = -1;
            std::printf("  -ssoserver stop %.0f ms to the server's end\n",
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopped)
                            .count());
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (server > 0)
    {
        // Reached when the server outlived the polling; the blocking waitpid then collects the
        // killed process.
        kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
    }
    // Uses the same beginning as the area's name above, and runs after the server has ended.
    NamedObjectRemoveUnused((prefix + "uvn0").c_str());
    std::filesystem::remove_all(folder);
    return result;
}
