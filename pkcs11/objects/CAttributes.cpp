/*
 * Keeps the attributes of an object or template in one heap block: item slots in front, value
 * bytes packed behind them, free room at the end. Allocate makes the block; StoreValue checks type
 * and length, has Grow find room and has RemoveBytes close the gap a replaced value leaves. Most
 * entry points take the set's recursive lock, while helpers such as Find, Grow and StoreValue
 * count on the caller holding it. SetValue needs a block, so Reset, SetTemplate, SetItems or a
 * full copy comes first. Growing, removing or replacing values can move the bytes, so addresses
 * handed out last only until the next change.
 */
#include "pkcs11/objects/CAttributes.h"

#include "pkcs11/objects/AttributeTable.h"

#include "der/crypto/Ecc.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CriticalHold.h"
#include "foundation/util/LengthRule.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/types/Pkcs11Names.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>

namespace
{

// Value room of a new block.
constexpr CK_ULONG kValueRoom = 1024;
// Item slots of an application's template set: more than the item table of
// any object class, default attributes and depending values included.
constexpr CK_ULONG kTemplateSlots = 48;
// Serves as the length of an attribute that could not be answered, as the start position of Next,
// and as a class or key type that matches no known one.
constexpr CK_ULONG kAllOnes = ~CK_ULONG{0};
// Template entries longer than this are traced with their low 24 bits.
constexpr CK_ULONG kTraceLengthLimit = 0xFFFFFF;
// Most value bytes traced in hexadecimal.
constexpr size_t kTraceHexBytes = 128;
// Half the address range, so that two sizes within this limit can be added without wrapping. Grow
// relies on this when it adds the slot bytes to the value bytes.
constexpr size_t kMaxBlock = SIZE_MAX / 2;

// A marker that stands for "no value" and must not be dereferenced. It is kept apart from null,
// which in a stored item means an empty value.
void* UnavailableAddress()
{
    return reinterpret_cast<void*>(kAttributeUnavailable);
}

// Compares the address as a number, so a caller's pointer can be tested before anything is read
// through it.
bool IsUnavailable(const void* address)
{
    return reinterpret_cast<uintptr_t>(address) == kAttributeUnavailable;
}

// Gives a slot the state of an unused one. Slots at or beyond m_count are kept like this, and Find
// does not look at them.
void InitSlot(AttributeItem& item)
{
    item.type = 0;
    item.flags = 0;
    item.value = UnavailableAddress();
    item.length = 0;
}

// Holds the locks of two sets in address order, so that two threads working
// on the same pair never wait for each other crosswise.  The same lock twice
// is simply taken twice (it is recursive).
class PairHold
{
public:
    // std::less orders unrelated pointers consistently, which the built-in comparison does not
    // promise. With equal addresses both members refer to the same lock.
    PairHold(CCritical& a, CCritical& b)
        : m_first(std::less<const CCritical*>()(&a, &b) ? a : b),
          m_second(std::less<const CCritical*>()(&a, &b) ? b : a)
    {
    }
    // Both locks must be held before either set is touched; callers give up when one is missing.
    bool IsHeld() const { return m_first.IsHeld() && m_second.IsHeld(); }

private:
    // Members are built in the order they are declared, so the lower address is locked first
    // whichever way round the sets were passed.
    CriticalHold<> m_first;
    CriticalHold<> m_second;
};

// The type and length rules shared by every way in; traces a refusal.
CK_RV CheckTypeAndLength(CK_ATTRIBUTE_TYPE type, CK_ULONG length)
{
    if (!CAttributes::IsValidType(type))
    {
        TraceWrite("Attributes - Type %s is invalid", Pkcs11AttributeName(type));
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    // A fixed size of 0 means any length. For an 8-byte type, lengths 0 and 8 pass and 4 is
    // refused, which is why SetItem widens older values before they get here.
    const CK_ULONG fixed = CAttributes::FixedSize(type);
    if (fixed && length && length != fixed)
    {
        TraceWrite("Attributes - Type %s has invalid data", Pkcs11AttributeName(type));
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return CKR_OK;
}

// Values of the fixed 8-byte types written by builds with other word sizes
// or byte orders: 16 bytes (a wider word, the value in one half), 4 bytes
// (a 32-bit word) and a big-endian 16-bit quantity in the second 16 bits.
bool NormaliseUlong(const uint8_t* value, CK_ULONG length, uint8_t out[8])
{
    if (length == 16)
    {
        // The half that is not all zero holds the value. If the first 8 bytes are zero the second
        // half is taken, which also gives 0 when both halves are zero.
        static const uint8_t zero[8] = {};
        std::memcpy(out, std::memcmp(value, zero, 8) == 0 ? value + 8 : value, 8);
    }
    else if (length == 4)
    {
        // The four bytes become the low half and the upper half is cleared, which keeps the value
        // in little-endian order.
        std::memcpy(out, value, 4);
        std::memset(out + 4, 0, 4);
    }
    else if (length == 8)
        std::memcpy(out, value, 8);
    else
        return false;
    // Applies after each of the three lengths. Bytes 00 00 12 34 become 34 12 00 00, which reads
    // as 0x1234 on a little-endian machine.
    if (out[0] == 0 && out[1] == 0 && (out[2] || out[3]))
    {
        out[0] = out[3];
        out[1] = out[2];
        out[2] = 0;
        out[3] = 0;
    }
    return true;
}

// What a template says of the object it describes, for the trace.
struct TraceContext
{
    bool sensitive = false;
    // The object is known to be public (a certificate, a public key or a
    // data object that is not private): its CKA_VALUE may be shown.
    bool publicValue = false;
};

// Values never written to the trace, whatever the object's flags (the
// PKCS#12 password, the private-key parts), and those shown only for an
// object known to be public (CKA_VALUE: the key of a secret key, the
// private value of an EC key, and perhaps PINs in a private data object).
bool IsHiddenValue(CK_ATTRIBUTE_TYPE type, const TraceContext& context)
{
    // Hidden wins over everything, while HiddenUnlessPublic depends on what the caller found out
    // about the object. With a default TraceContext both kinds are hidden.
    const AttributeTrace trace = AttributeTraceOf(type);
    return trace == AttributeTrace::Hidden ||
           (trace == AttributeTrace::HiddenUnlessPublic && !context.publicValue);
}

// Whether an object of the class with the privacy flag has a public
// CKA_VALUE; a data object counts as public only when it says it is not
// private.
bool IsPublicValue(CK_ULONG objectClass, bool privateKnown, bool isPrivate)
{
    if (objectClass == CKO_CERTIFICATE || objectClass == CKO_PUBLIC_KEY)
        return true;
    return objectClass == CKO_DATA && privateKnown && !isPrivate;
}

// Takes bytes 32 to 127. An empty value would count as printable, but TraceOne has dealt with
// length 0 before it asks.
bool IsPrintable(const uint8_t* value, CK_ULONG length)
{
    for (CK_ULONG i = 0; i < length; ++i)
        if (value[i] < 32 || value[i] > 127)
            return false;
    return true;
}

void TraceOne(size_t index, CK_ATTRIBUTE_TYPE type, const void* address, CK_ULONG length,
              const TraceContext& context)
{
    char head[160];
    std::snprintf(head, sizeof(head), "Template[%d] type:  %s", static_cast<int>(index),
                  Pkcs11AttributeName(type));
    TraceWrite("  %s", static_cast<const char*>(head));

    // The marker, null and empty cases come first because the code below reads the bytes. A null
    // address with length 0 is shown as null, not as empty.
    if (IsUnavailable(address))
    {
        TraceWrite("              value: [invalid]");
        return;
    }
    if (!address)
    {
        TraceWrite("              value: [null] (%u)", length);
        return;
    }
    if (length == 0)
    {
        TraceWrite("              value: [empty]");
        return;
    }
    // Must stay ahead of the text and hexadecimal branches, since either would write the value
    // out.
    if (IsHiddenValue(type, context))
    {
        TraceWrite("              value: ********");
        return;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(address);
    // In a sensitive template a masked type shows its length but not its bytes: 16 bytes come out
    // as 32 tildes followed by " (16)".
    const bool secret = context.sensitive && CAttributes::IsSecretValueType(type, length);
    // A printable label is shown as text even in a sensitive template. Values of 1 or 8 bytes go
    // to hexadecimal although they may be printable, since they are usually flags and numbers.
    if (IsPrintable(bytes, length) && (type == CKA_LABEL || (length != 1 && length != 8 && !secret)))
    {
        TraceWrite("              value: '%.*s'", static_cast<int>(length),
                   static_cast<const char*>(address));
        return;
    }

    // Two characters for each traced byte, 256 at most, leave 40 for the suffix. The longest
    // suffix, "... (" with a 20-digit length, a bracket and the ending zero, takes 27.
    char hex[kTraceHexBytes * 2 + 40];
    const size_t shown = length > kTraceHexBytes ? kTraceHexBytes : static_cast<size_t>(length);
    size_t used = 0;
    for (size_t i = 0; i < shown; ++i)
    {
        if (secret)
        {
            hex[used++] = '~';
            hex[used++] = '~';
        }
        else
        {
            static const char digits[] = "0123456789ABCDEF";
            hex[used++] = digits[bytes[i] >> 4];
            hex[used++] = digits[bytes[i] & 0xF];
        }
    }
    hex[used] = 0;
    // The full length is added when the value is cut short, and also from 5 bytes up, where
    // counting digits gets tedious. A 4-byte value is shown without it.
    if (length > kTraceHexBytes)
        std::snprintf(hex + used, sizeof(hex) - used, "... (%lu)", static_cast<unsigned long>(length));
    else if (length >= 5)
        std::snprintf(hex + used, sizeof(hex) - used, " (%lu)", static_cast<unsigned long>(length));
    TraceWrite("              value: 0x%s", static_cast<const char*>(hex));
}

// The secret values of a private or secret key.  They are withheld from
// the readers of a protected key whatever the item flags say: objects read
// from files carry the flags they were written with.
bool IsKeySecretType(CK_ATTRIBUTE_TYPE type)
{
    return AttributeHasRule(type, kRuleKeySecret);
}

// The value of a one-byte boolean item; false when it is not one.
bool ItemFlag(const AttributeItem& item, bool* value)
{
    // An empty, unavailable or wrongly sized item has no flag value, and the output is then left
    // as it was. Any nonzero byte counts as true.
    if (!item.value || IsUnavailable(item.value) || item.length != 1)
        return false;
    *value = *static_cast<const uint8_t*>(item.value) != 0;
    return true;
}

} // namespace

CAttributes::CAttributes() = default;

CAttributes::~CAttributes()
{
    FreeBlock();
}

// Wipes the whole block, free room included, before it is freed. Without a block it just resets
// the fields, which TakeValues and ReleaseUnwiped use after they have dealt with the block
// themselves.
void CAttributes::FreeBlock()
{
    if (m_block)
    {
        SecureWipe(m_block, m_size);
        std::free(m_block);
    }
    m_block = nullptr;
    m_size = 0;
    m_capacity = 0;
    m_count = 0;
    m_valueEnd = nullptr;
    m_blockEnd = nullptr;
}

// Frees the memory with its contents as they are. The pointer is cleared before FreeBlock runs, so
// that it neither wipes nor frees the same memory again.
void CAttributes::ReleaseUnwiped()
{
    CriticalHold hold(m_lock);
    std::free(m_block);
    m_block = nullptr;
    FreeBlock();
}

// Empties the set and leaves it with the given number of free slots and the standard value room.
// It must succeed before SetValue can store anything.
CK_RV CAttributes::Reset(CK_ULONG capacity)
{
    return Allocate(capacity, kValueRoom);
}

CK_RV CAttributes::Allocate(CK_ULONG capacity, size_t room)
{
    CriticalHold hold(m_lock);
    if (!hold.IsHeld())
        return CKR_HOST_MEMORY;
    // The old contents go before the new block is sought, so a failure leaves the set empty and
    // without a block. StoreValue then answers CKR_DEVICE_ERROR.
    FreeBlock();
    // The limit is divided rather than the capacity multiplied, so a huge capacity cannot wrap to
    // a small size.
    if (room > kMaxBlock || capacity > (kMaxBlock - room) / sizeof(AttributeItem))
        return CKR_HOST_MEMORY;
    const size_t size = capacity * sizeof(AttributeItem) + room;
    uint8_t* block = static_cast<uint8_t*>(std::malloc(size));
    if (!block)
        return CKR_HOST_MEMORY;
    m_block = block;
    m_size = size;
    m_capacity = capacity;
    m_count = 0;
    for (CK_ULONG i = 0; i < capacity; ++i)
        InitSlot(Items()[i]);
    // No value is stored yet, so the free room starts right behind the slot table.
    m_valueEnd = ValueBase();
    m_blockEnd = m_block + size;
    return CKR_OK;
}

// Searches in table order. StoreValue reuses the item of a type it finds, so a type appears at
// most once. The pointer goes stale when Grow, Remove or Allocate changes the table.
AttributeItem* CAttributes::Find(CK_ATTRIBUTE_TYPE type) const
{
    AttributeItem* items = Items();
    for (CK_ULONG i = 0; i < m_count; ++i)
        if (items[i].type == type)
            return &items[i];
    return nullptr;
}

// Tests for the two special addresses and does no range check. It relies on an item's value being
// null, the marker, or an address in this set's value area.
bool CAttributes::InValueArea(const AttributeItem& item) const
{
    return item.value && !IsUnavailable(item.value);
}

// For addresses that come from a caller. StoreValue must know whether its input lies in the block
// it is about to move.
bool CAttributes::InBlock(const void* address) const
{
    const uint8_t* p = static_cast<const uint8_t*>(address);
    return m_block && p >= m_block && p < m_blockEnd;
}

// Makes room for more slots and value bytes, either by shifting the values within the block or by
// moving to a larger one. Nothing is changed until the memory is there, so a failure leaves the
// set as it was.
CK_RV CAttributes::Grow(CK_ULONG extraItems, CK_ULONG extraBytes)
{
    const size_t room = static_cast<size_t>(m_blockEnd - m_valueEnd);
    if (extraItems > kMaxBlock / sizeof(AttributeItem) || extraBytes > kMaxBlock)
        return CKR_HOST_MEMORY;
    const size_t need = extraItems * sizeof(AttributeItem) + extraBytes;
    // New slots need the values shifted even when the free room is large enough, so the short way
    // out is for bytes alone.
    if (need <= room && extraItems == 0)
        return CKR_OK;

    uint8_t* oldBase = ValueBase();
    const size_t used = static_cast<size_t>(m_valueEnd - oldBase);
    const CK_ULONG capacity = m_capacity + extraItems;
    uint8_t* block = m_block;
    size_t size = m_size;
    if (need > room)
    {
        // A new block, so that the old one can be wiped before it is freed
        // (realloc would leave a copy of the values in freed memory).
        if (need - room > kMaxBlock - m_size)
            return CKR_HOST_MEMORY;
        // Adds just what is missing: with 30 bytes free and 100 needed, the block grows by 70.
        // After the new slots are taken out, the free room equals extraBytes.
        size = m_size + (need - room);
        block = static_cast<uint8_t*>(std::malloc(size));
        if (!block)
            return CKR_HOST_MEMORY;
        std::memcpy(block, m_block, m_capacity * sizeof(AttributeItem));
    }
    uint8_t* newBase = block + capacity * sizeof(AttributeItem);
    // The value area moves up behind the longer table. In the same block the two ranges can
    // overlap, hence memmove, and the move must come before the new slots are initialised, since
    // they lie where the first values were.
    std::memmove(newBase, oldBase, used);
    AttributeItem* items = reinterpret_cast<AttributeItem*>(block);
    // Each stored address keeps its offset from the value base. Null and the marker are not
    // addresses in the block and must stay as they are.
    for (CK_ULONG i = 0; i < m_count; ++i)
        if (InValueArea(items[i]))
            items[i].value = newBase + (static_cast<uint8_t*>(items[i].value) - oldBase);
    for (CK_ULONG i = m_capacity; i < capacity; ++i)
        InitSlot(items[i]);
    if (block != m_block)
    {
        // The values now live in the new block, so the old copy is wiped before it goes back to
        // the heap.
        SecureWipe(m_block, m_size);
        std::free(m_block);
    }
    m_block = block;
    m_size = size;
    m_capacity = capacity;
    m_valueEnd = newBase + used;
    m_blockEnd = block + size;
    return CKR_OK;
}

// Takes an item's bytes out and closes the gap, so that free room is one piece behind m_valueEnd.
// The item keeps its slot, type and flags and is left with an empty value.
void CAttributes::RemoveBytes(AttributeItem& item)
{
    if (!InValueArea(item))
        return;
    uint8_t* start = static_cast<uint8_t*>(item.value);
    const size_t length = item.length;
    // Take values at offsets 0, 4 and 12 with lengths 4, 8 and 2. Removing the second moves the
    // third to offset 4 and the end from 14 to 6, and bytes 6 to 13 are wiped.
    std::memmove(start, start + length, static_cast<size_t>(m_valueEnd - (start + length)));
    AttributeItem* items = Items();
    // Values that lay behind the removed one have moved down, whatever their place in the table:
    // after replacements the order of the bytes need not be the order of the items.
    for (CK_ULONG i = 0; i < m_count; ++i)
        if (InValueArea(items[i]) && static_cast<uint8_t*>(items[i].value) > start)
            items[i].value = static_cast<uint8_t*>(items[i].value) - length;
    m_valueEnd -= length;
    SecureWipe(m_valueEnd, length);
    item.value = nullptr;
    item.length = 0;
}

CK_RV CAttributes::StoreValue(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length,
                              AttributeItem** stored)
{
    // The result pointer is cleared first, so after an error it is null and after success it
    // points to the item.
    if (stored)
        *stored = nullptr;
    // Without a block there are no slots to use; the set has to be reset or filled first.
    if (!m_block)
        return CKR_DEVICE_ERROR;
    CK_RV rv = CheckTypeAndLength(type, length);
    if (rv != CKR_OK)
        return rv;

    AttributeItem* item = Find(type);
    const bool hasBytes = value && !IsUnavailable(value) && length > 0;
    // A value of the same length is overwritten in place, so nothing moves and no room is needed.
    // memmove allows for a source that overlaps the item's own bytes.
    if (hasBytes && item && InValueArea(*item) && item->length == length)
    {
        std::memmove(item->value, value, length);
        if (stored)
            *stored = item;
        return CKR_OK;
    }

    // A value taken from this very set would move with the block: copy it out first.
    uint8_t* own = nullptr;
    // Both Grow and RemoveBytes can move or wipe the bytes the caller points to, so the temporary
    // copy is made before either runs.
    if (hasBytes && InBlock(value))
    {
        own = static_cast<uint8_t*>(std::malloc(length));
        if (!own)
            return CKR_HOST_MEMORY;
        std::memcpy(own, value, length);
        value = own;
    }
    // Room first, so that a failure leaves the old value in place.
    rv = Grow(item || m_count < m_capacity ? 0 : 1, hasBytes ? length : 0);
    // Grow was asked for the full new length although the old bytes are about to be released. This
    // costs some room but keeps the old value whole if memory runs out.
    if (rv == CKR_OK)
    {
        // Looked up again because Grow may have moved the table. An existing item keeps its flags
        // and place; a new one goes to the end with no flags.
        item = Find(type);
        if (item)
            RemoveBytes(*item);
        else
        {
            item = &Items()[m_count++];
            item->type = type;
            item->flags = 0;
        }
        if (hasBytes)
        {
            std::memcpy(m_valueEnd, value, length);
            item->value = m_valueEnd;
            item->length = length;
            m_valueEnd += length;
        }
        else
        {
            // An unavailable value stays marked as such, while null or a zero length becomes an
            // empty value. The stored length is 0 in both cases.
            item->value = IsUnavailable(value) ? UnavailableAddress() : nullptr;
            item->length = 0;
        }
        if (stored)
            *stored = item;
    }
    if (own)
    {
        // The temporary copy may hold key material, so it is wiped on success and failure alike.
        SecureWipe(own, length);
        std::free(own);
    }
    return rv;
}

// Adds the type or replaces its value. Existing flags are kept and not consulted, so read-only
// rules have to be checked by the caller, as CopyFrom does for a change.
CK_RV CAttributes::SetValue(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length)
{
    CriticalHold hold(m_lock);
    if (!hold.IsHeld())
        return CKR_HOST_MEMORY;
    return StoreValue(type, value, length, nullptr);
}

// Replaces the whole set with the template. When a type is named twice the later value wins. A
// refused entry does not stop the rest: the others are still stored and the first error is
// returned.
CK_RV CAttributes::SetTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count)
{
    CriticalHold hold(m_lock);
    if (!hold.IsHeld())
        return CKR_HOST_MEMORY;
    if (!attributes && count)
        return CKR_ARGUMENTS_BAD;
    // A length without a value would be stored as a value nobody gave.
    size_t valueBytes = 0;
    // Runs before the old contents are dropped, so a template refused here leaves the set
    // unchanged.
    for (CK_ULONG i = 0; i < count; ++i)
    {
        const CK_ATTRIBUTE& entry = attributes[i];
        if (IsUnavailable(entry.pValue) || (!entry.pValue && entry.ulValueLen))
        {
            TraceWrite("Attributes - Type %s has a length but no value", Pkcs11AttributeName(entry.type));
            return CKR_ARGUMENTS_BAD;
        }
        // The sum stops at kMaxBlock instead of wrapping. The test below then skips the single
        // large block.
        valueBytes = entry.ulValueLen > kMaxBlock - valueBytes ? kMaxBlock : valueBytes + entry.ulValueLen;
    }
    // One block for all values, with the item slots and spare room an
    // object made from the template needs, so that the object can take the
    // block over (TakeValues) and no value is copied twice.  When that block
    // cannot be had, the plain block grows value by value.
    CK_RV result = CKR_HOST_MEMORY;
    // Values of 1, 8 and 20 bytes give 48 slots and 29 + 1024 bytes of room, so the entries below
    // are stored without growing.
    if (valueBytes <= kMaxBlock - kValueRoom)
        result = Allocate(std::max<CK_ULONG>(count, kTemplateSlots), valueBytes + kValueRoom);
    if (result != CKR_OK)
        result = Reset(count);
    if (result != CKR_OK)
        return result;
    for (CK_ULONG i = 0; i < count; ++i)
    {
        const CK_ATTRIBUTE& entry = attributes[i];
        if (Find(entry.type))
            TraceWrite("Attributes - Type 0x%.8X already present (will be overwritten)", entry.type);
        const CK_RV rv = StoreValue(entry.type, entry.pValue, entry.ulValueLen, nullptr);
        if (rv != CKR_OK)
        {
            TraceWrite("Attributes - Set value failed for type 0x%.8X", entry.type);
            if (result == CKR_OK)
                result = rv;
        }
    }
    return result;
}

// The length counts bytes, not items, and a remainder smaller than an item is ignored. Unlike
// SetTemplate this stops at the first item that fails, with the earlier ones already stored.
CK_RV CAttributes::SetItems(const AttributeItem* items, CK_ULONG length)
{
    CriticalHold hold(m_lock);
    if (!hold.IsHeld())
        return CKR_HOST_MEMORY;
    const CK_ULONG count = length / sizeof(AttributeItem);
    if (!items && count)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = Reset(count);
    for (CK_ULONG i = 0; rv == CKR_OK && i < count; ++i)
    {
        rv = SetItem(items[i]);
        if (rv != CKR_OK)
            TraceWrite("Attributes - Set value failed for type 0x%.8X", items[i].type);
    }
    return rv;
}

// Unlike SetValue this also takes over the item's flags, after bringing older forms of 8-byte
// values to the present one.
CK_RV CAttributes::SetItem(const AttributeItem& item)
{
    CriticalHold hold(m_lock);
    if (!hold.IsHeld())
        return CKR_HOST_MEMORY;
    const void* value = item.value;
    CK_ULONG length = item.length;
    uint8_t word[8];
    // Lengths other than 4, 8 and 16 are passed on unchanged, and StoreValue refuses them unless
    // they are 0. The local word can be used as the source because StoreValue copies the bytes.
    if (FixedSize(item.type) == 8 && value && !IsUnavailable(value) &&
        NormaliseUlong(static_cast<const uint8_t*>(value), length, word))
    {
        value = word;
        length = 8;
    }
    AttributeItem* stored = nullptr;
    const CK_RV rv = StoreValue(item.type, value, length, &stored);
    if (rv == CKR_OK)
        stored->flags = item.flags;
    return rv;
}

CK_RV CAttributes::Remove(CK_ATTRIBUTE_TYPE type)
{
    CriticalHold hold(m_lock);
    if (!hold.IsHeld())
        return CKR_HOST_MEMORY;
    AttributeItem* item = Find(type);
    if (!item)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    // The bytes go first, while the slot still holds their address and length.
    RemoveBytes(*item);
    AttributeItem* items = Items();
    const CK_ULONG index = static_cast<CK_ULONG>(item - items);
    // Later items move down one place and keep their order: removing index 2 of 5 moves two items.
    // A loop that removes by index must therefore look at the same index again.
    std::memmove(&items[index], &items[index + 1], (m_count - index - 1) * sizeof(AttributeItem));
    --m_count;
    // The last slot still holds a copy of the item that moved down, so it is returned to the
    // unused state.
    InitSlot(items[m_count]);
    return CKR_OK;
}

// With all set, values are taken over without read-only checks; otherwise this is a change to an
// existing object and must pass every check first. Flags are not copied in either case: existing
// items keep theirs and new ones start with none.
CK_RV CAttributes::CopyFrom(const CAttributes& other, bool all)
{
    if (&other == this)
        return CKR_OK;
    PairHold hold(m_lock, other.m_lock);
    if (!hold.IsHeld())
        return CKR_HOST_MEMORY;
    // An empty set is given slots for all items at once. A set that already has items keeps them,
    // and the copied values are merged in.
    if (all && m_count == 0)
    {
        const CK_RV rv = Reset(other.m_count);
        if (rv != CKR_OK)
            return rv;
    }
    const AttributeItem* items = other.Items();
    if (!all)
    {
        // Checked before anything changes, so that a refused change leaves
        // the object as it was.
        for (CK_ULONG i = 0; i < other.m_count; ++i)
        {
            // Read-only on either side refuses the change, so the flag works both for the object's
            // own items and for those of the change.
            const AttributeItem* mine = Find(items[i].type);
            if ((items[i].flags & kAttributeReadOnly) || (mine && (mine->flags & kAttributeReadOnly)))
                return CKR_ATTRIBUTE_READ_ONLY;
            // StoreValue would test this again, but a bad entry found there would leave the
            // earlier ones already changed.
            const CK_RV rv = CheckTypeAndLength(items[i].type, items[i].length);
            if (rv != CKR_OK)
                return rv;
        }
        const CK_RV rv = CheckProtectionChange(other);
        if (rv != CKR_OK)
            return rv;
    }
    CK_RV result = CKR_OK;
    // One failure does not end the copy; the remaining items are still stored and the first error
    // is returned.
    for (CK_ULONG i = 0; i < other.m_count; ++i)
    {
        const CK_RV rv = StoreValue(items[i].type, items[i].value, items[i].length, nullptr);
        if (rv != CKR_OK && result == CKR_OK)
            result = rv;
    }
    return result;
}

// A type the other set lacks is stored here as an empty value, not left out, and it replaces a
// value this set had. Copying from itself adds the empty value only when the type is missing.
CK_RV CAttributes::CopyValue(CK_ATTRIBUTE_TYPE type, const CAttributes& other)
{
    if (&other == this)
        return Has(type) ? CKR_OK : SetValue(type, nullptr, 0);
    PairHold hold(m_lock, other.m_lock);
    if (!hold.IsHeld())
        return CKR_HOST_MEMORY;
    const AttributeItem* item = other.Find(type);
    if (!item)
        return StoreValue(type, nullptr, 0, nullptr);
    return StoreValue(type, item->value, item->length, nullptr);
}

// Moves the source's block into this set instead of copying its values. This set's items, order
// and flags stay; values named by the source replace those here. On false neither set has changed,
// on true the source is left without a block.
bool CAttributes::TakeValues(CAttributes& source)
{
    if (&source == this)
        return false;
    PairHold hold(m_lock, source.m_lock);
    // The final table has m_count items and is written over the source's slots, so the source must
    // have at least that many.
    if (!hold.IsHeld() || !m_block || !source.m_block || source.m_capacity < m_count)
        return false;
    // Every item of source must replace one here, and the values kept from
    // this set must fit into source's free room.
    CK_ULONG matched = 0;
    size_t kept = 0;
    const AttributeItem* mine = Items();
    for (CK_ULONG i = 0; i < m_count; ++i)
    {
        if (source.Find(mine[i].type))
            ++matched;
        else if (InValueArea(mine[i]))
            kept += mine[i].length;
    }
    // Types are unique in both sets, so equal counts mean that each source item has a partner
    // here. If the source names 5 types and one is unknown here, matched is 4 and the block is not
    // taken.
    if (matched != source.m_count || kept > static_cast<size_t>(source.m_blockEnd - source.m_valueEnd))
        return false;

    // The new item table is built aside, since it takes the place of
    // source's own table in the block.
    const CK_ULONG count = m_count;
    // At least one byte is requested, because malloc may return null for a size of 0 and that
    // would look like a failure.
    auto* table = static_cast<AttributeItem*>(std::malloc(count ? count * sizeof(AttributeItem) : 1));
    if (!table)
        return false;
    uint8_t* valueEnd = source.m_valueEnd;
    for (CK_ULONG i = 0; i < count; ++i)
    {
        // Copies type and flags along with the old value; the value is then redirected. Flags of
        // the source's items are not used.
        table[i] = mine[i];
        if (const AttributeItem* given = source.Find(mine[i].type))
        {
            // The source's value bytes do not move, so their addresses remain right under the new
            // owner.
            table[i].value = given->value;
            table[i].length = given->length;
        }
        else if (InValueArea(mine[i]))
        {
            // Values the source does not name are appended to its free room, which was measured
            // above. They must be copied before FreeBlock wipes this set's block.
            std::memcpy(valueEnd, mine[i].value, mine[i].length);
            table[i].value = valueEnd;
            valueEnd += mine[i].length;
        }
    }
    AttributeItem* items = source.Items();
    std::memcpy(items, table, count * sizeof(AttributeItem));
    for (CK_ULONG i = count; i < source.m_capacity; ++i)
        InitSlot(items[i]);
    SecureWipe(table, count * sizeof(AttributeItem));
    std::free(table);

    FreeBlock();
    m_block = source.m_block;
    m_size = source.m_size;
    m_capacity = source.m_capacity;
    m_count = count;
    m_valueEnd = valueEnd;
    m_blockEnd = source.m_blockEnd;
    // Ownership has passed to this set. The pointer is cleared first so that FreeBlock just resets
    // the source's fields and leaves the block alone.
    source.m_block = nullptr;
    source.FreeBlock();
    return true;
}

// Returns an address inside the block, not a copy, and the lock is released on return. Missing,
// empty and unavailable values all give null; GetValueRef tells them apart.
const void* CAttributes::GetValue(CK_ATTRIBUTE_TYPE type) const
{
    CriticalHold hold(m_lock);
    if (!hold.IsHeld())
        return nullptr;
    const AttributeItem* item = Find(type);
    return item && InValueArea(*item) ? item->value : nullptr;
}

// Gives 0 for a missing type as well as for an empty value, and all ones for an item that
// MarkUnanswered has touched.
CK_ULONG CAttributes::GetLength(CK_ATTRIBUTE_TYPE type) const
{
    CriticalHold hold(m_lock);
    if (!hold.IsHeld())
        return 0;
    const AttributeItem* item = Find(type);
    return item ? item->length : 0;
}

CK_RV CAttributes::GetValueRef(CK_ATTRIBUTE_TYPE type, const void** value, CK_ULONG* length) const
{
    CriticalHold hold(m_lock);
    if (!hold.IsHeld())
        return CKR_HOST_MEMORY;
    const AttributeItem* item = Find(type);
    // A missing type gives the marker and an all-ones length with an error. An empty value gives
    // null, 0 and CKR_OK.
    if (value)
        *value = item ? item->value : UnavailableAddress();
    if (length)
        *length = item ? item->length : kAllOnes;
    return item ? CKR_OK : CKR_ATTRIBUTE_TYPE_INVALID;
}

// Copies one value into the caller's buffer. Withheld flags play no part here; FillTemplate is
// where they are applied.
CK_RV CAttributes::GetAttributeValue(CK_ATTRIBUTE_TYPE type, void* buffer, CK_ULONG* length) const
{
    if (!length)
        return CKR_ARGUMENTS_BAD;
    CriticalHold hold(m_lock);
    if (!hold.IsHeld())
        return CKR_HOST_MEMORY;
    const AttributeItem* item = Find(type);
    if (!item || IsUnavailable(item->value))
    {
        *length = kAllOnes;
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    const CK_RV rv = LengthRule(buffer, length, item->length);
    // An empty value has a null address, so it is left out of the copy, as is a call without a
    // buffer.
    if (rv == CKR_OK && buffer && item->length)
        std::memcpy(buffer, item->value, item->length);
    return rv;
}

// Drops what the caller had put in the item and sets the all-ones length by which PKCS#11 reports
// an attribute that cannot be given. The item keeps its slot, so loops by index go on undisturbed.
void CAttributes::MarkUnanswered(CK_ATTRIBUTE_TYPE type)
{
    AttributeItem* item = Find(type);
    if (!item)
        return;
    RemoveBytes(*item);
    item->value = UnavailableAddress();
    item->length = kAllOnes;
}

// Answers a request for attributes: target names the types, and their values are filled in from
// this set. Each type is handled even after a failure, and the first error is returned.
CK_RV CAttributes::FillTemplate(CAttributes& target, bool all) const
{
    if (&target == this)
        return CKR_ARGUMENTS_BAD;
    PairHold hold(m_lock, target.m_lock);
    if (!hold.IsHeld())
        return CKR_HOST_MEMORY;
    // An empty target names nothing, so the set is copied whole, without the readability test
    // below. The locks are taken a second time by the same thread.
    if (all && target.m_count == 0)
        return target.CopyFrom(*this, true);

    const bool readable = !IsProtectedKey();
    CK_ULONG objectClass = kAllOnes;
    // Without a readable class the set does not count as a key, and then the withheld flags alone
    // decide.
    const bool key = ReadUlong(CKA_CLASS, &objectClass) &&
                     (objectClass == CKO_PRIVATE_KEY || objectClass == CKO_SECRET_KEY);
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; i < target.m_count; ++i)
    {
        // The table is fetched anew in each round because StoreValue may have moved the target's
        // block in the round before.
        const CK_ATTRIBUTE_TYPE type = target.Items()[i].type;
        const AttributeItem* item = Find(type);
        CK_RV rv = CKR_OK;
        if (!item || IsUnavailable(item->value))
        {
            target.MarkUnanswered(type);
            TraceWrite("Attributes - Type %s not available", Pkcs11AttributeName(type));
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
        }
        else if (readable || !((item->flags & kAttributeWithheld) || (key && IsKeySecretType(type))))
        {
            rv = target.StoreValue(type, item->value, item->length, nullptr);
            if (rv != CKR_OK)
                TraceWrite("Attributes - Failed to set type %s", Pkcs11AttributeName(type));
        }
        else
        {
            // If a sensitive private key is asked for its label and a value with kRuleKeySecret,
            // the label is filled in unless flagged, the secret gets the all-ones length, and the
            // call returns CKR_ATTRIBUTE_SENSITIVE.
            target.MarkUnanswered(type);
            TraceWrite("Attributes - Type %s is sensitive", Pkcs11AttributeName(type));
            rv = CKR_ATTRIBUTE_SENSITIVE;
        }
        if (rv != CKR_OK && result == CKR_OK)
            result = rv;
    }
    return result;
}

bool CAttributes::Has(CK_ATTRIBUTE_TYPE type) const
{
    CriticalHold hold(m_lock);
    return hold.IsHeld() && Find(type) != nullptr;
}

bool CAttributes::Equals(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length) const
{
    CriticalHold hold(m_lock);
    if (!hold.IsHeld())
        return false;
    const AttributeItem* item = Find(type);
    if (!item || IsUnavailable(item->value) || item->length != length)
        return false;
    // Two empty values are equal without a comparison, since the stored address is null. A missing
    // type is not equal to an empty value; it was refused above.
    return length == 0 || (value && std::memcmp(item->value, value, length) == 0);
}

// Each attribute of the pattern must be here with the same bytes; further attributes of this set
// do not matter. An empty pattern therefore matches any set, and an unavailable pattern value
// matches none.
bool CAttributes::Matches(const CAttributes& pattern) const
{
    if (&pattern == this)
        return true;
    PairHold hold(m_lock, pattern.m_lock);
    if (!hold.IsHeld())
        return false;
    const AttributeItem* items = pattern.Items();
    for (CK_ULONG i = 0; i < pattern.m_count; ++i)
    {
        if (IsUnavailable(items[i].value) || !Equals(items[i].type, items[i].value, items[i].length))
            return false;
    }
    return true;
}

// Steps through the items by index. Start with a position of all ones, which gives item 0, and
// pass the position back each time. The value is an address in the block, and removing an item
// between calls shifts the ones behind it.
CK_RV CAttributes::Next(CK_ATTRIBUTE_TYPE* type, CK_ULONG* flags, const void** value, CK_ULONG* length,
                        CK_ULONG* position) const
{
    if (!position)
        return CKR_ARGUMENTS_BAD;
    CriticalHold hold(m_lock);
    if (!hold.IsHeld())
        return CKR_HOST_MEMORY;
    const CK_ULONG next = *position == kAllOnes ? 0 : *position + 1;
    // The end of the list is reported as CKR_DEVICE_ERROR, with the position and the outputs left
    // unchanged.
    if (next >= m_count)
        return CKR_DEVICE_ERROR;
    const AttributeItem& item = Items()[next];
    if (type)
        *type = item.type;
    if (flags)
        *flags = item.flags;
    if (value)
        *value = item.value;
    if (length)
        *length = item.length;
    *position = next;
    return CKR_OK;
}

CK_ULONG CAttributes::Count() const
{
    CriticalHold hold(m_lock);
    return hold.IsHeld() ? m_count : 0;
}

// The return value says whether a flag was found, and the flag itself goes to value, which is
// untouched on false. Callers therefore test both, or give the variable a default first.
bool CAttributes::ReadBool(CK_ATTRIBUTE_TYPE type, bool* value) const
{
    const AttributeItem* item = Find(type);
    if (!item || !InValueArea(*item) || item->length != 1)
        return false;
    *value = *static_cast<const uint8_t*>(item->value) != 0;
    return true;
}

bool CAttributes::ReadUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG* value) const
{
    const AttributeItem* item = Find(type);
    if (!item || !InValueArea(*item) || item->length != sizeof(CK_ULONG))
        return false;
    // Values are packed without regard to alignment, so the word is copied out rather than read
    // through a cast pointer.
    std::memcpy(value, item->value, sizeof(CK_ULONG));
    return true;
}

// The locking form of ReadBool. False means there is no usable flag, not that the flag is off.
bool CAttributes::GetFlag(CK_ATTRIBUTE_TYPE type, bool* value) const
{
    CriticalHold hold(m_lock);
    return hold.IsHeld() && value && ReadBool(type, value);
}

bool CAttributes::GetUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG* value) const
{
    CriticalHold hold(m_lock);
    return hold.IsHeld() && value && ReadUlong(type, value);
}

