// The provider token's objects: containers as key objects, certificates
// from the key or the configuration (and published to the "MY" store), the
// serial number and its data object, data objects in their encoded form.
#include "pkcs11/tokens/CTokenCSP.h"

#include "der/asn1/Der.h"
#include "der/crypto/Random.h"
#include "der/x509/CDerCert.h"
#include "foundation/config/CConfig.h"
#include "foundation/helper/CodePage.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/HelperSeams.h"
#include "foundation/helper/Programs.h"
#include "foundation/helper/TextList.h"
#include "foundation/helper/Version.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CriticalHold.h"
#include "pkcs11/frontend/HelperModule.h"
#include "pkcs11/frontend/ModuleHelpers.h"
#include "pkcs11/objects/CAttributes.h"
#include "pkcs11/objects/MyObject.h"
#include "platform/CertStore.h"
#include "platform/CryptoApi.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace
{

// Besides naming the object, this text is how GetObjectContainer and SetAttributeValue recognise
// the serial number object. Comparisons use sizeof minus 1 because the label attribute is stored
// without the terminator.
constexpr char kSerialLabel[] = "Card Serial Number";
constexpr size_t kEnumNameSize = 1024;
constexpr size_t kLabelSize = 256;
constexpr size_t kSerialSize = 16;
// All bits set, so it cannot be mistaken for a low storage position. AddInfoObject passes it for
// objects that have no encoded counterpart in storage.
constexpr CK_ULONG kNoStorageIndex = ~CK_ULONG{0};

// The three setters turn a CK_RV into a bool so that a whole template can be written as one chain
// of ||, which stops at the first attribute that fails.
bool SetUlong(CAttributes& set, CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    return set.SetValue(type, &value, sizeof value) == CKR_OK;
}

bool SetFlag(CAttributes& set, CK_ATTRIBUTE_TYPE type, bool value)
{
    // A CK_BBOOL is a single byte, hence the literal length 1 below.
    const CK_BBOOL flag = value ? CK_TRUE : CK_FALSE;
    return set.SetValue(type, &flag, 1) == CKR_OK;
}

// An empty value is set as empty, also without bytes.
bool SetBytes(CAttributes& set, CK_ATTRIBUTE_TYPE type, const void* value, size_t length)
{
    // Gives SetValue a valid address when the length is 0, so an absent part of a data object,
    // whose pointer is null, does not reach it as a null pointer.
    static const uint8_t kNone = 0;
    return set.SetValue(type, length ? value : &kNone, static_cast<CK_ULONG>(length)) == CKR_OK;
}

// An object built from the template, or null when Validate refuses it.
std::unique_ptr<MyObject> Build(const CAttributes& pattern, const KeyHistory* history)
{
    auto object = std::make_unique<MyObject>();
    if (object->Validate(pattern, history) != CKR_OK)
        return nullptr;
    return object;
}

// A name as GenerateContainerName makes it: 36 characters, '-' at 8, 13,
// 18 and 23, decimal digits elsewhere (the part behind a last backslash).
bool IsGeneratedName(const std::string& name)
{
    const size_t slash = name.rfind('\\');
    const std::string tail = slash == std::string::npos ? name : name.substr(slash + 1);
    // Both lengths have to be 36, so a name containing a backslash is refused: its tail is at
    // least one character shorter than the whole.
    if (name.size() != 36 || tail.size() != 36)
        return false;
    for (size_t i = 0; i < tail.size(); ++i)
    {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? tail[i] != '-' : (tail[i] < '0' || tail[i] > '9'))
            return false;
    }
    return true;
}

// Wide text (UTF-16) of a UTF-8 text, with terminator.
std::u16string Wide(const char* text)
{
    char16_t* wide = nullptr;
    const int64_t count = MultiByteToWide(CP_UTF8, text, &wide);
    std::u16string result = wide ? std::u16string(wide, static_cast<size_t>(count)) : std::u16string();
    // The converter hands over a malloc'ed buffer. It is copied into the string first and then
    // released here; free accepts the null that stands for a failed conversion.
    std::free(wide);
    return result;
}

// Reads one DER element and moves the cursor past it. For 81 03 61 62 63 the header is 2 and the
// length 3, so the cursor advances by 5 and remaining drops by 5. On failure the cursor and
// remaining keep their values, though contents and length may already have been written.
bool ReadElement(const uint8_t*& at, uint64_t& remaining, uint8_t* tag, const uint8_t** contents,
                 uint64_t* length)
{
    uint64_t header = 0;
    // Two bytes, a tag and a length, are the least an element can have. The last test refuses an
    // element whose contents would run past the enclosing data.
    if (remaining < 2 || DerGetValue(at, remaining, contents, length, &header) != kDerOk ||
        header + *length > remaining)
        return false;
    *tag = at[0];
    at += header + *length;
    remaining -= header + *length;
    return true;
}

} // namespace

// ---- Names ----------------------------------------------------------------------

const char* TokenCspAlgorithmName(uint32_t value, char* buffer, size_t size)
{
    return CryptAlgorithmName(value, buffer, size);
}

// Accepts bytes 0x20 to 0x7F and copies them. One byte outside that range, such as a trailing zero
// or part of a binary id, makes the whole result empty, which callers take as "no usable name".
std::string CTokenCSP::NameFromBytes(const uint8_t* bytes, size_t length)
{
    if (!bytes || !length)
        return std::string();
    for (size_t i = 0; i < length; ++i)
        if (bytes[i] < 0x20 || bytes[i] > 0x7F)
            return std::string();
    return std::string(reinterpret_cast<const char*>(bytes), length);
}

