// Stand-in for the smart-card minidriver interface and the smart-card
// database of Windows: the records a minidriver and its caller exchange (as
// the published minidriver interface lays them out, pinned below by their
// sizes and offsets), the function table a minidriver fills in, the loading
// of a minidriver module (a ".so" here, found by its exported
// "CardAcquireContext"), and the look-ups pcsc-lite lacks (the device
// instance id of a reader, the card name registered for an ATR) answered
// from the platform registry (platform/Registry.h):
//   HKLM SOFTWARE\Microsoft\Cryptography\Calais\SmartCards\<card>
//        "ATR", "ATRMask"  binary; a card matches when (ATR & mask) equals
//                          the registered ATR, byte for byte, same length
//        "80000001"        the card module (environment strings expanded)
//   HKLM SOFTWARE\Microsoft\Cryptography\Calais\Readers\<reader>
//        "DeviceInstanceId" text, the reader's device instance id
//   HKLM SYSTEM\CurrentControlSet\Enum\<instance id>
//        "FriendlyName"    text, the device's name
// The types are fixed-width (no DWORD), so that this header can sit next to
// pcsc-lite's winscard.h; PC/SC handles are carried as uintptr_t.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---- Constants --------------------------------------------------------------

#define CARD_DATA_VERSION_SEVEN 7u
#define CONTAINER_MAP_VALID_CONTAINER 1u
#define CONTAINER_MAP_DEFAULT_CONTAINER 2u
#define MAX_CONTAINER_NAME_LEN 39u
#define CARD_KEY_SIZES_CURRENT_VERSION 1u
#define CARD_FREE_SPACE_INFO_CURRENT_VERSION 1u
#define CONTAINER_INFO_CURRENT_VERSION 1u
#define CARD_SIGNING_INFO_CURRENT_VERSION 2u
#define CARD_RSA_KEY_DECRYPT_INFO_VERSION_TWO 2u

#define CARD_PADDING_PKCS1 2u
#define CARD_PADDING_OAEP 8u
#define CARD_CREATE_CONTAINER_KEY_GEN 1u
#define CARD_CREATE_CONTAINER_KEY_IMPORT 2u
#define CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE 1u
#define PIN_CHANGE_FLAG_CHANGEPIN 2u
#define ROLE_USER 1u
#define ROLE_ADMIN 2u

// File and directory access conditions.
#define EveryoneReadUserWriteAc 1u
#define UserWriteExecuteAc 2u
#define EveryoneReadAdminWriteAc 3u
#define UserReadWriteAc 5u
#define UserCreateDeleteDirAc 1u
#define AdminCreateDeleteDirAc 2u

// Card properties (UTF-16 names).
#define CP_CARD_GUID u"Card Identifier"
#define CP_CARD_FREE_SPACE u"Free Space"
#define CP_CARD_KEYSIZES u"Key Sizes"

// Minidriver status values (the PC/SC error numbers).
#define SCARD_MD_OK 0u
#define SCARD_MD_E_INVALID_PARAMETER 0x80100004u
#define SCARD_MD_E_NO_MEMORY 0x80100006u
#define SCARD_MD_E_INSUFFICIENT_BUFFER 0x80100008u
#define SCARD_MD_E_UNSUPPORTED_FEATURE 0x80100022u
#define SCARD_MD_E_DIR_NOT_FOUND 0x80100023u
#define SCARD_MD_E_FILE_NOT_FOUND 0x80100024u
#define SCARD_MD_E_WRITE_TOO_MANY 0x80100028u
#define SCARD_MD_E_NO_KEY_CONTAINER 0x80100030u
#define SCARD_MD_W_SECURITY_VIOLATION 0x8010006Au
#define SCARD_MD_W_WRONG_CHV 0x8010006Bu
#define SCARD_MD_W_CHV_BLOCKED 0x8010006Cu

// ---- Records ----------------------------------------------------------------

#pragma pack(push, 1)
struct CONTAINER_MAP_RECORD
{
    char16_t wszGuid[MAX_CONTAINER_NAME_LEN + 1];
    uint8_t bFlags;
    uint8_t bReserved;
    uint16_t wSigKeySizeBits;
    uint16_t wKeyExchangeKeySizeBits;
};

struct CARD_CACHE_FILE_FORMAT
{
    uint8_t bVersion;
    uint8_t bPinsFreshness;
    uint16_t wContainersFreshness;
    uint16_t wFilesFreshness;
};
#pragma pack(pop)

