/*
 * Holds a key pair and runs its private operations through OpenSSL, reporting failure as false or
 * a null result. Sign handles signatures and Decipher the RSA encryption modes, passing key
 * agreement on to Agree. Each operation builds its own context from the shared pair, so nothing
 * carries over from one call to the next and no call order is needed. The usage and PIN reference
 * are stored but not consulted here, which leaves enforcing them to the caller. Two free functions
 * compute an AES CMAC and build an RSA pair from its primes.
 */
#include "cardsim/Key.h"

#include <openssl/bn.h>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace cardsim
{
namespace
{

// Lets a unique_ptr free the context, so the many early returns in Sign, Decipher and Agree need
// no cleanup of their own.
struct CtxFree
{
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Copies a DER ECDSA signature into r || s, each of size bytes.
bool DerToPlain(const Bytes& der, size_t size, Bytes& out)
{
    // d2i_ECDSA_SIG advances the pointer it is given, so it gets a copy.
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    if (!sig)
        return false;
    out.assign(2 * size, 0);
    // DER drops leading zeros, while the plain form has fixed halves, so both numbers are padded
    // on the left. With size 32, an r of 31 bytes gets one 00 in front and s still starts at
    // offset 32. A number longer than size makes BN_bn2binpad return -1, and the result is false.
    const bool ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), static_cast<int>(size)) > 0 &&
                    BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + size, static_cast<int>(size)) > 0;
    ECDSA_SIG_free(sig);
    return ok;
}

} // namespace

// Adopts the caller's reference to the pair without raising its count, so the caller must not free
// it afterwards.
Key::Key(uint8_t ref, EVP_PKEY* pair, unsigned use, uint8_t pinRef)
    : reference(ref), usage(use), pin(pinRef), m_pair(pair)
{
}

Key::~Key()
{
    // Drops one reference only; a pair shared through DupPair lives until its last holder lets go.
    EVP_PKEY_free(m_pair);
}

std::unique_ptr<Key> Key::GenerateRsa(uint8_t ref, int bits, unsigned use, uint8_t pinRef)
{
    EVP_PKEY* pair = EVP_RSA_gen(static_cast<unsigned>(bits));
    return pair ? std::make_unique<Key>(ref, pair, use, pinRef) : nullptr;
}

std::unique_ptr<Key> Key::GenerateEc(uint8_t ref, const std::string& curve, unsigned use, uint8_t pinRef)
{
    EVP_PKEY* pair = EVP_EC_gen(curve.c_str());
    return pair ? std::make_unique<Key>(ref, pair, use, pinRef) : nullptr;
}

bool Key::IsRsa() const
{
    return EVP_PKEY_get_base_id(m_pair) == EVP_PKEY_RSA;
}

size_t Key::Size() const
{
    const int bits = EVP_PKEY_get_bits(m_pair);
    // Rounds up to whole bytes: a 521-bit group order gives (521 + 7) / 8 = 66, so its plain
    // signature takes 132 bytes.
    return static_cast<size_t>(bits + 7) / 8;
}

Bytes Key::PublicDer() const
{
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_PUBKEY allocates the buffer itself, hence the OPENSSL_free after
    // the copy. A failure yields empty Bytes.
    const int n = i2d_PUBKEY(m_pair, &der);
    if (n <= 0)
        return {};
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

bool Key::Sign(Mechanism mechanism, const std::string& digest, const Bytes& in, Bytes& out) const
{
    const bool rsa = IsRsa();
    // The comparison is true when key and mechanism disagree: an RSA key with Ecdsa (true == true)
    // or an EC key with RsaPss (false == false). OAEP and ECDH have to be named as well, because
    // an RSA key would pass the comparison with them.
    if (rsa == (mechanism == Mechanism::Ecdsa) || mechanism == Mechanism::RsaOaep ||
        mechanism == Mechanism::Ecdh)
        return false;
    CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, m_pair, nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0)
        return false;
    if (mechanism == Mechanism::RsaRaw && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) <= 0)
        return false;
    if (mechanism == Mechanism::RsaPkcs1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
        return false;
    if (mechanism == Mechanism::RsaPss)
    {
        const EVP_MD* md = EVP_get_digestbyname(digest.c_str());
        // PSS signs a finished hash, so the input must be exactly the digest's length, 32 bytes
        // for SHA256; the salt then has 32 bytes too.
        if (!md || in.size() != static_cast<size_t>(EVP_MD_get_size(md)) ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) <= 0 ||
            EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0 ||
            EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_DIGEST) <= 0)
            return false;
    }
    size_t n = 0;
    // With a null buffer this call only reports the largest possible signature size.
    if (EVP_PKEY_sign(ctx.get(), nullptr, &n, in.data(), in.size()) <= 0)
        return false;
    Bytes result(n);
    if (EVP_PKEY_sign(ctx.get(), result.data(), &n, in.data(), in.size()) <= 0)
        return false;
    // A DER ECDSA signature varies in length and may be shorter than the maximum, so the unused
    // tail is cut off before it is parsed.
    result.resize(n);
    if (mechanism == Mechanism::Ecdsa)
        return DerToPlain(result, Size(), out);
    out = std::move(result);
    return true;
}

