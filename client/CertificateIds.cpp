/*
 * Turns certificates into the texts and byte strings they are known by, and decides whether a
 * selector, default mark or key identifier refers to a given certificate. The identifier text
 * starts from the SHA-1 of the encoding; the container name, default mark and selector functions
 * then cut, shape or compare that text. Only numbers above 0 pass through the configured name
 * mode, so comparisons made with number 0 do not depend on the setting. The mode is cached in one
 * atomic, while a token's default mark stays in its data object and is read anew for each request.
 */
#include "client/CertificateIds.h"

#include "client/CWrapperPkcs11.h"
#include "client/ClientSettingRows.h"
#include "client/TokenDataObject.h"
#include "der/crypto/DigestContext.h"
#include "der/x509/CCertificate.h"
#include "der/x509/CertificateQueries.h"
#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

constexpr CK_SLOT_ID kFirstSoftTokenSlot = 100;
constexpr size_t kThumbprintDigits = 40;
constexpr const char* kOidSubjectKeyId = "2.5.29.14";
constexpr const char* kOidAuthorityKeyId = "2.5.29.35";

// The configured mode, read at the first need; -1 until then.
std::atomic<int64_t> g_nameMode{-1};

// A negative setting is stored as 0, because -1 means "not read yet" and would cause a new read on
// each call. Threads that arrive together may each read the configuration, but they publish
// nothing except the number itself, so relaxed ordering is enough.
int64_t NameMode()
{
    int64_t mode = g_nameMode.load(std::memory_order_relaxed);
    if (mode >= 0)
        return mode;
    CConfig config;
    const CSettingsReader settings(config.OpenLocalGlobal(0) == CKR_OK ? &config : nullptr);
    mode = settings.Number(client_settings::kContainerNameMode);
    if (mode < 0)
        mode = 0;
    g_nameMode.store(mode, std::memory_order_relaxed);
    return mode;
}

// The comparison is exact, letter case included. A null provider gives false, which sends
// CertificateContainerName down its label and identifier text path.
bool IsSmartCardProvider(const char* provider)
{
    return provider && (std::strcmp(provider, kCertificateBaseSmartCardProvider) == 0 ||
                        std::strcmp(provider, kCertificateSmartCardKeyStorageProvider) == 0);
}

} // namespace

// A room below 20 bytes keeps the leading bytes of the digest: 8 gives the first 8, 64 gives all
// 20. On failure neither out nor *size has been changed, so the result must be tested before
// either is used.
bool CertificateKeyIdFromData(const void* data, uint64_t length, uint8_t* out, uint64_t* size)
{
    if (!out || !size || *size < 8 || (!data && length))
        return false;
    DigestContext context;
    uint8_t digest[20];
    CK_ULONG digestLength = sizeof digest;
    if (DigestInit(context, CKM_SHA_1, nullptr, 0) != CKR_OK ||
        DigestUpdate(context, data, static_cast<size_t>(length)) != CKR_OK ||
        DigestFinal(context, digest, digestLength) != CKR_OK)
        return false;
    *size = std::min<uint64_t>(*size, sizeof digest);
    std::memcpy(out, digest, static_cast<size_t>(*size));
    return true;
}

bool CertificateGetIdText(const uint8_t* der, uint64_t length, int64_t number, char* buffer, size_t size)
{
    if (!buffer || size < 16)
        return false;
    buffer[0] = 0;
    // The longest text fits: 40 digits, 3 characters for " (" and ")", at most 20 for a 64-bit
    // number and the final zero make 64 of the 72 bytes.
    char text[kThumbprintDigits + 32];
    if (!der || length == 0)
        std::snprintf(text, sizeof text, "%" PRId64, number);
    else
    {
        uint8_t digest[20];
        uint64_t digestLength = sizeof digest;
        if (!CertificateKeyIdFromData(der, length, digest, &digestLength))
            return false;
        // Each round writes two digits and a zero that the next round overwrites, so after 20
        // bytes the pointer stands at offset 40 and 32 bytes remain for the suffix.
        char* at = text;
        for (uint8_t byte : digest)
            at += std::snprintf(at, 3, "%.2X", byte);
        std::snprintf(at, sizeof text - kThumbprintDigits, " (%" PRId64 ")", number);
    }
    std::snprintf(buffer, size, "%s", text);
    // Shaping may lengthen the text in place, so the room is passed on. The test also keeps a
    // negative number from being cast to a slot id.
    if (number > 0)
        CertificateContainerNameMode(static_cast<CK_SLOT_ID>(number), buffer, size);
    return true;
}

