// Writing objects of the PKCS#15 profile: certificates and data objects
// created and destroyed.  Every change goes storage (the free space of
// ProfileFreeSpace.cpp), value, then the object's entry in its directory
// file, which is written back whole from the records that live in it; a
// step that fails undoes the steps before it, so that the card's files and
// the tables stay as they were.
//
// A record's element lies in the attribute arena: the bytes read from the
// card for existing objects (written back unchanged, fields the coder does
// not model included), the coder's encoding for new ones.  A freed record
// keeps its directory entry number so that the enumerators, which stop at
// the first record never used, still pass over it to the records behind.
#include "pkcs11/profiles/pkcs15/CProfilePKCS15.h"

#include "foundation/trace/Trace.h"
#include "pkcs11/cards/CCard.h"
#include "pkcs11/profiles/ProfileFeatures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

// The most bytes of objects a directory file is written with.
constexpr uint64_t kDirectoryObjectsMax = 16382;
// Removed-record types: certificates and keys 3, data objects 4.
constexpr uint64_t kRemovedCertificate = 3;

// The three certificate kinds share one record layout, so CommonOf sends them all through
// DecodeCertificate.
bool IsCertificateKind(uint32_t kind)
{
    return kind == PKCS15_KIND_CERTIFICATES || kind == PKCS15_KIND_TRUSTED_CERTIFICATES ||
           kind == PKCS15_KIND_USEFUL_CERTIFICATES;
}

// Whether a record's element goes into its directory file.
bool IsWritten(uint32_t kind, const Pkcs15Record& record)
{
    // A negative entry marks a slot never used, and type 0 one whose object is fully removed.
    // Neither has bytes that belong in a file.
    if (record.entry < 0 || record.type == 0)
        return false;
    // The removal type is a passing state: RemoveObject sets it before the directory file is
    // rewritten, so the element drops out of the file while its bytes stay in the arena, ready to
    // be put back.
    if (kind == PKCS15_KIND_DATA_OBJECTS)
        return record.type != PKCS15_DATA_REMOVE;
    return record.type != kRemovedCertificate;
}

// Tells a refused PIN from other failures. Callers that repair a half-written file ask this first,
// because the repair would present the same refused PIN again.
bool IsPinRefusal(CK_RV rv)
{
    return rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED;
}

bool SameValueBytes(const DerValue& a, const DerValue& b)
{
    // Two empty values are equal without a look at their pointers, which may be null then.
    return a.length == b.length && (a.length == 0 || std::memcmp(a.data, b.data, a.length) == 0);
}

// An object is found by its file path and its offset in that file. With two objects in one file at
// offsets 0 and 300, a path whose reference is 300 matches the second alone. The size takes no
// part; callers copy it from the matching entry afterwards.
bool MatchesPath(const Pkcs15ObjectValue& value, const CardPath& path)
{
    if (value.kind != kPkcs15ValueIndirect)
        return false;
    const Pkcs15Path& p = value.reference.path;
    // An entry without an index stands for offset 0, so it matches a path whose reference is 0.
    const uint64_t index = p.index.present ? p.index.value : 0;
    // An empty path matches nothing, not even another empty path.
    return p.efidOrPath.length == path.length && path.length != 0 &&
           std::memcmp(p.efidOrPath.data, path.path, path.length) == 0 && index == path.reference;
}

// The allocator's flags of a record's common flags.
uint64_t SpaceFlags(const Pkcs15CommonObjectAttributes& common)
{
    uint64_t word = 0;
    CDerPkcs15::ObjectFlagsToFlags(common.flags, &word);
    // Of the entry's flags the private bit alone is passed on, which is also what the create
    // methods hand to the allocator. Space is therefore released under the same flag it was taken
    // with.
    return word & PKCS15_SPACE_PRIVATE;
}

} // namespace

// ---- Tables ---------------------------------------------------------------------------------

uint64_t CProfilePKCS15::FreeRecord(uint32_t kind) const
{
    // Finds the lowest slot that can take a new record: never used, freed, or marked removed.
    // Taking the lowest keeps the used slots together, which the loops that stop at the first
    // negative entry depend on.
    const uint64_t removed = kind == PKCS15_KIND_DATA_OBJECTS ? PKCS15_DATA_REMOVE : kRemovedCertificate;
    for (uint64_t i = 0; i < PKCS15_MAX_RECORDS; ++i)
    {
        const Pkcs15Record& record = m_records[kind][i];
        if (record.entry < 0 || record.type == 0 || record.type == removed)
            return i;
    }
    // A full table is reported as PKCS15_MAX_RECORDS, which is no valid index; callers must test
    // for it before they touch the table.
    return PKCS15_MAX_RECORDS;
}

// Decodes a record with the coder of its kind and hands out the attributes all kinds have in
// common. It returns false for a record that does not decode and for kinds without a case here,
// and FindDirectoryFile then passes over the record.
bool CProfilePKCS15::CommonOf(uint32_t kind, uint64_t index, Pkcs15CommonObjectAttributes* common) const
{
    switch (kind)
    {
    case PKCS15_KIND_PRIVATE_KEYS:
    {
        Pkcs15PrivateKeyObject key;
        if (!DecodePrivateKey(index, &key))
            return false;
        *common = key.common;
        return true;
    }
    case PKCS15_KIND_PUBLIC_KEYS:
    case PKCS15_KIND_TRUSTED_PUBLIC_KEYS:
    {
        Pkcs15PublicKeyObject key;
        if (!DecodePublicKey(kind, index, &key))
            return false;
        *common = key.common;
        return true;
    }
    case PKCS15_KIND_SECRET_KEYS:
    {
        Pkcs15SecretKeyObject key;
        if (!DecodeSecretKey(index, &key))
            return false;
        *common = key.common;
        return true;
    }
    case PKCS15_KIND_DATA_OBJECTS:
    {
        Pkcs15DataObject object;
        if (!DecodeData(index, &object))
            return false;
        *common = object.common;
        return true;
    }
    default:
        if (!IsCertificateKind(kind))
            return false;
        Pkcs15CertificateObject certificate;
        if (!DecodeCertificate(kind, index, &certificate))
            return false;
        *common = certificate.common;
        return true;
    }
}

// Puts an element in the arena and points the slot at it. The slot changes only once the append
// has succeeded, so a failure leaves it as it was. Earlier bytes are not overwritten, which lets
// callers undo the change by assigning a saved copy of the Pkcs15Record back.
CK_RV CProfilePKCS15::StoreRecord(uint32_t kind, uint64_t index, int64_t entry, uint64_t type,
                                  const uint8_t* element, uint64_t length)
{
    uint64_t offset = 0;
    const CK_RV rv = ArenaAppend(element, length, &offset);
    if (rv != CKR_OK)
        return CKR_HOST_MEMORY;
    Pkcs15Record& record = m_records[kind][index];
    record.entry = entry;
    record.type = type;
    record.offset = offset;
    record.length = length;
    return CKR_OK;
}

// ---- Directory files --------------------------------------------------------------------------

