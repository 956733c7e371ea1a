// The Taglio profile (see CProfileTaglio.h): initialisation, token data,
// PINs, the card cache file, enumeration, object creation and deletion,
// changes and the reset.
#include "pkcs11/profiles/taglio/CProfileTaglio.h"

#include "foundation/helper/HelperSeams.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/Trace.h"
#include "pkcs11/cards/CCache.h"
#include "pkcs11/cards/CardTypes.h"
#include "pkcs11/profiles/ProfileFeatures.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace
{

const uint8_t kTaglioAid[] = {0xF1, 0x56, 0x45, 0x58, 0x4C, 0x4F, 0x53, 0x59, 0x53, 0x43, 0x4E, 0x47, 0x01};
constexpr const char* kTokenLabel = "Taglio SCA";
constexpr const char* kManufacturer = "Taglio LLC";
constexpr uint64_t kCardIdSize = 16;
constexpr uint64_t kPrivateSignature = 0x18170001;
constexpr uint64_t kPrivateExchange = 0x3C170001;
constexpr uint64_t kPublicSignature = 0x18060001;
constexpr uint64_t kPublicExchange = 0x3C060001;
constexpr uint64_t kCertificateFlags = 0x20001;

CardPath NamedPath(const std::string& name)
{
    CardPath path;
    path.SetPath(reinterpret_cast<const uint8_t*>(name.data()), name.size());
    return path;
}

// A missing or empty path gives an empty name, which FindEntry treats as matching nothing.
std::string NameOf(const CardPath* path)
{
    return path != nullptr && path->length != 0 && path->path != nullptr
               ? std::string(reinterpret_cast<const char*>(path->path), path->length)
               : std::string();
}

std::string TextOf(const ProfileBytes* bytes)
{
    return bytes != nullptr && bytes->data != nullptr
               ? std::string(reinterpret_cast<const char*>(bytes->data), bytes->length)
               : std::string();
}

// The result points into the string, so it holds only while that string is alive and unchanged.
// LoadDataObjects uses it on entries of customData, whose results go stale when the entries are
// reloaded, added or erased.
ProfileBytes BytesOf(const std::string& text)
{
    return ProfileBytes{text.size(), reinterpret_cast<const uint8_t*>(text.data())};
}

// A literal, which lives as long as the program.
ProfileBytes Literal(const char* text)
{
    return ProfileBytes{std::strlen(text), reinterpret_cast<const uint8_t*>(text)};
}

// A text longer than the field loses its end, and no terminator is written. The serial number
// methods differ: they keep the end and lose the start.
void Padded(const std::string& text, char* field, uint64_t width)
{
    std::memset(field, ' ', width);
    std::memcpy(field, text.data(), std::min<size_t>(text.size(), static_cast<size_t>(width)));
}

} // namespace

CProfileTaglio::CProfileTaglio(CCardTaglio* card, CCache* cache)
    : CProfile(card, cache), taglio(card), containers(kTaglioContainers)
{
    versionMajor = 1;
    versionMinor = 60;
    profileId = PROFILE_ID_TAGLIO;
}

CProfileTaglio::~CProfileTaglio() = default;

CProfile* MakeProfileTaglio(CCard* card, CCache* cache, const uint8_t*, uint64_t, uint32_t)
{
    // The type code is tested first and the cast then confirms the class, so the constructor
    // receives a pointer to the real card type. Null covers a wrong card as well as a failed
    // allocation.
    if (card == nullptr || card->typeCode != CARD_TYPE_TAGLIO)
        return nullptr;
    auto* taglio = dynamic_cast<CCardTaglio*>(card);
    if (taglio == nullptr)
        return nullptr;
    return new (std::nothrow) CProfileTaglio(taglio, cache);
}

// ---- Initialisation -------------------------------------------------------------------

CK_RV CProfileTaglio::Initialize()
{
    applicationId.Assign(kTaglioAid, sizeof kTaglioAid);
    // The applet has to be selected before the steps below, which read its files. A failure here
    // means that the card does not carry this layout.
    CK_RV rv = card->SelectAID(kTaglioAid, sizeof kTaglioAid, nullptr);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileTaglio - Applet not present");
        return rv;
    }
    if ((rv = CProfile::Initialize()) != CKR_OK)
    {
        TraceWrite("ProfileTaglio - Generic initialize failed");
        return rv;
    }
    // With null arguments this only loads m_serial. It has to succeed, as the cache id is taken
    // from it further down.
    if ((rv = GetSerialNumber(nullptr, nullptr)) != CKR_OK)
    {
        TraceWrite("ProfileTaglio - Failed to get card serial number");
        return rv;
    }
    if ((rv = LoadInformation()) != CKR_OK)
    {
        TraceWrite("ProfileTaglio - Failed to load information");
        return rv;
    }
    cacheId.Assign(reinterpret_cast<const uint8_t*>(m_serial.data()), m_serial.size());
    // The counter check looks up the cache by cacheId, so it comes after the assignment. Its
    // result is not needed, because the profile works without a cache as well.
    CheckUpdateCounter();
    return CKR_OK;
}

CK_RV CProfileTaglio::Refresh()
{
    // Reloads the labels, the container table and the card's container count. The serial number is
    // kept, so the cache id stays the same.
    const CK_RV rv = LoadInformation();
    if (rv != CKR_OK)
        TraceWrite("ProfileTaglio - Failed to reload information");
    return rv;
}

CK_RV CProfileTaglio::LoadInformation()
{
    m_label.clear();
    m_manufacturer.clear();
    containerCount = 0;
    containers.assign(kTaglioContainers, ContainerMapRecord());
    customData = CustomDataInfo();
    customDataLoaded = false;
    m_label = kTokenLabel;
    m_manufacturer = kManufacturer;
    manufacturerText = kManufacturer;
    // Failing to read either property is only traced. Without the second one containerCount stays
    // at 0, and the key and certificate loops then find nothing. The result of this method is that
    // of loading the container map.
    uint8_t answer[256];
    uint64_t length = sizeof answer;
    if (taglio->GetCardProperty(0x00, 0x00, answer, &length) != CKR_OK)
        TraceWrite("CardTaglio - Failed to read version");
    length = sizeof answer;
    if (taglio->GetCardProperty(0x01, 0x00, answer, &length) != CKR_OK)
        TraceWrite("CardTaglio - Failed to read card resources");
    else
        for (uint64_t at = 0; at + 2 <= length;)
        {
            // The answer is a row of elements with a tag byte, a length byte and the value. An
            // element that claims more bytes than are left ends the loop.
            const uint8_t tag = answer[at];
            const uint8_t n = answer[at + 1];
            if (at + 2 + n > length)
                break;
            // The two bytes are the number of containers, high byte first, so 84 02 00 0A gives
            // 10. The cap at kTaglioContainers is what makes containers[i] valid for each i below
            // containerCount.
            if (tag == 0x84 && n == 2)
                containerCount = std::min<uint64_t>(
                    static_cast<uint64_t>(answer[at + 2]) << 8 | answer[at + 3], kTaglioContainers);
            at += 2 + n;
        }
    const CK_RV rv = LoadContainerMap();
    if (rv != CKR_OK)
        TraceWrite("CardTaglio - Failed to load containers version");
    return rv;
}

