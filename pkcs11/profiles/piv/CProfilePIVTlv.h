// The BER-TLV elements of PIV data objects, read through a bounds-checked
// cursor: tags of one byte (two when the first has its low five bits set,
// as 5F 2F or 7F 61), lengths below 0x80, 81 nn or 82 nn nn.  A cursor that
// meets an element running past its bytes stops.
#pragma once

#include <cstdint>

namespace piv_tlv
{

struct Element
{
    uint32_t tag = 0;
    const uint8_t* value = nullptr;
    uint64_t length = 0;
};

class Reader
{
public:
    Reader(const uint8_t* data, uint64_t length) : m_data(data), m_length(data != nullptr ? length : 0) {}

    // The next element; false at the end or at an element that does not
    // fit (the cursor then stays at the end).
    bool Next(Element* element)
    {
        if (m_at >= m_length)
            return false;
        uint64_t at = m_at;
        uint32_t tag = m_data[at++];
        if ((tag & 0x1F) == 0x1F)
        {
            if (at >= m_length)
                return Stop();
            tag = tag << 8 | m_data[at++];
        }
        if (at >= m_length)
            return Stop();
        uint64_t length = m_data[at++];
        if (length == 0x81 || length == 0x82)
        {
            const uint64_t bytes = length - 0x80;
            if (m_length - at < bytes)
                return Stop();
            length = 0;
            for (uint64_t i = 0; i < bytes; ++i)
                length = length << 8 | m_data[at++];
        }
        else if (length > 0x80)
            return Stop();
        if (m_length - at < length)
            return Stop();
        element->tag = tag;
        element->value = m_data + at;
        element->length = length;
        m_at = at + length;
        return true;
    }

private:
    bool Stop()
    {
        m_at = m_length;
        return false;
    }

    const uint8_t* m_data;
    uint64_t m_length;
    uint64_t m_at = 0;
};

// The content of a 53 container at the start of the bytes; false when the
// bytes do not begin with one that fits.
inline bool Container(const uint8_t* data, uint64_t length, const uint8_t** content, uint64_t* contentLength)
{
    Reader reader(data, length);
    Element element;
    if (!reader.Next(&element) || element.tag != 0x53)
        return false;
    *content = element.value;
    *contentLength = element.length;
    return true;
}

// The header of an element of the tag and length into out (at most 4
// bytes); its size.
inline uint64_t Header(uint8_t tag, uint64_t length, uint8_t out[4])
{
    out[0] = tag;
    if (length < 0x80)
    {
        out[1] = static_cast<uint8_t>(length);
        return 2;
    }
    if (length <= 0xFF)
    {
        out[1] = 0x81;
        out[2] = static_cast<uint8_t>(length);
        return 3;
    }
    out[1] = 0x82;
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
    return 4;
}

} // namespace piv_tlv
