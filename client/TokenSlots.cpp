/*
 * Answers questions about slots from the values passed in and keeps no state between calls. The
 * functions do not call one another. Only the designation lookup reaches outside, through the
 * caller's reader, which it asks for one serial number per slot until one matches.
 */
#include "client/TokenSlots.h"

#include "foundation/helper/NumberParse.h"
#include "foundation/util/StringUtil.h"

#include <cstdint>
#include <cstring>

namespace
{
constexpr CK_SLOT_ID kLastReaderSlot = 96;
constexpr CK_SLOT_ID kSlotsPerCard = 3;
constexpr char kVirtualSlotPrefix[] = "Virtual Slot";
// Designations shorter than this are slot numbers.
constexpr size_t kShortestSerialDesignation = 5;
} // namespace

CK_SLOT_ID HelperSlotGroupBase(CK_SLOT_ID slot)
{
    if (slot < 1 || slot > kLastReaderSlot)
        return slot;
    // The integer division drops the slot's position within its card: slot 6 gives 5 / 3 * 3 + 1 =
    // 4, as do slots 4 and 5.
    return (slot - 1) / kSlotsPerCard * kSlotsPerCard + 1;
}

bool HelperPkcs11IsVirtualSlot(const CK_SLOT_INFO* slotInfo, CK_FLAGS flags)
{
    if (flags & kHelperVirtualSlotFlag)
        return true;
    if (flags & CKF_HW_SLOT)
        return false;
    // The description is a fixed-length field without a terminator, so just the prefix's bytes are
    // compared, its NUL left out.
    return slotInfo &&
           std::memcmp(slotInfo->slotDescription, kVirtualSlotPrefix, sizeof kVirtualSlotPrefix - 1) == 0;
}

bool HelperPkcs11HasMechanism(CK_ULONG count, const CK_MECHANISM_TYPE* types, const CK_MECHANISM_INFO* infos,
                              CK_MECHANISM_TYPE mechanism, CK_ULONG bits)
{
    if (!types || !infos)
        return false;
    // The first entry of the type decides; a later duplicate with a wider key range is not looked
    // at.
    for (CK_ULONG i = 0; i < count; ++i)
        if (types[i] == mechanism)
            return bits == 0 || (bits >= infos[i].ulMinKeySize && bits <= infos[i].ulMaxKeySize);
    return false;
}

CK_SLOT_ID HelperSlotFromDesignation(const char* text, const CK_SLOT_ID* slots, size_t count,
                                     HelperSerialNumberReader reader, void* context)
{
    if (!text)
        return 0;
    size_t length = std::strlen(text);
    if (length < kShortestSerialDesignation)
        return static_cast<uint32_t>(StrToInt(text));
    CK_SLOT_ID offset = 0;
    const char last = text[length - 1];
    // "ABCDE 2" is looked up as "ABCDE", and 2 is added to the slot found.
    if (text[length - 2] == ' ' && last >= '0' && last <= '9')
    {
        offset = static_cast<CK_SLOT_ID>(last - '0');
        length -= 2;
    }
    if (!slots || !reader)
        return 0;
    for (size_t i = 0; i < count; ++i)
    {
        char serial[kHelperDesignationSerialSize] = "";
        if (!reader(context, slots[i], serial, sizeof serial))
            continue;
        serial[sizeof serial - 1] = 0;
        // The equal length is needed because the comparison covers length characters, which a
        // longer serial number could share.
        if (std::strlen(serial) == length && StrCompareNoCaseN(serial, text, length) == 0)
            return slots[i] + offset;
    }
    return 0;
}
