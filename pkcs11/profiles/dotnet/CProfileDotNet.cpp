// The .NET profile (see CProfileDotNet.h): construction, the container map
// and key identifiers, the custom data store, the labels and roles, the
// PINs and token texts, the update counter, initialisation and reset.
#include "pkcs11/profiles/dotnet/CProfileDotNet.h"

#include "der/crypto/Random.h"
#include "foundation/config/CConfig.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/CCache.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

namespace dotnet_profile
{

// Buffer size that DumpFileSystem uses for one file's content; its hex loop stops at this bound as
// well.
constexpr uint64_t kFileRoom = 16384;

// Starts from a fresh CardPath so that nothing set by an earlier use, such as a reference, is
// carried over. The name is stored by length, without its terminating zero.
void SetTextPath(CardPath* path, const char* name)
{
    *path = CardPath();
    path->SetPath(reinterpret_cast<const uint8_t*>(name), std::strlen(name));
}

// Writes the key with its high byte first, so 0x01020304 becomes 01 02 03 04. The descriptor is
// built on the caller's array, so keep that array alive until the cache call is done.
void SetCacheKey(uint32_t key, uint8_t bytes[4], CacheKeyDescriptor* descriptor)
{
    bytes[0] = static_cast<uint8_t>(key >> 24);
    bytes[1] = static_cast<uint8_t>(key >> 16);
    bytes[2] = static_cast<uint8_t>(key >> 8);
    bytes[3] = static_cast<uint8_t>(key);
    *descriptor = CacheKeyDescriptor{4, bytes, 0, 0};
}

// Limits a text to n bytes; a shorter text comes back whole. The count is in bytes, not
// characters.
std::string Cut(const std::string& text, size_t n)
{
    return text.substr(0, std::min(text.size(), n));
}

} // namespace dotnet_profile

using namespace dotnet_profile;

// The same card goes to the base class as a generic card and to net under its .NET type, so that
// calls found only on CCardDotNet need no cast later.
CProfileDotNet::CProfileDotNet(CCardDotNet* card, CCache* cache) : CProfile(card, cache), net(card)
{
    versionMajor = 1;
    versionMinor = 0;
    profileId = PROFILE_ID_DOTNET;
    pinExpire = 0xFFFFFFFF;
}

CProfileDotNet::~CProfileDotNet() = default;

// Factory for this profile. It returns null for a missing card, a card of another type or a failed
// allocation, so the caller must test the result; otherwise the caller receives a newly allocated
// object.
CProfile* MakeProfileDotNet(CCard* card, CCache* cache, const uint8_t*, uint64_t, uint32_t)
{
    if (card == nullptr || card->typeCode != CARD_TYPE_DOTNET)
        return nullptr;
    // The type code is only a number stored in the card, so the cast checks the real class before
    // the pointer is kept as a CCardDotNet.
    auto* net = dynamic_cast<CCardDotNet*>(card);
    if (net == nullptr)
        return nullptr;
    return new (std::nothrow) CProfileDotNet(net, cache);
}

// ---- Initialisation --------------------------------------------------------------------

CK_RV CProfileDotNet::Initialize()
{
    CK_RV rv = CProfile::Initialize();
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileDotNet - Generic initialize failed");
        return rv;
    }
    // Must come before the loads below: it reads the serial number, which sets cacheId, and
    // without cacheId the cached numbers can't be used. It also lets the cache compare its counter
    // with the card's before cached values are read. The result is not needed here.
    CheckUpdateCounter();
    if ((rv = LoadContainerMap()) != CKR_OK)
    {
        TraceWrite("ProfileDotNet - Failed to load container info");
        return rv;
    }
    if ((rv = LoadLabels()) != CKR_OK)
    {
        TraceWrite("ProfileDotNet - Failed to load labels");
        return rv;
    }
    // Needs the labels in place, because LoadRoles drops an optional role whose label is empty.
    if ((rv = LoadRoles()) != CKR_OK)
    {
        TraceWrite("ProfileDotNet - Failed to load roles");
        return rv;
    }
    return CKR_OK;
}

// Reloads the custom data and the container map after a change on the card. Failures are only
// traced and the result stays CKR_OK; the labels and roles keep the values from Initialize.
CK_RV CProfileDotNet::Refresh()
{
    // Without this reset LoadCustomData would return at once with the old entries.
    customDataLoaded = false;
    if (LoadCustomData() != CKR_OK)
        TraceWrite("ProfileDotNet - Failed to reload custom data");
    if (LoadContainerMap() != CKR_OK)
        TraceWrite("ProfileDotNet - Failed to reload container info");
    // Clears the loaded mark of the containers held by the card object, so their earlier state no
    // longer counts as current.
    for (DotNetContainer& container : net->containers)
        container.loaded = 0;
    return CKR_OK;
}

// Reads a whole file into content. The vector is first sized to room so the card layer can write
// into it, then cut to the length reported. On failure it is left empty, so callers never see the
// zero filling.
bool CProfileDotNet::ReadProfileFile(const char* name, uint64_t room, std::vector<uint8_t>* content)
{
    content->assign(static_cast<size_t>(room), 0);
    CardPath path;
    SetTextPath(&path, name);
    CardSpan span{content->size(), content->data()};
    if (ReadObjectData(&path, &span, nullptr, 0) != CKR_OK)
    {
        content->clear();
        return false;
    }
    // The reported length is capped at room, because a larger value would make resize append zeros
    // that were never read.
    content->resize(static_cast<size_t>(std::min<uint64_t>(span.length, room)));
    return true;
}

// ---- Files ---------------------------------------------------------------------------------

CK_RV CProfileDotNet::WriteProfileFile(CardPath* path, const CardAccessList* access, PinRecord* pin,
                                       const uint8_t* data, uint64_t length, bool tryWriteFirst)
{
    // The cached copy is dropped before the card is touched, so no outcome of the write can leave
    // old content in the cache. Without a cacheId there is no entry to address.
    if (cache != nullptr && cacheId.length != 0)
    {
        uint8_t key[64];
        CacheKeyDescriptor descriptor;
        CacheKeyOf(path, key, &descriptor);
        cache->RemoveData(cacheId.data, cacheId.length, descriptor);
    }
    // CardSpan has a non-const data pointer because reads fill buffers through the same type,
    // hence the cast for data that is only written out.
    const CardSpan span{length, const_cast<uint8_t*>(data)};
    // Tries to overwrite an existing file first. When that fails, for whatever reason, control
    // falls through to CreateEF, which gets the content and the access list together.
    if (tryWriteFirst && WriteObjectData(path, &span, pin) == CKR_OK)
        return CKR_OK;
    const CK_RV rv = card->CreateEF(length, &span, access, pin, path);
    if (rv != CKR_OK)
        TraceWrite("ProfileDotNet - Failed to write file");
    return rv;
}