bool CAttributes::IsSensitive() const
{
    CriticalHold hold(m_lock);
    // When the lock cannot be had the answer is sensitive, so that the trace masks too much rather
    // than too little.
    if (!hold.IsHeld())
        return true;
    bool isPrivate = false;
    CK_ULONG objectClass = 0;
    if (ReadBool(CKA_PRIVATE, &isPrivate) && isPrivate)
        return true;
    return ReadUlong(CKA_CLASS, &objectClass) &&
           (objectClass == CKO_PRIVATE_KEY || objectClass == CKO_SECRET_KEY);
}

// Removes the unavailable values an object may lack and refuses the others;
// then refuses keys that lost too much to be used.
bool CAttributes::DropUnavailable()
{
    // A missing class or key type stays all ones and matches none of the cases below, so no
    // unavailable value is then allowed.
    CK_ULONG objectClass = kAllOnes;
    CK_ULONG keyType = kAllOnes;
    ReadUlong(CKA_CLASS, &objectClass);
    ReadUlong(CKA_KEY_TYPE, &keyType);
    bool flag = false;
    const bool rsaPrivate = objectClass == CKO_PRIVATE_KEY && keyType == CKK_RSA;
    const bool ecPrivate = objectClass == CKO_PRIVATE_KEY && keyType == CKK_EC;
    const bool lockedSecret = objectClass == CKO_SECRET_KEY && ReadBool(CKA_EXTRACTABLE, &flag) && !flag;

    bool lost = false;
    // The index advances only past items that stay. Remove slides the next item into the current
    // place, which has to be looked at again.
    for (CK_ULONG i = 0; i < m_count;)
    {
        const AttributeItem& item = Items()[i];
        if (!IsUnavailable(item.value))
        {
            ++i;
            continue;
        }
        // Copied before Remove, because item refers to a slot that is overwritten there.
        const CK_ATTRIBUTE_TYPE type = item.type;
        bool allowed = false;
        if (rsaPrivate)
            allowed = type == CKA_MODULUS || type == CKA_PUBLIC_EXPONENT || type == CKA_PRIVATE_EXPONENT ||
                      type == CKA_PRIME_1 || type == CKA_PRIME_2 || type == CKA_EXPONENT_1 ||
                      type == CKA_EXPONENT_2 || type == CKA_COEFFICIENT;
        else if (ecPrivate)
            allowed = type == CKA_VALUE || type == CKA_EC_PARAMS;
        else if (lockedSecret)
            allowed = type == CKA_VALUE;
        if (!allowed)
        {
            TraceWrite("Attributes - Type %s is not valid", Pkcs11AttributeName(type));
            return false;
        }
        Remove(type);
        lost = true;
    }
    // Keys that lost nothing pass without the completeness test below, and so do objects that are
    // not RSA or EC private keys.
    if (!lost || !(rsaPrivate || ecPrivate))
        return true;

    // Keys that leave the card (extractable) or live only in this process
    // (session objects) must carry enough to be used in software.
    const bool extractable = ReadBool(CKA_EXTRACTABLE, &flag) && flag;
    const bool tokenObject = ReadBool(CKA_TOKEN, &flag) && flag;
    // An unextractable token object may lack values, since the software test below does not apply
    // to it.
    if (!extractable && tokenObject)
        return true;
    // An RSA key needs both primes and the public exponent, or the private exponent and the
    // modulus. An EC key that lost its value or its parameters has nothing to replace them, so it
    // is refused here.
    const bool enough = rsaPrivate && ((Has(CKA_PRIME_1) && Has(CKA_PRIME_2) && Has(CKA_PUBLIC_EXPONENT)) ||
                                       (Has(CKA_PRIVATE_EXPONENT) && Has(CKA_MODULUS)));
    if (!enough)
    {
        TraceWrite("Attributes - Not enough key attributes available");
        return false;
    }
    return true;
}

