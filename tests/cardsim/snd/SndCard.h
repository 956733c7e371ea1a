// The SND card, an Oberthur CosmopolIC ("snd"), as the description of its
// commands gives it: T=0, class 00, the proprietary commands in class 80.
// - ATR 3B 1E 96 80 69 77 E3 03 01 02 03 04 00 0A 00 90 00.
// - SELECT 00 A4 00 00 (file id) / 08 00 (path from the MF) / 04 00 (DF
//   name) answers the FCI, 6F L 80 02 <size> ... for an EF, by GET
//   RESPONSE.  READ BINARY and UPDATE BINARY with the byte offset.
// - VERIFY 00 20 00 <reference>: no data answers the PIN's state (9000
//   verified, else 63Cx with the tries left); PIN 2 is taken only after
//   PIN 1 was verified (6985 otherwise).
// - 80 24 00 <reference>: the old PIN followed by the new one; 80 22 00
//   <reference>: the PIN's unblocking PIN followed by the new PIN (6985
//   while the PIN is not blocked, 6A80 for a new PIN of a wrong length).
// - 80 DA 01 00 computes the raw RSA result of the block with the key of
//   the selected key file (4B01 key 01, 4B02 key 02; its PIN verified); a
//   256-byte block comes as 80 DA 01 01 with its first 255 bytes and
//   80 DA 01 02 with the last.  The result waits for GET RESPONSE.
// - File 5015 4401 is the card's own key directory of 164 bytes; the two
//   20-byte key identifiers lie at bytes 30-49 and 121-140.
// Card files come from a card image (tests/data/snd/, made by
// make_snd_image.py).
#pragma once

#include "cardsim/Card.h"
#include "cardsim/Personality.h"

#include <memory>
#include <string>

namespace cardsim
{

namespace snd
{
constexpr const char* kAtr = "3B1E96806977E30301020304000A009000";
} // namespace snd

Personality SndCard();

// The card with the image below tests/data/ (snd/image.txt when none is
// named); null with the reason in *error when it cannot be loaded.
std::unique_ptr<Card> MakeSndCard(const std::string& image, std::string* error);

} // namespace cardsim
