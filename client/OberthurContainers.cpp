/*
 * Keeps the container objects on the token matched to its keys by loading them into a table,
 * changing that table in memory and writing it back. The state of an entry links the steps:
 * loading, placing or removing a key and re-encoding set it, and the write pass turns it into at
 * most one create, update or destroy call. Key slots do not own their ids; they point into the
 * entry's DER value, its owned id or the caller's buffer. Those bytes must therefore outlive the
 * next encoding, which gives the slots a new value to point into.
 */
#include "client/OberthurContainers.h"

#include "client/CHelperSession.h"
#include "client/CWrapperPkcs11.h"
#include "der/x509/CertificateQueries.h"
#include "foundation/trace/Trace.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Serves both as search criterion and as attribute of new objects, so a created container is found
// by the next load. It is passed without its terminator, as 3 bytes.
constexpr char kApplication[] = "CSP";
// Room added to a container's old value for its new encoding.
constexpr uint64_t kEncodingRoom = 256;
// Counts the whole id, including the two characters of its suffix.
constexpr size_t kLongestTextId = 63;
// 31 bytes become a name of 62 hex digits.
constexpr size_t kLongestBinaryId = 31;

// A non-null name is what marks a table entry as in use. An object with an empty label still
// counts, since loading it allocates a one-byte string.
bool Named(const OberthurContainer& entry)
{
    return entry.name != nullptr;
}

bool Holds(const OberthurKeySlot& key)
{
    return key.id && key.idLength > 0;
}

// The lengths are compared first, so memcmp never reads past the shorter id.
bool HoldsId(const OberthurKeySlot& key, const uint8_t* id, CK_ULONG length)
{
    return Holds(key) && key.idLength == length && std::memcmp(key.id, id, length) == 0;
}

// The reset also drops the slot pointers into the freed buffers and makes a second call harmless,
// as free ignores null. The object on the token is not touched.
void FreeEntry(OberthurContainer& entry)
{
    std::free(entry.name);
    std::free(entry.der);
    std::free(entry.ownedId);
    entry = OberthurContainer{};
}

// Uses malloc because FreeEntry releases names with free. Returns null when memory runs out.
char* CopyText(const char* text)
{
    const size_t length = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy)
        std::memcpy(copy, text, length + 1);
    return copy;
}

// The container name and key specification a key id gives; false when the
// id names no container.
bool NameFromId(const uint8_t* id, CK_ULONG length, uint8_t keyUsage, std::string* name, int32_t* keySpec)
{
    // The lower limit of 3 leaves at least one character for the name and keeps the length - 2
    // index below in range.
    bool printable = length >= 3 && length <= kLongestTextId;
    for (CK_ULONG i = 0; printable && i < length; ++i)
        printable = id[i] >= 0x20 && id[i] <= 0x7F;
    if (printable && id[length - 2] == '>' && (id[length - 1] == '1' || id[length - 1] == '2'))
    {
        // "Key>2" has 5 bytes: the first 3 give the name "Key", and '2' - '0' gives specification
        // 2.
        name->assign(reinterpret_cast<const char*>(id), length - 2);
        *keySpec = id[length - 1] - '0';
        return true;
    }
    // Printable ids without the suffix get here too and are turned into hex like binary ones, so a
    // 40-character text without a suffix is refused.
    if (length > kLongestBinaryId)
        return false;
    static const char kDigits[] = "0123456789ABCDEF";
    name->clear();
    for (CK_ULONG i = 0; i < length; ++i)
    {
        // High digit first: the bytes 01 AB become "01AB".
        name->push_back(kDigits[id[i] >> 4]);
        name->push_back(kDigits[id[i] & 0x0F]);
    }
    *keySpec = (keyUsage & kKeyUsageNonRepudiation) ? kOberthurSignatureKey : kOberthurExchangeKey;
    return true;
}

