#include "pkcs11/objects/CStoreObject.h"

#include "foundation/trace/Trace.h"
#include "foundation/util/CriticalHold.h"
#include "pkcs11/objects/MyObject.h"
#include "pkcs11/objects/ObjectCertificate.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace
{

// The 8-byte value of a vendor number attribute, 0 when absent or of
// another length.
CK_ULONG ReadNumber(const CAttributes& object, CK_ATTRIBUTE_TYPE type)
{
    CK_ULONG number = 0;
    object.Lock();
    const void* value = object.GetValue(type);
    if (value && object.GetLength(type) == sizeof number)
        std::memcpy(&number, value, sizeof number);
    object.Unlock();
    return number;
}

// The one-byte value of a boolean attribute; false when absent.
bool ReadFlag(const CAttributes& object, CK_ATTRIBUTE_TYPE type, bool* present = nullptr)
{
    bool flag = false;
    const bool has = object.GetFlag(type, &flag);
    if (present)
        *present = has;
    return has && flag;
}

bool HasClass(const CAttributes& object, CK_OBJECT_CLASS objectClass)
{
    return object.Equals(CKA_CLASS, &objectClass, sizeof objectClass);
}

bool SameBytes(const DerValue& a, const DerValue& b)
{
    return a.length == b.length && (a.length == 0 || std::memcmp(a.data, b.data, a.length) == 0);
}

// Compares two key texts over the shorter length; in sort mode 1 a time
// text (ending in 'Z') is compared over its date part only.  Positive when a
// is later than b.
int CompareKeys(const char* a, const char* b, uint64_t sortMode)
{
    const size_t lengthA = std::strlen(a);
    const size_t lengthB = std::strlen(b);
    size_t k = std::min(lengthA, lengthB);
    const char* shorter = lengthA <= lengthB ? a : b;
    if (sortMode == 1 && k > 12 && shorter[k - 1] == 'Z')
        k -= 7;
    return std::strncmp(a, b, k);
}

} // namespace

CStoreObject::CStoreObject(uint64_t sortMode) : m_sortMode(sortMode) {}

CStoreObject::~CStoreObject()
{
    // The objects go through this store's OnRemove while it still is one.
    CStore::Clear(false);
}

CK_RV CStoreObject::Add(MyObject* object, CK_OBJECT_HANDLE* handle)
{
    if (handle)
        *handle = 0;
    if (!object)
        return CKR_ARGUMENTS_BAD;
    object->TraceTemplate();

    CriticalHold hold(StoreLock());
    CK_ULONG added = 0;
    const CK_RV rv = CStore::Add(object, &added);
    if (rv != CKR_OK)
    {
        // The store owns what it is given: a refused object is not leaked.
        delete object;
        return rv;
    }
    TraceWrite("StoreObject - Added 0x%.4X", added);
    if (handle)
        *handle = added;
    MarkDuplicate(*object, added);
    return CKR_OK;
}

CK_RV CStoreObject::Find(const CAttributes& pattern, CK_OBJECT_HANDLE* handles, CK_ULONG* count,
                         CK_ULONG mask, bool includeHidden, const ObjectVisibility* visibility)
{
    if (!count)
        return CKR_OK;
    const CK_ULONG limit = *count;
    CK_ULONG found = 0;
    // The entries are taken, each with a reference, under the store's lock;
    // the objects are then read under their own locks only, so that the
    // searches of several sessions read them side by side, and handed back
    // under the store's lock again.  An object removed meanwhile is kept
    // until then.
    struct Taken
    {
        CK_OBJECT_HANDLE handle;
        MyObject* object;
    };
    std::vector<Taken> taken;
    try
    {
        CriticalHold hold(StoreLock());
        taken.reserve(Count());
        CK_ULONG handle = 0;
        while (NextEntry(&handle))
        {
            void* item = nullptr;
            if (Acquire(handle, &item))
                taken.push_back({handle, static_cast<MyObject*>(item)});
        }
    }
    catch (const std::bad_alloc&)
    {
        for (const Taken& entry : taken)
            Release(entry.handle);
        return CKR_HOST_MEMORY;
    }
    for (const Taken& entry : taken)
    {
        if (found == limit)
            break;
        if (!Selected(*entry.object, pattern, mask, includeHidden, visibility))
            continue;
        if (handles)
            handles[found] = entry.handle;
        ++found;
    }
    CriticalHold hold(StoreLock());
    if (handles && found > 1)
        Sort(handles, found);
    for (const Taken& entry : taken)
        Release(entry.handle);
    *count = found;
    return CKR_OK;
}

