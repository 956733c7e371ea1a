// OpenSSL as the oracle of the CardOS key operations: it verifies the
// signatures a card makes and computes the ECDH secret a card derives.
#pragma once

#include "cardsim/Bytes.h"

#include <openssl/bn.h>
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

} // namespace cardsim::oracle
