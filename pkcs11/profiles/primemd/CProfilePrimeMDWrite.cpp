// The PrimeMD profile's writing side (see CProfilePrimeMD.h): keys imported
// or generated into containers, certificates, data records, labels, names,
// deletion and the token reset.  Every control file is changed in memory
// and written back whole; a card file or key made by an operation whose
// list entry or container record cannot be written is removed again, so a
// failed operation leaves nothing half-made behind.
#include "foundation/trace/Trace.h"
#include "pkcs11/profiles/ProfileFeatures.h"
#include "pkcs11/profiles/primemd/CProfilePrimeMD.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <strings.h>

namespace
{

// Limit on a whole encoded data record, outer SEQUENCE header included. It also covers Der's
// two-byte length: an item over 65,535 bytes would have its length cut, but the record is then far
// past this limit and is refused.
constexpr uint64_t kRecordRoom = 16384;
// CreatePrivateKey refuses a key whose flags carry this bit.
constexpr uint64_t kFlagExtractable = 0x200000;
// Set in the caller's flags before an import is tried, so it stays set when the import fails;
// kFlagKeyRead is added after success only.
constexpr uint64_t kFlagLocal = 0x1000000;
constexpr uint64_t kFlagKeyRead = 0x40000;

// High byte first, whatever the host's byte order: 0x0432 becomes 04 32. The target need not be
// aligned, which the key map relies on for its size field at offset 5.
void Big16(uint8_t* b, uint16_t v)
{
    b[0] = static_cast<uint8_t>(v >> 8);
    b[1] = static_cast<uint8_t>(v);
}

// The PIN formatted for the card; false (traced) when it cannot be.
bool PinFormatted(CProfile& profile, PinRecord* pin)
{
    // This formats the PIN and does not itself present it to the card. The operations call it
    // after their argument checks and before their first write, so a bad PIN leaves the card's
    // files as they were.
    if (profile.FormatPin(PROFILE_PIN_VERIFY, pin) == CKR_OK)
        return true;
    TraceWrite("ProfilePrimeMD - Bad pin data");
    return false;
}

// A key's path is the two bytes 3F 00 plus the key reference. FindContainerByPath tells keys from
// certificates by this length, so a key path must not grow beyond two bytes.
void KeyPath(CardPath* path, uint8_t reference)
{
    *path = CardPath();
    const uint8_t mf[2] = {0x3F, 0x00};
    path->SetPath(mf, 2);
    path->reference = reference;
}

uint16_t FileIdOf(const CardPath* path)
{
    // Only the last two bytes count, so 3F 00 C0 03 and C0 03 both give 0xC003. The 0 for a null
    // or short path fits the file list, where id 0 marks a free entry.
    if (path == nullptr || path->length < 2 || path->path == nullptr)
        return 0;
    return static_cast<uint16_t>(path->path[path->length - 2] << 8 | path->path[path->length - 1]);
}

std::vector<uint8_t> Vec(const ProfileBytes* bytes)
{
    // A null pointer and an empty value give the same empty vector, so callers that must tell "not
    // given" from "empty" test the pointer themselves, as UpdateDataObject does.
    if (bytes == nullptr || bytes->data == nullptr)
        return {};
    return std::vector<uint8_t>(bytes->data, bytes->data + bytes->length);
}

std::string Str(const ProfileBytes* bytes)
{
    const std::vector<uint8_t> v = Vec(bytes);
    return std::string(v.begin(), v.end());
}

// Appends one tag-length-value item with the shortest length form: 100 bytes give the length 64,
// 200 give 81 C8 and 300 give 82 01 2C. Lengths above 65,535 do not fit this form, so callers have
// to bound their data.
void Der(uint8_t tag, const std::vector<uint8_t>& value, std::vector<uint8_t>* out)
{
    out->push_back(tag);
    const size_t n = value.size();
    if (n < 0x80)
        out->push_back(static_cast<uint8_t>(n));
    else if (n < 0x100)
        out->insert(out->end(), {0x81, static_cast<uint8_t>(n)});
    else
        out->insert(out->end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    out->insert(out->end(), value.begin(), value.end());
}

// An unsigned number in the fewest bytes, 00 before a set top bit.
std::vector<uint8_t> Number(uint32_t value)
{
    std::vector<uint8_t> bytes;
    // Leading zero bytes are skipped, but the last byte is always pushed, so 0 becomes 00 and
    // bytes[0] below exists. 0x1234 gives 12 34, and 0x80 gives 00 80 because a set top bit would
    // read as a negative number.
    for (int shift = 24; shift >= 0; shift -= 8)
        if (!bytes.empty() || (value >> shift) != 0 || shift == 0)
            bytes.push_back(static_cast<uint8_t>(value >> shift));
    if ((bytes[0] & 0x80) != 0)
        bytes.insert(bytes.begin(), 0x00);
    return bytes;
}

// RSA keys give 1 for exchange and 2 for signature. Elliptic curve keys give 3, 4, 5 for signature
// and 6, 7, 8 for exchange, in the order 256, 384 and any other size; a 384-bit exchange key is
// therefore 7.
uint8_t KindCode(bool exchange, bool ec, uint16_t bits)
{
    if (!ec)
        return exchange ? 1 : 2;
    const uint8_t n = bits == 256 ? 0 : bits == 384 ? 1 : 2;
    return static_cast<uint8_t>((exchange ? 6 : 3) + n);
}

uint16_t KeyBits(const CardKeyRecord* key)
{
    if (key->keyType == CARD_KEY_EC)
    {
        // An explicit size wins over the lengths of the key's parts. Without one, a 32-byte
        // coordinate gives 256, but 66 bytes must be mapped by hand, since 8 * 66 is 528 and not
        // the curve's 521. For RSA a 256-byte modulus gives 2048.
        if (key->keySize != 0)
            return static_cast<uint16_t>(key->keySize);
        return key->coordinateSize == 66 ? 521 : static_cast<uint16_t>(8 * key->coordinateSize);
    }
    return static_cast<uint16_t>(key->keySize != 0 ? key->keySize : 8 * key->modulusLength);
}

// A file name: the stem and two digits, lower-case hex or decimal.
std::string NameIndex(const char* stem, size_t n, bool decimal)
{
    char text[16];
    // Index 10 with the stem kxc gives kxc0a, or kxc10 with the decimal setting. Two digits are
    // the minimum width, so decimal 100 takes three; AddFileEntry allows eight characters in all.
    std::snprintf(text, sizeof text, decimal ? "%s%02u" : "%s%02x", stem, static_cast<unsigned>(n));
    return text;
}

} // namespace

// ---- Record writers --------------------------------------------------------------------

std::vector<uint8_t> EncodePrimeMdKeyInfo(const std::vector<PrimeMdKeyInfo>& records)
{
    // Records are 11 bytes long but only bytes 0 to 9 have fields here; byte 10 is written as
    // zero.
    std::vector<uint8_t> out(records.size() * 11, 0);
    for (size_t i = 0; i < records.size(); ++i)
    {
        uint8_t* b = out.data() + 11 * i;
        const PrimeMdKeyInfo& r = records[i];
        b[0] = r.inUse;
        b[1] = r.credentialMask;
        b[2] = r.signatureFlags;
        b[3] = r.exchangeFlags;
        Big16(b + 4, r.signatureBits);
        Big16(b + 6, r.exchangeBits);
        b[8] = r.signatureKind;
        b[9] = r.exchangeKind;
    }
    return out;
}

std::vector<uint8_t> EncodePrimeMdKeyMap(const std::vector<PrimeMdKeyMapEntry>& records)
{
    // The 8-byte records keep their order, which matters: ChooseKeyContainer uses a slot's
    // position as a container number.
    std::vector<uint8_t> out(records.size() * 8, 0);
    for (size_t i = 0; i < records.size(); ++i)
    {
        uint8_t* b = out.data() + 8 * i;
        const PrimeMdKeyMapEntry& r = records[i];
        b[0] = r.kind;
        b[1] = r.reference;
        b[2] = r.container;
        b[3] = r.algorithm;
        b[4] = r.purpose;
        Big16(b + 5, r.bits);
        b[7] = r.pin;
    }
    return out;
}

std::vector<uint8_t> EncodePrimeMdFileList(const std::vector<PrimeMdFileEntry>& entries)
{
    std::vector<uint8_t> out(1 + 21 * entries.size(), 0);
    uint8_t used = 0;
    // The count stops at the first free entry, so an entry behind a gap is written but not
    // counted. This is why RemoveFileEntry closes gaps and AddFileEntry takes the first free
    // place.
    while (used < entries.size() && used < 255 && entries[used].fileId != 0)
        ++used;
    out[0] = used;
    for (size_t i = 0; i < entries.size(); ++i)
    {
        uint8_t* b = out.data() + 1 + 21 * i;
        const PrimeMdFileEntry& e = entries[i];
        // A free entry stays 21 zero bytes, which keeps the file at its full length of 1 + 21 * n
        // bytes and clears what an earlier entry left there.
        if (e.fileId == 0)
            continue;
        Big16(b, e.fileId);
        Big16(b + 2, e.size);
        // Short names are padded with zeros by the initial fill and longer ones are cut at eight
        // bytes. AddFileEntry refuses longer names beforehand, because a cut name would no longer
        // be found by FindFile.
        std::memcpy(b + 4, e.name.data(), std::min<size_t>(8, e.name.size()));
        std::memcpy(b + 12, e.directory.data(), std::min<size_t>(8, e.directory.size()));
        b[20] = e.flags;
    }
    return out;
}

bool EncodePrimeMdDataRecord(const PrimeMdDataRecord& record, std::vector<uint8_t>* out)
{
    // The six items are written in tag order even when empty, so a record without a label still
    // has 84 00. Items are collected first because the outer SEQUENCE needs their total length.
    std::vector<uint8_t> items;
    Der(0x80, Number(record.objectNumber), &items);
    Der(0x81, Number(record.flags), &items);
    Der(0x82, record.application, &items);
    Der(0x83, record.objectId, &items);
    Der(0x84, record.label, &items);
    Der(0x85, record.value, &items);
    out->clear();
    Der(0x30, items, out);
    // The output is already filled when this returns false, so a caller must look at the result
    // before using the bytes.
    return out->size() <= kRecordRoom;
}

std::vector<uint8_t> EncodePrimeMdLabels(const std::vector<PrimeMdLabels>& labels)
{
    std::vector<uint8_t> out;
    for (const PrimeMdLabels& l : labels)
    {
        if (l.privateKey.empty() && l.publicKey.empty() && l.certificate.empty())
            continue;
        std::vector<uint8_t> items;
        // The container index comes first in each SEQUENCE and ties the labels to their container.
        // For container 3 with only a public key label "ab" the result is 30 07 04 01 03 81 02 61
        // 62.
        Der(0x04, {l.index}, &items);
        const std::string* texts[3] = {&l.privateKey, &l.publicKey, &l.certificate};
        // Tag 0x80 is the private key, 0x81 the public key and 0x82 the certificate. Since the tag
        // names the kind, an empty label can simply be left out.
        for (uint8_t k = 0; k < 3; ++k)
            if (!texts[k]->empty())
                Der(static_cast<uint8_t>(0x80 + k), std::vector<uint8_t>(texts[k]->begin(), texts[k]->end()),
                    &items);
        Der(0x30, items, &out);
    }
    return out;
}

// ---- Card files ------------------------------------------------------------------------

CK_RV CProfilePrimeMD::WriteControlFile(uint16_t fileId, const std::vector<uint8_t>& bytes)
{
    CardPath path;
    PrimeMdFilePath(&path, fileId, false);
    std::vector<uint8_t> copy(bytes);
    const CardSpan span{copy.size(), copy.empty() ? nullptr : copy.data()};
    // The write carries an empty PIN record, so a caller's PIN does not travel with it. SetId
    // therefore verifies its PIN before it changes the container map.
    PinRecord none;
    return WriteObjectData(&path, &span, &none);
}

bool CProfilePrimeMD::CardFileExists(uint16_t fileId)
{
    CardPath path;
    PrimeMdFilePath(&path, fileId, true);
    // The test selects the file, so the card's current file changes as a side effect. A failure of
    // any kind counts as absent, not only a missing file.
    return card->SelectFile(&path, nullptr, nullptr) == CKR_OK;
}

CK_RV CProfilePrimeMD::CreateCardFile(uint16_t fileId, PinRecord* pin, bool isPrivate,
                                      const ProfileBytes& data, CardPath* out)
{
    // Without a PIN record the file is placed under the first user PIN.
    const uint8_t type = pin != nullptr ? pin->pinType : CARD_PIN_USER1;
    if (CardFileExists(fileId))
    {
        // The file about to be replaced gives its listed size back first, because the new length
        // is charged in full below. Replacing 900 listed bytes by 1,000 books +900 and then
        // -1,000, a net loss of 100. UpdateDataObject and WriteLabels replace their files this
        // way.
        const PrimeMdFileEntry* listed = FindFileId(fileId);
        if (listed != nullptr)
            UpdateCardInfo(listed->size, 0);
    }
    CardAccessList access;
    // Entry 0 is the one that differs: 0xFF for a public file, the PIN type for a private one.
    // Entries 1 and 4 name the PIN in both cases, and the rest keep the defaults of
    // CardAccessList.
    access.access[0] = isPrivate ? type : 0xFF;
    access.access[1] = type;
    access.access[4] = type;
    CardPath path;
    PrimeMdFilePath(&path, fileId, true);
    const CardSpan content{data.length, const_cast<uint8_t*>(data.data)};
    const CK_RV rv = card->CreateEF(0, &content, &access, pin, &path);
    if (rv != CKR_OK)
    {
        // A file created whose content could not be written is not left
        // behind zero-filled.
        if (CardFileExists(fileId))
            card->DeleteFile(&path, pin);
        // The error of the creation is returned, whatever the clean-up gave. The clean-up goes
        // straight to the card because DeleteCardFile would credit a listed size a second time.
        return rv;
    }
    UpdateCardInfo(-static_cast<int64_t>(data.length), 0);
    if (out != nullptr)
    {
        *out = path;
        // The path borrows the caller's bytes and does not own them, so they must outlive its use.
        // Callers whose encoded data is a local vector pass null for out.
        out->size = data.length;
        out->valueHeld = 1;
        out->valueLength = data.length;
        out->value = const_cast<uint8_t*>(data.data);
    }
    return CKR_OK;
}

CK_RV CProfilePrimeMD::DeleteCardFile(uint16_t fileId, PinRecord* pin, uint64_t unlistedSize)
{
    if (!CardFileExists(fileId))
        return CKR_OK;
    CardPath path;
    PrimeMdFilePath(&path, fileId, true);
    const CK_RV rv = card->DeleteFile(&path, pin);
    if (rv != CKR_OK)
        return rv;
    // The size is looked up in the file list after the deletion, so the entry must still be there:
    // call RemoveFileEntry after this method, not before. For a file that was not listed yet, only
    // unlistedSize can return its bytes.
    const PrimeMdFileEntry* listed = FindFileId(fileId);
    const uint64_t size = listed != nullptr ? listed->size : unlistedSize;
    if (size != 0)
        UpdateCardInfo(static_cast<int64_t>(size), 0);
    return CKR_OK;
}

void CProfilePrimeMD::RaiseFreshness(bool pins, bool containersToo, bool files)
{
    // The counters are read again first, so that the raise starts from what the card holds now and
    // not from an older copy.
    CheckUpdateCounter();
    // A copy is raised, so cardCache still shows the card's state when the write fails. After a
    // good write the bytes go through ParseCardFile, which brings the members up to date the same
    // way as a read does.
    CardCacheFile raised = cardCache;
    raised.Raise(pins, containersToo, files);
    uint8_t bytes[kCardCacheFileSize];
    raised.Encode(bytes);
    if (WriteControlFile(0x0202, std::vector<uint8_t>(bytes, bytes + sizeof bytes)) != CKR_OK)
    {
        TraceWrite("ProfilePrimeMD - Unable to update cache counter");
        return;
    }
    ParseCardFile(0x0202, bytes, sizeof bytes);
}

CK_RV CProfilePrimeMD::WriteContainerMap(bool files, const std::vector<ContainerMapRecord>* previous)
{
    // The caller changes containers in memory first and this writes it out whole. Callers that can
    // undo their step pass a copy taken before the change.
    const CK_RV rv = WriteControlFile(0x0204, EncodeContainerMap(containers));
    if (rv != CKR_OK)
    {
        TraceWrite("ProfilePrimeMD - Unable to write mapping file");
        // The map is written in pieces: the records as they were go back.
        if (previous != nullptr)
        {
            containers = *previous;
            // The result of writing the old records back is not looked at; the caller gets the
            // error of the first write and must undo its own card files or keys.
            WriteControlFile(0x0204, EncodeContainerMap(containers));
        }
        return rv;
    }
    // The decoded ids come from the container names, which may just have changed. Dropping them
    // makes the next lookup decode them again and keeps both vectors as long as the map.
    m_ids.assign(containers.size(), {});
    m_idKnown.assign(containers.size(), 0);
    // The counters go up after the map is on the card, so a reader that sees the new counters
    // finds the new map.
    RaiseFreshness(false, true, files);
    if (cache != nullptr)
        cache->Reset();
    return CKR_OK;
}

CK_RV CProfilePrimeMD::WriteFileList(const std::vector<PrimeMdFileEntry>& list)
{
    // fileList is replaced only once the card has the new list, so it can serve as the source for
    // writing the old one back. The first write's error is returned even when that succeeds.
    const CK_RV rv = WriteControlFile(0x0101, EncodePrimeMdFileList(list));
    if (rv == CKR_OK)
        fileList = list;
    else
        WriteControlFile(0x0101, EncodePrimeMdFileList(fileList));
    return rv;
}

bool CProfilePrimeMD::AddFileEntry(uint16_t fileId, uint16_t size, const std::string& name,
                                   const char* directory, bool isPrivate)
{
    if (name.size() > 8 || std::strlen(directory) > 8)
        return false;
    std::vector<PrimeMdFileEntry> list = fileList;
    // Work goes on in a copy, since WriteFileList needs fileList unchanged as its fallback. An
    // earlier entry of the id is taken out first, so an id is listed once and carries the newest
    // size and name.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [fileId](const PrimeMdFileEntry& e) { return e.fileId == fileId; }),
               list.end());
    // The number of entries is fixed by the card's file. With 20 entries, removing an old one
    // leaves 19 and the resize adds a free one at the end; a full list without an old entry stays
    // full and the new file is refused.
    list.resize(fileList.size());
    auto free =
        std::find_if(list.begin(), list.end(), [](const PrimeMdFileEntry& e) { return e.fileId == 0; });
    if (free == list.end())
    {
        TraceWrite("ProfilePrimeMD - File list full, %.4Xh not listed", fileId);
        return false;
    }
    free->fileId = fileId;
    free->size = size;
    free->name = name;
    free->directory = directory;
    // The two values, 0x11 for private and 0x01 for public, differ in the bit 0x10.
    free->flags = isPrivate ? 17 : 1;
    TraceWrite("ProfilePrimeMD - Insert %.4Xh to file list", fileId);
    return WriteFileList(list) == CKR_OK;
}