bool Key::Decipher(Mechanism mechanism, const std::string& digest, const Bytes& in, Bytes& out) const
{
    if (mechanism == Mechanism::Ecdh)
        return Agree(in, out);
    if (!IsRsa())
        return false;
    CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, m_pair, nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0)
        return false;
    int padding;
    switch (mechanism)
    {
    case Mechanism::RsaRaw:
        padding = RSA_NO_PADDING;
        break;
    case Mechanism::RsaPkcs1:
        padding = RSA_PKCS1_PADDING;
        break;
    case Mechanism::RsaOaep:
        padding = RSA_PKCS1_OAEP_PADDING;
        break;
    // The signature mechanisms Ecdsa and RsaPss end here.
    default:
        return false;
    }
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) <= 0)
        return false;
    if (mechanism == Mechanism::RsaOaep)
    {
        const EVP_MD* md = EVP_get_digestbyname(digest.c_str());
        if (!md || EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) <= 0 ||
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) <= 0)
            return false;
    }
    // Raw decryption in OpenSSL also takes a block shorter than the modulus, so the exact size is
    // enforced here: 256 bytes for a 2048-bit key.
    if (mechanism == Mechanism::RsaRaw && in.size() != Size())
        return false;
    size_t n = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &n, in.data(), in.size()) <= 0)
        return false;
    Bytes result(n);
    if (EVP_PKEY_decrypt(ctx.get(), result.data(), &n, in.data(), in.size()) <= 0)
        return false;
    // The first call gave an upper bound; once padding is removed the plaintext is usually
    // shorter.
    result.resize(n);
    out = std::move(result);
    return true;
}

bool Key::Agree(const Bytes& point, Bytes& out) const
{
    // Only the uncompressed form 04 || x || y is taken, 65 bytes on a 256-bit curve; compressed
    // points (02, 03) are refused.
    if (IsRsa() || point.empty() || point[0] != 0x04)
        return false;
    char group[64];
    size_t groupLength = 0;
    if (!EVP_PKEY_get_utf8_string_param(m_pair, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                        &groupLength))
        return false;
    // The other party's key: the same group, the given point.
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY* peer = nullptr;
    if (build && OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, group, 0) &&
        OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
        params = OSSL_PARAM_BLD_to_param(build);
    // The finished parameters hold their own copies, so the builder can go at once; freeing null
    // is harmless if it was never created.
    OSSL_PARAM_BLD_free(build);
    if (params)
    {
        CtxPtr fromData(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
        if (!fromData || EVP_PKEY_fromdata_init(fromData.get()) <= 0 ||
            EVP_PKEY_fromdata(fromData.get(), &peer, EVP_PKEY_PUBLIC_KEY, params) <= 0)
            peer = nullptr;
        OSSL_PARAM_free(params);
    }
    if (!peer)
        return false;
    bool ok = false;
    CtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, peer, nullptr));
    CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, m_pair, nullptr));
    size_t n = 0;
    // A point that is not on the curve is refused before it is used.
    if (check && EVP_PKEY_public_check(check.get()) > 0 && ctx && EVP_PKEY_derive_init(ctx.get()) > 0 &&
        EVP_PKEY_derive_set_peer(ctx.get(), peer) > 0 && EVP_PKEY_derive(ctx.get(), nullptr, &n) > 0)
    {
        out.assign(n, 0);
        ok = EVP_PKEY_derive(ctx.get(), out.data(), &n) > 0;
        out.resize(n);
    }
    EVP_PKEY_free(peer);
    return ok;
}