CK_RV CProfileTaglio::LoadContainerMap()
{
    // The table has kTaglioContainers records whatever the file holds, and the ones the file lacks
    // are free. Other methods index it without looking at the file's length.
    containers.assign(kTaglioContainers, ContainerMapRecord());
    std::vector<uint8_t> bytes(kTaglioContainers * kContainerRecordSize);
    CardPath path = NamedPath("mscp\\cmapfile");
    CardSpan span{bytes.size(), bytes.data()};
    const CK_RV rv = ReadObjectData(&path, &span, nullptr, 0);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileTaglio - Failed to load containers");
        return rv;
    }
    // A length that is no multiple of the record size would mean a record cut in two, so the whole
    // file is refused. The table is then left with free records only.
    if (span.length % kContainerRecordSize != 0)
    {
        TraceWrite("ProfileTaglio - Bad container data");
        return CKR_DEVICE_ERROR;
    }
    std::vector<ContainerMapRecord> read = ParseContainerMap(bytes.data(), span.length);
    for (size_t i = 0; i < read.size() && i < kTaglioContainers; ++i)
        containers[i] = read[i];
    return CKR_OK;
}

CK_RV CProfileTaglio::WriteContainerMap(PinRecord* pin)
{
    // Free records at the end are left out; free ones between used ones are kept, because a
    // record's position is its container number.
    size_t used = static_cast<size_t>(containerCount);
    while (used > 0 && containers[used - 1].IsFree())
        --used;
    // The present file is read only for its length. If it holds five records and three are in use,
    // three records and two records' worth of zeros are written, so that no old record survives
    // behind the new ones.
    std::vector<uint8_t> current(static_cast<size_t>(containerCount) * kContainerRecordSize);
    CardPath path = NamedPath("mscp\\cmapfile");
    CardSpan span{current.size(), current.data()};
    CK_RV rv = ReadObjectData(&path, &span, nullptr, 0);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileTaglio - Failed to read container info");
        return rv;
    }
    std::vector<uint8_t> bytes =
        EncodeContainerMap(std::vector<ContainerMapRecord>(containers.begin(), containers.begin() + used));
    // The file never shrinks: what was there past the records is zeroed.
    if (bytes.size() < span.length)
        bytes.resize(static_cast<size_t>(span.length), 0);
    const CardSpan data{bytes.size(), bytes.data()};
    rv = WriteObjectData(&path, &data, pin);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileTaglio - Failed to update containers");
        return rv;
    }
    // The table is read back so that memory matches what the card now holds. Callers must not keep
    // references into containers across this method, as the table is assigned anew.
    rv = LoadContainerMap();
    if (rv != CKR_OK)
        TraceWrite("ProfileTaglio - Failed to reload containers");
    return rv;
}

// ---- Token data -----------------------------------------------------------------------

CK_RV CProfileTaglio::InitToken(PinRecord*, const ProfileBytes*)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CProfileTaglio::GetTokenLabel(uint8_t, char* out, uint64_t size, bool)
{
    if (out == nullptr || size == 0)
        return CKR_ARGUMENTS_BAD;
    // The constant stands in until LoadInformation has set the label.
    Padded(m_label.empty() ? kTokenLabel : m_label, out, size);
    return CKR_OK;
}

CK_RV CProfileTaglio::GetManufacturerId(char* field, uint64_t width)
{
    if (field == nullptr)
        return CKR_ARGUMENTS_BAD;
    Padded(m_manufacturer.empty() ? kManufacturer : m_manufacturer, field, width);
    return CKR_OK;
}

CK_RV CProfileTaglio::GetSerialNumber(char* text, uint64_t* length)
{
    // The card id is read once and then kept in m_serial. A failed read leaves m_serial empty, so
    // the next call tries again.
    if (m_serial.empty())
    {
        uint8_t id[kCardIdSize];
        CardSpan span{sizeof id, id};
        CardPath path = NamedPath("cardid");
        PinRecord none;
        const CK_RV rv = card->ReadFile(&path, &span, &none, 0);
        if (rv != CKR_OK)
            return rv;
        if (span.length != kCardIdSize)
            return CKR_DEVICE_ERROR;
        char hex[2 * kCardIdSize + 1];
        // Each call writes two digits and a terminator that the next one overwrites. The last
        // terminator lands at index 32, which is why the buffer has one byte more than the 32
        // digits.
        for (uint64_t i = 0; i < kCardIdSize; ++i)
            std::snprintf(hex + 2 * i, 3, "%02X", id[i]);
        m_serial.assign(hex, 2 * kCardIdSize);
    }
    // Callers pass null when they only want m_serial filled, as Initialize does.
    if (text == nullptr || length == nullptr)
        return CKR_OK;
    // On entry *length is the room in text, and on return the number of characters written,
    // without a terminator. If the room is too small, the last characters are kept: a room of 16
    // gives the second half of the 32 digits.
    const size_t n = std::min<size_t>(m_serial.size(), static_cast<size_t>(*length));
    std::memcpy(text, m_serial.data() + (m_serial.size() - n), n);
    *length = n;
    return CKR_OK;
}

CK_RV CProfileTaglio::GetSerialNumberPadded(char* field, uint64_t width)
{
    const CK_RV rv = GetSerialNumber(nullptr, nullptr);
    if (field == nullptr)
        return rv;
    // The field is blanked before the result is looked at, so after a failed read it holds blanks
    // and not leftover bytes.
    std::memset(field, ' ', width);
    if (rv != CKR_OK)
        return rv;
    const size_t n = std::min<size_t>(m_serial.size(), static_cast<size_t>(width));
    std::memcpy(field, m_serial.data() + (m_serial.size() - n), n);
    return CKR_OK;
}

CK_RV CProfileTaglio::SetSerialNumber(const uint8_t*, uint64_t, PinRecord*)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CProfileTaglio::SetTokenLabel(const uint8_t*, uint64_t, PinRecord*)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CProfileTaglio::SetLabel(CK_OBJECT_CLASS, CardPath*, const ProfileBytes*, PinRecord*)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// ---- The card cache file ----------------------------------------------------------------

