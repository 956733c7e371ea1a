// The EC key object: loading from PKCS#11 attribute values, the public
// point from a private value, sizing, and the attribute form it writes,
// with OpenSSL making the curve identifiers and the reference points.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "der/crypto/CKeyECC.h"
#include "der/crypto/Ecc.h"
#include "der/crypto/EccOracle.h"
#include "pkcs11/objects/CAttributes.h"
#include "pkcs11/objects/KeyAttributes.h"

using namespace ecc_oracle;

namespace
{

// Joins the parts in the order given, and an empty part adds nothing. The tests use it to build
// encodings byte by byte, so the expected values do not come from the code under test.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// OCTET STRING head for a contents length.
Bytes OctetHead(size_t length)
{
    // DER writes a length below 0x80 in one byte and a larger one as 0x81 plus a length byte. So
    // 97 gives 04 61, while 133, the contents for a 521-bit curve, gives 04 81 85. The cast keeps
    // eight bits, so lengths must stay at 255 or below.
    if (length < 0x80)
        return {0x04, static_cast<uint8_t>(length)};
    return {0x04, 0x81, static_cast<uint8_t>(length)};
}

struct Reference
{
    Bytes oid;
    Bytes d, x, y; // coordinate size each
};

// A key pair of the curve made by OpenSSL.
Reference MakeReference(int nid)
{
    Key key = TestKey(nid);
    const EC_GROUP* group = EC_KEY_get0_group(key.get());
    // Rounds the field size up to whole bytes: 384 bits give 48, and 521 bits give (521 + 7) / 8 =
    // 66.
    const size_t bytes = static_cast<size_t>((EC_GROUP_get_degree(group) + 7) / 8);
    Reference r;
    r.oid = OidElement(nid);
    r.d = BnToBytes(EC_KEY_get0_private_key(key.get()), bytes);
    // X and Y come back joined with no leading 04 byte, so the split falls exactly at the
    // coordinate size.
    const Bytes xy = PointXY(group, EC_KEY_get0_public_key(key.get()), bytes);
    r.x.assign(xy.begin(), xy.begin() + bytes);
    r.y.assign(xy.begin() + bytes, xy.end());
    return r;
}

Bytes KeyBytes(const uint8_t* p, uint64_t n)
{
    // A null pointer becomes an empty value, so a key with no buffer fails the comparison instead
    // of being read through null.
    return p ? Bytes(p, p + n) : Bytes{};
}

// An absent attribute reads as empty, just like one with no contents. Tests that need to prove
// absence ask Has instead.
Bytes AttributeValue(const CAttributes& set, CK_ATTRIBUTE_TYPE type)
{
    const uint8_t* v = static_cast<const uint8_t*>(set.GetValue(type));
    return v ? Bytes(v, v + set.GetLength(type)) : Bytes{};
}

} // namespace

