// Signing and verifying with certificates: a raw signature or a CMS
// signedData message made with the certificate's token key, the check of a
// signedData message, of a certificate's issuer signature and of its CA
// chain, and the main library's export VerifyData.
//
// The user's certificate stores are those the store helpers of csp/ install
// when the main library is loaded (client/CertificateStores.h): issuers are
// found in the user's "CA" store and, on a walk to the root, in "ROOT".  A
// program without them (the helpers not installed) finds issuers only for
// a certificate that is its own.  Signing itself always takes the token
// path.  Trace lines use the component word "Certificate".
#pragma once

#include "pkcs11/types/Export.h"
#include "pkcs11/types/Pkcs11.h"

#include <cstdint>

class CCertificate;

// Output formats of CertificateSignExtern.
constexpr uint32_t kCertificateSignRaw = 0;
constexpr uint32_t kCertificateSignCms = 1;
constexpr uint32_t kCertificateSignCmsDetached = 2;
// Signing options: the PIN logon shows action 2 instead of 1.
constexpr uint32_t kCertificateSignActionFlag = 0x1;
// The result of a format or argument CertificateSignExtern refuses.
constexpr CK_RV kCertificateSignRefused = static_cast<CK_RV>(-1);

// Signs the data with the signer's token key: format 0 the raw signature
// under the mechanism of the algorithm OID (ECDSA as r || s), 1 a CMS
// signedData with the content, 2 without it (chain certificates added with
// includeChain, the stores' issuers by chainFlags; the host name, when
// given, as a signed attribute).  A signer whose key usage has
// nonRepudiation, or a given PIN, has its token logged out first, so that
// the PIN is asked for (or given) for this signature.  On success a new[]
// buffer the caller releases with delete[].
CK_RV CertificateSignExtern(void* context, const char* hostName, const char* algorithmOid,
                            CCertificate* signer, const char* pin, const uint8_t* data, uint64_t length,
                            uint32_t options, uint32_t format, bool includeChain, uint32_t chainFlags,
                            uint8_t** signature, uint64_t* signatureLength);

// Checks a signedData message with embedded content (Pkcs7Verify): 0 with the
// content (new[]) and, when signer is given, the signer's record
// (CertificateFree); any failure is 0xC0.  length in: the message's.
CK_RV CertificateVerifyInternal(void* context, const uint8_t* message, uint64_t* length, uint8_t** content,
                                uint64_t* contentLength, CCertificate** signer, uint32_t* flags);

// Checks the certificate's signature with its issuer's key: the issuer the
// stores know, or the certificate itself when it is a self-signed CA.  0,
// 2 out of memory, 6 not verified.  The issuer record (CertificateFree)
// when asked for and it is another certificate; null for a self-signed one.
CK_RV CertificateVerifyIssuer(CCertificate* record, CCertificate** issuer);

extern "C"
{

    // Checks a signedData message and copies its content to output: 0 when
    // the signature holds and the signer's certificate is on a token; 6
    // when it is on none, 0xC0 for a signature that does not hold, 0x150
    // when the output room is smaller than the message.  outputLength in:
    // the room, out: the content's length.
    UVN_EXPORT CK_RV VerifyData(const uint8_t* message, uint64_t length, uint8_t* output,
                                uint64_t* outputLength);

} // extern "C"