// The public point or private value of an EC key against its curve.
bool CAttributes::CheckEcKey()
{
    CK_ULONG keyType = kAllOnes;
    const AttributeItem* params = Find(CKA_EC_PARAMS);
    // Other key types, and EC keys without parameters, have nothing to compare and pass.
    if (!ReadUlong(CKA_KEY_TYPE, &keyType) || keyType != CKK_EC || !params)
        return true;
    CK_ULONG objectClass = kAllOnes;
    ReadUlong(CKA_CLASS, &objectClass);
    const AttributeItem* point = Find(CKA_EC_POINT);
    const AttributeItem* value = Find(CKA_VALUE);
    // A private key may come without its value, which DropUnavailable can have removed. A public
    // key without a point goes on and fails below.
    if (objectClass != CKO_PUBLIC_KEY && !(objectClass == CKO_PRIVATE_KEY && value))
        return true;

    // Empty parameters or an unknown curve leave curve null, and both branches below then end with
    // valid still false.
    EccCurve* curve = InValueArea(*params)
                          ? EccCurveFromOid(static_cast<const uint8_t*>(params->value), params->length)
                          : nullptr;
    bool valid = false;
    if (objectClass == CKO_PUBLIC_KEY)
    {
        if (curve && point && InValueArea(*point))
        {
            EccPoint* decoded = EccPointFromEncoding(static_cast<const uint8_t*>(point->value), point->length,
                                                     static_cast<size_t>(curve->bytes));
            valid = decoded && EccPointCheck(decoded, curve);
            EccPointFree(decoded);
        }
        if (!valid)
            TraceWrite("Attributes - CKA_EC_POINT not valid for CKA_EC_PARAMS");
    }
    else
    {
        if (curve && InValueArea(*value))
        {
            const uint8_t* bytes = static_cast<const uint8_t*>(value->value);
            const unsigned rest = static_cast<unsigned>(curve->bits % 8);
            // A shorter value always fits. At full length the unused top bits must be zero: a
            // 521-bit curve has 66 bytes and rest 1, so the first byte must be below 2. With 256
            // bits rest is 0 and any 32 bytes pass.
            valid = value->length < curve->bytes ||
                    (value->length == curve->bytes && (rest == 0 || bytes[0] < (1u << rest)));
        }
        if (!valid)
        {
            if (curve)
                TraceWrite("ECC - Value for '%s' not valid", curve->name ? curve->name : "");
            TraceWrite("Attributes - CKA_VALUE not valid for CKA_EC_PARAMS");
        }
    }
    EccCurveFree(curve);
    return valid;
}

