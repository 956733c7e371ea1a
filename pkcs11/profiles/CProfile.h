// The base of every card profile: one application layout on one card,
// mapped onto what the token layer needs (PINs, keys, certificates, data
// objects).  A plain CProfile (id 0) serves a card whose layout is not
// known: one data object (the ATR), PIN and crypto operations forwarded to
// the card driver, everything else refused.
//
// The handler owns the profile and calls its 88 virtual operations (in slot
// order below) under its own lock, one at a time; the profile holds the
// card driver and the card-data cache without owning them.  Derived
// profiles override operations and add their own after the last one.
//
// Sources by topic: CProfile.cpp (construction, token information,
// enumerators and refusals), ProfileFiles.cpp (application, paths, the file
// cache, object values, crypto forwarding, change detection), ProfilePin.cpp
// (PIN descriptions, encoding, verify, change, unblock, tries left, expiry,
// token labels).
//
// Trace lines begin "Profile - ".
#pragma once

#include "foundation/util/CBuffer.h"
#include "pkcs11/cards/CCache.h"
#include "pkcs11/cards/CCard.h"
#include "pkcs11/cards/CardRecords.h"
#include "pkcs11/objects/CStoreObject.h"
#include "pkcs11/profiles/ProfileFeatures.h"
#include "pkcs11/types/Pkcs11.h"

#include <cstdint>
#include <memory>

// Profile ids (GetProfileId).
#define PROFILE_ID_PLAIN 0u
#define PROFILE_ID_PKCS15 1u
#define PROFILE_ID_7816_15 2u
#define PROFILE_ID_SEIS 3u
#define PROFILE_ID_PASSPORT 4u
#define PROFILE_ID_GEMSAFE 5u
#define PROFILE_ID_BUYPASS 6u
#define PROFILE_ID_DOTNET 7u
#define PROFILE_ID_ACTIVID 8u
#define PROFILE_ID_PIV 9u
#define PROFILE_ID_TAGLIO 10u
#define PROFILE_ID_ACS 11u
#define PROFILE_ID_ESTEID 12u
#define PROFILE_ID_MIFARE 13u
#define PROFILE_ID_PRIMEMD 14u

// FormatPin modes.
#define PROFILE_PIN_VERIFY 0u
#define PROFILE_PIN_NEW 1u
#define PROFILE_PIN_UNBLOCK 2u

// PinInfo flags.
#define PIN_FLAG_CASE_SENSITIVE 0x01ull
#define PIN_FLAG_LOCAL 0x02ull
#define PIN_FLAG_CHANGE_DISABLED 0x04ull
#define PIN_FLAG_UNBLOCK_DISABLED 0x08ull
#define PIN_FLAG_INITIALIZED 0x10ull
#define PIN_FLAG_NEEDS_PADDING 0x20ull
#define PIN_FLAG_UNBLOCKING_PIN 0x40ull
#define PIN_FLAG_SO_PIN 0x80ull
#define PIN_FLAG_DIGITS 0x100ull
#define PIN_FLAG_BCD 0x200ull
#define PIN_FLAG_HALF_NIBBLE 0x400ull
#define PIN_FLAG_EXPIRED 0x800ull
#define PIN_FLAG_TWO_TRIES 0x1000ull
#define PIN_FLAG_ONE_TRY 0x2000ull
#define PIN_FLAG_LOCKED 0x4000ull
#define PIN_FLAG_SHA1 0x8000ull
#define PIN_FLAG_DES_REDUCED 0x10000ull
#define PIN_FLAG_PROFILE_MARK 0x20000ull
#define PIN_FLAG_FORMAT2 0x40000ull

// Added by GetPinStatusFlags when the PIN's unblocking PIN carries the
// profile mark.
#define PIN_STATUS_MARKED 0x80000000ull
// The tries left are not known.
#define PIN_TRIES_UNKNOWN 255u

// The data-object card id of the base and most profiles.
#define PROFILE_DATA_OBJECT_ID 0x80000001ull

// A length and bytes that stay valid while the profile lives.
struct ProfileBytes
{
    uint64_t length = 0;
    const uint8_t* data = nullptr;
};

// The profile name of a C_InitToken label: the label is a field padded
// with blanks, the name what stands before them.  A label of blanks only
// stays as it is (it asks for an erase).
ProfileBytes ProfileNameOfLabel(const ProfileBytes* label);

