// The card objects of a slot as PKCS#11 objects: the profile enumerates
// them kind by kind, the builders turn each into a MyObject in the
// profile's store.  Loading is lazy: a kind is enumerated once per load
// state (public objects, and the private objects of the user or of the
// security officer), and objects already in the store are not added again.
#include "pkcs11/tokens/HandlerSC.h"

#include "der/asn1/CDerKeyPair.h"
#include "der/asn1/Der.h"
#include "der/x509/CDerCert.h"
#include "foundation/trace/Trace.h"
#include "pkcs11/cards/CCard.h"
#include "pkcs11/objects/CStoreObject.h"
#include "pkcs11/objects/MyObject.h"
#include "pkcs11/profiles/CProfile.h"

#include <cstring>
#include <memory>

namespace
{

// The read buffer of a value whose size is not known.
constexpr uint64_t kReadSize = 0x4000;
// Largest EC coordinate (P-521).
constexpr uint64_t kMaxCoordinate = 66;

// The value is stored as a full CK_ULONG, the width PKCS#11 callers expect for numeric attributes,
// so 64-bit sources such as flags and key types are cast to CK_ULONG by the callers first.
bool SetUlong(CAttributes& set, CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    return set.SetValue(type, &value, sizeof value) == CKR_OK;
}

bool SetBool(CAttributes& set, CK_ATTRIBUTE_TYPE type, bool value)
{
    // PKCS#11 booleans are one-byte CK_BBOOL values, so the bool is turned into CK_TRUE or
    // CK_FALSE rather than copied as it lies in memory.
    const CK_BBOOL flag = value ? CK_TRUE : CK_FALSE;
    return set.SetValue(type, &flag, sizeof flag) == CKR_OK;
}

bool SetBytes(CAttributes& set, CK_ATTRIBUTE_TYPE type, const void* data, uint64_t length)
{
    // An empty value goes in as a null pointer with length 0, so whatever data holds does not
    // matter then. The attribute is still set, and callers need no special case for a missing
    // label or id.
    return set.SetValue(type, length != 0 ? data : nullptr, static_cast<CK_ULONG>(length)) == CKR_OK;
}

bool SetDer(CAttributes& set, CK_ATTRIBUTE_TYPE type, const DerValue& value)
{
    return SetBytes(set, type, value.data, value.length);
}

bool FlagOf(uint64_t flags, uint64_t bit)
{
    return (flags & bit) != 0;
}

// A fresh zeroed read buffer of size bytes and the span over it.
void ResetSpan(CBuffer& buffer, uint64_t size, CardSpan* span)
{
    // The span points into the buffer without owning it, so it is usable only until the buffer is
    // next resized or freed. ReadValue shrinks its buffer only after its last use of the span.
    buffer.Free();
    buffer.Resize(size);
    span->length = buffer.length;
    span->data = buffer.data;
}

} // namespace

// CKA_EC_POINT in the module's form: OCTET STRING { 04 || X || Y }.
bool HandlerEncodeEcPoint(const uint8_t* x, const uint8_t* y, uint64_t n, CAttributes& set)
{
    // This bound protects both stack arrays below, because n also drives the two copies. x and y
    // must each hold n bytes; a shorter coordinate has to be padded by the caller.
    if (n == 0 || n > kMaxCoordinate)
        return false;
    // Sized for the largest case: n = 66 gives 1 + 66 + 66 = 133 bytes.
    uint8_t point[2 * kMaxCoordinate + 1];
    point[0] = 0x04;
    std::memcpy(point + 1, x, n);
    std::memcpy(point + 1 + n, y, n);
    // The spare bytes take the DER header. A 133-byte point needs the three-byte header 04 81 85,
    // 136 bytes in all, which fits in 140; a 65-byte P-256 point needs only 04 41, so 67 bytes.
    uint8_t element[2 * kMaxCoordinate + 8];
    // Goes in as the capacity of element and comes back as the encoded length, which is what gets
    // stored.
    uint64_t length = sizeof element;
    if (DerEncodeValue(kDerTagOctetString, point, 2 * n + 1, element, &length) != kDerOk)
        return false;
    return set.SetValue(CKA_EC_POINT, element, static_cast<CK_ULONG>(length)) == CKR_OK;
}

