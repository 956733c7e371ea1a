// The virtual-card token's card files: the container map and the objects of
// its containers, the data mask and data files, the cache file with the
// "UpdateCount" object, and the compressed form of certificate files.
// Every file is read through a bounded cursor (CCardTlvReader::Take).
#include "pkcs11/cards/CCardTlvReader.h"
#include "pkcs11/cards/CardInflate.h"
#include "pkcs11/objects/CAttributes.h"
#include "pkcs11/objects/MyObject.h"
#include "pkcs11/tokens/CTokenCNG.h"

#include "foundation/trace/Trace.h"
#include "foundation/util/CriticalHold.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr char kMapFile[] = "cmapfile";
constexpr char kMaskFile[] = "datamask";
constexpr char kCacheFile[] = "cardcf";
constexpr char kCounterLabel[] = "UpdateCount";
// Names are kept as 16-bit characters, so the longest name and its zero fill bytes 0 to 79 of a
// record, just ahead of the flags at byte 80.
constexpr size_t kNameChars = MAX_CONTAINER_NAME_LEN + 1;
constexpr size_t kCertificateCapacity = 0x4000;

uint16_t Little16(const uint8_t* at)
{
    return static_cast<uint16_t>(at[0] | (at[1] << 8));
}

// Writes the low 16 bits and drops the rest: 2048 (0x0800) becomes 00 08, and a counter that
// passes 0xFFFF starts again at 0.
void PutLittle16(uint8_t* at, uint32_t value)
{
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

} // namespace

// ---- Card files ------------------------------------------------------------------

std::string CTokenCNG::IndexedFileName(const char* stem, uint32_t index)
{
    char name[16];
    // The remainder holds the number to two digits, so "dat" with 7 gives "dat07".
    std::snprintf(name, sizeof name, "%s%02u", stem, index % 100u);
    return name;
}

// The card module allocates the file's bytes; they are copied into data and freed here. On failure
// data is left empty and the card's own status comes back unmapped, so a caller that needs a CK_RV
// passes it through MapCardError.
uint32_t CTokenCNG::ReadCardFile(const char* directory, const char* file, std::vector<uint8_t>& data)
{
    data.clear();
    if (!m_card.pfnCardReadFile)
        return SCARD_MD_E_UNSUPPORTED_FEATURE;
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    const uint32_t status = m_card.pfnCardReadFile(&m_card, const_cast<char*>(directory),
                                                   const_cast<char*>(file), 0, &bytes, &length);
    if (status == SCARD_MD_OK && bytes)
        data.assign(bytes, bytes + length);
    std::free(bytes);
    return status;
}

uint32_t CTokenCNG::WriteCardFile(const char* directory, const char* file, const uint8_t* data, size_t length)
{
    if (!m_card.pfnCardWriteFile)
        return SCARD_MD_E_UNSUPPORTED_FEATURE;
    return m_card.pfnCardWriteFile(&m_card, const_cast<char*>(directory), const_cast<char*>(file), 0,
                                   const_cast<uint8_t*>(data), static_cast<uint32_t>(length));
}

// ---- Container map -----------------------------------------------------------------

bool CTokenCNG::ReadContainerMap(std::vector<uint8_t>& map)
{
    map.clear();
    if (!Connect() || ReadCardFile(kMapDirectory, kMapFile, map) != SCARD_MD_OK)
        return false;
    TraceData("CNG - Read mscp/cmapfile:", map.data(), map.size());
    return true;
}

bool CTokenCNG::WriteContainerMap(const std::vector<uint8_t>& map)
{
    if (!Connect())
        return false;
    TraceData("CNG - Write mscp/cmapfile:", map.data(), map.size());
    return MapCardError(WriteCardFile(kMapDirectory, kMapFile, map.data(), map.size())) == CKR_OK;
}

