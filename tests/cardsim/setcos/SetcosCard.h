// The SetCOS 4.4 card ("setcos"), as the description of the card's
// commands and ISO 7816-4/-8 have it.
// - ATR 3B 9F 94 80 1F C3 00 68 10 44 05 01 "FISE1" C8 07 90 00 + TCK: T=0,
//   the version 4.41 in the bytes 00 68 10 44 of the historical bytes.
// - SELECT answers the FCI 6F L 81 02 <size> 82 01 <descriptor> 83 02
//   <fid> [84 <name>] 8A 01 <life cycle 05>; the descriptor is 38 for a
//   DF, 01 for a transparent EF, 11 for a key file.
// - GET DATA 00 CA 00 CF (after SELECT of the card manager A0 00 00 00 18
//   43 4D 00): ten bytes of card serial.  GET DATA 00 CA 01 nn of the
//   selected key file: component 0 the bit sizes of modulus and exponent,
//   1 the modulus, 2 the public exponent, each behind a two-byte bit count.
// - MSE SET 41 B6/B8 with 80 01 <algorithm: 00 raw, 02 PKCS#1 v1.5> and the
//   key file 81 02 <fid>; PSO with command chaining (class 10); a raw
//   block may come with one zero byte in front.
// - VERIFY (no data: the tries), CHANGE REFERENCE DATA, RESET RETRY
//   COUNTER (6985 while the PIN is not blocked), EXTERNAL AUTHENTICATE
//   (82 00 01) of the administrator key over the last GET CHALLENGE,
//   LIST FILES (80 AA 00 01 directories, 00 02 files of the current DF).
#pragma once

#include "cardsim/Card.h"
#include "cardsim/Personality.h"

#include <map>
#include <memory>
#include <string>

namespace cardsim
{

namespace setcos
{
constexpr const char* kAtr = "3B9F94801FC30068104405014649534531C807900018";
constexpr uint8_t kUserPin = 0x81;
constexpr const char* kUserPinValue = "1234";
constexpr uint16_t kApplication = 0x5015;
constexpr uint16_t kKeyFile = 0x4B01;
constexpr uint8_t kKeyReference = 0x01;
constexpr const char* kSerial = "53455443303031234567";

struct State
{
    // Key files by file identifier: the key reference each holds.
    std::map<uint16_t, uint8_t> keyFiles;
    // The administrator key (two-key triple DES) and the last challenge.
    Bytes adminKey = FromHex("404142434445464748494A4B4C4D4E4F");
    Bytes challenge;
    bool adminAuthenticated = false;
};
} // namespace setcos

Personality SetcosCard(std::shared_ptr<setcos::State>* state = nullptr);

// The card with the image below tests/data/ (setcos/image-44.txt when
// empty); null (the reason in *error) when the image does not load.
std::unique_ptr<Card> MakeSetcosCard(const std::string& image, std::string* error,
                                     std::shared_ptr<setcos::State>* state = nullptr);

} // namespace cardsim
