// The key coder's frame: whole-key decoding and encoding, the algorithm,
// key type, size and identity.  RSA and EC specifics are in
// CDerKeyPairRsa.cpp and CDerKeyPairEc.cpp.
#include "der/asn1/CDerKeyPair.h"

#include "der/crypto/Ecc.h"
#include "der/crypto/Sha1.h"
#include "foundation/trace/Trace.h"

#include <cstring>
#include <utility>

namespace
{

// Both identifiers count as one key type, so a PSS key is decoded and encoded by the same RSA
// methods. An empty text matches neither this test nor IsEcOid; EncodeAlgorithm and EncodeKey
// check for it themselves.
bool IsRsaOid(const char* text)
{
    return std::strcmp(text, kOidRsaEncryption) == 0 || std::strcmp(text, kOidRsaPss) == 0;
}

bool IsEcOid(const char* text)
{
    return std::strcmp(text, kOidEcPublicKey) == 0;
}

bool SameBytes(const DerValue& a, const DerValue& b)
{
    // Two empty values are equal. The length test in front of memcmp keeps the null pointers of
    // empty values out of that call.
    return a.length == b.length && (a.length == 0 || std::memcmp(a.data, b.data, a.length) == 0);
}

bool IsPssMechanism(CK_MECHANISM_TYPE mechanism)
{
    return mechanism == CKM_RSA_PKCS_PSS || mechanism == CKM_SHA1_RSA_PKCS_PSS ||
           mechanism == CKM_SHA256_RSA_PKCS_PSS || mechanism == CKM_SHA384_RSA_PKCS_PSS ||
           mechanism == CKM_SHA512_RSA_PKCS_PSS;
}

} // namespace

CDerKeyPair::CDerKeyPair()
{
    // curveText has no initializer of its own, so without this call its first byte, which
    // GetKeyBits tests, would be undefined.
    ForgetFields();
}

CDerKeyPair::~CDerKeyPair()
{
    CDerKeyPair::Clear();
}

// The DerValue fields are plain references, so this frees nothing. It has to run whenever the
// parse copy is replaced or released, or the fields would point into freed memory.
void CDerKeyPair::ForgetFields()
{
    algorithm = DerAlgorithm{};
    for (DerValue& value : component)
        value = DerValue{};
    curve = DerValue{};
    std::memset(curveText, 0, sizeof(curveText));
    x = DerValue{};
    y = DerValue{};
}

int32_t CDerKeyPair::Clear()
{
    ForgetFields();
    return CDer::Clear();
}

void CDerKeyPair::TakeBlock(CBuffer& block)
{
    // The block must be complete before this call, because Clear releases the parse copy from
    // which its parts may have been taken. The encoding copy goes as well, so GetEncoding has none
    // to give after a raw-value setter.
    Clear();
    m_parse = std::move(block);
}

int32_t CDerKeyPair::SequenceContents(const uint8_t* bytes, uint64_t length, const uint8_t** contents,
                                      uint64_t* contentsLength, uint64_t* header)
{
    // A tag and one length byte are the least an element can have, and the test also makes
    // bytes[0] readable. Short input gives kDerBadLength, a different tag kDerBadEncoding.
    if (!bytes || length < 2)
        return kDerBadLength;
    if (bytes[0] != kDerTagSequence)
        return kDerBadEncoding;
    return DerGetValue(bytes, length, contents, contentsLength, header);
}

void CDerKeyPair::SetAlgorithmText(const char* oid)
{
    algorithm = DerAlgorithm{};
    // The copy stops one byte short of the array to leave room for the terminator.
    std::strncpy(algorithm.oidText, oid, sizeof(algorithm.oidText) - 1);
}

