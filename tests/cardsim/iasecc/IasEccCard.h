// The IAS ECC personality ("ias-ecc"): cards of the European IAS ECC
// family as their public behaviour and ISO 7816-4/-8 describe them, in the
// Gemalto and the Oberthur make.
// - SELECT (P1 00 by identifier, 01 a child DF, 02 an EF of the current
//   DF, 04 by DF name, 08/09 by path; 3F00 always names the MF) answers the
//   FCP (a path of P1 09 that begins with 3F00 starts at the MF): 80 02 size (EFs), 82 descriptor, 83
//   identifier, 84 DF name, 8A life cycle and the security attributes A1 { 8C compact rule }.  The access
//   mode byte of an EF is 7B (delete, terminate, activate, deactivate, update, read), of a DF 7E (delete,
//   terminate, activate, deactivate, create DF, create EF); the security condition bytes (SCB) are 00 always,
//   FF never, else bit 0x40 secure messaging, 0x20 external authentication, 0x10 user authentication and the
//   low nibble the security environment (SE) that names the PIN: Oberthur SE 2 the user PIN 81, SE 4 the
//   second PIN 82, SE 3 the administrator (83); Gemalto SE 3, 6 and 4.  A file whose update asks for secure
//   messaging takes updates only inside the secure channel (6982 outside it).
// - Device authentication (IasEccChannel.cpp): the static keys of the
//   secret-key SDO BF 8A 03 (two-key triple DES for encryption and the
//   retail MAC), its key information by GET DATA (algorithm 0C SHA-1 or
//   8C SHA-256 for the session keys), MSE SET 22 C1 A4 of 80 01 8C 83 01
//   83, GET CHALLENGE, EXTERNAL AUTHENTICATE of E(RND.IFD SN.IFD RND.ICC
//   SN.ICC K.IFD) and its MAC, answered (by GET RESPONSE) with E(RND.ICC
//   SN.ICC RND.IFD SN.IFD K.ICC) and its MAC; the session keys are the
//   first 16 bytes of H(K.IFD xor K.ICC || 00000001) and (|| 00000002),
//   the counter RND.ICC[5..8] RND.IFD[5..8].  Then commands of class 0C
//   carry ISO 7816-4 data objects (87 01 or 85 cryptogram, 97 Le, 8E MAC
//   over counter, padded header and objects) and are answered 87, 99 status
//   and 8E; a wrong MAC answers 6988 and ends the session.
// - Key SDOs (IasEccKeys.cpp): PUT DATA of the information (A0) and data
//   (7F 49 public, 7F 48 private) parts of BF A0|A2|90|92 kr, an empty SDO
//   deletes it; GENERATE ASYMMETRIC KEY PAIR (47) of 70 { BF 90|92 kr } with
//   the size of the private information and the exponent or curve of the
//   data parts; an import takes the five RSA parts with modulus and
//   exponent, or the EC domain parameters with the private scalar 90; GET
//   DATA 4D { 70 { BF A0|A2 kr ... 7F 49 } } answers the public key (81
//   modulus, 82 exponent; 06 curve, 86 point).  When the application DF
//   takes updates only under secure messaging, so do its key SDOs.
// - The Oberthur 2.0 card resizes the current EF (00 01 00 00, two bytes of
//   new size).
// - READ/UPDATE BINARY, VERIFY, CHANGE REFERENCE DATA and RESET RETRY
//   COUNTER of ISO 7816-4.
// - The administrator key, a two-key triple-DES key (symmetric SDO 01):
//   MSE SET 22 81 A4 with 80 01 9C 83 01 01, GET CHALLENGE of 8 bytes,
//   EXTERNAL AUTHENTICATE of the challenge enciphered (ECB) under the key:
//   the administrator's conditions are met (6300 for a wrong answer).  PUT
//   DATA 00 DB 3F FF of 70 { BF 8A 01 { A2 { 91 16 bytes, 90 16 bytes } } }
//   after that replaces the key by the value of 91.
// - Private keys as SDOs: GET DATA 00 CB 3F FF with an extended header list
//   4D { 70 { BF 90 kr ... } } answers the RSA key's header 70 { BF 90 kr
//   { A0 { (Gemalto 9E 01 usage, Oberthur 8A 01 05), 80 02 size in bytes,
//   A1 { 8C 07 7E sign, internal authenticate, decipher, generate, put
//   data, get data } } } }.  Key references in MSE may carry bit 8 (a key
//   of the current DF).
// - MSE SET of the DST B6, CT B8, AT A4 and the hash template AA; PSO HASH
//   (2A 90 A0) of 90 { hash, 8-byte bit count } 80 00 keeps the hash;
//   COMPUTE DIGITAL SIGNATURE (9E 9A) of a hash (RSA algorithms 12, 32, 42,
//   52, 62: the card wraps it in its DigestInfo and pads with PKCS#1 type
//   1; ECDSA 14, 34, 44, 54, 64: r || s), without data of the kept hash;
//   INTERNAL AUTHENTICATE (algorithm 02: the data padded with type 1) of a
//   key whose rule allows it, else 6982; DECIPHER (80 86) of 81 and the
//   cryptogram (1A PKCS#1 v1.5, 2A OAEP with SHA-1), chained with CLA 10,
//   or for ECDH (0B) of 00 and the uncompressed point: the shared x.
// - CREATE FILE (E0) of an FCP as above under the current DF (6A89 when the
//   identifier exists), DELETE FILE (E4) of the current file.
#pragma once

