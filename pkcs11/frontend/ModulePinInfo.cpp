/*
 * Keeps a small list of name and value pairs, among them the PIN history, in one private data
 * object on a token. In memory a list is name, 0, value, 0 for each pair, closed by an empty name;
 * PinInfoEncode and PinInfoDecode convert it to and from the padded object value. PinInfoRead and
 * PinInfoWrite open a session of their own, find the object and close the session again, while
 * PinInfoSetValue reads, rebuilds and writes the whole list. Lists from PinInfoDecode and
 * PinInfoRead belong to the caller and must go back through PinInfoFreeList, which wipes them.
 */
#include "pkcs11/frontend/ModulePinInfo.h"

#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/frontend/HelperModule.h"

#include <cstdlib>
#include <cstring>

namespace
{

constexpr size_t kApplicationMax = 31;
constexpr size_t kPadding = 64;
// CKF_SERIAL_SESSION | CKF_RW_SESSION
constexpr CK_FLAGS kSessionFlags = 6;

// A list under construction, in a buffer that wipes whatever it held.
class ListBuilder
{
public:
    // A failed append clears m_ok for good, so Release returns null instead of a list with a hole.
    // The name must not be empty, since an empty name ends a list; the callers here see to that.
    void Add(const char* name, size_t nameLength, const char* value, size_t valueLength)
    {
        const uint8_t zero = 0;
        m_ok = m_ok && m_bytes.Append(name, nameLength) == CKR_OK && m_bytes.Append(&zero, 1) == CKR_OK &&
               m_bytes.Append(value, valueLength) == CKR_OK && m_bytes.Append(&zero, 1) == CKR_OK;
    }
    // A new list for PinInfoFreeList, or null.
    char* Release() const
    {
        if (!m_ok)
            return nullptr;
        // The two extra zero bytes form the closing empty name and make an empty list valid too.
        // PinInfoListSize adds the same 2, so the wipe covers the whole allocation.
        char* list = static_cast<char*>(std::calloc(m_bytes.length + 2, 1));
        if (list && m_bytes.length)
            std::memcpy(list, m_bytes.data, m_bytes.length);
        return list;
    }

private:
    CBuffer m_bytes;
    bool m_ok = true;
};

// Walks the pairs of a list: name and value of each, until the empty name.
template <typename Visit> void ForEachPair(const char* list, Visit visit)
{
    // Null and an empty list give no visits. The list must be complete: without the closing empty
    // name the walk would run past its end.
    for (const char* p = list; p && *p;)
    {
        const char* name = p;
        const char* value = name + std::strlen(name) + 1;
        p = value + std::strlen(value) + 1;
        visit(name, value);
    }
}

// The search template of the object; creation adds the value.
struct ObjectTemplate
{
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    char application[kApplicationMax + 1] = {};
    CK_BYTE initialValue = 0;
    CK_ATTRIBUTE attributes[6];

    ObjectTemplate()
    {
        char name[256] = {};
        GetProductName(name, sizeof name);
        // The cut length must stay within 31 bytes, which leaves the last byte of the array as
        // terminator. The attribute length leaves that terminator out.
        const size_t length = HelperUtf8CutLength(name, std::strlen(name), kApplicationMax);
        std::memcpy(application, name, length);
        attributes[0] = {CKA_CLASS, &dataClass, sizeof dataClass};
        attributes[1] = {CKA_TOKEN, &yes, sizeof yes};
        // Always private: the object may hold the PIN history.
        attributes[2] = {CKA_PRIVATE, &yes, sizeof yes};
        attributes[3] = {CKA_APPLICATION, application, length};
        attributes[4] = {CKA_LABEL, nullptr, 0};
        attributes[5] = {CKA_VALUE, &initialValue, sizeof initialValue};
    }
    static constexpr CK_ULONG kSearchCount = 5;
    static constexpr CK_ULONG kCreateCount = 6;
};

// Closes the session it holds when it goes, unless it was released.
class SessionHold
{
public:
    explicit SessionHold(CK_SESSION_HANDLE session) : m_session(session) {}
    ~SessionHold()
    {
        if (m_session)
            C_CloseSession(m_session);
    }
    // Two holders of one handle would close the session twice, so copying is ruled out. Release
    // sets the handle to 0, which the destructor takes as nothing to close.
    SessionHold(const SessionHold&) = delete;
    SessionHold& operator=(const SessionHold&) = delete;
    CK_SESSION_HANDLE Release()
    {
        const CK_SESSION_HANDLE session = m_session;
        m_session = 0;
        return session;
    }

private:
    CK_SESSION_HANDLE m_session;
};

bool FindObject(CK_SESSION_HANDLE session, ObjectTemplate& pattern, CK_OBJECT_HANDLE* object)
{
    if (C_FindObjectsInit(session, pattern.attributes, ObjectTemplate::kSearchCount) != CKR_OK)
        return false;
    CK_ULONG count = 0;
    const CK_RV rv = C_FindObjects(session, object, 1, &count);
    // The search is ended even when it failed, because a session can have only one active at a
    // time. If several objects match, the first one returned is used.
    C_FindObjectsFinal(session);
    return rv == CKR_OK && count == 1;
}

// A text of at most length bytes at p that ends inside the value; its length,
// or -1 when no terminator follows.
long TextAt(const uint8_t* value, size_t length, size_t at)
{
    const void* end = std::memchr(value + at, 0, length - at);
    return end ? static_cast<const uint8_t*>(end) - (value + at) : -1;
}

} // namespace

