// The elliptic-curve self-tests: scalar multiplication on the small test
// curve "F17", the secp160r1 key pair of GEC 2, and the ECDSA vectors of
// RFC 4754 with their fixed nonces.

#include "pkcs11/frontend/CEngineEcc.h"

#include <cstring>
#include <vector>

#include "der/crypto/BigNumber.h"
#include "der/crypto/Ecc.h"
#include "foundation/helper/Encoding.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"

namespace
{

// k G on F17 for k = 1 .. 18 (G = (5, 1) has order 19).
const uint8_t kF17Multiples[18][2] = {{5, 1},  {6, 3},  {10, 6}, {3, 1},   {9, 16},  {16, 13},
                                      {0, 6},  {13, 7}, {7, 6},  {7, 11},  {13, 10}, {0, 11},
                                      {16, 4}, {9, 1},  {3, 16}, {10, 11}, {6, 14},  {5, 16}};

// GEC 2, 2.1.2: the secp160r1 key pair, in decimal.
const char kSecp160r1D[] = "971761939728640320549601132085879836204587084162";
// Q is kept in decimal like d, for DecimalBytes to read. Each coordinate is below 2^160 and so
// fits in 20 bytes.
const char kSecp160r1Qx[] = "466448783855397898016055842232266600516272889280";
const char kSecp160r1Qy[] = "1110706324081757720403272427311003102474457754220";

// RFC 4754, section 8: message "abc", hashed with SHA-256, SHA-384 and
// SHA-512.  The SHA-512 hash is used as it is: the arithmetic keeps the
// leftmost bits of the order's length, so it is not padded to 66 bytes.
const EcdsaVector kVectors[] = {
    {"secp256r1", "9E56F509196784D963D1C0A401510EE7ADA3DCC5DEE04B154BF61AF1D5A6DECE",
     "CB28E0999B9C7715FD0A80D8E47A77079716CBBF917DD72E97566EA1C066957C",
     "2B57C0235FB7489768D058FF4911C20FDBE71E3699D91339AFBB903EE17255DC",
     "DC51D3866A15BACDE33D96F992FCA99DA7E6EF0934E7097559C27F1614C88A7F",
     "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",
     "CB28E0999B9C7715FD0A80D8E47A77079716CBBF917DD72E97566EA1C066957C",
     "86FA3BB4E26CAD5BF90B7F81899256CE7594BB1EA0C89212748BFF3B3D5B0315"},
    {"secp384r1",
     "B4B74E44D71A13D568003D7489908D564C7761E229C58CBFA18950096EB7463B854D7FA992F934D927376285E63414FA",
     "FB017B914E29149432D8BAC29A514640B46F53DDAB2C69948084E2930F1C8F7E08E07C9C63F2D21A07DCB56A6AF56EB3",
     "2C73582248686C418485E7B74E707625A1832769F7F56E817CF83B1E4690E78265B7AD37BC2F865FDC290DB615CDF17F",
     "0BEB646634BA87735D77AE4809A0EBEA865535DE4C1E1DCB692E84708E81A5AF62E528C38B2A81B35309668D73524D9F",
     "CB00753F45A35E8BB5A03D699AC65007272C32AB0EDED1631A8B605A43FF5BED8086072BA1E7CC2358BAECA134C825A7",
     "FB017B914E29149432D8BAC29A514640B46F53DDAB2C69948084E2930F1C8F7E08E07C9C63F2D21A07DCB56A6AF56EB3",
     "B263A1305E057F984D38726A1B46874109F417BCA112674C528262A40A629AF1CBB9F516CE0FA7D2FF630863A00E8B9F"},
    {"secp521r1",
     "00C1C2B305419F5A41344D7E4359933D734096F556197A9B244342B8B62F46F9373778F9DE6B6497B1EF825FF24F42F9B4A4BD7"
     "3"
     "82CFC3378A540B1B7F0C1B956C2F",
     "0154FD3836AF92D0DCA57DD5341D3053988534FDE8318FC6AAAAB68E2E6F4339B19F2F281A7E0B22C269D93CF8794A9278880ED"
     "7"
     "DBB8D9362CAEACEE544320552251",
     "006D073D72B272EA86388D868EF64D4C300A67AC2981C0F8E6710AEFA2FCF8458117B05EB91BA11C68BCFC1BC24587E3A1D0CA2"
     "A"
     "FE398CDBCFD79CB30B36B218B437",
     "0065FDA3409451DCAB0A0EAD45495112A3D813C17BFD34BDF8C1209D7DF5849120597779060A7FF9D704ADF78B570FFAD6F062E"
     "9"
     "5C7E0C5D5481C5B153B48B375FA1",
     "DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A2192992A274FC1A836BA3C23A3FEEBBD454D442"
     "3"
     "643CE80E2A9AC94FA54CA49F",
     "0154FD3836AF92D0DCA57DD5341D3053988534FDE8318FC6AAAAB68E2E6F4339B19F2F281A7E0B22C269D93CF8794A9278880ED"
     "7"
     "DBB8D9362CAEACEE544320552251",
     "017705A7030290D1CEB605A9A1BB03FF9CDD521E87A696EC926C8C10C8362DF4975367101F67D1CF9BCCBF2F3D239534FA509E7"
     "0"
     "AAC851AE01AAC68D62F866472660"},
};

// Big-endian bytes of a hexadecimal text, right-aligned in size bytes (size
// 0: the text's own length); false for a bad digit or a value that does
// not fit.
bool HexBytes(const char* hex, size_t size, std::vector<uint8_t>& out)
{
    // A null text counts as one without digits: the result is true with size zero bytes, or an
    // empty vector for size 0.
    const size_t digits = hex ? strlen(hex) : 0;
    // Rounds up, so an odd number of digits gets a byte for its single leading digit.
    const size_t length = (digits + 1) / 2;
    if (size == 0)
        size = length;
    // The buffer must start at zero because the digits are ORed into it.
    out.assign(size, 0);
    // Reads from the last digit backwards, even i filling the low half of a byte and odd i the
    // high half. For "ABC" in 2 bytes, C and B make BC in the last byte, and A makes 0A in the
    // first.
    for (size_t i = 0; i < digits; ++i)
    {
        const int v = HexDigitValue(hex[digits - 1 - i]);
        if (v < 0)
            return false;
        const size_t byte = i / 2;
        // Digits beyond the buffer are allowed only as leading zeros: with size 1, "00FF" gives
        // FF, while "01FF" fails. The loop carries on after such a zero so that the remaining
        // digits are still checked.
        if (byte >= size)
        {
            if (v != 0)
                return false;
            continue;
        }
        out[size - 1 - byte] |= static_cast<uint8_t>(i % 2 ? v << 4 : v);
    }
    return true;
}

// Big-endian bytes of a decimal text in size bytes.
bool DecimalBytes(const char* text, size_t size, std::vector<uint8_t>& out)
{
    // Builds the number digit by digit: the value so far is multiplied by 10 and the new digit
    // added. An empty text gives zero; a null one is not allowed.
    out.assign(size, 0);
    for (const char* p = text; *p; ++p)
    {
        if (*p < '0' || *p > '9')
            return false;
        // The new digit enters as the first carry, into the lowest byte. For "300" in 2 bytes the
        // buffer goes 00 03, 00 1E, 01 2C; in the last step 30 * 10 = 300 leaves 2C and carries 1.
        unsigned carry = static_cast<unsigned>(*p - '0');
        for (size_t i = size; i-- > 0;)
        {
            const unsigned v = out[i] * 10u + carry;
            out[i] = static_cast<uint8_t>(v);
            carry = v >> 8;
        }
        // A carry out of the highest byte means that the value does not fit, as with "300" in a
        // single byte.
        if (carry)
            return false;
    }
    return true;
}

// Owns the curve and frees it on every way out of a test. A copy would free it twice, so it is
// only built in place. When the lookup finds nothing, the destructor passes null to EccCurveFree.
struct CurveHold
{
    EccCurve* curve;
    ~CurveHold() { EccCurveFree(curve); }
};

// The same ownership for a point. In the F17 test it is declared after the curve, so the point is
// freed first.
struct PointHold
{
    EccPoint* point;
    ~PointHold() { EccPointFree(point); }
};

} // namespace