CK_RV CProfilePrimeMD::RemoveFileEntry(uint16_t fileId, const std::set<uint16_t>& keep)
{
    std::vector<PrimeMdFileEntry> kept;
    for (const PrimeMdFileEntry& e : fileList)
    {
        if (e.fileId == 0)
            continue;
        // With an id given, only that entry goes. With 0, keep wins over the other tests, then ids
        // from 0x1000 up go without asking the card, and lower ids go only when their file is
        // absent: 0xC003 is dropped, while 0x0204 stays as long as it exists.
        const bool drop =
            fileId != 0 ? e.fileId == fileId
                        : keep.count(e.fileId) == 0 && (e.fileId >= 0x1000 || !CardFileExists(e.fileId));
        if (drop)
            TraceWrite("ProfilePrimeMD - Remove %.4Xh from file list", e.fileId);
        else
            kept.push_back(e);
    }
    // The kept entries have moved together at the front; free ones fill the list up to its old
    // length, so the file keeps its size and the count covers all kept entries.
    kept.resize(fileList.size());
    return WriteFileList(kept);
}

void CProfilePrimeMD::UpdateCardInfo(int64_t memory, int containersDelta)
{
    std::vector<uint8_t> bytes;
    // The file is read again before each change, so the deltas apply to the card's present values.
    // When it cannot be read, the change is dropped without an error.
    if (!ReadCardFile(0x0001, &bytes) || !ParsePrimeMdCardInfo(bytes.data(), bytes.size(), &cardInfo))
        return;
    int64_t free = cardInfo.freeMemory;
    // A deduction larger than the free memory is skipped rather than taken below zero: with 500
    // bytes free, -900 leaves 500, while -200 gives 300.
    if (memory >= 0 || free >= -memory)
        free += memory;
    int count = cardInfo.freeContainers + containersDelta;
    count = std::clamp(count, 0, static_cast<int>(cardInfo.containers));
    cardInfo.freeMemory = static_cast<uint32_t>(std::min<int64_t>(free, 0xFFFFFFFF));
    cardInfo.freeContainers = static_cast<uint8_t>(count);
    // Only bytes 0 to 3 and byte 5 are replaced; the other 20 are written back as held in raw.
    std::array<uint8_t, 25> raw = cardInfo.raw;
    raw[0] = static_cast<uint8_t>(cardInfo.freeMemory >> 24);
    raw[1] = static_cast<uint8_t>(cardInfo.freeMemory >> 16);
    raw[2] = static_cast<uint8_t>(cardInfo.freeMemory >> 8);
    raw[3] = static_cast<uint8_t>(cardInfo.freeMemory);
    raw[5] = cardInfo.freeContainers;
    if (WriteControlFile(0x0001, std::vector<uint8_t>(raw.begin(), raw.end())) == CKR_OK)
        cardInfo.raw = raw;
}

