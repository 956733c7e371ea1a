// Speed of our elliptic-curve code against OpenSSL's libcrypto in the same
// run: ECDSA signing and verification over a SHA-256-sized hash and the
// variable-base product behind ECDH on P-256 (the goals: each at least 0.8
// of OpenSSL's rate), and for information the same on P-384 and P-521.
// Prints operations per second and the ratio ours / OpenSSL (throughput, so
// above 1 is faster): the median over alternating slices of the two, and
// the best rate of each.  Each pair is checked to agree first: our
// signatures verify under OpenSSL and OpenSSL's under ours.  The code path
// of P-256 (the dedicated one and its kernel, or the generic core) is
// printed first; P-384 and P-521 run on the generic core.
//
//   ecc_bench [seconds per comparison, default 2] [--path generic|portable|adx]

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "der/crypto/Ecc.h"
#include "der/crypto/EccMulAdx.h"
#include "der/crypto/EccP256.h"

#include "bench/PairedRate.h"

namespace
{

typedef std::vector<uint8_t> Bytes;

int g_failures = 0;

void Report(const char* name, const Comparison& c)
{
    printf("%-40s ours %10.1f/s  OpenSSL %10.1f/s  ratio %.2f\n", name, c.ours, c.theirs, c.ratio);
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

void Ecdsa(const char* label, const char* name, int nid, size_t hashLength)
{
    EccCurve* curve = EccCurveFromName(name);
    const size_t bytes = curve->bytes;
    KeyPair k = MakeKey(nid, bytes);
    Bytes hash(hashLength);
    RAND_bytes(hash.data(), (int)hash.size());
    Bytes ours(2 * bytes);

    // Agreement in both directions before timing.
    bool signedOk = EcdsaSign(ours.data(), k.d.data(), nullptr, hash.data(), hash.size(), curve);
    ECDSA_SIG* sig = ToSig(ours);
    bool theyAccept = signedOk && ECDSA_do_verify(hash.data(), (int)hash.size(), sig, k.key) == 1;
    ECDSA_SIG_free(sig);
    ECDSA_SIG* theirs = ECDSA_do_sign(hash.data(), (int)hash.size(), k.key);
    Bytes theirBytes = FromSig(theirs, bytes);
    bool weAccept = EcdsaVerify(theirBytes.data(), k.x.data(), k.y.data(), hash.data(), hash.size(), curve);
    if (!theyAccept || !weAccept)
    {
        printf("%s: signatures do not cross-verify (OpenSSL accepts ours %d, we accept theirs %d)\n", label,
               theyAccept, weAccept);
        ++g_failures;
    }

    char text[80];
    snprintf(text, sizeof(text), "ECDSA %s sign", label);
    Report(text,
           Compare([&] { EcdsaSign(ours.data(), k.d.data(), nullptr, hash.data(), hash.size(), curve); },
                   [&] { ECDSA_SIG_free(ECDSA_do_sign(hash.data(), (int)hash.size(), k.key)); }));
    snprintf(text, sizeof(text), "ECDSA %s verify", label);
    Report(
        text,
        Compare([&]
                { EcdsaVerify(theirBytes.data(), k.x.data(), k.y.data(), hash.data(), hash.size(), curve); },
                [&] { ECDSA_do_verify(hash.data(), (int)hash.size(), theirs, k.key); }));
    ECDSA_SIG_free(theirs);
    EC_KEY_free(k.key);
    EccCurveFree(curve);
}

// d x Q for a peer's point Q, as in ECDH.
void PointProduct(const char* label, const char* name, int nid)
{
    EccCurve* curve = EccCurveFromName(name);
    const size_t bytes = curve->bytes;
    KeyPair mine = MakeKey(nid, bytes), peer = MakeKey(nid, bytes);
    const EC_GROUP* group = EC_KEY_get0_group(mine.key);
    EccPoint* q = EccPointCreate(peer.x.data(), peer.y.data(), bytes);
    Bytes ours(2 * bytes);
    EC_POINT* r = EC_POINT_new(group);
    BN_CTX* ctx = BN_CTX_new();
    const BIGNUM* d = EC_KEY_get0_private_key(mine.key);
    const EC_POINT* pq = EC_KEY_get0_public_key(peer.key);
    EccMultiplyPoint(ours.data(), q, mine.d.data(), curve);
    EC_POINT_mul(group, r, nullptr, pq, d, ctx);
    BIGNUM* x = BN_new();
    EC_POINT_get_affine_coordinates(group, r, x, nullptr, ctx);
    if (Bytes(ours.begin(), ours.begin() + bytes) != Fixed(x, bytes))
    {
        printf("%s: products differ\n", label);
        ++g_failures;
    }
    char text[80];
    snprintf(text, sizeof(text), "point product %s (ECDH)", label);
    Report(text, Compare([&] { EccMultiplyPoint(ours.data(), q, mine.d.data(), curve); },
                         [&]
                         {
                             EC_POINT_mul(group, r, nullptr, pq, d, ctx);
                             EC_POINT_get_affine_coordinates(group, r, x, nullptr, ctx);
                         }));
    BN_free(x);
    BN_CTX_free(ctx);
    EC_POINT_free(r);
    EccPointFree(q);
    EC_KEY_free(mine.key);
    EC_KEY_free(peer.key);
    EccCurveFree(curve);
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
                EccP256Selected() = EccP256Path::kGeneric;
            else if (!strcmp(path, "portable"))
                EccP256Selected() = EccP256Path::kPortable;
            else if (!strcmp(path, "adx") && EccDetectAdx())
                EccP256Selected() = EccP256Path::kAdx;
            else
            {
                printf("unknown or unavailable path '%s'\n", path);
                return 2;
            }
        }
        else if (atof(argv[i]) > 0)
            g_seconds = atof(argv[i]);
    }
    printf("P-256 path: %s; P-384, P-521: generic core (field products %s)\n",
           EccP256PathName(EccP256Selected()), EccAdxEnabled() ? "BMI2/ADX" : "portable");
    Ecdsa("P-256", "secp256r1", NID_X9_62_prime256v1, 32);
    Ecdsa("P-384", "secp384r1", NID_secp384r1, 48);
    Ecdsa("P-521", "secp521r1", NID_secp521r1, 64);
    PointProduct("P-256", "secp256r1", NID_X9_62_prime256v1);
    PointProduct("P-384", "secp384r1", NID_secp384r1);
    return g_failures ? 1 : 0;
}
