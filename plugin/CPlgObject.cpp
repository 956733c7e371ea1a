// The data-object part: the attribute template, the object operations on
// it and the token's own name/value lists.
#include "plugin/CPlgObject.h"

#include "client/CHelperSession.h"
#include "client/CWrapperPkcs11.h"
#include "client/LoginHelpers.h"
#include "client/ShowDialogParams.h"
#include "client/TokenDataObject.h"
#include "foundation/helper/Encoding.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "foundation/util/StringUtil.h"
#include "pkcs11/types/Pkcs11Names.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace
{

// The attributes whose values must be a native CK_ULONG.
bool IsUlongType(CK_ATTRIBUTE_TYPE type)
{
    // The list feeds both RequiredLength and IsNumberType, so a type added here gains the hex
    // number form and is also refused by SetTemplateValue unless its value is sizeof(CK_ULONG)
    // bytes long.
    switch (type)
    {
    case CKA_CLASS:
    case CKA_CERTIFICATE_TYPE:
    case CKA_KEY_TYPE:
    case CKA_MODULUS_BITS:
    case CKA_VALUE_BITS:
    case CKA_VALUE_LEN:
        return true;
    default:
        return false;
    }
}

// Attributes whose values are CK_ULONG numbers: a "0x" text of 8 or 16 hex
// digits gives the native number.
bool IsNumberType(CK_ATTRIBUTE_TYPE type)
{
    // The two types added here get the number form but no length check, so a value of theirs in
    // another form is stored at whatever length it has.
    return IsUlongType(type) || type == CKA_PRIME_BITS || type == CKA_SUB_PRIME_BITS;
}

// The length a value of the type must have; 0 for any.
size_t RequiredLength(CK_ATTRIBUTE_TYPE type)
{
    if (IsUlongType(type))
        return sizeof(CK_ULONG);
    // The two ranges rely on the consecutive codes of the standard: CKA_SENSITIVE to CKA_DERIVE
    // covers the usage flags such as CKA_SIGN, and CKA_EXTRACTABLE to CKA_ALWAYS_SENSITIVE takes
    // in CKA_LOCAL and CKA_NEVER_EXTRACTABLE.
    if (type == CKA_TOKEN || type == CKA_PRIVATE || type == CKA_TRUSTED || type == CKA_MODIFIABLE ||
        (type >= CKA_SENSITIVE && type <= CKA_DERIVE) ||
        (type >= CKA_EXTRACTABLE && type <= CKA_ALWAYS_SENSITIVE))
        return 1;
    return 0;
}

// A flag text: on for "1", "true" or "yes".
bool IsFlagOn(const char* value)
{
    return std::strcmp(value, "1") == 0 || StrCompareNoCase(value, "true") == 0 ||
           StrCompareNoCase(value, "yes") == 0;
}

bool HasHexPrefix(const char* text)
{
    // An empty text stops at the first test, so the second character is not read past the end. The
    // prefix is case-sensitive: "0X12" counts as ordinary text.
    return text[0] == '0' && text[1] == 'x';
}

// A pair list of client/TokenDataObject.h held until the end of the scope,
// wiped when it goes (the private items are secrets of the user).
struct HeldList
{
    char* list = nullptr;
    ~HeldList()
    {
        // The size is worked out from the list itself, so it has to be asked before the wipe
        // destroys the contents.
        if (list)
            SecureWipe(list, HelperPkcs11PairListSize(list, nullptr));
        std::free(list);
    }
};

} // namespace

CPlgObject::CPlgObject() = default;

CPlgObject::~CPlgObject()
{
    // The engine closes its sessions before the client goes; a session
    // remembered here at destruction is given back the same way.
    CloseFoundSession();
    // The string's own destructor would free the memory with the PIN still in it, hence the wipe
    // first.
    SecureWipeText(m_objectPassword);
    DropList(true);
    DropList(false);
}