// Builds a path that also carries the container and key kind in its reference. Names longer than
// CARD_PATH_INLINE are refused, and path is then left in its default state.
CK_RV CProfileDotNet::MakeFileRecord(uint8_t container, uint8_t keySpec, const char* name, CardPath* path)
{
    *path = CardPath();
    const size_t n = std::strlen(name);
    if (n > CARD_PATH_INLINE)
    {
        TraceWrite("ProfileDotNet - File path too big");
        return CKR_FUNCTION_FAILED;
    }
    path->SetPath(reinterpret_cast<const uint8_t*>(name), n);
    // The container goes in the high byte and the key kind in the low byte: container 3 with
    // keySpec 1 gives 3 * 256 + 1 = 769.
    path->reference = static_cast<uint64_t>(container) * 256 + keySpec;
    return CKR_OK;
}

// Produces names such as mscp\kxc05 for the exchange key of container 5, or mscp\ksc05 for its
// signature key. IsCertificateFilePath accepts the same pattern, so change the two together.
CK_RV CProfileDotNet::MakeCertificateFileName(uint8_t container, uint8_t keySpec, char* out, uint64_t size)
{
    if (keySpec != DOTNET_KEY_EXCHANGE && keySpec != DOTNET_KEY_SIGNATURE)
        return CKR_FUNCTION_FAILED;
    // The name has exactly ten characters, so with the terminating zero at least eleven bytes are
    // needed.
    if (out == nullptr || size <= 10)
        return CKR_BUFFER_TOO_SMALL;
    // The remainder keeps the number to two digits, which holds the length at ten.
    std::snprintf(out, static_cast<size_t>(size), "mscp\\%s%02u",
                  keySpec == DOTNET_KEY_EXCHANGE ? "kxc" : "ksc", static_cast<unsigned>(container % 100));
    return CKR_OK;
}

// Accepts mscp\kxcNN and mscp\kscNN, with case significant. The length is tested first, which
// makes the fixed indexes 5 to 9 valid; ScanCertificateFiles relies on this when it picks out
// single characters.
bool CProfileDotNet::IsCertificateFilePath(const char* path)
{
    return path != nullptr && std::strlen(path) == 10 && std::strncmp(path, "mscp\\", 5) == 0 &&
           (std::strncmp(path + 5, "kxc", 3) == 0 || std::strncmp(path + 5, "ksc", 3) == 0) &&
           path[8] >= '0' && path[8] <= '9' && path[9] >= '0' && path[9] <= '9';
}

// Names the file for a custom data index. A negative index becomes 0xFFFFFFFF, which selects the
// info file listing the entries; LoadCustomData and WriteCustomDataInfo pass -1 for that.
CK_RV CProfileDotNet::MakeCustomDataFileRecord(CardPath* path, int index)
{
    char name[32] = {};
    if (!CardDotNetMakeFileName(index < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(index), name, sizeof name) ||
        name[0] == '\0')
        return CKR_FUNCTION_FAILED;
    SetTextPath(path, name);
    return CKR_OK;
}

// ---- The container map ------------------------------------------------------------------

CK_RV CProfileDotNet::LoadContainerMap()
{
    // Both tables are emptied first, so a missing map file, or one with fewer records than
    // kDotNetContainers, leaves the remaining containers in their default state.
    containerMap.fill(ContainerMapRecord());
    keyState.fill(DotNetKeyState());
    std::vector<uint8_t> content;
    if (!ReadProfileFile("mscp\\cmapfile", kDotNetMapRoom, &content))
        TraceWrite("ProfileDotNet - Certificate map file not available");
    else
    {
        TraceWrite("ProfileDotNet - Certificate map file %d bytes", static_cast<int>(content.size()));
        const std::vector<ContainerMapRecord> records = ParseContainerMap(content.data(), content.size());
        for (size_t i = 0; i < records.size() && i < kDotNetContainers; ++i)
        {
            // The record must be in containerMap before the identifiers are derived, because
            // LoadKeyIdFromGuid reads the name and both key sizes from there.
            containerMap[i] = records[i];
            if (records[i].exchangeBits != 0)
                LoadKeyIdFromGuid(static_cast<uint8_t>(i), DOTNET_KEY_EXCHANGE);
            if (records[i].signatureBits != 0)
                LoadKeyIdFromGuid(static_cast<uint8_t>(i), DOTNET_KEY_SIGNATURE);
        }
    }
    // Comes last and runs even without a map file, since resetting keyState above also cleared the
    // certificate marks. A missing map therefore counts as an empty one, not as an error.
    ScanCertificateFiles();
    return CKR_OK;
}

// Writes the whole table, free records included, so a record's position in the file stays equal to
// its container number. SetContainerKeyInfo changes only memory; this call is what makes such
// changes last.
CK_RV CProfileDotNet::WriteContainerMap(PinRecord* pin)
{
    const std::vector<ContainerMapRecord> records(containerMap.begin(), containerMap.end());
    const std::vector<uint8_t> bytes = EncodeContainerMap(records);
    CardPath path;
    SetTextPath(&path, "mscp\\cmapfile");
    CardAccessList access;
    access.access[0] = 0xFF;
    access.access[1] = 0x01;
    return WriteProfileFile(&path, &access, pin, bytes.data(), bytes.size(), true);
}

// Fills out with a random name in the layout of a GUID, using decimal digits only. It needs room
// for 36 characters and the terminating zero, so units must be at least 37.
bool CProfileDotNet::MakeRandomGuid(uint16_t* out, size_t units)
{
    if (out == nullptr || units <= 36)
        return false;
    // Decimal digits from the module's generator, each from a byte below
    // 250 so that every digit is as likely.
    uint8_t digits[36];
    // Keeps drawing blocks of 16 bytes until 36 digits are found. A byte of 137 gives the digit 7,
    // while 251 is thrown away, so the number of draws is not fixed.
    for (size_t n = 0; n < sizeof digits;)
    {
        uint8_t draw[16];
        if (RandomGenerate(draw, sizeof draw) != CKR_OK)
            return false;
        for (size_t i = 0; i < sizeof draw && n < sizeof digits; ++i)
            if (draw[i] < 250)
                digits[n++] = static_cast<uint8_t>('0' + draw[i] % 10);
    }
    // Overwrites four of the digits with dashes, giving groups of 8, 4, 4, 4 and 12 characters.
    for (size_t i : {8, 13, 18, 23})
        digits[i] = '-';
    // Widens each character to a 16-bit unit, the form in which container names are held.
    for (size_t i = 0; i < 36; ++i)
        out[i] = digits[i];
    out[36] = 0;
    return true;
}

