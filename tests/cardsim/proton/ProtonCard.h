// The Proton / Prisma EP card ("proton") as the description of its
// commands gives it: T=0, class 80 for its own commands, 00 for the
// interindustry ones (SELECT by DF name, VERIFY, GET RESPONSE).
// - ATR 3B 67 00 00 A5 20 40 10 1F 00 00.
// - SELECT 80 A4 00 00 of a 2-byte file id (none: the MF) or 80 A4 08 00 of
//   a path from the MF leaves 12 bytes of file information to GET
//   RESPONSE: 00 00, the file id, the size (2 bytes), the type (01 EF, 38
//   DF) and five bytes of access conditions.  00 A4 04 00 selects the
//   application DF by its name.
// - READ BINARY 80 B0 and UPDATE BINARY 80 D6 with the byte offset; an
//   update past the end of the file is refused with 6A84.
// - VERIFY 00 20 00 <reference> takes an 8-byte block: 0x20 plus the
//   number of digits, then the PIN as BCD digits padded with F nibbles to
//   seven bytes.  A wrong block counts down (63Cx), none left gives 6983.
// - 80 54 00 <key> computes the raw RSA result of the block (its PIN
//   verified), left to GET RESPONSE (61xx).
// Card files come from a card image (tests/data/proton/, made by
// make_snd_image.py).
#pragma once

#include "cardsim/Card.h"
#include "cardsim/Personality.h"

#include <memory>
#include <string>

namespace cardsim
{

namespace proton
{
constexpr const char* kAtr = "3B670000A52040101F0000";
constexpr const char* kApplication = "A0000000185052495341";
} // namespace proton

Personality ProtonCard();

// The card with the image below tests/data/ (proton/image.txt when none is
// named); null with the reason in *error when it cannot be loaded.
std::unique_ptr<Card> MakeProtonCard(const std::string& image, std::string* error);

} // namespace cardsim
