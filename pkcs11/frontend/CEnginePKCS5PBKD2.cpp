// PBKDF2 through the digest calls.
#include "pkcs11/frontend/CEnginePKCS5PBKD2.h"

#include "der/crypto/Pbkdf2.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"

#include <cstring>

namespace
{

// Bytes C_Digest returns: one block of HMAC-SHA-1.
constexpr uint64_t kBlockSize = 20;

// The key derivation takes lengths and the iteration count as 32-bit
// values; a larger value would silently derive from something else.
bool Fits32(CK_ULONG value)
{
    return value <= UINT32_MAX;
}

// A length of 0 returns before bytes is looked at, so a null pointer with length 0 is accepted and
// the copy stays as it was.
CK_RV CopyString(CBuffer& copy, const void* bytes, CK_ULONG length)
{
    if (!length)
        return CKR_OK;
    return copy.Assign(bytes, length);
}

} // namespace

CEnginePKCS5PBKD2::CEnginePKCS5PBKD2(Session* session) : CEngineDigest(session, CKM_PKCS5_PBKD2) {}

CEnginePKCS5PBKD2::~CEnginePKCS5PBKD2()
{
    m_salt.Free();
    m_prfData.Free();
    m_password.Free();
    // The structure still holds the lengths and the iteration count after its pointers were
    // cleared, so it is wiped as well as the strings.
    SecureWipe(&m_parameter, sizeof m_parameter);
}

CK_RV CEnginePKCS5PBKD2::InitOperation(uint32_t operation, const CK_MECHANISM* mechanism,
                                       CK_OBJECT_HANDLE key)
{
    const CK_RV rv = CEngine::InitOperation(operation, mechanism, key);
    if (rv != CKR_OK)
    {
        TraceWrite("EngineDigest - Generic initialization failed");
        return rv;
    }
    if (operation != kDigest)
    {
        TraceWrite("EngineDigest - Operation not supported");
        return CKR_MECHANISM_INVALID;
    }
    if (key)
    {
        TraceWrite("EngineDigest - Digest operation has no key parameter");
        return CKR_MECHANISM_PARAM_INVALID;
    }
    // The size is only a lower bound: 72 bytes are read and whatever follows them is ignored.
    if (!mechanism || !mechanism->pParameter || mechanism->ulParameterLen < sizeof(Parameter))
    {
        TraceWrite("EngineDigest - Bad parameter size");
        return CKR_MECHANISM_PARAM_INVALID;
    }
    // The checks run on a local copy, so m_parameter changes only once a parameter is accepted,
    // and memcpy asks no alignment of the application's pointer.
    Parameter parameter;
    std::memcpy(&parameter, mechanism->pParameter, sizeof parameter);
    // A string without bytes behind its length, or a value the derivation
    // cannot take, is refused with the unsupported parameters.
    const bool readable = (parameter.salt || !parameter.saltLength) &&
                          (parameter.prfData || !parameter.prfDataLength) &&
                          (parameter.password || !parameter.passwordLength);
    // Fits32 keeps the casts in Digest exact: 4294968296 iterations would otherwise run as 1000.
    // The PRF data length needs no such test because the derivation never receives it.
    if (parameter.saltSource != CKZ_SALT_SPECIFIED || parameter.prf != CKP_PKCS5_PBKD2_HMAC_SHA1 ||
        !readable || !Fits32(parameter.saltLength) || !Fits32(parameter.passwordLength) ||
        !Fits32(parameter.iterations))
    {
        SecureWipe(&parameter, sizeof parameter);
        TraceWrite("EngineDigest - Unsupported parameter specified");
        return CKR_MECHANISM_PARAM_INVALID;
    }
    m_parameter = parameter;
    SecureWipe(&parameter, sizeof parameter);
    // The application's strings have to stay valid only until this call returns. The first copy
    // that fails ends the chain, and any failure is reported as CKR_HOST_MEMORY.
    if (CopyString(m_salt, m_parameter.salt, m_parameter.saltLength) != CKR_OK ||
        CopyString(m_prfData, m_parameter.prfData, m_parameter.prfDataLength) != CKR_OK ||
        CopyString(m_password, m_parameter.password, m_parameter.passwordLength) != CKR_OK)
    {
        TraceWrite("EngineDigest - Out of memory");
        return CKR_HOST_MEMORY;
    }
    // From here the copies stand for the application's strings.
    m_parameter.salt = nullptr;
    m_parameter.prfData = nullptr;
    m_parameter.password = nullptr;
    return CKR_OK;
}

CK_RV CEnginePKCS5PBKD2::Digest(const CBuffer&, CBuffer& output)
{
    if (m_operation != kDigest)
        return NotInitialized();
    // This test comes before SetIdle, so a call with too little room leaves the operation active
    // and can be repeated with 20 bytes or more.
    if (output.capacity < kBlockSize)
    {
        TraceWrite("EngineDigest - Digest buffer too small");
        return SetNeededLength(output, kBlockSize);
    }
    // One initialisation gives one result: the operation ends here, even if the assignment to
    // output fails below.
    SetIdle();
    uint8_t block[kBlockSize];
    Pbkdf2Sha1(m_password.data, static_cast<uint32_t>(m_parameter.passwordLength), m_salt.data,
               static_cast<uint32_t>(m_parameter.saltLength), static_cast<uint32_t>(m_parameter.iterations),
               block, sizeof block);
    // The result code is held back until the block is wiped, so no derived bytes stay on the stack
    // whether Assign succeeds or not.
    const CK_RV rv = output.Assign(block, sizeof block);
    SecureWipe(block, sizeof block);
    return rv;
}

CK_RV CEnginePKCS5PBKD2::DigestUpdate(const CBuffer&)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CEnginePKCS5PBKD2::DigestKey(CK_OBJECT_HANDLE)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CEnginePKCS5PBKD2::DigestFinal(CBuffer&)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}
