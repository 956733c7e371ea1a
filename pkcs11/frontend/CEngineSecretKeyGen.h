// The secret-key generators: C_GenerateKey for DES, triple DES, RC2, RC4
// and AES keys, drawn from the module's random generator and stored as a
// CKO_SECRET_KEY through the session.  One class serves the five leaves
// (CEngineSecretKeyGenAES and its siblings): the factory gives key type and
// key sizes.  Trace messages begin "Engine SecretKeyGen - ".
#pragma once

#include "pkcs11/frontend/CEngine.h"

class CEngineSecretKeyGen : public CEngine
{
public:
    // keyType: CKK_DES, CKK_DES3, CKK_RC2, CKK_RC4 or CKK_AES; key sizes in bits.
    CEngineSecretKeyGen(Session* session, CK_MECHANISM_TYPE mechanism, CK_KEY_TYPE keyType,
                        CK_ULONG minimumBits, CK_ULONG maximumBits);

    // Operation 9 only, without parameter and key.
    CK_RV InitOperation(uint32_t operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) override;
    // Checks class, key type and CKA_VALUE_LEN of the template, draws the
    // value and creates the key object.
    CK_RV GenerateKey(CAttributes& pattern, CK_OBJECT_HANDLE* key) override;

    CK_KEY_TYPE KeyType() const { return m_keyType; }

private:
    CK_KEY_TYPE m_keyType;
};
