// The CardOS personality: CardOS 4.3 and CardOS 5.0 cards as their command
// set describes them.  Over the ISO handlers it adds what CardOS does its
// own way: the ATRs, SELECT by path from the MF (an empty path selects the
// MF) with control information in which an EF gives its size as 80 02 and a
// DF the bytes its files take as 81 02, GET DATA 01 80 (information text),
// 01 81 (chip production data), 01 83 (life cycle), 01 87 (path of the
// current DF below the MF) and 01 8A (free memory), DELETE FILE of a child
// of the current DF, and the security operations of each version:
// - CardOS 4.3: MSE SET takes key references (83 or 84) and no algorithm
//   reference; COMPUTE DIGITAL SIGNATURE exponentiates an input of the
//   modulus size as it stands and pads a shorter one (a DigestInfo) with
//   PKCS#1 type 1; DECIPHER returns the raw block.
// - CardOS 5.0: algorithm references 10 (PKCS#1 v1.5 signature of a
//   DigestInfo), 14, 34, 44, 54, 64 (ECDSA of a SHA-1, -224, -256, -384,
//   -512 hash) and 0B (ECDH); DECIPHER of an RSA key removes PKCS#1 type 2;
//   extended length fields.
// Keys whose usage excludes signing answer 6985 to COMPUTE DIGITAL
// SIGNATURE, as a key created for deciphering only does.
#pragma once

#include "cardsim/Personality.h"

namespace cardsim
{

// version 4 (CardOS 4.3) or 5 (CardOS 5.0).
Personality CardOsCard(int version);

namespace cardos
{
// The chip production data: serial bytes at offset 10 to 15.
Bytes ChipData();
// The information text of GET DATA 01 80.
const char* InfoText(int version);
constexpr uint8_t kLifeCycle = 0x10;
constexpr uint16_t kFreeMemory = 0x7A12;
constexpr uint8_t kAlgRsaPkcs1 = 0x10;
constexpr uint8_t kAlgEcdh = 0x0B;
} // namespace cardos

} // namespace cardsim
