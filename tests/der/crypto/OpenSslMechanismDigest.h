// The OpenSSL digest that a PKCS#11 hash mechanism names, for the tests that
// check signatures, paddings and mask generation against libcrypto.
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <openssl/evp.h>

// The digest of CKM_SHA_1, CKM_SHA224, CKM_SHA256, CKM_SHA384 or CKM_SHA512;
// null for any other mechanism.
inline const EVP_MD* OpenSslMd(CK_MECHANISM_TYPE hash)
{
    switch (hash)
    {
    case CKM_SHA_1:
        return EVP_sha1();
    case CKM_SHA224:
        return EVP_sha224();
    case CKM_SHA256:
        return EVP_sha256();
    case CKM_SHA384:
        return EVP_sha384();
    case CKM_SHA512:
        return EVP_sha512();
    default:
        return nullptr;
    }
}
