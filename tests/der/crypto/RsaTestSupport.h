// Shared pieces of the RSA tests: OpenSSL keys and raw operations as the
// oracle, conversion between OpenSSL keys and RsaKey records, and a capture
// of the trace lines.
#pragma once

#include "der/crypto/Rsa.h"

#include "foundation/trace/Trace.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace rsatest
{

using Bytes = std::vector<uint8_t>;

// Indexed by RsaPart, so the order must follow that enumeration. The modulus and public exponent
// have to stay first, because ToPkey takes the first two entries for a public key.
inline const char* const kParamNames[RSA_PARTS] = {
    OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,           OSSL_PKEY_PARAM_RSA_D,
    OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,     OSSL_PKEY_PARAM_RSA_EXPONENT1,
    OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};

struct BnFree
{
    // Wipes the number before freeing it, as these may be private key values.
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct PkeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline Bn ToBn(const uint8_t* bytes, size_t length)
{
    return Bn(BN_bin2bn(bytes, (int)length, nullptr));
}

inline Bn ToBn(const RsaValue& value)
{
    return ToBn(value.data, (size_t)value.length);
}

// Pads with leading zeros to exactly length bytes. A number that doesn't fit makes BN_bn2binpad
// return -1 and the expectation fail.
inline Bytes FromBn(const BIGNUM* bn, size_t length)
{
    Bytes out(length);
    EXPECT_EQ(BN_bn2binpad(bn, out.data(), (int)length), (int)length);
    return out;
}

// An RsaKey that frees itself.
struct Key
{
    RsaKey key;
    Key() { RsaKeyInit(key); }
    ~Key() { RsaKeyFree(key); }
    // Copying is forbidden because two objects would free the same values; CopyFrom duplicates
    // them one by one instead.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    void Set(RsaPart part, const Bytes& bytes)
    {
        // A failure ends only this method, so the caller goes on with the part not set.
        ASSERT_TRUE(RsaKeySetValue(key, part, bytes.data(), bytes.size()));
    }
    Bytes Get(RsaPart part) const
    {
        const RsaValue& v = key.value[part];
        return Bytes(v.data, v.data + v.length);
    }
    void CopyFrom(const RsaKey& other)
    {
        for (int i = 0; i < RSA_PARTS; ++i)
            Set((RsaPart)i, Bytes(other.value[i].data, other.value[i].data + other.value[i].length));
        key.privateKey = other.privateKey;
        key.modulusBits = other.modulusBits;
    }
};

// The calls are chained so that the first failure skips the rest; key then stays null and the
// caller gets an empty Pkey. The exponent is copied into the context, so e can be freed here.
inline Pkey OpenSslGenerate(unsigned bits, unsigned exponent = 65537)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    Bn e(BN_new());
    BN_set_word(e.get(), exponent);
    if (ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, (int)bits) == 1 &&
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e.get()) == 1)
        EVP_PKEY_generate(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    return Pkey(key);
}

// The key values as an object would hold them: minimal big-endian bytes.
inline void FromPkey(const EVP_PKEY* pkey, Key& key)
{
    for (int i = 0; i < RSA_PARTS; ++i)
    {
        // It must be null on each turn: OpenSSL then allocates a new number, which is freed below
        // once its bytes are taken.
        BIGNUM* bn = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(pkey, kParamNames[i], &bn), 1) << kParamNames[i];
        Bytes bytes((size_t)BN_num_bytes(bn));
        BN_bn2bin(bn, bytes.data());
        BN_clear_free(bn);
        key.Set((RsaPart)i, bytes);
    }
    key.key.privateKey = true;
    // Counted in whole bytes of the modulus: 128 bytes give 1024 bits.
    key.key.modulusBits = key.key.value[RSA_N].length * 8;
}

