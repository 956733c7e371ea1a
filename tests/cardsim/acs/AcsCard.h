// The ACS card as its description gives it: T=0, its own commands in class
// C0 (SELECT of a 2-byte file id answering the file information, VERIFY,
// READ BINARY, GET VERSION E6, the PIN policy 32, DECRYPT 88 and SIGN 8A,
// GET RESPONSE), the interindustry SELECT by AID, CHANGE REFERENCE DATA and
// GET RESPONSE in class 00, and the CPLC data (GET DATA 80 CA 9F 7F).
// - The file information of SELECT: 00 00, the size (2 bytes, big-endian),
//   the file id, 01 (transparent), 00.
// - An RSA key is named by its key number and its size class (1: 64-byte
//   modulus, 2: 96, 3: 128, 4: 256).  SIGN takes the size class in P1 and
//   the key number in P2 and pads the DigestInfo it is given (PKCS #1 v1.5
//   type 1); DECRYPT takes the key number in P1 and the size class in P2
//   and gives the raw RSA result, a cryptogram of 256 bytes in two halves
//   (the first with bit 7 of P1 set).  Both leave the result to GET
//   RESPONSE (61xx, 6100 for 256 bytes).
// - The PIN policy of P2's PIN (32 bytes): byte 1 bit 0x04 when the PIN is
//   padded, byte 3 its minimum length, byte 4 its maximum (or padded)
//   length, byte 24 the pad byte.
// Card files come from a card image (tests/data/acs/, made by its script).
#pragma once

#include "cardsim/Card.h"
#include "cardsim/Personality.h"

#include <cstdint>
#include <memory>
#include <string>

namespace cardsim
{

namespace acs
{
constexpr uint8_t kPin = 0x01;
constexpr const char* kPinValue = "1234";
constexpr const char* kAid = "A0 00 00 00 30 00 00 90 07 81 11 10 00 00";

struct State
{
    // The answer of GET VERSION.
    Bytes version{0x03, 0x01};
    // The CPLC data object 9F 7F 2A ...
    Bytes cplc;
    // The first half of a two-command cryptogram.
    Bytes firstHalf;
    bool halfPending = false;
};

// The modulus length of a size class (0 for an unknown one).
size_t ModulusOfClass(uint8_t sizeClass);
} // namespace acs

struct AcsPersonality
{
    Personality personality;
    std::shared_ptr<acs::State> state;
};

AcsPersonality AcsCard();

// The card with the files, PINs and keys of a card image below
// tests/data/ (null with the reason in *error when the image cannot be
// loaded); without an image a card with the application DF alone.
std::unique_ptr<Card> MakeAcsCard(const AcsPersonality& personality, const std::string& image = "",
                                  std::string* error = nullptr);

} // namespace cardsim