// ---- Properties ---------------------------------------------------------------------

int CPlgObject::SetProperty(const char* name, const char* value)
{
    if (!name)
        return 0;
    // A null value acts as an empty text, so writing null to "Password" clears the PIN.
    if (!value)
        value = "";
    if (StrCompareNoCase(name, "Password") == 0)
    {
        // The old PIN is wiped before the assignment, because a longer new value may move the
        // string to another buffer and free the old one unwiped.
        SecureWipeText(m_objectPassword);
        m_objectPassword = value;
        return 0;
    }
    if (StrCompareNoCase(name, "PasswordType") == 0)
    {
        // Unlike the property names, these values are compared with letter case. The hex form
        // needs at least one digit and nothing but digits: "0x1" gives 1, which is CKU_USER, while
        // "0x1g" leaves the type as it was.
        if (std::strcmp(value, "CKU_SO") == 0 || std::strcmp(value, "SO") == 0)
            m_userType = CKU_SO;
        else if (std::strcmp(value, "CKU_USER") == 0 || std::strcmp(value, "USER") == 0)
            m_userType = CKU_USER;
        else if (std::strcmp(value, "CKU_CONTEXT_SPECIFIC") == 0 || std::strcmp(value, "CKU_PUK") == 0 ||
                 std::strcmp(value, "PUK") == 0)
            m_userType = CKU_CONTEXT_SPECIFIC;
        else if (HasHexPrefix(value) && value[2] &&
                 std::strspn(value + 2, "0123456789abcdefABCDEF") == std::strlen(value + 2))
            m_userType = static_cast<CK_USER_TYPE>(std::strtoull(value + 2, nullptr, 16));
        return 0;
    }
    if (StrCompareNoCase(name, "Base64") == 0 || StrCompareNoCase(name, "URLEncode") == 0)
    {
        // The flags act at the moment a text is converted. Turning Base64 on affects attributes
        // written afterwards and later reads, but not values already in the template, so a page
        // has to set the flags first.
        const uint32_t bit = StrCompareNoCase(name, "Base64") == 0 ? kPlgObjectBase64 : kPlgObjectURLEncode;
        m_objectFlags = IsFlagOn(value) ? m_objectFlags | bit : m_objectFlags & ~bit;
        return 0;
    }
    if (StrCompareNoCaseN(name, "CKA_", 4) != 0)
        return 0;
    // Attribute names are UTF-8 already: the ANSI code page is UTF-8 here.
    const CK_ATTRIBUTE_TYPE type = Pkcs11AttributeFromName(name);
    // 0xFFFFFFFF is the lookup's answer for a name it does not know. The template is not touched
    // in that case.
    if (type == 0xFFFFFFFF)
    {
        TraceWrite("PlgObject - Unknown attribute '%s'", name);
        return 6;
    }
    // The value is converted completely before the template is changed, so a bad text leaves an
    // existing entry of the same type intact.
    std::vector<uint8_t> bytes;
    const int rv = ValueFromText(type, value, bytes);
    if (rv != 0)
        return rv;
    return SetTemplateValue(type, std::move(bytes));
}

