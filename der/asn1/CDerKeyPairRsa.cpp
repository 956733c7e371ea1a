// RSA keys of the key coder: the key element inside a key info (the
// system's own BIT STRING form and the OCTET STRING of a PrivateKeyInfo),
// the PKCS#1 structures on their own, and the RsaKey record.
#include "der/asn1/CDerKeyPair.h"

#include "foundation/trace/Trace.h"

#include <cstring>

namespace
{

// Indexed by part number, so the order must stay that of the INTEGERs in an encoded key: modulus
// at 0, privateExp at 2, coefficient at 7.
const char* const kRsaPartNames[RSA_PARTS] = {"modulus", "publicExp", "privateExp", "prime1",
                                              "prime2",  "exponent1", "exponent2",  "coefficient"};

// Same order as the part names. WriteRsaIntegers passes each entry as the whole format string of
// the trace, so the texts must stay free of percent signs.
const char* const kRsaEncodeFailures[RSA_PARTS] = {
    "DerKeyPair - Failed to encode modulus",          "DerKeyPair - Failed to encode public exponent",
    "DerKeyPair - Failed to encode private exponent", "DerKeyPair - Failed to encode prime 1",
    "DerKeyPair - Failed to encode prime 2",          "DerKeyPair - Failed to encode exponent 1",
    "DerKeyPair - Failed to encode exponent 2",       "DerKeyPair - Failed to encode coefficient",
};

// The version 02 01 00 at the start of an RSAPrivateKey.  Other versions
// (multi-prime keys) carry primes this coder cannot hold, so they are
// refused rather than read as an incomplete key.
bool SkipVersionZero(const uint8_t*& contents, uint64_t& length)
{
    // Compares the three bytes literally. On a mismatch neither reference has moved; on success
    // both have, so the caller continues directly at the modulus.
    if (length < 3 || contents[0] != kDerTagInteger || contents[1] != 0x01 || contents[2] != 0x00)
        return false;
    contents += 3;
    length -= 3;
    return true;
}

} // namespace

// Walks the INTEGERs in part order and stores two views of each: the whole element and its
// unsigned magnitude. Both point into contents, so those bytes must outlive the fields. Parts
// stored before an error stay set; DecodeRsaPrivateKey clears them itself, while DecodeRsaKey just
// passes the code on.
int32_t CDerKeyPair::ReadRsaIntegers(const uint8_t* contents, uint64_t length)
{
    const uint8_t* p = contents;
    uint64_t remaining = length;
    for (int part = 0; part < RSA_PARTS; ++part)
    {
        // The end of the data is accepted at this one position. A key that stops after the
        // modulus, or anywhere between the private exponent and the coefficient, falls through to
        // DerGetValue and fails there.
        if (remaining == 0 && part == RSA_D)
            return kDerOk; // modulus and public exponent only: a public key
        // The remaining test comes first because p may already point past the last byte.
        if (remaining && p[0] != kDerTagInteger)
        {
            TraceWrite("DerKeyPair - Bad rsa key (%s not integer)", kRsaPartNames[part]);
            return kDerBadEncoding;
        }
        const uint8_t* value = nullptr;
        uint64_t valueLength = 0;
        uint64_t header = 0;
        const int32_t rc = DerGetValue(p, remaining, &value, &valueLength, &header);
        if (rc != kDerOk)
        {
            TraceWrite("DerKeyPair - Bad rsa key (no %s)", kRsaPartNames[part]);
            return rc;
        }
        component[kElement + part] = {p, header + valueLength};
        // An INTEGER whose top bit is set carries a 0x00 sign byte, which is not part of the
        // number: 02 02 00 C1 gives the magnitude C1. The value zero, 02 01 00, becomes an empty
        // magnitude and then counts as absent.
        if (valueLength && value[0] == 0x00)
            component[kMagnitude + part] = {value + 1, valueLength - 1};
        else
            component[kMagnitude + part] = {value, valueLength};
        p += header + valueLength;
        remaining -= header + valueLength;
    }
    // Bytes after the coefficient are traced but do not make the key invalid.
    if (remaining)
        TraceWrite("DerKeyPair - %u bytes ignored at end of rsa key", remaining);
    return kDerOk;
}

