// The PrimeMD profile's reading side (see CProfilePrimeMD.h): construction,
// the card information, token label and serial, PINs, change detection and
// the enumerators.
#include "pkcs11/profiles/primemd/CProfilePrimeMD.h"

#include "foundation/trace/Trace.h"
#include "pkcs11/profiles/ProfileFeatures.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>

namespace
{

// Room for one file read. ReadCardFile trims its buffer to the length read, and LoadDataObjects
// uses the same room for a data record.
constexpr uint64_t kFileRoom = 16384;
// Set in the LoadDataObjects counter once the built-in objects are done. The bits below it count
// the data files already passed, so 0x80000002 means two are behind.
constexpr uint64_t kDataCounterFiles = 0x80000000ull;
// Counter values 0 to 3 in LoadDataObjects each name one object that needs no entry in the file
// list.
constexpr uint64_t kBuiltInObjects = 4;

// The control files in the order they are read (the key map only on the
// key-map variant).
const uint16_t kControlFiles[] = {0x0202, 0x0001, 0x0002, 0x0005, 0x0004,
                                  0x0003, 0x0012, 0x0101, 0x0102, 0x0204};

// Borrows the vector's storage, so the view holds only while the vector lives and is not resized.
// An empty vector gives length 0 and a null pointer.
ProfileBytes Bytes(const std::vector<uint8_t>& bytes)
{
    return ProfileBytes{bytes.size(), bytes.empty() ? nullptr : bytes.data()};
}

// Borrows the string's characters, so callers pass strings that outlive the call, such as m_model
// or a stored label, never a temporary.
ProfileBytes Text(const std::string& text)
{
    return ProfileBytes{text.size(), reinterpret_cast<const uint8_t*>(text.data())};
}

// A literal, which lives as long as the program.
ProfileBytes Literal(const char* text)
{
    return ProfileBytes{std::strlen(text), reinterpret_cast<const uint8_t*>(text)};
}

// Bit n of the mask stands for credential n. With the PUK at index 3 and the administrator at 0,
// mask 0x09 gives "PUK/SO-KEY" and 0x08 gives "PUK". A role without a credential is ruled out
// before its index is used as a shift count.
const char* UnlockText(uint8_t mask, const std::array<uint8_t, kRoleCount>& roles)
{
    const bool puk = roles[kRolePuk] != kPrimeMdNone && (mask & (1u << roles[kRolePuk])) != 0;
    const bool so =
        roles[kRoleAdministrator] != kPrimeMdNone && (mask & (1u << roles[kRoleAdministrator])) != 0;
    return puk && so ? "PUK/SO-KEY" : puk ? "PUK" : so ? "SO-KEY" : "NONE";
}

} // namespace

// Resets the whole path, then sets the file id, high byte first. File 0x0202 becomes 02 02, or 3F
// 00 02 02 when the path starts at the master file.
void PrimeMdFilePath(CardPath* path, uint16_t fileId, bool underMf)
{
    *path = CardPath();
    const uint8_t bytes[4] = {0x3F, 0x00, static_cast<uint8_t>(fileId >> 8), static_cast<uint8_t>(fileId)};
    if (underMf)
        path->SetPath(bytes, 4);
    else
        path->SetPath(bytes + 2, 2);
}

// The version 1.0 and the empty roles are starting values: ReadCardInformation replaces the
// version with the card's own once the application is selected.
CProfilePrimeMD::CProfilePrimeMD(CCardGemaltoIDPrimeMD* card, CCache* cache) : CProfile(card, cache), md(card)
{
    versionMajor = 1;
    versionMinor = 0;
    profileId = PROFILE_ID_PRIMEMD;
    roles.fill(kPrimeMdNone);
    md->SelectApplet(&applicationId);
}

CProfilePrimeMD::~CProfilePrimeMD() = default;

// Makes the profile only when the type code and the actual class of the card agree. Null covers a
// missing card, another kind of card and a failed allocation alike, and the caller owns the
// returned object.
CProfile* MakeProfilePrimeMD(CCard* card, CCache* cache, const uint8_t*, uint64_t, uint32_t)
{
    if (card == nullptr || card->typeCode != CARD_TYPE_IDPRIME_MD)
        return nullptr;
    auto* md = dynamic_cast<CCardGemaltoIDPrimeMD*>(card);
    if (md == nullptr)
        return nullptr;
    return new (std::nothrow) CProfilePrimeMD(md, cache);
}

// ---- Initialisation -------------------------------------------------------------------

CK_RV CProfilePrimeMD::Initialize()
{
    // The base class must be ready before any file is read. ReadCardInformation itself returns
    // CKR_OK even if files are missing, so only a base failure stops initialisation.
    const CK_RV rv = CProfile::Initialize();
    if (rv != CKR_OK)
    {
        TraceWrite("ProfilePrimeMD - Generic initialize failed");
        return rv;
    }
    return ReadCardInformation();
}

