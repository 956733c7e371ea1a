// Elliptic-curve keys of the key coder: public points, the ECPrivateKey of
// RFC 5915 (inside an OCTET STRING or on its own), the raw-value setters and
// key generation on a named curve.
#include "der/asn1/CDerKeyPair.h"

#include "der/crypto/Ecc.h"
#include "foundation/trace/Trace.h"

#include <cstring>
#include <initializer_list>

namespace
{

// NULL is the two bytes 05 00. A shorter value does not count as NULL, and the length test comes
// first so that its data is not read.
bool IsNull(const DerValue& value)
{
    return value.length >= 2 && value.data[0] == kDerTagNull && value.data[1] == 0x00;
}

// Copies the byte runs one after another into a new block; false without
// memory.
bool MakeBlock(CBuffer& block, std::initializer_list<DerValue> parts)
{
    // The parts may point into the coder's present parse copy: the block is separate memory, and
    // the old copy lives until TakeBlock. A part of length 0 adds nothing to the total.
    uint64_t total = 0;
    for (const DerValue& part : parts)
        total += part.length;
    if (block.Reserve(total) != CKR_OK)
        return false;
    for (const DerValue& part : parts)
        if (block.Append(part.data, part.length) != CKR_OK)
            return false;
    return true;
}

} // namespace

// curve keeps a reference to oid, so the bytes must outlive the field; the decoders pass bytes of
// the parse copy. On failure curve and curveText both keep their former values, so the two stay in
// step.
int32_t CDerKeyPair::TakeCurve(const uint8_t* oid, uint64_t available)
{
    uint64_t header = 0;
    const int32_t length = DerGetLength(oid, available, &header);
    if (length < 0 || oid[0] != kDerTagOid)
        return kDerBadEncoding;
    // available may reach past the element, so the reference is cut to its own size. For P-256 the
    // element is 06 08 and eight more bytes: header 2, length 8, total 10.
    const uint64_t total = header + static_cast<uint64_t>(length);
    // The text is made in a local array first, so an identifier that cannot be converted does not
    // spoil curveText.
    char text[kDerOidTextSize] = {};
    if (length == 0 || DerOidToText(oid, total, text, sizeof(text)) != kDerOk)
        return kDerBadEncoding;
    curve = {oid, total};
    std::memcpy(curveText, text, sizeof(curveText));
    return kDerOk;
}

int32_t CDerKeyPair::DecodeEcKey(const uint8_t* element, uint64_t length)
{
    if (!element || length < 2 || (element[0] != kDerTagBitString && element[0] != kDerTagOctetString))
    {
        TraceWrite("DerKeyPair - Bad ecc key");
        return kDerBadEncoding;
    }
    // NULL parameters leave the curve to the private key.
    if (!IsNull(algorithm.parameters) &&
        TakeCurve(algorithm.parameters.data, algorithm.parameters.length) != kDerOk)
    {
        TraceWrite("DerKeyPair - Curve not specified as algorithm parameter");
        return kDerBadEncoding;
    }
    // The tag decides between the two kinds of key: a BIT STRING holds a public point, an OCTET
    // STRING a private key.
    if (element[0] == kDerTagBitString)
        return DecodeEcPoint(element, length);
    return DecodeEcPrivateKey(element, length);
}