class CProfile
{
public:
    // The EF(DIR) record that selected this profile is copied (none: null).
    CProfile(CCard* card, CCache* cache, const uint8_t* efDir = nullptr, uint64_t efDirLength = 0);
    CProfile(const CProfile&) = delete;
    CProfile& operator=(const CProfile&) = delete;

    // ---- The 88 operations, in slot order ---------------------------------

    // 1. Frees the buffers (wiped) and the object store; card and cache are
    // left alone.
    virtual ~CProfile();
    // 2. The application index on a multi-application card.
    virtual void SetProfileIndex(uint64_t index);
    // 3. Object store, sort mode, the serial number handed to the card, the
    // root path; sets the initialised flag.  0.
    virtual CK_RV Initialize();
    // 4. True when the mask shares a bit with the feature byte.
    virtual bool TestFeature(uint64_t mask);
    // 5. Base nothing.
    virtual CK_RV Refresh();
    // 6. Initialisation from the profile configuration "SmartCardProfile
    // <label>" (ProfileInit.cpp).
    virtual CK_RV InitToken(PinRecord* soPin, const ProfileBytes* label);
    // 7. GetTokenLabel into a 64-byte field, trailing blanks cut, at most
    // *length bytes copied; the copied length (also in *length).
    virtual uint64_t GetTokenLabelTrimmed(uint8_t pinType, char* out, uint64_t* length, bool suffix);
    // 8. "SmartCard" blank-padded to size, with " (PINn)" for a user PIN
    // when asked; CKR_BUFFER_TOO_SMALL for a size of 16 or less.
    virtual CK_RV GetTokenLabel(uint8_t pinType, char* out, uint64_t size, bool suffix);
    // 9. The profile's manufacturer text, else the card's; blank-padded.
    virtual CK_RV GetManufacturerId(char* field, uint64_t width);
    // 10. The application version.
    virtual CK_RV GetVersion(uint8_t* major, uint8_t* minor);
    // 11.
    virtual uint32_t GetProfileId();
    // 12. Tries left of a user PIN, plus PIN_STATUS_MARKED.
    virtual uint64_t GetPinStatusFlags(uint8_t pinType);
    // 13. Days after which a PIN counts as expired; 0 = never.
    virtual uint64_t GetPinExpire();
    // 14. - 15. The card's mechanisms (the info limited by the key-size
    // settings).
    virtual CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count);
    virtual CK_RV GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info);
    // 16. The text that names this card in the cache.
    virtual const CBuffer& GetCacheId();
    // 17. Blank-filled field; id 0: the card's serial number, else
    // GetSerialNumber of this profile.
    virtual CK_RV GetSerialNumberPadded(char* field, uint64_t width);
    // 18. At most 32 characters, trailing blanks removed; *length: room in,
    // characters out.
    virtual CK_RV GetSerialNumber(char* text, uint64_t* length);
    // 19. - 20. Base CKR_FUNCTION_NOT_SUPPORTED.
    virtual CK_RV SetSerialNumber(const uint8_t* data, uint64_t length, PinRecord* pin);
    virtual CK_RV SetTokenLabel(const uint8_t* label, uint64_t length, PinRecord* pin);
    // 21. The four memory counters of the token information: unknown.
    virtual CK_RV GetMemoryInfo(CK_TOKEN_INFO* info);
    // 22. Whether the cached data of the card must be dropped.
    virtual bool CheckCardChanged(bool force);
    // 23. Base false.
    virtual bool CheckUpdateCounter();
    // 24. Base 0: no counter.
    virtual uint32_t IncrementUpdateCounter(PinRecord* pin, bool flag);
    // 25. Counts a change and gives the new counter to the cache.
    virtual void MarkCardUpdated(PinRecord* pin, bool flag);
    // 26. - 37. PINs (ProfilePin.cpp).
    virtual uint64_t GetPinCount();
    virtual bool HasPin(uint8_t pinType);
    virtual CK_RV GetPinInfo(uint8_t pinType, PinInfo* info);
    virtual CK_RV GetPinReference(uint8_t pinType, uint8_t* reference);
    virtual CK_RV ResetPinStatus(PinRecord* pin);
    virtual uint64_t GetPinStatusCached(PinRecord* pin);
    virtual uint64_t GetPinStatus(uint8_t pinType);
    virtual CK_RV FormatPin(uint32_t mode, PinRecord* pin);
    virtual CK_RV VerifyPin(PinRecord* pin, bool select);
    virtual CK_RV ChangePin(PinRecord* oldPin, PinRecord* newPin);
    virtual CK_RV UnlockPin(PinRecord* unblock, PinRecord* newPin);
    virtual CK_RV VerifyChallenge(const CardSpan* response);
    // 38. An object's value (*output: capacity in, length out): memory,
    // pseudo file, cache, then the card without PIN and with PIN.
    virtual CK_RV ReadObjectData(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t mode);
    // 39. A key's public components.
    virtual CK_RV ReadKey(CardPath* keyPath, CardKeyRecord* key, PinRecord* pin);
    // 40. Writes a file; its cached copy is dropped whatever the result.
    virtual CK_RV WriteObjectData(CardPath* path, const CardSpan* data, PinRecord* pin);
    // 41. - 45. The enumerators: one object and 0 per call, any other result
    // ends the kind.  The base has one data object, the ATR.
    virtual CK_RV LoadPrivateKeys(uint64_t* keyType, CardPath* path, ProfileBytes* id, ProfileBytes* label,
                                  uint64_t* flags, uint64_t* counter, PinRecord* pin);
    virtual CK_RV LoadPublicKeys(uint64_t* keyType, CardPath* path, ProfileBytes* id, ProfileBytes* label,
                                 uint64_t* flags, uint64_t* counter);
    virtual CK_RV LoadSecretKeys(uint64_t* keyType, CardPath* path, ProfileBytes* id, ProfileBytes* label,
                                 uint64_t* flags, uint64_t* counter);
    virtual CK_RV LoadCertificates(uint64_t* certificateType, CardPath* path, ProfileBytes* id,
                                   ProfileBytes* label, uint64_t* flags, uint64_t* counter);
    virtual CK_RV LoadDataObjects(uint64_t* cardId, CardPath* path, ProfileBytes* label,
                                  ProfileBytes* application, ProfileBytes* objectId, uint64_t* flags,
                                  uint64_t* counter, PinRecord* pin);
    // 46. - 56. Object creation and changes: refused by the base.
    virtual CK_RV CreatePrivateKey(uint64_t keyType, const ProfileBytes* label, const ProfileBytes* id,
                                   CardKeyRecord* key, uint64_t* flags, PinRecord* pin, CardPath* path);
    virtual CK_RV CreatePublicKey(uint64_t keyType, const ProfileBytes* label, const ProfileBytes* id,
                                  CardKeyRecord* key, uint64_t* flags, PinRecord* pin, CardPath* path);
    virtual CK_RV CreateCertificate(uint64_t certificateType, const ProfileBytes* label,
                                    const ProfileBytes* id, const ProfileBytes* value, uint64_t flags,
                                    PinRecord* pin, CardPath* path);
    virtual CK_RV CreateDataObject(uint64_t cardId, const ProfileBytes* label,
                                   const ProfileBytes* application, const ProfileBytes* objectId,
                                   const ProfileBytes* value, uint64_t flags, PinRecord* pin, CardPath* path);
    virtual CK_RV DestroyPrivateKey(CardPath* path, PinRecord* pin);
    virtual CK_RV DestroyPublicKey(CardPath* path, PinRecord* pin);
    virtual CK_RV DestroyCertificate(CardPath* path, PinRecord* pin);
    virtual CK_RV DestroyDataObject(CardPath* path, PinRecord* pin);
    virtual CK_RV SetValue(CK_OBJECT_CLASS objectClass, CardPath* path, const ProfileBytes* value,
                           PinRecord* pin);
    virtual CK_RV SetLabel(CK_OBJECT_CLASS objectClass, CardPath* path, const ProfileBytes* value,
                           PinRecord* pin);
    virtual CK_RV SetId(CK_OBJECT_CLASS objectClass, CardPath* path, const ProfileBytes* value,
                        PinRecord* pin);
    // 57. - 60. Forwarded to the card, with one PIN-pad retry.
    virtual CK_RV Encrypt(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
                          CardSpan* output);
    // The mechanism parameter (null or empty for none) is the application's,
    // unchanged; the card drivers take none, so the base refuses one rather
    // than decrypt with other padding parameters than the caller's.
    virtual CK_RV Decrypt(CK_MECHANISM_TYPE mechanism, const CardSpan* parameter, CardPath* key,
                          PinRecord* pin, const CardSpan* input, CardSpan* output);
    virtual CK_RV Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
                       CardSpan* output);
    // A signature whose mechanism carries a parameter (the hash, MGF and
    // salt length of PSS that the card pads itself); the base forwards one
    // without a parameter to Sign and refuses any other, since no card
    // driver takes padding parameters.
    virtual CK_RV SignWithParameter(CK_MECHANISM_TYPE mechanism, const CardSpan* parameter, CardPath* key,
                                    PinRecord* pin, const CardSpan* input, CardSpan* output);
    virtual CK_RV DeriveKey(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin,
                            const CardSpan* parameters, CardSpan* output);
    // 61. - 62. Refused by the base.
    virtual CK_RV GenerateKeyPair(uint64_t keyType, const ProfileBytes* id, const ProfileBytes* publicLabel,
                                  const ProfileBytes* privateLabel, uint64_t publicFlags,
                                  uint64_t privateFlags, PinRecord* pin, CardKeyRecord* key,
                                  CardPath* publicPath, CardPath* privatePath);
    virtual CK_RV ResetToken(PinRecord* soPin);
    // 63. Drops the card's section of the cache.
    virtual void ClearCache();
    // 64. - 66. The state word of logged-in PIN types.
    virtual void SetStateFlag(uint8_t mask, bool set);
    virtual bool TestStateFlag(uint8_t mask);
    virtual void ClearStateFlags();
    // 67. - 70. The application and the paths inside it (ProfileFiles.cpp).
    virtual CK_RV SetCardApplication(bool select);
    virtual CK_RV SelectApplication(CardPath* path);
    virtual bool IsRelativePath(const CardPath* path);
    virtual bool MakeAbsolutePath(CardPath* path);
    // 71. - 72. A secure-messaging session of the card.
    virtual CK_RV StartSecureSession();
    virtual void EndSecureSession();
    // 73. A suggested path as given, else a free file id of the card.
    virtual CK_RV GetPathForNewObject(uint64_t objectFlags, CardPath* path);
    // 74. - 75. The file cache.
    virtual bool ReadCachedFile(CardPath* path, CardSpan* output, bool der);
    virtual CK_RV WriteCachedFile(CardPath* path, const CardSpan* data, bool isPrivate);
    // 76. The label of the application from its EF(DIR) record, a new text
    // the caller frees (free()); null when none.
    virtual char* GetApplicationLabel();
    // 77. - 83. Token initialisation and reset from the profile
    // configuration (ProfileInit.cpp, ProfileConfiguration.cpp,
    // ProfileReset.cpp).
    virtual CK_RV ConvertProfileEntry(const char* section, const char* pathText, const char* valueText,
                                      CardPath* path, uint64_t* type, uint64_t* size, CardAccessList* access,
                                      CBuffer* content);
    virtual CK_RV SpecialProfileHandling(const char* section, CardPath* path, uint64_t type, uint64_t size,
                                         CBuffer* content);
    virtual CK_RV OpenProfileConfiguration(const ProfileBytes* label, char* section, uint64_t size,
                                           CConfig* config);
    virtual bool GetResetContentById(uint16_t fileId, CBuffer* output, uint8_t fill);
    virtual bool GetResetContent(const ProfileBytes* path, CBuffer* output, uint8_t fill);
    virtual bool GetResetValue(const char* name, CBuffer* output, uint8_t fill, bool decodeHex);
    virtual CK_RV DeleteResetFiles(PinRecord* soPin);
    // 84. - 86. The card's per-card settings.
    virtual bool GetCardConfigNumber(const char* section, const char* key, uint32_t variant,
                                     uint32_t* number);
    virtual bool GetCardConfigBool(const char* section, const char* key, uint32_t variant, bool* flag);
    virtual bool GetCardConfigString(const char* section, const char* key, uint32_t variant, char* buffer,
                                     size_t size);
    // 87. - 88. 3-byte tag ids (the low 24 bits of a number, high byte
    // first).
    virtual void MakeTagId(uint64_t number, CardPath* path);
    virtual bool IsTagId(const CardPath* path, uint64_t number);

    // ---- Data, in this order ------------------------------------------------

    uint8_t initialised = 0;
    uint8_t secureSessionOpen = 0;
    // The manufacturer of the token information; null asks the card.
    const char* manufacturerText = nullptr;
    uint8_t versionMajor = 0;
    uint8_t versionMinor = 0;
    uint32_t profileId = PROFILE_ID_PLAIN;
    CCard* card;
    CCache* cache;
    CBuffer cacheId;
    // Made by Initialize with the sort mode; handles 0x10001 to 0x10081.
    std::unique_ptr<CStoreObject> objectStore;
    uint64_t sortMode = 2;
    CBuffer efDirRecord;
    CBuffer applicationPath;
    CBuffer applicationId;
    uint8_t selectionPending = 0;
    uint8_t verifiedOnPinPad = 0;
    uint64_t profileIndex = 0;
    uint8_t stateWord = 0;
    // 0 = no expiry; 0xFFFFFFFF = not yet computed.
    uint64_t pinExpire = 0;
    uint8_t featureByte = 0;
    CBuffer spare;