inline Pkey ToPkey(const RsaKey& key, bool withPrivate = true)
{
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    // The builder keeps only pointers to the numbers until OSSL_PARAM_BLD_to_param, so they must
    // live that long. Growth of the vector moves the owners, not the numbers themselves.
    std::vector<Bn> numbers;
    const int count = withPrivate ? RSA_PARTS : 2;
    for (int i = 0; i < count; ++i)
    {
        numbers.push_back(ToBn(key.value[i]));
        OSSL_PARAM_BLD_push_BN(build, kParamNames[i], numbers.back().get());
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pkey = nullptr;
    if (ctx && EVP_PKEY_fromdata_init(ctx) == 1)
        EVP_PKEY_fromdata(ctx, &pkey, withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    return Pkey(pkey);
}

// One OpenSSL key of each size for the whole program, made when first asked
// for (each test runs in a program of its own under CTest).
// The keys stay until the process ends (freeing them after OpenSSL's own
// clean-up at exit would not be safe).
inline EVP_PKEY* SharedKey(unsigned bits)
{
    static auto* keys = new std::map<unsigned, EVP_PKEY*>;
    // A new size is entered as null and filled in at once. If generation fails the entry stays
    // null, and the next call tries again. The caller only borrows the key and must not free it.
    EVP_PKEY*& key = (*keys)[bits];
    if (!key)
        key = OpenSslGenerate(bits).release();
    return key;
}

// OpenSSL's raw private operation (a signature without padding).
inline Bytes OpenSslPrivate(EVP_PKEY* pkey, const Bytes& in)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    // Without padding, input and output are as long as the modulus, so in must already be padded
    // with leading zeros to that length.
    Bytes out(in.size());
    size_t length = out.size();
    bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
              EVP_PKEY_sign(ctx, out.data(), &length, in.data(), in.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    EXPECT_TRUE(ok);
    // On failure the result is empty, so a comparison with a real result fails as well.
    out.resize(ok ? length : 0);
    return out;
}

// OpenSSL's raw public operation (recovery of an unpadded signature).
inline Bytes OpenSslPublic(EVP_PKEY* pkey, const Bytes& in)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    Bytes out(in.size());
    size_t length = out.size();
    bool ok = ctx && EVP_PKEY_verify_recover_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
              EVP_PKEY_verify_recover(ctx, out.data(), &length, in.data(), in.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    EXPECT_TRUE(ok);
    out.resize(ok ? length : 0);
    return out;
}

// Inputs below the modulus: 0, 1, n - 1, n - 2 and random values, some with
// the modulus's top byte.
inline std::vector<Bytes> Inputs(const RsaKey& key, int randomCount)
{
    const size_t length = (size_t)key.value[RSA_N].length;
    Bn n = ToBn(key.value[RSA_N]);
    std::vector<Bytes> inputs;
    inputs.push_back(Bytes(length, 0));
    Bytes one(length, 0);
    one.back() = 1;
    inputs.push_back(one);
    for (unsigned below : {1u, 2u})
    {
        Bn x(BN_dup(n.get()));
        BN_sub_word(x.get(), below);
        inputs.push_back(FromBn(x.get(), length));
    }
    for (int i = 0; i < randomCount; ++i)
    {
        Bn x(BN_new());
        BN_rand_range(x.get(), n.get());
        inputs.push_back(FromBn(x.get(), length));
    }
    return inputs;
}

// Being inline, it is one list for the whole program, even if several source files include this
// header.
inline std::vector<std::string> g_trace;

inline void Capture(const char* line, int32_t length)
{
    // The length is taken from the caller, so the line need not end in a zero byte. Line ends are
    // cut off so that only the text is stored.
    std::string text(line, (size_t)length);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    g_trace.push_back(text);
}

// Looks for part of a line, in whatever has been gathered since the last TraceCapture was made.
inline bool Traced(const std::string& part)
{
    for (const std::string& line : g_trace)
        if (line.find(part) != std::string::npos)
            return true;
    return false;
}

// Collects lines while it lives. They remain in g_trace after it ends, until the next one clears
// them. Two must not overlap: the second empties the list of the first, and whichever ends first
// stops the capture for both.
class TraceCapture
{
public:
    TraceCapture()
    {
        TraceOpen(nullptr);
        g_trace.clear();
        TraceSetCallback(Capture);
    }
    ~TraceCapture() { TraceSetCallback(nullptr); }
};

} // namespace rsatest
