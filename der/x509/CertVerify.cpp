// Signature checks of certificates: the digest of the signed bytes is
// compared with what the public-key operation recovers (RSA: the whole
// PKCS#1 v1.5 block is rebuilt and compared byte for byte) or checked by
// ECDSA verification.  Every length taken from the signature is checked
// before it is used.
#include "der/x509/CertVerify.h"

#include "der/asn1/CDerKeyPair.h"
#include "der/crypto/DigestContext.h"
#include "der/crypto/Ecc.h"
#include "der/crypto/Rsa.h"
#include "der/x509/CDerCert.h"
#include "foundation/trace/Trace.h"

#include <cstring>
#include <memory>
#include <vector>

namespace
{

// Picks the verification path in DerVerifySignature. The key type found in the
// SubjectPublicKeyInfo must agree with it, or the check ends in kDerFailed before any signature
// byte is read.
enum class SignKind
{
    Rsa,
    Ecdsa
};

// One supported algorithm: the dotted OID that names it, the public-key scheme and the digest to
// run over the signed bytes.
struct SignAlgorithm
{
    const char* oid;
    SignKind kind;
    CK_MECHANISM_TYPE digest;
};

// An OID without a row here ends in kDerNoAlgorithm. A new RSA row also needs its digest in
// kDigestInfo, because VerifyRsa answers kDerBadEncoding when it finds no head. The longest digest
// listed has to fit the 64-byte hash buffer of DerVerifySignature.
constexpr SignAlgorithm kAlgorithms[] = {
    {"1.2.840.113549.1.1.5", SignKind::Rsa, CKM_SHA_1},
    {"1.2.840.113549.1.1.14", SignKind::Rsa, CKM_SHA224},
    {"1.2.840.113549.1.1.11", SignKind::Rsa, CKM_SHA256},
    {"1.2.840.113549.1.1.12", SignKind::Rsa, CKM_SHA384},
    {"1.2.840.113549.1.1.13", SignKind::Rsa, CKM_SHA512},
    {"1.2.840.10045.4.1", SignKind::Ecdsa, CKM_SHA_1},
    {"1.2.840.10045.4.3.1", SignKind::Ecdsa, CKM_SHA224},
    {"1.2.840.10045.4.3.2", SignKind::Ecdsa, CKM_SHA256},
    {"1.2.840.10045.4.3.3", SignKind::Ecdsa, CKM_SHA384},
    {"1.2.840.10045.4.3.4", SignKind::Ecdsa, CKM_SHA512},
};

// DER DigestInfo heads (everything before the digest bytes).
struct DigestInfoHead
{
    CK_MECHANISM_TYPE digest;
    // Sized for the longest head. Shorter ones are padded with zeros that are not part of the
    // encoding, so readers must go by length: the SHA-1 row uses 15 of the 19 bytes.
    uint8_t bytes[19];
    size_t length;
};

constexpr DigestInfoHead kDigestInfo[] = {
    {CKM_SHA_1,
     {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14},
     15},
    {CKM_SHA224,
     {0x30, 0x2D, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00,
      0x04, 0x1C},
     19},
    {CKM_SHA256,
     {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00,
      0x04, 0x20},
     19},
    {CKM_SHA384,
     {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00,
      0x04, 0x30},
     19},
    {CKM_SHA512,
     {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00,
      0x04, 0x40},
     19},
};

// Compares the whole OID text exactly. A null oid matches no row and gives null, just like an
// unknown one.
const SignAlgorithm* FindAlgorithm(const char* oid)
{
    for (const SignAlgorithm& algorithm : kAlgorithms)
        if (oid && std::strcmp(algorithm.oid, oid) == 0)
            return &algorithm;
    return nullptr;
}

// Runs init, update and final in one go and stops at the first step that fails; out and outLength
// hold a digest only when the result is true. The caller provides room for the longest digest.
bool Digest(CK_MECHANISM_TYPE mechanism, const uint8_t* data, uint64_t length, uint8_t* out,
            CK_ULONG& outLength)
{
    DigestContext context;
    return DigestInit(context, mechanism, nullptr, 0) == CKR_OK &&
           DigestUpdate(context, data, static_cast<size_t>(length)) == CKR_OK &&
           DigestFinal(context, out, outLength) == CKR_OK;
}

// Builds the one block that a valid signature may recover and compares it as a whole, instead of
// parsing the recovered bytes. Padding, DigestInfo and digest are thus all checked by a single
// comparison, with no lengths read from the recovered data.
int32_t VerifyRsa(const CDerKeyPair& key, CK_MECHANISM_TYPE digest, const uint8_t* hash, CK_ULONG hashLength,
                  const uint8_t* signature, uint64_t signatureLength)
{
    size_t headLength = 0;
    const uint8_t* head = DerDigestInfoHead(digest, &headLength);
    RsaKey rsaKey;
    RsaKeyHold rsaHold(rsaKey);
    const int32_t rc = key.ToRsaKey(rsaKey);
    // Only a lack of memory keeps its own code. Any other key failure, and a digest without a
    // head, is reported as kDerBadEncoding.
    if (rc != kDerOk || !head)
        return rc == kDerNoMemory ? kDerNoMemory : kDerBadEncoding;
    const uint64_t modulusLength = rsaKey.value[RSA_N].length;
    const uint64_t infoLength = headLength + hashLength;
    // The 11 bytes are 00 01, at least eight FF and the 00 before the DigestInfo. With SHA-256 the
    // DigestInfo takes 19 + 32 = 51 bytes, so the modulus needs at least 62. This test also keeps
    // the index subtractions below from wrapping.
    if (signatureLength != modulusLength || modulusLength < infoLength + 11)
        return kDerFailed;
    // The block that a valid signature recovers: 00 01 FF .. FF 00 DigestInfo.
    std::vector<uint8_t> expected(modulusLength, 0xFF);
    // The vector starts as all FF, so only the other bytes are set. For a 256-byte modulus and
    // SHA-256: 00 at 0, 01 at 1, FF from 2 to 203, 00 at 204, the head from 205 and the digest
    // from 224 to the end.
    expected[0] = 0x00;
    expected[1] = 0x01;
    expected[modulusLength - infoLength - 1] = 0x00;
    std::memcpy(&expected[modulusLength - infoLength], head, headLength);
    std::memcpy(&expected[modulusLength - hashLength], hash, hashLength);
    // RsaPublic works in place and leaves the recovered block in its buffer, so it gets a copy of
    // the caller's const signature.
    std::vector<uint8_t> block(signature, signature + signatureLength);
    if (RsaPublic(rsaKey, block.data(), block.size()) != CKR_OK)
        return kDerFailed;
    return block == expected ? kDerOk : kDerFailed;
}

// One INTEGER of an ECDSA signature into a field of size bytes: -3 for a
// negative or non-minimal value, -1 for one too large for the curve.
int32_t TakeInteger(const uint8_t*& p, uint64_t& remaining, uint8_t* out, uint64_t size)
{
    DerValue value;
    if (remaining < 2 || DerGetTaggedValue(p, remaining, &value, kDerTagInteger) != kDerOk || value.Empty())
        return kDerBadEncoding;
    const uint8_t* digits = value.data;
    uint64_t length = value.length;
    // A set top bit makes a DER INTEGER negative, which r and s can never be.
    if (digits[0] & 0x80)
        return kDerBadEncoding;
    // A leading 00 is allowed only to keep a set top bit from reading as a sign. 00 FF becomes the
    // single digit FF, 00 7F is refused, and a lone 00 stays as the value zero.
    if (length > 1 && digits[0] == 0)
    {
        if ((digits[1] & 0x80) == 0)
            return kDerBadEncoding; // not minimal
        ++digits;
        --length;
    }
    // Tested after the sign byte is dropped, so a 33-byte value that starts with 00 still fits a
    // 32-byte curve.
    if (length > size)
        return kDerFailed;
    // Right-aligns the number in its fixed field: the single digit FF with size 32 gives 31 zero
    // bytes and then FF.
    std::memset(out, 0, size);
    std::memcpy(out + size - length, digits, length);
    // Counted from value rather than from digits, which may have moved past a sign byte. The
    // distance from p includes the tag and length bytes, so p lands on the next element.
    const uint64_t consumed = static_cast<uint64_t>(value.data + value.length - p);
    p += consumed;
    remaining -= consumed;
    return kDerOk;
}

// Frees the curve on every return path of VerifyEcdsa. When the OID yields no curve, the
// destructor passes on the null pointer.
struct CurveHolder
{
    EccCurve* curve;
    ~CurveHolder() { EccCurveFree(curve); }
};

int32_t VerifyEcdsa(const CDerKeyPair& key, const uint8_t* hash, CK_ULONG hashLength,
                    const uint8_t* signature, uint64_t signatureLength)
{
    CurveHolder holder{EccCurveFromOid(key.curve.data, static_cast<size_t>(key.curve.length))};
    EccCurve* curve = holder.curve;
    // The upper limits on the coordinate lengths keep the offsets size - key.x.length and size -
    // key.y.length further down from wrapping.
    if (!curve || key.x.Empty() || key.y.Empty() || key.x.length > curve->bytes ||
        key.y.length > curve->bytes)
        return kDerFailed;
    const uint64_t size = curve->bytes;
    // SEQUENCE { INTEGER r, INTEGER s } filling the signature exactly.
    DerValue sequence;
    uint64_t header = 0;
    // DerGetLength supplies the size of the tag and length bytes. A header of 2 and a content of
    // 70 need a signature of exactly 72 bytes; anything after the SEQUENCE is refused.
    if (signatureLength < 2 ||
        DerGetTaggedValue(signature, signatureLength, &sequence, kDerTagSequence) != kDerOk ||
        sequence.Empty() || DerGetLength(signature, signatureLength, &header) < 0 ||
        header + sequence.length != signatureLength)
        return kDerBadEncoding;
    // r fills the first half and s the second, each padded on the left to the curve's size, which
    // is the layout handed to EcdsaVerify.
    std::vector<uint8_t> rs(2 * size);
    const uint8_t* p = sequence.data;
    uint64_t remaining = sequence.length;
    int32_t rc = TakeInteger(p, remaining, rs.data(), size);
    if (rc == kDerOk)
        rc = TakeInteger(p, remaining, rs.data() + size, size);
    // Nothing may follow s inside the SEQUENCE either.
    if (rc == kDerOk && remaining != 0)
        rc = kDerBadEncoding;
    if (rc != kDerOk)
        return rc;
    // The decoded coordinates may be shorter than the field, so they are right-aligned behind
    // zeros.
    std::vector<uint8_t> x(size, 0);
    std::vector<uint8_t> y(size, 0);
    std::memcpy(x.data() + size - key.x.length, key.x.data, key.x.length);
    std::memcpy(y.data() + size - key.y.length, key.y.data, key.y.length);
    // The leftmost bits of a digest longer than the order are used.
    const size_t used = hashLength > size ? static_cast<size_t>(size) : static_cast<size_t>(hashLength);
    // On a 32-byte curve a SHA-512 digest goes in as its first 32 of 64 bytes, while a SHA-1
    // digest goes in whole with its 20.
    return EcdsaVerify(rs.data(), x.data(), y.data(), hash, used, curve) ? kDerOk : kDerFailed;
}

} // namespace

