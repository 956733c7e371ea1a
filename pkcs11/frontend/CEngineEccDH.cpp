// ECDH key derivation (CKM_ECDH1_DERIVE): the shared point of the key's
// private value and the other party's public point, its X coordinate Z
// turned into the key value by CKD_NULL or an ANSI X9.63 hash KDF, and the
// new secret key created through the session.

#include "pkcs11/frontend/CEngineEcc.h"
#include "pkcs11/frontend/MechanismTable.h"

#include <cstring>

#include "der/asn1/CDerKeyPair.h"
#include "der/crypto/DigestContext.h"
#include "der/crypto/Ecc.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/frontend/Session.h"
#include "pkcs11/objects/CAttributes.h"
#include "pkcs11/types/Pkcs11.h"

namespace
{

// The hash KDFs of PKCS#11 v2.30 and later (v2.11 names only SHA-1).
constexpr CK_ULONG kKdfSha224 = 5;
constexpr CK_ULONG kKdfSha256 = 6;
constexpr CK_ULONG kKdfSha384 = 7;
constexpr CK_ULONG kKdfSha512 = 8;

// Gives 0 both for CKD_NULL and for an unknown value, so a caller has to test for CKD_NULL before
// it reads 0 as unsupported. No digest mechanism has the value 0.
CK_MECHANISM_TYPE KdfHash(CK_ULONG kdf)
{
    switch (kdf)
    {
    case CKD_SHA1_KDF:
        return CKM_SHA_1;
    case kKdfSha224:
        return CKM_SHA224;
    case kKdfSha256:
        return CKM_SHA256;
    case kKdfSha384:
        return CKM_SHA384;
    case kKdfSha512:
        return CKM_SHA512;
    default:
        return 0;
    }
}

// Returns the sizes and flags by value because the constructor hands them to its base class in the
// initializer list, before any member of the derived class exists.
CK_MECHANISM_INFO DeriveInfo()
{
    CK_MECHANISM_INFO info{};
    CEngineEccDH::MechanismInfo(&info);
    return info;
}

// Shared data in the form the operating system's key providers pass:
// SEQUENCE { OCTET STRING c1, OCTET STRING c2 } with short lengths.
bool SplitProviderSharedData(const CBuffer& data, const uint8_t** c1, size_t* l1, const uint8_t** c2,
                             size_t* l2)
{
    // The smallest input that passes is 30 04 04 00 04 00, with both strings empty. For 30 06 04
    // 01 AA 04 01 BB, first is 1, the second tag is read at offset 5, second is 1, and 6 + 1 + 1
    // matches the length of 8. On success c1 and c2 point into data, which must outlive them; on
    // false the outputs stay untouched.
    const size_t length = data.length;
    const uint8_t* p = data.data;
    // The length test comes first, so an empty buffer is turned away before any byte is read.
    if (length <= 5 || p[0] != 0x30 || p[1] != length - 2 || p[2] != 0x04)
        return false;
    const size_t first = p[3];
    // Leaves room for the second string's tag and length byte, at offsets 4 + first and 5 + first,
    // before either is read.
    if (first > length - 4 || 4 + first + 2 > length || p[4 + first] != 0x04)
        return false;
    const size_t second = p[5 + first];
    // The two strings must fill the buffer exactly; trailing bytes make the whole input count as
    // ordinary shared data.
    if (second > length - first - 4 || 6 + first + second != length)
        return false;
    *c1 = p + 4;
    *l1 = first;
    *c2 = p + 6 + first;
    *l2 = second;
    return true;
}

} // namespace

void CEngineEccDH::MechanismInfo(CK_MECHANISM_INFO* info)
{
    // A null info is ignored. The mechanism table must hold a row for CKM_ECDH1_DERIVE, as the
    // result of Find is used directly.
    if (!info)
        return;
    // The mechanism table's row.
    *info = MechanismTable::Find(CKM_ECDH1_DERIVE)->Info();
}

CEngineEccDH::CEngineEccDH(Session* session) : CEngineEcc(session, CKM_ECDH1_DERIVE, DeriveInfo()) {}

CEngineEccDH::~CEngineEccDH()
{
    m_sharedData.Free();
    m_publicData.Free();
    m_kdf = 0;
}

