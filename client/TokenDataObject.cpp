/*
 * Keeps a list of name and value texts in one PKCS#11 data object of a token. A write encodes the
 * pair list to bytes, opens or creates the object and stores the bytes in one call; a read opens
 * the object, fetches its value and decodes it into a new list. Both go through the same open
 * step, which leaves a session that the read or write must close itself. The pair list functions
 * share no state: each walks the texts from the start until it meets the empty one.
 */
#include "client/TokenDataObject.h"

#include "client/CHelperSession.h"
#include "client/CWrapperPkcs11.h"
#include "client/TokenTexts.h"
#include "foundation/helper/ProductIdentity.h"

#include <cstdlib>
#include <cstring>

namespace
{
// The application attribute holds at most 31 bytes of the product name.
constexpr size_t kApplicationSize = 32;
// Asked for one more than the one expected, so that a second is seen.
constexpr CK_ULONG kDataObjectsLooked = 2;
// The shortest value that holds the format's first byte and a pair.
constexpr size_t kShortestValue = 3;
// A pair needs its separator, a name, a NUL and the value's NUL.
constexpr size_t kShortestPair = 4;

// The length of the text at data, at most limit bytes (it may have no NUL).
size_t BoundedLength(const uint8_t* data, size_t limit)
{
    // With a limit of 0 memchr finds nothing, so the result is 0; the decoder relies on this when
    // a name's NUL is the last byte.
    const void* nul = std::memchr(data, 0, limit);
    return nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : limit;
}

// Appends the field (length bytes, no NUL) to out as a text of the ANSI code
// page without its trailing blanks; the text's length.
size_t AppendText(const uint8_t* field, size_t length, char* out)
{
    HelperPkcs11PaddedText(field, length, out);
    return std::strlen(out);
}
} // namespace

bool HelperPkcs11OpenDataObject(CK_SLOT_ID slot, bool isPrivate, bool create, CK_SESSION_HANDLE* session,
                                CK_OBJECT_HANDLE* object)
{
    if (!session || !object)
        return false;
    char product[kApplicationSize];
    GetProductName(product, sizeof product);
    char application[kApplicationSize];
    HelperPkcs11ApplicationText(product, application, sizeof application);

    // A return of false below leaves the session to helper, which closes it; success passes it on
    // with HandOver, and helper must not be used afterwards.
    CHelperSession helper(slot);
    if (!helper.IsOpen())
        return false;
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL privateValue = isPrivate ? CK_TRUE : CK_FALSE;
    CK_BYTE firstValue = 0;
    // The first five entries are the search template and all six the template for creation.
    // CKA_VALUE must stay last, because as part of the search it would match nothing but objects
    // whose value is one zero byte.
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &dataClass, sizeof dataClass},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &privateValue, sizeof privateValue},
        {CKA_APPLICATION, application, std::strlen(application)},
        {CKA_LABEL, nullptr, 0},
        {CKA_VALUE, &firstValue, sizeof firstValue},
    };
    CK_OBJECT_HANDLE found[kDataObjectsLooked] = {};
    if (helper.FindObjects(attributes, 5, found, kDataObjectsLooked) == 1)
        *object = found[0];
    else if (!create || WrapperPkcs11().C_CreateObject(helper.Handle(), attributes, 6, object) != CKR_OK)
        return false;
    *session = helper.HandOver();
    return true;
}

bool HelperPkcs11ReadDataObject(CK_SLOT_ID slot, bool isPrivate, char** list)
{
    if (!list)
        return false;
    *list = nullptr;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE object = 0;
    if (!HelperPkcs11OpenDataObject(slot, isPrivate, false, &session, &object))
        return false;
    std::vector<uint8_t> value;
    CHelperSession helper(session, CHelperSession::Borrow{});
    // The result is kept rather than returned at once, so that the borrowed session is closed
    // after a failed read too. On failure *list is still null.
    const bool read = helper.ReadAttribute(object, CKA_VALUE, &value) == CKR_OK &&
                      HelperPkcs11DecodeDataObjectValue(value.data(), value.size(), list);
    WrapperPkcs11().C_CloseSession(session);
    return read;
}

