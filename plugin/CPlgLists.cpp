// The engine's lists (slots, tokens, certificates, keys, languages,
// components, card profiles, configuration keys), the token information
// line several of them share, and the soft-token file of the active slot.
//
// Lists are built when item 0 is asked for and kept until the next item 0,
// so a host reads them from 0 upward; no list changes the active slot.
#include "plugin/CPlg.h"

#include "client/CHelperSession.h"
#include "client/CWrapperPkcs11.h"
#include "client/CertificateIds.h"
#include "client/CertificateLists.h"
#include "client/TokenHelpers.h"
#include "der/crypto/Ecc.h"
#include "der/x509/CCertificate.h"
#include "der/x509/CertificateQueries.h"
#include "foundation/config/CConfig.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/PathText.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/SoftTokenPosition.h"
#include "foundation/helper/Version.h"
#include "foundation/language/Language.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

// The cached lists of the engine record.
enum CachedList
{
    // The values are indexes into m_cachedLists, so that array needs an element for each. The two
    // certificate lists are kept apart because their lines differ. Keys are held as records in
    // m_keys instead.
    kComponents = 0,
    kSlotLines = 1,
    kTokenLines = 2,
    kCertificates = 3,
    kCertificatesEx = 4,
};

constexpr size_t kMaxCertificates = 1024;
// The limit for all slots together, not for each slot.
constexpr size_t kMaxKeys = 128;
// The vendor attributes of our module a key may carry.
constexpr CK_ATTRIBUTE_TYPE kVendorKeyText = 0x80000010;
constexpr CK_ATTRIBUTE_TYPE kVendorKeyValue = 0x80000011;
// No configured PIN type or policy.
constexpr CK_ULONG kNoPinSetting = 0xFFFFFFFF;

// PKCS#11 text fields have a fixed size, are padded with blanks and carry no terminating zero, so
// the size must be passed: "Reader  " becomes "Reader".
std::string TrimRight(const CK_UTF8CHAR* field, size_t size)
{
    std::string text(reinterpret_cast<const char*>(field), size);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0'))
        text.pop_back();
    return text;
}

// The leading number of a list line.
bool LineIsSlot(const std::string& line, uint64_t slot)
{
    // The number ends at the ';', so "12;Reader;" is slot 12 and not slot 1. The digit test is
    // needed because strtoull gives 0 for text without a number and skips leading blanks and
    // signs.
    return std::strtoull(line.c_str(), nullptr, 10) == slot && !line.empty() && line[0] >= '0' &&
           line[0] <= '9';
}

// Slot kind from the letter after the list's base name: 'C'/'c' card slots,
// 'S'/'s' soft tokens, none all slots.  False for any other letter.
bool SlotKind(char letter, bool& cards, bool& soft)
{
    // The terminating zero of a bare "Slot" or "Token" sets both kinds; 'C' sets cards alone.
    cards = letter == 'C' || letter == 'c' || letter == '\0';
    soft = letter == 'S' || letter == 's' || letter == '\0';
    return cards || soft;
}

// A ';' inside a label would shift the fields after it: "a;b" becomes "a b".
void ReplaceSemicolons(std::string& text)
{
    for (char& c : text)
        if (c == ';')
            c = ' ';
}

} // namespace

// ---- Token information ---------------------------------------------------------

uint8_t CPlg::InferKeyUsage(bool verify, bool wrap, bool encrypt, bool derive)
{
    // Gives the same kind of byte as a certificate's key usage, for which it stands in. A key that
    // can't verify yields 0 whatever else it allows; one that only verifies yields 0x40; verify,
    // wrap and encrypt together yield 0x80 + 0x20 + 0x10 = 0xB0.
    if (!verify)
        return 0;
    if (!wrap && !encrypt && !derive)
        return 0x40;
    return static_cast<uint8_t>(0x80 | (wrap ? 0x20 : 0) | (encrypt ? 0x10 : 0) | (derive ? 0x08 : 0));
}