CK_RV CProfilePKCS15::FindDirectoryFile(uint32_t kind, uint64_t, uint8_t pinType, uint64_t* position)
{
    // Chooses the directory file for an object under the given PIN. First choice is a file that
    // already holds an object with the PIN's authentication ID, then an empty file of the kind,
    // last a file holding objects of another PIN. The tables must be loaded first, since the
    // choice is made from them alone.
    LoadDirectoryFiles(Pkcs15KindBit(kind), nullptr);
    uint64_t pinIndex = 0;
    CK_RV rv = FindAuthObject(pinType, &pinIndex);
    Pkcs15AuthObject pin;
    if (rv != CKR_OK || !DecodeAuth(pinIndex, &pin))
    {
        TraceWrite("PKCS15 - Failed to locate pin object");
        return rv != CKR_OK ? rv : CKR_DEVICE_ERROR;
    }
    // The position is both input and output. 0 searches from the beginning; any other value limits
    // the search to entries behind it, so a caller can ask for the next candidate after a file
    // that failed.
    const uint64_t start = *position;
    int64_t fallback = -1;
    for (uint64_t i = 0; i < PKCS15_MAX_RECORDS; ++i)
    {
        const Pkcs15Record& record = m_records[kind][i];
        if (record.entry < 0)
            break;
        // Removed records are skipped, as they no longer tie their file to a PIN.
        if (!IsWritten(kind, record) || (start != 0 && static_cast<uint64_t>(record.entry) <= start))
            continue;
        Pkcs15CommonObjectAttributes common;
        if (!CommonOf(kind, i, &common))
            continue;
        if (SameValueBytes(common.authId, pin.authId))
        {
            *position = static_cast<uint64_t>(record.entry);
            return CKR_OK;
        }
        // Remembers the last file seen with objects of another PIN. If such objects lie in entries
        // 2 and then 5 and entry 7 is empty, the result is 7; without an empty file it is 5.
        fallback = record.entry;
    }
    for (uint64_t e = 0; e < m_odfCount; ++e)
    {
        // Entries with another choice than 0 are left out, because WriteDirectoryFile refuses to
        // write them.
        if (m_odf[e].kind != kind || m_odf[e].choice != 0 || (start != 0 && e <= start))
            continue;
        // A file counts as empty when no record that would be written belongs to it. Freed records
        // do not count, so a file whose objects were all deleted can be chosen again.
        bool holds = false;
        for (uint64_t i = 0; i < PKCS15_MAX_RECORDS && !holds; ++i)
            holds =
                m_records[kind][i].entry == static_cast<int64_t>(e) && IsWritten(kind, m_records[kind][i]);
        if (!holds)
        {
            *position = e;
            return CKR_OK;
        }
    }
    TraceWrite("PKCS15 - No empty DF available");
    // Without a fallback there is no directory file of this kind that could take the object, and
    // the position stays as the caller gave it.
    if (fallback < 0)
        return CKR_DEVICE_MEMORY;
    *position = static_cast<uint64_t>(fallback);
    return CKR_OK;
}

// Fills the attributes that new data objects and certificates share. Nothing is copied: the label,
// the flags octet and the authentication ID must stay in place until the object has been encoded,
// which is why the octet lives in the caller. Private and modifiable together give 0xC0,
// modifiable alone 0x40.
void CProfilePKCS15::FillNewCommon(const ProfileBytes* label, uint64_t flags, const DerValue& authId,
                                   uint8_t* flagsOctet, Pkcs15CommonObjectAttributes* common)
{
    *flagsOctet = static_cast<uint8_t>(((flags & kObjectPrivate) ? 0x80 : 0) |
                                       ((flags & kObjectModifiable) ? 0x40 : 0));
    if (label != nullptr)
        common->label = DerValue{label->data, label->length};
    // With neither bit set the flags field is left unset rather than given as a zero octet.
    if (*flagsOctet != 0)
        common->flags = DerValue{flagsOctet, 1};
    common->authId = authId;
}

// Describes where the value lies. An object of 900 bytes at offset 256 gets index 256 and length
// 900; MatchesPath later compares that index and RemoveObject takes the length back as the size to
// release. The path must outlive the encoding, since its bytes are referred to and not copied.
void CProfilePKCS15::FillNewValue(const CardPath& path, bool withArea, Pkcs15ObjectValue* value)
{
    value->kind = kPkcs15ValueIndirect;
    value->reference.path.efidOrPath = DerValue{path.path, path.length};
    if (withArea)
    {
        value->reference.path.index = DerSmallInteger{path.reference, 1};
        value->reference.path.length = DerSmallInteger{path.size, 1};
    }
}

// Finds the directory file for a new object and the authentication ID the object is to carry.
// Callers set the entry to 0 first, as it is the starting point of the search. noFile replaces the
// error of a failed search; CKR_OK there means that the search's own error is returned.
CK_RV CProfilePKCS15::FindNewObjectPlace(uint32_t kind, uint64_t flags, uint8_t pinType, const char* missing,
                                         CK_RV noFile, uint64_t* entry, std::vector<uint8_t>* authId,
                                         Pkcs15AuthObject* auth)
{
    const CK_RV rv = FindDirectoryFile(kind, flags, pinType, entry);
    if (rv != CKR_OK)
    {
        TraceWrite("%s", missing);
        return noFile != CKR_OK ? noFile : rv;
    }
    uint64_t pinIndex = 0;
    Pkcs15AuthObject own;
    // The decoded PIN object is optional for the caller; a local one stands in when it is not
    // wanted.
    if (auth == nullptr)
        auth = &own;
    if (FindAuthObject(pinType, &pinIndex) != CKR_OK || !DecodeAuth(pinIndex, auth))
    {
        TraceWrite("PKCS15 - Failed to locate a suitable memory area");
        return CKR_DEVICE_ERROR;
    }
    // The caller receives bytes of its own, which stay valid through the table changes and card
    // writes that follow.
    authId->assign(auth->authId.data, auth->authId.data + auth->authId.length);
    return CKR_OK;
}