namespace
{

// The four vendor attributes of a card object with its final flags.
bool AddVendorAttributes(HandlerSC& handler, CK_SLOT_ID slotId, CProfile* profile, CAttributes& set,
                         const CardPath& path, uint64_t flags)
{
    // Bits 8 to 15 of the flags select the object's home slot: flags of 0x0201 pass 2 to
    // SlotOfObject. The slot being loaded can therefore differ from the home slot recorded with
    // the object.
    const CK_SLOT_ID home = handler.SlotOfObject(slotId, profile, static_cast<uint8_t>((flags >> 8) & 0xFF));
    // Path, key reference and flags are the same attributes IsObjectLoaded puts in its search
    // pattern, so a change to how they are stored here must be made there as well.
    return SetBytes(set, HANDLER_ATTR_PATH, path.path, path.length) &&
           SetUlong(set, HANDLER_ATTR_KEY_REFERENCE, static_cast<CK_ULONG>(path.reference)) &&
           SetUlong(set, HANDLER_ATTR_FLAGS, static_cast<CK_ULONG>(flags)) &&
           SetUlong(set, HANDLER_ATTR_HOME_SLOT, static_cast<CK_ULONG>(home));
}

// A new object from the template into the store.
CK_RV AddToStore(CStoreObject* store, CAttributes& set, const KeyHistory* history, const char* failure,
                 CK_OBJECT_HANDLE* handle)
{
    // The nothrow form turns a failed allocation into CKR_HOST_MEMORY, so that no exception leaves
    // through the builders.
    std::unique_ptr<MyObject> object(new (std::nothrow) MyObject());
    if (!object)
        return CKR_HOST_MEMORY;
    // An object that fails validation is destroyed by the unique_ptr on return; the store is not
    // touched and the caller's handle is not written.
    const CK_RV rv = object->Validate(set, history);
    if (rv != CKR_OK)
    {
        TraceWrite(failure);
        return rv;
    }
    CK_OBJECT_HANDLE added = 0;
    // Ownership leaves this function with release(), before the outcome of Add is known, so
    // nothing here frees the object afterwards. The caller's handle is written even when Add
    // fails, so the return code has to be checked before the handle is used.
    const CK_RV stored = store->Add(object.release(), &added);
    if (handle)
        *handle = added;
    return stored;
}

// Reads an object's value; the buffer wipes what it held when freed.
CK_RV ReadValue(CProfile* profile, CardPath* path, uint64_t size, PinRecord* pin, uint8_t tlvCount,
                CBuffer& out)
{
    CardSpan span;
    // size is the capacity offered to the profile, not a promise about how much will come back.
    ResetSpan(out, size, &span);
    // The profile is handed a PIN record even when the caller has none; an empty local one stands
    // in for a null pin.
    PinRecord empty;
    const CK_RV rv = profile->ReadObjectData(path, &span, pin ? pin : &empty, tlvCount);
    if (rv != CKR_OK)
    {
        out.Free();
        return rv;
    }
    // The span's length after the call is taken as the number of bytes read, and out is cut down
    // to it: 1200 bytes read into a 0x4000 buffer leave a 1200-byte value. A length above the
    // buffer's own size is clamped so that out never grows past what was offered.
    out.Resize(span.length <= out.length ? span.length : out.length);
    return CKR_OK;
}

// The public half of a key object from a decoded key.
bool SetPublicValues(const CDerKeyPair& key, uint64_t keyType, CAttributes& set)
{
    if (keyType == CKK_RSA)
    {
        // Both parts are required, since a public key object without its modulus or exponent could
        // not be used. The caller turns false into CKR_DEVICE_ERROR.
        if (key.Magnitude(RSA_N).Empty() || key.Magnitude(RSA_E).Empty())
            return false;
        // The bit count is taken from whole bytes, so a 256-byte modulus gives 2048.
        return SetDer(set, CKA_MODULUS, key.Magnitude(RSA_N)) &&
               SetDer(set, CKA_PUBLIC_EXPONENT, key.Magnitude(RSA_E)) &&
               SetUlong(set, CKA_MODULUS_BITS, static_cast<CK_ULONG>(key.Magnitude(RSA_N).length * 8));
    }
    // Everything other than RSA is handled as EC here, so the caller must have refused other key
    // types already. Both coordinates must have the same length because HandlerEncodeEcPoint takes
    // a single n for the two.
    if (key.x.Empty() || key.y.length != key.x.length || key.curve.Empty())
        return false;
    return SetDer(set, CKA_EC_PARAMS, key.curve) &&
           HandlerEncodeEcPoint(key.x.data, key.y.data, key.x.length, set);
}

// The usage bits a certificate's first key-usage byte gives.
uint64_t UsageFromKeyUsage(uint8_t usage)
{
    // The bits are those of the X.509 keyUsage extension. A byte of 0xA0 gives the two signing
    // flags from 0x80 and the wrap flag from 0x20. Bit 0x01 has no counterpart and is ignored, so
    // a byte of 0x01 alone yields 0 and the builder falls back on its default usage.
    uint64_t flags = 0;
    if (usage & (0x80 | 0x04 | 0x02))
        flags |= HANDLER_FLAG_SIGN | HANDLER_FLAG_SIGN_RECOVER;
    if (usage & 0x40)
        flags |= HANDLER_FLAG_NON_REPUDIATION;
    if (usage & 0x20)
        flags |= HANDLER_FLAG_WRAP;
    if (usage & 0x10)
        flags |= HANDLER_FLAG_CRYPT;
    if (usage & 0x08)
        flags |= HANDLER_FLAG_DERIVE;
    return flags;
}

// The first stored key object of the class with the id, or 0.
CK_OBJECT_HANDLE FindById(CStoreObject* store, CK_OBJECT_CLASS objectClass, const ProfileBytes& id,
                          CK_ULONG mask)
{
    CAttributes pattern;
    pattern.Reset(32);
    SetUlong(pattern, CKA_CLASS, objectClass);
    // The id is part of the pattern even when it is empty, unlike in IsObjectLoaded, which leaves
    // an empty id out.
    SetBytes(pattern, CKA_ID, id.data, id.length);
    CK_OBJECT_HANDLE handle = 0;
    // A failed search counts as not found. Callers can test the result against 0 because no stored
    // object is expected to have that handle.
    return store->FindFirst(pattern, &handle, mask, true) == CKR_OK ? handle : 0;
}

} // namespace

// ---- Loading --------------------------------------------------------------------------------

bool HandlerSC::IsObjectLoaded(CStoreObject* store, uint64_t kind, const ProfileBytes& id,
                               const CardPath& path, uint64_t flags)
{
    CAttributes pattern;
    pattern.Reset(32);
    // The kind number doubles as the object class: CKO_DATA to CKO_SECRET_KEY are 0 to 4 in
    // PKCS#11, in the same order as the kinds of ListNextObject. Renumbering the kinds would break
    // this match.
    SetUlong(pattern, CKA_CLASS, static_cast<CK_ULONG>(kind));
    // Data objects are listed without an id, and AddDataObject stores no CKA_ID, so the id may
    // only narrow the search when there is one.
    if (id.length != 0)
        SetBytes(pattern, CKA_ID, id.data, id.length);
    SetUlong(pattern, HANDLER_ATTR_FLAGS, static_cast<CK_ULONG>(flags));
    SetBytes(pattern, HANDLER_ATTR_PATH, path.path, path.length);
    SetUlong(pattern, HANDLER_ATTR_KEY_REFERENCE, static_cast<CK_ULONG>(path.reference));
    return store->Contains(pattern);
}

