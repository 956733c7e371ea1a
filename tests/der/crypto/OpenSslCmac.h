// OpenSSL's CMAC with the AES variant chosen by the key size (16, 24 or 32
// bytes), and the single-block AES decryption that recovers the CMAC
// subkeys from OpenSSL's own MACs.  The der test programs link libcrypto.
#pragma once

#include "der/crypto/OpenSslOracle.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

inline const char* OpenSslAesCbcName(size_t keyLength)
{
    return keyLength == 16 ? "AES-128-CBC" : keyLength == 24 ? "AES-192-CBC" : "AES-256-CBC";
}

// The CMAC of length bytes of data; empty when OpenSSL refuses.
inline Bytes OpenSslAesCmac(const Bytes& key, const void* data, size_t length)
{
    static const unsigned char none = 0;
    unsigned char out[16];
    size_t n = 0;
    if (!EVP_Q_mac(nullptr, "CMAC", nullptr, OpenSslAesCbcName(key.size()), nullptr, key.data(), key.size(),
                   length ? static_cast<const unsigned char*>(data) : &none, length, out, sizeof(out), &n))
        return Bytes();
    return Bytes(out, out + n);
}

// AES-ECB decryption of one 16-byte block.
inline Bytes OpenSslAesDecryptBlock(const Bytes& key, const Bytes& block)
{
    const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ecb()
                               : key.size() == 24 ? EVP_aes_192_ecb()
                                                  : EVP_aes_256_ecb();
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    Bytes out(32);
    int n = 0;
    EXPECT_EQ(EVP_DecryptInit_ex(context, cipher, nullptr, key.data(), nullptr), 1);
    EVP_CIPHER_CTX_set_padding(context, 0);
    EXPECT_EQ(EVP_DecryptUpdate(context, out.data(), &n, block.data(), static_cast<int>(block.size())), 1);
    EVP_CIPHER_CTX_free(context);
    out.resize(static_cast<size_t>(n));
    return out;
}

// K1 and K2 as OpenSSL's CMAC implies them: the MAC of the zero block is
// AES(K1), the MAC of the empty message is AES(0x80 00 .. 00 XOR K2).
inline void OpenSslAesCmacSubkeys(const Bytes& key, Bytes& k1, Bytes& k2)
{
    const Bytes zero(16);
    k1 = OpenSslAesDecryptBlock(key, OpenSslAesCmac(key, zero.data(), zero.size()));
    k2 = OpenSslAesDecryptBlock(key, OpenSslAesCmac(key, nullptr, 0));
    if (!k2.empty())
        k2[0] ^= 0x80;
}