void CProfilePrimeMD::UpdateKeyMapEntry(uint8_t reference, size_t container, bool assign)
{
    // Cards without a key map return here, and so their free container count is not changed
    // either, since that happens only after a slot was written.
    if (!HasKeyMap())
        return;
    for (PrimeMdKeyMapEntry& e : keyMap)
    {
        if (e.reference != reference)
            continue;
        if (assign)
        {
            e.container = static_cast<uint8_t>(container);
            // The code comes from the slot's own purpose, algorithm and size, not from the key
            // just made, because a slot's reference stands for a fixed sort of key. A slot with
            // purpose 1, algorithm 1 and 256 bits gets 3.
            e.kind = KindCode(e.purpose != 1, e.algorithm == 1, e.bits);
        }
        else
        {
            // Only the owner and kind are cleared. Reference, algorithm, purpose and size stay, so
            // the slot can be assigned again and DestroyPrivateKey can still read the size after
            // the release.
            e.kind = 0;
            e.container = 0;
        }
        if (WriteControlFile(0x0005, EncodePrimeMdKeyMap(keyMap)) == CKR_OK)
            UpdateCardInfo(0, assign ? -1 : 1);
        return;
    }
}

CK_RV CProfilePrimeMD::SetKeyInfo(size_t i, bool exchange, bool generated, uint16_t bits, uint8_t pinType,
                                  uint8_t reference)
{
    if (i >= keyInfo.size())
        return CKR_FUNCTION_FAILED;
    // The record starts blank, so fields of the other purpose from an earlier key do not survive:
    // a container is written with one key, either exchange or signature.
    PrimeMdKeyInfo info;
    info.inUse = 1;
    const uint8_t n = GetCredentialIndex(pinType);
    // The mask has one bit per credential: index 2 gives 0x04. When the PIN type has no credential
    // the index is 0xFF and the mask stays 0, which also avoids an oversized shift.
    info.credentialMask = n < 8 ? static_cast<uint8_t>(1u << n) : 0;
    // The algorithm is derived from the size alone, so 256, 384 and 521 always mean an elliptic
    // curve key here.
    const bool ec = bits == 256 || bits == 384 || bits == 521;
    if (exchange)
    {
        // Bit 0x80 is not set for either purpose, so a key recorded here does not count as
        // protected and can be destroyed later.
        info.exchangeFlags = generated ? 1 : 0;
        info.exchangeBits = bits;
        info.exchangeKind = KindCode(true, ec, bits);
    }
    else
    {
        info.signatureFlags = generated ? 1 : 0;
        info.signatureBits = bits;
        info.signatureKind = KindCode(false, ec, bits);
    }
    // The table in memory changes only after the card has accepted the new one. The key map slot
    // follows last, and its outcome is not part of the result.
    std::vector<PrimeMdKeyInfo> table = keyInfo;
    table[i] = info;
    const CK_RV rv = WriteControlFile(0x0002, EncodePrimeMdKeyInfo(table));
    if (rv != CKR_OK)
        return rv;
    keyInfo = table;
    UpdateKeyMapEntry(reference, i, true);
    return CKR_OK;
}

