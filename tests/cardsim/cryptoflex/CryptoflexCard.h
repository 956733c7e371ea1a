// The Cryptoflex card ("cryptoflex") as the description of its commands
// gives it: T=0, class C0 for its commands and F0 for CHANGE CHV.
// - ATR 3B 95 18 40 FF 62 01 02 01 04.
// - SELECT C0 A4 00 00 of a 2-byte file id (a child of the current DF, the
//   current DF's parent or the MF) leaves its answer to GET RESPONSE: 00 00,
//   the size (2 bytes, big-endian; the free space of a DF), the file id,
//   the type (01 transparent EF, 38 DF) and six bytes of access conditions
//   and status.
// - READ BINARY and UPDATE BINARY C0 B0/D6 with the byte offset in P1 P2;
//   an update past the end of the file is refused with 6A84 (no room).
// - VERIFY C0 20 00 01 of CHV 1; CHANGE CHV F0 24 00 01 of the old and the
//   new value.
// - The private keys of a DF live in its key file 0012, which cannot be
//   read; COMPUTE RSA C0 88 00 <key number> with that file selected and
//   CHV 1 verified takes the block least significant byte first and gives
//   the raw RSA result the same way round, by GET RESPONSE.
// Card files come from a card image (tests/data/cryptoflex/, made by
// make_cryptoflex_image.py); the image's key references are the key
// numbers.
#pragma once

#include "cardsim/Card.h"
#include "cardsim/Personality.h"

#include <memory>
#include <string>

namespace cardsim
{

namespace cryptoflex
{
constexpr uint16_t kPrivateKeyFile = 0x0012;
}

Personality CryptoflexCard();

// The card with the files, PIN and key of the image below tests/data/
// (cryptoflex/image.txt when none is named); null with the reason in
// *error when it cannot be loaded.
std::unique_ptr<Card> MakeCryptoflexCard(const std::string& image, std::string* error);

} // namespace cardsim