uint32_t CProfileTaglio::ReadUpdateCounter()
{
    uint8_t bytes[kCardCacheFileSize + 2] = {};
    CardSpan span{sizeof bytes, bytes};
    CardPath path = NamedPath("cardcf");
    PinRecord none;
    CardCacheFile file;
    // A file that cannot be read or parsed counts as 0. The caller cannot tell this from a card
    // whose two counters are both 0.
    if (card->ReadFile(&path, &span, &none, 0) != CKR_OK || !file.Parse(bytes, span.length))
        return 0;
    // The container counter forms the upper half: 2 for containers and 5 for files give 131077.
    // The PIN counter is not part of the value. BumpCacheFreshness and WriteCacheFile use the same
    // formula, and the three have to agree.
    return static_cast<uint32_t>(file.containersFreshness) * 65536u + file.filesFreshness;
}

bool CProfileTaglio::CheckUpdateCounter()
{
    if (cache == nullptr)
        return false;
    return cache->CheckUpdateCounter(cacheId.data, cacheId.length, ReadUpdateCounter());
}

CK_RV CProfileTaglio::BumpCacheFreshness(bool raiseContainers, bool files, bool pins, PinRecord* pin,
                                         uint32_t* counter)
{
    uint8_t bytes[kCardCacheFileSize + 2] = {};
    CardSpan span{sizeof bytes, bytes};
    CardPath path = NamedPath("cardcf");
    PinRecord none;
    CardCacheFile file;
    // The file is read and changed in place because it holds three counters. Writing it without
    // the present values would throw away the ones that are not being raised.
    CK_RV rv = card->ReadFile(&path, &span, &none, 0);
    if (rv == CKR_OK && !file.Parse(bytes, span.length))
        rv = CKR_DEVICE_ERROR;
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileTaglio - Failed to read cache file '%s'", "cardcf");
        return rv;
    }
    // The PIN is verified here, once the file is known to be readable, and the write below then
    // uses an empty PIN record. A missing PIN or one of type none skips the check and leaves the
    // decision to the card.
    if (pin != nullptr && pin->pinType != CARD_PIN_NONE && (rv = VerifyPin(pin, false)) != CKR_OK)
    {
        TraceWrite("ProfileTaglio - Failed to verify pin");
        return rv;
    }
    // Raise takes the PIN switch first, whereas this method takes the container switch first. The
    // order of the arguments is easy to mix up, as all three are plain bools.
    file.Raise(pins, raiseContainers, files);
    TraceWrite("ProfileTaglio - Cache freshness %u:%u:%u", file.containersFreshness, file.filesFreshness,
               file.pinFreshness);
    file.Encode(bytes);
    const CardSpan data{kCardCacheFileSize, bytes};
    rv = card->WriteFile(&path, &data, &none);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileTaglio - Failed to write cache file '%s'", "cardcf");
        return rv;
    }
    // The counter is set only after the write has succeeded; on the error paths the caller's value
    // stays as it was.
    if (counter != nullptr)
        *counter = static_cast<uint32_t>(file.containersFreshness) * 65536u + file.filesFreshness;
    return CKR_OK;
}

uint32_t CProfileTaglio::IncrementUpdateCounter(PinRecord* pin, bool flag)
{
    uint32_t counter = 0;
    // With flag set, the container and file counters are to be raised; without it, only the PIN
    // counter, which is not part of the returned number. After a failure the result is 0.
    if (BumpCacheFreshness(flag, flag, !flag, pin, &counter) != CKR_OK)
        TraceWrite("ProfileTaglio - Failed to update card cache file");
    return counter;
}

CK_RV CProfileTaglio::WriteCacheFile(const uint8_t* value, uint64_t length, PinRecord* pin)
{
    CardCacheFile file;
    // The value is parsed before anything is written, so bytes that do not form a cache file stay
    // off the card. The parsed counters are needed again below.
    if (value == nullptr || !file.Parse(value, length))
        return CKR_DEVICE_ERROR;
    TraceWrite("ProfileTaglio - Set cache freshness %u:%u:%u", file.containersFreshness, file.filesFreshness,
               file.pinFreshness);
    CardPath path = NamedPath("cardcf");
    const CardSpan data{length, const_cast<uint8_t*>(value)};
    const CK_RV rv = WriteObjectData(&path, &data, pin);
    // The local cache is given the new counter at once, combined in the same way as in
    // ReadUpdateCounter, so that it stays in step with the file just written.
    if (rv == CKR_OK && cache != nullptr)
        cache->CheckUpdateCounter(cacheId.data, cacheId.length,
                                  static_cast<uint32_t>(file.containersFreshness) * 65536u +
                                      file.filesFreshness);
    return rv;
}

// ---- PINs ------------------------------------------------------------------------------------

CK_RV CProfileTaglio::GetPinInfo(uint8_t pinType, PinInfo* info)
{
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    *info = PinInfo();
    // The SO value has one fixed length of 24, and its state is not asked from the card, so none
    // of the tries flags below are set for it.
    if (pinType == CARD_PIN_SO)
    {
        info->minimumLength = 24;
        info->maximumLength = 24;
        info->storedLength = 24;
        info->flags = 0x99;
        return CKR_OK;
    }
    info->minimumLength = 4;
    info->maximumLength = 8;
    info->storedLength = 8;
    info->flags = 0x118;
    // The PIN type also serves as the reference on the card, the same rule that GetPinReference
    // follows.
    PinRecord probe;
    probe.pinType = pinType;
    probe.reference = pinType;
    const uint64_t tries = card->GetPinStatus(&probe, false);
    // One flag at most is set, for 0, 1 or 2 tries; any other count leaves the flags as they are.
    if (tries == 0)
        info->flags |= 0x4000;
    else if (tries == 1)
        info->flags |= 0x2000;
    else if (tries == 2)
        info->flags |= 0x1000;
    return CKR_OK;
}

CK_RV CProfileTaglio::GetPinReference(uint8_t pinType, uint8_t* reference)
{
    if (reference == nullptr)
        return CKR_ARGUMENTS_BAD;
    *reference = pinType;
    return CKR_OK;
}

// ---- Enumeration -----------------------------------------------------------------------------