CK_RV CEngineEccDH::SetParameter(const CK_MECHANISM* mechanism)
{
    if (!mechanism || !mechanism->pParameter || mechanism->ulParameterLen < sizeof(CK_ECDH1_DERIVE_PARAMS))
    {
        TraceWrite("EngineEccDH - Parameters invalid for mechanism");
        return CKR_MECHANISM_PARAM_INVALID;
    }
    // Works on a local copy of the structure, which also removes any demand on the alignment of
    // the caller's pointer.
    CK_ECDH1_DERIVE_PARAMS params;
    memcpy(&params, mechanism->pParameter, sizeof params);
    // A length without a pointer is refused; a pointer with length 0 is accepted and counts as no
    // data.
    if ((params.ulSharedDataLen && !params.pSharedData) || (params.ulPublicDataLen && !params.pPublicData))
    {
        TraceWrite("EngineEccDH - Parameters invalid for mechanism");
        return CKR_MECHANISM_PARAM_INVALID;
    }
    // Both buffers are emptied first because Assign runs only for a nonzero length. Otherwise a
    // parameter without shared data would keep that of the call before.
    m_sharedData.Free();
    m_publicData.Free();
    // The data is copied since the derivation happens in a later call, when the caller's pointers
    // may no longer be valid.
    if ((params.ulSharedDataLen &&
         m_sharedData.Assign(params.pSharedData, params.ulSharedDataLen) != CKR_OK) ||
        (params.ulPublicDataLen && m_publicData.Assign(params.pPublicData, params.ulPublicDataLen) != CKR_OK))
    {
        TraceWrite("EngineEccDH - Out of memory");
        return CKR_HOST_MEMORY;
    }
    m_kdf = params.kdf;
    // CKD_NULL needs its own test, as KdfHash gives 0 for it too.
    if (m_kdf != CKD_NULL && KdfHash(m_kdf) == 0)
    {
        TraceWrite("EngineEccDH - Unsupported key derive function (%u)", static_cast<unsigned>(m_kdf));
        return CKR_MECHANISM_PARAM_INVALID;
    }
    return CKR_OK;
}

