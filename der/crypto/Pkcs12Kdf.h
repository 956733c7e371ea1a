// The key derivation of PKCS#12 (RFC 7292 appendix B.2 with SHA-1), used
// by the PKCS#12 import and by the profiles that derive card keys from a
// PIN.  Nothing secret is traced.
#pragma once

#include "foundation/util/CBuffer.h"

#include <cstddef>
#include <cstdint>

// The password as a BMPString: UTF-16 big-endian with a terminating zero
// unit (RFC 7292 B.1), the whole text however long.  Text that is not
// UTF-8 is taken byte by byte as Latin-1, as OpenSSL does.  No password
// or an empty one gives an empty result.
CK_RV Pkcs12PasswordUnits(const char* password, CBuffer& out);
// The derivation over password units already made (P of RFC 7292 B.2).
// 0, or -1 without memory.
int32_t Pkcs12DeriveFromUnits(const CBuffer& units, int id, const uint8_t* salt, size_t saltLength,
                              uint32_t iterations, uint8_t* output, size_t outputLength);
// RFC 7292 appendix B.2 with SHA-1 (u 20, v 64): output bytes for the
// purpose id from password (UTF-8, null or empty for none), salt and
// iteration count (0 counts as 1).  0, or -1 without memory.
int32_t Pkcs12DeriveKey(const char* password, int id, const uint8_t* salt, size_t saltLength,
                        uint32_t iterations, uint8_t* output, size_t outputLength);
// Pkcs12DeriveKey for two purposes with the same password, salt, iteration
// count and length: firstId's bytes into first, secondId's into second
// (separate buffers).  The two derivations run side by side through the
// two-chain SHA-1 iteration, in about the time of one.  0, or -1 without
// memory.
int32_t Pkcs12DeriveKeyPair(const char* password, int firstId, int secondId, const uint8_t* salt,
                            size_t saltLength, uint32_t iterations, uint8_t* first, uint8_t* second,
                            size_t outputLength);