// Besides checking, this changes the set: it drops unavailable items, makes trusted objects
// unmodifiable and cleans the label. It therefore belongs before the object is put to use.
bool CAttributes::Check()
{
    CriticalHold hold(m_lock);
    if (!hold.IsHeld())
        return false;
    if (!DropUnavailable())
        return false;
    // A bad EC key does not end the method; the adjustments below are still made and the result is
    // returned at the end.
    bool result = CheckEcKey();

    bool trusted = false;
    bool modifiable = false;
    // A trusted object must not stay modifiable, so the flag is turned off rather than the object
    // refused.
    if (ReadBool(CKA_TRUSTED, &trusted) && trusted && ReadBool(CKA_MODIFIABLE, &modifiable) && modifiable)
    {
        const CK_BBOOL no = 0;
        if (StoreValue(CKA_MODIFIABLE, &no, 1, nullptr) != CKR_OK)
            result = false;
    }
    AttributeItem* label = Find(CKA_LABEL);
    if (label && InValueArea(*label))
    {
        // Edited in place, since the length does not change: "a;b" becomes "a b".
        uint8_t* text = static_cast<uint8_t*>(label->value);
        for (CK_ULONG i = 0; i < label->length; ++i)
            if (text[i] == ';')
                text[i] = ' ';
    }
    return result;
}

