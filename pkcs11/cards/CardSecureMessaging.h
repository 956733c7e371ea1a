// Helpers the secure channels of the card families share: a byte buffer
// wiped when it goes, random bytes none of which is zero, and the BER
// length of an ISO 7816-4 secure-messaging data object.
#pragma once

#include "foundation/util/SecureWipe.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// A byte buffer that is wiped when it goes.
struct CardWipedBytes
{
    std::vector<uint8_t> bytes;
    explicit CardWipedBytes(size_t n) : bytes(n, 0) {}
    CardWipedBytes(const CardWipedBytes&) = delete;
    CardWipedBytes& operator=(const CardWipedBytes&) = delete;
    ~CardWipedBytes()
    {
        if (!bytes.empty())
            SecureWipe(bytes.data(), bytes.size());
    }
    uint8_t* data() { return bytes.data(); }
    size_t size() const { return bytes.size(); }
};

// n random bytes of which none is zero; false when the generator fails.
bool CardRandomNonZero(uint8_t* out, size_t n);
// A BER length (one byte below 0x80, 81 nn below 0x100, else 82 nn nn)
// into out; the bytes written.
size_t CardPutBerLength(uint8_t* out, uint64_t length);