// Finds the container behind an object: data objects carry the name in CKA_VALUE, other classes in
// CKA_ID. An unknown handle, the serial number object and an unprintable value all give an empty
// string.
std::string CTokenCSP::GetObjectContainer(CK_OBJECT_HANDLE handle)
{
    MyObject* object = m_objects.Get(handle);
    if (!object)
        return std::string();
    std::string name;
    // Stays 0, which is CKO_DATA, if the class cannot be read.
    CK_OBJECT_CLASS objectClass = 0;
    object->GetUlong(CKA_CLASS, &objectClass);
    const CK_ATTRIBUTE_TYPE type = objectClass == CKO_DATA ? CKA_VALUE : CKA_ID;
    if (objectClass != CKO_DATA || !object->Equals(CKA_LABEL, kSerialLabel, sizeof kSerialLabel - 1))
        name = NameFromBytes(static_cast<const uint8_t*>(object->GetValue(type)), object->GetLength(type));
    // Pairs with the Get above. The name is a copy by now, so it does not depend on the object
    // after the release.
    m_objects.Release(handle);
    return name;
}

// Takes the caller's CKA_ID as the container name if it is printable text. A missing, empty or
// binary id leads to a generated name instead.
std::string CTokenCSP::ContainerNameFromTemplate(const CAttributes& pattern)
{
    const std::string name =
        NameFromBytes(static_cast<const uint8_t*>(pattern.GetValue(CKA_ID)), pattern.GetLength(CKA_ID));
    return name.empty() ? GenerateContainerName() : name;
}

// The pattern holds nothing but CKA_ID, so a key of either kind or a certificate with that id is
// enough for a match.
bool CTokenCSP::HasContainer(const std::string& name)
{
    CAttributes pattern;
    pattern.Reset(16);
    return SetBytes(pattern, CKA_ID, name.data(), name.size()) && m_objects.Contains(pattern);
}

