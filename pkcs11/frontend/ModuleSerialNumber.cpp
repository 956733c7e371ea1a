/*
 * Finds the serial number for a slot by trying two sources in turn: a data object on the token,
 * then the token information. Both end in CopyText, which cuts, terminates and reports whether
 * text is left, so an empty object value falls through to the second source. The event log gets
 * the same lookup through a small adapter.
 */
#include "pkcs11/frontend/ModuleSerialNumber.h"

#include "foundation/helper/EventLog.h"

#include <cstring>

namespace
{

// CKF_SERIAL_SESSION
constexpr CK_FLAGS kSessionFlags = 4;
constexpr size_t kValueMax = 32;
constexpr size_t kTokenSerialMax = 16;

bool CopyText(const char* text, size_t length, char* buffer, size_t size)
{
    // size must be at least 1, which ModuleGetSerialNumber checks first; with 0 the subtraction
    // would wrap.
    if (length > size - 1)
        length = size - 1;
    std::memcpy(buffer, text, length);
    buffer[length] = 0;
    return length != 0;
}

// The value of the slot's "Card Serial Number" object (at most 32 bytes).
bool CardSerialNumber(CK_SLOT_ID slotId, char* buffer, size_t size)
{
    CK_SESSION_HANDLE session = 0;
    if (C_OpenSession(slotId, kSessionFlags, nullptr, nullptr, &session) != CKR_OK)
        return false;
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    char label[] = "Card Serial Number";
    CK_ATTRIBUTE pattern[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                              {CKA_LABEL, label, sizeof label - 1}};
    CK_OBJECT_HANDLE object = 0;
    CK_ULONG count = 0;
    bool found = false;
    if (C_FindObjectsInit(session, pattern, 2) == CKR_OK)
    {
        found = C_FindObjects(session, &object, 1, &count) == CKR_OK && count == 1;
        C_FindObjectsFinal(session);
    }
    char value[kValueMax] = {};
    CK_ATTRIBUTE attribute = {CKA_VALUE, value, sizeof value};
    // A value over 32 bytes makes C_GetAttributeValue fail, so it counts as absent rather than
    // being cut.
    found = found && C_GetAttributeValue(session, object, &attribute, 1) == CKR_OK &&
            attribute.ulValueLen <= sizeof value;
    C_CloseSession(session);
    return found && CopyText(value, attribute.ulValueLen, buffer, size);
}

bool EventLogSerialNumber(uint32_t slotId, char* buffer, size_t size)
{
    return ModuleGetSerialNumber(slotId, buffer, size);
}

} // namespace

bool ModuleGetSerialNumber(CK_SLOT_ID slotId, char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return false;
    buffer[0] = 0;
    if ((slotId < 100 || slotId > 199) && CardSerialNumber(slotId, buffer, size))
        return true;
    CK_TOKEN_INFO info;
    if (C_GetTokenInfo(slotId, &info) != CKR_OK)
        return false;
    const char* serial = reinterpret_cast<const char*>(info.serialNumber);
    size_t length = 0;
    // The field is blank-padded and need not hold a NUL, so the scan is bounded by length as well.
    while (length < kTokenSerialMax && length < sizeof info.serialNumber && serial[length] != ' ' &&
           serial[length] != 0)
        ++length;
    return CopyText(serial, length, buffer, size);
}

void ModuleSetEventLogSerialSource(bool on)
{
    EventLogSetSerialNumberSource(on ? &EventLogSerialNumber : nullptr);
}
