// The SEIS profile (see CProfileSeis.h): the card number, the PIN
// description and the fixed keys, certificates and data object.
#include "pkcs11/profiles/seis/CProfileSeis.h"

#include "foundation/trace/Trace.h"
#include "pkcs11/profiles/ProfileFeatures.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace
{

const uint8_t kSeisNumberPath[] = {0x3F, 0x00, 0x10, 0x00};
// Both key paths have the same length, and so do both certificate paths. The load methods rely on
// this, as they use the size of the first array for either row.
const uint8_t kSeisFirstKey[] = {0x3F, 0x00, 0x5E, 0x15, 0x5E, 0x03};
const uint8_t kSeisSecondKey[] = {0x3F, 0x00, 0x5E, 0x15, 0x5E, 0x01};
const uint8_t kSeisFirstCertificate[] = {0x3F, 0x00, 0x5E, 0x15, 0x5E, 0x04};
const uint8_t kSeisSecondCertificate[] = {0x3F, 0x00, 0x5E, 0x15, 0x5E, 0x05};
const uint8_t kSeisSerialPseudoFile[] = {0xFF, 0xFF, 0x00};

constexpr uint8_t kSeisNumberTag = 0x5A;
constexpr uint64_t kSeisNumberRoom = 32;
// With at most 31 digits, a decoded number stays below kSeisCacheIdLimit, which
// GetSerialNumberPadded checks later.
constexpr uint64_t kSeisMaximumDigits = 31;
constexpr uint64_t kSeisCacheIdLimit = 32;

// PIN 1, private, sensitive, always sensitive, never extractable; the
// first key also deciphers and unwraps.
constexpr uint64_t kSeisKeyFlags =
    0x01 | kObjectPrivate | kObjectSensitive | kObjectAlwaysSensitive | kObjectNeverExtractable;
constexpr uint64_t kSeisFirstKeyUsage = kObjectEncrypt | kObjectSign | kObjectSignRecover | kObjectWrap;
constexpr uint64_t kSeisSecondKeyUsage = kObjectSign | kObjectSignRecover;
// PIN 1, modifiable.
constexpr uint64_t kSeisCertificateFlags = 0x01 | kObjectModifiable;

struct SeisKeyRow
{
    const uint8_t* key;
    const uint8_t* certificate;
    uint64_t usage;
    const char* label;
};

// Both load methods walk this table with the caller's counter. A key and its certificate are
// matched by sharing a row, so splitting or reordering the columns would pair them wrongly.
const SeisKeyRow kSeisKeys[] = {
    {kSeisFirstKey, kSeisFirstCertificate, kSeisFirstKeyUsage, "Digital Signature"},
    {kSeisSecondKey, kSeisSecondCertificate, kSeisSecondKeyUsage, "Non Repudiation"},
};
constexpr uint64_t kSeisKeyCount = sizeof kSeisKeys / sizeof kSeisKeys[0];

// Takes one byte as two decimal digits, so 0x16 gives 16 and not 22.
uint64_t SeisBcd(uint8_t value)
{
    return (value >> 4) * 10u + (value & 0x0F);
}

} // namespace

bool SeisDecodeNumber(const uint8_t* data, uint64_t length, std::string* number)
{
    number->clear();
    if (data == nullptr || length == 0 || data[0] != kSeisNumberTag)
        return false;
    uint8_t file[kSeisNumberRoom] = {};
    length = std::min<uint64_t>(length, sizeof file);
    std::memcpy(file, data, length);
    uint64_t count = 0;
    uint64_t at = 0;
    // The second byte is taken as a length if that many bytes follow it; the digit count is then
    // in byte 2 and the digits start at byte 3. 5A 05 08 12 34 56 78 gives "12345678". Otherwise
    // the second byte is itself the count: in 5A 08 12 34 56 78 only four bytes follow, so eight
    // digits are read from byte 2.
    if (length >= 2 && file[1] <= length - 2)
    {
        count = SeisBcd(file[2]);
        at = 3;
    }
    else
    {
        count = SeisBcd(file[1]);
        at = 2;
    }
    count = std::min(count, kSeisMaximumDigits);
    for (uint64_t digit = 0; digit < count; ++digit)
    {
        const uint64_t index = at + digit / 2;
        if (index >= sizeof file)
            break;
        const uint8_t nibble = digit % 2 == 0 ? file[index] >> 4 : file[index] & 0x0F;
        // A nibble above 9, such as a filler F, ends the number early. The digits before it are
        // kept and the result is still true, so a true result may come with fewer digits than the
        // count says, or none.
        if (nibble > 9)
            break;
        number->push_back(static_cast<char>('0' + nibble));
    }
    return true;
}

CProfileSeis::CProfileSeis(CCard* seisCard, CCache* cardCache, const uint8_t* record, uint64_t recordLength)
    : CProfile(seisCard, cardCache, record, recordLength)
{
    profileId = PROFILE_ID_SEIS;
    versionMajor = 1;
    versionMinor = 0;
}

CProfile* MakeProfileSeis(CCard* card, CCache* cache, const uint8_t* record, uint64_t recordLength, uint32_t)
{
    // The caller gets a null pointer both for a missing card and when the allocation fails, and
    // otherwise owns the new profile.
    if (card == nullptr)
        return nullptr;
    return new (std::nothrow) CProfileSeis(card, cache, record, recordLength);
}

