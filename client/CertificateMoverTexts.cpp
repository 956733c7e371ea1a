/*
 * Turns token labels and key ids into short display texts, working in the caller's buffers without
 * allocating.
 */
#include "client/CertificateMoverTexts.h"

#include "foundation/helper/Encoding.h"

#include <algorithm>
#include <cstring>

bool CertificateMoverTrimLabel(char* label, bool cutGroup)
{
    if (!label)
        return false;
    size_t length = std::strlen(label);
    while (length > 0 && label[length - 1] == ' ')
        --length;
    if (cutGroup && length > 0 && label[length - 1] == ')')
    {
        size_t open = length - 1;
        // Stops with open just behind the last '('. For "Card (2)" that is 6, so the length
        // becomes 5 and, after the blank, 4: "Card". At 0 there is no '(' and the label stays.
        while (open > 0 && label[open - 1] != '(')
            --open;
        if (open > 0)
        {
            length = open - 1;
            while (length > 0 && label[length - 1] == ' ')
                --length;
        }
    }
    label[length] = '\0';
    return length > 0;
}

bool CertificateMoverFormatId(const unsigned char* id, size_t length, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return false;
    *buffer = '\0';
    if (!id && length > 0)
        return false;
    const size_t room = std::min<size_t>(size, 256);
    size_t printable = 0;
    while (printable < length && id[printable] >= 0x20 && id[printable] <= 0x7F)
        ++printable;
    const bool allPrintable = printable == length;
    if (length < 2 || !allPrintable)
    {
        // The strict comparison leaves room for the terminating zero: with 256 bytes, 127 id bytes
        // fit as hexadecimal and 253 between quotes.
        if (length * 2 < room && HexEncode(id, length, buffer, room) < 0)
            *buffer = '\0';
    }
    else if (length + 2 < room)
    {
        buffer[0] = '\'';
        std::memcpy(buffer + 1, id, length);
        buffer[length + 1] = '\'';
        buffer[length + 2] = '\0';
    }
    return *buffer != '\0';
}
