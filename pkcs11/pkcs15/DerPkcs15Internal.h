// Helpers shared by the sources of the PKCS#15 coder: the sequential field
// matcher every SEQUENCE decoder uses, and a writer that places fields one
// after another in the caller's buffer within its capacity.
#pragma once

#include "der/asn1/Der.h"
#include "pkcs11/pkcs15/CDerPkcs15.h"

#include <cstddef>
#include <cstdint>
#include <functional>

// The field tables of the coder's sources name only the members a field
// uses (designated initializers); the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pkcs15detail
{

// One element as read: whole (head and contents) and its contents.
struct Element
{
    const uint8_t* data = nullptr;
    uint64_t size = 0; // 0: no element (input exhausted)
    const uint8_t* contents = nullptr;
    uint64_t contentsLength = 0;

    uint8_t Tag() const { return size ? data[0] : 0; }
    DerValue Whole() const { return DerValue{data, size}; }
    DerValue Contents() const { return DerValue{contents, contentsLength}; }
};

// Reads the element at data (available bytes); a failure is -4.
int32_t ReadElement(const uint8_t* data, uint64_t available, Element* element);

enum class Need
{
    Optional,  // skipped when it does not match
    Required,  // a mismatch ends the decoder with -3 and the missing text
    TraceOnly, // a mismatch traces the missing text and matching goes on
};

// One field of a SEQUENCE in table order.
struct Field
{
    uint8_t tag = 0;
    uint8_t altTag = 0;    // a second accepted tag (0: none)
    bool anyTag = false;   // any element matches
    bool nonEmpty = false; // an element with empty contents does not match
    Need need = Need::Optional;
    const char* missing = nullptr; // trace for a missing required field
    // Stores the matched element; a non-zero result ends the decoder.
    std::function<int32_t(const Element&)> take;
    // Applies the default when the field is skipped.
    std::function<void()> absent;
};

// Walks the elements of data (a SEQUENCE's contents) against the fields.
// readFailure is traced when an element does not parse (-4).  An element
// that matches none of the remaining fields is traced as ignored and handed
// out in ignored when given; matching ends there.
int32_t MatchFields(const uint8_t* data, uint64_t length, const Field* fields, size_t count,
                    const char* readFailure, DerValue* ignored = nullptr);

// Places encoded fields one after another in an output buffer.
class Writer
{
public:
    Writer(uint8_t* output, uint64_t capacity) : m_output(output), m_capacity(capacity) {}

    uint8_t* Position() const { return m_output + m_used; }
    uint64_t Left() const { return m_capacity - m_used; }
    uint64_t Used() const { return m_used; }

    // A coder function that writes at (buffer, in/out length).
    template <typename F> int32_t Put(F&& encode, const char* failure)
    {
        if (!m_output)
            return kDerFailed;
        uint64_t length = Left();
        const int32_t rc = encode(Position(), &length);
        if (rc != kDerOk)
        {
            if (failure)
                TraceFailure(failure);
            return rc;
        }
        m_used += length;
        return kDerOk;
    }
    // value with tag and length in front.
    int32_t Tagged(uint8_t tag, const DerValue& value, const char* failure);
    // An INTEGER (or another tag) from value.
    int32_t Integer(uint8_t tag, uint64_t value, const char* failure);
    // Bytes copied unchanged; -5 when they do not fit.
    int32_t Raw(const DerValue& value, const char* failure);
    // Wraps everything written so far in tag, with the whole capacity.
    int32_t Wrap(uint8_t tag, const char* failure);
    // Wraps what was written since start in tag, with the capacity left at
    // start.
    int32_t WrapFrom(uint64_t start, uint8_t tag, const char* failure);

private:
    static void TraceFailure(const char* text);

    uint8_t* m_output;
    uint64_t m_capacity;
    uint64_t m_used = 0;
};

// A BIT STRING element's octets after the unused-bits octet (empty when the
// contents are shorter than 2 octets).
DerValue BitStringBits(const Element& element);

// Reads a DerSmallInteger from the whole element (short-form length).
int32_t SmallInteger(const Element& element, DerSmallInteger* value);

// A field's take that stores the element's contents in value.
std::function<int32_t(const Element&)> TakeContents(DerValue* value);
// A field's take that stores the bits of a BIT STRING element in value.
std::function<int32_t(const Element&)> TakeBits(DerValue* value);
// A field's take that reads a DerSmallInteger into value; a failure is
// traced and ends the decoder.
std::function<int32_t(const Element&)> TakeSmallInteger(DerSmallInteger* value, const char* failure);

// An ObjectValue for writing: indirect paths are encoded, kept elements
// copied unchanged.
int32_t PutObjectValue(Writer& writer, const Pkcs15ObjectValue& value, const char* failure);
// An ObjectValue of a key or certificate: indirect paths only (-6 otherwise).
int32_t PutIndirectValue(Writer& writer, const Pkcs15ObjectValue& value, const char* failure);

} // namespace pkcs15detail
