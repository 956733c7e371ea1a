/*
 * Keeps RSA key containers as files and answers CryptoAPI calls on them through opaque handles.
 * CryptAcquireContextA opens, creates or deletes a container; the key and hash handles made from
 * its context borrow that context, so it must stay open while they are used. A key handle names a
 * slot, not key material: each operation reads the container file again, unseals the private key,
 * works through OpenSSL and wipes the DER. Changes read, edit and rewrite the file under the
 * folder's lock. Failures return false with the thread's last error set, and numbers are
 * byte-reversed between CryptoAPI's little-endian and OpenSSL's big-endian order.
 */
#include "platform/CryptoApi.h"

#include "platform/CryptoApiOpenSsl.h"
#include "platform/DataProtection.h"
#include "platform/LastError.h"
#include "platform/OwnerFiles.h"
#include "platform/SystemRandom.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace
{

// One open context; the handle is its address, checked by the tag.
struct ProvContext
{
    // kProviderTag while the context is open; ProviderFromHandle compares it before any other
    // field is used.
    uint32_t tag;
    const char* name;      // the provider's name
    std::string container; // empty for a verify context
    bool machine;
    // The container names of the running enumeration and the next one.
    std::vector<std::string> enumerated;
    // Index into enumerated of the name to hand out next; it moves only when a name was really
    // copied to the caller.
    size_t next = 0;
};

// Names one key slot of a container. It holds no key bytes, so a key regenerated in the same slot
// is picked up by handles that are already open.
struct ProvKeyObject
{
    uint32_t tag;
    // Borrowed, not owned: CryptDestroyKey leaves it alone, and it must outlive this object.
    ProvContext* context;
    uint32_t index; // 0 AT_KEYEXCHANGE, 1 AT_SIGNATURE
};

// Carries a digest computed elsewhere from CryptSetHashParam to CryptSignHashA; no data is hashed
// here.
struct ProvHashObject
{
    uint32_t tag;
    ProvContext* context;
    ALG_ID algorithm;
    // Empty until CryptSetHashParam fills it, which is how CryptSignHashA tells that there is
    // nothing to sign yet.
    std::vector<uint8_t> value;
};

constexpr uint32_t kProviderTag = 0x50525631; // "PRV1"
constexpr uint32_t kProvKeyTag = 0x4B455931;  // "KEY1"
constexpr uint32_t kProvHashTag = 0x48534831; // "HSH1"
// Longest container name in characters, before ContainerFileName doubles it into hexadecimal.
constexpr size_t kContainerNameMax = 260;
constexpr uint32_t kBuiltInProviderVersion = 0x0200;
// Opens every container file that has at least one record; a file without records is left at zero
// length instead.
constexpr uint8_t kContainerMagic[4] = {'U', 'V', 'K', '1'};
// High half of a record's type byte for a certificate; a sealed key has 0 there. The low half is
// the slot index plus one, so 0x02 is the signature key and 0x12 its certificate.
constexpr uint8_t kCertificateRecord = 0x10;
constexpr char kContainerSuffix[] = ".key";

// Turns a handle back into its context. Zero and an object with another tag, such as a key handle
// passed by mistake, give null, which callers report as ERROR_INVALID_PARAMETER.
ProvContext* ProviderFromHandle(HCRYPTPROV provider)
{
    auto* context = reinterpret_cast<ProvContext*>(provider);
    return context && context->tag == kProviderTag ? context : nullptr;
}

ProvKeyObject* KeyFromHandle(HCRYPTKEY key)
{
    auto* object = reinterpret_cast<ProvKeyObject*>(key);
    return object && object->tag == kProvKeyTag ? object : nullptr;
}

ProvHashObject* HashFromHandle(HCRYPTHASH hash)
{
    auto* object = reinterpret_cast<ProvHashObject*>(hash);
    return object && object->tag == kProvHashTag ? object : nullptr;
}

// Sets the error and yields false, so that callers can fail in one return statement or after "||".
BOOL ProvFail(uint32_t error)
{
    SetLastError(error);
    return false;
}

// The provider's own spelling of a name it answers to; null for none.
const char* KnownProviderName(const char* requested)
{
    // The result is one of the constants, not the caller's pointer, because ProvContext keeps the
    // pointer without copying the text. The comparison is exact, including case.
    if (!requested)
        return MS_STRONG_PROV_A;
    for (const char* known : {MS_ENHANCED_PROV_A, MS_DEF_PROV_A, MS_STRONG_PROV_A})
        if (std::strcmp(requested, known) == 0)
            return known;
    return nullptr;
}

// User and machine containers live in different folders, so the same container name can exist once
// in each scope.
bool ProviderKeyFolder(bool machine, std::string& folder)
{
    return OwnerFolderBesideHive(machine, machine ? "MachineKeys" : "CryptoAPI", folder);
}

// The file name of a container.  The name goes into it as hexadecimal, so
// that no container name can reach outside the folder.
std::string ContainerFileName(const std::string& container)
{
    static const char kHex[] = "0123456789abcdef";
    std::string name;
    for (unsigned char c : container)
    {
        // Two lower-case digits per byte, high half first: "My" (4D 79) becomes "4d79.key". Equal
        // names give equal files and different names different ones.
        name += kHex[c >> 4];
        name += kHex[c & 15];
    }
    return name + kContainerSuffix;
}

// The container name of a file name; false for a name that is not one.
bool ContainerFromFileName(const std::string& file, std::string& container)
{
    // Expects a name that ends in the suffix, as OwnerFolderList is asked for; a shorter one would
    // wrap the subtraction. "4d79.key" leaves 4 digits, which is two characters.
    const size_t length = file.size() - (sizeof kContainerSuffix - 1);
    if (length % 2)
        return false;
    container.clear();
    auto digit = [](char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        // Upper-case digits are refused too: ContainerFileName would spell the name in lower case
        // and look for a different file.
        return -1;
    };
    for (size_t i = 0; i < length; i += 2)
    {
        const int high = digit(file[i]);
        const int low = digit(file[i + 1]);
        // A zero byte is refused because names are given out as C strings and would end there.
        if (high < 0 || low < 0 || (high == 0 && low == 0))
            return false;
        container += static_cast<char>(high * 16 + low);
    }
    return !container.empty();
}

// Copies a value under the CryptGetProvParam size rules.
BOOL GiveProvParameter(const void* value, uint32_t length, uint8_t* data, uint32_t* dataLength)
{
    // The caller's room is saved before *dataLength is overwritten with the needed size. That size
    // is therefore reported in all three cases: a size query, a buffer that is too small, and
    // success.
    const uint32_t room = *dataLength;
    *dataLength = length;
    if (!data)
        return true;
    if (room < length)
        return ProvFail(ERROR_MORE_DATA);
    std::memcpy(data, value, length);
    return true;
}

// The content of the context's container file (0, NTE_BAD_KEYSET when it
// is gone, NTE_FAIL when it cannot be read or is damaged).
uint32_t LoadContainerFile(const ProvContext& context, CryptContainerContent& content)
{
    std::string folder;
    // A verify context has no container, so every key operation on it ends here with
    // NTE_BAD_KEYSET.
    if (context.container.empty())
        return NTE_BAD_KEYSET;
    if (!ProviderKeyFolder(context.machine, folder))
        return NTE_FAIL;
    std::vector<uint8_t> bytes;
    const int error = OwnerFileRead(folder + "/" + ContainerFileName(context.container), bytes);
    if (error == ENOENT)
        return NTE_BAD_KEYSET;
    // An empty file passes this check: it is a container that has no keys yet.
    if (error != 0 || !CryptReadContainerFile(bytes.data(), bytes.size(), content))
        return NTE_FAIL;
    return 0;
}

// Changes the context's container file under its folder's lock.
template <class Change> uint32_t ChangeContainerFile(const ProvContext& context, Change change)
{
    std::string folder;
    if (context.container.empty())
        return NTE_BAD_KEYSET;
    if (!ProviderKeyFolder(context.machine, folder))
        return NTE_FAIL;
    // Taken before the read and held until the write is done. Otherwise two writers could start
    // from the same content, and the later write would drop the other's key or certificate.
    OwnerFolderLock lock(folder);
    if (!lock.Held())
        return NTE_FAIL;
    CryptContainerContent content;
    uint32_t error = LoadContainerFile(context, content);
    if (error == 0)
        error = change(content);
    if (error != 0)
        return error;
    const std::vector<uint8_t> bytes = CryptWriteContainerFile(content);
    return OwnerFileWrite(folder, ContainerFileName(context.container), bytes.data(), bytes.size(), false) ==
                   0
               ? 0
               : NTE_FAIL;
}

// The private key of a key object, unsealed (wiped by the caller's buffer
// going away is not enough: callers wipe it).
uint32_t UnsealKey(const ProvKeyObject& key, std::vector<uint8_t>& der)
{
    CryptContainerContent content;
    uint32_t error = LoadContainerFile(*key.context, content);
    if (error != 0)
        return error;
    const std::vector<uint8_t>& sealed = content.sealedKey[key.index];
    // An empty slot and one too short to hold anything beyond the sealing overhead both count as
    // having no key.
    if (sealed.size() <= DATA_PROTECTION_OVERHEAD)
        return NTE_NO_KEY;
    der.assign(sealed.size(), 0);
    // Goes in as the room in der and comes back as the length of the plain key, which is shorter
    // than the sealed one; der is cut to it below.
    uint64_t length = der.size();
    if (!DataUnprotect(sealed.data(), sealed.size(), der.data(), &length))
        return NTE_BAD_KEY_STATE;
    der.resize(static_cast<size_t>(length));
    return 0;
}

// Uses explicit_bzero because the compiler may drop an ordinary memset on memory that is about to
// be freed.
void WipeBytes(std::vector<uint8_t>& bytes)
{
    if (!bytes.empty())
        explicit_bzero(bytes.data(), bytes.size());
}

// Maps a key specification or an algorithm id to the slot index, so that CryptGetUserKey,
// CryptSignHashA and CryptGenKey share one rule. -1 means neither kind, and callers must test it
// before indexing.
int KeyKindIndex(uint32_t kind)
{
    if (kind == AT_KEYEXCHANGE || kind == CALG_RSA_KEYX)
        return 0;
    if (kind == AT_SIGNATURE || kind == CALG_RSA_SIGN)
        return 1;
    return -1;
}

// Allocates the object behind a key handle; the caller owns it and gives it back with
// CryptDestroyKey. The index must be 0 or 1, as it later selects the arrays of
// CryptContainerContent.
BOOL NewKeyObject(ProvContext* context, uint32_t index, HCRYPTKEY* key)
{
    auto* object = new (std::nothrow) ProvKeyObject{kProvKeyTag, context, index};
    if (!object)
        return ProvFail(NTE_NO_MEMORY);
    *key = reinterpret_cast<HCRYPTKEY>(object);
    return true;
}

// Four bytes, lowest first, matching what CryptReadContainerFile puts together: 300 is written as
// 2C 01 00 00.
void AppendRecordLength(std::vector<uint8_t>& out, size_t length)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<uint8_t>(length >> shift));
}

