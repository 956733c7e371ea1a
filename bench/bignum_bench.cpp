// Speed of the multi-precision arithmetic against OpenSSL's BIGNUM in the
// same run: modular exponentiation at RSA sizes and modular products at curve
// sizes.  Prints operations per second and the ratio ours / OpenSSL
// (throughput, so above 1 is faster): the median over alternating slices of
// the two, and the best rate of each.  Each pair is checked to agree first.
//
//   bignum_bench [seconds per comparison, default 2] [--kernel portable|adx|avx512ifma]

#include <openssl/bn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "der/crypto/BigNumber.h"

#include "bench/KernelArguments.h"
#include "bench/PairedRate.h"

namespace
{

typedef std::vector<BigWord> Words;

// A random number of exactly `bits` bits (top bit set), odd when asked.
BIGNUM* RandomBn(int bits, bool odd)
{
    BIGNUM* bn = BN_new();
    BN_rand(bn, bits, BN_RAND_TOP_ONE, odd ? BN_RAND_BOTTOM_ODD : BN_RAND_BOTTOM_ANY);
    return bn;
}

// The number as the arithmetic holds numbers loaded from `bytes` bytes:
// (bytes + 8) / 8 words, one spare word at whole-word sizes.
Words ToWords(const BIGNUM* bn, size_t bytes)
{
    std::vector<uint8_t> buf(bytes);
    BN_bn2binpad(bn, buf.data(), (int)bytes);
    Words w((bytes + 8) / 8);
    BigFromBytes(w.data(), w.size(), buf.data(), bytes);
    return w;
}

bool Same(const Words& ours, const BIGNUM* theirs, size_t bytes)
{
    return ours == ToWords(theirs, bytes);
}

int g_failures = 0;

void Report(const char* name, const Comparison& c)
{
    printf("%-46s ours %10.1f/s  OpenSSL %10.1f/s  ratio %.2f\n", name, c.ours, c.theirs, c.ratio);
}

void ModExp(const char* name, int modulusBits, int exponentBits, bool constTimeReference)
{
    BN_CTX* ctx = BN_CTX_new();
    size_t bytes = (size_t)modulusBits / 8;
    BIGNUM* m = RandomBn(modulusBits, true);
    BIGNUM* e = exponentBits == 17 ? BN_new() : RandomBn(exponentBits, false);
    if (exponentBits == 17)
        BN_set_word(e, 65537);
    BIGNUM* base = BN_new();
    BN_rand_range(base, m);
    BIGNUM* r = BN_new();
    if (constTimeReference)
        BN_set_flags(e, BN_FLG_CONSTTIME);

    Words wm = ToWords(m, bytes), wb = ToWords(base, bytes), we = ToWords(e, bytes), out(wm.size());
    size_t n = wm.size();
    BigModExp(out.data(), wb.data(), we.data(), we.size(), wm.data(), n);
    BN_mod_exp(r, base, e, m, ctx);
    if (!Same(out, r, bytes))
    {
        printf("%s: results differ\n", name);
        ++g_failures;
    }
    Report(name, Compare([&] { BigModExp(out.data(), wb.data(), we.data(), we.size(), wm.data(), n); },
                         [&] { BN_mod_exp(r, base, e, m, ctx); }));
    BN_free(m);
    BN_free(e);
    BN_free(base);
    BN_free(r);
    BN_CTX_free(ctx);
}

void ModMul(const char* name, int modulusBits)
{
    BN_CTX* ctx = BN_CTX_new();
    size_t bytes = (size_t)modulusBits / 8;
    BIGNUM* m = RandomBn(modulusBits, true);
    BIGNUM* a = BN_new();
    BIGNUM* b = BN_new();
    BN_rand_range(a, m);
    BN_rand_range(b, m);
    BIGNUM* r = BN_new();
    Words wm = ToWords(m, bytes), wa = ToWords(a, bytes), wb = ToWords(b, bytes), out(wm.size());
    size_t n = wm.size();
    BigModMul(out.data(), wa.data(), wb.data(), wm.data(), n);
    BN_mod_mul(r, a, b, m, ctx);
    if (!Same(out, r, bytes))
    {
        printf("%s: results differ\n", name);
        ++g_failures;
    }
    Report(name, Compare([&] { BigModMul(out.data(), wa.data(), wb.data(), wm.data(), n); },
                         [&] { BN_mod_mul(r, a, b, m, ctx); }));
    BN_free(m);
    BN_free(a);
    BN_free(b);
    BN_free(r);
    BN_CTX_free(ctx);
}

} // namespace

int main(int argc, char** argv)
{
    if (!TakeKernelArguments(argc, argv))
        return 2;
    ModExp("modexp 2048-bit, 2048-bit exponent", 2048, 2048, false);
    ModExp("modexp 2048-bit, 2048-bit, OpenSSL consttime", 2048, 2048, true);
    ModExp("modexp 1024-bit, 1024-bit exponent (CRT)", 1024, 1024, false);
    ModExp("modexp 4096-bit, 4096-bit exponent", 4096, 4096, false);
    ModExp("modexp 2048-bit, exponent 65537", 2048, 17, false);
    ModMul("modmul 256-bit", 256);
    ModMul("modmul 528-bit (P-521 field size)", 528);
    return g_failures ? 1 : 0;
}
