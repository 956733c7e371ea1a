/*
 * Reads and writes what a token tells about itself: label, serial numbers, update counter and the
 * texts for display. The label and serial number helpers try a data object on the card first and
 * fall back to the token information. HelperPkcs11GetTokenTexts gathers the plain texts, and
 * HelperPkcs11GetTokenDisplay builds on it, replacing the serial number with a grouped one and
 * adding the soft token's file. Sessions are local objects that last for one helper call, and
 * outputs go to the caller's buffers, mostly emptied first so that a failure leaves an empty text.
 */
#include "client/TokenHelpers.h"

#include "client/CHelperSession.h"
#include "client/CWrapperPkcs11.h"
#include "client/SoftTokenInfo.h"
#include "client/TokenTexts.h"
#include "foundation/helper/CodePage.h"
#include "foundation/helper/DigitGroups.h"
#include "foundation/trace/Trace.h"

#include <cstring>
#include <vector>

namespace
{
constexpr CK_SLOT_ID kFirstSoftTokenSlot = 100;
// The token information's label field; a buffer must be larger to take it.
constexpr size_t kLabelFieldSize = 32;
// Room of the card label HelperPkcs11GetTokenTexts asks for.
constexpr size_t kTextLabelSize = 64;
// The longest serial number and family name the card object holds.
constexpr size_t kCardValueSize = 32;
// The longest slot description copied.
constexpr size_t kDescriptionSize = 64;
// The longest update-count value read for the counter.
constexpr CK_ULONG kUpdateCountSize = 16;
// Room the grouping of a serial number needs, and the longest one grouped.
constexpr size_t kGroupingRoom = 5;
// Together with kGroupingRoom this makes 64, so the limit does not jump at kLargeSerialBuffer: a
// 64-byte buffer gives 64 - 5 = 59, and larger ones stay at 59.
constexpr size_t kLargestGroupedSerial = 59;
constexpr size_t kLargeSerialBuffer = 64;

// Accepts a null buffer or a size of 0, so callers can pass on optional outputs unchecked.
void Empty(char* buffer, size_t size)
{
    if (buffer && size)
        buffer[0] = 0;
}

// One attribute of at most kCardValueSize bytes as a text into buffer
// (nothing asked for when buffer is null).  A value longer than that does
// not fit either; any other failure of the read counts as not found.
CK_RV ReadCardText(CHelperSession& session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, char* buffer,
                   size_t size)
{
    if (!buffer)
        return CKR_OK;
    // The value comes without a NUL, so its end is known only from the ulValueLen the read sets;
    // the NUL is the concern of the copy into buffer.
    uint8_t value[kCardValueSize];
    CK_ATTRIBUTE attribute = {type, value, sizeof value};
    const CK_RV rv = WrapperPkcs11().C_GetAttributeValue(session.Handle(), object, &attribute, 1);
    if (rv != CKR_OK)
    {
        Empty(buffer, size);
        return rv == CKR_BUFFER_TOO_SMALL ? CKR_BUFFER_TOO_SMALL : CKR_FUNCTION_FAILED;
    }
    return HelperPkcs11CopyValueText(value, attribute.ulValueLen, buffer, size);
}
} // namespace

bool HelperGetTokenLabel(CK_SLOT_ID slot, char* buffer, size_t size, CK_FLAGS* flags)
{
    if (!buffer || size == 0)
        return false;
    buffer[0] = 0;
    bool found = false;
    {
        // The inner block ends this session before the token information is asked for. The strict
        // size test keeps one byte for the NUL: a 32-byte buffer takes a value of up to 31 bytes.
        CHelperSession session(slot);
        CK_OBJECT_HANDLE object = 0;
        std::vector<uint8_t> value;
        if (session.FindDataObject(kHelperCardTokenLabel, false, &object) &&
            session.ReadAttribute(object, CKA_VALUE, &value) == CKR_OK && value.size() < size)
        {
            std::memcpy(buffer, value.data(), value.size());
            buffer[value.size()] = 0;
            // A value that is empty or starts with a NUL counts as no label, so the token
            // information gets its turn.
            found = buffer[0] != 0;
        }
    }
    // The token information is skipped when it could add nothing: no flags are wanted, and the
    // label is either found or could not be taken from there.
    if (!flags && (found || size <= kLabelFieldSize))
        return found;
    CK_TOKEN_INFO info{};
    if (WrapperPkcs11().C_GetTokenInfo(slot, &info) != CKR_OK)
        return found;
    // The helper is not told the buffer's size and may write the 32 bytes of the field and a NUL,
    // so a buffer needs at least 33 bytes.
    if (!found && size > kLabelFieldSize)
        HelperPkcs11PaddedText(info.label, sizeof info.label, buffer);
    if (flags)
        *flags = info.flags;
    return buffer[0] != 0;
}

