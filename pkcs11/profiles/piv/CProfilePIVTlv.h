// The BER-TLV of PIV data objects, read through the card base's cursor
// (CCardTlvReader): the 53 container a data object comes in, and the header
// of an element written in front of its value.
#pragma once

#include "pkcs11/cards/CCardTlvReader.h"

#include <cstdint>

namespace piv_tlv
{

// The content of a 53 container at the start of the bytes; false when the
// bytes do not begin with one that fits.
inline bool Container(const uint8_t* data, uint64_t length, const uint8_t** content, uint64_t* contentLength)
{
    CCardTlvReader reader(data, length);
    CardTlvElement element;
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