// The result points into a constant table, so it stays valid and must not be freed. length may be
// null and is left alone when no row matches.
const uint8_t* DerDigestInfoHead(CK_MECHANISM_TYPE digest, size_t* length)
{
    for (const DigestInfoHead& info : kDigestInfo)
        if (info.digest == digest)
        {
            if (length)
                *length = info.length;
            return info.bytes;
        }
    return nullptr;
}

// The algorithm is looked up first, so an unsupported OID gives kDerNoAlgorithm whatever the other
// arguments hold. The key is decoded next, and only then is the data hashed.
int32_t DerVerifySignature(const char* algorithmOid, const uint8_t* data, uint64_t dataLength,
                           const uint8_t* signature, uint64_t signatureLength, const uint8_t* publicKeyInfo,
                           uint64_t publicKeyInfoLength)
{
    const SignAlgorithm* algorithm = FindAlgorithm(algorithmOid);
    if (!algorithm)
    {
        TraceWrite("DerCertificate - Signature algorithm %s not supported", algorithmOid ? algorithmOid : "");
        return kDerNoAlgorithm;
    }
    // Null data is accepted only together with a length of zero, which means an empty message.
    if ((!data && dataLength) || !signature || !publicKeyInfo)
        return kDerFailed;
    CDerKeyPair key;
    uint64_t type = 0;
    if (key.Decode(publicKeyInfo, publicKeyInfoLength) != kDerOk || key.GetKeyType(&type) != kDerOk)
        return kDerBadEncoding;
    uint8_t hash[64];
    CK_ULONG hashLength = 0;
    if (!Digest(algorithm->digest, data, dataLength, hash, hashLength))
        return kDerFailed;
    // A key that decodes but belongs to the other scheme, such as an EC key under an RSA
    // algorithm, is a failed check and not a bad encoding.
    if (algorithm->kind == SignKind::Rsa)
        return type == CKK_RSA
                   ? VerifyRsa(key, algorithm->digest, hash, hashLength, signature, signatureLength)
                   : kDerFailed;
    return type == CKK_EC ? VerifyEcdsa(key, hash, hashLength, signature, signatureLength) : kDerFailed;
}