bool CertificateGetIdTextWide(const uint8_t* der, uint64_t length, int64_t number, char16_t* wide)
{
    if (!wide)
        return false;
    wide[0] = 0;
    char text[256];
    if (!CertificateGetIdText(der, length, number, text, sizeof text))
        return false;
    size_t i = 0;
    // The text has at most 255 characters, so with its final zero it stays within 256 units. The
    // cast keeps a byte such as 0xE9 at 0x00E9 where a signed char would be extended to 0xFFE9.
    for (; text[i]; ++i)
        wide[i] = static_cast<unsigned char>(text[i]);
    wide[i] = 0;
    return true;
}

bool CertificateGetKeyIdText(const uint8_t* der, uint64_t length, char* buffer)
{
    if (!buffer)
        return false;
    // Number 0 keeps the name mode out of the result, and the full text with " (0)" has 44
    // characters, so it fits before it is cut. A missing encoding is refused here because
    // CertificateGetIdText would answer with the bare number.
    if (!der || length == 0 || !CertificateGetIdText(der, length, 0, buffer, kCertificateKeyIdTextSize))
    {
        buffer[0] = 0;
        return false;
    }
    if (char* blank = std::strchr(buffer, ' '))
        *blank = 0;
    return true;
}

bool CertificateGetDefault(CK_SLOT_ID slot, char* buffer)
{
    if (!buffer)
        return false;
    buffer[0] = 0;
    char* list = nullptr;
    if (HelperPkcs11ReadDataObject(slot, false, &list))
    {
        const char* value = HelperPkcs11PairListFind(list, kCertificateDefaultName);
        // A value of 64 or more characters counts as no default and is not cut. The copy is made
        // before the list is freed.
        if (value && std::strlen(value) < kCertificateKeyIdTextSize)
            std::memcpy(buffer, value, std::strlen(value) + 1);
        std::free(list);
    }
    TraceWrite("Certificate - Default get for slot %d: %s", static_cast<int>(slot), buffer);
    return buffer[0] != 0;
}

bool CertificateIsDefault(const char* defaultText, const uint8_t* der, uint64_t length, char* work)
{
    char own[kCertificateKeyIdTextSize];
    if (!work)
        work = own;
    // The work buffer receives the certificate's own text even when the comparison fails; with a
    // null defaultText it is not touched.
    return defaultText && CertificateGetKeyIdText(der, length, work) &&
           StrCompareNoCase(work, defaultText) == 0;
}

bool CertificateSetDefault(CK_SLOT_ID slot, const uint8_t* der, uint64_t length)
{
    char value[kCertificateKeyIdTextSize] = {};
    // Only a null der asks for removal, which then runs the same path with an empty value; a der
    // of length 0 fails here.
    if (der && !CertificateGetKeyIdText(der, length, value))
        return false;
    char current[kCertificateKeyIdTextSize];
    CertificateGetDefault(slot, current);
    // The current text is empty when the token has no default, so removing a mark that does not
    // exist also ends here.
    if (std::strcmp(current, value) == 0)
        return false;
    char* list = nullptr;
    if (!HelperPkcs11ReadDataObject(slot, false, &list))
        list = nullptr;
    // An unreadable list is passed as null. The old list is freed here only when this call returns
    // null; after success, changed is the one pointer this function still frees.
    char* changed = HelperPkcs11PairListSet(list, kCertificateDefaultName, value);
    if (!changed)
    {
        std::free(list);
        return false;
    }
    const bool written = HelperPkcs11WriteDataObject(slot, false, changed);
    std::free(changed);
    if (!written)
        return false;
    if (value[0])
        TraceWrite("Certificate - Default set for slot %d: %s", static_cast<int>(slot), value);
    else
        TraceWrite("Certificate - Default removed for slot %d", static_cast<int>(slot));
    return true;
}

