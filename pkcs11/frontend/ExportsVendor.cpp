// The vendor exports that need no session: token reset and timeout, the
// process environment, the trace target and callback, and run-time slots.
#include "foundation/trace/Trace.h"
#include "foundation/util/CBuffer.h"
#include "foundation/util/CriticalHold.h"
#include "pkcs11/frontend/CryptoKi.h"
#include "pkcs11/frontend/Pkcs11Environment.h"
#include "pkcs11/frontend/Pkcs11Frame.h"
#include "pkcs11/frontend/Pkcs11Module.h"
#include "pkcs11/tokens/CToken.h"
#include "pkcs11/tokens/Supervisor.h"
#include "pkcs11/types/Pkcs11Vendor.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace
{

// The application's trace callback; the trace calls it through an adapter
// of the trace's own callback type.
std::atomic<CK_TRACE_CALLBACK> g_traceCallback{nullptr};

void TraceToApplication(const char* line, int32_t length)
{
    // The pointer is loaded once, so the test and the call see the same value even if another
    // thread changes the callback in between. A negative length is passed as 0, since -1 cast to
    // the unsigned type would become a huge count.
    if (CK_TRACE_CALLBACK callback = g_traceCallback.load())
        callback(line, length < 0 ? 0 : static_cast<CK_ULONG>(length));
}

// The token gets a copy of the PIN. Null with length 0 is allowed and gives an empty buffer; null
// with any other length is refused.
CK_RV ResetToken(CK_SLOT_ID slotId, CK_UTF8CHAR_PTR pin, CK_ULONG pinLength)
{
    if (!pin && pinLength)
        return CKR_ARGUMENTS_BAD;
    CToken* token = nullptr;
    CK_RV rv = Pkcs11LookupSlot(slotId, nullptr, &token);
    if (rv != CKR_OK)
        return rv;
    CBuffer pinBuffer;
    if (pinBuffer.Assign(pin, pinLength) != CKR_OK)
    {
        TraceWrite("Pkcs11 - Failed to init pin buffer");
        return CKR_HOST_MEMORY;
    }
    rv = token->ResetToken(pinBuffer);
    if (rv != CKR_OK)
        TraceWrite("Pkcs11 - Failed to reset token");
    return rv;
}

// The seconds go to the token's DelayRelease as given, 0 included; no range is applied here.
CK_RV SetTokenTimeout(CK_SLOT_ID slotId, CK_ULONG seconds)
{
    CToken* token = nullptr;
    CK_RV rv = Pkcs11LookupSlot(slotId, nullptr, &token);
    if (rv != CKR_OK)
        return rv;
    rv = token->DelayRelease(seconds);
    if (rv != CKR_OK)
        TraceWrite("Pkcs11 - Failed to set token timeout");
    return rv;
}

CK_RV SetVariable(const char* name, const char* value)
{
    // A missing or empty name is a quiet success and changes nothing, whereas GetVariable treats
    // the same name as a failure.
    if (!name || !*name)
        return CKR_OK;
    if (!Pkcs11AddEnvironmentValue(name, value))
    {
        TraceWrite("Pkcs11 - Variable '%s' update failed", name);
        return CKR_FUNCTION_FAILED;
    }
    // Only the name is traced, so the value does not end up in the trace.
    TraceWrite("Pkcs11 - Variable '%s' updated", name);
    return CKR_OK;
}

CK_RV GetVariable(const char* name, char* buffer, CK_ULONG size)
{
    // Emptied before anything else: the caller finds a terminated string even on failure, and the
    // check further down takes a still empty buffer as the sign that nothing was copied.
    if (buffer && size)
        buffer[0] = 0;
    if (!name || !*name)
    {
        TraceWrite("Pkcs11 - Variable '%s' missing ", name);
        return CKR_FUNCTION_FAILED;
    }
    const char* value = std::getenv(name);
    // The strict comparison leaves room for the NUL. A value of 7 characters is copied into 8
    // bytes but not into 7; it is never cut short.
    if (buffer && value && std::strlen(value) < size)
        std::strcpy(buffer, value);
    // One answer for several cases: no buffer, no such variable, a value too long for the buffer,
    // and a variable that is set but empty.
    if (!buffer || size == 0 || !buffer[0])
    {
        TraceWrite("Pkcs11 - Variable '%s' missing ", name);
        return CKR_FUNCTION_FAILED;
    }
    TraceWrite("Pkcs11 - Variable '%s' read", name);
    return CKR_OK;
}

// All three pointers are required before the core is asked; its code is returned unchanged.
CK_RV AddExternalSlot(ExternalSlotDescriptorPtr descriptor, CK_SLOT_ID_PTR slotId, CK_ULONG_PTR count)
{
    if (!descriptor || !slotId || !count)
        return CKR_ARGUMENTS_BAD;
    const CK_RV rv = CryptoKi::Global().AddExternalSlot(descriptor, slotId, count);
    if (rv != CKR_OK)
        TraceWrite("Pkcs11 - Failed to insert external slot");
    return rv;
}

// Slot ids from kFirstSoftId upwards are removed by the core itself, lower ones by the supervisor
// as external readers.
CK_RV RemoveExternalSlot(CK_SLOT_ID slotId)
{
    CryptoKi& core = CryptoKi::Global();
    CK_RV rv;
    {
        // Covers the lookup, the signal and the removal together, and ends before the trace.
        CriticalHold hold(core.Lock());
        if (slotId >= CryptoKi::kFirstSoftId)
        {
            // The slot's sessions are closed and waiting threads told before
            // the slot goes.
            rv = core.FindSlot(slotId) ? core.SignalSlotEvent(slotId, false) : CKR_OK;
            // An unknown id skips the signal but still comes here, so RemoveSlot decides the
            // result. A failed signal leaves the slot in place.
            if (rv == CKR_OK)
                rv = core.RemoveSlot(slotId);
        }
        else
        {
            Supervisor* supervisor = core.GetSupervisor();
            // Without a supervisor the call fails in the same way as for a reader that cannot be
            // removed.
            rv = supervisor && supervisor->RemoveExternalReader(slotId) ? CKR_OK : CKR_FUNCTION_FAILED;
        }
    }
    if (rv != CKR_OK)
        TraceWrite("Pkcs11 - Failed to remove external slot");
    return rv;
}

} // namespace

