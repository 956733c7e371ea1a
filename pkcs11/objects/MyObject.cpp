/*
 * Builds a PKCS#11 object's attribute set, either from an application's template (Validate,
 * through Build) or from stored attribute records (SetAttributes). Both paths reset the set, fill
 * it, then call AddDependingValues, which computes attributes from those already there, so the
 * class, key type and value must be in place by then. Only Build starts from the class defaults,
 * rejects types outside them and ends with Check. Each object is worked on under a CriticalHold,
 * and a hold that fails is reported as CKR_HOST_MEMORY by the building methods. The friendly name
 * format is shared by all objects and has its own mutex.
 */
#include "pkcs11/objects/MyObject.h"

#include "foundation/util/CriticalHold.h"
#include "pkcs11/objects/AttributeTable.h"

#include "foundation/trace/Trace.h"
#include "pkcs11/objects/ObjectCertificate.h"
#include "pkcs11/types/Pkcs11Names.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace
{

// [Pkcs11] FriendlyName as the module last read it.
std::mutex g_friendlyNameLock;
// Read and written only under the lock above; holds at most 255 characters and the terminator.
char g_friendlyName[256] = "";

// Hands out a copy so that a caller can format with it after the lock is released, while
// SetFriendlyNameFormat may already be replacing the text.
void CopyFriendlyNameFormat(char* out, size_t size)
{
    std::lock_guard<std::mutex> hold(g_friendlyNameLock);
    std::snprintf(out, size, "%s", g_friendlyName);
}

// Items from DefaultItem point at these two constants, so they need static storage: a local would
// be gone once the item is returned.
const CK_BBOOL kTrueValue = CK_TRUE;
const CK_BBOOL kFalseValue = CK_FALSE;

// The item of a row in an object of the kind: the row's default, flagged
// read-only and withheld as the row says for the kind's class.  Bit 1 marks
// every default whose value is not withheld.
AttributeItem DefaultItem(const AttributeRow& row, ObjectKind kind)
{
    // The readOnly and withheld masks are tested with this bit, so one table row can give
    // different flags to different kinds.
    const uint8_t classBit = ObjectKindClassBit(kind);
    CK_ULONG flags = 0;
    if (row.readOnly & classBit)
        flags |= kAttributeReadOnly;
    if (row.withheld & classBit)
        flags |= kAttributeWithheld;
    else
        flags |= kAttributePublicDefault;
    AttributeItem item{row.type, flags, nullptr, 0};
    switch (row.DefaultIn(kind))
    {
    // Both leave a null value of length 0. AddDefaults tells them apart: it skips None rows, so
    // the type is absent, while an Empty row makes the type present without content.
    case AttributeDefault::None:
    case AttributeDefault::Empty:
        break;
    case AttributeDefault::True:
        item.value = const_cast<CK_BBOOL*>(&kTrueValue);
        item.length = 1;
        break;
    case AttributeDefault::False:
        item.value = const_cast<CK_BBOOL*>(&kFalseValue);
        item.length = 1;
        break;
    case AttributeDefault::Unavailable:
        // The marker is stored in the pointer itself, with length 0. It may be compared, as
        // HasAvailable does, but not dereferenced.
        item.value = reinterpret_cast<void*>(kAttributeUnavailable);
        break;
    }
    return item;
}

// True when the item is there with a value (possibly empty), not one that
// is unavailable.
bool HasAvailable(const CAttributes& set, CK_ATTRIBUTE_TYPE type, CK_ULONG* length = nullptr)
{
    const void* value = nullptr;
    CK_ULONG stored = 0;
    if (set.GetValueRef(type, &value, &stored) != CKR_OK ||
        reinterpret_cast<uintptr_t>(value) == kAttributeUnavailable)
        return false;
    // Left untouched when the answer is false, so a caller's initial value survives;
    // AddDependingValues counts on its 0 staying 0.
    if (length)
        *length = stored;
    return true;
}

uint32_t ReadBigEndian32(const uint8_t* p)
{
    // Each byte is widened before the shift, as a promoted int could be shifted into its sign bit.
    // Bytes 00 00 01 02 give 258. The caller must have checked that four bytes are there.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

constexpr const char* kFallbackLabelFormat = "%subject.2.5.4.3% (%issuer.2.5.4.3%)";
// Type, flags and value length, four bytes each, ahead of the value bytes.
constexpr size_t kRecordHeader = 12;

} // namespace

MyObject::~MyObject()
{
    // Decided here because the test reads CKA_CLASS and CKA_PRIVATE, which are gone once the base
    // class destructor has run.
    if (HoldsOnlyPublicValues())
        ReleaseUnwiped();
}

bool MyObject::HoldsOnlyPublicValues() const
{
    CriticalHold hold(*this);
    CK_OBJECT_CLASS objectClass = 0;
    bool isPrivate = true;
    // Every doubt answers false: a failed hold, a missing class or a missing CKA_PRIVATE. The
    // destructor then takes the wiping path.
    return hold.IsHeld() && GetUlong(CKA_CLASS, &objectClass) &&
           (objectClass == CKO_DATA || objectClass == CKO_CERTIFICATE) && GetFlag(CKA_PRIVATE, &isPrivate) &&
           !isPrivate;
}

CK_RV MyObject::AddDefaults(CK_OBJECT_CLASS objectClass, CK_ULONG type)
{
    ObjectKind kind;
    if (!ObjectKindOf(objectClass, type, &kind))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    const std::span<const AttributeRow> rows = AttributeRows();
    // Counted beforehand with the same None test as the loop below, so Reset is given the exact
    // number of items to come.
    CK_ULONG count = 0;
    for (const AttributeRow& row : rows)
        count += row.DefaultIn(kind) != AttributeDefault::None ? 1 : 0;
    CK_RV rv = Reset(count);
    for (size_t i = 0; rv == CKR_OK && i < rows.size(); ++i)
    {
        if (rows[i].DefaultIn(kind) == AttributeDefault::None)
            continue;
        rv = SetItem(DefaultItem(rows[i], kind));
        if (rv != CKR_OK)
            TraceWrite("Attributes - Set value failed for type 0x%.8X", rows[i].type);
    }
    return rv;
}

CK_RV MyObject::Validate(const CAttributes& pattern, const KeyHistory* history)
{
    return Build(pattern, history, nullptr);
}

CK_RV MyObject::Validate(CAttributes& pattern, const KeyHistory* history, PatternUse use)
{
    return Build(pattern, history, use == PatternUse::Consumed ? &pattern : nullptr);
}

// When consumed is not null it is the same set as pattern. Errors from the class and type checks
// leave the object untouched; from AddDefaults on, an error can leave it reset or partly filled,
// as nothing is rolled back.
CK_RV MyObject::Build(const CAttributes& pattern, const KeyHistory* history, CAttributes* consumed)
{
    CriticalHold hold(*this);
    CriticalHold holdPattern(pattern);
    if (!hold.IsHeld() || !holdPattern.IsHeld())
        return CKR_HOST_MEMORY;

    CK_OBJECT_CLASS objectClass = 0;
    if (!pattern.GetUlong(CKA_CLASS, &objectClass))
    {
        TraceWrite("Object - CKA_CLASS not specified");
        return CKR_TEMPLATE_INCOMPLETE;
    }
    // Stays 0 for a class without a subtype, such as CKO_DATA, and goes to AddDefaults like that.
    CK_ULONG kind = 0;
    if (objectClass == CKO_CERTIFICATE && !pattern.GetUlong(CKA_CERTIFICATE_TYPE, &kind))
    {
        TraceWrite("Object - CKA_CERTIFICATE_TYPE not specified");
        return CKR_TEMPLATE_INCOMPLETE;
    }
    if ((objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY || objectClass == CKO_SECRET_KEY) &&
        !pattern.GetUlong(CKA_KEY_TYPE, &kind))
    {
        TraceWrite("Object - CKA_KEY_TYPE not specified");
        return CKR_TEMPLATE_INCOMPLETE;
    }

    // Must come before the template's values: the defaults double as the list of permitted types,
    // since Has below finds just the types that this call put in the set.
    CK_RV rv = AddDefaults(objectClass, kind);
    if (rv != CKR_OK)
    {
        TraceWrite("Object - Failed to add default values");
        return rv;
    }

    CK_ATTRIBUTE_TYPE type = 0;
    CK_ULONG flags = 0;
    const void* value = nullptr;
    CK_ULONG length = 0;
    CK_ULONG position = ~CK_ULONG(0);
    // A template the caller drops afterwards hands its values over when
    // every attribute of it is one the object may take; otherwise (and when
    // its block has no room) the loop below copies them and says what is wrong.
    bool taken = false;
    if (consumed)
    {
        bool acceptable = true;
        // This pass only inspects. Nothing is moved until every attribute has passed, so a refused
        // template still has its values for the copying loop to report on.
        while (acceptable && pattern.Next(&type, &flags, &value, &length, &position) == CKR_OK)
            acceptable = Has(type) && !IsKeyHistoryType(type);
        taken = acceptable && TakeValues(*consumed);
        // Next advances position, so the copying loop needs a fresh start; otherwise it would miss
        // the attributes already visited.
        position = ~CK_ULONG(0);
    }
    while (!taken && pattern.Next(&type, &flags, &value, &length, &position) == CKR_OK)
    {
        if (!Has(type))
        {
            TraceWrite("Object - Type %s not allowed", Pkcs11AttributeName(type));
            return CKR_ATTRIBUTE_TYPE_INVALID;
        }
        // Whether a key was made here and kept protected is the token's
        // record, never a claim of the template.
        if (IsKeyHistoryType(type))
        {
            TraceWrite("Object - Type %s is set by the token", Pkcs11AttributeName(type));
            return CKR_ATTRIBUTE_READ_ONLY;
        }
        rv = SetValue(type, value, length);
        if (rv != CKR_OK)
        {
            TraceWrite("Object - Bad value for %s", Pkcs11AttributeName(type));
            // Lack of memory is passed on as it is; every other reason becomes an invalid value.
            return rv == CKR_HOST_MEMORY ? rv : CKR_ATTRIBUTE_VALUE_INVALID;
        }
    }
    // Done for taken and copied templates alike. A null history writes a default KeyHistory rather
    // than skipping the step.
    rv = SetKeyHistory(history ? *history : KeyHistory{});
    if (rv != CKR_OK)
        return rv;

    rv = AddDependingValues();
    if (rv != CKR_OK)
    {
        TraceWrite("Object - Failed to add depending values");
        return rv;
    }
    // Comes last so that the check sees the derived values too.
    if (!Check())
    {
        TraceWrite("Object - Object not valid");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return CKR_OK;
}

CK_RV MyObject::SetAttributes(CK_ULONG count, const uint8_t* records, size_t length)
{
    CriticalHold hold(*this);
    if (!hold.IsHeld())
        return CKR_HOST_MEMORY;
    // With length 0 a null pointer is never read: any count above 0 fails at the first header
    // check.
    if (!records)
        length = 0;
    // Every record takes at least its header: a count beyond that is
    // malformed and must not size the set.
    const CK_ULONG possible = static_cast<CK_ULONG>(length / kRecordHeader);
    // For example, a count of 1000 with 40 bytes of input sizes the set for 40 / 12 = 3 items.
    CK_RV rv = Reset(count < possible ? count : possible);
    if (rv != CKR_OK)
        return rv;

    size_t offset = 0;
    for (CK_ULONG i = 0; i < count; ++i)
    {
        // Cannot wrap: offset only moves past a record that was found to fit, so it never exceeds
        // length.
        const size_t left = length - offset;
        bool refused = left < kRecordHeader;
        uint32_t size = 0;
        if (!refused)
        {
            const uint8_t* record = records + offset;
            size = ReadBigEndian32(record + 8);
            // Compared by subtraction, since adding the header to a huge size could overflow. With
            // 20 bytes left, a size of 8 fits and 9 is refused.
            refused = size > left - kRecordHeader;
            if (!refused)
            {
                AttributeItem item{ReadBigEndian32(record), ReadBigEndian32(record + 4),
                                   size ? const_cast<uint8_t*>(record + kRecordHeader) : nullptr, size};
                refused = SetItem(item) != CKR_OK;
            }
        }
        if (refused)
        {
            TraceWrite("Object - Failed to set attribute");
            // Leaves the loop but not the method: records accepted so far stay, and the derived
            // values are still computed from them.
            break;
        }
        offset += kRecordHeader + size;
    }

    rv = AddDependingValues();
    if (rv != CKR_OK)
        TraceWrite("Object - Failed to add depending values");
    return rv;
}

CK_RV MyObject::AddDependingValues()
{
    // Build and SetAttributes call this while already holding the object, so the lock has to be
    // re-entrant.
    CriticalHold hold(*this);
    if (!hold.IsHeld())
        return CKR_HOST_MEMORY;
    CK_RV rv = CKR_OK;
    auto set = [&](CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length)
    {
        // A failure does not stop the later values from being set; the first error is the one
        // returned.
        const CK_RV result = SetValue(type, length ? value : nullptr, length);
        if (rv == CKR_OK)
            rv = result;
    };

    bool flag = false;
    // Derived only when absent, so a recorded history is not overwritten by the present state of
    // CKA_SENSITIVE.
    if (!Has(CKA_ALWAYS_SENSITIVE) && GetFlag(CKA_SENSITIVE, &flag))
    {
        const CK_BBOOL always = flag ? CK_TRUE : CK_FALSE;
        set(CKA_ALWAYS_SENSITIVE, &always, 1);
    }
    if (!Has(CKA_NEVER_EXTRACTABLE) && GetFlag(CKA_EXTRACTABLE, &flag))
    {
        // Inverted: a key that is extractable now cannot count as never extractable.
        const CK_BBOOL never = flag ? CK_FALSE : CK_TRUE;
        set(CKA_NEVER_EXTRACTABLE, &never, 1);
    }

    CK_OBJECT_CLASS objectClass = 0;
    CK_KEY_TYPE keyType = 0;
    const bool hasClass = GetUlong(CKA_CLASS, &objectClass);
    const bool hasKeyType = GetUlong(CKA_KEY_TYPE, &keyType);

    if (hasClass && objectClass == CKO_SECRET_KEY && hasKeyType &&
        (keyType == CKK_GENERIC_SECRET || keyType == CKK_RC2 || keyType == CKK_RC4 || keyType == CKK_AES))
    {
        // A key whose value is not held here (not extractable) keeps the
        // length it was given; only a length nobody gave becomes 0.
        CK_ULONG valueLength = 0;
        // An available value decides: 32 bytes give 32 even if 16 was stated. With the value
        // unavailable and a length of 16 present, nothing is written.
        if (HasAvailable(*this, CKA_VALUE, &valueLength) || !HasAvailable(*this, CKA_VALUE_LEN))
        {
            const CK_ULONG bytes = valueLength;
            set(CKA_VALUE_LEN, &bytes, sizeof bytes);
        }
    }

    if (hasClass && objectClass == CKO_PUBLIC_KEY && hasKeyType && keyType == CKK_RSA)
    {
        // Counts whole stored bytes, so a 256-byte modulus gives 2048.
        const CK_ULONG bits = GetLength(CKA_MODULUS) * 8;
        set(CKA_MODULUS_BITS, &bits, sizeof bits);
    }

    ObjectCertificate certificate;
    // Load comes last in the condition, so only certificates are decoded. The decoder keeps its
    // own copy of the value, which lets the fields below be passed to set while this object
    // changes.
    if (hasClass && objectClass == CKO_CERTIFICATE && certificate.Load(*this))
    {
        set(CKA_SUBJECT, certificate.Subject().data, certificate.Subject().length);
        set(CKA_ISSUER, certificate.Issuer().data, certificate.Issuer().length);
        // The serial number's whole DER INTEGER, as PKCS#11 defines it and
        // as peers compare it with their own issuer-and-serial records.  It
        // is derived afresh from the value whenever an object is built, so a
        // soft-token file that stored the bare content bytes reads back in
        // this form too.
        const DerValue& serial = certificate.SerialNumber();
        set(CKA_SERIAL_NUMBER, serial.data, serial.length);
        // Only raised here: for other certificates CKA_TRUSTED keeps what it had.
        if (certificate.IsCa(true))
            set(CKA_TRUSTED, &kTrueValue, 1);

        char friendlyName[256];
        CopyFriendlyNameFormat(friendlyName, sizeof friendlyName);
        char label[256];
        // A configured format replaces even a label that came with the template, provided it
        // yields some text.
        if (friendlyName[0] && std::strcmp(friendlyName, "none") != 0 &&
            certificate.FormatText(friendlyName, label, sizeof label) && label[0])
        {
            set(CKA_LABEL, label, static_cast<CK_ULONG>(std::strlen(label)));
            TraceWrite("Object - Set friendly name as label: '%s'", static_cast<const char*>(label));
        }
        // Reads the length after the step above, so a label from the format or from the template
        // keeps the fallback out.
        if (GetLength(CKA_LABEL) == 0 && certificate.FormatText(kFallbackLabelFormat, label, sizeof label) &&
            label[0])
        {
            set(CKA_LABEL, label, static_cast<CK_ULONG>(std::strlen(label)));
            TraceWrite("Object - Set friendly name as label: '%s'", static_cast<const char*>(label));
        }

        const DerValue& usage = certificate.KeyUsageBits();
        // X.509 numbers key usage bits from the top of the first byte, which makes 0x40 bit 1,
        // nonRepudiation. A byte of 0xC0 gives true, 0x80 false, and a missing extension false.
        const CK_BBOOL nonRepudiation = (!usage.Empty() && (usage.data[0] & 0x40) != 0) ? CK_TRUE : CK_FALSE;
        set(CKA_VENDOR_NON_REPUDIATION, &nonRepudiation, 1);
        set(CKA_VENDOR_DUPLICATE, &kFalseValue, 1);
    }

    if (hasClass && objectClass == CKO_PRIVATE_KEY && hasKeyType && keyType == CKK_EC)
    {
        CK_ULONG pointLength = 0;
        // Only a point that is present but empty is computed; a filled one is kept and an
        // unavailable one left alone.
        if (HasAvailable(*this, CKA_EC_POINT, &pointLength) && pointLength == 0)
            AddEcPoint(); // without a private value the point stays empty
    }
    return rv;
}

// Templates of other kinds pass untouched, as does one without a key type, which Build refuses
// later. For RSA the pattern itself may change: given e, p and q, CompleteRsaKey writes the
// remaining parts into it, so a Validate that follows sees the full key.
bool ObjectCheckTemplate(CK_OBJECT_CLASS objectClass, CAttributes& pattern)
{
    CK_KEY_TYPE keyType = 0;
    if (objectClass != CKO_PRIVATE_KEY || !pattern.GetUlong(CKA_KEY_TYPE, &keyType) || keyType != CKK_RSA)
        return true;
    if (pattern.CompleteRsaKey() != CKR_OK)
    {
        TraceWrite("Session - Failed to verify key attributes");
        return false;
    }
    return true;
}

void MyObject::SetFriendlyNameFormat(const char* format)
{
    std::lock_guard<std::mutex> hold(g_friendlyNameLock);
    // Text beyond 255 characters is cut. The new format affects labels derived from now on;
    // existing objects keep theirs until their depending values are computed again.
    std::snprintf(g_friendlyName, sizeof g_friendlyName, "%s", format ? format : "");
}
