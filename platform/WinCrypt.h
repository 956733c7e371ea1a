// The vocabulary of the CryptoAPI stand-ins (platform/CryptoApi.h and
// platform/CertStore.h): the integer types, handles, identifiers, flags,
// error numbers and records of the provider and certificate-store calls.
// Types keep the widths the Windows interfaces give them (BOOL and DWORD 32
// bits, handles as wide as a pointer); records that are stored or handed
// over as bytes are checked for their sizes.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int32_t BOOL;
typedef uint32_t DWORD;
typedef int32_t SECURITY_STATUS;
typedef uint8_t BYTE;
typedef uint32_t ALG_ID;
typedef char16_t WCHAR;

typedef uintptr_t HCRYPTPROV;
typedef uintptr_t HCRYPTKEY;
typedef uintptr_t HCRYPTHASH;
typedef uintptr_t HCRYPTPROV_LEGACY;
typedef void* HCERTSTORE;

// ---- Providers ---------------------------------------------------------------

#define PROV_RSA_FULL 1u

#define MS_ENHANCED_PROV_A "Microsoft Enhanced Cryptographic Provider v1.0"
#define MS_DEF_PROV_A "Microsoft Base Cryptographic Provider v1.0"
#define MS_STRONG_PROV_A "Microsoft Strong Cryptographic Provider"

// CryptAcquireContext flags.
#define CRYPT_VERIFYCONTEXT 0xF0000000u
#define CRYPT_NEWKEYSET 0x00000008u
#define CRYPT_DELETEKEYSET 0x00000010u
#define CRYPT_MACHINE_KEYSET 0x00000020u
#define CRYPT_SILENT 0x00000040u

// Provider parameters and their enumeration flags.
#define PP_ENUMCONTAINERS 2u
#define PP_NAME 4u
#define PP_VERSION 5u
#define PP_CONTAINER 6u
#define PP_KEYEXCHANGE_PIN 32u
#define PP_SIGNATURE_PIN 33u
#define CRYPT_FIRST 1u
#define CRYPT_NEXT 2u

// Key specs.
#define AT_KEYEXCHANGE 1u
#define AT_SIGNATURE 2u

// CryptGenKey flags: the modulus bits go in the upper 16 bits.
#define CRYPT_EXPORTABLE 0x00000001u
#define CRYPT_USER_PROTECTED 0x00000002u

// Key parameters.
#define KP_CERTIFICATE 26u

// Hash parameters.
#define HP_ALGID 1u
#define HP_HASHVAL 2u
#define HP_HASHSIZE 4u

// Key blobs.
#define PUBLICKEYBLOB 0x6u
#define PRIVATEKEYBLOB 0x7u
#define CUR_BLOB_VERSION 2u
// "RSA1" and "RSA2" as little-endian numbers.
#define RSA1_MAGIC 0x31415352u
#define RSA2_MAGIC 0x32415352u

// Algorithm identifiers.
#define CALG_MD5 0x8003u
#define CALG_SHA1 0x8004u
#define CALG_SSL3_SHAMD5 0x8008u
#define CALG_SHA_256 0x800Cu
#define CALG_SHA_384 0x800Du
#define CALG_SHA_512 0x800Eu
#define CALG_RSA_SIGN 0x2400u
#define CALG_RSA_KEYX 0xA400u
#define CALG_ECDSA 0x2203u
#define CALG_ECDH 0xAA05u
#define CALG_DES 0x6601u
#define CALG_RC2 0x6602u
#define CALG_3DES 0x6603u
#define CALG_AES_128 0x660Eu
#define CALG_AES_192 0x660Fu
#define CALG_AES_256 0x6610u
#define CALG_RC4 0x6801u

// ---- Error numbers -----------------------------------------------------------