void CertificateShapeName(int64_t mode, const char* description, char* name, size_t capacity)
{
    if (!name || mode <= 0)
        return;
    // With the description "Reader 0" plus padding, the name "AB12 (3)" and mode 3, this step
    // gives "\\.\Reader 0\AB12 (3)" and the next one cuts it to "\\.\Reader 0\AB12".
    if ((mode & 1) && description)
    {
        size_t n = std::strlen(description);
        while (n && description[n - 1] == ' ')
            --n;
        const std::string shaped = "\\\\.\\" + std::string(description, n) + "\\" + name;
        // A prefixed name that does not fit with its final zero is dropped and the name stays as
        // it was; bit 2 is still applied afterwards.
        if (shaped.size() < capacity)
            std::memcpy(name, shaped.c_str(), shaped.size() + 1);
    }
    if (mode & 2)
        if (char* blank = std::strrchr(name, ' '))
            *blank = 0;
}

void CertificateContainerNameMode(CK_SLOT_ID slot, char* name, size_t capacity)
{
    if (slot == 0 || slot >= kFirstSoftTokenSlot || !name)
        return;
    const int64_t mode = NameMode();
    if (mode <= 0)
        return;
    // The slotDescription field has no final zero of its own. The extra zeroed byte ends the copy,
    // so CertificateShapeName can use strlen on it.
    char description[sizeof(CK_SLOT_INFO::slotDescription) + 1] = {};
    const char* known = nullptr;
    if (mode & 1)
    {
        CK_SLOT_INFO info = {};
        if (WrapperPkcs11().C_GetSlotInfo(slot, &info) == CKR_OK)
        {
            std::memcpy(description, info.slotDescription, sizeof info.slotDescription);
            known = description;
        }
    }
    // Without a description only bit 1 is cleared: mode 3 becomes 2, so the name is still cut but
    // gets no prefix.
    CertificateShapeName(known ? mode : (mode & ~int64_t{1}), known, name, capacity);
}

bool CertificateContainerName(const char* provider, const uint8_t* der, uint64_t length, const uint8_t* label,
                              uint64_t labelLength, CK_SLOT_ID slot, char* name)
{
    if (!name)
        return false;
    name[0] = 0;
    if (!IsSmartCardProvider(provider))
    {
        // A label "abc>1" gives the name "abc". The length test comes first because labelLength -
        // 2 is unsigned and would wrap, and the last limit leaves room for the final zero.
        bool printable = label && labelLength > 2 && label[labelLength - 2] == '>' &&
                         (label[labelLength - 1] == '1' || label[labelLength - 1] == '2') &&
                         labelLength - 2 < kCertificateContainerNameSize;
        for (uint64_t i = 0; printable && i < labelLength - 2; ++i)
            printable = label[i] >= 0x20 && label[i] <= 0x7F;
        if (printable)
        {
            std::memcpy(name, label, static_cast<size_t>(labelLength - 2));
            name[labelLength - 2] = 0;
            return true;
        }
        return CertificateGetIdText(der, length, static_cast<int64_t>(slot), name,
                                    kCertificateContainerNameSize);
    }
    if (slot >= kFirstSoftTokenSlot)
        return false;
    char text[kCertificateContainerNameSize];
    if (!CertificateGetIdText(der, length, static_cast<int64_t>(slot), text, sizeof text))
        return false;
    text[std::min<size_t>(std::strlen(text), 32)] = 0;
    std::string guid(text);
    // The positions count the hyphens already inserted: the breaks after digits 8, 12, 16 and 20
    // become 8, 13, 18 and 23. The size test matters for a short text, such as a bare number,
    // because std::string::insert throws for a position past the end.
    for (size_t at : {8, 13, 18, 23})
        if (at <= guid.size())
            guid.insert(at, 1, '-');
    std::memcpy(name, guid.c_str(), guid.size() + 1);
    return true;
}