// Reads a file without a PIN through ReadObjectData, so its special cases apply here too. The span
// carries the room in and the length read out. On failure the content is left empty.
bool CProfilePrimeMD::ReadCardFile(uint16_t fileId, std::vector<uint8_t>* content)
{
    content->assign(kFileRoom, 0);
    CardPath path;
    PrimeMdFilePath(&path, fileId, false);
    CardSpan span{content->size(), content->data()};
    if (ReadObjectData(&path, &span, nullptr, 0) != CKR_OK)
    {
        content->clear();
        return false;
    }
    // The clamp keeps the resize from ever growing the buffer past what was read into.
    content->resize(static_cast<size_t>(std::min<uint64_t>(span.length, kFileRoom)));
    return true;
}

// Settings come first, then the serial, the application, the control files and last the texts
// built from them. A file that cannot be read is skipped and leaves its members as they were.
CK_RV CProfilePrimeMD::ReadCardInformation()
{
    singleUsePin = CardNumber(profile_settings::kPrimeMdSingleUsePin);
    storeLabel = CardSwitch(profile_settings::kPrimeMdStoreLabel);
    decimalKeyIndex = CardSwitch(profile_settings::kPrimeMdDecimalKeyIndex);
    if (decimalKeyIndex)
        TraceWrite("ProfilePrimeMD - Use bad decimal key index");
    // The cache id first: the files below are cached under it.
    GetSerialNumberPadded(nullptr, 0);
    if (SelectApplication(nullptr) == CKR_OK)
    {
        versionMajor = card->versionMajor;
        versionMinor = card->versionMinor;
        std::vector<uint8_t> content;
        // The order carries dependencies: policies (0x0004) come before the credentials (0x0003)
        // whose trace shows them, and the key map (0x0005) before the container map (0x0204) that
        // fills its gaps.
        for (uint16_t fileId : kControlFiles)
        {
            if (fileId == 0x0005 && !IsKeyMapVariant())
                continue;
            if (ReadCardFile(fileId, &content))
                ParseCardFile(fileId, content.data(), content.size());
        }
        // The lookup needs the file list, which the loop above has parsed from file 0x0101.
        if (const PrimeMdFileEntry* tinfo = FindFile("p11", "tinfo"))
            if (ReadCardFile(tinfo->fileId, &content))
            {
                storedLabel = ParsePrimeMdTokenInfo(content.data(), content.size());
                if (!storedLabel.empty())
                    TraceWrite("ProfilePrimeMD - Using stored label '%s'", storedLabel.c_str());
            }
    }
    // Kept as a member because LoadDataObjects hands out a view of it. It is set last since a
    // stored label takes precedence.
    m_model = ModelText();
    return CKR_OK;
}

