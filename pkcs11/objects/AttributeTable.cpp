/*
 * Holds one table that gives each attribute type its value size, trace treatment, rules and
 * default per kind of object. RowIndex sorts pointers to the rows by type once, and the query
 * functions find a row through AttributeRowOf and read a column from it. The table itself keeps
 * its written order, which AttributeRows hands out. ObjectKindOf and ObjectKindClassBit work
 * without the table: they turn a class and type into the kind that selects a default column, and
 * that kind into the bit used in the read-only and withheld columns.
 */
#include "pkcs11/objects/AttributeTable.h"

#include "pkcs11/types/Pkcs11Vendor.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace
{

using Size = AttributeSize;
using Trace = AttributeTrace;

// Cells of the default columns.
constexpr AttributeDefault no = AttributeDefault::None;
// Differs from no: the kind has the attribute, and it starts out empty. CKA_ID is no for data
// objects and E for the other seven kinds.
constexpr AttributeDefault E = AttributeDefault::Empty;
// T and F fill the Size::Flag rows, and also CKA_ALWAYS_AUTHENTICATE, which is Size::Any but still
// defaults to false.
constexpr AttributeDefault T = AttributeDefault::True;
constexpr AttributeDefault F = AttributeDefault::False;
// The kind has the attribute, but the table offers no value for it. It stands where a made-up
// default would be wrong, such as the class, the key type or an RSA modulus.
constexpr AttributeDefault U = AttributeDefault::Unavailable;

// The history of a key: kept by the token, refused in every template.
constexpr uint32_t kHistory =
    kRuleNoCreate | kRuleNoGenerate | kRuleNoCopy | kRuleNoUnwrap | kRuleNoDerive | kRuleNotCopied;
// What a new key's maker works out itself from the key's value.
constexpr uint32_t kMadeLength = kRuleNoCopy | kRuleNoUnwrap | kRuleNoDerive | kRuleNotCopied;

// clang-format off
// Columns: type, size, trace, rules, classes where read-only, classes where
// withheld, then the defaults per kind in ObjectKind order: data,
// certificate, RSA public, EC public, RSA private, EC private, secret, DES
// (no: the kind has no such attribute).  The order of the rows is the order
// of an object's items.
const AttributeRow kRows[] = {
    {CKA_CLASS,                    Size::Word, Trace::Masked, kRuleObjectKind,                 kInAllClasses,  0,            {U,  U,  U,  U,  U,  U,  U,  U}},
    {CKA_TOKEN,                    Size::Flag, Trace::Masked, 0,                               kInAllClasses,  0,            {F,  F,  F,  F,  F,  F,  F,  F}},
    {CKA_PRIVATE,                  Size::Flag, Trace::Masked, 0,                               kInAllClasses,  0,            {F,  F,  F,  F,  F,  F,  F,  F}},
    {CKA_MODIFIABLE,               Size::Flag, Trace::Masked, 0,                               kInAllClasses,  0,            {T,  T,  T,  T,  T,  T,  T,  T}},
    {CKA_LABEL,                    Size::Any,  Trace::Public, 0,                               0,              0,            {E,  E,  E,  E,  E,  E,  E,  E}},
    {CKA_VENDOR_CARD_LINK,         Size::Any,  Trace::Masked, 0,                               0,              0,            {E,  E,  E,  E,  E,  E,  E,  E}},
    {CKA_VENDOR_CARD_REF,          Size::Any,  Trace::Masked, 0,                               0,              0,            {E,  E,  E,  E,  E,  E,  E,  E}},
    {CKA_VENDOR_CARD_FLAGS,        Size::Any,  Trace::Masked, 0,                               0,              0,            {E,  E,  E,  E,  E,  E,  E,  E}},
    {CKA_VENDOR_CARD_INFO,         Size::Any,  Trace::Masked, 0,                               kInAllClasses,  0,            {E,  E,  E,  E,  E,  E,  E,  E}},
    {CKA_VENDOR_KEY_SLOT,          Size::Any,  Trace::Masked, kRuleNotCopied,                  kInAllClasses,  0,            {E,  E,  E,  E,  E,  E,  E,  E}},
    {CKA_KEY_TYPE,                 Size::Word, Trace::Masked, kRuleObjectKind,                 kInAllClasses,  0,            {no, no, U,  U,  U,  U,  U,  U}},
    {CKA_ID,                       Size::Any,  Trace::Public, 0,                               0,              0,            {no, E,  E,  E,  E,  E,  E,  E}},
    {CKA_START_DATE,               Size::Any,  Trace::Public, 0,                               0,              0,            {no, no, E,  E,  E,  E,  E,  E}},
    {CKA_END_DATE,                 Size::Any,  Trace::Public, 0,                               0,              0,            {no, no, E,  E,  E,  E,  E,  E}},
    {CKA_DERIVE,                   Size::Flag, Trace::Masked, 0,                               0,              0,            {no, no, F,  F,  F,  F,  F,  F}},
    {CKA_LOCAL,                    Size::Flag, Trace::Masked, kHistory,                        kInAllClasses,  0,            {no, no, F,  F,  F,  F,  F,  F}},
    {CKA_VENDOR_GENERATOR,         Size::Any,  Trace::Masked, 0,                               kInAllClasses,  0,            {no, no, E,  E,  E,  E,  E,  E}},
    {CKA_VENDOR_GENERATOR_VERSION, Size::Any,  Trace::Masked, 0,                               kInAllClasses,  0,            {no, no, E,  E,  E,  E,  E,  E}},
    {CKA_VENDOR_DATA_INFO,         Size::Any,  Trace::Masked, 0,                               kInAllClasses,  0,            {E,  no, no, no, no, no, no, no}},
    {CKA_OBJECT_ID,                Size::Any,  Trace::Public, 0,                               kInAllClasses,  0,            {E,  no, no, no, no, no, no, no}},
    {CKA_APPLICATION,              Size::Any,  Trace::Public, 0,                               0,              0,            {E,  no, no, no, no, no, no, no}},
    {CKA_CERTIFICATE_TYPE,         Size::Word, Trace::Masked, kRuleObjectKind,                 kInAllClasses,  0,            {no, U,  no, no, no, no, no, no}},
    {CKA_TRUSTED,                  Size::Flag, Trace::Masked, kHistory & ~kRuleNoCreate,       kInAllClasses,  0,            {no, F,  F,  F,  no, no, no, no}},
    {CKA_SUBJECT,                  Size::Any,  Trace::Public, 0,                               kInCertificate, 0,            {no, E,  E,  E,  E,  E,  no, no}},
    {CKA_ISSUER,                   Size::Any,  Trace::Public, 0,                               0,              0,            {no, E,  no, no, no, no, no, no}},
    {CKA_SERIAL_NUMBER,            Size::Any,  Trace::Public, 0,                               0,              0,            {no, E,  no, no, no, no, no, no}},
    {CKA_VALUE,                    Size::Any,  Trace::HiddenUnlessPublic,
                                   kRuleKeySecret | kRuleNoGenerate | kRuleNoUnwrap | kRuleNoDerive,
                                                                                               kInCertificate | kInPrivateKey | kInSecretKey,
                                                                                                               kInData | kInPrivateKey | kInSecretKey,
                                                                                                                             {E,  U,  no, no, no, U,  U,  U}},
    {CKA_SENSITIVE,                Size::Flag, Trace::Masked, 0,                               0,              0,            {no, no, no, no, F,  F,  F,  F}},
    {CKA_ENCRYPT,                  Size::Flag, Trace::Masked, 0,                               0,              0,            {no, no, T,  F,  no, no, T,  T}},
    {CKA_DECRYPT,                  Size::Flag, Trace::Masked, 0,                               0,              0,            {no, no, no, no, T,  F,  T,  T}},
    {CKA_SIGN,                     Size::Flag, Trace::Masked, 0,                               0,              0,            {no, no, no, no, T,  T,  T,  T}},
    {CKA_SIGN_RECOVER,             Size::Flag, Trace::Masked, 0,                               0,              0,            {no, no, no, no, T,  F,  no, no}},
    {CKA_VERIFY,                   Size::Flag, Trace::Masked, 0,                               0,              0,            {no, no, T,  T,  no, no, T,  T}},
    {CKA_VERIFY_RECOVER,           Size::Flag, Trace::Masked, 0,                               0,              0,            {no, no, T,  F,  no, no, no, no}},
    {CKA_WRAP,                     Size::Flag, Trace::Masked, 0,                               0,              0,            {no, no, T,  F,  no, no, T,  T}},
    {CKA_UNWRAP,                   Size::Flag, Trace::Masked, 0,                               0,              0,            {no, no, no, no, T,  F,  T,  T}},
    {CKA_EXTRACTABLE,              Size::Flag, Trace::Masked, 0,                               0,              0,            {no, no, no, no, T,  T,  T,  T}},
    {CKA_ALWAYS_SENSITIVE,         Size::Flag, Trace::Masked, kHistory,                        kInAllClasses,  0,            {no, no, no, no, F,  F,  F,  F}},
    {CKA_NEVER_EXTRACTABLE,        Size::Flag, Trace::Masked, kHistory,                        kInAllClasses,  0,            {no, no, no, no, F,  F,  F,  F}},
    // Any length: older soft-token files hold it in other sizes.
    {CKA_ALWAYS_AUTHENTICATE,      Size::Any,  Trace::Masked, 0,                               kInAllClasses,  0,            {no, no, no, no, F,  F,  F,  F}},
    {CKA_MODULUS,                  Size::Any,  Trace::Public, kRuleNoGenerate,                 kInAllClasses,  0,            {no, no, U,  no, U,  no, no, no}},
    {CKA_MODULUS_BITS,             Size::Word, Trace::Masked, kMadeLength,                     kInAllClasses,  0,            {no, no, U,  no, no, no, no, no}},
    {CKA_PUBLIC_EXPONENT,          Size::Any,  Trace::Public, 0,                               kInAllClasses,  0,            {no, no, U,  no, U,  no, no, no}},
    {CKA_PRIVATE_EXPONENT,         Size::Any,  Trace::Hidden, kRuleKeySecret | kRuleNoGenerate, kInAllClasses, kInPrivateKey, {no, no, no, no, U,  no, no, no}},
    {CKA_PRIME_1,                  Size::Any,  Trace::Hidden, kRuleKeySecret | kRuleNoGenerate, kInAllClasses, kInPrivateKey, {no, no, no, no, U,  no, no, no}},
    {CKA_PRIME_2,                  Size::Any,  Trace::Hidden, kRuleKeySecret | kRuleNoGenerate, kInAllClasses, kInPrivateKey, {no, no, no, no, U,  no, no, no}},
    {CKA_EXPONENT_1,               Size::Any,  Trace::Hidden, kRuleKeySecret | kRuleNoGenerate, kInAllClasses, kInPrivateKey, {no, no, no, no, U,  no, no, no}},
    {CKA_EXPONENT_2,               Size::Any,  Trace::Hidden, kRuleKeySecret | kRuleNoGenerate, kInAllClasses, kInPrivateKey, {no, no, no, no, U,  no, no, no}},
    {CKA_COEFFICIENT,              Size::Any,  Trace::Hidden, kRuleKeySecret | kRuleNoGenerate, kInAllClasses, kInPrivateKey, {no, no, no, no, U,  no, no, no}},
    {CKA_EC_PARAMS,                Size::Any,  Trace::Masked, 0,                               kInAllClasses,  0,            {no, no, no, U,  no, U,  no, no}},
    {CKA_EC_POINT,                 Size::Any,  Trace::Masked, 0,                               kInAllClasses,  0,            {no, no, no, U,  no, E,  no, no}},
    {CKA_VALUE_LEN,                Size::Word, Trace::Masked, kRuleNotCopied,                  kInAllClasses,  0,            {no, no, no, no, no, no, U,  no}},
    {CKA_PRIME,                    Size::Any,  Trace::Masked, kRuleNoGenerate,                 0,              0,            {no, no, no, no, no, no, no, no}},
    {CKA_SUBPRIME,                 Size::Any,  Trace::Masked, 0,                               0,              0,            {no, no, no, no, no, no, no, no}},
    {CKA_BASE,                     Size::Any,  Trace::Masked, 0,                               0,              0,            {no, no, no, no, no, no, no, no}},
    {CKA_VALUE_BITS,               Size::Word, Trace::Masked, kMadeLength,                     0,              0,            {no, no, no, no, no, no, no, no}},
    {CKA_VENDOR_PKCS12_PASSWORD,   Size::Any,  Trace::Hidden, 0,                               0,              0,            {no, no, no, no, no, no, no, no}},
    {CKA_VENDOR_NON_REPUDIATION,   Size::Any,  Trace::Masked, kRuleNotCopied,                  0,              0,            {no, no, no, no, no, no, no, no}},
    {CKA_VENDOR_DUPLICATE,         Size::Any,  Trace::Masked, kRuleNotCopied,                  0,              0,            {no, no, no, no, no, no, no, no}},
};
// clang-format on

// The rows sorted by type: every value a set stores is looked up.
class RowIndex
{
public:
    // Sorts pointers instead of the rows, because the order of kRows is the order of an object's
    // items and must survive. Find depends on this sorting, and nothing changes the array
    // afterwards.
    RowIndex()
    {
        // The array takes its size from kRows, so a new row is picked up here without another
        // edit.
        for (size_t i = 0; i < std::size(kRows); ++i)
            m_rows[i] = &kRows[i];
        // A type may have one row only: std::sort does not keep equal elements in order, so with
        // two rows of one type Find could return either.
        std::sort(m_rows.begin(), m_rows.end(),
                  [](const AttributeRow* a, const AttributeRow* b) { return a->type < b->type; });
    }
    const AttributeRow* Find(CK_ATTRIBUTE_TYPE type) const
    {
        const auto found = std::lower_bound(m_rows.begin(), m_rows.end(), type,
                                            [](const AttributeRow* row, CK_ATTRIBUTE_TYPE wanted)
                                            { return row->type < wanted; });
        // lower_bound stops at the first type that is not below the wanted one. A type that falls
        // between two rows therefore yields its higher neighbour, and one above the last row
        // yields end; both have to become null here.
        return found != m_rows.end() && (*found)->type == type ? *found : nullptr;
    }

private:
    // The pointers lead into kRows, which lives as long as the program, so a row handed out by
    // Find stays valid.
    std::array<const AttributeRow*, std::size(kRows)> m_rows{};
};

const RowIndex& Index()
{
    // Built at the first lookup. C++ runs the initialization of a local static once even when
    // several threads arrive together, and afterwards the index is only read, so lookups take no
    // lock.
    static const RowIndex index;
    return index;
}

// Accepts two blocks of 0x10000 values from the upper half of the 32-bit range, not the whole
// vendor half: 0x8000FFFF passes, 0x80010000 does not. The last upper bound matters where the type
// has 64 bits, since 0x100000000 must fail.
bool IsVendorType(CK_ATTRIBUTE_TYPE type)
{
    return (type >= 0x80000000UL && type <= 0x8000FFFFUL) || (type >= 0xFFFF0000UL && type <= 0xFFFFFFFFUL);
}

// Gives the one rule bit that refuses an attribute in the operation's template. kRuleNotCopied has
// no case here, so on its own it forbids nothing: CKA_VALUE_LEN carries it and still passes
// AttributeForbidden for Copy.
uint32_t OperationRule(AttributeOperation operation)
{
    switch (operation)
    {
    case AttributeOperation::Create:
        return kRuleNoCreate;
    case AttributeOperation::Generate:
        return kRuleNoGenerate;
    case AttributeOperation::Copy:
        return kRuleNoCopy;
    case AttributeOperation::Unwrap:
        return kRuleNoUnwrap;
    case AttributeOperation::Derive:
        return kRuleNoDerive;
    }
    // Reached only by a value outside the cases above; an empty mask matches no rule, so nothing
    // is forbidden for it.
    return 0;
}

} // namespace