bool HelperGetSerialNumber(CK_SLOT_ID slot, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return false;
    buffer[0] = 0;
    // An object that is read well but holds an empty text is not enough; the token information is
    // then used as well.
    if (HelperSlotHasCardSerialObject(slot) &&
        HelperGetCardSerialNumber(slot, buffer, size, nullptr, 0, nullptr, 0) == CKR_OK && buffer[0])
        return true;
    CK_TOKEN_INFO info{};
    if (WrapperPkcs11().C_GetTokenInfo(slot, &info) != CKR_OK)
    {
        buffer[0] = 0;
        return false;
    }
    return HelperPkcs11TokenSerial(info.serialNumber, buffer, size);
}

CK_RV HelperGetCardSerialNumber(CK_SLOT_ID slot, char* value, size_t valueSize, char* description,
                                size_t descriptionSize, char* application, size_t applicationSize)
{
    Empty(value, valueSize);
    Empty(application, applicationSize);
    // The description is filled before the object is looked for, so it stays valid when the card
    // has no serial number object and the call fails.
    if (description && descriptionSize)
    {
        description[0] = 0;
        CK_SLOT_INFO info{};
        const CK_RV rv = WrapperPkcs11().C_GetSlotInfo(slot, &info);
        if (rv != CKR_OK)
            return rv;
        size_t length =
            sizeof info.slotDescription < kDescriptionSize ? sizeof info.slotDescription : kDescriptionSize;
        // Blanks are cut from the end only, and before the length is fitted to the buffer: Reader
        // followed by 58 blanks gives 6, and a 4-byte buffer then keeps Rea. A field of blanks
        // gives an empty text.
        while (length && info.slotDescription[length - 1] == ' ')
            --length;
        if (length > descriptionSize - 1)
            length = descriptionSize - 1;
        std::memcpy(description, info.slotDescription, length);
        description[length] = 0;
    }
    CHelperSession session(slot);
    CK_OBJECT_HANDLE object = 0;
    if (!session.IsOpen() || !session.FindDataObject(kHelperCardSerialLabel, false, &object))
        return CKR_FUNCTION_FAILED;
    // Both texts are read even if the first fails, so a family name can be returned beside an
    // error. If both fail, the error of the serial number is the one reported.
    const CK_RV rv = ReadCardText(session, object, CKA_VALUE, value, valueSize);
    const CK_RV applicationRv = ReadCardText(session, object, CKA_APPLICATION, application, applicationSize);
    return rv != CKR_OK ? rv : applicationRv;
}

bool HelperSetCardSerialNumber(CK_SLOT_ID slot, const char* soPin, size_t soPinLength)
{
    // The digits are made before the session is opened, so a failure here leaves the token
    // untouched and no login to undo.
    char digits[kHelperCardSerialDigits];
    if (!HelperNewCardSerialNumber(digits))
        return false;
    CHelperSession session(slot);
    if (!session.IsOpen())
        return false;
    CWrapperPkcs11& p11 = WrapperPkcs11();
    CK_SESSION_INFO sessionInfo{};
    if (p11.C_GetSessionInfo(session.Handle(), &sessionInfo) != CKR_OK)
        return false;
    bool loggedIn = false;
    // In PKCS#11 a login holds for all of the application's sessions with the token. A new session
    // may thus already be in the security officer's state, and a second login would be refused.
    if (sessionInfo.state != CKS_RW_SO_FUNCTIONS)
    {
        if (p11.C_Login(session.Handle(), CKU_SO,
                        reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(soPin ? soPin : "")),
                        soPin ? soPinLength : 0) != CKR_OK)
            return false;
        loggedIn = true;
    }
    // From here to the logout there must be no return, or the security officer's login could
    // outlive this call in other open sessions.
    bool written = false;
    CK_OBJECT_HANDLE object = 0;
    // The object is changed, not created: without it the result is false, after the login has been
    // undone.
    if (session.FindDataObject(kHelperCardSerialLabel, false, &object))
    {
        CK_ATTRIBUTE change = {CKA_VALUE, digits, sizeof digits};
        written = p11.C_SetAttributeValue(session.Handle(), object, &change, 1) == CKR_OK;
    }
    // Logs out only what was logged in above; a login that was there before belongs to the caller
    // and stays.
    if (loggedIn)
        p11.C_Logout(session.Handle());
    return written;
}

