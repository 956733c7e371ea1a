// The container of PKCS#11 attributes of the module: an application's
// template once copied in, the attributes of every object, search templates
// and the lists that engines and tokens build for new keys.
//
// A set keeps all items and all values in one heap block, so that it can be
// copied, wiped and freed as a whole:
//
//   [item 0][item 1]...[item capacity-1][value][value]...[free room]
//
// Each item is four 64-bit words (AttributeItem); the used items are always
// the first slots.  Values are packed one after the other without alignment
// or terminator.  An item's value address points into the value area, is
// null for an empty value, or is all ones for a value that is not available
// (length 0).  When the block grows or a value is removed the following
// values move and every value address in the table is corrected: addresses
// handed out by GetValue, GetValueRef and Next stay valid only until the set
// changes next.  Every old block is overwritten with zeros before it is
// freed, so no copy of a key value is left behind in freed memory.
//
// Every operation runs under the set's own recursive lock; owners that keep
// a value address across calls hold that lock themselves (Lock/Unlock).
#pragma once

#include "foundation/util/CCritical.h"
#include "pkcs11/objects/AttributeTable.h"
#include "pkcs11/types/Pkcs11.h"

#include <cstddef>
#include <cstdint>

// RSA key record of the RSA key code; filled from and written back to a set.
struct RsaKey;

// One item slot of the block.  Item tables of this layout are also what
// CAttributes::SetItems takes (default attribute tables of the objects).
struct AttributeItem
{
    CK_ATTRIBUTE_TYPE type;
    CK_ULONG flags;
    void* value; // inside the value area, null (empty) or kAttributeUnavailable
    CK_ULONG length;
};
static_assert(sizeof(AttributeItem) == 32, "attribute items are four 64-bit words");

// The protection history of a key, which the token keeps itself: made on
// the token (CKA_LOCAL), sensitive all its life (CKA_ALWAYS_SENSITIVE),
// never extractable (CKA_NEVER_EXTRACTABLE).  No template names them; a new
// key takes them from how it was made (CAttributes::SetKeyHistory).
struct KeyHistory
{
    bool local = false;
    bool alwaysSensitive = false;
    bool neverExtractable = false;
};
// A key generated on the token: local, and protected from the start as far
// as its own CKA_SENSITIVE and CKA_EXTRACTABLE say.  Imported, unwrapped and
// derived keys have the empty history KeyHistory{}.
constexpr KeyHistory kGeneratedKeyHistory{true, true, true};

// Value address of an item whose value is not available.
constexpr uintptr_t kAttributeUnavailable = UINTPTR_MAX;

// Item flags.  An object's default items take them from the read-only and
// withheld columns of the attribute table for the object's class; they
// are stored with the item (soft-token files keep them), so that the rules
// an object was built with stay with it.
// The value is withheld from readers when the object is sensitive or not
// extractable (FillTemplate).
constexpr CK_ULONG kAttributeWithheld = 0x1;
// Set on default attributes whose value is not secret; carried, not tested.
constexpr CK_ULONG kAttributePublicDefault = 0x2;
// Refused by CopyFrom without its all flag.
constexpr CK_ULONG kAttributeReadOnly = 0x4;

class CAttributes
{
public:
    CAttributes();
    // Wipes and frees the block.
    ~CAttributes();

    CAttributes(const CAttributes&) = delete;
    CAttributes& operator=(const CAttributes&) = delete;

    // Holds the set's lock across several calls (recursive).
    CK_RV Lock() const { return m_lock.Lock(); }
    CK_RV Unlock() const { return m_lock.Unlock(); }

