// What the signing benches need of a token key: an attribute read through
// the client, and a certificate over the key for the signer to name.
#pragma once

#include "ClientBench.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstdint>
#include <vector>

namespace bench_certificate
{

using Bytes = std::vector<uint8_t>;

inline Bytes Attribute(CWrapperPkcs11& client, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                       CK_ATTRIBUTE_TYPE type)
{
    CK_ATTRIBUTE attribute{type, nullptr, 0};
    Check("C_GetAttributeValue", client.C_GetAttributeValue(session, key, &attribute, 1));
    Bytes value(attribute.ulValueLen);
    attribute.pValue = value.data();
    Check("C_GetAttributeValue", client.C_GetAttributeValue(session, key, &attribute, 1));
    return value;
}

// A certificate over the token's public key, signed by a throwaway key of
// libcrypto (the signature of the certificate itself is not looked at).
inline Bytes MakeCertificate(const Bytes& modulus, const Bytes& exponent)
{
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
    BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* fromData = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* subjectKey = nullptr;
    EVP_PKEY_fromdata_init(fromData);
    EVP_PKEY_fromdata(fromData, &subjectKey, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY* issuerKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 4242);
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Bench"), -1,
                               -1, 0);
    X509_set_subject_name(cert, name);
    X509_set_issuer_name(cert, name);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, subjectKey);
    X509_sign(cert, issuerKey, EVP_sha256());
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    Bytes out(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    X509_free(cert);
    X509_NAME_free(name);
    EVP_PKEY_free(issuerKey);
    EVP_PKEY_free(subjectKey);
    EVP_PKEY_CTX_free(fromData);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_free(n);
    BN_free(e);
    return out;
}

} // namespace bench_certificate

using bench_certificate::Attribute;
using bench_certificate::MakeCertificate;
