// Speed of our elliptic-curve code against OpenSSL's libcrypto in the same
// run, on P-256, P-384 and P-521: ECDSA signing and verification, the
// variable-base product behind ECDH and key generation (OpenSSL's alone, and
// with its public point encoded as ours comes out), each at 1 and at 4
// threads (every thread its own buffers and keys; the rate is the sum over
// the threads).  Prints operations per second and the ratio ours / OpenSSL
// (throughput, so above 1 is faster): the median over alternating slices of
// the two, and the best rate of each.  Each pair is checked to agree first:
// our signatures verify under OpenSSL and OpenSSL's under ours, the ECDH
// products are equal, and our key pairs pass OpenSSL's key check.  The
// first line names the code path and field kernel each curve runs on
// (--path forces them: "generic" the generic core for P-256 and P-521,
// "portable" the portable kernels everywhere, "adx" the BMI2/ADX ones).
//
//   ecc_bench [seconds per comparison, default 2] [--path generic|portable|adx]
//             [--threads N (only N; default 1 and 4)]

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "der/crypto/Ecc.h"
#include "der/crypto/EccMulAdx.h"
#include "der/crypto/EccP256.h"
#include "der/crypto/EccP521.h"

#include "bench/PairedRate.h"

namespace
{

typedef std::vector<uint8_t> Bytes;

constexpr int kMaxThreads = 4;
int g_failures = 0;
std::vector<int> g_threads = {1, kMaxThreads};

// One operation of a side; the argument is the thread's index, which picks
// that thread's buffers.
typedef std::function<void(int)> Op;

// Operations per second of op run by `threads` threads for about `seconds`.
double ThreadedRate(const Op& op, int threads, double seconds)
{
    if (threads == 1)
        return Rate([&] { op(0); }, seconds);
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> stop{false};
    std::atomic<int> ready{0};
    std::vector<size_t> counts(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back(
            [&, t]
            {
                ready.fetch_add(1);
                while (ready.load() < threads)
                    std::this_thread::yield();
                size_t count = 0;
                while (!stop.load(std::memory_order_relaxed))
                {
                    op(t);
                    ++count;
                }
                counts[t] = count;
            });
    while (ready.load() < threads)
        std::this_thread::yield();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop.store(true);
    for (std::thread& w : workers)
        w.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    size_t total = 0;
    for (size_t c : counts)
        total += c;
    return (double)total / elapsed;
}

void Row(const char* curve, const char* what, const Op& ours, const Op& theirs)
{
    for (int threads : g_threads)
    {
        for (int t = 0; t < threads; ++t)
        {
            ours(t);
            theirs(t);
        }
        const Comparison c = CompareSlices([&](bool mine, double seconds)
                                           { return ThreadedRate(mine ? ours : theirs, threads, seconds); });
        char name[80];
        snprintf(name, sizeof(name), "%s %s, %d thread%s", curve, what, threads, threads == 1 ? "" : "s");
        printf("%-40s ours %10.1f/s  OpenSSL %10.1f/s  ratio %.2f\n", name, c.ours, c.theirs, c.ratio);
        fflush(stdout);
    }
}

Bytes Fixed(const BIGNUM* bn, size_t bytes)
{
    Bytes out(bytes);
    BN_bn2binpad(bn, out.data(), (int)bytes);
    return out;
}

// One key pair made by OpenSSL, in both forms.
struct KeyPair
{
    EC_KEY* key = nullptr;
    Bytes d, x, y;
};

KeyPair MakeKey(int nid, size_t bytes)
{
    KeyPair k;
    k.key = EC_KEY_new_by_curve_name(nid);
    EC_KEY_generate_key(k.key);
    k.d = Fixed(EC_KEY_get0_private_key(k.key), bytes);
    BIGNUM* x = BN_new();
    BIGNUM* y = BN_new();
    EC_POINT_get_affine_coordinates(EC_KEY_get0_group(k.key), EC_KEY_get0_public_key(k.key), x, y, nullptr);
    k.x = Fixed(x, bytes);
    k.y = Fixed(y, bytes);
    BN_free(x);
    BN_free(y);
    return k;
}

ECDSA_SIG* ToSig(const Bytes& rs)
{
    size_t half = rs.size() / 2;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), (int)half, nullptr),
                   BN_bin2bn(rs.data() + half, (int)half, nullptr));
    return sig;
}

Bytes FromSig(const ECDSA_SIG* sig, size_t bytes)
{
    Bytes r = Fixed(ECDSA_SIG_get0_r(sig), bytes);
    Bytes s = Fixed(ECDSA_SIG_get0_s(sig), bytes);
    r.insert(r.end(), s.begin(), s.end());
    return r;
}

struct Curve
{
    const char* label;
    const char* name;
    int nid;
    size_t hashLength;
};