// Replaces the members belonging to one control file. Besides the initial read, CheckUpdateCounter
// and MarkCardUpdated call it with file 0x0202 to bring the held copy up to date. Unknown file ids
// are ignored.
void CProfilePrimeMD::ParseCardFile(uint16_t fileId, const uint8_t* bytes, uint64_t length)
{
    switch (fileId)
    {
    case 0x0202:
        // Only a file that parses replaces the raw copy that CheckUpdateCounter compares against.
        // The cache is told of the freshness value only when there is an id to file it under,
        // which GetSerialNumber sets.
        if (cardCache.Parse(bytes, length))
        {
            cardCacheRead = true;
            std::memcpy(cardCacheBytes, bytes, kCardCacheFileSize);
            if (cache != nullptr && cacheId.length != 0)
                cache->CheckUpdateCounter(cacheId.data, cacheId.length, cardCache.filesFreshness);
        }
        else
            TraceWrite("ProfilePrimeMD - Bad card cache file (%u bytes)", length);
        break;
    case 0x0001:
        if (ParsePrimeMdCardInfo(bytes, length, &cardInfo))
            TraceWrite("ProfilePrimeMD - Free: %u containers, %u bytes", cardInfo.freeContainers,
                       cardInfo.freeMemory);
        break;
    case 0x0002:
        keyInfo = ParsePrimeMdKeyInfo(bytes, length);
        break;
    case 0x0005:
        keyMap = ParsePrimeMdKeyMap(bytes, length);
        for (const PrimeMdKeyMapEntry& e : keyMap)
            TraceWrite("ProfilePrimeMD - Key id 0x%.2X %s-%u %s (%s / %s%u)", e.reference,
                       e.algorithm == 1 ? "ecc" : "rsa", e.bits, e.pin == 4 ? "pin2" : "pin1",
                       e.purpose == 1 ? "signature" : "keyexchange", e.kind == 0 ? "unused" : "container ",
                       e.container);
        break;
    case 0x0004:
        policies = ParsePrimeMdPolicies(bytes, length);
        break;
    case 0x0003:
    {
        credentials = ParsePrimeMdCredentials(bytes, length);
        // The roles were worked out from the previous credentials, so they are marked stale before
        // GetCredentialIndex is asked and before roles is read below.
        rolesKnown = false;
        const char* names[] = {"PIN1", "PIN2", "PIN3"};
        for (size_t r = 0; r < 3; ++r)
        {
            // PIN types are single bits, so r = 0, 1, 2 asks for types 1, 2 and 4.
            const uint8_t n = GetCredentialIndex(static_cast<uint8_t>(1u << (r == 2 ? 2 : r)));
            if (n == kPrimeMdNone)
                continue;
            // Policies and credentials share one index. A credential beyond the end of the policy
            // list gets the default policy.
            const PrimeMdPinPolicy p = n < policies.size() ? policies[n] : PrimeMdPinPolicy();
            TraceWrite("ProfilePrimeMD - Credential %s available (size %u-%u, unlock %s, single-use %s)",
                       names[r], p.minimum, p.maximum, UnlockText(credentials[n].unblockMask, roles),
                       IsSingleUse(static_cast<uint8_t>(1u << (r == 2 ? 2 : r))) ? "ON" : "OFF");
        }
        if (roles[kRolePuk] != kPrimeMdNone)
        {
            const uint8_t n = roles[kRolePuk];
            const PrimeMdPinPolicy p = n < policies.size() ? policies[n] : PrimeMdPinPolicy();
            TraceWrite("ProfilePrimeMD - Credential PUK available (size %u-%u)", p.minimum, p.maximum);
        }
        if (roles[kRoleAdministrator] != kPrimeMdNone)
            TraceWrite("ProfilePrimeMD - Credential SO-KEY available");
        break;
    }
    case 0x0101:
    {
        uint8_t used = 0;
        fileList = ParsePrimeMdFileList(bytes, length, &used);
        // The file is one leading byte followed by records of 21 bytes: 43 bytes hold two records,
        // 44 are reported as damaged. The report is only a trace, and the entries that were parsed
        // stay in use.
        if (length < 1 || (length - 1) % 21 != 0 || used > fileList.size())
            TraceWrite("ProfilePrimeMD - Damaged file list (%u bytes, %u entries in use)", length, used);
        for (const PrimeMdFileEntry& e : fileList)
        {
            if (e.fileId == 0)
                continue;
            if (e.directory.empty())
                TraceWrite("ProfilePrimeMD - File /%s (%.4Xh)", e.name.c_str(), e.fileId);
            else
                TraceWrite("ProfilePrimeMD - File /%s/%s (%.4Xh)", e.directory.c_str(), e.name.c_str(),
                           e.fileId);
        }
        break;
    }
    case 0x0204:
        containers = ParseContainerMap(bytes, length);
        if (length % kContainerRecordSize != 0)
            TraceWrite("ProfilePrimeMD - Damaged container map (%u bytes)", length);
        // Ids belong to containers by position, so a new map discards them and sizes both lists to
        // match. The enumerators index m_ids with the container number.
        m_ids.assign(containers.size(), {});
        m_idKnown.assign(containers.size(), 0);
        if (HasKeyMap())
            for (size_t j = 0; j < containers.size(); ++j)
            {
                if (containers[j].IsFree())
                    continue;
                // Only entries in use count as naming the container. An unused entry may carry the
                // same number without meaning it.
                bool named = false;
                for (const PrimeMdKeyMapEntry& e : keyMap)
                    named = named || (e.kind != 0 && e.container == j);
                // A used container that no entry names is matched with the unused entry at its own
                // position. For container 2, keyMap[2] takes container 2 and kind 1 if the
                // container has exchange bits, else 2. This changes the table in memory, not the
                // card.
                if (!named && j < keyMap.size() && keyMap[j].kind == 0)
                {
                    keyMap[j].container = static_cast<uint8_t>(j);
                    keyMap[j].kind = containers[j].exchangeBits != 0 ? 1 : 2;
                    TraceWrite("ProfilePrimeMD - Assume key id 0x%.2X used by container %u",
                               keyMap[j].reference, j);
                }
            }
        break;
    default:
        break;
    }
}

// A label stored on the card wins over the names by variant. GetTokenLabel starts from this text
// as well.
std::string CProfilePrimeMD::ModelText() const
{
    if (!storedLabel.empty())
        return storedLabel;
    return IsKeyMapVariant() ? "IDPrime SIS" : "IDPrime MD";
}