// Finds the key SEQUENCE inside its wrapper and hands its INTEGERs to ReadRsaIntegers. The tag of
// the wrapper decides whether a version must come first. The resulting fields refer to the bytes
// at element, not to a copy made here.
int32_t CDerKeyPair::DecodeRsaKey(const uint8_t* element, uint64_t length)
{
    if (!element || length < 2)
        return kDerBadLength;
    const uint8_t* contents = nullptr;
    uint64_t contentsLength = 0;
    const uint8_t* sequence = nullptr;
    uint64_t sequenceAvailable = 0;
    bool versioned = false;
    if (element[0] == kDerTagBitString)
    {
        const int32_t rc = DerGetValue(element, length, &contents, &contentsLength);
        if (rc != kDerOk)
            return rc;
        // The first contents byte of a BIT STRING counts the unused bits and must be 0 here, since
        // the key fills whole bytes. The SEQUENCE follows it, so valid contents start 00 30.
        if (contentsLength < 2 || contents[0] != 0x00 || contents[1] != kDerTagSequence)
        {
            TraceWrite("DerKeyPair - Bad rsa key (first byte not zero)");
            return kDerBadEncoding;
        }
        sequence = contents + 1;
        sequenceAvailable = contentsLength - 1;
    }
    else if (element[0] == kDerTagOctetString)
    {
        const int32_t rc = DerGetValue(element, length, &contents, &contentsLength);
        if (rc != kDerOk)
            return rc;
        if (contentsLength < 1 || contents[0] != kDerTagSequence)
        {
            TraceWrite("DerKeyPair - Bad rsa key");
            return kDerBadEncoding;
        }
        sequence = contents;
        sequenceAvailable = contentsLength;
        // The OCTET STRING form holds an RSAPrivateKey, which starts with a version; the BIT
        // STRING form has the modulus first.
        versioned = true;
    }
    else
    {
        TraceWrite("DerKeyPair - Bad rsa key (no bit string)");
        return kDerBadEncoding;
    }
    const uint8_t* integers = nullptr;
    uint64_t integersLength = 0;
    uint64_t header = 0;
    const int32_t rc = DerGetValue(sequence, sequenceAvailable, &integers, &integersLength, &header);
    if (rc != kDerOk)
    {
        TraceWrite("DerKeyPair - Bad rsa key");
        return rc;
    }
    // Stored before the version is skipped, so the field covers the complete SEQUENCE, head and
    // version included.
    component[kKeySequence] = {sequence, header + integersLength};
    if (versioned && !SkipVersionZero(integers, integersLength))
    {
        TraceWrite("DerKeyPair - Bad rsa key");
        return kDerBadEncoding;
    }
    return ReadRsaIntegers(integers, integersLength);
}

// Writes the magnitudes back to back, without a version or an enclosing SEQUENCE; the callers add
// those. length holds the capacity on entry and the bytes written on success, and stays unchanged
// on failure, although buffer may then be partly filled.
int32_t CDerKeyPair::WriteRsaIntegers(uint8_t* buffer, uint64_t* length, bool withPrivate)
{
    const uint64_t capacity = *length;
    // RSA_D serves as a count here: the parts before it are the modulus and the public exponent.
    // Without a private exponent just those two are written, even when withPrivate is set.
    const int count = (withPrivate && !Magnitude(RSA_D).Empty()) ? RSA_PARTS : RSA_D;
    uint64_t used = 0;
    for (int part = 0; part < count; ++part)
    {
        const DerValue& value = component[kMagnitude + part];
        // Each call is given the space still free and replaces it with the size of its element.
        uint64_t written = capacity - used;
        const int32_t rc =
            DerEncodeUnsignedInteger(kDerTagInteger, value.data, value.length, buffer + used, &written);
        if (rc != kDerOk)
        {
            TraceWrite(kRsaEncodeFailures[part]);
            return rc;
        }
        used += written;
    }
    *length = used;
    return kDerOk;
}

