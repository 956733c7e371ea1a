/*
 * Keeps certificates in stores and hands them out as counted contexts. A store is either in memory
 * or a folder with one .cer file per certificate, named by its SHA-1 hash, and an optional .prop
 * file of properties beside it. The store and context calls run under one process-wide lock and
 * check handles against the sets of live stores and contexts before using them. A context has its
 * own copy of the encoding and keeps its store alive, so a closed store goes away with its last
 * context. Changes to a folder are also made under a folder lock.
 */
#include "platform/CertStore.h"

#include "platform/CryptoApiOpenSsl.h"
#include "platform/LastError.h"
#include "platform/OwnerFiles.h"
#include "platform/Security.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace
{

constexpr char kCertificateSuffix[] = ".cer";
constexpr char kPropertySuffix[] = ".prop";
constexpr size_t kMaxStoreName = 64;

using Bytes = std::vector<uint8_t>;
using CertProperties = std::vector<std::pair<uint32_t, Bytes>>;

struct HeldCertificate
{
    Bytes encoded;
    CertProperties properties;
};

// Deleted once it is both closed and without contexts; until then a context may still read and
// change the store's certificates through its store pointer, even after the store's handle has
// stopped being valid.
struct CertStoreObject
{
    std::string folder; // empty: a memory store
    bool readOnly = false;
    uid_t owner = 0;                             // owner of the folder's files
    std::map<std::string, HeldCertificate> held; // a memory store's certificates
    size_t contexts = 0;                         // live contexts of the store
    bool closed = false;
};

// The public record comes first, so that the handle is its address.
struct CertContextObject
{
    CERT_CONTEXT context;
    CertStoreObject* store;
    Bytes encoded;
    std::string hash; // upper-case hex, the file name without suffix
    size_t references;
};
static_assert(offsetof(CertContextObject, context) == 0, "the context is the object's address");

// Every call holds this lock: the live sets and the stores' counts and
// memory certificates change under it.
std::recursive_mutex g_lock;
// A handle counts as valid while its address is in the set, so an unknown or closed one is refused
// without being read.
std::set<const void*> g_stores;
std::set<const void*> g_contexts;

BOOL StoreFail(uint32_t error)
{
    SetLastError(error);
    return false;
}

CertStoreObject* StoreOf(HCERTSTORE store)
{
    return g_stores.count(store) ? static_cast<CertStoreObject*>(store) : nullptr;
}

// The cast back is valid because context is the first member; the look-up comes first, so that a
// stale pointer is not followed.
CertContextObject* CertOf(PCCERT_CONTEXT context)
{
    return context && g_contexts.count(context)
               ? reinterpret_cast<CertContextObject*>(const_cast<CERT_CONTEXT*>(context))
               : nullptr;
}

// Called wherever one of the two conditions may have just become true. The store may be gone
// afterwards, so callers must not touch it again.
void DropStoreIfDone(CertStoreObject* store)
{
    if (store->closed && store->contexts == 0)
        delete store;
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

bool HexToBytes(const std::string& text, uint8_t* out, size_t length)
{
    if (text.size() != 2 * length)
        return false;
    for (size_t i = 0; i < length; ++i)
        out[i] = static_cast<uint8_t>(std::strtoul(text.substr(2 * i, 2).c_str(), nullptr, 16));
    return true;
}

// One DER element at data (of length bytes): its tag, the content's offset
// and length; false when the head or the content runs past the end.
bool ReadElement(const uint8_t* data, size_t length, uint8_t& tag, size_t& header, size_t& content)
{
    if (length < 2)
        return false;
    tag = data[0];
    header = 2;
    content = data[1];
    if (data[1] & 0x80)
    {
        // Long form: the low seven bits give the number of length bytes. 30 82 01 0A has count 2,
        // so header becomes 4 and content 0x010A, or 266. A count of 0, the indefinite form that
        // DER forbids, is refused, and so is one above 3, which keeps the content under 16 MiB.
        const size_t count = data[1] & 0x7F;
        if (count == 0 || count > 3 || length < 2 + count)
            return false;
        content = 0;
        for (size_t i = 0; i < count; ++i)
            content = content << 8 | data[2 + i];
        header += count;
    }
    return content <= length - header;
}

// A DER SEQUENCE whose head gives exactly the length.
bool IsWholeSequence(const uint8_t* data, size_t length)
{
    uint8_t tag;
    size_t header, content;
    return ReadElement(data, length, tag, header, content) && tag == 0x30 && header + content == length;
}

// The new context starts with one reference, owned by the caller. The store's count goes up last,
// so the failure returns leave it unchanged.
CertContextObject* NewCertContext(CertStoreObject* store, Bytes encoded, const std::string& hash)
{
    auto* object = new (std::nothrow) CertContextObject{{}, store, std::move(encoded), hash, 1};
    if (!object)
        return nullptr;
    try
    {
        g_contexts.insert(object);
    }
    catch (...)
    {
        delete object;
        return nullptr;
    }
    object->context.dwCertEncodingType = X509_ASN_ENCODING;
    // Taken from the object's own vector, after the move, so the pointer stays good until the
    // context is released.
    object->context.pbCertEncoded = object->encoded.data();
    object->context.cbCertEncoded = static_cast<DWORD>(object->encoded.size());
    object->context.hCertStore = store;
    ++store->contexts;
    return object;
}

// With all set the object goes whatever its count, for a forced close. Null is accepted, which
// lets the find call release a missing previous context without a test.
void ReleaseCert(CertContextObject* object, bool all = false)
{
    if (!object || (--object->references > 0 && !all))
        return;
    g_contexts.erase(object);
    // The store pointer is read before the delete, and the store's count drops after it, since the
    // last release of a closed store deletes the store as well.
    CertStoreObject* store = object->store;
    delete object;
    --store->contexts;
    DropStoreIfDone(store);
}

// ---- Property records ------------------------------------------------------------

uint32_t ReadPropNumber(const uint8_t* at)
{
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

// Least significant byte first, whatever the machine: 0x0102 becomes 02 01 00 00.
void AppendPropNumber(Bytes& out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

// A missing .prop file, or a certificate that has left its memory store, means no properties and
// is not a failure; false is for the other read errors of the file.
bool ReadProperties(const CertContextObject& object, CertProperties& properties)
{
    properties.clear();
    CertStoreObject& store = *object.store;
    if (store.folder.empty())
    {
        const auto found = store.held.find(object.hash);
        if (found != store.held.end())
            properties = found->second.properties;
        return true;
    }
    Bytes bytes;
    const int error = OwnerFileRead(store.folder + "/" + object.hash + kPropertySuffix, bytes, store.owner);
    if (error != 0)
        return error == ENOENT;
    properties = CertParsePropertyFile(bytes.data(), bytes.size());
    return true;
}

// Replaces the whole record list and returns 0 or an error code. In a memory store the certificate
// must still be there, as its properties live in its entry; in a folder an empty list removes the
// file.
uint32_t WriteProperties(const CertContextObject& object, const CertProperties& properties)
{
    CertStoreObject& store = *object.store;
    if (store.folder.empty())
    {
        const auto found = store.held.find(object.hash);
        if (found == store.held.end())
            return CRYPT_E_NOT_FOUND;
        found->second.properties = properties;
        return 0;
    }
    const std::string name = object.hash + kPropertySuffix;
    if (properties.empty())
    {
        unlink((store.folder + "/" + name).c_str());
        return 0;
    }
    Bytes bytes;
    for (const auto& property : properties)
    {
        AppendPropNumber(bytes, property.first);
        AppendPropNumber(bytes, static_cast<uint32_t>(property.second.size()));
        bytes.insert(bytes.end(), property.second.begin(), property.second.end());
    }
    return OwnerFileWrite(store.folder, name, bytes.data(), bytes.size(), false) == 0 ? 0
                                                                                      : ERROR_ACCESS_DENIED;
}

// A null text counts as empty, so a record without a container or provider name is stored with
// length 0.
size_t WideTextLength(const WCHAR* text)
{
    size_t length = 0;
    while (text && text[length])
        ++length;
    return length;
}

void AppendWideText(Bytes& out, const WCHAR* text, size_t length)
{
    for (size_t i = 0; i < length; ++i)
    {
        out.push_back(static_cast<uint8_t>(text[i]));
        out.push_back(static_cast<uint8_t>(text[i] >> 8));
    }
}

// The stored form of a key-provider record: type, flags, key spec, the two
// text lengths, then the texts as UTF-16LE without terminators.
Bytes EncodeKeyProvInfo(const CRYPT_KEY_PROV_INFO& info)
{
    const size_t container = WideTextLength(info.pwszContainerName);
    const size_t provider = WideTextLength(info.pwszProvName);
    Bytes out;
    // These five numbers take 20 bytes, which is why GiveKeyProvInfo starts the texts at offset 20
    // and reads their lengths at 12 and 16. The lengths count UTF-16 units, not bytes. Provider
    // parameters are not stored.
    for (uint32_t value :
         {info.dwProvType, info.dwFlags, info.dwKeySpec, uint32_t(container), uint32_t(provider)})
        AppendPropNumber(out, value);
    AppendWideText(out, info.pwszContainerName, container);
    AppendWideText(out, info.pwszProvName, provider);
    return out;
}

// A two-step query: the needed size goes to *length in each case, null data asks for the size
// alone, and a buffer that is too small gets ERROR_MORE_DATA and no bytes. The room must be read
// before *length is overwritten.
BOOL GiveBytes(const uint8_t* value, size_t size, void* data, DWORD* length)
{
    const DWORD room = *length;
    *length = static_cast<DWORD>(size);
    if (!data)
        return true;
    if (room < size)
        return StoreFail(ERROR_MORE_DATA);
    if (size)
        std::memcpy(data, value, size);
    return true;
}

// The record with its texts behind it in the caller's buffer.
BOOL GiveKeyProvInfo(const Bytes& stored, void* data, DWORD* length)
{
    if (stored.size() < 20)
        return StoreFail(CRYPT_E_NOT_FOUND);
    const uint32_t container = ReadPropNumber(&stored[12]);
    const uint32_t provider = ReadPropNumber(&stored[16]);
    // The sum is taken in 64 bits, so two large lengths cannot wrap to a small one and pass. With
    // 26 stored bytes there is room for 3 units in both texts together.
    if (uint64_t(container) + provider > (stored.size() - 20) / 2)
        return StoreFail(CRYPT_E_NOT_FOUND);
    const size_t needed = sizeof(CRYPT_KEY_PROV_INFO) + (size_t(container) + provider + 2) * sizeof(WCHAR);
    const DWORD room = *length;
    *length = static_cast<DWORD>(needed);
    if (!data)
        return true;
    if (room < needed)
        return StoreFail(ERROR_MORE_DATA);
    // The caller's buffer must be aligned for the structure. Its two text pointers point into that
    // same buffer, so a byte copy elsewhere would still refer to the original.
    auto* info = static_cast<CRYPT_KEY_PROV_INFO*>(data);
    WCHAR* texts = reinterpret_cast<WCHAR*>(info + 1);
    const uint8_t* source = &stored[20];
    // The provider text moves one place on to leave room for the container's terminator. With
    // container AB and provider C, the units go to places 0, 1 and 3, and the zeros to 2 and 4.
    for (size_t i = 0; i < size_t(container) + provider; ++i)
        texts[i + (i >= container ? 1 : 0)] = WCHAR(source[2 * i] | source[2 * i + 1] << 8);
    texts[container] = 0;
    texts[container + 1 + provider] = 0;
    *info = CRYPT_KEY_PROV_INFO{
        texts,   texts + container + 1,     ReadPropNumber(&stored[0]), ReadPropNumber(&stored[4]), 0,
        nullptr, ReadPropNumber(&stored[8])};
    return true;
}

// The DER SEQUENCE OF the dotted OIDs; false for a malformed text.
bool EncodeOidList(const CERT_ENHKEY_USAGE& usage, Bytes& out)
{
    Bytes content;
    for (DWORD i = 0; i < usage.cUsageIdentifier; ++i)
    {
        const char* text = usage.rgpszUsageIdentifier ? usage.rgpszUsageIdentifier[i] : nullptr;
        if (!text)
            return false;
        std::vector<uint64_t> arcs;
        for (const char* at = text;;)
        {
            char* end = nullptr;
            // strtoull would take leading spaces and signs, so an arc must begin with a digit;
            // this also refuses an empty arc, as in 1..2 or after a trailing dot.
            if (*at < '0' || *at > '9')
                return false;
            arcs.push_back(std::strtoull(at, &end, 10));
            if (*end == 0)
                break;
            if (*end != '.' || arcs.back() > (1ull << 56))
                return false;
            at = end + 1;
        }
        // The first two arcs share one number, 40 times the first plus the second, which is
        // unambiguous only when the second is below 40 under a first arc of 0 or 1. 1.3 becomes
        // 43, or 0x2B.
        if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39))
            return false;
        Bytes oid;
        for (size_t a = 1; a < arcs.size(); ++a)
        {
            uint64_t value = a == 1 ? arcs[0] * 40 + arcs[1] : arcs[a];
            // Base 128, with the lowest group found first and written last; the groups before the
            // final one carry the high bit. 311 is 2 * 128 + 55, so it is written as 82 37. Ten
            // groups of 7 bits are enough for a 64-bit value.
            uint8_t groups[10];
            int count = 0;
            do
            {
                groups[count++] = value & 0x7F;
                value >>= 7;
            } while (value);
            while (count--)
                oid.push_back(static_cast<uint8_t>(groups[count] | (count ? 0x80 : 0)));
        }
        if (oid.size() > 127)
            return false;
        content.push_back(0x06);
        content.push_back(static_cast<uint8_t>(oid.size()));
        content.insert(content.end(), oid.begin(), oid.end());
    }
    out = {0x30};
    if (content.size() < 128)
        out.push_back(static_cast<uint8_t>(content.size()));
    else
    {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(content.size() >> 8));
        out.push_back(static_cast<uint8_t>(content.size()));
    }
    out.insert(out.end(), content.begin(), content.end());
    // Two length bytes hold up to 65535, so longer content is refused, and out must not be used
    // then.
    return content.size() < 0x10000;
}

// ---- Enumeration ---------------------------------------------------------------

// The stored certificates of the store after the one named (empty: the
// first): hash and encoding, in hash order.
bool NextStored(CertStoreObject* store, const std::string after, std::string& hash, Bytes& encoded)
{
    // The mark is taken by value because the find call passes the same string as after and as
    // hash; by reference, the assignment to hash would change the mark being compared with.
    if (store->folder.empty())
    {
        const auto next = after.empty() ? store->held.begin() : store->held.upper_bound(after);
        if (next == store->held.end())
            return false;
        hash = next->first;
        encoded = next->second.encoded;
        return true;
    }
    // The folder is listed afresh on each call and the walk resumes by hash, not by position, so
    // certificates added or removed between steps do not upset it. This needs the list in
    // ascending order. Files that cannot be read or do not hold one whole sequence are passed
    // over.
    for (const std::string& file : OwnerFolderList(store->folder, kCertificateSuffix))
    {
        hash = file.substr(0, file.size() - (sizeof kCertificateSuffix - 1));
        if (!after.empty() && hash <= after)
            continue;
        if (OwnerFileRead(store->folder + "/" + file, encoded, store->owner) == 0 &&
            IsWholeSequence(encoded.data(), encoded.size()))
            return true;
    }
    return false;
}

bool SameBytes(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength)
{
    return a && b && aLength == bLength && std::memcmp(a, b, aLength) == 0;
}

// Whether a stored certificate passes the find filter.
bool Matches(DWORD findType, const void* parameter, const std::string& hash, const Bytes& encoded)
{
    switch (findType)
    {
    case CERT_FIND_ANY:
        return true;
    case CERT_FIND_SHA1_HASH:
    {
        const auto* blob = static_cast<const CRYPT_HASH_BLOB*>(parameter);
        return StoreHexOf(blob->pbData, blob->cbData) == hash;
    }
    case CERT_FIND_EXISTING:
    {
        const auto* other = static_cast<PCCERT_CONTEXT>(parameter);
        return SameBytes(other->pbCertEncoded, other->cbCertEncoded, encoded.data(), encoded.size());
    }
    case CERT_FIND_SUBJECT_NAME:
    case CERT_FIND_ISSUER_NAME:
    {
        const auto* blob = static_cast<const CERT_NAME_BLOB*>(parameter);
        CertNameFields fields;
        if (!CertReadNameFields(encoded.data(), encoded.size(), fields))
            return false;
        return findType == CERT_FIND_SUBJECT_NAME
                   ? SameBytes(fields.subject, fields.subjectLength, blob->pbData, blob->cbData)
                   : SameBytes(fields.issuer, fields.issuerLength, blob->pbData, blob->cbData);
    }
    case CERT_FIND_ISSUER_OF:
    {
        // Finds the issuer by name alone: the candidate's subject must equal the other
        // certificate's issuer byte for byte. No signature is checked, and a self-issued
        // certificate also matches itself when it is in the store.
        const auto* other = static_cast<PCCERT_CONTEXT>(parameter);
        CertNameFields of, candidate;
        return CertReadNameFields(other->pbCertEncoded, other->cbCertEncoded, of) &&
               CertReadNameFields(encoded.data(), encoded.size(), candidate) &&
               SameBytes(candidate.subject, candidate.subjectLength, of.issuer, of.issuerLength);
    }
    default:
        return false;
    }
}

// ---- Opening ------------------------------------------------------------------

// Letters, digits and a few marks: the name becomes one folder name.
bool StoreNameUpper(const std::string& name, std::string& upper)
{
    // Path separators are not among the accepted marks, so with . and .. refused the result stays
    // one level below its parent. Upper case makes My and MY the same store.
    if (name.empty() || name.size() > kMaxStoreName || name == "." || name == "..")
        return false;
    upper.clear();
    for (char c : name)
    {
        const unsigned char u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '_' && c != '-' && c != '.' && c != ' ')
            return false;
        upper += static_cast<char>(std::toupper(u));
    }
    return true;
}

