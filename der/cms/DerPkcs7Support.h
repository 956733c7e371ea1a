// Small pieces shared by the CMS writers and readers (the two halves of the
// PKCS#7 coder and the CMC writer): a walk over the children of a
// constructed element and an output cursor for writing children one after
// another before the parent's head goes in front.
#pragma once

#include "der/asn1/Der.h"
#include "foundation/trace/Trace.h"

#include <cstdint>
#include <cstring>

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

// Output of a parent's children: each is written at At() with Free() bytes,
// then the parent's head goes in front of them all.
struct Cursor
{
    uint8_t* buffer;
    uint64_t capacity;
    uint64_t used = 0;

    uint8_t* At() const { return buffer + used; }
    uint64_t Free() const { return capacity - used; }

    // Runs one writer, called as write(At(), &length) with length in the
    // free room and out the bytes written, and moves past what it wrote.  A
    // failure traces the format with its arguments (nothing for a null
    // format) and gives the writer's code; the cursor stays where it was.
    template <typename Write, typename... Args> int32_t Put(Write&& write, const char* failure, Args... args)
    {
        uint64_t part = Free();
        const int32_t rc = write(At(), &part);
        if (rc != kDerOk)
        {
            if (failure)
                TraceWrite(failure, args...);
            return rc;
        }
        used += part;
        return kDerOk;
    }

    // The same for a writer that is one of an object's own steps.
    template <typename Object, typename... Args>
    int32_t Put(Object* self, int32_t (Object::*write)(uint8_t*, uint64_t*), const char* failure,
                Args... args)
    {
        return Put([self, write](uint8_t* at, uint64_t* room) { return (self->*write)(at, room); }, failure,
                   args...);
    }

    // Bytes that are already encoded, copied as they are.
    int32_t PutBytes(const void* bytes, uint64_t length, const char* failure)
    {
        if (length > Free())
        {
            if (failure)
                TraceWrite(failure);
            return kDerBufferTooSmall;
        }
        if (length)
            std::memmove(At(), bytes, length);
        used += length;
        return kDerOk;
    }

    // Tag, length and value; any failure of the writer counts as too small.
    int32_t PutValue(uint8_t tag, const void* value, uint64_t length, const char* failure)
    {
        return Put(
            [&](uint8_t* at, uint64_t* room)
            { return DerEncodeValue(tag, value, length, at, room) == kDerOk ? kDerOk : kDerBufferTooSmall; },
            failure);
    }

    // Tag, length and value, refused as too small before anything is
    // written when the room cannot hold the value and a two-byte head;
    // otherwise the writer's own code.
    int32_t PutValueChecked(uint8_t tag, const void* value, uint64_t length, const char* failure)
    {
        return Put(
            [&](uint8_t* at, uint64_t* room) {
                return length + 2 > *room ? kDerBufferTooSmall : DerEncodeValue(tag, value, length, at, room);
            },
            failure);
    }

    // An OBJECT IDENTIFIER element from dotted text.
    int32_t PutOid(const char* oidText, const char* failure)
    {
        return Put([oidText](uint8_t* at, uint64_t* room) { return DerOidFromText(oidText, at, room); },
                   failure);
    }

    // Puts a head in front of everything written so far, which becomes one
    // element; more heads may follow.  A failure traces the text (nothing
    // for null).
    int32_t Wrap(uint8_t tag, const char* failure)
    {
        const int32_t rc = DerWrapHead(tag, buffer, &used, capacity);
        if (rc != kDerOk && failure)
            TraceWrite(failure);
        return rc;
    }

    // Puts the parent's head in front of the children written so far and
    // gives the whole element's length; a failure leaves length alone.
    int32_t Close(uint8_t tag, uint64_t* length, const char* failure)
    {
        const int32_t rc = Wrap(tag, failure);
        if (rc == kDerOk)
            *length = used;
        return rc;
    }
};

} // namespace pkcs7
