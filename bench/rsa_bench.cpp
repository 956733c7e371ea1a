// Speed of the raw RSA operations against OpenSSL's libcrypto in the same
// run, on the same keys and inputs: the private operation (ours: CRT with
// blinding and the check with e; OpenSSL: RSA_private_encrypt without
// padding, which also blinds and checks) and the public operation.  Prints
// operations per second and the ratio ours / OpenSSL (throughput, so above
// 1 is faster): the median over alternating slices of the two, and the best
// rate of each.  Each pair is checked to agree first.  Key generation is
// timed too, for information.
//
//   rsa_bench [seconds per comparison, default 2] [--kernel portable|adx|avx512ifma]

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "der/crypto/Rsa.h"

#include "bench/KernelArguments.h"
#include "bench/PairedRate.h"

namespace
{

using Bytes = std::vector<uint8_t>;

int g_failures = 0;

void Report(const char* name, const Comparison& c, double goal)
{
    printf("%-34s ours %10.1f/s  OpenSSL %10.1f/s  ratio %.2f", name, c.ours, c.theirs, c.ratio);
    if (goal > 0)
        printf("  (goal %.2f: %s)", goal, c.ratio >= goal ? "met" : "NOT MET");
    printf("\n");
}

const char* const kParams[RSA_PARTS] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                                        OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                        OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                        OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};

EVP_PKEY* Generate(int bits)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) == 1)
        EVP_PKEY_generate(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    return key;
}

// The key as an object would hold it: minimal big-endian values.
bool Load(EVP_PKEY* pkey, RsaKey& key)
{
    RsaKeyInit(key);
    for (int i = 0; i < RSA_PARTS; ++i)
    {
        BIGNUM* bn = nullptr;
        if (EVP_PKEY_get_bn_param(pkey, kParams[i], &bn) != 1)
            return false;
        Bytes bytes((size_t)BN_num_bytes(bn));
        BN_bn2bin(bn, bytes.data());
        BN_clear_free(bn);
        if (!RsaKeySetValue(key, (RsaPart)i, bytes.data(), bytes.size()))
            return false;
    }
    key.privateKey = true;
    key.modulusBits = key.value[RSA_N].length * 8;
    return true;
}

void Operations(int bits, double privateGoal, double publicGoal)
{
    EVP_PKEY* pkey = Generate(bits);
    RsaKey key;
    if (!pkey || !Load(pkey, key))
    {
        printf("RSA-%d: no key\n", bits);
        ++g_failures;
        return;
    }
    RSA* rsa = EVP_PKEY_get1_RSA(pkey);
    const size_t length = (size_t)RSA_size(rsa);
    Bytes input(length), ours(length), theirs(length);
    {
        BIGNUM* n = nullptr;
        EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n);
        BIGNUM* x = BN_new();
        BN_rand_range(x, n);
        BN_bn2binpad(x, input.data(), (int)length);
        BN_free(x);
        BN_free(n);
    }

    ours = input;
    bool agree =
        RsaPrivate(key, ours.data(), length) == CKR_OK &&
        RSA_private_encrypt((int)length, input.data(), theirs.data(), rsa, RSA_NO_PADDING) == (int)length &&
        ours == theirs;
    Bytes back = ours;
    agree = agree && RsaPublic(key, back.data(), length) == CKR_OK &&
            RSA_public_decrypt((int)length, ours.data(), theirs.data(), rsa, RSA_NO_PADDING) == (int)length &&
            back == input && theirs == input;
    if (!agree)
    {
        printf("RSA-%d: results differ\n", bits);
        ++g_failures;
    }

    char name[64];
    snprintf(name, sizeof name, "RSA-%d private (CRT)", bits);
    Bytes work(length);
    Report(name,
           Compare(
               [&]
               {
                   memcpy(work.data(), input.data(), length);
                   RsaPrivate(key, work.data(), length);
               },
               [&] { RSA_private_encrypt((int)length, input.data(), theirs.data(), rsa, RSA_NO_PADDING); }),
           privateGoal);
    snprintf(name, sizeof name, "RSA-%d public (e = 65537)", bits);
    Report(name,
           Compare(
               [&]
               {
                   memcpy(work.data(), input.data(), length);
                   RsaPublic(key, work.data(), length);
               },
               [&] { RSA_public_encrypt((int)length, input.data(), theirs.data(), rsa, RSA_NO_PADDING); }),
           publicGoal);
    RSA_free(rsa);
    EVP_PKEY_free(pkey);
    RsaKeyFree(key);
}

// Mean time of a few key generations each; prime searches vary a lot, so
// this is for information only.
void Generation(int bits, int rounds)
{
    using Clock = std::chrono::steady_clock;
    const uint8_t e[] = {0x01, 0x00, 0x01};
    auto start = Clock::now();
    for (int i = 0; i < rounds; ++i)
    {
        RsaKey key;
        RsaKeyInit(key);
        if (RsaGenerateKey((uint64_t)bits, e, sizeof e, key) != CKR_OK)
            ++g_failures;
        RsaKeyFree(key);
    }
    double ours = std::chrono::duration<double>(Clock::now() - start).count() / rounds;
    start = Clock::now();
    for (int i = 0; i < rounds; ++i)
        EVP_PKEY_free(Generate(bits));
    double theirs = std::chrono::duration<double>(Clock::now() - start).count() / rounds;
    printf("RSA-%d key generation (%d each)     ours %8.3f s     OpenSSL %8.3f s    ratio %.2f\n", bits,
           rounds, ours, theirs, theirs / ours);
}

} // namespace

int main(int argc, char** argv)
{
    if (!TakeKernelArguments(argc, argv))
        return 2;
    Operations(2048, 0.9, 0.5);
    Operations(1024, 0, 0);
    Operations(3072, 0.9, 0);
    Operations(4096, 0.9, 0);
    Generation(2048, 4);
    return g_failures ? 1 : 0;
}