size_t PinInfoListSize(const char* list)
{
    // For the single pair "ab" and "c" this gives 3 + 2 + 2 = 7 bytes. Null or an empty list gives
    // 2.
    size_t size = 0;
    ForEachPair(list, [&](const char* name, const char* value)
                { size += std::strlen(name) + std::strlen(value) + 2; });
    return size + 2;
}

bool PinInfoEncode(const char* list, CBuffer& value)
{
    value.Free();
    uint8_t zero = 0;
    bool done = value.Append(&zero, 1) == CKR_OK;
    ForEachPair(list,
                [&](const char* name, const char* text)
                {
                    const size_t nameLength = HelperUtf8CutLength(name, std::strlen(name), PIN_INFO_NAME_MAX);
                    const size_t textLength =
                        HelperUtf8CutLength(text, std::strlen(text), PIN_INFO_VALUE_MAX);
                    done = done && value.Append(&zero, 1) == CKR_OK &&
                           value.Append(name, nameLength) == CKR_OK && value.Append(&zero, 1) == CKR_OK &&
                           value.Append(text, textLength) == CKR_OK && value.Append(&zero, 1) == CKR_OK;
                });
    // Rounds up to a multiple of 64, so the stored length tells little about the contents. The
    // pair "a" and "b" takes 1 + 5 = 6 bytes and becomes 64; 64 stays 64 and 65 becomes 128.
    const uint64_t padded = (value.length + kPadding - 1) / kPadding * kPadding;
    return done && value.Resize(padded) == CKR_OK;
}

char* PinInfoDecode(const uint8_t* value, size_t length, size_t* pairs)
{
    size_t count = 0;
    ListBuilder builder;
    if (value && length >= 3 && value[0] == 0)
    {
        size_t at = 1;
        // Each pair: a 0 byte, the name and its 0, the value and its 0.
        while (at < length && value[at] == 0 && at + 1 < length)
        {
            // For the bytes 0 0 'a' 0 'b' 0, at is 1, the name starts at 2 and the value at 4, and
            // the next pair would start at 6. Zero padding after the last pair reads as an empty
            // name, which ends the loop. A pair cut off by the end of the value is dropped, and
            // those before it are kept.
            const size_t nameAt = at + 1;
            const long nameLength = TextAt(value, length, nameAt);
            if (nameLength <= 0)
                break;
            const size_t valueAt = nameAt + nameLength + 1;
            const long valueLength = valueAt < length ? TextAt(value, length, valueAt) : -1;
            if (valueLength < 0)
                break;
            builder.Add(reinterpret_cast<const char*>(value + nameAt), nameLength,
                        reinterpret_cast<const char*>(value + valueAt), valueLength);
            ++count;
            at = valueAt + valueLength + 1;
        }
    }
    if (pairs)
        *pairs = count;
    return builder.Release();
}

void PinInfoFreeList(char* list)
{
    if (!list)
        return;
    // The size is worked out from the text, so it has to be taken before the wipe. A list
    // shortened in place would be wiped only up to its new end.
    SecureWipe(list, PinInfoListSize(list));
    std::free(list);
}