int CPlgObject::ValueFromText(CK_ATTRIBUTE_TYPE type, const char* text, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    const size_t length = std::strlen(text);
    if (HasHexPrefix(text))
    {
        const char* digits = text + 2;
        const size_t count = length - 2;
        // The digits are checked in a pass of their own, so a bad character near the end cannot
        // leave half a value in bytes.
        for (size_t i = 0; i < count; ++i)
            if (HexDigitValue(digits[i]) < 0)
            {
                TraceWrite("PlgObject - Bad hex value");
                return 19;
            }
        // The lengths include the prefix: 10 is "0x" with 8 digits, 18 is "0x" with 16. For
        // CKA_CLASS, "0x00000003" gives the number 3 in native form, but "0x3" falls through to
        // the byte form, becomes the single byte 30 and is refused by SetTemplateValue with 19.
        if (IsNumberType(type) && (length == 10 || length == 18))
        {
            CK_ULONG number = 0;
            for (size_t i = 0; i < count; ++i)
                number = (number << 4) | static_cast<CK_ULONG>(HexDigitValue(digits[i]));
            // Copying the number's memory gives the host's byte order, which is what PKCS#11
            // expects of a CK_ULONG. The digits' written order would be wrong on a little-endian
            // machine.
            const uint8_t* raw = reinterpret_cast<const uint8_t*>(&number);
            bytes.assign(raw, raw + sizeof number);
            return 0;
        }
        // The last digit of an odd count is paired with '0': "0xABC" gives the bytes AB C0. A bare
        // "0x" gives an empty value.
        for (size_t i = 0; i < count; i += 2)
            bytes.push_back(HexPairToByte(digits[i], i + 1 < count ? digits[i + 1] : '0'));
        return 0;
    }
    std::string decoded(text, length);
    // Percent-decoding comes before Base64 because GetAttribute encodes in the opposite order. An
    // escaped "%2B" must be a "+" again before the Base64 decoder sees it.
    if (m_objectFlags & kPlgObjectURLEncode)
    {
        char* plain = nullptr;
        if (PercentDecodeEscapes(&plain, decoded.c_str()) < 0)
            return 2;
        decoded = plain;
        std::free(plain);
    }
    if (m_objectFlags & kPlgObjectBase64)
    {
        // Four characters give three bytes, and the extra 3 leaves room for a partial last group:
        // 10 characters reserve 9 bytes. When the decoder returns zero or less, the value is empty
        // and the result is still 0, so a type with a required length is refused later by
        // SetTemplateValue.
        bytes.resize(decoded.size() / 4 * 3 + 3);
        const int64_t count = Base64Decode(bytes.data(), bytes.size(), decoded.data(), decoded.size());
        bytes.resize(count > 0 ? static_cast<size_t>(count) : 0);
        return 0;
    }
    bytes.assign(decoded.begin(), decoded.end());
    return 0;
}

int CPlgObject::SetTemplateValue(CK_ATTRIBUTE_TYPE type, std::vector<uint8_t> bytes)
{
    const size_t required = RequiredLength(type);
    if (required && bytes.size() != required)
    {
        TraceWrite("PlgObject - Bad attribute value, expected %d bytes", static_cast<int>(required));
        return 19;
    }
    // A boolean is normalised to the CK_BBOOL values 0 and 1, so the byte 05 is stored as 01. The
    // length check above guarantees that bytes[0] exists.
    if (required == 1)
        bytes[0] = bytes[0] ? 1 : 0;
    // A type appears at most once in the template, and a rewritten value keeps its old position.
    // The position matters, because UpdateObject leaves the last entry out of its search.
    for (TemplateEntry& entry : m_template)
        if (entry.type == type)
        {
            // A value may be key material: the old one is wiped.
            SecureWipe(entry.value.data(), entry.value.size());
            entry.value = std::move(bytes);
            return 0;
        }
    // A push_back that runs out of memory leaves the vector unchanged, so the template stays
    // usable after the result 2.
    try
    {
        m_template.push_back({type, std::move(bytes)});
    }
    catch (const std::bad_alloc&)
    {
        return 2;
    }
    return 0;
}