CK_RV CProfileTaglio::NextContainer(uint64_t* counter, size_t* index, uint8_t* keySpec)
{
    // The counter is the index of the next container to look at, so each call carries on where the
    // last one stopped. With containers 0 and 2 in use, the first call returns 0 and sets the
    // counter to 1; the second returns 2 and sets it to 3.
    for (size_t i = static_cast<size_t>(*counter); i < containers.size() && i < containerCount; ++i)
    {
        const ContainerMapRecord& record = containers[i];
        if (record.IsFree())
            continue;
        std::vector<uint8_t> id;
        // A name that does not convert to an id is skipped rather than ending the loop, so one odd
        // record does not hide the containers after it.
        if (TaglioIdFromName(record.NameText(), 64, &id) != CKR_OK || id.empty())
        {
            TraceWrite("ProfileTaglio - Failed to translate guid to id");
            continue;
        }
        TraceWrite("ProfileTaglio - Container %d found", static_cast<int>(i));
        // The id is kept in the member because the load methods return pointers to it. Those
        // pointers hold until the next call finds another container, so the caller has to take the
        // id over before then.
        m_id = id;
        *keySpec = record.signatureBits != 0 ? TAGLIO_KEY_SIGNATURE : TAGLIO_KEY_EXCHANGE;
        *index = i;
        *counter = i + 1;
        return CKR_OK;
    }
    *counter = containers.size();
    // This result is the normal end of an enumeration. The load methods pass it on unchanged.
    return CKR_FUNCTION_FAILED;
}

CK_RV CProfileTaglio::LoadPrivateKeys(uint64_t* keyType, CardPath* path, ProfileBytes* id,
                                      ProfileBytes* label, uint64_t* flags, uint64_t* counter, PinRecord*)
{
    size_t i = 0;
    uint8_t spec = 0;
    const CK_RV rv = NextContainer(counter, &i, &spec);
    if (rv != CKR_OK)
        return rv;
    *keyType = CKK_RSA;
    // The path is built from the container index and the key kind. DestroyPrivateKey and SetId
    // later take both back out of it with GetContainerKey.
    CCardTaglio::MakeKeyPath(static_cast<uint8_t>(i), spec, path);
    *id = ProfileBytes{m_id.size(), m_id.data()};
    *label = ProfileBytes{};
    *flags = spec == TAGLIO_KEY_SIGNATURE ? kPrivateSignature : kPrivateExchange;
    return CKR_OK;
}

CK_RV CProfileTaglio::LoadPublicKeys(uint64_t* keyType, CardPath* path, ProfileBytes* id, ProfileBytes* label,
                                     uint64_t* flags, uint64_t* counter)
{
    // Loops because a container may be skipped. NextContainer has already moved the counter on, so
    // continue goes to the next container and the loop ends when none is left.
    for (;;)
    {
        size_t i = 0;
        uint8_t spec = 0;
        const CK_RV rv = NextContainer(counter, &i, &spec);
        if (rv != CKR_OK)
            return rv;
        // A container with its certificate shows no separate public key.
        if ((containers[i].flags & kContainerValid) != 0)
            continue;
        *keyType = CKK_RSA;
        CCardTaglio::MakeKeyPath(static_cast<uint8_t>(i), spec, path);
        *id = ProfileBytes{m_id.size(), m_id.data()};
        *label = ProfileBytes{};
        *flags = spec == TAGLIO_KEY_SIGNATURE ? kPublicSignature : kPublicExchange;
        return CKR_OK;
    }
}

CK_RV CProfileTaglio::LoadCertificates(uint64_t* certificateType, CardPath* path, ProfileBytes* id,
                                       ProfileBytes* label, uint64_t* flags, uint64_t* counter)
{
    for (;;)
    {
        size_t i = 0;
        uint8_t spec = 0;
        const CK_RV rv = NextContainer(counter, &i, &spec);
        if (rv != CKR_OK)
            return rv;
        // This is the opposite of the test in LoadPublicKeys, so a container shows up either with
        // its certificate or with a separate public key.
        if ((containers[i].flags & kContainerValid) == 0)
            continue;
        *certificateType = 0;
        CCardTaglio::MakeContainerFileName(static_cast<uint8_t>(i), spec, path);
        *id = ProfileBytes{m_id.size(), m_id.data()};
        *label = ProfileBytes{};
        *flags = kCertificateFlags;
        return CKR_OK;
    }
}

// ---- Custom data ------------------------------------------------------------------------------

CK_RV CProfileTaglio::LoadCustomData()
{
    // The list is read once. A failure leaves customDataLoaded unset, so the next call tries the
    // card again, and customData keeps what it had.
    if (customDataLoaded)
        return CKR_OK;
    std::string name;
    // This special number asks for the name of the list file itself. Numbers from 0 upwards, as
    // used in CreateDataObject, ask for the names of single data files.
    CCardTaglio::GetCustomDataFileName(0xFFFFFFFFu, &name, 64);
    std::vector<uint8_t> bytes(kCustomDataInfoRoom);
    CardPath path = NamedPath(name);
    CardSpan span{bytes.size(), bytes.data()};
    const CK_RV rv = ReadObjectData(&path, &span, nullptr, 0);
    if (rv != CKR_OK)
        return rv;
    CustomDataInfo info;
    ParseCustomDataInfo(bytes.data(), span.length, &info);
    // Entries past the limit are dropped, which keeps the list within the bound that
    // CreateDataObject checks before adding one.
    if (info.entries.size() > kCustomDataEntriesMax)
        info.entries.resize(kCustomDataEntriesMax);
    customData = info;
    for (size_t i = 0; i < customData.entries.size(); ++i)
        TraceWrite("ProfileTaglio - Custom data %d available (%.*s)", static_cast<int>(i),
                   static_cast<int>(customData.entries[i].fileName.size()),
                   customData.entries[i].fileName.c_str());
    customDataLoaded = true;
    return CKR_OK;
}

void CProfileTaglio::DropCached(CardPath* path)
{
    if (cache == nullptr)
        return;
    uint8_t key[64];
    CacheKeyDescriptor descriptor;
    // The key is derived from the path in the form the cache uses, and the entry is removed under
    // this card's cacheId, so entries of other cards are not affected.
    CacheKeyOf(path, key, &descriptor);
    cache->RemoveData(cacheId.data, cacheId.length, descriptor);
}

CK_RV CProfileTaglio::WriteProfileFile(CardPath* path, bool isPrivate, bool user, const CardSpan* data,
                                       PinRecord* pin)
{
    // An existing file is overwritten in place and keeps its access rights. Only if that fails is
    // the file deleted and made again with the rights below. The result of the deletion is
    // ignored, because the usual reason is that there was no file.
    CK_RV rv = WriteObjectData(path, data, pin);
    if (rv != CKR_OK)
    {
        card->DeleteFile(path, pin);
        const uint8_t owner = pin != nullptr ? pin->pinType : CARD_PIN_NONE;
        CardAccessList access;
        // The first two rights follow isPrivate: the owner's PIN, or always for a public file. The
        // next two follow user: the first user PIN, or the owner. The owner is the type of the PIN
        // passed in, or none without a PIN.
        access.access[0] = isPrivate ? owner : CARD_ACCESS_ALWAYS;
        access.access[1] = isPrivate ? owner : CARD_ACCESS_ALWAYS;
        access.access[2] = user ? CARD_PIN_USER1 : owner;
        access.access[3] = user ? CARD_PIN_USER1 : owner;
        access.access[4] = CARD_ACCESS_ALWAYS;
        rv = taglio->CreateFile(data, path, &access, pin);
    }
    // The cached copy goes whatever the result is, since even a failed creation may come after the
    // old file was deleted.
    DropCached(path);
    return rv;
}

