#include "pkcs11/cards/CardTlv.h"

#include <cctype>
#include <cstring>

namespace
{

// Header size and value length from the bytes after the tag; false for a
// length form of three or more length bytes, or when the length bytes are
// not all there.
bool ReadLength(const uint8_t* buffer, uint64_t available, uint64_t* headerSize, uint64_t* valueLength)
{
    if (available < 2)
        return false;
    const uint8_t first = buffer[1];
    if (first < 0x80)
    {
        *headerSize = 2;
        *valueLength = first;
        return true;
    }
    if (first == 0x81 && available >= 3)
    {
        *headerSize = 3;
        *valueLength = buffer[2];
        return true;
    }
    if (first == 0x82 && available >= 4)
    {
        *headerSize = 4;
        *valueLength = static_cast<uint64_t>(buffer[2]) << 8 | buffer[3];
        return true;
    }
    return false;
}

} // namespace

uint64_t CardTlvTotalLength(const uint8_t* buffer, uint64_t length, uint64_t count)
{
    if (buffer == nullptr || length == 0)
        return 0;
    if (length < 3)
        return (buffer[0] != 0 || (length > 1 && buffer[1] != 0)) ? length : 0;
    if (buffer[0] == 0xFF && buffer[1] == 0xFF)
        return 0;
    uint64_t result = 0;
    const uint8_t first = buffer[1];
    if (first < 0x80)
        result = first == 0 ? 0 : first + 2u;
    else if (first == 0x81)
        result = buffer[2] + 3u;
    else if (first == 0x82)
    {
        if (length < 4)
            return 0;
        result = (static_cast<uint64_t>(buffer[2]) << 8 | buffer[3]) + 4u;
    }
    else
        return 0;
    if (count > 1 && result != 0 && result < length)
        result += CardTlvTotalLength(buffer + result, length - result, count - 1);
    return result;
}

CK_RV CardTlvWrap(uint8_t tag, uint8_t* buffer, uint64_t* length, uint64_t capacity)
{
    const uint64_t n = *length;
    if (n > 0xFFFF)
        return CKR_DATA_LEN_RANGE;
    const uint64_t header = n < 128 ? 2 : (n < 256 ? 3 : 4);
    if (capacity < n + header)
        return CKR_BUFFER_TOO_SMALL;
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
    uint64_t header = 0;
    uint64_t value = 0;
    if (!ReadLength(buffer, *length, &header, &value) || header + value != *length)
        return CKR_DATA_LEN_RANGE;
    std::memmove(buffer, buffer + header, value);
    *length = value;
    return CKR_OK;
}

bool CardTlvGetLength(const uint8_t* buffer, uint64_t available, uint64_t* headerSize, uint64_t* valueLength)
{
    uint64_t header = 0;
    uint64_t value = 0;
    if (!ReadLength(buffer, available, &header, &value))
        return false;
    *headerSize = header;
    *valueLength = value;
    return available >= header + value;
}

bool CardFindTaggedRecord(uint32_t tag, const uint8_t* list, uint64_t listLength, const uint8_t** value,
                          uint64_t* valueLength)
{
    if (list == nullptr || listLength <= 4)
        return false;
    uint64_t at = 0;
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
        if (*text == '\0' || std::tolower(static_cast<unsigned char>(*text)) !=
                                 std::tolower(static_cast<unsigned char>(*prefix)))
            return false;
    }
    return true;
}
