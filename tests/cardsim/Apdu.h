// Command and response APDUs as ISO 7816-4 (5.1) frames them: the four
// cases, short and extended length fields.
#pragma once

#include "cardsim/Bytes.h"

#include <cstddef>
#include <cstdint>

namespace cardsim
{

struct CommandApdu
{
    uint8_t cla = 0;
    uint8_t ins = 0;
    uint8_t p1 = 0;
    uint8_t p2 = 0;
    Bytes data;
    // Ne, the number of bytes the command expects back: 0 when the Le field
    // is absent, 256 (short) or 65536 (extended) for an Le of zeros.
    size_t ne = 0;
    bool hasLe = false;
    bool extended = false;

    // Case 4: data sent and an answer expected.
    bool IsCase4() const { return !data.empty() && hasLe; }
    // The 15-bit offset of READ/UPDATE BINARY without a short EF identifier.
    unsigned Offset15() const { return (p1 & 0x7Fu) << 8 | p2; }
};

// Splits a command.  Returns 0, or the status word to answer: 0x6700 for a
// frame whose length fields do not add up (and for an extended frame when
// extended is not allowed).
uint16_t ParseCommand(const Bytes& frame, bool allowExtended, CommandApdu& out);

// Builds a frame (short unless a length needs the extended form).
Bytes BuildCommand(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data = {}, size_t ne = 0);

struct ResponseApdu
{
    Bytes data;
    uint16_t sw = 0x9000;

    ResponseApdu() = default;
    ResponseApdu(uint16_t status) : sw(status) {}
    ResponseApdu(Bytes bytes, uint16_t status = 0x9000) : data(std::move(bytes)), sw(status) {}

    Bytes Frame() const
    {
        Bytes out = data;
        out.push_back(static_cast<uint8_t>(sw >> 8));
        out.push_back(static_cast<uint8_t>(sw));
        return out;
    }
};

// The status word of a response frame (0 when it holds fewer than 2 bytes).
inline uint16_t StatusOf(const Bytes& frame)
{
    return frame.size() < 2 ? 0 : static_cast<uint16_t>(frame[frame.size() - 2] << 8 | frame.back());
}

} // namespace cardsim
