// ECDSA and key generation on every named curve against OpenSSL: signatures
// cross-verify in both directions, fixed nonces give the textbook values,
// generated keys pass OpenSSL's key check, and the hashing forms pick the
// digest by coordinate size.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "der/crypto/Ecc.h"
#include "der/crypto/EccOracle.h"

using namespace ecc_oracle;

namespace
{

// A key pair made by OpenSSL, in both forms.
struct KeyPair
{
    Key key;
    // Each value is written at the full coordinate width, because the ECDSA functions take bare
    // pointers and get no length for them.
    Bytes d, x, y;
};

// PointXY returns x followed by y, so the split falls at `bytes`: for 32-byte coordinates, bytes 0
// to 31 are x and 32 to 63 are y. The same scalar and point stay in `key` for the OpenSSL side.
KeyPair MakeKey(int nid, size_t bytes)
{
    KeyPair k{TestKey(nid), {}, {}, {}};
    k.d = BnToBytes(EC_KEY_get0_private_key(k.key.get()), bytes);
    const Bytes xy = PointXY(EC_KEY_get0_group(k.key.get()), EC_KEY_get0_public_key(k.key.get()), bytes);
    k.x.assign(xy.begin(), xy.begin() + bytes);
    k.y.assign(xy.begin() + bytes, xy.end());
    return k;
}

// Expects r and s at equal width, r first, so the middle of the buffer is the border: 132 bytes on
// secp521r1 give 66 and 66.
Sig ToSig(const Bytes& rs)
{
    const size_t half = rs.size() / 2;
    Sig sig(ECDSA_SIG_new());
    // ECDSA_SIG_set0 takes ownership of both numbers, hence release(); keeping them in their own
    // holders as well would free them twice.
    ECDSA_SIG_set0(sig.get(), BnFromBytes(rs.data(), half).release(),
                   BnFromBytes(rs.data() + half, half).release());
    return sig;
}

// Inverse of ToSig. Both numbers are written at the fixed width `bytes`, so a short r still leaves
// s starting at offset `bytes`. The get0 pointers stay owned by `sig`.
Bytes FromSig(const ECDSA_SIG* sig, size_t bytes)
{
    Bytes r = BnToBytes(ECDSA_SIG_get0_r(sig), bytes);
    const Bytes s = BnToBytes(ECDSA_SIG_get0_s(sig), bytes);
    r.insert(r.end(), s.begin(), s.end());
    return r;
}

// ECDSA_do_verify returns 1 for a valid signature, 0 for an invalid one and -1 on an error;
// comparing with 1 makes an error count as a refusal.
bool TheyVerify(const Bytes& signature, const Bytes& hash, EC_KEY* key)
{
    Sig sig = ToSig(signature);
    return ECDSA_do_verify(hash.data(), static_cast<int>(hash.size()), sig.get(), key) == 1;
}

// The longest SHA-2 or SHA-1 digest that fits the coordinate size.
const char* FittingDigest(size_t bytes)
{
    // The tests run from the largest size down, so the first match is the longest fit: 66-byte
    // coordinates take the 64-byte SHA512, 28-byte ones SHA224.
    if (bytes >= 64)
        return "SHA512";
    if (bytes >= 48)
        return "SHA384";
    if (bytes >= 32)
        return "SHA256";
    if (bytes >= 28)
        return "SHA224";
    // Sizes of 20 to 27 bytes end here, since a SHA-1 digest has 20 bytes; 24-byte coordinates are
    // one such case.
    return "SHA1";
}

Bytes Digest(const char* name, const Bytes& data)
{
    // 64 bytes hold a SHA-512 digest, the longest one named in these tests. EVP_Digest sets `n` to
    // the real length, which becomes the length of the result.
    unsigned char md[64];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_get_digestbyname(name), nullptr);
    return Bytes(md, md + n);
}

struct Fixture
{
    NamedCurve named;
    Curve curve;
    size_t bytes;
};

std::vector<Fixture> AllCurves()
{
    std::vector<Fixture> out;
    for (const NamedCurve& c : NamedCurves())
    {
        Curve curve(EccCurveFromName(c.name));
        // Read before the curve is moved on the next line, after which `curve` is empty. A failed
        // lookup gives 0 instead of a null dereference, so that a test can report the curve by
        // name.
        const size_t bytes = curve ? curve->bytes : 0;
        out.push_back({c, std::move(curve), bytes});
    }
    return out;
}

} // namespace

