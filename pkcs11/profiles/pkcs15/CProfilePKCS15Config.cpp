// The TokenInfo of a token being initialised from a profile configuration:
// label, manufacturer and serial number taken from the section.
#include "pkcs11/profiles/pkcs15/CProfilePKCS15.h"

#include "der/crypto/Random.h"
#include "foundation/config/CConfig.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/pkcs15/CDerPkcs15.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// The trailing space belongs to the prefix, so removing it from "SmartCardProfile Foo" leaves
// exactly "Foo".
constexpr char kSectionPrefix[] = "SmartCardProfile ";

// count random digits; the last one is the Luhn check digit of all before
// it (prefix included).
bool LuhnDigits(const std::string& prefix, size_t count, std::string* out)
{
    // The result has prefix.size() + count digits, and out is written only on success, so a failed
    // random call leaves the caller's string as it was.
    std::string digits = prefix;
    for (size_t i = 0; i + 1 < count; ++i)
    {
        // Bytes from 250 up are drawn again: 0 to 249 holds each last digit 25 times, while the
        // full byte range would favour 0 to 5.
        uint8_t byte = 250;
        while (byte >= 250)
            if (RandomGenerate(&byte, 1) != CKR_OK)
                return false;
        digits += static_cast<char>('0' + byte % 10);
    }
    unsigned sum = 0;
    for (size_t i = 0; i < digits.size(); ++i)
    {
        // From the right, every other digit next to the check digit doubles.
        unsigned digit = static_cast<unsigned>(digits[digits.size() - 1 - i] - '0');
        // Doubling starts with the digit that will stand next to the check digit. A two-digit
        // product counts as its digit sum, so 8 gives 16 and then 7.
        if (i % 2 == 0)
            digit = digit * 2 > 9 ? digit * 2 - 9 : digit * 2;
        sum += digit;
    }
    // For "18" the sum is 7 + 1 = 8 and the check digit 2. The outer modulo turns 10 into 0 when
    // the sum is already a multiple of ten.
    digits += static_cast<char>('0' + (10 - sum % 10) % 10);
    *out = digits;
    return true;
}

} // namespace

// Picks one of three encodings by content: counted decimal digits, packed hexadecimal, or the raw
// characters. Empty text matches neither digit form and gives an empty vector.
std::vector<uint8_t> CProfilePKCS15::SerialOctets(const std::string& text)
{
    // Packs two characters per byte, high nibble first, and fills an odd last place with F, so
    // "A1B" becomes A1 BF. Callers must pass hexadecimal digits only, since the nibble conversion
    // does not check.
    auto packed = [](const std::string& digits)
    {
        std::vector<uint8_t> out;
        for (size_t i = 0; i < digits.size(); i += 2)
        {
            const auto nibble = [](char c)
            {
                return static_cast<uint8_t>(
                    std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10);
            };
            const uint8_t high = nibble(digits[i]);
            const uint8_t low = i + 1 < digits.size() ? nibble(digits[i + 1]) : 0x0F;
            out.push_back(static_cast<uint8_t>(high << 4 | low));
        }
        return out;
    };
    bool decimal = !text.empty();
    bool hex = !text.empty();
    for (char c : text)
    {
        decimal = decimal && std::isdigit(static_cast<unsigned char>(c));
        hex = hex && std::isxdigit(static_cast<unsigned char>(c));
    }
    // The count byte holds two decimal digits, hence the limit of 99. A longer decimal string
    // still qualifies as hexadecimal and is packed without a count.
    if (decimal && text.size() <= 99)
    {
        std::vector<uint8_t> out = packed(text);
        // The count is itself written as two decimal nibbles: 16 digits give 0x16, and "12345"
        // encodes as 05 12 34 5F.
        const uint8_t count = static_cast<uint8_t>((text.size() / 10) << 4 | (text.size() % 10));
        out.insert(out.begin(), count);
        return out;
    }
    TraceWrite("PKCS15 - New card serial number contain non-digits");
    if (hex)
        return packed(text);
    TraceWrite("PKCS15 - New card serial number contain non-hexdecimal digits");
    return std::vector<uint8_t>(text.begin(), text.end());
}

namespace
{

// A value of the section, at most 32 characters.
std::string Value(CConfig& config, const char* section, const char* key)
{
    // One byte more than the 32 characters leaves room for the terminator. A failed lookup looks
    // the same as an empty value, which callers take as "not configured".
    char value[33] = {};
    if (config.GetString(section, key, value, sizeof value, false) != CKR_OK)
        return "";
    return value;
}

} // namespace

