// Transparent files read and written in pieces, as the drivers whose cards
// take READ BINARY and UPDATE BINARY with a byte offset share them (see
// CCard.h).
#include "pkcs11/cards/CCard.h"
#include "pkcs11/cards/CardTlv.h"

#include <algorithm>

// Each piece's status word is checked before its bytes are counted, so after a failure the output
// length covers just the earlier pieces. An offset at or past the end gives a limit of 0: nothing
// is sent and an empty output is returned with success.
CK_RV CCard::ReadBinaryInPieces(uint8_t cla, uint64_t offset, uint64_t size, uint64_t piece, CardSpan* output,
                                uint8_t tlvCount, uint32_t timeout, unsigned offsetShift)
{
    if (output == nullptr || (output->length != 0 && output->data == nullptr) || piece == 0)
        return CKR_ARGUMENTS_BAD;
    // What the file holds from the offset on, as far as the room goes.
    const uint64_t limit = std::min(size - std::min(size, offset), output->length);
    // From here on the length counts received bytes; the caller's room survives only in limit.
    output->length = 0;
    uint64_t remaining = limit;
    while (remaining > 0)
    {
        // The shift drops the low bits, so the offset must stay a multiple of the word at each
        // piece: with shift 2, offset 0x120 goes out as 0x0048.
        const uint64_t address = offset >> offsetShift;
        // P1 P2 hold 16 bits; a larger address would wrap to the start of the file.
        if (address > 0xFFFF)
            return CKR_DEVICE_ERROR;
        uint64_t got = std::min(piece, remaining);
        uint16_t sw = 0;
        CK_RV rv = SendCommand(cla, 0xB0, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                               nullptr, 0, output->data + output->length, &got, &sw, timeout);
        if (rv == CKR_OK)
            rv = CheckStatusWord(sw);
        if (rv != CKR_OK)
            return rv;
        // An answer without data would be asked again for ever.
        if (got == 0)
            break;
        // Keeps the subtraction from remaining from wrapping below zero.
        got = std::min(got, limit - output->length);
        output->length += got;
        offset += got;
        if (tlvCount == 0)
        {
            remaining -= got;
            continue;
        }
        // Measured over everything read so far, since an object may span pieces.
        const uint64_t measured = CardTlvTotalLength(output->data, output->length, tlvCount);
        if (measured == 0)
        {
            output->length = 0;
            break;
        }
        if (measured <= output->length)
        {
            output->length = measured;
            break;
        }
        remaining = limit - output->length;
    }
    return CKR_OK;
}

CK_RV CCard::UpdateBinaryInPieces(uint8_t cla, uint64_t offset, const uint8_t* data, uint64_t length,
                                  uint64_t size, uint64_t piece, uint32_t timeout)
{
    if ((length != 0 && data == nullptr) || piece == 0)
        return CKR_ARGUMENTS_BAD;
    // Testing the offset first keeps size - offset from wrapping. The last test keeps P1 P2 within
    // 16 bits: offset 0xFF00 takes 0x100 bytes, not 0x101.
    if (offset > size || length > size - offset || offset + length > 0x10000)
        return CKR_DEVICE_MEMORY;
    for (uint64_t done = 0; done < length;)
    {
        const uint64_t count = std::min(piece, length - done);
        const uint64_t at = offset + done;
        uint16_t sw = 0;
        CK_RV rv = SendCommand(cla, 0xD6, static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at),
                               data + done, count, nullptr, nullptr, &sw, timeout);
        if (rv == CKR_OK)
            rv = CheckStatusWord(sw);
        if (rv != CKR_OK)
            return rv;
        // Pieces already accepted stay written when a later one fails.
        done += count;
    }
    return CKR_OK;
}
