// Object changes on the card (create, destroy, attribute changes, key-pair
// generation), attribute reads and searches of card objects, and the key
// operations of card keys.  A change is refused when someone else changed
// the card since its objects were read (the slot's objects are read again
// instead), and runs inside the profile's secure session with the change
// counted for the card.
#include "pkcs11/tokens/HandlerSC.h"

#include "der/asn1/Der.h"
#include "der/crypto/Ecc.h"
#include "foundation/trace/Trace.h"
#include "pkcs11/cards/CCard.h"
#include "pkcs11/frontend/HelperModule.h"
#include "pkcs11/objects/CStoreObject.h"
#include "pkcs11/objects/MyObject.h"
#include "pkcs11/profiles/CProfile.h"

#include <cstring>

namespace
{

// Gives a view of the value the set holds, not a copy, so the result must not be used once that
// value is replaced or the set is gone. A missing value, a null pointer and the
// kAttributeUnavailable marker all come back as an untouched ProfileBytes, so callers need one
// test on length and never follow the marker as an address.
ProfileBytes BytesOf(const CAttributes& set, CK_ATTRIBUTE_TYPE type)
{
    ProfileBytes bytes;
    const void* value = nullptr;
    CK_ULONG length = 0;
    if (set.GetValueRef(type, &value, &length) == CKR_OK && value != nullptr &&
        reinterpret_cast<uintptr_t>(value) != kAttributeUnavailable)
    {
        bytes.data = static_cast<const uint8_t*>(value);
        bytes.length = length;
    }
    return bytes;
}

// A flag in a template has three states: true, false and absent. IsTrue accepts just an explicit
// true and IsFalse just an explicit false, so for an absent flag both return false and the
// caller's choice of helper sets the default.
bool IsTrue(const CAttributes& set, CK_ATTRIBUTE_TYPE type)
{
    bool value = false;
    return set.GetFlag(type, &value) && value;
}

bool IsFalse(const CAttributes& set, CK_ATTRIBUTE_TYPE type)
{
    bool value = true;
    return set.GetFlag(type, &value) && !value;
}

// Set unless the template says false.
uint64_t UnlessFalse(const CAttributes& set, CK_ATTRIBUTE_TYPE type, uint64_t bit)
{
    // For CKA_SIGN this gives the bit when the attribute is true or absent, and 0 when it is
    // present and false.
    return IsFalse(set, type) ? 0 : bit;
}

// The two defaults differ: an object is private only when the template says so, but modifiable
// unless the template forbids it. An empty template therefore gives HANDLER_FLAG_MODIFIABLE alone.
uint64_t CommonFlags(const CAttributes& set)
{
    return (IsTrue(set, CKA_PRIVATE) ? HANDLER_FLAG_PRIVATE : 0) |
           UnlessFalse(set, CKA_MODIFIABLE, HANDLER_FLAG_MODIFIABLE);
}

// The content X || Y of a CKA_EC_POINT: the OCTET STRING of 04 || X || Y
// (the module's form) or of X || Y; false for anything else.
bool EcPointHalves(const ProfileBytes& point, const uint8_t** x, uint64_t* half)
{
    // The length is tested before the first byte is read, so an absent point, which BytesOf
    // returns with length 0, is refused without touching its data.
    if (point.length <= 5 || point.data[0] != kDerTagOctetString)
        return false;
    DerValue content;
    if (DerGetTaggedValue(point.data, point.length, &content, kDerTagOctetString) != kDerOk ||
        content.Empty())
        return false;
    const uint8_t* data = content.data;
    uint64_t length = content.length;
    // The parity of the content tells the two forms apart, since X and Y have equal lengths. A
    // P-256 point with its marker has 65 bytes: the 04 is dropped, 64 remain and each half is 32.
    // Content of 64 bytes is taken as bare X and Y, even if its first byte happens to be 04.
    if ((length & 1) != 0)
    {
        if (data[0] != 0x04)
            return false;
        ++data;
        --length;
    }
    // A lone 04 leaves length 0 and is refused here. The largest length accepted is 132, which
    // gives halves of 66 bytes, the coordinate size of P-521.
    if (length == 0 || (length & 1) != 0 || length >= 134)
        return false;
    *x = data;
    *half = length / 2;
    return true;
}

// The reference counts as part of the location, so two keys with equal path bytes but different
// references are different objects. Two empty paths with the same reference are equal, and memcmp
// is skipped for them because their pointers need not be usable.
bool SamePath(const CardPath& a, const CardPath& b)
{
    return a.length == b.length && a.reference == b.reference &&
           (a.length == 0 || std::memcmp(a.path, b.path, a.length) == 0);
}

// The card location of a stored object.
void PathOfObject(const MyObject& object, CardPath* path)
{
    const ProfileBytes bytes = BytesOf(object, HANDLER_ATTR_PATH);
    // A stored path longer than CARD_PATH_INLINE becomes an empty path instead of a shortened one,
    // because a shortened path could name another place on the card.
    path->SetPath(bytes.data, bytes.length <= CARD_PATH_INLINE ? bytes.length : 0);
    // An object without a stored reference gets 0. PropagateId relies on this: an empty path
    // together with reference 0 means that the object has no location on the card.
    CK_ULONG reference = 0;
    object.GetUlong(HANDLER_ATTR_KEY_REFERENCE, &reference);
    path->reference = reference;
}

// The stored object of a handle (the caller releases it); null, traced,
// when the store has none.
MyObject* StoredObject(CStoreObject* store, CK_OBJECT_HANDLE handle)
{
    // A pointer returned from here must be paired with one Release of the same handle. When the
    // result is null there is nothing to release, and the callers return at once.
    MyObject* object = store->Get(handle);
    if (object == nullptr)
        TraceWrite("HandlerSC - Object handle invalid");
    return object;
}

// An object without stored flags counts as 0. It is then not private, so MayReadPrivate lets it be
// read, and not modifiable, so SetAttributeValue refuses to change it unless the PIN is the SO
// PIN.
uint64_t FlagsOfObject(const MyObject& object)
{
    CK_ULONG flags = 0;
    object.GetUlong(HANDLER_ATTR_FLAGS, &flags);
    return flags;
}

bool SetUlong(CAttributes& set, CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    return set.SetValue(type, &value, sizeof value) == CKR_OK;
}

// Copies a template value into a key record field of the room given.
bool CopyPart(const CAttributes& set, CK_ATTRIBUTE_TYPE type, uint8_t* field, uint64_t room, uint64_t* length)
{
    const ProfileBytes bytes = BytesOf(set, type);
    // An absent or empty value is a success that leaves the field and its length as they were. The
    // callers therefore test with Has for the attributes they require, and can pass optional ones
    // straight through.
    if (bytes.length == 0)
        return true;
    // The room is checked before anything is written, so a value that is too long leaves the
    // record unchanged. With room 513, a 512-byte modulus is copied and one of 514 bytes is
    // refused.
    if (bytes.length > room)
        return false;
    std::memcpy(field, bytes.data, bytes.length);
    *length = bytes.length;
    return true;
}

} // namespace

// ---- Shared steps -----------------------------------------------------------------------

namespace
{

// The change preparation: refused after a change made elsewhere.
bool PrepareChange(HandlerSC& handler, CK_SLOT_ID slotId, PinRecord* pin)
{
    // This has to run before the handler touches the card or trusts a stored object, because paths
    // read before a foreign change may no longer fit. On refusal the PIN record is left unfilled,
    // and the caller must return without calling OpenChange or CloseChange.
    if (handler.CheckExternalUpdate(slotId))
    {
        TraceWrite("HandlerSC - Updated externally, unsafe to allow update");
        handler.SetExternUpdated(slotId);
        return false;
    }
    handler.GetPinRecord(slotId, pin);
    return true;
}

// Starts the bracket that CloseChange ends. The session is started first, so PrepareProfile
// already runs inside it. After this call a function must not return before it has reached
// CloseChange, or the secure session stays open.
void OpenChange(HandlerSC& handler, CK_SLOT_ID slotId, CProfile* profile)
{
    profile->StartSecureSession();
    handler.PrepareProfile(slotId);
}

// Used after a failed operation as well as a successful one, since a profile call that failed may
// already have written part of its change. The counter argument is true when the changed object is
// the update counter itself; CheckUpdateCounter then takes the place of MarkCardUpdated.
void CloseChange(HandlerSC& handler, CK_SLOT_ID slotId, CProfile* profile, PinRecord* pin,
                 bool counter = false)
{
    handler.changedMask = 15;
    if (counter)
        profile->CheckUpdateCounter();
    else
        handler.MarkCardUpdated(slotId, pin);
    // The session is ended last, so the counter work above still runs inside it.
    profile->EndSecureSession();
}

} // namespace

