/*
 * Fills and empties an EC key whose X, Y and d sit in three heap buffers of one common length,
 * bytes. Load parses DER attributes, while LoadPrivate computes the public point from a private
 * value and passes the result to SetKey. Both Load and SetKey allocate through Create, which
 * releases the old buffers first, so bytes must still hold their old length at that moment.
 * Shorter values are right-aligned in the zeroed buffers and so stay big-endian numbers of full
 * size. IdentifyCurve stands apart: it fills in a curve record and touches no key.
 */
#include "der/crypto/CKeyECC.h"

#include <cstdlib>
#include <cstring>

#include "der/asn1/Der.h"
#include "der/crypto/Ecc.h"
#include "der/crypto/EccTable.h"
#include "foundation/util/SecureWipe.h"

namespace
{

// Takes the pointer by reference and nulls it, so a second call does nothing; the destructor can
// therefore follow Clear without freeing twice.
void FreeBytes(uint8_t*& buffer, uint64_t length)
{
    if (buffer)
    {
        SecureWipe(buffer, length);
        free(buffer);
        buffer = nullptr;
    }
}

// Copies a text that fits into the capacity; false otherwise.
bool CopyText(char* out, size_t capacity, const char* text)
{
    const size_t n = strlen(text);
    if (n >= capacity)
        return false;
    memcpy(out, text, n + 1);
    return true;
}

} // namespace

CKeyECC::~CKeyECC()
{
    FreeBuffers();
}

void CKeyECC::FreeBuffers()
{
    // The wipe length is the current value of bytes, so callers reset bytes only after this has
    // run.
    FreeBytes(x, bytes);
    FreeBytes(y, bytes);
    FreeBytes(d, bytes);
}

void CKeyECC::Clear()
{
    FreeBuffers();
    hasPrivate = 0;
    memset(curveName, 0, sizeof(curveName));
    memset(curveOid, 0, sizeof(curveOid));
    bits = 0;
    bytes = 0;
}

bool CKeyECC::Create(uint64_t keyBits, bool clearFirst)
{
    if (clearFirst)
        Clear();
    else
        FreeBuffers();
    bits = 0;
    bytes = 0;
    // Rounds up to whole bytes: 521 bits give 528 / 8 = 66, and 256 bits give 32.
    const uint64_t size = (keyBits + 7) / 8;
    if (size == 0 || size > kEccMaxBytes)
        return false;
    x = static_cast<uint8_t*>(calloc(size, 1));
    y = static_cast<uint8_t*>(calloc(size, 1));
    d = static_cast<uint8_t*>(calloc(size, 1));
    // Set before the check, so that FreeBuffers wipes whichever buffers were obtained over their
    // real length.
    bytes = size;
    if (!x || !y || !d)
    {
        FreeBuffers();
        bytes = 0;
        return false;
    }
    bits = keyBits;
    return true;
}

bool CKeyECC::Load(const uint8_t* params, size_t paramsLength, const uint8_t* point, size_t pointLength,
                   const uint8_t* privateValue, size_t privateLength)
{
    Clear();
    char oid[kTextSize] = {};
    char name[kTextSize] = {};
    uint64_t curveBits = 0;
    // Three bytes are the least an identifier can take: tag, length and one content byte.
    if (!params || paramsLength < 3 || params[0] != kDerTagOid ||
        DerOidToText(params, paramsLength, oid, sizeof(oid)) != kDerOk || !oid[0] ||
        !EccCurveName(oid, name, sizeof(name), &curveBits))
        return false;
    if (!Create(curveBits, false))
        return false;
    memcpy(curveName, name, sizeof(curveName));
    memcpy(curveOid, oid, sizeof(curveOid));
    // CKA_EC_POINT: OCTET STRING of X || Y (the older own form) ...
    const uint8_t* contents = nullptr;
    uint64_t contentsLength = 0;
    // The parity of the length tells the two forms apart. With 32-byte coordinates, 64 content
    // bytes are X || Y, while 65 is odd and goes on to the test for the 04 form.
    if (!point || pointLength <= 2 || point[0] != kDerTagOctetString ||
        DerGetValue(point, pointLength, &contents, &contentsLength) != kDerOk || contentsLength == 0 ||
        contentsLength % 2 != 0 || contentsLength > 2 * bytes)
    {
        // ... or the PKCS#11 form: an uncompressed point (04 || X || Y).
        if (!(contents && contentsLength == 2 * bytes + 1 && contents[0] == 0x04))
        {
            Clear();
            return false;
        }
        ++contents;
        --contentsLength;
    }
    // Halves may be shorter than the coordinate size: 60 content bytes on a 32-byte curve give
    // halves of 30, written at offset 2 behind two zero bytes.
    const uint64_t half = contentsLength / 2;
    memcpy(x + bytes - half, contents, half);
    memcpy(y + bytes - half, contents + half, half);
    if (privateValue && privateLength)
    {
        // Leading zero bytes (an integer's sign byte) do not count.
        while (privateLength > bytes && *privateValue == 0)
        {
            ++privateValue;
            --privateLength;
        }
        // Still too long once the zeros are gone, so the value cannot fit; the public part already
        // loaded is dropped as well.
        if (privateLength > bytes)
        {
            Clear();
            return false;
        }
        memcpy(d + bytes - privateLength, privateValue, privateLength);
        hasPrivate = 1;
    }
    return true;
}

