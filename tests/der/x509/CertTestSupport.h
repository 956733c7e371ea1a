// Certificates for the coder tests, made fresh by the `openssl` command in
// a private temporary folder (nothing is kept in the source tree), and the
// libcrypto pieces the tests use as signer and oracle.
#pragma once

#include "der/asn1/DerTestSupport.h"
#include "der/x509/CDerCert.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>

namespace certtest
{

using dertest::Bytes;

// Keys and certificates by name: <name>.key (PEM), <name>.pem and
// <name>.der.
class Pki
{
public:
    const std::string& Folder() const { return m_folder.Path(); }
    std::string File(const std::string& name) const { return m_folder.File(name); }

    // kind: "rsa:2048", "rsa:1024", "P-256", "P-384", "P-521".
    void MakeKey(const std::string& name, const std::string& kind)
    {
        const std::string out = " -out '" + File(name + ".key") + "'";
        if (kind.rfind("rsa:", 0) == 0)
            dertest::MustRun("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + kind.substr(4) +
                             out);
        else
            dertest::MustRun("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + kind +
                             " -pkeyopt ec_param_enc:named_curve" + out);
    }

    // Self-signed CA certificate (req -x509) with CA extensions.
    void MakeCa(const std::string& name, const std::string& subject, const std::string& digest = "sha256")
    {
        dertest::MustRun(
            "openssl req -x509 -utf8 -key '" + File(name + ".key") + "' -subj '" + subject + "' -days 30 -" +
            digest +
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
            " -out '" +
            File(name + ".pem") + "'");
        ToDer(name);
    }

    // Certificate of key `name` issued by `ca` (x509 -req); extensions are
    // config lines, none gives a version 1 certificate.
    void MakeLeaf(const std::string& name, const std::string& subject, const std::string& ca,
                  const std::string& extensions, const std::string& serial,
                  const std::string& digest = "sha256")
    {
        dertest::MustRun("openssl req -new -utf8 -key '" + File(name + ".key") + "' -subj '" + subject +
                         "' -out '" + File(name + ".csr") + "'");
        std::string extFile;
        if (!extensions.empty())
        {
            dertest::WriteFile(File(name + ".ext"), Bytes(extensions.begin(), extensions.end()));
            extFile = " -extfile '" + File(name + ".ext") + "'";
        }
        dertest::MustRun("openssl x509 -req -in '" + File(name + ".csr") + "' -CA '" + File(ca + ".pem") +
                         "' -CAkey '" + File(ca + ".key") + "' -set_serial " + serial + " -days 10 -" +
                         digest + extFile + " -out '" + File(name + ".pem") + "'");
        ToDer(name);
    }

    Bytes Der(const std::string& name) const { return dertest::ReadFile(File(name + ".der")); }

    // What `openssl x509` prints for the certificate with these options.
    std::string X509(const std::string& name, const std::string& options) const
    {
        return dertest::MustRun("openssl x509 -in '" + File(name + ".pem") + "' -noout " + options);
    }

    // The private key of `name` in libcrypto.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> PrivateKey(const std::string& name) const
    {
        FILE* f = std::fopen(File(name + ".key").c_str(), "r");
        EVP_PKEY* key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
        if (f)
            std::fclose(f);
        return {key, EVP_PKEY_free};
    }

private:
    void ToDer(const std::string& name)
    {
        dertest::MustRun("openssl x509 -in '" + File(name + ".pem") + "' -outform DER -out '" +
                         File(name + ".der") + "'");
    }

    dertest::TempFolder m_folder;
};

// A signature made by libcrypto: PKCS#1 v1.5 for RSA keys, for EC keys the
// raw r || s (each half the order's byte size) that a card returns.
inline Bytes Sign(EVP_PKEY* key, const EVP_MD* digest, const Bytes& data)
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    size_t length = 0;
    Bytes signature;
    if (EVP_DigestSignInit(context, nullptr, digest, nullptr, key) == 1 &&
        EVP_DigestSign(context, nullptr, &length, data.data(), data.size()) == 1)
    {
        signature.resize(length);
        if (EVP_DigestSign(context, signature.data(), &length, data.data(), data.size()) == 1)
            signature.resize(length);
        else
            signature.clear();
    }
    EVP_MD_CTX_free(context);
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC || signature.empty())
        return signature;
    const int half = (EVP_PKEY_get_bits(key) + 7) / 8;
    const unsigned char* p = signature.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(signature.size()));
    Bytes raw(2 * static_cast<size_t>(half));
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), half);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + half, half);
    ECDSA_SIG_free(sig);
    return raw;
}

// Decodes and expects success.
inline std::unique_ptr<CDerCert> DecodeOk(const Bytes& der)
{
    auto cert = std::make_unique<CDerCert>();
    EXPECT_EQ(cert->Decode(der.data(), der.size()), kDerOk);
    return cert;
}

} // namespace certtest