TEST(Ecdsa, OurSignaturesVerifyInOpenSsl)
{
    for (const Fixture& f : AllCurves())
    {
        ASSERT_TRUE(f.curve) << f.named.name;
        KeyPair k = MakeKey(f.named.nid, f.bytes);
        // Three lengths: the longest accepted, that of a real digest, and a single byte. On
        // secp521r1 they are 66, 64 and 1; on a 32-byte curve the first two coincide. The digest
        // here is computed only for its size.
        for (size_t hashLength : {f.bytes, Digest(FittingDigest(f.bytes), Bytes{1}).size(), size_t{1}})
        {
            const Bytes hash = RandomBytes(hashLength);
            Bytes signature(2 * f.bytes);
            // A null nonce pointer makes EcdsaSign choose the nonce itself, so the signature
            // cannot be predicted and is judged by verification alone.
            ASSERT_TRUE(
                EcdsaSign(signature.data(), k.d.data(), nullptr, hash.data(), hash.size(), f.curve.get()))
                << f.named.name;
            EXPECT_TRUE(TheyVerify(signature, hash, k.key.get())) << f.named.name << " hash " << hashLength;
            EXPECT_TRUE(EcdsaVerify(signature.data(), k.x.data(), k.y.data(), hash.data(), hash.size(),
                                    f.curve.get()));
        }
    }
}

TEST(Ecdsa, OpenSslSignaturesVerifyHereAndChangesAreRefused)
{
    for (const Fixture& f : AllCurves())
    {
        KeyPair k = MakeKey(f.named.nid, f.bytes);
        const Bytes hash = RandomBytes(Digest(FittingDigest(f.bytes), Bytes{2}).size());
        Sig sig(ECDSA_do_sign(hash.data(), static_cast<int>(hash.size()), k.key.get()));
        const Bytes signature = FromSig(sig.get(), f.bytes);
        const EccCurve* curve = f.curve.get();
        EXPECT_TRUE(EcdsaVerify(signature.data(), k.x.data(), k.y.data(), hash.data(), hash.size(), curve))
            << f.named.name;
        Bytes otherHash = hash;
        // The top bit of the first byte always counts, because cutting a long hash drops bits from
        // its end.
        otherHash[0] ^= 0x80;
        EXPECT_FALSE(
            EcdsaVerify(signature.data(), k.x.data(), k.y.data(), otherHash.data(), hash.size(), curve));
        // The last bytes of r and of s, at 31 and 63 for 32-byte coordinates. Flipping the lowest
        // bit moves the number by one, which all but surely leaves it in range, so the refusal has
        // to come from the signature equation.
        for (size_t at : {f.bytes - 1, 2 * f.bytes - 1})
        {
            Bytes changed = signature;
            changed[at] ^= 1;
            EXPECT_FALSE(EcdsaVerify(changed.data(), k.x.data(), k.y.data(), hash.data(), hash.size(), curve))
                << f.named.name << " byte " << at;
        }
        // A valid key on the same curve, so the point itself gives no ground for refusal; only the
        // mismatch with the signature does.
        KeyPair other = MakeKey(f.named.nid, f.bytes);
        EXPECT_FALSE(
            EcdsaVerify(signature.data(), other.x.data(), other.y.data(), hash.data(), hash.size(), curve));
    }
}

