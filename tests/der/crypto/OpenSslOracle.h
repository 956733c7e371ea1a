// OpenSSL libcrypto as the oracle of the digest, MAC and random tests.  The
// library is loaded at run time, so the test programs need no link change;
// the OpenSSL headers give the prototypes and the public context layouts.
#pragma once

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <dlfcn.h>

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Takes two characters per byte. The condition i + 1 < size leaves an odd last digit out, so "abc"
// gives the single byte 0xab, and an empty string gives no bytes. std::stoul throws
// std::invalid_argument when a pair does not start with a number.
inline Bytes FromHex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The digits are lowercase, high half of each byte first, with no separators: 0x0f becomes "0f".
// The tests compare these strings with lowercase literals, so a change of case would make them
// fail.
inline std::string ToHex(const uint8_t* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i)
    {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string ToHex(const Bytes& b)
{
    return ToHex(b.data(), b.size());
}

class OpenSslOracle
{
public:
    // The local static loads the library on the first call and keeps one oracle for the whole
    // process. The constructor is private, so outside code gets the object through here.
    static OpenSslOracle& Get()
    {
        static OpenSslOracle oracle;
        return oracle;
    }

    // True when the library was opened and each function was found in it. The methods below call
    // through their pointers without looking at this flag, so a test has to assert it before the
    // first call; otherwise it would jump through a null pointer.
    bool Available() const { return m_ok; }

    // name: "MD5", "SHA1", "SHA224", "SHA256", "SHA384", "SHA512".
    Bytes Digest(const char* name, const void* data, size_t length) const
    {
        // 64 bytes hold the longest digest of the list above, SHA-512. OpenSSL writes the real
        // length to n, so SHA1 returns 20 bytes.
        unsigned char md[64];
        unsigned int n = 0;
        m_EVP_Digest(data, length, md, &n, m_EVP_get_digestbyname(name), nullptr);
        return Bytes(md, md + n);
    }

    // One-shot HMAC over the whole message. The data() of an empty vector may be null, so an empty
    // key goes in as a pointer to a static byte with length 0.
    Bytes Hmac(const char* name, const Bytes& key, const void* data, size_t length) const
    {
        unsigned char md[64];
        unsigned int n = 0;
        static const unsigned char none = 0;
        m_HMAC(m_EVP_get_digestbyname(name), key.empty() ? &none : key.data(), static_cast<int>(key.size()),
               static_cast<const unsigned char*>(data), length, md, &n);
        return Bytes(md, md + n);
    }

    // The cipher name is fixed to AES-128, so the key has to be 16 bytes long. An empty message is
    // replaced by a pointer to a static byte with length 0, which lets callers pass null data. n
    // starts at 0, so a call that reports no length gives an empty result.
    Bytes AesCmac(const Bytes& key, const void* data, size_t length) const
    {
        unsigned char out[16];
        size_t n = 0;
        static const unsigned char none = 0;
        m_EVP_Q_mac(nullptr, "CMAC", nullptr, "AES-128-CBC", nullptr, key.data(), key.size(),
                    length ? static_cast<const unsigned char*>(data) : &none, length, out, sizeof(out), &n);
        return Bytes(out, out + n);
    }

    // The output vector gets its full size first because OpenSSL writes exactly length bytes into
    // it. OpenSSL takes these lengths and the iteration count as int, so the values have to fit
    // that type.
    Bytes Pbkdf2Sha1(const Bytes& phrase, const Bytes& salt, int iterations, size_t length) const
    {
        Bytes out(length);
        m_PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(phrase.data()),
                                 static_cast<int>(phrase.size()), salt.data(), static_cast<int>(salt.size()),
                                 iterations, static_cast<int>(length), out.data());
        return out;
    }

    // Digest of a message of which only the tail is hashed: the hash
    // object is told that 2^32 bytes came before the tail (the chaining
    // words of a real 4 GiB prefix are not needed to check the final
    // padding: both sides start from the initial words).
    Bytes DigestAfter4GiB(const char* name, const Bytes& tail) const
    {
        // 32 bytes are enough for the three algorithms handled here, with 16, 20 and 32 bytes of
        // digest. MD5 and SHA1 are picked by name; any other name takes the SHA-256 path at the
        // end.
        unsigned char md[32];
        const std::string n = name;
        if (n == "MD5")
        {
            // The context counts message bits in two 32-bit words, Nl and Nh. A tail of 3 bytes
            // leaves Nl = 24 and Nh = 0, and the addition makes Nh 8. It has to come before the
            // final call, which writes the count into the padding. 2^32 is a multiple of the
            // 64-byte block, so the tail keeps its position in the block.
            MD5_CTX c;
            m_MD5_Init(&c);
            m_MD5_Update(&c, tail.data(), tail.size());
            c.Nh += 8; // 2^32 bytes = 2^35 bits
            m_MD5_Final(md, &c);
            return Bytes(md, md + 16);
        }
        if (n == "SHA1")
        {
            SHA_CTX c;
            m_SHA1_Init(&c);
            m_SHA1_Update(&c, tail.data(), tail.size());
            c.Nh += 8;
            m_SHA1_Final(md, &c);
            return Bytes(md, md + 20);
        }
        SHA256_CTX c;
        m_SHA256_Init(&c);
        m_SHA256_Update(&c, tail.data(), tail.size());
        c.Nh += 8;
        m_SHA256_Final(md, &c);
        return Bytes(md, md + 32);
    }

    // HMAC_DRBG with SHA-256 fed with fixed entropy and nonce through the
    // test entropy source; returns outputLength bytes of its first
    // generate call (after an optional reseed with reseedEntropy).
    Bytes HmacDrbg(const Bytes& entropy, const Bytes& nonce, const Bytes& personal,
                   const Bytes& reseedEntropy, const Bytes& additional, size_t outputLength) const
    {
        Bytes out(outputLength);
        // Two generators are chained: TEST-RAND hands out the fixed entropy and nonce, and
        // HMAC-DRBG draws its seed from it as its parent. That makes the output repeatable.
        EVP_RAND* testRand = m_EVP_RAND_fetch(nullptr, "TEST-RAND", nullptr);
        EVP_RAND* drbg = m_EVP_RAND_fetch(nullptr, "HMAC-DRBG", nullptr);
        if (!testRand || !drbg)
            return {};
        EVP_RAND_CTX* parent = m_EVP_RAND_CTX_new(testRand, nullptr);
        unsigned int strength = 256;
        // The parameter constructor takes a non-const pointer, hence the copy. The parameter array
        // holds pointers and not values, so strength, the copy and the nonce must stay alive until
        // the parameters have been set.
        Bytes all = entropy;
        OSSL_PARAM pp[4] = {
            m_OSSL_PARAM_construct_uint(OSSL_RAND_PARAM_STRENGTH, &strength),
            m_OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY, all.data(), all.size()),
            m_OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_NONCE,
                                                const_cast<uint8_t*>(nonce.data()), nonce.size()),
            m_OSSL_PARAM_construct_end()};
        // The fixed values must be in the parent before the child is instantiated, since the child
        // asks for its entropy and nonce at that moment.
        m_EVP_RAND_CTX_set_params(parent, pp);
        m_EVP_RAND_instantiate(parent, strength, 0, nullptr, 0, nullptr);
        EVP_RAND_CTX* ctx = m_EVP_RAND_CTX_new(drbg, parent);
        char mac[] = "HMAC", digest[] = "SHA256";
        // Length 0 tells OpenSSL to measure the string itself. The arrays are writable because the
        // constructor takes a char pointer.
        OSSL_PARAM dp[3] = {m_OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_MAC, mac, 0),
                            m_OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_DIGEST, digest, 0),
                            m_OSSL_PARAM_construct_end()};
        // HMAC-DRBG has no MAC or digest of its own choice, so both are set before it is
        // instantiated.
        m_EVP_RAND_CTX_set_params(ctx, dp);
        // The child asks for 128 bits of strength, within the 256 that the parent was given. The
        // personalization string enters here and may be empty.
        bool ok = m_EVP_RAND_instantiate(ctx, 128, 0, personal.data(), personal.size(), nullptr) == 1;
        if (ok && !reseedEntropy.empty())
        {
            // The new entropy replaces the old one in the parent first. The reseed call passes no
            // entropy itself, so the child fetches it from the parent; in the other order it would
            // be seeded with the first entropy again.
            Bytes again = reseedEntropy;
            OSSL_PARAM rp[2] = {
                m_OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY, again.data(), again.size()),
                m_OSSL_PARAM_construct_end()};
            m_EVP_RAND_CTX_set_params(parent, rp);
            ok = m_EVP_RAND_reseed(ctx, 0, nullptr, 0, nullptr, 0) == 1;
        }
        // Prediction resistance is off (the 0 after the strength), so generating does not ask the
        // parent for fresh entropy. The additional input is mixed into this call.
        if (ok)
            ok = m_EVP_RAND_generate(ctx, out.data(), out.size(), 128, 0, additional.data(),
                                     additional.size()) == 1;
        // The child context goes before the parent it draws from, and both go before the
        // algorithms they were made with.
        m_EVP_RAND_CTX_free(ctx);
        m_EVP_RAND_CTX_free(parent);
        m_EVP_RAND_free(drbg);
        m_EVP_RAND_free(testRand);
        // A failed step gives an empty result, which a caller can tell from success as long as
        // outputLength is not 0.
        return ok ? out : Bytes{};
    }