// Builds the whole content of one directory file from the records in memory and writes it. Callers
// bring the record into its new state first and then call this; to go back they restore the record
// and call again. The kind must have been loaded before, because an object missing from the table
// would be missing from the file afterwards.
CK_RV CProfilePKCS15::WriteDirectoryFile(uint64_t entry, PinRecord* pin)
{
    if (entry >= m_odfCount)
    {
        TraceWrite("PKCS15 - Unknown ODF entry");
        return CKR_DEVICE_ERROR;
    }
    const Pkcs15OdfRecord& odf = m_odf[entry];
    // Secret keys and authentication objects are not written by this method. The refusal comes
    // before anything reaches the card.
    if (odf.kind == PKCS15_KIND_SECRET_KEYS || odf.kind == PKCS15_KIND_AUTH_OBJECTS)
    {
        TraceWrite(odf.kind == PKCS15_KIND_SECRET_KEYS
                       ? "PKCS15 - Failed to encode secret key info (%d)"
                       : "PKCS15 - Failed to encode authentication object info (%d)",
                   0);
        TraceWrite("PKCS15 - Failed to encode %d (%d)", static_cast<int>(entry), kDerFailed);
        return CKR_DEVICE_ERROR;
    }
    std::vector<uint8_t> content;
    content.reserve(PKCS15_DIRECTORY_MAX);
    for (uint64_t i = 0; i < PKCS15_MAX_RECORDS; ++i)
    {
        const Pkcs15Record& record = m_records[odf.kind][i];
        if (record.entry < 0)
            break;
        // One table holds the records of all directory files of a kind, so those of the other
        // files are passed over here.
        if (record.entry != static_cast<int64_t>(entry) || !IsWritten(odf.kind, record))
            continue;
        const DerValue element = ArenaBytes(record.offset, record.length);
        // The limit is tested before the element is added: 16000 bytes collected and an element of
        // 400 make 16400, which is over 16382, and the write is given up with the file untouched.
        if (element.data == nullptr || content.size() + element.length > kDirectoryObjectsMax)
        {
            TraceWrite("PKCS15 - Failed to encode %d (%d)", static_cast<int>(entry), kDerBufferTooSmall);
            return CKR_DEVICE_ERROR;
        }
        content.insert(content.end(), element.data, element.data + element.length);
    }
    if (odf.choice != 0)
    {
        TraceWrite("PKCS15 - We only support writing with indirect DF values");
        return CKR_DEVICE_ERROR;
    }
    // Two erase bytes follow the last element. When no record is left they are the whole content,
    // so removing the last object still writes something over the first element. With the limit
    // above, the content is at most 16384 bytes at this point.
    const uint8_t erase = GetEraseByte();
    content.push_back(erase);
    content.push_back(erase);

    // A working copy, because the write takes the path by pointer; the table's own path must stay
    // intact for the second try and for later calls.
    CardPath path = odf.path;
    CK_RV rv = PrepareDirectoryContent(odf.path, &content);
    if (rv != CKR_OK)
    {
        TraceWrite("PKCS15 - Failed to write DF (ODF entry %d)", static_cast<int>(entry));
        return rv;
    }
    CardSpan data{content.size(), content.data()};
    // With fewer than two PINs the given one is used at once. Otherwise the write is first tried
    // without a PIN record, and the given PIN is used only if that fails. The result of the second
    // try then replaces the first.
    if (GetPinCount() < 2)
        rv = WriteObjectData(&path, &data, pin);
    else
    {
        rv = WriteObjectData(&path, &data, nullptr);
        if (rv != CKR_OK)
        {
            path = odf.path;
            rv = WriteObjectData(&path, &data, pin);
        }
    }
    if (rv != CKR_OK)
        TraceWrite("PKCS15 - Failed to write DF (ODF entry %d)", static_cast<int>(entry));
    return rv;
}

CK_RV CProfilePKCS15::PrepareDirectoryContent(const CardPath&, std::vector<uint8_t>*)
{
    // Leaves the content as WriteDirectoryFile built it. An error returned from here would end
    // that method before the card is written.
    return CKR_OK;
}

bool CProfilePKCS15::EncodeAccessRules(uint32_t, const DerValue&, uint8_t*, uint64_t*)
{
    // No rules are encoded here: the result is false and the output buffer and length are not
    // touched.
    return false;
}

// Gives back the storage of an object that could not be finished. A file made for the object is
// deleted, while space taken from the free space is released again. The caller passes written as
// true once a write to the area has been tried, even if it failed, since part of the value may be
// there. The results of the card calls are not reported; callers return the error that led here.
void CProfilePKCS15::UndoArea(uint64_t flags, const DerValue& authId, CardPath* area, PinRecord* pin,
                              bool written)
{
    // The area is the pending one only if the path length, the offset and the path bytes all
    // agree. The length is compared before memcmp, so the same number of bytes is valid on both
    // sides.
    const bool pending = m_hasPendingArea && m_pendingArea.length == area->length &&
                         m_pendingArea.reference == area->reference &&
                         std::memcmp(m_pendingArea.path, area->path, area->length) == 0;
    if (pending)
    {
        // The file made for the object goes again.
        ForgetPendingArea();
        // For a key on the card the file is not deleted here; the pending area is just forgotten.
        if ((flags & PKCS15_SPACE_KEY_ON_CARD) == 0)
        {
            CardPath file = *area;
            // The file as a whole is deleted, so the offset within it is cleared.
            file.reference = 0;
            card->DeleteFile(&file, pin);
        }
        return;
    }
    // Free space taken from EF(UnusedSpace) goes back erased.
    if (written)
        EraseArea(area, pin);
    // The release comes after the erasing, so the space is not offered to another object while it
    // still holds bytes of this one.
    ReleaseArea(flags, authId, area, pin);
}

// Gets storage, finds a free record slot and writes the value, in that order. On success the path
// holds the allocated place and index the slot, which is still unfilled: the caller has to store
// the record and write the directory file, and must call UndoArea itself if one of these fails.
CK_RV CProfilePKCS15::StoreNewValue(uint64_t objectType, uint32_t kind, uint64_t spaceFlags,
                                    const DerValue& authId, const ProfileBytes& value,
                                    const char* writeFailed, CardPath* path, PinRecord* pin, uint64_t* index)
{
    // The allocator takes the wanted size from the path and returns the place in the same path, so
    // the size has to be set first.
    path->size = value.length;
    CK_RV rv = AllocateArea(objectType, spaceFlags, authId, pin, path);
    if (rv != CKR_OK)
    {
        TraceWrite("PKCS15 - Failed to locate a suitable memory area");
        return rv;
    }
    *index = FreeRecord(kind);
    // Nothing has been written yet, so the area is given back without erasing.
    if (*index == PKCS15_MAX_RECORDS)
    {
        TraceWrite("PKCS15 - Internal limitation, can't handle more objects");
        UndoArea(spaceFlags, authId, path, pin, false);
        return CKR_DEVICE_ERROR;
    }
    CardSpan data{value.length, const_cast<uint8_t*>(value.data)};
    // The write works on a copy. The caller still needs the allocated place, both for undoing and
    // for the object's entry.
    CardPath target = *path;
    rv = WriteObjectData(&target, &data, pin);
    if (rv != CKR_OK)
    {
        TraceWrite("%s", writeFailed);
        UndoArea(spaceFlags, authId, path, pin, true);
        return rv;
    }
    return CKR_OK;
}

// ---- Data objects ---------------------------------------------------------------------------