// The rows come in table order, not sorted by type. The span refers to static data, so it can be
// kept without copying.
std::span<const AttributeRow> AttributeRows()
{
    return kRows;
}

// Null for a type without a row, which includes vendor types that AttributeTypeIsValid accepts.
// Each function below that looks up a row has its own answer for null.
const AttributeRow* AttributeRowOf(CK_ATTRIBUTE_TYPE type)
{
    return Index().Find(type);
}

// A valid type need not have a row: any value in the vendor ranges passes too. For such a type the
// fixed size is 0, no rule applies and the trace treatment is Masked.
bool AttributeTypeIsValid(CK_ATTRIBUTE_TYPE type)
{
    return AttributeRowOf(type) || IsVendorType(type);
}

// The length in bytes that a value must have, or 0 when the table sets none. CKA_TOKEN gives 1,
// CKA_CLASS 8 and CKA_LABEL 0; an unknown type also gives 0, so 0 must not be taken as a required
// length.
CK_ULONG AttributeFixedSize(CK_ATTRIBUTE_TYPE type)
{
    const AttributeRow* row = AttributeRowOf(type);
    if (!row)
        return 0;
    switch (row->size)
    {
    case AttributeSize::Flag:
        return 1;
    // The width of a CK_ULONG where unsigned long has 64 bits.
    case AttributeSize::Word:
        return 8;
    case AttributeSize::Any:
        break;
    }
    return 0;
}