// A missing setting gives the row's default. A configured one is clamped to the row's range, so 25
// with a maximum of 10 yields 10.
uint32_t CProfilePrimeMD::CardNumber(const SettingRow& row)
{
    uint32_t number = 0;
    if (!GetCardConfigNumber(row.section, row.key, 0, &number))
        return static_cast<uint32_t>(row.number);
    return static_cast<uint32_t>(std::clamp<int64_t>(number, row.minimum, row.maximum));
}

bool CProfilePrimeMD::CardSwitch(const SettingRow& row)
{
    bool flag = row.number != 0;
    return GetCardConfigBool(row.section, row.key, 0, &flag) ? flag : row.number != 0;
}

// ---- Token label and serial -----------------------------------------------------------

CK_RV CProfilePrimeMD::GetTokenLabel(uint8_t pinType, char* out, uint64_t size, bool suffix)
{
    // The result is a fixed field filled up with blanks and has no terminating zero, so size is
    // the full field width.
    if (out == nullptr || size == 0)
        return CKR_ARGUMENTS_BAD;
    std::string text = ModelText().substr(0, static_cast<size_t>(size));
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    // The PIN's name is added only where there is more than one PIN to tell apart. If its details
    // cannot be had, the plain label is returned and the call still succeeds.
    if (suffix && pinType != CARD_PIN_NONE && GetPinCount() > 1)
    {
        PinInfo info;
        if (GetPinInfo(pinType, &info) == CKR_OK && info.label[0] != 0)
        {
            std::string name(info.label);
            // Limiting the name to half the field leaves room for the model: in a field of 32 the
            // name gets at most 16 characters.
            name = name.substr(0, static_cast<size_t>(size / 2));
            // The 3 stands for the blank and the two brackets. With size 32 and "Signature" (9),
            // 20 characters remain for the model, so "IDPrime MD (Signature)" fits whole.
            const size_t room = static_cast<size_t>(size) > name.size() + 3 ? size - name.size() - 3 : 0;
            if (text.size() > room)
                text.resize(room);
            while (!text.empty() && text.back() == ' ')
                text.pop_back();
            text += " (" + name + ")";
        }
    }
    std::memset(out, ' ', size);
    // In a very small field the suffix alone can exceed the size, hence the limit on the copy.
    std::memcpy(out, text.data(), std::min<size_t>(text.size(), size));
    return CKR_OK;
}

// Asks the card once and answers later calls from m_serial. The first success also sets cacheId,
// so a call with null arguments serves just to load both. The text is not terminated; length takes
// the room in and returns the length written.
CK_RV CProfilePrimeMD::GetSerialNumber(char* text, uint64_t* length)
{
    if (!m_serialKnown)
    {
        char serial[33] = {};
        uint64_t n = 32;
        if (card->GetSerialNumber(serial, &n) != CKR_OK)
            return CKR_FUNCTION_FAILED;
        m_serial.assign(serial, static_cast<size_t>(std::min<uint64_t>(n, 32)));
        const uint32_t setting = CardNumber(profile_settings::kPrimeMdShortSerial);
        std::string shortSerial;
        if (setting > 0 && PrimeMdShortSerial(m_serial, setting, &shortSerial))
        {
            m_serial = shortSerial;
            TraceWrite("ProfilePrimeMD - Use short serial number '%s'", m_serial.c_str());
        }
        m_serialKnown = true;
        // The id comes from the serial after any shortening, so the short-serial setting also
        // decides under which id files are cached.
        cacheId.Assign(reinterpret_cast<const uint8_t*>(m_serial.data()), m_serial.size());
    }
    if (text == nullptr || length == nullptr)
        return CKR_OK;
    if (*length < m_serial.size())
        return CKR_BUFFER_TOO_SMALL;
    std::memcpy(text, m_serial.data(), m_serial.size());
    *length = m_serial.size();
    return CKR_OK;
}

// A null field only loads the serial and the cache id, as ReadCardInformation does. Otherwise the
// field is blanked first, so it holds defined text even on an error.
CK_RV CProfilePrimeMD::GetSerialNumberPadded(char* field, uint64_t width)
{
    const CK_RV rv = GetSerialNumber(nullptr, nullptr);
    if (field == nullptr)
        return rv;
    std::memset(field, ' ', width);
    if (rv != CKR_OK)
        return rv;
    const size_t n = std::min<size_t>(m_serial.size(), static_cast<size_t>(width));
    // A serial that is too long keeps its end: 20 characters in a field of 16 lose the first four.
    // A shorter one starts at the left with blanks after it.
    std::memcpy(field, m_serial.data() + (m_serial.size() - n), n);
    return CKR_OK;
}