// The digest length and OpenSSL name of a hash algorithm; 0 for others.
size_t ProviderHashLength(ALG_ID algorithm, const char** name)
{
    // The single list of supported hashes: CryptCreateHash refuses what is not in it,
    // CryptSetHashParam takes the byte count from it and CryptSignHashA the name for OpenSSL.
    static const struct
    {
        ALG_ID id;
        size_t length;
        const char* name;
    } kHashes[] = {{CALG_MD5, 16, "MD5"},
                   {CALG_SHA1, 20, "SHA1"},
                   {CALG_SHA_256, 32, "SHA256"},
                   {CALG_SHA_384, 48, "SHA384"},
                   {CALG_SHA_512, 64, "SHA512"}};
    for (const auto& hash : kHashes)
        if (hash.id == algorithm)
        {
            if (name)
                *name = hash.name;
            return hash.length;
        }
    return 0;
}

} // namespace

// Parses the magic and then records of a type byte, a 32-bit little-endian length and the value.
// Anything malformed fails the whole file; content may then be partly filled and must not be used.
bool CryptReadContainerFile(const uint8_t* data, size_t length, CryptContainerContent& content)
{
    content = CryptContainerContent();
    // CRYPT_NEWKEYSET creates the file empty, so zero length is a valid container without keys.
    if (length == 0)
        return true;
    if (length < sizeof kContainerMagic || std::memcmp(data, kContainerMagic, sizeof kContainerMagic) != 0)
        return false;
    bool seen[4] = {};
    size_t at = sizeof kContainerMagic;
    while (at < length)
    {
        // A record head is 5 bytes: the type and the four length bytes.
        if (length - at < 5)
            return false;
        const uint8_t type = data[at];
        // Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24
        // would not fit in an int.
        const size_t size = size_t(data[at + 1]) | size_t(data[at + 2]) << 8 | size_t(data[at + 3]) << 16 |
                            size_t(data[at + 4]) << 24;
        at += 5;
        // Type 0x01 gives index 0 and 0x12 index 1 with the certificate bit; a low half of 0 gives
        // -1 and is refused below.
        const int index = (type & 0x0F) - 1;
        const bool certificate = (type & 0xF0) == kCertificateRecord;
        // The size is compared with what is left rather than added to the position, so a huge
        // length cannot wrap. The seen flags, 0 and 1 for keys and 2 and 3 for certificates,
        // refuse a second record of the same kind.
        if ((type & 0xF0) > kCertificateRecord || index < 0 || index > 1 || size == 0 || size > length - at ||
            seen[index + (certificate ? 2 : 0)])
            return false;
        seen[index + (certificate ? 2 : 0)] = true;
        std::vector<uint8_t>& target = certificate ? content.certificate[index] : content.sealedKey[index];
        target.assign(data + at, data + at + size);
        at += size;
    }
    return true;
}

