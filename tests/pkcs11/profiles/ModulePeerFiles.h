// Files and signatures of the module tests that run peer tools: whole
// files read and written, and OpenSSL's check of a signature with the key
// of a DER certificate.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace module_peer_files
{

inline std::vector<uint8_t> ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Whether the signature is the RSA PKCS#1 v1.5 signature with the digest
// of data by the key of the DER certificate.
inline bool VerifiesWithCertificate(const std::vector<uint8_t>& certificate, const std::vector<uint8_t>& data,
                                    const std::vector<uint8_t>& signature,
                                    const EVP_MD* digest = EVP_sha256())
{
    const unsigned char* p = certificate.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certificate.size()));
    EVP_PKEY* key = cert != nullptr ? X509_get_pubkey(cert) : nullptr;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const bool ok = key != nullptr && EVP_DigestVerifyInit(md, nullptr, digest, nullptr, key) == 1 &&
                    EVP_DigestVerify(md, signature.data(), signature.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    X509_free(cert);
    return ok;
}

} // namespace module_peer_files