// ---- Change detection -------------------------------------------------------------------

bool CProfilePrimeMD::CheckUpdateCounter()
{
    if (SelectApplication(nullptr) != CKR_OK)
        return false;
    // Two bytes more than the file should have, so that a longer file shows up by its length
    // instead of being cut to a matching one.
    uint8_t bytes[kCardCacheFileSize + 2] = {};
    CardPath path;
    PrimeMdFilePath(&path, 0x0202, false);
    CardSpan span{sizeof bytes, bytes};
    PinRecord none;
    // Read directly from the card, since a cached copy could not show a change. A failed read
    // returns false, which therefore does not prove that the card is unchanged.
    if (card->ReadFile(&path, &span, &none, 0) != CKR_OK)
        return false;
    // Must be worked out before ParseCardFile, which overwrites cardCacheBytes. Only the first six
    // bytes are compared, and having no earlier copy counts as a change.
    const bool changed =
        !cardCacheRead || span.length != kCardCacheFileSize || std::memcmp(bytes, cardCacheBytes, 6) != 0;
    ParseCardFile(0x0202, bytes, span.length);
    return changed;
}

void CProfilePrimeMD::MarkCardUpdated(PinRecord* pin, bool flag)
{
    // Writes raise their own counters; a PIN event raises the PIN's.
    if (flag || pin == nullptr || VerifyPin(pin, true) != CKR_OK)
        return;
    // Fetches the present counters first, so that the raise starts from the card's values and not
    // from an old copy.
    CheckUpdateCounter();
    // The raise works on a copy: if the write fails, cardCache still describes what is on the
    // card.
    CardCacheFile raised = cardCache;
    raised.Raise(true, false, false);
    uint8_t bytes[kCardCacheFileSize];
    raised.Encode(bytes);
    CardPath path;
    PrimeMdFilePath(&path, 0x0202, false);
    const CardSpan span{sizeof bytes, bytes};
    // The write carries no PIN of its own and relies on the one verified at the top.
    PinRecord none;
    if (WriteObjectData(&path, &span, &none) != CKR_OK)
    {
        TraceWrite("ProfilePrimeMD - Unable to update cache counter");
        return;
    }
    // Takes the written bytes as the new reference, so the next CheckUpdateCounter does not report
    // this write as a change.
    ParseCardFile(0x0202, bytes, sizeof bytes);
}

// ---- PINs --------------------------------------------------------------------------------

uint64_t CProfilePrimeMD::GetPinCount()
{
    // The first PIN is counted without a lookup, and the third only if the second exists, so the
    // result is 1 to 3.
    uint64_t count = 1;
    if (GetCredentialIndex(CARD_PIN_USER2) != kPrimeMdNone)
    {
        ++count;
        if (GetCredentialIndex(CARD_PIN_USER3) != kPrimeMdNone)
            ++count;
    }
    return count;
}

CK_RV CProfilePrimeMD::GetPinInfo(uint8_t pinType, PinInfo* info)
{
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    *info = PinInfo();
    // The administrator key has a fixed length of 24 and is answered before any credential or
    // policy is looked up.
    if (pinType == CARD_PIN_SO)
    {
        info->minimumLength = 24;
        info->maximumLength = 24;
        info->flags = PIN_FLAG_CASE_SENSITIVE | PIN_FLAG_INITIALIZED;
        return CKR_OK;
    }
    const char* label;
    uint64_t flags;
    // The unblock bit is tested first because it can be combined with a user PIN type; such a type
    // describes the PUK, not that PIN.
    if ((pinType & CARD_PIN_UNBLOCK) != 0)
        label = "PUK", flags = PIN_FLAG_INITIALIZED | PIN_FLAG_LOCAL;
    else if (pinType == CARD_PIN_USER1)
        label = "Identification", flags = PIN_FLAG_INITIALIZED;
    else if (pinType == CARD_PIN_USER2)
        label = "Signature", flags = PIN_FLAG_INITIALIZED | PIN_FLAG_LOCAL;
    else if (pinType == CARD_PIN_USER3)
        label = "Administration", flags = PIN_FLAG_INITIALIZED | PIN_FLAG_LOCAL;
    else
        return CKR_FUNCTION_FAILED;
    const uint8_t n = GetCredentialIndex(pinType);
    if (n == kPrimeMdNone)
        return CKR_FUNCTION_FAILED;
    const PrimeMdPinPolicy policy = n < policies.size() ? policies[n] : PrimeMdPinPolicy();
    info->minimumLength = policy.minimum;
    info->maximumLength = policy.maximum;
    if (policy.unblock == 0)
        flags |= PIN_FLAG_UNBLOCK_DISABLED;
    if (policy.charset == 1)
        flags |= PIN_FLAG_DIGITS;
    else if (policy.charset == 31)
        flags |= PIN_FLAG_CASE_SENSITIVE;
    uint8_t reference = 0;
    const CK_RV rv = GetPinReference(pinType, &reference);
    if (rv != CKR_OK)
        return rv;
    // The tries flags are asked for the user PINs only; a PUK is returned without them.
    if ((pinType & CARD_PIN_UNBLOCK) == 0)
        flags |= PinTriesFlags(pinType);
    // The padded length is at least 16: a policy maximum of 8 gives 16, a maximum of 20 stays 20.
    // The key-map variant decides the pad byte even when the reader has a PIN pad.
    if (IsKeyMapVariant() || ReaderHasPinPad())
    {
        flags |= PIN_FLAG_NEEDS_PADDING;
        info->storedLength = std::max<uint8_t>(policy.maximum, 16);
        info->padByte = IsKeyMapVariant() ? 0x00 : 0xFF;
    }
    info->flags = flags;
    std::snprintf(info->label, sizeof info->label, "%s", label);
    return CKR_OK;
}