// Loads one container object into the entry; false when it cannot be read
// or decoded (the entry is then left free).
bool LoadEntry(CHelperSession& session, CK_OBJECT_HANDLE object, OberthurContainer& entry)
{
    std::vector<uint8_t> label;
    std::vector<uint8_t> value;
    std::vector<uint8_t> location;
    // An empty label is accepted, an empty value is not, and the location must be exactly two
    // bytes. Returning here leaves the entry as it was, so the caller has to pass a free one.
    if (session.ReadAttribute(object, CKA_LABEL, &label) != CKR_OK ||
        session.ReadAttribute(object, CKA_VALUE, &value) != CKR_OK || value.empty() ||
        session.ReadAttribute(object, CKA_VENDOR_CARD_LINK, &location) != CKR_OK || location.size() != 2)
        return false;
    // Overwrites the entry without releasing anything, which is why the table is emptied before
    // loading.
    entry = OberthurContainer{};
    // The label attribute carries no terminator, so one byte is added for it.
    entry.name = static_cast<char*>(std::malloc(label.size() + 1));
    entry.der = static_cast<uint8_t*>(std::malloc(value.size()));
    if (!entry.name || !entry.der)
    {
        FreeEntry(entry);
        return false;
    }
    if (!label.empty())
        std::memcpy(entry.name, label.data(), label.size());
    entry.name[label.size()] = 0;
    std::memcpy(entry.der, value.data(), value.size());
    entry.derLength = value.size();
    // Decodes the entry's own copy, not the local vector, because the key ids it yields point into
    // the decoded bytes and must live as long as the entry.
    if (DerOberthurDecodeContainerInfo(entry.der, entry.derLength, &entry) != kDerOk)
    {
        FreeEntry(entry);
        return false;
    }
    entry.location[0] = location[0];
    entry.location[1] = location[1];
    entry.state = kOberthurLoaded;
    entry.object = object;
    return true;
}

// Encodes a named entry anew and keeps the new value; 0, CKR_HOST_MEMORY or
// CKR_FUNCTION_FAILED.
CK_RV Reencode(OberthurContainer& entry)
{
    // A 200-byte value gets a 456-byte buffer; a new container has no old value and gets 256.
    const uint64_t capacity = entry.derLength + kEncodingRoom;
    uint8_t* buffer = static_cast<uint8_t*>(std::malloc(capacity));
    if (!buffer)
        return CKR_HOST_MEMORY;
    uint64_t length = capacity;
    // The old value must still exist here, since the key ids being encoded may point into it. The
    // length goes in as the capacity and comes back as the size used.
    if (DerOberthurEncodeContainerInfo(entry, buffer, &length) != kDerOk || length > capacity)
    {
        std::free(buffer);
        return CKR_FUNCTION_FAILED;
    }
    // Without an object handle the container is not on the token yet. Otherwise only a changed
    // encoding marks it; an entry already marked for update stays so even when the bytes are
    // equal.
    if (entry.object == 0)
        entry.state = kOberthurCreate;
    else if (length != entry.derLength || std::memcmp(buffer, entry.der, length) != 0)
        entry.state = kOberthurUpdate;
    // Released only after the comparison and the encoding, which both read it.
    std::free(entry.der);
    entry.der = buffer;
    entry.derLength = length;
    // The key ids now point into the new value.
    return DerOberthurDecodeContainerInfo(entry.der, entry.derLength, &entry) == kDerOk ? CKR_OK
                                                                                        : CKR_FUNCTION_FAILED;
}

// The private and then the public key object of each key of the container
// take the container's name as their label.
CK_RV LabelKeys(CHelperSession& session, const OberthurContainer& entry)
{
    CWrapperPkcs11& p11 = WrapperPkcs11();
    for (const OberthurKeySlot& key : entry.keys)
    {
        if (!Holds(key))
            continue;
        for (CK_OBJECT_CLASS keyClass : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY})
        {
            CK_BBOOL yes = CK_TRUE;
            CK_ATTRIBUTE match[] = {
                {CKA_ID, const_cast<uint8_t*>(key.id), key.idLength},
                {CKA_TOKEN, &yes, sizeof yes},
                {CKA_CLASS, &keyClass, sizeof keyClass},
            };
            CK_OBJECT_HANDLE object = 0;
            // A key object that is not found is passed over, so a key with only one of its two
            // objects on the token is no failure.
            if (session.FindObjects(match, 3, &object, 1) != 1)
                continue;
            CK_ATTRIBUTE label = {CKA_LABEL, entry.name, std::strlen(entry.name)};
            const CK_RV rv = p11.C_SetAttributeValue(session.Handle(), object, &label, 1);
            // The first failure ends the work; objects labelled before it keep the new label.
            if (rv != CKR_OK)
            {
                TraceWrite("Oberthur - Failed to set key label");
                return rv;
            }
        }
    }
    return CKR_OK;
}

