// The Buypass "BeID" card as its description has it: an application of at
// most four pockets, each a key pair, a certificate and a directory record
// guarded by one of the card's PIN roles.
// - T=1 with command chaining; the card's own and security commands in class A0, SELECT of the
//   MF, of an application or of EF(DIR) (P1 08), READ RECORD, GET RESPONSE
//   and the commands of the second application in class 00, the serial
//   number (80 00 00 00, 24 bytes: 16 bytes of chip data, then the serial)
//   and the BID PIN's new value (80 D0 9A 00) in class 80.
// - SELECT A0 A4 02 xx takes a path of file ids below the current DF; the
//   answer (P2 04, or P2 00) is 62 L 82 01 <descriptor> 80 02 <size>
//   83 02 <fid>: the size stands in bytes 7 and 8.  A record file has size
//   0, a key file the room of its private key (5 halves of the modulus and
//   2 bytes); READ BINARY of a key file gives its modulus.  READ BINARY
//   past the data answers 6A86; a short read is given with 9000.
// - The application's files: 14 00 the pocket table (count, 14-byte
//   entries of state, 2 bytes, access role, 10 bytes; the default pocket
//   in the last byte), 14 01 the directory records of all pockets (29 bytes
//   each), kept in step with the records 14 1i written one by one, 12 0i
//   the key files, 13 0i the certificates, 20 10 the pocket command (05 i
//   00 r: key generation finished, the pocket's key is available; 00 i 00
//   r: certificate import finished, the pocket is active), 20 30 the
//   default pocket (copied into the table), 30 13 the card user file and
//   30 20 the card status.  A write that goes past a file's end makes the
//   file longer.  An empty UPDATE BINARY of a key file empties the pocket,
//   of a certificate file removes the certificate; of any other file it is
//   refused with 6985.  Writes need the pocket's role PIN (pocket files) or
//   any user PIN verified.
// - GENERATE A0 46 <size code> <pocket> makes an RSA key of the size code
//   (the modulus length in bytes modulo 256) under the pocket's role PIN;
//   PERFORM SECURITY OPERATION A0 2A 9E 9A (signature) and 80 84
//   (decryption) compute raw RSA with the key of the selected key file.
// - PINs: UPINO 80, UPINC 81, BID PIN 82, PUK 83, SOPIN 84, each compared
//   as 8 bytes padded with FF; CHANGE REFERENCE DATA and RESET RETRY
//   COUNTER (A0 24, A0 2C, P1 00) take the two 8-byte values.  In the second
//   application (A0 00 00 00 88 10 20 01) VERIFY 00 20 00 80 checks the BID
//   PIN and 00 20 00 90 the PUK; 80 D0 9A 00 then sets the BID PIN.
// - A0 4A 00 00 encrypts its data with the card's 3DES key (CBC, a zero
//   IV, PKCS#5 padding), the answer left for GET RESPONSE.
// - GET CHALLENGE A0 30 gives 8 random bytes.  A0 34 00 00 with the answer
//   to the last challenge (its 3DES-ECB encryption under the card's
//   unblocking key) and a new PIN sets UPINO and unblocks it; a challenge
//   serves one answer.
// - Requests: A0 50 <pocket> <code> with the 8 request bytes as data (none
//   for a code of F0 and above) sets the pocket's request and its bit in
//   byte 0 of the card status file (code FF clears both); A0 52 <pocket> 00
//   answers the pocket's 9 request bytes (by GET RESPONSE without Le), or
//   6A88 when the pocket has none.  30 10 is the public data record,
//   written as any file of the application.
#pragma once

#include "cardsim/Card.h"
#include "cardsim/Personality.h"

#include <cstdint>
#include <memory>
#include <string>

namespace cardsim
{

namespace buypass
{
constexpr uint8_t kUpino = 0x80;
constexpr uint8_t kUpinc = 0x81;
constexpr uint8_t kBidPin = 0x82;
constexpr uint8_t kPuk = 0x83;
constexpr uint8_t kSoPin = 0x84;
constexpr const char* kPinValue = "1234";
constexpr const char* kPukValue = "12345678";
constexpr const char* kAtr = "3B8880010047FC2277839500F1";
// The application (the first 8 bytes name it) and the card's second one.
constexpr const char* kAid = "A0 00 00 00 88 10 22 01 05 00 01";
constexpr const char* kBidAid = "A0 00 00 00 88 10 20 01";
constexpr uint16_t kApplicationFid = 0xB000;
constexpr uint16_t kBidFid = 0xB100;
constexpr uint16_t kPocketTable = 0x1400;
constexpr uint16_t kPocketDirectory = 0x1401;
constexpr uint16_t kPocketCommand = 0x2010;
constexpr uint16_t kDefaultPocket = 0x2030;
constexpr uint16_t kUserFile = 0x3013;
constexpr uint16_t kCardStatus = 0x3020;
constexpr uint16_t kPublicData = 0x3010;
constexpr size_t kEntryLength = 14;
constexpr size_t kRecordLength = 29;

struct State
{
    // The 24 bytes of the serial number command.
    Bytes serial;
    // The last challenge given; empty once answered.
    Bytes challenge;
    // The 3DES key (24 bytes) of the challenge's answer.
    Bytes unblockKey;
    // The card's 3DES key (24 bytes) of A0 4A.
    Bytes encryptionKey;
    // The request of each pocket (9 bytes; empty: none).
    Bytes requests[4];
};

// The answer to a challenge under the key (3DES-ECB), and the card's
// encryption (3DES-CBC, zero IV, padded); empty when OpenSSL refuses.
Bytes ChallengeAnswer(const Bytes& key, const Bytes& challenge);
Bytes Encrypt3Des(const Bytes& key, const Bytes& data);
} // namespace buypass

struct BuypassPersonality
{
    Personality personality;
    std::shared_ptr<buypass::State> state;
};

BuypassPersonality BuypassCard();

// The card with EF(DIR), the second application and the PINs; the files of
// the application, its certificates and keys come from a card image below
// tests/data/ (null with the reason in *error when it does not load).
std::unique_ptr<Card> MakeBuypassCard(const BuypassPersonality& personality, const std::string& image,
                                      std::string* error = nullptr);

// The application DF of a card made above (null when it has none).
File* BuypassApplication(Card& card);

} // namespace cardsim
