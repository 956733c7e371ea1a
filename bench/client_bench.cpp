// What the PKCS#11 client's forwarders add to a call: an RSA-2048 signature
// (C_SignInit and C_Sign) and a SHA-256 digest of 64 bytes (C_DigestInit and
// C_Digest), once through CWrapperPkcs11 and once through the module's own
// function list, on the same module, token and session, in paired slices.
// Goals: the forwarders add under 1 % to C_Sign and under 100 ns to a call.
//
//   client_bench [--seconds N] [--module PATH]
#include "ClientBench.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

const char kPin[] = "135790";

// Many short rounds in which the two sides alternate (which side goes first
// alternates too), each round timing `batch` operations of each side; the
// median of the rounds' time ratios is robust against the load of a shared
// machine, which a single long run of each side is not.
Comparison PairedRounds(const std::function<void()>& ours, const std::function<void()>& theirs, size_t batch)
{
    using Clock = std::chrono::steady_clock;
    auto timed = [batch](const std::function<void()>& op)
    {
        const auto start = Clock::now();
        for (size_t i = 0; i < batch; ++i)
            op();
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    ours();
    theirs();
    std::vector<double> ratios;
    double oursBest = 1e30;
    double theirsBest = 1e30;
    const auto end = Clock::now() + std::chrono::duration<double>(g_seconds);
    for (size_t round = 0; Clock::now() < end || ratios.size() < 11; ++round)
    {
        double a;
        double b;
        if (round % 2)
        {
            a = timed(ours);
            b = timed(theirs);
        }
        else
        {
            b = timed(theirs);
            a = timed(ours);
        }
        oursBest = std::min(oursBest, a);
        theirsBest = std::min(theirsBest, b);
        ratios.push_back(b / a); // rate of ours over rate of theirs
    }
    std::sort(ratios.begin(), ratios.end());
    return {batch / oursBest, batch / theirsBest, ratios[ratios.size() / 2]};
}

// The per-call figures of a comparison of two calls per operation.
void Report(const char* name, const Comparison& c, int callsPerOperation)
{
    const double direct = 1e9 / c.theirs;
    const double client = direct / c.ratio;
    const double added = (client - direct) / callsPerOperation;
    std::printf(
        "%-46s direct %10.0f/s  client %10.0f/s  client/direct %.4f  added %+.2f %%  %+.1f ns per call\n",
        name, c.theirs, c.ours, c.ratio, (1 / c.ratio - 1) * 100, added);
}

} // namespace

int main(int argc, char** argv)
{
    // The client binds the module; the bench takes the same module's own
    // list, so both sides share the module, its token and its session.
    CWrapperPkcs11 client;
    const ClientBench bench = StartClientBench("client_bench", argc, argv, 4.0, client);
    const std::string& module = bench.module;
    CK_FUNCTION_LIST* direct = bench.direct;
    const CK_SESSION_HANDLE session = bench.session;
    Check("C_Login", client.C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR)kPin, std::strlen(kPin)));
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    CK_ULONG bits = 2048;
    CK_BYTE exponent[] = {1, 0, 1};
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &no, sizeof no},
                          {CKA_VERIFY, &yes, sizeof yes},
                          {CKA_MODULUS_BITS, &bits, sizeof bits},
                          {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
    CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &no, sizeof no}, {CKA_SIGN, &yes, sizeof yes}};
    CK_MECHANISM generate = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
    Check("C_GenerateKeyPair", client.C_GenerateKeyPair(session, &generate, pub, std::size(pub), priv,
                                                        std::size(priv), &publicKey, &privateKey));

    CK_BYTE digestInfo[51] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                              0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    CK_BYTE signature[256];
    CK_MECHANISM sign = {CKM_RSA_PKCS, nullptr, 0};
    CK_BYTE data[64];
    std::memset(data, 0x5A, sizeof data);
    CK_BYTE digest[32];
    CK_MECHANISM sha256 = {CKM_SHA256, nullptr, 0};

    std::printf("PKCS#11 client forwarders against the module's own list (%s), %.1f s per comparison\n",
                module.c_str(), g_seconds);
    const Comparison signing = PairedRounds(
        [&]
        {
            CK_ULONG length = sizeof signature;
            Check("C_SignInit", client.C_SignInit(session, &sign, privateKey));
            Check("C_Sign", client.C_Sign(session, digestInfo, sizeof digestInfo, signature, &length));
        },
        [&]
        {
            CK_ULONG length = sizeof signature;
            Check("C_SignInit", direct->C_SignInit(session, &sign, privateKey));
            Check("C_Sign", direct->C_Sign(session, digestInfo, sizeof digestInfo, signature, &length));
        },
        8);
    Report("RSA-2048 C_SignInit + C_Sign", signing, 2);
    const Comparison digesting = PairedRounds(
        [&]
        {
            CK_ULONG length = sizeof digest;
            Check("C_DigestInit", client.C_DigestInit(session, &sha256));
            Check("C_Digest", client.C_Digest(session, data, sizeof data, digest, &length));
        },
        [&]
        {
            CK_ULONG length = sizeof digest;
            Check("C_DigestInit", direct->C_DigestInit(session, &sha256));
            Check("C_Digest", direct->C_Digest(session, data, sizeof data, digest, &length));
        },
        2000);
    Report("SHA-256 of 64 bytes C_DigestInit + C_Digest", digesting, 2);
    const double signAdded = (1 / signing.ratio - 1) * 100;
    const double callAdded = (1e9 / digesting.theirs / digesting.ratio - 1e9 / digesting.theirs) / 2;
    std::printf("goals: C_Sign under 1 %% added (%s), a call under 100 ns added (%s)\n",
                signAdded < 1 ? "met" : "missed", callAdded < 100 ? "met" : "missed");

    client.C_Logout(session);
    client.C_CloseSession(session);
    client.C_Finalize(nullptr);
    dlclose(bench.handle);
    std::filesystem::remove_all(bench.folder);
    return 0;
}
