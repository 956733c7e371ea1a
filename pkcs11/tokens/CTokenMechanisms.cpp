// The mechanism table of a token and the mechanism policy checks.
#include "pkcs11/tokens/CToken.h"

#include "der/crypto/Ecc.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CriticalHold.h"
#include "foundation/util/LengthRule.h"
#include "pkcs11/frontend/CryptoKi.h"

namespace
{

constexpr CK_FLAGS kDigest = CKF_DIGEST;
constexpr CK_FLAGS kMac = CKF_SIGN | CKF_VERIFY;
constexpr CK_FLAGS kRsaAll = CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_SIGN_RECOVER | CKF_VERIFY |
                             CKF_VERIFY_RECOVER | CKF_WRAP | CKF_UNWRAP;
constexpr CK_FLAGS kRsaSign = CKF_SIGN | CKF_SIGN_RECOVER | CKF_VERIFY | CKF_VERIFY_RECOVER;
constexpr CK_FLAGS kCipher = CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP;
constexpr CK_FLAGS kEcdsa = CKF_SIGN | CKF_VERIFY | CKF_DERIVE;

// Marks the entries whose key sizes are the bit sizes of the named curves.
constexpr CK_ULONG kCurveSizes = ~0UL;

struct MechanismRow
{
    CK_MECHANISM_TYPE type;
    CK_ULONG minKeySize;
    CK_ULONG maxKeySize;
    CK_FLAGS flags;
};

// One row per mechanism of the engine families, in the order the list
// shows them.
constexpr MechanismRow kEngineMechanisms[] = {
    {CKM_MD5, 0, 512, kDigest},
    {CKM_SHA_1, 0, 512, kDigest},
    {CKM_SHA_1_HMAC, 0, 512, kMac},
    {CKM_SHA224, 0, 512, kDigest},
    {CKM_SHA224_HMAC, 0, 512, kMac},
    {CKM_SHA256, 0, 512, kDigest},
    {CKM_SHA256_HMAC, 0, 512, kMac},
    {CKM_SHA384, 0, 512, kDigest},
    {CKM_SHA384_HMAC, 0, 512, kMac},
    {CKM_SHA512, 0, 512, kDigest},
    {CKM_SHA512_HMAC, 0, 512, kMac},
    {CKM_PKCS5_PBKD2, 0, 512, kDigest},
    {CKM_AES_CMAC, 16, 32, kMac},
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 512, 4096, CKF_GENERATE_KEY_PAIR},
    {CKM_RSA_PKCS, 512, 4096, kRsaAll},
    {CKM_RSA_PKCS_OAEP, 512, 4096, kRsaAll},
    {CKM_RSA_PKCS_PSS, 512, 4096, kRsaSign},
    {CKM_SHA1_RSA_PKCS_PSS, 512, 4096, kRsaSign},
    {CKM_SHA224_RSA_PKCS_PSS, 512, 4096, kRsaSign},
    {CKM_SHA256_RSA_PKCS_PSS, 512, 4096, kRsaSign},
    {CKM_SHA384_RSA_PKCS_PSS, 512, 4096, kRsaSign},
    {CKM_SHA512_RSA_PKCS_PSS, 512, 4096, kRsaSign},
    {CKM_RSA_X_509, 512, 4096, kRsaAll},
    {CKM_MD5_RSA_PKCS, 512, 4096, kMac},
    {CKM_SHA1_RSA_PKCS, 512, 4096, kMac},
    {CKM_SHA256_RSA_PKCS, 512, 4096, kMac},
    {CKM_SHA384_RSA_PKCS, 512, 4096, kMac},
    {CKM_SHA512_RSA_PKCS, 512, 4096, kMac},
    {CKM_DES_CBC, 64, 64, kCipher},
    {CKM_DES_CBC_PAD, 64, 64, kCipher},
    {CKM_DES_ECB, 64, 64, kCipher},
    {CKM_DES_KEY_GEN, 64, 64, CKF_GENERATE},
    {CKM_DES3_CBC, 192, 192, kCipher},
    {CKM_DES3_CBC_PAD, 192, 192, kCipher},
    {CKM_DES3_ECB, 192, 192, kCipher},
    {CKM_DES3_KEY_GEN, 192, 192, CKF_GENERATE},
    {CKM_RC2_CBC, 40, 1024, kCipher},
    {CKM_RC2_CBC_PAD, 40, 1024, kCipher},
    {CKM_RC2_ECB, 40, 1024, kCipher},
    {CKM_RC2_KEY_GEN, 40, 1024, CKF_GENERATE},
    {CKM_RC4, 40, 2048, kCipher},
    {CKM_RC4_KEY_GEN, 40, 2048, CKF_GENERATE},
    {CKM_AES_CBC, 128, 256, kCipher},
    {CKM_AES_CBC_PAD, 128, 256, kCipher},
    {CKM_AES_ECB, 128, 256, kCipher},
    {CKM_AES_KEY_GEN, 128, 256, CKF_GENERATE},
    {CKM_ECDSA, kCurveSizes, kCurveSizes, kEcdsa},
    {CKM_ECDSA_SHA1, kCurveSizes, kCurveSizes, kEcdsa},
    {CKM_ECDSA_SHA224, kCurveSizes, kCurveSizes, kEcdsa},
    {CKM_ECDSA_SHA256, kCurveSizes, kCurveSizes, kEcdsa},
    {CKM_ECDSA_SHA384, kCurveSizes, kCurveSizes, kEcdsa},
    {CKM_ECDSA_SHA512, kCurveSizes, kCurveSizes, kEcdsa},
    {CKM_ECDH1_DERIVE, kCurveSizes, kCurveSizes, CKF_DERIVE},
    {CKM_EC_KEY_PAIR_GEN, kCurveSizes, kCurveSizes, CKF_GENERATE_KEY_PAIR},
};

