// The exports that work on a slot or on the token behind it: slot lists,
// slot and token information, slot events, mechanism lists and information,
// and token initialisation.
#include "foundation/trace/Trace.h"
#include "foundation/util/CBuffer.h"
#include "foundation/util/CriticalHold.h"
#include "pkcs11/frontend/CryptoKi.h"
#include "pkcs11/frontend/Pkcs11Frame.h"
#include "pkcs11/frontend/Pkcs11Module.h"
#include "pkcs11/frontend/Slot.h"
#include "pkcs11/tokens/CToken.h"
#include "pkcs11/types/Pkcs11Names.h"

#include <cstring>

namespace
{

// A blank-padded text of a token record cut at its trailing blanks.
template <size_t N> const char* Trimmed(const CK_UTF8CHAR (&field)[N], char (&out)[N + 1])
{
    // Counts back from the end, so blanks inside the text stay. "My Card" followed by 25 blanks in
    // a 32-byte field gives length 7, and a field of blanks only gives an empty string. The field
    // has no NUL of its own; the extra byte in out leaves room for one even when no blank is cut.
    size_t length = N;
    while (length > 0 && field[length - 1] == ' ')
        --length;
    std::memcpy(out, field, length);
    out[length] = 0;
    return out;
}

// Lets the core fill the list or, with a null list, just the count. After a real listing each slot
// found has its stored information refreshed as well.
CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count)
{
    if (!count)
        return CKR_ARGUMENTS_BAD;
    CryptoKi& core = CryptoKi::Global();
    const CK_RV rv = core.GetSlotList(tokenPresent != CK_FALSE, list, count);
    if (rv != CKR_OK)
    {
        TraceWrite("Pkcs11 - Failed to get slot list");
        return rv;
    }
    // A size query returns a count but no ids, so there is nothing to walk through.
    if (list)
    {
        // The stored information is read under the lock that guards it.
        CriticalHold hold(core.Lock());
        // After success the count is the number of ids in the list. An id whose slot can no longer
        // be found is skipped, and the refresh results are dropped, so neither turns the finished
        // listing into an error.
        for (CK_ULONG i = 0; i < *count; ++i)
            if (Slot* slot = core.FindSlot(list[i]))
                slot->GetSlotInfo(nullptr, false);
    }
    return CKR_OK;
}

// Asks for the token's presence first, stores it in the slot and then reads the information, so
// the record reflects the state just seen.
CK_RV GetSlotInfo(CK_SLOT_ID slotId, CK_SLOT_INFO_PTR info)
{
    if (!info)
        return CKR_ARGUMENTS_BAD;
    Slot* slot = CryptoKi::Global().FindSlot(slotId);
    if (!slot)
    {
        TraceWrite("Pkcs11 - Failed to get slot %d", slotId);
        return CKR_SLOT_ID_INVALID;
    }
    // The presence is asked under the token's lock alone: while the slot's
    // card is busy, this call waits for it without holding the CryptoKi
    // lock, which every other slot and session call needs.
    const bool present = slot->IsTokenPresent(false);
    // Declared outside the block so that the lock is released before the trace and the return.
    CK_RV rv;
    {
        // Concurrent calls refresh the same stored flags.
        CriticalHold hold(CryptoKi::Global().Lock());
        // Has to come before GetSlotInfo, which would otherwise answer from the presence stored by
        // an earlier call.
        slot->SetTokenPresent(present);
        rv = slot->GetSlotInfo(info, false);
    }
    if (rv != CKR_OK)
        TraceWrite("Pkcs11 - Failed to get slot info (%d)", slotId);
    return rv;
}