CK_RV CProfilePKCS15::CreateDataObject(uint64_t cardId, const ProfileBytes* label,
                                       const ProfileBytes* application, const ProfileBytes* objectId,
                                       const ProfileBytes* value, uint64_t flags, PinRecord* pin,
                                       CardPath* path)
{
    // Declared first, so it is destroyed last on every return, after any UndoArea call has
    // compared the area with the pending one.
    ForgetArea forget{this};
    if (cardId != PKCS15_OBJECT_DATA)
    {
        TraceWrite("PKCS15 - Unsupported data object type");
        return CKR_DEVICE_ERROR;
    }
    // An empty value is refused before storage is taken or a table changed.
    if (value == nullptr || value->length == 0 || value->data == nullptr)
    {
        TraceWrite("PKCS15 - The data object must have a value");
        return CKR_DEVICE_ERROR;
    }
    // The PIN type decides whose authentication ID the new object carries. Without a PIN record
    // the first user PIN is assumed.
    const uint8_t pinType = pin != nullptr ? pin->pinType : CARD_PIN_USER1;
    uint64_t entry = 0;
    std::vector<uint8_t> authId;
    CK_RV rv =
        FindNewObjectPlace(PKCS15_KIND_DATA_OBJECTS, flags, pinType,
                           "PKCS15 - Failed to locate a suitable DODF", CKR_DEVICE_MEMORY, &entry, &authId);
    if (rv != CKR_OK)
        return rv;
    // Refers to the vector's bytes, so authId must not change until the method returns.
    const DerValue authValue{authId.data(), authId.size()};
    // Only the private bit matters for the storage; whether the object is modifiable goes into its
    // entry alone.
    const uint64_t spaceFlags = flags & PKCS15_SPACE_PRIVATE;
    uint64_t index = 0;
    rv = StoreNewValue(PKCS15_OBJECT_DATA, PKCS15_KIND_DATA_OBJECTS, spaceFlags, authValue, *value,
                       "PKCS15 - Failed to write data object", path, pin, &index);
    if (rv != CKR_OK)
        return rv;

    Pkcs15DataObject object;
    object.kind = kPkcs15DataOpaque;
    // Must live until EncodeDataObject has run, because the object's flags point at it.
    uint8_t flagsOctet = 0;
    FillNewCommon(label, flags, authValue, &flagsOctet, &object.common);
    if (application != nullptr)
        object.applicationName = DerValue{application->data, application->length};
    if (objectId != nullptr)
        object.applicationOid = DerValue{objectId->data, objectId->length};
    FillNewValue(*path, true, &object.value);
    std::vector<uint8_t> element(PKCS15_DIRECTORY_MAX);
    // The length goes in as the room in the buffer and comes back as the size of the encoding.
    uint64_t length = element.size();
    // The slot's content before the change, possibly that of a freed record. Putting it back also
    // restores its directory entry number.
    const Pkcs15Record saved = m_records[PKCS15_KIND_DATA_OBJECTS][index];
    // If either step fails the slot is still unchanged, as StoreRecord alters it only on success.
    // Neither the table nor the directory file needs repair then, just the storage.
    if (CDerPkcs15::EncodeDataObject(object, element.data(), &length) != kDerOk ||
        StoreRecord(PKCS15_KIND_DATA_OBJECTS, index, static_cast<int64_t>(entry), kPkcs15DataOpaque,
                    element.data(), length) != CKR_OK)
    {
        TraceWrite("PKCS15 - Failed to encode data object info (%d)", static_cast<int>(index));
        UndoArea(spaceFlags, authValue, path, pin, true);
        return CKR_DEVICE_ERROR;
    }
    rv = WriteDirectoryFile(entry, pin);
    if (rv != CKR_OK)
    {
        TraceWrite("PKCS15 - Failed to update DODF (%d)", static_cast<int>(entry));
        // The record is restored before the file is written again, since WriteDirectoryFile takes
        // whatever the table holds.
        m_records[PKCS15_KIND_DATA_OBJECTS][index] = saved;
        // A write refused part way leaves the file half new: it is written
        // again without the object.
        if (!IsPinRefusal(rv))
            WriteDirectoryFile(entry, pin);
        // The storage goes last, after the attempt to take the entry out of the file, and the
        // first error is the one returned.
        UndoArea(spaceFlags, authValue, path, pin, true);
        return rv;
    }
    return CKR_OK;
}

// Removes a found object and takes its record through three states: its own type, then removedType
// while the card is changed, then 0. The caller passes the record in the table itself, because
// WriteDirectoryFile reads the change from there.
CK_RV CProfilePKCS15::RemoveObject(Pkcs15Record* record, uint64_t removedType, const Pkcs15ObjectValue& value,
                                   const Pkcs15CommonObjectAttributes& common, const char* directory,
                                   const char* releaseFailed, CardPath* path, PinRecord* pin)
{
    const Pkcs15Path& p = value.reference.path;
    // The caller's path came with file and offset; the size to release is taken from the entry, or
    // 0 when the entry gives no length.
    path->size = p.length.present ? p.length.value : 0;
    // The ID is needed again for the release, after the directory file has been written, so it is
    // copied out of the decoded object beforehand.
    std::vector<uint8_t> authId(common.authId.data, common.authId.data + common.authId.length);
    const uint64_t flags = SpaceFlags(common);
    const uint64_t previous = record->type;
    const uint64_t entry = static_cast<uint64_t>(record->entry);
    // The entry goes first, then the storage: a failure in between
    // writes the entry back, and the value is never lost while the
    // directory still names it.
    record->type = removedType;
    CK_RV rv = WriteDirectoryFile(entry, pin);
    if (rv != CKR_OK)
    {
        // With the old type back, the next write includes the element again. After a refused PIN
        // that write is left out and only the table is restored.
        record->type = previous;
        TraceWrite("PKCS15 - Failed to update %s (ODF entry %d)", directory, static_cast<int>(entry));
        if (!IsPinRefusal(rv))
            WriteDirectoryFile(entry, pin);
        return rv;
    }
    // By now the entry is gone from the card's directory, so a failed release must restore both
    // the type and the file.
    rv = ReleaseArea(flags, DerValue{authId.data(), authId.size()}, path, pin);
    if (rv != CKR_OK)
    {
        record->type = previous;
        TraceWrite("%s", releaseFailed);
        WriteDirectoryFile(entry, pin);
        return rv;
    }
    // Type 0 marks the removal as complete; the directory entry number is deliberately not reset.
    record->type = 0;
    return CKR_OK;
}

// Looks for the data object by path and offset and removes the first match. The directory is
// loaded with the caller's PIN.
CK_RV CProfilePKCS15::DestroyDataObject(CardPath* path, PinRecord* pin)
{
    LoadDirectoryFiles(Pkcs15KindBit(PKCS15_KIND_DATA_OBJECTS), pin);
    for (uint64_t i = 0; i < PKCS15_MAX_RECORDS; ++i)
    {
        Pkcs15Record& record = m_records[PKCS15_KIND_DATA_OBJECTS][i];
        if (record.entry < 0)
            break;
        // Leaves out freed slots and other data object types before any decoding is tried.
        if (record.type != kPkcs15DataOpaque)
            continue;
        Pkcs15DataObject object;
        if (!DecodeData(i, &object) || !MatchesPath(object.value, *path))
            continue;
        return RemoveObject(&record, PKCS15_DATA_REMOVE, object.value, object.common, "DODF",
                            "PKCS15 - Failed to release data object area", path, pin);
    }
    TraceWrite("PKCS15 - Data object not found, so assume success");
    // A missing object counts as deleted in normal use. During a token reset it must be a failure:
    // DeleteAllObjects steps its counter back on success, so success without a removal would bring
    // up the same object again.
    return resetting ? CKR_FUNCTION_FAILED : CKR_OK;
}

// ---- Certificates ---------------------------------------------------------------------------

CK_RV CProfilePKCS15::CreateCertificate(uint64_t certificateType, const ProfileBytes* label,
                                        const ProfileBytes* id, const ProfileBytes* value, uint64_t flags,
                                        PinRecord* pin, CardPath* path)
{
    if (value != nullptr)
        path->size = value->length;
    uint64_t keyIndex = 0;
    // Chooses the kind of directory. A certificate whose ID belongs to a private key goes with the
    // ordinary certificates. Any other is stored as trusted under the security officer's PIN, as
    // useful if a directory file for that kind can be found, and otherwise as ordinary. A
    // certificate without an ID is treated like one without a key.
    if (id == nullptr || FindPrivateKeyById(*id, &keyIndex) != CKR_OK)
    {
        const uint8_t pinType = pin != nullptr ? pin->pinType : CARD_PIN_USER1;
        if (pinType == CARD_PIN_SO)
            return CreateTrustedCertificate(certificateType, label, id, value, flags, pin, path);
        uint64_t position = 0;
        LoadDirectoryFiles(Pkcs15KindBit(PKCS15_KIND_USEFUL_CERTIFICATES), nullptr);
        // This is only a probe: the position found is dropped, and CreateCertificateIn makes its
        // own search from 0.
        if (HasDirectoryFile(PKCS15_KIND_USEFUL_CERTIFICATES, pinType) &&
            FindDirectoryFile(PKCS15_KIND_USEFUL_CERTIFICATES, flags, pinType, &position) == CKR_OK)
            return CreateUsefulCertificate(certificateType, label, id, value, flags, pin, path);
    }
    return CreateCertificateIn(PKCS15_KIND_CERTIFICATES, label, id, value, flags, pin, path);
}