// Derives a key's identifier from its container name and stores it in keyState. The result tells
// whether the name yielded an identifier; keyState is updated in either case.
bool CProfileDotNet::LoadKeyIdFromGuid(uint8_t container, uint8_t keySpec)
{
    if (container >= kDotNetContainers)
        return false;
    const ContainerMapRecord& record = containerMap[container];
    uint16_t name[kContainerNameChars] = {};
    // Works on a copy, so a random name made below does not get into the record.
    std::copy(std::begin(record.name), std::end(record.name), name);
    // A container without a name gets an identifier from a random one. It lives only in keyState,
    // so a later load gives a different identifier.
    if (name[0] == 0 && !MakeRandomGuid(name, kContainerNameChars))
        return false;
    std::vector<uint8_t> id;
    bool utf8 = false;
    std::string raw;
    // The two keys of a container share one name, so the conversion is told whether both are
    // present.
    const bool both = record.exchangeBits != 0 && record.signatureBits != 0;
    const bool taken = DotNetKeyIdFromName(name, both, &id, &utf8, &raw);
    if (utf8)
        TraceWrite("ProfileDotNet - Guid stored as utf-8 (expected unicode)");
    if (!raw.empty())
        TraceWrite("ProfileDotNet - Raw key id '%.*s'", static_cast<int>(raw.size()), raw.c_str());
    // A name that gives no identifier leaves the key without one.
    (keySpec == DOTNET_KEY_EXCHANGE ? keyState[container].exchangeId : keyState[container].signatureId) = id;
    return taken;
}

// Puts the identifier into the container's name, then derives it again from that name. keyState
// thus holds what a later load from the card would give, not just the bytes passed in. The key
// sizes must already be set, because the derivation looks at them.
bool CProfileDotNet::StoreKeyIdInGuid(uint8_t container, uint8_t keySpec, const uint8_t* id, uint64_t length)
{
    if (container >= kDotNetContainers || !DotNetNameFromKeyId(id, length, containerMap[container].name))
        return false;
    return LoadKeyIdFromGuid(container, keySpec);
}

// Each output pointer may be null. The outputs are filled before the free test, so a free
// container within bounds still yields its values together with CKR_FUNCTION_FAILED.
CK_RV CProfileDotNet::GetContainerKeyInfo(uint8_t container, uint8_t keySpec, uint8_t* flags, uint16_t* bits,
                                          std::vector<uint8_t>* id)
{
    if (container >= kDotNetContainers)
    {
        TraceWrite("ProfileDotNet - Out of bounds");
        return CKR_FUNCTION_FAILED;
    }
    const ContainerMapRecord& record = containerMap[container];
    const bool exchange = keySpec == DOTNET_KEY_EXCHANGE;
    if (flags != nullptr)
        *flags = record.flags;
    if (bits != nullptr)
        *bits = exchange ? record.exchangeBits : record.signatureBits;
    if (id != nullptr)
        *id = exchange ? keyState[container].exchangeId : keyState[container].signatureId;
    return record.IsFree() ? CKR_FUNCTION_FAILED : CKR_OK;
}

