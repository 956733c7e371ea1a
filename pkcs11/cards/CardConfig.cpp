// The card's configuration chosen by its ATR: per-card values, the rows of
// a driver's ATR table, the secure-messaging keys and the answers stored for
// commands.
#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/NumberParse.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/CCache.h"
#include "pkcs11/cards/CCard.h"
#include "pkcs11/cards/CardFactory.h"
#include "pkcs11/cards/SmartCardSettingRows.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace
{

constexpr size_t kValueSize = 256;
// The masks of one item are cut to 63 characters, one less than this size.
constexpr size_t kItemMaskSize = 64;
// The longest secure-messaging key (bytes).
constexpr size_t kKeyMaxLength = 32;
constexpr size_t kNameSize = 256;

// The word of a blank-separated value that a variant code picks: 2 the
// second, 4 the third, 8 the fourth, any other code the first.
bool PickVariant(const std::string& value, uint32_t variant, std::string& word)
{
    // Counted from 0, so the default 0 is the first word.
    size_t wanted = 0;
    // Bit 0x40 does not take part in the choice: 0x42 picks the same word as 2.
    switch (variant & ~0x40u)
    {
    case 2:
        wanted = 1;
        break;
    case 4:
        wanted = 2;
        break;
    case 8:
        wanted = 3;
        break;
    default:
        break;
    }
    size_t at = 0;
    for (size_t i = 0;; ++i)
    {
        while (at < value.size() && value[at] == ' ')
            ++at;
        // Too few words is a failure; there is no fall back to the first word.
        if (at >= value.size())
            return false;
        const size_t end = std::min(value.find(' ', at), value.size());
        if (i == wanted)
        {
            word = value.substr(at, end - at);
            return true;
        }
        at = end;
    }
}

// The user's own card cache folder (the card cache's default folder).
// Stored answers go to the card as they are, so they are taken only from a
// folder of this user that no link leads to and that others cannot write.
bool UserCardCacheFolder(std::string& folder)
{
    folder = CacheUserFolder();
    if (folder.empty())
        return false;
    struct stat info
    {
    };
    // lstat reports a link itself instead of its target, so a link in place of the folder fails
    // the directory test. The mask 022 covers the write bits of group and others.
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
        (info.st_mode & 022) != 0)
        return false;
    // Added only after the check, because a path ending in a slash would make lstat follow a link.
    // Callers append the bare file name.
    folder += '/';
    return true;
}

// A regular file of this user that others cannot write.
bool IsOwnFile(const std::string& path)
{
    struct stat info
    {
    };
    return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
           (info.st_mode & 022) == 0;
}

// The length of the DER object the bytes begin with (tag, length and value),
// or 0 when its header cannot be read.
uint64_t DerObjectLength(const uint8_t* bytes, uint64_t count)
{
    // Low tag bits that are all set announce a tag of several bytes, which is not handled here.
    if (count < 2 || (bytes[0] & 0x1F) == 0x1F)
        return 0;
    const uint8_t first = bytes[1];
    if (first < 0x80)
        return 2 + first;
    const size_t octets = first & 0x7F;
    // Refuses the indefinite form (0x80) and more than four length octets, so the sum below cannot
    // overflow 64 bits. The octets must also lie within count: of five bytes, at most three can be
    // length octets.
    if (octets == 0 || octets > 4 || count < 2 + octets)
        return 0;
    uint64_t length = 0;
    for (size_t i = 0; i < octets; ++i)
        length = length << 8 | bytes[2 + i];
    // For 30 82 01 0A the two octets give 266, and with the four header bytes the object takes
    // 270.
    return 2 + octets + length;
}

} // namespace

// Opens the global configuration for this one lookup and leaves the choice of item and word to
// LookupCardConfig. The typed getters below build on it.
bool CCard::GetCardConfigString(const char* section, const char* key, uint32_t variant, char* buffer,
                                size_t size)
{
    CConfig config;
    if (config.OpenGlobal(0) != CKR_OK)
        return false;
    return LookupCardConfig(&config, section, key, variant, buffer, size);
}

// The words are compared with exact case. False means that no usable value was found, and *flag
// then keeps what the caller put there, so a default can be set beforehand.
bool CCard::GetCardConfigBool(const char* section, const char* key, uint32_t variant, bool* flag)
{
    // Just holds "false" and its terminator; a longer word already fails in the lookup.
    char value[6];
    if (!GetCardConfigString(section, key, variant, value, sizeof value))
        return false;
    static const char* const kOn[] = {"true", "yes", "1"};
    static const char* const kOff[] = {"false", "no", "0"};
    for (const char* word : kOn)
        if (std::strcmp(value, word) == 0)
        {
            *flag = true;
            return true;
        }
    for (const char* word : kOff)
        if (std::strcmp(value, word) == 0)
        {
            *flag = false;
            return true;
        }
    return false;
}