CK_RV CProfilePrimeMD::GetPinReference(uint8_t pinType, uint8_t* reference)
{
    // Reference 0 means that the card has none for this type. The output is then left untouched.
    const uint8_t r = md->GetPinReference(pinType);
    if (r == 0)
        return CKR_ARGUMENTS_BAD;
    *reference = r;
    return CKR_OK;
}

CK_RV CProfilePrimeMD::ChangePin(PinRecord* oldPin, PinRecord* newPin)
{
    // The application is selected before the base class sends the PIN change; the result returned
    // is the one of the base class.
    SelectApplication(nullptr);
    return CProfile::ChangePin(oldPin, newPin);
}

CK_RV CProfilePrimeMD::UnlockPin(PinRecord* unblock, PinRecord* newPin)
{
    SelectApplication(nullptr);
    return CProfile::UnlockPin(unblock, newPin);
}

// ---- Object data ----------------------------------------------------------------------

CK_RV CProfilePrimeMD::ReadObjectData(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t mode)
{
    if (path == nullptr || output == nullptr)
        return CKR_ARGUMENTS_BAD;
    bool certificate = false;
    // The read overwrites output->length with the length it got, but unpacking needs the full room
    // of the buffer, so it is saved here.
    const uint64_t room = output->length;
    if (path->length >= 2 && !path->valueHeld)
    {
        // The file id is the last two bytes, so 02 10 and 3F 00 02 10 both give 0x0210 and find
        // the same entry.
        const uint16_t fileId =
            static_cast<uint16_t>(path->path[path->length - 2] << 8 | path->path[path->length - 1]);
        const PrimeMdFileEntry* entry = FindFileId(fileId);
        certificate = entry != nullptr && strcasecmp(entry->directory.c_str(), "mscp") == 0 &&
                      (strncasecmp(entry->name.c_str(), "kxc", 3) == 0 ||
                       strncasecmp(entry->name.c_str(), "ksc", 3) == 0);
        // Certificates are read with mode 0 whatever the caller asked for.
        if (certificate)
            mode = 0;
        // The card cache file goes straight to the card, past the base class, because its counters
        // are what tells whether cached files are still current. This holds for the two-byte path
        // only.
        if (path->length == 2 && fileId == 0x0202 && !path->valueHeld)
        {
            PinRecord none;
            return card->ReadFile(path, output, &none, mode);
        }
    }
    const CK_RV rv = CProfile::ReadObjectData(path, output, pin, mode);
    if (rv != CKR_OK)
        return rv;
    // An X.509 certificate in DER starts with the SEQUENCE tag 0x30, so another first byte marks a
    // compressed file. It is unpacked in place, within the caller's room.
    if (certificate && output->length > 2 && output->data[0] != 0x30 &&
        card->UncompressData(output->data, &output->length, room))
        TraceWrite("ProfilePrimeMD - Uncompressed certificate (%u bytes)", output->length);
    return CKR_OK;
}

CK_RV CProfilePrimeMD::SetCardApplication(bool select)
{
    // Must come before the base class call, so that a remembered AID is not taken for the one now
    // selected on the card.
    md->ForgetSelectedAid();
    return CProfile::SetCardApplication(select);
}

// ---- Labels --------------------------------------------------------------------------------

void CProfilePrimeMD::ReadLabels()
{
    if (labelsRead)
        return;
    // Set before the read, so a card without a labels file is searched once and not at every label
    // lookup.
    labelsRead = true;
    const PrimeMdFileEntry* entry = FindFile("Vexlo", "labels");
    std::vector<uint8_t> content;
    if (entry != nullptr && ReadCardFile(entry->fileId, &content))
    {
        labels = ParsePrimeMdLabels(content.data(), content.size());
        // Finding a labels file turns the storing of labels on, whatever the setting said.
        storeLabel = true;
    }
}