// x and y become references into element, which therefore has to stay alive as long as they are
// used. They are set after the checks have passed, so a failure leaves the former point.
int32_t CDerKeyPair::DecodeEcPoint(const uint8_t* element, uint64_t length)
{
    if (!element || length < 1 || element[0] != kDerTagBitString)
    {
        TraceWrite("DerKeyPair - Bad ecc public key (not bit string)");
        return kDerBadEncoding;
    }
    const uint8_t* contents = nullptr;
    uint64_t contentsLength = 0;
    const int32_t rc = DerGetValue(element, length, &contents, &contentsLength);
    if (rc != kDerOk)
    {
        TraceWrite("DerKeyPair - Failed to decode ecc top bit string");
        return rc;
    }
    // The count includes the two bytes before X. With the even-length test below, the smallest
    // accepted contents are 18 bytes, which is two coordinates of 8. It also makes contents[1]
    // readable.
    if (contentsLength <= 16)
    {
        TraceWrite("DerKeyPair - Bad ecc public key (too small)");
        return kDerBadEncoding;
    }
    // contents: unused-bits byte, 04, X, Y.
    if (contents[1] != 0x04)
    {
        TraceWrite("DerKeyPair - Key compression not supported (%.2X)", contents[1]);
        return kDerBadEncoding;
    }
    // Two leading bytes and two equal halves make an even total, so an odd one cannot be split
    // into X and Y.
    if (contentsLength % 2)
    {
        TraceWrite("DerKeyPair - Bad size of key components");
        return kDerBadEncoding;
    }
    // For P-256 the contents are 66 bytes, so half is 32; X starts at offset 2 and Y at 34.
    const uint64_t half = (contentsLength - 2) / 2;
    x = {contents + 2, half};
    y = {contents + 2 + half, half};
    return kDerOk;
}

int32_t CDerKeyPair::DecodeEcPrivateKey(const uint8_t* element, uint64_t length)
{
    if (!element || length < 1 || element[0] != kDerTagOctetString)
    {
        TraceWrite("DerKeyPair - Bad ecc public key (not octet string)");
        return kDerBadEncoding;
    }
    const uint8_t* contents = nullptr;
    uint64_t contentsLength = 0;
    int32_t rc = DerGetValue(element, length, &contents, &contentsLength);
    if (rc != kDerOk)
    {
        TraceWrite("DerKeyPair - Failed to decode ecc top octet string");
        return rc;
    }
    // The OCTET STRING holds a complete DER structure, so its contents are parsed again as an
    // element with a tag and length of their own.
    const uint8_t* sequence = nullptr;
    uint64_t sequenceLength = 0;
    uint64_t header = 0;
    rc = SequenceContents(contents, contentsLength, &sequence, &sequenceLength, &header);
    if (rc != kDerOk)
    {
        TraceWrite("DerKeyPair - Failed to decode ecc top sequence");
        return rc;
    }
    return ReadEcPrivateKey(sequence, sequenceLength);
}

// Fields are filled while reading, so an error further on leaves the scalar and perhaps the curve
// set. Decode and DecodeSec1PrivateKey call Clear when this fails; another caller has to do the
// same.
int32_t CDerKeyPair::ReadEcPrivateKey(const uint8_t* contents, uint64_t length)
{
    // Version 1 is matched as the literal bytes 02 01 01, which is why reading goes on at offset
    // 3.
    if (length < 3 || contents[0] != kDerTagInteger || contents[1] != 0x01 || contents[2] != 0x01)
    {
        TraceWrite("DerKeyPair - Private key ecc version missing or invalid");
        return kDerBadEncoding;
    }
    const uint8_t* p = contents + 3;
    uint64_t remaining = length - 3;
    const uint8_t* value = nullptr;
    uint64_t valueLength = 0;
    uint64_t header = 0;
    if (!remaining || p[0] != kDerTagOctetString ||
        DerGetValue(p, remaining, &value, &valueLength, &header) != kDerOk)
    {
        TraceWrite("DerKeyPair - Failed to decode ecc private key component");
        return kDerBadEncoding;
    }
    // The scalar is an octet string, not an INTEGER, so it is kept as found, leading zero bytes
    // included. It shares the slot of the RSA private exponent.
    Magnitude(RSA_D) = {value, valueLength};
    p += header + valueLength;
    remaining -= header + valueLength;
    if (!remaining)
    {
        TraceWrite("DerKeyPair - Failed to get %s", "parameters");
        return kDerBadLength;
    }
    // [0] wraps the whole OID element, so its value can go straight to TakeCurve. For P-256 that
    // is A0 0A and the 10-byte element: header 2 plus valueLength 10 moves p by 12.
    if (p[0] == 0xA0)
    {
        if (DerGetValue(p, remaining, &value, &valueLength, &header) != kDerOk ||
            TakeCurve(value, valueLength) != kDerOk)
        {
            TraceWrite("DerKeyPair - Failed to decode ecc named curve");
            return kDerBadEncoding;
        }
        p += header + valueLength;
        remaining -= header + valueLength;
        // The public key is optional. Returning here also keeps the next test from reading p[0]
        // behind the end.
        if (!remaining)
            return kDerOk;
    }
    // [1] wraps a whole BIT STRING, the same form as in a public key, so DecodeEcPoint reads both.
    // The fields are expected in this order: a [0] after [1] is counted among the ignored bytes.
    if (p[0] == 0xA1)
    {
        if (DerGetValue(p, remaining, &value, &valueLength, &header) != kDerOk ||
            DecodeEcPoint(value, valueLength) != kDerOk)
        {
            TraceWrite("DerKeyPair - Failed to decode ecc public key");
            return kDerBadEncoding;
        }
        p += header + valueLength;
        remaining -= header + valueLength;
    }
    if (remaining)
        TraceWrite("DerKeyPair - %u bytes ignored at end", remaining);
    return kDerOk;
}