private:
    OpenSslOracle()
    {
        // RTLD_NOW resolves the library's own references at once, so a broken library fails here
        // and not in a later call. RTLD_LOCAL keeps its symbols from serving other loaded objects.
        // On failure m_ok stays false and the pointers stay null.
        m_handle = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
        if (!m_handle)
            return;
        // Set before the bindings because Bind can only lower the flag. Setting it afterwards
        // would hide a missing function.
        m_ok = true;
        Bind(m_EVP_Digest, "EVP_Digest");
        Bind(m_EVP_get_digestbyname, "EVP_get_digestbyname");
        Bind(m_HMAC, "HMAC");
        Bind(m_EVP_Q_mac, "EVP_Q_mac");
        Bind(m_PKCS5_PBKDF2_HMAC_SHA1, "PKCS5_PBKDF2_HMAC_SHA1");
        Bind(m_MD5_Init, "MD5_Init");
        Bind(m_MD5_Update, "MD5_Update");
        Bind(m_MD5_Final, "MD5_Final");
        Bind(m_SHA1_Init, "SHA1_Init");
        Bind(m_SHA1_Update, "SHA1_Update");
        Bind(m_SHA1_Final, "SHA1_Final");
        Bind(m_SHA256_Init, "SHA256_Init");
        Bind(m_SHA256_Update, "SHA256_Update");
        Bind(m_SHA256_Final, "SHA256_Final");
        Bind(m_EVP_RAND_fetch, "EVP_RAND_fetch");
        Bind(m_EVP_RAND_free, "EVP_RAND_free");
        Bind(m_EVP_RAND_CTX_new, "EVP_RAND_CTX_new");
        Bind(m_EVP_RAND_CTX_free, "EVP_RAND_CTX_free");
        Bind(m_EVP_RAND_CTX_set_params, "EVP_RAND_CTX_set_params");
        Bind(m_EVP_RAND_instantiate, "EVP_RAND_instantiate");
        Bind(m_EVP_RAND_reseed, "EVP_RAND_reseed");
        Bind(m_EVP_RAND_generate, "EVP_RAND_generate");
        Bind(m_OSSL_PARAM_construct_uint, "OSSL_PARAM_construct_uint");
        Bind(m_OSSL_PARAM_construct_octet_string, "OSSL_PARAM_construct_octet_string");
        Bind(m_OSSL_PARAM_construct_utf8_string, "OSSL_PARAM_construct_utf8_string");
        Bind(m_OSSL_PARAM_construct_end, "OSSL_PARAM_construct_end");
    }

    // F is deduced from the member, so the untyped address from dlsym gets the type of the pointer
    // it is stored in. The name must match that member: the compiler cannot notice a wrong string.
    template <typename F> void Bind(F& f, const char* name)
    {
        f = reinterpret_cast<F>(dlsym(m_handle, name));
        if (!f)
            m_ok = false;
    }

    // The handle is not closed again, which keeps the function pointers below valid until the
    // process ends.
    void* m_handle = nullptr;
    bool m_ok = false;
    // decltype takes the prototype from the OpenSSL header without evaluating the expression. The
    // pointer thus has the right signature while the program gets no link reference to the
    // function.
    decltype(&EVP_Digest) m_EVP_Digest = nullptr;
    decltype(&EVP_get_digestbyname) m_EVP_get_digestbyname = nullptr;
    decltype(&HMAC) m_HMAC = nullptr;
    decltype(&EVP_Q_mac) m_EVP_Q_mac = nullptr;
    decltype(&PKCS5_PBKDF2_HMAC_SHA1) m_PKCS5_PBKDF2_HMAC_SHA1 = nullptr;
    decltype(&MD5_Init) m_MD5_Init = nullptr;
    decltype(&MD5_Update) m_MD5_Update = nullptr;
    decltype(&MD5_Final) m_MD5_Final = nullptr;
    decltype(&SHA1_Init) m_SHA1_Init = nullptr;
    decltype(&SHA1_Update) m_SHA1_Update = nullptr;
    decltype(&SHA1_Final) m_SHA1_Final = nullptr;
    decltype(&SHA256_Init) m_SHA256_Init = nullptr;
    decltype(&SHA256_Update) m_SHA256_Update = nullptr;
    decltype(&SHA256_Final) m_SHA256_Final = nullptr;
    decltype(&EVP_RAND_fetch) m_EVP_RAND_fetch = nullptr;
    decltype(&EVP_RAND_free) m_EVP_RAND_free = nullptr;
    decltype(&EVP_RAND_CTX_new) m_EVP_RAND_CTX_new = nullptr;
    decltype(&EVP_RAND_CTX_free) m_EVP_RAND_CTX_free = nullptr;
    decltype(&EVP_RAND_CTX_set_params) m_EVP_RAND_CTX_set_params = nullptr;
    decltype(&EVP_RAND_instantiate) m_EVP_RAND_instantiate = nullptr;
    decltype(&EVP_RAND_reseed) m_EVP_RAND_reseed = nullptr;
    decltype(&EVP_RAND_generate) m_EVP_RAND_generate = nullptr;
    decltype(&OSSL_PARAM_construct_uint) m_OSSL_PARAM_construct_uint = nullptr;
    decltype(&OSSL_PARAM_construct_octet_string) m_OSSL_PARAM_construct_octet_string = nullptr;
    decltype(&OSSL_PARAM_construct_utf8_string) m_OSSL_PARAM_construct_utf8_string = nullptr;
    decltype(&OSSL_PARAM_construct_end) m_OSSL_PARAM_construct_end = nullptr;
};