TEST(CKeyECC, LoadTakesCurvePointAndPrivateValue)
{
    const Reference ref = MakeReference(NID_X9_62_prime256v1);
    // This is the bare form, X || Y with no 04 byte inside: 32 + 32 = 64 bytes of contents.
    const Bytes point = Cat({OctetHead(64), ref.x, ref.y});
    CKeyECC key;
    ASSERT_TRUE(
        key.Load(ref.oid.data(), ref.oid.size(), point.data(), point.size(), ref.d.data(), ref.d.size()));
    EXPECT_STREQ(key.curveName, "secp256r1");
    EXPECT_STREQ(key.curveOid, "1.2.840.10045.3.1.7");
    EXPECT_EQ(key.bits, 256u);
    EXPECT_EQ(key.bytes, 32u);
    EXPECT_EQ(KeyBytes(key.x, key.bytes), ref.x);
    EXPECT_EQ(KeyBytes(key.y, key.bytes), ref.y);
    EXPECT_EQ(KeyBytes(key.d, key.bytes), ref.d);
    EXPECT_EQ(key.hasPrivate, 1);

    // Without a private value; shorter halves are right-aligned.
    const Bytes shortPoint =
        Cat({OctetHead(62), Bytes(ref.x.begin() + 1, ref.x.end()), Bytes(ref.y.begin() + 1, ref.y.end())});
    // The contents are 62 bytes, so each half is 31 and gets one zero byte in front. The key
    // object is reused on purpose: the private value from the load above must not survive this
    // one.
    ASSERT_TRUE(key.Load(ref.oid.data(), ref.oid.size(), shortPoint.data(), shortPoint.size(), nullptr, 0));
    EXPECT_EQ(key.hasPrivate, 0);
    EXPECT_EQ(KeyBytes(key.x, key.bytes), Cat({Bytes{0}, Bytes(ref.x.begin() + 1, ref.x.end())}));
    EXPECT_EQ(KeyBytes(key.y, key.bytes), Cat({Bytes{0}, Bytes(ref.y.begin() + 1, ref.y.end())}));
    // Without a private value, d still has a full-size buffer, filled with zeros.
    EXPECT_EQ(KeyBytes(key.d, key.bytes), Bytes(32, 0));

    // A private value with a leading zero byte (an integer's sign byte).
    const Bytes signedD = Cat({Bytes{0}, ref.d});
    // 33 bytes are accepted for a 32-byte curve because the extra leading byte is zero. The next
    // test shows that a nonzero extra byte is refused.
    ASSERT_TRUE(
        key.Load(ref.oid.data(), ref.oid.size(), point.data(), point.size(), signedD.data(), signedD.size()));
    EXPECT_EQ(KeyBytes(key.d, key.bytes), ref.d);

    // The standard PKCS#11 form that applications give: 04 || X || Y inside.
    const Bytes standard = Cat({OctetHead(65), Bytes{0x04}, ref.x, ref.y});
    ASSERT_TRUE(key.Load(ref.oid.data(), ref.oid.size(), standard.data(), standard.size(), nullptr, 0));
    EXPECT_EQ(KeyBytes(key.x, key.bytes), ref.x);
    EXPECT_EQ(KeyBytes(key.y, key.bytes), ref.y);
}

TEST(CKeyECC, LoadRefusesMalformedValues)
{
    // Coordinates are 48 bytes on this curve, so valid contents are 96 bytes, or 97 with the 04
    // byte.
    const Reference ref = MakeReference(NID_secp384r1);
    const Bytes point = Cat({OctetHead(96), ref.x, ref.y});
    // The length is right for the form with a lead byte, so only the 02 in place of 04 can cause
    // the refusal.
    const Bytes notUncompressed = Cat({OctetHead(97), Bytes{0x02}, ref.x, ref.y});
    // 47 + 48 = 95 bytes, which cannot be split into two equal halves.
    const Bytes odd = Cat({OctetHead(95), Bytes(ref.x.begin() + 1, ref.x.end()), ref.y});
    // Each half is 49 bytes with a zero in front. Unlike the private value, a coordinate may not
    // carry an extra zero byte.
    const Bytes tooLong = Cat({OctetHead(98), Bytes{0}, ref.x, Bytes{0}, ref.y});
    Bytes wrongTag = point;
    wrongTag[0] = 0x03;
    // The head still announces 96 bytes while only 95 follow.
    const Bytes truncated(point.begin(), point.end() - 1);
    const Bytes rsa = OidElement(NID_rsaEncryption);
    const Bytes longD = Cat({Bytes{1}, ref.d});
    struct Case
    {
        const char* what;
        Bytes oid, point, d;
    } cases[] = {
        {"97 bytes without the uncompressed-point byte", ref.oid, notUncompressed, {}},
        {"odd contents", ref.oid, odd, {}},
        {"contents longer than two coordinates", ref.oid, tooLong, {}},
        {"not an OCTET STRING", ref.oid, wrongTag, {}},
        {"contents past the end", ref.oid, truncated, {}},
        {"two bytes", ref.oid, Bytes{0x04, 0x00}, {}},
        {"unknown curve", rsa, point, {}},
        {"no curve", Bytes{}, point, {}},
        {"private value longer than the coordinates", ref.oid, point, longD},
    };
    for (const Case& c : cases)
    {
        // A fresh key for each case lets the checks below show that a refused load leaves no
        // buffer and no size behind.
        CKeyECC key;
        EXPECT_FALSE(key.Load(c.oid.data(), c.oid.size(), c.point.data(), c.point.size(),
                              c.d.empty() ? nullptr : c.d.data(), c.d.size()))
            << c.what;
        EXPECT_EQ(key.x, nullptr) << c.what;
        EXPECT_EQ(key.bits, 0u) << c.what;
    }
}

