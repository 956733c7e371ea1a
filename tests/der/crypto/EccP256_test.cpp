// The dedicated P-256 path against OpenSSL: the field kernels over random
// and edge operands, the scalar products over random and edge scalars,
// verification's double-base product with its doubling and opposite cases,
// ECDSA with fixed nonces (RFC 6979 vectors), ECDH and key generation; each
// on every path in turn (the generic core, the portable kernel, the BMI2/ADX
// kernel where the processor has it).

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "der/crypto/Ecc.h"
#include "der/crypto/EccMulAdx.h"
#include "der/crypto/EccOracle.h"
// After the oracle, which lets the older key functions in.
#include <openssl/ecdh.h>

#include "der/crypto/EccP256.h"
#include "der/crypto/EccP256Field.h"

using namespace ecc_oracle;

namespace
{

using PathScope = CurvePathScope<EccP256Path, EccP256Selected>;

// The list starts with the generic core and the portable kernel and gains the ADX kernel only
// where EccDetectAdx reports it, so a loop over it does not select instructions the processor
// lacks.
std::vector<EccP256Path> Paths()
{
    return CurvePaths<EccP256Path>();
}

std::string Name(EccP256Path path)
{
    return EccP256PathName(path);
}

using Words = std::vector<uint64_t>;

// Reads exactly four words, least significant first, and does not reduce the value: {1, 0, 0, 0}
// gives 1 and {0, 0, 0, 1} gives 2^192.
Bn BnOf(const uint64_t* words)
{
    return BnFromWords(words, 4);
}

// The value has to fit 256 bits. Shorter ones are padded with zero words, so two results can be
// compared word for word without regard to their length.
Words WordsOf(const BIGNUM* b)
{
    std::vector<BigWord> w = BnToWords(b, 4);
    return Words(w.begin(), w.end());
}

Bn BnHex(const char* hex)
{
    // BN_hex2bn allocates the number itself when the pointer it is given is null; the Bn returned
    // below then owns it.
    BIGNUM* b = nullptr;
    BN_hex2bn(&b, hex);
    return Bn(b);
}

// Goes through a number and back so that the result has exactly `length` bytes, with zeros in
// front if the value is shorter.
Bytes BytesHex(const char* hex, size_t length)
{
    Bn b = BnHex(hex);
    return BnToBytes(b.get(), length);
}

// Field operands: the edge values and random values below p.
std::vector<Words> FieldOperands()
{
    const Words p(kP256P, kP256P + 4);
    Words pMinus1 = p, pMinus2 = p;
    // The lowest word of p is all ones, so taking 1 or 2 from it borrows nothing from the higher
    // words.
    pMinus1[0] -= 1;
    pMinus2[0] -= 2;
    // These eleven entries must stay in front of the random ones: CheckKernel takes index 11 as
    // the start of the random values. An edge value added here without raising that number would
    // no longer meet all the other operands.
    std::vector<Words> out = {
        {0, 0, 0, 0},
        {1, 0, 0, 0},
        {2, 0, 0, 0},
        pMinus1,
        pMinus2,
        Words(kP256One, kP256One + 4),
        {0, 0, 0, 0x8000000000000000},
        {~0ull, ~0ull, ~0ull, 0x7FFFFFFFFFFFFFFF},          // a long run of ones
        {0, 0, 0, 0xFFFFFFFF00000000},                      // p's top word without its low bit
        {~0ull, 0x00000000FFFFFFFF, 0, 0xFFFFFFFEFFFFFFFF}, // just below p - 2^192
        {0xFFFFFFFF00000000, 0xFFFFFFFFFFFFFFFF, 0, 0},     // 2^128 - 2^32
    };
    Ctx ctx(BN_CTX_new());
    Bn pb = BnOf(kP256P);
    // RandomBelow leaves out 0, so zero is covered by the edge list. The temporary number lives
    // until the end of the statement, long enough for WordsOf to copy it. The list ends up with
    // 211 operands.
    for (int i = 0; i < 200; ++i)
        out.push_back(WordsOf(RandomBelow(pb.get()).get()));
    return out;
}

// The kernel's products, sums, differences, negatives, halves and inverses
// against BN_mod_* on p: the product is a b R^-1, the inverse of a
// Montgomery form a R is a^-1 R.
template <class F> void CheckKernel(const char* kernel)
{
    Ctx ctx(BN_CTX_new());
    // R is 2^256, set as a single bit, and rInverse is its inverse modulo p. Montgomery
    // multiplication leaves this factor in its result, so the expected products need it as well.
    Bn p = BnOf(kP256P), rInverse = NewBn(), r = NewBn();
    BN_set_bit(r.get(), 256);
    BN_mod_inverse(rInverse.get(), r.get(), p.get(), ctx.get());
    const std::vector<Words> operands = FieldOperands();
    for (size_t i = 0; i < operands.size(); ++i)
    {
        // Every edge value against every edge value, the random ones in pairs.
        for (size_t j = 0; j < operands.size(); ++j)
        {
            // Rows and columns below 11 run in full; a random operand otherwise meets only its
            // successor. That gives 11 x 211 + 200 x 11 + 199 = 4720 pairs instead of 211 x 211 =
            // 44521. For i = 11 the columns are 0 to 10 and 12.
            if (i >= 11 && j >= 11 && j != i + 1)
                continue;
            const Words& a = operands[i];
            const Words& b = operands[j];
            Bn ab = BnOf(a.data()), bb = BnOf(b.data()), expected = NewBn();
            uint64_t out[4];
            // The operands go in as plain integers, not as Montgomery forms. For 1 and 2 the
            // kernel must therefore return 2 R^-1 mod p, not 2, and the two BN_mod_mul calls build
            // that same value.
            F::Mul(out, a.data(), b.data());
            BN_mod_mul(expected.get(), ab.get(), bb.get(), p.get(), ctx.get());
            BN_mod_mul(expected.get(), expected.get(), rInverse.get(), p.get(), ctx.get());
            // The words are compared as they come out, with no reduction first, so the field code
            // has to return the one representative below p; p in place of 0 would fail. A mismatch
            // ends CheckKernel at once.
            ASSERT_EQ(Words(out, out + 4), WordsOf(expected.get())) << kernel << " mul " << i << " " << j;
            // Sums, differences, negatives and halves do not depend on F. The edges matter here:
            // (p - 1) + (p - 1) is wider than 256 bits, so the carry out of the fourth word must
            // be counted to reach p - 2.
            P256Add(out, a.data(), b.data());
            BN_mod_add(expected.get(), ab.get(), bb.get(), p.get(), ctx.get());
            ASSERT_EQ(Words(out, out + 4), WordsOf(expected.get())) << kernel << " add " << i << " " << j;
            // A smaller first operand makes the subtraction borrow: 0 - (p - 1) has to come back
            // as 1.
            P256Sub(out, a.data(), b.data());
            BN_mod_sub(expected.get(), ab.get(), bb.get(), p.get(), ctx.get());
            ASSERT_EQ(Words(out, out + 4), WordsOf(expected.get())) << kernel << " sub " << i << " " << j;
        }
        const Words& a = operands[i];
        Bn ab = BnOf(a.data()), expected = NewBn();
        uint64_t out[4], square[4];
        // The square is held against the kernel's own product of a with itself, which carries the
        // same R^-1 factor; Mul has been compared with OpenSSL in the loop above.
        F::Sqr(square, a.data());
        F::Mul(out, a.data(), a.data());
        EXPECT_EQ(Words(square, square + 4), Words(out, out + 4)) << kernel << " sqr " << i;
        P256Neg(out, a.data());
        // For a = 0 this is p - 0 reduced to 0, so the negative of zero has to be 0 and not p.
        BN_mod_sub(expected.get(), p.get(), ab.get(), p.get(), ctx.get());
        EXPECT_EQ(Words(out, out + 4), WordsOf(expected.get())) << kernel << " neg " << i;
        // Halving means multiplying by the inverse of 2 modulo p. An even value is just shifted,
        // while an odd one needs p added first: the half of 1 is (p + 1) / 2.
        P256Half(out, a.data());
        Bn two = NewBn(), half = NewBn();
        BN_set_word(two.get(), 2);
        BN_mod_inverse(half.get(), two.get(), p.get(), ctx.get());
        BN_mod_mul(expected.get(), ab.get(), half.get(), p.get(), ctx.get());
        EXPECT_EQ(Words(out, out + 4), WordsOf(expected.get())) << kernel << " half " << i;
        // Round trip through the Montgomery form, and the inverse.
        uint64_t mont[4], back[4];
        P256ToMont<F>(mont, a.data());
        P256FromMont<F>(back, mont);
        EXPECT_EQ(Words(back, back + 4), a) << kernel << " round trip " << i;
        // Takes a Montgomery form and returns one, so the result goes through P256FromMont before
        // it is compared with the plain inverse.
        P256Invert<F>(out, mont);
        P256FromMont<F>(back, out);
        // Zero has no inverse and BN_mod_inverse would fail on it. The inversion is expected to
        // return 0 for it, so this case is compared with a constant.
        if (BN_is_zero(ab.get()))
        {
            EXPECT_EQ(Words(back, back + 4), Words(4, 0)) << kernel;
        }
        else
        {
            BN_mod_inverse(expected.get(), ab.get(), p.get(), ctx.get());
            EXPECT_EQ(Words(back, back + 4), WordsOf(expected.get())) << kernel << " inverse " << i;
        }
    }
}

// A random point of P-256 as X || Y.
Bytes RandomPoint(const EC_GROUP* group)
{
    // The scalar lies in [1, n) and G has order n, so the product is not the point at infinity and
    // the result has its full 64 bytes.
    Bn k = RandomBelow(EC_GROUP_get0_order(group));
    return Multiply(group, nullptr, k.get(), 32);
}

// Scalars for the products: random ones and the edges (0, small values
// around the window sizes, n and its neighbours, long runs of zeros and
// ones, values of 2^256 and more).
std::vector<Bn> EdgeScalars(const BIGNUM* n)
{
    std::vector<Bn> out;
    for (int i = 0; i < 6; ++i)
        out.push_back(RandomBelow(n));
    for (unsigned long small :
         {0ul, 1ul, 2ul, 3ul, 15ul, 16ul, 17ul, 31ul, 32ul, 33ul, 63ul, 64ul, 65ul, 127ul, 128ul})
    {
        out.push_back(NewBn());
        BN_set_word(out.back().get(), small);
    }
    // A delta of 0 gives n itself, whose product is the point at infinity. With 1 and 2 the scalar
    // passes n without being reduced, so n + 1 has to give the point itself and n + 2 its double.
    for (long delta : {-1l, -2l, -16l, -17l, -32l, -33l, -64l, -65l, 0l, 1l, 2l})
    {
        out.push_back(Bn(BN_dup(n)));
        // The word functions of BIGNUM take an unsigned amount, so the sign picks the function and
        // the magnitude is passed: -17 becomes a subtraction of 17.
        if (delta < 0)
            BN_sub_word(out.back().get(), static_cast<BN_ULONG>(-delta));
        else
            BN_add_word(out.back().get(), static_cast<BN_ULONG>(delta));
    }
    for (const char* hex :
         {"8000000000000000000000000000000000000000000000000000000000000000",
          "8000000000000000000000000000000000000000000000000000000000000001",
          "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
          "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
          "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000000000000000000000000000",
          "00000000000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
          "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
          "5555555555555555555555555555555555555555555555555555555555555555",
          "7FFFFFFF80000000FFFFFFFFFFFFFFFFDE737D56D38BCF4279DCE5617E3192A8"}) // (n - 1) / 2
        out.push_back(BnHex(hex));
    return out;
}

// One curve held twice, as our record and as OpenSSL's group, so that a test can hand the same
// inputs to both sides. Both are released when the test's object goes out of scope.
struct P256
{
    Curve curve{EccCurveFromName("secp256r1")};
    Group group{GroupOf(NID_X9_62_prime256v1)};
    // The number belongs to the group, so the pointer is valid only as long as this object;
    // callers do not free it.
    const BIGNUM* n() const { return EC_GROUP_get0_order(group.get()); }
};

} // namespace