CK_RV CEngineEccDH::DeriveKey(CAttributes& pattern, CK_OBJECT_HANDLE* key)
{
    if (m_operation != kDerive)
        return NotInitializedFor("EngineEccDH - Operation not initialized");
    // Placed before the checks and the arithmetic, so every return below, with or without an
    // error, has already passed through it.
    SetIdle();

    // The DES types fix the length themselves and CKA_VALUE_LEN is not consulted for them:
    // CKK_DES3 gives 24. Other types, or a template without a type, need a nonzero CKA_VALUE_LEN.
    CK_ULONG keyLength = 0;
    CK_KEY_TYPE keyType = 0;
    const bool hasType = pattern.GetUlong(CKA_KEY_TYPE, &keyType);
    if (hasType && keyType == CKK_DES)
        keyLength = 8;
    else if (hasType && keyType == CKK_DES2)
        keyLength = 16;
    else if (hasType && keyType == CKK_DES3)
        keyLength = 24;
    else if (!pattern.GetUlong(CKA_VALUE_LEN, &keyLength) || keyLength == 0)
    {
        TraceWrite("EngineEccDH - Unable to calculate key length");
        return CKR_TEMPLATE_INCOMPLETE;
    }

    // The other party's point: 04 || X || Y, X || Y, an OCTET STRING of
    // either, or a SubjectPublicKeyInfo of the key's curve.
    const size_t size = static_cast<size_t>(m_eccKey.bytes);
    // Whatever encoding arrives is brought to one form here, X || Y with each coordinate size
    // bytes long, which is what ComputeSharedPoint expects.
    CBuffer xy;
    if (!m_publicData.length || xy.Reserve(2 * size) != CKR_OK)
    {
        TraceWrite("EngineEccDH - Invalid public key data");
        return CKR_MECHANISM_PARAM_INVALID;
    }
    // Null means that the data is none of the plain point forms, and the SubjectPublicKeyInfo
    // decoder gets its turn. Whether the point lies on the curve is left to ComputeSharedPoint.
    EccPoint* other = EccPointFromEncoding(m_publicData.data, m_publicData.length, size);
    if (other)
    {
        const bool ok = EccPointToBytes(other, size, xy.data, xy.data + size);
        // Freed before ok is looked at, so the failure return does not leak the point.
        EccPointFree(other);
        if (!ok)
        {
            TraceWrite("EngineEccDH - Invalid public key data");
            return CKR_MECHANISM_PARAM_INVALID;
        }
    }
    else
    {
        CDerKeyPair decoded;
        if (decoded.SetEcPublicKeyValue(m_eccKey.curveOid, m_publicData.data, m_publicData.length) != 0)
        {
            TraceWrite("EngineEccDH - Invalid public key data");
            return CKR_MECHANISM_PARAM_INVALID;
        }
        // The copies below take exactly size bytes from each coordinate, so a shorter one would be
        // read past its end and a longer one cut.
        if (decoded.x.length != size || decoded.y.length != size)
        {
            TraceWrite("EngineEccDH - Bad public key size");
            return CKR_MECHANISM_PARAM_INVALID;
        }
        memcpy(xy.data, decoded.x.data, size);
        memcpy(xy.data + size, decoded.y.data, size);
    }
    // The bytes were written straight into the buffer, so the length has to be set by hand;
    // ComputeSharedPoint refuses a point whose length is not 2 * size.
    xy.length = 2 * size;

    CBuffer shared;
    if (shared.Reserve(2 * size) != CKR_OK)
    {
        TraceWrite("EngineEccDH - Unable to allocate buffer");
        return CKR_HOST_MEMORY;
    }
    CK_RV rv = ComputeSharedPoint(xy, shared);
    if (rv != CKR_OK)
    {
        TraceWrite("EngineEccDH - Unable to encrypt buffer");
        return rv;
    }
    CBuffer value;
    rv = DeriveKeyValue(shared.data, shared.length, value, keyLength);
    if (rv != CKR_OK)
    {
        TraceWrite("EngineEccDH - Failed to derive key value");
        return rv;
    }
    // A class the caller put in the template is left as it is; CKO_SECRET_KEY is only filled in
    // when there is none. The pattern is changed in place, so it carries the derived CKA_VALUE
    // after the return, even when CreateObject fails.
    CK_OBJECT_CLASS objectClass = 0;
    const CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    if (!pattern.GetUlong(CKA_CLASS, &objectClass))
        rv = pattern.SetValue(CKA_CLASS, &secret, sizeof secret);
    if (rv == CKR_OK)
        rv = pattern.SetValue(CKA_VALUE, value.data, value.length);
    if (rv == CKR_OK)
        rv = m_session ? m_session->CreateObject(pattern, key) : CKR_SESSION_CLOSED;
    if (rv != CKR_OK)
        TraceWrite("EngineEccDH - Failed to create derived key");
    return rv;
}

CK_RV CEngineEccDH::ComputeSharedPoint(const CBuffer& point, CBuffer& output)
{
    const size_t size = static_cast<size_t>(m_eccKey.bytes);
    if (point.length != 2 * size)
    {
        TraceWrite("EngineEccDH - Bad encrypt data length");
        return CKR_DATA_LEN_RANGE;
    }
    if (output.capacity < 2 * size)
        return ReportNeededLength(output, 2 * size, "EngineEccDH - Buffer too small");
    // A missing curve, a point that does not decode, a key without a private value, a point off
    // the curve and a failed multiplication all end in the same CKR_FUNCTION_FAILED. The && chain
    // keeps the multiplication from running unless the earlier conditions hold.
    EccPoint* other = m_curve ? EccPointFromEncoding(point.data, point.length, size) : nullptr;
    // A point off the curve would leak the private value modulo small orders.
    const bool ok = other && m_eccKey.hasPrivate && EccPointCheck(other, m_curve) &&
                    EccMultiplyPoint(output.data, other, m_eccKey.d, m_curve);
    EccPointFree(other);
    if (!ok)
    {
        TraceWrite("EngineEccDH - Failed to encrypt data");
        return CKR_FUNCTION_FAILED;
    }
    output.length = 2 * size;
    return CKR_OK;
}