CK_RV CProfilePrimeMD::ChooseKeyContainer(const CardKeyRecord* key, uint64_t flags, uint8_t pinType,
                                          size_t* index, uint8_t* reference, bool* exchange, uint16_t* bits)
{
    // A key counts as a signature key when it may sign and may not encrypt, wrap or derive; sign
    // together with encrypt gives an exchange key. A key under the second user PIN is a signature
    // key whatever its flags.
    const bool signOnly =
        (flags & kObjectSign) != 0 && (flags & (kObjectEncrypt | kObjectWrap | kObjectDerive)) == 0;
    *exchange = !(pinType == CARD_PIN_USER2 || signOnly);
    *bits = KeyBits(key);
    // The size of the map serves as "none found", since it is not a valid index. No container is
    // reserved here: it stays free until MakeContainerKey has recorded the key.
    size_t preferred = containers.size();
    for (size_t i = 0; i < containers.size(); ++i)
    {
        if (!containers[i].IsFree())
            continue;
        bool ec = false;
        const uint8_t r = GetKeyReference(i, *exchange, *bits, pinType, &ec);
        // A reference of 0 means this container cannot take a key of that size and purpose. A
        // reference of the other algorithm is passed over as well, or the key would be created
        // under a number meant for another type.
        if (r == 0 || ec != (key->keyType == CARD_KEY_EC))
            continue;
        if (preferred == containers.size())
        {
            preferred = i;
            *reference = r;
        }
        if (HasKeyMap())
        {
            // The container numbered as the reference's key map slot, when free.
            for (size_t slot = 0; slot < keyMap.size(); ++slot)
                if (keyMap[slot].reference == r && slot < containers.size() && containers[slot].IsFree() &&
                    (slot >= keyInfo.size() || keyInfo[slot].inUse == 0))
                {
                    *index = slot;
                    *reference = r;
                    return CKR_OK;
                }
        }
        // The first fitting container ends the search; if its slot's container was taken, the
        // first fit itself is used with the reference found for it.
        break;
    }
    if (preferred == containers.size())
        return CKR_DEVICE_MEMORY;
    *index = preferred;
    return CKR_OK;
}

bool CProfilePrimeMD::FindContainerByPath(const CardPath* path, size_t* index)
{
    if (path == nullptr)
        return false;
    // A path of at most two bytes means a key and is matched by its reference, a longer one a
    // certificate, matched by file id. The test against 0 below keeps a container without a
    // certificate from matching a path that yields no id.
    const bool keyPath = path->length <= 2;
    const uint16_t fileId = FileIdOf(path);
    for (size_t i = 0; i < containers.size(); ++i)
    {
        PrimeMdContainerKey key;
        if (!GetContainerKeyInfo(i, &key))
            continue;
        if ((keyPath && key.reference == static_cast<uint8_t>(path->reference)) ||
            (!keyPath && key.certificateFile != 0 && key.certificateFile == fileId))
        {
            *index = i;
            return true;
        }
    }
    return false;
}

bool CProfilePrimeMD::FindDataRecord(const CardPath* path, size_t* slot, uint16_t* fileId)
{
    // Ids 0xD0nn are public and 0xD1nn private, and both share slot nn: 0xD105 is slot 5. An id
    // must also be listed, and the outputs are left untouched when the lookup fails.
    const uint16_t id = FileIdOf(path);
    if ((id >> 8) != 0xD0 && (id >> 8) != 0xD1)
        return false;
    if ((id & 0xFF) >= kPrimeMdDataRecords || FindFileId(id) == nullptr)
        return false;
    *slot = id & 0xFF;
    *fileId = id;
    return true;
}

// ---- Labels ------------------------------------------------------------------------------

CK_RV CProfilePrimeMD::StoreLabel(int kind, size_t container, const ProfileBytes* label, PinRecord* pin,
                                  bool write)
{
    const std::string text = Str(label);
    // The labels file is rewritten whole, so what it holds must be in memory before one label
    // changes; otherwise the labels of other containers would be lost.
    ReadLabels();
    if (!storeLabel)
    {
        if (!text.empty())
            TraceWrite("ProfilePrimeMD - Store label BLOCKED by configuration");
        // With labels switched off this still reports success, so creating keys or certificates
        // does not fail for a label. SetLabel then succeeds too, with nothing stored.
        return CKR_OK;
    }
    auto node = std::find_if(labels.begin(), labels.end(),
                             [container](const PrimeMdLabels& l) { return l.index == container; });
    if (node == labels.end())
    {
        // An empty label needs no node unless the caller asks for a write. With write false, two
        // labels can be set in memory and go to the card in one write, as MakeContainerKey does.
        if (text.empty() && !write)
            return CKR_OK;
        PrimeMdLabels fresh;
        fresh.index = static_cast<uint8_t>(container);
        labels.push_back(fresh);
        // The iterator is taken anew because push_back may have moved the elements.
        node = labels.end() - 1;
    }
    (kind == 1 ? node->certificate : kind == 2 ? node->publicKey : node->privateKey) = text;
    return write ? WriteLabels(pin) : CKR_OK;
}

CK_RV CProfilePrimeMD::WriteLabels(PinRecord* pin)
{
    const std::vector<uint8_t> encoded = EncodePrimeMdLabels(labels);
    const PrimeMdFileEntry* listed = FindFile("Vexlo", "labels");
    if (encoded.empty())
    {
        if (listed == nullptr)
            return CKR_OK;
        // The id is copied because listed points into fileList, which RemoveFileEntry replaces.
        const uint16_t id = listed->fileId;
        const CK_RV rv = DeleteCardFile(id, pin);
        if (rv != CKR_OK)
            return rv;
        return RemoveFileEntry(id);
    }
    uint16_t fileId = listed != nullptr ? listed->fileId : 0;
    // A listed file keeps its id and the loop does not run. Otherwise the first id from 0xA000 to
    // 0xA0FF is taken that is neither listed nor present on the card, so an unlisted file is not
    // overwritten.
    for (uint32_t id = 0xA000; fileId == 0 && id <= 0xA0FF; ++id)
        if (FindFileId(static_cast<uint16_t>(id)) == nullptr && !CardFileExists(static_cast<uint16_t>(id)))
            fileId = static_cast<uint16_t>(id);
    if (fileId == 0)
    {
        TraceWrite("ProfilePrimeMD - Failed to get labels file id");
        return CKR_DEVICE_MEMORY;
    }
    const ProfileBytes data{encoded.size(), encoded.data()};
    CK_RV rv = CreateCardFile(fileId, pin, false, data, nullptr);
    if (rv == CKR_OK &&
        !AddFileEntry(fileId, static_cast<uint16_t>(encoded.size()), "labels", "Vexlo", false))
    {
        // An unlisted labels file would never be found again.
        DeleteCardFile(fileId, pin, encoded.size());
        rv = CKR_DEVICE_MEMORY;
    }
    if (rv != CKR_OK)
        TraceWrite("ProfilePrimeMD - Failed to update labels file");
    return rv;
}

