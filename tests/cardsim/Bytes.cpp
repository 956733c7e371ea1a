/*
 * Converts bytes to and from hex text, and writes and reads TLV elements. Tlv picks the shortest
 * length form for the value, and ReadTlv understands the same forms. ReadTlv advances the caller's
 * position, so repeated calls walk through neighbouring elements, and a value it returns can be
 * read again for nested ones.
 */
#include "cardsim/Bytes.h"

namespace cardsim
{

Bytes FromHex(const std::string& text)
{
    Bytes out;
    // Holds the first digit of a pair, or -1 between pairs. Skipped characters leave it alone, so
    // "1 2" still gives the byte 12.
    int high = -1;
    for (char c : text)
    {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            continue;
        if (high < 0)
            high = digit;
        else
        {
            out.push_back(static_cast<uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    return out;
}

std::string ToHex(const Bytes& bytes, bool spaced)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        if (spaced && i > 0)
            out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

Bytes Tlv(unsigned tag, const Bytes& value)
{
    Bytes out;
    if (tag > 0xFF)
        out.push_back(static_cast<uint8_t>(tag >> 8));
    out.push_back(static_cast<uint8_t>(tag));
    // 200 bytes get the length 81 C8 and 300 bytes get 82 01 2C. Two length bytes are the most
    // written here, so a value must stay within 65535 bytes.
    const size_t n = value.size();
    if (n < 0x80)
        out.push_back(static_cast<uint8_t>(n));
    else if (n <= 0xFF)
        out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    else
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

bool ReadTlv(const Bytes& data, size_t& pos, unsigned& tag, Bytes& value)
{
    // At the end of the data pos is unchanged. A failure further down leaves pos inside the broken
    // element, with value untouched.
    if (pos >= data.size())
        return false;
    tag = data[pos++];
    if ((tag & 0x1F) == 0x1F)
    {
        if (pos >= data.size())
            return false;
        tag = tag << 8 | data[pos++];
    }
    if (pos >= data.size())
        return false;
    size_t length = data[pos++];
    if (length == 0x81 || length == 0x82)
    {
        const size_t bytes = length - 0x80;
        if (data.size() - pos < bytes)
            return false;
        length = 0;
        for (size_t i = 0; i < bytes; ++i)
            length = length << 8 | data[pos++];
    }
    else if (length > 0x80)
        return false;
    // Comparing with what is left, rather than adding to pos, cannot overflow.
    if (data.size() - pos < length)
        return false;
    value.assign(data.begin() + static_cast<long>(pos), data.begin() + static_cast<long>(pos + length));
    pos += length;
    return true;
}

} // namespace cardsim