// Walks key slots, not records: position 2n is the key-exchange key of record n and 2n + 1 its
// signature key, so position 5 looks at record 2 and the size at offset 82. Slots with size 0 are
// passed over. Position is left one past the slot found, so the caller repeats the call with the
// same variable until it returns false.
bool CTokenCNG::NextContainerEntry(const std::vector<uint8_t>& map, ContainerEntry* entry, uint32_t* position)
{
    for (;; ++*position)
    {
        CCardTlvReader reader(map.data(), map.size());
        const uint8_t* record = nullptr;
        // Each round skips the earlier records from the start of the map; a map that ends inside a
        // record ends the walk.
        if (!reader.Take(uint64_t{*position / 2} * kRecordSize) || !reader.Take(kRecordSize, &record))
            return false;
        const bool keyExchange = *position % 2 == 0;
        const uint16_t bits = Little16(record + (keyExchange ? 84 : 82));
        if (bits == 0)
            continue;
        entry->index = *position / 2;
        entry->keySpec = keyExchange ? 1 : 2;
        entry->bits = bits;
        entry->valid = (record[80] & CONTAINER_MAP_VALID_CONTAINER) != 0;
        entry->name.clear();
        // Stops at a zero or after kNameChars, so a name without a terminator does not run into
        // the flags. Just the low byte of each character is kept.
        for (size_t i = 0; i < kNameChars && record[2 * i]; ++i)
            entry->name += static_cast<char>(record[2 * i]);
        ++*position;
        return true;
    }
}

// Returns the first match in map order; with both keys in one record that is the key-exchange key.
// Without a match *index and *keySpec stay as they were.
bool CTokenCNG::FindContainer(const char* name, uint32_t* index, uint32_t* keySpec)
{
    std::vector<uint8_t> map;
    if (!name || !ReadContainerMap(map))
        return false;
    ContainerEntry entry;
    for (uint32_t position = 0; NextContainerEntry(map, &entry, &position);)
        if (entry.name == name)
        {
            *index = entry.index;
            *keySpec = entry.keySpec;
            return true;
        }
    return false;
}

// Picks the first record with both key sizes zero, or the place after the last record if there is
// no gap: with records 0 and 2 in use it picks 1. The card must also report at least one available
// container.
bool CTokenCNG::FindFreeContainer(const std::vector<uint8_t>& map, uint32_t* index)
{
    const uint32_t records = static_cast<uint32_t>(map.size() / kRecordSize);
    *index = records;
    for (uint32_t i = 0; i < records; ++i)
        if (Little16(&map[i * kRecordSize + 82]) == 0 && Little16(&map[i * kRecordSize + 84]) == 0)
        {
            *index = i;
            break;
        }
    if (!Connect() || !m_card.pfnCardGetProperty)
        return false;
    CARD_FREE_SPACE_INFO space{};
    uint32_t length = 0;
    if (m_card.pfnCardGetProperty(&m_card, CP_CARD_FREE_SPACE, reinterpret_cast<uint8_t*>(&space),
                                  sizeof space, &length, 0) != SCARD_MD_OK ||
        length != sizeof space)
        return false;
    TraceWrite("TokenCNG - Free space: %u of %u key containers, %u bytes", space.dwKeyContainersAvailable,
               space.dwMaxKeyContainers, space.dwBytesAvailable);
    return space.dwKeyContainersAvailable > 0;
}

// Replaces the whole record, so its flags and the other key's size become zero; SetContainerFlags
// marks the certificate later. A map that is too short grows by zero records. A name of kNameChars
// or more is refused, as its terminating zero would not fit.
bool CTokenCNG::SetContainerRecord(std::vector<uint8_t>& map, uint32_t index, const char* name,
                                   uint32_t keySpec, uint32_t bits)
{
    if (!name || std::strlen(name) >= kNameChars)
        return false;
    uint8_t record[kRecordSize] = {};
    for (size_t i = 0; name[i]; ++i)
        record[2 * i] = static_cast<uint8_t>(name[i]);
    PutLittle16(record + (keySpec == 1 ? 84 : 82), bits);
    if (map.size() < (index + 1) * kRecordSize)
        map.resize((index + 1) * kRecordSize, 0);
    std::memcpy(&map[index * kRecordSize], record, sizeof record);
    return true;
}

