// CMS signedData made and checked with token keys through the process-wide
// PKCS#11 client.  CDerPkcs7 codes the message; these functions decide what
// goes into it, which token key signs with which mechanism, and what the
// caller gets back.  No state is kept between calls; every session opened
// here is closed before returning.
//
// Results are CK_RV numbers: 0, 2 out of memory, 6 failed, 0xC0 signature
// invalid, or what a PKCS#11 call returned.  Buffers handed to the caller
// are new[] blocks that the caller releases with delete[].
//
// Mechanisms reach the token as standard modules expect them: the RSASSA-PSS
// mechanisms carry CK_RSA_PKCS_PSS_PARAMS (when signing {hash, MGF1 of the
// hash, salt of the hash length}; when verifying the message's own
// parameters), and ECDSA signatures travel as the DER Ecdsa-Sig-Value in
// the message and as r || s at the token.
//
// Trace lines use the component words "PKCS7" and "Pkcs7".
#pragma once

#include "pkcs11/types/Pkcs11.h"
#include "platform/Ui.h"

#include <cstdint>
#include <ctime>

class CCertificate;

// The digest of the data with a digest mechanism (0: the data is the
// digest, copied).  True and a new[] buffer; false and null on failure.
bool Pkcs7Digest(CK_MECHANISM_TYPE mechanism, const uint8_t* data, uint64_t length, uint8_t** digest,
                 uint64_t* digestLength);

// Signs the data as it is with the token key of the signer's certificate.
// A key that is not visible is unlocked first: with the PIN text when one
// is given, else through the PIN logon (action 1 sign, 2 with actionFlag)
// for the certificate.  signatureLength: in the room, out the bytes.
CK_RV Pkcs7SignWithToken(UiWindow parent, const char* pin, bool actionFlag, CCertificate* signer,
                         CK_MECHANISM_TYPE mechanism, const uint8_t* data, uint64_t length,
                         uint8_t* signature, CK_ULONG* signatureLength);

// A signedData message over the data: signed attributes content type,
// signing time (0: now), message digest and, with a host name, the host
// information; the certificates of the list (signer first) in the message;
// the content left out when detached.  The signature algorithm OID names
// digest and signature; one without a digest takes the data as a digest of
// the algorithm its length tells.
CK_RV Pkcs7Sign(UiWindow parent, const char* hostName, const char* algorithmOid, const char* pin,
                CCertificate** certificates, uint64_t count, bool actionFlag, bool detached,
                time_t signingTime, const uint8_t* data, uint64_t length, uint8_t** message,
                uint64_t* messageLength);

// Checks the signature over the data with the certificate's public key on a
// token (a session object made from the certificate when the token has
// none).  ECDSA signatures may be given in their DER form.
CK_RV Pkcs7VerifyWithToken(CCertificate* signer, const CK_MECHANISM* mechanism, const uint8_t* data,
                           uint64_t length, const uint8_t* signature, uint64_t signatureLength);

// Checks a signedData message with embedded content.  The signer's
// certificate is the one of the message that its SignerInfo names (issuer
// and serial number, or subject key identifier), the first one only when
// none matches; no chain or trust is checked.  On success the content (a
// new[] copy), a new signer record (CertificateFree) and signer count 1.
// signerCount: in at least 1.
CK_RV Pkcs7Verify(void* reserved, const uint8_t* message, uint64_t length, uint8_t** content,
                  uint64_t* contentLength, CCertificate** signer, uint64_t* signerCount);