struct CARD_KEY_SIZES
{
    uint32_t dwVersion;
    uint32_t dwMinimumBitlen;
    uint32_t dwDefaultBitlen;
    uint32_t dwMaximumBitlen;
    uint32_t dwIncrementalBitlen;
};

struct CARD_FREE_SPACE_INFO
{
    uint32_t dwVersion;
    uint32_t dwBytesAvailable;
    uint32_t dwKeyContainersAvailable;
    uint32_t dwMaxKeyContainers;
};

struct CONTAINER_INFO
{
    uint32_t dwVersion;
    uint32_t dwReserved;
    uint32_t cbSigPublicKey;
    uint8_t* pbSigPublicKey;
    uint32_t cbKeyExPublicKey;
    uint8_t* pbKeyExPublicKey;
};

struct CARD_SIGNING_INFO
{
    uint32_t dwVersion;
    uint8_t bContainerIndex;
    uint32_t dwKeySpec;
    uint32_t dwSigningFlags;
    uint32_t aiHashAlg;
    uint8_t* pbData;
    uint32_t cbData;
    uint8_t* pbSignedData;
    uint32_t cbSignedData;
    void* pPaddingInfo;
    uint32_t dwPaddingType;
};

struct CARD_RSA_DECRYPT_INFO
{
    uint32_t dwVersion;
    uint8_t bContainerIndex;
    uint32_t dwKeySpec;
    uint8_t* pbData;
    uint32_t cbData;
    void* pPaddingInfo;
    uint32_t dwPaddingType;
};

// The OAEP parameters of CardRSADecrypt (CARD_PADDING_OAEP): the hash
// algorithm's name ("SHA1", "SHA256", "SHA384", "SHA512"; MGF1 with the
// same hash) and the label.
struct BCRYPT_OAEP_PADDING_INFO
{
    const char16_t* pszAlgId;
    uint8_t* pbLabel;
    uint32_t cbLabel;
};

// ---- The function table -------------------------------------------------------

struct CARD_DATA;
typedef uint32_t MdStatus;
typedef MdStatus (*PFN_CARD_ACQUIRE_CONTEXT)(CARD_DATA* card, uint32_t flags);
typedef MdStatus (*PFN_CARD_DELETE_CONTEXT)(CARD_DATA* card);
typedef MdStatus (*PFN_CARD_DELETE_CONTAINER)(CARD_DATA* card, uint8_t index, uint32_t reserved);
typedef MdStatus (*PFN_CARD_CREATE_CONTAINER)(CARD_DATA* card, uint8_t index, uint32_t flags,
                                              uint32_t keySpec, uint32_t keySize, uint8_t* keyData);
typedef MdStatus (*PFN_CARD_GET_CONTAINER_INFO)(CARD_DATA* card, uint8_t index, uint32_t flags,
                                                CONTAINER_INFO* info);
typedef MdStatus (*PFN_CARD_AUTHENTICATE_PIN)(CARD_DATA* card, char16_t* user, uint8_t* pin, uint32_t length,
                                              uint32_t* attemptsLeft);
typedef MdStatus (*PFN_CARD_GET_CHALLENGE)(CARD_DATA* card, uint8_t** challenge, uint32_t* length);
typedef MdStatus (*PFN_CARD_AUTHENTICATE_CHALLENGE)(CARD_DATA* card, uint8_t* response, uint32_t length,
                                                    uint32_t* attemptsLeft);
typedef MdStatus (*PFN_CARD_UNBLOCK_PIN)(CARD_DATA* card, char16_t* user, uint8_t* authData,
                                         uint32_t authLength, uint8_t* newPin, uint32_t newLength,
                                         uint32_t retryCount, uint32_t flags);
typedef MdStatus (*PFN_CARD_CHANGE_AUTHENTICATOR)(CARD_DATA* card, char16_t* user, uint8_t* current,
                                                  uint32_t currentLength, uint8_t* replacement,
                                                  uint32_t replacementLength, uint32_t retryCount,
                                                  uint32_t flags, uint32_t* attemptsLeft);
typedef MdStatus (*PFN_CARD_DEAUTHENTICATE)(CARD_DATA* card, char16_t* user, uint32_t flags);
typedef MdStatus (*PFN_CARD_CREATE_DIRECTORY)(CARD_DATA* card, char* directory, uint32_t access);
typedef MdStatus (*PFN_CARD_DELETE_DIRECTORY)(CARD_DATA* card, char* directory);
typedef MdStatus (*PFN_CARD_CREATE_FILE)(CARD_DATA* card, char* directory, char* file, uint32_t initialSize,
                                         uint32_t access);
