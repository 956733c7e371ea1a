/*
 * Finds certificates in the certificate stores and hands them to the certificate layer as
 * CCertificate records. Loading the library registers a table of four finders, which run the
 * HelperCSP searches, turn the contexts they get into records and release the contexts.
 * HelperCSPOpenStore decides whose store is meant: that of the process's own user or, for a system
 * process, that of the session's user; HelperCSPSetIdentity can replace both decisions. A context
 * that a HelperCSP search returns or puts in an array is a reference the caller must free. Other
 * functions handle the key-provider record, the usage list and the friendly name.
 */
#include "csp/CertificateStoreAccess.h"

#include "client/CertificateIds.h"
#include "client/CertificateStores.h"
#include "csp/CspSettings.h"
#include "der/x509/CDerCert.h"
#include "der/x509/CertificateQueries.h"
#include "foundation/helper/Workstation.h"
#include "foundation/trace/Trace.h"
#include "platform/CertStore.h"
#include "platform/Security.h"

#include <unistd.h>

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

constexpr DWORD kStoreEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

bool DefaultIsSystem()
{
    return geteuid() == 0;
}

// The user who logged in to the session the process belongs to (its login
// uid, which the login sets and services started by the system lack), else
// the owner of the desktop session unless that is the administrator too.
bool DefaultSessionUser(char* buffer, size_t size)
{
    uid_t uid = uid_t(-1);
    if (std::FILE* file = std::fopen("/proc/self/loginuid", "r"))
    {
        unsigned long value = 0;
        // The kernel reports an unset login uid as 4294967295, the value of uid_t(-1). The
        // comparison leaves uid unset then, and the desktop session is asked instead.
        if (std::fscanf(file, "%lu", &value) == 1 && value < 0xFFFFFFFFul)
            uid = uid_t(value);
        std::fclose(file);
    }
    if (uid == uid_t(-1))
    {
        std::unique_ptr<SecurityToken, decltype(&HelperCloseToken)> token(HelperGetDesktopUserToken(),
                                                                          &HelperCloseToken);
        if (!token || token->uid == 0)
            return false;
        uid = token->uid;
    }
    std::string name;
    if (!SecurityUserName(uid, name) || name.size() >= size)
        return false;
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    return true;
}

// Null in either pointer selects the Default function above. They are atomic so that setting them
// while another thread opens a store is no data race.
std::atomic<CspIsSystemFunction> g_isSystem{nullptr};
std::atomic<CspSessionUserFunction> g_sessionUser{nullptr};

struct StoreCloser
{
    // Flag 0 asks for no forced release, so a context still held stays valid after its store is
    // closed. The searches rely on this when they return a context found through a local
    // StoreHandle.
    void operator()(void* store) const { CertCloseStore(store, 0); }
};
using StoreHandle = std::unique_ptr<void, StoreCloser>;

const uint8_t* Der(PCCERT_CONTEXT context)
{
    return context->pbCertEncoded;
}

// The key-provider record of the certificate in a buffer of its own.
bool ReadKeyProvInfo(PCCERT_CONTEXT context, std::vector<uint8_t>& buffer, const CRYPT_KEY_PROV_INFO*& info)
{
    // The first call asks for the size and the second fills the buffer. The texts that info points
    // to lie in that same buffer, so info is valid only while the buffer lives unchanged.
    DWORD size = 0;
    if (!context || !CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
        return false;
    try
    {
        buffer.assign(size, 0);
    }
    catch (...)
    {
        return false;
    }
    if (!CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size))
        return false;
    info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
    return true;
}

size_t WideLength(const WCHAR* text)
{
    size_t length = 0;
    while (text && text[length])
        ++length;
    return length;
}

// The text is copied whole or not at all: with size 4, "abc" fits and "abcd" leaves an empty
// buffer, as the terminator needs the fourth place. A null text counts as empty.
template <typename Char> void CopyWhenShorter(const WCHAR* text, Char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return;
    const size_t length = WideLength(text);
    buffer[0] = 0;
    if (length >= size)
        return;
    for (size_t i = 0; i < length; ++i)
        buffer[i] = static_cast<Char>(text[i]);
    buffer[length] = 0;
}