bool CCard::GetCardConfigNumber(const char* section, const char* key, uint32_t variant, uint32_t* number)
{
    // Room for 11 characters, enough for a signed 32-bit decimal such as -2147483648. Longer text
    // fails the lookup instead of being cut to a different number.
    char value[12];
    if (!GetCardConfigString(section, key, variant, value, sizeof value))
        return false;
    *number = static_cast<uint32_t>(StrToInt(value));
    return true;
}

// The setting is a list of items separated by ';', each a value with optional ATR masks behind its
// first comma. The first item that matches the card wins, and one without masks matches every
// card, so it hides all items after it. With "10 20 30,M;5" a card matching M gets 30 for variant
// 4 and a failure for variant 8; any other card gets 5 for every variant. The buffer is written
// only on success.
bool CCard::LookupCardConfig(CConfig* config, const char* section, const char* key, uint32_t variant,
                             char* buffer, size_t size)
{
    char stored[kValueSize];
    char atrText[64];
    if (config == nullptr || buffer == nullptr || size == 0 ||
        config->GetString(section, key, stored, sizeof stored, false) != CKR_OK ||
        GetAtrHex(atrText) != CKR_OK)
        return false;
    const std::string value(stored);
    std::string chosen;
    bool found = false;
    // A ';' at the very end gives one more, empty item, which is skipped; at then passes the size
    // and ends the loop.
    for (size_t at = 0; at <= value.size() && !found;)
    {
        const size_t end = std::min(value.find(';', at), value.size());
        const std::string item = value.substr(at, end - at);
        at = end + 1;
        const size_t comma = item.find(',');
        const std::string part = item.substr(0, comma);
        if (part.empty())
            continue;
        const std::string masks =
            comma == std::string::npos ? std::string() : item.substr(comma + 1, kItemMaskSize - 1);
        if (masks.empty() || CardMatchAtrList(masks.c_str(), atrText))
        {
            chosen = part;
            found = true;
        }
    }
    if (!found)
        return false;
    // A value without blanks serves all variants, so the variant counts only here.
    if (chosen.find(' ') != std::string::npos)
    {
        std::string word;
        if (!PickVariant(chosen, variant, word))
            return false;
        chosen = word;
    }
    // Equal size fails too, since the terminator needs a byte.
    if (chosen.size() >= size)
        return false;
    std::memcpy(buffer, chosen.c_str(), chosen.size() + 1);
    return true;
}

// Overlays the values set so far with those of the matching table row. Without a match nothing
// changes, so the driver's own defaults stay.
void CCard::ApplyAtrTableEntry(const CardAtrEntry* table, const uint8_t* atrBytes, uint64_t length)
{
    int index = -1;
    if (!CardAtrTableFind(table, atrBytes, length, &index))
        return;
    const CardAtrEntry& row = table[index];
    if (row.manufacturer)
        manufacturer = row.manufacturer;
    if (row.model)
        model = row.model;
    // The two numbers are replaced as a pair: a row with 5.0 sets both, while 0.0 stands for no
    // version and keeps the present one.
    if (row.versionMajor != 0 || row.versionMinor != 0)
    {
        versionMajor = row.versionMajor;
        versionMinor = row.versionMinor;
    }
    // Taken from the row even when 0, unlike the fields above.
    atrTableFlags = row.flags;
}

// In this section the entry names are ATR mask lists and the values are the key texts. The first
// name that matches the card decides, even if its value cannot be read; the buffer is then empty
// and the result false.
bool CCard::GetSecureMessagingKeyInfo(char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return false;
    buffer[0] = 0;
    char atrText[64];
    if (GetAtrHex(atrText) != CKR_OK)
        return false;
    CConfig config;
    if (config.OpenGlobal(0) != CKR_OK)
        return false;
    char name[kNameSize];
    uint32_t index = 0;
    while (config.EnumEntries(true, smartcard_settings::kKeysSection, name, sizeof name, &index) == CKR_OK)
    {
        if (!CardMatchAtrList(name, atrText))
            continue;
        if (config.GetString(smartcard_settings::kKeysSection, name, buffer, size, false) != CKR_OK)
            buffer[0] = 0;
        break;
    }
    config.Close(true);
    if (buffer[0] == 0)
        return false;
    // The trace gets asterisks in place of the value, so that the key stays out of the log.
    TraceWrite("Card - Secure messaging key info '%s'", "********");
    return true;
}