namespace
{

// The kinds (bit 1 << kind) a selector of LoadObjects asks for.
uint8_t SelectorKinds(uint64_t selector)
{
    // The selector has the numbering of the object kinds, and any value above 4 asks for
    // everything.
    switch (selector)
    {
    case 0:
        return 0x01;
    case 1:
        return 0x02;
    case 2:
    case 3:
        // 0x0E covers kinds 1, 2 and 3 together, because they depend on one another: a certificate
        // can supply a public key, and a private key takes missing values from the public key
        // stored with its id.
        return 0x0E;
    case 4:
        return 0x10;
    default:
        // Bits 5 to 7 belong to no kind. After kinds 0 to 4 have been loaded one by one (0x1F),
        // the first request for everything still finds 0xE0 wanted, skips each kind in the loop
        // and merely sets those bits.
        return 0xFF;
    }
}

// One object as a profile's enumerator lists it.
struct ListedObject
{
    // Its meaning follows the kind: the data type of a data object, the certificate type of a
    // certificate, the key type of a key.
    uint64_t typeCode = 0;
    CardPath path;
    // Data objects fill label, application and objectId but no id; the other kinds fill id and
    // label and leave the last two empty.
    ProfileBytes id, label, application, objectId;
    uint64_t flags = 0;
};

// The next object of a kind from the profile's enumerator; not CKR_OK at
// the end.
CK_RV ListNextObject(CProfile* profile, uint64_t kind, ListedObject* entry, uint64_t* counter,
                     PinRecord* readPin)
{
    // The counter is the enumerator's position, carried from one call to the next; it has to start
    // at 0 for each kind and must not be changed in between. Only the data object and private key
    // enumerators are given the PIN.
    switch (kind)
    {
    case 0:
        return profile->LoadDataObjects(&entry->typeCode, &entry->path, &entry->label, &entry->application,
                                        &entry->objectId, &entry->flags, counter, readPin);
    case 1:
        return profile->LoadCertificates(&entry->typeCode, &entry->path, &entry->id, &entry->label,
                                         &entry->flags, counter);
    case 2:
        return profile->LoadPublicKeys(&entry->typeCode, &entry->path, &entry->id, &entry->label,
                                       &entry->flags, counter);
    case 3:
        return profile->LoadPrivateKeys(&entry->typeCode, &entry->path, &entry->id, &entry->label,
                                        &entry->flags, counter, readPin);
    default:
        return profile->LoadSecretKeys(&entry->typeCode, &entry->path, &entry->id, &entry->label,
                                       &entry->flags, counter);
    }
}

// Traces the kind, label (at most 63 characters) and id of an object about
// to be loaded.
void TraceLoad(uint64_t kind, const ListedObject& entry)
{
    // The array is zeroed and at most 63 of its 64 bytes are filled, which keeps the text
    // terminated although labels carry a length and no closing zero.
    char text[64] = {};
    const uint64_t textLength = entry.label.length < 63 ? entry.label.length : 63;
    if (textLength)
        std::memcpy(text, entry.label.data, textLength);
    // At most the first four id bytes go into the number, most significant first: an id of 01 02
    // 03 is traced as 10203, one of 45 as 45.
    uint64_t idNumber = 0;
    for (uint64_t k = 0; k < entry.id.length && k < 4; ++k)
        idNumber = (idNumber << 8) | entry.id.data[k];
    TraceWrite("HandlerSC - Load %d: '%s' [%.2x]", static_cast<int>(kind), text,
               static_cast<unsigned>(idNumber));
}

// Builds the store object(s) of a listed object: a certificate brings its
// public key when none is stored, a public key replaces one stored with its
// id, a private key brings its public half when none is stored.
void BuildListedObject(HandlerSC& handler, CK_SLOT_ID slotId, CProfile* profile, CStoreObject* store,
                       uint64_t kind, ListedObject& entry, PinRecord* readPin)
{
    CardPath* path = &entry.path;
    const ProfileBytes& id = entry.id;
    const ProfileBytes& label = entry.label;
    const uint64_t flags = entry.flags;
    switch (kind)
    {
    case 0:
        // Builder results are not passed on from here, so an object that cannot be built is left
        // out and the enumeration carries on with the next one.
        handler.AddDataObject(slotId, profile, store, entry.typeCode, path, label, entry.application,
                              entry.objectId, flags, readPin);
        break;
    case 1:
        // The public key is built from the same path as the certificate, and only once the
        // certificate itself is in the store. The type code 0xFFFFFFFF leaves the key type to be
        // found from the decoded key, since the listed type code is the certificate's.
        if (handler.AddCertificateObject(slotId, profile, store, entry.typeCode, path, id, label, flags,
                                         readPin) == CKR_OK &&
            (flags & HANDLER_FLAG_PIN_MASK) != 0xFF && FindById(store, CKO_PUBLIC_KEY, id, 0) == 0)
            handler.AddPublicKeyObject(slotId, profile, store, 0xFFFFFFFFu, path, id, label, flags, readPin);
        break;
    case 2:
    {
        // The old key has to be looked up before the new one is added, because afterwards both
        // would match the id. It is removed only if the new one went in, so a public key that
        // cannot be read does not cost the one already stored.
        const CK_OBJECT_HANDLE old = FindById(store, CKO_PUBLIC_KEY, id, 0);
        if (handler.AddPublicKeyObject(slotId, profile, store, entry.typeCode, path, id, label, flags,
                                       readPin) == CKR_OK &&
            old != 0)
            store->Remove(old);
        break;
    }
    case 3:
        // The public half goes in first so that AddPrivateKeyObject can find it and copy its
        // modulus or point. The private flag is cleared for it, which makes CKA_PRIVATE false on
        // the public object while the private key keeps its own setting.
        if (FindById(store, CKO_PUBLIC_KEY, id, 0) == 0)
            handler.AddPublicKeyObject(slotId, profile, store, entry.typeCode, path, id, label,
                                       flags & ~HANDLER_FLAG_PRIVATE, readPin);
        handler.AddPrivateKeyObject(slotId, profile, store, entry.typeCode, path, id, label, flags, readPin);
        break;
    default:
        handler.AddSecretKeyObject(slotId, profile, store, entry.typeCode, path, id, label, flags, readPin);
        break;
    }
}

} // namespace