// The key-provider texts copied when shorter than their buffers (else
// empty) and the key spec; the buffers are written only when it was read.
template <typename Char>
bool GetKeyProvInfoAs(PCCERT_CONTEXT context, Char* provider, size_t providerSize, Char* container,
                      size_t containerSize, DWORD* keySpec)
{
    std::vector<uint8_t> buffer;
    const CRYPT_KEY_PROV_INFO* info = nullptr;
    if (!ReadKeyProvInfo(context, buffer, info))
        return false;
    CopyWhenShorter(info->pwszProvName, provider, providerSize);
    CopyWhenShorter(info->pwszContainerName, container, containerSize);
    if (keySpec)
        *keySpec = info->dwKeySpec;
    return true;
}

// For the stored serial 01 02 03, both the bytes 01 02 03 and the element 02 03 01 02 03 match;
// the second has length 5 = 3 + 2. The lengths are tested first, which keeps the comparisons
// within the given bytes.
bool SerialMatches(const uint8_t* stored, size_t storedLength, const uint8_t* serial, uint64_t serialLength)
{
    if (storedLength == serialLength && std::memcmp(stored, serial, storedLength) == 0)
        return true;
    // The given bytes may be the whole INTEGER element (tag, length, value).
    return serialLength == storedLength + 2 && serial[0] == 0x02 && serial[1] == storedLength &&
           std::memcmp(serial + 2, stored, storedLength) == 0;
}

CCertificate* RecordOf(PCCERT_CONTEXT context)
{
    return context ? CertificateCreate(context->pbCertEncoded, context->cbCertEncoded) : nullptr;
}

// ---- The finders of the certificate layer ----------------------------------

size_t CollectRecords(const char* store, uint8_t keyUsageMask, const char* filter, const char* secondFilter,
                      CCertificate** out, size_t capacity)
{
    StoreHandle handle(HelperCSPOpenStore(store));
    if (!handle || !out || capacity == 0)
        return 0;
    // The array starts as nulls because HelperCSPCollectCertificates takes leading non-null
    // entries as certificates already collected.
    std::vector<PCCERT_CONTEXT> found(capacity, nullptr);
    const size_t count = HelperCSPCollectCertificates(handle.get(), nullptr, found.data(), capacity,
                                                      keyUsageMask, filter, secondFilter);
    size_t made = 0;
    for (size_t i = 0; i < count; ++i)
    {
        // A certificate that gives no record is left out, so fewer records than contexts can come
        // back; its context is still freed.
        if (CCertificate* record = RecordOf(found[i]))
            out[made++] = record;
        CertFreeCertificateContext(found[i]);
    }
    return made;
}

CCertificate* FindRecordByKeyId(const char* store, const uint8_t* keyId, uint64_t keyIdLength)
{
    PCCERT_CONTEXT found = HelperCSPFindCertificate(store, nullptr, keyId, keyIdLength);
    CCertificate* record = RecordOf(found);
    CertFreeCertificateContext(found);
    return record;
}

// The store name has no effect here: the search runs in "MY". The parameter is there so that the
// function fits the table kStoreAccess.
CCertificate* FindRecordByIssuerSerial(const char*, const uint8_t* issuer, uint64_t issuerLength,
                                       const uint8_t* serial, uint64_t serialLength)
{
    PCCERT_CONTEXT found = HelperCSPFindCertificateByIssuerSerial(issuer, issuerLength, serial, serialLength);
    CCertificate* record = RecordOf(found);
    CertFreeCertificateContext(found);
    return record;
}

