/*
 * Reads BER-TLV elements from a borrowed byte range by moving one offset forward. Tag, Length and
 * Next get their bytes through Take, whose bounds check keeps m_at from passing m_length. A
 * refused read ends in Stop, after which only a Take of zero bytes succeeds. The pointers handed
 * out lead into the caller's bytes, which must outlive them.
 */
#include "foundation/util/CCardTlvReader.h"

CCardTlvReader::CCardTlvReader(const uint8_t* data, uint64_t length)
    : m_data(data), m_length(data != nullptr ? length : 0)
{
}

bool CCardTlvReader::Take(uint64_t n, const uint8_t** bytes)
{
    // Comparing with the bytes left avoids the sum m_at + n, which a huge n would wrap.
    if (n > Remaining())
        return Stop();
    if (bytes != nullptr)
        *bytes = m_data + m_at;
    m_at += n;
    return true;
}

bool CCardTlvReader::Tag(uint32_t* tag)
{
    const uint8_t* first = nullptr;
    if (!Take(1, &first))
        return false;
    uint32_t value = *first;
    if ((value & 0x1F) == 0x1F)
    {
        const uint8_t* second = nullptr;
        if (!Take(1, &second))
            return false;
        value = value << 8 | *second;
    }
    *tag = value;
    return true;
}

bool CCardTlvReader::Length(uint64_t* length)
{
    const uint8_t* first = nullptr;
    if (!Take(1, &first))
        return false;
    if (*first < 0x80)
    {
        *length = *first;
        return true;
    }
    const uint64_t count = *first - 0x80u;
    const uint8_t* bytes = nullptr;
    if (count < 1 || count > 2 || !Take(count, &bytes))
        return Stop();
    uint64_t value = 0;
    // Big-endian: 82 01 00 gives 256.
    for (uint64_t i = 0; i < count; ++i)
        value = value << 8 | bytes[i];
    *length = value;
    return true;
}

bool CCardTlvReader::Next(CardTlvElement* element)
{
    uint32_t tag = 0;
    uint64_t length = 0;
    const uint8_t* value = nullptr;
    if (!Tag(&tag) || !Length(&length) || !Take(length, &value))
        return false;
    element->tag = tag;
    element->value = value;
    element->length = length;
    return true;
}

bool CCardTlvReader::Stop()
{
    m_at = m_length;
    return false;
}