void HandlerSC::LoadObjects(CK_SLOT_ID slotId, CProfile* profile, PinRecord* pin, uint64_t selector)
{
    CStoreObject* store = nullptr;
    // The store comes from the slot itself, and the call does nothing unless the given profile is
    // the one bound to that slot; objects of one profile thus cannot land in the store of another.
    if (profile == nullptr || ProfileOfSlot(slotId, &store) != profile || store == nullptr)
        return;
    const uint8_t slotPin = PinTypeOfSlot(slotId, true);
    // The load state is held in three entries picked by the slot id modulo 3, so slot 5 uses entry
    // 2.
    const int i = static_cast<int>(slotId % 3);
    const uint8_t pinType = pin ? pin->pinType : CARD_PIN_NONE;
    const bool so = pinType == CARD_PIN_SO;
    uint8_t privateWanted = 0;
    // Private kinds are wanted only with a PIN that can open private objects; with no PIN or an
    // unblock PIN the mask stays 0 and just public objects are loaded. User and security officer
    // have separate masks, so what one has loaded does not count as loaded for the other.
    if (pinType != CARD_PIN_NONE && pinType != CARD_PIN_UNBLOCK)
        privateWanted = static_cast<uint8_t>(~(so ? m_loadedSO[i] : m_loadedUser[i]));
    // The complement gives the kinds still to do. With 0x02 loaded and selector 3, 0xFD & 0x0E
    // leaves 0x0C: public and private keys are enumerated, certificates are not.
    uint8_t publicWanted = static_cast<uint8_t>(~m_loadedPublic[i]);
    const uint8_t restrict = SelectorKinds(selector);
    privateWanted &= restrict;
    publicWanted &= restrict;
    // Repeated calls end here without any enumeration once everything asked for is loaded.
    if (privateWanted == 0 && publicWanted == 0)
        return;
    PinRecord empty;
    PinRecord* readPin = pin ? pin : &empty;

    // The ascending order matters: certificates come before public keys, which can then replace
    // the ones derived from certificates, and both come before private keys, which copy public
    // values out of the store.
    for (uint64_t kind = 0; kind <= 4; ++kind)
    {
        const uint8_t bit = static_cast<uint8_t>(1u << kind);
        // One pass serves both masks, since an enumerator lists public and private objects mixed.
        // The checks inside the loop then sort out the half that is not wanted.
        if (((publicWanted | privateWanted) & bit) == 0)
            continue;
        uint64_t counter = 0;
        for (;;)
        {
            // A fresh entry for each call keeps fields that an enumerator does not set from
            // carrying over from the object before.
            ListedObject entry;
            if (ListNextObject(profile, kind, &entry, &counter, readPin) != CKR_OK)
                break;
            const uint64_t flags = entry.flags;
            const bool isPrivate = FlagOf(flags, HANDLER_FLAG_PRIVATE);
            // The object's PIN bits must share at least one bit with the PIN type of this slot;
            // otherwise the object belongs to another slot and is passed over.
            if ((flags & slotPin & HANDLER_FLAG_PIN_MASK) == 0)
                continue;
            // Happens after a login, for example: the kind is enumerated again for its private
            // objects, while its public ones were loaded earlier.
            if (!isPrivate && (publicWanted & bit) == 0)
                continue;
            // Without a suitable login, private objects are skipped and their kind stays unmarked
            // in the private masks, so a later call with the PIN still picks them up.
            if (isPrivate && (privateWanted & bit) == 0)
                continue;
            if (IsObjectLoaded(store, kind, entry.id, entry.path, flags))
                continue;
            TraceLoad(kind, entry);
            BuildListedObject(*this, slotId, profile, store, kind, entry, readPin);
        }
    }
    // The masks are updated after the whole loop and regardless of single builder results, so a
    // kind is not enumerated again for this state while its bit stays set.
    m_loadedPublic[i] |= publicWanted;
    if (privateWanted != 0)
    {
        if (so)
            m_loadedSO[i] |= privateWanted;
        else
            m_loadedUser[i] |= privateWanted;
    }
}

// ---- Builders -------------------------------------------------------------------------------

CK_RV HandlerSC::AddDataObject(CK_SLOT_ID slotId, CProfile* profile, CStoreObject* store, uint64_t typeCode,
                               CardPath* path, const ProfileBytes& label, const ProfileBytes& application,
                               const ProfileBytes& objectId, uint64_t flags, PinRecord* pin,
                               CK_OBJECT_HANDLE* handle)
{
    // A value already held in the path record decides the size, then the size the profile
    // recorded, and only then the general read buffer. With no value held and a size of 0, 0x4000
    // bytes are offered.
    const uint64_t size = path->valueHeld ? path->valueLength : (path->size ? path->size : kReadSize);
    const bool isPrivate = FlagOf(flags, HANDLER_FLAG_PRIVATE);
    CBuffer value;
    // The PIN is handed over only for a private object; a public one is read with an empty PIN
    // record.
    const CK_RV read = ReadValue(profile, path, size, isPrivate ? pin : nullptr, 0, value);
    if (read != CKR_OK)
    {
        TraceWrite("HandlerSC - Failed to read data object");
        return read;
    }
    CAttributes set;
    set.Reset(32);
    // The chain stops at the first attribute that cannot be set, and the partly filled set is
    // dropped with the function's locals.
    if (!SetUlong(set, CKA_CLASS, CKO_DATA) || !SetUlong(set, HANDLER_ATTR_DATA_TYPE, typeCode) ||
        !SetBytes(set, CKA_LABEL, label.data, label.length) ||
        !SetBytes(set, CKA_APPLICATION, application.data, application.length) ||
        !SetBytes(set, CKA_OBJECT_ID, objectId.data, objectId.length) || !SetBool(set, CKA_TOKEN, true) ||
        !SetBool(set, CKA_PRIVATE, isPrivate) ||
        !SetBool(set, CKA_MODIFIABLE, FlagOf(flags, HANDLER_FLAG_MODIFIABLE)) ||
        !SetBytes(set, CKA_VALUE, value.data, value.length) ||
        !AddVendorAttributes(*this, slotId, profile, set, *path, flags))
        return CKR_HOST_MEMORY;
    // Data objects and certificates pass no key history, which only the key builders have.
    return AddToStore(store, set, nullptr, "HandlerSC - Failed to initialize data object", handle);
}

