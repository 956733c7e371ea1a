// Readers of single DER elements: lengths, contents, small integers and
// segmented OCTET STRINGs.  Every length taken from the data is checked
// against the bytes that remain before it is used, with arithmetic that
// cannot overflow.
#include "der/asn1/Der.h"

#include "foundation/trace/Trace.h"

#include <cstdint>
#include <cstring>

namespace
{

constexpr uint64_t kMaxResult = INT32_MAX;

int32_t InvalidLength()
{
    TraceWrite("Der - Invalid length encoding");
    return kDerBadLength;
}

// Length of the element at e (available bytes).  depth counts the
// indefinite-length elements around it.
int32_t LengthAt(const uint8_t* e, uint64_t available, uint64_t* header, unsigned depth)
{
    if (available < 2)
        return kDerBadLength;
    const uint8_t first = e[1];
    if (first < 0x80)
    {
        if (first > available - 2)
            return InvalidLength();
        *header = 2;
        return first;
    }
    if (first > 0x80)
    {
        // Long form.  Non-minimal forms (leading zero octets, 81 xx below
        // 0x80) are accepted as BER allows them; the value is bounded by the
        // remaining bytes while it is accumulated, so it cannot overflow.
        const uint64_t count = first & 0x7F;
        if (count > available - 2)
            return InvalidLength();
        const uint64_t head = count + 2;
        uint64_t value = 0;
        for (uint64_t i = 0; i < count; ++i)
        {
            value = (value << 8) | e[2 + i];
            if (value > available - head)
                return InvalidLength();
        }
        if (value > kMaxResult)
            return InvalidLength();
        *header = head;
        return static_cast<int32_t>(value);
    }
    // Indefinite form: children up to the end mark 00 00, which counts as
    // contents.  Nesting is bounded so hostile data cannot exhaust the stack.
    if (depth >= kDerMaxIndefiniteDepth)
        return InvalidLength();
    uint64_t position = 2;
    for (;;)
    {
        if (available - position < 2)
            return InvalidLength();
        if (e[position] == 0 && e[position + 1] == 0)
            break;
        uint64_t childHeader = 0;
        const int32_t child = LengthAt(e + position, available - position, &childHeader, depth + 1);
        if (child < 0)
            return child;
        // The child fits in available - position, so this stays in bounds.
        position += childHeader + static_cast<uint64_t>(child);
    }
    if (position > kMaxResult)
        return InvalidLength();
    *header = 2;
    return static_cast<int32_t>(position);
}

} // namespace

int32_t DerGetLength(const uint8_t* element, uint64_t available, uint64_t* headerLength)
{
    if (!element)
        return kDerBadEncoding;
    uint64_t header = 0;
    const int32_t length = LengthAt(element, available, &header, 0);
    if (length >= 0 && headerLength)
        *headerLength = header;
    return length;
}

int32_t DerGetValue(const uint8_t* element, uint64_t available, const uint8_t** contents,
                    uint64_t* contentsLength, uint64_t* headerLength)
{
    uint64_t header = 0;
    const int32_t length = DerGetLength(element, available, &header);
    if (length < 0)
        return length;
    if (contents)
        *contents = element + header;
    if (contentsLength)
        *contentsLength = static_cast<uint64_t>(length);
    if (headerLength)
        *headerLength = header;
    return kDerOk;
}

const uint8_t* DerSkipHead(const uint8_t* element, uint64_t* remaining, uint64_t* contentsLength)
{
    if (!element || !remaining || !contentsLength || *remaining < 3)
        return nullptr;
    const uint64_t rest = *remaining;
    const uint8_t first = element[1];
    uint64_t head = 2;
    uint64_t length = 0;
    if (first < 0x80)
        length = first;
    else if (first > 0x80)
    {
        const uint64_t count = first & 0x7F;
        if (count > rest - 2)
            return nullptr;
        head = count + 2;
        for (uint64_t i = 0; i < count; ++i)
        {
            length = (length << 8) | element[2 + i];
            if (length > rest - head)
                return nullptr; // stops before the value can overflow
        }
    }
    // Indefinite form: no contents length is known here.
    if (length > rest - head)
        return nullptr;
    *remaining = rest - head - length;
    *contentsLength = length;
    return element + head;
}

int32_t DerGetTaggedValue(const uint8_t* element, uint64_t available, DerValue* contents, uint8_t tag)
{
    if (!contents)
        return kDerFailed;
    if (!element)
        return kDerBadEncoding;
    if (available == 0)
        return kDerBadLength;
    if (element[0] != tag)
        return kDerBadEncoding;
    uint64_t remaining = available;
    uint64_t length = 0;
    const uint8_t* value = DerSkipHead(element, &remaining, &length);
    if (!value)
    {
        // An empty element of two bytes at the very end is fine; anything
        // else that does not fit is an error, not an empty value.
        if (available >= 2 && element[1] == 0)
        {
            *contents = DerValue{};
            return kDerOk;
        }
        return InvalidLength();
    }
    contents->data = value;
    contents->length = length;
    return kDerOk;
}

int32_t DerGetSmallInteger(const uint8_t* element, uint64_t available, DerInteger* value, uint8_t tag)
{
    if (!value)
        return kDerFailed;
    if (!element && available)
        return kDerBadEncoding;
    const uint8_t* contents = element;
    uint64_t length = available;
    if (tag != 0)
    {
        if (available == 0)
            return kDerBadLength;
        if (element[0] != tag)
            return kDerBadEncoding;
        if (available < 2 || element[1] != available - 2)
            return kDerBadLength;
        contents = element + 2;
        length = available - 2;
    }
    if (length > 4)
    {
        TraceWrite("Der - Integer too big");
        return kDerBadLength;
    }
    uint64_t number = 0;
    for (uint64_t i = 0; i < length; ++i)
        number = (number << 8) | contents[i];
    value->value = number;
    value->present = 1;
    return kDerOk;
}

int32_t DerJoinOctetStrings(const uint8_t* bytes, uint64_t length, uint8_t* output, uint64_t* outputLength)
{
    if (!outputLength || (length && (!bytes || !output)))
        return kDerFailed;
    if (*outputLength < length)
        return kDerBufferTooSmall;
    if (length == 0)
    {
        *outputLength = 0;
        return kDerOk;
    }
    if (bytes[0] != kDerTagOctetString)
    {
        std::memmove(output, bytes, length);
        *outputLength = length;
        return kDerOk;
    }
    // Each segment's contents are shorter than the segment, so the output
    // never passes the input length (and may even be the input buffer).
    uint64_t position = 0;
    uint64_t written = 0;
    while (position < length && bytes[position] == kDerTagOctetString)
    {
        const uint8_t* contents = nullptr;
        uint64_t contentsLength = 0;
        uint64_t header = 0;
        const int32_t rc =
            DerGetValue(bytes + position, length - position, &contents, &contentsLength, &header);
        if (rc != kDerOk)
            return rc;
        std::memmove(output + written, contents, contentsLength);
        written += contentsLength;
        position += header + contentsLength;
    }
    *outputLength = written;
    return kDerOk;
}