// Matches the container number held in each record, not the record's position. The pointer refers
// into labels and is null when the container has no record.
const PrimeMdLabels* CProfilePrimeMD::LabelsOf(size_t i)
{
    ReadLabels();
    for (const PrimeMdLabels& l : labels)
        if (l.index == i)
            return &l;
    return nullptr;
}

// ---- Enumerators ---------------------------------------------------------------------------

CK_RV CProfilePrimeMD::NextContainer(uint64_t* counter, PrimeMdContainerKey* key, size_t* index)
{
    // The counter is the next container to look at. If 0 and 2 of three hold keys, the calls give
    // index 0 (counter 1), index 2 (counter 3) and then CKR_FUNCTION_FAILED, which marks the end.
    for (size_t i = static_cast<size_t>(*counter); i < containers.size(); ++i)
        if (GetContainerKeyInfo(i, key))
        {
            *counter = i + 1;
            *index = i;
            return CKR_OK;
        }
    *counter = containers.size();
    return CKR_FUNCTION_FAILED;
}

// The id and label returned are views of m_ids and labels, valid only until those lists are
// rebuilt. The PIN is not used.
CK_RV CProfilePrimeMD::LoadPrivateKeys(uint64_t* keyType, CardPath* path, ProfileBytes* id,
                                       ProfileBytes* label, uint64_t* flags, uint64_t* counter, PinRecord*)
{
    PrimeMdContainerKey key;
    size_t i = 0;
    const CK_RV rv = NextContainer(counter, &key, &i);
    if (rv != CKR_OK)
        return rv;
    *keyType = key.ec ? CKK_EC : CKK_RSA;
    // Called to reset the path; its file id is replaced at once by the master file, because a key
    // is addressed by its reference and not by a file.
    PrimeMdFilePath(path, 0, false);
    const uint8_t mf[2] = {0x3F, 0x00};
    path->SetPath(mf, 2);
    path->reference = key.reference;
    *id = Bytes(m_ids[i]);
    const PrimeMdLabels* l = LabelsOf(i);
    *label = l != nullptr ? Text(l->privateKey) : ProfileBytes{};
    *flags = key.flags;
    return CKR_OK;
}

CK_RV CProfilePrimeMD::LoadPublicKeys(uint64_t* keyType, CardPath* path, ProfileBytes* id,
                                      ProfileBytes* label, uint64_t* flags, uint64_t* counter)
{
    // A public key shares container, reference and id with its private key, so that enumeration
    // step is reused and then the private flag and the label are replaced.
    const CK_RV rv = LoadPrivateKeys(keyType, path, id, label, flags, counter, nullptr);
    if (rv != CKR_OK)
        return rv;
    *flags &= ~kObjectPrivate;
    // The counter already points past the container just returned: a counter of 3 means container
    // 2.
    const PrimeMdLabels* l = LabelsOf(static_cast<size_t>(*counter - 1));
    *label = l != nullptr ? Text(l->publicKey) : ProfileBytes{};
    return CKR_OK;
}

CK_RV CProfilePrimeMD::LoadCertificates(uint64_t* certificateType, CardPath* path, ProfileBytes* id,
                                        ProfileBytes* label, uint64_t* flags, uint64_t* counter)
{
    for (;;)
    {
        PrimeMdContainerKey key;
        size_t i = 0;
        const CK_RV rv = NextContainer(counter, &key, &i);
        if (rv != CKR_OK)
            return rv;
        // Containers without a certificate are passed over. NextContainer has already moved the
        // counter, so the loop goes on to the next one.
        if (key.certificateFile == 0)
            continue;
        *certificateType = 0;
        // No size: a compressed file is smaller than the certificate the
        // reader gets.
        PrimeMdFilePath(path, key.certificateFile, true);
        *id = Bytes(m_ids[i]);
        const PrimeMdLabels* l = LabelsOf(i);
        *label = l != nullptr ? Text(l->certificate) : ProfileBytes{};
        // Flags start from the key's, with bits 16 to 18 cleared. The certificate counts as
        // modifiable unless its key info marks it protected; a container without key info gets the
        // default record.
        const PrimeMdKeyInfo info = i < keyInfo.size() ? keyInfo[i] : PrimeMdKeyInfo();
        *flags = (key.flags & ~0x70000ull) | (info.CertificateProtected() ? 0 : kObjectModifiable);
        return CKR_OK;
    }
}