bool EccTestCurveSelfTest()
{
    CurveHold f17{EccCurveFromName("F17")};
    if (!f17.curve)
        return false;
    PointHold out{EccPointNew(static_cast<size_t>(f17.curve->bytes))};
    if (!out.point)
        return false;
    // Failures are collected instead of ending the loop, so one run traces every multiple that is
    // wrong.
    bool passed = true;
    // Starts at 2 because 1 G is the base point itself. 19 is the order of G and takes the
    // separate branch below.
    for (unsigned k = 2; k <= 19; ++k)
    {
        // The scalar's lowest word comes first; the remaining words are set to zero by the
        // initializer.
        BigWord scalar[kEccMaxWords] = {k};
        const bool ok = EccPointMultiply(out.point, &f17.curve->g, scalar, f17.curve);
        uint8_t x = 0, y = 0;
        // One byte per coordinate is enough, since values modulo 17 are at most 16. The
        // coordinates are read even when the multiplication reported failure, because the case of
        // 19 checks them too.
        const bool coordinates = EccNumberToBytes(out.point->x, out.point->words, &x, 1) &&
                                 EccNumberToBytes(out.point->y, out.point->words, &y, 1);
        if (k < 19)
        {
            // Up to 18 the multiplication must succeed and match the table, whose entry for k sits
            // at index k - 1: for k = 2 that is entry 1, (6, 3).
            if (!ok || !coordinates)
            {
                TraceWrite("EngineECC - F17 multiply point %u failed", k);
                passed = false;
            }
            else if (x != kF17Multiples[k - 1][0] || y != kF17Multiples[k - 1][1])
            {
                TraceWrite("EngineECC - F17 multiply point %u failed (%u,%u)", k, static_cast<unsigned>(x),
                           static_cast<unsigned>(y));
                passed = false;
            }
        }
        else if (ok || !coordinates || x != 0 || y != 0)
        {
            // 19 G is the point at infinity.
            TraceWrite("EngineECC - F17 multiply point %u failed (%u,%u)", k, static_cast<unsigned>(x),
                       static_cast<unsigned>(y));
            passed = false;
        }
    }
    return passed;
}