// Acts on the entry's state; a loaded entry that did not change causes no token call. The state
// moves on only after the call succeeded, so a failed entry keeps its pending one.
CK_RV WriteEntry(CHelperSession& session, OberthurContainer& entry, size_t index)
{
    CWrapperPkcs11& p11 = WrapperPkcs11();
    CK_RV rv = CKR_OK;
    if (entry.state == kOberthurCreate)
    {
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        CK_BBOOL no = CK_FALSE;
        CK_ATTRIBUTE object[] = {
            {CKA_VALUE, entry.der, entry.derLength},
            {CKA_LABEL, entry.name, std::strlen(entry.name)},
            {CKA_VENDOR_CARD_LINK, entry.location, sizeof entry.location},
            {CKA_CLASS, &dataClass, sizeof dataClass},
            {CKA_TOKEN, &yes, sizeof yes},
            {CKA_PRIVATE, &no, sizeof no},
            {CKA_APPLICATION, const_cast<char*>(kApplication), sizeof kApplication - 1},
        };
        CK_OBJECT_HANDLE handle = 0;
        rv = p11.C_CreateObject(session.Handle(), object, 7, &handle);
        if (rv != CKR_OK)
        {
            TraceWrite("Oberthur - Failed to create key container object %d", index);
            return rv;
        }
        // With the handle kept, a later write of the same table compares and updates this object
        // instead of creating a second one.
        entry.object = handle;
        entry.state = kOberthurLoaded;
        return LabelKeys(session, entry);
    }
    if (entry.state == kOberthurUpdate)
    {
        // Only the value and the label are rewritten; the location and the other attributes stay
        // as they were at creation.
        CK_ATTRIBUTE values[] = {
            {CKA_VALUE, entry.der, entry.derLength},
            {CKA_LABEL, entry.name, std::strlen(entry.name)},
        };
        rv = p11.C_SetAttributeValue(session.Handle(), entry.object, values, 2);
        if (rv != CKR_OK)
        {
            TraceWrite("Oberthur - Failed to update key container object %d", index);
            return rv;
        }
        entry.state = kOberthurLoaded;
        return LabelKeys(session, entry);
    }
    if (entry.state == kOberthurDelete)
    {
        rv = p11.C_DestroyObject(session.Handle(), entry.object);
        if (rv != CKR_OK)
        {
            TraceWrite("Oberthur - Failed to delete key container object %d", index);
            return rv;
        }
        entry.object = 0;
        entry.state = kOberthurFree;
    }
    return CKR_OK;
}

} // namespace

// Zeroed entries have null names and buffers, so the destructor has nothing to release if nothing
// was loaded.
OberthurContainerTable::OberthurContainerTable() : entries{} {}

OberthurContainerTable::~OberthurContainerTable()
{
    OberthurFreeContainers(this);
}

void OberthurFreeContainers(OberthurContainerTable* table)
{
    for (OberthurContainer& entry : table->entries)
        FreeEntry(entry);
}

size_t OberthurFindKeyContainer(CK_SESSION_HANDLE session, OberthurContainerTable* table)
{
    // Makes the table reusable: LoadEntry would otherwise overwrite pointers that still own
    // memory.
    OberthurFreeContainers(table);
    CWrapperPkcs11& p11 = WrapperPkcs11();
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE match[] = {
        {CKA_CLASS, &dataClass, sizeof dataClass},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &no, sizeof no},
        {CKA_APPLICATION, const_cast<char*>(kApplication), sizeof kApplication - 1},
    };
    if (p11.C_FindObjectsInit(session, match, 4) != CKR_OK)
        return 0;
    // The search stays open while the objects are read, in a session of the
    // caller's that the helper only borrows.
    CHelperSession reader(session, CHelperSession::Borrow{});
    size_t loaded = 0;
    // Entries are filled without gaps, because an object that fails to load leaves its place to
    // the next one. Objects beyond the sixteenth loaded are ignored.
    while (loaded < kOberthurContainerCount)
    {
        CK_OBJECT_HANDLE object = 0;
        CK_ULONG count = 0;
        // An error ends the loop just like the end of the results, and what was loaded so far is
        // still returned.
        if (p11.C_FindObjects(session, &object, 1, &count) != CKR_OK || count != 1)
            break;
        if (LoadEntry(reader, object, table->entries[loaded]))
            ++loaded;
    }
    // PKCS#11 allows one active search per session, so this must run before the caller's session
    // can search again.
    p11.C_FindObjectsFinal(session);
    return loaded;
}

