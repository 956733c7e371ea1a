// Construction, the token information, the enumerators and the operations
// the base refuses.
#include "pkcs11/profiles/CProfile.h"

#include "foundation/trace/Trace.h"
#include "pkcs11/profiles/ProfileSettings.h"

#include <algorithm>
#include <cstring>

namespace
{

// The handle range of a profile's object store.
constexpr CK_ULONG kFirstObjectHandle = 0x10001;
constexpr CK_ULONG kLastObjectHandle = 0x10081;

CK_RV Refuse(const char* message, CK_RV rv)
{
    TraceWrite(message);
    return rv;
}

void BlankFill(char* field, uint64_t width, const char* text)
{
    std::memset(field, ' ', width);
    if (text != nullptr)
        std::memcpy(field, text, std::min<uint64_t>(std::strlen(text), width));
}

} // namespace

CProfile::CProfile(CCard* cardDriver, CCache* dataCache, const uint8_t* efDir, uint64_t efDirLength)
    : card(cardDriver), cache(dataCache)
{
    if (efDir != nullptr && efDirLength != 0)
        efDirRecord.Assign(efDir, efDirLength);
}

CProfile::~CProfile() = default;

void CProfile::SetProfileIndex(uint64_t index)
{
    profileIndex = index;
}

CK_RV CProfile::Initialize()
{
    const int64_t configured = ProfileGlobalSettings().objectSortMode.load();
    if (configured >= 0 && configured <= 2)
        sortMode = static_cast<uint64_t>(configured);
    if (!objectStore)
    {
        objectStore = std::make_unique<CStoreObject>(sortMode);
        const CK_RV rv = objectStore->Create(kFirstObjectHandle, kLastObjectHandle);
        if (rv != CKR_OK)
            return rv;
    }

    char serial[33] = {};
    uint64_t length = 32;
    if (GetSerialNumber(serial, &length) == CKR_OK)
        card->SetSerialNumber(reinterpret_cast<const uint8_t*>(serial), length);
    if (applicationPath.length != 0)
        card->SetRootPath(applicationPath.data, applicationPath.length);
    initialised = 1;
    return CKR_OK;
}

bool CProfile::TestFeature(uint64_t mask)
{
    return (mask & featureByte) != 0;
}

CK_RV CProfile::Refresh()
{
    return CKR_OK;
}

CK_RV CProfile::GetManufacturerId(char* field, uint64_t width)
{
    if (manufacturerText == nullptr)
        return card->GetManufacturerPadded(field, width);
    BlankFill(field, width, manufacturerText);
    return CKR_OK;
}

CK_RV CProfile::GetVersion(uint8_t* major, uint8_t* minor)
{
    *major = versionMajor;
    *minor = versionMinor;
    return CKR_OK;
}

uint32_t CProfile::GetProfileId()
{
    return profileId;
}

CK_RV CProfile::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count)
{
    return card->GetMechanismList(list, count);
}

CK_RV CProfile::GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info)
{
    const CK_RV rv = card->GetMechanismInfo(mechanism, info);
    if (rv == CKR_OK)
        card->LimitKeySizes(mechanism, info);
    return rv;
}

const CBuffer& CProfile::GetCacheId()
{
    return cacheId;
}

CK_RV CProfile::GetSerialNumberPadded(char* field, uint64_t width)
{
    std::memset(field, ' ', width);
    char serial[64] = {};
    uint64_t length = std::min<uint64_t>(width, 32);
    CK_RV rv;
    if (profileId == PROFILE_ID_PLAIN)
    {
        length = sizeof serial - 1;
        rv = card->GetSerialNumber(serial, &length);
    }
    else
    {
        // A derived profile overrides one of the pair; one that overrides
        // neither would call round in a circle.
        if (m_serialDepth != 0)
            return CKR_FUNCTION_NOT_SUPPORTED;
        ++m_serialDepth;
        rv = GetSerialNumber(serial, &length);
        --m_serialDepth;
    }
    if (rv == CKR_OK)
        std::memcpy(field, serial, std::min<uint64_t>({length, width, sizeof serial}));
    return rv;
}

CK_RV CProfile::GetSerialNumber(char* text, uint64_t* length)
{
    if (m_serialDepth != 0)
        return CKR_FUNCTION_NOT_SUPPORTED;
    const uint64_t width = std::min<uint64_t>(*length, 32);
    char field[32];
    ++m_serialDepth;
    const CK_RV rv = GetSerialNumberPadded(field, width);
    --m_serialDepth;
    if (rv != CKR_OK)
        return rv;
    uint64_t used = width;
    while (used != 0 && field[used - 1] == ' ')
        --used;
    std::memcpy(text, field, used);
    if (used < *length)
        text[used] = '\0';
    *length = used;
    return CKR_OK;
}

