// DES and triple DES (FIPS 46-3, SP 800-67) single-block primitives.
#pragma once

#include <cstddef>
#include <cstdint>

#include "der/crypto/CipherFlags.h"

// The 16 round subkeys of one DES key, two 32-bit words each: the 48 bits
// of a subkey as eight 6-bit groups, groups 1, 3, 5, 7 in the first word and
// 2, 4, 6, 8 in the second, each at bit 26, 18, 10 and 2.
struct DesKeySchedule
{
    uint32_t subkeys[32];

    // Subkeys are as secret as the key itself.
    ~DesKeySchedule();
};

// FIPS 46-3 key schedule (PC-1, left rotations, PC-2); parity bits ignored.
void DesSetKey(DesKeySchedule& schedule, const uint8_t key[8]);

// One DES pass.  kDesInitialPermutation applies the initial permutation
// first, kDesFinalPermutation the final permutation last, kCipherDecrypt
// runs the subkeys in reverse order.  A whole single-DES block uses
// kDesFullBlock, with or without kCipherDecrypt.  out may equal in.
void DesCrypt(unsigned flags, uint8_t out[8], const uint8_t in[8], const DesKeySchedule& schedule);

// Triple-DES schedules from a 24-byte (K1 K2 K3), 16-byte (K1 K2, K3 = K1)
// or 8-byte key (K1 = K2 = K3, that is single DES).  A key shorter than
// 8 bytes clears all three schedules.
void Des3SetKey(DesKeySchedule& k1, DesKeySchedule& k2, DesKeySchedule& k3, const uint8_t* key,
                size_t keyLength);

// One EDE block: encrypt K1, decrypt K2, encrypt K3; with kCipherDecrypt
// decrypt K3, encrypt K2, decrypt K1.  The inner permutations cancel and are
// skipped.  out may equal in.
void Des3CryptBlock(const DesKeySchedule& k1, const DesKeySchedule& k2, const DesKeySchedule& k3,
                    unsigned flags, uint8_t out[8], const uint8_t in[8]);

// ISO/IEC 9797-1 MAC algorithm 3 (the retail MAC) of whole blocks: single-DES
// CBC under K1 (the first 8 key bytes) from a zero IV, the last block
// deciphered under K2 (the next 8) and enciphered again under K1.  length is
// a multiple of 8 (the caller pads); nothing else is added.
void DesRetailMac(const uint8_t key[16], const uint8_t* data, size_t length, uint8_t mac[8]);
