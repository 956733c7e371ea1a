// Small pieces shared by the two halves of the CMS coder: a walk over the
// children of a constructed element and an output cursor for writing
// children one after another before the parent's head goes in front.
#pragma once

#include "der/asn1/Der.h"

#include <cstdint>

namespace pkcs7
{

// One element: the whole of it (tag and length included) and its contents.
// Every length is checked against the bytes that remain by DerGetValue.
inline int32_t ReadElement(const uint8_t* p, uint64_t available, DerValue* whole, DerValue* contents)
{
    if (!p || available < 2)
        return kDerBadLength;
    const uint8_t* value = nullptr;
    uint64_t valueLength = 0;
    uint64_t header = 0;
    const int32_t rc = DerGetValue(p, available, &value, &valueLength, &header);
    if (rc != kDerOk)
        return rc;
    if (whole)
        *whole = {p, header + valueLength};
    if (contents)
        *contents = {value, valueLength};
    return kDerOk;
}

// The children of a constructed element, one after another.
struct Walk
{
    const uint8_t* at = nullptr;
    uint64_t left = 0;

    bool Done() const { return left == 0; }
    int32_t Next(DerValue* whole, DerValue* contents = nullptr)
    {
        DerValue element;
        const int32_t rc = ReadElement(at, left, &element, contents);
        if (rc != kDerOk)
            return rc;
        at += element.length;
        left -= element.length;
        if (whole)
            *whole = element;
        return kDerOk;
    }
};

// Output of a parent's children: each is written at At() with Free() bytes.
struct Cursor
{
    uint8_t* buffer;
    uint64_t capacity;
    uint64_t used = 0;

    uint8_t* At() const { return buffer + used; }
    uint64_t Free() const { return capacity - used; }
};

} // namespace pkcs7