// Builds the name from version, hardware version and UTC time in groups of 8-4-4-4-12 characters.
// With an unusable version, hardware 1.2 and 2024-03-05 06:07:08 the result is
// 00000000-0102-2024-0305-060708000000. LoadObjects filters on this shape through IsGeneratedName,
// so the two must change together.
std::string CTokenCSP::GenerateContainerName()
{
    char version[32] = "";
    HelperGetFileVersion(nullptr, 4, false, false, false, version, sizeof version);
    // The first group has to be exactly 8 characters, or the dashes would move away from the
    // positions IsGeneratedName checks.
    if (std::strlen(version) != 8)
        std::snprintf(version, sizeof version, "00000000");
    const time_t now = std::time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    char name[96];
    // The remainders by 100 and 10000 keep each field at its fixed width: a major version of 123
    // is written as 23 rather than as three digits.
    std::snprintf(name, sizeof name, "%s-%02u%02u-%04d-%02d%02d-%02d%02d%02d000000", version,
                  m_info.hardwareVersion.major % 100u, m_info.hardwareVersion.minor % 100u,
                  (utc.tm_year + 1900) % 10000, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    return name;
}

// Derives the CryptoAPI key spec and the key size from a PKCS#11 key template. The return value is
// true on each path, so a template that yields no usable key is recognised by *keySpec being 0.
bool CTokenCSP::GetKeySpecFromTemplate(const CAttributes& pattern, uint32_t* keySpec, CK_ULONG* bits)
{
    *keySpec = 0;
    *bits = 0;
    // 0 is CKO_DATA, so a template without a class takes the early return below with spec and bits
    // at 0.
    CK_OBJECT_CLASS objectClass = 0;
    pattern.GetUlong(CKA_CLASS, &objectClass);
    if (objectClass != CKO_PUBLIC_KEY && objectClass != CKO_PRIVATE_KEY)
        return true;
    const bool isPublic = objectClass == CKO_PUBLIC_KEY;
    const CK_ATTRIBUTE_TYPE uses[3] = {isPublic ? CKA_VERIFY : CKA_SIGN, isPublic ? CKA_WRAP : CKA_UNWRAP,
                                       isPublic ? CKA_ENCRYPT : CKA_DECRYPT};
    // True if the attribute is present and false. A missing attribute does not count as a refusal,
    // so an omitted usage is treated as permitted.
    auto isFalse = [&](CK_ATTRIBUTE_TYPE type)
    {
        bool value = true;
        return pattern.GetFlag(type, &value) && !value;
    };
    // A key that explicitly may not sign or verify gets no spec. Otherwise unwrap and decrypt
    // (wrap and encrypt for a public key) must both be explicitly false to give AT_SIGNATURE; if
    // one of them is merely left out, the result is AT_KEYEXCHANGE.
    if (isFalse(uses[0]))
        return true;
    *keySpec = isFalse(uses[1]) && isFalse(uses[2]) ? AT_SIGNATURE : AT_KEYEXCHANGE;
    // CKK_RSA is 0, so the start value is all ones to keep an unread key type from looking like
    // RSA.
    CK_ULONG keyType = ~CK_ULONG{0};
    if (pattern.GetUlong(CKA_KEY_TYPE, &keyType) && keyType == CKK_RSA)
    {
        // A public template states its size in bits, while for a private one it follows from the
        // modulus: 256 bytes give 2048 bits, and no modulus gives 0.
        if (isPublic)
            pattern.GetUlong(CKA_MODULUS_BITS, bits);
        else
            *bits = 8 * pattern.GetLength(CKA_MODULUS);
    }
    return true;
}

bool CTokenCSP::IsKeyExchangeSpec(uint32_t keySpec)
{
    return keySpec == AT_KEYEXCHANGE;
}

// Builds the configuration entry name as token name, optional text and optional algorithm name
// joined by '|'. Token "My Card" with no text and spec 0 becomes My%20Card, the serial number's
// entry. Saving, loading and deleting all come through here, so a change of the format makes
// existing entries unreachable.
std::string CTokenCSP::MakeStoreKey(const char* text, uint32_t keySpec)
{
    // Without a token name there is no key at all; callers check for the empty string before they
    // use it.
    if (m_tokenName.empty())
        return std::string();
    std::string key = m_tokenName;
    if (text && *text)
        key += std::string("|") + text;
    if (keySpec)
    {
        char buffer[16];
        key += std::string("|") + TokenCspAlgorithmName(keySpec, buffer, sizeof buffer);
    }
    // A configuration file's data names hold no blanks, line ends, '=', '<'
    // or '>': those (and '%') are written as "%XX", so that a token name
    // with a blank still keeps its entries.
    std::string name;
    // Escaping '%' itself keeps different names apart: "a b" becomes a%20b, whereas a literal
    // "a%20b" becomes a%2520b.
    for (unsigned char c : key)
    {
        if (c == '%' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '=' || c == '<' || c == '>')
        {
            // Exactly enough for '%', two hex digits and the terminator.
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            name += escaped;
        }
        else
            name += static_cast<char>(c);
    }
    return name;
}

// ---- Data objects -------------------------------------------------------------------

bool CTokenCSP::EncodeDataObject(const uint8_t* application, size_t applicationLength, const uint8_t* label,
                                 size_t labelLength, const uint8_t* objectId, size_t objectIdLength,
                                 const uint8_t* value, size_t valueLength, std::vector<uint8_t>& encoded)
{
    // The value is the one mandatory part; the other three may be empty.
    if (!value || !valueLength)
        return false;
    // The 20 extra bytes allow four element headers of 5 bytes each: a tag, a length prefix and
    // three length bytes.
    const size_t capacity = applicationLength + labelLength + objectIdLength + valueLength + 20;
    std::vector<uint8_t> body(capacity);
    uint64_t used = 0;
    // The order and tags of this table are the stored format. DecodeDataObject expects the same
    // ascending sequence, so both tables must stay in step.
    const struct
    {
        uint8_t tag;
        const uint8_t* data;
        size_t length;
    } parts[] = {{0x80, application, applicationLength},
                 {0x81, label, labelLength},
                 {0x82, objectId, objectIdLength},
                 {kDerTagOctetString, value, valueLength}};
    for (const auto& part : parts)
    {
        // In and out: the room left in body on entry, the bytes written on return. Adding it to
        // used places the next element directly behind this one.
        uint64_t length = capacity - used;
        if (DerEncodeTagged(part.tag, DerValue{part.length ? part.data : nullptr, part.length},
                            body.data() + used, &length) != kDerOk)
            return false;
        used += length;
    }
    // The outer SEQUENCE header depends on the body's length, which is known only now. 8 spare
    // bytes are reserved for it and cut off again at the end.
    encoded.assign(used + 8, 0);
    uint64_t head = encoded.size();
    if (DerAddHead(kDerTagSequence, used, encoded.data(), &head) != kDerOk)
        return false;
    // DerAddHead reports the total of header and body. With a body of 10 bytes head is 12, so the
    // body is copied to offset 2.
    const uint64_t headLength = head - used;
    std::memcpy(encoded.data() + headLength, body.data(), static_cast<size_t>(used));
    encoded.resize(static_cast<size_t>(head));
    return true;
}

// Splits an encoded object without copying: the pointers in parts lead into encoded, which must
// therefore outlive them. The result is true once an OCTET STRING value has been met, even an
// empty one, which AddDataObject refuses later.
bool CTokenCSP::DecodeDataObject(const uint8_t* encoded, size_t length, DataParts& parts)
{
    parts = DataParts();
    const uint8_t* contents = nullptr;
    uint64_t contentsLength = 0;
    if (!encoded || length < 2 || encoded[0] != kDerTagSequence ||
        DerGetValue(encoded, length, &contents, &contentsLength) != kDerOk)
        return false;
    static const uint8_t kExpected[4] = {0x80, 0x81, 0x82, kDerTagOctetString};
    const uint8_t** data[4] = {&parts.application, &parts.label, &parts.objectId, &parts.value};
    size_t* lengths[4] = {&parts.applicationLength, &parts.labelLength, &parts.objectIdLength,
                          &parts.valueLength};
    const uint8_t* at = contents;
    uint64_t remaining = contentsLength;
    bool found = false;
    size_t expected = 0;
    for (int n = 0; n < 4 && remaining; ++n)
    {
        uint8_t tag = 0;
        const uint8_t* value = nullptr;
        uint64_t valueLength = 0;
        if (!ReadElement(at, remaining, &tag, &value, &valueLength))
            break;
        if (n == 0 && tag != kExpected[0])
        {
            // No application: the search goes on with the object id.
            expected = 2;
            continue;
        }
        // Steps over parts that were left out. After an application, expected is 1; if the value
        // tag comes next, it moves on to 3 and label and object id stay empty. A tag that is
        // unknown or out of order pushes it to 4 and ends the loop.
        while (expected < 4 && tag != kExpected[expected])
            ++expected;
        if (expected == 4)
            break;
        *data[expected] = value;
        *lengths[expected] = static_cast<size_t>(valueLength);
        found = found || expected == 3;
        ++expected;
    }
    return found;
}

bool CTokenCSP::AddDataObject(bool isPrivate, const DataParts& parts, CK_OBJECT_HANDLE* handle,
                              CK_ULONG storageIndex)
{
    // Cleared before the checks, so a caller sees handle 0 after a failure.
    if (handle)
        *handle = 0;
    if (!parts.value || !parts.valueLength)
        return false;
    CAttributes pattern;
    pattern.Reset(16);
    if (!SetUlong(pattern, CKA_CLASS, CKO_DATA) ||
        !SetBytes(pattern, CKA_OBJECT_ID, parts.objectId, parts.objectIdLength) ||
        !SetFlag(pattern, CKA_TOKEN, true) || !SetFlag(pattern, CKA_PRIVATE, isPrivate) ||
        !SetFlag(pattern, CKA_MODIFIABLE, true) ||
        !SetBytes(pattern, CKA_APPLICATION, parts.application, parts.applicationLength) ||
        !SetBytes(pattern, CKA_LABEL, parts.label, parts.labelLength) ||
        !SetBytes(pattern, CKA_VALUE, parts.value, parts.valueLength))
        return false;
    std::unique_ptr<MyObject> object = Build(pattern, nullptr);
    // The mark and the position are set on the finished object rather than in the template, so
    // Validate does not get to see them.
    if (!object || !SetUlong(*object, kDataMarkAttribute, 0x80000001) ||
        !SetUlong(*object, kPositionAttribute, storageIndex))
        return false;
    // The collection receives the raw pointer through release(), after which this function no
    // longer owns the object.
    CK_OBJECT_HANDLE added = 0;
    if (m_objects.Add(object.release(), &added) != CKR_OK)
        return false;
    if (handle)
        *handle = added;
    return true;
}

bool CTokenCSP::AddEncodedDataObject(bool isPrivate, const uint8_t* encoded, size_t length,
                                     CK_OBJECT_HANDLE* handle, CK_ULONG storageIndex)
{
    // The parts point into encoded, and the object is built before this call returns, so the
    // caller's buffer need only last that long.
    DataParts parts;
    return DecodeDataObject(encoded, length, parts) && AddDataObject(isPrivate, parts, handle, storageIndex);
}

bool CTokenCSP::AddInfoObject(const char* label, const uint8_t* value, size_t length,
                              CK_OBJECT_HANDLE* handle)
{
    // The token name serves as the application and the object id stays empty. SetAttributeValue
    // relies on that empty id when it identifies the serial number object.
    DataParts parts;
    parts.application = reinterpret_cast<const uint8_t*>(m_tokenName.data());
    parts.applicationLength = m_tokenName.size();
    parts.label = reinterpret_cast<const uint8_t*>(label);
    parts.labelLength = std::strlen(label);
    parts.value = value;
    parts.valueLength = length;
    return AddDataObject(false, parts, handle, kNoStorageIndex);
}

// ---- Serial number -------------------------------------------------------------------

bool CTokenCSP::OpenDefinitionConfig(CConfig& config)
{
    // A token without a configuration name has no definition file, so its serial number can be
    // neither read nor stored.
    return !m_configName.empty() && config.Open(1, m_configName.c_str()) == CKR_OK;
}

void CTokenCSP::CloseDefinitionConfig(CConfig& config)
{
    config.Close(true);
}

// Reads the stored serial number, or makes and stores a new one if asked to or if none is usable,
// then publishes it as a data object. Failure to store a new number makes the whole load fail.
bool CTokenCSP::LoadSerialNumber(bool generate)
{
    // The PKCS#11 serial number field has a fixed width, is padded with blanks and carries no
    // terminator.
    std::memset(m_info.serialNumber, ' ', sizeof m_info.serialNumber);
    bool loaded = false;
    CConfig config;
    if (!generate && OpenDefinitionConfig(config))
    {
        uint8_t* bytes = nullptr;
        size_t count = 0;
        const std::string key = MakeStoreKey(nullptr, 0);
        // An empty entry, or one longer than 16 bytes, is passed over rather than truncated, and a
        // new number is generated below.
        if (!key.empty() && config.GetDataFrom(true, key.c_str(), &bytes, &count) == CKR_OK && count &&
            count <= kSerialSize)
        {
            std::memcpy(m_info.serialNumber, bytes, count);
            loaded = true;
        }
        std::free(bytes);
        // Closed before the generating branch, because SetSerialNumber opens the same
        // configuration itself.
        CloseDefinitionConfig(config);
    }
    if (!loaded)
    {
        char serial[kSerialSize + 1];
        // The first four digits come from the firmware version: 1.5 gives 0105, followed by 12
        // random digits.
        std::snprintf(serial, sizeof serial, "%02u%02u", m_info.firmwareVersion.major % 100u,
                      m_info.firmwareVersion.minor % 100u);
        size_t filled = 4;
        while (filled < kSerialSize)
        {
            uint8_t block[8];
            if (RandomGenerate(block, sizeof block) != CKR_OK)
                return false;
            // Keeps just those random bytes that already are ASCII digits, so each digit is
            // equally likely, which a remainder by 10 would not give. 10 of 256 values qualify, so
            // 12 digits take about 307 bytes, or some 38 blocks, on average.
            for (uint8_t byte : block)
                if (byte >= '0' && byte <= '9' && filled < kSerialSize)
                    serial[filled++] = static_cast<char>(byte);
        }
        // The array has no terminator once it is filled, so the length is passed explicitly.
        if (!SetSerialNumber(reinterpret_cast<const uint8_t*>(serial), kSerialSize))
            return false;
    }
    size_t length = sizeof m_info.serialNumber;
    // The data object carries the number without its padding. A number made up of blanks would
    // leave length 0, which AddDataObject refuses.
    while (length && m_info.serialNumber[length - 1] == ' ')
        --length;
    return AddInfoObject(kSerialLabel, m_info.serialNumber, length, nullptr);
}

// Writes the number to the configuration first and changes m_info after that has succeeded, so
// memory does not run ahead of what is stored.
bool CTokenCSP::SetSerialNumber(const uint8_t* serial, size_t length)
{
    if (!serial || length > kSerialSize)
        return false;
    CConfig config;
    if (!OpenDefinitionConfig(config))
        return false;
    const std::string key = MakeStoreKey(nullptr, 0);
    bool stored = !key.empty() && config.SetData(key.c_str(), serial, length) == CKR_OK;
    // Close stands on the left of && so that it runs even after SetData has failed; its own result
    // counts as part of storing.
    stored = config.Close(true) == CKR_OK && stored;
    if (stored)
    {
        // The blanks go in first, so a shorter new number leaves no digits of the old one behind.
        std::memset(m_info.serialNumber, ' ', sizeof m_info.serialNumber);
        std::memcpy(m_info.serialNumber, serial, length);
    }
    return stored;
}

// Permits one kind of change: a new CKA_VALUE, and nothing else in the same call, for the serial
// number object. Every other request gets CKR_FUNCTION_FAILED.
CK_RV CTokenCSP::SetAttributeValue(CK_OBJECT_HANDLE handle, CAttributes& values)
{
    CriticalHold hold(m_lock);
    MyObject* object = m_objects.Get(handle);
    if (!object)
        return CKR_FUNCTION_FAILED;
    CK_OBJECT_CLASS objectClass = 0;
    CK_RV rv = CKR_FUNCTION_FAILED;
    // SetSerialNumber is the last term of the chain, so nothing is written to the configuration
    // until all the checks have passed. The object is updated after that, which keeps it in line
    // with the stored number.
    if (object->GetUlong(CKA_CLASS, &objectClass) && objectClass == CKO_DATA &&
        object->GetLength(CKA_OBJECT_ID) == 0 &&
        object->Equals(CKA_LABEL, kSerialLabel, sizeof kSerialLabel - 1) && values.Count() == 1 &&
        values.Has(CKA_VALUE) &&
        SetSerialNumber(static_cast<const uint8_t*>(values.GetValue(CKA_VALUE)), values.GetLength(CKA_VALUE)))
    {
        object->CopyFrom(values, true);
        rv = CKR_OK;
    }
    m_objects.Release(handle);
    return rv;
}

// ---- Containers --------------------------------------------------------------------------

CK_RV CTokenCSP::LoadObjects()
{
    CriticalHold hold(m_lock);
    // The two flags are separate because private keys are added only after login. A pass made
    // before login leaves m_privateLoaded unset, so a call after login walks the containers again;
    // the Contains checks keep that second pass from adding duplicates.
    if (m_publicLoaded && m_privateLoaded)
        return CKR_OK;
    m_publicLoaded = 1;
    m_privateLoaded = m_loggedIn;
    if (!m_provider)
        return CKR_OK;
    char name[kEnumNameSize];
    uint32_t flags = CRYPT_FIRST;
    for (;;)
    {
        // Set anew for each turn, because the call overwrites it with the length of the name. One
        // byte is held back for the terminator written below.
        uint32_t length = sizeof name - 1;
        if (!CryptGetProvParam(m_provider, PP_ENUMCONTAINERS, reinterpret_cast<uint8_t*>(name), &length,
                               flags))
            break;
        // CRYPT_FIRST restarts the enumeration, so it may be used for the first call alone;
        // repeating it would return the same container without end.
        flags = CRYPT_NEXT;
        name[std::min<size_t>(length, sizeof name - 1)] = 0;
        // Containers whose names do not have the generated shape are hidden unless the token is
        // set to show all of them.
        if (!m_showAllContainers && !IsGeneratedName(name))
        {
            TraceWrite("TokenCSP - Load container '%s' IGNORED", name);
            continue;
        }
        // The result is not used, so one container that cannot be opened does not keep the rest
        // from loading.
        LoadContainer(name, nullptr, nullptr, true);
    }
    return CKR_OK;
}

// Opens one container, turns its public key blob into key objects and, if asked, adds its
// certificate. The result speaks for the keys alone: a missing certificate is traced but does not
// make it false.
bool CTokenCSP::LoadContainer(const char* name, CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey,
                              bool withCertificate)
{
    char spec[16];
    const char* specName = TokenCspAlgorithmName(m_keySpec, spec, sizeof spec);
    HCRYPTPROV context = 0;
    HCRYPTKEY key = 0;
    bool loaded = false;
    if (!AcquireContext(&context, name, 0))
        TraceWrite("TokenCSP - Failed to open container (%s)", FormatSystemError());
    else if (!CryptGetUserKey(context, m_keySpec, &key))
        TraceWrite("TokenCSP - Failed to get %s key (%s)", specName, FormatSystemError());
    else
    {
        uint32_t length = 0;
        std::vector<uint8_t> blob;
        // The first call asks for the size, the second fetches the data. The comma operator
        // resizes the buffer between them, and only if the first call succeeded.
        if (!CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &length) ||
            (blob.resize(length), !CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &length)))
            TraceWrite("TokenCSP - Failed to export %s key (%s)", specName, FormatSystemError());
        else
            loaded = AddKeyObjects(name, blob.data(), length, privateKey, publicKey);
        if (loaded && withCertificate)
        {
            std::vector<uint8_t> certificate;
            // This flag decides where certificates live, in the configuration or with the key in
            // the provider. WriteCertificate makes the same choice, so what it stores is found
            // here.
            if (m_flags & kFlagConfigCertificates)
            {
                if (!LoadStoredCertificate(name, certificate))
                    TraceWrite("TokenCSP - Stored certificate not found");
            }
            else if (!CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &length, 0) ||
                     (certificate.resize(length),
                      !CryptGetKeyParam(key, KP_CERTIFICATE, certificate.data(), &length, 0)))
            {
                TraceWrite("TokenCSP - Failed to get %s certificate (%s)", specName, FormatSystemError());
                // The buffer already has its full size when the second call fails; clearing it
                // keeps those bytes from being added as a certificate below.
                certificate.clear();
            }
            if (!certificate.empty())
                AddCertificateObject(name, certificate.data(), certificate.size(), nullptr);
        }
    }
    // The key belongs to the context, so it is destroyed before the context is released.
    if (key)
        CryptDestroyKey(key);
    ReleaseContext(context);
    TraceWrite("TokenCSP - Load container '%s' %s", name, loaded ? "OK" : "FAILED");
    return loaded;
}

