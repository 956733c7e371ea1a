// The CardOS personality: CardOS 4.3 and CardOS 5.0 cards as their command
// set describes them.  Over the ISO handlers it adds what CardOS does its
// own way: the ATRs, SELECT by path from the MF (an empty path selects the
// MF) with control information in which an EF gives its size as 80 02 and a
// DF the bytes its files take as 81 02, GET DATA 01 80 (information text),
// 01 81 (chip production data), 01 83 (life cycle), 01 87 (path of the
// current DF below the MF), 01 8A (free memory), 01 82 (operating-system
// version) and 01 8D (maximum data field length), DELETE FILE of a
// child of the current DF, VERIFY comparing its data byte for byte with the
// PIN object's value (another length is a wrong PIN, counted), and the
// security operations of each version:
// - CardOS 4.3: MSE SET takes key references (83 or 84) and no algorithm
//   reference; COMPUTE DIGITAL SIGNATURE exponentiates an input of the
//   modulus size as it stands and pads a shorter one (a DigestInfo) with
//   PKCS#1 type 1; DECIPHER returns the raw block.
// - CardOS 5.0: algorithm references 10 (PKCS#1 v1.5 signature of a
//   DigestInfo), 14, 34, 44, 54, 64 (ECDSA of a SHA-1, -224, -256, -384,
//   -512 hash) and 0B (ECDH); DECIPHER of an RSA key removes PKCS#1 type 2;
//   extended length fields.
// Keys whose usage excludes signing answer 6985 to COMPUTE DIGITAL
// SIGNATURE, as a key created for deciphering only does.
//
// Personalisation, as the family's card operations describe it:
// - a start key: a factory card answers GET DATA 01 83 with life cycle 34
//   and takes CHANGE REFERENCE DATA 84 24 00 00 with its 32 bytes of
//   factory transition data (plain: the card has no key yet), which puts
//   the default start key in force; from then on 84 24 00 00 under secure
//   messaging sets the start key to its 16 data bytes;
// - secure messaging of class 84 keyed by the start key: the data field is
//   data, an 8-byte MAC, 80 and zeros to whole blocks, encrypted.  4.3:
//   both keys are the start key, the MAC is the last block of the triple-DES
//   CBC of INS P1 P2, the length of data and MAC, the data (zeros to whole
//   blocks), the encryption triple-DES CBC with a zero IV.  5.0: the MAC
//   key is the start key, the encryption key the AES encryption of (D XOR
//   E(0)) under it (D the family's constant), the MAC the first 8 bytes of
//   the AES-CMAC, the encryption AES-CBC with E_enc(0) as IV.  A wrong MAC
//   or padding answers 6988;
// - FORMAT 84 40 00 01 (secured) makes the MF from its control parameters;
//   ERASE 84 06 00 00 (secured) removes the MF with every file, PIN and key;
//   without an MF SELECT answers 6A82;
// - CREATE FILE 00 E0 with the parameters 62 (80 or 81 size, 82 01 01 EF or
//   38 DF, 83 id, 84 DF name, 86 access bytes: read, then update), the new
//   file current; an id that exists answers 6981, an EF larger than the
//   free memory (GET DATA 01 8A) 6A84; PUT DATA 01 6F (86 0A) sets
//   the access bytes of the current EF, 01 6E a security object (83 02 00
//   ref ... 8F 08 value; the third access byte 40 makes the PUK object its
//   unblocking PIN) or a key-generation object (83 02 2x number ... 8F n),
//   01 6D a security reference, 02 C0 the ATR bytes;
// - GENERATE KEY PAIR 00 46 00 00 (20 number, public-key file id, 05 10 00
//   02, exponent) after the five key-generation objects of the number: an
//   RSA key of 16 x n bits and its public key in the file as 7F49 {81 n}
//   {82 e}.
// Access references and security objects below a DF are the DF's own: the
// card keeps them with the reference's bit 8 set, as VERIFY addresses
// them.  In the initialisation life cycle CREATE FILE and PUT DATA check no
// access conditions of the directory.
#pragma once

#include "cardsim/Personality.h"

#include <map>
#include <memory>
#include <vector>

namespace cardsim
{

namespace cardos
{
// The free memory of a fresh card (GET DATA 01 8A).
constexpr uint16_t kFreeMemory = 0x7A12;

// The card's personalisation state, shared by its handlers.
struct State
{
    int version = 4;
    uint8_t lifeCycle = 0x10;
    bool mfPresent = true;
    // The factory key is in force (no start key yet).
    bool factoryKey = false;
    Bytes startKey;
    // The ATR bytes of the last PUT DATA 02 C0.
    Bytes atrData;
    // Filler sizes of the key-generation objects, by key number.
    std::map<uint8_t, std::vector<size_t>> generationObjects;
    // Free memory for new files: CREATE FILE of a larger EF answers 6A84,
    // DELETE FILE gives an EF's bytes back.
    size_t freeMemory = kFreeMemory;
    // Commands the card took under secure messaging, and refused.
    int securedCommands = 0;
    int refusedSecured = 0;
};
} // namespace cardos

// version 4 (CardOS 4.3) or 5 (CardOS 5.0): an operational card (life cycle
// 10) whose start key is the default one.  With state, the card's
// personalisation state is handed out.
Personality CardOsCard(int version, std::shared_ptr<cardos::State>* state = nullptr);
// The same card as it leaves the factory: life cycle 34, the factory key,
// no MF.
Personality CardOsFactoryCard(int version, std::shared_ptr<cardos::State>* state = nullptr);

namespace cardos
{
// The chip production data: serial bytes at offset 10 to 15.
Bytes ChipData();
// The information text of GET DATA 01 80.
const char* InfoText(int version);
// The operating-system version of GET DATA 01 82.
Bytes OsVersion(int version);
// The current maximum data field length of GET DATA 01 8D.
uint16_t MaxDataField(int version);
constexpr uint8_t kLifeCycle = 0x10;
constexpr uint8_t kAlgRsaPkcs1 = 0x10;
constexpr uint8_t kAlgEcdh = 0x0B;
// The family's secrets as this simulated card holds them: placeholders
// that the driver's defaults share (real cards have their own).
Bytes FactoryData(int version);
Bytes DefaultStartKey(int version);
Bytes DerivationConstant();
// The secure-messaging keys of a start key: MAC key and encryption key.
void SessionKeys(int version, const Bytes& startKey, Bytes& macKey, Bytes& encryptionKey);
// The wrapped data field of a command (for tests that play the driver's
// part).
Bytes Wrap(int version, const Bytes& startKey, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data);
} // namespace cardos

} // namespace cardsim