CK_RV OberthurFreeKeyIndex(OberthurContainerTable* table, size_t entry)
{
    // The counter is wider than a byte so that it can pass 0xFF and end the loop. If other entries
    // use 0 and 2, the result is 1.
    for (uint32_t index = 0; index <= 0xFF; ++index)
    {
        bool used = false;
        for (size_t i = 0; i < kOberthurContainerCount && !used; ++i)
        {
            const OberthurContainer& other = table->entries[i];
            if (i == entry || !Named(other))
                continue;
            // Both places count because they can differ in a loaded object. The 15 other entries
            // block at most 30 values this way.
            used = (other.keyIndexSet && other.keyIndex == index) ||
                   (other.location[0] == kOberthurLocationTag && other.location[1] == index);
        }
        if (used)
            continue;
        OberthurContainer& chosen = table->entries[entry];
        chosen.keyIndex = index;
        chosen.keyIndexSet = true;
        chosen.location[0] = kOberthurLocationTag;
        chosen.location[1] = static_cast<uint8_t>(index);
        return CKR_OK;
    }
    return CKR_FUNCTION_FAILED;
}

CK_RV OberthurCheckLabel(OberthurContainerTable* table, const uint8_t* id, CK_ULONG length, int32_t keySpec,
                         const char* name)
{
    if (!id || length == 0)
        return CKR_FUNCTION_FAILED;
    OberthurContainer* entries = table->entries;
    const bool validSpec = keySpec == kOberthurExchangeKey || keySpec == kOberthurSignatureKey;
    const bool named = name && *name;
    // Stays -1 until a container is found; each later search runs only while it is.
    int chosen = -1;
    // The container that holds the key already, then one of the name with a
    // free key slot.
    for (size_t i = 0; i < kOberthurContainerCount && chosen < 0; ++i)
        for (const OberthurKeySlot& key : entries[i].keys)
            if (Named(entries[i]) && HoldsId(key, id, length))
                chosen = static_cast<int>(i);
    for (size_t i = 0; i < kOberthurContainerCount && chosen < 0 && validSpec && named; ++i)
    {
        if (!Named(entries[i]) || std::strcmp(entries[i].name, name) != 0)
            continue;
        for (OberthurKeySlot& key : entries[i].keys)
            if (!Holds(key))
            {
                // The slot borrows the caller's id, which must stay valid until Reencode has made
                // the new value. No state is set, as the re-encoding notices the added key.
                key = OberthurKeySlot{id, length, keySpec, true};
                chosen = static_cast<int>(i);
                break;
            }
    }
    if (chosen < 0)
    {
        // A key that is already held needs neither a name nor a valid specification, but a new
        // container needs both.
        if (!validSpec || !named)
            return CKR_FUNCTION_FAILED;
        size_t free = 0;
        while (free < kOberthurContainerCount && Named(entries[free]))
            ++free;
        if (free == kOberthurContainerCount)
            return CKR_FUNCTION_FAILED;
        OberthurContainer& entry = entries[free];
        entry = OberthurContainer{};
        entry.name = CopyText(name);
        // A new container has no DER value for its slot to point into, so it gets its own copy of
        // the id.
        entry.ownedId = static_cast<uint8_t*>(std::malloc(length));
        if (!entry.name || !entry.ownedId)
        {
            FreeEntry(entry);
            return CKR_FUNCTION_FAILED;
        }
        std::memcpy(entry.ownedId, id, length);
        entry.keys[0] = OberthurKeySlot{entry.ownedId, length, keySpec, true};
        entry.state = kOberthurCreate;
        chosen = static_cast<int>(free);
        // The index is needed before the write, as the location bytes are sent when the object is
        // created.
        if (OberthurFreeKeyIndex(table, free) != CKR_OK)
        {
            FreeEntry(entry);
            return CKR_FUNCTION_FAILED;
        }
    }
    OberthurContainer& target = entries[chosen];
    if (named)
    {
        // Also catches a container of this name whose slots were all taken: the new entry made
        // above then collides with it. After such a failure the table holds a half-made change and
        // must not be written.
        for (size_t i = 0; i < kOberthurContainerCount; ++i)
            if (static_cast<int>(i) != chosen && Named(entries[i]) && std::strcmp(entries[i].name, name) == 0)
            {
                TraceWrite("Oberthur - Label '%s' already used by %d", name, i);
                return CKR_FUNCTION_FAILED;
            }
        if (std::strcmp(target.name, name) != 0)
        {
            // Copied before the old name is freed, so a lack of memory leaves the entry named.
            char* renamed = CopyText(name);
            if (!renamed)
                return CKR_HOST_MEMORY;
            std::free(target.name);
            target.name = renamed;
            // Marked here because Reencode compares only the DER values, while the label is a
            // separate attribute. An entry still to be created has no object to update.
            if (target.state != kOberthurCreate)
                target.state = kOberthurUpdate;
        }
    }
    // Entries without flags are left without them, so this step does not change their encoding.
    for (size_t i = 0; i < kOberthurContainerCount; ++i)
        if (static_cast<int>(i) != chosen && Named(entries[i]) && entries[i].flagsSet)
            entries[i].flags &= ~kOberthurFlagDefault;
    target.flags = kOberthurFlagValid | kOberthurFlagDefault;
    target.flagsSet = true;
    return CKR_OK;
}