// Builds the BIT STRING form from the inside out: INTEGERs, SEQUENCE head, unused-bits byte, BIT
// STRING head. No version is written even for a private key, which matches what DecodeRsaKey
// expects behind this tag.
int32_t CDerKeyPair::EncodeRsaKey(uint8_t* buffer, uint64_t* length)
{
    if (!buffer || !length)
        return kDerFailed;
    const uint64_t capacity = *length;
    uint64_t used = capacity;
    int32_t rc = WriteRsaIntegers(buffer, &used, true);
    if (rc != kDerOk)
        return rc;
    rc = DerWrapHead(kDerTagSequence, buffer, &used, capacity);
    if (rc != kDerOk)
    {
        TraceWrite("DerKeyPair - Failed to encode rsa top sequence");
        return rc;
    }
    // The shift below needs one byte beyond the SEQUENCE, so an exactly full buffer is refused
    // before memmove could write past its end.
    if (used >= capacity)
        return kDerBufferTooSmall; // no room for the unused-bits byte
    std::memmove(buffer + 1, buffer, used);
    buffer[0] = 0x00;
    ++used;
    rc = DerWrapHead(kDerTagBitString, buffer, &used, capacity);
    if (rc != kDerOk)
    {
        TraceWrite("DerKeyPair - Failed to encode rsa top bit string");
        return rc;
    }
    *length = used;
    return kDerOk;
}

// Copies both values into one block, exponent first, and lets the magnitudes refer to it. The
// values are kept as given, leading zero bytes included. The element views are not set here, as
// nothing was decoded.
int32_t CDerKeyPair::SetRsaPublicKey(const uint8_t* exponent, uint64_t exponentLength, const uint8_t* modulus,
                                     uint64_t modulusLength, CK_MECHANISM_TYPE mechanism)
{
    if ((!exponent && exponentLength) || (!modulus && modulusLength))
        return kDerFailed;
    CBuffer block;
    if (block.Reserve(exponentLength + modulusLength) != CKR_OK ||
        block.Append(exponent, exponentLength) != CKR_OK || block.Append(modulus, modulusLength) != CKR_OK)
        return kDerNoMemory;
    TakeBlock(block);
    // These must follow TakeBlock, because the pointers are taken from m_parse. With a 3-byte
    // exponent the modulus starts at offset 3.
    Magnitude(RSA_E) = {m_parse.data, exponentLength};
    Magnitude(RSA_N) = {m_parse.data + exponentLength, modulusLength};
    return SetKeyType(CKK_RSA, mechanism);
}

// Reads a bare SEQUENCE of modulus and public exponent, without algorithm or version. Fields refer
// to m_parse rather than to the argument, and each failure clears the object, so no half-read key
// remains.
int32_t CDerKeyPair::DecodeRsaPublicKey(const uint8_t* bytes, uint64_t length)
{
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
    {
        TraceWrite("DerKeyPair - Failed to decode top sequence");
        Clear();
        return rc;
    }
    component[kKeySequence] = {m_parse.data, header + contentsLength};
    const uint8_t* p = contents;
    uint64_t remaining = contentsLength;
    const char* missing[] = {"DerKeyPair - Modulus missing", "DerKeyPair - Public exponent missing"};
    for (int part = RSA_N; part <= RSA_E; ++part)
    {
        const uint8_t* value = nullptr;
        uint64_t valueLength = 0;
        uint64_t valueHeader = 0;
        // The three causes, no bytes left, a wrong tag and a bad length, all end in the same
        // encoding error; the code from DerGetValue is not passed on.
        if (!remaining || p[0] != kDerTagInteger ||
            DerGetValue(p, remaining, &value, &valueLength, &valueHeader) != kDerOk)
        {
            TraceWrite(missing[part]);
            Clear();
            return kDerBadEncoding;
        }
        const uint64_t total = valueHeader + valueLength;
        component[kElement + part] = {p, total};
        // Removes every leading zero byte, whereas ReadRsaIntegers removes at most one. The
        // element view stored above keeps them.
        while (valueLength && value[0] == 0x00)
        {
            ++value;
            --valueLength;
        }
        component[kMagnitude + part] = {value, valueLength};
        p += total;
        remaining -= total;
    }
    if (remaining)
        TraceWrite("DerKeyPair - %u bytes ignored at end", remaining);
    SetAlgorithmText(kOidRsaEncryption);
    return kDerOk;
}

