// The Estonian identity card (EstEID) as its public description of the
// card's commands and ISO 7816-4/-8 have it, in generation 1 and 3.
// - The MF is the EstEID application, named by the generation's AID; below
//   it the retry counter file 0016 (a record per PIN: PIN 1, PIN 2, PUK,
//   each 80 01 <tries allowed> 90 01 <tries left> 83 02 00 00) and the DF
//   EEEE with the personal data file 5044 (16 records of text), the key
//   information file 0033 (one record: for each key an entry
//   A0 08 80 01 <key number> 83 03 80 <key file id>, then 00 00), and the
//   certificates AACE (authentication) and DDCE (signature), which a card
//   image brings with the keys.
// - SELECT by file id: P1 00 (from the MF or the current DF), 01 a child DF,
//   02 an EF of the current DF, 04 by the AID; P2 0C answers nothing, 04 the
//   control parameters of the card's own layout: for a transparent EF
//   62 L 82 01 01 83 02 <fid> 85 02 <size> 8A 01 05, for a record EF
//   62 L 82 05 <descriptor> 41 <largest record, 2 bytes> <records> 83 02
//   <fid> 8A 01 05, for a DF 62 L 82 01 38 83 02 <fid> [84 <AID>] 8A 01 05.
// - READ BINARY and READ RECORD give what there is up to Ne with 9000.
// - GET DATA 00 CA 01 00 gives the version as three bytes (generation 3:
//   03 05 00); generation 1 knows no GET DATA.
// - The PINs: PIN 1 (reference 01, 4 to 12 digits) for the authentication
//   key, PIN 2 (02, 5 to 12) for the signature key, the PUK (reference 03, 8 to
//   12 digits) that unblocks either; RESET RETRY COUNTER of a
//   PIN that is not blocked is refused with 6985.
// - MSE RESTORE F3 01 makes the authentication key the key of INTERNAL
//   AUTHENTICATE and the signature key that of PSO COMPUTE DIGITAL
//   SIGNATURE; MSE RESTORE F3 06 clears the environment for decryption,
//   whose key MSE SET 41 B8 names by its key file id (83 03 80 <fid>); MSE
//   SET of a template with an empty key reference (83 00) clears it.
//   Signatures pad PKCS#1 v1.5, decryption removes that padding.
#pragma once

#include "cardsim/Card.h"
#include "cardsim/Personality.h"

#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace cardsim
{

namespace esteid
{
constexpr uint8_t kPin1 = 0x01;
constexpr uint8_t kPin2 = 0x02;
constexpr uint8_t kPuk = 0x03;
constexpr const char* kPin1Value = "1234";
constexpr const char* kPin2Value = "12345";
constexpr const char* kPukValue = "17258403";
// The keys (card references) and their key file ids.
constexpr uint8_t kAuthKey = 0x01;
constexpr uint8_t kSignKey = 0x02;
constexpr uint16_t kAuthKeyFile = 0x1100;
constexpr uint16_t kSignKeyFile = 0x0100;
// The files.
constexpr uint16_t kRetryFile = 0x0016;
constexpr uint16_t kDirectory = 0xEEEE;
constexpr uint16_t kPersonalData = 0x5044;
constexpr uint16_t kKeyInfo = 0x0033;
constexpr uint16_t kAuthCertificate = 0xAACE;
constexpr uint16_t kSignCertificate = 0xDDCE;

// The ATRs of the two generations.
constexpr const char* kAtrGeneration1 = "3BDE18FFC080B1FE451F034573744549442076657220312E302B";
constexpr const char* kAtrGeneration3 = "3BFA1800008031FE45FE654944202F20504B4903";

// The 16 records of the personal data file: record 7 the personal code, 10
// the date of issue.
std::vector<Bytes> PersonalRecords();
// The key information record for the two key file ids.
Bytes KeyInformation(uint16_t authKeyFile = kAuthKeyFile, uint16_t signKeyFile = kSignKeyFile);
} // namespace esteid

// generation 1 or 3.
Personality EstEidCard(int generation = 3);

// The card with its files and PINs (no certificates or keys: a card image
// brings them, see tests/data/esteid); change may alter the personality
// first (an ATR, a handler).
std::unique_ptr<Card> MakeEstEidCard(int generation = 3,
                                     const std::function<void(Personality&)>& change = nullptr);

// The card with the certificates and keys of tests/data/esteid (its image
// of the generation); null when the image does not load.
std::unique_ptr<Card> MakeEstEidCardWithKeys(int generation = 3,
                                             const std::function<void(Personality&)>& change = nullptr);
// A key pair of tests/data/esteid ("auth-key.pem", "sign-key.pem") for the
// tests' own checks; the caller frees it (null when it does not load).
EVP_PKEY* EstEidKeyPair(const std::string& file);

// By name: "esteid" (generation 3) or "esteid1"; null for another name.
std::unique_ptr<Card> EstEidCardByName(const std::string& name);

} // namespace cardsim
