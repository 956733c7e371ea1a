// The bounds-checked cursor through which card and terminal answers are read: n bytes,
// a tag of one byte (two when the first has its low five bits set, as 5F 2F
// or 7F 49), a BER length below 0x80, 81 nn or 82 nn nn, or a whole element.
// A read that does not fit into the bytes left fails and moves the cursor
// to the end, so that a chain of reads stops at the first that fails and
// nothing past the bytes is ever touched.  The indefinite form 80 and
// lengths of three or more length bytes are refused: no card answer this
// layer reads needs them.
#pragma once

#include <cstdint>

// One BER-TLV element: its tag and where its value lies within the bytes
// read.
struct CardTlvElement
{
    uint32_t tag = 0;
    const uint8_t* value = nullptr;
    uint64_t length = 0;
};

class CCardTlvReader
{
public:
    // No bytes to read when data is null.
    CCardTlvReader(const uint8_t* data, uint64_t length);

    // The next n bytes (*bytes points at them when bytes is given).
    bool Take(uint64_t n, const uint8_t** bytes = nullptr);
    // A tag of one or two bytes.
    bool Tag(uint32_t* tag);
    // A BER length; the value bytes it counts are not checked here.
    bool Length(uint64_t* length);
    // Tag, length and value of the next element, the value within the bytes.
    bool Next(CardTlvElement* element);

    // The bytes read so far and those left.
    uint64_t Offset() const { return m_at; }
    uint64_t Remaining() const { return m_length - m_at; }

private:
    bool Stop();

    const uint8_t* m_data;
    uint64_t m_length;
    uint64_t m_at = 0;
};
