// The JCOP card with its RSA key applet ("jcop"), as the description of
// the platform's commands and ISO 7816-4/-8 have it.
// - ATR 3B F8 13 00 00 81 31 FE 45 "JCOPv241" B7 (T=1, the version 2.41
//   in the historical bytes, the check byte right).
// - SELECT (ISO: 00 by identifier, 02 an EF of the current DF, 04 by AID,
//   08 a path from the MF) answers the card's FCP: 62 L 81 02 <size>
//   82 01 <descriptor> 83 02 <fid> [84 <name>].  The descriptor is 38 for
//   a DF, 01 for a transparent EF and 11 for a key file, whose size is the
//   bits of the key it holds.
// - READ BINARY, UPDATE BINARY, VERIFY, CHANGE REFERENCE DATA of ISO
//   7816-4; RESET RETRY COUNTER of a PIN that is not blocked is refused
//   with 6985.
// - Keys: GENERATE (00 46 00 00) makes a key in the selected key file;
//   PUT DATA (80 D8, chained with class 90) takes the components of the
//   selected key file as TLVs A0 + i with one length byte (the length
//   modulo 256): A0 exponent, A1 and A2 modulus, A3 private exponent,
//   A4 p, A5 q, A6 qInv, A7 dP, A8 dQ.  GET DATA 00 CA 01 A1 and 01 A0
//   give the key file's modulus and exponent as A1/A0, one length byte,
//   the value; 81 3A <key reference> 01/02 give those of a key that lives
//   in the applet by its reference, bare.
// - MSE SET 41 B6/B8 with the algorithm 80 01 (02 PKCS#1 v1.5, 00 raw) and
//   a key reference 84 01 or a key file 81 02 <fid>.  PSO COMPUTE DIGITAL
//   SIGNATURE (9E 9A); DECIPHER (80 86) of 00 and the cryptogram for a key
//   by reference, of the bare cryptogram for a key file; a 256-byte
//   cryptogram can also be put into the decryption buffer in halves
//   (00 D6 FF 00 and FF 80, 128 bytes each) and deciphered by
//   80 2A 80 86 with the data 00 00 01 00.
#pragma once

#include "cardsim/Card.h"
#include "cardsim/Personality.h"

#include <map>
#include <memory>
#include <string>

namespace cardsim
{

namespace jcop
{
constexpr const char* kAtr = "3BF81300008131FE454A434F5076323431B7";
constexpr uint8_t kUserPin = 0x01;
constexpr const char* kUserPinValue = "1234";
// The key of the image (id 45) in the PKCS#15 application DF 5015, and the
// key file made free for new keys.
constexpr uint8_t kImageKey = 0x01;
constexpr uint16_t kApplication = 0x5015;
constexpr uint16_t kKeyFile = 0x4B01;
constexpr uint8_t kKeyFileReference = 0x11;

struct KeyFile
{
    uint8_t reference = 0;
    int bits = 2048;
};

struct State
{
    // Key files by file identifier.
    std::map<uint16_t, KeyFile> keyFiles;
    // The components PUT DATA took so far (by index 0 to 8).
    std::map<int, Bytes> components;
    // The decryption buffer of the two-part transfer.
    Bytes buffer = Bytes(256);
    // The key of the last MSE SET was named by its key file.
    bool fileReferenced = false;
};
} // namespace jcop

Personality JcopCard(std::shared_ptr<jcop::State>* state = nullptr);

// The card with the image below tests/data/ (jcop/image.txt when empty)
// and the free key file 3F00 5015 4B01; null (the reason in *error) when
// the image does not load.
std::unique_ptr<Card> MakeJcopCard(const std::string& image, std::string* error,
                                   std::shared_ptr<jcop::State>* state = nullptr);

} // namespace cardsim
