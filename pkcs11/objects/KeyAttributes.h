// Conversions between the software keys of the cryptography layer (RSA and
// EC) and the attribute sets of PKCS#11 key objects.
#pragma once

#include "der/crypto/CKeyECC.h"
#include "der/crypto/Rsa.h"
#include "pkcs11/objects/CAttributes.h"

// Stores the key into the attribute set: CKA_PUBLIC_EXPONENT, CKA_MODULUS,
// the six private values when the private flag is set, then the generator
// text and version (CKA_VENDOR_GENERATOR, CKA_VENDOR_GENERATOR_VERSION): the
// key's own, or for keys of this module the product name that is the
// library description of the module's CK_INFO and its library version
// (major x 65536 + minor).  0, or the first failure of the set.
CK_RV RsaKeyToAttributes(const RsaKey& key, CAttributes& attributes);

// Stores CKA_EC_POINT (the DER OCTET STRING of 04 || X || Y) and, with
// withPrivate 1 and a private value, CKA_VALUE; true when at least one
// attribute was stored.
bool EcKeyToAttributes(const CKeyECC& key, int withPrivate, CAttributes& attributes);