// DeleteKeyContainer calls here when the key is already gone from the card, so an unreadable map
// counts as success; a map that cannot be written back does not.
bool CTokenCNG::ClearContainerRecord(uint32_t index)
{
    std::vector<uint8_t> map;
    if (!ReadContainerMap(map))
        return true;
    if (map.size() < (index + 1) * kRecordSize)
        map.resize((index + 1) * kRecordSize, 0);
    std::memset(&map[index * kRecordSize], 0, kRecordSize);
    return WriteContainerMap(map);
}

// Sets one record's flags, then settles the default mark. A new default takes the mark from the
// others; if no record has it, the first valid one gets it. With records 0 and 1 valid and 1 the
// default, flags 0 for record 1 move the default to record 0.
void CTokenCNG::ApplyContainerFlags(std::vector<uint8_t>& map, uint32_t index, uint8_t flags)
{
    const size_t records = map.size() / kRecordSize;
    if (index < records)
        map[index * kRecordSize + 80] = flags;
    bool hasDefault = false;
    for (size_t i = 0; i < records; ++i)
    {
        uint8_t& other = map[i * kRecordSize + 80];
        if ((flags & CONTAINER_MAP_DEFAULT_CONTAINER) && i != index)
            other &= static_cast<uint8_t>(~CONTAINER_MAP_DEFAULT_CONTAINER);
        hasDefault = hasDefault || (other & CONTAINER_MAP_DEFAULT_CONTAINER);
    }
    if (hasDefault)
        return;
    for (size_t i = 0; i < records; ++i)
        if (map[i * kRecordSize + 80] & CONTAINER_MAP_VALID_CONTAINER)
        {
            map[i * kRecordSize + 80] |= CONTAINER_MAP_DEFAULT_CONTAINER;
            return;
        }
}

bool CTokenCNG::SetContainerFlags(uint32_t index, uint8_t flags)
{
    std::vector<uint8_t> map;
    if (!ReadContainerMap(map))
        return false;
    ApplyContainerFlags(map, index, flags);
    return WriteContainerMap(map);
}

// ---- Objects of the containers --------------------------------------------------------

CK_RV CTokenCNG::LoadObjects()
{
    CriticalHold hold(m_lock);
    // Before a login m_privateLoaded stays 0, so the shortcut is not taken and a call after the
    // login still fetches the private files.
    if (m_publicLoaded && m_privateLoaded)
        return CKR_OK;
    std::vector<uint8_t> map;
    if (ReadContainerMap(map))
    {
        ContainerEntry entry;
        for (uint32_t position = 0; NextContainerEntry(map, &entry, &position);)
            LoadCardContainer(entry.index, entry.keySpec, entry.name.c_str(), nullptr, nullptr, entry.valid);
    }
    const uint32_t mask = ReadDataMask();
    for (uint32_t i = 0; i < 32; ++i)
    {
        if (!(mask & (1u << i)))
            continue;
        // Bits 0 to 15 stand for public data files, 16 to 31 for private ones: mask 0x00020001
        // loads dat00 at once and dat17 after a login.
        if (i < 16 && !m_publicLoaded)
            LoadDataFile(i, false, nullptr);
        else if (i >= 16 && !m_privateLoaded && m_loginState != kNobody)
            LoadDataFile(i, true, nullptr);
    }
    m_publicLoaded = 1;
    m_privateLoaded = m_loginState != kNobody;
    return CKR_OK;
}