// The inverse of CryptReadContainerFile: for each slot the sealed key and then its certificate,
// with empty parts left out, since the reader refuses a record of size 0.
std::vector<uint8_t> CryptWriteContainerFile(const CryptContainerContent& content)
{
    std::vector<uint8_t> out;
    for (int index = 0; index < 2; ++index)
        for (int certificate = 0; certificate < 2; ++certificate)
        {
            const std::vector<uint8_t>& part =
                certificate ? content.certificate[index] : content.sealedKey[index];
            if (part.empty())
                continue;
            // The magic is written only ahead of the first record, so content without any parts
            // becomes an empty file, which the reader accepts.
            if (out.empty())
                out.assign(kContainerMagic, kContainerMagic + sizeof kContainerMagic);
            out.push_back(static_cast<uint8_t>((certificate ? kCertificateRecord : 0) | (index + 1)));
            AppendRecordLength(out, part.size());
            out.insert(out.end(), part.begin(), part.end());
        }
    return out;
}

// Checks type, provider name and flags before touching any file. *provider is zeroed early, so
// every later failure leaves the caller without a handle.
BOOL CryptAcquireContextA(HCRYPTPROV* provider, const char* container, const char* providerName,
                          uint32_t providerType, uint32_t flags)
{
    if (!provider)
        return ProvFail(ERROR_INVALID_PARAMETER);
    *provider = 0;
    if (providerType != PROV_RSA_FULL)
        return ProvFail(NTE_BAD_PROV_TYPE);
    const char* name = KnownProviderName(providerName);
    if (!name)
        return ProvFail(NTE_KEYSET_NOT_DEF);
    const bool machine = (flags & CRYPT_MACHINE_KEYSET) != 0;
    // The scope and silent flags combine with any mode. Once they are removed, what is left must
    // be 0 (open) or exactly one of verify, new or delete, which is why the tests below use
    // equality.
    flags &= ~(CRYPT_MACHINE_KEYSET | CRYPT_SILENT);
    // An empty name counts as no name; it is allowed only for a verify context.
    const bool named = container && *container;
    if (flags == CRYPT_VERIFYCONTEXT && named)
        return ProvFail(NTE_BAD_UID);
    if (flags != CRYPT_VERIFYCONTEXT &&
        (!named || (flags != 0 && flags != CRYPT_NEWKEYSET && flags != CRYPT_DELETEKEYSET)))
        return ProvFail(NTE_BAD_FLAGS);
    try
    {
        std::string containerName;
        if (named)
        {
            containerName = container;
            if (containerName.size() > kContainerNameMax)
                return ProvFail(NTE_BAD_KEYSET);
            std::string folder;
            // Only a new container creates the folder, and it does so before the lock on that
            // folder is taken.
            if (!ProviderKeyFolder(machine, folder) || (flags == CRYPT_NEWKEYSET && !OwnerFolderMake(folder)))
                return ProvFail(NTE_FAIL);
            const std::string file = ContainerFileName(containerName);
            if (flags == CRYPT_DELETEKEYSET)
            {
                OwnerFolderLock lock(folder);
                if (unlink((folder + "/" + file).c_str()) != 0)
                    return ProvFail(errno == ENOENT ? NTE_BAD_KEYSET : NTE_FAIL);
                // Deleting succeeds without a context: *provider stays 0 and there is nothing to
                // release.
                SetLastError(0);
                return true;
            }
            if (flags == CRYPT_NEWKEYSET)
            {
                OwnerFolderLock lock(folder);
                // Writes an empty file to claim the name; the keys come later through CryptGenKey.
                // An existing file is reported as EEXIST and left alone, so creating a container
                // does not replace one.
                const int error = lock.Held() ? OwnerFileWrite(folder, file, nullptr, 0, true) : EIO;
                if (error != 0)
                    return ProvFail(error == EEXIST ? NTE_EXISTS : NTE_FAIL);
            }
            else
            {
                // The read only shows that the container exists and is readable; its records are
                // not parsed. A damaged file therefore opens here and fails with NTE_FAIL at the
                // first key operation.
                std::vector<uint8_t> bytes;
                const int error = OwnerFileRead(folder + "/" + file, bytes);
                WipeBytes(bytes);
                if (error != 0)
                    return ProvFail(NTE_BAD_KEYSET);
            }
        }
        auto* context = new (std::nothrow) ProvContext{kProviderTag, name, containerName, machine, {}, 0};
        if (!context)
            return ProvFail(NTE_FAIL);
        *provider = reinterpret_cast<HCRYPTPROV>(context);
        return true;
    }
    catch (...)
    {
        return ProvFail(NTE_FAIL);
    }
}

