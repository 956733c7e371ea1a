// The named-curve table, curve records, point encodings and checks, and the
// point arithmetic, against OpenSSL's curves and point operations.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "der/crypto/CKeyECC.h"
#include "der/crypto/Ecc.h"
#include "der/crypto/EccMulAdx.h"
#include "der/crypto/EccOracle.h"
#include "foundation/trace/Trace.h"

using namespace ecc_oracle;

namespace
{

// Guards g_trace. Both are file-wide because the callback is a plain function without a context
// argument.
std::mutex g_traceLock;
std::vector<std::string> g_trace;

void RecordTrace(const char* line, int32_t length)
{
    std::lock_guard<std::mutex> hold(g_traceLock);
    // The line is copied by its given length, so it need not end in a zero byte and may go away
    // after the call.
    g_trace.emplace_back(line, static_cast<size_t>(length));
}

// Searches for a substring, so whatever the trace puts before or after the message does not
// matter.
bool Traced(const std::string& text)
{
    std::lock_guard<std::mutex> hold(g_traceLock);
    for (const std::string& line : g_trace)
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

// The curve record of a table name, with OpenSSL's group beside it.
struct Pair
{
    Curve ours;
    Group theirs;
    // Coordinate size in bytes; 0 while ours is null.
    size_t bytes;
};

// A name that is not found leaves ours null, so a caller has to test it before reading the record.
Pair Load(const NamedCurve& c)
{
    Pair pair{Curve(EccCurveFromName(c.name)), GroupOf(c.nid), 0};
    if (pair.ours)
        pair.bytes = pair.ours->bytes;
    return pair;
}

// A test scalar in [1, n).
Bn RandomBelowOrder(const EC_GROUP* group)
{
    return RandomBelow(EC_GROUP_get0_order(group));
}

// A random point of the curve, as X || Y.
Bytes RandomPoint(const EC_GROUP* group, size_t bytes)
{
    // A null point makes Multiply use the generator. With k in [1, n) the product is never
    // infinity, so it always has coordinates to return.
    Bn k = RandomBelowOrder(group);
    return Multiply(group, nullptr, k.get(), bytes);
}

} // namespace

// ---- Table and lookups ------------------------------------------------------------

TEST(EccTable, BitsByNameAnyCaseOrIdentifier)
{
    struct Case
    {
        const char* key;
        bool found;
        uint64_t bits;
    } cases[] = {
        {"SECP256R1", true, 256},   {"secp256r1", true, 256}, {"1.2.840.10045.3.1.7", true, 256},
        {"1.3.132.0.8", true, 160}, {"secp521r1", true, 521}, {"1.3.132.0.34", true, 384},
        {"prime256v1", false, 0},   {"", false, 0},           {"1.2.840.10045.3.1", false, 0},
        {"f17", true, 8},
    };
    for (const Case& c : cases)
    {
        // 12345 is no expected size, so a lookup that returns true without writing bits fails the
        // second check.
        uint64_t bits = 12345;
        EXPECT_EQ(EccCurveBits(c.key, bits), c.found) << c.key;
        if (c.found)
        {
            EXPECT_EQ(bits, c.bits) << c.key;
        }
    }
    uint64_t bits = 0;
    EXPECT_FALSE(EccCurveBits(nullptr, bits));
}

TEST(EccTable, EnumerationGivesTheSixNamedCurvesInOrder)
{
    std::vector<std::string> names;
    std::vector<uint64_t> sizes;
    const char* name = nullptr;
    uint64_t bits = 0;
    // The enumerator keeps its place in index, which the caller starts at 0 and then leaves alone.
    // After the six curves it stands at 6. F17 does not appear here, although a lookup by name
    // finds it.
    size_t index = 0;
    while (EccEnumCurves(name, bits, index))
    {
        names.push_back(name);
        sizes.push_back(bits);
        // Ends the test if the enumeration never returns false; the loop would otherwise not stop.
        ASSERT_LT(names.size(), 10u);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"secp160r1", "secp192r1", "secp224r1", "secp256r1",
                                               "secp384r1", "secp521r1"}));
    EXPECT_EQ(sizes, (std::vector<uint64_t>{160, 192, 224, 256, 384, 521}));
    EXPECT_EQ(index, 6u);
}

