// Certificates made by libcrypto for the record tests, with exactly the
// validity times a case needs (UTCTime or GeneralizedTime) and extensions in
// OpenSSL's configuration syntax, all issued by one test CA.
#pragma once

#include "der/asn1/DerTestSupport.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace certtest
{

using dertest::Bytes;

// Builds X.509 certificates in memory and hands them out as DER. A caller fills a CertSpec and
// passes it to Make, which builds, encodes and frees the certificate in one go. The constructor
// sends its own spec through the same Build to get the self-signed CA, whose name and key then
// issue everything Make returns. Certificates of one maker share the serial counter and, for each
// key type, the subject key, so they differ in serial number even when their specs are equal.
struct CertSpec
{
    std::string subject; // "/CN=.../O=..." with UTF-8 values
    time_t notBefore = 0;
    time_t notAfter = 0;
    bool generalizedNotAfter = false;                            // notAfter as GeneralizedTime
    std::vector<std::pair<std::string, std::string>> extensions; // name, value
    bool rsa = false;                                            // RSA-2048 key instead of P-256
};

class CertificateMaker
{
public:
    CertificateMaker(const std::string& caSubject, time_t now)
        : m_caKey(EVP_EC_gen("P-256")), m_leafKey(EVP_EC_gen("P-256")), m_rsaKey(EVP_RSA_gen(2048))
    {
        CertSpec ca;
        ca.subject = caSubject;
        // Runs from 400 days before `now` to 4000 days after it. A certificate with times inside
        // that span is also inside its issuer's validity.
        ca.notBefore = now - 400 * 86400;
        ca.notAfter = now + 4000 * 86400;
        ca.extensions = {{"basicConstraints", "critical,CA:TRUE"},
                         {"keyUsage", "critical,keyCertSign,cRLSign"}};
        // The key members are already set by the initializer list, which Build needs for signing;
        // the null issuer makes the CA sign itself.
        m_ca = Build(ca, m_caKey, nullptr);
    }
    ~CertificateMaker()
    {
        X509_free(m_ca);
        EVP_PKEY_free(m_caKey);
        EVP_PKEY_free(m_leafKey);
        EVP_PKEY_free(m_rsaKey);
    }
    // The destructor frees raw pointers, so a copy would free the same keys and CA twice.
    CertificateMaker(const CertificateMaker&) = delete;
    CertificateMaker& operator=(const CertificateMaker&) = delete;

    Bytes CaDer() const { return ToDer(m_ca); }
    // The key of the certificates Make issues (P-256 unless spec.rsa).
    EVP_PKEY* LeafKey(bool rsa = false) const { return rsa ? m_rsaKey : m_leafKey; }

    // A certificate with the given fields, issued by the CA.
    Bytes Make(const CertSpec& spec)
    {
        X509* cert = Build(spec, spec.rsa ? m_rsaKey : m_leafKey, m_ca);
        Bytes der = ToDer(cert);
        X509_free(cert);
        return der;
    }

private:
    static Bytes ToDer(X509* cert)
    {
        unsigned char* out = nullptr;
        // With a null output pointer i2d_X509 allocates the buffer, which is why it is released
        // below. A null certificate or a failed encoding leaves der empty, and the expectation
        // reports it.
        const int n = cert ? i2d_X509(cert, &out) : -1;
        Bytes der;
        if (n > 0)
            der.assign(out, out + n);
        OPENSSL_free(out);
        EXPECT_FALSE(der.empty());
        return der;
    }

    // Splits at each slash after the first character: "/CN=A/O=B" gives the pairs at 1 to 4 and 6
    // to 8. A value can therefore not contain a slash, and empty text gives an empty name. The
    // caller frees the result.
    static X509_NAME* Name(const std::string& text)
    {
        X509_NAME* name = X509_NAME_new();
        size_t at = 1;
        while (at < text.size())
        {
            size_t end = text.find('/', at);
            if (end == std::string::npos)
                end = text.size();
            const std::string pair = text.substr(at, end - at);
            const size_t equals = pair.find('=');
            const std::string key = pair.substr(0, equals);
            const std::string value = pair.substr(equals + 1);
            // The last two arguments append the entry as an RDN of its own, so the text's order is
            // kept and no RDN is multi-valued.
            EXPECT_EQ(X509_NAME_add_entry_by_txt(name, key.c_str(), MBSTRING_UTF8,
                                                 reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                                 -1, 0),
                      1)
                << pair;
            at = end + 1;
        }
        return name;
    }

    // Self-signed with a null issuer.
    X509* Build(const CertSpec& spec, EVP_PKEY* key, X509* issuer)
    {
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        // Counted up before use: the CA gets 0x1001 and the first certificate from Make 0x1002.
        ASN1_INTEGER_set(X509_get_serialNumber(cert), ++m_serial);
        X509_NAME* subject = Name(spec.subject);
        X509_set_subject_name(cert, subject);
        // libcrypto copies both names, so subject can be freed right after.
        X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : subject);
        X509_NAME_free(subject);
        ASN1_TIME_set(X509_getm_notBefore(cert), spec.notBefore);
        // ASN1_TIME_set picks UTCTime up to 2049 by itself. Only the explicit call yields a
        // GeneralizedTime for an earlier date.
        if (spec.generalizedNotAfter)
            ASN1_GENERALIZEDTIME_set(X509_getm_notAfter(cert), spec.notAfter);
        else
            ASN1_TIME_set(X509_getm_notAfter(cert), spec.notAfter);
        X509_set_pubkey(cert, key);
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        // Set up after the public key, because extensions such as subjectKeyIdentifier=hash are
        // computed from the subject given here.
        X509V3_set_ctx(&context, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
        for (const auto& [name, value] : spec.extensions)
        {
            X509_EXTENSION* extension = X509V3_EXT_nconf(nullptr, &context, name.c_str(), value.c_str());
            EXPECT_NE(extension, nullptr) << name << "=" << value;
            // X509_add_ext stores a copy, so the extension is freed in either case.
            if (extension)
                X509_add_ext(cert, extension, -1);
            X509_EXTENSION_free(extension);
        }
        // Signing comes last since it covers every field set above.
        EXPECT_GT(X509_sign(cert, issuer ? m_caKey : key, EVP_sha256()), 0);
        return cert;
    }

    EVP_PKEY* m_caKey;
    EVP_PKEY* m_leafKey;
    EVP_PKEY* m_rsaKey;
    X509* m_ca = nullptr;
    long m_serial = 0x1000;
};

} // namespace certtest