int32_t CDerKeyPair::EncodeEcKey(uint8_t* buffer, uint64_t* length)
{
    // A held scalar selects the private form; a caller who wants the public form of such a key has
    // to encode from a coder without the scalar.
    if (!Magnitude(RSA_D).Empty())
        return EncodeEcPrivateKey(buffer, length);
    return EncodeEcPoint(buffer, length);
}

int32_t CDerKeyPair::EncodeEcPoint(uint8_t* buffer, uint64_t* length)
{
    if (!buffer || !length)
        return kDerFailed;
    const uint64_t capacity = *length;
    // The room is compared by subtracting in steps, since x.length + y.length + 2 could wrap
    // round. With capacity 60 and two coordinates of 32, the second test sees 32 > 28 and stops
    // before 60 - 64 is computed. The head's own bytes are left to DerWrapHead, which gets the
    // capacity.
    if (x.length > capacity || y.length > capacity - x.length || capacity - x.length - y.length < 2)
    {
        TraceWrite("DerKeyPair - Buffer too small");
        return kDerBufferTooSmall;
    }
    buffer[0] = 0x00; // no unused bits
    buffer[1] = 0x04; // uncompressed point
    // An empty coordinate may have a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (x.length)
        std::memcpy(buffer + 2, x.data, x.length);
    if (y.length)
        std::memcpy(buffer + 2 + x.length, y.data, y.length);
    uint64_t used = x.length + y.length + 2;
    // For P-256 the 66 bytes of contents become 03 42 and those bytes, 68 in all.
    const int32_t rc = DerWrapHead(kDerTagBitString, buffer, &used, capacity);
    if (rc != kDerOk)
    {
        TraceWrite("DerKeyPair - Failed to encode head");
        return rc;
    }
    *length = used;
    return kDerOk;
}

