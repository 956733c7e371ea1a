/*
 * Spaces out long numbers for display and computes, checks and generates numbers with a Luhn check
 * digit. Grouping builds a new text and copies it back only if it fits; the generator draws random
 * digits and closes them with LuhnCheckDigit, which LuhnIsValid also uses.
 */
#include "foundation/helper/DigitGroups.h"

#include "platform/SystemRandom.h"

#include <atomic>
#include <cstring>
#include <string>

namespace
{
// Null stands for the system's random source.
std::atomic<LuhnRandomFunction> g_random{nullptr};

// Copies a grouped text back when it fits.
void Store(const std::string& grouped, char* text, size_t size)
{
    // Strictly less, to leave room for the terminator; a text that does not fit stays unchanged.
    if (grouped.size() < size)
        std::memcpy(text, grouped.c_str(), grouped.size() + 1);
}

// Places blanks before the characters at the given positions (ascending).
std::string WithBlanksBefore(const char* text, size_t length, const size_t* positions, size_t count)
{
    // Only the next position is compared, so positions out of order would be missed. They count in
    // the original text, without the added blanks.
    std::string result;
    result.reserve(length + count);
    size_t next = 0;
    for (size_t i = 0; i < length; ++i)
    {
        if (next < count && positions[next] == i)
        {
            result.push_back(' ');
            ++next;
        }
        result.push_back(text[i]);
    }
    return result;
}
} // namespace

void HelperGroupDigits(char* text, size_t size)
{
    if (!text || !size)
        return;
    const size_t length = strnlen(text, size);
    if (length == size)
        return; // no terminator inside the buffer
    try
    {
        // Groups of three from the right: "12345678" has blanks before 2 and 5 and becomes "12 345
        // 678".
        if (length >= 7 && length <= 9 && size >= 10)
        {
            const size_t positions[] = {length - 6, length - 3};
            Store(WithBlanksBefore(text, length, positions, 2), text, size);
        }
        else if (length == 15 && size >= 18)
        {
            const size_t positions[] = {5, 10};
            Store(WithBlanksBefore(text, length, positions, 2), text, size);
        }
        else if (length == 19 && size >= 24)
        {
            // Groups of 4, 4, 3, 4 and 4 characters; with four blanks and the terminator they need
            // 24.
            const size_t positions[] = {4, 8, 11, 15};
            Store(WithBlanksBefore(text, length, positions, 4), text, size);
        }
        else if (length > 4 && length + length / 4 < size)
        {
            std::string result;
            for (size_t i = 0; i < length; ++i)
            {
                if (i && i % 4 == 0)
                    result.push_back(' ');
                result.push_back(text[i]);
            }
            Store(result, text, size);
        }
    }
    catch (...)
    {
    }
}

char LuhnCheckDigit(const char* digits, size_t count)
{
    if (!digits)
        return 0;
    // For "18" the 8 doubles to 16 and counts 7, the 1 stays, the sum is 8 and the check digit is
    // '2'.
    unsigned sum = 0;
    bool doubled = true; // the rightmost digit of the payload is doubled
    for (size_t i = count; i-- > 0; doubled = !doubled)
    {
        if (digits[i] < '0' || digits[i] > '9')
            return 0;
        unsigned digit = unsigned(digits[i] - '0');
        if (doubled)
        {
            digit *= 2;
            if (digit > 9)
                digit -= 9;
        }
        sum += digit;
    }
    // The outer remainder turns 10 into 0 when the sum ends in 0. The character '0' is a valid
    // result, unlike the zero byte returned for bad input.
    return char('0' + (10 - sum % 10) % 10);
}

bool LuhnIsValid(const char* digits, size_t count)
{
    if (!digits || count < 2)
        return false;
    const char check = LuhnCheckDigit(digits, count - 1);
    // Without the test for 0, a payload with a non-digit followed by a zero byte would match.
    return check != 0 && check == digits[count - 1];
}

bool GenerateRandomLuhnNumber(char* buffer)
{
    if (!buffer)
        return false;
    // Read once, so one number comes from one source even if the function is replaced meanwhile.
    LuhnRandomFunction random = g_random.load();
    size_t kept = 0;
    while (kept < 16)
    {
        uint8_t bytes[8];
        const bool ok = random ? random(bytes, sizeof bytes) : SystemRandomFill(bytes, sizeof bytes);
        if (!ok)
            return false;
        // Bytes that are not digit characters are thrown away instead of reduced, which would
        // favour some digits. About 10 in 256 are kept, so many rounds are normal.
        for (size_t i = 0; i < sizeof bytes && kept < 16; ++i)
            if (bytes[i] >= '0' && bytes[i] <= '9')
                buffer[kept++] = char(bytes[i]);
    }
    // Replaces the sixteenth random digit. The buffer must hold 16 characters, and no terminator
    // is written.
    buffer[15] = LuhnCheckDigit(buffer, 15);
    return true;
}

void HelperSetLuhnRandomFunction(LuhnRandomFunction function)
{
    g_random.store(function);
}