CK_RV CProfileTaglio::WriteCustomDataInfo(PinRecord* pin)
{
    // The list is written as a whole from customData, so callers change the entries in memory
    // first and then call this. The file is written as not private and with the user switch on.
    std::vector<uint8_t> bytes;
    CK_RV rv = EncodeCustomDataInfo(customData, &bytes);
    if (rv == CKR_OK)
    {
        std::string name;
        CCardTaglio::GetCustomDataFileName(0xFFFFFFFFu, &name, 64);
        CardPath path = NamedPath(name);
        const CardSpan data{bytes.size(), bytes.data()};
        rv = WriteProfileFile(&path, false, true, &data, pin);
    }
    if (rv != CKR_OK)
        TraceWrite("ProfileTaglio - Failed to write custom data file");
    return rv;
}

CustomDataEntry* CProfileTaglio::FindEntry(const CardPath* path, size_t* index)
{
    // An empty name matches nothing, even an entry whose own name is empty. The result points into
    // customData.entries and is no longer valid once an entry is added or erased; index is
    // optional.
    const std::string name = NameOf(path);
    for (size_t i = 0; i < customData.entries.size(); ++i)
        if (!name.empty() && customData.entries[i].fileName == name)
        {
            if (index != nullptr)
                *index = i;
            return &customData.entries[i];
        }
    return nullptr;
}

bool CProfileTaglio::IsAlwaysUserObject(const ProfileBytes* application, const ProfileBytes* label)
{
    char product[128] = {};
    GetProductName(product, sizeof product);
    const std::string text = TextOf(label);
    // Both the application and the label must match exactly. CreateDataObject then assigns such an
    // object to the first user PIN, whichever PIN it is being written with.
    if (TextOf(application) != product ||
        (text != "Smart Card Minidriver VFS" && text != "Smart Card Minidriver VFS (user)"))
        return false;
    TraceWrite("ProfileTaglio - Always user object: '%.*s'", static_cast<int>(text.size()), text.c_str());
    return true;
}

CK_RV CProfileTaglio::LoadDataObjects(uint64_t* cardId, CardPath* path, ProfileBytes* label,
                                      ProfileBytes* application, ProfileBytes* objectId, uint64_t* flags,
                                      uint64_t* counter, PinRecord*)
{
    *objectId = ProfileBytes{};
    *application = Literal(kTokenLabel);
    // The counter moves on even when the call fails. Values 0 to 2 are the fixed objects, and from
    // 3 on the value less 3 is the index of a custom entry, so 4 is the second entry.
    const uint64_t c = (*counter)++;
    *path = CardPath();
    *cardId = PROFILE_DATA_OBJECT_ID;
    switch (c)
    {
    case 0:
        // This object has a made-up tag path and no named file. SetValue recognises the same tag
        // and passes the change to SetSerialNumber.
        MakeTagId(0xFFFF00, path);
        path->size = 32;
        *label = Literal("Card Serial Number");
        *flags = kObjectShownByAll;
        return CKR_OK;
    case 1:
        MakeTagId(0xFFFF01, path);
        path->size = 64;
        *label = Literal("ATR");
        *flags = kObjectShownByAll;
        return CKR_OK;
    case 2:
        *path = NamedPath("cardcf");
        path->size = kCardCacheFileSize;
        *label = Literal("UpdateCount");
        *flags = 0x1200FF;
        return CKR_OK;
    default:
        break;
    }
    // The list is read from the card only when the fixed objects are done. The subtraction cannot
    // wrap, as 0, 1 and 2 were handled above. A failed load and the end of the list give the same
    // error, and both end the enumeration.
    if (LoadCustomData() != CKR_OK || c - 3 >= customData.entries.size())
        return CKR_DEVICE_ERROR;
    const CustomDataEntry& entry = customData.entries[static_cast<size_t>(c - 3)];
    *path = NamedPath(entry.fileName);
    // An entry without a recorded size reports the full room instead, so that a reader sizing its
    // buffer by it does not get one of zero bytes.
    path->size = entry.size != 0 ? entry.size : kCustomDataInfoRoom;
    *cardId = entry.objectNumber;
    *label = BytesOf(entry.label);
    *application = BytesOf(entry.application);
    *objectId = ProfileBytes{entry.objectId.size(), entry.objectId.empty() ? nullptr : entry.objectId.data()};
    *flags = entry.flags;
    return CKR_OK;
}

// ---- Creating ---------------------------------------------------------------------------------

int CProfileTaglio::FindContainer(const std::string& name) const
{
    // The name is compared exactly, and only among the containers the card really has. A result of
    // -1 means not found, so callers must test the sign before using it as an index.
    for (size_t i = 0; i < containers.size() && i < containerCount; ++i)
        if (!containers[i].IsFree() && containers[i].NameText() == name)
            return static_cast<int>(i);
    return -1;
}

CK_RV CProfileTaglio::CreatePrivateKey(uint64_t, const ProfileBytes*, const ProfileBytes* id,
                                       CardKeyRecord* key, uint64_t* flags, PinRecord* pin, CardPath* path)
{
    if (key == nullptr || path == nullptr)
        return CKR_ARGUMENTS_BAD;
    std::string name;
    CK_RV rv = TaglioNameFromId(id != nullptr ? id->data : nullptr, id != nullptr ? id->length : 0, &name);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileTaglio - Failed to convert id to guid");
        return rv;
    }
    // Names must be unique, because certificates find their container by name. The check comes
    // before anything on the card is changed.
    if (FindContainer(name) >= 0)
    {
        TraceWrite("ProfileTaglio - Container guid already used");
        return CKR_ATTRIBUTE_READ_ONLY;
    }
    // The table's size serves as the mark for no free container, since no valid index can equal
    // it. The first free one is taken, so gaps left by deleted keys are filled again.
    size_t chosen = containers.size();
    for (size_t i = 0; i < containers.size() && i < containerCount; ++i)
        if (containers[i].IsFree())
        {
            TraceWrite("ProfileTaglio - Container %d not used", static_cast<int>(i));
            chosen = i;
            break;
        }
    if (chosen == containers.size())
        return CKR_DEVICE_MEMORY;
    containers[chosen] = ContainerMapRecord();
    const uint64_t usage = flags != nullptr ? *flags : 0;
    // Either of these two usage bits makes it an exchange key, and otherwise it becomes a
    // signature key. The flags in kPrivateExchange contain both bits and those in
    // kPrivateSignature contain neither, so a key is listed later as the kind it was created as.
    const uint8_t spec =
        (usage & (0x4000000ull | 0x20000000ull)) != 0 ? TAGLIO_KEY_EXCHANGE : TAGLIO_KEY_SIGNATURE;
    if (pin != nullptr && pin->pinType != CARD_PIN_NONE && (rv = PreparePin(pin)) != CKR_OK)
        return rv;
    rv = taglio->CreateKeyPair(key, static_cast<uint8_t>(chosen), spec, pin);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileTaglio - Failed to create key pair");
        return rv;
    }
    // The record is filled in only after the card has the key pair. The modulus length is in bytes
    // and the record wants bits: 256 gives 2048.
    ContainerSetKey(containers, chosen, name, spec == TAGLIO_KEY_SIGNATURE,
                    static_cast<uint16_t>(key->modulusLength * 8));
    rv = WriteContainerMap(pin);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileTaglio - Failed to update container info");
        // The record goes back to empty, so in memory the container counts as free again and its
        // name can be used for another try.
        containers[chosen] = ContainerMapRecord();
        return rv;
    }
    CCardTaglio::MakeKeyPath(static_cast<uint8_t>(chosen), spec, path);
    return CKR_OK;
}

