// An electronic passport chip as ICAO Doc 9303 describes it: the LDS
// application (DF name A0 00 00 02 47 10 01) holding EF.COM (01 1E), EF.SOD
// (01 1D), DG1 (01 01) and DG2 (01 02), readable only under Basic Access
// Control.
// - GET CHALLENGE (00 84, Le 8) gives RND.IC; EXTERNAL AUTHENTICATE (00 82)
//   takes E.IFD || M.IFD: the MAC (retail MAC, K_mac) is checked, S
//   decrypted (two-key triple DES, CBC, zero IV, K_enc) and its RND.IC
//   compared; the answer is E.IC || M.IC over RND.IC || RND.IFD || K.IC.
//   K_enc and K_mac derive from SHA-1 of the chip's MRZ information.  A
//   failure answers 6300 and leaves no session; a challenge serves once.
// - Afterwards SELECT (P1 02) and READ BINARY go in class 0C: the command's
//   MAC (SSC incremented, KS_mac) over the padded header, DO87 and DO97 is
//   checked (6988 and the session ends when it is wrong, 6987 when the
//   objects are missing); the answer is DO87 (the data encrypted under
//   KS_enc), DO99 (the status word) and DO8E (the MAC, SSC incremented
//   again).  An error word goes plain, the SSC then advanced by the command
//   alone.  The data answered is cut so that the protected answer fits the
//   outer command's Le.  Plain SELECT and READ of the files answer 6982.
// - A READ BINARY past the file's end answers the bytes that are there with
//   9000.
#pragma once

#include "cardsim/Card.h"
#include "cardsim/Personality.h"

#include <memory>
#include <string>

namespace cardsim
{

namespace passport
{
constexpr const char* kAtr = "3B888001E1F35E113381970071";
constexpr const char* kAid = "A0 00 00 02 47 10 01";
// The MRZ information of ICAO Doc 9303's BAC worked example (document
// number, birth and expiry with their check digits).
constexpr const char* kSpecimenMrz = "L898902C<369080619406236";

struct State
{
    std::string mrz = kSpecimenMrz;
    // Fixed RND.IC and K.IC (8 and 16 bytes) in place of random ones, for
    // the worked example; empty: random.
    Bytes fixedRndIc;
    Bytes fixedKIc;
    // The chip's side of the session.
    Bytes challenge;
    Bytes ksEnc;
    Bytes ksMac;
    Bytes ssc;
    // When set, the answer's MAC is spoiled (a chip out of step).
    bool spoilAnswerMac = false;
    // When nonzero, the READ BINARY commands after this many fail with 6F00.
    int failReadAfter = 0;
    int reads = 0;
};

// The session keys of a key seed (counter 1 encryption, 2 MAC); the retail
// MAC with an optional counter (incremented); two-key triple-DES CBC.
Bytes DeriveKey(const Bytes& seed, uint8_t counter);
Bytes RetailMac(const Bytes& key, const Bytes& data, Bytes* ssc = nullptr);
Bytes Crypt3Des(const Bytes& key, const Bytes& data, bool encrypt);
} // namespace passport

struct PassportPersonality
{
    Personality personality;
    std::shared_ptr<passport::State> state;
};

PassportPersonality PassportCard();

// The chip with the LDS application and its files from a card image below
// tests/data/ (null with the reason in *error when it does not load).
std::unique_ptr<Card> MakePassportCard(const PassportPersonality& personality, const std::string& image,
                                       std::string* error = nullptr);

// The LDS application DF of a card made above.
File* PassportApplication(Card& card);

} // namespace cardsim
