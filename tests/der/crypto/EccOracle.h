// OpenSSL libcrypto as the oracle of the elliptic-curve tests: the same
// named curves, point products, ECDSA signatures and key checks, with small
// owning wrappers and conversions between our records and OpenSSL's.
#pragma once

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "der/crypto/Ecc.h"
#include "der/crypto/EccLookup.h"
#include "der/crypto/EccMulAdx.h"

namespace ecc_oracle
{

using Bytes = std::vector<uint8_t>;

struct BnFree
{
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct GroupFree
{
    void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree
{
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct KeyFree
{
    void operator()(EC_KEY* k) const { EC_KEY_free(k); }
};
struct SigFree
{
    void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
struct CtxFree
{
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct CurveFree
{
    void operator()(EccCurve* c) const { EccCurveFree(c); }
};
struct EccPointDelete
{
    void operator()(EccPoint* p) const { EccPointFree(p); }
};

using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using Key = std::unique_ptr<EC_KEY, KeyFree>;
using Sig = std::unique_ptr<ECDSA_SIG, SigFree>;
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;
using Curve = std::unique_ptr<EccCurve, CurveFree>;
using OurPoint = std::unique_ptr<EccPoint, EccPointDelete>;

// The table's curves with their OpenSSL identifiers.
struct NamedCurve
{
    const char* name;
    int nid;
};

inline const std::vector<NamedCurve>& NamedCurves()
{
    static const std::vector<NamedCurve> curves = {
        {"secp160r1", NID_secp160r1}, {"secp192r1", NID_X9_62_prime192v1},
        {"secp224r1", NID_secp224r1}, {"secp256r1", NID_X9_62_prime256v1},
        {"secp384r1", NID_secp384r1}, {"secp521r1", NID_secp521r1},
    };
    return curves;
}

inline Bn NewBn()
{
    return Bn(BN_new());
}

inline Bn BnFromBytes(const uint8_t* bytes, size_t length)
{
    return Bn(BN_bin2bn(bytes, static_cast<int>(length), nullptr));
}

inline Bn BnFromWords(const BigWord* words, size_t count)
{
    Bytes bytes(8 * count);
    BigToBytes(bytes.data(), bytes.size(), words, count);
    return BnFromBytes(bytes.data(), bytes.size());
}

inline Bytes BnToBytes(const BIGNUM* b, size_t length)
{
    Bytes out(length);
    BN_bn2binpad(b, out.data(), static_cast<int>(length));
    return out;
}

inline std::vector<BigWord> BnToWords(const BIGNUM* b, size_t words)
{
    Bytes bytes = BnToBytes(b, 8 * words);
    std::vector<BigWord> out(words);
    BigFromBytes(out.data(), words, bytes.data(), bytes.size());
    return out;
}

inline Group GroupOf(int nid)
{
    return Group(EC_GROUP_new_by_curve_name(nid));
}

// DER OBJECT IDENTIFIER element of a curve, from OpenSSL.
inline Bytes OidElement(int nid)
{
    const ASN1_OBJECT* object = OBJ_nid2obj(nid);
    unsigned char* out = nullptr;
    const int n = i2d_ASN1_OBJECT(object, &out);
    Bytes element(out, out + (n > 0 ? n : 0));
    OPENSSL_free(out);
    return element;
}

// Affine coordinates of an OpenSSL point, each `bytes` long; empty at infinity.
inline Bytes PointXY(const EC_GROUP* group, const EC_POINT* point, size_t bytes)
{
    if (EC_POINT_is_at_infinity(group, point))
        return {};
    Bn x = NewBn(), y = NewBn();
    EC_POINT_get_affine_coordinates(group, point, x.get(), y.get(), nullptr);
    Bytes out = BnToBytes(x.get(), bytes);
    Bytes yb = BnToBytes(y.get(), bytes);
    out.insert(out.end(), yb.begin(), yb.end());
    return out;
}

inline Point PointFromXY(const EC_GROUP* group, const uint8_t* xy, size_t bytes)
{
    Point point(EC_POINT_new(group));
    Bn x = BnFromBytes(xy, bytes), y = BnFromBytes(xy + bytes, bytes);
    if (EC_POINT_set_affine_coordinates(group, point.get(), x.get(), y.get(), nullptr) != 1)
        return nullptr;
    return point;
}

// scalar x point (point null: G), as X || Y; empty at infinity.
inline Bytes Multiply(const EC_GROUP* group, const EC_POINT* point, const BIGNUM* scalar, size_t bytes)
{
    Point r(EC_POINT_new(group));
    Ctx ctx(BN_CTX_new());
    if (point)
        EC_POINT_mul(group, r.get(), nullptr, point, scalar, ctx.get());
    else
        EC_POINT_mul(group, r.get(), scalar, nullptr, nullptr, ctx.get());
    return PointXY(group, r.get(), bytes);
}

// Test inputs come from a fixed-seed generator, so that every run checks the
// same values.
inline std::mt19937_64& TestRandom()
{
    static std::mt19937_64 generator(0x45434320u);
    return generator;
}

inline Bytes RandomBytes(size_t n)
{
    Bytes out(n);
    for (uint8_t& b : out)
        b = static_cast<uint8_t>(TestRandom()());
    return out;
}

// A test scalar in [1, n).
inline Bn RandomBelow(const BIGNUM* n)
{
    Ctx ctx(BN_CTX_new());
    Bn k = NewBn();
    do
    {
        const Bytes raw = RandomBytes(static_cast<size_t>(BN_num_bytes(n)) + 8);
        k = BnFromBytes(raw.data(), raw.size());
        BN_nnmod(k.get(), k.get(), n, ctx.get());
    } while (BN_is_zero(k.get()));
    return k;
}

// An OpenSSL key of the curve with a private value from the test generator.
inline Key TestKey(int nid)
{
    Key key(EC_KEY_new_by_curve_name(nid));
    const EC_GROUP* group = EC_KEY_get0_group(key.get());
    Bn d = RandomBelow(EC_GROUP_get0_order(group));
    Point q(EC_POINT_new(group));
    EC_POINT_mul(group, q.get(), d.get(), nullptr, nullptr, nullptr);
    EC_KEY_set_private_key(key.get(), d.get());
    EC_KEY_set_public_key(key.get(), q.get());
    return key;
}

// Our point record of X || Y.
inline OurPoint OurPointOf(const Bytes& xy, size_t bytes)
{
    return OurPoint(EccPointCreate(xy.data(), xy.data() + bytes, bytes));
}

// X || Y of our point record; empty at infinity.
inline Bytes XYOf(const EccPoint* point, size_t bytes)
{
    if (point->infinity)
        return {};
    Bytes out(2 * bytes);
    EccPointToBytes(point, bytes, out.data(), out.data() + bytes);
    return out;
}

// The forms of the dedicated paths' table read this processor runs (the
// 16-byte one always, the 32-byte one where present), and a scope that
// selects one.
inline std::vector<bool> LookupForms()
{
    std::vector<bool> forms{false};
    if (EccDetectAvx2())
        forms.push_back(true);
    return forms;
}

class LookupScope
{
public:
    explicit LookupScope(bool wide) : m_saved(EccLookupAvx2Enabled()) { EccLookupAvx2Enabled() = wide; }
    ~LookupScope() { EccLookupAvx2Enabled() = m_saved; }
    LookupScope(const LookupScope&) = delete;
    LookupScope& operator=(const LookupScope&) = delete;

private:
    bool m_saved;
};

// Selects a dedicated curve's path (Selected is its selection, as
// EccP256Selected) for the scope of a test and restores the one before.
template <typename Path, Path& (*Selected)()> class CurvePathScope
{
public:
    explicit CurvePathScope(Path path) : m_saved(Selected()) { Selected() = path; }
    ~CurvePathScope() { Selected() = m_saved; }

private:
    Path m_saved;
};

// The paths of a dedicated curve this machine runs: the generic core, the
// portable kernel, and the ADX kernel where the processor has it.
template <typename Path> std::vector<Path> CurvePaths()
{
    std::vector<Path> paths = {Path::kGeneric, Path::kPortable};
    if (EccDetectAdx())
        paths.push_back(Path::kAdx);
    return paths;
}

} // namespace ecc_oracle