CK_RV CProfileTaglio::GenerateKeyPair(uint64_t, const ProfileBytes* id, const ProfileBytes*,
                                      const ProfileBytes*, uint64_t, uint64_t privateFlags, PinRecord* pin,
                                      CardKeyRecord* key, CardPath* publicPath, CardPath* privatePath)
{
    if (key == nullptr || publicPath == nullptr || privatePath == nullptr)
        return CKR_ARGUMENTS_BAD;
    // This mark is set before the call because CreatePrivateKey hands the same key record to the
    // card for both generated and supplied keys.
    key->generateOnCard = 1;
    uint64_t flags = privateFlags;
    const CK_RV rv = CreatePrivateKey(CKK_RSA, nullptr, id, key, &flags, pin, privatePath);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileTaglio - Failed to create private key");
        return rv;
    }
    *publicPath = *privatePath;
    return CKR_OK;
}

CK_RV CProfileTaglio::CreateCertificate(uint64_t, const ProfileBytes*, const ProfileBytes* id,
                                        const ProfileBytes* value, uint64_t, PinRecord* pin, CardPath* path)
{
    if (value == nullptr || path == nullptr)
        return CKR_ARGUMENTS_BAD;
    std::string name;
    CK_RV rv = TaglioNameFromId(id != nullptr ? id->data : nullptr, id != nullptr ? id->length : 0, &name);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileTaglio - Failed to convert id to guid");
        return rv;
    }
    const int i = FindContainer(name);
    // A certificate can only be added to a container that already has this name, so the key has to
    // be created first and with the same id.
    if (i < 0)
    {
        TraceWrite("ProfileTaglio - Container not found");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    TraceWrite("ProfileTaglio - Container %d found", i);
    // The file name follows the kind of key in the container. LoadCertificates makes the same
    // choice through NextContainer, so both arrive at the same file.
    const uint8_t spec = containers[i].signatureBits != 0 ? TAGLIO_KEY_SIGNATURE : TAGLIO_KEY_EXCHANGE;
    CCardTaglio::MakeContainerFileName(static_cast<uint8_t>(i), spec, path);
    // An older certificate of this container would have the same path, so its cached copy must go
    // before the new one is written.
    DropCached(path);
    const uint8_t owner = pin != nullptr ? pin->pinType : CARD_PIN_NONE;
    CardAccessList access;
    access.access[1] = CARD_ACCESS_ALWAYS;
    access.access[2] = owner;
    access.access[4] = owner;
    if (pin != nullptr && pin->pinType != CARD_PIN_NONE && (rv = PreparePin(pin)) != CKR_OK)
        return rv;
    const CardSpan data{value->length, const_cast<uint8_t*>(value->data)};
    rv = taglio->CreateFile(&data, path, &access, pin);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileTaglio - Failed to create file");
        return rv;
    }
    // The copy is taken before the record is marked. If the map cannot be written, the table goes
    // back to it, and the container does not appear to have a certificate that the card's map does
    // not show.
    const std::vector<ContainerMapRecord> before = containers;
    ContainerSetCertificate(containers, static_cast<size_t>(i));
    rv = WriteContainerMap(pin);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileTaglio - Failed to update container info");
        containers = before;
    }
    return rv;
}

CK_RV CProfileTaglio::CreateDataObject(uint64_t cardId, const ProfileBytes* label,
                                       const ProfileBytes* application, const ProfileBytes* objectId,
                                       const ProfileBytes* value, uint64_t flags, PinRecord* pin,
                                       CardPath* path)
{
    if (value == nullptr || path == nullptr)
        return CKR_ARGUMENTS_BAD;
    LoadCustomData();
    std::string name;
    bool found = false;
    // Takes the first file name that no entry uses, so names of deleted objects are used again.
    // Numbers for which no name can be made are passed over.
    for (uint32_t n = 0; n < kCustomDataEntriesMax && !found; ++n)
    {
        if (!CCardTaglio::GetCustomDataFileName(n, &name, 64))
            continue;
        const CardPath candidate = NamedPath(name);
        found = FindEntry(&candidate) == nullptr;
    }
    if (!found)
    {
        TraceWrite("ProfileTaglio - Failed to get data file path");
        return CKR_DEVICE_ERROR;
    }
    if (customData.entries.size() >= kCustomDataEntriesMax)
    {
        TraceWrite("ProfileTaglio - Failed to set data meta info");
        return CKR_DEVICE_MEMORY;
    }
    const uint8_t pinType = pin != nullptr ? pin->pinType : CARD_PIN_NONE;
    // The object belongs to the first user PIN if it is written with that PIN or is one of the
    // always-user objects. Otherwise it belongs to the type of the PIN passed in.
    const uint8_t owner =
        pinType == CARD_PIN_USER1 || IsAlwaysUserObject(application, label) ? CARD_PIN_USER1 : pinType;
    *path = NamedPath(name);
    const CardSpan data{value->length, const_cast<uint8_t*>(value->data)};
    // The file is written before its list entry, so a failure here leaves the list as it was and
    // no entry names a file that was not written.
    CK_RV rv = WriteProfileFile(path, (flags & kObjectPrivate) != 0, owner == CARD_PIN_USER1, &data, pin);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileTaglio - Failed to create data file");
        return rv;
    }
    CustomDataEntry entry;
    entry.objectNumber = static_cast<uint32_t>(cardId);
    entry.fileName = name;
    entry.label = TextOf(label);
    entry.application = TextOf(application);
    if (objectId != nullptr && objectId->data != nullptr)
        entry.objectId.assign(objectId->data, objectId->data + objectId->length);
    // The owner is stored in the low bits of the flags. SetValue reads the lowest bit and
    // kObjectPrivate back from here to rewrite the file with the same choices.
    entry.flags = static_cast<uint32_t>(owner | 0x80u | flags);
    entry.size = static_cast<uint32_t>(value->length);
    customData.entries.push_back(entry);
    rv = WriteCustomDataInfo(pin);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileTaglio - Failed to write data meta info");
        // The entry just added is the last one, so removing the last brings the list in memory
        // back to what it was.
        customData.entries.pop_back();
    }
    return rv;
}