// The fields are written one behind another from the start of the buffer, and the SEQUENCE head
// goes in front last. For P-256 with curve and point they take 3 + 34 + 12 + 70 = 119 bytes, 121
// with the head. Nothing here demands a scalar; callers that need one check first.
int32_t CDerKeyPair::WriteEcPrivateKey(uint8_t* buffer, uint64_t* length, bool withCurve)
{
    if (!buffer || !length)
        return kDerFailed;
    const uint64_t capacity = *length;
    uint64_t used = capacity;
    int32_t rc = DerEncodeInteger64(kDerTagInteger, 1, buffer, &used);
    if (rc != kDerOk)
    {
        TraceWrite("DerKeyPair - Failed to encode version");
        return rc;
    }
    uint64_t part = capacity - used;
    rc = DerEncodeValue(kDerTagOctetString, Magnitude(RSA_D).data, Magnitude(RSA_D).length, buffer + used,
                        &part);
    if (rc != kDerOk)
    {
        TraceWrite("DerKeyPair - Failed to encode private integer");
        return rc;
    }
    used += part;
    // Without a curve there is nothing to put into [0]; an empty [0] would
    // not read back.
    if (withCurve && !curve.Empty())
    {
        part = capacity - used;
        // curve already includes its own tag and length, so wrapping it in 0xA0 gives the explicit
        // [0] field.
        rc = DerEncodeValue(0xA0, curve.data, curve.length, buffer + used, &part);
        if (rc != kDerOk)
        {
            TraceWrite("DerKeyPair - Failed to encode curve");
            return rc;
        }
        used += part;
    }
    // The point is optional and is left out unless both coordinates are held.
    if (!x.Empty() && !y.Empty())
    {
        part = capacity - used;
        rc = EncodeEcPoint(buffer + used, &part);
        if (rc != kDerOk)
        {
            TraceWrite("DerKeyPair - Failed to encode public point");
            return rc;
        }
        // EncodeEcPoint has left a finished BIT STRING at this place, and the [1] head is put in
        // front of it there. For P-256 part grows from 68 to 70.
        rc = DerWrapHead(0xA1, buffer + used, &part, capacity - used);
        if (rc != kDerOk)
        {
            TraceWrite("DerKeyPair - Failed to encode public point tag");
            return rc;
        }
        used += part;
    }
    rc = DerWrapHead(kDerTagSequence, buffer, &used, capacity);
    if (rc != kDerOk)
    {
        TraceWrite("DerKeyPair - Failed to encode sequence");
        return rc;
    }
    *length = used;
    return kDerOk;
}

int32_t CDerKeyPair::EncodeEcPrivateKey(uint8_t* buffer, uint64_t* length)
{
    if (!buffer || !length)
        return kDerFailed;
    const uint64_t capacity = *length;
    uint64_t used = capacity;
    // The curve is written here although the algorithm carries it too, so the inner structure can
    // be read on its own.
    int32_t rc = WriteEcPrivateKey(buffer, &used, true);
    if (rc != kDerOk)
        return rc;
    rc = DerWrapHead(kDerTagOctetString, buffer, &used, capacity);
    if (rc != kDerOk)
    {
        TraceWrite("DerKeyPair - Failed to encode sequence");
        return rc;
    }
    *length = used;
    return kDerOk;
}

int32_t CDerKeyPair::DecodeSec1PrivateKey(const uint8_t* bytes, uint64_t length)
{
    // The fields refer into the parse copy that CDer::Decode is about to replace, so they are
    // dropped first.
    ForgetFields();
    int32_t rc = CDer::Decode(bytes, length);
    if (rc != kDerOk)
    {
        Clear();
        return rc;
    }
    const uint8_t* contents = nullptr;
    uint64_t contentsLength = 0;
    uint64_t header = 0;
    rc = SequenceContents(m_parse.data, m_parse.length, &contents, &contentsLength, &header);
    if (rc != kDerOk)
        TraceWrite("DerKeyPair - Failed to decode ecc top sequence");
    else
        rc = ReadEcPrivateKey(contents, contentsLength);
    // One exit serves both a bad SEQUENCE and a bad field, so no half-read key remains.
    if (rc != kDerOk)
    {
        Clear();
        return rc;
    }
    // This form has no AlgorithmIdentifier, so the type is set by hand; without it GetKeyType and
    // DecodeKey would not know the key as EC. The curve can come from the [0] field alone: if that
    // is missing, curve stays empty and GetKeyBits fails.
    SetAlgorithmText(kOidEcPublicKey);
    return kDerOk;
}

int32_t CDerKeyPair::EncodeSec1PrivateKey(uint8_t* buffer, uint64_t* length)
{
    // WriteEcPrivateKey would write an empty scalar, so a public key has to be stopped here.
    if (Magnitude(RSA_D).Empty())
        return kDerFailed;
    return WriteEcPrivateKey(buffer, length, true);
}

