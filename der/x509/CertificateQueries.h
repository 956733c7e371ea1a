// The questions the system's components ask of one certificate: key type
// and size, CA flag, key usage, acceptance by name rules, thumbprints,
// display and friendly names, e-mail address and user principal name, the
// identifier text, PEM text and showing the certificate in a viewer.
//
// Functions that take an encoding (DER bytes and length) decode it into a
// temporary coder and release it before they return.  Failures give false,
// null or 6 and leave outputs empty; nothing throws.  Texts handed in and
// out are in the local code page unless the name says UTF-8.
#pragma once

#include "der/x509/CCertificate.h"
#include "pkcs11/types/Pkcs11Base.h"

#include <cstddef>
#include <cstdint>

// The friendly-name template used when none is given or configured.
inline constexpr const char* kCertificateFriendlyNameTemplate = "%subject.2.5.4.3% (%issuer.2.5.4.3%)";

// ---- Key and usage -----------------------------------------------------

// Key type (0 RSA, 3 EC) and key size in bits of the public key.
bool CertificateGetKeyInfo(const uint8_t* der, uint64_t length, uint64_t* keyType, uint64_t* keyBits);
// The cA flag of basicConstraints (a certificate without the extension is
// no CA).
bool CertificateIsCa(const uint8_t* der, uint64_t length);
// Whether a certificate may be used under a block list and an accept list
// (rule lists of CDerCert::MatchRules, issuer by default).  With both lists
// empty: true without further work.  Otherwise a certificate that cannot be
// decoded is not accepted; one that the block rules match is blocked; else
// it is accepted when the accept rules are empty or match.
bool CertificateIsAccepted(const uint8_t* der, uint64_t length, const char* blockRules,
                           const char* acceptRules);
// An empty or null rule matches; "subject|" or "issuer|" in front chooses
// the name, else subject chooses it.  False when the certificate cannot be
// decoded.
bool CertificateMatchRule(bool subject, const char* rule, const uint8_t* der, uint64_t length);
// The first byte of the keyUsage bits; 0 and false when there are none.
bool CertificateGetKeyUsage(const uint8_t* der, uint64_t length, uint8_t* usage);
// True when the last byte of the keyUsage bits shares a bit with the mask
// (0x80 digitalSignature, 0x40 nonRepudiation, 0x20 keyEncipherment, 0x08
// keyAgreement ...).
bool CertificateHasKeyUsage(const uint8_t* der, uint64_t length, uint8_t mask);
// The keyUsage bits of the first byte that the callers ask for.
constexpr uint8_t kKeyUsageDigitalSignature = 0x80;
constexpr uint8_t kKeyUsageNonRepudiation = 0x40;
constexpr uint8_t kKeyUsageKeyEncipherment = 0x20;
constexpr uint8_t kKeyUsageKeyAgreement = 0x08;
// True when extendedKeyUsage lists smart-card logon.
bool CertificateHasSmartCardLogon(CCertificate* record);

// ---- Thumbprints -------------------------------------------------------

// SHA-1 of the encoding; size: in the room (at least 20), out 20.
bool CertificateGetThumbprint(const uint8_t* der, uint64_t length, uint8_t* out, uint64_t* size);
// The 40 upper-case hex digits; size must exceed 40.
bool CertificateGetThumbprintText(const uint8_t* der, uint64_t length, char* buffer, size_t size);
// True when the text (any case, any length up to 40) begins the thumbprint
// text; an empty text begins every one.
bool CertificateIsThumbprint(const uint8_t* der, uint64_t length, const char* text);

// ---- Names -------------------------------------------------------------

// Room of the display-name buffers.
constexpr size_t kCertificateDisplayNameSize = 256;

// The subject's display name as stored (UTF-8) into 256 bytes; false when
// empty.
bool CertificateGetSubjectDisplayNameUtf8(const uint8_t* der, uint64_t length, char* buffer);
// The same in the local code page, kept only when shorter than 256.
bool CertificateGetSubjectDisplayName(const uint8_t* der, uint64_t length, char* buffer);
// The subject's display name in the local code page, kept when it fits.
bool CertificateGetName(CCertificate* record, char* buffer, size_t size);
// The friendly name: the template given, else [Pkcs11] FriendlyName, else
// kCertificateFriendlyNameTemplate, expanded by CDerCert::FormatText.
bool CertificateGetFriendlyName(const char* templates, CCertificate* record, char* buffer, size_t size);
// The issuer's (issuer set) or subject's Name as text; shortNames gives
// short attribute names instead of dotted OIDs.
bool CertificateGetNameText(CCertificate* record, bool issuer, bool shortNames, char* buffer, size_t size);
// With email the e-mail address (subject attribute, else the first
// rfc822Name), else the user principal name; at most size - 1 characters.
bool CertificateGetEmail(CCertificate* record, char* buffer, size_t size, bool email);
// The subject's display name cut at its first comma and notAfter as a local
// date; either buffer may be null.  True when either was produced.
bool CertificateGetShortNameAndExpiry(const uint8_t* der, uint64_t length, char* name, size_t nameSize,
                                      char* date, size_t dateSize);

// ---- Identifier, text and viewing --------------------------------------

// The identifier text before any container-name transformation: the 40
// upper-case hex digits of the thumbprint and " (number)", or only the
// number without an encoding; at most size - 1 characters.  False when size
// is below 16 or the text cannot be made.  For number 0 it is the
// certificate's whole identifier text.
bool CertificateFormatIdText(const uint8_t* der, uint64_t length, int64_t number, char* buffer, size_t size);
// Friendly name, subject and issuer, identifier, then the PEM block, each
// line ended by CR LF: a new text the caller releases with free(), or null.
char* CertificateToPem(CCertificate* record);
// Shows the certificate in a viewer; 6 when the record has no encoding.
CK_RV CertificateView(void* window, CCertificate* record);
// Writes the certificate to a new numbered file in the temp folder (".cer"
// when that type has a viewer, else its PEM text as ".txt") and opens it:
// with a window through the file viewer, else by the own program's "-view"
// command.  0 when the viewer was started, else 6.
CK_RV CertificateViewData(void* window, const uint8_t* der, uint64_t length);
