// The EstEID profile (see CProfileEstEID.h): names, serial number and
// update value, PINs, the certificates with the key slots they fill, the
// private keys and the data objects.
#include "pkcs11/profiles/esteid/CProfileEstEID.h"

#include "der/asn1/CDerKeyPair.h"
#include "der/asn1/Der.h"
#include "der/x509/CDerCert.h"
#include "foundation/trace/Trace.h"
#include "pkcs11/cards/CardTypes.h"
#include "pkcs11/profiles/ProfileFeatures.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace
{

const uint8_t kEstEidPersonalDataPath[] = {0x3F, 0x00, 0xEE, 0xEE, 0x50, 0x44};
const uint8_t kEstEidKeyInfoPath[] = {0x3F, 0x00, 0xEE, 0xEE, 0x00, 0x33};
const uint8_t kEstEidAuthPath[] = {0x3F, 0x00, 0xEE, 0xEE, 0xAA, 0xCE};
// Both certificate paths must keep the same length, since LoadCertificates uses the size of the
// authentication path for either row.
const uint8_t kEstEidSignPath[] = {0x3F, 0x00, 0xEE, 0xEE, 0xDD, 0xCE};
// Not read from the card as a file: ReadObjectData recognises these bytes and answers from
// updateValue. They are the same number, 0xFFFF02, that LoadDataObjects uses for the update
// counter.
const uint8_t kEstEidUpdateValuePath[] = {0xFF, 0xFF, 0x02};

// Records of the personal data file (counted from 0).
constexpr uint64_t kEstEidSerialRecord = 6;
constexpr uint64_t kEstEidUpdateRecord = 9;
constexpr uint64_t kEstEidRecordRoom = 256;
// The key file ids in the key information record: bytes 9 and 10 the
// authentication key's, 19 and 20 the signature key's.
constexpr uint64_t kEstEidKeyInfoMinimum = 21;
// Offsets count from 0, so byte 9 of the record is at index 8 and byte 19 at index 18.
constexpr uint64_t kEstEidAuthReferenceAt = 8;
constexpr uint64_t kEstEidSignReferenceAt = 18;

// Private, a key on the card, sensitive.
constexpr uint64_t kEstEidPrivateKeyFlags = 0x150000;
// Without a key-usage extension a key decrypts, signs and unwraps.
constexpr uint64_t kEstEidUsageWithoutExtension = kObjectEncrypt | kObjectSign | kObjectWrap;
// How the handler reads a data object's value when it is asked for: from
// the card by its path, or through the profile.
constexpr uint64_t kEstEidValueFromCard = 0x100000;
constexpr uint64_t kEstEidValueByProfile = 0x200000;
constexpr uint64_t kEstEidUpdateCountFlags = kObjectShownByAll | kEstEidValueFromCard;
constexpr uint64_t kEstEidUserInfoFlags = kObjectShownByAll | kEstEidValueByProfile;
constexpr uint8_t kEstEidPlaceholderByte = 0xAA;

// One certificate the profile lists. The path doubles as the object identifier, and the flags are
// passed on to the matching private key, so key and certificate share the same PIN.
struct EstEidCertificateRow
{
    const uint8_t* path;
    const char* label;
    uint64_t flags;
};

// The authentication certificate is shown with PIN 1, the signature
// certificate with PIN 2.
const EstEidCertificateRow kEstEidCertificates[ESTEID_KEY_SLOTS] = {
    {kEstEidAuthPath, "Authentication", CARD_PIN_USER1},
    {kEstEidSignPath, "Signature", CARD_PIN_USER2},
};

// Makes no copy, so the text must outlive the result. The callers here pass literals or the
// profile's own cardName.
ProfileBytes EstEidText(const char* text)
{
    return ProfileBytes{std::strlen(text), reinterpret_cast<const uint8_t*>(text)};
}

// The lengths are compared first, so memcmp does not run past the shorter of the two paths.
bool IsEstEidPath(const CardPath* path, const uint8_t* bytes, uint64_t length)
{
    return path->length == length && path->path != nullptr && std::memcmp(path->path, bytes, length) == 0;
}

// Needs a terminated text, because it starts from strlen. A text of blanks alone becomes empty.
void EstEidTrimBlanks(char* text)
{
    size_t length = std::strlen(text);
    while (length != 0 && text[length - 1] == ' ')
        text[--length] = '\0';
}

// The flags-word usage of a certificate's key-usage byte.
uint64_t EstEidUsageOfKeyUsage(uint8_t keyUsage)
{
    // The byte holds the first eight bits of the X.509 key usage, highest bit first: 0x80 digital
    // signature, 0x40 non-repudiation, 0x20 key encipherment, 0x10 data encipherment. So 0x40
    // gives signing alone and 0xB0 gives all three usages.
    uint64_t usage = 0;
    if ((keyUsage & 0xC0) != 0)
        usage |= kObjectSign;
    if ((keyUsage & 0x20) != 0)
        usage |= kObjectWrap;
    if ((keyUsage & 0x10) != 0)
        usage |= kObjectEncrypt;
    return usage;
}

} // namespace