// Lists the four built-in objects first, then the data files in file list order. The counter holds
// both the phase and the position. Texts and values returned are borrowed from members, so they
// last only as long as those stay unchanged.
CK_RV CProfilePrimeMD::LoadDataObjects(uint64_t* cardId, CardPath* path, ProfileBytes* label,
                                       ProfileBytes* application, ProfileBytes* objectId, uint64_t* flags,
                                       uint64_t* counter, PinRecord* pin)
{
    *objectId = ProfileBytes{};
    if ((*counter & kDataCounterFiles) == 0 && *counter < kBuiltInObjects)
    {
        const uint64_t n = (*counter)++;
        *cardId = PROFILE_DATA_OBJECT_ID;
        *application = Text(m_model);
        *path = CardPath();
        switch (n)
        {
        case 0:
            MakeTagId(0xFFFF00, path);
            path->size = m_serial.size();
            *label = Literal("Card Serial Number");
            *flags = kObjectShownByAll;
            return CKR_OK;
        case 1:
            MakeTagId(0xFFFF01, path);
            path->size = 64;
            *label = Literal("ATR");
            *flags = kObjectShownByAll;
            return CKR_OK;
        case 2:
            PrimeMdFilePath(path, 0x0202, false);
            path->size = kCardCacheFileSize;
            *label = Literal("UpdateCount");
            *flags = 0x1200FF;
            return CKR_OK;
        default:
            MakeTagId(0xFFFF03, path);
            path->size = 256;
            *label = Literal("Card Token Label");
            *flags = 0x5200FF;
            return CKR_OK;
        }
    }
    // Moves to the second phase with no file passed yet.
    if ((*counter & kDataCounterFiles) == 0)
        *counter = kDataCounterFiles;
    for (;;)
    {
        // Each call scans the list from the start and takes the match at this position: counter
        // 0x80000001 gives 1, the second matching file. A changed file list therefore shifts an
        // enumeration under way.
        const size_t at = static_cast<size_t>(*counter & ~kDataCounterFiles);
        size_t seen = 0;
        const PrimeMdFileEntry* entry = nullptr;
        for (const PrimeMdFileEntry& e : fileList)
        {
            // The data files (datNN, secNN), not the labels file beside them.
            if (e.fileId == 0 || strcasecmp(e.directory.c_str(), "Vexlo") != 0 ||
                (e.flags != 1 && e.flags != 17) ||
                (strncasecmp(e.name.c_str(), "dat", 3) != 0 && strncasecmp(e.name.c_str(), "sec", 3) != 0))
                continue;
            if (seen++ == at)
            {
                entry = &e;
                break;
            }
        }
        if (entry == nullptr)
            return CKR_FUNCTION_FAILED;
        // Advanced before the checks below, so that each continue goes on to the next file instead
        // of meeting the same one again.
        ++*counter;
        const bool isPrivate = entry->flags == 17;
        // The low byte of the file id picks the record, so id 0x0312 uses slot 18. A slot outside
        // the table is skipped.
        const size_t slot = entry->fileId & 0xFF;
        if (slot >= kPrimeMdDataRecords)
            continue;
        PrimeMdDataRecord& record = dataRecords[slot];
        // A private record is listed only with a PIN, and never traced
        // without one.
        if (isPrivate && (pin == nullptr || pin->pinType == CARD_PIN_NONE))
            continue;
        // A record already loaded is served from dataRecords without reading the card again.
        if (!record.loaded)
        {
            std::vector<uint8_t> content(kFileRoom);
            CardPath file;
            PrimeMdFilePath(&file, entry->fileId, false);
            CardSpan span{content.size(), content.data()};
            // The PIN goes along only for a private file. A file that cannot be read or parsed is
            // dropped from the list and does not end the enumeration.
            if (ReadObjectData(&file, &span, isPrivate ? pin : nullptr, 0) != CKR_OK ||
                !ParsePrimeMdDataRecord(content.data(), span.length, &record))
            {
                TraceWrite("ProfilePrimeMD - Unable to load data object 0x%.4X (ignored)", entry->fileId);
                continue;
            }
        }
        *cardId = record.objectNumber;
        PrimeMdFilePath(path, entry->fileId, false);
        path->size = record.value.size();
        // The path carries the value itself, pointing into dataRecords, so the record must stay in
        // place while the path is in use.
        path->valueHeld = 1;
        path->value = record.value.empty() ? nullptr : record.value.data();
        path->valueLength = record.value.size();
        *label = Bytes(record.label);
        *application = Bytes(record.application);
        *objectId = Bytes(record.objectId);
        *flags = (isPrivate ? 0x10001 : 0x81) | ((record.flags & 1) != 0 ? kObjectModifiable : 0);
        return CKR_OK;
    }
}