CK_RV HandlerSC::AddCertificateObject(CK_SLOT_ID slotId, CProfile* profile, CStoreObject* store,
                                      uint64_t typeCode, CardPath* path, const ProfileBytes& id,
                                      const ProfileBytes& label, uint64_t flags, PinRecord* pin,
                                      CK_OBJECT_HANDLE* handle)
{
    if (typeCode != CKC_X_509)
    {
        TraceWrite("HandlerSC - Unsupported certificate type");
        return CKR_DEVICE_ERROR;
    }
    const bool isPrivate = FlagOf(flags, HANDLER_FLAG_PRIVATE);
    CBuffer value;
    const uint64_t size = path->size ? path->size : kReadSize;
    // A certificate of unknown size is read into the large buffer with a TLV count of 1; with a
    // recorded size the count is 0 and the buffer has that size. Read errors are all reported as
    // CKR_DEVICE_ERROR here, whereas AddDataObject returns the profile's own code.
    if (ReadValue(profile, path, size, isPrivate ? pin : nullptr, path->size ? 0 : 1, value) != CKR_OK)
    {
        TraceWrite("HandlerSC - Failed to read certificate");
        return CKR_DEVICE_ERROR;
    }
    // A read can succeed with no bytes, and a certificate object without CKA_VALUE content would
    // be of no use, so it is refused before the template is built.
    if (value.length == 0)
    {
        TraceWrite("HandlerSC - No certificate value");
        return CKR_DEVICE_ERROR;
    }
    CAttributes set;
    set.Reset(32);
    if (!SetUlong(set, CKA_CLASS, CKO_CERTIFICATE) || !SetUlong(set, CKA_CERTIFICATE_TYPE, typeCode) ||
        !SetBytes(set, CKA_ID, id.data, id.length) || !SetBytes(set, CKA_LABEL, label.data, label.length) ||
        !SetBool(set, CKA_TOKEN, true) || !SetBool(set, CKA_PRIVATE, isPrivate) ||
        !SetBool(set, CKA_MODIFIABLE, FlagOf(flags, HANDLER_FLAG_MODIFIABLE)) ||
        !SetBool(set, CKA_TRUSTED, FlagOf(flags, HANDLER_FLAG_TRUSTED)) ||
        !SetBytes(set, CKA_VALUE, value.data, value.length) ||
        !AddVendorAttributes(*this, slotId, profile, set, *path, flags))
        return CKR_HOST_MEMORY;
    return AddToStore(store, set, nullptr, "HandlerSC - Failed to initialize certificate object", handle);
}

namespace
{

// The public key of a card key, read from the card; keyType 0xFFFFFFFF
// takes the card key's type.
CK_RV PublicKeyFromCardKey(CProfile* profile, CardPath* path, PinRecord* pin, uint64_t* keyType,
                           CDerKeyPair& key)
{
    PinRecord empty;
    CardKeyRecord record;
    const CK_RV rv = profile->ReadKey(path, &record, pin ? pin : &empty);
    if (rv != CKR_OK)
    {
        TraceWrite("HandlerSC - Failed to read public key");
        return rv;
    }
    // A type given by the caller stands as it is; only the 0xFFFFFFFF marker is replaced, with
    // anything other than an EC record counting as RSA. The result goes back through keyType
    // because the builder needs it for the attributes.
    if (*keyType == 0xFFFFFFFFu)
        *keyType = record.keyType == CARD_KEY_EC ? CKK_EC : CKK_RSA;
    if (*keyType == CKK_EC)
    {
        // The size is checked first because SetEcKey is told to take that many bytes from each of
        // the record's coordinate fields.
        if (record.coordinateSize == 0 || record.coordinateSize > CARD_KEY_COORDINATE_MAX ||
            key.SetEcKey(record.curveOid, record.curveOidLength, record.coordinateSize, record.pointX,
                         record.pointY, nullptr) != kDerOk)
        {
            TraceWrite("HandlerSC - Bad ecc card key value");
            return CKR_DEVICE_ERROR;
        }
    }
    else if (*keyType == CKK_RSA)
    {
        if (record.modulusLength == 0 || record.publicExponentLength == 0 ||
            key.SetRsaPublicKey(record.publicExponent, record.publicExponentLength, record.modulus,
                                record.modulusLength, 0) != kDerOk)
        {
            TraceWrite("HandlerSC - Bad rsa card key value");
            return CKR_DEVICE_ERROR;
        }
    }
    // Any other key type also gets here, with key left unfilled; AddPublicKeyObject refuses such a
    // type before it uses the key.
    return CKR_OK;
}

// The public key of an object file: a certificate (whose key usage gives
// the usage bits when flags have none) or a key; keyType 0xFFFFFFFF takes
// the decoded key's type.
CK_RV PublicKeyFromObjectData(CProfile* profile, CardPath* path, PinRecord* pin, uint64_t* keyType,
                              uint64_t* flags, CDerKeyPair& key)
{
    CBuffer value;
    const CK_RV rv = ReadValue(profile, path, kReadSize, pin, 1, value);
    if (rv != CKR_OK)
    {
        TraceWrite("HandlerSC - Failed to read public key");
        return rv;
    }
    CDerCert certificate;
    // The certificate form is tried first. If it does not decode, or yields no public key, the
    // same bytes are tried as a bare key, so the profile need not say which of the two the file
    // holds.
    const bool isCertificate = certificate.Decode(value.data, value.length) == kDerOk;
    if (isCertificate && certificate.GetPublicKey(&key) == kDerOk)
    {
        uint8_t usage = 0;
        // Usage bits set by the profile take precedence; the certificate's key usage fills in only
        // when there are none. The change goes into the builder's own copy of the flags and so
        // also into the stored vendor attribute.
        if ((*flags & HANDLER_FLAG_USAGE) == 0 && certificate.GetKeyUsage(&usage) == kDerOk)
            *flags |= UsageFromKeyUsage(usage);
    }
    else if (key.Decode(value.data, value.length) != kDerOk)
    {
        TraceWrite(isCertificate && value.length != 0 && value.data[0] == kDerTagSequence
                       ? "HandlerSC - Failed to decode public key info in certificate"
                       : "HandlerSC - Failed to decode public key info");
        return CKR_DEVICE_ERROR;
    }
    if (*keyType == 0xFFFFFFFFu)
    {
        uint64_t decoded = 0;
        // A key whose type cannot be told becomes CKK_VENDOR_DEFINED, which the builder then
        // rejects as unsupported.
        if (key.GetKeyType(&decoded) != kDerOk)
            decoded = CKK_VENDOR_DEFINED;
        *keyType = decoded;
    }
    return CKR_OK;
}

} // namespace

