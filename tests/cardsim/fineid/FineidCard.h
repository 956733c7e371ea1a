// The FINEID cards and the MyEID applet, on the SetCOS 4.4 personality,
// as the cards' command descriptions have them.
// - "myeid" (T=1, "MyEID" in the historical bytes): GET DATA 00 CA 01 A0
//   gives 20 bytes of card information (byte 6 the version major, 7-8 the
//   minor, 9-18 the serial).  PUT DATA 00 DA 01 E0 (INITIALIZE APPLET)
//   with 8 bytes (the MF size and its access bytes) empties the card and
//   makes a new MF; ACTIVATE 00 44 04 00 <AID> activates the applet.
//   PUT DATA 01 01..0E writes a PIN object of 19 bytes (PIN and PUK, 8
//   bytes each padded with FF or 00; then retry counters); PUT DATA 01
//   80..89 a key component into the selected key file (80 the modulus, 81
//   the public exponent, 83-87 the CRT parts, 88/89 the halves of a long
//   modulus; a leading 00 byte dropped), the key taking effect once p, q
//   and the exponent are there.  GENERATE 00 46 00 00 with 30 L 02 n <e>
//   makes a key of the key file's size and answers the modulus.  SELECT
//   by the applet's AID (A0 00 00 00 63 50 4B 43 53 2D 31 35) is answered
//   before initialisation too.
// - "fineid" v2 (T=0): the same file and key commands as SetCOS 4.4 with
//   the FCP headers below, the decipher as for MyEID; v3 (T=0, byte 12 of
//   the 20-byte ATR 03) adds PSO HASH (2A 90 A0 with 90 n <hash>), then
//   COMPUTE DIGITAL SIGNATURE of the hash by the algorithm of MSE SET B6
//   (80 01 <hh><a>: hh the hash, a 2 PKCS#1 v1.5, 5 PSS, 4 ECDSA; key by 84
//   01 <reference>) and PSO DECIPHER 2A 80 86 81 <ciphertext> by the
//   algorithm of MSE SET B8 (1A PKCS#1 v1.5, x D OAEP with hash x).
// - CREATE FILE takes an FCP 62 L: 80 (EF) or 81 (DF, key file) size, 82
//   01 descriptor (01 EF, 38 DF, 11 key file), 83 fid, 84 name, 86 access
//   (the high nibble of the first byte, for a key file, the PIN of its
//   key: 1-3, 0 always, F never), 85, 8A.  A key file's size is its key's
//   bits.  Files are made operational (life cycle 07).
// - VERIFY takes the PIN bare or padded with FF or 00 to the object's 8
//   bytes.
// - PSO DECIPHER of the SetCOS form (MyEID, v2): prefix 00 and the whole
//   block, or 81 with the first part and 82 with the rest; the raw RSA
//   result.  DELETE FILE 00 E4 00 00 deletes the selected file (the MF:
//   the whole card).
#pragma once

#include "cardsim/Card.h"
#include "cardsim/setcos/SetcosCard.h"

#include <map>
#include <memory>
#include <string>

namespace cardsim
{

namespace fineid
{
constexpr const char* kAtrMyEid = "3BF51800008131FE454D794549449A";
constexpr const char* kAtrV2 = "3B7B180000806201545646696E454944";
constexpr const char* kAtrV3 = "3B7F9600008031B865B0850300EF1200F6829000";

struct State
{
    int version = 0; // 0 MyEID, 2 or 3 FINEID
    std::shared_ptr<setcos::State> setcos;
    Bytes info = FromHex("00000000000401000000000000A1B2C3D4E50000");
    // Key bits and received components by key file.
    std::map<uint16_t, size_t> keyBits;
    std::map<uint16_t, std::map<uint8_t, Bytes>> components;
    // The hash of the last PSO HASH; the P2 of the last MSE SET; the first
    // part of a two-part decipher.
    Bytes hash;
    uint8_t lastEnvironment = 0xB8;
    Bytes firstPart;
    bool appletActive = false;
};
} // namespace fineid

// kind: "myeid", "fineid" (v2) or "fineid3".
Personality FineidCard(const std::string& kind, std::shared_ptr<fineid::State>* state = nullptr);

// The card of the kind with the image below tests/data/ (myeid/blank.txt,
// fineid/image-v2.txt or fineid/image-v3.txt when empty); null, the reason
// in *error, when the image does not load.
std::unique_ptr<Card> MakeFineidCard(const std::string& kind, const std::string& image, std::string* error,
                                     std::shared_ptr<fineid::State>* state = nullptr);

} // namespace cardsim