bool CPlgObject::GetAttribute(const char* name, std::string& text)
{
    const CK_ATTRIBUTE_TYPE type = Pkcs11AttributeFromName(name);
    if (type == 0xFFFFFFFF)
    {
        TraceWrite("PlgObject - Unknown attribute '%s'", name ? name : "");
        return false;
    }
    // A remembered object takes precedence, and the template is searched only without one. The
    // flag own records whether the session was opened for this read and so has to be closed here.
    CK_SESSION_HANDLE session = m_foundSession;
    CK_OBJECT_HANDLE object = m_foundObject;
    bool own = false;
    if (!session)
    {
        if (FindOne(&session, &object, false) != 0)
        {
            TraceWrite("PlgObject - Object not found");
            return false;
        }
        own = true;
    }
    std::vector<uint8_t> value;
    const bool read = ReadValue(session, object, type, value);
    // The session is closed before the result is looked at, so a failed read does not leave it
    // open. The remembered session must stay open for later reads and updates.
    if (own)
        WrapperPkcs11().C_CloseSession(session);
    if (!read)
        return false;
    std::string encoded;
    // With both flags on, the Base64 text is what gets percent-encoded; with neither, the value
    // becomes hex. The bytes FB FF read as "+/8=" with Base64 alone and as "FBFF" with no flag.
    if (m_objectFlags & kPlgObjectBase64)
    {
        char* base64 = nullptr;
        if (Base64EncodeAlloc(&base64, value.data(), value.size()) < 0)
            return false;
        encoded = base64;
        std::free(base64);
    }
    if (m_objectFlags & kPlgObjectURLEncode)
    {
        const std::string source =
            (m_objectFlags & kPlgObjectBase64) ? encoded : std::string(value.begin(), value.end());
        char* percent = nullptr;
        if (PercentEncode(&percent, source.data(), source.size()) < 0)
            return false;
        encoded = percent;
        std::free(percent);
    }
    else if (!(m_objectFlags & kPlgObjectBase64))
    {
        // The encoder is given one character more than the digits need, and the second resize cuts
        // it off, leaving exactly two characters per byte.
        encoded.resize(value.size() * 2 + 1);
        HexEncode(value.data(), value.size(), encoded.data(), encoded.size());
        encoded.resize(value.size() * 2);
    }
    text = std::move(encoded);
    return true;
}

bool CPlgObject::ReadValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                           std::vector<uint8_t>& value)
{
    // The session is borrowed, so closing it remains the caller's job. GetAttribute depends on
    // this when it passes the remembered session.
    CHelperSession borrowed(session, CHelperSession::Borrow{});
    const CK_RV rv = borrowed.ReadAttribute(object, type, &value, kPlgObjectMaxValue);
    if (rv == CKR_OK)
        return true;
    if (rv == CKR_HOST_MEMORY)
        TraceWrite("PlgObject - Attribute value too long");
    TraceWrite("PlgObject - Failed to get attribute value");
    return false;
}

// ---- The token's own data objects ---------------------------------------------------------

const char* CPlgObject::CachedList(bool isPrivate)
{
    // The reference to the chosen member lets the read below fill the cache directly.
    char*& list = isPrivate ? m_privateList : m_publicList;
    if (!list)
    {
        if (!HelperPkcs11ReadDataObject(GetObjectSlot(), isPrivate, &list))
            return nullptr;
        TraceWrite(isPrivate ? "PlgObject - Internal private data object read"
                             : "PlgObject - Internal public data object read");
    }
    return list;
}

void CPlgObject::DropList(bool isPrivate)
{
    char*& list = isPrivate ? m_privateList : m_publicList;
    if (!list)
        return;
    // The pointer is set to null after the wipe and free, which makes the next CachedList call
    // read the token again and makes a second drop harmless.
    SecureWipe(list, HelperPkcs11PairListSize(list, nullptr));
    std::free(list);
    list = nullptr;
}

bool CPlgObject::GetDataItemByIndex(bool isPrivate, int index, std::string& item)
{
    const char* list = CachedList(isPrivate);
    if (!list || index < 0)
        return false;
    // The list is a flat run of name, value, name, value, so item 2 is made of strings 4 and 5.
    // The cast comes before the doubling, which keeps a large index from overflowing an int.
    const char* name = HelperPkcs11PairListItem(list, static_cast<size_t>(index) * 2);
    if (!name)
        return false;
    const char* value = HelperPkcs11PairListItem(list, static_cast<size_t>(index) * 2 + 1);
    item = std::string(name) + "|" + (value ? value : "");
    return true;
}