size_t IssuerRecords(CCertificate* certificate, uint32_t flags, CCertificate** out, size_t capacity)
{
    const uint8_t* der = nullptr;
    uint64_t length = 0;
    if (!certificate || !out || !certificate->GetEncoding(&der, &length))
        return 0;
    // The memory store serves to turn the bare encoding into a context, which
    // HelperCSPGetIssuerChain needs as the first entry of the chain.
    StoreHandle memory(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    // One slot more than capacity holds the certificate itself: capacity 4 gives 5 slots, 4 of
    // them for issuers. The record loop starts at 1 and so cannot write past the end of out.
    std::vector<PCCERT_CONTEXT> chain(capacity + 1, nullptr);
    if (!memory || !CertAddEncodedCertificateToStore(memory.get(), X509_ASN_ENCODING, der, DWORD(length),
                                                     CERT_STORE_ADD_ALWAYS, &chain[0]))
        return 0;
    size_t count = chain.size();
    HelperCSPGetIssuerChain(chain.data(), &count, (flags & 1) != 0);
    size_t made = 0;
    for (size_t i = 1; i < count; ++i)
        if (CCertificate* record = RecordOf(chain[i]))
            out[made++] = record;
    for (size_t i = 0; i < count; ++i)
        CertFreeCertificateContext(chain[i]);
    return made;
}

// The entries are positional, so their order must follow the members of CertificateStoreAccess.
// The table has static storage, which keeps the registered pointer valid.
const CertificateStoreAccess kStoreAccess = {CollectRecords, FindRecordByKeyId, FindRecordByIssuerSerial,
                                             IssuerRecords};

// Installed when the main library is loaded.
__attribute__((constructor)) void InstallAtLoad()
{
    CspInstallStoreAccess();
}

} // namespace

// Passing null restores a default. The two are stored separately, so they take effect as a pair
// only when no store is being opened meanwhile.
void HelperCSPSetIdentity(CspIsSystemFunction isSystem, CspSessionUserFunction sessionUser)
{
    g_isSystem.store(isSystem);
    g_sessionUser.store(sessionUser);
}

void CspInstallStoreAccess()
{
    CertificateSetStoreAccess(&kStoreAccess);
}

HCERTSTORE HelperCSPOpenStore(const char* name)
{
    if (!name)
        return nullptr;
    // Loaded once into a local, so that the null test and the call use the same pointer even if it
    // is replaced meanwhile.
    const CspIsSystemFunction isSystem = g_isSystem.load();
    if (!(isSystem ? isSystem() : DefaultIsSystem()))
        return CertOpenSystemStoreA(0, name);
    char user[100] = "";
    char sid[128] = "";
    const CspSessionUserFunction sessionUser = g_sessionUser.load();
    // Without a known user or SID the result is null; the system account's own store is not opened
    // in its place.
    if (!(sessionUser ? sessionUser(user, sizeof user) : DefaultSessionUser(user, sizeof user)) ||
        !HelperGetUserSid(user, sid, sizeof sid))
        return nullptr;
    // A store of another user is addressed by SID, backslash and store name; the longest accepted
    // path has 99 characters.
    const std::string path = std::string(sid) + "\\" + name;
    if (path.size() >= 100)
        return nullptr;
    std::u16string wide(path.begin(), path.end());
    // The open-existing flag makes a missing store fail here instead of creating an empty one for
    // the user.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kStoreEncoding, 0,
                                     CERT_SYSTEM_STORE_USERS | CERT_STORE_OPEN_EXISTING_FLAG, wide.c_str());
    if (!store)
        TraceWrite("HelperCSP - Failed to open store: %s", path.c_str());
    return store;
}

// The machine output is written only for the name "MY", in upper or lower case, so a caller has to
// set it to null beforehand. It can be null for "MY" too, when that store does not open. Both
// handles are the caller's to close.
HCERTSTORE HelperCSPOpenStores(const char* name, HCERTSTORE* machine)
{
    if (machine && name && strcasecmp(name, "MY") == 0)
        *machine = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, kStoreEncoding, 0,
                                 CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG, "MY");
    return HelperCSPOpenStore(name);
}

bool HelperCSPSameCertificate(PCCERT_CONTEXT one, PCCERT_CONTEXT other)
{
    return one && other && one->cbCertEncoded == other->cbCertEncoded &&
           std::memcmp(one->pbCertEncoded, other->pbCertEncoded, one->cbCertEncoded) == 0;
}

bool HelperCSPStoreContains(HCERTSTORE store, PCCERT_CONTEXT context)
{
    if (!store || !context)
        return false;
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, context, nullptr);
    CertFreeCertificateContext(found);
    return found != nullptr;
}