CK_RV HandlerSC::AddPublicKeyObject(CK_SLOT_ID slotId, CProfile* profile, CStoreObject* store,
                                    uint64_t typeCode, CardPath* path, const ProfileBytes& id,
                                    const ProfileBytes& label, uint64_t flags, PinRecord* pin,
                                    CK_OBJECT_HANDLE* handle)
{
    CDerKeyPair key;
    uint64_t keyType = typeCode;
    // Keys living in the card's key store are read as key records, all others as files. Only the
    // file route may alter the flags, by way of a certificate's key usage.
    const CK_RV rv = FlagOf(flags, HANDLER_FLAG_CARD_KEY)
                         ? PublicKeyFromCardKey(profile, path, pin, &keyType, key)
                         : PublicKeyFromObjectData(profile, path, pin, &keyType, &flags, key);
    if (rv != CKR_OK)
        return rv;
    if (keyType != CKK_RSA && keyType != CKK_EC)
    {
        TraceWrite("HandlerSC - Unsupported public key type");
        return CKR_DEVICE_ERROR;
    }
    // Runs after the key source had its chance to supply usage bits, so these broad defaults apply
    // only if neither the profile nor a certificate said anything.
    if ((flags & HANDLER_FLAG_USAGE) == 0)
        flags |=
            keyType == CKK_EC
                ? (HANDLER_FLAG_SIGN | HANDLER_FLAG_DERIVE)
                : (HANDLER_FLAG_CRYPT | HANDLER_FLAG_SIGN | HANDLER_FLAG_SIGN_RECOVER | HANDLER_FLAG_WRAP);
    // The attribute set has no entry for non-repudiation, so it is expressed as signing; without
    // this a key flagged only for non-repudiation would get CKA_VERIFY false.
    if (FlagOf(flags, HANDLER_FLAG_NON_REPUDIATION))
        flags |= HANDLER_FLAG_SIGN;
    CAttributes set;
    set.Reset(32);
    if (!SetUlong(set, CKA_CLASS, CKO_PUBLIC_KEY) || !SetBytes(set, CKA_ID, id.data, id.length) ||
        !SetUlong(set, CKA_KEY_TYPE, static_cast<CK_ULONG>(keyType)) || !SetBool(set, CKA_TOKEN, true))
        return CKR_HOST_MEMORY;
    if (!SetPublicValues(key, keyType, set))
    {
        TraceWrite(keyType == CKK_EC ? "HandlerSC - Bad ecc card key value"
                                     : "HandlerSC - Bad rsa card key value");
        return CKR_DEVICE_ERROR;
    }
    // The flags are shared by both halves of a pair, so each is translated to the public side
    // here: the signing flag becomes CKA_VERIFY, where AddPrivateKeyObject turns it into CKA_SIGN.
    if (!SetBool(set, CKA_PRIVATE, FlagOf(flags, HANDLER_FLAG_PRIVATE)) ||
        !SetBool(set, CKA_TRUSTED, FlagOf(flags, HANDLER_FLAG_TRUSTED)) ||
        !SetBool(set, CKA_MODIFIABLE, FlagOf(flags, HANDLER_FLAG_MODIFIABLE)) ||
        !SetBytes(set, CKA_LABEL, label.data, label.length) ||
        !SetBool(set, CKA_ENCRYPT, FlagOf(flags, HANDLER_FLAG_CRYPT)) ||
        !SetBool(set, CKA_VERIFY, FlagOf(flags, HANDLER_FLAG_SIGN)) ||
        !SetBool(set, CKA_VERIFY_RECOVER, FlagOf(flags, HANDLER_FLAG_SIGN_RECOVER)) ||
        !SetBool(set, CKA_WRAP, FlagOf(flags, HANDLER_FLAG_WRAP)) ||
        !SetBool(set, CKA_DERIVE, FlagOf(flags, HANDLER_FLAG_DERIVE)) ||
        !AddVendorAttributes(*this, slotId, profile, set, *path, flags))
        return CKR_HOST_MEMORY;
    KeyHistory history;
    history.local = FlagOf(flags, HANDLER_FLAG_LOCAL);
    return AddToStore(store, set, &history, "HandlerSC - Failed to initialize public key object", handle);
}

namespace
{

// The key value of a private key: read and decoded from an extractable
// key's file, or the public information a path record holds.  False when
// nothing was decoded.
bool DecodePrivateKeyValue(CProfile* profile, CardPath* path, uint64_t flags, PinRecord* pin,
                           CDerKeyPair& key)
{
    // An extractable key with a path is settled in this branch: if reading or decoding fails, the
    // held public information is not tried as a substitute.
    if (FlagOf(flags, HANDLER_FLAG_EXTRACTABLE) && path->length != 0)
    {
        CBuffer value;
        if (ReadValue(profile, path, kReadSize, pin, 1, value) != CKR_OK)
        {
            TraceWrite("HandlerSC - Failed to read private key");
            return false;
        }
        const int32_t rc = key.Decode(value.data, value.length);
        if (rc != kDerOk)
        {
            TraceWrite("HandlerSC - Failed to decode private key, rc = %d", static_cast<int>(rc));
            return false;
        }
        return true;
    }
    // This route yields only the public part of the key. A true result therefore does not promise
    // a private exponent, and SetPrivateValues checks each part for itself.
    if (path->valueHeld && path->value != nullptr)
    {
        const int32_t rc = key.DecodeAnyPublicKey(path->value, path->valueLength);
        if (rc != kDerOk)
        {
            TraceWrite("HandlerSC - Failed to decode public key, rc = %d", static_cast<int>(rc));
            return false;
        }
        return true;
    }
    return false;
}

// The public values of the key stored with the same id, which complete what
// the key file does not hold.
void TakeStoredPublicValues(CStoreObject* store, const ProfileBytes& id, PinRecord* pin,
                            CAttributes& publicValues)
{
    // The PIN type is passed on as the search mask, unlike the lookups in BuildListedObject, which
    // pass 0.
    const CK_OBJECT_HANDLE publicKey =
        FindById(store, CKO_PUBLIC_KEY, id, pin ? pin->pinType & HANDLER_FLAG_PIN_MASK : 0);
    if (publicKey == 0)
        return;
    if (MyObject* object = store->Get(publicKey))
    {
        // Both RSA and EC values are listed and only those present are copied, so the key type
        // need not be known here. SetPrivateValues later picks the ones that fit.
        static const CK_ATTRIBUTE_TYPE kTaken[] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_SUBJECT,
                                                   CKA_EC_PARAMS, CKA_EC_POINT};
        for (CK_ATTRIBUTE_TYPE type : kTaken)
            if (object->Has(type))
                publicValues.CopyValue(type, *object);
        // Pairs with the Get above. The values have been copied into publicValues by now, so the
        // object is no longer needed.
        store->Release(publicKey);
    }
}