protected:
    // The card's reader, or null.
    CReader* Reader() const;
    bool ReaderHasPinPad() const;
    // Prepares a PIN record for a card operation: formatted (mode 0), its
    // description, its reference and its local flag; the first failure is
    // traced and returned.
    CK_RV PreparePin(PinRecord* pin);
    // The description of the last PIN operation, kept while the profile
    // lives.
    PinInfo* LastPinInfo() { return &m_pinInfo; }
    // The PinInfo flag of the PIN's tries left (the cached status of its
    // reference): locked, one or two tries; 0 otherwise.
    uint64_t PinTriesFlags(uint8_t pinType);
    // The cache key of a file: a 2-byte path prefixed with the application
    // path (or AID) when that fits in 64 bytes.
    void CacheKeyOf(const CardPath* path, uint8_t key[64], CacheKeyDescriptor* descriptor);

private:
    // Guards the pair GetSerialNumber / GetSerialNumberPadded against a
    // derived profile that overrides neither.
    uint8_t m_serialDepth = 0;
    // The PIN description of the last PIN operation (PinRecord::pinInfo
    // points here, never at a description that goes out of scope).
    PinInfo m_pinInfo;

    enum class CardCrypto
    {
        Encrypt,
        Decrypt,
        Sign,
        Derive
    };
    // word: what the card's Decrypt takes beside the mechanism (0 or the
    // address of the OAEP parameters).
    CK_RV ForwardCrypto(CardCrypto operation, CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin,
                        const CardSpan* input, CardSpan* output, uint64_t word = 0);
    CK_RV CallCardCrypto(CardCrypto operation, CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin,
                         const CardSpan* input, CardSpan* output, uint64_t word = 0);
    CK_RV ReadPseudoFile(CardPath* path, CardSpan* output);
    // Sets and clears the reader's one-shot PIN-pad request.
    void RequestPinPad(uint8_t mode, const PinInfo& info);
    void ClearPinPad();
    uint32_t PinStatusKey(uint8_t pinType) const;
    // PIN encoding (ProfilePin.cpp): the description of a PIN type (an
    // unblocking type's own first, else that of its PIN); the checks of a
    // value before it is encoded (buffer room, length unless raw, on a PIN
    // pad or kept logged in, digits), the first failure traced.
    CK_RV GetPinInfoForFormat(uint8_t pinType, PinInfo* info);
    CK_RV CheckPinValue(const PinRecord& pin, uint64_t minimum, const PinInfo& info, uint64_t flags,
                        bool raw);

    // Token initialisation (ProfileInit.cpp): the erase the section asks
    // for before its entries (failures traced and passed over); one entry
    // converted, then created or written, then followed up; the card
    // operation of an entry's type; what follows a created entry (the SO
    // logs in again below a PIN object it manages, an EF is selected).
    void EraseBeforeInit(CConfig* config, const char* section, PinRecord* soPin);
    CK_RV ApplyProfileEntry(const char* section, const char* key, const char* value, bool simpleErase,
                            PinRecord* soPin, const char* pukText, CBuffer* content);
    CK_RV CreateProfileEntry(uint64_t type, bool update, uint64_t size, const CardAccessList& access,
                             PinRecord* soPin, const char* pukText, const CBuffer* content, CardPath* path);
    CK_RV FollowProfileEntry(uint64_t type, const CardAccessList& access, const CardPath& entryPath,
                             PinRecord* soPin);
    // A section without entries: the card erased for an erase label, else
    // the section is missing.
    CK_RV InitWithoutEntries(const ProfileBytes& name, const ProfileBytes* label, const char* section,
                             PinRecord* soPin);
    // Selects the application of an "AID:<hex>:<path>" entry; *filePath the
    // text after it.
    CK_RV SelectEntryApplication(const char* pathText, const char** filePath);
};
