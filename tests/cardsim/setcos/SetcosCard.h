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
// - The file system is made by CREATE FILE (E0) of a header 6F L: 81 size,
//   82 descriptor, 83 identifier, 84 name, 86 access, 85/8A/A5 further
//   data.  4.3 and 3.4 descriptors: 01 EF, 38 DF, 09 security file, 08 key
//   file; 4.4: 01 EF, 38 DF, 11 key file, 0A .. (five bytes) security file.
//   The new file is selected; a file identifier already in the DF answers
//   6981.  LOCK (76, P1 03 EF / 02 security file, P2 the access byte, the
//   identifier as data) fixes the update condition of the 4.3 family's
//   files; ACTIVATE (44) takes the selected file of 4.4 from its creation
//   state (8A 01) to 05.  DELETE FILE (E4) of an identifier in the current
//   DF, or without data of the selected file (the MF: the whole file
//   system, until CREATE FILE makes a 3F00 again); ERASE (0E) zeroes the
//   selected EF and drops its key; LIST FILES P2 00 every file of the DF.
// - PUT DATA 01 01 of 4.4 makes a PIN object: its reference, eight bytes of
//   PIN (the block VERIFY sends, padded with 00), eight bytes of PUK, then
//   optionally the tries of PIN and PUK (3 each).  PUT DATA 01 02: the
//   administrator key, sixteen bytes after a first byte.
// - Keys: on 4.4, 46 with 9A 00, the key size, the exponent and the two
//   primes (each behind a bit count) imports a key into the selected key
//   file; 46 with 92 00, the size (512, 768, 1024, 2048) and the exponent
//   (65537) makes one.  On 4.3 and 3.4 the key image is written into the
//   key file by UPDATE BINARY: the card takes the key when the image's
//   first two bytes give its length (05 91 .. CRT images: q, p, q^-1 mod p,
//   dq, dp and the exponent as 80 L shift value; 3.4's 02 81 05 without the
//   exponent).  A key's PIN is the use condition of its key file: the
//   card looks a PIN reference up among the DF's local PINs (8x) when no
//   global one has it.
// - The personality keeps no access rules of the files it makes beyond
//   what it records in State: it neither refuses a command for them nor
//   for a missing administrator login.
#pragma once

#include "cardsim/Card.h"
#include "cardsim/Personality.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

    // The file system's state.
    bool mfPresent = true;
    std::map<const File*, size_t> dfSizes;
    // LOCK commands by file identifier: P1 and P2.
    std::map<uint16_t, std::pair<uint8_t, uint8_t>> locks;
    // The PIN condition of each key file's key (0: always).
    std::map<uint16_t, uint8_t> keyPins;
    uint8_t nextKeyReference = 0x10;
    // Data objects of PUT DATA other than PINs and the administrator key.
    std::vector<Bytes> dataObjects;
};
} // namespace setcos

// version 44, 43 or 34.
Personality SetcosCard(std::shared_ptr<setcos::State>* state = nullptr, int version = 44);

// The card with the image below tests/data/ (setcos/image-44.txt, or
// image-43.txt for 4.3 and 3.4, when empty); null (the reason in *error)
// when the image does not load.  adjust, when given, changes the
// personality first (a test's failure injection).
std::unique_ptr<Card> MakeSetcosCard(const std::string& image, std::string* error,
                                     std::shared_ptr<setcos::State>* state = nullptr, int version = 44,
                                     const std::function<void(Personality&)>& adjust = nullptr);

} // namespace cardsim