// The base class and m_card refer to the same card; m_card keeps the derived type so that its
// record and file calls can be used. The card must not be null, as its version is read here.
CProfileEstEID::CProfileEstEID(CCardEstEID* estEidCard, CCache* cardCache)
    : CProfile(estEidCard, cardCache), m_card(estEidCard)
{
    profileId = PROFILE_ID_ESTEID;
    versionMajor = estEidCard->versionMajor;
    versionMinor = estEidCard->versionMinor;
    std::memset(m_userInfoPlaceholder, kEstEidPlaceholderByte, sizeof m_userInfoPlaceholder);
}

CProfileEstEID::~CProfileEstEID()
{
    updateValue.Free();
    for (EstEidKeySlot& slot : keySlots)
        slot.publicKey.Free();
}

// Gives null for a null card, another card type or failed memory allocation, so the caller has to
// test the result.
CProfile* CreateProfileEstEID(CCard* card, CCache* cache)
{
    if (card == nullptr || card->typeCode != CARD_TYPE_ESTEID)
        return nullptr;
    // The type code is just a number in the card object; the cast confirms the class before the
    // constructor reads its members.
    auto* estEid = dynamic_cast<CCardEstEID*>(card);
    if (estEid == nullptr)
        return nullptr;
    return new (std::nothrow) CProfileEstEID(estEid, cache);
}

// Fits the creator to the factory's signature; the record and the variant play no part for this
// card.
CProfile* MakeProfileEstEID(CCard* card, CCache* cache, const uint8_t*, uint64_t, uint32_t)
{
    return CreateProfileEstEID(card, cache);
}

// ---- Initialisation, names and numbers ----------------------------------------------------

CK_RV CProfileEstEID::Initialize()
{
    CK_RV rv = CProfile::Initialize();
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileEstEID - Generic initialize failed");
        return rv;
    }
    rv = card->GetModelPadded(cardName, ESTEID_NAME_FIELD);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileEstEID - Failed to get name");
        return rv;
    }
    rv = card->GetManufacturerPadded(manufacturerName, ESTEID_NAME_FIELD);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileEstEID - Failed to get manufacturer");
        return rv;
    }
    // The terminators must be in place before the trimming below, which uses strlen. Writing at
    // index ESTEID_NAME_FIELD means both arrays need one byte more than the field width.
    cardName[ESTEID_NAME_FIELD] = '\0';
    manufacturerName[ESTEID_NAME_FIELD] = '\0';
    // A card whose personal data cannot be read still initialises: the load reports no error, and
    // the serial number and update value simply stay empty.
    LoadEstEIDInformation();
    EstEidTrimBlanks(cardName);
    EstEidTrimBlanks(manufacturerName);
    // Copied after the trimming, so the text carries no trailing blanks.
    manufacturerText = manufacturerName;
    return CKR_OK;
}