// Takes apart a PUBLICKEYBLOB: a BLOBHEADER, an RSAPUBKEY and then the modulus with its lowest
// byte first. Modulus and exponent come out highest byte first, as PKCS#11 represents big
// integers.
bool DecodePublicKeyBlob(const uint8_t* blob, size_t length, std::vector<uint8_t>& modulus,
                         std::vector<uint8_t>& exponent, uint32_t* bits)
{
    BLOBHEADER header;
    RSAPUBKEY rsa;
    if (!blob || length < sizeof header + sizeof rsa)
        return false;
    // Copied out rather than cast, since the byte buffer need not be aligned for these structures.
    std::memcpy(&header, blob, sizeof header);
    std::memcpy(&rsa, blob + sizeof header, sizeof rsa);
    const size_t modulusLength = rsa.bitlen / 8;
    // The subtraction cannot wrap, because the length was checked against both headers above. A
    // 2048-bit key needs 256 modulus bytes, so its blob must have at least 276.
    if (header.bType != PUBLICKEYBLOB || rsa.magic != RSA1_MAGIC || rsa.bitlen == 0 || rsa.bitlen % 8 ||
        modulusLength > length - sizeof header - sizeof rsa || rsa.pubexp == 0)
        return false;
    const uint8_t* little = blob + sizeof header + sizeof rsa;
    // Reverse iterators running from the end to the start turn the byte order round during the
    // copy.
    modulus.assign(std::reverse_iterator<const uint8_t*>(little + modulusLength),
                   std::reverse_iterator<const uint8_t*>(little));
    exponent.clear();
    // Goes from the highest byte down and drops leading zeros: 65537, or 0x00010001, becomes 01 00
    // 01. As 0 was refused above, at least one byte results.
    for (int shift = 24; shift >= 0; shift -= 8)
        if (!exponent.empty() || (rsa.pubexp >> shift) & 0xFF)
            exponent.push_back(static_cast<uint8_t>(rsa.pubexp >> shift));
    if (bits)
        *bits = rsa.bitlen;
    return true;
}