TEST(EccTable, ParametersEqualOpenSsl)
{
    for (const NamedCurve& c : NamedCurves())
    {
        Pair pair = Load(c);
        ASSERT_TRUE(pair.ours && pair.theirs) << c.name;
        const EccCurve& curve = *pair.ours;
        Bn p = NewBn(), a = NewBn(), b = NewBn();
        ASSERT_EQ(EC_GROUP_get_curve(pair.theirs.get(), p.get(), a.get(), b.get(), nullptr), 1);
        EXPECT_EQ(curve.bits, static_cast<uint64_t>(EC_GROUP_get_degree(pair.theirs.get()))) << c.name;
        // Rounds up to whole bytes: 521 bits give 528 / 8 = 66.
        EXPECT_EQ(curve.bytes, (curve.bits + 7) / 8);
        // The same as bytes / 8 + 1, so at least one byte above the coordinate stays free: 32
        // bytes take 5 words, not 4, and 66 bytes take 9. Sums such as x + p fit without a carry
        // out.
        EXPECT_EQ(curve.words, (curve.bytes + 8) / 8);
        EXPECT_EQ(BN_cmp(BnFromWords(curve.p, curve.words).get(), p.get()), 0) << c.name;
        EXPECT_EQ(BN_cmp(BnFromWords(curve.a, curve.words).get(), a.get()), 0) << c.name;
        EXPECT_EQ(BN_cmp(BnFromWords(curve.b, curve.words).get(), b.get()), 0) << c.name;
        EXPECT_EQ(BN_cmp(BnFromWords(curve.n, curve.words).get(), EC_GROUP_get0_order(pair.theirs.get())), 0)
            << c.name;
        const Bytes g = PointXY(pair.theirs.get(), EC_GROUP_get0_generator(pair.theirs.get()), curve.bytes);
        EXPECT_EQ(XYOf(&curve.g, curve.bytes), g) << c.name;
        // The identifier text and the DER element name the same curve.
        const Bytes oid = OidElement(c.nid);
        char text[80] = {};
        // The last argument 1 asks for the dotted number even where OpenSSL knows a name for the
        // object.
        OBJ_obj2txt(text, sizeof(text), OBJ_nid2obj(c.nid), 1);
        EXPECT_STREQ(curve.oid, text);
        uint64_t bits = 0;
        EXPECT_TRUE(EccCurveBitsFromOid(oid.data(), oid.size(), bits));
        EXPECT_EQ(bits, curve.bits);
        Curve byOid(EccCurveFromOid(oid.data(), oid.size()));
        ASSERT_TRUE(byOid);
        EXPECT_STREQ(byOid->name, c.name);
    }
}

TEST(EccTable, IdentifierElementsThatNameNoCurve)
{
    // Three kinds of mismatch follow: a valid identifier that is no curve, a curve outside the
    // table, and damaged forms of an identifier that is in the table.
    const Bytes rsa = OidElement(NID_rsaEncryption);
    const Bytes brainpool = OidElement(NID_brainpoolP256r1);
    Bytes p256 = OidElement(NID_X9_62_prime256v1);
    Bytes wrongTag = p256;
    // An OBJECT IDENTIFIER has tag 0x06; 0x04 marks an OCTET STRING.
    wrongTag[0] = 0x04;
    // The length byte now promises one byte more than the element holds.
    Bytes truncated(p256.begin(), p256.end() - 1);
    // The empty vector may pass a null pointer together with size 0.
    for (const Bytes& element : {rsa, brainpool, wrongTag, truncated, Bytes{}})
    {
        uint64_t bits = 0;
        EXPECT_FALSE(EccCurveBitsFromOid(element.data(), element.size(), bits));
        EXPECT_EQ(EccCurveFromOid(element.data(), element.size()), nullptr);
    }
}

TEST(EccTable, CurveNameCopiesOnlyWhatFits)
{
    // Exactly enough for the nine characters of secp521r1 and the terminating zero.
    char name[10];
    uint64_t bits = 0;
    EXPECT_TRUE(EccCurveName("1.3.132.0.35", name, sizeof(name), &bits));
    EXPECT_STREQ(name, "secp521r1");
    EXPECT_EQ(bits, 521u);
    // The fill shows that a refused call has not started to copy. The same call passes null for
    // the size, which a caller may do when it wants only the name.
    memset(name, 'x', sizeof(name));
    EXPECT_FALSE(EccCurveName("SECP521R1", name, 9, nullptr)); // 9 characters need 10 bytes
    EXPECT_EQ(name[0], 'x');
    // An alias that other software uses for secp192r1; the table knows each curve under one name.
    EXPECT_FALSE(EccCurveName("prime192v1", name, sizeof(name), nullptr));
}

TEST(EccTable, TestCurveIsFoundByNameOnly)
{
    Curve f17(EccCurveFromName("F17"));
    ASSERT_TRUE(f17);
    // The record gives 8 bits and one byte, although the modulus 17 itself would fit in five bits.
    EXPECT_EQ(f17->bits, 8u);
    EXPECT_EQ(f17->bytes, 1u);
    EXPECT_STREQ(f17->oid, "");
    EXPECT_EQ(f17->p[0], 17u);
    EXPECT_EQ(f17->a[0], 2u);
    EXPECT_EQ(f17->b[0], 2u);
    EXPECT_EQ(f17->g.x[0], 5u);
    EXPECT_EQ(f17->g.y[0], 1u);
    EXPECT_EQ(f17->n[0], 0x19u);
}

