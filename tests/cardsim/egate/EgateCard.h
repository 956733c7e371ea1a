// The eGate card ("egate") as the description of its commands gives it: T=0,
// class C0 for SELECT, READ/UPDATE BINARY, VERIFY and COMPUTE RSA, class F0
// for the administrative commands.
// - ATR 3B 95 18 40 FF 62 04 01 01 05.
// - SELECT C0 A4 00 00 of a 2-byte file id (a child of the current DF, the
//   current DF, its parent or the MF) leaves its answer to GET RESPONSE: the
//   file's header as CREATE FILE took it, with 00 00 in place of FF FF (the
//   size in bytes 2 and 3, the id, the type 01 EF or 38 DF, the access
//   nibbles: byte 8 high nibble read, low nibble update of an EF).
// - CREATE FILE F0 E0 of a 16-byte header FF FF, size, id, type, 00, the
//   access nibbles (0 always, 1 CHV 1, 2 CHV 2, 4 the transport key,
//   F never), 01 03 and the key bits; the new file is selected.  An id that
//   is there already answers 6981.  DELETE FILE F0 E4 of a 2-byte id of the
//   current DF (a DF only when empty).  Both need the transport key.
// - DIRECTORY F0 A8 00 00 Le 16: the next entry of the current DF (size,
//   id, type), 6A82 after the last; a SELECT starts the listing again.
// - VERIFY C0 20 00 01 of CHV 1; CHANGE CHV F0 24 00 01 of the old and the
//   new value; UNBLOCK CHV F0 2C 00 01 of the unblocking key (PIN 81) and
//   the new value.  Writing a 23-byte PIN file 0000 (CHV 1) or 0100 (CHV 2)
//   sets the PIN to its bytes 3 to 10.  VERIFY KEY F0 2A 00 <key number>
//   with the transport key file 0011 selected: its records are length (2),
//   key number, algorithm, 8 key bytes, tries.
// - The key directory's files 0012 (private keys, never read) and 1012
//   (public keys) hold one record per key: length (2, big-endian), key
//   number + 1, then p, q, q^-1 mod p, d mod (p-1), d mod (q-1) of
//   bits / 16 bytes each, or the modulus and a 4-byte exponent; all numbers
//   least significant byte first; a length of 0 ends the file.
// - COMPUTE RSA C0 88 00 <key number> with 0012 selected and CHV 1 verified:
//   the raw RSA of the block (least significant byte first) by the key's CRT
//   parts, the result the same way round by GET RESPONSE.  A block of 256
//   bytes comes in two halves, the first with class 10, the second 00.
// - GENERATE F0 46 <C0 | key number> <bytes / 8 of the modulus, 00 256> of a
//   4-byte exponent (least significant first) with CHV 1 verified: a new
//   key pair whose records are written behind those of 0012 and 1012 of the
//   current DF, the modulus (least significant byte first) by GET RESPONSE.
// Card files come from a card image (tests/data/egate/, made by
// make_egate_image.py).
#pragma once

#include "cardsim/Card.h"
#include "cardsim/Personality.h"

#include <memory>
#include <string>

namespace cardsim
{

Personality EgateCard();

// The card with the files and PINs of the image below tests/data/
// (egate/image.txt when none is named); null with the reason in *error
// when it cannot be loaded.
std::unique_ptr<Card> MakeEgateCard(const std::string& image, std::string* error);

} // namespace cardsim