TEST(CKeyECC, LoadPrivateComputesThePublicPoint)
{
    for (const NamedCurve& c : NamedCurves())
    {
        const Reference ref = MakeReference(c.nid);
        CKeyECC key;
        // The private value is passed as length, then data, the reverse of the order Load takes.
        ASSERT_TRUE(key.LoadPrivate(ref.oid.data(), ref.oid.size(), ref.d.size(), ref.d.data())) << c.name;
        EXPECT_STREQ(key.curveName, c.name);
        EXPECT_EQ(KeyBytes(key.x, key.bytes), ref.x) << c.name;
        EXPECT_EQ(KeyBytes(key.y, key.bytes), ref.y) << c.name;
        EXPECT_EQ(KeyBytes(key.d, key.bytes), ref.d) << c.name;
        EXPECT_EQ(key.hasPrivate, 1);
    }
}

TEST(CKeyECC, LoadPrivatePadsShortValuesAndRefusesLongOnes)
{
    Group group = GroupOf(NID_X9_62_prime256v1);
    const Bytes oid = OidElement(NID_X9_62_prime256v1);
    Bytes d = RandomBytes(31);
    // Setting the top bit keeps the value at exactly 31 significant bytes. It is therefore nonzero
    // and below the 256-bit group order, so it is a valid private value that needs one byte of
    // padding.
    d[0] |= 0x80;
    Bn bd = BnFromBytes(d.data(), d.size());
    const Bytes expected = Multiply(group.get(), nullptr, bd.get(), 32);
    CKeyECC key;
    ASSERT_TRUE(key.LoadPrivate(oid.data(), oid.size(), d.size(), d.data()));
    EXPECT_EQ(KeyBytes(key.d, 32), Cat({Bytes{0}, d}));
    EXPECT_EQ(Cat({KeyBytes(key.x, 32), KeyBytes(key.y, 32)}), expected);
    const Bytes longD = RandomBytes(33);
    EXPECT_FALSE(key.LoadPrivate(oid.data(), oid.size(), longD.size(), longD.data()));
    // Zero times the base point is the point at infinity, which has no X and Y to store.
    const Bytes zero(32, 0);
    EXPECT_FALSE(key.LoadPrivate(oid.data(), oid.size(), zero.size(), zero.data()));
    const Bytes rsa = OidElement(NID_rsaEncryption);
    EXPECT_FALSE(key.LoadPrivate(rsa.data(), rsa.size(), d.size(), d.data()));
}

TEST(CKeyECC, SetKeyAndCreateSizeTheKey)
{
    const Reference ref = MakeReference(NID_secp521r1);
    CKeyECC key;
    // No curve identifier is given here: the coordinate size alone selects the curve, so 66 gives
    // secp521r1. A size of 40 matches no curve and is refused below.
    ASSERT_TRUE(key.SetKey(66, ref.x.data(), ref.y.data(), nullptr));
    EXPECT_STREQ(key.curveName, "secp521r1");
    EXPECT_STREQ(key.curveOid, "1.3.132.0.35");
    EXPECT_EQ(key.bits, 521u);
    EXPECT_EQ(KeyBytes(key.x, 66), ref.x);
    EXPECT_EQ(key.hasPrivate, 0);
    EXPECT_FALSE(key.SetKey(40, ref.x.data(), ref.y.data(), nullptr));

    // Create takes bits, not bytes, and only sizes the key. The curve name and coordinates set
    // above must be gone, leaving zeroed 66-byte buffers.
    ASSERT_TRUE(key.Create(521, true));
    EXPECT_EQ(key.bytes, 66u);
    EXPECT_EQ(key.curveName[0], 0);
    EXPECT_EQ(KeyBytes(key.x, 66), Bytes(66, 0));
    EXPECT_EQ(KeyBytes(key.d, 66), Bytes(66, 0));
    key.Clear();
    EXPECT_EQ(key.x, nullptr);
    EXPECT_EQ(key.bytes, 0u);
}