// ---- Points and encodings -----------------------------------------------------------

TEST(EccPoints, EncodingsAcceptedAndRefused)
{
    Curve curve(EccCurveFromName("secp256r1"));
    ASSERT_TRUE(curve);
    const Bytes g = XYOf(&curve->g, 32);
    // Puts the head bytes, such as a tag and length, in front of a body.
    auto with = [&](std::initializer_list<uint8_t> head, const Bytes& body)
    {
        Bytes out(head);
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    // 65 bytes of body: under a length of 0x40 the last one is left over after the OCTET STRING.
    Bytes odd = g;
    odd.push_back(0x55);
    // For 32-byte coordinates X || Y is 64 bytes, 04 X || Y is 65, and an OCTET STRING around the
    // bare pair is 66. The refused rows each break one rule: a length of 0x42, for example,
    // promises 66 bytes where only 64 follow.
    struct Case
    {
        const char* what;
        Bytes encoding;
        bool accepted;
    } cases[] = {
        {"X || Y", g, true},
        {"04 X || Y", with({0x04}, g), true},
        {"OCTET STRING of X || Y", with({0x04, 0x40}, g), true},
        {"65 bytes not starting with 04", with({0x03}, g), false},
        {"OCTET STRING of 04 X || Y (the standard PKCS#11 form)", with({0x04, 0x41, 0x04}, g), true},
        {"OCTET STRING of 65 bytes not starting with 04", with({0x04, 0x41, 0x03}, g), false},
        {"OCTET STRING with long-form length of 64", with({0x04, 0x81, 0x40}, g), true},
        {"OCTET STRING with trailing byte", with({0x04, 0x40}, odd), false},
        {"OCTET STRING whose length runs past the end", with({0x04, 0x42}, g), false},
        {"63 bytes", Bytes(g.begin(), g.end() - 1), false},
        {"compressed point", with({0x02}, Bytes(g.begin(), g.begin() + 32)), false},
        {"empty", Bytes{}, false},
    };
    for (const Case& c : cases)
    {
        // The last argument is the size of one coordinate, not of the pair. Each accepted form
        // must decode to the same point g, whatever its wrapping.
        OurPoint point(EccPointFromEncoding(c.encoding.data(), c.encoding.size(), 32));
        EXPECT_EQ(point != nullptr, c.accepted) << c.what;
        if (point)
        {
            EXPECT_EQ(XYOf(point.get(), 32), g) << c.what;
        }
    }
    // The long-form length is accepted where the contents need it.
    Curve p521(EccCurveFromName("secp521r1"));
    const Bytes g521 = XYOf(&p521->g, 66);
    // The contents are 2 * 66 = 132 = 0x84 bytes. A single length byte reaches only 127, so DER
    // needs 0x81 in front.
    Bytes element = with({0x04, 0x81, 0x84}, g521);
    OurPoint point(EccPointFromEncoding(element.data(), element.size(), 66));
    ASSERT_TRUE(point);
    EXPECT_EQ(XYOf(point.get(), 66), g521);
}

TEST(EccPoints, CheckAcceptsCurvePointsAndTracesOthers)
{
    TraceSetCallback(RecordTrace);
    for (const NamedCurve& c : NamedCurves())
    {
        Pair pair = Load(c);
        ASSERT_TRUE(pair.ours);
        const EccCurve* curve = pair.ours.get();
        const Bytes xy = RandomPoint(pair.theirs.get(), pair.bytes);
        OurPoint good = OurPointOf(xy, pair.bytes);
        EXPECT_TRUE(EccPointCheck(&curve->g, curve)) << c.name;
        EXPECT_TRUE(EccPointCheck(good.get(), curve)) << c.name;
        {
            std::lock_guard<std::mutex> hold(g_traceLock);
            // Emptied just before the bad point is checked, so that a message found afterwards
            // comes from that check and not from an earlier one.
            g_trace.clear();
        }
        OurPoint bad = OurPointOf(xy, pair.bytes);
        // For one x only y and p - y lie on the curve. Changing y by one therefore leaves the
        // curve, except for the one pair of values next to p / 2, which a random point practically
        // never hits.
        bad->y[0] ^= 1;
        EXPECT_FALSE(EccPointCheck(bad.get(), curve)) << c.name;
        EXPECT_TRUE(Traced(std::string("ECC - Specified point not on curve '") + c.name + "'")) << c.name;
        // x + p and y + p satisfy the equation modulo p but are no coordinates.
        OurPoint wide = OurPointOf(xy, pair.bytes);
        // The sum is at most one bit longer than p, and the spare room in the words array holds
        // it. The check has to compare with p, since the equation alone would accept this x.
        BigAdd(wide->x, wide->x, curve->p, curve->words);
        EXPECT_FALSE(EccPointCheck(wide.get(), curve)) << c.name;
        // A point of another size is refused.
        Curve other(EccCurveFromName(c.nid == NID_secp521r1 ? "secp160r1" : "secp521r1"));
        // A valid generator, but of another curve. secp521r1 uses 9 words and the other five use
        // at most 7, so the word counts always differ.
        EXPECT_FALSE(EccPointCheck(&other->g, curve)) << c.name;
    }
    // Detaches the callback, so that later tests do not add to g_trace.
    TraceSetCallback(nullptr);
}

TEST(EccPoints, OnCurveMatchesOpenSsl)
{
    for (const NamedCurve& c : NamedCurves())
    {
        Pair pair = Load(c);
        const EccCurve* curve = pair.ours.get();
        for (int i = 0; i < 4; ++i)
        {
            // Odd rounds keep random bytes, which practically never form a curve point; even
            // rounds replace them with a real point. Both answers of the check are thus compared.
            Bytes xy = RandomBytes(2 * pair.bytes);
            if (i % 2 == 0)
                xy = RandomPoint(pair.theirs.get(), pair.bytes);
            OurPoint point = OurPointOf(xy, pair.bytes);
            Point theirs(EC_POINT_new(pair.theirs.get()));
            Bn x = BnFromBytes(xy.data(), pair.bytes), y = BnFromBytes(xy.data() + pair.bytes, pair.bytes);
            // OpenSSL checks the equation when the coordinates are set.
            const bool expected = EC_POINT_set_affine_coordinates(pair.theirs.get(), theirs.get(), x.get(),
                                                                  y.get(), nullptr) == 1;
            // Takes bare word arrays instead of records, so all of them must have curve->words
            // words.
            EXPECT_EQ(EccPointOnCurve(point->x, point->y, curve->p, curve->a, curve->b, curve->words),
                      expected)
                << c.name;
        }
    }
}

// ---- Arithmetic -----------------------------------------------------------------------

TEST(EccArithmetic, AddAndDoubleMatchOpenSsl)
{
    for (const NamedCurve& c : NamedCurves())
    {
        Pair pair = Load(c);
        const EccCurve* curve = pair.ours.get();
        const EC_GROUP* group = pair.theirs.get();
        for (int i = 0; i < 3; ++i)
        {
            const Bytes pxy = RandomPoint(group, pair.bytes), qxy = RandomPoint(group, pair.bytes);
            OurPoint P = OurPointOf(pxy, pair.bytes), Q = OurPointOf(qxy, pair.bytes);
            Point tp = PointFromXY(group, pxy.data(), pair.bytes),
                  tq = PointFromXY(group, qxy.data(), pair.bytes);
            Point sum(EC_POINT_new(group)), twice(EC_POINT_new(group));
            EC_POINT_add(group, sum.get(), tp.get(), tq.get(), nullptr);
            EC_POINT_dbl(group, twice.get(), tp.get(), nullptr);
            // Reused for the sum, the doubling and the equal-point sum, so each call must
            // overwrite the previous result completely.
            OurPoint out(EccPointNew(pair.bytes));
            ASSERT_TRUE(EccPointAdd(out.get(), P.get(), Q.get(), curve));
            EXPECT_EQ(XYOf(out.get(), pair.bytes), PointXY(group, sum.get(), pair.bytes)) << c.name;
            ASSERT_TRUE(EccPointDouble(out.get(), P.get(), curve));
            EXPECT_EQ(XYOf(out.get(), pair.bytes), PointXY(group, twice.get(), pair.bytes)) << c.name;
            // Equal points are doubled, not cancelled.
            OurPoint same = OurPointOf(pxy, pair.bytes);
            ASSERT_TRUE(EccPointAdd(out.get(), P.get(), same.get(), curve));
            EXPECT_FALSE(out->infinity);
            EXPECT_EQ(XYOf(out.get(), pair.bytes), PointXY(group, twice.get(), pair.bytes)) << c.name;
            // In place.
            ASSERT_TRUE(EccPointAdd(P.get(), P.get(), Q.get(), curve));
            EXPECT_EQ(XYOf(P.get(), pair.bytes), PointXY(group, sum.get(), pair.bytes)) << c.name;
        }
    }
}

TEST(EccArithmetic, OppositePointsAndInfinity)
{
    for (const NamedCurve& c : NamedCurves())
    {
        Pair pair = Load(c);
        const EccCurve* curve = pair.ours.get();
        const size_t n = curve->words;
        const Bytes xy = RandomPoint(pair.theirs.get(), pair.bytes);
        OurPoint P = OurPointOf(xy, pair.bytes), minus = OurPointOf(xy, pair.bytes);
        // The opposite of (x, y) is (x, p - y). These curves have odd prime order and so no point
        // with y = 0, which keeps p - y below p.
        BigSub(minus->y, curve->p, minus->y, n);
        OurPoint out(EccPointNew(pair.bytes));
        // Reaching infinity is a success for the addition; it is reported through the flag, not
        // the return value.
        ASSERT_TRUE(EccPointAdd(out.get(), P.get(), minus.get(), curve)) << c.name;
        EXPECT_TRUE(out->infinity) << c.name;
        Bytes none(2 * pair.bytes);
        // Infinity has no affine coordinates, so there is nothing to write out.
        EXPECT_FALSE(EccPointToBytes(out.get(), pair.bytes, none.data(), none.data() + pair.bytes));
        // P + infinity = P (the sum above as the operand); infinity as the
        // first operand or doubled is refused.
        OurPoint infinity(EccPointNew(pair.bytes));
        // A new point does not count as infinity; the order-two test below uses one as the
        // ordinary point (0, 0). Infinity therefore has to be computed as P + (-P).
        ASSERT_TRUE(EccPointAdd(infinity.get(), P.get(), minus.get(), curve));
        ASSERT_TRUE(EccPointAdd(out.get(), P.get(), infinity.get(), curve));
        EXPECT_FALSE(out->infinity);
        EXPECT_EQ(XYOf(out.get(), pair.bytes), xy) << c.name;
        EXPECT_FALSE(EccPointAdd(out.get(), infinity.get(), P.get(), curve));
        EXPECT_FALSE(EccPointDouble(out.get(), infinity.get(), curve));
        std::vector<BigWord> k(n, 0);
        // Any non-zero scalar would do: the refusal must come from the point, not from a product
        // that happens to be infinity.
        k[0] = 3;
        EXPECT_FALSE(EccPointMultiply(out.get(), infinity.get(), k.data(), curve));
    }
}

TEST(EccArithmetic, DoublingAPointOfOrderTwoGivesInfinity)
{
    // y^2 = x^3 + x over GF(23): (0, 0) has order 2.
    Curve curve(EccCurveNew(1));
    ASSERT_TRUE(curve);
    // One byte makes one word, so setting word 0 sets the whole number.
    curve->p[0] = 23;
    curve->a[0] = 1;
    curve->b[0] = 0;
    // Both start as (0, 0), which satisfies 0 = 0 + 0 and needs no further setup.
    OurPoint P(EccPointNew(1)), out(EccPointNew(1));
    // The slope (3x^2 + a) / 2y has no value at y = 0, as the tangent is vertical. The call must
    // notice this before it inverts 2y, and still returns true.
    ASSERT_TRUE(EccPointDouble(out.get(), P.get(), curve.get()));
    EXPECT_TRUE(out->infinity);
    // P is its own opposite here, so the sum is a doubling and a cancellation at once; both lead
    // to infinity.
    ASSERT_TRUE(EccPointAdd(out.get(), P.get(), P.get(), curve.get()));
    EXPECT_TRUE(out->infinity);
}

TEST(EccArithmetic, ScalarProductsMatchOpenSsl)
{
    for (const NamedCurve& c : NamedCurves())
    {
        Pair pair = Load(c);
        const EccCurve* curve = pair.ours.get();
        const EC_GROUP* group = pair.theirs.get();
        const BIGNUM* order = EC_GROUP_get0_order(group);
        const Bytes qxy = RandomPoint(group, pair.bytes);
        OurPoint Q = OurPointOf(qxy, pair.bytes);
        Point tq = PointFromXY(group, qxy.data(), pair.bytes);
        std::vector<Bn> scalars;
        for (int i = 0; i < 6; ++i)
            scalars.push_back(RandomBelowOrder(group));
        // The smallest scalars, then the values around 16, where a second hexadecimal digit
        // begins: 0xF, 0x10, 0x11.
        for (unsigned long small : {1ul, 2ul, 15ul, 16ul, 17ul})
        {
            scalars.push_back(NewBn());
            BN_set_word(scalars.back().get(), small);
        }
        scalars.push_back(Bn(BN_dup(order)));
        // n - 1 is the largest scalar in range and gives the opposite of the point.
        BN_sub_word(scalars.back().get(), 1);
        for (const Bn& k : scalars)
        {
            // Bytes of the coordinate size; secp160r1's order is one bit longer.
            if (BN_num_bytes(k.get()) > static_cast<int>(pair.bytes))
                continue;
            // Padded to the full coordinate size: even the scalar 1 takes 32 bytes on secp256r1.
            const Bytes kb = BnToBytes(k.get(), pair.bytes);
            Bytes ours(2 * pair.bytes);
            ASSERT_TRUE(EccMultiplyPoint(ours.data(), &curve->g, kb.data(), curve)) << c.name;
            EXPECT_EQ(ours, Multiply(group, nullptr, k.get(), pair.bytes)) << c.name << " k G";
            ASSERT_TRUE(EccScalarMultiply(ours.data(), Q.get(), kb.data(), curve)) << c.name;
            EXPECT_EQ(ours, Multiply(group, tq.get(), k.get(), pair.bytes)) << c.name << " k Q";
            // The word form, which also takes the bit above the bit size.
            std::vector<BigWord> kw = BnToWords(k.get(), curve->words);
            OurPoint out(EccPointNew(pair.bytes));
            ASSERT_TRUE(EccPointMultiply(out.get(), Q.get(), kw.data(), curve)) << c.name;
            EXPECT_EQ(XYOf(out.get(), pair.bytes), Multiply(group, tq.get(), k.get(), pair.bytes)) << c.name;
        }
    }
}

TEST(EccArithmetic, PortableAndAssemblyFieldCodeAgree)
{
    // The 4-word and 6-word curves run on BMI2/ADX assembly where the
    // processor has it; the portable code must give the same products.
    const bool saved = EccAdxEnabled();
    for (const char* name : {"secp224r1", "secp256r1", "secp384r1"})
    {
        // The result is dereferenced directly, so each of the three names has to be in
        // NamedCurves().
        const NamedCurve& c = *std::find_if(NamedCurves().begin(), NamedCurves().end(),
                                            [&](const NamedCurve& n) { return std::string(n.name) == name; });
        Pair pair = Load(c);
        const EC_GROUP* group = pair.theirs.get();
        const Bytes qxy = RandomPoint(group, pair.bytes);
        OurPoint Q = OurPointOf(qxy, pair.bytes);
        Point tq = PointFromXY(group, qxy.data(), pair.bytes);
        for (bool assembly : {false, true})
        {
            // The switch goes on only where the processor has the instructions. Elsewhere the
            // second pass repeats the portable code, and the test still holds.
            EccAdxEnabled() = assembly && EccDetectAdx();
            for (int i = 0; i < 3; ++i)
            {
                Bn k = RandomBelowOrder(group);
                const Bytes kb = BnToBytes(k.get(), pair.bytes);
                Bytes ours(2 * pair.bytes);
                ASSERT_TRUE(EccMultiplyPoint(ours.data(), &pair.ours->g, kb.data(), pair.ours.get()));
                EXPECT_EQ(ours, Multiply(group, nullptr, k.get(), pair.bytes)) << name << " " << assembly;
                ASSERT_TRUE(EccMultiplyPoint(ours.data(), Q.get(), kb.data(), pair.ours.get()));
                EXPECT_EQ(ours, Multiply(group, tq.get(), k.get(), pair.bytes)) << name << " " << assembly;
            }
        }
    }
    // Later tests get back the setting they would have had without this one.
    EccAdxEnabled() = saved;
}

TEST(EccArithmetic, ProductsThatReachInfinity)
{
    for (const NamedCurve& c : NamedCurves())
    {
        Pair pair = Load(c);
        const EccCurve* curve = pair.ours.get();
        const size_t n = curve->words;
        OurPoint out(EccPointNew(pair.bytes));
        std::vector<BigWord> k(n, 0);
        // 0 x G and n x G are the point at infinity.
        EXPECT_FALSE(EccPointMultiply(out.get(), &curve->g, k.data(), curve)) << c.name;
        // Unlike the addition, the multiplication returns false for infinity, yet it still fills
        // in the point: the flag is set and the coordinates are cleared.
        EXPECT_TRUE(out->infinity);
        // XYOf gives an empty result for infinity, so the size passed here does not matter.
        EXPECT_EQ(XYOf(out.get(), 1), Bytes{});
        memcpy(k.data(), curve->n, n * sizeof(BigWord));
        EXPECT_FALSE(EccPointMultiply(out.get(), &curve->g, k.data(), curve)) << c.name;
        EXPECT_TRUE(out->infinity);
        for (size_t i = 0; i < n; ++i)
            EXPECT_EQ(out->x[i] | out->y[i], 0u);
        // (n + 1) x G = G.
        BigWord one[kEccMaxWords] = {1};
        // A scalar above the order is valid input: n G drops out and G remains. The array one has
        // the maximum size, so it serves every word count.
        BigAdd(k.data(), k.data(), one, n);
        ASSERT_TRUE(EccPointMultiply(out.get(), &curve->g, k.data(), curve)) << c.name;
        EXPECT_EQ(XYOf(out.get(), pair.bytes), XYOf(&curve->g, pair.bytes)) << c.name;
        Bytes zero(pair.bytes, 0), xy(2 * pair.bytes);
        // The byte form has no infinity flag to hand back; false is the only sign that xy holds no
        // point.
        EXPECT_FALSE(EccMultiplyPoint(xy.data(), &curve->g, zero.data(), curve));
    }
}

TEST(EccArithmetic, TestCurveMultiplesOfG)
{
    Curve f17(EccCurveFromName("F17"));
    ASSERT_TRUE(f17);
    // Reference multiples on y^2 = x^3 + 2x + 2 over GF(17) by small-number
    // affine arithmetic; k G for k = 1 .. 18, then infinity at 19.
    auto inverse = [](int v)
    {
        v = ((v % 17) + 17) % 17;
        for (int i = 1; i < 17; ++i)
            if (v * i % 17 == 1)
                return i;
        return 0;
    };
    std::vector<std::pair<int, int>> multiples{{5, 1}};
    for (int k = 2; k <= 18; ++k)
    {
        const auto [x1, y1] = multiples.back();
        const int x2 = 5, y2 = 1;
        // Adds G each time, with the tangent when x1 equals 5. For k = 2, lambda is 77 * 9 = 693,
        // or 13 modulo 17, which gives 2G = (6, 3). Equal x means doubling only because the loop
        // stops at 18: 18G is -G = (5, 16), so a further round would take the tangent where the
        // sum is infinity.
        const int lambda = x1 == x2 ? (3 * x1 * x1 + 2) * inverse(2 * y1) : (y2 - y1) * inverse(x2 - x1);
        const int x3 = (((lambda * lambda - x1 - x2) % 17) + 17) % 17;
        const int y3 = (((lambda * (x1 - x3) - y1) % 17) + 17) % 17;
        multiples.push_back({x3, y3});
    }
    OurPoint out(EccPointNew(1));
    for (BigWord k = 2; k <= 19; ++k)
    {
        // The record has one word, so the address of k serves as the whole scalar array.
        const bool ok = EccPointMultiply(out.get(), &f17->g, &k, f17.get());
        if (k < 19)
        {
            ASSERT_TRUE(ok) << k;
            // multiples[0] is 1 G, so k G is found at k - 1.
            EXPECT_EQ(out->x[0], static_cast<BigWord>(multiples[k - 1].first)) << k;
            EXPECT_EQ(out->y[0], static_cast<BigWord>(multiples[k - 1].second)) << k;
        }
        else
        {
            EXPECT_FALSE(ok);
            EXPECT_EQ(out->x[0], 0u);
            EXPECT_EQ(out->y[0], 0u);
        }
    }
}

TEST(EccArithmetic, SignedResidues)
{
    Curve curve(EccCurveFromName("secp256r1"));
    const size_t n = curve->words;
    Bn p = BnFromWords(curve->p, n);
    Ctx ctx(BN_CTX_new());
    for (int i = 0; i < 8; ++i)
    {
        // Random values of up to 4 n words, half of them negative.
        const size_t words = 1 + static_cast<size_t>(i) % (4 * n);
        Bytes raw = RandomBytes(8 * words);
        std::vector<BigWord> value(words);
        // Both numbers are read from the same bytes, so they agree as unsigned values before the
        // sign is applied.
        BigFromBytes(value.data(), words, raw.data(), raw.size());
        Bn v = BnFromBytes(raw.data(), raw.size());
        // The top bit of the highest word is the sign. A single word of all ones is 2^64 - 1
        // unsigned, and subtracting 2^64 gives -1.
        if (value[words - 1] >> 63)
        {
            // Two's complement: v - 2^(64 words)
            Bn power = NewBn();
            BN_lshift(power.get(), BN_value_one(), static_cast<int>(64 * words));
            BN_sub(v.get(), v.get(), power.get());
        }
        Bn expected = NewBn();
        // BN_nnmod always returns a value in 0 .. p - 1; plain BN_mod would keep the minus sign of
        // v.
        BN_nnmod(expected.get(), v.get(), p.get(), ctx.get());
        std::vector<BigWord> out(n);
        EccModSigned(out.data(), value.data(), words, curve->p, n);
        EXPECT_EQ(BN_cmp(BnFromWords(out.data(), n).get(), expected.get()), 0) << i;
    }
    // -5 x 7 and (-5)^-1
    std::vector<BigWord> a(n, ~0ull), b(n, 0), out(n);
    // With the higher words all ones, this makes the five-word two's complement of -5. Zeros there
    // would make it a large positive number instead.
    a[0] = static_cast<BigWord>(-5);
    b[0] = 7;
    EccModMulSigned(out.data(), a.data(), b.data(), curve->p, n);
    Bn expected = NewBn(), five = NewBn();
    BN_set_word(five.get(), 35);
    // -5 x 7 = -35, whose residue is p - 35.
    BN_sub(expected.get(), p.get(), five.get());
    EXPECT_EQ(BN_cmp(BnFromWords(out.data(), n).get(), expected.get()), 0);
    EccModInverseSigned(out.data(), a.data(), curve->p, n);
    BN_set_word(five.get(), 5);
    // From here on five holds p - 5, the residue of -5, because the reference inverse is taken of
    // a non-negative number.
    BN_sub(five.get(), p.get(), five.get());
    BN_mod_inverse(expected.get(), five.get(), p.get(), ctx.get());
    EXPECT_EQ(BN_cmp(BnFromWords(out.data(), n).get(), expected.get()), 0);
}

TEST(EccCurves, IdentifyExplicitParameters)
{
    for (const NamedCurve& c : NamedCurves())
    {
        Group group = GroupOf(c.nid);
        const size_t bytes = static_cast<size_t>((EC_GROUP_get_degree(group.get()) + 7) / 8);
        Curve curve(EccCurveNew(bytes));
        ASSERT_TRUE(curve);
        // A fresh record has no name, so a name found later was set by IdentifyCurve.
        EXPECT_EQ(curve->name, nullptr);
        Bn p = NewBn(), a = NewBn(), b = NewBn();
        EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), nullptr);
        const size_t n = curve->words;
        // BnToWords pads to n words, so the copy also overwrites the spare top word.
        auto set = [&](BigWord* out, const BIGNUM* v)
        {
            std::vector<BigWord> w = BnToWords(v, n);
            memcpy(out, w.data(), n * sizeof(BigWord));
        };
        set(curve->p, p.get());
        set(curve->a, a.get());
        set(curve->b, b.get());
        const Bytes g = PointXY(group.get(), EC_GROUP_get0_generator(group.get()), bytes);
        BigFromBytes(curve->g.x, n, g.data(), bytes);
        BigFromBytes(curve->g.y, n, g.data() + bytes, bytes);
        // Named without the order.
        ASSERT_TRUE(CKeyECC::IdentifyCurve(curve.get())) << c.name;
        // Identification fills in the name, the bit size and the identifier text, which the next
        // checks read from the record.
        EXPECT_STREQ(curve->name, c.name);
        EXPECT_EQ(curve->bits, static_cast<uint64_t>(EC_GROUP_get_degree(group.get())));
        uint64_t bits = 0;
        ASSERT_TRUE(EccCurveBits(curve->oid, bits));
        EXPECT_EQ(bits, curve->bits);
        // Once the order is set too, the explicit record computes like the named one.
        set(curve->n, EC_GROUP_get0_order(group.get()));
        // The scalar product is tried only now because a record without its order is enough to be
        // identified, but not to stand in for the named curve.
        Bn k = RandomBelowOrder(group.get());
        const Bytes kb = BnToBytes(k.get(), bytes);
        Bytes xy(2 * bytes);
        ASSERT_TRUE(EccMultiplyPoint(xy.data(), &curve->g, kb.data(), curve.get()));
        EXPECT_EQ(xy, Multiply(group.get(), nullptr, k.get(), bytes)) << c.name;
        // Another b names no curve.
        curve->b[0] ^= 2;
        // Clears the name from the first call, so that the check below shows the failed call wrote
        // none.
        curve->name = nullptr;
        EXPECT_FALSE(CKeyECC::IdentifyCurve(curve.get())) << c.name;
        EXPECT_EQ(curve->name, nullptr);
    }
}

TEST(EccCurves, RecordsOfEverySize)
{
    // Sizes outside 1 .. kEccMaxBytes give null instead of a record.
    EXPECT_EQ(EccCurveNew(0), nullptr);
    EXPECT_EQ(EccCurveNew(kEccMaxBytes + 1), nullptr);
    EXPECT_EQ(EccPointNew(0), nullptr);
    Curve curve(EccCurveNew(32));
    ASSERT_TRUE(curve);
    // (32 + 8) / 8 = 5, while the 31 bytes below give 39 / 8 = 4: a whole number of words gets an
    // extra one. The generator inside the record must have the same count as the curve.
    EXPECT_EQ(curve->words, 5u);
    EXPECT_EQ(curve->g.words, 5u);
    OurPoint point(EccPointNew(31));
    ASSERT_TRUE(point);
    EXPECT_EQ(point->words, 4u);
    // Freeing null must do nothing, as with free().
    EccCurveFree(nullptr);
    EccPointFree(nullptr);
}