int32_t CDerKeyPair::Decode(const uint8_t* bytes, uint64_t length)
{
    // The fields go first; the copies are replaced only once the new ones
    // exist, so the bytes may even be this coder's own encoding.
    ForgetFields();
    int32_t rc = CDer::Decode(bytes, length);
    if (rc != kDerOk)
    {
        TraceWrite("DerKeyPair - Generic decoding failed");
        Clear();
        return rc;
    }
    const uint8_t* contents = nullptr;
    uint64_t contentsLength = 0;
    uint64_t topHeader = 0;
    rc = SequenceContents(m_parse.data, m_parse.length, &contents, &contentsLength, &topHeader);
    if (rc != kDerOk)
    {
        TraceWrite("DerKeyPair - Failed to decode top sequence");
        Clear();
        return rc;
    }
    // [version INTEGER,] AlgorithmIdentifier, key.
    const char* names[] = {"algorithm", "key"};
    const uint8_t* p = contents;
    uint64_t remaining = contentsLength;
    bool first = true;
    // child counts the elements handed on, not the ones passed over. A leading version 02 01 00
    // has header 2 and length 1, so p moves by 3 while child stays 0 and the algorithm is still
    // expected next.
    for (int child = 0; child < 2;)
    {
        uint64_t header = 0;
        const int32_t childLength = DerGetLength(p, remaining, &header);
        if (childLength < 0)
        {
            TraceWrite("DerKeyPair - Failed to get %s", names[child]);
            Clear();
            return childLength;
        }
        const uint64_t total = header + static_cast<uint64_t>(childLength);
        // Just the first element can be a version; an INTEGER further on is handed to
        // DecodeAlgorithm or DecodeKey like other elements.
        const bool version = first && p[0] == kDerTagInteger;
        first = false;
        if (!version)
        {
            // The algorithm has to come first: DecodeKey picks RSA or EC by its OID text, and
            // DecodeEcKey reads the curve from its parameters.
            rc = child == 0 ? DecodeAlgorithm(p, total) : DecodeKey(p, total);
            if (rc != kDerOk)
            {
                Clear();
                return rc;
            }
            ++child;
        }
        p += total;
        remaining -= total;
    }
    if (remaining)
        TraceWrite("DerKeyPair - %u bytes ignored at end", remaining);
    return kDerOk;
}

int32_t CDerKeyPair::Encode(uint8_t* buffer, uint64_t* length)
{
    if (!buffer || !length)
        return kDerFailed;
    // The two elements are written from the start of the buffer and the SEQUENCE head is put in
    // front of them at the end, so the capacity must cover the finished form. The caller's length
    // changes on success alone.
    const uint64_t capacity = *length;
    uint64_t used = capacity;
    int32_t rc = EncodeAlgorithm(buffer, &used);
    if (rc != kDerOk)
    {
        TraceWrite("DerKeyPair - Failed to encode algorithm");
        return rc;
    }
    uint64_t keyLength = capacity - used;
    // EncodeAlgorithm must have run by now. It fills an empty OID text from the values held,
    // whereas EncodeKey takes an empty text for RSA and would send an EC key the wrong way.
    rc = EncodeKey(buffer + used, &keyLength);
    if (rc != kDerOk)
    {
        TraceWrite("DerKeyPair - Failed to encode key pair");
        return rc;
    }
    used += keyLength;
    rc = DerWrapHead(kDerTagSequence, buffer, &used, capacity);
    if (rc != kDerOk)
    {
        TraceWrite("DerKeyPair - Failed to encode key pair top sequence");
        return rc;
    }
    *length = used;
    return kDerOk;
}

// The private values play no part, so a private key matches its own public half. RSA values decide
// when both keys hold them, otherwise the points do; two keys without public values are not the
// same.
bool CDerKeyPair::IsSameKey(const CDerKeyPair& other) const
{
    const DerValue& n = Magnitude(RSA_N);
    const DerValue& e = Magnitude(RSA_E);
    if (!n.Empty() && !e.Empty() && !other.Magnitude(RSA_N).Empty() && !other.Magnitude(RSA_E).Empty())
        return SameBytes(n, other.Magnitude(RSA_N)) && SameBytes(e, other.Magnitude(RSA_E));
    if (!x.Empty() && !y.Empty() && !other.x.Empty() && !other.y.Empty())
        return SameBytes(x, other.x) && SameBytes(y, other.y);
    return false;
}

int32_t CDerKeyPair::GetKeyType(uint64_t* type) const
{
    if (!type)
        return kDerFailed;
    if (IsRsaOid(algorithm.oidText))
        *type = CKK_RSA;
    else if (IsEcOid(algorithm.oidText))
        *type = CKK_EC;
    else
        return kDerFailed;
    return kDerOk;
}

