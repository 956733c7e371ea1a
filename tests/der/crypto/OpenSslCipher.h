// OpenSSL libcrypto as the oracle of the cipher tests, reached through
// dlopen so that the tests need no link change.  DES, RC2 and RC4 live in
// OpenSSL 3's legacy provider, which is loaded next to the default one.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

class COpenSslCipher
{
public:
    struct Request
    {
        std::string name; // EVP name, for example "AES-128-CBC"
        bool encrypt = true;
        Bytes key;
        Bytes iv;
        Bytes data;
        int rc2Bits = 0; // RC2 effective key bits, 0 = OpenSSL's default
    };

    static COpenSslCipher& Instance()
    {
        static COpenSslCipher instance;
        return instance;
    }

    bool Loaded() const { return m_loaded; }
    bool LegacyLoaded() const { return m_legacy; }

    // Runs the cipher without padding over the request's data; nothing when
    // OpenSSL lacks the cipher or refuses the input.
    std::optional<Bytes> Run(const Request& request) const
    {
        if (!m_loaded)
            return std::nullopt;
        void* cipher = m_fetch(nullptr, request.name.c_str(), nullptr);
        if (!cipher)
            return std::nullopt;
        void* context = m_contextNew();
        std::optional<Bytes> result;
        const int enc = request.encrypt ? 1 : 0;
        Bytes out(request.data.size() + 64);
        int written = 0, last = 0;
        if (m_init(context, cipher, nullptr, nullptr, nullptr, enc) == 1 &&
            m_setKeyLength(context, static_cast<int>(request.key.size())) == 1 &&
            (request.rc2Bits == 0 || m_control(context, kSetRc2KeyBits, request.rc2Bits, nullptr) == 1) &&
            m_init(context, nullptr, nullptr, request.key.data(),
                   request.iv.empty() ? nullptr : request.iv.data(), enc) == 1 &&
            m_setPadding(context, 0) == 1 &&
            m_update(context, out.data(), &written, request.data.data(),
                     static_cast<int>(request.data.size())) == 1 &&
            m_final(context, out.data() + written, &last) == 1)
        {
            out.resize(static_cast<size_t>(written + last));
            result = out;
        }
        m_contextFree(context);
        m_free(cipher);
        return result;
    }

private:
    static constexpr int kSetRc2KeyBits = 3; // EVP_CTRL_SET_RC2_KEY_BITS

    COpenSslCipher()
    {
        m_library = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
        if (!m_library)
            return;
        m_loaded =
            Bind(m_fetch, "EVP_CIPHER_fetch") && Bind(m_free, "EVP_CIPHER_free") &&
            Bind(m_contextNew, "EVP_CIPHER_CTX_new") && Bind(m_contextFree, "EVP_CIPHER_CTX_free") &&
            Bind(m_init, "EVP_CipherInit_ex") && Bind(m_setKeyLength, "EVP_CIPHER_CTX_set_key_length") &&
            Bind(m_setPadding, "EVP_CIPHER_CTX_set_padding") && Bind(m_control, "EVP_CIPHER_CTX_ctrl") &&
            Bind(m_update, "EVP_CipherUpdate") && Bind(m_final, "EVP_CipherFinal_ex") &&
            Bind(m_providerLoad, "OSSL_PROVIDER_load") && Bind(m_providerUnload, "OSSL_PROVIDER_unload");
        if (!m_loaded)
            return;
        // Loading any provider by hand stops the automatic default one, so
        // both are loaded.
        m_default = m_providerLoad(nullptr, "default");
        m_legacyProvider = m_providerLoad(nullptr, "legacy");
        m_legacy = m_legacyProvider != nullptr;
    }

    // Unloads the providers again, so the leak checker of the sanitizer
    // build sees all of OpenSSL's memory returned.
    ~COpenSslCipher()
    {
        if (m_providerUnload)
        {
            if (m_legacyProvider)
                m_providerUnload(m_legacyProvider);
            if (m_default)
                m_providerUnload(m_default);
        }
    }

    template <typename Function> bool Bind(Function& function, const char* name)
    {
        function = reinterpret_cast<Function>(dlsym(m_library, name));
        return function != nullptr;
    }

    void* m_library = nullptr;
    bool m_loaded = false;
    bool m_legacy = false;
    void* (*m_fetch)(void*, const char*, const char*) = nullptr;
    void (*m_free)(void*) = nullptr;
    void* (*m_contextNew)() = nullptr;
    void (*m_contextFree)(void*) = nullptr;
    int (*m_init)(void*, const void*, void*, const uint8_t*, const uint8_t*, int) = nullptr;
    int (*m_setKeyLength)(void*, int) = nullptr;
    int (*m_setPadding)(void*, int) = nullptr;
    int (*m_control)(void*, int, int, void*) = nullptr;
    int (*m_update)(void*, uint8_t*, int*, const uint8_t*, int) = nullptr;
    int (*m_final)(void*, uint8_t*, int*) = nullptr;
    void* (*m_providerLoad)(void*, const char*) = nullptr;
    int (*m_providerUnload)(void*) = nullptr;
    void* m_default = nullptr;
    void* m_legacyProvider = nullptr;
};

// Hex text (blanks allowed) to bytes.
inline Bytes Hex(const std::string& text)
{
    Bytes bytes;
    int high = -1;
    for (char c : text)
    {
        int value;
        if (c >= '0' && c <= '9')
            value = c - '0';
        else if (c >= 'a' && c <= 'f')
            value = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            value = c - 'A' + 10;
        else
            continue;
        if (high < 0)
            high = value;
        else
        {
            bytes.push_back(static_cast<uint8_t>(high << 4 | value));
            high = -1;
        }
    }
    return bytes;
}

// Deterministic random bytes for the differential tests.
inline Bytes RandomBytes(std::mt19937& generator, size_t length)
{
    Bytes bytes(length);
    for (auto& byte : bytes)
        byte = static_cast<uint8_t>(generator());
    return bytes;
}

// Reads the storage a context occupied after its destructor ran: every
// byte must be zero.  The context lives in a plain byte buffer, so the
// storage stays readable after the object's end.
template <typename Context, typename Setup> bool WipedOnDestruction(Setup&& setup)
{
    alignas(Context) unsigned char storage[sizeof(Context)];
    Context* context = new (storage) Context{};
    setup(*context);
    bool anySet = false;
    for (unsigned char byte : storage)
        anySet |= byte != 0;
    context->~Context();
    bool allZero = true;
    for (unsigned char byte : storage)
        allZero &= byte == 0;
    return anySet && allZero;
}