// CKA_EC_POINT is written in the PKCS#11 form, OCTET STRING { 04 || X || Y },
// the uncompressed X9.62 point wrapped as PKCS#11 defines the attribute.
TEST(CKeyECC, ToAttributesWritesTheStandardPointForm)
{
    const Reference ref = MakeReference(NID_secp384r1);
    CKeyECC key;
    ASSERT_TRUE(key.SetKey(48, ref.x.data(), ref.y.data(), ref.d.data()));
    CAttributes withPrivate, publicOnly;
    ASSERT_EQ(withPrivate.Reset(4), CKR_OK);
    ASSERT_EQ(publicOnly.Reset(4), CKR_OK);
    // The second argument decides whether CKA_VALUE is written. The key holds d in both calls, so
    // its absence from the public set comes from the flag alone.
    ASSERT_TRUE(EcKeyToAttributes(key, 1, withPrivate));
    ASSERT_TRUE(EcKeyToAttributes(key, 0, publicOnly));
    const Bytes point = AttributeValue(withPrivate, CKA_EC_POINT);
    // Two head bytes, the 04 byte and two 48-byte coordinates: 2 + 1 + 96 = 99. The inner length
    // 0x61 is 97.
    ASSERT_EQ(point.size(), 99u);
    EXPECT_EQ(point, Cat({Bytes{0x04, 0x61, 0x04}, ref.x, ref.y}));
    EXPECT_EQ(AttributeValue(withPrivate, CKA_VALUE), ref.d);
    EXPECT_EQ(AttributeValue(publicOnly, CKA_EC_POINT), point);
    EXPECT_FALSE(publicOnly.Has(CKA_VALUE));
    // The written form reads back as the same point and key.
    OurPoint back(EccPointFromEncoding(point.data(), point.size(), 48));
    ASSERT_TRUE(back);
    EXPECT_EQ(XYOf(back.get(), 48), Cat({ref.x, ref.y}));
    CKeyECC again;
    ASSERT_TRUE(
        again.Load(ref.oid.data(), ref.oid.size(), point.data(), point.size(), ref.d.data(), ref.d.size()));
    EXPECT_EQ(KeyBytes(again.x, 48), ref.x);
    EXPECT_EQ(KeyBytes(again.y, 48), ref.y);
    // A key without a size writes nothing.
    CKeyECC empty;
    CAttributes none;
    ASSERT_EQ(none.Reset(2), CKR_OK);
    EXPECT_FALSE(EcKeyToAttributes(empty, 1, none));
    // Count stays at zero after Reset(2), so it reports attributes actually written.
    EXPECT_EQ(none.Count(), 0u);
}

TEST(CKeyECC, AddEcPointFromValueAndParameters)
{
    for (const NamedCurve& c : NamedCurves())
    {
        const Reference ref = MakeReference(c.nid);
        CAttributes set;
        ASSERT_EQ(set.Reset(4), CKR_OK);
        ASSERT_EQ(set.SetValue(CKA_EC_PARAMS, ref.oid.data(), ref.oid.size()), CKR_OK);
        ASSERT_EQ(set.SetValue(CKA_VALUE, ref.d.data(), ref.d.size()), CKR_OK);
        // Both inputs come from the set itself: the curve from CKA_EC_PARAMS and the private value
        // from CKA_VALUE.
        ASSERT_TRUE(set.AddEcPoint()) << c.name;
        // The extra one in the length is the 04 byte. With 32-byte coordinates the contents are 65
        // bytes and the head is 04 41.
        EXPECT_EQ(AttributeValue(set, CKA_EC_POINT),
                  Cat({OctetHead(2 * ref.x.size() + 1), Bytes{0x04}, ref.x, ref.y}))
            << c.name;
        EXPECT_EQ(AttributeValue(set, CKA_VALUE), ref.d);
    }
    const Reference ref = MakeReference(NID_X9_62_prime256v1);
    // The first two sets each lack one input. The third has both, but its identifier is well
    // formed and names RSA instead of a curve.
    CAttributes noParams, noValue, badParams;
    for (CAttributes* s : {&noParams, &noValue, &badParams})
        ASSERT_EQ(s->Reset(4), CKR_OK);
    noParams.SetValue(CKA_VALUE, ref.d.data(), ref.d.size());
    noValue.SetValue(CKA_EC_PARAMS, ref.oid.data(), ref.oid.size());
    const Bytes rsa = OidElement(NID_rsaEncryption);
    badParams.SetValue(CKA_EC_PARAMS, rsa.data(), rsa.size());
    badParams.SetValue(CKA_VALUE, ref.d.data(), ref.d.size());
    for (CAttributes* s : {&noParams, &noValue, &badParams})
    {
        EXPECT_FALSE(s->AddEcPoint());
        // A failed call must not leave a point attribute behind, not even an empty one, which is
        // why this asks Has.
        EXPECT_FALSE(s->Has(CKA_EC_POINT));
    }
}