TEST(Ecdsa, FixedNonceGivesTheDefiningValues)
{
    Ctx ctx(BN_CTX_new());
    for (const Fixture& f : AllCurves())
    {
        Group group = GroupOf(f.named.nid);
        const BIGNUM* n = EC_GROUP_get0_order(group.get());
        KeyPair key = MakeKey(f.named.nid, f.bytes);
        Bn k = RandomBelow(n);
        // On secp160r1 n has 161 bits, so a nonce may need 21 bytes where the coordinate size
        // allows 20; such a nonce is drawn again.
        while (BN_num_bytes(k.get()) > static_cast<int>(f.bytes))
            k = RandomBelow(n);
        const Bytes kb = BnToBytes(k.get(), f.bytes);
        const Bytes hash = RandomBytes(Digest(FittingDigest(f.bytes), Bytes{3}).size());
        // r = x(k G) mod n, s = k^-1 (e + d r) mod n
        const Bytes kg = Multiply(group.get(), nullptr, k.get(), f.bytes);
        // `kg` holds x and then y, and only its first half is read. The whole hash becomes e
        // without a shift, which is right only while it has no more bits than n: on secp521r1 the
        // digest has 512 bits against 521.
        Bn r = BnFromBytes(kg.data(), f.bytes), s = NewBn(), e = BnFromBytes(hash.data(), hash.size());
        // x is reduced modulo the field prime, not modulo n, so it can still be n or more.
        BN_nnmod(r.get(), r.get(), n, ctx.get());
        Bn d = BnFromBytes(key.d.data(), f.bytes), kInverse = NewBn();
        // Built in the order d r, plus e, times k^-1. With n = 19, d = 3, r = 5, e = 6 and k = 2:
        // 15 + 6 = 21 gives 2, the inverse of 2 is 10, and s = 20 mod 19 = 1.
        BN_mod_mul(s.get(), d.get(), r.get(), n, ctx.get());
        BN_mod_add(s.get(), s.get(), e.get(), n, ctx.get());
        BN_mod_inverse(kInverse.get(), k.get(), n, ctx.get());
        BN_mod_mul(s.get(), s.get(), kInverse.get(), n, ctx.get());
        if (BN_num_bytes(s.get()) > static_cast<int>(f.bytes))
            continue; // secp160r1: an s above 2^160 cannot be written (chance 2^-80)
        Bytes expected = BnToBytes(r.get(), f.bytes);
        const Bytes sb = BnToBytes(s.get(), f.bytes);
        expected.insert(expected.end(), sb.begin(), sb.end());
        Bytes signature(2 * f.bytes);
        ASSERT_TRUE(
            EcdsaSign(signature.data(), key.d.data(), kb.data(), hash.data(), hash.size(), f.curve.get()));
        // Stricter than verification: (r, n - s) would verify as well, so only comparing bytes
        // shows that s is the defining value and not its negative.
        EXPECT_EQ(signature, expected) << f.named.name;
        // A nonce of zero or of n and more never signs.
        Bytes zero(f.bytes, 0);
        EXPECT_FALSE(
            EcdsaSign(signature.data(), key.d.data(), zero.data(), hash.data(), hash.size(), f.curve.get()));
        // Where n needs one byte more than a coordinate, as on secp160r1, a nonce equal to n
        // cannot be written at all, so the case is left out.
        if (BN_num_bytes(n) <= static_cast<int>(f.bytes))
        {
            const Bytes nb = BnToBytes(n, f.bytes);
            EXPECT_FALSE(EcdsaSign(signature.data(), key.d.data(), nb.data(), hash.data(), hash.size(),
                                   f.curve.get()));
        }
    }
}

TEST(Ecdsa, RandomNoncesDiffer)
{
    Curve curve(EccCurveFromName("secp256r1"));
    KeyPair k = MakeKey(NID_X9_62_prime256v1, 32);
    const Bytes hash = RandomBytes(32);
    Bytes a(64), b(64);
    ASSERT_TRUE(EcdsaSign(a.data(), k.d.data(), nullptr, hash.data(), 32, curve.get()));
    ASSERT_TRUE(EcdsaSign(b.data(), k.d.data(), nullptr, hash.data(), 32, curve.get()));
    // Only r is compared. It depends on the nonce and the curve alone, so with the same key and
    // hash a different r proves a different nonce.
    EXPECT_NE(Bytes(a.begin(), a.begin() + 32), Bytes(b.begin(), b.begin() + 32));
    EXPECT_TRUE(TheyVerify(a, hash, k.key.get()));
    EXPECT_TRUE(TheyVerify(b, hash, k.key.get()));
}

