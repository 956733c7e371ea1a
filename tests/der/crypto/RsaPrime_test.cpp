// The probable-prime search of RSA key generation against OpenSSL's prime
// test, including numbers that fool a Fermat test.

#include "der/crypto/Rsa.h"

#include "der/crypto/RsaTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace rsatest;

namespace
{

// Writes the number as big-endian bytes padded with zeros to 8 * words, then has BigFromBytes turn
// them into words. The caller must choose words large enough for the number, or BN_bn2binpad
// writes nothing.
std::vector<BigWord> Words(const BIGNUM* bn, size_t words)
{
    std::vector<uint8_t> bytes(8 * words);
    BN_bn2binpad(bn, bytes.data(), (int)bytes.size());
    std::vector<BigWord> out(words);
    BigFromBytes(out.data(), words, bytes.data(), bytes.size());
    return out;
}

TEST(RsaPrimes, SmallNumbers)
{
    // 121 is 11 squared and 319730161 is 17881 squared; a square is easily missed if trial
    // division stops one prime too early.
    struct
    {
        BigWord value;
        bool prime;
    } cases[] = {{0, false},
                 {1, false},
                 {2, true},
                 {3, true},
                 {4, false},
                 {5, true},
                 {7, true},
                 {9, false},
                 {11, true},
                 {13, true},
                 {15, false},
                 {21, false},
                 {121, false},
                 {17881, true},
                 {17883, false},
                 {17891, true},
                 // 17891 x 17903: beyond complete trial division, left to Miller-Rabin
                 {320302573, false},
                 {319730161, false}};
    for (const auto& c : cases)
    {
        // The low word comes first, and the upper word stays zero.
        BigWord number[2] = {c.value, 0};
        EXPECT_EQ(PrimeProbable(number, 2), c.prime) << c.value;
    }
}

TEST(RsaPrimes, CarmichaelNumbersPassFermatButNotThePrimeTest)
{
    // Chernick's (6k + 1)(12k + 1)(18k + 1) with three primes: a Carmichael
    // number, so 2^n = 2 mod n, with factors beyond the trial divisions.
    BN_CTX* ctx = BN_CTX_new();
    // The first k gives the factors 18121, 36241 and 54361. The second is just above 2^60, so its
    // factors are about a word long, and 18k + 1 no longer fits in 64 bits.
    for (const char* k : {"3020", "1152921504606847306"})
    {
        BIGNUM* raw = nullptr;
        // With a null pointer BN_dec2bn allocates the number itself; kk then takes ownership of
        // it.
        ASSERT_GT(BN_dec2bn(&raw, k), 0);
        Bn kk(raw), n(BN_new());
        BN_one(n.get());
        for (unsigned factor : {6u, 12u, 18u})
        {
            Bn f(BN_dup(kk.get()));
            BN_mul_word(f.get(), factor);
            BN_add_word(f.get(), 1);
            // The construction holds only if all three factors are prime, so this is checked
            // before the product is used.
            ASSERT_EQ(BN_check_prime(f.get(), ctx, nullptr), 1) << k;
            BN_mul(n.get(), n.get(), f.get(), ctx);
        }
        std::vector<BigWord> words = Words(n.get(), 4);
        // Shows that the number does fool the Fermat test, so the refusal that follows must come
        // from the stronger test.
        EXPECT_TRUE(PrimeFermatTest(words.data(), 4)) << "a Fermat liar";
        EXPECT_FALSE(PrimeProbable(words.data(), 4)) << "k = " << k;
    }
    BN_CTX_free(ctx);
}

TEST(RsaPrimes, AgreesWithOpenSslOnRandomCandidates)
{
    BN_CTX* ctx = BN_CTX_new();
    int primes = 0;
    for (int i = 0; i < 120; ++i)
    {
        // The sizes jump about between 40 and 599 bits: i = 1 gives 77, i = 16 gives 592 % 560 +
        // 40 = 72.
        const int bits = 40 + (i * 37) % 560;
        Bn a(BN_new());
        if (i % 4 == 0)
            BN_generate_prime_ex(a.get(), bits, 0, nullptr, nullptr, nullptr);
        else
            BN_rand(a.get(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
        // The division is rounded down and one word added, so at least the top bit is always free:
        // 64 bits take two words.
        const size_t words = (size_t)bits / 64 + 1;
        std::vector<BigWord> w = Words(a.get(), words);
        const bool expected = BN_check_prime(a.get(), ctx, nullptr) == 1;
        primes += expected;
        EXPECT_EQ(PrimeProbable(w.data(), words), expected) << BN_bn2hex(a.get());
    }
    // Every fourth candidate is generated as a prime, 30 of the 120, so this fails if the loop
    // hardly tested the prime answer.
    EXPECT_GE(primes, 30);
    // A product of two large primes.
    Bn p(BN_new()), q(BN_new()), n(BN_new());
    BN_generate_prime_ex(p.get(), 512, 0, nullptr, nullptr, nullptr);
    BN_generate_prime_ex(q.get(), 512, 0, nullptr, nullptr, nullptr);
    BN_mul(n.get(), p.get(), q.get(), ctx);
    std::vector<BigWord> w = Words(n.get(), 17);
    EXPECT_FALSE(PrimeProbable(w.data(), 17));
    BN_CTX_free(ctx);
}

TEST(RsaPrimes, GenerateStaysInsideItsRange)
{
    struct
    {
        BigWord low, high;
        // The ranges expecting -2 contain no prime: 114 to 126 lies between 113 and 127. In 89 to
        // 97 only the two ends are prime, so both limits count as part of the range.
        int result;
    } cases[] = {{25, 25, -2}, {24, 28, -2}, {89, 97, 0}, {1001, 1097, 0}, {3, 3, 0}, {114, 126, -2}};
    for (const auto& c : cases)
    {
        for (int round = 0; round < 20; ++round)
        {
            BigWord low[1] = {c.low}, high[1] = {c.high}, out[1] = {0};
            ASSERT_EQ(PrimeGenerate(out, low, high, 2, 1), c.result) << c.low << ".." << c.high;
            if (c.result == 0)
            {
                EXPECT_GE(out[0], c.low);
                EXPECT_LE(out[0], c.high);
                BigWord check[2] = {out[0], 0};
                EXPECT_TRUE(PrimeProbable(check, 2)) << out[0];
            }
        }
    }
}

TEST(RsaPrimes, FilterAndCoprime)
{
    BigWord seven[1] = {7}, eleven[1] = {11}, three[1] = {3}, fifteen[1] = {15}, nine[1] = {9};
    EXPECT_FALSE(RsaPrimeFilter(seven, 1, three)); // gcd(6, 3) = 3
    EXPECT_TRUE(RsaPrimeFilter(eleven, 1, three)); // gcd(10, 3) = 1
    // Here the numbers themselves are compared, not one less as in the filter: 15 and 9 share 3,
    // while 7 and 9 share nothing.
    EXPECT_FALSE(RsaCoprime(fifteen, 1, nine));
    EXPECT_TRUE(RsaCoprime(seven, 1, nine));
}

} // namespace
