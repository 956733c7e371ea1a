// The .NET smart card as its public method interface describes it: no ISO
// file or key commands, but one card service "MSCM" whose methods are called
// with commands 80 C2 00 00.  The card parses the call frame (method call
// D8, the service's object reference 00 05 6F 00 C0 4B 4E 7F BD, the method
// identifier, the service name and the arguments), takes a long frame in
// pieces (D8 FF FF, then the argument count and the bytes carried for the
// first piece, the offset and length for a later one), reassembled by
// offset, and answers the call through GET RESPONSE (the card speaks T=0,
// as its ATRs say): nothing for a method without result, a typed value (00,
// the namespace code, the type code, the value) or an exception (00, the
// namespace code, the exception identifier).
//
// The methods work on a minidriver-style file store (the directory "mscp"
// with "mscp\cmapfile", the files "cardid" and "cardcf"), card roles with
// tries (role 1 the user PIN, role 2 the administrator key, answered with
// a triple-DES challenge-response; the further PIN roles changed with the
// secured change of Authenticate mode 1 and ChangeAuthenticator mode 2), up to 15 CAPI key containers whose
// keys are cardsim Keys, the card's free space and key sizes.  The further
// roles 4, 8 and 16 are PINs too; ISO VERIFY and CHANGE REFERENCE DATA of
// class 00 (P2 1 to 5 for the roles 1, 2, 4, 8, 16, PINs padded with FF to
// 8 bytes) are the commands a PIN-pad reader completes.  A container's
// property 1 is its role, property 0x80 tells per key (the signature key's
// byte first) whether it was made on the card (1) or imported (0); the
// user or a further PIN role, once verified, makes, deletes and assigns
// containers.
// Certificate files may be stored compressed (01 00, the length in little
// endian, a zlib stream).
#pragma once

#include "cardsim/Card.h"
#include "cardsim/Key.h"
#include "cardsim/Personality.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace cardsim
{

namespace dotnet
{
constexpr uint8_t kUserRole = 1;
constexpr uint8_t kAdminRole = 2;
constexpr const char* kUserPin = "1234";
constexpr int kUserTries = 5;
// A further PIN role.
constexpr uint8_t kPinRole = 4;
constexpr const char* kPinRoleValue = "5678";
// Two more PIN roles.
constexpr uint8_t kPinRole8 = 8;
constexpr const char* kPinRole8Value = "8888";
constexpr uint8_t kPinRole16 = 16;
constexpr const char* kPinRole16Value = "161616";

// Namespace codes and the card's exception identifiers the personality
// throws.
constexpr uint32_t kSystem = 0xD25D1C;
constexpr uint32_t kSystemIo = 0xD5E6DB;
constexpr uint16_t kUnauthorizedAccess = 0x4697;
constexpr uint16_t kFileNotFound = 0x07EB;
constexpr uint16_t kDirectoryNotFound = 0x975A;
constexpr uint16_t kIo = 0x3BBE;
constexpr uint16_t kArgument = 0xAB8C;
constexpr uint16_t kArgumentOutOfRange = 0x6B11;
constexpr uint16_t kNotSupported = 0xAA74;
constexpr uint16_t kMissingMethod = 0x905B;
constexpr uint16_t kCryptographic = 0x8FEB;

// The administrator key of a new card (24 bytes, triple DES).
Bytes AdminKey();
// The response to a challenge: the challenge encrypted under the key with
// triple DES in ECB mode.
Bytes AdminResponse(const Bytes& key, const Bytes& challenge);

// The secured PIN change of a role: the key is SHA-1 of the PIN followed
// by four zero bytes (triple DES, ECB); the card's random value travels
// encrypted under it, and the session value is SHA-1 of the random value
// followed by the PIN.
Bytes SessionCipher(const Bytes& pin, const Bytes& data, bool encrypt);
Bytes SessionValue(const Bytes& random, const Bytes& pin);

struct Role
{
    Bytes value;
    int tries = 3;
    int maxTries = 3;
    bool verified = false;
};

struct CardFile
{
    Bytes content;
    // Rights of the administrator, the user and everyone (bit 4 read, bit
    // 2 write, bit 1 execute).
    uint8_t access[3] = {0x06, 0x06, 0x04};
};

struct Container
{
    // Key spec 1 (exchange) and 2 (signature).
    std::map<uint8_t, std::shared_ptr<Key>> keys;
    // Per key spec: made on the card (true) or imported.
    std::map<uint8_t, bool> madeOnCard;
    uint8_t role = kUserRole;
};

struct State
{
    std::string version = "7.2.0.4";
    std::map<std::string, CardFile> files;
    std::map<std::string, CardFile> directories;
    std::map<uint8_t, Role> roles;
    std::map<uint8_t, Container> containers;
    // The last challenge (GetChallenge or GetRoleChallenge); used once.
    Bytes challenge;
    // The random value of a secured PIN change begun by Authenticate mode 1
    // and its role; used once.
    Bytes sessionRandom;
    uint8_t sessionRole = 0;
    uint32_t freeBytes = 60000;
    // The most key containers the card holds (the free-space answer).
    uint32_t maxContainers = 15;
    uint32_t keySizes[4] = {1024, 2048, 1024, 2048};
    std::map<uint8_t, Bytes> cardProperties;
    int garbageCollections = 0;
    // Key generation on the card is refused (NotSupported), as on a card
    // without a key generator.
    bool refuseGeneration = false;
    // The pieces of a long frame so far.
    bool assembling = false;
    Bytes frameHeader;
    Bytes pieces;
    std::map<uint32_t, uint32_t> received; // offset -> length
};

// A file's content as the card stores a compressed certificate: 01 00, the
// length (2 bytes, little endian) and the zlib stream.
Bytes CompressedFile(const Bytes& content);

// Answer encodings of the card.
Bytes Exception(uint32_t ns, uint16_t id);
Bytes ByteArrayAnswer(const Bytes& bytes);
Bytes IntegerAnswer(int32_t value);
Bytes IntegerArrayAnswer(const std::vector<uint32_t>& values);
Bytes TextAnswer(const std::string& text);
Bytes TextArrayAnswer(const std::vector<std::string>& texts);
} // namespace dotnet

struct DotNetPersonality
{
    Personality personality;
    std::shared_ptr<dotnet::State> state;
};

// atrRow 0: the first ATR of the family, 1 the second (whose serial number
// is a card property).
DotNetPersonality DotNetCard(int atrRow = 0);
// "dotnet" (the first ATR) or "dotnet-2" (the second); false for another
// name.
bool DotNetCardByName(const std::string& name, DotNetPersonality* out);
std::unique_ptr<Card> MakeDotNetCard(const DotNetPersonality& personality);
// Loads a card image into the state of a made card (after MakeDotNetCard):
// lines "version TEXT", "free CONTAINERS BYTES", "dir NAME", "file PATH
// HEX [ACCESS]" (ACCESS three hex bytes: the administrator's, the user's
// and everyone's rights; 06 06 04 by default), "delete PATH"; '#' begins a
// comment line.  False with *error for a line it cannot read.
bool LoadDotNetImage(dotnet::State& state, const std::string& file, std::string* error);

} // namespace cardsim
