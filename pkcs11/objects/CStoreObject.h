// The handle table of PKCS#11 objects (MyObject).  CryptoKi owns one for all
// session objects (handles 1 to 128) and every token one for its token
// objects (handles 65537 to 65665), both in sort mode 2.
//
// Besides the handle table of CStore it offers searches with a group mask
// and hidden objects, the removal of a private key's public key together
// with it, dropping private objects at logout, the marking of older
// duplicate certificates, and the ordering of search results by the
// certificates' start of validity (the notBefore text kept as the entry's
// key text).  Trace messages begin "StoreObject - ".
//
// Session objects carry the slot of the session that made them
// (MyObject::OwnerSlot); a visibility filter given to Find keeps another
// slot's objects and, unless the user is logged in, private objects out of a
// session's view.
#pragma once

#include "foundation/util/CStore.h"
#include "pkcs11/types/Pkcs11.h"

#include <cstdint>
#include <vector>

class CAttributes;
class MyObject;

// What a search of one session may see of a store shared between slots.
struct ObjectVisibility
{
    // Objects whose owner slot is set and differs from this one are left out.
    CK_SLOT_ID slot;
    // Objects with CKA_PRIVATE true are left out unless set.
    bool privateObjects;
};

class CStoreObject : public CStore
{
public:
    // 0 unordered, 1 by the date part of the key text, 2 by the whole key text.
    explicit CStoreObject(uint64_t sortMode = 2);
    // Clears the store, then the CStore part.
    ~CStoreObject() override;

    // Traces the object's attributes, adds it (the store owns it from here,
    // also on failure: a refused object is deleted) and marks duplicate
    // certificates.  0, or CStore::Add's failure (2 when full); *handle is 0
    // after a failure.  handle may be null.
    CK_RV Add(MyObject* object, CK_OBJECT_HANDLE* handle);
    // Handles of matching objects in handle order, at most *count, sorted by
    // the sort mode when handles is given; *count returns the number found.
    // mask: the group bits of 0xFFFF0003 tested (0 or 0xFF: all groups);
    // hidden objects (bit 16 of 0xFFFF0003) only with includeHidden.
    // Always 0.
    CK_RV Find(const CAttributes& pattern, CK_OBJECT_HANDLE* handles, CK_ULONG* count, CK_ULONG mask,
               bool includeHidden, const ObjectVisibility* visibility = nullptr);
    // True when the handle names a live object that Find with the same
    // arguments would list.
    bool StillMatches(CK_OBJECT_HANDLE handle, const CAttributes& pattern, CK_ULONG mask, bool includeHidden,
                      const ObjectVisibility* visibility = nullptr);
    // 0 with the first matching handle; CKR_DEVICE_ERROR (0x30) when none.
    CK_RV FindFirst(const CAttributes& pattern, CK_OBJECT_HANDLE* handle, CK_ULONG mask, bool includeHidden,
                    const ObjectVisibility* visibility = nullptr);
    // True when some object matches (all groups, hidden objects included).
    bool Contains(const CAttributes& pattern);
    // True when handle names a live entry.
    using CStore::Contains;
    // Removes every object whose CKA_PRIVATE equals value; with slot non-zero
    // only the objects owned by that slot.  Dependent public keys are not
    // looked for.  Always 0.
    CK_RV DropPrivateObjects(CK_BBOOL value, CK_SLOT_ID slot = 0);
    // Lets go of the decoded keys kept with the objects (at a logout); with
    // slot non-zero only those of the objects owned by that slot.
    void ForgetDecodedKeys(CK_SLOT_ID slot = 0);
    // The object of a live handle with one more reference (Release gives it
    // back), or null.
    MyObject* Get(CK_OBJECT_HANDLE handle);
    // Orders handles by their entries' key texts, latest start of validity
    // first; nothing in sort mode 0.
    void Sort(CK_OBJECT_HANDLE* handles, CK_ULONG count);

    uint64_t SortMode() const { return m_sortMode; }

protected:
    // RemoveDependents, then deletes the object.
    void OnRemove(void* item) override;

private:
    // The untyped add of the store stays reachable here only: callers add
    // objects through the traced Add above.
    using CStore::Add;
    // The filter of Find for one object; the caller holds the store's lock.
    static bool Selected(const MyObject& object, const CAttributes& pattern, CK_ULONG mask,
                         bool includeHidden, const ObjectVisibility* visibility);
    // Removes the public key of a removed private key whose 0xFFFF0002 is 8
    // zero bytes: the one with the same 0xFFFF0001 and 0xFFFF0002.
    void RemoveDependents(MyObject& object);
    // Keeps CKA_VENDOR_DUPLICATE of certificates with the same issuer,
    // subject and key usage: the one with the earlier notBefore gets 1.
    void MarkDuplicate(MyObject& object, CK_OBJECT_HANDLE handle);
    // Removes a live handle without giving up a reference somebody else
    // holds: the object goes at once when unreferenced, else at its last
    // Release.
    void RemoveHandle(CK_OBJECT_HANDLE handle);

    uint64_t m_sortMode;
    // Objects dropped at logout whose disposal must not take their public
    // key along (DropPrivateObjects); guarded by the store's lock.
    std::vector<const void*> m_keepDependents;
};
