/*
 * Measures, adds and removes headers with a one-byte tag, and looks things up in card answers and
 * record lists. Headers are read through CCardTlvReader, while CardTlvWrap writes them by hand.
 * Wrapping and stripping work in place in the caller's buffer and take *length as both input and
 * output, changing it on success only. Nothing here keeps state between calls.
 */
#include "pkcs11/cards/CardTlv.h"

#include <cctype>
#include <cstring>

uint64_t CardTlvTotalLength(const uint8_t* buffer, uint64_t length, uint64_t count)
{
    if (buffer == nullptr || length == 0)
        return 0;
    if (length < 3)
        return (buffer[0] != 0 || (length > 1 && buffer[1] != 0)) ? length : 0;
    if (buffer[0] == 0xFF && buffer[1] == 0xFF)
        return 0;
    // The header only: the value may still be to read.
    CCardTlvReader header(buffer, length);
    uint64_t value = 0;
    if (!header.Take(1) || !header.Length(&value))
        return 0;
    // A short-form length of 0 is no object.
    if (value == 0 && header.Offset() == 2)
        return 0;
    // A tag, 81 and C8 give offset 3 and value 200, so 203, even when the buffer holds fewer
    // bytes; the recursion therefore runs only while the result stays inside it.
    uint64_t result = header.Offset() + value;
    if (count > 1 && result < length)
        result += CardTlvTotalLength(buffer + result, length - result, count - 1);
    return result;
}

CK_RV CardTlvWrap(uint8_t tag, uint8_t* buffer, uint64_t* length, uint64_t capacity)
{
    const uint64_t n = *length;
    if (n > 0xFFFF)
        return CKR_DATA_LEN_RANGE;
    // 200 bytes need 3 header bytes (tag, 81, C8), 300 need 4 (tag, 82, 01, 2C).
    const uint64_t header = n < 128 ? 2 : (n < 256 ? 3 : 4);
    if (capacity < n + header)
        return CKR_BUFFER_TOO_SMALL;
    // The value moves before the header is written, which would otherwise overwrite its first
    // bytes; the ranges may overlap, so memcpy would not do.
    std::memmove(buffer + header, buffer, n);
    buffer[0] = tag;
    if (header == 2)
        buffer[1] = static_cast<uint8_t>(n);
    else if (header == 3)
    {
        buffer[1] = 0x81;
        buffer[2] = static_cast<uint8_t>(n);
    }
    else
    {
        buffer[1] = 0x82;
        buffer[2] = static_cast<uint8_t>(n >> 8);
        buffer[3] = static_cast<uint8_t>(n);
    }
    *length = n + header;
    return CKR_OK;
}

CK_RV CardTlvStrip(uint8_t* buffer, uint64_t* length)
{
    CCardTlvReader reader(buffer, *length);
    uint64_t value = 0;
    // Bytes left over after the value are refused as well as missing ones.
    if (!reader.Take(1) || !reader.Length(&value) || reader.Remaining() != value)
        return CKR_DATA_LEN_RANGE;
    std::memmove(buffer, buffer + reader.Offset(), value);
    *length = value;
    return CKR_OK;
}

CCardTlvReader CardControlFields(const uint8_t* answer, uint64_t length)
{
    CCardTlvReader reader(answer, length);
    CardTlvElement outer;
    if (reader.Next(&outer) && (outer.tag == 0x62 || outer.tag == 0x6F))
        return CCardTlvReader(outer.value, outer.length);
    return CCardTlvReader(answer, length);
}

bool CardFindTaggedRecord(uint32_t tag, const uint8_t* list, uint64_t listLength, const uint8_t** value,
                          uint64_t* valueLength)
{
    if (list == nullptr || listLength <= 4)
        return false;
    uint64_t at = 0;
    // The size check below keeps at within listLength, so this subtraction cannot wrap. A record
    // with size 2 moves at by 7.
    while (listLength - at >= 5)
    {
        const uint8_t* record = list + at;
        const uint64_t size = record[4];
        if (at + 5 + size > listLength)
            break;
        const uint32_t recordTag = static_cast<uint32_t>(record[0]) << 24 |
                                   static_cast<uint32_t>(record[1]) << 16 |
                                   static_cast<uint32_t>(record[2]) << 8 | record[3];
        if (recordTag == tag)
        {
            *value = record + 5;
            *valueLength = size;
            return true;
        }
        at += 5 + size;
    }
    return false;
}

bool CardTextStartsWith(const char* text, const char* prefix)
{
    if (text == nullptr || prefix == nullptr)
        return false;
    for (; *prefix != '\0'; ++text, ++prefix)
    {
        // tolower is undefined for negative char values other than EOF, hence the casts.
        if (*text == '\0' || std::tolower(static_cast<unsigned char>(*text)) !=
                                 std::tolower(static_cast<unsigned char>(*prefix)))
            return false;
    }
    return true;
}