int32_t CDerKeyPair::SetEcKey(const uint8_t* curveOid, uint64_t curveLength, uint64_t coordinateLength,
                              const uint8_t* pointX, const uint8_t* pointY, const uint8_t* scalar)
{
    // A null pointer is accepted where its length is 0, so a point without a curve can be set.
    if ((!curveOid && curveLength) || (coordinateLength && (!pointX || !pointY)))
        return kDerFailed;
    CBuffer block;
    const uint64_t n = coordinateLength;
    if (!MakeBlock(block, {DerValue{curveOid, curveLength}, DerValue{pointX, n}, DerValue{pointY, n},
                           DerValue{scalar, scalar ? n : 0}}))
        return kDerNoMemory;
    // The input may lie in the present parse copy, so it is copied into the block before this call
    // releases that copy. The fields are set afterwards, because the call clears them, and base is
    // read from m_parse, which holds the block from here on.
    TakeBlock(block);
    const uint8_t* base = m_parse.data;
    curve = {base, curveLength};
    if (curveLength)
        DerOidToText(base, curveLength, curveText, sizeof(curveText));
    // The offsets repeat the order given to MakeBlock: curve, X, Y, scalar. For P-256 with a
    // 10-byte OID they are 0, 10, 42 and 74, and the block ends at 106.
    x = {base + curveLength, n};
    y = {base + curveLength + n, n};
    if (scalar)
        Magnitude(RSA_D) = {base + curveLength + 2 * n, n};
    SetAlgorithmText(kOidEcPublicKey);
    return kDerOk;
}

int32_t CDerKeyPair::SetEcPublicPoint(const uint8_t* curveOid, uint64_t curveLength, const uint8_t* point,
                                      uint64_t pointLength)
{
    if (!point || pointLength <= 5 || point[0] != kDerTagOctetString)
        return kDerFailed;
    const uint8_t* contents = nullptr;
    uint64_t contentsLength = 0;
    const int32_t rc = DerGetValue(point, pointLength, &contents, &contentsLength);
    if (rc != kDerOk)
        return rc;
    // The contents are X and Y without a 04 mark: 04 40 and 64 bytes give two halves of 32. With
    // the mark there would be 65 bytes, which this test refuses.
    if (contentsLength % 2)
        return kDerBadEncoding;
    const uint64_t half = contentsLength / 2;
    return SetEcKey(curveOid, curveLength, half, contents, contents + half, nullptr);
}

int32_t CDerKeyPair::SetEcPublicKeyValue(const char* curveOidText, const uint8_t* value, uint64_t length)
{
    if (!curveOidText || !value)
        return kDerFailed;
    // A local array is enough, since SetEcKey copies the element into its block.
    uint8_t oid[32];
    uint64_t oidLength = sizeof(oid);
    int32_t rc = DerOidFromText(curveOidText, oid, &oidLength);
    if (rc != kDerOk)
        return rc;
    uint64_t bits = 0;
    if (!EccCurveBitsFromOid(oid, oidLength, bits))
        return kDerFailed;
    // Rounds up to whole bytes: 521 bits give (521 + 7) / 8 = 66.
    const uint64_t n = (bits + 7) / 8;
    // A raw X may also begin with 0x30, so the length has to separate the forms. For P-256 a bare
    // point takes 64 to 66 bytes and the limit is 80, while a SubjectPublicKeyInfo has 91.
    if (length > 2 * n + 16 && value[0] == kDerTagSequence)
    {
        rc = Decode(value, length);
        if (rc != kDerOk)
            return rc;
        // Decode has already replaced the former key, so a key on another curve is cleared instead
        // of being left in the coder.
        if (std::strcmp(curveText, curveOidText) != 0)
        {
            Clear();
            return kDerBadEncoding;
        }
        return kDerOk;
    }
    const uint8_t* point = nullptr;
    const uint8_t* contents = nullptr;
    uint64_t contentsLength = 0;
    uint64_t header = 0;
    // The uncompressed mark and the OCTET STRING tag are both 04, so the length is tested first.
    // For P-256, 64 bytes are X and Y even if X begins with 04, 65 bytes have the mark, and 66
    // bytes are 04 40 and the point. The last form must fill the value exactly, with no bytes
    // behind it.
    if (length == 2 * n)
        point = value;
    else if (length == 2 * n + 1 && value[0] == 0x04)
        point = value + 1;
    else if (length > 2 && value[0] == kDerTagOctetString &&
             DerGetValue(value, length, &contents, &contentsLength, &header) == kDerOk &&
             contentsLength == 2 * n && header + contentsLength == length)
        point = contents;
    else
        return kDerFailed;
    return SetEcKey(oid, oidLength, n, point, point + n, nullptr);
}

