// PBKDF2 with HMAC-SHA-1 (CKM_PKCS5_PBKD2) offered through C_DigestInit and
// C_Digest: the mechanism parameter carries salt, iteration count and
// password, and C_Digest returns the first 20-byte block of the derived key.
// Trace messages begin "EngineDigest - ".
#pragma once

#include "pkcs11/frontend/CEngineDigest.h"

class CEnginePKCS5PBKD2 : public CEngineDigest
{
public:
    // The mechanism parameter as it is read: nine 64-bit fields.  The last
    // is the password length itself (not a pointer to it).
    struct Parameter
    {
        CK_ULONG saltSource; // must be CKZ_SALT_SPECIFIED
        const void* salt;
        CK_ULONG saltLength;
        CK_ULONG iterations;
        CK_ULONG prf; // must be CKP_PKCS5_PBKD2_HMAC_SHA1
        const void* prfData;
        CK_ULONG prfDataLength;
        const void* password;
        CK_ULONG passwordLength;
    };
    static_assert(sizeof(Parameter) == 72, "PBKDF2 parameter layout");

    explicit CEnginePKCS5PBKD2(Session* session);
    // Wipes and frees the copies of salt, PRF data and password.
    ~CEnginePKCS5PBKD2() override;

    // Digest only, without a key; copies the parameter and its three strings.
    CK_RV InitOperation(uint32_t operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) override;
    // The first 20 bytes of the derived key; the input is not used.
    CK_RV Digest(const CBuffer& input, CBuffer& output) override;
    // Multi-part calls have nothing to offer: CKR_FUNCTION_NOT_SUPPORTED.
    CK_RV DigestUpdate(const CBuffer& input) override;
    CK_RV DigestKey(CK_OBJECT_HANDLE key) override;
    CK_RV DigestFinal(CBuffer& output) override;

private:
    Parameter m_parameter{};
    CBuffer m_salt;
    CBuffer m_prfData;
    CBuffer m_password;
};