// With nonzero flags the call fails and the context stays open. Key and hash objects made from the
// context are not freed with it; they have their own destroy calls.
BOOL CryptReleaseContext(HCRYPTPROV provider, uint32_t flags)
{
    ProvContext* context = ProviderFromHandle(provider);
    if (!context)
        return ProvFail(ERROR_INVALID_PARAMETER);
    if (flags != 0)
        return ProvFail(NTE_BAD_FLAGS);
    context->tag = 0;
    delete context;
    return true;
}

// A null buffer is accepted only together with length 0.
BOOL CryptGenRandom(HCRYPTPROV provider, uint32_t length, uint8_t* buffer)
{
    if (!ProviderFromHandle(provider) || (length && !buffer))
        return ProvFail(ERROR_INVALID_PARAMETER);
    return SystemRandomFill(buffer, length) || ProvFail(NTE_FAIL);
}

// PP_ENUMCONTAINERS walks a list kept in the context; the other parameters are answered directly
// and accept no flags.
BOOL CryptGetProvParam(HCRYPTPROV provider, uint32_t parameter, uint8_t* data, uint32_t* dataLength,
                       uint32_t flags)
{
    ProvContext* context = ProviderFromHandle(provider);
    if (!context || !dataLength)
        return ProvFail(ERROR_INVALID_PARAMETER);
    if (parameter == PP_ENUMCONTAINERS)
    {
        if (flags != CRYPT_FIRST && flags != CRYPT_NEXT)
            return ProvFail(NTE_BAD_FLAGS);
        try
        {
            if (flags == CRYPT_FIRST)
            {
                // CRYPT_FIRST takes a snapshot of the folder, and CRYPT_NEXT only walks it, so
                // containers added or removed in between do not disturb the walk. Files whose
                // names do not decode are skipped.
                context->enumerated.clear();
                context->next = 0;
                std::string folder;
                if (ProviderKeyFolder(context->machine, folder))
                    for (const std::string& file : OwnerFolderList(folder, kContainerSuffix))
                    {
                        std::string name;
                        if (ContainerFromFileName(file, name))
                            context->enumerated.push_back(name);
                    }
            }
            // Also the answer when the folder cannot be determined, when it has no containers, or
            // when CRYPT_NEXT comes without a CRYPT_FIRST: the list is empty in each case.
            if (context->next >= context->enumerated.size())
                return ProvFail(ERROR_NO_MORE_ITEMS);
            const std::string& name = context->enumerated[context->next];
            if (!GiveProvParameter(name.c_str(), uint32_t(name.size() + 1), data, dataLength))
                return false;
            // A size query does not use up the name, and a buffer that is too small returns above
            // before this step. With containers "a" and "b", CRYPT_FIRST with null data reports 2
            // bytes, CRYPT_NEXT with a buffer then gives "a", and the next one "b".
            if (data)
                ++context->next;
            return true;
        }
        catch (...)
        {
            return ProvFail(NTE_NO_MEMORY);
        }
    }
    if (flags != 0)
        return ProvFail(NTE_BAD_FLAGS);
    switch (parameter)
    {
    case PP_NAME:
        return GiveProvParameter(context->name, uint32_t(std::strlen(context->name) + 1), data, dataLength);
    case PP_VERSION:
        return GiveProvParameter(&kBuiltInProviderVersion, sizeof kBuiltInProviderVersion, data, dataLength);
    case PP_CONTAINER:
        if (context->container.empty())
            return ProvFail(NTE_BAD_KEYSET);
        return GiveProvParameter(context->container.c_str(), uint32_t(context->container.size() + 1), data,
                                 dataLength);
    default:
        return ProvFail(NTE_BAD_TYPE);
    }
}