TEST(Ecdsa, OutOfRangeValuesAreRefused)
{
    for (const Fixture& f : AllCurves())
    {
        const EccCurve* curve = f.curve.get();
        KeyPair k = MakeKey(f.named.nid, f.bytes);
        const Bytes hash = RandomBytes(f.bytes);
        Bytes good(2 * f.bytes);
        // Starting from a valid signature lets each case below spoil one value while the rest
        // stays good, so the refusal can be put down to that value.
        ASSERT_TRUE(EcdsaSign(good.data(), k.d.data(), nullptr, hash.data(), hash.size(), curve));
        Group group = GroupOf(f.named.nid);
        const BIGNUM* n = EC_GROUP_get0_order(group.get());
        const Bytes r(good.begin(), good.begin() + f.bytes), s(good.begin() + f.bytes, good.end());
        const Bytes zero(f.bytes, 0);
        // Each entry starts with only its r half; the next two lines append the s half, zero for
        // the first and the good s for the second.
        std::vector<std::pair<std::string, Bytes>> cases = {{"s = 0", r}, {"r = 0", zero}};
        cases[0].second.insert(cases[0].second.end(), zero.begin(), zero.end());
        cases[1].second.insert(cases[1].second.end(), s.begin(), s.end());
        if (BN_num_bytes(n) <= static_cast<int>(f.bytes))
        {
            // `sn` starts as the good r and gets n appended as its s, while `rn` starts as n and
            // gets the good s.
            Bytes rn = BnToBytes(n, f.bytes), sn = r;
            rn.insert(rn.end(), s.begin(), s.end());
            const Bytes nb = BnToBytes(n, f.bytes);
            sn.insert(sn.end(), nb.begin(), nb.end());
            cases.push_back({"r = n", rn});
            cases.push_back({"s = n", sn});
        }
        for (const auto& [what, signature] : cases)
            EXPECT_FALSE(
                EcdsaVerify(signature.data(), k.x.data(), k.y.data(), hash.data(), hash.size(), curve))
                << f.named.name << " " << what;
        // A public point off the curve, or with x + p for x.
        Bytes offY = k.y;
        // For a given x only y and p - y lie on the curve, so a y moved by one is off it, except
        // with negligible chance.
        offY.back() ^= 1;
        EXPECT_FALSE(EcdsaVerify(good.data(), k.x.data(), offY.data(), hash.data(), hash.size(), curve));
        // A hash longer than the coordinates.
        const Bytes longHash = RandomBytes(f.bytes + 1);
        // One byte past the limit: a hash of exactly f.bytes was accepted by the signing call
        // above.
        EXPECT_FALSE(
            EcdsaVerify(good.data(), k.x.data(), k.y.data(), longHash.data(), longHash.size(), curve));
        // `good` serves as the output buffer here, so it must not be relied on as a valid
        // signature after this call.
        EXPECT_FALSE(EcdsaSign(good.data(), k.d.data(), nullptr, longHash.data(), longHash.size(), curve));
    }
}

TEST(Ecdsa, HashesLongerThanTheOrderAreCutAsOpenSslDoes)
{
    // A 66-byte value on secp521r1 has 528 bits: only the leftmost 521 count.
    Curve curve(EccCurveFromName("secp521r1"));
    KeyPair k = MakeKey(NID_secp521r1, 66);
    Bytes hash = RandomBytes(66);
    // 528 - 521 = 7, so the low seven bits of the last byte are dropped and its top bit is kept.
    // Setting bit 0 makes sure that something other than zero is dropped.
    hash[65] |= 1; // bits that are dropped
    Bytes signature(132);
    ASSERT_TRUE(EcdsaSign(signature.data(), k.d.data(), nullptr, hash.data(), hash.size(), curve.get()));
    EXPECT_TRUE(TheyVerify(signature, hash, k.key.get()));
    Sig theirs(ECDSA_do_sign(hash.data(), static_cast<int>(hash.size()), k.key.get()));
    const Bytes theirBytes = FromSig(theirs.get(), 66);
    EXPECT_TRUE(
        EcdsaVerify(theirBytes.data(), k.x.data(), k.y.data(), hash.data(), hash.size(), curve.get()));
    // The last 7 bits do not take part.
    hash[65] ^= 0x7F;
    EXPECT_TRUE(
        EcdsaVerify(theirBytes.data(), k.x.data(), k.y.data(), hash.data(), hash.size(), curve.get()));
}

