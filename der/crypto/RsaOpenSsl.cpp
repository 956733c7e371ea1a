// RSA key pairs from OpenSSL's libcrypto, loaded by name at run time so that
// the module has no link dependency on it: the library named by [Pkcs11]
// OpenSSL (default "libcrypto.so.3"), its EVP key generator, and the eight
// key values read back as parameters.

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "der/crypto/BigNumberWork.h"
#include "der/crypto/Rsa.h"
#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/helper/HelperSettingRows.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"

namespace
{

// Guards g_override and g_overridden, which are read and written together, so a reader cannot pair
// a new name with an old flag.
std::mutex g_libraryLock;
std::string g_override; // set by tests
bool g_overridden = false;

std::string ConfiguredLibrary()
{
    // The setting is read once per process and kept in a static buffer, so a later change of the
    // configuration has no effect until restart. When the configuration cannot be opened, the
    // reader is still asked, with a null source.
    static std::once_flag once;
    static char library[260] = "";
    std::call_once(once,
                   []
                   {
                       CConfig config;
                       const bool open = config.OpenLocalGlobal(0) == CKR_OK;
                       CSettingsReader(open ? &config : nullptr)
                           .Text(helper_settings::kOpenSslLibrary, library, sizeof library);
                   });
    return library;
}

std::string LibraryName()
{
    // The name is returned as a copy made under the lock, so a later RsaSetOpenSslLibrary call
    // cannot change it while the library is being loaded.
    std::lock_guard<std::mutex> hold(g_libraryLock);
    return g_overridden ? g_override : ConfiguredLibrary();
}

// The functions of libcrypto that key generation needs.
struct Crypto
{
    // The function pointers below have no initial value and may be called only after Open has
    // returned true. The handle starts as null so that the destructor can tell whether there is
    // anything to close.
    void* handle = nullptr;
    unsigned long (*OpenSSL_version_num)();
    const char* (*OpenSSL_version)(int);
    void* (*EVP_PKEY_CTX_new_from_name)(void*, const char*, const char*);
    int (*EVP_PKEY_keygen_init)(void*);
    int (*EVP_PKEY_CTX_set_rsa_keygen_bits)(void*, int);
    int (*EVP_PKEY_CTX_set1_rsa_keygen_pubexp)(void*, void*);
    int (*EVP_PKEY_generate)(void*, void**);
    int (*EVP_PKEY_get_bn_param)(const void*, const char*, void**);
    void (*EVP_PKEY_free)(void*);
    void (*EVP_PKEY_CTX_free)(void*);
    void* (*BN_bin2bn)(const unsigned char*, int, void*);
    int (*BN_num_bits)(const void*);
    int (*BN_bn2binpad)(const void*, unsigned char*, int);
    void (*BN_clear_free)(void*);

    // F is deduced from the member, so dlsym's untyped address is cast to exactly the declared
    // signature; that declaration must match libcrypto's own, since nothing checks it.
    template <class F> bool Bind(F& function, const char* name)
    {
        function = reinterpret_cast<F>(dlsym(handle, name));
        return function != nullptr;
    }

    bool Open(const std::string& name)
    {
        handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return false;
        // The chain stops at the first name that is not found, leaving the later pointers unset.
        // The handle then stays open until the destructor closes it.
        return Bind(OpenSSL_version_num, "OpenSSL_version_num") && Bind(OpenSSL_version, "OpenSSL_version") &&
               Bind(EVP_PKEY_CTX_new_from_name, "EVP_PKEY_CTX_new_from_name") &&
               Bind(EVP_PKEY_keygen_init, "EVP_PKEY_keygen_init") &&
               Bind(EVP_PKEY_CTX_set_rsa_keygen_bits, "EVP_PKEY_CTX_set_rsa_keygen_bits") &&
               Bind(EVP_PKEY_CTX_set1_rsa_keygen_pubexp, "EVP_PKEY_CTX_set1_rsa_keygen_pubexp") &&
               Bind(EVP_PKEY_generate, "EVP_PKEY_generate") &&
               Bind(EVP_PKEY_get_bn_param, "EVP_PKEY_get_bn_param") && Bind(EVP_PKEY_free, "EVP_PKEY_free") &&
               Bind(EVP_PKEY_CTX_free, "EVP_PKEY_CTX_free") && Bind(BN_bin2bn, "BN_bin2bn") &&
               Bind(BN_num_bits, "BN_num_bits") && Bind(BN_bn2binpad, "BN_bn2binpad") &&
               Bind(BN_clear_free, "BN_clear_free");
    }