// Finds the token behind the slot, fills the caller's record and traces its main fields. A failed
// lookup returns its code at once, with no trace from here.
CK_RV GetTokenInfo(CK_SLOT_ID slotId, CK_TOKEN_INFO_PTR info)
{
    if (!info)
        return CKR_ARGUMENTS_BAD;
    CToken* token = nullptr;
    CK_RV rv = Pkcs11LookupSlot(slotId, nullptr, &token);
    if (rv != CKR_OK)
        return rv;
    rv = token->GetTokenInfo(info);
    if (rv != CKR_OK)
    {
        TraceWrite("Pkcs11 - Failed to get token info");
        return rv;
    }
    // One byte more than the 32, 16 and 16 bytes of the fields. Trimmed takes the size from the
    // field, so an array of another size does not compile.
    char label[33];
    char model[17];
    char number[17];
    TraceWrite("Pkcs11 - Label:  '%s'", Trimmed(info->label, label));
    TraceWrite("Pkcs11 - Model:  '%s'", Trimmed(info->model, model));
    TraceWrite("Pkcs11 - Number: '%s'", Trimmed(info->serialNumber, number));
    // CK_ULONG can be 64 bits wide while the format reads 32, hence the cast.
    TraceWrite("Pkcs11 - Flags:  0x%.8X", static_cast<uint32_t>(info->flags));
    TraceWrite("Pkcs11 - Pin:    %u -> %u bytes", info->ulMinPinLen, info->ulMaxPinLen);
    return CKR_OK;
}

// With a null list the token reports only the count, and no names are traced. With a list, the
// count after success is the number of entries to trace.
CK_RV GetMechanismList(CK_SLOT_ID slotId, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count)
{
    if (!count)
        return CKR_ARGUMENTS_BAD;
    CToken* token = nullptr;
    CK_RV rv = Pkcs11LookupSlot(slotId, nullptr, &token);
    if (rv != CKR_OK)
        return rv;
    rv = token->GetMechanismList(list, count);
    if (rv != CKR_OK)
    {
        TraceWrite("Pkcs11 - Failed to get mechanism list");
        return rv;
    }
    if (list)
        for (CK_ULONG i = 0; i < *count; ++i)
            TraceWrite("Pkcs11 - Found %s", Pkcs11MechanismName(list[i]));
    return CKR_OK;
}

// The mechanism type is not checked here; the token decides whether it knows it, and its code goes
// back to the caller.
CK_RV GetMechanismInfo(CK_SLOT_ID slotId, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info)
{
    if (!info)
        return CKR_ARGUMENTS_BAD;
    CToken* token = nullptr;
    CK_RV rv = Pkcs11LookupSlot(slotId, nullptr, &token);
    if (rv != CKR_OK)
        return rv;
    rv = token->GetMechanismInfo(type, info);
    if (rv != CKR_OK)
    {
        TraceWrite("Pkcs11 - Failed to get mechanism info");
        return rv;
    }
    TraceWrite("Pkcs11 - Mechanism %s %u>%u 0x%.8X", Pkcs11MechanismName(type), info->ulMinKeySize,
               info->ulMaxKeySize, static_cast<uint32_t>(info->flags));
    return CKR_OK;
}

// Copies the PIN and label first, then brackets the token's initialisation between BeginTokenInit
// and EndTokenInit. A failed copy thus returns before the core has been told of any
// initialisation.
CK_RV InitToken(CK_SLOT_ID slotId, CK_UTF8CHAR_PTR soPin, CK_ULONG soPinLength, CK_UTF8CHAR_PTR label)
{
    if (!soPin && soPinLength)
        return CKR_ARGUMENTS_BAD;
    CToken* token = nullptr;
    CK_RV rv = Pkcs11LookupSlot(slotId, nullptr, &token);
    if (rv != CKR_OK)
        return rv;
    CBuffer pinBuffer;
    CBuffer labelBuffer;
    if (pinBuffer.Assign(soPin, soPinLength) != CKR_OK)
    {
        TraceWrite("Pkcs11 - Failed to init pin buffer");
        return CKR_HOST_MEMORY;
    }
    // Without a label the buffer stays empty and the token is still initialised.
    if (label)
    {
        // The label field has 32 bytes; a NUL inside them ends it earlier.
        const void* end = std::memchr(label, 0, 32);
        // "CARD" followed by a NUL gives length 4, and a field without a NUL gives 32. Trailing
        // blanks are kept. A label with no NUL must therefore have all 32 bytes readable.
        const size_t length = end ? static_cast<size_t>(static_cast<const CK_UTF8CHAR*>(end) - label) : 32;
        if (labelBuffer.Assign(label, length) != CKR_OK)
        {
            TraceWrite("Pkcs11 - Failed to init label buffer");
            return CKR_HOST_MEMORY;
        }
    }
    // PKCS#11 refuses the initialisation while the process has a session
    // open on the token, and keeps every object then.
    rv = CryptoKi::Global().BeginTokenInit(slotId);
    if (rv == CKR_OK)
    {
        // Its destructor pairs the successful begin with the end on every way out of this block,
        // including an exception from the token. A refused begin never gets here and so is not
        // ended.
        struct EndInit
        {
            CK_SLOT_ID id;
            ~EndInit() { CryptoKi::Global().EndTokenInit(id); }
        } end{slotId};
        rv = token->InitToken(pinBuffer, labelBuffer);
    }
    if (rv != CKR_OK)
        TraceWrite("Pkcs11 - Failed to init token");
    return rv;
}