void CProfileEstEID::LoadEstEIDInformation()
{
    // A filled cacheId marks the data as loaded, so repeated calls cost no card access. After a
    // failed serial read it stays empty and the next call tries again.
    if (cacheId.length != 0)
        return;
    CardPath file;
    file.SetPath(kEstEidPersonalDataPath, sizeof kEstEidPersonalDataPath);
    CBuffer record;
    if (SelectApplication(nullptr) != CKR_OK || m_card->SelectFile(&file, nullptr, nullptr) != CKR_OK ||
        record.Resize(kEstEidRecordRoom) != CKR_OK)
        return;
    CardSpan span{record.length, record.data};
    // ReadRecords takes the room in span.length and leaves the number of bytes read there. An
    // empty serial record counts as a failure, since an empty cacheId would mean "not loaded".
    if (m_card->ReadRecords(kEstEidSerialRecord, &span, 1) != CKR_OK || span.length == 0 ||
        cacheId.Assign(record.data, span.length) != CKR_OK)
    {
        cacheId.Free();
        return;
    }
    // The length now holds the serial record's size, so the full room has to be set again before
    // the second read.
    span = {record.length, record.data};
    // Losing the update value does not undo the serial number. As cacheId is already filled, later
    // calls do not retry this record.
    if (m_card->ReadRecords(kEstEidUpdateRecord, &span, 1) != CKR_OK ||
        updateValue.Assign(record.data, span.length) != CKR_OK)
        updateValue.Free();
}

CK_RV CProfileEstEID::GetSerialNumberPadded(char* field, uint64_t width)
{
    // Tries the load again in case it failed during Initialize. If the serial is still unknown,
    // the field comes back all blanks with CKR_OK; one longer than the field leaves it untouched.
    // No terminator is written.
    LoadEstEIDInformation();
    if (cacheId.length > width)
        return CKR_BUFFER_TOO_SMALL;
    std::memset(field, ' ', width);
    if (cacheId.length != 0)
        std::memcpy(field, cacheId.data, cacheId.length);
    return CKR_OK;
}

