// OpenSSL as the oracle of the card key operations: it verifies the
// signatures a card makes, computes the ECDH secret a card derives, and
// hands over the CRT parts of an RSA key that a test imports into a card.
#pragma once

#include "cardsim/Bytes.h"
#include "pkcs11/cards/CardRecords.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace cardsim::oracle
{

using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// An ECDSA signature r || s (each half bytes) in its DER form.
inline Bytes RawSignatureToDer(const uint8_t* signature, size_t half)
{
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(signature, static_cast<int>(half), nullptr),
                   BN_bin2bn(signature + half, static_cast<int>(half), nullptr));
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    if (length <= 0)
        return Bytes{};
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
}

// Whether signature is key's RSA PKCS#1 v1.5 signature of the SHA-256 hash.
inline bool RsaSha256Verifies(EVP_PKEY* key, const uint8_t* signature, size_t length, const Bytes& hash)
{
    CtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr), &EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1)
        return false;
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
    return EVP_PKEY_verify(ctx.get(), signature, length, hash.data(), hash.size()) == 1;
}

// Whether the raw signature r || s (each half bytes) is key's ECDSA
// signature of hash.
inline bool EcdsaVerifies(EVP_PKEY* key, const uint8_t* signature, size_t half, const Bytes& hash)
{
    const Bytes der = RawSignatureToDer(signature, half);
    CtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr), &EVP_PKEY_CTX_free);
    if (der.empty() || !ctx || EVP_PKEY_verify_init(ctx.get()) != 1)
        return false;
    return EVP_PKEY_verify(ctx.get(), der.data(), der.size(), hash.data(), hash.size()) == 1;
}

// plain encrypted to key with RSA PKCS#1 v1.5 padding; false when OpenSSL
// does not encrypt it.
inline bool RsaEncrypt(EVP_PKEY* key, const Bytes& plain, Bytes* cryptogram)
{
    CtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr), &EVP_PKEY_CTX_free);
    size_t length = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &length, plain.data(), plain.size()) != 1)
        return false;
    cryptogram->resize(length);
    if (EVP_PKEY_encrypt(ctx.get(), cryptogram->data(), &length, plain.data(), plain.size()) != 1)
        return false;
    cryptogram->resize(length);
    return true;
}

// The ECDH secret of own's private key and peer's public key; false when
// OpenSSL does not derive it.
inline bool EcdhSecret(EVP_PKEY* own, EVP_PKEY* peer, Bytes* secret)
{
    CtxPtr ctx(EVP_PKEY_CTX_new(own, nullptr), &EVP_PKEY_CTX_free);
    size_t length = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1)
        return false;
    secret->resize(length);
    if (EVP_PKEY_derive(ctx.get(), secret->data(), &length) != 1)
        return false;
    secret->resize(length);
    return true;
}

// The CRT parts of an RSA key (p, q, dP, dQ, qInv) into a key record; false
// when OpenSSL does not give one of them.
inline bool RsaCrtParts(EVP_PKEY* rsa, CardKeyRecord* key)
{
    const struct
    {
        const char* name;
        uint8_t* field;
        uint64_t* length;
    } parts[] = {
        {OSSL_PKEY_PARAM_RSA_FACTOR1, key->primeP, &key->primePLength},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, key->primeQ, &key->primeQLength},
        {OSSL_PKEY_PARAM_RSA_EXPONENT1, key->exponentP, &key->exponentPLength},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, key->exponentQ, &key->exponentQLength},
        {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, key->coefficient, &key->coefficientLength},
    };
    for (const auto& part : parts)
    {
        BIGNUM* bn = nullptr;
        if (EVP_PKEY_get_bn_param(rsa, part.name, &bn) <= 0)
            return false;
        *part.length = static_cast<uint64_t>(BN_bn2bin(bn, part.field));
        BN_clear_free(bn);
    }
    return true;
}

// A whole RSA key pair as the key record of an import: type, size, n, e,
// d and the CRT parts; false when OpenSSL does not give one of them.
inline bool RsaKeyRecord(EVP_PKEY* rsa, CardKeyRecord* key)
{
    const struct
    {
        const char* name;
        uint8_t* field;
        uint64_t* length;
    } parts[] = {{OSSL_PKEY_PARAM_RSA_N, key->modulus, &key->modulusLength},
                 {OSSL_PKEY_PARAM_RSA_E, key->publicExponent, &key->publicExponentLength},
                 {OSSL_PKEY_PARAM_RSA_D, key->privateExponent, &key->privateExponentLength}};
    for (const auto& part : parts)
    {
        BIGNUM* bn = nullptr;
        if (EVP_PKEY_get_bn_param(rsa, part.name, &bn) <= 0)
            return false;
        *part.length = static_cast<uint64_t>(BN_bn2bin(bn, part.field));
        BN_clear_free(bn);
    }
    key->keyType = CARD_KEY_RSA;
    key->keySize = static_cast<uint64_t>(EVP_PKEY_get_bits(rsa));
    return RsaCrtParts(rsa, key);
}

} // namespace cardsim::oracle
