#include "platform/CertStore.h"

#include "platform/CryptoApiOpenSsl.h"
#include "platform/LastError.h"
#include "platform/OwnerFiles.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace
{

constexpr uint32_t kCertStoreTag = 0x53544F31; // "STO1"
constexpr uint32_t kCertTag = 0x43455231;      // "CER1"
constexpr char kCertificateSuffix[] = ".cer";
constexpr char kPropertySuffix[] = ".prop";

struct CertStoreObject
{
    uint32_t tag;
    std::string folder;
};

// The public record comes first, so that the handle is its address.
struct CertContextObject
{
    CERT_CONTEXT context;
    uint32_t tag;
    CertStoreObject* store;
    std::vector<uint8_t> encoded;
    std::string hash; // upper-case hex, the file name without suffix
};
static_assert(offsetof(CertContextObject, context) == 0, "the context is the object's address");

BOOL StoreFail(uint32_t error)
{
    SetLastError(error);
    return false;
}

CertStoreObject* StoreOf(HCERTSTORE store)
{
    auto* object = static_cast<CertStoreObject*>(store);
    return object && object->tag == kCertStoreTag ? object : nullptr;
}

CertContextObject* CertOf(PCCERT_CONTEXT context)
{
    auto* object = reinterpret_cast<CertContextObject*>(const_cast<CERT_CONTEXT*>(context));
    return object && object->tag == kCertTag ? object : nullptr;
}

std::string StoreHexOf(const uint8_t* bytes, size_t length)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < length; ++i)
    {
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 15];
    }
    return text;
}

// A DER SEQUENCE whose head gives exactly the length.
bool IsWholeSequence(const uint8_t* data, size_t length)
{
    if (length < 2 || data[0] != 0x30)
        return false;
    size_t header = 2, content = data[1];
    if (data[1] & 0x80)
    {
        const size_t count = data[1] & 0x7F;
        if (count == 0 || count > 3 || length < 2 + count)
            return false;
        content = 0;
        for (size_t i = 0; i < count; ++i)
            content = content << 8 | data[2 + i];
        header += count;
    }
    return header + content == length;
}

CertContextObject* NewCertContext(CertStoreObject* store, std::vector<uint8_t> encoded,
                                  const std::string& hash)
{
    auto* object = new (std::nothrow) CertContextObject{{}, kCertTag, store, std::move(encoded), hash};
    if (!object)
        return nullptr;
    object->context.dwCertEncodingType = X509_ASN_ENCODING;
    object->context.pbCertEncoded = object->encoded.data();
    object->context.cbCertEncoded = static_cast<DWORD>(object->encoded.size());
    object->context.hCertStore = store;
    return object;
}

void ReleaseCert(CertContextObject* object)
{
    if (object)
    {
        object->tag = 0;
        delete object;
    }
}

// ---- Property files ------------------------------------------------------------

using CertProperties = std::vector<std::pair<uint32_t, std::vector<uint8_t>>>;

