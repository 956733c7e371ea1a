// Token initialisation: the entries of a profile configuration (directories,
// files, PIN objects, file updates) replayed on the card one after the
// other, and the conversion of one entry.
#include "pkcs11/profiles/CProfile.h"
#include "pkcs11/profiles/pkcs15/CProfilePKCS15.h"

#include "der/crypto/Random.h"
#include "foundation/config/CConfig.h"
#include "foundation/helper/Encoding.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "foundation/util/StringUtil.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace
{

// Room of the content of one entry.
constexpr uint64_t kContentSize = 0x28100;
constexpr uint64_t kKeySize = 256;
constexpr uint64_t kPukLength = 8;

// Entry types of ConvertProfileEntry.
constexpr uint64_t kTypeEf = 1;
constexpr uint64_t kTypeDf = 2;
constexpr uint64_t kTypeSec = 3;
constexpr uint64_t kTypeKey = 4;
// An entry's value has at most this many fields.
constexpr int kEntryFields = 7;

bool StartsNoCase(const char* text, const char* prefix)
{
    return StrCompareNoCaseN(text, prefix, std::strlen(prefix)) == 0;
}

// The access byte of one field: "SO" with "ALW" or "ALW" alone always,
// "SO" alone the security officer, then the PIN bits; "NEV" anywhere never.
uint8_t AccessOfField(const std::string& field)
{
    std::string upper = field;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const bool so = upper.find("SO") != std::string::npos;
    const bool always = upper.find("ALW") != std::string::npos;
    uint8_t value = 0;
    if (always)
        value = CARD_ACCESS_ALWAYS;
    else if (so)
        value = CARD_ACCESS_ADMIN;
    if (upper.find("PIN1") != std::string::npos)
        value |= CARD_PIN_USER1;
    if (upper.find("PIN2") != std::string::npos)
        value |= CARD_PIN_USER2;
    if (upper.find("PIN3") != std::string::npos)
        value |= CARD_PIN_USER3;
    if (upper.find("PIN4") != std::string::npos)
        value |= CARD_PIN_USER4;
    if (upper.find("NEV") != std::string::npos)
        value = CARD_ACCESS_NEVER;
    return value;
}

uint64_t TypeOfField(const std::string& field)
{
    auto is = [&](const char* name)
    { return field.size() == std::strlen(name) && StartsNoCase(field.c_str(), name); };
    if (is("DF"))
        return kTypeDf;
    if (is("EF"))
        return kTypeEf;
    if (is("SEC"))
        return kTypeSec;
    if (is("KEY"))
        return kTypeKey;
    return 0;
}

bool IsUpdateEntry(const char* value)
{
    return std::strstr(value, ":::::") != nullptr;
}

// The entry's value as it may be traced: the content of a PIN or key entry
// (the seventh field) as "********".
std::string TraceableValue(const char* value)
{
    const std::string text = value;
    const size_t colon = text.find(':');
    const uint64_t type = TypeOfField(text.substr(0, colon));
    if (type != kTypeSec && type != kTypeKey)
        return text;
    size_t at = colon;
    for (int i = 0; i < 5 && at != std::string::npos; ++i)
        at = text.find(':', at + 1);
    if (at == std::string::npos || at + 1 >= text.size())
        return text;
    return text.substr(0, at + 1) + "********";
}

// Eight random decimal digits, the last the Luhn check digit of the first
// seven.
CK_RV RandomPuk(char puk[kPukLength])
{
    uint8_t random[kPukLength - 1];
    const CK_RV rv = RandomGenerate(random, sizeof random);
    if (rv != CKR_OK)
        return rv;
    unsigned sum = 0;
    for (size_t i = 0; i < sizeof random; ++i)
    {
        // 250 is a multiple of 10: the digits stay even.
        uint8_t byte = random[i];
        while (byte >= 250)
        {
            if (RandomGenerate(&byte, 1) != CKR_OK)
                return CKR_FUNCTION_FAILED;
        }
        const unsigned digit = byte % 10;
        puk[i] = static_cast<char>('0' + digit);
        // From the right, the digit next to the check digit is doubled.
        const bool doubled = (sizeof random - 1 - i) % 2 == 0;
        unsigned value = doubled ? digit * 2 : digit;
        if (value > 9)
            value -= 9;
        sum += value;
    }
    puk[kPukLength - 1] = static_cast<char>('0' + (10 - sum % 10) % 10);
    SecureWipe(random, sizeof random);
    return CKR_OK;
}

// A buffer of n bytes wiped before it is freed.
struct WipedBlock
{
    explicit WipedBlock(uint64_t n) : size(n), data(new (std::nothrow) char[n]) {}
    ~WipedBlock()
    {
        if (data != nullptr)
        {
            SecureWipe(data, size);
            delete[] data;
        }
    }
    WipedBlock(const WipedBlock&) = delete;
    WipedBlock& operator=(const WipedBlock&) = delete;
    uint64_t size;
    char* data;
};

// The unblocking code of the PIN objects: the section's PUK when it has a
// non-empty one, else the SO PIN when it is an 8-byte security-officer PIN
// without a zero byte, else eight random digits.  puk (of kPukLength + 1
// bytes) is cleared first; *pukText points into puk or configuredPuk
// (whose data may be null: no configured PUK is read then).
CK_RV ChoosePuk(CConfig* config, const char* section, const PinRecord& soPin, WipedBlock* puk,
                WipedBlock* configuredPuk, const char** pukText)
{
    std::memset(puk->data, 0, puk->size);
    if (configuredPuk->data != nullptr &&
        config->GetString(section, "PUK", configuredPuk->data, configuredPuk->size, false) == CKR_OK &&
        configuredPuk->data[0] != '\0')
    {
        *pukText = configuredPuk->data;
        return CKR_OK;
    }
    if (soPin.pinType == CARD_PIN_SO && soPin.length == kPukLength &&
        std::memchr(soPin.value, 0, kPukLength) == nullptr)
    {
        std::memcpy(puk->data, soPin.value, kPukLength);
        *pukText = puk->data;
        return CKR_OK;
    }
    const CK_RV rv = RandomPuk(puk->data);
    if (rv != CKR_OK)
        return rv;
    *pukText = puk->data;
    return CKR_OK;
}

// An update entry whose content is shorter than its size (and not empty)
// is filled up to the size (at most kContentSize) with its last byte.
void FillUpToSize(CBuffer* content, uint64_t size)
{
    if (content->length == 0 || content->length >= size)
        return;
    const uint64_t target = std::min<uint64_t>(size, kContentSize);
    const uint8_t last = content->data[content->length - 1];
    const uint64_t from = content->length;
    if (content->Resize(target) == CKR_OK)
        std::memset(content->data + from, last, target - from);
}

// The fields of an entry's value, split at ':': at most kEntryFields, the
// last taking the rest of the text; their count.
int SplitEntryFields(const char* valueText, std::string fields[kEntryFields])
{
    const std::string text = valueText;
    int count = 0;
    size_t start = 0;
    while (count < kEntryFields)
    {
        const size_t colon = text.find(':', start);
        if (count == kEntryFields - 1 || colon == std::string::npos)
        {
            fields[count++] = text.substr(start);
            break;
        }
        fields[count++] = text.substr(start, colon - start);
        start = colon + 1;
    }
    return count;
}

// The size field: "all" 0xFFFFFFFF, "auto" 0, else decimal (any case).
uint64_t SizeOfField(const std::string& field)
{
    std::string sizeText = field;
    for (char& c : sizeText)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (sizeText == "all")
        return 0xFFFFFFFF;
    if (sizeText != "auto")
        return std::strtoull(sizeText.c_str(), nullptr, 10);
    return 0;
}

// The content field, hexadecimal with an optional "0x", into content; the
// field's text (it may be a PIN) is wiped either way.
CK_RV DecodeEntryContent(std::string* field, const char* pathText, CBuffer* content)
{
    const char* hex = field->c_str();
    size_t digits = field->size();
    if (digits >= 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X'))
    {
        hex += 2;
        digits -= 2;
    }
    if (content->capacity < digits / 2 && content->Reserve(digits / 2) != CKR_OK)
    {
        SecureWipe(field->data(), field->size());
        return CKR_HOST_MEMORY;
    }
    const int64_t length = HexDecodeStrict(hex, digits, content->data, content->capacity);
    SecureWipe(field->data(), field->size());
    if (length < 0)
    {
        content->Clear();
        TraceWrite("Profile - Bad content of '%s'", pathText);
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    content->length = length;
    return CKR_OK;
}

// A section without entries erases the card when the label is "DELETE"
// (in any case) or a field of more than 30 characters whose first 31 are
// blanks.
bool IsEraseLabel(const ProfileBytes& name, const ProfileBytes* label)
{
    const bool deleteLabel =
        name.length == 6 && StartsNoCase(reinterpret_cast<const char*>(name.data), "DELETE");
    bool blankLabel = label != nullptr && label->data != nullptr && label->length > 30;
    for (uint64_t i = 0; blankLabel && i < 31 && i < label->length; ++i)
        blankLabel = label->data[i] == ' ';
    return deleteLabel || blankLabel;
}

} // namespace

ProfileBytes ProfileNameOfLabel(const ProfileBytes* label)
{
    ProfileBytes name{};
    if (label != nullptr && label->data != nullptr)
    {
        name = *label;
        while (name.length != 0 && name.data[name.length - 1] == ' ')
            --name.length;
        if (name.length == 0)
            name = *label;
    }
    return name;
}

CK_RV CProfile::InitToken(PinRecord* soPin, const ProfileBytes* label)
{
    if (soPin == nullptr)
        return CKR_ARGUMENTS_BAD;
    const ProfileBytes name = ProfileNameOfLabel(label);

    CBuffer content;
    WipedBlock section(name.length + 32);
    WipedBlock key(kKeySize);
    WipedBlock value(CONFIG_VALUE_SIZE);
    if (content.Reserve(kContentSize) != CKR_OK || section.data == nullptr || key.data == nullptr ||
        value.data == nullptr)
        return CKR_HOST_MEMORY;

    CK_RV rv;
    if (profileId != PROFILE_ID_PLAIN && soPin->pinType != CARD_PIN_NONE)
    {
        rv = FormatPin(PROFILE_PIN_VERIFY, soPin);
        if (rv != CKR_OK)
        {
            TraceWrite("Profile - Failed to format pin");
            return rv;
        }
    }

    CConfig config;
    rv = OpenProfileConfiguration(&name, section.data, section.size, &config);
    if (rv != CKR_OK)
    {
        TraceWrite("Profile - Failed open profile configuration");
        return rv;
    }

    // The unblocking code of the PIN objects: never traced, wiped when done.
    WipedBlock puk(kPukLength + 1);
    if (puk.data == nullptr)
    {
        TraceWrite("Profile - No PUK");
        return CKR_HOST_MEMORY;
    }
    WipedBlock configuredPuk(kKeySize);
    const char* pukText = nullptr;
    rv = ChoosePuk(&config, section.data, *soPin, &puk, &configuredPuk, &pukText);
    if (rv != CKR_OK)
    {
        TraceWrite("Profile - No PUK");
        return rv;
    }

    rv = card->InitializeCard(soPin);
    if (rv != CKR_OK)
    {
        TraceWrite("Profile - Failed to initialize card");
        return rv;
    }

    EraseBeforeInit(&config, section.data, soPin);

    int64_t simpleErase = 0;
    config.GetInt(section.data, "SimpleErase", &simpleErase);

    bool anyKey = false;
    rv = CKR_OK;
    uint32_t index = 0;
    while (config.EnumEntries(true, section.data, key.data, key.size, &index) == CKR_OK)
    {
        anyKey = true;
        if (!StartsNoCase(key.data, "3F00") && !StartsNoCase(key.data, "AID:"))
            continue;
        if (config.GetString(section.data, key.data, value.data, value.size, false) != CKR_OK)
            value.data[0] = '\0';
        rv =
            ApplyProfileEntry(section.data, key.data, value.data, simpleErase != 0, soPin, pukText, &content);
        if (rv != CKR_OK)
            break;
    }

    if (!anyKey)
        rv = InitWithoutEntries(name, label, section.data, soPin);

    SecureWipe(puk.data, puk.size);
    const CK_RV activated = card->ActivateApplet(soPin);
    if (rv == CKR_OK)
        rv = activated;
    config.Close(true);
    return rv;
}

CK_RV CProfile::InitWithoutEntries(const ProfileBytes& name, const ProfileBytes* label, const char* section,
                                   PinRecord* soPin)
{
    if (!IsEraseLabel(name, label))
    {
        TraceWrite("Profile - Section '%s' not found", section);
        return CKR_DEVICE_ERROR;
    }
    const CK_RV rv = card->DeleteAllFiles(soPin);
    if (rv != CKR_OK)
        TraceWrite("Profile - Failed to delete all files");
    return rv;
}

void CProfile::EraseBeforeInit(CConfig* config, const char* section, PinRecord* soPin)
{
    if (config->IsValue(section, "Reset", "1"))
    {
        if (ResetToken(soPin) != CKR_OK)
            TraceWrite("Profile - Failed to reset all files, will try to continue.");
    }
    else if (config->IsValue(section, "Erase", "1"))
    {
        if (card->DeleteAllFiles(soPin) != CKR_OK)
            TraceWrite("Profile - Failed to delete all files, will try to continue.");
    }
    else if (config->IsValue(section, "Erase", "2"))
    {
        if (card->DeleteAllKeys(soPin) != CKR_OK)
            TraceWrite("Profile - Failed to delete all keys, will try to continue.");
    }
}

CK_RV CProfile::ApplyProfileEntry(const char* section, const char* key, const char* value, bool simpleErase,
                                  PinRecord* soPin, const char* pukText, CBuffer* content)
{
    const bool update = IsUpdateEntry(value);
    const std::string shown = TraceableValue(value);
    TraceWrite("Profile - %s file '%s=%s'", update ? "Update" : "Create", key, shown.c_str());

    CardPath path;
    uint64_t type = 0;
    uint64_t size = 0;
    CardAccessList access;
    content->Clear();
    CK_RV rv = ConvertProfileEntry(section, key, value, &path, &type, &size, &access, content);
    if (rv != CKR_OK)
    {
        TraceWrite("Profile - Failed to convert '%s=%s'", key, shown.c_str());
        return rv;
    }
    if (simpleErase)
        access.access[4] = CARD_ACCESS_ALWAYS;
    if (update)
        FillUpToSize(content, size);

    // The card operations may shorten the record they are given.
    const CardPath entryPath = path;
    rv = CreateProfileEntry(type, update, size, access, soPin, pukText, content, &path);
    if (rv != CKR_OK)
    {
        TraceWrite("Profile - Failed to create file");
        return rv;
    }
    return FollowProfileEntry(type, access, entryPath, soPin);
}

CK_RV CProfile::CreateProfileEntry(uint64_t type, bool update, uint64_t size, const CardAccessList& access,
                                   PinRecord* soPin, const char* pukText, const CBuffer* content,
                                   CardPath* path)
{
    const CardSpan data{content->length, content->data};
    switch (type)
    {
    case kTypeEf:
        return update ? card->WriteFile(path, &data, soPin)
                      : card->CreateEF(size, &data, &access, soPin, path);
    case kTypeDf:
        return card->CreateDF(size, &data, &access, soPin, path);
    case kTypeSec:
        return card->CreateSecurityFile(size, &data, &access, soPin, path, pukText);
    default:
        return CKR_DEVICE_ERROR;
    }
}

CK_RV CProfile::FollowProfileEntry(uint64_t type, const CardAccessList& access, const CardPath& entryPath,
                                   PinRecord* soPin)
{
    if (type == kTypeSec && access.access[1] == CARD_ACCESS_ADMIN)
    {
        // A PIN object the security officer manages: the officer logs in
        // again in its directory for the entries that follow.
        CardPath parent = entryPath;
        parent.length = parent.length >= 2 ? parent.length - 2 : 0;
        card->SelectFile(&parent, nullptr, nullptr);
        const CK_RV rv = card->VerifyPinWithStatus(soPin);
        if (rv != CKR_OK)
            TraceWrite("Profile - Failed to verify SO pin");
        return rv;
    }
    if (type == kTypeEf)
    {
        CardPath file = entryPath;
        card->SelectFile(&file, nullptr, nullptr);
    }
    return CKR_OK;
}

CK_RV CProfile::ConvertProfileEntry(const char* section, const char* pathText, const char* valueText,
                                    CardPath* path, uint64_t* type, uint64_t* size, CardAccessList* access,
                                    CBuffer* content)
{
    if (pathText == nullptr || valueText == nullptr || path == nullptr || type == nullptr ||
        size == nullptr || access == nullptr || content == nullptr)
        return CKR_ARGUMENTS_BAD;
    const char* filePath = pathText;
    if (StartsNoCase(pathText, "AID:"))
    {
        const CK_RV rv = SelectEntryApplication(pathText, &filePath);
        if (rv != CKR_OK)
            return rv;
    }
    *path = CardPath();
    uint8_t bytes[CARD_PATH_INLINE];
    const int64_t length = HexDecodeStrict(filePath, std::strlen(filePath), bytes, sizeof bytes);
    if (length < 0)
    {
        TraceWrite("Profile - Bad file path '%s'", pathText);
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    path->SetPath(bytes, length);

    std::string fields[kEntryFields];
    const int count = SplitEntryFields(valueText, fields);
    *type = TypeOfField(fields[0]);
    *size = count > 1 ? SizeOfField(fields[1]) : 0;
    *access = CardAccessList();
    if (count > 2)
        access->access[0] = AccessOfField(fields[2]);
    if (count > 3)
        access->access[1] = AccessOfField(fields[3]);
    if (count > 4)
        access->access[*type == kTypeDf ? 3 : 2] = AccessOfField(fields[4]);
    if (count > 5)
        access->access[4] = AccessOfField(fields[5]);
    content->Clear();
    if (count > 6)
    {
        const CK_RV rv = DecodeEntryContent(&fields[6], pathText, content);
        if (rv != CKR_OK)
            return rv;
    }

    const CK_RV rv =
        SpecialProfileHandling(section, path, *type, *size != 0 ? *size : content->capacity, content);
    if (rv != CKR_OK)
    {
        TraceWrite("Profile - Special profile handling failed");
        return rv;
    }
    return CKR_OK;
}

CK_RV CProfile::SelectEntryApplication(const char* pathText, const char** filePath)
{
    const char* aidText = pathText + 4;
    const char* colon = std::strchr(aidText, ':');
    const size_t digits = colon != nullptr ? static_cast<size_t>(colon - aidText) : std::strlen(aidText);
    uint8_t aid[32];
    const int64_t aidLength = HexDecodeStrict(aidText, digits, aid, sizeof aid);
    if (aidLength < 0)
    {
        TraceWrite("Profile - Bad application id '%s'", pathText);
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    const CK_RV rv = card->SelectAID(aid, aidLength, nullptr);
    if (rv != CKR_OK)
    {
        TraceWrite("Profile - Failed to select application");
        return rv;
    }
    *filePath = colon != nullptr ? colon + 1 : aidText + digits;
    return CKR_OK;
}

CK_RV CProfile::SpecialProfileHandling(const char* section, CardPath* path, uint64_t, uint64_t size,
                                       CBuffer* content)
{
    const CK_RV rv = CProfilePKCS15::UpdateTokenInfoFromConfiguration(this, section, path, size, content);
    if (rv != CKR_OK)
        TraceWrite("Profile - Special PKCS#15 profile handling failed");
    return rv;
}
