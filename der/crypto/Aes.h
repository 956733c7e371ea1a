// AES (FIPS 197) single-block primitives and the ECB and CBC chaining built
// on them.  The key schedule is kept as plain bytes in FIPS 197 word order,
// so the same context serves the byte-oriented portable code and the AES-NI
// code; which of the two runs is chosen once at run time from cpuid.
#pragma once

#include <cstddef>
#include <cstdint>

#include "der/crypto/CipherFlags.h"

struct AesContext
{
    uint8_t rounds;         // 10, 12 or 14; 0 = no key
    uint8_t scheduleLength; // 16 x (rounds + 1)
    uint8_t schedule[240];  // expanded key, round key r at offset 16 x r

    // The expanded key is as secret as the key itself.
    ~AesContext();
};

// Key schedule for a 16-, 24- or 32-byte key; any other length leaves the
// context cleared (0 rounds).
void AesSetKey(AesContext& context, const uint8_t* key, size_t keyLength);

// Key schedule for a 16-byte key (10 rounds, 176 bytes).
void AesSetKey128(AesContext& context, const uint8_t key[16]);

// One 16-byte block: encryption, or decryption when flags holds
// kCipherDecrypt.  out may equal in.  A context without a valid key
// writes 16 zero bytes.
void AesCryptBlock(const AesContext& context, unsigned flags, uint8_t out[16], const uint8_t in[16]);

// One 16-byte block, encryption.  out may equal in.
void AesEncryptBlock(const AesContext& context, uint8_t out[16], const uint8_t in[16]);

// ECB over whole blocks (length a multiple of 16); false, with nothing
// written, for another length.  out may equal in.
bool AesEcbCrypt(const AesContext& context, unsigned flags, uint8_t* out, const uint8_t* in, size_t length);

// CBC over whole blocks (length a multiple of 16); false, with nothing
// written, for another length.  iv holds the chaining block: on return it
// holds the last cipher block, so a following call continues the chain.
// out may equal in.
bool AesCbcEncrypt(const AesContext& context, uint8_t iv[16], uint8_t* out, const uint8_t* in, size_t length);
bool AesCbcDecrypt(const AesContext& context, uint8_t iv[16], uint8_t* out, const uint8_t* in, size_t length);

// True when this processor offers the AES instructions.
bool AesHardwareAvailable();
// Forces the portable code even where AES-NI exists (tests and benchmarks
// compare both paths); false returns to the automatic choice.
void AesForcePortable(bool portable);
// True when calls currently run on AES-NI.
bool AesUsingHardware();
