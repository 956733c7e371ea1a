// A key of a simulated card: an OpenSSL key pair with a key reference, the
// operations it may serve and the PIN its use needs.  The private operations
// run in OpenSSL, so what the card answers is what OpenSSL computes.
#pragma once

#include "cardsim/Bytes.h"

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>

namespace cardsim
{

enum class Mechanism
{
    RsaRaw,   // the block is exponentiated as it stands (modulus size)
    RsaPkcs1, // signing pads the block (a DigestInfo) with type 1; deciphering removes type 2
    RsaPss,   // the block is a hash; MGF1 and salt of the hash's size
    RsaOaep,  // MGF1 with the same hash, no label
    Ecdsa,    // the block is a hash; the signature is r || s, each of the order's size
    Ecdh,     // the block is the other party's uncompressed point; the answer its shared x
};

enum KeyUsage : unsigned
{
    kUsageSign = 1,
    kUsageDecipher = 2,
    kUsageAuthenticate = 4,
    kUsageAgree = 8,
};

class Key
{
public:
    // Takes over the key pair.
    Key(uint8_t reference, EVP_PKEY* pair, unsigned usage, uint8_t pin);
    ~Key();
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    // A new RSA key of bits (public exponent 65537), or an EC key on a named
    // curve ("prime256v1", "secp384r1" ...).  Null when OpenSSL refuses.
    static std::unique_ptr<Key> GenerateRsa(uint8_t reference, int bits, unsigned usage, uint8_t pin);
    static std::unique_ptr<Key> GenerateEc(uint8_t reference, const std::string& curve, unsigned usage,
                                           uint8_t pin);

    bool IsRsa() const;
    // The modulus size (RSA) or the byte size of the group order (EC).
    size_t Size() const;
    // A new reference to the key pair, for another Key over the same pair.
    EVP_PKEY* DupPair() const
    {
        EVP_PKEY_up_ref(m_pair);
        return m_pair;
    }
    // The public key as DER SubjectPublicKeyInfo, for the tests' own checks.
    Bytes PublicDer() const;
    // An RSA key's modulus and public exponent (big-endian, no leading
    // zeros); false for another key.
    bool RsaPublicParts(Bytes& modulus, Bytes& exponent) const;

    // A private operation; false when OpenSSL refuses the input (wrong
    // size, bad padding, a point off the curve) or the mechanism does not
    // fit the key.  digest names the hash of PSS and OAEP ("SHA256").
    bool Sign(Mechanism mechanism, const std::string& digest, const Bytes& in, Bytes& out) const;
    bool Decipher(Mechanism mechanism, const std::string& digest, const Bytes& in, Bytes& out) const;
    bool Agree(const Bytes& point, Bytes& out) const;

    const uint8_t reference;
    const unsigned usage;
    const uint8_t pin; // kAlways (0) when the key needs no PIN

private:
    EVP_PKEY* m_pair;
};

// An RSA key pair from its two primes and the public exponent (65537 when
// empty), the other parts computed; null when OpenSSL refuses.  The caller
// frees it.
EVP_PKEY* RsaFromPrimes(const Bytes& p, const Bytes& q, const Bytes& exponent = {});

// The AES-128 CMAC (SP 800-38B) of the data under a 16-byte key.
Bytes AesCmac(const Bytes& key, const Bytes& data);

} // namespace cardsim