TEST(EccP256Field, KernelsMatchOpenSsl)
{
    CheckKernel<P256Portable>("portable");
    // The ADX kernel uses instructions that an older processor would refuse, so it is run only
    // after detection.
    if (EccDetectAdx())
        CheckKernel<P256Adx>("adx");
}

// Reads the selection with no scope in force. It holds in whatever order the tests run because
// CurvePathScope puts back the path it found.
TEST(EccP256Field, TheFastestKernelIsTheDefault)
{
    EXPECT_EQ(EccP256Selected(), EccDetectAdx() ? EccP256Path::kAdx : EccP256Path::kPortable);
}

TEST(EccP256Products, MatchOpenSslOnEveryPath)
{
    P256 c;
    // Stops here if the curve could not be created, since the products below read the curve's
    // generator through this pointer.
    ASSERT_TRUE(c.curve);
    const Bytes qxy = RandomPoint(c.group.get());
    OurPoint q = OurPointOf(qxy, 32);
    Point tq = PointFromXY(c.group.get(), qxy.data(), 32);
    // Built once, before the loops, so that each path and each form of table read gets the same
    // point and the same scalars.
    const std::vector<Bn> scalars = EdgeScalars(c.n());
    for (bool wide : LookupForms())
        for (EccP256Path path : Paths())
        {
            LookupScope form(wide);
            SCOPED_TRACE(wide ? "32-byte table reads" : "16-byte table reads");
            PathScope scope(path);
            for (size_t i = 0; i < scalars.size(); ++i)
            {
                const BIGNUM* k = scalars[i].get();
                const Bytes kG = Multiply(c.group.get(), nullptr, k, 32);
                const Bytes kQ = Multiply(c.group.get(), tq.get(), k, 32);
                Bytes ours(64);
                // The byte form has room for 32 bytes, so a wider scalar could not be written into
                // it.
                if (BN_num_bytes(k) <= 32)
                {
                    // The byte forms: an empty expected value is the point at infinity.
                    const Bytes kb = BnToBytes(k, 32);
                    EXPECT_EQ(EccMultiplyPoint(ours.data(), &c.curve->g, kb.data(), c.curve.get()),
                              !kG.empty())
                        << Name(path) << " scalar " << i;
                    // At infinity there are no coordinates to compare; the false return checked
                    // above is the whole result.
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
                }
                // The word form takes 257 bits: n + 1, n + 2 and 2^256 + k too.
                for (bool high : {false, true})
                {
                    // This `wide` is the scalar, not the table-read flag of the outer loop.
                    // Setting bit 256 adds 2^256 to a scalar below it: k = 0 becomes 2^256, whose
                    // product is not the point at infinity although that of k is.
                    Bn wide(BN_dup(k));
                    if (high)
                        BN_set_bit(wide.get(), 256);
                    // A scalar with bit 256 set needs a fifth 64-bit word, so the length comes
                    // from the curve record and not from the four words of a field element.
                    const std::vector<BigWord> kw = BnToWords(wide.get(), c.curve->words);
                    const Bytes expected = Multiply(c.group.get(), tq.get(), wide.get(), 32);
                    OurPoint out(EccPointNew(32));
                    EXPECT_EQ(EccPointMultiply(out.get(), q.get(), kw.data(), c.curve.get()),
                              !expected.empty())
                        << Name(path) << " scalar " << i << " high " << high;
                    // XYOf and Multiply both return an empty vector at infinity, so this one
                    // comparison covers finite results and infinity alike.
                    EXPECT_EQ(XYOf(out.get(), 32), expected)
                        << Name(path) << " scalar " << i << " high " << high;
                    const Bytes expectedG = Multiply(c.group.get(), nullptr, wide.get(), 32);
                    EXPECT_EQ(EccPointMultiply(out.get(), &c.curve->g, kw.data(), c.curve.get()),
                              !expectedG.empty())
                        << Name(path) << " scalar " << i << " high " << high;
                    EXPECT_EQ(XYOf(out.get(), 32), expectedG)
                        << Name(path) << " scalar " << i << " high " << high;
                }
            }
        }
}