// Bit sizes of the smallest and the largest curve of the named-curve table
// that the EC engines serve.
void CurveSizes(CK_ULONG* smallest, CK_ULONG* largest)
{
    *smallest = 0;
    *largest = 0;
    const char* name = nullptr;
    uint64_t bits = 0;
    size_t index = 0;
    while (EccEnumCurves(name, bits, index))
    {
        if (*smallest == 0 || bits < *smallest)
            *smallest = bits;
        if (bits > *largest)
            *largest = bits;
    }
}

} // namespace

void CToken::AddEngineMechanisms()
{
    CK_ULONG smallestCurve;
    CK_ULONG largestCurve;
    CurveSizes(&smallestCurve, &largestCurve);
    for (const MechanismRow& row : kEngineMechanisms)
    {
        CK_MECHANISM_INFO info{row.minKeySize, row.maxKeySize, row.flags};
        if (row.minKeySize == kCurveSizes)
        {
            info.ulMinKeySize = smallestCurve;
            info.ulMaxKeySize = largestCurve;
        }
        AddMechanism(row.type, info);
    }
}

const CToken::MechanismEntry* CToken::FindMechanism(CK_MECHANISM_TYPE type) const
{
    for (const MechanismEntry& entry : m_mechanisms)
        if (entry.type == type)
            return &entry;
    return nullptr;
}

CK_RV CToken::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count)
{
    if (!count)
        return CKR_ARGUMENTS_BAD;
    CriticalHold hold(m_lock);
    const CK_ULONG capacity = *count;
    const CK_ULONG total = static_cast<CK_ULONG>(m_mechanisms.size());
    if (list)
        for (CK_ULONG i = 0; i < total && i < capacity; ++i)
            list[i] = m_mechanisms[i].type;
    const CK_RV rv = LengthRule(list, count, total);
    if (rv != CKR_OK)
        TraceWrite("Token - Mechanism buffer too small");
    return rv;
}

CK_RV CToken::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info)
{
    if (!info)
        return CKR_ARGUMENTS_BAD;
    CriticalHold hold(m_lock);
    const MechanismEntry* entry = FindMechanism(type);
    if (!entry)
    {
        TraceWrite("Token - Mechanism type 0x%x not supported", static_cast<uint32_t>(type));
        return CKR_MECHANISM_INVALID;
    }
    *info = entry->info;
    return CKR_OK;
}

bool CToken::IsMechanismAllowed(CK_MECHANISM_TYPE type)
{
    return CryptoKi::Global().IsMechanismAllowed(type);
}

bool CToken::AddMechanismType(CK_MECHANISM_TYPE type, CK_MECHANISM_TYPE* types, CK_ULONG* count,
                              CK_ULONG capacity)
{
    if (!types || !count || *count >= capacity || HasMechanismType(type, types, *count) ||
        !IsMechanismAllowed(type))
        return false;
    types[(*count)++] = type;
    return true;
}

bool CToken::AddMechanism(CK_MECHANISM_TYPE type, const CK_MECHANISM_INFO& info)
{
    if (!IsMechanismAllowed(type))
        return false;
    CriticalHold hold(m_lock);
    if (FindMechanism(type))
        return false;
    try
    {
        m_mechanisms.push_back(MechanismEntry{type, info});
    }
    catch (...)
    {
        return false;
    }
    return true;
}

bool CToken::HasMechanismType(CK_MECHANISM_TYPE type, const CK_MECHANISM_TYPE* types, CK_ULONG count)
{
    if (!types)
        return false;
    for (CK_ULONG i = 0; i < count; ++i)
        if (types[i] == type)
            return true;
    return false;
}

void CToken::FilterMechanismTypes(CK_MECHANISM_TYPE* types, CK_ULONG* count)
{
    if (!types || !count)
        return;
    CK_ULONG kept = 0;
    for (CK_ULONG i = 0; i < *count; ++i)
        if (IsMechanismAllowed(types[i]))
            types[kept++] = types[i];
    *count = kept;
}