bool CTokenCSP::AddKeyObjects(const char* name, const uint8_t* blob, size_t length,
                              CK_OBJECT_HANDLE* privateKey, CK_OBJECT_HANDLE* publicKey)
{
    // Both handles are cleared before the blob is decoded, so they read 0 if it turns out
    // malformed. The private handle comes first here, while LoadContainer takes the public one
    // first.
    if (privateKey)
        *privateKey = 0;
    if (publicKey)
        *publicKey = 0;
    std::vector<uint8_t> modulus, exponent;
    uint32_t bits = 0;
    if (!DecodePublicKeyBlob(blob, length, modulus, exponent, &bits))
        return false;
    // One pattern has two uses: as the template for Build and as the search key for Contains and
    // FindFirst. An attribute added here therefore also narrows what counts as already present.
    CAttributes pattern;
    pattern.Reset(16);
    if (!SetUlong(pattern, CKA_CLASS, CKO_PRIVATE_KEY) || !SetFlag(pattern, CKA_TOKEN, true) ||
        !SetFlag(pattern, CKA_PRIVATE, true) || !SetFlag(pattern, CKA_MODIFIABLE, false) ||
        !SetFlag(pattern, CKA_EXTRACTABLE, false) || !SetFlag(pattern, CKA_SENSITIVE, true) ||
        !SetUlong(pattern, CKA_KEY_TYPE, CKK_RSA) || !SetBytes(pattern, CKA_ID, name, std::strlen(name)) ||
        !SetBytes(pattern, CKA_MODULUS, modulus.data(), modulus.size()) ||
        !SetBytes(pattern, CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()))
        return false;
    // Made on the token: local, and never out of it.
    std::unique_ptr<MyObject> privateObject = Build(pattern, &kGeneratedKeyHistory);
    if (!privateObject)
        return false;
    // A private key object is added during a login only. In other cases an object that already
    // matches is looked up, and the newly built one is discarded with its unique_ptr.
    if (m_loggedIn && !m_objects.Contains(pattern))
        m_objects.Add(privateObject.release(), privateKey);
    else if (privateKey)
        m_objects.FindFirst(pattern, privateKey, 0, true);
    // The same pattern becomes the public key's. The two attributes that apply to private keys go,
    // while id, modulus and exponent stay, so both objects share the CKA_ID that pairs them.
    pattern.Remove(CKA_EXTRACTABLE);
    pattern.Remove(CKA_SENSITIVE);
    if (!SetUlong(pattern, CKA_CLASS, CKO_PUBLIC_KEY) || !SetFlag(pattern, CKA_PRIVATE, false) ||
        !SetUlong(pattern, CKA_MODULUS_BITS, bits))
        return false;
    std::unique_ptr<MyObject> publicObject = Build(pattern, &kGeneratedKeyHistory);
    if (!publicObject)
        return false;
    if (!m_objects.Contains(pattern))
        m_objects.Add(publicObject.release(), publicKey);
    else if (publicKey)
        m_objects.FindFirst(pattern, publicKey, 0, true);
    return true;
}