// Records or removes one key in the memory tables. A bits value of -1 removes the key; another
// value sets its size, identifier and flags. Call WriteContainerMap afterwards to put the table on
// the card.
CK_RV CProfileDotNet::SetContainerKeyInfo(uint8_t container, uint8_t keySpec, uint8_t flags, int bits,
                                          const uint8_t* id, uint64_t idLength)
{
    if (container >= kDotNetContainers)
    {
        TraceWrite("ProfileDotNet - Out of bounds");
        return CKR_FUNCTION_FAILED;
    }
    // Checked before anything is changed, so a refused identifier leaves the tables as they were.
    if (idLength > kDotNetKeyIdMax)
    {
        TraceWrite("ProfileDotNet - Key id too big");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    ContainerMapRecord& record = containerMap[container];
    DotNetKeyState& state = keyState[container];
    const bool exchange = keySpec == DOTNET_KEY_EXCHANGE;
    if (bits == -1)
    {
        (exchange ? record.exchangeBits : record.signatureBits) = 0;
        (exchange ? state.exchangeId : state.signatureId).clear();
        (exchange ? state.exchangeCertificate : state.signatureCertificate) = false;
        // Once the record counts as free, the name and flags go too, so the next user of this
        // container starts from a default record.
        if (record.IsFree())
        {
            record = ContainerMapRecord();
            state = DotNetKeyState();
        }
        return CKR_OK;
    }
    (exchange ? record.exchangeBits : record.signatureBits) = static_cast<uint16_t>(bits);
    // Done after the size is set, because deriving the identifier depends on which of the two keys
    // exist.
    StoreKeyIdInGuid(container, keySpec, id, idLength);
    // At most one container may be the default, so giving the mark to this one takes it from the
    // others. Their other flag bits stay.
    if ((flags & kContainerDefault) != 0)
        for (size_t i = 0; i < kDotNetContainers; ++i)
            if (i != container)
                containerMap[i].flags = static_cast<uint8_t>(containerMap[i].flags & ~kContainerDefault);
    record.flags = flags;
    return CKR_OK;
}

// Returns the first container whose key has this identifier; container and keySpec may be null
// when only the answer matters. A container with an exchange key is compared by that key's
// identifier alone, and its signature key is looked at only when there is no exchange key.
bool CProfileDotNet::FindContainerByKeyId(const uint8_t* id, uint64_t length, uint8_t* container,
                                          uint8_t* keySpec)
{
    const std::vector<uint8_t> wanted(id, id + length);
    for (size_t i = 0; i < kDotNetContainers; ++i)
    {
        const ContainerMapRecord& record = containerMap[i];
        // Zero stands for no match; a match replaces it with the kind of key found.
        uint8_t spec = 0;
        if (record.exchangeBits != 0)
            spec = keyState[i].exchangeId == wanted ? DOTNET_KEY_EXCHANGE : 0;
        else if (record.signatureBits != 0)
            spec = keyState[i].signatureId == wanted ? DOTNET_KEY_SIGNATURE : 0;
        if (spec != 0)
        {
            if (container != nullptr)
                *container = static_cast<uint8_t>(i);
            if (keySpec != nullptr)
                *keySpec = spec;
            return true;
        }
    }
    return false;
}

bool CProfileDotNet::IsKeyIdUsed(const uint8_t* id, uint64_t length)
{
    return FindContainerByKeyId(id, length, nullptr, nullptr);
}

// ---- Certificate marks and cache numbers -----------------------------------------------

bool CProfileDotNet::GetCachedNumber(uint32_t key, uint32_t* value)
{
    // False covers no cache, no cacheId yet, a missing entry and an entry of the wrong size.
    // Callers treat all of these as not cached and fall back to the card.
    if (cache == nullptr || cacheId.length == 0)
        return false;
    uint8_t keyBytes[4], bytes[4] = {};
    CacheKeyDescriptor descriptor;
    SetCacheKey(key, keyBytes, &descriptor);
    uint64_t length = sizeof bytes;
    // Anything but exactly four bytes is rejected, so a short entry can't be mistaken for a
    // number.
    if (cache->ReadData(cacheId.data, cacheId.length, descriptor, bytes, &length, false) != CKR_OK ||
        length != 4)
        return false;
    *value = static_cast<uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
    return true;
}

// Stores the value with its high byte first, the order GetCachedNumber puts together again.
// Without a cache or a cacheId it does nothing, and the value is worked out anew next time.
void CProfileDotNet::SetCachedNumber(uint32_t key, uint32_t value)
{
    if (cache == nullptr || cacheId.length == 0)
        return;
    uint8_t keyBytes[4];
    CacheKeyDescriptor descriptor;
    SetCacheKey(key, keyBytes, &descriptor);
    const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                              static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    cache->WriteData(cacheId.data, cacheId.length, descriptor, bytes, 4, false);
}

// Used when a cached number has stopped being true, such as the mark for a missing info file once
// that file has been written.
void CProfileDotNet::RemoveCachedNumber(uint32_t key)
{
    if (cache == nullptr || cacheId.length == 0)
        return;
    uint8_t keyBytes[4];
    CacheKeyDescriptor descriptor;
    SetCacheKey(key, keyBytes, &descriptor);
    cache->RemoveData(cacheId.data, cacheId.length, descriptor);
}

// Finds out which containers have certificate files. The answer is two bit masks, one per key
// kind, with bit n for container n; they are taken from the cache if both are there, otherwise
// built from the file list and cached.
void CProfileDotNet::ScanCertificateFiles()
{
    uint32_t exchange = 0, signature = 0;
    if (!GetCachedNumber(kDotNetCachedExchangeMarks, &exchange) ||
        !GetCachedNumber(kDotNetCachedSignatureMarks, &signature))
    {
        // The exchange mask may have been read while the signature mask was missing, so both start
        // again from zero.
        exchange = signature = 0;
        std::vector<char> names(4096, '\0');
        if (net->GetFiles("mscp", names.data(), names.size()) == CKR_OK)
        {
            // The list holds zero-terminated names one after another and ends at an empty name;
            // each step moves past one name and its zero.
            for (size_t at = 0; at < names.size() && names[at] != '\0';)
            {
                const std::string file(&names[at]);
                at += file.size() + 1;
                const std::string path = "mscp\\" + file;
                // Other files share this folder, the map file among them, and are passed over
                // here.
                if (!IsCertificateFilePath(path.c_str()))
                    continue;
                // For mscp\kxc07 the digits give 7, so bit 7 (0x80) is set. The character at index
                // 6 tells the kinds apart: x for exchange, s for signature.
                const unsigned n = static_cast<unsigned>((path[8] - '0') * 10 + (path[9] - '0'));
                // The name can carry numbers up to 99; those without a container are skipped,
                // which also bounds the shift below.
                if (n >= kDotNetContainers)
                    continue;
                (path[6] == 'x' ? exchange : signature) |= 1u << n;
            }
        }
        SetCachedNumber(kDotNetCachedExchangeMarks, exchange);
        SetCachedNumber(kDotNetCachedSignatureMarks, signature);
    }
    // Spreads the masks over the containers: an exchange mask of 0x05 marks containers 0 and 2 and
    // clears the mark on the others.
    for (size_t i = 0; i < kDotNetContainers; ++i)
    {
        keyState[i].exchangeCertificate = (exchange >> i & 1) != 0;
        keyState[i].signatureCertificate = (signature >> i & 1) != 0;
    }
}

// ---- The custom data store --------------------------------------------------------------

CK_RV CProfileDotNet::LoadCustomData()
{
    // The entries are read once and then served from memory until Refresh clears this flag.
    if (customDataLoaded)
        return CKR_OK;
    customData.clear();
    pinUpdateTime = 0;
    infoSecond = 0;
    uint32_t absent = 0;
    // A cached 1 records that an earlier load found no usable info file, which saves asking the
    // card again.
    infoFileAbsent = GetCachedNumber(kDotNetCachedNoInfoFile, &absent) && absent == 1;
    if (!infoFileAbsent)
    {
        CardPath path;
        if (MakeCustomDataFileRecord(&path, -1) != CKR_OK)
            return CKR_FUNCTION_FAILED;
        std::vector<uint8_t> content(static_cast<size_t>(kCustomDataInfoRoom));
        CardSpan span{content.size(), content.data()};
        CustomDataInfo info;
        if (ReadObjectData(&path, &span, nullptr, 0) == CKR_OK &&
            ParseCustomDataInfo(content.data(), std::min<uint64_t>(span.length, content.size()), &info))
        {
            pinUpdateTime = info.pinTime;
            infoSecond = info.second;
            customData = std::move(info.entries);
            // Caps the list at kCustomDataEntriesMax however many entries the file holds.
            if (customData.size() > kCustomDataEntriesMax)
                customData.resize(kCustomDataEntriesMax);
        }
        else
        {
            infoFileAbsent = true;
            SetCachedNumber(kDotNetCachedNoInfoFile, 1);
        }
    }
    // Set even when there is no info file, so an empty store isn't looked up again on each call.
    customDataLoaded = true;
    return CKR_OK;
}

// Rewrites the info file from the members. LoadCustomData must have run first, otherwise the
// entries already on the card would be replaced by an empty list.
CK_RV CProfileDotNet::WriteCustomDataInfo(PinRecord* pin)
{
    CustomDataInfo info;
    info.pinTime = pinUpdateTime;
    info.second = infoSecond;
    info.entries = customData;
    std::vector<uint8_t> bytes;
    CK_RV rv = EncodeCustomDataInfo(info, &bytes);
    if (rv != CKR_OK)
        return rv;
    CardPath path;
    if ((rv = MakeCustomDataFileRecord(&path, -1)) != CKR_OK)
        return rv;
    CardAccessList access;
    access.access[0] = 0xFF;
    access.access[1] = 0x01;
    // When the file is known to be absent the overwrite attempt is skipped and the file is created
    // directly.
    rv = WriteProfileFile(&path, &access, pin, bytes.data(), bytes.size(), !infoFileAbsent);
    if (rv == CKR_OK && infoFileAbsent)
    {
        // The file now exists, so the flag and its cached mark must both go; with the mark left
        // behind, a later load would not look for the file.
        infoFileAbsent = false;
        RemoveCachedNumber(kDotNetCachedNoInfoFile);
    }
    return rv;
}

// Both label and application must match exactly. The pointer refers into customData and is valid
// only until that list is reloaded or changed. A failed load leaves the list empty and so gives
// null.
const CustomDataEntry* CProfileDotNet::FindCustomDataEntry(const std::string& label,
                                                           const std::string& application)
{
    LoadCustomData();
    for (const CustomDataEntry& entry : customData)
        if (entry.label == label && entry.application == application)
            return &entry;
    return nullptr;
}

// ---- Labels and roles --------------------------------------------------------------------

CK_RV CProfileDotNet::LoadLabels()
{
    char product[64] = {};
    GetProductName(product, sizeof product);
    // The labels are themselves a custom data object, filed under the product name.
    const CustomDataEntry* entry = FindCustomDataEntry(product, kDotNetLabelsApplication);
    std::vector<uint8_t> value;
    if (entry != nullptr && !entry->fileName.empty() &&
        ReadProfileFile(entry->fileName.c_str(), kDotNetLabelsRoom, &value))
    {
        const DotNetLabels labels = ParseDotNetLabels(value.data(), value.size());
        tokenLabel = labels.token;
        manufacturer = labels.manufacturer;
        roleLabels = labels.roles;
        // A stored record without a manufacturer gets the company name, cut to 31 bytes.
        if (manufacturer.empty())
            manufacturer = Cut(ProductIdentityCompanyName(), 31);
        return CKR_OK;
    }
    // Without a stored record the token label comes from the card model. A trailing " .NET" is
    // removed, so a model "Token .NET" gives "Token".
    std::string model = card->model != nullptr ? card->model : "";
    const std::string suffix = " .NET";
    if (model != ".NET Smart Card" && model.size() >= suffix.size() &&
        model.compare(model.size() - suffix.size(), suffix.size(), suffix) == 0)
        model.resize(model.size() - suffix.size());
    tokenLabel = Cut(model, 31);
    // Only the first three slots get default names. The manufacturer is not set on this path;
    // while it is empty, GetManufacturerId asks the card.
    roleLabels = {};
    roleLabels[0] = "basic";
    roleLabels[1] = "administration";
    roleLabels[2] = "signature";
    return CKR_OK;
}

CK_RV CProfileDotNet::LoadRoles()
{
    // Each bit stands for a role slot: 0x07 means slots 0 to 2, 0x03 only slots 0 and 1. Slot 0 is
    // the user and slot 1 the administrator.
    roleMask = card->versionMajor >= 6 ? 0x07 : 0x03;
    roleTable.fill(0);
    roleTable[0] = CARD_PIN_USER1;
    roleTable[1] = CARD_PIN_SO;
    // The optional slots get the PIN types 2, 4, 8 and so on in turn. The type moves on only when
    // a slot is really used.
    uint8_t next = 2;
    for (size_t slot = 2; slot < kDotNetRoles; ++slot)
    {
        if ((roleMask >> slot & 1) == 0)
            continue;
        // An optional role without a label is taken out of the mask, and its table entry stays 0,
        // which GetRoleIndex reads as not in use.
        if (roleLabels[slot].empty())
        {
            roleMask = static_cast<uint8_t>(roleMask & ~(1u << slot));
            continue;
        }
        roleTable[slot] = next;
        next = static_cast<uint8_t>(next << 1);
    }
    pinMinimum = 4;
    pinMaximum = 255;
    pinUnblock = true;
    dataObjectPinBits = 0;
    // Gives the first unused slot to the administrator PIN and notes its bit for data objects.
    // With mask 0x07 that is slot 3: the mask becomes 0x0F and dataObjectPinBits 1 << 2 = 4. With
    // mask 0x03 it is slot 2, giving 0x07 and 2.
    for (size_t slot = 2; slot < kDotNetRoles; ++slot)
    {
        if ((roleMask >> slot & 1) != 0)
            continue;
        roleMask = static_cast<uint8_t>(roleMask | 1u << slot);
        roleTable[slot] = CARD_PIN_SO;
        dataObjectPinBits = slot <= 4 ? static_cast<uint8_t>(1u << (slot - 1)) : 0;
        break;
    }
    return CKR_OK;
}

// Turns a PIN type into its role slot, or 0xFF if there is none. If the slot's table entry names
// another type, a second round follows that type: when slot 3 holds CARD_PIN_SO, type 0x04 ends at
// the administrator's own slot. Two rounds are enough for the table LoadRoles builds.
uint8_t CProfileDotNet::GetRoleIndex(uint8_t pinType)
{
    for (int round = 0; round < 2; ++round)
    {
        uint8_t slot;
        switch (pinType)
        {
        case 0x01:
            slot = 0;
            break;
        case 0x80:
            slot = 1;
            break;
        case 0x02:
            slot = 2;
            break;
        case 0x04:
            slot = 3;
            break;
        case 0x08:
            slot = 4;
            break;
        default:
            return 0xFF;
        }
        if (roleTable[slot] == pinType)
            return slot;
        if (roleTable[slot] == 0)
            return 0xFF;
        pinType = roleTable[slot];
    }
    return 0xFF;
}

// ---- PINs ----------------------------------------------------------------------------------

uint64_t CProfileDotNet::GetPinCount()
{
    // An empty mask means the roles have not been loaded, and one PIN is assumed.
    if (roleMask == 0)
        return 1;
    if ((roleMask & 1) == 0)
        return 0;
    uint64_t count = 1;
    // Slot 1, the administrator, is not counted, and counting stops at the first gap. Mask 0x0F
    // gives 3: slot 0 plus slots 2 and 3.
    for (size_t slot = 2; slot <= 4 && (roleMask >> slot & 1) != 0; ++slot)
        ++count;
    return std::min<uint64_t>(count, 4);
}

// The reference is a single bit at the slot's position, so slot 2 gives 0x04. A null reference
// merely asks whether the PIN exists.
CK_RV CProfileDotNet::GetPinReference(uint8_t pinType, uint8_t* reference)
{
    // Types 0x40 to 0x4F are handled as the administrator PIN; GetPinInfo does the same.
    if ((pinType & 0xF0) == 0x40)
        pinType = CARD_PIN_SO;
    const uint8_t slot = GetRoleIndex(pinType);
    if (slot == 0xFF)
        return CKR_FUNCTION_FAILED;
    if (reference != nullptr)
        *reference = static_cast<uint8_t>(1u << slot);
    return CKR_OK;
}

CK_RV CProfileDotNet::GetPinInfo(uint8_t pinType, PinInfo* info)
{
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    *info = PinInfo();
    if ((pinType & 0xF0) == 0x40)
        pinType = CARD_PIN_SO;
    const uint8_t slot = GetRoleIndex(pinType);
    if (slot == 0xFF)
        return CKR_FUNCTION_FAILED;
    std::snprintf(info->label, sizeof info->label, "%s", roleLabels[slot].c_str());
    // Tests the table rather than the requested type, so a type that was led on to the
    // administrator gets the administrator's limits and flags too.
    if (roleTable[slot] == CARD_PIN_SO)
    {
        // The administrator key: case-sensitive, unblock disabled,
        // initialised, unblocking, security officer.
        info->minimumLength = 8;
        info->maximumLength = 24;
        info->storedLength = 0;
        info->flags = 0x200D9;
    }
    else
    {
        info->minimumLength = pinMinimum;
        // LoadRoles sets a maximum of 255, which is reported as 64 here.
        info->maximumLength = static_cast<uint8_t>(std::min<uint16_t>(pinMaximum, 64));
        info->storedLength = info->maximumLength;
        info->flags = 0x11;
        // Only the first user PIN can expire, and 0 days means that it doesn't.
        const uint64_t days = pinType == CARD_PIN_USER1 ? GetPinExpire() : 0;
        if (days != 0)
        {
            LoadCustomData();
            const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
            // The limit is counted in seconds: 30 days are 30 * 86400 = 2592000 after the last
            // recorded change. With no recorded change the PIN counts as expired.
            if (pinUpdateTime == 0 || pinUpdateTime + days * 86400 < now)
            {
                TraceWrite("ProfileDotNet - Pin expired");
                info->flags |= 0x800;
            }
        }
        PinRecord record;
        record.pinType = pinType;
        record.reference = static_cast<uint8_t>(1u << slot);
        const uint64_t tries = card->GetPinStatus(&record, false);
        // The fewer tries are left, the higher the flag: none sets 0x4000, one 0x2000, two 0x1000,
        // more than two nothing.
        info->flags |= tries == 0 ? 0x4000 : tries == 1 ? 0x2000 : tries == 2 ? 0x1000 : 0;
    }
    // A role without a label is reported as failed, although info has been filled by then.
    return roleLabels[slot].empty() ? CKR_FUNCTION_FAILED : CKR_OK;
}

// ---- Token texts and serial ---------------------------------------------------------------

CK_RV CProfileDotNet::GetTokenLabel(uint8_t pinType, char* out, uint64_t size, bool suffix)
{
    if (out == nullptr || size == 0)
        return CKR_ARGUMENTS_BAD;
    // The field is padded with blanks and gets no terminating zero. It is blanked before anything
    // can fail, so an error below leaves blanks rather than old bytes.
    std::memset(out, ' ', size);
    std::string text = Cut(tokenLabel, 29);
    // The role is added only when asked for and when there are several PINs to tell apart.
    if (pinType != CARD_PIN_NONE && suffix && GetPinCount() > 1)
    {
        PinInfo info;
        const CK_RV rv = GetPinInfo(pinType, &info);
        if (rv != CKR_OK)
            return rv;
        const std::string role = Cut(info.label, 24);
        // Keeps the result within 32 bytes: the brackets and blank take 3, label and role share
        // 29. The role "signature" has 9, so the label keeps 20, and 20 + 2 + 9 + 1 = 32.
        text = Cut(text, 29 - role.size()) + " (" + role + ")";
    }
    std::memcpy(out, text.data(), std::min<size_t>(text.size(), size));
    return CKR_OK;
}

CK_RV CProfileDotNet::GetManufacturerId(char* field, uint64_t width)
{
    if (field == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (manufacturer.empty())
        return card->GetManufacturerPadded(field, width);
    std::memset(field, ' ', width);
    std::memcpy(field, manufacturer.data(), std::min<size_t>(manufacturer.size(), width));
    return CKR_OK;
}

// Reads the serial number from the card once and keeps it. The first successful call also sets
// cacheId, on which the cache use in this class depends. Null arguments load the serial without
// copying it.
CK_RV CProfileDotNet::GetSerialNumber(char* text, uint64_t* length)
{
    if (!m_serialKnown)
    {
        // One byte more than the length offered to the card and all zero, so the text is
        // terminated even at 64 characters.
        char serial[65] = {};
        uint64_t n = 64;
        if (card->GetSerialNumber(serial, &n) != CKR_OK)
            return CKR_FUNCTION_FAILED;
        m_serial.assign(serial, std::strlen(serial));
        m_serialKnown = true;
        cacheId.Assign(reinterpret_cast<const uint8_t*>(m_serial.data()), m_serial.size());
    }
    if (text == nullptr || length == nullptr)
        return CKR_OK;
    // When the room is too small the end of the serial is kept: 20 characters into 16 give the
    // last 16. A terminating zero is added only if there is space left, so the caller must go by
    // length.
    const size_t n = std::min<size_t>(m_serial.size(), static_cast<size_t>(*length));
    std::memcpy(text, m_serial.data() + (m_serial.size() - n), n);
    if (n < *length)
        text[n] = '\0';
    *length = n;
    return CKR_OK;
}

CK_RV CProfileDotNet::SetSerialNumber(const uint8_t* data, uint64_t length, PinRecord* pin)
{
    // Clears what is cached under the old serial while cacheId still holds it.
    if (cache != nullptr && cacheId.length != 0)
        cache->RemoveCard(cacheId.data, cacheId.length, false);
    CK_RV rv = FormatPin(0, pin);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileDotNet - Failed to format pin");
        return rv;
    }
    rv = net->WriteSerialNumber(reinterpret_cast<const char*>(data), length, pin);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileDotNet - Failed to set card serial number");
        return rv;
    }
    // Forgets the old serial so that the next call really reads the card and moves cacheId to the
    // new one. Entries already cached under that serial are then removed as well.
    m_serialKnown = false;
    GetSerialNumber(nullptr, nullptr);
    if (cache != nullptr && cacheId.length != 0)
        cache->RemoveCard(cacheId.data, cacheId.length, false);
    return CKR_OK;
}

