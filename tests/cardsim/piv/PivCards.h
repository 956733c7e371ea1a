// Cards with a PIV card application (NIST SP 800-73-4): the application
// (SELECT by AID, GET DATA and PUT DATA of BER-TLV data objects, VERIFY,
// CHANGE REFERENCE DATA and RESET RETRY COUNTER of the PIN 80 and the PUK
// 81, GENERAL AUTHENTICATE of the card management key 9B and of the key
// slots, GENERATE ASYMMETRIC KEY PAIR) and a GlobalPlatform card manager
// with its CPLC data.  Two vendor tokens add their commands as their
// vendors document them: YubiKey (GET VERSION FD, GET SERIAL F8, SET
// MANAGEMENT KEY FF, IMPORT ASYMMETRIC KEY FE, RESET FB while PIN and PUK
// are blocked, the management application with its device information 1D)
// and Feitian ePass FIDO (vendor GET DATA 80 E2, serial 80 E3, its key
// change CF and reset FC).
#pragma once

#include "cardsim/Card.h"
#include "cardsim/Personality.h"

#include <openssl/evp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace cardsim
{

namespace piv
{
// The factory values of the simulated tokens: PIN "123456", PUK
// "12345678", the management key 01..08 three times (YubiKey's published
// default; the other cards use it as well).
Bytes DefaultManagementKey();
constexpr uint8_t kPin = 0x80;
constexpr uint8_t kPuk = 0x81;
constexpr uint8_t kManagementKey = 0x9B;
} // namespace piv

// What the card application holds besides PINs and keys; shared by the
// handlers of one card and open to the tests.
struct PivState
{
    enum class Applet
    {
        None,
        Piv,
        CardManager,
        Management, // the YubiKey management application
    };
    Applet selected = Applet::None;
    // Data objects by tag, each the value as PUT DATA stored it (the 53
    // container or, for the Discovery Object 7E, the object itself).
    std::map<uint32_t, Bytes> objects;
    Bytes managementKey;
    bool administrator = false;
    // The challenge (or, in mutual authentication, the witness) given out.
    Bytes challenge;
    bool mutual = false;
    // The CPLC data object as GET DATA 9F7F answers it (9F 7F 2A ...).
    Bytes cplc;
    // Vendor data: firmware version, serial, the form factor byte of the
    // device information (bit 0x80 FIPS), Feitian's version answer and
    // serial.
    uint8_t version[3] = {0, 0, 0};
    uint32_t serial = 0;
    bool deviceInformation = false;
    uint8_t formFactor = 0x01;
    Bytes vendorVersion;
    Bytes vendorSerial;
    int resets = 0;
    // The application label (tag 50) of the SELECT answer; none when empty.
    std::string applicationLabel;
};

struct PivPersonality
{
    Personality personality;
    std::shared_ptr<PivState> state;
};

// "PIV": a plain PIV card (ATR of the NIST test cards).
PivPersonality PivCard();
// "YubiKey 5" with firmware major.minor.patch; FIPS sets bit 0x80 of the
// form factor.
PivPersonality YubiKey5(uint8_t minor = 4, uint8_t patch = 3, bool fips = false, uint32_t serial = 12345678);
// "YubiKey 4" (firmware 4.3.5): no management application.
PivPersonality YubiKey4();
// "Feitian": ePass FIDO with the vendor version answer and serial.
PivPersonality FeitianCard(uint8_t major = 0x71, uint8_t minor = 0x02);

// The data objects of SP 800-73-4 Part 1 as a card stores them (the
// content of the 53 container; Store puts the container around it).
namespace piv
{
// Capability container: card identifier F0 (RID A0 00 00 01 16 and the
// 16-byte card number), versions 21, data model 10 (PIV End-Point) and the
// empty elements up to the error detection code.
Bytes CapabilityContainer(const Bytes& cardNumber);
// A card number of the decimal form: the digit count in BCD, the digits in
// BCD, F filled to 16 bytes.
Bytes DecimalCardNumber(const std::string& digits);
// Card holder unique identifier: FASC-N 30 (25 bytes), GUID 34, expiration
// date 35 (YYYYMMDD), an empty issuer signature 3E and FE.
Bytes CardHolderId(const Bytes& guid, const std::string& expiry = "20301231");
// Printed information: name 01, affiliation 02, expiry 04, agency serial
// 05, issuer 06, FE.
Bytes PrintedInformation(const std::string& name);
// Security object: the mapping BA of the containers to data groups (01 the
// CHUID), the signed LDS security object BB (CMS signed data of OpenSSL's
// over the hashes of the card holder unique identifier), FE.  With a pad,
// the signed object is that many bytes of SEQUENCE instead (for cards whose
// security object is longer than its readers expect).
Bytes SecurityObject(const Bytes& chuidContent, size_t pad = 0);
// A certificate object: 70 the certificate (gzip'ed by zlib when asked),
// 71 its CertInfo (01 compressed, 00 not), FE.
Bytes CertificateObject(const Bytes& certificate, bool compressed);
// Puts the 53 container around the content as PUT DATA would.
void Store(PivState& state, uint32_t tag, const Bytes& content);
// The content of a stored object (the 53 container removed); empty when
// there is none.
Bytes Content(const PivState& state, uint32_t tag);
// The certificate of a stored certificate object, inflated when it is
// gzip'ed; empty when there is none.
Bytes StoredCertificate(const PivState& state, uint32_t tag);
// The DER of the certificate, which is freed; empty for null.
Bytes TakeCertificateDer(X509* cert);

// A self-signed certificate of OpenSSL's for the key pair, DER; with a
// filler the subject carries that many extra bytes (certificates of a
// chosen size).
Bytes SelfSignedCertificate(EVP_PKEY* pair, const std::string& commonName, size_t filler = 0);

// A certificate (DER) for the subject's public key with the common name and
// serial number, issued by a fresh EC key of OpenSSL's as "Test CA"; empty
// when OpenSSL refuses the key.
Bytes IssuedCertificate(EVP_PKEY* subject, const std::string& commonName, long serial);
} // namespace piv

// A card of the personality with its PINs (PIN 123456, PUK 12345678, three
// tries each).
std::unique_ptr<Card> MakePivCard(const PivPersonality& personality);

} // namespace cardsim
