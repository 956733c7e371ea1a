// Flag bits shared by the single-block cipher calls (DesCrypt and every
// *CryptBlock function).
#pragma once

// Decrypt instead of encrypt.
inline constexpr unsigned kCipherDecrypt = 0x02;
// DesCrypt only: apply the initial permutation before the rounds.
inline constexpr unsigned kDesInitialPermutation = 0x10;
// DesCrypt only: apply the final permutation after the rounds.
inline constexpr unsigned kDesFinalPermutation = 0x20;
// DesCrypt only: one complete single-DES block (both permutations).
inline constexpr unsigned kDesFullBlock = kDesInitialPermutation | kDesFinalPermutation;
