// The dedicated P-521 path against OpenSSL: the field kernels over random
// and edge operands (p itself, which the field code keeps as a form of
// zero, included), the scalar products over random and edge scalars (the
// byte form's 528 bits reach past n and 2^521), verification's double-base
// product with its doubling, opposite and x >= n cases, ECDSA, ECDH and key
// generation; each on every path in turn (the generic core, the portable
// kernel, the BMI2/ADX kernel where the processor has it).

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "der/crypto/Ecc.h"
#include "der/crypto/EccMulAdx.h"
#include "der/crypto/EccOracle.h"
#include "der/crypto/EccP521.h"
#include "der/crypto/EccP521Field.h"

using namespace ecc_oracle;

namespace
{

// A coordinate or scalar of 521 bits needs 66 bytes, which is 528 bits; the top byte of a 521-bit
// value uses a single bit.
constexpr size_t kBytes = 66;

using PathScope = CurvePathScope<EccP521Path, EccP521Selected>;

std::vector<EccP521Path> Paths()
{
    return CurvePaths<EccP521Path>();
}

std::string Name(EccP521Path path)
{
    return EccP521PathName(path);
}

using Words = std::vector<uint64_t>;

// Nine words hold 576 bits, least significant word first. The ninth starts at bit 512, so a
// 521-bit value uses its low 9 bits.
Bn BnOf(const uint64_t* words)
{
    return BnFromWords(words, 9);
}

Words WordsOf(const BIGNUM* b)
{
    std::vector<BigWord> w = BnToWords(b, 9);
    return Words(w.begin(), w.end());
}

Bn BnHex(const char* hex)
{
    // Left null so that BN_hex2bn allocates the number, which the returned Bn then owns.
    BIGNUM* b = nullptr;
    BN_hex2bn(&b, hex);
    return Bn(b);
}

// Field operands: the edge values (p among them) and random values below p.
std::vector<Words> FieldOperands()
{
    const Words p(kP521P, kP521P + 9);
    // The low word of p is all ones, so subtracting 1 or 2 from it below causes no borrow.
    Words pMinus1 = p, pMinus2 = p, top = Words(9, 0), lowOnes(9, ~0ull), topOnly(9, 0);
    pMinus1[0] -= 1;
    pMinus2[0] -= 2;
    // Word 8 begins at bit 512 and 0x100 is bit 8 of it, which gives 512 + 8 = 520.
    top[8] = 0x100;     // 2^520
    lowOnes[8] = 0;     // 2^512 - 1
    topOnly[8] = 0x1FF; // the top word of p alone
    // The fixed operands come first and their number has to match kEdgeOperands. Unlike the P-256
    // list this one holds p, because a field result may be p and then serve as the next operand.
    std::vector<Words> out = {Words(9, 0),
                              Words{1, 0, 0, 0, 0, 0, 0, 0, 0},
                              Words{2, 0, 0, 0, 0, 0, 0, 0, 0},
                              pMinus1,
                              pMinus2,
                              p,
                              top,
                              lowOnes,
                              topOnly};
    Bn pb = BnOf(kP521P);
    // Adds 150 values from [1, p), for 159 operands in all; zero, in both of its forms, comes from
    // the list above.
    for (int i = 0; i < 150; ++i)
        out.push_back(WordsOf(RandomBelow(pb.get()).get()));
    return out;
}

// Index at which the random operands begin, equal to the number of fixed entries in FieldOperands.
// If it were too small, the last edge values would be paired only like random ones.
constexpr size_t kEdgeOperands = 9;

// The value below p of a field result (the field code may leave p).
Words Canonical(const uint64_t* v)
{
    uint64_t c[9];
    // Turns p into 0 and leaves smaller values as they are, so a result can be compared with
    // OpenSSL's, which lies below p.
    P521Canonical(c, v);
    return Words(c, c + 9);
}

// The kernel's products, squares, sums, differences, negatives and inverses
// against BN_mod_* on p.
template <class F> void CheckKernel(const char* kernel)
{
    Ctx ctx(BN_CTX_new());
    Bn p = BnOf(kP521P);
    const std::vector<Words> operands = FieldOperands();
    for (size_t i = 0; i < operands.size(); ++i)
    {
        // Every edge value against every value, the random ones in pairs.
        for (size_t j = 0; j < operands.size(); ++j)
        {
            // Edge rows and columns run in full and a random operand otherwise meets just the next
            // one: 9 x 159 + 150 x 9 + 149 = 2930 pairs instead of 159 x 159 = 25281.
            if (i >= kEdgeOperands && j >= kEdgeOperands && j != i + 1)
                continue;
            const Words& a = operands[i];
            const Words& b = operands[j];
            Bn ab = BnOf(a.data()), bb = BnOf(b.data()), expected = NewBn();
            uint64_t out[9];
            // The product is the plain a b mod p, with no Montgomery factor to remove. Since 2^521
            // is 1 modulo p, the square of the operand 2^520 is 2^1040, which has to come out as
            // 2^519.
            F::Mul(out, a.data(), b.data());
            BN_mod_mul(expected.get(), ab.get(), bb.get(), p.get(), ctx.get());
            ASSERT_EQ(Canonical(out), WordsOf(expected.get())) << kernel << " mul " << i << " " << j;
            // The product may be p, but its top word must stay within the mask. The canonical
            // comparison alone would not notice excess bits there.
            ASSERT_LE(out[8], kP521TopMask) << kernel << " mul " << i << " " << j;
            // Here p + p is among the cases and has to reduce to 0.
            P521Add(out, a.data(), b.data());
            BN_mod_add(expected.get(), ab.get(), bb.get(), p.get(), ctx.get());
            ASSERT_EQ(Canonical(out), WordsOf(expected.get())) << kernel << " add " << i << " " << j;
            // With zero in two forms, 0 - p, p - 0 and p - p all have to be 0 once reduced.
            P521Sub(out, a.data(), b.data());
            BN_mod_sub(expected.get(), ab.get(), bb.get(), p.get(), ctx.get());
            ASSERT_EQ(Canonical(out), WordsOf(expected.get())) << kernel << " sub " << i << " " << j;
        }
        const Words& a = operands[i];
        Bn ab = BnOf(a.data()), expected = NewBn();
        uint64_t out[9];
        // With no extra factor in the result, the square can be compared with BN_mod_sqr directly.
        F::Sqr(out, a.data());
        BN_mod_sqr(expected.get(), ab.get(), p.get(), ctx.get());
        EXPECT_EQ(Canonical(out), WordsOf(expected.get())) << kernel << " sqr " << i;
        P521Neg(out, a.data());
        // Both a = 0 and a = p give 0 here, after the reduction that BN_mod_sub makes.
        BN_mod_sub(expected.get(), p.get(), ab.get(), p.get(), ctx.get());
        EXPECT_EQ(Canonical(out), WordsOf(expected.get())) << kernel << " neg " << i;
        // The test for zero has to accept exactly two of the possible operands, 0 and p. The value
        // ab must still be unreduced at this point, or p could not be told from 0.
        EXPECT_EQ(P521IsZero(a.data()) != 0, BN_is_zero(ab.get()) || BN_cmp(ab.get(), p.get()) == 0)
            << kernel << " is zero " << i;
        P521Invert<F>(out, a.data());
        // Reduces the operand only now, after the last check that needs p as it stands. The
        // operand p then takes the branch for zero, where the inversion has to return a form of 0.
        BN_nnmod(ab.get(), ab.get(), p.get(), ctx.get());
        if (BN_is_zero(ab.get()))
        {
            EXPECT_EQ(Canonical(out), Words(9, 0)) << kernel;
        }
        else
        {
            BN_mod_inverse(expected.get(), ab.get(), p.get(), ctx.get());
            EXPECT_EQ(Canonical(out), WordsOf(expected.get())) << kernel << " inverse " << i;
        }
    }
}

// Our curve record and OpenSSL's group for the same curve, owned together; the order that n()
// returns belongs to the group and lives only as long as it does.
struct P521
{
    Curve curve{EccCurveFromName("secp521r1")};
    Group group{GroupOf(NID_secp521r1)};
    const BIGNUM* n() const { return EC_GROUP_get0_order(group.get()); }
};

Bytes RandomPoint(const EC_GROUP* group)
{
    // A scalar from [1, n) keeps the product away from infinity, so callers can rely on 2 x 66
    // bytes.
    Bn k = RandomBelow(EC_GROUP_get0_order(group));
    return Multiply(group, nullptr, k.get(), kBytes);
}

// Scalars for the products: random ones and the edges (0, small values
// around the window size, n and its neighbours, 2^520, 2^521 - 1 and the
// byte form's largest value, long runs of zeros and ones).
std::vector<Bn> EdgeScalars(const BIGNUM* n)
{
    std::vector<Bn> out;
    for (int i = 0; i < 4; ++i)
        out.push_back(RandomBelow(n));
    for (unsigned long small : {0ul, 1ul, 2ul, 15ul, 16ul, 17ul, 31ul, 32ul, 33ul})
    {
        out.push_back(NewBn());
        BN_set_word(out.back().get(), small);
    }
    // The order itself must give infinity, and n + 1 and n + 2 the point and its double. They
    // still fit 521 bits, since n is more than 2 below 2^521.
    for (long delta : {-1l, -2l, -16l, -17l, -32l, 0l, 1l, 2l})
    {
        out.push_back(Bn(BN_dup(n)));
        if (delta < 0)
            BN_sub_word(out.back().get(), static_cast<BN_ULONG>(-delta));
        else
            BN_add_word(out.back().get(), static_cast<BN_ULONG>(delta));
    }
    // For 520 the scalar is the single bit 2^520. For 521 and 528 one bit is set and 1 is
    // subtracted, which leaves that many ones; 2^528 - 1 fills all 66 bytes.
    for (int bits : {520, 521, 528})
    {
        out.push_back(NewBn());
        if (bits == 520)
            BN_set_bit(out.back().get(), 520);
        else
        {
            BN_set_bit(out.back().get(), bits);
            BN_sub_word(out.back().get(), 1);
        }
    }
    out.push_back(BnHex("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
                        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
    out.push_back(
        BnHex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000000000000000000000000000000000000000000000000000"
              "00000000000000000000000000000000000000000000"));
    // The products test writes each scalar into 66 bytes without looking at its length, so an
    // entry that is too long has to show up here.
    for (const Bn& k : out)
        EXPECT_LE(BN_num_bytes(k.get()), static_cast<int>(kBytes));
    return out;
}

} // namespace

TEST(EccP521Field, KernelsMatchOpenSsl)
{
    CheckKernel<P521Portable>("portable");
    // Guarded because the kernel's instructions exist only on some processors.
    if (EccDetectAdx())
        CheckKernel<P521Adx>("adx");
}

// Depends on the other tests having restored the selection, which the destructor of CurvePathScope
// does.
TEST(EccP521Field, TheFastestKernelIsTheDefault)
{
    EXPECT_EQ(EccP521Selected(), EccDetectAdx() ? EccP521Path::kAdx : EccP521Path::kPortable);
}

TEST(EccP521Products, MatchOpenSslOnEveryPath)
{
    P521 c;
    ASSERT_TRUE(c.curve);
    const Bytes qxy = RandomPoint(c.group.get());
    OurPoint q = OurPointOf(qxy, kBytes);
    Point tq = PointFromXY(c.group.get(), qxy.data(), kBytes);
    const std::vector<Bn> scalars = EdgeScalars(c.n());
    for (bool wide : LookupForms())
        for (EccP521Path path : Paths())
        {
            // Both selections last for one pass of the inner loop; their destructors restore the
            // earlier ones before the next pass selects again.
            LookupScope form(wide);
            SCOPED_TRACE(wide ? "32-byte table reads" : "16-byte table reads");
            PathScope scope(path);
            for (size_t i = 0; i < scalars.size(); ++i)
            {
                const BIGNUM* k = scalars[i].get();
                const Bytes kG = Multiply(c.group.get(), nullptr, k, kBytes);
                const Bytes kQ = Multiply(c.group.get(), tq.get(), k, kBytes);
                // The byte form (528 bits); an empty expected value is the point at
                // infinity.
                const Bytes kb = BnToBytes(k, kBytes);
                Bytes ours(2 * kBytes);
                EXPECT_EQ(EccMultiplyPoint(ours.data(), &c.curve->g, kb.data(), c.curve.get()), !kG.empty())
                    << Name(path) << " scalar " << i;
                // For a product at infinity only the return value is checked, since there are no
                // coordinates to expect.
                if (!kG.empty())
                {
                    EXPECT_EQ(ours, kG) << Name(path) << " k G, scalar " << i;
                }
                EXPECT_EQ(EccMultiplyPoint(ours.data(), q.get(), kb.data(), c.curve.get()), !kQ.empty())
                    << Name(path) << " scalar " << i;
                if (!kQ.empty())
                {
                    EXPECT_EQ(ours, kQ) << Name(path) << " k Q, scalar " << i;
                }
                // The word form counts the bits up to and including bit 521.
                Bn cut(BN_dup(k));
                // Keeps bits 0 to 521, so 2^528 - 1 becomes 2^522 - 1. BN_mask_bits reports
                // failure for a number that is already shorter but leaves it unchanged, which is
                // the value wanted.
                BN_mask_bits(cut.get(), 522);
                // These words are made from the full k and not from the cut one: the code being
                // tested has to ignore the bits above 521 by itself.
                const std::vector<BigWord> kw = BnToWords(k, c.curve->words);
                const Bytes expected = Multiply(c.group.get(), tq.get(), cut.get(), kBytes);
                OurPoint out(EccPointNew(kBytes));
                EXPECT_EQ(EccPointMultiply(out.get(), q.get(), kw.data(), c.curve.get()), !expected.empty())
                    << Name(path) << " scalar " << i;
                EXPECT_EQ(XYOf(out.get(), kBytes), expected) << Name(path) << " word form, scalar " << i;
            }
        }
}

TEST(EccP521Products, PointsOffTheCurveKeepTheGenericResult)
{
    // ECDH callers check the peer's point; a product of a point off the
    // curve stays what the generic core gives.
    P521 c;
    Bytes xy = RandomPoint(c.group.get());
    // The last byte of Y. With X unchanged, a step of one in y leaves the curve, unless the two y
    // values of that x are neighbours.
    xy[2 * kBytes - 1] ^= 1;
    OurPoint off = OurPointOf(xy, kBytes);
    const Bytes k = RandomBytes(kBytes);
    Bytes generic(2 * kBytes), ours(2 * kBytes);
    bool genericOk;
    {
        // Takes the reference from the generic core, in a block of its own so that the earlier
        // selection is back before the loop.
        PathScope scope(EccP521Path::kGeneric);
        genericOk = EccMultiplyPoint(generic.data(), off.get(), k.data(), c.curve.get());
    }
    for (EccP521Path path : Paths())
    {
        PathScope scope(path);
        EXPECT_EQ(EccMultiplyPoint(ours.data(), off.get(), k.data(), c.curve.get()), genericOk) << Name(path);
        // Compared for a false return too; both buffers begin as zeros, so the bytes have to agree
        // in that case as well.
        EXPECT_EQ(ours, generic) << Name(path);
    }
}

TEST(EccP521Verify, CombinationMatchesOpenSslWithEqualOppositeAndWideParts)
{
    // With Q = G, u1 = u2 makes the final addition a doubling and u2 = n - u1
    // the point at infinity; a sum whose x lies between n and p needs the
    // comparison with r + n.
    P521 c;
    Ctx ctx(BN_CTX_new());
    const BIGNUM* n = c.n();
    const EC_GROUP* group = c.group.get();
    const Words gx(kP521Gx, kP521Gx + 9), gy(kP521Gy, kP521Gy + 9);
    const Bytes qxy = RandomPoint(group);
    Point tq = PointFromXY(group, qxy.data(), kBytes);
    // R with x = n + j on the curve, and W = R - u G for a random u, so that
    // u G + 1 W = R.
    Point wide(EC_POINT_new(group));
    Bn j = NewBn(), x = NewBn();
    // Not each x has a point: x^3 - 3x + b must be a square modulo p, which holds for about half
    // of the values. The loop therefore tries n + 1, n + 2 and so on until OpenSSL accepts one.
    // The gap between n and p is wide enough for these x to stay below p.
    for (BN_ULONG step = 1;; ++step)
    {
        BN_set_word(j.get(), step);
        BN_add(x.get(), n, j.get());
        if (EC_POINT_set_compressed_coordinates(group, wide.get(), x.get(), 0, ctx.get()) == 1)
            break;
    }
    const Bn u = RandomBelow(n);
    Bn minusU = NewBn();
    // Adding n - u times G is the same as subtracting u G, because n G is the point at infinity.
    BN_sub(minusU.get(), n, u.get());
    Point w(EC_POINT_new(group));
    // Computes (n - u) G + 1 R, so W serves as a public point for which u1 = u and u2 = 1 lead
    // exactly to R.
    EC_POINT_mul(group, w.get(), minusU.get(), wide.get(), BN_value_one(), ctx.get());
    const Bytes wxy = PointXY(group, w.get(), kBytes);
    // Leaves out the generic core, so the list is written by hand and the ADX entry is skipped
    // below where the processor lacks it.
    for (EccP521Path path : {EccP521Path::kPortable, EccP521Path::kAdx})
    {
        if (path == EccP521Path::kAdx && !EccDetectAdx())
            continue;
        PathScope scope(path);
        for (int round = 0; round < 9; ++round)
        {
            Bn u1 = RandomBelow(n), u2 = NewBn();
            // Null stands for G, used in rounds 0 to 5. Rounds 6 and 7 take the random Q, and
            // round 8 replaces it with W.
            const Bytes* point = round < 6 ? nullptr : &qxy;
            if (round % 3 == 0)
                BN_copy(u2.get(), u1.get()); // equal parts
            else if (round % 3 == 1)
                BN_sub(u2.get(), n, u1.get()); // opposite parts
            else
                u2 = RandomBelow(n);
            // Comes after u2 = n - u1 has been formed, so round 7 checks u2 Q with nothing added
            // from G.
            if (round == 7)
                BN_zero(u1.get());
            // Overrides the random scalars of this round with the pair that leads to R.
            if (round == 8)
            {
                BN_copy(u1.get(), u.get());
                BN_one(u2.get());
                point = &wxy;
            }
            // Starts as G and is overwritten when another point is chosen; px and py are then the
            // same point as tp, in our words.
            Words px = gx, py = gy;
            Point tp(nullptr);
            if (point)
            {
                BigFromBytes(px.data(), 9, point->data(), kBytes);
                BigFromBytes(py.data(), 9, point->data() + kBytes, kBytes);
                tp = PointFromXY(group, point->data(), kBytes);
            }
            // x(u1 G + u2 P) mod n by OpenSSL
            Point sum(EC_POINT_new(group));
            EC_POINT_mul(group, sum.get(), u1.get(), point ? tp.get() : EC_GROUP_get0_generator(group),
                         u2.get(), ctx.get());
            const Bytes xy = PointXY(group, sum.get(), kBytes);
            const Words w1 = WordsOf(u1.get()), w2 = WordsOf(u2.get());
            if (xy.empty())
            {
                // Reached in rounds 1 and 4, where the parts cancel. Infinity has no x, so a
                // valid-looking r of 1 has to be refused.
                const Words one = {1, 0, 0, 0, 0, 0, 0, 0, 0};
                EXPECT_FALSE(EccP521VerifyCombination(w1.data(), w2.data(), px.data(), py.data(), one.data()))
                    << Name(path) << " round " << round;
                continue;
            }
            Bn r = BnFromBytes(xy.data(), kBytes);
            if (round == 8)
            {
                // Confirms that round 8 really produces the constructed x = n + j; otherwise the
                // wide case could go untested without notice.
                EXPECT_EQ(BN_cmp(r.get(), x.get()), 0);
            }
            // In round 8 this turns n + j into the small j. The verification can then accept only
            // by comparing x with r + n, since x is not equal to r itself.
            BN_nnmod(r.get(), r.get(), n, ctx.get());
            Words rw = WordsOf(r.get());
            EXPECT_TRUE(EccP521VerifyCombination(w1.data(), w2.data(), px.data(), py.data(), rw.data()))
                << Name(path) << " round " << round;
            // A neighbouring r must fail for the same scalars and point.
            rw[0] ^= 1;
            EXPECT_FALSE(EccP521VerifyCombination(w1.data(), w2.data(), px.data(), py.data(), rw.data()))
                << Name(path) << " round " << round;
        }
    }
}

TEST(EccP521Ecdsa, SignaturesEcdhAndKeysAgreeWithOpenSslOnEveryPath)
{
    P521 c;
    const EC_GROUP* group = c.group.get();
    for (EccP521Path path : Paths())
    {
        PathScope scope(path);
        for (int round = 0; round < 4; ++round)
        {
            Key key = TestKey(NID_secp521r1), peer = TestKey(NID_secp521r1);
            const Bytes d = BnToBytes(EC_KEY_get0_private_key(key.get()), kBytes);
            const Bytes xy = PointXY(group, EC_KEY_get0_public_key(key.get()), kBytes);
            // Round 0 uses an empty hash. The others use 64 bytes, 512 bits, which is shorter than
            // n, so no bits of the hash are cut off.
            const Bytes hash = RandomBytes(round == 0 ? 0 : 64);
            Bytes ours(2 * kBytes);
            ASSERT_TRUE(EcdsaSign(ours.data(), d.data(), nullptr, hash.data(), hash.size(), c.curve.get()));
            Sig sig(ECDSA_SIG_new());
            // The signature object becomes the owner of both numbers, so they are released from
            // their wrappers.
            ECDSA_SIG_set0(sig.get(), BnFromBytes(ours.data(), kBytes).release(),
                           BnFromBytes(ours.data() + kBytes, kBytes).release());
            EXPECT_EQ(ECDSA_do_verify(hash.data(), static_cast<int>(hash.size()), sig.get(), key.get()), 1)
                << Name(path);
            Sig theirs(ECDSA_do_sign(hash.data(), static_cast<int>(hash.size()), key.get()));
            // Padding to 66 bytes puts s at a fixed offset. Leading zeros are common here, because
            // only one bit of the top byte can be set.
            Bytes rs = BnToBytes(ECDSA_SIG_get0_r(theirs.get()), kBytes);
            const Bytes s = BnToBytes(ECDSA_SIG_get0_s(theirs.get()), kBytes);
            rs.insert(rs.end(), s.begin(), s.end());
            EXPECT_TRUE(EcdsaVerify(rs.data(), xy.data(), xy.data() + kBytes, hash.data(), hash.size(),
                                    c.curve.get()))
                << Name(path);
            // Index 70 is byte 4 of s, as r takes bytes 0 to 65; r stays intact.
            rs[70] ^= 0x01;
            EXPECT_FALSE(EcdsaVerify(rs.data(), xy.data(), xy.data() + kBytes, hash.data(), hash.size(),
                                     c.curve.get()))
                << Name(path);

            // ECDH: d x the peer's point against OpenSSL's shared value.
            const Bytes peerXY = PointXY(group, EC_KEY_get0_public_key(peer.get()), kBytes);
            OurPoint q = OurPointOf(peerXY, kBytes);
            Bytes shared(2 * kBytes);
            ASSERT_TRUE(EccMultiplyPoint(shared.data(), q.get(), d.data(), c.curve.get())) << Name(path);
            // Compares the whole point, X and Y, with OpenSSL's product of the same private value
            // and peer point.
            EXPECT_EQ(shared, Multiply(group, EC_KEY_get0_public_key(peer.get()),
                                       EC_KEY_get0_private_key(key.get()), kBytes))
                << Name(path);

            // A new key pair passes OpenSSL's check.
            Bytes nd(kBytes), nx(kBytes), ny(kBytes);
            ASSERT_TRUE(EccGenerateKey(nd.data(), nx.data(), ny.data(), c.curve.get())) << Name(path);
            Key check(EC_KEY_new_by_curve_name(NID_secp521r1));
            Bn bd = BnFromBytes(nd.data(), kBytes), bx = BnFromBytes(nx.data(), kBytes),
               by = BnFromBytes(ny.data(), kBytes);
            // OpenSSL refuses coordinates that are off the curve, so this step already tests the
            // generated point. The private value follows, and the final check ties it to the
            // point.
            ASSERT_EQ(EC_KEY_set_public_key_affine_coordinates(check.get(), bx.get(), by.get()), 1);
            ASSERT_EQ(EC_KEY_set_private_key(check.get(), bd.get()), 1);
            EXPECT_EQ(EC_KEY_check_key(check.get()), 1) << Name(path);
        }
    }
}
