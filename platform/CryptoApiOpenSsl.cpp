/*
 * Binds a set of libcrypto functions at run time and builds RSA key generation, public number
 * export, signing and decryption on them, plus a SHA-1 digest. Each public function first asks
 * OsslLoad for the shared function table, then works on OpenSSL objects that live only for that
 * call. Private keys enter and leave as DER bytes, so no key handle outlives a function. OsslKey
 * and OsslContext free those objects on the early returns. The table is filled once per process
 * and is read-only afterwards.
 */
#include "platform/CryptoApiOpenSsl.h"

#include <dlfcn.h>

#include <mutex>

namespace
{

// RSA padding and key type numbers of OpenSSL.
constexpr int kOsslPkcs1Padding = 1;
constexpr int kOsslKeyTypeRsa = 6;

// The fields are plain pointers whose types are written by hand. The compiler can't compare them
// with OpenSSL's headers, so a changed signature here must match the library's exactly.
struct OsslApi
{
    void* handle = nullptr;
    void* (*ctxNewFromName)(void*, const char*, const char*) = nullptr;
    void* (*ctxNew)(void*, void*) = nullptr;
    void (*ctxFree)(void*) = nullptr;
    int (*keygenInit)(void*) = nullptr;
    int (*setKeygenBits)(void*, int) = nullptr;
    int (*generate)(void*, void**) = nullptr;
    void (*keyFree)(void*) = nullptr;
    void* (*d2iPrivateKey)(int, void**, const unsigned char**, long) = nullptr;
    int (*i2dPrivateKey)(const void*, unsigned char**) = nullptr;
    int (*getBnParam)(const void*, const char*, void**) = nullptr;
    int (*bnNumBits)(const void*) = nullptr;
    int (*bn2bin)(const void*, unsigned char*) = nullptr;
    void (*bnFree)(void*) = nullptr;
    int (*signInit)(void*) = nullptr;
    int (*sign)(void*, unsigned char*, size_t*, const unsigned char*, size_t) = nullptr;
    int (*decryptInit)(void*) = nullptr;
    int (*decrypt)(void*, unsigned char*, size_t*, const unsigned char*, size_t) = nullptr;
    int (*setPadding)(void*, int) = nullptr;
    int (*setSignatureMd)(void*, const void*) = nullptr;
    const void* (*digestByName)(const char*) = nullptr;
    const void* (*sha1)() = nullptr;
    int (*digest)(const void*, size_t, unsigned char*, unsigned int*, const void*, void*) = nullptr;

    // F is deduced from the field, so the address found is cast to that field's own type.
    template <class F> bool Bind(F& function, const char* name)
    {
        function = reinterpret_cast<F>(dlsym(handle, name));
        return function != nullptr;
    }

    bool Open()
    {
        // The handle must be tested before the first Bind, because dlsym would take a null handle
        // as a search of the whole process. The chain stops at the first name not found, and Open
        // then answers false.
        handle = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
        return handle && Bind(ctxNewFromName, "EVP_PKEY_CTX_new_from_name") &&
               Bind(ctxNew, "EVP_PKEY_CTX_new") && Bind(ctxFree, "EVP_PKEY_CTX_free") &&
               Bind(keygenInit, "EVP_PKEY_keygen_init") &&
               Bind(setKeygenBits, "EVP_PKEY_CTX_set_rsa_keygen_bits") &&
               Bind(generate, "EVP_PKEY_generate") && Bind(keyFree, "EVP_PKEY_free") &&
               Bind(d2iPrivateKey, "d2i_PrivateKey") && Bind(i2dPrivateKey, "i2d_PrivateKey") &&
               Bind(getBnParam, "EVP_PKEY_get_bn_param") && Bind(bnNumBits, "BN_num_bits") &&
               Bind(bn2bin, "BN_bn2bin") && Bind(bnFree, "BN_clear_free") &&
               Bind(signInit, "EVP_PKEY_sign_init") && Bind(sign, "EVP_PKEY_sign") &&
               Bind(decryptInit, "EVP_PKEY_decrypt_init") && Bind(decrypt, "EVP_PKEY_decrypt") &&
               Bind(setPadding, "EVP_PKEY_CTX_set_rsa_padding") &&
               Bind(setSignatureMd, "EVP_PKEY_CTX_set_signature_md") &&
               Bind(digestByName, "EVP_get_digestbyname") && Bind(sha1, "EVP_sha1") &&
               Bind(digest, "EVP_Digest");
    }
};

const OsslApi* OsslLoad()
{
    static std::once_flag once;
    static OsslApi ossl;
    static bool ready = false;
    // A failed load is remembered too: ready stays false and later calls return null without
    // another attempt. call_once also makes other threads wait until the table is complete.
    std::call_once(once, [] { ready = ossl.Open(); });
    return ready ? &ossl : nullptr;
}

// A key decoded from its DER form, freed with the object.
class OsslKey
{
public:
    // A null api or an empty der leaves m_key null. Callers can therefore build the key first and
    // test only get(), which covers a failed load as well.
    OsslKey(const OsslApi* api, const std::vector<uint8_t>& der) : m_api(api)
    {
        // d2i_PrivateKey moves the pointer it is given past the bytes it read, so it gets a local
        // copy.
        const unsigned char* at = der.data();
        if (api && !der.empty())
            m_key = api->d2iPrivateKey(kOsslKeyTypeRsa, nullptr, &at, static_cast<long>(der.size()));
    }
    ~OsslKey()
    {
        if (m_key)
            m_api->keyFree(m_key);
    }
    OsslKey(const OsslKey&) = delete;
    OsslKey& operator=(const OsslKey&) = delete;
    void* get() const { return m_key; }

private:
    const OsslApi* m_api;
    void* m_key = nullptr;
};

// Owns one EVP_PKEY_CTX. A null context is accepted and must be caught through get() before use.
class OsslContext
{
public:
    OsslContext(const OsslApi* api, void* context) : m_api(api), m_context(context) {}
    ~OsslContext()
    {
        if (m_context)
            m_api->ctxFree(m_context);
    }
    OsslContext(const OsslContext&) = delete;
    OsslContext& operator=(const OsslContext&) = delete;
    void* get() const { return m_context; }

private:
    const OsslApi* m_api;
    void* m_context;
};

bool OsslNumber(const OsslApi* api, void* key, const char* name, std::vector<uint8_t>& out)
{
    // Starting from null makes OpenSSL allocate the number, which is then freed here.
    void* bn = nullptr;
    if (api->getBnParam(key, name, &bn) != 1 || !bn)
        return false;
    // Rounds bits up to whole bytes: a 2048-bit modulus takes 256 bytes, and the exponent 65537
    // with 17 bits takes (17 + 7) / 8 = 3. A zero value has 0 bits, gives an empty vector and is
    // answered with false.
    out.assign(static_cast<size_t>((api->bnNumBits(bn) + 7) / 8), 0);
    const bool ok = api->bn2bin(bn, out.data()) == static_cast<int>(out.size());
    api->bnFree(bn);
    return ok && !out.empty();
}

} // namespace