// ---- Deleting ---------------------------------------------------------------------------------

CK_RV CProfileTaglio::DestroyPrivateKey(CardPath* path, PinRecord* pin)
{
    uint8_t container = 0;
    uint8_t spec = 0;
    CCardTaglio::GetContainerKey(path, &container, &spec);
    // The container number comes out of the caller's path, so it is checked before it is used as
    // an index below.
    if (container >= containers.size())
        return CKR_ARGUMENTS_BAD;
    if (pin != nullptr && pin->pinType != CARD_PIN_NONE)
    {
        const CK_RV rv = PreparePin(pin);
        if (rv != CKR_OK)
            return rv;
    }
    // The certificate goes first, while the record still says that there is one. Failing to delete
    // it is only traced, and the key is deleted all the same.
    if ((containers[container].flags & kContainerValid) != 0)
    {
        CardPath certificate;
        CCardTaglio::MakeContainerFileName(container, spec, &certificate);
        if (card->DeleteFile(&certificate, pin) != CKR_OK)
            TraceWrite("ProfileTaglio - Failed to delete file");
        DropCached(&certificate);
    }
    CK_RV rv = taglio->DeleteKeyPair(container, spec, pin);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileTaglio - Failed to delete key");
        return rv;
    }
    // The record is cleared only after the card has deleted the key pair; on an earlier error the
    // container still counts as used.
    ContainerRemoveKey(containers, container);
    rv = WriteContainerMap(pin);
    if (rv != CKR_OK)
        TraceWrite("ProfileTaglio - Failed to update container info");
    return rv;
}

CK_RV CProfileTaglio::DestroyPublicKey(CardPath* path, PinRecord*)
{
    uint8_t container = 0;
    uint8_t spec = 0;
    CCardTaglio::GetContainerKey(path, &container, &spec);
    // The public key has no storage of its own to delete. While the container is in use the
    // request is refused, and once the private key is gone it succeeds without doing anything.
    if (container < containers.size() && !containers[container].IsFree())
    {
        TraceWrite("ProfileTaglio - Private key still present, remove private key instead");
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    return CKR_OK;
}

CK_RV CProfileTaglio::DestroyCertificate(CardPath* path, PinRecord* pin)
{
    uint8_t container = 0;
    uint8_t spec = 0;
    CCardTaglio::GetContainerKey(path, &container, &spec);
    if (pin != nullptr && pin->pinType != CARD_PIN_NONE)
    {
        const CK_RV rv = PreparePin(pin);
        if (rv != CKR_OK)
            return rv;
    }
    CK_RV rv = card->DeleteFile(path, pin);
    // The cached copy is dropped before the result is looked at, so a failed deletion costs at
    // most a new read from the card.
    DropCached(path);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileTaglio - Failed to delete file");
        return rv;
    }
    if (container >= containers.size())
        return CKR_OK;
    // Without the mark, LoadPublicKeys shows the container's public key again and LoadCertificates
    // skips it. The key and the container's name are not touched here.
    ContainerRemoveCertificate(containers, container);
    return WriteContainerMap(pin);
}

CK_RV CProfileTaglio::DestroyDataObject(CardPath* path, PinRecord* pin)
{
    LoadCustomData();
    size_t index = 0;
    // An object that is not in the list counts as already deleted, so deleting it twice is no
    // error.
    if (FindEntry(path, &index) == nullptr)
        return CKR_OK;
    if (pin != nullptr && pin->pinType != CARD_PIN_NONE)
    {
        const CK_RV rv = PreparePin(pin);
        if (rv != CKR_OK)
            return rv;
    }
    // The list is written first and the file deleted afterwards. If the work stops in between, a
    // file is left that no entry names, rather than an entry whose file is missing.
    customData.entries.erase(customData.entries.begin() + static_cast<long>(index));
    CK_RV rv = WriteCustomDataInfo(pin);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileTaglio - Failed to write data meta info");
        return rv;
    }
    rv = card->DeleteFile(path, pin);
    DropCached(path);
    if (rv != CKR_OK)
        TraceWrite("ProfileTaglio - Failed to delete data file");
    return rv;
}

// ---- Changes ------------------------------------------------------------------------------------

CK_RV CProfileTaglio::SetValue(CK_OBJECT_CLASS, CardPath* path, const ProfileBytes* value, PinRecord* pin)
{
    if (path == nullptr || value == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (IsTagId(path, 0xFFFF00))
        return SetSerialNumber(value->data, value->length, pin);
    // The cache file is handled apart from the data objects: it has no list entry, and its new
    // counters must also reach the local cache.
    if (NameOf(path) == "cardcf")
    {
        const CK_RV rv = WriteCacheFile(value->data, value->length, pin);
        if (rv != CKR_OK)
            TraceWrite("ProfileTaglio - Failed to update card cache file");
        return rv;
    }
    LoadCustomData();
    CustomDataEntry* entry = FindEntry(path);
    if (entry == nullptr)
        return CKR_DEVICE_ERROR;
    entry->size = static_cast<uint32_t>(value->length);
    const CardSpan data{value->length, const_cast<uint8_t*>(value->data)};
    // The entry's flags say how the file was created, so if it has to be made again it gets its
    // rights by the same rules. The list is written afterwards because the size in the entry has
    // changed.
    CK_RV rv =
        WriteProfileFile(path, (entry->flags & kObjectPrivate) != 0, (entry->flags & 1u) != 0, &data, pin);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileTaglio - Failed to write data value");
        return rv;
    }
    rv = WriteCustomDataInfo(pin);
    if (rv != CKR_OK)
        TraceWrite("ProfileTaglio - Failed to write custom data info");
    return rv;
}