TEST(EccP256Products, PointsOffTheCurveKeepTheGenericResult)
{
    // ECDH callers check the peer's point; a product of a point off the
    // curve stays what the generic core gives.
    P256 c;
    Bytes xy = RandomPoint(c.group.get());
    // Flips the lowest bit of the big-endian Y and keeps X, which changes y by one. A given x has
    // only the two values y and p - y on the curve, so bar the case where those are neighbours the
    // point is now off it.
    xy[63] ^= 1;
    OurPoint off = OurPointOf(xy, 32);
    const Bytes k = RandomBytes(32);
    Bytes generic(64), ours(64);
    bool genericOk, oursOk;
    {
        // The reference result comes from the generic core. The inner block ends this selection
        // before the loop below makes its own. OpenSSL cannot serve as the oracle here because it
        // refuses to set coordinates that are off the curve.
        PathScope scope(EccP256Path::kGeneric);
        genericOk = EccMultiplyPoint(generic.data(), off.get(), k.data(), c.curve.get());
    }
    for (EccP256Path path : Paths())
    {
        PathScope scope(path);
        oursOk = EccMultiplyPoint(ours.data(), off.get(), k.data(), c.curve.get());
        EXPECT_EQ(oursOk, genericOk) << Name(path);
        // The buffers are compared whatever the return value was; both start as zeros, so even a
        // refused product has to leave the same bytes.
        EXPECT_EQ(ours, generic) << Name(path);
    }
}