bool HelperCSPRootContains(PCCERT_CONTEXT context)
{
    StoreHandle root(HelperCSPOpenStore("ROOT"));
    return root && HelperCSPStoreContains(root.get(), context);
}

PCCERT_CONTEXT HelperCSPFindCertificate(const char* storeName, const char* selector, const uint8_t* keyId,
                                        uint64_t keyIdLength)
{
    if (!selector && !keyId)
        return nullptr;
    StoreHandle store(HelperCSPOpenStore(storeName ? storeName : "MY"));
    if (!store)
        return nullptr;
    // Each enumeration call frees the context passed to it, so a mismatch needs no free of its
    // own. Returning early on a match leaves that reference with the caller.
    for (PCCERT_CONTEXT context = CertEnumCertificatesInStore(store.get(), nullptr); context;
         context = CertEnumCertificatesInStore(store.get(), context))
    {
        const bool match =
            selector ? CertificateMatchSlotOrId(selector, Der(context), context->cbCertEncoded)
                     : CertificateMatchKeyId(keyId, keyIdLength, Der(context), context->cbCertEncoded);
        if (match)
            return context;
    }
    return nullptr;
}

PCCERT_CONTEXT HelperCSPFindCertificateByIssuerSerial(const uint8_t* issuer, uint64_t issuerLength,
                                                      const uint8_t* serial, uint64_t serialLength)
{
    if (!issuer || !serial)
        return nullptr;
    StoreHandle store(HelperCSPOpenStore("MY"));
    if (!store)
        return nullptr;
    for (PCCERT_CONTEXT context = CertEnumCertificatesInStore(store.get(), nullptr); context;
         context = CertEnumCertificatesInStore(store.get(), context))
    {
        CertNameFields fields;
        if (CertReadNameFields(Der(context), context->cbCertEncoded, fields) &&
            fields.issuerLength == issuerLength && std::memcmp(fields.issuer, issuer, issuerLength) == 0 &&
            SerialMatches(fields.serial, fields.serialLength, serial, serialLength))
            return context;
    }
    return nullptr;
}

size_t HelperCSPCollectCertificates(HCERTSTORE store, const char* providerName, PCCERT_CONTEXT* array,
                                    size_t capacity, uint8_t keyUsageMask, const char* nameRule,
                                    const char* subjectRule)
{
    if (!store || !array)
        return 0;
    // Entries already in the array count toward the capacity and the result: with 3 of 8 filled,
    // new ones go in from index 3 and the returned number includes the 3. The unused rest must be
    // null, or stale values would be taken for certificates.
    size_t used = 0;
    while (used < capacity && array[used])
        ++used;
    for (PCCERT_CONTEXT context =
             CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr, nullptr);
         context && used < capacity;
         context = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr, context))
    {
        bool listed = false;
        for (size_t i = 0; i < used && !listed; ++i)
            listed = HelperCSPSameCertificate(array[i], context);
        if (listed)
            continue;
        if (providerName)
        {
            char provider[256] = "";
            // A certificate without a key-provider record is dropped, as nothing ties it to the
            // named provider. The name comparison is exact, including case.
            if (!HelperCSPGetKeyProvInfo(context, provider, sizeof provider, nullptr, 0, nullptr) ||
                std::strcmp(provider, providerName) != 0)
                continue;
        }
        const uint8_t* der = Der(context);
        const uint64_t length = context->cbCertEncoded;
        if (!CertificateHasKeyUsage(der, length, keyUsageMask))
            continue;
        if (nameRule && nameRule[0])
        {
            // Against the issuer unless the rule begins "subject|".
            CDerCert cert;
            if (!CertificateDecode(cert, der, length) || !cert.MatchRules(false, nameRule))
                continue;
        }
        if (!CertificateMatchRule(true, subjectRule, der, length))
            continue;
        // The search frees context when it moves on, so the array gets a reference of its own.
        if (PCCERT_CONTEXT reference = CertDuplicateCertificateContext(context))
            array[used++] = reference;
    }
    return used;
}