CK_RV CProfileSeis::Initialize()
{
    const CK_RV rv = CProfile::Initialize();
    if (rv != CKR_OK)
        TraceWrite("ProfileSEIS - Generic initialize failed");
    return rv;
}

CK_RV CProfileSeis::GetSerialNumberPadded(char* field, uint64_t width)
{
    // Until the base marks the profile as initialised, each call reads the number again and
    // refills cacheId. After that the stored number is used and the card is left alone.
    if (!initialised)
    {
        uint8_t content[kSeisNumberRoom] = {};
        CardPath path;
        path.SetPath(kSeisNumberPath, sizeof kSeisNumberPath);
        CardSpan output{sizeof content, content};
        PinRecord noPin;
        const CK_RV rv = ReadObjectData(&path, &output, &noPin, 0);
        if (rv != CKR_OK)
            return rv;
        const uint64_t length = std::min<uint64_t>(output.length, sizeof content);
        std::string number;
        if (!SeisDecodeNumber(content, length, &number))
            return CKR_DEVICE_ERROR;
        if (cacheId.Assign(number.data(), number.size()) != CKR_OK)
            return CKR_HOST_MEMORY;
        // The cache receives the file's bytes as they were read, not the decoded digits, so that a
        // later reader of this path can decode them in the same way.
        const CardSpan stored{length, content};
        WriteCachedFile(&path, &stored, false);
    }
    else if (cacheId.length >= kSeisCacheIdLimit)
        return CKR_BUFFER_TOO_SMALL;
    // A null field is allowed: the call then serves only to fill cacheId.
    if (field == nullptr)
        return CKR_OK;
    std::memset(field, ' ', width);
    const uint64_t shown = std::min<uint64_t>(cacheId.length, width);
    // The copy starts at the end of the number, so 20 digits in a field of 16 lose their first
    // four. A shorter number stands at the left with blanks after it, and the field gets no
    // terminator.
    if (shown != 0)
        std::memcpy(field, cacheId.data + cacheId.length - shown, shown);
    return CKR_OK;
}

CK_RV CProfileSeis::GetPinInfo(uint8_t, PinInfo* info)
{
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    *info = PinInfo();
    // The values are fixed for this layout. The PIN type is ignored and the card is not asked.
    info->minimumLength = 4;
    info->maximumLength = 8;
    info->storedLength = 8;
    info->padByte = 0;
    info->flags = PIN_FLAG_INITIALIZED | PIN_FLAG_NEEDS_PADDING;
    return CKR_OK;
}

CK_RV CProfileSeis::LoadPrivateKeys(uint64_t* keyType, CardPath* path, ProfileBytes* id, ProfileBytes* label,
                                    uint64_t* flags, uint64_t* counter, PinRecord*)
{
    // The counter is the row to return next, and the caller starts it at 0. Once both rows are
    // used up, the error ends the enumeration.
    if (*counter >= kSeisKeyCount)
        return CKR_DEVICE_ERROR;
    const SeisKeyRow& row = kSeisKeys[*counter];
    ++*counter;
    *keyType = CKK_RSA;
    *path = CardPath();
    // The key's id, set below, is its certificate's path. LoadCertificates gives the same bytes as
    // its id, and that is what links the two objects.
    path->SetPath(row.key, sizeof kSeisFirstKey);
    *id = ProfileBytes{sizeof kSeisFirstCertificate, row.certificate};
    *label = ProfileBytes{};
    *flags = kSeisKeyFlags | row.usage;
    return CKR_OK;
}

CK_RV CProfileSeis::LoadCertificates(uint64_t* certificateType, CardPath* path, ProfileBytes* id,
                                     ProfileBytes* label, uint64_t* flags, uint64_t* counter)
{
    if (*counter >= kSeisKeyCount)
        return CKR_DEVICE_ERROR;
    const SeisKeyRow& row = kSeisKeys[*counter];
    ++*counter;
    *certificateType = CKC_X_509;
    *path = CardPath();
    path->SetPath(row.certificate, sizeof kSeisFirstCertificate);
    *id = ProfileBytes{sizeof kSeisFirstCertificate, row.certificate};
    *label = ProfileBytes{std::strlen(row.label), reinterpret_cast<const uint8_t*>(row.label)};
    *flags = kSeisCertificateFlags;
    return CKR_OK;
}

CK_RV CProfileSeis::LoadDataObjects(uint64_t* cardId, CardPath* path, ProfileBytes* label,
                                    ProfileBytes* application, ProfileBytes* objectId, uint64_t* flags,
                                    uint64_t* counter, PinRecord*)
{
    // The texts are static because the ProfileBytes filled below only point at them and are read
    // after this method has returned. Their lengths leave out the terminator.
    static const char kSerialLabel[] = "Card Serial Number";
    static const char kApplication[] = "SEIS S1 v1.0";
    // There is a single object, so any counter other than 0 ends the enumeration.
    if (*counter != 0)
        return CKR_DEVICE_ERROR;
    *counter = 1;
    *cardId = PROFILE_DATA_OBJECT_ID;
    *path = CardPath();
    path->SetPath(kSeisSerialPseudoFile, sizeof kSeisSerialPseudoFile);
    path->size = 32;
    *label = ProfileBytes{sizeof kSerialLabel - 1, reinterpret_cast<const uint8_t*>(kSerialLabel)};
    *application = ProfileBytes{sizeof kApplication - 1, reinterpret_cast<const uint8_t*>(kApplication)};
    *objectId = ProfileBytes{};
    *flags = kObjectShownByAll;
    return CKR_OK;
}