bool CAttributes::CheckGenerateTemplate() const
{
    return !NamesForbidden(AttributeOperation::Generate,
                           "Attributes - All specified attributes may not be specified for generate");
}

bool CAttributes::CheckUnwrapTemplate() const
{
    return !NamesForbidden(AttributeOperation::Unwrap,
                           "Attributes - All specified attributes may not be specified for unwrap");
}

bool CAttributes::CheckDeriveTemplate() const
{
    return !NamesForbidden(AttributeOperation::Derive,
                           "Attributes - All specified attributes may not be specified for derive");
}

// Shared by the generate, unwrap and derive checks. One forbidden type is enough for true, and the
// message given by the caller is traced once.
bool CAttributes::NamesForbidden(AttributeOperation operation, const char* trace) const
{
    CriticalHold hold(m_lock);
    for (CK_ULONG i = 0; i < m_count; ++i)
    {
        if (AttributeForbidden(Items()[i].type, operation))
        {
            TraceWrite(trace);
            return true;
        }
    }
    return false;
}

bool CAttributes::CheckCopyTemplate() const
{
    CriticalHold hold(m_lock);
    bool forbidden = false;
    for (CK_ULONG i = 0; i < m_count; ++i)
        forbidden = forbidden || AttributeForbidden(Items()[i].type, AttributeOperation::Copy);
    bool extractable = false;
    // A copy template may state CKA_EXTRACTABLE as false but not as true, so a copy cannot ask to
    // become extractable.
    if (forbidden || (ReadBool(CKA_EXTRACTABLE, &extractable) && extractable))
    {
        TraceWrite("Attributes - All specified attributes may not be specified for copy");
        return false;
    }
    return true;
}