// Does for itself what is needed around the call: it completes the attach, checks the
// initialisation, and turns exceptions into a return code.
CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot)
{
    Pkcs11CompleteAttach();
    if (!Pkcs11IsInitialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    // Comes after the initialisation check, so an uninitialised module answers
    // CKR_CRYPTOKI_NOT_INITIALIZED even for a null pointer.
    if (!slot)
        return CKR_ARGUMENTS_BAD;
    try
    {
        const CK_RV rv = CryptoKi::Global().WaitForSlotEvent(flags, slot);
        // CKR_NO_EVENT is the normal answer to a poll that does not block, so it is returned
        // without being traced as a failure.
        if (rv != CKR_OK && rv != CKR_NO_EVENT)
            TraceWrite("Pkcs11 - Wait event failed");
        return rv;
    }
    catch (...)
    {
        // No exception may pass the C interface into the calling application, so it ends here as a
        // general error.
        TraceWrite("Pkcs11 - Wait exception");
        return CKR_GENERAL_ERROR;
    }
}

} // namespace

extern "C" UVN_EXPORT CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,
                                          CK_ULONG_PTR pulCount)
{
    return Pkcs11Frame("C_GetSlotList", Pkcs11Row::GetSlotList, kFrameNoEntryAllowance,
                       [&] { return GetSlotList(tokenPresent, pSlotList, pulCount); });
}

extern "C" UVN_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    return Pkcs11Frame("C_GetSlotInfo", Pkcs11Row::GetSlotInfo, kFrameDefault,
                       [&] { return GetSlotInfo(slotID, pInfo); });
}

extern "C" UVN_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    return Pkcs11Frame("C_GetTokenInfo", Pkcs11Row::GetTokenInfo, kFrameDefault,
                       [&] { return GetTokenInfo(slotID, pInfo); });
}

extern "C" UVN_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                               CK_ULONG_PTR pulCount)
{
    return Pkcs11Frame("C_GetMechanismList", Pkcs11Row::GetMechanismList, kFrameDefault,
                       [&] { return GetMechanismList(slotID, pMechanismList, pulCount); });
}

extern "C" UVN_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                               CK_MECHANISM_INFO_PTR pInfo)
{
    return Pkcs11Frame("C_GetMechanismInfo", Pkcs11Row::GetMechanismInfo, kFrameDefault,
                       [&] { return GetMechanismInfo(slotID, type, pInfo); });
}

extern "C" UVN_EXPORT CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                                        CK_UTF8CHAR_PTR pLabel)
{
    return Pkcs11Frame("C_InitToken", Pkcs11Row::InitToken, kFrameDefault,
                       [&] { return InitToken(slotID, pPin, ulPinLen, pLabel); });
}

// Calls the worker directly rather than through Pkcs11Frame. The third parameter is accepted with
// whatever value and ignored.
extern "C" UVN_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR)
{
    return WaitForSlotEvent(flags, pSlot);
}