TEST(EccKeys, GeneratedKeysPassOpenSslsCheck)
{
    for (const Fixture& f : AllCurves())
    {
        Group group = GroupOf(f.named.nid);
        for (int i = 0; i < 2; ++i)
        {
            Bytes d(f.bytes), x(f.bytes), y(f.bytes);
            ASSERT_TRUE(EccGenerateKey(d.data(), x.data(), y.data(), f.curve.get())) << f.named.name;
            Key key(EC_KEY_new_by_curve_name(f.named.nid));
            Bn bd = BnFromBytes(d.data(), d.size()), bx = BnFromBytes(x.data(), x.size()),
               by = BnFromBytes(y.data(), y.size());
            // OpenSSL refuses coordinates that are out of range or off the curve already here,
            // hence the ASSERT: the later checks need a key with its public point set.
            ASSERT_EQ(EC_KEY_set_public_key_affine_coordinates(key.get(), bx.get(), by.get()), 1)
                << f.named.name;
            // Has to come before EC_KEY_check_key, which compares d G with the public point only
            // if the key holds a private value.
            ASSERT_EQ(EC_KEY_set_private_key(key.get(), bd.get()), 1);
            // On the curve, of order n, and the public point is d G.
            EXPECT_EQ(EC_KEY_check_key(key.get()), 1) << f.named.name;
            // Together with the next line this pins d to 1 through n - 1.
            EXPECT_FALSE(BN_is_zero(bd.get()));
            EXPECT_LT(BN_cmp(bd.get(), EC_GROUP_get0_order(group.get())), 0);
            EXPECT_EQ(EC_POINT_is_on_curve(group.get(), EC_KEY_get0_public_key(key.get()), nullptr), 1);
        }
    }
}

TEST(EccKeys, SignWithHashPicksTheDigestByCoordinateSize)
{
    // `curve` and `nid` must name the same curve, one for each library. The digests are not those
    // of FittingDigest throughout: secp224r1 has SHA1 here, although SHA224 would fit its 28
    // bytes.
    struct Case
    {
        const char* curve;
        int nid;
        const char* digest;
    } cases[] = {
        {"secp160r1", NID_secp160r1, "SHA1"},   {"secp192r1", NID_X9_62_prime192v1, "SHA1"},
        {"secp224r1", NID_secp224r1, "SHA1"},   {"secp256r1", NID_X9_62_prime256v1, "SHA256"},
        {"secp384r1", NID_secp384r1, "SHA384"}, {"secp521r1", NID_secp521r1, "SHA512"},
    };
    const Bytes data = RandomBytes(300);
    for (const Case& c : cases)
    {
        Curve curve(EccCurveFromName(c.curve));
        const size_t bytes = curve->bytes;
        KeyPair k = MakeKey(c.nid, bytes);
        Bytes signature(2 * bytes);
        ASSERT_TRUE(EccSignWithHash(signature.data(), k.d.data(), data.data(), data.size(), curve.get()))
            << c.curve;
        // OpenSSL gets a digest computed separately under the expected name, so a signature over
        // any other digest would fail here.
        EXPECT_TRUE(TheyVerify(signature, Digest(c.digest, data), k.key.get())) << c.curve;
        const Bytes hash = Digest(c.digest, data);
        Sig theirs(ECDSA_do_sign(hash.data(), static_cast<int>(hash.size()), k.key.get()));
        const Bytes theirBytes = FromSig(theirs.get(), bytes);
        EXPECT_TRUE(EccVerifyWithHash(theirBytes.data(), k.x.data(), k.y.data(), data.data(), data.size(),
                                      curve.get()))
            << c.curve;
        Bytes changed = data;
        changed[0] ^= 1;
        EXPECT_FALSE(EccVerifyWithHash(theirBytes.data(), k.x.data(), k.y.data(), changed.data(),
                                       changed.size(), curve.get()));
    }
    // Below 20 bytes there is no digest to choose.
    Curve f17(EccCurveFromName("F17"));
    // The buffers are sized for one-byte coordinates, and `d` also fills in for x and y in the
    // verifying call.
    uint8_t d = 3, signature[2] = {};
    EXPECT_FALSE(EccSignWithHash(signature, &d, data.data(), data.size(), f17.get()));
    EXPECT_FALSE(EccVerifyWithHash(signature, &d, &d, data.data(), data.size(), f17.get()));
}