bool CAttributes::IsKeyHistoryType(CK_ATTRIBUTE_TYPE type)
{
    // The types no creating template may name are the ones that record a key's history, so the
    // Create rule answers this question too.
    return AttributeForbidden(type, AttributeOperation::Create);
}

bool CAttributes::IsProtectedKey() const
{
    CriticalHold hold(m_lock);
    bool sensitive = false;
    bool extractable = true;
    // Either flag is enough. An absent flag does not protect: an object with neither attribute is
    // readable.
    return (ReadBool(CKA_SENSITIVE, &sensitive) && sensitive) ||
           (ReadBool(CKA_EXTRACTABLE, &extractable) && !extractable);
}

// Sensitive can go from false to true and extractable from true to false, but not back. Both sets
// are only read, so callers can run this before they change anything.
CK_RV CAttributes::CheckProtectionChange(const CAttributes& change) const
{
    if (&change == this)
        return CKR_OK;
    PairHold hold(m_lock, change.m_lock);
    if (!hold.IsHeld())
        return CKR_HOST_MEMORY;
    for (CK_ULONG i = 0; i < change.m_count; ++i)
    {
        const AttributeItem& item = change.Items()[i];
        if (IsKeyHistoryType(item.type))
        {
            TraceWrite("Attributes - Type %s is set by the token", Pkcs11AttributeName(item.type));
            return CKR_ATTRIBUTE_READ_ONLY;
        }
        bool current = false;
        bool wanted = false;
        // An empty or malformed flag leaves given false. It then counts as an attempt to lift the
        // protection and is refused if the key is protected.
        const bool given = ItemFlag(item, &wanted);
        if (item.type == CKA_SENSITIVE && ReadBool(CKA_SENSITIVE, &current) && current && !(given && wanted))
        {
            TraceWrite("Attributes - A sensitive key stays sensitive");
            return CKR_ATTRIBUTE_READ_ONLY;
        }
        // The mirror of the rule above: once the stored flag is false, only a well-formed false is
        // accepted. If this set lacks the flag there is nothing to keep.
        if (item.type == CKA_EXTRACTABLE && ReadBool(CKA_EXTRACTABLE, &current) && !current &&
            !(given && !wanted))
        {
            TraceWrite("Attributes - An unextractable key stays unextractable");
            return CKR_ATTRIBUTE_READ_ONLY;
        }
    }
    return CKR_OK;
}

