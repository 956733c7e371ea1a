// The known-answer test of the digest code, run at library initialisation
// when [Pkcs11] VerifyAlgorithms is on.  Trace messages begin
// "EngineDigest - ".
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <cstddef>
#include <cstdint>

// One algorithm of the test: the digest of kDigestSelfTestInput.
struct DigestKnownAnswer
{
    CK_MECHANISM_TYPE mechanism;
    const char* name;     // as the trace names the algorithm ("SHA-224")
    uint8_t expected[64]; // DigestLength(mechanism) bytes are used
};

// The input of every algorithm: the text testtesttest and one zero byte.
extern const uint8_t kDigestSelfTestInput[13];
// MD5, SHA-1, SHA-224, SHA-256, SHA-384 and SHA-512, in the order tested.
extern const DigestKnownAnswer kDigestKnownAnswers[6];

// True when every digest of the built-in table gives its expected value.
bool DigestSelfTest();
// The test over any table: an algorithm that cannot run is traced and
// passed over, a mismatch is traced with both values and fails the test
// (a SHA-512 mismatch ends it at once).
bool DigestSelfTestWith(const DigestKnownAnswer* table, size_t count);