// The unnamed flag is not used, as the object is private in both cases. PKCS#11 shows private
// objects only to a logged-in user, and the login applies to all the application's sessions with
// the token, so this new session shares it. On success the caller must close the session; on
// failure both outputs are 0 and nothing stays open.
bool PinInfoOpenObject(CK_SLOT_ID slotId, bool, bool create, CK_SESSION_HANDLE* session,
                       CK_OBJECT_HANDLE* object)
{
    if (!session || !object)
        return false;
    *session = 0;
    *object = 0;
    ObjectTemplate pattern;
    CK_SESSION_HANDLE opened = 0;
    if (C_OpenSession(slotId, kSessionFlags, nullptr, nullptr, &opened) != CKR_OK)
        return false;
    SessionHold hold(opened);
    CK_OBJECT_HANDLE found = 0;
    if (!FindObject(opened, pattern, &found))
    {
        if (!create ||
            C_CreateObject(opened, pattern.attributes, ObjectTemplate::kCreateCount, &found) != CKR_OK)
            return false;
    }
    *object = found;
    *session = hold.Release();
    return true;
}

bool PinInfoRead(CK_SLOT_ID slotId, bool privateObject, char** list)
{
    if (!list)
        return false;
    *list = nullptr;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE object = 0;
    if (!PinInfoOpenObject(slotId, privateObject, false, &session, &object))
        return false;
    SessionHold hold(session);
    CK_ATTRIBUTE attribute = {CKA_VALUE, nullptr, 0};
    // The first call has no buffer and only asks for the length; -1 is how PKCS#11 marks an
    // attribute that cannot be given out. The second call fetches the value and sets the length
    // again, and that one is decoded.
    if (C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK || attribute.ulValueLen == 0 ||
        attribute.ulValueLen == static_cast<CK_ULONG>(-1))
        return false;
    CBuffer value;
    if (value.Resize(attribute.ulValueLen) != CKR_OK)
        return false;
    attribute.pValue = value.data;
    if (C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK)
        return false;
    size_t pairs = 0;
    char* decoded = PinInfoDecode(value.data, attribute.ulValueLen, &pairs);
    // An object without pairs counts as no information, just like a missing object. This covers a
    // newly created one, whose single 0 byte is shorter than the 3 bytes PinInfoDecode asks for.
    if (!decoded || pairs == 0)
    {
        PinInfoFreeList(decoded);
        return false;
    }
    *list = decoded;
    return true;
}

bool PinInfoWrite(CK_SLOT_ID slotId, bool privateObject, const char* list)
{
    // Encoding comes first, so a list that cannot be encoded neither opens a session nor creates
    // an object.
    CBuffer value;
    if (!PinInfoEncode(list, value))
        return false;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE object = 0;
    if (!PinInfoOpenObject(slotId, privateObject, true, &session, &object))
        return false;
    SessionHold hold(session);
    CK_ATTRIBUTE attribute = {CKA_VALUE, value.data, value.length};
    const CK_RV rv = C_SetAttributeValue(session, object, &attribute, 1);
    if (rv != CKR_OK)
        TraceWrite("Helper - Failed to write pin information (0x%.8X)", rv);
    return rv == CKR_OK;
}

bool PinInfoGetHistory(CK_SLOT_ID slotId, bool privateObject, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return false;
    char* list = nullptr;
    if (!PinInfoRead(slotId, privateObject, &list))
        return false;
    bool found = false;
    ForEachPair(list,
                [&](const char* name, const char* value)
                {
                    const size_t length = std::strlen(value);
                    // The value must fit together with its terminator: 8 characters need a size of
                    // 9. A longer one is not cut; the buffer stays as it was and the result is
                    // false. Of several fitting entries the first wins.
                    if (!found && std::strcmp(name, PIN_INFO_HISTORY) == 0 && length < size)
                    {
                        std::memcpy(buffer, value, length + 1);
                        found = true;
                    }
                });
    PinInfoFreeList(list);
    return found;
}

bool PinInfoSetValue(CK_SLOT_ID slotId, bool privateObject, const char* name, const char* value)
{
    if (!name || !*name)
        return false;
    char* list = nullptr;
    // When nothing is read, list stays null and the walk adds nothing, so the first value starts a
    // new list.
    PinInfoRead(slotId, privateObject, &list);
    ListBuilder builder;
    ForEachPair(list,
                [&](const char* entryName, const char* entryValue)
                {
                    // Every entry with the name is left out and the new value goes to the end:
                    // setting A to 3 in A=1, B=2 gives B=2, A=3. A null or empty value adds
                    // nothing, which removes the name.
                    if (std::strcmp(entryName, name) != 0)
                        builder.Add(entryName, std::strlen(entryName), entryValue, std::strlen(entryValue));
                });
    PinInfoFreeList(list);
    if (value && *value)
        builder.Add(name, std::strlen(name), value, std::strlen(value));
    char* changed = builder.Release();
    if (!changed)
        return false;
    const bool written = PinInfoWrite(slotId, privateObject, changed);
    PinInfoFreeList(changed);
    return written;
}