// The index i marks the last filled slot. With a leaf, an intermediate in "CA" and its issuer in
// "ROOT", capacity 5 and root set, the loop fills slot 1, the root search fills slot 2 and the
// count becomes 3. True means that at least one issuer was added.
bool HelperCSPGetIssuerChain(PCCERT_CONTEXT* array, size_t* count, bool root)
{
    if (!array || !count || *count == 0 || !array[0])
        return false;
    const size_t capacity = *count;
    size_t i = 0;
    // The capacity is also what ends the walk when two CA certificates name each other as issuer.
    while (i + 1 < capacity)
    {
        StoreHandle ca(HelperCSPOpenStore("CA"));
        PCCERT_CONTEXT issuer = ca ? CertFindCertificateInStore(ca.get(), X509_ASN_ENCODING, 0,
                                                                CERT_FIND_ISSUER_OF, array[i], nullptr)
                                   : nullptr;
        if (!issuer)
            break;
        CertNameFields fields;
        if (!CertReadNameFields(Der(issuer), issuer->cbCertEncoded, fields) ||
            (fields.issuerLength == fields.subjectLength &&
             std::memcmp(fields.issuer, fields.subject, fields.subjectLength) == 0))
        {
            // A self-signed issuer ends the walk: only "ROOT" gives it.
            CertFreeCertificateContext(issuer);
            break;
        }
        array[++i] = issuer;
    }
    if (i + 1 < capacity && root)
    {
        StoreHandle rootStore(HelperCSPOpenStore("ROOT"));
        if (rootStore)
            if (PCCERT_CONTEXT top = CertFindCertificateInStore(rootStore.get(), X509_ASN_ENCODING, 0,
                                                                CERT_FIND_ISSUER_OF, array[i], nullptr))
                array[++i] = top;
    }
    *count = i + 1;
    return i > 0;
}

bool HelperCSPGetKeyProvInfoW(PCCERT_CONTEXT context, WCHAR* provider, size_t providerSize, WCHAR* container,
                              size_t containerSize, DWORD* keySpec)
{
    return GetKeyProvInfoAs(context, provider, providerSize, container, containerSize, keySpec);
}

bool HelperCSPGetKeyProvInfo(PCCERT_CONTEXT context, char* provider, size_t providerSize, char* container,
                             size_t containerSize, DWORD* keySpec)
{
    // Each wide character keeps its low byte.
    return GetKeyProvInfoAs(context, provider, providerSize, container, containerSize, keySpec);
}

