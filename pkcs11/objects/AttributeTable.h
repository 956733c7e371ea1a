// The rules of every attribute type the module knows, one row per type:
// its size, how the trace shows it, whether it is a secret of a key, which
// operations may not name it in a template, whether C_CopyObject carries it
// over, in which object classes it is read-only or withheld, and its
// default in each kind of object.  Every check of a template, the trace
// mask and the default tables of the objects read these rows; nothing else
// lists attribute types by rule.
//
// Vendor types (0x80000000 to 0x8000FFFF and 0xFFFF0000 up) without a row
// are valid with any length and no rule.
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <cstdint>
#include <span>

// The length a value must have (an empty value is always taken).
enum class AttributeSize : uint8_t
{
    Any,  // any length
    Flag, // a CK_BBOOL, 1 byte
    Word, // a CK_ULONG, 8 bytes
};

// How the trace shows a value.
enum class AttributeTrace : uint8_t
{
    // Shown, but masked as secret bytes in a sensitive template unless it is
    // 1 or 8 bytes long.
    Masked,
    // Never secret: shown as it is.
    Public,
    // "********" unless the object is known to be public.
    HiddenUnlessPublic,
    // Always "********".
    Hidden,
};

// The operation rules of a row.
enum AttributeRule : uint32_t
{
    // A secret value of a private or secret key: withheld from readers of a
    // sensitive or unextractable key whatever its item's flags say.
    kRuleKeySecret = 1u << 0,
    // Kept by the token (the key's history): no template of C_CreateObject,
    // C_CopyObject or C_SetAttributeValue may name it.
    kRuleNoCreate = 1u << 1,
    // Not in a template of C_GenerateKey or C_GenerateKeyPair.
    kRuleNoGenerate = 1u << 2,
    // Not in a template of C_CopyObject.
    kRuleNoCopy = 1u << 3,
    // Not in a template of C_UnwrapKey, C_DeriveKey.
    kRuleNoUnwrap = 1u << 4,
    kRuleNoDerive = 1u << 5,
    // C_CopyObject drops it: the copy makes it again from its own values.
    kRuleNotCopied = 1u << 6,
    // Says what kind of object it is: a copy keeps the original's value.
    kRuleObjectKind = 1u << 7,
};

// The operations whose templates the rules above restrict.
enum class AttributeOperation
{
    Create,
    Generate,
    Copy,
    Unwrap,
    Derive,
};

// Object classes as bits of the read-only and withheld columns.
enum AttributeClassBit : uint8_t
{
    kInData = 1u << 0,
    kInCertificate = 1u << 1,
    kInPublicKey = 1u << 2,
    kInPrivateKey = 1u << 3,
    kInSecretKey = 1u << 4,
    kInKeys = kInPublicKey | kInPrivateKey | kInSecretKey,
    kInAllClasses = kInData | kInCertificate | kInKeys,
};

// The kinds of object the module builds, each with its own defaults.
enum class ObjectKind : uint8_t
{
    Data,
    Certificate, // X.509
    PublicRsa,
    PublicEc,
    PrivateRsa,
    PrivateEc,
    Secret,    // generic secret, RC2, RC4, AES
    SecretDes, // DES, DES2, DES3: no CKA_VALUE_LEN
};
constexpr size_t kObjectKinds = 8;

// The value a new object of a kind starts with.
enum class AttributeDefault : uint8_t
{
    None,        // the kind has no such attribute
    Empty,       // an empty value
    True,        // CK_TRUE
    False,       // CK_FALSE
    Unavailable, // no value: the template must give one, or the object may lack it
};

struct AttributeRow
{
    CK_ATTRIBUTE_TYPE type;
    AttributeSize size;
    AttributeTrace trace;
    uint32_t rules;   // AttributeRule bits
    uint8_t readOnly; // AttributeClassBit: classes where an application may not change it
    uint8_t withheld; // AttributeClassBit: classes where a protected object withholds it
    AttributeDefault defaults[kObjectKinds];

    bool Has(AttributeRule rule) const { return (rules & rule) != 0; }
    AttributeDefault DefaultIn(ObjectKind kind) const { return defaults[static_cast<size_t>(kind)]; }
};

// Every row, in the order an object's items take.
std::span<const AttributeRow> AttributeRows();
// The row of the type; null for a vendor type without one and for a type
// the module does not take.
const AttributeRow* AttributeRowOf(CK_ATTRIBUTE_TYPE type);
// A type a set may hold: one with a row, or a vendor type.
bool AttributeTypeIsValid(CK_ATTRIBUTE_TYPE type);
// 1 or 8 for the fixed sizes, 0 for any length (vendor types included).
CK_ULONG AttributeFixedSize(CK_ATTRIBUTE_TYPE type);
// The row has the rule (false for a type without a row).
bool AttributeHasRule(CK_ATTRIBUTE_TYPE type, AttributeRule rule);
// The operation may not take the type in its template.
bool AttributeForbidden(CK_ATTRIBUTE_TYPE type, AttributeOperation operation);
// The trace column of the type (Masked for a type without a row).
AttributeTrace AttributeTraceOf(CK_ATTRIBUTE_TYPE type);

// The kind of an object of the class with the certificate or key type;
// false for one the module does not build.
bool ObjectKindOf(CK_OBJECT_CLASS objectClass, CK_ULONG type, ObjectKind* kind);
// The class bit of a kind.
uint8_t ObjectKindClassBit(ObjectKind kind);