// ---- The update counter --------------------------------------------------------------------

CK_RV CProfileDotNet::ReadCacheFile(CardCacheFile* file)
{
    uint8_t bytes[kCardCacheFileSize] = {};
    uint64_t length = sizeof bytes;
    const CK_RV rv = net->ReadCardFile("cardcf", bytes, &length);
    if (rv != CKR_OK)
        return rv;
    // A file that was read but can't be parsed is reported as a device error, so callers can rely
    // on file only after CKR_OK.
    return file->Parse(bytes, length) ? CKR_OK : CKR_DEVICE_ERROR;
}

// An unreadable or malformed file counts as counter 0, so the caller can't tell that case from a
// real 0.
uint32_t CProfileDotNet::ReadUpdateCounter()
{
    CardCacheFile file;
    return ReadCacheFile(&file) == CKR_OK ? DotNetUpdateCounter(file) : 0;
}

bool CProfileDotNet::CheckUpdateCounter()
{
    // Loads the serial for its side effect of setting cacheId, without which the check below can't
    // address the card's entry.
    GetSerialNumber(nullptr, nullptr);
    const uint32_t counter = ReadUpdateCounter();
    if (cache == nullptr || cacheId.length == 0)
        return false;
    return cache->CheckUpdateCounter(cacheId.data, cacheId.length, counter);
}