// Adds the objects of the key that keySpec names and, if asked, the certificate. The result speaks
// for the key objects alone; a missing or rejected certificate does not change it.
bool CTokenCNG::LoadCardContainer(uint32_t index, uint32_t keySpec, const char* name,
                                  CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey,
                                  bool withCertificate)
{
    if (!Connect() || !m_card.pfnCardGetContainerInfo)
        return false;
    CONTAINER_INFO info{};
    info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
    const uint32_t status = m_card.pfnCardGetContainerInfo(&m_card, static_cast<uint8_t>(index), 0, &info);
    bool loaded = false;
    if (status == SCARD_MD_OK)
    {
        const bool keyExchange = keySpec == 1;
        const uint8_t* blob = keyExchange ? info.pbKeyExPublicKey : info.pbSigPublicKey;
        const size_t length = keyExchange ? info.cbKeyExPublicKey : info.cbSigPublicKey;
        loaded = AddContainerKeyObjects(index, keySpec, name, blob, length, publicKey, privateKey);
        if (loaded && withCertificate)
        {
            std::vector<uint8_t> certificate;
            const std::string file = IndexedFileName(keyExchange ? "kxc" : "ksc", index);
            if (ReadCardFile(kMapDirectory, file.c_str(), certificate) == SCARD_MD_OK && !certificate.empty())
                AddContainerCertificate(index, keySpec, name, certificate.data(), certificate.size(),
                                        nullptr);
        }
    }
    else
        MapCardError(status);
    // The card module allocated both blobs. As info starts zeroed, a blob that was not supplied is
    // null, which free accepts.
    std::free(info.pbKeyExPublicKey);
    std::free(info.pbSigPublicKey);
    TraceWrite("TokenCNG - Load container %u '%s' %s", index, name ? name : "", loaded ? "OK" : "FAILED");
    return loaded;
}

// The container's name doubles as the ID of its key and certificate objects, which ties them
// together; ObjectContainer goes back from CKA_ID to the container. The callers refuse an empty
// ID.
std::string CTokenCNG::MakeContainerId(uint32_t keySpec, const char* name)
{
    return keySpec < 10 && name ? std::string(name) : std::string();
}

bool CTokenCNG::AddContainerKeyObjects(uint32_t, uint32_t keySpec, const char* name, const uint8_t* blob,
                                       size_t length, CK_OBJECT_HANDLE* publicKey,
                                       CK_OBJECT_HANDLE* privateKey)
{
    const std::string id = MakeContainerId(keySpec, name);
    return !id.empty() && blob && AddKeyObjects(id.c_str(), blob, length, privateKey, publicKey);
}

bool CTokenCNG::AddContainerCertificate(uint32_t, uint32_t keySpec, const char* name,
                                        const uint8_t* certificate, size_t length, CK_OBJECT_HANDLE* handle)
{
    const std::string id = MakeContainerId(keySpec, name);
    if (id.empty() || !certificate)
        return false;
    std::vector<uint8_t> data(certificate, certificate + length);
    // Plain DER starts with 0x30, which matches none of the formats DecompressData knows, so such
    // a certificate is used as it came.
    if (length < kCertificateCapacity && !DecompressData(data, kCertificateCapacity))
        data.assign(certificate, certificate + length);
    return AddCertificateObject(id.c_str(), data.data(), data.size(), handle);
}

// ---- Data mask and data files ---------------------------------------------------------

uint32_t CTokenCNG::ReadDataMask()
{
    // Returns the occupied data files as bits, and 0 both for no files and for a mask that cannot
    // be read. After a failed read it tries to create the mask file, so that WriteDataMask has a
    // file to write to.
    if (!Connect() || !m_card.pfnCardCreateDirectory || !m_card.pfnCardCreateFile)
        return 0;
    std::vector<uint8_t> data;
    const uint32_t status = ReadCardFile(kDataDirectory, kMaskFile, data);
    if (status == SCARD_MD_OK)
    {
        // Up to eight bytes are taken, lowest first, but the low 32 bits count: 03 00 01 00 gives
        // 0x00010003, files 0, 1 and 16.
        uint64_t mask = 0;
        for (size_t i = 0; i < data.size() && i < 8; ++i)
            mask |= uint64_t{data[i]} << (8 * i);
        return static_cast<uint32_t>(mask);
    }
    if (status == SCARD_MD_E_DIR_NOT_FOUND)
        m_card.pfnCardCreateDirectory(&m_card, const_cast<char*>(kDataDirectory), UserCreateDeleteDirAc);
    m_card.pfnCardCreateFile(&m_card, const_cast<char*>(kDataDirectory), const_cast<char*>(kMaskFile), 8,
                             EveryoneReadUserWriteAc);
    return 0;
}

