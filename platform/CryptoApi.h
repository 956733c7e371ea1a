// Stands in for the Windows CryptoAPI provider calls the system makes, with
// the built-in RSA providers named below.  Verify contexts give random bytes
// from the operating system's generator.  Key containers are kept as
// owner-only files in the "CryptoAPI" folder beside the user's registry
// hive (platform/Registry.h, so UVN_REGISTRY moves them too), or, with
// CRYPT_MACHINE_KEYSET, in the "MachineKeys" folder beside the machine's
// hive.  A container file holds the container's RSA keys (one key exchange
// and one signature key at most, each sealed for the user with the data
// protection of platform/DataProtection.h) and the certificate of each key
// (KP_CERTIFICATE); an empty file is a container without keys.  Files are
// replaced whole under the folder's lock (platform/OwnerFiles.h).  OpenSSL
// does the RSA work.  Errors are set as the thread's last error, as
// CryptoAPI does.
#pragma once

#include "platform/WinCrypt.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Opens a provider context of type PROV_RSA_FULL on one of the providers
// above (a null name: the default provider, the strong one):
//   CRYPT_VERIFYCONTEXT  no container (a container name: NTE_BAD_UID);
//   0                    the existing container (NTE_BAD_KEYSET when missing);
//   CRYPT_NEWKEYSET      a new container (NTE_EXISTS when it exists);
//   CRYPT_DELETEKEYSET   deletes the container; no context is returned.
// CRYPT_MACHINE_KEYSET may be added to each: the machine's containers.
// Containers are named (up to 260 characters); the unnamed default
// container of the user is not kept, so a container call without a name is
// refused with NTE_BAD_FLAGS, as is any other flag.
BOOL CryptAcquireContextA(HCRYPTPROV* provider, const char* container, const char* providerName,
                          uint32_t providerType, uint32_t flags);
BOOL CryptReleaseContext(HCRYPTPROV provider, uint32_t flags);
// Fills length bytes from the operating system's generator.
BOOL CryptGenRandom(HCRYPTPROV provider, uint32_t length, uint8_t* buffer);
// A provider parameter: PP_NAME (the provider's name with terminator),
// PP_VERSION (4 bytes, 0x0200 for version 2.0), PP_CONTAINER (the
// container's name with terminator; NTE_BAD_KEYSET for a verify context),
// PP_ENUMCONTAINERS (the names of the containers of the context's key set in
// name order, CRYPT_FIRST for the first and CRYPT_NEXT for the others;
// ERROR_NO_MORE_ITEMS after the last).  Null data asks for the size; a
// smaller size gives ERROR_MORE_DATA (234) with the size needed.  Other
// parameters: NTE_BAD_TYPE.
BOOL CryptGetProvParam(HCRYPTPROV provider, uint32_t parameter, uint8_t* data, uint32_t* dataLength,
                       uint32_t flags);
// PP_KEYEXCHANGE_PIN and PP_SIGNATURE_PIN: the PIN as NUL-terminated text.
// The software providers keep their keys without a PIN: any non-empty PIN
// is taken (and not kept); an empty one is NTE_BAD_DATA.  Other parameters:
// NTE_BAD_TYPE.
BOOL CryptSetProvParam(HCRYPTPROV provider, uint32_t parameter, const uint8_t* data, uint32_t flags);

// The key of the given kind (exchange or signature) of the context's container (NTE_NO_KEY when it
// has none; NTE_BAD_KEYSET for a verify context).
BOOL CryptGetUserKey(HCRYPTPROV provider, uint32_t keySpec, HCRYPTKEY* key);
// A new RSA key of the kind given (the exchange key: AT_KEYEXCHANGE or
// CALG_RSA_KEYX; the signature key: AT_SIGNATURE or CALG_RSA_SIGN) in the
// container, replacing the container's key of that kind: the
// modulus bits are the upper 16 bits of flags (0: 1024), 512 to 4096 in
// steps of 8 (NTE_BAD_FLAGS otherwise).
BOOL CryptGenKey(HCRYPTPROV provider, ALG_ID algorithm, uint32_t flags, HCRYPTKEY* key);
BOOL CryptDestroyKey(HCRYPTKEY key);
// PUBLICKEYBLOB only (NTE_BAD_TYPE for others, NTE_BAD_KEY with an export
// key): BLOBHEADER, RSAPUBKEY and the little-endian modulus.  Size rules as
// CryptGetProvParam.
BOOL CryptExportKey(HCRYPTKEY key, HCRYPTKEY exportKey, uint32_t blobType, uint32_t flags, uint8_t* data,
                    uint32_t* dataLength);
// KP_CERTIFICATE: the DER certificate kept with the key (NTE_NOT_FOUND
// when none).
BOOL CryptGetKeyParam(HCRYPTKEY key, uint32_t parameter, uint8_t* data, uint32_t* dataLength, uint32_t flags);
// KP_CERTIFICATE: keeps the DER certificate (a SEQUENCE head whose length
// covers the data exactly) with the key, replacing an earlier one.
BOOL CryptSetKeyParam(HCRYPTKEY key, uint32_t parameter, const uint8_t* data, uint32_t flags);

// Hashes whose value is set with HP_HASHVAL: CALG_MD5, CALG_SHA1,
// CALG_SHA_256, CALG_SHA_384, CALG_SHA_512 (NTE_BAD_ALGID otherwise); a
// hash key is refused.
BOOL CryptCreateHash(HCRYPTPROV provider, ALG_ID algorithm, HCRYPTKEY key, uint32_t flags, HCRYPTHASH* hash);
// HP_HASHVAL: the value, as long as the algorithm's digest.
BOOL CryptSetHashParam(HCRYPTHASH hash, uint32_t parameter, const uint8_t* data, uint32_t flags);
BOOL CryptDestroyHash(HCRYPTHASH hash);
// The PKCS#1 v1.5 signature of the hash value with the key of the kind
// given (exchange or signature) of the hash's container, little-endian as CryptoAPI gives it.  A
// description is ignored.  Size rules as CryptGetProvParam.
BOOL CryptSignHashA(HCRYPTHASH hash, uint32_t keySpec, const char* description, uint32_t flags,
                    uint8_t* signature, uint32_t* signatureLength);
// PKCS#1 v1.5 decryption in place of a little-endian block of the modulus
// length; final must be true, no hash.  *dataLength becomes the plain
// length (NTE_BAD_DATA when the block does not decrypt).
BOOL CryptDecrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, uint32_t flags, uint8_t* data,
                  uint32_t* dataLength);

// The name of a key spec or algorithm identifier ("AT_SIGNATURE",
// "CALG_SHA_256", ...); an unknown value as "0x%.4X" in the buffer (empty
// without one).
const char* CryptAlgorithmName(uint32_t value, char* buffer, size_t size);

// ---- The container file ------------------------------------------------------

// What a container file holds: the sealed private key and the certificate
// of each key kind (index 0 AT_KEYEXCHANGE, 1 AT_SIGNATURE); empty when
// absent.
struct CryptContainerContent
{
    std::vector<uint8_t> sealedKey[2];
    std::vector<uint8_t> certificate[2];
};
// Reads a container file: empty, or "UVK1" followed by records of a type
// byte (1, 2 sealed key of AT_KEYEXCHANGE, AT_SIGNATURE; 0x11, 0x12 their
// certificates), a 32-bit little-endian length and the bytes.  False for
// anything else (unknown or repeated type, a record that does not fit).
bool CryptReadContainerFile(const uint8_t* data, size_t length, CryptContainerContent& content);
std::vector<uint8_t> CryptWriteContainerFile(const CryptContainerContent& content);
