// The Gemplus and Gemalto cards as the family's public behaviour and ISO
// 7816-4 describe them.
// - The Java-card applets ("gemxpresso", "idprime-sis", "idprime-md"): the
//   ISO commands of class 00 over an application DF 5015 named by the
//   applet's AID; SELECT answers a file with control parameters holding its
//   size as 81 02 and its access conditions in the compact form 8C (the
//   access-mode byte, then one condition per mode bit from b7 down: update,
//   then read, last; 00 always, FF never, 1r the PIN of reference r, bit
//   0x40 under secure messaging only, see Channel below); GET
//   DATA 00 CA DF30 answers the applet version object; GET DATA 00 CB 00 FF
//   takes a template with a header list: A0 { 83 01 ref ... DF21 } the
//   PIN's security attributes and tries (DF21: tries left, tries allowed),
//   7B { 80 01 n } the authentication template of security environment n,
//   B6 { 83 01 kk } 7F49 with 80 (the RSA public key as 7F49 { 81, 82 } in
//   long length forms), 02 06 00 (the curve) or 02 86 00 (the point); the
//   card manager answers GET DATA 80 CA 9F7F (the CPLC data).  An applet of
//   a version whose minor has an odd tens digit takes CHANGE REFERENCE DATA
//   and RESET RETRY COUNTER also in class 80 with the first value's length
//   in front; the others refuse class 80 for them.
// - "gpk": a GPK card: ISO file commands whose binary offsets count 4-byte
//   words (READ and UPDATE BINARY), GET INFO 80 C0 02 A4 (chip data, the
//   second byte the variant, 08 or 09) and 80 C0 02 A0 (8 serial bytes), the
//   card manager by its AID, files of 4096 bytes.
#pragma once

