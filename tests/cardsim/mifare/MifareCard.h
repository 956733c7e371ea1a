// A MIFARE Classic memory card in a PC/SC contactless reader, as the reader
// presents it (PC/SC part 3 for storage cards, ISO 14443-3 type A):
// - the ATR the reader builds for a storage card: 3B 8F 80 01 80 4F 0C,
//   the RID A0 00 00 03 06, the standard byte (03, ISO 14443 A part 3) and
//   the two-byte card name (00 01 Classic 1K, 00 02 Classic 4K), four RFU
//   bytes and TCK;
// - FF CA 00 00: the UID; FF CA 01 00: the historical bytes (none, 6A81);
// - FF 82 00 <key number 00 or 01> 06 <key>: loads a key into the reader's
//   volatile memory (P1 other than 00: 6986);
// - FF 86 00 00 05 01 00 <block> <60 key A | 61 key B> <key number>:
//   authenticates the block's sector with a loaded key (6300 when the key
//   is not the sector's, 6986 without a loaded key);
// - FF B0 00 <block> 10 and FF D6 00 <block> 10 <16 bytes>: read and write
//   one block of the authenticated sector (6982 when it is not; the sector
//   trailers are read with the keys as zeros, and block 0 cannot be
//   written: 6986).
// The 4K layout: sectors 0-31 of 4 blocks, 32-39 of 16 blocks; the last
// block of a sector is its trailer (key A, access bits, key B).  Every
// sector starts with the transport keys FF FF FF FF FF FF.
//
// A card image (text, one item a line, '#' comments): "uid <hex>",
// "keys <sector> <key A hex> <key B hex>", "block <n> <32 hex digits>".
#pragma once

#include "cardsim/Card.h"

#include <memory>
#include <string>

namespace cardsim
{

// The card, its image loaded when one is named; null with the reason in
// error when the image is unreadable.  cardName: 1 for 1K, 2 for 4K.
std::unique_ptr<Card> MakeMifareCard(const std::string& imageFile, std::string* error, uint8_t cardName = 2);

// The block's bytes as the card holds them (for tests), 16 bytes; empty
// for a block outside the card.
Bytes MifareBlock(Card& card, unsigned block);
// Sets a block (16 bytes) as a card image would.
void MifareSetBlock(Card& card, unsigned block, const Bytes& bytes);

} // namespace cardsim