void Ecdsa(const Curve& c)
{
    EccCurve* curve = EccCurveFromName(c.name);
    const size_t bytes = curve->bytes;
    KeyPair k = MakeKey(c.nid, bytes);
    Bytes hash(c.hashLength);
    RAND_bytes(hash.data(), (int)hash.size());
    std::vector<Bytes> ours(kMaxThreads, Bytes(2 * bytes));

    // Agreement in both directions before timing.
    bool signedOk = EcdsaSign(ours[0].data(), k.d.data(), nullptr, hash.data(), hash.size(), curve);
    ECDSA_SIG* sig = ToSig(ours[0]);
    bool theyAccept = signedOk && ECDSA_do_verify(hash.data(), (int)hash.size(), sig, k.key) == 1;
    ECDSA_SIG_free(sig);
    ECDSA_SIG* theirs = ECDSA_do_sign(hash.data(), (int)hash.size(), k.key);
    Bytes theirBytes = FromSig(theirs, bytes);
    bool weAccept = EcdsaVerify(theirBytes.data(), k.x.data(), k.y.data(), hash.data(), hash.size(), curve);
    if (!theyAccept || !weAccept)
    {
        printf("%s: signatures do not cross-verify (OpenSSL accepts ours %d, we accept theirs %d)\n", c.label,
               theyAccept, weAccept);
        ++g_failures;
    }
    std::vector<EC_KEY*> keys(kMaxThreads);
    for (EC_KEY*& key : keys)
        key = EC_KEY_dup(k.key);

    Row(
        c.label, "ECDSA sign",
        [&](int t) { EcdsaSign(ours[t].data(), k.d.data(), nullptr, hash.data(), hash.size(), curve); },
        [&](int t) { ECDSA_SIG_free(ECDSA_do_sign(hash.data(), (int)hash.size(), keys[t])); });
    Row(
        c.label, "ECDSA verify",
        [&](int)
        {
            if (!EcdsaVerify(theirBytes.data(), k.x.data(), k.y.data(), hash.data(), hash.size(), curve))
                abort();
        },
        [&](int t)
        {
            if (ECDSA_do_verify(hash.data(), (int)hash.size(), theirs, keys[t]) != 1)
                abort();
        });
    for (EC_KEY* key : keys)
        EC_KEY_free(key);
    ECDSA_SIG_free(theirs);
    EC_KEY_free(k.key);
    EccCurveFree(curve);
}

// d x Q for a peer's point Q, as in ECDH.
void PointProduct(const Curve& c)
{
    EccCurve* curve = EccCurveFromName(c.name);
    const size_t bytes = curve->bytes;
    KeyPair mine = MakeKey(c.nid, bytes), peer = MakeKey(c.nid, bytes);
    const EC_GROUP* group = EC_KEY_get0_group(mine.key);
    EccPoint* q = EccPointCreate(peer.x.data(), peer.y.data(), bytes);
    const BIGNUM* d = EC_KEY_get0_private_key(mine.key);
    const EC_POINT* pq = EC_KEY_get0_public_key(peer.key);
    struct Theirs
    {
        EC_POINT* r;
        BN_CTX* ctx;
        BIGNUM* x;
    };
    std::vector<Bytes> ours(kMaxThreads, Bytes(2 * bytes));
    std::vector<Theirs> theirs(kMaxThreads);
    for (Theirs& t : theirs)
        t = {EC_POINT_new(group), BN_CTX_new(), BN_new()};
    EccMultiplyPoint(ours[0].data(), q, mine.d.data(), curve);
    EC_POINT_mul(group, theirs[0].r, nullptr, pq, d, theirs[0].ctx);
    EC_POINT_get_affine_coordinates(group, theirs[0].r, theirs[0].x, nullptr, theirs[0].ctx);
    if (Bytes(ours[0].begin(), ours[0].begin() + bytes) != Fixed(theirs[0].x, bytes))
    {
        printf("%s: products differ\n", c.label);
        ++g_failures;
    }
    Row(
        c.label, "ECDH product", [&](int t) { EccMultiplyPoint(ours[t].data(), q, mine.d.data(), curve); },
        [&](int t)
        {
            EC_POINT_mul(group, theirs[t].r, nullptr, pq, d, theirs[t].ctx);
            EC_POINT_get_affine_coordinates(group, theirs[t].r, theirs[t].x, nullptr, theirs[t].ctx);
        });
    for (Theirs& t : theirs)
    {
        BN_free(t.x);
        BN_CTX_free(t.ctx);
        EC_POINT_free(t.r);
    }
    EccPointFree(q);
    EC_KEY_free(mine.key);
    EC_KEY_free(peer.key);
    EccCurveFree(curve);
}