// The folder of the current user's stores of another user (uid 0 only):
// the same folder as the caller's when UVN_REGISTRY keeps every hive in one
// place, else below that user's home as the user's own hive would be.
bool OtherUserFolder(uid_t uid, const std::string& subfolder, std::string& folder)
{
    if (std::getenv("UVN_REGISTRY"))
        return OwnerFolderBesideHive(false, subfolder.c_str(), folder);
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || !found || !found->pw_dir)
        return false;
    folder = std::string(found->pw_dir) + "/.config/uvn/registry/" + subfolder;
    return true;
}

HCERTSTORE OpenFailed(uint32_t error)
{
    StoreFail(error);
    return nullptr;
}

HCERTSTORE OpenSystemStore(DWORD location, const std::string& parameter, DWORD flags)
{
    std::string name = parameter;
    bool machine = location == CERT_SYSTEM_STORE_LOCAL_MACHINE;
    uid_t user = geteuid();
    if (location == CERT_SYSTEM_STORE_USERS)
    {
        // The parameter has the form of a SID, a backslash and a store name. The SID must stand
        // for a user, not a group, and a caller other than uid 0 may name only itself.
        const size_t slash = parameter.find('\\');
        bool isGroup = true;
        uint32_t id = 0;
        if (slash == std::string::npos ||
            !SecurityParseSid(parameter.substr(0, slash).c_str(), &isGroup, &id) || isGroup)
            return OpenFailed(ERROR_FILE_NOT_FOUND);
        name = parameter.substr(slash + 1);
        user = static_cast<uid_t>(id);
        if (user != geteuid() && geteuid() != 0)
            return OpenFailed(ERROR_ACCESS_DENIED);
    }
    else if (location != CERT_SYSTEM_STORE_CURRENT_USER && !machine)
        return OpenFailed(ERROR_NOT_SUPPORTED);
    std::string upper;
    if (!StoreNameUpper(name, upper))
        return OpenFailed(ERROR_INVALID_PARAMETER);
    const std::string subfolder =
        std::string("SystemCertificates/") + (machine ? "LocalMachine/" : "CurrentUser/") + upper;
    std::string folder;
    const bool other = user != geteuid();
    if (!(other ? OtherUserFolder(user, subfolder, folder)
                : OwnerFolderBesideHive(machine, subfolder.c_str(), folder)))
        return OpenFailed(ERROR_FILE_NOT_FOUND);
    struct stat info;
    // Looked up before OwnerFolderMake, which creates the folder; after it,
    // CERT_STORE_OPEN_EXISTING_FLAG could no longer tell that the store was missing.
    const bool exists = lstat(folder.c_str(), &info) == 0;
    if (!exists && (flags & CERT_STORE_OPEN_EXISTING_FLAG))
        return OpenFailed(ERROR_FILE_NOT_FOUND);
    if (other)
    {
        // Another user's store is read as that user's files, never changed.
        if (!exists || !S_ISDIR(info.st_mode) || info.st_uid != user)
            return OpenFailed(exists ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
    }
    else if (!OwnerFolderMake(folder))
        return OpenFailed(ERROR_ACCESS_DENIED);
    auto* store = new (std::nothrow) CertStoreObject;
    if (!store)
        return OpenFailed(ERROR_NOT_ENOUGH_MEMORY);
    store->folder = folder;
    store->owner = user;
    store->readOnly = other || (flags & CERT_STORE_READONLY_FLAG);
    return store;
}

// Enters a new store among the live handles and deletes it if that fails. Null passes through, so
// a system store that could not be opened keeps the error set for it.
HCERTSTORE Registered(CertStoreObject* store)
{
    if (!store)
        return nullptr;
    try
    {
        g_stores.insert(store);
    }
    catch (...)
    {
        delete store;
        return OpenFailed(ERROR_NOT_ENOUGH_MEMORY);
    }
    return store;
}

// A unit outside ASCII becomes ?, which StoreNameUpper refuses, so such a store name fails rather
// than opening a store with a similar name.
std::string NarrowOf(const WCHAR* text)
{
    std::string out;
    for (; text && *text; ++text)
        out += *text < 0x80 ? static_cast<char>(*text) : '?';
    return out;
}

} // namespace

