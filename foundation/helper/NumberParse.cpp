/*
 * Converts between numbers and their decimal, hexadecimal and BCD forms, keeping no state between
 * calls. The text readers share the small prefix and digit tests below but differ in what a
 * foreign character does: some stop at it, others skip it, so one can't replace another. Readers
 * whose input may overflow accumulate in unsigned types, where wrapping is well defined, and apply
 * a sign last. BcdCount is the single validator of BCD fields, and both functions that read such a
 * field go through it first.
 */
#include "foundation/helper/NumberParse.h"

#include "foundation/helper/Encoding.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{
bool HasHexPrefix(const char* text, size_t length)
{
    return length >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Number of digits in a valid field (its first byte), or -1.
int BcdCount(const uint8_t* field, size_t fieldLength)
{
    // Both nibbles of the count byte must be decimal, so 0x1A is rejected instead of being read as
    // 20.
    if (!field || fieldLength == 0 || (field[0] >> 4) > 9 || (field[0] & 0x0F) > 9)
        return -1;
    size_t count = (field[0] >> 4) * 10u + (field[0] & 0x0F);
    // The digits share bytes in pairs, rounded up: a count byte of 0x13 means 13 digits in 7
    // bytes, so used is 8 with the count byte.
    size_t used = 1 + (count + 1) / 2;
    if (used > fieldLength)
        return -1;
    for (size_t i = 0; i < count; ++i)
    {
        uint8_t byte = field[1 + i / 2];
        if (((i % 2 ? byte : byte >> 4) & 0x0F) > 9)
            return -1;
    }
    // An odd count leaves the low nibble of the last digit byte free. The count is at least 1
    // here, so used - 1 never points at the count byte.
    if (count % 2)
    {
        uint8_t pad = field[used - 1] & 0x0F;
        if (pad != 0x0F && pad != 0x00)
            return -1;
    }
    // Each filler byte is tested on its own, so a mix of 0x00 and 0xFF also passes.
    for (size_t i = used; i < fieldLength; ++i)
        if (field[i] != 0x00 && field[i] != 0xFF)
            return -1;
    return static_cast<int>(count);
}
} // namespace

int32_t StrToInt(const char* text)
{
    if (!text)
        return 0;
    uint32_t value = 0;
    // Three characters are enough to tell a bare "0x" from a number; the bare prefix goes to the
    // decimal loop, which reads its 0 and stops at the x.
    size_t length = strnlen(text, 3);
    if (length >= 3 && HasHexPrefix(text, length))
    {
        // Shifting in nibble by nibble keeps the same low 32 bits as shifting
        // in whole bytes with a leading 0 for an odd count.
        for (const char* p = text + 2; HexDigitValue(*p) >= 0; ++p)
            value = (value << 4) | static_cast<uint32_t>(HexDigitValue(*p));
        return static_cast<int32_t>(value);
    }
    bool negative = *text == '-';
    for (const char* p = text + negative; IsDigit(*p); ++p)
        value = value * 10u + static_cast<uint32_t>(*p - '0');
    // Negating while still unsigned keeps the lowest value defined: for "-2147483648", 0u -
    // 0x80000000 is 0x80000000 again, which converts to the smallest int32_t.
    return static_cast<int32_t>(negative ? 0u - value : value);
}

uint64_t StrToIntN(const char* text, size_t length)
{
    if (!text)
        return 0;
    length = strnlen(text, length);
    uint64_t value = 0;
    if (HasHexPrefix(text, length))
    {
        for (size_t i = 2; i < length; ++i)
            if (int digit = HexDigitValue(text[i]); digit >= 0)
                value = (value << 4) | static_cast<uint64_t>(digit);
        return value;
    }
    // A sign or separator is passed over like any other character, so "-1,234" gives 1234.
    for (size_t i = 0; i < length; ++i)
        if (IsDigit(text[i]))
            value = value * 10u + static_cast<uint64_t>(text[i] - '0');
    return value;
}

int64_t StrToIntSigned(const char* text, size_t length)
{
    if (!text)
        return 0;
    length = strnlen(text, length);
    size_t i = 0;
    bool negative = length > 0 && text[0] == '-';
    // The sign is stepped over before the prefix test, so "-0x10" reads as hex and gives -16.
    i += negative;
    uint64_t value = 0;
    if (HasHexPrefix(text + i, length - i))
    {
        for (i += 2; i < length && HexDigitValue(text[i]) >= 0; ++i)
            value = (value << 4) | static_cast<uint64_t>(HexDigitValue(text[i]));
    }
    else
    {
        for (; i < length && IsDigit(text[i]); ++i)
            value = value * 10u + static_cast<uint64_t>(text[i] - '0');
    }
    return static_cast<int64_t>(negative ? 0u - value : value);
}

uint64_t StrDigitsValue(const char* text, size_t start, size_t count)
{
    // The whole range must lie before the terminator; "1234" with start 2 and count 3 gives 0, not
    // 34.
    if (!text || strnlen(text, start + count) < start + count)
        return 0;
    uint64_t value = 0;
    for (size_t i = start; i < start + count; ++i)
        if (IsDigit(text[i]))
            value = value * 10u + static_cast<uint64_t>(text[i] - '0');
    return value;
}

