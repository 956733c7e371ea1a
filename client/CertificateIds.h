// Names of certificates: the identifier text (the SHA-1 thumbprint of the
// encoding followed by " (slot)"), used as container name and as the mark
// of a token's default certificate; the container names of the CryptoAPI
// and CNG providers; key identifiers; and the selectors that name one
// certificate ("Slot" and a number, an identifier text, or a fully
// qualified container name "\\.\<reader>\<identifier>").
//
// [CSP] ContainerNameMode (default 0, read once per process) shapes the
// identifier texts of slots 1 to 99: bit 1 puts "\\.\<slot description>\"
// in front, bit 2 cuts the name at its last blank (dropping the slot
// suffix).
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <cstddef>
#include <cstdint>

class CCertificate;

inline constexpr const char* kCertificateBaseSmartCardProvider = "Microsoft Base Smart Card Crypto Provider";
inline constexpr const char* kCertificateSmartCardKeyStorageProvider =
    "Microsoft Smart Card Key Storage Provider";
// Room of a container name.
constexpr size_t kCertificateContainerNameSize = 128;
// Room of a key identifier text (CertificateGetKeyIdText).
constexpr size_t kCertificateKeyIdTextSize = 64;

// SHA-1 of the data; *size in: the room (false below 8), out: the bytes
// written, clamped to 8..20.
bool CertificateKeyIdFromData(const void* data, uint64_t length, uint8_t* out, uint64_t* size);

// The identifier text of a certificate: 40 upper-case hex digits of the
// SHA-1 of the encoding and " (number)", or only the number without an
// encoding; cut to size - 1 characters, then shaped by the container name
// mode for the number as a slot id.  False when size is below 16.
bool CertificateGetIdText(const uint8_t* der, uint64_t length, int64_t number, char* buffer, size_t size);
// The same text widened character by character into 256 UTF-16 units.
bool CertificateGetIdTextWide(const uint8_t* der, uint64_t length, int64_t number, char16_t* wide);
// The identifier text of number 0 cut at its first blank: the 40 hex digits
// (buffer of kCertificateKeyIdTextSize).
bool CertificateGetKeyIdText(const uint8_t* der, uint64_t length, char* buffer);

// The token's default certificate: the value of "DefaultCertificate" in the
// name/value list of the token's own (public) data object
// (TokenDataObject.h), the key identifier text of the certificate.
inline constexpr char kCertificateDefaultName[] = "DefaultCertificate";
// The default's key identifier text into buffer (kCertificateKeyIdTextSize),
// when the token has one of at most 63 characters; empty and false
// otherwise.
bool CertificateGetDefault(CK_SLOT_ID slot, char* buffer);
// True when the certificate's key identifier text equals the default's
// text, letter case ignored; work is a buffer of kCertificateKeyIdTextSize
// (null: one of its own).
bool CertificateIsDefault(const char* defaultText, const uint8_t* der, uint64_t length, char* work);
// Marks the certificate as the token's default, or with no certificate
// removes the mark.  False when the certificate's identifier cannot be
// made, when the mark is already what it would become (nothing is written
// then), or when the list cannot be written back.
bool CertificateSetDefault(CK_SLOT_ID slot, const uint8_t* der, uint64_t length);

// Shapes a name for a slot by the configured container name mode; nothing
// for slot 0, slots from 100 or mode 0.
void CertificateContainerNameMode(CK_SLOT_ID slot, char* name, size_t capacity);
// The shaping itself, for a given mode and the slot's description (64
// characters, blank-padded, as C_GetSlotInfo gives it; null when it cannot
// be read).
void CertificateShapeName(int64_t mode, const char* description, char* name, size_t capacity);

// The container name of a certificate for a provider (null: none) into
// name (kCertificateContainerNameSize): for the two smart-card providers of
// the system the identifier text cut to 32 characters in the form of a GUID
// (8-4-4-4-12), or nothing (false) for slots from 100; for any other
// provider a printable label of more than 2 characters ending in '>' and
// '1' or '2' without those two, else the identifier text.
bool CertificateContainerName(const char* provider, const uint8_t* der, uint64_t length, const uint8_t* label,
                              uint64_t labelLength, CK_SLOT_ID slot, char* name);

// The keyIdentifier of authorityKeyIdentifier as upper-case hex, only for
// an extension value OCTET STRING { SEQUENCE { [0] keyIdentifier } } with
// one-byte lengths and more than 25 bytes in all, and when the text fits.
bool CertificateGetAuthorityKeyId(CCertificate* record, char* buffer, size_t size);
// The subjectKeyIdentifier extension value (the whole OCTET STRING element)
// when it is shorter than *size, else CertificateKeyIdFromData of the
// encoding; *size out: the bytes written.
bool CertificateGetSubjectKeyId(const uint8_t* der, uint64_t length, uint8_t* out, uint64_t* size);

// True when the selector names the certificate: "Slot" (any case) followed
// by nothing or 0 names every certificate, another number none; otherwise
// the selector's first characters equal the identifier text of number 0
// (its 40 hex digits), any case; a selector beginning with '\' is compared
// by its part after the last '\', which must be at least 40 characters.
bool CertificateMatchSlotOrId(const char* selector, const uint8_t* der, uint64_t length);
// True when the last n bytes of the key identifier and of the certificate's
// subject key identifier are equal, n the shorter length (an empty key
// identifier matches every certificate whose identifier can be made).
bool CertificateMatchKeyId(const uint8_t* keyId, uint64_t keyIdLength, const uint8_t* der, uint64_t length);
