// Stands in for the Windows CryptoAPI provider calls the system makes
// (CryptAcquireContext, CryptReleaseContext, CryptGenRandom,
// CryptGetProvParam) with the built-in RSA providers.  Verify contexts give
// random bytes from the operating system's generator.  Key containers are
// kept per user as owner-only marker files in the "CryptoAPI" folder beside
// the user's registry hive (platform/Registry.h, so UVN_REGISTRY moves them
// too); they hold no keys, which no caller asks of them.  Errors are set as
// the thread's last error, as CryptoAPI does.
#pragma once

#include <cstdint>

typedef uintptr_t HCRYPTPROV;

#define PROV_RSA_FULL 1u
#define CRYPT_VERIFYCONTEXT 0xF0000000u
#define CRYPT_NEWKEYSET 0x00000008u
#define CRYPT_DELETEKEYSET 0x00000010u

#define PP_NAME 4u
#define PP_VERSION 5u
#define PP_CONTAINER 6u

#define MS_ENHANCED_PROV_A "Microsoft Enhanced Cryptographic Provider v1.0"
#define MS_DEF_PROV_A "Microsoft Base Cryptographic Provider v1.0"
#define MS_STRONG_PROV_A "Microsoft Strong Cryptographic Provider"

#define NTE_BAD_FLAGS 0x80090009u
#define NTE_BAD_UID 0x80090001u
#define NTE_BAD_PROV_TYPE 0x80090014u
#define NTE_KEYSET_NOT_DEF 0x80090019u
#define NTE_FAIL 0x80090020u
#define NTE_BAD_KEYSET 0x80090016u
#define NTE_EXISTS 0x8009000Fu
#define NTE_BAD_TYPE 0x8009000Au
#ifndef ERROR_INVALID_PARAMETER
#define ERROR_INVALID_PARAMETER 87L
#endif
#ifndef ERROR_MORE_DATA
#define ERROR_MORE_DATA 234L
#endif

// Opens a provider context of type PROV_RSA_FULL on one of the providers
// above (a null name: the default provider, the strong one):
//   CRYPT_VERIFYCONTEXT  no container (a container name: NTE_BAD_UID);
//   0                    the existing container (NTE_BAD_KEYSET when missing);
//   CRYPT_NEWKEYSET      a new container (NTE_EXISTS when it exists);
//   CRYPT_DELETEKEYSET   deletes the container; no context is returned.
// Containers are named (up to 260 characters); the unnamed default
// container of the user is not kept, so a container call without a name is
// refused with NTE_BAD_FLAGS, as is any other flag.
bool CryptAcquireContextA(HCRYPTPROV* provider, const char* container, const char* providerName,
                          uint32_t providerType, uint32_t flags);
bool CryptReleaseContext(HCRYPTPROV provider, uint32_t flags);
// Fills length bytes from the operating system's generator.
bool CryptGenRandom(HCRYPTPROV provider, uint32_t length, uint8_t* buffer);
// A provider parameter: PP_NAME (the provider's name with terminator),
// PP_VERSION (4 bytes, 0x0200 for version 2.0), PP_CONTAINER (the
// container's name with terminator; NTE_BAD_KEYSET for a verify context).
// Null data asks for the size; a smaller size gives ERROR_MORE_DATA (234)
// with the size needed.  Other parameters: NTE_BAD_TYPE.
bool CryptGetProvParam(HCRYPTPROV provider, uint32_t parameter, uint8_t* data, uint32_t* dataLength,
                       uint32_t flags);