bool HelperPkcs11WriteDataObject(CK_SLOT_ID slot, bool isPrivate, const char* list)
{
    // A null or empty list still gives a full block of 64 zero bytes, so writing it clears the
    // stored pairs and keeps the object.
    std::vector<uint8_t> value = HelperPkcs11EncodeDataObjectValue(list);
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE object = 0;
    if (!HelperPkcs11OpenDataObject(slot, isPrivate, true, &session, &object))
        return false;
    CK_ATTRIBUTE change = {CKA_VALUE, value.data(), value.size()};
    CWrapperPkcs11& p11 = WrapperPkcs11();
    const bool written = p11.C_SetAttributeValue(session, object, &change, 1) == CKR_OK;
    p11.C_CloseSession(session);
    return written;
}

std::vector<uint8_t> HelperPkcs11EncodeDataObjectValue(const char* list)
{
    std::vector<uint8_t> value(1, 0);
    char name[kDataObjectNameMax + 1];
    char text[kDataObjectValueMax + 1];
    // Each round takes one pair: an even index is a name, the next odd one its value.
    for (size_t index = 0;; index += 2)
    {
        const char* pairName = HelperPkcs11PairListItem(list, index);
        if (!pairName)
            break;
        HelperPkcs11ApplicationText(pairName, name, sizeof name);
        HelperPkcs11ApplicationText(HelperPkcs11PairListItem(list, index + 1), text, sizeof text);
        // An empty name would end the list for every reader.
        if (!name[0] || !text[0])
            continue;
        // The separator comes first, then both texts with their NULs: the pair A, B adds 0 A 0 B
        // 0, five bytes after the leading zero.
        value.push_back(0);
        value.insert(value.end(), name, name + std::strlen(name) + 1);
        value.insert(value.end(), text, text + std::strlen(text) + 1);
    }
    // Rounds up to whole blocks: 6 bytes become 64, 64 stay 64 and 65 become 128. A value that
    // fills its last block has no padding, so a reader must also stop at the length.
    value.resize((value.size() + kDataObjectBlock - 1) / kDataObjectBlock * kDataObjectBlock, 0);
    return value;
}

bool HelperPkcs11DecodeDataObjectValue(const uint8_t* value, size_t length, char** list)
{
    if (!list)
        return false;
    *list = nullptr;
    if (!value || length < kShortestValue || value[0] != 0)
        return false;
    // Each text of the list is at most as long as its field, with its NUL in
    // place of the field's: twice the value holds them and the end.
    char* out = static_cast<char*>(std::calloc(2 * length, 1));
    if (!out)
        return false;
    size_t written = 0;
    size_t at = 1;
    // The position never passes length, so this unsigned difference cannot wrap. Each step over a
    // NUL below comes after a test that the end is not reached.
    while (length - at >= kShortestPair)
    {
        // The pair's separator byte, then the name.
        ++at;
        // An empty name means the padding has begun. In 0 0 A 0 B 0 0 0 the pair ends at position
        // 6, and the next name, at 7, is empty.
        const size_t nameLength = BoundedLength(value + at, length - at);
        if (nameLength == 0)
            break;
        const uint8_t* nameField = value + at;
        at += nameLength;
        // The name ran to the end without a NUL, so it has no value and is not taken over.
        if (at == length)
            break;
        ++at;
        const size_t valueLength = BoundedLength(value + at, length - at);
        const uint8_t* valueField = value + at;
        at += valueLength;
        // The texts are written past the kept part, and written moves on when both are non-empty.
        // For the name A and a value of blanks, 3 bytes are cleared again and the next pair starts
        // at the same place.
        const size_t nameText = AppendText(nameField, nameLength, out + written);
        const size_t valueText = AppendText(valueField, valueLength, out + written + nameText + 1);
        if (nameText != 0 && valueText != 0)
            written += nameText + 1 + valueText + 1;
        else // the pair is dropped: the list still ends after what is kept
            std::memset(out + written, 0, nameText + 1 + valueText + 1);
        if (at == length)
            break;
        ++at;
    }
    *list = out;
    return true;
}

