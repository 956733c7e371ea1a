// What the update tests share: the installed global configuration with its
// settings and update keys (data entries), and an RSA signer of OpenSSL.
#pragma once

#include "foundation/config/CConfig.h"
#include "support/GlobalSettings.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace update_test
{

using Bytes = std::vector<uint8_t>;

// The global configuration of the process: settings and update keys.
class Configuration
{
public:
    Configuration() { m_settings.Install(); }

    void Set(const GlobalSettings::Values& values)
    {
        m_values = values;
        Write();
    }
    void Set(const std::string& section, const std::string& key, const std::string& value)
    {
        m_values[{section, key}] = value;
        Write();
    }
    void Erase(const std::string& section, const std::string& key)
    {
        m_values.erase({section, key});
        Write();
    }
    void Keys(const std::map<std::string, Bytes>& keys)
    {
        m_keys = keys;
        Write();
    }

private:
    void Write()
    {
        m_settings = m_values;
        if (m_keys.empty())
            return;
        CConfig config;
        if (config.OpenGlobal(1) != CKR_OK)
            return;
        for (const auto& [name, der] : m_keys)
            config.SetData(name.c_str(), der.data(), der.size());
        config.Close(true);
    }

    GlobalSettings m_settings;
    GlobalSettings::Values m_values;
    std::map<std::string, Bytes> m_keys;
};

// The whole file as text; empty when it cannot be read.
inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A peer program run without the sanitizer runtime; true when it ended
// with 0.
inline bool Peer(const std::string& command)
{
    return std::system(("env -u LD_PRELOAD -u ASAN_OPTIONS " + command + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string Base64(const Bytes& bytes)
{
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                       static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(length));
    return text;
}

inline Bytes Digest(const EVP_MD* md, const std::string& text)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned length = 0;
    EVP_Digest(text.data(), text.size(), out.data(), &length, md, nullptr);
    out.resize(length);
    return out;
}

// An RSA key pair of OpenSSL.
class Signer
{
public:
    explicit Signer(unsigned bits = 2048) : m_key(EVP_RSA_gen(bits)) {}
    ~Signer() { EVP_PKEY_free(m_key); }
    Signer(const Signer&) = delete;
    Signer& operator=(const Signer&) = delete;

    // PKCS#1 v1.5 signature of the text under the digest.
    Bytes Sign(const EVP_MD* md, const std::string& text) const
    {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        size_t length = 0;
        Bytes signature;
        if (EVP_DigestSignInit(context, nullptr, md, nullptr, m_key) == 1 &&
            EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(text.data()),
                           text.size()) == 1)
        {
            signature.resize(length);
            EVP_DigestSign(context, signature.data(), &length,
                           reinterpret_cast<const unsigned char*>(text.data()), text.size());
            signature.resize(length);
        }
        EVP_MD_CTX_free(context);
        return signature;
    }
    // The private operation on a PKCS#1 type 1 block around the payload as
    // it is (no DigestInfo).
    Bytes SignPayload(const Bytes& payload) const
    {
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(m_key, nullptr);
        size_t length = 0;
        Bytes signature;
        if (EVP_PKEY_sign_init(context) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_sign(context, nullptr, &length, payload.data(), payload.size()) == 1)
        {
            signature.resize(length);
            EVP_PKEY_sign(context, signature.data(), &length, payload.data(), payload.size());
            signature.resize(length);
        }
        EVP_PKEY_CTX_free(context);
        return signature;
    }
    Bytes PublicKeyInfo() const { return Encoded(i2d_PUBKEY); }
    // PKCS#1 RSAPublicKey.
    Bytes RsaPublicKey() const { return Encoded(i2d_PublicKey); }

private:
    // The public key in the DER form of an OpenSSL encoder.
    template <typename Encoder> Bytes Encoded(Encoder encode) const
    {
        unsigned char* der = nullptr;
        const int length = encode(m_key, &der);
        Bytes out(der, der + (length > 0 ? length : 0));
        OPENSSL_free(der);
        return out;
    }

    EVP_PKEY* m_key;
};

} // namespace update_test
