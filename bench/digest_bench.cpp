// Throughput of our digests, MACs and PBKDF2 against OpenSSL libcrypto in the
// same run, on 16 KiB blocks; prints MB/s and the ours/OpenSSL ratio.  SHA-1
// and SHA-256 are measured on every code path this processor can run.
#include "der/crypto/DigestCpu.h"
#include "der/crypto/Hmac.h"
#include "der/crypto/Md5.h"
#include "der/crypto/Pbkdf2.h"
#include "der/crypto/Sha1.h"
#include "der/crypto/Sha256.h"
#include "der/crypto/Sha512.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace
{
// 256 blocks of 64 bytes; the padding adds one more, so its share of a SHA-256 pass is 1 in 257.
constexpr size_t kBlock = 16384;

// One round of about 40 ms, in millions of bytes (or other units) per second.
double Round(const std::function<void()>& once, size_t bytesPerCall)
{
    using Clock = std::chrono::steady_clock;
    size_t calls = 0;
    const auto start = Clock::now();
    auto now = start;
    do
    {
        for (int i = 0; i < 4; ++i)
            once();
        calls += 4;
        now = Clock::now();
    } while (now - start < std::chrono::milliseconds(40));
    // Works for any unit: 100 calls of 1000 iterations in 0.04 s give 2.5 million iterations per
    // second.
    return double(calls) * double(bytesPerCall) / std::chrono::duration<double>(now - start).count() / 1e6;
}

// Ours and OpenSSL measured in alternating rounds, best round of each, so
// that a busy machine slows both alike.
void Compare(const char* name, const std::function<void()>& ours, const std::function<void()>& theirs,
             size_t bytesPerCall, const char* unit = "MB/s")
{
    double bestOurs = 0, bestTheirs = 0;
    // Nine rounds of two sides at 40 ms each take at least 0.72 s per row.
    for (int round = 0; round < 9; ++round)
    {
        bestOurs = std::max(bestOurs, Round(ours, bytesPerCall));
        bestTheirs = std::max(bestTheirs, Round(theirs, bytesPerCall));
    }
    std::printf("%-28s ours %8.1f %s  openssl %8.1f %s  ratio %.2f\n", name, bestOurs, unit, bestTheirs, unit,
                bestOurs / bestTheirs);
}

// Global because the instances of Ours are plain functions and cannot capture anything; both sides
// read the same input.
std::vector<uint8_t> g_data(kBlock);
// Large enough for the longest digest here, the 64 bytes of SHA-512.
uint8_t g_out[64];

std::function<void()> OpenSslDigest(const EVP_MD* md)
{
    return [md]
    {
        // Created on the first call and shared by the functions returned for every digest, so
        // allocation stays out of nearly all passes. The init call below sets it to the wanted
        // digest each time.
        static EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        unsigned n = 0;
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, g_data.data(), g_data.size());
        EVP_DigestFinal_ex(ctx, g_out, &n);
    };
}

// The three steps are template arguments, so they are fixed at compile time and each digest gets
// its own plain function. The context is new in every call.
template <typename Context, void (*Init)(Context&), void (*Update)(Context&, const void*, size_t),
          void (*Final)(Context&, uint8_t*)>
void Ours()
{
    Context c;
    Init(c);
    Update(c, g_data.data(), g_data.size());
    Final(c, g_out);
}

// A function given as template argument has to match the parameter type exactly; this wrapper and
// the three below provide that form.
void Md5FinalBytes(Md5State& c, uint8_t* out)
{
    Md5Final(c, out);
}
void Sha1FinalBytes(Sha1Context& c, uint8_t* out)
{
    Sha1Final(c, out);
}
void Sha256FinalBytes(Sha256State& c, uint8_t* out)
{
    Sha256Final(c, out);
}
void Sha512FinalBytes(Sha512State& c, uint8_t* out)
{
    Sha512Final(c, out);
}
} // namespace

int main()
{
    for (size_t i = 0; i < g_data.size(); ++i)
        g_data[i] = static_cast<uint8_t>(i * 131 + 7);

    std::printf("16 KiB blocks; SHA-1/SHA-256 path chosen automatically: %s\n",
                DigestPathName(DigestBestPath()));
    for (DigestPath path : {DigestPath::Portable, DigestPath::Ssse3, DigestPath::Avx2, DigestPath::ShaNi})
    {
        // A forced path stays in force until the next change, so both digests below run on it; a
        // refused one is reported and skipped.
        if (!DigestForcePath(path))
        {
            std::printf("(%s: not available on this processor)\n", DigestPathName(path));
            continue;
        }
        char name[64];
        std::snprintf(name, sizeof(name), "SHA-1 [%s]", DigestPathName(path));
        Compare(name, Ours<Sha1Context, Sha1Init, Sha1Update, Sha1FinalBytes>, OpenSslDigest(EVP_sha1()),
                kBlock);
        std::snprintf(name, sizeof(name), "SHA-256 [%s]", DigestPathName(path));
        Compare(name, Ours<Sha256State, Sha256Init, Sha256Update, Sha256FinalBytes>,
                OpenSslDigest(EVP_sha256()), kBlock);
    }
    // Lifts the forced path; the remaining rows, HMAC-SHA-256 and PBKDF2-SHA1 among them, run on
    // the automatic choice.
    DigestAutoPath();
    Compare("MD5", Ours<Md5State, Md5Init, Md5Update, Md5FinalBytes>, OpenSslDigest(EVP_md5()), kBlock);
    Compare("SHA-512", Ours<Sha512State, Sha512Init, Sha512Update, Sha512FinalBytes>,
            OpenSslDigest(EVP_sha512()), kBlock);

    // The bytes after the first three are zero. Being static, it can be used in the lambdas
    // without a capture.
    static const uint8_t key[32] = {1, 2, 3};
    // Only the 64 message bytes are counted, though HMAC hashes five blocks for them: three inside
    // (key pad, data, padding) and two outside. The rate is therefore far below that of plain
    // SHA-256.
    Compare(
        "HMAC-SHA-256 (64-byte data)", [] { HmacSha256(g_data.data(), 64, key, sizeof(key), g_out); },
        []
        {
            unsigned n = 0;
            HMAC(EVP_sha256(), key, sizeof(key), g_data.data(), 64, g_out, &n);
        },
        64);
    // Password is the first 8 bytes of key, salt the next 16. An output of 20 bytes is one SHA-1
    // block, so a call costs exactly 1000 iterations; a longer one would need 1000 more per block.
    Compare(
        "PBKDF2-SHA1, 1000 iterations", [] { Pbkdf2Sha1(key, 8, key + 8, 16, 1000, g_out, 20); },
        [] { PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(key), 8, key + 8, 16, 1000, 20, g_out); },
        1000, "M it/s");
    return 0;
}
