// Byte strings of the card simulator and their hex form.  Test code: plain
// vectors, no wiping (the simulator holds test keys only).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cardsim
{

using Bytes = std::vector<uint8_t>;

// Decodes hex digits; every other character (blanks, colons) is skipped, and
// an odd last digit is dropped.
Bytes FromHex(const std::string& text);
// Upper-case hex digits, with a blank between bytes when spaced is set.
std::string ToHex(const Bytes& bytes, bool spaced = false);

inline Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A BER-TLV object with a one- or two-byte tag (tags above 0xFF) and a
// definite length.
Bytes Tlv(unsigned tag, const Bytes& value);
// One BER-TLV element at data[pos]: one- or two-byte tag (the second when
// the first has the low five bits set), definite length (short, 81 or 82);
// pos moves past it.  False when it runs past the end.
bool ReadTlv(const Bytes& data, size_t& pos, unsigned& tag, Bytes& value);

} // namespace cardsim