// The check for both values comes first, since WriteRsaIntegers does not test them. Passing false
// leaves out the private parts even when the object holds them.
int32_t CDerKeyPair::EncodeRsaPublicKey(uint8_t* buffer, uint64_t* length)
{
    if (!buffer || !length)
        return kDerFailed;
    if (Magnitude(RSA_N).Empty() || Magnitude(RSA_E).Empty())
        return kDerFailed;
    const uint64_t capacity = *length;
    uint64_t used = capacity;
    int32_t rc = WriteRsaIntegers(buffer, &used, false);
    if (rc != kDerOk)
        return rc;
    return DerWrapSequence(buffer, used, capacity, length);
}

// Runs its steps as a chain on rc, so that every failure after the SEQUENCE is opened ends in the
// one block that traces and clears.
int32_t CDerKeyPair::DecodeRsaPrivateKey(const uint8_t* bytes, uint64_t length)
{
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
    if (rc == kDerOk)
    {
        component[kKeySequence] = {m_parse.data, header + contentsLength};
        if (!SkipVersionZero(contents, contentsLength))
            rc = kDerBadEncoding;
    }
    if (rc == kDerOk)
        rc = ReadRsaIntegers(contents, contentsLength);
    // ReadRsaIntegers also succeeds on a modulus and public exponent alone, so the missing private
    // exponent has to be caught here.
    if (rc == kDerOk && Magnitude(RSA_D).Empty())
        rc = kDerBadEncoding; // an RSAPrivateKey has all eight values
    if (rc != kDerOk)
    {
        TraceWrite("DerKeyPair - Bad rsa key");
        Clear();
        return rc;
    }
    SetAlgorithmText(kOidRsaEncryption);
    return kDerOk;
}

// Demands all eight values up front, then writes version 0, the INTEGERs and the SEQUENCE head.
// EncodeRsaKey, in contrast, falls back to a public key.
int32_t CDerKeyPair::EncodeRsaPrivateKey(uint8_t* buffer, uint64_t* length)
{
    if (!buffer || !length)
        return kDerFailed;
    for (int part = 0; part < RSA_PARTS; ++part)
        if (component[kMagnitude + part].Empty())
            return kDerFailed;
    const uint64_t capacity = *length;
    uint64_t used = capacity;
    int32_t rc = DerEncodeInteger64(kDerTagInteger, 0, buffer, &used);
    if (rc != kDerOk)
        return rc;
    // The INTEGERs go behind the version, so their capacity is what it left over: after 02 01 00,
    // three bytes less than the buffer.
    uint64_t integers = capacity - used;
    rc = WriteRsaIntegers(buffer + used, &integers, true);
    if (rc != kDerOk)
        return rc;
    used += integers;
    return DerWrapSequence(buffer, used, capacity, length);
}