typedef MdStatus (*PFN_CARD_READ_FILE)(CARD_DATA* card, char* directory, char* file, uint32_t flags,
                                       uint8_t** data, uint32_t* length);
typedef MdStatus (*PFN_CARD_WRITE_FILE)(CARD_DATA* card, char* directory, char* file, uint32_t flags,
                                        uint8_t* data, uint32_t length);
typedef MdStatus (*PFN_CARD_DELETE_FILE)(CARD_DATA* card, char* directory, char* file, uint32_t flags);
typedef MdStatus (*PFN_CARD_ENUM_FILES)(CARD_DATA* card, char* directory, char** names, uint32_t* length,
                                        uint32_t flags);
typedef MdStatus (*PFN_CARD_SIGN_DATA)(CARD_DATA* card, CARD_SIGNING_INFO* info);
typedef MdStatus (*PFN_CARD_RSA_DECRYPT)(CARD_DATA* card, CARD_RSA_DECRYPT_INFO* info);
typedef MdStatus (*PFN_CARD_AUTHENTICATE_EX)(CARD_DATA* card, uint32_t pinId, uint32_t flags, uint8_t* pin,
                                             uint32_t length, uint8_t** sessionPin, uint32_t* sessionLength,
                                             uint32_t* attemptsLeft);
typedef MdStatus (*PFN_CARD_CHANGE_AUTHENTICATOR_EX)(CARD_DATA* card, uint32_t flags,
                                                     uint32_t authenticatingId, uint8_t* authenticating,
                                                     uint32_t authenticatingLength, uint32_t targetId,
                                                     uint8_t* target, uint32_t targetLength,
                                                     uint32_t retryCount, uint32_t* attemptsLeft);
typedef MdStatus (*PFN_CARD_DEAUTHENTICATE_EX)(CARD_DATA* card, uint32_t pinSet, uint32_t flags);
typedef MdStatus (*PFN_CARD_GET_PROPERTY)(CARD_DATA* card, const char16_t* property, uint8_t* data,
                                          uint32_t size, uint32_t* length, uint32_t flags);
typedef MdStatus (*PFN_CARD_SET_PROPERTY)(CARD_DATA* card, const char16_t* property, uint8_t* data,
                                          uint32_t length, uint32_t flags);

// The minidriver's card context, version 7.  The caller fills the version,
// the ATR, the card name, the three heap functions and the PC/SC handles;
// CardAcquireContext fills the functions.  Entries this system never calls
// are kept as untyped pointers, so that the layout stays the interface's.
struct CARD_DATA
{
    uint32_t dwVersion;
    uint8_t* pbAtr;
    uint32_t cbAtr;
    char16_t* pwszCardName;
    void* (*pfnCspAlloc)(size_t size);
    void* (*pfnCspReAlloc)(void* address, size_t size);
    void (*pfnCspFree)(void* address);
    void* pfnCspCacheAddFile;
    void* pfnCspCacheLookupFile;
    void* pfnCspCacheDeleteFile;
    void* pvCacheContext;
    void* pfnCspPadData;
    uintptr_t hSCardCtx;
    uintptr_t hScard;
    void* pvVendorSpecific;
    PFN_CARD_DELETE_CONTEXT pfnCardDeleteContext;
    void* pfnCardQueryCapabilities;
    PFN_CARD_DELETE_CONTAINER pfnCardDeleteContainer;
    PFN_CARD_CREATE_CONTAINER pfnCardCreateContainer;
    PFN_CARD_GET_CONTAINER_INFO pfnCardGetContainerInfo;
    PFN_CARD_AUTHENTICATE_PIN pfnCardAuthenticatePin;
    PFN_CARD_GET_CHALLENGE pfnCardGetChallenge;
    PFN_CARD_AUTHENTICATE_CHALLENGE pfnCardAuthenticateChallenge;
    PFN_CARD_UNBLOCK_PIN pfnCardUnblockPin;
    PFN_CARD_CHANGE_AUTHENTICATOR pfnCardChangeAuthenticator;
    PFN_CARD_DEAUTHENTICATE pfnCardDeauthenticate;
    PFN_CARD_CREATE_DIRECTORY pfnCardCreateDirectory;
    PFN_CARD_DELETE_DIRECTORY pfnCardDeleteDirectory;
    void* pvUnused3;
    void* pvUnused4;
    PFN_CARD_CREATE_FILE pfnCardCreateFile;
    PFN_CARD_READ_FILE pfnCardReadFile;
    PFN_CARD_WRITE_FILE pfnCardWriteFile;
    PFN_CARD_DELETE_FILE pfnCardDeleteFile;
    PFN_CARD_ENUM_FILES pfnCardEnumFiles;
    void* pfnCardGetFileInfo;
    void* pfnCardQueryFreeSpace;
    void* pfnCardQueryKeySizes;
    PFN_CARD_SIGN_DATA pfnCardSignData;
    PFN_CARD_RSA_DECRYPT pfnCardRSADecrypt;
    void* pfnCardConstructDHAgreement;
    // Version 5.
    void* pfnCardDeriveKey;
    void* pfnCardDestroyDHAgreement;
    void* pfnCspGetDHAgreement;
    // Version 6.
    void* pfnCardGetChallengeEx;
    PFN_CARD_AUTHENTICATE_EX pfnCardAuthenticateEx;
    PFN_CARD_CHANGE_AUTHENTICATOR_EX pfnCardChangeAuthenticatorEx;
    PFN_CARD_DEAUTHENTICATE_EX pfnCardDeauthenticateEx;
    void* pfnCardGetContainerProperty;
    void* pfnCardSetContainerProperty;
    PFN_CARD_GET_PROPERTY pfnCardGetProperty;
    PFN_CARD_SET_PROPERTY pfnCardSetProperty;
    // Version 7.
    void* pfnCspUnpadData;
    void* pfnMDImportSessionKey;
    void* pfnMDEncryptData;
    void* pfnCardImportSessionKey;
    void* pfnCardGetSharedKeyHandle;
    void* pfnCardGetAlgorithmProperty;
    void* pfnCardGetKeyProperty;
    void* pfnCardSetKeyProperty;
    void* pfnCardDestroyKey;
    void* pfnCardProcessEncryptedData;
    void* pfnCardCreateContainerEx;
};