// Removes a private key stored with the same id and privacy, which the new
// object replaces.
void RemoveStoredPrivateKey(CStoreObject* store, const ProfileBytes& id, uint64_t flags)
{
    CAttributes pattern;
    pattern.Reset(32);
    SetUlong(pattern, CKA_CLASS, CKO_PRIVATE_KEY);
    SetBytes(pattern, CKA_ID, id.data, id.length);
    // Session objects with the same id do not match and stay in the store, as does a private key
    // whose CKA_PRIVATE differs from the new one.
    SetBool(pattern, CKA_TOKEN, true);
    SetBool(pattern, CKA_PRIVATE, FlagOf(flags, HANDLER_FLAG_PRIVATE));
    CK_OBJECT_HANDLE old = 0;
    if (store->FindFirst(pattern, &old, 0, true) == CKR_OK)
        store->Remove(old);
}

// The key values of a private key object: from the decoded key where it
// has them, else from the stored public key's values.
bool SetPrivateValues(const CDerKeyPair& key, bool decoded, uint64_t typeCode,
                      const CAttributes& publicValues, CAttributes& set)
{
    bool ok = true;
    if (typeCode == CKK_EC)
    {
        // The RSA_D slot of the decoded key also carries the private value of an EC key, which
        // PKCS#11 expects in CKA_VALUE.
        if (decoded && !key.Magnitude(RSA_D).Empty())
            ok = ok && SetDer(set, CKA_VALUE, key.Magnitude(RSA_D));
        // Point and curve are chosen separately, so the point may come from the key file and the
        // curve from the stored public key. If neither source has one, the attribute is left out
        // and the result is still true.
        if (decoded && !key.x.Empty() && key.y.length == key.x.length)
            ok = ok && HandlerEncodeEcPoint(key.x.data, key.y.data, key.x.length, set);
        else if (publicValues.Has(CKA_EC_POINT))
            ok = ok && set.CopyValue(CKA_EC_POINT, publicValues) == CKR_OK;
        if (decoded && !key.curve.Empty())
            ok = ok && SetDer(set, CKA_EC_PARAMS, key.curve);
        else if (publicValues.Has(CKA_EC_PARAMS))
            ok = ok && set.CopyValue(CKA_EC_PARAMS, publicValues) == CKR_OK;
        return ok;
    }
    static constexpr struct
    {
        RsaPart part;
        CK_ATTRIBUTE_TYPE type;
    } kParts[] = {
        {RSA_D, CKA_PRIVATE_EXPONENT}, {RSA_P, CKA_PRIME_1},     {RSA_Q, CKA_PRIME_2},
        {RSA_DP, CKA_EXPONENT_1},      {RSA_DQ, CKA_EXPONENT_2}, {RSA_QINV, CKA_COEFFICIENT},
    };
    // Parts that are empty are simply not set. A key decoded from public information alone passes
    // through here without gaining any private attribute.
    if (decoded)
        for (const auto& part : kParts)
            if (!key.Magnitude(part.part).Empty())
                ok = ok && SetDer(set, part.type, key.Magnitude(part.part));
    // For the RSA public part the stored key comes first and the decoded key second, the reverse
    // of the EC order above. Modulus and exponent are taken only as a pair, so they cannot be
    // mixed from two sources.
    if (publicValues.Has(CKA_MODULUS) && publicValues.Has(CKA_PUBLIC_EXPONENT))
    {
        ok = ok && set.CopyValue(CKA_MODULUS, publicValues) == CKR_OK &&
             set.CopyValue(CKA_PUBLIC_EXPONENT, publicValues) == CKR_OK;
        if (publicValues.Has(CKA_SUBJECT))
            ok = ok && set.CopyValue(CKA_SUBJECT, publicValues) == CKR_OK;
    }
    else if (decoded && !key.Magnitude(RSA_N).Empty() && !key.Magnitude(RSA_E).Empty())
        ok = ok && SetDer(set, CKA_MODULUS, key.Magnitude(RSA_N)) &&
             SetDer(set, CKA_PUBLIC_EXPONENT, key.Magnitude(RSA_E));
    return ok;
}

} // namespace