    // Drops everything and allocates room for capacity items and 1024 bytes
    // of values.  0, or CKR_HOST_MEMORY (the set then has no block).
    CK_RV Reset(CK_ULONG capacity);
    // Reset(count), then SetValue for every entry in order; a failing entry
    // is traced and skipped.  The first failure is the result.  An
    // application's array: an entry that announces a value without giving
    // one (a null or all-ones address with a length) refuses the whole
    // array with CKR_ARGUMENTS_BAD before anything is stored.
    CK_RV SetTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count);
    // Reset to length / 32 items, then SetItem for each item, stopping at the
    // first failure.
    CK_RV SetItems(const AttributeItem* items, CK_ULONG length);
    // Stores one item with its flags; values of the fixed 8-byte types are
    // normalised first (16-byte, 4-byte and byte-swapped forms of other builds).
    CK_RV SetItem(const AttributeItem& item);
    // Adds or replaces one attribute; a replaced attribute keeps its flags.
    // A null value stores an empty value, kAttributeUnavailable an
    // unavailable one.  0x30 without a block, CKR_ATTRIBUTE_TYPE_INVALID for
    // a refused type, CKR_ATTRIBUTE_VALUE_INVALID for a wrong fixed length,
    // CKR_HOST_MEMORY when the block cannot grow (the set is then unchanged).
    CK_RV SetValue(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length);
    // Removes the attribute and its value; CKR_ATTRIBUTE_TYPE_INVALID when absent.
    CK_RV Remove(CK_ATTRIBUTE_TYPE type);
    // Takes every item of other through SetValue.  With all and an empty set
    // the set is first reset to other's count.  Without all (an
    // application's change of an object), nothing is changed and
    // CKR_ATTRIBUTE_READ_ONLY returned when an item of other, or the item it
    // would replace here, is read-only, or when the change would lower the
    // key's protection (CheckProtectionChange).
    CK_RV CopyFrom(const CAttributes& other, bool all);
    // Copies one attribute of other (absent there: an empty value here).
    CK_RV CopyValue(CK_ATTRIBUTE_TYPE type, const CAttributes& other);
    // Gives this set the values of source without copying them: the items
    // of this set keep their order and flags, those source names take its
    // value, and source's block becomes this set's block (source is left
    // empty, without a block).  Only when every item of source is here and
    // source's block has room for this set's items and for the values
    // source does not replace; false (both sets unchanged) otherwise.
    bool TakeValues(CAttributes& source);

    // Value address, or null when absent, empty or unavailable.
    const void* GetValue(CK_ATTRIBUTE_TYPE type) const;
    // Value length, 0 when absent.
    CK_ULONG GetLength(CK_ATTRIBUTE_TYPE type) const;
    // The item's value address (null, in the set, or kAttributeUnavailable)
    // and length; CKR_ATTRIBUTE_TYPE_INVALID with both set to all ones when
    // absent.
    CK_RV GetValueRef(CK_ATTRIBUTE_TYPE type, const void** value, CK_ULONG* length) const;
    // PKCS#11 copy-out: a null buffer gives the length; a smaller buffer gives
    // CKR_BUFFER_TOO_SMALL with the length needed; an absent or unavailable
    // value gives CKR_ATTRIBUTE_TYPE_INVALID and a length of all ones.
    CK_RV GetAttributeValue(CK_ATTRIBUTE_TYPE type, void* buffer, CK_ULONG* length) const;
    // Answers a C_GetAttributeValue template held in target: each of its
    // attributes takes this set's value, or a length of all ones with
    // CKR_ATTRIBUTE_TYPE_INVALID (absent) or CKR_ATTRIBUTE_SENSITIVE
    // (withheld).  With all and an empty target everything is copied.
    CK_RV FillTemplate(CAttributes& target, bool all) const;

    bool Has(CK_ATTRIBUTE_TYPE type) const;
    // The value of a one-byte boolean attribute; false when absent or not
    // one byte long.
    bool GetFlag(CK_ATTRIBUTE_TYPE type, bool* value) const;
    // The value of an 8-byte number attribute (a class, a type, a length);
    // false when absent or not 8 bytes long.
    bool GetUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG* value) const;
    // Present with the same length and bytes.
    bool Equals(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length) const;
    // Every attribute of the template is here with an equal value.
    bool Matches(const CAttributes& pattern) const;
    // Iteration in item order: *position all ones starts, and each call
    // gives the next item's type, flags, stored value address and length.
    // 0x30 after the last item.
    CK_RV Next(CK_ATTRIBUTE_TYPE* type, CK_ULONG* flags, const void** value, CK_ULONG* length,
               CK_ULONG* position) const;
    // Number of items.
    CK_ULONG Count() const;

    // CKA_PRIVATE true, or a private or secret key.
    bool IsSensitive() const;
    // Consistency of a key or certificate set: drops the unavailable values
    // an object may lack, refuses the others and incomplete keys, checks EC
    // points and private values against their curve, clears CKA_MODIFIABLE
    // of trusted objects and turns ';' in CKA_LABEL into blanks.
    bool Check();
    // The operation rules of the attribute table (AttributeTable.h).
    // False when the template names an attribute C_GenerateKey(Pair) sets itself.
    bool CheckGenerateTemplate() const;
    // False when the template names an attribute C_UnwrapKey or
    // C_DeriveKey sets itself (each check traces its own text).
    bool CheckUnwrapTemplate() const;
    bool CheckDeriveTemplate() const;
    // False when the template names an attribute C_CopyObject may not
    // change, or makes the copy extractable.
    bool CheckCopyTemplate() const;

    // The one-way protections of a key, this set being the key: a change
    // (C_SetAttributeValue, or the template of C_CopyObject) may make it
    // sensitive or unextractable, never the reverse (an empty value counts
    // as the unprotected one), and never names CKA_LOCAL,
    // CKA_ALWAYS_SENSITIVE or CKA_NEVER_EXTRACTABLE.  CKR_ATTRIBUTE_READ_ONLY
    // (traced) otherwise.
    CK_RV CheckProtectionChange(const CAttributes& change) const;
    // A C_CopyObject template against the original, this set: the
    // protection rule above, and the copy keeps the original's class, key
    // type and certificate type.  CKR_ATTRIBUTE_READ_ONLY otherwise.
    CK_RV CheckCopyChange(const CAttributes& change) const;
    // CKA_SENSITIVE true, or CKA_EXTRACTABLE false: the key's secret values
    // are not shown.
    bool IsProtectedKey() const;
    // The history the set records; absent or unclear values count as false.
    KeyHistory GetKeyHistory() const;
    // Writes the history of a new key from how it was made and its own
    // protection: CKA_LOCAL as made, CKA_ALWAYS_SENSITIVE true only while
    // CKA_SENSITIVE is true, CKA_NEVER_EXTRACTABLE true only while
    // CKA_EXTRACTABLE is false; each only where the set holds the type.
    CK_RV SetKeyHistory(const KeyHistory& history);
    // CKA_LOCAL, CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE: set by the
    // token only (the rows refused for AttributeOperation::Create).
    static bool IsKeyHistoryType(CK_ATTRIBUTE_TYPE type);
    // Writes every item to the trace, secret values hidden.
    void TraceTemplate() const;

    // Defined with the RSA key code: the eight private values into key.
    CK_RV GetRsaKey(RsaKey& key);
    // Defined with the RSA key code: completes and checks a private key's values.
    CK_RV CompleteRsaKey();
    // Defined with the EC key code: CKA_EC_POINT from CKA_VALUE and CKA_EC_PARAMS.
    bool AddEcPoint();

    // Types a set may hold (a row of the attribute table, or a vendor type).
    static bool IsValidType(CK_ATTRIBUTE_TYPE type);
    // 8 or 1 for fixed-length types, 0 for any length.
    static CK_ULONG FixedSize(CK_ATTRIBUTE_TYPE type);
    // False for the public types of the table and for values of 1 or 8 bytes.
    static bool IsSecretValueType(CK_ATTRIBUTE_TYPE type, CK_ULONG length);