TEST(EccP256Verify, CombinationMatchesOpenSslWithEqualAndOppositeParts)
{
    // With Q = G, u1 = u2 makes the final addition a doubling and
    // u2 = n - u1 makes it the point at infinity.
    P256 c;
    Ctx ctx(BN_CTX_new());
    const BIGNUM* n = c.n();
    const Bytes qxy = RandomPoint(c.group.get());
    const std::vector<uint64_t> gx(kP256Gx, kP256Gx + 4), gy(kP256Gy, kP256Gy + 4);
    Bytes qb(qxy.begin(), qxy.end());
    std::vector<BigWord> qx(4), qy(4);
    BigFromBytes(qx.data(), 4, qb.data(), 32);
    BigFromBytes(qy.data(), 4, qb.data() + 32, 32);
    Point tq = PointFromXY(c.group.get(), qxy.data(), 32);
    // The paths are written out because the generic core is left out here, so the processor check
    // that CurvePaths makes has to be repeated.
    for (EccP256Path path : {EccP256Path::kPortable, EccP256Path::kAdx})
    {
        if (path == EccP256Path::kAdx && !EccDetectAdx())
            continue;
        PathScope scope(path);
        for (int round = 0; round < 8; ++round)
        {
            Bn u1 = RandomBelow(n), u2 = NewBn();
            // Rounds 0 to 5 use G as the second point and rounds 6 and 7 the random Q. With G,
            // rounds 0 and 3 have equal parts, 1 and 4 opposite ones, and 2 and 5 independent
            // ones.
            const bool useG = round < 6;
            if (round % 3 == 0)
                BN_copy(u2.get(), u1.get()); // equal parts
            else if (round % 3 == 1)
                BN_sub(u2.get(), n, u1.get()); // opposite parts
            else
                u2 = RandomBelow(n);
            // Round 7 has already set u2 to n - u1, so clearing u1 now leaves u2 Q alone. Cleared
            // earlier, u1 would have made u2 equal to n.
            if (round == 7)
                BN_zero(u1.get());
            // x(u1 G + u2 Q) mod n by OpenSSL
            Point sum(EC_POINT_new(c.group.get()));
            // EC_POINT_mul adds u1 times its built-in generator to u2 times the point given, so G
            // can be passed as an ordinary second point.
            EC_POINT_mul(c.group.get(), sum.get(), u1.get(),
                         useG ? EC_GROUP_get0_generator(c.group.get()) : tq.get(), u2.get(), ctx.get());
            const Bytes xy = PointXY(c.group.get(), sum.get(), 32);
            const Words w1 = WordsOf(u1.get()), w2 = WordsOf(u2.get());
            const uint64_t* px = useG ? gx.data() : qx.data();
            const uint64_t* py = useG ? gy.data() : qy.data();
            if (xy.empty())
            {
                const Words one = {1, 0, 0, 0};
                // Rounds 1 and 4 end here. The point at infinity has no x to match, so the check
                // has to fail; r = 1 stands for a value that is in range.
                EXPECT_FALSE(EccP256VerifyCombination(w1.data(), w2.data(), px, py, one.data()))
                    << Name(path) << " round " << round;
                continue;
            }
            Bn r = BnFromBytes(xy.data(), 32);
            // The x coordinate is below p but may reach n or more, while r in ECDSA is x mod n.
            BN_nnmod(r.get(), r.get(), n, ctx.get());
            Words rw = WordsOf(r.get());
            EXPECT_TRUE(EccP256VerifyCombination(w1.data(), w2.data(), px, py, rw.data()))
                << Name(path) << " round " << round;
            // An r that is off by one has to be refused, which shows that the acceptance above
            // depends on r.
            rw[0] ^= 1;
            EXPECT_FALSE(EccP256VerifyCombination(w1.data(), w2.data(), px, py, rw.data()))
                << Name(path) << " round " << round;
        }
    }
}