bool CPlg::GetTokenInfo(int64_t slot, std::string& line)
{
    // Negative stands for "no slot"; GetTokenInfoProperty passes -1 that way.
    if (slot < 0)
        return false;
    const CK_SLOT_ID id = static_cast<CK_SLOT_ID>(slot);
    CK_SLOT_INFO slotInfo{};
    CK_RV rv = WrapperPkcs11().C_GetSlotInfo(id, &slotInfo);
    // An unrecognized token is no failure: its line is still made, with the slot's description and
    // empty token fields.
    if (rv != CKR_OK && rv != CKR_TOKEN_NOT_RECOGNIZED)
        return false;
    char label[100] = {}, serial[100] = {}, manufacturer[100] = {}, model[100] = {};
    CK_ULONG minPin = 0, maxPin = 0, pinType = kNoPinSetting, pinPolicy = kNoPinSetting;
    CK_FLAGS flags = 0;
    if (rv == CKR_OK)
    {
        rv = HelperPkcs11GetTokenDisplay(id, label, sizeof label, serial, sizeof serial, manufacturer,
                                         sizeof manufacturer, model, sizeof model, nullptr, 0, &minPin,
                                         &maxPin, &flags, &pinType, &pinPolicy);
        if (rv == CKR_TOKEN_NOT_RECOGNIZED)
        {
            // Drops whatever the helper wrote before it gave up. With the flags at 0 the PIN state
            // below becomes 3.
            label[0] = serial[0] = manufacturer[0] = model[0] = '\0';
            flags = 0;
        }
        else if (rv != CKR_OK)
            return false;
    }
    // The gravest state is tested first, because a token may set several flags at once: "final
    // try" together with "count low" gives 1. 3 means that none of the three is set.
    int pinState = 3;
    if (flags & CKF_USER_PIN_LOCKED)
        pinState = 0;
    else if (flags & CKF_USER_PIN_FINAL_TRY)
        pinState = 1;
    else if (flags & CKF_USER_PIN_COUNT_LOW)
        pinState = 2;
    char text[1024];
    // The order is slot, label, serial, manufacturer, model, an empty field, shortest and longest
    // PIN, PIN state, PIN type, PIN policy, slot description, flags. Hosts find values by
    // position, so the empty sixth field has to stay. An unset PIN type prints as 4294967295, an
    // unset policy as 0xFFFFFFFF.
    std::snprintf(text, sizeof text, "%u;%s;%s;%s;%s;;%u;%u;%u;%u;0x%.8X;%s;0x%.8X",
                  static_cast<unsigned>(id), label, serial, manufacturer, model,
                  static_cast<unsigned>(minPin), static_cast<unsigned>(maxPin), pinState,
                  static_cast<unsigned>(pinType), static_cast<unsigned>(pinPolicy),
                  TrimRight(slotInfo.slotDescription, sizeof slotInfo.slotDescription).c_str(),
                  static_cast<unsigned>(flags));
    line = text;
    return true;
}

bool CPlg::GetTokenInfoProperty(const char*, std::string& text)
{
    // Slot 0 counts as no slot here.
    return GetTokenInfo(m_slotId ? static_cast<int64_t>(m_slotId) : -1, text);
}

// ---- Slots and tokens -------------------------------------------------------------