#define NTE_BAD_UID 0x80090001u
#define NTE_BAD_HASH 0x80090002u
#define NTE_BAD_KEY 0x80090003u
#define NTE_BAD_LEN 0x80090004u
#define NTE_BAD_DATA 0x80090005u
#define NTE_BAD_SIGNATURE 0x80090006u
#define NTE_BAD_ALGID 0x80090008u
#define NTE_BAD_FLAGS 0x80090009u
#define NTE_BAD_TYPE 0x8009000Au
#define NTE_BAD_KEY_STATE 0x8009000Bu
#define NTE_NO_KEY 0x8009000Du
#define NTE_NO_MEMORY 0x8009000Eu
#define NTE_EXISTS 0x8009000Fu
#define NTE_NOT_FOUND 0x80090011u
#define NTE_PERM 0x80090010u
#define NTE_BAD_PROV_TYPE 0x80090014u
#define NTE_BAD_PUBLIC_KEY 0x80090015u
#define NTE_BAD_KEYSET 0x80090016u
#define NTE_KEYSET_NOT_DEF 0x80090019u
#define NTE_PROVIDER_DLL_FAIL 0x8009001Du
#define NTE_PROV_DLL_NOT_FOUND 0x8009001Eu
#define NTE_FAIL 0x80090020u
#define NTE_SILENT_CONTEXT 0x80090022u
#define NTE_INVALID_PARAMETER 0x80090027u
#define NTE_BUFFER_TOO_SMALL 0x80090028u
#define NTE_NOT_SUPPORTED 0x80090029u
#define CRYPT_E_NOT_FOUND 0x80092004u
#define CRYPT_E_EXISTS 0x80092005u
#define CRYPT_E_ASN1_BADTAG 0x8009310Bu
#ifndef ERROR_FILE_NOT_FOUND
#define ERROR_FILE_NOT_FOUND 2L
#endif
#ifndef ERROR_ACCESS_DENIED
#define ERROR_ACCESS_DENIED 5L
#endif
#ifndef ERROR_NOT_ENOUGH_MEMORY
#define ERROR_NOT_ENOUGH_MEMORY 8L
#endif
#ifndef ERROR_NOT_SUPPORTED
#define ERROR_NOT_SUPPORTED 50L
#endif
#ifndef ERROR_INVALID_PARAMETER
#define ERROR_INVALID_PARAMETER 87L
#endif
#ifndef ERROR_MORE_DATA
#define ERROR_MORE_DATA 234L
#endif
#ifndef ERROR_NO_MORE_ITEMS
#define ERROR_NO_MORE_ITEMS 259L
#endif

// ---- Key blob records (packed as the blobs carry them) -------------------

struct BLOBHEADER
{
    BYTE bType;
    BYTE bVersion;
    uint16_t reserved;
    ALG_ID aiKeyAlg;
};
static_assert(sizeof(BLOBHEADER) == 8, "BLOBHEADER is 8 bytes");
static_assert(offsetof(BLOBHEADER, aiKeyAlg) == 4, "aiKeyAlg at 4");

struct RSAPUBKEY
{
    DWORD magic;
    DWORD bitlen;
    DWORD pubexp;
};
static_assert(sizeof(RSAPUBKEY) == 12, "RSAPUBKEY is 12 bytes");

// ---- Provider interface records -------------------------------------------

// What the caller hands a provider's CPAcquireContext.
struct VTableProvStruc
{
    DWORD Version;
    void (*FuncVerifyImage)();
    void (*FuncReturnhWnd)();
    DWORD dwProvType;
    BYTE* pbContextInfo;
    DWORD cbContextInfo;
    char* pszProvName;
};
static_assert(sizeof(VTableProvStruc) == 7 * sizeof(void*), "VTableProvStruc as the interface lays it out");

// PP_ENUMALGS_EX: one algorithm of a provider.
struct PROV_ENUMALGS_EX
{
    ALG_ID aiAlgid;
    DWORD dwDefaultLen;
    DWORD dwMinLen;
    DWORD dwMaxLen;
    DWORD dwProtocols;
    DWORD dwNameLen;
    char szName[20];
    DWORD dwLongNameLen;
    char szLongName[40];
};
static_assert(sizeof(PROV_ENUMALGS_EX) == 88, "PROV_ENUMALGS_EX is 88 bytes");

// The padding records of the key storage providers' RSA calls (the OAEP
// record is platform/Minidriver.h's, which the minidriver interface shares
// without this vocabulary).
struct BCRYPT_PKCS1_PADDING_INFO
{
    const WCHAR* pszAlgId;
};
struct BCRYPT_PSS_PADDING_INFO
{
    const WCHAR* pszAlgId;
    DWORD cbSalt;
};
static_assert(sizeof(BCRYPT_PSS_PADDING_INFO) == 2 * sizeof(void*), "PSS padding record");

