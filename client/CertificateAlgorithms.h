// The algorithm identifiers of certificates and signed messages as PKCS#11
// mechanisms and back: one table of OIDs, the signature mechanism for a
// key type and digest, and the split of a signature algorithm into its
// digest, its signature part and the combined mechanism that a token
// hashes itself.
//
// RSASSA-PSS is written "1.2.840.113549.1.1.10" alone or with a comma and
// the hash OID ("1.2.840.113549.1.1.10,2.16.840.1.101.3.4.2.1"); the part
// before the comma names the row.  Trace lines use the component word
// "Certificate".
#pragma once

#include "der/asn1/Der.h"
#include "pkcs11/types/Pkcs11.h"

class CCertificate;

// Where a digest mechanism is expected: no digest.
constexpr CK_MECHANISM_TYPE kCertificateNoDigest = 0xFFFFFFFF;

// The mechanism of a dotted OID (see above for PSS); 0 and a trace for an
// OID outside the table.
CK_MECHANISM_TYPE CertificateMechanismFromOid(const char* oid);
// The OID text of a signature or digest mechanism (PSS with its hash after
// a comma); null and a trace for the HMAC, CMAC and ECDH rows and unknown
// mechanisms.
const char* CertificateOidFromMechanism(CK_MECHANISM_TYPE mechanism);
// The signature mechanism of a key type (CKK_RSA, CKK_EC) with a digest
// (kCertificateNoDigest: the bare CKM_RSA_PKCS or CKM_ECDSA); 0 when there
// is none.
CK_MECHANISM_TYPE CertificateSignMechanism(CK_KEY_TYPE keyType, CK_MECHANISM_TYPE digest);
// A signature algorithm OID split into its digest (0: none), its signature
// part without digest and the combined mechanism (combined may be null).
// PSS without a hash takes SHA-256.  False for an OID that is no signature
// algorithm of the table.
bool CertificateSplitMechanism(const char* oid, CK_MECHANISM_TYPE* digest, CK_MECHANISM_TYPE* signature,
                               CK_MECHANISM_TYPE* combined);
// CertificateSplitMechanism of an AlgorithmIdentifier; for RSASSA-PSS the
// hash of its parameters (SHA-1 when absent) sets digest and combined
// mechanism.  The OID text of the combined mechanism, or null when the
// algorithm is unknown or its parameters do not decode.
const char* CertificateAlgorithmMechanisms(const DerAlgorithm& algorithm, CK_MECHANISM_TYPE* digest,
                                           CK_MECHANISM_TYPE* signature, CK_MECHANISM_TYPE* combined);
// The OID text of the certificate's own signature algorithm (the one inside
// TBSCertificate): of the combined mechanism, or with signaturePart of the
// signature part.  Null when it is unknown.
const char* CertificateSignatureOid(CCertificate* record, bool signaturePart);
// The OID text of CertificateSignMechanism(the certificate's key type,
// digest); null when there is none.
const char* CertificateSignOidForKey(CCertificate* record, CK_MECHANISM_TYPE digest);