bool CPlg::EnumSlot(const char* name, int index, std::string& item)
{
    CWrapperPkcs11& p11 = WrapperPkcs11();
    std::vector<std::string>& lines = m_cachedLists[kSlotLines];
    // The list is built before the name is checked, so item 0 refreshes the slots even for a name
    // that is then refused. EnumToken relies on the m_slots left by this refresh.
    if (index == 0)
    {
        lines.clear();
        RefreshSlotList();
        for (const uint64_t slot : m_slots)
        {
            CK_SLOT_INFO info{};
            if (p11.C_GetSlotInfo(slot, &info) != CKR_OK)
                continue;
            char label[64] = {};
            // Without a token the third field stays empty, as in "3;Reader;".
            if (info.flags & CKF_TOKEN_PRESENT)
                HelperGetTokenLabel(slot, label, sizeof label, nullptr);
            lines.push_back(std::to_string(slot) + ";" +
                            TrimRight(info.slotDescription, sizeof info.slotDescription) + ";" + label);
        }
    }
    // At most 8 characters: "Slot" alone or followed by "Card" or "Soft".
    if (StrCompareNoCaseN(name, "Slot", 4) != 0 || std::strlen(name) > 8)
        return false;
    bool cards = false, soft = false;
    if ((name[4] && StrCompareNoCase(name + 4, "Card") != 0 && StrCompareNoCase(name + 4, "Soft") != 0) ||
        !SlotKind(name[4], cards, soft))
        return false;
    // The index counts slots of the wanted kind, not lines, and the list may lack slots that
    // couldn't be queried. Hence the line is looked up by slot number.
    const int64_t slot = GetSlotByIndex(cards, soft, index);
    if (slot < 0)
        return false;
    for (const std::string& line : lines)
        if (LineIsSlot(line, static_cast<uint64_t>(slot)))
        {
            item = line;
            return true;
        }
    return false;
}

bool CPlg::EnumToken(const char* name, int index, std::string& item)
{
    CWrapperPkcs11& p11 = WrapperPkcs11();
    std::vector<std::string>& lines = m_cachedLists[kTokenLines];
    if (index == 0)
    {
        lines.clear();
        // Has to restart with the list, else the offset of the last walk would shift this one.
        m_tokenSkip = 0;
        // Takes the slots as the last refresh left them; unlike EnumSlot, it doesn't refresh them
        // itself.
        for (const uint64_t slot : m_slots)
        {
            CK_SLOT_INFO info{};
            std::string line;
            if (p11.C_GetSlotInfo(slot, &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT) &&
                GetTokenInfo(static_cast<int64_t>(slot), line))
                lines.push_back(std::move(line));
        }
    }
    if (StrCompareNoCaseN(name, "Token", 5) != 0 ||
        (name[5] && StrCompareNoCase(name + 5, "Card") != 0 && StrCompareNoCase(name + 5, "Soft") != 0))
        return false;
    bool cards = false, soft = false;
    // The result can be ignored: the name check has left only 'C', 'S' in either case, or the
    // terminating zero.
    SlotKind(name[5], cards, soft);
    // Slots without a token are passed over; the skip counter carries the
    // offset to the next index.
    for (int64_t slot = GetSlotByIndex(cards, soft, index + static_cast<int>(m_tokenSkip)); slot >= 0;
         slot = GetSlotByIndex(cards, soft, index + static_cast<int>(++m_tokenSkip)))
    {
        // With slots 1, 2 and 3 and no token in 2, index 0 finds slot 1. Index 1 meets slot 2,
        // which has no line, so the skip becomes 1 and position 2 finds slot 3. Index 2 then asks
        // for position 3 and ends. This holds only for indexes read in sequence, and as the
        // counter is shared, one listing must end before another begins.
        for (const std::string& line : lines)
            if (LineIsSlot(line, static_cast<uint64_t>(slot)))
            {
                item = line;
                return true;
            }
    }
    return false;
}

// ---- Certificates and keys ----------------------------------------------------------

bool CPlg::EnumCertificate(int index, bool extended, std::string& item)
{
    std::vector<std::string>& lines = m_cachedLists[extended ? kCertificatesEx : kCertificates];
    if (index == 0)
    {
        lines.clear();
        // The trailing parentheses zero the array; the loop below takes the first null as the end
        // of the list.
        std::unique_ptr<CCertificate*[]> list(new CCertificate*[kMaxCertificates]());
        // Certificates from outside the tokens are asked for only when this flag is set.
        const bool stores = (m_flags & kPlgFlagAllowExternalCert) != 0;
        CertificateListCollect(list.get(), kMaxCertificates, m_keyUsage, m_issuers.c_str(),
                               m_subjects.c_str(), false, stores, false);
        for (size_t i = 0; i < kMaxCertificates && list[i]; ++i)
        {
            lines.push_back(GetCertificateInfo(list[i], extended));
            // The collected certificates belong to this method; the cached line is text and
            // doesn't need them any more.
            CertificateFree(list[i]);
        }
    }
    if (index < 0 || static_cast<size_t>(index) >= lines.size())
        return false;
    item = lines[static_cast<size_t>(index)];
    return true;
}