protected:
    // Frees the block without overwriting it first: for owners whose values
    // are all public.
    void ReleaseUnwiped();

private:
    AttributeItem* Items() const { return reinterpret_cast<AttributeItem*>(m_block); }
    uint8_t* ValueBase() const { return m_block + m_capacity * sizeof(AttributeItem); }
    AttributeItem* Find(CK_ATTRIBUTE_TYPE type) const;
    bool InValueArea(const AttributeItem& item) const;
    bool InBlock(const void* address) const;
    // Makes room for extraItems more item slots and extraBytes more value
    // bytes; moves the block when needed.
    CK_RV Grow(CK_ULONG extraItems, CK_ULONG extraBytes);
    void RemoveBytes(AttributeItem& item);
    void FreeBlock();
    // Drops everything and allocates room for capacity items and room
    // bytes of values.
    CK_RV Allocate(CK_ULONG capacity, size_t room);
    CK_RV StoreValue(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length, AttributeItem** stored);
    // Marks a template item as not answered: no value, length all ones.
    void MarkUnanswered(CK_ATTRIBUTE_TYPE type);
    // True (with the trace) when the set names a type the operation may
    // not take (AttributeTable).
    bool NamesForbidden(AttributeOperation operation, const char* trace) const;
    bool ReadBool(CK_ATTRIBUTE_TYPE type, bool* value) const;
    bool ReadUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG* value) const;
    bool DropUnavailable();
    bool CheckEcKey();

    uint8_t* m_block = nullptr;
    uint64_t m_size = 0;
    uint64_t m_capacity = 0;
    uint64_t m_count = 0;
    uint8_t* m_valueEnd = nullptr;
    uint8_t* m_blockEnd = nullptr;
    mutable CCritical m_lock;
};

// Whether a traced template tells the class of the object its values
// belong to: those of C_CreateObject, C_FindObjectsInit and the answers of
// C_GetAttributeValue do; a template that changes, copies or makes a key
// does not (the object's class is not the template's to say).
enum class TraceClass
{
    FromTemplate,
    Unknown
};

// What a call that makes an object may do with the template set handed to
// it: leave it as it is, or take its values over (the set is then not to be
// read again; used where the template is dropped right after).
enum class PatternUse
{
    Kept,
    Consumed
};

// Writes an application's CK_ATTRIBUTE array to the trace; with tracing off
// returns at once without reading it.  The array is only read.  Private-key
// parts, the PKCS#12 password and CKA_VALUE of any object not known to be
// public are shown as "********".
void TraceAttributeTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count,
                            TraceClass objectClass = TraceClass::FromTemplate);
