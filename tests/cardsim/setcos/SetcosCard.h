// The SetCOS cards ("setcos": 4.4; 4.3 and 3.4 in process), as the
// description of the card's commands and ISO 7816-4/-8 have it.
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
// - The 4.3 card (class 80) and the 3.4 card (class A0, its FCI a fixed
//   record: 6F 0A <size> <fid> <descriptor> 00 00 00 8A 01 05) have no
//   GET DATA of key components, MSE or PSO: their command 8C 01 nn gives
//   the component of the selected key file by GET RESPONSE as 00, a shift
//   s and the value shifted left by s bits so that its first bit is set;
//   8C 00 00 with (length + 1), 00 and a block computes the raw RSA of the
//   selected key file's key (its PIN verified), by GET RESPONSE as
//   (length + 1), 00 and the result.  Their PINs have the reference 01.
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
constexpr const char* kAtr43 = "3B9F94801FC30068104305014649534531C80790001F";
constexpr const char* kAtr34 = "3B9F94801FC30068103405014649534531C807900068";
constexpr uint8_t kUserPin = 0x81;
constexpr const char* kUserPinValue = "1234";
constexpr uint16_t kApplication = 0x5015;
constexpr uint16_t kKeyFile = 0x4B01;
constexpr uint8_t kKeyReference = 0x01;
constexpr const char* kSerial = "53455443303031234567";

struct State
{
    int version = 44;
    // Key files by file identifier: the key reference each holds.
    std::map<uint16_t, uint8_t> keyFiles;
    // The administrator key (two-key triple DES) and the last challenge.
    Bytes adminKey = FromHex("404142434445464748494A4B4C4D4E4F");
    Bytes challenge;
    bool adminAuthenticated = false;
};
} // namespace setcos

// version 44, 43 or 34.
Personality SetcosCard(std::shared_ptr<setcos::State>* state = nullptr, int version = 44);

// The card with the image below tests/data/ (setcos/image-44.txt, or
// image-43.txt for 4.3 and 3.4, when empty); null (the reason in *error)
// when the image does not load.
std::unique_ptr<Card> MakeSetcosCard(const std::string& image, std::string* error,
                                     std::shared_ptr<setcos::State>* state = nullptr, int version = 44);

} // namespace cardsim