// ---- Certificates ------------------------------------------------------------------

bool CTokenCSP::AddCertificateObject(const char* name, const uint8_t* certificate, size_t length,
                                     CK_OBJECT_HANDLE* handle)
{
    if (handle)
        *handle = 0;
    CAttributes pattern;
    pattern.Reset(16);
    std::string label;
    // The label is optional: if GetCertificateLabel returns false, the && skips SetBytes and the
    // object is built without one. A label that exists but cannot be set is a failure.
    if (!SetUlong(pattern, CKA_CLASS, CKO_CERTIFICATE) || !SetFlag(pattern, CKA_TOKEN, true) ||
        !SetFlag(pattern, CKA_PRIVATE, false) || !SetFlag(pattern, CKA_MODIFIABLE, false) ||
        !SetUlong(pattern, CKA_CERTIFICATE_TYPE, CKC_X_509) ||
        !SetBytes(pattern, CKA_ID, name, std::strlen(name)) ||
        !SetBytes(pattern, CKA_VALUE, certificate, length) ||
        (GetCertificateLabel(certificate, length, label) &&
         !SetBytes(pattern, CKA_LABEL, label.data(), label.size())))
        return false;
    std::unique_ptr<MyObject> object = Build(pattern, nullptr);
    if (!object)
        return false;
    if (!m_objects.Contains(pattern))
        m_objects.Add(object.release(), handle);
    else if (handle)
        m_objects.FindFirst(pattern, handle, 0, true);
    // Runs for a certificate that was already present too, which renews its entry in the store. A
    // process of the system user does not publish.
    if ((m_flags & kFlagPublishCertificates) && !HelperIsSystemUser(nullptr, 0))
        PublishCertificate(name, certificate, length);
    return true;
}

