// The ActivIdentity card ("activid") as the description of its applets'
// commands and GlobalPlatform have it.  ATR 3B D9 96 FF 81 31 FE 45
// "CRESCENDO" FF (T=1).  Every command but SELECT and GET RESPONSE is of
// class 80.
// - SELECT 00 A4 04 00 of an applet's AID: the card manager
//   (A0 00 00 00 03 00 00), the PKI applets A0 00 00 00 79 01 xx (one RSA
//   key each), the data applet A0 00 00 00 79 03 00, the generic container
//   applets A0 00 00 00 79 02 xx.  SELECT 00 A4 02 00 of a file id: 6A82
//   (the card has no files).
// - GET DATA 80 CA 9F 7F (card manager): the CPLC data, 9F 7F 2A and 42
//   bytes; an Le below that answers 6C2D.
// - READ APPLET DATA 80 56 00 00: the applet's properties; a container's
//   are 32 bytes with its tag and value buffer sizes (little-endian) at
//   28 and 30.  An Le below the length answers 6Cxx.
// - READ BUFFER 80 52 <offset> with the data <buffer 1 or 2> <length> and
//   WRITE BUFFER 80 58 <offset> with <buffer> <bytes> of the selected
//   container; writes need PIN 1 verified (6982), and a write past the
//   buffer answers 6A84.
// - VERIFY 80 20 00 00 of PIN 1 (no data: 9000 when verified, else 63Cx,
//   6981 while the factory's initial PIN still must be changed); CHANGE
//   80 24 01 00 of the PIN followed by the new one.
// - GET CHALLENGE 80 84 00 00 (8 bytes).  UNBLOCK 80 42 00 00 of the
//   challenge enciphered (triple DES, ECB) under the 16-byte SO key,
//   followed by the new PIN: the counter is reset and the PIN set; an
//   empty new PIN resets the counter and keeps the PIN (which no peer can
//   confirm of a real card).  A correct cryptogram also proves the SO for
//   PUT KEY 80 D8 00 00 00 81 10 <new SO key> 00; so does the factory's
//   initial PIN verified.  FORCE-CHANGE 80 26 00 00 00 sets the flag that
//   asks for a new PIN.
// - A PKI applet's key: GENERATE 80 46 00 00 with the public exponent
//   answers the modulus; PUT KEY 80 D8 01/00 00 of 00 A3 <length>
//   <component> 00, five times (p, q, dP, dQ, qInv; P1 00 on the last;
//   five empty components clear the key).  Raw RSA 80 42 00 00 with the
//   input, or 80 42 80 00 with its first half and 80 42 00 00 with the
//   second; the card tells this from UNBLOCK by P1 80 or an input of 64
//   bytes or more.  Key commands need PIN 1 verified.
#pragma once

#include "cardsim/Card.h"
#include "cardsim/Personality.h"

#include <map>
#include <memory>

namespace cardsim
{

namespace activid
{
constexpr const char* kAtr = "3BD996FF8131FE454352455343454E444FFF";
constexpr const char* kUserPin = "1234";
constexpr const char* kInitialPin = "58203917";
const Bytes kCardManager = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00};
const Bytes kPkiApplet = {0xA0, 0x00, 0x00, 0x00, 0x79, 0x01, 0x00};
const Bytes kDataApplet = {0xA0, 0x00, 0x00, 0x00, 0x79, 0x03, 0x00};
const Bytes kContainer = {0xA0, 0x00, 0x00, 0x00, 0x79, 0x02, 0x00};
constexpr size_t kTagBufferSize = 512;
constexpr size_t kValueBufferSize = 2048;

// The SO key the card is made with (16 bytes).
Bytes DefaultSoKey();
// The CPLC data the card answers (9F 7F 2A and 42 bytes).
Bytes Cplc();

struct Applet
{
    enum class Kind
    {
        Manager,
        Pki,
        Data,
        Container,
    } kind = Kind::Data;
    Bytes properties;
    Bytes tags;
    Bytes values;
    std::unique_ptr<Key> key;
    int keyBits = 2048;
    Bytes firstHalf;
    // The CRT components PUT KEY took so far.
    std::vector<Bytes> components;
};

struct State
{
    std::map<Bytes, Applet> applets;
    Bytes selected;
    Bytes pin;
    int tries = 3;
    int maxTries = 3;
    bool verified = false;
    bool mustChange = false;
    Bytes soKey;
    bool soProven = false;
    Bytes challenge;
    // Writes answer this word instead (0: written), for the tests of the
    // driver's answers.
    uint16_t refuseWrites = 0;
};
} // namespace activid

// factory: the PIN is still the initial PIN and must be changed.
Personality ActivIdCard(std::shared_ptr<activid::State>* state = nullptr, bool factory = false);
std::unique_ptr<Card> MakeActivIdCard(std::shared_ptr<activid::State>* state = nullptr, bool factory = false);

} // namespace cardsim