CK_RV HelperGetUpdateCount(CK_SLOT_ID slot, uint8_t* buffer, CK_ULONG* length)
{
    if (!length)
        return CKR_FUNCTION_FAILED;
    CHelperSession session(slot);
    CK_OBJECT_HANDLE object = 0;
    if (!session.FindDataObject(kHelperUpdateCountLabel, true, &object))
        return CKR_FUNCTION_FAILED;
    // The length given must not exceed the room in buffer, as it is the only bound the read knows.
    // With a null buffer PKCS#11 returns just the value's length.
    CK_ATTRIBUTE attribute = {CKA_VALUE, buffer, *length};
    const CK_RV rv = WrapperPkcs11().C_GetAttributeValue(session.Handle(), object, &attribute, 1);
    // On an error *length keeps the caller's number, so it must not be taken as the value's size.
    if (rv == CKR_OK)
        *length = attribute.ulValueLen;
    return rv;
}

CK_RV HelperGetUpdateCounter(CK_SLOT_ID slot, uint64_t* counter)
{
    if (!counter)
        return CKR_FUNCTION_FAILED;
    uint8_t value[kUpdateCountSize];
    // Goes in as the room of 16 bytes and comes back as the number of bytes read; the conversion
    // must see only those, since the rest of value is not set. A longer value ends with the read's
    // error.
    CK_ULONG length = sizeof value;
    const CK_RV rv = HelperGetUpdateCount(slot, value, &length);
    if (rv != CKR_OK)
        return rv;
    return HelperUpdateCounterFromValue(value, length, counter) ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV HelperSetUpdateCount(CK_SLOT_ID slot, const uint8_t* data, CK_ULONG length)
{
    if (!data)
        return CKR_FUNCTION_FAILED;
    CHelperSession session(slot);
    CK_OBJECT_HANDLE object = 0;
    if (!session.FindDataObject(kHelperUpdateCountLabel, true, &object))
        return CKR_FUNCTION_FAILED;
    CWrapperPkcs11& p11 = WrapperPkcs11();
    // The null pointer asks for the length alone, so the present value need not be fetched to
    // compare sizes.
    CK_ATTRIBUTE attribute = {CKA_VALUE, nullptr, 0};
    if (p11.C_GetAttributeValue(session.Handle(), object, &attribute, 1) != CKR_OK)
        return CKR_FUNCTION_FAILED;
    // The new value must fit the old one exactly: if the object holds 8 bytes, both 7 and 9 are
    // refused and nothing is written.
    if (attribute.ulValueLen != length)
    {
        TraceWrite("Helper - Bad size of update counter");
        return CKR_FUNCTION_FAILED;
    }
    // The attribute is used again for the write: its length was just found equal to length, so
    // only the pointer is missing. The cast is needed because CK_ATTRIBUTE has no const pointer.
    attribute.pValue = const_cast<uint8_t*>(data);
    return p11.C_SetAttributeValue(session.Handle(), object, &attribute, 1) == CKR_OK ? CKR_OK
                                                                                      : CKR_FUNCTION_FAILED;
}

CK_RV HelperPkcs11GetTokenTexts(CK_SLOT_ID slot, char* label, size_t labelSize, char* serial,
                                size_t serialSize, char* manufacturer, size_t manufacturerSize, char* model,
                                size_t modelSize, CK_ULONG* minPinLength, CK_ULONG* maxPinLength,
                                CK_FLAGS* flags, CK_ULONG* pinType, CK_ULONG* pinPolicy)
{
    // Zeroed first, because the outputs are also filled after CKR_TOKEN_NOT_RECOGNIZED, when the
    // call may have set none of the fields.
    CK_TOKEN_INFO info{};
    const CK_RV rv = WrapperPkcs11().C_GetTokenInfo(slot, &info);
    if (rv != CKR_OK && rv != CKR_TOKEN_NOT_RECOGNIZED)
    {
        TraceWrite("HelperPkcs11 - Failed to get token info for slot %d", slot);
        return rv;
    }
    if (label && labelSize)
    {
        // At 64 bytes this exceeds the label field, so HelperGetTokenLabel can itself fall back to
        // the token information. A card label of 64 bytes or more does not fit and is passed over
        // in the same way.
        char cardLabel[kTextLabelSize];
        if (HelperGetTokenLabel(slot, cardLabel, sizeof cardLabel, nullptr))
            HelperPkcs11TokenLabelText(reinterpret_cast<const CK_UTF8CHAR*>(cardLabel),
                                       std::strlen(cardLabel), label, labelSize);
        else
            HelperPkcs11TokenLabelText(info.label, sizeof info.label, label, labelSize);
    }
    // The fields of CK_TOKEN_INFO are padded with blanks and have no NUL, so the size is passed
    // and strlen must not be used on them.
    if (serial && serialSize)
        PaddedUtf8ToAnsi(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber, serial,
                         serialSize);
    if (manufacturer)
        HelperPkcs11TokenLabelText(info.manufacturerID, sizeof info.manufacturerID, manufacturer,
                                   manufacturerSize);
    if (model)
        HelperPkcs11ModelText(info.model, sizeof info.model, info.hardwareVersion, model, modelSize);
    if (minPinLength)
        *minPinLength = info.ulMinPinLen;
    if (maxPinLength)
        *maxPinLength = info.ulMaxPinLen;
    if (flags)
        *flags = info.flags;
    if (pinType || pinPolicy)
        HelperPkcs11PinSettings(slot, pinType, pinPolicy);
    return rv;
}

CK_RV HelperPkcs11GetTokenDisplay(CK_SLOT_ID slot, char* label, size_t labelSize, char* serial,
                                  size_t serialSize, char* manufacturer, size_t manufacturerSize, char* model,
                                  size_t modelSize, char* softTokenFile, size_t softTokenFileSize,
                                  CK_ULONG* minPinLength, CK_ULONG* maxPinLength, CK_FLAGS* flags,
                                  CK_ULONG* pinType, CK_ULONG* pinPolicy)
{
    // Done before the first return, so the path is empty also when the token information fails.
    Empty(softTokenFile, softTokenFileSize);
    const CK_RV rv =
        HelperPkcs11GetTokenTexts(slot, label, labelSize, serial, serialSize, manufacturer, manufacturerSize,
                                  model, modelSize, minPinLength, maxPinLength, flags, pinType, pinPolicy);
    // CKR_TOKEN_NOT_RECOGNIZED ends here too: the texts are filled, but the serial number stays
    // ungrouped and no file is looked up.
    if (rv != CKR_OK)
        return rv;
    // A buffer without room for the grouping keeps the token's own field.
    if (serial && serialSize > kGroupingRoom)
    {
        // The test above keeps this subtraction from wrapping. A 20-byte buffer gives 15, one of
        // 200 bytes gives 59.
        const size_t limit =
            serialSize > kLargeSerialBuffer ? kLargestGroupedSerial : serialSize - kGroupingRoom;
        // Overwrites the serial number filled in earlier. The result is not needed, since a
        // failure leaves an empty text; the grouping then gets the full size, with the room that
        // was held back.
        HelperGetSerialNumber(slot, serial, limit);
        HelperGroupDigits(serial, serialSize);
    }
    if (softTokenFile && softTokenFileSize && slot >= kFirstSoftTokenSlot)
        HelperPkcs11GetSoftTokenFile(slot, softTokenFile, softTokenFileSize);
    return rv;
}

CK_RV HelperPkcs11GetSoftTokenFile(CK_SLOT_ID slot, char* path, size_t size)
{
    Empty(path, size);
    SoftTokenInfo info{};
    // The order matters: info.path is measured only after the lookup has succeeded. A path that
    // does not fit is refused, not cut, as a shortened one would name another file: 10 bytes take
    // a path of at most 9 characters.
    if (!path || !VscGetTokenInfo(slot, &info) || std::strlen(info.path) >= size)
        return CKR_FUNCTION_FAILED;
    std::memcpy(path, info.path, std::strlen(info.path) + 1);
    return CKR_OK;
}