bool CertificateGetAuthorityKeyId(CCertificate* record, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return false;
    buffer[0] = 0;
    const uint8_t* value = nullptr;
    uint64_t length = 0;
    // More than 25 bytes leaves room for 6 header bytes and a 20-byte identifier, and makes the
    // fixed index reads below valid. Such a value starts 04 18 30 16 80 14 and has 26 bytes: 24 =
    // 26 - 2, 22 = 24 - 2, 20 = 22 - 2.
    if (!record || record->cert.GetExtension(kOidAuthorityKeyId, &value, &length) != kDerOk || length <= 25)
        return false;
    // 04 L1 30 L2 80 L3 keyIdentifier, each length one byte and each element
    // filling its parent.
    if (value[0] != 0x04 || value[1] >= 0x80 || value[1] + 2u != length || value[2] != 0x30 ||
        value[3] >= 0x80 || value[3] + 2u != value[1] || value[4] != 0x80 || value[5] >= 0x80 ||
        value[5] + 2u != value[3])
        return false;
    const uint8_t* id = value + 6;
    const size_t idLength = value[5];
    // Two digits per byte and the final zero: 20 bytes need a size of at least 41.
    if (2 * idLength + 1 > size)
        return false;
    for (size_t i = 0; i < idLength; ++i)
        std::snprintf(buffer + 2 * i, 3, "%.2X", id[i]);
    return true;
}

bool CertificateGetSubjectKeyId(const uint8_t* der, uint64_t length, uint8_t* out, uint64_t* size)
{
    if (!out || !size)
        return false;
    CDerCert cert;
    // The encoding has to decode first, so bytes that are no certificate get no identifier,
    // although a digest of them could be made.
    if (!CertificateDecode(cert, der, length))
        return false;
    const uint8_t* value = nullptr;
    uint64_t valueLength = 0;
    if (cert.GetExtension(kOidSubjectKeyId, &value, &valueLength) == kDerOk && valueLength < *size)
    {
        std::memcpy(out, value, static_cast<size_t>(valueLength));
        *size = valueLength;
        return true;
    }
    return CertificateKeyIdFromData(der, length, out, size);
}

bool CertificateMatchSlotOrId(const char* selector, const uint8_t* der, uint64_t length)
{
    if (!selector)
        return false;
    if (StrCompareNoCaseN(selector, "Slot", 4) == 0)
        return std::strtoll(selector + 4, nullptr, 10) == 0;
    char id[kCertificateContainerNameSize];
    // Number 0 gives the unshaped text ending in " (0)". That suffix is cut below, so a selector
    // carrying another slot number still matches on its 40 digits.
    if (!CertificateGetIdText(der, length, 0, id, sizeof id))
        return false;
    TraceWrite("Certificate - Match '%s'", id);
    size_t idLength = std::strlen(id);
    if (idLength > kThumbprintDigits && id[idLength - 1] == ')')
        if (char* blank = std::strrchr(id + kThumbprintDigits, ' '))
        {
            *blank = 0;
            idLength = std::strlen(id);
        }
    if (selector[0] == '\\')
    {
        // The selector starts with a backslash, so strrchr finds one. Comparing the shorter length
        // lets a last part with a slot suffix match, while the minimum of 40 refuses a shortened
        // or empty part.
        const char* part = std::strrchr(selector, '\\') + 1;
        const size_t compared = std::min(std::strlen(part), idLength);
        return compared >= kThumbprintDigits && StrCompareNoCaseN(part, id, compared) == 0;
    }
    return StrCompareNoCaseN(selector, id, idLength) == 0;
}

bool CertificateMatchKeyId(const uint8_t* keyId, uint64_t keyIdLength, const uint8_t* der, uint64_t length)
{
    if (!keyId && keyIdLength)
        return false;
    // The 20 extra bytes leave room for the whole SHA-1 fallback even when the key identifier is
    // empty.
    std::vector<uint8_t> subjectKeyId(static_cast<size_t>(keyIdLength) + 20);
    uint64_t size = subjectKeyId.size();
    if (!CertificateGetSubjectKeyId(der, length, subjectKeyId.data(), &size))
        return false;
    // Comparing from the end passes over the OCTET STRING header: a 20-byte key identifier against
    // a 22-byte value starting 04 14 compares the last 20 bytes of both. The test for 0 comes
    // first, so a null keyId is not used.
    const uint64_t n = std::min(size, keyIdLength);
    return n == 0 ||
           std::memcmp(keyId + keyIdLength - n, subjectKeyId.data() + size - n, static_cast<size_t>(n)) == 0;
}