CK_RV CTokenCSP::WriteCertificate(const char* name, const uint8_t* certificate, size_t length,
                                  CK_OBJECT_HANDLE* handle)
{
    if (!certificate || !length)
        return CKR_FUNCTION_FAILED;
    HCRYPTPROV context = 0;
    HCRYPTKEY key = 0;
    // On success both the key and the context are held, so the paths below run on to the common
    // cleanup instead of returning early.
    CK_RV rv = OpenContainerKey(name, &context, &key);
    if (rv != CKR_OK)
        return rv;
    if (m_flags & kFlagConfigCertificates)
    {
        if (!SaveStoredCertificate(name, certificate, length))
            rv = CKR_FUNCTION_FAILED;
    }
    else if (!CryptSetKeyParam(key, KP_CERTIFICATE, certificate, 0))
    {
        TraceWrite("TokenCSP - Failed to set user key certificate (%s)", FormatSystemError());
        rv = CKR_FUNCTION_FAILED;
    }
    // The object is added after the certificate has been stored, so the token does not show one
    // that failed to be written. If adding fails, the stored copy stays.
    if (rv == CKR_OK && !AddCertificateObject(name, certificate, length, handle))
        rv = CKR_FUNCTION_FAILED;
    CryptDestroyKey(key);
    ReleaseContext(context);
    return rv;
}

// Formats a label from the certificate by the FriendlyName setting and appends the token name.
// False means that there is no label, which AddCertificateObject tolerates but which makes
// PublishCertificate do nothing.
bool CTokenCSP::GetCertificateLabel(const uint8_t* certificate, size_t length, std::string& label)
{
    label.clear();
    char format[kLabelSize] = "";
    {
        // The inner scope ends the configuration's lifetime before the certificate is decoded.
        CConfig global;
        if (global.OpenGlobal(0) != CKR_OK ||
            global.GetString("Pkcs11", "FriendlyName", format, sizeof format, false) != CKR_OK)
            format[0] = 0;
    }
    if (!format[0])
        return false;
    CDerCert decoded;
    char text[kLabelSize] = "";
    if (decoded.Decode(certificate, length) != 0 || !decoded.FormatText(format, text, sizeof text) ||
        !text[0])
        return false;
    label = text;
    // The 3 stands for " - ", and the strict comparison leaves room for a terminator within 256. A
    // 250-character label with a 4-character token name would reach 257, so the suffix is left out
    // whole rather than cut.
    if (!m_tokenName.empty() && label.size() + m_tokenName.size() + 3 < kLabelSize)
        label += " - " + m_tokenName;
    return true;
}

bool CTokenCSP::SaveStoredCertificate(const char* name, const uint8_t* certificate, size_t length)
{
    CConfig local;
    const std::string key = MakeStoreKey(name, m_keySpec);
    if (key.empty() || local.OpenLocal(1, false) != CKR_OK)
        return false;
    const bool saved = local.SetData(key.c_str(), certificate, length) == CKR_OK;
    // Close comes first in the expression, so it runs whether or not SetData succeeded, and both
    // must succeed for the certificate to count as saved.
    return local.Close(true) == CKR_OK && saved;
}

// Looks up the entry in the local and global configuration. If it is not there and the process
// runs as the system user, the configuration files in the enumerated folders are searched as well.
bool CTokenCSP::LoadStoredCertificate(const char* name, std::vector<uint8_t>& certificate)
{
    certificate.clear();
    const std::string key = MakeStoreKey(name, m_keySpec);
    if (key.empty())
        return false;
    {
        CConfig config;
        config.OpenLocalGlobal(0);
        uint8_t* bytes = nullptr;
        size_t count = 0;
        if (config.GetData(key.c_str(), &bytes, &count) == CKR_OK && count)
        {
            certificate.assign(bytes, bytes + count);
            std::free(bytes);
            return true;
        }
        std::free(bytes);
    }
    return HelperIsSystemUser(nullptr, 0) && FindStoredCertificateInProfiles(key, certificate);
}