TEST(EccP256Ecdsa, FixedNoncesGiveTheRfc6979Values)
{
    // RFC 6979 A.2.5: P-256 with SHA-256 over "sample" and "test".
    P256 c;
    const Bytes d = BytesHex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721", 32);
    const Bytes ux = BytesHex("60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6", 32);
    const Bytes uy = BytesHex("7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299", 32);
    struct Vector
    {
        const char* message;
        const char* k;
        const char* r;
        const char* s;
    };
    const Vector vectors[] = {
        {"sample", "A6E3C57DD01ABE90086538398355DD4C3B17AA873382B0F24D6129493D8AAD60",
         "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
         "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
        {"test", "D16B6AE827F17175E040871A1C7EC3500192C4C92677336EC2537ACAEE0008E0",
         "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
         "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
    };
    for (EccP256Path path : Paths())
    {
        PathScope scope(path);
        Bytes xy(64);
        // The product d G has to equal the published public key first; the signature checks below
        // use that key.
        ASSERT_TRUE(EccMultiplyPoint(xy.data(), &c.curve->g, d.data(), c.curve.get()));
        EXPECT_EQ(Bytes(xy.begin(), xy.begin() + 32), ux) << Name(path);
        EXPECT_EQ(Bytes(xy.begin() + 32, xy.end()), uy) << Name(path);
        for (const Vector& v : vectors)
        {
            unsigned char hash[32];
            unsigned int length = 0;
            // EcdsaSign and EcdsaVerify take the digest and not the message, so OpenSSL hashes it
            // here.
            EVP_Digest(v.message, strlen(v.message), hash, &length, EVP_sha256(), nullptr);
            const Bytes k = BytesHex(v.k, 32);
            Bytes expected = BytesHex(v.r, 32);
            const Bytes s = BytesHex(v.s, 32);
            expected.insert(expected.end(), s.begin(), s.end());
            Bytes signature(64);
            // With the nonce given, the signature is fixed and can be compared byte for byte. The
            // s expected for "sample" begins with F7 and so lies above n / 2: a signer that
            // replaced s by n - s to keep it small would fail.
            ASSERT_TRUE(EcdsaSign(signature.data(), d.data(), k.data(), hash, 32, c.curve.get()))
                << Name(path);
            EXPECT_EQ(signature, expected) << Name(path) << " " << v.message;
            EXPECT_TRUE(EcdsaVerify(signature.data(), ux.data(), uy.data(), hash, 32, c.curve.get()))
                << Name(path);
            // Changes s in its last byte; r stays correct. The buffer is made anew for each
            // vector, so the change does not carry over.
            signature[63] ^= 0x10;
            EXPECT_FALSE(EcdsaVerify(signature.data(), ux.data(), uy.data(), hash, 32, c.curve.get()))
                << Name(path);
        }
    }
}

TEST(EccP256Ecdsa, SignaturesCrossVerifyWithOpenSslOnEveryPath)
{
    P256 c;
    for (EccP256Path path : Paths())
    {
        PathScope scope(path);
        for (int round = 0; round < 8; ++round)
        {
            Key key = TestKey(NID_X9_62_prime256v1);
            const Bytes d = BnToBytes(EC_KEY_get0_private_key(key.get()), 32);
            const Bytes xy = PointXY(c.group.get(), EC_KEY_get0_public_key(key.get()), 32);
            // Round 0 signs an empty hash, where data() may be null and the length is 0. Both
            // libraries have to agree on its value for the cross checks to pass.
            const Bytes hash = RandomBytes(round == 0 ? 0 : 32);
            Bytes ours(64);
            // Without a given nonce there is no expected signature to compare with, so OpenSSL
            // judges it by verifying.
            ASSERT_TRUE(EcdsaSign(ours.data(), d.data(), nullptr, hash.data(), hash.size(), c.curve.get()));
            Sig sig(ECDSA_SIG_new());
            // ECDSA_SIG_set0 takes ownership of both numbers, hence release(); keeping them in
            // their Bn as well would free them twice.
            ECDSA_SIG_set0(sig.get(), BnFromBytes(ours.data(), 32).release(),
                           BnFromBytes(ours.data() + 32, 32).release());
            EXPECT_EQ(ECDSA_do_verify(hash.data(), static_cast<int>(hash.size()), sig.get(), key.get()), 1)
                << Name(path);
            Sig theirs(ECDSA_do_sign(hash.data(), static_cast<int>(hash.size()), key.get()));
            // The numbers still belong to the signature and are only copied. Padding to 32 bytes
            // keeps s at offset 32 even when r has leading zero bytes.
            Bytes rs = BnToBytes(ECDSA_SIG_get0_r(theirs.get()), 32);
            const Bytes s = BnToBytes(ECDSA_SIG_get0_s(theirs.get()), 32);
            rs.insert(rs.end(), s.begin(), s.end());
            EXPECT_TRUE(
                EcdsaVerify(rs.data(), xy.data(), xy.data() + 32, hash.data(), hash.size(), c.curve.get()))
                << Name(path);
            // Byte 5 lies in the first half, so this round damages r and leaves s alone.
            rs[5] ^= 0x01;
            EXPECT_FALSE(
                EcdsaVerify(rs.data(), xy.data(), xy.data() + 32, hash.data(), hash.size(), c.curve.get()))
                << Name(path);
        }
    }
}

TEST(EccP256Ecdh, SharedValuesEqualOpenSslsAndKeysPassItsCheck)
{
    P256 c;
    for (EccP256Path path : Paths())
    {
        PathScope scope(path);
        for (int round = 0; round < 4; ++round)
        {
            Key mine = TestKey(NID_X9_62_prime256v1), peer = TestKey(NID_X9_62_prime256v1);
            const Bytes d = BnToBytes(EC_KEY_get0_private_key(mine.get()), 32);
            const Bytes peerXY = PointXY(c.group.get(), EC_KEY_get0_public_key(peer.get()), 32);
            OurPoint q = OurPointOf(peerXY, 32);
            Bytes ours(64);
            ASSERT_TRUE(EccMultiplyPoint(ours.data(), q.get(), d.data(), c.curve.get())) << Name(path);
            Bytes theirs(32);
            // Without a derivation function ECDH_compute_key returns the bare x coordinate, 32
            // bytes. That is why only the first half of our product is compared with it.
            ASSERT_EQ(ECDH_compute_key(theirs.data(), theirs.size(), EC_KEY_get0_public_key(peer.get()),
                                       mine.get(), nullptr),
                      32);
            EXPECT_EQ(Bytes(ours.begin(), ours.begin() + 32), theirs) << Name(path);
            // A generated key pair is one that OpenSSL accepts.
            Bytes gd(32), gx(32), gy(32);
            ASSERT_TRUE(EccGenerateKey(gd.data(), gx.data(), gy.data(), c.curve.get())) << Name(path);
            Key check(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
            Bn bd = BnFromBytes(gd.data(), 32);
            Bytes gxy = gx;
            gxy.insert(gxy.end(), gy.begin(), gy.end());
            Point pub = PointFromXY(c.group.get(), gxy.data(), 32);
            // PointFromXY returns null when OpenSSL refuses the coordinates, so this also checks
            // that the generated point is on the curve.
            ASSERT_TRUE(pub) << Name(path);
            EC_KEY_set_private_key(check.get(), bd.get());
            EC_KEY_set_public_key(check.get(), pub.get());
            // Besides the public point, this checks that the private value times G gives that
            // point, so the two halves of the pair have to belong together.
            EXPECT_EQ(EC_KEY_check_key(check.get()), 1) << Name(path);
        }
    }
}