// Reads the counters in cardcf, raises the chosen ones and writes the file back. A failure before
// the write leaves the card's file unchanged.
CK_RV CProfileDotNet::BumpCacheFreshness(bool containers, bool files, bool pins, PinRecord* pin,
                                         uint32_t* counter)
{
    CardCacheFile file;
    CK_RV rv = ReadCacheFile(&file);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileDotNet - Failed to read cache file '%s'", "cardcf");
        return rv;
    }
    // The PIN is verified before the write. A null record or CARD_PIN_NONE skips this step.
    if (pin != nullptr && pin->pinType != CARD_PIN_NONE && (rv = VerifyPin(pin, true)) != CKR_OK)
    {
        TraceWrite("ProfileDotNet - Failed to verify pin");
        return rv;
    }
    // Raise takes the PIN flag first, whereas this method takes it last; keep the orders apart
    // when changing either.
    file.Raise(pins, containers, files);
    TraceWrite("ProfileDotNet - Cache freshness %u:%u:%u", file.containersFreshness, file.filesFreshness,
               file.pinFreshness);
    uint8_t bytes[kCardCacheFileSize];
    file.Encode(bytes);
    if ((rv = net->WriteCardFile("cardcf", bytes, sizeof bytes)) != CKR_OK)
    {
        TraceWrite("ProfileDotNet - Failed to write cache file '%s'", "cardcf");
        return rv;
    }
    // Worked out from the values just written, which saves a second read.
    if (counter != nullptr)
        *counter = DotNetUpdateCounter(file);
    return CKR_OK;
}