// ---- Keys --------------------------------------------------------------------------------

CK_RV CProfilePrimeMD::CreatePrivateKey(uint64_t keyType, const ProfileBytes* label, const ProfileBytes* id,
                                        CardKeyRecord* key, uint64_t* flags, PinRecord* pin, CardPath* path)
{
    if (keyType != CKK_RSA && keyType != CKK_EC)
    {
        TraceWrite("ProfilePrimeMD - Unsupported key type");
        return CKR_FUNCTION_FAILED;
    }
    if ((*flags & kFlagExtractable) != 0)
    {
        TraceWrite("ProfilePrimeMD - Key may not be extractable");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // The wanted id is compared with those of containers in use only, since the id is what later
    // ties a certificate to its key. A null id is compared as an empty one.
    const std::vector<uint8_t> wanted = Vec(id);
    for (size_t i = 0; i < containers.size(); ++i)
    {
        PrimeMdContainerKey held;
        if (i < keyInfo.size() && keyInfo[i].inUse != 0 && GetContainerKeyInfo(i, &held) && held.id == wanted)
        {
            TraceWrite("ProfilePrimeMD - ID already used");
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
    }
    if (!PinFormatted(*this, pin))
        return CKR_FUNCTION_FAILED;
    *flags |= kFlagLocal;
    // An import has no public label or public path of its own. The flags passed on decide whether
    // the key becomes an exchange or a signature key.
    const CK_RV rv = MakeContainerKey(false, keyType, id, nullptr, label, *flags, pin, key, nullptr, path);
    if (rv == CKR_OK)
        *flags |= kFlagKeyRead;
    return rv;
}

CK_RV CProfilePrimeMD::GenerateKeyPair(uint64_t keyType, const ProfileBytes* id,
                                       const ProfileBytes* publicLabel, const ProfileBytes* privateLabel,
                                       uint64_t, uint64_t privateFlags, PinRecord* pin, CardKeyRecord* key,
                                       CardPath* publicPath, CardPath* privatePath)
{
    if (key == nullptr || (keyType != CKK_RSA && keyType != CKK_EC))
    {
        TraceWrite("ProfilePrimeMD - Unsupported key type");
        return CKR_FUNCTION_FAILED;
    }
    if (!PinFormatted(*this, pin))
        return CKR_FUNCTION_FAILED;
    // Only the private key's flags are used; the public ones have no effect, because both halves
    // share one container and one key reference.
    return MakeContainerKey(true, keyType, id, publicLabel, privateLabel, privateFlags, pin, key, publicPath,
                            privatePath);
}

CK_RV CProfilePrimeMD::MakeContainerKey(bool generate, uint64_t keyType, const ProfileBytes* id,
                                        const ProfileBytes* publicLabel, const ProfileBytes* privateLabel,
                                        uint64_t privateFlags, PinRecord* pin, CardKeyRecord* key,
                                        CardPath* publicPath, CardPath* privatePath)
{
    const char* failed =
        generate ? "ProfilePrimeMD - Generate key pair failed" : "ProfilePrimeMD - Create key pair failed";
    const uint8_t pinType = pin != nullptr && pin->pinType != CARD_PIN_NONE ? pin->pinType : CARD_PIN_USER1;
    // The type must be set before the choice of a container: both the size calculation and the
    // match of reference and algorithm read it from the record.
    key->keyType = keyType == CKK_EC ? CARD_KEY_EC : CARD_KEY_RSA;
    size_t i = 0;
    uint8_t reference = 0;
    bool exchange = true;
    uint16_t bits = 0;
    CK_RV rv = ChooseKeyContainer(key, privateFlags, pinType, &i, &reference, &exchange, &bits);
    std::string name;
    // The container name is formed before anything is made on the card, so an id that cannot be
    // turned into a name costs nothing. A missing id is an error.
    if (rv == CKR_OK)
        rv = id != nullptr ? PrimeMdNameFromId(id->data, id->length, &name) : CKR_FUNCTION_FAILED;
    if (rv != CKR_OK)
    {
        TraceWrite("%s", failed);
        return rv;
    }
    CardPath keyPath;
    KeyPath(&keyPath, reference);
    key->keyReference = reference;
    key->keySize = bits;
    key->generateOnCard = generate ? 1 : 0;
    CardAccessList access;
    // Entry 2 puts the key under the PIN chosen above, which is the first user PIN when no PIN
    // type was given.
    access.access[2] = pinType;
    rv = md->CreateKey(key, &access, pin, &keyPath);
    if (rv != CKR_OK)
    {
        TraceWrite("%s", failed);
        return rv;
    }
    // The copy has to be taken before ContainerSetKey changes the records: it is what
    // WriteContainerMap writes back and what the undo below restores.
    const std::vector<ContainerMapRecord> before = containers;
    if (!ContainerSetKey(containers, i, name, !exchange, bits))
        rv = CKR_FUNCTION_FAILED;
    else
        rv = WriteContainerMap(false, &before);
    if (rv != CKR_OK)
    {
        // A key no container names would be lost on the card.
        containers = before;
        md->DeleteKey(reference, bits, pin);
        TraceWrite("%s", failed);
        return rv;
    }
    // The key and its container record are in place by now, so a failure in the key information or
    // the labels does not undo the key or change the result.
    SetKeyInfo(i, exchange, generate, bits, pinType, reference);
    if (privatePath != nullptr)
        *privatePath = keyPath;
    if (publicPath != nullptr)
        *publicPath = keyPath;
    const bool anyLabel = (privateLabel != nullptr && privateLabel->length != 0) ||
                          (publicLabel != nullptr && publicLabel->length != 0);
    if (anyLabel)
    {
        // The private label is set in memory only and the second call writes both. An empty label
        // passed here also replaces one left from an earlier key in this container.
        StoreLabel(3, i, privateLabel, pin, false);
        StoreLabel(2, i, publicLabel, pin, true);
    }
    return CKR_OK;
}

CK_RV CProfilePrimeMD::DestroyPrivateKey(CardPath* path, PinRecord* pin)
{
    size_t i = 0;
    if (!FindContainerByPath(path, &i))
    {
        TraceWrite("ProfilePrimeMD - Key container not found");
        return CKR_FUNCTION_FAILED;
    }
    if (i < keyInfo.size() && keyInfo[i].Protected())
    {
        TraceWrite("ProfilePrimeMD - Key container read only");
        return CKR_FUNCTION_FAILED;
    }
    if (!PinFormatted(*this, pin))
        return CKR_FUNCTION_FAILED;
    PrimeMdContainerKey key;
    // The reference must be fetched before the tables change, since it is derived from them and is
    // needed for the key map, the size and the deletion.
    GetContainerKeyInfo(i, &key);
    if (i < keyInfo.size())
    {
        std::vector<PrimeMdKeyInfo> table = keyInfo;
        table[i] = PrimeMdKeyInfo();
        // The key map slot is released only when the cleared key information reached the card, so
        // the two tables do not part when that write fails.
        if (WriteControlFile(0x0002, EncodePrimeMdKeyInfo(table)) == CKR_OK)
        {
            keyInfo = table;
            UpdateKeyMapEntry(key.reference, i, false);
        }
    }
    uint16_t size = 0;
    // The size comes from the key map; without a matching entry it stays 0. The release above
    // cleared only the slot's kind and container, so its size can still be read.
    for (const PrimeMdKeyMapEntry& e : keyMap)
        if (e.reference == key.reference)
            size = e.bits;
    // A failed deletion is traced and the container is emptied all the same.
    if (md->DeleteKey(key.reference, size, pin) != CKR_OK)
        TraceWrite("ProfilePrimeMD - Failed to delete key (ignored)");
    ContainerRemoveKey(containers, i);
    const CK_RV rv = WriteContainerMap(false);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfilePrimeMD - Failed to reset key container info");
        return rv;
    }
    const ProfileBytes none{};
    // Both key labels are blanked and written once. The certificate's label is left, and the
    // labels file is deleted if no label remains in it.
    StoreLabel(3, i, &none, pin, false);
    StoreLabel(2, i, &none, pin, true);
    return CKR_OK;
}

CK_RV CProfilePrimeMD::DestroyPublicKey(CardPath*, PinRecord*)
{
    // A public key has no file or record of its own; it goes with its container in
    // DestroyPrivateKey. Success is returned so that deleting a key pair object by object does not
    // stop here.
    return CKR_OK;
}

// ---- Certificates --------------------------------------------------------------------------

CK_RV CProfilePrimeMD::CreateCertificate(uint64_t certificateType, const ProfileBytes* label,
                                         const ProfileBytes* id, const ProfileBytes* value, uint64_t,
                                         PinRecord* pin, CardPath* path)
{
    // Type 0 is CKC_X_509 in PKCS #11.
    if (certificateType != 0)
    {
        TraceWrite("ProfilePrimeMD - Unsupported certificate type");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    const std::vector<uint8_t> wanted = Vec(id);
    size_t i = containers.size();
    PrimeMdContainerKey key;
    // The loop stops at the first match, which leaves key filled with that container's details for
    // the code below. A certificate can be stored only where a key with the same id exists.
    for (size_t j = 0; j < containers.size() && i == containers.size(); ++j)
        if (GetContainerKeyInfo(j, &key) && key.id == wanted)
            i = j;
    if (i == containers.size())
    {
        TraceWrite("ProfilePrimeMD - Corresponding private key not found");
        return CKR_FUNCTION_FAILED;
    }
    // A listed certificate whose file is gone does not block a new one; GetCertificateFileId then
    // gives its id again.
    if (key.certificateFile != 0 && CardFileExists(key.certificateFile))
    {
        TraceWrite("ProfilePrimeMD - Another certificate already written");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (value == nullptr || value->length == 0 || value->length > 0x7FFF)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if (!PinFormatted(*this, pin))
        return CKR_FUNCTION_FAILED;
    // For an exchange key in container 3 with nothing listed, this gives the id 0xC003 and the
    // name kxc03; a signature key gives 0xC103 and ksc03.
    const uint16_t fileId = GetCertificateFileId(i, key.exchange, true);
    const std::string fileName = NameIndex(key.exchange ? "kxc" : "ksc", i, decimalKeyIndex);
    CK_RV rv = CreateCardFile(fileId, pin, false, *value, path);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfilePrimeMD - Failed to write certificate");
        return rv;
    }
    const std::vector<ContainerMapRecord> before = containers;
    ContainerSetCertificate(containers, i);
    // The order is file, container map, file list, and each failure takes back the steps before
    // it. The freshness of containers and files is raised together because both change.
    rv = WriteContainerMap(true, &before);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfilePrimeMD - Failed to write certificate container info");
        // The length is passed because the file is normally not listed yet, and its bytes would
        // otherwise stay charged.
        DeleteCardFile(fileId, pin, value->length);
        return rv;
    }
    if (!AddFileEntry(fileId, static_cast<uint16_t>(value->length), fileName, "mscp", false))
    {
        // An unlisted certificate is never found: take it away again.
        TraceWrite("ProfilePrimeMD - Failed to list certificate");
        DeleteCardFile(fileId, pin, value->length);
        containers = before;
        // The old records are written again as a normal map update, so the counters rise once more
        // and readers drop the map they may have seen in between.
        WriteContainerMap(true, &before);
        return CKR_DEVICE_MEMORY;
    }
    if (label != nullptr && label->length != 0)
        StoreLabel(1, i, label, pin, true);
    return CKR_OK;
}

CK_RV CProfilePrimeMD::DestroyCertificate(CardPath* path, PinRecord* pin)
{
    size_t i = 0;
    if (!FindContainerByPath(path, &i))
    {
        TraceWrite("ProfilePrimeMD - Certificate container not found");
        return CKR_FUNCTION_FAILED;
    }
    // A certificate is protected when the top two flag bits are 10. Flags of 0x80 guard both key
    // and certificate, while 0xC0 guards the key alone and lets the certificate be deleted.
    if (i < keyInfo.size() && keyInfo[i].CertificateProtected())
    {
        TraceWrite("ProfilePrimeMD - Certificate is read only");
        return CKR_FUNCTION_FAILED;
    }
    if (!PinFormatted(*this, pin))
        return CKR_FUNCTION_FAILED;
    const uint16_t fileId = FileIdOf(path);
    CK_RV rv = DeleteCardFile(fileId, pin);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfilePrimeMD - Failed to delete certificate");
        return rv;
    }
    // Only the flags are cleared. The name, which carries the id, and the other fields of the
    // record stay.
    containers[i].flags = 0;
    rv = WriteContainerMap(true);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfilePrimeMD - Failed to reset certificate container info");
        return rv;
    }
    // The entry goes last because DeleteCardFile needed it for the size to give back.
    return RemoveFileEntry(fileId);
}

