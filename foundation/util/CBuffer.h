// Growable byte buffer for every variable-length value of the PKCS#11 module
// and the card layers (APDU data, attribute values, keys, PINs, certificates).
// Every byte beyond the content is kept at zero, and the content is
// overwritten before memory goes back to the heap.
//
// A plain value object: declared as `CBuffer b;` it is empty (all fields 0).
// The owner calls Free when done; the destructor does the same for any path
// that forgets.  Copies are made by copying the content into another buffer;
// moving hands the block over and leaves the source empty.
#pragma once

#include "pkcs11/types/Pkcs11Base.h"

#include <cstddef>
#include <cstdint>

class CBuffer
{
public:
    // Invariants: length <= capacity; data is null exactly when capacity is 0;
    // bytes [length, capacity) of the block are zero.  One exception: an
    // output buffer that an operation answered with CKR_BUFFER_TOO_SMALL
    // carries the needed size in length; only Free may follow then.
    uint64_t length = 0;
    uint8_t* data = nullptr;
    uint64_t capacity = 0;

    CBuffer() = default;
    ~CBuffer() { Free(); }
    CBuffer(const CBuffer&) = delete;
    CBuffer& operator=(const CBuffer&) = delete;
    CBuffer(CBuffer&& other) noexcept;
    CBuffer& operator=(CBuffer&& other) noexcept;

    // Wipes the content, releases the block and empties the buffer.
    void Free();
    // Enlarges the capacity by n zero bytes, keeping the content.
    CK_RV Grow(uint64_t n);
    // Replaces the content by count bytes.
    CK_RV Assign(const void* bytes, uint64_t count);
    // Adds count bytes behind the content.
    CK_RV Append(const void* bytes, uint64_t count);
    // Adds a text without its terminator.
    CK_RV AppendString(const char* text);
    // Replaces the block by a fresh zero-filled one of n bytes, length 0.
    CK_RV Reserve(uint64_t n);
    // Sets the length to n; new bytes read as zero, dropped bytes are zeroed.
    CK_RV Resize(uint64_t n);
    // Zeroes the whole block and sets the length to 0, keeping the block.
    void Clear();
    // Removes the first n bytes (n <= length).
    void DropFront(uint64_t n);
    // Inserts n copies of fill before the content.
    CK_RV Prepend(uint64_t n, uint8_t fill);
    // Copies the content to destination, which must have room for length
    // bytes, and stores the length through outLength; returns 0.
    CK_RV CopyOut(void* destination, uint64_t* outLength) const;
    // A new NUL-terminated copy of the content for the caller to free(), or
    // null when the content holds a zero byte or memory is short.
    char* ToCString() const;

private:
    // Moves the content into a new block of newCapacity bytes (>= length);
    // the old block is wiped and released.  On failure nothing changes.
    CK_RV Reallocate(uint64_t newCapacity);
};