// An unknown type leaves the algorithm as it was. A known one also drops the decoded parameters,
// and the mechanism matters for RSA alone.
int32_t CDerKeyPair::SetKeyType(uint64_t type, CK_MECHANISM_TYPE mechanism)
{
    if (type == CKK_EC)
        SetAlgorithmText(kOidEcPublicKey);
    else if (type == CKK_RSA)
        SetAlgorithmText(IsPssMechanism(mechanism) ? kOidRsaPss : kOidRsaEncryption);
    else
        return kDerFailed;
    return kDerOk;
}

int32_t CDerKeyPair::GetKeyBits(uint64_t* bits)
{
    if (!bits)
        return kDerFailed;
    *bits = 0;
    if (IsRsaOid(algorithm.oidText))
    {
        // The size counts whole bytes of the magnitude: a modulus of 257 content bytes with a
        // leading 00 is held as 256 bytes and gives 2048.
        if (Magnitude(RSA_N).Empty())
            return kDerFailed;
        *bits = Magnitude(RSA_N).length * 8;
        return kDerOk;
    }
    if (IsEcOid(algorithm.oidText))
    {
        // A caller may have pointed curve at its own bytes without setting the text, so the text
        // is made here on first use. This is why the method is not const.
        if (!curveText[0] && !curve.Empty())
            DerOidToText(curve.data, curve.length, curveText, sizeof(curveText));
        uint64_t curveBits = 0;
        if (curveText[0] && EccCurveBits(curveText, curveBits))
        {
            *bits = curveBits;
            return kDerOk;
        }
    }
    return kDerFailed;
}

int32_t CDerKeyPair::SetPublicKey(uint64_t type, const uint8_t* first, uint64_t firstLength,
                                  const uint8_t* second, uint64_t secondLength, CK_MECHANISM_TYPE mechanism)
{
    // Turns away other key types before a setter runs. The mechanism is left out here because
    // SetRsaPublicKey receives it.
    if (SetKeyType(type, 0) != kDerOk)
        return kDerFailed;
    if (type == CKK_EC)
        return SetEcPublicPoint(first, firstLength, second, secondLength);
    return SetRsaPublicKey(first, firstLength, second, secondLength, mechanism);
}

int32_t CDerKeyPair::DecodeAnyPublicKey(const uint8_t* bytes, uint64_t length)
{
    if (!bytes || length <= 2)
        return kDerFailed;
    if (bytes[0] == kDerTagSequence)
    {
        const uint8_t* contents = nullptr;
        uint64_t contentsLength = 0;
        const int32_t rc = DerGetValue(bytes, length, &contents, &contentsLength);
        if (rc != kDerOk)
            return rc;
        if (contentsLength <= 2)
            return kDerFailed;
        // The first inner tag tells the two SEQUENCE forms apart: 30 .. 02 starts with a modulus
        // and is a bare RSAPublicKey, 30 .. 30 starts with an AlgorithmIdentifier.
        if (contents[0] == kDerTagInteger)
            return DecodeRsaPublicKey(bytes, length);
        return Decode(bytes, length);
    }
    if (bytes[0] == kDerTagOctetString)
        return SetEcPointValue(bytes, length);
    return kDerFailed;
}

bool CDerKeyPair::IsUnset() const
{
    // This tests the element slot, not the magnitude. The EC methods fill the magnitude alone, so
    // an EC key with a private scalar still gives true.
    return component[kElement + RSA_D].Empty();
}

int32_t CDerKeyPair::DecodeAlgorithm(const uint8_t* element, uint64_t length)
{
    return DerDecodeAlgorithm(element, length, &algorithm);
}