int CPlg::CollectKeys()
{
    // Records of earlier calls go first, so a token that was removed leaves no keys behind.
    m_keys.clear();
    CWrapperPkcs11& p11 = WrapperPkcs11();
    for (const uint64_t slot : m_slots)
    {
        // Also keeps the room passed to FindObjects above zero: with 100 keys held, the next slot
        // may add 28.
        if (m_keys.size() >= kMaxKeys)
            break;
        CK_SLOT_INFO info{};
        if (p11.C_GetSlotInfo(slot, &info) != CKR_OK || !(info.flags & CKF_TOKEN_PRESENT))
            continue;
        CHelperSession session(slot);
        if (!session.IsOpen())
            continue;
        // Public keys are searched, not private ones, and only those stored on the token; session
        // objects don't match.
        CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
        CK_BBOOL onToken = CK_TRUE;
        CK_ATTRIBUTE match[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                                {CKA_TOKEN, &onToken, sizeof onToken}};
        std::vector<CK_OBJECT_HANDLE> keys(kMaxKeys);
        const CK_ULONG found = session.FindObjects(match, 2, keys.data(), kMaxKeys - m_keys.size());
        for (CK_ULONG k = 0; k < found; ++k)
        {
            uint8_t id[64] = {}, label[64] = {};
            CK_KEY_TYPE keyType = 0;
            CK_BBOOL verify = CK_FALSE, wrap = CK_FALSE, encrypt = CK_FALSE, derive = CK_FALSE;
            // The code below reads the ID length from read[0] and the label length from read[1],
            // so these two must keep their places.
            CK_ATTRIBUTE read[] = {{CKA_ID, id, sizeof id},
                                   {CKA_LABEL, label, sizeof label - 1},
                                   {CKA_KEY_TYPE, &keyType, sizeof keyType},
                                   {CKA_VERIFY, &verify, sizeof verify},
                                   {CKA_WRAP, &wrap, sizeof wrap},
                                   {CKA_ENCRYPT, &encrypt, sizeof encrypt},
                                   {CKA_DERIVE, &derive, sizeof derive}};
            // The call fails as a whole if an attribute is missing or too long for its buffer; a
            // key with an ID over 64 bytes is therefore left out.
            if (p11.C_GetAttributeValue(session.Handle(), keys[k], read, 7) != CKR_OK)
                continue;
            PlgKeyRecord record;
            record.slot = slot;
            // After the call ulValueLen holds the true length, so neither value needs a
            // terminating zero.
            record.label.assign(reinterpret_cast<char*>(label), read[1].ulValueLen);
            record.id.assign(id, id + read[0].ulValueLen);
            record.keyType = keyType;
            char vendorText[64] = {};
            CK_ULONG vendorValue = 0;
            // Asked for separately: a module that doesn't know these attributes fails the whole
            // call, and in the request above that would lose the key. Here the record just keeps
            // its defaults.
            CK_ATTRIBUTE vendor[] = {{kVendorKeyText, vendorText, sizeof vendorText - 1},
                                     {kVendorKeyValue, &vendorValue, sizeof vendorValue}};
            if (p11.C_GetAttributeValue(session.Handle(), keys[k], vendor, 2) == CKR_OK)
            {
                record.vendorText.assign(vendorText, vendor[0].ulValueLen);
                record.vendorValue = vendorValue;
            }
            if (keyType == CKK_RSA)
            {
                CK_ULONG bits = 0;
                CK_ATTRIBUTE size = {CKA_MODULUS_BITS, &bits, sizeof bits};
                if (p11.C_GetAttributeValue(session.Handle(), keys[k], &size, 1) == CKR_OK)
                    record.size = bits;
            }
            else if (keyType == CKK_EC)
            {
                // An EC key has no modulus, so its size comes from the curve named in the
                // parameters. Parameters longer than 64 bytes or an unknown curve leave the size
                // unset.
                uint8_t params[64] = {};
                CK_ATTRIBUTE size = {CKA_EC_PARAMS, params, sizeof params};
                uint64_t bits = 0;
                if (p11.C_GetAttributeValue(session.Handle(), keys[k], &size, 1) == CKR_OK &&
                    EccCurveBitsFromOid(params, size.ulValueLen, bits))
                    record.size = bits;
            }
            // The key usage of the token certificate of the same identifier,
            // else what the key's own attributes allow.
            uint8_t usage = 0;
            CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
            CK_ATTRIBUTE certMatch[] = {{CKA_CLASS, &certClass, sizeof certClass},
                                        {CKA_ID, id, read[0].ulValueLen}};
            CK_OBJECT_HANDLE certificate = 0;
            std::vector<uint8_t> der;
            // There is room for one handle, so the first match counts if several certificates
            // share the ID. A certificate that can't be read, or whose usage is 0, leads to the
            // inferred value as well.
            if (session.FindObjects(certMatch, 2, &certificate, 1) == 1 &&
                session.ReadAttribute(certificate, CKA_VALUE, &der, 64 * 1024) == CKR_OK &&
                CertificateGetKeyUsage(der.data(), der.size(), &usage) && usage)
                record.usage = usage;
            else
                record.usage = InferKeyUsage(verify, wrap, encrypt, derive);
            m_keys.push_back(std::move(record));
        }
    }
    return 0;
}

