#include "foundation/util/CBuffer.h"

#include "foundation/util/SecureWipe.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{

// Largest block a buffer asks for; beyond it object sizes stop being valid
// pointer differences.
constexpr uint64_t kMaxCapacity = PTRDIFF_MAX;

} // namespace

CBuffer::CBuffer(CBuffer&& other) noexcept : length(other.length), data(other.data), capacity(other.capacity)
{
    other.length = 0;
    other.data = nullptr;
    other.capacity = 0;
}

CBuffer& CBuffer::operator=(CBuffer&& other) noexcept
{
    if (this != &other)
    {
        Free();
        length = other.length;
        data = other.data;
        capacity = other.capacity;
        other.length = 0;
        other.data = nullptr;
        other.capacity = 0;
    }
    return *this;
}

void CBuffer::Free()
{
    if (data)
    {
        // The whole block: an operation that answers CKR_BUFFER_TOO_SMALL
        // leaves the needed size in length, which may exceed the block.
        std::memset(data, 0xFF, capacity);
        SecureWipe(data, capacity);
        std::free(data);
    }
    length = 0;
    data = nullptr;
    capacity = 0;
}

CK_RV CBuffer::Reallocate(uint64_t newCapacity)
{
    if (newCapacity > kMaxCapacity)
        return CKR_HOST_MEMORY;
    // Never realloc: a block it moves would leave a copy of the content in
    // freed memory.  Allocate, copy, wipe the old block, release it.
    auto* block = static_cast<uint8_t*>(std::malloc(newCapacity));
    if (!block)
        return CKR_HOST_MEMORY;
    if (length)
        std::memcpy(block, data, length);
    std::memset(block + length, 0, newCapacity - length);
    if (data)
    {
        SecureWipe(data, length);
        std::free(data);
    }
    data = block;
    capacity = newCapacity;
    return CKR_OK;
}

CK_RV CBuffer::Grow(uint64_t n)
{
    if (n == 0)
        return CKR_OK;
    if (n > kMaxCapacity - capacity)
        return CKR_HOST_MEMORY;
    return Reallocate(capacity + n);
}

CK_RV CBuffer::Assign(const void* bytes, uint64_t count)
{
    if (count > capacity)
    {
        const CK_RV rv = Grow(count - capacity);
        if (rv != CKR_OK)
            return rv;
    }
    if (count)
        std::memmove(data, bytes, count); // the bytes may be part of this buffer
    length = count;
    if (data)
        std::memset(data + count, 0, capacity - count);
    return CKR_OK;
}

CK_RV CBuffer::Append(const void* bytes, uint64_t count)
{
    if (count == 0)
        return CKR_OK;
    if (capacity - length < count)
    {
        if (count > kMaxCapacity - length)
            return CKR_HOST_MEMORY;
        // Growing releases the old block; bytes taken from this buffer's own
        // content are found again in the new one.
        const auto* source = static_cast<const uint8_t*>(bytes);
        const bool own = data && source >= data && source < data + capacity;
        const uint64_t offset = own ? static_cast<uint64_t>(source - data) : 0;
        const CK_RV rv = Grow(length + count - capacity);
        if (rv != CKR_OK)
            return rv;
        if (own)
            bytes = data + offset;
    }
    std::memmove(data + length, bytes, count);
    length += count;
    return CKR_OK;
}

CK_RV CBuffer::AppendString(const char* text)
{
    if (!text)
        return CKR_OK;
    return Append(text, std::strlen(text));
}

CK_RV CBuffer::Reserve(uint64_t n)
{
    // The fresh block is made before the old one goes, so a refusal leaves
    // the buffer as it was; the old content is wiped on release like any other.
    if (n > kMaxCapacity)
        return CKR_HOST_MEMORY;
    uint8_t* block = nullptr;
    if (n)
    {
        block = static_cast<uint8_t*>(std::calloc(1, n));
        if (!block)
            return CKR_HOST_MEMORY;
    }
    Free();
    data = block;
    capacity = n;
    return CKR_OK;
}

CK_RV CBuffer::Resize(uint64_t n)
{
    if (n > capacity)
    {
        const CK_RV rv = Grow(n - capacity);
        if (rv != CKR_OK)
            return rv;
    }
    if (n < length)
        std::memset(data + n, 0, length - n);
    length = n;
    return CKR_OK;
}

void CBuffer::Clear()
{
    if (data)
        std::memset(data, 0, capacity);
    length = 0;
}

void CBuffer::DropFront(uint64_t n)
{
    if (n > length) // outside the contract; dropping everything keeps the block sound
        n = length;
    if (n == 0)
        return;
    const uint64_t rest = length - n;
    std::memmove(data, data + n, rest);
    std::memset(data + rest, 0, n);
    length = rest;
}

CK_RV CBuffer::Prepend(uint64_t n, uint8_t fill)
{
    if (n == 0)
        return CKR_OK;
    if (n > kMaxCapacity - length)
        return CKR_HOST_MEMORY;
    if (capacity < length + n)
    {
        const CK_RV rv = Grow(length + n - capacity);
        if (rv != CKR_OK)
            return rv;
    }
    std::memmove(data + n, data, length);
    std::memset(data, fill, n);
    length += n;
    return CKR_OK;
}

CK_RV CBuffer::CopyOut(void* destination, uint64_t* outLength) const
{
    if (length)
        std::memcpy(destination, data, length);
    if (outLength)
        *outLength = length;
    return CKR_OK;
}

char* CBuffer::ToCString() const
{
    if (length && std::memchr(data, 0, length))
        return nullptr;
    auto* text = static_cast<char*>(std::malloc(length + 1));
    if (!text)
        return nullptr;
    if (length)
        std::memcpy(text, data, length);
    text[length] = 0;
    return text;
}