extern "C" UVN_EXPORT CK_RV C_ResetToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    return Pkcs11Frame("C_ResetToken", Pkcs11Row::ResetToken, kFrameDefault,
                       [&] { return ResetToken(slotID, pPin, ulPinLen); });
}

extern "C" UVN_EXPORT CK_RV C_SetTokenTimeout(CK_SLOT_ID slotID, CK_ULONG ulSeconds)
{
    return Pkcs11Frame("C_SetTokenTimeout", Pkcs11Row::SetTokenTimeout, kFrameDefault,
                       [&] { return SetTokenTimeout(slotID, ulSeconds); });
}

extern "C" UVN_EXPORT CK_RV C_SetVariable(const char* name, const char* value)
{
    return Pkcs11Frame("C_SetVariable", Pkcs11Row::Variable, kFrameNoInitCheck,
                       [&] { return SetVariable(name, value); });
}

extern "C" UVN_EXPORT CK_RV C_GetVariable(const char* name, char* buffer, CK_ULONG size)
{
    return Pkcs11Frame("C_GetVariable", Pkcs11Row::Variable, kFrameNoInitCheck,
                       [&] { return GetVariable(name, buffer, size); });
}

// A path directs the trace to that file, while null starts it under the name "pkcs11". The answer
// is CKR_OK in each case, even after an exception, so the caller cannot tell from it whether the
// trace was opened.
extern "C" UVN_EXPORT CK_RV C_SetTraceFile(const char* path)
{
    try
    {
        Pkcs11CompleteAttach();
        if (path)
            TraceOpen(path);
        else
            TraceStart("pkcs11");
    }
    catch (...)
    {
    }
    return CKR_OK;
}

extern "C" UVN_EXPORT CK_RV C_SetTraceCallback(CK_TRACE_CALLBACK callback)
{
    try
    {
        Pkcs11CompleteAttach();
        // Stored before the adapter is installed, so the first line that reaches the adapter finds
        // the callback. On removal, a line still on its way finds null and is dropped.
        g_traceCallback.store(callback);
        TraceSetCallback(callback ? TraceToApplication : nullptr);
    }
    catch (...)
    {
    }
    return CKR_OK;
}

extern "C" UVN_EXPORT CK_RV C_AddExternalSlot(ExternalSlotDescriptorPtr pDescriptor, CK_SLOT_ID_PTR pSlotID,
                                              CK_ULONG_PTR pulCount)
{
    return Pkcs11Frame("C_AddExternalSlot", Pkcs11Row::ExternalSlot, kFrameDefault,
                       [&] { return AddExternalSlot(pDescriptor, pSlotID, pulCount); });
}

// Shares its row with C_AddExternalSlot; the trace name tells the two apart.
extern "C" UVN_EXPORT CK_RV C_RemoveExternalSlot(CK_SLOT_ID slotID)
{
    return Pkcs11Frame("C_RemoveExternalSlot", Pkcs11Row::ExternalSlot, kFrameDefault,
                       [&] { return RemoveExternalSlot(slotID); });
}