bool CPlg::EnumKey(int index, std::string& item)
{
    if (index == 0)
        CollectKeys();
    if (index < 0 || static_cast<size_t>(index) >= m_keys.size())
        return false;
    const PlgKeyRecord& key = m_keys[static_cast<size_t>(index)];
    // The slot fills the first two fields. An RSA key in slot 5 with ID 0A 1F, label "Key", usage
    // 0xB0, 2048 bits and no vendor data gives "5;5;0A1F;Key;rsa;176;2048;;0x00000000;".
    std::string text = std::to_string(key.slot) + ";" + std::to_string(key.slot) + ";";
    char hex[3];
    for (const uint8_t byte : key.id)
    {
        std::snprintf(hex, sizeof hex, "%.2X", byte);
        text += hex;
    }
    std::string label = key.label, vendor = key.vendorText;
    // Works on copies; the records keep their text as read.
    ReplaceSemicolons(label);
    ReplaceSemicolons(vendor);
    text += ";" + label + ";";
    text += key.keyType == CKK_RSA ? "rsa" : key.keyType == CKK_EC ? "ecc" : "";
    char value[16];
    std::snprintf(value, sizeof value, ";0x%.8X;", static_cast<unsigned>(key.vendorValue));
    text += ";" + std::to_string(key.usage) + ";" + std::to_string(key.size) + ";" + vendor + value;
    // The cut takes from the end, so the vendor fields go first.
    if (text.size() > 319)
        text.resize(319);
    item = std::move(text);
    return true;
}

// ---- Languages, components, profiles, configuration keys ---------------------------------

bool CPlg::EnumLanguage(int index, std::string& item)
{
    char name[256] = {};
    size_t position = 0;
    // The cursor starts anew on each call, so item 2 takes three steps. A negative index takes
    // none and yields an empty name with true.
    for (int i = 0; i <= index; ++i)
        if (!LanguageEnum(name, sizeof name, &position))
            return false;
    item = name;
    return true;
}