int32_t CDerKeyPair::EncodeAlgorithm(uint8_t* buffer, uint64_t* length)
{
    if (!algorithm.oidText[0])
    {
        if (!Magnitude(RSA_N).Empty() && !Magnitude(RSA_E).Empty())
            SetAlgorithmText(kOidRsaEncryption);
        else if (!curve.Empty())
            SetAlgorithmText(kOidEcPublicKey);
        else
            return kDerNoAlgorithm;
    }
    // The record is built from the curve field instead of the decoded parameters, so a curve
    // learnt from the private key's own [0] field, or set by a caller, reaches the algorithm too.
    DerAlgorithm written;
    std::memcpy(written.oidText, algorithm.oidText, sizeof(written.oidText));
    if (IsEcOid(algorithm.oidText))
        written.parameters = curve; // NULL when no curve is held
    return DerEncodeAlgorithm(written, buffer, length);
}

int32_t CDerKeyPair::DecodeKey(const uint8_t* element, uint64_t length)
{
    if (IsRsaOid(algorithm.oidText))
        return DecodeRsaKey(element, length);
    if (IsEcOid(algorithm.oidText))
        return DecodeEcKey(element, length);
    TraceWrite("DerKeyPair - Key type %s not supported", static_cast<const char*>(algorithm.oidText));
    return kDerNoAlgorithm;
}

int32_t CDerKeyPair::EncodeKey(uint8_t* buffer, uint64_t* length)
{
    if (!algorithm.oidText[0] || IsRsaOid(algorithm.oidText))
        return EncodeRsaKey(buffer, length);
    if (IsEcOid(algorithm.oidText))
        return EncodeEcKey(buffer, length);
    TraceWrite("DerKeyPair - Key type %s not supported", static_cast<const char*>(algorithm.oidText));
    return kDerNoAlgorithm;
}

bool CDerKeyPair::GetKeyId(uint8_t* buffer, uint64_t capacity) const
{
    if (!buffer)
        return false;
    Sha1Context context;
    // The modulus wins when both kinds of value are held. It is hashed without its leading 00, and
    // the point without its 04 mark.
    if (!Magnitude(RSA_N).Empty())
    {
        Sha1Init(context);
        Sha1Update(context, Magnitude(RSA_N).data, Magnitude(RSA_N).length);
    }
    else if (!x.Empty() && !y.Empty())
    {
        Sha1Init(context);
        Sha1Update(context, x.data, x.length);
        Sha1Update(context, y.data, y.length);
    }
    else
        return false;
    uint8_t digest[20];
    Sha1Final(context, digest);
    // With capacity 8 the first 8 digest bytes are written; with capacity 64 just 20 are, and the
    // rest of the buffer stays untouched.
    std::memcpy(buffer, digest, capacity < sizeof(digest) ? capacity : sizeof(digest));
    return true;
}

int32_t CDerKeyPair::ReservedSlot()
{
    return kDerFailed;
}

int32_t CDerKeyPair::EncodePrivateKeyInfo(uint8_t* buffer, uint64_t* length)
{
    if (!buffer || !length)
        return kDerFailed;
    // RSA and EC keys share this slot for their private value, so one test serves both.
    if (Magnitude(RSA_D).Empty())
        return kDerFailed;
    const uint64_t capacity = *length;
    uint64_t used = capacity;
    int32_t rc = DerEncodeInteger64(kDerTagInteger, 0, buffer, &used);
    if (rc != kDerOk)
        return rc;
    // used is the end of what is written and part the room behind it, then the size of the next
    // piece. With capacity 200 the version 02 01 00 takes 3 bytes and leaves 197 for the
    // algorithm.
    uint64_t part = capacity - used;
    rc = EncodeAlgorithm(buffer + used, &part);
    if (rc != kDerOk)
        return rc;
    used += part;
    part = capacity - used;
    if (IsEcOid(algorithm.oidText))
        rc = WriteEcPrivateKey(buffer + used, &part, false); // the curve is in the algorithm
    else
        rc = EncodeRsaPrivateKey(buffer + used, &part);
    if (rc != kDerOk)
        return rc;
    // Only the key at the tail is wrapped here; version and algorithm in front of it stay in
    // place. part grows by the new head, so it is added to used afterwards.
    rc = DerWrapHead(kDerTagOctetString, buffer + used, &part, capacity - used);
    if (rc != kDerOk)
        return rc;
    used += part;
    return DerWrapSequence(buffer, used, capacity, length);
}
