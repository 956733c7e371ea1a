// ECDSA signing and verification in software: the key is read from the
// public key object (and the private value from the private key object for
// signing) into a CKeyECC on the curve named by CKA_EC_PARAMS.

#include "pkcs11/frontend/CEngineEcc.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "der/crypto/Ecc.h"
#include "foundation/trace/Trace.h"
#include "pkcs11/frontend/MechanismTable.h"
#include "pkcs11/frontend/Session.h"
#include "pkcs11/objects/CAttributes.h"
#include "pkcs11/objects/MyObject.h"
#include "pkcs11/types/Pkcs11.h"

namespace
{

std::atomic<uint64_t> g_privateKeyDecodes{0};

CK_MECHANISM_INFO EcdsaInfo()
{
    CK_MECHANISM_INFO info{};
    CEngineEcc::MechanismInfo(&info);
    return info;
}

} // namespace

void EccTableKeySizes(CK_ULONG* minimum, CK_ULONG* maximum)
{
    // Found once per process.
    static std::once_flag once;
    static CK_ULONG low = 0, high = 0;
    std::call_once(once,
                   []
                   {
                       const char* name = nullptr;
                       uint64_t bits = 0;
                       size_t index = 0;
                       while (EccEnumCurves(name, bits, index))
                       {
                           if (low == 0 || bits < low)
                               low = bits;
                           if (bits > high)
                               high = bits;
                       }
                   });
    *minimum = low;
    *maximum = high;
}

// ---- Construction --------------------------------------------------------------------

void CEngineEcc::MechanismInfo(CK_MECHANISM_INFO* info)
{
    if (!info)
        return;
    // The mechanism table's row.
    *info = MechanismTable::Find(CKM_ECDSA)->Info();
}

CK_MECHANISM_TYPE CEngineEcc::HashOf(CK_MECHANISM_TYPE mechanism)
{
    const MechanismRow* row = MechanismTable::Find(mechanism);
    return row ? row->digest : 0;
}

CEngineEcc::CEngineEcc(Session* session, CK_MECHANISM_TYPE mechanism)
    : CEngineEcc(session, mechanism, EcdsaInfo())
{
}

CEngineEcc::CEngineEcc(Session* session, CK_MECHANISM_TYPE mechanism, const CK_MECHANISM_INFO& info)
    : CEngineAssymetric(session, mechanism, info, kPaddingNone, HashOf(mechanism))
{
}

CEngineEcc::~CEngineEcc()
{
    EccCurveFree(m_curve);
}

// ---- Initialisation ----------------------------------------------------------------

// The values of a private key as they are kept with its object; CBuffer
// wipes them when the last engine using them lets go.
struct CEngineEcc::DecodedEcKey : DecodedKey
{
    CBuffer params;
    CBuffer point;
    CBuffer value;
};

uint64_t CEngineEcc::PrivateKeyDecodes()
{
    return g_privateKeyDecodes.load();
}

CK_RV CEngineEcc::InitOperation(uint32_t operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key)
{
    const CK_RV rv = CEngineAssymetric::InitOperation(operation, mechanism, key);
    if (rv != CKR_OK)
        TraceWrite("EngineEcc - Generic initialization failed");
    return rv;
}

CK_RV CEngineEcc::LoadKey(CK_OBJECT_HANDLE key)
{
    if (!KeyMatchesOperation(key, CKK_EC))
    {
        TraceWrite("EngineEcc - Bad key type");
        return CKR_KEY_TYPE_INCONSISTENT;
    }
    // Signing and deriving are given the private key.  The curve and the
    // point come from the key itself when it holds them (keys made here
    // do), else from its public partner: a search by CKA_ID alone could
    // find another pair's key when identifiers are shared or missing.
    const bool withPrivate = m_operation == kSign || m_operation == kDerive;
    uint64_t generation = 0;
    if (withPrivate && m_session)
    {
        std::shared_ptr<const DecodedKey> kept = m_session->DecodedKeyOf(key, &generation);
        if (auto decoded = std::dynamic_pointer_cast<const DecodedEcKey>(kept))
            return UseKeyValues(decoded->params, decoded->point, decoded->value);
    }
    CK_OBJECT_HANDLE publicKey = key;
    CK_ATTRIBUTE own[] = {{CKA_EC_PARAMS, nullptr, 0}, {CKA_EC_POINT, nullptr, 0}};
    const bool selfContained = withPrivate && ReadAttributes(key, own, 2) == CKR_OK &&
                               own[0].ulValueLen != 0 && own[1].ulValueLen != 0 &&
                               own[0].ulValueLen != ~CK_ULONG{0} && own[1].ulValueLen != ~CK_ULONG{0};
    if (withPrivate && !selfContained)
    {
        const CK_RV rv = FindCounterpartKey(key, &publicKey);
        if (rv != CKR_OK)
        {
            TraceWrite("EngineEcc - Corresponding public key not found");
            return rv;
        }
    }

    CK_ATTRIBUTE pub[] = {{CKA_EC_PARAMS, nullptr, 0}, {CKA_EC_POINT, nullptr, 0}};
    CK_RV rv = ReadAttributes(publicKey, pub, 2);
    if (rv != CKR_OK)
    {
        TraceWrite("EngineEcc - Failed to get length of public key attributes");
        return rv;
    }
    CBuffer params, point, value;
    if (params.Reserve(pub[0].ulValueLen + 1) != CKR_OK || point.Reserve(pub[1].ulValueLen + 1) != CKR_OK)
        return CKR_HOST_MEMORY;
    pub[0].pValue = params.data;
    pub[1].pValue = point.data;
    rv = ReadAttributes(publicKey, pub, 2);
    if (rv != CKR_OK)
    {
        TraceWrite("EngineEcc - Failed to get public key attribute values");
        return rv;
    }
    params.length = pub[0].ulValueLen;
    point.length = pub[1].ulValueLen;

    if (withPrivate)
    {
        // The private value by the internal read, which passes sensitive
        // values.
        CAttributes all;
        rv = ReadAllAttributes(key, all);
        const void* ref = nullptr;
        CK_ULONG length = 0;
        const bool found = rv == CKR_OK && all.GetValueRef(CKA_VALUE, &ref, &length) == CKR_OK && ref &&
                           reinterpret_cast<uintptr_t>(ref) != kAttributeUnavailable && length;
        if (found)
        {
            if (value.Assign(ref, length) != CKR_OK)
                return CKR_HOST_MEMORY;
        }
        else if (m_keyExtractable)
        {
            TraceWrite(rv != CKR_OK ? "EngineEcc - Failed to get private key attribute values"
                                    : "EngineEcc - Failed to get length of private key value");
            return rv != CKR_OK ? rv : CKR_KEY_TYPE_INCONSISTENT;
        }
        // A key without a readable value that is not extractable stays on its
        // card; the card engines run its private-key step.
    }

    rv = UseKeyValues(params, point, value);
    if (rv != CKR_OK || !withPrivate || !value.length)
        return rv;
    ++g_privateKeyDecodes;
    // Only a key that holds its own curve and point is kept: the values of a
    // public partner could change apart from it.
    if (!selfContained || !m_session)
        return CKR_OK;
    try
    {
        auto decoded = std::make_shared<DecodedEcKey>();
        decoded->params = std::move(params);
        decoded->point = std::move(point);
        decoded->value = std::move(value);
        m_session->KeepDecodedKey(key, std::move(decoded), generation);
    }
    catch (const std::bad_alloc&)
    {
        // Nothing is kept; the next operation reads the values again.
    }
    return CKR_OK;
}