bool HelperCSPSetKeyProvInfo(PCCERT_CONTEXT context, const WCHAR* provider, const WCHAR* container,
                             DWORD keySpec, const WCHAR* friendlyName)
{
    CRYPT_KEY_PROV_INFO info{
        const_cast<WCHAR*>(container), const_cast<WCHAR*>(provider), PROV_RSA_FULL, 0, 0, nullptr, keySpec};
    if (!context || !CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
        return false;
    if (friendlyName && friendlyName[0])
    {
        // The length is in bytes and includes the terminator: a name of 4 characters gives (4 + 1)
        // * sizeof(WCHAR).
        CRYPT_DATA_BLOB blob{DWORD((WideLength(friendlyName) + 1) * sizeof(WCHAR)),
                             reinterpret_cast<BYTE*>(const_cast<WCHAR*>(friendlyName))};
        // The outcome of these two calls is not checked; the return value speaks for the
        // key-provider record alone.
        CertSetCertificateContextProperty(context, CERT_DESCRIPTION_PROP_ID, 0, &blob);
        CertSetCertificateContextProperty(context, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob);
    }
    return true;
}

bool HelperCSPCopyKeyProvInfo(PCCERT_CONTEXT source, PCCERT_CONTEXT target)
{
    WCHAR provider[256] = {};
    WCHAR container[256] = {};
    DWORD keySpec = 0;
    // The target gets the provider, container and key spec; the null friendly name leaves its
    // description and friendly name as they are.
    return HelperCSPGetKeyProvInfoW(source, provider, 256, container, 256, &keySpec) &&
           HelperCSPSetKeyProvInfo(target, provider, container, keySpec, nullptr);
}

// On success the caller frees each string and then the array, as HelperCSPRestrictUsage does.
bool HelperCSPSplitList(const char* text, char*** fields, size_t* count)
{
    if (!text || !fields || !count)
        return false;
    std::vector<std::string> parts;
    try
    {
        for (const char* at = text; *at;)
        {
            const char* end = std::strchr(at, ';');
            const size_t length = end ? size_t(end - at) : std::strlen(at);
            // An empty field ends the list: "a;;b" yields a alone, and ";a" yields nothing.
            if (length == 0)
                break;
            parts.emplace_back(at, std::min<size_t>(length, 31));
            if (!end)
                break;
            at = end + 1;
        }
    }
    catch (...)
    {
        return false;
    }
    // The extra zeroed slot ends the array with a null pointer and keeps the request above zero
    // bytes for an empty list.
    char** array = static_cast<char**>(std::calloc(parts.size() + 1, sizeof(char*)));
    if (!array)
        return false;
    for (size_t i = 0; i < parts.size(); ++i)
    {
        array[i] = strdup(parts[i].c_str());
        if (!array[i])
        {
            for (size_t j = 0; j < i; ++j)
                std::free(array[j]);
            std::free(array);
            return false;
        }
    }
    *fields = array;
    *count = parts.size();
    return true;
}

bool HelperCSPRestrictUsage(PCCERT_CONTEXT context, const char* list)
{
    if (!context)
        return false;
    CDerCert cert;
    // A certificate that cannot be decoded is left as it is and reported as success, like the CA
    // certificate below.
    if (!CertificateDecode(cert, Der(context), context->cbCertEncoded))
        return true;
    if (cert.IsCa(false))
        return true;
    char** fields = nullptr;
    size_t count = 0;
    if (!HelperCSPSplitList(list ? list : "", &fields, &count))
        return false;
    std::vector<char*> kept;
    const bool hasUsage = cert.HasExtension(kOidExtendedKeyUsage) == 0;
    for (size_t i = 0; i < count; ++i)
        if (hasUsage || cert.HasExtendedKeyUsage(fields[i]))
            kept.push_back(fields[i]);
    // The kept pointers refer to the strings in fields, so these must live until
    // CertSetEnhancedKeyUsage has returned. An empty selection is still set, as a count of 0 with
    // a null pointer.
    CERT_ENHKEY_USAGE usage{DWORD(kept.size()), kept.empty() ? nullptr : kept.data()};
    const bool set = CertSetEnhancedKeyUsage(context, &usage);
    for (size_t i = 0; i < count; ++i)
        std::free(fields[i]);
    std::free(fields);
    return set;
}

bool HelperCSPGetProviderList(char* buffer)
{
    if (!buffer)
        return false;
    buffer[0] = 0;
    const CspSettings& settings = HelperCSPGetSettings();
    // The main provider comes first: "A" with the extra names "B;C" gives "A;B;C", and without
    // extra names the list ends in ";". The size is not passed in, so the caller's buffer must
    // hold 256 bytes.
    const std::string list = std::string(settings.providerName) + ";" + settings.extraProviderNames;
    if (!settings.providerName[0] || list.size() >= 256)
        return false;
    std::memcpy(buffer, list.c_str(), list.size() + 1);
    return true;
}

bool HelperCSPFormatFriendlyName(PCCERT_CONTEXT context, char* buffer)
{
    if (!buffer)
        return false;
    buffer[0] = 0;
    const CspSettings& settings = HelperCSPGetSettings();
    if (!context || !settings.loaded)
        return false;
    CCertificate* record = RecordOf(context);
    if (!record)
        return false;
    const bool named = CertificateGetFriendlyName(
        settings.friendlyNameTemplate[0] ? settings.friendlyNameTemplate : kCertificateFriendlyNameTemplate,
        record, buffer, 256);
    CertificateFree(record);
    // Whatever a failed call left in the buffer is cleared, so that false goes with an empty text.
    // A name that comes out empty counts as failure too.
    if (!named)
        buffer[0] = 0;
    return buffer[0] != 0;
}