uint32_t ReadPropNumber(const uint8_t* at)
{
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

void AppendPropNumber(std::vector<uint8_t>& out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

bool ReadProperties(const CertContextObject& object, CertProperties& properties)
{
    properties.clear();
    std::vector<uint8_t> bytes;
    const int error = OwnerFileRead(object.store->folder + "/" + object.hash + kPropertySuffix, bytes);
    if (error != 0)
        return error == ENOENT;
    for (size_t at = 0; at < bytes.size();)
    {
        if (bytes.size() - at < 8)
            return false;
        const uint32_t id = ReadPropNumber(&bytes[at]);
        const uint32_t length = ReadPropNumber(&bytes[at + 4]);
        at += 8;
        if (length > bytes.size() - at)
            return false;
        properties.emplace_back(id, std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + length));
        at += length;
    }
    return true;
}

uint32_t WriteProperties(const CertContextObject& object, const CertProperties& properties)
{
    const std::string name = object.hash + kPropertySuffix;
    if (properties.empty())
    {
        unlink((object.store->folder + "/" + name).c_str());
        return 0;
    }
    std::vector<uint8_t> bytes;
    for (const auto& property : properties)
    {
        AppendPropNumber(bytes, property.first);
        AppendPropNumber(bytes, static_cast<uint32_t>(property.second.size()));
        bytes.insert(bytes.end(), property.second.begin(), property.second.end());
    }
    return OwnerFileWrite(object.store->folder, name, bytes.data(), bytes.size(), false) == 0
               ? 0
               : ERROR_ACCESS_DENIED;
}

size_t WideTextLength(const WCHAR* text)
{
    size_t length = 0;
    while (text && text[length])
        ++length;
    return length;
}

void AppendWideText(std::vector<uint8_t>& out, const WCHAR* text, size_t length)
{
    for (size_t i = 0; i < length; ++i)
    {
        out.push_back(static_cast<uint8_t>(text[i]));
        out.push_back(static_cast<uint8_t>(text[i] >> 8));
    }
}

// The stored form of a key-provider record: type, flags, key spec, the two
// text lengths, then the texts as UTF-16LE without terminators.
std::vector<uint8_t> EncodeKeyProvInfo(const CRYPT_KEY_PROV_INFO& info)
{
    const size_t container = WideTextLength(info.pwszContainerName);
    const size_t provider = WideTextLength(info.pwszProvName);
    std::vector<uint8_t> out;
    for (uint32_t value :
         {info.dwProvType, info.dwFlags, info.dwKeySpec, uint32_t(container), uint32_t(provider)})
        AppendPropNumber(out, value);
    AppendWideText(out, info.pwszContainerName, container);
    AppendWideText(out, info.pwszProvName, provider);
    return out;
}

// The record with its texts behind it in the caller's buffer.
BOOL GiveKeyProvInfo(const std::vector<uint8_t>& stored, void* data, DWORD* length)
{
    if (stored.size() < 20)
        return StoreFail(CRYPT_E_NOT_FOUND);
    const uint32_t container = ReadPropNumber(&stored[12]);
    const uint32_t provider = ReadPropNumber(&stored[16]);
    if (uint64_t(container) + provider > (stored.size() - 20) / 2)
        return StoreFail(CRYPT_E_NOT_FOUND);
    const size_t needed = sizeof(CRYPT_KEY_PROV_INFO) + (size_t(container) + provider + 2) * sizeof(WCHAR);
    const DWORD room = *length;
    *length = static_cast<DWORD>(needed);
    if (!data)
        return true;
    if (room < needed)
        return StoreFail(ERROR_MORE_DATA);
    auto* info = static_cast<CRYPT_KEY_PROV_INFO*>(data);
    WCHAR* texts = reinterpret_cast<WCHAR*>(info + 1);
    const uint8_t* source = &stored[20];
    for (size_t i = 0; i < size_t(container) + provider; ++i)
        texts[i + (i >= container ? 1 : 0)] = WCHAR(source[2 * i] | source[2 * i + 1] << 8);
    texts[container] = 0;
    texts[container + 1 + provider] = 0;
    *info = CRYPT_KEY_PROV_INFO{
        texts,   texts + container + 1,     ReadPropNumber(&stored[0]), ReadPropNumber(&stored[4]), 0,
        nullptr, ReadPropNumber(&stored[8])};
    return true;
}

// ---- Enumeration ---------------------------------------------------------------

// The certificate of the store after the one named (empty: the first) that
// the filter takes; null at the end.
CertContextObject* NextCertificate(CertStoreObject* store, const std::string& after,
                                   const std::string& wanted)
{
    for (const std::string& file : OwnerFolderList(store->folder, kCertificateSuffix))
    {
        const std::string hash = file.substr(0, file.size() - (sizeof kCertificateSuffix - 1));
        if ((!after.empty() && hash <= after) || (!wanted.empty() && hash != wanted))
            continue;
        std::vector<uint8_t> bytes;
        if (OwnerFileRead(store->folder + "/" + file, bytes) != 0 ||
            !IsWholeSequence(bytes.data(), bytes.size()))
            continue;
        return NewCertContext(store, std::move(bytes), hash);
    }
    return nullptr;
}

HCERTSTORE OpenUserStore(const char* name)
{
    if (!name || strcasecmp(name, "MY") != 0)
    {
        StoreFail(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    try
    {
        std::string folder;
        if (!OwnerFolderBesideHive(false, "SystemCertificates/CurrentUser/MY", folder) ||
            !OwnerFolderMake(folder))
        {
            StoreFail(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        auto* store = new (std::nothrow) CertStoreObject{kCertStoreTag, folder};
        if (!store)
            StoreFail(ERROR_NOT_ENOUGH_MEMORY);
        return store;
    }
    catch (...)
    {
        StoreFail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

} // namespace

HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV_LEGACY, const char* name)
{
    return OpenUserStore(name);
}

HCERTSTORE CertOpenStore(const char* storeProvider, DWORD, HCRYPTPROV_LEGACY, DWORD flags,
                         const void* parameter)
{
    if (storeProvider != CERT_STORE_PROV_SYSTEM_A)
    {
        StoreFail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if ((flags & 0xFFFF0000u) != CERT_SYSTEM_STORE_CURRENT_USER)
    {
        StoreFail(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    return OpenUserStore(static_cast<const char*>(parameter));
}

BOOL CertCloseStore(HCERTSTORE store, DWORD)
{
    CertStoreObject* object = StoreOf(store);
    if (!object)
        return StoreFail(ERROR_INVALID_PARAMETER);
    object->tag = 0;
    delete object;
    return true;
}

BOOL CertAddEncodedCertificateToStore(HCERTSTORE store, DWORD, const BYTE* encoded, DWORD length,
                                      DWORD disposition, PCCERT_CONTEXT* context)
{
    if (context)
        *context = nullptr;
    CertStoreObject* object = StoreOf(store);
    if (!object || !encoded || disposition < CERT_STORE_ADD_NEW || disposition > CERT_STORE_ADD_ALWAYS)
        return StoreFail(ERROR_INVALID_PARAMETER);
    if (!IsWholeSequence(encoded, length))
        return StoreFail(CRYPT_E_ASN1_BADTAG);
    try
    {
        uint8_t digest[20];
        if (!OsslSha1(encoded, length, digest))
            return StoreFail(NTE_FAIL);
        const std::string hash = StoreHexOf(digest, sizeof digest);
        std::vector<uint8_t> bytes(encoded, encoded + length);
        {
            OwnerFolderLock lock(object->folder);
            if (!lock.Held())
                return StoreFail(ERROR_ACCESS_DENIED);
            const std::string path = object->folder + "/" + hash + kCertificateSuffix;
            const bool exists = access(path.c_str(), F_OK) == 0;
            if (exists && disposition == CERT_STORE_ADD_NEW)
                return StoreFail(CRYPT_E_EXISTS);
            if (!exists || disposition != CERT_STORE_ADD_USE_EXISTING)
            {
                if (OwnerFileWrite(object->folder, hash + kCertificateSuffix, bytes.data(), bytes.size(),
                                   false) != 0)
                    return StoreFail(ERROR_ACCESS_DENIED);
                unlink((object->folder + "/" + hash + kPropertySuffix).c_str());
            }
        }
        if (context)
        {
            CertContextObject* added = NewCertContext(object, std::move(bytes), hash);
            if (!added)
                return StoreFail(ERROR_NOT_ENOUGH_MEMORY);
            *context = &added->context;
        }
        return true;
    }
    catch (...)
    {
        return StoreFail(ERROR_NOT_ENOUGH_MEMORY);
    }
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, DWORD, DWORD, DWORD findType,
                                          const void* findParameter, PCCERT_CONTEXT previous)
{
    CertStoreObject* object = StoreOf(store);
    CertContextObject* before = previous ? CertOf(previous) : nullptr;
    std::string wanted;
    if (object && findType == CERT_FIND_SHA1_HASH)
    {
        const auto* blob = static_cast<const CRYPT_HASH_BLOB*>(findParameter);
        if (!blob || blob->cbData != 20 || !blob->pbData)
            object = nullptr;
        else
            wanted = StoreHexOf(blob->pbData, blob->cbData);
    }
    else if (findType != CERT_FIND_ANY)
        object = nullptr;
    if (!object || (previous && !before))
    {
        ReleaseCert(before);
        StoreFail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    CertContextObject* next = nullptr;
    try
    {
        next = NextCertificate(object, before ? before->hash : std::string(), wanted);
    }
    catch (...)
    {
    }
    ReleaseCert(before);
    if (!next)
    {
        StoreFail(CRYPT_E_NOT_FOUND);
        return nullptr;
    }
    return &next->context;
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous)
{
    return CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr, previous);
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT context)
{
    if (!context)
        return true;
    CertContextObject* object = CertOf(context);
    if (!object)
        return StoreFail(ERROR_INVALID_PARAMETER);
    ReleaseCert(object);
    return true;
}

BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT context)
{
    CertContextObject* object = CertOf(context);
    if (!object || !StoreOf(object->store))
        return StoreFail(ERROR_INVALID_PARAMETER);
    bool removed;
    {
        OwnerFolderLock lock(object->store->folder);
        removed = lock.Held() &&
                  unlink((object->store->folder + "/" + object->hash + kCertificateSuffix).c_str()) == 0;
        unlink((object->store->folder + "/" + object->hash + kPropertySuffix).c_str());
    }
    ReleaseCert(object);
    return removed || StoreFail(CRYPT_E_NOT_FOUND);
}

BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propertyId, DWORD, const void* data)
{
    CertContextObject* object = CertOf(context);
    if (!object || !StoreOf(object->store) ||
        (propertyId != CERT_KEY_PROV_INFO_PROP_ID && propertyId != CERT_FRIENDLY_NAME_PROP_ID &&
         propertyId != CERT_DESCRIPTION_PROP_ID))
        return StoreFail(ERROR_INVALID_PARAMETER);
    try
    {
        std::vector<uint8_t> value;
        if (data && propertyId == CERT_KEY_PROV_INFO_PROP_ID)
            value = EncodeKeyProvInfo(*static_cast<const CRYPT_KEY_PROV_INFO*>(data));
        else if (data)
        {
            const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(data);
            if (blob->cbData && !blob->pbData)
                return StoreFail(ERROR_INVALID_PARAMETER);
            value.assign(blob->pbData, blob->pbData + blob->cbData);
        }
        OwnerFolderLock lock(object->store->folder);
        CertProperties properties;
        if (!lock.Held() || !ReadProperties(*object, properties))
            return StoreFail(ERROR_ACCESS_DENIED);
        properties.erase(std::remove_if(properties.begin(), properties.end(),
                                        [&](const auto& property) { return property.first == propertyId; }),
                         properties.end());
        if (data)
            properties.emplace_back(propertyId, std::move(value));
        const uint32_t error = WriteProperties(*object, properties);
        return error == 0 || StoreFail(error);
    }
    catch (...)
    {
        return StoreFail(ERROR_NOT_ENOUGH_MEMORY);
    }
}

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propertyId, void* data, DWORD* length)
{
    CertContextObject* object = CertOf(context);
    if (!object || !length || !StoreOf(object->store))
        return StoreFail(ERROR_INVALID_PARAMETER);
    try
    {
        CertProperties properties;
        if (!ReadProperties(*object, properties))
            return StoreFail(ERROR_ACCESS_DENIED);
        const auto found = std::find_if(properties.begin(), properties.end(),
                                        [&](const auto& property) { return property.first == propertyId; });
        if (found == properties.end())
            return StoreFail(CRYPT_E_NOT_FOUND);
        if (propertyId == CERT_KEY_PROV_INFO_PROP_ID)
            return GiveKeyProvInfo(found->second, data, length);
        const std::vector<uint8_t>& value = found->second;
        const DWORD room = *length;
        *length = static_cast<DWORD>(value.size());
        if (!data)
            return true;
        if (room < value.size())
            return StoreFail(ERROR_MORE_DATA);
        std::memcpy(data, value.data(), value.size());
        return true;
    }
    catch (...)
    {
        return StoreFail(ERROR_NOT_ENOUGH_MEMORY);
    }
}