bool EccSecp160r1SelfTest()
{
    CurveHold curve{EccCurveFromName("secp160r1")};
    if (!curve.curve)
        return false;
    // All numbers are brought to the curve's byte length, so that the results can be compared byte
    // for byte, leading zeros included.
    const size_t size = static_cast<size_t>(curve.curve->bytes);
    std::vector<uint8_t> d, qx, qy;
    if (!DecimalBytes(kSecp160r1D, size, d) || !DecimalBytes(kSecp160r1Qx, size, qx) ||
        !DecimalBytes(kSecp160r1Qy, size, qy))
        return false;
    std::vector<uint8_t> xy(2 * size);
    // The product is written as X followed by Y, each size bytes. The comparisons run only after a
    // successful multiplication, so an unfilled buffer is never compared.
    const bool ok = EccMultiplyPoint(xy.data(), &curve.curve->g, d.data(), curve.curve) &&
                    memcmp(xy.data(), qx.data(), size) == 0 && memcmp(xy.data() + size, qy.data(), size) == 0;
    SecureWipe(d.data(), d.size());
    if (!ok)
        TraceWrite("EngineECC - secp160r1 key pair failed");
    return ok;
}

bool EcdsaCurveSelfTest(const char* curveName, const char* k, const char* kGx, const char* kGy, const char* d,
                        const char* hash, const char* r, const char* s)
{
    CurveHold curve{EccCurveFromName(curveName)};
    // The curve's own base point is checked first, as every later step multiplies it and a wrong
    // table entry would spoil them all.
    if (!curve.curve || !EccPointCheck(&curve.curve->g, curve.curve))
    {
        TraceWrite("ECC - Curve '%s' not valid", curveName ? curveName : "[null]");
        return false;
    }
    const size_t size = static_cast<size_t>(curve.curve->bytes);
    std::vector<uint8_t> kb, gx, gy, db, hb, rs, rb, sb;
    // The scalars, coordinates and signature halves are padded to the curve's length, but the hash
    // keeps its own: a SHA-512 hash stays at 64 bytes although secp521r1 numbers take 66. A text
    // that does not convert returns false without a trace here.
    if (!HexBytes(k, size, kb) || !HexBytes(kGx, size, gx) || !HexBytes(kGy, size, gy) ||
        !HexBytes(d, size, db) || !HexBytes(hash, 0, hb) || !HexBytes(r, size, rb) || !HexBytes(s, size, sb))
        return false;
    std::vector<uint8_t> kG(2 * size), Q(2 * size), signature(2 * size);
    // From here each step runs only if the ones before it held, so a failure falls through to the
    // wiping at the end and not to an early return.
    bool ok = EccMultiplyPoint(kG.data(), &curve.curve->g, kb.data(), curve.curve) &&
              memcmp(kG.data(), gx.data(), size) == 0 && memcmp(kG.data() + size, gy.data(), size) == 0;
    // The vector gives no public key to compare with; Q is proved indirectly, when the signature
    // verifies under it.
    ok = ok && EccMultiplyPoint(Q.data(), &curve.curve->g, db.data(), curve.curve);
    // The fixed nonce makes the signature repeatable, which is what allows r and s to be compared
    // with given values. With a random nonce they would differ on each run.
    ok = ok && EcdsaSign(signature.data(), db.data(), kb.data(), hb.data(), hb.size(), curve.curve) &&
         memcmp(signature.data(), rb.data(), size) == 0 &&
         memcmp(signature.data() + size, sb.data(), size) == 0;
    // The signature checked here is the one just made, which by now is known to equal the vector's
    // r || s.
    ok = ok && EcdsaVerify(signature.data(), Q.data(), Q.data() + size, hb.data(), hb.size(), curve.curve);
    // Both the nonce and the private value are wiped, since either one together with the signature
    // and the hash gives away the key.
    SecureWipe(kb.data(), kb.size());
    SecureWipe(db.data(), db.size());
    return ok;
}

// The array is static, so the caller must not free it and may keep the pointer. A null count is
// accepted by a caller that does not need the number.
const EcdsaVector* EcdsaSelfTestVectors(size_t* count)
{
    if (count)
        *count = sizeof kVectors / sizeof kVectors[0];
    return kVectors;
}

// Stops at the first curve that fails, so the trace names that one and the later vectors are not
// run.
bool EcdsaVectorSelfTest()
{
    for (const EcdsaVector& v : kVectors)
    {
        if (!EcdsaCurveSelfTest(v.curve, v.k, v.kGx, v.kGy, v.d, v.hash, v.r, v.s))
        {
            TraceWrite("Test - Curve %s failed", v.curve);
            return false;
        }
    }
    return true;
}
