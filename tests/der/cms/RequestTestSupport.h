// Signed certification requests for the tests of the request coder and of
// the CMC writer: a suite fixture holding an RSA-2048 and a P-256 key, and
// the last steps of a request (sign the info, set the signature, encode).
#pragma once

#include "der/cms/CDerPkcs10.h"
#include "der/x509/CertTestSupport.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdint>

namespace requesttest
{

constexpr const char* kSha256Rsa = "1.2.840.113549.1.1.11";
constexpr const char* kSha256Ecdsa = "1.2.840.10045.4.3.2";

// The keys "rsa" (RSA-2048) and "ec" (P-256), made once for the suite.
class RequestKeysTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_pki = new certtest::Pki();
        s_pki->MakeKey("rsa", "rsa:2048");
        s_pki->MakeKey("ec", "P-256");
    }
    static void TearDownTestSuite()
    {
        delete s_pki;
        s_pki = nullptr;
    }

    static inline certtest::Pki* s_pki = nullptr;
};

// Signs the info with the key and SHA-256 (an EC key gives the raw r || s
// of a card, which FormatEcdsaSignature puts in form), sets the signature
// and encodes the request.
inline dertest::Bytes SignAndEncode(CDerPkcs10& request, EVP_PKEY* key, const dertest::Bytes& info)
{
    const char* oid = EVP_PKEY_get_base_id(key) == EVP_PKEY_EC ? kSha256Ecdsa : kSha256Rsa;
    dertest::Bytes signature = certtest::Sign(key, EVP_sha256(), info);
    uint64_t signatureLength = signature.size();
    signature.resize(signature.size() + 16);
    EXPECT_EQ(request.FormatEcdsaSignature(oid, signature.data(), &signatureLength, signature.size()),
              kDerOk);
    EXPECT_EQ(request.SetSignature(oid, signature.data(), signatureLength), kDerOk);
    dertest::Bytes out(4096);
    uint64_t length = out.size();
    EXPECT_EQ(request.Encode(out.data(), &length), kDerOk);
    out.resize(length);
    return out;
}

} // namespace requesttest