bool CPlgObject::GetDataItem(bool isPrivate, const char* name, std::string& value)
{
    // This read bypasses the cache and leaves it unchanged. The value is copied out before held
    // wipes its list at the end of the scope.
    HeldList held;
    if (!name || !HelperPkcs11ReadDataObject(GetObjectSlot(), isPrivate, &held.list))
        return false;
    const char* found = HelperPkcs11PairListFind(held.list, name);
    if (!found)
        return false;
    value = found;
    return true;
}

int CPlgObject::SetDataItem(bool isPrivate, const char* name, const char* value)
{
    if (!name || !*name)
        return 6;
    // The slot is settled once, so the list is read from and written back to the same slot even if
    // a token is inserted in between.
    const CK_SLOT_ID slot = GetObjectSlot();
    HeldList held;
    // A token without the object yet starts from the empty list.
    HelperPkcs11ReadDataObject(slot, isPrivate, &held.list);
    char* changed = HelperPkcs11PairListSet(held.list, name, value ? value : "");
    if (!changed)
        return 6;
    // From here held owns the changed list, which is therefore wiped and freed whether or not the
    // write succeeds.
    held.list = changed;
    const bool written = HelperPkcs11WriteDataObject(slot, isPrivate, held.list);
    // The cached copy is dropped even when the write failed, so GetDataItemByIndex next shows what
    // the token really holds.
    DropList(isPrivate);
    if (!written)
    {
        TraceWrite("PlgObject - Failed to write %s data object", isPrivate ? "private" : "public");
        return 6;
    }
    return 0;
}

// ---- Objects ------------------------------------------------------------------------

CK_SLOT_ID CPlgObject::GetObjectSlot()
{
    CWrapperPkcs11& p11 = WrapperPkcs11();
    CK_SLOT_INFO info{};
    // Slot 0 doubles as "none set", so it is never tested here and the search below decides.
    if (m_objectSlot && p11.C_GetSlotInfo(m_objectSlot, &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT))
        return m_objectSlot;
    CK_ULONG count = 0;
    if (p11.C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count == 0)
        return 0;
    // The first call gave just the number of slots. The second may lower the count if a token was
    // removed meanwhile, so zero is checked again before slots[0] is used.
    std::vector<CK_SLOT_ID> slots(count);
    if (p11.C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK || count == 0)
        return 0;
    // A slot that was set but has lost its token is kept while the first slot with one is
    // returned. Once its token is back, the set slot is used again.
    if (!m_objectSlot)
        m_objectSlot = slots[0];
    return slots[0];
}

std::vector<CK_ATTRIBUTE> CPlgObject::Attributes(size_t count)
{
    std::vector<CK_ATTRIBUTE> attributes;
    for (size_t i = 0; i < count && i < m_template.size(); ++i)
    {
        // The attributes point into the template's own buffers, so they are valid only until the
        // template is next changed. An empty value is passed as a null pointer with length 0.
        TemplateEntry& entry = m_template[i];
        attributes.push_back({entry.type, entry.value.empty() ? nullptr : entry.value.data(),
                              static_cast<CK_ULONG>(entry.value.size())});
    }
    return attributes;
}

int CPlgObject::FindOne(CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* object, bool withoutLast)
{
    *session = 0;
    *object = 0;
    CHelperSession opened(GetObjectSlot());
    if (!opened.IsOpen())
    {
        TraceWrite("PlgObject - Failed to open session");
        return 6;
    }
    // One attribute never names an object: a search needs at least two.
    if (m_template.size() > 1)
    {
        // With withoutLast, a template of label, application and value is matched on label and
        // application alone, so an object can be found whatever value it holds now.
        std::vector<CK_ATTRIBUTE> match = Attributes(m_template.size() - (withoutLast ? 1 : 0));
        // Room for two handles is enough to tell a unique match from an ambiguous one: a count of
        // 2 fails just as 0 does.
        CK_OBJECT_HANDLE found[2] = {};
        if (opened.FindObjects(match.data(), static_cast<CK_ULONG>(match.size()), found, 2) == 1)
        {
            *object = found[0];
            *session = opened.HandOver();
            return 0;
        }
    }
    TraceWrite("PlgObject - Failed to find object");
    return 6;
}