#include "cardsim/Card.h"
#include "cardsim/Personality.h"

#include <map>
#include <memory>
#include <set>
#include <string>

namespace cardsim
{

namespace iasecc
{
constexpr uint8_t kUserPin = 0x81;
constexpr uint8_t kSecondPin = 0x82;
constexpr uint8_t kAdmin = 0x83;

struct State
{
    bool gemalto = false;
    // SE number -> the PIN reference it names.
    std::map<uint8_t, uint8_t> environments;
    // The administrator key (two-key triple DES) and the second key part of
    // its SDO.
    Bytes adminKey;
    Bytes adminSecondPart;
    bool adminAuthenticated = false;
    Bytes challenge;
    // The hash template's algorithm and the hash PSO HASH kept.
    uint8_t hashAlgorithm = 0;
    Bytes hash;
    // Files whose update asks for secure messaging.
    std::set<uint16_t> secureUpdates;
    // Commands the card answered 6982 for want of secure messaging.
    int refusedSecure = 0;

    // Device authentication: the static encryption and MAC keys, the hash
    // of the session keys (SHA-256 or SHA-1).
    Bytes staticEnc;
    Bytes staticMac;
    bool sha256 = false;
    // The open secure-messaging session and whether the command being run
    // came under it; the commands taken protected.
    bool session = false;
    Bytes sessionEnc;
    Bytes sessionMac;
    Bytes ssc;
    bool underSm = false;
    int protectedCommands = 0;
    // Key SDOs whose key is being made: per key reference, the information
    // parts, the exponent or curve, and the imported components.
    struct KeyObject
    {
        bool ec = false;
        Bytes publicInfo;
        Bytes privateInfo;
        Bytes exponent;
        Bytes curve;
        std::map<uint8_t, Bytes> parts;
    };
    std::map<uint8_t, KeyObject> objects;
    // The card resizes files (00 01).
    bool resizable = false;
};

// The SCB of a PIN reference (kAlways, kNever or a PIN) on this card.
uint8_t ConditionOf(const State& state, uint8_t access);
// The administrator key the card is made with (16 bytes).
Bytes DefaultAdminKey();
// The static device-authentication keys the card is made with (16 bytes
// each), and their [SmartCard Keys] value.
Bytes DefaultChannelEnc();
Bytes DefaultChannelMac();
std::string ChannelKeySetting();
// Two-key triple DES in CBC mode from a zero IV, and the ISO/IEC 9797-1
// MAC algorithm 3 (DES) of the data padded by method 2, both by OpenSSL.
Bytes TripleDesCbc(const Bytes& key, const Bytes& data, bool encrypt);
Bytes RetailMac(const Bytes& key, const Bytes& data);
// The personality's parts of IasEccChannel.cpp and IasEccKeys.cpp.
void AddChannel(Personality& p, const std::shared_ptr<State>& state);
void AddKeyObjects(Personality& p, const std::shared_ptr<State>& state);
// A PUT DATA / GET DATA of a key SDO; false when the data names another
// object.
bool KeyPutData(Card& card, State& state, const Bytes& data, ResponseApdu& answer);
bool KeyGetData(Card& card, State& state, const Bytes& data, ResponseApdu& answer);
// The SCB a PIN of the SDO rule names (kNever for none).
uint8_t AccessOfCondition(const State& state, uint8_t scb);
} // namespace iasecc

// The ATR of IAS ECC table row 0 (Gemalto 1.1), 1 (Oberthur 1.1) or 6
// (Oberthur 2.0).
Personality IasEccCard(int row, std::shared_ptr<iasecc::State>* state = nullptr);

} // namespace cardsim
