// The signature check of a downloaded update package.  A package carries a
// detached CMS signature beside it, "<package>.p7s" (DER signedData without
// content, as `openssl cms -sign -binary -outform DER` writes it).  The
// package is trusted when that signature holds over the package's bytes,
// the signer is not among [Install Update] SignatureDenied (SHA-1
// thumbprints), its chain leads to a CA certificate of the PEM file
// [Install Update] SignatureCa (a name without a folder lies in the install
// folder) through CA certificates of the message, every certificate of the
// chain is valid now, and, when [Install Update] SignatureCrl names a PEM
// file of CRLs, a current CRL of each issuer of the chain, signed by that
// issuer, lists none of them.  The signer must then belong to the maker:
// the O attribute of its subject equals the company name of the product
// identity as a whole (ASCII letter case ignored).
//
// The outcomes take the codes of the system's trust provider, so that each
// keeps its trace line.  Trace lines use the component word "Signature".
#pragma once

#include <cstdint>

class CCertificate;

// Codes of the trust check.
constexpr uint32_t kSignatureTrusted = 0;
constexpr uint32_t kSignatureNotTrusted = 0x800B0004; // the chain leads to no configured CA
constexpr uint32_t kSignatureNone = 0x800B0100;       // no signature, or a bad one (see the last error)
constexpr uint32_t kSignatureExpired = 0x800B0101;    // a certificate of the chain is not valid now
constexpr uint32_t kSignatureRevoked = 0x800B010C;    // a CRL lists a certificate of the chain
constexpr uint32_t kSignatureDisallowed = 0x800B0111; // the signer is denied
constexpr uint32_t kSignatureNoRevocation =
    0x80092013; // CRLs are configured, but none of an issuer is current
constexpr uint32_t kSignatureProviderMissing = 0xFFFFFFFF;
// Last errors of kSignatureNone.
constexpr uint32_t kSignatureNoSignatureFile = 0x800B0100; // no "<package>.p7s"
constexpr uint32_t kSignatureUnreadable = 0x80091004;      // the signature file is no signedData
constexpr uint32_t kSignatureBadDigest = 0x80096010;       // the signature does not hold over the package

// The path of the detached signature of a package.
constexpr const char* kSignatureFileSuffix = ".p7s";

// True when the package's signature holds and its signer is the maker.
bool SignatureCheckFile(const char* path);
// True when the trust check gives kSignatureTrusted; the outcome is traced.
bool SignatureVerifyTrust(const char* path);
// The trust check's code; lastError (when given) tells why a signature is
// missing or bad.
uint32_t SignatureTrustResult(const char* path, uint32_t* lastError);
// The signer's certificate of the package's signature (CertificateFree), or
// null.
CCertificate* SignatureGetSigner(const char* path);
