// The soft token's PIN derivations: PKCS#12 key derivation with SHA-1 of
// 128 bytes (seven chained hash blocks) at 8192 iterations from an 8-byte
// salt, timed call by call:
//   single   one derivation (Pkcs12DeriveKey),
//   pair     the verifier key and the session key together
//            (Pkcs12DeriveKeyPair; the two chains of each block interleaved:
//            the goal is the time of one single derivation),
//   openssl  PKCS12_key_gen_uni for one purpose, and for both in turn.
// The calls alternate, so that a change in the machine's load hits each
// alike; the median and the best time of each are printed, with the pair's
// median over the single's.
//
//   pkcs12_bench [rounds, default 101]

#include "der/crypto/DigestCpu.h"
#include "pkcs11/frontend/Pkcs12Import.h"

#include <openssl/evp.h>
#include <openssl/pkcs12.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

constexpr uint32_t kIterations = 8192;
constexpr size_t kLength = 128;
const char kPin[] = "24681357";
const uint8_t kSalt[8] = {0x3a, 0x91, 0x07, 0xc4, 0x5e, 0x22, 0xf8, 0x6d};

struct Times
{
    const char* name;
    std::function<void()> call;
    std::vector<double> ms;

    double Median()
    {
        std::sort(ms.begin(), ms.end());
        return ms[ms.size() / 2];
    }
    double Best() { return *std::min_element(ms.begin(), ms.end()); }
};

uint8_t g_first[kLength];
uint8_t g_second[kLength];
std::vector<uint8_t> g_bmp;

void OpenSsl(int id, uint8_t* out)
{
    PKCS12_key_gen_uni(g_bmp.data(), static_cast<int>(g_bmp.size()), const_cast<uint8_t*>(kSalt),
                       sizeof kSalt, id, kIterations, kLength, out, EVP_sha1());
}
} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 101;
    for (const char* c = kPin; *c; ++c)
        g_bmp.insert(g_bmp.end(), {0, static_cast<uint8_t>(*c)});
    g_bmp.insert(g_bmp.end(), {0, 0});

    std::printf("PKCS#12 derivation, %zu bytes, %u iterations, SHA-1 path %s, %d rounds\n", kLength,
                kIterations, DigestPathName(DigestActivePath()), rounds);
    Times times[] = {
        {"single (ours)",
         [] { Pkcs12DeriveKey(kPin, kPkcs12IdKey, kSalt, sizeof kSalt, kIterations, g_first, kLength); },
         {}},
        {"pair (ours)",
         []
         {
             Pkcs12DeriveKeyPair(kPin, kPkcs12IdMac, kPkcs12IdKey, kSalt, sizeof kSalt, kIterations, g_first,
                                 g_second, kLength);
         },
         {}},
        {"single (openssl)", [] { OpenSsl(kPkcs12IdKey, g_first); }, {}},
        {"pair (openssl, one after the other)",
         []
         {
             OpenSsl(kPkcs12IdMac, g_first);
             OpenSsl(kPkcs12IdKey, g_second);
         },
         {}},
    };
    for (Times& t : times)
        t.call(); // warm-up
    for (int round = 0; round < rounds; ++round)
        for (Times& t : times)
        {
            const auto start = Clock::now();
            t.call();
            t.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    for (Times& t : times)
        std::printf("%-36s median %6.3f ms  best %6.3f ms\n", t.name, t.Median(), t.Best());
    std::printf("%-36s %.2f (goal about 1.0)\n", "pair over single (ours, medians)",
                times[1].Median() / times[0].Median());
    return 0;
}