int32_t CDerKeyPair::SetEcPointValue(const uint8_t* element, uint64_t length)
{
    if (!element || length < 6 || element[0] != kDerTagOctetString)
        return kDerFailed;
    const uint8_t* contents = nullptr;
    uint64_t contentsLength = 0;
    const int32_t rc = DerGetValue(element, length, &contents, &contentsLength);
    if (rc != kDerOk)
        return rc;
    if (contentsLength % 2)
        return kDerBadEncoding; // no two equal halves
    CBuffer block;
    if (!MakeBlock(block, {DerValue{contents, contentsLength}}))
        return kDerNoMemory;
    // The coordinates were copied before the old parse copy goes, so element may lie in it. The
    // former curve is forgotten as well, and GetKeyBits fails until a curve is set.
    TakeBlock(block);
    const uint64_t half = contentsLength / 2;
    x = {m_parse.data, half};
    y = {m_parse.data + half, half};
    SetAlgorithmText(kOidEcPublicKey);
    return kDerOk;
}

int32_t CDerKeyPair::GetEcKeyValue(uint8_t* buffer, uint64_t* length)
{
    if (!buffer || !length)
        return kDerFailed;
    const DerValue& scalar = Magnitude(RSA_D);
    // The parts follow each other without marks, so the caller tells them apart by size: for
    // P-256, 64 bytes without a scalar and 96 with one.
    const uint64_t need = scalar.length + x.length + y.length;
    if (need > *length)
        return kDerBufferTooSmall;
    uint64_t used = 0;
    const DerValue* parts[] = {&scalar, &x, &y};
    for (const DerValue* part : parts)
    {
        if (part->length)
            std::memcpy(buffer + used, part->data, part->length);
        used += part->length;
    }
    *length = used;
    return kDerOk;
}

int32_t CDerKeyPair::SetEcCurve(const uint8_t* curveOid, uint64_t length)
{
    EccCurve* table = EccCurveFromOid(curveOid, length);
    if (!table)
        return kDerFailed;
    const uint64_t n = table->bytes;
    CBuffer block;
    // The order of the chain matters: Resize makes the first 3 * n bytes usable for the scalar, X
    // and Y that EccGenerateKey writes, and Append then places the OID behind them. For P-256 the
    // parts start at 0, 32, 64 and 96.
    bool made = block.Reserve(3 * n + length) == CKR_OK && block.Resize(3 * n) == CKR_OK &&
                EccGenerateKey(block.data, block.data + n, block.data + 2 * n, table) &&
                block.Append(curveOid, length) == CKR_OK;
    // The table is released whether or not the block was made; n was copied out of it because the
    // offsets below still need it. On failure the coder keeps its former key, as TakeBlock has not
    // run.
    EccCurveFree(table);
    if (!made)
        return kDerFailed;
    TakeBlock(block);
    const uint8_t* base = m_parse.data;
    Magnitude(RSA_D) = {base, n};
    x = {base + n, n};
    y = {base + 2 * n, n};
    curve = {base + 3 * n, length};
    DerOidToText(curve.data, curve.length, curveText, sizeof(curveText));
    SetAlgorithmText(kOidEcPublicKey);
    return kDerOk;
}