CK_RV CAttributes::CheckCopyChange(const CAttributes& change) const
{
    if (&change == this)
        return CKR_OK;
    PairHold hold(m_lock, change.m_lock);
    if (!hold.IsHeld())
        return CKR_HOST_MEMORY;
    const CK_RV rv = CheckProtectionChange(change);
    if (rv != CKR_OK)
        return rv;
    // What kind of object it is stays: a copy is the same key or
    // certificate with other usage, never another kind.
    for (const AttributeRow& row : AttributeRows())
    {
        if (!row.Has(kRuleObjectKind))
            continue;
        const CK_ATTRIBUTE_TYPE type = row.type;
        const AttributeItem* wanted = change.Find(type);
        // Naming the same value again is allowed. A kind attribute that this set lacks counts as a
        // change, because Equals is false for a missing type.
        if (wanted && !Equals(type, wanted->value, wanted->length))
        {
            TraceWrite("Attributes - Type %s may not change in a copy", Pkcs11AttributeName(type));
            return CKR_ATTRIBUTE_READ_ONLY;
        }
    }
    return CKR_OK;
}

KeyHistory CAttributes::GetKeyHistory() const
{
    CriticalHold hold(m_lock);
    KeyHistory history;
    bool flag = false;
    // A flag that is missing or not one byte long reads as false, so history is not claimed
    // without a record of it.
    history.local = ReadBool(CKA_LOCAL, &flag) && flag;
    history.alwaysSensitive = ReadBool(CKA_ALWAYS_SENSITIVE, &flag) && flag;
    history.neverExtractable = ReadBool(CKA_NEVER_EXTRACTABLE, &flag) && flag;
    return history;
}