// A key of a key storage provider, as its enumeration gives it.
struct NCryptKeyName
{
    WCHAR* pszName;
    WCHAR* pszAlgid;
    DWORD dwLegacyKeySpec;
    DWORD dwFlags;
};
static_assert(sizeof(NCryptKeyName) == 2 * sizeof(void*) + 8, "NCryptKeyName");

// ---- Certificate stores --------------------------------------------------------

#define X509_ASN_ENCODING 0x00000001u
#define PKCS_7_ASN_ENCODING 0x00010000u

// CertOpenStore.
#define CERT_STORE_PROV_SYSTEM_A (reinterpret_cast<const char*>(static_cast<uintptr_t>(9)))
#define CERT_SYSTEM_STORE_CURRENT_USER 0x00010000u
#define CERT_SYSTEM_STORE_LOCAL_MACHINE 0x00020000u
#define CERT_STORE_PROV_MEMORY (reinterpret_cast<const char*>(static_cast<uintptr_t>(2)))
#define CERT_STORE_PROV_SYSTEM_W (reinterpret_cast<const char*>(static_cast<uintptr_t>(10)))
#define CERT_SYSTEM_STORE_USERS 0x00060000u
#define CERT_SYSTEM_STORE_LOCATION_MASK 0x00FF0000u
#define CERT_STORE_OPEN_EXISTING_FLAG 0x00004000u
#define CERT_STORE_READONLY_FLAG 0x00008000u
#define CERT_CLOSE_STORE_FORCE_FLAG 0x00000001u
#define CERT_CLOSE_STORE_CHECK_FLAG 0x00000002u
#define CRYPT_E_PENDING_CLOSE 0x8009200Fu

// CertAddEncodedCertificateToStore dispositions.
#define CERT_STORE_ADD_NEW 1u
#define CERT_STORE_ADD_USE_EXISTING 2u
#define CERT_STORE_ADD_REPLACE_EXISTING 3u
#define CERT_STORE_ADD_ALWAYS 4u

// CertFindCertificateInStore.
#define CERT_FIND_ANY 0u
#define CERT_FIND_SHA1_HASH 0x00010000u
#define CERT_FIND_SUBJECT_NAME 0x00020007u
#define CERT_FIND_ISSUER_NAME 0x00020004u
#define CERT_FIND_ISSUER_OF 0x000C0000u
#define CERT_FIND_EXISTING 0x000D0000u

// Certificate properties.
#define CERT_KEY_PROV_INFO_PROP_ID 2u
#define CERT_SHA1_HASH_PROP_ID 3u
#define CERT_ENHKEY_USAGE_PROP_ID 9u
#define CERT_FRIENDLY_NAME_PROP_ID 11u
#define CERT_DESCRIPTION_PROP_ID 13u

struct CRYPT_DATA_BLOB
{
    DWORD cbData;
    BYTE* pbData;
};
typedef CRYPT_DATA_BLOB CRYPT_HASH_BLOB;
typedef CRYPT_DATA_BLOB CERT_NAME_BLOB;

// The purposes of CertSetEnhancedKeyUsage: dotted OID texts.
struct CERT_ENHKEY_USAGE
{
    DWORD cUsageIdentifier;
    char** rgpszUsageIdentifier;
};

struct CRYPT_KEY_PROV_PARAM
{
    DWORD dwParam;
    BYTE* pbData;
    DWORD cbData;
    DWORD dwFlags;
};

struct CRYPT_KEY_PROV_INFO
{
    WCHAR* pwszContainerName;
    WCHAR* pwszProvName;
    DWORD dwProvType;
    DWORD dwFlags;
    DWORD cProvParam;
    CRYPT_KEY_PROV_PARAM* rgProvParam;
    DWORD dwKeySpec;
};

// A certificate of a store.  The decoded certificate information of the
// Windows record is not kept: pCertInfo is always null, callers decode
// pbCertEncoded themselves.
struct CERT_CONTEXT
{
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;
    DWORD cbCertEncoded;
    void* pCertInfo;
    HCERTSTORE hCertStore;
};
typedef const CERT_CONTEXT* PCCERT_CONTEXT;
static_assert(sizeof(CERT_CONTEXT) == 5 * sizeof(void*), "CERT_CONTEXT as the interface lays it out");
static_assert(sizeof(void*) != 8 || sizeof(CRYPT_KEY_PROV_INFO) == 48, "CRYPT_KEY_PROV_INFO is 48 bytes");
