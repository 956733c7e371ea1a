#include "client/SoftTokenInfo.h"

#include "client/CHelperSession.h"
#include "client/CWrapperPkcs11.h"
#include "client/TokenTexts.h"
#include "foundation/trace/Trace.h"

#include <cstring>

namespace
{
constexpr size_t kPathSize = sizeof(SoftTokenInfo::path);
constexpr size_t kFlagByte = 2;
constexpr uint8_t kFlagBit = 0x80;
// Asked for one more than the one expected, so that a second is seen.
constexpr CK_ULONG kObjectsLooked = 2;

// Reads the object's value into value (kSoftTokenInfoValueSize bytes) and,
// when path is given, the file path into it (kPathSize bytes), in one call.
// The value's length, 0 on failure.
size_t ReadInfoValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, uint8_t* value, char* path)
{
    CK_ATTRIBUTE attributes[] = {
        {CKA_VALUE, value, kSoftTokenInfoValueSize},
        {kSoftTokenPathAttribute, path, kPathSize},
    };
    if (WrapperPkcs11().C_GetAttributeValue(session, object, attributes, path ? 2 : 1) != CKR_OK)
        return 0;
    const CK_ULONG length = attributes[0].ulValueLen;
    if (length < kSoftTokenInfoNameOffset || length > kSoftTokenInfoValueSize)
        return 0;
    if (path)
    {
        // The text stops at its NUL or at the end of what was read.
        const CK_ULONG pathLength = attributes[1].ulValueLen;
        path[pathLength < kPathSize ? pathLength : kPathSize - 1] = 0;
    }
    return length;
}
} // namespace

bool VscFindTokenInfoObject(CK_SLOT_ID slot, CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* object)
{
    CHelperSession helper(slot);
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE match[] = {
        {CKA_CLASS, &dataClass, sizeof dataClass},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_MODIFIABLE, &yes, sizeof yes},
        {CKA_LABEL, const_cast<char*>(kSoftTokenInfoLabel), sizeof kSoftTokenInfoLabel - 1},
    };
    CK_OBJECT_HANDLE found[kObjectsLooked] = {};
    if (helper.FindObjects(match, 4, found, kObjectsLooked) != 1 || !session || !object)
    {
        TraceWrite("VSC - Failed to find token info object for slot %d", slot);
        return false;
    }
    *object = found[0];
    *session = helper.HandOver();
    return true;
}

bool VscGetTokenInfo(CK_SLOT_ID slot, SoftTokenInfo* info)
{
    if (!info)
        return false;
    info->path[0] = 0;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE object = 0;
    if (!VscFindTokenInfoObject(slot, &session, &object))
        return false;
    uint8_t value[kSoftTokenInfoValueSize] = {};
    char path[kPathSize] = {};
    const size_t length = ReadInfoValue(session, object, value, path);
    if (length == 0)
        TraceWrite("VSC - Failed to get token info object value");
    else
    {
        std::memcpy(info->path, path, kPathSize);
        info->flag = (value[kFlagByte] & kFlagBit) ? 1 : 0;
        // The ANSI code page is UTF-8 here: the name is copied as it is.
        size_t nameLength = length - kSoftTokenInfoNameOffset;
        if (nameLength > kSoftTokenInfoNameSize)
            nameLength = kSoftTokenInfoNameSize;
        std::memcpy(info->name, value + kSoftTokenInfoNameOffset, nameLength);
        info->name[nameLength] = 0;
    }
    WrapperPkcs11().C_CloseSession(session);
    return info->path[0] != 0;
}

bool VscSetTokenInfo(CK_SLOT_ID slot, const SoftTokenInfo* info)
{
    if (!info)
        return false;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE object = 0;
    if (!VscFindTokenInfoObject(slot, &session, &object))
        return false;
    CWrapperPkcs11& p11 = WrapperPkcs11();
    uint8_t value[kSoftTokenInfoValueSize] = {};
    CK_ULONG length = ReadInfoValue(session, object, value, nullptr);
    if (length == 0)
    {
        TraceWrite("VSC - Failed to get token info object value");
        p11.C_CloseSession(session);
        return false;
    }
    if (info->flag)
        value[kFlagByte] |= kFlagBit;
    else
        value[kFlagByte] &= static_cast<uint8_t>(~kFlagBit);
    // The record's name may fill its whole field without a terminator.
    char name[sizeof info->name + 1] = {};
    std::memcpy(name, info->name, sizeof info->name);
    char utf8[kSoftTokenInfoNameSize + 1];
    HelperPkcs11ApplicationText(name, utf8, sizeof utf8);
    if (utf8[0])
    {
        std::memset(value + kSoftTokenInfoNameOffset, ' ', kSoftTokenInfoNameSize);
        std::memcpy(value + kSoftTokenInfoNameOffset, utf8, std::strlen(utf8));
        length = kSoftTokenInfoValueSize;
    }
    else if (length > kSoftTokenInfoNameOffset)
    {
        // No name: the name's bytes become blanks.  The value keeps its
        // length, so the module's bytes after the name (the number its
        // serial number is made of) stay.
        const size_t end = length < kSoftTokenInfoNameOffset + kSoftTokenInfoNameSize
                               ? length
                               : kSoftTokenInfoNameOffset + kSoftTokenInfoNameSize;
        std::memset(value + kSoftTokenInfoNameOffset, ' ', end - kSoftTokenInfoNameOffset);
    }
    CK_ATTRIBUTE change = {CKA_VALUE, value, length};
    const bool written = p11.C_SetAttributeValue(session, object, &change, 1) == CKR_OK;
    if (!written)
        TraceWrite("VSC - Failed to set token info object value");
    p11.C_CloseSession(session);
    return written;
}