int CPlgObject::FindObjects(CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* objects, CK_ULONG* count)
{
    *session = 0;
    CWrapperPkcs11& p11 = WrapperPkcs11();
    CHelperSession opened(GetObjectSlot());
    if (!opened.IsOpen())
    {
        TraceWrite("PlgObject - Failed to open session");
        *count = 0;
        return 6;
    }
    // Unlike FindOne, this accepts an empty template, which in PKCS#11 matches every object the
    // session can see.
    std::vector<CK_ATTRIBUTE> match = Attributes(m_template.size());
    CK_RV rv = p11.C_FindObjectsInit(opened.Handle(), match.empty() ? nullptr : match.data(),
                                     static_cast<CK_ULONG>(match.size()));
    if (rv != CKR_OK)
    {
        TraceWrite("PlgObject - Failed to init find");
        *count = 0;
        return static_cast<int>(rv);
    }
    CK_ULONG found = 0;
    // On entry *count is the capacity of the caller's array, and it is replaced by the number
    // found only after success.
    rv = p11.C_FindObjects(opened.Handle(), objects, *count, &found);
    // The search is ended before its result is checked. A session allows one search at a time, so
    // the caller could not start another on it otherwise.
    p11.C_FindObjectsFinal(opened.Handle());
    if (rv != CKR_OK)
    {
        TraceWrite("PlgObject - Failed to find");
        *count = 0;
        return static_cast<int>(rv);
    }
    *count = found;
    *session = opened.HandOver();
    return 0;
}

int CPlgObject::CreateObject()
{
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE object = 0;
    // Only a unique match blocks the creation. FindOne also fails for a template with fewer than
    // two entries or with several matches, and the code then goes on to create.
    if (FindOne(&session, &object, false) == 0)
    {
        WrapperPkcs11().C_CloseSession(session);
        TraceWrite("PlgObject - Object already exist");
        return 6;
    }
    CHelperSession opened(GetObjectSlot());
    if (!opened.IsOpen())
    {
        TraceWrite("PlgObject - Failed to open session");
        return 6;
    }
    std::vector<CK_ATTRIBUTE> attributes = Attributes(m_template.size());
    // The new handle is not kept. PKCS#11 destroys session objects when their session closes, so
    // the template needs CKA_TOKEN set to true for the object to outlast this call.
    const CK_RV rv =
        WrapperPkcs11().C_CreateObject(opened.Handle(), attributes.empty() ? nullptr : attributes.data(),
                                       static_cast<CK_ULONG>(attributes.size()), &object);
    if (rv != CKR_OK)
    {
        TraceWrite("PlgObject - Failed to create object");
        return static_cast<int>(rv);
    }
    return 0;
}

int CPlgObject::FindObject()
{
    // The earlier session is closed first, since its handle would be lost once the new one is
    // stored.
    CloseFoundSession();
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE object = 0;
    const int rv = FindOne(&session, &object, false);
    if (rv == 0)
    {
        m_foundSession = session;
        m_foundObject = object;
        TraceWrite("PlgObject - Object found");
    }
    else
        TraceWrite("PlgObject - Object not found");
    // Emptying the template lets the properties written next describe the changes for UpdateObject
    // instead of the search.
    m_template.clear();
    return rv == 0 ? 0 : 6;
}