Bytes AesCmac(const Bytes& key, const Bytes& data)
{
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
    char cipher[] = "AES-128-CBC";
    // CMAC works over any block cipher, so the cipher must be named at init. The parameter only
    // points to the local array, which has to outlive that call.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                           OSSL_PARAM_construct_end()};
    Bytes out(16);
    size_t length = 0;
    EVP_MAC_init(context, key.data(), key.size(), params);
    EVP_MAC_update(context, data.data(), data.size());
    EVP_MAC_final(context, out.data(), &length, out.size());
    EVP_MAC_CTX_free(context);
    EVP_MAC_free(mac);
    return out;
}

bool Key::RsaPublicParts(Bytes& modulus, Bytes& exponent) const
{
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    // Each getter allocates its number because the pointer starts out null. For a key that isn't
    // RSA the chain stops at once, both stay null, and the outputs are left untouched.
    const bool ok = IsRsa() && EVP_PKEY_get_bn_param(m_pair, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
                    EVP_PKEY_get_bn_param(m_pair, OSSL_PKEY_PARAM_RSA_E, &e) == 1;
    if (ok)
    {
        modulus.resize(static_cast<size_t>(BN_num_bytes(n)));
        BN_bn2bin(n, modulus.data());
        exponent.resize(static_cast<size_t>(BN_num_bytes(e)));
        BN_bn2bin(e, exponent.data());
    }
    BN_free(n);
    BN_free(e);
    return ok;
}

EVP_PKEY* RsaFromPrimes(const Bytes& pBytes, const Bytes& qBytes, const Bytes& exponent)
{
    BN_CTX* bn = BN_CTX_new();
    BIGNUM* p = BN_bin2bn(pBytes.data(), static_cast<int>(pBytes.size()), nullptr);
    BIGNUM* q = BN_bin2bn(qBytes.data(), static_cast<int>(qBytes.size()), nullptr);
    BIGNUM* n = BN_new();
    BIGNUM* e = BN_new();
    BIGNUM* d = BN_new();
    BIGNUM* p1 = BN_new();
    BIGNUM* q1 = BN_new();
    BIGNUM* phi = BN_new();
    BIGNUM* dp = BN_new();
    BIGNUM* dq = BN_new();
    BIGNUM* qinv = BN_new();
    EVP_PKEY* pair = nullptr;
    if (exponent.empty())
        BN_set_word(e, 65537);
    else
        BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), e);
    // Computes n = pq, d as the inverse of e modulo (p-1)(q-1), and the CRT values. With p = 11, q
    // = 3, e = 3: n = 33, phi = 20, d = 7, dp = 7 mod 10 = 7, dq = 7 mod 2 = 1, qinv = 4, since 3
    // * 4 = 12 is 1 mod 11. If e shares a factor with phi, or p equals q, an inverse doesn't
    // exist, the chain stops and the result is null.
    if (BN_mul(n, p, q, bn) && BN_sub(p1, p, BN_value_one()) && BN_sub(q1, q, BN_value_one()) &&
        BN_mul(phi, p1, q1, bn) && BN_mod_inverse(d, e, phi, bn) && BN_mod(dp, d, p1, bn) &&
        BN_mod(dq, d, q1, bn) && BN_mod_inverse(qinv, q, p, bn))
    {
        OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_D, d);
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_FACTOR1, p);
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_FACTOR2, q);
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp);
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq);
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv);
        // The builder keeps only pointers to the numbers until this call copies them, so they must
        // not be freed earlier.
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        if (ctx && EVP_PKEY_fromdata_init(ctx) > 0)
            EVP_PKEY_fromdata(ctx, &pair, EVP_PKEY_KEYPAIR, params);
        EVP_PKEY_CTX_free(ctx);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(build);
    }
    // The primes and the values derived from them are secret, so their memory is wiped as it is
    // freed, on success and failure alike.
    for (BIGNUM* b : {p, q, n, e, d, p1, q1, phi, dp, dq, qinv})
        BN_clear_free(b);
    BN_CTX_free(bn);
    return pair;
}

} // namespace cardsim
