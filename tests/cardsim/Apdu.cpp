/*
 * Splits command frames into fields and builds frames from fields. The parser finds the case by
 * counting the bytes after the four-byte header and looking at the first of them: zero opens the
 * extended form, anything else is a short Lc. The builder uses one form for both length fields,
 * which is what the parser expects, so data of up to 65535 bytes survive the round trip when
 * extended lengths are allowed.
 */
#include "cardsim/Apdu.h"

namespace cardsim
{

uint16_t ParseCommand(const Bytes& frame, bool allowExtended, CommandApdu& out)
{
    out = CommandApdu{};
    if (frame.size() < 4)
        return 0x6700;
    out.cla = frame[0];
    out.ins = frame[1];
    out.p1 = frame[2];
    out.p2 = frame[3];
    const size_t body = frame.size() - 4;
    const uint8_t* b = frame.data() + 4;
    if (body == 0)
        return 0; // case 1
    if (body == 1)
    {
        // case 2 short
        out.hasLe = true;
        out.ne = b[0] == 0 ? 256 : b[0];
        return 0;
    }
    if (b[0] != 0)
    {
        // short Lc: case 3 or 4
        const size_t lc = b[0];
        // The body must be exactly Lc, the data and at most one Le byte. With Lc 3 only 4 or 5
        // bytes fit, so 03 3F 00 is answered with 6700.
        if (body == 1 + lc)
        {
            out.data.assign(b + 1, b + 1 + lc);
            return 0;
        }
        if (body == 2 + lc)
        {
            out.data.assign(b + 1, b + 1 + lc);
            out.hasLe = true;
            out.ne = b[1 + lc] == 0 ? 256 : b[1 + lc];
            return 0;
        }
        return 0x6700;
    }
    // A first body byte of zero opens an extended length field.
    if (!allowExtended || body < 3)
        return 0x6700;
    out.extended = true;
    const size_t n = static_cast<size_t>(b[1]) << 8 | b[2];
    if (body == 3)
    {
        out.hasLe = true;
        out.ne = n == 0 ? 65536 : n;
        return 0;
    }
    // An extended frame without data has exactly three body bytes, so a zero Lc followed by more
    // is refused.
    if (n == 0)
        return 0x6700;
    if (body == 3 + n || body == 5 + n)
    {
        out.data.assign(b + 3, b + 3 + n);
        if (body == 5 + n)
        {
            const size_t le = static_cast<size_t>(b[3 + n]) << 8 | b[4 + n];
            out.hasLe = true;
            out.ne = le == 0 ? 65536 : le;
        }
        return 0;
    }
    return 0x6700;
}

Bytes BuildCommand(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data, size_t ne)
{
    Bytes out{cla, ins, p1, p2};
    const bool extended = data.size() > 255 || ne > 256;
    if (!data.empty())
    {
        if (extended)
            out.insert(out.end(),
                       {0, static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())});
        else
            out.push_back(static_cast<uint8_t>(data.size()));
        out.insert(out.end(), data.begin(), data.end());
    }
    if (ne > 0)
    {
        if (extended)
        {
            // Without an Lc field the Le itself must carry the zero that marks the extended form:
            // Ne 300 becomes 00 01 2C.
            if (data.empty())
                out.push_back(0);
            const size_t le = ne >= 65536 ? 0 : ne;
            out.insert(out.end(), {static_cast<uint8_t>(le >> 8), static_cast<uint8_t>(le)});
        }
        else
            out.push_back(static_cast<uint8_t>(ne >= 256 ? 0 : ne));
    }
    return out;
}

} // namespace cardsim
