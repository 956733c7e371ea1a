// OpenSSL public keys rebuilt from the values that key objects of the module
// hold (RSA modulus and public exponent, EC curve and point), so that
// libcrypto can verify what the module signs and encrypt what it decrypts.
#pragma once

#include "ByteSupport.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

namespace p11test
{

struct KeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// A public key of the type ("RSA", "EC") from the builder's parameters; the
// builder is freed.  Null when libcrypto refuses the parameters.
inline Key PublicKeyFrom(const char* type, OSSL_PARAM_BLD* builder)
{
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* key = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context) != 1 ||
        EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        key = nullptr;
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
    return Key(key);
}

// An RSA public key from the big-endian modulus and public exponent.
inline Key RsaPublicKey(const Bytes& modulus, const Bytes& exponent)
{
    BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
    BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, e);
    Key key = PublicKeyFrom("RSA", builder);
    BN_free(n);
    BN_free(e);
    return key;
}

// An EC public key on the named curve ("P-256") from the uncompressed point
// 04 || X || Y.
inline Key EcPublicKey(const char* group, const Bytes& point)
{
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(builder, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    OSSL_PARAM_BLD_push_octet_string(builder, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    return PublicKeyFrom("EC", builder);
}

} // namespace p11test