CK_RV CAttributes::SetKeyHistory(const KeyHistory& history)
{
    CriticalHold hold(m_lock);
    if (!hold.IsHeld())
        return CKR_HOST_MEMORY;
    bool sensitive = false;
    bool extractable = true;
    // Read from the present flags, so SetKeyHistory has to come after CKA_SENSITIVE and
    // CKA_EXTRACTABLE have their final values.
    const bool isSensitive = ReadBool(CKA_SENSITIVE, &sensitive) && sensitive;
    const bool isUnextractable = ReadBool(CKA_EXTRACTABLE, &extractable) && !extractable;
    const struct
    {
        CK_ATTRIBUTE_TYPE type;
        bool value;
    } entries[] = {{CKA_LOCAL, history.local},
                   {CKA_ALWAYS_SENSITIVE, history.alwaysSensitive && isSensitive},
                   {CKA_NEVER_EXTRACTABLE, history.neverExtractable && isUnextractable}};
    for (const auto& entry : entries)
    {
        // Objects without these attributes do not gain them here.
        if (!Find(entry.type))
            continue;
        const CK_BBOOL value = entry.value ? CK_TRUE : CK_FALSE;
        const CK_RV rv = StoreValue(entry.type, &value, 1, nullptr);
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

void CAttributes::TraceTemplate() const
{
    if (!TraceIsOn())
        return;
    CriticalHold hold(m_lock);
    if (!hold.IsHeld())
        return;
    TraceContext context;
    context.sensitive = IsSensitive();
    CK_ULONG objectClass = 0;
    bool isPrivate = false;
    const bool privateKnown = ReadBool(CKA_PRIVATE, &isPrivate);
    // Without a readable class the object is not known to be public, and values of the
    // HiddenUnlessPublic kind stay masked.
    context.publicValue =
        ReadUlong(CKA_CLASS, &objectClass) && IsPublicValue(objectClass, privateKnown, isPrivate);
    for (CK_ULONG i = 0; i < m_count; ++i)
    {
        const AttributeItem& item = Items()[i];
        TraceOne(i, item.type, item.value, item.length, context);
    }
}

bool CAttributes::IsValidType(CK_ATTRIBUTE_TYPE type)
{
    return AttributeTypeIsValid(type);
}

CK_ULONG CAttributes::FixedSize(CK_ATTRIBUTE_TYPE type)
{
    return AttributeFixedSize(type);
}

bool CAttributes::IsSecretValueType(CK_ATTRIBUTE_TYPE type, CK_ULONG length)
{
    if (AttributeTraceOf(type) == AttributeTrace::Public)
        return false;
    // Lengths 1 and 8 are taken for flags and numbers and are not masked. Types whose values must
    // not show at any length need a hidden trace kind in the table instead.
    return length != 1 && length != 8;
}

void TraceAttributeTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count, TraceClass objectClass)
{
    // With tracing off nothing of the template is read.
    if (!attributes || !TraceIsOn())
        return;
    // Any entry that makes the object private or a key makes the whole
    // template sensitive, whatever order the entries come in.  The value is
    // public only when the template states one public class throughout (a
    // later entry replaces an earlier one when the template is taken).
    TraceContext context;
    bool classSeen = false;
    // When the caller states the class itself, this starts false and stays so, and CKA_VALUE is
    // not shown as public.
    bool classClear = objectClass == TraceClass::FromTemplate;
    CK_ULONG stated = 0;
    bool privateKnown = false;
    bool isPrivate = false;
    for (CK_ULONG i = 0; i < count; ++i)
    {
        const CK_ATTRIBUTE& entry = attributes[i];
        // These are the application's own pointers, so null and the marker are ruled out before a
        // value is read.
        const bool readable = entry.pValue && !IsUnavailable(entry.pValue);
        if (entry.type == CKA_PRIVATE)
        {
            if (readable && entry.ulValueLen == 1)
            {
                const bool value = *static_cast<const uint8_t*>(entry.pValue) != 0;
                // Once one entry says private, a later one saying otherwise does not undo it. An
                // entry that cannot be read also counts as private.
                isPrivate = isPrivate || value;
                privateKnown = true;
                context.sensitive = context.sensitive || value;
            }
            else
                isPrivate = true;
        }
        if (entry.type != CKA_CLASS)
            continue;
        CK_ULONG value = 0;
        if (!readable || entry.ulValueLen != sizeof(value))
        {
            // A class that cannot be read makes the whole statement unclear, even if another entry
            // gives a proper one.
            classClear = false;
            continue;
        }
        std::memcpy(&value, entry.pValue, sizeof(value));
        if (value == CKO_PRIVATE_KEY || value == CKO_SECRET_KEY)
            context.sensitive = true;
        // Two entries with different classes, such as a certificate and then a secret key, leave
        // the class unclear, so the value is not treated as public.
        if (classSeen && value != stated)
            classClear = false;
        classSeen = true;
        stated = value;
    }
    // Worked out after all entries were seen, since an entry at the end can still make the
    // template private. Tracing starts only now for the same reason.
    context.publicValue = classSeen && classClear && IsPublicValue(stated, privateKnown, isPrivate);
    for (CK_ULONG i = 0; i < count; ++i)
    {
        const CK_ATTRIBUTE& entry = attributes[i];
        CK_ULONG length = entry.ulValueLen;
        if (length > kTraceLengthLimit)
        {
            TraceWrite("Attributes - Value %u too big (%u bytes)", i, length);
            // Keeps the low 24 bits: 0x01000020 is traced as 32 bytes. The shortened length is a
            // local copy, and the template itself is not changed.
            length &= kTraceLengthLimit;
        }
        TraceOne(i, entry.type, entry.pValue, length, context);
    }
}