bool CPlg::EnumComponent(int index, std::string& item)
{
    std::vector<std::string>& lines = m_cachedLists[kComponents];
    if (index == 0)
    {
        lines.clear();
        char folder[kHelperMaxPath] = {};
        if (GetInstallDirectory(folder, sizeof folder))
        {
            const std::string pattern = std::string(ProductIdentityPrefix()) + "*.so";
            char** files = nullptr;
            const size_t count = HelperFindFiles(folder, pattern.c_str(), &files);
            char name[128] = {};
            GetProductName(name, sizeof name);
            // The added blank makes the match end at a whole word: for a product "Sign", "Sign
            // Core" is shown as "Core" but "Signer Core" stays whole.
            const std::string product = std::string(name) + " ";
            for (size_t i = 0; i < count; ++i)
            {
                char version[64] = {}, description[256] = {};
                // A library without a description is left out of the list.
                if (!HelperGetVersionValue(files[i], "FileDescription", description, sizeof description))
                    continue;
                HelperGetFileVersion(files[i], 4, false, false, true, version, sizeof version);
                const char* shown = description;
                if (StrCompareNoCaseN(shown, product.c_str(), product.size()) == 0)
                    shown += product.size();
                std::string line = std::string(files[i]) + ";" + version + ";" + shown;
                if (line.size() > 771)
                    line.resize(771);
                lines.push_back(std::move(line));
            }
            // Each name and then the array itself are freed here; the lines hold copies.
            for (size_t i = 0; i < count; ++i)
                std::free(files[i]);
            std::free(files);
        }
    }
    if (index < 0 || static_cast<size_t>(index) >= lines.size())
        return false;
    item = lines[static_cast<size_t>(index)];
    return true;
}

bool CPlg::EnumProfile(int index, std::string& item)
{
    item.clear();
    // Returns true in every case, so a host can't take false as the end of this list: an index
    // outside 0 to 99 or a profile not configured gives an empty item.
    if (index < 0 || index >= 100)
        return true;
    CConfig config;
    char value[256] = {};
    // The entries are numbered from 1: index 0 reads "1" and index 99 reads "100".
    if (config.OpenGlobal(0) == CKR_OK &&
        config.GetString("SmartCardProfile", std::to_string(index + 1).c_str(), value, sizeof value, true) ==
            CKR_OK)
        item = value;
    return true;
}

bool CPlg::EnumConfigKey(bool global, const char* section, int index, std::string& item)
{
    if (index < 0)
        return false;
    CConfig config;
    if ((global ? config.OpenGlobal(0) : config.OpenLocal(0, false)) != CKR_OK)
        return false;
    char key[64] = {};
    uint32_t position = 0;
    // Walks from the first entry on each call. A change to the section between two calls can
    // therefore shift the items.
    for (int i = 0; i <= index; ++i)
        if (config.EnumEntries(true, section, key, sizeof key, &position) != CKR_OK)
            return false;
    item = key;
    return true;
}

// ---- The soft token of the active slot -----------------------------------------------------

bool CPlg::GetTokenPath(const char*, std::string& text)
{
    char path[260] = {};
    // An active slot of 0 means that there is none.
    if (!m_activeSlot || HelperPkcs11GetSoftTokenFile(m_activeSlot, path, sizeof path) != CKR_OK || !path[0])
        return false;
    text = path;
    return true;
}

bool CPlg::IsBelowFolder(const char* file, const char* root)
{
    // Both made canonical (links resolved), then compared at a folder
    // boundary: "<root>/../x" and "<root>x/y" do not lie below the root.
    char* realFile = realpath(file, nullptr);
    // With a null buffer realpath allocates the result, which is freed below. It gives null for a
    // path that doesn't exist, and the answer is then false.
    char* realRoot = realpath(root, nullptr);
    bool below = false;
    if (realFile && realRoot)
    {
        std::string folder = realRoot;
        // The root "/" already ends in a slash; a second one would match nothing.
        if (folder.empty() || folder.back() != '/')
            folder += '/';
        // Strictly longer, so the root isn't below itself. With "/a/tok/" as folder, "/a/tokx/f"
        // differs at the seventh character and is refused.
        below = std::strlen(realFile) > folder.size() &&
                std::strncmp(realFile, folder.c_str(), folder.size()) == 0;
    }
    std::free(realFile);
    std::free(realRoot);
    return below;
}

