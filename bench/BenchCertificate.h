// What the signing benches need of a token key: an attribute read through
// the client, a certificate over the key for the signer to name, the
// logged-in soft token with such a key and certificate, and libcrypto's
// check of a message.
#pragma once

#include "ClientBench.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstring>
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

// An RSA-2048 key pair on the token and a certificate object over its
// public key, all three under one id.
struct SigningKey
{
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
    CK_OBJECT_HANDLE certificateObject = 0;
    Bytes certificate; // the certificate's DER
};

// Logs in to the session's soft token (the first login sets its PIN) and
// makes the key pair and its certificate object.  Any failure ends the
// bench with 1.
inline SigningKey MakeSigningKey(CWrapperPkcs11& client, CK_SESSION_HANDLE session, const char* pin,
                                 const uint8_t* id, size_t idLength)
{
    Check("C_Login", client.C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin)),
                                    std::strlen(pin)));
    SigningKey key;
    CK_BYTE* keyId = const_cast<uint8_t*>(id);
    CK_MECHANISM generate = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 2048;
    CK_BYTE exponent[] = {0x01, 0x00, 0x01};
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &yes, sizeof yes},
                                     {CKA_VERIFY, &yes, sizeof yes},
                                     {CKA_MODULUS_BITS, &bits, sizeof bits},
                                     {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                                     {CKA_ID, keyId, idLength}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &yes, sizeof yes},
                                      {CKA_PRIVATE, &yes, sizeof yes},
                                      {CKA_SIGN, &yes, sizeof yes},
                                      {CKA_ID, keyId, idLength}};
    Check("C_GenerateKeyPair", client.C_GenerateKeyPair(session, &generate, publicTemplate, 5,
                                                        privateTemplate, 4, &key.publicKey, &key.privateKey));
    key.certificate = MakeCertificate(Attribute(client, session, key.publicKey, CKA_MODULUS),
                                      Attribute(client, session, key.publicKey, CKA_PUBLIC_EXPONENT));
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_ATTRIBUTE certificateTemplate[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                                          {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                                          {CKA_TOKEN, &yes, sizeof yes},
                                          {CKA_ID, keyId, idLength},
                                          {CKA_VALUE, key.certificate.data(), key.certificate.size()}};
    Check("C_CreateObject", client.C_CreateObject(session, certificateTemplate, 5, &key.certificateObject));
    return key;
}

// Removes the three objects again.
inline void DestroySigningKey(CWrapperPkcs11& client, CK_SESSION_HANDLE session, const SigningKey& key)
{
    client.C_DestroyObject(session, key.certificateObject);
    client.C_DestroyObject(session, key.privateKey);
    client.C_DestroyObject(session, key.publicKey);
}

// 1 KiB of a fixed pattern, the data the benches sign.
inline Bytes SigningData()
{
    Bytes data(1024);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 13 + 7);
    return data;
}

// True when libcrypto accepts the CMS message and its content is `content`
// (no chain check: the certificate is the bench's own).
inline bool CmsAccepts(const uint8_t* message, size_t length, const Bytes& content)
{
    BIO* in = BIO_new_mem_buf(message, static_cast<int>(length));
    CMS_ContentInfo* cms = d2i_CMS_bio(in, nullptr);
    BIO_free(in);
    BIO* out = BIO_new(BIO_s_mem());
    const bool ok =
        cms && CMS_verify(cms, nullptr, nullptr, nullptr, out, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY);
    char* data = nullptr;
    const long produced = BIO_get_mem_data(out, &data);
    const bool same = ok && produced == static_cast<long>(content.size()) &&
                      std::memcmp(data, content.data(), content.size()) == 0;
    BIO_free(out);
    CMS_ContentInfo_free(cms);
    return same;
}

} // namespace bench_certificate

using bench_certificate::Attribute;
using bench_certificate::CmsAccepts;
using bench_certificate::DestroySigningKey;
using bench_certificate::MakeCertificate;
using bench_certificate::MakeSigningKey;
using bench_certificate::SigningData;
using bench_certificate::SigningKey;