#include "cardsim/Card.h"
#include "cardsim/Personality.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace cardsim
{

namespace gemplus
{
// The user PIN of the applets and its unblocking code.
constexpr uint8_t kPin = 0x11;
constexpr uint8_t kPuk = 0x12;
constexpr const char* kPinValue = "1234";
constexpr const char* kPukValue = "87654321";
// The files of the application DF 5015: a free file of 1000 bytes whose
// content ends after 300 (zero-filled), a file read after the PIN, a file
// read under secure messaging only, and EF(Key Containers Info).
constexpr uint16_t kApplication = 0x5015;
constexpr uint16_t kFreeFile = 0x4401;
constexpr uint16_t kPinFile = 0x4402;
constexpr uint16_t kSecureFile = 0x4403;
constexpr uint16_t kContainers = 0x5034;
// The master key and CIN the simulated applets are made with.
constexpr const char* kMasterKeyHex = "4D 41 53 54 45 52 2D 4B 45 59 2D 47 45 4D 50 31";
constexpr const char* kCinHex = "43 49 4E 00 12 34 56 78";

// The card side of the secure-messaging channel (GemplusChannel.cpp):
// the symmetric scheme (static triple-DES keys from the master key and the
// CIN, mutual authentication by EXTERNAL AUTHENTICATE 80 82) and the EC
// scheme (GENERAL AUTHENTICATE with key agreement key kAgreementKey, the
// terminal's certificate checked under the CA key, EXTERNAL AUTHENTICATE
// of the terminal and INTERNAL AUTHENTICATE of the card with its
// authentication key), then ISO 7816-4 wrapping: commands 87/85, 97, 8E,
// answers 87, 99, 8E under the session keys and the counter.
constexpr uint8_t kAgreementKey = 0x0A;
constexpr uint16_t kCinFile = 0x0001;

struct Channel
{
    // The card's secrets.
    Bytes masterKey;
    Bytes cin;
    // The card authentication key (reference 2 of MSE SET 84) and the CA
    // whose certificates the card accepts (reference 1 of MSE SET 83); the
    // CA's private half is there for the tests to issue certificates.
    std::shared_ptr<Key> authKey;
    std::shared_ptr<Key> caKey;
    // Faults of the answers, for the tests: a MAC with one bit changed, an
    // answer without 8E, a 99 object whose length runs past the answer.
    bool tamperAnswerMac = false;
    bool omitAnswerMac = false;
    bool overlongStatusObject = false;
    // The session.
    bool active = false;
    size_t block = 0;
    Bytes encKey;
    Bytes macKey;
    Bytes ssc;
    Bytes cardChallenge;
    Bytes hostChallenge;
    Bytes hostPointX;
    Bytes cardPointX;
    uint8_t agreementKey = 0;
    bool caSelected = false;
    Bytes terminalPoint;
    Bytes terminalId;
    bool terminalSelected = false;
    bool terminalAuthenticated = false;
    bool authKeySelected = false;
    // The counter that follows the answer being protected (card
    // authentication switches to it).
    Bytes nextSsc;
    // Commands that came wrapped and were accepted.
    int securedCommands = 0;
    // The plain data of the last wrapped command accepted.
    Bytes lastPlainData;
};

// A key container of the card: the kind and size of key it takes (EC: the
// curve).  The card answers the public-key request of an empty container
// with the template alone (7F 49 00).
struct Container
{
    bool rsa = true;
    int bits = 2048;
    std::string curve;
};

// The key objects of the card (GemplusKeys.cpp): keys written as 7F48 and
// 7F49 templates by PUT DATA 00 DB 00 FF (B6 03 84|83 01 kk 7F 48|7F 49 L
// { tag value }: 92 p, 93 q, 94 qInv, 95 dP, 96 dQ; 81 modulus, 82 exponent;
// EC 06 the curve, 81 p, 82 a, 83 b, 84 G, 85 order, 86 point, 87 cofactor,
// 90 private value, the domain checked against the named curve), taken in
// once complete; a key written all zero empties its container.  GENERATE
// ASYMMETRIC KEY PAIR 46 02 kk (RSA: data 7F 49 { 82 exponent } and the
// container's size; EC: no data, the curve written before); DELETE KEY
// 00 ED on the applets that have it; GET DATA 00 CB of A6 { 83 01 kk } 7F 49
// 02 tag 00 the curve's domain parameters.  MSE SET of the DST or CT
// (algorithm references: 11 MD5, 12 SHA-1, 32 SHA-224, 42 SHA-256, 52
// SHA-384, 62 SHA-512 PKCS#1, 02 data signed as given, x5 PSS, x4 ECDSA, 1A
// PKCS#1 decipher, xD OAEP, 00 ECDH), PSO HASH 90A0 (90 L hash), PSO COMPUTE
// DIGITAL SIGNATURE, PSO DECIPHER 8086 (81 cryptogram, or 00 04 X Y) and
// the older applets' 80 2A 80 84 (the cryptogram under algorithm 12).  The
// GPK cards: 80 A6 kk alg chooses key and algorithm (77 decipher), 80 EA
// the reversed hash, 80 86 the reversed signature, 80 1C the reversed
// cryptogram, its reversed plaintext by GET RESPONSE.
struct Keys
{
    std::map<uint8_t, Container> containers;
    // Components written so far, per key reference: 0x48tt and 0x49tt.
    std::map<uint8_t, std::map<unsigned, Bytes>> staged;
    // The hash of PSO HASH.
    Bytes hashed;
    bool deleteKeyCommand = false;
    // False: an applet that answers PSO DECIPHER 8086 with 6A81.
    bool isoDecipher = true;
    // The GPK's chosen key and algorithm and its computed result.
    uint8_t gpkKey = 0;
    uint8_t gpkAlgorithm = 0;
    Bytes gpkResult;
};

// The IDPrime MD applet's own parts (IdPrimeMd.cpp): the administrator key
// (24 bytes of triple DES), answered by EXTERNAL AUTHENTICATE 00 82 00 31
// with the last 8-byte challenge enciphered in ECB mode; CREATE FILE 00 E0
// of an FCP (82 01 38 a DF with its name 84, 82 01 01 an EF of size 81)
// in the current DF and DELETE FILE 00 E4 of the current file, both after
// the administrator; key headers by PUT DATA 00 DB 00 FF of B6 03 84 01 kk
// followed by DF25/DF34 (which sets up the key's container) or 8C; DELETE KEY 00 EB like 00 ED; GET DATA of
// the applet's label (7F30), free memory (DF35) and PIN policy (DFA5); the
// MF files EF 0025 (product data: a byte, then entries of a 4-byte tag, a
// length and the value), EF 0201 (16 bytes, the serial the last 8) and on
// the SIS variant EF 0027 (the serial text).
constexpr const char* kAdminKeyHex =
    "41 44 4D 49 4E 2D 4B 45 59 2D 49 44 50 52 49 4D 45 2D 4D 44 2D 30 30 31";

struct IdPrime
{
    Bytes adminKey;
    bool adminAuthenticated = false;
    int adminTries = 5;
    // The challenge the next EXTERNAL AUTHENTICATE answers (used once).
    Bytes challenge;
    // The key headers written, by key reference.
    std::map<uint8_t, Bytes> keyHeaders;
    // The MF files; an empty one is absent.
    Bytes productData;
    Bytes serialFile;
    Bytes sisSerial;
    Bytes pinPolicy;
};

struct State
{
    IdPrime idPrime;
    // The value of the applet version object DF30 ("v4.40" or the longer
    // form).
    std::string version;
    bool extendedPinCommands = false;
    Bytes cplc;
    // GET INFO of a GPK.
    Bytes gpkInfo;
    Bytes gpkSerial;
    // Files whose read and update need secure messaging.
    std::set<uint16_t> secureFiles;
    Channel channel;
    Keys keys;
};

// A card-verifiable certificate 7F21 { 7F4E { 5F29 00, 42 CA reference,
// 7F49 { 06 curve, 86 point }, 5F20 holder }, 5F37 r || s } of the
// terminal key, signed by the CA key (ECDSA with SHA-256 over 7F4E).
Bytes IssueTerminalCertificate(const Key& ca, const Key& terminal, const std::string& holder);
// Gives a Java-card personality the card side of the channel.
void InstallChannel(Personality& personality, const std::shared_ptr<State>& state);
// Gives the IDPrime MD personality its own commands (after the keys and
// the channel, whose commands it extends).
void InstallIdPrime(Personality& personality, const std::shared_ptr<State>& state);
// The MF files of the IDPrime MD personality.
void AddIdPrimeFiles(Card& card, const State& state);
// Gives a personality its key objects and operations (after the channel,
// whose PSO it keeps for what is not a key's); gpk: the class-80 RSA
// commands instead of MSE and PSO.
void InstallKeys(Personality& personality, const std::shared_ptr<State>& state, bool gpk);
// The public key object 7F 49 of a key: RSA { 81 n, 82 e }; EC the curve
// (asked 06) or the point (asked 86); empty for another request.
Bytes PublicKeyTemplate(const Key& key, const Bytes& asked);
// A domain parameter of an EC key's curve (tag 81 p, 82 a, 83 b, 84 G, 85
// order); empty for an RSA key or another tag.
Bytes DomainParameter(const Key& key, unsigned tag);
// The uncompressed public point 04 X Y of an EC key.
Bytes PublicPoint(const Key& key);
// The private value of an EC key, big-endian in the curve's size.
Bytes PrivateValue(const Key& key);

// The content of the free file: 300 bytes of a pattern.
Bytes FreeFileContent();
// EF(Key Containers Info) as tests/data/gemplus/key-containers.der holds it
// (RSA 2048 in containers 1 and 2, RSA 1024 in 3, P-256 in 4, all for path
// 3F00 5015), zero-filled to 512 bytes.
Bytes KeyContainersFile();
} // namespace gemplus

struct GemplusPersonality
{
    Personality personality;
    std::shared_ptr<gemplus::State> state;
};

// version: the text of DF30, e.g. "v4.40" or "4.3.1.0" (the long form).
GemplusPersonality GemXpressoCard(const std::string& version = "v4.31");
GemplusPersonality IdPrimeSisCard(const std::string& version = "v4.40");
GemplusPersonality IdPrimeMdCard(const std::string& version = "v4.40");
// variant: the second byte of GET INFO (08 and 09 the variants with
// 4096-byte files; anything else the older card).
GemplusPersonality GpkCard(uint8_t variant = 0x09);

// A personality by its name ("gemxpresso", "idprime-sis", "idprime-md",
// "gpk"); false for another name.
bool GemplusCardByName(const std::string& name, GemplusPersonality* out);

// The card with its files and PINs; key 01 of the containers holds the RSA
// 2048 key of tests/data/gemplus/rsa-key.pem when withKey is set (container
// 02 stays empty).
std::unique_ptr<Card> MakeGemplusCard(const GemplusPersonality& personality, bool withKey = true);

} // namespace cardsim
