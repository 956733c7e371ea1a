#include "pkcs11/readers/PinPadWords.h"

#include <iterator>

namespace
{

// In the order they are tried: the exact words before the ranges.
constexpr PinPadWordRow kRows[] = {
    {0x63C0, 0xFFFF, CKR_PIN_LOCKED, false, "PIN INCORRECT"},
    {0x63C0, 0xFFF0, CKR_PIN_INCORRECT, false, "PIN INCORRECT"},
    {0x6400, 0xFFFF, CKR_CANCEL, true, "TIMEOUT"},
    {0x6401, 0xFFFF, CKR_CANCEL, true, "CANCEL"},
    {0x6402, 0xFFFF, CKR_PIN_INVALID, false, "NOT EQUAL"},
    {0x6403, 0xFFFF, CKR_PIN_LEN_RANGE, false, "BAD LENGTH"},
    {0x6400, 0xFF00, CKR_CANCEL, false, nullptr},
    {0x6983, 0xFFFF, CKR_PIN_LOCKED, false, "PIN LOCKED"},
    {0x6B80, 0xFFFF, CKR_DEVICE_ERROR, false, "BAD PARAMETER"},
    // CT-BCS terminal words: the command could not be carried out by the
    // terminal (69 00) or ended with a warning (62 xx).
    {0x6900, 0xFFFF, PINPAD_WORD_ANSWER, false, "NOT POSSIBLE"},
    {0x6200, 0xFF00, PINPAD_WORD_ANSWER, false, nullptr},
};

} // namespace

const PinPadWordRow* PinPadFindWord(uint16_t word)
{
    for (const PinPadWordRow& row : kRows)
        if ((word & row.mask) == row.word)
            return &row;
    return nullptr;
}
