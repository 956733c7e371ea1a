// The generic core against OpenSSL: the 6-word BMI2/ADX Montgomery product
// over edge and random operands of several moduli, and ECDSA verification's
// joint product where its two parts are equal (the final sum a doubling) or
// opposite (the point at infinity), on every named curve and on a curve
// record that has no cached base-point table, each code path forced in turn.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "der/crypto/Ecc.h"
#include "der/crypto/EccEngine.h"
#include "der/crypto/EccMulAdx.h"
#include "der/crypto/EccOracle.h"
#include "der/crypto/EccP256.h"
#include "der/crypto/EccP521.h"

using namespace ecc_oracle;

namespace
{

// One setting of the curve code's switches: the dedicated P-256 and P-521
// paths on or off and the kernel they and the generic core use.
struct Path
{
    const char* name;
    bool dedicated;
    bool adx;
};

std::vector<Path> AllPaths()
{
    std::vector<Path> paths = {{"generic core, portable", false, false},
                               {"dedicated paths, portable", true, false}};
    if (EccDetectAdx())
    {
        paths.push_back({"generic core, BMI2/ADX", false, true});
        paths.push_back({"dedicated paths, BMI2/ADX", true, true});
    }
    return paths;
}

// Sets a path for the scope of a test and restores the defaults after.
class PathScope
{
public:
    explicit PathScope(const Path& path)
        : m_p256(EccP256Selected()), m_p521(EccP521Selected()), m_adx(EccAdxEnabled())
    {
        EccP256Selected() = !path.dedicated ? EccP256Path::kGeneric
                            : path.adx      ? EccP256Path::kAdx
                                            : EccP256Path::kPortable;
        EccP521Selected() = !path.dedicated ? EccP521Path::kGeneric
                            : path.adx      ? EccP521Path::kAdx
                                            : EccP521Path::kPortable;
        EccAdxEnabled() = path.adx;
    }
    ~PathScope()
    {
        EccP256Selected() = m_p256;
        EccP521Selected() = m_p521;
        EccAdxEnabled() = m_adx;
    }

private:
    EccP256Path m_p256;
    EccP521Path m_p521;
    bool m_adx;
};

Bn BnOf(const BigWord* words, size_t count = 6)
{
    return BnFromWords(words, count);
}

std::vector<BigWord> WordsOf(const BIGNUM* b, size_t count = 6)
{
    return BnToWords(b, count);
}

// a b R^-1 mod m, R = 2^384, by OpenSSL.
std::vector<BigWord> MontgomeryProduct(const BIGNUM* a, const BIGNUM* b, const BIGNUM* m, BN_CTX* ctx)
{
    Bn r = NewBn(), rInverse = NewBn(), t = NewBn();
    BN_set_bit(r.get(), 384);
    BN_mod_inverse(rInverse.get(), r.get(), m, ctx);
    BN_mod_mul(t.get(), a, b, m, ctx);
    BN_mod_mul(t.get(), t.get(), rInverse.get(), m, ctx);
    return WordsOf(t.get());
}

// The record of a named curve as explicit parameters: no name, so no cached
// context and no base-point table.
Curve ExplicitCopy(const EccCurve* named)
{
    Curve copy(EccCurveNew(named->bytes));
    const size_t bytes = named->words * sizeof(BigWord);
    memcpy(copy->p, named->p, bytes);
    memcpy(copy->a, named->a, bytes);
    memcpy(copy->b, named->b, bytes);
    memcpy(copy->g.x, named->g.x, bytes);
    memcpy(copy->g.y, named->g.y, bytes);
    memcpy(copy->n, named->n, bytes);
    copy->bits = named->bits;
    return copy;
}

} // namespace

TEST(EccEngineField, SixWordProductMatchesOpenSsl)
{
    Ctx ctx(BN_CTX_new());
    Curve p384(EccCurveFromName("secp384r1"));
    ASSERT_TRUE(p384);
    // P-384's p and n, an odd modulus with every top bit set and one of 321
    // bits (the top word nearly empty).
    std::vector<std::vector<BigWord>> moduli = {WordsOf(BnOf(p384->p).get()), WordsOf(BnOf(p384->n).get())};
    moduli.push_back(std::vector<BigWord>(6, ~0ull));
    moduli.back()[0] -= 2;
    Bn small = RandomBelow(BnOf(p384->p).get());
    BN_mask_bits(small.get(), 321);
    BN_set_bit(small.get(), 320);
    BN_set_bit(small.get(), 0);
    moduli.push_back(WordsOf(small.get()));
    for (const std::vector<BigWord>& modulus : moduli)
    {
        EccField<6> f;
        ASSERT_TRUE(EccFieldSetup<6>(f, modulus.data(), 6));
        Bn m = BnOf(f.m);
        std::vector<Bn> operands;
        for (unsigned long v : {0ul, 1ul, 2ul})
        {
            operands.push_back(NewBn());
            BN_set_word(operands.back().get(), v);
        }
        for (unsigned long v : {1ul, 2ul})
        {
            operands.push_back(Bn(BN_dup(m.get())));
            BN_sub_word(operands.back().get(), v);
        }
        operands.push_back(BnOf(f.one));
        operands.push_back(BnOf(f.rr));
        const size_t edges = operands.size();
        for (int i = 0; i < 60; ++i)
            operands.push_back(RandomBelow(m.get()));
        for (size_t i = 0; i < operands.size(); ++i)
            for (size_t j = 0; j < operands.size(); ++j)
            {
                if (i >= edges && j >= edges && j != i + 1)
                    continue;
                const std::vector<BigWord> a = WordsOf(operands[i].get()), b = WordsOf(operands[j].get());
                const std::vector<BigWord> expected =
                    MontgomeryProduct(operands[i].get(), operands[j].get(), m.get(), ctx.get());
                std::vector<BigWord> out(6);
                EccMulPortable<6>(out.data(), a.data(), b.data(), f);
                ASSERT_EQ(out, expected) << "portable " << i << " " << j;
                if (EccDetectAdx())
                {
                    EccMul6Adx(out.data(), a.data(), b.data(), f.m);
                    ASSERT_EQ(out, expected) << "adx " << i << " " << j;
                    // In place, as the point formulas call it.
                    std::vector<BigWord> inPlace = a;
                    EccMul6Adx(inPlace.data(), inPlace.data(), b.data(), f.m);
                    ASSERT_EQ(inPlace, expected) << "adx in place " << i << " " << j;
                }
            }
    }
}

