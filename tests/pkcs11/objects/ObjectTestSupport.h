// Shared pieces of the object and object-store tests: attribute values as
// bytes, sets built from lists, and X.509 certificates made by libcrypto
// with exactly the names, key usage and start of validity a test asks for
// (UTCTime or GeneralizedTime).
#pragma once

#include "pkcs11/objects/CAttributes.h"
#include "pkcs11/objects/MyObject.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace objtest
{

using Bytes = std::vector<uint8_t>;
using Attribute = std::pair<CK_ATTRIBUTE_TYPE, Bytes>;

inline Bytes Ulong(CK_ULONG value)
{
    Bytes bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

inline Bytes Flag(bool value)
{
    return Bytes{static_cast<uint8_t>(value ? 1 : 0)};
}

inline Bytes Text(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// A set holding the attributes in order.
inline void Fill(CAttributes& set, std::initializer_list<Attribute> attributes)
{
    ASSERT_EQ(set.Reset(attributes.size()), CKR_OK);
    for (const Attribute& a : attributes)
        ASSERT_EQ(set.SetValue(a.first, a.second.empty() ? nullptr : a.second.data(), a.second.size()),
                  CKR_OK)
            << std::hex << a.first;
}

inline void Fill(CAttributes& set, const std::vector<Attribute>& attributes)
{
    ASSERT_EQ(set.Reset(attributes.size()), CKR_OK);
    for (const Attribute& a : attributes)
        ASSERT_EQ(set.SetValue(a.first, a.second.empty() ? nullptr : a.second.data(), a.second.size()),
                  CKR_OK)
            << std::hex << a.first;
}

// The stored value of an attribute (empty when absent or unavailable).
inline Bytes Value(const CAttributes& set, CK_ATTRIBUTE_TYPE type)
{
    const uint8_t* value = static_cast<const uint8_t*>(set.GetValue(type));
    return value ? Bytes(value, value + set.GetLength(type)) : Bytes();
}

inline CK_ULONG UlongOf(const CAttributes& set, CK_ATTRIBUTE_TYPE type)
{
    CK_ULONG value = ~CK_ULONG(0);
    const Bytes bytes = Value(set, type);
    if (bytes.size() == sizeof value)
        std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

// What a certificate made by MakeCertificate holds.
struct CertificateSpec
{
    std::string issuer = "Test CA";    // common name of the issuer
    std::string subject = "Test User"; // common name of the subject
    std::string notBefore = "200101000000Z";
    bool generalizedTime = false;              // notBefore as GeneralizedTime (then YYYYMMDDHHMMSSZ)
    std::string keyUsage = "digitalSignature"; // config text; empty: no key usage extension
    long serial = 1;
};

// A P-256 key made once for signing the test certificates.
inline EVP_PKEY* SigningKey()
{
    static EVP_PKEY* key = EVP_EC_gen("P-256");
    return key;
}

inline Bytes MakeCertificate(const CertificateSpec& spec)
{
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), spec.serial);
    auto name = [](const std::string& cn)
    {
        X509_NAME* n = X509_NAME_new();
        X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                   -1, -1, 0);
        return n;
    };
    X509_NAME* issuer = name(spec.issuer);
    X509_NAME* subject = name(spec.subject);
    X509_set_issuer_name(x, issuer);
    X509_set_subject_name(x, subject);
    X509_NAME_free(issuer);
    X509_NAME_free(subject);

    ASN1_TIME* before = ASN1_TIME_new();
    if (spec.generalizedTime)
        EXPECT_EQ(ASN1_GENERALIZEDTIME_set_string(before, spec.notBefore.c_str()), 1);
    else
        EXPECT_EQ(ASN1_UTCTIME_set_string(before, spec.notBefore.c_str()), 1);
    X509_set1_notBefore(x, before);
    ASN1_TIME_free(before);
    ASN1_TIME* after = ASN1_TIME_new();
    ASN1_GENERALIZEDTIME_set_string(after, "20991231235959Z");
    X509_set1_notAfter(x, after);
    ASN1_TIME_free(after);
    X509_set_pubkey(x, SigningKey());

    if (!spec.keyUsage.empty())
    {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, spec.keyUsage.c_str());
        EXPECT_NE(ext, nullptr);
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    EXPECT_GT(X509_sign(x, SigningKey(), EVP_sha256()), 0);
    unsigned char* der = nullptr;
    const int length = i2d_X509(x, &der);
    Bytes out(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    X509_free(x);
    return out;
}

// A certificate object made the way C_CreateObject makes one.
inline MyObject* CertificateObject(const Bytes& der, CK_SLOT_ID owner = 0)
{
    CAttributes pattern;
    Fill(pattern,
         {{CKA_CLASS, Ulong(CKO_CERTIFICATE)}, {CKA_CERTIFICATE_TYPE, Ulong(CKC_X_509)}, {CKA_VALUE, der}});
    auto* object = new MyObject;
    EXPECT_EQ(object->Validate(pattern), CKR_OK);
    object->SetOwnerSlot(owner);
    return object;
}

} // namespace objtest