bool AllDecimalDigits(const char* text, size_t count)
{
    // A terminator is no digit, so the loop stops there on a short text. A count of 0 gives true.
    for (size_t i = 0; i < count; ++i)
        if (!IsDigit(text[i]))
            return false;
    return true;
}

int DecimalDigitsValue(const char* text, size_t count)
{
    int value = 0;
    // Nine digits always fit a 32-bit int; ten may not, and signed overflow is undefined.
    for (size_t i = 0; i < count; ++i)
        value = value * 10 + (text[i] - '0');
    return value;
}

bool UIntToDecimal(uint64_t number, char* out, size_t size)
{
    if (!out || size == 0)
        return false;
    // The largest 64-bit number, 18446744073709551615, has exactly 20 digits.
    char digits[20];
    size_t count = 0;
    // The body runs once even for zero, which gives "0" and not an empty text.
    do
    {
        digits[count++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number);
    // digits holds the lowest digit first. For 1234 and a size of 3, written is 2 and the copy
    // takes digits[1], then digits[0], giving "34".
    size_t written = count < size - 1 ? count : size - 1;
    for (size_t i = 0; i < written; ++i)
        out[i] = digits[written - 1 - i];
    out[written] = 0;
    return written == count;
}

void HexFromUint32(uint32_t number, char out[9])
{
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = 7; i >= 0; --i, number >>= 4)
        out[i] = kDigits[number & 0x0F];
    out[8] = 0;
}

uint64_t HexToUint64(const char* text)
{
    if (!text)
        return 0;
    if (HasHexPrefix(text, strnlen(text, 2)))
        text += 2;
    uint64_t value = 0;
    // Reading stops after 16 digits, so a seventeenth is ignored and does not push the first one
    // out.
    for (int i = 0; i < 16 && HexDigitValue(text[i]) >= 0; ++i)
        value = (value << 4) | static_cast<uint64_t>(HexDigitValue(text[i]));
    return value;
}

int BcdDigitCount(const uint8_t* field, size_t fieldLength)
{
    // The result is a yes or no, not the count; a valid field of zero digits also gives 1.
    return BcdCount(field, fieldLength) >= 0 ? 1 : 0;
}

int64_t BcdToString(const uint8_t* field, size_t fieldLength, char* out, size_t size)
{
    int count = BcdCount(field, fieldLength);
    // The count must be strictly below size to leave room for the terminator.
    if (count < 0 || !out || static_cast<size_t>(count) >= size)
        return -1;
    for (int i = 0; i < count; ++i)
    {
        uint8_t byte = field[1 + i / 2];
        out[i] = static_cast<char>('0' + ((i % 2 ? byte : byte >> 4) & 0x0F));
    }
    out[count] = 0;
    return count;
}

int BcdFromString(const char* digits, size_t count, uint8_t* field, size_t fieldSize)
{
    if (count >= 100 || !field || fieldSize < (count + 1) / 2 + 1 || (count && !digits))
        return -1;
    for (size_t i = 0; i < count; ++i)
        if (!IsDigit(digits[i]))
            return -1;
    memset(field, 0xFF, fieldSize);
    field[0] = static_cast<uint8_t>(((count / 10) << 4) | (count % 10));
    for (size_t i = 0; i < count; ++i)
    {
        uint8_t digit = static_cast<uint8_t>(digits[i] - '0');
        uint8_t& byte = field[1 + i / 2];
        // A high digit is stored with 0xF beneath it, and the next digit, if there is one,
        // replaces that nibble. "123" thus becomes 03 12 3F, already padded.
        byte =
            i % 2 ? static_cast<uint8_t>((byte & 0xF0) | digit) : static_cast<uint8_t>((digit << 4) | 0x0F);
    }
    return 0;
}

uint8_t* DecimalToPacked(const char* text, size_t* length)
{
    *length = 0;
    if (!text || !*text)
        return nullptr;
    // Big-endian accumulator: value = value * 10 + digit over all the bytes.
    std::vector<uint8_t> value;
    for (const char* p = text; *p; ++p)
    {
        if (!IsDigit(*p))
            return nullptr;
        unsigned carry = static_cast<unsigned>(*p - '0');
        // Runs from the lowest byte up. The carry never exceeds 9, as 255 * 10 + 9 = 2559 and 2559
        // >> 8 is 9, so one new leading byte can hold it. For "256", the byte 25 becomes 256: 0x00
        // stays, carry 1 goes in front, giving 01 00.
        for (size_t i = value.size(); i-- > 0;)
        {
            unsigned product = value[i] * 10u + carry;
            value[i] = static_cast<uint8_t>(product);
            carry = product >> 8;
        }
        if (carry)
            value.insert(value.begin(), static_cast<uint8_t>(carry));
    }
    // Leading zeros never insert a byte, so the value is still empty here only when every digit
    // was 0.
    if (value.empty())
        value.push_back(0);
    // The caller owns the block and releases it with free.
    uint8_t* block = static_cast<uint8_t*>(malloc(value.size()));
    if (!block)
        return nullptr;
    memcpy(block, value.data(), value.size());
    *length = value.size();
    return block;
}
