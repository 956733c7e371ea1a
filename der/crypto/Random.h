// The process-wide random generator: key material, prime candidates, ECDSA
// nonces, paddings, C_GenerateRandom.  A primary HMAC_DRBG (SHA-256) is
// instantiated from the operating system's generator (getrandom) and
// reseeded from it at regular intervals, on every RandomSeed and in a child
// after fork.  Each thread draws from a generator of its own (the same DRBG)
// that is seeded from the primary on the thread's first request and
// reseeded from it at regular intervals, in a child after fork (so that no
// two processes share a stream) and before its next output after a
// RandomSeed on any thread; it is wiped when the thread ends.  A request
// takes no lock unless its thread's generator must be (re)seeded.  All
// functions may be called from any thread.
#pragma once

#include "pkcs11/types/Pkcs11Base.h"

#include <cstdint>

// Fills length bytes of out; a length of 0 or less returns at once.
// Initialises the generator on first use.  0; CKR_FUNCTION_FAILED only when
// the operating system gives no random bytes at all (the output is then
// incomplete and must not be used).
CK_RV RandomGenerate(uint8_t* out, int64_t length);

// Mixes caller data (any length, may be empty) into the generator together
// with fresh bytes from the operating system.  Caller data adds to the
// state and never replaces it.  0; CKR_FUNCTION_FAILED as above.
CK_RV RandomSeed(const uint8_t* data, int64_t length);

// First seeding; RandomGenerate and RandomSeed call it when needed, and
// calling it again has no effect.  0; CKR_FUNCTION_FAILED as above.
CK_RV RandomInitialize();

// Opens the system provider that the CryptoAPI provider code uses for its
// own random requests: a verify context of the enhanced RSA provider,
// falling back to the base provider.  True with the handle set.
bool RandomAcquireProvider(uintptr_t* provider);