CK_RV CProfilePKCS15::CreateTrustedCertificate(uint64_t certificateType, const ProfileBytes* label,
                                               const ProfileBytes* id, const ProfileBytes* value,
                                               uint64_t flags, PinRecord* pin, CardPath* path)
{
    // Type 0 is the one certificate type accepted for this directory; others are refused before
    // any storage is taken.
    if (certificateType != 0)
    {
        TraceWrite("PKCS15 - Unsupported certificate type");
        return CKR_DEVICE_ERROR;
    }
    return CreateCertificateIn(PKCS15_KIND_TRUSTED_CERTIFICATES, label, id, value, flags, pin, path);
}

CK_RV CProfilePKCS15::CreateUsefulCertificate(uint64_t certificateType, const ProfileBytes* label,
                                              const ProfileBytes* id, const ProfileBytes* value,
                                              uint64_t flags, PinRecord* pin, CardPath* path)
{
    if (certificateType != 0)
    {
        TraceWrite("PKCS15 - Unsupported certificate type");
        return CKR_DEVICE_ERROR;
    }
    return CreateCertificateIn(PKCS15_KIND_USEFUL_CERTIFICATES, label, id, value, flags, pin, path);
}

// Does the work for all three certificate kinds. The steps are those of CreateDataObject, except
// that the record is put into its directory file by WriteNewRecord, which is also given the old
// slot content, the flags and the PIN type.
CK_RV CProfilePKCS15::CreateCertificateIn(uint32_t kind, const ProfileBytes* label, const ProfileBytes* id,
                                          const ProfileBytes* value, uint64_t flags, PinRecord* pin,
                                          CardPath* path)
{
    ForgetArea forget{this};
    static const char* const kLocate[] = {"PKCS15 - Failed to locate CDF",
                                          "PKCS15 - Failed to locate a suitable trusted CDF",
                                          "PKCS15 - Failed to locate a suitable useful CDF"};
    // The messages are picked by the distance from the first certificate kind, so the kind values
    // must follow each other as ordinary, trusted, useful. The trusted kind gives 1 and thus the
    // second text. Another kind would index outside the array.
    const int which = static_cast<int>(kind - PKCS15_KIND_CERTIFICATES);
    if (value == nullptr || value->length == 0 || value->data == nullptr)
        return CKR_DEVICE_ERROR;
    const uint8_t pinType = pin != nullptr ? pin->pinType : CARD_PIN_USER1;
    uint64_t entry = 0;
    std::vector<uint8_t> authId;
    // CKR_OK for noFile passes the search's own error to the caller, whereas data objects report
    // CKR_DEVICE_MEMORY.
    CK_RV rv = FindNewObjectPlace(kind, flags, pinType, kLocate[which], CKR_OK, &entry, &authId);
    if (rv != CKR_OK)
        return rv;
    const DerValue authValue{authId.data(), authId.size()};
    const uint64_t spaceFlags = flags & PKCS15_SPACE_PRIVATE;
    uint64_t index = 0;
    rv = StoreNewValue(0, kind, spaceFlags, authValue, *value, "PKCS15 - Failed to write certificate", path,
                       pin, &index);
    if (rv != CKR_OK)
        return rv;

    Pkcs15CertificateObject certificate;
    certificate.kind = kPkcs15CertificateX509;
    uint8_t flagsOctet = 0;
    FillNewCommon(label, flags, authValue, &flagsOctet, &certificate.common);
    if (id != nullptr)
        certificate.certificate.iD = DerValue{id->data, id->length};
    FillNewValue(*path, true, &certificate.value);
    std::vector<uint8_t> element(PKCS15_DIRECTORY_MAX);
    uint64_t length = element.size();
    // Taken before StoreRecord replaces the slot, so WriteNewRecord has the earlier content at
    // hand.
    const Pkcs15Record saved = m_records[kind][index];
    if (CDerPkcs15::EncodeCertificateObject(certificate, element.data(), &length) != kDerOk ||
        StoreRecord(kind, index, static_cast<int64_t>(entry), kPkcs15CertificateX509, element.data(),
                    length) != CKR_OK)
    {
        TraceWrite("PKCS15 - Failed to encode certificates info (%d)", static_cast<int>(index));
        UndoArea(spaceFlags, authValue, path, pin, true);
        return CKR_DEVICE_ERROR;
    }
    // A directory file that cannot be written: the next suitable one.
    rv = WriteNewRecord(kind, index, entry, flags, pinType, saved, pin);
    if (rv != CKR_OK)
    {
        TraceWrite("PKCS15 - Failed to update CDF (%d)", static_cast<int>(entry));
        UndoArea(spaceFlags, authValue, path, pin, true);
        return rv;
    }
    return CKR_OK;
}

// Searches the ordinary, then the useful, then the trusted certificates and removes the first one
// at the given path and offset. All three kinds are loaded in one call beforehand.
CK_RV CProfilePKCS15::DestroyCertificate(CardPath* path, PinRecord* pin)
{
    const uint32_t kinds[] = {PKCS15_KIND_CERTIFICATES, PKCS15_KIND_USEFUL_CERTIFICATES,
                              PKCS15_KIND_TRUSTED_CERTIFICATES};
    LoadDirectoryFiles(Pkcs15KindBit(kinds[0]) | Pkcs15KindBit(kinds[1]) | Pkcs15KindBit(kinds[2]), pin);
    for (const uint32_t kind : kinds)
    {
        for (uint64_t i = 0; i < PKCS15_MAX_RECORDS; ++i)
        {
            Pkcs15Record& record = m_records[kind][i];
            // Ends the search of this kind only; the next kind has its own table and is still
            // looked at.
            if (record.entry < 0)
                break;
            if (record.type != kPkcs15CertificateX509)
                continue;
            Pkcs15CertificateObject certificate;
            if (!DecodeCertificate(kind, i, &certificate) || !MatchesPath(certificate.value, *path))
                continue;
            return RemoveObject(&record, kRemovedCertificate, certificate.value, certificate.common, "CDF",
                                "PKCS15 - Failed to release certificate area", path, pin);
        }
    }
    TraceWrite("PKCS15 - Certificate not found, so assume success");
    // The same distinction as for data objects, for the certificate loop of DeleteAllObjects.
    return resetting ? CKR_FUNCTION_FAILED : CKR_OK;
}

// ---- Token information ----------------------------------------------------------------------