CK_RV CEngineEcc::UseKeyValues(const CBuffer& params, const CBuffer& point, const CBuffer& value)
{
    EccCurveFree(m_curve);
    m_curve = EccCurveFromOid(params.data, params.length);
    if (!m_curve)
    {
        TraceWrite("EngineEcc - Failed to create context");
        return CKR_KEY_TYPE_INCONSISTENT;
    }
    if (!m_eccKey.Load(params.data, params.length, point.data, point.length,
                       value.length ? value.data : nullptr, value.length))
    {
        TraceWrite("EngineEcc - Failed to decode key parameter");
        return CKR_KEY_TYPE_INCONSISTENT;
    }
    m_blockLength = 2 * m_eccKey.bytes;
    return CKR_OK;
}

size_t CEngineEcc::UsedHashLength(size_t length) const
{
    return length < m_eccKey.bytes ? length : static_cast<size_t>(m_eccKey.bytes);
}

// ---- Sign and verify ---------------------------------------------------------------

CK_RV CEngineEcc::HashedInput(const CBuffer& data, CBuffer& digest, const CBuffer*& input,
                              const char* failText)
{
    if (!m_hash)
        return CKR_OK;
    const CK_RV rv = DigestData(data, digest);
    if (rv != CKR_OK)
    {
        TraceWrite(failText);
        return rv;
    }
    input = &digest;
    return CKR_OK;
}

CK_RV CEngineEcc::Sign(const CBuffer& data, CBuffer& output)
{
    if (m_operation != kSign)
        return NotInitializedFor("EngineEcc - Operation not initialized");
    const uint64_t size = m_eccKey.bytes;
    if (output.capacity < 2 * size)
        return ReportNeededLength(output, 2 * size, "EngineEcc - Buffer too small");
    SetIdle();
    CBuffer digest;
    const CBuffer* input = &data;
    const CK_RV rv = HashedInput(data, digest, input, "EngineEcc - Failed to digest data");
    if (rv != CKR_OK)
        return rv;
    // Raw data (a hash the caller made) may be up to twice the curve size;
    // longer hashes of the hashing mechanisms are cut like any other.
    if (!m_hash && input->length > 2 * size)
    {
        TraceWrite("EngineEcc - Invalid data length");
        return CKR_DATA_LEN_RANGE;
    }
    if (!m_curve || !m_eccKey.hasPrivate ||
        !EcdsaSign(output.data, m_eccKey.d, nullptr, input->data, UsedHashLength(input->length), m_curve))
    {
        TraceWrite("EngineEcc - Failed to sign data");
        return CKR_FUNCTION_FAILED;
    }
    output.length = 2 * size;
    return CKR_OK;
}

CK_RV CEngineEcc::Verify(const CBuffer& signature, const CBuffer& data)
{
    if (m_operation != kVerify)
        return NotInitializedFor("EngineEcc - Operation not initialized");
    SetIdle();
    CBuffer digest;
    const CBuffer* input = &data;
    const CK_RV rv = HashedInput(data, digest, input, "EngineEcc - Failed to digest data");
    if (rv != CKR_OK)
        return rv;
    if (signature.length != 2 * m_eccKey.bytes)
    {
        TraceWrite("EngineEcc - Invalid signature length");
        return CKR_SIGNATURE_LEN_RANGE;
    }
    if (!m_curve || !EcdsaVerify(signature.data, m_eccKey.x, m_eccKey.y, input->data,
                                 UsedHashLength(input->length), m_curve))
    {
        TraceWrite("EngineEcc - Failed to verify data");
        return CKR_SIGNATURE_INVALID;
    }
    return CKR_OK;
}
