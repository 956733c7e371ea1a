// The Taglio applet on the JCOP platform ("taglio"), as the applet's
// description has it: class B0, a named file system, PIN 1 with a
// counter, the security officer's triple-DES key, card properties and 16
// RSA key containers for both key specs.
// - Names: 8 bytes (a file of the root or, SELECT P2 00, a directory) or
//   16 bytes (directory and file, each zero-padded to 8).  SELECT B0 A4 08
//   answers 80 02 <size> 82 01 <type> 83 08 <name> 86 02 <access>.
// - Access words: 437B reads freely and writes after PIN 1, 421B after the
//   SO key; the root files and "mscp\cmapfile" are 437B.
// - CREATE FILE B0 E0 (8-byte name, F1 size access) in the directory of
//   the last SELECT, DELETE FILE B0 E4 of the selected file, READ and
//   UPDATE BINARY B0 B0 / B0 D6 (an empty UPDATE is accepted).
// - VERIFY B0 20 (PIN 1, 3 tries, 63Cx, 6983), CHANGE B0 24 (old length,
//   old, new length, new), GET CHALLENGE B0 84 and EXTERNAL AUTHENTICATE
//   B0 82 of the challenge enciphered in triple-DES ECB.
// - GET PROPERTY B0 56: 00 00 the version, 01 00 the resources (81 02 free
//   memory, 84 02 00 10 the containers), 02 01 / 02 02 with <container>
//   <spec> a key's modulus and exponent.
// - Keys after PIN 1: B0 3A <c> <spec> (bits) then B0 46 <c> <spec>
//   (exponent in 4 bytes) make a key in OpenSSL; B0 42 P1 <spec> the raw
//   m^d, P1 bit 80 set while more of the input follows; B0 3C deletes.
// The SELECT by AID of the platform comes in class 00.
#pragma once

#include "cardsim/Card.h"
#include "cardsim/Personality.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

namespace cardsim
{

namespace taglio
{
constexpr const char* kAtr = "3BFA1800FF8131FE454A434F503431563232311D";
constexpr const char* kAid = "F15645584C4F535953434E4701";
constexpr const char* kUserPinValue = "1234";
// The SO key (24 bytes of triple DES).
constexpr const char* kSoKey = "000102030405060708090A0B0C0D0E0F1011121314151617";
constexpr const char* kCardId = "5441474C494F0000000000000000002A";

struct NamedFile
{
    Bytes content;
    uint16_t access = 0x437B;
    uint8_t type = 0x01;
};

struct State
{
    // By the 16-byte name (the directory part zero for a root file).
    std::map<Bytes, NamedFile> files;
    Bytes directory = Bytes(8);
    Bytes selected;
    bool applet = false;
    bool soAuthenticated = false;
    Bytes challenge;
    // Containers: (index, spec) to the key; the size of B0 3A pending.
    std::map<std::pair<int, int>, std::unique_ptr<Key>> keys;
    std::map<std::pair<int, int>, int> pendingBits;
    Bytes rsaInput;
    // Key deletions the card refuses (a test fault).
    std::set<std::pair<int, int>> refuseDelete;
    // The resources property as the card gives it.
    Bytes resources;
};

// The 16-byte name of "dir\file" or of a root "file".
Bytes FileName(const std::string& name);
} // namespace taglio

Personality TaglioCard(std::shared_ptr<taglio::State> state);

// A fresh card: cardid, cardcf of zeros, the directory mscp and an empty
// container map of 16 records.
std::unique_ptr<Card> MakeTaglioCard(std::shared_ptr<taglio::State>* state = nullptr);

} // namespace cardsim