// Accepts a non-empty PIN text for either key kind and keeps nothing of it; the key operations
// here do not ask for one.
BOOL CryptSetProvParam(HCRYPTPROV provider, uint32_t parameter, const uint8_t* data, uint32_t flags)
{
    if (!ProviderFromHandle(provider))
        return ProvFail(ERROR_INVALID_PARAMETER);
    if (flags != 0)
        return ProvFail(NTE_BAD_FLAGS);
    if (parameter != PP_KEYEXCHANGE_PIN && parameter != PP_SIGNATURE_PIN)
        return ProvFail(NTE_BAD_TYPE);
    if (!data || !data[0])
        return ProvFail(NTE_BAD_DATA);
    return true;
}

BOOL CryptGetUserKey(HCRYPTPROV provider, uint32_t keySpec, HCRYPTKEY* key)
{
    ProvContext* context = ProviderFromHandle(provider);
    if (!context || !key)
        return ProvFail(ERROR_INVALID_PARAMETER);
    *key = 0;
    const int index = KeyKindIndex(keySpec);
    if (index < 0)
        return ProvFail(NTE_BAD_KEY);
    CryptContainerContent content;
    const uint32_t error = LoadContainerFile(*context, content);
    if (error != 0)
        return ProvFail(error);
    // Only the presence of a sealed key is checked. Unsealing waits until the key is used, so a
    // key that cannot be unsealed still gets a handle.
    if (content.sealedKey[index].empty())
        return ProvFail(NTE_NO_KEY);
    return NewKeyObject(context, static_cast<uint32_t>(index), key);
}

// Generates an RSA key, seals it and stores it in the slot for the algorithm, replacing a key
// already there. The handle is made only after the file has been written.
BOOL CryptGenKey(HCRYPTPROV provider, ALG_ID algorithm, uint32_t flags, HCRYPTKEY* key)
{
    ProvContext* context = ProviderFromHandle(provider);
    if (!context || !key)
        return ProvFail(ERROR_INVALID_PARAMETER);
    *key = 0;
    const int index = KeyKindIndex(algorithm);
    if (index < 0)
        return ProvFail(NTE_BAD_ALGID);
    // The upper 16 bits carry the key length and the lower 16 the options: 0x08000001 asks for
    // 2048 bits with CRYPT_EXPORTABLE. A length of 0 means 1024. The two allowed options are
    // accepted but change nothing in how the key is stored.
    uint32_t bits = flags >> 16;
    if (bits == 0)
        bits = 1024;
    if (bits < 512 || bits > 4096 || bits % 8 ||
        (flags & 0xFFFF & ~(CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED)))
        return ProvFail(NTE_BAD_FLAGS);
    // Checked before the generation, which is slow and would be wasted on a context that has no
    // container to store the key in.
    if (context->container.empty())
        return ProvFail(NTE_BAD_KEYSET);
    try
    {
        std::vector<uint8_t> der;
        if (!OsslRsaGenerate(bits, der))
            return ProvFail(NTE_FAIL);
        std::vector<uint8_t> sealed(der.size() + DATA_PROTECTION_OVERHEAD);
        uint64_t sealedLength = sealed.size();
        const bool protectedKey = DataProtect(der.data(), der.size(), sealed.data(), &sealedLength);
        // Wiped before the result is looked at, so the plain key is gone on the failure path as
        // well.
        WipeBytes(der);
        if (!protectedKey)
            return ProvFail(NTE_FAIL);
        sealed.resize(static_cast<size_t>(sealedLength));
        const uint32_t error = ChangeContainerFile(*context,
                                                   [&](CryptContainerContent& content)
                                                   {
                                                       content.sealedKey[index] = sealed;
                                                       // The stored certificate was issued for the key
                                                       // being replaced and would not match the new one.
                                                       content.certificate[index].clear();
                                                       return 0u;
                                                   });
        if (error != 0)
            return ProvFail(error);
    }
    catch (...)
    {
        return ProvFail(NTE_NO_MEMORY);
    }
    return NewKeyObject(context, static_cast<uint32_t>(index), key);
}

