// Secret-key generation: the template checks per key type, the random
// value and the new key object.
#include "pkcs11/frontend/CEngineSecretKeyGen.h"

#include "der/crypto/Random.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/frontend/Session.h"
#include "pkcs11/objects/CAttributes.h"

namespace
{

// Makes secret keys in two calls: InitOperation accepts only a generate operation without
// parameter or key handle, and GenerateKey then turns a template into a key object. The key type
// and the size limits given at construction decide which templates pass. The random value stays in
// a stack buffer until it is put into the template, and that buffer is wiped on success and on
// failure. The session creates the object from the completed template.
constexpr uint64_t kMaxKeyBytes = 256;

} // namespace

// The range goes to the base class as mechanism information, with CKF_GENERATE as its only flag;
// GenerateKey reads the limits back from m_info, in bits.
CEngineSecretKeyGen::CEngineSecretKeyGen(Session* session, CK_MECHANISM_TYPE mechanism, CK_KEY_TYPE keyType,
                                         CK_ULONG minimumBits, CK_ULONG maximumBits)
    : CEngine(session, mechanism, CK_MECHANISM_INFO{minimumBits, maximumBits, CKF_GENERATE}),
      m_keyType(keyType)
{
}

CK_RV CEngineSecretKeyGen::InitOperation(uint32_t operation, const CK_MECHANISM* mechanism,
                                         CK_OBJECT_HANDLE key)
{
    const CK_RV rv = CEngine::InitOperation(operation, mechanism, key);
    if (rv != CKR_OK)
    {
        TraceWrite("Engine SecretKeyGen - Generic initialization failed");
        return rv;
    }
    if (operation != kGenerate)
    {
        TraceWrite("Engine SecretKeyGen - Operation not supported by mechanism");
        return CKR_MECHANISM_INVALID;
    }
    // A pointer without a length, or a length without a pointer, is refused as well. A null
    // mechanism passes this test, but a key handle other than 0 does not.
    if ((mechanism && (mechanism->pParameter || mechanism->ulParameterLen)) || key)
    {
        TraceWrite("Engine SecretKeyGen - Mechanism have no parameters");
        return CKR_MECHANISM_PARAM_INVALID;
    }
    return CKR_OK;
}

CK_RV CEngineSecretKeyGen::GenerateKey(CAttributes& pattern, CK_OBJECT_HANDLE* key)
{
    if (m_operation != kGenerate)
        return NotInitializedFor("Engine SecretKeyGen - Operation not initialized");
    // Done before the template is checked, so every return below, errors included, leaves the
    // engine idle and the next key needs a new InitOperation.
    SetIdle();
    CK_ULONG value = 0;
    // A missing class is fine, since it is filled in below; one that is present must be readable
    // and match. The key type is treated the same way.
    if (pattern.Has(CKA_CLASS) && (!pattern.GetUlong(CKA_CLASS, &value) || value != CKO_SECRET_KEY))
    {
        TraceWrite("Engine SecretKeyGen - CKA_CLASS not CKO_SECRET_KEY");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (pattern.Has(CKA_KEY_TYPE) && (!pattern.GetUlong(CKA_KEY_TYPE, &value) || value != m_keyType))
    {
        TraceWrite("Engine SecretKeyGen - CKA_KEY_TYPE not correct");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    CK_ULONG length = 0;
    if (m_keyType == CKK_DES || m_keyType == CKK_DES3)
    {
        if (pattern.Has(CKA_VALUE_LEN))
        {
            TraceWrite("Engine SecretKeyGen - CKA_VALUE_LEN must not be specified");
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        // DES key sizes are fixed, in bytes with the parity bits counted: 8 bytes are 64 bits, 24
        // bytes are 192.
        length = m_keyType == CKK_DES ? 8 : 24;
    }
    else
    {
        if (!pattern.Has(CKA_VALUE_LEN))
        {
            TraceWrite("Engine SecretKeyGen - CKA_VALUE_LEN must be specified");
            return CKR_TEMPLATE_INCOMPLETE;
        }
        if (!pattern.GetUlong(CKA_VALUE_LEN, &length))
        {
            TraceWrite("Engine SecretKeyGen - Bad key length");
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
    }
    // A length of 20 bytes lies between the smallest and the largest AES key, so a range check
    // alone would not refuse it.
    if (m_keyType == CKK_AES && length != 16 && length != 24 && length != 32)
    {
        TraceWrite("Engine SecretKeyGen - Bad key length: 128/192/256 bits allowed");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // The byte limit comes first: it keeps the value inside the stack buffer and the product from
    // wrapping, as 256 * 8 is only 2048. A length of 5 is compared as 40 bits.
    if (length > kMaxKeyBytes || length * 8 < m_info.ulMinKeySize || length * 8 > m_info.ulMaxKeySize)
    {
        TraceWrite("Engine SecretKeyGen - Bad key length");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }

    uint8_t bytes[kMaxKeyBytes];
    CK_RV rv = RandomGenerate(bytes, static_cast<int64_t>(length));
    if (rv != CKR_OK)
    {
        TraceWrite("Engine SecretKeyGen - Failed to generate random data (0x%X)", static_cast<uint32_t>(rv));
        SecureWipe(bytes, sizeof bytes);
        return rv;
    }
    const CK_OBJECT_CLASS objectClass = CKO_SECRET_KEY;
    const CK_KEY_TYPE keyType = m_keyType;
    rv = pattern.SetValue(CKA_CLASS, &objectClass, sizeof objectClass);
    if (rv == CKR_OK)
        rv = pattern.SetValue(CKA_KEY_TYPE, &keyType, sizeof keyType);
    if (rv == CKR_OK)
        rv = pattern.SetValue(CKA_VALUE, bytes, length);
    // Wiped before rv is looked at, so a failed SetValue leaves no key bytes in the buffer either.
    SecureWipe(bytes, sizeof bytes);
    if (rv != CKR_OK)
        return rv == CKR_HOST_MEMORY ? CKR_HOST_MEMORY : rv;
    // Made here: the token records the key as local, and as protected from
    // the start as far as its own flags say.
    rv = m_session ? m_session->CreateObject(pattern, key, &kGeneratedKeyHistory) : CKR_SESSION_CLOSED;
    if (rv != CKR_OK)
        TraceWrite("Engine SecretKeyGen - Failed to create key object");
    return rv;
}
