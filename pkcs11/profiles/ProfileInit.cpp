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

} // namespace

CK_RV CProfile::InitToken(PinRecord* soPin, const ProfileBytes* label)
{
    if (soPin == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The label of C_InitToken is a field padded with blanks: the profile
    // name is what stands before them.  A label of blanks only stays as it
    // is (it asks for an erase).
    ProfileBytes name{};
    if (label != nullptr && label->data != nullptr)
    {
        name = *label;
        while (name.length != 0 && name.data[name.length - 1] == ' ')
            --name.length;
        if (name.length == 0)
            name = *label;
    }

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
    std::memset(puk.data, 0, puk.size);
    WipedBlock configuredPuk(kKeySize);
    const char* pukText = nullptr;
    if (configuredPuk.data != nullptr &&
        config.GetString(section.data, "PUK", configuredPuk.data, configuredPuk.size, false) == CKR_OK &&
        configuredPuk.data[0] != '\0')
        pukText = configuredPuk.data;
    else if (soPin->pinType == CARD_PIN_SO && soPin->length == kPukLength &&
             std::memchr(soPin->value, 0, kPukLength) == nullptr)
    {
        std::memcpy(puk.data, soPin->value, kPukLength);
        pukText = puk.data;
    }
    else
    {
        rv = RandomPuk(puk.data);
        if (rv != CKR_OK)
        {
            TraceWrite("Profile - No PUK");
            return rv;
        }
        pukText = puk.data;
    }

    rv = card->InitializeCard(soPin);
    if (rv != CKR_OK)
    {
        TraceWrite("Profile - Failed to initialize card");
        return rv;
    }

    if (config.IsValue(section.data, "Reset", "1"))
    {
        if (ResetToken(soPin) != CKR_OK)
            TraceWrite("Profile - Failed to reset all files, will try to continue.");
    }
    else if (config.IsValue(section.data, "Erase", "1"))
    {
        if (card->DeleteAllFiles(soPin) != CKR_OK)
            TraceWrite("Profile - Failed to delete all files, will try to continue.");
    }
    else if (config.IsValue(section.data, "Erase", "2"))
    {
        if (card->DeleteAllKeys(soPin) != CKR_OK)
            TraceWrite("Profile - Failed to delete all keys, will try to continue.");
    }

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
        const bool update = IsUpdateEntry(value.data);
        const std::string shown = TraceableValue(value.data);
        TraceWrite("Profile - %s file '%s=%s'", update ? "Update" : "Create", key.data, shown.c_str());

        CardPath path;
        uint64_t type = 0;
        uint64_t size = 0;
        CardAccessList access;
        content.Clear();
        rv = ConvertProfileEntry(section.data, key.data, value.data, &path, &type, &size, &access, &content);
        if (rv != CKR_OK)
        {
            TraceWrite("Profile - Failed to convert '%s=%s'", key.data, shown.c_str());
            break;
        }
        if (simpleErase != 0)
            access.access[4] = CARD_ACCESS_ALWAYS;
        if (update && content.length != 0 && content.length < size)
        {
            const uint64_t target = std::min<uint64_t>(size, kContentSize);
            const uint8_t last = content.data[content.length - 1];
            const uint64_t from = content.length;
            if (content.Resize(target) == CKR_OK)
                std::memset(content.data + from, last, target - from);
        }

        // The card operations may shorten the record they are given.
        const CardPath entryPath = path;
        const CardSpan data{content.length, content.data};
        switch (type)
        {
        case kTypeEf:
            rv = update ? card->WriteFile(&path, &data, soPin)
                        : card->CreateEF(size, &data, &access, soPin, &path);
            break;
        case kTypeDf:
            rv = card->CreateDF(size, &data, &access, soPin, &path);
            break;
        case kTypeSec:
            rv = card->CreateSecurityFile(size, &data, &access, soPin, &path, pukText);
            break;
        default:
            rv = CKR_DEVICE_ERROR;
            break;
        }
        if (rv != CKR_OK)
        {
            TraceWrite("Profile - Failed to create file");
            break;
        }
        if (type == kTypeSec && access.access[1] == CARD_ACCESS_ADMIN)
        {
            // A PIN object the security officer manages: the officer logs in
            // again in its directory for the entries that follow.
            CardPath parent = entryPath;
            parent.length = parent.length >= 2 ? parent.length - 2 : 0;
            card->SelectFile(&parent, nullptr, nullptr);
            rv = card->VerifyPinWithStatus(soPin);
            if (rv != CKR_OK)
            {
                TraceWrite("Profile - Failed to verify SO pin");
                break;
            }
        }
        else if (type == kTypeEf)
        {
            CardPath file = entryPath;
            card->SelectFile(&file, nullptr, nullptr);
        }
    }

    if (!anyKey)
    {
        const bool deleteLabel =
            name.length == 6 && StartsNoCase(reinterpret_cast<const char*>(name.data), "DELETE");
        bool blankLabel = label != nullptr && label->data != nullptr && label->length > 30;
        for (uint64_t i = 0; blankLabel && i < 31 && i < label->length; ++i)
            blankLabel = label->data[i] == ' ';
        if (deleteLabel || blankLabel)
        {
            rv = card->DeleteAllFiles(soPin);
            if (rv != CKR_OK)
                TraceWrite("Profile - Failed to delete all files");
        }
        else
        {
            TraceWrite("Profile - Section '%s' not found", section.data);
            rv = CKR_DEVICE_ERROR;
        }
    }

    SecureWipe(puk.data, puk.size);
    const CK_RV activated = card->ActivateApplet(soPin);
    if (rv == CKR_OK)
        rv = activated;
    config.Close(true);
    return rv;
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
        filePath = colon != nullptr ? colon + 1 : aidText + digits;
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

    // At most seven fields, split at ':'.
    std::string fields[7];
    int count = 0;
    {
        const std::string text = valueText;
        size_t start = 0;
        while (count < 7)
        {
            const size_t colon = text.find(':', start);
            if (count == 6 || colon == std::string::npos)
            {
                fields[count++] = text.substr(start);
                break;
            }
            fields[count++] = text.substr(start, colon - start);
            start = colon + 1;
        }
    }
    *type = TypeOfField(fields[0]);
    *size = 0;
    if (count > 1)
    {
        std::string sizeText = fields[1];
        for (char& c : sizeText)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (sizeText == "all")
            *size = 0xFFFFFFFF;
        else if (sizeText != "auto")
            *size = std::strtoull(sizeText.c_str(), nullptr, 10);
    }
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
        const char* hex = fields[6].c_str();
        size_t digits = fields[6].size();
        if (digits >= 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X'))
        {
            hex += 2;
            digits -= 2;
        }
        if (content->capacity < digits / 2 && content->Reserve(digits / 2) != CKR_OK)
        {
            SecureWipe(fields[6].data(), fields[6].size());
            return CKR_HOST_MEMORY;
        }
        const int64_t length = HexDecodeStrict(hex, digits, content->data, content->capacity);
        SecureWipe(fields[6].data(), fields[6].size());
        if (length < 0)
        {
            content->Clear();
            TraceWrite("Profile - Bad content of '%s'", pathText);
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        content->length = length;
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

CK_RV CProfile::SpecialProfileHandling(const char* section, CardPath* path, uint64_t, uint64_t size,
                                       CBuffer* content)
{
    const CK_RV rv = CProfilePKCS15::UpdateTokenInfoFromConfiguration(this, section, path, size, content);
    if (rv != CKR_OK)
        TraceWrite("Profile - Special PKCS#15 profile handling failed");
    return rv;
}
