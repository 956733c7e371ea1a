// The status words of PIN pads as one table: the words a PC/SC pad (its
// PIN_VERIFY / PIN_MODIFY answer) and a CT-BCS terminal (PERFORM
// VERIFICATION, MODIFY VERIFICATION DATA) give when the entry did not reach
// the card or the card refused it, with what each reader makes of them.
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <cstdint>

// pcscResult of a word that the PC/SC reader hands back as the answer.
#define PINPAD_WORD_ANSWER 0xFFFFFFFFul

// The words w with (w & mask) == word.
struct PinPadWordRow
{
    uint16_t word;
    uint16_t mask;
    // What the PC/SC reader returns (PINPAD_WORD_ANSWER: the word is the
    // answer).
    CK_RV pcscResult;
    // The keypad entry ended without reaching the card (time-out, cancel):
    // the CT-API reader answers CKR_CANCEL, and hands every other word to
    // the card driver.
    bool terminalCancel;
    // How the trace names it; null: the second byte in hexadecimal.
    const char* text;
};

// The first row that matches the word; null when none does.
const PinPadWordRow* PinPadFindWord(uint16_t word);
