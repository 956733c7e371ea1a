/*
 * Answers questions about slots by listing them through the PKCS#11 client and testing each in
 * list order. HelperPkcs11GetSlotList does the listing, and SlotList holds its array for the
 * searches, which then read slot information, labels or serial numbers per slot. Nothing is kept
 * between calls, so each answer reflects the module at that moment and costs fresh module calls.
 */
#include "client/SlotHelpers.h"

#include "client/CWrapperPkcs11.h"
#include "client/TokenHelpers.h"
#include "client/TokenSlots.h"

#include <cstring>
#include <memory>

namespace
{
constexpr CK_SLOT_ID kFirstSoftTokenSlot = 100;
constexpr CK_SLOT_ID kNoSlot = 0xFFFFFFFF;
constexpr CK_MECHANISM_TYPE kUnreadMechanism = 0xFFFFFFFF;
// Room of the labels compared with a description.
constexpr size_t kLabelSize = 64;
// The list may change between the count and the ids: asked again this often.
constexpr int kListTries = 4;

// The slot list, owned here while it is walked.
struct SlotList
{
    // On failure the list is null with a count of 0, so the loops over it simply do not run.
    explicit SlotList(bool tokenPresent)
    {
        CK_SLOT_ID* ids = nullptr;
        count = HelperPkcs11GetSlotList(tokenPresent, &ids);
        slots.reset(ids);
    }
    std::unique_ptr<CK_SLOT_ID[]> slots;
    CK_ULONG count = 0;
};

bool ReadSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info)
{
    *info = CK_SLOT_INFO{};
    return WrapperPkcs11().C_GetSlotInfo(slot, info) == CKR_OK;
}

// PKCS#11 pads the description with blanks to its full field and adds no NUL, so the length is
// found by cutting from the end. "Reader 1" is stored with 56 blanks and compared over 8 bytes; a
// text that itself ends in a blank cannot match.
bool DescriptionIs(const CK_SLOT_INFO& info, const char* text)
{
    size_t length = sizeof info.slotDescription;
    while (length && info.slotDescription[length - 1] == ' ')
        --length;
    return std::strlen(text) == length && std::memcmp(info.slotDescription, text, length) == 0;
}

bool SerialOfSlot(void*, CK_SLOT_ID slot, char* buffer, size_t size)
{
    return HelperGetSerialNumber(slot, buffer, size);
}
} // namespace

CK_ULONG HelperPkcs11GetSlotList(bool tokenPresent, CK_SLOT_ID** slots)
{
    if (!slots)
        return 0;
    *slots = nullptr;
    CWrapperPkcs11& p11 = WrapperPkcs11();
    const CK_BBOOL present = tokenPresent ? CK_TRUE : CK_FALSE;
    for (int attempt = 0; attempt < kListTries; ++attempt)
    {
        CK_ULONG count = 0;
        if (p11.C_GetSlotList(present, nullptr, &count) != CKR_OK || count == 0)
            return 0;
        std::unique_ptr<CK_SLOT_ID[]> list(new CK_SLOT_ID[count]);
        // count goes in as the room and comes back as the number of ids written, which may be
        // smaller if a slot went away. If the list grew instead, the module reports a buffer too
        // small and the next round asks for the size again.
        const CK_RV rv = p11.C_GetSlotList(present, list.get(), &count);
        if (rv == CKR_BUFFER_TOO_SMALL)
            continue;
        if (rv != CKR_OK || count == 0)
            return 0;
        *slots = list.release();
        return count;
    }
    return 0;
}

CK_SLOT_ID HelperPkcs11FindTokenSlot(bool excludeSoftAndVirtual)
{
    const SlotList list(true);
    CK_SLOT_ID fallback = 0;
    for (CK_ULONG i = 0; i < list.count; ++i)
    {
        const CK_SLOT_ID slot = list.slots[i];
        // Tested by number first, which spares the module call for slots that are out anyway.
        if (excludeSoftAndVirtual && slot >= kFirstSoftTokenSlot)
            continue;
        CK_SLOT_INFO info;
        if (!ReadSlotInfo(slot, &info))
            continue;
        if (HelperPkcs11IsVirtualSlot(&info, info.flags))
        {
            // Overwritten by each virtual slot: with 3 and 5 virtual and 7 not, the result is 7;
            // without 7 it is 5.
            if (!excludeSoftAndVirtual)
                fallback = slot;
            continue;
        }
        if (slot == 0)
            break;
        return slot;
    }
    return fallback;
}