CK_RV CProfilePKCS15::UpdateTokenInfo(const uint8_t* label, uint64_t labelLength, const uint8_t* serial,
                                      uint64_t serialLength, PinRecord* pin)
{
    // Changes the token information by reading it, replacing fields and writing it back. A null
    // label or serial keeps the field as it was read, which lets SetSerialNumber and SetTokenLabel
    // each change their own field alone.
    CardPath path;
    path.SetPath(tokenInfoPath.data, tokenInfoPath.length);
    std::vector<uint8_t> content(PKCS15_DIRECTORY_MAX);
    CardSpan span{content.size(), content.data()};
    CK_RV rv = ReadObjectData(&path, &span, pin, 0);
    if (rv != CKR_OK)
    {
        TraceWrite("PKCS15 - Failed to read EF(TokenInfo)");
        return rv;
    }
    Pkcs15TokenInfo info;
    // Only adds a trace line; the condition that follows also covers the short file and returns.
    if (span.length < 2)
        TraceWrite("DerPkcs15 - Failed to get token info top sequence");
    if (span.length < 2 || CDerPkcs15::DecodeTokenInfo(&info, content.data(), span.length) != kDerOk)
    {
        TraceWrite("PKCS15 - Failed to decode EF(TokenInfo)");
        return CKR_DEVICE_ERROR;
    }
    // The new fields refer to the caller's bytes, so these must stay valid until EncodeTokenInfo
    // has run.
    if (serial != nullptr)
        info.serialNumber = DerValue{serial, serialLength};
    if (label != nullptr)
        info.label = DerValue{label, labelLength};
    // The encoder may use 16382 bytes and the buffer has two more. Even the longest encoding thus
    // leaves indexes 16382 and 16383 for the erase bytes.
    std::vector<uint8_t> encoded(kDirectoryObjectsMax + 2);
    uint64_t length = kDirectoryObjectsMax;
    if (CDerPkcs15::EncodeTokenInfo(info, encoded.data(), &length) != kDerOk)
    {
        TraceWrite("PKCS15 - Failed to encode EF(TokenInfo)");
        return CKR_DEVICE_ERROR;
    }
    encoded[length] = GetEraseByte();
    encoded[length + 1] = GetEraseByte();
    CardSpan data{length + 2, encoded.data()};
    // The path is set afresh, as the read was given it by pointer.
    path.SetPath(tokenInfoPath.data, tokenInfoPath.length);
    rv = WriteObjectData(&path, &data, pin);
    if (rv != CKR_OK)
        TraceWrite("PKCS15 - Failed to write EF(TokenInfo)");
    return rv;
}

CK_RV CProfilePKCS15::SetSerialNumber(const uint8_t* data, uint64_t length, PinRecord* pin)
{
    // Null data gives an empty text whatever the length says, so the null pointer is not read
    // from.
    const std::string text(reinterpret_cast<const char*>(data), data != nullptr ? length : 0);
    // The card receives the octets made from the text, while the copy in memory keeps the text
    // itself.
    const std::vector<uint8_t> octets = SerialOctets(text);
    const CK_RV rv = UpdateTokenInfo(nullptr, 0, octets.data(), octets.size(), pin);
    if (rv != CKR_OK)
    {
        TraceWrite("PKCS15 - Failed to set token info");
        return rv;
    }
    // The copy in memory changes only after the card has accepted the new number. Clearing first
    // and copying at most one byte less than the field holds keeps it zero-terminated; a longer
    // text is cut in memory but not on the card.
    std::memset(m_serial, 0, sizeof m_serial);
    std::memcpy(m_serial, text.data(), std::min(text.size(), sizeof m_serial - 1));
    ClearCache();
    return CKR_OK;
}

CK_RV CProfilePKCS15::SetTokenLabel(const uint8_t* label, uint64_t length, PinRecord* pin)
{
    const CK_RV rv = UpdateTokenInfo(label, length, nullptr, 0, pin);
    if (rv != CKR_OK)
    {
        TraceWrite("PKCS15 - Failed to set token info");
        return rv;
    }
    // The old label is freed only once the new copy exists. If memory runs out the old text stays
    // in memory and the call still succeeds, because the card already has the new label. The
    // malloc matches the free used on tokenLabel.
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy != nullptr)
    {
        std::memcpy(copy, label, length);
        copy[length] = '\0';
        std::free(tokenLabel);
        tokenLabel = copy;
    }
    return CKR_OK;
}

// ---- Token reset ----------------------------------------------------------------------------

CK_RV CProfilePKCS15::DeleteAllObjects(PinRecord* pin)
{
    // Deletes data objects, then certificates, then keys. Each loop lists one object, deletes it
    // by its path and goes on until the listing reports something other than CKR_OK. A deletion
    // that fails is traced and passed over, unless the PIN was refused.
    CK_RV rv = CKR_OK;
    uint64_t counter = 0;
    // Bounds the loop, so it ends even if the listing kept returning objects.
    for (int guard = 0; guard < 4 * static_cast<int>(PKCS15_MAX_RECORDS); ++guard)
    {
        uint64_t cardId = 0, flags = 0;
        CardPath path;
        ProfileBytes label, application, objectId;
        rv = LoadDodfObjects(&cardId, &path, &label, &application, &objectId, &flags, &counter, pin);
        if (rv != CKR_OK)
            break;
        TraceWrite("PKCS15 - Delete data object '%.*s'", static_cast<int>(label.length),
                   reinterpret_cast<const char*>(label.data));
        const CK_RV destroyed = DestroyDataObject(&path, pin);
        // A deleted object is no longer listed, so the counter steps back to meet the one that
        // takes its place. After a failure it stays, and the next round goes past the object.
        if (destroyed == CKR_OK)
            --counter;
        else
            TraceWrite("PKCS15 - Failed to delete data object");
        // A PIN the card refuses ends the deletion: each further try would
        // count against the PIN until it locks.
        if (IsPinRefusal(destroyed))
            return destroyed;
    }
    // The certificates are listed from the beginning with the same counter.
    counter = 0;
    for (int guard = 0; guard < 4 * static_cast<int>(PKCS15_MAX_RECORDS); ++guard)
    {
        uint64_t type = 0, flags = 0;
        CardPath path;
        ProfileBytes id, label;
        rv = LoadCertificates(&type, &path, &id, &label, &flags, &counter);
        if (rv != CKR_OK)
            break;
        TraceWrite("PKCS15 - Delete certificate '%.*s'", static_cast<int>(label.length),
                   reinterpret_cast<const char*>(label.data));
        const CK_RV destroyed = DestroyCertificate(&path, pin);
        if (destroyed == CKR_OK)
            --counter;
        else
            TraceWrite("PKCS15 - Failed to delete certificate");
        // A PIN the card refuses ends the deletion: each further try would
        // count against the PIN until it locks.
        if (IsPinRefusal(destroyed))
            return destroyed;
    }
    const CK_RV keys = DeleteAllKeys(pin);
    // A refused PIN from the key deletion takes precedence. Otherwise the result is that of the
    // last certificate listing, and since the end of the list is itself signalled by a code other
    // than CKR_OK, this value does not tell whether everything was deleted. ResetToken looks at it
    // for a refused PIN only.
    return IsPinRefusal(keys) ? keys : rv;
}