static_assert(sizeof(CONTAINER_MAP_RECORD) == 86, "container map record");
static_assert(offsetof(CONTAINER_MAP_RECORD, bFlags) == 80 &&
                  offsetof(CONTAINER_MAP_RECORD, wSigKeySizeBits) == 82 &&
                  offsetof(CONTAINER_MAP_RECORD, wKeyExchangeKeySizeBits) == 84,
              "container map record fields");
static_assert(sizeof(CARD_CACHE_FILE_FORMAT) == 6, "cache file");
static_assert(sizeof(CARD_KEY_SIZES) == 20, "key sizes");
static_assert(sizeof(CARD_FREE_SPACE_INFO) == 16, "free space");
static_assert(sizeof(void*) != 8 || sizeof(CARD_DATA) == 504, "card data, version 7");
static_assert(sizeof(void*) != 8 ||
                  (offsetof(CARD_DATA, hSCardCtx) == 96 && offsetof(CARD_DATA, hScard) == 104 &&
                   offsetof(CARD_DATA, pfnCardReadFile) == 248 &&
                   offsetof(CARD_DATA, pfnCardGetProperty) == 400 &&
                   offsetof(CARD_DATA, pfnCardCreateContainerEx) == 496),
              "card data fields");
static_assert(sizeof(void*) != 8 || (sizeof(CONTAINER_INFO) == 40 && sizeof(CARD_SIGNING_INFO) == 72 &&
                                     sizeof(CARD_RSA_DECRYPT_INFO) == 48),
              "container, signing and decryption records");
static_assert(sizeof(void*) != 8 || sizeof(BCRYPT_OAEP_PADDING_INFO) == 24, "OAEP padding information");

// ---- Loading a minidriver -------------------------------------------------------

// dlopen of the module (null on failure); its CardAcquireContext (null when
// it exports none); dlclose.
void* MinidriverLoad(const char* path);
PFN_CARD_ACQUIRE_CONTEXT MinidriverAcquireFunction(void* module);
void MinidriverFree(void* module);

// ---- The smart-card database ------------------------------------------------------

// The registry keys above.
extern const char kSmartCardsKey[];
extern const char kSmartCardReadersKey[];
extern const char kDeviceEnumKey[];
// The value of a registered card that names its module.
extern const char kCardModuleValue[];

// The first registered card whose ATR and mask match; false when none does.
bool SmartCardNameByAtr(const uint8_t* atr, size_t length, std::string& name);
// The device instance id registered for a reader; false when none is.
bool SmartCardReaderInstanceId(const char* reader, std::string& instanceId);
// A text value of HKLM key\name (REG_SZ or REG_EXPAND_SZ, at most size - 1
// bytes kept); false when absent.
bool SmartCardRegistryText(const std::string& key, const char* name, std::string& text, size_t size = 256);