CertProperties CertParsePropertyFile(const BYTE* bytes, size_t length)
{
    CertProperties properties;
    // The position never passes length, so the subtractions cannot wrap. A record is id, size and
    // value: a value of 5 bytes moves at on by 13. A record cut short ends the walk, and those
    // before it are kept.
    for (size_t at = 0; bytes && length - at >= 8;)
    {
        const uint32_t id = ReadPropNumber(bytes + at);
        const uint32_t size = ReadPropNumber(bytes + at + 4);
        if (size > length - at - 8)
            break;
        properties.emplace_back(id, Bytes(bytes + at + 8, bytes + at + 8 + size));
        at += 8 + size;
    }
    return properties;
}

bool CertReadNameFields(const BYTE* der, size_t length, CertNameFields& fields)
{
    uint8_t tag;
    size_t header, content;
    if (!der || !ReadElement(der, length, tag, header, content) || tag != 0x30)
        return false;
    const BYTE* at = der + header;
    size_t left = content;
    if (!ReadElement(at, left, tag, header, content) || tag != 0x30)
        return false;
    left = content;
    at += header;
    // The elements of the signed part: [0] version (optional), serial,
    // signature algorithm, issuer, validity, subject.
    const BYTE* element[6] = {};
    size_t elementHeader[6] = {}, elementLength[6] = {};
    for (int i = 0; i < 6; ++i)
    {
        if (!ReadElement(at, left, tag, header, content))
            return false;
        // Without a version the first element is the serial, so its index moves to 1. A first tag
        // of A0 keeps index 0, and the later elements have the same places in both cases.
        if (i == 0 && tag != 0xA0)
            ++i;
        element[i] = at;
        elementHeader[i] = header;
        elementLength[i] = content;
        if ((i == 1 && tag != 0x02) || (i >= 2 && tag != 0x30))
            return false;
        at += header + content;
        left -= header + content;
    }
    // The serial is given as content only, while issuer and subject include their heads, the form
    // the find filter compares with a name blob. The pointers lead into der, so they are valid
    // only as long as it is.
    fields = CertNameFields{
        element[1] + elementHeader[1],       elementLength[1], element[3],
        elementHeader[3] + elementLength[3], element[5],       elementHeader[5] + elementLength[5]};
    return true;
}

HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV_LEGACY, const char* name)
{
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    try
    {
        return name ? Registered(static_cast<CertStoreObject*>(
                          OpenSystemStore(CERT_SYSTEM_STORE_CURRENT_USER, name, 0)))
                    : OpenFailed(ERROR_INVALID_PARAMETER);
    }
    catch (...)
    {
        return OpenFailed(ERROR_NOT_ENOUGH_MEMORY);
    }
}

HCERTSTORE CertOpenStore(const char* storeProvider, DWORD, HCRYPTPROV_LEGACY, DWORD flags,
                         const void* parameter)
{
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    try
    {
        // The provider is compared as a pointer value against the constants, not as text.
        if (storeProvider == CERT_STORE_PROV_MEMORY)
            return Registered(new (std::nothrow) CertStoreObject);
        if ((storeProvider != CERT_STORE_PROV_SYSTEM_A && storeProvider != CERT_STORE_PROV_SYSTEM_W) ||
            !parameter)
            return OpenFailed(ERROR_INVALID_PARAMETER);
        const std::string name = storeProvider == CERT_STORE_PROV_SYSTEM_A
                                     ? std::string(static_cast<const char*>(parameter))
                                     : NarrowOf(static_cast<const WCHAR*>(parameter));
        return Registered(static_cast<CertStoreObject*>(
            OpenSystemStore(flags & CERT_SYSTEM_STORE_LOCATION_MASK, name, flags)));
    }
    catch (...)
    {
        return OpenFailed(ERROR_NOT_ENOUGH_MEMORY);
    }
}