// Copies the values present into the record and skips absent ones. Modulus and public exponent are
// required; one missing private value is enough to mark the record as public, though the others
// are still copied. After kDerNoMemory the record may be partly filled.
int32_t CDerKeyPair::ToRsaKey(RsaKey& key) const
{
    if (Magnitude(RSA_N).Empty() || Magnitude(RSA_E).Empty())
        return kDerFailed;
    bool complete = true;
    for (int part = 0; part < RSA_PARTS; ++part)
    {
        const DerValue& value = component[kMagnitude + part];
        if (value.Empty())
        {
            complete = false;
            continue;
        }
        if (!RsaKeySetValue(key, static_cast<RsaPart>(part), value.data, value.length))
            return kDerNoMemory;
    }
    key.privateKey = complete;
    // Counts whole bytes, so a 256-byte modulus gives 2048 whatever its top bits are.
    key.modulusBits = Magnitude(RSA_N).length * 8;
    return kDerOk;
}

// Applies the public key to a signature and strips the PKCS#1 type 1 padding 00 01 FF..FF 00,
// leaving the payload at the start of buffer. The buffer must hold the full signature, not just
// the payload, and its contents are overwritten on some failures too.
bool CDerKeyPair::RsaPublicDecrypt(const uint8_t* signature, uint64_t length, uint8_t* buffer,
                                   uint64_t* bufferLength) const
{
    // At least nine padding bytes, as the update signatures were always made.
    constexpr uint64_t kMinimumPadding = 9;
    // Twelve bytes is the smallest block: 00 01, nine padding bytes and the 00 separator, with an
    // empty payload.
    if (!signature || !buffer || !bufferLength || *bufferLength < length || length < kMinimumPadding + 3)
        return false;
    RsaKey key;
    RsaKeyHold hold(key);
    if (ToRsaKey(key) != kDerOk)
        return false;
    std::memmove(buffer, signature, static_cast<size_t>(length));
    if (RsaPublic(key, buffer, static_cast<size_t>(length)) != CKR_OK || buffer[0] != 0x00 ||
        buffer[1] != 0x01)
        return false;
    uint64_t at = 2;
    while (at < length && buffer[at] == 0xFF)
        ++at;
    // The bound is tested before buffer[at] is read, since padding may run to the end. In a
    // 256-byte block with a 51-byte payload, at is 204 and 256 - 204 - 1 gives 51.
    if (at - 2 < kMinimumPadding || at >= length || buffer[at] != 0x00)
        return false;
    const uint64_t payload = length - at - 1;
    std::memmove(buffer, buffer + at + 1, static_cast<size_t>(payload));
    *bufferLength = payload;
    return true;
}

// Works in two passes: the first trims and measures the values while they still lie in key, the
// second points the fields at the copies in the new block. The object is not touched until the
// block is complete, so an early error leaves it as it was.
int32_t CDerKeyPair::SetRsaKey(const RsaKey& key)
{
    // Values without their leading zero bytes, so they encode as minimal
    // INTEGERs.
    DerValue values[RSA_PARTS];
    uint64_t total = 0;
    for (int part = 0; part < RSA_PARTS; ++part)
    {
        const uint8_t* data = key.value[part].data;
        uint64_t length = data ? key.value[part].length : 0;
        // Stops at one byte, so a zero value stays a single 00 instead of turning into an absent
        // part.
        while (length > 1 && data[0] == 0x00)
        {
            ++data;
            --length;
        }
        values[part] = {data, length};
        total += length;
    }
    if (values[RSA_N].Empty() || values[RSA_E].Empty())
        return kDerFailed;
    CBuffer block;
    if (block.Reserve(total) != CKR_OK)
        return kDerNoMemory;
    for (const DerValue& value : values)
        if (block.Append(value.data, value.length) != CKR_OK)
            return kDerNoMemory;
    TakeBlock(block);
    // Repeats the order of the Append calls to find each copy. With a 256-byte modulus and a
    // 3-byte public exponent, the exponent starts at 256 and the private exponent at 259. An
    // absent part adds nothing.
    uint64_t offset = 0;
    for (int part = 0; part < RSA_PARTS; ++part)
    {
        if (values[part].length)
            component[kMagnitude + part] = {m_parse.data + offset, values[part].length};
        offset += values[part].length;
    }
    SetAlgorithmText(kOidRsaEncryption);
    return kDerOk;
}