uint32_t CTokenCNG::WriteDataMask(uint32_t mask)
{
    const uint8_t bytes[4] = {static_cast<uint8_t>(mask), static_cast<uint8_t>(mask >> 8),
                              static_cast<uint8_t>(mask >> 16), static_cast<uint8_t>(mask >> 24)};
    return WriteCardFile(kDataDirectory, kMaskFile, bytes, sizeof bytes);
}

bool CTokenCNG::LoadDataFile(uint32_t index, bool isPrivate, CK_OBJECT_HANDLE* handle)
{
    std::vector<uint8_t> data;
    const std::string file = IndexedFileName("dat", index);
    return Connect() && ReadCardFile(kDataDirectory, file.c_str(), data) == SCARD_MD_OK &&
           AddEncodedDataObject(isPrivate, data.data(), data.size(), handle, index);
}

// ---- Cache file ---------------------------------------------------------------------

bool CTokenCNG::ReadCacheFile(const std::vector<uint8_t>& data, uint8_t file[6])
{
    CCardTlvReader reader(data.data(), data.size());
    const uint8_t* bytes = nullptr;
    if (data.size() != 6 || !reader.Take(6, &bytes))
        return false;
    std::memcpy(file, bytes, 6);
    return true;
}

// Compares the card's counters with the copy from the last look. A difference is stored at once,
// so one change is reported one time; IsLoggedIn relies on that when it calls itself. A missing or
// malformed file counts as no change.
bool CTokenCNG::CheckCacheFile()
{
    if (!Connect() || !m_card.pfnCardReadFile)
        return false;
    bool changed = false;
    std::vector<uint8_t> data;
    if (ReadCardFile(nullptr, kCacheFile, data) == SCARD_MD_OK)
    {
        TraceData("CNG - Read cardcf:", data.data(), data.size());
        uint8_t file[sizeof m_cacheCopy];
        if (ReadCacheFile(data, file) && std::memcmp(file, m_cacheCopy, sizeof m_cacheCopy) != 0)
        {
            std::memcpy(m_cacheCopy, file, sizeof m_cacheCopy);
            TraceWrite("TokenCNG - Get update counter %.2X %.4X %.4X", m_cacheCopy[1],
                       Little16(m_cacheCopy + 2), Little16(m_cacheCopy + 4));
            changed = true;
        }
    }
    UpdateCounterObject();
    return changed;
}

// Announces changes to other users of the card by raising counters: byte 1 for PINs, bytes 2 and 3
// for containers, 4 and 5 for files. With containers and files set, 00 03 02 00 05 00 becomes 00
// 03 03 00 06 00. The copy is raised along with the file, so CheckCacheFile does not take the
// token's own write for a foreign change.
void CTokenCNG::UpdateCacheFile(bool pins, bool containers, bool files)
{
    if (!Connect() || !m_card.pfnCardReadFile || !m_card.pfnCardWriteFile)
        return;
    std::vector<uint8_t> data;
    if (ReadCardFile(nullptr, kCacheFile, data) == SCARD_MD_OK && ReadCacheFile(data, m_cacheCopy))
    {
        if (pins)
            m_cacheCopy[1] = static_cast<uint8_t>(m_cacheCopy[1] + 1);
        if (containers)
            PutLittle16(m_cacheCopy + 2, Little16(m_cacheCopy + 2) + 1u);
        if (files)
            PutLittle16(m_cacheCopy + 4, Little16(m_cacheCopy + 4) + 1u);
        if (WriteCardFile(nullptr, kCacheFile, m_cacheCopy, sizeof m_cacheCopy) == SCARD_MD_OK)
            TraceWrite("TokenCNG - Set update counter %.2X %.4X %.4X", m_cacheCopy[1],
                       Little16(m_cacheCopy + 2), Little16(m_cacheCopy + 4));
    }
    UpdateCounterObject();
}