const char* HelperPkcs11PairListItem(const char* list, size_t index)
{
    if (!list)
        return nullptr;
    // The index is compared before it is lowered, so 0 returns the first text. The result points
    // into the list and is valid only as long as the list is unchanged.
    for (; *list; list += std::strlen(list) + 1)
        if (index-- == 0)
            return list;
    return nullptr;
}

size_t HelperPkcs11PairListSize(const char* list, size_t* count)
{
    size_t texts = 0;
    size_t size = 0;
    if (list)
    {
        for (const char* at = list; *at; at += std::strlen(at) + 1)
            ++texts;
        const char* end = list;
        for (size_t i = 0; i < texts; ++i)
            end += std::strlen(end) + 1;
        // The added 1 is the final empty text: the pair A, B gives 2 texts and 5 bytes, an empty
        // list 0 texts and 1 byte.
        size = static_cast<size_t>(end - list) + 1;
    }
    if (count)
        *count = texts;
    return size;
}

const char* HelperPkcs11PairListFind(const char* list, const char* name)
{
    if (!name)
        return nullptr;
    // Steps over the values, so a value that equals name is not taken for a name.
    for (size_t index = 0;; index += 2)
    {
        const char* pairName = HelperPkcs11PairListItem(list, index);
        if (!pairName)
            return nullptr;
        if (std::strcmp(pairName, name) == 0)
            return HelperPkcs11PairListItem(list, index + 1);
    }
}

char* HelperPkcs11PairListSet(char* list, const char* name, const char* value)
{
    if (!name || !*name)
        return nullptr;
    if (list)
    {
        for (size_t index = 0;; index += 2)
        {
            char* pairName = const_cast<char*>(HelperPkcs11PairListItem(list, index));
            if (!pairName)
                break;
            if (std::strcmp(pairName, name) != 0)
                continue;
            const char* pairValue = HelperPkcs11PairListItem(list, index + 1);
            const char* next =
                pairValue ? pairValue + std::strlen(pairValue) + 1 : pairName + std::strlen(name) + 1;
            // The rest includes the final NUL. Removing A, B from A, B, C, D (9 bytes) moves the 5
            // bytes from offset 4 to the front. The name and value arguments are read again after
            // this move, so they must not point into list.
            const size_t rest = HelperPkcs11PairListSize(list, nullptr) - static_cast<size_t>(next - list);
            std::memmove(pairName, next, rest);
            break;
        }
    }
    const size_t nameLength = std::strlen(name);
    const size_t valueLength = value ? std::strlen(value) : 0;
    // Without a value the call is a plain removal, and the caller's block is kept, just with a
    // shorter list in it.
    if (valueLength == 0 && list)
        return list;
    const size_t size = list ? HelperPkcs11PairListSize(list, nullptr) : 1;
    // Only the new texts and their NULs are added, since size already counts the final one: 5
    // bytes plus the pair C, D make 9.
    const size_t grown = valueLength ? size + nameLength + 1 + valueLength + 1 : size;
    char* result = static_cast<char*>(std::calloc(grown, 1));
    if (!result)
        return nullptr;
    if (list)
        std::memcpy(result, list, size - 1);
    if (valueLength)
    {
        // The new name starts on the old list's final NUL, which was not copied; the last byte of
        // the zeroed block becomes the new end.
        std::memcpy(result + size - 1, name, nameLength + 1);
        std::memcpy(result + size - 1 + nameLength + 1, value, valueLength + 1);
    }
    std::free(list);
    return result;
}