// For rules that are not tied to an operation, such as kRuleKeySecret, which marks CKA_PRIME_1 but
// not CKA_MODULUS. A type without a row has no rules.
bool AttributeHasRule(CK_ATTRIBUTE_TYPE type, AttributeRule rule)
{
    const AttributeRow* row = AttributeRowOf(type);
    return row && row->Has(rule);
}

bool AttributeForbidden(CK_ATTRIBUTE_TYPE type, AttributeOperation operation)
{
    const AttributeRow* row = AttributeRowOf(type);
    // CKA_MODULUS_BITS carries kMadeLength, which lacks the create and generate bits: Generate
    // gives 0 and is allowed, while Copy, Unwrap and Derive each hit a bit and are refused.
    // CKA_TRUSTED has the create bit taken out of kHistory, so Create is the one operation that
    // accepts it.
    return row && (row->rules & OperationRule(operation)) != 0;
}

AttributeTrace AttributeTraceOf(CK_ATTRIBUTE_TYPE type)
{
    const AttributeRow* row = AttributeRowOf(type);
    // An unlisted type falls back to Masked, never to Public. CKA_VALUE yields HiddenUnlessPublic
    // as it stands, because the type alone does not tell whether the object is public.
    return row ? row->trace : AttributeTrace::Masked;
}

