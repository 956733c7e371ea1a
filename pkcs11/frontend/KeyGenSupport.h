// The steps the key-pair generators share: the template checks, the
// completion of both templates and the creation of the two key objects.
#pragma once

#include "pkcs11/frontend/CEngine.h"
#include "pkcs11/types/Pkcs11.h"

class CAttributes;
class CToken;
class Session;

// The trace texts of one generator.
struct KeyGenTexts
{
    const char* publicClass;
    const char* privateClass;
    const char* publicType;
    const char* privateType;
    const char* createPrivate;
    const char* createPublic;
};

// A CKA_CLASS or CKA_KEY_TYPE in either template must fit the key pair;
// CKR_TEMPLATE_INCONSISTENT otherwise.
CK_RV KeyGenCheckTemplates(const KeyGenTexts& texts, const CAttributes& publicPattern,
                           const CAttributes& privatePattern, CK_KEY_TYPE keyType);
// An RSA public template names its public exponent and a CKA_MODULUS_BITS
// of 512 to 4096 (stored in bits); traced with the generator's component
// word.  CKR_TEMPLATE_INCOMPLETE or CKR_ATTRIBUTE_VALUE_INVALID otherwise.
CK_RV KeyGenCheckRsaSize(const char* component, const CAttributes& publicPattern, CK_ULONG* bits);
// CKA_CLASS and CKA_KEY_TYPE of a key pair set in both templates.
CK_RV KeyGenSetClassAndType(CAttributes& publicPattern, CAttributes& privatePattern, CK_KEY_TYPE keyType);
// The private key object, then the public one, both as generated keys (the
// token sets CKA_LOCAL, CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE);
// when the public one fails the private one is destroyed again.  The
// handles are stored only on success.
CK_RV KeyGenCreateObjects(const KeyGenTexts& texts, Session* session, CAttributes& publicPattern,
                          CAttributes& privatePattern, CK_OBJECT_HANDLE* publicKey,
                          CK_OBJECT_HANDLE* privateKey);
// Stores the two handles where the caller asked for them (either may be
// null); with 0 and 0 it clears them.
void KeyGenHandOut(CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey, CK_OBJECT_HANDLE publicHandle,
                   CK_OBJECT_HANDLE privateHandle);
// Both templates ask for token objects (CKA_TOKEN true): the token variants
// then make the pair on the token.
bool KeyGenBothOnToken(const CAttributes& publicPattern, const CAttributes& privatePattern);
// The pair made by the token: the private template loses CKA_EXTRACTABLE
// and CKA_SENSITIVE (the token decides how its private keys are
// protected), and the handles are stored only on success; a failure is
// traced with the generator's component word.
CK_RV KeyGenOnToken(const char* component, CToken* token, CK_MECHANISM_TYPE mechanism,
                    CAttributes& publicPattern, CAttributes& privatePattern, CK_OBJECT_HANDLE* publicKey,
                    CK_OBJECT_HANDLE* privateKey);
// The checks of both generators' InitOperation after the root's (whose
// result is rootResult): operation 9, no parameter, no key.
CK_RV KeyGenInitOperation(const char* component, uint32_t operation, const CK_MECHANISM* mechanism,
                          CK_OBJECT_HANDLE key, CK_RV rootResult);