bool CStoreObject::Selected(const MyObject& object, const CAttributes& pattern, CK_ULONG mask,
                            bool includeHidden, const ObjectVisibility* visibility)
{
    // One hold of the object's lock for all the reads below.
    CriticalHold<const CAttributes> hold(object);
    if (visibility)
    {
        if (object.OwnerSlot() != 0 && object.OwnerSlot() != visibility->slot)
            return false;
        if (!visibility->privateObjects && ReadFlag(object, CKA_PRIVATE))
            return false;
    }
    if (!object.Matches(pattern))
        return false;
    const CK_ULONG groups = mask & CKA_VENDOR_OBJECT_GROUP_MASK;
    const CK_ULONG flags = ReadNumber(object, CKA_VENDOR_CARD_FLAGS);
    if (groups != 0 && groups != CKA_VENDOR_OBJECT_GROUP_MASK && (groups & flags) == 0)
        return false;
    return includeHidden || (flags & CKA_VENDOR_OBJECT_HIDDEN) == 0;
}

bool CStoreObject::StillMatches(CK_OBJECT_HANDLE handle, const CAttributes& pattern, CK_ULONG mask,
                                bool includeHidden, const ObjectVisibility* visibility)
{
    CriticalHold hold(StoreLock());
    void* item = nullptr;
    if (!Acquire(handle, &item))
        return false;
    const bool selected = Selected(*static_cast<MyObject*>(item), pattern, mask, includeHidden, visibility);
    Release(handle);
    return selected;
}

CK_RV CStoreObject::FindFirst(const CAttributes& pattern, CK_OBJECT_HANDLE* handle, CK_ULONG mask,
                              bool includeHidden, const ObjectVisibility* visibility)
{
    CK_OBJECT_HANDLE first = 0;
    CK_ULONG count = 1;
    Find(pattern, &first, &count, mask, includeHidden, visibility);
    if (handle)
        *handle = count ? first : 0;
    return count ? CKR_OK : CKR_DEVICE_ERROR;
}

bool CStoreObject::Contains(const CAttributes& pattern)
{
    CK_OBJECT_HANDLE handle = 0;
    return FindFirst(pattern, &handle, CKA_VENDOR_OBJECT_GROUP_MASK, true) == CKR_OK;
}

CK_RV CStoreObject::DropPrivateObjects(CK_BBOOL value, CK_SLOT_ID slot)
{
    CriticalHold hold(StoreLock());
    // The handles are gathered first: removing while walking would shorten
    // the walk (NextEntry counts the live entries).
    std::vector<CK_OBJECT_HANDLE> drop;
    try
    {
        CK_ULONG handle = 0;
        while (MyObject* object = static_cast<MyObject*>(NextEntry(&handle)))
        {
            if (slot != 0 && object->OwnerSlot() != slot)
                continue;
            bool present = false;
            const bool flag = ReadFlag(*object, CKA_PRIVATE, &present);
            if (present && flag == (value != CK_FALSE))
            {
                drop.push_back(handle);
                m_keepDependents.push_back(object);
            }
        }
    }
    catch (...)
    {
        TraceWrite("StoreObject - Exception");
    }
    for (CK_OBJECT_HANDLE handle : drop)
        RemoveHandle(handle);
    return CKR_OK;
}

void CStoreObject::ForgetDecodedKeys(CK_SLOT_ID slot)
{
    CriticalHold hold(StoreLock());
    CK_ULONG handle = 0;
    while (MyObject* object = static_cast<MyObject*>(NextEntry(&handle)))
        if (slot == 0 || object->OwnerSlot() == slot)
            object->ForgetDecodedKey();
}

MyObject* CStoreObject::Get(CK_OBJECT_HANDLE handle)
{
    void* item = nullptr;
    return Acquire(handle, &item) ? static_cast<MyObject*>(item) : nullptr;
}