CK_RV CProfileEstEID::GetTokenLabel(uint8_t pinType, char* out, uint64_t size, bool suffix)
{
    uint64_t used = std::strlen(cardName);
    // The name must be shorter than the field, so at least one blank follows it. The result is
    // padded with blanks and has no terminator.
    if (used >= size)
        return CKR_BUFFER_TOO_SMALL;
    std::memset(out, ' ', size);
    std::memcpy(out, cardName, used);
    if (!suffix)
        return CKR_OK;
    PinInfo info;
    // If this fails, the field already holds the plain card name without a suffix.
    const CK_RV rv = GetPinInfo(pinType, &info);
    if (rv != CKR_OK)
        return rv;
    const uint64_t labelLength = std::strlen(info.label);
    // The 3 counts the blank and the two brackets. "EstEID" with "PIN1" needs 6 + 4 + 3 = 13
    // characters and the field must be larger, so 14 is the least size that works.
    if (used + labelLength + 3 >= size)
    {
        std::memset(out, ' ', size);
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(out + used, " (", 2);
    used += 2;
    std::memcpy(out + used, info.label, labelLength);
    used += labelLength;
    out[used] = ')';
    return CKR_OK;
}

// ---- PINs ---------------------------------------------------------------------------

uint64_t CProfileEstEID::GetPinCount()
{
    return 2;
}

CK_RV CProfileEstEID::GetPinInfo(uint8_t pinType, PinInfo* info)
{
    // With the unblock bit removed, a PIN and its unblocking code map to the same owner, and one
    // test covers both.
    const uint8_t owner = pinType & static_cast<uint8_t>(~CARD_PIN_UNBLOCK);
    if (info == nullptr || (owner != CARD_PIN_USER1 && owner != CARD_PIN_USER2))
        return CKR_FUNCTION_FAILED;
    *info = PinInfo();
    info->storedLength = 0;
    info->padByte = 0;
    info->flags = PIN_FLAG_INITIALIZED;
    info->maximumLength = 12;
    // Unblocking codes share the maximum of 12 but need at least 8 digits. They return here,
    // before the label and the try-counter flags are set.
    if ((pinType & CARD_PIN_UNBLOCK) != 0)
    {
        info->minimumLength = 8;
        return CKR_OK;
    }
    // The unblock bit is known to be clear here, so pinType can be compared directly: PIN 1 needs
    // at least 4 characters, PIN 2 at least 5.
    info->minimumLength = pinType == CARD_PIN_USER1 ? 4 : 5;
    // Five bytes are the four characters and the terminator, which GetTokenLabel needs for its
    // strlen.
    std::memcpy(info->label, pinType == CARD_PIN_USER1 ? "PIN1" : "PIN2", 5);
    info->flags |= PinTriesFlags(pinType);
    return CKR_OK;
}

// The card's reference for a PIN is the PIN type itself. The value is not checked here, so an
// unknown type is passed through.
CK_RV CProfileEstEID::GetPinReference(uint8_t pinType, uint8_t* reference)
{
    if (reference == nullptr)
        return CKR_ARGUMENTS_BAD;
    *reference = pinType;
    return CKR_OK;
}

// ---- Application --------------------------------------------------------------------

CK_RV CProfileEstEID::SelectApplication(CardPath*)
{
    // While a challenge is valid no selection is sent, so CKR_OK does not prove that the card's
    // current file has changed. The path argument is ignored, which is why callers can pass null.
    if (card->IsChallengeValid())
        return CKR_OK;
    return card->SelectAID(nullptr, 0, nullptr);
}

bool CProfileEstEID::IsRelativePath(const CardPath*)
{
    // The answer depends on the PIN-pad state alone and is the same for each path.
    return verifiedOnPinPad == 0;
}

// ---- Object values and key slots ------------------------------------------------------

bool CProfileEstEID::GetEstEIDKeyReference(bool signature, uint16_t* reference)
{
    CardPath file;
    file.SetPath(kEstEidKeyInfoPath, sizeof kEstEidKeyInfoPath);
    uint8_t data[kEstEidRecordRoom] = {};
    CardSpan span{sizeof data, data};
    PinRecord none;
    // This goes through ReadObjectData, which itself calls FillKeySlot, which calls this method.
    // The chain ends because the key information path is neither of the certificate paths; keep it
    // that way.
    if (ReadObjectData(&file, &span, &none, 1) != CKR_OK || span.length < kEstEidKeyInfoMinimum)
        return false;
    // The reference is stored high byte first: bytes 0x11 0x00 give 0x1100. Zero is treated as no
    // reference.
    const uint64_t at = signature ? kEstEidSignReferenceAt : kEstEidAuthReferenceAt;
    *reference = static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
    return *reference != 0;
}

CK_RV CProfileEstEID::ReadObjectData(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t mode)
{
    if (path == nullptr || output == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Must come before the base class read, since this path names no card file. The value is cut
    // to the caller's room without an error, and an update value that was not loaded gives length
    // 0 with CKR_OK.
    if (!path->valueHeld && IsEstEidPath(path, kEstEidUpdateValuePath, sizeof kEstEidUpdateValuePath))
    {
        output->length = std::min(output->length, updateValue.length);
        if (output->length != 0)
            std::memcpy(output->data, updateValue.data, output->length);
        return CKR_OK;
    }
    const CK_RV rv = CProfile::ReadObjectData(path, output, pin, mode);
    // Reading a certificate fills a key slot as a side effect, and this is the way private keys
    // become known: LoadPrivateKeys finds none until a certificate has been read. A failure in
    // FillKeySlot does not change the result of the read.
    if (rv == CKR_OK && !path->valueHeld &&
        (IsEstEidPath(path, kEstEidAuthPath, sizeof kEstEidAuthPath) ||
         IsEstEidPath(path, kEstEidSignPath, sizeof kEstEidSignPath)))
        FillKeySlot(*path, output->data, output->length);
    return rv;
}

// Slots are filled in the order the certificates are read, not in table order. If the signature
// certificate is read first it takes slot 0, so a slot's index says nothing about which key it
// holds.
void CProfileEstEID::FillKeySlot(const CardPath& path, const uint8_t* certificate, uint64_t length)
{
    EstEidKeySlot* free = nullptr;
    for (EstEidKeySlot& slot : keySlots)
    {
        // A certificate read again keeps the slot it filled: it gets no
        // second one.
        if (slot.filled && IsEstEidPath(&slot.certificatePath, path.path, path.length))
            return;
        if (!slot.filled && free == nullptr)
            free = &slot;
    }
    if (free == nullptr)
        return;
    CDerCert decoded;
    CDerKeyPair key;
    uint64_t keyType = 0;
    // Nothing in the slot is touched until the certificate is decoded and the key reference found,
    // so an early failure leaves it free for a later read.
    if (decoded.Decode(certificate, length) != kDerOk || decoded.GetPublicKey(&key) != kDerOk ||
        key.GetKeyType(&keyType) != kDerOk)
    {
        TraceWrite("ProfileEstEID - Failed to decode certificate");
        return;
    }
    const bool signature = IsEstEidPath(&path, kEstEidSignPath, sizeof kEstEidSignPath);
    uint16_t reference = 0;
    if (!GetEstEIDKeyReference(signature, &reference))
    {
        TraceWrite("ProfileEstEID - No key reference for the certificate");
        return;
    }
    uint64_t publicLength = 0;
    // The first call, with a null buffer, gives the length needed; the second writes the key into
    // the resized buffer. A failure on the way frees the buffer so that no partial key remains.
    if (decoded.GetPublicKeyInfo(nullptr, &publicLength) != kDerOk ||
        free->publicKey.Resize(publicLength) != CKR_OK ||
        decoded.GetPublicKeyInfo(free->publicKey.data, &publicLength) != kDerOk)
    {
        free->publicKey.Free();
        return;
    }
    uint8_t keyUsage = 0;
    uint64_t usage = decoded.GetKeyUsage(&keyUsage) == kDerOk ? EstEidUsageOfKeyUsage(keyUsage)
                                                              : kEstEidUsageWithoutExtension;
    // Signing with message recovery is added for RSA keys alone, and only when the key may sign at
    // all.
    if (keyType == CKK_RSA && (usage & kObjectSign) != 0)
        usage |= kObjectSignRecover;
    free->keyType = keyType;
    free->usage = usage;
    free->reference = reference;
    free->certificatePath = CardPath();
    free->certificatePath.SetPath(path.path, path.length);
    // Set last, once the other members are in place, because LoadPrivateKeys and the duplicate
    // check above trust a slot by this flag.
    free->filled = true;
}

// ---- Enumerators ----------------------------------------------------------------------

CK_RV CProfileEstEID::LoadCertificates(uint64_t* certificateType, CardPath* path, ProfileBytes* id,
                                       ProfileBytes* label, uint64_t* flags, uint64_t* counter)
{
    // The counter moves on with each call, even past the end. CKR_DEVICE_ERROR here marks the end
    // of the list, which the search in LoadPrivateKeys relies on to stop.
    const uint64_t n = (*counter)++;
    if (n >= ESTEID_KEY_SLOTS)
        return CKR_DEVICE_ERROR;
    const EstEidCertificateRow& row = kEstEidCertificates[n];
    *certificateType = CKC_X_509;
    *path = CardPath();
    // The identifier set next uses the same path bytes, so LoadPrivateKeys can match a slot to its
    // certificate by comparing them.
    path->SetPath(row.path, sizeof kEstEidAuthPath);
    *id = ProfileBytes{sizeof kEstEidAuthPath, row.path};
    *label = EstEidText(row.label);
    *flags = row.flags;
    return CKR_OK;
}

CK_RV CProfileEstEID::LoadPrivateKeys(uint64_t* keyType, CardPath* path, ProfileBytes* id,
                                      ProfileBytes* label, uint64_t* flags, uint64_t* counter, PinRecord*)
{
    const uint64_t n = (*counter)++;
    // Slots are taken from the lowest free index, so the first unfilled one ends the list with no
    // filled slot behind it.
    if (n >= ESTEID_KEY_SLOTS || !keySlots[n].filled)
        return CKR_FUNCTION_FAILED;
    const EstEidKeySlot& slot = keySlots[n];
    // A counter of its own lets the certificate search start from the first row without disturbing
    // the caller's position in the key list.
    uint64_t walk = 0;
    for (;;)
    {
        uint64_t type = 0;
        CardPath certificate;
        ProfileBytes certificateId;
        ProfileBytes certificateLabel;
        uint64_t certificateFlags = 0;
        if (LoadCertificates(&type, &certificate, &certificateId, &certificateLabel, &certificateFlags,
                             &walk) != CKR_OK)
            return CKR_FUNCTION_FAILED;
        // The slot is matched by path because slot order and table order can differ. The key then
        // takes over the certificate's identifier, label and PIN flags, which lets a caller pair
        // the two objects.
        if (certificateId.length != slot.certificatePath.length ||
            std::memcmp(certificateId.data, slot.certificatePath.path, certificateId.length) != 0)
            continue;
        *path = certificate;
        // Has to follow the copy of the certificate's path, which would otherwise overwrite the
        // reference.
        path->reference = slot.reference;
        *id = certificateId;
        *label = certificateLabel;
        *keyType = slot.keyType;
        *flags = certificateFlags | kEstEidPrivateKeyFlags | slot.usage;
        return CKR_OK;
    }
}

CK_RV CProfileEstEID::LoadDataObjects(uint64_t* cardId, CardPath* path, ProfileBytes* label,
                                      ProfileBytes* application, ProfileBytes* objectId, uint64_t* flags,
                                      uint64_t* counter, PinRecord*)
{
    // Each call describes one object and moves the counter on. The application defaults to the
    // card name, pointing into cardName, so the profile must outlive the result.
    const uint64_t n = (*counter)++;
    *cardId = PROFILE_DATA_OBJECT_ID;
    *objectId = ProfileBytes{};
    *application = EstEidText(cardName);
    *path = CardPath();
    switch (n)
    {
    case 0:
        MakeTagId(0xFFFF00, path);
        path->size = 16;
        *label = EstEidText("Card Serial Number");
        *flags = kObjectShownByAll;
        return CKR_OK;
    case 1:
        MakeTagId(0xFFFF01, path);
        path->size = 64;
        *label = EstEidText("ATR");
        *flags = kObjectShownByAll;
        return CKR_OK;
    case 2:
        // Replaces the default application text. No size is set, as the length comes from
        // updateValue when ReadObjectData answers for this object.
        MakeTagId(0xFFFF02, path);
        *application = EstEidText("EstEID");
        *label = EstEidText("UpdateCount");
        *flags = kEstEidUpdateCountFlags;
        return CKR_OK;
    case 3:
        // Read from the card when the value is asked for (the flag tells the
        // handler): until then the object holds a placeholder, never given
        // out as its value.
        path->SetPath(kEstEidPersonalDataPath, sizeof kEstEidPersonalDataPath);
        path->size = sizeof m_userInfoPlaceholder;
        // With valueHeld set, ReadObjectData skips its own path checks and leaves the request to
        // the base class. The value points to a member of the profile, so it stays valid as long
        // as the profile does.
        path->valueHeld = 1;
        path->value = m_userInfoPlaceholder;
        path->valueLength = sizeof m_userInfoPlaceholder;
        *label = EstEidText("Card User Info");
        *flags = kEstEidUserInfoFlags;
        return CKR_OK;
    // Past the last object the error ends the enumeration, as in LoadCertificates.
    default:
        return CKR_DEVICE_ERROR;
    }
}