    ~Crypto()
    {
        if (handle)
            dlclose(handle);
    }
};

// The names of the eight values in OpenSSL's parameters, in key order.
const char* const kParameterNames[RSA_PARTS] = {
    "n", "e", "d", "rsa-factor1", "rsa-factor2", "rsa-exponent1", "rsa-exponent2", "rsa-coefficient1"};

// Reads one value of the generated key as `length` bytes; false when it is
// missing or longer.
bool ReadValue(Crypto& crypto, void* pkey, const char* name, uint8_t* out, size_t length)
{
    // With a null pointer passed in, OpenSSL allocates the number itself, and this function then
    // owns it and must free it.
    void* bn = nullptr;
    if (crypto.EVP_PKEY_get_bn_param(pkey, name, &bn) != 1 || !bn)
        return false;
    // The bit count is checked first, then BN_bn2binpad writes big-endian bytes with leading zeros
    // up to the full length. A 1,020-bit value read into 128 bytes thus starts with a zero byte.
    bool ok = (size_t)crypto.BN_num_bits(bn) <= 8 * length &&
              crypto.BN_bn2binpad(bn, out, (int)length) == (int)length;
    // Clears the number before freeing it, as it may be a prime or the private exponent.
    crypto.BN_clear_free(bn);
    return ok;
}

// The eight values as OpenSSL made them, each at its fixed length; p > q
// afterwards (the primes, their exponents swapped and qInv formed anew when
// OpenSSL gave q first), and n = p q checked.
bool TakeKey(Crypto& crypto, void* pkey, uint64_t modulusBits, const uint8_t* exponent, size_t exponentLength,
             RsaKey& key)
{
    const size_t nLen = (size_t)modulusBits / 8;
    const size_t hLen = nLen / 2;
    // In the order of kParameterNames: for 2,048 bits n and d take 256 bytes and the five
    // prime-related values 128 each, while e takes the length the caller gave.
    const size_t lengths[RSA_PARTS] = {nLen, exponentLength, nLen, hLen, hLen, hLen, hLen, hLen};
    uint8_t buffer[RSA_PARTS][RSA_MAX_MODULUS_BITS / 8];
    bool ok = true;
    for (int i = 0; i < RSA_PARTS && ok; ++i)
        ok = ReadValue(crypto, pkey, kParameterNames[i], buffer[i], lengths[i]);
    // The primes have the full half length (both of hLen bytes).
    ok = ok && buffer[RSA_P][0] != 0 && buffer[RSA_Q][0] != 0;
    // The key must carry the very exponent that was asked for, compared at the caller's length,
    // leading zeros included.
    ok = ok && memcmp(buffer[RSA_E], exponent, exponentLength) == 0;
    // Rounding up from one extra byte leaves headroom above the value: 128 bytes give 17 words and
    // 256 bytes give 33.
    const size_t hw = (hLen + 8) / 8, nw = (nLen + 8) / 8;
    CBigNumberWork<BIG_MAX_WORDS + 1> p(BIG_MAX_WORDS + 1), q(BIG_MAX_WORDS + 1), n(BIG_MAX_WORDS + 1),
        qinv(BIG_MAX_WORDS + 1);
    CBigNumberWork<2 * BIG_MAX_WORDS + 2> pq(2 * BIG_MAX_WORDS + 2);
    if (ok)
    {
        BigFromBytes(p.Data(), hw, buffer[RSA_P], hLen);
        BigFromBytes(q.Data(), hw, buffer[RSA_Q], hLen);
        if (BigCompare(p.Data(), q.Data(), hw) < 0)
        {
            uint8_t swap[RSA_MAX_MODULUS_BITS / 16];
            // Each pair is exchanged with its neighbour, so this relies on q directly following p,
            // and the exponent of q that of p, in RsaPart.
            for (int pair : {RSA_P, RSA_DP})
            {
                memcpy(swap, buffer[pair], hLen);
                memcpy(buffer[pair], buffer[pair + 1], hLen);
                memcpy(buffer[pair + 1], swap, hLen);
            }
            SecureWipe(swap, sizeof swap);
            BigFromBytes(p.Data(), hw, buffer[RSA_P], hLen);
            BigFromBytes(q.Data(), hw, buffer[RSA_Q], hLen);
            // The coefficient is q^-1 mod p, so exchanging the primes invalidates the old one.
            // With p = 5 and q = 11 it was 1; after the swap p = 11 and q = 5 give 9, as 5 * 9 =
            // 45 = 4 * 11 + 1.
            ok = BigModInverseOdd(qinv.Data(), q.Data(), p.Data(), hw);
            BigToBytes(buffer[RSA_QINV], hLen, qinv.Data(), hw);
        }
    }
    if (ok)
    {
        BigFromBytes(n.Data(), nw, buffer[RSA_N], nLen);
        BigMul(pq.Data(), p.Data(), q.Data(), nw);
        // The product has 2 * nw words: the low half must equal n and the high half must be zero.
        ok = BigCompare(pq.Data(), n.Data(), nw) == 0 && BigSignificantWords(pq.Data() + nw, nw) == 0;
    }
    for (int i = 0; i < RSA_PARTS && ok; ++i)
        ok = RsaKeySetValue(key, (RsaPart)i, buffer[i], lengths[i]);
    // Runs on success and failure alike, before the result is looked at, because the buffer holds
    // the private values.
    SecureWipe(buffer, sizeof buffer);
    if (!ok)
    {
        // Releases the values stored before a failing RsaKeySetValue. It also runs when nothing
        // was stored, so the key passed in must be one that RsaKeyFree accepts.
        RsaKeyFree(key);
        return false;
    }
    key.privateKey = true;
    key.modulusBits = (uint64_t)nLen * 8;
    return true;
}

} // namespace