CK_RV CEngineEccDH::DeriveKeyValue(const uint8_t* shared, size_t length, CBuffer& output, size_t keyLength)
{
    // The shared point arrives as X || Y and only X is used: on a 256-bit curve length is 64 and
    // zLength 32.
    const size_t zLength = length < m_eccKey.bytes ? length : static_cast<size_t>(m_eccKey.bytes);
    // Both loops below measure progress by output.length, so the buffer must come in empty, as the
    // new one from DeriveKey does.
    if (output.Reserve(keyLength) != CKR_OK)
    {
        TraceWrite("EngineEccDH - Out of memory");
        return CKR_HOST_MEMORY;
    }
    if (m_kdf == CKD_NULL)
    {
        if (m_sharedData.length)
        {
            TraceWrite("EngineEccDH - No KDF specified for shared data");
            return CKR_MECHANISM_PARAM_INVALID;
        }
        if (zLength == 0)
            return CKR_FUNCTION_FAILED;
        // Z, Z, ... cut at the key length.
        while (output.length < keyLength)
        {
            // With a 32-byte Z, a 16-byte key is the first half of Z, and a 48-byte key is Z
            // followed by its first 16 bytes.
            const size_t part = keyLength - output.length < zLength ? keyLength - output.length : zLength;
            output.Append(shared, part);
        }
        return CKR_OK;
    }
    // SetParameter stores m_kdf before checking it, so a refused value can still stand here; this
    // test keeps 0 from reaching DigestInit.
    const CK_MECHANISM_TYPE hash = KdfHash(m_kdf);
    if (!hash)
    {
        TraceWrite("EngineEccDH - Unsupported KDF (%u)", static_cast<unsigned>(m_kdf));
        return CKR_MECHANISM_PARAM_INVALID;
    }
    const uint8_t *c1 = nullptr, *c2 = nullptr;
    size_t l1 = 0, l2 = 0;
    const bool provider = SplitProviderSharedData(m_sharedData, &c1, &l1, &c2, &l2);
    if (provider)
        TraceWrite("EngineEccDH - Microsoft encoded shared data");
    // 64 bytes hold the longest digest KdfHash can choose, SHA-512.
    uint8_t block[64];
    // Each pass adds one digest, the last one cut to what is missing. A 32-byte key with SHA-1
    // takes 20 bytes from counter 1 and 12 from counter 2.
    for (uint32_t counter = 1; output.length < keyLength; ++counter)
    {
        DigestContext context;
        // The counter is hashed as four big-endian bytes and starts at 1, so the first block uses
        // 00 00 00 01.
        const uint8_t count[4] = {static_cast<uint8_t>(counter >> 24), static_cast<uint8_t>(counter >> 16),
                                  static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)};
        // Set anew on each pass: it goes into DigestFinal as the room in block and is read
        // afterwards as the digest's size.
        CK_ULONG blockLength = sizeof block;
        bool ok = ::DigestInit(context, hash, nullptr, 0) == CKR_OK;
        if (provider)
            // Hash(c2 || Z || c1), the same block every time.
            ok = ok && (!l2 || ::DigestUpdate(context, c2, l2) == CKR_OK) &&
                 ::DigestUpdate(context, shared, zLength) == CKR_OK &&
                 (!l1 || ::DigestUpdate(context, c1, l1) == CKR_OK);
        else
            // ANSI X9.63: Hash(Z || counter || shared data).
            ok = ok && ::DigestUpdate(context, shared, zLength) == CKR_OK &&
                 ::DigestUpdate(context, count, sizeof count) == CKR_OK &&
                 (!m_sharedData.length ||
                  ::DigestUpdate(context, m_sharedData.data, m_sharedData.length) == CKR_OK);
        ok = ok && ::DigestFinal(context, block, blockLength) == CKR_OK;
        if (!ok)
        {
            SecureWipe(block, sizeof block);
            TraceWrite("EngineEccDH - Digest shared data failed");
            return CKR_MECHANISM_PARAM_INVALID;
        }
        const size_t part = keyLength - output.length < blockLength ? keyLength - output.length : blockLength;
        output.Append(block, part);
    }
    // The last digest holds key bytes, and possibly more than the key took, so it is wiped here as
    // on the failure path.
    SecureWipe(block, sizeof block);
    return CKR_OK;
}