void CStoreObject::Sort(CK_OBJECT_HANDLE* handles, CK_ULONG count)
{
    if (m_sortMode == 0 || !handles || count < 2)
        return;
    struct Keyed
    {
        CK_ULONG position;
        CK_OBJECT_HANDLE handle;
        char key[kKeyTextSize];
    };
    try
    {
        // Handles without a key keep their places; the others are ordered
        // among the remaining places, latest first, equal keys in the order
        // they came.
        std::vector<Keyed> keyed;
        CriticalHold hold(StoreLock());
        for (CK_ULONG i = 0; i < count; ++i)
        {
            Keyed entry{i, handles[i], {}};
            if (GetKeyText(handles[i], entry.key, sizeof entry.key) && entry.key[0])
                keyed.push_back(entry);
        }
        std::vector<CK_ULONG> positions;
        for (const Keyed& entry : keyed)
            positions.push_back(entry.position);
        std::stable_sort(keyed.begin(), keyed.end(),
                         [this](const Keyed& a, const Keyed& b)
                         { return CompareKeys(a.key, b.key, m_sortMode) > 0; });
        for (size_t i = 0; i < keyed.size(); ++i)
            handles[positions[i]] = keyed[i].handle;
    }
    catch (...)
    {
        TraceWrite("StoreObject - Exception");
    }
}

void CStoreObject::OnRemove(void* item)
{
    MyObject* object = static_cast<MyObject*>(item);
    if (!object)
        return;
    const auto kept = std::find(m_keepDependents.begin(), m_keepDependents.end(), item);
    if (kept != m_keepDependents.end())
        m_keepDependents.erase(kept);
    else
        RemoveDependents(*object);
    delete object;
}

void CStoreObject::RemoveDependents(MyObject& object)
{
    static const uint8_t zero[8] = {};
    if (!HasClass(object, CKO_PRIVATE_KEY) || !object.Equals(CKA_VENDOR_CARD_REF, zero, sizeof zero))
        return;
    CAttributes pattern;
    const CK_OBJECT_CLASS publicKey = CKO_PUBLIC_KEY;
    if (pattern.Reset(3) != CKR_OK || pattern.SetValue(CKA_CLASS, &publicKey, sizeof publicKey) != CKR_OK ||
        pattern.CopyValue(CKA_VENDOR_CARD_LINK, object) != CKR_OK ||
        pattern.CopyValue(CKA_VENDOR_CARD_REF, object) != CKR_OK)
        return;
    CK_OBJECT_HANDLE handle = 0;
    if (FindFirst(pattern, &handle, CKA_VENDOR_OBJECT_GROUP_MASK, false) != CKR_OK)
        return;
    TraceWrite("StoreObject - Remove depending 0x%.4X", handle);
    RemoveHandle(handle);
}

void CStoreObject::MarkDuplicate(MyObject& object, CK_OBJECT_HANDLE handle)
{
    if (!HasClass(object, CKO_CERTIFICATE))
        return;
    ObjectCertificate certificate;
    if (!certificate.Load(object) || certificate.NotBefore().length < 2 || certificate.NotAfter().length < 2)
        return;
    char key[kKeyTextSize];
    certificate.NotBeforeText(key, sizeof key);
    SetKeyText(handle, key);

    CAttributes pattern;
    const CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    const CK_BBOOL notDuplicate = CK_FALSE;
    if (pattern.Reset(4) != CKR_OK ||
        pattern.SetValue(CKA_CLASS, &certificateClass, sizeof certificateClass) != CKR_OK ||
        pattern.CopyValue(CKA_ISSUER, object) != CKR_OK || pattern.CopyValue(CKA_SUBJECT, object) != CKR_OK ||
        pattern.SetValue(CKA_VENDOR_DUPLICATE, &notDuplicate, 1) != CKR_OK)
        return;

    CK_ULONG other = 0;
    while (MyObject* candidate = static_cast<MyObject*>(NextEntry(&other)))
    {
        // Session objects of different slots are different views: a
        // certificate is only ever a duplicate within its own slot.
        if (other == handle || candidate->OwnerSlot() != object.OwnerSlot() || !candidate->Matches(pattern))
            continue;
        ObjectCertificate otherCertificate;
        if (!otherCertificate.Load(*candidate) ||
            !SameBytes(otherCertificate.KeyUsageBits(), certificate.KeyUsageBits()) ||
            otherCertificate.NotBefore().length != certificate.NotBefore().length)
            continue;
        const bool thisEarlier = std::memcmp(certificate.NotBefore().data, otherCertificate.NotBefore().data,
                                             certificate.NotBefore().length) < 0;
        const CK_BBOOL duplicate = CK_TRUE;
        (thisEarlier ? object : *candidate).SetValue(CKA_VENDOR_DUPLICATE, &duplicate, 1);
        return;
    }
}

void CStoreObject::RemoveHandle(CK_OBJECT_HANDLE handle)
{
    // CStore::Remove gives up one reference; taking one first leaves the
    // references of others untouched.
    void* item = nullptr;
    if (Acquire(handle, &item))
        Remove(handle);
}