bool OsslRsaGenerate(uint32_t bits, std::vector<uint8_t>& privateKey)
{
    const OsslApi* api = OsslLoad();
    if (!api)
        return false;
    OsslContext context(api, api->ctxNewFromName(nullptr, "RSA", nullptr));
    // Must be null at the start, so that EVP_PKEY_generate allocates a new key rather than filling
    // an existing one.
    void* key = nullptr;
    if (!context.get() || api->keygenInit(context.get()) != 1 ||
        api->setKeygenBits(context.get(), static_cast<int>(bits)) != 1 ||
        api->generate(context.get(), &key) != 1)
        return false;
    // With a null output the call only reports the encoded length. The second call writes the
    // bytes and advances at, which is why it isn't handed the vector's own pointer.
    const int length = api->i2dPrivateKey(key, nullptr);
    bool ok = length > 0;
    if (ok)
    {
        privateKey.assign(static_cast<size_t>(length), 0);
        unsigned char* at = privateKey.data();
        ok = api->i2dPrivateKey(key, &at) == length;
    }
    api->keyFree(key);
    return ok;
}

bool OsslRsaPublic(const std::vector<uint8_t>& privateKey, std::vector<uint8_t>& modulus,
                   std::vector<uint8_t>& exponent)
{
    const OsslApi* api = OsslLoad();
    OsslKey key(api, privateKey);
    // The test of key.get() comes first because api may be null here; a non-null key proves that
    // it isn't.
    return key.get() && OsslNumber(api, key.get(), "n", modulus) && OsslNumber(api, key.get(), "e", exponent);
}

bool OsslRsaSignHash(const std::vector<uint8_t>& privateKey, const char* digest, const uint8_t* hash,
                     size_t hashLength, std::vector<uint8_t>& signature)
{
    const OsslApi* api = OsslLoad();
    OsslKey key(api, privateKey);
    if (!key.get())
        return false;
    const void* md = api->digestByName(digest);
    OsslContext context(api, api->ctxNew(key.get(), nullptr));
    size_t length = 0;
    // Padding and digest can be set only after signInit has chosen the operation. Naming the
    // digest makes OpenSSL wrap the hash in the PKCS#1 DigestInfo for that algorithm. The last
    // call has no output buffer and only asks for the signature size, for example 256 bytes for a
    // 2048-bit key.
    if (!md || !context.get() || api->signInit(context.get()) != 1 ||
        api->setPadding(context.get(), kOsslPkcs1Padding) != 1 ||
        api->setSignatureMd(context.get(), md) != 1 ||
        api->sign(context.get(), nullptr, &length, hash, hashLength) != 1)
        return false;
    signature.assign(length, 0);
    if (api->sign(context.get(), signature.data(), &length, hash, hashLength) != 1)
        return false;
    // The second call stores the real length, which may be below the size first reported.
    signature.resize(length);
    return true;
}

bool OsslRsaDecrypt(const std::vector<uint8_t>& privateKey, const uint8_t* input, size_t length,
                    std::vector<uint8_t>& plain)
{
    const OsslApi* api = OsslLoad();
    OsslKey key(api, privateKey);
    if (!key.get())
        return false;
    OsslContext context(api, api->ctxNew(key.get(), nullptr));
    size_t size = 0;
    // The size asked for here is an upper bound, since the length of the plain text is known only
    // after the padding has been removed.
    if (!context.get() || api->decryptInit(context.get()) != 1 ||
        api->setPadding(context.get(), kOsslPkcs1Padding) != 1 ||
        api->decrypt(context.get(), nullptr, &size, input, length) != 1)
        return false;
    plain.assign(size, 0);
    if (api->decrypt(context.get(), plain.data(), &size, input, length) != 1)
    {
        // Overwrites whatever the failed call may have left; the vector keeps its size but holds
        // zeros.
        plain.assign(plain.size(), 0);
        return false;
    }
    plain.resize(size);
    return true;
}

bool OsslSha1(const uint8_t* data, size_t length, uint8_t digest[20])
{
    const OsslApi* api = OsslLoad();
    unsigned int size = 0;
    // A null api ends the test before the table is used. The caller's buffer must hold 20 bytes.
    return api && api->digest(data, length, digest, &size, api->sha1(), nullptr) == 1 && size == 20;
}