TEST(EccEngineVerify, EqualAndOppositePartsOnEveryCurveAndPath)
{
    // With the private value d = e / r the two parts of u1 G + u2 Q are equal
    // (u2 d = u1), and a signature made with that d checks out; with
    // d = -e / r they are opposite and no s can make a valid signature.
    Ctx ctx(BN_CTX_new());
    for (const NamedCurve& named : NamedCurves())
    {
        Curve table(EccCurveFromName(named.name));
        ASSERT_TRUE(table) << named.name;
        Curve explicitCopy = ExplicitCopy(table.get());
        Group group = GroupOf(named.nid);
        const BIGNUM* n = EC_GROUP_get0_order(group.get());
        const size_t bytes = table->bytes;
        // Hashes as long as the order: e is then the hash reduced modulo n.
        const size_t hashBytes = static_cast<size_t>(BN_num_bytes(n)) < bytes ? BN_num_bytes(n) : bytes;
        for (const Path& path : AllPaths())
        {
            PathScope scope(path);
            for (const EccCurve* curve : {table.get(), explicitCopy.get()})
            {
                const std::string what =
                    std::string(named.name) + (curve == table.get() ? "" : " explicit") + ", " + path.name;
                Bytes hash = RandomBytes(hashBytes);
                Bn e = BnFromBytes(hash.data(), hash.size());
                if (8 * hashBytes > static_cast<size_t>(BN_num_bits(n)))
                    BN_rshift(e.get(), e.get(), static_cast<int>(8 * hashBytes) - BN_num_bits(n));
                BN_nnmod(e.get(), e.get(), n, ctx.get());
                // A nonce k, r = x(k G) mod n and the two private values; each
                // must fit the coordinate size (secp160r1's n is one bit longer),
                // and so must s = 2 e / k.
                Bn k, r, d[2];
                for (bool fits = false; !fits;)
                {
                    k = RandomBelow(n);
                    const Bytes kG = Multiply(group.get(), nullptr, k.get(), bytes);
                    r = BnFromBytes(kG.data(), bytes);
                    BN_nnmod(r.get(), r.get(), n, ctx.get());
                    Bn rInverse = NewBn(), s = NewBn(), kInverse = NewBn();
                    BN_mod_inverse(rInverse.get(), r.get(), n, ctx.get());
                    BN_mod_inverse(kInverse.get(), k.get(), n, ctx.get());
                    d[0] = NewBn();
                    d[1] = NewBn();
                    BN_mod_mul(d[0].get(), e.get(), rInverse.get(), n, ctx.get());
                    BN_mod_sub(d[1].get(), n, d[0].get(), n, ctx.get());
                    BN_mod_add(s.get(), e.get(), e.get(), n, ctx.get());
                    BN_mod_mul(s.get(), s.get(), kInverse.get(), n, ctx.get());
                    fits = true;
                    for (const BIGNUM* v : {k.get(), r.get(), d[0].get(), d[1].get(), s.get()})
                        fits = fits && BN_num_bytes(v) <= static_cast<int>(bytes);
                }
                const Bytes kb = BnToBytes(k.get(), bytes);
                for (bool opposite : {false, true})
                {
                    const BIGNUM* dv = d[opposite ? 1 : 0].get();
                    const Bytes db = BnToBytes(dv, bytes);
                    const Bytes q = Multiply(group.get(), nullptr, dv, bytes);
                    Key key(EC_KEY_new_by_curve_name(named.nid));
                    Point qp = PointFromXY(group.get(), q.data(), bytes);
                    EC_KEY_set_public_key(key.get(), qp.get());
                    Bytes signature(2 * bytes);
                    if (!opposite)
                    {
                        ASSERT_TRUE(EcdsaSign(signature.data(), db.data(), kb.data(), hash.data(),
                                              hash.size(), curve))
                            << what;
                    }
                    else
                    {
                        // Any s: the sum is the point at infinity.
                        const Bytes rb = BnToBytes(r.get(), bytes);
                        Bn anyS = RandomBelow(n);
                        BN_mask_bits(anyS.get(), static_cast<int>(8 * bytes) - 1);
                        const Bytes sb = BnToBytes(anyS.get(), bytes);
                        std::copy(rb.begin(), rb.end(), signature.begin());
                        std::copy(sb.begin(), sb.end(), signature.begin() + bytes);
                    }
                    Sig sig(ECDSA_SIG_new());
                    ECDSA_SIG_set0(sig.get(), BnFromBytes(signature.data(), bytes).release(),
                                   BnFromBytes(signature.data() + bytes, bytes).release());
                    const bool theirs = ECDSA_do_verify(hash.data(), static_cast<int>(hash.size()), sig.get(),
                                                        key.get()) == 1;
                    const bool ours = EcdsaVerify(signature.data(), q.data(), q.data() + bytes, hash.data(),
                                                  hash.size(), curve);
                    EXPECT_EQ(theirs, !opposite) << what;
                    EXPECT_EQ(ours, theirs) << what << (opposite ? " opposite" : " equal");
                }
            }
        }
    }
}