// Records a change on the card: contentChanged raises the container and file counters, otherwise
// only the PIN counter is raised. Returns the new counter, or 0 if the card's file could not be
// updated.
uint32_t CProfileDotNet::IncrementUpdateCounter(PinRecord* pin, bool contentChanged)
{
    // A change of the first user PIN restarts its expiry period, if there is one.
    if (pin != nullptr && pin->pinType == CARD_PIN_USER1 && !contentChanged && GetPinExpire() != 0)
    {
        // The rewrite below covers the whole info file, so the existing entries must be in memory
        // first.
        LoadCustomData();
        pinUpdateTime = static_cast<uint32_t>(std::time(nullptr));
        if (WriteCustomDataInfo(pin) != CKR_OK)
            TraceWrite("ProfileDotNet - Failed to modify update time");
        else
            TraceWrite("ProfileDotNet - Update time modified: %.8X", pinUpdateTime);
    }
    uint32_t counter = 0;
    if (BumpCacheFreshness(contentChanged, contentChanged, !contentChanged, pin, &counter) != CKR_OK)
    {
        TraceWrite("ProfileDotNet - Failed to update card cache file");
        return 0;
    }
    // Gives the cache the new counter, so that this module's own change isn't later taken for one
    // made elsewhere.
    if (cache != nullptr && cacheId.length != 0)
        cache->SetUpdateCounter(cacheId.data, cacheId.length, counter);
    return counter;
}

// Replaces cardcf with bytes from the caller. They are parsed first to refuse a malformed value
// before the PIN or the card is touched, then written exactly as given.
CK_RV CProfileDotNet::WriteCacheFile(const uint8_t* value, uint64_t length, PinRecord* pin)
{
    CardCacheFile file;
    if (value == nullptr || !file.Parse(value, length))
        return CKR_FUNCTION_FAILED;
    TraceWrite("ProfileDotNet - Set cache freshness %u:%u:%u", file.containersFreshness, file.filesFreshness,
               file.pinFreshness);
    CK_RV rv = pin != nullptr && pin->pinType != CARD_PIN_NONE ? VerifyPin(pin, true) : CKR_OK;
    if (rv != CKR_OK)
        return rv;
    if ((rv = net->WriteCardFile("cardcf", value, length)) != CKR_OK)
    {
        TraceWrite("ProfileDotNet - Failed to write cache file '%s'", "cardcf");
        return rv;
    }
    // Has the cache compare its counter with the new one, whereas IncrementUpdateCounter simply
    // sets it, since here the value comes from the caller.
    if (cache != nullptr && cacheId.length != 0)
        cache->CheckUpdateCounter(cacheId.data, cacheId.length, DotNetUpdateCounter(file));
    return CKR_OK;
}

// ---- Initialisation and reset ---------------------------------------------------------------

