// Writers of single DER elements.  Contents are placed at the start of the
// caller's buffer and the head is inserted in front of them; every writer
// checks the capacity before it moves or copies a byte.
#include "der/asn1/Der.h"

#include "foundation/trace/Trace.h"

#include <cstdint>
#include <cstring>

namespace
{

// Longest contents the four length octets of the largest head can express.
constexpr uint64_t kMaxContents = 0xFFFFFFFFu;

// Head size (tag and length octets) for contents of length bytes.
uint64_t HeadSize(uint64_t length)
{
    if (length < 0x80)
        return 2;
    if (length < 0x100)
        return 3;
    if (length < 0x10000)
        return 4;
    if (length < 0x1000000)
        return 5;
    return 6;
}

// The largest head a buffer of this capacity could ever need.
uint64_t HeadSizeForCapacity(uint64_t capacity)
{
    return HeadSize(capacity);
}

// Moves length contents bytes forward and writes the head in front; the
// caller has checked that length + HeadSize(length) fits.
uint64_t InsertHead(uint8_t tag, uint8_t* buffer, uint64_t length)
{
    const uint64_t head = HeadSize(length);
    if (length)
        std::memmove(buffer + head, buffer, length);
    buffer[0] = tag;
    if (head == 2)
        buffer[1] = static_cast<uint8_t>(length);
    else
    {
        const uint64_t octets = head - 2;
        buffer[1] = static_cast<uint8_t>(0x80 | octets);
        for (uint64_t i = 0; i < octets; ++i)
            buffer[2 + i] = static_cast<uint8_t>(length >> (8 * (octets - 1 - i)));
    }
    return head + length;
}

// The free-space rule of DerWrapHead: capacity - length must hold the
// largest head the capacity could need.
bool WrapFits(uint64_t length, uint64_t capacity)
{
    return length <= kMaxContents && length <= capacity && capacity - length >= HeadSizeForCapacity(capacity);
}

int32_t WrapTooSmall(uint64_t length, uint64_t capacity)
{
    TraceWrite("Der - Buffer too small: have %d, need %d", capacity, length + HeadSizeForCapacity(capacity));
    return kDerBufferTooSmall;
}

} // namespace

int32_t DerWrapHead(uint8_t tag, uint8_t* buffer, uint64_t* length, uint64_t capacity)
{
    if (!buffer || !length)
        return kDerFailed;
    if (!WrapFits(*length, capacity))
        return WrapTooSmall(*length, capacity);
    *length = InsertHead(tag, buffer, *length);
    return kDerOk;
}

int32_t DerWrapSequence(uint8_t* buffer, uint64_t used, uint64_t capacity, uint64_t* length)
{
    if (!length)
        return kDerFailed;
    const int32_t rc = DerWrapHead(kDerTagSequence, buffer, &used, capacity);
    if (rc == kDerOk)
        *length = used;
    return rc;
}

int32_t DerAddHead(uint8_t tag, uint64_t contentsLength, uint8_t* buffer, uint64_t* length)
{
    if (!buffer || !length)
        return kDerFailed;
    const uint64_t capacity = *length;
    if (contentsLength > kMaxContents || contentsLength > capacity ||
        capacity - contentsLength < HeadSize(contentsLength))
    {
        TraceWrite("DER - Buffer too small, failed to add tag length for value (0x%x)", tag);
        return kDerBufferTooSmall;
    }
    *length = InsertHead(tag, buffer, contentsLength);
    return kDerOk;
}

int32_t DerEncodeValue(uint8_t tag, const void* value, uint64_t valueLength, uint8_t* output,
                       uint64_t* length)
{
    if (!output || !length || (valueLength && !value))
        return kDerFailed;
    const uint64_t capacity = *length;
    if (!WrapFits(valueLength, capacity))
        return WrapTooSmall(valueLength, capacity);
    if (valueLength)
        std::memmove(output, value, valueLength);
    *length = InsertHead(tag, output, valueLength);
    return kDerOk;
}

int32_t DerEncodeTagged(uint8_t tag, const DerValue& value, uint8_t* output, uint64_t* length)
{
    if (!output || !length || (value.length && !value.data))
        return kDerFailed;
    const uint64_t capacity = *length;
    if (value.length > capacity)
    {
        TraceWrite("DER - Buffer too small, no space for value (0x%x)", tag);
        return kDerBufferTooSmall;
    }
    if (value.length > kMaxContents || capacity - value.length < HeadSize(value.length))
    {
        TraceWrite("DER - Failed to encode head (0x%x)", tag);
        return kDerBufferTooSmall;
    }
    if (value.length)
        std::memmove(output, value.data, value.length);
    *length = InsertHead(tag, output, value.length);
    return kDerOk;
}

int32_t DerEncodeUnsignedInteger(uint8_t tag, const uint8_t* magnitude, uint64_t magnitudeLength,
                                 uint8_t* output, uint64_t* length)
{
    if (!output || !length || (magnitudeLength && !magnitude))
        return kDerFailed;
    // The sign byte is written in place, so no temporary copy is needed.
    const uint64_t pad = (magnitudeLength && (magnitude[0] & 0x80)) ? 1 : 0;
    const uint64_t capacity = *length;
    if (magnitudeLength > kMaxContents || !WrapFits(magnitudeLength + pad, capacity))
        return WrapTooSmall(magnitudeLength + pad, capacity);
    if (magnitudeLength)
        std::memmove(output + pad, magnitude, magnitudeLength);
    if (pad)
        output[0] = 0x00;
    *length = InsertHead(tag, output, magnitudeLength + pad);
    return kDerOk;
}

int32_t DerEncodeInteger64(uint8_t tag, uint64_t value, uint8_t* output, uint64_t* length)
{
    uint8_t bytes[8];
    size_t count = 0;
    for (int shift = 56; shift >= 0; shift -= 8)
    {
        const uint8_t b = static_cast<uint8_t>(value >> shift);
        if (count || b || shift == 0)
            bytes[count++] = b;
    }
    return DerEncodeUnsignedInteger(tag, bytes, count, output, length);
}
