// The certificate record in which the main library hands certificates
// between its components (client helpers, dialogs, providers, plug-ins,
// agent): a decoded certificate together with where it came from, the
// token slot and the CKA_ID of its token object.
//
// A record is made only by CertificateCreate (or CertificateDuplicate) and
// released only by CertificateFree; it belongs to its caller and is not
// locked.  The slot fields are plain data that the list and token code set
// after creation.
//
// Validity texts are the contents of the certificate's time elements:
// UTCTime YYMMDDhhmmssZ (13 characters) or YYMMDDhhmmZ (11), GeneralizedTime
// YYYYMMDDhhmmssZ (15).  UTCTime years are read as RFC 5280 says: 50 to 99
// are 19xx, 00 to 49 are 20xx.
//
// Trace lines use the component word "Certificate".
#pragma once

#include "der/x509/CDerCert.h"

#include <cstddef>
#include <cstdint>
#include <ctime>

// GetTimeLeft when the notAfter time is not a UTCTime.
constexpr uint32_t kCertificateTimeUnreadable = 0xFFFFFFFFu;
// Room of a key identifier (CKA_ID) kept in a record.
constexpr size_t kCertificateKeyIdSize = 64;

class CCertificate
{
public:
    // First slot id of the card's group of three (0 when not on a token).
    uint64_t slotGroup = 0;
    // Slot that holds the certificate; 0 for a store, a file or a message.
    uint64_t slotId = 0;
    uint8_t keyId[kCertificateKeyIdSize] = {};
    uint64_t keyIdLength = 0;
    // Set on the older of two certificates paired as duplicates.
    uint8_t olderDuplicate = 0;
    CDerCert cert;

    // The encoding of the certificate; false when there is none.
    bool GetEncoding(const uint8_t** der, uint64_t* length);
    // Copies a key identifier of at most 64 bytes; false (and nothing
    // kept) when it is longer.
    bool SetKeyId(const uint8_t* id, uint64_t length);

    // Both validity texts, each shorter than its buffer; with readable both
    // become local date texts in place.  False (buffers empty) otherwise.
    bool GetValidityText(char* notBefore, size_t beforeSize, char* notAfter, size_t afterSize, bool readable);
    // True unless now lies before notBefore or after notAfter; a
    // certificate whose validity cannot be read or compared counts as valid.
    bool IsTimeValid();
    // Seconds from now to notAfter (0 once it has passed), or
    // kCertificateTimeUnreadable when notAfter is not a UTCTime.  The
    // validity seconds (notAfter - notBefore, 0 when notBefore is not a
    // UTCTime) go to validitySeconds when given.
    uint32_t GetTimeLeft(uint32_t* validitySeconds);
    // strcmp of the two notBefore texts; 0 when either is unreadable.
    int CompareNotBefore(CCertificate& other);

    // Checks the certificate's issuer signature and, with walkToRoot, each
    // issuer's in turn up to a self-signed root CA: 0 when the chain ends
    // there, 6 ("Certificate - Root CA not found") when no other issuer is
    // found or the last is no root, else the failing check's code.  Issuers
    // are found in the user's certificate stores and signatures checked
    // with a token, both through the PKCS#11 client, so this member is
    // defined with the client's certificate signing
    // (client/CertificateSigning.cpp) and links only where the client does.
    uint64_t VerifyCaChain(bool walkToRoot);

private:
    CCertificate() = default;
    ~CCertificate() = default;
    friend CCertificate* CertificateCreate(const void* data, uint64_t length);
    friend void CertificateFree(CCertificate* record);
};

// ---- Creation ----------------------------------------------------------

// A record from DER, base64 or PEM: data beginning with 'M' (base64) or '-'
// (PEM armour) is decoded first and used when that gives at least one byte.
// The bytes must begin with a SEQUENCE and decode as a certificate; null
// otherwise (and for no data).  The slot fields start empty.
CCertificate* CertificateCreate(const void* data, uint64_t length);
// A new record of the same encoding, without the slot fields; null on
// failure.
CCertificate* CertificateDuplicate(CCertificate* record);
// Releases a record; null is ignored.
void CertificateFree(CCertificate* record);

// Decodes DER into a certificate coder; false unless it is a SEQUENCE of at
// least 4 bytes that decodes.  Used by every query that takes an encoding.
bool CertificateDecode(CDerCert& cert, const uint8_t* der, uint64_t length);

// ---- Validity ----------------------------------------------------------

// UTC time (0 = now) as GeneralizedTime text "YYYYMMDDhhmmssZ" into buffer
// (16 bytes); returns buffer.
char* CertificateFormatTime(char* buffer, time_t time);
// The value of the decimal digits among the two characters at position (a
// character that is no digit is passed over); 0 when the text is shorter
// than position + 2.
unsigned CertificateTwoDigits(const char* text, size_t position);
// True when the expiry warning is due for a certificate on a token; days
// receives the days left.  rule: the rule list, or null for [General]
// CheckSoftExpire (slots from 100) or CheckCardExpire (below 100); empty or
// "0" is off.  Each ';'-separated entry is a threshold in days, one
// separator character and a name rule (issuer by default; missing or
// longer than 127 characters: any certificate).  Days count 86,401 seconds.
// A warning is due when days left < threshold and the certificate is valid
// for more than twice the threshold in days, or the threshold is 777.
bool CertificateCheckExpiry(const char* rule, CCertificate* record, uint32_t* days);

// Where the current time comes from (std::time by default); tests fix it.
typedef time_t (*CertificateClock)();
void CertificateSetClock(CertificateClock clock);
time_t CertificateNow();