BOOL CryptDestroyKey(HCRYPTKEY key)
{
    ProvKeyObject* object = KeyFromHandle(key);
    if (!object)
        return ProvFail(ERROR_INVALID_PARAMETER);
    object->tag = 0;
    delete object;
    return true;
}

// Exports the public half only; any other blob type, private ones included, is refused with
// NTE_BAD_TYPE. The private key is still unsealed, because the public numbers are derived from it.
BOOL CryptExportKey(HCRYPTKEY key, HCRYPTKEY exportKey, uint32_t blobType, uint32_t flags, uint8_t* data,
                    uint32_t* dataLength)
{
    ProvKeyObject* object = KeyFromHandle(key);
    if (!object || !dataLength)
        return ProvFail(ERROR_INVALID_PARAMETER);
    if (exportKey != 0)
        return ProvFail(NTE_BAD_KEY);
    if (blobType != PUBLICKEYBLOB)
        return ProvFail(NTE_BAD_TYPE);
    if (flags != 0)
        return ProvFail(NTE_BAD_FLAGS);
    try
    {
        std::vector<uint8_t> der, modulus, exponent;
        uint32_t error = UnsealKey(*object, der);
        // RSAPUBKEY has 32 bits for the exponent, so a longer one cannot be expressed. The &&
        // chain skips OpenSSL when unsealing failed, and error then keeps the reason.
        const bool ok = error == 0 && OsslRsaPublic(der, modulus, exponent) && exponent.size() <= 4;
        WipeBytes(der);
        if (!ok)
            return ProvFail(error ? error : NTE_BAD_KEY);
        const uint32_t bits = static_cast<uint32_t>(modulus.size() * 8);
        uint32_t exponentValue = 0;
        // Big-endian bytes to a number: 01 00 01 goes through 1 and 256 to 65537.
        for (uint8_t byte : exponent)
            exponentValue = exponentValue << 8 | byte;
        const BLOBHEADER header{PUBLICKEYBLOB, CUR_BLOB_VERSION, 0,
                                object->index ? CALG_RSA_SIGN : CALG_RSA_KEYX};
        const RSAPUBKEY rsa{RSA1_MAGIC, bits, exponentValue};
        std::vector<uint8_t> blob(sizeof header + sizeof rsa);
        std::memcpy(blob.data(), &header, sizeof header);
        std::memcpy(blob.data() + sizeof header, &rsa, sizeof rsa);
        // Appended back to front, as the blob wants the modulus with its lowest byte first. A
        // 1024-bit key gives 8 + 12 + 128 = 148 bytes.
        blob.insert(blob.end(), modulus.rbegin(), modulus.rend());
        return GiveProvParameter(blob.data(), uint32_t(blob.size()), data, dataLength);
    }
    catch (...)
    {
        return ProvFail(NTE_NO_MEMORY);
    }
}

// Gives the certificate stored in the key's slot, read from the file at each call; NTE_NOT_FOUND
// when the slot has a key but no certificate.
BOOL CryptGetKeyParam(HCRYPTKEY key, uint32_t parameter, uint8_t* data, uint32_t* dataLength, uint32_t flags)
{
    ProvKeyObject* object = KeyFromHandle(key);
    if (!object || !dataLength)
        return ProvFail(ERROR_INVALID_PARAMETER);
    if (flags != 0)
        return ProvFail(NTE_BAD_FLAGS);
    try
    {
        if (parameter == KP_CERTIFICATE)
        {
            CryptContainerContent content;
            const uint32_t error = LoadContainerFile(*object->context, content);
            if (error != 0)
                return ProvFail(error);
            const std::vector<uint8_t>& certificate = content.certificate[object->index];
            if (certificate.empty())
                return ProvFail(NTE_NOT_FOUND);
            return GiveProvParameter(certificate.data(), uint32_t(certificate.size()), data, dataLength);
        }
    }
    catch (...)
    {
        return ProvFail(NTE_NO_MEMORY);
    }
    return ProvFail(NTE_BAD_TYPE);
}