// Rewrites the token info in content with the configured values before it is used further. Input
// that does not apply, such as another path, empty content or data that does not decode, returns
// CKR_OK with content unchanged; only a failed encoding is reported as an error.
CK_RV CProfilePKCS15::UpdateTokenInfoFromConfiguration(CProfile* profile, const char* section, CardPath* path,
                                                       uint64_t size, CBuffer* content)
{
    // The length test must come before the two path bytes are read, because they are indexed back
    // from the end.
    if (profile == nullptr || section == nullptr || path == nullptr || content == nullptr ||
        path->length < 2 || path->path[path->length - 2] != 0x50 || path->path[path->length - 1] != 0x32 ||
        content->length == 0)
        return CKR_OK;
    Pkcs15TokenInfo info;
    if (CDerPkcs15::DecodeTokenInfo(&info, content->data, content->length) < 0)
        return CKR_OK;
    // The section again, from where the replay took it.
    std::string label;
    if (std::strncmp(section, kSectionPrefix, sizeof kSectionPrefix - 1) == 0)
        label = section + sizeof kSectionPrefix - 1;
    const ProfileBytes labelBytes{label.size(), reinterpret_cast<const uint8_t*>(label.data())};
    // The extra 32 bytes hold the 17-character prefix and a terminator around the label; the
    // lookups below use this buffer as their section name.
    std::vector<char> name(label.size() + 32);
    CConfig config;
    if (profile->OpenProfileConfiguration(&labelBytes, name.data(), name.size(), &config) != CKR_OK)
        return CKR_OK;

    // These strings must live until the encoding below, as info is given pointers to their
    // characters.
    const std::string newLabel = Value(config, name.data(), "Label");
    const std::string manufacturer = Value(config, name.data(), "Manufacturer");
    const std::string number = Value(config, name.data(), "Number");
    if (!newLabel.empty())
    {
        TraceWrite("PKCS15 - Update label '%s'", newLabel.c_str());
        info.label = DerValue{reinterpret_cast<const uint8_t*>(newLabel.data()), newLabel.size()};
    }
    if (!manufacturer.empty())
    {
        TraceWrite("PKCS15 - Update manufacturer '%s'", manufacturer.c_str());
        info.manufacturerID =
            DerValue{reinterpret_cast<const uint8_t*>(manufacturer.data()), manufacturer.size()};
    }
    // Declared outside the block because info.serialNumber points into it when the token info is
    // encoded.
    std::vector<uint8_t> serial;
    // A configured number replaces the serial number already present; without one, an existing
    // serial number is kept. Only when both are absent is the card asked, and then a random number
    // generated.
    if (!number.empty() || info.serialNumber.Empty())
    {
        TraceWrite("PKCS15 - Update card serial number");
        std::string text = number;
        char current[33] = {};
        // The length goes in as the room available and comes back as the length used, one byte
        // short of the array.
        uint64_t currentLength = 32;
        if (!text.empty())
            TraceWrite("PKCS15 - Number from configuration '%s'", text.c_str());
        else if (profile->GetSerialNumber(current, &currentLength) == CKR_OK && currentLength != 0)
        {
            text.assign(current, currentLength);
            TraceWrite("PKCS15 - Number from card '%s'", text.c_str());
        }
        else if (LuhnDigits("060900", 10, &text))
            TraceWrite("PKCS15 - Number generated '%s'", text.c_str());
        serial = SerialOctets(text);
        info.serialNumber = DerValue{serial.data(), serial.size()};
    }

    // Encoding into a separate buffer keeps content intact if it fails. A size of zero falls back
    // to the capacity; a larger size is why the result is checked against the capacity again.
    std::vector<uint8_t> encoded(size != 0 ? size : content->capacity);
    uint64_t length = encoded.size();
    if (CDerPkcs15::EncodeTokenInfo(info, encoded.data(), &length) < 0 || length > content->capacity)
    {
        TraceWrite("PKCS15 - Failed to encode token info");
        return CKR_FUNCTION_FAILED;
    }
    // The encoding replaces the content; the buffer keeps zeros behind it.
    std::memset(content->data, 0, content->capacity);
    std::memcpy(content->data, encoded.data(), length);
    content->length = length;
    return CKR_OK;
}
