// What makes a simulated card one kind of card: its ATR and protocol, the
// class byte it accepts, the handler of each instruction, the status words
// it answers for each condition and the meaning of its algorithm
// references.  A personality is written from the card's own documentation
// (ISO 7816-4/-8/-9 for the generic card), never from what a driver sends.
#pragma once

#include "cardsim/Apdu.h"
#include "cardsim/Key.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace cardsim
{

class Card;

using Handler = std::function<ResponseApdu(Card&, const CommandApdu&)>;

// The status word of each condition, ISO 7816-4 (5.6) values by default.
struct StatusWords
{
    uint16_t ok = 0x9000;
    uint16_t endOfFile = 0x6282; // fewer bytes than Ne: end of the file or record
    uint16_t counter = 0x63C0;   // wrong PIN; the low nibble the tries left
    uint16_t wrongLength = 0x6700;
    uint16_t logicalChannel = 0x6881;   // logical channel not supported
    uint16_t secureMessaging = 0x6882;  // secure messaging not supported
    uint16_t lastOfChain = 0x6883;      // last command of the chain expected
    uint16_t chaining = 0x6884;         // command chaining not supported
    uint16_t incompatibleFile = 0x6981; // command incompatible with the file structure
    uint16_t securityStatus = 0x6982;   // security status not satisfied
    uint16_t blocked = 0x6983;          // authentication method blocked
    uint16_t conditions = 0x6985;       // conditions of use not satisfied
    uint16_t noCurrentEf = 0x6986;      // command not allowed (no current EF)
    uint16_t wrongData = 0x6A80;        // incorrect parameters in the data field
    uint16_t functionNotSupported = 0x6A81;
    uint16_t fileNotFound = 0x6A82;
    uint16_t recordNotFound = 0x6A83;
    uint16_t notEnoughMemory = 0x6A84; // not enough memory space in the file
    uint16_t wrongP1P2 = 0x6A86;
    uint16_t lcInconsistent = 0x6A87;    // Nc inconsistent with P1-P2
    uint16_t referenceNotFound = 0x6A88; // referenced data or reference data not found
    uint16_t wrongOffset = 0x6B00;       // wrong parameters P1-P2: offset outside the EF
    uint16_t insNotSupported = 0x6D00;
    uint16_t claNotSupported = 0x6E00;
};

// An algorithm reference (tag 80 of MSE SET): the mechanism and the hash of
// PSS and OAEP.
struct Algorithm
{
    Mechanism mechanism;
    std::string digest;
};

struct Personality
{
    std::string name;
    Bytes atr;
    // 0 for T=0, 1 for T=1.  Under T=0 a case 4 command answers 61xx and
    // leaves its data to GET RESPONSE, and an Le that does not match the
    // data available answers 6Cxx, as ISO 7816-3 has it.
    int protocol = 1;
    // The class byte of the card's commands (bits 8 to 6; the lower bits are
    // the chaining, secure-messaging and channel bits of ISO 7816-4).
    uint8_t cla = 0x00;
    // The card also takes class 00 for the handlers below (a card whose own
    // commands have a class of their own but that answers the
    // interindustry ones in class 00).
    bool isoClassToo = false;
    // A second class a card accepts (bits 8 to 6, 0x80 for the proprietary
    // class of vendor commands); 0 for none.
    uint8_t otherCla = 0x00;
    // The handlers of the commands of that second class, where the card
    // gives an instruction of it a meaning of its own (a vendor command
    // whose INS an interindustry command also has, as C0 or CA); tried
    // before GET RESPONSE and the handlers above.
    std::map<uint8_t, Handler> otherClassHandlers;
    // The two low class bits name a logical channel (ISO 7816-4); a card
    // whose own class codes them otherwise (as 81) clears it.
    bool channelBits = true;
    // Bit 5 of the class marks command chaining (ISO 7816-4); a card whose
    // own classes code it otherwise (as F0) clears it.
    bool chainingBit = true;
    // Bits 4-3 of the class mark secure messaging (ISO 7816-4); a card
    // whose own classes code them otherwise (as BC and BA) clears it.
    bool secureMessagingBits = true;
    bool chaining = true;
    // Under T=1, a command without Le is answered as one with Le 00 (up to
    // 256 bytes, the rest by GET RESPONSE) instead of 61xx alone, as the
    // PIV tokens answer.
    bool dataWithoutLe = false;
    bool extendedLength = false;
    std::map<uint8_t, Handler> handlers;
    // The commands of class FF, which a contactless reader answers for a
    // memory card (GET DATA of the UID, LOAD KEYS, GENERAL AUTHENTICATE,
    // READ and UPDATE BINARY of a block): taken by INS before the class
    // rules above.  Empty for a card that has its own processor.
    std::map<uint8_t, Handler> readerHandlers;
    StatusWords sw;
    // Secure messaging of the card's own kind, for a command whose class has
    // the secure-messaging bits set: checks and unwraps the command's data
    // in place and answers 0, or the status word that refuses it.  Without
    // one such a command is refused (secure messaging not supported).
    std::function<uint16_t(Card&, CommandApdu&)> secureMessaging;
    // The answer to a command that came under secure messaging, protected
    // in the card's own way; without one it goes as the handler gave it.
    std::function<ResponseApdu(Card&, const CommandApdu&, ResponseApdu)> secureAnswer;
    // Algorithm references of MSE SET.  Without one a card computes
    // PKCS#1 v1.5 with an RSA key, ECDSA or ECDH with an EC key.
    std::map<uint8_t, Algorithm> algorithms;
};

// The ISO 7816-4 interindustry card: SELECT, READ/UPDATE BINARY, READ/UPDATE
// RECORD, VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER, MSE SET, PSO
// COMPUTE DIGITAL SIGNATURE and DECIPHER, INTERNAL AUTHENTICATE and GET
// CHALLENGE; GET RESPONSE is the card's own.  protocol 0 or 1 selects the
// ATR and the transport rules.
Personality GenericIsoCard(int protocol = 1);

// The algorithm references of the generic card (its own numbering; ISO
// leaves them to the card).
namespace generic
{
constexpr uint8_t kAlgRsaRaw = 0x01;
constexpr uint8_t kAlgRsaPkcs1 = 0x02;
constexpr uint8_t kAlgPssSha1 = 0x41;
constexpr uint8_t kAlgPssSha256 = 0x42;
constexpr uint8_t kAlgPssSha384 = 0x43;
constexpr uint8_t kAlgPssSha512 = 0x44;
constexpr uint8_t kAlgOaepSha1 = 0x51;
constexpr uint8_t kAlgOaepSha256 = 0x52;
constexpr uint8_t kAlgOaepSha384 = 0x53;
constexpr uint8_t kAlgOaepSha512 = 0x54;
constexpr uint8_t kAlgEcdsa = 0x61;
constexpr uint8_t kAlgEcdh = 0x62;
} // namespace generic

} // namespace cardsim