CK_RV CProfile::SetSerialNumber(const uint8_t*, uint64_t, PinRecord*)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CProfile::SetTokenLabel(const uint8_t*, uint64_t, PinRecord*)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CProfile::GetMemoryInfo(CK_TOKEN_INFO* info)
{
    info->ulTotalPublicMemory = 0xFFFFFFFF;
    info->ulFreePublicMemory = 0xFFFFFFFF;
    info->ulTotalPrivateMemory = 0xFFFFFFFF;
    info->ulFreePrivateMemory = 0xFFFFFFFF;
    return CKR_OK;
}

bool CProfile::CheckUpdateCounter()
{
    return false;
}

uint32_t CProfile::IncrementUpdateCounter(PinRecord*, bool)
{
    return 0;
}

// ---- Enumerators ------------------------------------------------------------

CK_RV CProfile::LoadPrivateKeys(uint64_t*, CardPath*, ProfileBytes*, ProfileBytes*, uint64_t*, uint64_t*,
                                PinRecord*)
{
    return Refuse("Profile - No private keys available", CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV CProfile::LoadPublicKeys(uint64_t*, CardPath*, ProfileBytes*, ProfileBytes*, uint64_t*, uint64_t*)
{
    return Refuse("Profile - No public keys available", CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV CProfile::LoadSecretKeys(uint64_t*, CardPath*, ProfileBytes*, ProfileBytes*, uint64_t*, uint64_t*)
{
    return Refuse("Profile - No secret keys available", CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV CProfile::LoadCertificates(uint64_t*, CardPath*, ProfileBytes*, ProfileBytes*, uint64_t*, uint64_t*)
{
    return Refuse("Profile - No certificates available", CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV CProfile::LoadDataObjects(uint64_t* cardId, CardPath* path, ProfileBytes* label,
                                ProfileBytes* application, ProfileBytes* objectId, uint64_t* flags,
                                uint64_t* counter, PinRecord*)
{
    if (*counter != 0)
    {
        ++*counter;
        return CKR_FUNCTION_FAILED;
    }
    static const uint8_t kLabel[] = {'A', 'T', 'R'};
    *cardId = PROFILE_DATA_OBJECT_ID;
    *path = CardPath();
    const uint64_t length = std::min<uint64_t>(card->atr.length, CARD_PATH_INLINE);
    if (length != 0)
        std::memcpy(path->inlinePath, card->atr.data, length);
    path->valueHeld = 1;
    path->valueLength = length;
    path->value = path->inlinePath;
    *label = ProfileBytes{sizeof kLabel, kLabel};
    *application = ProfileBytes{};
    *objectId = ProfileBytes{};
    *flags = kObjectShownByAll;
    *counter = 1;
    return CKR_OK;
}

// ---- Refused changes ----------------------------------------------------------

CK_RV CProfile::CreatePrivateKey(uint64_t, const ProfileBytes*, const ProfileBytes*, CardKeyRecord*,
                                 uint64_t*, PinRecord*, CardPath*)
{
    return Refuse("Profile - Create of private key not implemented", CKR_FUNCTION_FAILED);
}

CK_RV CProfile::CreatePublicKey(uint64_t, const ProfileBytes*, const ProfileBytes*, CardKeyRecord*, uint64_t*,
                                PinRecord*, CardPath*)
{
    return Refuse("Profile - Create of public key not implemented", CKR_FUNCTION_FAILED);
}

CK_RV CProfile::CreateCertificate(uint64_t, const ProfileBytes*, const ProfileBytes*, const ProfileBytes*,
                                  uint64_t, PinRecord*, CardPath*)
{
    return Refuse("Profile - Create of certificate key not implemented", CKR_FUNCTION_FAILED);
}

CK_RV CProfile::CreateDataObject(uint64_t, const ProfileBytes*, const ProfileBytes*, const ProfileBytes*,
                                 const ProfileBytes*, uint64_t, PinRecord*, CardPath*)
{
    return Refuse("Profile - Create of data object not implemented", CKR_FUNCTION_FAILED);
}

CK_RV CProfile::DestroyPrivateKey(CardPath*, PinRecord*)
{
    return Refuse("Profile - Destroy of private key not implemented", CKR_FUNCTION_FAILED);
}

CK_RV CProfile::DestroyPublicKey(CardPath*, PinRecord*)
{
    return Refuse("Profile - Destroy of public key not implemented", CKR_FUNCTION_FAILED);
}

CK_RV CProfile::DestroyCertificate(CardPath*, PinRecord*)
{
    return Refuse("Profile - Destroy of certificate not implemented", CKR_FUNCTION_FAILED);
}

CK_RV CProfile::DestroyDataObject(CardPath*, PinRecord*)
{
    return Refuse("Profile - Destroy of data object not implemented", CKR_FUNCTION_FAILED);
}

CK_RV CProfile::SetValue(CK_OBJECT_CLASS, CardPath*, const ProfileBytes*, PinRecord*)
{
    return Refuse("Profile - Set of CKA_VALUE not implemented", CKR_ATTRIBUTE_READ_ONLY);
}

CK_RV CProfile::SetLabel(CK_OBJECT_CLASS, CardPath*, const ProfileBytes*, PinRecord*)
{
    return Refuse("Profile - Set of CKA_LABEL not implemented", CKR_ATTRIBUTE_READ_ONLY);
}

CK_RV CProfile::SetId(CK_OBJECT_CLASS, CardPath*, const ProfileBytes*, PinRecord*)
{
    return Refuse("Profile - Set of CKA_ID not implemented", CKR_ATTRIBUTE_READ_ONLY);
}

CK_RV CProfile::GenerateKeyPair(uint64_t, const ProfileBytes*, const ProfileBytes*, const ProfileBytes*,
                                uint64_t, uint64_t, PinRecord*, CardKeyRecord*, CardPath*, CardPath*)
{
    return Refuse("Profile - Generate of key pair not implemented", CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV CProfile::ResetToken(PinRecord*)
{
    return Refuse("Profile - Reset not implemented", CKR_FUNCTION_NOT_SUPPORTED);
}

void CProfile::ClearCache()
{
    if (cache != nullptr)
        cache->RemoveCard(cacheId.data, cacheId.length, false);
}

// ---- State word -------------------------------------------------------------

void CProfile::SetStateFlag(uint8_t mask, bool set)
{
    if (set)
        stateWord |= mask;
    else
        stateWord &= static_cast<uint8_t>(~mask);
}

bool CProfile::TestStateFlag(uint8_t mask)
{
    return (stateWord & mask) != 0;
}

void CProfile::ClearStateFlags()
{
    stateWord = 0;
}

CK_RV CProfile::StartSecureSession()
{
    SelectApplication(nullptr);
    const bool open = card->StartSecureMessaging();
    if (open)
        secureSessionOpen = 1;
    return open ? CKR_OK : CKR_FUNCTION_FAILED;
}

void CProfile::EndSecureSession()
{
    card->ClearSecureMessaging(false);
    secureSessionOpen = 0;
}

CK_RV CProfile::GetPathForNewObject(uint64_t objectFlags, CardPath* path)
{
    if (path->suggested)
    {
        TraceWrite("Profile - Will use suggested path for new object");
        return CKR_OK;
    }
    return card->FindFreeFileId(objectFlags, path);
}

// ---- Per-card settings and tag ids -------------------------------------------

bool CProfile::GetCardConfigNumber(const char* section, const char* key, uint32_t variant, uint32_t* number)
{
    return card->GetCardConfigNumber(section, key, variant, number);
}

bool CProfile::GetCardConfigBool(const char* section, const char* key, uint32_t variant, bool* flag)
{
    return card->GetCardConfigBool(section, key, variant, flag);
}

bool CProfile::GetCardConfigString(const char* section, const char* key, uint32_t variant, char* buffer,
                                   size_t size)
{
    return card->GetCardConfigString(section, key, variant, buffer, size);
}

void CProfile::MakeTagId(uint64_t number, CardPath* path)
{
    const uint8_t bytes[3] = {static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 8),
                              static_cast<uint8_t>(number)};
    path->SetPath(bytes, sizeof bytes);
}

bool CProfile::IsTagId(const CardPath* path, uint64_t number)
{
    return path->length == 3 && path->path != nullptr &&
           path->path[0] == static_cast<uint8_t>(number >> 16) &&
           path->path[1] == static_cast<uint8_t>(number >> 8) &&
           path->path[2] == static_cast<uint8_t>(number);
}

CReader* CProfile::Reader() const
{
    return card->reader;
}

bool CProfile::ReaderHasPinPad() const
{
    return card->reader != nullptr && card->reader->pinPadPresent != 0;
}