BOOL CryptSetKeyParam(HCRYPTKEY key, uint32_t parameter, const uint8_t* data, uint32_t flags)
{
    ProvKeyObject* object = KeyFromHandle(key);
    if (!object || !data)
        return ProvFail(ERROR_INVALID_PARAMETER);
    if (flags != 0)
        return ProvFail(NTE_BAD_FLAGS);
    if (parameter != KP_CERTIFICATE)
        return ProvFail(NTE_BAD_TYPE);
    // The length comes from the certificate's own DER head.
    if (data[0] != 0x30)
        return ProvFail(NTE_BAD_DATA);
    // The call has no length argument, so the buffer must hold as many bytes as its head
    // announces. 30 82 03 10 means 4 head bytes plus 0x0310 (784), 788 in all. Length forms beyond
    // two bytes are refused, which limits a certificate to 65539 bytes.
    size_t length = 0;
    if (data[1] < 0x80)
        length = 2 + data[1];
    else if (data[1] == 0x81)
        length = 3 + data[2];
    else if (data[1] == 0x82)
        length = 4 + (size_t(data[2]) << 8 | data[3]);
    else
        return ProvFail(NTE_BAD_DATA);
    try
    {
        const std::vector<uint8_t> certificate(data, data + length);
        const uint32_t error = ChangeContainerFile(*object->context,
                                                   [&](CryptContainerContent& content)
                                                   {
                                                       // Tested inside the callback, under the lock, so the
                                                       // key cannot vanish between the test and the write.
                                                       // A certificate is stored only beside a key.
                                                       if (content.sealedKey[object->index].empty())
                                                           return NTE_NO_KEY;
                                                       content.certificate[object->index] = certificate;
                                                       // Unsigned on purpose: both returns of the lambda
                                                       // must deduce the same type.
                                                       return 0u;
                                                   });
        return error == 0 || ProvFail(error);
    }
    catch (...)
    {
        return ProvFail(NTE_NO_MEMORY);
    }
}

// Makes an object that waits for a finished digest. Keyed hashes are not supported, so key must be
// 0.
BOOL CryptCreateHash(HCRYPTPROV provider, ALG_ID algorithm, HCRYPTKEY key, uint32_t flags, HCRYPTHASH* hash)
{
    ProvContext* context = ProviderFromHandle(provider);
    if (!context || !hash)
        return ProvFail(ERROR_INVALID_PARAMETER);
    *hash = 0;
    if (key != 0)
        return ProvFail(NTE_BAD_KEY);
    if (flags != 0)
        return ProvFail(NTE_BAD_FLAGS);
    if (!ProviderHashLength(algorithm, nullptr))
        return ProvFail(NTE_BAD_ALGID);
    auto* object = new (std::nothrow) ProvHashObject{kProvHashTag, context, algorithm, {}};
    if (!object)
        return ProvFail(NTE_NO_MEMORY);
    *hash = reinterpret_cast<HCRYPTHASH>(object);
    return true;
}

BOOL CryptSetHashParam(HCRYPTHASH hash, uint32_t parameter, const uint8_t* data, uint32_t flags)
{
    ProvHashObject* object = HashFromHandle(hash);
    if (!object || !data)
        return ProvFail(ERROR_INVALID_PARAMETER);
    if (flags != 0)
        return ProvFail(NTE_BAD_FLAGS);
    if (parameter != HP_HASHVAL)
        return ProvFail(NTE_BAD_TYPE);
    try
    {
        // The caller passes no length: data must hold the full digest of the algorithm, 32 bytes
        // for CALG_SHA_256. CryptCreateHash has already refused algorithms with length 0.
        object->value.assign(data, data + ProviderHashLength(object->algorithm, nullptr));
    }
    catch (...)
    {
        return ProvFail(NTE_NO_MEMORY);
    }
    return true;
}

BOOL CryptDestroyHash(HCRYPTHASH hash)
{
    ProvHashObject* object = HashFromHandle(hash);
    if (!object)
        return ProvFail(ERROR_INVALID_PARAMETER);
    object->tag = 0;
    delete object;
    return true;
}

// Signs the stored digest with the key of the given slot in the hash's container. The description
// text is ignored. A size query with a null signature goes through the whole signing too, as the
// length is taken from the real result.
BOOL CryptSignHashA(HCRYPTHASH hash, uint32_t keySpec, const char*, uint32_t flags, uint8_t* signature,
                    uint32_t* signatureLength)
{
    ProvHashObject* object = HashFromHandle(hash);
    if (!object || !signatureLength || !ProviderFromHandle(reinterpret_cast<HCRYPTPROV>(object->context)))
        return ProvFail(ERROR_INVALID_PARAMETER);
    if (flags != 0)
        return ProvFail(NTE_BAD_FLAGS);
    const int index = KeyKindIndex(keySpec);
    if (index < 0)
        return ProvFail(NTE_BAD_KEY);
    if (object->value.empty())
        return ProvFail(NTE_BAD_HASH);
    try
    {
        // A temporary on the stack, only to let UnsealKey find the container and slot; it does not
        // become a handle and needs no CryptDestroyKey.
        const ProvKeyObject key{kProvKeyTag, object->context, static_cast<uint32_t>(index)};
        std::vector<uint8_t> der, value;
        const char* digest = nullptr;
        ProviderHashLength(object->algorithm, &digest);
        uint32_t error = UnsealKey(key, der);
        const bool ok =
            error == 0 && OsslRsaSignHash(der, digest, object->value.data(), object->value.size(), value);
        WipeBytes(der);
        if (!ok)
            return ProvFail(error ? error : NTE_FAIL);
        // OpenSSL gives the signature highest byte first, while CryptoAPI callers expect the
        // lowest first.
        std::vector<uint8_t> reversed(value.rbegin(), value.rend());
        return GiveProvParameter(reversed.data(), uint32_t(reversed.size()), signature, signatureLength);
    }
    catch (...)
    {
        return ProvFail(NTE_NO_MEMORY);
    }
}