bool HelperPkcs11FindSlotByFlags(bool tokenPresent, bool removable, CK_SLOT_ID* slot)
{
    if (slot)
        *slot = kNoSlot;
    // With both asked for, wanted is 1 | 2 = 3: flags of 7 pass, flags of 5 give 5 & 3 = 1 and
    // fail. With neither, wanted is 0 and the first readable non-virtual slot passes.
    const CK_FLAGS wanted = (tokenPresent ? CKF_TOKEN_PRESENT : 0) | (removable ? CKF_REMOVABLE_DEVICE : 0);
    const SlotList list(tokenPresent);
    for (CK_ULONG i = 0; i < list.count; ++i)
    {
        CK_SLOT_INFO info;
        if (!ReadSlotInfo(list.slots[i], &info) || HelperPkcs11IsVirtualSlot(&info, info.flags) ||
            (info.flags & wanted) != wanted)
            continue;
        if (slot)
            *slot = list.slots[i];
        return true;
    }
    return false;
}

CK_SLOT_ID HelperPkcs11FindSlotByDescription(const char* text)
{
    if (!text)
        return 0;
    const SlotList list(true);
    for (CK_ULONG i = 0; i < list.count; ++i)
    {
        CK_SLOT_INFO info;
        if (ReadSlotInfo(list.slots[i], &info) && DescriptionIs(info, text))
            return list.slots[i];
    }
    // A second pass rather than a second test in the first, so that a description match on a late
    // slot wins over a label match on an early one.
    for (CK_ULONG i = 0; i < list.count; ++i)
    {
        char label[kLabelSize];
        if (HelperGetTokenLabel(list.slots[i], label, sizeof label, nullptr) && std::strcmp(label, text) == 0)
            return list.slots[i];
    }
    return 0;
}

bool HelperPkcs11IsSlotKnown(CK_SLOT_ID slot)
{
    const SlotList list(true);
    for (CK_ULONG i = 0; i < list.count; ++i)
        if (list.slots[i] == slot)
        {
            // Read after the list, so a token removed in between is noticed by its cleared flag.
            CK_SLOT_INFO info;
            return ReadSlotInfo(slot, &info) && (info.flags & CKF_TOKEN_PRESENT);
        }
    return false;
}

CK_ULONG HelperPkcs11GetMechanisms(CK_SLOT_ID slot, CK_MECHANISM_TYPE** types, CK_MECHANISM_INFO** infos)
{
    if (!types || !infos)
        return 0;
    *types = nullptr;
    *infos = nullptr;
    CWrapperPkcs11& p11 = WrapperPkcs11();
    CK_ULONG count = 0;
    if (p11.C_GetMechanismList(slot, nullptr, &count) != CKR_OK || count == 0)
        return 0;
    std::unique_ptr<CK_MECHANISM_TYPE[]> list(new CK_MECHANISM_TYPE[count]);
    if (p11.C_GetMechanismList(slot, list.get(), &count) != CKR_OK || count == 0)
        return 0;
    // Sized by the count of the second call, which may be lower than the first. Entry i of both
    // arrays belongs to the same mechanism, so one that cannot be read keeps its place and is
    // marked instead of removed.
    std::unique_ptr<CK_MECHANISM_INFO[]> details(new CK_MECHANISM_INFO[count]());
    for (CK_ULONG i = 0; i < count; ++i)
        if (p11.C_GetMechanismInfo(slot, list[i], &details[i]) != CKR_OK)
        {
            list[i] = kUnreadMechanism;
            details[i] = CK_MECHANISM_INFO{};
        }
    *types = list.release();
    *infos = details.release();
    return count;
}

CK_SLOT_ID HelperPkcs11SlotFromText(const char* text)
{
    if (!text)
        return 0;
    const SlotList list(true);
    // The array stays owned by list until the call returns; SerialOfSlot supplies the serial
    // number of a slot on request and needs no context, hence the null.
    return HelperSlotFromDesignation(text, list.slots.get(), list.count, SerialOfSlot, nullptr);
}