int CPlgObject::UpdateObject()
{
    CWrapperPkcs11& p11 = WrapperPkcs11();
    if (m_foundSession)
    {
        // All entries go to the token in one call. The object stays remembered and the template
        // stays filled, so a later update sends these values again unless they are replaced.
        std::vector<CK_ATTRIBUTE> attributes = Attributes(m_template.size());
        const CK_RV rv = p11.C_SetAttributeValue(m_foundSession, m_foundObject,
                                                 attributes.empty() ? nullptr : attributes.data(),
                                                 static_cast<CK_ULONG>(attributes.size()));
        if (rv != CKR_OK)
            TraceWrite("PlgObject - Failed to set attribute values");
        return static_cast<int>(rv);
    }
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE object = 0;
    // The last entry is left out because it is expected to be the new CKA_VALUE. If the value is
    // written earlier in the template, it becomes part of the search and the object is matched by
    // the value it is about to get.
    if (FindOne(&session, &object, true) != 0)
    {
        TraceWrite("PlgObject - Object not found, will try to create");
        return CreateObject();
    }
    CHelperSession held(session, CHelperSession::Borrow{});
    // The result stays 6 when an object was found but the template has no CKA_VALUE. Other entries
    // serve the search here and are not written.
    int result = 6;
    bool valueGiven = false;
    for (TemplateEntry& entry : m_template)
        if (entry.type == CKA_VALUE)
        {
            valueGiven = true;
            CK_ATTRIBUTE value = {CKA_VALUE, entry.value.empty() ? nullptr : entry.value.data(),
                                  static_cast<CK_ULONG>(entry.value.size())};
            const CK_RV rv = p11.C_SetAttributeValue(session, object, &value, 1);
            if (rv != CKR_OK)
                TraceWrite("PlgObject - Failed to set attribute value");
            result = static_cast<int>(rv);
            break;
        }
    if (!valueGiven)
        TraceWrite("PlgObject - No value specified");
    // FindOne handed this session over open, so it is closed here after success and failure alike.
    p11.C_CloseSession(session);
    return result;
}

void CPlgObject::ForgetFoundObject(CK_OBJECT_HANDLE object)
{
    // Called with the handle of a destroyed object, this leaves a different remembered object and
    // its session in place.
    if (m_foundSession && m_foundObject == object)
        CloseFoundSession();
}

void CPlgObject::CloseFoundSession()
{
    // Handle 0 means nothing is remembered, so repeated calls are harmless, as when Clear is
    // followed by the destructor.
    if (m_foundSession)
        WrapperPkcs11().C_CloseSession(m_foundSession);
    m_foundSession = 0;
    m_foundObject = 0;
}

CK_RV CPlgObject::Login(CK_SESSION_HANDLE session, const uint8_t* certificate, uint64_t certificateLength,
                        bool protectedPath)
{
    // A null PIN tells the token to collect it on its own pad, so the stored password is not used
    // on this path.
    if (protectedPath)
        return WrapperPkcs11().C_Login(session, m_userType, nullptr, 0);
    // The parameters live on the stack and point at the caller's certificate, so both are good
    // only for the duration of the call. Without a certificate the helper gets null instead of an
    // empty structure.
    ShowDialogParams params{};
    params.certificate = certificate;
    params.certificateLength = certificate ? certificateLength : 0;
    return HelperPkcs11LoginSession(m_objectParent, session, m_userType, m_objectPassword.c_str(),
                                    certificate ? &params : nullptr);
}

void CPlgObject::Clear()
{
    TraceWrite("PlgObject - Clear ...");
    CloseFoundSession();
    SecureWipeText(m_objectPassword);
    // Values may be key material, and clearing the vector would free their memory without erasing
    // it, so the wipe comes first.
    for (TemplateEntry& entry : m_template)
        SecureWipe(entry.value.data(), entry.value.size());
    m_template.clear();
    DropList(true);
    DropList(false);
    m_objectSlot = 0;
    m_userType = CKU_USER;
    m_objectFlags = 0;
    TraceWrite("PlgObject - Clear ... done");
}
