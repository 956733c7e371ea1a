// The Bull TBC80 card ("bull") as the description of its commands gives it:
// T=0, class BC for the file and PIN commands, BA for the RSA commands.
// - ATR 3B 68 00 00 43 20 00 CF 0C 7A 01 01.
// - SELECT BC A4 00 00 of a 2-byte file id leaves 12 bytes of file
//   information to GET RESPONSE: 00 00, the size in 4-byte words after the
//   file's 8-byte header (2 bytes), the file id, the type (01 EF, 38 DF)
//   and five bytes of access conditions and status.
// - READ BINARY BC B0 with P1 P2 the offset in words; UPDATE BINARY BC D6
//   with the offset in bytes, refused with 6A84 past the end of the file.
// - VERIFY BC 20 00 00 and CHANGE BC 24 00 00 (old and new value) of the
//   card's first PIN (reference 01 of the image).
// - BA A8 1C <key> selects the private key (01 of the first PIN, 11 of the
//   second) and answers 4 bytes of key information (the modulus length in
//   bytes, 2 bytes, and the key number, 2 bytes); BA AC 00 00 computes the
//   raw RSA result of the block (big-endian) with it once its PIN is
//   verified, left to GET RESPONSE BA C0.
// Card files come from a card image (tests/data/bull/, made by
// make_cryptoflex_image.py): each file's length is 8 bytes plus whole
// words.
#pragma once

#include "cardsim/Card.h"
#include "cardsim/Personality.h"

#include <memory>
#include <string>

namespace cardsim
{

Personality BullCard();

// The card with the files, PIN and key of the image below tests/data/
// (bull/image.txt when none is named); null with the reason in *error when
// it cannot be loaded.
std::unique_ptr<Card> MakeBullCard(const std::string& image, std::string* error);

} // namespace cardsim