bool CTokenCSP::FindStoredCertificateInProfiles(const std::string& entry, std::vector<uint8_t>& certificate)
{
    char** folders = nullptr;
    EnumerateSystemTokenFiles(&folders);
    bool found = false;
    const std::string fileName = HelperConfigFileName();
    // The list ends with a null pointer and may itself be null. The search stops at the first
    // folder whose file has a non-empty entry.
    for (char** folder = folders; !found && folder && *folder; ++folder)
    {
        // Nothing is inserted between folder and file name, so the separator has to come with one
        // of the two.
        const std::string path = std::string(*folder) + fileName;
        CConfig config;
        if (!HelperFileExists(path.c_str()) || config.Open(0, path.c_str()) != CKR_OK)
            continue;
        uint8_t* bytes = nullptr;
        size_t count = 0;
        if (config.GetDataFrom(true, entry.c_str(), &bytes, &count) == CKR_OK && count)
        {
            certificate.assign(bytes, bytes + count);
            found = true;
        }
        std::free(bytes);
    }
    StrListFree(&folders);
    return found;
}

// Deletes the configuration entry and then the copy in the certificate store. The second step does
// not depend on the first, so a local configuration that fails to open still lets the certificate
// be unpublished.
void CTokenCSP::RemoveStoredCertificate(const std::string& name, const uint8_t* certificate, size_t length)
{
    const std::string key = MakeStoreKey(name.c_str(), m_keySpec);
    CConfig local;
    if (!key.empty() && local.OpenLocal(1, false) == CKR_OK)
    {
        local.DeleteData(key.c_str());
        local.Close(true);
    }
    UnpublishCertificate(certificate, length);
}

HCERTSTORE CTokenCSP::OpenCertificateStore()
{
    // With a machine key set the certificate belongs in the machine's "MY" store, otherwise in the
    // current user's. The machine store is opened only if it exists already.
    if (m_flags & kFlagMachineKeySet)
        return CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                             CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG, "MY");
    return CertOpenSystemStoreA(0, "MY");
}

void CTokenCSP::CloseCertificateStore(HCERTSTORE store)
{
    if (store)
        CertCloseStore(store, 0);
}

void CTokenCSP::PublishCertificate(const char* name, const uint8_t* certificate, size_t length)
{
    std::string label;
    // A label is required here, so without a FriendlyName setting nothing is published.
    if (!GetCertificateLabel(certificate, length, label))
        return;
    HCERTSTORE store = OpenCertificateStore();
    if (!store)
        return;
    PCCERT_CONTEXT context = nullptr;
    // Replacing an existing copy keeps repeated loads from piling up entries. It drops the old
    // copy's properties as well, so they are set again on the returned context, which has to be
    // freed.
    if (CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, certificate,
                                         static_cast<DWORD>(length), CERT_STORE_ADD_REPLACE_EXISTING,
                                         &context))
    {
        SetCertificateProperties(context, name, label);
        CertFreeCertificateContext(context);
    }
    CloseCertificateStore(store);
}

// Links the certificate to its private key by container, provider and key spec, so that Windows
// programs can find the key, and then sets the display texts.
bool CTokenCSP::SetCertificateProperties(PCCERT_CONTEXT context, const char* name,
                                         const std::string& friendly)
{
    // CRYPT_KEY_PROV_INFO holds bare pointers, so these strings must live until the property has
    // been set.
    std::u16string container = Wide(name);
    std::u16string provider = Wide(m_providerName);
    CRYPT_KEY_PROV_INFO info{container.data(), provider.data(), PROV_RSA_FULL, 0, 0, nullptr, m_keySpec};
    if (!CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
        return false;
    if (friendly.empty())
        return true;
    std::u16string wide = Wide(friendly.c_str());
    // The blob's size is in bytes, hence the factor of the character size; the extra character is
    // the terminator that the string keeps behind its data.
    CRYPT_DATA_BLOB blob{static_cast<DWORD>((wide.size() + 1) * sizeof(char16_t)),
                         reinterpret_cast<BYTE*>(wide.data())};
    return CertSetCertificateContextProperty(context, CERT_DESCRIPTION_PROP_ID, 0, &blob) &&
           CertSetCertificateContextProperty(context, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob);
}

void CTokenCSP::UnpublishCertificate(const uint8_t* certificate, size_t length)
{
    if (!certificate || !length)
        return;
    HCERTSTORE store = OpenCertificateStore();
    if (!store)
        return;
    // Each call frees the context passed to it, so the loop needs no freeing of its own while it
    // runs to the end.
    for (PCCERT_CONTEXT context = CertEnumCertificatesInStore(store, nullptr); context;
         context = CertEnumCertificatesInStore(store, context))
        if (context->cbCertEncoded == length && std::memcmp(context->pbCertEncoded, certificate, length) == 0)
        {
            // Deleting also frees the context, even on failure. The break is therefore essential:
            // the loop step would pass the freed context on to the enumeration.
            CertDeleteCertificateFromStore(context);
            break;
        }
    CloseCertificateStore(store);
}

// Removes the store copies of all certificates the token holds as objects. The objects themselves
// stay in m_objects.
void CTokenCSP::UnpublishAllCertificates()
{
    CAttributes pattern;
    pattern.Reset(16);
    if (!SetUlong(pattern, CKA_CLASS, CKO_CERTIFICATE))
        return;
    CK_OBJECT_HANDLE handles[CTokenVSC::kMaxObjects];
    // In and out: the room in handles on entry, the number of matches on return.
    CK_ULONG count = CTokenVSC::kMaxObjects;
    m_objects.Find(pattern, handles, &count, 0, true);
    // A handle that no longer resolves is skipped. The value belongs to the object, so the object
    // is released after the store has been searched.
    for (CK_ULONG i = 0; i < count; ++i)
        if (MyObject* object = m_objects.Get(handles[i]))
        {
            UnpublishCertificate(static_cast<const uint8_t*>(object->GetValue(CKA_VALUE)),
                                 object->GetLength(CKA_VALUE));
            m_objects.Release(handles[i]);
        }
}