bool CCard::GetSecureMessagingKey(uint8_t* encryptionKey, uint8_t* macKey, size_t length)
{
    if (encryptionKey == nullptr || length == 0 || length > kKeyMaxLength)
        return false;
    // Room for both fields of this key length ("0x" + 2 x length digits
    // each, and the ';' between them): the MAC key must not be cut off.
    char info[2 * (2 + 2 * kKeyMaxLength) + 2];
    // Clears the key text on every way out of the method, including the early returns.
    struct Wipe
    {
        char* text;
        ~Wipe() { SecureWipe(text, sizeof info); }
    } wipe{info};
    // The size follows from the key length: for 16 bytes it is 70, that is two fields of 34
    // characters, the ';' and the terminator.
    if (!GetSecureMessagingKeyInfo(info, 2 * (2 + 2 * length) + 2))
        return false;

    if (strncasecmp(info, "0x", 2) != 0)
    {
        // The only value accepted without "0x" is the word TEST, in any case and for 16-byte keys
        // alone.
        if (strcasecmp(info, "TEST") != 0 || length != 16)
            return false;
        TraceWrite("Card - Secure messaging key for test");
        CConfig config;
        const bool open = config.OpenGlobal(0) == CKR_OK;
        const CSettingsReader settings(open ? &config : nullptr);
        std::string key = settings.Text(smartcard_settings::kTestEncryptionKey);
        std::memcpy(encryptionKey, key.data(), 16);
        // Wiped before the string is reused or freed, as neither is sure to clear the old
        // characters.
        SecureWipe(key.data(), key.size());
        if (macKey)
        {
            key = settings.Text(smartcard_settings::kTestMacKey);
            std::memcpy(macKey, key.data(), 16);
            SecureWipe(key.data(), key.size());
        }
        return true;
    }

    TraceWrite("Card - Secure messaging key from hexadecimal value");
    uint8_t* outputs[2] = {encryptionKey, macKey};
    // Without a MAC key buffer only the first field is read and the rest is ignored.
    const size_t fields = macKey ? 2 : 1;
    bool decoded = false;
    const char* field = info;
    for (size_t i = 0; i < fields && field; ++i)
    {
        const char* end = std::strchr(field, ';');
        const size_t fieldLength = end ? static_cast<size_t>(end - field) : std::strlen(field);
        // A field must have the exact length, 34 characters for a 16-byte key, so a shorter or
        // longer key is not padded or cut. All digits are checked before decoding starts.
        bool wellFormed = fieldLength == 2 + 2 * length && strncasecmp(field, "0x", 2) == 0;
        for (size_t c = 2; wellFormed && c < fieldLength; ++c)
            wellFormed = HexDigitValue(field[c]) >= 0;
        if (wellFormed && HexDecode(field, fieldLength, outputs[i], length) == static_cast<int64_t>(length))
            decoded = true;
        field = end ? end + 1 : nullptr;
    }
    return decoded;
}

// Answers a command from card.txt, where the section is the card's ATR in hex, the entry name the
// command in hex and the value the answer in hex. *responseLength is the capacity on entry and the
// byte count on success. On failure it is unchanged, but response may already hold some bytes.
bool CCard::LookupStoredResponse(const uint8_t* command, uint64_t commandLength, uint64_t offset,
                                 uint8_t* response, uint64_t* responseLength, bool der)
{
    if (command == nullptr || commandLength == 0 || response == nullptr || responseLength == nullptr)
        return false;
    char atrText[64];
    std::string folder;
    if (GetAtrHex(atrText) != CKR_OK || !UserCardCacheFolder(folder))
        return false;
    const std::string path = folder + "card.txt";
    if (!IsOwnFile(path))
        return false;
    const std::unique_ptr<char, void (*)(void*)> name(
        HexFromBytes(command, static_cast<size_t>(commandLength)), std::free);
    // A failed allocation gives null here, so it ends as an answer not found and throws nothing.
    std::unique_ptr<char[]> value(new (std::nothrow) char[CONFIG_VALUE_SIZE]);
    if (!name || !value)
        return false;
    CConfig config;
    if (config.Open(0, path.c_str()) != CKR_OK ||
        config.GetString(atrText, name.get(), value.get(), CONFIG_VALUE_SIZE, false) != CKR_OK)
        return false;
    const size_t textLength = std::strlen(value.get());
    // The offset counts bytes, two digits each. Checking it before it is doubled keeps the pointer
    // within the text; an offset right at the end passes but yields no byte and fails below.
    if (offset > textLength / 2)
        return false;
    const char* text = value.get() + 2 * offset;
    uint64_t capacity = *responseLength;
    uint64_t count = 0;
    // Stops at the capacity or the end of the text; a single digit left over is ignored.
    for (; count < capacity && text[2 * count] && text[2 * count + 1]; ++count)
    {
        const int high = HexDigitValue(text[2 * count]);
        const int low = HexDigitValue(text[2 * count + 1]);
        if (high < 0 || low < 0)
            return false;
        response[count] = static_cast<uint8_t>(high << 4 | low);
        // Once the fifth byte is stored the header gives the object's length, and the capacity
        // shrinks to it, so that bytes stored behind the object are not returned. An answer of
        // fewer than five bytes is not examined.
        if (der && count + 1 == 5)
        {
            const uint64_t objectLength = DerObjectLength(response, 5);
            if (objectLength == 0)
            {
                TraceWrite("Der - Invalid encoding");
                return false;
            }
            capacity = std::min(capacity, objectLength);
        }
    }
    if (count == 0)
        return false;
    // A DER object shorter than the five bytes read to find its length.
    *responseLength = std::min(count, capacity);
    return true;
}