// A new key pair: d from the random generator and d x G.
void KeyGeneration(const Curve& c)
{
    EccCurve* curve = EccCurveFromName(c.name);
    const size_t bytes = curve->bytes;
    struct Ours
    {
        Bytes d, x, y;
    };
    std::vector<Ours> ours(kMaxThreads, Ours{Bytes(bytes), Bytes(bytes), Bytes(bytes)});
    std::vector<EC_KEY*> theirs(kMaxThreads);
    for (EC_KEY*& key : theirs)
        key = EC_KEY_new_by_curve_name(c.nid);

    // Our key pair passes OpenSSL's check.
    bool made = EccGenerateKey(ours[0].d.data(), ours[0].x.data(), ours[0].y.data(), curve);
    EC_KEY* check = EC_KEY_new_by_curve_name(c.nid);
    BIGNUM* d = BN_bin2bn(ours[0].d.data(), (int)bytes, nullptr);
    BIGNUM* x = BN_bin2bn(ours[0].x.data(), (int)bytes, nullptr);
    BIGNUM* y = BN_bin2bn(ours[0].y.data(), (int)bytes, nullptr);
    if (!made || EC_KEY_set_public_key_affine_coordinates(check, x, y) != 1 ||
        EC_KEY_set_private_key(check, d) != 1 || EC_KEY_check_key(check) != 1)
    {
        printf("%s: our key pair fails OpenSSL's check\n", c.label);
        ++g_failures;
    }
    BN_clear_free(d);
    BN_free(x);
    BN_free(y);
    EC_KEY_free(check);

    Row(
        c.label, "key generation",
        [&](int t) { EccGenerateKey(ours[t].d.data(), ours[t].x.data(), ours[t].y.data(), curve); },
        [&](int t) { EC_KEY_generate_key(theirs[t]); });
    // OpenSSL's generation leaves the public point in projective
    // coordinates, where ours hands out X and Y; a caller that puts the
    // public key anywhere (a PKCS#11 module's CKA_EC_POINT, a certificate
    // request) has it encoded, which makes it affine.
    std::vector<std::vector<unsigned char>> encoded(kMaxThreads, std::vector<unsigned char>(2 * bytes + 1));
    Row(
        c.label, "key generation, point encoded",
        [&](int t) { EccGenerateKey(ours[t].d.data(), ours[t].x.data(), ours[t].y.data(), curve); },
        [&](int t)
        {
            EC_KEY_generate_key(theirs[t]);
            EC_POINT_point2oct(EC_KEY_get0_group(theirs[t]), EC_KEY_get0_public_key(theirs[t]),
                               POINT_CONVERSION_UNCOMPRESSED, encoded[t].data(), encoded[t].size(), nullptr);
        });
    for (EC_KEY* key : theirs)
        EC_KEY_free(key);
    EccCurveFree(curve);
}

// The code path and field kernel of a curve with a dedicated path.
std::string Kernel(const char* dedicated, bool generic, size_t words)
{
    if (!generic)
        return dedicated;
    return std::string("generic core, ") + EccGenericKernelName(words);
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
    {
        if (!strcmp(argv[i], "--path") && i + 1 < argc)
        {
            const char* path = argv[++i];
            if (!strcmp(path, "generic"))
            {
                EccP256Selected() = EccP256Path::kGeneric;
                EccP521Selected() = EccP521Path::kGeneric;
            }
            else if (!strcmp(path, "portable"))
            {
                EccP256Selected() = EccP256Path::kPortable;
                EccP521Selected() = EccP521Path::kPortable;
                EccAdxEnabled() = false;
            }
            else if (!strcmp(path, "adx") && EccDetectAdx())
            {
                EccP256Selected() = EccP256Path::kAdx;
                EccP521Selected() = EccP521Path::kAdx;
                EccAdxEnabled() = true;
            }
            else
            {
                printf("unknown or unavailable path '%s'\n", path);
                return 2;
            }
        }
        else if (!strcmp(argv[i], "--threads") && i + 1 < argc)
        {
            const int threads = atoi(argv[++i]);
            if (threads < 1 || threads > kMaxThreads)
            {
                printf("threads: 1 to %d\n", kMaxThreads);
                return 2;
            }
            g_threads = {threads};
        }
        else if (atof(argv[i]) > 0)
            g_seconds = atof(argv[i]);
    }
    printf("kernels: P-256 %s; P-384 generic core, %s; P-521 %s\n",
           Kernel(EccP256PathName(EccP256Selected()), EccP256Selected() == EccP256Path::kGeneric, 4).c_str(),
           EccGenericKernelName(6),
           Kernel(EccP521PathName(EccP521Selected()), EccP521Selected() == EccP521Path::kGeneric, 9).c_str());
    const Curve curves[] = {
        {"P-256", "secp256r1", NID_X9_62_prime256v1, 32},
        {"P-384", "secp384r1", NID_secp384r1, 48},
        {"P-521", "secp521r1", NID_secp521r1, 64},
    };
    for (const Curve& c : curves)
    {
        Ecdsa(c);
        PointProduct(c);
        KeyGeneration(c);
    }
    return g_failures ? 1 : 0;
}