bool CKeyECC::LoadPrivate(const uint8_t* params, size_t paramsLength, size_t privateLength,
                          const uint8_t* privateValue)
{
    EccCurve* curve = EccCurveFromOid(params, paramsLength);
    if (!curve)
        return false;
    const size_t size = curve->bytes;
    // Leading zeros are not stripped here, so a value longer than the coordinate size is refused
    // even if the excess is zero.
    bool ok = privateValue && privateLength > 0 && privateLength <= size;
    uint8_t padded[kEccMaxBytes] = {};
    uint8_t xy[2 * kEccMaxBytes];
    if (ok)
    {
        memcpy(padded + size - privateLength, privateValue, privateLength);
        ok = EccMultiplyPoint(xy, &curve->g, padded, curve) && SetKey(size, xy, xy + size, padded);
    }
    // Success and failure both pass here, so the private copy is wiped and the curve freed either
    // way.
    SecureWipe(padded, sizeof(padded));
    SecureWipe(xy, sizeof(xy));
    EccCurveFree(curve);
    return ok;
}

// The inputs must not point into this key's own buffers, because Create frees those before the
// copies are made.
bool CKeyECC::SetKey(size_t byteSize, const uint8_t* xValue, const uint8_t* yValue, const uint8_t* dValue)
{
    if (!xValue || !yValue)
        return false;
    const EccCurveRow* row = kEccCurveRows;
    // A row with bits 0 ends the table, so the search stops there when no size matches.
    while (row->bits != 0 && row->bytes != byteSize)
        ++row;
    if (row->bits == 0 || !Create(row->bits, true))
        return false;
    CopyText(curveName, sizeof(curveName), row->name);
    CopyText(curveOid, sizeof(curveOid), row->oid);
    memcpy(x, xValue, bytes);
    memcpy(y, yValue, bytes);
    // Create has cleared hasPrivate and zeroed d, so a null dValue leaves a public-only key.
    if (dValue)
    {
        memcpy(d, dValue, bytes);
        hasPrivate = 1;
    }
    return true;
}

bool CKeyECC::IdentifyCurve(EccCurve* curve)
{
    if (!curve || !curve->p || !curve->a || !curve->b || !curve->g.x || !curve->g.y)
        return false;
    for (const EccCurveRow* row = kEccCurveRows; row->bits != 0; ++row)
    {
        if (row->bytes != curve->bytes)
            continue;
        const size_t n = curve->words;
        if (EccHexEquals(curve->p, n, row->p) && EccHexEquals(curve->a, n, row->a) &&
            EccHexEquals(curve->b, n, row->b) && EccHexEquals(curve->g.x, n, row->gx) &&
            EccHexEquals(curve->g.y, n, row->gy))
        {
            // The record changes only on a full match; a failed search leaves it as it was.
            curve->bits = row->bits;
            curve->name = row->name;
            curve->oid = row->oid;
            return true;
        }
    }
    return false;
}