CK_RV HandlerSC::AddPrivateKeyObject(CK_SLOT_ID slotId, CProfile* profile, CStoreObject* store,
                                     uint64_t typeCode, CardPath* path, const ProfileBytes& id,
                                     const ProfileBytes& label, uint64_t flags, PinRecord* pin,
                                     CK_OBJECT_HANDLE* handle)
{
    CDerKeyPair key;
    const bool decoded = DecodePrivateKeyValue(profile, path, flags, pin, key);
    // With neither a decoded key nor a held value there is nothing to hand out, so the object must
    // not announce itself as extractable. The cleared flag also reaches the vendor attribute.
    if (!decoded && !path->valueHeld)
        flags &= ~HANDLER_FLAG_EXTRACTABLE;
    if (FlagOf(flags, HANDLER_FLAG_NON_REPUDIATION))
        flags |= HANDLER_FLAG_SIGN;
    // This check comes before RemoveStoredPrivateKey, so an entry with an unsupported type does
    // not displace a private key already stored with its id.
    if (typeCode != CKK_RSA && typeCode != CKK_EC)
    {
        TraceWrite("HandlerSC - Unsupported private key type");
        return CKR_DEVICE_ERROR;
    }
    if ((flags & HANDLER_FLAG_USAGE) == 0)
        flags |=
            typeCode == CKK_EC
                ? (HANDLER_FLAG_SIGN | HANDLER_FLAG_DERIVE)
                : (HANDLER_FLAG_CRYPT | HANDLER_FLAG_SIGN | HANDLER_FLAG_SIGN_RECOVER | HANDLER_FLAG_WRAP);

    CAttributes publicValues;
    publicValues.Reset(32);
    // Gathers what the card would not reveal with the private key. BuildListedObject tries to
    // store the public half beforehand, so there is normally something to find; if not,
    // publicValues stays empty and the key is built without it.
    TakeStoredPublicValues(store, id, pin, publicValues);
    RemoveStoredPrivateKey(store, id, flags);

    CAttributes set;
    set.Reset(32);
    if (!SetUlong(set, CKA_CLASS, CKO_PRIVATE_KEY) || !SetBytes(set, CKA_ID, id.data, id.length) ||
        !SetBool(set, CKA_TOKEN, true) || !SetBool(set, CKA_PRIVATE, FlagOf(flags, HANDLER_FLAG_PRIVATE)) ||
        !SetBool(set, CKA_MODIFIABLE, FlagOf(flags, HANDLER_FLAG_MODIFIABLE)) ||
        !SetBytes(set, CKA_LABEL, label.data, label.length) ||
        !SetUlong(set, CKA_KEY_TYPE, static_cast<CK_ULONG>(typeCode)) ||
        !SetBool(set, CKA_SENSITIVE, FlagOf(flags, HANDLER_FLAG_SENSITIVE)) ||
        !SetBool(set, CKA_EXTRACTABLE, FlagOf(flags, HANDLER_FLAG_EXTRACTABLE)) ||
        !SetBool(set, CKA_ALWAYS_AUTHENTICATE, FlagOf(flags, HANDLER_FLAG_ALWAYS_AUTHENTICATE)) ||
        !SetBool(set, CKA_DECRYPT, FlagOf(flags, HANDLER_FLAG_CRYPT)) ||
        !SetBool(set, CKA_SIGN, FlagOf(flags, HANDLER_FLAG_SIGN)) ||
        !SetBool(set, CKA_SIGN_RECOVER, FlagOf(flags, HANDLER_FLAG_SIGN_RECOVER)) ||
        !SetBool(set, CKA_UNWRAP, FlagOf(flags, HANDLER_FLAG_WRAP)) ||
        !SetBool(set, CKA_DERIVE, FlagOf(flags, HANDLER_FLAG_DERIVE)))
        return CKR_HOST_MEMORY;
    // The key values and vendor attributes come last because they depend on the decoded key and on
    // the flags in their final state.
    if (!SetPrivateValues(key, decoded, typeCode, publicValues, set) ||
        !AddVendorAttributes(*this, slotId, profile, set, *path, flags))
        return CKR_HOST_MEMORY;
    KeyHistory history;
    // The history is passed beside the template instead of as attributes in it, since these facts
    // describe the key's past and are handed to Validate separately.
    history.local = FlagOf(flags, HANDLER_FLAG_LOCAL);
    history.alwaysSensitive = FlagOf(flags, HANDLER_FLAG_ALWAYS_SENSITIVE);
    history.neverExtractable = FlagOf(flags, HANDLER_FLAG_NEVER_EXTRACTABLE);
    return AddToStore(store, set, &history, "HandlerSC - Failed to initialize private key object", handle);
}

CK_RV HandlerSC::AddSecretKeyObject(CK_SLOT_ID slotId, CProfile* profile, CStoreObject* store,
                                    uint64_t typeCode, CardPath* path, const ProfileBytes& id,
                                    const ProfileBytes& label, uint64_t flags, PinRecord* pin,
                                    CK_OBJECT_HANDLE* handle)
{
    CBuffer value;
    // The value is read only if the key may leave the card. Unlike a private key, which is still
    // stored when its value cannot be read, an extractable secret key that fails to read is not
    // added.
    const bool readable = FlagOf(flags, HANDLER_FLAG_EXTRACTABLE);
    if (readable)
    {
        const CK_RV rv = ReadValue(profile, path, kReadSize, pin, 0, value);
        if (rv != CKR_OK)
        {
            TraceWrite("HandlerSC - Failed to read secret key");
            return rv;
        }
    }
    CAttributes set;
    set.Reset(32);
    // A symmetric key serves both directions, so one crypt flag sets encrypt and decrypt, and one
    // wrap flag sets wrap and unwrap. No default usage is filled in: without these flags all four
    // are false. CKA_VALUE is set only for a readable key; otherwise the object describes a key
    // that stays on the card.
    if (!SetUlong(set, CKA_CLASS, CKO_SECRET_KEY) || !SetBytes(set, CKA_ID, id.data, id.length) ||
        !SetBool(set, CKA_TOKEN, true) || !SetBool(set, CKA_PRIVATE, FlagOf(flags, HANDLER_FLAG_PRIVATE)) ||
        !SetBool(set, CKA_MODIFIABLE, FlagOf(flags, HANDLER_FLAG_MODIFIABLE)) ||
        !SetBytes(set, CKA_LABEL, label.data, label.length) ||
        !SetUlong(set, CKA_KEY_TYPE, static_cast<CK_ULONG>(typeCode)) ||
        !SetBool(set, CKA_SENSITIVE, FlagOf(flags, HANDLER_FLAG_SENSITIVE)) ||
        !SetBool(set, CKA_EXTRACTABLE, readable) ||
        !SetBool(set, CKA_ALWAYS_AUTHENTICATE, FlagOf(flags, HANDLER_FLAG_ALWAYS_AUTHENTICATE)) ||
        !SetBool(set, CKA_ENCRYPT, FlagOf(flags, HANDLER_FLAG_CRYPT)) ||
        !SetBool(set, CKA_DECRYPT, FlagOf(flags, HANDLER_FLAG_CRYPT)) ||
        !SetBool(set, CKA_WRAP, FlagOf(flags, HANDLER_FLAG_WRAP)) ||
        !SetBool(set, CKA_UNWRAP, FlagOf(flags, HANDLER_FLAG_WRAP)) ||
        (readable && !SetBytes(set, CKA_VALUE, value.data, value.length)) ||
        !AddVendorAttributes(*this, slotId, profile, set, *path, flags))
        return CKR_HOST_MEMORY;
    KeyHistory history;
    history.local = FlagOf(flags, HANDLER_FLAG_LOCAL);
    history.alwaysSensitive = FlagOf(flags, HANDLER_FLAG_ALWAYS_SENSITIVE);
    history.neverExtractable = FlagOf(flags, HANDLER_FLAG_NEVER_EXTRACTABLE);
    return AddToStore(store, set, &history, "HandlerSC - Failed to initialize secret key object", handle);
}