// ---- Data objects ----------------------------------------------------------------------------

CK_RV CProfilePrimeMD::CreateDataObject(uint64_t cardId, const ProfileBytes* label,
                                        const ProfileBytes* application, const ProfileBytes* objectId,
                                        const ProfileBytes* value, uint64_t flags, PinRecord* pin,
                                        CardPath* path)
{
    if (pin != nullptr && pin->pinType != CARD_PIN_USER1)
    {
        TraceWrite("ProfilePrimeMD - Only PIN1 data objects allowed");
        return CKR_FUNCTION_FAILED;
    }
    if (value == nullptr || value->length == 0)
    {
        TraceWrite("ProfilePrimeMD - Need to specify a data value");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (!PinFormatted(*this, pin))
        return CKR_FUNCTION_FAILED;
    // The lowest index no data file uses; the record table and the reset
    // reach indexes 0..63 only, so a new object stays among them.
    size_t n = 0;
    // An index must be unused in both ranges, as the public and the private file of one number
    // share a slot in dataRecords. With 0xD000 and 0xD101 listed, the first free index is 2.
    for (; n < kPrimeMdDataRecords; ++n)
        if (FindFileId(static_cast<uint16_t>(0xD000 + n)) == nullptr &&
            FindFileId(static_cast<uint16_t>(0xD100 + n)) == nullptr)
            break;
    if (n == kPrimeMdDataRecords)
    {
        TraceWrite("ProfilePrimeMD - Failed to get new data record index");
        return CKR_DEVICE_MEMORY;
    }
    const bool isPrivate = (flags & kObjectPrivate) != 0;
    const uint16_t fileId = static_cast<uint16_t>((isPrivate ? 0xD100 : 0xD000) + n);
    PrimeMdDataRecord record;
    record.objectNumber = static_cast<uint32_t>(cardId);
    record.flags = (flags & kObjectModifiable) != 0 ? 1 : 0;
    record.application = Vec(application);
    record.objectId = Vec(objectId);
    record.label = Vec(label);
    record.value = Vec(value);
    std::vector<uint8_t> encoded;
    // The encoded bytes are parsed back into the slot, so memory holds what a reader of the file
    // would get. The failure branches below clear the slot again.
    if (!EncodePrimeMdDataRecord(record, &encoded) ||
        !ParsePrimeMdDataRecord(encoded.data(), encoded.size(), &dataRecords[n]))
    {
        TraceWrite("ProfilePrimeMD - Failed to encode data info");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    CK_RV rv = CreateCardFile(fileId, pin, isPrivate, ProfileBytes{encoded.size(), encoded.data()}, nullptr);
    if (rv != CKR_OK)
    {
        dataRecords[n] = PrimeMdDataRecord();
        TraceWrite("ProfilePrimeMD - Failed to write new data file");
        return rv;
    }
    if (!AddFileEntry(fileId, static_cast<uint16_t>(encoded.size()),
                      NameIndex(isPrivate ? "sec" : "dat", n, decimalKeyIndex), "Vexlo", isPrivate))
    {
        dataRecords[n] = PrimeMdDataRecord();
        DeleteCardFile(fileId, pin, encoded.size());
        TraceWrite("ProfilePrimeMD - Failed to update data record file");
        return CKR_DEVICE_MEMORY;
    }
    if (path != nullptr)
    {
        // The path points at the value inside dataRecords and not at the local encoded record,
        // which ends with this call. The pointer holds until the slot is changed, destroyed or
        // reset.
        PrimeMdFilePath(path, fileId, false);
        PrimeMdDataRecord& held = dataRecords[n];
        path->size = held.value.size();
        path->valueHeld = 1;
        path->valueLength = held.value.size();
        path->value = held.value.data();
    }
    RaiseFreshness(false, false, true);
    return CKR_OK;
}

CK_RV CProfilePrimeMD::UpdateDataObject(CardPath* path, const ProfileBytes* label, const ProfileBytes* value,
                                        PinRecord* pin)
{
    size_t slot = 0;
    uint16_t fileId = 0;
    // The file is rewritten whole, so the record must have been loaded; otherwise the fields not
    // being changed would be lost. A null label or value means "keep the old one".
    if (!FindDataRecord(path, &slot, &fileId) || !dataRecords[slot].loaded)
    {
        TraceWrite("ProfilePrimeMD - Failed to find data record");
        return CKR_FUNCTION_FAILED;
    }
    if (!PinFormatted(*this, pin))
        return CKR_FUNCTION_FAILED;
    PrimeMdDataRecord record = dataRecords[slot];
    if (label != nullptr)
        record.label = Vec(label);
    if (value != nullptr)
        record.value = Vec(value);
    std::vector<uint8_t> encoded;
    if (!EncodePrimeMdDataRecord(record, &encoded))
    {
        TraceWrite("ProfilePrimeMD - Failed to encode data info");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // The id's high byte decides the access again, so an update does not turn a private object
    // into a public one.
    const CK_RV rv = CreateCardFile(fileId, pin, (fileId >> 8) == 0xD1,
                                    ProfileBytes{encoded.size(), encoded.data()}, nullptr);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfilePrimeMD - Failed to write new data file");
        return rv;
    }
    dataRecords[slot] = record;
    RaiseFreshness(false, false, true);
    return CKR_OK;
}

CK_RV CProfilePrimeMD::DestroyDataObject(CardPath* path, PinRecord* pin)
{
    size_t slot = 0;
    uint16_t fileId = 0;
    if (!FindDataRecord(path, &slot, &fileId))
    {
        TraceWrite("ProfilePrimeMD - Data record not found");
        return CKR_FUNCTION_FAILED;
    }
    if (!PinFormatted(*this, pin))
        return CKR_FUNCTION_FAILED;
    CK_RV rv = DeleteCardFile(fileId, pin);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfilePrimeMD - Failed to delete data file");
        return rv;
    }
    dataRecords[slot] = PrimeMdDataRecord();
    rv = RemoveFileEntry(fileId);
    // The file is already gone, so readers are told even when the list could not be written; the
    // list's result is still what the caller gets.
    RaiseFreshness(false, false, true);
    return rv;
}

// ---- Values, labels, ids -----------------------------------------------------------------------

CK_RV CProfilePrimeMD::SetValue(CK_OBJECT_CLASS objectClass, CardPath* path, const ProfileBytes* value,
                                PinRecord* pin)
{
    if (objectClass != CKO_DATA)
    {
        TraceWrite("ProfilePrimeMD - Only data objects may update value");
        return CKR_ATTRIBUTE_READ_ONLY;
    }
    if (value == nullptr || value->length == 0)
    {
        TraceWrite("ProfilePrimeMD - Need to specify a data value");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // The two-byte path 02 02 addresses the counter file, the one value outside the data records
    // that can be set here.
    if (path != nullptr && path->length == 2 && FileIdOf(path) == 0x0202)
    {
        CheckUpdateCounter();
        CardCacheFile updated;
        // The checks run in order and the first failure ends them: the value must parse, must
        // differ from the counters just read, and must be written. Setting the same bytes again is
        // therefore refused.
        if (!updated.Parse(value->data, value->length) ||
            std::memcmp(value->data, cardCacheBytes, kCardCacheFileSize) == 0 ||
            WriteControlFile(0x0202, Vec(value)) != CKR_OK)
        {
            TraceWrite("ProfilePrimeMD - Failed to set update cache counter");
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        ParseCardFile(0x0202, value->data, value->length);
        return CKR_OK;
    }
    return UpdateDataObject(path, nullptr, value, pin);
}

CK_RV CProfilePrimeMD::SetLabel(CK_OBJECT_CLASS objectClass, CardPath* path, const ProfileBytes* value,
                                PinRecord* pin)
{
    // The values 1 to 3 are the kinds StoreLabel expects. A data object's label lives in its own
    // record, so 0 takes another way, and -1 stands for a class without labels.
    const int kind = objectClass == CKO_DATA          ? 0
                     : objectClass == CKO_CERTIFICATE ? 1
                     : objectClass == CKO_PUBLIC_KEY  ? 2
                     : objectClass == CKO_PRIVATE_KEY ? 3
                                                      : -1;
    if (kind == 0)
        return UpdateDataObject(path, value, nullptr, pin);
    size_t i = 0;
    if (kind < 0 || !FindContainerByPath(path, &i))
    {
        TraceWrite("ProfilePrimeMD - Object record not found");
        return CKR_FUNCTION_FAILED;
    }
    if (!PinFormatted(*this, pin))
        return CKR_FUNCTION_FAILED;
    if (StoreLabel(kind, i, value, pin, true) != CKR_OK)
    {
        TraceWrite("ProfilePrimeMD - Object label update failed");
        return CKR_FUNCTION_FAILED;
    }
    RaiseFreshness(false, false, true);
    return CKR_OK;
}

CK_RV CProfilePrimeMD::SetId(CK_OBJECT_CLASS objectClass, CardPath* path, const ProfileBytes* value,
                             PinRecord* pin)
{
    // The public key takes its id from the same container name, so it changes with the private key
    // or certificate. Success here lets a caller set the id on each object of the pair.
    if (objectClass == CKO_PUBLIC_KEY)
        return CKR_OK;
    size_t i = 0;
    if ((objectClass != CKO_CERTIFICATE && objectClass != CKO_PRIVATE_KEY) || !FindContainerByPath(path, &i))
        return CKR_ATTRIBUTE_READ_ONLY;
    CK_RV rv = VerifyPin(pin, true);
    if (rv != CKR_OK)
        return rv;
    std::string name;
    rv = PrimeMdNameFromId(value != nullptr ? value->data : nullptr, value != nullptr ? value->length : 0,
                           &name);
    if (rv != CKR_OK)
        return rv;
    const std::vector<ContainerMapRecord> before = containers;
    if (!containers[i].SetName(name))
        return CKR_FUNCTION_FAILED;
    // Writing the map also drops the decoded ids, so the next lookup sees the new one. Key,
    // certificate file and labels are tied to the container's number and need no change.
    return WriteContainerMap(false, &before);
}

// ---- Reset -------------------------------------------------------------------------------------

CK_RV CProfilePrimeMD::ResetToken(PinRecord* soPin)
{
    md->ForgetSelectedAid();
    CK_RV rv = md->SelectApplet(nullptr);
    // Nothing is deleted before the applet is selected and the SO PIN verified. After this point
    // single failures do not stop the reset.
    if (rv == CKR_OK)
        rv = VerifyPin(soPin, false);
    if (rv != CKR_OK)
        return rv;
    for (uint16_t n = 0; n < kPrimeMdDataRecords; ++n)
    {
        for (uint16_t base : {uint16_t{0xD000}, uint16_t{0xD100}})
        {
            const uint16_t fileId = static_cast<uint16_t>(base + n);
            // The card is asked for each of the 128 possible ids, not the file list, so data files
            // that were never listed are removed too.
            if (!CardFileExists(fileId))
                continue;
            TraceWrite(base == 0xD000 ? "ProfilePrimeMD - Delete public data file %.4Xh"
                                      : "ProfilePrimeMD - Delete private data file %.4Xh",
                       fileId);
            DeleteCardFile(fileId, soPin);
        }
        dataRecords[n] = PrimeMdDataRecord();
    }
    // This reads keyInfo at the moment of the call, so its answer changes once the table is
    // replaced or a record cleared. A position without a record counts as not protected.
    const auto isProtected = [this](size_t i) { return i < keyInfo.size() && keyInfo[i].Protected(); };
    // The certificates kept on the card stay listed.
    std::set<uint16_t> kept;
    for (size_t i = 0; i < containers.size(); ++i)
    {
        PrimeMdContainerKey key;
        if (GetContainerKeyInfo(i, &key))
        {
            if (isProtected(i))
                TraceWrite("ProfilePrimeMD - Private key %.2Xh is read only", key.reference);
            else
            {
                TraceWrite("ProfilePrimeMD - Delete private key %.2Xh", key.reference);
                md->DeleteKey(key.reference, key.bits, soPin);
            }
        }
        const bool certificateProtected = i < keyInfo.size() && keyInfo[i].CertificateProtected();
        // Both purposes are tried, whatever key the container holds, so a certificate listed under
        // the other name is found as well.
        for (bool exchange : {true, false})
        {
            const uint16_t fileId = GetCertificateFileId(i, exchange, false);
            if (fileId == 0 || !CardFileExists(fileId))
                continue;
            if (certificateProtected)
            {
                TraceWrite("ProfilePrimeMD - Certificate %.4Xh is read only", fileId);
                kept.insert(fileId);
            }
            else
            {
                TraceWrite("ProfilePrimeMD - Delete certificate %.4Xh", fileId);
                DeleteCardFile(fileId, soPin);
            }
        }
    }
    if (HasKeyMap())
    {
        // The key map can show keys that no readable container names. A key already deleted above
        // may be asked for again; the result is not looked at.
        for (const PrimeMdKeyMapEntry& e : keyMap)
        {
            if (e.kind == 0)
                continue;
            if (isProtected(e.container))
                TraceWrite("ProfilePrimeMD - Private key %.2Xh is read only", e.reference);
            else
            {
                TraceWrite("ProfilePrimeMD - Delete private key %.2Xh", e.reference);
                md->DeleteKey(e.reference, e.bits, soPin);
            }
        }
        CBuffer content;
        if (content.Resize(8 * keyMap.size()) == CKR_OK && !keyMap.empty() &&
            GetResetContentById(0x0005, &content, 0))
        {
            if (WriteControlFile(0x0005, std::vector<uint8_t>(content.data, content.data + content.length)) ==
                CKR_OK)
                keyMap = ParsePrimeMdKeyMap(content.data, content.length);
        }
        else
        {
            // Without reset content the slots are released by hand, except those of protected
            // containers.
            for (PrimeMdKeyMapEntry& e : keyMap)
                if (e.kind != 0 && !isProtected(e.container))
                {
                    e.kind = 0;
                    e.container = 0;
                }
            WriteControlFile(0x0005, EncodePrimeMdKeyMap(keyMap));
        }
    }
    // The labels of the containers kept stay; the labels file is rewritten
    // (or deleted when none remain) rather than left unlisted on the card.
    ReadLabels();
    labels.erase(std::remove_if(labels.begin(), labels.end(),
                                [&](const PrimeMdLabels& l) { return !isProtected(l.index); }),
                 labels.end());
    if (FindFile("Vexlo", "labels") != nullptr)
    {
        WriteLabels(soPin);
        // The entry is looked up anew because WriteLabels may have replaced the list. Its id lies
        // above 0x1000, so without being in kept it would be dropped from the list while the file
        // stays.
        if (const PrimeMdFileEntry* entry = FindFile("Vexlo", "labels"))
            kept.insert(entry->fileId);
    }
    // This must follow the deletions and the rewrite of the labels, as it drops low ids by whether
    // their file still exists.
    RemoveFileEntry(0, kept);
    DeleteResetFiles(soPin);
    struct Load
    {
        uint16_t fileId;
        uint64_t size;
    } loads[] = {{0x0001, 25},
                 {0x0101, 1 + 21 * fileList.size()},
                 {0x0204, kContainerRecordSize * containers.size()},
                 {0x0002, 11 * keyInfo.size()}};
    bool keyInfoLoaded = false;
    for (const Load& load : loads)
    {
        CBuffer content;
        if (load.size == 0 || content.Resize(load.size) != CKR_OK ||
            !GetResetContentById(load.fileId, &content, 0))
        {
            TraceWrite("ProfilePrimeMD - Load new data %.4Xh SKIPPED (not available)", load.fileId);
            continue;
        }
        std::vector<uint8_t> bytes(content.data,
                                   content.data + std::min<uint64_t>(content.length, load.size));
        // Content longer than the file was cut above, and shorter content is filled with zeros
        // here, so no old bytes remain at the file's end.
        bytes.resize(static_cast<size_t>(load.size), 0);
        const bool ok = WriteControlFile(load.fileId, bytes) == CKR_OK;
        TraceWrite("ProfilePrimeMD - Load new data %.4Xh %s", load.fileId, ok ? "OK" : "FAILED");
        if (ok)
        {
            ParseCardFile(load.fileId, bytes.data(), bytes.size());
            keyInfoLoaded = keyInfoLoaded || load.fileId == 0x0002;
        }
    }
    if (!keyInfoLoaded)
        for (size_t i = 0; i < std::max(keyInfo.size(), containers.size()); ++i)
        {
            // Both answers are taken before the record is cleared, since they are read from it. A
            // protected certificate implies a protected key, so a container's record is kept
            // exactly when its key is protected.
            const bool keep = isProtected(i);
            const bool keepCertificate = i < keyInfo.size() && keyInfo[i].CertificateProtected();
            TraceWrite("ProfilePrimeMD - Reset position %u (container %s, certificate record %s)",
                       static_cast<unsigned>(i), keep ? "NO" : "YES", keepCertificate ? "NO" : "YES");
            if (!keep && i < keyInfo.size())
                keyInfo[i] = PrimeMdKeyInfo();
            if (!keepCertificate && !keep && i < containers.size())
                containers[i] = ContainerMapRecord();
        }
    WriteControlFile(0x0002, EncodePrimeMdKeyInfo(keyInfo));
    WriteControlFile(0x0204, EncodeContainerMap(containers));
    m_ids.assign(containers.size(), {});
    m_idKnown.assign(containers.size(), 0);
    // The counters rise last, once the new files are in place, and for containers and files
    // together. The PIN counter is left as it is.
    cardCache.Raise(false, true, true);
    uint8_t bytes[kCardCacheFileSize];
    cardCache.Encode(bytes);
    if (WriteControlFile(0x0202, std::vector<uint8_t>(bytes, bytes + sizeof bytes)) == CKR_OK)
        ParseCardFile(0x0202, bytes, sizeof bytes);
    if (cache != nullptr)
        cache->Reset();
    return CKR_OK;
}