// Decrypts a single RSA block in place. Chained calls and hashing along the way are not supported,
// so hash must be 0 and final true.
BOOL CryptDecrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, uint32_t flags, uint8_t* data,
                  uint32_t* dataLength)
{
    ProvKeyObject* object = KeyFromHandle(key);
    if (!object || !data || !dataLength)
        return ProvFail(ERROR_INVALID_PARAMETER);
    if (hash != 0 || !final)
        return ProvFail(NTE_BAD_HASH);
    if (flags != 0)
        return ProvFail(NTE_BAD_FLAGS);
    try
    {
        std::vector<uint8_t> der, modulus, exponent, plain;
        uint32_t error = UnsealKey(*object, der);
        bool ok = error == 0 && OsslRsaPublic(der, modulus, exponent);
        // RSA works on exactly one block as long as the modulus: 128 bytes for a 1024-bit key.
        // Anything else is NTE_BAD_LEN.
        if (ok && *dataLength != modulus.size())
            error = NTE_BAD_LEN;
        std::vector<uint8_t> block(data, data + *dataLength);
        // The input is little-endian and is reversed for OpenSSL. The reversed copy is a temporary
        // that lives until the end of this full expression, so its data() stays valid during the
        // call.
        ok = ok && error == 0 &&
             OsslRsaDecrypt(der, std::vector<uint8_t>(block.rbegin(), block.rend()).data(), block.size(),
                            plain);
        WipeBytes(der);
        if (!ok)
            return ProvFail(error ? error : NTE_BAD_DATA);
        // The plain text is a byte string rather than a number, so it is not reversed. It
        // overwrites the start of the ciphertext, and *dataLength shrinks to its length.
        std::memcpy(data, plain.data(), plain.size());
        *dataLength = static_cast<uint32_t>(plain.size());
        WipeBytes(plain);
        return true;
    }
    catch (...)
    {
        return ProvFail(NTE_NO_MEMORY);
    }
}

// Gives a readable name for a key specification or algorithm id. Callers must use the returned
// pointer: for a known value it is a constant and buffer stays untouched; otherwise it is buffer
// itself, valid only as long as that is.
const char* CryptAlgorithmName(uint32_t value, char* buffer, size_t size)
{
    static const struct
    {
        uint32_t value;
        const char* name;
    } kNames[] = {{0, "NONE"},
                  {1, "AT_KEYEXCHANGE"},
                  {2, "AT_SIGNATURE"},
                  {3, "AT_ECDSA_P256"},
                  {4, "AT_ECDSA_P384"},
                  {5, "AT_ECDSA_P521"},
                  {6, "AT_ECDHE_P256"},
                  {7, "AT_ECDHE_P384"},
                  {8, "AT_ECDHE_P521"},
                  {CALG_ECDSA, "CALG_ECDSA"},
                  {CALG_RSA_SIGN, "CALG_RSA_SIGN"},
                  {CALG_DES, "CALG_DES"},
                  {CALG_RC2, "CALG_RC2"},
                  {CALG_3DES, "CALG_3DES"},
                  {CALG_AES_128, "CALG_AES_128"},
                  {CALG_AES_192, "CALG_AES_192"},
                  {CALG_AES_256, "CALG_AES_256"},
                  {CALG_RC4, "CALG_RC4"},
                  {CALG_MD5, "CALG_MD5"},
                  {CALG_SHA1, "CALG_SHA1"},
                  {CALG_SSL3_SHAMD5, "CALG_SSL3_SHAMD5"},
                  {CALG_SHA_256, "CALG_SHA_256"},
                  {CALG_SHA_384, "CALG_SHA_384"},
                  {CALG_SHA_512, "CALG_SHA_512"},
                  {CALG_RSA_KEYX, "CALG_RSA_KEYX"},
                  {CALG_ECDH, "CALG_ECDH"}};
    for (const auto& entry : kNames)
        if (entry.value == value)
            return entry.name;
    if (!buffer || !size)
        return "";
    // At least four hexadecimal digits, so 0x12 becomes "0x0012"; snprintf cuts the text to fit a
    // small buffer and still ends it with a zero.
    std::snprintf(buffer, size, "0x%.4X", value);
    return buffer;
}
