// The named-curve table and its lookups by name, identifier and DER element;
// curve records built from a row or left empty for explicit parameters.

#include "der/crypto/Ecc.h"
#include "der/crypto/EccTable.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "der/asn1/Der.h"
#include "foundation/helper/Encoding.h"

// SEC 2 domain parameters.  The test curve "F17" (y^2 = x^3 + 2x + 2 over
// GF(17), G = (5, 1) of order 19) serves the module's self-test only; it has
// no identifier, so the enumeration skips it.
// clang-format off
const EccCurveRow kEccCurveRows[] = {
    {8, 1, "F17", "", "11", "02", "02", "05", "01", "19"},
    {160, 20, "secp160r1", "1.3.132.0.8",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF7FFFFFFF",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF7FFFFFFC",
     "1C97BEFC54BD7A8B65ACF89F81D4D4ADC565FA45",
     "4A96B5688EF573284664698968C38BB913CBFC82",
     "23A628553168947D59DCC912042351377AC5FB32",
     "0100000000000000000001F4C8F927AED3CA752257"},
    {192, 24, "secp192r1", "1.2.840.10045.3.1.1",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFF",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFC",
     "64210519E59C80E70FA7E9AB72243049FEB8DEECC146B9B1",
     "188DA80EB03090F67CBF20EB43A18800F4FF0AFD82FF1012",
     "07192B95FFC8DA78631011ED6B24CDD573F977A11E794811",
     "FFFFFFFFFFFFFFFFFFFFFFFF99DEF836146BC9B1B4D22831"},
    {224, 28, "secp224r1", "1.3.132.0.33",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF000000000000000000000001",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFE",
     "B4050A850C04B3ABF54132565044B0B7D7BFD8BA270B39432355FFB4",
     "B70E0CBD6BB4BF7F321390B94A03C1D356C21122343280D6115C1D21",
     "BD376388B5F723FB4C22DFE6CD4375A05A07476444D5819985007E34",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFF16A2E0B8F03E13DD29455C5C2A3D"},
    {256, 32, "secp256r1", "1.2.840.10045.3.1.7",
     "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF",
     "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFC",
     "5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B",
     "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296",
     "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5",
     "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551"},
    {384, 48, "secp384r1", "1.3.132.0.34",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFF",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFC",
     "B3312FA7E23EE7E4988E056BE3F82D19181D9C6EFE8141120314088F5013875AC656398D8A2ED19D2A85C8EDD3EC2AEF",
     "AA87CA22BE8B05378EB1C71EF320AD746E1D3B628BA79B9859F741E082542A385502F25DBF55296C3A545E3872760AB7",
     "3617DE4A96262C6F5D9E98BF9292DC29F8F41DBD289A147CE9DA3113B5F0B8C00A60B1CE1D7E819D7A431D7C90EA0E5F",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC7634D81F4372DDF581A0DB248B0A77AECEC196ACCC52973"},
    {521, 66, "secp521r1", "1.3.132.0.35",
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC",
     "0051953EB9618E1C9A1F929A21A0B68540EEA2DA725B99B315F3B8B489918EF109E156193951EC7E937B1652C0BD3BB1BF"
     "073573DF883D2C34F1EF451FD46B503F00",
     "00C6858E06B70404E9CD9E3ECB662395B4429C648139053FB521F828AF606B4D3DBAA14B5E77EFE75928FE1DC127A2FFA8"
     "DE3348B3C1856A429BF97E7E31C2E5BD66",
     "011839296A789A3BC0045C8A5FB42C7D1BD998F54449579B446817AFBD17273E662C97EE72995EF42640C550B9013FAD07"
     "61353C7086A272C24088BE94769FD16650",
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFA51868783BF2F966B7FCC0148F709A5D0"
     "3BB5C9B8899C47AEBB6FB71E91386409"},
    {0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};
// clang-format on

namespace
{

// Longest identifier text looked up from a DER element.
constexpr size_t kOidTextSize = 33;

// The dotted text of a DER OBJECT IDENTIFIER element; false for anything else
// or a text of more than 32 characters.
bool OidElementText(const uint8_t* oid, size_t length, char (&text)[kOidTextSize])
{
    // The text is emptied first, so a caller that ignores a false result still holds a terminated
    // string, which EccFindCurveRow refuses.
    text[0] = 0;
    // Three bytes are the least an element can have: tag, length and one content byte.
    if (!oid || length < 3 || oid[0] != kDerTagOid)
        return false;
    char wide[kDerOidTextSize] = {};
    if (DerOidToText(oid, length, wide, sizeof(wide)) != kDerOk)
        return false;
    const size_t n = strlen(wide);
    // The limit leaves room for the terminator in text. It shuts out no table curve, since the
    // longest identifier there, "1.2.840.10045.3.1.1", has 19 characters.
    if (n == 0 || n >= kOidTextSize)
        return false;
    memcpy(text, wide, n + 1);
    return true;
}

// Builds a record that the caller owns. A null row gives null, so the lookups can pass their
// result on unchecked. Name and identifier point into the static table and are not freed with the
// record.
EccCurve* CurveFromRow(const EccCurveRow* row)
{
    if (!row)
        return nullptr;
    EccCurve* curve = EccCurveNew(row->bytes);
    if (!curve)
        return nullptr;
    // Replaces the 8 x bytes that EccCurveNew has set: secp521r1 has 66 bytes, which would give
    // 528 instead of 521. EccGroupMatches compares this number, and EccTopByteMask cuts nonce
    // draws to it.
    curve->bits = row->bits;
    curve->name = row->name;
    curve->oid = row->oid;
    // The order may be one byte longer than the coordinates; it still fits
    // into the same word count.
    const size_t orderBytes = strlen(row->n) / 2;
    // The chain stops at the first failure, and the word count is compared before n is converted,
    // so n is written only when it fits its allocation. For secp160r1 the 42 digits of n are 21
    // bytes, (21 + 8) / 8 = 3 words, the same as (20 + 8) / 8 = 3 for the coordinates.
    const bool ok = BigFromHex(curve->p, row->p, row->bytes) && BigFromHex(curve->a, row->a, row->bytes) &&
                    BigFromHex(curve->b, row->b, row->bytes) && BigFromHex(curve->g.x, row->gx, row->bytes) &&
                    BigFromHex(curve->g.y, row->gy, row->bytes) && (orderBytes + 8) / 8 == curve->words &&
                    BigFromHex(curve->n, row->n, orderBytes);
    if (!ok)
    {
        EccCurveFree(curve);
        return nullptr;
    }
    return curve;
}

} // namespace

// Counts up to the closing row, whose bit size is 0; the test curve is included, unlike in
// EccEnumCurves.
size_t EccCurveRowCount()
{
    size_t count = 0;
    while (kEccCurveRows[count].bits != 0)
        ++count;
    return count;
}

const EccCurveRow* EccFindCurveRow(const char* nameOrOid)
{
    // Empty text has to be refused here, because it would equal the empty identifier of the test
    // curve and select that row.
    if (!nameOrOid || !*nameOrOid)
        return nullptr;
    for (const EccCurveRow* row = kEccCurveRows; row->bits != 0; ++row)
    {
        // Names match in any case, identifiers only exactly. The closing row holds null texts, so
        // the loop must end on its bit size before they are compared.
        if (strcasecmp(row->name, nameOrOid) == 0 || strcmp(row->oid, nameOrOid) == 0)
            return row;
    }
    return nullptr;
}

// Position in the whole table, test curve included. EccRunWithGroup uses it to pick the cached
// context, then compares all parameters, because a name alone does not prove them. An unnamed
// explicit curve gives -1 and gets a context of its own for the call.
int EccCurveRowIndex(const EccCurve* curve)
{
    if (!curve || !curve->name)
        return -1;
    for (size_t i = 0; kEccCurveRows[i].bits != 0; ++i)
    {
        // Records made by CurveFromRow carry the row's own pointer and match at once; the text
        // comparison serves names stored elsewhere.
        if (curve->name == kEccCurveRows[i].name || strcasecmp(curve->name, kEccCurveRows[i].name) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

bool EccCurveBits(const char* nameOrOid, uint64_t& bits)
{
    const EccCurveRow* row = EccFindCurveRow(nameOrOid);
    if (!row)
        return false;
    bits = row->bits;
    return true;
}

bool EccCurveBitsFromOid(const uint8_t* oid, size_t length, uint64_t& bits)
{
    char text[kOidTextSize];
    return OidElementText(oid, length, text) && EccCurveBits(text, bits);
}

bool EccCurveName(const char* nameOrOid, char* name, size_t capacity, uint64_t* bits)
{
    const EccCurveRow* row = EccFindCurveRow(nameOrOid);
    if (!row || !name)
        return false;
    const size_t n = strlen(row->name);
    // The terminator needs a place too: "secp256r1" has 9 characters and takes a capacity of at
    // least 10. On failure neither name nor bits is written.
    if (n >= capacity)
        return false;
    memcpy(name, row->name, n + 1);
    if (bits)
        *bits = row->bits;
    return true;
}

bool EccEnumCurves(const char*& name, uint64_t& bits, size_t& index)
{
    // Position among the rows that carry an identifier.
    size_t seen = 0;
    for (const EccCurveRow* row = kEccCurveRows; row->bits != 0; ++row)
    {
        if (!*row->oid)
            continue;
        // Counts each row with an identifier, matching or not. With index 1, secp160r1 is passed
        // as number 0, secp192r1 is returned and index becomes 2. After the last row the outputs
        // and index stay unchanged.
        if (seen++ == index)
        {
            name = row->name;
            bits = row->bits;
            ++index;
            return true;
        }
    }
    return false;
}

EccCurve* EccCurveFromName(const char* nameOrOid)
{
    return CurveFromRow(EccFindCurveRow(nameOrOid));
}

EccCurve* EccCurveFromOid(const uint8_t* oid, size_t length)
{
    char text[kOidTextSize];
    if (!OidElementText(oid, length, text))
        return nullptr;
    return CurveFromRow(EccFindCurveRow(text));
}

EccCurve* EccCurveNew(size_t byteSize)
{
    if (byteSize == 0 || byteSize > kEccMaxBytes)
        return nullptr;
    EccCurve* curve = new (std::nothrow) EccCurve;
    if (!curve)
        return nullptr;
    curve->bits = 8 * byteSize;
    curve->bytes = byteSize;
    // Leaves at least one spare byte above the coordinate: 32 bytes take 5 words, not 4, and 66
    // bytes take 9.
    curve->words = (byteSize + 8) / 8;
    curve->g.words = curve->words;
    BigNumber* numbers[] = {&curve->p, &curve->a, &curve->b, &curve->g.x, &curve->g.y, &curve->n};
    for (BigNumber* number : numbers)
    {
        *number = static_cast<BigNumber>(calloc(curve->words, sizeof(BigWord)));
        if (!*number)
        {
            // Numbers not reached yet are still null from the record's initialisers, so this path
            // relies on BigFree accepting null.
            EccCurveFree(curve);
            return nullptr;
        }
    }
    return curve;
}

// The word count must still be the one used for the allocation, because BigFree receives it for
// every number. The base point is part of the record and its coordinates are released here, so it
// must not go to EccPointFree.
void EccCurveFree(EccCurve* curve)
{
    if (!curve)
        return;
    BigNumber numbers[] = {curve->p, curve->a, curve->b, curve->g.x, curve->g.y, curve->n};
    for (BigNumber number : numbers)
        BigFree(number, curve->words);
    delete curve;
}

// Compares word by word from the low end, over the longer of the two, so leading zeros on either
// side make no difference. For "11" word 0 becomes 1 + (1 << 4) = 17, and any higher words of the
// number must be zero.
bool EccHexEquals(const BigWord* number, size_t words, const char* hex)
{
    if (!number || !hex)
        return false;
    const size_t digits = strlen(hex);
    // Digit i counted from the end belongs to word i / 16.
    for (size_t w = 0; w < words || 16 * w < digits; ++w)
    {
        BigWord value = 0;
        for (size_t k = 0; k < 16; ++k)
        {
            const size_t fromEnd = 16 * w + k;
            if (fromEnd >= digits)
                break;
            const int d = HexDigitValue(hex[digits - 1 - fromEnd]);
            if (d < 0)
                return false;
            value |= static_cast<BigWord>(d) << (4 * k);
        }
        // Beyond the end of the number a zero stands in, so longer text matches only when its
        // extra digits are zeros.
        if (value != (w < words ? number[w] : 0))
            return false;
    }
    return true;
}