// Puts the directory files back to their reset content without changing their size. Each file is
// read to learn its length, then written over that whole length.
CK_RV CProfilePKCS15::ClearDirectoryFiles(PinRecord* pin)
{
    CK_RV rv = CKR_OK;
    const uint8_t erase = GetEraseByte();
    for (uint64_t e = 0; e < m_odfCount; ++e)
    {
        const Pkcs15OdfRecord& odf = m_odf[e];
        // The file of the authentication objects is kept, as it describes the PINs. Entries that
        // do not name a file by path are left out as well.
        if (odf.choice != 0 || odf.kind == PKCS15_KIND_AUTH_OBJECTS)
            continue;
        CardPath path = odf.path;
        // Selection, reading and writing concern the file from its first byte, so an offset in the
        // entry is dropped.
        path.reference = 0;
        if (card->SelectFile(&path, nullptr, nullptr) != CKR_OK)
        {
            TraceWrite("PKCS15 - Failed to select file");
            continue;
        }
        // The file's size: what a whole read of it gives.
        std::vector<uint8_t> buffer(PKCS15_DIRECTORY_MAX);
        CardSpan span{buffer.size(), buffer.data()};
        PinRecord noPin;
        // A file that is empty or cannot be read without a PIN is passed over and leaves the
        // result as it was.
        if (card->ReadFile(&path, &span, &noPin, 0) != CKR_OK || span.length == 0)
            continue;
        // Only the bytes actually read are filled, and only these are written back.
        std::fill(buffer.begin(), buffer.begin() + static_cast<long>(span.length), erase);
        // The reset value is looked up by the path in hexadecimal: the bytes 0x44 0x01 become
        // "4401". Each byte takes two characters, and the third that snprintf writes is the
        // terminator, overwritten by the next byte.
        char name[2 * CARD_PATH_INLINE + 1] = {};
        for (uint64_t i = 0; i < path.length && i < CARD_PATH_INLINE; ++i)
            std::snprintf(name + 2 * i, 3, "%02X", path.path[i]);
        // The file's start is its reset value, the rest the erase byte.
        CBuffer reset;
        // The copy is limited to the shorter of the two lengths. In a file of 100 bytes with a
        // reset value of 4, the first 4 come from the reset value and 96 stay erase bytes.
        if (reset.Resize(span.length) == CKR_OK && GetResetValue(name, &reset, erase, true) &&
            reset.length != 0)
            std::memcpy(buffer.data(), reset.data, std::min<uint64_t>(reset.length, span.length));
        CardSpan data{span.length, buffer.data()};
        path = odf.path;
        path.reference = 0;
        rv = WriteObjectData(&path, &data, pin);
        if (rv != CKR_OK)
            TraceWrite("PKCS15 - Failed to write zeros to file (ODF entry %d)", static_cast<int>(e));
    }
    return rv;
}

// Returns the token to an empty state: check the PIN, delete objects where there is no
// EF(UnusedSpace), reset the free space, clear the directory files, then load everything anew. The
// directories are cleared after the deletion because the objects are found through their entries.
CK_RV CProfilePKCS15::ResetToken(PinRecord* soPin)
{
    // Takes the flag back on every way out, early returns included. If it stayed set, deleting an
    // object that is not there would go on failing after the reset.
    struct Resetting
    {
        bool* flag;
        ~Resetting() { *flag = false; }
    } scope{&resetting};
    resetting = true;
    ClearCache();
    // The PIN is verified before any step that changes the card, so a wrong one leaves the token
    // as it was.
    CK_RV rv = FormatPin(PROFILE_PIN_VERIFY, soPin);
    if (rv != CKR_OK)
    {
        TraceWrite("PKCS15 - Format pin failed");
        return rv;
    }
    // A card whose driver cannot tell that EF(UnusedSpace) is missing: the
    // file that cannot be selected is not in use, and the objects are
    // deleted one by one instead.
    if (HasUnusedSpace() && SelectUnusedSpace(true) != CKR_OK)
        unusedSpacePath.Free();
    if (!HasUnusedSpace())
    {
        // Its result is not checked, except for a refused PIN, which would
        // be tried again by every later step.
        rv = DeleteAllObjects(soPin);
        if (IsPinRefusal(rv))
            return rv;
    }
    rv = ResetUnusedSpace(soPin);
    if (rv != CKR_OK)
    {
        TraceWrite("PKCS15 - Update EF(UnusedSpace) failed");
        return rv;
    }
    rv = ClearDirectoryFiles(soPin);
    if (rv != CKR_OK)
    {
        TraceWrite("PKCS15 - Update EF(ODF) failed");
        return rv;
    }
    // The tables still describe the objects from before the reset, so they are dropped and built
    // again from the card. The result of the reset is then that of Initialize.
    ClearState();
    return Initialize();
}

// ---- Changing objects -----------------------------------------------------------------------

CK_RV CProfilePKCS15::ReplaceRecord(uint32_t kind, uint64_t index, const uint8_t* element, uint64_t length,
                                    PinRecord* pin)
{
    // Exchanges the element of an existing record while its directory file and type stay the same,
    // then writes that file. The saved slot still points at the old bytes in the arena, so
    // assigning it back undoes the change. The record must belong to a directory file, that is,
    // have an entry of 0 or more.
    const Pkcs15Record saved = m_records[kind][index];
    CK_RV rv = StoreRecord(kind, index, saved.entry, saved.type, element, length);
    if (rv != CKR_OK)
        return rv;
    rv = WriteDirectoryFile(static_cast<uint64_t>(saved.entry), pin);
    if (rv != CKR_OK)
    {
        TraceWrite("PKCS15 - Failed to update xDF (ODF entry %d)", static_cast<int>(saved.entry));
        m_records[kind][index] = saved;
        if (!IsPinRefusal(rv))
            WriteDirectoryFile(static_cast<uint64_t>(saved.entry), pin);
    }
    return rv;
}

// Changes the label in the object's directory entry; the stored value is not touched. Keys are
// handed to SetKeyField, certificates and data objects are handled here.
CK_RV CProfilePKCS15::SetLabel(CK_OBJECT_CLASS objectClass, CardPath* path, const ProfileBytes* value,
                               PinRecord* pin)
{
    const uint8_t pinType = pin != nullptr ? pin->pinType : CARD_PIN_USER1;
    // A null value stands for an empty label, which makes it the way to clear one.
    const DerValue label{value != nullptr ? value->data : nullptr, value != nullptr ? value->length : 0};
    if (objectClass == CKO_PRIVATE_KEY || objectClass == CKO_PUBLIC_KEY)
        return SetKeyField(objectClass, path, value, true, pin);
    std::vector<uint8_t> element(PKCS15_DIRECTORY_MAX);
    if (objectClass == CKO_CERTIFICATE)
    {
        LoadDirectoryFiles(Pkcs15KindBit(PKCS15_KIND_CERTIFICATES), pin);
        for (uint64_t i = 0; i < PKCS15_MAX_RECORDS; ++i)
        {
            if (m_records[PKCS15_KIND_CERTIFICATES][i].entry < 0)
                break;
            Pkcs15CertificateObject certificate;
            // The object must match by type, path and offset and also be protected by the PIN in
            // use; an object under another PIN is passed over as if it were not there.
            if (m_records[PKCS15_KIND_CERTIFICATES][i].type != kPkcs15CertificateX509 ||
                !DecodeCertificate(PKCS15_KIND_CERTIFICATES, i, &certificate) ||
                !MatchesPath(certificate.value, *path) ||
                !IsProtectedByPin(certificate.common.authId, &certificate.common.accessControlRules, pinType))
                continue;
            const Pkcs15Path& p = certificate.value.reference.path;
            // The size is passed back to the caller even when the label turns out to be the same.
            path->size = p.length.present ? p.length.value : 0;
            // An unchanged label ends here and spares the card a write.
            if (SameValueBytes(certificate.common.label, label))
                return CKR_OK;
            // Refers to the caller's bytes, which the encoding below copies into the element. From
            // then on the entry is the coder's encoding instead of the bytes read from the card.
            certificate.common.label = label;
            uint64_t length = element.size();
            if (CDerPkcs15::EncodeCertificateObject(certificate, element.data(), &length) != kDerOk)
                return CKR_DEVICE_ERROR;
            return ReplaceRecord(PKCS15_KIND_CERTIFICATES, i, element.data(), length, pin);
        }
    }
    else if (objectClass == CKO_DATA)
    {
        LoadDirectoryFiles(Pkcs15KindBit(PKCS15_KIND_DATA_OBJECTS), pin);
        for (uint64_t i = 0; i < PKCS15_MAX_RECORDS; ++i)
        {
            if (m_records[PKCS15_KIND_DATA_OBJECTS][i].entry < 0)
                break;
            Pkcs15DataObject object;
            if (m_records[PKCS15_KIND_DATA_OBJECTS][i].type != kPkcs15DataOpaque || !DecodeData(i, &object) ||
                !MatchesPath(object.value, *path) ||
                !IsProtectedByPin(object.common.authId, &object.common.accessControlRules, pinType))
                continue;
            // From here on the steps are those for certificates: report the size, stop if the
            // label is the same, otherwise encode anew and replace the record.
            const Pkcs15Path& p = object.value.reference.path;
            path->size = p.length.present ? p.length.value : 0;
            if (SameValueBytes(object.common.label, label))
                return CKR_OK;
            object.common.label = label;
            uint64_t length = element.size();
            if (CDerPkcs15::EncodeDataObject(object, element.data(), &length) != kDerOk)
                return CKR_DEVICE_ERROR;
            return ReplaceRecord(PKCS15_KIND_DATA_OBJECTS, i, element.data(), length, pin);
        }
    }
    TraceWrite("PKCS15 - Object not found");
    return CKR_ATTRIBUTE_READ_ONLY;
}