void RsaSetOpenSslLibrary(const char* name)
{
    std::lock_guard<std::mutex> hold(g_libraryLock);
    // A null name drops the override and returns to the configured library.
    g_overridden = name != nullptr;
    g_override = name ? name : "";
}

bool OpenSslGenerateRsaKey(uint64_t modulusBits, const uint8_t* exponent, size_t exponentLength, RsaKey& key,
                           uint64_t* generatorVersion, char* generatorName, size_t nameSize)
{
    // A multiple of 16 bits makes each prime a whole number of bytes. The exponent may be at most
    // half as long as the modulus, 128 bytes for 2,048 bits.
    if (modulusBits < 512 || modulusBits > RSA_MAX_MODULUS_BITS || modulusBits % 16 != 0 || !exponent ||
        exponentLength == 0 || exponentLength > modulusBits / 16)
        return false;
    // The library is loaded for this call and closed on return, after the explicit frees below,
    // which still need its functions.
    Crypto crypto;
    if (!crypto.Open(LibraryName()))
        return false;
    const unsigned long version = crypto.OpenSSL_version_num();
    const char* text = crypto.OpenSSL_version(0);
    TraceWrite("Rsa - OpenSSL generator '%s' 0x%.8X", text ? text : "", (unsigned)version);

    bool ok = false;
    void* ctx = crypto.EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    void* pkey = nullptr;
    void* e = crypto.BN_bin2bn(exponent, (int)exponentLength, nullptr);
    // Initialisation must come before the two settings, and both before generation; the first
    // failure skips the rest. The set1 call leaves e owned by this function, so it is freed below
    // in every case.
    if (ctx && e && crypto.EVP_PKEY_keygen_init(ctx) == 1 &&
        crypto.EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, (int)modulusBits) == 1 &&
        crypto.EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1 &&
        crypto.EVP_PKEY_generate(ctx, &pkey) == 1 && pkey)
        ok = TakeKey(crypto, pkey, modulusBits, exponent, exponentLength, key);
    if (pkey)
        crypto.EVP_PKEY_free(pkey);
    if (e)
        crypto.BN_clear_free(e);
    if (ctx)
        crypto.EVP_PKEY_CTX_free(ctx);
    if (!ok)
    {
        TraceWrite("Rsa - OpenSSL failed to generate a key pair");
        return false;
    }
    if (generatorVersion)
        *generatorVersion = version;
    // The text belongs to the library and must be copied before crypto goes out of scope. At most
    // 63 characters and the terminator are written.
    if (generatorName && nameSize)
        std::snprintf(generatorName, nameSize < 64 ? nameSize : 64, "%s", text ? text : "");
    return true;
}