CK_RV CProfileTaglio::SetId(CK_OBJECT_CLASS, CardPath* path, const ProfileBytes* value, PinRecord* pin)
{
    uint8_t container = 0;
    uint8_t spec = 0;
    CCardTaglio::GetContainerKey(path, &container, &spec);
    if (container >= containers.size() || value == nullptr)
        return CKR_ARGUMENTS_BAD;
    std::string name;
    const CK_RV rv = TaglioNameFromId(value->data, value->length, &name);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileTaglio - Failed to convert id to guid");
        return rv;
    }
    // Setting the same id again is a success without a write to the card.
    if (containers[container].NameText() == name)
    {
        TraceWrite("ProfileTaglio - Id already set");
        return CKR_OK;
    }
    const int other = FindContainer(name);
    // Two containers with one name could not be told apart by FindContainer, so a name held by
    // another container is refused.
    if (other >= 0 && other != container)
    {
        TraceWrite("ProfileTaglio - Guid already used (%d)", other);
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // Only the name in the record changes. The key and the certificate stay where they are, as
    // their paths depend on the container number and not on the id.
    containers[container].SetName(name);
    return WriteContainerMap(pin);
}

// ---- Reset ----------------------------------------------------------------------------------------

CK_RV CProfileTaglio::ResetToken(PinRecord* pin)
{
    // The PIN is checked once, before anything is deleted, and a failure leaves the card
    // untouched. The deletions below pass an empty PIN record and rely on this verification.
    CK_RV rv = VerifyPin(pin, false);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileTaglio - Failed to verify pin for reset");
        return rv;
    }
    // Every deletion is tried; the first failure is what the reset returns,
    // so a key left on the card never looks like a clean token.
    CK_RV first = CKR_OK;
    // Keeps the first error and tells the caller whether this one step succeeded, so each step can
    // choose its trace line and the loop goes on.
    const auto note = [&first](CK_RV result)
    {
        if (first == CKR_OK && result != CKR_OK)
            first = result;
        return result == CKR_OK;
    };
    PinRecord none;
    // Clearing the mark forces the list to be read from the card again, so that the files deleted
    // are those listed there and not those remembered from earlier.
    customDataLoaded = false;
    LoadCustomData();
    for (size_t i = 0; i < customData.entries.size(); ++i)
    {
        CardPath file = NamedPath(customData.entries[i].fileName);
        if (note(card->DeleteFile(&file, &none)))
            TraceWrite("ProfileTaglio - Deleted custom data %d", static_cast<int>(i));
        else
            TraceWrite("ProfileTaglio - Failed to delete custom data %d", static_cast<int>(i));
        DropCached(&file);
    }
    std::string infoName;
    CCardTaglio::GetCustomDataFileName(0xFFFFFFFFu, &infoName, 64);
    CardPath info = NamedPath(infoName);
    // A card without the info file has nothing to delete there.
    if (card->DeleteFile(&info, &none) == CKR_OK)
        TraceWrite("ProfileTaglio - Deleted custom data");
    else
        TraceWrite("ProfileTaglio - Failed to delete custom data info");
    DropCached(&info);
    customData = CustomDataInfo();
    customDataLoaded = false;
    for (size_t i = 0; i < containerCount; ++i)
    {
        const uint8_t c = static_cast<uint8_t>(i);
        const bool certified = (containers[i].flags & kContainerValid) != 0;
        // Both file names are tried for each container, whatever the table says, so that a
        // certificate the table does not mention is removed too.
        for (const uint8_t spec : {TAGLIO_KEY_EXCHANGE, TAGLIO_KEY_SIGNATURE})
        {
            CardPath certificate;
            CCardTaglio::MakeContainerFileName(c, spec, &certificate);
            const CK_RV result = card->DeleteFile(&certificate, &none);
            DropCached(&certificate);
            // A missing certificate of a container without one is no failure.
            const bool expected =
                certified && (spec == TAGLIO_KEY_SIGNATURE) == (containers[i].signatureBits != 0);
            if (result == CKR_OK)
                TraceWrite(spec == TAGLIO_KEY_EXCHANGE
                               ? "ProfileTaglio - Deleted key exchange certificate %d"
                               : "ProfileTaglio - Deleted key signature certificate %d",
                           static_cast<int>(i));
            else
            {
                // The error counts only if the container is marked as having a certificate and
                // this is the kind its key has. For a marked container with a signature key, a
                // missing exchange certificate is merely traced.
                if (expected)
                    note(result);
                TraceWrite(spec == TAGLIO_KEY_EXCHANGE
                               ? "ProfileTaglio - Failed to delete key exchange certificate %d"
                               : "ProfileTaglio - Failed to delete signature certificate %d",
                           static_cast<int>(i));
            }
        }
    }
    for (size_t i = 0; i < containerCount; ++i)
    {
        const uint8_t c = static_cast<uint8_t>(i);
        // The sizes tell which keys the container should have. Both deletions are tried, but only
        // the failure to delete a key that has a size in the record is reported by the reset.
        const bool signature = containers[i].signatureBits != 0;
        const bool exchange = containers[i].exchangeBits != 0;
        const CK_RV s = taglio->DeleteKeyPair(c, TAGLIO_KEY_SIGNATURE, &none);
        if (s == CKR_OK)
            TraceWrite("ProfileTaglio - Deleted signature key %d", static_cast<int>(i));
        else
        {
            if (signature)
                note(s);
            TraceWrite("ProfileTaglio - Failed to delete signature key %d", static_cast<int>(i));
        }
        const CK_RV x = taglio->DeleteKeyPair(c, TAGLIO_KEY_EXCHANGE, &none);
        if (x == CKR_OK)
            TraceWrite("ProfileTaglio - Deleted key exchange key %d", static_cast<int>(i));
        else
        {
            if (exchange)
                note(x);
            TraceWrite("ProfileTaglio - Failed to delete key exchange key %d", static_cast<int>(i));
        }
    }
    // The table is emptied only now because the loops above still needed its marks and sizes. With
    // each record free, WriteContainerMap writes zeros over the whole length of the present file.
    containers.assign(kTaglioContainers, ContainerMapRecord());
    if (note(WriteContainerMap(&none)))
        TraceWrite("ProfileTaglio - Reset container file");
    else
        TraceWrite("ProfileTaglio - Failed to reset container file");
    // The cache file is kept and overwritten with zeros instead of being deleted, since
    // BumpCacheFreshness has to read it before it can raise a counter.
    const uint8_t zeros[kCardCacheFileSize] = {};
    CardPath cardcf = NamedPath("cardcf");
    const CardSpan data{sizeof zeros, const_cast<uint8_t*>(zeros)};
    if (note(card->WriteFile(&cardcf, &data, &none)))
        TraceWrite("ProfileTaglio - Reset card cache file");
    else
        TraceWrite("ProfileTaglio - Failed to reset card cache file");
    DropCached(&cardcf);
    return first;
}