std::string CProfileDotNet::InitialPin(const ProfileBytes* label)
{
    // The default holds unless the configuration can be opened and has a non-empty value for this
    // label.
    std::string pin = kDotNetInitialPinDefault;
    const ProfileBytes name = ProfileNameOfLabel(label);
    char section[128] = {};
    CConfig config;
    if (OpenProfileConfiguration(&name, section, sizeof section, &config) == CKR_OK)
    {
        char value[80] = {};
        if (config.GetString(section, kDotNetInitialPinKey, value, sizeof value, false) == CKR_OK &&
            value[0] != '\0')
            pin = value;
        // The buffer held a PIN, so it is wiped before it goes out of scope. The returned string
        // is the caller's to wipe, as InitToken does.
        SecureWipe(value, sizeof value);
        config.Close(false);
    }
    return pin;
}

void CProfileDotNet::DeleteContainers(bool stopAtFailure)
{
    uint64_t figures[3] = {};
    uint64_t count = kDotNetContainers;
    // The second figure is used as the number of containers to go through, capped at
    // kDotNetContainers. If the query fails, all kDotNetContainers are tried.
    if (net->QueryFreeSpace(figures, 3) == CKR_OK)
        count = std::min<uint64_t>(figures[1], kDotNetContainers);
    for (uint64_t i = 0; i < count; ++i)
    {
        // A failure ends the loop only if the caller asked for that: InitToken does, while
        // ResetToken goes on to the remaining containers.
        if (net->DeleteContainer(static_cast<uint8_t>(i)) != CKR_OK)
        {
            TraceWrite("ProfileDotNet - Failed to delete key container %d", static_cast<int>(i));
            if (stopAtFailure)
                break;
        }
    }
}

CK_RV CProfileDotNet::InitToken(PinRecord* soPin, const ProfileBytes* label)
{
    CK_RV rv = CProfile::InitToken(soPin, label);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileDotNet - Generic initialize token failed");
        return rv;
    }
    std::string initial = InitialPin(label);
    CK_RV pinResult = CKR_OK;
    // Sets each user PIN to the initial one under the administrator's authority. The first failure
    // ends the loop and is kept in pinResult.
    for (uint8_t pinType : {CARD_PIN_USER1, CARD_PIN_USER2, CARD_PIN_USER3})
    {
        PinInfo info;
        uint8_t reference = 0;
        // Skips PINs this card doesn't have. The 0x8 bit is in the administrator flags 0x200D9 but
        // not in the user flags 0x11, so a type that leads to the administrator is skipped and its
        // key is not overwritten.
        if (GetPinInfo(pinType, &info) != CKR_OK || (info.flags & 0x8) != 0 ||
            GetPinReference(pinType, &reference) != CKR_OK)
            continue;
        PinRecord newPin;
        newPin.pinType = pinType;
        newPin.reference = reference;
        // Cut to the size of the record's value field, so the copy below stays within it.
        newPin.length = std::min<size_t>(initial.size(), CARD_PIN_VALUE_MAX);
        std::memcpy(newPin.value, initial.data(), static_cast<size_t>(newPin.length));
        if ((pinResult = card->UnlockPin(soPin, &newPin)) != CKR_OK)
        {
            TraceWrite("ProfileDotNet - Failed to unblock pin id %d", reference);
            break;
        }
        // Checks at once that the card accepts the new PIN.
        if ((pinResult = card->VerifyPinWithStatus(&newPin)) != CKR_OK)
        {
            TraceWrite("ProfileDotNet - Failed to verify pin id %d", reference);
            break;
        }
        TraceWrite("ProfileDotNet - Pin id %d set to the initial pin", reference);
    }
    SecureWipe(initial.data(), initial.size());
    // Key containers are deleted only if no PIN step failed. The counter file and the garbage
    // collection below are dealt with either way.
    if (pinResult == CKR_OK)
        DeleteContainers(true);
    const uint8_t zeros[kCardCacheFileSize] = {};
    if (net->WriteCardFile("cardcf", zeros, sizeof zeros) != CKR_OK)
        TraceWrite("ProfileDotNet - Failed to reset cardcf file");
    rv = net->ForceGarbageCollector();
    if (rv != CKR_OK)
        TraceWrite("ProfileDotNet - Failed to force garbage collector");
    // A PIN failure takes precedence over the collector's result. Failing to delete a container or
    // to reset cardcf is only traced.
    return pinResult != CKR_OK ? pinResult : rv;
}

// Deletes the files first and stops if that fails, leaving the key containers in place. After that
// the result depends on the garbage collector alone, as container failures are only traced.
CK_RV CProfileDotNet::ResetToken(PinRecord* soPin)
{
    CK_RV rv = card->DeleteAllFiles(soPin);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileDotNet - Failed to delete all files");
        return rv;
    }
    DeleteContainers(false);
    rv = net->ForceGarbageCollector();
    if (rv != CKR_OK)
        TraceWrite("ProfileDotNet - Failed to force garbage collector");
    return rv;
}

// Traces the folders and their files, with the content in hex if asked. It changes nothing, and a
// folder or file that can't be read is passed over.
void CProfileDotNet::DumpFileSystem(bool withContent)
{
    std::vector<char> folders(4096, '\0');
    // A null folder asks for the top level, whose names are then used as folders in the inner
    // listing.
    if (net->GetFiles(nullptr, folders.data(), folders.size()) != CKR_OK)
        return;
    for (size_t at = 0; at < folders.size() && folders[at] != '\0';)
    {
        const std::string folder(&folders[at]);
        at += folder.size() + 1;
        TraceWrite("ProfileDotNet - Folder: '%s'", folder.c_str());
        std::vector<char> files(4096, '\0');
        if (net->GetFiles(folder.c_str(), files.data(), files.size()) != CKR_OK)
            continue;
        for (size_t f = 0; f < files.size() && files[f] != '\0';)
        {
            const std::string file(&files[f]);
            f += file.size() + 1;
            TraceWrite("ProfileDotNet - File '%s'", file.c_str());
            if (!withContent)
                continue;
            std::vector<uint8_t> content(kFileRoom);
            uint64_t length = content.size();
            const std::string path = folder + "\\" + file;
            if (net->ReadCardFile(path.c_str(), content.data(), &length) != CKR_OK)
                continue;
            std::string hex;
            static const char kDigits[] = "0123456789ABCDEF";
            // Each byte becomes two digits, high half first, so 0x3F gives 3F. The second bound
            // keeps the loop inside the buffer if a larger length is reported.
            for (uint64_t i = 0; i < length && i < content.size(); ++i)
                hex += kDigits[content[i] >> 4], hex += kDigits[content[i] & 0x0F];
            TraceWrite("ProfileDotNet - Content: 0x%s", hex.c_str());
        }
    }
}