BOOL CertCloseStore(HCERTSTORE store, DWORD flags)
{
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    CertStoreObject* object = StoreOf(store);
    if (!object)
        return StoreFail(ERROR_INVALID_PARAMETER);
    g_stores.erase(object);
    object->closed = true;
    if (flags & CERT_CLOSE_STORE_FORCE_FLAG)
    {
        // Collected first, because ReleaseCert erases from g_contexts and would upset the loop
        // over it.
        std::vector<CertContextObject*> open;
        for (const void* context : g_contexts)
        {
            auto* cert = static_cast<CertContextObject*>(const_cast<void*>(context));
            if (cert->store == object)
                open.push_back(cert);
        }
        // The last release drops the store.
        if (open.empty())
            DropStoreIfDone(object);
        for (CertContextObject* cert : open)
            ReleaseCert(cert, true);
        return true;
    }
    // Read before the drop, which may delete the object. The store is closed even when the check
    // flag makes the call report CRYPT_E_PENDING_CLOSE.
    const bool pending = object->contexts != 0;
    DropStoreIfDone(object);
    return !(pending && (flags & CERT_CLOSE_STORE_CHECK_FLAG)) || StoreFail(CRYPT_E_PENDING_CLOSE);
}

BOOL CertAddEncodedCertificateToStore(HCERTSTORE store, DWORD, const BYTE* encoded, DWORD length,
                                      DWORD disposition, PCCERT_CONTEXT* context)
{
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    if (context)
        *context = nullptr;
    CertStoreObject* object = StoreOf(store);
    if (!object || !encoded || disposition < CERT_STORE_ADD_NEW || disposition > CERT_STORE_ADD_ALWAYS)
        return StoreFail(ERROR_INVALID_PARAMETER);
    if (object->readOnly)
        return StoreFail(ERROR_ACCESS_DENIED);
    if (!IsWholeSequence(encoded, length))
        return StoreFail(CRYPT_E_ASN1_BADTAG);
    try
    {
        uint8_t digest[20];
        if (!OsslSha1(encoded, length, digest))
            return StoreFail(NTE_FAIL);
        const std::string hash = StoreHexOf(digest, sizeof digest);
        Bytes bytes(encoded, encoded + length);
        if (object->folder.empty())
        {
            const bool exists = object->held.count(hash) != 0;
            if (exists && disposition == CERT_STORE_ADD_NEW)
                return StoreFail(CRYPT_E_EXISTS);
            // CERT_STORE_ADD_USE_EXISTING keeps an entry that is there, with its properties; the
            // other dispositions that get this far write it anew and start with none.
            if (!exists || disposition != CERT_STORE_ADD_USE_EXISTING)
                object->held[hash] = HeldCertificate{bytes, {}};
        }
        else
        {
            // Taken before the existence test, so that two processes adding the same certificate
            // cannot both find it missing.
            OwnerFolderLock lock(object->folder);
            if (!lock.Held())
                return StoreFail(ERROR_ACCESS_DENIED);
            const std::string path = object->folder + "/" + hash + kCertificateSuffix;
            struct stat info;
            const bool exists = lstat(path.c_str(), &info) == 0;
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
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    CertStoreObject* object = StoreOf(store);
    CertContextObject* before = previous ? CertOf(previous) : nullptr;
    bool valid = object && (!previous || (before && before->store == object));
    if (findType == CERT_FIND_SHA1_HASH)
    {
        const auto* blob = static_cast<const CRYPT_HASH_BLOB*>(findParameter);
        valid = valid && blob && blob->cbData == 20 && blob->pbData;
    }
    else if (findType == CERT_FIND_SUBJECT_NAME || findType == CERT_FIND_ISSUER_NAME)
    {
        const auto* blob = static_cast<const CERT_NAME_BLOB*>(findParameter);
        valid = valid && blob && blob->pbData;
    }
    else if (findType == CERT_FIND_EXISTING || findType == CERT_FIND_ISSUER_OF)
        valid = valid && findParameter && static_cast<PCCERT_CONTEXT>(findParameter)->pbCertEncoded;
    else if (findType != CERT_FIND_ANY)
        valid = false;
    if (!valid)
    {
        // A live previous context is given up even when the call fails, so callers must not free
        // it afterwards.
        ReleaseCert(before);
        StoreFail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    CertContextObject* next = nullptr;
    try
    {
        // The hash of the previous context is the mark to go on from; an empty one starts at the
        // first certificate.
        std::string hash = before ? before->hash : std::string();
        Bytes encoded;
        while (!next && NextStored(object, hash, hash, encoded))
            if (Matches(findType, findParameter, hash, encoded))
                next = NewCertContext(object, std::move(encoded), hash);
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
    // Passing back each result as previous walks the store in hash order; the end is null with
    // CRYPT_E_NOT_FOUND.
    return CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr, previous);
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context)
{
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    CertContextObject* object = CertOf(context);
    if (!object)
    {
        StoreFail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // No copy is made: the same address comes back, and the object lives until its references have
    // been freed or its store is closed by force.
    ++object->references;
    return context;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT context)
{
    std::lock_guard<std::recursive_mutex> guard(g_lock);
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
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    CertContextObject* object = CertOf(context);
    if (!object)
        return StoreFail(ERROR_INVALID_PARAMETER);
    CertStoreObject& store = *object->store;
    bool removed = false;
    if (store.readOnly)
        SetLastError(ERROR_ACCESS_DENIED);
    else if (store.folder.empty())
        removed = store.held.erase(object->hash) != 0;
    else
    {
        OwnerFolderLock lock(store.folder);
        removed =
            lock.Held() && unlink((store.folder + "/" + object->hash + kCertificateSuffix).c_str()) == 0;
        // The properties go as well, even if the certificate file was already gone.
        if (lock.Held())
            unlink((store.folder + "/" + object->hash + kPropertySuffix).c_str());
    }
    // Chosen before the release, which may delete the store that it reads. The context is used up
    // whether or not the certificate was removed.
    const uint32_t error = store.readOnly ? ERROR_ACCESS_DENIED : CRYPT_E_NOT_FOUND;
    ReleaseCert(object);
    return removed || StoreFail(error);
}

BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propertyId, DWORD, const void* data)
{
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    CertContextObject* object = CertOf(context);
    // The SHA-1 property can be read but not set, as it is derived from the certificate.
    if (!object || (propertyId != CERT_KEY_PROV_INFO_PROP_ID && propertyId != CERT_FRIENDLY_NAME_PROP_ID &&
                    propertyId != CERT_DESCRIPTION_PROP_ID && propertyId != CERT_ENHKEY_USAGE_PROP_ID))
        return StoreFail(ERROR_INVALID_PARAMETER);
    if (object->store->readOnly)
        return StoreFail(ERROR_ACCESS_DENIED);
    try
    {
        Bytes value;
        // A key-provider record comes as a structure with pointers and is flattened; the other
        // three properties come as a blob of bytes. Null data means that the property is to be
        // removed.
        if (data && propertyId == CERT_KEY_PROV_INFO_PROP_ID)
            value = EncodeKeyProvInfo(*static_cast<const CRYPT_KEY_PROV_INFO*>(data));
        else if (data)
        {
            const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(data);
            if (blob->cbData && !blob->pbData)
                return StoreFail(ERROR_INVALID_PARAMETER);
            value.assign(blob->pbData, blob->pbData + blob->cbData);
        }
        // The lock spans the read, the change and the write, so that two processes changing
        // properties do not lose each other's updates. A memory store has no folder and relies on
        // g_lock.
        std::optional<OwnerFolderLock> lock;
        if (!object->store->folder.empty())
            lock.emplace(object->store->folder);
        CertProperties properties;
        if ((lock && !lock->Held()) || !ReadProperties(*object, properties))
            return StoreFail(ERROR_ACCESS_DENIED);
        // Removing the old value before adding the new one keeps one record per id.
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
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    CertContextObject* object = CertOf(context);
    if (!object || !length)
        return StoreFail(ERROR_INVALID_PARAMETER);
    try
    {
        if (propertyId == CERT_SHA1_HASH_PROP_ID)
        {
            uint8_t digest[20];
            HexToBytes(object->hash, digest, sizeof digest);
            return GiveBytes(digest, sizeof digest, data, length);
        }
        CertProperties properties;
        if (!ReadProperties(*object, properties))
            return StoreFail(ERROR_ACCESS_DENIED);
        const auto found = std::find_if(properties.begin(), properties.end(),
                                        [&](const auto& property) { return property.first == propertyId; });
        if (found == properties.end())
            return StoreFail(CRYPT_E_NOT_FOUND);
        // This one is rebuilt with pointers into the caller's buffer; the other values are given
        // back as stored.
        if (propertyId == CERT_KEY_PROV_INFO_PROP_ID)
            return GiveKeyProvInfo(found->second, data, length);
        return GiveBytes(found->second.data(), found->second.size(), data, length);
    }
    catch (...)
    {
        return StoreFail(ERROR_NOT_ENOUGH_MEMORY);
    }
}

BOOL CertSetEnhancedKeyUsage(PCCERT_CONTEXT context, const CERT_ENHKEY_USAGE* usage)
{
    // Null removes the property, while a list with no entries stores an empty sequence, 30 00.
    if (!usage)
        return CertSetCertificateContextProperty(context, CERT_ENHKEY_USAGE_PROP_ID, 0, nullptr);
    try
    {
        Bytes encoded;
        if (!EncodeOidList(*usage, encoded))
            return StoreFail(ERROR_INVALID_PARAMETER);
        // The blob borrows encoded, which is enough since the called function copies the bytes
        // before it returns.
        CRYPT_DATA_BLOB blob{static_cast<DWORD>(encoded.size()), encoded.data()};
        return CertSetCertificateContextProperty(context, CERT_ENHKEY_USAGE_PROP_ID, 0, &blob);
    }
    catch (...)
    {
        return StoreFail(ERROR_NOT_ENOUGH_MEMORY);
    }
}