// Keeps the "UpdateCount" object equal to m_cacheCopy: an existing object is changed in place and
// keeps its handle, and a new one is added if the search finds none.
void CTokenCNG::UpdateCounterObject()
{
    CAttributes pattern;
    pattern.Reset(4);
    const CK_BBOOL yes = CK_TRUE;
    pattern.SetValue(CKA_TOKEN, &yes, 1);
    pattern.SetValue(CKA_APPLICATION, m_tokenName.data(), static_cast<CK_ULONG>(m_tokenName.size()));
    pattern.SetValue(CKA_LABEL, kCounterLabel, sizeof kCounterLabel - 1);
    CK_OBJECT_HANDLE handle = 0;
    if (m_objects.FindFirst(pattern, &handle, 0, true) == CKR_OK && handle)
    {
        if (MyObject* object = m_objects.Get(handle))
        {
            object->SetValue(CKA_VALUE, m_cacheCopy, sizeof m_cacheCopy);
            m_objects.Release(handle);
        }
        return;
    }
    AddInfoObject(kCounterLabel, m_cacheCopy, sizeof m_cacheCopy, nullptr);
}

// ---- Compression ------------------------------------------------------------------------

bool CTokenCNG::InitCompression()
{
    if (!m_compressionBound)
    {
        // zlib is linked in: compress2 and uncompress are always there.
        m_compressionBound = true;
        TraceWrite("TokenCNG - Compressing available");
    }
    return true;
}

void CTokenCNG::FreeCompression()
{
    m_compressionBound = false;
}

// Packs data in place as 01 00, the original length in two bytes and a zlib stream; 1500 bytes
// (0x05DC) start with 01 00 DC 05. A size above 65535 would not fit the length field. On false
// data is unchanged.
bool CTokenCNG::CompressData(std::vector<uint8_t>& data)
{
    const size_t n = data.size();
    if (n < 256 || n > 65535 || !InitCompression())
        return false;
    // Four bytes less than the input, the size of the header: compress2 fails if it needs more, so
    // the packed form is not longer than the original.
    std::vector<uint8_t> stream(n - 4);
    uLongf length = static_cast<uLongf>(stream.size());
    if (compress2(stream.data(), &length, data.data(), static_cast<uLong>(n), 9) != Z_OK)
        return false;
    std::vector<uint8_t> packed = {0x01, 0x00, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
    packed.insert(packed.end(), stream.begin(), stream.begin() + static_cast<ptrdiff_t>(length));
    data.swap(packed);
    return true;
}

// Tells the format by the first bytes: the packed form of CompressData, a bare zlib stream or
// gzip. Data is replaced after full success and otherwise unchanged, so a caller can go on with
// the original.
bool CTokenCNG::DecompressData(std::vector<uint8_t>& data, size_t capacity)
{
    CCardTlvReader reader(data.data(), data.size());
    const uint8_t* header = nullptr;
    if (data.size() <= 4 || !reader.Take(4, &header))
        return false;
    const bool packed = header[0] == 0x01 && header[1] == 0x00;
    const bool zlib = header[0] == 0x78 && (header[1] == 0x5E || header[1] == 0x9C || header[1] == 0xDA);
    const bool gzip = header[0] == 0x1F && header[1] == 0x8B;
    if ((!packed && !zlib && !gzip) || !InitCompression())
        return false;
    size_t limit = capacity;
    const uint8_t* stream = data.data();
    size_t length = data.size();
    if (packed)
    {
        // The stated length becomes the output limit; one above capacity is refused before memory
        // is taken for it.
        limit = Little16(header + 2);
        if (limit > capacity)
            return false;
        const uint8_t* rest = nullptr;
        reader = CCardTlvReader(data.data(), data.size());
        if (!reader.Take(4) || !reader.Take(reader.Remaining(), &rest))
            return false;
        stream = rest;
        length = data.size() - 4;
    }
    // gzip content is inflated in memory too, within the same limit.
    std::vector<uint8_t> out(limit);
    uint64_t produced = 0;
    // In zlib's window-bits convention 15 means a zlib header with the largest window, and 16 more
    // means a gzip wrapper.
    if (!CardInflate(stream, length, out.data(), limit, gzip ? 31 : 15, &produced))
        return false;
    out.resize(produced);
    data.swap(out);
    return true;
}
