// Stands in for the Windows CryptoAPI provider calls the system makes.  So
// far only verify contexts of the two built-in RSA providers exist, whose
// random bytes come from the operating system's generator.  Errors are set
// as the thread's last error, as CryptoAPI does.
#pragma once

#include <cstdint>

typedef uintptr_t HCRYPTPROV;

#define PROV_RSA_FULL 1u
#define CRYPT_VERIFYCONTEXT 0xF0000000u

#define MS_ENHANCED_PROV_A "Microsoft Enhanced Cryptographic Provider v1.0"
#define MS_DEF_PROV_A "Microsoft Base Cryptographic Provider v1.0"

#define NTE_BAD_FLAGS 0x80090009u
#define NTE_BAD_UID 0x80090001u
#define NTE_BAD_PROV_TYPE 0x80090014u
#define NTE_KEYSET_NOT_DEF 0x80090019u
#define NTE_FAIL 0x80090020u
#define ERROR_INVALID_PARAMETER 87u

// Opens a provider context.  Only a verify context (no container,
// CRYPT_VERIFYCONTEXT) of type PROV_RSA_FULL on one of the two providers
// above (or the default provider, for a null name) is available.
bool CryptAcquireContextA(HCRYPTPROV* provider, const char* container, const char* providerName,
                          uint32_t providerType, uint32_t flags);
bool CryptReleaseContext(HCRYPTPROV provider, uint32_t flags);
// Fills length bytes from the operating system's generator.
bool CryptGenRandom(HCRYPTPROV provider, uint32_t length, uint8_t* buffer);
