// Card numbers of PIV cards: the 16 bytes behind the registered application
// provider identifier of the capability container's card identifier, or
// the card holder unique identifier's GUID.  A decimal number is kept as a
// length-prefixed BCD number filled with FF; any other 16 bytes are shown
// as hex.
#include "foundation/helper/Encoding.h"
#include "pkcs11/profiles/piv/CProfilePIV.h"

#include <cstring>

namespace
{

// The 15 bytes behind the length byte hold 30 nibbles, so 29 digits leave at least one filler
// nibble.
constexpr size_t kMaxDigits = 29;

// Tells whether both nibbles are decimal digits: 0x29 passes, 0x2A does not.
bool IsBcd(uint8_t byte)
{
    return (byte >> 4) <= 9 && (byte & 0x0F) <= 9;
}

// The digit count of a card number of the decimal form, else -1.
int DecimalDigits(const uint8_t number[PIV_CARD_NUMBER])
{
    if (!IsBcd(number[0]))
        return -1;
    // The length byte is BCD, not binary: 0x12 means 12 digits. Zero and anything above 29 fall
    // out of the decimal form.
    const int digits = (number[0] >> 4) * 10 + (number[0] & 0x0F);
    if (digits == 0 || digits > static_cast<int>(kMaxDigits))
        return -1;
    const int bytes = (digits + 1) / 2;
    for (int i = 0; i < digits; ++i)
    {
        const uint8_t byte = number[1 + i / 2];
        const uint8_t nibble = i % 2 == 0 ? byte >> 4 : byte & 0x0F;
        if (nibble > 9)
            return -1;
    }
    // With an odd count the last digit shares its byte with a filler nibble, which may be 0 or F.
    // Five digits 12345 are stored as 05 12 34 5F, so the nibble checked here is the F in
    // number[3].
    if (digits % 2 == 1)
    {
        const uint8_t last = number[bytes] & 0x0F;
        if (last != 0x0 && last != 0xF)
            return -1;
    }
    // The unused tail may mix 00 and FF, although CardNumberFromDigits writes FF. With 29 digits
    // the loop has nothing to check.
    for (size_t i = 1 + static_cast<size_t>(bytes); i < PIV_CARD_NUMBER; ++i)
        if (number[i] != 0x00 && number[i] != 0xFF)
            return -1;
    return digits;
}

} // namespace

int CardNumberFromDigits(const char* digits, uint8_t out[PIV_CARD_NUMBER])
{
    if (digits == nullptr)
        return -1;
    const size_t count = std::strlen(digits);
    if (count == 0 || count > kMaxDigits)
        return -1;
    // The whole text is checked before the first write, so a rejected number leaves out untouched.
    for (size_t i = 0; i < count; ++i)
        if (digits[i] < '0' || digits[i] > '9')
            return -1;
    std::memset(out, 0xFF, PIV_CARD_NUMBER);
    out[0] = static_cast<uint8_t>((count / 10) << 4 | (count % 10));
    for (size_t i = 0; i < count; ++i)
    {
        const uint8_t digit = static_cast<uint8_t>(digits[i] - '0');
        uint8_t& byte = out[1 + i / 2];
        // An even index sets the high nibble and puts F in the low one; the odd index that follows
        // replaces that F. An odd count thus ends in F by itself.
        if (i % 2 == 0)
            byte = static_cast<uint8_t>(digit << 4 | 0x0F);
        else
            byte = static_cast<uint8_t>((byte & 0xF0) | digit);
    }
    return 0;
}

bool CProfilePIV::ParseCardNumber(const char* text, uint64_t length, uint8_t out[PIV_CARD_NUMBER])
{
    if (text == nullptr)
        return false;
    // 32 characters mean hex. This cannot clash with a decimal number, which has at most 29
    // digits.
    if (length == 2 * PIV_CARD_NUMBER)
    {
        for (uint64_t i = 0; i < length; ++i)
            if (HexDigitValue(text[i]) < 0)
                return false;
        return HexDecode(text, static_cast<size_t>(length), out, PIV_CARD_NUMBER) ==
               static_cast<int64_t>(PIV_CARD_NUMBER);
    }
    if (length == 0 || length > kMaxDigits)
        return false;
    // The text comes with a length and need not end in a zero byte; the extra zeroed element
    // supplies the one strlen needs.
    char digits[kMaxDigits + 1] = {};
    std::memcpy(digits, text, static_cast<size_t>(length));
    return CardNumberFromDigits(digits, out) == 0;
}

std::string CProfilePIV::FormatCardNumber(const uint8_t number[PIV_CARD_NUMBER])
{
    // The decimal form takes precedence, even for bytes that were entered as hex: 05 12 34 5F
    // followed by FF bytes is shown as 12345.
    const int digits = DecimalDigits(number);
    std::string text;
    if (digits > 0)
    {
        for (int i = 0; i < digits; ++i)
        {
            const uint8_t byte = number[1 + i / 2];
            text += static_cast<char>('0' + (i % 2 == 0 ? byte >> 4 : byte & 0x0F));
        }
        return text;
    }
    char hex[2 * PIV_CARD_NUMBER + 1] = {};
    HexEncode(number, PIV_CARD_NUMBER, hex, sizeof hex);
    return std::string(hex, 2 * PIV_CARD_NUMBER);
}