// ---- Creating objects ---------------------------------------------------------------------

namespace
{

// What the four creators share for one CreateObject call. Everything except the path is borrowed
// and lives in the calling lambda. The path is the caller's suggested location, or a default
// CardPath, and each creator works on its own copy because the profile receives that copy by
// pointer and reports the real location in it.
struct CreateContext
{
    HandlerSC& handler;
    CK_SLOT_ID slotId;
    CProfile* profile;
    CStoreObject* store;
    PinRecord* pin;
    CardPath path;
};

// Writes the certificate, then walks the profile's certificate list to find the entry at the new
// path and builds the store object from what the card reports, not from the template. The handle
// is thus filled only for a certificate that can be read back from the list.
CK_RV CreateCertificate(CreateContext& c, const CAttributes& set, CK_OBJECT_HANDLE* handle)
{
    CK_ULONG type = 0;
    if (!set.GetUlong(CKA_CERTIFICATE_TYPE, &type))
    {
        TraceWrite("HandlerSC - CKA_CERTIFICATE_TYPE not specified");
        return CKR_TEMPLATE_INCOMPLETE;
    }
    if (type != CKC_X_509)
    {
        TraceWrite("HandlerSC - Only X.509 certificates supported");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    const uint64_t flags = CommonFlags(set);
    const ProfileBytes label = BytesOf(set, CKA_LABEL);
    const ProfileBytes id = BytesOf(set, CKA_ID);
    const ProfileBytes value = BytesOf(set, CKA_VALUE);
    CardPath path = c.path;
    CK_RV rv = c.profile->CreateCertificate(type, &label, &id, &value, flags, c.pin, &path);
    CK_SLOT_ID slotId = c.slotId;
    // Declared outside the retry block because pin may point to it until the object has been added
    // at the end of the function.
    PinRecord firstPin;
    PinRecord* pin = c.pin;
    // Slots come in groups of three whose first member has remainder 1. For slot 5, (5 + 2) % 3 is
    // 1 and the first slot is 4; for slot 6, (6 + 2) % 3 is 2 and the first slot is again 4. Slot
    // 4 itself is excluded, as a retry there would repeat the same call.
    if (rv == CKR_DEVICE_MEMORY && slotId % 3 != 1)
    {
        // The card's room for certificates belongs to the first PIN: try
        // once more as the position's first slot.
        const CK_SLOT_ID first = slotId - (slotId + 2) % 3;
        c.handler.GetPinRecord(first, &firstPin);
        // The retry needs a first slot with the USER1 PIN and a record that FormatPin accepts. If
        // either test fails, rv still holds CKR_DEVICE_MEMORY and the caller gets the original
        // error.
        if (firstPin.pinType == CARD_PIN_USER1 &&
            c.profile->FormatPin(PROFILE_PIN_VERIFY, &firstPin) == CKR_OK)
        {
            // Starts again from the suggested path, because the failed attempt may have changed
            // its copy. After the retry the slot and PIN are switched too, so that the object is
            // added under the slot whose PIN wrote it.
            path = c.path;
            rv = c.profile->CreateCertificate(type, &label, &id, &value, flags, &firstPin, &path);
            slotId = first;
            pin = &firstPin;
        }
    }
    if (rv != CKR_OK)
        return rv;
    // The counter is the cursor of the listing: it starts at 0 and is handed back to the profile
    // on each round. Any result other than CKR_OK ends the walk, whether it means the end of the
    // list or an error.
    uint64_t counter = 0;
    for (;;)
    {
        uint64_t code = 0;
        CardPath found;
        ProfileBytes foundId, foundLabel;
        uint64_t foundFlags = 0;
        if (c.profile->LoadCertificates(&code, &found, &foundId, &foundLabel, &foundFlags, &counter) !=
            CKR_OK)
            break;
        if (SamePath(found, path))
            return c.handler.AddCertificateObject(slotId, c.profile, c.store, code, &found, foundId,
                                                  foundLabel, foundFlags, pin, handle);
    }
    // Reached when the card accepted the certificate but the listing showed nothing at its path.
    // No store object exists then, and the caller sees a failure although the write succeeded.
    return CKR_FUNCTION_FAILED;
}

CK_RV CreateDataObject(CreateContext& c, const CAttributes& set, CK_OBJECT_HANDLE* handle)
{
    const uint64_t flags = CommonFlags(set);
    const ProfileBytes label = BytesOf(set, CKA_LABEL);
    const ProfileBytes application = BytesOf(set, CKA_APPLICATION);
    const ProfileBytes objectId = BytesOf(set, CKA_OBJECT_ID);
    const ProfileBytes value = BytesOf(set, CKA_VALUE);
    CardPath path = c.path;
    CK_RV rv = c.profile->CreateDataObject(PROFILE_DATA_OBJECT_ID, &label, &application, &objectId, &value,
                                           flags, c.pin, &path);
    if (rv != CKR_OK)
        return rv;
    // With valueHeld set by the profile, the object is added directly from the template values,
    // without the search below. The owning PIN's bits must be merged into the flags by hand here,
    // while the search takes the flags the profile lists.
    if (path.valueHeld)
        return c.handler.AddDataObject(c.slotId, c.profile, c.store, PROFILE_DATA_OBJECT_ID, &path, label,
                                       application, objectId, flags | c.pin->pinType, c.pin, handle);
    // The answer if no listed object has the new path. Unlike the certificate search, this walk
    // goes on to the end of the list after a match, so the result is that of the last matching
    // entry.
    rv = CKR_FUNCTION_FAILED;
    uint64_t counter = 0;
    for (;;)
    {
        uint64_t code = 0;
        CardPath found;
        ProfileBytes foundLabel, foundApplication, foundObjectId;
        uint64_t foundFlags = 0;
        if (c.profile->LoadDataObjects(&code, &found, &foundLabel, &foundApplication, &foundObjectId,
                                       &foundFlags, &counter, c.pin) != CKR_OK)
            break;
        if (SamePath(found, path))
            rv = c.handler.AddDataObject(c.slotId, c.profile, c.store, code, &found, foundLabel,
                                         foundApplication, foundObjectId, foundFlags, c.pin, handle);
    }
    return rv;
}

// The X and Y of a template's EC point into the key record.
bool TakePoint(const CAttributes& set, CardKeyRecord* key)
{
    const uint8_t* x = nullptr;
    uint64_t half = 0;
    // Both the form of the point and the size of its halves are checked before the copies, since
    // each half goes into a fixed field of CARD_KEY_COORDINATE_MAX bytes. On failure the record is
    // unchanged.
    if (!EcPointHalves(BytesOf(set, CKA_EC_POINT), &x, &half) || half > CARD_KEY_COORDINATE_MAX)
        return false;
    std::memcpy(key->pointX, x, half);
    std::memcpy(key->pointY, x + half, half);
    key->coordinateSize = half;
    return true;
}

// Checks that the template is complete for its key type, gathers the key parts in a CardKeyRecord,
// lets the profile write them and then adds the store object at the path the profile returned.
// Nothing is written to the card until the whole record has been accepted.
CK_RV CreatePublicKey(CreateContext& c, const CAttributes& set, CK_OBJECT_HANDLE* handle)
{
    CK_ULONG keyType = 0;
    if (!set.GetUlong(CKA_KEY_TYPE, &keyType))
    {
        TraceWrite("HandlerSC - CKA_KEY_TYPE not specified");
        return CKR_TEMPLATE_INCOMPLETE;
    }
    // Both halves of a pair share one set of usage bits: encrypt here and decrypt in
    // CreatePrivateKey map to HANDLER_FLAG_CRYPT, verify and sign to HANDLER_FLAG_SIGN, wrap and
    // unwrap to HANDLER_FLAG_WRAP. Each use is allowed unless the template says false.
    uint64_t flags = CommonFlags(set) | UnlessFalse(set, CKA_ENCRYPT, HANDLER_FLAG_CRYPT) |
                     UnlessFalse(set, CKA_VERIFY, HANDLER_FLAG_SIGN) |
                     UnlessFalse(set, CKA_VERIFY_RECOVER, HANDLER_FLAG_SIGN_RECOVER) |
                     UnlessFalse(set, CKA_WRAP, HANDLER_FLAG_WRAP) |
                     UnlessFalse(set, CKA_DERIVE, HANDLER_FLAG_DERIVE);
    // The PIN type is kept in the low part of the flags as the object's owner. MayReadPrivate and
    // SetAttributeValue later extract it with HANDLER_FLAG_PIN_MASK to decide on access.
    flags |= c.pin->pinType;
    CardKeyRecord key;
    if (keyType == CKK_RSA)
    {
        if (!set.Has(CKA_PUBLIC_EXPONENT) || !set.Has(CKA_MODULUS))
        {
            TraceWrite("HandlerSC - CKA_PUBLIC_EXPONENT and CKA_MODULUS must be specified");
            return CKR_TEMPLATE_INCOMPLETE;
        }
        key.keyType = CARD_KEY_RSA;
        if (!CopyPart(set, CKA_MODULUS, key.modulus, 513, &key.modulusLength) ||
            !CopyPart(set, CKA_PUBLIC_EXPONENT, key.publicExponent, 513, &key.publicExponentLength))
            return CKR_ATTRIBUTE_VALUE_INVALID;
        // The size in bits follows from the byte length of the modulus, so 256 bytes give 2048.
        key.keySize = key.modulusLength * 8;
    }
    else if (keyType == CKK_EC)
    {
        if (!set.Has(CKA_EC_PARAMS) || !set.Has(CKA_EC_POINT))
        {
            TraceWrite("HandlerSC - Must specify CKA_EC_PARAMS and CKA_EC_POINT");
            return CKR_TEMPLATE_INCOMPLETE;
        }
        key.keyType = CARD_KEY_EC;
        if (!CopyPart(set, CKA_EC_PARAMS, key.curveOid, CARD_KEY_OID_MAX, &key.curveOidLength))
        {
            TraceWrite("HandlerSC - Bad CKA_EC_PARAMS value");
            return CKR_TEMPLATE_INCONSISTENT;
        }
        if (!TakePoint(set, &key))
        {
            TraceWrite("HandlerSC - Bad CKA_EC_POINT value");
            return CKR_TEMPLATE_INCONSISTENT;
        }
        // The curve identifier is passed on undecoded here, so the size comes from the
        // coordinates: 32-byte halves give 256.
        key.keySize = key.coordinateSize * 8;
    }
    else
    {
        TraceWrite("HandlerSC - Only RSA/EC keys supported");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    const ProfileBytes label = BytesOf(set, CKA_LABEL);
    const ProfileBytes id = BytesOf(set, CKA_ID);
    CardPath path = c.path;
    // The flags go in by pointer and may be adjusted by the profile. The store object must be
    // built from the adjusted value, which is why they are not const.
    const CK_RV rv = c.profile->CreatePublicKey(keyType, &label, &id, &key, &flags, c.pin, &path);
    if (rv != CKR_OK)
        return rv;
    return c.handler.AddPublicKeyObject(c.slotId, c.profile, c.store, keyType, &path, id, label, flags, c.pin,
                                        handle);
}

// Works like CreatePublicKey but takes the secret parts as well, and leaves two store objects
// behind: a public one and the private one. Each check comes before the profile call, so an
// incomplete or inconsistent template changes nothing on the card.
CK_RV CreatePrivateKey(CreateContext& c, const CAttributes& set, CK_OBJECT_HANDLE* handle)
{
    CK_ULONG keyType = 0;
    if (!set.GetUlong(CKA_KEY_TYPE, &keyType))
    {
        TraceWrite("HandlerSC - CKA_KEY_TYPE not specified");
        return CKR_TEMPLATE_INCOMPLETE;
    }
    uint64_t flags = CommonFlags(set) | UnlessFalse(set, CKA_DECRYPT, HANDLER_FLAG_CRYPT) |
                     UnlessFalse(set, CKA_SIGN, HANDLER_FLAG_SIGN) |
                     UnlessFalse(set, CKA_SIGN_RECOVER, HANDLER_FLAG_SIGN_RECOVER) |
                     UnlessFalse(set, CKA_UNWRAP, HANDLER_FLAG_WRAP) |
                     UnlessFalse(set, CKA_DERIVE, HANDLER_FLAG_DERIVE);
    if (IsTrue(set, CKA_SENSITIVE))
        flags |= HANDLER_FLAG_SENSITIVE;
    // Exactly one of the two bits is set: a key that is not explicitly extractable is marked as a
    // card key.
    flags |= IsTrue(set, CKA_EXTRACTABLE) ? HANDLER_FLAG_EXTRACTABLE : HANDLER_FLAG_CARD_KEY;
    // An explicit CKA_ALWAYS_SENSITIVE decides; without it the bit follows HANDLER_FLAG_SENSITIVE,
    // which must therefore be set first. A template with only CKA_SENSITIVE true gets both bits,
    // and one that adds CKA_ALWAYS_SENSITIVE false gets just the first.
    if (set.Has(CKA_ALWAYS_SENSITIVE) ? IsTrue(set, CKA_ALWAYS_SENSITIVE)
                                      : (flags & HANDLER_FLAG_SENSITIVE) != 0)
        flags |= HANDLER_FLAG_ALWAYS_SENSITIVE;
    if (IsTrue(set, CKA_NEVER_EXTRACTABLE))
        flags |= HANDLER_FLAG_NEVER_EXTRACTABLE;
    flags |= c.pin->pinType;
    CardKeyRecord key;
    if (keyType == CKK_RSA)
    {
        // An RSA key can arrive in two forms: public exponent with both primes, or private
        // exponent with modulus. One complete form is enough, and a template holding pieces of
        // each but neither in full is refused.
        const bool crt = set.Has(CKA_PUBLIC_EXPONENT) && set.Has(CKA_PRIME_1) && set.Has(CKA_PRIME_2);
        const bool plain = set.Has(CKA_PRIVATE_EXPONENT) && set.Has(CKA_MODULUS);
        if (!crt && !plain)
        {
            TraceWrite("HandlerSC - Either CKA_PUBLIC_EXPONENT, CKA_PRIME_1 and CKA_PRIME_2");
            TraceWrite("HandlerSC - or CKA_PRIVATE_EXPONENT and CKA_MODULUS must be specified");
            return CKR_TEMPLATE_INCOMPLETE;
        }
        key.keyType = CARD_KEY_RSA;
        // All parts are copied whichever form was given. CopyPart passes over the absent ones, so
        // an error here means that a part was present but too long for its field.
        if (!CopyPart(set, CKA_MODULUS, key.modulus, 513, &key.modulusLength) ||
            !CopyPart(set, CKA_PUBLIC_EXPONENT, key.publicExponent, 513, &key.publicExponentLength) ||
            !CopyPart(set, CKA_PRIVATE_EXPONENT, key.privateExponent, 513, &key.privateExponentLength) ||
            !CopyPart(set, CKA_PRIME_1, key.primeP, 257, &key.primePLength) ||
            !CopyPart(set, CKA_PRIME_2, key.primeQ, 257, &key.primeQLength) ||
            !CopyPart(set, CKA_EXPONENT_1, key.exponentP, 257, &key.exponentPLength) ||
            !CopyPart(set, CKA_EXPONENT_2, key.exponentQ, 257, &key.exponentQLength) ||
            !CopyPart(set, CKA_COEFFICIENT, key.coefficient, 257, &key.coefficientLength))
            return CKR_ATTRIBUTE_VALUE_INVALID;
        key.keySize = key.modulusLength * 8;
    }
    else if (keyType == CKK_EC)
    {
        if (!set.Has(CKA_EC_PARAMS) || !set.Has(CKA_EC_POINT) || !set.Has(CKA_VALUE))
        {
            TraceWrite("HandlerSC - Must specify CKA_EC_PARAMS, CKA_EC_POINT and CKA_VALUE");
            return CKR_TEMPLATE_INCOMPLETE;
        }
        key.keyType = CARD_KEY_EC;
        uint64_t bits = 0;
        // The curve must be recognised, not just fit its field, because its bit size is needed to
        // check the lengths of the point and the private value below.
        if (!CopyPart(set, CKA_EC_PARAMS, key.curveOid, CARD_KEY_OID_MAX, &key.curveOidLength) ||
            !EccCurveBitsFromOid(key.curveOid, key.curveOidLength, bits))
        {
            TraceWrite("HandlerSC - Bad CKA_EC_PARAMS value");
            return CKR_TEMPLATE_INCONSISTENT;
        }
        const ProfileBytes value = BytesOf(set, CKA_VALUE);
        // TakePoint has to come first, as it sets the coordinateSize the other tests use. For a
        // 256-bit curve (256 + 7) / 8 is 32, for 521 bits it is 66, and both point halves and
        // private value must have exactly that length. A private value with its leading zero byte
        // removed is refused. The equality also bounds the copy below by the coordinate limit.
        if (!TakePoint(set, &key) || key.coordinateSize != value.length ||
            key.coordinateSize != (bits + 7) / 8)
        {
            TraceWrite("HandlerSC - Bad CKA_EC_POINT value");
            return CKR_TEMPLATE_INCONSISTENT;
        }
        std::memcpy(key.ecPrivate, value.data, value.length);
        key.ecPrivateLength = value.length;
        key.keySize = bits;
    }
    else
    {
        TraceWrite("HandlerSC - Only RSA/EC keys supported");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    const ProfileBytes label = BytesOf(set, CKA_LABEL);
    const ProfileBytes id = BytesOf(set, CKA_ID);
    CardPath path = c.path;
    const CK_RV rv = c.profile->CreatePrivateKey(keyType, &label, &id, &key, &flags, c.pin, &path);
    if (rv != CKR_OK)
        return rv;
    // The public object gets the same path, ID and label, with the private bit cleared so that it
    // can be seen without a login. Its result is not used: the private object added next decides
    // the outcome, and being last it also has the final say on the shared handle.
    c.handler.AddPublicKeyObject(c.slotId, c.profile, c.store, keyType, &path, id, label,
                                 flags & ~HANDLER_FLAG_PRIVATE, c.pin, handle);
    return c.handler.AddPrivateKeyObject(c.slotId, c.profile, c.store, keyType, &path, id, label, flags,
                                         c.pin, handle);
}

} // namespace

// Everything that can be refused without the card being changed is checked before OpenChange, so
// those exits need no closing step. The chosen creator then writes to the card and fills the
// handle. The CK_RV casts give all returns of the lambda one type, which its deduced return type
// requires.
CK_RV HandlerSC::CreateObject(CK_SLOT_ID slotId, CAttributes& pattern, CK_OBJECT_HANDLE* handle)
{
    return WithStore(slotId, HANDLER_UNLOCK_PLAIN, CKR_TOKEN_NOT_PRESENT,
                     [&](CProfile* profile, CStoreObject* store)
                     {
                         PinRecord pin;
                         if (!PrepareChange(*this, slotId, &pin))
                             return CK_RV(CKR_FUNCTION_FAILED);
                         // The slot's objects are loaded before the new one is added, so the store
                         // is up to date with the card when the creator enters its object.
                         LoadObjects(slotId, profile, &pin);
                         if (!CheckLogin(slotId, HANDLER_USER_ANY))
                         {
                             TraceWrite("HandlerSC - You must be logged on to create objects");
                             return CK_RV(CKR_USER_NOT_LOGGED_IN);
                         }
                         CK_ULONG objectClass = 0;
                         if (!pattern.GetUlong(CKA_CLASS, &objectClass))
                         {
                             TraceWrite("HandlerSC - Create object failed, CKA_CLASS not specified");
                             return CK_RV(CKR_TEMPLATE_INCOMPLETE);
                         }
                         CK_RV result = profile->FormatPin(PROFILE_PIN_VERIFY, &pin);
                         if (result != CKR_OK)
                         {
                             TraceWrite("HandlerSC - Failed to format pin");
                             return result;
                         }
                         CreateContext context{*this, slotId, profile, store, &pin, CardPath()};
                         // The template may carry a wished location. A path that SetPath rejects
                         // fails the call, while the key reference is optional and keeps its
                         // default when absent. The suggested mark tells the profile that the path
                         // came from the caller.
                         if (pattern.Has(HANDLER_ATTR_PATH))
                         {
                             const ProfileBytes suggested = BytesOf(pattern, HANDLER_ATTR_PATH);
                             if (!context.path.SetPath(suggested.data, suggested.length))
                                 return CK_RV(CKR_ATTRIBUTE_VALUE_INVALID);
                             CK_ULONG reference = 0;
                             if (pattern.GetUlong(HANDLER_ATTR_KEY_REFERENCE, &reference))
                                 context.path.reference = reference;
                             context.path.suggested = 1;
                         }
                         // From here on there is no early return: every case, the unsupported
                         // class included, falls through to CloseChange.
                         OpenChange(*this, slotId, profile);
                         switch (objectClass)
                         {
                         case CKO_DATA:
                             result = CreateDataObject(context, pattern, handle);
                             break;
                         case CKO_CERTIFICATE:
                             result = CreateCertificate(context, pattern, handle);
                             break;
                         case CKO_PUBLIC_KEY:
                             result = CreatePublicKey(context, pattern, handle);
                             break;
                         case CKO_PRIVATE_KEY:
                             result = CreatePrivateKey(context, pattern, handle);
                             break;
                         default:
                             TraceWrite("HandlerSC - Object type not supported");
                             result = CKR_FUNCTION_NOT_SUPPORTED;
                             break;
                         }
                         if (result != CKR_OK)
                             TraceWrite("HandlerSC - Create object failed");
                         CloseChange(*this, slotId, profile, &pin);
                         // Runs after the session has been closed and receives the final result,
                         // so that a PIN failure reported by the card can be acted on.
                         AfterPinOperation(slotId, profile, result);
                         return result;
                     });
}

// ---- Destroying objects -------------------------------------------------------------------

CK_RV HandlerSC::DestroyObject(CK_SLOT_ID slotId, CK_OBJECT_HANDLE handle)
{
    return WithStore(slotId, HANDLER_UNLOCK_PLAIN, CKR_TOKEN_NOT_PRESENT,
                     [&](CProfile* profile, CStoreObject* store)
                     {
                         PinRecord pin;
                         if (!PrepareChange(*this, slotId, &pin))
                             return CK_RV(CKR_OBJECT_HANDLE_INVALID);
                         // The class and location are read while the reference is held, and the
                         // object is released before any card work. After the release the pointer
                         // must not be used; the rest of the function works with the handle, class
                         // and path alone.
                         MyObject* object = StoredObject(store, handle);
                         if (object == nullptr)
                             return CK_RV(CKR_OBJECT_HANDLE_INVALID);
                         CK_ULONG objectClass = 0;
                         CardPath path;
                         object->GetUlong(CKA_CLASS, &objectClass);
                         PathOfObject(*object, &path);
                         store->Release(handle);
                         if (!CheckLogin(slotId, HANDLER_USER_ANY))
                         {
                             TraceWrite("HandlerSC - You must be logged on to destroy objects");
                             return CK_RV(CKR_USER_NOT_LOGGED_IN);
                         }
                         CK_RV result = profile->FormatPin(PROFILE_PIN_VERIFY, &pin);
                         if (result != CKR_OK)
                         {
                             TraceWrite("HandlerSC - Failed to format pin");
                             return result;
                         }
                         OpenChange(*this, slotId, profile);
                         switch (objectClass)
                         {
                         case CKO_DATA:
                             result = profile->DestroyDataObject(&path, &pin);
                             break;
                         case CKO_CERTIFICATE:
                             result = profile->DestroyCertificate(&path, &pin);
                             break;
                         case CKO_PUBLIC_KEY:
                             result = profile->DestroyPublicKey(&path, &pin);
                             break;
                         case CKO_PRIVATE_KEY:
                             result = profile->DestroyPrivateKey(&path, &pin);
                             break;
                         default:
                             TraceWrite("HandlerSC - Destroy object failed, object type not supported");
                             result = CKR_FUNCTION_NOT_SUPPORTED;
                             break;
                         }
                         // The store entry goes only after the card has confirmed the removal. If
                         // the card refuses, the object stays in the store and its handle remains
                         // usable.
                         if (result == CKR_OK)
                             store->Remove(handle);
                         CloseChange(*this, slotId, profile, &pin);
                         // A wrong PIN is reported as a general failure, so the caller of a
                         // destroy never sees CKR_PIN_INCORRECT from the card operation.
                         return result == CKR_PIN_INCORRECT ? CK_RV(CKR_FUNCTION_FAILED) : result;
                     });
}

// ---- Reading attributes -------------------------------------------------------------------

CK_RV HandlerSC::GetAttributeValue(CK_SLOT_ID slotId, CK_OBJECT_HANDLE handle, CAttributes& target,
                                   bool internal)
{
    Lock();
    const bool known = m_card != nullptr;
    // Set while the value is being read and acted on only after the lambda, when the object has
    // been released. Marking the slot earlier could disturb the store while its object is still in
    // use. The handler's lock is still held at that point.
    bool changedElsewhere = false;
    const CK_RV rv = Guarded(
        [&]
        {
            CProfile* profile = nullptr;
            CK_RV result = Begin(slotId, &profile);
            if (result != CKR_OK)
                return result;
            CStoreObject* store = nullptr;
            if (profile == nullptr || ProfileOfSlot(slotId, &store) == nullptr || store == nullptr)
                return known ? CK_RV(CKR_FUNCTION_FAILED) : CK_RV(CKR_OK);
            MyObject* object = StoredObject(store, handle);
            if (object == nullptr)
                return CK_RV(CKR_OBJECT_HANDLE_INVALID);
            object->Lock();
            const uint64_t flags = FlagsOfObject(*object);
            // A private object the session may not see gives the same code as an unknown handle,
            // so the answer does not reveal that it exists. Internal calls skip this check. The
            // object's own lock has to be undone on this path before the release.
            if (!internal && !MayReadPrivate(slotId, flags))
            {
                object->Unlock();
                store->Release(handle);
                TraceWrite("HandlerSC - Access of object not allowed");
                return CK_RV(CKR_OBJECT_HANDLE_INVALID);
            }
            object->Unlock();
            result = object->FillTemplate(target, internal);
            CK_ULONG objectClass = 0;
            object->GetUlong(CKA_CLASS, &objectClass);
            CardPath path;
            PathOfObject(*object, &path);
            // The stored attributes have already filled the template. The card is read only when
            // the caller asked for CKA_VALUE of a data object whose flags place the value on the
            // card or with the profile, and whose path and reference are both known.
            const bool fromCard =
                result == CKR_OK && target.Has(CKA_VALUE) && objectClass == CKO_DATA &&
                (flags & (HANDLER_FLAG_VALUE_FROM_CARD | HANDLER_FLAG_VALUE_BY_PROFILE)) != 0 &&
                object->Has(HANDLER_ATTR_PATH) && object->Has(HANDLER_ATTR_KEY_REFERENCE);
            if (!fromCard)
            {
                store->Release(handle);
                return result;
            }
            const bool text = (flags & HANDLER_FLAG_VALUE_TEXT) != 0;
            // The stored length sizes the read. When it is 0, or when the value is text that
            // conversion can change, 0x4000 (16384) bytes are offered instead.
            uint64_t size = object->GetLength(CKA_VALUE);
            if (size == 0 || text)
                size = 0x4000;
            // For text values the reference names the slot's PIN type in place of the stored key
            // reference.
            if (text)
                path.reference = PinTypeOfSlot(slotId, false);
            CBuffer value;
            // One byte more than the read may fill, which leaves room for a terminating zero. The
            // span is given the size without that byte.
            value.Resize(size + 1);
            CardSpan span{size, value.data};
            const bool read = ReadValueFromCard(profile, *object, flags, &path, &span, &changedElsewhere);
            // The object had to stay referenced until now, because ReadValueFromCard compares the
            // bytes it read with the object's label and stored value.
            store->Release(handle);
            if (!read)
                span.length = 0;
            // Text is converted in place and may change its length, so this is done only below
            // 16320 bytes, with at least 64 to spare. Longer text is returned as read. The zero is
            // written first because the final length is measured with strlen, and text with an
            // embedded zero therefore ends there.
            if (text && span.length < 0x4000 - 64)
            {
                value.data[span.length] = 0;
                HelperConvertLabel(reinterpret_cast<char*>(value.data), static_cast<size_t>(size));
                span.length = std::strlen(reinterpret_cast<char*>(value.data));
            }
            // After a failed read the length is 0 and the caller receives an empty value with a
            // null pointer; the read failure itself is only traced.
            return target.SetValue(CKA_VALUE, span.length ? value.data : nullptr,
                                   static_cast<CK_ULONG>(span.length));
        });
    if (changedElsewhere)
        SetExternUpdated(slotId);
    Unlock(HANDLER_UNLOCK_PLAIN);
    return rv;
}

// Objects without the private bit are open to everybody. A private one needs a login and, beyond
// that, an owner that shares a bit with the slot's PIN type, an SO owner, or a PIN type of 0 or
// 0xFF, which match any owner. With PIN type 2, an owner mask of 2 passes, and a mask of 4 fails
// unless that is the SO bit.
bool HandlerSC::MayReadPrivate(CK_SLOT_ID slotId, uint64_t flags)
{
    if ((flags & HANDLER_FLAG_PRIVATE) == 0)
        return true;
    const uint8_t pt = PinTypeOfSlot(slotId, true);
    const uint64_t mask = flags & HANDLER_FLAG_PIN_MASK;
    const bool logged = CheckLogin(slotId, HANDLER_USER_ANY);
    return logged && ((pt & mask) != 0 || (mask & CARD_PIN_SO) != 0 || pt == 0xFF || pt == 0);
}

bool HandlerSC::ReadValueFromCard(CProfile* profile, const MyObject& object, uint64_t flags, CardPath* path,
                                  CardSpan* span, bool* changedElsewhere)
{
    PinRecord empty;
    // Two kinds of value are read through the profile: those flagged so, and those whose path is
    // three bytes starting with FF FF. Other paths are read as files from the card, after their
    // application has been selected. Both ways use a blank PIN record.
    if ((flags & HANDLER_FLAG_VALUE_BY_PROFILE) != 0 ||
        (path->length == 3 && path->path[0] == 0xFF && path->path[1] == 0xFF))
    {
        const bool read = profile->ReadObjectData(path, span, &empty, 0) == CKR_OK;
        if (!read)
            TraceWrite("HandlerSC - Failed to update profile data object value");
        return read;
    }
    const bool read =
        profile->SelectApplication(path) == CKR_OK && m_card->ReadFile(path, span, &empty, 0) == CKR_OK;
    if (!read)
    {
        TraceWrite("HandlerSC - Failed to update card data object value");
        return false;
    }
    const ProfileBytes label = BytesOf(object, CKA_LABEL);
    const ProfileBytes stored = BytesOf(object, CKA_VALUE);
    // The object labelled UpdateCount serves as a change detector. If its fresh bytes differ from
    // the stored copy and the profile confirms that the card changed, the caller is told through
    // changedElsewhere. The read still succeeds, and the new value is returned to the caller.
    if (label.length == 11 && std::memcmp(label.data, "UpdateCount", 11) == 0 &&
        (stored.length != span->length ||
         (span->length != 0 && std::memcmp(stored.data, span->data, span->length) != 0)) &&
        profile->CheckCardChanged(false))
    {
        TraceWrite("HandlerSC - Card updated by another process");
        *changedElsewhere = true;
    }
    return true;
}

// ---- Changing attributes ------------------------------------------------------------------

CK_RV HandlerSC::PropagateId(CK_SLOT_ID, CProfile* profile, CStoreObject* store, PinRecord* pin,
                             MyObject* object, const ProfileBytes& newId)
{
    const ProfileBytes oldBytes = BytesOf(*object, CKA_ID);
    // An unchanged ID needs no search. The zero length is tested before memcmp so that two empty
    // IDs compare equal without their pointers being used.
    if (oldBytes.length == newId.length &&
        (newId.length == 0 || std::memcmp(oldBytes.data, newId.data, newId.length) == 0))
        return CKR_OK;
    // The old ID must be copied before SetValue replaces it, since oldBytes only views the
    // object's own value. The copy then serves as the search pattern.
    CBuffer oldId;
    oldId.Assign(oldBytes.data, oldBytes.length);
    CK_RV rv =
        object->SetValue(CKA_ID, newId.length ? newId.data : nullptr, static_cast<CK_ULONG>(newId.length));
    if (rv != CKR_OK)
        return rv;
    CAttributes pattern;
    pattern.Reset(32);
    // The changed object already carries the new ID at this point, so the search for the old one
    // finds its partners, such as the certificate or other key half, and not the object itself.
    pattern.SetValue(CKA_ID, oldId.length ? oldId.data : nullptr, static_cast<CK_ULONG>(oldId.length));
    // At most ten partners are handled in one call; count goes in as the room and comes out as the
    // number found.
    CK_OBJECT_HANDLE handles[10] = {};
    CK_ULONG count = 10;
    store->Find(pattern, handles, &count, 0, true);
    const bool autoUpdate = HandlerGlobalSettings().autoUpdateKeyId.load();
    for (CK_ULONG k = 0; k < count && k < 10; ++k)
    {
        MyObject* other = store->Get(handles[k]);
        if (other == nullptr)
            continue;
        CardPath path;
        PathOfObject(*other, &path);
        // With autoUpdateKeyId on, a partner on the card is changed on the card and in the store.
        // With it off, a partner on the card keeps its old ID. A partner without a location exists
        // just in the store and takes the new ID in both cases.
        const bool located = path.length != 0 || path.reference != 0;
        if (autoUpdate || !located)
        {
            if (autoUpdate && located)
            {
                CK_ULONG objectClass = 0;
                other->GetUlong(CKA_CLASS, &objectClass);
                profile->SetId(objectClass, &path, &newId, pin);
            }
            other->SetValue(CKA_ID, newId.length ? newId.data : nullptr, static_cast<CK_ULONG>(newId.length));
        }
        store->Release(handles[k]);
    }
    return CKR_OK;
}

// Applies the attributes one by one, each to the card first and then to the store object, and
// stops at the first failure. Changes made before that failure are kept; there is no rollback.
CK_RV HandlerSC::SetAttributeValue(CK_SLOT_ID slotId, CK_OBJECT_HANDLE handle, CAttributes& values)
{
    return WithStore(
        slotId, HANDLER_UNLOCK_PLAIN, CKR_TOKEN_NOT_PRESENT,
        [&](CProfile* profile, CStoreObject* store)
        {
            PinRecord pin;
            if (!PrepareChange(*this, slotId, &pin))
                return CK_RV(CKR_OBJECT_HANDLE_INVALID);
            MyObject* object = StoredObject(store, handle);
            if (object == nullptr)
                return CK_RV(CKR_OBJECT_HANDLE_INVALID);
            // Releases the object on every way out of the lambda. It is destroyed after the
            // closing steps at the end, so the object stays referenced for the whole change.
            struct Held
            {
                CStoreObject* store;
                CK_OBJECT_HANDLE handle;
                ~Held() { store->Release(handle); }
            } held{store, handle};
            // A template that already matches succeeds without opening a session or counting a
            // change, and this holds even for an object that is read-only.
            if (object->Matches(values))
            {
                TraceWrite("HandlerSC - Object update not needed");
                return CK_RV(CKR_OK);
            }
            CK_ULONG objectClass = 0;
            object->GetUlong(CKA_CLASS, &objectClass);
            CardPath path;
            PathOfObject(*object, &path);
            const uint64_t flags = FlagsOfObject(*object);
            const uint64_t mask = flags & HANDLER_FLAG_PIN_MASK;
            // The SO PIN may change any object. For another PIN the object must be modifiable and
            // have an owner: with an owner mask of 0 both bit tests give 0, so the change is
            // refused.
            const bool allowed =
                (pin.pinType & CARD_PIN_SO) != 0 ||
                ((flags & HANDLER_FLAG_MODIFIABLE) != 0 && ((pin.pinType & mask) != 0 || (mask & 0x0E) != 0));
            if (!allowed)
            {
                TraceWrite("HandlerSC - Object read only");
                return CK_RV(CKR_ATTRIBUTE_READ_ONLY);
            }
            const ProfileBytes label = BytesOf(*object, CKA_LABEL);
            // Decided before the loop, because setting CKA_LABEL there can replace the bytes that
            // label views. True means the update counter itself is being written, and CloseChange
            // then treats the counter differently.
            const bool counter = label.length == 11 && std::memcmp(label.data, "UpdateCount", 11) == 0;
            OpenChange(*this, slotId, profile);
            // All bits set asks Next for the first attribute; Next then moves the position on by
            // itself.
            CK_ULONG position = ~CK_ULONG(0);
            CK_ATTRIBUTE_TYPE type = 0;
            CK_ULONG itemFlags = 0;
            const void* value = nullptr;
            CK_ULONG length = 0;
            CK_RV result = CKR_OK;
            while (result == CKR_OK && values.Next(&type, &itemFlags, &value, &length, &position) == CKR_OK)
            {
                // A null or unavailable value is passed on as an empty one, so it clears the
                // attribute instead of being read through the marker pointer.
                const bool usable =
                    value != nullptr && reinterpret_cast<uintptr_t>(value) != kAttributeUnavailable;
                ProfileBytes bytes;
                bytes.data = usable ? static_cast<const uint8_t*>(value) : nullptr;
                bytes.length = usable ? length : 0;
                switch (type)
                {
                // The card is written first, and the store copy follows only on success, so that
                // the store does not show a label the card refused. The value and ID cases keep
                // the same order.
                case CKA_LABEL:
                    result = profile->SetLabel(objectClass, &path, &bytes, &pin);
                    if (result == CKR_OK)
                        result = object->SetValue(CKA_LABEL, bytes.data, static_cast<CK_ULONG>(bytes.length));
                    break;
                case CKA_VALUE:
                    result = profile->SetValue(objectClass, &path, &bytes, &pin);
                    if (result == CKR_OK)
                        result = object->SetValue(CKA_VALUE, bytes.data, static_cast<CK_ULONG>(bytes.length));
                    break;
                case CKA_ID:
                    result = profile->SetId(objectClass, &path, &bytes, &pin);
                    // The store side of an ID change goes through PropagateId, which sets the ID
                    // on this object and carries it to the others that shared the old one.
                    if (result == CKR_OK)
                        result = PropagateId(slotId, profile, store, &pin, object, bytes);
                    break;
                default:
                    TraceWrite("HandlerSC - Only possible to set CKA_LABEL, CKA_ID and CKA_VALUE");
                    // An attribute the object has but that cannot be changed is read-only; one it
                    // does not have is an invalid type.
                    result = object->Has(type) ? CKR_ATTRIBUTE_READ_ONLY : CKR_ATTRIBUTE_TYPE_INVALID;
                    break;
                }
            }
            // The profile gets the path by pointer and may have moved the object while writing.
            // Storing the new location lets later operations on this handle find it.
            if (result == CKR_OK)
            {
                object->SetValue(HANDLER_ATTR_PATH, path.length ? path.path : nullptr,
                                 static_cast<CK_ULONG>(path.length));
                SetUlong(*object, HANDLER_ATTR_KEY_REFERENCE, static_cast<CK_ULONG>(path.reference));
            }
            CloseChange(*this, slotId, profile, &pin, counter);
            AfterPinOperation(slotId, profile, result);
            return result;
        });
}

// ---- Searching ----------------------------------------------------------------------------

CK_RV HandlerSC::FindObjects(CK_SLOT_ID slotId, CAttributes& pattern, CK_OBJECT_HANDLE* handles,
                             CK_ULONG* count)
{
    Lock();
    const CK_RV rv = Guarded(
        [&]
        {
            CProfile* profile = nullptr;
            const CK_RV result = Begin(slotId, &profile);
            if (result != CKR_OK)
                return result;
            CStoreObject* store = nullptr;
            if (profile == nullptr || ProfileOfSlot(slotId, &store) == nullptr || store == nullptr)
            {
                *count = 0;
                return CK_RV(CKR_TOKEN_NOT_PRESENT);
            }
            // The login state is passed to the store's search, so that it can take account of it
            // when matching private objects.
            const bool user = CheckLogin(slotId, CKU_USER);
            PinRecord pin;
            GetPinRecord(slotId, &pin);
            // All ones means no class restriction. The value is set again when the pattern has no
            // CKA_CLASS, so that a failed GetUlong cannot leave another one behind. With a class
            // given, LoadObjects is told to load for that class.
            CK_ULONG selector = 0xFFFFFFFFu;
            if (!pattern.GetUlong(CKA_CLASS, &selector))
                selector = 0xFFFFFFFFu;
            LoadObjects(slotId, profile, &pin, selector);
            // An SO session searches with the SO's PIN type and as logged in, while any other
            // session uses the slot's PIN type and the user login found above.
            if (LoginType(slotId) == HANDLER_LOGIN_SO)
                return store->Find(pattern, handles, count, CARD_PIN_SO, true);
            return store->Find(pattern, handles, count, PinTypeOfSlot(slotId, true), user);
        });
    Unlock(HANDLER_UNLOCK_PLAIN);
    return rv;
}

// ---- Key operations -----------------------------------------------------------------------

namespace
{

// Local to this file, so the class declaration cannot name it; KeyOperationOnCard therefore takes
// an int, which the wrappers below cast from these values.
enum class KeyOperation
{
    Sign,
    Decrypt,
    Encrypt,
    Derive
};

} // namespace

// The common path of the four key operations. It finds the key's location and flags in the store,
// releases the object and leaves the computation to the profile. The output buffer's capacity is
// the limit offered to the profile, and its length is set only on success. No change is prepared
// or counted, as nothing on the card is meant to be altered.
CK_RV HandlerSC::KeyOperationOnCard(int operation, CK_SLOT_ID slotId, CK_MECHANISM_TYPE mechanism,
                                    CK_OBJECT_HANDLE key, const CBuffer& input, CBuffer& output,
                                    const CardSpan* parameter)
{
    const KeyOperation kind = static_cast<KeyOperation>(operation);
    bool singleUse = false;
    const CK_RV rv =
        WithStore(slotId, HANDLER_UNLOCK_PLAIN, CKR_TOKEN_NOT_PRESENT,
                  [&](CProfile* profile, CStoreObject* store)
                  {
                      PinRecord pin;
                      GetPinRecord(slotId, &pin);
                      MyObject* object = StoredObject(store, key);
                      if (object == nullptr)
                          return CK_RV(CKR_KEY_HANDLE_INVALID);
                      CardPath path;
                      PathOfObject(*object, &path);
                      const uint64_t flags = FlagsOfObject(*object);
                      store->Release(key);
                      CardSpan in{input.length, input.data};
                      CardSpan out{output.capacity, output.data};
                      CK_RV result = CKR_OK;
                      switch (kind)
                      {
                      case KeyOperation::Sign:
                          // Sign passes a span even when its caller gave no parameter, so the
                          // length has to be tested as well as the pointer. An empty parameter
                          // takes the plain Sign call.
                          result =
                              parameter != nullptr && parameter->length != 0
                                  ? profile->SignWithParameter(mechanism, parameter, &path, &pin, &in, &out)
                                  : profile->Sign(mechanism, &path, &pin, &in, &out);
                          break;
                      case KeyOperation::Decrypt:
                          result = profile->Decrypt(mechanism, parameter, &path, &pin, &in, &out);
                          break;
                      case KeyOperation::Encrypt:
                          result = profile->Encrypt(mechanism, &path, &pin, &in, &out);
                          break;
                      case KeyOperation::Derive:
                          result = profile->DeriveKey(mechanism, &path, &pin, &in, &out);
                          break;
                      }
                      if (result == CKR_OK)
                      {
                          // The reported length is capped at the capacity, so a profile that
                          // reports more than the room it was given cannot grow the buffer past
                          // its written bytes.
                          output.Resize(out.length <= output.capacity ? out.length : output.capacity);
                          // A key that demands authentication for each use ends the login after
                          // one successful signature or derivation. The flag carries this out of
                          // the lambda, so that Logout runs after WithStore has finished, and a
                          // failed attempt does not use up the login.
                          if ((kind == KeyOperation::Sign || kind == KeyOperation::Derive) &&
                              (flags & HANDLER_FLAG_ALWAYS_AUTHENTICATE) != 0)
                              singleUse = true;
                      }
                      AfterPinOperation(slotId, profile, result);
                      return result;
                  });
    if (singleUse)
    {
        TraceWrite("HandlerSC - Single use of key");
        Logout(slotId);
    }
    return rv;
}

// A null parameter becomes an empty span, which KeyOperationOnCard treats as no parameter at all.
CK_RV HandlerSC::Sign(CK_SLOT_ID slotId, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key,
                      const CBuffer& input, CBuffer& output, const CBuffer* parameter)
{
    // A mechanism parameter goes to the profile unchanged.
    const CardSpan span{parameter ? parameter->length : 0, parameter ? parameter->data : nullptr};
    return KeyOperationOnCard(static_cast<int>(KeyOperation::Sign), slotId, mechanism, key, input, output,
                              &span);
}

CK_RV HandlerSC::Decrypt(CK_SLOT_ID slotId, CK_MECHANISM_TYPE mechanism, const CBuffer& parameter,
                         CK_OBJECT_HANDLE key, const CBuffer& input, CBuffer& output)
{
    // The mechanism parameter goes to the profile unchanged.
    const CardSpan span{parameter.length, parameter.data};
    return KeyOperationOnCard(static_cast<int>(KeyOperation::Decrypt), slotId, mechanism, key, input, output,
                              &span);
}

// No parameter is handed over, and the profile's Encrypt takes none.
CK_RV HandlerSC::Encrypt(CK_SLOT_ID slotId, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key,
                         const CBuffer& input, CBuffer& output)
{
    return KeyOperationOnCard(static_cast<int>(KeyOperation::Encrypt), slotId, mechanism, key, input, output);
}

// The derivation parameter, such as the other party's public data, travels as the input of the
// operation, and the derived bytes arrive in output.
CK_RV HandlerSC::DeriveKey(CK_SLOT_ID slotId, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key,
                           const CBuffer& parameter, CBuffer& output)
{
    return KeyOperationOnCard(static_cast<int>(KeyOperation::Derive), slotId, mechanism, key, parameter,
                              output);
}

// ---- Key-pair generation ------------------------------------------------------------------

namespace
{

// The flags of a generated private key from its template.
uint64_t GeneratedPrivateFlags(const CAttributes& pv)
{
    uint64_t flags = CommonFlags(pv) | UnlessFalse(pv, CKA_DECRYPT, HANDLER_FLAG_CRYPT) |
                     UnlessFalse(pv, CKA_SIGN, HANDLER_FLAG_SIGN) |
                     UnlessFalse(pv, CKA_SIGN_RECOVER, HANDLER_FLAG_SIGN_RECOVER) |
                     UnlessFalse(pv, CKA_UNWRAP, HANDLER_FLAG_WRAP) |
                     (IsTrue(pv, CKA_DERIVE) ? HANDLER_FLAG_DERIVE : 0);
    // A generated key has no earlier history, so sensitive also means always sensitive, and not
    // extractable also means never extractable. CreatePrivateKey cannot conclude the latter for an
    // imported key and takes it from the template. Derivation, too, has to be asked for explicitly
    // here, while an import allows it unless told otherwise.
    if (IsTrue(pv, CKA_SENSITIVE))
        flags |= HANDLER_FLAG_SENSITIVE | HANDLER_FLAG_ALWAYS_SENSITIVE;
    if (IsTrue(pv, CKA_EXTRACTABLE))
        flags |= HANDLER_FLAG_EXTRACTABLE;
    else
        flags |= HANDLER_FLAG_CARD_KEY | HANDLER_FLAG_NEVER_EXTRACTABLE;
    return flags;
}

// The flags of a generated public key from its template.
uint64_t GeneratedPublicFlags(const CAttributes& bv)
{
    return CommonFlags(bv) | UnlessFalse(bv, CKA_ENCRYPT, HANDLER_FLAG_CRYPT) |
           UnlessFalse(bv, CKA_VERIFY, HANDLER_FLAG_SIGN) |
           UnlessFalse(bv, CKA_VERIFY_RECOVER, HANDLER_FLAG_SIGN_RECOVER) |
           UnlessFalse(bv, CKA_WRAP, HANDLER_FLAG_WRAP) | (IsTrue(bv, CKA_DERIVE) ? HANDLER_FLAG_DERIVE : 0);
}

// The key record of the generation from the public template: the curve of
// an EC key, exponent and size of an RSA key.
CK_RV GeneratedKeyRecord(CK_ULONG keyType, const CAttributes& bv, CardKeyRecord* key)
{
    if (keyType == CKK_EC)
    {
        if (!bv.Has(CKA_EC_PARAMS))
        {
            TraceWrite("HandlerSC - Must specify CKA_EC_PARAMS");
            return CKR_TEMPLATE_INCOMPLETE;
        }
        if (!CopyPart(bv, CKA_EC_PARAMS, key->curveOid, CARD_KEY_OID_MAX, &key->curveOidLength))
        {
            TraceWrite("HandlerSC - Bad CKA_EC_PARAMS value");
            return CKR_TEMPLATE_INCONSISTENT;
        }
        uint64_t bits = 0;
        // The curve must be known before generation starts, because no point is available yet from
        // which a size could be taken.
        if (!EccCurveBitsFromOid(key->curveOid, key->curveOidLength, bits))
        {
            TraceWrite("HandlerSC - Unsupported CKA_EC_PARAMS value");
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        key->keyType = CARD_KEY_EC;
        // Rounds up to whole bytes: 256 bits give 32 and 521 bits give 66.
        key->coordinateSize = (bits + 7) / 8;
        key->keySize = key->coordinateSize;
        return CKR_OK;
    }
    if (keyType == CKK_RSA)
    {
        CK_ULONG bits = 0;
        // Both the exponent and the modulus size are required, and the missing size is reported
        // with the same trace line. The modulus itself is not expected, as the card produces it.
        if (!bv.Has(CKA_PUBLIC_EXPONENT) || !bv.GetUlong(CKA_MODULUS_BITS, &bits))
        {
            TraceWrite("HandlerSC - CKA_PUBLIC_EXPONENT must be specified");
            return CKR_TEMPLATE_INCOMPLETE;
        }
        key->keyType = CARD_KEY_RSA;
        if (!CopyPart(bv, CKA_PUBLIC_EXPONENT, key->publicExponent, 513, &key->publicExponentLength))
            return CKR_ATTRIBUTE_VALUE_INVALID;
        key->keySize = bits;
        return CKR_OK;
    }
    TraceWrite("HandlerSC - Only RSA/ECC keys are supported");
    return CKR_ATTRIBUTE_VALUE_INVALID;
}

// A key pair the profile generated, to enter the store.
struct GeneratedPair
{
    CK_ULONG keyType = 0;
    // The ID and labels are views into the caller's templates, so a pair must not outlive them.
    // The ID comes from the public template and is used for both halves.
    ProfileBytes id;
    ProfileBytes publicLabel;
    ProfileBytes privateLabel;
    uint64_t publicFlags = 0;
    uint64_t privateFlags = 0;
    CardPath publicPath;
    CardPath privatePath;
};

// Builds the store objects of both halves.  When one fails, a half that did
// not enter the store is removed from the card through the profile; the
// caller destroys the halves that did.
CK_RV AddGeneratedPair(HandlerSC& handler, CK_SLOT_ID slotId, CProfile* profile, CStoreObject* store,
                       GeneratedPair& pair, PinRecord* pin, CK_OBJECT_HANDLE* madePublic,
                       CK_OBJECT_HANDLE* madePrivate)
{
    CK_RV result = CKR_OK;
    // When both halves share one place on the card, the public object is marked as a card key like
    // the private one.
    if ((pair.privateFlags & HANDLER_FLAG_CARD_KEY) != 0 && SamePath(pair.publicPath, pair.privatePath))
        pair.publicFlags |= HANDLER_FLAG_CARD_KEY;
    if (handler.AddPublicKeyObject(slotId, profile, store, pair.keyType, &pair.publicPath, pair.id,
                                   pair.publicLabel, pair.publicFlags, pin, madePublic) != CKR_OK)
    {
        TraceWrite("HandlerSC - Failed to load generated public key");
        result = CKR_FUNCTION_FAILED;
    }
    // Tried even if the public half failed, so that afterwards each handle tells on its own
    // whether its half is in the store. This relies on the caller setting both handles to 0
    // beforehand.
    if (handler.AddPrivateKeyObject(slotId, profile, store, pair.keyType, &pair.privatePath, pair.id,
                                    pair.privateLabel, pair.privateFlags, pin, madePrivate) != CKR_OK)
    {
        TraceWrite("HandlerSC - Failed to load generated private key");
        result = CKR_FUNCTION_FAILED;
    }
    if (result != CKR_OK && (*madePrivate == 0 || *madePublic == 0))
    {
        // A half that is not in the store is removed from the card through
        // the profile directly.
        if (*madePrivate == 0)
            profile->DestroyPrivateKey(&pair.privatePath, pin);
        // With a shared path, removing the public half would also hit the private key's place.
        // That place is cleared either by the call above or later by the caller, through the
        // private handle.
        if (*madePublic == 0 && !SamePath(pair.publicPath, pair.privatePath))
            profile->DestroyPublicKey(&pair.publicPath, pin);
    }
    return result;
}

} // namespace

// Generates the pair on the card, adds both halves to the store and reports either two handles or
// none. The public template alone supplies the key type, ID and key parameters; the private one
// adds its flags and label.
CK_RV HandlerSC::GenerateKeyPair(CK_SLOT_ID slotId, CK_MECHANISM_TYPE, CAttributes& publicPattern,
                                 CAttributes& privatePattern, CK_OBJECT_HANDLE* publicHandle,
                                 CK_OBJECT_HANDLE* privateHandle)
{
    CK_OBJECT_HANDLE madePublic = 0;
    CK_OBJECT_HANDLE madePrivate = 0;
    bool rollback = false;
    const CK_RV rv = WithStore(
        slotId, HANDLER_UNLOCK_PLAIN, CKR_TOKEN_NOT_PRESENT,
        [&](CProfile* profile, CStoreObject* store)
        {
            PinRecord pin;
            if (!PrepareChange(*this, slotId, &pin))
                return CK_RV(CKR_FUNCTION_FAILED);
            LoadObjects(slotId, profile, &pin);
            // The session is opened before the template and PIN are checked, unlike in
            // CreateObject, so each early exit below must go through refuse to end it.
            profile->StartSecureSession();
            PrepareProfile(slotId);
            // The steps before the generation end without counting a change.
            auto refuse = [&](CK_RV code)
            {
                profile->EndSecureSession();
                return code;
            };
            GeneratedPair pair;
            if (!publicPattern.GetUlong(CKA_KEY_TYPE, &pair.keyType))
            {
                TraceWrite("HandlerSC - CKA_KEY_TYPE not specified");
                return refuse(CKR_TEMPLATE_INCOMPLETE);
            }
            CK_RV result = profile->FormatPin(PROFILE_PIN_VERIFY, &pin);
            if (result != CKR_OK)
            {
                TraceWrite("HandlerSC - Failed to format pin");
                return refuse(result);
            }
            pair.privateFlags = GeneratedPrivateFlags(privatePattern) | pin.pinType;
            pair.publicFlags = GeneratedPublicFlags(publicPattern) | pin.pinType;
            CardKeyRecord key;
            key.generateOnCard = 1;
            result = GeneratedKeyRecord(pair.keyType, publicPattern, &key);
            if (result != CKR_OK)
                return refuse(result);
            pair.id = BytesOf(publicPattern, CKA_ID);
            pair.publicLabel = BytesOf(publicPattern, CKA_LABEL);
            pair.privateLabel = BytesOf(privatePattern, CKA_LABEL);
            result = profile->GenerateKeyPair(pair.keyType, &pair.id, &pair.publicLabel, &pair.privateLabel,
                                              pair.publicFlags, pair.privateFlags, &pin, &key,
                                              &pair.publicPath, &pair.privatePath);
            if (result != CKR_OK)
                TraceWrite("HandlerSC - Failed to generate key pair");
            else
            {
                result =
                    AddGeneratedPair(*this, slotId, profile, store, pair, &pin, &madePublic, &madePrivate);
                // Only a pair that was generated but could not be fully added needs undoing. If
                // the generation itself failed, both handles are still 0 and there is nothing to
                // destroy.
                rollback = result != CKR_OK;
            }
            CloseChange(*this, slotId, profile, &pin);
            AfterPinOperation(slotId, profile, result);
            return result;
        });
    // Done after WithStore has returned, because DestroyObject enters WithStore itself and opens
    // its own session. A half without a handle was already dealt with by AddGeneratedPair.
    if (rollback)
    {
        if (madePrivate != 0)
            DestroyObject(slotId, madePrivate);
        if (madePublic != 0)
            DestroyObject(slotId, madePublic);
        TraceWrite("HandlerSC - Failed to load generated key pair");
        // The handles are cleared so that the caller does not receive those of destroyed objects.
        // The failure from the lambda is still what the function returns.
        madePrivate = madePublic = 0;
    }
    // Either output pointer may be null. After any failure the value written is 0.
    if (publicHandle)
        *publicHandle = madePublic;
    if (privateHandle)
        *privateHandle = madePrivate;
    return rv;
}

// ---- Random numbers -----------------------------------------------------------------------

CK_RV HandlerSC::SeedRandom(CK_SLOT_ID slotId, const CBuffer& seed)
{
    Lock();
    const CK_RV rv = Guarded(
        [&]
        {
            // Random numbers need just the card, not a profile or store, so neither Begin nor
            // WithStore is used. A card not yet known is looked for once, and failure to find it
            // is reported as an absent token.
            if (m_card == nullptr && DetectCard(false) != CKR_OK)
                return CK_RV(CKR_TOKEN_NOT_PRESENT);
            return m_card->SeedRandom(PinTypeOfSlot(slotId, true), seed.data, seed.length);
        });
    Unlock(HANDLER_UNLOCK_PLAIN);
    return rv;
}

CK_RV HandlerSC::GenerateRandom(CK_SLOT_ID slotId, CBuffer& output)
{
    Lock();
    const CK_RV rv = Guarded(
        [&]
        {
            if (m_card == nullptr && DetectCard(false) != CKR_OK)
                return CK_RV(CKR_TOKEN_NOT_PRESENT);
            // The buffer's capacity says how many bytes are wanted, so the caller must reserve
            // that room first. The length is updated only on success and never beyond the
            // capacity.
            CardSpan span{output.capacity, output.data};
            const CK_RV result = m_card->GenerateRandom(PinTypeOfSlot(slotId, true), &span);
            if (result == CKR_OK)
                output.Resize(span.length <= output.capacity ? span.length : output.capacity);
            return result;
        });
    Unlock(HANDLER_UNLOCK_PLAIN);
    return rv;
}