int32_t DerCertVerifySignature(CDerCert& certificate, CDerCert& issuer)
{
    // A decoded TBSCertificate tells its size; one built in memory fits
    // the coder's area plus the key.
    uint64_t infoLength = 0;
    // A call that only asks for the size. Its return code is not needed, because a length still at
    // zero selects the estimate below.
    certificate.GetInfoEncoding(nullptr, &infoLength);
    if (infoLength == 0)
        infoLength =
            CDerCert::kAreaSize + issuer.PublicKeyInfo().length + certificate.PublicKeyInfo().length + 64;
    std::vector<uint8_t> info(infoLength);
    // infoLength goes in as the room of the buffer. The verification below takes infoLength and
    // not info.size(), since the estimated room can be larger than the encoding.
    if (certificate.GetInfoEncoding(info.data(), &infoLength) != kDerOk)
        return kDerFailed;
    char oid[kDerOidTextSize];
    uint8_t parameters[512];
    uint64_t parametersLength = sizeof(parameters);
    // Room for RSA signatures of keys up to 16,384 bits.
    std::vector<uint8_t> signature(2048);
    uint64_t signatureLength = signature.size();
    if (certificate.GetSignature(oid, sizeof(oid), parameters, &parametersLength, signature.data(),
                                 &signatureLength) != kDerOk)
        return kDerFailed;
    // Refers to data held by issuer, so issuer must stay unchanged until the verification returns.
    const DerValue& publicKeyInfo = issuer.PublicKeyInfo();
    if (publicKeyInfo.Empty())
        return kDerFailed;
    return DerVerifySignature(oid, info.data(), infoLength, signature.data(), signatureLength,
                              publicKeyInfo.data, publicKeyInfo.length);
}