// Maps a class and its certificate or key type to a column of the defaults; false means that the
// combination is not supported. A caller that only wants this check can pass null for kind.
bool ObjectKindOf(CK_OBJECT_CLASS objectClass, CK_ULONG type, ObjectKind* kind)
{
    // Needs no starting value: each path that leaves the switch by break has set it, and the
    // others return false.
    ObjectKind found;
    switch (objectClass)
    {
    // Data objects have no subtype, so type is ignored here.
    case CKO_DATA:
        found = ObjectKind::Data;
        break;
    case CKO_CERTIFICATE:
        if (type != CKC_X_509)
            return false;
        found = ObjectKind::Certificate;
        break;
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY:
        // Shared by both key classes. Once this check has passed, a type that is not CKK_RSA must
        // be CKK_EC, which the two conditional expressions below rely on.
        if (type != CKK_RSA && type != CKK_EC)
            return false;
        if (objectClass == CKO_PUBLIC_KEY)
            found = type == CKK_RSA ? ObjectKind::PublicRsa : ObjectKind::PublicEc;
        else
            found = type == CKK_RSA ? ObjectKind::PrivateRsa : ObjectKind::PrivateEc;
        break;
    case CKO_SECRET_KEY:
        // DES keys get a kind of their own because their length follows from the key type. In the
        // table the two columns differ in CKA_VALUE_LEN alone, which is U for Secret and absent
        // for SecretDes.
        if (type == CKK_GENERIC_SECRET || type == CKK_RC2 || type == CKK_RC4 || type == CKK_AES)
            found = ObjectKind::Secret;
        else if (type == CKK_DES || type == CKK_DES2 || type == CKK_DES3)
            found = ObjectKind::SecretDes;
        else
            return false;
        break;
    default:
        return false;
    }
    // Written only on success, so after false the caller's variable still holds its old value.
    if (kind)
        *kind = found;
    return true;
}

// Both algorithms of a key class share one bit, since the read-only and withheld columns
// distinguish classes only. PrivateRsa gives kInPrivateKey, which is in the withheld column of
// CKA_PRIME_1; Certificate gives kInCertificate, which makes CKA_VALUE read-only but not withheld.
uint8_t ObjectKindClassBit(ObjectKind kind)
{
    switch (kind)
    {
    case ObjectKind::Data:
        return kInData;
    case ObjectKind::Certificate:
        return kInCertificate;
    case ObjectKind::PublicRsa:
    case ObjectKind::PublicEc:
        return kInPublicKey;
    case ObjectKind::PrivateRsa:
    case ObjectKind::PrivateEc:
        return kInPrivateKey;
    case ObjectKind::Secret:
    case ObjectKind::SecretDes:
        return kInSecretKey;
    }
    // A value outside the enumerators gets no bit and so matches no class column.
    return 0;
}