CK_RV OberthurRemoveKey(OberthurContainerTable* table, const uint8_t* id, CK_ULONG length)
{
    if (!id || length == 0)
        return CKR_FUNCTION_FAILED;
    for (OberthurContainer& entry : table->entries)
    {
        if (!Named(entry))
            continue;
        for (OberthurKeySlot& key : entry.keys)
        {
            if (!HoldsId(key, id, length))
                continue;
            // The other keys keep their slots; the gap can be filled by a later key.
            key = OberthurKeySlot{};
            bool kept = false;
            for (const OberthurKeySlot& other : entry.keys)
                kept = kept || Holds(other);
            // With two keys held, removing one leads to an update and removing the second to a
            // deletion, which also exempts the entry from encoding.
            entry.state = kept ? kOberthurUpdate : kOberthurDelete;
            return CKR_OK;
        }
    }
    return CKR_FUNCTION_FAILED;
}

CK_RV OberthurUpdateKeyContainers(CK_SESSION_HANDLE session, OberthurContainerTable* table)
{
    // All values are encoded before the first write, so an encoding failure leaves the token
    // unchanged.
    for (OberthurContainer& entry : table->entries)
    {
        if (!Named(entry) || entry.state == kOberthurDelete)
            continue;
        const CK_RV rv = Reencode(entry);
        if (rv != CKR_OK)
        {
            TraceWrite("Oberthur - Failed to update key container infos");
            return rv;
        }
    }
    CHelperSession writer(session, CHelperSession::Borrow{});
    for (size_t i = 0; i < kOberthurContainerCount; ++i)
    {
        OberthurContainer& entry = table->entries[i];
        if (!Named(entry))
            continue;
        const CK_RV rv = WriteEntry(writer, entry, i);
        // Entries written before the failure stay written; nothing is rolled back.
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

void OberthurSetKeyContainerInfo(CK_SESSION_HANDLE session, uint8_t keyUsage, const uint8_t* id,
                                 CK_ULONG idLength)
{
    std::string name;
    int32_t keySpec = 0;
    // Checked before the table is loaded, so an id that names no container costs no token call.
    if (!id || idLength == 0 || !NameFromId(id, idLength, keyUsage, &name, &keySpec))
        return;
    OberthurContainerTable table;
    // The count is ignored, since a token without containers is a normal start: the first one is
    // then created.
    OberthurFindKeyContainer(session, &table);
    if (OberthurCheckLabel(&table, id, idLength, keySpec, name.c_str()) != CKR_OK)
        TraceWrite("Oberthur - Failed to set key container info");
    else if (OberthurUpdateKeyContainers(session, &table) != CKR_OK)
        TraceWrite("Oberthur - Failed to write key container info");
}

void OberthurRemoveKeyContainerInfo(CK_SESSION_HANDLE session, const uint8_t* id, CK_ULONG idLength)
{
    OberthurContainerTable table;
    // Without containers there is nothing to remove, so this ends without a trace message.
    if (OberthurFindKeyContainer(session, &table) == 0)
        return;
    if (!id || idLength == 0 || OberthurRemoveKey(&table, id, idLength) != CKR_OK)
        TraceWrite("Oberthur - Failed to remove key container info");
    else if (OberthurUpdateKeyContainers(session, &table) != CKR_OK)
        TraceWrite("Oberthur - Failed to write key container info");
}
