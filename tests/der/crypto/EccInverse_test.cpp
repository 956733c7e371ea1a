// The constant-time inversion by division steps against OpenSSL's
// BN_mod_inverse, over the field primes and the group orders of every curve
// of the table (3, 4, 6 and 9 words), for the edge values (zero, one, two,
// m - 1, m - 2, (m - 1) / 2, powers of two and their neighbours, values with
// every bit of the top word set) and random values below the modulus.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "der/crypto/EccInverse.h"
#include "der/crypto/EccOracle.h"

using namespace ecc_oracle;

namespace
{

using Words = std::vector<uint64_t>;

// Our inverse through the instantiation of the modulus's word count.
Words Inverse(const Words& a, const Words& m, size_t bits)
{
    Words r(m.size(), ~(uint64_t)0);
    switch (m.size())
    {
    case 3:
        EccInverseMod<3>(r.data(), a.data(), m.data(), bits);
        break;
    case 4:
        EccInverseMod<4>(r.data(), a.data(), m.data(), bits);
        break;
    case 6:
        EccInverseMod<6>(r.data(), a.data(), m.data(), bits);
        break;
    case 9:
        EccInverseMod<9>(r.data(), a.data(), m.data(), bits);
        break;
    default:
        ADD_FAILURE() << "no instantiation for " << m.size() << " words";
    }
    return r;
}

std::vector<Bn> EdgeValues(const BIGNUM* m)
{
    std::vector<Bn> values;
    auto add = [&](const BIGNUM* v)
    {
        if (BN_cmp(v, m) < 0 && !BN_is_negative(v))
            values.emplace_back(BN_dup(v));
    };
    Bn v = NewBn();
    for (BN_ULONG small : {0, 1, 2, 3})
    {
        BN_set_word(v.get(), small);
        add(v.get());
    }
    for (BN_ULONG below : {1, 2})
    {
        BN_copy(v.get(), m);
        BN_sub_word(v.get(), below);
        add(v.get());
    }
    BN_copy(v.get(), m);
    BN_rshift1(v.get(), v.get());
    add(v.get());
    const int bits = BN_num_bits(m);
    for (int k : {1, 61, 62, 63, 64, 120, bits / 2, bits - 2, bits - 1})
        for (int delta : {-1, 0, 1})
        {
            BN_zero(v.get());
            BN_set_bit(v.get(), k);
            if (delta < 0)
                BN_sub_word(v.get(), 1);
            else if (delta > 0)
                BN_add_word(v.get(), 1);
            add(v.get());
        }
    // Every bit below the modulus's top bit set.
    BN_zero(v.get());
    BN_set_bit(v.get(), bits - 1);
    BN_sub_word(v.get(), 1);
    add(v.get());
    return values;
}

void CheckModulus(const std::string& what, const BIGNUM* m)
{
    const size_t bits = static_cast<size_t>(BN_num_bits(m));
    const size_t words = (bits + 63) / 64;
    const Words mw = BnToWords(m, words);
    Ctx ctx(BN_CTX_new());
    std::vector<Bn> values = EdgeValues(m);
    for (int i = 0; i < 300; ++i)
        values.push_back(RandomBelow(m));
    for (size_t i = 0; i < values.size(); ++i)
    {
        const BIGNUM* a = values[i].get();
        Bn expected = NewBn();
        if (BN_is_zero(a))
            BN_zero(expected.get());
        else
            ASSERT_NE(BN_mod_inverse(expected.get(), a, m, ctx.get()), nullptr);
        const Words ours = Inverse(BnToWords(a, words), mw, bits);
        EXPECT_EQ(ours, BnToWords(expected.get(), words)) << what << ", value " << i;
    }
}

TEST(EccInverse, MatchesOpenSslOverFieldsAndOrders)
{
    for (const NamedCurve& named : NamedCurves())
    {
        Group group = GroupOf(named.nid);
        ASSERT_TRUE(group) << named.name;
        Bn p = NewBn();
        ASSERT_EQ(EC_GROUP_get_curve(group.get(), p.get(), nullptr, nullptr, nullptr), 1);
        CheckModulus(std::string(named.name) + " p", p.get());
        CheckModulus(std::string(named.name) + " n", EC_GROUP_get0_order(group.get()));
    }
}

// The result may be written over the input.
TEST(EccInverse, InPlace)
{
    Group group = GroupOf(NID_X9_62_prime256v1);
    const BIGNUM* n = EC_GROUP_get0_order(group.get());
    Bn a = RandomBelow(n);
    Ctx ctx(BN_CTX_new());
    Bn expected(BN_mod_inverse(nullptr, a.get(), n, ctx.get()));
    ASSERT_TRUE(expected);
    Words value = BnToWords(a.get(), 4);
    const Words m = BnToWords(n, 4);
    EccInverseMod<4>(value.data(), value.data(), m.data(), 256);
    EXPECT_EQ(value, BnToWords(expected.get(), 4));
}

} // namespace
