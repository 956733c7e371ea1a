// Signature checks of certificates with the issuer's public key: RSA
// PKCS#1 v1.5 with SHA-1, SHA-224, SHA-256, SHA-384 or SHA-512, and ECDSA
// with the same digests, its signature a DER SEQUENCE { r, s }.
//
// Results are DER coder codes: 0 valid; -1 the signature does not match
// (or the key does not fit the algorithm); -3 a signature or key that
// cannot be decoded; -6 an algorithm outside the list above; -2 no memory.
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <cstddef>
#include <cstdint>

class CDerCert;

// The DER head of a PKCS#1 DigestInfo for the digest (everything before the
// digest bytes: SEQUENCE, the AlgorithmIdentifier with NULL parameters and
// the OCTET STRING head) for SHA-1, SHA-224, SHA-256, SHA-384 and SHA-512;
// null for any other mechanism.
const uint8_t* DerDigestInfoHead(CK_MECHANISM_TYPE digest, size_t* length);

// Checks a signature over data with the key of a SubjectPublicKeyInfo.
int32_t DerVerifySignature(const char* algorithmOid, const uint8_t* data, uint64_t dataLength,
                           const uint8_t* signature, uint64_t signatureLength, const uint8_t* publicKeyInfo,
                           uint64_t publicKeyInfoLength);

// Checks the certificate's signature (its TBSCertificate under the
// algorithm named inside it) with the public key of issuer, which may be
// the certificate itself.
int32_t DerCertVerifySignature(CDerCert& certificate, CDerCert& issuer);