bool CPlg::GetTokenData(const char*, std::string& text)
{
    char extension[16] = {}, root[kHelperMaxPath] = {}, file[260] = {};
    if (!HelperGetSoftTokenExtension(extension, sizeof extension) ||
        !HelperGetSoftTokenRoot(nullptr, extension, root, sizeof root) || !m_activeSlot ||
        HelperPkcs11GetSoftTokenFile(m_activeSlot, file, sizeof file) != CKR_OK || !file[0])
        return false;
    // Points at the dot itself, so the configured extension must include its dot to match.
    const char* dot = std::strrchr(file, '.');
    if (!dot || StrCompareNoCase(dot, extension) != 0)
    {
        TraceWrite("Plg - Bad soft token file extension");
        return false;
    }
    if (!IsBelowFolder(file, root))
    {
        TraceWrite("Plg - Bad soft token file location");
        return false;
    }
    char* content = nullptr;
    const size_t length = HelperReadFile(&content, file);
    if (!content || !length)
    {
        // A buffer may exist even when the length is 0.
        std::free(content);
        return false;
    }
    TraceWrite("Plg - Token data '%s' %d bytes", file, static_cast<int>(length));
    uint8_t id[8] = {};
    uint64_t idLength = sizeof id;
    char* base64 = nullptr;
    // Both steps read the content, so it is freed only after them. The Base64 text is made only
    // once the key ID was found.
    const bool ok = CertificateKeyIdFromData(content, length, id, &idLength) &&
                    Base64EncodeAlloc(&base64, content, length) >= 0;
    std::free(content);
    if (!ok)
        return false;
    // Eight bytes make 16 digits and the terminating zero. Bytes of the ID that were not filled in
    // show as 00.
    char hex[17] = {};
    for (size_t i = 0; i < 8; ++i)
        std::snprintf(hex + 2 * i, 3, "%.2X", id[i]);
    // Base64 has no ';', so the separator can't be mistaken for data.
    text = std::string(base64) + ";" + hex;
    std::free(base64);
    return true;
}

int CPlg::LoadContent()
{
    RefreshSlotList();
    CWrapperPkcs11& p11 = WrapperPkcs11();
    for (const uint64_t slot : m_slots)
    {
        CK_SLOT_INFO info{};
        CK_TOKEN_INFO token{};
        // Asking every token makes the module read every card.
        if (p11.C_GetSlotInfo(slot, &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT))
            p11.C_GetTokenInfo(slot, &token);
    }
    std::string first;
    // The item itself is dropped. The call is made for its effect of building the extended list,
    // which stays cached; a failure doesn't change the result of 0.
    EnumCertificate(0, true, first);
    return 0;
}

// ---- Dispatch handlers ------------------------------------------------------------------------

bool CPlg::EnumSlotProperty(const char* argument, int index, std::string& item)
{
    // The argument is what follows "Slot" in the name, so the full name is put together again:
    // "Card" gives "SlotCard", an empty argument the plain "Slot".
    return EnumSlot(("Slot" + std::string(argument)).c_str(), index, item);
}

bool CPlg::EnumTokenProperty(const char* argument, int index, std::string& item)
{
    return EnumToken(("Token" + std::string(argument)).c_str(), index, item);
}

bool CPlg::EnumCertificateProperty(const char* argument, int index, std::string& item)
{
    // Here the argument is compared as a whole name, not as a suffix; anything but "CertificateEx"
    // gets the plain list.
    return EnumCertificate(index, StrCompareNoCase(argument, "CertificateEx") == 0, item);
}

bool CPlg::EnumKeyProperty(const char*, int index, std::string& item)
{
    return EnumKey(index, item);
}

bool CPlg::EnumLanguageProperty(const char*, int index, std::string& item)
{
    return EnumLanguage(index, item);
}

bool CPlg::EnumComponentProperty(const char*, int index, std::string& item)
{
    return EnumComponent(index, item);
}

bool CPlg::EnumProfileProperty(const char*, int index, std::string& item)
{
    return EnumProfile(index, item);
}

bool CPlg::EnumLocalConfigKey(const char* argument, int index, std::string& item)
{
    // The argument names the section whose keys are listed.
    return EnumConfigKey(false, argument, index, item);
}

bool CPlg::EnumGlobalConfigKey(const char* argument, int index, std::string& item)
{
    return EnumConfigKey(true, argument, index, item);
}

int CPlg::InvokeLoadContent(const char*)
{
    return LoadContent();
}