// Replaces the value of a data object, or the token's serial number or label when the path is one
// of two reserved ones. A value of the stored size is written in place; another size moves the
// object to a new area.
CK_RV CProfilePKCS15::SetValue(CK_OBJECT_CLASS objectClass, CardPath* path, const ProfileBytes* value,
                               PinRecord* pin)
{
    if (value == nullptr || value->length == 0 || value->data == nullptr)
    {
        TraceWrite("PKCS15 - A value must be specified, null to acceptable");
        return CKR_DEVICE_ERROR;
    }
    static const uint8_t kSerial[] = {0xFF, 0xFF, 0x00};
    static const uint8_t kLabel[] = {0xFF, 0xFF, 0x03};
    // The two reserved paths are tested before the object class, so they work with any class.
    if (path->length == 3 && std::memcmp(path->path, kSerial, 3) == 0)
        return SetSerialNumber(value->data, value->length, pin);
    if (path->length == 3 && std::memcmp(path->path, kLabel, 3) == 0)
        return SetTokenLabel(value->data, value->length, pin);
    if (objectClass != CKO_DATA)
    {
        TraceWrite("PKCS15 - Only data objects may update value");
        return CKR_ATTRIBUTE_READ_ONLY;
    }
    LoadDirectoryFiles(Pkcs15KindBit(PKCS15_KIND_DATA_OBJECTS), pin);
    // Used for writing in place, so that the caller's path is not the one handed to the write.
    CardPath target = *path;
    for (uint64_t i = 0; i < PKCS15_MAX_RECORDS; ++i)
    {
        if (m_records[PKCS15_KIND_DATA_OBJECTS][i].entry < 0)
            break;
        Pkcs15DataObject object;
        if (m_records[PKCS15_KIND_DATA_OBJECTS][i].type != kPkcs15DataOpaque || !DecodeData(i, &object) ||
            !MatchesPath(object.value, *path))
            continue;
        const Pkcs15Path& p = object.value.reference.path;
        const uint64_t stored = p.length.present ? p.length.value : 0;
        // With 500 bytes stored, a new value of 500 is written over the old one, while one of 620
        // gets a new area. An entry without a length gives 0 and is also written in place.
        if (stored != 0 && stored != value->length)
        {
            // A value of another size needs other storage: allocated first,
            // the value written there, then the entry moved; the old
            // storage goes last.
            std::vector<uint8_t> authId(object.common.authId.data,
                                        object.common.authId.data + object.common.authId.length);
            const DerValue auth{authId.data(), authId.size()};
            const uint64_t flags = SpaceFlags(object.common);
            CardPath old = *path;
            // The caller's path need not carry the size, so the old area gets it from the entry
            // for its release.
            old.size = stored;
            CardPath area;
            area.size = value->length;
            CK_RV rv = AllocateArea(PKCS15_OBJECT_DATA, flags, auth, pin, &area);
            if (rv != CKR_OK)
            {
                TraceWrite("PKCS15 - Failed to get new area for data object value");
                return rv;
            }
            CardSpan data{value->length, const_cast<uint8_t*>(value->data)};
            // The new place must survive the write, since the entry, the undoing and the caller's
            // path all take it from area.
            CardPath write = area;
            rv = WriteObjectData(&write, &data, pin);
            if (rv == CKR_OK)
            {
                // The entry refers to the path bytes in area, so area has to stay unchanged until
                // the object is encoded.
                object.value.reference.path.efidOrPath = DerValue{area.path, area.length};
                object.value.reference.path.index = DerSmallInteger{area.reference, 1};
                object.value.reference.path.length = DerSmallInteger{area.size, 1};
                std::vector<uint8_t> element(PKCS15_DIRECTORY_MAX);
                uint64_t length = element.size();
                // ReplaceRecord restores the record and the directory file itself when it fails,
                // which leaves only the new area to be undone here.
                rv = CDerPkcs15::EncodeDataObject(object, element.data(), &length) == kDerOk
                         ? ReplaceRecord(PKCS15_KIND_DATA_OBJECTS, i, element.data(), length, pin)
                         : CKR_DEVICE_ERROR;
                if (rv != CKR_OK)
                    TraceWrite("PKCS15 - Failed to update DODF (ODF entry %d)",
                               static_cast<int>(m_records[PKCS15_KIND_DATA_OBJECTS][i].entry));
            }
            else
                TraceWrite("PKCS15 - Failed to write new data object value");
            if (rv != CKR_OK)
            {
                // The new area goes and the object keeps its old one, which has not been touched
                // up to now.
                UndoArea(flags, auth, &area, pin, true);
                ForgetPendingArea();
                return rv;
            }
            // The entry now names the new area, so it is no longer pending and must not be taken
            // for one to undo later.
            ForgetPendingArea();
            // The result is not checked: the object is already complete in its new place, and the
            // caller's path is moved there as well.
            ReleaseArea(flags, auth, &old, pin);
            *path = area;
            return CKR_OK;
        }
        // The object was found and its value fits the present place, so the search ends and the
        // write below takes over.
        break;
    }
    // Writes straight to the given path. Place and length stay the same for a value of equal size,
    // so the directory entry needs no change. A path that no entry names also arrives here and is
    // written as given.
    CardSpan data{value->length, const_cast<uint8_t*>(value->data)};
    const CK_RV rv = WriteObjectData(&target, &data, pin);
    if (rv != CKR_OK)
        TraceWrite("PKCS15 - Failed to write new data object value");
    return rv;
}
